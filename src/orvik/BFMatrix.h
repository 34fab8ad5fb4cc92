// The big-matrix interface through which cost functions hand Hessians to the
// optimiser, and its dense implementation.
#ifndef orvik_BFMatrix_h
#define orvik_BFMatrix_h

#include <exception>
#include <memory>
#include <string>

#include "lintaro/lintaro.h"
#include "orvik/SpMat.h"

namespace ORVIK {

enum BFMatrixPrecisionType { BFMatrixDoublePrecision, BFMatrixFloatPrecision };

// Every message gets the prefix "BFMatrix::" when the exception is built. The pointer from what()
// points into m_msg, so it is valid only while the exception object lives.
class BFMatrixException : public std::exception
{
public:
  explicit BFMatrixException(const std::string& msg) : m_msg(std::string("BFMatrix::") + msg) {}
  virtual ~BFMatrixException() noexcept {}
  virtual const char* what() const noexcept { return m_msg.c_str(); }
private:
  std::string m_msg;
};

// Everything but construction and destruction is pure virtual, so a caller works through a pointer
// or reference and never needs the storage scheme. Joining comes in two styles: HorConcat and
// VertConcat are const and take the target AB as an argument, while HorConcat2MyRight and
// VertConcatBelowMe are non-const and take no target, since the object itself grows. Each style
// accepts either another big matrix or a plain dense one.
class BFMatrix
{
public:
  BFMatrix() {}
  virtual ~BFMatrix() {}

  virtual NEWMAT::ReturnMatrix AsMatrix() const = 0;
  virtual unsigned int Nrows() const = 0;
  virtual unsigned int Ncols() const = 0;
  virtual unsigned int Nthreads() const = 0;
  virtual void SetNthreads(unsigned int nt) = 0;
  virtual unsigned int NZ() const = 0;
  virtual void Print(const std::string fname) const = 0;
  virtual void SetMatrix(const NEWMAT::Matrix& M) = 0;
  virtual void Clear() = 0;
  virtual void Resize(unsigned int m, unsigned int n) = 0;
  virtual double Peek(unsigned int r, unsigned int c) const = 0;
  virtual void Set(unsigned int r, unsigned int c, double v) = 0;
  virtual void Insert(unsigned int r, unsigned int c, double v) = 0;
  virtual void AddTo(unsigned int r, unsigned int c, double v) = 0;
  virtual std::shared_ptr<BFMatrix> Transpose() const = 0;
  virtual void HorConcat(const BFMatrix& B, BFMatrix& AB) const = 0;
  virtual void HorConcat(const NEWMAT::Matrix& B, BFMatrix& AB) const = 0;
  virtual void VertConcat(const BFMatrix& B, BFMatrix& AB) const = 0;
  virtual void VertConcat(const NEWMAT::Matrix& B, BFMatrix& AB) const = 0;
  virtual void HorConcat2MyRight(const BFMatrix& B) = 0;
  virtual void HorConcat2MyRight(const NEWMAT::Matrix& B) = 0;
  virtual void VertConcatBelowMe(const BFMatrix& B) = 0;
  virtual void VertConcatBelowMe(const NEWMAT::Matrix& B) = 0;
  virtual void MulMeByScalar(double s) = 0;
  virtual NEWMAT::ReturnMatrix MulByVec(const NEWMAT::ColumnVector& x) const = 0;
  virtual void AddToMe(const BFMatrix& M, double s) = 0;
  virtual NEWMAT::ReturnMatrix SolveForx(const NEWMAT::ColumnVector& b, MatrixType type, double tol, int miter) const = 0;
};

// Dense big matrix. Used where a cost function's Hessian is small and full (the
// finite-difference Hessian) or when a sparse matrix is joined into a dense target.
class FullBFMatrix : public BFMatrix
{
public:
  // Copies M into storage of its own, so later changes to M do not show here.
  explicit FullBFMatrix(const NEWMAT::Matrix& M) : mp(new NEWMAT::Matrix(M)) {}
  // Copies the matrix and not the pointer; sharing mp would let a change to one object appear in
  // the other.
  FullBFMatrix(const FullBFMatrix& M) : BFMatrix(), mp(new NEWMAT::Matrix(*M.mp)) {}
  virtual ~FullBFMatrix() {}

  virtual NEWMAT::ReturnMatrix AsMatrix() const;
  virtual unsigned int Nrows() const { return static_cast<unsigned int>(mp->Nrows()); }
  virtual unsigned int Ncols() const { return static_cast<unsigned int>(mp->Ncols()); }
  virtual unsigned int Nthreads() const { return 1; }
  // A request for more threads is accepted and ignored, and Nthreads keeps answering 1, so callers
  // can set a count without knowing which kind of matrix they hold.
  virtual void SetNthreads(unsigned int) {}
  virtual unsigned int NZ() const;
  virtual void Print(const std::string fname) const;
  // Points mp at a new copy instead of assigning into the old matrix. A matrix shared through
  // SetMatrixPtr therefore keeps its contents for its other owners. Clear works the same way.
  virtual void SetMatrix(const NEWMAT::Matrix& M) { mp = std::make_shared<NEWMAT::Matrix>(M); }
  virtual void Clear() { mp = std::make_shared<NEWMAT::Matrix>(); }
  virtual void Resize(unsigned int m, unsigned int n);
  virtual double Peek(unsigned int r, unsigned int c) const;
  virtual void Set(unsigned int r, unsigned int c, double v);
  // A dense matrix has a place for every element, so inserting is the same as setting.
  virtual void Insert(unsigned int r, unsigned int c, double v) { Set(r, c, v); }
  virtual void AddTo(unsigned int r, unsigned int c, double v);
  virtual std::shared_ptr<BFMatrix> Transpose() const;
  virtual void HorConcat(const BFMatrix& B, BFMatrix& AB) const;
  virtual void HorConcat(const NEWMAT::Matrix& B, BFMatrix& AB) const;
  virtual void VertConcat(const BFMatrix& B, BFMatrix& AB) const;
  virtual void VertConcat(const NEWMAT::Matrix& B, BFMatrix& AB) const;
  virtual void HorConcat2MyRight(const BFMatrix& B);
  virtual void HorConcat2MyRight(const NEWMAT::Matrix& B);
  virtual void VertConcatBelowMe(const BFMatrix& B);
  virtual void VertConcatBelowMe(const NEWMAT::Matrix& B);
  virtual void MulMeByScalar(double s);
  virtual NEWMAT::ReturnMatrix MulByVec(const NEWMAT::ColumnVector& x) const;
  virtual void AddToMe(const BFMatrix& M, double s);
  virtual NEWMAT::ReturnMatrix SolveForx(const NEWMAT::ColumnVector& b, MatrixType type, double tol, int miter) const;

  virtual FullBFMatrix& operator=(const FullBFMatrix& M);
  // Gives a view of the held matrix without a copy. SetMatrix, Clear and SetMatrixPtr replace mp,
  // so the reference must not be kept across them unless another owner keeps the old matrix alive.
  virtual const NEWMAT::Matrix& ReadAsMatrix() const { return *mp; }
  virtual void SetMatrix(const SpMat<double>& M);
  virtual void SetMatrix(const SpMat<float>& M);
  // Shares the caller's matrix instead of copying it, so changes made through either pointer are
  // seen by both. mptr must not be null, because Nrows, Ncols and ReadAsMatrix dereference mp
  // without a test.
  virtual void SetMatrixPtr(std::shared_ptr<NEWMAT::Matrix>& mptr) { mp = mptr; }

private:
  // Set by both constructors. This object is the sole owner until SetMatrixPtr brings in a shared
  // matrix.
  std::shared_ptr<NEWMAT::Matrix> mp;
};

} // namespace ORVIK

#endif
