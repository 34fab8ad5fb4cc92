// Test images for the device sampling tests: a grid size and a smooth image with some
// texture, so that every tap weight of a spline or trilinear sample matters.
#ifndef DRAVEL_TESTS_CUDA_SAMPLING_TEST_IMAGES_H
#define DRAVEL_TESTS_CUDA_SAMPLING_TEST_IMAGES_H

#include <cmath>

#include "pelvar/pelvar.h"

namespace sampling_test {

struct Grid {
  int nx, ny, nz;
};

inline PELVAR::volume<float> image(const Grid& g, PELVAR::interpolation im, PELVAR::extrapolation ex)
{
  PELVAR::volume<float> v(g.nx, g.ny, g.nz);
  for (int k = 0; k < g.nz; k++)
    for (int j = 0; j < g.ny; j++)
      for (int i = 0; i < g.nx; i++)
        v(i, j, k) = 10.0f + 3.0f * std::sin(0.7f * i + 0.3f * j) * std::cos(0.45f * k - 0.2f * i) + 0.1f * float(j * k);
  v.setinterpolationmethod(im);
  v.setextrapolationmethod(ex);
  return v;
}

inline NEWMAT::Matrix identity4()
{
  NEWMAT::Matrix I(4, 4);
  I = 0.0;
  for (int d = 1; d <= 4; d++) I(d, d) = 1.0;
  return I;
}

} // namespace sampling_test

#endif
