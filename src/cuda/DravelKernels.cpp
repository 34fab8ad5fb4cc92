/*
 * Device kernels that work voxel by voxel on float images: two add a scaled or squared difference
 * to a running result, and one convolves along a single axis. Each thread handles the voxel given
 * by its global index and returns if that index reaches max_id.
 */
#include <armadillo>

#include <cmath>

#include "cuda/DravelKernels.h"

namespace DravelKernels {

__global__ void subtract_multiply_and_add_to_me(const float* pv, const float* nv, float a, unsigned int max_id,
                                                float* out)
{
  const unsigned int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  const float d = pv[id] - nv[id];
  // Adds to what is already there, so out must be initialised before the first call.
  out[id] = fmaf(a, d, out[id]);
}

__global__ void subtract_square_and_add_to_me(const float* pv, const float* nv, unsigned int max_id, float* out)
{
  const unsigned int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  out[id] = out[id] + square(pv[id] - nv[id]);
}

// cima must not be the same memory as ima, since other threads still read their neighbours from
// it.
__global__ void convolve_1D(unsigned int xsz, unsigned int ysz, unsigned int zsz, const float* ima, const float* krnl,
                            unsigned int krnsz, unsigned int dir, unsigned int max_id, float* cima)
{
  const unsigned int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  const unsigned int k = id / (xsz * ysz);
  const unsigned int j = (id / xsz) % ysz;
  const unsigned int i = id % xsz;
  // The axis walked and the stride between its neighbours.
  int pos, n;
  unsigned int stride;
  if (dir == 0) { pos = static_cast<int>(i); n = static_cast<int>(xsz); stride = 1; }
  else if (dir == 1) { pos = static_cast<int>(j); n = static_cast<int>(ysz); stride = xsz; }
  else { pos = static_cast<int>(k); n = static_cast<int>(zsz); stride = xsz * ysz; }
  // Only the taps whose neighbour lies inside the image, t0 <= t < t1, in order.
  const int half = static_cast<int>(krnsz / 2);
  // With 7 taps and 10 voxels, position 1 uses taps 2 to 6, which reach voxels 0 to 4.
  const int t0 = pos < half ? half - pos : 0;
  const int t1 = n - pos + half < static_cast<int>(krnsz) ? n - pos + half : static_cast<int>(krnsz);
  const float* p = ima + (id - static_cast<unsigned int>(pos) * stride) + static_cast<unsigned int>(pos - half + t0) * stride;
  float cv = 0.0f;
  float wv = 0.0f;
  for (int t = t0; t < t1; t++, p += stride) {
    cv = fmaf(krnl[t], *p, cv);
    wv += krnl[t];
  }
  // Dividing by the weights actually used keeps a constant image constant up to the border.
  cima[k * xsz * ysz + j * xsz + i] = cv / wv;
}

} // namespace DravelKernels

#ifndef __HIPCC__
#include "cuda/hipcpu/hipcpu_blocks.h"
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::subtract_multiply_and_add_to_me)
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::subtract_square_and_add_to_me)
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::convolve_1D)
#endif
