// The CNR, range-CNR and b0 SNR maps and the residuals of a run: their messages, the
// layout of the files, the values on unmoved scans against the input data, and the
// voxels where a divisor is zero.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DravelException.h"
#include "dravel.h"
#include "dravel_stages.h"
#include "registration_test_util.h"
#include "test_util.h"

using namespace DRAVEL;

namespace {

using Vol = PELVAR::volume<float>;
using VolPtr = std::shared_ptr<Vol>;

// Three b0 volumes and two interleaved shells, so that shell order is not input order.
reg_test_util::SeriesSpec two_shells()
{
  // Volumes 0, 6 and 12 are b0. The order of 1000 and 2000 swaps after volume 6, so the b=1000
  // shell is volumes 1, 3, 5, 8 and 10 and the b=2000 shell is 2, 4, 7, 9 and 11.
  reg_test_util::SeriesSpec s;
  s.bvals = {0, 1000, 2000, 1000, 2000, 1000, 0, 2000, 1000, 2000, 1000, 2000, 0};
  s.noise = 1.0f;
  s.aniso = 0.6e-3;
  return s;
}

// Puts the fixed settings ahead of a test's own. With --niter=0 no estimation iteration moves the
// scans, which lets the tests compare the maps with values worked out from the input.
std::vector<std::string> opts(const reg_test_util::Series& s, std::vector<std::string> extra)
{
  const std::vector<std::string> fast = {"--nvoxhp=200", "--initrand", "--flm=linear", "--niter=0", "--nthr=1"};
  extra.insert(extra.begin(), fast.begin(), fast.end());
  return s.args(extra);
}

// The text comes from the captured std::cout, not from what(). A call that returns normally gives
// a marker that equals no expected message, so a missing exception fails the comparison.
template <class F>
std::string first_line(F&& f)
{
  test_util::CoutCapture cap;
  try {
    f();
  } catch (const std::exception&) {
    std::string l;
    std::getline(cap.buf, l);
    return l;
  }
  return "<no exception>";
}

VolPtr map(int64_t x, int64_t y, int64_t z, int64_t t) { return std::make_shared<Vol>(x, y, z, t); }

Vol read4D(const std::string& fname)
{
  Vol v;
  PELVAR::read_volume4D(v, fname);
  return v;
}

// Walks the whole 4D buffer. Needed beside the min and max checks, because comparisons with NaN
// are false and could pass over it.
bool all_finite(const Vol& v)
{
  for (int64_t i = 0; i < v.totalElements(); i++)
    if (!std::isfinite(v.fbegin()[i])) return false;
  return true;
}

// Both tests read the same series, so neither may change its files. A test that needs other data
// makes its own Series, as the CNRMapsEdges tests do.
class CNRMapsTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { series = new reg_test_util::Series(two_shells()); }
  static void TearDownTestSuite() { delete series; }
  static reg_test_util::Series* series;
};
reg_test_util::Series* CNRMapsTest::series = nullptr;

TEST_F(CNRMapsTest, MessagesForNoOutputAndMismatchedContainers)
{
  auto clo = reg_test_util::options(opts(*series, {}));
  auto sm = reg_test_util::manager(*clo);
  const std::string range = series->file("msg_range");
  // A range name alone is refused, and the refusal must come before the range file is written.
  EXPECT_EQ(first_line([&] { WriteCNRMaps(*clo, *sm, "", range, ""); }),
            "DRAVEL::WriteCNRMaps: At least one of spatial and residual fname must be set");
  EXPECT_FALSE(std::ifstream(range + ".nii.gz").good());
  EXPECT_EQ(first_line([&] { CalculateCNRMaps(*clo, *sm, nullptr, nullptr, nullptr, nullptr); }),
            "DRAVEL::CalculateCNRMaps: At least one output parameter must be set.");
  struct Case
  {
    const char* what;
    // A null pointer stands for a map that is not asked for, and its size is then not checked.
    VolPtr std_cnr, range_cnr, b0_snr, residuals;
  };
  // The series is 20 x 20 x 6 with two shells and 13 volumes, so the fitting sizes are 2 volumes
  // for either CNR map, 1 for the b0 map and 13 for the residuals. Each row breaks exactly one of
  // these.
  const std::vector<Case> cases = {
    {"std_cnr one shell too many", map(20, 20, 6, 3), nullptr, nullptr, nullptr},
    {"range_cnr too narrow", nullptr, map(19, 20, 6, 2), nullptr, nullptr},
    {"b0_snr too few slices", nullptr, nullptr, map(20, 20, 5, 1), nullptr},
    {"b0_snr 4D", nullptr, nullptr, map(20, 20, 6, 2), nullptr},
    {"residuals one volume short", nullptr, nullptr, nullptr, map(20, 20, 6, 12)},
    {"one bad among good ones", map(20, 20, 6, 2), map(20, 20, 6, 2), map(20, 21, 6, 1), map(20, 20, 6, 13)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_line([&] { CalculateCNRMaps(*clo, *sm, c.std_cnr, c.range_cnr, c.b0_snr, c.residuals); }),
              "DRAVEL::CalculateCNRMaps: Size mismatch between sm and output containers.")
      << c.what;
  }
}

// The b0 part is checked against plain statistics of the input file, the shell part against a
// prediction maker loaded with the same settings.
TEST_F(CNRMapsTest, UnmovedScansGiveB0MeanOverSpreadAndShellMapsInShellOrder)
{
  auto clo = reg_test_util::options(opts(*series, {}));
  auto sm = reg_test_util::manager(*clo);
  const std::string base = series->file("maps");
  {
    test_util::CoutCapture quiet;
    WriteCNRMaps(*clo, *sm, base + "_cnr", base + "_range", base + "_res");
  }
  const Vol cnr = read4D(base + "_cnr"), range = read4D(base + "_range"), res = read4D(base + "_res");
  const Vol input = read4D(series->ima());
  // The files hold the b0 map as volume 0 and then one volume per shell, unlike the containers of
  // CalculateCNRMaps, which hold the two shells only.
  ASSERT_EQ(cnr.tsize(), 3);
  ASSERT_EQ(range.tsize(), 3);
  ASSERT_EQ(res.tsize(), 13);
  EXPECT_TRUE(all_finite(cnr) && all_finite(range) && all_finite(res));
  const std::vector<int64_t> b0 = {0, 6, 12};
  // The grid visits 6 slices with 6 by 6 positions, 216 voxels. The count guards against loops
  // that check nothing.
  int64_t checked = 0;
  for (int64_t z = 0; z < 6; z++)
    for (int64_t y = 1; y < 19; y += 3)
      for (int64_t x = 1; x < 19; x += 3) {
        double mean = 0.0, ss = 0.0;
        for (int64_t t : b0) mean += input(x, y, z, t);
        mean /= 3.0;
        for (int64_t t : b0) ss += (input(x, y, z, t) - mean) * (input(x, y, z, t) - mean);
        const double sd = std::sqrt(ss / 2.0);  // divisor n - 1
        // Inputs of 99, 100 and 101 would give mean 100, ss 2 and sd 1, so a map value of 100 with
        // 0.2 allowed either way.
        EXPECT_NEAR(cnr(x, y, z, 0), mean / sd, 2e-3 * mean / sd) << x << " " << y << " " << z;
        // Both files carry the same b0 map, so the values must be equal, not just near.
        EXPECT_EQ(range(x, y, z, 0), cnr(x, y, z, 0));
        for (int64_t t : b0) EXPECT_NEAR(res(x, y, z, t), input(x, y, z, t) - mean, 2e-3) << t;
        checked++;
      }
  ASSERT_GT(checked, 100);

  // Shell i (b-values ascending) from the diffusion-weighted predictor itself.
  Vol mask = sm->Scan(0, ScanType::DWI).GetIma();
  // The mask takes its size and geometry from a scan and is then filled with ones, so it excludes
  // no voxel.
  mask = 1.0f;
  std::shared_ptr<DWIPredictionMaker> pmp;
  {
    test_util::CoutCapture quiet;
    pmp = LoadPredictionMaker(*clo, ScanType::DWI, *sm, 0, 0.0f, mask);
  }
  const std::vector<std::vector<unsigned int>> shells = {{1, 3, 5, 8, 10}, {2, 4, 7, 9, 11}};
  const float sf = static_cast<float>(sm->ScaleFactor());
  const int64_t xs[] = {4, 10, 15}, ys[] = {5, 10, 14};
  double shell_gap = 0.0;
  for (size_t i = 0; i < shells.size(); i++) {
    std::vector<Vol> P, O;
    for (unsigned int g : shells[i]) {
      // The predictor numbers the diffusion-weighted volumes alone, so global indices, which also
      // count the b0 volumes, are mapped first.
      P.push_back(pmp->Predict(sm->GetGlobal2DWIIndexMapping(g), false));
      O.push_back(pmp->InputData(sm->GetGlobal2DWIIndexMapping(g)));
    }
    for (int64_t x : xs)
      for (int64_t y : ys) {
        const int64_t z = 3;
        double m = 0.0, lo = 1e30, hi = -1e30;
        for (const Vol& p : P) {
          m += p(x, y, z);
          lo = std::min(lo, double(p(x, y, z)));
          hi = std::max(hi, double(p(x, y, z)));
        }
        m /= 5.0;
        double sp = 0.0, er = 0.0;
        for (size_t j = 0; j < 5; j++) {
          sp += (P[j](x, y, z) - m) * (P[j](x, y, z) - m);
          er += (P[j](x, y, z) - O[j](x, y, z)) * (P[j](x, y, z) - O[j](x, y, z));
        }
        // The error is the root of the summed squared differences over n - 1 = 4, with no mean
        // taken off. Predictions 8 to 12, each 1 away from its observation, give sp 10 and er 5,
        // so the CNR is sqrt(2.5 / 1.25), about 1.41, and the range CNR is 4 / 1.118, about 3.58.
        const double e = std::sqrt(er / 4.0);
        const double want_cnr = std::sqrt(sp / 4.0) / e, want_range = (hi - lo) / e;
        const int64_t t = static_cast<int64_t>(i) + 1;
        EXPECT_NEAR(cnr(x, y, z, t), want_cnr, 1e-3 * want_cnr) << "shell " << i;
        EXPECT_NEAR(range(x, y, z, t), want_range, 1e-3 * want_range) << "shell " << i;
        // Relative difference of the two shells in one voxel. It has to be far above the 1e-3
        // tolerance, or swapped shells could pass.
        shell_gap = std::max(shell_gap, std::fabs(cnr(x, y, z, 1) - cnr(x, y, z, 2)) / want_cnr);
        for (size_t j = 0; j < 5; j++) {
          // The file is in the input's intensity units, hence the division by the scale factor.
          // Its volumes stay in input order, hence the global index. The sign is observed minus
          // predicted.
          EXPECT_NEAR(res(x, y, z, shells[i][j]), (O[j](x, y, z) - P[j](x, y, z)) / sf, 1e-4);
        }
      }
  }
  EXPECT_GT(shell_gap, 0.05);  // the shells' maps differ, so their order shows
  // the input's orientation
  const NEWMAT::Matrix a = input.sform_mat(), b = cnr.sform_mat();
  for (int r = 1; r <= 4; r++)
    for (int c = 1; c <= 4; c++) EXPECT_FLOAT_EQ(static_cast<float>(a(r, c)), static_cast<float>(b(r, c)));
}

TEST(CNRMapsEdges, OneB0VolumeGivesAZeroB0Map)
{
  reg_test_util::SeriesSpec spec = two_shells();
  // A single b0 makes n - 1 zero for that group, while both shells keep five volumes.
  spec.bvals = {0, 1000, 2000, 1000, 2000, 1000, 2000, 1000, 2000, 1000, 2000};
  reg_test_util::Series series(spec);
  auto clo = reg_test_util::options(opts(series, {}));
  auto sm = reg_test_util::manager(*clo);
  // The b0 map is filled with 5 before the call, so a map left untouched would show as 5 and not
  // pass for zero.
  VolPtr b0 = map(20, 20, 6, 1), cnr = map(20, 20, 6, 2);
  *b0 = 5.0f;
  {
    test_util::CoutCapture quiet;
    CalculateCNRMaps(*clo, *sm, cnr, nullptr, b0, nullptr);
  }
  EXPECT_EQ(b0->min(), 0.0f);
  EXPECT_EQ(b0->max(), 0.0f);
  EXPECT_GT(cnr->max(), 0.0f);
}

// No spread of the residuals: a block of voxels that is 0 in every volume. Those
// voxels are 0, never inf or NaN.
TEST(CNRMapsEdges, VoxelsWithoutResidualSpreadAreZero)
{
  // A series of its own, since its input file is overwritten below.
  reg_test_util::Series series(two_shells());
  {
    Vol v = read4D(series.ima());
    for (int64_t t = 0; t < v.tsize(); t++)
      for (int64_t z = 0; z < v.zsize(); z++)
        for (int64_t y = 0; y < 4; y++)
          for (int64_t x = 0; x < 4; x++) v(x, y, z, t) = 0.0f;
    // Written back before the manager is built, so that the manager gets the zeroed block.
    PELVAR::write_volume(v, series.ima());
  }
  // trilinear: the unmoved resampling keeps the zeros exact (splines leave rounding noise)
  auto clo = reg_test_util::options(opts(series, {"--interp=trilinear"}));
  auto sm = reg_test_util::manager(*clo);
  VolPtr cnr = map(20, 20, 6, 2), range = map(20, 20, 6, 2), b0 = map(20, 20, 6, 1);
  {
    test_util::CoutCapture quiet;
    CalculateCNRMaps(*clo, *sm, cnr, range, b0, nullptr);
  }
  EXPECT_TRUE(all_finite(*cnr) && all_finite(*range) && all_finite(*b0));
  for (int64_t z = 0; z < 6; z++)
    for (int64_t y = 0; y < 4; y++)
      for (int64_t x = 0; x < 4; x++) {
        for (int64_t i = 0; i < 2; i++) {
          EXPECT_EQ((*cnr)(x, y, z, i), 0.0f) << x << " " << y << " " << z << " shell " << i;
          EXPECT_EQ((*range)(x, y, z, i), 0.0f) << x << " " << y << " " << z << " shell " << i;
        }
        EXPECT_EQ((*b0)(x, y, z), 0.0f);
      }
  EXPECT_GT((*cnr)(10, 10, 3, 0), 0.0f);  // the data elsewhere
  EXPECT_GT((*b0)(10, 10, 3), 0.0f);
}

// A shell of a single volume (taken as shelled on request): n - 1 = 0 leaves its maps 0.
// (The predictor itself gives no usable predictions for such data, so only that shell's
// maps are looked at.)
TEST(CNRMapsEdges, ShellOfOneVolumeGivesZeroMaps)
{
  reg_test_util::SeriesSpec spec = two_shells();
  // Volume 12 is the only one at 3000. Shells run by ascending b-value, so it becomes the third
  // shell, index 2 in the maps.
  spec.bvals = {0, 1000, 2000, 1000, 2000, 1000, 0, 2000, 1000, 2000, 1000, 2000, 3000, 0};
  reg_test_util::Series series(spec);
  auto clo = reg_test_util::options(opts(series, {"--data_is_shelled"}));
  auto sm = reg_test_util::manager(*clo);
  // Checked first, because the maps below are sized for three shells and any other count would be
  // refused as a size mismatch.
  ASSERT_EQ(sm->NoOfShells(ScanType::DWI), 3u);
  VolPtr cnr = map(20, 20, 6, 3), range = map(20, 20, 6, 3);
  {
    test_util::CoutCapture quiet;
    CalculateCNRMaps(*clo, *sm, cnr, range, nullptr, nullptr);
  }
  const Vol lone_cnr = (*cnr)[2], lone_range = (*range)[2];
  EXPECT_TRUE(all_finite(lone_cnr) && all_finite(lone_range));
  EXPECT_EQ(lone_cnr.min(), 0.0f);
  EXPECT_EQ(lone_cnr.max(), 0.0f);
  EXPECT_EQ(lone_range.min(), 0.0f);
  EXPECT_EQ(lone_range.max(), 0.0f);
}

} // namespace
