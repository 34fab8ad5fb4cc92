#include "ruvex/ruvex.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

namespace RUVEX {

namespace {

// A 64-bit counter passed through an avalanche mix: every call advances the state by
// an odd constant, so the period is 2^64 and consecutive outputs are uncorrelated.
class Generator
{
public:
  Generator() : _state(0x2545F4914F6CDD1DULL) {}
  uint64_t Next()
  {
    std::lock_guard<std::mutex> lock(_mtx);
    _state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = _state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
private:
  std::mutex _mtx;
  uint64_t _state;
};

Generator& TheGenerator()
{
  static Generator g;
  return g;
}

// Lower half of the inverse: q in (0, 0.5], result <= 0. A rational first guess is
// polished by Halley steps on the complementary error function, which is accurate
// in the lower tail.
double lower_ndtri(double q)
{
  static const double a[6] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                              1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[5] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                              6.680131188771972e+01, -1.328068155288572e+01};
  static const double c[6] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                              -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00};
  static const double d[4] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                              3.754408661907416e+00};
  double x;
  if (q < 0.02425) {
    const double r = std::sqrt(-2.0 * std::log(q));
    x = (((((c[0] * r + c[1]) * r + c[2]) * r + c[3]) * r + c[4]) * r + c[5]) /
        ((((d[0] * r + d[1]) * r + d[2]) * r + d[3]) * r + 1.0);
  } else {
    const double s = q - 0.5;
    const double r = s * s;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * s /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  }
  const double sqrt2 = std::sqrt(2.0);
  const double sqrt2pi = std::sqrt(2.0 * M_PI);
  for (int it = 0; it < 2; ++it) {
    const double e = 0.5 * std::erfc(-x / sqrt2) - q;
    const double u = e * sqrt2pi * std::exp(0.5 * x * x);
    if (!std::isfinite(u)) break; // deep tail: the density underflows, keep the guess
    x = x - u / (1.0 + 0.5 * x * u);
  }
  return x;
}

} // namespace

int drand(double* a)
{
  if (a == nullptr) return -1;
  // 52 random bits form the mantissa of a number in [1, 2); the all-zero mantissa
  // (exactly 1.0) is drawn again.
  uint64_t m = 0;
  while (m == 0) m = TheGenerator().Next() >> 12;
  const uint64_t bits = 0x3FF0000000000000ULL | m;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  *a = v;
  return 0;
}

double ndtri(double y)
{
  if (!(y >= 0.0 && y <= 1.0)) return std::numeric_limits<double>::quiet_NaN();
  if (y == 0.0) return -std::numeric_limits<double>::infinity();
  if (y == 1.0) return std::numeric_limits<double>::infinity();
  // 1 - y is exact for y >= 0.5, so the upper half mirrors the lower one.
  if (y > 0.5) return -lower_ndtri(1.0 - y);
  return lower_ndtri(y);
}

} // namespace RUVEX
