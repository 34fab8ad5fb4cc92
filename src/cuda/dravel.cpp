// dravel_gpu's registration loop (predictions batch by batch, the update on the
// device), long time-constant EC stage and diffusion-weighted scatter-brain
// predictions.
#include "dravel.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

#include "DWIPredictionMaker.h"
#include "DravelCommandLineOptions.h"
#include "DravelException.h"
#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "LongECModels.h"
#include "dravel_stages.h"
#include "utils/profiler.h"
#include "utils/threads.h"

#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/DravelGpuUtils.h"
#include "cuda/GpuPredictorChunk.h"

namespace DRAVEL {

namespace {
// Scans updated at once: each holds its derivative images on the device, and a few
// streams are enough to keep a device busy with one scan's small kernels.
constexpr unsigned int max_streams = 8;
} // namespace

std::shared_ptr<ReplacementManager> Register(const DravelCommandLineOptions& clo, ScanType st, unsigned int niter,
                                             const std::vector<float>& fwhm, SecondLevelECModelType slm, bool dol,
                                             ECScanManager& sm, std::shared_ptr<ReplacementManager> rm,
                                             NEWMAT::Matrix& msshist, NEWMAT::Matrix& phist) try
{
  static Utilities::KelvoProfiler prof("_dravel.cpp_Register");
  const uint64_t total_key = prof.StartEntry("Total");
  if (fwhm.size() < niter) throw DravelException("Register: fwhm has fewer entries than niter");

  const unsigned int nscans = sm.NScans(st);
  const ECScan& scan0 = sm.Scan(0, st);
  const int np = static_cast<int>(scan0.NParam(ParametersType::All));
  msshist.ReSize(static_cast<int>(niter), static_cast<int>(nscans));
  phist.ReSize(static_cast<int>(niter), static_cast<int>(nscans) * np);
  msshist = 0.0;
  phist = 0.0;
  std::vector<double> mss_tmp(nscans, 0.0);

  if (!rm) rm = MakeReplacementManager(clo, st, sm);

  PELVAR::volume<float> mask = scan0.GetIma();
  DravelUtils::SetTrilinearInterp(mask);
  mask = 1.0f;

  for (unsigned int iter = 0; iter < niter; iter++) {
    uint64_t key = prof.StartEntry("LoadPredictionMaker");
    std::shared_ptr<DWIPredictionMaker> pmp =
      DravelGpuUtils::LoadPredictionMaker(clo, st, sm, iter, fwhm[iter], mask, false);
    if (clo.DebugLevel() > 2) WritePMDebugInfo(pmp, clo, st, iter, "GPU_", "before_repol");
    prof.EndEntry(key);

    DiffStatsVector stats(nscans);
    if (dol) {
      key = prof.StartEntry("Detecting and replacing outliers");
      {
        std::shared_ptr<const DWIPredictionMaker> cpmp = pmp;
        if (clo.DebugLevel())
          stats = DravelGpuUtils::DetectOutliers(clo, st, cpmp, mask, sm, iter, clo.DebugLevel(), *rm);
        else
          stats = DravelGpuUtils::DetectOutliers(clo, st, cpmp, mask, sm, *rm);
      }
      if (iter > 0) {
        // The replacements come from the predictor built before them; the next one
        // learns from the replaced data, and the old one goes before it is filled.
        DravelGpuUtils::ReplaceOutliers(clo, st, pmp, mask, *rm, false, sm);
        pmp.reset();
        pmp = DravelGpuUtils::LoadPredictionMaker(clo, st, sm, iter, fwhm[iter], mask, false);
        if (clo.DebugLevel() > 2) WritePMDebugInfo(pmp, clo, st, iter, "GPU_", "after_repol");
      }
      prof.EndEntry(key);
    }

    if (clo.Verbose()) std::cout << "Calculating parameter updates" << std::endl;
    key = prof.StartEntry("Updating parameters");
    // From the second iteration on the target leaves the scan out, as in the CPU
    // build: a prediction that holds the scan itself pulls the estimate back towards
    // where the scan was.
    const bool exclude = iter > 0;
    DravelCudaHelperFunctions::InitGpu(true);
    const unsigned int nstreams = std::min(DravelCudaHelperFunctions::ComputeUnits(), max_streams);
    for (GpuPredictorChunk pc(sm, st); pc < nscans; ++pc) {
      uint64_t ckey = prof.StartEntry("Predicting chunk");
      const std::vector<unsigned int> si = pc.Indicies();
      if (clo.VeryVerbose()) std::cout << "Making predictions for scans: " << pc << std::endl;
      const std::vector<PELVAR::volume<float>> pred = pmp->Predict(si, exclude);
      prof.EndEntry(ckey);
      if (clo.VeryVerbose()) std::cout << "Finished making predictions for scans: " << pc << std::endl;
      ckey = prof.StartEntry("Updating parameters for chunk");
      auto update = [&](unsigned int q) {
        const unsigned int s = si[q];
        const unsigned int gi = sm.GetGlobalIndex(s, st);
        std::shared_ptr<const PELVAR::volume<float>> susc = sm.GetSuscHzOffResField(s, st);
        std::shared_ptr<const PELVAR::volume<float>> bias = sm.GetBiasField();
        if (clo.DebugLevel() && clo.DebugIndicies().IsAmongIndicies(gi)) {
          mss_tmp[s] = DravelGpuUtils::MovAndECParamUpdate(pred[q], susc, bias, mask, fwhm[iter], clo.VeryVerbose(),
                                                           gi, iter, clo.DebugLevel(), sm.Scan(s, st));
        }
        else {
          mss_tmp[s] = DravelGpuUtils::MovAndECParamUpdate(pred[q], susc, bias, mask, fwhm[iter], clo.VeryVerbose(),
                                                           gi, sm.Scan(s, st));
        }
      };
      auto report = [&](unsigned int q) {
        if (!clo.VeryVerbose()) return;
        const unsigned int s = si[q];
        std::cout << "Iter: " << iter << ", scan: " << sm.GetGlobalIndex(s, st) << ", gpu_mss = " << mss_tmp[s]
                  << std::endl << std::flush;
      };
      // The scans of a chunk do not depend on each other unless a long time-constant
      // EC model ties each scan's field to the one before it: then they are updated
      // in order. Otherwise host threads update them at once, one per compute unit
      // of the device (each would have a stream of its own), at most max_streams of
      // them; each scan's arithmetic is the same on any number, and the results go to
      // the scans' own slots. --nthr is 1 in this build: the threads are the device's.
      if (nstreams > 1 && si.size() > 1 && sm.LongTimeConstantECModel().Model() == LongECModelType::None) {
        Utilities::run_on_queue(static_cast<unsigned int>(si.size()), nstreams, update);
        for (unsigned int q = 0; q < si.size(); q++) report(q);
      }
      else {
        for (unsigned int q = 0; q < si.size(); q++) {
          update(q);
          report(q);
        }
      }
      prof.EndEntry(ckey);
    }
    prof.EndEntry(key);

    Diagnostics(clo, iter, st, sm, mss_tmp.data(), stats, *rm, msshist, phist);

    ApplyAcrossVolumeModels(clo, st, slm, sm);
  }

  prof.EndEntry(total_key);
  return rm;
} DRAVEL_CATCH("std::shared_ptr<DRAVEL::ReplacementManager> DRAVEL::Register(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, unsigned int, const std::vector<float> &, DRAVEL::SecondLevelECModelType, bool, DRAVEL::ECScanManager &, std::shared_ptr<DRAVEL::ReplacementManager>, NEWMAT::Matrix &, NEWMAT::Matrix &)")

// Each pass: predict every scan in batches that fit the device, one long-EC step for
// all scans, then (unless switched off) one registration iteration of each type.
std::shared_ptr<ReplacementManager> EstimateLongEC(const DravelCommandLineOptions& clo, ECScanManager& sm,
                                                   std::shared_ptr<ReplacementManager> rm) try
{
  static Utilities::KelvoProfiler prof("_dravel.cpp_EstimateLongEC");
  const uint64_t total_key = prof.StartEntry("Total");
  if (!sm.IsDiffusion()) throw DravelException("EstimateLongEC: Called with fMRI data");

  PELVAR::volume<float> mask = sm.Scan(0, ScanType::Any).GetIma();
  DravelUtils::SetTrilinearInterp(mask);
  mask = 1.0f;

  for (unsigned int pass = 0; pass < clo.LongECNIter(); pass++) {
    // Each load leaves its type's valid-voxel mask: the update uses the diffusion one.
    std::shared_ptr<DWIPredictionMaker> b0p =
      DravelGpuUtils::LoadPredictionMaker(clo, ScanType::b0, sm, pass, 0.0f, mask, false);
    std::shared_ptr<DWIPredictionMaker> dwip =
      DravelGpuUtils::LoadPredictionMaker(clo, ScanType::DWI, sm, pass, 0.0f, mask, false);
    std::vector<PELVAR::volume<float>> pred(sm.NScans(ScanType::Any));
    for (GpuPredictorChunk c(sm, ScanType::b0); c < sm.NScans(ScanType::b0); c++) {
      const std::vector<unsigned int> si = c.Indicies();
      const std::vector<PELVAR::volume<float>> p = b0p->Predict(si, false);
      for (size_t q = 0; q < si.size(); q++) pred[sm.Getb02GlobalIndexMapping(si[q])] = p[q];
    }
    for (GpuPredictorChunk c(sm, ScanType::DWI); c < sm.NScans(ScanType::DWI); c++) {
      const std::vector<unsigned int> si = c.Indicies();
      const std::vector<PELVAR::volume<float>> p = dwip->Predict(si, false);
      for (size_t q = 0; q < si.size(); q++) pred[sm.GetDwi2GlobalIndexMapping(si[q])] = p[q];
    }
    if (clo.DebugLevel()) {
      DravelGpuUtils::LongECParamUpdate(pred, mask, 0.0f, clo.VeryVerbose(), pass, clo.DebugLevel(),
                                        clo.DebugIndicies().GetIndicies(), sm);
    }
    else {
      DravelGpuUtils::LongECParamUpdate(pred, mask, 0.0f, clo.VeryVerbose(), sm);
    }
    if (clo.ReestimateECWhenEstimatingLongEC()) rm = RegisterEachTypeOnce(clo, sm, rm);
  }

  prof.EndEntry(total_key);
  return rm;
} DRAVEL_CATCH("std::shared_ptr<DRAVEL::ReplacementManager> DRAVEL::EstimateLongEC(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ECScanManager &, std::shared_ptr<DRAVEL::ReplacementManager>)")

void MakeDWIScatterBrainPredictions(const DravelCommandLineOptions& clo, ECScanManager& sm,
                                    const std::vector<double>& hypar, PELVAR::volume<float>& pred, bool vwbvrot) try
{
  DravelGpuUtils::MakeScatterBrainPredictions(clo, sm, hypar, pred, vwbvrot);
} DRAVEL_CATCH("void DRAVEL::MakeDWIScatterBrainPredictions(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ECScanManager &, const std::vector<double> &, PELVAR::volume<float> &, bool)")

// The GPU build makes them; a run that asks is not refused up front.
bool BuildMakesDWIScatterBrainPredictions() { return true; }

const char* BuildStartUpStop() { return nullptr; }

const char* BuildUnbuiltOption(const DravelCommandLineOptions&) { return nullptr; }

} // namespace DRAVEL
