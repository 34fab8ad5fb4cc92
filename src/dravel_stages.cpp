#define DRAVEL_WRAP_FILE "dravel.cpp"
#include "dravel_stages.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "DravelException.h"
#include "DravelUtils.h"
#include "orvik/asciimatrix.h"
#include "utils/profiler.h"

namespace DRAVEL {

namespace {

void verbose(const DravelCommandLineOptions& clo, const std::string& msg)
{
  if (clo.Verbose()) std::cout << msg << std::endl;
}

// Closes a profiler entry on every way out of a scope.
class ProfilerEntry
{
public:
  ProfilerEntry(Utilities::KelvoProfiler& prof, const std::string& name) : _prof(prof), _key(prof.StartEntry(name)) {}
  ~ProfilerEntry() { _prof.EndEntry(_key); }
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
  const std::vector<unsigned int> i2i = sm.GetDwi2GlobalIndexMapping();
  rm.WriteReport(i2i, clo.OLReportFname(), true);
  rm.WriteMatrixReport(i2i, sm.NScans(ScanType::Any), clo.OLMapReportFname(true), clo.OLNStDevMapReportFname(true),
                       clo.OLNSqrStDevMapReportFname(true), true);
}

// A mask of the geometry of vol, trilinear, 1 everywhere: each predictor load replaces
// it with the common valid-voxel mask of the scans.
PELVAR::volume<float> prediction_mask(const PELVAR::volume<float>& vol)
{
  PELVAR::volume<float> mask = vol;
  DravelUtils::SetTrilinearInterp(mask);
  mask = 1.0f;
  return mask;
}

} // namespace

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
  static Utilities::KelvoProfiler prof("_dravel.cpp_DoVolumeToVolumeRegistration");
  ProfilerEntry total(prof, "Total");
  std::shared_ptr<ReplacementManager> dwi_rm;
  if (clo.IsDiffusion()) {
    NEWMAT::Matrix b0_mss, b0_ph, dwi_mss, dwi_ph;
    if (clo.NIter() && clo.Registerb0() && sm.NScans(ScanType::b0) > 1) {
      ProfilerEntry e(prof, "b0");
      verbose(clo, "Running Register");
      Register(clo, ScanType::b0, clo.NIter(), clo.FWHM(), clo.b0_SecondLevelModel(), false, sm, nullptr, b0_mss,
               b0_ph);
      if (clo.IsSliceToVol()) {
        if (clo.ShapeReferencesSet()) {
          verbose(clo, "Setting user requested scan " + std::to_string(clo.B0ShapeReference()) +
                           " as b0 shape-reference.");
          sm.SetB0ShapeReference(static_cast<unsigned int>(clo.B0ShapeReference()));
        } else {
          std::vector<unsigned int> cols(sm.NScans(ScanType::b0));
          for (unsigned int j = 0; j < cols.size(); j++) cols[j] = j;
          int j = SmallestMssIndex(b0_mss, b0_mss.Nrows(), cols);
          if (j < 0) j = 0;  // no finite mss at all: the first b0 rather than no volume
          const unsigned int g = sm.Getb02GlobalIndexMapping(static_cast<unsigned int>(j));
          verbose(clo, "Setting scan " + std::to_string(g) + " as b0 shape-reference.");
          sm.SetB0ShapeReference(g);
        }
      }
      verbose(clo, "Running sm.ApplyB0LocationReference");
      sm.ApplyB0LocationReference();
    }
    if (sm.B0sAreInterspersed() && sm.UseB0sToInformDWIRegistration() && clo.Registerb0() && clo.RegisterDWI() &&
        clo.NIter()) {
      verbose(clo, "Running sm.PolateB0MovPar");
      sm.PolateB0MovPar();
    }
    if (clo.NIter() && clo.RegisterDWI()) {
      ProfilerEntry e(prof, "dwi");
      verbose(clo, "Running Register");
      dwi_rm = Register(clo, ScanType::DWI, clo.NIter(), clo.FWHM(), clo.SecondLevelModel(), true, sm, nullptr,
                        dwi_mss, dwi_ph);
      if (clo.IsSliceToVol()) {
        if (clo.ShapeReferencesSet()) {
          for (unsigned int i = 0; i < sm.NoOfShells(ScanType::DWI); i++) {
            const std::pair<int, double> ref = clo.ShellShapeReference(i);
            std::ostringstream os;
            os << "Setting user requested scan " << ref.first << " as shell shape-reference for shell " << i
               << " with b-value= " << ref.second;
            verbose(clo, os.str());
            sm.SetShellShapeReference(i, static_cast<unsigned int>(ref.first));
          }
        } else {
          std::vector<double> bvals;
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
          for (unsigned int i = 0; i < i2i.size(); i++) i2i[i] = i;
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
  const unsigned int niter = clo.S2V_NIter(oi);
  if (sm.IsDiffusion()) {
    NEWMAT::Matrix b0_mss, b0_ph, dwi_mss, dwi_ph;
    if (niter && clo.Registerb0() && sm.NScans(ScanType::b0) > 1) {
      ProfilerEntry e(prof, "b0");
      verbose(clo, "Running Register");
      Register(clo, ScanType::b0, niter, clo.S2V_FWHM(oi), clo.b0_SecondLevelModel(), false, sm, nullptr, b0_mss,
               b0_ph);
      verbose(clo, "Running sm.ApplyB0ShapeReference");
      sm.ApplyB0ShapeReference();
      verbose(clo, "Running sm.ApplyB0LocationReference");
      sm.ApplyB0LocationReference();
    }
    if (niter && clo.RegisterDWI()) {
      ProfilerEntry e(prof, "dwi");
      verbose(clo, "Running Register");
      dwi_rm = Register(clo, ScanType::DWI, niter, clo.S2V_FWHM(oi), clo.SecondLevelModel(), dol, sm, dwi_rm,
                        dwi_mss, dwi_ph);
      verbose(clo, "Running sm.ApplyShellShapeReference");
      for (unsigned int i = 0; i < sm.NoOfShells(ScanType::DWI); i++) sm.ApplyShellShapeReference(i);
      verbose(clo, "Running sm.ApplyDWILocationReference");
      sm.ApplyDWILocationReference();
    }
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
  PELVAR::volume<float> mask = prediction_mask(sm.Scan(0, ScanType::DWI).GetIma());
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
    pmp = LoadPredictionMaker(clo, ScanType::DWI, sm, 0, 0.0f, mask);
  }
  DiffStatsVector stats(sm.NScans(ScanType::DWI));
  const bool add_noise = clo.AddNoiseToReplacements();
  {
    ProfilerEntry e(prof, "DetectOutliers");
    stats = DetectOutliers(clo, ScanType::DWI, pmp, mask, sm, *rm);
  }
  {
    ProfilerEntry e(prof, "ReplaceOutliers");
    ReplaceOutliers(clo, ScanType::DWI, pmp, mask, *rm, add_noise, sm);
  }
  return rm;
} DRAVEL_CATCH("std::shared_ptr<DRAVEL::ReplacementManager> DRAVEL::FinalOLCheck(const DRAVEL::DravelCommandLineOptions &, std::shared_ptr<DRAVEL::ReplacementManager>, DRAVEL::ECScanManager &)")

std::vector<double> GetPredictionsForResampling(const DravelCommandLineOptions& clo, ScanType st,
                                                const ECScanManager& sm, PELVAR::volume<float>& pred) try
{
  static Utilities::KelvoProfiler prof("_dravel.cpp_GetPredictionsForResampling");
  ProfilerEntry total(prof, "Total");
  const PELVAR::volume<float>& first = sm.Scan(0, st).GetIma();
  pred.reinitialize(first.xsize(), first.ysize(), first.zsize(), sm.NScans(st));
  PELVAR::copybasicproperties(first, pred);
  PELVAR::volume<float> mask = prediction_mask(first);
  // The predictions for resampling use the hyperparameters as estimated.
  DravelCommandLineOptions lclo = clo;
  if (lclo.HyParFudgeFactor() != 1.0) lclo.SetHyParFudgeFactor(1.0);
  std::vector<double> hypar;
  if (st == ScanType::b0 || st == ScanType::Any) {
    std::shared_ptr<DWIPredictionMaker> pmp = LoadPredictionMaker(lclo, ScanType::b0, sm, 0, 0.0f, mask);
    for (unsigned int s = 0; s < sm.NScans(ScanType::b0); s++) {
      const unsigned int t = st == ScanType::b0 ? s : sm.Getb02GlobalIndexMapping(s);
      pred[t] = pmp->Predict(s, true);
    }
  }
  if (st == ScanType::DWI || st == ScanType::Any) {
    std::shared_ptr<DWIPredictionMaker> pmp = LoadPredictionMaker(lclo, ScanType::DWI, sm, 0, 0.0f, mask);
    hypar = pmp->GetHyperPar();
    for (unsigned int s = 0; s < sm.NScans(ScanType::DWI); s++) {
      const unsigned int t = st == ScanType::DWI ? s : sm.GetDwi2GlobalIndexMapping(s);
      pred[t] = pmp->Predict(s, true);
    }
  }
  return hypar;
} DRAVEL_CATCH("std::vector<double> DRAVEL::GetPredictionsForResampling(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, const DRAVEL::ECScanManager &, PELVAR::volume<float> &)")

} // namespace DRAVEL

// ---------------------------------------------------------------- movement by susceptibility

#include "MoveBySuscCF.h"
#include "orvik/nonlin.h"

namespace DRAVEL {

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
  return clo.MoveBySuscNiter() / clo.N_MBS_Interleaves() + 1;
}

namespace {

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

} // namespace

void MoveBySusceptibility(DravelCommandLineOptions& clo, ECScanManager& sm, std::shared_ptr<ReplacementManager>& dwi_rm,
                          const PELVAR::volume<float>* start, Utilities::KelvoProfiler& prof) try
{
  sm.SetUseB0sToInformDWIRegistration(false);
  std::vector<unsigned int> b0s, dwis;
  MoveBySuscVolumes(clo, sm, b0s, dwis);
  auto start_column = [start](const MoveBySuscCF& cf) {
    return start ? NEWMAT::ColumnVector(cf.CoefficientsOfFields(*start)) : NEWMAT::ColumnVector(cf.Par());
  };
  if (clo.RegisterDWI()) {
    const unsigned int niter = MoveBySuscIterationsPerInterleave(clo);
    const unsigned int nil = clo.N_MBS_Interleaves();
    unsigned int s2vi = 0;
    if (clo.IsSliceToVol()) {
      s2vi = clo.NumOfNonZeroMovementModelOrder() - 1;
      const unsigned int order = clo.MovementModelOrder(s2vi);
      const double lambda = clo.S2V_Lambda(s2vi);
      const unsigned int s2v_niter = clo.S2V_NIter(s2vi) / nil + 1;
      sm.SetMovementModelOrder(order);
      sm.Set_S2V_Lambda(lambda);
      clo.SetS2VParam(order, static_cast<float>(lambda), 0.0f, s2v_niter);
    } else {
      clo.SetNIterAndFWHM(clo.NIter() / nil + 1, std::vector<float>(1, 0.0f));
    }
    MoveBySuscCF cf(sm, clo, b0s, dwis, clo.MoveBySuscParam(), clo.MoveBySuscOrder(), clo.MoveBySuscKsp());
    NEWMAT::ColumnVector spar;
    for (unsigned int i = 0; i < nil; i++) {
      verbose(clo, "Running interleave " + std::to_string(i + 1) + " of MBS");
      if (i == 0) spar = start_column(cf);
      cf.SetLambda(clo.MoveBySuscLambda());
      const std::unique_ptr<ORVIK::NonlinParam> np = mbs_nonlin_settings(cf, spar, niter);
      {
        ProfilerEntry t(prof, "Calling nonlin for MBS");
        ORVIK::nonlin(*np, cf);
      }
      spar = cf.Par();
      if (clo.IsSliceToVol()) {
        verbose(clo, "Running slice-to-vol interleaved with MBS");
        ProfilerEntry t(prof, "Calling DoSliceToVolumeRegistration as part of MBS");
        dwi_rm = DoSliceToVolumeRegistration(clo, s2vi, false, sm, dwi_rm);
        sm.ApplyLocationReference();
      } else {
        verbose(clo, "Running vol-to-vol interleaved with MBS");
        ProfilerEntry t(prof, "Calling DoVolumeToVolumeRegistration as part of MBS");
        dwi_rm = DoVolumeToVolumeRegistration(clo, sm);
        sm.ApplyLocationReference();
      }
      // The scans moved: the cached sums belong to the old movement.
      cf.ResetCache();
    }
    cf.WriteFirstOrderFields(clo.MoveBySuscFirstOrderFname());
    if (clo.MoveBySuscOrder() > 1) cf.WriteSecondOrderFields(clo.MoveBySuscSecondOrderFname());
  } else {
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
