/*
 * Runs one small matrix through construction, arithmetic, views, concatenation, structured kinds
 * and stream output, mainly to show that these calls compile and work together. The steps share
 * and modify the same variables, so later expectations depend on earlier assignments.
 */
#include <gtest/gtest.h>
#include <sstream>
#include "lintaro/lintaro.h"

using namespace NEWMAT;

TEST(LintaroSmoke, CommonSurfaceCompilesAndWorks)
{
  Matrix A(2, 2);
  A(1, 1) = 1; A(1, 2) = 2; A(2, 1) = 3; A(2, 2) = 4;
  ColumnVector v(2);
  v(1) = 1; v(2) = 1;
  ColumnVector w = A * v;
  EXPECT_EQ(w(1), 3);
  EXPECT_EQ(w(2), 7);
  Matrix B = A.t() * A + 2.0 * A - A / 2.0;
  Matrix C = A.i() * A;
  EXPECT_NEAR(C(1, 1), 1.0, 1e-12);
  EXPECT_NEAR((A * A.i()).MaximumAbsoluteValue(), 1.0, 1e-12);
  RowVector r = v.t();
  EXPECT_DOUBLE_EQ((r * v).AsScalar(), 2.0);
  EXPECT_DOUBLE_EQ(DotProduct(v, v), 2.0);
  ColumnVector s = SP(v, w);
  Matrix J = A & A;
  Matrix K = A | A;
  EXPECT_EQ(J.Nrows(), 4);
  EXPECT_EQ(K.Ncols(), 4);
  A.SubMatrix(1, 1, 1, 2) = A.Row(2);
  A.Column(1) = v;
  // Both views cover the whole 2 x 2 matrix, so their difference is zero whatever the two
  // assignments above stored.
  Matrix D = A.Rows(1, 2) - A.Columns(1, 2);
  EXPECT_TRUE(D.IsZero());
  Matrix E = -A;
  A = 0.0;
  EXPECT_EQ(A.Sum(), 0.0);
  SymmetricMatrix S(3);
  S(1, 2) = 5;
  EXPECT_EQ(S(2, 1), 5);
  DiagonalMatrix Dg(3);
  Dg(2) = 4;
  IdentityMatrix I(3);
  LowerTriangularMatrix L(3);
  EXPECT_EQ(L(1, 3), 0);
  Matrix M2 = B - IdentityMatrix(2);
  M2.ReSize(3, 3);
  const Matrix& cm = M2;
  const double* p = cm.Store();
  (void)p;
  EXPECT_NO_THROW(I.Determinant());
  std::ostringstream os;
  os << v << r << A.t() << M2;
  // Appending a row makes 4 x 3, then a column makes 4 x 4, hence 16 stored elements.
  M2 &= Matrix(1, 3);
  M2 |= Matrix(4, 1);
  EXPECT_EQ(M2.Storage(), 16);
  M2.Release();
  EXPECT_DOUBLE_EQ(Matrix(2, 2).NormFrobenius(), 0.0);
  Matrix F = A * 3.0 + 1.0;
  (void)F; (void)E; (void)s;
}
