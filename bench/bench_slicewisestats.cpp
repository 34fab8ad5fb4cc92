// Slice-wise statistics of one 96 x 96 x 60 scan against its prediction: quadratic EC
// field, susceptibility field, small rigid movement, spline-interpolated prediction.
// This runs for every diffusion-weighted volume in every iteration that detects outliers.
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

const int64_t NX = 96, NY = 96, NZ = 60, NT = 3;
const std::string DIR = "/tmp/dravel_bench_slicewisestats";

std::string F(const std::string& n) { return DIR + "/" + n; }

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
        const double r = std::pow((i - 47.5) / 40.0, 2) + std::pow((j - 47.5) / 44.0, 2) + std::pow((k - 29.5) / 28.0, 2);
        m(i, j, k) = r < 1.0 ? 1.0f : 0.0f;
      }
  PELVAR::write_volume(m, F("mask.nii.gz"));
  std::ofstream(F("acqp.txt")) << "0 1 0 0.05\n";
  std::ofstream(F("index.txt")) << "1 1 1\n";
  std::ofstream(F("bvecs")) << "1 1 0\n0 0 1\n0 0 0\n";
  std::ofstream(F("bvals")) << "0 1000 1000\n";
  std::ofstream(F("complete")) << "1\n";
}

void BM_GetSliceWiseStats(benchmark::State& state)
{
  make_data();
  std::vector<std::string> words = {"dravel", "diffusion", "--imain=" + F("data.nii.gz"), "--mask=" + F("mask.nii.gz"),
                                    "--acqp=" + F("acqp.txt"), "--index=" + F("index.txt"), "--bvecs=" + F("bvecs"),
                                    "--bvals=" + F("bvals"), "--out=" + F("res")};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  const DRAVEL::DravelCommandLineOptions clo(static_cast<int>(words.size()), argv.data());
  DRAVEL::ECScanManager sm(F("data.nii.gz"), F("mask.nii.gz"), F("acqp.txt"), "", "", "", F("bvecs"), F("bvals"), "",
                           3.0, 0.08, DRAVEL::ECModelType::Quadratic, DRAVEL::ECModelType::Linear,
                           DRAVEL::LongECModelType::None, {1, 1, 1}, {0, 0, 0}, DRAVEL::PolationPara(),
                           DRAVEL::MultiBandGroups(static_cast<unsigned int>(NZ), 1, 0), false);
  DRAVEL::ECScan& scan = sm.Scan(0, DRAVEL::ScanType::DWI);
  NEWMAT::ColumnVector mp(6);
  const double m[6] = {0.7, -0.4, 0.3, 0.02, -0.015, 0.03};
  for (int i = 0; i < 6; i++) mp(i + 1) = m[i];
  scan.SetParams(mp, DRAVEL::ParametersType::Movement);
  NEWMAT::ColumnVector ec(scan.NParam(DRAVEL::ParametersType::EC));
  const double e[10] = {0.01, 0.3, -0.02, 1e-4, -2e-4, 1e-4, 5e-5, 0.0, -5e-5, 12.0};
  for (int i = 1; i <= ec.Nrows(); i++) ec(i) = i <= 10 ? e[i - 1] : 0.0;
  scan.SetParams(ec, DRAVEL::ParametersType::EC);
  Vol pred = make_volume(100.0f, 20.0f, 7);
  DRAVEL::DravelUtils::SetSplineInterp(pred);
  Vol pmask(NX, NY, NZ);
  pmask.setdims(2.0f, 2.0f, 2.5f);
  pmask = 1.0f;
  DRAVEL::DravelUtils::SetTrilinearInterp(pmask);
  const std::shared_ptr<const Vol> susc = std::make_shared<const Vol>(make_volume(0.0f, 40.0f, 3));
  for (auto _ : state) {
    const DRAVEL::DiffStats ds =
      DRAVEL::DravelUtils::GetSliceWiseStats(clo, DRAVEL::ScanType::DWI, pred, susc, pmask, sm, 0, 1, 0);
    benchmark::DoNotOptimize(ds.NSlice());
  }
  state.SetItemsProcessed(state.iterations() * pred.nvoxels());
}

} // namespace

BENCHMARK(BM_GetSliceWiseStats)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
