// The shell-alignment stage on a scan manager: the b0-neighbour estimator, the
// corrections it applies (and refuses), and the thread count leaving the estimates
// unchanged to the bit.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DravelCommandLineOptions.h"
#include "PostDravelAlignShellsFunctions.h"
#include "common/analytic_head.h"
#include "common/scan_manager_test_util.h"
#include "common/test_util.h"
#include "sarnet/movpar.h"

using DRAVEL::BonvoUtils;
using DRAVEL::DravelCommandLineOptions;
using DRAVEL::ParametersType;
using DRAVEL::ScanType;
using Vol = PELVAR::volume<float>;
using MPV = std::vector<NEWMAT::ColumnVector>;

namespace {

const double kPi = 3.141592653589793;

// The pointers lead into the strings in words, so the list of words must be complete before they
// are taken: a later insertion could move the strings. For the same reason the object is used
// where it was made, since a copied ptrs would still point into the strings of the original.
struct Argv {
  std::vector<std::string> words;
  std::vector<char*> ptrs;
  explicit Argv(const std::vector<std::string>& args) : words{"dravel"}
  {
    // The arguments follow the program name, as they would in a real command line.
    words.insert(words.end(), args.begin(), args.end());
    for (std::string& w : words) ptrs.push_back(&w[0]);
    // A C argument array ends with a null pointer. It is not a word, so argc() does not count it.
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** argv() { return ptrs.data(); }
};

// Turns the files of a series into parsed options by writing an index file and passing through a
// real command line. The extra arguments come last, after the paths.
std::unique_ptr<DravelCommandLineOptions> Settings(const sm_test_util::SeriesFiles& f, const std::vector<std::string>& extra)
{
  std::ostringstream idx;
  const auto& s = f.series();
  // A series without an index of its own gets row 1 of the acquisition table for each volume, so
  // four volumes give "1 1 1 1".
  for (size_t i = 0; i < s.N(); i++) idx << (i ? " " : "") << (s.index.empty() ? 1u : s.index[i]);
  const std::string index = f.write("index.txt", idx.str() + "\n");
  std::vector<std::string> a = {"diffusion", "--imain=" + f.ima(), "--mask=" + f.mask(), "--acqp=" + f.acqp(),
                                "--index=" + index, "--bvecs=" + f.bvecs(), "--bvals=" + f.bvals(),
                                "--out=" + f.file("res")};
  a.insert(a.end(), extra.begin(), extra.end());
  Argv av(a);
  // Takes what the parser prints, so that it does not mix with the test output. It has to exist
  // before the options are built.
  test_util::CoutCapture quiet;
  return std::make_unique<DravelCommandLineOptions>(av.argc(), av.argv());
}

// With ScanType::Any, g counts b0 and diffusion scans together in acquisition order, so it is the
// position of the scan in the bvals list of the series. Parameters 1 to 3 are translations, 4 to 6
// rotations.
NEWMAT::ColumnVector Params(const DRAVEL::ECScanManager& sm, unsigned int g)
{
  return sm.Scan(g, ScanType::Any).GetParams(ParametersType::ZeroOrderMovement);
}

// A series of the analytic head: b0 volumes in the b0 contrast, the volumes of shell s
// in a diffusion contrast of their own, moved by moves[s] (common to the shell).
struct HeadSeries {
  // Size of the grid in x and y. The tests keep n times vox at 80 (16 by 5, 32 by 2.5, 48 by
  // 80/48), so a smaller n means a coarser head and not a smaller one.
  int64_t n;
  float vox;
  std::vector<double> bvals;
  std::map<double, NEWMAT::ColumnVector> moves;  // by b-value
  std::vector<unsigned int> index;               // rows of the acquisition table (default all 1)

  // Builds the volumes once, in the order of bvals, and hands them out through a callback that
  // looks voxels up. Volumes of one shell have the same movement and contrast and are therefore
  // identical.
  sm_test_util::Series Make() const
  {
    auto vols = std::make_shared<std::vector<Vol>>();
    // Three slices for each four voxels in plane: n = 16 gives 12 slices, n = 48 gives 36.
    const int64_t nz = (n * 3) / 4;
    for (double b : bvals) {
      // A b0 volume stays where it is and never consults moves, so the map needs no entry for b =
      // 0.
      if (b == 0) { vols->push_back(analytic_head::make(n, n, nz, vox, false)); continue; }
      // at() throws for a b-value without an entry, so a shell that is meant to stay still needs
      // an explicit zero movement.
      Vol v = analytic_head::make(n, n, nz, vox, true, &moves.at(b));
      // Each shell its own contrast: scaled and offset with the b-value.
      v *= static_cast<float>(1000.0 / b);
      // With the scaling above, b = 1000 gives the head times 1 plus 10, and b = 2000 gives the
      // head times 0.5 plus 20. Shells thus differ in intensity even where their positions agree.
      v += static_cast<float>(b / 100.0);
      vols->push_back(v);
    }
    sm_test_util::Series s;
    s.nx = n; s.ny = n; s.nz = nz; s.vox = vox;
    s.bvals = bvals;
    s.index = index;
    // The callback holds its own share of the volumes, which keeps them alive after Make returns.
    s.voxel = [vols](int64_t x, int64_t y, int64_t z, int64_t t) { return (*vols)[static_cast<size_t>(t)](x, y, z); };
    // The mask is one over the whole grid, so it excludes no voxel from the estimates.
    s.mask = [](int64_t, int64_t, int64_t) { return 1.0f; };
    return s;
  }
};

} // namespace

// ---- the b0-neighbour estimator ------------------------------------------------------------

TEST(ShellAlignmentB0Estimator, AveragesDifferencesToNeighbouringB0s)
{
  struct Case {
    const char* what;
    std::vector<double> bvals;
    // Per diffusion-weighted group, ascending b: the (dwi, b0) pairs that it averages.
    std::vector<std::vector<std::pair<unsigned int, unsigned int>>> pairs;
  };
  // In the first case volume 1 follows b0 volume 0 but precedes a b2000 volume, so it gives one
  // pair; volume 7 lies between b0 volumes 6 and 8 and gives two. The b1000 estimate is therefore
  // a mean over three differences, not over two volumes.
  const std::vector<Case> cases = {
    {"b0 first and last, adjacent b0s, volumes between two b0s counted twice",
     {0, 1000, 2000, 0, 0, 2000, 0, 1000, 0},
     {{{1, 0}, {7, 6}, {7, 8}}, {{2, 3}, {5, 4}, {5, 6}}}},
    {"diffusion-weighted volumes at both ends", {1000, 0, 2000, 1000, 0, 2000}, {{{0, 1}, {3, 4}}, {{2, 1}, {5, 4}}}},
  };
  for (const Case& c : cases) {
    sm_test_util::SeriesFiles files(sm_test_util::series_of(c.bvals));
    auto sm = sm_test_util::make_manager(files);
    const auto clo = Settings(files, {});
    // Quadratic in the scan number, so that different pairs give different differences and a wrong
    // pairing shows. For k = 1 in the first case the b1000 differences are 0.027, 0.147 and
    // -0.167, with mean 0.007 / 3 = 0.0023. Averaging within each volume first would give 0.0085
    // instead.
    auto mp = [](unsigned int x, int k) { return 0.01 * k * (x + 1.0) * (x + 1.0) - 0.003 * k * k * x; };
    for (unsigned int x = 0; x < c.bvals.size(); x++) {
      NEWMAT::ColumnVector p(6);
      for (int k = 1; k <= 6; k++) p(k) = mp(x, k);
      sm->Scan(x, ScanType::Any).SetParams(p, ParametersType::Movement);
    }
    std::vector<double> grpb;
    MPV est, forupd;
    BonvoUtils::align_shells_using_interspersed_B0_scans(*clo, *sm, grpb, est, forupd);
    // The list of b-values includes b = 0, but the estimates are for the diffusion shells alone:
    // est[0] belongs to grpb[1].
    ASSERT_EQ(grpb, (std::vector<double>{0, 1000, 2000})) << c.what;
    ASSERT_EQ(est.size(), 2u) << c.what;
    for (size_t g = 0; g < 2; g++) {
      for (int k = 1; k <= 6; k++) {
        double sum = 0.0;
        for (const auto& pr : c.pairs[g]) sum += mp(pr.first, k) - mp(pr.second, k);
        EXPECT_NEAR(est[g](k), sum / c.pairs[g].size(), 1e-12) << c.what << ", group " << g + 1 << ", parameter " << k;
        // This estimator proposes its own estimate as the update, unchanged.
        EXPECT_EQ(forupd[g](k), est[g](k));
      }
    }
  }
}

// ---- corrections -----------------------------------------------------------------------------

TEST(ShellAlignmentUpdate, CorrectionComposesWithEachScansMovement)
{
  sm_test_util::SeriesFiles files(sm_test_util::series_of({0, 1000, 1000, 0}));
  auto sm = sm_test_util::make_manager(files);
  // Parameters and matrices are converted relative to a volume, so each conversion in this test
  // uses the same one.
  const Vol& geom = sm->Scan(0).GetIma();
  const NEWMAT::ColumnVector start = analytic_head::movement(0.3, -0.2, 0.1, 2.0, -1.0, 0.5);
  // All four scans begin with the same non-zero movement. One expected result then serves both
  // corrected scans, and a correction that replaced the movement instead of composing with it
  // would fail.
  for (unsigned int g = 0; g < 4; g++) sm->Scan(g).SetParams(start, ParametersType::Movement);
  const NEWMAT::ColumnVector corr = analytic_head::movement(1.0, 0.5, -0.7, -1.5, 0.5, 3.0);
  // The list names the scans to change; scans 0 and 3 are left out and must keep their parameters
  // exactly.
  BonvoUtils::update_mov_par_estimates(corr, {1, 2}, *sm);
  // New movement M A^-1.
  const NEWMAT::Matrix want = SARNET::MovePar2Matrix(start, geom) * NEWMAT::Matrix(SARNET::MovePar2Matrix(corr, geom).i());
  // The rotations make the order of the product matter, so the expected parameters come from
  // matrices and not from subtracting one set of six from the other.
  const NEWMAT::ColumnVector wp = SARNET::Matrix2MovePar(want, geom);
  for (unsigned int g : {1u, 2u})
    for (int k = 1; k <= 6; k++) EXPECT_NEAR(Params(*sm, g)(k), wp(k), 1e-9) << g << " " << k;
  for (unsigned int g : {0u, 3u})
    for (int k = 1; k <= 6; k++) EXPECT_EQ(Params(*sm, g)(k), start(k));
  // A zero correction changes nothing beyond the matrix round trip; a single value is the
  // translation along y (the phase-encode axis here).
  NEWMAT::ColumnVector zero(6);
  zero = 0.0;
  // Even a zero correction goes to a matrix and back, which can alter the last digits; hence a
  // small tolerance here instead of exact equality.
  BonvoUtils::update_mov_par_estimates(zero, {1}, *sm);
  for (int k = 1; k <= 6; k++) EXPECT_NEAR(Params(*sm, 1)(k), wp(k), 1e-12);
  // Taken before the next update, because the expected movement is built from what scan 2 had at
  // that point.
  const NEWMAT::ColumnVector before = Params(*sm, 2);
  NEWMAT::ColumnVector ty(1);
  ty(1) = 0.8;
  BonvoUtils::update_mov_par_estimates(ty, {2}, *sm);
  // The same correction written out in full: parameter 2 is the translation along y and the other
  // five are zero. Both forms have to lead to the same movement.
  NEWMAT::ColumnVector ty6(6);
  ty6 = 0.0;
  ty6(2) = 0.8;
  const NEWMAT::ColumnVector w2 = SARNET::Matrix2MovePar(
    SARNET::MovePar2Matrix(before, geom) * NEWMAT::Matrix(SARNET::MovePar2Matrix(ty6, geom).i()), geom);
  for (int k = 1; k <= 6; k++) EXPECT_NEAR(Params(*sm, 2)(k), w2(k), 1e-9) << k;

  test_util::CoutCapture printed;
  // Three elements is neither accepted length. The vector's values are left unset, as its length
  // alone is what gets it refused.
  const std::string msg = test_util::message_of([&] { BonvoUtils::update_mov_par_estimates(NEWMAT::ColumnVector(3), {1}, *sm); });
  // The refusal has two parts: the reason is printed to standard output, while the exception text
  // names the source file.
  EXPECT_NE(printed.buf.str().find("DRAVEL::BonvoUtils::update_mov_par_estimates: mp must have 1 or 6 elements\n"),
            std::string::npos) << printed.buf.str();
  EXPECT_NE(msg.find("PostDravelAlignShellsFunctions.cpp"), std::string::npos) << msg;
}

// With --b0_bonvo, a shell with no volume next to a b0 has no b0-based estimate: the
// stage refuses it before any scan changes.
TEST(ShellAlignmentUpdate, RefusesNonFiniteCorrectionBeforeChangingScans)
{
  // Evenly spread b0s; the b2000 volumes sit between b1000 ones.
  HeadSeries hs{16, 5.0f, {0, 1000, 2000, 1000, 0, 1000, 2000, 1000, 0, 1000, 2000, 1000, 0, 1000, 2000}, {}, {}};
  // The head does not move in this test, but Make looks up a movement for both shells, so each
  // gets a zero one.
  NEWMAT::ColumnVector none(6);
  none = 0.0;
  hs.moves[1000] = none;
  hs.moves[2000] = none;
  sm_test_util::SeriesFiles files(hs.Make());
  auto sm = sm_test_util::make_manager(files);
  const auto clo = Settings(files, {"--b0_bonvo"});
  std::vector<double> grpb;
  MPV est, forupd;
  BonvoUtils::align_shells_using_interspersed_B0_scans(*clo, *sm, grpb, est, forupd);
  ASSERT_EQ(est.size(), 2u);
  // The b2000 volumes are 2, 6, 10 and 14, and their neighbours are the b1000 volumes 1, 3, 5, 7,
  // 9, 11 and 13. With no pair to average, the estimate is not a number.
  EXPECT_TRUE(std::isnan(est[1](1)));  // b2000 never touches a b0
  // The premise of the test: the b0s of this series are accepted as a basis for the estimate, so
  // the refusal below comes from the missing b2000 estimate.
  ASSERT_TRUE(sm->B0sAreUsefulForBonvo());
  std::vector<NEWMAT::ColumnVector> before;
  // All scans are recorded, b0s included, to compare them after the refusal.
  for (unsigned int g = 0; g < sm->NScans(); g++) before.push_back(Params(*sm, g));
  test_util::CoutCapture printed;
  // The shells are counted from zero without the b0 group, so b = 2000 is shell 1. Shell 0 has
  // neighbouring b0s, yet its correction must not be applied either: the comparison below is exact
  // for all scans.
  const std::string msg = test_util::message_of([&] { BonvoUtils::PostDravelAlignShells(*clo, true, *sm); });
  EXPECT_NE(printed.buf.str().find("no usable correction for shell 1 (b = 2000)"), std::string::npos) << printed.buf.str();
  EXPECT_NE(msg.find("PostDravelAlignShells"), std::string::npos) << msg;
  for (unsigned int g = 0; g < sm->NScans(); g++)
    for (int k = 1; k <= 6; k++) EXPECT_EQ(Params(*sm, g)(k), before[g](k)) << g;
}

// ---- the stage -------------------------------------------------------------------------------

TEST(ShellAlignmentStage, ShellsComeBackToTheB0s)
{
  HeadSeries hs{48, 80.0f / 48.0f, {0, 1000, 1000, 1000, 0, 2000, 2000, 2000, 0}, {}, {}};
  // The two shells move in opposite directions along each axis, so a correction given to the wrong
  // shell lands far from the expected one.
  hs.moves[1000] = analytic_head::movement(1.2, -0.8, 0.5, 1.0, -0.5, 0.7);
  hs.moves[2000] = analytic_head::movement(-0.6, 0.9, -0.4, -0.8, 0.6, -0.5);
  sm_test_util::SeriesFiles files(hs.Make());
  auto sm = sm_test_util::make_manager(files);
  const auto clo = Settings(files, {"--nthr=4"});
  const std::string report = clo->BonvoReportFname();

  // Update off: the report is written, nothing else changes.
  {
    test_util::CoutCapture quiet;
    // With the second argument false the stage estimates and reports but applies nothing.
    BonvoUtils::PostDravelAlignShells(*clo, false, *sm);
  }
  ASSERT_TRUE(std::filesystem::exists(report));
  const std::string text = test_util::read_file(report);
  const std::string tail = "calculated but not used";
  // The phrase has to be the very end of the report, with not even a newline after it.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // Also shows that the scans start from zero movement, which the expected values further down
  // rely on.
  for (unsigned int g = 0; g < sm->NScans(); g++)
    for (int k = 1; k <= 6; k++) ASSERT_EQ(Params(*sm, g)(k), 0.0) << g;

  {
    test_util::CoutCapture quiet;
    BonvoUtils::PostDravelAlignShells(*clo, true, *sm);
  }
  // b0 volumes untouched; every shell volume carries one common correction.
  for (unsigned int g : {0u, 4u, 8u})
    for (int k = 1; k <= 6; k++) EXPECT_EQ(Params(*sm, g)(k), 0.0) << g;
  // Exact equality is right here: the volumes started from the same zero movement and received the
  // same correction, so the arithmetic is identical.
  for (unsigned int g : {2u, 3u})
    for (int k = 1; k <= 6; k++) EXPECT_EQ(Params(*sm, g)(k), Params(*sm, 1)(k));
  // Each shell's movement is now the inverse of its error: unwarping takes it back onto
  // the b0s.
  const Vol& geom = sm->Scan(0).GetIma();
  // The first volume of each shell with its b-value; volumes 1 and 5 stand for their shells.
  const std::pair<unsigned int, double> shells[2] = {{1u, 1000.0}, {5u, 2000.0}};
  for (const auto& sh : shells) {
    // From a zero start the update leaves the inverse of the estimated error. With rotations
    // present this is not the six parameters with their signs changed, so the matrix is inverted.
    const NEWMAT::ColumnVector want =
      SARNET::Matrix2MovePar(NEWMAT::Matrix(SARNET::MovePar2Matrix(hs.moves.at(sh.second), geom).i()), geom);
    const NEWMAT::ColumnVector got = Params(*sm, sh.first);
    // The voxels measure about 1.67, so the tolerance is some 3% of a voxel.
    for (int k = 1; k <= 3; k++) EXPECT_NEAR(got(k), want(k), 0.05) << "b " << sh.second << " translation " << k;
    // Rotations are held in radians and compared in degrees; 0.05 degrees is about 0.0009 radians.
    for (int k = 4; k <= 6; k++)
      EXPECT_NEAR(got(k) * 180.0 / kPi, want(k) * 180.0 / kPi, 0.05) << "b " << sh.second << " rotation " << k;
  }
}

TEST(ShellAlignmentStage, AlongPEDoesNothingForMixedPhaseEncoding)
{
  // The first three volumes use row 1 of the acquisition table and the last three row 3, which
  // gives the series phase encoding along both x and y.
  HeadSeries hs{16, 5.0f, {0, 1000, 1000, 0, 1000, 1000}, {}, {1, 1, 1, 3, 3, 3}};
  // A real shift along y, so that the stage would have something to correct if it ran.
  hs.moves[1000] = analytic_head::movement(0, 1.0, 0, 0, 0, 0);
  sm_test_util::SeriesFiles files(hs.Make());
  auto sm = sm_test_util::make_manager(files);
  // Without mixed encoding the checks below would be testing the wrong branch.
  ASSERT_TRUE(sm->HasPEinXandY());
  const auto clo = Settings(files, {});
  test_util::CoutCapture printed;
  // Updating is asked for, yet the stage has to leave silently: nothing printed, no report file
  // and no movement changed.
  BonvoUtils::PostDravelAlignShellsAlongPE(*clo, true, *sm);
  EXPECT_EQ(printed.buf.str(), "");
  EXPECT_FALSE(std::filesystem::exists(clo->BonvoAlongPEReportFname()));
  for (unsigned int g = 0; g < sm->NScans(); g++)
    for (int k = 1; k <= 6; k++) EXPECT_EQ(Params(*sm, g)(k), 0.0) << g;
}

TEST(ShellAlignmentStage, AlongPECorrectsTheTranslationAlongY)
{
  HeadSeries hs{32, 2.5f, {0, 1000, 1000, 0}, {}, {}};
  // The error lies along y alone, the one direction that this stage estimates.
  hs.moves[1000] = analytic_head::movement(0, 1.5, 0, 0, 0, 0);
  sm_test_util::SeriesFiles files(hs.Make());
  auto sm = sm_test_util::make_manager(files);
  const auto clo = Settings(files, {});
  {
    test_util::CoutCapture quiet;
    BonvoUtils::PostDravelAlignShellsAlongPE(*clo, true, *sm);
  }
  // The wording of a report whose correction was used, as opposed to one that was calculated only.
  EXPECT_NE(test_util::read_file(clo->BonvoAlongPEReportFname()).find("applied to the data"), std::string::npos);
  for (unsigned int g : {1u, 2u}) {
    const NEWMAT::ColumnVector p = Params(*sm, g);
    // Checks the size of the correction and leaves its direction to the second estimate further
    // down.
    EXPECT_NEAR(std::fabs(p(2)), 1.5, 0.05);
    // One estimated value may change one parameter, so the other five stay at zero up to the
    // matrix round trip.
    for (int k : {1, 3, 4, 5, 6}) EXPECT_NEAR(p(k), 0.0, 1e-9) << k;
  }
  std::vector<double> grpb;
  MPV mp, upd;
  std::vector<MPV> cmp;
  {
    test_util::CoutCapture quiet;
    // Estimates again on the corrected scans. A shift of 1.5 removed in the right direction leaves
    // about 0, while one applied the wrong way would leave about 3.
    BonvoUtils::align_shells_using_MI(*clo, true, *sm, grpb, mp, cmp, upd);
  }
  EXPECT_NEAR(mp[0](1), 0.0, 0.05);
}

TEST(ShellAlignmentThreads, EstimatesAreBitIdenticalForAnyThreadCount)
{
  struct Case { std::vector<double> bvals; size_t shells; };
  // Each shell is registered to the b0s and to each later shell: three shells give 3 + 3 = 6
  // registrations, two give 2 + 1 = 3, and one gives 1.
  const std::vector<Case> cases = {
    {{0, 1000, 1000, 2000, 2000, 0, 3000, 3000, 1000, 0}, 3},  // six registrations
    {{0, 1000, 2000, 1000, 0, 2000}, 2},                      // three: threads left over, lent
    {{0, 1000, 1000, 0, 1000}, 1},                            // one shell: serial
  };
  for (const Case& c : cases) {
    HeadSeries hs{16, 5.0f, c.bvals, {}, {}};
    // Movements are set for all three shells in each case; Make looks up just those whose b-value
    // occurs.
    hs.moves[1000] = analytic_head::movement(0.8, -0.4, 0.3, 1.0, 0, -0.5);
    hs.moves[2000] = analytic_head::movement(-0.5, 0.6, 0, 0, 0.8, 0.4);
    hs.moves[3000] = analytic_head::movement(0.2, 0.2, -0.6, -0.7, 0.3, 0);
    sm_test_util::SeriesFiles files(hs.Make());
    auto sm = sm_test_util::make_manager(files);
    std::vector<MPV> ref_mp;
    std::vector<std::vector<MPV>> ref_cmp;
    // The single-thread run has to come first, because its results are the reference for the other
    // two.
    for (const char* nthr : {"--nthr=1", "--nthr=4", "--nthr=8"}) {
      const auto clo = Settings(files, {nthr});
      // The order fixes where the references are stored: index 0 for all six parameters, index 1
      // for the phase-encode axis alone.
      for (bool pe : {false, true}) {
        std::vector<double> grpb;
        MPV mp, upd;
        std::vector<MPV> cmp;
        {
          test_util::CoutCapture quiet;
          BonvoUtils::align_shells_using_MI(*clo, pe, *sm, grpb, mp, cmp, upd);
        }
        ASSERT_EQ(mp.size(), c.shells);
        ASSERT_EQ(cmp.size(), c.shells);
        // The reference run is stored and not compared with anything.
        if (std::string(nthr) == "--nthr=1") {
          ref_mp.push_back(mp);
          ref_cmp.push_back(cmp);
          continue;
        }
        const size_t r = pe ? 1 : 0;
        for (size_t s = 0; s < c.shells; s++) {
          ASSERT_EQ(mp[s].Nrows(), pe ? 1 : 6);
          for (int k = 1; k <= mp[s].Nrows(); k++) EXPECT_EQ(mp[s](k), ref_mp[r][s](k)) << nthr << " shell " << s;
          ASSERT_EQ(cmp[s].size(), c.shells);
          for (size_t t = 0; t < c.shells; t++) {
            // Shells are compared pairwise once, so entries exist above the diagonal alone. With
            // three shells these are [0][1], [0][2] and [1][2]; the others are empty vectors.
            ASSERT_EQ(cmp[s][t].Nrows(), t > s ? (pe ? 1 : 6) : 0) << s << " " << t;
            for (int k = 1; k <= cmp[s][t].Nrows(); k++) EXPECT_EQ(cmp[s][t](k), ref_cmp[r][s][t](k)) << nthr;
          }
        }
      }
    }
  }
}

TEST(ShellAlignmentThreads, MeanScanIsTheOrderedSumOverAnyThreadCount)
{
  sm_test_util::SeriesFiles files(sm_test_util::series_of({0, 1000, 1000, 0, 2000, 2000}));
  auto sm = sm_test_util::make_manager(files);
  // Movements that make the unwarped scans and their masks differ.
  sm->Scan(1).SetParams(analytic_head::movement(1.5, 0, 0, 0, 0, 0.05), ParametersType::Movement);
  sm->Scan(2).SetParams(analytic_head::movement(0, -2.5, 0.5, 0.02, 0, 0), ParametersType::Movement);
  const std::vector<unsigned int> indx = {1, 2};
  // Both masks start as ones, and GetUnwarpedScan then clears them where the moved scan has no
  // valid data.
  Vol m1 = sm->Scan(0).GetIma(), m2 = sm->Scan(0).GetIma();
  m1 = 1.0f;
  m2 = 1.0f;
  const Vol u1 = sm->GetUnwarpedScan(1, m1), u2 = sm->GetUnwarpedScan(2, m2);
  for (const char* nthr : {"--nthr=1", "--nthr=8"}) {
    const auto clo = Settings(files, {nthr});
    Vol mask;
    const Vol mean = BonvoUtils::get_mean_scan(*clo, *sm, indx, mask);
    ASSERT_EQ(mean.nvoxels(), u1.nvoxels());
    int partial = 0;
    for (int64_t i = 0; i < mean.nvoxels(); i++) {
      // Compared to the bit. Float addition depends on its order, so the sum has to start at zero
      // and take the scans as listed, however the threads finish. The divisor is the number of
      // scans, also where a mask is zero.
      ASSERT_EQ(mean.fbegin()[i], (0.0f + u1.fbegin()[i] + u2.fbegin()[i]) / 2.0f) << nthr << " voxel " << i;
      // A voxel counts as valid in the mean when it is valid in both scans.
      ASSERT_EQ(mask.fbegin()[i], m1.fbegin()[i] * m2.fbegin()[i]) << nthr << " voxel " << i;
      partial += mask.fbegin()[i] == 0.0f;
    }
    // Makes sure the movements really cut the masks; with masks of ones alone the comparison above
    // would prove little.
    EXPECT_GT(partial, 0);
  }
}

// The means of several groups made from one queue are each group's own mean and mask to
// the bit, whatever the number of threads, with groups of one scan and of many.
TEST(ShellAlignmentThreads, MeansOfGroupsFromOneQueueEqualEachGroupsMean)
{
  sm_test_util::SeriesFiles files(sm_test_util::series_of({0, 1000, 1000, 0, 2000, 2000, 1000, 0, 2000}));
  auto sm = sm_test_util::make_manager(files);
  // Movements that make the unwarped scans and their masks differ.
  for (unsigned int g = 0; g < sm->NScans(); g++)
    sm->Scan(g).SetParams(analytic_head::movement(0.7 * g - 2.5, 0.4 * (g % 3), 0, 0.01 * g, 0, -0.02), ParametersType::Movement);
  // Scans 0 and 8 belong to two groups each, and the last group is not in ascending order, so a
  // scan must be added to each of its groups and at its listed place.
  const std::vector<std::vector<unsigned int>> groups = {{0, 3, 7}, {1, 2, 6}, {8}, {4, 5, 8, 0}};
  const auto one = Settings(files, {"--nthr=1"});
  std::vector<Vol> want(groups.size()), want_mask(groups.size());
  // The references come from the function for a single group, run with one thread.
  for (size_t g = 0; g < groups.size(); g++) want[g] = BonvoUtils::get_mean_scan(*one, *sm, groups[g], want_mask[g]);
  // The groups hold 11 scans in total, which three threads cannot share evenly.
  for (const char* nthr : {"--nthr=1", "--nthr=3", "--nthr=8"}) {
    const auto clo = Settings(files, {nthr});
    std::vector<Vol> masks;
    const std::vector<Vol> means = BonvoUtils::get_mean_scans(*clo, *sm, groups, masks);
    ASSERT_EQ(means.size(), groups.size());
    ASSERT_EQ(masks.size(), groups.size());
    for (size_t g = 0; g < groups.size(); g++) {
      ASSERT_EQ(means[g].nvoxels(), want[g].nvoxels());
      for (int64_t i = 0; i < want[g].nvoxels(); i++) {
        ASSERT_EQ(means[g].fbegin()[i], want[g].fbegin()[i]) << nthr << " group " << g << " voxel " << i;
        ASSERT_EQ(masks[g].fbegin()[i], want_mask[g].fbegin()[i]) << nthr << " group " << g << " voxel " << i;
      }
    }
  }
}

// The mask the shell means are registered within is where the b0 mean and every shell
// mean are valid: a b0 moved off the grid along x cuts it as a moved diffusion scan does.
TEST(ShellAlignmentMeans, MaskIsTheProductOfTheB0AndShellMasks)
{
  sm_test_util::SeriesFiles files(sm_test_util::series_of({0, 1000, 1000, 0}));
  auto sm = sm_test_util::make_manager(files);
  const auto clo = Settings(files, {});
  // Scan 3 is a b0 and scan 1 a diffusion volume. They move in opposite directions, so the zeros
  // in their masks come from different sides.
  sm->Scan(3).SetParams(analytic_head::movement(3.0, 0.0, 0.0, 0.0, 0.0, 0.0), ParametersType::Movement);
  sm->Scan(1).SetParams(analytic_head::movement(-3.0, 0.0, 0.0, 0.0, 0.0, 0.0), ParametersType::Movement);
  std::vector<double> grpb;
  Vol b0_mean, mask, b0_mask, shell_mask;
  std::vector<Vol> means;
  {
    test_util::CoutCapture quiet;
    BonvoUtils::get_shell_means(*clo, *sm, grpb, b0_mean, means, mask);
    // The two factors of the expected mask are made separately, from the same scans that the call
    // above used.
    BonvoUtils::get_mean_scan(*clo, *sm, sm->GetB0Indicies(), b0_mask);
    BonvoUtils::get_mean_scan(*clo, *sm, {1, 2}, shell_mask);
  }
  ASSERT_EQ(means.size(), 1u);
  // Here the list of b-values leaves b = 0 out, unlike the one from the b0-neighbour estimator.
  EXPECT_EQ(grpb, std::vector<double>{1000.0});
  double cut_b0 = 0.0, cut_shell = 0.0;
  for (int64_t v = 0; v < mask.nvoxels(); v++) {
    ASSERT_EQ(mask.fbegin()[v], b0_mask.fbegin()[v] * shell_mask.fbegin()[v]) << v;
    cut_b0 += b0_mask.fbegin()[v] == 0.0f;
    cut_shell += shell_mask.fbegin()[v] == 0.0f;
  }
  // Each move cuts its own side of the grid.
  EXPECT_GT(cut_b0, 0.0);
  EXPECT_GT(cut_shell, 0.0);
  // Trilinear interpolation keeps a mask of zeros and ones within that range, where a spline can
  // overshoot.
  EXPECT_EQ(mask.getinterpolationmethod(), PELVAR::trilinear);
  EXPECT_EQ(means[0].getinterpolationmethod(), PELVAR::spline);
}

// The means the check along the phase-encode axis makes are handed to the full alignment
// only while they still describe the scans: every report and every scan's movement
// equals, to the bit, what the two calls give with means of their own.
TEST(ShellAlignmentMeans, HandedOnMeansGiveTheResultsOfFreshOnes)
{
  HeadSeries hs{16, 5.0f, {0, 1000, 1000, 0}, {}, {}};
  hs.moves[1000] = analytic_head::movement(0.4, 1.2, -0.3, 0.02, 0, -0.03);
  sm_test_util::SeriesFiles files(hs.Make());
  // All runs share these options and therefore the same report paths, so each run overwrites the
  // reports of the one before.
  const auto clo = Settings(files, {"--nthr=4"});
  struct Case { bool pe_upe, upe; };
  for (const Case c : {Case{false, true}, Case{true, false}, Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "pe update " << c.pe_upe << ", update " << c.upe);
    struct Result { std::string pe_report, report; std::vector<NEWMAT::ColumnVector> mp; };
    // Has to be called before the next run starts, because it reads the reports from disk. It
    // takes the complete parameter vectors of the scans, not just their movement.
    auto finish = [&](const DRAVEL::ECScanManager& sm) {
      Result r{test_util::read_file(clo->BonvoAlongPEReportFname()), test_util::read_file(clo->BonvoReportFname()), {}};
      for (unsigned int g = 0; g < sm.NScans(); g++) r.mp.push_back(sm.Scan(g, ScanType::Any).GetParams(ParametersType::All));
      return r;
    };
    auto fresh_sm = sm_test_util::make_manager(files);
    {
      test_util::CoutCapture quiet;
      // The reference pair of calls. The order matters: if the first call updates the scans, the
      // second one works on moved scans.
      BonvoUtils::PostDravelAlignShellsAlongPE(*clo, c.pe_upe, *fresh_sm);
      BonvoUtils::PostDravelAlignShells(*clo, c.upe, *fresh_sm);
    }
    const Result fresh = finish(*fresh_sm);

    auto sm = sm_test_util::make_manager(files);
    BonvoUtils::ShellMeans means;
    {
      test_util::CoutCapture quiet;
      BonvoUtils::PostDravelAlignShellsAlongPE(*clo, c.pe_upe, *sm, means);
    }
    // An update moves the scans, so means made before it no longer describe them and must not be
    // offered to the next call.
    EXPECT_EQ(means.ready, !c.pe_upe);
    if (means.ready) {
      // What is handed on is what the full call would make itself.
      std::vector<double> grpb;
      Vol b0_mean, mask;
      std::vector<Vol> dwi_means;
      {
        test_util::CoutCapture quiet;
        BonvoUtils::get_shell_means(*clo, *sm, grpb, b0_mean, dwi_means, mask);
      }
      EXPECT_EQ(means.grpb, grpb);
      ASSERT_EQ(means.dwi_means.size(), dwi_means.size());
      std::vector<std::pair<const Vol*, const Vol*>> pairs = {{&means.b0_mean, &b0_mean}, {&means.mask, &mask}};
      // Pointers into both lists, which are not resized while the pairs are in use. The size check
      // above makes the index valid for both.
      for (size_t s = 0; s < dwi_means.size(); s++) pairs.emplace_back(&means.dwi_means[s], &dwi_means[s]);
      for (const auto& p : pairs) {
        ASSERT_EQ(p.first->nvoxels(), p.second->nvoxels());
        for (int64_t v = 0; v < p.first->nvoxels(); v++) ASSERT_EQ(p.first->fbegin()[v], p.second->fbegin()[v]) << v;
      }
    }
    {
      test_util::CoutCapture quiet;
      // Also called with means that are not ready; it then has to make its own.
      BonvoUtils::PostDravelAlignShells(*clo, c.upe, *sm, means);
    }
    // The flag now follows this call's update alone. With an update in the first call and none in
    // the second it goes from false to true, so the second call leaves fresh means behind.
    EXPECT_EQ(means.ready, !c.upe);
    const Result handed = finish(*sm);
    EXPECT_EQ(handed.pe_report, fresh.pe_report);
    // Equal text means that the reported estimates agree as well, not just the movements applied.
    EXPECT_EQ(handed.report, fresh.report);
    ASSERT_EQ(handed.mp.size(), fresh.mp.size());
    for (size_t g = 0; g < fresh.mp.size(); g++) {
      ASSERT_EQ(handed.mp[g].Nrows(), fresh.mp[g].Nrows());
      for (int k = 1; k <= fresh.mp[g].Nrows(); k++) EXPECT_EQ(handed.mp[g](k), fresh.mp[g](k)) << "scan " << g << " " << k;
    }
  }
}
