// The movement-by-susceptibility cost on two small rotated series (b0 volumes only, and
// b0 with diffusion-weighted volumes): its value at the zero column and at a column of
// small field coefficients, and its gradient there, as one column. Both builds evaluate
// it: rest_cpu_reference writes dravel_cpu's, the GPU test compares.
#ifndef DRAVEL_TESTS_CUDA_MBS_REFERENCE_FIXTURE_H
#define DRAVEL_TESTS_CUDA_MBS_REFERENCE_FIXTURE_H

#include <cmath>
#include <string>
#include <vector>

#include "MoveBySuscCF.h"
#include "mbs_test_util.h"
#include "test_util.h"

namespace mbs_reference {

struct Case
{
  const char* name;
  unsigned int nscans, ndwi;
};

// The b0 series has the b0 predictor only (the mean: the same in both builds); the
// mixed one also the diffusion predictor.
inline Case B0Series() { return {"b0", 6, 0}; }
inline std::vector<Case> Cases() { return {B0Series(), {"mixed", 8, 4}}; }

inline std::string File(const std::string& dir, const Case& c) { return dir + "/mbs_" + c.name + ".txt"; }

// cf(0), cf(p), then grad(p).
inline NEWMAT::ColumnVector Evaluate(const Case& c)
{
  mbs_test_util::Spec sp;
  sp.nx = 12;
  sp.ny = 12;
  sp.nz = 8;
  sp.nscans = c.nscans;
  sp.ndwi = c.ndwi;
  const mbs_test_util::RotatedSeries series(sp);
  const auto clo = series.options({"--nthr=1", "--initrand", "--nvoxhp=200"});
  const auto sm = series.manager(*clo);
  std::vector<unsigned int> b0s, dwis;
  for (unsigned int i = 0; i < c.nscans - c.ndwi; i++) b0s.push_back(i);
  for (unsigned int i = 0; i < c.ndwi; i++) dwis.push_back(i);
  test_util::CoutCapture quiet;
  const DRAVEL::MoveBySuscCF f(*sm, *clo, b0s, dwis, {3, 4}, 1, 10.0);
  NEWMAT::ColumnVector p0(static_cast<int>(f.NPar())), p(static_cast<int>(f.NPar()));
  p0 = 0.0;
  for (int i = 1; i <= p.Nrows(); i++) p(i) = 30.0 * std::sin(0.7 * i);
  const double c0 = f.cf(p0), c1 = f.cf(p);
  const NEWMAT::ColumnVector g = f.grad(p);
  NEWMAT::ColumnVector out(2 + g.Nrows());
  out(1) = c0;
  out(2) = c1;
  for (int i = 1; i <= g.Nrows(); i++) out(2 + i) = g(i);
  return out;
}

} // namespace mbs_reference

#endif
