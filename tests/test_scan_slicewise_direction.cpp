// Slice-wise resampling of a scan into model space moves every slice the way its
// group moved, with the right sign: each acquired slice k of group g holds the object
// at the model points that g's movement (and the field) carried into plane k.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "scan_geometry_fixture.h"

using namespace DRAVEL;
using namespace scan_geometry;

namespace {

// Value at plane q of the piecewise-linear profile through the samples (z, v); false
// when q is not bracketed by two samples.
bool LinearAt(std::vector<std::pair<double, double>> s, double q, double& v)
{
  std::sort(s.begin(), s.end());
  for (size_t n = 1; n < s.size(); n++) {
    if (s[n - 1].first <= q && q < s[n].first) {
      v = s[n - 1].second + (q - s[n - 1].first) * (s[n].second - s[n - 1].second) / (s[n].first - s[n - 1].first);
      return true;
    }
  }
  return false;
}

Vol Unwarp(const ECScan& s, Vol& mask, Susc susc = Susc())
{
  mask = Zeros();
  return s.GetUnwarpedIma(susc, mask);
}

} // namespace

// A group translated by +t mm along z has its slices at model z = k - t/zdim, so on an
// object that rises along z the resampled planes take values from above them.
TEST(ScanSliceWiseDirection, ZTranslationMovesSlicesDownBySignedAmount)
{
  struct Case {
    const char* name;
    std::array<double, NGRP> tz;  // mm per group
    double uniform_change;        // expected change of interior planes when all groups move alike
  } cases[] = {
    {"all groups +0.9 mm", {0.9, 0.9, 0.9, 0.9}, 4.0 * 0.3},
    {"all groups -0.9 mm", {-0.9, -0.9, -0.9, -0.9}, -4.0 * 0.3},
    {"group 1 alone +1.5 mm", {0, 1.5, 0, 0}, 0.0},
    {"groups apart", {0.6, -1.2, 2.1, 0}, 0.0},
  };
  const Vol ima = MakeVol([](double i, double j, double k) { return Object(i, j, k); });
  for (const Case& c : cases) {
    std::array<Move, NGRP> trace{};
    for (unsigned int g = 0; g < NGRP; g++) trace[g][2] = c.tz[g];
    const ECScan s = SliceScan(ima, Acq(0, 1, 0), trace, {0, 0, 0, 0});
    Vol mask;
    const Vol out = Unwarp(s, mask);
    for (int64_t j = 0; j < NY; j += 5) for (int64_t i = 0; i < NX; i += 3) {
      std::vector<std::pair<double, double>> col;
      for (int64_t k = 0; k < NZ; k++) col.push_back({k - c.tz[GroupOf(k)] / VZ, ima(i, j, k)});
      for (int64_t q = 1; q + 1 < NZ; q++) {
        double expected = 0.0;
        ASSERT_TRUE(LinearAt(col, static_cast<double>(q), expected)) << c.name;
        EXPECT_EQ(mask(i, j, q), 1.0f) << c.name << " plane " << q;
        EXPECT_NEAR(out(i, j, q), expected, 1e-3) << c.name << " at " << i << "," << j << "," << q;
        if (c.uniform_change != 0.0) {
          EXPECT_NEAR(out(i, j, q) - ima(i, j, q), c.uniform_change, 1e-3) << c.name;
        }
      }
    }
  }
}

// Movement within the slice plane leaves every sample in its own plane (z coordinate k)
// and moves the stack column (i, j) to the scan position F_g (x_i, y_j, z_k): translations
// shift it, a z rotation turns it about the centre of the grid.
TEST(ScanSliceWiseDirection, InPlaneMovementShiftsStackColumns)
{
  struct Case {
    const char* name;
    std::array<Move, NGRP> trace;
  } cases[] = {
    {"x translations", {{{1.3, 0, 0, 0, 0, 0}, {-2.2, 0, 0, 0, 0, 0}, {0.5, 0, 0, 0, 0, 0}, {3.0, 0, 0, 0, 0, 0}}}},
    {"y translations", {{{0, -1.6, 0, 0, 0, 0}, {0, 2.4, 0, 0, 0, 0}, {0, 0.7, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}}},
    {"z rotations and shifts",
     {{{0.4, -0.3, 0, 0, 0, 0.06}, {0, 0, 0, 0, 0, -0.05}, {-0.8, 0.9, 0, 0, 0, 0.03}, {0, 0, 0, 0, 0, -0.08}}}},
  };
  // The scan image is affine in its own voxel coordinates, so the in-plane samples are exact.
  const Vol ima = MakeVol([](double i, double j, double k) { return Object(i, j, k); });
  const double cx = (NX - 1) / 2.0 * VX, cy = (NY - 1) / 2.0 * VY;
  for (const Case& c : cases) {
    const ECScan s = SliceScan(ima, Acq(0, 1, 0), c.trace, {0, 0, 0, 0});
    Vol mask;
    const Vol out = Unwarp(s, mask);
    // Scan position of column (i, j) in slice k, rotation about z by rz about the centre.
    auto pos = [&](int64_t i, int64_t j, int64_t k, double& xx, double& yy) {
      const Move& m = c.trace[GroupOf(k)];
      const double x = i * VX - cx, y = j * VY - cy;
      xx = (std::cos(m[5]) * x - std::sin(m[5]) * y + cx + m[0]) / VX;
      yy = (std::sin(m[5]) * x + std::cos(m[5]) * y + cy + m[1]) / VY;
    };
    auto inside = [](double xx, double yy) { return xx > 1e-3 && xx < NX - 1 - 1e-3 && yy > 1e-3 && yy < NY - 1 - 1e-3; };
    int checked = 0;
    for (int64_t k = 0; k + 1 < NZ; k++) for (int64_t j = 0; j < NY; j++) for (int64_t i = 0; i < NX; i++) {
      double xx, yy, xn, yn;
      pos(i, j, k, xx, yy);
      pos(i, j, k + 1, xn, yn);
      // A plane takes its own sample and needs the one above it valid too.
      if (!inside(xx, yy) || !inside(xn, yn)) continue;
      ASSERT_EQ(mask(i, j, k), 1.0f) << c.name << " at " << i << "," << j << "," << k;
      EXPECT_NEAR(out(i, j, k), Object(xx, yy, static_cast<double>(k)), 1e-3) << c.name << " at " << i << "," << j << "," << k;
      checked++;
    }
    EXPECT_GT(checked, NX * NY * (NZ - 1) / 2) << c.name;
  }
}

// Tilted and moved slices: the scan is the affine object O seen through each group's
// movement, S(q) = O(F_g^-1 (q - d)) with d the field displacement; resampling it
// slice-wise must give O back wherever the stack covers the model voxel. Phase encoding
// along z puts the field displacement into the slice coordinate itself.
TEST(ScanSliceWiseDirection, AffineObjectRecoveredThroughMovedSlices)
{
  struct Case {
    const char* name;
    std::array<Move, NGRP> trace;
    AcqPara ap;
    double offset_hz;  // uniform EC field
  } cases[] = {
    {"x rotations", {{{0, 0, 0, 0.04, 0, 0}, {0, 0, 0, -0.03, 0, 0}, {0, 0, 0, 0.02, 0, 0}, {0, 0, 0, 0, 0, 0}}}, Acq(0, 1, 0), 0.0},
    {"y rotations", {{{0, 0, 0, 0, -0.05, 0}, {0, 0, 0, 0, 0.03, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0.04, 0}}}, Acq(0, 1, 0), 0.0},
    {"all six parameters",
     {{{0.5, -0.4, 0.6, 0.02, -0.03, 0.04}, {-0.7, 0.3, -0.9, -0.03, 0.02, -0.02},
       {0.2, 0.8, 1.2, 0.01, 0.04, 0.01}, {0, 0, 0, 0, 0, 0}}}, Acq(0, 1, 0), 0.0},
    // 8 Hz for 0.05 s is 0.4 voxel (1.2 mm) along +z.
    {"phase encoding along z, field and z translations",
     {{{0, 0, 0.3, 0, 0, 0}, {0, 0, -0.6, 0, 0, 0}, {0, 0, 0.9, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}}, Acq(0, 0, 1), 8.0},
    {"phase encoding along -z, field alone", {}, Acq(0, 0, -1), 8.0},
  };
  for (const Case& c : cases) {
    const double dz = c.ap.PhaseEncodeVector()(3) * T_RO * c.offset_hz * VZ;  // mm
    std::array<NEWMAT::Matrix, NGRP> inv;
    for (unsigned int g = 0; g < NGRP; g++) inv[g] = MoveMatrix(c.trace[g]).i();
    const Vol ima = MakeVol([&](double i, double j, double k) {
      std::array<double, 3> q = ToMM(i, j, k);
      q[2] -= dz;
      const std::array<double, 3> p = Apply(inv[GroupOf(static_cast<int64_t>(k))], q);
      return Object(p[0] / VX, p[1] / VY, p[2] / VZ);
    });
    const ECScan s = SliceScan(ima, c.ap, c.trace, {0, 0, 0, c.offset_hz});
    Vol mask;
    const Vol out = Unwarp(s, mask);
    int checked = 0;
    // The end planes take the nearest sample as it is when no sample lies beyond them.
    for (int64_t k = 1; k + 1 < NZ; k++) for (int64_t j = 0; j < NY; j++) for (int64_t i = 0; i < NX; i++) {
      if (mask(i, j, k) == 0.0f) continue;
      EXPECT_NEAR(out(i, j, k), Object(i, j, k), 2e-3) << c.name << " at " << i << "," << j << "," << k;
      checked++;
    }
    EXPECT_GT(checked, NX * NY * (NZ - 2) / 2) << c.name;
  }
}

// With trilinear slice-to-volume interpolation a prediction has no say: the result and
// its mask are those of the resampling without prediction. With spline interpolation the
// same prediction fills the gaps that the moved slices leave.
TEST(ScanSliceWiseDirection, PredictionIgnoredWithTrilinearInterpolation)
{
  const Vol ima = MakeVol([](double i, double j, double k) { return Object(i, j, k); });
  const std::array<Move, NGRP> trace = {{{0, 0, 0, 0, 0, 0}, {0, 0, 1.5, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 1.5, 0, 0, 0}}};
  ECScan s = SliceScan(ima, Acq(0, 1, 0), trace, {0, 0, 0, 0});
  const Vol pred = MakeVol([](double, double, double) { return 1000.0; });
  Vol m1 = Zeros(), m2 = Zeros();
  const Vol with = s.GetUnwarpedIma(Susc(), pred, m1);
  const Vol without = s.GetUnwarpedIma(Susc(), m2);
  for (int64_t k = 0; k < NZ; k++) for (int64_t j = 0; j < NY; j++) for (int64_t i = 0; i < NX; i++) {
    ASSERT_EQ(with(i, j, k), without(i, j, k)) << i << "," << j << "," << k;
    ASSERT_EQ(m1(i, j, k), m2(i, j, k)) << i << "," << j << "," << k;
  }
  s.SetPolation(PolationPara(PELVAR::trilinear, PELVAR::mirror, false, PELVAR::spline, 0.005));
  Vol m3 = Zeros(), m4 = Zeros();
  const Vol swith = s.GetUnwarpedIma(Susc(), pred, m3);
  const Vol swithout = s.GetUnwarpedIma(Susc(), m4);
  EXPECT_GT(std::fabs(swith(10, 9, 6) - swithout(10, 9, 6)), 1.0);
}
