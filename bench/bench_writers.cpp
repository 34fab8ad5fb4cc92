// Writers of a run's outputs on a series of 100 volumes of 96 x 96 x 60 (the second
// half phase-encoded opposite to the first): the Jacobian series on 1 and 8 threads
// (the file write timed apart), one least-squares pair, the least-squares series of
// 50 pairs on 8 threads, both movement-RMS reports (also on 1 and 8 threads) and the
// Jacobian series written as .nii.gz with the deflate on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "ECScanClasses.h"
#include "LSResampler.h"
#include "bench_util.h"

namespace {

// The series is built as two halves of NV / 2 volumes, where volume t and volume t + 50 share
// their diffusion direction and b-value. NV must therefore stay even, or the pairing breaks.
constexpr int64_t NX = 96, NY = 96, NZ = 60, NV = 100;

// Owns a scratch directory with the input files and the scan manager built from them. The
// constructor writes the files first, since the manager is given only their names, and then sets
// the parameters of every scan.
struct Run
{
  std::string dir;
  std::unique_ptr<DRAVEL::ECScanManager> sm;
  Run()
  {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dravel_bench_writers_XXXXXX";
    dir = mkdtemp(tmpl);
    PELVAR::volume<float> v(NX, NY, NZ, NV), m(NX, NY, NZ);
    v.setdims(2.0f, 2.0f, 2.5f);
    m.setdims(2.0f, 2.0f, 2.5f);
    for (int64_t t = 0; t < NV; t++)
      for (int64_t k = 0; k < NZ; k++)
        for (int64_t j = 0; j < NY; j++)
          for (int64_t i = 0; i < NX; i++)
            v(i, j, k, t) = 1000.0f + 300.0f * std::sin(0.1f * i + 0.01f * t) * std::cos(0.13f * j - 0.07f * k);
    m = 1.0f;
    PELVAR::write_volume(v, dir + "/data.nii");
    PELVAR::write_volume(m, dir + "/mask.nii");
    std::ofstream(dir + "/acqp.txt") << "0 1 0 0.05\n0 -1 0 0.05\n";
    std::ostringstream bv, bl;
    // Three rows, one column per volume. The modulus gives both halves the same directions:
    // volumes 3 and 53 both get a = 2.1 and b = 1.65. The components are spherical coordinates, so
    // each vector has unit length.
    for (int r = 0; r < 3; r++) {
      for (int64_t t = 0; t < NV; t++) {
        const double a = 0.7 * static_cast<double>(t % (NV / 2)), b = 0.3 + 0.45 * static_cast<double>(t % (NV / 2));
        const double c[3] = {std::cos(a) * std::sin(b), std::sin(a) * std::sin(b), std::cos(b)};
        bv << (t ? " " : "") << c[r];
      }
      bv << "\n";
    }
    // Volumes 0, 10, 20, 30 and 40 of each half get b = 0, which makes ten in the whole series.
    for (int64_t t = 0; t < NV; t++) bl << (t ? " " : "") << ((t % (NV / 2)) % 10 == 0 ? 0 : 1000);
    std::ofstream(dir + "/bvecs") << bv.str();
    std::ofstream(dir + "/bvals") << bl.str() << "\n";
    // Indices count from 1 and choose a row of acqp.txt: volumes 0 to 49 take the first row (+y),
    // volumes 50 to 99 the second (-y).
    std::vector<unsigned int> idx(NV, 1);
    for (int64_t t = NV / 2; t < NV; t++) idx[static_cast<size_t>(t)] = 2;
    sm = std::make_unique<DRAVEL::ECScanManager>(
      dir + "/data.nii", dir + "/mask.nii", dir + "/acqp.txt", "", "", "", dir + "/bvecs", dir + "/bvals", "", 3.0, 0.08,
      DRAVEL::ECModelType::Linear, DRAVEL::ECModelType::Linear, DRAVEL::LongECModelType::None, idx,
      std::vector<unsigned int>(NV, 0), DRAVEL::PolationPara(), DRAVEL::MultiBandGroups(NZ, 1, 0), false);
    // Six movement parameters followed by four of the linear EC field. The first and fourth grow
    // with the volume, up to 1.98 and 0.099 at volume 99, so the scans do not all share one
    // position.
    for (unsigned int i = 0; i < NV; i++) {
      NEWMAT::ColumnVector p(10);
      p(1) = 0.02 * i; p(2) = -0.5; p(3) = 0.3; p(4) = 0.001 * i; p(5) = -0.01; p(6) = 0.005;
      p(7) = 0.01; p(8) = 0.02; p(9) = -0.01; p(10) = 5.0;
      sm->Scan(i).SetParams(p, DRAVEL::ParametersType::All);
    }
  }
  ~Run()
  {
    // rmdir removes only an empty directory, so a benchmark that writes another file must delete
    // it itself or add its name here. Removing a name that was not written merely fails, as
    // happens to out.nii when a filter skips its writers.
    for (const char* f : {"data.nii", "mask.nii", "acqp.txt", "bvecs", "bvals", "out.nii"}) std::remove((dir + "/" + f).c_str());
    rmdir(dir.c_str());
  }
};

// The data set is built on the first call and shared by the benchmarks that follow. Each of them
// calls this before its timing loop, which keeps the set-up out of the measured time.
Run& run()
{
  static Run r;
  return r;
}

void BM_JacobianSeries(benchmark::State& state)
{
  Run& r = run();
  for (auto _ : state)
    r.sm->WriteRegisteredImages(r.dir + "/out.nii", "", DRAVEL::FinalResamplingType::Jac, 0.01, true,
                                static_cast<unsigned int>(state.range(0)), DRAVEL::ScanType::Any);
}
// One pass per thread count. Wall-clock time is reported because the CPU time of the calling
// thread would miss work done on other threads.
BENCHMARK(BM_JacobianSeries)->Arg(1)->Arg(8)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The file write alone, to subtract from the series.
void BM_SeriesFileWrite(benchmark::State& state)
{
  Run& r = run();
  PELVAR::volume<float> v(NX, NY, NZ, NV);
  for (auto _ : state) PELVAR::write_volume(v, r.dir + "/out.nii");
}
BENCHMARK(BM_SeriesFileWrite)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_LeastSquaresPair(benchmark::State& state)
{
  Run& r = run();
  for (auto _ : state) {
    // Scans 1 and 51 have the same direction and opposite phase encoding, which makes them a
    // least-squares pair. The resampler is constructed inside the loop, so its construction is
    // timed too.
    DRAVEL::LSResampler lsr(r.sm->Scan(1), r.sm->Scan(NV / 2 + 1), r.sm->GetSuscHzOffResField(), 0.01);
    benchmark::DoNotOptimize(lsr.GetResampledVolume().fbegin());
  }
}
BENCHMARK(BM_LeastSquaresPair)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_LeastSquaresSeries(benchmark::State& state)
{
  Run& r = run();
  for (auto _ : state)
    r.sm->WriteRegisteredImages(r.dir + "/out.nii", "", DRAVEL::FinalResamplingType::LSR, 0.01, true, 8,
                                DRAVEL::ScanType::Any);
}
BENCHMARK(BM_LeastSquaresSeries)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_MovementRMSReports(benchmark::State& state)
{
  Run& r = run();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.sm->WriteMovementRMS("", DRAVEL::ScanType::Any, false));
    benchmark::DoNotOptimize(r.sm->WriteRestrictedMovementRMS("", DRAVEL::ScanType::Any, false));
  }
}
BENCHMARK(BM_MovementRMSReports)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Both reports with the displacement fields made on 1 and 8 threads.
void BM_MovementRMSReportsOnThreads(benchmark::State& state)
{
  Run& r = run();
  const unsigned int n = static_cast<unsigned int>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.sm->WriteMovementRMS("", DRAVEL::ScanType::Any, false, n));
    benchmark::DoNotOptimize(r.sm->WriteRestrictedMovementRMS("", DRAVEL::ScanType::Any, false, n));
  }
}
BENCHMARK(BM_MovementRMSReportsOnThreads)->Arg(1)->Arg(8)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The Jacobian series written compressed, the deflate on 1 and 8 threads.
void BM_JacobianSeriesCompressed(benchmark::State& state)
{
  Run& r = run();
  const unsigned int n = static_cast<unsigned int>(state.range(0));
  // This setting outlives the benchmark, so it is put back to 1 after the loop to keep later
  // writes from inheriting it.
  PELVAR::set_write_threads(n);
  for (auto _ : state)
    r.sm->WriteRegisteredImages(r.dir + "/out.nii.gz", "", DRAVEL::FinalResamplingType::Jac, 0.01, true, n,
                                DRAVEL::ScanType::Any);
  PELVAR::set_write_threads(1);
  // The destructor of Run does not list this name, and its rmdir would fail if the file stayed.
  std::remove((r.dir + "/out.nii.gz").c_str());
}
BENCHMARK(BM_JacobianSeriesCompressed)->Arg(1)->Arg(8)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
