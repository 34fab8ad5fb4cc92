// Slice-wise statistics of one 96 x 96 x 60 scan against its prediction: quadratic EC
// field, susceptibility field, small rigid movement, spline-interpolated prediction.
// This runs for every diffusion-weighted volume in every iteration that detects outliers;
// the replacement of outlier slices in a scan follows for the scans that have them.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "DravelCommandLineOptions.h"
#include "DravelHelperClasses.h"
#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "bench_util.h"

namespace {

using Vol = PELVAR::volume<float>;

// Times two steps of outlier handling on synthetic data: comparing a scan with its prediction
// slice by slice, and overwriting chosen slices from that prediction. A data set is written to
// disk once and reused by later runs. Each benchmark builds its own Fixture outside the timed
// loop, which loads those files through the options and the scan manager, then gives the first
// diffusion-weighted scan fixed movement and EC parameters so that resampling has real work to do.
const int64_t NX = 96, NY = 96, NZ = 60, NT = 3;
const std::string DIR = "/tmp/dravel_bench_slicewisestats";

std::string F(const std::string& n) { return DIR + "/" + n; }

// The fixed seed and loop order make the noise repeat exactly between runs. With base 400 and amp
// 20 the values lie between about 380 and 421.
Vol make_volume(float base, float amp, unsigned int seed)
{
  Vol v(NX, NY, NZ);
  v.setdims(2.0f, 2.0f, 2.5f);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int64_t k = 0; k < NZ; k++)
    for (int64_t j = 0; j < NY; j++)
      for (int64_t i = 0; i < NX; i++) v(i, j, k) = base + amp * std::sin(0.1f * i + 0.07f * j + 0.05f * k) + u(gen);
  return v;
}

// A b0 and two diffusion-weighted volumes with a brain-shaped mask, written once.
void make_data()
{
  // The marker file is written last, so a run interrupted halfway leaves no marker and the next
  // one writes everything again. After changing sizes or contents here, delete the directory, or
  // the old files are still used.
  struct stat st;
  if (::stat(F("complete").c_str(), &st) == 0) return;
  ::mkdir(DIR.c_str(), 0755);
  Vol v(NX, NY, NZ, NT);
  v.setdims(2.0f, 2.0f, 2.5f);
  for (int64_t t = 0; t < NT; t++) v[t] = make_volume(t ? 100.0f : 400.0f, 20.0f, static_cast<unsigned int>(t + 1));
  PELVAR::write_volume(v, F("data.nii.gz"));
  Vol m(NX, NY, NZ);
  m.setdims(2.0f, 2.0f, 2.5f);
  for (int64_t k = 0; k < NZ; k++)
    for (int64_t j = 0; j < NY; j++)
      for (int64_t i = 0; i < NX; i++) {
        // Squared distance from the grid centre in units of the semi-axes 40, 44 and 28 voxels.
        // Voxel (47, 47, 29) gives nearly 0 and is inside; the corner (0, 0, 0) gives about 3.7
        // and is outside.
        const double r = std::pow((i - 47.5) / 40.0, 2) + std::pow((j - 47.5) / 44.0, 2) + std::pow((k - 29.5) / 28.0, 2);
        m(i, j, k) = r < 1.0 ? 1.0f : 0.0f;
      }
  PELVAR::write_volume(m, F("mask.nii.gz"));
  std::ofstream(F("acqp.txt")) << "0 1 0 0.05\n";
  std::ofstream(F("index.txt")) << "1 1 1\n";
  // One column per volume: the two weighted volumes get the directions (1, 0, 0) and (0, 1, 0).
  std::ofstream(F("bvecs")) << "1 1 0\n0 0 1\n0 0 0\n";
  std::ofstream(F("bvals")) << "0 1000 1000\n";
  std::ofstream(F("complete")) << "1\n";
}

// The options, scan manager, prediction, mask and field of one detection or replacement.
struct Fixture
{
  // Member order matters: initialising words writes the files that clo and sm are given, and argv
  // points into the strings of words. A copied Fixture would have an argv that still points into
  // the original.
  std::vector<std::string> words;
  std::vector<char*> argv;
  DRAVEL::DravelCommandLineOptions clo;
  DRAVEL::ECScanManager sm;
  Vol pred, pmask;
  std::shared_ptr<const Vol> susc;

  static std::vector<std::string> make_words()
  {
    make_data();
    return {"dravel", "diffusion", "--imain=" + F("data.nii.gz"), "--mask=" + F("mask.nii.gz"),
            "--acqp=" + F("acqp.txt"), "--index=" + F("index.txt"), "--bvecs=" + F("bvecs"),
            "--bvals=" + F("bvals"), "--out=" + F("res")};
  }
  static std::vector<char*> make_argv(std::vector<std::string>& w)
  {
    std::vector<char*> a;
    for (std::string& x : w) a.push_back(&x[0]);
    // The closing null follows the argv convention and is not counted in argc, which comes from
    // words.size().
    a.push_back(nullptr);
    return a;
  }
  Fixture()
    : words(make_words()), argv(make_argv(words)), clo(static_cast<int>(words.size()), argv.data()),
      sm(F("data.nii.gz"), F("mask.nii.gz"), F("acqp.txt"), "", "", "", F("bvecs"), F("bvals"), "", 3.0, 0.08,
         DRAVEL::ECModelType::Quadratic, DRAVEL::ECModelType::Linear, DRAVEL::LongECModelType::None, {1, 1, 1},
         {0, 0, 0}, DRAVEL::PolationPara(), DRAVEL::MultiBandGroups(static_cast<unsigned int>(NZ), 1, 0), false),
      pred(make_volume(100.0f, 20.0f, 7)), pmask(NX, NY, NZ),
      susc(std::make_shared<const Vol>(make_volume(0.0f, 40.0f, 3)))
  {
    DRAVEL::ECScan& scan = sm.Scan(0, DRAVEL::ScanType::DWI);
    NEWMAT::ColumnVector mp(6);
    const double m[6] = {0.7, -0.4, 0.3, 0.02, -0.015, 0.03};
    for (int i = 0; i < 6; i++) mp(i + 1) = m[i];
    scan.SetParams(mp, DRAVEL::ParametersType::Movement);
    NEWMAT::ColumnVector ec(scan.NParam(DRAVEL::ParametersType::EC));
    const double e[10] = {0.01, 0.3, -0.02, 1e-4, -2e-4, 1e-4, 5e-5, 0.0, -5e-5, 12.0};
    // The model decides the length of ec: values beyond its parameter count are dropped and
    // parameters beyond the tenth are zero.
    for (int i = 1; i <= ec.Nrows(); i++) ec(i) = i <= 10 ? e[i - 1] : 0.0;
    scan.SetParams(ec, DRAVEL::ParametersType::EC);
    DRAVEL::DravelUtils::SetSplineInterp(pred);
    pmask.setdims(2.0f, 2.0f, 2.5f);
    // All ones, so the prediction mask itself excludes no voxel before it is resampled.
    pmask = 1.0f;
    DRAVEL::DravelUtils::SetTrilinearInterp(pmask);
  }
};

void BM_GetSliceWiseStats(benchmark::State& state)
{
  Fixture f;
  for (auto _ : state) {
    const DRAVEL::DiffStats ds =
      DRAVEL::DravelUtils::GetSliceWiseStats(f.clo, DRAVEL::ScanType::DWI, f.pred, f.susc, f.pmask, f.sm, 0, 1, 0);
    benchmark::DoNotOptimize(ds.NSlice());
  }
  state.SetItemsProcessed(state.iterations() * f.pred.nvoxels());
}

// Replacing three slices of the scan by the prediction moved into its space, as the
// outlier replacement does for each scan with outlier slices.
void BM_SetAsOutliers(benchmark::State& state)
{
  Fixture f;
  const std::vector<unsigned int> ol = {10, 30, 31};
  for (auto _ : state) {
    // A fresh copy in each iteration keeps the manager's scan unchanged, so every pass starts from
    // the same image. The copy is part of the measured time.
    DRAVEL::ECScan scan = f.sm.Scan(0, DRAVEL::ScanType::DWI);
    scan.SetAsOutliers(f.pred, f.susc, f.pmask, ol);
    benchmark::DoNotOptimize(scan.GetIma().fbegin());
  }
  // Counts the whole volume, 552960 voxels per iteration, although the three listed slices hold
  // only 27648.
  state.SetItemsProcessed(state.iterations() * f.pred.nvoxels());
}

} // namespace

// Rates use wall time, because the default CPU time covers only the main thread and would miss
// work done on others.
BENCHMARK(BM_GetSliceWiseStats)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SetAsOutliers)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
