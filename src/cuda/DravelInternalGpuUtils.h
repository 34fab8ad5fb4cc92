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

  // --- end of displacement-field utilities ---
};

} // namespace DRAVEL

#endif // DravelInternalGpuUtils_h
