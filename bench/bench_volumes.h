// Test volumes the benchmarks share.
#ifndef DRAVEL_BENCH_BENCH_VOLUMES_H
#define DRAVEL_BENCH_BENCH_VOLUMES_H

#include <cmath>
#include <cstdint>
#include <random>

#include "pelvar/pelvar.h"

namespace bench_volumes {

// A 96 x 96 x 60 volume of 2 x 2 x 2.5 mm voxels, the size of the standard run's scans:
// a smooth wave of amplitude amp about base with uniform noise in [0, 1) drawn from seed.
inline PELVAR::volume<float> smooth_volume(float base, float amp, unsigned int seed)
{
  PELVAR::volume<float> v(96, 96, 60);
  v.setdims(2.0f, 2.0f, 2.5f);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int64_t k = 0; k < 60; k++)
    for (int64_t j = 0; j < 96; j++)
      for (int64_t i = 0; i < 96; i++)
        v(i, j, k) = base + amp * std::sin(0.1f * i + 0.07f * j + 0.05f * k) + u(gen);
  return v;
}

} // namespace bench_volumes

#endif
