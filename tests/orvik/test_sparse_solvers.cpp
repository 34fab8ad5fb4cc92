// Conjugate-gradient and biconjugate-gradient solution of sparse systems.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <cmath>
#include <memory>
#include <string>

#include "orvik/SpMat.h"
#include "../common/test_util.h"

using namespace ORVIK;
using Utilities::NoOfThreads;
using test_util::message_of;

namespace {

// Symmetric positive definite: a 1-D second-difference operator plus a diagonal shift.
SpMat<double> laplacian(unsigned n, double shift, unsigned nt = 1)
{
  // The eigenvalues of this matrix are 2 + shift - 2cos(k*pi/(n+1)), which stay above shift. It is
  // therefore positive definite even for shift 0, as conjugate gradients need. Rows and columns
  // count from 1.
  SpMat<double> A(n, n, NoOfThreads(static_cast<int>(nt)));
  for (unsigned i = 1; i <= n; i++) {
    A.Set(i, i, 2.0 + shift);
    if (i > 1) A.Set(i, i - 1, -1.0);
    if (i < n) A.Set(i, i + 1, -1.0);
  }
  return A;
}

// Non-symmetric and diagonally dominant.
SpMat<double> convection(unsigned n)
{
  SpMat<double> A(n, n, NoOfThreads(1));
  // An inner row has 4 against 1.5 + 0.5, a margin of 2, so the matrix is regular. The unequal
  // neighbours, -1.5 below and -0.5 above the diagonal, make it differ from its transpose.
  for (unsigned i = 1; i <= n; i++) {
    A.Set(i, i, 4.0);
    if (i > 1) A.Set(i, i - 1, -1.5);
    if (i < n) A.Set(i, i + 1, -0.5);
  }
  return A;
}

NEWMAT::ColumnVector ramp(int n)
{
  NEWMAT::ColumnVector x(n);
  for (int i = 1; i <= n; i++) x(i) = std::sin(0.3 * i) + 0.1 * i;
  return x;
}

// Recomputes |b - Ax| / |b| from the product itself, so a check does not lean on the tolerance a
// solver reports. b must not be zero, or the division has no finite result; ramp meets this, as
// its first element is about 0.396.
double rel_residual(const SpMat<double>& A, const NEWMAT::ColumnVector& x, const NEWMAT::ColumnVector& b)
{
  const NEWMAT::ColumnVector ax = A * x;
  double r = 0.0, nb = 0.0;
  for (int i = 1; i <= b.Nrows(); i++) { r += (b(i) - ax(i)) * (b(i) - ax(i)); nb += b(i) * b(i); }
  return std::sqrt(r / nb);
}

// A caller's preconditioner that does nothing (the identity).
class IdentityPrecond : public Preconditioner<double>
{
public:
  explicit IdentityPrecond(const SpMat<double>& M) : Preconditioner<double>(M) {}
  NEWMAT::ReturnMatrix solve(const NEWMAT::ColumnVector& x) const { NEWMAT::Matrix r(x); return r; }
  NEWMAT::ReturnMatrix trans_solve(const NEWMAT::ColumnVector& x) const { return solve(x); }
};

} // namespace

TEST(SparseSolvers, SolveSystemsToTolerance)
{
  const int n = 60;
  const NEWMAT::ColumnVector b = ramp(n);
  struct Case { const char* what; SpMat<double> A; MatrixType type; };
  const Case cases[] = {
    {"CG", laplacian(n, 0.05), SYM_POSDEF},
    {"CG threaded", laplacian(n, 0.05, 3), SYM_POSDEF},
    {"BiCG symmetric", laplacian(n, 0.05), SYM},
    {"BiCG asymmetric", convection(n), ASYM},
    {"BiCG unknown", convection(n), UNKNOWN},
  };
  for (const Case& c : cases) {
    // The empty pointer makes SolveForx build its own diagonal preconditioner, which needs a
    // nonzero diagonal; both generators supply one. The check at 1e-9 is ten times looser than the
    // requested 1e-10, leaving room for rounding in the recomputed product.
    const NEWMAT::ColumnVector x = c.A.SolveForx(b, c.type, 1e-10, 500, std::shared_ptr<Preconditioner<double>>());
    EXPECT_LT(rel_residual(c.A, x, b), 1e-9) << c.what;
  }
}

TEST(SparseSolvers, ZeroRightHandSideReturnsAtOnce)
{
  const SpMat<double> A = convection(5);
  const DiagPrecond<double> M(A);
  NEWMAT::ColumnVector b(5);
  b = 0.0;
  for (int which = 0; which < 2; which++) {
    NEWMAT::ColumnVector x(5);
    x = 0.0;
    // iter and tol carry values both ways: the limit and requested tolerance go in, the iterations
    // used and relative residual reached come out. They are therefore set afresh for each solver,
    // as is x.
    int iter = 50;
    double tol = 1e-8;
    const int status = which ? BiCG(A, x, b, M, iter, tol) : CG(A, x, b, M, iter, tol);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(iter, 0);
    EXPECT_EQ(tol, 0.0);
    for (int i = 1; i <= 5; i++) EXPECT_EQ(x(i), 0.0);
  }
}

TEST(SparseSolvers, StartThatSolvesReturnsAtOnce)
{
  SpMat<double> A(3, 3, NoOfThreads(1));
  // The entries and x0 are exact in binary, so b = (2.5, -4, 4) has no rounding error and the
  // starting residual is exactly zero. The entry at (1,3) makes A non-symmetric, which does not
  // matter to CG here because it stops before its first iteration.
  A.Set(1, 1, 2.0); A.Set(2, 2, 4.0); A.Set(3, 3, 8.0); A.Set(1, 3, 1.0);
  NEWMAT::ColumnVector x0(3);
  x0(1) = 1.0; x0(2) = -1.0; x0(3) = 0.5;
  const NEWMAT::ColumnVector b = A * x0;
  const DiagPrecond<double> M(A);
  for (int which = 0; which < 2; which++) {
    NEWMAT::ColumnVector x = x0;
    int iter = 10;
    double tol = 1e-12;
    const int status = which ? BiCG(A, x, b, M, iter, tol) : CG(A, x, b, M, iter, tol);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(iter, 0);
    EXPECT_EQ(tol, 0.0);
  }
  const NEWMAT::ColumnVector xs = A.SolveForx(b, ASYM, 1e-12, 10, nullptr, x0);
  for (int i = 1; i <= 3; i++) EXPECT_EQ(xs(i), x0(i));
}

TEST(SparseSolvers, IterationLimitIsReportedNotHidden)
{
  const int n = 40;
  const SpMat<double> A = laplacian(n, 0.01);
  const NEWMAT::ColumnVector b = ramp(n);
  const DiagPrecond<double> M(A);
  const double r0 = 1.0;   // zero start: residual equals b
  for (int limit : {0, 3}) {
    for (int which = 0; which < 2; which++) {
      NEWMAT::ColumnVector x(n);
      x = 0.0;
      int iter = limit;
      double tol = 1e-12;
      const int status = which ? BiCG(A, x, b, M, iter, tol) : CG(A, x, b, M, iter, tol);
      EXPECT_EQ(status, 1) << "limit " << limit;
      EXPECT_EQ(iter, limit);
      if (limit == 0) {
        EXPECT_EQ(tol, r0);
        for (int i = 1; i <= n; i++) EXPECT_EQ(x(i), 0.0);
      }
      else {
        EXPECT_GT(tol, 1e-12);
      }
    }
  }
  // An unsigned limit beyond the largest int turns negative and allows no iteration.
  const NEWMAT::ColumnVector x = A.SolveForx(b, SYM_POSDEF, 1e-12, static_cast<unsigned>(INT_MAX) + 1u, nullptr);
  for (int i = 1; i <= n; i++) EXPECT_EQ(x(i), 0.0);
}

TEST(SparseSolvers, DiagonalSystemTakesOneIteration)
{
  SpMat<double> A(4, 4, NoOfThreads(1));
  for (unsigned i = 1; i <= 4; i++) A.Set(i, i, 1.5 * i);
  NEWMAT::ColumnVector b(4);
  for (int i = 1; i <= 4; i++) b(i) = 3.0 - i;
  // Dividing by the diagonal turns this system into the identity, so the first search direction is
  // already the solution. For b = (2, 1, 0, -1) and diagonal (1.5, 3, 4.5, 6) the numerator and
  // denominator of the step length are both 19/6, giving a step of 1.
  const DiagPrecond<double> M(A);
  NEWMAT::ColumnVector x(4);
  x = 0.0;
  int iter = 100;
  double tol = 1e-6;
  EXPECT_EQ(CG(A, x, b, M, iter, tol), 0);
  EXPECT_EQ(iter, 1);
  for (int i = 1; i <= 4; i++) EXPECT_DOUBLE_EQ(x(i), b(i) / (1.5 * i));

  // Tolerance 0: the residual is exactly 0 after one step. CG stops there; BiCG
  // finds the breakdown on the next iteration.
  x = 0.0; iter = 100; tol = 0.0;
  EXPECT_EQ(CG(A, x, b, M, iter, tol), 0);
  EXPECT_EQ(iter, 1);
  EXPECT_EQ(tol, 0.0);
  x = 0.0; iter = 100; tol = 0.0;
  // A residual of 0 does not satisfy a tolerance of 0 in BiCG, so it goes on; its inner product of
  // residuals is then 0, no new direction can be formed, and status 2 reports that. iter is 2
  // because the failed iteration is counted.
  EXPECT_EQ(BiCG(A, x, b, M, iter, tol), 2);
  EXPECT_EQ(iter, 2);
  EXPECT_EQ(tol, 0.0);
}

TEST(SparseSolvers, InputChecksInOrder)
{
  const SpMat<double> A = laplacian(3, 0.0);
  const NEWMAT::ColumnVector b = ramp(3);
  SpMat<double> Z(A);
  Z.Set(2, 2, 0.0);              // stored zero on the diagonal
  SpMat<double> Absent(3, 3, NoOfThreads(1));
  Absent.Set(1, 2, 1.0); Absent.Set(2, 1, 1.0); Absent.Set(3, 3, 1.0);   // regular, but (1,1) absent
  const std::shared_ptr<Preconditioner<double>> none;
  struct Case { const char* what; std::function<void()> f; const char* msg; };
  // The cases fix which complaint wins. Z with type 4 has two faults and must report the diagonal,
  // because the preconditioner is built before the type is examined. A preconditioner of another
  // size is refused only when its solve meets the vector.
  const Case cases[] = {
    {"not square", [&] { SpMat<double>(3, 2, NoOfThreads(1)).SolveForx(b, SYM_POSDEF, 1e-6, 10, none); }, "SpMat::SolveForx: Matrix must be square"},
    {"b length", [&] { A.SolveForx(ramp(4), SYM_POSDEF, 1e-6, 10, none); }, "SpMat::SolveForx: Mismatch between matrix and vector"},
    {"start length", [&] { A.SolveForx(b, SYM_POSDEF, 1e-6, 10, none, ramp(2)); }, "SpMat::SolveForx: initialisation vector has incorrect size"},
    {"zero diagonal", [&] { Z.SolveForx(b, SYM_POSDEF, 1e-6, 10, none); }, "SpMat::DiagPrecond: Cannot condition singular matrix"},
    {"absent diagonal", [&] { Absent.SolveForx(b, ASYM, 1e-6, 10, none); }, "SpMat::DiagPrecond: Cannot condition singular matrix"},
    {"bad type", [&] { A.SolveForx(b, static_cast<MatrixType>(4), 1e-6, 10, none); }, "SpMat::SolveForx: No idea how you got here. But you shouldn't be here."},
    {"bad type, preconditioner first", [&] { Z.SolveForx(b, static_cast<MatrixType>(4), 1e-6, 10, none); }, "SpMat::DiagPrecond: Cannot condition singular matrix"},
    {"preconditioner of other size", [&] { A.SolveForx(b, SYM_POSDEF, 1e-6, 10, std::make_shared<DiagPrecond<double>>(laplacian(4, 0.0))); }, "SpMat::DiagPrecond::solve: Vector x has incompatible size"},
    {"non-square preconditioner", [&] { DiagPrecond<double> P(SpMat<double>(2, 3, NoOfThreads(1))); }, "SpMat::Preconditioner: Matrix to condition must be square"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.f), c.msg) << c.what;
  // With a preconditioner of the caller's the absent diagonal is no obstacle.
  const NEWMAT::ColumnVector x = Absent.SolveForx(b, ASYM, 1e-10, 50, std::make_shared<IdentityPrecond>(Absent));
  EXPECT_LT(rel_residual(Absent, x, b), 1e-9);
}

TEST(SparseSolvers, WarningOnlyWhenSwitchedOn)
{
  SpMat<double> A = laplacian(30, 0.0);
  const NEWMAT::ColumnVector b = ramp(30);
  for (MatrixType type : {SYM_POSDEF, ASYM}) {
    testing::internal::CaptureStdout();
    // Two iterations cannot reach 1e-12 for these 30 unknowns, so silence here comes from the
    // switch and not from convergence.
    A.SolveForx(b, type, 1e-12, 2, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  A.SetPrintWarnings(true);
  testing::internal::CaptureStdout();
  A.SolveForx(b, SYM_POSDEF, 1e-12, 2, nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string head = "SpMat::SolveForx: Warning requested tolerence not obtained.\nRequested tolerance was 1e-12, and achieved tolerance was ";
  EXPECT_EQ(out.compare(0, head.size(), head), 0) << out;
  const std::string tail = "\nThis may or may not be a problem in your application, but you should look into it\n";
  // The strict comparison proves that some text, the achieved tolerance, stands between head and
  // tail. It also keeps the subtraction in the next line from wrapping below zero.
  ASSERT_GT(out.size(), head.size() + tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // A converged solve stays quiet.
  testing::internal::CaptureStdout();
  A.SolveForx(b, SYM_POSDEF, 1e-8, 500, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(SparseSolvers, FloatMatrixSolves)
{
  SpMat<float> A(20, 20, NoOfThreads(2));
  for (unsigned i = 1; i <= 20; i++) {
    A.Set(i, i, 3.0f);
    if (i > 1) A.Set(i, i - 1, -1.0f);
    if (i < 20) A.Set(i, i + 1, -1.0f);
  }
  const NEWMAT::ColumnVector b = ramp(20);
  const NEWMAT::ColumnVector x = A.SolveForx(b, SYM_POSDEF, 1e-10, 200, nullptr);
  const NEWMAT::ColumnVector ax = A * x;
  // 3 and -1 are exact as floats and the vectors are double, so single-precision storage costs no
  // accuracy. b has a norm of about 5, so a relative residual of 1e-10 allows about 5e-10 per
  // element, inside the 1e-8 margin.
  for (int i = 1; i <= 20; i++) EXPECT_NEAR(ax(i), b(i), 1e-8);
}
