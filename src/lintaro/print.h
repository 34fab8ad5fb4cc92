// Text output and equality of the dense kinds.
#ifndef LINTARO_PRINT_H
#define LINTARO_PRINT_H

#include <ostream>
#include <type_traits>
#include <armadillo>
#include "lintaro/matrix.h"
#include "lintaro/vector.h"
#include "lintaro/expr.h"

namespace lintaro {

namespace detail {

// Fixed notation (left on the stream), the stream's width and precision re-applied to
// every element, each element followed by a blank and each row by a line end.
inline std::ostream& doPrint(std::ostream& s, const arma::Mat<double>& m)
{
  const std::streamsize w = s.width();
  const std::streamsize p = s.precision();
  s.setf(std::ios::fixed, std::ios::floatfield);
  for (arma::uword r = 0; r < m.n_rows; ++r) {
    for (arma::uword c = 0; c < m.n_cols; ++c) {
      s.width(w);
      s.precision(p);
      s << m.at(r, c);
      s << " ";
    }
    s << "\n";
  }
  return s;
}

} // namespace detail

inline std::ostream& operator<<(std::ostream& s, const LTColVector<double>& v) { return detail::doPrint(s, v); }
inline std::ostream& operator<<(std::ostream& s, const LTRowVector<double>& r) { return detail::doPrint(s, r); }
inline std::ostream& operator<<(std::ostream& s, const LTOp<arma::Mat<double>, arma::op_htrans>& e)
{
  const LTMatrix<double> tmp(e);
  return detail::doPrint(s, tmp);
}

// Every other kind, view or expression prints in the same form rather than Armadillo's.
template<typename T>
typename std::enable_if<is_lintaro_type<T>::value, std::ostream&>::type
operator<<(std::ostream& s, const T& x)
{
  const arma::Mat<double> tmp(static_cast<const typename lintaro_type_map<T>::type&>(x));
  return detail::doPrint(s, tmp);
}

// Exact element-wise equality of column vectors.
inline bool operator==(const LTColVector<double>& a, const LTColVector<double>& b)
{
  return arma::all(arma::vectorise(static_cast<const arma::Mat<double>&>(a) == static_cast<const arma::Mat<double>&>(b)));
}

inline bool operator!=(const LTColVector<double>& a, const LTColVector<double>& b) { return !(a == b); }

} // namespace lintaro

#endif
