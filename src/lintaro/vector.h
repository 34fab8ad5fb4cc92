// Column and row vectors: dense matrices whose sized forms are n x 1 and 1 x n.
// The shape is not enforced: assigning a matrix takes that matrix's shape.
#ifndef LINTARO_VECTOR_H
#define LINTARO_VECTOR_H

#include <armadillo>
#include "lintaro/matrix.h"

namespace lintaro {

template<typename elem_type>
class LTColVector : public LTMatrix<elem_type>
{
  typedef LTMatrix<elem_type> mat_base;
  typedef arma::Mat<elem_type> mat_t;

public:
  using mat_base::ReSize;

  LTColVector() : mat_base() {}
  explicit LTColVector(int n) : mat_base() { if (n > 0) this->zeros(static_cast<arma::uword>(n), 1); }
  LTColVector(const LTColVector& v) : mat_base(v) {}
  LTColVector(LTColVector&& v) : mat_base(std::move(static_cast<mat_base&>(v))) {}
  template<typename X> LTColVector(const arma::Base<elem_type, X>& e) : mat_base() { mat_t::operator=(e.get_ref()); }
  virtual ~LTColVector() {}

  LTColVector& operator=(const LTColVector& v)
  {
    mat_t::operator=(static_cast<const mat_t&>(v));
    return *this;
  }
  LTColVector& operator=(LTColVector&& v)
  {
    mat_t::operator=(std::move(static_cast<mat_t&>(v)));
    return *this;
  }
  template<typename X> const LTColVector& operator=(const arma::Base<elem_type, X>& e)
  {
    mat_t::operator=(e.get_ref());
    return *this;
  }
  const LTColVector& operator=(elem_type k)
  {
    this->fill(k);
    return *this;
  }

  // n x 1, also for n = 0; the elements are not initialised when the size changes.
  void ReSize(int n) { this->set_size(static_cast<arma::uword>(n), 1); }
};

template<typename elem_type>
class LTRowVector : public LTMatrix<elem_type>
{
  typedef LTMatrix<elem_type> mat_base;
  typedef arma::Mat<elem_type> mat_t;

public:
  using mat_base::ReSize;

  LTRowVector() : mat_base() {}
  explicit LTRowVector(int n) : mat_base() { if (n > 0) this->zeros(1, static_cast<arma::uword>(n)); }
  LTRowVector(const LTRowVector& r) : mat_base(r) {}
  LTRowVector(LTRowVector&& r) : mat_base(std::move(static_cast<mat_base&>(r))) {}
  template<typename X> LTRowVector(const arma::Base<elem_type, X>& e) : mat_base() { mat_t::operator=(e.get_ref()); }
  virtual ~LTRowVector() {}

  LTRowVector& operator=(const LTRowVector& r)
  {
    mat_t::operator=(static_cast<const mat_t&>(r));
    return *this;
  }
  LTRowVector& operator=(LTRowVector&& r)
  {
    mat_t::operator=(std::move(static_cast<mat_t&>(r)));
    return *this;
  }
  template<typename X> const LTRowVector& operator=(const arma::Base<elem_type, X>& e)
  {
    mat_t::operator=(e.get_ref());
    return *this;
  }
  const LTRowVector& operator=(elem_type k)
  {
    this->fill(k);
    return *this;
  }

  // 1 x n; the elements are not initialised when the size changes.
  void ReSize(int n) { this->set_size(1, static_cast<arma::uword>(n)); }
};

} // namespace lintaro

#endif
