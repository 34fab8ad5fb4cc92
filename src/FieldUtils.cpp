// Conversion, inversion and Jacobian of displacement fields along the phase-encode axis.

// FieldUtils is part of the DravelUtils component: its wrapped messages name that
// component's implementation file.
#define DRAVEL_WRAP_FILE "DravelUtils.cpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "orvik/bexlor.h"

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

// The masks are walked with the field's lines: each must hold (at least) one 3D volume
// of the field's x, y and z sizes.
void check_masks(const PELVAR::volume<float>& dfield, const PELVAR::volume<float>& inmask,
                 const PELVAR::volume<float>& omask, const std::string& who)
{
  const auto fits = [&dfield](const PELVAR::volume<float>& m) {
    return m.xsize() == dfield.xsize() && m.ysize() == dfield.ysize() && m.zsize() == dfield.zsize() && m.tsize() >= 1;
  };
  if (!fits(inmask)) throw DravelException(who + ": inmask must have the x, y and z sizes of the field");
  if (!fits(omask)) throw DravelException(who + ": omask must have the x, y and z sizes of the field");
}

// Sizes and element strides of the three spatial axes.
struct Strides
{
  explicit Strides(const PELVAR::volume<float>& v)
    : n{v.xsize(), v.ysize(), v.zsize()}, s{1, v.xsize(), v.xsize() * v.ysize()} {}
  int64_t n[3];
  int64_t s[3];
};

// Inverts every line along axis a of the field f (layout fs) into r (same layout); om gets 1
// where the source sample of the inverse lies in the mask m. Lines are walked in place
// with the stride of the axis, each volume by its own layout.
void invert_lines(const float* f0, const Strides& fs, const float* m0, const Strides& ms, float* om0,
                  const Strides& os, float* r0, unsigned int a)
{
  const unsigned int b = a == 0 ? 1 : 0, c = a == 2 ? 1 : 2;
  const int64_t fa = fs.s[a], ma = ms.s[a], oa = os.s[a];
  const float marker = std::numeric_limits<float>::max();
  const int64_t n = fs.n[a];
  // Field and mask lines are read into buffers first: the output mask may be the input one.
  std::vector<float> frow(static_cast<size_t>(n)), mrow(static_cast<size_t>(n)), rrow(static_cast<size_t>(n));
  float* f = frow.data();
  float* m = mrow.data();
  float* r = rrow.data();
  for (int64_t k = 0; k < fs.n[c]; k++) {
    for (int64_t j = 0; j < fs.n[b]; j++) {
      const float* fl = f0 + k * fs.s[c] + j * fs.s[b];
      const float* ml = m0 + k * ms.s[c] + j * ms.s[b];
      float* rl = r0 + k * fs.s[c] + j * fs.s[b];
      float* om = om0 + k * os.s[c] + j * os.s[b];
      for (int64_t i = 0; i < n; i++) f[i] = fl[i * fa];
      for (int64_t i = 0; i < n; i++) m[i] = ml[i * ma];
      int64_t oi = 0;
      for (int64_t i = 0; i < n; i++) {
        int64_t ii = oi;
        while (ii < n && static_cast<float>(i) > f[ii] + static_cast<float>(ii)) ii++;
        if (ii > 0 && ii < n) {
          const double whole = static_cast<double>(ii - i) - 1.0;
          const float num = static_cast<float>(i - ii + 1) - f[ii - 1];
          const float den = static_cast<float>(static_cast<double>(f[ii]) + 1.0 - static_cast<double>(f[ii - 1]));
          r[i] = static_cast<float>(whole + static_cast<double>(num / den));
          om[i * oa] = (m[ii - 1] != 0.0f) ? 1.0f : 0.0f;
        }
        else {
          r[i] = marker;
          om[i * oa] = 0.0f;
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
      for (int64_t i = 0; i < n; i++) rl[i * fa] = r[i];
    }
  }
}

// Replaces a one-component displacement field (in voxels along dir) by 1 + its derivative
// along dir, taken from a cubic spline through it.
void jacobian_in_place(PELVAR::volume<float>& v, unsigned int dir)
{
  const std::vector<unsigned int> dim = {static_cast<unsigned int>(v.xsize()), static_cast<unsigned int>(v.ysize()),
                                         static_cast<unsigned int>(v.zsize())};
  const std::vector<BEXLOR::ExtrapolationType> et(3, BEXLOR::Mirror);
  // The spline keeps coefficients of its own, so v can be overwritten afterwards.
  const BEXLOR::Bexlor<float> spline(v.fbegin(), dim, et, 3, false, Utilities::NoOfThreads(0), 1e-8, false);
  float* p = v.nsfbegin();
  for (unsigned int k = 0; k < dim[2]; k++)
    for (unsigned int j = 0; j < dim[1]; j++, p += dim[0]) {
      spline.DerivXYZRow(j, k, dir, p);
      for (unsigned int i = 0; i < dim[0]; i++) p[i] = static_cast<float>(1.0 + static_cast<double>(p[i]));
    }
}

} // namespace

PELVAR::volume<float> FieldUtils::Hz2VoxelDisplacements(const PELVAR::volume<float>& hzfield, const AcqPara& acqp) try
{
  const NEWMAT::ColumnVector pe = acqp.PhaseEncodeVector();
  const double T = acqp.ReadOutTime();
  float s[3];
  for (int a = 0; a < 3; a++) s[a] = static_cast<float>(pe(a + 1) * T);
  return scaled_fields(hzfield, s);
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::FieldUtils::Hz2VoxelDisplacements(const PELVAR::volume<float> &, const DRAVEL::AcqPara &)")

PELVAR::volume<float> FieldUtils::Hz2MMDisplacements(const PELVAR::volume<float>& hzfield, const AcqPara& acqp) try
{
  const NEWMAT::ColumnVector pe = acqp.PhaseEncodeVector();
  const double T = acqp.ReadOutTime();
  const double dims[3] = {hzfield.xdim(), hzfield.ydim(), hzfield.zdim()};
  float s[3];
  for (int a = 0; a < 3; a++) s[a] = static_cast<float>(dims[a] * pe(a + 1) * T);
  return scaled_fields(hzfield, s);
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::FieldUtils::Hz2MMDisplacements(const PELVAR::volume<float> &, const DRAVEL::AcqPara &)")

PELVAR::volume<float> FieldUtils::Invert3DDisplacementField(const PELVAR::volume<float>& dfield, const AcqPara& acqp,
                                                            const PELVAR::volume<float>& inmask,
                                                            PELVAR::volume<float>& omask) try
{
  const NEWMAT::ColumnVector pe = acqp.PhaseEncodeVector();
  if (n_nonzero(pe) != 1)
    throw DravelException("FieldUtils::InvertDisplacementField: Phase encode vector must have exactly one non-zero component");
  const unsigned int a = pe_axis(pe);
  check_masks(dfield, inmask, omask, "FieldUtils::Invert3DDisplacementField");
  // Only the phase-encode component is inverted; everything else is zero.
  PELVAR::volume<float> rval = dfield;
  const int64_t nv = rval.nvoxels();
  float* r = rval.nsfbegin();
  std::fill(r, r + a * nv, 0.0f);
  std::fill(r + (a + 1) * nv, r + rval.totalElements(), 0.0f);
  const Strides fs(dfield);
  invert_lines(dfield.fbegin() + a * nv, fs, inmask.fbegin(), Strides(inmask), omask.nsfbegin(), Strides(omask),
               r + a * nv, a);
  return rval;
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::FieldUtils::Invert3DDisplacementField(const PELVAR::volume<float> &, const DRAVEL::AcqPara &, const PELVAR::volume<float> &, PELVAR::volume<float> &)")

PELVAR::volume<float> FieldUtils::Invert1DDisplacementField(const PELVAR::volume<float>& dfield, const AcqPara& acqp,
                                                            const PELVAR::volume<float>& inmask,
                                                            PELVAR::volume<float>& omask) try
{
  const unsigned int a = pe_axis(acqp.PhaseEncodeVector());
  check_masks(dfield, inmask, omask, "FieldUtils::Invert1DDisplacementField");
  PELVAR::volume<float> fdfield = dfield;
  invert_lines(dfield.fbegin(), Strides(dfield), inmask.fbegin(), Strides(inmask), omask.nsfbegin(), Strides(omask),
               fdfield.nsfbegin(), a);
  return fdfield;
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::FieldUtils::Invert1DDisplacementField(const PELVAR::volume<float> &, const DRAVEL::AcqPara &, const PELVAR::volume<float> &, PELVAR::volume<float> &)")

PELVAR::volume<float> FieldUtils::GetJacobian(const PELVAR::volume<float>& dfield, const AcqPara& acqp) try
{
  const NEWMAT::ColumnVector pe = acqp.PhaseEncodeVector();
  if (n_nonzero(pe) != 1)
    throw DravelException("FieldUtils::GetJacobian: Phase encode vector must have exactly one non-zero component");
  const unsigned int a = pe_axis(pe);
  PELVAR::volume<float> jac = component(dfield, a);
  jacobian_in_place(jac, a);
  return jac;
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::FieldUtils::GetJacobian(const PELVAR::volume<float> &, const DRAVEL::AcqPara &)")

PELVAR::volume<float> FieldUtils::GetJacobianFrom1DField(const PELVAR::volume<float>& dfield, unsigned int dir) try
{
  PELVAR::volume<float> jac = dfield;
  jacobian_in_place(jac, dir);
  return jac;
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::FieldUtils::GetJacobianFrom1DField(const PELVAR::volume<float> &, unsigned int)")

} // namespace DRAVEL
