// Device coordinate sets: the implicit grid, affine and per-slice transforms against
// the host coordinate set bit for bit, differences, refusals that change nothing,
// and the text dump.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ImageCoordinates.h"
#include "cuda/CudaVolume_coordinates.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "orvik/asciimatrix.h"
#include "test_util.h"

using DRAVEL::CudaImageCoordinates;

namespace {

class CudaImageCoordinatesTest : public ::testing::Test {
protected:
  void SetUp() override { hipcpu::testing::Reset(); }
  void TearDown() override { hipcpu::testing::Reset(); }
};

// An affine with no exact float entries, so that any change of rounding shows.
NEWMAT::Matrix affine(double s)
{
  NEWMAT::Matrix A(4, 4);
  const double v[16] = {0.98 + s, -0.13, 0.071, 1.37 - s, 0.11, 1.03, -0.052 * s, -2.21,
                        -0.07,    0.049, 0.97,  0.63 + s, 0.0,  0.0,  0.0,        1.0};
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++) A(r + 1, c + 1) = v[4 * r + c];
  return A;
}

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
  CudaImageCoordinates stored(3, 2, 5, true), implicit(3, 2, 5, false);
  implicit.Transform(I);
  for (const CudaImageCoordinates* c : {&stored, &implicit}) {
    const NEWMAT::Matrix M = c->AsMatrix();
    ASSERT_EQ(M.Nrows(), 30);
    EXPECT_EQ(M(30, 1), 2.0);  // element 29 is voxel (2, 1, 4)
    EXPECT_EQ(M(30, 2), 1.0);
    EXPECT_EQ(M(30, 3), 4.0);
    expect_same_bits(M, host_points(DRAVEL::ImageCoordinates(3, 2, 5)));
  }
  EXPECT_EQ(stored.Size(), 30u);
  EXPECT_EQ(stored.Size(0), 3u);
  EXPECT_EQ(stored.Size(1), 2u);
  EXPECT_EQ(stored.Size(2), 5u);
  test_util::CoutCapture out;
  EXPECT_NE(test_util::message_of([&] { stored.Size(3); }), "no exception");
  EXPECT_NE(out.buf.str().find("CudaImageCoordinates::Size: Index out of range."), std::string::npos);
}

// Single and per-slice affines, on implicit and stored sets, equal the host set's
// transforms bit for bit on any pool size; per-slice matrices follow the grid slice
// even after a first transform has moved z.
TEST_F(CudaImageCoordinatesTest, AffineTransformsEqualTheHostCoordinatesBitForBit)
{
  const unsigned int nx = 7, ny = 5, nz = 4;
  std::vector<NEWMAT::Matrix> perslice;
  std::vector<std::vector<unsigned int>> groups;
  for (unsigned int k = 0; k < nz; k++) {
    perslice.push_back(affine(0.01 * k));
    groups.push_back({k});
  }
  DRAVEL::ImageCoordinates host(nx, ny, nz);
  host.Transform(affine(0.3));
  const NEWMAT::Matrix single = host_points(host);
  host.Transform(perslice, groups);
  const NEWMAT::Matrix both = host_points(host);
  DRAVEL::ImageCoordinates host_ps(nx, ny, nz);
  host_ps.Transform(perslice, groups);
  const NEWMAT::Matrix ps_only = host_points(host_ps);
  for (unsigned int pool : {1u, 8u}) {
    hipcpu::testing::SetPoolThreads(pool);
    for (bool init : {false, true}) {
      SCOPED_TRACE(testing::Message() << "pool " << pool << ", init " << init);
      CudaImageCoordinates c(nx, ny, nz, init);
      c.Transform(affine(0.3));
      expect_same_bits(c.AsMatrix(), single);
      c.Transform(perslice);
      expect_same_bits(c.AsMatrix(), both);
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
  for (unsigned int n : {3u, 5u, 0u}) {
    SCOPED_TRACE(n);
    const std::vector<NEWMAT::Matrix> A(n, affine(0.1));
    test_util::CoutCapture out;
    const std::string what = test_util::message_of([&] { c.Transform(A); });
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

  CudaImageCoordinates from_implicit(moved), from_stored(moved);
  from_implicit -= CudaImageCoordinates(nx, ny, nz, false);
  from_stored -= CudaImageCoordinates(nx, ny, nz, true);
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  CudaImageCoordinates implicit_minus_moved(nx, ny, nz, false);
  implicit_minus_moved -= moved;
  for (int r = 1; r <= m.Nrows(); r++)
    for (int c = 1; c <= 3; c++) {
      const float d = float(m(r, c)) - float(grid(r, c));
      EXPECT_EQ(from_implicit.AsMatrix()(r, c), d);
      EXPECT_EQ(from_stored.AsMatrix()(r, c), d);
      EXPECT_EQ(implicit_minus_moved.AsMatrix()(r, c), -d);
    }
  // The copies were deep: the source still holds the moved points.
  expect_same_bits(moved.AsMatrix(), m);

  test_util::CoutCapture out;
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
  const Case cases[] = {{0, 12}, {12, 12}, {40, 12}, {5, 5}, {1, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.n);
    const std::string f = dir.file("c" + std::to_string(k.n) + ".txt");
    c.Write(f, k.n);
    const NEWMAT::Matrix M = ORVIK::read_ascii_matrix(f);
    ASSERT_EQ(M.Nrows(), k.rows);
    ASSERT_EQ(M.Ncols(), 3);
    const NEWMAT::Matrix all = c.AsMatrix();
    for (int r = 1; r <= k.rows; r++)
      for (int col = 1; col <= 3; col++) EXPECT_NEAR(M(r, col), all(r, col), 1e-6);
  }
}

} // namespace
