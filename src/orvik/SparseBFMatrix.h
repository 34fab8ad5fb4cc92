// The big-matrix interface over a compressed-column sparse matrix.
#ifndef orvik_SparseBFMatrix_h
#define orvik_SparseBFMatrix_h

#include <memory>
#include <string>

#include "orvik/BFMatrix.h"
#include "orvik/SpMat.h"

namespace ORVIK {

// Presents a shared SpMat through the BFMatrix interface, with most calls forwarded straight to
// it. Construction, copying and assignment make a new SpMat, while SetMatrixPtr adopts the
// caller's, so later in-place changes are visible on both sides. Operations taking another
// BFMatrix find its concrete type by dynamic_cast: a sparse matrix of the same T is used directly,
// a FullBFMatrix is first converted to sparse, and other types throw. The const concatenations go
// through concat_into, which assigns this matrix to the output and then runs the output's own
// in-place join.
template <class T>
class SparseBFMatrix : public BFMatrix
{
public:
  explicit SparseBFMatrix(const SpMat<T>& M) : mp(std::make_shared<SpMat<T>>(M)) {}
  SparseBFMatrix(const SparseBFMatrix<T>& M) : BFMatrix(), mp(std::make_shared<SpMat<T>>(*M.mp)) {}
  virtual ~SparseBFMatrix() {}

  virtual NEWMAT::ReturnMatrix AsMatrix() const { return mp->AsNEWMAT(); }
  virtual unsigned int Nrows() const { return mp->Nrows(); }
  virtual unsigned int Ncols() const { return mp->Ncols(); }
  virtual unsigned int Nthreads() const { return mp->Nthreads(); }
  virtual void SetNthreads(unsigned int nt) { mp->SetNthreads(nt); }
  virtual unsigned int NZ() const { return mp->NZ(); }
  virtual void Print(const std::string fname) const { mp->Print(fname); }
  // Builds a new SpMat instead of refilling the old one, so another holder of the old pointer
  // keeps its matrix. The new one gets NoOfThreads(0), not a count set earlier through
  // SetNthreads.
  virtual void SetMatrix(const NEWMAT::Matrix& M) { mp = std::make_shared<SpMat<T>>(M, Utilities::NoOfThreads(0)); }
  virtual void Clear() { mp = std::make_shared<SpMat<T>>(); }
  virtual void Resize(unsigned int m, unsigned int n) { mp = std::make_shared<SpMat<T>>(m, n, Utilities::NoOfThreads(0)); }
  virtual double Peek(unsigned int r, unsigned int c) const { return static_cast<double>(mp->Peek(r, c)); }
  // Values cross the interface as double and are stored as T, so with T = float a value of 0.1
  // comes back from Peek as about 0.100000001.
  virtual void Set(unsigned int r, unsigned int c, double v) { mp->Set(r, c, static_cast<T>(v)); }
  virtual void Insert(unsigned int r, unsigned int c, double v) { mp->Set(r, c, static_cast<T>(v)); }
  virtual void AddTo(unsigned int r, unsigned int c, double v) { mp->AddTo(r, c, static_cast<T>(v)); }
  virtual std::shared_ptr<BFMatrix> Transpose() const { return std::shared_ptr<BFMatrix>(new SparseBFMatrix<T>(mp->t())); }

  virtual void HorConcat(const BFMatrix& B, BFMatrix& AB) const;
  virtual void HorConcat(const NEWMAT::Matrix& B, BFMatrix& AB) const;
  virtual void VertConcat(const BFMatrix& B, BFMatrix& AB) const;
  virtual void VertConcat(const NEWMAT::Matrix& B, BFMatrix& AB) const;
  virtual void HorConcat2MyRight(const BFMatrix& B);
  virtual void HorConcat2MyRight(const NEWMAT::Matrix& B);
  virtual void VertConcatBelowMe(const BFMatrix& B);
  virtual void VertConcatBelowMe(const NEWMAT::Matrix& B);
  virtual void MulMeByScalar(double s) { *mp *= s; }
  virtual NEWMAT::ReturnMatrix MulByVec(const NEWMAT::ColumnVector& x) const;
  virtual void AddToMe(const BFMatrix& M, double s);
  virtual NEWMAT::ReturnMatrix SolveForx(const NEWMAT::ColumnVector& b, MatrixType type, double tol, int miter) const;

  // The copy is complete before mp changes, so an exception while copying leaves this matrix as it
  // was, and self-assignment works. concat_into relies on the latter when AB is this matrix.
  virtual SparseBFMatrix<T>& operator=(const SparseBFMatrix<T>& M)
  {
    std::shared_ptr<SpMat<T>> copy = std::make_shared<SpMat<T>>(*M.mp);
    mp = copy;
    return *this;
  }
  virtual void SetMatrix(const SpMat<T>& M) { mp = std::make_shared<SpMat<T>>(M); }
  // Shares the matrix instead of copying it: Set, AddTo, MulMeByScalar and the in-place joins then
  // change the caller's matrix too, until SetMatrix, Clear, Resize or an assignment gives this
  // object a new one. mptr must point to a matrix, since the other members dereference mp.
  virtual void SetMatrixPtr(std::shared_ptr<SpMat<T>>& mptr) { mp = mptr; }

private:
  std::shared_ptr<SpMat<T>> mp;

  template <bool Hor, class B_t> void concat_into(const B_t& B, BFMatrix& AB) const;
};

// Joins this matrix and B into AB. B is copied first when it is AB itself, since
// AB is overwritten with this matrix before the join.
template <class T>
template <bool Hor, class B_t>
void SparseBFMatrix<T>::concat_into(const B_t& B, BFMatrix& AB) const
{
  // Sizes are checked before AB is touched, so a mismatch leaves AB unchanged. A B with no rows
  // (or no columns when stacking) passes, and a sparse AB then ends up as a plain copy of this
  // matrix.
  if (Hor) {
    if (B.Nrows() && static_cast<unsigned int>(B.Nrows()) != Nrows())
      throw BFMatrixException("SparseBFMatrix::HorConcat: Matrices must have same # of rows");
  }
  else {
    if (B.Ncols() && static_cast<unsigned int>(B.Ncols()) != Ncols())
      throw BFMatrixException("SparseBFMatrix::VertConcat: Matrices must have same # of columns");
  }
  // Owns the copy of B, if one is made, until the join is done; bp points at whichever of the two
  // is to be read.
  std::unique_ptr<BFMatrix> bcopy;
  const B_t* bp = &B;
  // The test must be made at compile time: with a NEWMAT::Matrix as B, the assignment of a
  // BFMatrix pointer to bp would not compile.
  if constexpr (std::is_base_of<BFMatrix, B_t>::value) {
    if (static_cast<const void*>(&B) == static_cast<const void*>(&AB)) {
      if (const SparseBFMatrix<T>* sB = dynamic_cast<const SparseBFMatrix<T>*>(&B)) bcopy.reset(new SparseBFMatrix<T>(*sB));
      else bcopy.reset(new FullBFMatrix(B.AsMatrix()));
      bp = bcopy.get();
    }
  }
  // The type of AB decides the storage of the result, whatever B is: a sparse AB stays sparse and
  // a full AB receives this matrix in dense form.
  if (SparseBFMatrix<T>* pAB = dynamic_cast<SparseBFMatrix<T>*>(&AB)) {
    *pAB = *this;
    if (Hor) pAB->HorConcat2MyRight(*bp);
    else pAB->VertConcatBelowMe(*bp);
  }
  else if (FullBFMatrix* fAB = dynamic_cast<FullBFMatrix*>(&AB)) {
    *fAB = FullBFMatrix(this->AsMatrix());
    if (Hor) fAB->HorConcat2MyRight(*bp);
    else fAB->VertConcatBelowMe(*bp);
  }
  else {
    // Reached, for example, when AB is a SparseBFMatrix with another element type, since the casts
    // above match T exactly. AB has not been modified at this point.
    if (Hor) throw BFMatrixException("SparseBFMatrix::HorConcat: dynamic cast error");
    throw BFMatrixException("SparseBFMatrix::VertConcat: dynamic cast error");
  }
}

// Column counts add up: a 3x4 matrix joined with a 3x2 one gives 3x6.
template <class T>
void SparseBFMatrix<T>::HorConcat(const BFMatrix& B, BFMatrix& AB) const { concat_into<true>(B, AB); }

template <class T>
void SparseBFMatrix<T>::HorConcat(const NEWMAT::Matrix& B, BFMatrix& AB) const { concat_into<true>(B, AB); }

// Row counts add up: a 3x4 matrix above a 2x4 one gives 5x4.
template <class T>
void SparseBFMatrix<T>::VertConcat(const BFMatrix& B, BFMatrix& AB) const { concat_into<false>(B, AB); }

template <class T>
void SparseBFMatrix<T>::VertConcat(const NEWMAT::Matrix& B, BFMatrix& AB) const { concat_into<false>(B, AB); }

template <class T>
void SparseBFMatrix<T>::HorConcat2MyRight(const BFMatrix& B)
{
  // Must come before the size check, so that joining an empty matrix does nothing instead of
  // throwing.
  if (!B.Nrows()) return;
  if (Nrows() != B.Nrows()) throw BFMatrixException("SparseBFMatrix::HorConcat2MyRight: Matrices must have same # of rows");
  if (const SparseBFMatrix<T>* sB = dynamic_cast<const SparseBFMatrix<T>*>(&B)) *mp |= *(sB->mp);
  else if (const FullBFMatrix* fB = dynamic_cast<const FullBFMatrix*>(&B)) HorConcat2MyRight(fB->AsMatrix());
  else throw BFMatrixException("SparseBFMatrix::HorConcat2MyRight: dynamic cast error");
}

template <class T>
void SparseBFMatrix<T>::HorConcat2MyRight(const NEWMAT::Matrix& B)
{
  if (!B.Nrows()) return;
  if (Nrows() != static_cast<unsigned int>(B.Nrows()))
    throw BFMatrixException("SparseBFMatrix::HorConcat2MyRight: Matrices must have same # of rows");
  // The join operator is applied between two SpMat objects of the same T, so the dense matrix is
  // converted to a temporary first.
  SpMat<T> tmp(B, Utilities::NoOfThreads(0));
  *mp |= tmp;
}

template <class T>
void SparseBFMatrix<T>::VertConcatBelowMe(const BFMatrix& B)
{
  if (!B.Ncols()) return;
  if (Ncols() != B.Ncols()) throw BFMatrixException("SparseBFMatrix::VertConcatBelowMe: Matrices must have same # of columns");
  // A full B goes through the NEWMAT overload below, which repeats the checks and converts it to
  // sparse.
  if (const SparseBFMatrix<T>* sB = dynamic_cast<const SparseBFMatrix<T>*>(&B)) *mp &= *(sB->mp);
  else if (const FullBFMatrix* fB = dynamic_cast<const FullBFMatrix*>(&B)) VertConcatBelowMe(fB->AsMatrix());
  else throw BFMatrixException("SparseBFMatrix::VertConcatBelowMe: dynamic cast error");
}

template <class T>
void SparseBFMatrix<T>::VertConcatBelowMe(const NEWMAT::Matrix& B)
{
  if (!B.Ncols()) return;
  if (Ncols() != static_cast<unsigned int>(B.Ncols()))
    throw BFMatrixException("SparseBFMatrix::VertConcatBelowMe: Matrices must have same # of columns");
  SpMat<T> tmp(B, Utilities::NoOfThreads(0));
  *mp &= tmp;
}

template <class T>
NEWMAT::ReturnMatrix SparseBFMatrix<T>::MulByVec(const NEWMAT::ColumnVector& x) const
{
  // x needs one element per column: a 3x4 matrix takes a vector of 4.
  if (Ncols() != static_cast<unsigned int>(x.Nrows())) throw BFMatrixException("Matrix-vector size mismatch");
  NEWMAT::ColumnVector ret = (*mp) * x;
  // Lets the returned object take over the vector's storage instead of copying it.
  ret.Release();
  return ret;
}

template <class T>
void SparseBFMatrix<T>::AddToMe(const BFMatrix& M, double s)
{
  if (M.Ncols() != Ncols() || M.Nrows() != Nrows()) throw BFMatrixException("SparseBFMatrix::AddToMe: Matrix size mismatch");
  if (const SparseBFMatrix<T>* sM = dynamic_cast<const SparseBFMatrix<T>*>(&M)) {
    // A factor of exactly 1 skips the scaling. M itself is const and is not scaled in either case.
    if (s != 1.0) *mp += s * (*(sM->mp));
    else *mp += *(sM->mp);
  }
  else if (const FullBFMatrix* fM = dynamic_cast<const FullBFMatrix*>(&M)) {
    // Scaling is applied to the sparse temporary, so the full matrix behind M keeps its values.
    SpMat<T> tmp(fM->ReadAsMatrix(), Utilities::NoOfThreads(0));
    if (s != 1.0) tmp *= s;
    *mp += tmp;
  }
  else throw BFMatrixException("SparseBFMatrix::AddToMe: dynamic cast error");
}

template <class T>
NEWMAT::ReturnMatrix SparseBFMatrix<T>::SolveForx(const NEWMAT::ColumnVector& b, MatrixType type, double tol, int miter) const
{
  // b needs one element per row, unlike the x of MulByVec, which needs one per column.
  if (Nrows() != static_cast<unsigned int>(b.Nrows()))
    throw BFMatrixException("SparseBFMatrix::SolveForx: Matrix-vector size mismatch");
  // The solver is handed an empty preconditioner pointer. miter must not be negative, because the
  // cast to unsigned would turn it into a very large iteration limit.
  NEWMAT::ColumnVector x = mp->SolveForx(b, type, tol, static_cast<unsigned int>(miter), std::shared_ptr<Preconditioner<T>>());
  x.Release();
  return x;
}

} // namespace ORVIK

#endif
