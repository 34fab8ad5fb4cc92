// A small CPU stand-in for the HIP runtime, for building and testing the GPU code
// on machines without a device. Device memory is host memory; a kernel launch runs
// its blocks on a pool of host threads (HIPCPU_THREADS), the threads of one block
// one after the other, with the block and thread indices held per host thread.
// Launches finish before they return; their errors pend until the next
// hipDeviceSynchronize, hipMemcpy or hipGetLastError of the same host thread, as on
// a device. Several host threads may launch at once; the pool serves them all.
#ifndef hipcpu_hip_runtime_h
#define hipcpu_hip_runtime_h

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
// Shared memory belongs to a block, and a block runs on one host thread.
#define __shared__ static thread_local

// The runtime's status numbers (the same as the device runtime's).
// A fixed underlying type: any status number, known or not, is a valid value.
enum hipError_t : int {
  hipSuccess = 0,
  hipErrorInvalidValue = 1,
  hipErrorOutOfMemory = 2,
  hipErrorNotInitialized = 3,
  hipErrorInvalidConfiguration = 9,
  hipErrorInvalidDevicePointer = 17,
  hipErrorInvalidMemcpyDirection = 21,
  hipErrorNoDevice = 100,
  hipErrorInvalidDevice = 101,
  hipErrorIllegalAddress = 700,
  hipErrorLaunchOutOfResources = 701,
  hipErrorLaunchFailure = 719,
  hipErrorNotSupported = 801,
  hipErrorUnknown = 999
};

enum hipMemcpyKind : int {
  hipMemcpyHostToHost = 0,
  hipMemcpyHostToDevice = 1,
  hipMemcpyDeviceToHost = 2,
  hipMemcpyDeviceToDevice = 3,
  hipMemcpyDefault = 4
};

struct ihipStream_t;
typedef ihipStream_t* hipStream_t;

struct dim3 {
  uint32_t x, y, z;
  constexpr dim3(uint32_t vx = 1, uint32_t vy = 1, uint32_t vz = 1) : x(vx), y(vy), z(vz) {}
};

struct hipDeviceProp_t {
  char name[256];
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int warpSize;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int multiProcessorCount;
  int major;
  int minor;
};

hipError_t hipGetDeviceCount(int* count);
hipError_t hipGetDevice(int* device);
hipError_t hipSetDevice(int device);
hipError_t hipGetDeviceProperties(hipDeviceProp_t* prop, int device);
hipError_t hipMalloc(void** ptr, size_t size);
hipError_t hipFree(void* ptr);
hipError_t hipMemcpy(void* dst, const void* src, size_t size, hipMemcpyKind kind);
hipError_t hipMemset(void* dst, int value, size_t size);
hipError_t hipDeviceSynchronize();
hipError_t hipGetLastError();
hipError_t hipPeekAtLastError();
const char* hipGetErrorName(hipError_t error);
const char* hipGetErrorString(hipError_t error);

template <class T>
inline hipError_t hipMalloc(T** ptr, size_t size)
{
  return hipMalloc(reinterpret_cast<void**>(ptr), size);
}

// The indices of the running thread: set by the launcher for each block and thread.
inline thread_local dim3 threadIdx(0, 0, 0);
inline thread_local dim3 blockIdx(0, 0, 0);
inline thread_local dim3 blockDim(1, 1, 1);
inline thread_local dim3 gridDim(1, 1, 1);

namespace hipcpu {

// A kernel may have a host form that runs a whole block in one call: a specialisation
// of BlockForm for the kernel (the same function pointer value as the launch names),
// derived from std::true_type, with a static run taking the kernel's parameters. It
// reads blockIdx and blockDim as the kernel does and must give every thread's results
// bit for bit as running the kernel thread by thread does; its use is that it can put
// the threads side by side in lanes that the compiler vectorises.
template <auto Kernel>
struct BlockForm : std::false_type {
};

// The plainest block form: the block's threads one after the other, as the launcher
// runs them, but from the kernel's own file, where the compiler inlines the kernel
// into the loop (no call and no copy of the arguments per thread). A kernel's header
// names it with HIPCPU_SAME_FILE_BLOCKS(kernel); its source instantiates it with
// HIPCPU_SAME_FILE_BLOCKS_HERE(kernel) after including cuda/hipcpu/hipcpu_blocks.h.
template <auto Kernel, class F = decltype(Kernel)>
struct SameFileBlock;
template <auto Kernel, class... P>
struct SameFileBlock<Kernel, void (*)(P...)> : std::true_type {
  static void run(P... args);
};

namespace detail {

// Whether launches use the kernels' block forms (hipcpu::testing::SetBlockForms).
bool block_forms();

// Runs every thread of the current block, one after the other.
typedef void (*BlockRunner)(const void* call, const dim3& block);
// Runs the current thread of the block (threadIdx set by the caller): blocks with
// barriers run their threads as fibers through it.
typedef void (*ThreadRunner)(const void* call);

// Checks the launch as a device would, runs its blocks and records any failure
// as the pending error. Never throws. A launch with dynamic shared memory runs its
// blocks' threads as fibers unless the kernel's block form takes them (block_form):
// a block form that has a whole block in one call needs no barriers.
void launch(const dim3& grid, const dim3& block, size_t shmem, BlockRunner run, ThreadRunner thread,
            const void* call, bool block_form);

// A barrier of the block's threads and the block's dynamic shared memory: a launch
// with dynamic shared memory runs each block's threads as fibers; a barrier in any
// other launch fails it (719).
void syncthreads();
void* dynamic_shared();

// The kernel is a template argument, so that the loop over a block's threads calls
// it directly (and can inline it) rather than through a pointer.
template <auto Kernel, class... P>
struct KernelCall {
  std::tuple<std::decay_t<P>...> args;
};

template <auto Kernel, class... P>
void run_block(const void* call, const dim3& block)
{
  const KernelCall<Kernel, P...>& c = *static_cast<const KernelCall<Kernel, P...>*>(call);
  if constexpr (BlockForm<Kernel>::value) {
    if (block_forms()) {
      std::apply(BlockForm<Kernel>::run, c.args);
      return;
    }
  }
  for (uint32_t z = 0; z < block.z; z++) {
    for (uint32_t y = 0; y < block.y; y++) {
      for (uint32_t x = 0; x < block.x; x++) {
        threadIdx = dim3(x, y, z);
        // Each thread gets its own copies of the arguments, as kernel parameters.
        std::apply(Kernel, c.args);
      }
    }
  }
}

template <auto Kernel, class... P>
void run_thread(const void* call)
{
  const KernelCall<Kernel, P...>& c = *static_cast<const KernelCall<Kernel, P...>*>(call);
  std::apply(Kernel, c.args);
}

// The arguments are converted to the kernel's parameter types once, here; the
// kernel pointer only tells their types.
template <auto Kernel, class... P, class... A>
void launch_kernel(void (*)(P...), const dim3& grid, const dim3& block, size_t shmem, hipStream_t, A&&... args)
{
  static_assert(sizeof...(P) == sizeof...(A), "hipLaunchKernelGGL: wrong number of kernel arguments");
  const KernelCall<Kernel, P...> call{std::tuple<std::decay_t<P>...>(std::forward<A>(args)...)};
  launch(grid, block, shmem, &run_block<Kernel, P...>, &run_thread<Kernel, P...>, &call,
         BlockForm<Kernel>::value && block_forms());
}

} // namespace detail
} // namespace hipcpu

inline void __syncthreads() { hipcpu::detail::syncthreads(); }

#define HIP_DYNAMIC_SHARED(type, var) type* var = static_cast<type*>(::hipcpu::detail::dynamic_shared())

namespace hipcpu {
namespace detail {
// Counts a launch under the text of its kernel argument (hipcpu::testing::Launches).
void count_launch(const char* kernel);
void clear_launch_counts();
} // namespace detail
} // namespace hipcpu

#define HIPCPU_SAME_FILE_BLOCKS(kernel)                                        \
  template <>                                                                   \
  struct hipcpu::BlockForm<kernel> : hipcpu::SameFileBlock<kernel> {            \
  };

// A kernel name with a comma in its template arguments goes in parentheses, as with HIP.
#define hipLaunchKernelGGL(kernel, ...) \
  (::hipcpu::detail::count_launch(#kernel), ::hipcpu::detail::launch_kernel<(kernel)>((kernel), __VA_ARGS__))

#endif // hipcpu_hip_runtime_h
