// The entry point the benchmarks share.
#ifndef DRAVEL_BENCH_BENCH_UTIL_H
#define DRAVEL_BENCH_BENCH_UTIL_H

#include <benchmark/benchmark.h>

#include "utils/blas_threads.h"

namespace bench_util {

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
