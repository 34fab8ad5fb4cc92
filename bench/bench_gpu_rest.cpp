// GPU bodies on the CPU stand-in, their blocks on 1 and 8 pool threads (the argument),
// on the inputs of rest_bench_fixture.h: one least-squares pair. bench_rest_twins.cpp
// times the CPU twins on the same inputs at equal threads. Wall-clock times.
#include <armadillo>

#include <benchmark/benchmark.h>

#include "LSResampler.h"
#include "bench_util.h"
#include "cuda/hipcpu/hipcpu_testing.h"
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

} // namespace

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
