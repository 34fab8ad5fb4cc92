// The long time-constant EC benches' series: n volumes of 96 x 96 x 60 (the first a
// b0) of one smooth object, --mb=3 (20 groups, 40 weights per scan), the individual
// weights model and a linear EC field per scan. bench_long_ec.cpp and bench_gpu_rest.cpp
// time the CPU and GPU updates on it.
#ifndef DRAVEL_BENCH_LONG_EC_BENCH_FIXTURE_H
#define DRAVEL_BENCH_LONG_EC_BENCH_FIXTURE_H

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ECScanClasses.h"
#include "LongECModels.h"
#include "pelvar/imageio.h"

namespace long_ec_bench {

using Vol = PELVAR::volume<float>;

inline float object(int64_t i, int64_t j, int64_t k)
{
  const double x = i - 47.5, y = j - 47.5, z = k - 29.5;
  return static_cast<float>(80.0 + 100.0 * std::exp(-(x * x + y * y) / 900.0 - z * z / 300.0) +
                            10.0 * std::sin(0.2 * x + 0.15 * y + 0.1 * z));
}

// A series of n volumes (the first a b0) of one object on disk, and its scan manager
// with the individual weights model and a linear EC field per scan.
class Series
{
public:
  explicit Series(unsigned int n)
  {
    char tmpl[] = "/tmp/dravel_bench_lec_XXXXXX";
    _dir = mkdtemp(tmpl);
    Vol v(96, 96, 60, n);
    v.setdims(2.0f, 2.0f, 2.5f);
    for (int64_t k = 0; k < 60; k++)
      for (int64_t j = 0; j < 96; j++)
        for (int64_t i = 0; i < 96; i++) {
          const float o = object(i, j, k);
          for (unsigned int t = 0; t < n; t++) v(i, j, k, t) = o;
        }
    PELVAR::write_volume(v, file("data.nii"));
    Vol m(96, 96, 60);
    m.setdims(2.0f, 2.0f, 2.5f);
    m = 1.0f;
    PELVAR::write_volume(m, file("mask.nii"));
    std::ofstream(file("acqp.txt")) << "0 1 0 0.05\n";
    std::ofstream bv(file("bvecs")), bl(file("bvals"));
    for (int r = 0; r < 3; r++) {
      for (unsigned int t = 0; t < n; t++) bv << (t ? " " : "") << (r == 2 ? 1.0 : 0.0);
      bv << "\n";
    }
    for (unsigned int t = 0; t < n; t++) bl << (t ? " " : "") << (t == 0 ? 0 : 1000);
    bl << "\n";
    bv.close();
    bl.close();
    _sm = std::make_unique<DRAVEL::ECScanManager>(
      file("data.nii"), file("mask.nii"), file("acqp.txt"), "", "", "", file("bvecs"), file("bvals"), "", 3.0, 0.08,
      DRAVEL::ECModelType::Linear, DRAVEL::ECModelType::Linear, DRAVEL::LongECModelType::Individual,
      std::vector<unsigned int>(n, 1), std::vector<unsigned int>(n, 0), DRAVEL::PolationPara(),
      DRAVEL::MultiBandGroups(60, 3, 0), false);
    for (unsigned int s = 0; s < n; s++) {
      NEWMAT::ColumnVector ec(4);
      ec(1) = 0.1 - 0.002 * s;
      ec(2) = 0.3 + 0.001 * s;
      ec(3) = -0.05;
      ec(4) = 10.0 - 0.1 * s;
      _sm->Scan(s, DRAVEL::ScanType::Any).SetParams(ec, DRAVEL::ParametersType::EC);
    }
    _pred = _sm->Scan(0, DRAVEL::ScanType::Any).GetIma();
    _pmask = _pred;
    _pmask = 1.0f;
  }
  ~Series() { std::filesystem::remove_all(_dir); }
  DRAVEL::ECScanManager& sm() { return *_sm; }
  const Vol& pred() const { return _pred; }
  const Vol& pmask() const { return _pmask; }

private:
  std::string file(const std::string& name) const { return _dir + "/" + name; }
  std::string _dir;
  std::unique_ptr<DRAVEL::ECScanManager> _sm;
  Vol _pred, _pmask;
};

} // namespace long_ec_bench

#endif
