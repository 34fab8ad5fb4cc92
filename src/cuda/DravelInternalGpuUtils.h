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

  // --- end of EC fields ---

  // --- unwarping, model-to-scan transforms, movement RMS, motion-corrected scans ---

  // --- end of unwarping ---

  // --- prediction loading ---

  // --- end of prediction loading ---

  // --- outlier detection and replacement ---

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

  // --- end of long time-constant EC ---

  // --- scatter-brain predictions ---

  // --- end of scatter-brain predictions ---
};

// Hz fields to displacements, their Jacobians and inverses along the phase-encode axis.
class FieldGpuUtils
{
public:
  FieldGpuUtils() = delete;

  // --- displacement-field utilities ---

  // --- end of displacement-field utilities ---
};

} // namespace DRAVEL

#endif // DravelInternalGpuUtils_h
