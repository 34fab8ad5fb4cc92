// Runs the stages that move scans towards predictions made from the scans themselves, and derives
// images and quality maps from the result. The two registration stages call Register for one scan
// type after the other and then apply the references; the volume stage also picks the shape
// references that the slice stage applies, so it has to come first. Outlier state travels between
// stages in a ReplacementManager, while movement and fields live in the ECScanManager. The
// outlier, prediction and CNR stages load a fresh, unsmoothed predictor from that manager's
// current state. The last part fits fields that vary with movement and alternates the fit with one
// of the registration stages.
#define DRAVEL_WRAP_FILE "dravel.cpp"
#include "dravel_stages.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "DravelException.h"
#include "DravelUtils.h"
#include "KMatrix.h"
#include "orvik/asciimatrix.h"
#include "utils/profiler.h"

namespace DRAVEL {

namespace {

void verbose(const DravelCommandLineOptions& clo, const std::string& msg)
{
  // std::endl flushes, so a message shows before the long step it announces rather than after it.
  if (clo.Verbose()) std::cout << msg << std::endl;
}

// Closes a profiler entry on every way out of a scope.
class ProfilerEntry
{
public:
  // The key returned by StartEntry is kept because EndEntry needs it. The profiler is held by
  // reference and must outlive this object.
  ProfilerEntry(Utilities::KelvoProfiler& prof, const std::string& name) : _prof(prof), _key(prof.StartEntry(name)) {}
  ~ProfilerEntry() { _prof.EndEntry(_key); }
  // A copy would close the same entry a second time.
  ProfilerEntry(const ProfilerEntry&) = delete;
  ProfilerEntry& operator=(const ProfilerEntry&) = delete;
private:
  Utilities::KelvoProfiler& _prof;
  uint64_t _key;
};

void write_history(const std::string& fname, const NEWMAT::Matrix& m)
{
  ORVIK::write_ascii_matrix(fname, m, -1);
}

// The outlier report and maps of the diffusion-weighted volumes written when a shell
// has no volume free of outliers: text files always, the maps under variant names.
void write_outliers_of_failed_shell(const DravelCommandLineOptions& clo, const ECScanManager& sm,
                                    const ReplacementManager& rm)
{
  // The manager counts diffusion-weighted volumes only, so the reports need the global number of
  // each: with b0 scans at 0 and 3, volume 2 is scan 4.
  const std::vector<unsigned int> i2i = sm.GetDwi2GlobalIndexMapping();
  rm.WriteReport(i2i, clo.OLReportFname(), true);
  rm.WriteMatrixReport(i2i, sm.NScans(ScanType::Any), clo.OLMapReportFname(true), clo.OLNStDevMapReportFname(true),
                       clo.OLNSqrStDevMapReportFname(true), true);
}

// A mask of the geometry of vol, trilinear, 1 everywhere: each predictor load replaces
// it with the common valid-voxel mask of the scans.
PELVAR::volume<float> prediction_mask(const PELVAR::volume<float>& vol)
{
  // The copy supplies the size and header of vol; its intensities are overwritten below.
  PELVAR::volume<float> mask = vol;
  DravelUtils::SetTrilinearInterp(mask);
  mask = 1.0f;
  return mask;
}

// Puts the scan manager's interpolation settings back on every way out of a scope.
class KeptPolation
{
public:
  // The settings are read here, so the object has to be created before the first SetPolation of
  // the scope.
  explicit KeptPolation(ECScanManager& sm) : _sm(sm), _kept(sm.GetPolation()) {}
  ~KeptPolation() { restore(); }
  void restore()
  {
    // Acts once: after an explicit call the destructor does nothing, so settings made in between
    // are not undone.
    if (_active) _sm.SetPolation(_kept);
    _active = false;
  }
  PolationPara kept() const { return _kept; }
  KeptPolation(const KeptPolation&) = delete;
  KeptPolation& operator=(const KeptPolation&) = delete;
private:
  ECScanManager& _sm;
  PolationPara _kept;
  bool _active = true;
};

std::shared_ptr<PELVAR::volume<float>> new_map(const PELVAR::volume<float>& like, int64_t nt)
{
  // Takes only the x, y and z sizes and the basic properties from like, so nt is free to differ
  // from its number of volumes. No voxel values are set here; that is left to the caller.
  auto v = std::make_shared<PELVAR::volume<float>>(like.xsize(), like.ysize(), like.zsize(), nt);
  PELVAR::copybasicproperties(like, *v);
  return v;
}

bool same_grid(const PELVAR::volume<float>& a, const PELVAR::volume<float>& b)
{
  // Compares the matrix sizes alone, not voxel sizes or the number of volumes.
  return a.xsize() == b.xsize() && a.ysize() == b.ysize() && a.zsize() == b.zsize();
}

// num / den voxel-wise, 0 where den is 0 (no spread of the residuals: outside the data).
void divide_or_zero(const std::vector<float>& num, const std::vector<float>& den, float* out)
{
  // The test comes before the division because x / 0 would put infinity or NaN into the maps. den
  // must be as long as num, and out must have room for as many values.
  for (size_t v = 0; v < num.size(); v++) out[v] = den[v] == 0.0f ? 0.0f : num[v] / den[v];
}

} // namespace

// Returns a position in cols, not a column or scan number, so callers have to map it back. row is
// 1-based as in NEWMAT while cols is 0-based, hence the + 1. With cols {0, 2, 5} and costs 3.0,
// 1.5 and 1.5 in those columns the result is 1, because the strict comparison keeps the first of
// equal costs. NaN compares false and is not taken, nor is a cost of 1e20 or more, so -1 comes
// back when no cost qualifies or cols is empty.
int SmallestMssIndex(const NEWMAT::Matrix& hist, int row, const std::vector<unsigned int>& cols) try
{
  double minmss = 1e20;
  int which = -1;
  for (unsigned int k = 0; k < cols.size(); k++) {
    const double v = hist(row, static_cast<int>(cols[k]) + 1);
    if (v < minmss) {
      minmss = v;
      which = static_cast<int>(k);
    }
  }
  return which;
} DRAVEL_CATCH("int DRAVEL::SmallestMssIndex(const NEWMAT::Matrix &, int, const std::vector<unsigned int> &)")

std::shared_ptr<ReplacementManager> DoVolumeToVolumeRegistration(const DravelCommandLineOptions& clo,
                                                                 ECScanManager& sm) try
{
  // One profiler serves all calls, since MoveBySusceptibility can run this stage once per
  // interleave.
  static Utilities::KelvoProfiler prof("_dravel.cpp_DoVolumeToVolumeRegistration");
  ProfilerEntry total(prof, "Total");
  std::shared_ptr<ReplacementManager> dwi_rm;
  // The b0 scans go first because their result can inform the diffusion-weighted registration.
  // Only the manager of the diffusion-weighted pass is returned, and it stays null when that pass
  // is skipped.
  if (clo.IsDiffusion()) {
    NEWMAT::Matrix b0_mss, b0_ph, dwi_mss, dwi_ph;
    // The b0 prediction is the mean of the b0 scans, so a single scan would only be compared with
    // itself.
    if (clo.NIter() && clo.Registerb0() && sm.NScans(ScanType::b0) > 1) {
      ProfilerEntry e(prof, "b0");
      verbose(clo, "Running Register");
      // Outlier detection is off for b0 scans, and the manager that Register returns is dropped.
      Register(clo, ScanType::b0, clo.NIter(), clo.FWHM(), clo.b0_SecondLevelModel(), false, sm, nullptr, b0_mss,
               b0_ph);
      // Only the slice-to-volume stage applies shape references, so a purely volume-based run does
      // not choose any.
      if (clo.IsSliceToVol()) {
        if (clo.ShapeReferencesSet()) {
          verbose(clo, "Setting user requested scan " + std::to_string(clo.B0ShapeReference()) +
                           " as b0 shape-reference.");
          sm.SetB0ShapeReference(static_cast<unsigned int>(clo.B0ShapeReference()));
        } else {
          // Every b0 scan is a candidate, whereas the diffusion-weighted choice further down
          // leaves out volumes with outliers. The last row of the history holds the costs of the
          // final iteration.
          std::vector<unsigned int> cols(sm.NScans(ScanType::b0));
          for (unsigned int j = 0; j < cols.size(); j++) cols[j] = j;
          int j = SmallestMssIndex(b0_mss, b0_mss.Nrows(), cols);
          if (j < 0) j = 0;  // no finite mss at all: the first b0 rather than no volume
          // Cost columns count b0 scans, but the reference is a global scan number: with b0 scans
          // at 0, 5 and 10, column 2 gives scan 10.
          const unsigned int g = sm.Getb02GlobalIndexMapping(static_cast<unsigned int>(j));
          verbose(clo, "Setting scan " + std::to_string(g) + " as b0 shape-reference.");
          sm.SetB0ShapeReference(g);
        }
      }
      verbose(clo, "Running sm.ApplyB0LocationReference");
      sm.ApplyB0LocationReference();
    }
    // This step has to fall between the two registrations: it draws on the b0 movement estimated
    // above and serves the diffusion-weighted pass below. MoveBySusceptibility turns the flag in
    // sm off, so its repeated passes skip it.
    if (sm.B0sAreInterspersed() && sm.UseB0sToInformDWIRegistration() && clo.Registerb0() && clo.RegisterDWI() &&
        clo.NIter()) {
      verbose(clo, "Running sm.PolateB0MovPar");
      sm.PolateB0MovPar();
    }
    if (clo.NIter() && clo.RegisterDWI()) {
      ProfilerEntry e(prof, "dwi");
      verbose(clo, "Running Register");
      // With a null manager Register makes a new one, so each call of this stage starts its
      // outlier statistics afresh. The true turns detection and replacement on.
      dwi_rm = Register(clo, ScanType::DWI, clo.NIter(), clo.FWHM(), clo.SecondLevelModel(), true, sm, nullptr,
                        dwi_mss, dwi_ph);
      if (clo.IsSliceToVol()) {
        if (clo.ShapeReferencesSet()) {
          for (unsigned int i = 0; i < sm.NoOfShells(ScanType::DWI); i++) {
            // The pair holds the scan number and the b-value of the shell; the b-value is only
            // printed.
            const std::pair<int, double> ref = clo.ShellShapeReference(i);
            std::ostringstream os;
            os << "Setting user requested scan " << ref.first << " as shell shape-reference for shell " << i
               << " with b-value= " << ref.second;
            verbose(clo, os.str());
            sm.SetShellShapeReference(i, static_cast<unsigned int>(ref.first));
          }
        } else {
          std::vector<double> bvals;
          // The shells list global scan numbers while the cost columns count diffusion-weighted
          // scans. free_g and cols are therefore filled in step, so that one index k serves both.
          // With b0 scans at 0 and 2, a shell {1, 3, 4} and outliers in scan 3, free_g is {1, 4}
          // and cols is {0, 2}; k = 1 then means scan 4.
          const std::vector<std::vector<unsigned int>> shells = sm.GetShellIndicies(bvals);
          for (unsigned int i = 0; i < shells.size(); i++) {
            std::vector<unsigned int> free_g, cols;
            for (unsigned int g : shells[i]) {
              if (!sm.Scan(g, ScanType::Any).HasOutliers()) {
                free_g.push_back(g);
                cols.push_back(sm.GetGlobal2DWIIndexMapping(g));
              }
            }
            if (free_g.empty()) {
              // The reports are written before the throw, since the exception skips whatever the
              // caller would have written later, and they show which slices ruled the volumes out.
              write_outliers_of_failed_shell(clo, sm, *dwi_rm);
              std::ostringstream os;
              os << "DoVolumeToVolumeRegistration: Unable to find volume with no outliers in shell " << i
                 << " with b-value=" << bvals[i];
              throw DravelException(os.str());
            }
            int k = SmallestMssIndex(dwi_mss, dwi_mss.Nrows(), cols);
            if (k < 0) k = 0;  // no finite mss: the first volume free of outliers
            std::ostringstream os;
            os << "Setting scan " << free_g[k] << " as shell shape-reference for shell " << i
               << " with b-value= " << bvals[i];
            verbose(clo, os.str());
            sm.SetShellShapeReference(i, free_g[k]);
          }
        }
      }
      verbose(clo, "Running sm.ApplyDWILocationReference");
      sm.ApplyDWILocationReference();
    }
    // The history matrices are local, so they must be saved before the return. The file names are
    // the same on each call, so a repeated pass writes to the same files.
    if (clo.NIter() && clo.History()) {
      if (clo.RegisterDWI()) {
        write_history(clo.DwiMssHistoryFname(), dwi_mss);
        write_history(clo.DwiParHistoryFname(), dwi_ph);
      }
      if (clo.Registerb0()) {
        write_history(clo.B0MssHistoryFname(), b0_mss);
        write_history(clo.B0ParHistoryFname(), b0_ph);
      }
    }
    return dwi_rm;
  }
  // fMRI series (refused on the command line, kept complete)
  NEWMAT::Matrix f_mss, f_ph;
  // Follows the diffusion-weighted scheme with the whole series in place of shells. A scan's
  // number is also its cost column here, so the single list cols does the work of free_g and cols
  // above.
  if (clo.NIter()) {
    ProfilerEntry e(prof, "fmri");
    verbose(clo, "Running Register");
    dwi_rm = Register(clo, ScanType::fMRI, clo.NIter(), clo.FWHM(), clo.SecondLevelModel(), true, sm, nullptr,
                      f_mss, f_ph);
    if (clo.IsSliceToVol()) {
      if (clo.ShapeReferencesSet()) {
        verbose(clo, "Setting user requested scan " + std::to_string(clo.fMRIShapeReference()) +
                         " as shape-reference.");
        sm.SetfMRIShapeReference(static_cast<unsigned int>(clo.fMRIShapeReference()));
      } else {
        std::vector<unsigned int> cols;
        for (unsigned int i = 0; i < sm.NScans(ScanType::fMRI); i++) {
          if (!sm.Scan(i, ScanType::fMRI).HasOutliers()) cols.push_back(i);
        }
        if (cols.empty()) {
          std::vector<unsigned int> i2i(sm.NScans(ScanType::fMRI));
          // The mapping is the identity, because the scans of the series are already numbered
          // globally.
          for (unsigned int i = 0; i < i2i.size(); i++) i2i[i] = i;
          // As for a failed shell, the reports have to be out before the exception ends the stage.
          dwi_rm->WriteReport(i2i, clo.OLReportFname(), true);
          dwi_rm->WriteMatrixReport(i2i, sm.NScans(ScanType::Any), clo.OLMapReportFname(true),
                                    clo.OLNStDevMapReportFname(true), clo.OLNSqrStDevMapReportFname(true), true);
          throw DravelException("DoVolumeToVolumeRegistration: Unable to find volume with no outliers.");
        }
        int k = SmallestMssIndex(f_mss, f_mss.Nrows(), cols);
        if (k < 0) k = 0;
        verbose(clo, "Setting scan " + std::to_string(cols[k]) + " as shape-reference.");
        sm.SetfMRIShapeReference(cols[k]);
      }
    }
    sm.ApplyfMRILocationReference();
  }
  if (clo.NIter() && clo.History()) {
    write_history(clo.fMRIMssHistoryFname(), f_mss);
    write_history(clo.fMRIParHistoryFname(), f_ph);
  }
  return dwi_rm;
} DRAVEL_CATCH("std::shared_ptr<DRAVEL::ReplacementManager> DRAVEL::DoVolumeToVolumeRegistration(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ECScanManager &)")

std::shared_ptr<ReplacementManager> DoSliceToVolumeRegistration(const DravelCommandLineOptions& clo, unsigned int oi,
                                                                bool dol, ECScanManager& sm,
                                                                std::shared_ptr<ReplacementManager> dwi_rm) try
{
  static Utilities::KelvoProfiler prof("_dravel.cpp_DoSliceToVolumeRegistration");
  ProfilerEntry total(prof, "Total");
  // oi selects the iteration count and the smoothing of one slice-to-volume pass. With 0
  // iterations diffusion data are left as they are and dwi_rm is handed back unchanged.
  const unsigned int niter = clo.S2V_NIter(oi);
  if (sm.IsDiffusion()) {
    NEWMAT::Matrix b0_mss, b0_ph, dwi_mss, dwi_ph;
    if (niter && clo.Registerb0() && sm.NScans(ScanType::b0) > 1) {
      ProfilerEntry e(prof, "b0");
      verbose(clo, "Running Register");
      Register(clo, ScanType::b0, niter, clo.S2V_FWHM(oi), clo.b0_SecondLevelModel(), false, sm, nullptr, b0_mss,
               b0_ph);
      verbose(clo, "Running sm.ApplyB0ShapeReference");
      // Shape comes before location here and in the diffusion-weighted part.
      // DoVolumeToVolumeRegistration must have set the reference beforehand, as this stage chooses
      // none itself.
      sm.ApplyB0ShapeReference();
      verbose(clo, "Running sm.ApplyB0LocationReference");
      sm.ApplyB0LocationReference();
    }
    if (niter && clo.RegisterDWI()) {
      ProfilerEntry e(prof, "dwi");
      verbose(clo, "Running Register");
      // Unlike the volume stage, this one hands the earlier manager on, so the outlier statistics
      // continue from it; if it is null, Register makes a new one. dol decides whether slices are
      // detected and replaced again in this pass.
      dwi_rm = Register(clo, ScanType::DWI, niter, clo.S2V_FWHM(oi), clo.SecondLevelModel(), dol, sm, dwi_rm,
                        dwi_mss, dwi_ph);
      verbose(clo, "Running sm.ApplyShellShapeReference");
      // Shape references are held per shell, so each shell needs its own call, while one call
      // afterwards sets the location for the diffusion-weighted scans.
      for (unsigned int i = 0; i < sm.NoOfShells(ScanType::DWI); i++) sm.ApplyShellShapeReference(i);
      verbose(clo, "Running sm.ApplyDWILocationReference");
      sm.ApplyDWILocationReference();
    }
    // The names do not depend on oi, so calls for different oi write to the same history files.
    if (niter && clo.History()) {
      if (clo.RegisterDWI()) {
        write_history(clo.DwiMssS2VHistoryFname(), dwi_mss);
        write_history(clo.DwiParS2VHistoryFname(), dwi_ph);
      }
      if (clo.Registerb0()) {
        write_history(clo.B0MssS2VHistoryFname(), b0_mss);
        write_history(clo.B0ParS2VHistoryFname(), b0_ph);
      }
    }
    return dwi_rm;
  }
  // fMRI series (refused on the command line, kept complete)
  NEWMAT::Matrix f_mss, f_ph;
  std::shared_ptr<ReplacementManager> frm;
  {
    ProfilerEntry e(prof, "fmri");
    verbose(clo, "Running Register");
    // The caller's dwi_rm plays no part for a series: Register starts from null, and the manager
    // it makes is returned in its place.
    frm = Register(clo, ScanType::fMRI, niter, clo.S2V_FWHM(oi), clo.b0_SecondLevelModel(), false, sm, nullptr,
                   f_mss, f_ph);
    verbose(clo, "Running sm.ApplyfMRIShapeReference");
    sm.ApplyfMRIShapeReference();
    verbose(clo, "Running sm.ApplyfMRILocationReference");
    sm.ApplyfMRILocationReference();
  }
  if (niter && clo.History()) {
    write_history(clo.fMRIMssS2VHistoryFname(), f_mss);
    write_history(clo.fMRIParS2VHistoryFname(), f_ph);
  }
  return frm;
} DRAVEL_CATCH("std::shared_ptr<DRAVEL::ReplacementManager> DRAVEL::DoSliceToVolumeRegistration(const DRAVEL::DravelCommandLineOptions &, unsigned int, bool, DRAVEL::ECScanManager &, std::shared_ptr<DRAVEL::ReplacementManager>)")

std::shared_ptr<ReplacementManager> FinalOLCheck(const DravelCommandLineOptions& clo,
                                                 std::shared_ptr<ReplacementManager> rm, ECScanManager& sm) try
{
  static Utilities::KelvoProfiler prof("_dravel.cpp_FinalOLCheck");
  ProfilerEntry total(prof, "Total");
  // No scan moves in this stage. One predictor is loaded with no smoothing, the slices are judged
  // against it and the flagged ones are overwritten in sm. A manager passed in is updated in place
  // and returned, so earlier flags and new ones end up in the same object.
  PELVAR::volume<float> mask = prediction_mask(sm.Scan(0, ScanType::DWI).GetIma());
  // There is no manager yet when the diffusion-weighted scans were not registered before, for
  // instance with 0 iterations. Shell-wise statistics need the shell lists and b-values; otherwise
  // the number of scans is enough to set the manager up.
  if (!rm) {
    const unsigned int nsl = static_cast<unsigned int>(sm.Scan(0, ScanType::DWI).GetIma().zsize());
    if (clo.OLSummaryStatistics() == OLSumStats::ShellWise) {
      std::vector<double> bvals;
      const std::vector<std::vector<unsigned int>> shells = sm.GetDWIShellIndicies(bvals);
      rm = std::make_shared<ReplacementManager>(shells, bvals, nsl, clo.OLDef(), clo.OLErrorType(), clo.OLType(),
                                                clo.MultiBand());
    } else {
      rm = std::make_shared<ReplacementManager>(sm.NScans(ScanType::DWI), nsl, clo.OLDef(), clo.OLErrorType(),
                                                clo.OLType(), clo.MultiBand());
    }
  }
  std::shared_ptr<DWIPredictionMaker> pmp;
  {
    ProfilerEntry e(prof, "LoadPredictionMaker");
    pmp = BuildLoadPredictionMaker(clo, ScanType::DWI, sm, 0, 0.0f, mask);
  }
  DiffStatsVector stats(sm.NScans(ScanType::DWI));
  const bool add_noise = clo.AddNoiseToReplacements();
  {
    ProfilerEntry e(prof, "DetectOutliers");
    // Detection has to come first, because it updates the flags in rm that the replacement reads.
    // Both use the predictor loaded above, before any slice was overwritten, so a replaced slice
    // does not influence the replacement of another.
    stats = BuildDetectOutliers(clo, ScanType::DWI, pmp, mask, sm, *rm);
  }
  {
    ProfilerEntry e(prof, "ReplaceOutliers");
    BuildReplaceOutliers(clo, ScanType::DWI, pmp, mask, *rm, add_noise, sm);
  }
  return rm;
} DRAVEL_CATCH("std::shared_ptr<DRAVEL::ReplacementManager> DRAVEL::FinalOLCheck(const DRAVEL::DravelCommandLineOptions &, std::shared_ptr<DRAVEL::ReplacementManager>, DRAVEL::ECScanManager &)")

std::vector<double> GetPredictionsForResampling(const DravelCommandLineOptions& clo, ScanType st,
                                                const ECScanManager& sm, PELVAR::volume<float>& pred) try
{
  static Utilities::KelvoProfiler prof("_dravel.cpp_GetPredictionsForResampling");
  ProfilerEntry total(prof, "Total");
  const PELVAR::volume<float>& first = sm.Scan(0, st).GetIma();
  // pred gets one volume per scan of type st. For Any its volumes are therefore in global order,
  // and for a single type in the order of that type.
  pred.reinitialize(first.xsize(), first.ysize(), first.zsize(), sm.NScans(st));
  PELVAR::copybasicproperties(first, pred);
  PELVAR::volume<float> mask = prediction_mask(first);
  // The predictions for resampling use the hyperparameters as estimated.
  DravelCommandLineOptions lclo = clo;
  // The factor is changed in a copy because clo is const and the caller's setting must stay in
  // force elsewhere. Both loads below are given the copy.
  if (lclo.HyParFudgeFactor() != 1.0) lclo.SetHyParFudgeFactor(1.0);
  // Stays empty when only b0 predictions are asked for, since the hyperparameters come from the
  // diffusion-weighted predictor.
  std::vector<double> hypar;
  if (st == ScanType::b0 || st == ScanType::Any) {
    std::shared_ptr<DWIPredictionMaker> pmp = BuildLoadPredictionMaker(lclo, ScanType::b0, sm, 0, 0.0f, mask);
    for (unsigned int s = 0; s < sm.NScans(ScanType::b0); s++) {
      // s counts b0 scans and t is the volume it goes to. With scans in the order b0, DWI, DWI,
      // b0, the second b0 (s = 1) goes to volume 3 for Any but to volume 1 for b0.
      const unsigned int t = st == ScanType::b0 ? s : sm.Getb02GlobalIndexMapping(s);
      pred[t] = pmp->Predict(s, true);
    }
  }
  if (st == ScanType::DWI || st == ScanType::Any) {
    std::shared_ptr<DWIPredictionMaker> pmp = BuildLoadPredictionMaker(lclo, ScanType::DWI, sm, 0, 0.0f, mask);
    // Taken from the predictor after loading, so that the caller can pass the same values on to
    // GetScatterBrainPredictions.
    hypar = pmp->GetHyperPar();
    for (unsigned int s = 0; s < sm.NScans(ScanType::DWI); s++) {
      const unsigned int t = st == ScanType::DWI ? s : sm.GetDwi2GlobalIndexMapping(s);
      pred[t] = pmp->Predict(s, true);
    }
  }
  return hypar;
} DRAVEL_CATCH("std::vector<double> DRAVEL::GetPredictionsForResampling(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, const DRAVEL::ECScanManager &, PELVAR::volume<float> &)")

void GetScatterBrainPredictions(const DravelCommandLineOptions& clo, ScanType st, ECScanManager& sm,
                                const std::vector<double>& hypar, PELVAR::volume<float>& pred, bool vwbvrot) try
{
  static Utilities::KelvoProfiler prof("_dravel.cpp_GetScatterBrainPredictions");
  ProfilerEntry total(prof, "Total");
  // All the refusals come before pred is resized, so a call that throws here leaves the caller's
  // images as they were.
  if (clo.CovarianceFunction() != CovarianceFunctionType::NewSpherical) {
    throw DravelException("GetScatterBrainPredictions: Predictions only available for Spherical covariance function");
  }
  if (!clo.IsSliceToVol()) {
    throw DravelException("GetScatterBrainPredictions: Predictions only makes sense for slice-to-vol model");
  }
  const PELVAR::volume<float>& first = sm.Scan(0, st).GetIma();
  PELVAR::volume<float> mask = prediction_mask(first);
  {
    // Only to count the hyperparameters of the diffusion-weighted model.
    NewSphericalKMatrix K(clo.DontCheckShelling());
    // The matrix exists only within this block. The length of hypar is checked even when st is b0
    // and the values themselves go unused.
    K.SetDiffusionPar(sm.GetDiffParas(ScanType::DWI));
    if (hypar.size() != K.NoOfHyperPar()) throw DravelException("GetScatterBrainPredictions: Incompatible hypar size");
  }
  pred.reinitialize(first.xsize(), first.ysize(), first.zsize(), sm.NScans(st));
  PELVAR::copybasicproperties(first, pred);
  if (st == ScanType::b0 || st == ScanType::Any) {
    KeptPolation kept(sm);
    // The interpolation is a setting of sm rather than an argument of the load, so it has to be
    // changed there for a while. The b0 predictions use trilinear slice-to-volume interpolation;
    // kept puts the old choice back even if the load or a prediction throws.
    PolationPara pp = kept.kept();
    if (clo.IsSliceToVol() && pp.GetS2VInterp() != PELVAR::trilinear) pp.SetS2VInterp(PELVAR::trilinear);
    sm.SetPolation(pp);
    std::shared_ptr<DWIPredictionMaker> pmp = BuildLoadPredictionMaker(clo, ScanType::b0, sm, 0, 0.0f, mask);
    for (unsigned int s = 0; s < sm.NScans(ScanType::b0); s++) {
      const unsigned int t = st == ScanType::b0 ? s : sm.Getb02GlobalIndexMapping(s);
      pred[t] = pmp->Predict(s, true);
    }
    // The diffusion-weighted part must run with the caller's interpolation, so it is put back
    // before going on; the destructor right after this has nothing left to do.
    kept.restore();
  }
  // These predictions are built from the hypar passed in rather than from newly estimated values,
  // and vwbvrot asks for b-vector rotation by volume.
  if (st == ScanType::DWI || st == ScanType::Any) MakeDWIScatterBrainPredictions(clo, sm, hypar, pred, vwbvrot);
} DRAVEL_CATCH("void DRAVEL::GetScatterBrainPredictions(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, DRAVEL::ECScanManager &, const std::vector<double> &, PELVAR::volume<float> &, bool)")

void WritePredictionImages(const DravelCommandLineOptions& clo, ScanType st, ECScanManager& sm,
                           Utilities::KelvoProfiler& prof) try
{
  PELVAR::volume<float> pred;
  std::vector<double> hypar;
  const float sf = static_cast<float>(sm.ScaleFactor());  // back to the input's units
  // pred and hypar are shared by the outputs below: pred is filled anew for each set of images,
  // while hypar carries over to both scatter brain calls.
  if (clo.WritePredictions()) {
    verbose(clo, "Running DRAVEL::GetPredictionsForResampling");
    ProfilerEntry e(prof, "Calculating and writing predictions");
    {
      KeptPolation kept(sm);
      PolationPara pp = kept.kept();
      // The model space predictions use spline slice-to-volume interpolation and rotated b-vectors
      // whatever the run itself used. Both changes are temporary: kept resets sm at the end of the
      // block, and lclo is a copy.
      if (clo.IsSliceToVol() && pp.GetS2VInterp() != PELVAR::spline) pp.SetS2VInterp(PELVAR::spline);
      sm.SetPolation(pp);
      DravelCommandLineOptions lclo = clo;
      if (!lclo.RotateBVecsDuringEstimation()) lclo.SetRotateBVecsDuringEstimation(true);
      hypar = GetPredictionsForResampling(lclo, st, sm, pred);
      pred /= sf;
      PELVAR::write_volume(pred, clo.PredictionsOutFname());
    }
    pred = 0.0f;
    // A second set is made because the first used other settings; this one follows the run's own.
    // Its hyperparameters take the place of the first ones and go on to the scatter brain
    // predictions.
    hypar = GetPredictionsForResampling(clo, st, sm, pred);
    pred /= sf;
    for (int64_t s = 0; s < pred.tsize(); s++) {
      // model is a copy, because the result goes back into the volume it was read from. s counts
      // scans of type st, as do the volumes of pred, Scan and GetSuscHzOffResField, so one index
      // fits all three.
      const PELVAR::volume<float> model = pred[s];
      const unsigned int u = static_cast<unsigned int>(s);
      pred[s] = DravelUtils::TransformModelToScanSpace(model, sm.Scan(u, st), sm.GetSuscHzOffResField(u, st));
    }
    PELVAR::write_volume(pred, clo.PredictionsInScanSpaceOutFname());
  }
  if (clo.WriteScatterBrainPredictions()) {
    verbose(clo, "Running DRAVEL::GetScatterBrainPredictions");
    ProfilerEntry e(prof, "Calculating and writing scatter brain predictions");
    GetScatterBrainPredictions(clo, st, sm, hypar, pred, false);
    // Each call refills pred in the scaled units of sm, so the division is needed once per set.
    pred /= sf;
    PELVAR::write_volume(pred, clo.ScatterBrainPredictionsOutFname());
  }
  if (clo.WriteVolumeScatterBrainPredictions()) {
    verbose(clo, "Running DRAVEL::GetScatterBrainPredictions with volume based bvec rotation");
    ProfilerEntry e(prof, "Calculating and writing scatter brain predictions");
    GetScatterBrainPredictions(clo, st, sm, hypar, pred, true);
    pred /= sf;
    PELVAR::write_volume(pred, clo.VolumeScatterBrainPredictionsOutFname());
  }
} DRAVEL_CATCH("void DRAVEL::WritePredictionImages(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, DRAVEL::ECScanManager &, Utilities::KelvoProfiler &)")

void WriteCNRMaps(const DravelCommandLineOptions& clo, const ECScanManager& sm, const std::string& spatial_fname,
                  const std::string& range_fname, const std::string& residual_fname) try
{
  static Utilities::KelvoProfiler prof("_dravel.cpp_WriteCNRMaps");
  ProfilerEntry total(prof, "Total");
  // A range name alone is not enough; a spatial or a residual name has to come with it.
  if (spatial_fname.empty() && residual_fname.empty()) {
    throw DravelException("WriteCNRMaps: At least one of spatial and residual fname must be set");
  }
  const PELVAR::volume<float>& first = sm.Scan(0, ScanType::Any).GetIma();
  std::shared_ptr<PELVAR::volume<float>> std_cnr, range_cnr, b0_snr, residuals;
  // A container is made only for an output that was asked for, and a null pointer tells
  // CalculateCNRMaps to skip that output. b0_snr goes with either kind of map, because both files
  // begin with it.
  if (!spatial_fname.empty()) {
    std_cnr = new_map(first, sm.NoOfShells(ScanType::DWI));
    b0_snr = new_map(first, 1);
  }
  if (!range_fname.empty()) {
    range_cnr = new_map(first, sm.NoOfShells(ScanType::DWI));
    if (!b0_snr) b0_snr = new_map(first, 1);
  }
  if (!residual_fname.empty()) residuals = new_map(first, sm.NScans(ScanType::Any));
  CalculateCNRMaps(clo, sm, std_cnr, range_cnr, b0_snr, residuals);
  // Volume 0 is the b0 map and shell i follows at i + 1, so two diffusion-weighted shells give
  // three volumes. This relies on the shell count for Any being one more than that for DWI.
  auto write_maps = [&](const PELVAR::volume<float>& shells, const std::string& fname) {
    PELVAR::volume<float> out = *new_map(first, sm.NoOfShells(ScanType::Any));
    out[0] = *b0_snr;
    for (int64_t i = 0; i < shells.tsize(); i++) out[i + 1] = shells[i];
    PELVAR::write_volume(out, fname);
  };
  if (!spatial_fname.empty()) write_maps(*std_cnr, spatial_fname);
  if (!range_fname.empty()) write_maps(*range_cnr, range_fname);
  if (!residual_fname.empty()) PELVAR::write_volume(*residuals, residual_fname);
} DRAVEL_CATCH("void DRAVEL::WriteCNRMaps(const DRAVEL::DravelCommandLineOptions &, const DRAVEL::ECScanManager &, const std::string &, const std::string &, const std::string &)")

void CalculateCNRMaps(const DravelCommandLineOptions& clo, const ECScanManager& sm,
                      std::shared_ptr<PELVAR::volume<float>> std_cnr, std::shared_ptr<PELVAR::volume<float>> range_cnr,
                      std::shared_ptr<PELVAR::volume<float>> b0_snr, std::shared_ptr<PELVAR::volume<float>> residuals) try
{
  static Utilities::KelvoProfiler prof("_dravel.cpp_CalculateCNRMaps");
  ProfilerEntry total(prof, "Total");
  if (!std_cnr && !range_cnr && !b0_snr && !residuals) {
    throw DravelException("CalculateCNRMaps: At least one output parameter must be set.");
  }
  if (!sm.IsShelled()) throw DravelException("CalculateCNRMaps: Can only calculate CNR for shelled data.");
  const PELVAR::volume<float>& first = sm.Scan(0, ScanType::Any).GetIma();
  const int64_t nshell = sm.NoOfShells(ScanType::DWI);
  const int64_t nall = sm.NScans(ScanType::Any);
  // The results are written through raw pointers further down, so the sizes must agree exactly; a
  // smaller container would be written past its end.
  if ((std_cnr && (!same_grid(*std_cnr, first) || std_cnr->tsize() != nshell)) ||
      (range_cnr && (!same_grid(*range_cnr, first) || range_cnr->tsize() != nshell)) ||
      (b0_snr && (!same_grid(*b0_snr, first) || b0_snr->tsize() != 1)) ||
      (residuals && (!same_grid(*residuals, first) || residuals->tsize() != nall))) {
    throw DravelException("CalculateCNRMaps: Size mismatch between sm and output containers.");
  }
  PELVAR::volume<float> mask = prediction_mask(sm.Scan(0, ScanType::DWI).GetIma());
  std::shared_ptr<DWIPredictionMaker> dwi_pmp, b0_pmp;
  // Loading a predictor unwarps all scans of its type, so each one is loaded only if an output
  // needs it. The residuals need both, as they cover b0 and diffusion-weighted scans alike.
  if (std_cnr || range_cnr || residuals) dwi_pmp = BuildLoadPredictionMaker(clo, ScanType::DWI, sm, 0, 0.0f, mask);
  if (b0_snr || residuals) b0_pmp = BuildLoadPredictionMaker(clo, ScanType::b0, sm, 0, 0.0f, mask);
  const size_t nvox = static_cast<size_t>(first.nvoxels());
  const float sf = static_cast<float>(sm.ScaleFactor());
  // (O - P) / sf into volume g of the residuals: back in the input's intensity units.
  auto put_residual = [&](unsigned int g, const PELVAR::volume<float>& obs, const PELVAR::volume<float>& prd) {
    // The volumes of a 4D image lie one after another, so with 1000 voxels scan 3 starts at
    // element 3000. Only the residuals are divided by sf; in the maps, which are ratios, the
    // factor cancels.
    const float* o = obs.fbegin();
    const float* p = prd.fbegin();
    float* r = residuals->nsfbegin() + static_cast<size_t>(g) * nvox;
    for (size_t v = 0; v < nvox; v++) r[v] = (o[v] - p[v]) / sf;
  };
  const unsigned int ndwi = sm.NScans(ScanType::DWI);
  // Marks the scans whose residuals the shell loop has already written, so that the later loop
  // need not predict them again. When no map is asked for, none is marked and that loop handles
  // them all.
  std::vector<bool> dwi_done(ndwi, false);
  if (std_cnr || range_cnr) {
    std::vector<double> bvals;
    const std::vector<std::vector<unsigned int>> shells = sm.GetShellIndicies(bvals);
    for (size_t i = 0; i < shells.size(); i++) {
      const std::vector<unsigned int>& gi = shells[i];
      const size_t n = gi.size();
      // All predictions of a shell are kept, because the mean has to be known before the
      // deviations from it can be summed. They are released when the next shell begins.
      std::vector<PELVAR::volume<float>> P;
      std::vector<float> sum(nvox, 0.0f), lo(nvox), hi(nvox), err(nvox, 0.0f);
      for (size_t j = 0; j < n; j++) {
        // Shells hold global numbers, but the predictor counts diffusion-weighted scans; the
        // residual goes back under the global number.
        const unsigned int s = sm.GetGlobal2DWIIndexMapping(gi[j]);
        P.push_back(dwi_pmp->Predict(s, false));
        const PELVAR::volume<float> O = dwi_pmp->InputData(s);
        const float* p = P.back().fbegin();
        const float* o = O.fbegin();
        for (size_t v = 0; v < nvox; v++) {
          sum[v] += p[v];
          // The first scan sets both bounds. lo starts out as 0, so taking the minimum from the
          // start would leave it at 0 for positive predictions.
          lo[v] = j ? std::min(lo[v], p[v]) : p[v];
          hi[v] = j ? std::max(hi[v], p[v]) : p[v];
          // The difference is squared, so its sign is free; put_residual uses the opposite one,
          // observation minus prediction.
          const float d = p[v] - o[v];
          err[v] += d * d;
        }
        if (residuals) {
          put_residual(gi[j], O, P.back());
          dwi_done[s] = true;
        }
      }
      // One volume gives no spread: n - 1 = 0 leaves the shell's maps at 0.
      std::vector<float> spread(nvox, 0.0f), range(nvox, 0.0f), e(nvox, 0.0f);
      // Predictions 10, 14 and 12 with observations 11, 13 and 12 have mean 12 and ss = 8, so
      // spread = sqrt(8 / 2) = 2 and range = 14 - 10 = 4. The squared errors sum to 2, so e =
      // sqrt(2 / 2) = 1. The spatial map then holds 2 / 1 = 2 and the range map 4 / 1 = 4.
      if (n > 1) {
        const float fn = static_cast<float>(n);
        const float fn1 = static_cast<float>(n - 1);
        for (size_t v = 0; v < nvox; v++) {
          const float m = sum[v] / fn;
          float ss = 0.0f;
          for (size_t j = 0; j < n; j++) {
            const float d = P[j].fbegin()[v] - m;
            ss += d * d;
          }
          spread[v] = std::sqrt(ss / fn1);
          range[v] = hi[v] - lo[v];
          e[v] = std::sqrt(err[v] / fn1);
        }
      }
      if (std_cnr) divide_or_zero(spread, e, std_cnr->nsfbegin() + i * nvox);
      if (range_cnr) divide_or_zero(range, e, range_cnr->nsfbegin() + i * nvox);
    }
  }
  if (residuals) {
    for (unsigned int s = 0; s < ndwi; s++) {
      if (!dwi_done[s]) put_residual(sm.GetDwi2GlobalIndexMapping(s), dwi_pmp->InputData(s), dwi_pmp->Predict(s, false));
    }
  }
  if (b0_snr) {
    const size_t n = sm.GetB0Indicies().size();
    float* out = b0_snr->nsfbegin();
    // With fewer than two b0 scans n - 1 is not a usable divisor. The zeros are written explicitly
    // because the container comes from the caller and may hold other values.
    if (n < 2) {
      std::fill(out, out + nvox, 0.0f);
    } else {
      std::vector<float> err(nvox, 0.0f);
      for (unsigned int s = 0; s < n; s++) {
        const PELVAR::volume<float> P = b0_pmp->Predict(s, false);
        const PELVAR::volume<float> O = b0_pmp->InputData(s);
        const float* p = P.fbegin();
        const float* o = O.fbegin();
        for (size_t v = 0; v < nvox; v++) {
          const float d = p[v] - o[v];
          err[v] += d * d;
        }
      }
      const float fn1 = static_cast<float>(n - 1);
      for (size_t v = 0; v < nvox; v++) err[v] = std::sqrt(err[v] / fn1);
      // The prediction for the first b0 scan serves as the signal. Where it is 100 and three scans
      // leave residuals of -2, 2 and 0, the noise is sqrt(8 / 2) = 2 and the map holds 50.
      const PELVAR::volume<float> P0 = b0_pmp->Predict(0, false);
      divide_or_zero(std::vector<float>(P0.fbegin(), P0.fbegin() + nvox), err, out);
    }
  }
  // The b0 residuals are computed on their own rather than in the loop above, because that loop is
  // skipped when no map is asked for or when there is only one b0.
  if (residuals) {
    for (unsigned int s = 0; s < sm.NScans(ScanType::b0); s++) {
      put_residual(sm.Getb02GlobalIndexMapping(s), b0_pmp->InputData(s), b0_pmp->Predict(s, false));
    }
  }
} DRAVEL_CATCH("void DRAVEL::CalculateCNRMaps(const DRAVEL::DravelCommandLineOptions &, const DRAVEL::ECScanManager &, std::shared_ptr<PELVAR::volume<float>>, std::shared_ptr<PELVAR::volume<float>>, std::shared_ptr<PELVAR::volume<float>>, std::shared_ptr<PELVAR::volume<float>>)")

} // namespace DRAVEL

// ---------------------------------------------------------------- movement by susceptibility

#include "MoveBySuscCF.h"
#include "orvik/nonlin.h"

namespace DRAVEL {

// Chooses the scans on which the field fit is based. A volume-based run takes every scan of a
// registered type, listed by its position within the type; a slice-to-volume run takes those that
// FindStillVolumes picks for the fitted movement parameters. A type that is not registered leaves
// its list empty. Both lists are cleared first, so earlier contents are lost.
void MoveBySuscVolumes(const DravelCommandLineOptions& clo, const ECScanManager& sm, std::vector<unsigned int>& b0s,
                       std::vector<unsigned int>& dwis) try
{
  b0s.clear();
  dwis.clear();
  if (clo.IsSliceToVol()) {
    const s2vQuant q(sm, 1.0, 1.0);
    if (clo.Registerb0()) b0s = q.FindStillVolumes(ScanType::b0, clo.MoveBySuscParam());
    if (clo.RegisterDWI()) dwis = q.FindStillVolumes(ScanType::DWI, clo.MoveBySuscParam());
  } else {
    if (clo.Registerb0())
      for (unsigned int i = 0; i < sm.NScans(ScanType::b0); i++) b0s.push_back(i);
    if (clo.RegisterDWI())
      for (unsigned int i = 0; i < sm.NScans(ScanType::DWI); i++) dwis.push_back(i);
  }
} DRAVEL_CATCH("void DRAVEL::MoveBySuscVolumes(const DRAVEL::DravelCommandLineOptions &, const DRAVEL::ECScanManager &, std::vector<unsigned int> &, std::vector<unsigned int> &)")

unsigned int MoveBySuscIterationsPerInterleave(const DravelCommandLineOptions& clo)
{
  // Integer division plus one gives each interleave at least one iteration, and the total may
  // exceed the setting: 10 iterations over 3 interleaves become 4 each, 12 in all, and 2 over 3
  // become 1 each. The number of interleaves must not be 0.
  return clo.MoveBySuscNiter() / clo.N_MBS_Interleaves() + 1;
}

namespace {

// Makes the settings for one call of nonlin: Levenberg-Marquardt from the point start, switched to
// the LM_GN variant after construction. niter limits that one call, so an interleaved run passes
// the share of a single interleave.
std::unique_ptr<ORVIK::NonlinParam> mbs_nonlin_settings(const MoveBySuscCF& cf, const NEWMAT::ColumnVector& start,
                                                        unsigned int niter)
{
  auto np = std::make_unique<ORVIK::NonlinParam>(static_cast<int>(cf.NPar()), ORVIK::NL_LM, start, false, false, false,
                                                 false, 200, 1e-8, 1e-8, 8e-16, ORVIK::VM_BFGS, 1e-4, 10, 50, 0, true,
                                                 ORVIK::CG_PR, 0.001, ORVIK::LM_LM, 1e20, 200, 1e-6, 0.1);
  np->SetMaxIter(niter);
  np->SetGaussNewtonType(ORVIK::LM_GN);
  return np;
}

std::string mbs_cost_text(double c)
{
  std::ostringstream o;
  // 17 significant digits tell any two doubles apart, so costs that print alike are equal.
  o << std::setprecision(17) << c;
  return o.str();
}

} // namespace

// Reads one field per fitted movement parameter and puts it to use twice: each field is set in sm,
// and start keeps the converted values, from which MoveBySusceptibility can work out its starting
// coefficients.
void ReadMoveBySuscStartFields(const DravelCommandLineOptions& clo, ECScanManager& sm, PELVAR::volume<float>& start) try
{
  PELVAR::read_volume4D(start, clo.InitMBSFname());
  const std::vector<unsigned int> mbsp = clo.MoveBySuscParam();
  const PELVAR::volume<float>& ima = sm.Scan(0, ScanType::Any).GetIma();
  // Checked before sm is changed, so a file that does not fit leaves its fields as they were.
  if (!PELVAR::samesize(ima, start, 3) || static_cast<size_t>(start.tsize()) != mbsp.size())
    throw DravelException("ReadMoveBySuscStartFields: " + clo.InitMBSFname() + " must have the size of the volumes and one volume per movement parameter");
  // The file is in the unit a run writes (rotations in Hz per degree); the model holds
  // Hz per radian.
  for (size_t k = 0; k < mbsp.size(); k++) {
    PELVAR::volume<float> d(ima.xsize(), ima.ysize(), ima.zsize());
    PELVAR::copybasicproperties(ima, d);
    float* pd = d.nsfbegin();
    float* ps = start.nsfbegin() + static_cast<int64_t>(k) * start.nvoxels();
    // Parameters 3 to 5 are the rotations. A radian is about 57.3 degrees, so 0.1 Hz per degree
    // becomes 5.73 Hz per radian; the other parameters keep their values.
    const float s = (mbsp[k] >= 3 && mbsp[k] <= 5) ? static_cast<float>(180.0 / 3.141592653589793) : 1.0f;
    // The converted value goes into start as well as d, so that the fields in sm and the starting
    // point of the fit share one unit.
    for (int64_t i = 0; i < d.nvoxels(); i++) pd[i] = ps[i] = s * ps[i];
    // k counts volumes of the file and mbsp[k] is the parameter: with parameters {3, 4}, volume 0
    // is the field of parameter 3.
    sm.SetDerivSuscField(mbsp[k], d);
  }
} DRAVEL_CATCH("void DRAVEL::ReadMoveBySuscStartFields(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ECScanManager &, PELVAR::volume<float> &)")

void MoveBySusceptibility(DravelCommandLineOptions& clo, ECScanManager& sm, std::shared_ptr<ReplacementManager>& dwi_rm,
                          const PELVAR::volume<float>* start, Utilities::KelvoProfiler& prof) try
{
  // DoVolumeToVolumeRegistration tests this flag before PolateB0MovPar, so the passes run from
  // here leave that step out.
  sm.SetUseB0sToInformDWIRegistration(false);
  std::vector<unsigned int> b0s, dwis;
  // The choice is made once, before the loop, so movement updates between interleaves do not
  // change which volumes are fitted.
  MoveBySuscVolumes(clo, sm, b0s, dwis);
  // A given start must be in the units of the model, as ReadMoveBySuscStartFields leaves it.
  // Without one the fit starts at the parameters cf already holds.
  auto start_column = [start](const MoveBySuscCF& cf) {
    return start ? NEWMAT::ColumnVector(cf.CoefficientsOfFields(*start)) : NEWMAT::ColumnVector(cf.Par());
  };
  // While the diffusion-weighted scans are still being registered, fields and movement depend on
  // each other. The fit is therefore split into interleaves, each followed by a registration that
  // sees the updated fields.
  if (clo.RegisterDWI()) {
    const unsigned int niter = MoveBySuscIterationsPerInterleave(clo);
    const unsigned int nil = clo.N_MBS_Interleaves();
    unsigned int s2vi = 0;
    if (clo.IsSliceToVol()) {
      // The last of the non-zero movement model orders is used, with its own lambda and iteration
      // count. These are read before SetS2VParam changes them in clo. clo belongs to the caller,
      // so the new settings remain after the return.
      s2vi = clo.NumOfNonZeroMovementModelOrder() - 1;
      const unsigned int order = clo.MovementModelOrder(s2vi);
      const double lambda = clo.S2V_Lambda(s2vi);
      const unsigned int s2v_niter = clo.S2V_NIter(s2vi) / nil + 1;
      sm.SetMovementModelOrder(order);
      sm.Set_S2V_Lambda(lambda);
      clo.SetS2VParam(order, static_cast<float>(lambda), 0.0f, s2v_niter);
    } else {
      // The rounding is that of MoveBySuscIterationsPerInterleave: 5 iterations over 2 interleaves
      // become 3 in each. Smoothing is set to 0, and the change stays in the caller's clo.
      clo.SetNIterAndFWHM(clo.NIter() / nil + 1, std::vector<float>(1, 0.0f));
    }
    // One object lives through all interleaves and is built only after the movement settings above
    // are in place.
    MoveBySuscCF cf(sm, clo, b0s, dwis, clo.MoveBySuscParam(), clo.MoveBySuscOrder(), clo.MoveBySuscKsp());
    NEWMAT::ColumnVector spar;
    for (unsigned int i = 0; i < nil; i++) {
      verbose(clo, "Running interleave " + std::to_string(i + 1) + " of MBS");
      // Only the first interleave uses the given start. Each later one goes on from the parameters
      // saved in spar after the previous fit.
      if (i == 0) spar = start_column(cf);
      cf.SetLambda(clo.MoveBySuscLambda());
      const std::unique_ptr<ORVIK::NonlinParam> np = mbs_nonlin_settings(cf, spar, niter);
      {
        ProfilerEntry t(prof, "Calling nonlin for MBS");
        // The optimiser starts at spar, so this value comes from the same sums it uses.
        if (clo.Verbose()) verbose(clo, "MBS cost at the start of interleave " + std::to_string(i + 1) + ": " + mbs_cost_text(cf.cf(spar)));
        ORVIK::nonlin(*np, cf);
        if (clo.Verbose()) verbose(clo, "MBS cost at the end of interleave " + std::to_string(i + 1) + ": " + mbs_cost_text(np->CF()));
      }
      spar = cf.Par();
      if (clo.IsSliceToVol()) {
        verbose(clo, "Running slice-to-vol interleaved with MBS");
        ProfilerEntry t(prof, "Calling DoSliceToVolumeRegistration as part of MBS");
        // The false turns outlier detection off, so this pass only updates movement and carries
        // the manager through.
        dwi_rm = DoSliceToVolumeRegistration(clo, s2vi, false, sm, dwi_rm);
        sm.ApplyLocationReference();
      } else {
        verbose(clo, "Running vol-to-vol interleaved with MBS");
        ProfilerEntry t(prof, "Calling DoVolumeToVolumeRegistration as part of MBS");
        // The volume stage takes no manager, so the one it builds during its own detection
        // replaces dwi_rm.
        dwi_rm = DoVolumeToVolumeRegistration(clo, sm);
        sm.ApplyLocationReference();
      }
      // The scans moved: the cached sums belong to the old movement.
      cf.ResetCache();
    }
    // The fields are written once, after the last interleave. Second-order fields exist only for
    // an order above 1.
    cf.WriteFirstOrderFields(clo.MoveBySuscFirstOrderFname());
    if (clo.MoveBySuscOrder() > 1) cf.WriteSecondOrderFields(clo.MoveBySuscSecondOrderFname());
  } else {
    // Without diffusion-weighted registration there is nothing to alternate with, so a single fit
    // gets the full iteration count, and clo is left unchanged.
    MoveBySuscCF cf(sm, clo, b0s, dwis, clo.MoveBySuscParam(), clo.MoveBySuscOrder(), clo.MoveBySuscKsp());
    const NEWMAT::ColumnVector spar = start_column(cf);
    cf.SetLambda(clo.MoveBySuscLambda());
    const std::unique_ptr<ORVIK::NonlinParam> np = mbs_nonlin_settings(cf, spar, clo.MoveBySuscNiter());
    {
      ProfilerEntry t(prof, "Calling nonlin for MBS");
      ORVIK::nonlin(*np, cf);
    }
    cf.WriteFirstOrderFields(clo.MoveBySuscFirstOrderFname());
    if (clo.MoveBySuscOrder() > 1) cf.WriteSecondOrderFields(clo.MoveBySuscSecondOrderFname());
  }
} DRAVEL_CATCH("void DRAVEL::MoveBySusceptibility(DRAVEL::DravelCommandLineOptions &, DRAVEL::ECScanManager &, std::shared_ptr<DRAVEL::ReplacementManager> &, const PELVAR::volume<float> *, Utilities::KelvoProfiler &)")

} // namespace DRAVEL
