// Dense big matrix.
#include "orvik/BFMatrix.h"

#include <fstream>
#include <iostream>

#include "orvik/SparseBFMatrix.h"

namespace ORVIK {

namespace {

// Indices are 1-based: a 3 x 2 matrix accepts r from 1 to 3 and c from 1 to 2. A negative value
// converted to unsigned becomes very large and is refused too.
void check_index(const NEWMAT::Matrix& M, unsigned int r, unsigned int c, const char* msg)
{
  if (r < 1 || c < 1 || r > static_cast<unsigned int>(M.Nrows()) || c > static_cast<unsigned int>(M.Ncols()))
    throw BFMatrixException(msg);
}

} // namespace

// Returns a copy, so the caller can change it without touching this matrix. Release marks the
// local as a temporary whose storage may be handed over.
NEWMAT::ReturnMatrix FullBFMatrix::AsMatrix() const
{
  NEWMAT::Matrix ret(*mp);
  ret.Release();
  return ret;
}

// Counts by exact comparison with zero, so tiny values and NaN count as non-zero. The walk over
// the raw storage works in either element order.
unsigned int FullBFMatrix::NZ() const
{
  unsigned int nz = 0;
  const double* p = mp->Store();
  // Multiplied as size_t because the product can exceed an int: 50000 x 50000 is 2500000000.
  const size_t n = static_cast<size_t>(mp->Nrows()) * static_cast<size_t>(mp->Ncols());
  for (size_t i = 0; i < n; i++) if (p[i] != 0.0) nz++;
  return nz;
}

// An empty name prints to the console; otherwise the file is overwritten. Each row becomes one
// line, with single spaces between the values.
void FullBFMatrix::Print(const std::string fname) const
{
  std::ofstream fout;
  if (!fname.empty()) {
    fout.open(fname.c_str(), std::ios::out | std::ios::trunc);
    if (!fout.is_open()) throw BFMatrixException("FullBFMatrix::Print: Failed to write to file " + fname);
  }
  std::ostream& os = fname.empty() ? std::cout : static_cast<std::ostream&>(fout);
  os.precision(8);
  for (int r = 1; r <= mp->Nrows(); r++) {
    for (int c = 1; c <= mp->Ncols(); c++) os << (*mp)(r, c) << (c < mp->Ncols() ? " " : "");
    os << std::endl;
  }
  if (!fname.empty()) {
    fout.close();
    // Buffered output may reach the disk only on closing, so a write error such as a full disk is
    // tested for after close.
    if (fout.fail()) throw BFMatrixException("FullBFMatrix::Print: Failed to write to file " + fname);
  }
}

// The old values are not kept, even where the sizes overlap: a new matrix of zeros takes the place
// of the old one.
void FullBFMatrix::Resize(unsigned int m, unsigned int n)
{
  mp = std::make_shared<NEWMAT::Matrix>(static_cast<int>(m), static_cast<int>(n));
  *mp = 0.0;
}

double FullBFMatrix::Peek(unsigned int r, unsigned int c) const
{
  check_index(*mp, r, c, "FullBFMatrix::Peek: index out of range");
  return (*mp)(static_cast<int>(r), static_cast<int>(c));
}

void FullBFMatrix::Set(unsigned int r, unsigned int c, double v)
{
  check_index(*mp, r, c, "FullBFMatrix::Set: index out of range");
  (*mp)(static_cast<int>(r), static_cast<int>(c)) = v;
}

void FullBFMatrix::AddTo(unsigned int r, unsigned int c, double v)
{
  check_index(*mp, r, c, "FullBFMatrix::AddTo: index out of range");
  (*mp)(static_cast<int>(r), static_cast<int>(c)) += v;
}

std::shared_ptr<BFMatrix> FullBFMatrix::Transpose() const
{
  NEWMAT::Matrix tm = mp->t();
  return std::shared_ptr<BFMatrix>(new FullBFMatrix(tm));
}

namespace {

// Joins a dense A and B (side by side or one below the other) into the target.
void join_into(const NEWMAT::Matrix& A, const NEWMAT::Matrix& B, bool hor, BFMatrix& AB, const char* caster)
{
  const arma::mat& a = A;
  const arma::mat& b = B;
  // The result is complete before the target is touched, so AB may be the same object as one of
  // the inputs.
  NEWMAT::Matrix J;
  if (hor) {
    // A block without rows adds nothing, whatever its column count, so the result is just A. The
    // callers let this case past their size checks, and join_rows could refuse the mismatch.
    if (B.Nrows() == 0) J = A;
    else J = NEWMAT::Matrix(arma::mat(arma::join_rows(a, b)));
  }
  else {
    // The same rule for stacking: a block without columns leaves A as it is.
    if (B.Ncols() == 0) J = A;
    else J = NEWMAT::Matrix(arma::mat(arma::join_cols(a, b)));
  }
  // The target keeps its own kind, dense or sparse, double or float. Any other kind of matrix ends
  // in an exception with the caller's text.
  if (FullBFMatrix* fAB = dynamic_cast<FullBFMatrix*>(&AB)) fAB->SetMatrix(J);
  else if (SparseBFMatrix<double>* sd = dynamic_cast<SparseBFMatrix<double>*>(&AB)) sd->SetMatrix(J);
  else if (SparseBFMatrix<float>* sf = dynamic_cast<SparseBFMatrix<float>*>(&AB)) sf->SetMatrix(J);
  else throw BFMatrixException(caster);
}

} // namespace

void FullBFMatrix::HorConcat(const BFMatrix& B, BFMatrix& AB) const
{
  // B without rows is exempt from the size check and yields a copy of this matrix.
  if (B.Nrows() && B.Nrows() != Nrows()) throw BFMatrixException("FullBFMatrix::HorConcat: Matrices must have same # of rows");
  // A sparse B is expanded to dense here, so the join needs memory for all its elements.
  join_into(*mp, B.AsMatrix(), true, AB, "FullBFMatrix::HorConcat: dynamic cast error");
}

void FullBFMatrix::HorConcat(const NEWMAT::Matrix& B, BFMatrix& AB) const
{
  if (B.Nrows() && static_cast<unsigned int>(B.Nrows()) != Nrows())
    throw BFMatrixException("FullBFMatrix::HorConcat: Matrices must have same # of rows");
  join_into(*mp, B, true, AB, "FullBFMatrix::HorConcat: dynamic cast error");
}

void FullBFMatrix::VertConcat(const BFMatrix& B, BFMatrix& AB) const
{
  if (B.Ncols() && B.Ncols() != Ncols()) throw BFMatrixException("FullBFMatrix::VertConcat: Matrices must have same # of columns");
  join_into(*mp, B.AsMatrix(), false, AB, "FullBFMatrix::VertConcat: dynamic cast error");
}

void FullBFMatrix::VertConcat(const NEWMAT::Matrix& B, BFMatrix& AB) const
{
  if (B.Ncols() && static_cast<unsigned int>(B.Ncols()) != Ncols())
    throw BFMatrixException("FullBFMatrix::VertConcat: Matrices must have same # of columns");
  join_into(*mp, B, false, AB, "FullBFMatrix::VertConcat: dynamic cast error");
}

void FullBFMatrix::HorConcat2MyRight(const BFMatrix& B)
{
  // Returns before AsMatrix, so an empty B costs no conversion.
  if (!B.Nrows()) return;
  HorConcat2MyRight(B.AsMatrix());
}

void FullBFMatrix::HorConcat2MyRight(const NEWMAT::Matrix& B)
{
  if (!B.Nrows()) return;
  if (static_cast<unsigned int>(B.Nrows()) != Nrows())
    throw BFMatrixException("FullBFMatrix::HorConcat2MyRight: Matrices must have same # of rows");
  const arma::mat& a = *mp;
  const arma::mat& b = B;
  // The joined matrix is finished before mp is replaced. The references a and b therefore stay
  // valid during the join, and a failed allocation leaves this matrix unchanged.
  mp = std::make_shared<NEWMAT::Matrix>(arma::mat(arma::join_rows(a, b)));
}

void FullBFMatrix::VertConcatBelowMe(const BFMatrix& B)
{
  if (!B.Ncols()) return;
  VertConcatBelowMe(B.AsMatrix());
}

void FullBFMatrix::VertConcatBelowMe(const NEWMAT::Matrix& B)
{
  if (!B.Ncols()) return;
  if (static_cast<unsigned int>(B.Ncols()) != Ncols())
    throw BFMatrixException("FullBFMatrix::VertConcatBelowMe: Matrices must have same # of columns");
  const arma::mat& a = *mp;
  const arma::mat& b = B;
  // As with joining to the right, the old matrix is released only once the new one exists.
  mp = std::make_shared<NEWMAT::Matrix>(arma::mat(arma::join_cols(a, b)));
}

void FullBFMatrix::MulMeByScalar(double s)
{
  // A reference to the stored matrix, so the scaling happens in place without a new allocation.
  arma::mat& a = *mp;
  a *= s;
}

NEWMAT::ReturnMatrix FullBFMatrix::MulByVec(const NEWMAT::ColumnVector& x) const
{
  if (Ncols() != static_cast<unsigned int>(x.Nrows())) throw BFMatrixException("Matrix-vector size mismatch");
  const arma::mat& a = *mp;
  const arma::mat& xv = x;
  NEWMAT::ColumnVector ret(arma::mat(a * xv));
  ret.Release();
  return ret;
}

void FullBFMatrix::AddToMe(const BFMatrix& M, double s)
{
  if (M.Ncols() != Ncols() || M.Nrows() != Nrows()) throw BFMatrixException("FullBFMatrix::AddToMe: Matrix size mismatch");
  // A separate dense copy, so M may be this very matrix: adding it to itself with s = 1 doubles
  // each element.
  const NEWMAT::Matrix B = M.AsMatrix();
  arma::mat& a = *mp;
  const arma::mat& b = B;
  if (s != 1.0) a += s * b;
  else a += b;
}

// Dense systems are solved directly; tol and miter concern only iterative solvers.
NEWMAT::ReturnMatrix FullBFMatrix::SolveForx(const NEWMAT::ColumnVector& b, MatrixType type, double, int) const
{
  if (Nrows() != Ncols()) throw BFMatrixException("FullBFMatrix::SolveForx: Matrix must be square");
  if (Nrows() != static_cast<unsigned int>(b.Nrows())) throw BFMatrixException("FullBFMatrix::SolveForx: Matrix-vector size mismatch");
  const arma::mat& a = *mp;
  const arma::mat& bv = b;
  arma::mat x;
  bool ok = false;
  // Cholesky gives an upper triangular R with R.t() * R equal to a. The inner solve finds y in
  // R.t() * y = b, the outer one x in R * x = y. For the 1 x 1 case a = 4, b = 8: R = 2, y = 4, x
  // = 2.
  if (type == SYM_POSDEF) {
    arma::mat R;
    if (arma::chol(R, a)) {
      x = arma::solve(arma::trimatu(R), arma::solve(arma::trimatl(R.t()), bv));
      ok = true;
    }
  }
  // Reached for other matrix types and also when the Cholesky factorisation fails, so a wrong
  // SYM_POSDEF claim can still be solved. With no_approx a singular system gives false instead of
  // an approximate solution.
  if (!ok) ok = arma::solve(x, a, bv, arma::solve_opts::no_approx);
  // A solve can report success and still yield infinite or NaN values; those count as singular as
  // well.
  if (!ok || !x.is_finite()) throw BFMatrixException("FullBFMatrix::SolveForx: Matrix is singular");
  NEWMAT::ColumnVector ret(x);
  ret.Release();
  return ret;
}

// A deep copy: later changes to one matrix do not show in the other. The copy is made before mp is
// replaced, so self-assignment works and a failed allocation leaves the old contents.
FullBFMatrix& FullBFMatrix::operator=(const FullBFMatrix& M)
{
  std::shared_ptr<NEWMAT::Matrix> copy = std::make_shared<NEWMAT::Matrix>(*M.mp);
  mp = copy;
  return *this;
}

// Stores the sparse matrix in dense form, so memory grows with rows times columns and not with the
// number of non-zeros.
void FullBFMatrix::SetMatrix(const SpMat<double>& M) { mp = std::make_shared<NEWMAT::Matrix>(M.AsNEWMAT()); }

void FullBFMatrix::SetMatrix(const SpMat<float>& M) { mp = std::make_shared<NEWMAT::Matrix>(M.AsNEWMAT()); }

} // namespace ORVIK
