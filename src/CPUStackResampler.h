// Resamples a stack of acquired slices, whose samples lie at irregular z positions
// after slice-wise movement, back onto the regular z grid: column by column, either
// by a regularised cubic B-spline fit (optionally pulled towards a prediction where
// the samples leave gaps) or by linear interpolation between enclosing samples.
#ifndef CPUStackResampler_h
#define CPUStackResampler_h

#include <vector>

#include <armadillo>

#include "DravelException.h"
#include "pelvar/pelvar.h"

namespace DRAVEL {

class CPUStackResampler
{
public:
  // Spline fit pulled towards the prediction pred.
  CPUStackResampler(const PELVAR::volume<float>& stack, const PELVAR::volume<float>& zcoord,
                    const PELVAR::volume<float>& pred, const PELVAR::volume<float>& mask, double lambda);
  // Spline fit without prediction (interp spline) or linear interpolation (interp
  // trilinear); any other method is refused.
  CPUStackResampler(const PELVAR::volume<float>& stack, const PELVAR::volume<float>& zcoord,
                    const PELVAR::volume<float>& mask, PELVAR::interpolation interp, double lambda);
  ~CPUStackResampler() { _omask.destroy(); _ovol.destroy(); }

  const PELVAR::volume<float>& GetImage() const { return _ovol; }
  const PELVAR::volume<float>& GetMask() const { return _omask; }

  // The helpers below are public so that their matrices can be checked directly.
  arma::Mat<float> get_StS(int sz, float lambda) const;
  arma::Mat<float> get_regular_W(int sz) const;
  arma::Mat<float> get_Wir(const PELVAR::volume<float>& zcoord, int64_t i, int64_t j) const;
  arma::Col<float> get_y(const PELVAR::volume<float>& stack, int64_t i, int64_t j) const;
  float wgt_at(float x) const;
  std::vector<float> sort_zcoord(const PELVAR::volume<float>& zcoord, int64_t i, int64_t j) const;
  arma::Mat<float> get_prediction_weights(std::vector<float> zcoord) const;

private:
  PELVAR::volume<float> _ovol;
  PELVAR::volume<float> _omask;

  void init_outputs(const PELVAR::volume<float>& stack);
  void spline_interpolate_slice_stack(const PELVAR::volume<float>& slice_stack, const PELVAR::volume<float>& z_coord,
                                      const PELVAR::volume<float>& stack_mask, double lambda,
                                      const PELVAR::volume<float>* pred_ptr, PELVAR::volume<float>& ovol,
                                      PELVAR::volume<float>& omask);
  void linear_interpolate_slice_stack(const PELVAR::volume<float>& slice_stack, const PELVAR::volume<float>& z_coord,
                                      const PELVAR::volume<float>& stack_mask, PELVAR::volume<float>& ovol,
                                      PELVAR::volume<float>& omask);
};

inline arma::Col<float> CPUStackResampler::get_y(const PELVAR::volume<float>& stack, int64_t i, int64_t j) const try
{
  arma::Col<float> y(static_cast<arma::uword>(stack.zsize()));
  for (int64_t k = 0; k < stack.zsize(); k++) y(static_cast<arma::uword>(k)) = stack(i, j, k);
  return y;
} DRAVEL_CATCH("arma::Col<float> DRAVEL::CPUStackResampler::get_y(const PELVAR::volume<float> &, int64_t, int64_t) const")

} // namespace DRAVEL

#endif
