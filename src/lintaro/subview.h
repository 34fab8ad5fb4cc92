// Rectangular block of a stored matrix that reads and writes the matrix's own storage.
#ifndef LINTARO_SUBVIEW_H
#define LINTARO_SUBVIEW_H

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <armadillo>
#include "lintaro/base.h"

namespace lintaro {

template<typename elem_type, typename W>
class LTSubView : public arma::subview<elem_type>,
                  public LTBase<elem_type, LTSubView<elem_type, W>, arma::subview<elem_type>>
{
  typedef LTBase<elem_type, LTSubView<elem_type, W>, arma::subview<elem_type>> base_t;
  typedef arma::subview<elem_type> sv_t;

public:
  typedef arma::subview<elem_type> lt_arma_type;
  using base_t::t;

  // Bounds are 1-based and inclusive, already adjusted for empty ranges. A non-empty
  // block must lie inside the matrix: writing outside it would corrupt memory.
  LTSubView(W& m, int fr, int lr, int fc, int lc)
    : sv_t(checked_parent(m, fr, lr, fc, lc),
           (lr >= fr && lc >= fc) ? static_cast<arma::uword>(fr - 1) : 0,
           (lr >= fr && lc >= fc) ? static_cast<arma::uword>(fc - 1) : 0,
           static_cast<arma::uword>(lr - fr + 1), static_cast<arma::uword>(lc - fc + 1)),
      base_t(), target(m), first_row(fr), last_row(lr), first_col(fc), last_col(lc)
  {}

  LTSubView(const LTSubView& o) : sv_t(o), base_t(), target(o.target), first_row(o.first_row),
    last_row(o.last_row), first_col(o.first_col), last_col(o.last_col) {}

  // Writes a value of the block's size into the block (Armadillo evaluates into a
  // temporary first when the value reads the same matrix).
  template<typename X> LTSubView& operator=(const arma::Base<elem_type, X>& e)
  {
    sv_t::operator=(e);
    return *this;
  }

  LTSubView& operator=(const LTSubView& o)
  {
    sv_t::operator=(static_cast<const sv_t&>(o));
    return *this;
  }

  LTSubView& operator=(elem_type k)
  {
    this->fill(k);
    return *this;
  }

  template<typename X> void operator+=(const arma::Base<elem_type, X>& e) { sv_t::operator+=(e); }

  // Positions of the block on or below the diagonal for a view of a symmetric matrix.
  int Storage() const
  {
    if constexpr (std::is_same<W, LTSymmetricMatrix<elem_type>>::value) {
      int n = 0;
      for (int r = first_row; r <= last_row; ++r) n += std::max(0, std::min(last_col, r) - first_col + 1);
      return n;
    } else {
      return static_cast<int>(this->n_elem);
    }
  }

  // Element access inside the block, 1-based; the single index counts row by row.
  elem_type operator()(int r, int c) const { return this->m.mem[parent_pos(r, c)]; }
  elem_type operator()(int i) const { return this->m.mem[parent_pos_rowwise(i)]; }
  elem_type& operator()(int r, int c) { return const_cast<elem_type*>(this->m.mem)[parent_pos(r, c)]; }
  elem_type& operator()(int i) { return const_cast<elem_type*>(this->m.mem)[parent_pos_rowwise(i)]; }

  W& target;
  const int first_row;
  const int last_row;
  const int first_col;
  const int last_col;

private:
  static const arma::Mat<elem_type>& checked_parent(const W& m, int fr, int lr, int fc, int lc)
  {
    const arma::Mat<elem_type>& p = m;
    const bool bad_shape = lr < fr - 1 || lc < fc - 1;
    const bool nonempty = lr >= fr && lc >= fc;
    if (bad_shape || (nonempty && (fr < 1 || fc < 1 || static_cast<arma::uword>(lr) > p.n_rows ||
                                   static_cast<arma::uword>(lc) > p.n_cols)))
      throw std::out_of_range("Mat::submat(): indices out of bounds or incorrectly used");
    return p;
  }

  arma::uword parent_pos(int r, int c) const
  {
    const arma::uword lin = detail::checked_pos(this->n_rows, this->n_cols, r, c);
    const arma::uword r0 = lin % this->n_rows, c0 = lin / this->n_rows;
    return (this->aux_col1 + c0) * this->m.n_rows + this->aux_row1 + r0;
  }

  arma::uword parent_pos_rowwise(int i) const
  {
    if (this->n_cols == 0 || i < 1) detail::index_error();
    const arma::uword i0 = static_cast<arma::uword>(i - 1);
    return parent_pos(static_cast<int>(i0 / this->n_cols) + 1, static_cast<int>(i0 % this->n_cols) + 1);
  }
};

} // namespace lintaro

#endif
