// Common base of every matrix, vector, view and expression type of the matrix layer.
// Each wrapper derives from an Armadillo type aT and from LTBase<double, wrapper, aT>,
// so it is both an Armadillo operand and an object with the 1-based interface below.
#ifndef LINTARO_BASE_H
#define LINTARO_BASE_H

#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <armadillo>
#include "lintaro/logandsign.h"
#include "lintaro/function_decs.h"

namespace lintaro {

template<typename elem_type> class LTMatrix;
template<typename elem_type> class LTColVector;
template<typename elem_type> class LTRowVector;
template<typename elem_type> class LTSymmetricMatrix;
template<typename elem_type> class LTLowerTriangularMatrix;
template<typename elem_type> class LTDiagonalMatrix;
template<typename elem_type> class LTIdentityMatrix;
template<typename elem_type, typename W> class LTSubView;
template<typename T1, typename op_type> class LTOp;

// Marks every type built on LTBase (used by the operator traits).
struct LTBaseTag {};

namespace detail {

[[noreturn]] inline void index_error()
{
  throw std::out_of_range("Mat::operator(): index out of bounds");
}

// Linear 0-based position of the 1-based element (r, c). Negative or zero indices
// wrap to huge unsigned values and fail like indices past the end.
inline arma::uword checked_pos(arma::uword n_rows, arma::uword n_cols, int r, int c)
{
  const arma::uword r0 = static_cast<arma::uword>(static_cast<long long>(r) - 1);
  const arma::uword c0 = static_cast<arma::uword>(static_cast<long long>(c) - 1);
  if (r0 >= n_rows || c0 >= n_cols) index_error();
  return c0 * n_rows + r0;
}

// Single index counted row by row: i -> row (i-1)/ncols+1, column (i-1)%ncols+1.
inline arma::uword checked_rowwise_pos(arma::uword n_rows, arma::uword n_cols, int i)
{
  if (n_cols == 0 || i < 1) index_error();
  const arma::uword i0 = static_cast<arma::uword>(i - 1);
  return checked_pos(n_rows, n_cols, static_cast<int>(i0 / n_cols) + 1, static_cast<int>(i0 % n_cols) + 1);
}

// Single index along the packed lower triangle, row by row: 1->(1,1), 2->(2,1), 3->(2,2), ...
// Gives 1-based (r, c); an index below 1 gives row 0, which fails the bounds check.
inline void packed_lower(int i, int& r, int& c)
{
  if (i < 1) { r = 0; c = 0; return; }
  const long long n = i - 1;
  const long long r0 = static_cast<long long>(std::ceil(std::sqrt(2.25 + 2.0 * static_cast<double>(n)) - 1.5));
  const long long diag = (r0 + 1) * (r0 + 2) / 2 - 1;
  r = static_cast<int>(r0 + 1);
  c = static_cast<int>(r0 - (diag - n) + 1);
}

} // namespace detail

// A range with last = first - 1 is empty; a view empty in one direction is made empty in both.
inline void FixSubviewIndices(int& first_row, int& last_row, int& first_col, int& last_col)
{
  if (last_row == first_row - 1) last_col = first_col - 1;
  else if (last_col == first_col - 1) last_row = first_row - 1;
}

template<typename elem_type, typename wT, typename aT>
class LTBase : public LTBaseTag
{
  static constexpr bool isMat = std::is_same<aT, arma::Mat<elem_type>>::value;
  static constexpr bool isView = std::is_same<aT, arma::subview<elem_type>>::value;

public:
  LTBase() {}

  const wT& get_wt_ref() const { return static_cast<const wT&>(*this); }
  wT& get_wt_ref() { return static_cast<wT&>(*this); }
  const aT& get_at_ref() const { return static_cast<const aT&>(get_wt_ref()); }
  aT& get_at_ref() { return static_cast<aT&>(get_wt_ref()); }

  // Sizes

  int Nrows() const
  {
    if constexpr (isMat || isView) return static_cast<int>(get_at_ref().n_rows);
    else return static_cast<int>(eval().n_rows);
  }

  int Ncols() const
  {
    if constexpr (isMat || isView) return static_cast<int>(get_at_ref().n_cols);
    else return static_cast<int>(eval().n_cols);
  }

  int Storage() const
  {
    if constexpr (isMat || isView) return static_cast<int>(get_at_ref().n_elem);
    else return static_cast<int>(eval().n_elem);
  }

  // Reductions, each on the evaluated value. They are resolved statically: the
  // structured kinds declare their own versions, which hide these (program code always
  // calls them on the concrete type, and keeping them out of a vtable means an
  // expression type instantiates only the reductions actually asked of it).

  elem_type Minimum() const { const auto& m = eval(); return lintaro::Minimum(m); }
  elem_type Maximum() const { const auto& m = eval(); return lintaro::Maximum(m); }
  elem_type MinimumAbsoluteValue() const { const auto& m = eval(); return lintaro::MinimumAbsoluteValue(m); }
  elem_type MaximumAbsoluteValue() const { const auto& m = eval(); return lintaro::MaximumAbsoluteValue(m); }
  elem_type SumSquare() const { const auto& m = eval(); return lintaro::SumSquare(m); }
  elem_type SumAbsoluteValue() const { const auto& m = eval(); return lintaro::SumAbsoluteValue(m); }
  elem_type Sum() const { const auto& m = eval(); return lintaro::Sum(m); }
  elem_type Trace() const { const auto& m = eval(); return lintaro::Trace(m); }
  elem_type Norm1() const { const auto& m = eval(); return lintaro::Norm1(m); }
  elem_type NormInfinity() const { const auto& m = eval(); return lintaro::NormInfinity(m); }
  elem_type NormFrobenius() const { const auto& m = eval(); return lintaro::NormFrobenius(m); }
  elem_type Determinant() const { const auto& m = eval(); return lintaro::Determinant(m); }
  LTLogAndSign<elem_type> LogDeterminant() const { const auto& m = eval(); return lintaro::LogDeterminant(m); }
  bool IsZero() const { const auto& m = eval(); return lintaro::IsZero(m); }

  // Element storage, column by column. The const form hands out a read-only pointer.

  const elem_type* Store() const
  {
    static_assert(isMat, "Store() exists for stored matrices only");
    return get_at_ref().memptr();
  }

  elem_type* Store()
  {
    static_assert(isMat, "Store() exists for stored matrices only");
    return get_at_ref().memptr();
  }

  // Dense reads with 1-based indices; the single index counts row by row.

  elem_type operator()(int i) const
  {
    const auto& m = eval();
    return m.mem[detail::checked_rowwise_pos(m.n_rows, m.n_cols, i)];
  }

  elem_type operator()(int r, int c) const
  {
    const auto& m = eval();
    return m.mem[detail::checked_pos(m.n_rows, m.n_cols, r, c)];
  }

  // Lazy transpose referring to this object.
  LTOp<aT, arma::op_htrans> t() const { return LTOp<aT, arma::op_htrans>(get_at_ref()); }

  // Growth: rows of x below, columns of x to the right. A 0 x 0 matrix takes the
  // operand's shape; a 0 x 0 operand changes nothing.
  template<typename X> void operator&=(const arma::Base<elem_type, X>& x)
  {
    static_assert(isMat, "&= exists for stored matrices only");
    aT& m = get_at_ref();
    const arma::unwrap<X> u(x.get_ref());
    const arma::Mat<elem_type>& b = u.M;
    if (b.n_cols != m.n_cols && (m.n_rows > 0 || m.n_cols > 0) && (b.n_rows > 0 || b.n_cols > 0))
      throw std::out_of_range("Mat::insert_rows(): given object has an incompatible number of columns");
    if (b.n_rows == 0 && b.n_cols == 0) return;
    m.insert_rows(m.n_rows, b);
  }

  template<typename X> void operator|=(const arma::Base<elem_type, X>& x)
  {
    static_assert(isMat, "|= exists for stored matrices only");
    aT& m = get_at_ref();
    const arma::unwrap<X> u(x.get_ref());
    const arma::Mat<elem_type>& b = u.M;
    if (b.n_rows != m.n_rows && (m.n_rows > 0 || m.n_cols > 0) && (b.n_rows > 0 || b.n_cols > 0))
      throw std::out_of_range("Mat::insert_cols(): given object has an incompatible number of rows");
    if (b.n_rows == 0 && b.n_cols == 0) return;
    m.insert_cols(m.n_cols, b);
  }

  // Assignment through the wrapper's own rules (a symmetric matrix symmetrises).
  template<typename X> void operator<<(const arma::Base<elem_type, X>& x)
  {
    get_wt_ref() = x;
  }

  // Views. Views of a const object, and of any structured kind, are read-only.

  typedef LTSubView<elem_type, wT> view_type;
  typedef typename std::conditional<std::is_same<wT, LTMatrix<elem_type>>::value, view_type, const view_type>::type
    writable_view_type;

  const view_type SubMatrix(int first_row, int last_row, int first_col, int last_col) const
  {
    static_assert(isMat, "views exist of stored matrices only");
    FixSubviewIndices(first_row, last_row, first_col, last_col);
    return view_type(const_cast<wT&>(get_wt_ref()), first_row, last_row, first_col, last_col);
  }

  writable_view_type SubMatrix(int first_row, int last_row, int first_col, int last_col)
  {
    static_assert(isMat, "views exist of stored matrices only");
    FixSubviewIndices(first_row, last_row, first_col, last_col);
    return view_type(get_wt_ref(), first_row, last_row, first_col, last_col);
  }

  const view_type Rows(int first, int last) const { return SubMatrix(first, last, 1, Ncols()); }
  writable_view_type Rows(int first, int last) { return SubMatrix(first, last, 1, Ncols()); }
  const view_type Columns(int first, int last) const { return SubMatrix(1, Nrows(), first, last); }
  writable_view_type Columns(int first, int last) { return SubMatrix(1, Nrows(), first, last); }
  const view_type Row(int r) const { return SubMatrix(r, r, 1, Ncols()); }
  writable_view_type Row(int r) { return SubMatrix(r, r, 1, Ncols()); }
  const view_type Column(int c) const { return SubMatrix(1, Nrows(), c, c); }
  writable_view_type Column(int c) { return SubMatrix(1, Nrows(), c, c); }

  // Size changes and conversions

  void ReSize(int nrows, int ncols)
  {
    static_assert(isMat, "ReSize exists for stored matrices only");
    get_at_ref().set_size(static_cast<arma::uword>(nrows), static_cast<arma::uword>(ncols));
  }

  void CleanUp()
  {
    static_assert(isMat, "CleanUp exists for stored matrices only");
    get_at_ref().set_size(0, 0);
  }

  // The only element of a 1 x 1 value.
  elem_type AsScalar() const
  {
    if constexpr (!isMat) {
      // Armadillo reduces a product straight to its scalar (a row times a column is one
      // dot product, not a matrix product), which rounds differently from evaluating the
      // product first. Its size errors are replaced by those of the full evaluation below.
      try {
        return arma::as_scalar(get_at_ref());
      } catch (const std::logic_error&) {
      }
    }
    const auto& m = eval();
    if (m.n_rows != 1 || m.n_cols != 1)
      throw std::out_of_range("as_scalar(): expected 1x1 matrix; got " + std::to_string(m.n_rows) + "x" +
                              std::to_string(m.n_cols));
    return m.mem[0];
  }

  void Release() {}

private:
  // The value as a dense matrix: the stored matrix itself, or a fresh evaluation.
  decltype(auto) eval() const
  {
    if constexpr (isMat) return static_cast<const arma::Mat<elem_type>&>(get_at_ref());
    else return arma::Mat<elem_type>(get_at_ref());
  }
};

} // namespace lintaro

#endif
