// The GPU least-squares resampler's entry lists of a line's K matrix: written into a
// zeroed row-by-row float matrix they give the bits of the dense K, for lines moved
// within, across and out of the line, with whole-voxel shifts and unusable values.
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cuda/LSResampler_lines.h"
#include "sarnet/displacement_vector.h"

namespace {

SARNET::DispVec LineOf(const std::vector<double>& mm)
{
  PELVAR::volume<float> v(static_cast<int64_t>(mm.size()), 1, 1);
  for (size_t i = 0; i < mm.size(); i++) v(static_cast<int64_t>(i), 0, 0) = static_cast<float>(mm[i]);
  SARNET::DispVec dv(static_cast<unsigned int>(mm.size()));
  dv.SetFromRow(v, 0, 0);
  return dv;
}

struct LineCase {
  std::string what;
  std::vector<double> mm;
  double sf;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(LSResamplerLineEntries, FillTheDenseKBitForBitAtBothRowOffsets)
{
  const std::vector<LineCase> cases = {
    {"still", {0, 0, 0, 0, 0}, 0.5},
    {"sub-voxel both ways", {0.3, -0.7, 1.1, -0.05, 0.9}, 0.5},
    {"whole voxels", {2.0, -2.0, 4.0, 0.0, -4.0}, 0.5},
    {"off both ends", {-3.0, -1.5, 0.0, 1.5, 3.0}, 1.0},
    {"far outside", {-40.0, 40.0, 1e9, -1e9, 0.25}, 1.0},
    {"unusable values", {kNaN, 0.5, kInf, -kInf, 0.5}, 1.0},
    {"a weight below float", {1e-60, 0.0, -1e-60, 0.0, 0.0}, 1.0},
    {"one voxel", {0.4}, 1.0},
  };
  for (const LineCase& c : cases) {
    const SARNET::DispVec dv = LineOf(c.mm);
    const unsigned int n = static_cast<unsigned int>(c.mm.size());
    const NEWMAT::Matrix K = dv.GetK_Matrix(c.sf);
    for (const unsigned int row0 : {0u, n}) {
      // A 2n x n matrix, K placed at rows row0.., as the resampler stacks two of them.
      std::vector<float> want(size_t(2) * n * n, 0.0f), got(want.size(), 0.0f);
      for (unsigned int r = 0; r < n; r++)
        for (unsigned int col = 0; col < n; col++)
          want[size_t(row0 + r) * n + col] = static_cast<float>(K(int(r) + 1, int(col) + 1));
      std::vector<unsigned int> pos(2 * n + 1, ~0u);
      std::vector<float> val(2 * n + 1);
      const unsigned int cnt = DRAVEL::LSResamplerLines::KMatrixEntries(dv, c.sf, row0, pos.data(), val.data());
      ASSERT_LE(cnt, 2 * n) << c.what;
      EXPECT_EQ(pos[2 * n], ~0u) << c.what;
      std::set<unsigned int> seen;
      for (unsigned int e = 0; e < cnt; e++) {
        ASSERT_LT(pos[e], got.size()) << c.what;
        EXPECT_GE(pos[e], row0 * n) << c.what;
        EXPECT_TRUE(seen.insert(pos[e]).second) << c.what << ": offset " << pos[e] << " twice";
        got[pos[e]] = val[e];
      }
      EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << c.what << " row0 " << row0;
    }
  }
}

} // namespace
