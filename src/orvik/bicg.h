// Preconditioned biconjugate gradients for general square systems.
#ifndef orvik_bicg_h
#define orvik_bicg_h

#include "orvik/cg.h"
#include "orvik/solver_vec.h"

namespace ORVIK {

// Returns 0 when the relative residual fell below tol, 1 when max_iter iterations
// did not get there, 2 on a breakdown (the shadow residual became orthogonal to the
// preconditioned residual). max_iter and tol are overwritten as in CG.
template <class Matrix, class Vector, class Preconditioner, class Real>
int BiCG(const Matrix& A, Vector& x, const Vector& b, const Preconditioner& M, int& max_iter, Real& tol)
{
  using namespace solver_detail;
  Real resid, normb;
  Real rho_1, rho_2 = 0, alpha, beta;
  Vector r, z, ztilde, p, ptilde, q, qtilde;

  if (solved_at_start(A, x, b, r, normb, resid, max_iter, tol)) return 0;
  Vector rtilde = r;
  for (int i = 1; i <= max_iter; i++) {
    z = M.solve(r);
    ztilde = M.trans_solve(rtilde);
    rho_1 = dot(z, rtilde);
    if (rho_1 == 0) {
      tol = norm(r) / normb;
      max_iter = i;
      return 2;
    }
    if (i == 1) {
      p = z;
      ptilde = ztilde;
    }
    else {
      beta = rho_1 / rho_2;
      update_direction(p, z, beta);
      update_direction(ptilde, ztilde, beta);
    }
    q = A * p;
    qtilde = A.trans_mult(ptilde);
    alpha = rho_1 / dot(ptilde, q);
    add_scaled(x, alpha, p);
    add_scaled(r, -alpha, q);
    add_scaled(rtilde, -alpha, qtilde);
    rho_2 = rho_1;
    if ((resid = norm(r) / normb) < tol) {
      tol = resid;
      max_iter = i;
      return 0;
    }
  }
  tol = resid;
  return 1;
}

} // namespace ORVIK

#endif
