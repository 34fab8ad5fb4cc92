// The body of the stand-in's same-file block form (hip_runtime.h): included only by
// kernel sources, which instantiate it for their own kernels.
#ifndef hipcpu_hipcpu_blocks_h
#define hipcpu_hipcpu_blocks_h

#include "cuda/hipcpu/hip_runtime.h"

template <auto Kernel, class... P>
void hipcpu::SameFileBlock<Kernel, void (*)(P...)>::run(P... args)
{
  const dim3 block = blockDim;
  for (uint32_t z = 0; z < block.z; z++) {
    for (uint32_t y = 0; y < block.y; y++) {
      for (uint32_t x = 0; x < block.x; x++) {
        threadIdx = dim3(x, y, z);
        Kernel(args...);
      }
    }
  }
}

#define HIPCPU_SAME_FILE_BLOCKS_HERE(kernel) template struct hipcpu::SameFileBlock<kernel>;

#endif // hipcpu_hipcpu_blocks_h
