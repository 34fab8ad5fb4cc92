/*
 * Checks the one-dimensional line types used for displacement fields: a line is loaded from a row
 * or column of a slice, tested against a mask, and turned into matrices. The expected matrices are
 * written out in full for lines of one to four voxels, so they can be followed by hand. Loading
 * needs a line exactly as long as the row or column, which is why the helper sizes its vector from
 * the data. Displacements are held in mm, and the scale factor given to GetK_Matrix converts them
 * to voxels.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sarnet/displacement_vector.h"
#include "sarnet/sarnet_file_io.h"

namespace {

using SARNET::CircularArray;
using SARNET::DispVec;

// A length of zero is allowed and gives a usable object.
TEST(CircularArray, NewArraysHoldZerosWithScaleFactorOne)
{
  const CircularArray empty(0);
  EXPECT_EQ(empty.N(), 0u);
  EXPECT_EQ(empty.ScaleFactor(), 1.0);
  const CircularArray a(5);
  EXPECT_EQ(a.N(), 5u);
  EXPECT_EQ(a.ScaleFactor(), 1.0);
  for (int i = 0; i < 5; i++) EXPECT_EQ(a[i], 0.0);
}

// Each value spells out its own position while the sides are at most 10: voxel (3, 2, 1) holds
// 123.
PELVAR::volume<float> numbered(int64_t nx, int64_t ny, int64_t nz)
{
  PELVAR::volume<float> v(nx, ny, nz);
  for (int64_t z = 0; z < nz; z++)
    for (int64_t y = 0; y < ny; y++)
      for (int64_t x = 0; x < nx; x++) v.value(x, y, z) = static_cast<float>(100 * z + 10 * y + x);
  return v;
}

// The arguments after the volume are the slice and then the line within it: row 2 of slice 1 reads
// 120 to 123, column 3 reads 103, 113, 123.
TEST(CircularArray, LoadsARowOrAColumnOfASlice)
{
  const auto v = numbered(4, 3, 2);
  CircularArray row(4), col(3);
  row.SetFromRow(v, 1, 2);
  col.SetFromColumn(v, 1, 3);
  for (int i = 0; i < 4; i++) EXPECT_EQ(row[i], 100 + 20 + i);
  for (int j = 0; j < 3; j++) EXPECT_EQ(col[j], 100 + 10 * j + 3);
  // indices wrap around the line
  EXPECT_EQ(row[-1], row[3]);
  // One past the end is the first voxel again, so neighbours can be read at the ends without a
  // bounds test.
  EXPECT_EQ(row[4], row[0]);
}

TEST(CircularArray, CopiesOwnTheirValues)
{
  const auto v = numbered(3, 2, 1);
  CircularArray a(3);
  a.SetFromRow(v, 0, 1);
  CircularArray b(a), c(1);
  // The assignment must also change the length, from 1 to 3.
  c = a;
  // Reloading the source after copying would show through in b and c if storage were shared.
  a.SetFromRow(v, 0, 0);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(a[i], i);
    EXPECT_EQ(b[i], 10 + i);
    EXPECT_EQ(c[i], 10 + i);
  }
  EXPECT_EQ(c.N(), 3u);
}

TEST(CircularArray, LinesThatDoNotFitAreRefused)
{
  const auto v = numbered(4, 3, 2);
  CircularArray a(4), b(3);
  EXPECT_THROW(b.SetFromRow(v, 0, 0), SARNET::SarnetFileIOException);   // row of 4 into 3
  EXPECT_THROW(a.SetFromRow(v, 0, 3), SARNET::SarnetFileIOException);   // row 3 of 3
  EXPECT_THROW(a.SetFromRow(v, 2, 0), SARNET::SarnetFileIOException);   // slice 2 of 2
  // A column of 3 into a line of 4: a line that is too long is refused as well, not just one that
  // would overflow.
  EXPECT_THROW(a.SetFromColumn(v, 0, 0), SARNET::SarnetFileIOException);
}

TEST(DispVec, LineIsAlrightOnlyWhenEveryVoxelIsInTheMask)
{
  PELVAR::volume<float> mask(4, 3, 2);
  mask = 1.0f;
  // This one zero lies on row 1 and column 2 of slice 0 and leaves slice 1 whole.
  mask.value(2, 1, 0) = 0.0f;
  // The columns have 3 voxels and still pass with this vector of 4, so the mask's own extent is
  // what gets walked. Slices or lines outside the mask give false instead of an exception.
  const DispVec d(4);
  const struct { bool row; int k, idx; bool ok; } cases[] = {
    {true, 0, 0, true}, {true, 0, 1, false}, {true, 1, 1, true},
    {false, 0, 2, false}, {false, 0, 1, true}, {false, 1, 2, true},
    {true, 2, 0, false}, {true, 0, 3, false}, {false, 0, 4, false}, {true, -1, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.row ? d.RowIsAlright(mask, c.k, c.idx) : d.ColumnIsAlright(mask, c.k, c.idx), c.ok)
        << (c.row ? "row " : "column ") << c.idx << " of slice " << c.k;
}

DispVec line_of(const std::vector<float>& mm)
{
  PELVAR::volume<float> f(static_cast<int64_t>(mm.size()), 1, 1);
  for (size_t i = 0; i < mm.size(); i++) f.value(static_cast<int64_t>(i), 0, 0) = mm[i];
  DispVec d(static_cast<unsigned int>(mm.size()));
  d.SetFromRow(f, 0, 0);
  return d;
}

void expect_matrix(const NEWMAT::Matrix& m, const std::vector<std::vector<double>>& rows, const std::string& what)
{
  ASSERT_EQ(m.Nrows(), static_cast<int>(rows.size())) << what;
  ASSERT_EQ(m.Ncols(), static_cast<int>(rows.size())) << what;
  for (size_t r = 0; r < rows.size(); r++)
    for (size_t c = 0; c < rows.size(); c++)
      EXPECT_NEAR(m(static_cast<int>(r + 1), static_cast<int>(c + 1)), rows[r][c], 1e-12)
          << what << " at " << r + 1 << "," << c + 1;
}

// Column j of K tells where the signal of voxel j goes. It lands at j plus its displacement in
// voxels and is shared linearly between the two nearest rows; shares beyond the ends are lost. In
// the compression case, row 1 collects 0.75 from each of voxels 0 and 1, so it sums to 1.5.
TEST(DispVec, KMatrixMovesEveryVoxelByItsDisplacement)
{
  const struct { const char* what; std::vector<float> mm; double sf; std::vector<std::vector<double>> K; } cases[] = {
    {"no displacement", {0, 0, 0}, 0.5, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
    // 2 mm at 2 mm voxels: one voxel on; the last voxel leaves the line
    {"one voxel forward", {2, 2, 2}, 0.5, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}},
    {"one voxel back", {-1, -1, -1}, 1.0, {{0, 1, 0}, {0, 0, 1}, {0, 0, 0}}},
    {"half a voxel", {0.5, 0.5, 0.5}, 1.0, {{0.5, 0, 0}, {0.5, 0.5, 0}, {0, 0.5, 0.5}}},
    // voxels 0 and 1 meet at 0.75 and 1.25: a compressed line piles signal up
    {"compression", {0.75, 0.25, 0}, 1.0, {{0.25, 0, 0}, {0.75, 0.75, 0}, {0, 0.25, 1}}},
    {"beyond the line", {-7, 0, 9}, 1.0, {{0, 0, 0}, {0, 1, 0}, {0, 0, 0}}},
  };
  for (const auto& c : cases) expect_matrix(line_of(c.mm).GetK_Matrix(c.sf), c.K, c.what);
}

// An open line has one neighbour at each end, so its corner diagonals are -1 instead of -2.
// Wrapping makes the two ends neighbours, which adds the 1s in the far corners.
TEST(DispVec, SMatrixTakesSecondDifferences)
{
  const DispVec d4(4);
  expect_matrix(d4.GetS_Matrix(false), {{-1, 1, 0, 0}, {1, -2, 1, 0}, {0, 1, -2, 1}, {0, 0, 1, -1}}, "open");
  expect_matrix(d4.GetS_Matrix(true), {{-2, 1, 0, 1}, {1, -2, 1, 0}, {0, 1, -2, 1}, {1, 0, 1, -2}}, "wrapped");
  expect_matrix(DispVec(2).GetS_Matrix(false), {{-1, 1}, {1, -1}}, "two voxels");
  expect_matrix(DispVec(1).GetS_Matrix(false), {{0}}, "one voxel");
  // a constant line is not penalised
  for (bool wrap : {false, true}) {
    const NEWMAT::Matrix S = DispVec(6).GetS_Matrix(wrap);
    for (int r = 1; r <= 6; r++) {
      double s = 0;
      for (int c = 1; c <= 6; c++) s += S(r, c);
      // The entries are small whole numbers, so the sums are exact and need no tolerance.
      EXPECT_EQ(s, 0.0) << "row " << r << (wrap ? " wrapped" : " open");
    }
  }
}

} // namespace
