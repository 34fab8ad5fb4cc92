// Fixtures shared by the tests of the scan-space derivatives and the parameter update:
// a smooth model-space prediction on a small grid and scans of it at known parameters.
#ifndef DRAVEL_TESTS_UPDATE_TEST_UTIL_H
#define DRAVEL_TESTS_UPDATE_TEST_UTIL_H

#include <cmath>
#include <memory>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"

namespace update_test_util {

using Vol = PELVAR::volume<float>;
using Susc = std::shared_ptr<const Vol>;

constexpr int64_t NX = 24, NY = 24, NZ = 16;

// Smooth, with structure along every axis: three Gaussian blobs on a gentle slope.
// A low background keeps the float resolution of the values fine.
inline Vol smooth_prediction(int64_t nx = NX, int64_t ny = NY, int64_t nz = NZ, double background = 100.0)
{
  Vol v(nx, ny, nz);
  v.setdims(2.5f, 2.5f, 2.5f);
  const double blobs[3][4] = {{0.35, 0.40, 0.45, 60.0}, {0.65, 0.55, 0.50, 45.0}, {0.45, 0.70, 0.60, -30.0}};
  for (int64_t k = 0; k < nz; k++)
    for (int64_t j = 0; j < ny; j++)
      for (int64_t i = 0; i < nx; i++) {
        double val = background + 0.5 * i - 0.3 * j + 0.4 * k;
        for (const auto& b : blobs) {
          const double dx = (i - b[0] * (nx - 1)) / 3.0, dy = (j - b[1] * (ny - 1)) / 3.5, dz = (k - b[2] * (nz - 1)) / 2.5;
          val += b[3] * std::exp(-0.5 * (dx * dx + dy * dy + dz * dz));
        }
        v(i, j, k) = static_cast<float>(val);
      }
  DRAVEL::DravelUtils::SetSplineInterp(v);
  return v;
}

// Zero-mean waves along every axis: values stay small next to their gradients, so a
// float difference over a tiny parameter step keeps its resolution.
inline Vol wave_prediction(int64_t nx = NX, int64_t ny = NY, int64_t nz = NZ)
{
  Vol v(nx, ny, nz);
  v.setdims(2.5f, 2.5f, 2.5f);
  for (int64_t k = 0; k < nz; k++)
    for (int64_t j = 0; j < ny; j++)
      for (int64_t i = 0; i < nx; i++)
        v(i, j, k) = static_cast<float>(10.0 * std::sin(0.45 * i + 0.3 * j) * std::cos(0.35 * k - 0.2 * j) +
                                        5.0 * std::sin(0.25 * (i + k)));
  DRAVEL::DravelUtils::SetSplineInterp(v);
  return v;
}

inline Vol ones_like(const Vol& ref)
{
  Vol o(ref);
  o = 1.0f;
  return o;
}

// Susceptibility field in Hz: a smooth bump.
inline Vol smooth_field(const Vol& ref, float amp)
{
  Vol f(ref);
  for (int64_t k = 0; k < f.zsize(); k++)
    for (int64_t j = 0; j < f.ysize(); j++)
      for (int64_t i = 0; i < f.xsize(); i++) {
        const double dx = (i - 0.5 * f.xsize()) / 6.0, dy = (j - 0.45 * f.ysize()) / 7.0, dz = (k - 0.5 * f.zsize()) / 5.0;
        f(i, j, k) = static_cast<float>(amp * std::exp(-0.5 * (dx * dx + dy * dy + dz * dz)));
      }
  return f;
}

inline DRAVEL::AcqPara acq(int axis)
{
  NEWMAT::ColumnVector pe(3);
  pe = 0.0;
  pe(axis + 1) = 1.0;
  return DRAVEL::AcqPara(pe, 0.05);
}

inline std::shared_ptr<DRAVEL::ScanECModel> ec_model(DRAVEL::ECModelType t)
{
  switch (t) {
  case DRAVEL::ECModelType::Linear: return std::make_shared<DRAVEL::LinearScanECModel>(false);
  case DRAVEL::ECModelType::Quadratic: return std::make_shared<DRAVEL::QuadraticScanECModel>(false);
  case DRAVEL::ECModelType::Cubic: return std::make_shared<DRAVEL::CubicScanECModel>(false);
  default: return std::make_shared<DRAVEL::NoECScanECModel>();
  }
}

// A scan of ima with the given EC model, movement order (one slice per group with
// single-band data, else mb slices per group), phase-encode axis and regularisation.
inline DRAVEL::ECScan make_scan(const Vol& ima, DRAVEL::ECModelType ect, unsigned int order = 0, int pe_axis = 1,
                                double reg = 0.0, unsigned int mb = 1)
{
  DRAVEL::ScanMovementModel mm(order);
  DRAVEL::ECScan s(ima, acq(pe_axis), DRAVEL::DiffPara(1000.0), mm,
                   DRAVEL::MultiBandGroups(static_cast<unsigned int>(ima.zsize()), mb, 0), ec_model(ect), 0, nullptr, reg);
  return s;
}

// Sets the derivative parameters of kind All from a list (movement first, then EC).
inline void set_params(DRAVEL::ECScan& s, const std::vector<double>& p)
{
  for (unsigned int i = 0; i < p.size(); i++) s.SetDerivParam(i, p[i], DRAVEL::ParametersType::All);
}

inline std::vector<double> get_params(const DRAVEL::ECScan& s)
{
  std::vector<double> p(s.NDerivs(DRAVEL::ParametersType::All));
  for (unsigned int i = 0; i < p.size(); i++) p[i] = s.GetDerivParam(i, DRAVEL::ParametersType::All);
  return p;
}

// A scan whose image is pred moved into its space at the parameters truth; its own
// parameters are then set to start (zeros when empty).
inline DRAVEL::ECScan scan_of(const Vol& pred, DRAVEL::ECScan s, const std::vector<double>& truth, Susc susc,
                              const std::vector<double>& start = {})
{
  set_params(s, truth);
  const Vol ima = DRAVEL::DravelUtils::TransformModelToScanSpace(pred, s, susc);
  DRAVEL::ECScan out(ima, s.GetAcqPara(), s.GetDiffPara(false), DRAVEL::ScanMovementModel(s.GetMovementModelOrder()),
                     s.GetMBG(), ec_model(s.Model()), 0, nullptr, s.GetRegLambda());
  set_params(out, start.empty() ? std::vector<double>(truth.size(), 0.0) : start);
  return out;
}

} // namespace update_test_util

#endif
