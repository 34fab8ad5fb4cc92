// Kernels of the derivative images of a scan's prediction in scan space. One thread
// per work item; threads with id >= max_id do nothing.
#ifndef DravelKernels_deriv_h
#define DravelKernels_deriv_h

#include "cuda/DravelHip.h"

namespace DravelKernels {

// One thread per voxel: the change of the sampled prediction when its sampling points
// move by coord (gradient times displacement) plus the change of its Jacobian
// modulation, divided by the step. The three sizes are not used.
__global__ void make_deriv(int xsz, int ysz, int zsz, const float* xcoord, const float* ycoord, const float* zcoord,
                           const float* xgrad, const float* ygrad, const float* zgrad, const float* base,
                           const float* jac, const float* basejac, float dstep, float* deriv, int max_id);
// The gradient half of make_deriv's numerator over the step.
__global__ void make_deriv_first_part(int xsz, int ysz, int zsz, const float* xcoord, const float* ycoord,
                                      const float* zcoord, const float* xgrad, const float* ygrad, const float* zgrad,
                                      const float* base, const float* jac, const float* basejac, float dstep,
                                      float* deriv, int max_id);
// The intensity-change half of make_deriv's numerator over the step.
__global__ void make_deriv_second_part(int xsz, int ysz, int zsz, const float* xcoord, const float* ycoord,
                                       const float* zcoord, const float* xgrad, const float* ygrad, const float* zgrad,
                                       const float* base, const float* jac, const float* basejac, float dstep,
                                       float* deriv, int max_id);
// One thread per (x position, slice): id mod xsz is x, id / xsz the slice k. Every
// row of the slice at that x: oima = mod[k] inima where mask is not 0, else 0.
__global__ void slice_modulate_deriv(const float* inima, const float* mask, unsigned int xsz, unsigned int ysz,
                                     unsigned int zsz, const float* mod, float* oima, int max_id);

// Long-EC finite differences at every voxel from the base sample smpl (the prediction
// sampled through the unperturbed field, before modulation) and the perturbed
// Jacobian: deriv = ((smpl jac - base) mask) s, the value resampling gives wherever the
// perturbation leaves the sampling point where it was.
__global__ void jacobian_derivative(const float* smpl, const float* jac, const float* base, const float* mask, float s,
                                    float* deriv, int max_id);
// jacobian_derivative at the voxels of the slices zlist only (thread t: voxel t mod nxy
// of slice zlist[t / nxy]).
__global__ void jacobian_derivative_in_slices(const float* smpl, const float* jac, const float* base,
                                              const float* mask, float s, int nxy, const int* zlist, float* deriv,
                                              int max_id);
// Thread t: voxel v = t mod nxy of slice zlist[t / nxy]; cand[t] = v where a component
// of the field f differs in bits from f0 there (the point moved), else -1.
__global__ void field_moved_in_slices(const float* f0x, const float* f0y, const float* f0z, const float* fx,
                                      const float* fy, const float* fz, int nxy, const int* zlist, int* cand,
                                      int max_id);
// At the voxels ids[t]: deriv = ((smpl jac - base) mask) s, the resampled and Jacobian-
// modulated prediction's difference to the base.
__global__ void moved_derivative(const int* ids, const float* smpl, const float* jac, const float* base,
                                 const float* mask, float s, float* deriv, int max_id);

} // namespace DravelKernels


#ifndef __HIPCC__
// The stand-in runs the in-slice kernels over the block's runs of consecutive voxels
// within one listed slice, each voxel with the thread form's operations.
namespace DravelKernels {
void jacobian_derivative_in_slices_block(const float* smpl, const float* jac, const float* base, const float* mask,
                                         float s, int nxy, const int* zlist, float* deriv, int max_id);
void field_moved_in_slices_block(const float* f0x, const float* f0y, const float* f0z, const float* fx,
                                 const float* fy, const float* fz, int nxy, const int* zlist, int* cand, int max_id);
} // namespace DravelKernels
namespace hipcpu {
template <>
struct BlockForm<DravelKernels::jacobian_derivative_in_slices> : std::true_type {
  static constexpr auto run = DravelKernels::jacobian_derivative_in_slices_block;
};
template <>
struct BlockForm<DravelKernels::field_moved_in_slices> : std::true_type {
  static constexpr auto run = DravelKernels::field_moved_in_slices_block;
};
} // namespace hipcpu
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::moved_derivative)
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::jacobian_derivative)
#endif

#ifndef __HIPCC__
// The stand-in runs the blocks of these kernels from their own file (hip_runtime.h).
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::make_deriv)
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::make_deriv_first_part)
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::make_deriv_second_part)
#endif

#endif // DravelKernels_deriv_h
