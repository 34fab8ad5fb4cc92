// The long time-constant EC update on the device, on the long-EC tests' six-scan,
// three-group series: repeated calls reach the weights that made the scans, the
// Levenberg bookkeeping of accepted and rejected steps with its message lines, the
// returned values from before the step, the refusal of a model that estimates nothing,
// and the pool size never changing a bit.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ECScanClasses.h"
#include "LongECModels.h"
#include "long_ec_test_util.h"
#include "cuda/CudaVolume.h"
#include "cuda/DravelGpuUtils.h"
#include "cuda/DravelInternalGpuUtils.h"
#include "hipcpu_test_fixture.h"
#include "pelvar/imageio.h"
#include "test_util.h"

namespace {

using namespace DRAVEL;
using Vol = PELVAR::volume<float>;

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

lec_test_util::Spec spec_of(LongECModelType t)
{
  lec_test_util::Spec spec;
  spec.mb = 2;
  spec.lec = t;
  if (t == LongECModelType::Joint) joint_truth(spec.nscans, spec.prev, spec.curr);
  else truth(spec.nscans, spec.prev, spec.curr);
  return spec;
}

using GpuLongECUpdate = test_util::StandInTest;

TEST_F(GpuLongECUpdate, RepeatedCallsReachTheWeightsThatMadeTheScans)
{
  for (LongECModelType t : {LongECModelType::Individual, LongECModelType::Joint}) {
    SCOPED_TRACE(static_cast<int>(t));
    const lec_test_util::Spec spec = spec_of(t);
    lec_test_util::Synthetic syn(spec);
    const std::vector<Vol> pred = syn.predictions();
    test_util::CoutCapture quiet;
    // A scan's previous and own fields are much alike here: the systems are ill-
    // conditioned and, in single precision, need many small steps.
    // The scans were made by the host's transforms, which differ from the device's on
    // the faces along x and z (the end planes now count as valid on the device): the
    // weights are fitted away from them.
    Vol pmask = syn.pmask();
    for (int64_t k = 0; k < pmask.zsize(); k++)
      for (int64_t j = 0; j < pmask.ysize(); j++)
        for (int64_t i = 0; i < pmask.xsize(); i++)
          if (k == 0 || k + 1 == pmask.zsize() || i == 0 || i + 1 == pmask.xsize()) pmask(i, j, k) = 0.0f;
    for (int it = 0; it < 40; it++) DravelGpuUtils::LongECParamUpdate(pred, pmask, 0.0f, false, syn.sm());
    for (unsigned int s = 0; s < spec.nscans; s++) {
      const ECScan& sc = syn.sm().Scan(s, ScanType::Any);
      EXPECT_TRUE(arma::approx_equal(sc.GetWeightsForPrevious(), spec.prev[s], "absdiff", 1e-3))
        << s << "\n" << sc.GetWeightsForPrevious().t() << spec.prev[s].t();
      EXPECT_TRUE(arma::approx_equal(sc.GetWeightsForCurrent(), spec.curr[s], "absdiff", 1e-3))
        << s << "\n" << sc.GetWeightsForCurrent().t() << spec.curr[s].t();
    }
  }
}

// A first step that lowers the mss stays and divides lambda by ten; the values
// returned are those from before the step (a second call starts lower).
TEST_F(GpuLongECUpdate, FirstTryAcceptedDividesLambdaAndReturnsThePreStepMss)
{
  for (LongECModelType t : {LongECModelType::Individual, LongECModelType::Joint}) {
    SCOPED_TRACE(static_cast<int>(t));
    lec_test_util::Synthetic syn(spec_of(t));
    const std::vector<Vol> pred = syn.predictions();
    test_util::CoutCapture cap;
    const std::vector<double> first = DravelGpuUtils::LongECParamUpdate(pred, syn.pmask(), 0.0f, true, syn.sm());
    EXPECT_EQ(count_of(cap.buf.str(), "rejected"), 0u) << cap.buf.str();
    const LongECModel& m = syn.sm().LongTimeConstantECModel();
    for (unsigned int s = 0; s < (t == LongECModelType::Joint ? 1u : 6u); s++)
      EXPECT_DOUBLE_EQ(m.GetLevenbergLambda(s), 1e-7) << s;
    double before = 0.0, after = 0.0;
    for (double v : first) before += v;
    const CudaVolume pmask(syn.pmask());
    after = DravelInternalGpuUtils::calculate_new_mss(pred, pmask, 0.0f, syn.sm());
    EXPECT_LT(after, before);
    const std::vector<double> second = DravelGpuUtils::LongECParamUpdate(pred, syn.pmask(), 0.0f, false, syn.sm());
    double total2 = 0.0;
    for (double v : second) total2 += v;
    EXPECT_NEAR(total2, after, 1e-6 * after);
  }
}

// With every EC field 0 the model image predicts every scan exactly: each trial keeps
// the mss and is rejected, one pair of lines per rejected trial and the final pair.
TEST_F(GpuLongECUpdate, ExactFitRejectsEveryTrialAndRestoresTheParameters)
{
  struct Case { LongECModelType type; unsigned int loop_trials; bool joint; };
  const Case cases[] = {{LongECModelType::Individual, 12, false}, {LongECModelType::Joint, 12, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    lec_test_util::Spec spec;
    spec.mb = 2;
    spec.lec = c.type;
    spec.ec_fields = false;
    lec_test_util::Synthetic syn(spec);
    ECScanManager& sm = syn.sm();
    const std::vector<arma::colvec> before = sm.LongTimeConstantECModel().GetParameters(sm);
    test_util::CoutCapture cap;
    const std::vector<double> mss = DravelGpuUtils::LongECParamUpdate(syn.own_images(), syn.pmask(), 0.0f, true, sm);
    const std::string out = cap.buf.str();
    for (double v : mss) EXPECT_LT(v, 1e-8);
    const std::string tag = "DravelInternalGpuUtils::long_ec_update: ";
    if (c.joint) {
      EXPECT_EQ(count_of(out, tag + "updates rejected for all volumes\n"), c.loop_trials + 1);
      EXPECT_EQ(count_of(out, tag + "Levenberg-lambda = "), c.loop_trials + 1);
      EXPECT_GE(sm.LongTimeConstantECModel().GetLevenbergLambda(0), 1e6);
    }
    else {
      for (unsigned int s = 0; s < spec.nscans; s++) {
        EXPECT_EQ(count_of(out, tag + "updates rejected for volume #" + std::to_string(s) + "\n"), c.loop_trials) << s;
        EXPECT_EQ(count_of(out, tag + "Final attempt, updates rejected for volume #" + std::to_string(s) + "\n"), 1u);
        EXPECT_GE(sm.LongTimeConstantECModel().GetLevenbergLambda(s), 1e6);
      }
      EXPECT_EQ(count_of(out, tag + "Levenberg-lambda = "), spec.nscans * (c.loop_trials + 1));
      std::ostringstream first;
      first.copyfmt(std::cout);  // numbers as the update prints them
      first << tag << "updates rejected for volume #0\n" << tag << "Levenberg-lambda = " << 1e-6
            << ", original mss = " << mss[0] << ", after update mss = ";
      EXPECT_EQ(out.compare(0, first.str().size(), first.str()), 0) << out.substr(0, 300);
    }
    const std::vector<arma::colvec> after = sm.LongTimeConstantECModel().GetParameters(sm);
    for (size_t k = 0; k < after.size(); k++) EXPECT_TRUE(arma::approx_equal(after[k], before[k], "absdiff", 1e-12));
  }
}

// Predictions with a fine texture along the phase-encode axis that the scans do not
// have: the full Gauss-Newton step overshoots, and only a more damped retry lowers the
// mss. An individual scan accepted on its n-th retry ends at 1e-6 * 10^n / 10; the
// joint model keeps the raised lambda, 1e-6 * 10^n.
TEST_F(GpuLongECUpdate, RetrySuccessLowersAnIndividualLambdaAndKeepsTheJointOne)
{
  for (LongECModelType t : {LongECModelType::Individual, LongECModelType::Joint}) {
    SCOPED_TRACE(static_cast<int>(t));
    lec_test_util::Spec spec;  // scans made with the start weights
    spec.mb = 2;
    spec.lec = t;
    lec_test_util::Synthetic syn(spec);
    ECScanManager& sm = syn.sm();
    std::vector<Vol> pred = syn.predictions();
    for (Vol& v : pred)
      for (int64_t k = 0; k < v.zsize(); k++)
        for (int64_t j = 0; j < v.ysize(); j++)
          for (int64_t i = 0; i < v.xsize(); i++) v(i, j, k) += static_cast<float>(std::sin(2.2 * j + 0.3 * i));
    const std::vector<arma::colvec> before = sm.LongTimeConstantECModel().GetParameters(sm);
    test_util::CoutCapture cap;
    const std::vector<double> mss = DravelGpuUtils::LongECParamUpdate(pred, syn.pmask(), 0.0f, true, sm);
    const std::string out = cap.buf.str();
    const LongECModel& m = sm.LongTimeConstantECModel();
    const std::vector<arma::colvec> after = m.GetParameters(sm);
    const std::string tag = "DravelInternalGpuUtils::long_ec_update: ";
    EXPECT_EQ(count_of(out, "Final attempt"), 0u) << out;
    if (t == LongECModelType::Joint) {
      const unsigned int n = count_of(out, tag + "updates rejected for all volumes\n");
      ASSERT_GE(n, 1u) << "no retry here: the case does not test what it should";
      EXPECT_DOUBLE_EQ(m.GetLevenbergLambda(0), 1e-6 * std::pow(10.0, n));
      EXPECT_FALSE(arma::all(after[0] == before[0]));
      double total = 0.0;
      for (double v : mss) total += v;
      EXPECT_LT(DravelInternalGpuUtils::calculate_new_mss(pred, CudaVolume(syn.pmask()), 0.0f, sm), total);
      continue;
    }
    unsigned int retried = 0;
    for (unsigned int s = 0; s < spec.nscans; s++) {
      const unsigned int n = count_of(out, tag + "updates rejected for volume #" + std::to_string(s) + "\n");
      retried += n > 0;
      EXPECT_DOUBLE_EQ(m.GetLevenbergLambda(s), 1e-7 * std::pow(10.0, n)) << s;
      EXPECT_FALSE(arma::all(after[s] == before[s])) << s;
    }
    EXPECT_GE(retried, 1u) << "no retry here: the case does not test what it should";
  }
}

TEST_F(GpuLongECUpdate, QuietWithoutVeryVerbose)
{
  lec_test_util::Spec spec;
  spec.mb = 2;
  spec.ec_fields = false;
  lec_test_util::Synthetic syn(spec);
  test_util::CoutCapture cap;
  DravelInternalGpuUtils::long_ec_update(syn.own_images(), syn.pmask(), 0.0f, false, 0, 0, {}, syn.sm());
  EXPECT_EQ(cap.buf.str(), "");
}

TEST_F(GpuLongECUpdate, OneAndEightPoolThreadsGiveTheSameBits)
{
  for (LongECModelType t : {LongECModelType::Individual, LongECModelType::Joint}) {
    SCOPED_TRACE(static_cast<int>(t));
    std::vector<double> ref;
    for (unsigned int pool : {1u, 8u}) {
      hipcpu::testing::SetPoolThreads(pool);
      lec_test_util::Synthetic syn(spec_of(t));
      test_util::CoutCapture quiet;
      std::vector<double> got;
      for (int it = 0; it < 2; it++) {
        const std::vector<double> m = DravelGpuUtils::LongECParamUpdate(syn.predictions(), syn.pmask(), 0.0f, false, syn.sm());
        got.insert(got.end(), m.begin(), m.end());
      }
      for (unsigned int s = 0; s < 6; s++) {
        const ECScan& sc = syn.sm().Scan(s, ScanType::Any);
        got.insert(got.end(), sc.GetWeightsForPrevious().begin(), sc.GetWeightsForPrevious().end());
        got.insert(got.end(), sc.GetWeightsForCurrent().begin(), sc.GetWeightsForCurrent().end());
      }
      if (pool == 1) ref = got;
      else EXPECT_EQ(got, ref);
    }
  }
}

// Scans whose steps run side by side on 8 pool threads print their very-verbose lines
// as one pool thread does: each scan's pairs together, the scans in order, the numbers
// in the format std::cout has. Exact predictions reject every trial of every scan (mss
// 0); textured ones reject some trials with mss of many digits.
TEST_F(GpuLongECUpdate, VeryVerboseLinesKeepTheScansOrderOnAnyPool)
{
  for (bool textured : {false, true}) {
    SCOPED_TRACE(textured ? "textured predictions" : "exact predictions");
    std::string ref;
    for (unsigned int pool : {1u, 8u}) {
      hipcpu::testing::SetPoolThreads(pool);
      lec_test_util::Spec spec;
      spec.mb = 2;
      spec.lec = LongECModelType::Individual;
      spec.ec_fields = textured;
      lec_test_util::Synthetic syn(spec);
      std::vector<Vol> pred = textured ? syn.predictions() : syn.own_images();
      if (textured)
        for (Vol& v : pred)
          for (int64_t k = 0; k < v.zsize(); k++)
            for (int64_t j = 0; j < v.ysize(); j++)
              for (int64_t i = 0; i < v.xsize(); i++) v(i, j, k) += static_cast<float>(std::sin(2.2 * j + 0.3 * i));
      test_util::CoutCapture cap;
      std::cout.precision(12);  // the capture starts from the default format
      DravelGpuUtils::LongECParamUpdate(pred, syn.pmask(), 0.0f, true, syn.sm());
      const std::string out = cap.buf.str();
      ASSERT_GT(count_of(out, "rejected"), 0u) << "no lines: the case does not test what it should";
      if (!textured) {
        size_t last = 0;
        for (unsigned int s = 0; s < spec.nscans; s++) {
          const size_t at = out.find("Final attempt, updates rejected for volume #" + std::to_string(s) + "\n");
          ASSERT_NE(at, std::string::npos) << s;
          EXPECT_GE(at, last) << s;
          last = at;
        }
      }
      if (pool == 1) ref = out;
      else EXPECT_EQ(out, ref);
    }
  }
}

TEST_F(GpuLongECUpdate, RefusesAModelThatEstimatesNothing)
{
  lec_test_util::Spec spec;
  spec.mb = 2;
  spec.lec = LongECModelType::None;
  lec_test_util::Synthetic syn(spec);
  test_util::CoutCapture cap;
  EXPECT_THROW(DravelInternalGpuUtils::long_ec_update(syn.predictions(), syn.pmask(), 0.0f, false, 0, 0, {}, syn.sm()),
               DravelException);
  std::string first;
  std::getline(cap.buf, first);
  EXPECT_EQ(first, "DRAVEL::DravelInternalGpuUtils::long_ec_update: Invalid long EC model");
}

} // namespace

namespace {

// Runs f with the scratch folder as the working directory (the debug files have bare
// names) and returns the names written there.
template <class F> std::vector<std::string> written_in(const test_util::ScratchDir& dir, F&& f)
{
  const std::filesystem::path back = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  try {
    f();
  }
  catch (...) {
    std::filesystem::current_path(back);
    throw;
  }
  std::filesystem::current_path(back);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(GpuLongECUpdate, StepOneDebugFilesByLevelForListedScansOnly)
{
  struct Case { unsigned int level; std::vector<std::string> stems; };
  const std::vector<std::string> one = {"masked_dima"};
  const std::vector<std::string> two = {"dima", "jac", "mask", "masked_dima", "orig", "pios", "pred"};
  const std::vector<std::string> three = {"derivs", "dima", "jac", "mask", "masked_dima", "mios", "orig", "pios",
                                          "pmask", "pred"};
  const Case cases[] = {{1, one}, {2, two}, {3, three}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    lec_test_util::Synthetic syn(spec_of(LongECModelType::Individual));
    test_util::ScratchDir dir("dravel_lec_dbg_");
    test_util::CoutCapture quiet;
    const std::vector<std::string> got = written_in(dir, [&] {
      DravelGpuUtils::LongECParamUpdate(syn.predictions(), syn.pmask(), 0.0f, false, 7, c.level, {2}, syn.sm());
    });
    std::vector<std::string> want;
    for (const std::string& s : c.stems) want.push_back("DRAVEL_DEBUG_LONG_EC_GPU_" + s + "_07_0002.nii.gz");
    if (c.level >= 3) {
      want.push_back("DRAVEL_DEBUG_LONG_EC_GPU_XtX_07_0002.txt");
      want.push_back("DRAVEL_DEBUG_LONG_EC_GPU_Xty_07_0002.txt");
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(GpuLongECUpdate, UpdatesWriterHeadersRowsAndRefusal)
{
  struct Case { LongECModelType type; std::string head; size_t rows_per_update; };
  const Case cases[] = {
    {LongECModelType::Individual, "Individual weights: Two rows per volume, Previous+Current. One column per MB-group.", 2},
    {LongECModelType::Joint, "Joint weights: Two rows, Previous+Current. One column per MB-group.", 2},
    {LongECModelType::IndividualTimeConstant, "Individual time-constants: One row (half-life in seconds) per volume.", 1},
    {LongECModelType::JointTimeConstant, "Joint time-constant: One row (half-life in seconds).", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    lec_test_util::Spec spec;
    spec.lec = c.type;
    lec_test_util::Synthetic syn(spec);
    const LongECModel& m = syn.sm().LongTimeConstantECModel();
    const arma::uword nd = static_cast<arma::uword>(m.NDerivs());
    std::vector<arma::colvec> updates;
    for (int u = 0; u < 2; u++) updates.push_back(arma::linspace<arma::colvec>(u, u + 1.0, nd));
    test_util::ScratchDir dir("dravel_lec_upd_");
    written_in(dir, [&] { DravelInternalGpuUtils::write_debug_info_long_ec_updates(4, m, updates); });
    std::istringstream in(test_util::read_file(dir.file("DRAVEL_DEBUG_LONG_EC_GPU_updates_04")));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, c.head);
    std::vector<std::vector<double>> rows;
    while (std::getline(in, line)) {
      std::istringstream r(line);
      rows.emplace_back();
      for (double v; r >> v;) rows.back().push_back(v);
    }
    ASSERT_EQ(rows.size(), 2 * c.rows_per_update);
    if (c.rows_per_update == 2) {
      const arma::uword ng = m.NGroups();
      ASSERT_EQ(rows[0].size(), ng);
      EXPECT_DOUBLE_EQ(rows[1][0], updates[0](nd - ng));  // the second row: the last NGroups elements
      EXPECT_DOUBLE_EQ(rows[2][0], updates[1](0));
    }
    else {
      ASSERT_EQ(rows[0].size(), nd);
      EXPECT_DOUBLE_EQ(rows[1][0], updates[1](0));
    }
  }
  lec_test_util::Spec spec;
  spec.lec = LongECModelType::None;
  lec_test_util::Synthetic syn(spec);
  test_util::ScratchDir dir("dravel_lec_upd_");
  test_util::CoutCapture cap;
  EXPECT_THROW(written_in(dir, [&] {
                 DravelInternalGpuUtils::write_debug_info_long_ec_updates(0, syn.sm().LongTimeConstantECModel(), {});
               }),
               DravelException);
  std::string first;
  std::getline(cap.buf, first);
  EXPECT_EQ(first, "DRAVEL::DravelInternalGpuUtils::write_debug_info_long_ec_updates: Invalid LongECModelType");
}

// The writer of the differences after a step: five images for a listed scan above
// level 1, nothing otherwise; the masked difference is the difference times the mask.
TEST_F(GpuLongECUpdate, AfterStepWriterByLevelAndList)
{
  struct Case { unsigned int level; std::vector<unsigned int> listed; bool writes; };
  const Case cases[] = {{1, {0, 4}, false}, {2, {0, 4}, true}, {3, {4}, true}, {2, {0, 3}, false}};
  lec_test_util::Synthetic syn(spec_of(LongECModelType::Individual));
  Vol d(4, 3, 2), m(4, 3, 2), p(4, 3, 2), j(4, 3, 2);
  for (int64_t i = 0; i < d.nvoxels(); i++) {
    d.nsfbegin()[i] = 0.5f * static_cast<float>(i) - 3.0f;
    m.nsfbegin()[i] = i % 3 == 0 ? 0.0f : 1.0f;
    p.nsfbegin()[i] = 10.0f + static_cast<float>(i);
    j.nsfbegin()[i] = 1.0f + 0.01f * static_cast<float>(i);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    test_util::ScratchDir dir("dravel_lec_cbs_");
    const std::vector<std::string> got = written_in(dir, [&] {
      DravelInternalGpuUtils::write_debug_info_long_ec_cbs_step(syn.sm().Scan(4, ScanType::Any), 4, c.listed, 12,
                                                                c.level, CudaVolume(d), CudaVolume(m), CudaVolume(p),
                                                                CudaVolume(j));
    });
    if (!c.writes) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    std::vector<std::string> want;
    for (const char* stem : {"dima", "jac", "mask", "masked_dima", "pios"})
      want.push_back(std::string("DRAVEL_DEBUG_LONG_EC_GPU_new_") + stem + "_12_0004.nii.gz");
    EXPECT_EQ(got, want);
    Vol md, pios;
    PELVAR::read_volume(md, dir.file("DRAVEL_DEBUG_LONG_EC_GPU_new_masked_dima_12_0004.nii.gz"));
    PELVAR::read_volume(pios, dir.file("DRAVEL_DEBUG_LONG_EC_GPU_new_pios_12_0004.nii.gz"));
    for (int64_t i = 0; i < d.nvoxels(); i++) {
      EXPECT_EQ(md.fbegin()[i], d.fbegin()[i] * m.fbegin()[i]) << i;
      EXPECT_EQ(pios.fbegin()[i], p.fbegin()[i]) << i;
    }
  }
}

// A scan whose mask leaves no voxel cannot be normalised by its voxel count.
TEST_F(GpuLongECUpdate, EmptyMaskIsRefusedNamingTheVolume)
{
  lec_test_util::Synthetic syn(spec_of(LongECModelType::Individual));
  Vol pmask = syn.pmask();
  pmask = 0.0f;
  test_util::CoutCapture cap;
  EXPECT_THROW(DravelGpuUtils::LongECParamUpdate(syn.predictions(), pmask, 0.0f, false, syn.sm()), DravelException);
  std::string first;
  std::getline(cap.buf, first);
  EXPECT_EQ(first, "DRAVEL::DravelInternalGpuUtils::long_ec_update: No valid voxels in mask for volume #0");
}

// A prediction with a NaN voxel gives a step that is not a number: it is rejected
// without ever being applied, so no weight becomes NaN. An individual model keeps the
// other scans' steps; a joint one, whose step sums every scan, keeps none.
TEST_F(GpuLongECUpdate, NonFiniteStepIsRejectedUnapplied)
{
  for (LongECModelType t : {LongECModelType::Individual, LongECModelType::Joint}) {
    SCOPED_TRACE(static_cast<int>(t));
    lec_test_util::Synthetic syn(spec_of(t));
    ECScanManager& sm = syn.sm();
    std::vector<Vol> pred = syn.predictions();
    pred[2](5, 6, 3) = std::numeric_limits<float>::quiet_NaN();
    const std::vector<arma::colvec> before = sm.LongTimeConstantECModel().GetParameters(sm);
    test_util::CoutCapture quiet;
    DravelGpuUtils::LongECParamUpdate(pred, syn.pmask(), 0.0f, false, sm);
    const LongECModel& m = sm.LongTimeConstantECModel();
    const std::vector<arma::colvec> after = m.GetParameters(sm);
    for (size_t k = 0; k < after.size(); k++) EXPECT_TRUE(after[k].is_finite()) << k;
    if (t == LongECModelType::Joint) {
      EXPECT_TRUE(arma::all(after[0] == before[0]));
      EXPECT_GE(m.GetLevenbergLambda(0), 1e6);
      continue;
    }
    EXPECT_TRUE(arma::all(after[2] == before[2]));
    EXPECT_GE(m.GetLevenbergLambda(2), 1e6);
    for (size_t s : {1u, 3u, 4u}) {
      EXPECT_FALSE(arma::all(after[s] == before[s])) << s;
      EXPECT_LT(m.GetLevenbergLambda(static_cast<unsigned int>(s)), 1e-6) << s;
    }
  }
}

} // namespace
