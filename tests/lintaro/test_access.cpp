// Index rules, bounds checks, views and in-place growth of the dense kinds.
#include <gtest/gtest.h>
#include <type_traits>
#include "lt_test_util.h"

using namespace NEWMAT;
using lt_test::CV;
using lt_test::ExpectThrowText;
using lt_test::M;
using lt_test::RV;
using lt_test::SameMatrix;

// One- and two-index access share this text, on const and writable matrices and on views.
static const char* kBounds = "Mat::operator(): index out of bounds";

TEST(DenseAccess, SingleIndexCountsRowByRowOverColumnMajorStorage)
{
  Matrix m(2, 3);
  // Each value spells its own position, so 23 is row 2, column 3, and a misplaced element names
  // where it came from.
  for (int r = 1; r <= 2; ++r)
    for (int c = 1; c <= 3; ++c) m(r, c) = 10 * r + c;
  // Storage runs down the columns while the single index runs along the rows, so m(2) is 12 but
  // Store()[1] is 21.
  const double expected_store[] = {11, 21, 12, 22, 13, 23};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(m.Store()[k], expected_store[k]);
  const double expected_single[] = {11, 12, 13, 21, 22, 23};
  const Matrix& cm = m;
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(m(i), expected_single[i - 1]) << i;
    EXPECT_EQ(cm(i), expected_single[i - 1]) << i;
  }
  // With 3 columns, index 5 lands in row (5-1)/3+1 = 2 and column (5-1)%3+1 = 2.
  m(5) = -1;
  EXPECT_EQ(m(2, 2), -1);
}

TEST(DenseAccess, VectorsSingleIndexIsTheIthElement)
{
  const ColumnVector v = CV({4, 5, 6});
  const RowVector r = RV({4, 5, 6});
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(v(i), r(i));
  EXPECT_EQ(v(3), 6);
}

TEST(DenseAccess, OutOfRangeIndicesThrow)
{
  Matrix m = M({{1, 2, 3}, {4, 5, 6}});
  // Three rows but no elements, so even index 1 is out of range.
  Matrix empty_cols(3, 0);
  ColumnVector zero_by_one;
  // ReSize(0) keeps one column and gives 0x1, while a default-constructed vector is 0x0.
  zero_by_one.ReSize(0);
  const Matrix& cm = m;
  // Wrapping each access in a std::function lets reads, writes and const access on different
  // objects share one table and one check.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"M(0)", [&] { (void)m(0); }},
      {"M(7)", [&] { (void)m(7); }},
      {"M(-1)", [&] { (void)m(-1); }},
      {"M(0,1)", [&] { (void)m(0, 1); }},
      {"M(3,1)", [&] { (void)m(3, 1); }},
      {"M(1,4)", [&] { (void)m(1, 4); }},
      {"const M(7)", [&] { (void)cm(7); }},
      {"const M(1,0)", [&] { (void)cm(1, 0); }},
      {"write M(7)", [&] { m(7) = 1; }},
      {"3x0 M(1)", [&] { (void)empty_cols(1); }},
      {"0x1 v(1)", [&] { (void)zero_by_one(1); }},
      {"0x1 v(0)", [&] { (void)zero_by_one(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ExpectThrowText<std::out_of_range>(c.second, kBounds);
  }
  // The refused write m(7) = 1 must not have touched an element.
  EXPECT_TRUE(SameMatrix(m, M({{1, 2, 3}, {4, 5, 6}})));
}

TEST(DenseAccess, StoreFromConstObjectIsReadOnly)
{
  // These checks run at compile time; declval supplies a const or writable object without building
  // one.
  static_assert(std::is_same<decltype(std::declval<const Matrix&>().Store()), const double*>::value,
                "const Store must not hand out a writable pointer");
  static_assert(std::is_same<decltype(std::declval<Matrix&>().Store()), double*>::value, "writable Store");
  Matrix m(2, 2);
  // In a 2x2 matrix, offset 3 is (2-1)*2 + (2-1), the element in row 2, column 2.
  m.Store()[3] = 7;
  EXPECT_EQ(m(2, 2), 7);
}

// Ranges are 1-based and include both ends. A last index one below the first means an empty range,
// and the view is then 0x0 even when the other range is not empty: rows 2 to 1 with columns 1 to 3
// give 0x0, not 0x3. The first index may also be one past the end, as with rows 5 to 4 of a 4-row
// matrix.
struct ViewCase {
  const char* name;
  int fr, lr, fc, lc;
  int rows, cols;
};

TEST(DenseViews, ShapesOfSubMatrixIncludingEmptyRanges)
{
  const Matrix m(4, 5);
  const ViewCase cases[] = {
      {"block", 2, 3, 2, 4, 2, 3},
      {"no rows", 2, 1, 1, 3, 0, 0},
      {"no rows at end", 5, 4, 1, 4, 0, 0},
      {"no columns", 1, 2, 3, 2, 0, 0},
      {"whole", 1, 4, 1, 5, 4, 5},
      {"single", 4, 4, 5, 5, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = m.SubMatrix(c.fr, c.lr, c.fc, c.lc);
    EXPECT_EQ(v.Nrows(), c.rows);
    EXPECT_EQ(v.Ncols(), c.cols);
    EXPECT_EQ(v.Storage(), c.rows * c.cols);
  }
}

TEST(DenseViews, RowsColumnsRowColumnSelectTheRightBlock)
{
  Matrix m(4, 5);
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 5; ++c) m(r, c) = 10 * r + c;
  const Matrix rows = m.Rows(2, 3);
  EXPECT_EQ(rows.Nrows(), 2);
  EXPECT_EQ(rows.Ncols(), 5);
  EXPECT_EQ(rows(1, 1), 21);
  EXPECT_EQ(rows(2, 5), 35);
  EXPECT_EQ(m.Rows(2, 3).Storage(), 10);
  const ColumnVector col = m.Column(5);
  EXPECT_TRUE(SameMatrix(col, CV({15, 25, 35, 45})));
  const RowVector row = m.Row(4);
  EXPECT_TRUE(SameMatrix(row, RV({41, 42, 43, 44, 45})));
  const Matrix cols = m.Columns(4, 5);
  EXPECT_TRUE(SameMatrix(cols, M({{14, 15}, {24, 25}, {34, 35}, {44, 45}})));
  // element access inside a view is relative to the block
  EXPECT_EQ(m.SubMatrix(2, 3, 3, 4)(2, 1), 33);
  // The block is {23, 24}, {33, 34}. A single index counts along its rows, so 2 gives 24; counting
  // down the columns would give 33.
  EXPECT_EQ(m.SubMatrix(2, 3, 3, 4)(2), 24);
  // Row 3 of the block would be row 4 of m, which exists, so the bound has to come from the block
  // and not from the parent.
  ExpectThrowText<std::out_of_range>([&] { (void)m.SubMatrix(2, 3, 3, 4)(3, 1); }, kBounds);
}

TEST(DenseViews, WritesGoToTheParentStorage)
{
  Matrix m(3, 3);
  m.Row(2) = RV({1, 2, 3});
  // Runs after the row write and overlaps it at (2,3), where 8 replaces 3. Element (3,2) is never
  // written and keeps its initial 0.
  m.Column(3) = CV({7, 8, 9});
  m.SubMatrix(1, 1, 1, 2) = 5.0;
  m.SubMatrix(3, 3, 1, 1)(1, 1) = -4;
  EXPECT_TRUE(SameMatrix(m, M({{5, 5, 7}, {1, 2, 8}, {-4, 0, 9}})));
  // A compound assignment reads and writes through the view: 5 becomes 7 and -4 becomes -2, while
  // column 3 stays as it was.
  m.Columns(1, 2) += 2.0 * M({{1, 1}, {1, 1}, {1, 1}});
  EXPECT_TRUE(SameMatrix(m, M({{7, 7, 7}, {3, 4, 8}, {-2, 2, 9}})));
}

TEST(DenseViews, AssignmentReadingTheSameMatrixUsesTheOldValues)
{
  Matrix m = M({{1, 2}, {3, 4}});
  m.Row(1) = m.Row(2);
  EXPECT_TRUE(SameMatrix(m, M({{3, 4}, {3, 4}})));
  Matrix s = M({{1, 2}, {3, 4}});
  // Source and target are the same elements. Copying them one by one down the columns would put 2
  // into (2,1) and then read it back for (1,2), giving {1, 2}, {2, 4}; the old values must be read
  // first.
  s.SubMatrix(1, 2, 1, 2) = s.t();
  EXPECT_TRUE(SameMatrix(s, M({{1, 3}, {2, 4}})));
}

TEST(DenseViews, WrongSizedAssignmentThrowsAndLeavesBlock)
{
  Matrix m = M({{1, 2, 3}, {4, 5, 6}});
  // A view has a fixed shape, so unlike a whole matrix it can't take the size of the value. The
  // size check has to come before the first write.
  ExpectThrowText<std::logic_error>([&] { m.SubMatrix(1, 2, 1, 3) = Matrix(2, 2); },
                                    "copy into submatrix: incompatible matrix dimensions: 2x3 and 2x2");
  EXPECT_TRUE(SameMatrix(m, M({{1, 2, 3}, {4, 5, 6}})));
}

TEST(DenseViews, BlocksOutsideTheMatrixAreRefused)
{
  Matrix m(2, 2);
  const char* msg = "Mat::submat(): indices out of bounds or incorrectly used";
  ExpectThrowText<std::out_of_range>([&] { m.SubMatrix(1, 3, 1, 2) = 1.0; }, msg);
  ExpectThrowText<std::out_of_range>([&] { m.SubMatrix(0, 1, 1, 2) = 1.0; }, msg);
  ExpectThrowText<std::out_of_range>([&] { (void)m.Column(3); }, msg);
  // Rows 2 to 1 would count as an empty range, but 2 to 0 lies more than one below and is refused.
  ExpectThrowText<std::out_of_range>([&] { (void)m.SubMatrix(2, 0, 1, 2); }, msg);
  // m starts as zeros, so this shows that the refused fills with 1.0 wrote nothing, not even to
  // the part of the block inside m.
  EXPECT_TRUE(m.IsZero());
}

TEST(DenseViews, ViewsOfConstOrStructuredObjectsAreReadOnly)
{
  using const_view = decltype(std::declval<const Matrix&>().Row(1));
  using view = decltype(std::declval<Matrix&>().Row(1));
  using sym_view = decltype(std::declval<SymmetricMatrix&>().SubMatrix(1, 1, 1, 1));
  // Read-only here means a const-qualified return type, which decltype preserves for class types.
  static_assert(std::is_const<const_view>::value, "view of a const matrix must be read-only");
  static_assert(!std::is_const<view>::value, "view of a matrix is writable");
  // Holds although the object itself is writable: changing one off-diagonal element without its
  // mirror would break the symmetry.
  static_assert(std::is_const<sym_view>::value, "view of a symmetric matrix must be read-only");
  SUCCEED();
}

TEST(DenseGrowth, RowsAndColumnsAppend)
{
  Matrix m;
  // A 0x0 matrix has no width to match yet, so the first append sets it to 4 columns.
  m &= RV({1, 2, 3, 4});
  EXPECT_EQ(m.Nrows(), 1);
  EXPECT_EQ(m.Ncols(), 4);
  ExpectThrowText<std::out_of_range>([&] { m &= Matrix(2, 3); },
                                     "Mat::insert_rows(): given object has an incompatible number of columns");
  EXPECT_TRUE(SameMatrix(m, M({{1, 2, 3, 4}})));
  // Appending a 0x0 matrix does nothing, although its column count of 0 differs from 4.
  m &= Matrix();
  EXPECT_EQ(m.Nrows(), 1);
  // a product with a transposed view: (1x2) * (4x2 block)^T is 1x4
  const Matrix a = M({{1, 0}, {0, 1}, {1, 1}, {2, 0}, {9, 9}});
  const Matrix b = M({{2, 3}});
  // Rows(1, 4) leaves out the 9s. The new row is 2*1+3*0, 2*0+3*1, 2*1+3*1, 2*2+3*0, which is 2,
  // 3, 5, 4.
  m &= b * a.Rows(1, 4).t();
  EXPECT_TRUE(SameMatrix(m, M({{1, 2, 3, 4}, {2, 3, 5, 4}})));

  Matrix w = M({{1, 2}, {3, 4}, {5, 6}});
  w |= CV({7, 8, 9});
  EXPECT_TRUE(SameMatrix(w, M({{1, 2, 7}, {3, 4, 8}, {5, 6, 9}})));
  // Two rows against three: the throw must come before w grows, so its width is still 3
  // afterwards.
  ExpectThrowText<std::out_of_range>([&] { w |= CV({1, 2}); },
                                     "Mat::insert_cols(): given object has an incompatible number of rows");
  EXPECT_EQ(w.Ncols(), 3);
  Matrix e;
  e |= CV({1, 2});
  EXPECT_TRUE(SameMatrix(e, CV({1, 2})));
  // appending a matrix to itself reads the value before it grows
  Matrix self = M({{1, 2}});
  self &= self;
  EXPECT_TRUE(SameMatrix(self, M({{1, 2}, {1, 2}})));
  // self is 2x2 by now, so joining it to its own right side gives 2x4, with the row 1 2 becoming 1
  // 2 1 2.
  self |= self;
  EXPECT_TRUE(SameMatrix(self, M({{1, 2, 1, 2}, {1, 2, 1, 2}})));
}

TEST(DenseSizes, ReSizeCleanUpAndAsScalar)
{
  Matrix m = M({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
  // Resizing to the current size keeps the values. After a real change of size only the shape is
  // checked, so don't count on the contents.
  m.ReSize(3, 3);
  EXPECT_TRUE(SameMatrix(m, M({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}})));
  m.ReSize(2, 5);
  EXPECT_EQ(m.Nrows(), 2);
  EXPECT_EQ(m.Ncols(), 5);
  m.CleanUp();
  EXPECT_EQ(m.Storage(), 0);

  const RowVector r = RV({1, 2, 3});
  const ColumnVector c = CV({4, 5, 6});
  EXPECT_EQ((r * c).AsScalar(), 32);
  // The middle matrix doubles only the third term: 1*4 + 2*5 + 3*2*6 = 50.
  EXPECT_EQ((r * M({{1, 0, 0}, {0, 1, 0}, {0, 0, 2}}) * c).AsScalar(), 4 + 10 + 36);
  // 3x1 times 1x1 is a valid product, so the complaint is about the 3x1 result not being a scalar.
  ExpectThrowText<std::out_of_range>([&] { (void)(c * M({{2}})).AsScalar(); },
                                     "as_scalar(): expected 1x1 matrix; got 3x1");
  ExpectThrowText<std::out_of_range>([&] { (void)Matrix().AsScalar(); }, "as_scalar(): expected 1x1 matrix; got 0x0");
  // Here the factors themselves don't fit, and the error of the product is the one that surfaces.
  ExpectThrowText<std::logic_error>([&] { (void)(c * c).AsScalar(); },
                                    "matrix multiplication: incompatible matrix dimensions: 3x1 and 3x1");
}

TEST(DenseSizes, StorageOfExpressionsIsOfTheEvaluatedValue)
{
  const Matrix m(3, 4);
  EXPECT_EQ(m.Storage(), 12);
  // Transposing swaps the shape to 4x3 but leaves the element count at 12.
  EXPECT_EQ(m.t().Storage(), 12);
  EXPECT_EQ(m.t().Nrows(), 4);
  EXPECT_EQ(m.t().Ncols(), 3);
  ColumnVector v;
  v.ReSize(0);
  EXPECT_EQ(v.Nrows(), 0);
  EXPECT_EQ(v.Ncols(), 1);
  EXPECT_EQ(v.Storage(), 0);
}
