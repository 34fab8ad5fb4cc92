// Definitions of the whole-matrix reductions.
#ifndef LINTARO_FUNCTIONS_BASE_H
#define LINTARO_FUNCTIONS_BASE_H

#include <cmath>
#include <type_traits>
#include <armadillo>
#include "lintaro/function_decs.h"

namespace lintaro {

// The extremes of a full matrix come from its own scalar min/max; any other value
// (the diagonal of a matrix) is searched as one column.
template<typename elem_type, typename T> elem_type Minimum(const arma::Base<elem_type, T>& a)
{
  if constexpr (std::is_same<T, arma::Mat<elem_type>>::value) return a.get_ref().min();
  else return arma::min(arma::vectorise(a.get_ref()));
}

template<typename elem_type, typename T> elem_type Maximum(const arma::Base<elem_type, T>& a)
{
  if constexpr (std::is_same<T, arma::Mat<elem_type>>::value) return a.get_ref().max();
  else return arma::max(arma::vectorise(a.get_ref()));
}

template<typename elem_type, typename T> elem_type MinimumAbsoluteValue(const arma::Base<elem_type, T>& a)
{
  const arma::Mat<elem_type> tmp = arma::abs(a.get_ref());
  return tmp.min();
}

template<typename elem_type, typename T> elem_type MaximumAbsoluteValue(const arma::Base<elem_type, T>& a)
{
  const arma::Mat<elem_type> tmp = arma::abs(a.get_ref());
  return tmp.max();
}

template<typename elem_type, typename T> elem_type SumSquare(const arma::Base<elem_type, T>& a)
{
  return arma::accu(arma::square(a.get_ref()));
}

template<typename elem_type, typename T> elem_type SumAbsoluteValue(const arma::Base<elem_type, T>& a)
{
  return arma::accu(arma::abs(a.get_ref()));
}

template<typename elem_type, typename T> elem_type Sum(const arma::Base<elem_type, T>& a)
{
  return arma::accu(a.get_ref());
}

template<typename elem_type, typename T> elem_type Trace(const arma::Base<elem_type, T>& a)
{
  return arma::trace(a.get_ref());
}

template<typename elem_type, typename T> elem_type Norm1(const arma::Base<elem_type, T>& a)
{
  return arma::max(arma::vectorise(arma::sum(arma::abs(a.get_ref()), 0)));
}

template<typename elem_type, typename T> elem_type NormInfinity(const arma::Base<elem_type, T>& a)
{
  return arma::max(arma::vectorise(arma::sum(arma::abs(a.get_ref()), 1)));
}

template<typename elem_type, typename T> elem_type NormFrobenius(const arma::Base<elem_type, T>& a)
{
  return std::sqrt(SumSquare(a));
}

template<typename elem_type, typename T> elem_type Determinant(const arma::Base<elem_type, T>& a)
{
  return arma::det(a.get_ref());
}

// A failed factorisation, or one that produced NaN, is reported as sign 0 with a NaN
// value so that no caller can take it for a determinant.
template<typename elem_type, typename T> LTLogAndSign<elem_type> LogDeterminant(const arma::Base<elem_type, T>& a)
{
  elem_type v = 0;
  elem_type s = 0;
  const bool ok = arma::log_det(v, s, a.get_ref());
  if (!ok || std::isnan(v) || std::isnan(s) || s == 0) {
    return LTLogAndSign<elem_type>(std::numeric_limits<elem_type>::quiet_NaN(), 0);
  }
  return LTLogAndSign<elem_type>(v, static_cast<int>(s));
}

template<typename elem_type, typename T> bool IsZero(const arma::Base<elem_type, T>& a)
{
  return arma::all(arma::vectorise(a.get_ref()) == elem_type(0));
}

} // namespace lintaro

#endif
