// Conversion, inversion and Jacobian of displacement fields along the phase-encode axis.
#include <algorithm>
#include <cstring>
#include <limits>

#include "DravelUtils.h"
#include "orvik/bexlor.h"

// FieldUtils is part of the DravelUtils component: its wrapped messages name that
// component's implementation file.
#define FIELDUTILS_CATCH(signature) \
  catch (const std::exception& fu_caught_) { ::DRAVEL::RethrowWrapped(fu_caught_, "DravelUtils.cpp", signature); }

namespace DRAVEL {

namespace {

// Exactly one component counts; a NaN is not 0.
unsigned int n_nonzero(const NEWMAT::ColumnVector& pe)
{
  unsigned int n = 0;
  for (int i = 1; i <= 3; i++) if (pe(i) != 0.0) n++;
  return n;
}

// 0, 1 or 2: the first non-zero component, x when there is none.
unsigned int pe_axis(const NEWMAT::ColumnVector& pe)
{
  for (unsigned int a = 0; a < 3; a++) if (pe(static_cast<int>(a) + 1) != 0.0) return a;
  return 0;
}

PELVAR::volume<float> component(const PELVAR::volume<float>& dfield, unsigned int c)
{
  PELVAR::volume<float> v(dfield.xsize(), dfield.ysize(), dfield.zsize());
  PELVAR::copybasicproperties(dfield, v);
  const int64_t nv = dfield.nvoxels();
  std::memcpy(v.nsfbegin(), dfield.fbegin() + c * nv, static_cast<size_t>(nv) * sizeof(float));
  return v;
}

PELVAR::volume<float> scaled_fields(const PELVAR::volume<float>& hzfield, const float s[3])
{
  PELVAR::volume<float> d(hzfield.xsize(), hzfield.ysize(), hzfield.zsize(), 3);
  PELVAR::copybasicproperties(hzfield, d);
  const int64_t nv = hzfield.nvoxels();
  const float* f = hzfield.fbegin();
  float* p = d.nsfbegin();
  for (int64_t c = 0; c < 3; c++)
    for (int64_t v = 0; v < nv; v++) p[c * nv + v] = s[c] * f[v];
  return d;
}

} // namespace

PELVAR::volume<float> FieldUtils::Hz2VoxelDisplacements(const PELVAR::volume<float>& hzfield, const AcqPara& acqp) try
{
  const NEWMAT::ColumnVector pe = acqp.PhaseEncodeVector();
  const double T = acqp.ReadOutTime();
  float s[3];
  for (int a = 0; a < 3; a++) s[a] = static_cast<float>(pe(a + 1) * T);
  return scaled_fields(hzfield, s);
} FIELDUTILS_CATCH("static PELVAR::volume<float> DRAVEL::FieldUtils::Hz2VoxelDisplacements(const PELVAR::volume<float> &, const DRAVEL::AcqPara &)")

PELVAR::volume<float> FieldUtils::Hz2MMDisplacements(const PELVAR::volume<float>& hzfield, const AcqPara& acqp) try
{
  const NEWMAT::ColumnVector pe = acqp.PhaseEncodeVector();
  const double T = acqp.ReadOutTime();
  const double dims[3] = {hzfield.xdim(), hzfield.ydim(), hzfield.zdim()};
  float s[3];
  for (int a = 0; a < 3; a++) s[a] = static_cast<float>(dims[a] * pe(a + 1) * T);
  return scaled_fields(hzfield, s);
} FIELDUTILS_CATCH("static PELVAR::volume<float> DRAVEL::FieldUtils::Hz2MMDisplacements(const PELVAR::volume<float> &, const DRAVEL::AcqPara &)")

PELVAR::volume<float> FieldUtils::Invert3DDisplacementField(const PELVAR::volume<float>& dfield, const AcqPara& acqp,
                                                            const PELVAR::volume<float>& inmask,
                                                            PELVAR::volume<float>& omask) try
{
  PELVAR::volume<float> rval = dfield;
  rval = 0.0f;
  const NEWMAT::ColumnVector pe = acqp.PhaseEncodeVector();
  if (n_nonzero(pe) != 1)
    throw DravelException("FieldUtils::InvertDisplacementField: Phase encode vector must have exactly one non-zero component");
  const unsigned int a = pe_axis(pe);
  const PELVAR::volume<float> inv = Invert1DDisplacementField(component(dfield, a), acqp, inmask, omask);
  const int64_t nv = rval.nvoxels();
  std::memcpy(rval.nsfbegin() + a * nv, inv.fbegin(), static_cast<size_t>(nv) * sizeof(float));
  return rval;
} FIELDUTILS_CATCH("static PELVAR::volume<float> DRAVEL::FieldUtils::Invert3DDisplacementField(const PELVAR::volume<float> &, const DRAVEL::AcqPara &, const PELVAR::volume<float> &, PELVAR::volume<float> &)")

PELVAR::volume<float> FieldUtils::Invert1DDisplacementField(const PELVAR::volume<float>& dfield, const AcqPara& acqp,
                                                            const PELVAR::volume<float>& inmask,
                                                            PELVAR::volume<float>& omask) try
{
  const unsigned int a = pe_axis(acqp.PhaseEncodeVector());
  // Work in a frame where the phase-encode axis is x.
  PELVAR::volume<float> fieldc = dfield;
  PELVAR::volume<float> maskc = inmask;
  if (a == 1) { fieldc.swapdimensions(2, 1, 3); maskc.swapdimensions(2, 1, 3); omask.swapdimensions(2, 1, 3); }
  else if (a == 2) { fieldc.swapdimensions(3, 2, 1); maskc.swapdimensions(3, 2, 1); omask.swapdimensions(3, 2, 1); }
  PELVAR::volume<float> fdfield = fieldc;

  const float marker = std::numeric_limits<float>::max();
  const int64_t n = fieldc.xsize();
  for (int64_t k = 0; k < fieldc.zsize(); k++) {
    for (int64_t j = 0; j < fieldc.ysize(); j++) {
      const float* f = fieldc.fbegin() + (k * fieldc.ysize() + j) * n;
      const float* m = maskc.fbegin() + (k * maskc.ysize() + j) * maskc.xsize();
      float* r = fdfield.nsfbegin() + (k * fdfield.ysize() + j) * n;
      float* om = omask.nsfbegin() + (k * omask.ysize() + j) * omask.xsize();
      int64_t oi = 0;
      for (int64_t i = 0; i < n; i++) {
        int64_t ii = oi;
        while (ii < n && static_cast<float>(i) > f[ii] + static_cast<float>(ii)) ii++;
        if (ii > 0 && ii < n) {
          const double whole = static_cast<double>(ii - i) - 1.0;
          const float num = static_cast<float>(i - ii + 1) - f[ii - 1];
          const float den = static_cast<float>(static_cast<double>(f[ii]) + 1.0 - static_cast<double>(f[ii - 1]));
          r[i] = static_cast<float>(whole + static_cast<double>(num / den));
          om[i] = (m[ii - 1] != 0.0f) ? 1.0f : 0.0f;
        }
        else {
          r[i] = marker;
          om[i] = 0.0f;
        }
        oi = std::max<int64_t>(0, ii - 1);
      }
      // Markers lie only at the ends of a row: repeat the nearest defined value there.
      int64_t first = 0;
      while (first < n - 1 && r[first] == marker) first++;
      for (int64_t i = 0; i < first; i++) r[i] = r[first];
      int64_t last = n - 1;
      while (last > 0 && r[last] == marker) last--;
      for (int64_t i = last + 1; i < n; i++) r[i] = r[last];
    }
  }
  if (a == 1) { fdfield.swapdimensions(2, 1, 3); omask.swapdimensions(2, 1, 3); }
  else if (a == 2) { fdfield.swapdimensions(3, 2, 1); omask.swapdimensions(3, 2, 1); }
  return fdfield;
} FIELDUTILS_CATCH("static PELVAR::volume<float> DRAVEL::FieldUtils::Invert1DDisplacementField(const PELVAR::volume<float> &, const DRAVEL::AcqPara &, const PELVAR::volume<float> &, PELVAR::volume<float> &)")

PELVAR::volume<float> FieldUtils::GetJacobian(const PELVAR::volume<float>& dfield, const AcqPara& acqp) try
{
  const NEWMAT::ColumnVector pe = acqp.PhaseEncodeVector();
  if (n_nonzero(pe) != 1)
    throw DravelException("FieldUtils::GetJacobian: Phase encode vector must have exactly one non-zero component");
  const unsigned int a = pe_axis(pe);
  return GetJacobianFrom1DField(component(dfield, a), a);
} FIELDUTILS_CATCH("static PELVAR::volume<float> DRAVEL::FieldUtils::GetJacobian(const PELVAR::volume<float> &, const DRAVEL::AcqPara &)")

PELVAR::volume<float> FieldUtils::GetJacobianFrom1DField(const PELVAR::volume<float>& dfield, unsigned int dir) try
{
  const std::vector<unsigned int> dim = {static_cast<unsigned int>(dfield.xsize()),
                                         static_cast<unsigned int>(dfield.ysize()),
                                         static_cast<unsigned int>(dfield.zsize())};
  const std::vector<BEXLOR::ExtrapolationType> et(3, BEXLOR::Mirror);
  const BEXLOR::Bexlor<float> spline(dfield.fbegin(), dim, et, 3, false, Utilities::NoOfThreads(0), 1e-8, false);
  PELVAR::volume<float> jac = dfield;
  float* p = jac.nsfbegin();
  for (unsigned int k = 0; k < dim[2]; k++)
    for (unsigned int j = 0; j < dim[1]; j++)
      for (unsigned int i = 0; i < dim[0]; i++)
        *p++ = static_cast<float>(1.0 + static_cast<double>(spline.DerivXYZ(i, j, k, dir)));
  return jac;
} FIELDUTILS_CATCH("static PELVAR::volume<float> DRAVEL::FieldUtils::GetJacobianFrom1DField(const PELVAR::volume<float> &, unsigned int)")

} // namespace DRAVEL
