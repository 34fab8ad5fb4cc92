// Shell alignment on 96 x 96 x 60 images: one evaluation of the cost function on a
// b0-like / diffusion-like pair with a brain mask (one core); one registration of the
// pair (six parameters and along the phase-encode axis) on 1, 2 and 8 threads with the
// number of cost evaluations it takes and how many of them were evaluated together;
// the moved mask's weights along rows, in lanes and one at a time;
// and both stage calls on a 100-volume two-shell series after registration, on 3 and 8
// threads, with and without the shell means handed from one call to the next (wall and
// process CPU time).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DravelCommandLineOptions.h"
#include "DravelUtils.h"
#include "PostDravelAlignShellsFunctions.h"
#include "PostDravelCF.h"
#include "bench_util.h"
#include "cpu/PostDravelCF_weights.h"
#include "orvik/nonlin.h"
#include "pelvar/interpolation.h"
#include "../tests/common/analytic_head.h"

namespace {

const int64_t NX = 96, NY = 96, NZ = 60;
const float VX = 0.8f;  // the analytic head then fills about a third of the grid

struct Pair {
  PELVAR::volume<float> ref, ima, mask;
};

const Pair& pair()
{
  static const Pair p = [] {
    const NEWMAT::ColumnVector m = analytic_head::movement(1.2, -0.8, 0.5, 1.0, -0.5, 0.7);
    Pair q{analytic_head::make(NX, NY, NZ, VX, false), analytic_head::make(NX, NY, NZ, VX, true, &m),
           analytic_head::brain_mask(NX, NY, NZ, VX)};
    DRAVEL::DravelUtils::SetSplineInterp(q.ima);
    DRAVEL::DravelUtils::SetSplineInterp(q.ref);
    DRAVEL::DravelUtils::SetTrilinearInterp(q.mask);
    return q;
  }();
  return p;
}

void BM_CostFunction(benchmark::State& state)
{
  const Pair& p = pair();
  const DRAVEL::PostDravelCF cf(p.ref, p.ima, p.mask, 256);
  const NEWMAT::ColumnVector at = analytic_head::movement(1.0, -0.5, 0.3, 0.8, -0.4, 0.5);
  double s = 0.0;
  for (auto _ : state) benchmark::DoNotOptimize(s += cf.cf(at));
  double inside = 0.0;
  for (int64_t i = 0; i < p.mask.nvoxels(); i++) inside += p.mask.fbegin()[i] != 0.0f;
  state.counters["mask_fraction"] = inside / static_cast<double>(p.mask.nvoxels());
}
BENCHMARK(BM_CostFunction)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same cost with a mask of ones, as the shell means have (their valid-voxel masks
// are 1 almost everywhere): every voxel is sampled.
void BM_CostFunctionMaskOfOnes(benchmark::State& state)
{
  const Pair& p = pair();
  PELVAR::volume<float> ones(p.mask);
  ones = 1.0f;
  const DRAVEL::PostDravelCF cf(p.ref, p.ima, ones, 256);
  const NEWMAT::ColumnVector at = analytic_head::movement(1.0, -0.5, 0.3, 0.8, -0.4, 0.5);
  double s = 0.0;
  for (auto _ : state) benchmark::DoNotOptimize(s += cf.cf(at));
}
BENCHMARK(BM_CostFunctionMaskOfOnes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same cost with the two directions side by side and each resampled in slabs
// (2 threads: the directions only; 8: four slabs each).
void BM_CostFunctionOnThreads(benchmark::State& state)
{
  const Pair& p = pair();
  DRAVEL::PostDravelCF cf(p.ref, p.ima, p.mask, 256);
  cf.SetNumberOfThreads(static_cast<unsigned int>(state.range(0)));
  const NEWMAT::ColumnVector at = analytic_head::movement(1.0, -0.5, 0.3, 0.8, -0.4, 0.5);
  double s = 0.0;
  for (auto _ : state) benchmark::DoNotOptimize(s += cf.cf(at));
}
BENCHMARK(BM_CostFunctionOnThreads)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Spline samples of the moved image along rotated rows, as the cost takes them: through
// the volume's own interpolate (arg 0) or the sampler with the coefficients resolved
// once (arg 1). Reports the time per sample.
void BM_SplineSampling(benchmark::State& state)
{
  const Pair& p = pair();
  const NEWMAT::Matrix A = SARNET::MovePar2Matrix(analytic_head::movement(1.0, -0.5, 0.3, 0.8, -0.4, 0.5), p.ima);
  const NEWMAT::Matrix M = NEWMAT::Matrix(p.ima.sampling_mat().i() * A.i() * p.ima.sampling_mat());
  const PELVAR::volume<float>::extrapparams ep;
  const PELVAR::SplineSampler<float> ss(p.ima, ep);
  const bool fast = state.range(0) != 0;
  double s = 0.0;
  for (auto _ : state) {
    for (int64_t k = 0; k < NZ; k++)
      for (int64_t j = 0; j < NY; j++) {
        float x = static_cast<float>(M(1, 2) * j + M(1, 3) * k + M(1, 4));
        float y = static_cast<float>(M(2, 2) * j + M(2, 3) * k + M(2, 4));
        float z = static_cast<float>(M(3, 2) * j + M(3, 3) * k + M(3, 4));
        for (int64_t i = 0; i < NX; i++) {
          s += fast ? ss.value(x, y, z) : p.ima.interpolate(x, y, z, ep);
          x += static_cast<float>(M(1, 1)); y += static_cast<float>(M(2, 1)); z += static_cast<float>(M(3, 1));
        }
      }
  }
  benchmark::DoNotOptimize(s);
  state.counters["ns_per_sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * NX * NY * NZ,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(fast ? "sampler" : "interpolate");
}
BENCHMARK(BM_SplineSampling)->Arg(0)->Arg(1)->ArgName("sampler")->Unit(benchmark::kMillisecond)->UseRealTime();

// The weights of the moved mask along the rows of one direction of the cost (image moved
// by a rotation, brain mask): eight at a time (arg 1) or one point after another (arg 0).
// Reports the time per voxel.
void BM_MaskWeightRows(benchmark::State& state)
{
  const Pair& p = pair();
  const NEWMAT::Matrix A = SARNET::MovePar2Matrix(analytic_head::movement(1.0, -0.5, 0.3, 0.8, -0.4, 0.5), p.ima);
  const NEWMAT::Matrix M = NEWMAT::Matrix(p.ima.sampling_mat().i() * A.i() * p.ima.sampling_mat());
  const DRAVEL::MaskShortcut ms(p.mask);
  const DRAVEL::MovedMaskWeights mw(p.ima, p.mask, ms);
  const bool lanes = state.range(0) != 0;
  std::vector<float> x(NX), y(NX), z(NX), w(NX);
  double s = 0.0;
  for (auto _ : state) {
    for (int64_t k = 0; k < NZ; k++)
      for (int64_t j = 0; j < NY; j++) {
        float a = static_cast<float>(M(1, 2) * j + M(1, 3) * k + M(1, 4));
        float b = static_cast<float>(M(2, 2) * j + M(2, 3) * k + M(2, 4));
        float c = static_cast<float>(M(3, 2) * j + M(3, 3) * k + M(3, 4));
        for (int64_t i = 0; i < NX; i++) {
          x[i] = a; y[i] = b; z[i] = c;
          a += static_cast<float>(M(1, 1)); b += static_cast<float>(M(2, 1)); c += static_cast<float>(M(3, 1));
        }
        if (lanes) mw.row(x.data(), y.data(), z.data(), NX, w.data());
        else mw.row_scalar(x.data(), y.data(), z.data(), NX, w.data());
        s += w[NX / 2];
      }
  }
  benchmark::DoNotOptimize(s);
  state.counters["ns_per_voxel"] = benchmark::Counter(static_cast<double>(state.iterations()) * NX * NY * NZ,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(lanes ? "lanes" : "one at a time");
}
BENCHMARK(BM_MaskWeightRows)->Arg(0)->Arg(1)->ArgName("lanes")->Unit(benchmark::kMillisecond)->UseRealTime();

// The cost function counting its evaluations, and of them those handed over
// together (the vertices of a fresh or shrunk simplex), which the cost evaluates
// side by side.
class Counted : public ORVIK::NonlinCF
{
public:
  explicit Counted(const DRAVEL::PostDravelCF& cf) : _cf(cf) {}
  double cf(const NEWMAT::ColumnVector& p) const override { _n++; return _cf.cf(p); }
  void cf_many(const std::vector<NEWMAT::ColumnVector>& p, std::vector<double>& f) const override
  {
    _n += static_cast<long>(p.size());
    _together += static_cast<long>(p.size());
    _cf.cf_many(p, f);
  }
  mutable long _n = 0, _together = 0;
private:
  const DRAVEL::PostDravelCF& _cf;
};

void BM_Registration(benchmark::State& state)
{
  const bool pe = state.range(0) != 0;
  const unsigned int nthr = static_cast<unsigned int>(state.range(1));
  const Pair& p = pair();
  long evals = 0, together = 0, iters = 0;
  for (auto _ : state) {
    const int n = pe ? 1 : 6;
    ORVIK::NonlinParam nlpar(n, ORVIK::NL_NM, NEWMAT::ColumnVector(), false, false, false, false, 200, 1e-8, 1e-8,
                             8e-16, ORVIK::VM_BFGS, 1e-4, 10, 50, 0, true, ORVIK::CG_PR, 1e-3, ORVIK::LM_LM, 1e20, 200,
                             1e-6, 0.1);
    NEWMAT::ColumnVector ss(n);
    ss = 1.0;
    for (int i = 4; i <= n; i++) ss(i) = 0.01745277777777778;
    nlpar.SetStartAmoeba(ss);
    DRAVEL::PostDravelCF cf = pe ? DRAVEL::PostDravelCF(p.ref, p.ima, p.mask, 256, 1)
                                 : DRAVEL::PostDravelCF(p.ref, p.ima, p.mask, 256);
    cf.SetNumberOfThreads(nthr);
    const Counted counted(cf);
    ORVIK::nonlin(nlpar, counted);
    evals = counted._n;
    together = counted._together;
    iters = nlpar.NIter();
  }
  state.counters["evaluations"] = static_cast<double>(evals);
  state.counters["evaluated_together"] = static_cast<double>(together);
  state.counters["iterations"] = static_cast<double>(iters);
  state.SetLabel(pe ? "along PE" : "six parameters");
}
// Threads 1, 2 (the share of one of three registrations on 8 threads) and 8.
BENCHMARK(BM_Registration)->ArgsProduct({{0, 1}, {1, 2, 8}})->ArgNames({"pe", "nthr"})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- the stage on a series ----------------------------------------------------------------

const std::string DIR = "/tmp/dravel_bench_shell_alignment";

std::string F(const std::string& n) { return DIR + "/" + n; }

// 100 volumes: 10 b0s spread through the series, 45 at b=1000 and 45 at b=2000, each
// shell in its own contrast and with its own small movement; written once.
void make_series()
{
  struct stat st;
  if (::stat(F("complete").c_str(), &st) == 0) return;
  ::mkdir(DIR.c_str(), 0755);
  const int64_t NT = 100;
  const NEWMAT::ColumnVector m1 = analytic_head::movement(0.6, -0.4, 0.3, 0.5, -0.3, 0.4);
  const NEWMAT::ColumnVector m2 = analytic_head::movement(-0.5, 0.3, -0.2, -0.4, 0.5, -0.3);
  const PELVAR::volume<float> b0 = analytic_head::make(NX, NY, NZ, VX, false);
  const PELVAR::volume<float> d1 = analytic_head::make(NX, NY, NZ, VX, true, &m1);
  PELVAR::volume<float> d2 = analytic_head::make(NX, NY, NZ, VX, true, &m2);
  d2 *= 0.5f;
  d2 += 20.0f;
  PELVAR::volume<float> v(NX, NY, NZ, NT);
  v.setdims(VX, VX, VX);
  std::ostringstream bvals, bvecs[3], index;
  for (int64_t t = 0; t < NT; t++) {
    const bool isb0 = t % 10 == 0;
    const double b = isb0 ? 0.0 : (t % 2 ? 1000.0 : 2000.0);
    v[t] = isb0 ? b0 : (b == 1000.0 ? d1 : d2);
    bvals << (t ? " " : "") << b;
    index << (t ? " " : "") << 1;
    const double a = 0.7 * t, c = 0.45 * t + 0.3;
    const double dir[3] = {std::cos(a) * std::sin(c), std::sin(a) * std::sin(c), std::cos(c)};
    for (int r = 0; r < 3; r++) bvecs[r] << (t ? " " : "") << dir[r];
  }
  PELVAR::write_volume(v, F("data.nii"));
  PELVAR::volume<float> mask = analytic_head::brain_mask(NX, NY, NZ, VX);
  PELVAR::write_volume(mask, F("mask.nii"));
  std::ofstream(F("acqp.txt")) << "0 1 0 0.05\n";
  std::ofstream(F("bvals")) << bvals.str() << "\n";
  std::ofstream(F("bvecs")) << bvecs[0].str() << "\n" << bvecs[1].str() << "\n" << bvecs[2].str() << "\n";
  std::ofstream(F("index.txt")) << index.str() << "\n";
  std::ofstream(F("complete")) << "1\n";
}

void BM_StageBothCalls(benchmark::State& state)
{
  make_series();
  std::vector<std::string> words = {"dravel", "diffusion", "--imain=" + F("data.nii"), "--mask=" + F("mask.nii"),
                                    "--acqp=" + F("acqp.txt"), "--index=" + F("index.txt"), "--bvecs=" + F("bvecs"),
                                    "--bvals=" + F("bvals"), "--out=" + F("res"),
                                    "--nthr=" + std::to_string(state.range(0))};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  const DRAVEL::DravelCommandLineOptions clo(static_cast<int>(words.size()), argv.data());
  std::unique_ptr<DRAVEL::ECScanManager> sm;
  for (auto _ : state) {
    state.PauseTiming();
    sm = std::make_unique<DRAVEL::ECScanManager>(
      F("data.nii"), F("mask.nii"), F("acqp.txt"), "", "", "", F("bvecs"), F("bvals"), "", 3.0, 0.08,
      DRAVEL::ECModelType::Linear, DRAVEL::ECModelType::Linear, DRAVEL::LongECModelType::None,
      std::vector<unsigned int>(100, 1), std::vector<unsigned int>(100, 0), DRAVEL::PolationPara(),
      DRAVEL::MultiBandGroups(static_cast<unsigned int>(NZ), 1, 0), false);
    state.ResumeTiming();
    if (state.range(1)) {
      // As the program calls them: the check's means handed to the full alignment.
      DRAVEL::BonvoUtils::ShellMeans means;
      DRAVEL::BonvoUtils::PostDravelAlignShellsAlongPE(clo, false, *sm, means);
      DRAVEL::BonvoUtils::PostDravelAlignShells(clo, true, *sm, means);
    }
    else {
      DRAVEL::BonvoUtils::PostDravelAlignShellsAlongPE(clo, false, *sm);
      DRAVEL::BonvoUtils::PostDravelAlignShells(clo, true, *sm);
    }
  }
}
// The shell means of the series on 8 threads: the b0 group and the two shells one group
// after the other (arg 0), or all from one queue (arg 1).
void BM_ShellMeans(benchmark::State& state)
{
  make_series();
  std::vector<std::string> words = {"dravel", "diffusion", "--imain=" + F("data.nii"), "--mask=" + F("mask.nii"),
                                    "--acqp=" + F("acqp.txt"), "--index=" + F("index.txt"), "--bvecs=" + F("bvecs"),
                                    "--bvals=" + F("bvals"), "--out=" + F("res"), "--nthr=8"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  const DRAVEL::DravelCommandLineOptions clo(static_cast<int>(words.size()), argv.data());
  const DRAVEL::ECScanManager sm(
    F("data.nii"), F("mask.nii"), F("acqp.txt"), "", "", "", F("bvecs"), F("bvals"), "", 3.0, 0.08,
    DRAVEL::ECModelType::Linear, DRAVEL::ECModelType::Linear, DRAVEL::LongECModelType::None,
    std::vector<unsigned int>(100, 1), std::vector<unsigned int>(100, 0), DRAVEL::PolationPara(),
    DRAVEL::MultiBandGroups(static_cast<unsigned int>(NZ), 1, 0), false);
  std::vector<double> grpb;
  std::vector<std::vector<unsigned int>> groups = {sm.GetB0Indicies()};
  for (const std::vector<unsigned int>& s : sm.GetShellIndicies(grpb)) groups.push_back(s);
  const bool one_queue = state.range(0) != 0;
  for (auto _ : state) {
    std::vector<PELVAR::volume<float>> masks(groups.size()), means(groups.size());
    if (one_queue) means = DRAVEL::BonvoUtils::get_mean_scans(clo, sm, groups, masks);
    else
      for (size_t g = 0; g < groups.size(); g++) means[g] = DRAVEL::BonvoUtils::get_mean_scan(clo, sm, groups[g], masks[g]);
    benchmark::DoNotOptimize(means[0].fbegin()[0]);
  }
  state.SetLabel(one_queue ? "one queue" : "group by group");
}
BENCHMARK(BM_ShellMeans)->Arg(0)->Arg(1)->ArgName("one_queue")->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MeasureProcessCPUTime()->Iterations(5);

// 3 and 8 threads: the three registrations of two shells on fewer threads than they
// would share out evenly, and on all of the standard run's; each call making its own
// shell means (handed 0) or the full alignment taking the check's (handed 1).
BENCHMARK(BM_StageBothCalls)->ArgsProduct({{3, 8}, {0, 1}})->ArgNames({"nthr", "handed"})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1);

} // namespace

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
