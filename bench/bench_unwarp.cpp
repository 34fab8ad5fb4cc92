// Unwarping one 96 x 96 x 60 volume into model space with trilinear interpolation:
// a moved scan with a linear EC field, without and with a susceptibility field.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "ECScanClasses.h"

namespace {

// Times the resampling of one synthetic scan into model space, and separately the fields behind
// it. Every benchmark takes the same scan from here, with its movement and EC parameters already
// set, and keeps it const while the loop runs. Result volumes are created inside the loop, so
// their allocation and release count towards the time, while the output masks are declared outside
// and passed again in each iteration.
DRAVEL::ECScan make_scan()
{
  PELVAR::volume<float> ima(96, 96, 60);
  ima.setdims(2.0f, 2.0f, 2.5f);
  for (int64_t k = 0; k < 60; k++)
    for (int64_t j = 0; j < 96; j++)
      for (int64_t i = 0; i < 96; i++)
        ima(i, j, k) = 1000.0f + 300.0f * std::sin(0.1f * i) * std::cos(0.13f * j - 0.07f * k);
  NEWMAT::ColumnVector pe(3);
  pe(2) = 1.0;
  NEWMAT::ColumnVector bvec(3);
  bvec(1) = 1.0;
  DRAVEL::ECScan s(ima, DRAVEL::AcqPara(pe, 0.05), DRAVEL::DiffPara(bvec, 1000.0), DRAVEL::ScanMovementModel(0),
                   DRAVEL::MultiBandGroups(60, 1, 0), std::make_shared<DRAVEL::LinearScanECModel>(true), 0, nullptr, 1.0);
  s.SetPolation(DRAVEL::PolationPara(PELVAR::trilinear, PELVAR::periodic, true, PELVAR::trilinear, 0.005));
  // NEWMAT indices start at 1. The ten entries are six for movement followed by four for the
  // linear EC model built above with true; another model needs a vector of matching length.
  NEWMAT::ColumnVector p(10);
  p(1) = 1.2; p(2) = -0.8; p(3) = 0.5; p(4) = 0.02; p(5) = -0.01; p(6) = 0.015;  // movement
  p(7) = 0.5; p(8) = 2.0; p(9) = -0.3; p(10) = 10.0;                              // EC field
  s.SetParams(p, DRAVEL::ParametersType::All);
  return s;
}

void BM_UnwarpVolumetricTrilinear(benchmark::State& state)
{
  const DRAVEL::ECScan s = make_scan();
  PELVAR::volume<float> omask;
  for (auto _ : state) {
    PELVAR::volume<float> u = s.GetUnwarpedIma(nullptr, omask);
    benchmark::DoNotOptimize(u.fbegin());
  }
}
BENCHMARK(BM_UnwarpVolumetricTrilinear)->Unit(benchmark::kMillisecond);

void BM_UnwarpVolumetricTrilinearWithSusceptibility(benchmark::State& state)
{
  const DRAVEL::ECScan s = make_scan();
  // Copying the scan's image gives the field the same grid and voxel sizes; the assignment below
  // then replaces every value with the constant 15.
  PELVAR::volume<float> susc(s.GetIma());
  susc = 15.0f;
  auto sp = std::make_shared<const PELVAR::volume<float>>(susc);
  PELVAR::volume<float> omask;
  for (auto _ : state) {
    PELVAR::volume<float> u = s.GetUnwarpedIma(sp, omask);
    benchmark::DoNotOptimize(u.fbegin());
  }
}
BENCHMARK(BM_UnwarpVolumetricTrilinearWithSusceptibility)->Unit(benchmark::kMillisecond);

void BM_ECField(benchmark::State& state)
{
  const DRAVEL::ECScan s = make_scan();
  for (auto _ : state) {
    PELVAR::volume<float> f = s.ECField();
    benchmark::DoNotOptimize(f.fbegin());
  }
}
BENCHMARK(BM_ECField)->Unit(benchmark::kMillisecond);


void BM_ScanToModelField(benchmark::State& state)
{
  const DRAVEL::ECScan s = make_scan();
  PELVAR::volume<float> omask, jac;
  for (auto _ : state) {
    // Argument 0 asks for the field alone; argument 1 picks the overload that also takes the mask
    // and Jacobian volumes. The difference between the two timings is the cost of those extra
    // outputs.
    PELVAR::volume<float> f = state.range(0) ? s.FieldForScanToModelTransform(nullptr, omask, jac)
                                             : s.FieldForScanToModelTransform(nullptr);
    benchmark::DoNotOptimize(f.fbegin());
  }
}
BENCHMARK(BM_ScanToModelField)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

// The library's standard entry point, which leaves the BLAS thread count as it is.
BENCHMARK_MAIN();
