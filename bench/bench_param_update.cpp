// One movement/EC update of a 96x96x60 scan against a spline prediction: quadratic EC
// field (6 + 9 derivatives), susceptibility field, a first step that is accepted at
// once; volume-wise and slice-to-volume of order 2 with 20 slice groups. Separately:
// the resampling of the prediction with its gradient, the derivative images (whose
// cost beyond that resampling is the perturbed fields), the normal equations and one
// evaluation of the cost; the field inversion and the EC field.
#include <benchmark/benchmark.h>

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

struct Fixture
{
  Vol pred;
  Vol pmask;
  Susc susc;
  DRAVEL::ECScan scan;
};

DRAVEL::ECScan new_scan(const Vol& ima, unsigned int order)
{
  NEWMAT::ColumnVector pe(3);
  pe(1) = 0; pe(2) = 1; pe(3) = 0;
  return DRAVEL::ECScan(ima, DRAVEL::AcqPara(pe, 0.05), DRAVEL::DiffPara(1000.0), DRAVEL::ScanMovementModel(order),
                        DRAVEL::MultiBandGroups(60, 3, 0), std::make_shared<DRAVEL::QuadraticScanECModel>(false), 0,
                        nullptr, 0.0);
}

// The scan is the prediction moved at small known parameters; it starts from zero.
Fixture make_fixture(unsigned int order)
{
  Vol pred = bench_volumes::smooth_volume(100.0f, 20.0f, 2);
  DRAVEL::DravelUtils::SetSplineInterp(pred);
  Vol pmask = pred;
  pmask = 1.0f;
  const Susc susc = std::make_shared<const Vol>(bench_volumes::smooth_volume(0.0f, 10.0f, 3));
  DRAVEL::ECScan truth = new_scan(pred, order);
  const double zero_order[6] = {0.5, -0.3, 0.2, 0.01, -0.008, 0.006};
  const double ec[9] = {0.01, 0.1, -0.02, 1e-4, -2e-4, 1e-4, 5e-5, 0.0, -5e-5};
  const unsigned int m = order + 1;
  for (unsigned int p = 0; p < 6; p++) truth.SetDerivParam(p * m, zero_order[p], DRAVEL::ParametersType::All);
  for (unsigned int i = 0; i < 9; i++) truth.SetDerivParam(6 * m + i, ec[i], DRAVEL::ParametersType::All);
  const Vol ima = DRAVEL::DravelUtils::TransformModelToScanSpace(pred, truth, susc);
  return Fixture{pred, pmask, susc, new_scan(ima, order)};
}

const char* label(unsigned int order) { return order == 0 ? "volume-wise" : "slice-to-volume order 2, 20 groups"; }

void BM_Update(benchmark::State& state)
{
  const unsigned int order = static_cast<unsigned int>(state.range(0));
  const Fixture f = make_fixture(order);
  for (auto _ : state) {
    state.PauseTiming();
    DRAVEL::ECScan s = f.scan;
    state.ResumeTiming();
    const double mss = DRAVEL::DravelUtils::MovAndECParamUpdate(f.pred, f.susc, Susc(), f.pmask, 0.0f, false, s);
    benchmark::DoNotOptimize(mss);
    state.PauseTiming();
    if (s.GetLevenbergLambda() != 1e-7) {
      std::cerr << "the first step was not accepted" << std::endl;
      std::abort();
    }
    state.ResumeTiming();
  }
  state.SetLabel(label(order));
}

// The prediction resampled into the scan with Jacobian and gradient, and the mask.
void BM_Transforms(benchmark::State& state)
{
  const unsigned int order = static_cast<unsigned int>(state.range(0));
  const Fixture f = make_fixture(order);
  for (auto _ : state) {
    Vol mask = f.pred, jac = f.pred, grad, skrutt = f.pred;
    const Vol pios = DRAVEL::DravelUtils::transform_model_to_scan_space(f.pred, f.scan, f.susc, true, mask, &jac, &grad);
    const Vol mios = DRAVEL::DravelUtils::transform_model_to_scan_space(f.pmask, f.scan, f.susc, false, skrutt, nullptr,
                                                                        nullptr);
    benchmark::DoNotOptimize(pios.fbegin());
    benchmark::DoNotOptimize(mios.fbegin());
  }
  state.SetLabel(label(order));
}

// The derivative images: one resampling with gradient and a field per parameter.
void BM_Derivatives(benchmark::State& state)
{
  const unsigned int order = static_cast<unsigned int>(state.range(0));
  const Fixture f = make_fixture(order);
  for (auto _ : state) {
    const Vol d = DRAVEL::DravelUtils::get_partial_derivatives_in_scan_space(f.pred, f.scan, f.susc,
                                                                             DRAVEL::ParametersType::All);
    benchmark::DoNotOptimize(d.fbegin());
  }
  state.SetLabel(label(order));
}

void BM_NormalEquations(benchmark::State& state)
{
  const unsigned int order = static_cast<unsigned int>(state.range(0));
  const Fixture f = make_fixture(order);
  const Vol d = DRAVEL::DravelUtils::get_partial_derivatives_in_scan_space(f.pred, f.scan, f.susc,
                                                                           DRAVEL::ParametersType::All);
  const Vol y = f.scan.GetIma() - f.pred;
  for (auto _ : state) {
    const NEWMAT::Matrix XtX = DRAVEL::DravelUtils::make_XtX(d, f.pmask);
    const NEWMAT::ColumnVector Xty = DRAVEL::DravelUtils::make_Xty(d, y, f.pmask);
    benchmark::DoNotOptimize(XtX.memptr());
    benchmark::DoNotOptimize(Xty.memptr());
  }
  state.SetLabel(label(order));
}

void BM_Cost(benchmark::State& state)
{
  const unsigned int order = static_cast<unsigned int>(state.range(0));
  const Fixture f = make_fixture(order);
  for (auto _ : state) {
    const double mss = DRAVEL::DravelUtils::calculate_new_mss(f.pred, f.susc, f.pmask, f.scan, 0.0f,
                                                              DRAVEL::ParametersType::All, 0, 0, 0, {});
    benchmark::DoNotOptimize(mss);
  }
  state.SetLabel(label(order));
}

// The inversion along the phase-encode axis (y) of the scan's total field in voxels,
// with its mask: once per parameter in the derivatives.
void BM_FieldInversion(benchmark::State& state)
{
  const Fixture f = make_fixture(0);
  Vol tot = f.scan.ECField();
  tot += *f.susc;
  tot *= 0.05f;
  Vol inmask = f.pmask, omask = f.pmask;
  for (auto _ : state) {
    const Vol inv = DRAVEL::FieldUtils::Invert1DDisplacementField(tot, f.scan.GetAcqPara(), inmask, omask);
    benchmark::DoNotOptimize(inv.fbegin());
  }
}

// The scan's quadratic EC field: once per EC parameter in the derivatives and once in
// every evaluation of the cost.
void BM_ECField(benchmark::State& state)
{
  const Fixture f = make_fixture(0);
  DRAVEL::ECScan s = f.scan;
  const double ec[9] = {0.01, 0.1, -0.02, 1e-4, -2e-4, 1e-4, 5e-5, 0.0, -5e-5};
  for (unsigned int i = 0; i < 9; i++) s.SetDerivParam(6 + i, ec[i], DRAVEL::ParametersType::All);
  for (auto _ : state) {
    const Vol ecf = s.ECField();
    benchmark::DoNotOptimize(ecf.fbegin());
  }
}

} // namespace

BENCHMARK(BM_ECField)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FieldInversion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Update)->ArgNames({"order"})->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Transforms)->ArgNames({"order"})->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Derivatives)->ArgNames({"order"})->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NormalEquations)->ArgNames({"order"})->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cost)->ArgNames({"order"})->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
