// Pairs of small scans with opposite phase encoding for the least-squares resampler:
// a phantom line seen through opposite known distortions, the two scans moved across
// the lines by different amounts (so lines near the edges cannot be rebuilt) and one
// of them along z (so an end slice has no line left). The CPU reference tool and the
// GPU tests build the same pairs from this header.
#ifndef DRAVEL_TESTS_LSR_PAIR_FIXTURE_H
#define DRAVEL_TESTS_LSR_PAIR_FIXTURE_H

#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "../scan_geometry_fixture.h"
#include "scan_manager_test_util.h"
#include "scan_test_util.h"

namespace lsr_pair {

using namespace scan_geometry;

constexpr double kLambda = 0.01;

// Every scan is moved by a fraction of a voxel across the lines and along z: the
// device marks a sample exactly on an edge plane of an axis without valid
// extrapolation as outside, the host as inside, and no sample lands there.
struct Case
{
  std::string name;
  bool pex;        // phase encoding along x: lines are rows
  double across1;  // translation across the lines (mm) of the first scan
  double across2;  // and of the second
  double tz1;      // translation along z (mm) of the first scan
  double tz2;      // and of the second
};

// Test names and failure lines show the case by name.
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

inline const std::vector<Case>& Cases()
{
  static const std::vector<Case> c = {
    {"RowsMoved", true, 2.7, -1.1, 0.4, -0.7},
    {"ColumnsMoved", false, 2.7, -1.1, 0.4, -0.7},
    {"RowsFarAlongZ", true, 0.9, -0.6, 4.6, 0.5},
    {"ColumnsFarAlongZ", false, 1.3, -0.7, -4.6, -0.4},
  };
  return c;
}

inline double Phantom(double u, double v, double k, double n)
{
  const double c = (n - 1.0) / 2.0;
  return (10.0 + 100.0 * std::exp(-(u - c) * (u - c) / 24.0)) * (1.0 + 0.02 * v + 0.03 * k);
}
// Susceptibility field (Hz) along the line: up to 12 Hz (0.6 voxels), none at the ends.
inline double Field(double u, double n) { return 12.0 * std::sin(M_PI * u / (n - 1.0)); }

inline int64_t LineLength(bool pex) { return pex ? NX : NY; }

// The undistorted line pushed to p = q + s(q), s = sigma * field * readout (voxels),
// its intensity divided by the stretch 1 + s'(q).
inline Vol Observed(bool pex, double sigma)
{
  const double n = static_cast<double>(LineLength(pex));
  return MakeVol([&](double i, double j, double k) {
    const double p = pex ? i : j, v = pex ? j : i;
    auto s = [&](double q) { return sigma * Field(q, n) * T_RO; };
    auto ds = [&](double q) { return sigma * (12.0 * M_PI / (n - 1.0)) * std::cos(M_PI * q / (n - 1.0)) * T_RO; };
    double q = p;
    for (int it = 0; it < 50; it++) q -= (q + s(q) - p) / (1.0 + ds(q));
    return Phantom(q, v, k, n) / (1.0 + ds(q));
  });
}

inline std::shared_ptr<const Vol> SuscAlong(bool pex)
{
  const double n = static_cast<double>(LineLength(pex));
  return std::make_shared<const Vol>(MakeVol([&](double i, double j, double) { return Field(pex ? i : j, n); }));
}

inline DRAVEL::AcqPara AcqAlong(bool pex, double sigma) { return pex ? Acq(sigma, 0, 0) : Acq(0, sigma, 0); }

inline Move Across(bool pex, double t, double tz)
{
  return pex ? Move{{0.0, t, tz, 0.0, 0.0, 0.0}} : Move{{t, 0.0, tz, 0.0, 0.0, 0.0}};
}

// The scans interpolate as a run's do (spline, periodic extrapolation, valid inside).
inline DRAVEL::ECScan WithRunPolation(DRAVEL::ECScan s)
{
  s.SetPolation(DRAVEL::PolationPara());
  return s;
}

inline DRAVEL::ECScan First(const Case& c)
{
  return WithRunPolation(VolumeScan(Observed(c.pex, 1.0), AcqAlong(c.pex, 1.0), Across(c.pex, c.across1, c.tz1),
                    EC{{0.05, -0.03, 0.02, 3.0}}));
}

inline DRAVEL::ECScan Second(const Case& c)
{
  return WithRunPolation(VolumeScan(Observed(c.pex, -1.0), AcqAlong(c.pex, -1.0), Across(c.pex, c.across2, c.tz2),
                    EC{{-0.02, 0.04, 0.0, -2.0}}));
}

inline std::string VolumeFile(const std::string& dir, const Case& c) { return dir + "/" + c.name + "_vol.nii.gz"; }
inline std::string MaskFile(const std::string& dir, const Case& c) { return dir + "/" + c.name + "_mask.nii.gz"; }

// A manager of three pairs (the second half of the series phase-encoded opposite to the
// first) with a field map, every scan moved off the grid across the lines and along z,
// scan 1 by more: the series the least-squares writer makes of it.
inline sm_test_util::Series SeriesOfPairs()
{
  const unsigned int npairs = 3;
  std::vector<double> b;
  for (unsigned int i = 0; i < npairs; i++) b.push_back(i == 0 ? 0.0 : 1000.0);
  sm_test_util::Series s = sm_test_util::series_of(b);
  for (unsigned int i = 0; i < npairs; i++) s.bvals.push_back(b[i]);
  s.index.assign(npairs, 1);
  s.index.insert(s.index.end(), npairs, 2);
  for (unsigned int i = 0; i < 2 * npairs; i++) s.bvecs.push_back(sm_test_util::direction(i % npairs));
  s.voxel = [](int64_t x, int64_t y, int64_t z, int64_t t) {
    return static_cast<float>(40.0 + 30.0 * std::exp(-0.1 * (y - 3.5) * (y - 3.5)) + x + 2 * z + 3 * t);
  };
  return s;
}

inline std::unique_ptr<DRAVEL::ECScanManager> ManagerOfPairs(const sm_test_util::SeriesFiles& f)
{
  sm_test_util::Options o;
  o.field = f.write_field_map(4.0f);
  auto sm = sm_test_util::make_manager(f, o);
  for (unsigned int s = 0; s < sm->NScans(); s++) {
    const double tx = s == 1 ? 2.5 : 0.3 + 0.2 * s;
    sm->Scan(s).SetParams(scan_test_util::Vec({tx, 0, 0.25, 0, 0, 0}), DRAVEL::ParametersType::Movement);
  }
  return sm;
}

inline std::string SeriesFile(const std::string& dir) { return dir + "/series.nii.gz"; }

} // namespace lsr_pair

#endif
