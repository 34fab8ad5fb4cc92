// Loading a predictor on the device: one scan at a time is unwarped into model space,
// handed to the predictor, and its valid-voxel mask multiplied into the common one,
// which stays on the device until every scan is done.
#define DRAVEL_WRAP_FILE "DravelInternalGpuUtils.cpp"
#include "cuda/DravelInternalGpuUtils.h"

#include <iostream>
#include <memory>

#include "DWIPredictionMaker.h"
#include "DravelCommandLineOptions.h"
#include "DravelException.h"
#include "ECScanClasses.h"
#include "cuda/CudaVolume.h"
#include "utils/profiler.h"

namespace DRAVEL {

namespace {

// A field of the scan manager on the device; none (empty) when it has none.
CudaVolume upload(const std::shared_ptr<const PELVAR::volume<float>>& field)
{
  return field ? CudaVolume(*field) : CudaVolume();
}

} // namespace

void DravelInternalGpuUtils::load_prediction_maker(const DravelCommandLineOptions& clo, ScanType st,
                                                   const ECScanManager& sm, unsigned int iter, float fwhm,
                                                   bool use_orig, std::shared_ptr<DWIPredictionMaker> pmp,
                                                   PELVAR::volume<float>& mask) try
{
  (void)iter;  // the same predictor whatever the iteration
  static Utilities::KelvoProfiler prof("_DravelInternalGpuUtils.cpp_load_prediction_maker");
  const uint64_t total_key = prof.StartEntry("Total");
  const unsigned int nscans = sm.NScans(st);
  if (nscans == 0) {
    prof.EndEntry(total_key);
    return;
  }
  CudaVolume omask(sm.Scan(0, st).GetIma(), false);
  omask.SetInterp(PELVAR::trilinear);
  omask = 1.0f;
  CudaVolume tmpmask(omask, false);
  CudaVolume uwscan;
  const CudaVolume empty;
  if (clo.Verbose()) std::cout << "Loading prediction maker";
  if (clo.VeryVerbose()) std::cout << std::endl << "Scan:" << std::flush;
  const uint64_t load_key = prof.StartEntry("Loading");
  for (unsigned int s = 0; s < nscans; s++) {
    if (clo.VeryVerbose()) std::cout << " " << sm.GetGlobalIndex(s, st) << std::flush;
    const CudaVolume susc = sm.HasSuscHzOffResField() ? upload(sm.GetSuscHzOffResField(s, st)) : CudaVolume();
    const CudaVolume bias = sm.HasBiasField() ? upload(sm.GetBiasField()) : CudaVolume();
    const ECScan& scan = sm.Scan(s, st);
    get_unwarped_scan(scan, susc, bias, empty, true, use_orig, uwscan, tmpmask);
    pmp->SetScan(uwscan.GetVolume(), scan.GetDiffPara(clo.RotateBVecsDuringEstimation()), s);
    omask *= tmpmask;
  }
  if (clo.VeryVerbose()) std::cout << std::endl << std::flush;
  omask.GetVolume(mask);
  prof.EndEntry(load_key);
  if (clo.Verbose()) std::cout << std::endl << "Evaluating prediction maker model" << std::endl;
  const uint64_t eval_key = prof.StartEntry("Evaluating");
  pmp->EvaluateModel(sm.Mask() * mask, fwhm, clo.VeryVerbose());
  prof.EndEntry(eval_key);
  prof.EndEntry(total_key);
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::load_prediction_maker(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, const DRAVEL::ECScanManager &, unsigned int, float, bool, std::shared_ptr<DRAVEL::DWIPredictionMaker>, PELVAR::volume<float> &)")

} // namespace DRAVEL
