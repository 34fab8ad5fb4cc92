/*
 * Forms derivative images voxel by voxel in two ways. The make_deriv kernels work linearly, from
 * gradients, displacements and a change of modulation over a step; the jacobian and moved kernels
 * subtract the base image from a sample multiplied by jac, then mask and scale.
 * field_moved_in_slices marks where the field changed, and moved_derivative writes deriv at listed
 * voxels only, so it has to run after any wider pass whose values it is to replace.
 * slice_modulate_deriv separately scales an image by one factor per slice.
 */
#include <armadillo>

#include "cuda/DravelKernels_deriv.h"

namespace DravelKernels {

__global__ void make_deriv(int xsz, int ysz, int zsz, const float* xcoord, const float* ycoord, const float* zcoord,
                           const float* xgrad, const float* ygrad, const float* zgrad, const float* base,
                           const float* jac, const float* basejac, float dstep, float* deriv, int max_id)
{
  (void)xsz; (void)ysz; (void)zsz;
  const int id = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (id >= max_id) return;
  // With gradient (2, 0, 0), displacement (0.1, 0, 0), base 100, jac 1.02, basejac 1 and dstep 0.1
  // this is (0.2 + 2) / 0.1 = 22. The coord arrays hold displacements, not positions, and dstep
  // must not be zero.
  deriv[id] = (xgrad[id] * xcoord[id] + ygrad[id] * ycoord[id] + zgrad[id] * zcoord[id] +
               base[id] * (jac[id] - basejac[id])) / dstep;
}

__global__ void make_deriv_first_part(int xsz, int ysz, int zsz, const float* xcoord, const float* ycoord,
                                      const float* zcoord, const float* xgrad, const float* ygrad, const float* zgrad,
                                      const float* base, const float* jac, const float* basejac, float dstep,
                                      float* deriv, int max_id)
{
  (void)xsz; (void)ysz; (void)zsz; (void)base; (void)jac; (void)basejac;
  const int id = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (id >= max_id) return;
  deriv[id] = (xgrad[id] * xcoord[id] + ygrad[id] * ycoord[id] + zgrad[id] * zcoord[id]) / dstep;
}

__global__ void make_deriv_second_part(int xsz, int ysz, int zsz, const float* xcoord, const float* ycoord,
                                       const float* zcoord, const float* xgrad, const float* ygrad, const float* zgrad,
                                       const float* base, const float* jac, const float* basejac, float dstep,
                                       float* deriv, int max_id)
{
  (void)xsz; (void)ysz; (void)zsz; (void)xcoord; (void)ycoord; (void)zcoord; (void)xgrad; (void)ygrad; (void)zgrad;
  const int id = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (id >= max_id) return;
  // With the numbers given in make_deriv this half is 20 and the first part 2; the two add up to
  // make_deriv except for rounding.
  deriv[id] = (base[id] * (jac[id] - basejac[id])) / dstep;
}

__global__ void slice_modulate_deriv(const float* inima, const float* mask, unsigned int xsz, unsigned int ysz,
                                     unsigned int zsz, const float* mod, float* oima, int max_id)
{
  const int id = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (id >= max_id) return;
  const unsigned int i = static_cast<unsigned int>(id) % xsz;
  const unsigned int k = static_cast<unsigned int>(id) / xsz;
  // Keeps mod and the images in range when max_id exceeds xsz * zsz.
  if (k >= zsz) return;
  const float modval = mod[k];
  for (unsigned int j = 0; j < ysz; j++) {
    // With xsz 4 and ysz 3, id 6 is x = 2 in slice 1, and j = 2 reaches voxel 12 + 8 + 2 = 22. No
    // two threads write the same voxel.
    const unsigned int indx = k * xsz * ysz + j * xsz + i;
    oima[indx] = mask[indx] != 0.0f ? modval * inima[indx] : 0.0f;
  }
}

namespace {

// Compares bit patterns, unlike ==: 0.0f and -0.0f count as different, and a NaN equals a NaN with
// the same bits.
__device__ inline bool same_float_bits(float a, float b)
{
  unsigned int ua, ub;
  __builtin_memcpy(&ua, &a, sizeof(ua));
  __builtin_memcpy(&ub, &b, sizeof(ub));
  return ua == ub;
}

} // namespace

__global__ void jacobian_derivative(const float* smpl, const float* jac, const float* base, const float* mask, float s,
                                    float* deriv, int max_id)
{
  const int v = blockIdx.x * blockDim.x + threadIdx.x;
  if (v >= max_id) return;
  const float p = smpl[v] * jac[v];
  // The mask is a factor, so a fractional value scales the result; s multiplies, where make_deriv
  // divides by its step.
  deriv[v] = ((p - base[v]) * mask[v]) * s;
}

__global__ void jacobian_derivative_in_slices(const float* smpl, const float* jac, const float* base,
                                              const float* mask, float s, int nxy, const int* zlist, float* deriv,
                                              int max_id)
{
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= max_id) return;
  // With nxy 100 and zlist {4, 7}, thread 130 is entry 1, offset 30, hence voxel 730. deriv is
  // indexed by v, so slices not listed keep their values.
  const int v = zlist[t / nxy] * nxy + t % nxy;
  const float p = smpl[v] * jac[v];
  deriv[v] = ((p - base[v]) * mask[v]) * s;
}

__global__ void field_moved_in_slices(const float* f0x, const float* f0y, const float* f0z, const float* fx,
                                      const float* fy, const float* fz, int nxy, const int* zlist, int* cand,
                                      int max_id)
{
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= max_id) return;
  const int v = zlist[t / nxy] * nxy + t % nxy;
  const bool m =
    !same_float_bits(f0x[v], fx[v]) || !same_float_bits(f0y[v], fy[v]) || !same_float_bits(f0z[v], fz[v]);
  // cand is indexed by thread, not by voxel. The -1 entries have to be dropped before such a list
  // can serve as ids in moved_derivative, which uses every entry as an index.
  cand[t] = m ? v : -1;
}

__global__ void moved_derivative(const int* ids, const float* smpl, const float* jac, const float* base,
                                 const float* mask, float s, float* deriv, int max_id)
{
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= max_id) return;
  const int v = ids[t];
  const float p = smpl[v] * jac[v];
  deriv[v] = ((p - base[v]) * mask[v]) * s;
}

#ifndef __HIPCC__
namespace {

// The block's threads [first, end) in runs within one listed slice: body(first voxel,
// first thread, run length).
template <class Body>
void runs_in_slices(int first, int end, int nxy, const int* zlist, Body body)
{
  for (int t = first; t < end;) {
    const int s = t / nxy, o = t - s * nxy;
    // A run stops at the end of the slice or of the block, whichever comes first. With nxy 100 and
    // threads 64 to 127, the first run has 36 voxels and the second 28, starting at the first
    // voxel of the next listed slice.
    const int len = nxy - o < end - t ? nxy - o : end - t;
    body(zlist[s] * nxy + o, t, len);
    t += len;
  }
}

} // namespace

void jacobian_derivative_in_slices_block(const float* smpl, const float* jac, const float* base, const float* mask,
                                         float s, int nxy, const int* zlist, float* deriv, int max_id)
{
  const int first = int(blockIdx.x * blockDim.x);
  const int end = first + int(blockDim.x) < max_id ? first + int(blockDim.x) : max_id;
  // The slice is looked up once per run, which keeps division out of the inner loop; a block past
  // max_id has end <= first and makes no run.
  runs_in_slices(first, end, nxy, zlist, [&](int v0, int, int len) {
    for (int l = 0; l < len; l++) {
      const int v = v0 + l;
      const float p = smpl[v] * jac[v];
      deriv[v] = ((p - base[v]) * mask[v]) * s;
    }
  });
}

void field_moved_in_slices_block(const float* f0x, const float* f0y, const float* f0z, const float* fx,
                                 const float* fy, const float* fz, int nxy, const int* zlist, int* cand, int max_id)
{
  const int first = int(blockIdx.x * blockDim.x);
  const int end = first + int(blockDim.x) < max_id ? first + int(blockDim.x) : max_id;
  runs_in_slices(first, end, nxy, zlist, [&](int v0, int t0, int len) {
    for (int l = 0; l < len; l++) {
      const int v = v0 + l;
      const bool m =
        !same_float_bits(f0x[v], fx[v]) || !same_float_bits(f0y[v], fy[v]) || !same_float_bits(f0z[v], fz[v]);
      cand[t0 + l] = m ? v : -1;
    }
  });
}
#endif

} // namespace DravelKernels

#ifndef __HIPCC__
#include "cuda/hipcpu/hipcpu_blocks.h"
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::moved_derivative)
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::jacobian_derivative)
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::make_deriv)
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::make_deriv_first_part)
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::make_deriv_second_part)
#endif
