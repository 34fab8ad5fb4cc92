// Kernels of the slice-stack resampler: moving z columns between volume order and
// column-contiguous order (column y*xsz + x from element (y*xsz + x)*zsz), sorting the
// columns found out of order, linear interpolation onto the regular positions, the
// output mask, and the per-position weights and vectors of the spline fit. Every
// kernel but SortVectors takes one thread per item (column, or column and position)
// with an id guard, so any image size fits blocks of 128 threads.
#ifndef DravelKernels_stack_h
#define DravelKernels_stack_h

#include "cuda/DravelHip.h"

namespace DravelKernels {

// Copies each column of origz to sortz and flags the columns with a descent.
__global__ void TransferAndCheckSorting(const float* origz, unsigned int xsz, unsigned int ysz, unsigned int zsz,
                                        float* sortz, unsigned int* flags);
__global__ void TransferVolumeToVectors(const float* orig, unsigned int xsz, unsigned int ysz, unsigned int zsz,
                                        float* trgt);
// One thread per listed column: a stable bubble sort of key, vec2 (may be null)
// permuted alike.
__global__ void SortVectors(const unsigned int* indx, unsigned int nindx, unsigned int zsz, float* key, float* vec2);
// ncol sorted columns onto the positions 0..zsz-1. The edge positions take the
// nearest sample when it is within 0.5, others need a sample on each side.
__global__ void LinearInterpolate(const float* zcoord, const float* val, unsigned int zsz, unsigned int ncol,
                                  float* ival);
__global__ void TransferColumnsToVolume(const float* zcols, unsigned int xsz, unsigned int ysz, unsigned int zsz,
                                        float* vol);

// omask(x, y, k) = 1 when sample k rounds to a plane inside the volume whose inmask is set.
__global__ void make_mask_from_stack(const float* inmask, const float* zcoord, unsigned int xsz, unsigned int ysz,
                                     unsigned int zsz, float* omask);
// The prediction weight of each regular position of the columns of plane j (sorted
// positions), and the weighted prediction.
__global__ void MakeWeights(const float* zcoord, unsigned int xsz, unsigned int zsz, unsigned int j, float* weight);
__global__ void MakeDiagwpVecs(const float* pred, const float* wgts, unsigned int xsz, unsigned int ysz,
                               unsigned int zsz, unsigned int j, float* diagwp);
__global__ void transfer_y_hat_to_volume(const float* yhat, unsigned int xsz, unsigned int ysz, unsigned int zsz,
                                         unsigned int y, float* vol);
__global__ void InsertWeights(const float* wvec, unsigned int j, unsigned int xsz, unsigned int ysz,
                              unsigned int zsz, float* wvol);

} // namespace DravelKernels

#ifndef __HIPCC__
// The stand-in runs the column copies and the mask a block at a time, plane by plane.
namespace DravelKernels {
void TransferVolumeToVectors_block(const float* orig, unsigned int xsz, unsigned int ysz, unsigned int zsz,
                                   float* trgt);
void TransferColumnsToVolume_block(const float* zcols, unsigned int xsz, unsigned int ysz, unsigned int zsz,
                                   float* vol);
void make_mask_from_stack_block(const float* inmask, const float* zcoord, unsigned int xsz, unsigned int ysz,
                                unsigned int zsz, float* omask);
} // namespace DravelKernels

namespace hipcpu {
template <>
struct BlockForm<DravelKernels::TransferVolumeToVectors> : std::true_type {
  static constexpr auto run = DravelKernels::TransferVolumeToVectors_block;
};
template <>
struct BlockForm<DravelKernels::TransferColumnsToVolume> : std::true_type {
  static constexpr auto run = DravelKernels::TransferColumnsToVolume_block;
};
template <>
struct BlockForm<DravelKernels::make_mask_from_stack> : std::true_type {
  static constexpr auto run = DravelKernels::make_mask_from_stack_block;
};
} // namespace hipcpu
#endif

#endif // DravelKernels_stack_h
