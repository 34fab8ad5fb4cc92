// Column-wise resampling of slice stacks: spline weights and penalty, the fit with and
// without a prediction, the linear path and its edges, and refused inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CPUStackResampler.h"

using DRAVEL::CPUStackResampler;

namespace {

// One column (1 x 1 x n) per vector.
PELVAR::volume<float> column(const std::vector<float>& v)
{
  // The size is signed 64-bit in the volume and unsigned in the vector, hence the casts. Slice k
  // of the column holds v[k], in the order given, so unsorted positions stay unsorted.
  PELVAR::volume<float> c(1, 1, static_cast<int64_t>(v.size()));
  for (size_t k = 0; k < v.size(); k++) c(0, 0, static_cast<int64_t>(k)) = v[k];
  return c;
}

// Reads only voxel column (0, 0), so the result is complete just for the 1 x 1 x n volumes that
// column() makes.
std::vector<float> values(const PELVAR::volume<float>& c)
{
  std::vector<float> v(static_cast<size_t>(c.zsize()));
  for (int64_t k = 0; k < c.zsize(); k++) v[k] = c(0, 0, k);
  return v;
}

// With offs = 0 sample k lies exactly on plane k, which is what the tests below call an unmoved
// column.
std::vector<float> ramp(int n, float offs = 0.0f)
{
  std::vector<float> z(n);
  for (int k = 0; k < n; k++) z[k] = static_cast<float>(k) + offs;
  return z;
}

// A helper instance for the matrix builders (linear path over a trivial column).
const CPUStackResampler& helper()
{
  // Both objects are built once, on the first call, and shared by the tests; `one` must come first
  // because r is constructed from it. The trilinear method matters: two slices would be refused by
  // the spline path, which needs at least four.
  static const PELVAR::volume<float> one = column({0.0f, 1.0f});
  static const CPUStackResampler r(one, one, one, PELVAR::trilinear, 0.005);
  return r;
}

} // namespace

TEST(StackResamplerKernel, CubicBSplineValues)
{
  // Expected values follow the cubic B-spline: 2/3 - x^2 + |x|^3/2 for |x| < 1, and (2 - |x|)^3/6
  // up to 2. At 0.5 that is 32/48 - 12/48 + 3/48 = 23/48; at 1.5 it is 0.125/6 = 1/48. From 2
  // outwards the weight is zero.
  struct Case { float x; double w; } cases[] = {
    {0.0f, 2.0 / 3.0}, {0.5f, 23.0 / 48.0}, {-0.5f, 23.0 / 48.0}, {1.0f, 1.0 / 6.0},
    {1.5f, 1.0 / 48.0}, {-1.5f, 1.0 / 48.0}, {2.0f, 0.0}, {2.5f, 0.0}};
  for (const Case& c : cases) EXPECT_NEAR(helper().wgt_at(c.x), c.w, 1e-7) << "x = " << c.x;
}

TEST(StackResamplerMatrices, PenaltyIsCircularSecondDifference)
{
  const int n = 7;
  const float lambda = 0.25f;
  arma::mat D(n, n, arma::fill::zeros);
  // Each row is a second difference whose neighbours wrap around, so row 0 has its ones in columns
  // 6 and 1. Adding n - 1 instead of subtracting 1 keeps the index from going negative.
  for (int r = 0; r < n; r++) { D(r, (r + n - 1) % n) = 1; D(r, r) = -2; D(r, (r + 1) % n) = 1; }
  // The product has 6, -4 and 1 times lambda on the diagonal, first and second neighbours, here
  // 1.5, -1 and 0.25. Seven planes keep these wrapped bands from overlapping.
  const arma::mat expected = lambda * D.t() * D;
  const arma::Mat<float> StS = helper().get_StS(n, lambda);
  EXPECT_LT(arma::abs(arma::conv_to<arma::mat>::from(StS) - expected).max(), 1e-6);
}

TEST(StackResamplerMatrices, FourPlanesSharedEntriesAreNotDoubled)
{
  // With four planes, two steps up and two steps down reach the same plane: from 0 both arrive at
  // 2. That shared entry is expected to hold lambda once, 0.5, and not the 1.0 that adding both
  // would give.
  const float l = 0.5f;
  const arma::Mat<float> StS = helper().get_StS(4, l);
  for (auto rc : {std::pair<int, int>{0, 2}, {1, 3}, {2, 0}, {3, 1}}) EXPECT_FLOAT_EQ(StS(rc.first, rc.second), l);
  EXPECT_FLOAT_EQ(StS(0, 0), 6 * l);
  EXPECT_FLOAT_EQ(StS(0, 3), -4 * l);
}

TEST(StackResamplerMatrices, UnmovedColumnEvaluatesLikeRegularGrid)
{
  const int n = 6;
  const PELVAR::volume<float> z = column(ramp(n));
  const arma::Mat<float> Wir = helper().get_Wir(z, 0, 0);
  const arma::Mat<float> W = helper().get_regular_W(n);
  EXPECT_LT(arma::abs(Wir - W).max(), 1e-6f);
  // Rows of the regular evaluation sum to one: a constant coefficient vector is a constant image.
  EXPECT_LT(arma::abs(arma::sum(W, 1) - 1.0f).max(), 1e-6f);
}

TEST(StackResamplerMatrices, SamplesOutsideTheVolumeTakeNoPart)
{
  // Five samples give planes 0 to 4. A sample below 0, above 4 or at NaN gets an all-zero row and
  // so adds nothing to the fit, while 4.0, exactly on the last plane, still counts. Summing
  // absolute values keeps weights of opposite sign from cancelling to zero.
  const PELVAR::volume<float> z = column({-0.5f, 1.0f, std::nanf(""), 4.2f, 4.0f});
  const arma::Mat<float> Wir = helper().get_Wir(z, 0, 0);
  EXPECT_EQ(arma::accu(arma::abs(Wir.row(0))), 0.0f);
  EXPECT_EQ(arma::accu(arma::abs(Wir.row(2))), 0.0f);
  EXPECT_EQ(arma::accu(arma::abs(Wir.row(3))), 0.0f);  // above nz-1
  EXPECT_NEAR(arma::accu(Wir.row(1)), 1.0f, 1e-6f);
  EXPECT_NEAR(arma::accu(Wir.row(4)), 1.0f, 1e-6f);
}

TEST(StackResamplerMatrices, PredictionWeights)
{
  // Between two samples the expected weight matches the square root of their gap minus one, held
  // within 0 and 1: 1.5 and 2.7 give sqrt(1.2 - 1) = sqrt(0.2), and 0.5 and 3.5 reach the cap.
  // Outside the samples it matches the square root of the distance to the nearest one: 4 - 3.75 =
  // 0.25 gives 0.5. The positions are listed in ascending order.
  struct Case { const char* name; std::vector<float> z; unsigned int plane; float w; } cases[] = {
    {"unmoved column", ramp(5), 2, 0.0f},
    {"unmoved top plane", ramp(5), 4, 0.0f},
    {"narrow gap", {0.0f, 1.0f, 1.5f, 2.7f, 4.0f}, 2, std::sqrt(0.2f)},
    {"wider gap nearer below", {0.0f, 1.0f, 1.6f, 3.0f, 4.0f}, 2, std::sqrt(0.4f)},
    {"far from both samples", {0.0f, 0.5f, 3.5f, 4.0f, 4.0f}, 2, 1.0f},
    {"below every sample", {0.5f, 1.0f, 2.0f, 3.0f, 4.0f}, 0, std::sqrt(0.5f)},
    {"above every sample", {0.0f, 1.0f, 2.0f, 3.0f, 3.75f}, 4, 0.5f},
    {"samples closer than one", {0.0f, 1.0f, 1.2f, 2.1f, 4.0f}, 2, 0.0f},
  };
  for (const Case& c : cases) {
    const arma::Mat<float> PW = helper().get_prediction_weights(c.z);
    EXPECT_NEAR(PW(c.plane, c.plane), c.w, 1e-6f) << c.name;
    // The weights form a diagonal matrix: each plane is tied to its own predicted value and not to
    // its neighbours'.
    EXPECT_EQ(arma::accu(arma::abs(PW - arma::diagmat(PW))), 0.0f) << c.name;
  }
}

TEST(StackResamplerMatrices, PositionsAreSortedOnlyForTheWeights)
{
  // Only positions are returned, without the matching intensities, so the sorted list must not be
  // paired with slices of the stack.
  const PELVAR::volume<float> z = column({2.0f, 0.5f, 3.0f, 1.0f});
  EXPECT_EQ(helper().sort_zcoord(z, 0, 0), (std::vector<float>{0.5f, 1.0f, 2.0f, 3.0f}));
}

TEST(StackResamplerSpline, UnmovedColumnIgnoresPrediction)
{
  const int n = 8;
  std::vector<float> data(n);
  for (int k = 0; k < n; k++) data[k] = 10.0f + 3.0f * std::sin(0.6f * k);
  const PELVAR::volume<float> stack = column(data), z = column(ramp(n)), mask = column(std::vector<float>(n, 1.0f));
  // 500 is far from the data, which stay between 7 and 13, so even a small prediction weight would
  // show in the comparison.
  const PELVAR::volume<float> pred = column(std::vector<float>(n, 500.0f));
  const CPUStackResampler plain(stack, z, mask, PELVAR::spline, 1e-4);
  // The prediction goes third, before the mask, and this constructor takes no method. Swapping the
  // two volumes would still compile.
  const CPUStackResampler withpred(stack, z, pred, mask, 1e-4);
  const std::vector<float> a = values(plain.GetImage()), b = values(withpred.GetImage());
  for (int k = 0; k < n; k++) {
    EXPECT_NEAR(a[k], b[k], 1e-4f) << k;
    EXPECT_NEAR(a[k], data[k], 0.05f) << k;  // weak regularisation: close to interpolation
  }
  EXPECT_EQ(values(plain.GetMask()), values(mask));
}

TEST(StackResamplerSpline, ShiftedSamplesOfSmoothProfileAreRegridded)
{
  const int n = 12;
  auto f = [](float x) { return 20.0f + 5.0f * std::sin(0.4f * x); };
  std::vector<float> z = ramp(n, 0.35f), data(n);
  // The ramp would end at 11.35, above the last plane 11, and that sample would be dropped. The
  // move has to come before the data are computed, so that each value belongs to its final
  // position.
  z[n - 1] = static_cast<float>(n - 1);  // keep the last sample inside
  for (int k = 0; k < n; k++) data[k] = f(z[k]);
  const CPUStackResampler r(column(data), column(z), column(std::vector<float>(n, 1.0f)), PELVAR::spline, 1e-3);
  const std::vector<float> out = values(r.GetImage());
  // Two planes at each end are left out. Plane 0 lies below the first sample at 0.35, and the
  // circular penalty links the two ends although the profile differs there, about 20 against 15.2.
  for (int k = 2; k < n - 2; k++) EXPECT_NEAR(out[k], f(static_cast<float>(k)), 0.1f) << k;
}

TEST(StackResamplerSpline, PredictionFillsGapOnly)
{
  // Samples bunch at both ends and leave planes 3 to 5 uncovered.
  const std::vector<float> z = {0.0f, 1.0f, 2.0f, 2.2f, 2.4f, 6.0f, 7.0f, 7.0f};
  const int n = static_cast<int>(z.size());
  const PELVAR::volume<float> stack = column(std::vector<float>(n, 10.0f));
  const PELVAR::volume<float> mask = column(std::vector<float>(n, 1.0f));
  const PELVAR::volume<float> pred = column(std::vector<float>(n, 50.0f));
  const CPUStackResampler plain(stack, column(z), mask, PELVAR::spline, 0.005);
  const CPUStackResampler withpred(stack, column(z), pred, mask, 0.005);
  const std::vector<float> a = values(plain.GetImage()), b = values(withpred.GetImage());
  // Without a prediction the penalty alone bridges the gap, and as all samples are 10 it carries
  // 10 across.
  EXPECT_NEAR(a[4], 10.0f, 0.5f);
  // Plane 4 lies between the samples at 2.4 and 6.0; a gap of 3.6 gives it the full prediction
  // weight of 1. Plane 0 has a sample on it and weight 0.
  EXPECT_GT(b[4], 25.0f);       // pulled well towards the prediction in the gap
  EXPECT_NEAR(b[0], 10.0f, 1.0f);  // covered planes keep following the data
}

TEST(StackResamplerSpline, ColumnEntirelyOutsideGivesZero)
{
  const int n = 5;
  // All samples at -3 leave only the penalty, which by itself does not fix a constant level. The
  // test pins the result to zero.
  const CPUStackResampler r(column(std::vector<float>(n, 7.0f)), column(std::vector<float>(n, -3.0f)),
                            column(std::vector<float>(n, 1.0f)), PELVAR::spline, 0.005);
  for (float v : values(r.GetImage())) EXPECT_NEAR(v, 0.0f, 1e-5f);
}

TEST(StackResamplerSpline, OrderOfSamplesDoesNotMatter)
{
  const std::vector<float> z = {0.0f, 1.3f, 1.9f, 3.4f, 4.0f, 5.2f, 6.0f};
  const std::vector<float> d = {1.0f, 4.0f, 2.0f, 8.0f, 5.0f, 7.0f, 3.0f};
  // Positions and intensities are reversed together, so each sample keeps its own value and only
  // the slice order changes.
  std::vector<float> zr(z.rbegin(), z.rend()), dr(d.rbegin(), d.rend());
  const PELVAR::volume<float> m = column(std::vector<float>(z.size(), 1.0f));
  const PELVAR::volume<float> p = column(std::vector<float>(z.size(), 4.0f));
  // Both fits are tried because the prediction weights depend on sorted positions, a step the
  // plain fit has no need of. The tolerance allows for float sums taken in a different order; the
  // linear path further down must agree exactly.
  for (bool usepred : {false, true}) {
    const CPUStackResampler a = usepred ? CPUStackResampler(column(d), column(z), p, m, 0.005)
                                        : CPUStackResampler(column(d), column(z), m, PELVAR::spline, 0.005);
    const CPUStackResampler b = usepred ? CPUStackResampler(column(dr), column(zr), p, m, 0.005)
                                        : CPUStackResampler(column(dr), column(zr), m, PELVAR::spline, 0.005);
    const std::vector<float> va = values(a.GetImage()), vb = values(b.GetImage());
    for (size_t k = 0; k < va.size(); k++) EXPECT_NEAR(va[k], vb[k], 1e-3f) << k << (usepred ? " pred" : "");
  }
  const CPUStackResampler la(column(d), column(z), m, PELVAR::trilinear, 0.005);
  const CPUStackResampler lb(column(dr), column(zr), m, PELVAR::trilinear, 0.005);
  EXPECT_EQ(values(la.GetImage()), values(lb.GetImage()));
}

TEST(StackResamplerLinear, EdgesAndMasks)
{
  // An edge plane copies the nearest sample unchanged when it is close enough: 0.3 away is
  // accepted, 0.6 is not. Plane 2 between 0.5 (101) and 2.5 (102) gives 101 + 1.5/2 = 101.75. A
  // refused plane, or one with an invalid neighbour, is zero in both image and mask.
  const int n = 5;
  struct Case {
    const char* name;
    std::vector<float> z, mask;
    unsigned int plane;
    float value, m;
  } cases[] = {
    {"low edge taken", {0.3f, 1.3f, 2.3f, 3.3f, 3.9f}, {1, 1, 1, 1, 1}, 0, 100.0f, 1.0f},
    {"low edge too far", {0.6f, 1.3f, 2.3f, 3.3f, 3.9f}, {1, 1, 1, 1, 1}, 0, 0.0f, 0.0f},
    {"low edge invalid", {0.3f, 1.3f, 2.3f, 3.3f, 3.9f}, {0, 1, 1, 1, 1}, 0, 0.0f, 0.0f},
    {"top edge taken", {0.0f, 1.0f, 2.0f, 3.0f, n - 1.3f}, {1, 1, 1, 1, 1}, 4, 104.0f, 1.0f},
    {"top edge too far", {0.0f, 1.0f, 2.0f, 3.0f, n - 1.6f}, {1, 1, 1, 1, 1}, 4, 0.0f, 0.0f},
    {"interior interpolated", {0.0f, 0.5f, 2.5f, 3.0f, 4.0f}, {1, 1, 1, 1, 1}, 2, 101.75f, 1.0f},
    {"next to an invalid sample", {0.0f, 0.5f, 2.5f, 3.0f, 4.0f}, {1, 1, 0, 1, 1}, 2, 0.0f, 0.0f},
  };
  // Intensity 100 + slice index, so the sample that a plane takes is recognisable.
  const PELVAR::volume<float> stack = column({100.0f, 101.0f, 102.0f, 103.0f, 104.0f});
  for (const Case& c : cases) {
    const CPUStackResampler r(stack, column(c.z), column(c.mask), PELVAR::trilinear, 0.005);
    EXPECT_NEAR(r.GetImage()(0, 0, c.plane), c.value, 1e-4f) << c.name;
    EXPECT_EQ(r.GetMask()(0, 0, c.plane), c.m) << c.name;
  }
}

TEST(StackResamplerLinear, KeepsGeometryOfTheStack)
{
  PELVAR::volume<float> stack(2, 3, 4);
  stack.setdims(1.5f, 2.0f, 3.0f);
  stack = 1.0f;
  // Copied from the stack to inherit its size and voxel dimensions before the positions are filled
  // in. Each sample lies on its own plane, so all 2 x 3 x 4 = 24 voxels stay 1 in image and mask.
  PELVAR::volume<float> z(stack);
  for (int64_t k = 0; k < 4; k++) for (int64_t j = 0; j < 3; j++) for (int64_t i = 0; i < 2; i++) z(i, j, k) = k;
  const CPUStackResampler r(stack, z, stack, PELVAR::trilinear, 0.005);
  EXPECT_TRUE(PELVAR::samesize(r.GetImage(), stack, 3, true));
  EXPECT_EQ(r.GetImage().sum(), 24.0);
  EXPECT_EQ(r.GetMask().sum(), 24.0);
}

TEST(StackResamplerRefusals, TooFewSlicesForSplineAndUnknownMethod)
{
  const PELVAR::volume<float> three = column({1.0f, 2.0f, 3.0f});
  const PELVAR::volume<float> ones = column({1.0f, 1.0f, 1.0f});
  // The refusal also prints its message, so stdout is captured around both throws and checked
  // afterwards.
  testing::internal::CaptureStdout();
  EXPECT_THROW(CPUStackResampler(three, column(ramp(3)), ones, PELVAR::spline, 0.005), DRAVEL::DravelException);
  // The prediction constructor has no method argument and always fits a spline, so the same slice
  // limit applies.
  EXPECT_THROW(CPUStackResampler(three, column(ramp(3)), three, ones, 0.005), DRAVEL::DravelException);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("CPUStackResampler::get_StS: Spline resampling needs at least 4 slices"), std::string::npos);
  // The linear path has no such limit.
  const CPUStackResampler lin(three, column(ramp(3)), ones, PELVAR::trilinear, 0.005);
  EXPECT_EQ(values(lin.GetImage()), (std::vector<float>{1.0f, 2.0f, 3.0f}));
  for (PELVAR::interpolation bad : {PELVAR::nearestneighbour, PELVAR::sinc}) {
    try {
      CPUStackResampler r(three, column(ramp(3)), ones, bad, 0.005);
      // Records a failure without leaving the test, so the remaining method is still tried.
      ADD_FAILURE() << "accepted method " << bad;
    } catch (const DRAVEL::DravelException& e) {
      // Three slices would also be too few for a spline, so the exact text shows that the method
      // itself was the reason for the refusal.
      EXPECT_STREQ(e.what(), "DRAVEL::CPUStackResampler::CPUStackResampler: Invalid interpolation method");
    }
  }
}
