#include "pelvar/volume.h"

#include <cmath>

namespace PELVAR {

NEWMAT::ColumnVector gaussian_kernel1D(float sigma, int n)
{
  const int half = n > 1 ? n / 2 : 0;
  const int len = 2 * half + 1;
  NEWMAT::ColumnVector k(len);
  if (!(sigma > 0.0f)) {
    // No width: the identity kernel.
    for (int i = 1; i <= len; ++i) k(i) = (i == half + 1) ? 1.0 : 0.0;
    return k;
  }
  double total = 0.0;
  for (int i = 0; i < len; ++i) {
    const double d = static_cast<double>(i - half) / static_cast<double>(sigma);
    const double v = std::exp(-0.5 * d * d);
    k(i + 1) = v;
    total += v;
  }
  for (int i = 1; i <= len; ++i) k(i) = k(i) / total;
  return k;
}

} // namespace PELVAR
