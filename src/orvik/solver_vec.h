// Vector kernels shared by the iterative solvers; every sum runs in element order.
#ifndef orvik_solver_vec_h
#define orvik_solver_vec_h

#include <cmath>

namespace ORVIK {
namespace solver_detail {

template <class Vector>
double dot(const Vector& a, const Vector& b)
{
  const double* ap = a.Store();
  const double* bp = b.Store();
  double s = 0.0;
  for (int i = 0; i < a.Nrows(); i++) s = s + ap[i] * bp[i];
  return s;
}

template <class Vector>
double norm(const Vector& a) { return std::sqrt(dot(a, a)); }

// y = y + a x
template <class Vector>
void add_scaled(Vector& y, double a, const Vector& x)
{
  double* yp = y.Store();
  const double* xp = x.Store();
  for (int i = 0; i < y.Nrows(); i++) yp[i] = yp[i] + a * xp[i];
}

// p = z + beta p
template <class Vector>
void update_direction(Vector& p, const Vector& z, double beta)
{
  double* pp = p.Store();
  const double* zp = z.Store();
  for (int i = 0; i < p.Nrows(); i++) pp[i] = zp[i] + beta * pp[i];
}

// b - A x
template <class Matrix, class Vector>
Vector residual(const Matrix& A, const Vector& x, const Vector& b)
{
  Vector r;
  r = A * x;
  double* rp = r.Store();
  const double* bp = b.Store();
  for (int i = 0; i < r.Nrows(); i++) rp[i] = bp[i] - rp[i];
  return r;
}

} // namespace solver_detail
} // namespace ORVIK

#endif
