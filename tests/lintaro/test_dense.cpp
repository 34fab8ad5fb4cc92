// Construction, assignment, text output and equality of Matrix and the vectors.
#include <sstream>
#include <stdexcept>
#include <gtest/gtest.h>
#include "lt_test_util.h"

using namespace NEWMAT;
using lt_test::CV;
using lt_test::ExpectThrowText;
using lt_test::M;
using lt_test::RV;
using lt_test::SameMatrix;

// The value is held as a Matrix, so vectors are converted on the way in and must bring their shape
// with them, including 0x0 against 0x1.
struct ShapeCase {
  const char* name;
  Matrix value;
  int rows, cols;
};

TEST(DenseTypes, ShapesAfterConstruction)
{
  ColumnVector resized;
  // Not the same as constructing with 0: ReSize(0) leaves a 0x1 shape, ColumnVector(0) a 0x0 one.
  resized.ReSize(0);
  RowVector rresized;
  rresized.ReSize(2);
  const ShapeCase cases[] = {
      {"Matrix()", Matrix(), 0, 0},
      {"Matrix(2,3)", Matrix(2, 3), 2, 3},
      {"Matrix(0,1)", Matrix(0, 1), 0, 1},
      {"ColumnVector()", ColumnVector(), 0, 0},
      {"ColumnVector(0)", ColumnVector(0), 0, 0},
      {"ColumnVector(3)", ColumnVector(3), 3, 1},
      {"ColumnVector ReSize(0)", resized, 0, 1},
      {"RowVector(0)", RowVector(0), 0, 0},
      {"RowVector(3)", RowVector(3), 1, 3},
      {"RowVector ReSize(2)", rresized, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.Nrows(), c.rows);
    EXPECT_EQ(c.value.Ncols(), c.cols);
  }
  // Constructors that take a size fill with zeros, which other tests rely on when they write only
  // some elements.
  EXPECT_TRUE(Matrix(2, 3).IsZero());
  EXPECT_TRUE(RowVector(3).IsZero());
  EXPECT_TRUE(ColumnVector(4).IsZero());
}

TEST(DenseTypes, AssignmentTakesTheValuesShape)
{
  ColumnVector v = CV({1, 2, 3});
  // The vector type does not pin the shape: after this v is 2x3, and that is why Row(2) below is
  // valid on it.
  v = M({{1, 2, 3}, {4, 5, 6}});
  EXPECT_EQ(v.Nrows(), 2);
  EXPECT_EQ(v.Ncols(), 3);
  Matrix big(4, 4);
  big = M({{1, 2}});
  EXPECT_TRUE(SameMatrix(big, M({{1, 2}})));
  // A scalar fills the current shape, 1x2 since the last assignment, and does not shrink the
  // matrix to 1x1.
  big = 3.5;
  EXPECT_TRUE(SameMatrix(big, M({{3.5, 3.5}})));
  RowVector r = v.Row(2);
  EXPECT_TRUE(SameMatrix(r, RV({4, 5, 6})));
  ColumnVector fromT = r.t();
  EXPECT_TRUE(SameMatrix(fromT, CV({4, 5, 6})));
}

TEST(DenseTypes, CopiesAreDeep)
{
  const Matrix a = M({{1, 2}, {3, 4}});
  Matrix b;
  b = a;
  // Each copy is changed and the source is read again, so shared storage would show up in a or v.
  b(1, 1) = 100;
  EXPECT_EQ(a(1, 1), 1);
  Matrix c(a);
  c(2, 2) = 100;
  EXPECT_EQ(a(2, 2), 4);
  ColumnVector v = CV({1, 2});
  ColumnVector w(v);
  w(1) = 9;
  EXPECT_EQ(v(1), 1);
  ColumnVector moved = ColumnVector(CV({5, 6}));
  EXPECT_TRUE(SameMatrix(moved, CV({5, 6})));
}

TEST(DenseTypes, SelfAssignmentThroughProducts)
{
  Matrix a = M({{1, 2}, {3, 4}});
  // The target is also both factors, so the product must be complete before a is overwritten: 1*1
  // + 2*3 = 7 and 1*2 + 2*4 = 10 in the first row.
  a = a * a;
  EXPECT_TRUE(SameMatrix(a, M({{7, 10}, {15, 22}})));
  Matrix b = M({{1, 2, 3}, {4, 5, 6}});
  b = b.t();
  EXPECT_TRUE(SameMatrix(b, M({{1, 4}, {2, 5}, {3, 6}})));
  // The source is a view into b itself, whose storage shrinks from 3x2 to 2x2 in this assignment.
  b = b.Rows(2, 3);
  EXPECT_TRUE(SameMatrix(b, M({{2, 5}, {3, 6}})));
}

// The callback streams one value into a stream already set to the given width and precision.
// Elements end in a space and rows in a space and a newline; an empty value prints nothing.
struct PrintCase {
  const char* name;
  std::function<void(std::ostream&)> write;
  int width, precision;
  const char* text;
};

TEST(DenseTypes, TextForm)
{
  const ColumnVector v = CV({1.5, -2});
  const RowVector r = RV({1, 22.25});
  const Matrix a = M({{1, 2}, {3, 4}});
  // 22.25 is exact in binary, so one decimal is a tie, and the expected 22.2 is the rounding to
  // the even digit.
  const std::vector<PrintCase> cases = {
      {"column", [&](std::ostream& s) { s << v; }, 0, 2, "1.50 \n-2.00 \n"},
      {"row", [&](std::ostream& s) { s << r; }, 0, 1, "1.0 22.2 \n"},
      {"width kept per element", [&](std::ostream& s) { s << r; }, 6, 2, "  1.00  22.25 \n"},
      {"transpose", [&](std::ostream& s) { s << a.t(); }, 0, 2, "1.00 3.00 \n2.00 4.00 \n"},
      {"empty", [&](std::ostream& s) { s << ColumnVector(); }, 0, 2, ""},
      {"matrix", [&](std::ostream& s) { s << a; }, 0, 0, "1 2 \n3 4 \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream os;
    // A standard stream drops its width to 0 after one number. The width-6 case expects padding on
    // both elements, so the printing code has to set it again for each.
    os.width(c.width);
    os.precision(c.precision);
    c.write(os);
    EXPECT_EQ(os.str(), c.text);
    // Printing leaves the stream in fixed notation, even for the empty value, and this stays in
    // force for what the caller writes next.
    EXPECT_TRUE((os.flags() & std::ios::floatfield) == std::ios::fixed);
  }
}

TEST(DenseTypes, ColumnVectorEquality)
{
  const ColumnVector a = CV({1, 2, 3});
  const ColumnVector b = CV({1, 2, 3});
  // The nearest double above 3, so equality is exact and allows no tolerance.
  const ColumnVector c = CV({1, 2, std::nextafter(3.0, 4.0)});
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(a != c);
  // Different lengths are an error and not simply unequal, so compare sizes first where they may
  // differ.
  ExpectThrowText<std::logic_error>([&] { (void)(a == CV({1, 2})); },
                                    "relational operator: incompatible matrix dimensions: 3x1 and 2x1");
}

// A row times a column reduced by AsScalar is their dot product, summed the way the
// dot product sums, not the way a matrix product does: with these data one order gives
// the exact 1, the other loses it to cancellation.
TEST(AsScalar, RowTimesColumnIsTheDotProduct)
{
  // Doubles near 1e16 are 2 apart, so from left to right 1e16 + 1 rounds back to 1e16 and the sum
  // ends at 0. Adding the first and third terms together first cancels them and leaves 1.
  const RowVector r = RV({1e16, 1.0, -1e16});
  const ColumnVector c = CV({1.0, 1.0, 1.0});
  const ColumnVector rt = r.t();
  EXPECT_EQ((r * c).AsScalar(), 1.0);
  EXPECT_EQ((r * c).AsScalar(), DotProduct(rt, c));
}

TEST(AsScalar, SizeErrorsKeepTheirTexts)
{
  Matrix one(1, 1);
  one = 2.0;
  const ColumnVector c = CV({1.0, 2.0, 3.0});
  ExpectThrowText<std::out_of_range>([&] { (void)(c * one).AsScalar(); }, "as_scalar(): expected 1x1 matrix; got 3x1");
  Matrix a(2, 3);
  // The inner sizes 3 and 2 clash, and this is reported ahead of the demand for a 1x1 result.
  ExpectThrowText<std::logic_error>([&] { (void)(a * a).AsScalar(); },
                                    "matrix multiplication: incompatible matrix dimensions: 2x3 and 2x3");
  // A three-factor chain with a 1 x 1 result still gives its value.
  Matrix m(3, 3);
  // With ones throughout, the row times m is 6, 6, 6, and times c that is 6*1 + 6*2 + 6*3 = 36.
  m = 1.0;
  EXPECT_EQ((RV({1.0, 2.0, 3.0}) * m * c).AsScalar(), 36.0);
}
