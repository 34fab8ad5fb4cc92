// The entry point the benchmarks share.
#ifndef DRAVEL_BENCH_BENCH_UTIL_H
#define DRAVEL_BENCH_BENCH_UTIL_H

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include "utils/blas_threads.h"

namespace bench_util {

// The process's user and system CPU seconds so far: on a loaded machine the fair figure
// of work spread over threads the benchmark does not time itself.
struct CpuSeconds
{
  double user, sys;
};
inline CpuSeconds process_cpu_seconds()
{
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return {static_cast<double>(ru.ru_utime.tv_sec) + 1e-6 * static_cast<double>(ru.ru_utime.tv_usec),
          static_cast<double>(ru.ru_stime.tv_sec) + 1e-6 * static_cast<double>(ru.ru_stime.tv_usec)};
}

// Runs the registered benchmarks the way the program runs: BLAS must not start
// threads of its own (they would compete with the program's own threads).
inline int run_single_threaded_blas(int argc, char** argv)
{
  Utilities::UseSingleThreadedBlas();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

} // namespace bench_util

#endif
