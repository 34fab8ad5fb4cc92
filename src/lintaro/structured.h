// Symmetric, lower triangular, diagonal and scaled-identity matrices. Each stores the
// full square matrix and keeps its structure through construction, assignment and
// element access.
#ifndef LINTARO_STRUCTURED_H
#define LINTARO_STRUCTURED_H

#include <cmath>
#include <armadillo>
#include "lintaro/base.h"
#include "lintaro/subview.h"
#include "lintaro/expr.h"
#include "lintaro/exception.h"
#include "lintaro/functions_base.h"

namespace lintaro {

namespace detail {
// The fixed answer for positions a structured kind knows to be zero.
inline const double& static_zero()
{
  // Static, so the reference handed out stays valid after the call; const, so no caller can change
  // the shared zero.
  static const double z = 0.0;
  return z;
}
} // namespace detail

// Proxy of one element of a matrix kind that hands out no reference: reads give the
// value, writes go through the matrix's own rules.
template<typename elem_type, typename W>
class LTCallManagerBase
{
public:
  // The pair is set to -1 and stays unused; a non-negative i marks the single-index form.
  LTCallManagerBase(W& t, int ii) : target(t), i(ii), row(-1), col(-1) {}
  // Here i = -1 marks the row and column form.
  LTCallManagerBase(W& t, int r, int c) : target(t), i(-1), row(r), col(c) {}
  operator elem_type() const
  {
    // The const view selects the operator() that returns a value. Through the non-const target the
    // call would yield another proxy, whose conversion would come back here without end.
    const W& w = target;
    return i >= 0 ? w(i) : w(row, col);
  }

protected:
  // A reference, so the proxy must not outlive the matrix.
  W& target;
  const int i;
  const int row;
  const int col;
};

// Declared without a body: a matrix kind that has no specialisation cannot use the proxy and fails
// to compile.
template<typename elem_type, typename W, bool isSimpleType> class LTCallManager;

// Writes to a symmetric matrix land at the position and at its mirror.
template<typename elem_type>
class LTCallManager<elem_type, LTSymmetricMatrix<elem_type>, false>
  : public LTCallManagerBase<elem_type, LTSymmetricMatrix<elem_type>>
{
  typedef LTCallManagerBase<elem_type, LTSymmetricMatrix<elem_type>> base_t;

public:
  using base_t::base_t;

  // Returns the value, not the proxy, so that S(1,2) = T(1,2) = 3 passes 3 on to the left.
  elem_type operator=(elem_type v) { put(v); return v; }
  // Needed for S(1,2) = S(3,1): the reference and const members delete the implicit copy
  // assignment, which would otherwise be chosen. The value is read from o before anything is
  // written.
  elem_type operator=(const LTCallManager& o) { const elem_type v = o; put(v); return v; }
  // Reads once and stores the sum in both places. With 5 at (2,1) and (1,2), adding 2 leaves 7 in
  // both; a diagonal element is also increased just once, because put() stores a finished value.
  void operator+=(elem_type k) { put(static_cast<elem_type>(*this) + k); }
  void operator-=(elem_type k) { put(static_cast<elem_type>(*this) - k); }
  void operator*=(elem_type k) { put(static_cast<elem_type>(*this) * k); }

private:
  void put(elem_type v)
  {
    int r = this->row, c = this->col;
    // A single index is turned into a row and column first, since the mirror position can only be
    // formed from the pair.
    if (this->i >= 0) detail::packed_lower(this->i, r, c);
    // Bound as a plain Mat to reach the raw storage; the matrix's own operator() would only return
    // another proxy.
    arma::Mat<elem_type>& m = this->target;
    m.memptr()[detail::checked_pos(m.n_rows, m.n_cols, r, c)] = v;
    // The mirror cell. On the diagonal this stores the same value in the same cell again.
    m.memptr()[detail::checked_pos(m.n_rows, m.n_cols, c, r)] = v;
  }
};

// Both triangles are stored and must stay equal, since reads and Armadillo operations use
// whichever cell they meet. Element writes keep this through the proxy, and assignments by
// mirroring. Inherited Mat writes such as at() change one cell only, so the caller must then set
// the mirror too.
template<typename elem_type>
class LTSymmetricMatrix : public arma::Mat<elem_type>,
                          public LTBase<elem_type, LTSymmetricMatrix<elem_type>, arma::Mat<elem_type>>
{
  typedef LTBase<elem_type, LTSymmetricMatrix<elem_type>, arma::Mat<elem_type>> base_t;
  typedef arma::Mat<elem_type> mat_t;

public:
  typedef arma::Mat<elem_type> lt_arma_type;
  typedef LTCallManager<elem_type, LTSymmetricMatrix<elem_type>, false> proxy_type;
  using base_t::t;
  using base_t::operator<<;
  using base_t::ReSize;

  LTSymmetricMatrix() : mat_t(), base_t() {}
  explicit LTSymmetricMatrix(int n)
    : mat_t(static_cast<arma::uword>(n), static_cast<arma::uword>(n), arma::fill::zeros), base_t() {}
  LTSymmetricMatrix(const LTSymmetricMatrix& s) : mat_t(static_cast<const mat_t&>(s)), base_t() {}
  // Goes through the assignment below, so the source is mirrored; handing e straight to the Mat
  // base would keep its upper triangle.
  template<typename X> LTSymmetricMatrix(const arma::Base<elem_type, X>& e) : mat_t(), base_t() { *this = e; }
  virtual ~LTSymmetricMatrix() {}

  LTSymmetricMatrix& operator=(const LTSymmetricMatrix& s)
  {
    // The source is already symmetric, so a plain copy is enough.
    mat_t::operator=(static_cast<const mat_t&>(s));
    return *this;
  }
  // Keeps the lower triangle of e (diagonal included) and mirrors it upwards.
  template<typename X> const LTSymmetricMatrix& operator=(const arma::Base<elem_type, X>& e)
  {
    // Rows (1, 2) and (3, 4) become (1, 3) and (3, 4). The source must be square. The qualified
    // call reaches Mat's assignment instead of this template again.
    mat_t::operator=(arma::symmatl(e.get_ref()));
    return *this;
  }
  const LTSymmetricMatrix& operator=(elem_type k)
  {
    // Sets every element, off the diagonal as well; a constant matrix is symmetric.
    this->fill(k);
    return *this;
  }

  // One size for both dimensions keeps the matrix square.
  void ReSize(int n) { base_t::ReSize(n, n); }

  int Storage() const
  {
    const int n = static_cast<int>(this->n_rows);
    // Counts the distinct elements, not the cells held: for n = 3 it is 3 * 4 / 2 = 6, while 9 are
    // stored.
    return n * (n + 1) / 2;
  }

  // Reads of the full storage; the single index runs along the packed lower triangle.
  elem_type operator()(int r, int c) const { return this->mem[detail::checked_pos(this->n_rows, this->n_cols, r, c)]; }
  elem_type operator()(int i) const
  {
    int r, c;
    detail::packed_lower(i, r, c);
    return (*this)(r, c);
  }
  // On a non-const matrix even a read yields a proxy, so auto x = S(1,2) holds a proxy and not a
  // number.
  proxy_type operator()(int r, int c) { return proxy_type(*this, r, c); }
  proxy_type operator()(int i) { return proxy_type(*this, i); }
};

// Elements can be read but not written one by one: both operator() overloads return const
// references and hide those of Mat. Values come in by assignment or through operator<<.
template<typename elem_type>
class LTLowerTriangularMatrix : public arma::Mat<elem_type>,
                                public LTBase<elem_type, LTLowerTriangularMatrix<elem_type>, arma::Mat<elem_type>>
{
  typedef LTBase<elem_type, LTLowerTriangularMatrix<elem_type>, arma::Mat<elem_type>> base_t;
  typedef arma::Mat<elem_type> mat_t;

public:
  typedef arma::Mat<elem_type> lt_arma_type;
  using base_t::t;
  using base_t::operator<<;

  LTLowerTriangularMatrix() : mat_t(), base_t() {}
  explicit LTLowerTriangularMatrix(int n)
    : mat_t(static_cast<arma::uword>(n), static_cast<arma::uword>(n), arma::fill::zeros), base_t() {}
  LTLowerTriangularMatrix(const LTLowerTriangularMatrix& l) : mat_t(static_cast<const mat_t&>(l)), base_t() {}
  // Delegates to the assignment so that whatever e holds above the diagonal is dropped.
  template<typename X> LTLowerTriangularMatrix(const arma::Base<elem_type, X>& e) : mat_t(), base_t() { *this = e; }
  virtual ~LTLowerTriangularMatrix() {}

  LTLowerTriangularMatrix& operator=(const LTLowerTriangularMatrix& l)
  {
    mat_t::operator=(static_cast<const mat_t&>(l));
    return *this;
  }
  // Keeps the lower triangle of e (diagonal included), zeros above.
  template<typename X> const LTLowerTriangularMatrix& operator=(const arma::Base<elem_type, X>& e)
  {
    // Rows (1, 2) and (3, 4) become (1, 0) and (3, 4).
    mat_t::operator=(arma::trimatl(e.get_ref()));
    return *this;
  }

  int Storage() const
  {
    const int n = static_cast<int>(this->n_rows);
    return n * (n + 1) / 2;
  }

  // Above the diagonal the answer is 0 without a bounds check.
  const elem_type& operator()(int r, int c) const
  {
    // The cell above the diagonal also holds 0, so this agrees with what Armadillo sees in the
    // full storage.
    if (r < c) return detail::static_zero();
    return this->mem[detail::checked_pos(this->n_rows, this->n_cols, r, c)];
  }
  const elem_type& operator()(int i) const
  {
    int r, c;
    detail::packed_lower(i, r, c);
    return (*this)(r, c);
  }
};

// Can be built from a size or another diagonal matrix, and assigned only from a diagonal matrix,
// so no operand with off-diagonal values gets in this way. Elements are then set one at a time
// through the checked references.
template<typename elem_type>
class LTDiagonalMatrix : public arma::Mat<elem_type>,
                         public LTBase<elem_type, LTDiagonalMatrix<elem_type>, arma::Mat<elem_type>>
{
  typedef LTBase<elem_type, LTDiagonalMatrix<elem_type>, arma::Mat<elem_type>> base_t;
  typedef arma::Mat<elem_type> mat_t;

public:
  typedef arma::Mat<elem_type> lt_arma_type;
  using base_t::t;

  LTDiagonalMatrix() : mat_t(), base_t() {}
  explicit LTDiagonalMatrix(int n)
    : mat_t(static_cast<arma::uword>(n), static_cast<arma::uword>(n), arma::fill::zeros), base_t() {}
  LTDiagonalMatrix(const LTDiagonalMatrix& d) : mat_t(static_cast<const mat_t&>(d)), base_t() {}
  virtual ~LTDiagonalMatrix() {}

  LTDiagonalMatrix& operator=(const LTDiagonalMatrix& d)
  {
    mat_t::operator=(static_cast<const mat_t&>(d));
    return *this;
  }

  // Only diagonal elements can be referred to; D(i) is element (i, i).
  elem_type& operator()(int i) { return ref(i, i); }
  // Any r different from c throws, even for a read, whereas the triangular and identity kinds
  // answer 0.
  elem_type& operator()(int r, int c) { return ref(r, c); }
  // The cast lets the const read share the check in ref(). Nothing is modified, and returning by
  // value keeps a writable reference from escaping.
  elem_type operator()(int i) const { return const_cast<LTDiagonalMatrix&>(*this).ref(i, i); }
  elem_type operator()(int r, int c) const { return const_cast<LTDiagonalMatrix&>(*this).ref(r, c); }

  // Reductions over the diagonal only: the zeros off it take no part.
  int Storage() const { return static_cast<int>(this->n_rows); }
  // The qualification is needed because the member hides the free function of the same name. With
  // 2 and 3 on the diagonal the result is 2, while the free function on the whole matrix would
  // give 0.
  elem_type Minimum() const { return lintaro::Minimum(this->diag()); }
  elem_type Maximum() const { return lintaro::Maximum(this->diag()); }
  elem_type MinimumAbsoluteValue() const { return lintaro::MinimumAbsoluteValue(this->diag()); }
  elem_type MaximumAbsoluteValue() const { return lintaro::MaximumAbsoluteValue(this->diag()); }
  elem_type SumSquare() const { return lintaro::SumSquare(this->diag()); }
  elem_type SumAbsoluteValue() const { return lintaro::SumAbsoluteValue(this->diag()); }
  elem_type Sum() const { return lintaro::Sum(this->diag()); }
  elem_type Trace() const { return Sum(); }
  // A column has at most one non-zero element, so the largest column sum is the largest absolute
  // value: 2 and -5 give 5. The same holds for rows.
  elem_type Norm1() const { return MaximumAbsoluteValue(); }
  elem_type NormInfinity() const { return MaximumAbsoluteValue(); }
  // The power 0.5 is the square root: 3 and 4 on the diagonal give 25, then 5.
  elem_type NormFrobenius() const { return std::pow(SumSquare(), 0.5); }
  bool IsZero() const { return lintaro::IsZero(this->diag()); }

private:
  elem_type& ref(int r, int c)
  {
    // Tested before the position is computed, so an off-diagonal cell is never handed out.
    if (r != c) throw LTException("Attempt to obtain a reference to a non-diagonal element in an LTDiagonalMatrix");
    return this->memptr()[detail::checked_pos(this->n_rows, this->n_cols, r, c)];
  }
};

// A scalar multiple of the identity, changed as a whole by assigning k. Single elements are
// read-only, which keeps the diagonal uniform as the reductions assume.
template<typename elem_type>
class LTIdentityMatrix : public arma::Mat<elem_type>,
                         public LTBase<elem_type, LTIdentityMatrix<elem_type>, arma::Mat<elem_type>>
{
  typedef LTBase<elem_type, LTIdentityMatrix<elem_type>, arma::Mat<elem_type>> base_t;
  typedef arma::Mat<elem_type> mat_t;

public:
  typedef arma::Mat<elem_type> lt_arma_type;
  using base_t::t;

  LTIdentityMatrix() : mat_t(), base_t() {}
  // The initialiser must set the size first, since the scalar assignment in the body reads n_rows
  // to place the ones.
  explicit LTIdentityMatrix(int n)
    : mat_t(static_cast<arma::uword>(n), static_cast<arma::uword>(n), arma::fill::zeros), base_t()
  {
    *this = 1.0;
  }
  LTIdentityMatrix(const LTIdentityMatrix& m) : mat_t(static_cast<const mat_t&>(m)), base_t() {}
  virtual ~LTIdentityMatrix() {}

  LTIdentityMatrix& operator=(const LTIdentityMatrix& m)
  {
    mat_t::operator=(static_cast<const mat_t&>(m));
    return *this;
  }
  // k times the identity; the size stays.
  LTIdentityMatrix& operator=(elem_type k)
  {
    // Clears first; in the other order the new diagonal would be wiped out.
    this->zeros();
    this->diag() = arma::Col<elem_type>(this->n_rows, arma::fill::value(k));
    return *this;
  }

  // Off the diagonal the answer is 0 without a bounds check; I(i) is element (i, i).
  const elem_type& operator()(int r, int c) const
  {
    if (r != c) return detail::static_zero();
    return this->mem[detail::checked_pos(this->n_rows, this->n_cols, r, c)];
  }
  const elem_type& operator()(int i) const { return (*this)(i, i); }

  // Every diagonal element equals k = I(1,1); the reductions follow from that.
  int Storage() const { return 1; }
  // Reads the first diagonal element, so the matrix must not be empty. The zeros off the diagonal
  // are ignored: with k = 2 this gives 2.
  elem_type Minimum() const { return (*this)(1); }
  elem_type Maximum() const { return (*this)(1); }
  elem_type MinimumAbsoluteValue() const { return std::abs((*this)(1)); }
  elem_type MaximumAbsoluteValue() const { return std::abs((*this)(1)); }
  // For n = 3 and k = 2 this is 3 * 4 = 12, without a pass over the elements.
  elem_type SumSquare() const { const elem_type k = Minimum(); return static_cast<elem_type>(this->n_rows) * (k * k); }
  // For n = 3 and k = -2 this is 6, whereas Sum() gives -6.
  elem_type SumAbsoluteValue() const { return static_cast<elem_type>(this->n_rows) * MinimumAbsoluteValue(); }
  elem_type Sum() const { return static_cast<elem_type>(this->n_rows) * Minimum(); }
  elem_type Trace() const { return Sum(); }
  // Each row and column holds k once and zeros otherwise, so both norms reduce to the absolute
  // value of k.
  elem_type Norm1() const { return MinimumAbsoluteValue(); }
  elem_type NormInfinity() const { return MinimumAbsoluteValue(); }
  elem_type NormFrobenius() const { return std::sqrt(SumSquare()); }
  bool IsZero() const { return Minimum() == 0; }
};

} // namespace lintaro

#endif
