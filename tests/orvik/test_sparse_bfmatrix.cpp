// The big-matrix interface over sparse and dense matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "orvik/SparseBFMatrix.h"
#include "../common/test_util.h"

using namespace ORVIK;
using Utilities::NoOfThreads;
using test_util::message_of;

namespace {

// The condition holds where r and c leave the same remainder modulo 3, so the main diagonal is
// zero. Other elements show their position: with offs = 1, row 2 of column 1 is 1 + 2 + 0.1 = 3.1.
NEWMAT::Matrix numbered(int m, int n, double offs)
{
  NEWMAT::Matrix M(m, n);
  for (int r = 1; r <= m; r++) for (int c = 1; c <= n; c++) M(r, c) = ((r + 2 * c) % 3 == 0) ? 0.0 : offs + r + 0.1 * c;
  return M;
}

// Goes through the dense constructor of SpMat, so the zeros of numbered() are not stored, and with
// T = float the values are rounded.
template <class T>
SparseBFMatrix<T> sparse(int m, int n, double offs) { return SparseBFMatrix<T>(SpMat<T>(numbered(m, n, offs), NoOfThreads(1))); }

// Compares exactly. A failed ASSERT leaves only this helper, not the calling test, but it does
// keep the loop from indexing past a smaller B.
void expect_matrix_eq(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B)
{
  ASSERT_EQ(A.Nrows(), B.Nrows());
  ASSERT_EQ(A.Ncols(), B.Ncols());
  for (int r = 1; r <= A.Nrows(); r++) for (int c = 1; c <= A.Ncols(); c++) EXPECT_EQ(A(r, c), B(r, c)) << r << "," << c;
}

// Dense reference for horizontal joins, built element by element without the code under test. B
// must have as many rows as A.
NEWMAT::Matrix hor(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B)
{
  NEWMAT::Matrix J(A.Nrows(), A.Ncols() + B.Ncols());
  for (int r = 1; r <= A.Nrows(); r++) {
    for (int c = 1; c <= A.Ncols(); c++) J(r, c) = A(r, c);
    for (int c = 1; c <= B.Ncols(); c++) J(r, A.Ncols() + c) = B(r, c);
  }
  return J;
}

// The vertical counterpart of hor(); here the column counts must agree.
NEWMAT::Matrix ver(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B)
{
  NEWMAT::Matrix J(A.Nrows() + B.Nrows(), A.Ncols());
  for (int c = 1; c <= A.Ncols(); c++) {
    for (int r = 1; r <= A.Nrows(); r++) J(r, c) = A(r, c);
    for (int r = 1; r <= B.Nrows(); r++) J(A.Nrows() + r, c) = B(r, c);
  }
  return J;
}

// Takes its argument by value and rounds that copy to what a SpMat<float> would store, so that
// exact comparison remains possible.
NEWMAT::Matrix as_float(NEWMAT::Matrix M)
{
  for (int r = 1; r <= M.Nrows(); r++) for (int c = 1; c <= M.Ncols(); c++) M(r, c) = static_cast<double>(static_cast<float>(M(r, c)));
  return M;
}

} // namespace

TEST(SparseBFMatrix, ConcatenationIntoTargets)
{
  // A shares its row count with B and its column count with C. The offsets 1, 10 and 20 make it
  // visible which source a value came from.
  const SparseBFMatrix<double> A = sparse<double>(3, 2, 1.0);
  const SparseBFMatrix<double> B = sparse<double>(3, 4, 10.0);
  const SparseBFMatrix<double> C = sparse<double>(5, 2, 20.0);
  const NEWMAT::Matrix a = A.AsMatrix(), b = B.AsMatrix(), c = C.AsMatrix();

  // The 1 x 1 size is a placeholder. The same target is used again for each join, so each call
  // must replace both the size and the earlier contents.
  SparseBFMatrix<double> sAB(SpMat<double>(1, 1, NoOfThreads(1)));
  A.HorConcat(B, sAB);
  expect_matrix_eq(sAB.AsMatrix(), hor(a, b));
  A.VertConcat(C, sAB);
  expect_matrix_eq(sAB.AsMatrix(), ver(a, c));
  A.HorConcat(b, sAB);                       // dense B
  expect_matrix_eq(sAB.AsMatrix(), hor(a, b));

  FullBFMatrix fAB(NEWMAT::Matrix(1, 1));
  A.HorConcat(B, fAB);
  expect_matrix_eq(fAB.ReadAsMatrix(), hor(a, b));
  // Both the appended matrix and the target are dense here, while the left part is sparse.
  A.VertConcat(FullBFMatrix(c), fAB);
  expect_matrix_eq(fAB.ReadAsMatrix(), ver(a, c));

  // The sources are left alone.
  expect_matrix_eq(A.AsMatrix(), a);
  expect_matrix_eq(B.AsMatrix(), b);

  // A B without rows (columns) only copies this matrix.
  A.HorConcat(NEWMAT::Matrix(0, 3), sAB);
  expect_matrix_eq(sAB.AsMatrix(), a);
  A.VertConcat(NEWMAT::Matrix(4, 0), sAB);
  expect_matrix_eq(sAB.AsMatrix(), a);

  // The target may be the matrix that is appended.
  SparseBFMatrix<double> self(B);
  // The old contents of self must be joined before they are replaced: the 3 x 4 matrix becomes 3 x
  // 6, with A in front.
  A.HorConcat(self, self);
  expect_matrix_eq(self.AsMatrix(), hor(a, b));
}

TEST(SparseBFMatrix, ConcatenationErrors)
{
  const SparseBFMatrix<double> A = sparse<double>(3, 2, 1.0);
  SparseBFMatrix<double> sAB = sparse<double>(1, 1, 0.0);
  SparseBFMatrix<float> wrong = sparse<float>(1, 1, 0.0);
  SparseBFMatrix<double> empty(SpMat<double>(0, 0, NoOfThreads(1)));
  // The lambdas hold references to the matrices above and run in table order, so a refused call
  // must leave its target unchanged for the later ones. In the type cases the sizes agree, so that
  // the cast is what fails.
  struct Case { const char* what; std::function<void()> f; const char* msg; };
  const Case cases[] = {
    {"hor rows", [&] { A.HorConcat(sparse<double>(4, 2, 0.0), sAB); }, "BFMatrix::SparseBFMatrix::HorConcat: Matrices must have same # of rows"},
    {"ver cols", [&] { A.VertConcat(NEWMAT::Matrix(2, 3), sAB); }, "BFMatrix::SparseBFMatrix::VertConcat: Matrices must have same # of columns"},
    {"hor target type", [&] { A.HorConcat(sparse<double>(3, 1, 0.0), wrong); }, "BFMatrix::SparseBFMatrix::HorConcat: dynamic cast error"},
    {"ver target type", [&] { A.VertConcat(sparse<double>(1, 2, 0.0), wrong); }, "BFMatrix::SparseBFMatrix::VertConcat: dynamic cast error"},
    {"in place on empty", [&] { empty.HorConcat2MyRight(sparse<double>(3, 2, 0.0)); }, "BFMatrix::SparseBFMatrix::HorConcat2MyRight: Matrices must have same # of rows"},
    {"below, cols", [&] { sAB.VertConcatBelowMe(NEWMAT::Matrix(1, 2)); }, "BFMatrix::SparseBFMatrix::VertConcatBelowMe: Matrices must have same # of columns"},
    {"in place other type", [&] { sAB.HorConcat2MyRight(sparse<float>(1, 1, 0.0)); }, "BFMatrix::SparseBFMatrix::HorConcat2MyRight: dynamic cast error"},
    {"below other type", [&] { sAB.VertConcatBelowMe(sparse<float>(1, 1, 0.0)); }, "BFMatrix::SparseBFMatrix::VertConcatBelowMe: dynamic cast error"},
    {"add size", [&] { sAB.AddToMe(A, 1.0); }, "BFMatrix::SparseBFMatrix::AddToMe: Matrix size mismatch"},
    {"add type", [&] { sAB.AddToMe(wrong, 1.0); }, "BFMatrix::SparseBFMatrix::AddToMe: dynamic cast error"},
    {"mul size", [&] { A.MulByVec(NEWMAT::ColumnVector(3)); }, "BFMatrix::Matrix-vector size mismatch"},
    {"solve size", [&] { sAB.SolveForx(NEWMAT::ColumnVector(2), SYM_POSDEF, 1e-6, 10); }, "BFMatrix::SparseBFMatrix::SolveForx: Matrix-vector size mismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.f), c.msg) << c.what;
  // Errors of the held matrix pass through unchanged.
  EXPECT_EQ(message_of([&] { A.Peek(4, 1); }), "SpMat::Peek: index out of range");
  // Nothing to join is no error, even on an empty matrix.
  empty.HorConcat2MyRight(NEWMAT::Matrix(0, 5));
  // Neither 0 x 5 nor 5 x 0 has any elements, so joining them must not change the size of the 0 x
  // 0 matrix.
  empty.VertConcatBelowMe(NEWMAT::Matrix(5, 0));
  EXPECT_EQ(empty.Nrows(), 0u);
}

TEST(SparseBFMatrix, InPlaceJoinsSumsAndScaling)
{
  const NEWMAT::Matrix a = numbered(3, 3, 1.0), b = numbered(3, 2, 5.0);
  SparseBFMatrix<float> S(SpMat<float>(a, NoOfThreads(1)));
  S.HorConcat2MyRight(FullBFMatrix(b));
  EXPECT_EQ(S.Ncols(), 5u);
  S.VertConcatBelowMe(sparse<float>(2, 5, 7.0));
  EXPECT_EQ(S.Nrows(), 5u);
  // The matrix grows from 3 x 3 to 3 x 5 and then to 5 x 5. The reference is rounded to float
  // because the sparse matrix stores floats.
  expect_matrix_eq(S.AsMatrix(), as_float(ver(hor(a, b), numbered(2, 5, 7.0))));

  for (double s : {1.0, 2.0}) {
    SparseBFMatrix<double> D = sparse<double>(4, 4, 1.0);
    // A separate copy, so the operand does not change while D is being added to.
    const SparseBFMatrix<double> copy(D);
    D.AddToMe(copy, s);
    const NEWMAT::Matrix m = numbered(4, 4, 1.0);
    for (int r = 1; r <= 4; r++) for (int c = 1; c <= 4; c++) EXPECT_EQ(D.Peek(r, c), m(r, c) + s * m(r, c));
    D.AddToMe(FullBFMatrix(m), s);
    // The brackets follow the two additions, first a sparse and then a dense operand, so that the
    // expected value is rounded in the same order.
    for (int r = 1; r <= 4; r++) for (int c = 1; c <= 4; c++) EXPECT_EQ(D.Peek(r, c), (m(r, c) + s * m(r, c)) + s * m(r, c));
  }
  SparseBFMatrix<double> D = sparse<double>(2, 3, 1.0);
  D.MulMeByScalar(-0.5);
  // Multiplying by -0.5 is exact in binary. The reference has -0.0 where numbered() is zero, which
  // compares equal to the 0 read back for an absent element.
  expect_matrix_eq(D.AsMatrix(), -0.5 * numbered(2, 3, 1.0));
  const std::shared_ptr<BFMatrix> T = D.Transpose();
  // The result arrives as a base class pointer; it has to keep the sparse form and element type of
  // D.
  ASSERT_TRUE(dynamic_cast<SparseBFMatrix<double>*>(T.get()) != nullptr);
  expect_matrix_eq(T->AsMatrix(), (-0.5 * numbered(2, 3, 1.0)).t());
}

TEST(SparseBFMatrix, ElementAccessAndReplacement)
{
  SparseBFMatrix<float> F(SpMat<float>(2, 2, NoOfThreads(1)));
  F.Set(1, 2, 0.1);
  // The value passes through float storage, so the double read back is that of 0.1f, not 0.1.
  EXPECT_EQ(F.Peek(1, 2), static_cast<double>(0.1f));
  F.Insert(1, 2, 3.0);          // overwrites
  EXPECT_EQ(F.Peek(1, 2), 3.0);
  F.AddTo(1, 2, 1.0);
  EXPECT_EQ(F.Peek(1, 2), 4.0);
  // Set, Insert and AddTo all hit the same position, so there is still a single entry.
  EXPECT_EQ(F.NZ(), 1u);

  // Resizing discards the contents as well as changing the dimensions.
  F.Resize(3, 4);
  EXPECT_EQ(F.Nrows(), 3u);
  EXPECT_EQ(F.Ncols(), 4u);
  EXPECT_EQ(F.NZ(), 0u);
  F.SetMatrix(numbered(2, 2, 1.0));   // zeros on the diagonal are dropped
  EXPECT_EQ(F.NZ(), 2u);
  F.Clear();
  EXPECT_EQ(F.Nrows(), 0u);
  EXPECT_EQ(F.Ncols(), 0u);

  // Sharing through SetMatrixPtr; the copy constructor shares nothing.
  auto shared = std::make_shared<SpMat<double>>(2, 2, NoOfThreads(1));
  SparseBFMatrix<double> D(SpMat<double>(1, 1, NoOfThreads(1)));
  D.SetMatrixPtr(shared);
  const SparseBFMatrix<double> copy(D);
  shared->Set(2, 1, 5.0);
  EXPECT_EQ(D.Peek(2, 1), 5.0);
  EXPECT_EQ(copy.Peek(2, 1), 0.0);
  // Assignment copies the matrix instead of the pointer, even onto itself, so this also ends the
  // sharing with shared.
  D = D;                        // self-assignment keeps the contents
  EXPECT_EQ(D.Peek(2, 1), 5.0);
  shared->Set(2, 1, 6.0);       // and makes D's matrix its own
  EXPECT_EQ(D.Peek(2, 1), 5.0);
}

TEST(SparseBFMatrix, ProductAndSolveForwardToTheHeldMatrix)
{
  const int n = 30;
  SpMat<double> A(n, n, NoOfThreads(2));
  // Tridiagonal with 4 on the diagonal and -1 beside it. The matrix is symmetric and 4 exceeds the
  // 2 that its neighbours add up to, so it is positive definite and suits both solver types below.
  for (int i = 1; i <= n; i++) {
    A.Set(i, i, 4.0);
    if (i > 1) A.Set(i, i - 1, -1.0);
    if (i < n) A.Set(i, i + 1, -1.0);
  }
  const SparseBFMatrix<double> S(A);
  const FullBFMatrix F(A.AsNEWMAT());
  NEWMAT::ColumnVector b(n);
  for (int i = 1; i <= n; i++) b(i) = std::cos(0.2 * i);
  for (MatrixType type : {SYM_POSDEF, ASYM}) {
    for (const BFMatrix* M : {static_cast<const BFMatrix*>(&S), static_cast<const BFMatrix*>(&F)}) {
      const NEWMAT::ColumnVector x = M->SolveForx(b, type, 1e-12, 200);
      const NEWMAT::ColumnVector ax = M->MulByVec(x);
      // Checks the solution by multiplying back instead of comparing the x of different solvers,
      // with a margin wider than the solver's own 1e-12.
      for (int i = 1; i <= n; i++) EXPECT_NEAR(ax(i), b(i), 1e-10);
    }
  }
}

TEST(FullBFMatrix, DenseOperations)
{
  const NEWMAT::Matrix a = numbered(2, 3, 1.0);
  FullBFMatrix F(a);
  EXPECT_EQ(F.Nrows(), 2u);
  EXPECT_EQ(F.Ncols(), 3u);
  // Two of the 6 elements are zero, at (1,1) and (2,2): the dense class counts non-zero values,
  // not its full size.
  EXPECT_EQ(F.NZ(), 4u);
  F.HorConcat2MyRight(sparse<double>(2, 1, 3.0));
  // The sparse column has made F 2 x 4, so the row added below needs 4 columns.
  F.VertConcatBelowMe(numbered(1, 4, 2.0));
  expect_matrix_eq(F.AsMatrix(), ver(hor(a, numbered(2, 1, 3.0)), numbered(1, 4, 2.0)));
  F.Set(3, 4, 9.0);
  F.AddTo(3, 4, 1.0);
  EXPECT_EQ(F.Peek(3, 4), 10.0);
  EXPECT_EQ(message_of([&] { F.Peek(4, 1); }), "BFMatrix::FullBFMatrix::Peek: index out of range");
  FullBFMatrix G(NEWMAT::Matrix(1, 1));
  G = F;
  // Written after the assignment, so G would show -1 if it shared F's storage.
  F.Set(1, 1, -1.0);
  EXPECT_NE(G.Peek(1, 1), -1.0);
  G.SetMatrix(SpMat<float>(numbered(2, 2, 0.5), NoOfThreads(1)));
  expect_matrix_eq(G.ReadAsMatrix(), SpMat<float>(numbered(2, 2, 0.5), NoOfThreads(1)).AsNEWMAT());
  SparseBFMatrix<float> target = sparse<float>(1, 1, 0.0);
  // Joins a dense matrix with a dense column into a sparse float target, which must end up with 2
  // + 1 columns.
  G.HorConcat(numbered(2, 1, 0.0), target);
  EXPECT_EQ(target.Ncols(), 3u);
  NEWMAT::Matrix sing(2, 2);
  // All ones gives two equal rows. With b also all ones the system has infinitely many solutions,
  // and it must still be reported as singular.
  sing = 1.0;
  NEWMAT::ColumnVector b(2);
  b = 1.0;
  EXPECT_EQ(message_of([&] { FullBFMatrix(sing).SolveForx(b, SYM_POSDEF, 1e-6, 10); }), "BFMatrix::FullBFMatrix::SolveForx: Matrix is singular");
}
