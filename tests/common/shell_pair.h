// A reference, an image and a mask as the shell alignment registers them.
#ifndef DRAVEL_TESTS_COMMON_SHELL_PAIR_H
#define DRAVEL_TESTS_COMMON_SHELL_PAIR_H

#include <cstdint>

#include "DravelUtils.h"
#include "analytic_head.h"

namespace analytic_head {

struct ShellPair {
  PELVAR::volume<float> ref, ima, mask;
};

// A b0-like reference, a diffusion-like image and a brain mask with a soft edge (values
// between 0 and 1), set to the interpolation the stage uses.
inline ShellPair shell_pair(int64_t nx, int64_t ny, int64_t nz, float vx)
{
  ShellPair p{make(nx, ny, nz, vx, false), make(nx, ny, nz, vx, true), brain_mask(nx, ny, nz, vx)};
  for (int64_t k = 0; k < nz; k++)
    for (int64_t i = 0; i < nx; i++) if (p.mask(i, 3, k) != 0.0f) p.mask(i, 3, k) = 0.4f;
  DRAVEL::DravelUtils::SetSplineInterp(p.ima);
  DRAVEL::DravelUtils::SetSplineInterp(p.ref);
  DRAVEL::DravelUtils::SetTrilinearInterp(p.mask);
  return p;
}

} // namespace analytic_head

#endif
