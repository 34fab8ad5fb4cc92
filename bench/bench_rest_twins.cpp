// The CPU twins of what bench_gpu_rest.cpp times, on the same inputs
// (rest_bench_fixture.h) and with 1 and 8 threads (the argument): one least-squares
// pair; and the unwarping of one scan into model space (one thread), against which the
// scatter-brain field and half-way transform are measured. Wall-clock times.
#include <benchmark/benchmark.h>

#include "LSResampler.h"
#include "bench_util.h"
#include "rest_bench_fixture.h"

namespace {

void BM_CpuLeastSquaresPair(benchmark::State& state)
{
  const DRAVEL::ECScan s1 = rest_bench::Scan(1.0, 0.0), s2 = rest_bench::Scan(-1.0, 0.0);
  const auto susc = rest_bench::Susc();
  const Utilities::NoOfThreads nthr(static_cast<unsigned int>(state.range(0)));
  for (auto _ : state) {
    DRAVEL::LSResampler lsr(s1, s2, susc, 0.01, nthr);
    benchmark::DoNotOptimize(lsr.GetResampledVolume().fbegin());
  }
}
BENCHMARK(BM_CpuLeastSquaresPair)->Arg(1)->Arg(8)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_CpuUnwarpedIma(benchmark::State& state)
{
  const DRAVEL::ECScan scan = rest_bench::Scan(1.0, 0.0);
  const auto susc = rest_bench::Susc();
  for (auto _ : state) {
    const PELVAR::volume<float> u = scan.GetUnwarpedIma(susc);
    benchmark::DoNotOptimize(u.fbegin());
  }
}
BENCHMARK(BM_CpuUnwarpedIma)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
