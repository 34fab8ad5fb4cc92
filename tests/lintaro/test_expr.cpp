// Lazy arithmetic: when sizes are checked, what the operators compute, and the
// solve-instead-of-inverse products.
#include <cmath>
#include <type_traits>
#include <gtest/gtest.h>
#include "lt_test_util.h"

using namespace NEWMAT;
using lt_test::CV;
using lt_test::ExpectThrowText;
using lt_test::M;
using lt_test::RV;
using lt_test::SameMatrix;

TEST(Expressions, ElementWiseSizesAreCheckedWhenFormed)
{
  const ColumnVector a(3), b(4);
  // The result is discarded, so the throw comes from forming the sum and not from assigning it.
  ExpectThrowText<std::logic_error>([&] { (void)(a + b); }, "addition: incompatible matrix dimensions: 3x1 and 4x1");
  ExpectThrowText<std::logic_error>([&] { (void)(a - b); },
                                    "subtraction: incompatible matrix dimensions: 3x1 and 4x1");
  ExpectThrowText<std::logic_error>([&] { (void)SP(a, b); },
                                    "element-wise multiplication: incompatible matrix dimensions: 3x1 and 4x1");
}

TEST(Expressions, ProductSizesAreCheckedOnlyWhenEvaluated)
{
  const Matrix a(2, 3);
  // Forming p does not throw although 3 columns meet 2 rows; the mismatch appears when p is turned
  // into a Matrix. A bad product can thus fail far from the line that wrote it.
  const auto p = a * a;  // nothing computed yet
  ExpectThrowText<std::logic_error>([&] { Matrix m = p; },
                                    "matrix multiplication: incompatible matrix dimensions: 2x3 and 2x3");
  const Matrix row(1, 2);  // a lazy join refers to its operands: keep them alive
  const auto j = a & row;
  ExpectThrowText<std::logic_error>([&] { Matrix m = j; },
                                    "join_cols() / join_vert(): number of columns must be the same");
  // The temporary views live until the end of the full expression, which is long enough here
  // because the join is evaluated in the same statement.
  ExpectThrowText<std::logic_error>([&] { Matrix m = a.Rows(1, 2) | a.Rows(1, 1); },
                                    "join_rows() / join_horiz(): number of rows must be the same");
  // A dot product yields a plain number, so there is nothing to defer and its length check runs at
  // once.
  ExpectThrowText<std::logic_error>([&] { (void)DotProduct(CV({1, 2}), CV({1, 2, 3})); },
                                    "dot(): objects must have the same number of elements");
}

TEST(Expressions, ExpressionsReferToTheirOperands)
{
  Matrix a = M({{1, 2}, {3, 4}});
  // t holds a reference to a and no values. The 20 written to (1,2) afterwards therefore turns up
  // at (2,1) of the result, and t must not be used once a is gone.
  const auto t = a.t();
  a(1, 2) = 20;
  const Matrix at = t;
  EXPECT_TRUE(SameMatrix(at, M({{1, 3}, {20, 4}})));
}

// The callback returns a finished Matrix and not the lazy expression, because operands such as
// CV({1, 2}) are temporaries that die when the callback's return statement ends.
struct ValueCase {
  const char* name;
  std::function<Matrix()> value;
  Matrix expected;
};

TEST(Expressions, OperatorValues)
{
  const ColumnVector u = CV({1, 2, 3});
  const ColumnVector w = CV({4, 5, 6});
  const Matrix a = M({{1, 2}, {3, 4}});
  const Matrix b = M({{0, 1}, {1, 0}});
  // Being diagonal, c equals its own transpose, so the three-factor cases with c and c.t() expect
  // the same values: a * b is {2, 1}, {4, 3}, and scaling its columns by 2 and 3 gives {4, 3}, {8,
  // 9}.
  const Matrix c = M({{2, 0}, {0, 3}});
  // Source of the view operands. Columns 2 to 3 are {2, 3}, {5, 6}, so the first element of a
  // times that view is 1*2 + 2*5 = 12.
  const Matrix wide = M({{1, 2, 3}, {4, 5, 6}});
  const RowVector r = RV({1, 1});
  // In the Kronecker product each diagonal entry scales a whole copy of wide: 1 times it at the
  // top left, 2 times it at the bottom right, zeros elsewhere.
  DiagonalMatrix d(2);
  d(1) = 1;
  d(2) = 2;
  const std::vector<ValueCase> cases = {
      {"SP", [&] { return Matrix(SP(u, w)); }, CV({4, 10, 18})},
      {"SP of difference", [&] { return Matrix(SP(w - u, u)); }, CV({3, 6, 9})},
      {"sum", [&] { return Matrix(u + w); }, CV({5, 7, 9})},
      {"sum with scaled", [&] { return Matrix(u + 2.0 * w); }, CV({9, 12, 15})},
      {"difference", [&] { return Matrix(w - u); }, CV({3, 3, 3})},
      {"scalar left", [&] { return Matrix(2.0 * a); }, M({{2, 4}, {6, 8}})},
      {"scalar right", [&] { return Matrix(a * 2.0); }, M({{2, 4}, {6, 8}})},
      {"divide", [&] { return Matrix(a / 2.0); }, M({{0.5, 1}, {1.5, 2}})},
      {"sum divided", [&] { return Matrix((a + b) / 2.0); }, M({{0.5, 1.5}, {2, 2}})},
      {"negate", [&] { return Matrix(-a); }, M({{-1, -2}, {-3, -4}})},
      {"plus scalar", [&] { return Matrix(a + 1.0); }, M({{2, 3}, {4, 5}})},
      {"scalar minus", [&] { return Matrix(1.0 - a); }, M({{0, -1}, {-2, -3}})},
      {"product", [&] { return Matrix(a * b); }, M({{2, 1}, {4, 3}})},
      {"transpose product", [&] { return Matrix(a.t() * b); }, M({{3, 1}, {4, 2}})},
      {"three factors", [&] { return Matrix(a * b * c); }, M({{4, 3}, {8, 9}})},
      {"three with transpose", [&] { return Matrix(a * b * c.t()); }, M({{4, 3}, {8, 9}})},
      {"scaled transpose", [&] { return Matrix(2.0 * a.t()); }, M({{2, 6}, {4, 8}})},
      {"scaled product", [&] { return Matrix(2.0 * (a.t() * b)); }, M({{6, 2}, {8, 4}})},
      {"scaled then product", [&] { return Matrix((2.0 * a) * b); }, M({{4, 2}, {8, 6}})},
      {"product plus", [&] { return Matrix(a.t() * b + c); }, M({{5, 1}, {4, 5}})},
      {"row times matrix", [&] { return Matrix(r * a); }, RV({4, 6})},
      {"matrix times view", [&] { return Matrix(a * wide.Columns(2, 3)); }, M({{12, 15}, {26, 33}})},
      {"matrix times view t", [&] { return Matrix(a * wide.SubMatrix(1, 2, 1, 2).t()); }, M({{5, 14}, {11, 32}})},
      {"view plus scaled", [&] { return Matrix(wide.Columns(1, 2) + 2.0 * a); }, M({{3, 6}, {10, 13}})},
      {"join cols", [&] { return Matrix(CV({1, 2}) & CV({3, 4, 5})); }, CV({1, 2, 3, 4, 5})},
      {"join rows", [&] { return Matrix(wide.Columns(1, 1) | wide.Columns(2, 3)); }, wide},
      {"kron", [&] { return Matrix(KP(d, wide)); },
       M({{1, 2, 3, 0, 0, 0}, {4, 5, 6, 0, 0, 0}, {0, 0, 0, 2, 4, 6}, {0, 0, 0, 8, 10, 12}})},
      {"plain arma times vector", [&] { return Matrix(arma::mat(a) * ColumnVector(CV({1, 1}))); }, CV({3, 7})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each expression is evaluated here, under the trace, so a throw or a mismatch is reported
    // with the name of its case.
    EXPECT_TRUE(SameMatrix(c.value(), c.expected, 1e-12));
  }
  EXPECT_EQ(DotProduct(u, w), 32);
}

TEST(Expressions, InversesInProducts)
{
  // The three matrices have determinants 5, -2 and -1, so they and the products of them inverted
  // below can be inverted.
  const Matrix a = M({{2, 1}, {1, 3}});
  const Matrix b = M({{1, 2}, {3, 4}});
  const Matrix c = M({{0, 1}, {1, 1}});
  // The reference values go through plain Armadillo types and explicit inverses, which keeps the
  // wrapper's own operators out of the expected side.
  const arma::mat ai = arma::inv(arma::mat(a));
  const arma::mat bi = arma::inv(arma::mat(b));
  const arma::mat A = a, B = b, C = c;
  // Both sides are computed while the table is built, so the trace below names a mismatch but not
  // a throw. The last case uses a.t() as its fourth factor on both sides.
  const std::vector<std::pair<const char*, std::pair<Matrix, arma::mat>>> cases = {
      {"A.i()*B", {Matrix(a.i() * b), ai * B}},
      {"A*B.i()", {Matrix(a * b.i()), A * bi}},
      {"A.i()*v", {Matrix(a.i() * CV({1, 2})), ai * arma::vec({1, 2})}},
      {"A.i()*B*C", {Matrix(a.i() * b * c), ai * B * C}},
      {"A*B.i()*C", {Matrix(a * b.i() * c), A * bi * C}},
      {"A.i()*B.i()*C", {Matrix(a.i() * b.i() * c), ai * bi * C}},
      {"(A.t()*B).i()*C.t()", {Matrix((a.t() * b).i() * c.t()), arma::inv(A.t() * B) * C.t()}},
      {"A*(B.t()*C).i()", {Matrix(a * (b.t() * c).i()), A * arma::inv(B.t() * C)}},
      {"A*(B.t()*C).i()*D.t()", {Matrix(a * (b.t() * c).i() * a.t()), A * arma::inv(B.t() * C) * A.t()}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.first);
    // Solving a system and multiplying by an explicit inverse round differently, so the two sides
    // are compared within a tolerance and not bit for bit.
    EXPECT_TRUE(SameMatrix(cs.second.first, cs.second.second, 1e-12));
  }
}

TEST(Expressions, InverseErrors)
{
  // Left at its initial zeros, which makes it singular.
  const Matrix singular(2, 2);
  const Matrix b = M({{1, 2}, {3, 4}});
  ExpectThrowText<std::runtime_error>([&] { Matrix m = singular.i(); }, "inv(): matrix is singular");
  // A wrong shape is a logic_error, while a singular matrix of the right shape is a runtime_error,
  // so callers can tell the two apart by type.
  ExpectThrowText<std::logic_error>([&] { Matrix m = Matrix(2, 3).i(); }, "inv(): given matrix must be square sized");
  // With the inverse on the left, the failure carries the text of the product.
  ExpectThrowText<std::runtime_error>([&] { Matrix m = singular.i() * b; },
                                      "matrix multiplication: problem with matrix inverse; suggest to use solve() instead");
  // With the inverse on the right, the text is that of inv() itself, so code matching on messages
  // has to expect both.
  ExpectThrowText<std::runtime_error>([&] { Matrix m = b * singular.i(); }, "inv(): matrix is singular");
  ExpectThrowText<std::logic_error>([&] { LowerTriangularMatrix l = Cholesky(Matrix(2, 3)); },
                                    "chol(): given matrix must be square sized");
}

TEST(Expressions, OperandsMapToTheirArmadilloTypes)
{
  const Matrix a(2, 2);
  const ColumnVector v(2);
  const SymmetricMatrix s(2);
  using tv = decltype(a.t() * v);
  static_assert(std::is_same<tv, lintaro::LTGlue<arma::Op<arma::Mat<double>, arma::op_htrans>, arma::Mat<double>,
                                                  arma::glue_times>>::value, "A.t()*v");
  using sv = decltype(s * v);
  // A symmetric operand appears as an ordinary Mat, so the product type carries no trace of its
  // structure.
  static_assert(std::is_same<sv, lintaro::LTGlue<arma::Mat<double>, arma::Mat<double>, arma::glue_times>>::value,
                "structured kinds enter as full storage");
  using rv = decltype(a.Row(1) * v);
  // The row enters as a subview and not as a Mat, so the type shows it was not first copied into a
  // matrix of its own.
  static_assert(std::is_same<rv, lintaro::LTGlue<arma::subview<double>, arma::Mat<double>, arma::glue_times>>::value,
                "views enter as subviews");
  SUCCEED();
}
