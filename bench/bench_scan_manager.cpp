// Building the scan manager from a 96 x 96 x 60 x 100 .nii.gz series with a field map:
// reading, scaling and turning every volume into a scan. Reports the time per build and
// the peak resident memory of the build, also as a multiple of the raw series (float).
// Also the predictor reload after outlier replacement on that series: four scans changed.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DravelCommandLineOptions.h"
#include "ECScanClasses.h"
#include "dravel.h"
#include "bench_util.h"

namespace {

const int64_t NX = 96, NY = 96, NZ = 60, NT = 100;
const std::string DIR = "/tmp/dravel_bench_scan_manager";

std::string F(const std::string& n) { return DIR + "/" + n; }

bool exists(const std::string& n)
{
  struct stat st;
  return ::stat(n.c_str(), &st) == 0;
}

// The series is written once and kept for later runs.
void make_data()
{
  if (exists(F("complete"))) return;
  ::mkdir(DIR.c_str(), 0755);
  {
    PELVAR::volume<float> v(NX, NY, NZ, NT);
    v.setdims(2.0f, 2.0f, 2.0f);
    float* p = v.nsfbegin();
    for (int64_t t = 0; t < NT; t++)
      for (int64_t z = 0; z < NZ; z++)
        for (int64_t y = 0; y < NY; y++)
          for (int64_t x = 0; x < NX; x++)
            *p++ = 500.0f + 300.0f * std::sin(0.1f * x + 0.01f * t) * std::cos(0.13f * y - 0.07f * z);
    PELVAR::write_volume(v, F("data.nii.gz"));
  }
  PELVAR::volume<float> m(NX, NY, NZ);
  m.setdims(2.0f, 2.0f, 2.0f);
  m = 1.0f;
  PELVAR::write_volume(m, F("mask.nii.gz"));
  PELVAR::volume<float> fm(NX, NY, NZ);
  fm.setdims(2.0f, 2.0f, 2.0f);
  for (int64_t z = 0; z < NZ; z++)
    for (int64_t y = 0; y < NY; y++)
      for (int64_t x = 0; x < NX; x++) fm(x, y, z) = 20.0f * std::sin(0.05f * (x + y + z));
  PELVAR::write_volume(fm, F("fmap.nii.gz"));
  std::ofstream(F("acqp.txt")) << "0 1 0 0.05\n";
  std::ostringstream bv, bl;
  for (int r = 0; r < 3; r++) {
    for (int64_t t = 0; t < NT; t++) {
      const double a = 0.7 * t + 0.1, b = 0.45 * t + 0.3;
      const double d[3] = {std::cos(a) * std::sin(b), std::sin(a) * std::sin(b), std::cos(b)};
      bv << (t ? " " : "") << d[r];
    }
    bv << "\n";
  }
  for (int64_t t = 0; t < NT; t++) bl << (t ? " " : "") << (t % 10 == 0 ? 0 : (t % 2 ? 1000 : 2000));
  std::ofstream(F("bvecs")) << bv.str();
  std::ofstream(F("bvals")) << bl.str() << "\n";
  std::ofstream(F("complete")) << "1\n";
}

double peak_rss_mb()
{
  std::ifstream s("/proc/self/status");
  std::string line;
  while (std::getline(s, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

// Each build runs in a child process of its own, as in a run: memory that an earlier
// build freed but the allocator kept would otherwise count towards the next one.
void BM_BuildScanManagerWithFieldMap(benchmark::State& state)
{
  make_data();
  const double raw_mb = static_cast<double>(NX * NY * NZ * NT) * sizeof(float) / (1024.0 * 1024.0);
  double peak = 0.0;
  for (auto _ : state) {
    int fd[2];
    if (::pipe(fd) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fd[0]);
      const std::vector<unsigned int> index(NT, 1), sess(NT, 0);
      DRAVEL::ECScanManager sm(F("data.nii.gz"), F("mask.nii.gz"), F("acqp.txt"), "", F("fmap.nii.gz"), "", F("bvecs"),
                               F("bvals"), "", 3.0, 0.08, DRAVEL::ECModelType::Quadratic, DRAVEL::ECModelType::Linear,
                               DRAVEL::LongECModelType::None, index, sess, DRAVEL::PolationPara(),
                               DRAVEL::MultiBandGroups(NZ, 1, 0), false);
      const double p = sm.NScans() == NT ? peak_rss_mb() : -1.0;
      if (::write(fd[1], &p, sizeof(p)) != sizeof(p)) ::_exit(2);
      ::_exit(0);
    }
    ::close(fd[1]);
    double p = -1.0;
    const bool got = ::read(fd[0], &p, sizeof(p)) == sizeof(p);
    ::close(fd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!got || p < 0.0) {
      state.SkipWithError("the build failed");
      break;
    }
    peak = std::max(peak, p);
  }
  state.counters["raw_MB"] = raw_mb;
  state.counters["peak_RSS_MB"] = peak;
  state.counters["peak_over_raw"] = peak / raw_mb;
}
BENCHMARK(BM_BuildScanManagerWithFieldMap)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reading the 4D series alone, the part of a build that the image reader takes.
void BM_ReadSeriesOnly(benchmark::State& state)
{
  make_data();
  for (auto _ : state) {
    PELVAR::volume<float> v;
    PELVAR::read_volume4D(v, F("data.nii.gz"));
    benchmark::DoNotOptimize(v.fbegin());
  }
}
BENCHMARK(BM_ReadSeriesOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

// The predictor reload after four scans had slices replaced: those four unwarped, the
// other kept ones handed over, the model evaluated (cheap hyperparameter estimate).
void BM_ReloadAfterReplacement(benchmark::State& state)
{
  make_data();
  if (!exists(F("index.txt"))) {
    std::ofstream idx(F("index.txt"));
    for (int64_t t = 0; t < NT; t++) idx << (t ? " " : "") << 1;
    idx << "\n";
  }
  std::vector<std::string> words = {"dravel", "diffusion", "--imain=" + F("data.nii.gz"), "--mask=" + F("mask.nii.gz"),
                                    "--acqp=" + F("acqp.txt"), "--index=" + F("index.txt"), "--bvecs=" + F("bvecs"),
                                    "--bvals=" + F("bvals"), "--out=" + F("res"), "--hpcf=CC", "--nvoxhp=1000",
                                    "--initrand", "--nthr=" + std::to_string(state.range(0))};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  const DRAVEL::DravelCommandLineOptions clo(static_cast<int>(words.size()), argv.data());
  const std::vector<unsigned int> index(NT, 1), sess(NT, 0);
  DRAVEL::ECScanManager sm(F("data.nii.gz"), F("mask.nii.gz"), F("acqp.txt"), "", F("fmap.nii.gz"), "", F("bvecs"),
                           F("bvals"), "", 3.0, 0.08, DRAVEL::ECModelType::Quadratic, DRAVEL::ECModelType::Linear,
                           DRAVEL::LongECModelType::None, index, sess, DRAVEL::PolationPara(),
                           DRAVEL::MultiBandGroups(NZ, 1, 0), false);
  const std::vector<unsigned int> changed = {3, 17, 18, 60};
  for (auto _ : state) {
    state.PauseTiming();
    PELVAR::volume<float> mask;
    DRAVEL::UnwarpedScans kept;
    DRAVEL::LoadPredictionMaker(clo, DRAVEL::ScanType::DWI, sm, 0, 0.0f, mask, kept);
    for (unsigned int s : changed) {
      PELVAR::volume<float> rep = sm.Scan(s, DRAVEL::ScanType::DWI).GetIma();
      rep *= 0.5f;
      PELVAR::volume<float> ones = rep;
      ones = 1.0f;
      sm.Scan(s, DRAVEL::ScanType::DWI).SetAsOutliers(rep, ones, {10, 11});
    }
    state.ResumeTiming();
    const auto pmp = DRAVEL::ReloadPredictionMaker(clo, DRAVEL::ScanType::DWI, sm, 0, 0.0f, mask, kept, changed);
    benchmark::DoNotOptimize(pmp.get());
  }
}
BENCHMARK(BM_ReloadAfterReplacement)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
