// Test hooks of the HIP stand-in: make the next call of a runtime or hipBLAS function
// fail, size the fake device, and choose the number of pool threads.
#ifndef hipcpu_testing_h
#define hipcpu_testing_h

#include <cstddef>
#include <string>

#include "cuda/hipcpu/hip_runtime.h"
#include "cuda/hipcpu/hipblas.h"

namespace hipcpu {
namespace testing {

// Clears every armed failure and pending error (of every host thread), and puts the
// device size and the pool size back to their start-up values.
void Reset();

// The next call of the named function on the calling host thread returns the given
// status and does nothing else; other threads' calls are not affected.
void FailNextGetDevice(hipError_t e);
void FailNextGetDeviceProperties(hipError_t e);
void FailNextMalloc(hipError_t e);
void FailNextMemcpy(hipError_t e);
void FailNextFree(hipError_t e);
void FailNextDeviceSynchronize(hipError_t e);
void FailNextBlasCreate(hipblasStatus_t s);
void FailNextBlasSsyrk(hipblasStatus_t s);
// The next n device synchronisations succeed as usual; the one after them returns e.
void FailDeviceSynchronizeAfter(unsigned long n, hipError_t e);

// The fake device's memory (start-up value: HIPCPU_DEVICE_MEMORY bytes, else 4 GiB)
// and what hipMalloc has handed out and not yet freed.
void SetDeviceMemorySize(size_t bytes);
size_t DeviceMemoryInUse();

// The number of host threads that run blocks (start-up value: HIPCPU_THREADS, else
// the machine's cores up to 8).
void SetPoolThreads(unsigned n);
unsigned PoolThreads();

// Whether kernels with a block form (hipcpu::BlockForm) run through it or thread by
// thread (start-up value: through it).
void SetBlockForms(bool on);

// How many runtime and hipBLAS functions have been called so far: a caller that
// must not touch the device shows it by leaving this unchanged.
unsigned long RuntimeCalls();

// Launches so far whose kernel argument names name as a whole identifier ("Wir" or
// "DravelMatrixKernels::Wir", casts included, but not "Wirty"). Reset() clears them.
unsigned long Launches(const std::string& name);

} // namespace testing
} // namespace hipcpu

#endif // hipcpu_testing_h
