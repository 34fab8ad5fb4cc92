// The device routines behind DravelGpuUtils, and the displacement-field utilities
// they share. Each group below belongs to one part of the GPU chain; keep additions
// inside their own group.
#ifndef DravelInternalGpuUtils_h
#define DravelInternalGpuUtils_h

#include <memory>
#include <string>
#include <vector>

#include <armadillo>

#include "DravelHelperClasses.h"
#include "cuda/CudaVolume.h"
#include "pelvar/pelvar.h"

namespace DRAVEL {

class ECScan;
class ECScanManager;
class DravelCommandLineOptions;
class DWIPredictionMaker;

class DravelInternalGpuUtils
{
public:
  DravelInternalGpuUtils() = delete;

  // --- EC fields ---

  static const int threads_per_block_ec_field = 128;

  // The scan's EC field in Hz on its own voxel grid (ecfield takes the scan image's
  // grid unless it has it), mixed slice group by slice group with the previous scan's
  // field when long time-constant EC weights are set.
  static void get_ec_field(const ECScan& scan, CudaVolume& ecfield);
  // The scan's own EC field and its previous scan's (0 without one), unweighted, and
  // the scan's field mixed from them by its weights, as get_ec_field forms it: for
  // callers that vary only the weights.
  static void get_unmixed_ec_fields(const ECScan& scan, CudaVolume& own, CudaVolume& prev);
  static void get_ec_field(const ECScan& scan, const CudaVolume& own, const CudaVolume& prev, CudaVolume& ecfield);

  // The displacement (mm, three volumes on the scan image's grid) that the scan's
  // volume movement alone causes in model space; exclude_pe_tr leaves out the
  // translations along the axes of the phase-encode vector.
  static void MovementDisplacementToModelSpace(const ECScan& scan, bool exclude_pe_tr, CudaVolume4D& mov_field);

  // The scan (or its original image with use_orig) resampled into model space with its
  // movement undone and nothing else. An empty oima takes the scan's grid; an empty
  // omask means no validity mask.
  static void get_motion_corrected_scan(const ECScan& scan, bool use_orig, CudaVolume& oima, CudaVolume& omask);

  // --- end of EC fields ---

  // --- unwarping, model-to-scan transforms, movement RMS, motion-corrected scans ---

  // Scan to model space: the scan resampled through its movement and its displacement
  // field, Jacobian-modulated with jacmod; omask (when given) gets the validity.
  static void get_unwarped_scan(const ECScan& scan, const CudaVolume& susc, const CudaVolume& bias,
                                const CudaVolume& pred, bool jacmod, bool use_orig, CudaVolume& oima,
                                CudaVolume& omask);
  // The same with the volume movement alone, also for slice-to-volume scans; deriv
  // (when given) gets the partials of the resampled image.
  static void get_volumetric_unwarped_scan(const ECScan& scan, const CudaVolume& susc, const CudaVolume& bias,
                                           bool jacmod, bool use_orig, CudaVolume& oima, CudaVolume& omask,
                                           CudaVolume4D& deriv);
  // Scan-to-model displacement field (mm) on the model grid, its validity and Jacobian.
  static void field_for_scan_to_model_transform(const ECScan& scan, const CudaVolume& susc, CudaVolume4D& dfield,
                                                CudaVolume& omask, CudaVolume& jac);
  static void field_for_scan_to_model_volumetric_transform(const ECScan& scan, const CudaVolume& susc,
                                                           CudaVolume4D& dfield, CudaVolume& omask, CudaVolume& jac);
  // Voxel c of inima goes to W2I(oima) M^-1 (A^-1 I2W(inima) c + d(c)).
  static void general_transform(const CudaVolume& inima, const NEWMAT::Matrix& A, const CudaVolume4D& dfield,
                                const NEWMAT::Matrix& M, CudaVolume& oima, CudaVolume4D& deriv, CudaVolume& omask);
  static void general_transform(const CudaVolume& inima, const std::vector<NEWMAT::Matrix>& A,
                                const CudaVolume4D& dfield, const std::vector<NEWMAT::Matrix>& M, CudaVolume& oima,
                                CudaVolume4D& deriv, CudaVolume& omask);
  // Voxel c of inima goes to W2I(oima) R^-1 I2W(inima) c.
  static void affine_transform(const CudaVolume& inima, const NEWMAT::Matrix& R, CudaVolume& oima,
                               CudaVolume4D& deriv, CudaVolume& omask);
  static void affine_transform(const CudaVolume& inima, const std::vector<NEWMAT::Matrix>& R, CudaVolume& oima,
                               CudaVolume4D& deriv, CudaVolume& omask);
  // Slices moved one by one: in-plane resampling, then each z column of the irregular
  // stack resampled onto the regular grid.
  static void general_slice_to_vol_transform(const CudaVolume& inima, const std::vector<NEWMAT::Matrix>& A,
                                             const CudaVolume4D& dfield, const CudaVolume& jac,
                                             const CudaVolume& pred, bool jacmod, const PolationPara& pp,
                                             CudaVolume& oima, CudaVolume& omask);
  static void half_way_slice_to_vol_transform(const CudaVolume& inima, const std::vector<NEWMAT::Matrix>& A,
                                              const CudaVolume4D& dfield, const CudaVolume& jac, CudaVolume& hwima,
                                              CudaVolume& zcoordV, CudaVolume& oima, CudaVolume& omask);

  // Model to scan space: the inverse displacement field (mm) on the scan grid, where
  // the inversion is valid, and its Jacobian.
  static void field_for_model_to_scan_transform(const ECScan& scan, const CudaVolume& susc, CudaVolume4D& idfield,
                                                CudaVolume& omask, CudaVolume& jac);
  static void transform_model_to_scan_space(const CudaVolume& pred, const ECScan& scan, const CudaVolume& susc,
                                            bool jacmod, CudaVolume& oima, CudaVolume& omask, CudaVolume& jac,
                                            CudaVolume4D& grad);
  // The voxel coordinates of pred that every scan voxel samples (volume movement).
  static CudaImageCoordinates transform_coordinates_from_model_to_scan_space(const CudaVolume& pred,
                                                                             const ECScan& scan,
                                                                             const CudaVolume& susc,
                                                                             CudaImageCoordinates& coord,
                                                                             CudaVolume& omask, CudaVolume& jac);

  // --- end of unwarping ---

  // --- prediction loading ---

  // Every scan of type st unwarped into model space on the device and stored in pmp
  // (made and sized by the caller), mask = the product of their valid-voxel masks, then
  // the model evaluated within that and the brain mask. No scans: pmp and mask untouched.
  static void load_prediction_maker(const DravelCommandLineOptions& clo, ScanType st, const ECScanManager& sm,
                                    unsigned int iter, float fwhm, bool use_orig,
                                    std::shared_ptr<DWIPredictionMaker> pmp, PELVAR::volume<float>& mask);

  // --- end of prediction loading ---

  // --- outlier detection and replacement ---

  // Slice statistics of every scan of type st against its prediction moved into the
  // scan's space, within the brain mask times pmask moved alike (kept above 0.99),
  // the valid voxels of both transforms and a Jacobian strictly between 0 and
  // --ol_jacut; dsv (one entry per scan of the type) receives them and rm is updated.
  // iter and level name the debug files (none at level 0).
  static void detect_outliers(const DravelCommandLineOptions& clo, ScanType st,
                              std::shared_ptr<DWIPredictionMaker> pmp, const PELVAR::volume<float>& pmask,
                              const ECScanManager& sm, unsigned int iter, unsigned int level, ReplacementManager& rm,
                              DiffStatsVector& dsv);
  // The slices rm flags in each scan of type st take the scan's prediction from the
  // other scans moved into its space (within pmask moved alike, kept above 0.9), with
  // add_noise plus noise of sd sqrt(vp + ve) - sqrt(vp). Clean scans are not predicted.
  static void replace_outliers(const DravelCommandLineOptions& clo, ScanType st,
                               std::shared_ptr<DWIPredictionMaker> pmp, const PELVAR::volume<float>& pmask,
                               const ReplacementManager& rm, bool add_noise, ECScanManager& sm);

  // --- end of outliers ---

  // --- derivative images and parameter update ---

  static const int threads_per_block_make_deriv = 128;

  // Derivative images of pred in the scan's space, one volume per derivative
  // parameter of whichp: sampling-point displacements times the image gradient plus
  // the change of the Jacobian modulation, per unit step.
  static void get_partial_derivatives_in_scan_space(const CudaVolume& pred, const ECScan& scan,
                                                    const CudaVolume& susc, ParametersType whichp,
                                                    CudaVolume4D& derivs);
  // The same by plain differences of the resampled prediction, without a mask.
  static void get_direct_partial_derivatives_in_scan_space(const CudaVolume& pred, const ECScan& scan,
                                                           const CudaVolume& susc, ParametersType whichp,
                                                           CudaVolume4D& derivs);
  // Volume indx of deriv = (grad . coord + base (jac - basejac)) / dstep.
  static void make_deriv_from_components(const CudaImageCoordinates& coord, const CudaVolume4D& grad,
                                         const CudaVolume& base, const CudaVolume& jac, const CudaVolume& basejac,
                                         float dstep, CudaVolume4D& deriv, unsigned int indx);

  // One Levenberg-damped Gauss-Newton step of the scan's parameters of whichp towards
  // pred; returns the mean squared difference (plus regularisation) at the parameters
  // the scan had on entry. rupdate, when given, gets the step that was kept.
  static double param_update(const PELVAR::volume<float>& pred, std::shared_ptr<const PELVAR::volume<float>> susc,
                             std::shared_ptr<const PELVAR::volume<float>> bias, const PELVAR::volume<float>& pmask,
                             ParametersType whichp, float fwhm, bool very_verbose, unsigned int scindx,
                             unsigned int iter, unsigned int level, ECScan& scan, NEWMAT::ColumnVector* rupdate);
  // X'X of the volumes of X, one single-precision rank-k update (no mask).
  static NEWMAT::Matrix make_XtX_cuBLAS(const CudaVolume4D& X);
  // X'X and X'y within the mask, by device inner products in single precision.
  static NEWMAT::Matrix make_XtX(const CudaVolume4D& X, const CudaVolume& mask);
  static NEWMAT::ColumnVector make_Xty(const CudaVolume4D& X, const CudaVolume& y, const CudaVolume& mask);
  // Mean squared difference, within the valid mask, of the scan and pred moved into its
  // space by the scan's current parameters.
  static double calculate_new_mss(const CudaVolume& pred_gpu, const CudaVolume& pmask_gpu, const CudaVolume& susc_gpu,
                                  float fwhm, const ECScan& scan);
  static void write_debug_info_for_param_update(const ECScan& scan, unsigned int scindx, unsigned int iter,
                                                unsigned int level, float fwhm, const class DerivativeCalculator& dc,
                                                const CudaVolume& susc, const CudaVolume& bias,
                                                const CudaVolume& pred, const CudaVolume& dima,
                                                const CudaVolume& pmask, const NEWMAT::Matrix& XtX,
                                                const NEWMAT::ColumnVector& Xty, const NEWMAT::ColumnVector& update);

  // --- end of parameter update ---

  // --- long time-constant EC update ---

  // One Levenberg-damped step of the long time-constant EC model for every scan (one
  // step per scan for an individual model, one for all scans for a joint one); returns
  // each scan's mean squared difference from before the step.
  static std::vector<double> long_ec_update(const std::vector<PELVAR::volume<float>>& pred,
                                            const PELVAR::volume<float>& pmask, float fwhm, bool very_verbose,
                                            unsigned int iter, unsigned int level,
                                            const std::vector<unsigned int>& debug_index, ECScanManager& sm);
  // Sum over all scans of the mean squared difference at the current parameters.
  static double calculate_new_mss(const std::vector<PELVAR::volume<float>>& pred, const CudaVolume& pmask_gpu,
                                  float fwhm, const ECScanManager& sm);
  static void write_debug_info_long_ec_step_one(const ECScan& scan, unsigned int scindx,
                                                const std::vector<unsigned int>& debug_index, unsigned int iter,
                                                unsigned int level, const class DerivativeCalculator& dc,
                                                const CudaVolume& pred, const CudaVolume& dima,
                                                const CudaVolume& pmask, const arma::mat& XtX,
                                                const arma::colvec& Xty);
  static void write_debug_info_long_ec_updates(unsigned int iter, const class LongECModel& model,
                                               const std::vector<arma::colvec>& updates);
  static void write_debug_info_long_ec_cbs_step(const ECScan& scan, unsigned int indx,
                                                const std::vector<unsigned int>& debug_index, unsigned int iter,
                                                unsigned int level, const CudaVolume& dima, const CudaVolume& mask,
                                                const CudaVolume& pios, const CudaVolume& jac);

  // --- end of long time-constant EC ---

  // --- scatter-brain predictions ---

  // Every diffusion-weighted volume of pred predicted from the acquired slices where
  // the scans' movement put them; b0 volumes are left as they are.
  static void make_scatter_brain_predictions(const DravelCommandLineOptions& clo, const ECScanManager& sm,
                                             const std::vector<double>& hypar, PELVAR::volume<float>& pred,
                                             bool vwbvrot);
  // Per diffusion-weighted scan and slice the b-vector its samples carry: rotated by
  // the movement of the slice's group, or by the scan's volume movement with vwbvrot.
  static std::vector<std::vector<NEWMAT::ColumnVector>> scatter_brain_bvecs(const ECScanManager& sm, bool vwbvrot);
  // The host part: shell means from their sums and counts, each sample de-meaned at
  // its own z, a Gaussian-process fit per voxel position of every column, the means
  // put back. Per scan s: bvecs[s][slice] its slices' b-vectors, pvecs[s] the b-vector
  // it is predicted at, grpi[s] its shell, dwi2global[s] its volume in pred. stacks,
  // masks and zcoords (one volume per scan) and shellmeans are changed on the way.
  static void scatter_brain_fit(const std::vector<std::vector<NEWMAT::ColumnVector>>& bvecs,
                                const std::vector<NEWMAT::ColumnVector>& pvecs, const std::vector<unsigned int>& grpi,
                                const std::vector<double>& grpb, const std::vector<unsigned int>& dwi2global,
                                const std::vector<double>& hypar, bool very_verbose, PELVAR::volume<float>& stacks,
                                PELVAR::volume<float>& masks, const PELVAR::volume<float>& zcoords,
                                PELVAR::volume<float>& shellmeans, const PELVAR::volume<float>& shellcount,
                                PELVAR::volume<float>& pred);

  // --- end of scatter-brain predictions ---
};

// Hz fields to displacements, their Jacobians and inverses along the phase-encode axis.
class FieldGpuUtils
{
public:
  FieldGpuUtils() = delete;

  // --- displacement-field utilities ---

  static const int threads_per_block_invert_field = 128;

  // Field in Hz to displacements in voxels: the phase-encode component is the field
  // times (phase-encode element x readout time), the others are 0.
  static void Hz2VoxelDisplacements(const CudaVolume& hzfield, const AcqPara& acqp, CudaVolume4D& dfield);
  // Volume i times the voxel size along axis i, in place; three volumes required.
  static void Voxel2MMDisplacements(CudaVolume4D& dfield);
  // 1 + the cubic-spline derivative of the phase-encode component along its own axis.
  static void GetJacobian(const CudaVolume4D& dfield, const AcqPara& acqp, CudaVolume& jac);
  // 1 + central differences of the phase-encode component along its own axis.
  static void GetDiscreteJacobian(const CudaVolume4D& dfield, const AcqPara& acqp, CudaVolume& jac);
  // Inverse of a field along x or y, line by line, with its validity mask (1 where the
  // lower bracketing sample lies inside inmask); z is refused.
  static void InvertDisplacementField(const CudaVolume4D& dfield, const AcqPara& acqp, const CudaVolume& inmask,
                                      CudaVolume4D& idfield, CudaVolume& omask);

  // --- end of displacement-field utilities ---
};

// The Jacobian of GetJacobian for one grid and phase-encode axis a, in its separable
// form: the field weighted across the two other axes by the face rows of their spline
// operators (the cubic B-spline at the knots after its prefilter: the identity but
// near the ends, where the clamped neighbours and the truncated start sum of the
// prefilter differ from a mirrored line), prefiltered along a, then 1 + the spline
// derivative along a. With a along x or y a z slice reads its own slice only, unless
// it has a face row along z: a field changed in some slices changes the Jacobian in
// the slices that read them, and only those need redoing.
class SplineJacobianGpu
{
public:
  SplineJacobianGpu(int xs, int ys, int zs, unsigned int dir);
  // jac = the Jacobian of comp (the displacement along the axis, in voxels).
  void Whole(const float* comp, float* jac);
  // The same in the z slices zl alone (axis x or y; jac keeps its other slices): the
  // bits Whole gives there.
  void InSlices(const float* comp, const std::vector<int>& zl, float* jac);
  // The z slices (ascending) whose Jacobian reads one of the slices zl.
  std::vector<int> SlicesReading(const std::vector<int>& zl) const;

private:
  void run(const float* comp, const int* zlist, int nz, float* jac);
  int _xs, _ys, _zs;
  unsigned int _dir;
  std::vector<std::vector<int>> _reads;  // per z slice, the z slices its rows read
  thrust::device_vector<int> _bstart, _bk, _cstart, _ck;
  thrust::device_vector<double> _bw, _cw, _work;
};

} // namespace DRAVEL

#endif // DravelInternalGpuUtils_h
