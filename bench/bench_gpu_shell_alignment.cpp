// One evaluation of the device shell-alignment cost on the 96 x 96 x 60 pair of
// bench_shell_alignment (same images, extrapolating by the edge voxel, which the
// device sampling needs). The stand-in's pool size comes from HIPCPU_THREADS; compare
// with bench_shell_alignment's BM_CostFunction (1 thread) and BM_CostFunctionOnThreads.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "DravelUtils.h"
#include "PostDravelCF.h"
#include "bench_util.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "../tests/common/analytic_head.h"

namespace {

const int64_t NX = 96, NY = 96, NZ = 60;
const float VX = 0.8f;

struct Pair {
  PELVAR::volume<float> ref, ima, mask;
};

const Pair& pair()
{
  static const Pair p = [] {
    const NEWMAT::ColumnVector m = analytic_head::movement(1.2, -0.8, 0.5, 1.0, -0.5, 0.7);
    Pair q{analytic_head::make(NX, NY, NZ, VX, false), analytic_head::make(NX, NY, NZ, VX, true, &m),
           analytic_head::brain_mask(NX, NY, NZ, VX)};
    for (PELVAR::volume<float>* v : {&q.ref, &q.ima, &q.mask}) v->setextrapolationmethod(PELVAR::extraslice);
    DRAVEL::DravelUtils::SetSplineInterp(q.ima);
    DRAVEL::DravelUtils::SetSplineInterp(q.ref);
    DRAVEL::DravelUtils::SetTrilinearInterp(q.mask);
    return q;
  }();
  return p;
}

void BM_GpuCostFunction(benchmark::State& state)
{
  const Pair& p = pair();
  const DRAVEL::PostDravelCF cf(p.ref, p.ima, p.mask, 256);
  const NEWMAT::ColumnVector at = analytic_head::movement(1.0, -0.5, 0.3, 0.8, -0.4, 0.5);
  double s = cf.cf(at);  // the spline coefficients are made by the first evaluation
  for (auto _ : state) benchmark::DoNotOptimize(s += cf.cf(at));
  state.counters["pool_threads"] = hipcpu::testing::PoolThreads();
}
BENCHMARK(BM_GpuCostFunction)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
