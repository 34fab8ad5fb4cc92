/*
 * Checks CubicSplineField where the answer can be worked out by hand: coefficient counts,
 * polynomials, single-voxel axes and positions off the grid. Coefficients are stored with x
 * fastest, and the first knot of an axis lies one spacing before voxel 0. Most tests vary the
 * field along x only and give y and z a single voxel, which still takes three coefficients each.
 * Value evaluates one position, Values the whole voxel grid, and the two are compared with each
 * other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "sarnet/splinefield.h"

namespace {

using SARNET::CubicSplineField;

TEST(CubicSplineField, CoefficientCountAndKnotSpacing)
{
  // The count is the number of spans, rounded up, plus 3. For 10 voxels at 4, the 9 steps need 3
  // spans, giving 6 coefficients and a spacing of 9 / 3 = 3. One voxel has no span and takes 3
  // coefficients whatever the spacing.
  const struct { unsigned int n, ksp, c; double s; } cases[] = {
    {1, 1, 3, 1.0}, {1, 5, 3, 1.0}, {2, 1, 4, 1.0}, {9, 4, 5, 4.0}, {10, 4, 6, 3.0},
    {6, 2, 6, 5.0 / 3.0}, {4, 3, 4, 3.0}, {64, 10, 10, 63.0 / 7.0}, {5, 100, 4, 4.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CubicSplineField::NCoef(c.n, c.ksp), c.c) << c.n << " " << c.ksp;
    EXPECT_DOUBLE_EQ(CubicSplineField::KnotSpacing(c.n, c.c), c.s) << c.n << " " << c.ksp;
    // the spacing never exceeds the one asked for
    if (c.n > 1) {
      EXPECT_LE(CubicSplineField::KnotSpacing(c.n, c.c), c.ksp);
    }
  }
  EXPECT_THROW(CubicSplineField::NCoef(0, 2), std::invalid_argument);
  EXPECT_THROW(CubicSplineField::NCoef(5, 0), std::invalid_argument);
}

// Coefficients f(knot position) for a polynomial f of x alone.
CubicSplineField field_in_x(unsigned int n, unsigned int ksp, double (*f)(double))
{
  const unsigned int c = CubicSplineField::NCoef(n, ksp);
  const double s = CubicSplineField::KnotSpacing(n, c);
  std::vector<float> coef;
  // The nine rows are equal and the spline weights across y and z sum to 1, so the field depends
  // on x alone.
  for (unsigned int z = 0; z < 3; z++)
    for (unsigned int y = 0; y < 3; y++)
      for (unsigned int i = 0; i < c; i++) coef.push_back(static_cast<float>(f((static_cast<double>(i) - 1.0) * s)));
  return CubicSplineField({{n, 1, 1}}, {{c, 3, 3}}, coef);
}

TEST(CubicSplineField, ReproducesConstantsLinesAndShiftedParabolas)
{
  const struct { unsigned int n, ksp; } grids[] = {{9, 4}, {10, 4}, {6, 2}, {2, 1}, {17, 5}};
  for (const auto& g : grids) {
    const CubicSplineField one = field_in_x(g.n, g.ksp, [](double) { return 3.5; });
    const CubicSplineField line = field_in_x(g.n, g.ksp, [](double x) { return 2.0 - 0.75 * x; });
    const CubicSplineField par = field_in_x(g.n, g.ksp, [](double x) { return x * x; });
    const double s = line.KnotSpacing(0);
    // Quarter steps also test positions between voxels, and 0.25 is exact in binary, so the loop
    // does reach the last voxel.
    for (double x = 0; x <= g.n - 1; x += 0.25) {
      EXPECT_NEAR(one.Value(x, 0, 0), 3.5, 1e-6) << x;
      EXPECT_NEAR(line.Value(x, 0, 0), 2.0 - 0.75 * x, 1e-5) << x;
      // a cubic B-spline with coefficients (knot)^2 gives x^2 + s^2 / 3
      EXPECT_NEAR(par.Value(x, 0, 0), x * x + s * s / 3.0, 1e-4) << x;
    }
  }
}

// The file format relies on this: reversing the coefficients along an axis
// reverses the field along it.
TEST(CubicSplineField, ReversingCoefficientsReversesTheField)
{
  // The 10 steps at spacing 3 need 4 spans, so there are 7 coefficients per row and the real
  // spacing is 2.5.
  const unsigned int n = 11, c = CubicSplineField::NCoef(n, 3);
  std::vector<float> a(c * 9), b(c * 9);
  for (unsigned int k = 0; k < 9; k++)
    for (unsigned int i = 0; i < c; i++) {
      a[k * c + i] = static_cast<float>(std::sin(1.3 * i + k));
      b[k * c + (c - 1 - i)] = a[k * c + i];
    }
  const CubicSplineField fa({{n, 1, 1}}, {{c, 3, 3}}, a), fb({{n, 1, 1}}, {{c, 3, 3}}, b);
  for (unsigned int x = 0; x < n; x++) EXPECT_NEAR(fa.Value(x, 0, 0), fb.Value(n - 1 - x, 0, 0), 1e-12) << x;
}

TEST(CubicSplineField, SingleVoxelAxisUsesThreeCoefficients)
{
  // along x: (1, 4, 1) / 6 weights of the three coefficients
  const CubicSplineField f({{1, 1, 1}}, {{3, 3, 3}}, std::vector<float>(27, 0.0f));
  EXPECT_EQ(f.Value(0, 0, 0), 0.0);
  std::vector<float> c(27, 0.0f);
  for (unsigned int i = 0; i < 3; i++) c[13 - 1 + i] = static_cast<float>(i + 1);  // centre row in y and z
  const CubicSplineField g({{1, 1, 1}}, {{3, 3, 3}}, c);
  // Only the centre row is nonzero, so y and z each contribute their middle weight 4/6: 2 * 4/9,
  // about 0.889.
  EXPECT_NEAR(g.Value(0, 0, 0), (1.0 + 4.0 * 2.0 + 3.0) / 6.0 * (4.0 / 6.0) * (4.0 / 6.0), 1e-12);
}

TEST(CubicSplineField, PositionsOutsideTheGridAreClamped)
{
  const CubicSplineField f = field_in_x(9, 4, [](double x) { return 1.0 + x; });
  EXPECT_EQ(f.Value(-3.0, 0, 0), f.Value(0, 0, 0));
  EXPECT_EQ(f.Value(12.0, 0, 0), f.Value(8, 0, 0));
  // NaN is treated like a position before the grid and gives the first voxel's value.
  EXPECT_EQ(f.Value(NAN, 0, 0), f.Value(0, 0, 0));
  EXPECT_EQ(f.Value(4, -1, 7), f.Value(4, 0, 0));
}

TEST(CubicSplineField, ValuesAreTheFieldAtEveryVoxelXFastest)
{
  const unsigned int n[3] = {4, 3, 5};
  const unsigned int c[3] = {CubicSplineField::NCoef(4, 2), CubicSplineField::NCoef(3, 1), CubicSplineField::NCoef(5, 3)};
  std::vector<float> coef(c[0] * c[1] * c[2]);
  for (size_t i = 0; i < coef.size(); i++) coef[i] = static_cast<float>(std::cos(0.7 * static_cast<double>(i)));
  const CubicSplineField f({{n[0], n[1], n[2]}}, {{c[0], c[1], c[2]}}, coef);
  const std::vector<float> v = f.Values();
  ASSERT_EQ(v.size(), 60u);
  // Voxel (1, 2, 3) is element (3 * 3 + 2) * 4 + 1 = 45.
  for (unsigned int z = 0; z < n[2]; z++)
    for (unsigned int y = 0; y < n[1]; y++)
      for (unsigned int x = 0; x < n[0]; x++)
        EXPECT_NEAR(v[(z * n[1] + y) * n[0] + x], f.Value(x, y, z), 1e-6) << x << "," << y << "," << z;
}

TEST(CubicSplineField, InconsistentGridsAreRefused)
{
  // In turn: too few coefficients for five voxels, four where a single voxel takes three, 35
  // values where 4 * 3 * 3 = 36 are needed, and an axis without voxels.
  EXPECT_THROW(CubicSplineField({{5, 1, 1}}, {{3, 3, 3}}, std::vector<float>(27)), std::invalid_argument);
  EXPECT_THROW(CubicSplineField({{1, 1, 1}}, {{4, 3, 3}}, std::vector<float>(36)), std::invalid_argument);
  EXPECT_THROW(CubicSplineField({{5, 1, 1}}, {{4, 3, 3}}, std::vector<float>(35)), std::invalid_argument);
  EXPECT_THROW(CubicSplineField({{0, 1, 1}}, {{3, 3, 3}}, std::vector<float>(27)), std::invalid_argument);
}

} // namespace
