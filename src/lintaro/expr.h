// Lazy expressions: thin wrappers around Armadillo's expression templates that keep
// the 1-based interface of LTBase. Nothing is computed until the expression is
// stored, or a size, element or reduction is asked of it.
#ifndef LINTARO_EXPR_H
#define LINTARO_EXPR_H

#include <type_traits>
#include <armadillo>
#include "lintaro/base.h"

namespace lintaro {

// Turns operators and functions on wrapper matrices into Armadillo expression nodes that still
// answer to the 1-based interface. Each operator tests its operands with binary_ok or unary_ok,
// maps them to their Armadillo types through as_arma and builds an LTGlue, LTEOp or LTEGlue over
// the result. The node derives from the Armadillo node as well as from LTExpr, so it can be an
// operand in turn: in a * b + c the product enters the sum as an arma::Glue. Armadillo nodes refer
// to their operands instead of copying them, so an expression should be consumed in the statement
// that builds it.
template<typename elem_type, typename wT, typename aT>
class LTExpr : public LTBase<elem_type, wT, aT>
{
public:
  LTExpr() {}
};

// Node for an operation on one operand, such as a transpose. The class hands itself and its
// Armadillo base to LTBase as template arguments, so the shared interface knows both the wrapper
// and the type to evaluate. The using declarations select LTBase's t() and operator() where the
// Armadillo base has the same names.
template<typename T1, typename op_type>
class LTOp : public arma::Op<T1, op_type>, public LTExpr<double, LTOp<T1, op_type>, arma::Op<T1, op_type>>
{
  typedef LTExpr<double, LTOp<T1, op_type>, arma::Op<T1, op_type>> base_t;
public:
  // lintaro_type_map reads this name; without it the node could not be an operand of a further
  // expression.
  typedef arma::Op<T1, op_type> lt_arma_type;
  using base_t::t;
  using base_t::operator();
  // Explicit, so that a bare operand does not silently turn into an operation on itself.
  explicit LTOp(const T1& m) : arma::Op<T1, op_type>(m), base_t() {}
  // The copy is a new node over the same operand o.m; nothing is evaluated by copying.
  LTOp(const LTOp& o) : arma::Op<T1, op_type>(o.m), base_t() {}
  virtual ~LTOp() {}
};

// Node for two operands whose result is not formed element by element: here the matrix product and
// the two concatenations.
template<typename T1, typename T2, typename glue_type>
class LTGlue : public arma::Glue<T1, T2, glue_type>,
               public LTExpr<double, LTGlue<T1, T2, glue_type>, arma::Glue<T1, T2, glue_type>>
{
  typedef LTExpr<double, LTGlue<T1, T2, glue_type>, arma::Glue<T1, T2, glue_type>> base_t;
public:
  typedef arma::Glue<T1, T2, glue_type> lt_arma_type;
  using base_t::t;
  using base_t::operator();
  LTGlue(const T1& a, const T2& b) : arma::Glue<T1, T2, glue_type>(a, b), base_t() {}
  // Binds the new node to the operands of o, so both nodes depend on the same matrices staying
  // alive.
  LTGlue(const LTGlue& o) : arma::Glue<T1, T2, glue_type>(o.A, o.B), base_t() {}
  virtual ~LTGlue() {}
};

// Node for an element-by-element operation on one operand, with or without a scalar.
template<typename T1, typename eop_type>
class LTEOp : public arma::eOp<T1, eop_type>, public LTExpr<double, LTEOp<T1, eop_type>, arma::eOp<T1, eop_type>>
{
  typedef LTExpr<double, LTEOp<T1, eop_type>, arma::eOp<T1, eop_type>> base_t;
public:
  typedef arma::eOp<T1, eop_type> lt_arma_type;
  using base_t::t;
  using base_t::operator();
  // For operations that use no scalar, such as negation.
  explicit LTEOp(const T1& m) : arma::eOp<T1, eop_type>(m), base_t() {}
  // k travels inside the node and is applied to each element on evaluation.
  LTEOp(const T1& m, double k) : arma::eOp<T1, eop_type>(m, k), base_t() {}
  virtual ~LTEOp() {}
};

// Node for an element-by-element operation on two operands, which must agree in rows and columns;
// a smaller operand is not repeated to fit.
template<typename T1, typename T2, typename eglue_type>
class LTEGlue : public arma::eGlue<T1, T2, eglue_type>,
                public LTExpr<double, LTEGlue<T1, T2, eglue_type>, arma::eGlue<T1, T2, eglue_type>>
{
  typedef LTExpr<double, LTEGlue<T1, T2, eglue_type>, arma::eGlue<T1, T2, eglue_type>> base_t;
public:
  typedef arma::eGlue<T1, T2, eglue_type> lt_arma_type;
  using base_t::t;
  using base_t::operator();
  LTEGlue(const T1& a, const T2& b) : arma::eGlue<T1, T2, eglue_type>(a, b), base_t() {}
  virtual ~LTEGlue() {}
};

// Operand mapping: a wrapper type enters Armadillo as the Armadillo type it derives
// from (matrix kinds as their full dense storage, views as subviews, wrapper
// expressions as the expression they wrap); anything else stays as it is.
template<typename T> struct is_lintaro_type : std::is_base_of<LTBaseTag, T> {};

// The defaulted flag picks the version: a type without LTBaseTag among its bases lands here and
// maps to itself, so plain Armadillo values can be mixed with wrappers.
template<typename T, bool = is_lintaro_type<T>::value> struct lintaro_type_map { typedef T type; };
template<typename T> struct lintaro_type_map<T, true> { typedef typename T::lt_arma_type type; };

// Requiring one wrapper keeps the operators below away from pairs of plain Armadillo values, for
// which Armadillo has its own.
template<typename T1, typename T2>
struct either_are_lintaro_type
  : std::integral_constant<bool, is_lintaro_type<T1>::value || is_lintaro_type<T2>::value> {};

namespace detail {

template<typename T> using mapped_t = typename lintaro_type_map<T>::type;

// The flag is worked out before elem_type is named. A scalar such as double has no elem_type, so
// it must stop at this false case instead of reaching the specialisation.
template<typename T, bool = arma::is_arma_type<mapped_t<T>>::value> struct is_double_operand : std::false_type {};
template<typename T> struct is_double_operand<T, true>
  : std::is_same<typename mapped_t<T>::elem_type, double> {};

// Both operands are double Armadillo values and at least one is a wrapper type.
template<typename T1, typename T2>
struct binary_ok : std::integral_constant<bool, either_are_lintaro_type<T1, T2>::value &&
                                                 is_double_operand<T1>::value && is_double_operand<T2>::value> {};

// Guards the scalar overloads. For m * 2.0 binary_ok is false, because double is no Armadillo
// value, and unary_ok<T> holds for m, so exactly one kind of overload remains.
template<typename T>
struct unary_ok : std::integral_constant<bool, is_lintaro_type<T>::value && is_double_operand<T>::value> {};

// Returns a reference to the Armadillo part of x itself. A copy made here would die on return and
// leave the node referring to a dead object.
template<typename T> const mapped_t<T>& as_arma(const T& x) { return static_cast<const mapped_t<T>&>(x); }

} // namespace detail

// Products and element-wise arithmetic

template<typename T1, typename T2>
typename std::enable_if<detail::binary_ok<T1, T2>::value,
                        LTGlue<detail::mapped_t<T1>, detail::mapped_t<T2>, arma::glue_times>>::type
operator*(const T1& a, const T2& b)
{
  // The inner dimensions must agree: a 2x3 by a 3x4 operand gives 2x4.
  return LTGlue<detail::mapped_t<T1>, detail::mapped_t<T2>, arma::glue_times>(detail::as_arma(a), detail::as_arma(b));
}

template<typename T>
typename std::enable_if<detail::unary_ok<T>::value, LTEOp<detail::mapped_t<T>, arma::eop_scalar_times>>::type
operator*(double k, const T& a)
{
  // Builds the same node type as a * k, since the order of the factors does not matter for a
  // scalar.
  return LTEOp<detail::mapped_t<T>, arma::eop_scalar_times>(detail::as_arma(a), k);
}

template<typename T>
typename std::enable_if<detail::unary_ok<T>::value, LTEOp<detail::mapped_t<T>, arma::eop_scalar_times>>::type
operator*(const T& a, double k)
{
  return LTEOp<detail::mapped_t<T>, arma::eop_scalar_times>(detail::as_arma(a), k);
}

template<typename T>
typename std::enable_if<detail::unary_ok<T>::value, LTEOp<detail::mapped_t<T>, arma::eop_scalar_div_post>>::type
operator/(const T& a, double k)
{
  // Post means that the scalar comes after the operand, so each element is divided by k. A zero k
  // follows floating-point rules and gives infinities or NaN.
  return LTEOp<detail::mapped_t<T>, arma::eop_scalar_div_post>(detail::as_arma(a), k);
}

template<typename T>
typename std::enable_if<detail::unary_ok<T>::value, LTEOp<detail::mapped_t<T>, arma::eop_scalar_plus>>::type
operator+(const T& a, double k)
{
  // Adds k to every element, not just to the diagonal.
  return LTEOp<detail::mapped_t<T>, arma::eop_scalar_plus>(detail::as_arma(a), k);
}

template<typename T>
typename std::enable_if<detail::unary_ok<T>::value, LTEOp<detail::mapped_t<T>, arma::eop_scalar_plus>>::type
operator+(double k, const T& a)
{
  return LTEOp<detail::mapped_t<T>, arma::eop_scalar_plus>(detail::as_arma(a), k);
}

template<typename T>
typename std::enable_if<detail::unary_ok<T>::value, LTEOp<detail::mapped_t<T>, arma::eop_scalar_minus_post>>::type
operator-(const T& a, double k)
{
  // Element minus scalar: an element 5 with k = 2 gives 3.
  return LTEOp<detail::mapped_t<T>, arma::eop_scalar_minus_post>(detail::as_arma(a), k);
}

template<typename T>
typename std::enable_if<detail::unary_ok<T>::value, LTEOp<detail::mapped_t<T>, arma::eop_scalar_minus_pre>>::type
operator-(double k, const T& a)
{
  // Scalar minus element, the reverse order: an element 5 with k = 2 gives -3. Swapping the pre
  // and post tags would flip the sign of the result.
  return LTEOp<detail::mapped_t<T>, arma::eop_scalar_minus_pre>(detail::as_arma(a), k);
}

template<typename T>
typename std::enable_if<detail::unary_ok<T>::value, LTEOp<detail::mapped_t<T>, arma::eop_neg>>::type
operator-(const T& a)
{
  return LTEOp<detail::mapped_t<T>, arma::eop_neg>(detail::as_arma(a));
}

template<typename T1, typename T2>
typename std::enable_if<detail::binary_ok<T1, T2>::value,
                        LTEGlue<detail::mapped_t<T1>, detail::mapped_t<T2>, arma::eglue_plus>>::type
operator+(const T1& a, const T2& b)
{
  // Cannot clash with the scalar overloads, because binary_ok rejects a double operand.
  return LTEGlue<detail::mapped_t<T1>, detail::mapped_t<T2>, arma::eglue_plus>(detail::as_arma(a), detail::as_arma(b));
}

template<typename T1, typename T2>
typename std::enable_if<detail::binary_ok<T1, T2>::value,
                        LTEGlue<detail::mapped_t<T1>, detail::mapped_t<T2>, arma::eglue_minus>>::type
operator-(const T1& a, const T2& b)
{
  return LTEGlue<detail::mapped_t<T1>, detail::mapped_t<T2>, arma::eglue_minus>(detail::as_arma(a), detail::as_arma(b));
}

// Element-wise (Schur) product.
template<typename T1, typename T2>
typename std::enable_if<detail::binary_ok<T1, T2>::value,
                        LTEGlue<detail::mapped_t<T1>, detail::mapped_t<T2>, arma::eglue_schur>>::type
SP(const T1& a, const T2& b)
{
  // A named function, because * already means the matrix product.
  return LTEGlue<detail::mapped_t<T1>, detail::mapped_t<T2>, arma::eglue_schur>(detail::as_arma(a), detail::as_arma(b));
}

// Concatenation: b below a (&), b to the right of a (|).
template<typename T1, typename T2>
typename std::enable_if<detail::binary_ok<T1, T2>::value,
                        LTGlue<detail::mapped_t<T1>, detail::mapped_t<T2>, arma::glue_join_cols>>::type
operator&(const T1& a, const T2& b)
{
  // A 2x3 above a 1x3 gives 3x3. In C++ & binds more loosely than +, == and <<, so a concatenation
  // needs parentheses when it is printed or compared.
  return LTGlue<detail::mapped_t<T1>, detail::mapped_t<T2>, arma::glue_join_cols>(detail::as_arma(a), detail::as_arma(b));
}

template<typename T1, typename T2>
typename std::enable_if<detail::binary_ok<T1, T2>::value,
                        LTGlue<detail::mapped_t<T1>, detail::mapped_t<T2>, arma::glue_join_rows>>::type
operator|(const T1& a, const T2& b)
{
  // A 2x3 beside a 2x1 gives 2x4. | binds more loosely than &, so a & b | c stacks a on b first
  // and then puts c to the right.
  return LTGlue<detail::mapped_t<T1>, detail::mapped_t<T2>, arma::glue_join_rows>(detail::as_arma(a), detail::as_arma(b));
}

// Kronecker product (a plain Armadillo expression).
template<typename T1, typename T2>
typename std::enable_if<detail::binary_ok<T1, T2>::value,
                        arma::Glue<detail::mapped_t<T1>, detail::mapped_t<T2>, arma::glue_kron>>::type
KP(const T1& a, const T2& b)
{
  // A 2x3 with a 4x5 operand gives 8x15. The result has no LTBaseTag, so it lacks the 1-based
  // interface until it is stored in a wrapper matrix, yet it can still be combined with a wrapper
  // operand.
  return arma::Glue<detail::mapped_t<T1>, detail::mapped_t<T2>, arma::glue_kron>(detail::as_arma(a), detail::as_arma(b));
}

// Sum of the products of corresponding elements, computed at once.
template<typename T1, typename T2>
typename std::enable_if<detail::binary_ok<T1, T2>::value, double>::type
DotProduct(const T1& a, const T2& b)
{
  // Only the numbers of elements must match, so a row vector and a column vector of equal length
  // can be paired.
  return arma::dot(detail::as_arma(a), detail::as_arma(b));
}

// Lower triangular L with S = L L^T, factorised when the expression is assigned.
template<typename T>
typename std::enable_if<detail::unary_ok<T>::value, arma::Op<detail::mapped_t<T>, arma::op_chol>>::type
Cholesky(const T& s)
{
  // The layout is named because Armadillo's default is the upper factor. A matrix that is not
  // positive definite makes the later assignment throw std::runtime_error.
  return arma::chol(detail::as_arma(s), "lower");
}

} // namespace lintaro

#endif
