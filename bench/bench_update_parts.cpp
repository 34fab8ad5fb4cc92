// Parts of one movement/EC update of a scan shaped like those of the standard run
// (96x96x60, 2x2x2.5 mm, phase encoding along y, quadratic EC field, volume-wise): the
// prediction and the susceptibility field both resampled with splines, the prediction
// mask an ellipsoid as a brain mask gives. The whole update; the derivative images (one
// perturbed field, its inversion and Jacobian per parameter); the cost of one Levenberg
// trial; the quadratic EC field; the normal equations as two walks over the voxels and
// as one.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "bench_util.h"
#include "bench_volumes.h"

namespace {

using Vol = PELVAR::volume<float>;
using Susc = std::shared_ptr<const Vol>;

Vol ellipsoid_mask()
{
  Vol m(96, 96, 60);
  m.setdims(2.0f, 2.0f, 2.5f);
  for (int64_t k = 0; k < 60; k++)
    for (int64_t j = 0; j < 96; j++)
      for (int64_t i = 0; i < 96; i++) {
        const double x = (i - 47.5) / 40.0, y = (j - 47.5) / 44.0, z = (k - 29.5) / 26.0;
        m(i, j, k) = x * x + y * y + z * z <= 1.0 ? 1.0f : 0.0f;
      }
  return m;
}

DRAVEL::ECScan new_scan(const Vol& ima)
{
  NEWMAT::ColumnVector pe(3);
  pe(1) = 0; pe(2) = 1; pe(3) = 0;
  return DRAVEL::ECScan(ima, DRAVEL::AcqPara(pe, 0.05), DRAVEL::DiffPara(1000.0), DRAVEL::ScanMovementModel(0),
                        DRAVEL::MultiBandGroups(60, 1, 0), std::make_shared<DRAVEL::QuadraticScanECModel>(false), 0,
                        nullptr, 0.0);
}

struct Fixture
{
  Vol pred;
  Vol pmask;
  Susc susc;
  DRAVEL::ECScan scan;
};

// The scan is the prediction moved at small known parameters; it starts from zero.
const Fixture& fixture()
{
  static const Fixture f = [] {
    Vol pred = bench_volumes::smooth_volume(100.0f, 20.0f, 2);
    DRAVEL::DravelUtils::SetSplineInterp(pred);
    Vol sf = bench_volumes::smooth_volume(0.0f, 30.0f, 3);
    DRAVEL::DravelUtils::SetSplineInterp(sf);
    const Susc susc = std::make_shared<const Vol>(sf);
    DRAVEL::ECScan truth = new_scan(pred);
    const double mov[6] = {0.5, -0.3, 0.2, 0.01, -0.008, 0.006};
    const double ec[9] = {0.01, 0.1, -0.02, 1e-4, -2e-4, 1e-4, 5e-5, 0.0, -5e-5};
    for (unsigned int p = 0; p < 6; p++) truth.SetDerivParam(p, mov[p], DRAVEL::ParametersType::All);
    for (unsigned int i = 0; i < 9; i++) truth.SetDerivParam(6 + i, ec[i], DRAVEL::ParametersType::All);
    const Vol ima = DRAVEL::DravelUtils::TransformModelToScanSpace(pred, truth, susc);
    return Fixture{pred, ellipsoid_mask(), susc, new_scan(ima)};
  }();
  return f;
}

void BM_UpdateStandardScan(benchmark::State& state)
{
  const Fixture& f = fixture();
  for (auto _ : state) {
    DRAVEL::ECScan s = f.scan;
    const double mss = DRAVEL::DravelUtils::MovAndECParamUpdate(f.pred, f.susc, Susc(), f.pmask, 0.0f, false, s);
    benchmark::DoNotOptimize(mss);
  }
}

void BM_DerivativeImages(benchmark::State& state)
{
  const Fixture& f = fixture();
  for (auto _ : state) {
    const Vol d = DRAVEL::DravelUtils::get_partial_derivatives_in_scan_space(f.pred, f.scan, f.susc,
                                                                             DRAVEL::ParametersType::All);
    benchmark::DoNotOptimize(d.fbegin());
  }
}

// One Levenberg trial's cost: the scan moved into place at new parameters, its field,
// the prediction and the brain mask resampled, the masked sum of squares.
void BM_TrialCost(benchmark::State& state)
{
  const Fixture& f = fixture();
  for (auto _ : state) {
    const double mss = DRAVEL::DravelUtils::calculate_new_mss(f.pred, f.susc, f.pmask, f.scan, 0.0f,
                                                              DRAVEL::ParametersType::All, 0, 0, 0, {});
    benchmark::DoNotOptimize(mss);
  }
}

// The quadratic EC field of the scan, as every EC derivative forms it once.
void BM_QuadraticECField(benchmark::State& state)
{
  DRAVEL::ECScan s = fixture().scan;
  const double ec[9] = {0.01, 0.1, -0.02, 1e-4, -2e-4, 1e-4, 5e-5, 0.0, -5e-5};
  for (unsigned int i = 0; i < 9; i++) s.SetDerivParam(6 + i, ec[i], DRAVEL::ParametersType::All);
  for (auto _ : state) {
    const Vol e = s.ECField();
    benchmark::DoNotOptimize(e.fbegin());
  }
}

struct NormalFixture
{
  Vol derivs;
  Vol y;
};

const NormalFixture& normal_fixture()
{
  static const NormalFixture nf = [] {
    const Fixture& f = fixture();
    return NormalFixture{DRAVEL::DravelUtils::get_partial_derivatives_in_scan_space(f.pred, f.scan, f.susc,
                                                                                    DRAVEL::ParametersType::All),
                         f.scan.GetIma() - f.pred};
  }();
  return nf;
}

void BM_NormalEquationsTwoWalks(benchmark::State& state)
{
  const NormalFixture& nf = normal_fixture();
  const Vol& mask = fixture().pmask;
  for (auto _ : state) {
    const NEWMAT::Matrix XtX = DRAVEL::DravelUtils::make_XtX(nf.derivs, mask);
    const NEWMAT::ColumnVector Xty = DRAVEL::DravelUtils::make_Xty(nf.derivs, nf.y, mask);
    benchmark::DoNotOptimize(XtX.memptr());
    benchmark::DoNotOptimize(Xty.memptr());
  }
}

void BM_NormalEquationsOneWalk(benchmark::State& state)
{
  const NormalFixture& nf = normal_fixture();
  const Vol& mask = fixture().pmask;
  for (auto _ : state) {
    NEWMAT::Matrix XtX;
    NEWMAT::ColumnVector Xty;
    DRAVEL::DravelUtils::make_XtX_and_Xty(nf.derivs, nf.y, mask, XtX, Xty);
    benchmark::DoNotOptimize(XtX.memptr());
    benchmark::DoNotOptimize(Xty.memptr());
  }
}

} // namespace

BENCHMARK(BM_UpdateStandardScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DerivativeImages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrialCost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuadraticECField)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalEquationsTwoWalks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalEquationsOneWalk)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
  // The program's allocator settings: its freed image buffers are reused rather than
  // handed back and faulted in again, and an update allocates many of them.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  return bench_util::run_single_threaded_blas(argc, argv);
}
