// The device prediction loops of the Gaussian-process predictors: the weighted sums
// against the host's, which stored scan each weight belongs to with and without
// exclusion, a list against its single predictions, what becomes of the output
// volumes, and the refusals of bad prediction vectors and lists before any device
// work.
#include <algorithm>
#include <functional>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DiffusionGP.h"
#include "HyParEstimator.h"
#include "KMatrix.h"
#include "test_util.h"
#include "cudavolume_test_util.h"
#include "fmriPredictor.h"
#include "hipcpu_test_fixture.h"

namespace DRAVEL {

// Lets the tests hand the device loops a prediction vector of their own choice, which Predict,
// taking just an index and an exclusion flag, has no room for. The references returned point into
// volumes the predictor holds, so they are good only while it lives.
struct DiffusionGPProbe
{
  static const PELVAR::volume<float>& scan(const DiffusionGP& p, unsigned int s) { return *p._sptrs.at(s); }
  // The mean is looked up through which_mean(s), so _mptrs is not indexed by the scan number
  // itself.
  static const PELVAR::volume<float>& mean_of(const DiffusionGP& p, unsigned int s)
  { return *p._mptrs.at(p.which_mean(s)); }
  static NEWMAT::RowVector pred_vec(const DiffusionGP& p, unsigned int i, bool ex) { return p._Kmat->PredVec(i, ex); }
  // pi is both input and output: its size and header on entry decide what header it has
  // afterwards, which the geometry test below relies on.
  static void single(const DiffusionGP& p, unsigned int i, bool ex, const NEWMAT::RowVector& pv,
                     PELVAR::volume<float>& pi)
  { p.predict_image_gpu(i, ex, pv, pi); }
  static void list(const DiffusionGP& p, const std::vector<unsigned int>& i, bool ex,
                   const std::vector<NEWMAT::RowVector>& pv, std::vector<PELVAR::volume<float>>& pi)
  { p.predict_images_gpu(i, ex, pv, pi); }
};

// The counterpart for the fMRI predictor. Its prediction vectors are arma rows, counted from 0,
// where the diffusion ones are NEWMAT rows, counted from 1.
struct fmriPredictorProbe
{
  // g is a global scan index that serves to name the session, and s is a position within that
  // session. With the scans of loaded_fmri, g = 5 and s = 3 give global scan 7.
  static const PELVAR::volume<float>& scan(const fmriPredictor& p, unsigned int g, unsigned int s)
  { return *p.imptr_from_same_session(static_cast<int>(g), static_cast<int>(s)); }
  static const PELVAR::volume<float>& mean_of(const fmriPredictor& p, unsigned int g)
  { return *p.meanptr_from_same_session(static_cast<int>(g)); }
  static void single(const fmriPredictor& p, unsigned int i, bool ex, const arma::rowvec& pv,
                     PELVAR::volume<float>& pi)
  { p.predict_image_gpu(i, ex, pv, pi); }
  static void list(const fmriPredictor& p, const std::vector<unsigned int>& i, bool ex,
                   const std::vector<arma::rowvec>& pv, std::vector<PELVAR::volume<float>>& pi)
  { p.predict_images_gpu(i, ex, pv, pi); }
};

} // namespace DRAVEL

using namespace DRAVEL;
using PELVAR::volume;
using cudavolume_test::random_volume;
using cudavolume_test::voxels;

namespace {

NEWMAT::ColumnVector col(const std::vector<double>& v)
{
  NEWMAT::ColumnVector c(static_cast<int>(v.size()));
  // NEWMAT elements count from 1, hence the shift by one against the std::vector.
  for (size_t i = 0; i < v.size(); i++) c(static_cast<int>(i) + 1) = v[i];
  return c;
}

// A different seed for each scan keeps the scans distinguishable, so a weight applied to the wrong
// scan shows up in the voxels.
volume<float> scan_volume(unsigned int seed)
{
  volume<float> v = random_volume(6, 5, 4, seed, 80.0f, 120.0f);  // no voxel is 0
  v.setdims(2.0f, 2.0f, 2.5f);
  return v;
}

// Copying v first gives the mask the size and header of the scans; the assignment then sets each
// voxel to 1, so no voxel is masked out.
volume<float> ones_like(const volume<float>& v)
{
  volume<float> m(v);
  m = 1.0f;
  return m;
}

// Eight scans in two shells (b 1000 and 2000, interleaved), directions on a spiral.
std::shared_ptr<DiffusionGP> loaded_gp()
{
  // The hyperparameters are given as logarithms and held fixed by the estimator, so the weights do
  // not hang on the outcome of an optimisation.
  const std::vector<double> hp = {std::log(400.0), std::log(1.3), std::log(0.8), std::log(40.0), std::log(50.0)};
  auto gp = std::make_shared<DiffusionGP>(std::make_shared<NewSphericalKMatrix>(false),
                                          std::make_shared<FixedValueHyParEstimator>(col(hp)));
  const unsigned int n = 8;
  gp->SetNoOfScans(n);
  for (unsigned int s = 0; s < n; s++) {
    // s / 2 is an integer division, so scans 0 and 1 share z = 0.875, scans 2 and 3 z = 0.625, and
    // so on down to 0.125. r makes the direction a unit vector, and the angle of 2.4 radians per
    // scan keeps the two scans of a pair apart.
    const double z = 1.0 - (s / 2 + 0.5) / 4.0, r = std::sqrt(1.0 - z * z), a = 2.4 * s;
    gp->SetScan(scan_volume(11 + s), DiffPara(col({r * std::cos(a), r * std::sin(a), z}), s % 2 ? 2000.0 : 1000.0), s);
  }
  // Swallows what the evaluation prints; the capture ends when the function returns.
  test_util::CoutCapture quiet;
  // The model has to be evaluated after the last SetScan and before the predictor is handed out,
  // as the tests predict from it straight away.
  gp->EvaluateModel(ones_like(scan_volume(1)), false);
  return gp;
}

// Two sessions of four scans: global indices 0, 2, 4, 6 in session 0, the odd ones in 1.
std::shared_ptr<fmriPredictor> loaded_fmri()
{
  auto p = std::make_shared<fmriPredictor>(std::make_shared<SqrExpKMatrix>(),
                                           std::make_shared<FixedValueHyParEstimator>(col({10.0, 5.0, 2.0})));
  p->SetNoOfScans(8);
  // The last argument is the session, g % 2, so neighbouring global indices lie in different
  // sessions and a global index mistaken for a session position picks another scan.
  for (unsigned int g = 0; g < 8; g++) p->SetScan(scan_volume(41 + g), DiffPara(0.0, 2.0), g, g % 2);
  test_util::CoutCapture quiet;
  p->EvaluateModel(ones_like(scan_volume(1)), false);
  return p;
}

// Gives the scale for the relative tolerances below; a volume without voxels gives 0.
double max_abs(const volume<float>& v)
{
  double m = 0.0;
  for (int64_t i = 0; i < v.nvoxels(); i++) m = std::max(m, std::fabs(static_cast<double>(v.fbegin()[i])));
  return m;
}

// Runs over the voxels of a and reads b at the same offsets, so b must have at least as many. The
// subtraction is done in double to add no float rounding of its own.
double max_abs_diff(const volume<float>& a, const volume<float>& b)
{
  double m = 0.0;
  for (int64_t i = 0; i < a.nvoxels(); i++)
    m = std::max(m, std::fabs(static_cast<double>(a.fbegin()[i]) - static_cast<double>(b.fbegin()[i])));
  return m;
}

// A prediction vector of length n that picks element k (1-based for NEWMAT).
NEWMAT::RowVector unit_row(int n, int k)
{
  // The elements of a new NEWMAT row are not set, so it is zeroed before element k, from 1 to n,
  // becomes 1. With such a vector the weighted sum reduces to a single stored scan, and the result
  // can be checked bit for bit.
  NEWMAT::RowVector r(n);
  r = 0.0;
  r(k) = 1.0;
  return r;
}

// One float addition per voxel, the same sum a prediction with a single unit weight comes to,
// which is why the tests can ask for equal bits.
volume<float> sum_of(const volume<float>& a, const volume<float>& b)
{
  volume<float> s(a);
  s += b;
  return s;
}

// The first line the wrapped refusal printed, and whether the device was left alone.
template <class F>
std::pair<std::string, bool> refusal(F&& f)
{
  test_util::CoutCapture cap;
  // The counter is read right before and right after the call, so f must not touch the device
  // while it builds its arguments, or the refusal would look late.
  const unsigned long before = hipcpu::testing::RuntimeCalls();
  EXPECT_THROW(f(), DravelException);
  const bool untouched = hipcpu::testing::RuntimeCalls() == before;
  // A refusal that printed nothing gives an empty string rather than an access past the end, and
  // the comparison with the expected text then fails.
  return {cap.Lines().empty() ? std::string() : cap.Lines()[0], untouched};
}

class GpuPredictionLoopsTest : public test_util::StandInTest
{
};

} // namespace

TEST_F(GpuPredictionLoopsTest, DiffusionMatchesHostPredictionOnOneAndEightPoolThreads)
{
  auto gp = loaded_gp();
  // The first, inner and last scans are covered, since leaving out scan 0 or scan 7 puts the gap
  // at an end of the stored scans.
  const struct { unsigned int indx; bool exclude; } cases[] = {{0, false}, {3, true}, {7, true}, {4, false}, {0, true}};
  for (const auto& c : cases) {
    std::vector<volume<float>> runs;
    for (unsigned int nthr : {1u, 8u}) {
      hipcpu::testing::SetPoolThreads(nthr);
      runs.push_back(gp->Predict(c.indx, c.exclude));
    }
    const volume<float> host = gp->PredictCPU(c.indx, c.exclude);
    // The tolerance is relative to the largest host value: for a peak of 120 it is 0.0012. Only
    // the one-thread run is compared here; the bitwise check that follows carries the result over
    // to eight threads.
    EXPECT_LE(max_abs_diff(runs[0], host), 1e-5 * max_abs(host)) << c.indx << " " << c.exclude;
    EXPECT_EQ(voxels(runs[0]), voxels(runs[1])) << c.indx << " " << c.exclude;
  }
}

// Without exclusion element k weights scan k - 1. With scan 3 left out the vector has 7 elements:
// 1 to 3 weight scans 0 to 2, and 4 to 7 weight scans 4 to 7, so element 4 moves from scan 3 to
// scan 4.
TEST_F(GpuPredictionLoopsTest, DiffusionWeightsBelongToTheScansAfterTheExcludedOne)
{
  auto gp = loaded_gp();
  // Scan predicted, exclusion, the element of the vector that is 1, the stored scan it weights.
  const struct { unsigned int indx; bool exclude; int element; unsigned int scan; } cases[] = {
    {3, false, 4, 3}, {3, true, 3, 2}, {3, true, 4, 4}, {0, true, 1, 1}, {7, true, 7, 6}, {7, false, 8, 7},
  };
  for (const auto& c : cases) {
    const int n = c.exclude ? 7 : 8;
    // Starts from a volume that already holds data, so the bits match only if the prediction
    // replaces it.
    volume<float> single = gp->InputData(0);
    DiffusionGPProbe::single(*gp, c.indx, c.exclude, unit_row(n, c.element), single);
    // The mean added is that of the predicted scan, not of the weighted one: predicting scan 3
    // with the weight on scan 4 crosses from the b 2000 shell to the b 1000 one.
    const volume<float> expected = sum_of(DiffusionGPProbe::scan(*gp, c.scan), DiffusionGPProbe::mean_of(*gp, c.indx));
    EXPECT_EQ(voxels(single), voxels(expected)) << c.indx << " " << c.exclude << " " << c.element;
    // The same prediction is asked for twice and the second output checked, so anything carried
    // over from the first would show.
    std::vector<volume<float>> listed(2);
    DiffusionGPProbe::list(*gp, {c.indx, c.indx}, c.exclude, {unit_row(n, c.element), unit_row(n, c.element)}, listed);
    EXPECT_EQ(voxels(listed[1]), voxels(expected)) << c.indx << " " << c.exclude << " " << c.element;
  }
}

TEST_F(GpuPredictionLoopsTest, ListEqualsItsSinglePredictionsBitwise)
{
  auto gp = loaded_gp();
  auto fp = loaded_fmri();
  for (bool exclude : {false, true}) {
    // The indices skip some scans and mix both shells, so a list position cannot stand in for a
    // scan index.
    const std::vector<unsigned int> dwi = {1, 2, 5, 6, 7};
    const std::vector<volume<float>> dl = gp->Predict(dwi, exclude);
    ASSERT_EQ(dl.size(), dwi.size());
    for (size_t i = 0; i < dwi.size(); i++)
      EXPECT_EQ(voxels(dl[i]), voxels(gp->Predict(dwi[i], exclude))) << "dwi " << dwi[i] << " " << exclude;
    // All three are odd, hence in session 1, because a list that spans sessions is refused.
    const std::vector<unsigned int> fmri = {1, 3, 7};
    const std::vector<volume<float>> fl = fp->Predict(fmri, exclude);
    ASSERT_EQ(fl.size(), fmri.size());
    for (size_t i = 0; i < fmri.size(); i++)
      EXPECT_EQ(voxels(fl[i]), voxels(fp->Predict(fmri[i], exclude))) << "fmri " << fmri[i] << " " << exclude;
  }
}

TEST_F(GpuPredictionLoopsTest, OutputOfAnotherSizeTakesTheScansGeometryOneOfTheRightSizeKeepsItsOwn)
{
  auto gp = loaded_gp();
  const volume<float> expected = gp->Predict(2, true);
  const volume<float>& ref = DiffusionGPProbe::scan(*gp, 0);
  // The vector belongs to the same scan and exclusion as the Predict call above, so the direct
  // calls must reproduce its voxels.
  const NEWMAT::RowVector pv = DiffusionGPProbe::pred_vec(*gp, 2, true);
  // x size of the output handed in (0: empty), and whether it keeps its own header.
  const struct { const char* what; int64_t nx; bool keeps; } cases[] = {
    {"empty", 0, false}, {"other size", 3, false}, {"right size", 6, true}};
  for (bool list : {false, true}) {
    for (const auto& c : cases) {
      volume<float> out;
      if (c.nx) {
        out.reinitialize(c.nx, 5, 4);
        // The output of the wrong size gets an x voxel size of 7, so the later check for 2 passes
        // only if its header was replaced.
        out.setdims(c.nx == 6 ? 2.0f : 7.0f, 2.0f, 2.5f);
        out.setinterpolationmethod(PELVAR::spline);
        out.setextrapolationmethod(PELVAR::periodic);
        out = 777.0f;  // overwritten, not added to
      }
      if (list) {
        // The vector holds a copy of out, so the result is copied back for the checks shared with
        // the single call.
        std::vector<volume<float>> outs(1, out);
        DiffusionGPProbe::list(*gp, {2}, true, {pv}, outs);
        out = outs[0];
      }
      else DiffusionGPProbe::single(*gp, 2, true, pv, out);
      const std::string what = std::string(c.what) + (list ? " list" : " single");
      EXPECT_EQ(voxels(out), voxels(expected)) << what;
      EXPECT_EQ(out.xsize(), 6) << what;
      EXPECT_EQ(out.xdim(), 2.0f) << what;
      EXPECT_EQ(out.getinterpolationmethod(), c.keeps ? PELVAR::spline : ref.getinterpolationmethod()) << what;
      EXPECT_EQ(out.getextrapolationmethod(), c.keeps ? PELVAR::periodic : ref.getextrapolationmethod()) << what;
    }
  }
}

TEST_F(GpuPredictionLoopsTest, DiffusionRefusesBadVectorsAndListsBeforeAnyDeviceWork)
{
  auto gp = loaded_gp();
  // The full vector has 8 elements and the one with exclusion 7, so each is the wrong length for
  // the other setting.
  const NEWMAT::RowVector full = DiffusionGPProbe::pred_vec(*gp, 2, false);
  const NEWMAT::RowVector excl = DiffusionGPProbe::pred_vec(*gp, 2, true);
  volume<float> out;
  std::vector<volume<float>> outs(2);
  // The lambdas capture by reference and run later in the loop, so the vectors and outputs above
  // must outlive the table. In the list with one short vector the first is right, so checking just
  // the first, or checking each as its turn comes, would not pass.
  const struct { const char* what; std::function<void()> call; const char* text; } cases[] = {
    {"short without exclusion", [&] { DiffusionGPProbe::single(*gp, 2, false, excl, out); },
     "DRAVEL::DiffusionGP::predict_image_gpu: Wrong length pvec"},
    {"short with exclusion", [&] { DiffusionGPProbe::single(*gp, 2, true, unit_row(6, 1), out); },
     "DRAVEL::DiffusionGP::predict_image_gpu: Wrong length pvec"},
    {"one short in a list", [&] { DiffusionGPProbe::list(*gp, {2, 3}, false, {full, excl}, outs); },
     "DRAVEL::DiffusionGP::predict_images_gpu: pvec with wrong length"},
    {"fewer vectors than scans", [&] { DiffusionGPProbe::list(*gp, {2, 3}, false, {full}, outs); },
     "DRAVEL::DiffusionGP::predict_images_gpu: mismatch among indicies, pvecs and pi"},
    {"fewer outputs than scans", [&] {
       // A vector of its own with one output, as the shared outs has two and would match the two
       // indices.
       std::vector<volume<float>> one(1);
       DiffusionGPProbe::list(*gp, {2, 3}, false, {full, full}, one);
     }, "DRAVEL::DiffusionGP::predict_images_gpu: mismatch among indicies, pvecs and pi"},
  };
  for (const auto& c : cases) {
    const auto r = refusal(c.call);
    EXPECT_EQ(r.first, c.text) << c.what;
    EXPECT_TRUE(r.second) << c.what;
  }
}

TEST_F(GpuPredictionLoopsTest, FmriMatchesHostPredictionOnOneAndEightPoolThreads)
{
  auto fp = loaded_fmri();
  // Both sessions are covered with and without exclusion; scans 6 and 7 are the last of their
  // sessions.
  const struct { unsigned int indx; bool exclude; } cases[] = {{0, false}, {3, true}, {6, true}, {7, false}};
  for (const auto& c : cases) {
    std::vector<volume<float>> runs;
    for (unsigned int nthr : {1u, 8u}) {
      hipcpu::testing::SetPoolThreads(nthr);
      runs.push_back(fp->Predict(c.indx, c.exclude));
    }
    const volume<float> host = fp->PredictCPU(c.indx, c.exclude);
    EXPECT_LE(max_abs_diff(runs[0], host), 1e-5 * max_abs(host)) << c.indx << " " << c.exclude;
    EXPECT_EQ(voxels(runs[0]), voxels(runs[1])) << c.indx << " " << c.exclude;
  }
}

// Scan 5 is at position 2 of session 1, which holds scans 1, 3, 5 and 7. Left out, its three
// remaining weights go to positions 0, 1 and 3, so element 2 weights position 3, global scan 7.
TEST_F(GpuPredictionLoopsTest, FmriWeightsFollowTheSessionPositions)
{
  auto fp = loaded_fmri();
  // Global scan, exclusion, the element (0-based) that is 1, the session position it weights.
  const struct { unsigned int indx; bool exclude; arma::uword element; unsigned int pos; } cases[] = {
    {5, false, 2, 2}, {5, true, 1, 1}, {5, true, 2, 3}, {0, true, 0, 1}, {6, true, 2, 2}, {6, false, 3, 3},
  };
  for (const auto& c : cases) {
    // The vector covers the scans of one session, 4 or 3 with exclusion, not all 8 stored scans.
    arma::rowvec pv(c.exclude ? 3 : 4, arma::fill::zeros);
    pv(c.element) = 1.0;
    const volume<float> expected = sum_of(fmriPredictorProbe::scan(*fp, c.indx, c.pos), fmriPredictorProbe::mean_of(*fp, c.indx));
    volume<float> single;
    fmriPredictorProbe::single(*fp, c.indx, c.exclude, pv, single);
    EXPECT_EQ(voxels(single), voxels(expected)) << c.indx << " " << c.exclude << " " << c.element;
    std::vector<volume<float>> listed(1);
    fmriPredictorProbe::list(*fp, {c.indx}, c.exclude, {pv}, listed);
    EXPECT_EQ(voxels(listed[0]), voxels(expected)) << c.indx << " " << c.exclude << " " << c.element;
  }
}

TEST_F(GpuPredictionLoopsTest, FmriRefusesBadVectorsAndListsBeforeAnyDeviceWork)
{
  auto fp = loaded_fmri();
  // The values do not matter, since the refusals turn on the length: three is short without
  // exclusion and four is long with it.
  const arma::rowvec four(4, arma::fill::ones), three(3, arma::fill::ones);
  volume<float> out;
  std::vector<volume<float>> outs(2);
  // Indices 2 and 3 lie in different sessions while their vectors have the right length, so only
  // the session check can refuse them. The other lists use 2 and 4, both in session 0, to get past
  // that check.
  const struct { const char* what; std::function<void()> call; const char* text; } cases[] = {
    {"two sessions", [&] { fmriPredictorProbe::list(*fp, {2, 3}, false, {four, four}, outs); },
     "DRAVEL::fmriPredictor::predict_images_gpu: indicies are in different sessions"},
    {"fewer vectors than scans", [&] { fmriPredictorProbe::list(*fp, {2, 4}, false, {four}, outs); },
     "DRAVEL::fmriPredictor::predict_images_gpu: mismatch among indicies, pvecs and pi"},
    {"one short in a list", [&] { fmriPredictorProbe::list(*fp, {2, 4}, false, {four, three}, outs); },
     "DRAVEL::fmriPredictor::predict_images_gpu: pvec with wrong length"},
    {"long with exclusion", [&] { fmriPredictorProbe::list(*fp, {2, 4}, true, {four, four}, outs); },
     "DRAVEL::fmriPredictor::predict_images_gpu: pvec with wrong length"},
    {"single short", [&] { fmriPredictorProbe::single(*fp, 1, false, three, out); },
     "DRAVEL::fmriPredictor::predict_image_gpu: Wrong length pvec"},
  };
  for (const auto& c : cases) {
    const auto r = refusal(c.call);
    EXPECT_EQ(r.first, c.text) << c.what;
    EXPECT_TRUE(r.second) << c.what;
  }
}
