// Preconditioned conjugate gradients for symmetric positive definite systems.
#ifndef orvik_cg_h
#define orvik_cg_h

#include "orvik/solver_vec.h"

namespace ORVIK {
namespace solver_detail {

// Start of both Krylov solvers: r = b - A x, normb = |b| (1 for a zero b, so the
// test becomes an absolute one) and resid = |r| / normb. True when x already
// meets tol; tol and max_iter then say that no iteration was needed.
template <class Matrix, class Vector, class Real>
bool solved_at_start(const Matrix& A, const Vector& x, const Vector& b, Vector& r, Real& normb, Real& resid,
                     int& max_iter, Real& tol)
{
  normb = norm(b);
  r = residual(A, x, b);
  if (normb == 0.0) normb = 1;
  if ((resid = norm(r) / normb) <= tol) {
    tol = resid;
    max_iter = 0;
    return true;
  }
  return false;
}

} // namespace solver_detail

// Returns 0 when the relative residual reached tol, 1 when max_iter iterations did
// not get there. On return max_iter holds the iterations used (unchanged on
// status 1) and tol the relative residual achieved.
template <class Matrix, class Vector, class Preconditioner, class Real>
int CG(const Matrix& A, Vector& x, const Vector& b, const Preconditioner& M, int& max_iter, Real& tol)
{
  using namespace solver_detail;
  Real resid, normb;
  Vector r, p, z, q;
  Real alpha, beta, rho, rho_1 = 0;

  if (solved_at_start(A, x, b, r, normb, resid, max_iter, tol)) return 0;
  for (int i = 1; i <= max_iter; i++) {
    z = M.solve(r);
    rho = dot(r, z);
    if (i == 1) p = z;
    else {
      beta = rho / rho_1;
      update_direction(p, z, beta);
    }
    q = A * p;
    alpha = rho / dot(p, q);
    add_scaled(x, alpha, p);
    add_scaled(r, -alpha, q);
    if ((resid = norm(r) / normb) <= tol) {
      tol = resid;
      max_iter = i;
      return 0;
    }
    rho_1 = rho;
  }
  tol = resid;
  return 1;
}

} // namespace ORVIK

#endif
