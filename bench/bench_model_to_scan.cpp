// Moving a model-space prediction into the space of one 96x96x60 scan: quadratic EC
// field, susceptibility field, small rigid movement, Jacobian modulation and mask;
// volume-wise and slice-wise (one movement per slice group).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "bench_util.h"
#include "bench_volumes.h"

namespace {

using Vol = PELVAR::volume<float>;

// Builds the scan that the prediction is moved into. An order of 0 gives one rigid movement for
// the whole volume, and a higher order lets the movement vary between slice groups.
DRAVEL::ECScan make_scan(unsigned int order)
{
  const Vol ima = bench_volumes::smooth_volume(100.0f, 20.0f, 1);
  NEWMAT::ColumnVector pe(3);
  pe(1) = 0; pe(2) = 1; pe(3) = 0;
  DRAVEL::ScanMovementModel mm(order);
  // Each of the six movement parameters owns a run of order + 1 consecutive coefficients, constant
  // term first. NEWMAT counts from 1, so with order 1 the third parameter (p = 2) puts 0.3 at
  // index 5 and 0.06 at index 6.
  NEWMAT::ColumnVector mp(6 * static_cast<int>(order + 1));
  // Coefficients above the linear one are not set below, so they must start at zero.
  mp = 0.0;
  const double zero_order[6] = {0.7, -0.4, 0.3, 0.02, -0.015, 0.03};
  for (int p = 0; p < 6; p++) {
    mp(p * static_cast<int>(order + 1) + 1) = zero_order[p];
    if (order > 0) mp(p * static_cast<int>(order + 1) + 2) = 0.2 * zero_order[p];
  }
  mm.SetParams(mp);
  DRAVEL::ECScan s(ima, DRAVEL::AcqPara(pe, 0.05), DRAVEL::DiffPara(1000.0), mm, DRAVEL::MultiBandGroups(60, 3, 0),
                   std::make_shared<DRAVEL::QuadraticScanECModel>(true), 0, nullptr, 0.0);
  // The length must match the EC model built with true above, which takes ten parameters here.
  NEWMAT::ColumnVector ec(10);
  const double e[10] = {0.01, 0.3, -0.02, 1e-4, -2e-4, 1e-4, 5e-5, 0.0, -5e-5, 12.0};
  for (int i = 0; i < 10; i++) ec(i + 1) = e[i];
  s.SetParams(ec, DRAVEL::ParametersType::EC);
  s.SetPolation(DRAVEL::PolationPara());
  return s;
}

void BM_ModelToScan(benchmark::State& state)
{
  const unsigned int order = static_cast<unsigned int>(state.range(0));
  const DRAVEL::ECScan scan = make_scan(order);
  Vol pred = bench_volumes::smooth_volume(100.0f, 20.0f, 2);
  DRAVEL::DravelUtils::SetSplineInterp(pred);
  const std::shared_ptr<const Vol> susc =
    std::make_shared<const Vol>(bench_volumes::smooth_volume(0.0f, 40.0f, 3));
  // Scan, prediction and field are built once outside the loop; allocating and freeing the output
  // volume is part of the time.
  for (auto _ : state) {
    const Vol out = DRAVEL::DravelUtils::TransformModelToScanSpace(pred, scan, susc);
    benchmark::DoNotOptimize(out.fbegin());
  }
  // With UseRealTime this gives voxels per second of wall-clock time.
  state.SetItemsProcessed(state.iterations() * pred.nvoxels());
  state.SetLabel(order == 0 ? "volume-wise" : "slice-wise, 20 groups");
}

} // namespace

BENCHMARK(BM_ModelToScan)->ArgNames({"order"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
