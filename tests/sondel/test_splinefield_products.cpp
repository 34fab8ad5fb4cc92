// Spline basis field: coefficient grid, field values, the products with images
// against a dense basis matrix, and the bending energy with its derivatives.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "orvik/SparseBFMatrix.h"
#include "sondel/splinefield.h"

namespace {

using SONDEL::splinefield;
using UV = std::vector<unsigned int>;

// The 7 x 6 x 5 grid of the tests: unequal voxel sizes and knot spacings, so that a
// swapped axis or a dropped scale shows.
const UV kSize{7, 6, 5};
const std::vector<double> kVox{2.0, 2.5, 3.0};
// In voxels, so the knots lie 4, 5 and 9 mm apart.
const UV kKsp{2, 2, 3};

// The 3 is the spline order, cubic. The thread count is a parameter so that results from different
// counts can be compared.
splinefield make_field(unsigned int nthr = 1)
{
  return splinefield(kSize, kVox, kKsp, 3, Utilities::NoOfThreads(static_cast<int>(nthr)));
}

// Filled with zeros, so that a caller can set a single voxel and have a unit image.
PELVAR::volume<float> grid_volume()
{
  PELVAR::volume<float> v(kSize[0], kSize[1], kSize[2]);
  v.setdims(static_cast<float>(kVox[0]), static_cast<float>(kVox[1]), static_cast<float>(kVox[2]));
  v = 0.0f;
  return v;
}

PELVAR::volume<float> image_of(double (*f)(int, int, int))
{
  PELVAR::volume<float> v = grid_volume();
  // The loop limits repeat kSize as plain numbers, here and in the tests below; a change of the
  // grid has to be made in each place.
  for (int z = 0; z < 5; z++)
    for (int y = 0; y < 6; y++)
      for (int x = 0; x < 7; x++) v(x, y, z) = static_cast<float>(f(x, y, z));
  return v;
}

// The partial mask drops the voxels where x + 2y + z is a multiple of 5, such as (0, 0, 0) and (1,
// 2, 0), so the gaps follow no axis.
PELVAR::volume<char> mask_of(bool all)
{
  PELVAR::volume<char> m(kSize[0], kSize[1], kSize[2]);
  for (int z = 0; z < 5; z++)
    for (int y = 0; y < 6; y++)
      for (int x = 0; x < 7; x++) m(x, y, z) = (all || (x + 2 * y + z) % 5 != 0) ? 1 : 0;
  return m;
}

// Dense J: column c is the field of unit coefficient c.
NEWMAT::Matrix dense_J()
{
  splinefield f = make_field();
  const int n = static_cast<int>(f.NCoef()), nv = static_cast<int>(f.NVox());
  NEWMAT::Matrix J(nv, n);
  for (int c = 1; c <= n; c++) {
    NEWMAT::ColumnVector e(n);
    e = 0.0;
    e(c) = 1.0;
    // f is reused for each column, and SetCoef replaces the whole set, so nothing of the previous
    // unit coefficient remains.
    f.SetCoef(e);
    PELVAR::volume<float> v = grid_volume();
    f.AsVolume(v, SONDEL::FIELD);
    // Rows follow the volume's storage order with x fastest: voxel (x, y, z) is row 1 + x + 7 * (y
    // + 6 * z). The matrix has 210 rows and 180 columns.
    for (int r = 1; r <= nv; r++) J(r, c) = v.fbegin()[r - 1];
  }
  return J;
}

// Dense J_d, row v from the product of the basis with an image that is 1 at voxel v.
NEWMAT::Matrix dense_Jd(const splinefield& f, const UV& d)
{
  const int n = static_cast<int>(f.NCoef()), nv = static_cast<int>(f.NVox());
  const PELVAR::volume<char> all = mask_of(true);
  PELVAR::volume<float> ones = grid_volume();
  ones = 1.0f;
  NEWMAT::Matrix Jd(nv, n);
  for (int r = 1; r <= nv; r++) {
    PELVAR::volume<float> e = grid_volume();
    e.nsfbegin()[r - 1] = 1.0f;
    // Jte gives the transposed basis times the product of the two images. With a unit image and
    // ones, that picks out the row of voxel r.
    const NEWMAT::ColumnVector row = f.Jte(d, e, ones, all);
    for (int c = 1; c <= n; c++) Jd(r, c) = row(c);
  }
  return Jd;
}

// Coefficients of a polynomial of degree 2 per axis in the knot positions: the field
// is then such a polynomial too, and central differences give its derivatives exactly.
NEWMAT::ColumnVector quadratic_coefs(const splinefield& f)
{
  NEWMAT::ColumnVector c(static_cast<int>(f.NCoef()));
  int i = 1;
  for (unsigned int z = 0; z < f.CoefSz_z(); z++)
    for (unsigned int y = 0; y < f.CoefSz_y(); y++)
      for (unsigned int x = 0; x < f.CoefSz_x(); x++) {
        // Knot positions in voxels, with the first knot one spacing before voxel 0. The spacing
        // stays as asked for, even where the spans overshoot the grid: along y the knots run from
        // -2 to 8 although the last voxel is 5.
        const double tx = (x - 1.0) * kKsp[0], ty = (y - 1.0) * kKsp[1], tz = (z - 1.0) * kKsp[2];
        c(i++) = 0.3 * tx * tx - 0.5 * tx * ty + 0.2 * ty * ty * tz + 0.7 * tz - 0.1 * tz * tz + 1.0;
      }
  return c;
}

// Diagonal matrix of a * b inside the mask and 0 outside, so that products with images become
// plain matrix products. The cast makes the multiplication run in double.
NEWMAT::Matrix diag_product(const PELVAR::volume<float>& a, const PELVAR::volume<float>& b,
                            const PELVAR::volume<char>& m)
{
  const int nv = static_cast<int>(a.nvoxels());
  NEWMAT::Matrix D(nv, nv);
  D = 0.0;
  for (int i = 0; i < nv; i++)
    if (m.fbegin()[i]) D(i + 1, i + 1) = static_cast<double>(a.fbegin()[i]) * b.fbegin()[i];
  return D;
}

// The tolerance is relative to the largest entry of B, but never less than tol itself, so matrices
// of small numbers are compared absolutely.
void expect_near(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B, double tol, const std::string& what)
{
  ASSERT_EQ(A.Nrows(), B.Nrows()) << what;
  ASSERT_EQ(A.Ncols(), B.Ncols()) << what;
  double scale = 0.0;
  for (int r = 1; r <= A.Nrows(); r++)
    for (int c = 1; c <= A.Ncols(); c++) scale = std::max(scale, std::fabs(B(r, c)));
  for (int r = 1; r <= A.Nrows(); r++)
    for (int c = 1; c <= A.Ncols(); c++)
      ASSERT_NEAR(A(r, c), B(r, c), tol * std::max(scale, 1.0)) << what << " at " << r << "," << c;
}

// The z * x term keeps fa from being a product of one function per axis, so mixed-up axes cannot
// cancel out.
double fa(int x, int y, int z) { return 1.0 + 0.3 * x - 0.2 * y + 0.15 * z * x + 0.05 * y * y; }
// Takes both signs, from 0.5 at voxel (0, 0, 0) to about -1.24 at (6, 0, 0), so the weights a * b
// are not all positive.
double fb(int x, int y, int z) { return std::cos(0.4 * x + 0.3 * y) + 0.1 * z - 0.5; }

TEST(SplineFieldGrid, CoefficientCountsPerAxis)
{
  const splinefield f = make_field();
  // (n - 1 + k - 1) / k + 3: 7 voxels at 2 -> 6, 6 at 2 -> 6, 5 at 3 -> 5
  EXPECT_EQ(f.CoefSz_x(), 6u);
  EXPECT_EQ(f.CoefSz_y(), 6u);
  EXPECT_EQ(f.CoefSz_z(), 5u);
  EXPECT_EQ(f.NCoef(), 180u);
  // the three-argument form: cubic, one thread
  const splinefield g(kSize, kVox, kKsp);
  EXPECT_EQ(g.NCoef(), 180u);
  EXPECT_EQ(g.Nthreads(), 1u);
}

TEST(SplineFieldGrid, RefusesBadArguments)
{
  // Refused in turn: a knot spacing of 0, an axis without voxels, spline order 2, one coefficient
  // fewer than the 180 needed, and a volume that is one slice short.
  EXPECT_THROW(splinefield(kSize, kVox, UV{2, 0, 3}), SONDEL::SondelException);
  EXPECT_THROW(splinefield(UV{7, 0, 5}, kVox, kKsp), SONDEL::SondelException);
  EXPECT_THROW(splinefield(kSize, kVox, kKsp, 2, Utilities::NoOfThreads(1)), SONDEL::SondelException);
  splinefield f = make_field();
  EXPECT_THROW(f.SetCoef(NEWMAT::ColumnVector(179)), SONDEL::SondelException);
  PELVAR::volume<float> wrong(7, 6, 4);
  EXPECT_THROW(f.AsVolume(wrong, SONDEL::FIELD), SONDEL::SondelException);
}

TEST(SplineFieldValues, ReproducesLinearFunctionsAndSparseJ)
{
  splinefield f = make_field();
  // Coefficients linear in the knot positions give that linear function at the voxels.
  NEWMAT::ColumnVector c(static_cast<int>(f.NCoef()));
  // Coefficients are numbered from 1 with x fastest, so one running index in this loop order fills
  // them correctly.
  int i = 1;
  for (unsigned int z = 0; z < f.CoefSz_z(); z++)
    for (unsigned int y = 0; y < f.CoefSz_y(); y++)
      for (unsigned int x = 0; x < f.CoefSz_x(); x++)
        c(i++) = 2.0 + 0.5 * (x - 1.0) * kKsp[0] - 0.25 * (y - 1.0) * kKsp[1] + 0.125 * (z - 1.0) * kKsp[2];
  f.SetCoef(c);
  PELVAR::volume<float> v = grid_volume();
  f.AsVolume(v, SONDEL::FIELD);
  for (int z = 0; z < 5; z++)
    for (int y = 0; y < 6; y++)
      for (int x = 0; x < 7; x++) EXPECT_NEAR(v(x, y, z), 2.0 + 0.5 * x - 0.25 * y + 0.125 * z, 1e-5);
  // The dense matrix was read from float volumes, which limits the comparison to about 1e-6.
  expect_near(f.J()->AsNEWMAT(), dense_J(), 1e-6, "J()");
}

TEST(SplineFieldProducts, JdEqualsCentralDifferencesOfTheField)
{
  splinefield f = make_field();
  f.SetCoef(quadratic_coefs(f));
  PELVAR::volume<float> v = grid_volume();
  f.AsVolume(v, SONDEL::FIELD);
  const NEWMAT::ColumnVector c = quadratic_coefs(f);
  for (unsigned int d = 0; d < 3; d++) {
    UV dv{0, 0, 0};
    dv[d] = 1;
    // The derivative field from the basis, per voxel step and not per mm, as the differences of v
    // below are.
    const NEWMAT::ColumnVector g = dense_Jd(f, dv) * c;
    // Central differences need a neighbour on both sides, so the outermost voxels are left out.
    for (int z = 1; z < 4; z++)
      for (int y = 1; y < 5; y++)
        for (int x = 1; x < 6; x++) {
          // A step of one voxel along axis d and none along the others. For a square the
          // difference is exact: ((x + 1)^2 - (x - 1)^2) / 2 = 2x.
          const int o[3] = {d == 0, d == 1, d == 2};
          const double cd = 0.5 * (v(x + o[0], y + o[1], z + o[2]) - v(x - o[0], y - o[1], z - o[2]));
          ASSERT_NEAR(g(1 + x + 7 * (y + 6 * z)), cd, 2e-4) << "axis " << d << " at " << x << "," << y << "," << z;
        }
  }
}

TEST(SplineFieldProducts, JteEqualsDenseProducts)
{
  const splinefield f = make_field();
  const NEWMAT::Matrix J = dense_J();
  const PELVAR::volume<float> a = image_of(fa), b = image_of(fb);
  for (bool all : {true, false}) {
    const PELVAR::volume<char> m = mask_of(all);
    const NEWMAT::Matrix D = diag_product(a, b, m);
    NEWMAT::ColumnVector e(static_cast<int>(f.NVox()));
    // Only the diagonal is needed here: e is the masked product image as a vector.
    for (int i = 1; i <= e.Nrows(); i++) e(i) = D(i, i);
    // the dense J comes from float volumes
    expect_near(f.Jte(a, b, m), J.t() * e, 1e-6, "Jte");
    for (const UV& d : {UV{1, 0, 0}, UV{0, 1, 0}, UV{0, 0, 1}, UV{0, 0, 0}}) {
      const NEWMAT::Matrix Jd = dense_Jd(f, d);
      // dense_Jd is itself made with Jte in double, so the tolerance can be tight. This shows that
      // Jte adds up over voxels; the central differences above are what tie the derivative to the
      // field.
      expect_near(f.Jte(d, a, b, m), Jd.t() * e, 1e-10, "Jte(d)");
    }
  }
  // the undifferentiated form of the dense J_d is J itself
  expect_near(dense_Jd(f, UV{0, 0, 0}), J, 1e-6, "J_(0,0,0)");
}

TEST(SplineFieldProducts, JtJEqualsDenseProductsInBothPrecisions)
{
  const splinefield f = make_field();
  const PELVAR::volume<float> a = image_of(fa), b = image_of(fb);
  const PELVAR::volume<char> m = mask_of(false);
  const NEWMAT::Matrix D = diag_product(a, b, m);
  // Covers equal derivatives, one side without a derivative, and two different axes. When d1 and
  // d2 differ the product is not symmetric, so exchanged sides show.
  const struct { UV d1, d2; } cases[] = {
    {UV{0, 0, 0}, UV{0, 0, 0}}, {UV{1, 0, 0}, UV{1, 0, 0}}, {UV{0, 1, 0}, UV{0, 1, 0}},
    {UV{0, 0, 1}, UV{0, 0, 1}}, {UV{0, 1, 0}, UV{0, 0, 0}}, {UV{0, 0, 0}, UV{1, 0, 0}}, {UV{0, 0, 1}, UV{0, 1, 0}},
  };
  for (const auto& cs : cases) {
    const NEWMAT::Matrix expect = dense_Jd(f, cs.d1).t() * D * dense_Jd(f, cs.d2);
    const std::string what = "d1 " + std::to_string(cs.d1[0]) + std::to_string(cs.d1[1]) + std::to_string(cs.d1[2]) +
                             " d2 " + std::to_string(cs.d2[0]) + std::to_string(cs.d2[1]) + std::to_string(cs.d2[2]);
    const auto Hd = f.JtJ(cs.d1, a, cs.d2, b, m, ORVIK::BFMatrixDoublePrecision);
    // The requested precision has to decide the element type that is stored, which equal values
    // alone would not prove.
    ASSERT_NE(std::dynamic_pointer_cast<ORVIK::SparseBFMatrix<double>>(Hd), nullptr);
    expect_near(Hd->AsMatrix(), expect, 1e-10, what);
    const auto Hf = f.JtJ(cs.d1, a, cs.d2, b, m, ORVIK::BFMatrixFloatPrecision);
    ASSERT_NE(std::dynamic_pointer_cast<ORVIK::SparseBFMatrix<float>>(Hf), nullptr);
    expect_near(Hf->AsMatrix(), expect, 1e-6, what + " (float)");
    // The form with a single derivative uses it on both sides, so it can only be compared when d1
    // equals d2.
    if (cs.d1 == cs.d2) expect_near(f.JtJ(cs.d1, a, b, m, ORVIK::BFMatrixDoublePrecision)->AsMatrix(), expect, 1e-10, what);
  }
  const NEWMAT::Matrix H = f.JtJ(a, b, m, ORVIK::BFMatrixDoublePrecision)->AsMatrix();
  expect_near(H, dense_J().t() * D * dense_J(), 1e-6, "JtJ undifferentiated");
  // Exact equality: mirrored entries have to hold the same bits, not just close values.
  for (int r = 1; r <= H.Nrows(); r++)
    for (int c = 1; c <= H.Ncols(); c++) ASSERT_EQ(H(r, c), H(c, r)) << "not symmetric at " << r << "," << c;
}

TEST(SplineFieldProducts, ThreadCountDoesNotChangeTheBits)
{
  const PELVAR::volume<float> a = image_of(fa), b = image_of(fb);
  const PELVAR::volume<char> m = mask_of(false);
  // A floating-point sum depends on the order of its terms, so equal bits mean that the thread
  // count does not change how each entry is summed. The derivative on one side only makes the
  // product unsymmetric, so the whole matrix is tested.
  const NEWMAT::Matrix H1 = make_field(1).JtJ(UV{0, 1, 0}, a, UV{0, 0, 0}, b, m, ORVIK::BFMatrixDoublePrecision)->AsMatrix();
  const NEWMAT::Matrix H4 = make_field(4).JtJ(UV{0, 1, 0}, a, UV{0, 0, 0}, b, m, ORVIK::BFMatrixDoublePrecision)->AsMatrix();
  for (int r = 1; r <= H1.Nrows(); r++)
    for (int c = 1; c <= H1.Ncols(); c++) ASSERT_EQ(H1(r, c), H4(r, c));
}

TEST(SplineFieldBendingEnergy, ZeroForZeroAndLinearFields)
{
  splinefield f = make_field();
  // No coefficients have been set yet, and such a field counts as zero.
  EXPECT_EQ(f.BendEnergy(), 0.0);
  NEWMAT::ColumnVector c(static_cast<int>(f.NCoef()));
  int i = 1;
  for (unsigned int z = 0; z < f.CoefSz_z(); z++)
    for (unsigned int y = 0; y < f.CoefSz_y(); y++)
      for (unsigned int x = 0; x < f.CoefSz_x(); x++) c(i++) = 5.0 + 3.0 * x - 2.0 * y + 4.0 * z;
  f.SetCoef(c);
  EXPECT_NEAR(f.BendEnergy(), 0.0, 1e-9);
  const NEWMAT::ColumnVector g = f.BendEnergyGrad();
  // The energy is a sum of squares and is at its minimum of 0 here, so its gradient has to vanish
  // too.
  for (int k = 1; k <= g.Nrows(); k++) ASSERT_NEAR(g(k), 0.0, 1e-9);
}

TEST(SplineFieldBendingEnergy, HalfSquareInMillimetresHasTheGridVolume)
{
  // f = x_mm^2 / 2 has f_xx = 1 and no other second derivative, so its energy is the
  // volume between the first and the last voxel centres; likewise along y and z, and
  // f = x_mm * y_mm gives 2 f_xy^2 = 2.
  const double volume = 6 * 2.0 * 5 * 2.5 * 4 * 3.0;
  const struct { double qx, qy, qz, xy; double energy; } cases[] = {
    {1, 0, 0, 0, volume}, {0, 1, 0, 0, volume}, {0, 0, 1, 0, volume}, {0, 0, 0, 1, 2.0 * volume},
  };
  for (const auto& cs : cases) {
    splinefield f = make_field();
    NEWMAT::ColumnVector c(static_cast<int>(f.NCoef()));
    int i = 1;
    for (unsigned int z = 0; z < f.CoefSz_z(); z++)
      for (unsigned int y = 0; y < f.CoefSz_y(); y++)
        for (unsigned int x = 0; x < f.CoefSz_x(); x++) {
          // Positions are in mm here, unlike in the tests above, because the energy is defined by
          // derivatives per mm.
          const double tx = (x - 1.0) * kKsp[0] * kVox[0], ty = (y - 1.0) * kKsp[1] * kVox[1];
          const double tz = (z - 1.0) * kKsp[2] * kVox[2];
          // Coefficients t^2 / 2 give the parabola plus a constant, s^2 / 6 for knot spacing s, or
          // 16 / 6 along x. The constant has no second derivative and leaves the energy as it is.
          c(i++) = 0.5 * (cs.qx * tx * tx + cs.qy * ty * ty + cs.qz * tz * tz) + cs.xy * tx * ty;
        }
    f.SetCoef(c);
    EXPECT_NEAR(f.BendEnergy(), cs.energy, 1e-9 * cs.energy) << cs.qx << cs.qy << cs.qz << cs.xy;
  }
}

TEST(SplineFieldBendingEnergy, GradientAndHessianEqualFiniteDifferences)
{
  splinefield f = make_field();
  NEWMAT::ColumnVector c(static_cast<int>(f.NCoef()));
  // Irregular values, so that no second derivative vanishes by symmetry.
  for (int i = 1; i <= c.Nrows(); i++) c(i) = std::sin(0.37 * i) + 0.01 * i;
  f.SetCoef(c);
  const NEWMAT::ColumnVector g = f.BendEnergyGrad();
  const NEWMAT::Matrix H = f.BendEnergyHess(ORVIK::BFMatrixDoublePrecision)->AsMatrix();
  // The energy is quadratic in the coefficients, so central differences have no truncation error
  // and the step need not be very small; a smaller one would only add rounding error.
  const double h = 1e-3;
  double gscale = 0.0;
  for (int i = 1; i <= g.Nrows(); i++) gscale = std::max(gscale, std::fabs(g(i)));
  // Each seventh coefficient is enough, 26 of the 180. As a row has 6 coefficients, the steps of 7
  // also move through the positions along x.
  for (int i = 1; i <= c.Nrows(); i += 7) {
    NEWMAT::ColumnVector cp = c, cm = c;
    cp(i) += h;
    cm(i) -= h;
    // f holds one coefficient set at a time, so the energy and gradient for the plus side have to
    // be taken before the minus side is set.
    f.SetCoef(cp);
    const double ep = f.BendEnergy();
    const NEWMAT::ColumnVector gp = f.BendEnergyGrad();
    f.SetCoef(cm);
    const double em = f.BendEnergy();
    const NEWMAT::ColumnVector gm = f.BendEnergyGrad();
    ASSERT_NEAR(g(i), (ep - em) / (2 * h), 1e-6 * gscale) << "gradient " << i;
    // One perturbed coefficient checks a whole column of the Hessian, since the gradient's change
    // covers all j.
    for (int j = 1; j <= c.Nrows(); j++) ASSERT_NEAR(H(j, i), (gp(j) - gm(j)) / (2 * h), 1e-6 * gscale) << j << "," << i;
  }
  // Puts back the coefficients for which H was computed before the other forms of the Hessian are
  // compared with it.
  f.SetCoef(c);
  for (int r = 1; r <= H.Nrows(); r++)
    for (int k = 1; k <= H.Ncols(); k++) ASSERT_EQ(H(r, k), H(k, r));
  expect_near(f.BendEnergyHessAsSpMat()->AsNEWMAT(), H, 1e-6, "as SpMat");
  // Single precision stores about seven digits, hence 1e-6 relative to the largest entry.
  expect_near(f.BendEnergyHess(ORVIK::BFMatrixFloatPrecision)->AsMatrix(), H, 1e-6, "float");
}

} // namespace
