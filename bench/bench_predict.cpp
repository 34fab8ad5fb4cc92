// Gaussian-process predictions of 100 diffusion-weighted scans of 96x96x60 voxels
// in two shells: one prediction on one core, all 100 on 1 and 8 threads (one at a
// time, and in groups of 2 or 4 sharing one pass over the stored scans), storing 92
// scans from 8 threads, and the model evaluation with fixed, cheap and fully
// estimated hyperparameters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "DiffusionGP.h"
#include "HyParEstimator.h"
#include "KMatrix.h"
#include "bench_util.h"
#include "utils/threads.h"

namespace {

constexpr unsigned int kScans = 100;
constexpr double kPi = 3.14159265358979323846;

std::vector<DRAVEL::DiffPara> diffparas()
{
  std::vector<DRAVEL::DiffPara> dp;
  for (unsigned int s = 0; s < kScans; s++) {
    const unsigned int i = s / 2;
    const double z = 1.0 - (i + 0.5) / (kScans / 2);
    const double r = std::sqrt(1.0 - z * z);
    const double az = 0.7 * (s % 2) + i * kPi * (3.0 - std::sqrt(5.0));
    NEWMAT::ColumnVector g(3);
    g(1) = r * std::cos(az); g(2) = r * std::sin(az); g(3) = z;
    dp.push_back(DRAVEL::DiffPara(g, s % 2 == 0 ? 1000.0 : 2000.0));
  }
  return dp;
}

std::vector<double> hypar()
{
  return {std::log(40000.0), std::log(1.3), std::log(0.8), std::log(400.0), std::log(500.0)};
}

// A loaded (not evaluated) predictor; the scans are made one at a time so that only
// the predictor's copies stay.
std::shared_ptr<DRAVEL::DiffusionGP> loaded(const std::shared_ptr<const DRAVEL::HyParEstimator>& hpe)
{
  auto K = std::make_shared<DRAVEL::NewSphericalKMatrix>(false);
  auto gp = std::make_shared<DRAVEL::DiffusionGP>(K, hpe);
  const std::vector<DRAVEL::DiffPara> dp = diffparas();
  gp->SetNoOfScans(kScans);
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> u(100.0f, 1000.0f);
  PELVAR::volume<float> v(96, 96, 60);
  v.setdims(2.0f, 2.0f, 2.5f);
  for (unsigned int s = 0; s < kScans; s++) {
    float* p = v.nsfbegin();
    for (int64_t i = 0; i < v.nvoxels(); i++) p[i] = u(gen);
    gp->SetScan(v, dp[s], s);
  }
  return gp;
}

std::shared_ptr<const DRAVEL::HyParEstimator> fixed()
{
  NEWMAT::ColumnVector h(5);
  const std::vector<double> hv = hypar();
  for (int i = 0; i < 5; i++) h(i + 1) = hv[i];
  return std::make_shared<DRAVEL::FixedValueHyParEstimator>(h);
}

PELVAR::volume<float> full_mask()
{
  PELVAR::volume<float> m(96, 96, 60);
  m = 1.0f;
  return m;
}

// One evaluated predictor shared by the prediction benchmarks.
DRAVEL::DiffusionGP& evaluated()
{
  static std::shared_ptr<DRAVEL::DiffusionGP> gp = [] {
    auto g = loaded(fixed());
    g->EvaluateModel(full_mask(), false);
    return g;
  }();
  return *gp;
}

void BM_PredictOne(benchmark::State& state)
{
  const DRAVEL::DiffusionGP& gp = evaluated();
  unsigned int s = 0;
  for (auto _ : state) {
    PELVAR::volume<float> p = gp.Predict(s, false);
    benchmark::DoNotOptimize(p.fbegin());
    s = (s + 1) % kScans;
  }
}
BENCHMARK(BM_PredictOne)->Unit(benchmark::kMillisecond);

void BM_PredictOneExcluded(benchmark::State& state)
{
  DRAVEL::DiffusionGP& gp = evaluated();
  unsigned int s = 0;
  for (auto _ : state) {
    PELVAR::volume<float> p = gp.Predict(s, true);
    benchmark::DoNotOptimize(p.fbegin());
    s = (s + 1) % kScans;
  }
}
BENCHMARK(BM_PredictOneExcluded)->Unit(benchmark::kMillisecond);

// Every scan once, on nthr threads in contiguous ranges, as a registration iteration does.
void BM_PredictAll(benchmark::State& state)
{
  const DRAVEL::DiffusionGP& gp = evaluated();
  const int nthr = static_cast<int>(state.range(0));
  std::vector<unsigned int> idx(kScans);
  for (unsigned int i = 0; i < kScans; i++) idx[i] = i;
  for (auto _ : state) {
    Utilities::parfor(nthr, [&gp](unsigned int s) {
      PELVAR::volume<float> p = gp.Predict(s, false);
      benchmark::DoNotOptimize(p.fbegin());
    }, idx.begin(), idx.end());
  }
}
BENCHMARK(BM_PredictAll)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every scan once, on nthr threads taking groups of k scans from a shared queue and
// predicting each group in one pass over the stored scans, as outlier detection does.
void BM_PredictAllInGroups(benchmark::State& state)
{
  const DRAVEL::DiffusionGP& gp = evaluated();
  const unsigned int nthr = static_cast<unsigned int>(state.range(0));
  const unsigned int k = static_cast<unsigned int>(state.range(1));
  const unsigned int ngroups = (kScans + k - 1) / k;
  const bench_util::CpuSeconds c0 = bench_util::process_cpu_seconds();
  for (auto _ : state) {
    Utilities::run_on_queue(ngroups, nthr, [&](unsigned int g) {
      std::vector<unsigned int> idx;
      for (unsigned int s = g * k; s < std::min(kScans, (g + 1) * k); s++) idx.push_back(s);
      std::vector<PELVAR::volume<float>> p = gp.Predict(idx, false);
      benchmark::DoNotOptimize(p.data());
    });
  }
  const bench_util::CpuSeconds c1 = bench_util::process_cpu_seconds();
  state.counters["cpu_ms_per_pass"] = 1e3 * (c1.user + c1.sys - c0.user - c0.sys) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PredictAllInGroups)->ArgsProduct({{1, 8}, {1, 2, 4}})->ArgNames({"nthr", "k"})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// Storing 92 scans of 96x96x60 into an empty predictor from 8 threads at once, as a
// reload does with the scans it kept.
void BM_StoreScansOnThreads(benchmark::State& state)
{
  const unsigned int nthr = static_cast<unsigned int>(state.range(0));
  const std::vector<DRAVEL::DiffPara> dp = diffparas();
  std::vector<PELVAR::volume<float>> scans(92, PELVAR::volume<float>(96, 96, 60));
  for (size_t s = 0; s < scans.size(); s++) scans[s] = static_cast<float>(s);
  for (auto _ : state) {
    state.PauseTiming();
    auto gp = std::make_shared<DRAVEL::DiffusionGP>(std::make_shared<DRAVEL::NewSphericalKMatrix>(false), fixed());
    gp->SetNoOfScans(92);
    state.ResumeTiming();
    Utilities::run_on_queue(92, nthr, [&](unsigned int s) { gp->SetScan(scans[s], dp[s], s); });
    state.PauseTiming();
    gp.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StoreScansOnThreads)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// 0: fixed hyperparameters; 1: the cheap estimate; 2: the full estimate by cross-validation.
void BM_EvaluateModel(benchmark::State& state)
{
  std::shared_ptr<const DRAVEL::HyParEstimator> hpe;
  if (state.range(0) == 0) hpe = fixed();
  else if (state.range(0) == 1) hpe = std::make_shared<DRAVEL::CheapAndCheerfulHyParEstimator>(1000, 1);
  else
    hpe = std::make_shared<DRAVEL::FullMontyHyParEstimator>(std::make_shared<DRAVEL::CVHyParCF>(), 10.0, 1000, 1,
                                                            false);
  const PELVAR::volume<float> mask = full_mask();
  for (auto _ : state) {
    state.PauseTiming();
    auto gp = loaded(hpe);
    state.ResumeTiming();
    gp->EvaluateModel(mask, false);
    benchmark::DoNotOptimize(gp->IsValid());
  }
}
BENCHMARK(BM_EvaluateModel)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
