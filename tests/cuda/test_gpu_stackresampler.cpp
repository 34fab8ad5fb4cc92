// The slice-stack resampler on the device: column sorting and linear interpolation,
// the output mask, the prediction weights, the spline fits against the CPU resampler,
// refusals, launch counts and independence of the pool size.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "CPUStackResampler.h"
#include "cuda/CudaVolume.h"
#include "cuda/DravelKernels_stack.h"
#include "cuda/StackResampler.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "cudavolume_test_util.h"
#include "hipcpu_test_fixture.h"
#include "orvik/asciimatrix.h"
#include "test_util.h"

#include <thrust/device_vector.h>

using DRAVEL::CPUStackResampler;
using DRAVEL::CudaVolume;
using DRAVEL::StackResampler;

namespace {

class GpuStackResampler : public test_util::StandInTest {};

// NaN compares false with every number, so a position holding it has to fail any range test
// written as "inside".
const float nan_f = std::numeric_limits<float>::quiet_NaN();

// nx x 1 x nz with column x holding cols[x].
PELVAR::volume<float> columns(const std::vector<std::vector<float>>& cols)
{
  // The z size comes from the first column alone, so at least one column must be given and all
  // must share its length; a longer one would write past the volume.
  PELVAR::volume<float> v(static_cast<int64_t>(cols.size()), 1, static_cast<int64_t>(cols[0].size()));
  for (size_t x = 0; x < cols.size(); x++)
    for (size_t k = 0; k < cols[x].size(); k++) v(int64_t(x), 0, int64_t(k)) = cols[x][k];
  return v;
}

PELVAR::volume<float> filled(int64_t nx, int64_t ny, int64_t nz, float val)
{
  PELVAR::volume<float> v(nx, ny, nz);
  v = val;
  return v;
}

// A helper instance for the CPU matrix builders.
const CPUStackResampler& cpu_helper()
{
  // Built once, on the first call. The tests only ask it for the weights of a column they pass in,
  // so its own 1 x 1 x 2 contents do not enter the results compared.
  static const PELVAR::volume<float> one = columns({{0.0f, 1.0f}});
  static const CPUStackResampler r(one, one, one, PELVAR::trilinear, 0.005);
  return r;
}

// Reading through the device iterators copies the whole array to the host, where the expectations
// can index it cheaply.
std::vector<float> host(const thrust::device_vector<float>& d) { return std::vector<float>(d.begin(), d.end()); }

// The z positions of a slice-wise moved stack: plane k near k, shifted by a smooth
// per-slice offset up to amp voxels, with every third slice of some columns
// swapped with its neighbour so that those columns are out of order.
PELVAR::volume<float> moved_zcoord(int64_t nx, int64_t ny, int64_t nz, float amp, unsigned seed)
{
  PELVAR::volume<float> z(nx, ny, nz);
  // A fixed seed gives the same stack on every run, so a failure can be repeated.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-amp, amp);
  std::vector<float> offs(static_cast<size_t>(nz));
  for (auto& o : offs) o = u(gen);
  // All voxels of a slice share one offset, so the step between neighbours in a column is 1 +
  // offs[k + 1] - offs[k]. It stays positive for amp below 0.5; above that a column may be out of
  // order even before the swaps, and gaps grow up to 1 + 2 * amp.
  for (int64_t k = 0; k < nz; k++)
    for (int64_t j = 0; j < ny; j++)
      for (int64_t i = 0; i < nx; i++) z(i, j, k) = float(k) + offs[k] + 0.05f * float(i % 3) - 0.03f * float(j % 2);
  // Touches x = 0, 4, 8 and so on, and k = 1, 4, 7 while k + 1 is still a slice. With nz = 7 the
  // slices 1 and 2 and the slices 4 and 5 change places; the other columns keep the order the
  // offsets gave them.
  for (int64_t j = 0; j < ny; j++)
    for (int64_t i = 0; i < nx; i += 4)
      for (int64_t k = 1; k + 1 < nz; k += 3) std::swap(z(i, j, k), z(i, j, k + 1));
  return z;
}

// Gives the intensity scale that turns the spline tolerances into relative ones.
float max_abs(const PELVAR::volume<float>& v)
{
  float m = 0.0f;
  for (auto it = v.fbegin(); it != v.fend(); ++it) m = std::max(m, std::fabs(*it));
  return m;
}

// The second iterator simply advances with the first, so both volumes must have the same size.
float max_abs_diff(const PELVAR::volume<float>& a, const PELVAR::volume<float>& b)
{
  float m = 0.0f;
  auto ib = b.fbegin();
  for (auto ia = a.fbegin(); ia != a.fend(); ++ia, ++ib) m = std::max(m, std::fabs(*ia - *ib));
  return m;
}

TEST_F(GpuStackResampler, SortsOnlyTheColumnsOutOfOrderAndCarriesTheirIntensities)
{
  struct Case {
    const char* what;
    std::vector<float> z, val, sorted_z, sorted_val;
    // Expected launches of the sort kernel by one helper call: 0 when no column has a descent,
    // since then there is nothing to sort.
    unsigned long sort_launches;
  };
  // In "rotated" the smallest key 0.5 is second, so its intensity 20 moves to the front and 10
  // follows 2.5 to the end. In the last case the two keys of 1 must leave 20 before 30, which only
  // a stable sort guarantees.
  const std::vector<Case> cases = {
      {"rotated", {2.5f, 0.5f, 1.5f}, {10.f, 20.f, 30.f}, {0.5f, 1.5f, 2.5f}, {20.f, 30.f, 10.f}, 1},
      {"ascending", {0.1f, 1.2f, 1.9f}, {10.f, 20.f, 30.f}, {0.1f, 1.2f, 1.9f}, {10.f, 20.f, 30.f}, 0},
      {"equal neighbours are not a descent", {1.f, 1.f, 2.f}, {10.f, 20.f, 30.f}, {1.f, 1.f, 2.f}, {10.f, 20.f, 30.f}, 0},
      {"equal keys keep their order", {2.f, 1.f, 1.f}, {10.f, 20.f, 30.f}, {1.f, 1.f, 2.f}, {20.f, 30.f, 10.f}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hipcpu::testing::Reset();
    // The same column in every x of a 3 x 2 plane: column order and intensities of all.
    PELVAR::volume<float> z(3, 2, 3), val(3, 2, 3);
    for (int64_t j = 0; j < 2; j++)
      for (int64_t i = 0; i < 3; i++)
        for (int64_t k = 0; k < 3; k++) {
          z(i, j, k) = c.z[k];
          // Adding the column number 0 to 5 makes the intensities differ between columns, so
          // values taken from a wrong column would show even though all z columns are equal.
          val(i, j, k) = c.val[k] + float(i + 3 * j);
        }
    const CudaVolume dz(z), dval(val), mask(filled(3, 2, 3, 1.0f));
    const StackResampler sr(dz, dz, mask, PELVAR::trilinear, 0.0);  // any instance serves the helpers
    // Read after the constructor has run, because constructing on an unsorted stack launches the
    // sort as well; the difference below then counts the helper call alone.
    const unsigned long before = hipcpu::testing::Launches("SortVectors");
    // Six columns of three samples. The sorted arrays hold one column after another, so sample k
    // of column col is at col * 3 + k.
    thrust::device_vector<float> sz(18), sv(18);
    sr.sort_zcoords_and_intensities(dz, dval, true, sz, sv);
    EXPECT_EQ(hipcpu::testing::Launches("SortVectors") - before, c.sort_launches);
    const std::vector<float> hz = host(sz), hv = host(sv);
    for (int col = 0; col < 6; col++)
      for (int k = 0; k < 3; k++) {
        EXPECT_EQ(hz[col * 3 + k], c.sorted_z[k]) << "column " << col;
        EXPECT_EQ(hv[col * 3 + k], c.sorted_val[k] + float(col)) << "column " << col;
      }
    // Sorting the positions without intensities must give exactly the same keys as sorting both
    // together.
    thrust::device_vector<float> sz2(18);
    sr.sort_zcoords(dz, true, sz2);
    EXPECT_EQ(host(sz2), hz);
  }
}

TEST_F(GpuStackResampler, SortsEveryListedColumnWhenTheirCountFillsWholeBlocks)
{
  // 32 unsorted columns among 40: the second block of 32 threads has no work.
  std::vector<std::vector<float>> cols(40);
  // Four of every five columns descend, which makes 8 * 4 = 32 to sort; the ascending ones lie
  // between them, so the sorted columns are not contiguous in the volume.
  for (int x = 0; x < 40; x++)
    cols[x] = (x % 5 < 4) ? std::vector<float>{3.f, 2.f, 1.f, 0.f} : std::vector<float>{0.f, 1.f, 2.f, 3.f};
  const CudaVolume dz(columns(cols)), mask(filled(40, 1, 4, 1.0f));
  const StackResampler sr(dz, dz, mask, PELVAR::trilinear, 0.0);
  thrust::device_vector<float> sz(160);
  sr.sort_zcoords(dz, true, sz);
  const std::vector<float> h = host(sz);
  // Both kinds of column hold the values 0 to 3, so every one must read 0, 1, 2, 3 whether it was
  // sorted or just copied.
  for (int x = 0; x < 40; x++)
    for (int k = 0; k < 4; k++) EXPECT_EQ(h[x * 4 + k], float(k)) << "column " << x;
}

TEST_F(GpuStackResampler, LinearInterpolationInsideAndAtTheEdgePlanes)
{
  struct Case {
    const char* what;
    std::vector<float> z, val, expected;
  };
  // In "half-way samples" plane 1 lies between 0.5 and 1.5 and gets 2 + 0.5 * (4 - 2) = 3, while
  // plane 0 has no sample below it and the first is not under 0.5, so it gets 0. At the top, plane
  // 2 takes the last sample if that lies above 3 - 1.5 = 1.5: 1.7 gives 8 and 1.4 gives 0.
  const std::vector<Case> cases = {
      {"half-way samples", {0.5f, 1.5f, 2.5f}, {2.f, 4.f, 8.f}, {0.f, 3.f, 6.f}},
      {"samples on the planes, top included", {0.f, 1.f, 2.f}, {2.f, 4.f, 8.f}, {2.f, 4.f, 8.f}},
      {"edge samples within 0.5 of the end planes", {0.3f, 1.f, 1.7f}, {2.f, 4.f, 8.f}, {2.f, 4.f, 8.f}},
      {"edge samples beyond 0.5 of the end planes", {0.6f, 1.f, 1.4f}, {2.f, 4.f, 8.f}, {0.f, 4.f, 0.f}},
      {"unsorted input", {2.5f, 0.5f, 1.5f}, {8.f, 2.f, 4.f}, {0.f, 3.f, 6.f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PELVAR::volume<float> z = columns({c.z}), v = columns({c.val}), m = filled(1, 1, 3, 1.0f);
    // The stack comes first and its z positions second. Both have the same type, so exchanging
    // them would still compile.
    const StackResampler sr(CudaVolume(v), CudaVolume(z), CudaVolume(m), PELVAR::trilinear, 0.0);
    const PELVAR::volume<float> out = sr.GetResampledIma().GetVolume();
    for (int k = 0; k < 3; k++) EXPECT_FLOAT_EQ(out(0, 0, k), c.expected[k]) << "plane " << k;
  }
}

TEST_F(GpuStackResampler, LinearPathMatchesTheCpuResamplerOnAMovedStack)
{
  struct Case {
    int64_t nx, ny, nz;
  };
  // The second has more columns in a row than a block may have threads.
  for (const Case& c : {Case{9, 4, 7}, Case{1100, 2, 5}}) {
    SCOPED_TRACE(testing::Message() << "x size " << c.nx);
    // An amplitude above 0.5 lets the offsets reorder slices on their own, in addition to the
    // swapped columns, so both resamplers have to sort before they interpolate.
    const PELVAR::volume<float> z = moved_zcoord(c.nx, c.ny, c.nz, 0.6f, 3);
    const PELVAR::volume<float> stack = cudavolume_test::random_volume(c.nx, c.ny, c.nz, 11, 0.0f, 100.0f);
    const PELVAR::volume<float> m = filled(c.nx, c.ny, c.nz, 1.0f);
    const CPUStackResampler cpu(stack, z, m, PELVAR::trilinear, 0.0);
    const StackResampler gpu(CudaVolume(stack), CudaVolume(z), CudaVolume(m), PELVAR::trilinear, 0.0);
    // The tolerance is absolute here.
    EXPECT_LE(max_abs_diff(gpu.GetResampledIma().GetVolume(), cpu.GetImage()), 1e-4f);
  }
}

TEST_F(GpuStackResampler, MaskTakesTheInMaskOfTheNearestPlaneInsideTheVolume)
{
  // zsz 8; sample 0 of the column at z; nearest plane rounds half up; -1 < z + 0.5 < 8.
  struct Case {
    float z;
    int plane;  // -1: no plane qualifies
  };
  // The sum z + 0.5 decides: 5.49 gives 5.99 and plane 5, 5.5 gives 6. Between -1 and 0 it still
  // counts as plane 0, so -1.2 (sum -0.7) qualifies but -1.5 (sum exactly -1) does not. At the top
  // 7.49 passes and 7.5 reaches 8. The huge values exceed a signed 32-bit integer, so the range
  // has to be tested before any conversion to one.
  const std::vector<Case> cases = {{5.49f, 5}, {5.5f, 6}, {-1.2f, 0}, {-1.5f, -1}, {-2.0f, -1}, {6.5f, 7},
                                   {7.0f, 7},  {7.49f, 7}, {7.5f, -1}, {nan_f, -1}, {3e38f, -1}, {-3e38f, -1},
                                   {3e9f, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "z = " << c.z);
    // Only sample 0 varies. For most cases the column is out of order, and the expected value
    // still follows c.z, so the mask has to be looked up by the samples in their original order.
    PELVAR::volume<float> z = columns({{c.z, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f}});
    const PELVAR::volume<float> stack = filled(1, 1, 8, 1.0f);
    // One plane at a time shows which plane was read; the fully set mask shows whether any plane
    // was accepted. With z = 5.49 only p = -1 and p = 5 may give 1.
    for (int p = -1; p < 8; p++) {
      // inmask set at plane p only (p = -1: everywhere).
      PELVAR::volume<float> inmask = filled(1, 1, 8, p < 0 ? 1.0f : 0.0f);
      if (p >= 0) inmask(0, 0, p) = 1.0f;
      const StackResampler sr(CudaVolume(stack), CudaVolume(z), CudaVolume(inmask), PELVAR::trilinear, 0.0);
      const float expected = (c.plane >= 0 && (p < 0 || p == c.plane)) ? 1.0f : 0.0f;
      EXPECT_EQ(sr.GetMask().GetVolume()(0, 0, 0), expected) << "inmask at plane " << p;
    }
  }
}

TEST_F(GpuStackResampler, PredictionWeightsAsTheCpuResampler)
{
  // Sorted columns of zsz 6 and the regular position whose weight is checked.
  struct Case {
    std::vector<float> z;
    unsigned int k;
    float expected;
  };
  // Between two samples the expected weight is the square root of the gap minus 1, held to the
  // range 0 to 1: a gap of 1.4 gives sqrt(0.4) and a gap of 4 gives 1. Outside all samples the
  // distance to the nearest one takes the place of gap minus 1: position 0 below 0.3 gives
  // sqrt(0.3), position 5 above 3.5 is 1.5 away and gives 1.
  const std::vector<Case> cases = {
      {{0.f, 1.f, 2.5f, 3.2f, 4.f, 5.f}, 3, 0.0f},                  // gap 0.7: dense
      {{0.f, 1.f, 2.4f, 3.8f, 4.5f, 5.f}, 3, std::sqrt(0.4f)},      // gap 1.4, both within 1
      {{-1.f, 0.f, 1.f, 5.f, 5.5f, 6.f}, 3, 1.0f},                  // gap 4
      {{0.f, 1.f, 2.5f, 4.f, 4.5f, 5.f}, 3, std::sqrt(0.5f)},       // gap 1.5, far side exactly 1
      {{0.3f, 1.f, 2.f, 3.f, 4.f, 5.f}, 0, std::sqrt(0.3f)},        // below every sample
      {{0.f, 0.5f, 1.f, 2.f, 3.f, 3.5f}, 5, 1.0f},                  // above every sample by more than 1
      {{0.f, 1.f, 2.f, 3.f, 4.f, 5.f}, 2, 0.0f},                    // on the regular positions
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "position " << c.k);
    const thrust::device_vector<float> zd(c.z.begin(), c.z.end());
    // No weight is negative, so a position the kernel leaves unwritten keeps -1 and fails the
    // comparison.
    thrust::device_vector<float> w(6, -1.0f);
    hipLaunchKernelGGL(DravelKernels::MakeWeights, dim3(1), dim3(128), 0, 0, thrust::raw_pointer_cast(zd.data()), 1u,
                       6u, 0u, thrust::raw_pointer_cast(w.data()));
    // A launch may return before the kernel has finished, so the weights are read only after this
    // wait, which also reports a failed launch.
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    const std::vector<float> hw = host(w);
    // The CPU builder returns a square matrix with the weights on its diagonal, hence pw(k, k)
    // against the flat device array.
    const arma::fmat pw = cpu_helper().get_prediction_weights(c.z);
    EXPECT_FLOAT_EQ(hw[c.k], c.expected);
    // All six positions must agree with the CPU to the last bit, while the hand-written value
    // above is allowed the usual float rounding.
    for (unsigned int k = 0; k < 6; k++) EXPECT_EQ(hw[k], pw(k, k)) << "position " << k;
  }
}

TEST_F(GpuStackResampler, SplineWithoutRegularisationReturnsAStackOnTheRegularPositions)
{
  const int64_t nx = 5, ny = 3, nz = 6;
  PELVAR::volume<float> z(nx, ny, nz);
  // Each sample sits exactly on a regular position. With a regularisation of 0 nothing smooths the
  // spline, so the fit has to pass through the samples and return the stack itself.
  for (int64_t k = 0; k < nz; k++)
    for (int64_t j = 0; j < ny; j++)
      for (int64_t i = 0; i < nx; i++) z(i, j, k) = float(k);
  const PELVAR::volume<float> stack = cudavolume_test::random_volume(nx, ny, nz, 5, 10.0f, 20.0f);
  const StackResampler sr(CudaVolume(stack), CudaVolume(z), CudaVolume(filled(nx, ny, nz, 1.0f)), PELVAR::spline,
                          0.0);
  EXPECT_LE(max_abs_diff(sr.GetResampledIma().GetVolume(), stack), 1e-4f * max_abs(stack));
}

TEST_F(GpuStackResampler, SamplesOnTheRegularPositionsIgnoreThePrediction)
{
  // Every regular position has a sample on it, so every prediction weight is 0; in
  // every other column two slices come in swapped order: the weights see them sorted.
  const int64_t nx = 4, ny = 2, nz = 6;
  PELVAR::volume<float> z(nx, ny, nz);
  for (int64_t k = 0; k < nz; k++)
    for (int64_t j = 0; j < ny; j++)
      for (int64_t i = 0; i < nx; i++) z(i, j, k) = float(k);
  // Columns 0 and 2 become 0, 2, 1, 3, 4, 5. Taken unsorted, the neighbours would seem to leave
  // gaps and could earn a weight above 0.
  for (int64_t j = 0; j < ny; j++)
    for (int64_t i = 0; i < nx; i += 2) std::swap(z(i, j, 1), z(i, j, 2));
  const CudaVolume stack(cudavolume_test::random_volume(nx, ny, nz, 2, 0.0f, 10.0f)), dz(z),
      m(filled(nx, ny, nz, 1.0f));
  // The third argument is the prediction and the fourth the mask. The two runs differ only in a
  // prediction of 0 against 1000, so even a tiny weight would pull the results apart.
  const std::vector<float> a =
      cudavolume_test::voxels(StackResampler(stack, dz, CudaVolume(filled(nx, ny, nz, 0.0f)), m, 0.005).GetResampledIma());
  const std::vector<float> b = cudavolume_test::voxels(
      StackResampler(stack, dz, CudaVolume(filled(nx, ny, nz, 1000.0f)), m, 0.005).GetResampledIma());
  // Exact equality is asked for, since a prediction multiplied by a weight of 0 adds nothing at
  // all to the fit.
  EXPECT_EQ(a, b);
}

TEST_F(GpuStackResampler, SplineFitsMatchTheCpuResampler)
{
  struct Case {
    const char* what;
    int64_t nx, ny, nz;
    float amp;
    bool with_pred;
  };
  // At an amplitude of 1.8 neighbouring slices can drift up to about 1 + 3.6 = 4.6 apart, which
  // gives prediction weights of 1, while four slices is the smallest stack the spline fit accepts.
  // The wide cases hold more columns in a row than one block can serve.
  const std::vector<Case> cases = {
      {"moved, with prediction", 7, 5, 9, 0.9f, true},
      {"moved, without prediction", 7, 5, 9, 0.9f, false},
      {"large movement leaves gaps, with prediction", 6, 3, 8, 1.8f, true},
      {"four slices, with prediction", 5, 2, 4, 0.7f, true},
      {"x size beyond a block's thread limit", 1100, 1, 6, 0.8f, true},
      {"x size beyond a block's thread limit, without prediction", 1100, 1, 6, 0.8f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PELVAR::volume<float> z = moved_zcoord(c.nx, c.ny, c.nz, c.amp, 17);
    PELVAR::volume<float> stack = cudavolume_test::random_volume(c.nx, c.ny, c.nz, 23, 50.0f, 150.0f);
    // Another seed than the stack's makes the prediction unrelated to the data, so ignoring it or
    // weighting it wrongly changes the fitted image visibly.
    const PELVAR::volume<float> pred = cudavolume_test::random_volume(c.nx, c.ny, c.nz, 29, 50.0f, 150.0f);
    const PELVAR::volume<float> m = filled(c.nx, c.ny, c.nz, 1.0f);
    const double lambda = 0.005;
    // The overload without a prediction takes the mask third and the interpolation method fourth;
    // the one with a prediction has no method argument.
    const PELVAR::volume<float> cpu = c.with_pred ? CPUStackResampler(stack, z, pred, m, lambda).GetImage()
                                                  : CPUStackResampler(stack, z, m, PELVAR::spline, lambda).GetImage();
    const CudaVolume ds(stack), dz(z), dp(pred), dm(m);
    const PELVAR::volume<float> gpu = c.with_pred ? StackResampler(ds, dz, dp, dm, lambda).GetResampledIma().GetVolume()
                                                  : StackResampler(ds, dz, dm, PELVAR::spline, lambda)
                                                        .GetResampledIma()
                                                        .GetVolume();
    // Scaled by the largest intensity, because the rounding error of a single precision fit grows
    // with the data.
    EXPECT_LE(max_abs_diff(gpu, cpu), 1e-4f * max_abs(stack));
  }
}

TEST_F(GpuStackResampler, SortedStacksLaunchNoSortAndUnsortedOneSort)
{
  const int64_t nx = 6, ny = 3, nz = 5;
  // Every column rises in steps of 1, so no column needs sorting; the 0.3 keeps the samples off
  // the regular positions.
  PELVAR::volume<float> zs(nx, ny, nz);
  for (int64_t k = 0; k < nz; k++)
    for (int64_t j = 0; j < ny; j++)
      for (int64_t i = 0; i < nx; i++) zs(i, j, k) = float(k) + 0.3f;
  // With offsets of at most 0.2 the steps stay at 0.6 or more, so only the swap of slices 1 and 2
  // in the columns x = 0 and x = 4 puts anything out of order.
  const PELVAR::volume<float> zu = moved_zcoord(nx, ny, nz, 0.2f, 1);
  const CudaVolume stack(cudavolume_test::random_volume(nx, ny, nz, 4)), m(filled(nx, ny, nz, 1.0f));
  // The expected count is per construction, not per column: all the unsorted columns are handled
  // in a single launch.
  for (const auto& zc : {std::make_pair(zs, 0ul), std::make_pair(zu, 1ul)}) {
    hipcpu::testing::Reset();
    // The temporary is enough, since the constructor does the resampling and its launches are
    // counted before the next reset. The stack doubles as the prediction, as only the launches
    // matter here.
    StackResampler(stack, CudaVolume(zc.first), stack, m, 0.005);
    EXPECT_EQ(hipcpu::testing::Launches("SortVectors"), zc.second) << "with prediction";
    hipcpu::testing::Reset();
    StackResampler(stack, CudaVolume(zc.first), m, PELVAR::trilinear, 0.0);
    EXPECT_EQ(hipcpu::testing::Launches("SortVectors"), zc.second) << "trilinear";
  }
}

TEST_F(GpuStackResampler, SameBitsOnOneAndEightPoolThreads)
{
  const int64_t nx = 40, ny = 3, nz = 7;
  const PELVAR::volume<float> z = moved_zcoord(nx, ny, nz, 1.2f, 8);
  // The inputs are built once, before the pool size changes, so both runs start from identical
  // voxels.
  const CudaVolume stack(cudavolume_test::random_volume(nx, ny, nz, 6, 0.0f, 50.0f));
  const CudaVolume pred(cudavolume_test::random_volume(nx, ny, nz, 7, 0.0f, 50.0f));
  const CudaVolume dz(z), m(cudavolume_test::random_volume(nx, ny, nz, 10, -0.5f, 1.0f));
  // One list per pool size, each with six outputs: image and mask of the fit with prediction, of
  // the spline and of the linear path.
  std::vector<std::vector<float>> runs[2];
  const unsigned threads[2] = {1, 8};
  for (int r = 0; r < 2; r++) {
    // Must come before the resamplers are constructed, because that is when their kernels run.
    hipcpu::testing::SetPoolThreads(threads[r]);
    const StackResampler p(stack, dz, pred, m, 0.005), s(stack, dz, m, PELVAR::spline, 0.005),
        t(stack, dz, m, PELVAR::trilinear, 0.0);
    for (const StackResampler* sr : {&p, &s, &t}) {
      runs[r].push_back(cudavolume_test::voxels(sr->GetResampledIma()));
      runs[r].push_back(cudavolume_test::voxels(sr->GetMask()));
    }
  }
  ASSERT_EQ(runs[0].size(), runs[1].size());
  // The printed number names the output: half of it picks the resampler and an odd number means
  // its mask, so 3 is the mask of the plain spline. The comparison has no tolerance, so any result
  // that depends on the order in which threads finish would fail.
  for (size_t i = 0; i < runs[0].size(); i++) EXPECT_EQ(runs[0][i], runs[1][i]) << "output " << i;
}

TEST_F(GpuStackResampler, RefusalsAreWrappedWithTheirSourceName)
{
  struct Case {
    const char* what;
    int64_t nz;
    int variant;  // 0: with prediction, 1: spline, 2: sinc
    std::string text;
    unsigned long mask_launches;
  };
  // The number of mask launches fixes the order of work: too few slices are refused before the
  // mask is made, an unsupported method only afterwards. The sinc case has 5 slices so that the
  // slice count cannot be what stops it.
  const std::vector<Case> cases = {
      {"fit with prediction, three slices", 3, 0, "DRAVEL::StackResampler::get_StS: Spline resampling needs at least 4 slices", 0},
      {"spline, three slices", 3, 1, "DRAVEL::StackResampler::get_StS: Spline resampling needs at least 4 slices", 0},
      {"sinc, after the mask", 5, 2, "DRAVEL::StackResampler::StackResampler: Invalid interpolation method", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hipcpu::testing::Reset();
    const CudaVolume v(filled(3, 2, c.nz, 1.0f));
    const cudavolume_test::Refusal r = cudavolume_test::refusal_of([&] {
      if (c.variant == 0) StackResampler(v, v, v, v, 0.005);
      else StackResampler(v, v, v, c.variant == 1 ? PELVAR::spline : PELVAR::sinc, 0.005);
    });
    // The first line is the innermost error; the full text checked next carries the constructor's
    // wrapping around it.
    EXPECT_EQ(r.first_line, c.text);
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(r.thrown.rfind("DRAVEL::StackResampler.cpp:::  DRAVEL::StackResampler::StackResampler(", 0), 0u)
        << r.thrown;
    EXPECT_EQ(hipcpu::testing::Launches("make_mask_from_stack"), c.mask_launches);
  }
}

} // namespace

namespace {

// The diagnostic writer of the prediction-pulled fit: for column (2, 1) of a 3 x 2 x 4
// plane, the three columns of the volumes and that column's part of every array (each
// array filled with its own base plus the element index), at the offsets of a vector
// (x * 4), a matrix (x * 16), the regular W (0) and the sorted z positions
// ((y * 3 + x) * 4), column after column.
TEST_F(GpuStackResampler, PredResamplingDiagnosticWritesTheColumnsPartOfEveryArray)
{
  const unsigned int xs = 3, ys = 2, zs = 4, x = 2, y = 1;
  PELVAR::volume<float> zv(xs, ys, zs), gv(xs, ys, zs), pv(xs, ys, zs);
  for (unsigned int k = 0; k < zs; k++)
    for (unsigned int j = 0; j < ys; j++)
      for (unsigned int i = 0; i < xs; i++) {
        // The digits spell out the voxel: (2, 1, 3) holds 3.21 in z, 103.21 in g and 203.21 in p,
        // so a wrong column, plane or volume can be told from the value.
        zv(i, j, k) = float(k) + 0.1f * float(i) + 0.01f * float(j);
        gv(i, j, k) = 100.0f + zv(i, j, k);
        pv(i, j, k) = 200.0f + zv(i, j, k);
      }
  enum Kind { Vec, Mat, Regular, Sorted };
  struct Array { const char* suffix; Kind kind; float base; };
  // The order here must stay that of the array arguments in the call below, because dev is filled
  // from this table and passed by index. The bases are 1000 apart and the largest array has 48
  // elements, so no two arrays share a value.
  const Array arrays[] = {{"_sz", Sorted, 1000}, {"_W", Regular, 2000},     {"_Wir", Mat, 3000},
                          {"_wgt", Vec, 4000},   {"_wp", Vec, 5000},        {"_wW", Mat, 6000},
                          {"_Wirtg", Vec, 7000}, {"_wWtwp", Vec, 8000},     {"_WirtWir", Mat, 9000},
                          {"_wWtwW", Mat, 10000}, {"_sum_vec", Vec, 11000}, {"_sum_mat", Mat, 12000},
                          {"_c_hat", Vec, 13000}, {"_y_hat", Vec, 14000}};
  std::vector<thrust::device_vector<float>> dev;
  for (const Array& a : arrays) {
    // For this 3 x 2 x 4 plane a vector array has 12 elements, a matrix array 48, the regular W 16
    // and the sorted positions 24, the last being the only one that covers both rows.
    const size_t n = a.kind == Vec ? xs * zs : a.kind == Mat ? xs * zs * zs : a.kind == Regular ? zs * zs : xs * ys * zs;
    std::vector<float> h(n);
    for (size_t e = 0; e < n; e++) h[e] = a.base + float(e);
    dev.emplace_back(h.begin(), h.end());
  }
  const CudaVolume one(filled(4, 1, 4, 1.0f));
  // The instance is 4 x 1 x 4, unlike the arrays passed in; all expected values come from the
  // arguments, not from its own members.
  const StackResampler r(one, CudaVolume(columns({{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}})), one,
                         PELVAR::trilinear, 0.0);
  test_util::ScratchDir dir("dravel_sr_dbg_");
  const std::string base = dir.file("col");
  r.write_debug_info_for_pred_resampling(x, y, base, CudaVolume(zv), CudaVolume(gv), CudaVolume(pv), dev[0], dev[1],
                                         dev[2], dev[3], dev[4], dev[5], dev[6], dev[7], dev[8], dev[9], dev[10],
                                         dev[11], dev[12], dev[13]);
  // The volume columns are written without an extension, whereas the array files read further down
  // end in .txt.
  const struct { const char* suffix; const PELVAR::volume<float>* v; } cols[] = {{"_z", &zv}, {"_g", &gv}, {"_p", &pv}};
  for (const auto& c : cols) {
    const NEWMAT::Matrix m = ORVIK::read_ascii_matrix(base + c.suffix);
    ASSERT_EQ(m.Nrows(), int(zs)) << c.suffix;
    ASSERT_EQ(m.Ncols(), 1) << c.suffix;
    // The matrix counts from 1, so plane k is row k + 1. The values have decimals and went through
    // text, hence the float tolerance.
    for (unsigned int k = 0; k < zs; k++) EXPECT_FLOAT_EQ(m(int(k) + 1, 1), (*c.v)(x, y, k)) << c.suffix;
  }
  for (const Array& a : arrays) {
    SCOPED_TRACE(a.suffix);
    const NEWMAT::Matrix m = ORVIK::read_ascii_matrix(base + a.suffix + ".txt");
    const unsigned int nc = a.kind == Mat || a.kind == Regular ? zs : 1;
    // For x = 2 and y = 1 the part starts at 8 in a vector, 32 in a matrix and 20 in the sorted
    // positions, so the _sz file must hold 1020 to 1023.
    const unsigned int offs = a.kind == Vec ? x * zs : a.kind == Mat ? x * zs * zs : a.kind == Regular ? 0 : (y * xs + x) * zs;
    ASSERT_EQ(m.Nrows(), int(zs));
    ASSERT_EQ(m.Ncols(), int(nc));
    // Matrices are stored column by column. Row 1, column 2 of _Wir, counted from 0, is 3000 + 32
    // + 1 + 2 * 4 = 3041. These whole numbers are exact in a float, so equality can be strict.
    for (unsigned int j = 0; j < nc; j++)
      for (unsigned int i = 0; i < zs; i++) EXPECT_EQ(m(int(i) + 1, int(j) + 1), a.base + float(offs + i + j * zs));
  }
}

} // namespace

// Each plane interpolates between the first sample above it and the one before: the
// search carried from plane to plane finds the same sample as one from the column's
// start, on columns out of order, with repeats, NaNs, and all samples below or above.
TEST_F(GpuStackResampler, LinearInterpolationTakesTheFirstSampleAbovePlaneFromTheColumnStart)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::vector<float>> zs = {
      {0.2f, 1.5f, 1.5f, 3.9f, 4.0f, 4.6f},  {3.5f, 0.5f, 2.5f, 1.5f, 4.5f, 0.1f}, {nan, 0.7f, nan, 2.2f, 5.5f, nan},
      {-3.f, -2.f, -1.f, -0.5f, -0.2f, 0.f}, {6.f, 7.f, 8.f, 9.f, 10.f, 11.f},     {1.f, 1.f, 1.f, 2.f, 2.f, 5.f},
      {0.4f, 4.7f, 1.f, 1.1f, 0.9f, 3.f}};
  const unsigned int zsz = 6, ncol = unsigned(zs.size());
  std::vector<float> z, v, out(size_t(ncol) * zsz, -1.0f);
  for (const std::vector<float>& col : zs)
    for (unsigned int k = 0; k < zsz; k++) {
      z.push_back(col[k]);
      // The intensities repeat every 7 samples while a column has 6, so neighbouring columns get
      // different values at the same sample.
      v.push_back(float(z.size() % 7) - 2.5f);
    }
  // Two blocks of four threads face seven columns, so the kernel also has to cope with more
  // threads than columns.
  hipLaunchKernelGGL(DravelKernels::LinearInterpolate, dim3(2), dim3(4), 0, 0, static_cast<const float*>(z.data()),
                     static_cast<const float*>(v.data()), zsz, ncol, out.data());
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  for (unsigned int c = 0; c < ncol; c++) {
    const float* zp = &z[c * zsz];
    const float* vp = &v[c * zsz];
    // Carrying the search on is valid even for unsorted columns: a sample that is not above plane
    // i is not above plane i + 1 either, so nothing already passed over can become the first one
    // above.
    for (unsigned int i = 0; i < zsz; i++) {
      const float fi = float(i);
      // Written as "not above" instead of "at or below" so that the search steps over a NaN, for
      // which both comparisons are false.
      unsigned int j = 0;
      while (j < zsz && !(zp[j] > fi)) j++;
      // With no sample below, the first one counts only under 0.5; with none above, the last
      // counts only over 6 - 1.5 = 4.5, so a final 4.6 is used and a final 0 or NaN gives 0.
      // Otherwise the lower sample is not above the plane and the upper one is, so repeated
      // positions never divide by zero, but a NaN just before the upper sample makes the result
      // NaN.
      float want;
      if (j == 0) want = double(zp[0]) < 0.5 ? vp[0] : 0.0f;
      else if (j == zsz) want = double(zp[zsz - 1]) > double(zsz) - 1.5 ? vp[zsz - 1] : 0.0f;
      else want = vp[j - 1] + (fi - zp[j - 1]) * (vp[j] - vp[j - 1]) / (zp[j] - zp[j - 1]);
      const float got = out[c * zsz + i];
      // NaN is not equal to itself, so planes where it is expected need their own check.
      if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << "column " << c << " plane " << i;
      else EXPECT_EQ(got, want) << "column " << c << " plane " << i;
    }
  }
}
