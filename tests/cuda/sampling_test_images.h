// Test images for the device sampling tests: a grid size, a smooth image with some
// texture, so that every tap weight of a spline or trilinear sample matters, and
// random points to sample it at.
#ifndef DRAVEL_TESTS_CUDA_SAMPLING_TEST_IMAGES_H
#define DRAVEL_TESTS_CUDA_SAMPLING_TEST_IMAGES_H

#include <cmath>
#include <limits>
#include <random>

#include "cuda/CudaVolume.h"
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

// One point per voxel of g: random points from 3 voxels below 0 to 3 above n - 1 on
// each axis, with some on integer positions and on the edges, placed through a
// displacement field. With odd, every 13th point has one coordinate NaN, infinite or
// beyond 1e9, so that such points fall between ordinary ones in a lane group; the
// random draws are the same either way.
inline DRAVEL::CudaImageCoordinates random_points(const Grid& g, unsigned int seed, bool odd)
{
  std::mt19937 rng(seed);
  const float odds[5] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 2e9f,
                         -1e9f, 1e30f};
  PELVAR::volume<float> d(g.nx, g.ny, g.nz, 3);
  const int n[3] = {g.nx, g.ny, g.nz};
  int v = 0;
  for (int k = 0; k < g.nz; k++)
    for (int j = 0; j < g.ny; j++)
      for (int i = 0; i < g.nx; i++, v++) {
        const int at[3] = {i, j, k};
        for (int c = 0; c < 3; c++) {
          std::uniform_real_distribution<float> u(-3.0f, float(n[c] - 1) + 3.0f);
          float p = u(rng);
          const unsigned int kind = rng() % 8;
          if (kind == 0) p = std::round(p);
          else if (kind == 1) p = 0.0f;
          else if (kind == 2) p = float(n[c] - 1);
          if (odd && v % 13 == 5 && c == v % 3) p = odds[(v / 13) % 5];
          d(i, j, k, c) = p - float(at[c]);
        }
      }
  DRAVEL::CudaImageCoordinates c(g.nx, g.ny, g.nz, false);
  c.Transform(identity4(), DRAVEL::CudaVolume4D(d), identity4());
  return c;
}

} // namespace sampling_test

#endif
