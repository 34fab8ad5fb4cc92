// The Jacobian of a displacement field along the phase-encode axis equals 1 + the
// derivative of the full 3-D cubic spline through the field, evaluated at the grid
// points, on the faces of the grid as well as inside it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "DravelUtils.h"
#include "orvik/bexlor.h"

using DRAVEL::AcqPara;
using DRAVEL::FieldUtils;

namespace {

AcqPara acq(unsigned int axis)
{
  NEWMAT::ColumnVector pe(3);
  pe = 0.0;
  pe(static_cast<int>(axis) + 1) = axis == 1 ? -1.0 : 1.0;
  return AcqPara(pe, 0.05);
}

// 1 + d/d(axis) of the 3-D spline through component axis of d, its coefficients held
// as T between the passes along the axes.
template <class T>
PELVAR::volume<float> spline_reference(const PELVAR::volume<float>& d, unsigned int axis)
{
  const std::vector<unsigned int> dim = {static_cast<unsigned int>(d.xsize()), static_cast<unsigned int>(d.ysize()),
                                         static_cast<unsigned int>(d.zsize())};
  const std::vector<T> data(d.fbegin() + axis * d.nvoxels(), d.fbegin() + (axis + 1) * d.nvoxels());
  const BEXLOR::Bexlor<T> spl(data.data(), dim,
                                  std::vector<BEXLOR::ExtrapolationType>(3, BEXLOR::Mirror), 3, false,
                                  Utilities::NoOfThreads(1), 1e-8, false);
  PELVAR::volume<float> ref(d.xsize(), d.ysize(), d.zsize());
  for (unsigned int k = 0; k < dim[2]; k++)
    for (unsigned int j = 0; j < dim[1]; j++)
      for (unsigned int i = 0; i < dim[0]; i++)
        ref(i, j, k) = static_cast<float>(1.0 + static_cast<double>(spl.DerivXYZ(i, j, k, axis)));
  return ref;
}

// A smooth field of a few voxels that varies along every axis differently, with noise,
// so that the faces of every axis carry slope and curvature.
PELVAR::volume<float> field(int64_t nx, int64_t ny, int64_t nz, unsigned int axis, unsigned int seed)
{
  PELVAR::volume<float> d(nx, ny, nz, 3);
  d.setdims(2.0f, 2.5f, 3.0f);
  d = 0.0f;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-0.3f, 0.3f);
  for (int64_t k = 0; k < nz; k++)
    for (int64_t j = 0; j < ny; j++)
      for (int64_t i = 0; i < nx; i++)
        d(i, j, k, axis) = 2.0f * std::sin(0.4f * i + 0.1f) * std::cos(0.3f * j - 0.2f) + 0.15f * k * k / nz +
                           0.05f * i * j - 0.1f * j * k + u(gen);
  return d;
}

} // namespace

TEST(FieldJacobianSpline, EqualsTheThreeDimensionalSplineEverywhere)
{
  struct Case { int64_t nx, ny, nz; } cases[] = {
    {13, 9, 7},   // every axis long enough for a distinct interior
    {24, 5, 11},
    {6, 20, 3},
    {2, 7, 9},    // axes of two samples
    {9, 1, 6},    // a single row
    {1, 8, 1},
  };
  for (const Case& c : cases) {
    for (unsigned int axis = 0; axis < 3; axis++) {
      const PELVAR::volume<float> d = field(c.nx, c.ny, c.nz, axis, 7 + axis);
      const PELVAR::volume<float> jac = FieldUtils::GetJacobian(d, acq(axis));
      const PELVAR::volume<float> ref = spline_reference<float>(d, axis);
      const PELVAR::volume<float> exact = spline_reference<double>(d, axis);
      ASSERT_EQ(jac.tsize(), 1);
      ASSERT_EQ(jac.xsize(), c.nx);
      ASSERT_EQ(jac.zsize(), c.nz);
      EXPECT_FLOAT_EQ(jac.zdim(), 3.0f);
      for (int64_t k = 0; k < c.nz; k++)
        for (int64_t j = 0; j < c.ny; j++)
          for (int64_t i = 0; i < c.nx; i++)
          {
            ASSERT_NEAR(jac(i, j, k), ref(i, j, k), 1e-6)
              << c.nx << "x" << c.ny << "x" << c.nz << ", axis " << axis << " at " << i << "," << j << "," << k;
            // Within one unit in the last place of the spline with double coefficients.
            ASSERT_NEAR(jac(i, j, k), exact(i, j, k), 1.2e-7)
              << c.nx << "x" << c.ny << "x" << c.nz << ", axis " << axis << " at " << i << "," << j << "," << k;
          }
    }
  }
}

// A one-component field along each axis gives the Jacobian of the same field held as
// the phase-encode component of a displacement field.
TEST(FieldJacobianSpline, OneComponentFieldAlongEachAxis)
{
  for (unsigned int axis = 0; axis < 3; axis++) {
    const PELVAR::volume<float> d = field(10, 8, 6, axis, 3);
    PELVAR::volume<float> one(10, 8, 6);
    for (int64_t v = 0; v < one.nvoxels(); v++) one.nsfbegin()[v] = d.fbegin()[axis * d.nvoxels() + v];
    const PELVAR::volume<float> j1 = FieldUtils::GetJacobianFrom1DField(one, axis);
    const PELVAR::volume<float> j3 = FieldUtils::GetJacobian(d, acq(axis));
    for (int64_t v = 0; v < one.nvoxels(); v++) ASSERT_EQ(j1.fbegin()[v], j3.fbegin()[v]) << "axis " << axis;
  }
  EXPECT_THROW(FieldUtils::GetJacobianFrom1DField(PELVAR::volume<float>(3, 3, 3), 3), std::exception);
}

// Lines along y and z are taken a whole run of x at a time, with the face rows of the
// other axes summed per lane: the Jacobian along y (z) of a field equals bit for bit the
// Jacobian along x of the same field with its axes permuted so that the line runs along x
// and the other two axes keep their roles (y, z for lines along x; x, z for lines along y;
// x, y for lines along z), which is taken one line at a time. Axes long enough for interior
// lanes between the face rows and short ones; NaN and -0 in the field.
TEST(FieldJacobianSpline, RunsOfLinesEqualTheLineFormBitForBit)
{
  struct Case { int64_t n0, n1, n2; bool awkward; } cases[] = {
    {50, 47, 9, false}, {61, 5, 44, true}, {7, 3, 2, false}, {45, 1, 3, true},
  };
  for (const Case& c : cases) {
    // Line along the first size, then the two others in the order of their roles.
    PELVAR::volume<float> f(c.n0, c.n1, c.n2);
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> u(-0.3f, 0.3f);
    for (int64_t v = 0; v < f.nvoxels(); v++) f.nsfbegin()[v] = 2.0f * std::sin(0.05f * v) + u(gen);
    if (c.awkward) {
      f(1, 0, 0) = -0.0f;
      f(c.n0 / 2, 0, c.n2 - 1) = std::numeric_limits<float>::quiet_NaN();
    }
    const PELVAR::volume<float> ref = FieldUtils::GetJacobianFrom1DField(f, 0);
    for (unsigned int dir = 1; dir < 3; dir++) {
      // dir 1: (line, x, z) -> (x, y, z) = (b, a, c); dir 2: (line, x, y) -> (b, c, a).
      const int64_t nx = c.n1, ny = dir == 1 ? c.n0 : c.n2, nz = dir == 1 ? c.n2 : c.n0;
      PELVAR::volume<float> g(nx, ny, nz);
      for (int64_t k = 0; k < c.n2; k++)
        for (int64_t j = 0; j < c.n1; j++)
          for (int64_t i = 0; i < c.n0; i++) {
            if (dir == 1) g(j, i, k) = f(i, j, k);
            else g(j, k, i) = f(i, j, k);
          }
      const PELVAR::volume<float> jac = FieldUtils::GetJacobianFrom1DField(g, dir);
      for (int64_t k = 0; k < c.n2; k++)
        for (int64_t j = 0; j < c.n1; j++)
          for (int64_t i = 0; i < c.n0; i++) {
            const float want = ref(i, j, k), got = dir == 1 ? jac(j, i, k) : jac(j, k, i);
            ASSERT_EQ(std::memcmp(&got, &want, sizeof(float)), 0)
              << c.n0 << "x" << c.n1 << "x" << c.n2 << ", dir " << dir << " at " << i << "," << j << "," << k << ": "
              << got << " vs " << want;
          }
    }
  }
}
