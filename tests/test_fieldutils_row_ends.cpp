// The ends of an inverted displacement row: where no pair of displaced voxels brackets a
// target, the inverse repeats the nearest defined value of its own row, which for a
// stretched or compressed row is not the value anywhere else.
#include <gtest/gtest.h>

#include <vector>

#include "DravelUtils.h"

using DRAVEL::AcqPara;
using DRAVEL::FieldUtils;

namespace {

AcqPara acq(int axis)
{
  NEWMAT::ColumnVector pe(3);
  pe = 0.0;
  pe(axis + 1) = axis == 1 ? -1.0 : 1.0;
  return AcqPara(pe, 0.05);
}

} // namespace

// An affine field f(x) = a + b x moves voxel x to (1 + b) x + a, so the inverse at target
// i is (i - a) / (1 + b) - i where a voxel pair brackets i.
TEST(FieldInversionRowEnds, TailsRepeatTheNearestDefinedInverse)
{
  struct Case {
    const char* name;
    double a, b;
    int first, last;  // the defined targets
  } cases[] = {
    {"moved up: the head repeats the first defined value", 1.5, 0.1, 2, 9},
    {"moved down: the tail repeats the last defined value", -1.5, 0.1, 0, 8},
    {"compressed: both ends", 1.2, -0.3, 2, 7},
  };
  const int64_t n = 10;
  for (const Case& c : cases) {
    for (int axis = 0; axis < 3; axis++) {
      const int64_t sz[3] = {axis == 0 ? n : 2, axis == 1 ? n : 3, axis == 2 ? n : 2};
      PELVAR::volume<float> d(sz[0], sz[1], sz[2], 3), m(sz[0], sz[1], sz[2]), om(sz[0], sz[1], sz[2]);
      d = 0.0f;
      m = 1.0f;
      om = 7.0f;
      auto pos = [axis](int64_t i, int64_t j, int64_t k) { return axis == 0 ? i : (axis == 1 ? j : k); };
      for (int64_t k = 0; k < sz[2]; k++) for (int64_t j = 0; j < sz[1]; j++) for (int64_t i = 0; i < sz[0]; i++)
        d(i, j, k, axis) = static_cast<float>(c.a + c.b * pos(i, j, k));
      const PELVAR::volume<float> inv = FieldUtils::Invert3DDisplacementField(d, acq(axis), m, om);
      auto exact = [&c](int64_t t) { return (t - c.a) / (1.0 + c.b) - t; };
      for (int64_t k = 0; k < sz[2]; k++) for (int64_t j = 0; j < sz[1]; j++) for (int64_t i = 0; i < sz[0]; i++) {
        const int64_t t = pos(i, j, k);
        const int64_t src = t < c.first ? c.first : (t > c.last ? c.last : t);
        EXPECT_NEAR(inv(i, j, k, axis), exact(src), 1e-5) << c.name << ", axis " << axis << ", target " << t;
        EXPECT_EQ(om(i, j, k), src == t ? 1.0f : 0.0f) << c.name << ", axis " << axis << ", target " << t;
      }
    }
  }
}
