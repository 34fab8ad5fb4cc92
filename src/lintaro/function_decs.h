// Whole-matrix reductions, accepting any Armadillo value.
#ifndef LINTARO_FUNCTION_DECS_H
#define LINTARO_FUNCTION_DECS_H

#include <armadillo>
#include "lintaro/logandsign.h"

namespace lintaro {

// Declares the reductions that boil a matrix, vector or expression down to one value or flag.
// Taking arma::Base lets the compiler deduce both the element type and the concrete operand type,
// so wrappers and unevaluated expressions can be passed directly.
template<typename elem_type, typename T> elem_type Minimum(const arma::Base<elem_type, T>& a);
template<typename elem_type, typename T> elem_type Maximum(const arma::Base<elem_type, T>& a);
template<typename elem_type, typename T> elem_type MinimumAbsoluteValue(const arma::Base<elem_type, T>& a);
template<typename elem_type, typename T> elem_type MaximumAbsoluteValue(const arma::Base<elem_type, T>& a);
template<typename elem_type, typename T> elem_type SumSquare(const arma::Base<elem_type, T>& a);
template<typename elem_type, typename T> elem_type SumAbsoluteValue(const arma::Base<elem_type, T>& a);
template<typename elem_type, typename T> elem_type Sum(const arma::Base<elem_type, T>& a);
template<typename elem_type, typename T> elem_type Trace(const arma::Base<elem_type, T>& a);
// Largest column sum of absolute values: rows (1, -2) and (3, 4) give max(4, 6) = 6.
template<typename elem_type, typename T> elem_type Norm1(const arma::Base<elem_type, T>& a);
// Largest row sum instead: the same matrix gives max(3, 7) = 7.
template<typename elem_type, typename T> elem_type NormInfinity(const arma::Base<elem_type, T>& a);
template<typename elem_type, typename T> elem_type NormFrobenius(const arma::Base<elem_type, T>& a);
template<typename elem_type, typename T> elem_type Determinant(const arma::Base<elem_type, T>& a);
// Check sign before using log_value.
template<typename elem_type, typename T> LTLogAndSign<elem_type> LogDeterminant(const arma::Base<elem_type, T>& a);
// Compares exactly, without a tolerance.
template<typename elem_type, typename T> bool IsZero(const arma::Base<elem_type, T>& a);

} // namespace lintaro

#endif
