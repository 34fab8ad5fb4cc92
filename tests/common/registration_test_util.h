// A small synthetic diffusion series for the tests of the registration loop: a smooth
// head-like blob whose diffusion-weighted signal depends on the gradient direction
// through a fibre direction that turns across x, volumes optionally shifted by known
// translations and with planted outlier slices (signal dropped); the settings of a
// run on it built from a command line, and the scan manager built from those settings
// as the program entry builds it.
#ifndef DRAVEL_TESTS_COMMON_REGISTRATION_TEST_UTIL_H
#define DRAVEL_TESTS_COMMON_REGISTRATION_TEST_UTIL_H

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "DravelCommandLineOptions.h"
#include "ECScanClasses.h"
#include "pelvar/pelvar.h"
#include "test_util.h"

namespace reg_test_util {

struct SeriesSpec
{
  int64_t nx = 20, ny = 20, nz = 6;
  float vox = 2.0f;
  std::vector<double> bvals;                         // one per volume
  std::vector<std::array<double, 3>> shifts;         // per volume (mm); default none
  std::vector<std::pair<unsigned int, int>> drops;   // (volume, slice) with the signal dropped
  float drop = 0.3f;                                 // the dropped slices' signal factor
  float noise = 0.5f;                                // standard deviation of added noise
  double aniso = 1.4e-3;                             // ADC along the fibre minus across it (mm^2/s)
  unsigned int seed = 7;
  std::string ext = ".nii.gz";                       // of the image files
};

// 2 b0 volumes (first and in the middle) and n diffusion-weighted ones of b = 1000.
inline std::vector<double> standard_bvals(unsigned int ndwi)
{
  std::vector<double> b;
  for (unsigned int i = 0; i < ndwi + 2; i++) b.push_back(i == 0 || i == (ndwi + 2) / 2 ? 0.0 : 1000.0);
  return b;
}

// Unit gradient direction i of n, spread over (for n below 16, part of) a half sphere.
inline std::array<double, 3> direction(size_t i, size_t n)
{
  const double a = 2.399963 * static_cast<double>(i);  // golden angle
  const double z = 1.0 - (static_cast<double>(i) + 0.5) / static_cast<double>(std::max<size_t>(n, 16));
  const double r = std::sqrt(std::max(0.0, 1.0 - z * z));
  return {{r * std::cos(a), r * std::sin(a), z}};
}

class Series
{
public:
  explicit Series(const SeriesSpec& s) : _dir("dravel_reg_"), _s(s)
  {
    const size_t n = s.bvals.size();
    std::mt19937 gen(s.seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    PELVAR::volume<float> v(s.nx, s.ny, s.nz, static_cast<int64_t>(n));
    v.setdims(s.vox, s.vox, s.vox);
    const double cx = 0.5 * (s.nx - 1) * s.vox, cy = 0.5 * (s.ny - 1) * s.vox, cz = 0.5 * (s.nz - 1) * s.vox;
    for (size_t t = 0; t < n; t++) {
      const std::array<double, 3> sh = s.shifts.empty() ? std::array<double, 3>{{0, 0, 0}} : s.shifts[t];
      const std::array<double, 3> g = direction(t, n);
      for (int64_t z = 0; z < s.nz; z++)
        for (int64_t y = 0; y < s.ny; y++)
          for (int64_t x = 0; x < s.nx; x++) {
            // The object seen in volume t at voxel p sits at p + shift.
            const double px = x * s.vox + sh[0] - cx, py = y * s.vox + sh[1] - cy, pz = z * s.vox + sh[2] - cz;
            const double r2 = px * px / 160.0 + py * py / 130.0 + pz * pz / 60.0;
            const double s0 = 40.0 + 160.0 * std::exp(-0.5 * r2) + 10.0 * std::sin(0.15 * px + 0.1 * py);
            const double th = 1.2 * px / (s.nx * s.vox) + 0.8;
            const double gd = g[0] * std::cos(th) + g[1] * std::sin(th);
            const double adc = 0.4e-3 + s.aniso * gd * gd;
            float val = static_cast<float>(s0 * std::exp(-s.bvals[t] * adc));
            for (const auto& d : s.drops)
              if (d.first == t && d.second == z) val *= s.drop;
            v(x, y, z, static_cast<int64_t>(t)) = val + s.noise * nd(gen);
          }
    }
    PELVAR::write_volume(v, ima());
    PELVAR::volume<float> m(s.nx, s.ny, s.nz);
    m.setdims(s.vox, s.vox, s.vox);
    m = 1.0f;
    PELVAR::write_volume(m, mask());
    _dir.write("acqp.txt", "0 1 0 0.05\n");
    std::ostringstream bv, bl, ix;
    bv.precision(17);
    for (int r = 0; r < 3; r++) {
      for (size_t i = 0; i < n; i++) bv << (i ? " " : "") << direction(i, n)[static_cast<size_t>(r)];
      bv << "\n";
    }
    for (size_t i = 0; i < n; i++) {
      bl << (i ? " " : "") << s.bvals[i];
      ix << (i ? " " : "") << 1;
    }
    _dir.write("bvecs", bv.str() + "\n");
    _dir.write("bvals", bl.str() + "\n");
    _dir.write("index.txt", ix.str() + "\n");
  }

  std::string ima() const { return _dir.file("data" + _s.ext); }
  std::string mask() const { return _dir.file("mask" + _s.ext); }
  std::string file(const std::string& name) const { return _dir.file(name); }
  const std::string& dir() const { return _dir.path(); }
  const SeriesSpec& spec() const { return _s; }

  // The command line of a run on the series, --out in the scratch directory.
  std::vector<std::string> args(const std::vector<std::string>& extra) const
  {
    std::vector<std::string> a = {"diffusion", "--imain=" + ima(), "--mask=" + mask(), "--acqp=" + file("acqp.txt"),
                                  "--index=" + file("index.txt"), "--bvecs=" + file("bvecs"),
                                  "--bvals=" + file("bvals"), "--out=" + file("out")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

private:
  test_util::ScratchDir _dir;
  SeriesSpec _s;
};

// Settings from a command line (what the settings print is swallowed).
inline std::unique_ptr<DRAVEL::DravelCommandLineOptions> options(const std::vector<std::string>& args)
{
  std::vector<std::string> words{"dravel"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> ptrs;
  for (std::string& w : words) ptrs.push_back(&w[0]);
  ptrs.push_back(nullptr);
  test_util::CoutCapture quiet;
  return std::make_unique<DRAVEL::DravelCommandLineOptions>(static_cast<int>(words.size()), ptrs.data());
}

// The scan manager of a run with these settings.
inline std::unique_ptr<DRAVEL::ECScanManager> manager(const DRAVEL::DravelCommandLineOptions& clo)
{
  test_util::CoutCapture quiet;
  return std::make_unique<DRAVEL::ECScanManager>(
    clo.ImaFname(), clo.MaskFname(), clo.AcqpFname(), clo.SarnetFname(), clo.FieldFname(), clo.FieldMatFname(),
    clo.BVecsFname(), clo.BValsFname(), clo.BDeltasFname(), clo.RepetitionTime(), clo.EchoTime(),
    clo.FirstLevelModel(), clo.b0_FirstLevelModel(), clo.LongECModel(), clo.Indicies(), clo.SessionIndicies(),
    clo.PolationParameters(), clo.MultiBand(), clo.DontCheckShelling());
}

// Two matrices of the same shape with every element equal, bit for bit.
inline bool same_matrix(const NEWMAT::Matrix& a, const NEWMAT::Matrix& b)
{
  if (a.Nrows() != b.Nrows() || a.Ncols() != b.Ncols()) return false;
  for (int r = 1; r <= a.Nrows(); r++)
    for (int c = 1; c <= a.Ncols(); c++)
      if (!(a(r, c) == b(r, c))) return false;
  return true;
}

// Every voxel of two volumes equal, bit for bit, with the same sizes.
inline bool same_voxels(const PELVAR::volume<float>& a, const PELVAR::volume<float>& b)
{
  if (!PELVAR::samesize(a, b)) return false;
  const float* pa = a.fbegin();
  const float* pb = b.fbegin();
  for (int64_t i = 0; i < a.totalElements(); i++)
    if (!(pa[i] == pb[i])) return false;
  return true;
}

// Runs the caller's block with the working directory set to dir, restoring it after.
class InDirectory
{
public:
  explicit InDirectory(const std::string& dir)
  {
    char buf[4096];
    if (!::getcwd(buf, sizeof(buf))) throw std::runtime_error("getcwd failed");
    _old = buf;
    if (::chdir(dir.c_str()) != 0) throw std::runtime_error("cannot enter " + dir);
  }
  ~InDirectory() { (void)::chdir(_old.c_str()); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

private:
  std::string _old;
};

} // namespace reg_test_util

#endif
