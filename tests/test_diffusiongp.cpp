// The Gaussian-process predictor of diffusion-weighted scans: slot states and
// refusals, mean correction and mean groups, the zero rule, predictions checked by
// an independent numpy recomputation, leave-one-out accuracy on tensor data,
// written files and concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DiffusionGP.h"
#include "HyParEstimator.h"
#include "KMatrix.h"
#include "common/test_util.h"
#include "pelvar/imageio.h"
#include "scan_test_util.h"
#include "utils/threads.h"

namespace DRAVEL {

// The stored (mean-corrected) scans, group means and weights of an evaluated predictor.
struct DiffusionGPProbe
{
  // The index is checked by at(), and the reference is valid only while p keeps that volume. The
  // slot must have been filled.
  static const PELVAR::volume<float>& scan(const DiffusionGP& p, unsigned int s) { return *p._sptrs.at(s); }
  // Here s is a scan number, not a group number: which_mean turns it into the group, and throws
  // when it finds none.
  static const PELVAR::volume<float>& mean_of(const DiffusionGP& p, unsigned int s)
  { return *p._mptrs.at(p.which_mean(s)); }
  // With ex true the weight of scan i itself is missing, so the row has one entry fewer and the
  // entries after it move down by one.
  static NEWMAT::RowVector pred_vec(const DiffusionGP& p, unsigned int i, bool ex) { return p._Kmat->PredVec(i, ex); }
  // Each inner vector lists the scans that share one mean. The bit-for-bit test uses it to find
  // scans that are alone in their group.
  static std::vector<std::vector<unsigned int>> groups(const DiffusionGP& p) { return p._Kmat->GetMeanIndicies(); }
};

} // namespace DRAVEL

using DRAVEL::DiffPara;
using DRAVEL::DiffusionGP;
using DRAVEL::DiffusionGPProbe;
using PELVAR::volume;
using scan_test_util::FirstLine;

namespace {

constexpr double kPi = 3.14159265358979323846;

// n unit directions spread over a hemisphere (a golden-angle spiral), turned by phase.
std::vector<NEWMAT::ColumnVector> directions(unsigned int n, double phase)
{
  // The height z stays strictly between 0 and 1: for n = 6 it runs from 1 - 0.5 / 6 = 0.917 down
  // to 1 - 5.5 / 6 = 0.083. No direction lies on the pole or the equator, so no two are equal or
  // opposite.
  std::vector<NEWMAT::ColumnVector> d;
  for (unsigned int i = 0; i < n; i++) {
    const double z = 1.0 - (i + 0.5) / n;
    const double r = std::sqrt(1.0 - z * z);
    const double az = phase + i * kPi * (3.0 - std::sqrt(5.0));
    d.push_back(scan_test_util::Vec({r * std::cos(az), r * std::sin(az), z}));
  }
  return d;
}

// Scan s belongs to shell bvals[s]; the directions of each shell spread on their own.
std::vector<DiffPara> diffparas(const std::vector<double>& bvals)
{
  // Shells are numbered in order of first appearance. The b-values are compared exactly, so scans
  // of one shell must carry the very same number.
  std::vector<double> shells;
  for (double b : bvals)
    if (std::find(shells.begin(), shells.end(), b) == shells.end()) shells.push_back(b);
  std::vector<DiffPara> dp;
  for (size_t s = 0; s < bvals.size(); s++) {
    // For b-values 1000, 2000, 1000 the last scan has shell sh = 0, cnt = 2 scans in that shell,
    // and k = 1 earlier scan in it; it takes the second of two directions at phase 0. The phase
    // 0.7 * sh turns the next shell so that its directions do not repeat those of the first.
    const size_t sh = std::find(shells.begin(), shells.end(), bvals[s]) - shells.begin();
    const unsigned int cnt = static_cast<unsigned int>(std::count(bvals.begin(), bvals.end(), bvals[s]));
    const unsigned int k = static_cast<unsigned int>(std::count(bvals.begin(), bvals.begin() + s, bvals[s]));
    dp.push_back(DiffPara(directions(cnt, 0.7 * sh)[k], bvals[s]));
  }
  return dp;
}

// Signal of a voxel with a cylindrically symmetric tensor (axis e, diffusivities
// along 1.7e-3 and across 0.3e-3 mm^2/s) for one scan.
float tensor_signal(const DiffPara& dp, const NEWMAT::ColumnVector& e, double s0)
{
  // The vector e must have unit length, as c is used as the cosine between gradient and axis. With
  // s0 = 900 and b = 1000 a gradient along the axis gives 900 * exp(-1.7), about 164, and one
  // across it 900 * exp(-0.3), about 667.
  const NEWMAT::ColumnVector g = dp.bVec();
  const double c = g(1) * e(1) + g(2) * e(2) + g(3) * e(3);
  const double adc = 0.3e-3 + (1.7e-3 - 0.3e-3) * c * c;
  return static_cast<float>(s0 * std::exp(-dp.bVal() * adc));
}

// A data set: scans of nx x ny x nz voxels, a tensor of random axis in each voxel,
// Gaussian noise of standard deviation sigma.
std::vector<volume<float>> tensor_scans(const std::vector<DiffPara>& dp, int nx, int ny, int nz, double sigma,
                                        unsigned int seed)
{
  // The seed fixes the data, but so does the order of the draws: three for the axis and then one
  // per scan, voxel after voxel. Reordering the loops or adding a draw changes the values in every
  // test that uses this function.
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<volume<float>> scans(dp.size(), volume<float>(nx, ny, nz));
  for (auto& v : scans) v.setdims(2.0f, 2.0f, 2.5f);
  for (int k = 0; k < nz; k++)
    for (int j = 0; j < ny; j++)
      for (int i = 0; i < nx; i++) {
        // Three normal draws scaled to unit length give an axis with no preferred direction. The
        // draws stand in a braced list, which C++ evaluates from left to right.
        NEWMAT::ColumnVector e = scan_test_util::Vec({nd(gen), nd(gen), nd(gen)});
        e = e / std::sqrt(e(1) * e(1) + e(2) * e(2) + e(3) * e(3));
        // The unweighted signal rises by 20 per voxel step, so neighbouring voxels differ in level
        // as well as in axis.
        const double s0 = 900.0 + 20.0 * (i + j + k);
        for (size_t s = 0; s < dp.size(); s++)
          scans[s].value(i, j, k) = tensor_signal(dp[s], e, s0) + static_cast<float>(sigma * nd(gen));
      }
  return scans;
}

// A mask of ones that takes its size and voxel dimensions from v by copying it first.
volume<float> ones_like(const volume<float>& v)
{
  volume<float> m(v);
  m = 1.0f;
  return m;
}

// Stored-form hyperparameters of the default kernel: log of signal variance, range
// (rad), length scale in log b, then one error variance per shell.
NEWMAT::ColumnVector hypar(unsigned int nshells)
{
  // One shell leaves out the length scale in log b, since there is no second b-value to relate to:
  // 2 + 1 = 3 values. Two shells give 3 + 2 = 5, with error variances 400 and 500. The resize has
  // to come before the error variances are appended.
  std::vector<double> h = {std::log(40000.0), std::log(1.3), std::log(0.8)};
  if (nshells == 1) h.resize(2);
  for (unsigned int s = 0; s < nshells; s++) h.push_back(std::log(400.0 + 100.0 * s));
  return scan_test_util::Vec(h);
}

// The hyperparameters are fixed by hp whatever the data, so results can be worked out beforehand
// and compared between predictors. Their number must suit the shells of the scans loaded later.
std::shared_ptr<DiffusionGP> make_gp(bool dcsh, const NEWMAT::ColumnVector& hp)
{
  auto K = std::make_shared<DRAVEL::NewSphericalKMatrix>(dcsh);
  auto hpe = std::make_shared<DRAVEL::FixedValueHyParEstimator>(hp);
  return std::make_shared<DiffusionGP>(K, hpe);
}

// Returns a populated predictor that is not yet evaluated. The number of scans is set first
// because SetScan refuses an index beyond it, and nshells must be the number of distinct b-values
// in dp.
std::shared_ptr<DiffusionGP> loaded_gp(const std::vector<volume<float>>& scans, const std::vector<DiffPara>& dp,
                                       bool dcsh, unsigned int nshells)
{
  auto gp = make_gp(dcsh, hypar(nshells));
  gp->SetNoOfScans(static_cast<unsigned int>(scans.size()));
  for (size_t s = 0; s < scans.size(); s++) gp->SetScan(scans[s], dp[s], static_cast<unsigned int>(s));
  return gp;
}

// The comparison is exact, with two consequences: a NaN makes the volumes differ even when both
// hold it, and -0 equals +0. Data with such values are compared by memcmp in the bit-for-bit test.
bool same_voxels(const volume<float>& a, const volume<float>& b)
{
  if (!PELVAR::samesize(a, b)) return false;
  for (int64_t i = 0; i < a.totalElements(); i++)
    if (!(a.fbegin()[i] == b.fbegin()[i])) return false;
  return true;
}

// The difference is taken relative to b, but the divisor is never below 1, so voxels near zero are
// judged by their absolute difference. Both volumes must have the same size, which is not checked
// here.
double max_rel_diff(const volume<float>& a, const volume<float>& b)
{
  double m = 0.0;
  for (int64_t i = 0; i < a.totalElements(); i++) {
    const double x = a.fbegin()[i], y = b.fbegin()[i];
    m = std::max(m, std::fabs(x - y) / std::max(1.0, std::fabs(y)));
  }
  return m;
}

// The fixture of the numpy check: 12 scans of 6 x 5 x 4 voxels, shells of b 1000 and
// 2000 interleaved. In voxel (1, 1, 1) the scans of the first shell hold values whose
// mean equals the last of them, so its corrected value there is exactly 0; voxel
// (4, 3, 2) does the same for the second shell's first scan.
struct NumpyCase {
  // The vectors bvals, dp and scans run in parallel, one entry per scan. The flag dcsh goes to the
  // kernel matrix and nshells sets the number of hyperparameters, so they must fit the b-values.
  std::vector<double> bvals;
  std::vector<DiffPara> dp;
  std::vector<volume<float>> scans;
  bool dcsh;
  unsigned int nshells;
};

// The sizes can be enlarged but must stay at least 5 x 4 x 3, as voxel (4, 3, 2) is written below.
NumpyCase two_shells(int nx = 6, int ny = 5, int nz = 4)
{
  NumpyCase c;
  // Even scans are of b 1000 and odd ones of b 2000; several tests rely on this when they pick
  // scans by number.
  for (int s = 0; s < 12; s++) c.bvals.push_back(s % 2 == 0 ? 1000.0 : 2000.0);
  c.dp = diffparas(c.bvals);
  c.scans = tensor_scans(c.dp, nx, ny, nz, 5.0, 3);
  const float first[6] = {50.0f, 100.0f, 200.0f, 300.0f, 100.0f, 150.0f};  // mean 150
  const float second[6] = {80.0f, 40.0f, 70.0f, 120.0f, 100.0f, 70.0f};    // mean 80
  // Shell member u is scan 2u in the first shell and 2u + 1 in the second. The sums are 900 and
  // 480, giving means 150 and 80 exactly, so the exact zeros fall in scan 10 (the sixth value) and
  // in scan 1 (the first value).
  for (int u = 0; u < 6; u++) {
    c.scans[2 * u].value(1, 1, 1) = first[u];
    c.scans[2 * u + 1].value(4, 3, 2) = second[u];
  }
  c.dcsh = false;
  c.nshells = 2;
  return c;
}

// Six scans of one shell and one of another: not shelled, accepted only when the
// shell test is switched off; the lone scan is 0 everywhere after mean correction.
NumpyCase lone_scan()
{
  NumpyCase c;
  // Scan 3 is the one at b 3000. It is its own group mean, so correction leaves nothing of it.
  c.bvals = {1000, 1000, 1000, 3000, 1000, 1000, 1000};
  c.dp = diffparas(c.bvals);
  c.scans = tensor_scans(c.dp, 6, 5, 4, 5.0, 4);
  c.dcsh = true;
  c.nshells = 2;
  return c;
}

volume<float> stack4D(const std::vector<volume<float>>& vols)
{
  // The list must not be empty and the volumes must be of one size, since the first of them sets
  // the size and voxel dimensions of the whole stack.
  volume<float> v4(vols[0].xsize(), vols[0].ysize(), vols[0].zsize(), static_cast<int64_t>(vols.size()));
  v4.setdims(vols[0].xdim(), vols[0].ydim(), vols[0].zdim());
  for (size_t t = 0; t < vols.size(); t++) v4[static_cast<int64_t>(t)] = vols[t];
  return v4;
}

void write_rows(const std::string& fname, const std::vector<std::vector<double>>& rows)
{
  // Seventeen significant digits are enough to read a double back unchanged, so the checker works
  // with the same numbers as the predictor.
  std::ofstream o(fname);
  o.precision(17);
  for (const auto& r : rows) {
    for (double x : r) o << x << " ";
    o << "\n";
  }
}

// Without an interpreter at the fixed place the bare name is returned, which the shell started by
// popen looks up on the PATH.
std::string python()
{
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Runs the checker on what the predictor made of c; returns its output and status.
std::pair<int, std::string> numpy_check(const NumpyCase& c, const test_util::ScratchDir& dir)
{
  // The inputs go to files beside the predictor's output, in one directory, and the script is
  // given only that directory. A file name changed here has to be changed in the script too.
  const unsigned int n = static_cast<unsigned int>(c.scans.size());
  auto gp = loaded_gp(c.scans, c.dp, c.dcsh, c.nshells);
  gp->EvaluateModel(ones_like(c.scans[0]), false);
  // All scans are predicted in one call, once with each scan used for its own prediction and once
  // with it left out.
  std::vector<unsigned int> all(n);
  for (unsigned int i = 0; i < n; i++) all[i] = i;
  PELVAR::write_volume4D(stack4D(c.scans), dir.file("scans"));
  PELVAR::write_volume4D(stack4D(gp->Predict(all, false)), dir.file("pred_incl"));
  PELVAR::write_volume4D(stack4D(gp->Predict(all, true)), dir.file("pred_excl"));
  gp->Write(dir.file("x"));
  // The gradient table has three rows, for x, y and z, and one column per scan; bVec() counts its
  // elements from 1.
  std::vector<std::vector<double>> bvecs(3);
  for (const auto& d : c.dp)
    for (int r = 0; r < 3; r++) bvecs[r].push_back(d.bVec()(r + 1));
  write_rows(dir.file("bvals.txt"), {c.bvals});
  write_rows(dir.file("bvecs.txt"), bvecs);
  // These are the values loaded_gp gave to the estimator, still in their logarithmic form.
  const NEWMAT::ColumnVector h = hypar(c.nshells);
  std::vector<double> hv;
  for (int i = 1; i <= h.Nrows(); i++) hv.push_back(h(i));
  write_rows(dir.file("hypar.txt"), {hv});

  const std::string cmd = python() + " " + DRAVEL_SOURCE_DIR + "/tests/scripts/predict_check.py " + dir.path();
  std::string out;
  // Only the standard output is caught; what the script prints as errors goes where the test's own
  // errors go.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, "cannot run " + cmd};
  char buf[4096];
  // The output is read to its end before pclose, so a script that prints more than the pipe holds
  // does not get stuck or cut off.
  size_t nr;
  while ((nr = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, nr);
  // The status of pclose is 0 only if the script ended normally with exit code 0. A pipe that
  // cannot be opened gives -1 above, which also fails the caller's check.
  return {pclose(p), out};
}

// The text searched for has 12 characters, and the number follows right after it. Without it the
// result is -1, which satisfies neither the check for 0 nor the check for more than 0.
int zero_voxels(const std::string& out)
{
  const auto p = out.find("zero_voxels=");
  return p == std::string::npos ? -1 : std::stoi(out.substr(p + 12));
}

} // namespace

TEST(DiffusionGPNumpyCheck, MeansCorrectedScansWeightsAndPredictions)
{
  struct Case { const char* what; NumpyCase c; };
  // The predictions run over blocks of voxels: 1170 voxels fill one block and leave a tail.
  const Case cases[] = {{"two interleaved shells", two_shells()},
                        {"more voxels than one block", two_shells(13, 10, 9)},
                        {"a scan alone in its group", lone_scan()}};
  // Every case gets its own scratch directory, so files of an earlier case cannot be read in a
  // later one.
  for (const Case& k : cases) {
    test_util::ScratchDir dir("gpcheck");
    const auto r = numpy_check(k.c, dir);
    EXPECT_EQ(r.first, 0) << k.what << ": " << r.second;
    // The flag dcsh is true only for the lone-scan fixture and serves here to tell it from the two
    // that plant exact zeros.
    if (k.c.dcsh) {
      EXPECT_EQ(zero_voxels(r.second), 0) << k.what << ": the lone scan zeroes nothing";
    } else {
      EXPECT_GT(zero_voxels(r.second), 0) << k.what << ": the fixture holds exact zeros";
    }
  }
}

TEST(DiffusionGPZeroRule, ExactZeroAfterCorrectionZeroesTheVoxel)
{
  // Scan 10 of the first shell and scan 1 of the second are planted zeros in different voxels,
  // which lets each be followed by itself.
  const NumpyCase c = two_shells();
  auto gp = loaded_gp(c.scans, c.dp, false, 2);
  gp->EvaluateModel(ones_like(c.scans[0]), false);
  // Scan 10 is 0 at (1, 1, 1) after correction: every prediction that uses it is 0 there.
  for (unsigned int i = 0; i < 12; i++) {
    EXPECT_EQ(gp->Predict(i, false).value(1, 1, 1), 0.0f) << i;
    if (i != 10) {
      // The zero also reaches predictions of the other shell, because every prediction sums over
      // the scans of both shells. Scan 10 is set apart here since its own exclusion removes the
      // zero from the sum.
      EXPECT_EQ(gp->Predict(i, true).value(1, 1, 1), 0.0f) << i;
    }
    // A voxel without a zero keeps its prediction: the rule works voxel by voxel and does not
    // blank the whole volume.
    EXPECT_NE(gp->Predict(i, false).value(0, 0, 0), 0.0f) << i;
  }
  // Left out of its own prediction, scan 10 no longer zeroes it: the mean plus the others.
  const float own = gp->Predict(10, true).value(1, 1, 1);
  // The band on the next line is wide, 0 to 300 around the shell mean 150; it only shows that the
  // mean was added back and that the result is of the right size.
  EXPECT_NE(own, 0.0f);
  EXPECT_NEAR(own, 150.0f, 150.0f) << "about the shell mean";
  // Scan 1 is 0 at (4, 3, 2): only its own leave-one-out prediction escapes there.
  EXPECT_EQ(gp->Predict(1, false).value(4, 3, 2), 0.0f);
  EXPECT_NE(gp->Predict(1, true).value(4, 3, 2), 0.0f);
  // Leaving out scan 10 does not help in this voxel, where the zero belongs to scan 1 and is still
  // part of the sum.
  EXPECT_EQ(gp->Predict(10, true).value(4, 3, 2), 0.0f);
}

TEST(DiffusionGPZeroRule, LoneScanDoesNotZeroThePredictions)
{
  // After correction scan 3 is 0 in every voxel. If it counted for the zero rule, every prediction
  // that uses it would be blank.
  const NumpyCase c = lone_scan();
  auto gp = loaded_gp(c.scans, c.dp, true, 2);
  gp->EvaluateModel(ones_like(c.scans[0]), false);
  for (unsigned int i = 0; i < 7; i++) {
    for (bool excl : {false, true}) {
      const volume<float> p = gp->Predict(i, excl);
      int64_t zeros = 0;
      // Each comparison adds 1 or 0, so zeros is the number of blank voxels in the prediction.
      for (int64_t v = 0; v < p.nvoxels(); v++) zeros += p.fbegin()[v] == 0.0f;
      EXPECT_EQ(zeros, 0) << "scan " << i << (excl ? " left out" : "");
    }
  }
  // The lone scan's own leave-one-out prediction is its mean (itself) plus the others' terms.
  EXPECT_LT(max_rel_diff(gp->Predict(3, false), c.scans[3]), 0.5);
}

TEST(DiffusionGPAccuracy, LeaveOneOutBeatsTheShellMean)
{
  std::vector<double> bvals;
  // The shells are contiguous here, scans 0 to 29 and 30 to 59, unlike the interleaved fixture; s
  // / 30 below is therefore the shell of scan s.
  for (int s = 0; s < 60; s++) bvals.push_back(s < 30 ? 1000.0 : 2000.0);
  const std::vector<DiffPara> dp = diffparas(bvals);
  const std::vector<volume<float>> scans = tensor_scans(dp, 8, 8, 4, 10.0, 7);
  auto K = std::make_shared<DRAVEL::NewSphericalKMatrix>(false);
  // This estimator works from the data, so the test covers estimation and prediction together and
  // not only the arithmetic with given values.
  auto hpe = std::make_shared<DRAVEL::CheapAndCheerfulHyParEstimator>(200, 1);
  DiffusionGP gp(K, hpe);
  gp.SetNoOfScans(60);
  for (unsigned int s = 0; s < 60; s++) gp.SetScan(scans[s], dp[s], s);
  gp.EvaluateModel(ones_like(scans[0]), false);
  ASSERT_TRUE(gp.IsValid());
  std::vector<volume<float>> mean(2, volume<float>(scans[0]));
  for (int sh = 0; sh < 2; sh++) {
    mean[sh] = 0.0f;
    // The shell mean includes the scan it is compared with, while the predictor leaves that scan
    // out. The comparison thus favours the mean, and the predictor has to win in spite of it.
    for (int s = 30 * sh; s < 30 * sh + 30; s++) mean[sh] += scans[s];
    mean[sh] /= 30.0f;
  }
  double se_gp = 0.0, se_mean = 0.0;
  for (unsigned int s = 0; s < 60; s++) {
    const volume<float> p = gp.Predict(s, true);
    for (int64_t v = 0; v < p.nvoxels(); v++) {
      const double obs = scans[s].fbegin()[v];
      se_gp += (p.fbegin()[v] - obs) * (p.fbegin()[v] - obs);
      se_mean += (mean[s / 30].fbegin()[v] - obs) * (mean[s / 30].fbegin()[v] - obs);
    }
  }
  // Both sums run over the same voxels, so the number of voxels cancels. A ratio of 0.8 between
  // the root errors means at most 0.64 between the summed squares.
  EXPECT_LE(std::sqrt(se_gp), 0.8 * std::sqrt(se_mean)) << "RMS ratio " << std::sqrt(se_gp / se_mean);
}

TEST(DiffusionGPStates, PopulatedAndValidThroughLoadingAndEvaluation)
{
  const NumpyCase c = two_shells();
  auto gp = make_gp(false, hypar(2));
  // With no slots there is none left empty, so a new predictor counts as populated, though it
  // cannot predict.
  EXPECT_TRUE(gp->IsPopulated()) << "a new predictor";
  EXPECT_FALSE(gp->IsValid());
  gp->SetNoOfScans(12);
  EXPECT_FALSE(gp->IsPopulated());
  // The slots are filled out of order and the last one is filled early, so neither the number of
  // the latest scan nor a full final slot may be taken as a sign of completeness.
  for (unsigned int s : {11u, 3u, 0u, 7u, 1u, 2u, 4u, 5u, 6u, 8u, 9u}) gp->SetScan(c.scans[s], c.dp[s], s);
  EXPECT_FALSE(gp->IsPopulated()) << "slot 10 is still empty";
  EXPECT_EQ(FirstLine([&] { gp->EvaluateModel(ones_like(c.scans[0]), false); }),
            "DRAVEL::DiffusionGP::EvaluateModel: Predictor not fully populated");
  gp->SetScan(c.scans[10], c.dp[10], 10);
  EXPECT_TRUE(gp->IsPopulated());
  // Filling the last slot is not enough for predictions: the state becomes valid only through
  // EvaluateModel.
  EXPECT_FALSE(gp->IsValid());
  gp->EvaluateModel(ones_like(c.scans[0]), false);
  EXPECT_TRUE(gp->IsValid());
  // Three kernel values and one error variance for each of the two shells make five.
  EXPECT_EQ(gp->NoOfHyperPar(), 5u);

  gp->SetNoOfScans(12);  // the current number: nothing changes, the matrix is not reset
  EXPECT_TRUE(gp->IsValid());
  // The refusal must come before anything is changed, as the checks after it still find the
  // predictor valid and its scans in place.
  EXPECT_EQ(FirstLine([&] { gp->SetNoOfScans(11); }), "DRAVEL::DiffusionGP::SetNoOfScans: Decreasing size not allowed");
  EXPECT_TRUE(gp->IsValid()) << "the slots stay";
  // After evaluation the mean has been taken off and is added back on reading, which may round;
  // hence a tolerance instead of an exact comparison.
  EXPECT_LT(max_rel_diff(gp->InputData(11), c.scans[11]), 1e-6);
  // The new slot 12 is empty, so both states fall back and the predictor has to be filled and
  // evaluated again.
  gp->SetNoOfScans(13);
  EXPECT_FALSE(gp->IsPopulated());
  EXPECT_FALSE(gp->IsValid()) << "growing resets the matrix";
}

TEST(DiffusionGPSetScan, RefusesBadIndexSizeAndChangedShellOrDirection)
{
  const NumpyCase c = two_shells();
  // Only the number of slices differs from the other scans, 5 instead of 4.
  volume<float> bigger(6, 5, 5);
  struct Case { const char* what; unsigned int indx; volume<float> scan; DiffPara dp; const char* msg; };
  const Case cases[] = {
    {"index equal to n", 3, c.scans[0], c.dp[0], "DRAVEL::DiffusionGP::SetScan: Invalid image index"},
    {"one slice more than slot 0", 1, bigger, c.dp[1], "DRAVEL::DiffusionGP::SetScan: Wrong image dimension"},
    {"filled slot, other shell", 2, c.scans[2], DiffPara(c.dp[2].bVec(), 2000.0),
     "DRAVEL::DiffusionGP::SetScan: You cannot change shell or direction of scan"},
    {"filled slot, other direction", 2, c.scans[2], c.dp[0],
     "DRAVEL::DiffusionGP::SetScan: You cannot change shell or direction of scan"},
  };
  for (const Case& k : cases) {
    auto gp = make_gp(false, hypar(2));
    // Slots 0 and 2 are filled and slot 1 is left free: slot 0 gives the size to compare with,
    // slot 2 the shell and direction that must not change, and slot 1 takes the scan of wrong
    // size.
    gp->SetNoOfScans(3);
    gp->SetScan(c.scans[0], c.dp[0], 0);
    gp->SetScan(c.scans[2], c.dp[2], 2);
    EXPECT_EQ(FirstLine([&] { gp->SetScan(k.scan, k.dp, k.indx); }), k.msg) << k.what;
    // InputData refuses to answer while a slot is empty, so slot 1 has to be filled before slot 2
    // can be read back. It also shows that a refused scan leaves its slot usable.
    gp->SetScan(c.scans[1], c.dp[1], 1);
    EXPECT_TRUE(same_voxels(gp->InputData(2), c.scans[2])) << k.what << ": the slot is unchanged";
  }
  // The same shell and direction replace the image.
  auto gp = make_gp(false, hypar(2));
  gp->SetNoOfScans(2);
  gp->SetScan(c.scans[0], c.dp[0], 0);
  // Slot 0 gets the voxels of another scan with the diffusion parameters it already has, here
  // through the form that takes a session number as well.
  gp->SetScan(c.scans[1], c.dp[0], 0, 5);
  gp->SetScan(c.scans[2], c.dp[2], 1);
  // Nothing has been evaluated, so the stored voxels are unaltered and the comparison can be
  // exact.
  EXPECT_TRUE(same_voxels(gp->InputData(std::vector<unsigned int>{0})[0], c.scans[1]));
}

TEST(DiffusionGPEvaluate, RefusesASlotOfOtherSizeStoredBeforeSlotZero)
{
  const NumpyCase c = two_shells();
  auto gp = make_gp(false, hypar(2));
  gp->SetNoOfScans(2);
  // While slot 0 is empty there is no size to compare with, so the odd volume is accepted. Storing
  // slot 0 afterwards does not look back at it either, and the mismatch comes to light at
  // evaluation.
  gp->SetScan(volume<float>(6, 5, 5), c.dp[1], 1);
  gp->SetScan(c.scans[0], c.dp[0], 0);
  ASSERT_TRUE(gp->IsPopulated());
  EXPECT_EQ(FirstLine([&] { gp->EvaluateModel(ones_like(c.scans[0]), false); }),
            "DRAVEL::DiffusionGP::EvaluateModel: Wrong image dimension");
}

TEST(DiffusionGPPredict, RefusedBeforeEvaluation)
{
  const NumpyCase c = two_shells();
  // One predictor has twelve empty slots, the other has them filled but was never evaluated. The
  // first must report the empty slots, the second the lacking evaluation.
  auto sized = make_gp(false, hypar(2));
  sized->SetNoOfScans(12);
  auto populated = loaded_gp(c.scans, c.dp, false, 2);
  // Despite its name, suffix holds the start of the expected message; the loop appends the reason
  // for each of the two states.
  struct Case { const char* what; std::function<void(DiffusionGP&)> f; const char* suffix; };
  // The cast to const picks the const overload, which names itself differently in its message from
  // the non-const one.
  const Case cases[] = {
    {"const Predict", [](DiffusionGP& g) { static_cast<const DiffusionGP&>(g).Predict(0, false); },
     "DRAVEL::DiffusionGP::Predict:const: "},
    {"Predict", [](DiffusionGP& g) { g.Predict(0, true); }, "DRAVEL::DiffusionGP::Predict:non-const: "},
    {"PredictCPU", [](DiffusionGP& g) { g.PredictCPU(0, false); }, "DRAVEL::DiffusionGP::Predict:non-const: "},
    {"list Predict", [](DiffusionGP& g) { g.Predict(std::vector<unsigned int>{0}, false); },
     "DRAVEL::DiffusionGP::Predict: "},
    {"PredictionVariance", [](DiffusionGP& g) { g.PredictionVariance(0, true); },
     "DRAVEL::DiffusionGP::PredictionVariance:const: "},
    {"ErrorVariance", [](DiffusionGP& g) { g.ErrorVariance(0); }, "DRAVEL::DiffusionGP::ErrorVariance:const: "},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(FirstLine([&] { k.f(*sized); }), std::string(k.suffix) + "Not yet fully populated") << k.what;
    EXPECT_EQ(FirstLine([&] { k.f(*populated); }), std::string(k.suffix) + "Not yet ready for predictions")
      << k.what;
  }
  for (const char* w : {"WriteImageData", "WriteMetaData"}) {
    test_util::ScratchDir dir("gpw");
    auto f = [&] { std::string(w) == "WriteImageData" ? sized->WriteImageData(dir.file("x")) : sized->WriteMetaData(dir.file("x")); };
    EXPECT_EQ(FirstLine(f), std::string("DRAVEL::DiffusionGP::") + w + ": Not yet fully populated");
    // The check for empty slots comes before the first file is opened, so a refused write leaves
    // nothing on disk.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  EXPECT_EQ(FirstLine([&] { sized->InputData(0); }), "DRAVEL::DiffusionGP::InputData: Not yet fully populated");
}

TEST(DiffusionGPPredict, ListFormAndIndexChecks)
{
  const NumpyCase c = two_shells();
  auto gp = loaded_gp(c.scans, c.dp, false, 2);
  gp->EvaluateModel(ones_like(c.scans[0]), false);
  EXPECT_TRUE(gp->Predict(std::vector<unsigned int>(), true).empty());
  // The result follows the list: the order is kept and a repeated scan is predicted at each of its
  // places.
  const auto l = gp->Predict(std::vector<unsigned int>{5, 0, 5}, true);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(same_voxels(l[0], gp->Predict(5, true)));
  EXPECT_TRUE(same_voxels(l[1], gp->PredictCPU(0, true)));
  EXPECT_TRUE(same_voxels(l[2], static_cast<const DiffusionGP&>(*gp).Predict(5, true)));
  // The index is refused by the kernel matrix when it is asked for the weights, so the message
  // carries its name and not that of the predictor.
  EXPECT_EQ(FirstLine([&] { gp->Predict(12, false); }), "DRAVEL::MultiShellKMatrix::PredVec: Invalid index");
  EXPECT_EQ(FirstLine([&] { gp->ErrorVariance(12); }), "DRAVEL::DiffusionGP::ErrorVariance:const: indx out of range");
  EXPECT_EQ(FirstLine([&] { gp->InputData(12); }), "DRAVEL::DiffusionGP::InputData: indx out of range");
  // One bad index fails the whole list, even after a valid one.
  EXPECT_EQ(FirstLine([&] { gp->InputData(std::vector<unsigned int>{0, 12}); }),
            "DRAVEL::DiffusionGP::InputData: indx out of range");
}

TEST(DiffusionGPVariances, ComeFromTheEstimatedMatrix)
{
  const NumpyCase c = two_shells();
  auto gp = loaded_gp(c.scans, c.dp, false, 2);
  gp->EvaluateModel(ones_like(c.scans[0]), false);
  // A second matrix is given the same diffusion parameters and hyperparameters directly, without a
  // predictor, and serves as the reference for the variances.
  DRAVEL::NewSphericalKMatrix K(false);
  K.SetDiffusionPar(c.dp);
  const NEWMAT::ColumnVector h = hypar(2);
  std::vector<double> hv;
  for (int i = 1; i <= h.Nrows(); i++) hv.push_back(h(i));
  K.SetHyperPar(hv);
  EXPECT_EQ(gp->GetHyperPar(), hv);
  for (unsigned int s : {0u, 1u, 11u}) {
    // The hyperparameters hold logarithms, so the error variance must come back through the
    // exponential: 400 for the even scans of the first shell and 500 for the odd ones of the
    // second.
    EXPECT_DOUBLE_EQ(gp->ErrorVariance(s), s % 2 == 0 ? 400.0 : 500.0) << s;
    EXPECT_DOUBLE_EQ(gp->PredictionVariance(s, true), K.PredVar(s, true)) << s;
    EXPECT_DOUBLE_EQ(gp->PredictionVariance(s, false), K.PredVar(s, false)) << s;
  }
}

TEST(DiffusionGPInputData, ReturnsTheLoadedScans)
{
  const NumpyCase c = two_shells();
  auto gp = loaded_gp(c.scans, c.dp, false, 2);
  EXPECT_TRUE(same_voxels(gp->InputData(4), c.scans[4])) << "before evaluation: the scan as stored";
  gp->EvaluateModel(ones_like(c.scans[0]), false);
  for (unsigned int s : {0u, 7u, 11u}) EXPECT_LT(max_rel_diff(gp->InputData(s), c.scans[s]), 1e-6) << s;
  const auto l = gp->InputData(std::vector<unsigned int>{9, 2});
  ASSERT_EQ(l.size(), 2u);
  EXPECT_LT(max_rel_diff(l[0], c.scans[9]), 1e-6);
  EXPECT_LT(max_rel_diff(l[1], c.scans[2]), 1e-6);

  // A second evaluation re-estimates but does not correct the scans again.
  const volume<float> before = gp->InputData(3);
  const volume<float> pred = gp->Predict(3, true);
  volume<float> half = ones_like(c.scans[0]);
  // Despite its name the mask lacks just one voxel; what matters is that it differs from the first
  // one.
  half.value(0, 0, 0) = 0.0f;
  // The estimator returns fixed values, so neither the new mask nor the other arguments can move
  // the hyperparameters. A changed prediction would therefore point to the stored scans or means.
  gp->EvaluateModel(half, 1.5f, false);
  EXPECT_TRUE(same_voxels(gp->InputData(3), before));
  EXPECT_TRUE(same_voxels(gp->Predict(3, true), pred));
}

// A default kernel whose mean groups are given by the test.
class GroupsKMatrix : public DRAVEL::NewSphericalKMatrix
{
public:
  // Passing true to the base class switches off its shell test, as the groups given here need not
  // agree with the shells.
  explicit GroupsKMatrix(const std::vector<std::vector<unsigned int>>& g) : DRAVEL::NewSphericalKMatrix(true), _g(g) {}
  // The predictor works on a clone of the matrix it is given. Without this override the clone
  // would be a plain base class object and the groups of the test would be lost.
  std::shared_ptr<DRAVEL::KMatrix> Clone() const override { return std::make_shared<GroupsKMatrix>(*this); }
  std::vector<std::vector<unsigned int>> GetMeanIndicies() const override { return _g; }
private:
  std::vector<std::vector<unsigned int>> _g;
};

TEST(DiffusionGPMeanGroups, WhichMeanOfAScanNoGroupLists)
{
  // Only the even scans are loaded below, so all four slots hold b 1000 and the kernel has a
  // single shell.
  const NumpyCase c = two_shells();
  // Scan 3 is in no group. With one group it shares the mean of that group; with two
  // no mean is found for it. Scans 0 to 2 are of the first shell.
  struct Case { const char* what; std::vector<std::vector<unsigned int>> groups; const char* msg; };
  // The text "<no exception>" is what FirstLine returns when the call does not throw.
  const Case cases[] = {
    {"one group", {{0, 1, 2}}, "<no exception>"},
    {"two groups", {{0, 1}, {2}}, "DRAVEL::DiffusionGP::which_mean: Invalid indx"},
  };
  for (const Case& k : cases) {
    auto K = std::make_shared<GroupsKMatrix>(k.groups);
    // One shell needs three values: signal variance, range and one error variance, the same as
    // hypar(1) gives.
    std::vector<double> h = {std::log(40000.0), std::log(1.3), std::log(400.0)};
    auto hpe = std::make_shared<DRAVEL::FixedValueHyParEstimator>(scan_test_util::Vec(h));
    DiffusionGP gp(K, hpe);
    gp.SetNoOfScans(4);
    for (unsigned int s = 0; s < 4; s++) gp.SetScan(c.scans[2 * s], c.dp[2 * s], s);
    // Evaluation goes through with both groupings; the scan without a mean is noticed only when
    // its prediction asks for one.
    gp.EvaluateModel(ones_like(c.scans[0]), false);
    EXPECT_EQ(FirstLine([&] { gp.Predict(3, false); }), k.msg) << k.what;
  }
}

TEST(DiffusionGPWrite, NamesScansAndMeansAndWritesTheMatrix)
{
  test_util::ScratchDir dir("gpwrite");
  const NumpyCase c = two_shells();
  // Two scans of the first shell come before one of the second, so there are two groups and the
  // second has a single member.
  std::vector<volume<float>> three = {c.scans[0], c.scans[2], c.scans[1]};
  std::vector<DiffPara> dp3 = {c.dp[0], c.dp[2], c.dp[1]};
  auto gp = loaded_gp(three, dp3, false, 2);
  gp->EvaluateModel(ones_like(c.scans[0]), false);
  gp->Write(dir.file("x"));
  for (const char* n : {"x_000.nii.gz", "x_001.nii.gz", "x_002.nii.gz", "x_mean_000.nii.gz", "x_mean_001.nii.gz",
                        "x.K.txt", "x.pv.txt"})
    EXPECT_TRUE(std::filesystem::exists(dir.file(n))) << n;
  // The means are numbered by group and not by scan, so three scans in two groups give files 000
  // and 001 only.
  EXPECT_FALSE(std::filesystem::exists(dir.file("x_mean_002.nii.gz")));
  volume<float> m1;
  PELVAR::read_volume(m1, dir.file("x_mean_001"));
  // The mean of one scan is that scan, so the file must return its voxels exactly.
  EXPECT_TRUE(same_voxels(m1, c.scans[1])) << "the second shell holds one scan";
}

TEST(DiffusionGPClones, CallersMatrixAndEstimatorAreNotTouched)
{
  const NumpyCase c = two_shells();
  auto K = std::make_shared<DRAVEL::NewSphericalKMatrix>(false);
  auto hpe = std::make_shared<DRAVEL::CheapAndCheerfulHyParEstimator>(50, 1);
  DiffusionGP gp(K, hpe);
  gp.SetNoOfScans(12);
  for (unsigned int s = 0; s < 12; s++) gp.SetScan(c.scans[s], c.dp[s], s);
  gp.EvaluateModel(ones_like(c.scans[0]), false);
  // The caller's matrix still knows of no scans and the caller's estimator of no hyperparameters,
  // while the predictor has its five: loading and estimation took place on its own copies.
  EXPECT_EQ(K->NoOfScans(), 0u);
  EXPECT_TRUE(hpe->GetHyperParameters().empty());
  EXPECT_EQ(gp.GetHyperPar().size(), 5u);
}

TEST(DiffusionGPThreads, ConcurrentStoresPredictionsAndVariances)
{
  const NumpyCase c = two_shells();
  const unsigned int n = 12;
  // The parallel loop walks over a range of values, so the scan numbers are laid out in a vector
  // first.
  std::vector<unsigned int> idx(n);
  for (unsigned int i = 0; i < n; i++) idx[i] = i;

  // Slots stored from 8 threads at once.
  auto gp = make_gp(false, hypar(2));
  gp->SetNoOfScans(n);
  // No two calls store into the same slot; what the threads share is the bookkeeping of which
  // slots are filled.
  Utilities::parfor(8, [&](unsigned int s) { gp->SetScan(c.scans[s], c.dp[s], s); }, idx.begin(), idx.end());
  ASSERT_TRUE(gp->IsPopulated());
  for (unsigned int s = 0; s < n; s++) EXPECT_TRUE(same_voxels(gp->InputData(s), c.scans[s])) << s;
  gp->EvaluateModel(ones_like(c.scans[0]), false);

  // The reference is loaded and asked from one thread with the same data and fixed
  // hyperparameters, so its results must agree exactly.
  auto ref = loaded_gp(c.scans, c.dp, false, 2);
  ref->EvaluateModel(ones_like(c.scans[0]), false);
  // The vectors have their full length before the threads start, so each call writes only its own
  // element and nothing is reallocated meanwhile.
  std::vector<volume<float>> incl(n), excl(n);
  std::vector<double> pvar(n), evar(n);
  // Through the const reference the first loop uses the const overload, while the second calls the
  // non-const one and mixes it with the variance calls.
  const DiffusionGP& cgp = *gp;
  Utilities::parfor(8, [&](unsigned int s) { incl[s] = cgp.Predict(s, false); }, idx.begin(), idx.end());
  Utilities::parfor(8, [&](unsigned int s) {
    excl[s] = gp->Predict(s, true);
    pvar[s] = gp->PredictionVariance(s, true);
    evar[s] = gp->ErrorVariance(s);
  }, idx.begin(), idx.end());
  for (unsigned int s = 0; s < n; s++) {
    EXPECT_TRUE(same_voxels(incl[s], ref->Predict(s, false))) << s;
    EXPECT_TRUE(same_voxels(excl[s], ref->Predict(s, true))) << s;
    EXPECT_EQ(pvar[s], ref->PredictionVariance(s, true)) << s;
    EXPECT_EQ(evar[s], ref->ErrorVariance(s)) << s;
  }
}

// The mean correction at evaluation cuts the voxels into ranges over threads (and
// blocks within a range); the corrected scans, means and predictions must be those of
// one thread. 32 x 20 x 9 voxels make several blocks and a short last one.
TEST(DiffusionGPThreads, MeanCorrectionOnThreadsMatchesOneThread)
{
  const NumpyCase c = two_shells(32, 20, 9);
  const unsigned int n = static_cast<unsigned int>(c.scans.size());
  auto ref = loaded_gp(c.scans, c.dp, c.dcsh, c.nshells);
  ref->EvaluateModel(ones_like(c.scans[0]), false);
  for (unsigned int nthr : {2u, 3u, 8u}) {
    // A new predictor is needed for each number of threads, because a predictor corrects its scans
    // only at the first evaluation.
    auto gp = loaded_gp(c.scans, c.dp, c.dcsh, c.nshells);
    // The number of threads must be set before EvaluateModel, which is where the correction runs.
    gp->SetNoOfThreads(nthr);
    gp->EvaluateModel(ones_like(c.scans[0]), false);
    for (unsigned int s = 0; s < n; s++) {
      // The comparison is exact, so a voxel's result may not depend on where the ranges and blocks
      // are cut.
      EXPECT_TRUE(same_voxels(gp->InputData(s), ref->InputData(s))) << nthr << " threads, scan " << s;
      EXPECT_TRUE(same_voxels(gp->Predict(s, true), ref->Predict(s, true))) << nthr << " threads, scan " << s;
      EXPECT_TRUE(same_voxels(gp->Predict(s, false), ref->Predict(s, false))) << nthr << " threads, scan " << s;
    }
  }
}

TEST(DiffusionGPWrap, WrapperNamesTheOperation)
{
  // Two empty slots are enough: each call below must fail, by asking for fewer slots, by
  // evaluating empty ones, or by using index 2, the first invalid one.
  auto gp = make_gp(false, hypar(2));
  gp->SetNoOfScans(2);
  // Here text is the outer message, which gives the signature of the operation. For the two
  // forwarding calls it must be the overload named in the expected text, and for SetScan that is
  // the one without the session.
  struct Case { const char* what; std::function<void()> f; std::string text; };
  const Case cases[] = {
    {"SetNoOfScans", [&] { gp->SetNoOfScans(1); },
     "DRAVEL::DiffusionGP.cpp:::  virtual void DRAVEL::DiffusionGP::SetNoOfScans(unsigned int):  Exception thrown"},
    {"forwarding EvaluateModel", [&] { gp->EvaluateModel(volume<float>(2, 2, 2), false); },
     "DRAVEL::DiffusionGP.cpp:::  virtual void DRAVEL::DiffusionGP::EvaluateModel(const PELVAR::volume<float> &, "
     "bool):  Exception thrown"},
    {"SetScan with a session", [&] { gp->SetScan(volume<float>(2, 2, 2), DiffPara(1000.0), 2, 1); },
     "DRAVEL::DiffusionGP.cpp:::  virtual void DRAVEL::DiffusionGP::SetScan(const PELVAR::volume<float> &, const "
     "DRAVEL::DiffPara &, unsigned int):  Exception thrown"},
  };
  for (const Case& c : cases) {
    test_util::CoutCapture cap;
    // Unlike FirstLine in the other tests, message_of is compared with the wrapper's text and not
    // with the reason for the failure.
    EXPECT_EQ(test_util::message_of(c.f), c.text) << c.what;
  }
}

// Predictions, one at a time (voxels side by side in vector lanes) and several in one
// pass over the stored scans, must equal bit for bit the sum taken one voxel and one term
// at a time in scan order. The grid of 33 x 17 x 5 voxels makes two whole blocks of 1024 and a short one;
// the data hold NaN, infinities, -0, exact zeros after correction and subnormals; the
// lists cross the number made per pass, repeat scans and run out of order.
TEST(DiffusionGPPredict, SeveralInOnePassEqualOneAtATimeBitForBit)
{
  // The flag lone chooses the fixture in which scan 3 is alone in its group; exclude is passed on
  // to Predict for the whole list.
  struct Case { const char* what; bool lone; std::vector<unsigned int> idx; bool exclude; };
  const std::vector<Case> cases = {
    {"two", false, {0, 1}, false},
    {"four, left out", false, {3, 2, 1, 0}, true},
    {"five, one pass and one", false, {0, 1, 2, 3, 4}, false},
    {"nine, repeated, left out", false, {11, 5, 5, 0, 7, 10, 1, 1, 6}, true},
    {"all twelve", false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false},
    {"lone scan among six", true, {3, 0, 6, 2, 1, 5}, false},
    {"lone scan among six, left out", true, {2, 3, 4, 1, 0}, true},
  };
  for (const Case& k : cases) {
    NumpyCase c = k.lone ? lone_scan() : two_shells();
    std::vector<volume<float>> scans;
    for (const volume<float>& s0 : c.scans) {
      volume<float> s(33, 17, 5);
      s.setdims(2.0f, 2.0f, 2.5f);
      // The 120 voxels of the fixture are repeated over 2805, with an offset from 0 to 1.5 that
      // has period 7. Voxel 120 thus takes the value of voxel 0 plus 0.25, so repeats are not
      // plain copies.
      for (int64_t v = 0; v < s.nvoxels(); v++) s.nsfbegin()[v] = s0.fbegin()[v % s0.nvoxels()] + 0.25f * (v % 7);
      scans.push_back(s);
    }
    const float inf = std::numeric_limits<float>::infinity();
    // The special values are spread over the blocks: 2805 voxels are 2 * 1024 + 757, and the
    // positions in slice 4 fall into the short last one. Scan numbers stay at 6 or below because
    // the lone-scan fixture has only seven scans.
    scans[1].value(3, 0, 0) = std::numeric_limits<float>::quiet_NaN();
    scans[2].value(30, 16, 4) = inf;
    scans[3].value(5, 5, 1) = -inf;
    scans[4].value(7, 2, 3) = -0.0f;
    scans[5].value(0, 0, 4) = std::numeric_limits<float>::denorm_min();
    scans[6].value(31, 16, 4) = 3.0e38f;  // near the top of float: the float sum overflows
    // Scans 0 and 6 share a shell in both fixtures, so their sum of 6e38 exceeds the largest
    // float, about 3.4e38.
    scans[0].value(31, 16, 4) = 3.0e38f;
    // The same value in every scan: exactly 0 once corrected (in a whole block and in
    // the short last one); 0 everywhere but -0 in one scan: -0 in that one.
    for (size_t s = 0; s < scans.size(); s++) {
      scans[s].value(32, 8, 2) = 500.0f;
      scans[s].value(32, 16, 4) = 500.0f;
      scans[s].value(5, 0, 0) = s == 2 ? -0.0f : 0.0f;
    }
    // One scan of each shell at its shell's mean: 0 once corrected in that scan alone,
    // so only its own leave-one-out prediction escapes the zero rule there.
    const float at_mean[6] = {150.0f, 100.0f, 200.0f, 50.0f, 260.0f, 140.0f};
    // Here nth[s] is the number of earlier scans of the same shell, so scans 0, 2, 4 of the
    // interleaved fixture get 0, 1, 2.
    std::vector<unsigned int> nth(c.bvals.size(), 0);
    for (size_t s = 0; s < c.bvals.size(); s++)
      for (size_t r = 0; r < s; r++) nth[s] += c.bvals[r] == c.bvals[s];
    // The six values add up to 900, so their mean is 150 and the first scan of a full shell sits
    // on it. These are scans 0 and 1 with two shells, and scan 0 in the other fixture, whose lone
    // scan is its own mean in any case.
    for (size_t s = 0; s < scans.size(); s++) scans[s].value(16, 3, 1) = at_mean[nth[s] % 6];
    auto gp = loaded_gp(scans, c.dp, c.dcsh, c.nshells);
    gp->EvaluateModel(ones_like(scans[0]), false);
    const DiffusionGP& cgp = *gp;
    // The sums one voxel and one term at a time, in scan order.
    const unsigned int n = static_cast<unsigned int>(scans.size());
    // A scan alone in its group is 0 everywhere after correction, so it must not trigger the zero
    // rule in the reference either.
    std::vector<bool> alone(n, false);
    for (const auto& grp : DiffusionGPProbe::groups(cgp))
      if (grp.size() == 1) alone[grp[0]] = true;
    // This is the reference sum. It starts from the mean of the scan's group and must follow the
    // predictor in order and precision, since a different rounding would change the last bits.
    const auto scalar = [&](unsigned int indx) {
      const NEWMAT::RowVector pv = DiffusionGPProbe::pred_vec(cgp, indx, k.exclude);
      volume<float> out = DiffusionGPProbe::mean_of(cgp, indx);
      for (int64_t v = 0; v < out.nvoxels(); v++) {
        double acc = 0.0;
        bool zero = false;
        // The counter e runs over the weights, which start at 1, and advances only for scans that
        // are used. With scan 2 left out, scan 3 takes weight 3 and not 4.
        for (unsigned int s = 0, e = 1; s < n; s++) {
          if (k.exclude && s == indx) continue;
          const float y = DiffusionGPProbe::scan(cgp, s).fbegin()[v];
          // The comparison is true for -0 as well, and false for NaN. One hit decides the voxel,
          // whatever the other scans hold there.
          if (!alone[s] && y == 0.0f) zero = true;
          acc += pv(static_cast<int>(e++)) * static_cast<double>(y);
        }
        // The sum is kept in double precision, rounded to float once, and only then added to the
        // mean in float. A zeroed voxel becomes +0, even if the sum would have been NaN or
        // infinite.
        out.nsfbegin()[v] = zero ? 0.0f : out.fbegin()[v] + static_cast<float>(acc);
      }
      return out;
    };
    // The list is predicted through the const and the non-const form, and each entry is also
    // compared with a prediction made by itself.
    const std::vector<volume<float>> together = cgp.Predict(k.idx, k.exclude);
    const std::vector<volume<float>> nonconst = gp->Predict(k.idx, k.exclude);
    ASSERT_EQ(together.size(), k.idx.size()) << k.what;
    for (size_t i = 0; i < k.idx.size(); i++) {
      const volume<float> ref = scalar(k.idx[i]);
      const volume<float> one = cgp.Predict(k.idx[i], k.exclude);
      ASSERT_TRUE(PELVAR::samesize(together[i], ref)) << k.what;
      // The bytes are compared because == would call two equal NaNs different and would not tell
      // -0 from +0. The sizes must agree first, hence the assertion above.
      const size_t bytes = sizeof(float) * static_cast<size_t>(ref.nvoxels());
      const std::string at = std::string(k.what) + ", prediction " + std::to_string(i) + " (scan " +
                             std::to_string(k.idx[i]) + ")";
      EXPECT_EQ(std::memcmp(one.fbegin(), ref.fbegin(), bytes), 0) << at << ": one at a time";
      EXPECT_EQ(std::memcmp(together[i].fbegin(), ref.fbegin(), bytes), 0) << at << ": in one pass";
      EXPECT_EQ(std::memcmp(nonconst[i].fbegin(), ref.fbegin(), bytes), 0) << at << ": non-const list";
    }
  }
}

TEST(DiffusionGPPredict, SeveralRefusedBeforeEvaluationAndForABadIndex)
{
  const NumpyCase c = two_shells();
  auto gp = loaded_gp(c.scans, c.dp, false, 2);
  const DiffusionGP& cgp = *gp;
  // A list of two scans is refused with the message of the const form, just like a single
  // prediction.
  EXPECT_EQ(FirstLine([&] { cgp.Predict(std::vector<unsigned int>{0, 1}, false); }),
            "DRAVEL::DiffusionGP::Predict:const: Not yet ready for predictions");
  gp->EvaluateModel(ones_like(c.scans[0]), false);
  // Index 0 is valid and 12 is the first one past the end, so the bad entry must be found although
  // it is not the first of the list.
  EXPECT_EQ(FirstLine([&] { cgp.Predict(std::vector<unsigned int>{0, 12}, false); }),
            "DRAVEL::MultiShellKMatrix::PredVec: Invalid index");
}
