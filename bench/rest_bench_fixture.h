// The inputs that bench_gpu_rest.cpp (GPU bodies) and bench_rest_twins.cpp (their CPU
// twins) time alike: scans of 96 x 96 x 60 voxels of 2 x 2 x 2.5 mm, a smooth object,
// moved and with a linear EC field, and a susceptibility field of up to 40 Hz.
#ifndef DRAVEL_BENCH_REST_BENCH_FIXTURE_H
#define DRAVEL_BENCH_REST_BENCH_FIXTURE_H

#include <cmath>
#include <memory>

#include "DravelHelperClasses.h"
#include "ECModels.h"
#include "ECScanClasses.h"
#include "pelvar/pelvar.h"

namespace rest_bench {

constexpr int64_t NX = 96, NY = 96, NZ = 60;

inline PELVAR::volume<float> Object(double phase)
{
  PELVAR::volume<float> v(NX, NY, NZ);
  v.setdims(2.0f, 2.0f, 2.5f);
  for (int64_t k = 0; k < NZ; k++)
    for (int64_t j = 0; j < NY; j++)
      for (int64_t i = 0; i < NX; i++)
        v(i, j, k) = static_cast<float>(1000.0 + 300.0 * std::sin(0.1 * i + phase) * std::cos(0.13 * j - 0.07 * k));
  return v;
}

inline std::shared_ptr<const PELVAR::volume<float>> Susc()
{
  PELVAR::volume<float> f = Object(0.0);
  for (int64_t k = 0; k < NZ; k++)
    for (int64_t j = 0; j < NY; j++)
      for (int64_t i = 0; i < NX; i++)
        f(i, j, k) = static_cast<float>(40.0 * std::exp(-((i - 48.0) * (i - 48.0) + (j - 40.0) * (j - 40.0)) / 300.0));
  return std::make_shared<const PELVAR::volume<float>>(f);
}

// A volume-wise scan phase-encoded along y with sign pe.
inline DRAVEL::ECScan Scan(double pe, double phase, unsigned int mb = 1)
{
  NEWMAT::ColumnVector pev(3);
  pev(1) = 0.0; pev(2) = pe; pev(3) = 0.0;
  NEWMAT::ColumnVector bvec(3);
  bvec(1) = std::cos(phase); bvec(2) = std::sin(phase); bvec(3) = 0.3;
  DRAVEL::ECScan s(Object(phase), DRAVEL::AcqPara(pev, 0.05), DRAVEL::DiffPara(bvec / std::sqrt(1.09), 1000.0),
                   DRAVEL::ScanMovementModel(0), DRAVEL::MultiBandGroups(static_cast<unsigned int>(NZ), mb, 0),
                   std::make_shared<DRAVEL::LinearScanECModel>(true), 0, nullptr, 0.0);
  NEWMAT::ColumnVector p(10);
  // Moved across the lines only, so that the least-squares resampler keeps them whole.
  p(1) = 0.3; p(2) = 0.0; p(3) = 0.0; p(4) = 0.0; p(5) = 0.0; p(6) = 0.0;
  p(7) = 0.01; p(8) = 0.02; p(9) = -0.01; p(10) = 5.0;
  s.SetParams(p, DRAVEL::ParametersType::All);
  s.SetPolation(DRAVEL::PolationPara());  // as a run's scans: spline, periodic
  return s;
}

} // namespace rest_bench

#endif
