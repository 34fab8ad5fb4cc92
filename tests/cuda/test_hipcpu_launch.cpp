// The HIP stand-in's kernel launches: every (block, thread) once with its indices,
// the device's refusals, kernel failures and the errors that pend after them.
#include <armadillo>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "cuda/DravelHip.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "hipcpu_test_fixture.h"

namespace {

// Each thread records where it ran: the linear thread id gets 1 added, and its slot
// the indices it saw.
struct Seen {
  // The order matches the braced initialiser in record: thread index, block index, block size,
  // grid size. Moving or inserting a field here shifts every later value without a compile error.
  uint32_t tx, ty, tz, bx, by, bz, dx, dy, dz, gx, gy, gz;
};

__global__ void record(unsigned int* hits, Seen* seen)
{
  // Blocks and threads are both numbered with x fastest, then y, then z. In a 3x2x2 grid, block
  // (2,1,1) is 2 + 3 * (1 + 2 * 1) = 11, the last of 12. The casts keep the products in 64 bits.
  const uint64_t block = blockIdx.x + uint64_t(gridDim.x) * (blockIdx.y + uint64_t(gridDim.y) * blockIdx.z);
  const uint64_t thread = threadIdx.x + uint64_t(blockDim.x) * (threadIdx.y + uint64_t(blockDim.y) * threadIdx.z);
  // With 4x3x2 blocks of 24 threads, thread 23 of block 11 gets 11 * 24 + 23 = 287, the last of
  // 288 slots.
  const uint64_t id = block * (uint64_t(blockDim.x) * blockDim.y * blockDim.z) + thread;
  // A plain increment is enough because each (block, thread) pair has its own slot. A pair that
  // runs twice leaves a count other than 1.
  hits[id]++;
  seen[id] = Seen{threadIdx.x, threadIdx.y, threadIdx.z, blockIdx.x, blockIdx.y, blockIdx.z,
                  blockDim.x, blockDim.y, blockDim.z, gridDim.x, gridDim.y, gridDim.z};
}

// The counter is atomic because every thread of the launch adds to the same one, possibly from
// several pool threads.
__global__ void count_calls(std::atomic<unsigned int>* n) { (*n)++; }

__global__ void throw_in_one_thread(unsigned int bad, float* out)
{
  const unsigned int id = blockIdx.x * blockDim.x + threadIdx.x;
  // A value of bad beyond the last id makes nothing throw, so the same kernel also serves as the
  // launch that succeeds. The throwing thread leaves its own slot unwritten.
  if (id == bad) throw std::runtime_error("out of range");
  out[id] = 1.0f;
}

// A kernel may change its by-value parameters: no other thread sees that.
__global__ void change_own_parameter(unsigned int n, unsigned int* out)
{
  const unsigned int id = blockIdx.x * blockDim.x + threadIdx.x;
  out[id] = n;
  // The parameter is cleared only after it has been stored. If threads shared one copy, a later
  // one would store 0 instead of the launched value.
  n = 0;
}

// A kernel whose block form marks its voxels differently from its threads.
__global__ void mark(unsigned int n, unsigned int* out)
{
  const unsigned int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id < n) out[id] = 1;
}

// One call covers a whole block: it loops over the thread indices itself and does not read
// threadIdx. It writes 2 or more where mark writes 1, so the output shows which of the two ran.
void mark_block(unsigned int n, unsigned int* out)
{
  for (unsigned int t = 0; t < blockDim.x; t++) {
    const unsigned int id = blockIdx.x * blockDim.x + t;
    if (id < n) out[id] = 2 + blockIdx.x;
  }
}

} // namespace

// A specialisation has to sit in a namespace enclosing hipcpu, so the unnamed namespace is closed
// around it. It must also come before anything that instantiates BlockForm<mark>.
template <>
struct hipcpu::BlockForm<mark> : std::true_type {
  static constexpr auto run = mark_block;
};

namespace {

__global__ void wait_at_barrier(float* x)
{
  x[threadIdx.x] = 1.0f;
  __syncthreads();
}

__global__ void mix(unsigned int n, const float* in, float* out)
{
  const unsigned int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= n) return;
  float v = in[id];
  // The index wraps at n: with n = 50000, id 49999 and i = 1 read in[6]. Threads read only in and
  // write only their own out slot, so the order in which they run cannot change a result.
  for (int i = 0; i < 20; i++) v = std::sin(v) * 1.7f + 0.3f * in[(id + 7u * i) % n];
  out[id] = v;
}

class HipcpuLaunch : public test_util::StandInTest {};

struct Shape {
  dim3 grid, block;
};

TEST_F(HipcpuLaunch, EveryBlockAndThreadRunsOnceWithItsIndicesOnAnyPoolSize)
{
  // The shapes run from a single thread to the full 1024 threads in a block, with y or z used in
  // the grid, the block or both, so a mix-up of axes shows.
  const Shape shapes[] = {
    {dim3(1), dim3(1)},          {dim3(7), dim3(128)},      {dim3(3, 2, 2), dim3(4, 3, 2)},
    {dim3(1, 5), dim3(1024)},    {dim3(2, 1, 3), dim3(1, 1, 64)}, {dim3(300), dim3(5, 7)},
  };
  for (unsigned pool : {1u, 3u, 8u}) {
    hipcpu::testing::SetPoolThreads(pool);
    for (const Shape& s : shapes) {
      const size_t nb = size_t(s.grid.x) * s.grid.y * s.grid.z, nt = size_t(s.block.x) * s.block.y * s.block.z;
      std::vector<unsigned int> hits(nb * nt, 0);
      std::vector<Seen> seen(nb * nt);
      hipLaunchKernelGGL(record, s.grid, s.block, 0, 0, hits.data(), seen.data());
      ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
      SCOPED_TRACE(testing::Message() << "pool " << pool << " grid " << s.grid.x << "x" << s.grid.y << "x"
                                      << s.grid.z << " block " << s.block.x << "x" << s.block.y << "x" << s.block.z);
      for (size_t id = 0; id < hits.size(); id++) {
        // This undoes the numbering in record. For grid 3x2x2 and block 4x3x2, id 100 splits into
        // block 4 and thread 4, which must have seen block (1,1,0) and thread (0,1,0).
        const size_t t = id % nt, b = id / nt;
        const Seen& v = seen[id];
        const bool right = hits[id] == 1 && v.tx == t % s.block.x && v.ty == (t / s.block.x) % s.block.y &&
                           v.tz == t / (size_t(s.block.x) * s.block.y) && v.bx == b % s.grid.x &&
                           v.by == (b / s.grid.x) % s.grid.y && v.bz == b / (size_t(s.grid.x) * s.grid.y) &&
                           v.dx == s.block.x && v.dy == s.block.y && v.dz == s.block.z && v.gx == s.grid.x &&
                           v.gy == s.grid.y && v.gz == s.grid.z;
        ASSERT_TRUE(right) << "thread " << id << " ran " << hits[id] << " times, saw thread (" << v.tx << ","
                           << v.ty << "," << v.tz << ") of block (" << v.bx << "," << v.by << "," << v.bz << ")";
      }
    }
  }
}

TEST_F(HipcpuLaunch, ResultsAreTheSameBitsOnOneThreeAndEightPoolThreads)
{
  const unsigned int n = 50000;
  std::vector<float> in(n);
  for (unsigned int i = 0; i < n; i++) in[i] = std::cos(0.001f * i);
  std::vector<std::vector<float>> out;
  for (unsigned pool : {1u, 3u, 8u}) {
    hipcpu::testing::SetPoolThreads(pool);
    out.emplace_back(n, -1.0f);
    // Rounding up gives 391 blocks, or 50048 threads; the last 48 have ids past the end and return
    // early.
    hipLaunchKernelGGL(mix, dim3(n / 128 + 1), dim3(128), 0, 0, n, in.data(), out.back().data());
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  }
  // The vectors are compared element by element with no tolerance, so any difference in rounding
  // fails.
  EXPECT_TRUE(out[0] == out[1]);
  EXPECT_TRUE(out[0] == out[2]);
}

TEST_F(HipcpuLaunch, EachArgumentIsEvaluatedOnceAndEachThreadGetsItsOwnCopy)
{
  unsigned int evaluated = 0;
  std::vector<unsigned int> out(256, 0);
  // One evaluation passes 1 + 41 = 42. A second would pass a different value or leave evaluated at
  // 2, and a shared parameter would put zeros in out.
  hipLaunchKernelGGL(change_own_parameter, dim3(2), dim3(128), 0, 0, ++evaluated + 41, out.data());
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  EXPECT_EQ(evaluated, 1u);
  for (unsigned int v : out) ASSERT_EQ(v, 42u);
}

TEST_F(HipcpuLaunch, RefusesWhatADeviceRefusesAndRunsNothing)
{
  struct Case {
    const char* what;
    dim3 grid, block;
    size_t shmem;
    hipError_t expected;
  };
  // Refused cases sit just past a limit where there is one, as with 65537 bytes of shared memory.
  // The 32x32x2 block has small sides but 2048 threads in all, so the product must be checked too.
  const Case cases[] = {
    {"zero grid x", dim3(0), dim3(128), 0, hipErrorInvalidConfiguration},
    {"zero grid z", dim3(1, 1, 0), dim3(128), 0, hipErrorInvalidConfiguration},
    {"zero block y", dim3(1), dim3(128, 0), 0, hipErrorInvalidConfiguration},
    {"1025 threads in x", dim3(1), dim3(1025), 0, hipErrorInvalidConfiguration},
    {"2048 threads in all", dim3(1), dim3(32, 32, 2), 0, hipErrorInvalidConfiguration},
    {"grid y 65536", dim3(1, 65536), dim3(1), 0, hipErrorInvalidConfiguration},
    {"grid z 65536", dim3(1, 1, 65536), dim3(1), 0, hipErrorInvalidConfiguration},
    {"shared memory over 64 KiB", dim3(1), dim3(1), 65537, hipErrorInvalidConfiguration},
    {"1024 threads", dim3(2), dim3(1024), 0, hipSuccess},
    {"grid z 65535", dim3(1, 1, 65535), dim3(1), 0, hipSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<unsigned int> n{0};
    hipLaunchKernelGGL(count_calls, c.grid, c.block, c.shmem, 0, &n);
    // Reading the error also clears it, so each case starts with none pending.
    EXPECT_EQ(hipGetLastError(), c.expected);
    const size_t all = size_t(c.grid.x) * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z;
    // The count is read with no synchronise before it, which relies on a launch having finished
    // when it returns. The 1024-thread case expects 2 * 1024 = 2048 calls, and a refused launch
    // expects none.
    EXPECT_EQ(n.load(), c.expected == hipSuccess ? all : 0u);
  }
}

TEST_F(HipcpuLaunch, AnExceptionLeavingAKernelIsALaunchFailure)
{
  for (unsigned pool : {1u, 8u}) {
    hipcpu::testing::SetPoolThreads(pool);
    std::vector<float> out(1280, 0.0f);
    // Id 300 is thread 44 of block 2, so the exception comes from the middle of the grid.
    hipLaunchKernelGGL(throw_in_one_thread, dim3(10), dim3(128), 0, 0, 300u, out.data());
    EXPECT_EQ(hipDeviceSynchronize(), hipErrorLaunchFailure);
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
    // The next launch runs as usual.
    hipLaunchKernelGGL(throw_in_one_thread, dim3(10), dim3(128), 0, 0, 5000u, out.data());
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
    // Id 5000 lies outside the 1280 threads, so nothing throws this time. Slot 300 is the one the
    // failed launch could not write, so 1 there proves that the second launch ran.
    EXPECT_EQ(out[300], 1.0f);
  }
}

TEST_F(HipcpuLaunch, AKernelThatWaitsAtABarrierFailsToLaunch)
{
  std::atomic<unsigned int> n{0};
  hipLaunchKernelGGL(count_calls, dim3(1), dim3(1), 0, 0, &n);
  // An ordinary launch succeeds first, so the failure below belongs to the barrier kernel and not
  // to an earlier error.
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  std::vector<float> x(4, 0.0f);
  hipLaunchKernelGGL(wait_at_barrier, dim3(1), dim3(4), 0, 0, x.data());
  EXPECT_EQ(hipDeviceSynchronize(), hipErrorLaunchFailure);
}

// An error pends until the first of these reads it; hipPeekAtLastError leaves it there.
TEST_F(HipcpuLaunch, AnErrorPendsUntilSynchroniseCopyOrGetLastErrorReadsIt)
{
  struct Reader {
    const char* name;
    hipError_t (*read)();
  };
  // These are static because the readers are plain function pointers, and a lambda that captures
  // locals does not convert to one.
  static float a = 1.0f, b = 0.0f;
  const Reader readers[] = {
    {"hipDeviceSynchronize", [] { return hipDeviceSynchronize(); }},
    {"hipMemcpy", [] { return hipMemcpy(&b, &a, sizeof(float), hipMemcpyHostToDevice); }},
    {"hipGetLastError", [] { return hipGetLastError(); }},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    std::atomic<unsigned int> n{0};
    hipLaunchKernelGGL(count_calls, dim3(0), dim3(1), 0, 0, &n);
    // A second failure does not replace the first.
    hipLaunchKernelGGL(throw_in_one_thread, dim3(1), dim3(1), 0, 0, 0u, &a);
    // The second launch throws and would give hipErrorLaunchFailure, so seeing the configuration
    // error shows that the first was kept. Peeking twice shows that a peek does not clear it.
    EXPECT_EQ(hipPeekAtLastError(), hipErrorInvalidConfiguration);
    EXPECT_EQ(hipPeekAtLastError(), hipErrorInvalidConfiguration);
    EXPECT_EQ(r.read(), hipErrorInvalidConfiguration);
    EXPECT_EQ(hipPeekAtLastError(), hipSuccess);
    // The first read took the error away, so the same call now reports its own success.
    EXPECT_EQ(r.read(), hipSuccess);
  }
}

namespace named {
// One name is the start of the other, so counting by prefix or substring would mix the two up.
__global__ void Wir(std::atomic<unsigned int>* n) { (*n)++; }
__global__ void Wirty(std::atomic<unsigned int>* n) { (*n)++; }
} // namespace named

TEST_F(HipcpuLaunch, LaunchesAreCountedPerKernelNameUntilReset)
{
  std::atomic<unsigned int> n{0};
  hipLaunchKernelGGL(named::Wir, dim3(2), dim3(3), 0, 0, &n);
  hipLaunchKernelGGL(named::Wirty, dim3(1), dim3(1), 0, 0, &n);
  hipLaunchKernelGGL(static_cast<void (*)(std::atomic<unsigned int>*)>(named::Wirty), dim3(1), dim3(1), 0, 0, &n);
  // The three launches run 2 * 3 + 1 + 1 = 8 threads.
  EXPECT_EQ(n.load(), 8u);
  EXPECT_EQ(hipcpu::testing::Launches("Wir"), 1u);  // one launch, whatever its grid
  // Both launches count under this name, the one through a cast included. A name matches with or
  // without its namespace, but a mere tail such as "irty" does not.
  EXPECT_EQ(hipcpu::testing::Launches("named::Wirty"), 2u);
  EXPECT_EQ(hipcpu::testing::Launches("irty"), 0u);
  hipcpu::testing::Reset();
  EXPECT_EQ(hipcpu::testing::Launches("Wir"), 0u);
}

} // namespace

// With dynamic shared memory too: the block form takes the block, else its threads
// run as fibers.
TEST_F(HipcpuLaunch, AKernelWithABlockFormRunsThroughItUnlessSwitchedOff)
{
  const unsigned int n = 300;  // a partial third block
  std::vector<unsigned int> out(n, 0);
  size_t shmem = 0;
  // The lambda captures shmem by reference, so each run uses the size set by the loop. An ASSERT
  // in here leaves only the lambda, not the test.
  auto run = [&] {
    // Clearing first keeps marks of an earlier run from passing for this one's.
    std::fill(out.begin(), out.end(), 0u);
    hipLaunchKernelGGL(mark, dim3(3), dim3(128), shmem, 0, n, out.data());
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  };
  for (const size_t bytes : {size_t(0), size_t(64)}) {
    for (unsigned int pool : {1u, 8u}) {
      SCOPED_TRACE(testing::Message() << "shared " << bytes << ", pool " << pool);
      shmem = bytes;
      hipcpu::testing::SetPoolThreads(pool);
      run();
      // Block 0 holds 2, block 1 holds 3, and elements 256 to 299 hold 4.
      for (unsigned int i = 0; i < n; i++) ASSERT_EQ(out[i], 2 + i / 128) << i;
      hipcpu::testing::SetBlockForms(false);
      run();
      for (unsigned int i = 0; i < n; i++) ASSERT_EQ(out[i], 1u) << i;
      hipcpu::testing::Reset();  // back to the block forms
      run();
      EXPECT_EQ(out[n - 1], 4u);
    }
  }
}
