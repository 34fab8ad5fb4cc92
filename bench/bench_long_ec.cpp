// The long time-constant EC update at 96x96x60 with --mb=3 (20 groups, 40 weights per
// scan): the derivative image of one scan on one core, and one update of every scan of
// a 100-volume series on 8 threads. Peak memory (maxrss) is reported as a counter.
// Options after the benchmark's own: --benchmark_filter=Derivative or =Update.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "LongECModels.h"
#include "bench_util.h"
#include "long_ec_bench_fixture.h"
#include "pelvar/imageio.h"

namespace {

using Vol = PELVAR::volume<float>;

double peak_mb()
{
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

using long_ec_bench::Series;

void BM_LongECDerivative(benchmark::State& state)
{
  Series series(2);
  DRAVEL::ECScanManager& sm = series.sm();
  const DRAVEL::LongECModel& model = sm.LongTimeConstantECModel();
  for (auto _ : state) {
    const Vol d = DRAVEL::DravelUtils::get_long_ec_partial_derivatives_in_scan_space(
      series.pred(), sm.Scan(1, DRAVEL::ScanType::Any), 1, model, nullptr);
    benchmark::DoNotOptimize(d.fbegin());
  }
  state.counters["derivatives"] = model.NDerivs();
  state.counters["peak_MB"] = peak_mb();
}

void BM_LongECUpdate(benchmark::State& state)
{
  const unsigned int n = static_cast<unsigned int>(state.range(0));
  const unsigned int nthr = static_cast<unsigned int>(state.range(1));
  Series series(n);
  const std::vector<Vol> pred(n, series.pred());
  const double mb0 = peak_mb();
  double user = 0.0, sys = 0.0;
  for (auto _ : state) {
    const bench_util::CpuSeconds c0 = bench_util::process_cpu_seconds();
    const std::vector<double> mss =
      DRAVEL::DravelUtils::long_ec_update(pred, series.pmask(), 0.0f, nthr, false, 0, 0, {}, series.sm());
    benchmark::DoNotOptimize(mss.data());
    const bench_util::CpuSeconds c1 = bench_util::process_cpu_seconds();
    user += c1.user - c0.user;
    sys += c1.sys - c0.sys;
  }
  // CPU time of every thread of the process during the updates (the fair figure on a
  // shared machine), and the peak before them (the series and its predictions).
  state.counters["user_s"] = user / static_cast<double>(state.iterations());
  state.counters["sys_s"] = sys / static_cast<double>(state.iterations());
  state.counters["peak_MB"] = peak_mb();
  state.counters["peak_before_MB"] = mb0;
}

} // namespace

BENCHMARK(BM_LongECDerivative)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_LongECUpdate)->ArgNames({"scans", "threads"})->Args({100, 1})->Args({100, 8})->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
