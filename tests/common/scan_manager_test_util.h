// A small series on disk (image, mask, acquisition table, b-vectors, b-values) and a
// scan manager built from it, for the tests of the scan manager.
#ifndef DRAVEL_TESTS_COMMON_SCAN_MANAGER_TEST_UTIL_H
#define DRAVEL_TESTS_COMMON_SCAN_MANAGER_TEST_UTIL_H

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DravelHelperClasses.h"
#include "ECScanClasses.h"
#include "LongECModels.h"
#include "pelvar/pelvar.h"
#include "sarnet/splinefield.h"
#include "test_util.h"

namespace sm_test_util {

// Voxel (x, y, z) of volume t of the default series.
inline float default_voxel(int64_t x, int64_t y, int64_t z, int64_t t)
{
  return static_cast<float>(50 + 10 * t + x + 2 * y + 3 * z);
}

struct Series
{
  int64_t nx = 8, ny = 8, nz = 4;
  float vox = 2.0f;
  std::vector<double> bvals;
  std::vector<std::array<double, 3>> bvecs;  // one per volume; default: a spread of directions
  std::vector<unsigned int> sessions;        // default: all 0
  std::vector<unsigned int> index;           // rows of the acquisition table, default: all 1
  std::string acqp = "0 1 0 0.05\n0 -1 0 0.05\n1 0 0 0.05\n";
  std::function<float(int64_t, int64_t, int64_t, int64_t)> voxel = default_voxel;
  // Mask: 1 except the first x plane (so that the masked mean differs from the mean).
  std::function<float(int64_t, int64_t, int64_t)> mask = [](int64_t x, int64_t, int64_t) { return x == 0 ? 0.0f : 1.0f; };

  size_t N() const { return bvals.size(); }
};

inline std::array<double, 3> direction(size_t i)
{
  const double a = 0.7 * static_cast<double>(i) + 0.1, b = 0.45 * static_cast<double>(i) + 0.3;
  return {{std::cos(a) * std::sin(b), std::sin(a) * std::sin(b), std::cos(b)}};
}

// The files of a series in a scratch directory.
class SeriesFiles
{
public:
  explicit SeriesFiles(const Series& s) : _dir("dravel_sm_"), _s(s)
  {
    PELVAR::volume<float> v(s.nx, s.ny, s.nz, static_cast<int64_t>(s.N()));
    v.setdims(s.vox, s.vox, s.vox);
    for (int64_t t = 0; t < static_cast<int64_t>(s.N()); t++)
      for (int64_t z = 0; z < s.nz; z++)
        for (int64_t y = 0; y < s.ny; y++)
          for (int64_t x = 0; x < s.nx; x++) v(x, y, z, t) = s.voxel(x, y, z, t);
    PELVAR::write_volume(v, ima());
    PELVAR::volume<float> m(s.nx, s.ny, s.nz);
    m.setdims(s.vox, s.vox, s.vox);
    for (int64_t z = 0; z < s.nz; z++)
      for (int64_t y = 0; y < s.ny; y++)
        for (int64_t x = 0; x < s.nx; x++) m(x, y, z) = s.mask(x, y, z);
    PELVAR::write_volume(m, mask());
    _dir.write("acqp.txt", s.acqp);
    std::ostringstream bv, bl;
    bv.precision(17);
    for (int r = 0; r < 3; r++) {
      for (size_t i = 0; i < s.N(); i++) {
        const std::array<double, 3> d = s.bvecs.empty() ? direction(i) : s.bvecs[i];
        bv << (i ? " " : "") << d[static_cast<size_t>(r)];
      }
      bv << "\n";
    }
    for (size_t i = 0; i < s.N(); i++) bl << (i ? " " : "") << s.bvals[i];
    bl << "\n";
    _dir.write("bvecs", bv.str());
    _dir.write("bvals", bl.str());
  }

  std::string ima() const { return _dir.file("data.nii.gz"); }
  std::string mask() const { return _dir.file("mask.nii.gz"); }
  std::string acqp() const { return _dir.file("acqp.txt"); }
  std::string bvecs() const { return _dir.file("bvecs"); }
  std::string bvals() const { return _dir.file("bvals"); }
  std::string file(const std::string& name) const { return _dir.file(name); }
  std::string write(const std::string& name, const std::string& content) const { return _dir.write(name, content); }
  const Series& series() const { return _s; }

  // A constant field map of hz on the grid of the series.
  std::string write_field_map(float hz) const
  {
    PELVAR::volume<float> f(_s.nx, _s.ny, _s.nz);
    f.setdims(_s.vox, _s.vox, _s.vox);
    f = hz;
    PELVAR::write_volume(f, file("fmap.nii.gz"));
    return file("fmap.nii.gz");
  }

  // A field-estimation result (base name returned): a constant field of hz and one row
  // of movement parameters per entry.
  std::string write_field_estimate(float hz, const std::vector<std::array<double, 6>>& movpar) const
  {
    const unsigned int n[3] = {static_cast<unsigned int>(_s.nx), static_cast<unsigned int>(_s.ny),
                               static_cast<unsigned int>(_s.nz)};
    unsigned int c[3];
    double sp[3];
    for (int d = 0; d < 3; d++) {
      c[d] = SARNET::CubicSplineField::NCoef(n[d], 2);
      sp[d] = SARNET::CubicSplineField::KnotSpacing(n[d], c[d]);
    }
    PELVAR::volume<float> coef(c[0], c[1], c[2]);
    coef.setdims(static_cast<float>(sp[0] * _s.vox), static_cast<float>(sp[1] * _s.vox),
                 static_cast<float>(sp[2] * _s.vox));
    NEWMAT::Matrix S(4, 4);
    S(1, 1) = -_s.vox; S(2, 2) = _s.vox; S(3, 3) = _s.vox; S(4, 4) = 1.0;
    S(1, 4) = _s.vox * static_cast<double>(_s.nx - 1);
    coef.set_sform(2, S);
    coef = hz;
    const std::string base = file("est");
    PELVAR::write_volume(coef, base + "_fieldcoef.nii.gz");
    std::ostringstream mp;
    for (const auto& r : movpar) {
      for (size_t k = 0; k < 6; k++) mp << (k ? " " : "") << r[k];
      mp << "\n";
    }
    _dir.write("est_movpar.txt", mp.str());
    return base;
  }

private:
  test_util::ScratchDir _dir;
  Series _s;
};

struct Options
{
  std::string sarnet, field, field_mat, bdeltas;
  std::string bvecs, bvals;  // other files than the series' own
  std::string mask, ima;
  DRAVEL::ECModelType ec = DRAVEL::ECModelType::Linear;
  DRAVEL::ECModelType b0_ec = DRAVEL::ECModelType::Linear;
  DRAVEL::LongECModelType lec = DRAVEL::LongECModelType::None;
  bool fsh = false;
  unsigned int mb = 1;
  std::vector<unsigned int> index, sessions;  // default: those of the series
};

inline std::vector<unsigned int> or_default(const std::vector<unsigned int>& v, size_t n, unsigned int d)
{
  return v.empty() ? std::vector<unsigned int>(n, d) : v;
}

inline std::unique_ptr<DRAVEL::ECScanManager> make_manager(const SeriesFiles& f, const Options& o = Options())
{
  const Series& s = f.series();
  const std::vector<unsigned int> index = o.index.empty() ? or_default(s.index, s.N(), 1) : o.index;
  const std::vector<unsigned int> sess = o.sessions.empty() ? or_default(s.sessions, s.N(), 0) : o.sessions;
  return std::make_unique<DRAVEL::ECScanManager>(
    o.ima.empty() ? f.ima() : o.ima, o.mask.empty() ? f.mask() : o.mask, f.acqp(), o.sarnet, o.field, o.field_mat,
    o.bvecs.empty() ? f.bvecs() : o.bvecs, o.bvals.empty() ? f.bvals() : o.bvals, o.bdeltas, 3.0, 0.08, o.ec,
    o.b0_ec, o.lec, index, sess, DRAVEL::PolationPara(), DRAVEL::MultiBandGroups(static_cast<unsigned int>(s.nz), o.mb, 0),
    o.fsh);
}

inline std::unique_ptr<DRAVEL::ECScanManager> make_fmri_manager(const SeriesFiles& f, const Options& o = Options())
{
  const Series& s = f.series();
  const std::vector<unsigned int> index = o.index.empty() ? or_default(s.index, s.N(), 1) : o.index;
  const std::vector<unsigned int> sess = o.sessions.empty() ? or_default(s.sessions, s.N(), 0) : o.sessions;
  return std::make_unique<DRAVEL::ECScanManager>(
    o.ima.empty() ? f.ima() : o.ima, o.mask.empty() ? f.mask() : o.mask, f.acqp(), o.sarnet, o.field, o.field_mat,
    3.0, 0.03, index, sess, DRAVEL::PolationPara(), DRAVEL::MultiBandGroups(static_cast<unsigned int>(s.nz), o.mb, 0));
}

// A series of the given b-values with default everything else.
inline Series series_of(const std::vector<double>& bvals)
{
  Series s;
  s.bvals = bvals;
  return s;
}

// Three b0 volumes on disk read as an fMRI series of multiband factor 2, for the
// refusals of fMRI data (what the loading prints is swallowed).
struct FmriSeries
{
  FmriSeries() : files(series_of({0, 0, 0}))
  {
    Options o;
    o.mb = 2;
    test_util::CoutCapture quiet;
    sm = make_fmri_manager(files, o);
  }
  SeriesFiles files;
  std::unique_ptr<DRAVEL::ECScanManager> sm;
};

} // namespace sm_test_util

#endif
