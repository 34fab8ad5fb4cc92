// GPU-build figures on the stand-in, at 1 and 8 pool threads: block barriers (per
// thread and barrier) and the batched QR + solve of a least-squares slice (96
// matrices 96 x 96).
#include <benchmark/benchmark.h>

#include <armadillo>

#include <vector>

#include "cuda/DravelHip.h"
#include "cuda/DravelMatrixKernels.h"
#include "cuda/hipcpu/hipcpu_testing.h"

namespace {

__global__ void many_barriers(unsigned int n, float* out)
{
  HIP_DYNAMIC_SHARED(float, s);
  float acc = 0.0f;
  for (unsigned int i = 0; i < n; i++) {
    s[threadIdx.x] = float(i);
    __syncthreads();
    acc += s[(threadIdx.x + 1) % blockDim.x];
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = acc;
}

// Items are thread-barriers: time per item is the cost of one thread passing one barrier.
void BM_Barrier(benchmark::State& state)
{
  hipcpu::testing::SetPoolThreads(unsigned(state.range(0)));
  const unsigned int blocks = 16, threads = 128, n = 200;
  std::vector<float> out(blocks * threads);
  for (auto _ : state) {
    hipLaunchKernelGGL(many_barriers, dim3(blocks), dim3(threads), threads * sizeof(float), 0, n, out.data());
    if (hipDeviceSynchronize() != hipSuccess) state.SkipWithError("launch failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * blocks * threads * n);
}
BENCHMARK(BM_Barrier)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QRSolve96(benchmark::State& state)
{
  hipcpu::testing::SetPoolThreads(unsigned(state.range(0)));
  const unsigned int m = 96, nmat = 96;
  arma::arma_rng::set_seed(1);
  const arma::fmat K = arma::randn<arma::fmat>(m, m * nmat) + 10.0f * arma::repmat(arma::eye<arma::fmat>(m, m), 1, nmat);
  const arma::fvec y = arma::randn<arma::fvec>(m * nmat);
  std::vector<float> Qt(m * m * nmat), R(m * m * nmat), yhat(m * nmat);
  for (auto _ : state) {
    hipLaunchKernelGGL(DravelMatrixKernels::QR, dim3(nmat), dim3(128), 2 * m * sizeof(float), 0, K.memptr(), m, m,
                       nmat, Qt.data(), R.data());
    hipLaunchKernelGGL(DravelMatrixKernels::Solve, dim3(nmat), dim3(128), 0, 0, Qt.data(), R.data(), y.memptr(), m,
                       m, nmat, yhat.data());
    if (hipDeviceSynchronize() != hipSuccess) state.SkipWithError("launch failed");
    benchmark::DoNotOptimize(yhat.data());
  }
}
BENCHMARK(BM_QRSolve96)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
