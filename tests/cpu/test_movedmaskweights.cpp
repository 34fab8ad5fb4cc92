// The weights of a moved mask along a row: the lane form against the one-point-at-a-time
// form bit for bit, and that form against the definition (the mask's own trilinear
// sample times 1 inside the moved image's grid within the tolerance, else 0), over
// masks of every kind the shortcut treats differently, rows of every length up to 19
// and points at and just beyond the grid's edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "cpu/PostDravelCF_weights.h"

using DRAVEL::MaskShortcut;
using DRAVEL::MovedMaskWeights;
using Vol = PELVAR::volume<float>;

namespace {

const int64_t NX = 22, NY = 21, NZ = 13;
const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

uint32_t bits(float v)
{
  uint32_t u;
  std::memcpy(&u, &v, sizeof(u));
  return u;
}

// Zeros around a box of ones with a corner of partial values: blocks of zeros, of ones
// and mixed ones.
Vol box_mask()
{
  Vol m(NX, NY, NZ);
  m = 0.0f;
  for (int64_t k = 1; k <= 11; k++)
    for (int64_t j = 5; j <= 15; j++)
      for (int64_t i = 5; i <= 16; i++) m(i, j, k) = 1.0f;
  for (int64_t k = 8; k <= 11; k++)
    for (int64_t j = 12; j <= 15; j++)
      for (int64_t i = 13; i <= 16; i++) m(i, j, k) = 0.25f * static_cast<float>((i + j + k) % 4);
  return m;
}

struct MaskCase
{
  const char* what;
  Vol mask;
};

std::vector<MaskCase> masks()
{
  std::vector<MaskCase> c;
  c.push_back({"box of ones in zeros", box_mask()});
  Vol one(NX, NY, NZ);
  one = 0.7f;
  c.push_back({"one value", one});
  Vol neg = box_mask();
  neg *= -1.0f;  // negative values times 0 give -0
  c.push_back({"negative box", neg});
  Vol withnan = box_mask();
  withnan(2, 3, 4) = nan;
  c.push_back({"a NaN outside the box", withnan});
  Vol withinf = box_mask();
  withinf(10, 10, 6) = inf;
  withinf(0, 0, 0) = -inf;
  c.push_back({"infinities", withinf});
  for (MaskCase& m : c) DRAVEL::DravelUtils::SetTrilinearInterp(m.mask);
  return c;
}

// Coordinates that sit on the decisions of an axis of n voxels: the tolerance's edges
// at both ends, cell edges, the block edges, the far outside and non-finite values.
std::vector<float> specials(int64_t n)
{
  const float hi = static_cast<float>(n - 1);
  const float lo = static_cast<float>(-MovedMaskWeights::tol);
  return {lo, std::nextafter(lo, -inf), std::nextafter(lo, inf), -0.0f, 0.0f, std::nextafter(0.0f, -inf),
          0.5f, 3.999f, 4.0f, 4.25f, hi - 1.0f, std::nextafter(hi - 1.0f, -inf), hi - 0.5f, hi,
          std::nextafter(hi, inf), std::nextafter(hi, -inf), hi + 0.5f, -1.0f, -0.999f, 3e9f, -3e9f, 1e10f, nan,
          inf, -inf};
}

struct Row
{
  std::vector<float> x, y, z;
  void add(float a, float b, float c) { x.push_back(a); y.push_back(b); z.push_back(c); }
  size_t size() const { return x.size(); }
};

// Rows through the grid as the resampling steps them (running float sums from a start
// outside, across every edge), and rows of the special values on each axis with the
// other two inside, on an edge or outside.
std::vector<Row> rows()
{
  std::vector<Row> r;
  struct Line { float x0, y0, z0, dx, dy, dz; int n; };
  const Line lines[] = {
    {-3.3f, 7.2f, 5.1f, 0.97f, 0.013f, -0.008f, 30},  // along x through both ends
    {-0.6f, -0.4f, -0.2f, 0.73f, 0.71f, 0.41f, 40},   // the diagonal out of one corner
    {21.4f, 20.3f, 12.6f, -1.01f, -0.99f, -0.6f, 30}, // in through the far corner
    {2.0f, 3.0f, 4.0f, 1.0f, 0.0f, 0.0f, 22},         // on voxel centres
    {4.5f, 10.0f, 12.0f, 0.5f, 0.0f, 0.0f, 40},       // on the last z plane
    {-1e-8f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 9},        // one point again and again
    {8.0f, 8.0f, 6.0f, 0.05f, 0.02f, 0.01f, 150},     // long, inside the box
  };
  for (const Line& l : lines) {
    Row q;
    float x = l.x0, y = l.y0, z = l.z0;
    for (int i = 0; i < l.n; i++) {
      q.add(x, y, z);
      x += l.dx;
      y += l.dy;
      z += l.dz;
    }
    r.push_back(q);
  }
  const int64_t n[3] = {NX, NY, NZ};
  for (int axis = 0; axis < 3; axis++)
    for (float other : {8.3f, 0.0f, -2.0f}) {
      Row q;
      for (float s : specials(n[axis])) {
        float p[3] = {other, other + 0.6f, other * 0.5f};
        p[axis] = s;
        q.add(p[0], p[1], p[2]);
      }
      r.push_back(q);
    }
  return r;
}

// The weight by its definition: outside the grid a mask with no NaN or infinity gives
// 0 (not a sample times 0, which may be -0). Zeros compare equal whatever their sign
// (the shortcut gives a block of -0 as -0, the interpolation as 0): a zero weight
// leaves the voxel out either way.
float defined(const Vol& f, const Vol& m, float x, float y, float z)
{
  const double t = MovedMaskWeights::tol;
  auto in = [&](double v, int64_t n, int axis) {
    return f.getextrapolationvalidity(axis) || (v >= -t && v <= static_cast<double>(n - 1) + t);
  };
  const bool inside = in(x, f.xsize(), 0) && in(y, f.ysize(), 1) && in(z, f.zsize(), 2);
  bool finite = true;
  for (int64_t i = 0; i < m.nvoxels(); i++) finite = finite && std::isfinite(m.fbegin()[i]);
  if (!inside && finite) return 0.0f;
  return m.interpolate(x, y, z) * (inside ? 1.0f : 0.0f);
}

// Runs every row of every length from 0 to 19 (and whole), from several offsets.
template <class F>
void for_each_piece(const std::vector<Row>& rs, F f)
{
  for (size_t r = 0; r < rs.size(); r++)
    for (size_t off : {size_t(0), size_t(3)})
      for (size_t len = 0; len <= 20; len++) {
        const size_t l = len == 20 ? rs[r].size() : len;
        if (off + l > rs[r].size()) continue;
        f(rs[r], r, off, l);
      }
}

} // namespace

TEST(MovedMaskWeightsRow, LanesGiveTheBitsOfOnePointAtATime)
{
  const std::vector<Row> rs = rows();
  for (const MaskCase& mc : masks()) {
    for (int valid = 0; valid < 2; valid++) {
      Vol f(NX, NY, NZ);
      f = 1.0f;
      f.setextrapolationvalidity(valid == 1, false, false);
      const MaskShortcut ms(mc.mask);
      const MovedMaskWeights mw(f, mc.mask, ms);
      for_each_piece(rs, [&](const Row& q, size_t r, size_t off, size_t l) {
        std::vector<float> a(l + 1, 42.0f), b(l + 1, 42.0f);
        mw.row(q.x.data() + off, q.y.data() + off, q.z.data() + off, static_cast<int64_t>(l), a.data());
        mw.row_scalar(q.x.data() + off, q.y.data() + off, q.z.data() + off, static_cast<int64_t>(l), b.data());
        EXPECT_EQ(a[l], 42.0f) << "written past the row";
        for (size_t i = 0; i < l; i++)
          ASSERT_EQ(bits(a[i]), bits(b[i])) << mc.what << ", x valid " << valid << ", row " << r << " from " << off
                                            << " length " << l << ", point " << i << " (" << q.x[off + i] << ", "
                                            << q.y[off + i] << ", " << q.z[off + i] << "): " << a[i] << " vs "
                                            << b[i];
      });
    }
  }
}

TEST(MovedMaskWeightsRow, OnePointAtATimeIsTheMaskSampleInsideTheGrid)
{
  const std::vector<Row> rs = rows();
  for (const MaskCase& mc : masks()) {
    for (int valid = 0; valid < 2; valid++) {
      Vol f(NX, NY, NZ);
      f = 1.0f;
      f.setextrapolationvalidity(false, valid == 1, false);
      const MaskShortcut ms(mc.mask);
      const MovedMaskWeights mw(f, mc.mask, ms);
      for (size_t r = 0; r < rs.size(); r++) {
        const Row& q = rs[r];
        std::vector<float> w(q.size());
        mw.row_scalar(q.x.data(), q.y.data(), q.z.data(), static_cast<int64_t>(q.size()), w.data());
        for (size_t i = 0; i < q.size(); i++) {
          const float d = defined(f, mc.mask, q.x[i], q.y[i], q.z[i]);
          if (std::isnan(d)) EXPECT_TRUE(std::isnan(w[i])) << mc.what << ", row " << r << ", point " << i;
          else
            EXPECT_EQ(w[i], d) << mc.what << ", y valid " << valid << ", row " << r << ", point " << i
                                           << " (" << q.x[i] << ", " << q.y[i] << ", " << q.z[i] << "): " << w[i]
                                           << " vs " << d;
        }
      }
    }
  }
}

TEST(MovedMaskWeightsShortcut, KnowsUniformBlocksOnlyAndOnlyForFiniteMasks)
{
  const std::vector<MaskCase> mcs = masks();
  struct Case { size_t mask; float x, y, z; bool known; float v; const char* what; };
  const std::vector<Case> cases = {
    {0, 1.5f, 1.5f, 1.5f, true, 0.0f, "a block of zeros"},
    {0, 9.2f, 9.7f, 5.5f, true, 1.0f, "a block of ones"},
    {0, 5.5f, 9.5f, 5.5f, false, 0.0f, "a block across the box's face"},
    {0, 14.5f, 13.5f, 9.5f, false, 0.0f, "the block of partial values"},
    {0, 21.0f, 1.5f, 1.5f, false, 0.0f, "a cell on the last x plane"},
    {0, -0.5f, 1.5f, 1.5f, false, 0.0f, "a cell before the first"},
    {1, 20.9f, 19.9f, 11.9f, true, 0.7f, "the last cell of a mask of one value"},
    {3, 9.2f, 9.7f, 5.5f, false, 0.0f, "a mask with a NaN"},
    {4, 1.5f, 1.5f, 1.5f, false, 0.0f, "a mask with infinities"},
  };
  for (const Case& c : cases) {
    const MaskShortcut ms(mcs[c.mask].mask);
    float v = -1.0f;
    EXPECT_EQ(ms.known(c.x, c.y, c.z, &v), c.known) << c.what;
    if (c.known) {
      EXPECT_EQ(v, c.v) << c.what;
    }
  }
}
