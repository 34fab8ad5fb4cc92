// ---- first-level registration loop, predictor loading, outlier drivers, diagnostics ----
// (the CPU body of Register is in cpu/dravel.cpp)

#include "dravel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DiffusionGP.h"
#include "DravelException.h"
#include "DravelUtils.h"
#include "HyParEstimator.h"
#include "KMatrix.h"
#include "PostDravelAlignShellsFunctions.h"
#include "b0Predictor.h"
#include "fmriPredictor.h"
#include "utils/profiler.h"
#include "utils/threads.h"

namespace DRAVEL {

namespace {

// The type part of debug file names.
std::string debug_type_name(ScanType st)
{
  // Other types, such as Any, give an empty text, so a file name built from it simply lacks its
  // type part.
  if (st == ScanType::b0) return "b0";
  if (st == ScanType::DWI) return "DWI";
  if (st == ScanType::fMRI) return "fMRI";
  return "";
}

// printf-style name with one text and one iteration number.
std::string format_name(const char* fmt, const std::string& a, unsigned int iter)
{
  // The first call has no buffer and only returns the length without the closing zero, hence the +
  // 1 below. For example "%s_repol_info_%02u.mat" with "DRAVEL_DEBUG_DWI" and 3 needs 34
  // characters, so the buffer gets 35. fmt must take exactly one text and then one unsigned
  // number, because a format passed in at run time is not checked against the arguments.
  const int n = std::snprintf(nullptr, 0, fmt, a.c_str(), iter);
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::snprintf(buf.data(), buf.size(), fmt, a.c_str(), iter);
  return std::string(buf.data());
}

// Same two-pass scheme for formats that take two texts and then the number; the number of
// arguments alone selects between the two overloads.
std::string format_name(const char* fmt, const std::string& a, const std::string& b, unsigned int iter)
{
  const int n = std::snprintf(nullptr, 0, fmt, a.c_str(), b.c_str(), iter);
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::snprintf(buf.data(), buf.size(), fmt, a.c_str(), b.c_str(), iter);
  return std::string(buf.data());
}

// A copy of ima with trilinear interpolation and every voxel 1.
PELVAR::volume<float> ones_like(const PELVAR::volume<float>& ima)
{
  // The copy is made for its size; the voxel values that come with it are all overwritten below.
  PELVAR::volume<float> m = ima;
  DravelUtils::SetTrilinearInterp(m);
  m = 1.0f;
  return m;
}

// Runs f(s, s + 1) for every scan on nthr threads taking the scans one at a time from
// a shared queue, so that uneven costs (outlier scans, slow unwarps) spread over all
// threads; results go by scan index, errors come back here after every join.
template <class F>
void on_scan_queue(unsigned int nscans, unsigned int nthr, F&& f)
{
  // The half-open range of one scan lets workers written for a range, such as
  // SetUnwarpedScanWrapper and SetAsOutliersWrapper, be used unchanged. f is captured by
  // reference, which holds only because the queue has finished before this returns.
  Utilities::run_on_queue(nscans, nthr, [&f](unsigned int s) { f(s, s + 1); });
}

} // namespace

// ---- the update step's worker ----------------------------------------------------------------

void MovAndECParamUpdateWrapper(const std::vector<unsigned int>& scans, const DravelCommandLineOptions& clo,
                                std::shared_ptr<const DWIPredictionMaker> pmp, const PELVAR::volume<float>& mask,
                                ScanType st, float fwhm, unsigned int iter, ECScanManager& sm, double* mss) try
{
  // Being static, the mutex is common to all threads running this function at once; a local one
  // would not keep their output lines apart.
  static std::mutex cout_mutex;
  // Two predictions at a time share one pass over the predictor's data; each is the
  // same as when made alone.
  for (size_t p = 0; p < scans.size(); p += 2) {
    // Five scans {4, 7, 9, 12, 15} are handled as {4, 7}, {9, 12} and {15}; the min keeps the end
    // iterator inside scans when the last pair is incomplete.
    const std::vector<unsigned int> idx(scans.begin() + static_cast<std::ptrdiff_t>(p),
                                        scans.begin() + static_cast<std::ptrdiff_t>(std::min(p + 2, scans.size())));
    // From the second iteration on the target leaves the scan out: a prediction that
    // holds the scan itself pulls the estimate back towards where the scan was, most where
    // the directions predict each other poorly (strong anisotropy). The first iteration
    // keeps it in, so that outlier slices, not yet replaced, pull the estimate less.
    std::vector<PELVAR::volume<float>> preds = pmp->Predict(idx, iter > 0);
    // Predictions come back in the order of idx. Results are stored under the scan index s, not
    // under the position in scans, so mss must have an entry for the highest index in the list,
    // and calls running at the same time must have no scan in common, since both mss[s] and the
    // scan itself are written.
    for (size_t i = 0; i < idx.size(); i++) {
      const unsigned int s = idx[i];
      const PELVAR::volume<float> pred = std::move(preds[i]);
      const unsigned int gi = sm.GetGlobalIndex(s, st);
      std::shared_ptr<const PELVAR::volume<float>> susc = sm.GetSuscHzOffResField(s, st);
      std::shared_ptr<const PELVAR::volume<float>> bias = sm.GetBiasField();
      // Debug scans are chosen by their index among all scans, not by their index within type st.
      // Both branches do the update and set mss[s]; this one also passes on what is needed to
      // label the debug output.
      if (clo.DebugLevel() && clo.DebugIndicies().IsAmongIndicies(gi)) {
        mss[s] = DravelUtils::MovAndECParamUpdate(pred, susc, bias, mask, fwhm, clo.VeryVerbose(), gi, iter,
                                                  clo.DebugLevel(), sm.Scan(s, st));
      }
      else {
        mss[s] = DravelUtils::MovAndECParamUpdate(pred, susc, bias, mask, fwhm, clo.VeryVerbose(), sm.Scan(s, st));
      }
      if (clo.VeryVerbose()) {
        std::lock_guard<std::mutex> lock(cout_mutex);
        std::cout << "Iter: " << iter << ", scan: " << gi << ", mss = " << mss[s] << std::endl << std::flush;
      }
    }
  }
} DRAVEL_CATCH("void DRAVEL::MovAndECParamUpdateWrapper(const std::vector<unsigned int> &, const DRAVEL::DravelCommandLineOptions &, std::shared_ptr<const DRAVEL::DWIPredictionMaker>, const PELVAR::volume<float> &, DRAVEL::ScanType, float, unsigned int, DRAVEL::ECScanManager &, double *)")

void MovAndECParamUpdateWrapper(unsigned int first_vol, unsigned int last_vol, const DravelCommandLineOptions& clo,
                                std::shared_ptr<const DWIPredictionMaker> pmp, const PELVAR::volume<float>& mask,
                                ScanType st, float fwhm, unsigned int iter, ECScanManager& sm, double* mss) try
{
  // Spells the half-open range out as a list, so 3 to 6 becomes {3, 4, 5} and is predicted as {3,
  // 4} and {5}. An empty range gives an empty list, and nothing is done.
  std::vector<unsigned int> scans;
  for (unsigned int s = first_vol; s < last_vol; s++) scans.push_back(s);
  MovAndECParamUpdateWrapper(scans, clo, pmp, mask, st, fwhm, iter, sm, mss);
} DRAVEL_CATCH("void DRAVEL::MovAndECParamUpdateWrapper(unsigned int, unsigned int, const DRAVEL::DravelCommandLineOptions &, std::shared_ptr<const DRAVEL::DWIPredictionMaker>, const PELVAR::volume<float> &, DRAVEL::ScanType, float, unsigned int, DRAVEL::ECScanManager &, double *)")

// ---- predictor loading ----------------------------------------------------------------------------

namespace {

// The body of the predictor loads. With keep, a copy of every unwarped scan and the
// product of their valid-voxel masks are kept there; with reuse, a scan whose entry
// there is set is taken from it (and the entry released) instead of being unwarped,
// and the mask starts from the kept one. The valid-voxel masks depend on the
// geometry only and are 0 or 1, so the product comes out the same either way.
std::shared_ptr<DWIPredictionMaker> load_prediction_maker(const DravelCommandLineOptions& clo, ScanType st,
                                                          const ECScanManager& sm, unsigned int iter, float fwhm,
                                                          PELVAR::volume<float>& mask, bool use_orig,
                                                          UnwarpedScans* keep, UnwarpedScans* reuse)
{
  static Utilities::KelvoProfiler prof("_dravel.cpp_LoadPredictionMaker");
  const uint64_t total_key = prof.StartEntry("Total");

  // The estimator first, so that an unknown cost function is reported before an
  // unknown covariance function.
  std::shared_ptr<HyParEstimator> hpe;
  // hpe stays null for b0 scans and for fMRI with fixed hyperparameters, because both end up with
  // a b0Predictor below, which takes no estimator.
  if (st == ScanType::DWI || (st == ScanType::fMRI && !clo.HyperParFixed())) {
    if (clo.HyperParFixed()) hpe = std::make_shared<FixedValueHyParEstimator>(clo.HyperParValues());
    else {
      // CC builds its estimator directly and leaves hpcf null. The other cases only choose a cost
      // function, which is wrapped in an estimator after the switch, so a new case must set either
      // hpe or hpcf; otherwise a null estimator reaches the predictor.
      std::shared_ptr<HyParCF> hpcf;
      switch (clo.HyParCostFunction()) {
      case HyParCostFunctionType::CC:
        hpe = std::make_shared<CheapAndCheerfulHyParEstimator>(clo.NVoxHp(), clo.InitRand());
        break;
      case HyParCostFunctionType::MML: hpcf = std::make_shared<MMLHyParCF>(); break;
      case HyParCostFunctionType::CV: hpcf = std::make_shared<CVHyParCF>(); break;
      case HyParCostFunctionType::GPP: hpcf = std::make_shared<GPPHyParCF>(); break;
      default: throw DravelException("LoadPredictionMaker: Unknown hyperparameter cost-function");
      }
      if (hpcf) {
        hpe = std::make_shared<FullMontyHyParEstimator>(hpcf, clo.HyParFudgeFactor(), clo.NVoxHp(), clo.InitRand(),
                                                        clo.VeryVerbose());
      }
    }
  }

  std::shared_ptr<DWIPredictionMaker> pmp;
  if (st == ScanType::DWI) {
    std::shared_ptr<KMatrix> K;
    switch (clo.CovarianceFunction()) {
    case CovarianceFunctionType::Spherical: K = std::make_shared<SphericalKMatrix>(clo.DontCheckShelling()); break;
    case CovarianceFunctionType::Exponential: K = std::make_shared<ExponentialKMatrix>(clo.DontCheckShelling()); break;
    case CovarianceFunctionType::NewSpherical: K = std::make_shared<NewSphericalKMatrix>(clo.DontCheckShelling()); break;
    default: throw DravelException("LoadPredictionMaker: Unknown covariance function");
    }
    // Held under its own type until the thread count is set, then stored as the common predictor
    // type. It is the only predictor here that is given a thread count.
    auto gp = std::make_shared<DiffusionGP>(K, hpe);
    gp->SetNoOfThreads(clo.NumberOfThreads());
    pmp = gp;
  }
  else if (st == ScanType::b0) pmp = std::make_shared<b0Predictor>();
  else if (st == ScanType::fMRI) {
    // The covariance function is checked before the hyperparameters are looked at, so an fMRI run
    // with any other function is refused even when the mean predictor would make no use of it.
    if (clo.CovarianceFunction() != CovarianceFunctionType::SquaredExponential)
      throw DravelException("LoadPredictionMaker: Unknown covariance function");
    // With fixed hyperparameters the mean of the scans is the prediction.
    if (clo.HyperParFixed()) pmp = std::make_shared<b0Predictor>();
    else pmp = std::make_shared<fmriPredictor>(std::make_shared<SqrExpKMatrix>(), hpe);
  }
  else throw DravelException("LoadPredictionMaker: Invalid scan type");

  // The number of scans is given before the first SetScan, because scans are then handed over by
  // index, in no fixed order and possibly from several threads.
  const unsigned int nscans = sm.NScans(st);
  pmp->SetNoOfScans(nscans);
  // The kept entries are looked up by scan index and the kept mask is multiplied voxel by voxel
  // with new ones, so both the number of scans and the volume size have to agree. The check comes
  // before mask is assigned, so a mismatch leaves the caller's mask as it was.
  if (reuse && (reuse->scans.size() != nscans || !PELVAR::samesize(reuse->mask, sm.Scan(0, st).GetIma(), 3)))
    throw DravelException("LoadPredictionMaker: kept scans do not match the scans to load");
  // Whatever the caller had in mask is replaced. All ones is the neutral start for a product; a
  // kept mask already holds the factors of all scans, and multiplying by the same 0 or 1 again
  // changes nothing.
  mask = reuse ? reuse->mask : ones_like(sm.Scan(0, st).GetIma());
  // Drops copies from an earlier load and creates every slot in advance, so that the threads below
  // can each fill their own slot without the vector being resized under them.
  if (keep) keep->scans.assign(nscans, nullptr);

  const uint64_t load_key = prof.StartEntry("Loading");
  if (clo.Verbose()) std::cout << "Loading prediction maker" << std::flush;
  if (clo.VeryVerbose()) std::cout << std::endl << "Scan:" << std::flush;
  // Three ways to load: a plain loop without locks for one thread, the shared queue for several,
  // and a separate queue whenever scans are kept or reused, whatever the number of threads.
  if (clo.NumberOfThreads() == 1 && !keep && !reuse) {
    for (unsigned int s = 0; s < nscans; s++) {
      if (clo.VeryVerbose()) std::cout << " " << sm.GetGlobalIndex(s, st) << std::flush;
      // Each scan starts from its own mask of ones and passes it to the unwarping call, which
      // marks there the voxels that are valid for this scan.
      PELVAR::volume<float> tmpmask = ones_like(sm.Scan(s, st).GetIma());
      const PELVAR::volume<float> ima = use_orig ? sm.GetUnwarpedOrigScan(s, tmpmask, st) : sm.GetUnwarpedScan(s, tmpmask, st);
      pmp->SetScan(ima, sm.Scan(s, st).GetDiffPara(clo.RotateBVecsDuringEstimation()), s);
      // The product acts as a logical and: a voxel with 1, 1 and 0 in three scans ends at 0, so
      // one scan without valid data removes it for all of them.
      mask *= tmpmask;
    }
  }
  else if (!keep && !reuse) {
    // pmp and mask are shared by all threads here; the wrapper takes its own lock for the mask
    // product.
    on_scan_queue(nscans, clo.NumberOfThreads(), [&](unsigned int first, unsigned int last) {
      SetUnwarpedScanWrapper(first, last, clo, sm, st, use_orig, pmp, mask);
    });
  }
  else {
    // The scans to unwarp go first and the kept ones are handed over behind them, so
    // that the copies into the predictor fill the threads the few unwarps leave idle.
    std::vector<unsigned int> todo, kept;
    for (unsigned int s = 0; s < nscans; s++) (reuse && reuse->scans[s] ? kept : todo).push_back(s);
    const size_t nunwarp = todo.size();
    todo.insert(todo.end(), kept.begin(), kept.end());
    // Serves both the progress output and the mask product in the tasks below.
    std::mutex mask_mutex;
    on_scan_queue(static_cast<unsigned int>(todo.size()), clo.NumberOfThreads(), [&](unsigned int i, unsigned int) {
      const unsigned int s = todo[i];
      if (clo.VeryVerbose()) {
        std::lock_guard<std::mutex> lock(mask_mutex);
        std::cout << " " << sm.GetGlobalIndex(s, st) << std::flush;
      }
      // No mask work is needed for a kept scan, since its valid voxels are already part of the
      // kept mask that mask started from. Its diffusion parameters are still read afresh from sm,
      // so they follow the current movement estimate where rotation is asked for.
      if (i >= nunwarp) {
        pmp->SetScan(*reuse->scans[s], sm.Scan(s, st).GetDiffPara(clo.RotateBVecsDuringEstimation()), s);
        // Releases the kept copy as soon as the predictor has the scan, which limits how much
        // image data is held twice. It also means that one reload uses the kept scans up: a second
        // reload from the same object would find only null entries and unwarp every scan.
        reuse->scans[s].reset();
        return;
      }
      PELVAR::volume<float> tmpmask = ones_like(sm.Scan(s, st).GetIma());
      const PELVAR::volume<float> ima = use_orig ? sm.GetUnwarpedOrigScan(s, tmpmask, st) : sm.GetUnwarpedScan(s, tmpmask, st);
      pmp->SetScan(ima, sm.Scan(s, st).GetDiffPara(clo.RotateBVecsDuringEstimation()), s);
      // No lock is needed, as each task writes only the slot of its own scan and the vector
      // already has its full size.
      if (keep) keep->scans[s] = std::make_shared<const PELVAR::volume<float>>(ima);
      std::lock_guard<std::mutex> lock(mask_mutex);
      mask *= tmpmask;
    });
    // Only after the queue has finished does mask contain the factors of all scans, so it cannot
    // be stored any earlier.
    if (keep) keep->mask = mask;
  }
  if (clo.VeryVerbose()) std::cout << std::endl << std::flush;
  prof.EndEntry(load_key);

  const uint64_t eval_key = prof.StartEntry("Evaluating");
  if (clo.Verbose()) std::cout << std::endl << "Evaluating prediction maker model" << std::endl;
  // Has to come after every SetScan, as the model is fitted to the loaded scans. The product with
  // sm.Mask() is used for this call only: the mask handed back to the caller marks valid voxels
  // and does not include sm.Mask().
  pmp->EvaluateModel(sm.Mask() * mask, fwhm, clo.Verbose());
  prof.EndEntry(eval_key);

  // Written from debug level 3 upwards. The iteration has at least two digits, so iteration 3
  // gives a name ending in _03.
  if (clo.DebugLevel() > 2 && st == ScanType::DWI) {
    char fname[256];
    std::snprintf(fname, sizeof(fname), "DRAVEL_DEBUG_K_Mat_Data_%02u", iter);
    pmp->WriteMetaData(fname);
  }
  prof.EndEntry(total_key);
  return pmp;
}

} // namespace

std::shared_ptr<ReplacementManager> MakeReplacementManager(const DravelCommandLineOptions& clo, ScanType st,
                                                           const ECScanManager& sm) try
{
  // The slice count is taken from the first scan and used for the whole set, so there must be at
  // least one scan of type st and all of them need the same number of slices.
  const unsigned int nsl = static_cast<unsigned int>(sm.Scan(0, st).GetIma().zsize());
  if (clo.OLSummaryStatistics() == OLSumStats::ShellWise) {
    std::vector<double> bvals;
    // This call also fills bvals, so it has to come before bvals is passed on. With shell-wise
    // statistics the manager is given the scan indices of each shell and the b-values; otherwise
    // it is given just the number of scans.
    const std::vector<std::vector<unsigned int>> shi = sm.GetDWIShellIndicies(bvals);
    return std::make_shared<ReplacementManager>(shi, bvals, nsl, clo.OLDef(), clo.OLErrorType(), clo.OLType(),
                                                clo.MultiBand());
  }
  return std::make_shared<ReplacementManager>(sm.NScans(st), nsl, clo.OLDef(), clo.OLErrorType(), clo.OLType(),
                                              clo.MultiBand());
} DRAVEL_CATCH("std::shared_ptr<DRAVEL::ReplacementManager> DRAVEL::MakeReplacementManager(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, const DRAVEL::ECScanManager &)")

std::shared_ptr<DWIPredictionMaker> LoadPredictionMaker(const DravelCommandLineOptions& clo, ScanType st,
                                                        const ECScanManager& sm, unsigned int iter, float fwhm,
                                                        PELVAR::volume<float>& mask, bool use_orig) try
{
  return load_prediction_maker(clo, st, sm, iter, fwhm, mask, use_orig, nullptr, nullptr);
} DRAVEL_CATCH("std::shared_ptr<DRAVEL::DWIPredictionMaker> DRAVEL::LoadPredictionMaker(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, const DRAVEL::ECScanManager &, unsigned int, float, PELVAR::volume<float> &, bool)")

std::shared_ptr<DWIPredictionMaker> LoadPredictionMaker(const DravelCommandLineOptions& clo, ScanType st,
                                                        const ECScanManager& sm, unsigned int iter, float fwhm,
                                                        PELVAR::volume<float>& mask, UnwarpedScans& keep) try
{
  // use_orig is false both here and in ReloadPredictionMaker, so that kept scans and scans
  // unwarped again later come from the same source and can be mixed in one predictor.
  return load_prediction_maker(clo, st, sm, iter, fwhm, mask, false, &keep, nullptr);
} DRAVEL_CATCH("std::shared_ptr<DRAVEL::DWIPredictionMaker> DRAVEL::LoadPredictionMaker(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, const DRAVEL::ECScanManager &, unsigned int, float, PELVAR::volume<float> &, DRAVEL::UnwarpedScans &)")

std::shared_ptr<DWIPredictionMaker> ReloadPredictionMaker(const DravelCommandLineOptions& clo, ScanType st,
                                                          const ECScanManager& sm, unsigned int iter, float fwhm,
                                                          PELVAR::volume<float>& mask, UnwarpedScans& kept,
                                                          const std::vector<unsigned int>& changed) try
{
  // Clearing an entry is what makes the load unwarp that scan again. A scan that was altered but
  // is not listed goes into the predictor as its old copy. Naming a scan twice does no harm. When
  // an index is out of range, entries named before it have already been cleared.
  for (unsigned int s : changed) {
    if (s >= kept.scans.size()) throw DravelException("ReloadPredictionMaker: changed scan index out of range");
    kept.scans[s].reset();
  }
  return load_prediction_maker(clo, st, sm, iter, fwhm, mask, false, nullptr, &kept);
} DRAVEL_CATCH("std::shared_ptr<DRAVEL::DWIPredictionMaker> DRAVEL::ReloadPredictionMaker(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, const DRAVEL::ECScanManager &, unsigned int, float, PELVAR::volume<float> &, DRAVEL::UnwarpedScans &, const std::vector<unsigned int> &)")

void SetUnwarpedScanWrapper(unsigned int first_vol, unsigned int last_vol, const DravelCommandLineOptions& clo,
                            const ECScanManager& sm, ScanType st, bool use_orig, std::shared_ptr<DWIPredictionMaker> pmp,
                            PELVAR::volume<float>& mask) try
{
  // Both mutexes are static so that all threads in this function share them, and they are separate
  // so that printing does not hold up the mask product.
  static std::mutex cout_mutex;
  static std::mutex mask_mutex;
  for (unsigned int s = first_vol; s < last_vol; s++) {
    if (clo.VeryVerbose()) {
      std::lock_guard<std::mutex> lock(cout_mutex);
      std::cout << " " << sm.GetGlobalIndex(s, st) << std::flush;
    }
    PELVAR::volume<float> tmpmask = ones_like(sm.Scan(s, st).GetIma());
    const PELVAR::volume<float> ima = use_orig ? sm.GetUnwarpedOrigScan(s, tmpmask, st) : sm.GetUnwarpedScan(s, tmpmask, st);
    pmp->SetScan(ima, sm.Scan(s, st).GetDiffPara(clo.RotateBVecsDuringEstimation()), s);
    // Taken only after the slow unwarping, so threads wait for each other just during the
    // multiplication; the lock ends with the loop pass. Without it two threads could update the
    // same voxels at once and lose a zero.
    std::lock_guard<std::mutex> lock(mask_mutex);
    mask *= tmpmask;
  }
} DRAVEL_CATCH("void DRAVEL::SetUnwarpedScanWrapper(unsigned int, unsigned int, const DRAVEL::DravelCommandLineOptions &, const DRAVEL::ECScanManager &, DRAVEL::ScanType, bool, std::shared_ptr<DRAVEL::DWIPredictionMaker>, PELVAR::volume<float> &)")

// ---- outlier detection -------------------------------------------------------------------------

DiffStatsVector DetectOutliers(const DravelCommandLineOptions& clo, ScanType st,
                               std::shared_ptr<const DWIPredictionMaker> pmp, const PELVAR::volume<float>& mask,
                               const ECScanManager& sm, ReplacementManager& rm) try
{
  // Passes 0 as debug level, so no debug file is written and the iteration number 0 never shows up
  // in a file name.
  return detect_outliers(clo, st, pmp, mask, sm, 0, 0, rm);
} DRAVEL_CATCH("DRAVEL::DiffStatsVector DRAVEL::DetectOutliers(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, std::shared_ptr<const DRAVEL::DWIPredictionMaker>, const PELVAR::volume<float> &, const DRAVEL::ECScanManager &, DRAVEL::ReplacementManager &)")

DiffStatsVector DetectOutliers(const DravelCommandLineOptions& clo, ScanType st,
                               std::shared_ptr<const DWIPredictionMaker> pmp, const PELVAR::volume<float>& mask,
                               const ECScanManager& sm, unsigned int iter, unsigned int dl, ReplacementManager& rm) try
{
  return detect_outliers(clo, st, pmp, mask, sm, iter, dl, rm);
} DRAVEL_CATCH("DRAVEL::DiffStatsVector DRAVEL::DetectOutliers(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, std::shared_ptr<const DRAVEL::DWIPredictionMaker>, const PELVAR::volume<float> &, const DRAVEL::ECScanManager &, unsigned int, unsigned int, DRAVEL::ReplacementManager &)")

DiffStatsVector detect_outliers(const DravelCommandLineOptions& clo, ScanType st,
                                std::shared_ptr<const DWIPredictionMaker> pmp, const PELVAR::volume<float>& mask,
                                const ECScanManager& sm, unsigned int iter, unsigned int dl, ReplacementManager& rm) try
{
  static Utilities::KelvoProfiler prof("_dravel.cpp_detect_outliers");
  const uint64_t total_key = prof.StartEntry("Total");
  if (clo.VeryVerbose()) std::cout << "Checking for outliers" << std::endl;
  const unsigned int nscans = sm.NScans(st);
  // Has one entry per scan before any thread starts, so each worker can fill the entries of its
  // own scans without a lock.
  DiffStatsVector stats(nscans);
  if (clo.NumberOfThreads() == 1) GetSliceWiseStatsWrapper(0, nscans, clo, sm, st, pmp, mask, iter, dl, &stats);
  else {
    // Pairs of scans from the queue: each pair is predicted in one pass over the
    // predictor's data, and pairs still leave the queue short enough to even out.
    const unsigned int npairs = (nscans + 1) / 2;
    // With 7 scans there are 4 pairs: p = 0 covers scans 0 and 1, and p = 3 covers 6 up to min(7,
    // 8) = 7, which is scan 6 alone. Starting each range at an even index keeps the worker from
    // splitting a pair.
    Utilities::run_on_queue(npairs, clo.NumberOfThreads(), [&](unsigned int p) {
      GetSliceWiseStatsWrapper(2 * p, std::min(nscans, 2 * p + 2), clo, sm, st, pmp, mask, iter, dl, &stats);
    });
  }
  // Runs on the calling thread after all workers have finished, because the manager judges the
  // slices from the statistics of the complete set of scans.
  rm.Update(stats);
  prof.EndEntry(total_key);
  // The info file is written after the update, so it shows the outliers as they stand for this
  // iteration. For DWI in iteration 3 it is named DRAVEL_DEBUG_DWI_repol_info_03.mat.
  if (dl) {
    const std::string fname = format_name("%s_repol_info_%02u.mat", "DRAVEL_DEBUG_" + debug_type_name(st), iter);
    rm.WriteDebugInfo(fname, sm.GetDwi2GlobalIndexMapping(), sm.NScans(ScanType::Any));
  }
  return stats;
} DRAVEL_CATCH("DRAVEL::DiffStatsVector DRAVEL::detect_outliers(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, std::shared_ptr<const DRAVEL::DWIPredictionMaker>, const PELVAR::volume<float> &, const DRAVEL::ECScanManager &, unsigned int, unsigned int, DRAVEL::ReplacementManager &)")

void GetSliceWiseStatsWrapper(unsigned int first_vol, unsigned int last_vol, const DravelCommandLineOptions& clo,
                              const ECScanManager& sm, ScanType st, std::shared_ptr<const DWIPredictionMaker> pmp,
                              const PELVAR::volume<float>& mask, unsigned int iter, unsigned int dl,
                              DiffStatsVector* stats) try
{
  // Two predictions at a time share one pass over the predictor's data.
  for (unsigned int s0 = first_vol; s0 < last_vol; s0 += 2) {
    std::vector<unsigned int> idx(1, s0);
    if (s0 + 1 < last_vol) idx.push_back(s0 + 1);
    // With false the scan itself takes part in its own prediction, unlike in SetAsOutliersWrapper,
    // which leaves it out.
    const std::vector<PELVAR::volume<float>> pred = pmp->Predict(idx, false);
    for (size_t i = 0; i < idx.size(); i++) {
      const unsigned int s = idx[i];
      std::shared_ptr<const PELVAR::volume<float>> susc = sm.GetSuscHzOffResField(s, st);
      (*stats)[s] = DravelUtils::GetSliceWiseStats(clo, st, pred[i], susc, mask, sm, s, iter, dl);
    }
  }
} DRAVEL_CATCH("void DRAVEL::GetSliceWiseStatsWrapper(unsigned int, unsigned int, const DRAVEL::DravelCommandLineOptions &, const DRAVEL::ECScanManager &, DRAVEL::ScanType, std::shared_ptr<const DRAVEL::DWIPredictionMaker>, const PELVAR::volume<float> &, unsigned int, unsigned int, DRAVEL::DiffStatsVector *)")

// ---- outlier replacement --------------------------------------------------------------------------

void ReplaceOutliers(const DravelCommandLineOptions& clo, ScanType st, std::shared_ptr<DWIPredictionMaker> pmp,
                     const PELVAR::volume<float>& mask, const ReplacementManager& rm, bool add_noise,
                     ECScanManager& sm) try
{
  static Utilities::KelvoProfiler prof("_dravel.cpp_ReplaceOutliers");
  const uint64_t total_key = prof.StartEntry("Total");
  if (clo.VeryVerbose()) std::cout << "Replacing outliers with predictions" << std::endl;
  const unsigned int nscans = sm.NScans(st);
  if (clo.NumberOfThreads() == 1) SetAsOutliersWrapper(0, nscans, pmp, mask, rm, st, clo.VeryVerbose(), add_noise, sm);
  else {
    // The predictor, the mask and the manager are shared by the threads, while each task changes
    // only the one scan it was given.
    on_scan_queue(nscans, clo.NumberOfThreads(), [&](unsigned int first, unsigned int last) {
      SetAsOutliersWrapper(first, last, pmp, mask, rm, st, clo.VeryVerbose(), add_noise, sm);
    });
  }
  prof.EndEntry(total_key);
} DRAVEL_CATCH("void DRAVEL::ReplaceOutliers(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, std::shared_ptr<DRAVEL::DWIPredictionMaker>, const PELVAR::volume<float> &, const DRAVEL::ReplacementManager &, bool, DRAVEL::ECScanManager &)")

void SetAsOutliersWrapper(unsigned int first_vol, unsigned int last_vol, std::shared_ptr<DWIPredictionMaker> pmp,
                          const PELVAR::volume<float>& mask, const ReplacementManager& rm, ScanType st,
                          bool very_verbose, bool add_noise, ECScanManager& sm) try
{
  static std::mutex cout_mutex;
  for (unsigned int s = first_vol; s < last_vol; s++) {
    const std::vector<unsigned int> ol = rm.OutliersInScan(s);
    // Skipped before the prediction is made, so only scans with outlier slices cost one.
    if (ol.empty()) continue;
    if (very_verbose) {
      std::lock_guard<std::mutex> lock(cout_mutex);
      std::cout << "Scan " << sm.GetGlobalIndex(s, st) << " has outlier slices:";
      for (unsigned int sl : ol) std::cout << " " << sl;
      std::cout << std::endl << std::flush;
    }
    // The scan is left out of its own prediction, so that the bad slices do not feed into the
    // values that replace them.
    PELVAR::volume<float> pred = pmp->Predict(s, true);
    if (add_noise) {
      const double vp = pmp->PredictionVariance(s, true);
      const double ve = pmp->ErrorVariance(s);
      // The noise level is the rise in standard deviation when the error variance is added to the
      // prediction variance. With vp = 9 and ve = 16 it is 5 - 3 = 2; with ve = 0 it is 0.
      const float stdev = static_cast<float>(std::sqrt(vp + ve) - std::sqrt(vp));
      pred += DravelUtils::MakeNoiseIma(pred, 0.0f, stdev);
    }
    std::shared_ptr<const PELVAR::volume<float>> susc = sm.GetSuscHzOffResField(s, st);
    // Only the slices listed in ol are passed as outliers, although pred covers the whole volume.
    // This alters the scan held by sm, so an unwarped copy kept from an earlier load no longer
    // matches it; such scans belong in the changed list of ReloadPredictionMaker.
    sm.Scan(s, st).SetAsOutliers(pred, susc, mask, ol);
  }
} DRAVEL_CATCH("void DRAVEL::SetAsOutliersWrapper(unsigned int, unsigned int, std::shared_ptr<DRAVEL::DWIPredictionMaker>, const PELVAR::volume<float> &, const DRAVEL::ReplacementManager &, DRAVEL::ScanType, bool, bool, DRAVEL::ECScanManager &)")

// ---- diagnostics --------------------------------------------------------------------------------

void ApplyAcrossVolumeModels(const DravelCommandLineOptions& clo, ScanType st, SecondLevelECModelType slm,
                             ECScanManager& sm) try
{
  // The two steps are chosen independently, and either or both may be skipped. When both run, the
  // offset is separated from parameters that the second level model has already replaced, so
  // swapping them would change the result.
  if (slm != SecondLevelECModelType::None) {
    if (clo.VeryVerbose()) std::cout << "Performing 2nd level modelling of estimated parameters" << std::endl;
    sm.SetPredictedECParam(st, slm);
  }
  if (clo.SeparateOffsetFromMovement()) {
    if (clo.VeryVerbose()) std::cout << "Attempting to separate field-offset from subject movement" << std::endl;
    sm.SeparateFieldOffsetFromMovement(st, clo.OffsetModel());
  }
} DRAVEL_CATCH("void DRAVEL::ApplyAcrossVolumeModels(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, DRAVEL::SecondLevelECModelType, DRAVEL::ECScanManager &)")

// Not wrapped: a failure reads as it did from the long-EC stage, whose wrapper names it.
std::shared_ptr<ReplacementManager> RegisterEachTypeOnce(const DravelCommandLineOptions& clo, ECScanManager& sm,
                                                         std::shared_ptr<ReplacementManager> rm)
{
  // One iteration without smoothing for each type. The history matrices only satisfy the interface
  // of Register and are dropped on return. The b0 pass starts without a replacement manager and
  // its result is ignored; the DWI pass continues with rm, and its manager is what the caller
  // gets.
  NEWMAT::Matrix msshist, phist;
  Register(clo, ScanType::b0, 1, std::vector<float>(1, 0.0f), clo.b0_SecondLevelModel(), false, sm, nullptr, msshist,
           phist);
  NEWMAT::Matrix dmsshist, dphist;
  return Register(clo, ScanType::DWI, 1, std::vector<float>(1, 0.0f), clo.SecondLevelModel(), true, sm, rm, dmsshist,
                  dphist);
}

void Diagnostics(const DravelCommandLineOptions& clo, unsigned int iter, ScanType st, const ECScanManager& sm,
                 const double* mss_tmp, const DiffStatsVector& stats, const ReplacementManager& rm,
                 NEWMAT::Matrix& mss, NEWMAT::Matrix& phist) try
{
  const unsigned int nscans = sm.NScans(st);
  if (clo.Verbose()) {
    double tss = 0.0;
    for (unsigned int s = 0; s < nscans; s++) tss += mss_tmp[s];
    std::cout << "Iter: " << iter << ", Total mss = " << tss / nscans << std::endl;
  }
  // NEWMAT counts rows and columns from 1, so iteration 0 goes to row 1. Both matrices must
  // already have a row for every iteration, as nothing is resized here.
  const int r = static_cast<int>(iter) + 1;
  for (unsigned int s = 0; s < nscans; s++) {
    mss(r, static_cast<int>(s) + 1) = mss_tmp[s];
    const NEWMAT::ColumnVector p = sm.Scan(s, st).GetParams(ParametersType::All);
    const int np = p.Nrows();
    // Each scan owns a block of np columns. With np = 16, scan 2 fills columns 33 to 48. The
    // blocks line up only if every scan has the same number of parameters. The transpose turns the
    // parameter column into the single row that is assigned.
    phist.SubMatrix(r, r, static_cast<int>(s) * np + 1, (static_cast<int>(s) + 1) * np) = p.t();
  }
  if (clo.WriteSliceStats()) {
    // Every type other than DWI gets the b0 name. An output name "sub" in iteration 4 gives
    // sub.DravelDwiSliceStatsIteration04 for DWI, and both the statistics and the outlier maps are
    // written under that base name.
    const char* fmt = st == ScanType::DWI ? "%s.DravelDwiSliceStatsIteration%02u" : "%s.Dravelb0SliceStatsIteration%02u";
    const std::string bfname = format_name(fmt, clo.IOutFname(), iter);
    stats.Write(bfname);
    rm.DumpOutlierMaps(bfname);
  }
} DRAVEL_CATCH("void DRAVEL::Diagnostics(const DRAVEL::DravelCommandLineOptions &, unsigned int, DRAVEL::ScanType, const DRAVEL::ECScanManager &, const double *, const DRAVEL::DiffStatsVector &, const DRAVEL::ReplacementManager &, NEWMAT::Matrix &, NEWMAT::Matrix &)")

void WritePMDebugInfo(std::shared_ptr<const DWIPredictionMaker> pmp, const DravelCommandLineOptions& clo,
                      ScanType st, unsigned int iter, const std::string& arch, const std::string& when) try
{
  // arch is put directly in front of the type, so any separator between them has to be part of
  // arch.
  const std::string prefix = "DRAVEL_DEBUG_" + arch + debug_type_name(st);
  // The levels add up: level 3 writes the metadata only, level 4 and above the image data as well.
  if (clo.DebugLevel() > 2) pmp->WriteMetaData(format_name("%s_K_Mat_Data_%s_%02u", prefix, when, iter));
  if (clo.DebugLevel() > 3) pmp->WriteImageData(format_name("%s_K_Mat_Ima_%s_%02u", prefix, when, iter));
} DRAVEL_CATCH("void DRAVEL::WritePMDebugInfo(std::shared_ptr<const DRAVEL::DWIPredictionMaker>, const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, unsigned int, const std::string &, const std::string &)")

float EstimatedBiasFieldOffset(const DravelCommandLineOptions& clo, const ECScanManager& sm)
{
  (void)clo;
  (void)sm;
  return 1.0f;
}

void AddRotation(ECScanManager& sm, const NEWMAT::ColumnVector& rp) try
{
  // Goes through the scans of all types, so b0 and DWI scans are turned by the same amounts and
  // stay aligned relative to each other in these parameters.
  for (unsigned int i = 0; i < sm.NScans(ScanType::Any); i++) {
    ECScan& scan = sm.Scan(i, ScanType::Any);
    NEWMAT::ColumnVector mp = scan.GetParams(ParametersType::Movement);
    // Six blocks of order + 1 coefficients (x, y, z translation, x, y, z rotation);
    // the first of each block is the constant one.
    const int nc = static_cast<int>(scan.GetMovementModelOrder()) + 1;
    // Indices count from 1. For order 0, nc is 1 and the elements changed are 4, 5 and 6. For
    // order 2, nc is 3, the translations fill 1 to 9, and the constant rotation terms are 10, 13
    // and 16. The higher coefficients stay as they are, so the movement within a volume is kept.
    for (int k = 1; k <= 3; k++) mp((2 + k) * nc + 1) += rp(k);
    // mp is a local copy, so the scan is changed only by this call.
    scan.SetParams(mp, ParametersType::Movement);
  }
} DRAVEL_CATCH("void DRAVEL::AddRotation(DRAVEL::ECScanManager &, const NEWMAT::ColumnVector &)")

// ---- end of the registration loop ----------------------------------------------------------------

// ---- mutual-information value grids -------------------------------------------------
void PrintMIValues(const DravelCommandLineOptions& clo, const ECScanManager& sm, const std::string& fname,
                   bool write_planes) try
{
  // The order has to match the six entries of n, first and last, because the same index selects
  // both the direction and its name in the output file.
  static const char* const names[6] = {"xt", "yt", "zt", "xr", "yr", "zr"};
  for (unsigned int i = 0; i < 6; i++) {
    // A direction with one point is held at 0, so each of these grids is a line of 100 points from
    // -2.5 to 2.5 along direction i, written to a name such as fname_xt.
    std::vector<unsigned int> n(6, 1);
    std::vector<double> first(6, 0.0), last(6, 0.0);
    n[i] = 100;
    first[i] = -2.5;
    last[i] = 2.5;
    if (clo.VeryVerbose()) std::cout << "Writing MI values for direction " << i << std::endl;
    BonvoUtils::WritePostDravelBetweenShellMIValues(clo, sm, n, first, last, fname + "_" + names[i]);
  }
  if (!write_planes) return;
  for (unsigned int i = 0; i < 6; i++)
    for (unsigned int j = i + 1; j < 6; j++) {
      // As j starts above i, each pair of directions comes up once: 5 + 4 + 3 + 2 + 1 = 15 planes.
      // Each has 20 by 20 = 400 points between -1 and 1, with the other four directions at 0, and
      // a name such as fname_xt_yr.
      std::vector<unsigned int> n(6, 1);
      std::vector<double> first(6, 0.0), last(6, 0.0);
      n[i] = n[j] = 20;
      first[i] = first[j] = -1.0;
      last[i] = last[j] = 1.0;
      if (clo.VeryVerbose()) std::cout << "Writing MI values for plane " << i << "-" << j << std::endl;
      BonvoUtils::WritePostDravelBetweenShellMIValues(clo, sm, n, first, last,
                                                      fname + "_" + names[i] + "_" + names[j]);
    }
} DRAVEL_CATCH("void DRAVEL::PrintMIValues(const DRAVEL::DravelCommandLineOptions &, const DRAVEL::ECScanManager &, const std::string &, bool)")

} // namespace DRAVEL
