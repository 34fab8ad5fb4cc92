// The image kernels of the GPU code. Each is launched one-dimensionally, one thread
// per work item: id = block index x block size + thread index, and threads with
// id >= max_id do nothing.
#ifndef DravelKernels_h
#define DravelKernels_h

#include <armadillo>

#include "cuda/DravelHip.h"

namespace DravelKernels {

__device__ inline float square(float a) { return a * a; }

// out[id] += a (pv[id] - nv[id]): the difference in float, then one fused multiply-add.
__global__ void subtract_multiply_and_add_to_me(const float* pv, const float* nv, float a, unsigned int max_id,
                                                float* out);
// out[id] += (pv[id] - nv[id])^2
__global__ void subtract_square_and_add_to_me(const float* pv, const float* nv, unsigned int max_id, float* out);

// One pass of a separable convolution along axis dir (0 x, 1 y, any other z) of the
// image ima of sizes xsz, ysz, zsz into cima with the centred kernel krnl of krnsz
// taps. Taps outside the image are left out and the result divided by the sum of
// the taps used.
__global__ void convolve_1D(unsigned int xsz, unsigned int ysz, unsigned int zsz, const float* ima, const float* krnl,
                            unsigned int krnsz, unsigned int dir, unsigned int max_id, float* cima);

} // namespace DravelKernels


#ifndef __HIPCC__
// The stand-in runs the blocks of these kernels from their own file (hip_runtime.h).
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::subtract_multiply_and_add_to_me)
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::subtract_square_and_add_to_me)
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::convolve_1D)
#endif

#endif // DravelKernels_h
