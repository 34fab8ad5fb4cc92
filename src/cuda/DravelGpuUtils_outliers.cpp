// The facade's outlier entries and its smoothing entry.
#define DRAVEL_WRAP_FILE "DravelGpuUtils.cpp"
#include "cuda/DravelGpuUtils.h"

#include "DWIPredictionMaker.h"
#include "DravelException.h"
#include "ECScanClasses.h"
#include "cuda/DravelHip.h"
#include "cuda/CudaVolume.h"
#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/DravelInternalGpuUtils.h"

namespace DRAVEL {

// Moves host images and scan managers across to the internal device routines and gives host
// results back. Smoothing works on a device copy of its input and expects the device to be running
// already, while the outlier entries start it themselves. Detection creates the statistics, lets
// the routine fill them and returns them, with rm changed along the way; replacement later reads
// the same rm and changes the scan manager instead.
PELVAR::volume<float> DravelGpuUtils::Smooth(const PELVAR::volume<float>& ima, float fwhm) try
{
  // With true the voxel values go to the device along with the geometry; smoothing needs them. The
  // caller's image is const and stays as it was.
  CudaVolume cuda_ima(ima, true);
  // Works in place on the device copy, so the volume returned below is the smoothed one.
  cuda_ima.Smooth(fwhm);
  return cuda_ima.GetVolume();
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::DravelGpuUtils::Smooth(const PELVAR::volume<float> &, float)")

DiffStatsVector DravelGpuUtils::DetectOutliers(const DravelCommandLineOptions& clo, ScanType st,
                                               std::shared_ptr<const DWIPredictionMaker> pmp,
                                               const PELVAR::volume<float>& mask, const ECScanManager& sm,
                                               ReplacementManager& rm) try
{
  // Precedes the detection routine, which works on the device; a failed start-up throws before any
  // statistics exist.
  DravelCudaHelperFunctions::InitGpu(true);
  // Sized from the scans of type st alone, not from all scans in sm, so its indices count within
  // that type.
  DiffStatsVector dsv(sm.NScans(st));
  // The list form of Predict may fill the model's caches; the predictor itself was
  // made mutable by its loader.
  DravelInternalGpuUtils::detect_outliers(clo, st, std::const_pointer_cast<DWIPredictionMaker>(pmp), mask, sm, 0, 0,
                                          rm, dsv);
  // Only the statistics are returned; what detection did to rm reaches the caller through the
  // reference.
  return dsv;
} DRAVEL_CATCH("static DRAVEL::DiffStatsVector DRAVEL::DravelGpuUtils::DetectOutliers(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, std::shared_ptr<const DRAVEL::DWIPredictionMaker>, const PELVAR::volume<float> &, const DRAVEL::ECScanManager &, DRAVEL::ReplacementManager &)")

DiffStatsVector DravelGpuUtils::DetectOutliers(const DravelCommandLineOptions& clo, ScanType st,
                                               std::shared_ptr<const DWIPredictionMaker> pmp,
                                               const PELVAR::volume<float>& mask, const ECScanManager& sm,
                                               unsigned int iter, unsigned int level, ReplacementManager& rm) try
{
  // Needed here as well, because this form does not go through the shorter one.
  DravelCudaHelperFunctions::InitGpu(true);
  DiffStatsVector dsv(sm.NScans(st));
  // Differs from the shorter form only in passing the caller's iter and level where that one
  // passes 0 and 0. The cast shares ownership with pmp and copies no predictor.
  DravelInternalGpuUtils::detect_outliers(clo, st, std::const_pointer_cast<DWIPredictionMaker>(pmp), mask, sm, iter,
                                          level, rm, dsv);
  return dsv;
} DRAVEL_CATCH("static DRAVEL::DiffStatsVector DRAVEL::DravelGpuUtils::DetectOutliers(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, std::shared_ptr<const DRAVEL::DWIPredictionMaker>, const PELVAR::volume<float> &, const DRAVEL::ECScanManager &, unsigned int, unsigned int, DRAVEL::ReplacementManager &)")

void DravelGpuUtils::ReplaceOutliers(const DravelCommandLineOptions& clo, ScanType st,
                                     std::shared_ptr<DWIPredictionMaker> pmp, const PELVAR::volume<float>& mask,
                                     const ReplacementManager& rm, bool add_noise, ECScanManager& sm) try
{
  // Replacement does not assume that detection ran in this process and started the device.
  DravelCudaHelperFunctions::InitGpu(true);
  // No cast is needed, since pmp already points to a non-const predictor. The routine gets rm as
  // const and sm as mutable, so the outlier record survives while the scans may change.
  DravelInternalGpuUtils::replace_outliers(clo, st, pmp, mask, rm, add_noise, sm);
} DRAVEL_CATCH("static void DRAVEL::DravelGpuUtils::ReplaceOutliers(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, std::shared_ptr<DRAVEL::DWIPredictionMaker>, const PELVAR::volume<float> &, const DRAVEL::ReplacementManager &, bool, DRAVEL::ECScanManager &)")

} // namespace DRAVEL
