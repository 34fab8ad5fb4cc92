// Small scans with movement, EC fields and susceptibility fields for the tests of the
// device unwarping and model-to-scan transforms, and the masked comparisons they use.
#ifndef DRAVEL_TESTS_CUDA_GPU_UNWARP_TEST_UTIL_H
#define DRAVEL_TESTS_CUDA_GPU_UNWARP_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "ECScanClasses.h"
#include "lintaro/lintaro.h"
#include "pelvar/volume.h"

namespace gpu_unwarp_test {

using Vol = PELVAR::volume<float>;
using Field = std::shared_ptr<const Vol>;

inline NEWMAT::ColumnVector Vec(const std::vector<double>& v)
{
  NEWMAT::ColumnVector c(static_cast<int>(v.size()));
  for (size_t i = 0; i < v.size(); i++) c(static_cast<int>(i) + 1) = v[i];
  return c;
}

// Voxel (i, j, k) holds f at its millimetre position.
inline Vol Image(int64_t xs, int64_t ys, int64_t zs, float vx, const std::function<double(double, double, double)>& f)
{
  Vol v(xs, ys, zs);
  v.setdims(vx, vx, vx);
  for (int64_t k = 0; k < zs; k++)
    for (int64_t j = 0; j < ys; j++)
      for (int64_t i = 0; i < xs; i++) v(i, j, k) = static_cast<float>(f(i * vx, j * vx, k * vx));
  return v;
}

inline double Object(double x, double y, double z)
{
  return 100.0 + 30.0 * std::sin(0.25 * x + 0.3) * std::cos(0.2 * y - 0.2) + 10.0 * std::cos(0.3 * z);
}

// A smooth off-resonance field of a few Hz.
inline double SuscHz(double x, double y, double z) { return 6.0 * std::sin(0.15 * x) * std::cos(0.1 * y) + 0.3 * z; }

const int64_t kXs = 14, kYs = 12, kZs = 8;
const float kVx = 2.0f;

inline std::shared_ptr<DRAVEL::ScanECModel> EcModel(DRAVEL::ECModelType t)
{
  switch (t) {
    case DRAVEL::ECModelType::Linear: return std::make_shared<DRAVEL::LinearScanECModel>(false);
    case DRAVEL::ECModelType::Quadratic: return std::make_shared<DRAVEL::QuadraticScanECModel>(false);
    default: return std::make_shared<DRAVEL::NoECScanECModel>();
  }
}

struct ScanSpec
{
  DRAVEL::ECModelType ec = DRAVEL::ECModelType::NoEC;
  std::vector<double> ecp;     // EC parameters (empty: all zero)
  std::vector<double> mov;     // volume movement (empty: none)
  unsigned int order = 0;      // movement model order; > 0 with s2v rows is slice to volume
  std::vector<std::vector<double>> s2v;  // one row of six per slice group
  unsigned int mb = 1;
  double pex = 0.0, pey = 1.0, ro = 0.05;
  DRAVEL::PolationPara pp = DRAVEL::PolationPara(PELVAR::trilinear, PELVAR::periodic, true, PELVAR::trilinear, 0.005);
};

inline DRAVEL::ECScan MakeScan(const ScanSpec& s, const Vol& ima)
{
  DRAVEL::ECScan scan(ima, DRAVEL::AcqPara(Vec({s.pex, s.pey, 0.0}), s.ro),
                      DRAVEL::DiffPara(Vec({1, 0, 0}), 1000.0), DRAVEL::ScanMovementModel(s.order),
                      DRAVEL::MultiBandGroups(static_cast<unsigned int>(ima.zsize()), s.mb, 0), EcModel(s.ec), 0,
                      nullptr, 0.0);
  scan.SetPolation(s.pp);
  if (!s.ecp.empty()) scan.SetParams(Vec(s.ecp), DRAVEL::ParametersType::EC);
  if (!s.mov.empty()) scan.SetParams(Vec(s.mov), DRAVEL::ParametersType::Movement);
  if (!s.s2v.empty()) {
    NEWMAT::Matrix mt(static_cast<int>(s.s2v.size()), 6);
    for (size_t r = 0; r < s.s2v.size(); r++)
      for (int c = 0; c < 6; c++) mt(static_cast<int>(r) + 1, c + 1) = s.s2v[r][static_cast<size_t>(c)];
    scan.SetS2VMovement(mt);
  }
  return scan;
}

inline DRAVEL::ECScan MakeScan(const ScanSpec& s) { return MakeScan(s, Image(kXs, kYs, kZs, kVx, Object)); }

// The field with the sampling settings of the scans (the device refuses zero padding).
inline Field Susc()
{
  Vol s = Image(kXs, kYs, kZs, kVx, SuscHz);
  s.setinterpolationmethod(PELVAR::spline);
  s.setextrapolationmethod(PELVAR::periodic);
  return std::make_shared<const Vol>(s);
}

// A volume on the scan's grid (its properties too) filled with v.
inline Vol Filled(const DRAVEL::ECScan& scan, float v)
{
  Vol m = scan.GetIma();
  m = v;
  return m;
}

struct MaskedDiff
{
  double max_abs_diff = 0.0;    // inside both masks
  double max_ref = 0.0;         // max |ref| inside both masks
  double mask_agreement = 1.0;  // fraction of voxels where the masks agree
  int64_t inside = 0;
};

inline MaskedDiff Compare(const Vol& got, const Vol& ref, const Vol& gmask, const Vol& rmask)
{
  MaskedDiff d;
  int64_t agree = 0, n = 0;
  for (int64_t k = 0; k < ref.zsize(); k++)
    for (int64_t j = 0; j < ref.ysize(); j++)
      for (int64_t i = 0; i < ref.xsize(); i++) {
        n++;
        const bool g = gmask(i, j, k) != 0.0f, r = rmask(i, j, k) != 0.0f;
        if (g == r) agree++;
        if (!(g && r)) continue;
        d.inside++;
        d.max_abs_diff = std::max(d.max_abs_diff, static_cast<double>(std::fabs(got(i, j, k) - ref(i, j, k))));
        d.max_ref = std::max(d.max_ref, static_cast<double>(std::fabs(ref(i, j, k))));
      }
  d.mask_agreement = n ? static_cast<double>(agree) / static_cast<double>(n) : 1.0;
  return d;
}

inline std::vector<float> Voxels(const Vol& v) { return std::vector<float>(v.fbegin(), v.fend()); }

} // namespace gpu_unwarp_test

#endif
