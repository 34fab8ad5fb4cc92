// Element and reduction operations handed by value to the device algorithms.
// Reductions of float images accumulate in double.
#ifndef DravelFunctors_h
#define DravelFunctors_h

#include <cfloat>
#include <cmath>

#include "cuda/DravelHip.h"

#include <thrust/random.h>

namespace DRAVEL {

template <class T>
class MulByScalar
{
public:
  MulByScalar(const T& scalar) : _scalar(scalar) {}
  __host__ __device__ T operator()(const T& val) const { return val * _scalar; }
private:
  const T _scalar;
};

template <class T>
class MulAndAdd
{
public:
  MulAndAdd(const T& scalar) : _scalar(scalar) {}
  // One rounding, as a device's fused multiply-add gives.
  __host__ __device__ T operator()(const T& a, const T& b) const { return fmaf(_scalar, b, a); }
private:
  const T _scalar;
};

// 1 strictly between the limits, else 0 (a NaN is never between them).
template <class T>
class Binarise
{
public:
  Binarise(const T& thr) : _ll(thr), _ul(FLT_MAX) {}
  Binarise(const T& ll, const T& ul) : _ll(ll), _ul(ul) {}
  __host__ __device__ T operator()(const T& val) const { return (_ll < val && val < _ul) ? T(1) : T(0); }
private:
  const T _ll;
  const T _ul;
};

// Element n's draw depends on mu, sigma and n alone: the engine starts from its
// default state and skips n steps, so any volume size and any run give the same value.
template <class T>
class MakeNormRand
{
public:
  MakeNormRand(const T& mu, const T& sigma) : _mu(mu), _sigma(sigma) {}
  __host__ __device__ T operator()(const unsigned int n) const
  {
    thrust::minstd_rand rng;
    thrust::random::normal_distribution<T> dist(_mu, _sigma);
    rng.discard(n);
    return dist(rng);
  }
  // Element n of a stream that does not start at draw 0.
  __host__ __device__ T operator()(const unsigned long long n) const
  {
    thrust::minstd_rand rng;
    thrust::random::normal_distribution<T> dist(_mu, _sigma);
    rng.discard(n);
    return dist(rng);
  }
private:
  const T _mu;
  const T _sigma;
};

template <class T1, class T2>
class Product
{
public:
  Product() {}
  __host__ __device__ T2 operator()(const T1& a, const T1& b) const { return static_cast<T2>(a * b); }
};

template <class T1, class T2>
class MaskedSquare
{
public:
  MaskedSquare() {}
  __host__ __device__ T2 operator()(const T1& val, const T1& mask) const { return static_cast<T2>((val * val) * mask); }
};

// The value type first, then the accumulator's.
template <class T1, class T2>
class Sum
{
public:
  Sum() {}
  __host__ __device__ T2 operator()(const T2& acc, const T1& val) const { return acc + static_cast<T2>(val); }
};

template <class T1, class T2>
class SumSquare
{
public:
  SumSquare() {}
  __host__ __device__ T2 operator()(const T2& acc, const T1& val) const { return acc + static_cast<T2>(val * val); }
};

// A NaN accumulator loses: the comparison is false and the value is taken.
template <class T1, class T2>
class Max
{
public:
  Max() {}
  __host__ __device__ T2 operator()(const T2& acc, const T1& val) const
  {
    return (acc > static_cast<T2>(val)) ? acc : static_cast<T2>(val);
  }
};

template <class T1, class T2>
class MaxAbs
{
public:
  MaxAbs() {}
  __host__ __device__ T2 operator()(const T2& acc, const T1& val) const
  {
    const T2 a = fabs(acc);
    const T2 v = fabs(static_cast<T2>(val));
    return (a > v) ? a : v;
  }
};

} // namespace DRAVEL

#endif // DravelFunctors_h
