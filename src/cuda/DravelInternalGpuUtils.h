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

  // Every scan of type st unwarped into model space on the device and stored in pmp
  // (made and sized by the caller), mask = the product of their valid-voxel masks, then
  // the model evaluated within that and the brain mask. No scans: pmp and mask untouched.
  static void load_prediction_maker(const DravelCommandLineOptions& clo, ScanType st, const ECScanManager& sm,
                                    unsigned int iter, float fwhm, bool use_orig,
                                    std::shared_ptr<DWIPredictionMaker> pmp, PELVAR::volume<float>& mask);

  // --- end of prediction loading ---

  // --- outlier detection and replacement ---

  // --- end of outliers ---

  // --- derivative images and parameter update ---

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
