// Small host images, the spline-coefficient state of a device volume, and the way a
// wrapped refusal shows (its own text on standard output, the wrapper's thrown).
#ifndef DRAVEL_TESTS_CUDA_CUDAVOLUME_TEST_UTIL_H
#define DRAVEL_TESTS_CUDA_CUDAVOLUME_TEST_UTIL_H

#include <armadillo>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pelvar/volume.h"
#include "cuda/CudaVolume.h"
#include "../common/test_util.h"

#include <thrust/copy.h>

namespace DRAVEL {

// Reads and sets the cached spline coefficients, which only sampling computes.
struct CudaVolumeTestAccess {
  static bool valid(const CudaVolume& v) { return v._spv; }
  static std::vector<float> coefs(const CudaVolume& v)
  {
    std::vector<float> c(v._spcoef.size());
    thrust::copy(v._spcoef.begin(), v._spcoef.end(), c.begin());
    return c;
  }
  static void set_coefs(CudaVolume& v, const std::vector<float>& c, bool valid)
  {
    v._spcoef = c;
    v._spv = valid;
  }
};

} // namespace DRAVEL

namespace cudavolume_test {

// Voxels uniform in [lo, hi), the same for the same seed.
inline PELVAR::volume<float> random_volume(int64_t nx, int64_t ny, int64_t nz, unsigned seed, float lo = -1.0f,
                                           float hi = 1.0f, int64_t nt = 1)
{
  PELVAR::volume<float> v(nx, ny, nz, nt);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  float* p = v.nsfbegin();
  for (int64_t k = 0; k < v.totalElements(); k++) p[k] = u(gen);
  return v;
}

inline std::vector<float> voxels(const PELVAR::volume<float>& v)
{
  return std::vector<float>(v.fbegin(), v.fend());
}

inline std::vector<float> voxels(const DRAVEL::CudaVolume& v) { return voxels(v.GetVolume()); }

inline std::vector<float> voxels(const DRAVEL::CudaVolume4D& v) { return voxels(v.GetVolume()); }

// What a refused wrapped call shows: the first line it printed on standard output
// (the refusal's own text) and the text of what it threw (the wrapper's).
struct Refusal {
  std::string first_line;
  std::string thrown;
};

template <class F>
Refusal refusal_of(F&& f)
{
  test_util::CoutCapture cap;
  const std::string thrown = test_util::message_of(f);
  const std::vector<std::string> lines = cap.Lines();
  return {lines.empty() ? std::string() : lines[0], thrown};
}

// The wrapper's text always names the volume's source file.
inline bool wrapped_in_cudavolume_cpp(const std::string& thrown)
{
  return thrown.rfind("DRAVEL::CudaVolume.cpp:::  ", 0) == 0;
}

} // namespace cudavolume_test

#endif
