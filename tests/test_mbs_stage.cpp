// Still-volume selection and the movement-by-susceptibility stage: which volumes enter,
// how the iterations are split over interleaves, the settings the stage leaves behind.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <vector>

#include "DravelUtils.h"
#include "dravel_stages.h"
#include "mbs_test_util.h"
#include "registration_test_util.h"
#include "scan_manager_test_util.h"
#include "test_util.h"

using namespace DRAVEL;
using UV = std::vector<unsigned int>;

namespace {

// A series b0, DWI, DWI, b0 of 4 single-band slices (4 slice groups), each slice plane
// under 500 mask voxels, with movement of order 3 so that four group values are kept as given.
class StillVolumes : public ::testing::Test
{
protected:
  // The manager is built from the files on disk, so files is created first; being declared before
  // sm, it also outlives it on destruction.
  void SetUp() override
  {
    files = std::make_unique<sm_test_util::SeriesFiles>(sm_test_util::series_of({0, 1000, 1000, 0}));
    test_util::CoutCapture quiet;
    sm = sm_test_util::make_manager(*files);
  }
  // Movement parameter p of volume v (global index) takes the group values (0, 0, 0, x):
  // its standard deviation over the groups is x / 2.
  void set_group_deviation(unsigned int v, unsigned int p, double x)
  {
    // The mean of (0, 0, 0, x) is x / 4, so the squared deviations add up to 3x² / 16 + 9x² / 16 =
    // 3x² / 4. Divided by n - 1 = 3 that is x² / 4, hence the x / 2.
    NEWMAT::Matrix m(4, 6);
    m = 0.0;
    // NEWMAT counts rows and columns from 1, so the zero-based parameter 3 goes to column 4.
    m(4, static_cast<int>(p) + 1) = x;
    sm->Scan(v).SetS2VMovement(m);
  }
  std::unique_ptr<sm_test_util::SeriesFiles> files;
  std::unique_ptr<ECScanManager> sm;
};

TEST_F(StillVolumes, VolumeWiseMovementIsRefused)
{
  test_util::CoutCapture out;
  EXPECT_THROW(s2vQuant(*sm, 1.0, 1.0), DravelException);
  EXPECT_NE(out.buf.str().find("s2vQuant::common_construction: Data is not slice-to-vol"), std::string::npos);
}

TEST_F(StillVolumes, ThresholdsPerParameterAndType)
{
  sm->SetMovementModelOrder(3);
  // v is a global index, but the expected lists count within one type: b0 0 and 1 are the global
  // volumes 0 and 3. Both thresholds are 1.0, in mm for translations and in degrees for rotations,
  // so x = 0.04 gives 0.02 rad = 1.15 degrees and fails.
  const struct { const char* what; unsigned int v, p; double x; ScanType st; UV mbsp; UV still; } cases[] = {
    {"translation sd 0.9999 mm is still", 0, 0, 1.9998, ScanType::b0, {0}, {0, 1}},
    {"1.0001 mm is not", 0, 0, 2.0002, ScanType::b0, {0}, {1}},
    {"0.02 rad about x is 1.15 degrees", 1, 3, 0.04, ScanType::DWI, {3}, {1}},
    {"another parameter is not judged", 1, 3, 0.04, ScanType::DWI, {4, 0}, {0, 1}},
    {"first b0 moved: index within b0, judged at global 3", 0, 1, 3.0, ScanType::b0, {1}, {1}},
    {"no parameter listed: all still", 0, 1, 3.0, ScanType::b0, {}, {0, 1}},
    {"y rotation of the last b0", 3, 4, 0.05, ScanType::b0, {3, 4}, {0}},
  };
  for (const auto& c : cases) {
    // Writing 0.0 clears all six parameters of a volume, not just parameter 0, so nothing of the
    // previous case is left in the four volumes.
    for (unsigned int v = 0; v < 4; v++) set_group_deviation(v, 0, 0.0);
    set_group_deviation(c.v, c.p, c.x);
    test_util::CoutCapture quiet;
    const s2vQuant q(*sm, 1.0, 1.0);
    EXPECT_EQ(q.FindStillVolumes(c.st, c.mbsp), c.still) << c.what;
  }
  // Volume 0 has already moved by parameter 0 (2.5 mm), yet the list must still be refused for its
  // index 7: the parameters run from 0 to 5.
  set_group_deviation(0, 0, 5.0);
  test_util::CoutCapture out;
  const s2vQuant q(*sm, 1.0, 1.0);
  EXPECT_THROW(q.FindStillVolumes(ScanType::b0, {0, 7}), DravelException);
  EXPECT_NE(out.buf.str().find("s2vQuant::FindStillVolumes: mbsp out of range"), std::string::npos);
}

TEST(MoveBySuscStagePlan, IterationsPerInterleave)
{
  // The expected values follow niter / 3 + 1 in integer division: 10 gives 3 + 1 = 4 and 50 gives
  // 16 + 1 = 17. For 3 this is 2, where rounding up would give 1, and for 1 or 2 it is 1, so an
  // interleave is not left without iterations.
  const struct { const char* niter; unsigned int per; } cases[] = {{"10", 4}, {"1", 1}, {"2", 1}, {"3", 2}, {"50", 17}};
  const reg_test_util::Series s([] { reg_test_util::SeriesSpec p; p.nx = 8; p.ny = 8; p.nz = 4; p.bvals = reg_test_util::standard_bvals(4); return p; }());
  for (const auto& c : cases) {
    const auto clo = reg_test_util::options(s.args({"--estimate_move_by_susceptibility", std::string("--mbs_niter=") + c.niter}));
    EXPECT_EQ(MoveBySuscIterationsPerInterleave(*clo), c.per) << c.niter;
  }
}

TEST(MoveBySuscStagePlan, VolumeListsFollowRegisteredTypes)
{
  reg_test_util::SeriesSpec p;
  p.nx = 8; p.ny = 8; p.nz = 4;
  p.bvals = reg_test_util::standard_bvals(4);
  const reg_test_util::Series s(p);
  const struct { std::vector<std::string> extra; UV b0s, dwis; } cases[] = {
    {{}, {0, 1}, {0, 1, 2, 3}}, {{"--b0_only"}, {0, 1}, {}}, {{"--dwi_only"}, {}, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> a{"--estimate_move_by_susceptibility"};
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    const auto clo = reg_test_util::options(s.args(a));
    const auto sm = reg_test_util::manager(*clo);
    UV b0s, dwis;
    MoveBySuscVolumes(*clo, *sm, b0s, dwis);
    EXPECT_EQ(b0s, c.b0s);
    EXPECT_EQ(dwis, c.dwis);
  }
}

TEST(MoveBySuscStagePlan, SliceToVolumeTakesOnlyStillVolumes)
{
  reg_test_util::SeriesSpec p;
  p.nx = 8; p.ny = 8; p.nz = 4;
  p.bvals = reg_test_util::standard_bvals(4);
  const reg_test_util::Series s(p);
  // One slice index per line makes four groups of one slice each, matching the four rows of the
  // movement matrices below. The temporary stream is closed at the end of its statement, so the
  // file is complete before the options name it.
  const std::string slspec = s.file("slspec.txt");
  { std::ofstream(slspec) << "0\n1\n2\n3\n"; }
  const auto clo = reg_test_util::options(s.args({"--estimate_move_by_susceptibility", "--mporder=3", "--slspec=" + slspec}));
  const auto sm = reg_test_util::manager(*clo);
  sm->SetMovementModelOrder(3);
  // DWI 2 (global 4) turns by 0.02 rad sd about y, b0 1 (global 3) moves 2 mm along x only.
  NEWMAT::Matrix m(4, 6);
  m = 0.0;
  m(4, 5) = 0.04;
  sm->Scan(2, ScanType::DWI).SetS2VMovement(m);
  m = 0.0;
  m(4, 1) = 4.0;
  sm->Scan(1, ScanType::b0).SetS2VMovement(m);
  UV b0s, dwis;
  {
    test_util::CoutCapture quiet;
    MoveBySuscVolumes(*clo, *sm, b0s, dwis);
  }
  // b0 1 stays in the list in spite of its 2 mm deviation along x: with these options that
  // translation is not a judged parameter. DWI 2 drops out on its rotation about y, 0.02 rad or
  // 1.15 degrees.
  EXPECT_EQ(b0s, (UV{0, 1}));
  EXPECT_EQ(dwis, (UV{0, 1, 3}));
}

// The stage on the rotated series: interleaved with volume-to-volume registration, or
// one estimation of all iterations when the diffusion-weighted volumes are not registered.
TEST(MoveBySuscStage, InterleavesShortenRegistrationAndWriteTheFields)
{
  mbs_test_util::Spec sp;
  sp.nscans = 10;
  sp.ndwi = 6;
  const mbs_test_util::RotatedSeries s(sp);
  // The first case splits the registration too: its 5 iterations become 2 per interleave. With
  // --b0_only there is nothing to interleave with, so no interleave line is printed and the 5
  // stays.
  const struct { std::vector<std::string> extra; unsigned int interleaves, niter_after; } cases[] = {
    {{"--niter=5", "--mbs_niter=10", "--hypar=4.6,-3,4.6"}, 3, 2},
    {{"--niter=5", "--mbs_niter=2", "--b0_only"}, 0, 5},
  };
  for (const auto& c : cases) {
    std::vector<std::string> a{"--estimate_move_by_susceptibility", "-v"};
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    auto clo = s.options(a);
    const auto sm = s.manager(*clo);
    std::shared_ptr<ReplacementManager> rm;
    Utilities::KelvoProfiler prof("_test_mbs_stage");
    test_util::CoutCapture out;
    // The capture holds back what the stage prints, so on failure the text is sent to cerr before
    // the exception goes on.
    try { MoveBySusceptibility(*clo, *sm, rm, nullptr, prof); }
    catch (...) { std::cerr << out.buf.str(); throw; }
    unsigned int n = 0;
    for (const std::string& l : out.Lines()) n += l.rfind("Running interleave ", 0) == 0;
    EXPECT_EQ(n, c.interleaves);
    EXPECT_EQ(clo->NIter(), c.niter_after);
    EXPECT_FALSE(sm->UseB0sToInformDWIRegistration());
    PELVAR::volume<float> f;
    PELVAR::read_volume4D(f, clo->MoveBySuscFirstOrderFname());
    EXPECT_EQ(f.tsize(), 2);
  }
}

// The stage interleaved with volume-to-volume registration, on 1 and on 8 threads, with
// the diffusion predictor's hyperparameters estimated (a seeded sample).
class MoveBySuscStageThreads : public ::testing::Test
{
protected:
  struct Run { std::vector<std::string> lines; PELVAR::volume<float> fields; };
  static void SetUpTestSuite()
  {
    mbs_test_util::Spec sp;
    sp.nscans = 10;
    sp.ndwi = 6;
    sp.mask_margin = 2;
    series = new mbs_test_util::RotatedSeries(sp);
    // run() reads series, so the series is created before this loop. Both runs are made once and
    // kept for the tests of the suite: runs[0] used one thread, runs[1] eight.
    for (const char* n : {"--nthr=1", "--nthr=8"}) runs.push_back(run({n}));
  }
  static void TearDownTestSuite()
  {
    delete series;
    series = nullptr;
    runs.clear();
  }
  static Run run(const std::vector<std::string>& extra)
  {
    std::vector<std::string> a{"--estimate_move_by_susceptibility", "-v", "--niter=1", "--mbs_niter=2", "--initrand",
                               "--nvoxhp=200"};
    a.insert(a.end(), extra.begin(), extra.end());
    auto clo = series->options(a);
    const auto sm = series->manager(*clo);
    std::shared_ptr<ReplacementManager> rm;
    Utilities::KelvoProfiler prof("_test_mbs_stage_threads");
    Run r;
    {
      test_util::CoutCapture out;
      try { MoveBySusceptibility(*clo, *sm, rm, nullptr, prof); }
      catch (...) { std::cerr << out.buf.str(); throw; }
      r.lines = out.Lines();
    }
    PELVAR::read_volume4D(r.fields, clo->MoveBySuscFirstOrderFname());
    return r;
  }
  // The costs printed at the start (or end) of each interleave, in order.
  static std::vector<std::string> costs(const Run& r, const std::string& when)
  {
    std::vector<std::string> c;
    const std::string key = "MBS cost at the " + when + " of interleave ";
    for (const std::string& l : r.lines)
      if (l.rfind(key, 0) == 0) c.push_back(l.substr(l.find(": ") + 2));
    return c;
  }
  static mbs_test_util::RotatedSeries* series;
  static std::vector<Run> runs;
};

mbs_test_util::RotatedSeries* MoveBySuscStageThreads::series = nullptr;
std::vector<MoveBySuscStageThreads::Run> MoveBySuscStageThreads::runs;

TEST_F(MoveBySuscStageThreads, OneAndEightThreadsWriteTheSameFields)
{
  const PELVAR::volume<float>& a = runs[0].fields;
  const PELVAR::volume<float>& b = runs[1].fields;
  ASSERT_EQ(a.tsize(), 2);
  ASSERT_EQ(b.totalElements(), a.totalElements());
  double norm = 0.0;
  for (int64_t i = 0; i < a.totalElements(); i++) {
    // Equality is exact, not within a tolerance: float sums depend on the order of the additions,
    // so the result must not depend on how the work is split over threads.
    ASSERT_EQ(a.fbegin()[i], b.fbegin()[i]) << i;
    norm += std::fabs(a.fbegin()[i]);
  }
  // Two files of zeros would also agree, so the fields must hold something.
  EXPECT_GT(norm, 0.0);
  EXPECT_EQ(costs(runs[0], "end"), costs(runs[1], "end"));
}

// After each re-registration the scans have moved: the next interleave must score its
// start fields on the new movement, not on the sums cached before it.
TEST_F(MoveBySuscStageThreads, EachInterleaveStartsFromSumsOfTheNewMovement)
{
  const std::vector<std::string> start = costs(runs[0], "start"), end = costs(runs[0], "end");
  ASSERT_EQ(start.size(), 3u);
  ASSERT_EQ(end.size(), 3u);
  // i = 1 compares the start of interleave 2 with the end of interleave 1. With sums kept from
  // before the re-registration, the unchanged fields would score the same cost to the last printed
  // digit.
  for (size_t i = 1; i < 3; i++) EXPECT_NE(start[i], end[i - 1]) << "interleave " << i + 1;
}

// A run given back its own field file (rotations in Hz per degree) starts from those
// fields: one iteration from them stays near them, one from zero does not get there.
TEST(MoveBySuscStartFields, WrittenFileGivenBackIsTheStart)
{
  mbs_test_util::Spec sp;
  sp.nscans = 8;
  const mbs_test_util::RotatedSeries s(sp);
  // An empty init passes a null pointer and starts from zero fields; otherwise the file is read
  // first, with the same manager that the stage then uses.
  auto stage = [&](const std::string& niter, const std::string& init, const std::string& out) {
    std::vector<std::string> a{"--estimate_move_by_susceptibility", "--b0_only", "--mbs_niter=" + niter, "--out=" + s.file(out)};
    if (!init.empty()) a.push_back("--init_mbs=" + init);
    auto clo = s.options(a);
    const auto sm = s.manager(*clo);
    std::shared_ptr<ReplacementManager> rm;
    Utilities::KelvoProfiler prof("_test_mbs_start");
    PELVAR::volume<float> start;
    test_util::CoutCapture quiet;
    if (!init.empty()) ReadMoveBySuscStartFields(*clo, *sm, start);
    MoveBySusceptibility(*clo, *sm, rm, init.empty() ? nullptr : &start, prof);
    PELVAR::volume<float> f;
    PELVAR::read_volume4D(f, clo->MoveBySuscFirstOrderFname());
    return f;
  };
  const PELVAR::volume<float> est = stage("5", "", "est");
  const PELVAR::volume<float> from_est = stage("1", s.file("est.dravel_mbs_first_order_fields.nii.gz"), "again");
  const PELVAR::volume<float> from_zero = stage("1", "", "zero");
  // Root of the squared difference over the squared size of est: 0 for identical fields, 1 for a
  // field of zeros.
  auto dist = [&est](const PELVAR::volume<float>& f) {
    double d = 0.0, n = 0.0;
    for (int64_t i = 0; i < est.totalElements(); i++) {
      d += (f.fbegin()[i] - est.fbegin()[i]) * double(f.fbegin()[i] - est.fbegin()[i]);
      n += est.fbegin()[i] * double(est.fbegin()[i]);
    }
    return std::sqrt(d / n);
  };
  EXPECT_LT(dist(from_est), 0.1);
  // If the start were ignored, this run would equal the one from zero and the factor 3 would fail.
  // A start taken in Hz per degree without conversion would be about 57 times too small, close to
  // zero fields.
  EXPECT_GT(dist(from_zero), 3.0 * dist(from_est));
}

} // namespace
