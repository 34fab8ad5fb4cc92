// Random voxel samples for hyperparameter estimation: the draws, their seeding and
// order, the masked Gaussian smoothing, and joining samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "HyParEstimator.h"
#include "common/test_util.h"
#include "pelvar/pelvar.h"
#include "scan_test_util.h"

using namespace DRAVEL;
using PELVAR::volume;
using scan_test_util::FirstLine;

namespace {

typedef std::vector<std::shared_ptr<volume<float>>> Scans;

// nscan noise volumes of 7 x 6 x 5 voxels (distinct sizes, so a swapped axis shows).
Scans MakeScans(unsigned int nscan, float xd = 1.0f, float yd = 1.0f, float zd = 1.0f)
{
  Scans s;
  for (unsigned int i = 0; i < nscan; i++) {
    auto v = std::make_shared<volume<float>>(test_util::noise_volume<volume<float>>(7, 6, 5, 1, 100 + i));
    v->setdims(xd, yd, zd);
    s.push_back(v);
  }
  return s;
}

volume<float> Ones()
{
  volume<float> m(7, 6, 5);
  m = 1.0f;
  return m;
}

std::vector<std::vector<unsigned int>> Coords(const DataSelector& ds)
{
  const NEWMAT::Matrix c = ds.CoordsAsNEWMAT();
  std::vector<std::vector<unsigned int>> out;
  for (int j = 1; j <= c.Ncols(); j++) {
    std::vector<unsigned int> v;
    for (int r = 1; r <= 4; r++) v.push_back(static_cast<unsigned int>(c(r, j)));
    out.push_back(v);
  }
  return out;
}

// The masked Gaussian average in double precision with explicitly sized kernels.
double MaskedAverage(const volume<float>& ima, const volume<float>& mask, const std::vector<unsigned int>& c,
                     const std::vector<NEWMAT::ColumnVector>& k)
{
  double num = 0.0, den = 0.0;
  const int w[3] = {k[0].Nrows(), k[1].Nrows(), k[2].Nrows()};
  for (int dz = -w[2] / 2; dz <= w[2] / 2; dz++)
    for (int dy = -w[1] / 2; dy <= w[1] / 2; dy++)
      for (int dx = -w[0] / 2; dx <= w[0] / 2; dx++) {
        const int x = static_cast<int>(c[0]) + dx, y = static_cast<int>(c[1]) + dy, z = static_cast<int>(c[2]) + dz;
        if (x < 0 || y < 0 || z < 0 || x >= ima.xsize() || y >= ima.ysize() || z >= ima.zsize()) continue;
        if (mask(x, y, z) == 0.0f) continue;
        const double wt = k[0](dx + w[0] / 2 + 1) * k[1](dy + w[1] / 2 + 1) * k[2](dz + w[2] / 2 + 1);
        num += wt * ima(x, y, z);
        den += wt;
      }
  return num / den;
}

} // namespace

TEST(DataSelectorDraws, SeedOneRepeatsAndDrawsXThenYThenZ)
{
  const Scans s = MakeScans(3);
  const DataSelector a(s, Ones(), 40, 0.0f, 1), b(s, Ones(), 40, 0.0f, 1);
  EXPECT_EQ(Coords(a), Coords(b));
  // On a full mask the first draw is taken: x, y and z from three calls in that order.
  srand(1);
  const unsigned int x = static_cast<unsigned int>(rand()) % 7, y = static_cast<unsigned int>(rand()) % 6,
                     z = static_cast<unsigned int>(rand()) % 5;
  EXPECT_EQ(Coords(a)[0], (std::vector<unsigned int>{x, y, z, 0}));
  // Seed 0 takes the clock in seconds.
  const time_t t0 = time(NULL);
  const DataSelector c(s, Ones(), 1, 0.0f, 0);
  if (time(NULL) == t0) {
    srand(static_cast<unsigned int>(t0));
    const unsigned int cx = static_cast<unsigned int>(rand()) % 7, cy = static_cast<unsigned int>(rand()) % 6,
                       cz = static_cast<unsigned int>(rand()) % 5;
    EXPECT_EQ(Coords(c)[0], (std::vector<unsigned int>{cx, cy, cz, 0}));
  }
  // Values are the scans' voxels, scan s in element s+1.
  const std::vector<unsigned int> v = Coords(a)[7];
  for (unsigned int sc = 0; sc < 3; sc++)
    EXPECT_EQ(a.GetData()[7](static_cast<int>(sc) + 1), static_cast<double>((*s[sc])(v[0], v[1], v[2])));
}

TEST(DataSelectorDraws, SmallMasksAndEmptyRequests)
{
  const Scans s = MakeScans(2);
  volume<float> mask(7, 6, 5);
  mask = 0.0f;
  std::set<std::vector<unsigned int>> inmask;
  for (unsigned int i = 0; i < 10; i++) {
    const unsigned int x = (3 * i) % 7, y = i % 6, z = (i * i) % 5;
    mask(x, y, z) = (i == 4) ? std::numeric_limits<float>::quiet_NaN() : 0.5f;  // NaN counts as non-zero
    inmask.insert({x, y, z, 0});
  }
  ASSERT_EQ(inmask.size(), 10u);
  const DataSelector all(s, mask, 10, 0.0f, 3);
  const std::vector<std::vector<unsigned int>> c = Coords(all);
  EXPECT_EQ(std::set<std::vector<unsigned int>>(c.begin(), c.end()), inmask);
  EXPECT_EQ(all.GetData().size(), 10u);

  // Too many voxels fail after seeding and before any draw.
  EXPECT_EQ(FirstLine([&] { DataSelector(s, mask, 11, 0.0f, 7); }),
            "DRAVEL::DataSelector::common_constructor: rnvox greater than number of non-zero voxels in mask.");
  const int after_fail = rand();
  srand(7);
  EXPECT_EQ(after_fail, rand());

  // No voxels: nothing drawn, empty results, generator reseeded.
  const DataSelector none(s, mask, 0, 2.0f, 9);
  const int after_none = rand();
  srand(9);
  EXPECT_EQ(after_none, rand());
  EXPECT_TRUE(none.GetData().empty());
  EXPECT_EQ(none.AsNEWMAT().Nrows(), 0);
  EXPECT_EQ(none.AsNEWMAT().Ncols(), 0);
  EXPECT_EQ(none.CoordsAsNEWMAT().Ncols(), 0);
}

TEST(DataSelectorDraws, FourthCoordinateAndJoining)
{
  const Scans s = MakeScans(4);
  const DataSelector a(s, Ones(), 10, 0.0f, 2);
  DataSelector b(s, Ones(), 20, FourthDimension(3), 0.0f, 5);
  const NEWMAT::Matrix ca = a.CoordsAsNEWMAT();
  ASSERT_EQ(ca.Nrows(), 4);
  ASSERT_EQ(ca.Ncols(), 10);
  for (int j = 1; j <= 10; j++) EXPECT_EQ(ca(4, j), 0.0);
  for (int j = 1; j <= 20; j++) EXPECT_EQ(b.CoordsAsNEWMAT()(4, j), 3.0);
  const NEWMAT::Matrix ma = a.AsNEWMAT(), mb = b.AsNEWMAT();
  DataSelector joined = a;
  joined.ConcatToMe(b);
  const NEWMAT::Matrix cj = joined.CoordsAsNEWMAT(), mj = joined.AsNEWMAT();
  ASSERT_EQ(cj.Ncols(), 30);
  ASSERT_EQ(mj.Nrows(), 4);
  ASSERT_EQ(mj.Ncols(), 30);
  for (int j = 1; j <= 30; j++) {
    for (int r = 1; r <= 4; r++) {
      EXPECT_EQ(cj(r, j), j <= 10 ? ca(r, j) : b.CoordsAsNEWMAT()(r, j - 10));
      EXPECT_EQ(mj(r, j), j <= 10 ? ma(r, j) : mb(r, j - 10));
    }
  }
  // Column i+1 of the data matrix is value vector i.
  for (int r = 1; r <= 4; r++) EXPECT_EQ(ma(r, 6), a.GetData()[5](r));
}

TEST(DataSelectorSmoothing, MaskedGaussianAverageWithKernelsOfThreeAndFive)
{
  // Voxel sizes 1.5, 1 and 3 mm with fwhm 1.5 sqrt(8 ln 2) mm give sigma 1, 1.5 and 0.5
  // voxels: kernels of 3, 5 and 3 weights.
  const float fwhm = static_cast<float>(1.5 * std::sqrt(8.0 * std::log(2.0)));
  const Scans s = MakeScans(3, 1.5f, 1.0f, 3.0f);
  volume<float> mask = Ones();
  for (int x = 0; x < 7; x++) mask(x, 3, 2) = 0.0f;  // a hole through the middle
  mask(0, 0, 0) = 0.0f;
  mask(1, 1, 1) = 0.0f;
  const DataSelector ds(s, mask, 150, fwhm, 4);
  const std::vector<NEWMAT::ColumnVector> k = {PELVAR::gaussian_kernel1D(1.0f, 3), PELVAR::gaussian_kernel1D(1.5f, 5),
                                               PELVAR::gaussian_kernel1D(0.5f, 3)};
  ASSERT_EQ(k[1].Nrows(), 5);
  const std::vector<std::vector<unsigned int>> c = Coords(ds);
  unsigned int edges = 0;
  for (size_t f = 0; f < c.size(); f++) {
    EXPECT_NE(mask(c[f][0], c[f][1], c[f][2]), 0.0f);
    if (c[f][0] == 0 || c[f][0] == 6 || c[f][1] == 0 || c[f][1] == 5 || c[f][2] == 0 || c[f][2] == 4) edges++;
    for (unsigned int sc = 0; sc < 3; sc++) {
      const double want = MaskedAverage(*s[sc], mask, c[f], k);
      EXPECT_NEAR(ds.GetData()[f](static_cast<int>(sc) + 1), want, 2e-6) << f << " " << sc;
    }
  }
  EXPECT_GT(edges, 10u);
  // fwhm 0 or below: the raw values.
  for (float w : {0.0f, -1.0f}) {
    const DataSelector raw(s, mask, 5, w, 4);
    const std::vector<unsigned int> v = Coords(raw)[2];
    EXPECT_EQ(raw.GetData()[2](2), static_cast<double>((*s[1])(v[0], v[1], v[2])));
  }
}
