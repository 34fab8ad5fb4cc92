// The CPU bodies of the registration loop and of the long time-constant EC stage.

#include "dravel.h"

#include <iostream>
#include <memory>
#include <vector>

#include "DravelException.h"
#include "DravelUtils.h"
#include "utils/profiler.h"
#include "utils/threads.h"

namespace DRAVEL {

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

  if (!rm) {
    const unsigned int nsl = static_cast<unsigned int>(scan0.GetIma().zsize());
    if (clo.OLSummaryStatistics() == OLSumStats::ShellWise) {
      // The shells of the diffusion-weighted scans, whatever type is registered.
      std::vector<double> bvals;
      const std::vector<std::vector<unsigned int>> shi = sm.GetDWIShellIndicies(bvals);
      rm = std::make_shared<ReplacementManager>(shi, bvals, nsl, clo.OLDef(), clo.OLErrorType(), clo.OLType(),
                                                clo.MultiBand());
    }
    else {
      rm = std::make_shared<ReplacementManager>(nscans, nsl, clo.OLDef(), clo.OLErrorType(), clo.OLType(),
                                                clo.MultiBand());
    }
  }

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
        if (clo.DebugLevel()) stats = DetectOutliers(clo, st, cpmp, mask, sm, iter, clo.DebugLevel(), *rm);
        else stats = DetectOutliers(clo, st, cpmp, mask, sm, *rm);
      }
      if (iter > 0) {
        // The replacements come from the predictor built before them; the next one
        // learns from the replaced data. Only the scans with replaced slices changed,
        // and the old predictor goes before the new one is filled.
        ReplaceOutliers(clo, st, pmp, mask, *rm, false, sm);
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
    if (nthr == 1) {
      for (unsigned int s = 0; s < nscans; s++) {
        const PELVAR::volume<float> pred = pmp->Predict(s, false);
        const unsigned int gi = sm.GetGlobalIndex(s, st);
        std::shared_ptr<const PELVAR::volume<float>> susc = sm.GetSuscHzOffResField(s, st);
        std::shared_ptr<const PELVAR::volume<float>> bias = sm.GetBiasField();
        if (clo.DebugLevel() && clo.DebugIndicies().IsAmongIndicies(gi)) {
          mss_tmp[s] = DravelUtils::MovAndECParamUpdate(pred, susc, bias, mask, fwhm[iter], clo.VeryVerbose(), gi,
                                                        iter, clo.DebugLevel(), sm.Scan(s, st));
        }
        else {
          mss_tmp[s] = DravelUtils::MovAndECParamUpdate(pred, susc, bias, mask, fwhm[iter], clo.VeryVerbose(),
                                                        sm.Scan(s, st));
        }
        if (clo.VeryVerbose())
          std::cout << "Iter: " << iter << ", scan: " << gi << ", mss = " << mss_tmp[s] << std::endl << std::flush;
      }
    }
    else {
      std::shared_ptr<const DWIPredictionMaker> cpmp = pmp;
      const float w = fwhm[iter];
      double* slots = mss_tmp.data();
      // Scans are taken one at a time from a shared queue (their cost varies), each
      // result goes to its scan's slot; a worker's error comes back here once every
      // worker has been joined.
      Utilities::run_on_queue(nscans, nthr, [&](unsigned int s) {
        MovAndECParamUpdateWrapper(s, s + 1, clo, cpmp, mask, st, w, iter, sm, slots);
      });
    }
    prof.EndEntry(key);

    Diagnostics(clo, iter, st, sm, mss_tmp.data(), stats, *rm, msshist, phist);

    if (slm != SecondLevelECModelType::None) {
      if (clo.VeryVerbose()) std::cout << "Performing 2nd level modelling of estimated parameters" << std::endl;
      sm.SetPredictedECParam(st, slm);
    }
    if (clo.SeparateOffsetFromMovement()) {
      if (clo.VeryVerbose()) std::cout << "Attempting to separate field-offset from subject movement" << std::endl;
      sm.SeparateFieldOffsetFromMovement(st, clo.OffsetModel());
    }
  }

  prof.EndEntry(total_key);
  return rm;
} DRAVEL_CATCH("std::shared_ptr<DRAVEL::ReplacementManager> DRAVEL::Register(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, unsigned int, const std::vector<float> &, DRAVEL::SecondLevelECModelType, bool, DRAVEL::ECScanManager &, std::shared_ptr<DRAVEL::ReplacementManager>, NEWMAT::Matrix &, NEWMAT::Matrix &)")

std::shared_ptr<ReplacementManager> EstimateLongEC(const DravelCommandLineOptions& clo, ECScanManager& sm,
                                                   std::shared_ptr<ReplacementManager> rm) try
{
  (void)clo;
  (void)sm;
  (void)rm;
  throw DravelException("EstimateLongEC: not implemented");
} DRAVEL_CATCH("std::shared_ptr<DRAVEL::ReplacementManager> DRAVEL::EstimateLongEC(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ECScanManager &, std::shared_ptr<DRAVEL::ReplacementManager>)")

} // namespace DRAVEL
