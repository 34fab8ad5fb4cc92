// Robust intensity limits of a volume: nearest-rank 2nd and 98th percentiles of all
// voxel values, falling back to the minimum and maximum when the two coincide.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "pelvar/pelvar.h"

namespace {

// The fixed seed gives the same order on each run. The number of values must be a multiple of nt:
// with nt 4, 100 values become 25 voxels at each of 4 time points, so the copy fills the storage
// exactly.
PELVAR::volume<float> Shuffled(std::vector<float> v, int64_t nt = 1)
{
  std::mt19937 gen(3);
  std::shuffle(v.begin(), v.end(), gen);
  const int64_t n = static_cast<int64_t>(v.size()) / nt;
  PELVAR::volume<float> r(n, 1, 1, nt);
  std::copy(v.begin(), v.end(), r.nsfbegin());
  return r;
}

std::vector<float> Range(int a, int b)
{
  std::vector<float> v;
  for (int i = a; i <= b; i++) v.push_back(static_cast<float>(i));
  return v;
}

} // namespace

TEST(VolumeRobustLimits, PercentilesByNearestRank)
{
  struct Case { const char* what; std::vector<float> values; float lo, hi; int64_t nt; };
  std::vector<float> outliers = Range(1, 100);
  outliers[0] = -1e6f;
  outliers[99] = 1e6f;
  std::vector<float> nans = Range(1, 100);
  nans.push_back(NAN);
  nans.push_back(NAN);
  // Sorted, the 101 values are -2, then 99 zeros, then 5. Both percentile ranks fall among the
  // zeros, so the limits coincide and the fallback applies.
  std::vector<float> flat(99, 0.0f);
  flat.push_back(5.0f);
  flat.push_back(-2.0f);
  // The expected limits are values at a rank, with no interpolation: for 1..50, 2% of 50 is rank 1
  // and 98% is rank 49.
  const std::vector<Case> cases = {
    {"1..100", Range(1, 100), 2.0f, 98.0f, 1},
    {"1..50", Range(1, 50), 1.0f, 49.0f, 1},
    {"1..1000", Range(1, 1000), 20.0f, 980.0f, 1},
    {"single outliers ignored", outliers, 2.0f, 98.0f, 1},
    {"NaNs left out", nans, 2.0f, 98.0f, 1},
    {"every time point counts", Range(1, 100), 2.0f, 98.0f, 4},
    {"coinciding percentiles fall back to min and max", flat, -2.0f, 5.0f, 1},
  };
  for (const Case& c : cases) {
    const PELVAR::volume<float> v = Shuffled(c.values, c.nt);
    EXPECT_EQ(v.robustmin(), c.lo) << c.what;
    EXPECT_EQ(v.robustmax(), c.hi) << c.what;
  }
}
