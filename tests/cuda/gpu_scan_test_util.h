// Small scans for the GPU field tests: images of a few voxels, EC models of each type,
// the long time-constant weights opened, and host copies of device volumes.
#ifndef DRAVEL_TESTS_CUDA_GPU_SCAN_TEST_UTIL_H
#define DRAVEL_TESTS_CUDA_GPU_SCAN_TEST_UTIL_H

#include <armadillo>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DravelHelperClasses.h"
#include "ECScanClasses.h"
#include "pelvar/volume.h"
#include "../common/scan_test_util.h"

namespace gpu_scan_test {

using scan_test_util::Vec;

inline PELVAR::volume<float> image(int64_t xs, int64_t ys, int64_t zs, float vx, float vy, float vz, unsigned seed = 1)
{
  PELVAR::volume<float> v(xs, ys, zs);
  v.setdims(vx, vy, vz);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(50.0f, 150.0f);
  for (int64_t k = 0; k < zs; k++)
    for (int64_t j = 0; j < ys; j++)
      for (int64_t i = 0; i < xs; i++) v(i, j, k) = u(gen);
  return v;
}

inline DRAVEL::AcqPara acq(double x, double y, double z, double rot = 0.05) { return DRAVEL::AcqPara(Vec({x, y, z}), rot); }

inline std::shared_ptr<DRAVEL::ScanECModel> ec_model(DRAVEL::ECModelType t)
{
  switch (t) {
    case DRAVEL::ECModelType::Linear: return std::make_shared<DRAVEL::LinearScanECModel>(true);
    case DRAVEL::ECModelType::Quadratic: return std::make_shared<DRAVEL::QuadraticScanECModel>(true);
    case DRAVEL::ECModelType::Cubic: return std::make_shared<DRAVEL::CubicScanECModel>(true);
    default: return std::make_shared<DRAVEL::NoECScanECModel>();
  }
}

// Opens the weights that only the long time-constant EC models write.
class WeightedScan : public DRAVEL::ECScan
{
public:
  explicit WeightedScan(const DRAVEL::ECScan& s) : DRAVEL::ECScan(s) {}
  using DRAVEL::ECScan::set_current;
  using DRAVEL::ECScan::set_previous;
};

inline WeightedScan scan(const PELVAR::volume<float>& ima, DRAVEL::ECModelType t, const DRAVEL::MultiBandGroups& mbg,
                         const DRAVEL::ECScan* prev = nullptr, const DRAVEL::AcqPara& a = acq(0, 1, 0),
                         unsigned int order = 0)
{
  return WeightedScan(DRAVEL::ECScan(ima, a, DRAVEL::DiffPara(Vec({1, 0, 0}), 1000.0),
                                     DRAVEL::ScanMovementModel(order), mbg, ec_model(t), 0, prev, 1.0));
}

// EC parameters: the given ones, the rest of the model's count 0.
inline void set_ec(DRAVEL::ECScan& s, const std::vector<double>& p)
{
  NEWMAT::ColumnVector v(static_cast<int>(s.NParam(DRAVEL::ParametersType::EC)));
  v = 0.0;
  for (size_t i = 0; i < p.size() && static_cast<int>(i) < v.Nrows(); i++) v(static_cast<int>(i) + 1) = p[i];
  s.SetParams(v, DRAVEL::ParametersType::EC);
}

// Movement parameters (tx, ty, tz mm, rx, ry, rz rad) of a volume model.
inline void set_movement(DRAVEL::ECScan& s, const std::vector<double>& p)
{
  NEWMAT::ColumnVector v(static_cast<int>(s.NParam(DRAVEL::ParametersType::Movement)));
  v = 0.0;
  for (size_t i = 0; i < p.size() && static_cast<int>(i) < v.Nrows(); i++) v(static_cast<int>(i) + 1) = p[i];
  s.SetParams(v, DRAVEL::ParametersType::Movement);
}

inline std::vector<float> voxels(const PELVAR::volume<float>& v) { return std::vector<float>(v.fbegin(), v.fend()); }

inline double max_abs(const std::vector<float>& v)
{
  double m = 0.0;
  for (float x : v) m = std::max(m, std::fabs(static_cast<double>(x)));
  return m;
}

} // namespace gpu_scan_test

#endif
