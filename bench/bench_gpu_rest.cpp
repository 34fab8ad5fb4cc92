// GPU bodies on the CPU stand-in, their blocks on 1 and 8 pool threads (the argument):
// one least-squares pair and the scatter-brain field and half-way transform of one scan
// (inputs of rest_bench_fixture.h), one long time-constant EC update of a 100-volume
// series (long_ec_bench_fixture.h), and the scatter-brain host fit (one core; rows of
// the 96 x 96 x 60 grid as the argument, 100 scans in two shells). bench_rest_twins.cpp
// and bench_long_ec.cpp time the CPU twins on the same inputs at equal threads.
// Wall-clock times.
#include <armadillo>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "DravelUtils.h"
#include "LSResampler.h"
#include "bench_util.h"
#include "cuda/CudaVolume.h"
#include "cuda/DravelInternalGpuUtils.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "long_ec_bench_fixture.h"
#include "rest_bench_fixture.h"

namespace {

void BM_GpuLeastSquaresPair(benchmark::State& state)
{
  hipcpu::testing::SetPoolThreads(static_cast<unsigned>(state.range(0)));
  const DRAVEL::ECScan s1 = rest_bench::Scan(1.0, 0.0), s2 = rest_bench::Scan(-1.0, 0.0);
  const auto susc = rest_bench::Susc();
  for (auto _ : state) {
    DRAVEL::LSResampler lsr(s1, s2, susc, 0.01);
    benchmark::DoNotOptimize(lsr.GetResampledVolume().fbegin());
  }
}
BENCHMARK(BM_GpuLeastSquaresPair)->Arg(1)->Arg(8)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The device part of a scatter-brain prediction for one scan: the scan-to-model field
// and the half-way transform of its slices (twin: ECScan::GetUnwarpedIma).
void BM_GpuScatterBrainFieldAndHalfWay(benchmark::State& state)
{
  hipcpu::testing::SetPoolThreads(static_cast<unsigned>(state.range(0)));
  const DRAVEL::ECScan scan = rest_bench::Scan(1.0, 0.0);
  const PELVAR::volume<float>& first = scan.GetIma();
  const DRAVEL::CudaVolume susc(*rest_bench::Susc());
  DRAVEL::CudaVolume ima(first), jac(first, false), hwima(first, false), zc(first, false), oima(first, false),
    fieldmask(first, false), imamask(first, false);
  DRAVEL::CudaVolume4D dfield(first, 3, false);
  const std::vector<NEWMAT::Matrix> iR = DRAVEL::DravelUtils::GetSliceWiseInverseMovementMatrices(scan);
  for (auto _ : state) {
    DRAVEL::DravelInternalGpuUtils::field_for_scan_to_model_transform(scan, susc, dfield, fieldmask, jac);
    DRAVEL::DravelInternalGpuUtils::half_way_slice_to_vol_transform(ima, iR, dfield, jac, hwima, zc, oima, imamask);
    benchmark::DoNotOptimize(oima.GetPtr());
  }
}
BENCHMARK(BM_GpuScatterBrainFieldAndHalfWay)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GpuLongECUpdate(benchmark::State& state)
{
  hipcpu::testing::SetPoolThreads(static_cast<unsigned>(state.range(1)));
  const unsigned int n = static_cast<unsigned int>(state.range(0));
  long_ec_bench::Series series(n);
  const std::vector<PELVAR::volume<float>> pred(n, series.pred());
  double user = 0.0, sys = 0.0;
  for (auto _ : state) {
    const bench_util::CpuSeconds c0 = bench_util::process_cpu_seconds();
    const std::vector<double> mss =
      DRAVEL::DravelInternalGpuUtils::long_ec_update(pred, series.pmask(), 0.0f, false, 0, 0, {}, series.sm());
    benchmark::DoNotOptimize(mss.data());
    const bench_util::CpuSeconds c1 = bench_util::process_cpu_seconds();
    user += c1.user - c0.user;
    sys += c1.sys - c0.sys;
  }
  // CPU time of every thread of the process (pool and host threads) during the
  // updates, as bench_long_ec.cpp reports it for the CPU twin.
  state.counters["user_s"] = user / static_cast<double>(state.iterations());
  state.counters["sys_s"] = sys / static_cast<double>(state.iterations());
}
// The 4-scan entries are for profiling.
BENCHMARK(BM_GpuLongECUpdate)->ArgNames({"scans", "pool"})->Args({4, 1})->Args({4, 8})->Args({100, 1})->Args({100, 8})
  ->Unit(benchmark::kSecond)
  ->Iterations(1)->UseRealTime();

// The host fit over `rows` rows of the grid: samples in two shells of 50 directions,
// moved a little in z, each column with its own directional signal. The whole grid
// takes 96 / rows times as long.
void BM_ScatterBrainHostFit(benchmark::State& state)
{
  const int64_t nx = 96, ny = state.range(0), nz = 60, ns = 100;
  std::vector<std::vector<NEWMAT::ColumnVector>> bvecs(ns);
  std::vector<NEWMAT::ColumnVector> pvecs(ns);
  std::vector<unsigned int> grpi(ns), dwi2global(ns);
  for (int64_t s = 0; s < ns; s++) {
    const double a = 2.39996 * s, z = 1.0 - 2.0 * ((s % 50) + 0.5) / 50.0;
    NEWMAT::ColumnVector b(3);
    b(1) = std::sqrt(1.0 - z * z) * std::cos(a);
    b(2) = std::sqrt(1.0 - z * z) * std::sin(a);
    b(3) = z;
    pvecs[s] = b;
    bvecs[s].assign(nz, b);
    grpi[s] = static_cast<unsigned int>(s % 2);
    dwi2global[s] = static_cast<unsigned int>(s + 1);
  }
  PELVAR::volume<float> stacks(nx, ny, nz, ns), masks(nx, ny, nz, ns), zcoords(nx, ny, nz, ns);
  PELVAR::volume<float> sums(nx, ny, nz, 2), counts(nx, ny, nz, 2), pred(nx, ny, nz, ns + 1);
  for (int64_t s = 0; s < ns; s++)
    for (int64_t k = 0; k < nz; k++)
      for (int64_t j = 0; j < ny; j++)
        for (int64_t i = 0; i < nx; i++) {
          const NEWMAT::ColumnVector& b = pvecs[s];
          zcoords(i, j, k, s) = static_cast<float>(k + 0.3 * std::sin(0.7 * s + 0.1 * i + 0.2 * j));
          stacks(i, j, k, s) = static_cast<float>(500.0 - 100.0 * grpi[s] + 80.0 * b(1) * b(1) * std::cos(0.05 * i) +
                                                  40.0 * b(2) * b(3));
          masks(i, j, k, s) = 1.0f;
        }
  for (int64_t g = 0; g < 2; g++)
    for (int64_t k = 0; k < nz; k++)
      for (int64_t j = 0; j < ny; j++)
        for (int64_t i = 0; i < nx; i++) {
          counts(i, j, k, g) = 50.0f;
          sums(i, j, k, g) = static_cast<float>(50.0 * (520.0 - 100.0 * g));
        }
  const std::vector<double> hypar = {std::log(900.0), std::log(1.2), std::log(0.8), std::log(25.0), std::log(25.0)};
  for (auto _ : state) {
    PELVAR::volume<float> st = stacks, ma = masks, sm = sums;
    DRAVEL::DravelInternalGpuUtils::scatter_brain_fit(bvecs, pvecs, grpi, {1000.0, 2000.0}, dwi2global, hypar, false,
                                                      st, ma, zcoords, sm, counts, pred);
    benchmark::DoNotOptimize(pred.fbegin());
  }
}
BENCHMARK(BM_ScatterBrainHostFit)->ArgName("rows")->Arg(4)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
