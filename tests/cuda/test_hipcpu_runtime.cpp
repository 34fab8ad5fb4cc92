// The HIP stand-in's runtime calls: device memory against the fake size, copies,
// the device's properties, status names and the failure hooks.
#include <armadillo>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cuda/DravelHip.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "hipcpu_test_fixture.h"

namespace {

__global__ void nothing() {}

class HipcpuRuntime : public test_util::StandInTest {};

TEST_F(HipcpuRuntime, MallocCountsAgainstTheDeviceSizeAndFreeGivesItBack)
{
  hipcpu::testing::SetDeviceMemorySize(1000);
  const size_t before = hipcpu::testing::DeviceMemoryInUse();
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(hipMalloc(&a, 600), hipSuccess);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(hipcpu::testing::DeviceMemoryInUse(), before + 600);
  // 600 + 401 is one byte over the 1000 of the device, while the 400 asked for next fills it
  // exactly.
  EXPECT_EQ(hipMalloc(&b, 401), hipErrorOutOfMemory);
  EXPECT_EQ(b, nullptr);
  ASSERT_EQ(hipMalloc(&b, 400), hipSuccess);
  // The memory is usable as host memory, end to end.
  std::memset(a, 7, 600);
  std::memset(b, 9, 400);
  EXPECT_EQ(hipFree(a), hipSuccess);
  // The 400 bytes are still held, so this fits only if the free gave back all 600.
  EXPECT_EQ(hipMalloc(&a, 600), hipSuccess);
  EXPECT_EQ(hipFree(a), hipSuccess);
  EXPECT_EQ(hipFree(b), hipSuccess);
  EXPECT_EQ(hipcpu::testing::DeviceMemoryInUse(), before);
  // One allocation larger than the device never fits.
  EXPECT_EQ(hipMalloc(&a, 1001), hipErrorOutOfMemory);
}

TEST_F(HipcpuRuntime, MallocOfZeroBytesGivesNullAndFreeingUnknownPointersFails)
{
  // A non-null start value shows that the call itself writes the null.
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(hipMalloc(&p, 0), hipSuccess);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(hipFree(nullptr), hipSuccess);
  int host = 0;
  EXPECT_EQ(hipFree(&host), hipErrorInvalidValue);
  float* f = nullptr;
  ASSERT_EQ(hipMalloc(&f, 16 * sizeof(float)), hipSuccess);
  // Only the address that hipMalloc returned can be freed. The refusal leaves the block allocated,
  // so the proper free after it succeeds, and a second free of the same address is refused.
  EXPECT_EQ(hipFree(f + 1), hipErrorInvalidValue);
  EXPECT_EQ(hipFree(f), hipSuccess);
  EXPECT_EQ(hipFree(f), hipErrorInvalidValue);
}

TEST_F(HipcpuRuntime, DeviceSizeAndPoolSizeComeFromTheEnvironment)
{
  ::setenv("HIPCPU_DEVICE_MEMORY", "123456", 1);
  ::setenv("HIPCPU_THREADS", "3", 1);
  // The variables take effect at a reset, so they must be set before it. The second reset, after
  // they are removed, brings back the default size and keeps these values from later tests.
  hipcpu::testing::Reset();
  hipDeviceProp_t p;
  ASSERT_EQ(hipGetDeviceProperties(&p, 0), hipSuccess);
  EXPECT_EQ(p.totalGlobalMem, 123456u);
  EXPECT_EQ(hipcpu::testing::PoolThreads(), 3u);
  ::unsetenv("HIPCPU_DEVICE_MEMORY");
  ::unsetenv("HIPCPU_THREADS");
  hipcpu::testing::Reset();
  ASSERT_EQ(hipGetDeviceProperties(&p, 0), hipSuccess);
  // The cast comes before the shift because 4 << 30 does not fit in a 32-bit int.
  EXPECT_EQ(p.totalGlobalMem, size_t(4) << 30);
}

TEST_F(HipcpuRuntime, PropertiesAreThoseOfOneDeviceWith1024ThreadsAnd64KiBShared)
{
  int n = 0, d = -1;
  EXPECT_EQ(hipGetDeviceCount(&n), hipSuccess);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(hipSetDevice(0), hipSuccess);
  EXPECT_EQ(hipSetDevice(1), hipErrorInvalidDevice);
  // The refused hipSetDevice(1) must leave device 0 current; d starts at -1, so the 0 has to come
  // from this call.
  EXPECT_EQ(hipGetDevice(&d), hipSuccess);
  EXPECT_EQ(d, 0);
  hipDeviceProp_t p;
  ASSERT_EQ(hipGetDeviceProperties(&p, 0), hipSuccess);
  EXPECT_EQ(p.maxThreadsPerBlock, 1024);
  EXPECT_EQ(p.sharedMemPerBlock, 65536u);
  // Entries 1 and 2 are the y and z limits; a launch with 65536 blocks along either is refused.
  EXPECT_EQ(p.maxGridSize[1], 65535);
  EXPECT_EQ(p.maxGridSize[2], 65535);
  EXPECT_EQ(hipGetDeviceProperties(&p, 1), hipErrorInvalidDevice);
}

TEST_F(HipcpuRuntime, CopiesCheckTheirDirectionAndPointers)
{
  const std::vector<float> h{1.5f, -2.0f, 3.25f};
  float* d = nullptr;
  ASSERT_EQ(hipMalloc(&d, 3 * sizeof(float)), hipSuccess);
  EXPECT_EQ(hipMemcpy(d, h.data(), 3 * sizeof(float), hipMemcpyHostToDevice), hipSuccess);
  std::vector<float> back(3, 0.0f);
  EXPECT_EQ(hipMemcpy(back.data(), d, 3 * sizeof(float), hipMemcpyDeviceToHost), hipSuccess);
  EXPECT_EQ(back, h);
  EXPECT_EQ(hipMemset(d, 0, 3 * sizeof(float)), hipSuccess);
  // The destination is host memory although the kind says device to device: the copy is accepted,
  // so the kind is not checked against where the pointers lead.
  EXPECT_EQ(hipMemcpy(back.data(), d, 3 * sizeof(float), hipMemcpyDeviceToDevice), hipSuccess);
  EXPECT_EQ(back, std::vector<float>(3, 0.0f));
  EXPECT_EQ(hipMemcpy(back.data(), d, 4, static_cast<hipMemcpyKind>(7)), hipErrorInvalidMemcpyDirection);
  EXPECT_EQ(hipMemcpy(nullptr, d, 4, hipMemcpyDeviceToHost), hipErrorInvalidValue);
  // Null pointers are accepted when there are no bytes to copy, while the 4-byte copy to null
  // above is refused.
  EXPECT_EQ(hipMemcpy(nullptr, nullptr, 0, hipMemcpyDeviceToHost), hipSuccess);
  EXPECT_EQ(hipFree(d), hipSuccess);
}

TEST_F(HipcpuRuntime, StatusNamesAndDescriptions)
{
  struct Case {
    hipError_t e;
    const char* name;
    const char* text;
  };
  const Case cases[] = {
    {hipSuccess, "hipSuccess", "no error"},
    {hipErrorInvalidValue, "hipErrorInvalidValue", "invalid argument"},
    {hipErrorOutOfMemory, "hipErrorOutOfMemory", "out of memory"},
    {hipErrorInvalidConfiguration, "hipErrorInvalidConfiguration", "invalid configuration argument"},
    {hipErrorInvalidMemcpyDirection, "hipErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {hipErrorInvalidDevice, "hipErrorInvalidDevice", "invalid device ordinal"},
    {hipErrorLaunchFailure, "hipErrorLaunchFailure", "unspecified launch failure"},
    {static_cast<hipError_t>(12345), "hipErrorUnknown", "unknown error"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(hipGetErrorName(c.e), c.name);
    EXPECT_STREQ(hipGetErrorString(c.e), c.text);
  }
  // The numbers are pinned separately because the table above would still pass if the enumerators
  // were renumbered.
  EXPECT_EQ(int(hipErrorInvalidConfiguration), 9);
  EXPECT_EQ(int(hipErrorLaunchFailure), 719);
  EXPECT_EQ(int(hipErrorOutOfMemory), 2);
}

// Each hook fails the next call of its function once, and that call does nothing.
TEST_F(HipcpuRuntime, EachHookFailsTheNextCallOnceAndNothingElse)
{
  static float src = 4.0f, dst = 0.0f;
  static void* p = nullptr;
  struct Case {
    const char* name;
    std::function<void()> arm;
    // The result is an int so that runtime and BLAS statuses fit one table; success is 0 in both.
    // A call returns -1 when the status says success but the effect is wrong.
    std::function<int()> call;
    int failure;
  };
  const std::vector<Case> cases{
    {"hipGetDevice", [] { hipcpu::testing::FailNextGetDevice(hipErrorNoDevice); },
     [] { int d = -1; return int(hipGetDevice(&d)); }, hipErrorNoDevice},
    {"hipMalloc", [] { hipcpu::testing::FailNextMalloc(hipErrorOutOfMemory); },
     [] {
       // Clearing p first means that a failed malloc leaves nothing here to free by mistake.
       p = nullptr;
       const int r = hipMalloc(&p, 4);
       if (p != nullptr) hipFree(p);
       return r;
     },
     hipErrorOutOfMemory},
    {"hipMemcpy", [] { hipcpu::testing::FailNextMemcpy(hipErrorInvalidValue); },
     [] {
       // Resetting dst lets a copy that reports success without copying be caught, since src is 4.
       dst = 0.0f;
       const int r = hipMemcpy(&dst, &src, sizeof(float), hipMemcpyHostToDevice);
       return r == hipSuccess && dst != src ? -1 : r;
     },
     hipErrorInvalidValue},
    {"hipFree", [] { hipcpu::testing::FailNextFree(hipErrorInvalidValue); },
     [] {
       void* q = nullptr;
       if (hipMalloc(&q, 4) != hipSuccess) return -1;
       const size_t held = hipcpu::testing::DeviceMemoryInUse();
       // When the hook is armed this free uses it up, so the retry below goes through and q is
       // released either way.
       const int r = hipFree(q);
       // A refused free must leave the block allocated, so that freeing it again works.
       if (r != hipSuccess && (hipcpu::testing::DeviceMemoryInUse() != held || hipFree(q) != hipSuccess)) return -1;
       // A block left behind by a refused free goes with the next reset.
       void* kept = nullptr;
       if (hipMalloc(&kept, 4) != hipSuccess) return -1;
       // The failure is armed again, in the unarmed rounds too, so that kept stays allocated until
       // the reset.
       hipcpu::testing::FailNextFree(hipErrorInvalidValue);
       if (hipFree(kept) == hipSuccess) return -1;
       hipcpu::testing::Reset();
       // held was taken while q's 4 bytes were allocated. With q freed and kept released by the
       // reset, the count must be exactly 4 lower.
       if (hipcpu::testing::DeviceMemoryInUse() != held - 4) return -1;
       return r;
     },
     hipErrorInvalidValue},
    {"hipDeviceSynchronize", [] { hipcpu::testing::FailNextDeviceSynchronize(hipErrorLaunchFailure); },
     [] { return int(hipDeviceSynchronize()); }, hipErrorLaunchFailure},
    {"hipblasCreate", [] { hipcpu::testing::FailNextBlasCreate(HIPBLAS_STATUS_NOT_INITIALIZED); },
     [] {
       hipblasHandle_t h = nullptr;
       const int r = hipblasCreate(&h);
       if (r == HIPBLAS_STATUS_SUCCESS) hipblasDestroy(h);
       return r;
     },
     HIPBLAS_STATUS_NOT_INITIALIZED},
    {"hipblasSsyrk", [] { hipcpu::testing::FailNextBlasSsyrk(HIPBLAS_STATUS_EXECUTION_FAILED); },
     [] {
       hipblasHandle_t h = nullptr;
       hipblasCreate(&h);
       const float a = 2.0f, one = 1.0f, zero = 0.0f;
       float c = -1.0f;
       // The result is 1 * 2 * 2 + 0 * c = 4, so the starting -1 must disappear.
       const int r = hipblasSsyrk(h, HIPBLAS_FILL_MODE_UPPER, HIPBLAS_OP_N, 1, 1, &one, &a, 1, &zero, &c, 1);
       hipblasDestroy(h);
       return r == HIPBLAS_STATUS_SUCCESS && c != 4.0f ? -1 : r;
     },
     HIPBLAS_STATUS_EXECUTION_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call has to work before the hook is armed, otherwise the failure after arming would
    // prove nothing.
    EXPECT_EQ(c.call(), 0);
    c.arm();
    EXPECT_EQ(c.call(), c.failure);
    EXPECT_EQ(c.call(), 0);
  }
  // A failed malloc took no memory and a failed copy copied nothing.
  hipcpu::testing::FailNextMalloc(hipErrorOutOfMemory);
  const size_t used = hipcpu::testing::DeviceMemoryInUse();
  p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(hipMalloc(&p, 64), hipErrorOutOfMemory);
  EXPECT_EQ(hipcpu::testing::DeviceMemoryInUse(), used);
  hipcpu::testing::FailNextMemcpy(hipErrorInvalidValue);
  dst = 0.0f;
  EXPECT_EQ(hipMemcpy(&dst, &src, sizeof(float), hipMemcpyHostToDevice), hipErrorInvalidValue);
  // dst would be 4 if the refused copy had moved any data.
  EXPECT_EQ(dst, 0.0f);
}

TEST_F(HipcpuRuntime, ResetDisarmsHooksAndClearsThePendingError)
{
  hipcpu::testing::FailNextDeviceSynchronize(hipErrorLaunchFailure);
  hipcpu::testing::FailNextGetDevice(hipErrorNoDevice);
  hipLaunchKernelGGL(nothing, dim3(0), dim3(1), 0, 0);
  hipcpu::testing::Reset();
  int d = -1;
  // A synchronise reports an armed failure as well as a pending error, so success here shows that
  // both are gone.
  EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
  EXPECT_EQ(hipGetDevice(&d), hipSuccess);
}

TEST_F(HipcpuRuntime, DelayedSynchronizeFailureLetsTheGivenNumberPassThenFailsOnce)
{
  for (unsigned long n : {0ul, 1ul, 3ul}) {
    // With n = 3 three calls pass, the fourth fails and the fifth passes again; with n = 0 the
    // very next call fails.
    hipcpu::testing::FailDeviceSynchronizeAfter(n, hipErrorLaunchFailure);
    for (unsigned long k = 0; k < n; k++) EXPECT_EQ(hipDeviceSynchronize(), hipSuccess) << n << " " << k;
    EXPECT_EQ(hipDeviceSynchronize(), hipErrorLaunchFailure) << n;
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess) << n;
  }
  hipcpu::testing::FailDeviceSynchronizeAfter(0, hipErrorLaunchFailure);
  hipcpu::testing::Reset();
  EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
}

TEST_F(HipcpuRuntime, RuntimeCallsCountsEveryCall)
{
  const unsigned long before = hipcpu::testing::RuntimeCalls();
  int d = 0;
  hipGetDevice(&d);
  hipDeviceSynchronize();
  void* p = nullptr;
  hipMalloc(&p, 8);
  hipFree(p);
  // Four calls were made between the two readings. The count is exact, so reading it does not add
  // to it.
  EXPECT_EQ(hipcpu::testing::RuntimeCalls(), before + 4);
}

} // namespace
