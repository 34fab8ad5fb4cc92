// One registration iteration of 92 diffusion-weighted 96 x 96 x 60 volumes (and 2 b0
// volumes) with default settings, outlier detection and replacement, on 1 and 8
// threads. Register runs two iterations: the first loads, detects and updates; the
// second also replaces the flagged slices and reloads, which is the iteration asked
// for. The timing log (bench_register.dravel_timing_log in the working directory)
// gives the split of both: LoadPredictionMaker, "Detecting and replacing outliers"
// and "Updating parameters" of Register, and the loader's Loading and Evaluating. Also
// the predictor load after a replacement, in full and unwarping only the changed scans.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "dravel.h"
#include "utils/profiler.h"
#include "../tests/common/registration_test_util.h"
#include "bench_util.h"

namespace {

using namespace DRAVEL;

const reg_test_util::Series& series()
{
  static reg_test_util::Series s([]() {
    reg_test_util::SeriesSpec sp;
    sp.nx = 96;
    sp.ny = 96;
    sp.nz = 60;
    sp.bvals = reg_test_util::standard_bvals(92);
    sp.aniso = 0.6e-3;
    sp.noise = 2.0f;
    sp.shifts.assign(sp.bvals.size(), {{0.0, 0.0, 0.0}});
    for (size_t i = 3; i < sp.bvals.size(); i += 7) sp.shifts[i] = {{0.8, -0.5, 0.3}};
    sp.drops = {{5, 20}, {17, 31}, {40, 25}, {66, 40}};
    sp.drop = 0.6f;
    sp.ext = ".nii";
    return sp;
  }());
  return s;
}

void BM_RegisterTwoIterations(benchmark::State& state)
{
  const std::string nthr = "--nthr=" + std::to_string(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto clo = reg_test_util::options(series().args({nthr}));
    auto sm = reg_test_util::manager(*clo);
    NEWMAT::Matrix msshist, phist;
    state.ResumeTiming();
    test_util::CoutCapture quiet;
    auto rm = Register(*clo, ScanType::DWI, 2, {0.0f, 0.0f}, SecondLevelECModelType::None, true, *sm, nullptr,
                       msshist, phist);
    benchmark::DoNotOptimize(rm);
  }
  state.SetLabel("92 DWI 96x96x60, " + nthr);
}

// One iteration (load, outlier detection, update) of 40 diffusion-weighted 96 x 96 x 60
// volumes, the case bench_gpu_register runs through the device code; the timing log
// splits it by profiler entry.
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
  const std::string nthr = "--nthr=" + std::to_string(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto clo = reg_test_util::options(series40().args({nthr}));
    auto sm = reg_test_util::manager(*clo);
    NEWMAT::Matrix msshist, phist;
    state.ResumeTiming();
    test_util::CoutCapture quiet;
    auto rm = Register(*clo, ScanType::DWI, 1, {0.0f}, SecondLevelECModelType::None, true, *sm, nullptr, msshist,
                       phist);
    benchmark::DoNotOptimize(rm);
  }
  state.SetLabel("40 DWI 96x96x60, one iteration, " + nthr);
}

// The predictor load after the replacement of slices in 4 of the 92 scans: a full
// load (arg 0) against the reload that unwarps only those 4 (arg 1), on 8 threads.
void BM_LoadAfterReplacement(benchmark::State& state)
{
  auto clo = reg_test_util::options(series().args({"--nthr=8"}));
  auto sm = reg_test_util::manager(*clo);
  test_util::CoutCapture quiet;
  const std::vector<unsigned int> changed = {5, 17, 40, 66};
  for (auto _ : state) {
    state.PauseTiming();
    PELVAR::volume<float> mask;
    UnwarpedScans kept;
    LoadPredictionMaker(*clo, ScanType::DWI, *sm, 0, 0.0f, mask, kept);
    state.ResumeTiming();
    std::shared_ptr<DWIPredictionMaker> pmp =
        state.range(0) ? ReloadPredictionMaker(*clo, ScanType::DWI, *sm, 0, 0.0f, mask, kept, changed)
                       : LoadPredictionMaker(*clo, ScanType::DWI, *sm, 0, 0.0f, mask);
    benchmark::DoNotOptimize(pmp);
  }
  state.SetLabel(state.range(0) ? "reload of 4 changed scans" : "full load");
}

} // namespace

BENCHMARK(BM_LoadAfterReplacement)->ArgNames({"reload"})->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RegisterOneIteration40)->ArgNames({"nthr"})->Arg(8)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RegisterTwoIterations)->ArgNames({"nthr"})->Arg(8)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv)
{
  Utilities::KelvoProfiler::SetProfilingOn("bench_register.dravel_timing_log");
  return bench_util::run_single_threaded_blas(argc, argv);
}
