// The HIP stand-in's runtime: fake device memory, the pending error, the block pool
// and the launch checks.
#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cuda/hipcpu/hip_runtime.h"
#include "cuda/hipcpu/hipcpu_fibers.h"
#include "cuda/hipcpu/hipcpu_internal.h"
#include "cuda/hipcpu/hipcpu_testing.h"

namespace hipcpu {
namespace detail {

namespace {

constexpr size_t default_device_memory = size_t(4) << 30;
constexpr size_t shared_memory_per_block = 64 * 1024;
constexpr uint32_t max_threads_per_block = 1024;
constexpr uint32_t max_grid_x = 2147483647u;
constexpr uint32_t max_grid_yz = 65535;
constexpr size_t alignment = 256;

size_t env_size(const char* name, size_t fallback)
{
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0' || n == 0) return fallback;
  return static_cast<size_t>(n);
}

size_t startup_device_memory() { return env_size("HIPCPU_DEVICE_MEMORY", default_device_memory); }

unsigned startup_pool_threads()
{
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(env_size("HIPCPU_THREADS", std::min(hw, 8u)));
}

// What the runtime keeps per host thread, as a device runtime does: the error a
// launch left pending, and the failures a test armed on that thread.
struct ThreadState {
  hipError_t pending = hipSuccess;
  hipError_t fail_get_device = hipSuccess;
  hipError_t fail_get_device_properties = hipSuccess;
  hipError_t fail_malloc = hipSuccess;
  hipError_t fail_memcpy = hipSuccess;
  hipError_t fail_free = hipSuccess;
  hipError_t fail_sync = hipSuccess;
  hipError_t fail_sync_later = hipSuccess;  // returned once sync_skip more syncs have passed
  unsigned long sync_skip = 0;
  hipblasStatus_t fail_blas_create = HIPBLAS_STATUS_SUCCESS;
  hipblasStatus_t fail_blas_ssyrk = HIPBLAS_STATUS_SUCCESS;
};

// Everything the runtime keeps about the device, and every host thread's state (so
// that a reset clears them all); one lock guards it.
struct Device {
  std::mutex m;
  size_t memory = startup_device_memory();
  size_t in_use = 0;
  std::map<void*, size_t> allocations;
  std::vector<void*> refused_frees;  // kept by a failed free until the next reset
  std::vector<ThreadState*> threads;
  unsigned long calls = 0;
};

Device& device()
{
  static Device d;
  return d;
}

// A host thread's state, listed with the device while the thread lives.
class ThreadSlot
{
public:
  ThreadSlot()
  {
    Device& d = device();
    std::lock_guard<std::mutex> l(d.m);
    d.threads.push_back(&_s);
  }
  ~ThreadSlot()
  {
    Device& d = device();
    std::lock_guard<std::mutex> l(d.m);
    d.threads.erase(std::remove(d.threads.begin(), d.threads.end(), &_s), d.threads.end());
  }
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;
  ThreadState& get() { return _s; }
private:
  ThreadState _s;
};

// The calling thread's state; read and written with the device's lock held.
ThreadState& mine()
{
  thread_local ThreadSlot slot;
  return slot.get();
}

// Takes an armed failure, if any.
template <class T>
T take(T& slot, T none)
{
  const T v = slot;
  slot = none;
  return v;
}

// The first error of a launch is kept until someone on the same host thread reads it.
void set_pending(hipError_t e)
{
  ThreadState& t = mine();
  Device& d = device();
  std::lock_guard<std::mutex> l(d.m);
  if (t.pending == hipSuccess) t.pending = e;
}

hipError_t take_pending(ThreadState& t) { return take(t.pending, hipSuccess); }

// One launch: blocks are claimed in order of their linear index by the threads that
// work on it. Which thread runs a block never changes what the block computes.
struct Job {
  dim3 grid, block;
  BlockRunner run;
  ThreadRunner thread;
  size_t shmem = 0;
  bool block_form = false;
  const void* call;
  uint64_t nblocks;
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  unsigned helpers = 0;  // pool threads working on it (under the pool's lock)
};

void work(Job& j)
{
  gridDim = j.grid;
  blockDim = j.block;
  const uint64_t gx = j.grid.x, gxy = gx * j.grid.y;
  while (!j.failed.load(std::memory_order_relaxed)) {
    const uint64_t b = j.next.fetch_add(1);
    if (b >= j.nblocks) break;
    blockIdx = dim3(static_cast<uint32_t>(b % gx), static_cast<uint32_t>((b / gx) % j.grid.y),
                    static_cast<uint32_t>(b / gxy));
    try {
      if (j.shmem > 0 && !j.block_form) fibers::run_block(j.block, j.shmem, j.thread, j.call);
      else j.run(j.call, j.block);
    }
    catch (...) {
      // An exception leaving a kernel is the device's launch failure, never a terminate.
      j.failed = true;
    }
  }
}

// The n - 1 pool threads help with the launches in progress. Several host threads
// may launch at once (as with one stream each): each runs its own launch's blocks
// and the pool threads join the launch that has fewest of them.
class Pool {
public:
  explicit Pool(unsigned n) : _n(std::max(1u, n))
  {
    for (unsigned i = 1; i < _n; i++) _threads.emplace_back([this] { helper(); });
  }
  ~Pool()
  {
    {
      std::lock_guard<std::mutex> l(_m);
      _stop = true;
    }
    _wake.notify_all();
    for (auto& t : _threads) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  unsigned size() const { return _n; }
  void run(Job& j)
  {
    if (_threads.empty() || j.nblocks == 1) {
      work(j);
      return;
    }
    {
      std::lock_guard<std::mutex> l(_m);
      _jobs.push_back(&j);
    }
    _wake.notify_all();
    work(j);
    std::unique_lock<std::mutex> l(_m);
    drop(j);
    _done.wait(l, [&j] { return j.helpers == 0; });
  }
private:
  // Under _m: once a job is off the list no pool thread joins it.
  void drop(Job& j) { _jobs.erase(std::remove(_jobs.begin(), _jobs.end(), &j), _jobs.end()); }
  void helper()
  {
    std::unique_lock<std::mutex> l(_m);
    while (true) {
      _wake.wait(l, [&] { return _stop || !_jobs.empty(); });
      if (_stop) return;
      Job* j = *std::min_element(_jobs.begin(), _jobs.end(),
                                 [](const Job* a, const Job* b) { return a->helpers < b->helpers; });
      j->helpers++;
      l.unlock();
      work(*j);
      l.lock();
      // Its blocks are all claimed: nothing left here for anyone.
      drop(*j);
      if (--j->helpers == 0) _done.notify_all();
    }
  }
  const unsigned _n;
  std::vector<std::thread> _threads;
  std::mutex _m;
  std::condition_variable _wake, _done;
  std::vector<Job*> _jobs;
  bool _stop = false;
};

std::atomic<bool> use_block_forms{true};

// The pool is made on the first launch and remade when its size is changed; a launch
// keeps the pool it started on alive until it ends. Made on first use, so that
// launches from other files' static initialisers find it, and never destroyed.
struct PoolState {
  std::mutex m;
  std::shared_ptr<Pool>* pool = new std::shared_ptr<Pool>();
  unsigned threads = startup_pool_threads();
};

PoolState& pool_state()
{
  static PoolState* s = new PoolState;
  return *s;
}

std::shared_ptr<Pool> current_pool()
{
  PoolState& ps = pool_state();
  std::lock_guard<std::mutex> l(ps.m);
  if (!*ps.pool || (*ps.pool)->size() != ps.threads) *ps.pool = std::make_shared<Pool>(ps.threads);
  return *ps.pool;
}

// A forked child has none of its parent's pool threads: it makes a pool of its own
// (the parent's is left unjoined: its threads do not exist in the child).
void forget_pool_in_child() { pool_state().pool = new std::shared_ptr<Pool>(); }
const int atfork_registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child);

// Device memory (Thrust's vectors included) is the host heap here. A device keeps
// its memory between allocations; a heap that gave freed memory back to the system at
// each free would have the next volume fault every page in again (a kernel's worth of
// time per volume). So the heap keeps up to 1 GiB free, and blocks up to 64 MiB come
// from it rather than from mappings of their own.
const bool heap_kept = mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1 && mallopt(M_MMAP_THRESHOLD, 64 << 20) == 1;

bool refused(const dim3& grid, const dim3& block, size_t shmem)
{
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0) return true;
  if (grid.x > max_grid_x || grid.y > max_grid_yz || grid.z > max_grid_yz) return true;
  if (block.x > max_threads_per_block || block.y > max_threads_per_block || block.z > 64) return true;
  if (uint64_t(block.x) * block.y * block.z > max_threads_per_block) return true;
  return shmem > shared_memory_per_block;
}

} // namespace

bool block_forms() { return use_block_forms.load(std::memory_order_relaxed); }

void count_call()
{
  Device& d = device();
  std::lock_guard<std::mutex> l(d.m);
  d.calls++;
}

hipblasStatus_t take_blas_create_failure()
{
  ThreadState& t = mine();
  Device& d = device();
  std::lock_guard<std::mutex> l(d.m);
  d.calls++;
  return take(t.fail_blas_create, HIPBLAS_STATUS_SUCCESS);
}

hipblasStatus_t take_blas_ssyrk_failure()
{
  ThreadState& t = mine();
  Device& d = device();
  std::lock_guard<std::mutex> l(d.m);
  d.calls++;
  return take(t.fail_blas_ssyrk, HIPBLAS_STATUS_SUCCESS);
}

// ---- Hand-on point for launches with dynamic shared memory and barriers --------
// A block whose threads meet at __syncthreads cannot run its threads one after the
// other; such launches go to a runner that switches between the block's threads.
// They run on the pool like any other launch, each block's threads as fibers on
// one pool thread (hipcpu_fibers.cpp); outside such a block a barrier throws.
void syncthreads() { fibers::syncthreads(); }

void* dynamic_shared() { return fibers::dynamic_shared(); }
// ---- end of the hand-on point ---------------------------------------------------

void launch(const dim3& grid, const dim3& block, size_t shmem, BlockRunner run, ThreadRunner thread,
            const void* call, bool block_form)
{
  count_call();
  if (refused(grid, block, shmem)) {
    set_pending(hipErrorInvalidConfiguration);
    return;
  }
  Job j;
  j.grid = grid;
  j.block = block;
  j.run = run;
  j.thread = thread;
  j.shmem = shmem;
  j.block_form = block_form;
  j.call = call;
  j.nblocks = uint64_t(grid.x) * grid.y * grid.z;
  try {
    current_pool()->run(j);
  }
  catch (...) {
    j.failed = true;
  }
  if (j.failed) set_pending(hipErrorLaunchFailure);
}

} // namespace detail

namespace testing {

using detail::device;

void Reset()
{
  {
    detail::Device& d = device();
    std::lock_guard<std::mutex> l(d.m);
    d.memory = detail::startup_device_memory();
    // Blocks whose free the test made fail have no owner left.
    for (void* p : d.refused_frees) {
      const auto it = d.allocations.find(p);
      if (it == d.allocations.end()) continue;
      d.in_use -= it->second;
      d.allocations.erase(it);
      std::free(p);
    }
    d.refused_frees.clear();
    for (detail::ThreadState* t : d.threads) *t = detail::ThreadState();
  }
  detail::clear_launch_counts();
  detail::use_block_forms = true;
  detail::PoolState& ps = detail::pool_state();
  std::lock_guard<std::mutex> l(ps.m);
  ps.threads = detail::startup_pool_threads();
}

void SetBlockForms(bool on) { detail::use_block_forms = on; }

// A failure is armed for the calling host thread's next call.
#define HIPCPU_ARM(fn, slot, type)              \
  void fn(type e)                               \
  {                                             \
    detail::ThreadState& t = detail::mine();    \
    detail::Device& d = device();               \
    std::lock_guard<std::mutex> l(d.m);         \
    t.slot = e;                                 \
  }
HIPCPU_ARM(FailNextGetDevice, fail_get_device, hipError_t)
HIPCPU_ARM(FailNextGetDeviceProperties, fail_get_device_properties, hipError_t)
HIPCPU_ARM(FailNextMalloc, fail_malloc, hipError_t)
HIPCPU_ARM(FailNextMemcpy, fail_memcpy, hipError_t)
HIPCPU_ARM(FailNextFree, fail_free, hipError_t)
HIPCPU_ARM(FailNextDeviceSynchronize, fail_sync, hipError_t)
HIPCPU_ARM(FailNextBlasCreate, fail_blas_create, hipblasStatus_t)
HIPCPU_ARM(FailNextBlasSsyrk, fail_blas_ssyrk, hipblasStatus_t)
#undef HIPCPU_ARM

void SetDeviceMemorySize(size_t bytes)
{
  detail::Device& d = device();
  std::lock_guard<std::mutex> l(d.m);
  d.memory = bytes;
}

void FailDeviceSynchronizeAfter(unsigned long n, hipError_t e)
{
  detail::ThreadState& t = detail::mine();
  detail::Device& d = device();
  std::lock_guard<std::mutex> l(d.m);
  t.fail_sync_later = e;
  t.sync_skip = n;
}

size_t DeviceMemoryInUse()
{
  detail::Device& d = device();
  std::lock_guard<std::mutex> l(d.m);
  return d.in_use;
}

void SetPoolThreads(unsigned n)
{
  detail::PoolState& ps = detail::pool_state();
  std::lock_guard<std::mutex> l(ps.m);
  ps.threads = std::max(1u, n);
}

unsigned PoolThreads()
{
  detail::PoolState& ps = detail::pool_state();
  std::lock_guard<std::mutex> l(ps.m);
  return ps.threads;
}

unsigned long RuntimeCalls()
{
  detail::Device& d = device();
  std::lock_guard<std::mutex> l(d.m);
  return d.calls;
}

} // namespace testing
} // namespace hipcpu

using hipcpu::detail::Device;
using hipcpu::detail::device;
using hipcpu::detail::mine;
using hipcpu::detail::ThreadState;

hipError_t hipGetDeviceCount(int* count)
{
  hipcpu::detail::count_call();
  if (count == nullptr) return hipErrorInvalidValue;
  *count = 1;
  return hipSuccess;
}

hipError_t hipGetDevice(int* dev)
{
  ThreadState& t = mine();
  Device& d = device();
  std::lock_guard<std::mutex> l(d.m);
  d.calls++;
  const hipError_t f = hipcpu::detail::take(t.fail_get_device, hipSuccess);
  if (f != hipSuccess) return f;
  if (dev == nullptr) return hipErrorInvalidValue;
  *dev = 0;
  return hipSuccess;
}

hipError_t hipSetDevice(int dev)
{
  hipcpu::detail::count_call();
  return dev == 0 ? hipSuccess : hipErrorInvalidDevice;
}

hipError_t hipGetDeviceProperties(hipDeviceProp_t* prop, int dev)
{
  ThreadState& t = mine();
  Device& d = device();
  std::lock_guard<std::mutex> l(d.m);
  d.calls++;
  const hipError_t f = hipcpu::detail::take(t.fail_get_device_properties, hipSuccess);
  if (f != hipSuccess) return f;
  if (prop == nullptr) return hipErrorInvalidValue;
  if (dev != 0) return hipErrorInvalidDevice;
  std::memset(prop, 0, sizeof(*prop));
  std::strncpy(prop->name, "hipcpu host device", sizeof(prop->name) - 1);
  prop->totalGlobalMem = d.memory;
  prop->sharedMemPerBlock = hipcpu::detail::shared_memory_per_block;
  prop->warpSize = 64;
  prop->maxThreadsPerBlock = static_cast<int>(hipcpu::detail::max_threads_per_block);
  prop->maxThreadsDim[0] = prop->maxThreadsDim[1] = 1024;
  prop->maxThreadsDim[2] = 64;
  prop->maxGridSize[0] = static_cast<int>(hipcpu::detail::max_grid_x);
  prop->maxGridSize[1] = prop->maxGridSize[2] = static_cast<int>(hipcpu::detail::max_grid_yz);
  // Each host thread of the pool is one unit that runs blocks.
  {
    hipcpu::detail::PoolState& ps = hipcpu::detail::pool_state();
    std::lock_guard<std::mutex> pl(ps.m);
    prop->multiProcessorCount = static_cast<int>(ps.threads);
  }
  prop->major = 9;
  prop->minor = 0;
  return hipSuccess;
}

hipError_t hipMalloc(void** ptr, size_t size)
{
  ThreadState& t = mine();
  Device& d = device();
  std::lock_guard<std::mutex> l(d.m);
  d.calls++;
  const hipError_t f = hipcpu::detail::take(t.fail_malloc, hipSuccess);
  if (f != hipSuccess) return f;
  if (ptr == nullptr) return hipErrorInvalidValue;
  *ptr = nullptr;
  if (size == 0) return hipSuccess;
  if (size > d.memory || d.in_use > d.memory - size) return hipErrorOutOfMemory;
  const size_t rounded = (size + hipcpu::detail::alignment - 1) / hipcpu::detail::alignment * hipcpu::detail::alignment;
  void* p = std::aligned_alloc(hipcpu::detail::alignment, rounded);
  if (p == nullptr) return hipErrorOutOfMemory;
  d.allocations[p] = size;
  d.in_use += size;
  *ptr = p;
  return hipSuccess;
}

hipError_t hipFree(void* ptr)
{
  ThreadState& t = mine();
  Device& d = device();
  std::lock_guard<std::mutex> l(d.m);
  d.calls++;
  // A failed free keeps the block (the caller may still read it) until the next reset.
  const hipError_t f = hipcpu::detail::take(t.fail_free, hipSuccess);
  if (f != hipSuccess) {
    if (d.allocations.count(ptr)) d.refused_frees.push_back(ptr);
    return f;
  }
  if (ptr == nullptr) return hipSuccess;
  const auto it = d.allocations.find(ptr);
  if (it == d.allocations.end()) return hipErrorInvalidValue;
  d.in_use -= it->second;
  d.allocations.erase(it);
  d.refused_frees.erase(std::remove(d.refused_frees.begin(), d.refused_frees.end(), ptr), d.refused_frees.end());
  std::free(ptr);
  return hipSuccess;
}

hipError_t hipMemcpy(void* dst, const void* src, size_t size, hipMemcpyKind kind)
{
  {
    ThreadState& t = mine();
    Device& d = device();
    std::lock_guard<std::mutex> l(d.m);
    d.calls++;
    const hipError_t f = hipcpu::detail::take(t.fail_memcpy, hipSuccess);
    if (f != hipSuccess) return f;
    const hipError_t p = hipcpu::detail::take_pending(t);
    if (p != hipSuccess) return p;
  }
  if (kind < hipMemcpyHostToHost || kind > hipMemcpyDefault) return hipErrorInvalidMemcpyDirection;
  if (size == 0) return hipSuccess;
  if (dst == nullptr || src == nullptr) return hipErrorInvalidValue;
  std::memmove(dst, src, size);
  return hipSuccess;
}

hipError_t hipMemset(void* dst, int value, size_t size)
{
  hipcpu::detail::count_call();
  if (size == 0) return hipSuccess;
  if (dst == nullptr) return hipErrorInvalidValue;
  std::memset(dst, value, size);
  return hipSuccess;
}

// A synchronisation waits for the calling thread's work only (each launch has ended
// when it returns) and reports that thread's pending error.
hipError_t hipDeviceSynchronize()
{
  ThreadState& t = mine();
  Device& d = device();
  std::lock_guard<std::mutex> l(d.m);
  d.calls++;
  const hipError_t f = hipcpu::detail::take(t.fail_sync, hipSuccess);
  if (f != hipSuccess) return f;
  if (t.fail_sync_later != hipSuccess) {
    if (t.sync_skip == 0) return hipcpu::detail::take(t.fail_sync_later, hipSuccess);
    t.sync_skip--;
  }
  return hipcpu::detail::take_pending(t);
}

hipError_t hipGetLastError()
{
  ThreadState& t = mine();
  Device& d = device();
  std::lock_guard<std::mutex> l(d.m);
  d.calls++;
  return hipcpu::detail::take_pending(t);
}

hipError_t hipPeekAtLastError()
{
  ThreadState& t = mine();
  Device& d = device();
  std::lock_guard<std::mutex> l(d.m);
  d.calls++;
  return t.pending;
}

namespace {

struct ErrorText {
  hipError_t code;
  const char* name;
  const char* text;
};

const ErrorText error_texts[] = {
  {hipSuccess, "hipSuccess", "no error"},
  {hipErrorInvalidValue, "hipErrorInvalidValue", "invalid argument"},
  {hipErrorOutOfMemory, "hipErrorOutOfMemory", "out of memory"},
  {hipErrorNotInitialized, "hipErrorNotInitialized", "initialization error"},
  {hipErrorInvalidConfiguration, "hipErrorInvalidConfiguration", "invalid configuration argument"},
  {hipErrorInvalidDevicePointer, "hipErrorInvalidDevicePointer", "invalid device pointer"},
  {hipErrorInvalidMemcpyDirection, "hipErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
  {hipErrorNoDevice, "hipErrorNoDevice", "no device is detected"},
  {hipErrorInvalidDevice, "hipErrorInvalidDevice", "invalid device ordinal"},
  {hipErrorIllegalAddress, "hipErrorIllegalAddress", "an illegal memory access was encountered"},
  {hipErrorLaunchOutOfResources, "hipErrorLaunchOutOfResources", "too many resources requested for launch"},
  {hipErrorLaunchFailure, "hipErrorLaunchFailure", "unspecified launch failure"},
  {hipErrorNotSupported, "hipErrorNotSupported", "operation not supported"},
  {hipErrorUnknown, "hipErrorUnknown", "unknown error"},
};

const ErrorText& error_text(hipError_t e)
{
  for (const ErrorText& t : error_texts) {
    if (t.code == e) return t;
  }
  return error_texts[sizeof(error_texts) / sizeof(error_texts[0]) - 1];
}

} // namespace

const char* hipGetErrorName(hipError_t error) { return error_text(error).name; }

const char* hipGetErrorString(hipError_t error) { return error_text(error).text; }
