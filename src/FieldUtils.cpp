// Conversion, inversion and Jacobian of displacement fields along the phase-encode axis.

// FieldUtils is part of the DravelUtils component: its wrapped messages name that
// component's implementation file.
#define DRAVEL_WRAP_FILE "DravelUtils.cpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "DravelUtils.h"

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
// with the stride of the axis, each volume by its own layout. A null om0 forms the
// inverse alone (m0 is then not read).
void invert_lines_along(const float* f0, const Strides& fs, const float* m0, const Strides& ms, float* om0,
                        const Strides& os, float* r0, unsigned int a, const std::vector<char>* zsel)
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
    if (zsel && !(*zsel)[static_cast<size_t>(k)]) continue;
    for (int64_t j = 0; j < fs.n[b]; j++) {
      const float* fl = f0 + k * fs.s[c] + j * fs.s[b];
      const float* ml = om0 != nullptr ? m0 + k * ms.s[c] + j * ms.s[b] : nullptr;
      float* rl = r0 + k * fs.s[c] + j * fs.s[b];
      float* om = om0 != nullptr ? om0 + k * os.s[c] + j * os.s[b] : nullptr;
      for (int64_t i = 0; i < n; i++) f[i] = fl[i * fa];
      if (om0 != nullptr)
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
          if (om0 != nullptr) om[i * oa] = (m[ii - 1] != 0.0f) ? 1.0f : 0.0f;
        }
        else {
          r[i] = marker;
          if (om0 != nullptr) om[i * oa] = 0.0f;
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

#if defined(__x86_64__)
const bool has_avx2 = __builtin_cpu_supports("avx2");

// The arithmetic of sample i of the lines l = 0, 4, 8, ... (up to nl) of
// invert_lines_across_x, four lines side by side, each lane with the scalar form's float
// and double operations in their order: ii holds each line's search result, fp and fn
// the field at ii - 1 and ii, mk the mask at ii - 1 (where ii is inside the line; not
// read when orow is null). Returns the number of lines taken.
__attribute__((target("avx2"))) int64_t invert_sample_lanes(int64_t n, int64_t i, const int32_t* ii, const float* fp,
                                                            const float* fn, const float* mk, int64_t nl, float* rr,
                                                            float* orow, int32_t* first, int32_t* last)
{
  const __m128 marker = _mm_set1_ps(std::numeric_limits<float>::max()), fone = _mm_set1_ps(1.0f);
  const __m128 fzero = _mm_setzero_ps();
  const __m256d one = _mm256_set1_pd(1.0);
  const __m128i vn = _mm_set1_epi32(static_cast<int>(n)), vi = _mm_set1_epi32(static_cast<int>(i));
  const __m128i izero = _mm_setzero_si128(), ione = _mm_set1_epi32(1);
  int64_t l = 0;
  for (; l + 4 <= nl; l += 4) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ii + l));
    const __m128 p = _mm_loadu_ps(fp + l), q = _mm_loadu_ps(fn + l);
    const __m128 valid = _mm_castsi128_ps(_mm_and_si128(_mm_cmpgt_epi32(s, izero), _mm_cmpgt_epi32(vn, s)));
    const __m256d whole = _mm256_sub_pd(_mm256_cvtepi32_pd(_mm_sub_epi32(s, vi)), one);
    const __m128 num = _mm_sub_ps(_mm_cvtepi32_ps(_mm_add_epi32(_mm_sub_epi32(vi, s), ione)), p);
    const __m128 den = _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_add_pd(_mm256_cvtps_pd(q), one), _mm256_cvtps_pd(p)));
    const __m128 v = _mm256_cvtpd_ps(_mm256_add_pd(whole, _mm256_cvtps_pd(_mm_div_ps(num, den))));
    const __m128 val = _mm_blendv_ps(marker, v, valid);
    _mm_storeu_ps(rr + l, val);
    if (orow != nullptr) {
      const __m128 mv = _mm_loadu_ps(mk + l);
      _mm_storeu_ps(orow + l, _mm_and_ps(_mm_and_ps(_mm_cmp_ps(mv, fzero, _CMP_NEQ_UQ), valid), fone));
    }
    const __m128i defined = _mm_castps_si128(_mm_and_ps(valid, _mm_cmp_ps(val, marker, _CMP_NEQ_UQ)));
    __m128i* fl = reinterpret_cast<__m128i*>(first + l);
    __m128i* ll = reinterpret_cast<__m128i*>(last + l);
    const __m128i fst = _mm_loadu_si128(fl);
    _mm_storeu_si128(fl, _mm_blendv_epi8(fst, vi, _mm_and_si128(defined, _mm_cmpgt_epi32(izero, fst))));
    _mm_storeu_si128(ll, _mm_blendv_epi8(_mm_loadu_si128(ll), vi, defined));
  }
  return l;
}
#endif

// The same inversion for lines along y or z (a != 0), taken a whole run of x at a time:
// sample i of all the lines of one plane is one contiguous row, so every pass walks memory
// in order. Each line keeps its own search position and gets the arithmetic of the line
// form above, so the results are equal bit for bit. The mask rows of a plane are copied
// first where the output mask may be the input one; a null om0 skips the mask.
void invert_lines_across_x(const float* f0, const Strides& fs, const float* m0, const Strides& ms, float* om0,
                           const Strides& os, float* r0, unsigned int a, const std::vector<char>* zsel)
{
  const unsigned int c = a == 2 ? 1 : 2;
  const int64_t n = fs.n[a], nl = fs.n[0];
  const float marker = std::numeric_limits<float>::max();
  std::vector<float> mbuf(static_cast<size_t>(n * nl));
  // The search's sample ii + f(ii) of every line, formed once per plane.
  std::vector<float> hbuf(static_cast<size_t>(n * nl));
  std::vector<int32_t> oi(static_cast<size_t>(nl)), first(static_cast<size_t>(nl)), last(static_cast<size_t>(nl));
  // One sample of every line: the search result, the field either side of it and the mask.
  std::vector<int32_t> sii(static_cast<size_t>(nl));
  std::vector<float> sfp(static_cast<size_t>(nl)), sfn(static_cast<size_t>(nl)), smk(static_cast<size_t>(nl));
#if defined(__x86_64__)
  const bool lanes = has_avx2 && n < (int64_t(1) << 30);
#endif
  // The mask is read in place unless the output mask may overwrite it.
  const auto end_of = [&](const float* p0, const Strides& st) {
    return reinterpret_cast<uintptr_t>(p0 + (fs.n[c] - 1) * st.s[c] + (n - 1) * st.s[a] + nl);
  };
  const bool with_mask = om0 != nullptr;
  const uintptr_t mb = reinterpret_cast<uintptr_t>(m0), ob = reinterpret_cast<uintptr_t>(om0);
  const bool overlap = with_mask && n > 0 && nl > 0 && mb < end_of(om0, os) && ob < end_of(m0, ms);
  for (int64_t k = 0; k < fs.n[c]; k++) {
    if (zsel && !(*zsel)[static_cast<size_t>(k)]) continue;
    const float* f = f0 + k * fs.s[c];
    float* r = r0 + k * fs.s[c];
    float* om = with_mask ? om0 + k * os.s[c] : nullptr;
    const float* mp = with_mask ? m0 + k * ms.s[c] : nullptr;
    int64_t mstride = ms.s[a];
    if (overlap) {
      for (int64_t i = 0; i < n; i++) {
        const float* ml = m0 + k * ms.s[c] + i * ms.s[a];
        std::copy(ml, ml + nl, mbuf.data() + i * nl);
      }
      mp = mbuf.data();
      mstride = nl;
    }
    for (int64_t i = 0; i < n; i++) {
      const float* fl = f + i * fs.s[a];
      float* h = hbuf.data() + i * nl;
      const float fi = static_cast<float>(i);
      typedef float f4 __attribute__((vector_size(16)));
      int64_t l = 0;
      for (; l + 4 <= nl; l += 4) {
        f4 x;
        std::memcpy(&x, fl + l, sizeof(x));
        x += fi;
        std::memcpy(h + l, &x, sizeof(x));
      }
      for (; l < nl; l++) h[l] = fl[l] + fi;
    }
    std::fill(oi.begin(), oi.end(), 0);
    std::fill(first.begin(), first.end(), -1);
    std::fill(last.begin(), last.end(), -1);
    const int64_t fa = fs.s[a], oa = os.s[a];
    for (int64_t i = 0; i < n; i++) {
      const float fi = static_cast<float>(i);
      float* rr = r + i * fa;
      float* orow = with_mask ? om + i * oa : nullptr;
      // The searches first (branches, little arithmetic), then the arithmetic of all
      // lines, several side by side where the processor has the lanes.
      for (int64_t l = 0; l < nl; l++) {
        const size_t sl = static_cast<size_t>(l);
        int64_t ii = oi[sl];
        while (ii < n && fi > hbuf[static_cast<size_t>(ii * nl + l)]) ii++;
        const bool inside = ii > 0 && ii < n;
        sii[sl] = static_cast<int32_t>(ii);
        sfp[sl] = inside ? f[(ii - 1) * fa + l] : 0.0f;
        sfn[sl] = inside ? f[ii * fa + l] : 0.0f;
        if (with_mask) smk[sl] = inside ? mp[(ii - 1) * mstride + l] : 0.0f;
        oi[sl] = static_cast<int32_t>(std::max<int64_t>(0, ii - 1));
      }
      int64_t l0 = 0;
#if defined(__x86_64__)
      if (lanes)
        l0 = invert_sample_lanes(n, i, sii.data(), sfp.data(), sfn.data(), smk.data(), nl, rr, orow, first.data(),
                                 last.data());
#endif
      for (int64_t l = l0; l < nl; l++) {
        const size_t sl = static_cast<size_t>(l);
        const int64_t ii = sii[sl];
        if (ii > 0 && ii < n) {
          const float fp = sfp[sl], fn = sfn[sl];
          const double whole = static_cast<double>(ii - i) - 1.0;
          const float num = static_cast<float>(i - ii + 1) - fp;
          const float den = static_cast<float>(static_cast<double>(fn) + 1.0 - static_cast<double>(fp));
          const float val = static_cast<float>(whole + static_cast<double>(num / den));
          rr[l] = val;
          if (with_mask) orow[l] = (smk[sl] != 0.0f) ? 1.0f : 0.0f;
          if (val != marker) {
            if (first[sl] < 0) first[sl] = static_cast<int32_t>(i);
            last[sl] = static_cast<int32_t>(i);
          }
        }
        else {
          rr[l] = marker;
          if (with_mask) orow[l] = 0.0f;
        }
      }
    }
    // The undefined ends of each line repeat its nearest defined value (as the line
    // form does; a line with none keeps its markers).
    for (int64_t l = 0; l < nl; l++) {
      const int64_t fd = first[static_cast<size_t>(l)], ld = last[static_cast<size_t>(l)];
      if (fd < 0) continue;
      for (int64_t i = 0; i < fd; i++) r[i * fa + l] = r[fd * fa + l];
      for (int64_t i = ld + 1; i < n; i++) r[i * fa + l] = r[ld * fa + l];
    }
  }
}

// zsel (phase encoding along x or y only, where every line lies in one z slice): the
// lines of the flagged slices alone.
void invert_lines(const float* f0, const Strides& fs, const float* m0, const Strides& ms, float* om0,
                  const Strides& os, float* r0, unsigned int a, const std::vector<char>* zsel = nullptr)
{
  if (a == 0) invert_lines_along(f0, fs, m0, ms, om0, os, r0, a, zsel);
  else invert_lines_across_x(f0, fs, m0, ms, om0, os, r0, a, zsel);
}

// The Jacobian along dir is 1 + the derivative along dir, at the grid points, of the
// cubic B-spline through the whole 3-D field (coefficients from the recursive prefilter
// whose ends assume a line mirrored about its end samples; neighbours outside the grid
// mirrored about the half-voxel beyond it). The spline is a tensor product, so at a
// grid point its derivative is D_a S_a M_b M_c f: S_a prefilters the lines along a, D_a
// takes the central difference of the coefficients, and M_x = R_x S_x (prefilter and
// re-evaluate with weights 1/6, 2/3, 1/6 at the grid points) along each other axis.
// M_x is the identity but for a few rows at each end, where the two boundary rules
// differ, so only the lines near the faces of the grid need more than one line of f.

// Prefilter of the cubic spline along m interleaved lines of n samples (sample i of line
// l at c[i * m + l]), in double, as the 3-D spline has it.
typedef double d2 __attribute__((vector_size(16)));

// dst[l] += b * src[l] over m lanes, two at a time, each lane as the scalar form.
inline void lanes_axpy(double* dst, const double* src, double b, int64_t m)
{
  int64_t l = 0;
  for (; l + 2 <= m; l += 2) {
    d2 x, y;
    std::memcpy(&x, dst + l, sizeof(x));
    std::memcpy(&y, src + l, sizeof(y));
    x += b * y;
    std::memcpy(dst + l, &x, sizeof(x));
  }
  for (; l < m; l++) dst[l] += b * src[l];
}

// dst[l] += b * src[l] (src widened to double) over m lanes, two at a time, each lane as
// the scalar form.
inline void lanes_axpy_widened(double* dst, const float* src, double b, int64_t m)
{
  int64_t l = 0;
  for (; l + 2 <= m; l += 2) {
    d2 x;
    std::memcpy(&x, dst + l, sizeof(x));
    const d2 y = {static_cast<double>(src[l]), static_cast<double>(src[l + 1])};
    x += b * y;
    std::memcpy(dst + l, &x, sizeof(x));
  }
  for (; l < m; l++) dst[l] += b * static_cast<double>(src[l]);
}

// dst[l] = src[l] widened to double over m lanes.
inline void lanes_widen(double* dst, const float* src, int64_t m)
{
  int64_t l = 0;
  for (; l + 2 <= m; l += 2) {
    const d2 y = {static_cast<double>(src[l]), static_cast<double>(src[l + 1])};
    std::memcpy(dst + l, &y, sizeof(y));
  }
  for (; l < m; l++) dst[l] = static_cast<double>(src[l]);
}

// Prefilter of the cubic spline along m interleaved lines of n samples (sample i of line
// l at c[i * m + l]), in double, as the 3-D spline has it. The lines are independent, so
// they are taken two at a time.
void prefilter_lines(double* c, int64_t n, int64_t m)
{
  if (n < 2) return;
  const double z = std::sqrt(3.0) - 2.0;
  // Terms of the start sum until z^k falls below 1e-8.
  int64_t nt = static_cast<int64_t>(static_cast<unsigned int>(std::log(1e-8) / std::log(std::fabs(z)) + 1.5));
  if (nt > n) nt = n;
  std::vector<double> lv(static_cast<size_t>(m));
  double zi = z;
  for (int64_t i = 1; i < nt; i++, zi *= z) lanes_axpy(c, c + i * m, zi, m);
  double* last = c + (n - 1) * m;
  for (int64_t l = 0; l < m; l++) lv[static_cast<size_t>(l)] = last[l];
  for (int64_t i = 1; i < n; i++) lanes_axpy(c + i * m, c + (i - 1) * m, z, m);
  for (int64_t l = 0; l < m; l++) last[l] = -z / (1.0 - z * z) * (2.0 * last[l] - lv[static_cast<size_t>(l)]);
  for (int64_t i = n - 2; i >= 0; i--) {
    double* ci = c + i * m;
    const double* cn = c + (i + 1) * m;
    int64_t l = 0;
    for (; l + 2 <= m; l += 2) {
      d2 x, y;
      std::memcpy(&x, ci + l, sizeof(x));
      std::memcpy(&y, cn + l, sizeof(y));
      x = z * (y - x);
      std::memcpy(ci + l, &x, sizeof(x));
    }
    for (; l < m; l++) ci[l] = z * (cn[l] - ci[l]);
  }
  int64_t v = 0;
  for (; v + 2 <= n * m; v += 2) {
    d2 x;
    std::memcpy(&x, c + v, sizeof(x));
    x *= 6.0;
    std::memcpy(c + v, &x, sizeof(x));
  }
  for (; v < n * m; v++) c[v] *= 6.0;
}

// Half-sample mirror of an index one step outside [0, n).
inline int64_t mirror_index(int64_t i, int64_t n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// The rows of M = R S (length n) that are not the identity, as sparse weights; rows not
// listed are the identity.
struct FaceRows
{
  struct Term { int64_t k; double w; };
  std::vector<std::vector<Term>> rows;  // indexed by row; empty for an identity row
  explicit FaceRows(int64_t n) : rows(static_cast<size_t>(n))
  {
    if (n < 2) return;  // no prefilter along a single sample; R then sums to 1
    const double w0 = 0.166666666666667, w1 = 0.666666666666667;
    std::vector<double> m(static_cast<size_t>(n * n));  // m[r * n + k]
    std::vector<double> c(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; k++) {
      std::fill(c.begin(), c.end(), 0.0);
      c[static_cast<size_t>(k)] = 1.0;
      prefilter_lines(c.data(), n, 1);
      for (int64_t r = 0; r < n; r++)
        m[static_cast<size_t>(r * n + k)] = w0 * c[static_cast<size_t>(mirror_index(r - 1, n))] +
                                            w1 * c[static_cast<size_t>(r)] +
                                            w0 * c[static_cast<size_t>(mirror_index(r + 1, n))];
    }
    for (int64_t r = 0; r < n; r++) {
      double dev = 0.0;
      for (int64_t k = 0; k < n; k++) dev += std::fabs(m[static_cast<size_t>(r * n + k)] - (k == r ? 1.0 : 0.0));
      if (dev <= 1e-12) continue;
      for (int64_t k = 0; k < n; k++) {
        const double w = m[static_cast<size_t>(r * n + k)];
        if (std::fabs(w) > 1e-16) rows[static_cast<size_t>(r)].push_back(Term{k, w});
      }
    }
  }
};

// out = 1 + the spline derivative along dir of the field f (sizes n, x fastest). Lines
// along dir are taken m at a time: for dir y or z the whole run of x of one (y or z, z)
// position side by side, so that every pass walks memory in order. zsel (dir x or y
// only): the flagged z slices of out alone, each as the whole field gives it.
void spline_jacobian(const float* f, const int64_t n[3], unsigned int dir, float* out,
                     const std::vector<char>* zsel = nullptr)
{
  const int64_t s[3] = {1, n[0], n[0] * n[1]};
  const unsigned int b = dir == 0 ? 1 : 0, c = dir == 2 ? 1 : 2;
  const FaceRows mb(n[b]), mc(n[c]);
  const int64_t na = n[dir], sa = s[dir];
  const int64_t m = dir == 0 ? 1 : n[0];  // lines per batch, at consecutive b
  std::vector<double> buf(static_cast<size_t>(na * m));
  double* g = buf.data();
  const FaceRows::Term one[1] = {{0, 1.0}};
  // With a run of x per batch, the lanes [lo, hi) between the face rows of x are taken
  // row-wise, a whole run at a time; the others line by line.
  int64_t lo = 0, hi = 0;
  if (m > 1) {
    while (lo < m && !mb.rows[static_cast<size_t>(lo)].empty()) lo++;
    hi = lo;
    while (hi < m && mb.rows[static_cast<size_t>(hi)].empty()) hi++;
  }
  // Identity rows of x outside [lo, hi), copied one by one.
  std::vector<int64_t> stray;
  for (int64_t l = 0; l < m; l++)
    if ((l < lo || l >= hi) && mb.rows[static_cast<size_t>(l)].empty()) stray.push_back(l);
  // The weights and offsets of one line's terms, in the order of its sums.
  std::vector<double> tw;
  std::vector<int64_t> toff;
  for (int64_t k = 0; k < n[c]; k++) {
    if (zsel && !(*zsel)[static_cast<size_t>(k)]) continue;
    const auto& rc = mc.rows[static_cast<size_t>(k)];
    for (int64_t j0 = 0; j0 < n[b]; j0 += m) {
      // Sample i of line j0 + l goes to g[i * m + l].
      if (m > 1 && !rc.empty()) {
        // A face row of the other axis: sum over its terms, in its order, for the run.
        for (int64_t i = 0; i < na; i++) std::fill(g + i * m + lo, g + i * m + hi, 0.0);
        for (const FaceRows::Term& t : rc) {
          const double w = one[0].w * t.w;
          for (int64_t i = 0; i < na; i++) lanes_axpy_widened(g + i * m + lo, f + i * sa + t.k * s[c] + lo, w, hi - lo);
        }
      }
      for (int64_t l = 0; l < m; l++) {
        const int64_t j = j0 + l;
        const auto& rb = mb.rows[static_cast<size_t>(j)];
        if (m > 1 && l >= lo && l < hi) continue;  // taken row-wise
        if (rb.empty() && rc.empty()) {
          if (m > 1) continue;  // filled row-wise below
          const float* fl = f + j * s[b] + k * s[c];
          for (int64_t i = 0; i < na; i++) g[i] = static_cast<double>(fl[i * sa]);
          continue;
        }
        const FaceRows::Term* tb = rb.empty() ? one : rb.data();
        const FaceRows::Term* tc = rc.empty() ? one : rc.data();
        const size_t nb = rb.empty() ? 1 : rb.size(), nc = rc.empty() ? 1 : rc.size();
        if (m > 1) {
          // Lines side by side: each sample's sum over the terms in a register, the terms
          // in the order below, so that every sample is the same sum.
          tw.clear();
          toff.clear();
          for (size_t q = 0; q < nc; q++) {
            const int64_t kk = rc.empty() ? k : tc[q].k;
            for (size_t p = 0; p < nb; p++) {
              const int64_t jj = rb.empty() ? j : tb[p].k;
              tw.push_back(tb[p].w * tc[q].w);
              toff.push_back(jj * s[b] + kk * s[c]);
            }
          }
          const size_t nt = tw.size();
          for (int64_t i = 0; i < na; i++) {
            const float* fi = f + i * sa;
            double acc = 0.0;
            for (size_t t = 0; t < nt; t++) acc += tw[t] * static_cast<double>(fi[toff[t]]);
            g[i * m + l] = acc;
          }
          continue;
        }
        for (int64_t i = 0; i < na; i++) g[i * m + l] = 0.0;
        for (size_t q = 0; q < nc; q++) {
          const int64_t kk = rc.empty() ? k : tc[q].k;
          for (size_t p = 0; p < nb; p++) {
            const int64_t jj = rb.empty() ? j : tb[p].k;
            const double w = tb[p].w * tc[q].w;
            const float* fl = f + jj * s[b] + kk * s[c];
            for (int64_t i = 0; i < na; i++) g[i * m + l] += w * static_cast<double>(fl[i * sa]);
          }
        }
      }
      if (m > 1 && rc.empty()) {
        // The lines of identity rows, copied a whole run of x at a time.
        for (int64_t i = 0; i < na; i++) {
          const float* fr = f + i * sa + k * s[c];
          double* gr = g + i * m;
          lanes_widen(gr + lo, fr + lo, hi - lo);
          for (const int64_t l : stray) gr[l] = static_cast<double>(fr[l]);
        }
      }
      prefilter_lines(g, na, m);
      for (int64_t i = 0; i < na; i++) {
        const double* gp = g + mirror_index(i + 1, na) * m;
        const double* gm = g + mirror_index(i - 1, na) * m;
        float* o = out + j0 * s[b] + k * s[c] + i * sa;
        for (int64_t l = 0; l < m; l++) {
          const double d = 0.5 * gp[l] - 0.5 * gm[l];
          o[l * s[b]] = static_cast<float>(1.0 + static_cast<double>(static_cast<float>(d)));
        }
      }
    }
  }
}

PELVAR::volume<float> jacobian_of(const PELVAR::volume<float>& dfield, int64_t comp, unsigned int dir)
{
  PELVAR::volume<float> jac(dfield.xsize(), dfield.ysize(), dfield.zsize());
  PELVAR::copybasicproperties(dfield, jac);
  const int64_t n[3] = {dfield.xsize(), dfield.ysize(), dfield.zsize()};
  if (dfield.nvoxels() > 0) spline_jacobian(dfield.fbegin() + comp * dfield.nvoxels(), n, dir, jac.nsfbegin());
  return jac;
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
  return jacobian_of(dfield, a, a);
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::FieldUtils::GetJacobian(const PELVAR::volume<float> &, const DRAVEL::AcqPara &)")

PELVAR::volume<float> FieldUtils::GetJacobianFrom1DField(const PELVAR::volume<float>& dfield, unsigned int dir) try
{
  if (dir > 2) throw DravelException("FieldUtils::GetJacobianFrom1DField: dir must be 0, 1 or 2");
  return jacobian_of(dfield, 0, dir);
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::FieldUtils::GetJacobianFrom1DField(const PELVAR::volume<float> &, unsigned int)")

// ---- the same, redone in some z slices only ---------------------------------------------------
// With phase encoding along x or y every line of the inversion lies within one z slice,
// and the Jacobian of a slice reads that slice alone unless the slice is a face row of
// the spline along z. A field changed in a few slices is then redone there, with the
// loops of the whole-field forms, so that every redone voxel is the same bits.

namespace {

void check_slice_flags(const PELVAR::volume<float>& v, const std::vector<char>& zsel, const std::string& who)
{
  if (static_cast<int64_t>(zsel.size()) != v.zsize())
    throw DravelException(who + ": one flag per z slice is needed");
}

void check_same_grid(const PELVAR::volume<float>& a, const PELVAR::volume<float>& b, const std::string& who)
{
  if (a.xsize() != b.xsize() || a.ysize() != b.ysize() || a.zsize() != b.zsize() || b.tsize() < 1)
    throw DravelException(who + ": the result must have the x, y and z sizes of the field");
}

} // namespace

void FieldUtils::Invert1DDisplacementFieldInSlices(const PELVAR::volume<float>& dfield, const AcqPara& acqp,
                                                   const PELVAR::volume<float>& inmask, PELVAR::volume<float>& omask,
                                                   const std::vector<char>& zsel, PELVAR::volume<float>& idfield) try
{
  const std::string who = "FieldUtils::Invert1DDisplacementFieldInSlices";
  const unsigned int a = pe_axis(acqp.PhaseEncodeVector());
  if (a == 2) throw DravelException(who + ": lines along z do not lie within slices");
  check_masks(dfield, inmask, omask, who);
  check_same_grid(dfield, idfield, who);
  check_slice_flags(dfield, zsel, who);
  invert_lines(dfield.fbegin(), Strides(dfield), inmask.fbegin(), Strides(inmask), omask.nsfbegin(), Strides(omask),
               idfield.nsfbegin(), a, &zsel);
} DRAVEL_CATCH("static void DRAVEL::FieldUtils::Invert1DDisplacementFieldInSlices(const PELVAR::volume<float> &, const DRAVEL::AcqPara &, const PELVAR::volume<float> &, PELVAR::volume<float> &, const std::vector<char> &, PELVAR::volume<float> &)")

void FieldUtils::Invert1DDisplacementFieldInSlices(const PELVAR::volume<float>& dfield, const AcqPara& acqp,
                                                   const std::vector<char>& zsel, PELVAR::volume<float>& idfield) try
{
  const std::string who = "FieldUtils::Invert1DDisplacementFieldInSlices";
  const unsigned int a = pe_axis(acqp.PhaseEncodeVector());
  if (a == 2) throw DravelException(who + ": lines along z do not lie within slices");
  check_same_grid(dfield, idfield, who);
  check_slice_flags(dfield, zsel, who);
  const Strides fs(dfield);
  invert_lines(dfield.fbegin(), fs, nullptr, fs, nullptr, fs, idfield.nsfbegin(), a, &zsel);
} DRAVEL_CATCH("static void DRAVEL::FieldUtils::Invert1DDisplacementFieldInSlices(const PELVAR::volume<float> &, const DRAVEL::AcqPara &, const std::vector<char> &, PELVAR::volume<float> &)")

std::vector<char> FieldUtils::JacobianSlicesReading(int64_t nz, const std::vector<char>& zsel) try
{
  if (static_cast<int64_t>(zsel.size()) != nz)
    throw DravelException("FieldUtils::JacobianSlicesReading: one flag per z slice is needed");
  const FaceRows mc(nz);
  std::vector<char> out(zsel);
  for (int64_t k = 0; k < nz; k++)
    for (const FaceRows::Term& t : mc.rows[static_cast<size_t>(k)])
      if (zsel[static_cast<size_t>(t.k)]) out[static_cast<size_t>(k)] = 1;
  return out;
} DRAVEL_CATCH("static std::vector<char> DRAVEL::FieldUtils::JacobianSlicesReading(int64_t, const std::vector<char> &)")

void FieldUtils::GetJacobianFrom1DFieldInSlices(const PELVAR::volume<float>& dfield, unsigned int dir,
                                                const std::vector<char>& zsel, PELVAR::volume<float>& jac) try
{
  const std::string who = "FieldUtils::GetJacobianFrom1DFieldInSlices";
  if (dir > 1) throw DravelException(who + ": dir must be 0 or 1");
  check_same_grid(dfield, jac, who);
  check_slice_flags(dfield, zsel, who);
  const int64_t n[3] = {dfield.xsize(), dfield.ysize(), dfield.zsize()};
  if (dfield.nvoxels() > 0) spline_jacobian(dfield.fbegin(), n, dir, jac.nsfbegin(), &zsel);
} DRAVEL_CATCH("static void DRAVEL::FieldUtils::GetJacobianFrom1DFieldInSlices(const PELVAR::volume<float> &, unsigned int, const std::vector<char> &, PELVAR::volume<float> &)")

} // namespace DRAVEL
