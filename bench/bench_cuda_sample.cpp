// GPU-build figures on the stand-in, at 1 and 8 pool threads: sampling a 96 x 96 x 60
// volume (trilinear, spline with partials), its spline coefficients, block barriers
// (per thread and barrier) and the batched QR + solve of a least-squares slice (96
// matrices 96 x 96).
#include <benchmark/benchmark.h>

#include <armadillo>

#include <cmath>
#include <vector>

#include "cuda/CudaVolume.h"
#include "cuda/DravelHip.h"
#include "cuda/DravelMatrixKernels.h"
#include "cuda/hipcpu/hipcpu_testing.h"

namespace DRAVEL {
struct CudaVolumeTestAccess {
  static void spline_coefs(const CudaVolume& v, thrust::device_vector<float>& coef)
  {
    v.calculate_spline_coefs(v._sz, v._devec, coef);
  }
};
} // namespace DRAVEL

namespace {

PELVAR::volume<float> bench_volume(PELVAR::interpolation im)
{
  PELVAR::volume<float> v(96, 96, 60);
  for (int k = 0; k < 60; k++)
    for (int j = 0; j < 96; j++)
      for (int i = 0; i < 96; i++) v(i, j, k) = 100.0f + 20.0f * std::sin(0.1f * i + 0.07f * j) * std::cos(0.13f * k);
  v.setinterpolationmethod(im);
  v.setextrapolationmethod(PELVAR::mirror);
  return v;
}

// The grid moved by a small rotation and shift, as a registration step samples it.
DRAVEL::CudaImageCoordinates bench_points()
{
  NEWMAT::Matrix A(4, 4);
  A = 0.0;
  const double c = std::cos(0.05), s = std::sin(0.05);
  A(1, 1) = c; A(1, 2) = -s; A(2, 1) = s; A(2, 2) = c; A(3, 3) = 1.0;
  A(1, 4) = 2.3; A(2, 4) = -1.7; A(3, 4) = 0.4; A(4, 4) = 1.0;
  DRAVEL::CudaImageCoordinates p(96, 96, 60, false);
  p.Transform(A);
  return p;
}

// Items are sampled voxels.
void BM_SampleTrilinear(benchmark::State& state)
{
  hipcpu::testing::SetPoolThreads(unsigned(state.range(0)));
  const DRAVEL::CudaVolume v(bench_volume(PELVAR::trilinear));
  const DRAVEL::CudaImageCoordinates p = bench_points();
  DRAVEL::CudaVolume out(v, false);
  for (auto _ : state) v.Sample(p, out);
  state.SetItemsProcessed(int64_t(state.iterations()) * v.Size());
}
BENCHMARK(BM_SampleTrilinear)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SampleSplineWithPartials(benchmark::State& state)
{
  hipcpu::testing::SetPoolThreads(unsigned(state.range(0)));
  const DRAVEL::CudaVolume v(bench_volume(PELVAR::spline));
  const DRAVEL::CudaImageCoordinates p = bench_points();
  DRAVEL::CudaVolume out(v, false);
  DRAVEL::CudaVolume4D d(out, 3, false);
  v.Sample(p, out, d);  // coefficients once, as for repeated sampling of one image
  for (auto _ : state) v.Sample(p, out, d);
  state.SetItemsProcessed(int64_t(state.iterations()) * v.Size());
}
BENCHMARK(BM_SampleSplineWithPartials)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The three prefilter passes alone, through the volume's test access.
void BM_SplineCoefficients(benchmark::State& state)
{
  hipcpu::testing::SetPoolThreads(unsigned(state.range(0)));
  const DRAVEL::CudaVolume v(bench_volume(PELVAR::spline));
  thrust::device_vector<float> coef(v.Size());
  for (auto _ : state) DRAVEL::CudaVolumeTestAccess::spline_coefs(v, coef);
}
BENCHMARK(BM_SplineCoefficients)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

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
