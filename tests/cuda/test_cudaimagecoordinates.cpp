// Device coordinate sets: the implicit grid, affine and per-slice transforms against
// the host coordinate set bit for bit, differences, refusals that change nothing,
// and the text dump.
#include <gtest/gtest.h>

#include <armadillo>

#include <cmath>
#include <string>
#include <vector>

#include "ImageCoordinates.h"
#include "cuda/CudaVolume.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "hipcpu_test_fixture.h"
#include "orvik/asciimatrix.h"
#include "test_util.h"

using DRAVEL::CudaImageCoordinates;
using DRAVEL::CudaVolume;
using DRAVEL::CudaVolume4D;

namespace {

class CudaImageCoordinatesTest : public test_util::StandInTest {};

// An affine with no exact float entries, so that any change of rounding shows.
NEWMAT::Matrix affine(double s)
{
  // s is added to A(1, 1) and to the z shift, taken from the x shift, and scales A(2, 3), so that
  // each slice can get a matrix of its own. With s = 0.3 the first row is 1.28, -0.13, 0.071,
  // 1.07. The last row stays 0 0 0 1 for any s.
  NEWMAT::Matrix A(4, 4);
  const double v[16] = {0.98 + s, -0.13, 0.071, 1.37 - s, 0.11, 1.03, -0.052 * s, -2.21,
                        -0.07,    0.049, 0.97,  0.63 + s, 0.0,  0.0,  0.0,        1.0};
  // v is laid out row by row and counted from 0, NEWMAT counts from 1: A(2, 4) takes v[4 * 1 + 3]
  // = -2.21.
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++) A(r + 1, c + 1) = v[4 * r + c];
  return A;
}

// One row per point with x, y and z in columns 1 to 3, the layout AsMatrix gives for a device set,
// so that the two can be compared element by element.
NEWMAT::Matrix host_points(const DRAVEL::ImageCoordinates& c)
{
  NEWMAT::Matrix M(int(c.N()), 3);
  for (unsigned int r = 0; r < c.N(); r++) {
    M(int(r) + 1, 1) = c.x(r);
    M(int(r) + 1, 2) = c.y(r);
    M(int(r) + 1, 3) = c.z(r);
  }
  return M;
}

// Every element, exactly (NEWMAT holds the floats widened to double).
void expect_same_bits(const NEWMAT::Matrix& a, const NEWMAT::Matrix& b)
{
  // The sizes are checked first because the loop reads b with the row and column numbers of a. A
  // failed ASSERT leaves only this helper; the calling test goes on with its next statement.
  ASSERT_EQ(a.Nrows(), b.Nrows());
  ASSERT_EQ(a.Ncols(), b.Ncols());
  for (int r = 1; r <= a.Nrows(); r++)
    for (int c = 1; c <= a.Ncols(); c++) ASSERT_EQ(a(r, c), b(r, c)) << "row " << r << " col " << c;
}

TEST_F(CudaImageCoordinatesTest, ImplicitAndStoredGridsHoldTheVoxelIndices)
{
  NEWMAT::Matrix I(4, 4);
  I = 0.0;
  for (int d = 1; d <= 4; d++) I(d, d) = 1.0;
  // The two ways to hold the grid: with true the coordinates are written at construction, with
  // false they are implied by the voxel index until a transform makes them explicit. The identity
  // below forces that step without moving a point.
  CudaImageCoordinates stored(3, 2, 5, true), implicit(3, 2, 5, false);
  implicit.Transform(I);
  for (const CudaImageCoordinates* c : {&stored, &implicit}) {
    const NEWMAT::Matrix M = c->AsMatrix();
    ASSERT_EQ(M.Nrows(), 30);
    // x runs fastest and z slowest: 2 + 3 * (1 + 2 * 4) = 29, which is row 30 in NEWMAT's count.
    EXPECT_EQ(M(30, 1), 2.0);  // element 29 is voxel (2, 1, 4)
    EXPECT_EQ(M(30, 2), 1.0);
    EXPECT_EQ(M(30, 3), 4.0);
    expect_same_bits(M, host_points(DRAVEL::ImageCoordinates(3, 2, 5)));
  }
  EXPECT_EQ(stored.Size(), 30u);
  EXPECT_EQ(stored.Size(0), 3u);
  EXPECT_EQ(stored.Size(1), 2u);
  EXPECT_EQ(stored.Size(2), 5u);
  // The capture has to exist before the refused call, since the reason goes to standard output and
  // is looked for there, apart from the exception itself.
  test_util::CoutCapture out;
  EXPECT_NE(test_util::message_of([&] { stored.Size(3); }), "no exception");
  EXPECT_NE(out.buf.str().find("CudaImageCoordinates::Size: Index out of range."), std::string::npos);
}

// Single and per-slice affines, on implicit and stored sets, equal the host set's
// transforms bit for bit on any pool size; per-slice matrices follow the grid slice
// even after a first transform has moved z.
TEST_F(CudaImageCoordinatesTest, AffineTransformsEqualTheHostCoordinatesBitForBit)
{
  // Three different sizes, so that a mix-up of axes or strides moves points instead of cancelling
  // out.
  const unsigned int nx = 7, ny = 5, nz = 4;
  std::vector<NEWMAT::Matrix> perslice;
  std::vector<std::vector<unsigned int>> groups;
  for (unsigned int k = 0; k < nz; k++) {
    perslice.push_back(affine(0.01 * k));
    // The host transform takes groups of slices with one matrix each. Groups of a single slice, in
    // order, give matrix k to slice k, which is what the device overload does with its plain
    // vector.
    groups.push_back({k});
  }
  DRAVEL::ImageCoordinates host(nx, ny, nz);
  host.Transform(affine(0.3));
  // The host set is transformed in place, so its points are copied out here, before the per-slice
  // transform goes on top of them.
  const NEWMAT::Matrix single = host_points(host);
  // The matrix must be chosen by the stored slice and not by the current z. After affine(0.3),
  // voxel (0, 0, 1) has z = 0.97 + 0.93 = 1.90, yet it still takes matrix 1; rounding z would pick
  // matrix 2.
  host.Transform(perslice, groups);
  const NEWMAT::Matrix both = host_points(host);
  DRAVEL::ImageCoordinates host_ps(nx, ny, nz);
  host_ps.Transform(perslice, groups);
  const NEWMAT::Matrix ps_only = host_points(host_ps);
  // The points are independent of each other, so the way the work is shared among threads must not
  // change a single bit.
  for (unsigned int pool : {1u, 8u}) {
    hipcpu::testing::SetPoolThreads(pool);
    for (bool init : {false, true}) {
      SCOPED_TRACE(testing::Message() << "pool " << pool << ", init " << init);
      CudaImageCoordinates c(nx, ny, nz, init);
      c.Transform(affine(0.3));
      expect_same_bits(c.AsMatrix(), single);
      c.Transform(perslice);
      expect_same_bits(c.AsMatrix(), both);
      // A fresh set, because c already carries the single affine. With init false this is the case
      // where the per-slice transform itself has to start from the implied grid.
      CudaImageCoordinates p(nx, ny, nz, init);
      p.Transform(perslice);
      expect_same_bits(p.AsMatrix(), ps_only);
    }
  }
}

TEST_F(CudaImageCoordinatesTest, AWrongNumberOfSliceMatricesIsRefusedAndChangesNothing)
{
  CudaImageCoordinates c(3, 2, 4, false);
  c.Transform(affine(0.2));
  const NEWMAT::Matrix before = c.AsMatrix();
  // One matrix too few, one too many and none at all for the four slices.
  for (unsigned int n : {3u, 5u, 0u}) {
    SCOPED_TRACE(n);
    const std::vector<NEWMAT::Matrix> A(n, affine(0.1));
    test_util::CoutCapture out;
    const std::string what = test_util::message_of([&] { c.Transform(A); });
    // The exception text holds the file and the full signature of the method, so renaming either,
    // or changing the parameter type, changes what is expected here. The reason for the refusal is
    // in the printed line instead.
    EXPECT_EQ(what, "DRAVEL::CudaVolume.cpp:::  void DRAVEL::CudaImageCoordinates::Transform(const "
                    "std::vector<NEWMAT::Matrix> &):  Exception thrown");
    EXPECT_EQ(out.Lines(), std::vector<std::string>{
                               "DRAVEL::CudaImageCoordinates::Transform: Mismatched vector of matrices A"});
    expect_same_bits(c.AsMatrix(), before);
  }
  // An implicit set stays implicit: a later identity still yields the grid.
  CudaImageCoordinates i(3, 2, 4, false);
  {
    test_util::CoutCapture out;
    test_util::message_of([&] { i.Transform(std::vector<NEWMAT::Matrix>(3, affine(0.1))); });
  }
  // Four equal matrices must act like the single affine on a fresh set. If the refused call had
  // marked the set as explicit, this transform would start from coordinates that were not filled
  // in, and the comparison below would show it.
  i.Transform(std::vector<NEWMAT::Matrix>(4, affine(0.0)));
  CudaImageCoordinates ref(3, 2, 4, false);
  ref.Transform(affine(0.0));
  expect_same_bits(i.AsMatrix(), ref.AsMatrix());
}

TEST_F(CudaImageCoordinatesTest, DifferencesFromImplicitAndStoredSets)
{
  const unsigned int nx = 4, ny = 3, nz = 2;
  CudaImageCoordinates moved(nx, ny, nz, false);
  moved.Transform(affine(0.25));
  const NEWMAT::Matrix m = moved.AsMatrix();
  const NEWMAT::Matrix grid = CudaImageCoordinates(nx, ny, nz, true).AsMatrix();

  // Both copies start from the same moved points, so the two differences can only disagree through
  // the way the subtracted grid is held.
  CudaImageCoordinates from_implicit(moved), from_stored(moved);
  from_implicit -= CudaImageCoordinates(nx, ny, nz, false);
  from_stored -= CudaImageCoordinates(nx, ny, nz, true);
  // Waits for the device work queued so far and reports an error from it here, before any result
  // is read.
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  CudaImageCoordinates implicit_minus_moved(nx, ny, nz, false);
  implicit_minus_moved -= moved;
  for (int r = 1; r <= m.Nrows(); r++)
    for (int c = 1; c <= 3; c++) {
      // The subtraction is repeated in float because the matrices hold floats widened to double: a
      // difference taken in double would keep digits that a float result has rounded away, and the
      // exact comparison would fail.
      const float d = float(m(r, c)) - float(grid(r, c));
      EXPECT_EQ(from_implicit.AsMatrix()(r, c), d);
      EXPECT_EQ(from_stored.AsMatrix()(r, c), d);
      // Here the set on the left is the implicit one, so it has to become explicit before it can
      // hold the result. Rounding to nearest is symmetric, so swapping the operands gives exactly
      // -d.
      EXPECT_EQ(implicit_minus_moved.AsMatrix()(r, c), -d);
    }
  // The copies were deep: the source still holds the moved points.
  expect_same_bits(moved.AsMatrix(), m);

  test_util::CoutCapture out;
  // One slice more than moved, with equal x and y sizes: the check has to look at z as well.
  CudaImageCoordinates other(nx, ny, nz + 1, true);
  EXPECT_NE(test_util::message_of([&] { moved -= other; }), "no exception");
  EXPECT_EQ(out.Lines(), std::vector<std::string>{"DRAVEL::CudaImageCoordinates::operator-=: Size mismatch."});
  expect_same_bits(moved.AsMatrix(), m);
}

TEST_F(CudaImageCoordinatesTest, WriteDumpsAllRowsOrTheFirstN)
{
  test_util::ScratchDir dir("coords");
  CudaImageCoordinates c(3, 2, 2, false);
  c.Transform(affine(0.1));
  struct Case {
    unsigned int n;
    int rows;
  };
  // The grid has 3 * 2 * 2 = 12 points. An n of 0 asks for all of them, and an n above 12 is cut
  // to 12 rather than read past the end; 5 and 1 give the leading rows.
  const Case cases[] = {{0, 12}, {12, 12}, {40, 12}, {5, 5}, {1, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.n);
    const std::string f = dir.file("c" + std::to_string(k.n) + ".txt");
    c.Write(f, k.n);
    const NEWMAT::Matrix M = ORVIK::read_ascii_matrix(f);
    ASSERT_EQ(M.Nrows(), k.rows);
    ASSERT_EQ(M.Ncols(), 3);
    const NEWMAT::Matrix all = c.AsMatrix();
    // The values have been through decimal text, so they are compared within a tolerance and not
    // bit for bit.
    for (int r = 1; r <= k.rows; r++)
      for (int col = 1; col <= 3; col++) EXPECT_NEAR(M(r, col), all(r, col), 1e-6);
  }
}

// ---- Transforms with displacement fields, against double references -------------

arma::mat mat_of(const NEWMAT::Matrix& A)
{
  // Each entry is rounded to float before it is widened. The reference then starts from
  // single-precision matrices, and the tolerance has to cover only the rounding of the arithmetic,
  // not that of the entries.
  arma::mat m(4, 4);
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++) m(r, c) = double(float(A(r + 1, c + 1)));
  return m;
}

// A field with a different displacement per voxel and component.
PELVAR::volume<float> disp_field(unsigned int nx, unsigned int ny, unsigned int nz)
{
  // Values stay within 0.3 of zero. The component adds 5 to the phase, so mixed-up components
  // show: voxel (0, 0, 0) has 0, about -0.288 and about -0.163.
  PELVAR::volume<float> d(nx, ny, nz, 3);
  for (unsigned int k = 0; k < nz; k++)
    for (unsigned int j = 0; j < ny; j++)
      for (unsigned int i = 0; i < nx; i++)
        for (unsigned int c = 0; c < 3; c++) d(i, j, k, c) = 0.3f * std::sin(float(i + 2 * j + 3 * k + 5 * c));
  return d;
}

// M * (A * p + d) in double, p the voxel (i, j, k), d the field there.
TEST_F(CudaImageCoordinatesTest, FieldTransformsAreWithinATenThousandthOfAVoxelOfADoubleReference)
{
  const unsigned int nx = 6, ny = 5, nz = 4;
  const PELVAR::volume<float> d = disp_field(nx, ny, nz);
  std::vector<NEWMAT::Matrix> As, Ms;
  for (unsigned int k = 0; k < nz; k++) {
    As.push_back(affine(0.02 * k));
    // The second matrix is an inverse built from another parameter than the first, so the two do
    // not cancel and applying them in the wrong order gives other points.
    Ms.push_back(affine(-0.03 * k).i());
  }
  for (bool with_field : {true, false}) {
    for (bool per_slice : {false, true}) {
      SCOPED_TRACE(testing::Message() << "field " << with_field << ", per slice " << per_slice);
      // A default-made field has no voxels and stands for no displacement, so the same call must
      // then give M * A * p.
      const CudaVolume4D dfield = with_field ? CudaVolume4D(d) : CudaVolume4D();
      CudaImageCoordinates c(nx, ny, nz, false);
      if (per_slice) c.Transform(As, dfield, Ms);
      else c.Transform(As[1], dfield, Ms[1]);
      const NEWMAT::Matrix got = c.AsMatrix();
      for (unsigned int k = 0; k < nz; k++)
        for (unsigned int j = 0; j < ny; j++)
          for (unsigned int i = 0; i < nx; i++) {
            const unsigned int s = per_slice ? k : 1;
            arma::vec p = mat_of(As[s]) * arma::vec{double(i), double(j), double(k), 1.0};
            // The displacement is added between the two matrices, hence in the space that A maps
            // to. Without a field the loop condition ends the loop at once.
            for (unsigned int q = 0; q < 3 && with_field; q++) p(q) += d(i, j, k, q);
            p(3) = 1.0;
            const arma::vec ref = mat_of(Ms[s]) * p;
            const int r = int(i + nx * (j + ny * k)) + 1;
            for (int q = 0; q < 3; q++) ASSERT_NEAR(got(r, q + 1), ref(q), 1e-4) << i << "," << j << "," << k;
          }
    }
  }
  // Refusals before any launch: the set keeps its points.
  CudaImageCoordinates c(nx, ny, nz, false);
  c.Transform(affine(0.2));
  const NEWMAT::Matrix before = c.AsMatrix();
  struct Case {
    size_t na, nm;
    const char* message;
  };
  // The last case has both vectors wrong, and the message about A shows that A is checked before
  // B.
  const Case cases[] = {{nz - 1, nz, "DRAVEL::CudaImageCoordinates::Transform: Mismatched vector of matrices A"},
                        {nz, nz + 1, "DRAVEL::CudaImageCoordinates::Transform: Mismatched vector of matrices B"},
                        {nz + 1, nz - 1, "DRAVEL::CudaImageCoordinates::Transform: Mismatched vector of matrices A"}};
  for (const Case& k : cases) {
    test_util::CoutCapture out;
    test_util::message_of([&] {
      c.Transform(std::vector<NEWMAT::Matrix>(k.na, affine(0.1)), CudaVolume4D(d),
                  std::vector<NEWMAT::Matrix>(k.nm, affine(0.1)));
    });
    EXPECT_EQ(out.Lines(), std::vector<std::string>{k.message});
    expect_same_bits(c.AsMatrix(), before);
  }
}

// A matrix with scales and offsets only. The slice-to-volume methods refuse an M1 or M2 with other
// entries off the diagonal, so affine() cannot serve there.
NEWMAT::Matrix scaling(double sx, double sy, double sz, double ox, double oy, double oz)
{
  NEWMAT::Matrix S(4, 4);
  S = 0.0;
  S(1, 1) = sx;
  S(2, 2) = sy;
  S(3, 3) = sz;
  S(1, 4) = ox;
  S(2, 4) = oy;
  S(3, 4) = oz;
  S(4, 4) = 1.0;
  return S;
}

// The slice plane z = zz of slice k is fixed; the volume point that R and the field
// move onto it is found along z, then scaled back by M2.
TEST_F(CudaImageCoordinatesTest, SliceToVolumePositionsAreWithinATenThousandthOfAVoxelOfADoubleReference)
{
  const unsigned int nx = 5, ny = 4, nz = 3;
  const PELVAR::volume<float> d = disp_field(nx, ny, nz);
  const NEWMAT::Matrix M1 = scaling(2.0, 2.0, 3.0, 0.5, -0.25, 0.1), M2 = M1.i();
  std::vector<NEWMAT::Matrix> R;
  for (unsigned int k = 0; k < nz; k++) {
    NEWMAT::Matrix r = affine(0.01 * k);
    // This element divides in the solution for z below, so it must stay well away from zero.
    r(3, 3) = 1.02;
    R.push_back(r);
  }
  CudaImageCoordinates xyz(nx, ny, nz, false), zonly(nx, ny, nz, false);
  PELVAR::volume<float> zc(nx, ny, nz);
  CudaVolume zcoord(zc);
  // The two methods solve the same problem but deliver it differently. This one puts x and y in
  // the set, leaves the slice index as third coordinate and returns z in zcoord; the other keeps i
  // and j and puts z in the set.
  xyz.GetSliceToVolXYZCoord(M1, R, CudaVolume4D(d), M2, zcoord);
  zonly.GetSliceToVolZCoord(M1, R, CudaVolume4D(d), M2);
  const NEWMAT::Matrix a = xyz.AsMatrix(), b = zonly.AsMatrix();
  const PELVAR::volume<float> zv = zcoord.GetVolume();
  const arma::mat m1 = mat_of(M1), m2 = mat_of(M2);
  for (unsigned int k = 0; k < nz; k++)
    for (unsigned int j = 0; j < ny; j++)
      for (unsigned int i = 0; i < nx; i++) {
        const arma::mat r = mat_of(R[k]);
        const double xx = m1(0, 0) * i + m1(0, 3), yy = m1(1, 1) * j + m1(1, 3), zz = m1(2, 2) * k + m1(2, 3);
        // Solves zz = r20 * xx + r21 * yy + r22 * z + r23 + dz for z. At voxel (0, 0, 0), xx =
        // 0.5, yy = -0.25, zz = 0.1 and dz is about -0.163, so z = (0.1 + 0.035 + 0.012 - 0.63 +
        // 0.163) / 1.02, about -0.313. M2 turns that into (-0.313 - 0.1) / 3, about -0.138 voxels.
        const double z = (zz - r(2, 0) * xx - r(2, 1) * yy - r(2, 3) - d(i, j, k, 2)) / r(2, 2);
        // With z known, x and y follow by the forward transform, so z has to be solved first.
        const double xxx = r(0, 0) * xx + r(0, 1) * yy + r(0, 2) * z + r(0, 3) + d(i, j, k, 0);
        const double yyy = r(1, 0) * xx + r(1, 1) * yy + r(1, 2) * z + r(1, 3) + d(i, j, k, 1);
        const int row = int(i + nx * (j + ny * k)) + 1;
        ASSERT_NEAR(a(row, 1), m2(0, 0) * xxx + m2(0, 3), 1e-4);
        ASSERT_NEAR(a(row, 2), m2(1, 1) * yyy + m2(1, 3), 1e-4);
        // Exact, because the slice index is passed through and not computed.
        ASSERT_EQ(a(row, 3), double(k));
        ASSERT_NEAR(zv(i, j, k), m2(2, 2) * z + m2(2, 3), 1e-4);
        ASSERT_EQ(b(row, 1), double(i));
        ASSERT_EQ(b(row, 2), double(j));
        ASSERT_NEAR(b(row, 3), m2(2, 2) * z + m2(2, 3), 1e-4);
      }
}

TEST_F(CudaImageCoordinatesTest, SliceToVolumeWithoutMovementGivesBackTheGrid)
{
  const unsigned int nx = 4, ny = 3, nz = 3;
  NEWMAT::Matrix I = scaling(1, 1, 1, 0, 0, 0);
  // The scales are powers of two, so their inverses 0.5, 0.5 and 0.25 are exact and slice 2 comes
  // back as 2 * 4 * 0.25 = 2 without rounding. Other scales could break the exact comparisons
  // below.
  const NEWMAT::Matrix M1 = scaling(2.0, 2.0, 4.0, 0, 0, 0), M2 = M1.i();
  const std::vector<NEWMAT::Matrix> R(nz, I);
  PELVAR::volume<float> zero(nx, ny, nz, 3);
  zero = 0.0f;
  // A field of zeros and a field without voxels must lead to the same points.
  for (bool empty_field : {false, true}) {
    SCOPED_TRACE(empty_field);
    CudaImageCoordinates c(nx, ny, nz, false);
    CudaVolume zcoord{PELVAR::volume<float>(nx, ny, nz)};
    c.GetSliceToVolXYZCoord(M1, R, empty_field ? CudaVolume4D() : CudaVolume4D(zero), M2, zcoord);
    expect_same_bits(c.AsMatrix(), CudaImageCoordinates(nx, ny, nz, true).AsMatrix());
    const PELVAR::volume<float> zv = zcoord.GetVolume();
    for (unsigned int k = 0; k < nz; k++)
      for (unsigned int j = 0; j < ny; j++)
        for (unsigned int i = 0; i < nx; i++) EXPECT_EQ(zv(i, j, k), float(k));
  }
  // Refusals: the set, and zcoord, keep what they hold.
  CudaImageCoordinates c(nx, ny, nz, true);
  const NEWMAT::Matrix before = c.AsMatrix();
  NEWMAT::Matrix skew = M1;
  skew(1, 2) = 0.01;
  NEWMAT::Matrix skew2 = M2;
  skew2(3, 1) = -0.5;
  struct Case {
    NEWMAT::Matrix m1;
    size_t nr;
    NEWMAT::Matrix m2;
    const char* what;
  };
  // Each case spoils one argument and keeps the others valid, so that the message can be tied to
  // it. A single small element off the diagonal is enough for a refusal.
  const Case cases[] = {{M1, nz - 1, M2, "Mismatched vector of matrices R"},
                        {skew, nz, M2, "Invalid M1 matrix"},
                        {M1, nz, skew2, "Invalid M2 matrix"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PELVAR::volume<float> z7(nx, ny, nz);
    // 7 is no slice index of this grid, so a partial write of z positions would be noticed.
    z7 = 7.0f;
    CudaVolume zcoord(z7);
    {
      test_util::CoutCapture out;
      test_util::message_of(
          [&] { c.GetSliceToVolXYZCoord(k.m1, std::vector<NEWMAT::Matrix>(k.nr, I), CudaVolume4D(zero), k.m2, zcoord); });
      EXPECT_EQ(out.Lines(), std::vector<std::string>{std::string("DRAVEL::CudaImageCoordinates::GetSliceToVolXYZCoord: ") + k.what});
    }
    {
      test_util::CoutCapture out;
      test_util::message_of(
          [&] { c.GetSliceToVolZCoord(k.m1, std::vector<NEWMAT::Matrix>(k.nr, I), CudaVolume4D(zero), k.m2); });
      EXPECT_EQ(out.Lines(), std::vector<std::string>{std::string("DRAVEL::CudaImageCoordinates::GetSliceToVolZCoord: ") + k.what});
    }
    expect_same_bits(c.AsMatrix(), before);
    const PELVAR::volume<float> zv = zcoord.GetVolume();
    for (const float* p = zv.fbegin(); p != zv.fend(); p++) ASSERT_EQ(*p, 7.0f);
  }
}

} // namespace
