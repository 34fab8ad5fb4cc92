// Outlier bookkeeping of ReplacementManager: shells, the two error types, the minimum
// voxel count, the positive and squared criteria, slice-wise, group-wise and combined
// flags, the exclusion of earlier outliers, and the refused inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "DravelHelperClasses.h"
#include "replacement_manager_test_util.h"
#include "scan_test_util.h"

using namespace DRAVEL;
using rm_test_util::Cell;
using rm_test_util::debug_of;
using rm_test_util::dsv_of;
using rm_test_util::slice_nsv;
using scan_test_util::FirstLine;

namespace {

using Cells = std::vector<std::vector<Cell>>;

// n scans of one slice each, means alternating +1 and -1, no spread.
Cells alternating(unsigned int nscan, unsigned int nvox)
{
  Cells c;
  for (unsigned int s = 0; s < nscan; s++) c.push_back({{nvox, s % 2 ? -1.0f : 1.0f}});
  return c;
}

OutlierDefinition def(double n, unsigned int v, bool pos = false, bool sqr = false)
{
  return OutlierDefinition(n, v, pos, sqr);
}

} // namespace

TEST(ReplacementManagerShells, PooledManagerHoldsAllScansInOnePseudoShell)
{
  const ReplacementManager rm(3, 2, def(4.0, 1), 1, OLType::SliceWise, MultiBandGroups(2, 1, 0));
  EXPECT_EQ(rm.NScan(), 3u);
  EXPECT_EQ(rm.NSlice(), 2u);
  EXPECT_EQ(rm.NGroup(), 2u);
  const nlohmann::json dbg = debug_of(rm);
  ASSERT_EQ(dbg["ShellInfo"].size(), 1u);
  EXPECT_EQ(dbg["ShellInfo"][0]["BValue"].get<double>(), -999.0);
  EXPECT_EQ(dbg["ShellInfo"][0]["Index"], nlohmann::json({0, 1, 2}));
}

TEST(ReplacementManagerShells, StatisticsOfOneShellNeverMixWithAnother)
{
  ReplacementManager rm({{0, 2}, {1}}, {1000.0, 2000.0}, 3, def(4.0, 1), 2, OLType::SliceWise, MultiBandGroups(3, 1, 0));
  EXPECT_EQ(rm.NScan(), 3u);
  // Scan 1 lies far from scans 0 and 2 but is alone in its shell.
  rm.Update(dsv_of({{{10, 1}, {10, 2}, {10, 3}}, {{10, 100}, {10, 200}, {10, 300}}, {{10, 3}, {10, 4}, {10, 5}}}));
  const nlohmann::json sh = debug_of(rm)["ShellInfo"];
  EXPECT_DOUBLE_EQ(sh[0]["SliceWiseDiffMean"].get<double>(), 3.0);
  EXPECT_DOUBLE_EQ(sh[0]["SliceWiseDiffStdDev"].get<double>(), std::sqrt(10.0 / 5.0));
  EXPECT_DOUBLE_EQ(sh[1]["SliceWiseDiffMean"].get<double>(), 200.0);
  EXPECT_DOUBLE_EQ(sh[1]["SliceWiseDiffStdDev"].get<double>(), 100.0);
  EXPECT_EQ(sh[0]["BValue"].get<double>(), 1000.0);
  EXPECT_EQ(sh[1]["Index"], nlohmann::json({1}));
  EXPECT_DOUBLE_EQ(slice_nsv(rm, 1, 2), 1.0);
  EXPECT_DOUBLE_EQ(slice_nsv(rm, 2, 0), 0.0);
  for (unsigned int s = 0; s < 3; s++) EXPECT_TRUE(rm.OutliersInScan(s).empty());
}

TEST(ReplacementManagerDeviations, NumericCases)
{
  // Error type 2: the slice means themselves are the sample. Means 0, 0, 0, -3:
  // mean -0.75, standard deviation sqrt(6.75 / 3) = 1.5.
  {
    SCOPED_TRACE("type 2, means 0 0 0 -3, N = 1");
    ReplacementManager rm(1, 4, def(1.0, 1), 2, OLType::SliceWise, MultiBandGroups(4, 1, 0));
    rm.Update(dsv_of({{{4, 0}, {4, 0}, {4, 0}, {4, -3}}}));
    const nlohmann::json sh = debug_of(rm)["ShellInfo"][0];
    EXPECT_DOUBLE_EQ(sh["SliceWiseDiffMean"].get<double>(), -0.75);
    EXPECT_DOUBLE_EQ(sh["SliceWiseDiffStdDev"].get<double>(), 1.5);
    EXPECT_DOUBLE_EQ(slice_nsv(rm, 0, 3), -1.5);
    for (unsigned int sl = 0; sl < 3; sl++) EXPECT_DOUBLE_EQ(slice_nsv(rm, 0, sl), 0.5);
    EXPECT_EQ(rm.OutliersInScan(0), std::vector<unsigned int>{3});
    EXPECT_TRUE(rm.ScanHasOutliers(0));
  }
  // Error type 1: the same mean difference over 400 voxels is twice as many standard
  // errors away as over 100 voxels (scales 1/20 and 1/10).
  {
    SCOPED_TRACE("type 1, 400 and 100 voxels");
    ReplacementManager rm(4, 1, def(4.0, 1), 1, OLType::SliceWise, MultiBandGroups(1, 1, 0));
    rm.Update(dsv_of({{{400, -1}}, {{100, -1}}, {{300, 1}}, {{300, 0.5f}}}));
    const double a = slice_nsv(rm, 0, 0), b = slice_nsv(rm, 1, 0);
    EXPECT_LT(a, 0.0);
    EXPECT_DOUBLE_EQ(a / b, 2.0);
    // The mean is voxel-weighted, the spread that of single voxels.
    const nlohmann::json sh = debug_of(rm)["ShellInfo"][0];
    const double m = (-400.0 - 100.0 + 300.0 + 150.0) / 1100.0;
    EXPECT_DOUBLE_EQ(sh["SliceWiseDiffMean"].get<double>(), m);
    const double var = (400 * (1 + m) * (1 + m) + 100 * (1 + m) * (1 + m) + 300 * (1 - m) * (1 - m) +
                        300 * (0.5 - m) * (0.5 - m)) / 3.0;
    EXPECT_NEAR(b, (-1.0 - m) / (std::sqrt(var) / 10.0), 1e-12);
  }
  // A shell with a single usable cell has no finite spread and flags nothing.
  {
    SCOPED_TRACE("one usable cell");
    ReplacementManager rm(2, 1, def(4.0, 250), 2, OLType::SliceWise, MultiBandGroups(1, 1, 0));
    rm.Update(dsv_of({{{300, -50}}, {{10, 3}}}));
    EXPECT_FALSE(rm.ScanHasOutliers(0));
    EXPECT_FALSE(rm.ScanHasOutliers(1));
  }
}

TEST(ReplacementManagerDeviations, PositiveAndSquaredCriteriaOnlyWhenSwitchedOn)
{
  // 30 ordinary cells, then P (mean far above, ordinary mean square) and S (ordinary
  // mean, mean square far above).
  Cells c;
  for (unsigned int i = 0; i < 30; i++) c.push_back({{10, static_cast<float>(i % 3) - 1.0f, static_cast<float>(i % 5)}});
  c.push_back({{10, 6.0f, 0.0f}});
  c.push_back({{10, 0.0f, 12.0f}});
  const unsigned int P = 30, S = 31;
  struct Case {
    bool pos, sqr, p_flagged, s_flagged;
  };
  for (const Case& k : std::vector<Case>{{false, false, false, false}, {true, false, true, false},
                                         {false, true, false, true}, {true, true, true, true}}) {
    SCOPED_TRACE(std::string("pos ") + (k.pos ? "on" : "off") + ", sqr " + (k.sqr ? "on" : "off"));
    ReplacementManager rm(32, 1, def(4.0, 1, k.pos, k.sqr), 2, OLType::SliceWise, MultiBandGroups(1, 1, 0));
    rm.Update(dsv_of(c));
    EXPECT_EQ(rm.ScanHasOutliers(P), k.p_flagged);
    EXPECT_EQ(rm.ScanHasOutliers(S), k.s_flagged);
    for (unsigned int s = 0; s < 30; s++) EXPECT_FALSE(rm.ScanHasOutliers(s)) << s;
  }
}

TEST(ReplacementManagerVoxelCount, CellBelowTheMinimumIsNeitherCountedNorTested)
{
  ReplacementManager rm(21, 1, def(4.0, 250), 2, OLType::SliceWise, MultiBandGroups(1, 1, 0));
  Cells c = alternating(21, 300);
  c[0][0] = {300, -20.0f};
  rm.Update(dsv_of(c));
  ASSERT_EQ(rm.OutliersInScan(0), std::vector<unsigned int>{0});
  const double first_nsv = slice_nsv(rm, 0, 0);
  // Now ordinary but with 249 voxels: untested, so flag and deviation stay; scan 1 with
  // 249 voxels and an absurd mean does not enter the statistics either.
  c[0][0] = {249, 1.0f};
  c[1][0] = {249, 1000.0f};
  rm.Update(dsv_of(c));
  EXPECT_EQ(rm.OutliersInScan(0), std::vector<unsigned int>{0});
  EXPECT_EQ(slice_nsv(rm, 0, 0), first_nsv);
  const nlohmann::json sh = debug_of(rm)["ShellInfo"][0];
  // Scans 2..20 remain: ten at +1, nine at -1.
  EXPECT_DOUBLE_EQ(sh["SliceWiseDiffMean"].get<double>(), 1.0 / 19.0);
  EXPECT_FALSE(rm.ScanHasOutliers(1));
}

TEST(ReplacementManagerUpdates, SecondUpdateLeavesOutTheCellsFlaggedByTheFirst)
{
  ReplacementManager rm(41, 1, def(4.0, 1), 2, OLType::SliceWise, MultiBandGroups(1, 1, 0));
  Cells c = alternating(40, 10);
  c.push_back({{10, -10.0f}});
  rm.Update(dsv_of(c));
  nlohmann::json sh = debug_of(rm)["ShellInfo"][0];
  EXPECT_DOUBLE_EQ(sh["SliceWiseDiffMean"].get<double>(), -10.0 / 41.0);
  ASSERT_EQ(rm.OutliersInScan(40), std::vector<unsigned int>{0});
  rm.Update(dsv_of(c));
  sh = debug_of(rm)["ShellInfo"][0];
  EXPECT_DOUBLE_EQ(sh["SliceWiseDiffMean"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(sh["SliceWiseDiffStdDev"].get<double>(), std::sqrt(40.0 / 39.0));
  EXPECT_DOUBLE_EQ(slice_nsv(rm, 40, 0), -10.0 / std::sqrt(40.0 / 39.0));
}

TEST(ReplacementManagerGroups, GroupWiseFlagsEverySliceOfAFlaggedGroup)
{
  // Groups {0, 2} and {1, 3}; group {0, 2} drops out in scans 3 and 7.
  ReplacementManager rm(30, 4, def(4.0, 1), 2, OLType::GroupWise, MultiBandGroups(4, 2, 0));
  Cells c;
  for (unsigned int s = 0; s < 30; s++) {
    const float v = s % 2 ? -1.0f : 1.0f;
    c.push_back({{10, v}, {10, -v}, {10, v}, {10, -v}});
  }
  for (unsigned int s : {3u, 7u}) c[s][0] = c[s][2] = {10, -12.0f};
  // A single deep slice does not make its group an outlier here.
  c[5][1] = {10, -12.0f};
  rm.Update(dsv_of(c));
  for (unsigned int s = 0; s < 30; s++) {
    const std::vector<unsigned int> expect = (s == 3 || s == 7) ? std::vector<unsigned int>{0, 2} : std::vector<unsigned int>{};
    EXPECT_EQ(rm.OutliersInScan(s), expect) << s;
  }
  const nlohmann::json dbg = debug_of(rm);
  EXPECT_EQ(slice_nsv(rm, 3, 2), dbg["GroupWiseInfo"]["Transformed"]["NDiffStDev"][3][0].get<double>());
}

TEST(ReplacementManagerGroups, BothConfirmsGroupFlagsSliceBySlice)
{
  // One group of two slices; in the test scan (40) slice 1 has too few voxels, so slice 0
  // alone confirms or clears the group. 40 ordinary scans at +1 or -1 in both slices.
  struct Case {
    const char* what;
    float slice0, slice1;
    bool flagged;
    bool group_value_kept;  // slice 0 ends with the group's deviation, else with its own
  };
  const std::vector<Case> cases = {
    {"group about -5 flagged, slice about -2.5: cleared", -2.64f, -26.3f, false, false},
    {"group about -5 flagged, slice about -3.5: kept", -3.86f, -22.6f, true, true},
    {"group about -2, slice about -4.5: the slice's own", -5.28f, 7.2f, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ReplacementManager rm(41, 2, def(4.0, 250), 2, OLType::Both, MultiBandGroups(2, 2, 0));
    Cells c;
    for (unsigned int s = 0; s < 40; s++) {
      const float v = s % 2 ? -1.0f : 1.0f;
      c.push_back({{300, v}, {300, v}});
    }
    c.push_back({{300, k.slice0}, {100, k.slice1}});
    rm.Update(dsv_of(c));
    const nlohmann::json dbg = debug_of(rm);
    const double gnsv = dbg["GroupWiseInfo"]["Transformed"]["NDiffStDev"][40][0].get<double>();
    const nlohmann::json sh = dbg["ShellInfo"][0];
    const double own = (static_cast<double>(k.slice0) - sh["SliceWiseDiffMean"].get<double>()) /
                       sh["SliceWiseDiffStdDev"].get<double>();
    EXPECT_EQ(rm.ScanHasOutliers(40), k.flagged);
    if (k.group_value_kept) {
      ASSERT_LT(std::fabs(own), std::fabs(gnsv));
      EXPECT_EQ(slice_nsv(rm, 40, 0), gnsv);
      EXPECT_EQ(slice_nsv(rm, 40, 1), gnsv);  // too few voxels: takes the group's
      EXPECT_EQ(rm.OutliersInScan(40), (std::vector<unsigned int>{0, 1}));
    }
    else {
      EXPECT_NEAR(slice_nsv(rm, 40, 0), own, 1e-9);
      if (gnsv < -4.0) {
        EXPECT_EQ(slice_nsv(rm, 40, 1), 0.0);  // the cleared group
      }
      else {
        EXPECT_EQ(slice_nsv(rm, 40, 1), gnsv);
      }
      EXPECT_EQ(rm.OutliersInScan(40), k.flagged ? std::vector<unsigned int>{0} : std::vector<unsigned int>{});
    }
    // The preconditions each case stands for.
    if (k.flagged && !k.group_value_kept) {
      EXPECT_GT(gnsv, -4.0);
      EXPECT_LT(own, -4.0);
    }
    else {
      EXPECT_LT(gnsv, -4.0);
      EXPECT_LT(own, -(k.flagged ? 3.0 : 2.0));
      EXPECT_GT(own, -(k.flagged ? 4.0 : 3.0));
    }
  }
}

TEST(ReplacementManagerErrors, RefusedInputsAndTheirMessages)
{
  ReplacementManager rm(3, 2, def(4.0, 1), 1, OLType::SliceWise, MultiBandGroups(2, 1, 0));
  rm.Update(dsv_of({{{10, 0}, {10, 0}}, {{10, 1}, {10, 1}}, {{10, -1}, {10, -1}}}));
  const std::string oor = "DRAVEL::ReplacementManager::throw_if_oor: Scan index out of range";
  const std::string mismatch = "DRAVEL::ReplacementManager::Update: Mismatched DiffStatsVector object";
  const std::string etc = "DRAVEL::ReplacementManager::ReplacementManager: etc must be 1 or 2";
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string first_line;
  };
  const std::vector<Case> cases = {
    {"pooled, etc 0", [] { ReplacementManager(3, 2, def(4, 1), 0, OLType::SliceWise, MultiBandGroups(2, 1, 0)); }, etc},
    {"pooled, etc 3", [] { ReplacementManager(3, 2, def(4, 1), 3, OLType::SliceWise, MultiBandGroups(2, 1, 0)); }, etc},
    {"shells, etc 0", [] { ReplacementManager({{0}}, {}, 2, def(4, 1), 0, OLType::Both, MultiBandGroups(2, 1, 0)); }, etc},
    {"shells, etc 3", [] { ReplacementManager({{0}}, {}, 2, def(4, 1), 3, OLType::Both, MultiBandGroups(2, 1, 0)); }, etc},
    {"scan missing from the shells", [] { ReplacementManager({{0, 2}}, {}, 2, def(4, 1), 1, OLType::Both, MultiBandGroups(2, 1, 0)); },
     "DRAVEL::ReplacementManager::ReplacementManager: Shells must hold every scan once"},
    {"scan twice in the shells", [] { ReplacementManager({{0}, {0}}, {}, 2, def(4, 1), 1, OLType::Both, MultiBandGroups(2, 1, 0)); },
     "DRAVEL::ReplacementManager::ReplacementManager: Shells must hold every scan once"},
    {"b-values and shells", [] { ReplacementManager({{0}, {1}}, {0.0}, 2, def(4, 1), 1, OLType::Both, MultiBandGroups(2, 1, 0)); },
     "DRAVEL::ReplacementManager::ReplacementManager: Mismatched shells and b-values"},
    {"groups of another slice count", [] { ReplacementManager(3, 2, def(4, 1), 1, OLType::Both, MultiBandGroups(4, 2, 0)); },
     "DRAVEL::ReplacementManager::ReplacementManager: Mismatched slice groups"},
    {"OutliersInScan(NScan())", [&] { rm.OutliersInScan(3); }, oor},
    {"ScanHasOutliers(NScan())", [&] { rm.ScanHasOutliers(3); }, oor},
    {"Update, scan count", [&] { rm.Update(dsv_of({{{10, 0}, {10, 0}}, {{10, 1}, {10, 1}}})); }, mismatch},
    {"Update, slice count", [&] { rm.Update(dsv_of({{{10, 0}}, {{10, 1}}, {{10, 2}}})); }, mismatch},
    // Scan 0 has the right slice count, scan 2 too few: refused part-way, nothing kept.
    {"Update, short record", [&] { rm.Update(dsv_of({{{10, 9}, {10, 9}}, {{10, 9}, {10, 9}}, {{10, 9}}})); },
     "DRAVEL::DiffStats::index_ok: Index out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FirstLine(c.call), c.first_line);
  }
  EXPECT_DOUBLE_EQ(debug_of(rm)["ShellInfo"][0]["SliceWiseDiffMean"].get<double>(), 0.0);
  // Unchanged by the refused updates: weighted mean 0, spread sqrt(40 / 5), scale 1/sqrt(10).
  EXPECT_DOUBLE_EQ(slice_nsv(rm, 1, 0), std::sqrt(10.0 / 8.0));
}
