// The device prediction loops on the predictor of bench_predict (100 diffusion-weighted
// scans of 96x96x60 voxels in two shells): one prediction, and all 100 as one list, as
// the registration loop asks for them when the device holds every prediction at once,
// with the stand-in's pool at 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "DiffusionGP.h"
#include "HyParEstimator.h"
#include "KMatrix.h"
#include "bench_util.h"
#include "cuda/hipcpu/hipcpu_testing.h"

namespace {

// Times Predict on a Gaussian process that is built and evaluated once, on the first call of
// evaluated(), and then shared by both benchmarks. That call comes before the pool size is set and
// before the timing loop, so the evaluation never enters a measurement. One benchmark asks for
// single scans in turn, the other for all of them in one list.
constexpr unsigned int kScans = 100;
constexpr double kPi = 3.14159265358979323846;

DRAVEL::DiffusionGP& evaluated()
{
  static std::shared_ptr<DRAVEL::DiffusionGP> gp = [] {
    // Hyperparameters are passed as logarithms. Their number goes with the two shells below:
    // bench_gp also uses five for two shells and six for three.
    NEWMAT::ColumnVector h(5);
    h(1) = std::log(40000.0); h(2) = std::log(1.3); h(3) = std::log(0.8); h(4) = std::log(400.0); h(5) = std::log(500.0);
    auto g = std::make_shared<DRAVEL::DiffusionGP>(std::make_shared<DRAVEL::NewSphericalKMatrix>(false),
                                                   std::make_shared<DRAVEL::FixedValueHyParEstimator>(h));
    g->SetNoOfScans(kScans);
    // The fixed seed gives the same voxel values on each run.
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> u(100.0f, 1000.0f);
    PELVAR::volume<float> v(96, 96, 60);
    v.setdims(2.0f, 2.0f, 2.5f);
    for (unsigned int s = 0; s < kScans; s++) {
      // Scans 2i and 2i + 1 form a pair, one per shell, at the same height z. With 50 pairs z runs
      // from 0.99 down to 0.01, so the square root stays real and the directions cover one half of
      // the sphere.
      const unsigned int i = s / 2;
      const double z = 1.0 - (i + 0.5) / (kScans / 2), r = std::sqrt(1.0 - z * z);
      // Successive pairs turn by the golden angle, about 2.4 radians, which spreads them evenly;
      // the odd scan of a pair is turned a further 0.7.
      const double az = 0.7 * (s % 2) + i * kPi * (3.0 - std::sqrt(5.0));
      NEWMAT::ColumnVector gv(3);
      gv(1) = r * std::cos(az); gv(2) = r * std::sin(az); gv(3) = z;
      float* p = v.nsfbegin();
      for (int64_t k = 0; k < v.nvoxels(); k++) p[k] = u(gen);
      g->SetScan(v, DRAVEL::DiffPara(gv, s % 2 == 0 ? 1000.0 : 2000.0), s);
    }
    PELVAR::volume<float> m(96, 96, 60);
    m = 1.0f;
    // Has to follow the loop, as the model needs all the scans in place.
    g->EvaluateModel(m, false);
    return g;
  }();
  return *gp;
}

void BM_GpuPredictOne(benchmark::State& state)
{
  DRAVEL::DiffusionGP& gp = evaluated();
  hipcpu::testing::SetPoolThreads(static_cast<unsigned>(state.range(0)));
  unsigned int s = 0;
  for (auto _ : state) {
    PELVAR::volume<float> p = gp.Predict(s, false);
    benchmark::DoNotOptimize(p.fbegin());
    // Steps through the scans and wraps from 99 to 0, so the time is an average over different
    // targets.
    s = (s + 1) % kScans;
  }
}
BENCHMARK(BM_GpuPredictOne)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GpuPredictAll(benchmark::State& state)
{
  DRAVEL::DiffusionGP& gp = evaluated();
  hipcpu::testing::SetPoolThreads(static_cast<unsigned>(state.range(0)));
  std::vector<unsigned int> idx(kScans);
  for (unsigned int i = 0; i < kScans; i++) idx[i] = i;
  for (auto _ : state) {
    // One iteration yields 100 volumes, about 221 MB of floats, so divide by 100 to compare with
    // BM_GpuPredictOne. Freeing them falls inside the timed loop too.
    std::vector<PELVAR::volume<float>> p = gp.Predict(idx, false);
    benchmark::DoNotOptimize(p.back().fbegin());
  }
}
BENCHMARK(BM_GpuPredictAll)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
