// Lines of a slice (rows along x, columns along y) read and replaced as vectors, and
// the voxel-wise sum of the volumes of a 4D image.
#include <gtest/gtest.h>

#include "pelvar/pelvar.h"
#include "../common/test_util.h"

namespace {

using PELVAR::volume;

TEST(VolumeLines, RowRunsAlongXAndColumnAlongY)
{
  // Voxel (x, y, z) = 100 z + 10 y + x on a grid that is not square.
  const volume<float> v = test_util::coded_volume<volume<float>>(4, 3, 2, 1, 0.0f);
  const NEWMAT::ColumnVector r = v.ExtractRow(2, 1);
  const NEWMAT::ColumnVector c = v.ExtractColumn(3, 1);
  ASSERT_EQ(r.Nrows(), 4);
  ASSERT_EQ(c.Nrows(), 3);
  for (int i = 0; i < 4; i++) EXPECT_EQ(r(i + 1), 100 + 20 + i);
  for (int j = 0; j < 3; j++) EXPECT_EQ(c(j + 1), 100 + 10 * j + 3);
}

TEST(VolumeLines, SetRowAndSetColumnReplaceOnlyTheirLine)
{
  volume<float> v = test_util::coded_volume<volume<float>>(4, 3, 2, 1, 0.0f);
  const volume<float> orig(v);
  NEWMAT::ColumnVector r(4), c(3);
  for (int i = 1; i <= 4; i++) r(i) = -i;
  for (int j = 1; j <= 3; j++) c(j) = -10 * j;
  v.SetRow(1, 0, r);
  v.SetColumn(2, 1, c);
  for (int64_t z = 0; z < 2; z++)
    for (int64_t y = 0; y < 3; y++)
      for (int64_t x = 0; x < 4; x++) {
        float want = orig(x, y, z);
        if (z == 0 && y == 1) want = static_cast<float>(-(x + 1));
        if (z == 1 && x == 2) want = static_cast<float>(-10 * (y + 1));
        EXPECT_EQ(v(x, y, z), want) << x << " " << y << " " << z;
      }
}

TEST(VolumeLines, BadLineIndexOrLengthIsRefused)
{
  volume<float> v = test_util::coded_volume<volume<float>>(4, 3, 2, 1, 0.0f);
  EXPECT_ANY_THROW(v.ExtractRow(3, 0));     // y index beyond the 3 rows
  EXPECT_ANY_THROW(v.ExtractColumn(4, 0));  // x index beyond the 4 columns
  EXPECT_ANY_THROW(v.ExtractRow(0, 2));
  EXPECT_ANY_THROW(v.SetRow(0, 0, NEWMAT::ColumnVector(3)));
  EXPECT_ANY_THROW(v.SetColumn(0, 0, NEWMAT::ColumnVector(4)));
}

TEST(VolumeSum, AddsTheVolumesVoxelByVoxel)
{
  const volume<float> v = test_util::coded_volume<volume<float>>(3, 2, 2, 3, 0.5f);
  const volume<float> s = PELVAR::sumvol(v);
  ASSERT_EQ(s.tsize(), 1);
  ASSERT_EQ(s.nvoxels(), v.nvoxels());
  for (int64_t z = 0; z < 2; z++)
    for (int64_t y = 0; y < 2; y++)
      for (int64_t x = 0; x < 3; x++)
        EXPECT_FLOAT_EQ(s(x, y, z), v(x, y, z, 0) + v(x, y, z, 1) + v(x, y, z, 2));
}

TEST(VolumeSum, OneVolumeIsItselfAndNoVolumeIsEmpty)
{
  volume<float> one = test_util::coded_volume<volume<float>>(3, 2, 2, 1, 0.0f);
  one.setdims(1.5f, 2.0f, 2.5f);
  const volume<float> s = PELVAR::sumvol(one);
  for (int64_t i = 0; i < one.nvoxels(); i++) EXPECT_EQ(s.fbegin()[i], one.fbegin()[i]);
  EXPECT_EQ(s.ydim(), 2.0f);
  EXPECT_EQ(PELVAR::sumvol(volume<float>()).nvoxels(), 0);
}

} // namespace
