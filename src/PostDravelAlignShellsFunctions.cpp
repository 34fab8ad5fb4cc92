/*
 * Estimates how far each diffusion-weighted shell sits from the b0 volumes, reports the result
 * and, on request, folds it into the movement of every scan in the shell. The two stage entry
 * points share one path: estimates are collected per shell, written to a report, checked as a
 * complete set and only then applied. Shell means are costly shared state, carried between calls
 * in a ShellMeans whose ready flag must drop before scan movement changes. Per-shell vectors are
 * matched to b-values and scan lists purely by index, so their order has to agree throughout. A
 * separate path tabulates the registration cost over a grid of movements.
 */
#include "PostDravelAlignShellsFunctions.h"

#include "utils/atomic_file.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

#include "DravelUtils.h"
#include "PostDravelCF.h"
#include "orvik/nonlin.h"
#include "sarnet/movpar.h"

namespace DRAVEL {

namespace {

// Degrees in the report files and grids use this value of pi; the console uses the full one.
const double kReportPi = 3.14159;

// Writes body's text to a temporary file beside fname and renames it onto fname when
// complete; any failure leaves no file under fname and names it in the error.
void write_text_file(const std::string& fname, const std::function<void(std::ostream&)>& body)
{
  // Exceptions raised while body produces its text end up here as well as file errors. An
  // out-of-range grpb.at() inside a report therefore surfaces as a failure to write fname.
  try {
    Utilities::WriteTextFileAtomically(fname, body);
  } catch (const std::exception&) {
    throw DravelException("BonvoUtils: cannot write file " + fname);
  }
}

// Title, header and values of one six-parameter estimate.
void movement_block(std::ostream& os, const std::string& title, const NEWMAT::ColumnVector& p)
{
  // Six elements are required because p(1) to p(6) are read below with NEWMAT's 1-based indexing.
  // One-element estimates go through the phase-encode report, which has its own line format.
  if (p.Nrows() != 6) throw DravelException("BonvoUtils: a movement block needs six parameters");
  os << title << std::endl;
  os << std::setw(10) << "x-tr (mm)" << std::setw(10) << "y-tr (mm)" << std::setw(10) << "z-tr (mm)" << std::setw(12)
     << "x-rot (deg)" << std::setw(12) << "y-rot (deg)" << std::setw(12) << "z-rot (deg)" << std::endl;
  // Rotations arrive in radians and are printed in degrees: 0.0174533 gives 180 * 0.0174533 /
  // 3.14159, which prints as 1 at the three digits the report sets. The column widths must match
  // those of the header line above.
  os << std::setw(10) << p(1) << std::setw(10) << p(2) << std::setw(10) << p(3) << std::setw(12)
     << 180.0 * p(4) / kReportPi << std::setw(12) << 180.0 * p(5) / kReportPi << std::setw(12)
     << 180.0 * p(6) / kReportPi << std::endl;
}

std::string shell_title(double b, const char* tail)
{
  std::ostringstream t;
  // A stream of its own gives the title three significant digits whatever the report stream is set
  // to. In the default format 700 stays "700", while 1500 becomes "1.5e+03". The tail has to bring
  // its own leading space.
  t.precision(3);
  t << "Shell " << b << tail;
  return t.str();
}

// A report writer's failure as the one message its callers expect, after printing what
// went wrong (which names the file).
void report_or_replace(const std::string& fname, const std::function<void(std::ostream&)>& body, const char* failure)
{
  try {
    write_text_file(fname, body);
  } catch (const std::exception& e) {
    // The detailed message is printed before it is lost, since the exception thrown next carries
    // just the fixed text in failure.
    std::cout << e.what() << std::endl;
    throw DravelException(failure);
  }
}

} // namespace

// ---- the stage -------------------------------------------------------------------------

void BonvoUtils::check_estimates_for_update(const std::vector<NEWMAT::ColumnVector>& mp,
                                            const std::vector<double>& grpb, size_t nshells) try
{
  // Runs over the shells that exist in the data, not over mp, so a vector that is too short is
  // caught while surplus entries are ignored. With no shells nothing is examined and the check
  // passes.
  for (size_t i = 0; i < nshells; i++) {
    // The b-value is wanted for the message alone, so a missing one is shown as 0 instead of
    // reading past the end of grpb.
    const double b = i < grpb.size() ? grpb[i] : 0.0;
    std::ostringstream what;
    what << "BonvoUtils::PostDravelAlignShells: no usable correction for shell " << i << " (b = " << b << ")";
    // The size test comes first and short-circuits, which keeps mp[i] from being read when shell i
    // has no estimate. One element means a phase-encode translation and six a rigid movement, the
    // two forms update_mov_par_estimates accepts.
    if (i >= mp.size() || (mp[i].Nrows() != 1 && mp[i].Nrows() != 6)) throw DravelException(what.str());
    // NaN can get here from align_shells_using_interspersed_B0_scans, where a group with no b0
    // neighbour ends as 0 / 0. Applied to a scan it would spoil the movement of the whole shell.
    for (int k = 1; k <= mp[i].Nrows(); k++)
      if (!std::isfinite(mp[i](k))) throw DravelException(what.str() + ": the estimate is not finite");
  }
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::check_estimates_for_update(const std::vector<NEWMAT::ColumnVector> &, const std::vector<double> &, size_t)")

void BonvoUtils::PostDravelAlignShells(const DravelCommandLineOptions& clo, bool upe, ECScanManager& sm) try
{
  // This set lives for one call and starts not ready, so the means are made afresh. Callers that
  // want to reuse them between calls pass their own ShellMeans to the other overload.
  ShellMeans means;
  PostDravelAlignShells(clo, upe, sm, means);
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::PostDravelAlignShells(const DRAVEL::DravelCommandLineOptions &, bool, DRAVEL::ECScanManager &)")

void BonvoUtils::PostDravelAlignShellsAlongPE(const DravelCommandLineOptions& clo, bool upe, ECScanManager& sm) try
{
  ShellMeans means;
  PostDravelAlignShellsAlongPE(clo, upe, sm, means);
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::PostDravelAlignShellsAlongPE(const DRAVEL::DravelCommandLineOptions &, bool, DRAVEL::ECScanManager &)")

void BonvoUtils::PostDravelAlignShells(const DravelCommandLineOptions& clo, bool upe, ECScanManager& sm,
                                       ShellMeans& means) try
{
  const bool vv = clo.VeryVerbose();
  std::vector<double> grpb;
  std::vector<NEWMAT::ColumnVector> b0_mov_par, b0_mp_for_updates;
  if (sm.B0sAreUsefulForBonvo()) {
    if (vv) std::cout << "Using interspersed b0's to estimate between shell movement" << std::endl;
    // The b0 group comes first in the grpb filled here, so at this point grpb[0] does not belong
    // to the first shell.
    align_shells_using_interspersed_B0_scans(clo, sm, grpb, b0_mov_par, b0_mp_for_updates);
  }
  if (vv) std::cout << "Using MI to estimate between shell movement" << std::endl;
  std::vector<NEWMAT::ColumnVector> mi_mov_par, mi_mp_for_updates;
  std::vector<std::vector<NEWMAT::ColumnVector>> mi_cmov_par;
  // Has to follow the b0 estimator, because for shelled data it replaces grpb with the shell
  // b-values alone. From here on grpb[i] labels element i of both the MI and the b0 estimates, as
  // the report and the update expect.
  align_shells_using_MI(clo, false, sm, means, grpb, mi_mov_par, mi_cmov_par, mi_mp_for_updates);
  write_post_dravel_align_shells_report(mi_mov_par, mi_mp_for_updates, mi_cmov_par, b0_mov_par, b0_mp_for_updates, grpb,
                                        upe, clo);
  if (upe) {
    // When the b0 estimates are selected but the b0 volumes were not useful, this vector is empty.
    // The check below then throws as soon as there is a shell to update, and the MI estimates are
    // not substituted.
    const std::vector<NEWMAT::ColumnVector>& mp_for_updates =
      clo.UseB0sToAlignShellsPostDravel() ? b0_mp_for_updates : mi_mp_for_updates;
    std::vector<double> shell_b;
    // The scan lists come in the same shell order as the estimates, which is what lets index i
    // select both in the update loop. The b-values in shell_b are not used further, since grpb
    // already holds the labels.
    const std::vector<std::vector<unsigned int>> dwi_indx = sm.GetShellIndicies(shell_b);
    // Checks the whole set before the first scan is touched. Testing each shell inside the loop
    // could leave earlier shells moved and later ones not.
    check_estimates_for_update(mp_for_updates, grpb, dwi_indx.size());
    if (vv) {
      for (size_t i = 0; i < mp_for_updates.size(); i++) {
        std::cout << "Parameters for shell " << grpb[i] << " to b0" << std::endl;
        std::cout << "mp_for_updates = " << mp_for_updates[i] << std::endl;
      }
      std::cout << "Updating parameter estimates" << std::endl;
    }
    // Cleared before the loop and not after it, so that an exception halfway through still leaves
    // the means marked as out of date with the partly moved scans.
    means.ready = false;
    for (size_t i = 0; i < dwi_indx.size(); i++) {
      if (vv) std::cout << "Updating parmeter estimates for shell " << i << std::endl;
      update_mov_par_estimates(mp_for_updates[i], dwi_indx[i], sm);
    }
  }
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::PostDravelAlignShells(const DRAVEL::DravelCommandLineOptions &, bool, DRAVEL::ECScanManager &, DRAVEL::BonvoUtils::ShellMeans &)")

void BonvoUtils::PostDravelAlignShellsAlongPE(const DravelCommandLineOptions& clo, bool upe, ECScanManager& sm,
                                              ShellMeans& means) try
{
  // A single translation cannot stand for two different axes. The early return leaves the scans
  // and means untouched and writes no report.
  if (sm.HasPEinXandY()) return;
  const bool vv = clo.VeryVerbose();
  if (vv) std::cout << "Using MI to estimate between shell translation along PE" << std::endl;
  std::vector<double> grpb;
  std::vector<NEWMAT::ColumnVector> mi_mov_par, mi_mp_for_updates;
  std::vector<std::vector<NEWMAT::ColumnVector>> mi_cmov_par;
  // Passing true for pe_only asks for one-element estimates. The report reads them through p(1),
  // and update_mov_par_estimates expands them to six parameters.
  align_shells_using_MI(clo, true, sm, means, grpb, mi_mov_par, mi_cmov_par, mi_mp_for_updates);
  write_post_dravel_align_shells_along_PE_report(mi_mov_par, mi_mp_for_updates, mi_cmov_par, grpb, upe, clo);
  if (upe) {
    std::vector<double> shell_b;
    const std::vector<std::vector<unsigned int>> dwi_indx = sm.GetShellIndicies(shell_b);
    // The MI estimates are the sole candidates here, as this stage has no b0-based alternative.
    // The check again precedes any change to a scan.
    check_estimates_for_update(mi_mp_for_updates, grpb, dwi_indx.size());
    if (vv) {
      for (size_t i = 0; i < mi_mp_for_updates.size(); i++) {
        std::cout << "Parameters for shell " << grpb[i] << " to b0" << std::endl;
        std::cout << "mp_for_updates = " << mi_mp_for_updates[i] << std::endl;
      }
      std::cout << "Updating parameter estimates" << std::endl;
    }
    // As in the six-parameter stage, the flag falls before the first scan moves, so a failure in
    // the loop cannot leave old means looking current.
    means.ready = false;
    for (size_t i = 0; i < dwi_indx.size(); i++) {
      if (vv) std::cout << "Updating parmeter estimates for shell " << i << std::endl;
      update_mov_par_estimates(mi_mp_for_updates[i], dwi_indx[i], sm);
    }
  }
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::PostDravelAlignShellsAlongPE(const DRAVEL::DravelCommandLineOptions &, bool, DRAVEL::ECScanManager &, DRAVEL::BonvoUtils::ShellMeans &)")

void BonvoUtils::align_shells_using_MI(const DravelCommandLineOptions& clo, bool pe_only, const ECScanManager& sm,
                                       std::vector<double>& grpb, std::vector<NEWMAT::ColumnVector>& mov_par,
                                       std::vector<std::vector<NEWMAT::ColumnVector>>& cmov_par,
                                       std::vector<NEWMAT::ColumnVector>& mp_for_updates) try
{
  ShellMeans means;
  align_shells_using_MI(clo, pe_only, sm, means, grpb, mov_par, cmov_par, mp_for_updates);
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::align_shells_using_MI(const DRAVEL::DravelCommandLineOptions &, bool, const DRAVEL::ECScanManager &, std::vector<double> &, std::vector<NEWMAT::ColumnVector> &, std::vector<std::vector<NEWMAT::ColumnVector>> &, std::vector<NEWMAT::ColumnVector> &)")

// The means are made into the caller's grpb as before (it keeps what it held when the
// series is not shelled); ready means give the same values.
void BonvoUtils::ready_shell_means(const DravelCommandLineOptions& clo, const ECScanManager& sm, ShellMeans& means,
                                   std::vector<double>& grpb) try
{
  if (means.ready) {
    // Reuse has to act on grpb exactly as a fresh build would. For unshelled data get_shell_means
    // does not write grpb, so it is left alone here too.
    if (sm.IsShelled()) grpb = means.grpb;
    return;
  }
  get_shell_means(clo, sm, grpb, means.b0_mean, means.dwi_means, means.mask);
  means.grpb = grpb;
  // Set last, so that an exception while the means are being made leaves the set not ready and the
  // next call builds it again.
  means.ready = true;
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::ready_shell_means(const DRAVEL::DravelCommandLineOptions &, const DRAVEL::ECScanManager &, DRAVEL::BonvoUtils::ShellMeans &, std::vector<double> &)")

// ---- estimators ------------------------------------------------------------------------

void BonvoUtils::align_shells_using_interspersed_B0_scans(const DravelCommandLineOptions& /*clo*/,
                                                          const ECScanManager& sm, std::vector<double>& grpb,
                                                          std::vector<NEWMAT::ColumnVector>& mov_par,
                                                          std::vector<NEWMAT::ColumnVector>& mp_for_updates) try
{
  const std::vector<DiffPara> dpv = sm.GetDiffParas(ScanType::Any);
  std::vector<unsigned int> grpi;
  // Afterwards grpi[x] is the group number of scan x in the global numbering, and grpb has one
  // b-value per group. The neighbour search below relies on that same global numbering.
  DravelUtils::GetGroups(dpv, grpi, grpb);
  const std::vector<unsigned int> b0_indx = sm.GetB0Indicies();
  const unsigned int N = sm.NScans(ScanType::Any);
  const int ngrp = static_cast<int>(grpb.size());
  // Group g is stored at index g - 1, which drops the b0 group and lines the result up with the
  // shells: groups 0, 1000 and 2000 give two vectors. The test on ngrp stops ngrp - 1 from turning
  // into a huge size when there are no groups.
  mov_par.assign(ngrp > 1 ? static_cast<size_t>(ngrp - 1) : 0, NEWMAT::ColumnVector(6));
  // Element g of delta and n belongs to group g (group 0, the b0s, is never counted).
  NEWMAT::ColumnVector delta(ngrp), n(ngrp);
  // Each of the six movement parameters is averaged on its own, so the sums and counts are reset
  // for every k.
  for (int k = 1; k <= 6; k++) {
    delta = 0.0;
    n = 0.0;
    auto mp = [&sm, k](unsigned int x) { return sm.Scan(x, ScanType::Any).GetParams(ParametersType::ZeroOrderMovement)(k); };
    // The diffusion-weighted volume x next to b0 volume b adds mp(x) - mp(b) to its group.
    auto pair = [&](unsigned int x, unsigned int b) {
      // Two adjacent b0 volumes say nothing about a shell. The skip also protects the indexing,
      // since b0 scans are in group 0 and NEWMAT vectors have no element 0.
      if (sm.IsB0(x)) return;
      delta(static_cast<int>(grpi[x])) += mp(x) - mp(b);
      n(static_cast<int>(grpi[x])) += 1.0;
    };
    for (unsigned int b : b0_indx) {
      // The bounds are tested before the arithmetic is used, because b is unsigned and b - 1 would
      // wrap for a b0 at position 0. A diffusion-weighted volume between two b0 volumes is counted
      // once for each of them.
      if (b > 0) pair(b - 1, b);
      if (b + 1 < N) pair(b + 1, b);
    }
    // For the sequence b0, shell, b0 with x-translations 0.1, 0.4 and 0.2 mm the differences are
    // 0.3 and 0.2, giving a mean of 0.25 mm. A group without any pair divides zero by zero and is
    // refused later if an update asks for it.
    for (int g = 1; g < ngrp; g++) mov_par[static_cast<size_t>(g - 1)](k) = delta(g) / n(g);
  }
  mp_for_updates = mov_par;
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::align_shells_using_interspersed_B0_scans(const DRAVEL::DravelCommandLineOptions &, const DRAVEL::ECScanManager &, std::vector<double> &, std::vector<NEWMAT::ColumnVector> &, std::vector<NEWMAT::ColumnVector> &)")

namespace {

// Both registrations take their optimiser settings from here and differ just in the number of
// parameters. The caller still has to set the starting simplex with SetStartAmoeba, using a vector
// of npar step sizes.
ORVIK::NonlinParam shell_registration_settings(int npar)
{
  return ORVIK::NonlinParam(npar, ORVIK::NL_NM, NEWMAT::ColumnVector(), false, false, false, false, 200, 1e-8, 1e-8,
                            8e-16, ORVIK::VM_BFGS, 1e-4, 10, 50, 0, true, ORVIK::CG_PR, 1e-3, ORVIK::LM_LM, 1e20, 200,
                            1e-6, 0.1);
}

} // namespace

NEWMAT::ColumnVector BonvoUtils::register_volumes(const PELVAR::volume<float>& ref, const PELVAR::volume<float>& ima,
                                                  const PELVAR::volume<float>& mask, PELVAR::volume<float>& rima,
                                                  unsigned int nthr) try
{
  // This changes interpolation settings on volumes received as const references. When
  // registrations share volumes between threads, the settings must already be in place, which
  // get_shell_means sees to for its means and mask.
  DravelUtils::SetSplineInterp(ima);
  DravelUtils::SetTrilinearInterp(mask);
  ORVIK::NonlinParam nlpar = shell_registration_settings(6);
  NEWMAT::ColumnVector ss(6);
  // About one degree for the rotations: 3.1415 / 180.
  ss(1) = 1.0; ss(2) = 1.0; ss(3) = 1.0;
  ss(4) = 0.01745277777777778; ss(5) = 0.01745277777777778; ss(6) = 0.01745277777777778;
  // The steps follow the parameter order, three translations in mm and then three rotations in
  // radians. Mixing up the units would make the first simplex far too wide or too narrow along
  // some axes.
  nlpar.SetStartAmoeba(ss);
  PostDravelCF ecf(ref, ima, mask, 256);
  ecf.SetNumberOfThreads(nthr);
  ORVIK::nonlin(nlpar, ecf);
  // The moved image is made by the same cost object that was minimised, using the final
  // parameters, so rima corresponds exactly to the returned estimate.
  rima = ecf.GetTransformedIma(nlpar.Par());
  return nlpar.Par();
} DRAVEL_CATCH("static NEWMAT::ColumnVector DRAVEL::BonvoUtils::register_volumes(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, PELVAR::volume<float> &, unsigned int)")

NEWMAT::ColumnVector BonvoUtils::register_volumes_along_PE(const PELVAR::volume<float>& ref,
                                                           const PELVAR::volume<float>& ima,
                                                           const PELVAR::volume<float>& mask, unsigned int pe_dir,
                                                           PELVAR::volume<float>& rima, unsigned int nthr) try
{
  DravelUtils::SetSplineInterp(ima);
  DravelUtils::SetTrilinearInterp(mask);
  // The search has one dimension, so the simplex needs a single step of 1 mm. The axis is fixed by
  // handing pe_dir to the cost function, and the returned vector has one element.
  ORVIK::NonlinParam nlpar = shell_registration_settings(1);
  NEWMAT::ColumnVector ss(1);
  ss(1) = 1.0;
  nlpar.SetStartAmoeba(ss);
  PostDravelCF ecf(ref, ima, mask, 256, pe_dir);
  ecf.SetNumberOfThreads(nthr);
  ORVIK::nonlin(nlpar, ecf);
  rima = ecf.GetTransformedIma(nlpar.Par());
  return nlpar.Par();
} DRAVEL_CATCH("static NEWMAT::ColumnVector DRAVEL::BonvoUtils::register_volumes_along_PE(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, unsigned int, PELVAR::volume<float> &, unsigned int)")

std::vector<NEWMAT::ColumnVector>
BonvoUtils::collate_mov_par_estimates_for_use(const std::vector<NEWMAT::ColumnVector>& mp,
                                              const std::vector<std::vector<NEWMAT::ColumnVector>>& /*cmp*/,
                                              const PELVAR::volume<float>& /*ima*/) try
{
  // The direct estimates pass through unchanged. The shell-to-shell estimates and the image are
  // accepted but have no influence on what is applied.
  return mp;
} DRAVEL_CATCH("static std::vector<NEWMAT::ColumnVector> DRAVEL::BonvoUtils::collate_mov_par_estimates_for_use(const std::vector<NEWMAT::ColumnVector> &, const std::vector<std::vector<NEWMAT::ColumnVector>> &, const PELVAR::volume<float> &)")

void BonvoUtils::update_mov_par_estimates(const NEWMAT::ColumnVector& mp, const std::vector<unsigned int>& indx,
                                          ECScanManager& sm) try
{
  // One volume supplies the geometry for converting parameters to a matrix and back again. Using
  // different geometries for the two directions could alter the parameters even with no correction
  // applied.
  const PELVAR::volume<float>& geom = sm.Scan(0, ScanType::Any).GetIma();
  NEWMAT::Matrix A;
  if (mp.Nrows() == 1) {
    NEWMAT::ColumnVector tmp(6);
    tmp = 0.0;
    // Expands a phase-encode translation to a full movement: 2 mm with phase encoding along y
    // becomes (0, 2, 0, 0, 0, 0). The choice between x and y is sound only for one common axis,
    // which PostDravelAlignShellsAlongPE ensures by returning early otherwise.
    tmp(sm.HasPEinX() ? 1 : 2) = mp(1);
    A = SARNET::MovePar2Matrix(tmp, geom);
  }
  else if (mp.Nrows() == 6) A = SARNET::MovePar2Matrix(mp, geom);
  else throw DravelException("BonvoUtils::update_mov_par_estimates: mp must have 1 or 6 elements");
  for (unsigned int g : indx) {
    const NEWMAT::Matrix iM = sm.Scan(g, ScanType::Any).InverseMovementMatrix();
    // Inverting A * M^-1 gives M * A^-1, so the correction is taken out of the existing movement.
    // With pure x-translations, a movement of 3 mm and a correction of 1 mm give 1 - 3 = -2,
    // inverted to a new movement of 2 mm. Each scan should be listed once, since a repeat would
    // apply the correction again.
    const NEWMAT::Matrix nM = NEWMAT::Matrix(A * iM).i();
    const NEWMAT::ColumnVector nmp = SARNET::Matrix2MovePar(nM, geom);
    sm.Scan(g, ScanType::Any).SetParams(nmp, ParametersType::Movement);
  }
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::update_mov_par_estimates(const NEWMAT::ColumnVector &, const std::vector<unsigned int> &, DRAVEL::ECScanManager &)")

// ---- reports ---------------------------------------------------------------------------

void BonvoUtils::write_post_dravel_align_shells_report(const std::vector<NEWMAT::ColumnVector>& mi_dmp,
                                                       const std::vector<NEWMAT::ColumnVector>& mi_ump,
                                                       const std::vector<std::vector<NEWMAT::ColumnVector>>& mi_cmp,
                                                       const std::vector<NEWMAT::ColumnVector>& b0_dmp,
                                                       const std::vector<NEWMAT::ColumnVector>& b0_ump,
                                                       const std::vector<double>& grpb, bool upe,
                                                       const DravelCommandLineOptions& clo) try
{
  // This option also picks the estimates in PostDravelAlignShells. The two choices must stay in
  // step, or the report would list parameters other than those applied.
  const bool use_b0 = clo.UseB0sToAlignShellsPostDravel();
  report_or_replace(clo.BonvoReportFname(), [&](std::ostream& os) {
    os << "These between shell parameters were calculated using MI between shell means" << std::endl;
    os.precision(3);
    os << "Movement parameters relative b0-shell from direct registration to mean b0" << std::endl;
    for (size_t i = 0; i < mi_dmp.size(); i++) movement_block(os, shell_title(grpb.at(i), " to b0-shell"), mi_dmp[i]);
    os << std::endl << "Relative movement parameters between the shells" << std::endl;
    // Row 0 holds the registrations onto the first shell, and its slot 0 is skipped because a
    // shell is not registered to itself. With three shells this reports 1 to 0 and 2 to 0, but not
    // 2 to 1. No shells means no rows, hence the test for empty.
    const size_t nslots = mi_cmp.empty() ? 0 : mi_cmp[0].size();
    for (size_t i = 1; i < nslots; i++) {
      std::ostringstream t;
      t.precision(3);
      t << "Shell " << grpb.at(i) << " to shell " << grpb.at(0);
      movement_block(os, t.str(), mi_cmp[0][i]);
    }
    os << std::endl << "Deduced movement parameters relative b0-shell" << std::endl;
    for (size_t i = 0; i < mi_ump.size(); i++) movement_block(os, shell_title(grpb.at(i), " to b0-shell"), mi_ump[i]);
    os << std::endl << std::endl;
    // Empty when the b0 volumes were not useful, in which case the section is left out. The b0
    // estimates carry no entry for the b0 group, so index i still matches grpb.
    if (!b0_dmp.empty()) {
      os << "These between shell parameters were calculated using interspersed b0-volumes" << std::endl;
      os << "Movement parameters relative b0-shell" << std::endl;
      for (size_t i = 0; i < b0_dmp.size(); i++) movement_block(os, shell_title(grpb.at(i), " to b0-shell"), b0_dmp[i]);
      os << std::endl << std::endl;
    }
    if (!upe) {
      os << "The movement parameters presented above have been calculated but not used";
      // Leaves the body alone, not the report function, so the text written so far still becomes
      // the finished file.
      return;
    }
    os << "These are the movement parameters that have been applied to the data" << std::endl << std::endl;
    const std::vector<NEWMAT::ColumnVector>& applied = use_b0 ? b0_ump : mi_ump;
    for (size_t i = 0; i < applied.size(); i++) movement_block(os, shell_title(grpb.at(i), " to b0-shell"), applied[i]);
  }, "BonvoUtils::write_post_dravel_align_shells_report: Failed writing file.");
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::write_post_dravel_align_shells_report(const std::vector<NEWMAT::ColumnVector> &, const std::vector<NEWMAT::ColumnVector> &, const std::vector<std::vector<NEWMAT::ColumnVector>> &, const std::vector<NEWMAT::ColumnVector> &, const std::vector<NEWMAT::ColumnVector> &, const std::vector<double> &, bool, const DRAVEL::DravelCommandLineOptions &)")

void BonvoUtils::write_post_dravel_align_shells_along_PE_report(
  const std::vector<NEWMAT::ColumnVector>& mi_dmp, const std::vector<NEWMAT::ColumnVector>& mi_ump,
  const std::vector<std::vector<NEWMAT::ColumnVector>>& mi_cmp, const std::vector<double>& grpb, bool upe,
  const DravelCommandLineOptions& clo) try
{
  report_or_replace(clo.BonvoAlongPEReportFname(), [&](std::ostream& os) {
    // Guards p(1) against an empty vector, as movement_block does for the six-parameter form.
    auto first = [](const NEWMAT::ColumnVector& p) {
      if (p.Nrows() < 1) throw DravelException("BonvoUtils: an empty PE-translation");
      return p(1);
    };
    os << "These between shell PE-translations were calculated using MI between shell means" << std::endl;
    os.precision(3);
    os << "PE-translations (mm) relative b0-shell from direct registration to mean b0" << std::endl;
    for (size_t i = 0; i < mi_dmp.size(); i++)
      os << "Shell " << grpb.at(i) << " to b0-shell: PE-translation = " << first(mi_dmp[i]) << " mm" << std::endl;
    os << std::endl << "Relative PE-translations (mm) between the shells" << std::endl;
    const size_t nslots = mi_cmp.empty() ? 0 : mi_cmp[0].size();
    for (size_t i = 1; i < nslots; i++)
      os << "Shell " << grpb.at(i) << " to shell " << grpb.at(0) << ": PE-translation = " << first(mi_cmp[0][i]) << " mm"
         << std::endl;
    os << std::endl << "Deduced PE-translations (mm) relative b0-shell" << std::endl;
    // Written once as the deduced values and again as the applied ones when upe is set. The two
    // lists are the same because the phase-encode stage applies its MI estimates directly.
    auto deduced = [&]() {
      for (size_t i = 0; i < mi_ump.size(); i++)
        os << "Shell " << grpb.at(i) << " to b0-shell: PE-translation = " << first(mi_ump[i]) << " mm" << std::endl;
    };
    deduced();
    os << std::endl << std::endl;
    if (!upe) {
      os << "The PE-translations presented above have been calculated but not used";
      return;
    }
    os << "These are the PE-translations (mm) that have been applied to the data" << std::endl << std::endl;
    deduced();
  }, "WritePostDravelAlignShellsReport: Failed writing file.");
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::write_post_dravel_align_shells_along_PE_report(const std::vector<NEWMAT::ColumnVector> &, const std::vector<NEWMAT::ColumnVector> &, const std::vector<std::vector<NEWMAT::ColumnVector>> &, const std::vector<double> &, bool, const DRAVEL::DravelCommandLineOptions &)")

void BonvoUtils::get_shell_means(const DravelCommandLineOptions& clo, const ECScanManager& sm,
                                 std::vector<double>& grpb, PELVAR::volume<float>& b0_mean,
                                 std::vector<PELVAR::volume<float>>& dwi_means, PELVAR::volume<float>& mask) try
{
  // The b0 group and every shell made together (one queue over all their scans).
  std::vector<std::vector<unsigned int>> groups = {sm.GetB0Indicies()};
  // Shell s lands in groups[s + 1], behind the b0 group. grpb is written just when the series is
  // shelled, a behaviour ready_shell_means depends on.
  if (sm.IsShelled())
    for (const std::vector<unsigned int>& shell : sm.GetShellIndicies(grpb)) groups.push_back(shell);
  std::vector<PELVAR::volume<float>> masks;
  std::vector<PELVAR::volume<float>> means = get_mean_scans(clo, sm, groups, masks);
  b0_mean = std::move(means[0]);
  // Copying a scan gives the mask the right size and geometry. Its voxel values are then replaced
  // by 1, the neutral start for a product.
  mask = sm.Scan(0, ScanType::Any).GetIma();
  mask = 1.0f;
  dwi_means.clear();
  // Starts at 1 to pass over the b0 group, so dwi_means[s - 1] comes from groups[s]. The product
  // removes any voxel that is zero in even one group, leaving every registration the same region
  // to compare.
  for (size_t s = 1; s < groups.size(); s++) {
    dwi_means.push_back(std::move(means[s]));
    mask *= masks[s];
  }
  mask *= masks[0];
  // Every registration sets the moved mean to spline and the mask to trilinear; doing it
  // here first means no registration changes a volume another one reads.
  for (PELVAR::volume<float>& m : dwi_means) DravelUtils::SetSplineInterp(m);
  DravelUtils::SetTrilinearInterp(mask);
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::get_shell_means(const DRAVEL::DravelCommandLineOptions &, const DRAVEL::ECScanManager &, std::vector<double> &, PELVAR::volume<float> &, std::vector<PELVAR::volume<float>> &, PELVAR::volume<float> &)")

std::string BonvoUtils::format_mp(const NEWMAT::ColumnVector& mp) try
{
  char buf[256];
  // The width of 5 pads short numbers, so 0.5 is returned as " 0.50mm". Rotations in the
  // six-element form are converted from radians to degrees.
  if (mp.Nrows() == 1) std::snprintf(buf, sizeof(buf), "%5.2fmm", mp(1));
  else if (mp.Nrows() == 6) {
    const double pi = 3.141592653589793;
    std::snprintf(buf, sizeof(buf), "xt = %5.2fmm, yt = %5.2fmm, zt = %5.2fmm, xr = %5.2fdeg, yr = %5.2fdeg, zr = %5.2fdeg",
                  mp(1), mp(2), mp(3), 180.0 * mp(4) / pi, 180.0 * mp(5) / pi, 180.0 * mp(6) / pi);
  }
  else throw DravelException("BonvoUtils::format_mp: mp must have 1 or 6 elements");
  return std::string(buf);
} DRAVEL_CATCH("static std::string DRAVEL::BonvoUtils::format_mp(const NEWMAT::ColumnVector &)")

void BonvoUtils::WritePostDravelBetweenShellMIValues(const DravelCommandLineOptions& clo, const ECScanManager& sm,
                                                     const std::vector<unsigned int>& n,
                                                     const std::vector<double>& first, const std::vector<double>& last,
                                                     const std::string& bfname) try
{
  PELVAR::volume<float> b0_mask = sm.Scan(0, ScanType::Any).GetIma();
  b0_mask = 1.0f;
  const std::vector<unsigned int> b0_indx = sm.GetB0Indicies();
  const PELVAR::volume<float> b0_mean = get_mean_scan(clo, sm, b0_indx, b0_mask);
  if (clo.VeryVerbose()) std::cout << "Calculating shell means" << std::endl;
  PELVAR::volume<float> mask = sm.Scan(0, ScanType::Any).GetIma();
  mask = 1.0f;
  std::vector<double> grpb;
  std::vector<PELVAR::volume<float>> dwi_means;
  // Without shells dwi_means stays empty, and the loop at the end then writes no files.
  if (sm.IsShelled()) {
    const std::vector<std::vector<unsigned int>> dwi_indx = sm.GetShellIndicies(grpb);
    for (const std::vector<unsigned int>& shell : dwi_indx) {
      PELVAR::volume<float> tmpmask = sm.Scan(0, ScanType::Any).GetIma();
      dwi_means.push_back(get_mean_scan(clo, sm, shell, tmpmask));
      mask *= tmpmask;
    }
  }
  mask *= b0_mask;
  for (size_t i = 0; i < dwi_means.size(); i++) {
    char fname[4096];
    // Adding 0.5 before floor rounds to the nearest hundred: 1049 gives floor(10.99) * 100 = 1000,
    // and 1050 gives floor(11.0) * 100 = 1100. Slightly differing b-values thus yield tidy file
    // names.
    const int b = static_cast<int>(std::floor(grpb[i] / 100.0 + 0.5)) * 100;
    std::snprintf(fname, sizeof(fname), "%s_b0_b%d", bfname.c_str(), b);
    write_between_shell_MI_values(b0_mean, dwi_means[i], mask, fname, n, first, last);
  }
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::WritePostDravelBetweenShellMIValues(const DRAVEL::DravelCommandLineOptions &, const DRAVEL::ECScanManager &, const std::vector<unsigned int> &, const std::vector<double> &, const std::vector<double> &, const std::string &)")

void BonvoUtils::write_between_shell_MI_values(const PELVAR::volume<float>& ref, const PELVAR::volume<float>& ima,
                                               const PELVAR::volume<float>& mask, const std::string& fname,
                                               const std::vector<unsigned int>& n, const std::vector<double>& first,
                                               const std::vector<double>& last) try
{
  // Tested before anything else because value() and the nested loops index elements 0 to 5 without
  // further checks.
  if (n.size() != 6 || first.size() != 6 || last.size() != 6)
    throw DravelException("BonvoUtils::write_between_shell_MI_values: n, first and last must have six elements");
  DravelUtils::SetSplineInterp(ima);
  DravelUtils::SetTrilinearInterp(mask);
  const PostDravelCF ecf(ref, ima, mask, 256);
  auto value = [&](int k, unsigned int t) {
    // A single grid point has no spacing, and dividing by n[k] - 1 would divide by zero, so the
    // point sits at first[k]. Otherwise both ends are included: first -2, last 2 and n 5 give -2,
    // -1, 0, 1, 2.
    if (n[k] < 2) return first[k];
    return first[k] + t * (last[k] - first[k]) / (n[k] - 1);
  };
  write_text_file(fname, [&](std::ostream& os) {
    os.precision(8);
    NEWMAT::ColumnVector p(6);
    unsigned int t[6];
    // The number of rows is the product of the six counts, with the last rotation varying fastest.
    // Counts of 3, 1, 1, 1, 1 and 5 give 15 cost evaluations, and a zero count anywhere gives an
    // empty file.
    for (t[0] = 0; t[0] < n[0]; t[0]++)
      for (t[1] = 0; t[1] < n[1]; t[1]++)
        for (t[2] = 0; t[2] < n[2]; t[2]++)
          for (t[3] = 0; t[3] < n[3]; t[3]++)
            for (t[4] = 0; t[4] < n[4]; t[4]++)
              for (t[5] = 0; t[5] < n[5]; t[5]++) {
                for (int k = 0; k < 3; k++) p(k + 1) = value(k, t[k]);
                // The cost function takes radians while the grid is given in degrees. Converting
                // back with the same kReportPi below makes the printed angles agree with the
                // requested ones.
                for (int k = 3; k < 6; k++) p(k + 1) = kReportPi * value(k, t[k]) / 180.0;
                // This is the quantity register_volumes minimises, so lower values in the last
                // column mean a better match.
                const double c = ecf.cf(p);
                for (int k = 1; k <= 3; k++) os << std::setw(16) << p(k);
                for (int k = 4; k <= 6; k++) os << std::setw(16) << 180.0 * p(k) / kReportPi;
                os << std::setw(16) << c << std::endl;
              }
  });
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::write_between_shell_MI_values(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const std::string &, const std::vector<unsigned int> &, const std::vector<double> &, const std::vector<double> &)")

} // namespace DRAVEL
