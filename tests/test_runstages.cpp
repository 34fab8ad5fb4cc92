// The run driver's stages on a small series: volume-to-volume and slice-to-volume
// registration (histories, shape references, the shell without an outlier-free
// volume), the final outlier check and the predictions for resampling.
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dravel_stages.h"
#include "registration_test_util.h"
#include "test_util.h"

using namespace DRAVEL;

namespace {

namespace fs = std::filesystem;

// The suffix is joined to the base name "out" in the series' own directory. Only the presence of
// the output is checked, not its content.
bool exists(const reg_test_util::Series& s, const std::string& suffix) { return fs::exists(s.file("out" + suffix)); }

TEST(RunStagesMssChoice, SmallestOfLastRowFirstOfEqualsNoneWhenNotBelowBound)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // `row` fills the last row of the history, `cols` lists the columns that may be chosen, and
  // `want` is a position in `cols`, or -1 when none qualifies.
  struct Case { std::vector<double> row; std::vector<unsigned int> cols; int want; };
  const std::vector<Case> cases = {
    {{3.0, 1.0, 2.0}, {0, 1, 2}, 1},
    {{2.0, 1.0, 1.0}, {0, 1, 2}, 1},   // equal values: the first wins
    {{5.0, 1.0, 4.0}, {0, 2}, 1},      // position in the list of columns, not the column
    {{nan, nan}, {0, 1}, -1},          // nothing below the bound
    {{nan, 7.0}, {0, 1}, 1},
    {{2e20, 3e20}, {0, 1}, -1},
  };
  for (const Case& c : cases) {
    // Row 1 stays at zero and only row 2 gets the case's values, so a search of the wrong row
    // would show: zeros would win at position 0, where the first case wants 1. NEWMAT counts rows
    // and columns from 1, hence the `+ 1` below.
    NEWMAT::Matrix h(2, static_cast<int>(c.row.size()));
    h = 0.0;
    for (size_t i = 0; i < c.row.size(); i++) h(2, static_cast<int>(i) + 1) = c.row[i];
    EXPECT_EQ(SmallestMssIndex(h, 2, c.cols), c.want) << c.row[0];
  }
}

class RunStagesTest : public ::testing::Test
{
protected:
  // With `ndwi` = 6 the series has eight volumes, two b0 and six diffusion weighted; the index
  // checks in the tests rest on this.
  static reg_test_util::SeriesSpec spec(unsigned int ndwi)
  {
    reg_test_util::SeriesSpec s;
    s.bvals = reg_test_util::standard_bvals(ndwi);
    s.noise = 1.0f;
    s.aniso = 0.1e-3;  // nearly isotropic: each scan is predicted well by the others
    return s;
  }
};

TEST_F(RunStagesTest, NoIterationsRegisterNothingAndWriteNoHistory)
{
  reg_test_util::Series series(spec(6));
  // `--history` is given on purpose: the files must be absent because no iteration ran, not
  // because nobody asked for them.
  auto clo = reg_test_util::options(series.args({"--nvoxhp=200", "--initrand", "--flm=linear", "--niter=0", "--history", "--nthr=1"}));
  auto sm = reg_test_util::manager(*clo);
  std::shared_ptr<ReplacementManager> rm;
  {
    test_util::CoutCapture quiet;
    rm = DoVolumeToVolumeRegistration(*clo, *sm);
  }
  EXPECT_FALSE(rm);
  EXPECT_FALSE(exists(series, ".dravel_dwi_mss_history"));
  EXPECT_FALSE(exists(series, ".dravel_b0_mss_history"));
}

TEST_F(RunStagesTest, HistoriesUnderTheStagesNamesAndOneRowPerIteration)
{
  reg_test_util::Series series(spec(6));
  auto clo = reg_test_util::options(series.args({"--nvoxhp=200", "--initrand", "--flm=linear", "--niter=2", "--history", "--nthr=1", "--fwhm=0"}));
  auto sm = reg_test_util::manager(*clo);
  std::shared_ptr<ReplacementManager> rm;
  std::string msg;
  {
    test_util::CoutCapture out;
    // An exception becomes text here instead of ending the test, so the assertion on `rm` can
    // print it together with the captured output. That output has to be read inside the block,
    // while `out` still exists.
    msg = test_util::message_of([&] { rm = DoVolumeToVolumeRegistration(*clo, *sm); });
    msg += "\n" + out.buf.str();
  }
  ASSERT_TRUE(rm) << msg;
  // The manager covers the diffusion weighted scans only: six, although the series holds eight
  // volumes.
  EXPECT_EQ(rm->NScan(), 6u);
  for (const char* suffix : {".dravel_dwi_mss_history", ".dravel_dwi_parameter_history", ".dravel_b0_mss_history",
                             ".dravel_b0_parameter_history"}) {
    EXPECT_TRUE(exists(series, suffix)) << suffix;
  }
  // Blank lines are skipped, so each counted row stands for one iteration: two for `--niter=2`.
  const std::vector<std::string> rows =
    [&] {
      std::vector<std::string> r;
      std::istringstream in(test_util::read_file(series.file("out.dravel_dwi_mss_history")));
      std::string l;
      while (std::getline(in, l)) if (!l.empty()) r.push_back(l);
      return r;
    }();
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_FALSE(exists(series, ".dravel_slice_to_vol_dwi_mss_history"));
}

TEST_F(RunStagesTest, SliceToVolumeChoosesShapeReferencesAndWritesItsHistories)
{
  reg_test_util::Series series(spec(6));
  auto clo = reg_test_util::options(
    series.args({"--nvoxhp=200", "--initrand", "--flm=linear", "--niter=1", "--history", "--nthr=1", "--mporder=1", "--s2v_niter=1", "-v"}));
  auto sm = reg_test_util::manager(*clo);
  test_util::CoutCapture out;
  std::shared_ptr<ReplacementManager> rm = DoVolumeToVolumeRegistration(*clo, *sm);
  // The text is copied before the slice-to-volume stage runs, so both messages looked for must
  // come from the volume-to-volume stage.
  const std::string text = out.buf.str();
  EXPECT_NE(text.find(" as b0 shape-reference."), std::string::npos) << text;
  EXPECT_NE(text.find(" as shell shape-reference for shell 0 with b-value= 1000"), std::string::npos) << text;
  // The caller sets the movement model order on the scan manager before the stage starts; index 0
  // is the same one passed to the stage below.
  sm->SetMovementModelOrder(clo->MovementModelOrder(0));
  std::shared_ptr<ReplacementManager> rm2 = DoSliceToVolumeRegistration(*clo, 0, false, *sm, rm);
  EXPECT_EQ(rm2.get(), rm.get());  // given a manager, no new one
  for (const char* suffix : {".dravel_slice_to_vol_dwi_mss_history", ".dravel_slice_to_vol_b0_parameter_history"}) {
    EXPECT_TRUE(exists(series, suffix)) << suffix;
  }
}

TEST_F(RunStagesTest, ShellWhoseVolumesAllHaveOutliersWritesReportAndMapsThenStops)
{
  // a small second shell whose four volumes each lose one slice, pooled statistics; the
  // slices keep a tenth of their signal (at 30 % they lie just under four deviations)
  reg_test_util::SeriesSpec s = spec(10);
  s.drop = 0.1f;
  for (unsigned int k = 0; k < 4; k++) {
    // The size is taken before the b-value is appended, so it is the index of the volume added on
    // the next line. If the list held 12 entries, the loop would drop slice 1 of volume 12 up to
    // slice 4 of volume 15. Swapping the two lines would point one volume too far.
    s.drops.push_back({static_cast<unsigned int>(s.bvals.size()), 1 + static_cast<int>(k)});
    s.bvals.push_back(2000.0);
  }
  reg_test_util::Series series(s);
  auto clo = reg_test_util::options(series.args({"--nvoxhp=100", "--initrand", "--flm=linear", "--niter=2", "--nthr=1", "--mporder=1", "--ol_ss=pooled"}));
  auto sm = reg_test_util::manager(*clo);
  std::string msg, out;
  {
    test_util::CoutCapture cap;
    msg = test_util::message_of([&] { DoVolumeToVolumeRegistration(*clo, *sm); });
    out = cap.buf.str();
  }
  // the stage's own text is printed once; the caller receives the wrapped exception
  EXPECT_NE(out.find("DoVolumeToVolumeRegistration: Unable to find volume with no outliers in shell 1 with b-value=2000"),
            std::string::npos) << msg << "\n" << out;
  EXPECT_NE(msg.find("DoVolumeToVolumeRegistration"), std::string::npos) << msg;
  EXPECT_TRUE(exists(series, ".dravel_outlier_report"));
  // The maps must appear only under the long name, while the report keeps its usual one.
  for (const char* m : {".dravel_outlier_map", ".dravel_outlier_n_stdev_map", ".dravel_outlier_n_sqr_stdev_map"}) {
    EXPECT_TRUE(exists(series, std::string(m) + "_written_when_all_volumes_in_a_shell_has_outliers")) << m;
    EXPECT_FALSE(exists(series, m)) << m;
  }
}

TEST_F(RunStagesTest, FinalOutlierCheckMakesItsOwnManagerAndReplacesFlaggedSlices)
{
  reg_test_util::SeriesSpec s = spec(10);
  s.drops = {{4, 2}, {9, 4}};
  reg_test_util::Series series(s);
  struct Case { const char* opt; };
  for (const Case c : {Case{"--ol_ss=sw"}, Case{"--ol_ss=pooled"}}) {
    auto clo = reg_test_util::options(series.args({"--nvoxhp=200", "--initrand", "--flm=linear", "--niter=0", "--nthr=1", "--repol", c.opt}));
    // Each option gets a fresh manager, since the check changes the scans and a second pass over
    // the same ones would find slice 2 already replaced.
    auto sm = reg_test_util::manager(*clo);
    // Scans are fetched by global index, but the replacement manager counts diffusion weighted
    // scans only, so volume 4 has to be mapped first.
    const unsigned int dw = sm->GetGlobal2DWIIndexMapping(4);
    // This must be read before the check, which replaces the slice in the same manager.
    const double before = sm->Scan(4, ScanType::Any).GetIma()(10, 10, 2);
    std::shared_ptr<ReplacementManager> rm;
    {
      test_util::CoutCapture quiet;
      rm = FinalOLCheck(*clo, nullptr, *sm);
    }
    ASSERT_TRUE(rm) << c.opt;
    EXPECT_EQ(rm->NScan(), 10u) << c.opt;
    EXPECT_EQ(rm->NSlice(), 6u) << c.opt;
    const std::vector<unsigned int> ol = rm->OutliersInScan(dw);
    ASSERT_EQ(ol.size(), 1u) << c.opt;
    EXPECT_EQ(ol[0], 2u);
    // the replaced slice is back near the signal of its neighbours in the series
    const double after = sm->Scan(4, ScanType::Any).GetIma()(10, 10, 2);
    const double other = sm->Scan(5, ScanType::Any).GetIma()(10, 10, 2);
    // With 30 % of the signal left, full recovery is a factor of about 3.3, so 2 leaves room for
    // noise and prediction error. An unreplaced slice would also fail the next line, being about
    // 70 % below its neighbour.
    EXPECT_GT(after, 2.0 * before) << c.opt;  // the slice had lost 70 % of its signal
    EXPECT_LT(std::fabs(after - other), 0.5 * other) << c.opt;
  }
}

TEST_F(RunStagesTest, PredictionsForResamplingByTypeWithTheFudgeFactorAtOne)
{
  reg_test_util::Series series(spec(6));
  auto clo = reg_test_util::options(series.args({"--nvoxhp=200", "--initrand", "--flm=linear", "--niter=0", "--nthr=1", "--ff=3.0"}));
  // The same options without `--ff`, as the reference for the factor's influence.
  auto ref = reg_test_util::options(series.args({"--nvoxhp=200", "--initrand", "--flm=linear", "--niter=0", "--nthr=1"}));
  auto sm = reg_test_util::manager(*clo);
  test_util::CoutCapture quiet;
  PELVAR::volume<float> all, b0, dwi, dwi1;
  const std::vector<double> hp_all = GetPredictionsForResampling(*clo, ScanType::Any, *sm, all);
  const std::vector<double> hp_b0 = GetPredictionsForResampling(*clo, ScanType::b0, *sm, b0);
  const std::vector<double> hp_dwi = GetPredictionsForResampling(*clo, ScanType::DWI, *sm, dwi);
  const std::vector<double> hp_dwi1 = GetPredictionsForResampling(*ref, ScanType::DWI, *sm, dwi1);
  // The caller's options must still hold 3.0 after the calls, whatever factor the predictions
  // used.
  EXPECT_EQ(clo->HyParFudgeFactor(), 3.0);
  EXPECT_TRUE(hp_b0.empty());
  EXPECT_FALSE(hp_all.empty());
  // Hyperparameters come from the diffusion weighted scans alone: a b0 request returns none, and
  // asking for all scans returns the same ones.
  EXPECT_EQ(hp_dwi, hp_all);
  // Equal hyperparameters and equal voxels, with and without `--ff=3.0`, show that the factor does
  // not reach these predictions.
  EXPECT_EQ(hp_dwi, hp_dwi1);
  EXPECT_TRUE(reg_test_util::same_voxels(dwi, dwi1));
  ASSERT_EQ(all.tsize(), 8);
  ASSERT_EQ(b0.tsize(), 2);
  ASSERT_EQ(dwi.tsize(), 6);
  for (unsigned int g = 0; g < 8; g++) {
    const bool isb0 = sm->IsB0(g);
    // `all` follows the global order, while `b0` and `dwi` are packed by type, so each global
    // index is mapped to its place within its own type.
    const PELVAR::volume<float>& want = isb0 ? b0[sm->GetGlobal2b0IndexMapping(g)] : dwi[sm->GetGlobal2DWIIndexMapping(g)];
    EXPECT_TRUE(reg_test_util::same_voxels(all[g], want)) << g;
  }
  // two b0 volumes: each predicted from the other alone
  EXPECT_NEAR(b0[0](10, 10, 3), sm->Scan(1, ScanType::b0).GetIma()(10, 10, 3), 1.0);
  // The volume was passed in empty, so its voxel size must have been set by the call.
  EXPECT_FLOAT_EQ(all.xdim(), 2.0f);
}

} // namespace
