// The slice-stack fit with a prediction at 96 x 96 x 60 on the stand-in (1 and 8 pool
// threads) against the CPU resampler, which runs on one thread, on the same stack.
#include <benchmark/benchmark.h>

#include <cmath>

#include "CPUStackResampler.h"
#include "cuda/CudaVolume.h"
#include "cuda/StackResampler.h"
#include "cuda/hipcpu/hipcpu_testing.h"

#include "bench_util.h"

namespace {

const int nx = 96, ny = 96, nz = 60;

struct Inputs {
  PELVAR::volume<float> stack, zcoord, pred, mask;
  Inputs() : stack(nx, ny, nz), zcoord(nx, ny, nz), pred(nx, ny, nz), mask(nx, ny, nz)
  {
    mask = 1.0f;
    for (int k = 0; k < nz; k++)
      for (int j = 0; j < ny; j++)
        for (int i = 0; i < nx; i++) {
          // Slices moved by up to about a voxel, a tilt over x, a few columns out of order.
          const float z = float(k) + 0.8f * std::sin(0.9f * k) + 0.004f * float(i - nx / 2);
          zcoord(i, j, k) = z;
          stack(i, j, k) = 100.0f + 20.0f * std::sin(0.1f * i + 0.07f * j) * std::cos(0.13f * z);
          pred(i, j, k) = 100.0f + 20.0f * std::sin(0.1f * i + 0.07f * j) * std::cos(0.13f * float(k));
        }
  }
};

const Inputs& inputs()
{
  static const Inputs in;
  return in;
}

void BM_StackFitWithPredictionGpu(benchmark::State& state)
{
  hipcpu::testing::SetPoolThreads(unsigned(state.range(0)));
  const DRAVEL::CudaVolume stack(inputs().stack), zcoord(inputs().zcoord), pred(inputs().pred),
      mask(inputs().mask);
  for (auto _ : state) {
    DRAVEL::StackResampler sr(stack, zcoord, pred, mask, 0.005);
    benchmark::DoNotOptimize(sr.GetResampledIma().GetPtr());
  }
}
BENCHMARK(BM_StackFitWithPredictionGpu)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StackFitWithPredictionCpu(benchmark::State& state)
{
  for (auto _ : state) {
    DRAVEL::CPUStackResampler sr(inputs().stack, inputs().zcoord, inputs().pred, inputs().mask, 0.005);
    benchmark::DoNotOptimize(sr.GetImage().fbegin());
  }
}
BENCHMARK(BM_StackFitWithPredictionCpu)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
