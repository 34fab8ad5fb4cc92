// Sums shared by the parameter updates of DravelUtils (the movement and EC update and the
// long time-constant EC update), so that both score a trial step the same way.
#ifndef DRAVEL_DRAVELUTILS_SUMS_H
#define DRAVEL_DRAVELUTILS_SUMS_H

#include <cstdint>
#include "pelvar/volume.h"

namespace DRAVEL {
namespace dravel_utils_sums {

// Sum of squares of dima x mask over the voxels whose mask value is not 0: a NaN of the
// image outside the mask must not reach the cost.
inline double masked_sum_of_squares(const PELVAR::volume<float>& dima, const PELVAR::volume<float>& mask)
{
  const float* d = dima.fbegin();
  const float* m = mask.fbegin();
  const int64_t nv = dima.nvoxels();
  double ss = 0.0;
  for (int64_t v = 0; v < nv; v++) {
    if (m[v] != 0.0f) {
      const float t = d[v] * m[v];
      ss += static_cast<double>(t) * static_cast<double>(t);
    }
  }
  return ss;
}

} // namespace dravel_utils_sums
} // namespace DRAVEL

#endif
