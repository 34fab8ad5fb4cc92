// The CPU bodies of the registration loop, of the long time-constant EC stage and of the
// diffusion-weighted scatter-brain predictions (which this build cannot make).

#include "dravel.h"

#include <iostream>
#include <memory>
#include <vector>

#include "DravelException.h"
#include "DravelUtils.h"
#include "LongECModels.h"
#include "dravel_stages.h"
#include "utils/profiler.h"
#include "utils/threads.h"

namespace DRAVEL {

namespace {

// The order in which the scans of type st are updated, as waves: the scans of one wave
// may be updated at the same time and a wave starts once the one before has ended. With
// a long-EC model a scan's EC field holds the field of the scan before it, so a scan is
// updated only while that one stands still: first the scans at even global index, then
// those at odd ones, the same order on any number of threads. Without one the scans do
// not depend on each other and form one wave.
std::vector<std::vector<unsigned int>> update_waves(const ECScanManager& sm, ScanType st)
{
  const unsigned int nscans = sm.NScans(st);
  if (sm.LongTimeConstantECModel().Model() == LongECModelType::None) {
    std::vector<unsigned int> all(nscans);
    for (unsigned int s = 0; s < nscans; s++) all[s] = s;
    return {all};
  }
  std::vector<std::vector<unsigned int>> waves(2);
  for (unsigned int s = 0; s < nscans; s++) waves[sm.GetGlobalIndex(s, st) % 2].push_back(s);
  return waves;
}

// The scans of a wave as the items of the update queue: pairs (their predictions share
// one pass over the predictor's data) while more than nthr scans are left, then single
// scans, so that the end of the queue still evens out over the threads.
std::vector<std::vector<unsigned int>> update_items(const std::vector<unsigned int>& wave, unsigned int nthr)
{
  const size_t n = wave.size();
  const size_t npaired = n > nthr ? (n - nthr) / 2 * 2 : 0;
  std::vector<std::vector<unsigned int>> items;
  for (size_t q = 0; q < npaired; q += 2) items.push_back({wave[q], wave[q + 1]});
  for (size_t q = npaired; q < n; q++) items.push_back({wave[q]});
  return items;
}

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
    // Where outliers are replaced below, the unwarped scans are kept for the reload.
    const bool reload = dol && iter > 0;
    UnwarpedScans kept;
    std::shared_ptr<DWIPredictionMaker> pmp = reload ? LoadPredictionMaker(clo, st, sm, iter, fwhm[iter], mask, kept)
                                                     : LoadPredictionMaker(clo, st, sm, iter, fwhm[iter], mask, false);
    if (clo.DebugLevel() > 2) WritePMDebugInfo(pmp, clo, st, iter, "", "before_repol");
    prof.EndEntry(key);

    DiffStatsVector stats(nscans);
    if (dol) {
      key = prof.StartEntry("Detecting and replacing outliers");
      {
        std::shared_ptr<const DWIPredictionMaker> cpmp = pmp;
        if (clo.DebugLevel()) stats = BuildDetectOutliers(clo, st, cpmp, mask, sm, iter, clo.DebugLevel(), *rm);
        else stats = BuildDetectOutliers(clo, st, cpmp, mask, sm, *rm);
      }
      if (iter > 0) {
        // The replacements come from the predictor built before them; the next one
        // learns from the replaced data. Only the scans with replaced slices changed,
        // and the old predictor goes before the new one is filled.
        BuildReplaceOutliers(clo, st, pmp, mask, *rm, false, sm);
        std::vector<unsigned int> changed;
        for (unsigned int s = 0; s < nscans; s++)
          if (!rm->OutliersInScan(s).empty()) changed.push_back(s);
        pmp.reset();
        pmp = ReloadPredictionMaker(clo, st, sm, iter, fwhm[iter], mask, kept, changed);
        if (clo.DebugLevel() > 2) WritePMDebugInfo(pmp, clo, st, iter, "", "after_repol");
      }
      prof.EndEntry(key);
    }

    if (clo.Verbose()) std::cout << "Calculating parameter updates" << std::endl;
    key = prof.StartEntry("Updating parameters");
    const unsigned int nthr = clo.NumberOfThreads();
    const std::vector<std::vector<unsigned int>> waves = update_waves(sm, st);
    if (nthr == 1) {
      // In wave order, as on more threads; pairs of scans share one prediction pass.
      const std::shared_ptr<const DWIPredictionMaker> cpmp = pmp;
      for (const std::vector<unsigned int>& wave : waves)
        MovAndECParamUpdateWrapper(wave, clo, cpmp, mask, st, fwhm[iter], iter, sm, mss_tmp.data());
    }
    else {
      std::shared_ptr<const DWIPredictionMaker> cpmp = pmp;
      const float w = fwhm[iter];
      double* slots = mss_tmp.data();
      // Items are taken one at a time from a shared queue (their cost varies), each
      // result goes to its scan's slot; a worker's error comes back here once every
      // worker has been joined.
      for (const std::vector<unsigned int>& wave : waves) {
        const std::vector<std::vector<unsigned int>> items = update_items(wave, nthr);
        Utilities::run_on_queue(static_cast<unsigned int>(items.size()), nthr, [&](unsigned int q) {
          MovAndECParamUpdateWrapper(items[q], clo, cpmp, mask, st, w, iter, sm, slots);
        });
      }
    }
    prof.EndEntry(key);

    Diagnostics(clo, iter, st, sm, mss_tmp.data(), stats, *rm, msshist, phist);

    ApplyAcrossVolumeModels(clo, st, slm, sm);
  }

  prof.EndEntry(total_key);
  return rm;
} DRAVEL_CATCH("std::shared_ptr<DRAVEL::ReplacementManager> DRAVEL::Register(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, unsigned int, const std::vector<float> &, DRAVEL::SecondLevelECModelType, bool, DRAVEL::ECScanManager &, std::shared_ptr<DRAVEL::ReplacementManager>, NEWMAT::Matrix &, NEWMAT::Matrix &)")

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
    // Each load leaves its type's valid-voxel mask, so the update uses that of the
    // diffusion-weighted scans.
    std::shared_ptr<DWIPredictionMaker> b0p = LoadPredictionMaker(clo, ScanType::b0, sm, pass, 0.0f, mask, false);
    std::shared_ptr<DWIPredictionMaker> dwip = LoadPredictionMaker(clo, ScanType::DWI, sm, pass, 0.0f, mask, false);
    std::vector<PELVAR::volume<float>> pred(sm.NScans(ScanType::Any));
    for (unsigned int s = 0; s < sm.NScans(ScanType::b0); s++) pred[sm.Getb02GlobalIndexMapping(s)] = b0p->Predict(s, false);
    for (unsigned int s = 0; s < sm.NScans(ScanType::DWI); s++)
      pred[sm.GetDwi2GlobalIndexMapping(s)] = dwip->Predict(s, false);
    const unsigned int nthr = clo.NumberOfThreads();
    if (clo.DebugLevel()) {
      DravelUtils::LongECParamUpdate(pred, mask, 0.0f, nthr, clo.VeryVerbose(), pass, clo.DebugLevel(),
                                     clo.DebugIndicies().GetIndicies(), sm);
    }
    else {
      DravelUtils::LongECParamUpdate(pred, mask, 0.0f, nthr, clo.VeryVerbose(), sm);
    }
    if (clo.ReestimateECWhenEstimatingLongEC()) rm = RegisterEachTypeOnce(clo, sm, rm);
  }

  prof.EndEntry(total_key);
  return rm;
} DRAVEL_CATCH("std::shared_ptr<DRAVEL::ReplacementManager> DRAVEL::EstimateLongEC(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ECScanManager &, std::shared_ptr<DRAVEL::ReplacementManager>)")

// Not wrapped: the refusal is GetScatterBrainPredictions's own message, and that
// function's wrapper names where it came from.
void MakeDWIScatterBrainPredictions(const DravelCommandLineOptions& clo, ECScanManager& sm,
                                    const std::vector<double>& hypar, PELVAR::volume<float>& pred, bool vwbvrot)
{
  (void)clo;
  (void)sm;
  (void)hypar;
  (void)pred;
  (void)vwbvrot;
  throw DravelException("GetScatterBrainPredictions: Only implemented for GPU");
}

bool BuildMakesDWIScatterBrainPredictions() { return false; }

const char* BuildStartUpStop() { return nullptr; }

const char* BuildUnbuiltOption(const DravelCommandLineOptions&) { return nullptr; }

} // namespace DRAVEL
