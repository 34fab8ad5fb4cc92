// The HIP stand-in's cost per launch: one multiply-add per voxel of a 96 x 96 x 60
// volume (128 threads per block, as every kernel of the GPU code is launched), and an
// empty one-block launch, on 1 and 8 pool threads.
#include <benchmark/benchmark.h>

#include <vector>

#include "cuda/DravelHip.h"
#include "cuda/hipcpu/hipcpu_testing.h"

namespace {

const unsigned int nvox = 96 * 96 * 60;
const unsigned int tpb = 128;

__global__ void multiply_and_add(unsigned int n, float a, const float* x, float* y)
{
  const unsigned int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= n) return;
  y[id] += a * x[id];
}

__global__ void nothing() {}

void BM_MultiplyAndAddPerVoxel(benchmark::State& state)
{
  hipcpu::testing::SetPoolThreads(static_cast<unsigned>(state.range(0)));
  std::vector<float> x(nvox, 1.0f), y(nvox, 0.0f);
  const unsigned int nblocks = nvox / tpb + (nvox % tpb ? 1 : 0);
  for (auto _ : state) {
    hipLaunchKernelGGL(multiply_and_add, dim3(nblocks), dim3(tpb), 0, 0, nvox, 0.5f, x.data(), y.data());
    if (hipDeviceSynchronize() != hipSuccess) state.SkipWithError("launch failed");
    benchmark::DoNotOptimize(y.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(nvox) * 12);
}
BENCHMARK(BM_MultiplyAndAddPerVoxel)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmptyLaunch(benchmark::State& state)
{
  hipcpu::testing::SetPoolThreads(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    hipLaunchKernelGGL(nothing, dim3(8), dim3(1), 0, 0);
    if (hipDeviceSynchronize() != hipSuccess) state.SkipWithError("launch failed");
  }
}
BENCHMARK(BM_EmptyLaunch)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
