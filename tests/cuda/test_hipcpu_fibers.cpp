// Barriers and block memory of the HIP stand-in: a launch with dynamic shared memory
// runs each block's threads as fibers, a barrier opens when every thread that has
// not returned waits, and block memory is exactly the bytes asked for, NaN-filled.
#include <gtest/gtest.h>

#include <armadillo>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "cuda/DravelHip.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "hipcpu_test_fixture.h"

namespace {

class HipcpuFibers : public test_util::StandInTest {};

// Tree sum of one value per thread in block memory, the way a block reduces a norm:
// threads at or beyond `live` return at once and never reach a barrier.
__global__ void tree_sum(const float* in, unsigned int live, float* out)
{
  HIP_DYNAMIC_SHARED(float, scr);
  const unsigned int id = threadIdx.x;
  if (id >= live) return;
  const unsigned int nt = live < blockDim.x ? live : blockDim.x;
  scr[id] = in[blockIdx.x * live + id];
  __syncthreads();
  unsigned int npt = 1;
  while (npt < nt) npt <<= 1;
  unsigned int s = npt / 2;
  if (id < s && id + s < nt) scr[id] += scr[id + s];
  __syncthreads();
  for (s >>= 1; s > 0; s >>= 1) {
    if (id < s) scr[id] += scr[id + s];
    __syncthreads();
  }
  if (id == 0) out[blockIdx.x] = scr[0];
}

TEST_F(HipcpuFibers, TreeSumsWithEarlyReturnsEqualTheSerialSum)
{
  struct Case {
    unsigned int threads, live;
  };
  // Integers: every order of addition gives the same float, so any difference is a
  // value lost or added twice at a barrier.
  const Case cases[] = {{48, 48}, {128, 128}, {128, 48}, {128, 5}, {48, 1}, {128, 127}};
  for (unsigned int pool : {1u, 8u}) {
    hipcpu::testing::SetPoolThreads(pool);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.live << " live, pool " << pool);
      const unsigned int nblocks = 20;
      std::vector<float> in(nblocks * c.live);
      for (size_t i = 0; i < in.size(); i++) in[i] = float((i * 7919) % 1000);
      std::vector<float> out(nblocks, -1.0f);
      hipLaunchKernelGGL(tree_sum, dim3(nblocks), dim3(c.threads), c.threads * sizeof(float), 0, in.data(), c.live,
                         out.data());
      ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
      for (unsigned int b = 0; b < nblocks; b++) {
        const float serial = std::accumulate(in.begin() + b * c.live, in.begin() + (b + 1) * c.live, 0.0f);
        EXPECT_EQ(out[b], serial) << "block " << b;
      }
    }
  }
}

// Every thread writes, waits, then reads its neighbour: without a barrier that
// opens only when all have written, some read the NaN the memory starts with.
__global__ void rotate_through_shared(unsigned int rounds, float* out)
{
  HIP_DYNAMIC_SHARED(float, s);
  const unsigned int id = threadIdx.x, n = blockDim.x;
  float v = float(id);
  for (unsigned int r = 0; r < rounds; r++) {
    s[id] = v;
    __syncthreads();
    v = s[(id + 1) % n];
    __syncthreads();
  }
  out[blockIdx.x * n + id] = v;
}

TEST_F(HipcpuFibers, ABarrierHoldsEveryThreadUntilAllHaveArrived)
{
  const unsigned int n = 96, rounds = 5, nblocks = 3;
  std::vector<float> out(n * nblocks, -1.0f);
  hipLaunchKernelGGL(rotate_through_shared, dim3(nblocks), dim3(n), n * sizeof(float), 0, rounds, out.data());
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  for (unsigned int b = 0; b < nblocks; b++)
    for (unsigned int id = 0; id < n; id++) EXPECT_EQ(out[b * n + id], float((id + rounds) % n)) << id;
}

// Thread 0 records the block memory's first bytes before anybody writes; each
// thread also records the shared pointer, which must be the same for the block.
__global__ void look_at_block_memory(std::uintptr_t* where, float* first)
{
  HIP_DYNAMIC_SHARED(float, s);
  where[blockIdx.x * blockDim.x + threadIdx.x] = reinterpret_cast<std::uintptr_t>(s);
  if (threadIdx.x == 0) {
    first[2 * blockIdx.x] = s[0];
    first[2 * blockIdx.x + 1] = s[2];
  }
  __syncthreads();
  s[threadIdx.x] = 1.0f;
}

TEST_F(HipcpuFibers, BlockMemoryIsNaNFilledAndSharedByTheBlockOnly)
{
  const unsigned int n = 4, nblocks = 6;
  std::vector<std::uintptr_t> where(n * nblocks, 0);
  std::vector<float> first(2 * nblocks, 0.0f);
  hipLaunchKernelGGL(look_at_block_memory, dim3(nblocks), dim3(n), 3 * sizeof(float) + 2 + sizeof(float), 0,
                     where.data(), first.data());
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  for (unsigned int b = 0; b < nblocks; b++) {
    EXPECT_TRUE(std::isnan(first[2 * b])) << b;
    EXPECT_TRUE(std::isnan(first[2 * b + 1])) << b;
    for (unsigned int t = 1; t < n; t++) EXPECT_EQ(where[b * n + t], where[b * n]) << b << " " << t;
  }
}

__global__ void throw_while_others_wait(unsigned int bad, float* out)
{
  HIP_DYNAMIC_SHARED(float, s);
  s[threadIdx.x] = 0.0f;
  if (threadIdx.x == bad) throw std::runtime_error("a failing thread");
  __syncthreads();
  __syncthreads();
  out[threadIdx.x] = 1.0f;
}

// A failing thread ends its block (the others are released from their barrier,
// not left waiting) and the launch reports a launch failure; the next launch runs.
TEST_F(HipcpuFibers, AThreadThatThrowsFailsTheLaunchWithoutHangingTheBlock)
{
  for (unsigned int bad : {0u, 31u, 63u}) {
    SCOPED_TRACE(bad);
    std::vector<float> out(64, 0.0f);
    hipLaunchKernelGGL(throw_while_others_wait, dim3(2), dim3(64), 64 * sizeof(float), 0, bad, out.data());
    EXPECT_EQ(hipDeviceSynchronize(), hipErrorLaunchFailure);
    for (float v : out) EXPECT_EQ(v, 0.0f);
  }
  std::vector<float> out(64, 0.0f);
  hipLaunchKernelGGL(throw_while_others_wait, dim3(2), dim3(64), 64 * sizeof(float), 0, 100u, out.data());
  EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
  for (float v : out) EXPECT_EQ(v, 1.0f);
}

__global__ void barrier_with_static_memory(float* out)
{
  __shared__ float s[4];
  s[threadIdx.x] = float(threadIdx.x);
  __syncthreads();
  out[threadIdx.x] = s[3 - threadIdx.x];
}

// A launch that asks for no block memory has no barrier: the device would have been
// told the kernel needs none.
TEST_F(HipcpuFibers, ABarrierInALaunchWithoutBlockMemoryFailsIt)
{
  std::vector<float> out(4, -1.0f);
  hipLaunchKernelGGL(barrier_with_static_memory, dim3(1), dim3(4), 0, 0, out.data());
  EXPECT_EQ(hipDeviceSynchronize(), hipErrorLaunchFailure);
  hipLaunchKernelGGL(barrier_with_static_memory, dim3(1), dim3(4), 4, 0, out.data());
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  EXPECT_EQ(out, (std::vector<float>{3.0f, 2.0f, 1.0f, 0.0f}));
}

} // namespace
