// The long time-constant EC update at 96x96x60 with --mb=3 (20 groups, 40 weights per
// scan): the derivative image of one scan on one core, and one update of every scan of
// a 100-volume series on 8 threads. Peak memory (maxrss) is reported as a counter.
// Options after the benchmark's own: --benchmark_filter=Derivative or =Update.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "LongECModels.h"
#include "bench_util.h"
#include "pelvar/imageio.h"

namespace {

using Vol = PELVAR::volume<float>;

double peak_mb()
{
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

struct Cpu
{
  double user, sys;
};

Cpu cpu_seconds()
{
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return {static_cast<double>(ru.ru_utime.tv_sec) + 1e-6 * static_cast<double>(ru.ru_utime.tv_usec),
          static_cast<double>(ru.ru_stime.tv_sec) + 1e-6 * static_cast<double>(ru.ru_stime.tv_usec)};
}

float object(int64_t i, int64_t j, int64_t k)
{
  const double x = i - 47.5, y = j - 47.5, z = k - 29.5;
  return static_cast<float>(80.0 + 100.0 * std::exp(-(x * x + y * y) / 900.0 - z * z / 300.0) +
                            10.0 * std::sin(0.2 * x + 0.15 * y + 0.1 * z));
}

// A series of n volumes (the first a b0) of one object on disk, and its scan manager
// with the individual weights model and a linear EC field per scan.
class Series
{
public:
  explicit Series(unsigned int n)
  {
    char tmpl[] = "/tmp/dravel_bench_lec_XXXXXX";
    _dir = mkdtemp(tmpl);
    Vol v(96, 96, 60, n);
    v.setdims(2.0f, 2.0f, 2.5f);
    for (int64_t k = 0; k < 60; k++)
      for (int64_t j = 0; j < 96; j++)
        for (int64_t i = 0; i < 96; i++) {
          const float o = object(i, j, k);
          for (unsigned int t = 0; t < n; t++) v(i, j, k, t) = o;
        }
    PELVAR::write_volume(v, file("data.nii"));
    Vol m(96, 96, 60);
    m.setdims(2.0f, 2.0f, 2.5f);
    m = 1.0f;
    PELVAR::write_volume(m, file("mask.nii"));
    std::ofstream(file("acqp.txt")) << "0 1 0 0.05\n";
    std::ofstream bv(file("bvecs")), bl(file("bvals"));
    for (int r = 0; r < 3; r++) {
      for (unsigned int t = 0; t < n; t++) bv << (t ? " " : "") << (r == 2 ? 1.0 : 0.0);
      bv << "\n";
    }
    for (unsigned int t = 0; t < n; t++) bl << (t ? " " : "") << (t == 0 ? 0 : 1000);
    bl << "\n";
    bv.close();
    bl.close();
    _sm = std::make_unique<DRAVEL::ECScanManager>(
      file("data.nii"), file("mask.nii"), file("acqp.txt"), "", "", "", file("bvecs"), file("bvals"), "", 3.0, 0.08,
      DRAVEL::ECModelType::Linear, DRAVEL::ECModelType::Linear, DRAVEL::LongECModelType::Individual,
      std::vector<unsigned int>(n, 1), std::vector<unsigned int>(n, 0), DRAVEL::PolationPara(),
      DRAVEL::MultiBandGroups(60, 3, 0), false);
    for (unsigned int s = 0; s < n; s++) {
      NEWMAT::ColumnVector ec(4);
      ec(1) = 0.1 - 0.002 * s;
      ec(2) = 0.3 + 0.001 * s;
      ec(3) = -0.05;
      ec(4) = 10.0 - 0.1 * s;
      _sm->Scan(s, DRAVEL::ScanType::Any).SetParams(ec, DRAVEL::ParametersType::EC);
    }
    _pred = _sm->Scan(0, DRAVEL::ScanType::Any).GetIma();
    _pmask = _pred;
    _pmask = 1.0f;
  }
  ~Series() { std::filesystem::remove_all(_dir); }
  DRAVEL::ECScanManager& sm() { return *_sm; }
  const Vol& pred() const { return _pred; }
  const Vol& pmask() const { return _pmask; }

private:
  std::string file(const std::string& name) const { return _dir + "/" + name; }
  std::string _dir;
  std::unique_ptr<DRAVEL::ECScanManager> _sm;
  Vol _pred, _pmask;
};

void BM_LongECDerivative(benchmark::State& state)
{
  Series series(2);
  DRAVEL::ECScanManager& sm = series.sm();
  const DRAVEL::LongECModel& model = sm.LongTimeConstantECModel();
  for (auto _ : state) {
    const Vol d = DRAVEL::DravelUtils::get_long_ec_partial_derivatives_in_scan_space(
      series.pred(), sm.Scan(1, DRAVEL::ScanType::Any), 1, model, nullptr);
    benchmark::DoNotOptimize(d.fbegin());
  }
  state.counters["derivatives"] = model.NDerivs();
  state.counters["peak_MB"] = peak_mb();
}

void BM_LongECUpdate(benchmark::State& state)
{
  const unsigned int n = static_cast<unsigned int>(state.range(0));
  const unsigned int nthr = static_cast<unsigned int>(state.range(1));
  Series series(n);
  const std::vector<Vol> pred(n, series.pred());
  const double mb0 = peak_mb();
  double user = 0.0, sys = 0.0;
  for (auto _ : state) {
    const Cpu c0 = cpu_seconds();
    const std::vector<double> mss =
      DRAVEL::DravelUtils::long_ec_update(pred, series.pmask(), 0.0f, nthr, false, 0, 0, {}, series.sm());
    benchmark::DoNotOptimize(mss.data());
    const Cpu c1 = cpu_seconds();
    user += c1.user - c0.user;
    sys += c1.sys - c0.sys;
  }
  // CPU time of every thread of the process during the updates (the fair figure on a
  // shared machine), and the peak before them (the series and its predictions).
  state.counters["user_s"] = user / static_cast<double>(state.iterations());
  state.counters["sys_s"] = sys / static_cast<double>(state.iterations());
  state.counters["peak_MB"] = peak_mb();
  state.counters["peak_before_MB"] = mb0;
}

} // namespace

BENCHMARK(BM_LongECDerivative)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_LongECUpdate)->ArgNames({"scans", "threads"})->Args({100, 8})->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
