// dravel_gpu's mean scans and mutual-information shell alignment.
#define DRAVEL_WRAP_FILE "PostDravelAlignShellsFunctions.cpp"
#include "PostDravelAlignShellsFunctions.h"

#include <iostream>
#include <utility>
#include <vector>

#include "DravelException.h"
#include "DravelUtils.h"

namespace DRAVEL {

PELVAR::volume<float> BonvoUtils::get_mean_scan(const DravelCommandLineOptions&, const ECScanManager&,
                                                const std::vector<unsigned int>&, PELVAR::volume<float>&)
{
  throw DravelException("BonvoUtils::get_mean_scan: not implemented yet in dravel_gpu");
}

// Jobs first_reg to last_reg - 1 of regs ((-1, s): shell s to b0; (f, s): shell s to
// shell f), one after the other: one host thread issues all device work.
void BonvoUtils::register_volumes_wrapper(unsigned int first_reg, unsigned int last_reg,
                                          const std::vector<std::pair<int, unsigned int>>& regs, bool pe_only,
                                          unsigned int pe_dir, const PELVAR::volume<float>& b0,
                                          const std::vector<PELVAR::volume<float>>& dwis,
                                          const PELVAR::volume<float>& mask, const std::vector<double>& grpb, bool vv,
                                          std::vector<NEWMAT::ColumnVector>& mov_par,
                                          std::vector<std::vector<NEWMAT::ColumnVector>>& cmov_par,
                                          unsigned int /*nthr*/) try
{
  PELVAR::volume<float> rima;
  for (unsigned int r = first_reg; r < last_reg; r++) {
    const int f = regs[r].first;
    const unsigned int s = regs[r].second;
    const PELVAR::volume<float>& ref = f < 0 ? b0 : dwis[static_cast<size_t>(f)];
    NEWMAT::ColumnVector& out = f < 0 ? mov_par[s] : cmov_par[static_cast<size_t>(f)][s];
    out = pe_only ? register_volumes_along_PE(ref, dwis[s], mask, pe_dir, rima, 1)
                  : register_volumes(ref, dwis[s], mask, rima, 1);
    if (vv) {
      const char* along = pe_only ? " along PE" : "";
      if (f < 0) std::cout << "Registered shell " << grpb[s] << along << " to b0" << std::endl;
      else {
        std::cout << "Registered shell " << s << along << " to shell " << f << std::endl;
        std::cout << "Registered shell " << grpb[s] << along << " to shell " << grpb[static_cast<size_t>(f)] << std::endl;
      }
      std::cout << (pe_only ? "PE-translation = " : "Movement parameters: ") << format_mp(out) << std::endl;
    }
  }
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::register_volumes_wrapper(unsigned int, unsigned int, const std::vector<std::pair<int, unsigned int>> &, bool, unsigned int, const PELVAR::volume<float> &, const std::vector<PELVAR::volume<float>> &, const PELVAR::volume<float> &, const std::vector<double> &, bool, std::vector<NEWMAT::ColumnVector> &, std::vector<std::vector<NEWMAT::ColumnVector>> &, unsigned int)")

// Each shell mean to the b0 mean, then every later shell mean to each earlier one, in
// that order, on the calling thread.
void BonvoUtils::align_shells_using_MI(const DravelCommandLineOptions& clo, bool pe_only, const ECScanManager& sm,
                                       std::vector<double>& grpb, std::vector<NEWMAT::ColumnVector>& mov_par,
                                       std::vector<std::vector<NEWMAT::ColumnVector>>& cmov_par,
                                       std::vector<NEWMAT::ColumnVector>& mp_for_updates) try
{
  const bool vv = clo.VeryVerbose();
  PELVAR::volume<float> b0_mask;
  const std::vector<unsigned int> b0_indx = sm.GetB0Indicies();
  const PELVAR::volume<float> b0_mean = get_mean_scan(clo, sm, b0_indx, b0_mask);
  if (vv) std::cout << "Calculating shell means" << std::endl;
  PELVAR::volume<float> mask = sm.Scan(0, ScanType::Any).GetIma();
  mask = 1.0f;
  std::vector<PELVAR::volume<float>> dwi_means;
  if (sm.IsShelled()) {
    const std::vector<std::vector<unsigned int>> dwi_indx = sm.GetShellIndicies(grpb);
    for (const std::vector<unsigned int>& shell : dwi_indx) {
      PELVAR::volume<float> tmpmask;
      dwi_means.push_back(get_mean_scan(clo, sm, shell, tmpmask));
      mask *= tmpmask;
    }
  }
  mask *= b0_mask;
  for (PELVAR::volume<float>& m : dwi_means) DravelUtils::SetSplineInterp(m);
  DravelUtils::SetTrilinearInterp(mask);
  if (vv) std::cout << "Registering shell means" << std::endl;
  const unsigned int n = static_cast<unsigned int>(dwi_means.size());
  mov_par.assign(n, NEWMAT::ColumnVector());
  cmov_par.assign(n, std::vector<NEWMAT::ColumnVector>(n));
  const unsigned int pe_dir = sm.HasPEinX() ? 0 : 1;
  PELVAR::volume<float> rima;
  for (unsigned int i = 0; i < n; i++) {
    if (pe_only) {
      if (vv) std::cout << "Registering shell " << grpb[i] << " along PE to b0" << std::endl;
      mov_par[i] = register_volumes_along_PE(b0_mean, dwi_means[i], mask, pe_dir, rima, 1);
      if (vv) std::cout << "PE-translation = " << format_mp(mov_par[i]) << std::endl;
    }
    else {
      if (vv) std::cout << "Registering shell " << grpb[i] << " to b0" << std::endl;
      mov_par[i] = register_volumes(b0_mean, dwi_means[i], mask, rima, 1);
      if (vv) std::cout << "Movement parameters: " << format_mp(mov_par[i]) << std::endl;
    }
  }
  for (unsigned int i = 0; i < n; i++) {
    for (unsigned int j = i + 1; j < n; j++) {
      const char* to = pe_only ? " along PE to shell " : " to shell ";
      if (vv) std::cout << "Registering shell " << j << to << i << std::endl;
      std::cout.flush();
      if (vv) std::cout << "Registering shell " << grpb[j] << to << grpb[i] << std::endl;
      std::cout.flush();
      if (pe_only) {
        cmov_par[i][j] = register_volumes_along_PE(dwi_means[i], dwi_means[j], mask, pe_dir, rima, 1);
        if (vv) std::cout << "PE-translation = " << format_mp(cmov_par[i][j]) << std::endl;
      }
      else {
        cmov_par[i][j] = register_volumes(dwi_means[i], dwi_means[j], mask, rima, 1);
        if (vv) std::cout << "Movement parameters: " << format_mp(cmov_par[i][j]) << std::endl;
      }
    }
  }
  mp_for_updates = collate_mov_par_estimates_for_use(mov_par, cmov_par, sm.Scan(0, ScanType::Any).GetIma());
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::align_shells_using_MI(const DRAVEL::DravelCommandLineOptions &, bool, const DRAVEL::ECScanManager &, std::vector<double> &, std::vector<NEWMAT::ColumnVector> &, std::vector<std::vector<NEWMAT::ColumnVector>> &, std::vector<NEWMAT::ColumnVector> &)")

} // namespace DRAVEL
