// Interpolation kernels: trilinear and cubic B-spline sampling of a volume at stored
// points (values, optionally with the partials per voxel), the separable B-spline
// prefilter, the inside-the-volume mask, voxel-centre derivatives of a field along
// its own axis, and the scaling of coordinates into a field in mm.
#ifndef DravelKernels_interp_h
#define DravelKernels_interp_h

#include "cuda/DravelHip.h"

namespace DravelKernels {

// The boundary rule of sampling and of the prefilter.
enum ExtrapType : unsigned int { CONSTANT = 0, PERIODIC = 1, MIRROR = 2 };

// Index rules: clamp to the edge, wrap, and whole-sample reflection about 0 and n - 1
// (period 2n - 2; a single-voxel axis maps everything to 0).
__device__ int i2i_c(int i, int n);
__device__ int i2i_p(int i, int n);
__device__ int i2i_m(int i, int n);
__device__ inline int coord2index(int i, int j, int k, int xsz, int ysz) { return i + j * xsz + k * xsz * ysz; }

// Initial values of the causal and anticausal passes of the prefilter along one line
// col of coln samples, pole z, n initial terms; when n reaches the whole line the
// periodic and mirror sums run over the whole extended line.
__device__ float init_fwd_sweep_constant(float* col, int coln, float z, int n);
__device__ float init_fwd_sweep_periodic(float* col, int coln, float z, int n);
__device__ float init_fwd_sweep_mirror(float* col, int coln, float z, int n);
__device__ float init_bwd_sweep_constant(float* col, int coln, float z, int n);
__device__ float init_bwd_sweep_periodic(float* col, int coln, float z, int n);
__device__ float init_bwd_sweep_mirror(float* col, int coln, float z, float lv);

__global__ void spline_interpolate(int xsz, int ysz, int zsz, const float* spcoef, const float* xcoord,
                                   const float* ycoord, const float* zcoord, int sizeT, int bc, float* ima);
__global__ void spline_interpolate(int xsz, int ysz, int zsz, const float* spcoef, const float* xcoord,
                                   const float* ycoord, const float* zcoord, int sizeT, int bc, float* ima, float* xd,
                                   float* yd, float* zd);
__global__ void linear_interpolate(int xsz, int ysz, int zsz, const float* inima, const float* xcoord,
                                   const float* ycoord, const float* zcoord, int sizeT, int bc, float* oima);
__global__ void linear_interpolate(int xsz, int ysz, int zsz, const float* inima, const float* xcoord,
                                   const float* ycoord, const float* zcoord, int sizeT, int bc, float* oima, float* xd,
                                   float* yd, float* zd);
// Samples only at the points whose weight w is not 0; the others get 0.
__global__ void spline_interpolate_where(int xsz, int ysz, int zsz, const float* spcoef, const float* xcoord,
                                         const float* ycoord, const float* zcoord, const float* w, int sizeT, int bc,
                                         float* ima);
__global__ void linear_interpolate_where(int xsz, int ysz, int zsz, const float* inima, const float* xcoord,
                                         const float* ycoord, const float* zcoord, const float* w, int sizeT, int bc,
                                         float* oima);
// The samples at the listed points ids[t], t < n, only.
__global__ void spline_interpolate_at(int xsz, int ysz, int zsz, const float* spcoef, const float* xcoord,
                                      const float* ycoord, const float* zcoord, const int* ids, int n, int bc,
                                      float* ima);
__global__ void linear_interpolate_at(int xsz, int ysz, int zsz, const float* inima, const float* xcoord,
                                      const float* ycoord, const float* zcoord, const int* ids, int n, int bc,
                                      float* oima);
// One thread per line along dir; lines of at most 512 samples.
__global__ void cubic_spline_deconvolution(float* data, unsigned int xsize, unsigned int ysize, unsigned int zsize,
                                           unsigned int dir, unsigned int initn, int bc, int max_id);
__global__ void valid_voxels(unsigned int xs, unsigned int ys, unsigned int zs, bool xv, bool yv, bool zv,
                             const float* x, const float* y, const float* z, int max_id, float* mask);

// One thread per (x, z) column; it walks the column along y.
__global__ void sample_derivs_along_x(int xsz, int ysz, int zsz, const float* ima, bool add_one, ExtrapType ep,
                                      float* deriv, int max_id);
__global__ void sample_derivs_along_y(int xsz, int ysz, int zsz, const float* ima, bool add_one, ExtrapType ep,
                                      float* deriv, int max_id);
__global__ void masked_sample_derivs_along_x(int xsz, int ysz, int zsz, const float* ima, const float* mask,
                                             bool add_one, ExtrapType ep, float* deriv, int max_id);
__global__ void masked_sample_derivs_along_y(int xsz, int ysz, int zsz, const float* ima, const float* mask,
                                             bool add_one, ExtrapType ep, float* deriv, int max_id);

// trgt[id] = src[id] * val
__global__ void CopyAndMultiply(const float* src, int max_id, float val, float* trgt);

} // namespace DravelKernels

#ifndef __HIPCC__
// The stand-in runs the spline sampling a block at a time, four or eight of the block's
// points side by side, each with the kernel's own operations in its order, and the
// prefilter eight of the block's lines side by side.
namespace DravelKernels {

using SplineValuesKernel = void (*)(int, int, int, const float*, const float*, const float*, const float*, int, int,
                                    float*);
using SplineDerivsKernel = void (*)(int, int, int, const float*, const float*, const float*, const float*, int, int,
                                    float*, float*, float*, float*);

void spline_interpolate_block(int xsz, int ysz, int zsz, const float* spcoef, const float* xcoord,
                              const float* ycoord, const float* zcoord, int sizeT, int bc, float* ima);
void spline_interpolate_block(int xsz, int ysz, int zsz, const float* spcoef, const float* xcoord,
                              const float* ycoord, const float* zcoord, int sizeT, int bc, float* ima, float* xd,
                              float* yd, float* zd);
void spline_interpolate_where_block(int xsz, int ysz, int zsz, const float* spcoef, const float* xcoord,
                                    const float* ycoord, const float* zcoord, const float* w, int sizeT, int bc,
                                    float* ima);
void spline_interpolate_at_block(int xsz, int ysz, int zsz, const float* spcoef, const float* xcoord,
                                 const float* ycoord, const float* zcoord, const int* ids, int n, int bc, float* ima);
void cubic_spline_deconvolution_block(float* data, unsigned int xsize, unsigned int ysize, unsigned int zsize,
                                      unsigned int dir, unsigned int initn, int bc, int max_id);

// The block forms put eight points side by side where the processor has AVX2 (the
// default there), else four; both give the same bits. Returns whether eight are used.
bool SetWideSplineLanes(bool on);

} // namespace DravelKernels

namespace hipcpu {

template <>
struct BlockForm<static_cast<DravelKernels::SplineValuesKernel>(DravelKernels::spline_interpolate)> : std::true_type {
  static constexpr DravelKernels::SplineValuesKernel run = DravelKernels::spline_interpolate_block;
};
template <>
struct BlockForm<static_cast<DravelKernels::SplineDerivsKernel>(DravelKernels::spline_interpolate)> : std::true_type {
  static constexpr DravelKernels::SplineDerivsKernel run = DravelKernels::spline_interpolate_block;
};
template <>
struct BlockForm<DravelKernels::spline_interpolate_where> : std::true_type {
  static constexpr auto run = DravelKernels::spline_interpolate_where_block;
};
template <>
struct BlockForm<DravelKernels::spline_interpolate_at> : std::true_type {
  static constexpr auto run = DravelKernels::spline_interpolate_at_block;
};
template <>
struct BlockForm<DravelKernels::cubic_spline_deconvolution> : std::true_type {
  static constexpr auto run = DravelKernels::cubic_spline_deconvolution_block;
};

} // namespace hipcpu

// The other sampling kernels run their blocks from their own file (hip_runtime.h).
HIPCPU_SAME_FILE_BLOCKS(static_cast<DravelKernels::SplineValuesKernel>(DravelKernels::linear_interpolate))
HIPCPU_SAME_FILE_BLOCKS(static_cast<DravelKernels::SplineDerivsKernel>(DravelKernels::linear_interpolate))
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::linear_interpolate_where)
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::linear_interpolate_at)
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::valid_voxels)
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::CopyAndMultiply)
#endif

#endif // DravelKernels_interp_h
