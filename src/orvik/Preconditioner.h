// Preconditioners for the iterative solvers of the sparse matrix.
// The sparse matrix header includes this one after its class; including the matrix
// first (outside the guard) keeps either order of inclusion working.
#include "orvik/SpMat.h"

#ifndef orvik_Preconditioner_h
#define orvik_Preconditioner_h

#include <vector>

namespace ORVIK {

template <class T>
class Preconditioner
{
public:
  explicit Preconditioner(const SpMat<T>& M) : _m(M.Nrows())
  {
    if (M.Ncols() != M.Nrows()) throw SpMatException("Preconditioner: Matrix to condition must be square");
  }
  virtual ~Preconditioner() {}
  virtual NEWMAT::ReturnMatrix solve(const NEWMAT::ColumnVector& x) const = 0;
  virtual NEWMAT::ReturnMatrix trans_solve(const NEWMAT::ColumnVector& x) const = 0;
  unsigned int Nrows() const { return _m; }

protected:
  unsigned int _m;
};

// Jacobi preconditioner: divides by the diagonal of the conditioned matrix.
template <class T>
class DiagPrecond : public Preconditioner<T>
{
public:
  explicit DiagPrecond(const SpMat<T>& M) : Preconditioner<T>(M), _diag(this->_m)
  {
    for (unsigned int i = 1; i <= this->_m; i++) {
      _diag[i - 1] = M.Peek(i, i);
      if (_diag[i - 1] == static_cast<T>(0)) throw SpMatException("DiagPrecond: Cannot condition singular matrix");
    }
  }
  virtual ~DiagPrecond() {}
  virtual NEWMAT::ReturnMatrix solve(const NEWMAT::ColumnVector& x) const
  {
    if (static_cast<unsigned int>(x.Nrows()) != this->_m) throw SpMatException("DiagPrecond::solve: Vector x has incompatible size");
    NEWMAT::ColumnVector ret(static_cast<int>(this->_m));
    const double* xp = x.Store();
    double* rp = ret.Store();
    for (unsigned int i = 0; i < this->_m; i++) rp[i] = xp[i] / static_cast<double>(_diag[i]);
    ret.Release();
    return ret;
  }
  virtual NEWMAT::ReturnMatrix trans_solve(const NEWMAT::ColumnVector& x) const { return this->solve(x); }

private:
  std::vector<T> _diag;
};

} // namespace ORVIK

#endif
