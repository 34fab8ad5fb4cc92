#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvik/minmax.h"

// Ties and NaN must give the second argument: the voxel-wise minimum and maximum of
// two volumes depend on which operand survives.
TEST(MinMax, TiesAndNaNGiveTheSecondArgument)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case { float a, b, min, max; };
  const Case cases[] = {
    {1.0f, 2.0f, 1.0f, 2.0f},
    {2.0f, 1.0f, 1.0f, 2.0f},
    {-0.0f, 0.0f, 0.0f, 0.0f},
    {nan, 1.0f, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ORVIK::Min(c.a, c.b), c.min) << c.a << " " << c.b;
    EXPECT_EQ(ORVIK::Max(c.a, c.b), c.max) << c.a << " " << c.b;
    EXPECT_FALSE(std::signbit(ORVIK::Min(-0.0f, 0.0f)));
  }
  EXPECT_TRUE(std::isnan(ORVIK::Min(1.0f, nan)));
  EXPECT_TRUE(std::isnan(ORVIK::Max(1.0f, nan)));
  EXPECT_EQ(ORVIK::Min(3, 3), 3);
  EXPECT_EQ(ORVIK::Sqr(-1.5f), 2.25f);
}
