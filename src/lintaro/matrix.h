// Dense matrix of doubles with the 1-based interface.
#ifndef LINTARO_MATRIX_H
#define LINTARO_MATRIX_H

#include <armadillo>
#include "lintaro/base.h"
#include "lintaro/subview.h"
#include "lintaro/expr.h"

namespace lintaro {

// Holds its elements in the arma::Mat base and takes the 1-based interface from LTBase, so
// Armadillo functions accept it directly. Construction and assignment pass the Mat part on to
// Armadillo, which sizes the storage and evaluates expressions; element access converts 1-based
// indices to a storage position first.
template<typename elem_type>
class LTMatrix : public arma::Mat<elem_type>, public LTBase<elem_type, LTMatrix<elem_type>, arma::Mat<elem_type>>
{
  typedef LTBase<elem_type, LTMatrix<elem_type>, arma::Mat<elem_type>> base_t;
  typedef arma::Mat<elem_type> mat_t;

public:
  typedef arma::Mat<elem_type> lt_arma_type;
  using base_t::t;
  using base_t::operator<<;
  using base_t::ReSize;

  LTMatrix() : mat_t(), base_t() {}
  // Counts must not be negative, as they are cast to an unsigned type.
  LTMatrix(int nrows, int ncols)
    : mat_t(static_cast<arma::uword>(nrows), static_cast<arma::uword>(ncols), arma::fill::zeros), base_t() {}
  LTMatrix(const LTMatrix& m) : mat_t(static_cast<const mat_t&>(m)), base_t() {}
  LTMatrix(LTMatrix&& m) : mat_t(std::move(static_cast<mat_t&>(m))), base_t() {}
  // Implicit, so an expression can initialise a matrix; get_ref() restores its concrete type for
  // Armadillo.
  template<typename X> LTMatrix(const arma::Base<elem_type, X>& e) : mat_t(), base_t() { mat_t::operator=(e.get_ref()); }
  virtual ~LTMatrix() {}

  LTMatrix& operator=(const LTMatrix& m)
  {
    mat_t::operator=(static_cast<const mat_t&>(m));
    return *this;
  }
  LTMatrix& operator=(LTMatrix&& m)
  {
    mat_t::operator=(std::move(static_cast<mat_t&>(m)));
    return *this;
  }
  template<typename X> const LTMatrix& operator=(const arma::Base<elem_type, X>& e)
  {
    mat_t::operator=(e.get_ref());
    return *this;
  }
  const LTMatrix& operator=(elem_type k)
  {
    // Keeps the size, so an empty matrix stays empty.
    this->fill(k);
    return *this;
  }

  // 1-based element access; the single index counts row by row, so on a column or
  // row vector M(i) is the i-th element.
  elem_type operator()(int i) const { return this->mem[detail::checked_rowwise_pos(this->n_rows, this->n_cols, i)]; }
  elem_type operator()(int r, int c) const { return this->mem[detail::checked_pos(this->n_rows, this->n_cols, r, c)]; }
  // Returns a reference into the storage, which a later resize may invalidate.
  elem_type& operator()(int i) { return this->memptr()[detail::checked_rowwise_pos(this->n_rows, this->n_cols, i)]; }
  elem_type& operator()(int r, int c) { return this->memptr()[detail::checked_pos(this->n_rows, this->n_cols, r, c)]; }
};

} // namespace lintaro

#endif
