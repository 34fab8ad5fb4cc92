// The HIP stand-in used from several host threads at once: each thread's pending
// error and armed failures are its own, a reset clears every thread's, and launches
// issued together share the pool without changing what any of them computes.
#include <armadillo>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cuda/DravelHip.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "hipcpu_test_fixture.h"

namespace {

__global__ void mix(unsigned int n, float seed, const float* in, float* out)
{
  const unsigned int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= n) return;
  float v = in[id] + seed;
  for (int i = 0; i < 20; i++) v = std::sin(v) * 1.7f + 0.3f * in[(id + 7u * i) % n];
  out[id] = v;
}

__global__ void count_hits(unsigned int n, unsigned int* hits)
{
  const unsigned int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id < n) hits[id]++;
}

__global__ void throw_in_block(unsigned int bad, float* out)
{
  if (blockIdx.x == bad) throw std::runtime_error("out of range");
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1.0f;
}

// A hand-over between the caller and one other host thread: the other thread runs
// its first part, then the caller its own, then the other thread its second.
void in_turns(const std::function<void()>& theirs_first, const std::function<void()>& mine,
              const std::function<void()>& theirs_then)
{
  std::mutex m;
  std::condition_variable cv;
  int stage = 0;
  std::thread t([&] {
    theirs_first();
    {
      std::lock_guard<std::mutex> l(m);
      stage = 1;
    }
    cv.notify_all();
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return stage == 2; });
    l.unlock();
    theirs_then();
  });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return stage == 1; });
  }
  mine();
  {
    std::lock_guard<std::mutex> l(m);
    stage = 2;
  }
  cv.notify_all();
  t.join();
}

class HipcpuHostThreads : public test_util::StandInTest {};

TEST_F(HipcpuHostThreads, APendingErrorBelongsToTheThreadWhoseLaunchFailed)
{
  std::vector<unsigned int> hits(10, 0);
  hipError_t theirs_before = hipSuccess, theirs_after = hipSuccess, mine_seen = hipErrorUnknown;
  in_turns([&] {
             hipLaunchKernelGGL(count_hits, dim3(0), dim3(1), 0, 0, 10u, hits.data());
             theirs_before = hipPeekAtLastError();
           },
           [&] { mine_seen = hipDeviceSynchronize(); },
           [&] { theirs_after = hipGetLastError(); });
  EXPECT_EQ(theirs_before, hipErrorInvalidConfiguration);
  EXPECT_EQ(mine_seen, hipSuccess);
  EXPECT_EQ(theirs_after, hipErrorInvalidConfiguration);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
}

// A failure armed on one thread fires on that thread's next call, whichever thread
// calls the function first.
TEST_F(HipcpuHostThreads, AnArmedFailureFiresOnlyOnTheThreadThatArmedIt)
{
  struct Hook {
    const char* name;
    std::function<void()> arm;
    std::function<bool()> call_succeeds;
  };
  const Hook hooks[] = {
    {"malloc", [] { hipcpu::testing::FailNextMalloc(hipErrorOutOfMemory); },
     [] {
       void* p = nullptr;
       const hipError_t e = hipMalloc(&p, 64);
       if (e == hipSuccess) (void)hipFree(p);
       return e == hipSuccess;
     }},
    {"synchronize after 1", [] { hipcpu::testing::FailDeviceSynchronizeAfter(1, hipErrorIllegalAddress); },
     [] { return hipDeviceSynchronize() == hipSuccess && hipDeviceSynchronize() == hipSuccess; }},
    {"ssyrk", [] { hipcpu::testing::FailNextBlasSsyrk(HIPBLAS_STATUS_EXECUTION_FAILED); },
     [] {
       hipblasHandle_t h = nullptr;
       if (hipblasCreate(&h) != HIPBLAS_STATUS_SUCCESS) return false;
       const float a[2] = {1.0f, 2.0f}, alpha = 1.0f, beta = 0.0f;
       float c = 0.0f;
       const hipblasStatus_t s =
         hipblasSsyrk(h, HIPBLAS_FILL_MODE_LOWER, HIPBLAS_OP_T, 1, 2, &alpha, a, 2, &beta, &c, 1);
       (void)hipblasDestroy(h);
       return s == HIPBLAS_STATUS_SUCCESS && c == 5.0f;
     }},
  };
  for (const Hook& h : hooks) {
    SCOPED_TRACE(h.name);
    bool theirs = false;
    in_turns([&] {}, [&] { h.arm(); }, [&] { theirs = h.call_succeeds(); });
    const bool mine = h.call_succeeds();
    EXPECT_TRUE(theirs);
    EXPECT_FALSE(mine);
    EXPECT_TRUE(h.call_succeeds());
  }
}

TEST_F(HipcpuHostThreads, ResetClearsTheErrorsAndFailuresOfEveryThread)
{
  std::vector<unsigned int> hits(10, 0);
  hipError_t pending = hipErrorUnknown, copy = hipErrorUnknown;
  float a = 1.0f, b = 0.0f;
  in_turns([&] {
             hipLaunchKernelGGL(count_hits, dim3(0), dim3(1), 0, 0, 10u, hits.data());
             hipcpu::testing::FailNextMemcpy(hipErrorInvalidValue);
           },
           [&] { hipcpu::testing::Reset(); },
           [&] {
             pending = hipPeekAtLastError();
             copy = hipMemcpy(&b, &a, sizeof(float), hipMemcpyHostToDevice);
           });
  EXPECT_EQ(pending, hipSuccess);
  EXPECT_EQ(copy, hipSuccess);
  EXPECT_EQ(b, 1.0f);
}

// The device reports one compute unit per pool thread: the program runs as many host
// threads (streams) as that.
TEST_F(HipcpuHostThreads, TheDeviceHasOneComputeUnitPerPoolThread)
{
  for (unsigned pool : {1u, 3u, 8u}) {
    hipcpu::testing::SetPoolThreads(pool);
    hipDeviceProp_t prop;
    ASSERT_EQ(hipGetDeviceProperties(&prop, 0), hipSuccess);
    EXPECT_EQ(prop.multiProcessorCount, static_cast<int>(pool));
  }
}

// Eight host threads launch at once, many times over: every launch gives the bits it
// gives alone, every thread of it runs once, and one failing launch fails only its
// own thread.
TEST_F(HipcpuHostThreads, LaunchesFromManyThreadsGiveTheBitsOfLoneLaunches)
{
  const unsigned int n = 20000, nhost = 8, rounds = 6;
  std::vector<float> in(n);
  for (unsigned int i = 0; i < n; i++) in[i] = std::cos(0.001f * static_cast<float>(i));
  hipcpu::testing::SetPoolThreads(1);
  std::vector<std::vector<float>> alone(nhost, std::vector<float>(n));
  for (unsigned int h = 0; h < nhost; h++) {
    hipLaunchKernelGGL(mix, dim3(n / 128 + 1), dim3(128), 0, 0, n, 0.1f * static_cast<float>(h), in.data(),
                       alone[h].data());
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  }
  for (unsigned pool : {1u, 3u, 8u}) {
    SCOPED_TRACE(testing::Message() << "pool " << pool);
    hipcpu::testing::SetPoolThreads(pool);
    std::vector<std::vector<float>> out(nhost, std::vector<float>(n, -1.0f));
    std::vector<std::vector<unsigned int>> hits(nhost, std::vector<unsigned int>(n, 0));
    std::vector<hipError_t> good(nhost, hipErrorUnknown), bad(nhost, hipErrorUnknown);
    std::atomic<unsigned int> ready{0};
    std::vector<std::thread> threads;
    for (unsigned int h = 0; h < nhost; h++) {
      threads.emplace_back([&, h] {
        ready++;
        while (ready.load() < nhost) std::this_thread::yield();
        std::vector<float> scratch(64 * 128);
        for (unsigned int r = 0; r < rounds; r++) {
          // Thread 3 has a launch fail in each round; the others' stay clean.
          if (h == 3) hipLaunchKernelGGL(throw_in_block, dim3(64), dim3(128), 0, 0, 40u, scratch.data());
          if (h == 3) bad[h] = hipGetLastError();
          hipLaunchKernelGGL(mix, dim3(n / 128 + 1), dim3(128), 0, 0, n, 0.1f * static_cast<float>(h), in.data(),
                             out[h].data());
          hipLaunchKernelGGL(count_hits, dim3(n / 64 + 1), dim3(64), 0, 0, n, hits[h].data());
        }
        good[h] = hipDeviceSynchronize();
      });
    }
    for (std::thread& t : threads) t.join();
    for (unsigned int h = 0; h < nhost; h++) {
      EXPECT_EQ(good[h], hipSuccess) << h;
      EXPECT_TRUE(out[h] == alone[h]) << h;
      EXPECT_EQ(std::count(hits[h].begin(), hits[h].end(), rounds), static_cast<long>(n)) << h;
    }
    EXPECT_EQ(bad[3], hipErrorLaunchFailure);
  }
}

} // namespace
