// Thrust's device containers and algorithms over the stand-in's device memory.
#include <armadillo>

#include <vector>

#include <gtest/gtest.h>

#include "cuda/DravelHip.h"

#include <thrust/device_vector.h>
#include <thrust/functional.h>
#include <thrust/reduce.h>
#include <thrust/transform.h>

namespace {

// Passes one device vector through a kernel launch, a Thrust transform and reduction and a copy
// back to the host, each step working on the values the one before left.
__global__ void twice(unsigned int n, float* x)
{
  const unsigned int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id < n) x[id] *= 2.0f;
}

TEST(HipcpuThrust, DeviceVectorsServeKernelsCopiesAndAlgorithms)
{
  const std::vector<float> h{1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  thrust::device_vector<float> d(h.begin(), h.end());
  hipLaunchKernelGGL(twice, dim3(1), dim3(128), 0, 0, 5u, thrust::raw_pointer_cast(d.data()));
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  thrust::transform(d.begin(), d.end(), d.begin(), thrust::negate<float>());
  // The kernel doubles 1 to 5 and the transform negates them, so the sum is -(2 + 4 + 6 + 8 + 10)
  // = -30, accumulated in double.
  EXPECT_EQ(thrust::reduce(d.begin(), d.end(), 0.0, thrust::plus<double>()), -30.0);
  std::vector<float> back(5);
  ASSERT_EQ(hipMemcpy(back.data(), thrust::raw_pointer_cast(d.data()), 5 * sizeof(float), hipMemcpyDeviceToHost),
            hipSuccess);
  EXPECT_EQ(back, (std::vector<float>{-2.0f, -4.0f, -6.0f, -8.0f, -10.0f}));
}

} // namespace
