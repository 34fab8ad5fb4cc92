// Shell alignment: the mutual-information registrations recover a known movement
// between two contrasts of one object; the text forms, reports and cost grids are
// written exactly; the b0-neighbour estimator averages the right pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "DravelCommandLineOptions.h"
#include "DravelUtils.h"
#include "PostDravelCF.h"
#include "PostDravelAlignShellsFunctions.h"
#include "common/analytic_head.h"
#include "common/scan_manager_test_util.h"
#include "common/test_util.h"
#include "dravel.h"

using DRAVEL::BonvoUtils;
using DRAVEL::DravelCommandLineOptions;
using Vol = PELVAR::volume<float>;
using MPV = std::vector<NEWMAT::ColumnVector>;

namespace {

// Full-precision pi, used where the registrations and format_mp are checked. ReportMP and the cost
// grid test use the shorter 3.14159 instead, so the two are not interchangeable.
const double kPi = 3.141592653589793;

NEWMAT::ColumnVector Vec(std::initializer_list<double> v)
{
  // NEWMAT vectors count their elements from 1 when indexed with round brackets, hence i starts at
  // 1 while the list is walked in order.
  NEWMAT::ColumnVector c(static_cast<int>(v.size()));
  int i = 1;
  for (double x : v) c(i++) = x;
  return c;
}

// Rotations given in degrees, stored in radians the way the reports convert back.
NEWMAT::ColumnVector ReportMP(double a, double b, double c, double rx, double ry, double rz)
{
  // This pi is about one part in a million smaller than kPi. One degree becomes 3.14159 / 180 =
  // 0.0174533 rad, and multiplying by 180 / 3.14159 gives the 1 that the expected tables show.
  const double k = 3.14159 / 180.0;
  return Vec({a, b, c, rx * k, ry * k, rz * k});
}

// Builds a main-style argument list from strings, with the program name in front. The pointers
// refer to the characters held in words, so words must not change after construction, and a copy
// would still point into the object it was copied from.
struct Argv {
  std::vector<std::string> words;
  std::vector<char*> ptrs;
  explicit Argv(const std::vector<std::string>& args) : words{"dravel"}
  {
    // All the words have to be in place before the first pointer is taken, because growing the
    // vector can move the strings and leave earlier pointers dangling.
    words.insert(words.end(), args.begin(), args.end());
    for (std::string& w : words) ptrs.push_back(&w[0]);
    // The list ends with a null pointer as for main. It is not counted by argc, which goes by
    // words.
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** argv() { return ptrs.data(); }
};

// Settings of a run on the series' files, writing under out.
std::unique_ptr<DravelCommandLineOptions> Settings(const sm_test_util::SeriesFiles& f, const std::string& out,
                                                   const std::vector<std::string>& extra)
{
  // Writes one index of 1 per volume, with spaces only between entries, so a series of six volumes
  // gives "1 1 1 1 1 1".
  std::ostringstream idx;
  for (size_t i = 0; i < f.series().N(); i++) idx << (i ? " " : "") << 1;
  const std::string index = f.write("index.txt", idx.str() + "\n");
  std::vector<std::string> a = {"diffusion", "--imain=" + f.ima(), "--mask=" + f.mask(), "--acqp=" + f.acqp(),
                                "--index=" + index, "--bvecs=" + f.bvecs(), "--bvals=" + f.bvals(), "--out=" + out};
  // Extra options go after the standard ones, so a test only has to name what differs from the
  // basic run.
  a.insert(a.end(), extra.begin(), extra.end());
  Argv av(a);
  // Keeps whatever the option parsing prints on cout out of the test output. The capture ends with
  // the function, as does av, so the returned options must not rely on the argument strings.
  test_util::CoutCapture quiet;
  return std::make_unique<DravelCommandLineOptions>(av.argc(), av.argv());
}

// Each six-parameter table in the expected text repeats this line. As it is a plain pointer, the
// expected texts start from a std::string before adding it; two character pointers cannot be
// joined with +.
const char* kHeader = " x-tr (mm) y-tr (mm) z-tr (mm) x-rot (deg) y-rot (deg) z-rot (deg)\n";

} // namespace

// ---- registrations --------------------------------------------------------------------

TEST(ShellRegistration, RecoversRigidMovementBetweenContrasts)
{
  // A grid fine enough for the cost's optimum to lie within the tolerance of the truth.
  const int64_t n = 56, nz = 42;
  // The voxel size keeps the field of view at 56 * 80 / 56 = 80 across and 42 * 80 / 56 = 60 along
  // z, the same extent as the 32 x 32 x 24 grid of 2.5 in the next test.
  const float vx = 80.0f / 56.0f;
  // Elements 1 to 3 are the translations and 4 to 6 the rotations in radians, as the conversion in
  // the checks below shows. Only ima is made with this movement; ref has the other contrast and
  // stays in place.
  const NEWMAT::ColumnVector truth = analytic_head::movement(1.2, -0.8, 0.5, 1.0, -0.5, 0.7);
  const Vol ref = analytic_head::make(n, n, nz, vx, false);
  const Vol ima = analytic_head::make(n, n, nz, vx, true, &truth);
  const Vol mask = analytic_head::brain_mask(n, n, nz, vx);
  Vol rima;
  // The estimate is expected to equal the movement put into ima, not its inverse. rima receives
  // the image resampled with that estimate.
  const NEWMAT::ColumnVector p = BonvoUtils::register_volumes(ref, ima, mask, rima);
  ASSERT_EQ(p.Nrows(), 6);
  for (int i = 1; i <= 3; i++) EXPECT_NEAR(p(i), truth(i), 0.05) << "translation " << i;
  // Both sides are turned into degrees so that the tolerance is 0.05 degrees, or about 0.0009 rad.
  // Comparing the radians directly with 0.05 would let errors of almost 3 degrees pass.
  for (int i = 4; i <= 6; i++) EXPECT_NEAR(p(i) * 180.0 / kPi, truth(i) * 180.0 / kPi, 0.05) << "rotation " << i;
  // The moved image is the diffusion-like object back in place.
  const Vol back = analytic_head::make(n, n, nz, vx, true);
  // The largest absolute error inside the mask is held against the largest absolute intensity
  // there, so the limit of 5% does not depend on how the object is scaled.
  double err = 0.0, scale = 0.0;
  for (int64_t i = 0; i < back.nvoxels(); i++) {
    // Voxels outside the mask count towards neither maximum. One index serves all three volumes
    // because they are made on the same grid.
    if (mask.fbegin()[i] == 0.0f) continue;
    err = std::max(err, std::fabs(double(rima.fbegin()[i]) - back.fbegin()[i]));
    scale = std::max(scale, std::fabs(double(back.fbegin()[i])));
  }
  EXPECT_LT(err, 0.05 * scale);
}

// Runs the one-parameter registration once per axis, with 0 for x and 1 for y. The true shift of
// 1.5 lies wholly along the axis being searched, so the single returned element must come out as
// 1.5 within 0.05.
TEST(ShellRegistration, RecoversShiftAlongPhaseEncoding)
{
  const Vol ref = analytic_head::make(32, 32, 24, 2.5f, false);
  const Vol mask = analytic_head::brain_mask(32, 32, 24, 2.5f);
  for (unsigned int dir : {0u, 1u}) {
    const NEWMAT::ColumnVector truth =
      dir == 0 ? analytic_head::movement(1.5, 0, 0, 0, 0, 0) : analytic_head::movement(0, 1.5, 0, 0, 0, 0);
    const Vol ima = analytic_head::make(32, 32, 24, 2.5f, true, &truth);
    Vol rima;
    const NEWMAT::ColumnVector p = BonvoUtils::register_volumes_along_PE(ref, ima, mask, dir, rima);
    ASSERT_EQ(p.Nrows(), 1);
    EXPECT_NEAR(p(1), 1.5, 0.05) << "axis " << dir;
  }
}

// ---- text forms ------------------------------------------------------------------------

TEST(ShellAlignmentText, FormatOfEstimates)
{
  // Two decimals are kept, so 0.004 becomes 0.00, and a positive number gets a space where a
  // negative one has its minus sign. Rotations go in as radians: kPi / 180 must read 1.00deg.
  const std::vector<std::pair<NEWMAT::ColumnVector, std::string>> cases = {
    {Vec({1.0}), " 1.00mm"},
    {Vec({-12.5}), "-12.50mm"},
    {Vec({0.004}), " 0.00mm"},
    {Vec({1, -2.5, 0.25, kPi / 180.0, -10.0 * kPi / 180.0, 0}),
     "xt =  1.00mm, yt = -2.50mm, zt =  0.25mm, xr =  1.00deg, yr = -10.00deg, zr =  0.00deg"},
  };
  for (const auto& c : cases) EXPECT_EQ(BonvoUtils::format_mp(c.first), c.second);
  test_util::CoutCapture printed;
  // A vector of two elements fits neither form and must be refused. The reason is looked for in
  // the captured print, while the file and function are looked for in the message of the error.
  const std::string msg = test_util::message_of([] { BonvoUtils::format_mp(Vec({1, 2})); });
  EXPECT_NE(printed.buf.str().find("DRAVEL::BonvoUtils::format_mp: mp must have 1 or 6 elements\n"), std::string::npos);
  EXPECT_NE(msg.find("PostDravelAlignShellsFunctions.cpp:::  static std::string DRAVEL::BonvoUtils::format_mp"),
            std::string::npos) << msg;
}

// ---- reports ----------------------------------------------------------------------------

class ShellAlignmentReport : public ::testing::Test
{
protected:
  // googletest builds a new fixture for each test, so each starts with its own series of two b0
  // volumes and two shells. The shell values in the reports come from the list handed to the
  // writers, not from this series.
  void SetUp() override
  {
    files = std::make_unique<sm_test_util::SeriesFiles>(sm_test_util::series_of({0, 700, 700, 1000, 1000, 0}));
    out = files->file("res");
  }
  std::unique_ptr<sm_test_util::SeriesFiles> files;
  std::string out;
};

TEST_F(ShellAlignmentReport, FullReportWithB0SectionApplied)
{
  const auto clo = Settings(*files, out, {});
  // One vector per shell, in the order of the b-value list. The same set is passed as both the
  // direct and the deduced parameters, which is why b1 and b2 appear under both headings.
  const MPV dmp = {ReportMP(1, -0.5, 0.25, 1, -2, 0.5), ReportMP(0, 0, 0, 0, 0, 0)};
  // cmp[i][j] holds the movement between shells i and j and is filled only for i < j. Here
  // cmp[0][1] supplies the line for shell 1000 to shell 700, and the empty vectors must produce no
  // text.
  const std::vector<MPV> cmp = {{NEWMAT::ColumnVector(), Vec({0.1, 0.2, 0.3, 0, 0, 0})},
                                {NEWMAT::ColumnVector(), NEWMAT::ColumnVector()}};
  // These values differ from those in dmp, so the text shows which set a section was written from.
  const MPV b0 = {Vec({2, 0, 0, 0, 0, 0}), Vec({0, 3, 0, 0, 0, 0})};
  BonvoUtils::write_post_dravel_align_shells_report(dmp, dmp, cmp, b0, b0, {700, 1000}, true, *clo);
  // Translations are right-aligned in 10 characters and rotations in 12.
  const std::string b1 = std::string("Shell 700 to b0-shell\n") + kHeader +
                         "         1      -0.5      0.25           1          -2         0.5\n";
  // The b-value is written with three significant digits in the default float format: 700 stays
  // 700, but 1000 has four digits before the point and turns into 1e+03.
  const std::string b2 = std::string("Shell 1e+03 to b0-shell\n") + kHeader +
                         "         0         0         0           0           0           0\n";
  const std::string expect =
    "These between shell parameters were calculated using MI between shell means\n"
    "Movement parameters relative b0-shell from direct registration to mean b0\n" + b1 + b2 +
    "\nRelative movement parameters between the shells\n"
    "Shell 1e+03 to shell 700\n" + kHeader +
    "       0.1       0.2       0.3           0           0           0\n"
    "\nDeduced movement parameters relative b0-shell\n" + b1 + b2 + "\n\n"
    "These between shell parameters were calculated using interspersed b0-volumes\n"
    "Movement parameters relative b0-shell\n"
    "Shell 700 to b0-shell\n" + kHeader +
    "         2         0         0           0           0           0\n"
    "Shell 1e+03 to b0-shell\n" + kHeader +
    "         0         3         0           0           0           0\n\n\n"
    "These are the movement parameters that have been applied to the data\n\n" + b1 + b2;
  EXPECT_EQ(test_util::read_file(clo->BonvoReportFname()), expect);

  // With --b0_bonvo the applied set is the b0 one.
  const auto clo_b0 = Settings(*files, out, {"--b0_bonvo"});
  // Both settings share the same out name, so this call replaces the first report and the name
  // from clo still finds it.
  BonvoUtils::write_post_dravel_align_shells_report(dmp, dmp, cmp, b0, b0, {700, 1000}, true, *clo_b0);
  const std::string text = test_util::read_file(clo->BonvoReportFname());
  // Only the closing section is searched, since the values from dmp still stand earlier in the
  // report. The y translation of -0.5 for shell 700 would be found in the whole text but must be
  // absent from this tail.
  const std::string tail = text.substr(text.find("applied to the data"));
  EXPECT_NE(tail.find("         2         0         0"), std::string::npos);
  EXPECT_EQ(tail.find("      -0.5"), std::string::npos);
}

// Empty b0 vectors leave out the section on interspersed b0 volumes. With one shell there is no
// pair to compare, so the heading for relative movement is followed directly by the next one. The
// closing "not used" sentence has no line break after it.
TEST_F(ShellAlignmentReport, UnusedReportOfOneShellWithoutB0Section)
{
  const auto clo = Settings(*files, out, {});
  const MPV dmp = {ReportMP(0.5, 0, 0, 0, 0, 0)};
  const std::vector<MPV> cmp = {{NEWMAT::ColumnVector()}};
  BonvoUtils::write_post_dravel_align_shells_report(dmp, dmp, cmp, MPV(), MPV(), {1000}, false, *clo);
  const std::string b = std::string("Shell 1e+03 to b0-shell\n") + kHeader +
                        "       0.5         0         0           0           0           0\n";
  EXPECT_EQ(test_util::read_file(clo->BonvoReportFname()),
            "These between shell parameters were calculated using MI between shell means\n"
            "Movement parameters relative b0-shell from direct registration to mean b0\n" + b +
            "\nRelative movement parameters between the shells\n"
            "\nDeduced movement parameters relative b0-shell\n" + b + "\n\n"
            "The movement parameters presented above have been calculated but not used");
}

TEST_F(ShellAlignmentReport, AlongPEReportUsedAndUnused)
{
  const auto clo = Settings(*files, out, {});
  // One element per shell selects nothing by itself; the along-PE writer prints it as a single
  // line in mm instead of a table. The pair value agrees with the two shells: -0.25 - 1.5 = -1.75.
  const MPV dmp = {Vec({1.5}), Vec({-0.25})};
  const std::vector<MPV> cmp = {{NEWMAT::ColumnVector(), Vec({-1.75})}, {NEWMAT::ColumnVector(), NEWMAT::ColumnVector()}};
  const std::string head =
    "These between shell PE-translations were calculated using MI between shell means\n"
    "PE-translations (mm) relative b0-shell from direct registration to mean b0\n"
    "Shell 700 to b0-shell: PE-translation = 1.5 mm\n"
    "Shell 1e+03 to b0-shell: PE-translation = -0.25 mm\n"
    "\nRelative PE-translations (mm) between the shells\n"
    "Shell 1e+03 to shell 700: PE-translation = -1.75 mm\n"
    "\nDeduced PE-translations (mm) relative b0-shell\n"
    "Shell 700 to b0-shell: PE-translation = 1.5 mm\n"
    "Shell 1e+03 to b0-shell: PE-translation = -0.25 mm\n\n\n";
  BonvoUtils::write_post_dravel_align_shells_along_PE_report(dmp, dmp, cmp, {700, 1000}, false, *clo);
  EXPECT_EQ(test_util::read_file(clo->BonvoAlongPEReportFname()),
            head + "The PE-translations presented above have been calculated but not used");
  // The second call writes to the same name. The exact comparison therefore also shows that the
  // old text is replaced and not appended to.
  BonvoUtils::write_post_dravel_align_shells_along_PE_report(dmp, dmp, cmp, {700, 1000}, true, *clo);
  EXPECT_EQ(test_util::read_file(clo->BonvoAlongPEReportFname()),
            head + "These are the PE-translations (mm) that have been applied to the data\n\n"
                   "Shell 700 to b0-shell: PE-translation = 1.5 mm\n"
                   "Shell 1e+03 to b0-shell: PE-translation = -0.25 mm\n");
}

TEST_F(ShellAlignmentReport, UnwritableReportIsAnErrorNamingTheFile)
{
  const auto clo = Settings(*files, out, {});
  // A directory in the way of each report: the finished text cannot take its name.
  std::filesystem::create_directory(clo->BonvoReportFname());
  std::filesystem::create_directory(clo->BonvoAlongPEReportFname());
  // The two writers need different lengths: one element here for the along-PE report, six in the
  // second case. They can share cmp because a single shell has no pair to print.
  const MPV dmp = {Vec({1.5})};
  const std::vector<MPV> cmp = {{NEWMAT::ColumnVector()}};
  // inner is the path that the printed text must contain, and replaced is the outer message that
  // must be printed as well. Both are checked for each writer.
  struct Case { std::function<void()> call; std::string inner, replaced; };
  const std::vector<Case> cases = {
    {[&] { BonvoUtils::write_post_dravel_align_shells_along_PE_report(dmp, dmp, cmp, {1000}, false, *clo); },
     clo->BonvoAlongPEReportFname(), "DRAVEL::WritePostDravelAlignShellsReport: Failed writing file.\n"},
    {[&] { BonvoUtils::write_post_dravel_align_shells_report({Vec({0, 0, 0, 0, 0, 0})}, {Vec({0, 0, 0, 0, 0, 0})},
                                                             cmp, MPV(), MPV(), {1000}, false, *clo); },
     clo->BonvoReportFname(), "DRAVEL::BonvoUtils::write_post_dravel_align_shells_report: Failed writing file.\n"},
  };
  for (const Case& c : cases) {
    test_util::CoutCapture printed;
    const std::string msg = test_util::message_of(c.call);
    // The searched text stops at the part of the name that both writers have in common, so one
    // check serves both cases.
    EXPECT_NE(msg.find("PostDravelAlignShellsFunctions.cpp:::  static void DRAVEL::BonvoUtils::write_post_dravel_align"),
              std::string::npos) << msg;
    EXPECT_NE(printed.buf.str().find(c.inner), std::string::npos) << printed.buf.str();
    EXPECT_NE(printed.buf.str().find(c.replaced), std::string::npos) << printed.buf.str();
  }
  // No temporary text is left behind.
  for (const auto& e : std::filesystem::directory_iterator(files->file("")))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// ---- cost grids --------------------------------------------------------------------------

TEST(ShellAlignmentGrid, ColumnsValuesAndCounts)
{
  const Vol ref = analytic_head::make(12, 12, 8, 6.0f, false);
  const Vol ima = analytic_head::make(12, 12, 8, 6.0f, true);
  const Vol mask = analytic_head::brain_mask(12, 12, 8, 6.0f);
  test_util::ScratchDir dir("dravel_grid");
  // Three x translations (-1, 0, 1), z rotation fixed at first (count 1), the rest at 0.
  BonvoUtils::write_between_shell_MI_values(ref, ima, mask, dir.file("g"), {3, 1, 1, 1, 1, 1}, {-1, 0, 0, 0, 0, 2},
                                            {1, 0, 0, 0, 0, 9});
  // Reads the grid back as one string per line, without the line breaks, so that the column widths
  // can be measured exactly.
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> l;
    std::istringstream s(test_util::read_file(dir.file("g")));
    for (std::string line; std::getline(s, line);) l.push_back(line);
    return l;
  }();
  // The number of lines is the product of the six counts, 3 * 1 * 1 * 1 * 1 * 1 = 3.
  ASSERT_EQ(lines.size(), 3u);
  // The expected costs are worked out separately with spline interpolation for the image and
  // trilinear for the mask. These settings go before the cost function is built, since its values
  // are compared to eight digits.
  DRAVEL::DravelUtils::SetSplineInterp(ima);
  DRAVEL::DravelUtils::SetTrilinearInterp(mask);
  const DRAVEL::PostDravelCF cf(ref, ima, mask, 256);
  for (int t = 0; t < 3; t++) {
    // Six parameters and the cost make seven columns of 16 characters each, 112 in all.
    ASSERT_EQ(lines[t].size(), 7u * 16u) << lines[t];
    std::istringstream s(lines[t]);
    double v[7];
    for (double& x : v) s >> x;
    EXPECT_EQ(v[0], t - 1.0);
    // With a count of 1 the start value 2 is used and the end value 9 must not appear.
    EXPECT_NEAR(v[5], 2.0, 1e-12);
    // The cost at that point, to the 8 significant digits written.
    const double c = cf.cf(Vec({t - 1.0, 0, 0, 0, 0, 3.14159 * 2.0 / 180.0}));
    std::ostringstream want;
    want.precision(8);
    want << c;
    // The cost is the seventh column, starting at character 96. It is compared as text, padded on
    // the left to 16 characters, so a ten-character number is preceded by six spaces.
    EXPECT_EQ(lines[t].substr(6 * 16), std::string(16 - want.str().size(), ' ') + want.str());
  }
  // A count of 0 anywhere writes an empty file.
  BonvoUtils::write_between_shell_MI_values(ref, ima, mask, dir.file("e"), {3, 1, 0, 1, 1, 1}, {-1, 0, 0, 0, 0, 0},
                                            {1, 0, 0, 0, 0, 0});
  EXPECT_TRUE(std::filesystem::exists(dir.file("e")));
  EXPECT_EQ(test_util::read_file(dir.file("e")), "");
}

TEST(ShellAlignmentGrid, FileNamesPerShellAndGridSets)
{
  // The b-values are off the round numbers on purpose of the name check: 2950 must give b3000 and
  // 1049 must give b1000.
  sm_test_util::Series s = sm_test_util::series_of({0, 2950, 2950, 1049, 1049, 0});
  sm_test_util::SeriesFiles files(s);
  const auto sm = sm_test_util::make_manager(files);
  const std::string base = files.file("mi");
  for (bool planes : {false, true}) {
    const auto clo = Settings(files, files.file("res"), planes ? std::vector<std::string>{"--pmiv", "--pmip"}
                                                               : std::vector<std::string>{"--pmiv"});
    // Each round gets its own directory, so the files of the first do not enter the count of the
    // second.
    std::filesystem::path d(files.file(planes ? "p" : "l"));
    std::filesystem::create_directory(d);
    DRAVEL::PrintMIValues(*clo, *sm, (d / "mi").string(), clo->PrintMIPlanes());
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename().string());
    // Six directions for two shells give 12 files. Planes add the 15 pairs of directions for each
    // shell, and 12 + 30 = 42.
    EXPECT_EQ(names.size(), planes ? 42u : 12u);
    for (const char* n : {"mi_xt_b0_b1000", "mi_xt_b0_b3000", "mi_zr_b0_b1000", "mi_yr_b0_b3000"})
      EXPECT_TRUE(std::filesystem::exists(d / n)) << n;
    // The plane files must be there in the second round and absent in the first, so the flag
    // itself is the expected answer.
    EXPECT_EQ(std::filesystem::exists(d / "mi_xt_yt_b0_b3000"), planes);
    EXPECT_EQ(std::filesystem::exists(d / "mi_yr_zr_b0_b1000"), planes);
    // 100 lines per direction, 400 per plane.
    const std::string text = test_util::read_file((d / "mi_yt_b0_b1000").string());
    // Counting line breaks rather than lines means the last line must be ended too.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100);
    if (planes) {
      const std::string p = test_util::read_file((d / "mi_xt_zr_b0_b3000").string());
      EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 400);
    }
  }
}
