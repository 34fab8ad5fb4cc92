// Two-value minimum and maximum with the tie and NaN rule the image code relies on:
// the first argument only when it is strictly smaller (larger), otherwise the second.
// Sqr is the square of one value.
#ifndef orvik_minmax_h
#define orvik_minmax_h

namespace ORVIK {

template <class S, class T>
inline S Min(const S& a, const T& b) { return (a < b) ? a : static_cast<S>(b); }

template <class S, class T>
inline S Max(const S& a, const T& b) { return (a > b) ? a : static_cast<S>(b); }

template <class T>
inline T Sqr(const T& x) { return x * x; }

} // namespace ORVIK

#endif
