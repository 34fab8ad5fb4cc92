// Resamples a stack of acquired slices, whose samples lie at irregular z positions
// after slice-wise movement, onto the regular z grid on the device, column by column:
// a regularised cubic B-spline fit (optionally pulled towards a prediction where the
// samples leave gaps) or linear interpolation of the sorted samples. One plane y of
// columns is one batch of the small-matrix kernels.
#ifndef StackResampler_h
#define StackResampler_h

#include <string>

#include "pelvar/volume.h"

#include "cuda/CudaVolume.h"

#include <thrust/device_vector.h>

namespace DRAVEL {

class StackResampler
{
public:
  // Spline fit pulled towards pred (sizes of stack), with regularisation weight lambda.
  StackResampler(const CudaVolume& stack, const CudaVolume& zcoord, const CudaVolume& pred, const CudaVolume& mask,
                 double lambda);
  // interp spline: the fit without prediction; trilinear: linear interpolation of
  // the sorted samples. Any other method is refused once the mask has been made.
  StackResampler(const CudaVolume& stack, const CudaVolume& zcoord, const CudaVolume& mask,
                 PELVAR::interpolation interp, double lambda);
  ~StackResampler() = default;

  const CudaVolume& GetResampledIma() const { return _resvol; }
  const CudaVolume& GetMask() const { return _mask; }

  static const int _threads_per_block_QR = 128;
  static const int _threads_per_block_Solve = 128;
  static const int _threads_per_block_Wirty = 128;
  static const int _threads_per_block_Wir = 128;
  static const int _threads_per_block_yhat = 128;
  static const int _threads_per_block_transfer = 128;
  static const dim3 _threads_per_block_WtW_StS;
  // The column kernels and the per-position kernels run in blocks of this size
  // over all their threads, so no image size meets the threads-per-block limit.
  static const int _threads_per_block_columns = 128;

  // lambda*S'S (cyclic second differences) and W (B-spline values at the regular
  // positions), sz x sz column after column; public so that tests can check them.
  void get_StS(unsigned int sz, double lambda, thrust::device_vector<float>& StS) const;
  void get_regular_W(unsigned int sz, thrust::device_vector<float>& W) const;

  // A diagnostic that no caller reaches (public so that tests can check it): for
  // column (x, y) of the prediction-pulled fit, its z positions, samples and
  // prediction and that column's part of every working array of one plane, as text
  // files bfname + "_z", "_g", "_p", "_sz.txt", "_W.txt", "_Wir.txt", "_wgt.txt", ...
  void write_debug_info_for_pred_resampling(
    unsigned int x, unsigned int y, const std::string& bfname, const CudaVolume& z, const CudaVolume& g,
    const CudaVolume& p, const thrust::device_vector<float>& sz, const thrust::device_vector<float>& W,
    const thrust::device_vector<float>& Wir, const thrust::device_vector<float>& w,
    const thrust::device_vector<float>& wp, const thrust::device_vector<float>& wW,
    const thrust::device_vector<float>& Wirtg, const thrust::device_vector<float>& wWtwp,
    const thrust::device_vector<float>& WirtWir, const thrust::device_vector<float>& wWtwW,
    const thrust::device_vector<float>& sum_vec, const thrust::device_vector<float>& sum_mat,
    const thrust::device_vector<float>& c_hat, const thrust::device_vector<float>& y_hat) const;

  // Column operations: szcoord gets every column's z positions column-contiguous
  // (column y*xsz + x from element (y*xsz + x)*zsz), each column ascending; only
  // the columns found out of order are sorted.
  void sort_zcoords(const CudaVolume& zcoord, bool sync, thrust::device_vector<float>& szcoord) const;
  void sort_zcoords_and_intensities(const CudaVolume& zcoord, const CudaVolume& data, bool sync,
                                    thrust::device_vector<float>& szcoord, thrust::device_vector<float>& sdata) const;
  void linear_interpolate_columns(const thrust::device_vector<float>& zcoord, const thrust::device_vector<float>& val,
                                  unsigned int xsz, unsigned int ysz, unsigned int zsz, bool sync,
                                  thrust::device_vector<float>& ival) const;
  void transfer_interpolated_columns_to_volume(const thrust::device_vector<float>& zcols, bool sync, CudaVolume& vol);

private:
  CudaVolume _resvol;
  CudaVolume _mask;

  void make_mask(const CudaVolume& inmask, const CudaVolume& zcoord, bool sync, CudaVolume& omask);
  // Counts the flagged columns on the device; only when there are some, lists them
  // on the host and sorts them (vec2, may be null, permuted alike).
  void sort_flagged_columns(const thrust::device_vector<unsigned int>& ns_flags, unsigned int zsz, bool sync,
                            thrust::device_vector<float>& szcoord, float* vec2) const;
  void make_Wir_matrices(const CudaVolume& zcoord, unsigned int xzp, bool sync, thrust::device_vector<float>& Wir) const;
  void make_weight_vectors(const thrust::device_vector<float>& zcoord, unsigned int xsz, unsigned int zsz,
                           unsigned int xzp, bool sync, thrust::device_vector<float>& weights) const;
  void make_diagw_p_vectors(const CudaVolume& pred, const thrust::device_vector<float>& wgts, unsigned int xzp,
                            bool sync, thrust::device_vector<float>& wp) const;
  void make_diagw_W_matrices(const thrust::device_vector<float>& wgts, const thrust::device_vector<float>& W,
                             unsigned int matsz, unsigned int nmat, bool sync,
                             thrust::device_vector<float>& diagwW) const;
  void make_Wir_t_y_vectors(const CudaVolume& y, const thrust::device_vector<float>& Wir, unsigned int xzp, bool sync,
                            thrust::device_vector<float>& Wirty) const;
  void make_dwWt_dwp_vectors(const thrust::device_vector<float>& dW, const thrust::device_vector<float>& dp,
                             unsigned int matsz, unsigned int nmat, bool sync,
                             thrust::device_vector<float>& dWtdp) const;
  void make_WtW_StS_matrices(const thrust::device_vector<float>& Wir, unsigned int mn, unsigned int nmat,
                             const thrust::device_vector<float>& StS, bool sync,
                             thrust::device_vector<float>& WtW) const;
  void solve_for_c_hat(const thrust::device_vector<float>& WtW, const thrust::device_vector<float>& Wty,
                       unsigned int n, unsigned int nmat, bool sync, thrust::device_vector<float>& chat) const;
  void make_y_hat_vectors(const thrust::device_vector<float>& W, const thrust::device_vector<float>& chat,
                          unsigned int mn, unsigned int nvec, bool sync, thrust::device_vector<float>& yhat) const;
  void transfer_y_hat_to_volume(const thrust::device_vector<float>& yhat, unsigned int xzp, bool sync,
                                CudaVolume& ovol) const;

  // Diagnostics, reached by no caller.
  void write_matrix(const thrust::device_vector<float>& mats, unsigned int offs, unsigned int m, unsigned int n,
                    const std::string& fname) const;
  void write_matrices(const thrust::device_vector<float>& mats, unsigned int nmat, unsigned int m, unsigned int n,
                      const std::string& basefname) const;
  void insert_weights(const thrust::device_vector<float>& wvec, unsigned int j, bool sync, CudaVolume& wvol) const;
};

} // namespace DRAVEL

#endif // StackResampler_h
