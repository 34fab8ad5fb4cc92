// The four estimating long time-constant EC models: their answers and start values,
// range checks, trial steps on scan copies, additive updates, the agreement between
// model and scans, and their reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "LongECModels.h"
#include "common/scan_manager_test_util.h"
#include "common/test_util.h"
#include "scan_test_util.h"

using namespace DRAVEL;
using scan_test_util::FirstLine;

namespace {

// Start weights of a time-constant model (half-lives 0.1 s, intercepts 0.01) at the
// test managers' repetition time of 3 s: group k is 3k/n s into the volume.
arma::colvec tc_prev(unsigned int n)
{
  arma::colvec w(n);
  // 3.0 * k comes first and makes the division by the unsigned n a floating-point one. With n = 4,
  // group 1 lies at 0.75 s, or 7.5 half-lives, so its weight is 0.01 * 2^-7.5, about 5.5e-5.
  for (unsigned int k = 0; k < n; k++) w(k) = 0.01 * std::pow(2.0, -(3.0 * k / n) / 0.1);
  return w;
}
// One minus the previous weights holds only at the start, where both sides have the same half-life
// and intercept. Once the two pairs differ, the current weights need their own pair.
arma::colvec tc_curr(unsigned int n) { return 1.0 - tc_prev(n); }

// The expected answers of one model. The tests loop over all rows, so a changed default, step or
// message is corrected in the table and not in each test.
struct ModelCase
{
  const char* name;
  LongECModelType type;
  bool individual, weights;
  // Two weights per group give 2 * 3 = 6 for the weights models, while the time-constant models
  // have 4 or 1 whatever the number of groups.
  int nderivs;                      // at 3 groups
  // Can be longer than nderivs: the joint time-constant model reports four values but has a
  // derivative for the first alone.
  std::vector<double> start;        // one parameter column at 3 groups
  double lambda;
  // One derivative step per valid index, so the length must equal nderivs.
  std::vector<double> scales;       // of every valid i
  // Range-check messages (without "DRAVEL::").
  std::string deriv_i, deriv_s, deriv_both, scale_i, set_i, set_s, set_both, getll_s, setll_s, getpar_s;
};

// Prefixes of the expected messages. They are initialised before the table below, which is built
// when a test first asks for it.
const std::string IW = "IndividualWeightsModel::", JW = "JointWeightsModel::", IT = "IndividualTimeConstantsModel::",
                  JT = "JointTimeConstantModel::";

// Built once, on the first call, and returned by reference; the rows live until the program ends,
// so loops can hold references to them.
const std::vector<ModelCase>& model_cases()
{
  static const arma::colvec p3 = tc_prev(3), c3 = tc_curr(3);
  // The messages are compared word for word, so each row keeps the class name and wording its
  // model uses. deriv_both and set_both tell which check runs first when i and s are both bad: the
  // weights models test s first when reading and i first when writing, the time-constant models
  // test i first in both.
  static const std::vector<ModelCase> cases = {
    {"weights", LongECModelType::Individual, true, true, 6, {0, 0, 0, 1, 1, 1}, 1e-6, std::vector<double>(6, 1e-5),
     IW + "GetDerivParam: i is out of range", IW + "GetDerivParam: s is out of range",
     IW + "GetDerivParam: s is out of range", IW + "GetDerivScale: i is out of range", IW + "SetDerivParam: i is out of range",
     IW + "SetDerivParam: s is out of range", IW + "SetDerivParam: i is out of range",
     IW + "GetLevenbergLambda: s is out of range", IW + "SetLevenbergLambda: s is out of range",
     IW + "GetParameters(sc,s): s out of bounds"},
    {"jointweights", LongECModelType::Joint, false, true, 6, {0, 0, 0, 1, 1, 1}, 1e-6, std::vector<double>(6, 1e-5),
     JW + "GetDerivParam: i is out of range", JW + "GetDerivParam: s is out of range",
     JW + "GetDerivParam: s is out of range", JW + "GetDerivScale: i is out of range", JW + "SetDerivParam: i is out of range",
     JW + "SetDerivParam: s is out of range", JW + "SetDerivParam: i is out of range",
     JW + "GetLevenbergLambda: s is out of range", JW + "SetLevenbergLambda: s is out of range",
     JW + "GetParameters(sc,s): s out of bounds"},
    {"tc", LongECModelType::IndividualTimeConstant, true, false, 4, {0.1, 0.01, 0.1, 0.01}, 0.1,
     {1e-3, 1e-4, 1e-3, 1e-4}, IT + "GetDerivParam: i out of bounds", IT + "GetDerivParam: s out of bounds",
     IT + "GetDerivParam: i out of bounds", IT + "GetDerivScale: i out of bounds", IT + "SetDerivParam: i out of bounds",
     IT + "SetDerivParam: s out of bounds", IT + "SetDerivParam: i out of bounds",
     IT + "GetLevenbergLambda: s is out of range", IT + "SetLevenbergLambda: s is out of range",
     "IndividalTimeConstantsModel::GetParameters(sc,s): s out of bounds"},
    {"jointtc", LongECModelType::JointTimeConstant, false, false, 1, {0.1, 0.01, 0.1, 0.01}, 0.1, {1e-5},
     JT + "GetDerivParam: i out of bounds", JT + "GetDerivParam: s out of bounds", JT + "GetDerivParam: i out of bounds",
     JT + "GetDerivScale: i out of bounds", JT + "SetDerivParam: i out of bounds", JT + "SetDerivParam: s out of bounds",
     JT + "SetDerivParam: i out of bounds", JT + "GetLevenbergLambda: s is out of range",
     JT + "SetLevenbergLambda: s is out of range", JT + "GetParameters(sc,s): s out of bounds"},
  };
  return cases;
}

// A diffusion series of n scans, 6 slices in 3 groups (or 8 in 4).
struct Managed
{
  // Makes the files first and then a manager that reads them with the wanted long-EC model. The
  // manager builds the model, so the model's own output appears in that step and is kept in
  // printed.
  Managed(LongECModelType t, unsigned int n, unsigned int ngroups = 3)
    : files(make_series(n, ngroups))
  {
    sm_test_util::Options o;
    o.lec = t;
    // Two slices are excited together, so the 2 * ngroups slices of make_series fall into ngroups
    // groups.
    o.mb = 2;
    test_util::CoutCapture cap;
    sm = sm_test_util::make_manager(files, o);
    // Has to be read while cap is still in place, after the manager and its model have been built.
    printed = cap.buf.str();
  }
  static sm_test_util::Series make_series(unsigned int n, unsigned int ngroups)
  {
    std::vector<double> b(n, 1000.0);
    // Scan 0 is the b0 scan and all others have b = 1000. n must be at least 1, as this element is
    // written without a check.
    b[0] = 0.0;
    sm_test_util::Series s = sm_test_util::series_of(b);
    // Together with the multi-band factor of 2 set in the constructor this fixes the group count:
    // 3 groups need 6 slices and 4 need 8.
    s.nz = 2 * ngroups;
    return s;
  }
  // The model belongs to the manager, so the reference is valid only as long as this object.
  LongECModel& model() { return sm->LongTimeConstantECModel(); }
  ECScan& scan(unsigned int s) { return sm->Scan(s, ScanType::Any); }
  unsigned int n() const { return sm->NScans(ScanType::Any); }
  // Must stay declared before sm, which is made from these files.
  sm_test_util::SeriesFiles files;
  std::unique_ptr<ECScanManager> sm;
  std::string printed;
};

// Equality without tolerance, for values that must not have been recomputed or rounded. Different
// lengths and any NaN give false, while 0.0 and -0.0 count as equal.
bool bit_equal(const arma::colvec& a, const arma::colvec& b)
{
  if (a.n_elem != b.n_elem) return false;
  for (arma::uword i = 0; i < a.n_elem; i++)
    if (!(a(i) == b(i))) return false;
  return true;
}

// The shape that the all-scan UpdateParameters expects: the same column for each of n scans with
// an individual model, a single column with a joint one.
std::vector<arma::colvec> columns_of(const ModelCase& c, unsigned int n, const arma::colvec& col)
{
  return std::vector<arma::colvec>(c.individual ? n : 1, col);
}

} // namespace

TEST(LongECModels, AnswersStartValuesAndStartWeights)
{
  for (const ModelCase& c : model_cases()) {
    SCOPED_TRACE(c.name);
    Managed m(c.type, 6);
    const LongECModel& lm = m.model();
    EXPECT_EQ(lm.Model(), c.type);
    EXPECT_EQ(lm.IsIndividual(), c.individual);
    EXPECT_EQ(lm.IsJoint(), !c.individual);
    EXPECT_EQ(lm.EstimatesWeights(), c.weights);
    EXPECT_EQ(lm.EstimatesTimeConst(), !c.weights);
    EXPECT_EQ(lm.NGroups(), 3u);
    EXPECT_EQ(lm.NDerivs(), c.nderivs);
    for (unsigned int i = 0; i < c.scales.size(); i++) EXPECT_EQ(lm.GetDerivScale(i), c.scales[i]) << i;
    const std::vector<arma::colvec> par = lm.GetParameters(*m.sm);
    // A fatal check on the number of columns: one per scan for the individual models, one for the
    // whole series for the joint ones.
    ASSERT_EQ(par.size(), c.individual ? 6u : 1u);
    for (const arma::colvec& p : par) EXPECT_TRUE(bit_equal(p, arma::colvec(c.start)));
    // The weights models start from the own field alone, whereas the time-constant models already
    // mix in a little of the previous one, 0.01 in the first group.
    const arma::colvec prev = c.weights ? arma::colvec(3, arma::fill::zeros) : tc_prev(3);
    const arma::colvec curr = c.weights ? arma::colvec(3, arma::fill::ones) : tc_curr(3);
    for (unsigned int s = 0; s < 6; s++) {
      EXPECT_EQ(lm.GetLevenbergLambda(s), c.lambda);
      // Reading by scan gives the full column for a joint model too, so callers can treat both
      // kinds alike.
      EXPECT_TRUE(bit_equal(lm.GetParameters(m.scan(s), s), arma::colvec(c.start)));
      // A relative tolerance, because the time-constant weights are computed from powers and fall
      // to about 1e-8, where an absolute one would hide large errors.
      EXPECT_TRUE(arma::approx_equal(m.scan(s).GetWeightsForPrevious(), prev, "reldiff", 1e-14)) << s;
      EXPECT_TRUE(arma::approx_equal(m.scan(s).GetWeightsForCurrent(), curr, "reldiff", 1e-14)) << s;
    }
  }
}

// Only the individual time-constants model says what it starts from: 0.01 halved ten
// and twenty times at a TR of 3 s and 3 groups.
TEST(LongECModels, IndividualTimeConstantsPrintsItsStartWeights)
{
  // The current weights are printed with six significant digits: 1 - 9.76563e-06 shows as 0.99999
  // and 1 - 9.53674e-09 as 1.
  EXPECT_EQ(Managed(LongECModelType::IndividualTimeConstant, 3).printed,
            "IndividualTimeConstantsModel::IndividualTimeConstantsModel\nPrevious:\n0.01\n9.76563e-06\n9.53674e-09\n"
            "Current:\n0.99\n0.99999\n1\n");
  EXPECT_EQ(Managed(LongECModelType::JointTimeConstant, 3).printed, "");
}

TEST(LongECModels, RangeChecksInOrder)
{
  for (const ModelCase& c : model_cases()) {
    SCOPED_TRACE(c.name);
    Managed m(c.type, 4);
    LongECModel& lm = m.model();
    ECScan& sc = m.scan(1);
    // Valid indices end at P - 1 and N - 1, so P and N are the smallest bad ones and catch a check
    // that is off by one.
    const unsigned int P = static_cast<unsigned int>(c.nderivs), N = 4;
    // The order matters to the loop below: entries 4 to 6 are the three SetDerivParam calls, which
    // it picks out by position.
    const std::vector<std::pair<std::function<void()>, std::string>> calls = {
      {[&] { lm.GetDerivParam(sc, P, 1); }, c.deriv_i},
      {[&] { lm.GetDerivParam(sc, 0, N); }, c.deriv_s},
      {[&] { lm.GetDerivParam(sc, P, N); }, c.deriv_both},
      {[&] { lm.GetDerivScale(P); }, c.scale_i},
      {[&] { lm.SetDerivParam(sc, P, 1, 0.5); }, c.set_i},
      {[&] { lm.SetDerivParam(sc, 0, N, 0.5); }, c.set_s},
      {[&] { lm.SetDerivParam(sc, P, N, 0.5); }, c.set_both},
      {[&] { lm.GetLevenbergLambda(N); }, c.getll_s},
      {[&] { lm.SetLevenbergLambda(N, 1.0); }, c.setll_s},
      {[&] { lm.GetParameters(sc, N); }, c.getpar_s},
    };
    for (size_t k = 0; k < calls.size(); k++) {
      // The time-constant models' trial writer passes its refusals on unwrapped.
      const bool unwrapped = !c.weights && k >= 4 && k <= 6;
      if (unwrapped) {
        test_util::CoutCapture cap;
        // The whole message is compared here, so added context would fail the test, and the
        // capture shows that the refusal printed nothing.
        EXPECT_EQ(test_util::message_of(calls[k].first), "DRAVEL::" + calls[k].second) << k;
        EXPECT_EQ(cap.buf.str(), "") << k;
      }
      else {
        EXPECT_EQ(FirstLine(calls[k].first), "DRAVEL::" + calls[k].second) << k;
      }
    }
    // Nothing of that changed the model or the scan.
    EXPECT_NO_THROW(lm.GetParameters(*m.sm));
    // The last valid scan still has its start lambda, so the refused write to N did not end up
    // there.
    EXPECT_EQ(lm.GetLevenbergLambda(N - 1), c.lambda);
  }
}

TEST(LongECModels, JointModelsShareOneLambdaAndRefusePerScanUpdates)
{
  for (const ModelCase& c : model_cases()) {
    SCOPED_TRACE(c.name);
    Managed m(c.type, 6);
    LongECModel& lm = m.model();
    // Written through scan 5 and read back through scan 0. An individual model keeps its start
    // lambda there, a joint one returns 0.25 because all scans share one value.
    lm.SetLevenbergLambda(5, 0.25);
    EXPECT_EQ(lm.GetLevenbergLambda(0), c.individual ? c.lambda : 0.25);
    EXPECT_EQ(lm.GetLevenbergLambda(5), 0.25);
    if (c.individual) continue;
    const std::string cls = c.weights ? "JointWeightsModel" : "JointTimeConstantModel";
    // Index 17 is beyond the 6 scans and gets the same refusal as 0 and 3, so a joint model turns
    // the call down before it looks at the range. The update is all zeros and would have changed
    // nothing, yet it is refused too.
    for (unsigned int s : {0u, 3u, 17u}) {
      EXPECT_EQ(FirstLine([&] { lm.UpdateParameters(m.scan(0), s, arma::colvec(c.nderivs, arma::fill::zeros)); }),
                "DRAVEL::" + cls + "::UpdateParameters(sc,s,update): not allowed to update individual scan");
    }
  }
}

// The derivative step: a trial value written into a copy and taken back leaves the copy
// bit for bit as before; the model and the real scan never see it.
TEST(LongECModels, TrialValueOnACopyAndItsRestoreAreExact)
{
  for (const ModelCase& c : model_cases()) {
    SCOPED_TRACE(c.name);
    Managed m(c.type, 3);
    LongECModel& lm = m.model();
    // Away from the start values, so that restoring is not just writing 0 or 1 back.
    lm.UpdateParameters(*m.sm, columns_of(c, 3, arma::linspace(0.013, 0.031, c.nderivs)));
    // The update above has one value per derivative. With the single derivative of the joint
    // time-constant model linspace yields its end value, so that half-life goes from 0.1 to 0.131
    // s.
    const unsigned int s = 2;
    const arma::colvec before = lm.GetParameters(m.scan(s), s);
    for (unsigned int i = 0; i < static_cast<unsigned int>(c.nderivs); i++) {
      // A new copy for each parameter, so a faulty restore of one cannot hide in or spoil the
      // check of the next. The scan in the manager stays as it is.
      ECScan copy(m.scan(s));
      const arma::colvec wp = copy.GetWeightsForPrevious(), wc = copy.GetWeightsForCurrent();
      const double p = lm.GetDerivParam(copy, i, s), h = lm.GetDerivScale(i);
      lm.SetDerivParam(copy, i, s, p + h);
      // One of the two weight vectors has to differ: a parameter of the previous side leaves the
      // current weights alone and the other way round.
      EXPECT_FALSE(bit_equal(copy.GetWeightsForPrevious(), wp) && bit_equal(copy.GetWeightsForCurrent(), wc)) << i;
      // Only the weights models are held to give the trial value back from the copy; for the
      // time-constant models the change is seen in the weights.
      if (c.weights) {
        EXPECT_EQ(lm.GetDerivParam(copy, i, s), p + h) << i;
      }
      // Writes the saved p back instead of subtracting h, since (p + h) - h can differ from p in
      // its last bit and the restore is compared without tolerance.
      lm.SetDerivParam(copy, i, s, p);
      EXPECT_TRUE(bit_equal(copy.GetWeightsForPrevious(), wp)) << i;
      EXPECT_TRUE(bit_equal(copy.GetWeightsForCurrent(), wc)) << i;
    }
    EXPECT_TRUE(bit_equal(lm.GetParameters(m.scan(s), s), before));
    EXPECT_NO_THROW(lm.GetParameters(*m.sm));
  }
}

TEST(LongECModels, UpdateThenNegationKeepsAgreement)
{
  for (const ModelCase& c : model_cases()) {
    SCOPED_TRACE(c.name);
    Managed m(c.type, 4);
    LongECModel& lm = m.model();
    // Values of both signs where there are several parameters; with one, linspace gives 0.0457,
    // which takes the joint half-life from 0.1 to 0.1457 s.
    const arma::colvec u = arma::linspace(-0.0123, 0.0457, c.nderivs);
    const std::vector<arma::colvec> before = lm.GetParameters(*m.sm);
    if (c.individual) {
      // The scan is passed together with its index because the model has to bring its own column
      // for that index and the scan's weights to the same new state.
      lm.UpdateParameters(m.scan(2), 2, u);
      EXPECT_TRUE(arma::approx_equal(lm.GetParameters(m.scan(2), 2), before[2] + u, "absdiff", 1e-15));
      EXPECT_TRUE(bit_equal(lm.GetParameters(m.scan(1), 1), before[1]));  // other scans untouched
      lm.UpdateParameters(m.scan(2), 2, arma::colvec(-u));
    }
    else {
      lm.UpdateParameters(*m.sm, {u});
      arma::colvec expect = before[0];
      expect.rows(0, c.nderivs - 1) += u;  // the joint time-constant model moves its first parameter only
      EXPECT_TRUE(arma::approx_equal(lm.GetParameters(*m.sm)[0], expect, "absdiff", 1e-15));
      // Scan 0 is the reference: one joint update must reach all scans, and since they get the
      // same parameters their weights agree without tolerance.
      const arma::colvec wp = m.scan(0).GetWeightsForPrevious();
      for (unsigned int s = 1; s < 4; s++) EXPECT_TRUE(bit_equal(m.scan(s).GetWeightsForPrevious(), wp)) << s;
      lm.UpdateParameters(*m.sm, DravelUtils::Negate({u}));
    }
    const std::vector<arma::colvec> after = lm.GetParameters(*m.sm);  // agreement holds
    // With a tolerance, because adding u and then subtracting it can leave a rounding error in the
    // last bits.
    for (size_t k = 0; k < after.size(); k++) EXPECT_TRUE(arma::approx_equal(after[k], before[k], "absdiff", 1e-15));
  }
}

// Weights changed behind a model's back (here by a trial value written into the real
// scans 3 and 1 and not taken back) make every reading or changing operation refuse,
// naming the lowest such scan, and change nothing.
TEST(LongECModels, WeightsChangedOutsideTheModelAreRefused)
{
  for (const ModelCase& c : model_cases()) {
    SCOPED_TRACE(c.name);
    Managed m(c.type, 5);
    LongECModel& lm = m.model();
    const std::vector<arma::colvec> before = lm.GetParameters(*m.sm);
    // Scan 3 is changed before scan 1, so a message that names scan 1 shows the lowest index and
    // not the first change. Adding 0.5 to parameter 0 moves a previous weight, or takes the
    // previous half-life from 0.1 to 0.6 s, which changes the weights of the later groups.
    for (unsigned int s : {3u, 1u}) lm.SetDerivParam(m.scan(s), 0, s, lm.GetDerivParam(m.scan(s), 0, s) + 0.5);
    // Taken after the change: w1 holds the altered weights of scan 1, w4 those of a scan that
    // still agrees. Refused calls must leave both as they are.
    const arma::colvec w1 = m.scan(1).GetWeightsForPrevious(), w4 = m.scan(4).GetWeightsForPrevious();
    const std::string cls = std::string(c.type == LongECModelType::Individual ? "IndividualWeightsModel"
                                        : c.type == LongECModelType::Joint ? "JointWeightsModel"
                                        : c.type == LongECModelType::IndividualTimeConstant ? "IndividualTimeConstantsModel"
                                                                                            : "JointTimeConstantModel");
    // The update messages of this model carry another spelling of the class name than its
    // GetParameters messages, so they get a string of their own.
    const std::string upd_cls = c.type == LongECModelType::IndividualTimeConstant ? "IndividalTimeConstantsModel" : cls;
    const arma::colvec u(c.nderivs, arma::fill::value(0.01));
    EXPECT_EQ(FirstLine([&] { lm.GetParameters(*m.sm); }),
              "DRAVEL::" + cls + "::GetParameters(sm): mismatch between model and scan 1");
    // The per-scan read checks the scan it is given, so it names scan 3 although scan 1 disagrees
    // as well.
    EXPECT_EQ(FirstLine([&] { lm.GetParameters(m.scan(3), 3); }),
              "DRAVEL::" + cls + "::GetParameters(sc,s): mismatch between model and scan 3");
    EXPECT_EQ(FirstLine([&] { lm.UpdateParameters(*m.sm, columns_of(c, 5, u)); }),
              "DRAVEL::" + upd_cls + "::UpdateParameters(sm,update): mismatch between model and scan 1");
    // An individual model checks agreement scan by scan in this call, so scan 3 is refused while
    // scan 4 can still be moved. Joint models refuse per-scan updates altogether and are left out.
    if (c.individual) {
      EXPECT_EQ(FirstLine([&] { lm.UpdateParameters(m.scan(3), 3, u); }),
                "DRAVEL::" + upd_cls + "::UpdateParameters(sc,s,update): mismatch between model and scan 3");
      lm.UpdateParameters(m.scan(4), 4, u);  // an agreeing scan still updates
      lm.UpdateParameters(m.scan(4), 4, arma::colvec(-u));
    }
    EXPECT_TRUE(bit_equal(m.scan(1).GetWeightsForPrevious(), w1));
    // With an individual model scan 4 was moved and moved back just above, so its weights are
    // compared with the snapshot for the joint models alone.
    if (!c.individual) {
      EXPECT_TRUE(bit_equal(m.scan(4).GetWeightsForPrevious(), w4));
    }
    // Scans 0 and 2 were not touched and can be read one by one, even though reading the whole
    // series is refused.
    EXPECT_NO_THROW(lm.GetParameters(m.scan(0), 0));
    EXPECT_NO_THROW(lm.GetParameters(m.scan(2), 2));
    // Taken back, the model agrees again with what it had.
    for (unsigned int s : {3u, 1u}) lm.SetDerivParam(m.scan(s), 0, s, lm.GetDerivParam(m.scan(s), 0, s) - 0.5);
    // For the time-constant models the value from before the change is written straight in, as
    // parameter 0 of the scan's own column or of the single joint column. The model then has to
    // agree with the weights that follow from it.
    if (!c.weights) for (unsigned int s : {3u, 1u}) lm.SetDerivParam(m.scan(s), 0, s, before[c.individual ? s : 0](0));
    const std::vector<arma::colvec> after = lm.GetParameters(*m.sm);
    for (size_t k = 0; k < after.size(); k++) EXPECT_TRUE(bit_equal(after[k], before[k])) << k;
  }
}

// The all-scan update measures every column before it changes anything: a short later
// column used to fail after the earlier scans were updated.
TEST(LongECModels, AllScanUpdateOfWrongSizeChangesNothing)
{
  for (const ModelCase& c : model_cases()) {
    SCOPED_TRACE(c.name);
    Managed m(c.type, 4);
    LongECModel& lm = m.model();
    const std::string cls = c.type == LongECModelType::Individual               ? "IndividualWeightsModel"
                            : c.type == LongECModelType::Joint                  ? "JointWeightsModel"
                            : c.type == LongECModelType::IndividualTimeConstant ? "IndividualTimeConstantsModel"
                                                                                : "JointTimeConstantModel";
    const std::string msg = "DRAVEL::" + cls + "::UpdateParameters(sm,update): size mismatch between update and model";
    // For the joint time-constant model nderivs is 1, so the short column is empty and the long
    // one has two values.
    const arma::colvec good(c.nderivs, arma::fill::value(0.01)), shrt(c.nderivs - 1, arma::fill::value(0.01)),
      lng(c.nderivs + 1, arma::fill::value(0.01));
    std::vector<std::vector<arma::colvec>> bad;
    if (c.individual) {
      // With 4 scans these are one column too few, one too many, and four columns of which one is
      // short or long, in first, second or last place. A bad last column shows that all are
      // measured before scan 0 is changed.
      bad = {{good, good, good}, {good, good, good, good, good}, {good, shrt, good, good}, {good, good, good, lng},
             {shrt, good, good, good}};
    }
    else {
      // A joint model takes exactly one column: two good ones are refused just like a short one, a
      // long one or none.
      bad = {{good, good}, {shrt}, {lng}, {}};
    }
    const std::vector<arma::colvec> before = lm.GetParameters(*m.sm);
    // Scan 0 would be the first to change in an update that stopped halfway, so its weights are
    // kept for comparison alongside the model's parameters.
    const arma::colvec w0 = m.scan(0).GetWeightsForPrevious();
    for (size_t b = 0; b < bad.size(); b++) EXPECT_EQ(FirstLine([&] { lm.UpdateParameters(*m.sm, bad[b]); }), msg) << b;
    const std::vector<arma::colvec> after = lm.GetParameters(*m.sm);
    for (size_t k = 0; k < after.size(); k++) EXPECT_TRUE(bit_equal(after[k], before[k])) << k;
    EXPECT_TRUE(bit_equal(m.scan(0).GetWeightsForPrevious(), w0));
    if (c.individual) {
      const std::string one = (c.weights ? cls : std::string("IndividalTimeConstantsModel")) +
                              "::UpdateParameters(sc,s,update): size mismatch between update and model";
      EXPECT_EQ(FirstLine([&] { lm.UpdateParameters(m.scan(1), 1, shrt); }), "DRAVEL::" + one);
      const std::string oob = (c.weights ? cls : std::string("IndividalTimeConstantsModel")) +
                              "::UpdateParameters(sc,s,update): s out of bounds";
      // Index 4 is the first beyond the 4 scans. The column has the right length, so the refusal
      // can only be about the index.
      EXPECT_EQ(FirstLine([&] { lm.UpdateParameters(m.scan(1), 4, good); }), "DRAVEL::" + oob);
    }
  }
}

TEST(LongECModels, ConstructorsRefuseAnFMRISeries)
{
  const sm_test_util::FmriSeries fmri;
  const auto& sm = fmri.sm;
  // The models are built directly on the fMRI manager, and each constructor has to refuse by
  // itself. The joint time-constant model names itself JointTimeConstantsModel in this message,
  // unlike in its others.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
    {[&] { IndividualWeightsModel m(*sm); }, "IndividualWeightsModel::IndividualWeightsModel: sm is not diffusion"},
    {[&] { JointWeightsModel m(*sm); }, "JointWeightsModel::JointWeightsModel: sm is not diffusion"},
    {[&] { IndividualTimeConstantsModel m(*sm); },
     "IndividualTimeConstantsModel::IndividualTimeConstantsModel: sm is not diffusion"},
    {[&] { JointTimeConstantModel m(*sm); }, "JointTimeConstantsModel::JointTimeConstantsModel: sm is not diffusion"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstLine(c.first), "DRAVEL::" + c.second);
}

// ---- reports ----------------------------------------------------------------------------

namespace {

// The inputs and both outputs of one report: text is the whole file, json the dump of the returned
// object. Both follow from the fixed updates of move_parameters, so a change there changes every
// expected number.
struct ReportCase
{
  const char* name;
  LongECModelType type;
  unsigned int nscans, ngroups;
  std::string text;
  std::string json;
};

// Parameters moved off their start values by one known update per scan.
void move_parameters(Managed& m)
{
  LongECModel& lm = m.model();
  const arma::uword P = static_cast<arma::uword>(lm.NDerivs());
  if (lm.IsIndividual()) {
    // Each scan gets its own multiple of the step, so rows written for the wrong volume would
    // show. For 6 weights the update of scan 0 runs 0.0625, 0.1, 0.1375, 0.175, 0.2125, 0.25,
    // which takes its current weights from 1 to 1.175, 1.2125 and 1.25.
    for (unsigned int s = 0; s < m.n(); s++)
      lm.UpdateParameters(m.scan(s), s, arma::linspace(0.0625 * (s + 1), 0.25 * (s + 1), P));
  }
  else {
    // One column for all scans: six weights move by 0.125 to 0.5 in steps of 0.075. The joint
    // time-constant model has one parameter, gets the end value 0.5, and its previous half-life
    // becomes 0.6 s.
    lm.UpdateParameters(*m.sm, {arma::linspace(0.125, 0.5, P)});
  }
}

} // namespace

TEST(LongECModels, ReportsTextAndJson)
{
  // A trace for the first "tc" volume: the update 0.0625, 0.125, 0.1875, 0.25 gives 0.1625, 0.135,
  // 0.2875, 0.26. With 4 groups in 3 s, group 1 lies at 0.75 s, so its previous weight is 0.135 *
  // 2^(-0.75 / 0.1625) = 0.0055076 and its current one 1 - 0.26 * 2^(-0.75 / 0.2875) = 0.957374.
  const std::vector<ReportCase> cases = {
    {"weights", LongECModelType::Individual, 2, 3,
     "Long time constant EC report for individual weights model. Two rows per volume.\n"
     "The first row gives the weights for the EC-field from the previous diffusion gradient.\n"
     "The second row gives the weights for the EC-field from the current diffusion gradient.\n"
     "Each column represents the weight for one MB-group\n"
     "0.0625 0.1 0.1375 \n1.175 1.2125 1.25 \n0.125 0.2 0.275 \n1.35 1.425 1.5 \n",
     R"({"Format":"Long time-constant dravel currents was modelled as two sets of weights per volume,\nthe first is the weights of the EC field from the previous diffusion gradient\n and the second is the weights for the EC field for the current diffusion gradient.\nThe weights pertains to the MB-groups.","Model":"Individual weights","Volumes":[{"Current":[1.175,1.2125,1.25],"Previous":[0.0625,0.1,0.1375],"Volume #":0},{"Current":[1.35,1.425,1.5],"Previous":[0.125,0.2,0.275],"Volume #":1}]})"},
    {"jointweights", LongECModelType::Joint, 3, 3,
     "Long time constant EC report for joint weights model. Two rows.\n"
     "The first row gives the weights for the EC-field from the previous diffusion gradient.\n"
     "The second row gives the weights for the EC-field from the current diffusion gradient.\n"
     "Each column represents the weight for one MB-group\n"
     "0.125 0.2 0.275 \n1.35 1.425 1.5 \n",
     R"({"Current":[1.35,1.425,1.5],"Format":"Long time-constant dravel currents was modelled as two sets of weights,\nthe first is the weights of the EC field from the previous diffusion gradient\n and the second is the weights for the EC field for the current diffusion gradient.\nThe weights pertains to the MB-groups and are pooled across all volumes.","Model":"Joint weights","Previous":[0.125,0.2,0.275]})"},
    {"tc", LongECModelType::IndividualTimeConstant, 3, 4,
     "Long time constant EC report for individual time constants model. Three rows per volume.\n"
     "The first row gives [TC Intercept] for previous, followed by [TC Intercept] for current.\n"
     "The second row gives the weights for the EC-field from the previous diffusion gradient.\n"
     "The third row gives the weights for the EC-field from the current diffusion gradient.\n"
     "Each column of rows two and three represents the weight for one MB-group\n"
     "0.1625 0.135 0.2875 0.26\n0.135 0.00550763 0.000224696 9.16698e-06 \n0.74 0.957374 0.993012 0.998854 \n"
     "0.225 0.26 0.475 0.51\n0.26 0.0257953 0.00255921 0.000253906 \n0.49 0.82929 0.942859 0.980873 \n"
     "0.2875 0.385 0.6625 0.76\n0.385 0.0631197 0.0103483 0.00169658 \n0.24 0.653243 0.841789 0.927815 \n",
     R"({"Format":"Long time-constant dravel currents was modelled as one time-constant (half-life in seconds) \nand one intercept for previous and current, resulting in four parameters per volume.\nThe resulting weights for the MB-groups are also given.","Model":"Individual time-constants","Volumes":[{"Half-life (s) Intercept for current":[0.2875,0.26],"Half-life (s) Intercept for previous":[0.1625,0.135],"Resulting weights for current":[0.74,0.9573736931329085,0.9930115306264329,0.9988542590767349],"Resulting weights for previous":[0.135,0.00550762747471326,0.00022469600296456566,9.16697688433996e-06],"Volume #":0},{"Half-life (s) Intercept for current":[0.475,0.51],"Half-life (s) Intercept for previous":[0.225,0.26],"Resulting weights for current":[0.49,0.8292897270938798,0.9428588288712116,0.980873362906724],"Resulting weights for previous":[0.26,0.025795267094483255,0.0025592146325989634,0.00025390625],"Volume #":1},{"Half-life (s) Intercept for current":[0.6625,0.76],"Half-life (s) Intercept for previous":[0.2875,0.385],"Resulting weights for current":[0.24,0.6532432547117714,0.8417891573646243,0.9278148988663804],"Resulting weights for previous":[0.385,0.06311972363011616,0.01034831041855128,0.001696577905604177],"Volume #":2}]})"},
    {"jointtc", LongECModelType::JointTimeConstant, 3, 4,
     "Long time constant EC report for joint time constant model. Three rows.\n"
     "The first row gives [TC Intercept] for previous, followed by [TC Intercept] for current.\n"
     "The second row gives the resulting weights for the EC-field from the previous diffusion gradient.\n"
     "The third row gives the resulting weights for the EC-field from the current diffusion gradient.\n"
     "Each column represents the weight for one MB-group\n"
     "0.6 0.01 0.1 0.01\n0.01 0.00420448 0.00176777 0.000743254 \n0.99 0.999945 1 1 \n",
     R"({"Format":"Long time-constant dravel currents was modelled as a single time-constant (half-life in seconds) across all volumes.\nThe resulting weights for the MB-groups are also given.","Half-life (s) Intercept for current":[0.1,0.01],"Half-life (s) Intercept for previous":[0.6,0.01],"Model":"Joint time-constant","Resulting weights for current":[0.99,0.9999447572827198,0.9999996948242188,0.9999999983141261],"Resulting weights for previous":[0.01,0.004204482076268573,0.001767766952966369,0.0007432544468767008]})"},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    Managed m(c.type, c.nscans, c.ngroups);
    move_parameters(m);
    const std::string fname = m.files.file("out.dravel_long_ec_parameters");
    // Called without writing first, while the file cannot exist yet; after the second call its
    // absence could no longer be checked.
    const nlohmann::json without = m.model().WriteReport(*m.sm, fname, false);
    EXPECT_FALSE(std::ifstream(fname).good());
    const nlohmann::json with = m.model().WriteReport(*m.sm, fname, true);
    // The returned object must not depend on whether the file is written.
    EXPECT_EQ(with, without);
    EXPECT_EQ(test_util::read_file(fname), c.text);
    // The object holds the full double values while the file rounds to six digits, as in
    // 0.9573736931329085 against 0.957374. Its keys come out sorted, not in the order of the
    // file's rows.
    EXPECT_EQ(with.dump(), c.json);
  }
}

// A report is read through the agreement check as well; the text file turns any failure
// while it is written into its own error and leaves no file.
TEST(LongECModels, ReportRefusals)
{
  for (const ModelCase& c : model_cases()) {
    SCOPED_TRACE(c.name);
    const std::string cls = c.type == LongECModelType::Individual               ? "IndividualWeightsModel"
                            : c.type == LongECModelType::Joint                  ? "JointWeightsModel"
                            : c.type == LongECModelType::IndividualTimeConstant ? "IndividualTimeConstantsModel"
                                                                                : "JointTimeConstantModel";
    // Two managers with the same model type but 3 and 4 scans, so the model of one can be asked to
    // report on the other.
    Managed m(c.type, 3), other(c.type, 4);
    const std::string fname = m.files.file("r.dravel_long_ec_parameters");
    EXPECT_EQ(FirstLine([&] { m.model().WriteReport(*other.sm, fname, true); }),
              "DRAVEL::" + cls + "::WriteReport: Mismatch between _nscans and sm.NScans()");
    // Written into the real scan and not taken back, so from here on the model of m and its scan 2
    // disagree. Scans 0 and 1 still agree, which makes 2 the index in every message below.
    m.model().SetDerivParam(m.scan(2), 0, 2, 0.75);
    {
      // The agreement failure inside the writer is printed first, then replaced.
      test_util::CoutCapture cap;
      EXPECT_THROW(m.model().WriteReport(*m.sm, fname, true), DravelException);
      const std::vector<std::string> lines = cap.Lines();
      // Fatal, because lines[0] is read next and would be out of range if nothing had been
      // printed.
      ASSERT_GE(lines.size(), 3u);
      EXPECT_NE(lines[0].find("mismatch between model and scan 2"), std::string::npos) << lines[0];
      // Searched for in all lines and not at a fixed place, since the inner failure is printed
      // ahead of it and may take more than one line.
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          "DRAVEL::" + cls + "::WriteReport: Error when attempting to write file " + fname),
                lines.end());
    }
    EXPECT_FALSE(std::ifstream(fname).good());
    // The source of the failure differs: an individual report reads its parameters scan by scan, a
    // joint one reads them once for the whole manager.
    const std::string getpar = c.individual ? "GetParameters(sc,s): mismatch between model and scan 2"
                                            : "GetParameters(sm): mismatch between model and scan 2";
    // Without a file there is no write error to stand in for the failure, so the agreement message
    // itself reaches the caller.
    EXPECT_EQ(FirstLine([&] { m.model().WriteReport(*m.sm, fname, false); }), "DRAVEL::" + cls + "::" + getpar);
  }
}
