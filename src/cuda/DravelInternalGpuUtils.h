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

  // --- end of unwarping ---

  // --- prediction loading ---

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

} // namespace DRAVEL

#endif // DravelInternalGpuUtils_h
