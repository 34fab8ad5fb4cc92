// Block threads as fibers (Boost.Context) on one host thread. The host side runs the
// threads in turn; each runs until it reaches a barrier or returns. When a sweep is
// over, every thread still running waits at the barrier, so the barrier opens and the
// next sweep resumes them.
#include "cuda/hipcpu/hipcpu_fibers.h"

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define HIPCPU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HIPCPU_ASAN 1
#endif
#endif

#ifdef HIPCPU_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace ctx = boost::context;

namespace hipcpu {
namespace fibers {
namespace {

// Frames are larger under the address sanitizer.
#ifdef HIPCPU_ASAN
constexpr std::size_t stack_size = 512 * 1024;
#else
constexpr std::size_t stack_size = 128 * 1024;
#endif

// Stacks are mapped once per host thread and handed out again for later blocks:
// mapping a guarded stack per device thread would cost more than the kernel.
struct StackPool {
  ctx::protected_fixedsize_stack maker{stack_size};
  std::vector<ctx::stack_context> free;
  ~StackPool()
  {
    for (ctx::stack_context& s : free) maker.deallocate(s);
  }
};
thread_local StackPool stack_pool;
// The stack handed out last: the sanitizer is told each thread's stack bounds.
thread_local ctx::stack_context last_stack;

class PooledStack
{
public:
  ctx::stack_context allocate()
  {
    if (stack_pool.free.empty()) {
      last_stack = stack_pool.maker.allocate();
    } else {
      last_stack = stack_pool.free.back();
      stack_pool.free.pop_back();
    }
    return last_stack;
  }
  void deallocate(ctx::stack_context& s) noexcept
  {
    try {
      stack_pool.free.push_back(s);
    } catch (...) {
      stack_pool.maker.deallocate(s);
    }
  }
};

// Thrown at a barrier into the threads still waiting when another thread of the
// block failed, so that their stacks unwind before the block is given up.
struct BlockAborted {};

struct Thread {
  dim3 idx;
  ctx::fiber self;   // resumed by the host side
  ctx::fiber host;   // resumed by the thread to go back to the host side
  bool done = false;
  void* fake_stack = nullptr;
  const void* stack_bottom = nullptr;
  std::size_t stack_bytes = 0;
};

struct Block {
  std::vector<Thread> threads;
  Thread* current = nullptr;
  std::exception_ptr error;
  bool aborting = false;
  void* shared = nullptr;
  // The host stack, as the sanitizer reports it when a thread first starts.
  const void* host_bottom = nullptr;
  std::size_t host_bytes = 0;
  void* host_fake_stack = nullptr;
};

thread_local Block* running = nullptr;

// Sanitizer bookkeeping around every switch of stacks.
inline void enter_thread_stack(Block& b, Thread& t)
{
#ifdef HIPCPU_ASAN
  __sanitizer_start_switch_fiber(&b.host_fake_stack, t.stack_bottom, t.stack_bytes);
#else
  (void)b;
  (void)t;
#endif
}
inline void back_on_host_stack(Block& b)
{
#ifdef HIPCPU_ASAN
  __sanitizer_finish_switch_fiber(b.host_fake_stack, nullptr, nullptr);
#else
  (void)b;
#endif
}
inline void thread_started(Block& b)
{
#ifdef HIPCPU_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &b.host_bottom, &b.host_bytes);
#else
  (void)b;
#endif
}
inline void leave_thread_stack(Block& b, Thread& t, bool for_good)
{
#ifdef HIPCPU_ASAN
  __sanitizer_start_switch_fiber(for_good ? nullptr : &t.fake_stack, b.host_bottom, b.host_bytes);
#else
  (void)b;
  (void)t;
  (void)for_good;
#endif
}
inline void resumed_on_thread_stack(Thread& t)
{
#ifdef HIPCPU_ASAN
  __sanitizer_finish_switch_fiber(t.fake_stack, nullptr, nullptr);
#else
  (void)t;
#endif
}

void resume(Block& b, Thread& t)
{
  b.current = &t;
  threadIdx = t.idx;
  enter_thread_stack(b, t);
  t.self = std::move(t.self).resume();
  back_on_host_stack(b);
}

} // namespace

void run_block(const dim3& block, size_t shmem, ThreadBody body, const void* call)
{
  if (running) throw std::logic_error("hipcpu: a block with barriers cannot start inside another block");
  const std::size_t n = std::size_t(block.x) * block.y * block.z;

  // Exactly shmem bytes, so that a read past the end is caught by the sanitizers;
  // NaN floats, so that a value read before it was written shows in the results.
  std::unique_ptr<unsigned char[]> shared(shmem ? new unsigned char[shmem] : nullptr);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t i = 0; i + sizeof(float) <= shmem; i += sizeof(float)) std::memcpy(&shared[i], &nan, sizeof(float));
  for (std::size_t i = shmem - shmem % sizeof(float); i < shmem; i++) shared[i] = 0xff;

  Block b;
  b.shared = shared.get();
  b.threads.resize(n);
  std::size_t t = 0;
  for (uint32_t z = 0; z < block.z; z++)
    for (uint32_t y = 0; y < block.y; y++)
      for (uint32_t x = 0; x < block.x; x++) b.threads[t++].idx = dim3(x, y, z);

  PooledStack stacks;
  for (Thread& th : b.threads) {
    Thread* tp = &th;
    Block* bp = &b;
    th.self = ctx::fiber(std::allocator_arg, stacks, [tp, bp, body, call](ctx::fiber&& host) {
      thread_started(*bp);
      tp->host = std::move(host);
      try {
        body(call);
      } catch (const BlockAborted&) {
      } catch (...) {
        if (!bp->error) bp->error = std::current_exception();
      }
      tp->done = true;
      leave_thread_stack(*bp, *tp, true);
      return std::move(tp->host);
    });
    th.stack_bottom = static_cast<char*>(last_stack.sp) - last_stack.size;
    th.stack_bytes = last_stack.size;
  }

  struct Running {
    explicit Running(Block* b) { running = b; }
    ~Running() { running = nullptr; }
  } guard(&b);

  // Each sweep runs every live thread to its next barrier (or its end); after it,
  // all live threads wait, and the next sweep lets them through.
  std::size_t live = n;
  while (live > 0) {
    for (Thread& th : b.threads) {
      if (th.done) continue;
      resume(b, th);
      if (th.done) live--;
      if (b.error && !b.aborting) b.aborting = true;
    }
  }
  threadIdx = dim3(0, 0, 0);
  if (b.error) std::rethrow_exception(b.error);
}

bool active() { return running != nullptr; }

void syncthreads()
{
  Block* b = running;
  if (!b) throw std::logic_error("__syncthreads in a launch without block memory");
  Thread& t = *b->current;
  leave_thread_stack(*b, t, false);
  t.host = std::move(t.host).resume();
  resumed_on_thread_stack(t);
  if (b->aborting) throw BlockAborted();
}

void* dynamic_shared() { return running ? running->shared : nullptr; }

} // namespace fibers
} // namespace hipcpu
