// The work done at every predictor load for 100 scans in 3 shells on one core: setting
// hyperparameters and inverting K, one cross-validation cost over 1000 voxels (its
// blocks on 1 to 8 threads, the same value), one
// full Nelder-Mead estimate (with its count of cost evaluations), a whole predictor
// evaluation of 92 scans with the mean correction on 1 and 8 threads, and drawing a
// voxel sample of 50 000 voxels.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "DiffusionGP.h"
#include "HyParEstimator.h"
#include "KMatrix.h"
#include "../tests/gp_test_util.h"
#include "bench_util.h"

namespace {

using namespace DRAVEL;

const std::vector<double> kTruth = {2.0, 1.2, 0.8, 0.3, 0.4, 0.5};

std::shared_ptr<KMatrix> Model(const std::string& kernel)
{
  const std::vector<DiffPara> dp = gp_test_util::RandomShells(34, {1000, 2000, 3000}, 5);  // 102 scans
  std::vector<DiffPara> hundred(dp.begin(), dp.begin() + 100);
  std::shared_ptr<MultiShellKMatrix> K;
  if (kernel == "spherical") K = std::make_shared<SphericalKMatrix>(false);
  else K = std::make_shared<NewSphericalKMatrix>(false);
  K->SetDiffusionPar(hundred);
  if (kernel != "spherical") K->SetHyperPar(gp_test_util::Logs(kTruth));
  return K;
}

NEWMAT::ColumnVector Col(const std::vector<double>& v)
{
  NEWMAT::ColumnVector c(static_cast<int>(v.size()));
  for (size_t i = 0; i < v.size(); i++) c(static_cast<int>(i) + 1) = v[i];
  return c;
}

void BM_SetHyperParAndInvert(benchmark::State& state)
{
  const std::string kernel = state.range(0) ? "spherical" : "newspherical";
  std::shared_ptr<KMatrix> K = Model(kernel);
  const std::vector<double> h = K->GetHyperPar();
  for (auto _ : state) {
    K->SetHyperPar(h);
    K->CalculateInvK();
    benchmark::DoNotOptimize(K->LogDet());
  }
  state.SetLabel(kernel + " n=100 shells=3");
}

void BM_CVCost(benchmark::State& state)
{
  std::shared_ptr<KMatrix> K = Model("newspherical");
  CVHyParCF cv;
  cv.SetData(gp_test_util::SampleGP(*K, 1000, 3));
  cv.SetKMatrix(K);
  const NEWMAT::ColumnVector p = Col(gp_test_util::Logs({1.5, 1.0, 0.7, 0.35, 0.45, 0.4}));
  // The one-thread value with its blocks of K^-1 Y formed on this many threads.
  cv.SetBlockThreads(static_cast<unsigned int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(cv.cf(p));
  state.SetLabel("n=100 voxels=1000");
}

// Counts the cost evaluations of an estimate.
class CountingCV : public CVHyParCF
{
public:
  CountingCV() : _n(std::make_shared<unsigned long>(0)) {}
  std::shared_ptr<HyParCF> Clone() const override { return std::make_shared<CountingCV>(*this); }
  double cf(const NEWMAT::ColumnVector& p) const override
  {
    ++*_n;
    return CVHyParCF::cf(p);
  }
  std::shared_ptr<unsigned long> _n;
};

void BM_FullEstimate(benchmark::State& state)
{
  std::shared_ptr<KMatrix> K = Model("newspherical");
  const std::vector<NEWMAT::ColumnVector> data = gp_test_util::SampleGP(*K, 1000, 3);
  auto counter = std::make_shared<CountingCV>();
  FullMontyHyParEstimator e(counter, 1.0, 1000, 1, false);
  e.SetData(data);
  unsigned long runs = 0;
  for (auto _ : state) {
    e.Estimate(K, false);
    runs++;
  }
  state.counters["cost_evaluations"] = static_cast<double>(*counter->_n) / static_cast<double>(runs);
  state.SetLabel("CV new spherical n=100 voxels=1000");
}

void BM_DataSelector(benchmark::State& state)
{
  const unsigned int nscan = static_cast<unsigned int>(state.range(0));
  std::vector<std::shared_ptr<PELVAR::volume<float>>> scans;
  for (unsigned int s = 0; s < nscan; s++) {
    auto v = std::make_shared<PELVAR::volume<float>>(64, 64, 40);
    float* p = v->nsfbegin();
    for (int64_t i = 0; i < v->nvoxels(); i++) p[i] = static_cast<float>((i * 7 + s * 13) % 101);
    scans.push_back(v);
  }
  // A brain-like mask: the voxels inside an ellipsoid, about half the grid.
  PELVAR::volume<float> mask(96, 96, 60);
  for (int z = 0; z < 40; z++)
    for (int y = 0; y < 64; y++)
      for (int x = 0; x < 64; x++) {
        const double r = std::pow((x - 31.5) / 30.0, 2) + std::pow((y - 31.5) / 30.0, 2) + std::pow((z - 19.5) / 19.0, 2);
        mask(x, y, z) = r < 1.0 ? 1.0f : 0.0f;
      }
  for (auto _ : state) {
    const DataSelector ds(scans, mask, 50000, 0.0f, 1);
    benchmark::DoNotOptimize(ds.GetData().data());
  }
  state.SetLabel("voxels=50000 scans=" + std::to_string(nscan));
}

// A whole evaluation of the predictor, as at each load of a run: 92 scans of 96 x 96 x
// 60 in two shells (values drawn from the covariance, one shell mean each) are mean
// corrected (on 1 or 8 threads), sampled, the hyperparameters estimated
// (cross-validation over 1000 voxels) or fixed, and K inverted. With them fixed the
// time is that of the mean correction.
void BM_EvaluateModel(benchmark::State& state)
{
  const unsigned int nthr = static_cast<unsigned int>(state.range(0));
  const bool estimate = state.range(1) != 0;
  const std::vector<DiffPara> dp = gp_test_util::RandomShells(46, {1000, 2000}, 7);
  auto K = std::make_shared<NewSphericalKMatrix>(false);
  K->SetDiffusionPar(dp);
  K->SetHyperPar(gp_test_util::Logs({2.0, 1.2, 0.8, 0.3, 0.4}));
  const std::vector<NEWMAT::ColumnVector> vox = gp_test_util::SampleGP(*K, 4096, 5);
  std::vector<PELVAR::volume<float>> scans(dp.size(), PELVAR::volume<float>(96, 96, 60));
  for (size_t s = 0; s < dp.size(); s++) {
    float* p = scans[s].nsfbegin();
    const float mean = dp[s].bVal() > 1500.0 ? 300.0f : 600.0f;
    for (int64_t v = 0; v < scans[s].nvoxels(); v++)
      p[v] = mean + 40.0f * static_cast<float>(vox[static_cast<size_t>(v % 4096)](static_cast<int>(s) + 1));
  }
  PELVAR::volume<float> mask(96, 96, 60);
  mask = 1.0f;
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<HyParEstimator> hpe;
    if (estimate) hpe = std::make_shared<FullMontyHyParEstimator>(std::make_shared<CVHyParCF>(), 1.0, 1000, 1, false);
    else hpe = std::make_shared<FixedValueHyParEstimator>(Col(gp_test_util::Logs({2.0, 1.2, 0.8, 0.3, 0.4})));
    DiffusionGP gp(std::make_shared<NewSphericalKMatrix>(false), hpe);
    gp.SetNoOfThreads(nthr);
    gp.SetNoOfScans(static_cast<unsigned int>(dp.size()));
    for (size_t s = 0; s < dp.size(); s++) gp.SetScan(scans[s], dp[s], static_cast<unsigned int>(s));
    state.ResumeTiming();
    gp.EvaluateModel(mask, 0.0f, false);
    benchmark::DoNotOptimize(gp.GetHyperPar().data());
  }
  state.SetLabel(estimate ? "n=92 shells=2 96x96x60 CV estimate" : "n=92 shells=2 96x96x60 fixed hyperparameters");
}

} // namespace

BENCHMARK(BM_SetHyperParAndInvert)->ArgName("spherical")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CVCost)->ArgName("threads")->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(6)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FullEstimate)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EvaluateModel)->ArgsProduct({{1, 8}, {0, 1}})->ArgNames({"nthr", "estimate"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DataSelector)->ArgName("scans")->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
