// The long time-constant EC update: convergence to known weights, the Levenberg
// bookkeeping of rejected and accepted steps, its messages, its independence of the
// thread count, and the slices that a group's weight moves in the derivative images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "LongECModels.h"
#include "common/long_ec_test_util.h"
#include "common/test_util.h"
#include "scan_test_util.h"

using namespace DRAVEL;
using scan_test_util::FirstLine;

namespace {

using Vol = PELVAR::volume<float>;

// Weights of the previous field rising and of the own field falling over the groups,
// different per scan; scan 0 has no previous scan, its previous weights stay 0.
void truth(unsigned int n, std::vector<arma::colvec>& prev, std::vector<arma::colvec>& curr)
{
  prev.assign(n, arma::colvec());
  curr.assign(n, arma::colvec());
  for (unsigned int s = 0; s < n; s++) {
    prev[s] = s == 0 ? arma::colvec{0.0, 0.0, 0.0} : arma::colvec{0.05 + 0.01 * s, 0.12, 0.2 - 0.01 * s};
    curr[s] = arma::colvec{0.93 - 0.01 * s, 0.97, 1.02 + 0.005 * s};
  }
}

void joint_truth(unsigned int n, std::vector<arma::colvec>& prev, std::vector<arma::colvec>& curr)
{
  prev.assign(n, arma::colvec{0.08, 0.15, 0.04});
  curr.assign(n, arma::colvec{0.95, 1.03, 0.98});
}

unsigned int count_of(const std::string& text, const std::string& what)
{
  unsigned int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

std::vector<double> all_weights(const ECScanManager& sm)
{
  std::vector<double> w;
  for (unsigned int s = 0; s < sm.NScans(ScanType::Any); s++) {
    const ECScan& sc = sm.Scan(s, ScanType::Any);
    w.insert(w.end(), sc.GetWeightsForPrevious().begin(), sc.GetWeightsForPrevious().end());
    w.insert(w.end(), sc.GetWeightsForCurrent().begin(), sc.GetWeightsForCurrent().end());
  }
  return w;
}

} // namespace

// From the start weights, repeated updates with the model image as every scan's
// prediction find the weights that made the scans.
TEST(LongECUpdate, ConvergesToTheWeightsThatMadeTheScans)
{
  for (LongECModelType t : {LongECModelType::Individual, LongECModelType::Joint}) {
    SCOPED_TRACE(static_cast<int>(t));
    lec_test_util::Spec spec;
    spec.lec = t;
    if (t == LongECModelType::Individual) truth(spec.nscans, spec.prev, spec.curr);
    else joint_truth(spec.nscans, spec.prev, spec.curr);
    lec_test_util::Synthetic syn(spec);
    const std::vector<Vol> pred = syn.predictions();
    double last = std::numeric_limits<double>::infinity();
    // Previous and own field of a scan are much alike here, which makes the individual
    // systems ill-conditioned and their convergence slow; the mss falls until it reaches
    // the rounding of the scaled series.
    for (int it = 0; it < 10; it++) {
      const std::vector<double> mss = DravelUtils::long_ec_update(pred, syn.pmask(), 0.0f, 2, false, 0, 0, {}, syn.sm());
      double total = 0.0;
      for (double v : mss) total += v;
      if (it < 4) {
        EXPECT_LT(total, last) << it;
      }
      else {
        EXPECT_LE(total, last) << it;
      }
      last = total;
    }
    for (unsigned int s = 0; s < spec.nscans; s++) {
      const ECScan& sc = syn.sm().Scan(s, ScanType::Any);
      EXPECT_TRUE(arma::approx_equal(sc.GetWeightsForPrevious(), spec.prev[s], "absdiff", 1e-3))
        << s << "\n" << sc.GetWeightsForPrevious().t() << spec.prev[s].t();
      EXPECT_TRUE(arma::approx_equal(sc.GetWeightsForCurrent(), spec.curr[s], "absdiff", 1e-3))
        << s << "\n" << sc.GetWeightsForCurrent().t() << spec.curr[s].t();
    }
    EXPECT_NO_THROW(syn.sm().LongTimeConstantECModel().GetParameters(syn.sm()));
  }
}

// A first trial that is accepted lowers lambda tenfold.
TEST(LongECUpdate, FirstTrialAcceptedLowersLambda)
{
  for (LongECModelType t : {LongECModelType::Individual, LongECModelType::Joint}) {
    lec_test_util::Spec spec;
    spec.lec = t;
    truth(spec.nscans, spec.prev, spec.curr);
    if (t == LongECModelType::Joint) joint_truth(spec.nscans, spec.prev, spec.curr);
    lec_test_util::Synthetic syn(spec);
    test_util::CoutCapture cap;
    DravelUtils::long_ec_update(syn.predictions(), syn.pmask(), 0.0f, 1, true, 0, 0, {}, syn.sm());
    EXPECT_EQ(count_of(cap.buf.str(), "rejected"), 0u);
    const LongECModel& m = syn.sm().LongTimeConstantECModel();
    // Scan 0 moves only its current weights, and is accepted too.
    for (unsigned int s = 0; s < (t == LongECModelType::Joint ? 1u : spec.nscans); s++)
      EXPECT_DOUBLE_EQ(m.GetLevenbergLambda(s), 1e-7) << s;
  }
}

// The per-scan Levenberg loop, fed normal equations of its own making, on the scans of
// a series whose fit is exact at the start weights.
TEST(LongECUpdate, IndividualLevenbergLoop)
{
  struct Case
  {
    const char* name;
    LongECModelType type;
    bool exact;             // EC fields off and every scan its own prediction
    bool nan_xty;           // a NaN step, never applied
    bool nan_xtx;           // NaN normal equations (NaN derivatives): no step at all
    bool nan_pred;          // a NaN inside the mask: every trial's mss is NaN
    double mss_offset;      // added to the scan's present mss
    unsigned int rejected;  // trials rejected
    double lambda_end;      // lambda after the call (0: at or above 1e6)
    bool changed;           // parameters moved
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
    {"exact fit, weights: 13 trials from 1e-6", LongECModelType::Individual, true, false, false, false, 0.0, 13, 0, false},
    {"exact fit, tc: 8 trials from 0.1", LongECModelType::IndividualTimeConstant, true, false, false, false, 0.0, 8, 0, false},
    {"any step accepted at once", LongECModelType::Individual, false, false, false, false, inf, 0, 1e-7, true},
    {"NaN step", LongECModelType::Individual, false, true, false, false, inf, 13, 0, false},
    {"NaN normal matrix", LongECModelType::Individual, false, false, true, false, inf, 13, 0, false},
    {"NaN mss", LongECModelType::Individual, false, false, false, true, inf, 13, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lec_test_util::Spec spec;
    spec.lec = c.type;
    spec.ec_fields = !c.exact;
    lec_test_util::Synthetic syn(spec);
    ECScanManager& sm = syn.sm();
    LongECModel& model = sm.LongTimeConstantECModel();
    const unsigned int n = sm.NScans(ScanType::Any), P = static_cast<unsigned int>(model.NDerivs());
    std::vector<Vol> pred = c.exact ? syn.own_images() : syn.predictions();
    std::vector<double> mss0(n, 0.0);
    std::vector<arma::mat> XtX(n);
    std::vector<arma::colvec> Xty(n);
    DravelUtils::long_ec_calculate_matrices(0, n, pred, syn.pmask(), 0.0f, sm, 0, 0, {}, mss0, XtX, Xty);
    const unsigned int s = 3;
    if (c.nan_xty) Xty[s](0) = std::numeric_limits<double>::quiet_NaN();
    if (c.nan_xtx) XtX[s](1, 1) = std::numeric_limits<double>::quiet_NaN();
    if (c.nan_pred) pred[s](6, 6, 3) = std::numeric_limits<float>::quiet_NaN();
    std::vector<double> mss = mss0;
    mss[s] += c.mss_offset;
    const arma::colvec before = model.GetParameters(sm.Scan(s, ScanType::Any), s);
    const double lambda0 = model.GetLevenbergLambda(s);
    std::vector<arma::colvec> updates(n, arma::colvec(P, arma::fill::value(7.0)));
    test_util::CoutCapture cap;
    DravelUtils::long_ec_levenberg_updates(s, s + 1, pred, syn.pmask(), 0.0f, XtX, Xty, mss, true, 0, 0, {}, sm, updates);
    const std::string out = cap.buf.str();
    EXPECT_EQ(count_of(out, "DravelUtils::long_ec_levenberg_updates: updates rejected for volume #3\n"), c.rejected);
    EXPECT_EQ(count_of(out, "DravelUtils::long_ec_levenberg_updates: Levenberg-lambda = "), c.rejected);
    const arma::colvec after = model.GetParameters(sm.Scan(s, ScanType::Any), s);  // agreement holds
    if (c.changed) {
      EXPECT_GT(arma::abs(after - before).max(), 0.0);
    }
    else {
      EXPECT_TRUE(arma::approx_equal(after, before, "absdiff", 1e-15)) << after.t() << before.t();
      EXPECT_TRUE(arma::all(updates[s] == 0.0)) << updates[s].t();
    }
    if (c.lambda_end == 0) {
      EXPECT_GE(model.GetLevenbergLambda(s), 1e6);
    }
    else {
      EXPECT_DOUBLE_EQ(model.GetLevenbergLambda(s), c.lambda_end);
    }
    if (c.rejected > 0) {
      // The first rejection names the lambda of its trial, before it was raised.
      std::ostringstream first;
      first << "Levenberg-lambda = " << lambda0 << ", original mss = " << mss[s] << ", after update mss = ";
      EXPECT_NE(out.find(first.str()), std::string::npos) << out;
    }
    // Only scan s was looked at.
    EXPECT_TRUE(arma::all(updates[2] == 7.0));
    EXPECT_DOUBLE_EQ(model.GetLevenbergLambda(2), lambda0);
  }
}

// A step accepted after one or more rejected ones keeps the raised lambda.
TEST(LongECUpdate, AcceptedAfterRetriesKeepsTheRaisedLambda)
{
  lec_test_util::Spec spec;
  truth(spec.nscans, spec.prev, spec.curr);
  lec_test_util::Synthetic syn(spec);
  ECScanManager& sm = syn.sm();
  LongECModel& model = sm.LongTimeConstantECModel();
  const unsigned int n = sm.NScans(ScanType::Any), s = 2;
  const std::vector<Vol> pred = syn.predictions();
  std::vector<double> mss(n, 0.0);
  std::vector<arma::mat> XtX(n);
  std::vector<arma::colvec> Xty(n);
  DravelUtils::long_ec_calculate_matrices(0, n, pred, syn.pmask(), 0.0f, sm, 0, 0, {}, mss, XtX, Xty);
  // Without curvature the step is the gradient over lambda: far too long at 1e-6.
  XtX[s].zeros();
  std::vector<arma::colvec> updates(n, arma::colvec(6, arma::fill::zeros));
  const arma::colvec before = model.GetParameters(sm.Scan(s, ScanType::Any), s);
  test_util::CoutCapture cap;
  DravelUtils::long_ec_levenberg_updates(s, s + 1, pred, syn.pmask(), 0.0f, XtX, Xty, mss, true, 0, 0, {}, sm, updates);
  const unsigned int rejected = count_of(cap.buf.str(), "updates rejected for volume #2");
  ASSERT_GT(rejected, 0u);
  ASSERT_LT(rejected, 13u);
  EXPECT_DOUBLE_EQ(model.GetLevenbergLambda(s), 1e-6 * std::pow(10.0, rejected));
  const arma::colvec after = model.GetParameters(sm.Scan(s, ScanType::Any), s);
  EXPECT_TRUE(arma::approx_equal(after, before + updates[s], "absdiff", 1e-15));
  EXPECT_GT(arma::abs(updates[s]).max(), 0.0);
  EXPECT_LT(DravelUtils::calculate_new_mss(pred[s], nullptr, syn.pmask(), sm.Scan(s, ScanType::Any), 0.0f,
                                           ParametersType::LongEC, s, 0, 0, {}),
            mss[s]);
}

// With every EC field 0 the model image predicts every scan exactly, whatever the
// weights: each trial leaves the mss as it was and is rejected, joint models in one
// loop for all scans.
TEST(LongECUpdate, ExactFitRejectsEveryTrialOfEveryModel)
{
  struct Case { LongECModelType type; unsigned int trials_per_loop; bool joint; };
  const Case cases[] = {{LongECModelType::Individual, 13, false},
                        {LongECModelType::Joint, 13, true},
                        {LongECModelType::IndividualTimeConstant, 8, false},
                        {LongECModelType::JointTimeConstant, 8, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    lec_test_util::Spec spec;
    spec.lec = c.type;
    spec.ec_fields = false;
    lec_test_util::Synthetic syn(spec);
    ECScanManager& sm = syn.sm();
    const std::vector<arma::colvec> before = sm.LongTimeConstantECModel().GetParameters(sm);
    test_util::CoutCapture cap;
    const std::vector<double> mss = DravelUtils::long_ec_update(syn.own_images(), syn.pmask(), 0.0f, 3, true, 0, 0, {}, sm);
    const std::string out = cap.buf.str();
    for (double v : mss) EXPECT_LT(v, 1e-8);
    if (c.joint) {
      EXPECT_EQ(count_of(out, "DravelUtils::long_ec_update: updates rejected for all volumes\n"), c.trials_per_loop);
      EXPECT_EQ(count_of(out, "DravelUtils::long_ec_update: Levenberg-lambda = "), c.trials_per_loop);
      EXPECT_GE(sm.LongTimeConstantECModel().GetLevenbergLambda(0), 1e6);
    }
    else {
      for (unsigned int s = 0; s < spec.nscans; s++) {
        EXPECT_EQ(count_of(out, "rejected for volume #" + std::to_string(s) + "\n"), c.trials_per_loop) << s;
        EXPECT_GE(sm.LongTimeConstantECModel().GetLevenbergLambda(s), 1e6);
      }
    }
    std::ostringstream head;
    head << "Calculating updates for long time-constant EC\n";
    for (unsigned int s = 0; s < spec.nscans; s++) head << "Scan: " << s << ", mss: " << mss[s] << "\n";
    EXPECT_EQ(out.substr(0, head.str().size()), head.str());
    const std::vector<arma::colvec> after = sm.LongTimeConstantECModel().GetParameters(sm);
    for (size_t k = 0; k < after.size(); k++) EXPECT_TRUE(arma::approx_equal(after[k], before[k], "absdiff", 1e-15));
  }
}

TEST(LongECUpdate, QuietWithoutVeryVerbose)
{
  lec_test_util::Spec spec;
  spec.ec_fields = false;
  lec_test_util::Synthetic syn(spec);
  test_util::CoutCapture cap;
  DravelUtils::long_ec_update(syn.own_images(), syn.pmask(), 0.0f, 2, false, 0, 0, {}, syn.sm());
  EXPECT_EQ(cap.buf.str(), "");
}

TEST(LongECUpdate, SameBitsForAnyThreadCount)
{
  for (LongECModelType t : {LongECModelType::Individual, LongECModelType::Joint}) {
    SCOPED_TRACE(static_cast<int>(t));
    std::vector<double> ref_w, ref_mss;
    for (unsigned int nthr : {1u, 2u, 8u, 9u}) {
      lec_test_util::Spec spec;
      spec.lec = t;
      truth(spec.nscans, spec.prev, spec.curr);
      lec_test_util::Synthetic syn(spec);
      std::vector<double> mss;
      for (int it = 0; it < 2; it++) {
        const std::vector<double> m =
          DravelUtils::long_ec_update(syn.predictions(), syn.pmask(), 0.0f, nthr, false, 0, 0, {}, syn.sm());
        mss.insert(mss.end(), m.begin(), m.end());
      }
      const std::vector<double> w = all_weights(syn.sm());
      if (nthr == 1) {
        ref_w = w;
        ref_mss = mss;
        continue;
      }
      ASSERT_EQ(w.size(), ref_w.size());
      for (size_t k = 0; k < w.size(); k++) EXPECT_EQ(w[k], ref_w[k]) << nthr << " " << k;
      for (size_t k = 0; k < mss.size(); k++) EXPECT_EQ(mss[k], ref_mss[k]) << nthr << " " << k;
    }
  }
}

TEST(LongECUpdate, RefusesAModelThatEstimatesNothing)
{
  lec_test_util::Spec spec;
  spec.lec = LongECModelType::None;
  lec_test_util::Synthetic syn(spec);
  EXPECT_EQ(FirstLine([&] {
              DravelUtils::long_ec_update(syn.predictions(), syn.pmask(), 0.0f, 2, false, 0, 0, {}, syn.sm());
            }),
            "DRAVEL::DravelUtils::long_ec_update: Invalid long EC model");
}


// A weight of group g changes the EC field only in g's slices, and the phase-encode
// inversion works line by line within a slice, so the sampling points move only there.
// The Jacobian is the derivative of a spline through the whole 3-D field, whose end
// slices (mirrored boundary) mix in their neighbours along z: those two slices may
// change as well, and no other; they do change for groups near them, so a derivative
// taken on the group's own slices alone would not be the same. A previous weight of the
// first scan, which has no previous scan, changes nothing.
TEST(LongECDerivatives, AGroupWeightChangesOnlyItsSlicesAndTheEndSlices)
{
  lec_test_util::Spec spec;
  spec.nz = 24;  // 12 groups of 2 slices, g and g + 12
  lec_test_util::Synthetic syn(spec);
  ECScanManager& sm = syn.sm();
  const LongECModel& model = sm.LongTimeConstantECModel();
  const unsigned int ng = model.NGroups();
  ASSERT_EQ(ng, 12u);
  for (unsigned int s : {0u, 3u}) {
    SCOPED_TRACE(s);
    const ECScan& scan = sm.Scan(s, ScanType::Any);
    const Vol d = DravelUtils::get_long_ec_partial_derivatives_in_scan_space(syn.model(), scan, s, model, nullptr);
    ASSERT_EQ(d.tsize(), static_cast<int64_t>(2 * ng));
    unsigned int end_slices_changed = 0;
    for (unsigned int k = 0; k < 2 * ng; k++) {
      SCOPED_TRACE(k);
      const std::vector<unsigned int>& own = scan.GetMBG().SlicesAtTimePoint(k % ng);
      const bool none = s == 0 && k < ng;
      for (int64_t z = 0; z < d.zsize(); z++) {
        const bool in = std::find(own.begin(), own.end(), static_cast<unsigned int>(z)) != own.end();
        unsigned int nonzero = 0;
        for (int64_t y = 0; y < d.ysize(); y++)
          for (int64_t x = 0; x < d.xsize(); x++) nonzero += d(x, y, z, k) != 0.0f;
        if (none || (!in && z != 0 && z != d.zsize() - 1)) {
          EXPECT_EQ(nonzero, 0u) << "slice " << z;
        }
        else if (in) {
          EXPECT_GT(nonzero, 0u) << "slice " << z;
        }
        else if (nonzero > 0) {
          end_slices_changed++;
        }
      }
    }
    if (s != 0) {
      EXPECT_GT(end_slices_changed, 0u);
    }
  }
}
