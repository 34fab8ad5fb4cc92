// The block forms of the spline kernels against the same launches run thread by thread.
// Sampling, eight points to a vector where the processor has AVX2 and four otherwise:
// the same bits for points on and beyond every face, at -0, NaN, infinite or far out
// (both sides of the 1e9 limit), under each boundary rule, on grids narrower than the
// four-tap window, in blocks whose sizes leave part-filled lane groups. The prefilter,
// lines side by side: along each axis, under each rule, with short and whole-line
// initial sums. On 1 and 8 pool threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "cuda/DravelKernels_interp.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "hipcpu_test_fixture.h"

namespace {

using Outputs = std::vector<std::vector<float>>;

// Puts the default lane width back whatever a test chose.
struct WideLanes {
  explicit WideLanes(bool on) : used(DravelKernels::SetWideSplineLanes(on)) {}
  ~WideLanes() { DravelKernels::SetWideSplineLanes(true); }
  const bool used;
};

class SplineLaneForms : public test_util::StandInTest {};

struct Case {
  int nx, ny, nz;
  int bc;
  unsigned int block;
  bool inf_coef;  // an infinite coefficient: every sample whose window holds it is not finite
};

// Awkward positions on an axis of n voxels: the faces, either side of them, -0, the
// limits of the window rule and the 1e9 beyond which points go the thread form's way.
std::vector<float> awkward(int n)
{
  const float hi = float(n - 1), inf = std::numeric_limits<float>::infinity();
  return {-inf,
          inf,
          std::numeric_limits<float>::quiet_NaN(),
          -1e9f,
          1e9f,
          std::nextafter(1e9f, 0.0f),
          std::nextafter(-1e9f, 0.0f),
          1e30f,
          -3.7f,
          -2.0f,
          -1.5f,
          -1.0f,
          -0.5f,
          -0.0f,
          0.0f,
          1e-7f,
          0.5f,
          1.0f,
          hi - 1.0f,
          hi - 0.5f,
          hi,
          std::nextafter(hi, inf),
          std::nextafter(hi, 0.0f),
          hi + 0.5f,
          hi + 1.0f,
          hi + 2.25f,
          hi + 3.0f,
          12345.5f};
}

struct Inputs {
  std::vector<float> coef, x, y, z, w;
  std::vector<int> ids;
};

// One point per voxel; about half the coordinates awkward, the rest uniform over the
// grid and a little beyond, so that odd points fall between ordinary ones in a group.
Inputs inputs(const Case& c, unsigned int seed)
{
  std::mt19937 rng(seed);
  const int nvox = c.nx * c.ny * c.nz;
  Inputs in;
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (int v = 0; v < nvox; v++) in.coef.push_back(v % 23 == 4 ? -0.0f : u(rng));
  if (c.inf_coef) in.coef[nvox / 2] = std::numeric_limits<float>::infinity();
  const int n[3] = {c.nx, c.ny, c.nz};
  std::vector<float>* axes[3] = {&in.x, &in.y, &in.z};
  for (int a = 0; a < 3; a++) {
    const std::vector<float> odd = awkward(n[a]);
    std::uniform_real_distribution<float> pos(-2.0f, float(n[a]) + 1.0f);
    for (int v = 0; v < nvox; v++)
      axes[a]->push_back(rng() % 2 ? odd[rng() % odd.size()] : pos(rng));
  }
  // Weights: 0, -0 (both skip the sample), NaN and others (sampled).
  for (int v = 0; v < nvox; v++) {
    const unsigned int k = rng() % 5;
    in.w.push_back(k == 0 ? 0.0f : (k == 1 ? -0.0f : (k == 2 ? std::nanf("") : 0.5f)));
  }
  // A shuffled two thirds of the points.
  for (int v = 0; v < nvox; v++) in.ids.push_back(v);
  std::shuffle(in.ids.begin(), in.ids.end(), rng);
  in.ids.resize(size_t(2 * nvox / 3 + 1));
  return in;
}

// Values, values with partials, weighted and listed sampling, every output starting at
// a sentinel so that a missed or stray write shows.
Outputs sample_all(const Case& c, const Inputs& in)
{
  const int nvox = c.nx * c.ny * c.nz, nids = int(in.ids.size());
  const dim3 grid((unsigned(nvox) + c.block - 1) / c.block), gridl((unsigned(nids) + c.block - 1) / c.block);
  Outputs o(6, std::vector<float>(size_t(nvox), 777.0f));
  hipLaunchKernelGGL(static_cast<DravelKernels::SplineValuesKernel>(DravelKernels::spline_interpolate), grid,
                     dim3(c.block), 0, 0, c.nx, c.ny, c.nz, in.coef.data(), in.x.data(), in.y.data(), in.z.data(),
                     nvox, c.bc, o[0].data());
  hipLaunchKernelGGL(static_cast<DravelKernels::SplineDerivsKernel>(DravelKernels::spline_interpolate), grid,
                     dim3(c.block), 0, 0, c.nx, c.ny, c.nz, in.coef.data(), in.x.data(), in.y.data(), in.z.data(),
                     nvox, c.bc, o[1].data(), o[2].data(), o[3].data(), o[4].data());
  hipLaunchKernelGGL(DravelKernels::spline_interpolate_where, grid, dim3(c.block), 0, 0, c.nx, c.ny, c.nz,
                     in.coef.data(), in.x.data(), in.y.data(), in.z.data(), in.w.data(), nvox, c.bc, o[5].data());
  o.emplace_back(size_t(nvox), 777.0f);
  hipLaunchKernelGGL(DravelKernels::spline_interpolate_at, gridl, dim3(c.block), 0, 0, c.nx, c.ny, c.nz,
                     in.coef.data(), in.x.data(), in.y.data(), in.z.data(), in.ids.data(), nids, c.bc, o[6].data());
  EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
  return o;
}

const char* const names[] = {"values", "values with partials", "x partial", "y partial", "z partial", "weighted",
                             "listed"};

// Bitwise, any NaN matching any NaN; the first differing point is named with its position.
void expect_same_bits(const Outputs& a, const Outputs& b, const Inputs& in)
{
  ASSERT_EQ(a.size(), b.size());
  for (size_t q = 0; q < a.size(); q++) {
    for (size_t i = 0; i < a[q].size(); i++) {
      uint32_t x, y;
      std::memcpy(&x, &a[q][i], 4);
      std::memcpy(&y, &b[q][i], 4);
      if (std::isnan(a[q][i]) && std::isnan(b[q][i])) continue;
      ASSERT_EQ(x, y) << names[q] << " at point " << i << " (" << in.x[i] << ", " << in.y[i] << ", " << in.z[i]
                      << "): " << a[q][i] << " against " << b[q][i];
    }
  }
}

const Case cases[] = {
  {13, 11, 9, DravelKernels::CONSTANT, 13, false},  {13, 11, 9, DravelKernels::PERIODIC, 64, false},
  {13, 11, 9, DravelKernels::MIRROR, 7, false},     {4, 4, 4, DravelKernels::MIRROR, 100, false},
  {4, 4, 4, DravelKernels::PERIODIC, 1, false},     {3, 5, 6, DravelKernels::CONSTANT, 9, false},
  {1, 1, 1, DravelKernels::PERIODIC, 3, false},     {1, 1, 1, DravelKernels::MIRROR, 8, false},
  {9, 1, 2, DravelKernels::CONSTANT, 17, false},    {2, 7, 1, DravelKernels::MIRROR, 33, false},
  {12, 6, 5, DravelKernels::CONSTANT, 29, true},    {12, 6, 5, DravelKernels::PERIODIC, 128, true},
};

} // namespace

TEST_F(SplineLaneForms, EveryLaneWidthEqualsTheThreadByThreadRun)
{
  for (bool wide : {true, false}) {
    const WideLanes lanes(wide);
    // A processor without AVX2 has the four-lane form only.
    if (wide && !lanes.used) {
      RecordProperty("eight_lanes", "absent");
      continue;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (wide ? "8" : "4") << " lanes, " << c.nx << "x" << c.ny << "x" << c.nz
                                      << " rule " << c.bc << " block " << c.block
                                      << (c.inf_coef ? " infinite coefficient" : ""));
      const Inputs in = inputs(c, unsigned(c.nx * 131 + c.ny * 17 + c.nz + c.bc + c.block));
      hipcpu::testing::SetBlockForms(false);
      const Outputs thread_by_thread = sample_all(c, in);
      hipcpu::testing::SetBlockForms(true);
      for (unsigned int pool : {1u, 8u}) {
        SCOPED_TRACE(testing::Message() << "pool " << pool);
        hipcpu::testing::SetPoolThreads(pool);
        expect_same_bits(sample_all(c, in), thread_by_thread, in);
      }
    }
  }
}

namespace {

struct PrefilterCase {
  int nx, ny, nz;
  int bc;
  unsigned int initn, block;  // initn 0: the whole line along each axis
};

} // namespace

TEST_F(SplineLaneForms, PrefilterEqualsTheThreadByThreadRun)
{
  const PrefilterCase cases[] = {
    {13, 11, 9, DravelKernels::CONSTANT, 5, 13}, {13, 11, 9, DravelKernels::PERIODIC, 5, 64},
    {13, 11, 9, DravelKernels::MIRROR, 5, 7},    {13, 11, 9, DravelKernels::CONSTANT, 0, 128},
    {13, 11, 9, DravelKernels::PERIODIC, 0, 9},  {13, 11, 9, DravelKernels::MIRROR, 0, 1},
    {2, 3, 17, DravelKernels::MIRROR, 0, 5},     {2, 3, 17, DravelKernels::PERIODIC, 2, 3},
    {1, 5, 4, DravelKernels::CONSTANT, 0, 8},
  };
  for (const PrefilterCase& c : cases) {
    const int n[3] = {c.nx, c.ny, c.nz};
    std::mt19937 rng(unsigned(c.nx * 7 + c.nz + c.bc * 3 + c.initn));
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    std::vector<float> vol(size_t(c.nx * c.ny * c.nz));
    for (float& v : vol) v = u(rng);
    vol[3 % vol.size()] = -0.0f;
    vol[vol.size() - 1] = std::numeric_limits<float>::infinity();
    for (unsigned int dir = 0; dir < 3; dir++) {
      SCOPED_TRACE(testing::Message() << c.nx << "x" << c.ny << "x" << c.nz << " rule " << c.bc << " along " << dir
                                      << " initn " << c.initn << " block " << c.block);
      const unsigned int lines = unsigned(c.nx * c.ny * c.nz / n[dir]);
      const unsigned int initn = c.initn ? c.initn : unsigned(n[dir]);
      const auto run = [&] {
        std::vector<float> d = vol;
        hipLaunchKernelGGL(DravelKernels::cubic_spline_deconvolution, dim3((lines + c.block - 1) / c.block),
                           dim3(c.block), 0, 0, d.data(), unsigned(c.nx), unsigned(c.ny), unsigned(c.nz), dir, initn,
                           c.bc, int(lines));
        EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
        return Outputs{d};
      };
      hipcpu::testing::SetBlockForms(false);
      const Outputs thread_by_thread = run();
      hipcpu::testing::SetBlockForms(true);
      for (unsigned int pool : {1u, 8u}) {
        SCOPED_TRACE(testing::Message() << "pool " << pool);
        hipcpu::testing::SetPoolThreads(pool);
        const Outputs block = run();
        ASSERT_EQ(block[0].size(), thread_by_thread[0].size());
        for (size_t i = 0; i < block[0].size(); i++) {
          if (std::isnan(block[0][i]) && std::isnan(thread_by_thread[0][i])) continue;
          uint32_t x, y;
          std::memcpy(&x, &block[0][i], 4);
          std::memcpy(&y, &thread_by_thread[0][i], 4);
          ASSERT_EQ(x, y) << "voxel " << i << ": " << block[0][i] << " against " << thread_by_thread[0][i];
        }
      }
    }
  }
}
