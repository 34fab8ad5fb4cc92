// The outputs of a ReplacementManager: the outlier report (text and JSON), the three
// outlier maps, the debug dump and the per-iteration map dumps, on the diffusion-weighted
// volumes 1, 2 and 4 of a five-volume series.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DravelHelperClasses.h"
#include "common/test_util.h"
#include "replacement_manager_test_util.h"
#include "scan_test_util.h"

using namespace DRAVEL;
using rm_test_util::dsv_of;
using scan_test_util::FirstLine;

namespace {

// Entry i is the volume number of the manager's scan i, so scan 2 is volume 4. Volumes 0 and 3
// have no scan in the manager and appear in reports by volume as rows of zeros or false.
const std::vector<unsigned int> kI2I = {1, 2, 4};
const unsigned int kNVol = 5;

// Error type 2, threshold 2: ten cells at 0 and two at -3 (slice 1 of scan 0, slice 3
// of scan 2), so the two lie -2.14087 and the others 0.428174 standard deviations off;
// their mean squares lie 2.14087 and -0.428174 off.
ReplacementManager flagged_manager(OLType olt = OLType::SliceWise)
{
  // Groups of one slice each, so that group-wise figures equal slice-wise ones and both can be
  // checked against the same numbers.
  ReplacementManager rm(3, 4, OutlierDefinition(2.0, 1, false, false), 2, olt, MultiBandGroups(4, 1, 0));
  // Each pair is a voxel count and a mean difference; the mean square is the square of the latter.
  // The mean over 12 cells is -6 / 12 = -0.5 and the variance (10 * 0.25 + 2 * 6.25) / 11 = 15 /
  // 11, so -3 lies -2.5 / 1.16775 = -2.14087 off, past the threshold of 2 on the negative side.
  rm.Update(dsv_of({{{4, 0}, {4, -3}, {4, 0}, {4, 0}}, {{4, 0}, {4, 0}, {4, 0}, {4, 0}}, {{4, 0}, {4, 0}, {4, 0}, {4, -3}}}));
  return rm;
}

const std::string kOMHeader = "One row per scan, one column per slice. Outlier: 1, Non-outlier: 0\n";
// The remark on b0s belongs to the maps with one row per volume. DumpOutlierMaps writes a shorter
// header, spelled out in its own test.
const std::string kSDHeader = "One row per scan, one column per slice. b0s set to zero\n";

} // namespace

TEST(OutlierReport, TextLinesSliceMajorWithTheVolumeIndexAndTheJsonList)
{
  test_util::ScratchDir dir("dravel_olr_");
  const ReplacementManager rm = flagged_manager();
  const nlohmann::json j = rm.WriteReport(kI2I, dir.file("report"), true);
  // The scan number in the text is the volume from the index map: the manager's scans 0 and 2
  // appear as 1 and 4.
  EXPECT_EQ(test_util::read_file(dir.file("report")),
            "Slice 1 in scan 1 is an outlier with mean -2.14087 standard deviations off, and mean squared 2.14087 standard deviations off.\n"
            "Slice 3 in scan 4 is an outlier with mean -2.14087 standard deviations off, and mean squared 2.14087 standard deviations off.\n");
  ASSERT_EQ(j.size(), 1u);
  const nlohmann::json& list = j["Outlier list"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["Slice"], 1);
  EXPECT_EQ(list[0]["Volume"], 1);
  EXPECT_EQ(list[1]["Slice"], 3);
  EXPECT_EQ(list[1]["Volume"], 4);
  // The JSON list holds the number itself and not the six digits printed in the text, hence the
  // check against a longer value.
  EXPECT_NEAR(list[1]["Mean: # of standard deviations off"].get<double>(), -2.1408721, 1e-6);
  EXPECT_NEAR(list[1]["Mean-squared: # of standard deviations off"].get<double>(), 2.1408721, 1e-6);
}

TEST(OutlierReport, WithoutOutliersAnEmptyFileAndAnEmptyList)
{
  test_util::ScratchDir dir("dravel_olr_");
  const ReplacementManager rm(3, 4, OutlierDefinition(), 1, OLType::SliceWise, MultiBandGroups(4, 1, 0));
  const nlohmann::json j = rm.WriteReport(kI2I, dir.file("report"), true);
  EXPECT_TRUE(std::filesystem::exists(dir.file("report")));
  EXPECT_EQ(test_util::read_file(dir.file("report")), "");
  // An untouched JSON value is null, and empty() is true for null too, so the array type needs its
  // own check.
  EXPECT_TRUE(j["Outlier list"].is_array());
  EXPECT_TRUE(j["Outlier list"].empty());
}

// Rows are placed by volume number: the manager's scans 0, 1 and 2 fill rows 1, 2 and 4, and rows
// 0 and 3 stay zero. Every entry, the last of a row included, is followed by a space.
TEST(OutlierMaps, OneRowPerVolumeOfTheSeriesByteForByte)
{
  test_util::ScratchDir dir("dravel_olm_");
  const ReplacementManager rm = flagged_manager();
  const std::vector<nlohmann::json> j =
    rm.WriteMatrixReport(kI2I, kNVol, dir.file("om"), dir.file("nsd"), dir.file("nsq"), true);
  EXPECT_EQ(test_util::read_file(dir.file("om")),
            kOMHeader + "0 0 0 0 \n0 1 0 0 \n0 0 0 0 \n0 0 0 0 \n0 0 0 1 \n");
  EXPECT_EQ(test_util::read_file(dir.file("nsd")),
            kSDHeader + "0 0 0 0 \n0.428174 -2.14087 0.428174 0.428174 \n0.428174 0.428174 0.428174 0.428174 \n"
                        "0 0 0 0 \n0.428174 0.428174 0.428174 -2.14087 \n");
  EXPECT_EQ(test_util::read_file(dir.file("nsq")),
            kSDHeader + "0 0 0 0 \n-0.428174 2.14087 -0.428174 -0.428174 \n-0.428174 -0.428174 -0.428174 -0.428174 \n"
                        "0 0 0 0 \n-0.428174 -0.428174 -0.428174 2.14087 \n");
  ASSERT_EQ(j.size(), 3u);
  const char* names[3] = {"Outlier map", "Standard deviation of mean difference map",
                          "Standard deviation of mean-square-difference map"};
  // Each of the three returned maps is a pair of a title and a list of rows, so an entry is
  // reached as j[map][1][volume][slice].
  for (int m = 0; m < 3; m++) {
    SCOPED_TRACE(names[m]);
    ASSERT_TRUE(j[m].is_array());
    ASSERT_EQ(j[m].size(), 2u);
    EXPECT_EQ(j[m][0], names[m]);
    ASSERT_EQ(j[m][1].size(), kNVol);
    for (const nlohmann::json& row : j[m][1]) EXPECT_EQ(row.size(), 4u);
  }
  // The flag map holds booleans in JSON although its text file shows 0 and 1; the other two maps
  // hold numbers.
  EXPECT_EQ(j[0][1][4], nlohmann::json({false, false, false, true}));
  EXPECT_EQ(j[0][1][3], nlohmann::json({false, false, false, false}));
  EXPECT_EQ(j[1][1][0], nlohmann::json({0.0, 0.0, 0.0, 0.0}));
  EXPECT_NEAR(j[1][1][1][1].get<double>(), -2.1408721, 1e-6);
  EXPECT_NEAR(j[2][1][4][3].get<double>(), 2.1408721, 1e-6);
}

TEST(OutlierMaps, EmptyNameSkippedAndNothingWrittenWithoutTheFlag)
{
  test_util::ScratchDir dir("dravel_olm_");
  const ReplacementManager rm = flagged_manager();
  rm.WriteMatrixReport(kI2I, kNVol, dir.file("om"), "", dir.file("nsq"), true);
  EXPECT_TRUE(std::filesystem::exists(dir.file("om")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("nsq")));
  // Counting the files also catches a map with an empty name being written under some other name,
  // which looking for the two expected files would miss.
  unsigned int nfiles = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) { (void)e; nfiles++; }
  EXPECT_EQ(nfiles, 2u);

  test_util::ScratchDir quiet("dravel_olm_");
  // With the last argument false the files are left out, but the returned JSON must still carry
  // the full result.
  const std::vector<nlohmann::json> j =
    rm.WriteMatrixReport(kI2I, kNVol, quiet.file("om"), quiet.file("nsd"), quiet.file("nsq"), false);
  const nlohmann::json r = rm.WriteReport(kI2I, quiet.file("report"), false);
  // Checked after both calls, so it covers the report as well as the maps.
  EXPECT_TRUE(std::filesystem::is_empty(quiet.path()));
  EXPECT_EQ(j[0][1][1][1], true);
  EXPECT_EQ(r["Outlier list"].size(), 2u);
}

TEST(OutlierDebugDump, WholeDetectionStateByVolume)
{
  test_util::ScratchDir dir("dravel_old_");
  const ReplacementManager rm = flagged_manager(OLType::Both);
  rm.WriteDebugInfo(dir.file("dbg.json"), kI2I, kNVol);
  const std::string text = test_util::read_file(dir.file("dbg.json"));
  // With a shorter text, size() - 2 below could wrap around and make substr throw, so the test has
  // to stop here.
  ASSERT_GT(text.size(), 2u);
  EXPECT_EQ(text.substr(0, 6), "{\n    ");
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  const nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["NumberOfScans"], kNVol);
  EXPECT_EQ(j["NumberOfSlices"], 4);
  EXPECT_EQ(j["NumberOfMBGroups"], 4);
  // Comparing the whole object makes an additional or a missing key fail too. Whole and
  // floating-point numbers of equal value compare equal, so the number type does not matter.
  EXPECT_EQ(j["OutlierDefinition"], nlohmann::json({{"NoOfStdDev", 2.0},
                                                    {"MinNoOfVoxels", 1},
                                                    {"ConsiderPositive", "No"},
                                                    {"ConsiderSquaredDiff", "No"},
                                                    {"ConstantErrorType", 2},
                                                    {"OutlierType", "Both"}}));
  // A manager built without a list of shells treats all its scans as one shell, written with -999
  // in place of a b-value. Its index list names volumes, not the manager's scans.
  ASSERT_EQ(j["ShellInfo"].size(), 1u);
  const nlohmann::json& sh = j["ShellInfo"][0];
  EXPECT_EQ(sh["BValue"].get<double>(), -999.0);
  EXPECT_EQ(sh["Index"], nlohmann::json({1, 2, 4}));
  EXPECT_DOUBLE_EQ(sh["SliceWiseDiffMean"].get<double>(), -0.5);
  EXPECT_DOUBLE_EQ(sh["SliceWiseSqrMean"].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(sh["GroupWiseDiffMean"].get<double>(), -0.5);
  EXPECT_DOUBLE_EQ(sh["SliceWiseDiffStdDev"].get<double>(), std::sqrt(15.0 / 11.0));
  // The squares are ten 0s and two 9s with mean 1.5, so the sum of squared deviations is 10 * 2.25
  // + 2 * 56.25 = 135, divided by 12 - 1 cells.
  EXPECT_DOUBLE_EQ(sh["GroupWiseSqrStdDev"].get<double>(), std::sqrt(135.0 / 11.0));
  // With one slice per group the two parts must hold the same figures. Rows go by volume, and
  // volume 3, which is not in the manager, shows up with zero voxels.
  for (const char* part : {"SliceWiseInfo", "GroupWiseInfo"}) {
    SCOPED_TRACE(part);
    const nlohmann::json& p = j[part];
    EXPECT_EQ(p["RawStats"]["NoOfVoxels"][2], nlohmann::json({4, 4, 4, 4}));
    EXPECT_EQ(p["RawStats"]["NoOfVoxels"][3], nlohmann::json({0, 0, 0, 0}));
    EXPECT_EQ(p["RawStats"]["DiffMean"][4], nlohmann::json({0.0, 0.0, 0.0, -3.0}));
    EXPECT_EQ(p["RawStats"]["SqrMean"][1], nlohmann::json({0.0, 9.0, 0.0, 0.0}));
    EXPECT_EQ(p["Transformed"]["OutlierMap"][1], nlohmann::json({false, true, false, false}));
    EXPECT_EQ(p["Transformed"]["OutlierMap"][0], nlohmann::json({false, false, false, false}));
    EXPECT_NEAR(p["Transformed"]["NDiffStDev"][4][3].get<double>(), -2.1408721, 1e-6);
    EXPECT_NEAR(p["Transformed"]["NSqrStDev"][4][0].get<double>(), -0.4281744, 1e-6);
  }
}

TEST(OutlierDebugDump, ShellsWithoutBValuesAndTheTypicalScaleOfErrorTypeOne)
{
  test_util::ScratchDir dir("dravel_old_");
  // Shells {0, 2} and {1}; slice 1 of scan 1 (the typical cell) has 100 voxels.
  ReplacementManager rm({{0, 2}, {1}}, {}, 3, OutlierDefinition(4.0, 1, true, true), 1, OLType::GroupWise,
                        MultiBandGroups(3, 3, 0));
  // Pairs of voxel count and mean difference again, but with counts that differ between cells, so
  // that weighting by voxels shows in the shell statistics.
  rm.Update(dsv_of({{{16, 1}, {16, 2}, {16, 3}}, {{64, 1}, {100, 2}, {36, 4}}, {{4, 0}, {4, 1}, {4, 0}}}));
  rm.WriteDebugInfo(dir.file("dbg.json"), {0, 1, 2}, 3);
  const nlohmann::json j = nlohmann::json::parse(test_util::read_file(dir.file("dbg.json")));
  // The constructor was given an empty list of b-values, so a text stands where the number would
  // be.
  EXPECT_EQ(j["ShellInfo"][0]["BValue"], "Unknown b-value");
  EXPECT_EQ(j["ShellInfo"][1]["Index"], nlohmann::json({1}));
  EXPECT_EQ(j["NumberOfMBGroups"], 1);
  EXPECT_EQ(j["OutlierDefinition"]["ConsiderPositive"], "Yes");
  EXPECT_EQ(j["OutlierDefinition"]["ConsiderSquaredDiff"], "Yes");
  EXPECT_EQ(j["OutlierDefinition"]["OutlierType"], "Group-wise");
  // Shell {1}, cells 64 x 1, 100 x 2, 36 x 4: mean 408 / 200 = 2.04; voxel spread
  // sqrt(sum n (d - mean)^2 / 2); shown for 100 voxels, so divided by 10.
  const double m = 408.0 / 200.0;
  // The divisor 2 is the number of cells in the shell less one. The weighted squares add up to
  // 69.2224 + 0.16 + 138.2976 = 207.68, which gives sqrt(103.84) = 10.19, shown as about 1.019
  // after the division by 10.
  const double sd = std::sqrt((64 * (1 - m) * (1 - m) + 100 * (2 - m) * (2 - m) + 36 * (4 - m) * (4 - m)) / 2.0);
  EXPECT_DOUBLE_EQ(j["ShellInfo"][1]["SliceWiseDiffMean"].get<double>(), m);
  EXPECT_DOUBLE_EQ(j["ShellInfo"][1]["SliceWiseDiffStdDev"].get<double>(), sd / 10.0);
  // The groups: one group per scan, that of scan 1 has 200 voxels; a shell of one cell
  // has no spread (NaN, written as null).
  EXPECT_TRUE(j["ShellInfo"][1]["GroupWiseDiffStdDev"].is_null());
  // All three slices of a scan form one group, so scan 1 has a single entry of 64 + 100 + 36 = 200
  // voxels.
  EXPECT_EQ(j["GroupWiseInfo"]["RawStats"]["NoOfVoxels"][1], nlohmann::json({200}));
}

TEST(OutlierMapDumps, FourFilesInTheManagersScanOrder)
{
  test_util::ScratchDir dir("dravel_omd_");
  const ReplacementManager rm = flagged_manager();
  const std::string base = dir.file("it01");
  rm.DumpOutlierMaps(base);
  // No index map is passed here, so there are three rows in the manager's own order and none for
  // volumes 0 and 3.
  const std::string om_rows = "0 1 0 0 \n0 0 0 0 \n0 0 0 1 \n";
  EXPECT_EQ(test_util::read_file(base + ".SliceWiseOutlierMap"), kOMHeader + om_rows);
  // The group-wise files are written even though the manager works slice-wise, and match the
  // slice-wise ones because each group is one slice.
  EXPECT_EQ(test_util::read_file(base + ".GroupWiseOutlierMap"), kOMHeader + om_rows);
  const std::string sd_rows = "0.428174 -2.14087 0.428174 0.428174 \n0.428174 0.428174 0.428174 0.428174 \n"
                              "0.428174 0.428174 0.428174 -2.14087 \n";
  EXPECT_EQ(test_util::read_file(base + ".SliceWiseNoOfStdevMap"), "One row per scan, one column per slice.\n" + sd_rows);
  EXPECT_EQ(test_util::read_file(base + ".GroupWiseNoOfStdevMap"), "One row per scan, one column per slice.\n" + sd_rows);
}

TEST(OutlierMapDumps, SixtySlicesInTwentyGroups)
{
  test_util::ScratchDir dir("dravel_omd_");
  // Left without an update, since only the shape of the files matters here: 60 slices in groups of
  // 3 make 20 columns in the group-wise files.
  const ReplacementManager rm(2, 60, OutlierDefinition(), 1, OLType::Both, MultiBandGroups(60, 3, 0));
  rm.DumpOutlierMaps(dir.file("it"));
  struct Case {
    const char* suffix;
    size_t entries;
  };
  for (const Case& c : std::vector<Case>{{".SliceWiseOutlierMap", 60}, {".SliceWiseNoOfStdevMap", 60},
                                         {".GroupWiseOutlierMap", 20}, {".GroupWiseNoOfStdevMap", 20}}) {
    SCOPED_TRACE(c.suffix);
    std::istringstream in(test_util::read_file(dir.file("it") + c.suffix));
    std::string line;
    // Drops the header, so that the loop counts scan rows alone.
    std::getline(in, line);
    unsigned int rows = 0;
    while (std::getline(in, line)) {
      rows++;
      std::istringstream ls(line);
      size_t n = 0;
      // Reading word by word skips blanks, so the space at the end of a row does not add to the
      // count and is checked separately.
      for (std::string w; ls >> w;) n++;
      EXPECT_EQ(n, c.entries);
      EXPECT_EQ(line.back(), ' ');
    }
    EXPECT_EQ(rows, 2u);
  }
}

TEST(OutlierOutputs, FailuresNameTheFileAndIndexMapsAreChecked)
{
  test_util::ScratchDir dir("dravel_olf_");
  const ReplacementManager rm = flagged_manager();
  // The directory "missing" is not created, so opening a file below it fails.
  const std::string bad = dir.file("missing/x");
  const std::string prefix = "DRAVEL::ReplacementManager::";
  struct Case {
    const char* what;
    // The lambdas capture by reference and run in the loop further down, so the objects they use
    // must be declared before the list and outlive it.
    std::function<void()> call;
    std::string first_line;
  };
  // The squared-map case gives valid names for the first two maps, so the failure must be noticed
  // on the third file. Among the index maps, {1, 2} is one entry short for three scans, and 5 is
  // the first number outside volumes 0 to 4; with a series of 4 volumes, entry 4 is already too
  // large.
  const std::vector<Case> cases = {
    {"report", [&] { rm.WriteReport(kI2I, bad, true); }, prefix + "WriteReport:Failed to open outlier report file " + bad},
    {"flag map", [&] { rm.WriteMatrixReport(kI2I, kNVol, bad, "", "", true); },
     prefix + "WriteMatrixReport: Error when writing file " + bad},
    {"squared map", [&] { rm.WriteMatrixReport(kI2I, kNVol, dir.file("om"), dir.file("nsd"), bad, true); },
     prefix + "WriteMatrixReport: Error when writing file " + bad},
    {"debug dump", [&] { rm.WriteDebugInfo(bad, kI2I, kNVol); },
     prefix + "WriteDebugInfo: Exception thrown with message Failed to write file " + bad},
    {"map dumps", [&] { rm.DumpOutlierMaps(bad); }, prefix + "DumpOutlierMaps: Error when writing file " + bad + ".SliceWiseOutlierMap"},
    {"report, short map", [&] { rm.WriteReport({1, 2}, dir.file("r"), false); },
     prefix + "WriteReport: Index map shorter than the number of scans"},
    {"maps, short map", [&] { rm.WriteMatrixReport({1, 2}, kNVol, "", "", "", false); },
     prefix + "WriteMatrixReport: Index map shorter than the number of scans"},
    {"maps, entry past the series", [&] { rm.WriteMatrixReport({1, 2, 5}, kNVol, "", "", "", false); },
     prefix + "WriteMatrixReport: Index map entry out of range"},
    {"debug dump, entry past the series", [&] { rm.WriteDebugInfo(dir.file("d.json"), {1, 2, 4}, 4); },
     prefix + "WriteDebugInfo: Index map entry out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FirstLine(c.call), c.first_line);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("r")));
  // The debug dump has no flag to turn writing off, so the absence of its file shows that the
  // index map is checked before the file is created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("d.json")));
}
