// The Levenberg-damped Gauss-Newton update of a scan's movement and EC parameters: its
// convergence, its damping bookkeeping, its handling of bad voxels, its debug dumps and
// its independence of the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "common/test_util.h"
#include "orvik/asciimatrix.h"
#include "scan_test_util.h"
#include "update_test_util.h"
#include "utils/threads.h"

using namespace DRAVEL;
using namespace update_test_util;

namespace {

// Radians per degree. Rotation parameters are held in radians, so a tolerance of 0.01 * kDeg below
// is a hundredth of a degree, about 1.7e-4 rad.
const double kDeg = M_PI / 180.0;

// Calls the update with its arguments in the library's order, where fwhm comes before the verbose
// flag and the indices, and passes an empty Susc() as the third argument. The scan is changed in
// place, so a caller that needs its entry state must copy the scan or read its parameters first.
double update_of(const Vol& pred, const Susc& susc, const Vol& pmask, ECScan& s, bool vv = false, unsigned int indx = 0,
                 unsigned int iter = 0, unsigned int level = 0, float fwhm = 0.0f)
{
  return DravelUtils::MovAndECParamUpdate(pred, susc, Susc(), pmask, fwhm, vv, indx, iter, level, s);
}

// The cost of a scan at its current parameters, as the update computes it on entry.
double cost_of(const Vol& pred, const Susc& susc, const Vol& pmask, const ECScan& s)
{
  // The tests compare this sum with the update's return value by exact equality, so it must stay
  // the unsmoothed data term plus the regulariser. The level of 0 and the empty scan list keep the
  // evaluation from writing dump files.
  return DravelUtils::calculate_new_mss(pred, susc, pmask, s, 0.0f, ParametersType::All, 0, 0, 0, {}) +
         s.GetReg(ParametersType::All);
}

// The base evaluation of a scan from the separate public transforms: the modulated
// prediction in scan space, the mask of the prediction and the binarised model mask
// that the update combines, and the Jacobian.
struct StepByStep
{
  Vol pios, mios, mask, jac;
};

// Works on a const scan, so the caller can build the reference first and then update a copy. The
// tests compare against the result bit for bit, so neither the order of the operations nor the
// choice of modulation may be changed casually.
StepByStep step_by_step(const Vol& pred, const Vol& pmask, const ECScan& s, const Susc& susc)
{
  StepByStep b;
  // Takes the mask output of the second transform, so that call leaves b.mask, filled by the first
  // one, untouched.
  Vol skrutt = pred;
  b.mask = pred;
  b.jac = pred;
  b.mask = 0.0f;
  b.jac = 1.0f;
  b.pios = DravelUtils::transform_model_to_scan_space(pred, s, susc, true, b.mask, &b.jac, nullptr);
  b.mios = DravelUtils::transform_model_to_scan_space(pmask, s, susc, false, skrutt, nullptr, nullptr);
  // Interpolation blurs the edge of the model mask. Values from 0.99 upwards count as inside and
  // the rest become 0, so a voxel of 0.5 drops out. This has to come before the product below, or
  // fractional weights would enter the cost.
  b.mios.binarise(0.99f, std::numeric_limits<float>::max(), PELVAR::inclusive, false);
  b.mask *= b.mios;
  return b;
}

// Runs the working directory in a scratch directory while it lives.
class InScratchDir
{
public:
  // _dir is declared before _old, so the directory is set up first, and the old path is stored
  // before the body changes it. The dump files have relative names, which is why changing the
  // working directory is enough to collect them. The working directory belongs to the whole
  // process, so two of these must not overlap on different threads.
  explicit InScratchDir(const std::string& stem) : _dir(stem), _old(std::filesystem::current_path())
  {
    std::filesystem::current_path(_dir.path());
  }
  // Runs before the members are destroyed, so the process has already left the scratch directory
  // when _dir goes away.
  ~InScratchDir() { std::filesystem::current_path(_old); }
  const test_util::ScratchDir& dir() const { return _dir; }
  // Returns bare file names of the top level. A set makes the comparison independent of the order
  // in which the directory is listed.
  std::set<std::string> files() const
  {
    std::set<std::string> f;
    for (const auto& e : std::filesystem::directory_iterator(_dir.path())) f.insert(e.path().filename().string());
    return f;
  }
  void clear() const
  {
    for (const auto& e : std::filesystem::directory_iterator(_dir.path())) std::filesystem::remove_all(e.path());
  }

private:
  test_util::ScratchDir _dir;
  std::filesystem::path _old;
};

} // namespace

// ---- convergence --------------------------------------------------------------------------

TEST(ParamUpdate, RepeatedCallsRecoverKnownParameters)
{
  const Vol pred = smooth_prediction();
  const Vol pmask = ones_like(pred);
  struct Case {
    const char* name;
    ECModelType ec;
    unsigned int order;
    bool susc;
    // Rigid-body coefficients first, grouped by parameter, then the EC terms. Its length must
    // equal the scan's number of derivatives: 6 + 3 = 9, 6 + 9 = 15 and 12 + 9 = 21 for the three
    // cases.
    std::vector<double> truth;
  };
  // Translations (mm), rotations (radians), then the EC terms (Hz/mm, Hz/mm^2).
  const std::vector<double> lin = {0.03, 0.12, -0.05};
  const std::vector<double> quad = {0.03, 0.12, -0.05, 4e-4, -3e-4, 5e-4, 2e-4, -2.5e-4, 3e-4};
  auto volume_wise = [](const std::vector<double>& ec) {
    std::vector<double> p = {0.8, -0.6, 0.4, 1.0 * kDeg, -0.7 * kDeg, 0.6 * kDeg};
    p.insert(p.end(), ec.begin(), ec.end());
    return p;
  };
  // Order 1: a constant and a drift coefficient per rigid-body parameter.
  std::vector<double> s2v = {0.7, 0.2, -0.5, -0.15, 0.3, 0.1, 0.8 * kDeg, 0.2 * kDeg, -0.6 * kDeg, 0.15 * kDeg,
                             0.5 * kDeg, -0.2 * kDeg};
  s2v.insert(s2v.end(), quad.begin(), quad.end());
  const Case cases[] = {
    {"volume-wise, linear EC", ECModelType::Linear, 0, false, volume_wise(lin)},
    {"volume-wise, quadratic EC, susceptibility field", ECModelType::Quadratic, 0, true, volume_wise(quad)},
    {"slice-to-volume order 1, quadratic EC", ECModelType::Quadratic, 1, false, s2v},
  };
  for (const Case& c : cases) {
    // A half-voxel bump: the derivative images leave out the Jacobian factor of the
    // product rule, which only slows the steps down while the field is mild.
    const Susc susc = c.susc ? std::make_shared<const Vol>(smooth_field(pred, 10.0f)) : Susc();
    ECScan s = scan_of(pred, make_scan(pred, c.ec, c.order, 1, 0.0, 4), c.truth, susc);
    // Fatal on purpose: the checks after the loop index the scan's parameters by the length of
    // truth.
    ASSERT_EQ(s.NDerivs(ParametersType::All), c.truth.size()) << c.name;
    // Coefficients per rigid-body parameter. For order 1 this is 2, so indices 0 to 5 are
    // translations, 6 to 11 are rotations and the EC terms start at 12.
    const unsigned int m = c.order + 1;
    // Infinity lets the first call pass the check that the cost does not rise.
    double previous = std::numeric_limits<double>::infinity();
    for (int it = 0; it < 10; it++) {
      // Has to be evaluated before the update, which moves the scan's parameters and so changes
      // its cost.
      const double before = cost_of(pred, susc, pmask, s);
      const double ret = update_of(pred, susc, pmask, s);
      EXPECT_EQ(ret, before) << c.name << ", call " << it << " returns the cost before its step";
      EXPECT_LE(ret, previous) << c.name;
      previous = ret;
    }
    const std::vector<double> p = get_params(s);
    for (unsigned int i = 0; i < c.truth.size(); i++) {
      // Translations and rotations get absolute tolerances. The EC terms get one percent of their
      // true value, since they differ in scale: 0.12 allows 1.2e-3, while -3e-4 allows 3e-6. A
      // true EC value of zero would therefore leave no tolerance at all.
      if (i < 3 * m) EXPECT_NEAR(p[i], c.truth[i], 0.01) << c.name << ", translation coefficient " << i;
      else if (i < 6 * m) EXPECT_NEAR(p[i], c.truth[i], 0.01 * kDeg) << c.name << ", rotation coefficient " << i;
      else EXPECT_NEAR(p[i], c.truth[i], 0.01 * std::fabs(c.truth[i])) << c.name << ", EC term " << i - 6 * m;
    }
  }
}

// ---- Levenberg bookkeeping ------------------------------------------------------------------

namespace {

// Formats with the default stream precision of six significant digits, so 1e-7 becomes "1e-07".
// The expected log lines are matched as text and depend on this format; std::to_string would give
// fixed notation instead.
std::string num(double v)
{
  std::ostringstream o;
  o << v;
  return o.str();
}

} // namespace

TEST(ParamUpdate, LevenbergBookkeeping)
{
  const Vol pred = smooth_prediction();
  const Vol pmask = ones_like(pred);
  // About 2.2e-308. Starting from here tests that the damping stays a normal number and that the
  // tenfold increases still reach the end of the retries.
  const double tiny = std::numeric_limits<double>::min();
  const std::vector<double> small_offset = {0.5, -0.3, 0.2, 0.005, -0.004, 0.003, 0.02, 0.05, -0.03};
  const std::vector<double> zeros(9, 0.0);
  // A strong field and a large offset: after six first-try steps the seventh needs a
  // larger damping.
  const Susc strong = std::make_shared<const Vol>(smooth_field(pred, 40.0f));
  // One run of the update together with its expected log, parameters and damping. Zero in
  // lambda_in and lambda_out and -1 in rejections are markers, not values to be compared
  // literally.
  struct Case {
    const char* name;
    std::vector<double> truth;  // the scan is pred moved at truth, updated from zero
    Susc susc;
    int warmup;                 // updates made before the one looked at
    double lambda_in;           // 0: leave the scan's own
    bool plain;
    unsigned int indx;
    int rejections;             // -1: some, at least one
    bool final_attempt;
    double lambda_out;          // 0: 1e-6 after retries
  };
  // A scan equal to its prediction cannot be improved, so each trial is rejected until the final
  // attempt. The damping grows tenfold per rejection: from 2.2e-308, 314 rejections put the final
  // attempt at about 2.2e6, which is why that case prints so many lines.
  const Case cases[] = {
    {"first try accepted", small_offset, Susc(), 0, 0.0, false, 7, 0, false, 1e-7},
    {"first try accepted at the smallest normal lambda", small_offset, Susc(), 0, tiny, false, 7, 0, false, tiny},
    {"scan equal to its prediction", zeros, Susc(), 0, 0.0, false, 7, 12, true, 0.0},
    {"scan equal to its prediction, plain form", zeros, Susc(), 0, 0.0, true, 7, 12, true, 0.0},
    {"scan equal to its prediction from the smallest normal lambda", zeros, Susc(), 0, tiny, false, 3, 314, true, 0.0},
    {"accepted after retries", {1.5, -1.0, 0.8, 0.03, -0.02, 0.02, 0.05, 0.2, -0.08}, strong, 6, 0.0, false, 7, -1,
     false, 0.0},
  };
  for (const Case& c : cases) {
    ECScan s = scan_of(pred, make_scan(pred, ECModelType::Linear), c.truth, c.susc);
    // The warm-up runs silently and changes both the parameters and the damping, so lambda_in is
    // applied after it and the entry values are read after both.
    for (int w = 0; w < c.warmup; w++) update_of(pred, c.susc, pmask, s);
    if (c.lambda_in != 0.0) s.SetLevenbergLambda(c.lambda_in);
    const double lambda0 = s.GetLevenbergLambda();
    const std::vector<double> entry = get_params(s);
    const double before = cost_of(pred, c.susc, pmask, s);
    double ret;
    std::vector<std::string> lines;
    {
      // The capture covers just the update and ends with this block, so failure messages from the
      // checks below are not swallowed. The verbose flag is on in both calls, because the
      // rejection count is taken from the printed lines.
      test_util::CoutCapture cap;
      // The plain overload takes no volume index, and its messages are expected to name volume #0.
      ret = c.plain ? DravelUtils::MovAndECParamUpdate(pred, c.susc, Susc(), pmask, 0.0f, true, s)
                    : update_of(pred, c.susc, pmask, s, true, c.indx);
      lines = cap.Lines();
    }
    EXPECT_EQ(ret, before) << c.name;
    const double after = cost_of(pred, c.susc, pmask, s);
    const std::string vol = "#" + std::to_string(c.plain ? 0u : c.indx);
    // Every rejected trial prints two lines with the lambda it was tried with.
    const int nrej = static_cast<int>(lines.size() / 2) - (c.final_attempt ? 1 : 0);
    // The loop below reads lines in pairs, so an odd count stops the test here.
    ASSERT_EQ(lines.size() % 2, 0u) << c.name;
    if (c.rejections >= 0) EXPECT_EQ(nrej, c.rejections) << c.name;
    else EXPECT_GT(nrej, 0) << c.name;
    double lam = lambda0;
    // Replays the damping sequence: the first rejection must show the entry lambda and each later
    // one ten times the one before. After the loop lam holds the value expected for the final
    // attempt.
    for (int k = 0; k < nrej; k++, lam *= 10.0) {
      EXPECT_EQ(lines[2 * k], "DravelUtils::param_update: updates rejected for volume " + vol) << c.name << " " << k;
      // rfind with position 0 tests for a prefix. The cost after the rejected step, which ends the
      // line, is left unchecked because the test has no independent value for it.
      EXPECT_EQ(lines[2 * k + 1].rfind("DravelUtils::param_update: Levenberg-lambda = " + num(lam) + ", original mss = " +
                                         num(before) + ", after update mss = ", 0), 0u)
        << c.name << " " << lines[2 * k + 1];
    }
    if (c.final_attempt) {
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[lines.size() - 2], "DravelUtils::param_update: Final attempt, updates rejected for volume " + vol);
      EXPECT_EQ(lines.back().rfind("DravelUtils::param_update: Levenberg-lambda = " + num(lam), 0), 0u) << lines.back();
      // Exact equality is intended. Undoing a step by subtracting it could leave rounding errors,
      // whereas restoring saved values does not.
      EXPECT_EQ(get_params(s), entry) << c.name << ": parameters back at entry, bit for bit";
      EXPECT_EQ(after, before) << c.name;
    }
    else {
      EXPECT_NE(get_params(s), entry) << c.name;
      EXPECT_LT(after, before) << c.name;
    }
    // A run that needed retries is expected to end at 1e-6 whether or not a step was accepted in
    // the end, so the next update does not inherit the large damping.
    EXPECT_EQ(s.GetLevenbergLambda(), c.lambda_out == 0.0 ? 1e-6 : c.lambda_out) << c.name;
  }
}

TEST(ParamUpdate, ReturnsCostPlusRegularisationAtEntry)
{
  // A regularised slice-to-volume scan away from zero movement: the returned cost is
  // the data term at entry plus the regulariser's cost at entry.
  const Vol pred = smooth_prediction();
  const Vol pmask = ones_like(pred);
  // Order 2 gives three coefficients for each of six rigid-body parameters, plus three linear EC
  // terms: 18 + 3 = 21. Indices 0 to 2 belong to the first translation, 3 to 5 to the second and 6
  // to 8 to the third.
  std::vector<double> truth(21, 0.0), start(21, 0.0);
  truth[0] = 0.6; truth[1] = 0.3; truth[6] = 0.01; start[0] = 0.2; start[1] = -0.2; start[3] = 0.1;
  ECScan s = scan_of(pred, make_scan(pred, ECModelType::Linear, 2, 1, 0.5, 4), truth, Susc(), start);
  const double reg = s.GetReg(ParametersType::All);
  // Without a positive regulariser the test would still pass if the update left that term out of
  // its return value.
  ASSERT_GT(reg, 0.0);
  // Taken, like reg, before the update, because both terms depend on the parameters the update
  // changes.
  const double data = DravelUtils::calculate_new_mss(pred, Susc(), pmask, s, 0.0f, ParametersType::All, 0, 0, 0, {});
  EXPECT_EQ(update_of(pred, Susc(), pmask, s), data + reg);
}

TEST(ParamUpdate, CostEqualsStepByStepTransformsBitForBit)
{
  // The update computes one field for the prediction, its mask and the derivative base;
  // the cost must equal the one built from the separate public transforms.
  const Vol pred = smooth_prediction();
  Vol pmask = ones_like(pred);
  // A row at 0.5 makes the binarisation matter. With a mask of ones everywhere, a missing or wrong
  // threshold could go unnoticed.
  for (int64_t i = 0; i < NX; i++) pmask(i, 3, 4) = 0.5f;  // below the binarisation threshold
  const Susc susc = std::make_shared<const Vol>(smooth_field(pred, 10.0f));
  for (unsigned int order : {0u, 1u}) {
    // 15 is 12 rigid-body coefficients plus three EC terms. The indices below follow the order: 3
    // * (order + 1) is the first rotation's constant, at 3 or 6, and size - 2 is the middle EC
    // term, at 7 or 13.
    std::vector<double> truth(order ? 15 : 9, 0.0), start(truth.size(), 0.0);
    truth[0] = 0.4; truth[3 * (order + 1)] = 0.01; truth[truth.size() - 2] = 0.1;
    // A nonzero start makes the evaluation resample the images, so the comparison covers more than
    // an identity transform.
    start[order + 1] = 0.3;
    const ECScan s = scan_of(pred, make_scan(pred, ECModelType::Linear, order, 1, 0.0, 4), truth, susc, start);
    const StepByStep b = step_by_step(pred, pmask, s, susc);
    const Vol dm = (b.pios - s.GetIma()) * b.mask;
    // The mean of the squared differences over the voxels left in the combined mask. The mask is
    // applied before squaring, and its sum serves as the voxel count.
    const double expected = dm.sumsquares() / b.mask.sum();
    EXPECT_EQ(DravelUtils::calculate_new_mss(pred, susc, pmask, s, 0.0f, ParametersType::All, 0, 0, 0, {}), expected)
      << "order " << order;
    // The scan stays const so that both costs start from the same parameters. It has no
    // regularisation, so the update's return value is the data term alone.
    ECScan u = s;
    EXPECT_EQ(update_of(pred, susc, pmask, u), expected) << "order " << order;
  }
}

// ---- bad voxels and masks ---------------------------------------------------------------------

TEST(ParamUpdate, NaNVoxelsAndEmptyMasks)
{
  const Vol pred = smooth_prediction();
  const std::vector<double> offset = {0.5, -0.3, 0.2, 0.005, -0.004, 0.003, 0.02, 0.05, -0.03};
  const ECScan good = scan_of(pred, make_scan(pred, ECModelType::Linear), offset, Susc());
  Vol pmask = ones_like(pred);
  // Gives the test a known region outside the mask. The NaN in slice 8 below lies inside it, the
  // one in slice 0 outside.
  for (int64_t j = 0; j < NY; j++)
    for (int64_t i = 0; i < NX; i++) pmask(i, j, 0) = 0.0f;  // the first slice lies outside the mask
  const float nan = std::numeric_limits<float>::quiet_NaN();
  {
    // Inside the mask a NaN makes the cost and the step NaN; solve does not fail, every
    // trial is rejected and the parameters return to their entry values, not to NaN.
    Vol ima = good.GetIma();
    ima(10, 12, 8) = nan;
    ECScan s = make_scan(ima, ECModelType::Linear);
    set_params(s, get_params(good));
    // Vector equality is false as soon as either side holds a NaN, so comparing with these values
    // also proves that no NaN was left in the parameters.
    const std::vector<double> entry = get_params(s);
    std::vector<std::string> lines;
    double ret;
    {
      test_util::CoutCapture cap;
      ret = update_of(pred, Susc(), pmask, s, true, 4);
      lines = cap.Lines();
    }
    EXPECT_TRUE(std::isnan(ret));
    EXPECT_EQ(get_params(s), entry);
    EXPECT_EQ(s.GetLevenbergLambda(), 1e-6);
    // Comparisons with NaN are false, so no trial counts as an improvement. That gives 12
    // rejections and the final attempt at two lines each, 26 in all, with the final attempt's
    // first line at index 24.
    ASSERT_EQ(lines.size(), 26u);
    EXPECT_EQ(lines[24], "DravelUtils::param_update: Final attempt, updates rejected for volume #4");
  }
  {
    // Outside the mask a NaN takes no part: the step is taken at once.
    Vol ima = good.GetIma();
    ima(10, 12, 0) = nan;
    ECScan s = make_scan(ima, ECModelType::Linear);
    const double ret = update_of(pred, Susc(), pmask, s);
    EXPECT_TRUE(std::isfinite(ret));
    // The same damping as after any step accepted at the first try, which shows that no retry took
    // place.
    EXPECT_EQ(s.GetLevenbergLambda(), 1e-7);
    EXPECT_LT(cost_of(pred, Susc(), pmask, s), ret);
  }
  {
    Vol empty = pmask;
    empty = 0.0f;
    ECScan s = good;
    // An empty mask would make the cost a division by zero, so it has to be reported as an error.
    // The message must carry the index passed in, here 3.
    EXPECT_EQ(scan_test_util::FirstLine([&] { update_of(pred, Susc(), empty, s, false, 3); }),
              "DRAVEL::DravelUtils::param_update: No valid voxels in mask for volume #3");
  }
}

TEST(ParamUpdate, SmoothingKeepsTheCostOfTheSmoothedDifference)
{
  const Vol pred = smooth_prediction();
  const Vol pmask = ones_like(pred);
  const std::vector<double> offset = {0.5, -0.3, 0.2, 0.005, -0.004, 0.003, 0.02, 0.05, -0.03};
  ECScan s = scan_of(pred, make_scan(pred, ECModelType::Linear), offset, Susc());
  const double raw = cost_of(pred, Susc(), pmask, s);
  const double smoothed = DravelUtils::calculate_new_mss(pred, Susc(), pmask, s, 6.0f, ParametersType::All, 0, 0, 0, {});
  EXPECT_TRUE(std::isfinite(smoothed));
  // Makes sure the smoothing has an effect here; otherwise the next check could not tell whether
  // the update passes fwhm on to its cost.
  EXPECT_NE(smoothed, raw);
  EXPECT_EQ(update_of(pred, Susc(), pmask, s, false, 0, 0, 0, 6.0f), smoothed);
  // The step is found from smoothed differences but must also lower the cost without smoothing.
  EXPECT_LT(cost_of(pred, Susc(), pmask, s), raw);
}

// ---- threads ----------------------------------------------------------------------------------

TEST(ParamUpdate, ScansUpdatedOnEightThreadsEqualOneThread)
{
  const Vol pred = smooth_prediction();
  const Vol pmask = ones_like(pred);
  const Susc susc = std::make_shared<const Vol>(smooth_field(pred, 10.0f));
  std::vector<ECScan> one, many;
  for (int n = 0; n < 8; n++) {
    std::vector<double> truth = {0.1 * n, -0.2, 0.05 * n, 0.002 * n, 0.003, -0.001 * n, 0.01 * n, 0.1, -0.02};
    // Even scans are volume-wise with nine parameters. Odd ones are order 1 and are pushed with an
    // empty truth as a placeholder, which the block below replaces.
    one.push_back(scan_of(pred, make_scan(pred, ECModelType::Linear, n % 2, 1, 0.0, 4),
                          n % 2 ? std::vector<double>{} : truth, susc));
    if (n % 2) {
      std::vector<double> t2(15, 0.0);
      // Spreads the six rigid-body values over the constant coefficients at even indices and
      // leaves the drift at odd indices zero. For example, truth[1] = -0.2 goes to t2[2]. The
      // three EC terms follow from index 12.
      for (int i = 0; i < 6; i++) t2[2 * i] = truth[i];
      for (int i = 0; i < 3; i++) t2[12 + i] = truth[6 + i];
      one.back() = scan_of(pred, make_scan(pred, ECModelType::Linear, 1, 1, 0.0, 4), t2, susc);
    }
  }
  // Copied before any update, so both runs start from identical parameters and damping.
  many = one;
  std::vector<double> r1(8), r8(8);
  for (int n = 0; n < 8; n++) r1[n] = update_of(pred, susc, pmask, one[n]);
  std::vector<std::thread> th;
  // n is captured by value because the loop changes it while threads are running. Each thread
  // writes to its own scan and its own element of r8, which already has its full size; the
  // prediction, mask and field are shared and must not be modified by the update.
  for (int n = 0; n < 8; n++) th.emplace_back([&, n] { r8[n] = update_of(pred, susc, pmask, many[n]); });
  for (auto& t : th) t.join();
  for (int n = 0; n < 8; n++) {
    // Exact equality, not a tolerance: a result that depended on scheduling or on shared scratch
    // data would show up as a difference in the last bits.
    EXPECT_EQ(r8[n], r1[n]) << n;
    EXPECT_EQ(get_params(many[n]), get_params(one[n])) << n;
    EXPECT_EQ(many[n].GetLevenbergLambda(), one[n].GetLevenbergLambda()) << n;
  }
}

// ---- debug dumps ------------------------------------------------------------------------------

namespace {

// The files of the given kinds, cumulated over the levels up to level.
std::set<std::string> names(const std::string& prefix, const std::vector<std::vector<std::string>>& by_level,
                            unsigned int level, const std::string& tag)
{
  // Level 2 takes the first two lists, and level 0 takes none. A "txt:" kind gets the extension
  // .txt, a "raw:" kind no extension and the others .nii.gz, so "txt:XtX" with tag 02_0005 becomes
  // DRAVEL_DEBUG_XtX_02_0005.txt. Both markers are four characters long, which substr(4) relies
  // on.
  std::set<std::string> n;
  for (unsigned int l = 0; l < level && l < by_level.size(); l++)
    for (const std::string& k : by_level[l]) {
      const bool text = k.rfind("txt:", 0) == 0 || k.rfind("raw:", 0) == 0;
      const std::string kind = text ? k.substr(4) : k;
      n.insert(prefix + "_" + kind + "_" + tag + (k.rfind("txt:", 0) == 0 ? ".txt" : text ? "" : ".nii.gz"));
    }
  return n;
}

std::set<std::string> merged(std::set<std::string> a, const std::set<std::string>& b)
{
  a.insert(b.begin(), b.end());
  return a;
}

} // namespace

TEST(UpdateDebugDumps, FilesByLevelAndPrefix)
{
  InScratchDir wd("dravel_update_dumps");
  const Vol pred = smooth_prediction(10, 10, 6);
  const Vol pmask = ones_like(pred);
  // Entry l lists what level l + 1 adds to the levels below it, so the position in the outer
  // vector carries meaning.
  const std::vector<std::vector<std::string>> update_files = {
    {"masked_dima", "reverse_dima"},
    {"mask", "pios", "pred", "dima", "jac", "orig"},
    {"mios", "pmask", "derivs", "txt:XtX", "txt:Xty", "txt:update"}};
  // What every evaluation of the new cost writes (level 2 and above).
  const std::vector<std::vector<std::string>> mss_files = {
    {}, {"new_masked_dima", "new_reverse_dima", "new_mask", "new_pios", "new_dima"}};
  const std::vector<std::vector<std::string>> long_ec_files = {
    {"masked_dima", "reverse_dima"},
    {"mask", "pios", "pred", "dima", "orig"},
    {"mios", "pmask", "derivs", "raw:XtX", "raw:Xty"}};
  struct Case { const char* prefix; unsigned int order; bool long_ec; };
  const Case cases[] = {{"DRAVEL_DEBUG", 0, false}, {"DRAVEL_DEBUG_S2V", 1, false}, {"DRAVEL_DEBUG_LONG_EC", 0, true}};
  for (const Case& c : cases) {
    for (unsigned int level = 0; level <= 3; level++) {
      // Clearing at the start of each round, not at its end, keeps the files of the last round,
      // the long time-constant case at level 3, for the matrix checks after the loops.
      wd.clear();
      ECScan s = scan_of(pred, make_scan(pred, ECModelType::Linear, c.order), {}, Susc(),
                         std::vector<double>(c.order ? 15 : 9, 0.01));
      std::set<std::string> expected;
      if (!c.long_ec) {
        // Volume 5 and iteration 2 give the tag 02_0005: the iteration padded to two digits, then
        // the volume padded to four.
        update_of(pred, Susc(), pmask, s, false, 5, 2, level);
        expected = merged(names(c.prefix, update_files, level, "02_0005"), names(c.prefix, mss_files, level, "02_0005"));
      }
      else {
        // The update itself does not take this path, so the writer and the cost evaluation are
        // called directly. Their scan list {1, 5} has to contain the index 5, or nothing would be
        // written.
        const Vol d = DravelUtils::get_partial_derivatives_in_scan_space(pred, s, Susc(), ParametersType::All);
        DravelUtils::write_debug_info_long_ec_calculate_matrices(s, 5, {1, 5}, 2, level, d, pmask, pmask, pred, pred,
                                                                 pred, pred, pmask, arma::mat(9, 9, arma::fill::eye),
                                                                 arma::colvec(9, arma::fill::ones));
        DravelUtils::calculate_new_mss(pred, Susc(), pmask, s, 0.0f, ParametersType::LongEC, 5, 2, level, {1, 5});
        expected = merged(names(c.prefix, long_ec_files, level, "02_0005"), names(c.prefix, mss_files, level, "02_0005"));
      }
      // Comparing whole sets catches surplus files as well as missing ones. At level 0 the
      // directory must stay empty.
      EXPECT_EQ(wd.files(), expected) << c.prefix << " level " << level;
    }
  }
  // Matrices as text: the long time-constant writer's vector is one column.
  EXPECT_EQ(ORVIK::read_ascii_matrix("DRAVEL_DEBUG_LONG_EC_Xty_02_0005").Ncols(), 1);
  EXPECT_EQ(ORVIK::read_ascii_matrix("DRAVEL_DEBUG_LONG_EC_XtX_02_0005").Nrows(), 9);
}

TEST(UpdateDebugDumps, UnlistedScansAndWideNumbers)
{
  InScratchDir wd("dravel_update_dumps");
  const Vol pred = smooth_prediction(10, 10, 6);
  const Vol pmask = ones_like(pred);
  ECScan s = scan_of(pred, make_scan(pred, ECModelType::Linear), {}, Susc(), std::vector<double>(9, 0.01));
  // Not in the list, or an empty list: nothing at any level.
  for (const std::vector<unsigned int>& l : {std::vector<unsigned int>{4, 6}, std::vector<unsigned int>{}}) {
    DravelUtils::calculate_new_mss(pred, Susc(), pmask, s, 0.0f, ParametersType::All, 5, 2, 3, l);
    // The level is high enough for every kind of file, so the scan list alone must suppress the
    // output. The images and the 1x1 matrix are mere fillers.
    DravelUtils::write_debug_info_long_ec_calculate_matrices(s, 5, l, 2, 3, pmask, pmask, pmask, pred, pred, pred, pred,
                                                             pmask, arma::mat(1, 1, arma::fill::eye),
                                                             arma::colvec(1, arma::fill::ones));
  }
  EXPECT_TRUE(wd.files().empty());
  // The padding is a minimum width: an iteration of 100 and a volume of 12345 must appear in full,
  // or names of different scans could collide.
  update_of(pred, Susc(), pmask, s, false, 12345, 100, 1);
  EXPECT_EQ(wd.files(), (std::set<std::string>{"DRAVEL_DEBUG_masked_dima_100_12345.nii.gz",
                                               "DRAVEL_DEBUG_reverse_dima_100_12345.nii.gz"}));
}

TEST(UpdateDebugDumps, BaseImagesEqualTheStepByStepTransforms)
{
  // The update lets go of images it no longer needs; those the dump writes must still
  // be the base evaluation's, as the separate public transforms give them.
  InScratchDir wd("dravel_update_images");
  const Vol pred = smooth_prediction();
  Vol pmask = ones_like(pred);
  for (int64_t i = 0; i < NX; i++) pmask(i, 3, 4) = 0.5f;  // below the binarisation threshold
  const Susc susc = std::make_shared<const Vol>(smooth_field(pred, 10.0f));
  std::vector<double> truth(9, 0.0), start(9, 0.0);
  truth[0] = 0.4; truth[3] = 0.01; truth[7] = 0.1;
  start[1] = 0.3;
  const ECScan s = scan_of(pred, make_scan(pred, ECModelType::Linear, 0, 1, 0.0, 4), truth, susc, start);
  const StepByStep b = step_by_step(pred, pmask, s, susc);
  const Vol dima = b.pios - s.GetIma();
  ECScan u = s;
  // Level 3 is needed because mios is first written there. The update runs on a copy, since the
  // references above belong to the entry parameters.
  update_of(pred, susc, pmask, u, false, 5, 2, 3);
  const std::pair<const char*, const Vol*> dumps[] = {
    {"pios", &b.pios}, {"mios", &b.mios}, {"mask", &b.mask}, {"jac", &b.jac}, {"dima", &dima}, {"pred", &pred}};
  for (const auto& d : dumps) {
    Vol got;
    PELVAR::read_volume(got, std::string("DRAVEL_DEBUG_") + d.first + "_02_0005");
    ASSERT_EQ(got.nvoxels(), d.second->nvoxels()) << d.first;
    // Compares the stored bytes, which is stricter than comparing floats: 0 and -0 would count as
    // different. The size check before it must be fatal, as this reads the reference's number of
    // voxels from both volumes.
    EXPECT_EQ(std::memcmp(got.fbegin(), d.second->fbegin(), sizeof(float) * static_cast<size_t>(got.nvoxels())), 0)
      << d.first;
  }
}

TEST(UpdateDebugDumps, NormalEquationsAndFirstStepRecomputedByNumpy)
{
  // The dump of a volume-wise and of a regularised slice-to-volume update, checked by
  // an independent reader of the images and text matrices.
  InScratchDir wd("dravel_update_check");
  const Vol pred = smooth_prediction(16, 16, 10);
  Vol pmask = ones_like(pred);
  pmask(3, 4, 5) = 0.0f;
  struct Case { const char* prefix; unsigned int order; double reg; };
  for (const Case c : {Case{"DRAVEL_DEBUG", 0, 0.0}, Case{"DRAVEL_DEBUG_S2V", 1, 0.3}}) {
    std::vector<double> truth(c.order ? 15 : 9, 0.0), start(truth.size(), 0.0);
    truth[0] = 0.5; truth[c.order + 1] = -0.4; truth[truth.size() - 2] = 0.1;
    start[3 * (c.order + 1)] = 0.01;
    if (c.order) start[1] = 0.2;
    ECScan s = scan_of(pred, make_scan(pred, ECModelType::Linear, c.order, 1, c.reg, 2), truth, Susc(), start);
    // The regulariser's Hessian and gradient are written before the update, while they still
    // describe the entry parameters. Seventeen significant digits let a double survive the round
    // trip through text.
    ORVIK::write_ascii_matrix("H.txt", s.GetRegHess(ParametersType::All), 17);
    ORVIK::write_ascii_matrix("lHb.txt", s.GetRegGrad(ParametersType::All), 17);
    if (c.reg > 0.0) {
      // A zero gradient would let the external check pass even if the update left the regulariser
      // out of its right-hand side.
      ASSERT_GT(s.GetRegGrad(ParametersType::All).SumAbsoluteValue(), 0.0);
    }
    // Read before the update, which stores a new damping in the scan; the check needs the one used
    // for the first step.
    const double lambda = s.GetLevenbergLambda();
    update_of(pred, Susc(), pmask, s, false, 5, 2, 3);
    std::ostringstream cmd;
    // The damping is passed as text, so it needs the same 17 digits as the matrices.
    cmd.precision(17);
    cmd << (std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3") << " " << DRAVEL_SOURCE_DIR
        << "/tests/scripts/check_update.py " << wd.dir().path() << " " << c.prefix << " 02_0005 " << lambda
        << " H.txt lHb.txt";
    // The child process inherits the scratch directory as its working directory, so the relative
    // names H.txt and lHb.txt resolve there. The script must exit with status 0, and the full
    // command is shown on failure so it can be repeated by hand.
    EXPECT_EQ(std::system(cmd.str().c_str()), 0) << cmd.str();
  }
}
