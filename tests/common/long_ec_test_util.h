// A small multiband series for the long time-constant EC tests: every scan is one model
// image moved into scan space through a linear EC field of its own and, for its slice
// groups, the known weights of the previous scan's field and of its own. With those
// weights the model image is an exact prediction of every scan.
#ifndef DRAVEL_TESTS_COMMON_LONG_EC_TEST_UTIL_H
#define DRAVEL_TESTS_COMMON_LONG_EC_TEST_UTIL_H

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <armadillo>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "LongECModels.h"
#include "pelvar/imageio.h"
#include "pelvar/pelvar.h"
#include "scan_manager_test_util.h"
#include "test_util.h"

namespace lec_test_util {

struct Spec
{
  int64_t nx = 12, ny = 12, nz = 6;  // nz / mb groups
  unsigned int mb = 2;
  unsigned int nscans = 6;           // scan 0 a b0, the others b = 1000, one session
  DRAVEL::LongECModelType lec = DRAVEL::LongECModelType::Individual;
  bool ec_fields = true;             // off: every EC field is 0 and the fit is exact
  // Per scan the weights that made its image (previous, then current); empty: the
  // start weights 0 and 1.
  std::vector<arma::colvec> prev, curr;
  unsigned int acq_row = 1;  // of the acquisition table: 1 phase encodes along y, 3 along x
};

// A smooth object with structure along every axis, so that a shift along the
// phase-encode axis (y) changes the image.
inline float object(int64_t x, int64_t y, int64_t z)
{
  const double px = x - 5.5, py = y - 5.5, pz = z - 2.5;
  return static_cast<float>(60.0 + 80.0 * std::exp(-(px * px + py * py) / 18.0 - pz * pz / 8.0) +
                            12.0 * std::sin(0.7 * py + 0.3 * px + 0.2 * pz));
}

// Linear EC field of scan s: Hz/mm along x, y, z and an offset in Hz, a different field
// for each scan (a few voxels of displacement at a read-out time of 0.05 s).
inline NEWMAT::ColumnVector ec_of(unsigned int s, bool on)
{
  NEWMAT::ColumnVector ec(4);
  ec(1) = on ? 0.9 - 0.25 * s : 0.0;
  ec(2) = on ? -0.6 + 0.3 * s : 0.0;
  ec(3) = on ? 0.4 + 0.1 * s : 0.0;
  ec(4) = on ? 14.0 - 5.0 * s : 0.0;
  return ec;
}

inline void set_ec_fields(DRAVEL::ECScanManager& sm, bool on)
{
  for (unsigned int s = 0; s < sm.NScans(DRAVEL::ScanType::Any); s++)
    sm.Scan(s, DRAVEL::ScanType::Any).SetParams(ec_of(s, on), DRAVEL::ParametersType::EC);
}

class Synthetic
{
public:
  explicit Synthetic(const Spec& spec) : _spec(spec), _files(series(spec))
  {
    sm_test_util::Options o;
    o.mb = spec.mb;
    o.lec = DRAVEL::LongECModelType::Individual;
    std::unique_ptr<DRAVEL::ECScanManager> sm0;
    {
      test_util::CoutCapture quiet;
      sm0 = sm_test_util::make_manager(_files, o);
    }
    set_ec_fields(*sm0, spec.ec_fields);
    const DRAVEL::LongECModel& m0 = sm0->LongTimeConstantECModel();
    const unsigned int ng = m0.NGroups();
    const PELVAR::volume<float> model0 = sm0->Scan(0, DRAVEL::ScanType::Any).GetIma();
    PELVAR::volume<float> all(spec.nx, spec.ny, spec.nz, spec.nscans);
    PELVAR::copybasicproperties(model0, all);
    for (unsigned int s = 0; s < spec.nscans; s++) {
      DRAVEL::ECScan& sc = sm0->Scan(s, DRAVEL::ScanType::Any);
      for (unsigned int k = 0; k < ng; k++) {
        if (!spec.prev.empty()) m0.SetDerivParam(sc, k, s, spec.prev[s](k));
        if (!spec.curr.empty()) m0.SetDerivParam(sc, ng + k, s, spec.curr[s](k));
      }
      const PELVAR::volume<float> ima = DRAVEL::DravelUtils::TransformModelToScanSpace(model0, sc, nullptr);
      for (int64_t z = 0; z < spec.nz; z++)
        for (int64_t y = 0; y < spec.ny; y++)
          for (int64_t x = 0; x < spec.nx; x++) all(x, y, z, s) = ima(x, y, z);
    }
    PELVAR::write_volume(all, _files.file("synthetic.nii.gz"));
    o.ima = _files.file("synthetic.nii.gz");
    o.lec = spec.lec;
    {
      test_util::CoutCapture quiet;
      _sm = sm_test_util::make_manager(_files, o);
    }
    set_ec_fields(*_sm, spec.ec_fields);
    // The new series is scaled on load like the first: the model image follows (up to
    // rounding, so the fit is close, not exact).
    _model = model0;
    const float f = static_cast<float>(_sm->ScaleFactor());
    if (f != 1.0f) _model *= f;
    _pmask = _model;
    _pmask = 1.0f;
  }

  DRAVEL::ECScanManager& sm() { return *_sm; }
  const PELVAR::volume<float>& model() const { return _model; }
  const PELVAR::volume<float>& pmask() const { return _pmask; }
  // The model image as the prediction of every scan.
  std::vector<PELVAR::volume<float>> predictions() const
  {
    return std::vector<PELVAR::volume<float>>(_spec.nscans, _model);
  }
  // Every scan's own image as its prediction: with the EC fields off an exact fit.
  std::vector<PELVAR::volume<float>> own_images() const
  {
    std::vector<PELVAR::volume<float>> p;
    for (unsigned int s = 0; s < _spec.nscans; s++) p.push_back(_sm->Scan(s, DRAVEL::ScanType::Any).GetIma());
    return p;
  }
  const sm_test_util::SeriesFiles& files() const { return _files; }

private:
  static sm_test_util::Series series(const Spec& spec)
  {
    sm_test_util::Series s;
    s.nx = spec.nx;
    s.ny = spec.ny;
    s.nz = spec.nz;
    s.bvals.assign(spec.nscans, 1000.0);
    s.bvals[0] = 0.0;
    s.index.assign(spec.nscans, spec.acq_row);
    s.voxel = [](int64_t x, int64_t y, int64_t z, int64_t) { return object(x, y, z); };
    s.mask = [](int64_t, int64_t, int64_t) { return 1.0f; };
    return s;
  }

  Spec _spec;
  sm_test_util::SeriesFiles _files;
  std::unique_ptr<DRAVEL::ECScanManager> _sm;
  PELVAR::volume<float> _model;
  PELVAR::volume<float> _pmask;
};

} // namespace lec_test_util

#endif
