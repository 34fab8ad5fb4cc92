// A tiny series of b0 volumes of one analytic head turned by known small rotations
// about x and y, each distorted along y by a susceptibility field that changes with
// the rotation: F = rx * D3 + ry * D4 (Hz, D3 and D4 in Hz per radian), moving with the
// head. The acquired voxel v sees the head at A^-1 S u with u + T f(u) = v along y (T
// the readout time: voxels per Hz), divided by du/dv, as the program's scan model has it.
#ifndef DRAVEL_TESTS_COMMON_MBS_TEST_UTIL_H
#define DRAVEL_TESTS_COMMON_MBS_TEST_UTIL_H

#include <array>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DravelCommandLineOptions.h"
#include "ECScanClasses.h"
#include "pelvar/pelvar.h"
#include "registration_test_util.h"
#include "sarnet/movpar.h"
#include "test_util.h"

namespace mbs_test_util {

struct Spec
{
  int64_t nx = 16, ny = 16, nz = 10;
  std::array<float, 3> vox{{2.5f, 2.5f, 2.5f}};
  unsigned int nscans = 10;
  unsigned int ndwi = 0;  // of them the last ones diffusion-weighted (b = 1000, isotropic)
  double max_rot_deg = 3.0;
  double field_scale = 1.0;  // on D3 and D4
  double readout = 0.05;
  int64_t mask_margin = 0;  // voxels left out of the mask at every face
};

class RotatedSeries
{
public:
  explicit RotatedSeries(const Spec& s) : _dir("dravel_mbs_"), _s(s)
  {
    PELVAR::volume<float> v(s.nx, s.ny, s.nz, s.nscans);
    v.setdims(s.vox[0], s.vox[1], s.vox[2]);
    const int64_t sz[3] = {s.nx, s.ny, s.nz};
    const double vx[3] = {s.vox[0], s.vox[1], s.vox[2]};
    for (unsigned int t = 0; t < s.nscans; t++) {
      NEWMAT::ColumnVector p(6);
      p = 0.0;
      p(4) = rx(t);
      p(5) = ry(t);
      const NEWMAT::Matrix Ainv = NEWMAT::Matrix(SARNET::MovePar2Matrix(p, sz, vx)).i();
      auto head = [&](double ux, double uy, double uz) {  // scan mm -> head mm
        std::array<double, 3> q;
        for (int r = 0; r < 3; r++) q[r] = Ainv(r + 1, 1) * ux + Ainv(r + 1, 2) * uy + Ainv(r + 1, 3) * uz + Ainv(r + 1, 4);
        return q;
      };
      auto field = [&](double ux, double uy, double uz) {
        const std::array<double, 3> q = head(ux, uy, uz);
        return rx(t) * D3(q[0], q[1], q[2]) + ry(t) * D4(q[0], q[1], q[2]);
      };
      for (int64_t z = 0; z < s.nz; z++)
        for (int64_t y = 0; y < s.ny; y++)
          for (int64_t x = 0; x < s.nx; x++) {
            double u = static_cast<double>(y), jac = 1.0;
            for (int it = 0; it < 40; it++) {
              const double f = field(x * vx[0], u * vx[1], z * vx[2]);
              const double h = 1e-4;
              const double df = (field(x * vx[0], (u + h) * vx[1], z * vx[2]) - field(x * vx[0], (u - h) * vx[1], z * vx[2])) / (2 * h);
              const double res = u + s.readout * f - y;
              jac = 1.0 + s.readout * df;
              u -= res / jac;
              if (std::fabs(res) < 1e-10) break;
            }
            const std::array<double, 3> q = head(x * vx[0], u * vx[1], z * vx[2]);
            const double att = is_dwi(t) ? 0.4 : 1.0;
            v(x, y, z, t) = static_cast<float>(att * O(q[0], q[1], q[2]) / jac);
          }
    }
    PELVAR::write_volume(v, file("data.nii.gz"));
    PELVAR::volume<float> m(s.nx, s.ny, s.nz);
    m.setdims(s.vox[0], s.vox[1], s.vox[2]);
    m = 0.0f;
    const int64_t g = s.mask_margin;
    for (int64_t z = g; z < s.nz - g; z++)
      for (int64_t y = g; y < s.ny - g; y++)
        for (int64_t x = g; x < s.nx - g; x++) m(x, y, z) = 1.0f;
    PELVAR::write_volume(m, file("mask.nii.gz"));
    std::ostringstream acqp, bv, bl, ix;
    acqp << "0 1 0 " << s.readout << "\n";
    for (int r = 0; r < 3; r++) {
      for (unsigned int i = 0; i < s.nscans; i++) bv << (i ? " " : "") << reg_test_util::direction(i, s.nscans)[static_cast<size_t>(r)];
      bv << "\n";
    }
    for (unsigned int i = 0; i < s.nscans; i++) {
      bl << (i ? " " : "") << (is_dwi(i) ? 1000 : 0);
      ix << (i ? " " : "") << 1;
    }
    _dir.write("acqp.txt", acqp.str());
    _dir.write("bvecs", bv.str());
    _dir.write("bvals", bl.str() + "\n");
    _dir.write("index.txt", ix.str() + "\n");
  }

  bool is_dwi(unsigned int t) const { return t + _s.ndwi >= _s.nscans; }
  // The true rotations (radians) of scan t.
  double rx(unsigned int t) const { return _s.max_rot_deg * M_PI / 180.0 * std::sin(1.3 * t + 0.4); }
  double ry(unsigned int t) const { return _s.max_rot_deg * M_PI / 180.0 * std::cos(2.1 * t + 0.2); }

  // Head mm about the grid centre.
  std::array<double, 3> centred(double x, double y, double z) const
  {
    return {{x - 0.5 * (_s.nx - 1) * _s.vox[0], y - 0.5 * (_s.ny - 1) * _s.vox[1], z - 0.5 * (_s.nz - 1) * _s.vox[2]}};
  }
  double O(double x, double y, double z) const
  {
    const std::array<double, 3> c = centred(x, y, z);
    const double r2 = (c[0] * c[0] + c[1] * c[1]) / (2 * 11.0 * 11.0) + c[2] * c[2] / (2 * 8.0 * 8.0);
    return 20.0 + 100.0 * std::exp(-r2) * (1.0 + 0.3 * std::sin(0.35 * c[0]) * std::cos(0.3 * c[1] + 0.2 * c[2]));
  }
  double D3(double x, double y, double z) const
  {
    const std::array<double, 3> c = centred(x, y, z);
    return _s.field_scale * 250.0 * std::exp(-((c[0] - 4) * (c[0] - 4) + (c[1] + 3) * (c[1] + 3) + c[2] * c[2]) / (2 * 9.0 * 9.0));
  }
  double D4(double x, double y, double z) const
  {
    const std::array<double, 3> c = centred(x, y, z);
    return _s.field_scale * 200.0 * (c[0] / 15.0) * std::exp(-(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]) / (2 * 13.0 * 13.0));
  }
  // The true fields on the grid as a 4D volume (D3, D4).
  PELVAR::volume<float> true_fields() const
  {
    PELVAR::volume<float> f(_s.nx, _s.ny, _s.nz, 2);
    f.setdims(_s.vox[0], _s.vox[1], _s.vox[2]);
    for (int64_t z = 0; z < _s.nz; z++)
      for (int64_t y = 0; y < _s.ny; y++)
        for (int64_t x = 0; x < _s.nx; x++) {
          f(x, y, z, 0) = static_cast<float>(D3(x * _s.vox[0], y * _s.vox[1], z * _s.vox[2]));
          f(x, y, z, 1) = static_cast<float>(D4(x * _s.vox[0], y * _s.vox[1], z * _s.vox[2]));
        }
    return f;
  }

  std::string file(const std::string& name) const { return _dir.file(name); }
  std::vector<std::string> args(const std::vector<std::string>& extra) const
  {
    std::vector<std::string> a = {"diffusion", "--imain=" + file("data.nii.gz"), "--mask=" + file("mask.nii.gz"),
                                  "--acqp=" + file("acqp.txt"), "--index=" + file("index.txt"),
                                  "--bvecs=" + file("bvecs"), "--bvals=" + file("bvals"), "--out=" + file("out"),
                                  "--data_is_shelled"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Settings and a scan manager whose scans hold their true movement.
  std::unique_ptr<DRAVEL::DravelCommandLineOptions> options(const std::vector<std::string>& extra = {}) const
  {
    return reg_test_util::options(args(extra));
  }
  std::unique_ptr<DRAVEL::ECScanManager> manager(const DRAVEL::DravelCommandLineOptions& clo) const
  {
    std::unique_ptr<DRAVEL::ECScanManager> sm = std::make_unique<DRAVEL::ECScanManager>(
      clo.ImaFname(), clo.MaskFname(), clo.AcqpFname(), clo.SarnetFname(), clo.FieldFname(), clo.FieldMatFname(),
      clo.BVecsFname(), clo.BValsFname(), clo.BDeltasFname(), clo.RepetitionTime(), clo.EchoTime(),
      clo.FirstLevelModel(), clo.b0_FirstLevelModel(), clo.LongECModel(), clo.Indicies(), clo.SessionIndicies(),
      clo.PolationParameters(), clo.MultiBand(), clo.DontCheckShelling());
    for (unsigned int t = 0; t < _s.nscans; t++) {
      NEWMAT::ColumnVector p(6);
      p = 0.0;
      p(4) = rx(t);
      p(5) = ry(t);
      sm->Scan(t, DRAVEL::ScanType::Any).SetParams(p, DRAVEL::ParametersType::Movement);
    }
    return sm;
  }
  const Spec& spec() const { return _s; }

private:
  test_util::ScratchDir _dir;
  Spec _s;
};

} // namespace mbs_test_util

#endif
