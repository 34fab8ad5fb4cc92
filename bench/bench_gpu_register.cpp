// dravel_gpu's registration: one iteration (load, outlier detection, update) of 40
// diffusion-weighted 96 x 96 x 60 volumes, as bench_register's BM_RegisterOneIteration40
// runs it through the CPU code, with the stand-in's pool on 1 and 8 threads
// (--nthr is 1 in this build; the scans updated at once follow the pool's size). The timing log (bench_gpu_register.dravel_timing_log)
// gives the split by profiler entry. Also one movement-and-EC update of a 96x96x60
// scan, as bench_param_update's BM_Update.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "cuda/DravelGpuUtils.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "dravel.h"
#include "utils/profiler.h"
#include "../tests/common/registration_test_util.h"
#include "bench_util.h"
#include "bench_volumes.h"

namespace {

using namespace DRAVEL;
using Vol = PELVAR::volume<float>;
using Susc = std::shared_ptr<const Vol>;

const reg_test_util::Series& series40()
{
  static reg_test_util::Series s([]() {
    reg_test_util::SeriesSpec sp;
    sp.nx = 96;
    sp.ny = 96;
    sp.nz = 60;
    sp.bvals = reg_test_util::standard_bvals(40);
    sp.aniso = 0.6e-3;
    sp.noise = 2.0f;
    sp.shifts.assign(sp.bvals.size(), {{0.0, 0.0, 0.0}});
    for (size_t i = 3; i < sp.bvals.size(); i += 7) sp.shifts[i] = {{0.8, -0.5, 0.3}};
    sp.drops = {{5, 20}, {17, 31}};
    sp.drop = 0.6f;
    sp.ext = ".nii";
    return sp;
  }());
  return s;
}

void BM_RegisterOneIteration40(benchmark::State& state)
{
  hipcpu::testing::SetPoolThreads(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto clo = reg_test_util::options(series40().args({"--nthr=1"}));
    auto sm = reg_test_util::manager(*clo);
    NEWMAT::Matrix msshist, phist;
    state.ResumeTiming();
    test_util::CoutCapture quiet;
    auto rm = Register(*clo, ScanType::DWI, 1, {0.0f}, SecondLevelECModelType::None, true, *sm, nullptr, msshist,
                       phist);
    benchmark::DoNotOptimize(rm);
  }
  state.SetLabel("40 DWI 96x96x60, one iteration, pool " + std::to_string(state.range(0)));
}

ECScan new_scan(const Vol& ima, unsigned int order)
{
  NEWMAT::ColumnVector pe(3);
  pe(1) = 0; pe(2) = 1; pe(3) = 0;
  return ECScan(ima, AcqPara(pe, 0.05), DiffPara(1000.0), ScanMovementModel(order), MultiBandGroups(60, 3, 0),
                std::make_shared<QuadraticScanECModel>(false), 0, nullptr, 0.0);
}

// The scan and prediction of bench_param_update: the prediction moved at small known
// parameters, with a susceptibility field, the update starting from zero.
void BM_Update(benchmark::State& state)
{
  const unsigned int order = static_cast<unsigned int>(state.range(0));
  hipcpu::testing::SetPoolThreads(static_cast<unsigned>(state.range(1)));
  Vol pred = bench_volumes::smooth_volume(100.0f, 20.0f, 2);
  DravelUtils::SetSplineInterp(pred);
  Vol pmask = pred;
  pmask = 1.0f;
  // The device samples only images that mirror, wrap or clamp at their faces.
  Vol sv = bench_volumes::smooth_volume(0.0f, 10.0f, 3);
  DravelUtils::SetSplineInterp(sv);
  const Susc susc = std::make_shared<const Vol>(sv);
  ECScan truth = new_scan(pred, order);
  const double zero_order[6] = {0.5, -0.3, 0.2, 0.01, -0.008, 0.006};
  const double ec[9] = {0.01, 0.1, -0.02, 1e-4, -2e-4, 1e-4, 5e-5, 0.0, -5e-5};
  const unsigned int m = order + 1;
  for (unsigned int p = 0; p < 6; p++) truth.SetDerivParam(p * m, zero_order[p], ParametersType::All);
  for (unsigned int i = 0; i < 9; i++) truth.SetDerivParam(6 * m + i, ec[i], ParametersType::All);
  const ECScan start = new_scan(DravelUtils::TransformModelToScanSpace(pred, truth, susc), order);
  test_util::CoutCapture quiet;
  for (auto _ : state) {
    state.PauseTiming();
    ECScan s = start;
    state.ResumeTiming();
    benchmark::DoNotOptimize(DravelGpuUtils::MovAndECParamUpdate(pred, susc, Susc(), pmask, 0.0f, false, 0, s));
  }
  state.SetLabel(std::string(order ? "slice-to-volume order 2, 20 groups" : "volume-wise") + ", pool " +
                 std::to_string(state.range(1)));
}

} // namespace

BENCHMARK(BM_Update)->ArgNames({"order", "pool"})->Args({0, 1})->Args({0, 8})->Args({2, 1})->Args({2, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RegisterOneIteration40)->ArgNames({"pool"})->Arg(8)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv)
{
  Utilities::KelvoProfiler::SetProfilingOn("bench_gpu_register.dravel_timing_log");
  return bench_util::run_single_threaded_blas(argc, argv);
}
