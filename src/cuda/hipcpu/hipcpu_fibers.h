// Blocks whose threads meet at barriers: each thread of the block runs as a fiber on
// the calling host thread, and a barrier switches to the next thread until every
// thread still running waits there. The block's dynamic shared memory lives as long
// as the block runs.
#ifndef hipcpu_hipcpu_fibers_h
#define hipcpu_hipcpu_fibers_h

#include <cstddef>

#include "cuda/hipcpu/hip_runtime.h"

namespace hipcpu {
namespace fibers {

// Runs one device thread; threadIdx is set before it is called.
typedef void (*ThreadBody)(const void* call);

// Runs every thread of a block of the given shape as a fiber, with shmem bytes of
// block memory filled with NaN floats, and returns when each thread has returned.
// An exception leaving a thread ends the block: the other threads are unwound and
// the exception is thrown here.
void run_block(const dim3& block, size_t shmem, ThreadBody body, const void* call);

// True while the calling host thread runs a block through run_block.
bool active();

// The barrier of the running block: returns once every thread of the block that has
// not yet returned waits here. Throws std::logic_error outside run_block (a launch
// without block memory has no barrier).
void syncthreads();

// The running block's memory; null outside run_block (no dynamic shared memory).
void* dynamic_shared();

} // namespace fibers
} // namespace hipcpu

#endif // hipcpu_hipcpu_fibers_h
