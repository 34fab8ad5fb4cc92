// The long time-constant EC update: scan-space derivatives of every scan's prediction
// with respect to the long-EC model's parameters, the normal equations per scan, and the
// Levenberg-damped step per scan (individual models) or for all scans (joint models).
#define DRAVEL_WRAP_FILE "DravelUtils.cpp"
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <armadillo>

#include "DravelUtils.h"
#include "DravelUtils_sums.h"
#include "ECScanClasses.h"
#include "LongECModels.h"
#include "utils/threads.h"

namespace DRAVEL {

namespace {

using Vol = PELVAR::volume<float>;
using SuscPtr = std::shared_ptr<const Vol>;

Vol zeros_like(const Vol& ref)
{
  Vol z(ref);
  z = 0.0f;
  return z;
}

using dravel_utils_sums::masked_sum_of_squares;

arma::colvec damped_step(const arma::mat& XtX, const arma::colvec& Xty, double lambda)
{
  const arma::mat A = XtX + lambda * arma::eye(XtX.n_rows, XtX.n_cols);
  return -arma::solve(A, Xty, arma::solve_opts::likely_sympd);
}

bool is_rejected(double new_mss, double old_mss) { return std::isnan(new_mss) || new_mss >= old_mss; }

// Splits scans [0, n) into nthr contiguous ranges, the last on the calling thread.
template <class F> void on_scan_ranges(unsigned int n, unsigned int nthr, F&& f)
{
  const std::vector<unsigned int> b = DravelUtils::ScansPerThread(n, nthr);
  Utilities::run_on_ranges(b, nthr - 1, [&f](unsigned int first, unsigned int last, unsigned int) { f(first, last); });
}

} // namespace

std::vector<double> DravelUtils::long_ec_update(const std::vector<PELVAR::volume<float>>& pred,
                                                const PELVAR::volume<float>& pmask, float fwhm, unsigned int nthr,
                                                bool very_verbose, unsigned int iter, unsigned int level,
                                                const std::vector<unsigned int>& debug_indx, ECScanManager& sm) try
{
  const unsigned int n = sm.NScans(ScanType::Any);
  if (pred.size() != n)
    throw DravelException("DravelUtils::long_ec_update: pred has " + std::to_string(pred.size()) +
                          " volumes for " + std::to_string(n) + " scans");
  std::vector<arma::mat> XtX(n);
  std::vector<arma::colvec> Xty(n);
  std::vector<double> mss(n, 0.0);
  std::vector<arma::colvec> updates;
  if (very_verbose) std::cout << "Calculating updates for long time-constant EC" << std::endl;
  const ECScanManager& csm = sm;
  on_scan_ranges(n, nthr, [&](unsigned int first, unsigned int last) {
    long_ec_calculate_matrices(first, last, pred, pmask, fwhm, csm, iter, level, debug_indx, mss, XtX, Xty);
  });
  if (very_verbose)
    for (unsigned int i = 0; i < n; i++) std::cout << "Scan: " << i << ", mss: " << mss[i] << std::endl;
  LongECModel& model = sm.LongTimeConstantECModel();
  const arma::uword P = static_cast<arma::uword>(model.NDerivs());
  if (model.IsIndividual()) {
    updates.assign(n, arma::colvec(P, arma::fill::zeros));
    on_scan_ranges(n, nthr, [&](unsigned int first, unsigned int last) {
      long_ec_levenberg_updates(first, last, pred, pmask, fwhm, XtX, Xty, mss, very_verbose, iter, level, debug_indx,
                                sm, updates);
    });
  }
  else if (model.IsJoint()) {
    updates.assign(1, arma::colvec(P, arma::fill::zeros));
    arma::mat S(P, P, arma::fill::zeros);
    arma::colvec b(P, arma::fill::zeros);
    for (unsigned int i = 0; i < n; i++) {
      S += XtX[i];
      b += Xty[i];
    }
    double old_mss = 0.0;
    for (unsigned int i = 0; i < n; i++) old_mss += mss[i];
    double lambda = model.GetLevenbergLambda(0);
    // A step with a NaN or infinite element is a rejected trial that is never applied:
    // taking it back by its negation would leave NaN parameters behind.
    bool applied = false;
    auto trial = [&]() {
      updates[0] = damped_step(S, b, lambda);
      if (!updates[0].is_finite()) return std::numeric_limits<double>::quiet_NaN();
      model.UpdateParameters(sm, updates);
      applied = true;
      return calculate_long_ec_total_new_mss(pred, pmask, fwhm, sm, nthr, iter, level, debug_indx);
    };
    auto undo = [&]() {
      if (applied) model.UpdateParameters(sm, Negate(updates));
      applied = false;
    };
    auto report = [&](double new_mss) {
      if (!very_verbose) return;
      std::cout << "DravelUtils::long_ec_update: updates rejected for all volumes" << std::endl;
      std::cout << "DravelUtils::long_ec_update: Levenberg-lambda = " << lambda << ", original mss = " << old_mss
                << ", after update mss = " << new_mss << std::endl;
      std::cout.flush();
    };
    double new_mss = trial();
    if (!is_rejected(new_mss, old_mss)) {
      model.SetLevenbergLambda(0, 0.1 * lambda);
    }
    else {
      while (is_rejected(new_mss, old_mss) && model.GetLevenbergLambda(0) < 1e6) {
        report(new_mss);
        undo();
        lambda = 10.0 * model.GetLevenbergLambda(0);
        model.SetLevenbergLambda(0, lambda);
        new_mss = trial();
      }
      if (is_rejected(new_mss, old_mss)) {
        report(new_mss);
        undo();
        updates[0].zeros();
      }
    }
  }
  else {
    throw DravelException("DravelUtils::long_ec_update: Invalid long EC model");
  }
  return mss;
} DRAVEL_CATCH("static std::vector<double> DRAVEL::DravelUtils::long_ec_update(const std::vector<PELVAR::volume<float>> &, const PELVAR::volume<float> &, float, unsigned int, bool, unsigned int, unsigned int, const std::vector<unsigned int> &, DRAVEL::ECScanManager &)")

void DravelUtils::long_ec_calculate_matrices(unsigned int first, unsigned int last,
                                             const std::vector<PELVAR::volume<float>>& pred,
                                             const PELVAR::volume<float>& pmask, float fwhm, const ECScanManager& sm,
                                             unsigned int iter, unsigned int level,
                                             const std::vector<unsigned int>& debug_indx, std::vector<double>& mss,
                                             std::vector<arma::mat>& XtX, std::vector<arma::colvec>& Xty) try
{
  const LongECModel& model = sm.LongTimeConstantECModel();
  for (unsigned int i = first; i < last; i++) {
    const ECScan& scan = sm.Scan(i, ScanType::Any);
    const SuscPtr susc = sm.GetSuscHzOffResField(i, ScanType::Any);
    Vol mask = zeros_like(pred[i]);
    mask.setextrapolationmethod(PELVAR::zeropad);
    Vol jac = pred[i];
    jac = 1.0f;
    const Vol pios = transform_model_to_scan_space(pred[i], scan, susc, true, mask, &jac, nullptr);
    Vol skrutt = zeros_like(pred[i]);
    Vol mios = transform_model_to_scan_space(pmask, scan, susc, false, skrutt, nullptr, nullptr);
    mios.binarise(0.99f, std::numeric_limits<float>::max(), PELVAR::inclusive, false);
    mask *= mios;
    Vol derivs = get_long_ec_partial_derivatives_in_scan_space(pred[i], scan, i, model, susc);
    if (fwhm != 0.0f) {
      mask.setextrapolationmethod(PELVAR::zeropad);
      derivs = Smooth(derivs, fwhm, mask);
    }
    XtX[i] = static_cast<const arma::mat&>(make_XtX(derivs, mask));
    Vol dima = pios - scan.GetIma();
    if (fwhm != 0.0f) {
      mask.setextrapolationmethod(PELVAR::zeropad);
      dima = Smooth(dima, fwhm, mask);
    }
    Xty[i] = static_cast<const arma::colvec&>(make_Xty(derivs, dima, mask));
    mss[i] = masked_sum_of_squares(dima, mask) / mask.sum();
    if (level) {
      const Vol sims = scan.GetUnwarpedIma(susc);
      write_debug_info_long_ec_calculate_matrices(scan, i, debug_indx, iter, level, derivs, mask, mios, pios, pred[i],
                                                  dima, sims, pmask, XtX[i], Xty[i]);
    }
  }
} DRAVEL_CATCH("static void DRAVEL::DravelUtils::long_ec_calculate_matrices(unsigned int, unsigned int, const std::vector<PELVAR::volume<float>> &, const PELVAR::volume<float> &, float, const DRAVEL::ECScanManager &, unsigned int, unsigned int, const std::vector<unsigned int> &, std::vector<double> &, std::vector<arma::mat> &, std::vector<arma::colvec> &)")

void DravelUtils::long_ec_levenberg_updates(unsigned int first, unsigned int last,
                                            const std::vector<PELVAR::volume<float>>& pred,
                                            const PELVAR::volume<float>& pmask, float fwhm,
                                            const std::vector<arma::mat>& XtX, const std::vector<arma::colvec>& Xty,
                                            const std::vector<double>& mss, bool very_verbose, unsigned int iter,
                                            unsigned int level, const std::vector<unsigned int>& debug_indx,
                                            ECScanManager& sm, std::vector<arma::colvec>& updates) try
{
  static std::mutex cout_mutex;
  LongECModel& model = sm.LongTimeConstantECModel();
  for (unsigned int i = first; i < last; i++) {
    ECScan& scan = sm.Scan(i, ScanType::Any);
    const SuscPtr susc = sm.GetSuscHzOffResField(i, ScanType::Any);
    double lambda = model.GetLevenbergLambda(i);
    // A step with a NaN or infinite element is a rejected trial that is never applied.
    bool applied = false;
    auto trial = [&]() {
      updates[i] = damped_step(XtX[i], Xty[i], lambda);
      if (!updates[i].is_finite()) return std::numeric_limits<double>::quiet_NaN();
      model.UpdateParameters(scan, i, updates[i]);
      applied = true;
      return calculate_new_mss(pred[i], susc, pmask, scan, fwhm, ParametersType::LongEC, i, iter, level, debug_indx);
    };
    auto undo = [&]() {
      if (applied) model.UpdateParameters(scan, i, arma::colvec(-updates[i]));
      applied = false;
    };
    auto report = [&](double new_mss) {
      if (!very_verbose) return;
      std::lock_guard<std::mutex> lock(cout_mutex);
      std::cout << "DravelUtils::long_ec_levenberg_updates: updates rejected for volume #" << i << std::endl;
      std::cout << "DravelUtils::long_ec_levenberg_updates: Levenberg-lambda = " << lambda
                << ", original mss = " << mss[i] << ", after update mss = " << new_mss << std::endl;
      std::cout.flush();
    };
    double new_mss = trial();
    if (!is_rejected(new_mss, mss[i])) {
      model.SetLevenbergLambda(i, 0.1 * lambda);
      continue;
    }
    while (is_rejected(new_mss, mss[i]) && model.GetLevenbergLambda(i) < 1e6) {
      report(new_mss);
      undo();
      lambda = 10.0 * model.GetLevenbergLambda(i);
      model.SetLevenbergLambda(i, lambda);
      new_mss = trial();
    }
    if (is_rejected(new_mss, mss[i])) {
      report(new_mss);
      undo();
      updates[i].zeros();
    }
  }
} DRAVEL_CATCH("static void DRAVEL::DravelUtils::long_ec_levenberg_updates(unsigned int, unsigned int, const std::vector<PELVAR::volume<float>> &, const PELVAR::volume<float> &, float, const std::vector<arma::mat> &, const std::vector<arma::colvec> &, const std::vector<double> &, bool, unsigned int, unsigned int, const std::vector<unsigned int> &, DRAVEL::ECScanManager &, std::vector<arma::colvec> &)")

double DravelUtils::calculate_long_ec_total_new_mss(const std::vector<PELVAR::volume<float>>& pred,
                                                    const PELVAR::volume<float>& pmask, float fwhm,
                                                    const ECScanManager& sm, unsigned int nthr, unsigned int iter,
                                                    unsigned int level, const std::vector<unsigned int>& debug_indx) try
{
  const unsigned int n = sm.NScans(ScanType::Any);
  std::vector<double> mss(n, 0.0);
  on_scan_ranges(n, nthr, [&](unsigned int first, unsigned int last) {
    long_ec_total_mss_helper(first, last, pred, pmask, fwhm, sm, iter, level, debug_indx, mss);
  });
  double total = 0.0;
  for (unsigned int i = 0; i < n; i++) total += mss[i];
  return total;
} DRAVEL_CATCH("static double DRAVEL::DravelUtils::calculate_long_ec_total_new_mss(const std::vector<PELVAR::volume<float>> &, const PELVAR::volume<float> &, float, const DRAVEL::ECScanManager &, unsigned int, unsigned int, unsigned int, const std::vector<unsigned int> &)")

void DravelUtils::long_ec_total_mss_helper(unsigned int first, unsigned int last,
                                           const std::vector<PELVAR::volume<float>>& pred,
                                           const PELVAR::volume<float>& pmask, float fwhm, const ECScanManager& sm,
                                           unsigned int iter, unsigned int level,
                                           const std::vector<unsigned int>& debug_indx, std::vector<double>& mss) try
{
  for (unsigned int i = first; i < last; i++) {
    mss[i] = calculate_new_mss(pred[i], sm.GetSuscHzOffResField(i, ScanType::Any), pmask, sm.Scan(i, ScanType::Any),
                               fwhm, ParametersType::LongEC, i, iter, level, debug_indx);
  }
} DRAVEL_CATCH("static void DRAVEL::DravelUtils::long_ec_total_mss_helper(unsigned int, unsigned int, const std::vector<PELVAR::volume<float>> &, const PELVAR::volume<float> &, float, const DRAVEL::ECScanManager &, unsigned int, unsigned int, const std::vector<unsigned int> &, std::vector<double> &)")

// A long-EC parameter changes only the off-resonance field, so its step moves the
// sampling points and changes the Jacobian: the derivative is the shift of the points
// dotted with the prediction's spatial gradient plus the prediction times the change of
// the Jacobian, both divided by the step.
PELVAR::volume<float> DravelUtils::get_long_ec_partial_derivatives_in_scan_space(const PELVAR::volume<float>& pred,
                                                                                 const ECScan& scan,
                                                                                 unsigned int scindx,
                                                                                 const LongECModel& model,
                                                                                 std::shared_ptr<const PELVAR::volume<float>> susc) try
{
  Vol skrutt = zeros_like(pred);
  Vol jac0 = zeros_like(pred);
  Vol grad;
  const Vol base = transform_model_to_scan_space(pred, scan, susc, true, skrutt, &jac0, &grad);
  const ImageCoordinates c0 = transform_coordinates_from_model_to_scan_space(pred, scan, susc, nullptr, nullptr);
  ECScan sc(scan);
  const int P = model.NDerivs();
  Vol derivs(base.xsize(), base.ysize(), base.zsize(), P);
  PELVAR::copybasicproperties(base, derivs);
  const int64_t nv = base.nvoxels();
  Vol jac1 = zeros_like(pred);
  for (int k = 0; k < P; k++) {
    const unsigned int uk = static_cast<unsigned int>(k);
    const double p = model.GetDerivParam(sc, uk, scindx);
    const double h = model.GetDerivScale(uk);
    model.SetDerivParam(sc, uk, scindx, p + h);
    const ImageCoordinates c1 = transform_coordinates_from_model_to_scan_space(pred, sc, susc, nullptr, &jac1);
    const Vol shift = (c1 - c0) * grad;
    const float hf = static_cast<float>(h);
    const float* sp = shift.fbegin();
    const float* bp = base.fbegin();
    const float* j0 = jac0.fbegin();
    const float* j1 = jac1.fbegin();
    float* dp = derivs.nsfbegin() + static_cast<int64_t>(k) * nv;
    for (int64_t v = 0; v < nv; v++) {
      dp[v] = sp[v] / hf;
      dp[v] += (bp[v] * (j1[v] - j0[v])) / hf;
    }
    model.SetDerivParam(sc, uk, scindx, p);
  }
  return derivs;
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::DravelUtils::get_long_ec_partial_derivatives_in_scan_space(const PELVAR::volume<float> &, const DRAVEL::ECScan &, unsigned int, const DRAVEL::LongECModel &, std::shared_ptr<const PELVAR::volume<float>>)")

} // namespace DRAVEL
