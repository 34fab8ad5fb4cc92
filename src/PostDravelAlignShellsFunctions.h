// Alignment of the diffusion-weighted shells with the b0 volumes after a registration
// stage: each shell's mean is registered to the mean b0 (minus the symmetric mutual
// information, simplex search), optionally the movement differences between b0 volumes
// and their diffusion-weighted neighbours are averaged, the estimates are reported and,
// when asked, folded into the movement of every volume of the shell.
#ifndef PostDravelAlignShellsFunctions_h
#define PostDravelAlignShellsFunctions_h

#include <string>
#include <utility>
#include <vector>

#include "DravelCommandLineOptions.h"
#include "DravelException.h"
#include "ECScanClasses.h"
#include "lintaro/lintaro.h"
#include "pelvar/pelvar.h"

namespace DRAVEL {

// Estimates have 6 elements (x, y, z translation in mm, x, y, z rotation in radians) or
// 1 (translation in mm along the phase-encode axis). Per-shell vectors follow the order
// of ECScanManager::GetShellIndicies.
class BonvoUtils
{
public:
  // ---- the stage ---------------------------------------------------------------------
  static void PostDravelAlignShells(const DravelCommandLineOptions& clo, bool upe, ECScanManager& sm);
  // One translation along the phase-encode axis per shell; nothing at all when phase
  // encoding runs along x in some volumes and along y in others.
  static void PostDravelAlignShellsAlongPE(const DravelCommandLineOptions& clo, bool upe, ECScanManager& sm);
  // The mean b0, the shell means and their common mask as one set, with the shell
  // b-values; ready once made from the scans as they are.
  struct ShellMeans
  {
    bool ready = false;
    std::vector<double> grpb;
    PELVAR::volume<float> b0_mean, mask;
    std::vector<PELVAR::volume<float>> dwi_means;
  };
  // The same two calls registering the means in means, made first unless ready. A call
  // that updates the scans' movement leaves means not ready, since the means of the
  // moved scans differ; one that only reports leaves them for the next call.
  static void PostDravelAlignShells(const DravelCommandLineOptions& clo, bool upe, ECScanManager& sm,
                                    ShellMeans& means);
  static void PostDravelAlignShellsAlongPE(const DravelCommandLineOptions& clo, bool upe, ECScanManager& sm,
                                           ShellMeans& means);

  // ---- estimators --------------------------------------------------------------------
  // Mean movement difference between each diffusion-weighted volume and the b0 volumes
  // next to it, per group; grpb receives the b-values of all groups, b0 group first.
  static void align_shells_using_interspersed_B0_scans(const DravelCommandLineOptions& clo, const ECScanManager& sm,
                                                       std::vector<double>& grpb,
                                                       std::vector<NEWMAT::ColumnVector>& mov_par,
                                                       std::vector<NEWMAT::ColumnVector>& mp_for_updates);
  // Shell means registered to the mean b0 (mov_par) and to each other (cmov_par[f][s],
  // f < s: shell s onto shell f); grpb receives the shell b-values.
  static void align_shells_using_MI(const DravelCommandLineOptions& clo, bool pe_only, const ECScanManager& sm,
                                    std::vector<double>& grpb, std::vector<NEWMAT::ColumnVector>& mov_par,
                                    std::vector<std::vector<NEWMAT::ColumnVector>>& cmov_par,
                                    std::vector<NEWMAT::ColumnVector>& mp_for_updates);
  // The same from the means in means, made here first unless they are ready.
  static void align_shells_using_MI(const DravelCommandLineOptions& clo, bool pe_only, const ECScanManager& sm,
                                    ShellMeans& means, std::vector<double>& grpb,
                                    std::vector<NEWMAT::ColumnVector>& mov_par,
                                    std::vector<std::vector<NEWMAT::ColumnVector>>& cmov_par,
                                    std::vector<NEWMAT::ColumnVector>& mp_for_updates);
  // The mean b0, the shell means (spline interpolation) and the product of all their
  // valid-voxel masks (trilinear); grpb receives the shell b-values.
  static void get_shell_means(const DravelCommandLineOptions& clo, const ECScanManager& sm, std::vector<double>& grpb,
                              PELVAR::volume<float>& b0_mean, std::vector<PELVAR::volume<float>>& dwi_means,
                              PELVAR::volume<float>& mask);
  // The mean of the listed scans (global indices) unwarped into model space; mask
  // receives the product of their valid-voxel masks. Scans are added in list order.
  static PELVAR::volume<float> get_mean_scan(const DravelCommandLineOptions& clo, const ECScanManager& sm,
                                             const std::vector<unsigned int>& indx, PELVAR::volume<float>& mask);
  // get_mean_scan of each group, masks[g] receiving group g's mask: the same values.
  static std::vector<PELVAR::volume<float>> get_mean_scans(const DravelCommandLineOptions& clo,
                                                           const ECScanManager& sm,
                                                           const std::vector<std::vector<unsigned int>>& groups,
                                                           std::vector<PELVAR::volume<float>>& masks);
  // The rigid movement that carries ima onto ref within mask; rima receives ima moved.
  // nthr: threads each cost evaluation may use (the estimate does not depend on it).
  static NEWMAT::ColumnVector register_volumes(const PELVAR::volume<float>& ref, const PELVAR::volume<float>& ima,
                                               const PELVAR::volume<float>& mask, PELVAR::volume<float>& rima,
                                               unsigned int nthr = 1);
  static NEWMAT::ColumnVector register_volumes_along_PE(const PELVAR::volume<float>& ref,
                                                        const PELVAR::volume<float>& ima,
                                                        const PELVAR::volume<float>& mask, unsigned int pe_dir,
                                                        PELVAR::volume<float>& rima, unsigned int nthr = 1);
  // The estimates to apply: the direct ones.
  static std::vector<NEWMAT::ColumnVector>
  collate_mov_par_estimates_for_use(const std::vector<NEWMAT::ColumnVector>& mp,
                                    const std::vector<std::vector<NEWMAT::ColumnVector>>& cmp,
                                    const PELVAR::volume<float>& ima);
  // Each listed scan's movement M becomes M A^-1, A the rigid matrix of the correction.
  static void update_mov_par_estimates(const NEWMAT::ColumnVector& mp, const std::vector<unsigned int>& indx,
                                       ECScanManager& sm);

  // ---- reports -------------------------------------------------------------------------
  static void write_post_dravel_align_shells_report(const std::vector<NEWMAT::ColumnVector>& mi_dmp,
                                                    const std::vector<NEWMAT::ColumnVector>& mi_ump,
                                                    const std::vector<std::vector<NEWMAT::ColumnVector>>& mi_cmp,
                                                    const std::vector<NEWMAT::ColumnVector>& b0_dmp,
                                                    const std::vector<NEWMAT::ColumnVector>& b0_ump,
                                                    const std::vector<double>& grpb, bool upe,
                                                    const DravelCommandLineOptions& clo);
  static void write_post_dravel_align_shells_along_PE_report(const std::vector<NEWMAT::ColumnVector>& mi_dmp,
                                                             const std::vector<NEWMAT::ColumnVector>& mi_ump,
                                                             const std::vector<std::vector<NEWMAT::ColumnVector>>& mi_cmp,
                                                             const std::vector<double>& grpb, bool upe,
                                                             const DravelCommandLineOptions& clo);
  static std::string format_mp(const NEWMAT::ColumnVector& mp);
  // The cost between the mean b0 and each shell mean over a grid of movements, one file
  // per shell: bfname + "_b0_b" + the b-value to the nearest 100.
  static void WritePostDravelBetweenShellMIValues(const DravelCommandLineOptions& clo, const ECScanManager& sm,
                                                  const std::vector<unsigned int>& n, const std::vector<double>& first,
                                                  const std::vector<double>& last, const std::string& bfname);
  // Grid of n(k) values from first(k) to last(k) per parameter (rotations in degrees).
  static void write_between_shell_MI_values(const PELVAR::volume<float>& ref, const PELVAR::volume<float>& ima,
                                            const PELVAR::volume<float>& mask, const std::string& fname,
                                            const std::vector<unsigned int>& n, const std::vector<double>& first,
                                            const std::vector<double>& last);

  // ---- thread bodies -------------------------------------------------------------------
  // Unwarps the scans at positions [first_index, last_index) of indx into slots of
  // scans and masks (one per position), for the caller to add up in order.
  static void get_mean_scan_wrapper(unsigned int first_index, unsigned int last_index, const ECScanManager& sm,
                                    const std::vector<unsigned int>& indx, bool very_verbose,
                                    std::vector<PELVAR::volume<float>>& scans,
                                    std::vector<PELVAR::volume<float>>& masks);
  // Runs registration jobs [first_reg, last_reg): (-1, s) shell s to the b0 mean, (f, s)
  // shell s to shell f; each registration's evaluations may use nthr threads.
  static void register_volumes_wrapper(unsigned int first_reg, unsigned int last_reg,
                                       const std::vector<std::pair<int, unsigned int>>& regs, bool pe_only,
                                       unsigned int pe_dir, const PELVAR::volume<float>& b0,
                                       const std::vector<PELVAR::volume<float>>& dwis,
                                       const PELVAR::volume<float>& mask, const std::vector<double>& grpb, bool vv,
                                       std::vector<NEWMAT::ColumnVector>& mov_par,
                                       std::vector<std::vector<NEWMAT::ColumnVector>>& cmov_par,
                                       unsigned int nthr = 1);

private:
  // means made from sm unless ready; grpb receives the shell b-values as get_shell_means
  // gives them.
  static void ready_shell_means(const DravelCommandLineOptions& clo, const ECScanManager& sm, ShellMeans& means,
                                std::vector<double>& grpb);
  // Refuses a set of corrections that lacks a shell or holds a non-finite value.
  static void check_estimates_for_update(const std::vector<NEWMAT::ColumnVector>& mp, const std::vector<double>& grpb,
                                         size_t nshells);
};

} // namespace DRAVEL

#endif
