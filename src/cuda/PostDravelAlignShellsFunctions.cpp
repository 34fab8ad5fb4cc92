// dravel_gpu's mean scans (unwarped on the device) and mutual-information shell
// alignment (each cost evaluated on the device).
#define DRAVEL_WRAP_FILE "PostDravelAlignShellsFunctions.cpp"
#include "PostDravelAlignShellsFunctions.h"

#include <cstdio>
#include <iostream>
#include <utility>
#include <vector>

#include "DravelException.h"
#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "cuda/DravelGpuUtils.h"

namespace DRAVEL {

namespace {

// A volume of the geometry of scan 0 with trilinear interpolation, set to 1.
PELVAR::volume<float> unit_mask(const ECScanManager& sm)
{
  // The copy of scan 0 supplies only the geometry. Its voxel values are all overwritten with 1
  // below, so the result does not depend on what scan 0 contains.
  PELVAR::volume<float> m = sm.Scan(0, ScanType::Any).GetIma();
  DravelUtils::SetTrilinearInterp(m);
  m = 1.0f;
  return m;
}

// Scan g (global index) unwarped on the device from its current data, its valid
// voxels into mask.
PELVAR::volume<float> unwarped(const ECScanManager& sm, unsigned int g, PELVAR::volume<float>& mask)
{
  // The scan and its field are both asked for with g and ScanType::Any, so that g counts over the
  // same list in both calls; mixing scan types here would pair a scan with another scan's field.
  // The bias field takes no index and is the same for every g.
  return DravelGpuUtils::GetUnwarpedScan(sm.Scan(g, ScanType::Any), sm.GetSuscHzOffResField(g, ScanType::Any),
                                         sm.GetBiasField(), false, &mask);
}

} // namespace

// Unwarps the scans at positions first_index to last_index - 1 of indx and keeps them apart,
// without summing. Results go by position in the list, not by scan number: with indx = {4, 9} and
// the range 1 to 2, scan 9 ends up in scans[1] and masks[1]. Both vectors must already hold at
// least last_index elements, as nothing is resized here.
void BonvoUtils::get_mean_scan_wrapper(unsigned int first_index, unsigned int last_index, const ECScanManager& sm,
                                       const std::vector<unsigned int>& indx, bool very_verbose,
                                       std::vector<PELVAR::volume<float>>& scans,
                                       std::vector<PELVAR::volume<float>>& masks) try
{
  for (unsigned int i = first_index; i < last_index; i++) {
    if (very_verbose) {
      std::printf("%d ", static_cast<int>(indx[i]));
      // The progress number has no newline after it, so without the flush it could sit in the
      // buffer until much later.
      std::fflush(stdout);
    }
    PELVAR::volume<float> m = unit_mask(sm);
    scans[i] = unwarped(sm, indx[i], m);
    masks[i] = m;
  }
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::get_mean_scan_wrapper(unsigned int, unsigned int, const DRAVEL::ECScanManager &, const std::vector<unsigned int> &, bool, std::vector<PELVAR::volume<float>> &, std::vector<PELVAR::volume<float>> &)")

// The device works one scan at a time on this thread; scans are added in list order.
PELVAR::volume<float> BonvoUtils::get_mean_scan(const DravelCommandLineOptions& clo, const ECScanManager& sm,
                                                const std::vector<unsigned int>& indx,
                                                PELVAR::volume<float>& mask) try
{
  const bool vv = clo.VeryVerbose();
  // Scan 0 lends its geometry to the sum and is then zeroed; it counts towards the mean only if
  // indx lists it.
  PELVAR::volume<float> mean = sm.Scan(0, ScanType::Any).GetIma();
  mean = 0.0f;
  // Ones are the neutral start for the product of the per-scan masks built up in the loop.
  mask = unit_mask(sm);
  if (vv) std::cout << "Calculating shell means" << std::endl << "Scan: " << std::endl;
  for (unsigned int g : indx) {
    if (vv) {
      std::printf("%d ", static_cast<int>(g));
      std::fflush(stdout);
    }
    // A new mask for each scan keeps the valid voxels of one scan from carrying over into the
    // next.
    PELVAR::volume<float> tmpmask = unit_mask(sm);
    // This call also fills tmpmask, so it has to come before the product below.
    mean += unwarped(sm, g, tmpmask);
    // With masks of 0 and 1 the product is an intersection: a voxel valid in two scans but not in
    // a third gives 1 * 1 * 0 = 0 and stays out, whatever scans follow.
    mask *= tmpmask;
  }
  if (vv) std::cout << std::endl;
  // The divisor is the length of the list at every voxel, not the number of scans valid there:
  // values 2, 4 and 6 give 12 / 3 = 4. Voxels outside the mask are divided too, so the mean has to
  // be read together with mask. The list must not be empty.
  mean /= static_cast<float>(indx.size());
  return mean;
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::BonvoUtils::get_mean_scan(const DRAVEL::DravelCommandLineOptions &, const DRAVEL::ECScanManager &, const std::vector<unsigned int> &, PELVAR::volume<float> &)")

// One group after the other, as the device works one scan at a time.
std::vector<PELVAR::volume<float>> BonvoUtils::get_mean_scans(const DravelCommandLineOptions& clo,
                                                              const ECScanManager& sm,
                                                              const std::vector<std::vector<unsigned int>>& groups,
                                                              std::vector<PELVAR::volume<float>>& masks) try
{
  std::vector<PELVAR::volume<float>> means(groups.size());
  // Sized before the loop because get_mean_scan writes through a reference to masks[g]. Earlier
  // contents are dropped, and means[g] and masks[g] both belong to groups[g].
  masks.assign(groups.size(), PELVAR::volume<float>());
  for (size_t g = 0; g < groups.size(); g++) means[g] = get_mean_scan(clo, sm, groups[g], masks[g]);
  return means;
} DRAVEL_CATCH("static std::vector<PELVAR::volume<float>> DRAVEL::BonvoUtils::get_mean_scans(const DRAVEL::DravelCommandLineOptions &, const DRAVEL::ECScanManager &, const std::vector<std::vector<unsigned int>> &, std::vector<PELVAR::volume<float>> &)")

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
  // Each registration needs an image to write to, but it is not read here; only the returned
  // parameters are kept.
  PELVAR::volume<float> rima;
  for (unsigned int r = first_reg; r < last_reg; r++) {
    // Kept signed, since -1 stands for b0. The sign has to be tested before any cast to size_t,
    // which would turn -1 into a huge index.
    const int f = regs[r].first;
    const unsigned int s = regs[r].second;
    const PELVAR::volume<float>& ref = f < 0 ? b0 : dwis[static_cast<size_t>(f)];
    // A reference, so the assignment below lands in the caller's storage, which must already have
    // its full size. Job (-1, 2) fills mov_par[2], and job (0, 2) fills cmov_par[0][2].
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
                                       ShellMeans& means, std::vector<double>& grpb,
                                       std::vector<NEWMAT::ColumnVector>& mov_par,
                                       std::vector<std::vector<NEWMAT::ColumnVector>>& cmov_par,
                                       std::vector<NEWMAT::ColumnVector>& mp_for_updates) try
{
  const bool vv = clo.VeryVerbose();
  // Has to come first: the references and the count n below are taken from what this call leaves
  // in means, and the messages read grpb.
  ready_shell_means(clo, sm, means, grpb);
  const PELVAR::volume<float>& b0_mean = means.b0_mean;
  const PELVAR::volume<float>& mask = means.mask;
  const std::vector<PELVAR::volume<float>>& dwi_means = means.dwi_means;
  if (vv) std::cout << "Registering shell means" << std::endl;
  const unsigned int n = static_cast<unsigned int>(dwi_means.size());
  mov_par.assign(n, NEWMAT::ColumnVector());
  // An n x n table of which only the entries [i][j] with i < j get filled; the diagonal and the
  // lower half keep their empty vectors.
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
  // Starting j at i + 1 visits each pair once and never a shell with itself: n = 3 gives (0,1),
  // (0,2) and (1,2). With one shell or none, no pair is registered.
  for (unsigned int i = 0; i < n; i++) {
    for (unsigned int j = i + 1; j < n; j++) {
      const char* to = pe_only ? " along PE to shell " : " to shell ";
      if (vv) std::cout << "Registering shell " << j << to << i << std::endl;
      std::cout.flush();
      if (vv) std::cout << "Registering shell " << grpb[j] << to << grpb[i] << std::endl;
      std::cout.flush();
      if (pe_only) {
        // The earlier shell i is the reference and the later shell j the one registered to it,
        // matching the index order of cmov_par.
        cmov_par[i][j] = register_volumes_along_PE(dwi_means[i], dwi_means[j], mask, pe_dir, rima, 1);
        if (vv) std::cout << "PE-translation = " << format_mp(cmov_par[i][j]) << std::endl;
      }
      else {
        cmov_par[i][j] = register_volumes(dwi_means[i], dwi_means[j], mask, rima, 1);
        if (vv) std::cout << "Movement parameters: " << format_mp(cmov_par[i][j]) << std::endl;
      }
    }
  }
  // Comes last because it combines the finished results of both passes, shell to b0 and shell to
  // shell.
  mp_for_updates = collate_mov_par_estimates_for_use(mov_par, cmov_par, sm.Scan(0, ScanType::Any).GetIma());
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::align_shells_using_MI(const DRAVEL::DravelCommandLineOptions &, bool, const DRAVEL::ECScanManager &, DRAVEL::BonvoUtils::ShellMeans &, std::vector<double> &, std::vector<NEWMAT::ColumnVector> &, std::vector<std::vector<NEWMAT::ColumnVector>> &, std::vector<NEWMAT::ColumnVector> &)")

} // namespace DRAVEL
