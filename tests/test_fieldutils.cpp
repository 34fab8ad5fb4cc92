// Off-resonance fields as displacements: conversion, inversion along the
// phase-encode axis with its mask, and the Jacobian.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "DravelUtils.h"

using DRAVEL::AcqPara;
using DRAVEL::FieldUtils;

namespace {

AcqPara acq(double x, double y, double z, double T = 0.05)
{
  NEWMAT::ColumnVector pe(3);
  pe(1) = x; pe(2) = y; pe(3) = z;
  return AcqPara(pe, T);
}

using Fill = std::function<float(int64_t, int64_t, int64_t)>;

PELVAR::volume<float> vol3(int64_t nx, int64_t ny, int64_t nz, const Fill& f)
{
  PELVAR::volume<float> v(nx, ny, nz);
  for (int64_t k = 0; k < nz; k++) for (int64_t j = 0; j < ny; j++) for (int64_t i = 0; i < nx; i++) v(i, j, k) = f(i, j, k);
  return v;
}

// A three-component voxel displacement field whose component c holds f.
PELVAR::volume<float> dfield(int64_t nx, int64_t ny, int64_t nz, int c, const Fill& f)
{
  PELVAR::volume<float> d(nx, ny, nz, 3);
  for (int64_t k = 0; k < nz; k++) for (int64_t j = 0; j < ny; j++) for (int64_t i = 0; i < nx; i++) d(i, j, k, c) = f(i, j, k);
  return d;
}

const float marker = std::numeric_limits<float>::max();

} // namespace

TEST(FieldConversion, HzToVoxelsAndMillimetres)
{
  PELVAR::volume<float> hz = vol3(2, 3, 2, [](int64_t, int64_t, int64_t) { return 10.0f; });
  hz.setdims(2.0f, 2.5f, 3.0f);
  const AcqPara ap = acq(0, -1, 0);
  const PELVAR::volume<float> vox = FieldUtils::Hz2VoxelDisplacements(hz, ap);
  ASSERT_EQ(vox.tsize(), 3);
  EXPECT_FLOAT_EQ(vox.ydim(), 2.5f);
  for (int64_t k = 0; k < 2; k++) for (int64_t j = 0; j < 3; j++) for (int64_t i = 0; i < 2; i++) {
    EXPECT_EQ(vox(i, j, k, 0), 0.0f);
    EXPECT_FLOAT_EQ(vox(i, j, k, 1), -0.5f);
    EXPECT_EQ(vox(i, j, k, 2), 0.0f);
  }
  const PELVAR::volume<float> mm = FieldUtils::Hz2MMDisplacements(hz, ap);
  const PELVAR::volume<float> mm2 = FieldUtils::Voxel2MMDisplacements(vox);
  EXPECT_FLOAT_EQ(mm(1, 2, 1, 1), -1.25f);
  EXPECT_FLOAT_EQ(mm2(1, 2, 1, 1), -1.25f);
  EXPECT_EQ(mm2(1, 2, 1, 0), 0.0f);
}

TEST(FieldConversion, VoxelToMillimetresScalesEachAxisByItsVoxelSize)
{
  PELVAR::volume<float> d(2, 2, 2, 3);
  d.setdims(2.0f, 3.0f, 4.0f);
  d = 1.0f;
  const PELVAR::volume<float> mm = FieldUtils::Voxel2MMDisplacements(d);
  EXPECT_FLOAT_EQ(mm(1, 1, 1, 0), 2.0f);
  EXPECT_FLOAT_EQ(mm(0, 1, 0, 1), 3.0f);
  EXPECT_FLOAT_EQ(mm(1, 0, 1, 2), 4.0f);
  EXPECT_FLOAT_EQ(d(1, 1, 1, 0), 1.0f);  // input unchanged
}

// Expected inverse and mask of one phase-encode line of length 6, laid along x, y or z
// (two lines side by side along each other axis, all alike).
TEST(FieldInversion, LineCases)
{
  struct Case {
    const char* name;
    int axis;
    std::vector<float> f, inmask, inv, omask;
  } cases[] = {
    {"zero field", 0, {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}, {0, 1, 1, 1, 1, 1}},
    {"zero field, mask follows voxel i-1", 0, {0, 0, 0, 0, 0, 0}, {1, 0, 1, 1, 0, 1}, {0, 0, 0, 0, 0, 0}, {0, 1, 0, 1, 1, 0}},
    {"shift of two voxels", 0, {2, 2, 2, 2, 2, 2}, {1, 1, 1, 1, 1, 1}, {-2, -2, -2, -2, -2, -2}, {0, 0, 0, 1, 1, 1}},
    {"shift of minus one voxel", 0, {-1, -1, -1, -1, -1, -1}, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 0}},
    {"every position below zero", 0, {-10, -10, -10, -10, -10, -10}, {1, 1, 1, 1, 1, 1},
     {marker, marker, marker, marker, marker, marker}, {0, 0, 0, 0, 0, 0}},
    {"zero field along y", 1, {0, 0, 0, 0, 0, 0}, {1, 0, 1, 1, 0, 1}, {0, 0, 0, 0, 0, 0}, {0, 1, 0, 1, 1, 0}},
    {"shift of two voxels along y", 1, {2, 2, 2, 2, 2, 2}, {1, 1, 1, 1, 1, 1}, {-2, -2, -2, -2, -2, -2}, {0, 0, 0, 1, 1, 1}},
    {"stretch along z", 2, {-1, -0.5f, 0, 0.5f, 1, 1.5f}, {1, 1, 1, 1, 1, 1},
     {2.0f / 3, 1.0f / 3, 0, -1.0f / 3, -2.0f / 3, -1}, {1, 1, 1, 1, 1, 1}},
    {"every position below zero along z", 2, {-10, -10, -10, -10, -10, -10}, {1, 1, 1, 1, 1, 1},
     {marker, marker, marker, marker, marker, marker}, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const int64_t n = static_cast<int64_t>(c.f.size());
    const int64_t sz[3] = {c.axis == 0 ? n : 2, c.axis == 1 ? n : 2, c.axis == 2 ? n : 2};
    auto pos = [&c](int64_t i, int64_t j, int64_t k) { return c.axis == 0 ? i : (c.axis == 1 ? j : k); };
    const PELVAR::volume<float> d =
      dfield(sz[0], sz[1], sz[2], c.axis, [&](int64_t i, int64_t j, int64_t k) { return c.f[pos(i, j, k)]; });
    const PELVAR::volume<float> m = vol3(sz[0], sz[1], sz[2], [&](int64_t i, int64_t j, int64_t k) { return c.inmask[pos(i, j, k)]; });
    PELVAR::volume<float> om(sz[0], sz[1], sz[2]);
    om = 7.0f;
    const AcqPara ap = acq(c.axis == 0 ? 1 : 0, c.axis == 1 ? -1 : 0, c.axis == 2 ? 1 : 0);
    const PELVAR::volume<float> inv = FieldUtils::Invert3DDisplacementField(d, ap, m, om);
    for (int64_t k = 0; k < sz[2]; k++) for (int64_t j = 0; j < sz[1]; j++) for (int64_t i = 0; i < sz[0]; i++) {
      const int64_t p = pos(i, j, k);
      EXPECT_FLOAT_EQ(inv(i, j, k, c.axis), c.inv[p]) << c.name << " voxel " << p;
      for (int a = 0; a < 3; a++) {
        if (a != c.axis) {
          EXPECT_EQ(inv(i, j, k, a), 0.0f) << c.name;
        }
      }
      EXPECT_EQ(om(i, j, k), c.omask[p]) << c.name << " voxel " << p;
    }
  }
}

TEST(FieldInversion, SmoothFieldComposesToIdentity)
{
  const int64_t n = 40;
  auto f = [](double x) { return 3.0 * std::sin(2.0 * M_PI * x / 40.0); };  // |f'| < 1: invertible
  const PELVAR::volume<float> d = dfield(n, 1, 1, 0, [&](int64_t i, int64_t, int64_t) { return static_cast<float>(f(i)); });
  PELVAR::volume<float> om(n, 1, 1), m(n, 1, 1);
  m = 1.0f;
  const PELVAR::volume<float> inv = FieldUtils::Invert3DDisplacementField(d, acq(1, 0, 0), m, om);
  for (int64_t i = 0; i < n; i++) {
    if (om(i, 0, 0) == 0.0f) continue;
    const double x = i + inv(i, 0, 0, 0);  // the source position of target i
    EXPECT_NEAR(x + f(x), static_cast<double>(i), 0.02) << i;
  }
  EXPECT_GT(om.sum(), n - 8.0);
}

// The same rows along x, y and z give the same inverse and mask in their own axis order.
TEST(FieldInversion, PermutedPhaseEncodeAxes)
{
  const int64_t n = 7, m1 = 2, m2 = 3;
  auto f = [](int64_t p, int64_t a, int64_t b) { return static_cast<float>(0.8 * std::sin(0.9 * p + a) + 0.3 * b); };
  auto mk = [](int64_t p, int64_t a, int64_t) { return (p + a) % 4 == 1 ? 0.0f : 1.0f; };
  // Reference along x: (p, a, b) = (x, y, z).
  const PELVAR::volume<float> dx = dfield(n, m1, m2, 0, f);
  const PELVAR::volume<float> mx = vol3(n, m1, m2, mk);
  PELVAR::volume<float> ox(n, m1, m2);
  const PELVAR::volume<float> ix = FieldUtils::Invert3DDisplacementField(dx, acq(-1, 0, 0), mx, ox);

  struct Axis { int c; int64_t nx, ny, nz; AcqPara ap; } axes[] = {
    {1, m1, n, m2, acq(0, 1, 0)},
    {2, m2, m1, n, acq(0, 0, -1)},
  };
  for (const Axis& ax : axes) {
    // Map (p, a, b) of the reference to the voxel of this layout.
    auto at = [&](int64_t i, int64_t j, int64_t k, int64_t& p, int64_t& a, int64_t& b) {
      if (ax.c == 1) { p = j; a = i; b = k; } else { p = k; a = j; b = i; }
    };
    auto fl = [&](int64_t i, int64_t j, int64_t k) { int64_t p, a, b; at(i, j, k, p, a, b); return f(p, a, b); };
    auto ml = [&](int64_t i, int64_t j, int64_t k) { int64_t p, a, b; at(i, j, k, p, a, b); return mk(p, a, b); };
    const PELVAR::volume<float> d = dfield(ax.nx, ax.ny, ax.nz, ax.c, fl);
    PELVAR::volume<float> om(ax.nx, ax.ny, ax.nz);
    const PELVAR::volume<float> inv = FieldUtils::Invert3DDisplacementField(d, ax.ap, vol3(ax.nx, ax.ny, ax.nz, ml), om);
    ASSERT_EQ(inv.xsize(), ax.nx);
    ASSERT_EQ(om.zsize(), ax.nz);
    for (int64_t k = 0; k < ax.nz; k++) for (int64_t j = 0; j < ax.ny; j++) for (int64_t i = 0; i < ax.nx; i++) {
      int64_t p, a, b;
      at(i, j, k, p, a, b);
      EXPECT_EQ(inv(i, j, k, ax.c), ix(p, a, b, 0)) << "axis " << ax.c;
      EXPECT_EQ(inv(i, j, k, 0 == ax.c ? 1 : 0), 0.0f);
      EXPECT_EQ(om(i, j, k), ox(p, a, b)) << "axis " << ax.c;
    }
    // The output mask may be the input mask itself.
    PELVAR::volume<float> inout = vol3(ax.nx, ax.ny, ax.nz, ml);
    const PELVAR::volume<float> inv2 = FieldUtils::Invert3DDisplacementField(d, ax.ap, inout, inout);
    for (int64_t k = 0; k < ax.nz; k++) for (int64_t j = 0; j < ax.ny; j++) for (int64_t i = 0; i < ax.nx; i++) {
      EXPECT_EQ(inv2(i, j, k, ax.c), inv(i, j, k, ax.c)) << "axis " << ax.c << ", one mask";
      EXPECT_EQ(inout(i, j, k), om(i, j, k)) << "axis " << ax.c << ", one mask";
    }
  }
}

TEST(FieldJacobian, ZeroFieldAndRampAlongEachAxis)
{
  const int64_t n = 20;
  for (int c = 0; c < 3; c++) {
    const int64_t nx = c == 0 ? n : 3, ny = c == 1 ? n : 3, nz = c == 2 ? n : 3;
    const double pe[3] = {c == 0 ? 1.0 : 0.0, c == 1 ? -1.0 : 0.0, c == 2 ? 1.0 : 0.0};
    const AcqPara ap = acq(pe[0], pe[1], pe[2]);
    const PELVAR::volume<float> zero = dfield(nx, ny, nz, c, [](int64_t, int64_t, int64_t) { return 0.0f; });
    const PELVAR::volume<float> j0 = FieldUtils::GetJacobian(zero, ap);
    EXPECT_EQ(j0.tsize(), 1);
    EXPECT_EQ(j0.min(), 1.0f);
    EXPECT_EQ(j0.max(), 1.0f);
    const PELVAR::volume<float> rampf = dfield(nx, ny, nz, c, [c](int64_t i, int64_t j, int64_t k) {
      return 0.1f * static_cast<float>(c == 0 ? i : (c == 1 ? j : k));
    });
    const PELVAR::volume<float> jr = FieldUtils::GetJacobian(rampf, ap);
    for (int64_t p = 6; p < n - 6; p++) {
      const float v = c == 0 ? jr(p, 1, 1) : (c == 1 ? jr(1, p, 1) : jr(1, 1, p));
      EXPECT_NEAR(v, 1.1f, 1e-3f) << "axis " << c << " voxel " << p;
    }
  }
}

TEST(FieldRefusals, PhaseEncodeWithTwoComponents)
{
  // Acquisition parameters admit a second component below 1e-6.
  const AcqPara ap = acq(1e-7, 1, 0);
  const PELVAR::volume<float> d = dfield(3, 3, 3, 1, [](int64_t, int64_t, int64_t) { return 0.0f; });
  PELVAR::volume<float> m(3, 3, 3), om(3, 3, 3);
  m = 1.0f;
  struct Case { const char* msg; std::function<void()> call; } cases[] = {
    {"FieldUtils::InvertDisplacementField: Phase encode vector must have exactly one non-zero component",
     [&] { FieldUtils::Invert3DDisplacementField(d, ap, m, om); }},
    {"FieldUtils::GetJacobian: Phase encode vector must have exactly one non-zero component",
     [&] { FieldUtils::GetJacobian(d, ap); }},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    try {
      c.call();
      ADD_FAILURE() << "no error for " << c.msg;
    } catch (const DRAVEL::DravelException& e) {
      EXPECT_NE(std::string(e.what()).find("DravelUtils.cpp:::  static PELVAR::volume<float> DRAVEL::FieldUtils::"),
                std::string::npos) << e.what();
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(c.msg), std::string::npos) << printed;
  }
  // Conversion without a Jacobian accepts it and keeps both components.
  const PELVAR::volume<float> hz = vol3(2, 2, 2, [](int64_t, int64_t, int64_t) { return 100.0f; });
  const PELVAR::volume<float> vox = FieldUtils::Hz2VoxelDisplacements(hz, ap);
  EXPECT_NE(vox(0, 0, 0, 0), 0.0f);
  EXPECT_FLOAT_EQ(vox(0, 0, 0, 1), 5.0f);
}

// The inversion walks the masks with the field's lines: a mask of any other x, y or z
// size, or one without voxels, is refused before anything is written.
TEST(FieldRefusals, MasksOfAnotherSize)
{
  const AcqPara ap = acq(0, 1, 0);
  const PELVAR::volume<float> d = dfield(4, 3, 2, 1, [](int64_t, int64_t, int64_t) { return 0.5f; });
  PELVAR::volume<float> d1(4, 3, 2);
  const PELVAR::volume<float> good(4, 3, 2);
  const struct { const char* what; PELVAR::volume<float> m; } bad[] = {
    {"empty", PELVAR::volume<float>()},
    {"smaller along x", PELVAR::volume<float>(3, 3, 2)},
    {"larger along y", PELVAR::volume<float>(4, 4, 2)},
    {"smaller along z", PELVAR::volume<float>(4, 3, 1)},
    {"no time point", PELVAR::volume<float>(4, 3, 2, 0)},
  };
  for (const auto& b : bad) {
    for (const bool in : {true, false}) {
      for (const bool three : {true, false}) {
        const std::string fn = three ? "Invert3DDisplacementField" : "Invert1DDisplacementField";
        SCOPED_TRACE(std::string(b.what) + (in ? " inmask, " : " omask, ") + fn);
        PELVAR::volume<float> om(in ? good : b.m);
        if (!in) om = 7.0f;
        const PELVAR::volume<float> im(in ? b.m : good);
        testing::internal::CaptureStdout();
        try {
          if (three) FieldUtils::Invert3DDisplacementField(d, ap, im, om);
          else FieldUtils::Invert1DDisplacementField(d1, ap, im, om);
          ADD_FAILURE() << "no error";
        } catch (const DRAVEL::DravelException&) {
        }
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("FieldUtils::" + fn + ": " + (in ? "inmask" : "omask") +
                               " must have the x, y and z sizes of the field"), std::string::npos) << printed;
        if (!in && om.totalElements() > 0) {
          EXPECT_EQ(om.min(), 7.0f);
        }
      }
    }
  }
  // A mask of the field's x, y and z sizes with more time points than one is used as before.
  PELVAR::volume<float> om4(4, 3, 2, 2);
  const PELVAR::volume<float> im4(PELVAR::volume<float>(4, 3, 2, 2) + 1.0f);
  EXPECT_NO_THROW(FieldUtils::Invert3DDisplacementField(d, ap, im4, om4));
  EXPECT_EQ(om4(0, 0, 0, 0), 0.0f);
  EXPECT_EQ(om4(0, 2, 0, 0), 1.0f);
}

// Lines along y and z are inverted a whole run of x at a time, several lines side by
// side: the results and masks equal those of the same lines inverted one by one along x,
// bit for bit. Runs of 19 lines (two runs of lanes and a tail), fields that fold (the search
// jumps several samples), repeat values (equal neighbours, zero denominators), push whole
// lines out of the grid, hold NaN, infinities or -0, and masks with zeros and NaN.
TEST(FieldInversion, LinesSideBySideEqualTheLineFormBitForBit)
{
  const int64_t n = 13, w = 19, m = 3;
  const float vals[] = {-1.0f, 0.0f, 1.0f, 0.5f, -2.25f, 3.0f};
  auto f = [&](int64_t p, int64_t a, int64_t b) {
    const uint64_t h = static_cast<uint64_t>((p * 7 + a * 13 + b * 29) * 2654435761u) >> 7;
    if (a == 4) return 40.0f;                     // every sample beyond the end
    if (a == 7) return -40.0f;                    // every sample before the start
    if (a == 9 && p % 4 == 1) return std::numeric_limits<float>::quiet_NaN();
    if (a == 10 && p == 6) return std::numeric_limits<float>::infinity();
    if (a == 12 && p == 3) return -std::numeric_limits<float>::infinity();
    if (a == 14 && p % 2 == 0) return -0.0f;
    if (b == 1) return vals[h % 6];               // ties and zero denominators
    return static_cast<float>(2.5 * std::sin(1.7 * p + 0.9 * a) + 0.4 * b);  // folds
  };
  auto mk = [](int64_t p, int64_t a, int64_t b) {
    if ((p + a + b) % 5 == 2) return 0.0f;
    if ((p * a) % 9 == 4) return std::numeric_limits<float>::quiet_NaN();
    return 1.0f;
  };
  const PELVAR::volume<float> dx = vol3(n, w, m, f);
  PELVAR::volume<float> ox(n, w, m);
  const PELVAR::volume<float> ix = FieldUtils::Invert1DDisplacementField(dx, acq(1, 0, 0), vol3(n, w, m, mk), ox);
  // The inverse without its mask, in every slice, is the same bits; the result starts
  // out as NaN so that a sample left unwritten shows.
  auto unmasked = [](const PELVAR::volume<float>& d, const AcqPara& ap) {
    PELVAR::volume<float> id(d.xsize(), d.ysize(), d.zsize());
    id = std::numeric_limits<float>::quiet_NaN();
    FieldUtils::Invert1DDisplacementFieldInSlices(d, ap, std::vector<char>(static_cast<size_t>(d.zsize()), 1), id);
    return id;
  };
  {
    const PELVAR::volume<float> ux = unmasked(dx, acq(1, 0, 0));
    ASSERT_EQ(std::memcmp(ux.fbegin(), ix.fbegin(), sizeof(float) * static_cast<size_t>(ix.nvoxels())), 0)
      << "lines along x without the mask";
  }
  struct Axis { int c; int64_t nx, ny, nz; AcqPara ap; } axes[] = {
    {1, w, n, m, acq(0, -1, 0)},
    {2, w, m, n, acq(0, 0, 1)},
  };
  for (const Axis& ax : axes) {
    // (i, j, k) of this layout to (p, a, b) of the reference: x is always a.
    auto at = [&](int64_t i, int64_t j, int64_t k, int64_t& p, int64_t& a, int64_t& b) {
      a = i;
      if (ax.c == 1) { p = j; b = k; } else { p = k; b = j; }
    };
    auto fl = [&](int64_t i, int64_t j, int64_t k) { int64_t p, a, b; at(i, j, k, p, a, b); return f(p, a, b); };
    auto ml = [&](int64_t i, int64_t j, int64_t k) { int64_t p, a, b; at(i, j, k, p, a, b); return mk(p, a, b); };
    PELVAR::volume<float> om(ax.nx, ax.ny, ax.nz);
    const PELVAR::volume<float> inv =
      FieldUtils::Invert1DDisplacementField(vol3(ax.nx, ax.ny, ax.nz, fl), ax.ap, vol3(ax.nx, ax.ny, ax.nz, ml), om);
    // The same with the output mask written over the input one.
    PELVAR::volume<float> same = vol3(ax.nx, ax.ny, ax.nz, ml);
    const PELVAR::volume<float> inv2 = FieldUtils::Invert1DDisplacementField(vol3(ax.nx, ax.ny, ax.nz, fl), ax.ap, same, same);
    ASSERT_EQ(std::memcmp(inv2.fbegin(), inv.fbegin(), sizeof(float) * static_cast<size_t>(inv.nvoxels())), 0)
      << "axis " << ax.c << ", output mask over the input one";
    ASSERT_EQ(std::memcmp(same.fbegin(), om.fbegin(), sizeof(float) * static_cast<size_t>(om.nvoxels())), 0)
      << "axis " << ax.c << ", output mask over the input one";
    if (ax.c == 1) {
      // Lines along z do not lie in slices: only y has the mask-less form.
      const PELVAR::volume<float> uy = unmasked(vol3(ax.nx, ax.ny, ax.nz, fl), ax.ap);
      ASSERT_EQ(std::memcmp(uy.fbegin(), inv.fbegin(), sizeof(float) * static_cast<size_t>(inv.nvoxels())), 0)
        << "lines along y without the mask";
    }
    for (int64_t k = 0; k < ax.nz; k++) for (int64_t j = 0; j < ax.ny; j++) for (int64_t i = 0; i < ax.nx; i++) {
      int64_t p, a, b;
      at(i, j, k, p, a, b);
      const float got = inv(i, j, k), want = ix(p, a, b);
      ASSERT_EQ(std::memcmp(&got, &want, sizeof(float)), 0)
        << "axis " << ax.c << " at " << i << "," << j << "," << k << ": " << got << " vs " << want;
      const float gm = om(i, j, k), wm = ox(p, a, b);
      ASSERT_EQ(std::memcmp(&gm, &wm, sizeof(float)), 0) << "mask, axis " << ax.c << " at " << i << "," << j << "," << k;
    }
  }
}
