/*
 * Checks the conversion between six movement parameters and a 4 x 4 rigid-body matrix in both
 * directions. MovePar2Matrix is tested first against points with known images and against the
 * properties of a rotation. expect_round_trip then passes its matrix to Matrix2MovePar and
 * compares both the parameters and a matrix rebuilt from them. Both functions also take a volume,
 * because rotations turn about the centre of its grid; the tests set only its size and voxel
 * dimensions.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "sarnet/sarnet_file_io.h"

namespace {

const double pi = 3.14159265358979323846;

// Translations come first, in mm, then the rotations about x, y and z in radians.
NEWMAT::ColumnVector params(double tx, double ty, double tz, double rx, double ry, double rz)
{
  NEWMAT::ColumnVector p(6);
  p(1) = tx; p(2) = ty; p(3) = tz; p(4) = rx; p(5) = ry; p(6) = rz;
  return p;
}

PELVAR::volume<float> grid(int64_t nx, int64_t ny, int64_t nz, float vx, float vy, float vz)
{
  PELVAR::volume<float> v(nx, ny, nz);
  v.setdims(vx, vy, vz);
  return v;
}

// A x for x = (x, y, z, 1)
std::array<double, 3> apply(const NEWMAT::Matrix& A, double x, double y, double z)
{
  std::array<double, 3> r;
  for (int i = 0; i < 3; i++) r[i] = A(i + 1, 1) * x + A(i + 1, 2) * y + A(i + 1, 3) * z + A(i + 1, 4);
  return r;
}

TEST(MovePar, ZeroParametersGiveTheIdentity)
{
  const auto v = grid(5, 6, 7, 1.5f, 2.0f, 2.5f);
  const NEWMAT::Matrix A = SARNET::MovePar2Matrix(params(0, 0, 0, 0, 0, 0), v);
  ASSERT_EQ(A.Nrows(), 4);
  ASSERT_EQ(A.Ncols(), 4);
  // Exact comparison holds because the sine of 0 is 0 and the cosine is 1 without rounding.
  for (int r = 1; r <= 4; r++)
    for (int c = 1; c <= 4; c++) EXPECT_EQ(A(r, c), r == c ? 1.0 : 0.0);
}

TEST(MovePar, TranslationsAreInMillimetres)
{
  // Voxel sizes other than 1 expose a translation taken in voxels: 1.5 mm would turn into 0.75
  // along x.
  const auto v = grid(4, 4, 4, 2.0f, 3.0f, 4.0f);
  const NEWMAT::Matrix A = SARNET::MovePar2Matrix(params(1.5, -2, 0.25, 0, 0, 0), v);
  EXPECT_EQ(A(1, 4), 1.5);
  EXPECT_EQ(A(2, 4), -2.0);
  EXPECT_EQ(A(3, 4), 0.25);
}

TEST(MovePar, RotationTurnsAboutTheCentreOfTheMillimetreGrid)
{
  const struct { int64_t n[3]; float v[3]; } grids[] = {{{5, 6, 7}, {1.5f, 2.0f, 2.5f}}, {{64, 64, 1}, {2, 2, 2}}};
  for (const auto& g : grids) {
    const auto v = grid(g.n[0], g.n[1], g.n[2], g.v[0], g.v[1], g.v[2]);
    // The centre lies halfway between the first and last voxel centres: (3, 5, 7.5) mm for the
    // first grid. A single slice puts it at z = 0.
    const double c[3] = {(g.n[0] - 1) / 2.0 * g.v[0], (g.n[1] - 1) / 2.0 * g.v[1], (g.n[2] - 1) / 2.0 * g.v[2]};
    const NEWMAT::Matrix A = SARNET::MovePar2Matrix(params(0, 0, 0, 0.3, -0.2, 0.7), v);
    const auto r = apply(A, c[0], c[1], c[2]);
    for (int d = 0; d < 3; d++) EXPECT_NEAR(r[d], c[d], 1e-12);
    // voxel 0 is moved
    const auto o = apply(A, 0, 0, 0);
    // Without this check a matrix that ignores the rotations would pass, since it also keeps the
    // centre in place.
    EXPECT_GT(std::fabs(o[0]) + std::fabs(o[1]) + std::fabs(o[2]), 0.1);
  }
}

TEST(MovePar, RotationsApplyAboutXThenYThenZ)
{
  const auto v = grid(1, 1, 1, 1, 1, 1);  // centre at the origin
  const struct { double r[3]; double in[3]; double out[3]; } cases[] = {
    {{pi / 2, 0, 0}, {0, 1, 0}, {0, 0, 1}},   // about x: y -> z
    {{0, pi / 2, 0}, {0, 0, 1}, {1, 0, 0}},   // about y: z -> x
    {{0, 0, pi / 2}, {1, 0, 0}, {0, 1, 0}},   // about z: x -> y
    // x first, then z: y -> z -> z; the other order would give y -> -x -> -x
    {{pi / 2, 0, pi / 2}, {0, 1, 0}, {0, 0, 1}},
    // x first, then y: y -> z -> x
    {{pi / 2, pi / 2, 0}, {0, 1, 0}, {1, 0, 0}},
    // y first, then z: z -> x -> y
    {{0, pi / 2, pi / 2}, {0, 0, 1}, {0, 1, 0}},
  };
  for (const auto& c : cases) {
    const NEWMAT::Matrix A = SARNET::MovePar2Matrix(params(0, 0, 0, c.r[0], c.r[1], c.r[2]), v);
    const auto o = apply(A, c.in[0], c.in[1], c.in[2]);
    // Not an exact comparison: pi / 2 is rounded, so its cosine is a tiny number instead of 0.
    for (int d = 0; d < 3; d++) EXPECT_NEAR(o[d], c.out[d], 1e-12) << c.r[0] << " " << c.r[1] << " " << c.r[2];
  }
}

TEST(MovePar, MatrixIsARigidBodyTransform)
{
  const auto v = grid(10, 12, 9, 1.7f, 1.7f, 3.0f);
  const NEWMAT::Matrix A = SARNET::MovePar2Matrix(params(3, -4, 5, 0.4, -1.1, 2.9), v);
  for (int i = 1; i <= 3; i++)
    for (int j = 1; j <= 3; j++) {
      // Dot product of columns i and j; a rotation has columns of length 1 at right angles to each
      // other.
      double d = 0;
      for (int k = 1; k <= 3; k++) d += A(k, i) * A(k, j);
      EXPECT_NEAR(d, i == j ? 1.0 : 0.0, 1e-14);
    }
  // A reflection also has orthonormal columns, but its determinant is -1.
  const double det = A(1, 1) * (A(2, 2) * A(3, 3) - A(2, 3) * A(3, 2)) - A(1, 2) * (A(2, 1) * A(3, 3) - A(2, 3) * A(3, 1)) +
                     A(1, 3) * (A(2, 1) * A(3, 2) - A(2, 2) * A(3, 1));
  EXPECT_NEAR(det, 1.0, 1e-14);
  for (int c = 1; c <= 3; c++) EXPECT_EQ(A(4, c), 0.0);
  EXPECT_EQ(A(4, 4), 1.0);
}

void expect_round_trip(const NEWMAT::ColumnVector& p, const PELVAR::volume<float>& v, double tol)
{
  const NEWMAT::Matrix A = SARNET::MovePar2Matrix(p, v);
  // The result is a 6 x 1 Matrix, not a ColumnVector, hence the two indices below.
  const NEWMAT::Matrix q = SARNET::Matrix2MovePar(A, v);
  ASSERT_EQ(q.Nrows(), 6);
  ASSERT_EQ(q.Ncols(), 1);
  for (int i = 1; i <= 6; i++)
    EXPECT_NEAR(q(i, 1), p(i), tol) << "parameter " << i << " of (" << p(1) << ", " << p(2) << ", " << p(3) << ", "
                                    << p(4) << ", " << p(5) << ", " << p(6) << ")";
  // The rebuilt matrix is held to a fixed tolerance, even where the caller allows the single
  // parameters a larger error.
  const NEWMAT::Matrix B = SARNET::MovePar2Matrix(q, v);
  for (int r = 1; r <= 4; r++)
    for (int c = 1; c <= 4; c++) EXPECT_NEAR(B(r, c), A(r, c), 1e-12);
}

TEST(MovePar, Matrix2MoveParInvertsRandomParameters)
{
  std::mt19937 gen(20261221);
  // The angles (rx, ry, rz) and (rx + pi, pi - ry, rz + pi) give the same rotation. Keeping ry
  // within a quarter turn leaves one answer to recover, and the small margins keep the angles off
  // the ends of their ranges, where they could wrap.
  std::uniform_real_distribution<double> t(-20, 20), half(-pi / 2 + 1e-6, pi / 2 - 1e-6), full(-pi + 1e-9, pi - 1e-9);
  const PELVAR::volume<float> grids[] = {grid(64, 64, 40, 2, 2, 2.5f), grid(7, 8, 1, 1.25f, 3, 4)};
  for (const auto& v : grids)
    for (int i = 0; i < 500; i++) expect_round_trip(params(t(gen), t(gen), t(gen), full(gen), half(gen), full(gen)), v, 1e-9);
}

TEST(MovePar, Matrix2MoveParInvertsRotationsCloseToAQuarterTurn)
{
  const auto v = grid(30, 20, 10, 2, 2, 3);
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> small(-0.5, 0.5);
  for (double eps : {1e-2, 1e-4, 1e-6}) {
    for (double sgn : {1.0, -1.0}) {
      // q stops eps short of a quarter turn, so cos(q) is about eps. The tolerance for a y
      // rotation thus grows from 1e-11 at eps = 1e-2 to 1e-7 at 1e-6.
      const double q = sgn * (pi / 2 - eps);
      for (int i = 0; i < 20; i++) {
        const double a = small(gen), b = small(gen);
        // the y rotation near a quarter turn is where the other two angles become
        // hard to separate: their accuracy falls with cos(ry)
        expect_round_trip(params(1, 2, 3, a, q, b), v, 1e-13 / eps);
        // With q about x or z the y rotation stays within 0.5, its cosine is far from 0, and a
        // fixed tolerance will do.
        expect_round_trip(params(1, 2, 3, q, a, b), v, 1e-10);
        expect_round_trip(params(1, 2, 3, a, b, q), v, 1e-10);
      }
    }
  }
}

TEST(MovePar, WrongSizesAreRefused)
{
  const auto v = grid(3, 3, 3, 1, 1, 1);
  NEWMAT::ColumnVector five(5);
  EXPECT_THROW(SARNET::MovePar2Matrix(five, v), SARNET::SarnetFileIOException);
  NEWMAT::Matrix m33(3, 3);
  EXPECT_THROW(SARNET::Matrix2MovePar(m33, v), SARNET::SarnetFileIOException);
}

} // namespace
