// Long time-constant EC models: the weight conversions, the no-op model and the frame of
// the report file.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ECScanClasses.h"
#include "LongECModels.h"
#include "common/scan_manager_test_util.h"
#include "common/test_util.h"
#include "scan_test_util.h"

using namespace DRAVEL;
using scan_test_util::FirstLine;

namespace {

// With a second argument of 1 and a third of 0 the group count equals n, so a test chooses its
// number of groups directly; groups(3) gives the 3 that NGroups is checked for below.
MultiBandGroups groups(unsigned int n) { return MultiBandGroups(n, 1, 0); }

} // namespace

// ---- weights from a half-life and an intercept --------------------------------------------

TEST(LongECWeights, TimeAndInterceptByHand)
{
  // TR 3 s, 3 groups: group k is k seconds after the first; half-life 2 s.
  const EC_TimeAndIntercept2Weights w(3.0, groups(3));
  EXPECT_EQ(w.NGroups(), 3u);
  // Expected by hand for groups 0, 1 and 2, which are 0, 1 and 2 s after the start: previous
  // weights 0.5, 0.3536 and 0.25, current weights 0.5, 0.6464 and 0.75. Both calls take the same
  // half-life and intercept, so here each pair adds up to 1.
  const arma::colvec p = w.GetWeightsForPrevious(2.0, 0.5), c = w.GetWeightsForCurrent(2.0, 0.5);
  ASSERT_EQ(p.n_elem, 3u);
  for (unsigned int k = 0; k < 3; k++) {
    EXPECT_NEAR(p(k), 0.5 * std::pow(2.0, -0.5 * k), 1e-15) << k;
    EXPECT_NEAR(c(k), 1.0 - 0.5 * std::pow(2.0, -0.5 * k), 1e-15) << k;
  }
}

TEST(LongECWeights, TimeAndInterceptEdgeCases)
{
  // The length of prev drives the comparison loop, so curr must have as many entries. A NaN in
  // prev stands for NaN in both results; the curr entry beside it is not read.
  struct Case { const char* name; double tr; unsigned int ngrp; double thl, icpt; std::vector<double> prev, curr; };
  const double nan = std::nan("");
  // In the last row the weight is 0.4 * 2^(-t / 0). Group 0 has t = 0, and 0 / 0 is NaN; the later
  // groups divide a positive time by 0, and 2 to minus infinity is 0, which leaves the whole own
  // field.
  const Case cases[] = {
    {"one group: the intercept whatever the half-life", 2.0, 1, 0.37, 0.2, {0.2}, {0.8}},
    {"intercept 0 leaves the own field", 2.0, 4, 0.3, 0.0, {0, 0, 0, 0}, {1, 1, 1, 1}},
    {"TR 0: every group as group 0", 0.0, 3, 0.3, 0.4, {0.4, 0.4, 0.4}, {0.6, 0.6, 0.6}},
    {"half-life 0: NaN first, then fully decayed", 2.0, 3, 0.0, 0.4, {nan, 0, 0}, {nan, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EC_TimeAndIntercept2Weights w(c.tr, groups(c.ngrp));
    const arma::colvec p = w.GetWeightsForPrevious(c.thl, c.icpt), q = w.GetWeightsForCurrent(c.thl, c.icpt);
    // A fatal check, because the loop below indexes p by the length of the expected values.
    ASSERT_EQ(p.n_elem, c.prev.size());
    for (size_t k = 0; k < c.prev.size(); k++) {
      // NaN compares unequal to everything, itself included, so such entries are tested with isnan
      // and then skip the numeric comparison, which they would fail.
      if (std::isnan(c.prev[k])) {
        EXPECT_TRUE(std::isnan(p(k)));
        EXPECT_TRUE(std::isnan(q(k)));
        continue;
      }
      // Within four units in the last place rather than exact, since a value such as 1 - 0.2 need
      // not round to the literal 0.8.
      EXPECT_DOUBLE_EQ(p(k), c.prev[k]) << k;
      EXPECT_DOUBLE_EQ(q(k), c.curr[k]) << k;
    }
  }
}

// TR 3 s, 3 groups, half-life 1 s: the response at time t to a group excited at g is
// 2^-(t - g). Sums over the groups excited by t = 0..5: 1, 1.5, 1.75, 0.875, 0.4375,
// 0.21875, divided by the value at the last group of the volume (1.75).
TEST(LongECWeights, TimeConstantByHandForThreeGroups)
{
  const EC_TimeConst2Weights w(3.0, groups(3));
  const arma::colvec c = w.GetWeightsForCurrent(1.0), p = w.GetWeightsForPrevious(1.0);
  ASSERT_EQ(c.n_elem, 3u);
  ASSERT_EQ(p.n_elem, 3u);
  // The current weights are the sums at t = 0, 1, 2 over 1.75. At t = 3, 4, 5 no group is added
  // and the response only halves: 0.875, 0.4375 and 0.21875 over 1.75 give 0.5, 0.25 and 0.125 for
  // the next volume's groups.
  const double curr[3] = {1.0 / 1.75, 1.5 / 1.75, 1.0}, prev[3] = {0.5, 0.25, 0.125};
  for (unsigned int k = 0; k < 3; k++) {
    EXPECT_NEAR(c(k), curr[k], 1e-14) << k;
    EXPECT_NEAR(p(k), prev[k], 1e-14) << k;
  }
}

// ---- the no-op model ------------------------------------------------------------------------

class NoLongECModelTest : public ::testing::Test
{
protected:
  // Members are built in the order of their declaration, so files must stay declared before sm:
  // the manager is made from them, and it is destroyed before they are.
  NoLongECModelTest() : files(sm_test_util::series_of({0, 1000, 1000})), sm(sm_test_util::make_manager(files)) {}
  sm_test_util::SeriesFiles files;
  std::unique_ptr<ECScanManager> sm;
  NoLongECModel m;
};

TEST_F(NoLongECModelTest, Answers)
{
  // Asked through a const reference to the base class, so the answers are those that callers of
  // the common interface get, without needing a mutable model.
  const LongECModel& lm = m;
  EXPECT_EQ(lm.Model(), LongECModelType::None);
  EXPECT_FALSE(lm.IsIndividual());
  EXPECT_FALSE(lm.IsJoint());
  EXPECT_FALSE(lm.EstimatesWeights());
  EXPECT_FALSE(lm.EstimatesTimeConst());
  EXPECT_EQ(lm.NDerivs(), 0);
}

TEST_F(NoLongECModelTest, EveryParameterOperationRefuses)
{
  // A real scan and a valid index, so a refusal below comes from the model having no parameters
  // and not from a bad argument.
  ECScan& sc = sm->Scan(1, ScanType::Any);
  struct Case { std::function<void()> call; std::string first_line; };
  const std::vector<Case> cases = {
    {[&] { m.NGroups(); }, "DRAVEL::NoLongECModel::NGroups: unknown number of groups"},
    {[&] { m.GetDerivParam(sc, 0, 1); }, "DRAVEL::NoLongECModel::GetDerivParam: model has no parameters"},
    {[&] { m.GetDerivScale(0); }, "DRAVEL::NoLongECModel::GetDerivScale: model has no parameters"},
    {[&] { m.SetDerivParam(sc, 0, 1, 0.5); }, "DRAVEL::NoLongECModel::SetDerivParam: model has no parameters"},
    {[&] { m.GetLevenbergLambda(0); }, "DRAVEL::NoLongECModel::GetLevenbergLambda: model has no lambda"},
    {[&] { m.SetLevenbergLambda(0, 1.0); }, "DRAVEL::NoLongECModel::SetLevenbergLambda: model has no lambda"},
    {[&] { m.GetParameters(*sm); }, "DRAVEL::NoLongECModel::GetParameters(sm): model has no parameters"},
    {[&] { m.GetParameters(sc, 1); }, "DRAVEL::NoLongECModel::GetParameters(sc,s): model has no parameters"},
    {[&] { m.UpdateParameters(*sm, std::vector<arma::colvec>()); },
     "DRAVEL::NoLongECModel::UpdateParameters(sm,update): model has no parameters"},
    {[&] { m.UpdateParameters(sc, 1, arma::colvec()); },
     "DRAVEL::NoLongECModel::UpdateParameters(sc,s,update): model has no parameters"},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstLine(c.call), c.first_line);
  // Nothing changed the scan's weights.
  EXPECT_TRUE(arma::all(sc.GetWeightsForPrevious() == 0.0));
  // Previous weights 0 and current weights 1 mean the scan uses its own EC field alone, which is
  // what a scan without long-EC modelling must keep.
  EXPECT_TRUE(arma::all(sc.GetWeightsForCurrent() == 1.0));
}

TEST_F(NoLongECModelTest, ReportIsFixedAndWritesNoFile)
{
  const std::string fname = files.file("out.dravel_long_ec_parameters");
  for (bool write : {true, false}) {
    const nlohmann::json j = m.WriteReport(*sm, fname, write);
    // The default nlohmann object keeps its keys sorted and dump() adds no white space, so the
    // whole string can be compared, with Format before Model.
    EXPECT_EQ(j.dump(), "{\"Format\":\"No modelling of long time-constant dravel currents was performed.\",\"Model\":\"None\"}");
    EXPECT_FALSE(std::ifstream(fname).good());
  }
}

// ---- the report file ----------------------------------------------------------------------------

TEST(LongECReportFile, HeaderAndRowsInTheDefaultNumberFormat)
{
  // A directory of its own for the test, so the count of entries at the end sees the report and
  // any leftover beside it.
  const test_util::ScratchDir dir("dravel_lecr_");
  const std::string fname = dir.file("r.dravel_long_ec_parameters");
  WriteLongECReportFile("SomeModel", fname, [](std::ostream& os) {
    os << "First header line" << std::endl << "Second" << std::endl;
    // The flag decides on a blank after the last value: true ends the row with "2.5e-07 " and
    // false with "-3". Default stream precision is six significant digits, hence 0.1234567 as
    // 0.123457 and 1234567 as 1.23457e+06.
    WriteLongECReportRow(os, arma::colvec{0.1234567, 1.0, 2.5e-7}, true);
    WriteLongECReportRow(os, arma::colvec{0.1, 0.01, 1234567.0, -3.0}, false);
  });
  EXPECT_EQ(test_util::read_file(fname),
            "First header line\nSecond\n0.123457 1 2.5e-07 \n0.1 0.01 1.23457e+06 -3\n");
  // Nothing but the report is left in the directory.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) { (void)e; n++; }
  EXPECT_EQ(n, 1);
}

// A file that cannot be opened is an error as much as one that fails while written; a
// failed report leaves an older one as it was and no partial file.
TEST(LongECReportFile, FailuresAreErrorsAndLeaveNoPartialFile)
{
  const test_util::ScratchDir dir("dravel_lecr_");
  const std::string missing_dir = dir.file("no_such_dir/r.txt");
  // The parent directory does not exist, so opening fails. The message is put together from the
  // class name passed in and the file name.
  EXPECT_EQ(FirstLine([&] { WriteLongECReportFile("JointWeightsModel", missing_dir, [](std::ostream& os) { os << "x\n"; }); }),
            "DRAVEL::JointWeightsModel::WriteReport: Error when attempting to write file " + missing_dir);

  const std::string fname = dir.write("old.txt", "older report\n");
  // The writer throws after part of its output. The reported first line is the general write error
  // with the file name, not the text of the exception thrown inside.
  EXPECT_EQ(FirstLine([&] {
              WriteLongECReportFile("IndividualWeightsModel", fname, [](std::ostream& os) {
                os << "half a report\n";
                throw std::runtime_error("mismatch between model and scan 3");
              });
            }),
            "DRAVEL::IndividualWeightsModel::WriteReport: Error when attempting to write file " + fname);
  EXPECT_EQ(test_util::read_file(fname), "older report\n");
  // The count of 1 is old.txt itself, so neither the failed write nor the earlier attempt in the
  // missing directory left an entry behind.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) { (void)e; n++; }
  EXPECT_EQ(n, 1);
}
