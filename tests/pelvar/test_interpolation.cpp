#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "pelvar/interpolation.h"
#include "pelvar/pelvar.h"

using PELVAR::volume;

namespace {

volume<float> make_volume(int64_t nx, int64_t ny, int64_t nz, PELVAR::interpolation im, PELVAR::extrapolation em,
                          unsigned int seed = 1)
{
  volume<float> v(nx, ny, nz);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  float* p = v.nsfbegin();
  for (int64_t i = 0; i < v.nvoxels(); i++) p[i] = u(gen);
  v.setinterpolationmethod(im);
  v.setextrapolationmethod(em);
  return v;
}

// A smooth volume: sines along each axis, so that spline derivatives are meaningful.
volume<float> smooth_volume(int64_t n, PELVAR::interpolation im, PELVAR::extrapolation em)
{
  volume<float> v(n, n, n);
  for (int64_t k = 0; k < n; k++)
    for (int64_t j = 0; j < n; j++)
      for (int64_t i = 0; i < n; i++)
        v(i, j, k) = static_cast<float>(std::sin(0.3 * i) * std::cos(0.2 * j) + 0.5 * std::sin(0.25 * k + 0.1 * i));
  v.setinterpolationmethod(im);
  v.setextrapolationmethod(em);
  return v;
}

const PELVAR::extrapolation all_ext[] = {PELVAR::zeropad, PELVAR::constpad, PELVAR::extraslice, PELVAR::mirror,
                                         PELVAR::periodic};

} // namespace

TEST(Interpolation, TrilinearReproducesVoxelsAtIntegerPositions)
{
  for (auto em : all_ext) {
    const volume<float> v = make_volume(4, 3, 5, PELVAR::trilinear, em);
    for (int64_t k = 0; k < 5; k++)
      for (int64_t j = 0; j < 3; j++)
        for (int64_t i = 0; i < 4; i++) {
          const float ref = v(i, j, k);
          EXPECT_EQ(v.interpolate(i, j, k), ref);
          float dx, dy, dz;
          EXPECT_EQ(v.interp3partial(i, j, k, &dx, &dy, &dz), ref);
        }
  }
}

// Trilinear interpolation is exact for a function linear in each coordinate.
TEST(Interpolation, TrilinearIsExactForMultilinearData)
{
  volume<float> v(3, 4, 3);
  auto fn = [](double x, double y, double z) { return 1.0 + 2.0 * x - 3.0 * y + 0.5 * z + 0.25 * x * y * z; };
  for (int64_t k = 0; k < 3; k++)
    for (int64_t j = 0; j < 4; j++)
      for (int64_t i = 0; i < 3; i++) v(i, j, k) = static_cast<float>(fn(i, j, k));
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> ux(0.0f, 2.0f), uy(0.0f, 3.0f), uz(0.0f, 2.0f);
  for (int n = 0; n < 50; n++) {
    const float x = ux(gen), y = uy(gen), z = uz(gen);
    EXPECT_NEAR(v.interpolate(x, y, z), fn(x, y, z), 2e-5);
    float dx, dy, dz;
    EXPECT_NEAR(v.interp3partial(x, y, z, &dx, &dy, &dz), fn(x, y, z), 2e-5);
    EXPECT_NEAR(dx, 2.0 + 0.25 * std::floor(y) * z + 0.25 * (y - std::floor(y)) * z, 1e-3);
  }
}

// Analytic partials agree with central differences, for both methods, and the one-axis
// call gives the same value and partial as the three-axis call.
TEST(Interpolation, DerivativesMatchCentralDifferences)
{
  for (auto im : {PELVAR::trilinear, PELVAR::spline}) {
    const volume<float> v = smooth_volume(12, im, PELVAR::mirror);
    std::mt19937 gen(4);
    std::uniform_real_distribution<float> u(1.0f, 10.0f);
    int tested = 0;
    while (tested < 40) {
      float p[3] = {u(gen), u(gen), u(gen)};
      const float h = 1e-2f;
      // trilinear derivatives are only defined inside a cell
      bool ok = true;
      for (float c : p) ok = ok && (c - std::floor(c) > 2 * h) && (c - std::floor(c) < 1 - 2 * h);
      if (!ok) continue;
      tested++;
      float g[3];
      const float val = v.interp3partial(p[0], p[1], p[2], &g[0], &g[1], &g[2]);
      EXPECT_NEAR(val, v.interpolate(p[0], p[1], p[2]), 1e-6);
      for (int d = 0; d < 3; d++) {
        float a[3] = {p[0], p[1], p[2]}, b[3] = {p[0], p[1], p[2]};
        a[d] += h;
        b[d] -= h;
        const double fd = (v.interpolate(a[0], a[1], a[2]) - v.interpolate(b[0], b[1], b[2])) / (2.0 * h);
        EXPECT_NEAR(g[d], fd, im == PELVAR::trilinear ? 2e-4 : 2e-3) << "method " << im << " axis " << d;
        float g1 = 0.0f;
        EXPECT_EQ(v.interp1partial(p[0], p[1], p[2], d, &g1), val);
        EXPECT_EQ(g1, g[d]);
      }
    }
  }
}

TEST(Interpolation, SplineReproducesVoxelsAndConstants)
{
  for (auto em : {PELVAR::mirror, PELVAR::periodic}) {
    const volume<float> v = make_volume(16, 15, 17, PELVAR::spline, em);
    for (int64_t k = 0; k < 17; k += 4)
      for (int64_t j = 0; j < 15; j++)
        for (int64_t i = 0; i < 16; i++) EXPECT_NEAR(v.interpolate(i, j, k), v(i, j, k), 1e-5) << em;
  }
  for (auto em : all_ext) {
    volume<float> c(16, 16, 16);
    c = 2.5f;
    c.setinterpolationmethod(PELVAR::spline);
    c.setextrapolationmethod(em);
    float dx, dy, dz;
    EXPECT_NEAR(c.interp3partial(3.3f, 0.2f, 14.9f, &dx, &dy, &dz), 2.5f, 1e-5) << em;
    EXPECT_NEAR(dx, 0.0f, 1e-5);
    EXPECT_NEAR(dy, 0.0f, 1e-5);
    EXPECT_NEAR(dz, 0.0f, 1e-5);
  }
}

TEST(Interpolation, ExtrapolationRules)
{
  for (auto im : {PELVAR::trilinear, PELVAR::spline}) {
    const float x = 1.3f, y = 2.6f, z = 3.2f;
    {
      const volume<float> v = make_volume(16, 16, 16, im, PELVAR::periodic);
      EXPECT_NEAR(v.interpolate(x + 16, y, z), v.interpolate(x, y, z), 1e-5);
      EXPECT_NEAR(v.interpolate(x, y - 16, z), v.interpolate(x, y, z), 1e-5);
    }
    {
      const volume<float> v = make_volume(16, 16, 16, im, PELVAR::mirror);
      EXPECT_NEAR(v.interpolate(-x, y, z), v.interpolate(x, y, z), 1e-5);
      EXPECT_NEAR(v.interpolate(x, y, 30.0f - z), v.interpolate(x, y, z), 1e-5);  // mirrored about 15
      EXPECT_NEAR(v.interpolate(x, y, 30.0f + z), v.interpolate(x, y, z), 1e-5);  // and again about 0
      if (im == PELVAR::spline) {
        float d;
        v.interp1partial(0.0f, y, z, 0, &d);
        EXPECT_NEAR(d, 0.0f, 1e-5);
      }
    }
    {
      const volume<float> v = make_volume(16, 16, 16, im, PELVAR::extraslice);
      EXPECT_EQ(v.interpolate(-4.0f, y, 20.0f), v.interpolate(0.0f, y, 15.0f));
    }
    for (auto em : {PELVAR::zeropad, PELVAR::constpad}) {
      volume<float> v = make_volume(16, 16, 16, im, em);
      v.setpadvalue(7.0f);
      const float pad = em == PELVAR::zeropad ? 0.0f : 7.0f;
      EXPECT_EQ(v.interpolate(-2.0f, y, z), pad);
      EXPECT_EQ(v.interpolate(x, 16.5f, z), pad);
    }
  }
  // Trilinear with padding fades to the pad value between the edge and the next voxel.
  volume<float> v(2, 1, 1);
  v(0, 0, 0) = 4.0f;
  v(1, 0, 0) = 6.0f;
  v.setextrapolationmethod(PELVAR::constpad);
  v.setpadvalue(2.0f);
  EXPECT_FLOAT_EQ(v.interpolate(-0.5f, 0.0f, 0.0f), 3.0f);
  EXPECT_FLOAT_EQ(v.interpolate(1.25f, 0.0f, 0.0f), 5.0f);
}

// The cached coefficients follow every write to the voxels and every change of the
// extrapolation method.
TEST(Interpolation, SplineCacheFollowsWritesAndSettings)
{
  volume<float> v = make_volume(16, 16, 16, PELVAR::spline, PELVAR::mirror);
  const float before = v.interpolate(5.0f, 5.0f, 5.0f);
  EXPECT_TRUE(v.splines_valid());
  v(5, 5, 5) = 10.0f;
  EXPECT_FALSE(v.splines_valid());
  EXPECT_NEAR(v.interpolate(5.0f, 5.0f, 5.0f), 10.0f, 1e-5);
  v.nsfbegin()[5 + 16 * (5 + 16 * 5)] = -3.0f;
  EXPECT_NEAR(v.interpolate(5.0f, 5.0f, 5.0f), -3.0f, 1e-5);
  EXPECT_NE(before, -3.0f);

  const float m = v.interpolate(0.4f, 3.0f, 3.0f);
  v.setextrapolationmethod(PELVAR::periodic);
  const float p = v.interpolate(0.4f, 3.0f, 3.0f);
  EXPECT_NE(m, p);
  volume<float> w(v);
  w.setextrapolationmethod(PELVAR::periodic);
  EXPECT_EQ(p, w.interpolate(0.4f, 3.0f, 3.0f));
}

// Many threads sampling one fresh volume fill the cache once and read the same numbers.
TEST(Interpolation, ConcurrentSplineSamplingIsConsistent)
{
  const volume<float> v = make_volume(20, 18, 16, PELVAR::spline, PELVAR::mirror, 7);
  std::vector<float> pts(3 * 500);
  std::mt19937 gen(8);
  std::uniform_real_distribution<float> u(-2.0f, 19.0f);
  for (auto& p : pts) p = u(gen);
  volume<float> ref(v);
  std::vector<float> expected(500);
  for (int n = 0; n < 500; n++) expected[n] = ref.interpolate(pts[3 * n], pts[3 * n + 1], pts[3 * n + 2]);
  std::vector<std::vector<float>> got(8, std::vector<float>(500));
  std::vector<std::thread> th;
  for (int t = 0; t < 8; t++) {
    th.emplace_back([&, t]() {
      for (int n = 0; n < 500; n++) got[t][n] = v.interpolate(pts[3 * n], pts[3 * n + 1], pts[3 * n + 2]);
    });
  }
  for (auto& x : th) x.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(got[t], expected);
}

TEST(Interpolation, InvalidDerivativeAxis)
{
  const volume<float> v = make_volume(3, 3, 3, PELVAR::trilinear, PELVAR::mirror);
  float d;
  EXPECT_THROW(v.interp1partial(1.0f, 1.0f, 1.0f, 3, &d), PELVAR::PelvarException);
  EXPECT_THROW(v.interp1partial(1.0f, 1.0f, 1.0f, -1, &d), PELVAR::PelvarException);
}

namespace {

volume<float> ramp_volume(PELVAR::interpolation im, PELVAR::extrapolation own)
{
  volume<float> v(6, 5, 4);
  for (int64_t k = 0; k < 4; k++)
    for (int64_t j = 0; j < 5; j++)
      for (int64_t i = 0; i < 6; i++)
        v(i, j, k) = static_cast<float>(0.7 * i * i - 0.4 * j + 0.25 * k * j + std::sin(1.3 * i + k));
  v.setinterpolationmethod(im);
  v.setextrapolationmethod(own);
  return v;
}

} // namespace

// A per-call extrapolation record decides the boundary rule of the sample, whatever
// the volume's own method: sampling through the record must give what a volume set
// to that method gives, for values and derivatives, inside and outside the grid.
TEST(InterpolationSettings, RecordMethodOverridesTheVolumeMethod)
{
  struct Case { PELVAR::extrapolation own, rec; };
  const Case cases[] = {
    {PELVAR::zeropad, PELVAR::extraslice}, {PELVAR::mirror, PELVAR::extraslice}, {PELVAR::mirror, PELVAR::periodic},
    {PELVAR::periodic, PELVAR::mirror},    {PELVAR::extraslice, PELVAR::mirror}, {PELVAR::periodic, PELVAR::zeropad},
  };
  const float pts[][3] = {{-1.5f, 2.2f, 1.0f}, {0.3f, -0.7f, 2.5f}, {5.6f, 4.4f, 3.9f}, {2.5f, 2.0f, 1.5f},
                          {7.2f, 1.0f, -1.2f}};
  for (auto im : {PELVAR::trilinear, PELVAR::spline}) {
    for (const Case& c : cases) {
      const volume<float> v = ramp_volume(im, c.own);
      const volume<float> ref = ramp_volume(im, c.rec);
      const volume<float>::extrapparams ep(c.rec, false, false, false);
      for (const auto& p : pts) {
        float d[3], r[3];
        const float val = v.interp3partial(p[0], p[1], p[2], &d[0], &d[1], &d[2], ep);
        const float want = ref.interp3partial(p[0], p[1], p[2], &r[0], &r[1], &r[2]);
        EXPECT_FLOAT_EQ(val, want) << "im " << im << " own " << c.own << " rec " << c.rec << " x " << p[0];
        for (int a = 0; a < 3; a++) EXPECT_FLOAT_EQ(d[a], r[a]) << "axis " << a << " im " << im << " rec " << c.rec;
        EXPECT_FLOAT_EQ(v.interpolate(p[0], p[1], p[2], ep), want);
      }
    }
  }
}

// Threads sampling one volume through records of different methods at once get
// the same numbers as a single thread does.
TEST(InterpolationSettings, ConcurrentSamplingWithDifferentRecords)
{
  const volume<float> v = ramp_volume(PELVAR::spline, PELVAR::mirror);
  const PELVAR::extrapolation methods[] = {PELVAR::mirror, PELVAR::periodic, PELVAR::extraslice};
  std::vector<float> want(3 * 40);
  for (int m = 0; m < 3; m++) {
    const volume<float> ref = ramp_volume(PELVAR::spline, methods[m]);
    for (int s = 0; s < 40; s++) want[m * 40 + s] = ref.interpolate(-2.0f + 0.25f * s, 1.1f, 2.3f);
  }
  for (int rep = 0; rep < 20; rep++) {
    volume<float> w(v);  // fresh coefficients every round
    std::vector<float> got(want.size());
    std::vector<std::thread> th;
    for (int m = 0; m < 3; m++) {
      th.emplace_back([&, m]() {
        const volume<float>::extrapparams ep(methods[m], false, false, false);
        for (int s = 0; s < 40; s++) got[m * 40 + s] = w.interpolate(-2.0f + 0.25f * s, 1.1f, 2.3f, ep);
      });
    }
    for (auto& t : th) t.join();
    for (size_t i = 0; i < want.size(); i++) ASSERT_FLOAT_EQ(got[i], want[i]) << "round " << rep << " sample " << i;
  }
}

// A time-point view set to spline interpolation on its own (the settings are
// mutable on a const view) must not keep coefficients of voxels written since
// through its parent, whatever the parent's own interpolation method.
TEST(InterpolationSettings, ViewCoefficientsFollowWritesToTheParent)
{
  for (auto parent_im : {PELVAR::trilinear, PELVAR::spline}) {
    volume<float> v(5, 4, 3, 2);
    v.setinterpolationmethod(parent_im);
    const volume<float>& cv = v;
    const volume<float>& t1 = cv[1];
    t1.setinterpolationmethod(PELVAR::spline);
    EXPECT_FLOAT_EQ(cv[1].interpolate(2.0f, 1.0f, 1.0f), 0.0f);
    v(2, 1, 1, 1) = 3.0f;
    EXPECT_NEAR(cv[1].interpolate(2.0f, 1.0f, 1.0f), 3.0f, 1e-5) << "parent interpolation " << parent_im;
    float* p = v.nsfbegin();
    p[v.nvoxels() + 7] = -2.0f;  // voxel (2, 1, 0) of time point 1
    EXPECT_NEAR(cv[1].interpolate(2.0f, 1.0f, 0.0f), -2.0f, 1e-5) << "parent interpolation " << parent_im;
  }
}

// The row sampler resolves the coefficients once; every value (and value with partials)
// must equal the volume's own spline sample bit for bit, inside, at the edges and beyond, for every boundary rule
// and for short axes.
TEST(SplineSampler, EqualsVolumeInterpolateBitForBit)
{
  const PELVAR::extrapolation methods[] = {PELVAR::zeropad, PELVAR::constpad, PELVAR::extraslice, PELVAR::mirror,
                                           PELVAR::periodic};
  struct Size { int64_t nx, ny, nz; };
  const Size sizes[] = {{9, 7, 6}, {3, 2, 5}, {1, 6, 4}};
  for (const Size& sz : sizes)
    for (PELVAR::extrapolation em : methods) {
      volume<float> v = make_volume(sz.nx, sz.ny, sz.nz, PELVAR::spline, em, 7);
      v.setpadvalue(2.5f);
      const volume<float>::extrapparams ep;
      const PELVAR::SplineSampler<float> s(v, ep);
      std::mt19937 gen(3);
      std::uniform_real_distribution<float> u(-3.0f, 12.0f);
      for (int n = 0; n < 4000; n++) {
        const float x = u(gen), y = u(gen), z = u(gen);
        const float want = v.interpolate(x, y, z, ep), got = s.value(x, y, z);
        ASSERT_EQ(std::memcmp(&want, &got, sizeof(float)), 0)
          << "method " << em << " size " << sz.nx << " at " << x << ", " << y << ", " << z << ": " << got << " vs " << want;
        float wd[4], gd[4];
        wd[3] = v.interp3partial(x, y, z, &wd[0], &wd[1], &wd[2], ep);
        gd[3] = s.value3(x, y, z, &gd[0], &gd[1], &gd[2]);
        ASSERT_EQ(std::memcmp(wd, gd, sizeof(wd)), 0)
          << "partials, method " << em << " size " << sz.nx << " at " << x << ", " << y << ", " << z;
      }
      // Integer and half positions hit the window choice at its turning points.
      for (float x = -1.0f; x <= static_cast<float>(sz.nx); x += 0.5f) {
        const float want = v.interpolate(x, 1.0f, 0.5f, ep), got = s.value(x, 1.0f, 0.5f);
        ASSERT_EQ(std::memcmp(&want, &got, sizeof(float)), 0) << "method " << em << " at x " << x;
      }
    }
}

// The weights of a chunk of positions, formed side by side (four, two and one at a time),
// equal those of cubic_weights one position at a time, bit for bit: window starts, weights
// and their derivatives, for every length up to a chunk so that each lane width meets its
// tail, and at the positions where the window turns (integers and halves), at -0 and
// near the +-1e9 limit.
TEST(CubicWeightsRows, EqualTheWeightsOfSinglePositions)
{
  constexpr int C = PELVAR::interp_detail::spline_row_chunk;
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> u(-40.0f, 40.0f);
  const float special[] = {0.0f, -0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 2.5f, 3.0f - 1e-6f, 1e-30f, 99999.5f,
                           -12345.75f, 1e9f - 64.0f, -1e9f + 64.0f, 7.0f, 0.49999997f, -2.5f};
  for (int n = 1; n <= C; n++)
    for (int round = 0; round < 20; round++) {
      float p[C];
      for (int q = 0; q < n; q++) p[q] = round == 0 ? special[(q + n) % 16] : u(gen);
      int64_t start[C];
      float w[4][C], dw[4][C], w2[4][C];
      PELVAR::interp_detail::cubic_weights_rows(p, n, start, w, dw);
      int64_t start2[C];
      PELVAR::interp_detail::cubic_weights_rows(p, n, start2, w2, nullptr);
      for (int q = 0; q < n; q++) {
        int64_t s;
        float ws[4], dws[4];
        PELVAR::interp_detail::cubic_weights(p[q], s, ws, dws);
        ASSERT_EQ(start[q], s) << "n " << n << " at " << p[q];
        ASSERT_EQ(start2[q], s) << "n " << n << " at " << p[q];
        for (int t = 0; t < 4; t++) {
          ASSERT_EQ(std::memcmp(&w[t][q], &ws[t], sizeof(float)), 0) << "weight " << t << ", n " << n << " at " << p[q];
          ASSERT_EQ(std::memcmp(&w2[t][q], &ws[t], sizeof(float)), 0) << "weight " << t << ", n " << n << " at " << p[q];
          ASSERT_EQ(std::memcmp(&dw[t][q], &dws[t], sizeof(float)), 0)
            << "derivative " << t << ", n " << n << " at " << p[q];
        }
      }
    }
}

// Sampling many points at once gives what sampling them one at a time gives, bit for bit,
// values and partials, for every boundary rule: points inside, at and beyond the edges,
// NaN and far-away points among them, in runs longer than a chunk and of odd lengths.
TEST(SplineSamplerRows, EqualPointSamplesBitForBit)
{
  struct Size { int64_t nx, ny, nz; };
  const Size sizes[] = {{9, 7, 6}, {3, 2, 5}, {1, 6, 4}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Size& sz : sizes)
    for (PELVAR::extrapolation em : all_ext) {
      volume<float> v = make_volume(sz.nx, sz.ny, sz.nz, PELVAR::spline, em, 11);
      v.setpadvalue(-1.5f);
      const volume<float>::extrapparams ep;
      const PELVAR::SplineSampler<float> s(v, ep);
      std::mt19937 gen(9);
      std::uniform_real_distribution<float> u(-3.0f, 11.0f);
      for (int64_t n : {1, 3, 7, 32, 77}) {
        std::vector<float> x(n), y(n), z(n);
        for (int64_t q = 0; q < n; q++) { x[q] = u(gen); y[q] = u(gen); z[q] = u(gen); }
        if (n > 5) {
          x[1] = nan;
          y[2] = 3e9f;
          z[3] = -2e9f;
          x[4] = 0.0f; y[4] = 0.5f; z[4] = static_cast<float>(sz.nz - 1);
          x[5] = -0.0f; y[5] = static_cast<float>(sz.ny - 1); z[5] = 1.0f;
        }
        std::vector<float> val(n), v3(n), dx(n), dy(n), dz(n);
        s.values(x.data(), y.data(), z.data(), n, val.data());
        s.values3(x.data(), y.data(), z.data(), n, v3.data(), dx.data(), dy.data(), dz.data());
        for (int64_t q = 0; q < n; q++) {
          const float want = s.value(x[q], y[q], z[q]);
          ASSERT_EQ(std::memcmp(&want, &val[q], sizeof(float)), 0)
            << "method " << em << " size " << sz.nx << ", point " << q << " of " << n;
          float wd[4], gd[4] = {v3[q], dx[q], dy[q], dz[q]};
          wd[0] = s.value3(x[q], y[q], z[q], &wd[1], &wd[2], &wd[3]);
          ASSERT_EQ(std::memcmp(wd, gd, sizeof(wd)), 0)
            << "partials, method " << em << " size " << sz.nx << ", point " << q << " of " << n;
        }
      }
    }
}

// Trilinear sampling of a run of points equals sampling them one at a time, bit for bit,
// for every boundary rule: points inside, on the last grid line and beyond the edges,
// -0, NaN, infinite and far-away points among them, in runs of odd lengths and longer
// than a chunk, and on grids with an axis of one or two voxels.
TEST(TrilinearSamplerRows, EqualPointSamplesBitForBit)
{
  struct Size { int64_t nx, ny, nz; };
  const Size sizes[] = {{9, 7, 6}, {2, 3, 5}, {1, 6, 4}, {12, 11, 2}};
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (const Size& sz : sizes)
    for (PELVAR::extrapolation em : all_ext) {
      volume<float> v = make_volume(sz.nx, sz.ny, sz.nz, PELVAR::trilinear, em, 13);
      v.setpadvalue(-1.5f);
      const volume<float>::extrapparams ep;
      const PELVAR::TrilinearSampler<float> s(v, ep);
      std::mt19937 gen(17);
      std::uniform_real_distribution<float> u(-2.0f, 13.0f);
      for (int64_t n : {1, 7, 8, 9, 31, 33, 77}) {
        std::vector<float> x(n), y(n), z(n);
        for (int64_t q = 0; q < n; q++) { x[q] = u(gen); y[q] = u(gen); z[q] = u(gen); }
        if (n > 8) {
          x[1] = nan;
          y[2] = 3e9f;
          z[3] = -inf;
          x[4] = 0.0f; y[4] = 0.5f; z[4] = static_cast<float>(sz.nz - 1);
          x[5] = -0.0f; y[5] = static_cast<float>(sz.ny - 1) - 1e-6f; z[5] = 1.0f;
          x[6] = static_cast<float>(sz.nx - 1); y[6] = -1e-7f; z[6] = 0.25f;
          x[7] = 1e9f; y[7] = 1.0f; z[7] = 0.0f;
        }
        std::vector<float> val(n);
        s.values(x.data(), y.data(), z.data(), n, val.data());
        for (int64_t q = 0; q < n; q++) {
          const float want = s.value(x[q], y[q], z[q]);
          ASSERT_EQ(std::memcmp(&want, &val[q], sizeof(float)), 0)
            << "method " << em << " size " << sz.nx << "x" << sz.ny << "x" << sz.nz << ", point " << q << " of " << n
            << " at " << x[q] << ", " << y[q] << ", " << z[q] << ": " << val[q] << " vs " << want;
        }
      }
    }
}

// Rows of points whose windows mostly lie inside the grid (summed two to a vector) give the
// volume's own interpolate and interp3partial, bit for bit: rows of a slightly rotated grid
// with a displacement along y, runs of every length around a chunk and its groups of eight,
// windows inside the grid interleaved with edge windows, padded, NaN, infinite and far
// points at odd places (so that pairs form across them and one point is left alone), and
// integer and half positions where some weights are exactly 0. The volume has a block of
// zeros and a block of negative zeros beside negative values, where signed zeros show.
TEST(SplineSamplerRows, InGridWindowsEqualTheVolumeBitForBit)
{
  const int64_t nx = 14, ny = 12, nz = 11;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (PELVAR::extrapolation em : all_ext) {
    volume<float> v = make_volume(nx, ny, nz, PELVAR::spline, em, 23);
    for (int64_t k = 0; k < 5; k++)
      for (int64_t j = 0; j < 6; j++)
        for (int64_t i = 0; i < 7; i++) {
          v(i, j, k) = 0.0f;
          v(i + 7, j + 6, k + 6) = -0.0f;
          v(i, j + 6, k + 6) = -1.0f - 0.1f * static_cast<float>(i);
        }
    v.setpadvalue(3.25f);
    const volume<float>::extrapparams ep;
    const PELVAR::SplineSampler<float> s(v, ep);
    std::mt19937 gen(29);
    std::uniform_real_distribution<float> jitter(-0.3f, 0.3f);
    for (int64_t n : {1, 2, 3, 8, 9, 15, 31, 32, 33, 40, 65}) {
      for (int row = 0; row < 24; row++) {
        std::vector<float> x(n), y(n), z(n);
        // Rows across the whole grid, so that windows meet every edge.
        const float j0 = 0.2f + 0.45f * static_cast<float>(row), k0 = 0.15f + 0.42f * static_cast<float>(row);
        for (int64_t q = 0; q < n; q++) {
          const float i = -0.6f + 14.0f * static_cast<float>(q) / static_cast<float>(n);
          x[q] = i + 0.03f * j0 - 0.02f * k0;
          y[q] = j0 - 0.03f * i + 0.5f * std::sin(0.4f * i + 0.3f * k0);
          z[q] = k0 + 0.02f * i;
          if (row % 4 == 1) { x[q] = std::round(x[q]); y[q] = std::round(y[q] * 2.0f) * 0.5f; }
          if (row % 4 == 2) z[q] += jitter(gen);
        }
        if (n > 8 && row % 3 == 0) {
          x[1] = nan;
          y[3] = -0.0f;
          x[4] = 12.5f;            // window past the x edge
          z[6] = inf;
          x[7] = -0.7f;            // outside the grid
          y[n - 2] = 3e9f;
        }
        std::vector<float> val(n), v3(n), dx(n), dy(n), dz(n);
        s.values(x.data(), y.data(), z.data(), n, val.data());
        s.values3(x.data(), y.data(), z.data(), n, v3.data(), dx.data(), dy.data(), dz.data());
        for (int64_t q = 0; q < n; q++) {
          const float want = v.interpolate(x[q], y[q], z[q], ep);
          ASSERT_EQ(std::memcmp(&want, &val[q], sizeof(float)), 0)
            << "method " << em << ", point " << q << " of " << n << " at " << x[q] << ", " << y[q] << ", " << z[q]
            << ": " << val[q] << " vs " << want;
          float wd[4], gd[4] = {v3[q], dx[q], dy[q], dz[q]};
          wd[0] = v.interp3partial(x[q], y[q], z[q], &wd[1], &wd[2], &wd[3], ep);
          ASSERT_EQ(std::memcmp(wd, gd, sizeof(wd)), 0)
            << "partials, method " << em << ", point " << q << " of " << n << " at " << x[q] << ", " << y[q] << ", "
            << z[q] << ": " << gd[0] << " " << gd[1] << " " << gd[2] << " " << gd[3] << " vs " << wd[0] << " "
            << wd[1] << " " << wd[2] << " " << wd[3];
        }
      }
    }
  }
}
