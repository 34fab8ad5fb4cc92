// Faults found when checking the matrix layer operation by operation.
#include <gtest/gtest.h>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include "lintaro/lintaro.h"

namespace {

NEWMAT::RowVector Row(std::initializer_list<double> xs)
{
  NEWMAT::RowVector r(static_cast<int>(xs.size()));
  int i = 1;
  for (double x : xs) r(i++) = x;
  return r;
}

NEWMAT::ColumnVector Col(std::initializer_list<double> xs)
{
  NEWMAT::ColumnVector v(static_cast<int>(xs.size()));
  int i = 1;
  for (double x : xs) v(i++) = x;
  return v;
}

// A row times a column reduced by AsScalar is their dot product, summed the way the
// dot product sums, not the way a matrix product does: with these data one order gives
// the exact 1, the other loses it to cancellation.
TEST(ReviewAsScalar, RowTimesColumnIsTheDotProduct)
{
  const NEWMAT::RowVector r = Row({1e16, 1.0, -1e16});
  const NEWMAT::ColumnVector c = Col({1.0, 1.0, 1.0});
  const NEWMAT::ColumnVector rt = r.t();
  EXPECT_EQ((r * c).AsScalar(), 1.0);
  EXPECT_EQ((r * c).AsScalar(), NEWMAT::DotProduct(rt, c));
}

TEST(ReviewAsScalar, SizeErrorsKeepTheirTexts)
{
  NEWMAT::Matrix one(1, 1);
  one = 2.0;
  const NEWMAT::ColumnVector c = Col({1.0, 2.0, 3.0});
  try {
    (void)(c * one).AsScalar();
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "as_scalar(): expected 1x1 matrix; got 3x1");
  }
  NEWMAT::Matrix a(2, 3);
  try {
    (void)(a * a).AsScalar();
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "matrix multiplication: incompatible matrix dimensions: 2x3 and 2x3");
  }
  // A three-factor chain with a 1 x 1 result still gives its value.
  NEWMAT::Matrix m(3, 3);
  m = 1.0;
  EXPECT_EQ((Row({1.0, 2.0, 3.0}) * m * c).AsScalar(), 36.0);
}

} // namespace
