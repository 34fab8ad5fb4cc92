/*
 * Stateless helpers for the volume code: a handedness test on orientation matrices, the matrix
 * that mirrors x, and a sampled Gaussian with unit sum.
 */
#include "pelvar/volume.h"

#include <cmath>

namespace PELVAR {

bool neurological_orientation(int sform_code, const NEWMAT::Matrix& sform, int qform_code, const NEWMAT::Matrix& qform)
{
  const NEWMAT::Matrix* m = sform_code > 0 ? &sform : (qform_code > 0 ? &qform : nullptr);
  // With neither code positive there is no orientation to judge, so the answer is false.
  if (!m) return false;
  const NEWMAT::Matrix& a = *m;
  const double det = a(1, 1) * (a(2, 2) * a(3, 3) - a(2, 3) * a(3, 2)) - a(1, 2) * (a(2, 1) * a(3, 3) - a(2, 3) * a(3, 1)) +
                     a(1, 3) * (a(2, 1) * a(3, 2) - a(2, 2) * a(3, 1));
  return det > 0.0;
}

NEWMAT::Matrix x_reversal(int64_t nx)
{
  NEWMAT::Matrix f(4, 4);
  f = 0.0;
  f(1, 1) = -1.0;
  // With nx = 4, voxel 0 goes to 3 and voxel 3 to 0, so applying the map twice restores the order.
  f(1, 4) = static_cast<double>(nx - 1);
  f(2, 2) = 1.0;
  f(3, 3) = 1.0;
  f(4, 4) = 1.0;
  return f;
}

NEWMAT::ColumnVector gaussian_kernel1D(float sigma, int n)
{
  // n = 4 gives half 2 and length 5; n of 1 or less gives length 1.
  const int half = n > 1 ? n / 2 : 0;
  const int len = 2 * half + 1;
  NEWMAT::ColumnVector k(len);
  // The negated test also catches a NaN sigma.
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
  // The centre weight is exp(0) = 1, so total is at least 1 and the division is defined.
  for (int i = 1; i <= len; ++i) k(i) = k(i) / total;
  return k;
}

} // namespace PELVAR
