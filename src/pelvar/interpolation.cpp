// Interpolation members of the image volume: value and partial derivatives at a
// real-valued voxel position, trilinear or cubic B-spline, and the cached spline
// coefficients they read.
#include "pelvar/interpolation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace PELVAR {

namespace {

// Four floats handled together (GCC/Clang vector extension).

// The boundary rule with which coefficients are computed and windows are mapped.
// Zero and constant padding sample inside the grid only, mirrored at the edges.
inline extrapolation spline_boundary(extrapolation m)
{
  return (m == periodic || m == extraslice) ? m : mirror;
}

using interp_detail::clamp_coord;
using interp_detail::ifloor;
using interp_detail::map_index;

using interp_detail::cubic_weights;

// Value and (when wanted) the three partials of a volume at (x, y, z).
template <class T, bool Derivs>
float sample(const volume<T>& v, float x, float y, float z, float* dx, float* dy, float* dz,
             const typename volume<T>::extrapparams& ep)
{
  const int64_t nx = v.xsize(), ny = v.ysize(), nz = v.zsize();
  const extrapolation em = ep.method(v);
  if (Derivs) { *dx = 0.0f; *dy = 0.0f; *dz = 0.0f; }
  if (nx < 1 || ny < 1 || nz < 1) return 0.0f;
  if (interp_detail::limit_coords(x, y, z)) return std::numeric_limits<float>::quiet_NaN();
  const interpolation im = v.getinterpolationmethod();
  const float pad = em == constpad ? static_cast<float>(ep.padvalue(v)) : 0.0f;

  if (im == spline) {
    if (em == zeropad || em == constpad) {
      if (!(x >= 0.0f && x <= static_cast<float>(nx - 1) && y >= 0.0f && y <= static_cast<float>(ny - 1) &&
            z >= 0.0f && z <= static_cast<float>(nz - 1))) return pad;
    }
    const SplineCoefficients& sc = cubic_spline_coefficients(v, em);
    const extrapolation bc = sc.boundary;
    if (bc == extraslice) { x = clamp_coord(x, nx); y = clamp_coord(y, ny); z = clamp_coord(z, nz); }
    int64_t sx, sy, sz;
    float wx[4], wy[4], wz[4], dwx[4], dwy[4], dwz[4];
    cubic_weights(x, sx, wx, dwx);
    cubic_weights(y, sy, wy, dwy);
    cubic_weights(z, sz, wz, dwz);
    // Windows inside the grid need no mapping (the usual case).
    const bool xin = sx >= 0 && sx + 3 < nx;
    const bool yzin = sy >= 0 && sy + 3 < ny && sz >= 0 && sz + 3 < nz;
    int64_t ix[4], iy[4], iz[4];
    for (int q = 0; q < 4; q++) {
      ix[q] = xin ? sx + q : map_index(sx + q, nx, bc);
      iy[q] = (yzin ? sy + q : map_index(sy + q, ny, bc)) * nx;
      iz[q] = (yzin ? sz + q : map_index(sz + q, nz, bc)) * nx * ny;
    }
    const float* c = sc.coef.data();
    return interp_detail::spline_window_sum<Derivs>(c, xin, sx, ix, iy, iz, wx, wy, wz, dwx, dwy, dwz, dx, dy, dz);
  }

  const T* d = v.fbegin();
  if (im == nearestneighbour) {
    const int64_t ix = ifloor(x + 0.5f), iy = ifloor(y + 0.5f), iz = ifloor(z + 0.5f);
    if (v.in_bounds(ix, iy, iz)) return static_cast<float>(d[(iz * ny + iy) * nx + ix]);
    return static_cast<float>(v.extrapolate(ix, iy, iz, ep));
  }
  if (im != trilinear) imthrow("volume::interpolate: only nearest-neighbour, trilinear and spline interpolation are available", 4);

  return interp_detail::trilinear<T, Derivs>(d, nx, ny, nz, em, pad, x, y, z, dx, dy, dz);
}

} // namespace

namespace {

// The cubic prefilter (pole sqrt(3) - 2, gain 6) in double precision, on blocks of
// kLanes lines side by side: sample i of lane l at buf[i][l]. Every lane gets the
// operations of a single line in the same order, so a line's result does not depend
// on its neighbours nor on the vector width. The mirror and periodic starts sum the
// whole extended line when it is short, so that short axes are interpolated exactly
// too; long lines stop once z^k < 1e-12 (21 terms).
constexpr int kLanes = 32;
typedef double double4 __attribute__((vector_size(32)));
typedef float float4v __attribute__((vector_size(16)));
constexpr int kRowVecs = kLanes / 4;
// Aligned for 256-bit lanes even where the default target caps vector alignment at 16.
struct alignas(32) LaneRow { double4 v[kRowVecs]; };

// The per-line constants of one axis length and boundary rule, as a single line forms them.
struct LineFilter
{
  int64_t n = 0;
  extrapolation bc = mirror;
  std::vector<int64_t> i0, i1;  // samples of the start and (periodic) end sums
  std::vector<double> w0, w1;   // their weights z^k
  bool div0 = false, div1 = false;
  double d0 = 1.0, d1 = 1.0;    // divisors of a short line's start and end sums
  double s0 = 0.0, ms1 = 0.0;   // edge repeat: start gain and negated end gain

  LineFilter(int64_t len, extrapolation b) : n(len), bc(b)
  {
    const double z = std::sqrt(3.0) - 2.0;
    const int64_t horizon = 21;
    if (bc == periodic) {
      const int64_t m = n < horizon ? n : horizon;
      double zk = 1.0;
      for (int64_t k = 0; k < m; k++, zk *= z) { i0.push_back((n - k) % n); w0.push_back(zk); }
      div0 = n <= horizon;
      d0 = 1.0 - std::pow(z, static_cast<double>(n));
      zk = z;
      for (int64_t j = 0; j < m; j++, zk *= z) { i1.push_back((n - 1 + j) % n); w1.push_back(zk); }
      div1 = div0;
      d1 = d0;
    }
    else if (bc == mirror) {
      const int64_t p = 2 * n - 2;  // period of the whole-sample symmetric extension
      const int64_t m = p < horizon ? p : horizon;
      double zk = 1.0;
      for (int64_t k = 0; k < m; k++, zk *= z) { i0.push_back(k < n ? k : p - k); w0.push_back(zk); }
      div0 = p <= horizon;
      d0 = 1.0 - std::pow(z, static_cast<double>(p));
    }
    else {
      // The edge value repeated: x[0] / (1 - z), summed over 15 terms.
      const int64_t m = n < 15 ? n : 15;
      double s = 0.0, zi = 1.0;
      for (int64_t i = 0; i < m; i++, zi *= z) s += zi;
      s0 = s;
      s = 0.0;
      zi = z;
      for (int64_t i = 0; i < m; i++, zi *= z) s += zi;
      ms1 = -s;
    }
  }
};

// sum_k w[k] * c[idx[k]] lane by lane, over the whole line when div (then divided by d).
// Each accumulator stays in a register: the sum is then the first operand of every
// addition, as in a single line's loop, which decides which NaN comes out when both are.
__attribute__((always_inline)) inline LaneRow start_sum(const LaneRow* c, const std::vector<int64_t>& idx,
                                                         const std::vector<double>& w, bool div, double d)
{
  LaneRow out;
  for (int v = 0; v < kRowVecs; v++) {
    double4 acc = {0.0, 0.0, 0.0, 0.0};
    for (size_t k = 0; k < idx.size(); k++) acc += w[k] * c[idx[k]].v[v];
    if (div) acc /= d;
    out.v[v] = acc;
  }
  return out;
}

__attribute__((always_inline)) inline void filter_lanes(LaneRow* c, const LineFilter& f)
{
  const double z = std::sqrt(3.0) - 2.0;
  const int64_t n = f.n;
  const LaneRow lv = c[n - 1];
  if (f.bc == periodic || f.bc == mirror) {
    c[0] = start_sum(c, f.i0, f.w0, f.div0, f.d0);
  }
  else {
    for (int v = 0; v < kRowVecs; v++) c[0].v[v] *= f.s0;
  }
  for (int64_t i = 1; i < n; i++)
    for (int v = 0; v < kRowVecs; v++) c[i].v[v] += z * c[i - 1].v[v];
  if (f.bc == periodic) {
    const LaneRow s = start_sum(c, f.i1, f.w1, f.div1, f.d1);
    for (int v = 0; v < kRowVecs; v++) c[n - 1].v[v] = -s.v[v];
  }
  else if (f.bc == mirror) {
    const double a = -z / (1.0 - z * z);
    for (int v = 0; v < kRowVecs; v++) c[n - 1].v[v] = a * (2.0 * c[n - 1].v[v] - lv.v[v]);
  }
  else {
    for (int v = 0; v < kRowVecs; v++) c[n - 1].v[v] = f.ms1 * c[n - 1].v[v];
  }
  for (int64_t i = n - 2; i >= 0; i--)
    for (int v = 0; v < kRowVecs; v++) c[i].v[v] = z * (c[i + 1].v[v] - c[i].v[v]);
  for (int64_t i = 0; i < n; i++)
    for (int v = 0; v < kRowVecs; v++) c[i].v[v] *= 6.0;
}

// t[j][i] <-> t[i][j].
__attribute__((always_inline)) inline void transpose4(float4v* t)
{
  const float4v lo01 = __builtin_shufflevector(t[0], t[1], 0, 4, 1, 5);
  const float4v hi01 = __builtin_shufflevector(t[0], t[1], 2, 6, 3, 7);
  const float4v lo23 = __builtin_shufflevector(t[2], t[3], 0, 4, 1, 5);
  const float4v hi23 = __builtin_shufflevector(t[2], t[3], 2, 6, 3, 7);
  t[0] = __builtin_shufflevector(lo01, lo23, 0, 1, 4, 5);
  t[1] = __builtin_shufflevector(lo01, lo23, 2, 3, 6, 7);
  t[2] = __builtin_shufflevector(hi01, hi23, 0, 1, 4, 5);
  t[3] = __builtin_shufflevector(hi01, hi23, 2, 3, 6, 7);
}

// One axis of the prefilter over nlanes lines of f.n samples, sample i of line l at
// p[l * ls + i * es]; lines side by side in memory (ls == 1) are read a row at a time,
// the others are transposed through the block.
__attribute__((always_inline)) inline void filter_axis(float* p, int64_t es, int64_t ls, int64_t nlanes,
                                                        const LineFilter& f, LaneRow* buf)
{
  const int64_t n = f.n;
  for (int64_t l0 = 0; l0 < nlanes; l0 += kLanes) {
    const int nl = static_cast<int>(nlanes - l0 < kLanes ? nlanes - l0 : kLanes);
    float* q = p + l0 * ls;
    double* b = reinterpret_cast<double*>(buf);
    if (nl < kLanes) std::memset(static_cast<void*>(buf), 0, static_cast<size_t>(n) * sizeof(LaneRow));
    if (ls == 1 && nl == kLanes) {
      for (int64_t i = 0; i < n; i++)
        for (int v = 0; v < kRowVecs; v++) {
          float4v r;
          std::memcpy(&r, q + i * es + 4 * v, sizeof(r));
          buf[i].v[v] = __builtin_convertvector(r, double4);
        }
    }
    else if (ls == 1) {
      for (int64_t i = 0; i < n; i++)
        for (int l = 0; l < nl; l++) b[i * kLanes + l] = static_cast<double>(q[i * es + l]);
    }
    else if (es == 1 && nl == kLanes) {
      // Four lines by four samples at a time, transposed in registers.
      const int64_t n4 = n - n % 4;
      for (int v = 0; v < kRowVecs; v++) {
        const float* r = q + 4 * v * ls;
        for (int64_t i = 0; i < n4; i += 4) {
          float4v t[4];
          for (int j = 0; j < 4; j++) std::memcpy(&t[j], r + j * ls + i, sizeof(float4v));
          transpose4(t);
          for (int j = 0; j < 4; j++) buf[i + j].v[v] = __builtin_convertvector(t[j], double4);
        }
        for (int64_t i = n4; i < n; i++)
          for (int j = 0; j < 4; j++) b[i * kLanes + 4 * v + j] = static_cast<double>(r[j * ls + i]);
      }
    }
    else {
      for (int l = 0; l < nl; l++)
        for (int64_t i = 0; i < n; i++) b[i * kLanes + l] = static_cast<double>(q[l * ls + i * es]);
    }
    filter_lanes(buf, f);
    if (ls == 1 && nl == kLanes) {
      for (int64_t i = 0; i < n; i++)
        for (int v = 0; v < kRowVecs; v++) {
          const float4v r = __builtin_convertvector(buf[i].v[v], float4v);
          std::memcpy(q + i * es + 4 * v, &r, sizeof(r));
        }
    }
    else if (ls == 1) {
      for (int64_t i = 0; i < n; i++)
        for (int l = 0; l < nl; l++) q[i * es + l] = static_cast<float>(b[i * kLanes + l]);
    }
    else if (es == 1 && nl == kLanes) {
      const int64_t n4 = n - n % 4;
      for (int v = 0; v < kRowVecs; v++) {
        float* r = q + 4 * v * ls;
        for (int64_t i = 0; i < n4; i += 4) {
          float4v t[4];
          for (int j = 0; j < 4; j++) t[j] = __builtin_convertvector(buf[i + j].v[v], float4v);
          transpose4(t);
          for (int j = 0; j < 4; j++) std::memcpy(r + j * ls + i, &t[j], sizeof(float4v));
        }
        for (int64_t i = n4; i < n; i++)
          for (int j = 0; j < 4; j++) r[j * ls + i] = static_cast<float>(b[i * kLanes + 4 * v + j]);
      }
    }
    else {
      for (int l = 0; l < nl; l++)
        for (int64_t i = 0; i < n; i++) q[l * ls + i * es] = static_cast<float>(b[i * kLanes + l]);
    }
  }
}

// x, y, then z, each axis rounded to float before the next.
__attribute__((always_inline)) inline void deconvolve_volume(float* data, int64_t xs, int64_t ys, int64_t zs,
                                                              extrapolation bc)
{
  const int64_t longest = std::max(xs, std::max(ys, zs));
  std::vector<LaneRow> buf(static_cast<size_t>(longest));
  if (xs > 1) filter_axis(data, 1, xs, ys * zs, LineFilter(xs, bc), buf.data());
  if (ys > 1) {
    const LineFilter f(ys, bc);
    for (int64_t k = 0; k < zs; k++) filter_axis(data + k * xs * ys, xs, 1, xs, f, buf.data());
  }
  if (zs > 1) filter_axis(data, xs * ys, 1, xs * ys, LineFilter(zs, bc), buf.data());
}

// One line of the cubic prefilter, in double precision (pole sqrt(3) - 2, gain 6).
// The mirror and periodic starts sum the whole extended line when it is short, so
// that short axes are interpolated exactly too; long lines stop once z^k < 1e-12.
void deconvolve_line(double* c, int64_t n, extrapolation bc)
{
  const double z = std::sqrt(3.0) - 2.0;
  const int64_t horizon = 21;
  const double lv = c[n - 1];
  if (bc == periodic) {
    const int64_t m = n < horizon ? n : horizon;
    double iv = 0.0, zk = 1.0;
    for (int64_t k = 0; k < m; k++, zk *= z) iv += zk * c[(n - k) % n];
    if (n <= horizon) iv /= (1.0 - std::pow(z, static_cast<double>(n)));
    c[0] = iv;
  }
  else if (bc == mirror) {
    const int64_t p = 2 * n - 2;  // period of the whole-sample symmetric extension
    const int64_t m = p < horizon ? p : horizon;
    double iv = 0.0, zk = 1.0;
    for (int64_t k = 0; k < m; k++, zk *= z) iv += zk * c[k < n ? k : p - k];
    if (p <= horizon) iv /= (1.0 - std::pow(z, static_cast<double>(p)));
    c[0] = iv;
  }
  else {
    // The edge value repeated: x[0] / (1 - z), summed over 15 terms.
    const int64_t m = n < 15 ? n : 15;
    double s = 0.0, zi = 1.0;
    for (int64_t i = 0; i < m; i++, zi *= z) s += zi;
    c[0] *= s;
  }
  for (int64_t i = 1; i < n; i++) c[i] += z * c[i - 1];
  if (bc == periodic) {
    const int64_t m = n < horizon ? n : horizon;
    double s = 0.0, zk = z;
    for (int64_t j = 0; j < m; j++, zk *= z) s += zk * c[(n - 1 + j) % n];
    if (n <= horizon) s /= (1.0 - std::pow(z, static_cast<double>(n)));
    c[n - 1] = -s;
  }
  else if (bc == mirror) {
    c[n - 1] = (-z / (1.0 - z * z)) * (2.0 * c[n - 1] - lv);
  }
  else {
    const int64_t m = n < 15 ? n : 15;
    double s = 0.0, zi = z;
    for (int64_t i = 0; i < m; i++, zi *= z) s += zi;
    c[n - 1] = -s * c[n - 1];
  }
  for (int64_t i = n - 2; i >= 0; i--) c[i] = z * (c[i + 1] - c[i]);
  for (int64_t i = 0; i < n; i++) c[i] *= 6.0;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void deconvolve_volume_avx2(float* data, int64_t xs, int64_t ys, int64_t zs,
                                                            extrapolation bc)
{
  deconvolve_volume(data, xs, ys, zs, bc);
}
#endif

} // namespace

// The same line by line, where 256-bit lanes are missing: two-lane vectors would not keep
// the line's choice of NaN where two NaNs meet (the compiler orders their operands).
void cubic_spline_deconvolution_by_lines(float* data, int64_t xs, int64_t ys, int64_t zs, extrapolation bc)
{
  const int64_t n[3] = {xs, ys, zs};
  const int64_t stride[3] = {1, xs, xs * ys};
  std::vector<double> line;
  for (int dir = 0; dir < 3; dir++) {
    const int64_t len = n[dir];
    if (len < 2) continue;
    line.resize(static_cast<size_t>(len));
    const int64_t o1 = dir == 0 ? 1 : 0, o2 = dir == 2 ? 1 : 2;  // the two other axes
    for (int64_t b = 0; b < n[o2]; b++) {
      for (int64_t a = 0; a < n[o1]; a++) {
        float* p = data + a * stride[o1] + b * stride[o2];
        for (int64_t i = 0; i < len; i++) line[i] = static_cast<double>(p[i * stride[dir]]);
        deconvolve_line(line.data(), len, bc);
        for (int64_t i = 0; i < len; i++) p[i * stride[dir]] = static_cast<float>(line[i]);
      }
    }
  }
}

void cubic_spline_deconvolution(float* data, int64_t xs, int64_t ys, int64_t zs, extrapolation bc)
{
  if (xs < 1 || ys < 1 || zs < 1) return;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) { deconvolve_volume_avx2(data, xs, ys, zs, bc); return; }
#endif
  cubic_spline_deconvolution_by_lines(data, xs, ys, zs, bc);
}

namespace {

// The per-volume cache: one slot per boundary rule (mirror, periodic, edge), each
// filled once under the volume's spline lock and then only read.
struct SplineCacheSet
{
  std::shared_ptr<SplineCoefficients> slot[3];
  std::atomic<const SplineCoefficients*> ready[3] = {{nullptr}, {nullptr}, {nullptr}};
};

inline int boundary_slot(extrapolation bc) { return bc == periodic ? 1 : (bc == extraslice ? 2 : 0); }

} // namespace

namespace interp_detail {

#if defined(__x86_64__)
namespace {

__attribute__((target("avx2"))) inline void put4(float* dst, __m256d v) { _mm_storeu_ps(dst, _mm256_cvtpd_ps(v)); }

// Four positions per step where the processor has 256-bit double lanes: the operations
// of the two-lane form below, lane by lane. Returns how many positions it took.
__attribute__((target("avx2"))) int cubic_weights_rows4(const float* p, int n, int64_t* start,
                                                        float (*w)[spline_row_chunk],
                                                        float (*dw)[spline_row_chunk])
{
  const __m256d half = _mm256_set1_pd(0.5), one = _mm256_set1_pd(1.0), two = _mm256_set1_pd(2.0);
  const __m256d sixth = _mm256_set1_pd(1.0 / 6.0), twothirds = _mm256_set1_pd(2.0 / 3.0);
  const __m256d mhalf = _mm256_set1_pd(-0.5), threehalves = _mm256_set1_pd(1.5), sign = _mm256_set1_pd(-0.0);
  int q = 0;
  for (; q + 4 <= n; q += 4) {
    const __m256d dp = _mm256_cvtps_pd(_mm_loadu_ps(p + q));
    // floor(p + 0.5) in one rounding (the two-lane form's truncation and correction).
    const __m256d r = _mm256_round_pd(_mm256_add_pd(dp, half), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m256d rf = _mm256_cvtps_pd(_mm256_cvtpd_ps(r));
    const __m256d st = _mm256_sub_pd(r, _mm256_sub_pd(two, _mm256_and_pd(_mm256_cmp_pd(rf, dp, _CMP_LT_OQ), one)));
    const __m256d a0 = _mm256_sub_pd(dp, st);
    const __m256d a1 = _mm256_sub_pd(a0, one);
    const __m256d a2 = _mm256_sub_pd(_mm256_add_pd(st, two), dp);
    const __m256d a3 = _mm256_add_pd(a2, one);
    const __m256d b0 = _mm256_sub_pd(two, a0), b3 = _mm256_sub_pd(two, a3);
    put4(w[0] + q, _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(b0, b0), b0), sixth));
    put4(w[1] + q,
        _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(a1, half), a1), _mm256_sub_pd(a1, two)), twothirds));
    put4(w[2] + q,
        _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(a2, half), a2), _mm256_sub_pd(a2, two)), twothirds));
    put4(w[3] + q, _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(b3, b3), b3), sixth));
    if (dw != nullptr) {
      put4(dw[0] + q, _mm256_mul_pd(_mm256_mul_pd(mhalf, b0), b0));
      put4(dw[1] + q, _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(threehalves, a1), a1), _mm256_mul_pd(two, a1)));
      put4(dw[2] + q, _mm256_xor_pd(
                       _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(threehalves, a2), a2), _mm256_mul_pd(two, a2)), sign));
      put4(dw[3] + q, _mm256_mul_pd(_mm256_mul_pd(half, b3), b3));
    }
    // The starts are whole numbers within +-2^31: truncated to 32 bits exactly, then widened.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(start + q), _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(st)));
  }
  return q;
}

const bool has_avx2 = __builtin_cpu_supports("avx2");

// p < 0 ? 0 : (p > hi ? hi : p), as clamp_coord (a -0 stays -0).
__attribute__((target("avx2"))) inline __m256 clamp8(__m256 p, __m256 hi)
{
  const __m256 zero = _mm256_setzero_ps();
  const __m256 r = _mm256_blendv_ps(p, hi, _mm256_cmp_ps(p, hi, _CMP_GT_OQ));
  return _mm256_blendv_ps(r, zero, _mm256_cmp_ps(p, zero, _CMP_LT_OQ));
}

// ifloorf: the truncation, one less where it lies above p.
__attribute__((target("avx2"))) inline __m256i floor8(__m256 p)
{
  const __m256i t = _mm256_cvttps_epi32(p);
  return _mm256_add_epi32(t, _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(t), p, _CMP_GT_OQ)));
}

// The x pairs (d[b[p] + off], d[b[p] + off + 1]) of points p = h, h + 1, h + 4, h + 5.
__attribute__((target("avx2"))) inline __m256 corner_pairs(const float* d, const int32_t* b, int off, int h)
{
  uint64_t e[4];
  std::memcpy(&e[0], d + b[h] + off, 8);
  std::memcpy(&e[1], d + b[h + 1] + off, 8);
  std::memcpy(&e[2], d + b[h + 4] + off, 8);
  std::memcpy(&e[3], d + b[h + 5] + off, 8);
  __m256 v;
  std::memcpy(&v, e, sizeof(v));
  return v;
}

// trilinear()'s sums along z and then y of the corner pairs c0 (y, z), c1 (y, z + 1),
// c2 (y + 1, z), c3 (y + 1, z + 1): (e00, e10) and (e01, e11), then (f0, f1).
__attribute__((target("avx2"))) inline __m256 sum_yz8(__m256 c0, __m256 c1, __m256 c2, __m256 c3, __m256 wz,
                                                      __m256 wy)
{
  const __m256 e0 = _mm256_add_ps(c0, _mm256_mul_ps(wz, _mm256_sub_ps(c1, c0)));
  const __m256 e1 = _mm256_add_ps(c2, _mm256_mul_ps(wz, _mm256_sub_ps(c3, c2)));
  return _mm256_add_ps(e0, _mm256_mul_ps(wy, _mm256_sub_ps(e1, e0)));
}

__attribute__((target("avx2"))) int trilinear_rows8(
const float* d, int64_t nx, int64_t ny, int64_t nz,
                                                    extrapolation em, const float* x, const float* y,
                                                    const float* z, int n, float* out, unsigned char* edge)
{
  const __m256 big = _mm256_set1_ps(1e9f);
  const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 hx = _mm256_set1_ps(static_cast<float>(nx - 1)), hy = _mm256_set1_ps(static_cast<float>(ny - 1));
  const __m256 hz = _mm256_set1_ps(static_cast<float>(nz - 1));
  const __m256i m1 = _mm256_set1_epi32(-1);
  const __m256i lx = _mm256_set1_epi32(static_cast<int>(nx - 1)), ly = _mm256_set1_epi32(static_cast<int>(ny - 1));
  const __m256i lz = _mm256_set1_epi32(static_cast<int>(nz - 1));
  const __m256i vnx = _mm256_set1_epi32(static_cast<int>(nx)), vny = _mm256_set1_epi32(static_cast<int>(ny));
  const int sy = static_cast<int>(nx), sz = static_cast<int>(nx * ny);
  const bool clamp = em == extraslice;
  int q = 0;
  for (; q + 8 <= n; q += 8) {
    __m256 vx = _mm256_loadu_ps(x + q), vy = _mm256_loadu_ps(y + q), vz = _mm256_loadu_ps(z + q);
    // Finite and within the limit (a NaN fails the comparison).
    const __m256 fin = _mm256_and_ps(
      _mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(vx, absmask), big, _CMP_LT_OQ),
                    _mm256_cmp_ps(_mm256_and_ps(vy, absmask), big, _CMP_LT_OQ)),
      _mm256_cmp_ps(_mm256_and_ps(vz, absmask), big, _CMP_LT_OQ));
    vx = _mm256_and_ps(vx, fin);
    vy = _mm256_and_ps(vy, fin);
    vz = _mm256_and_ps(vz, fin);
    if (clamp) { vx = clamp8(vx, hx); vy = clamp8(vy, hy); vz = clamp8(vz, hz); }
    const __m256i ix = floor8(vx), iy = floor8(vy), iz = floor8(vz);
    const __m256 ddx = _mm256_sub_ps(vx, _mm256_cvtepi32_ps(ix));
    const __m256 ddy = _mm256_sub_ps(vy, _mm256_cvtepi32_ps(iy));
    const __m256 ddz = _mm256_sub_ps(vz, _mm256_cvtepi32_ps(iz));
    // 0 <= i < n - 1 on each axis.
    const __m256i in = _mm256_and_si256(
      _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi32(ix, m1), _mm256_cmpgt_epi32(lx, ix)),
                       _mm256_and_si256(_mm256_cmpgt_epi32(iy, m1), _mm256_cmpgt_epi32(ly, iy))),
      _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi32(iz, m1), _mm256_cmpgt_epi32(lz, iz)),
                       _mm256_castps_si256(fin)));
    const __m256i base = _mm256_and_si256(
      in, _mm256_add_epi32(_mm256_mullo_epi32(_mm256_add_epi32(_mm256_mullo_epi32(iz, vny), iy), vnx), ix));
    const int lanes = _mm256_movemask_ps(_mm256_castsi256_ps(in));
    for (int l = 0; l < 8; l++) edge[q + l] = ((lanes >> l) & 1) ? 0 : 1;
    if (lanes == 0) continue;
    // The x neighbours of a corner are adjacent: each point's four (y, z) corner pairs are
    // loaded as pairs, points 0, 1, 4, 5 in one set of vectors and 2, 3, 6, 7 in another,
    // each pair beside its z and y weights, so that each lane forms trilinear()'s sums.
    alignas(32) int32_t b[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), base);
    const __m256 zlo = _mm256_unpacklo_ps(ddz, ddz), zhi = _mm256_unpackhi_ps(ddz, ddz);
    const __m256 ylo = _mm256_unpacklo_ps(ddy, ddy), yhi = _mm256_unpackhi_ps(ddy, ddy);
    const __m256 flo = sum_yz8(corner_pairs(d, b, 0, 0), corner_pairs(d, b, sz, 0), corner_pairs(d, b, sy, 0),
                               corner_pairs(d, b, sz + sy, 0), zlo, ylo);
    const __m256 fhi = sum_yz8(corner_pairs(d, b, 0, 2), corner_pairs(d, b, sz, 2), corner_pairs(d, b, sy, 2),
                               corner_pairs(d, b, sz + sy, 2), zhi, yhi);
    const __m256 f0 = _mm256_shuffle_ps(flo, fhi, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 f1 = _mm256_shuffle_ps(flo, fhi, _MM_SHUFFLE(3, 1, 3, 1));
    _mm256_storeu_ps(out + q, _mm256_add_ps(f0, _mm256_mul_ps(ddx, _mm256_sub_ps(f1, f0))));
  }
  return q;
}

constexpr int C = spline_row_chunk;

// (w[t][a] x 4, w[t][b] x 4): one weight of two points, each beside its own taps.
__attribute__((target("avx2"))) inline __m256 weight_pair(const float (*w)[C], int t, int a, int b)
{
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_set1_ps(w[t][a])), _mm_set1_ps(w[t][b]), 1);
}

// Four x taps of two windows, one in each half.
__attribute__((target("avx2"))) inline __m256 row_pair(const float* pa, const float* pb, int64_t off)
{
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(pa + off)), _mm_loadu_ps(pb + off), 1);
}

// The four x-tap sums acc[q .. q + 7] as four vectors, one per tap, points in order.
__attribute__((target("avx2"))) inline void taps8(const float (*acc)[4], int q, __m256 T[4])
{
  const __m256 r0 = _mm256_load_ps(acc[q]), r1 = _mm256_load_ps(acc[q + 2]);
  const __m256 r2 = _mm256_load_ps(acc[q + 4]), r3 = _mm256_load_ps(acc[q + 6]);
  // An in-lane 4 x 4 transpose leaves the points in the order q, q+2, q+4, q+6, q+1, ...
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  T[0] = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)), order);
  T[1] = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)), order);
  T[2] = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)), order);
  T[3] = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2)), order);
}

// ((a0 w0 + a1 w1) + a2 w2) + a3 w3, the x dot of spline_window_sum.
__attribute__((target("avx2"))) inline __m256 xdot8(const __m256 T[4], const float (*w)[C], int q)
{
  __m256 s = _mm256_add_ps(_mm256_mul_ps(T[0], _mm256_loadu_ps(w[0] + q)),
                           _mm256_mul_ps(T[1], _mm256_loadu_ps(w[1] + q)));
  s = _mm256_add_ps(s, _mm256_mul_ps(T[2], _mm256_loadu_ps(w[2] + q)));
  return _mm256_add_ps(s, _mm256_mul_ps(T[3], _mm256_loadu_ps(w[3] + q)));
}

inline float xdot1(const float* a, const float (*w)[C], int q)
{
  return a[0] * w[0][q] + a[1] * w[1][q] + a[2] * w[2][q] + a[3] * w[3][q];
}

__attribute__((target("avx2"))) void spline_inner_rows8(const float* c, int64_t nx, int64_t plane, const int* idx,
                                                        const int64_t* base, int nf, const float (*wx)[C],
                                                        const float (*wy)[C], const float (*wz)[C],
                                                        const float (*dwx)[C], const float (*dwy)[C],
                                                        const float (*dwz)[C], float* out, float* dx, float* dy,
                                                        float* dz)
{
  // The y-then-z sums of each chunk position (x taps side by side); positions without a
  // window here hold zeros, so that the x dots below can run over whole groups.
  alignas(32) float az[C][4], azy[C][4], azz[C][4];
  bool have[C] = {};
  for (int i = 0; i < nf; i++) have[idx[i]] = true;
  const int top = idx[nf - 1] + 1;
  const __m128 z4 = _mm_setzero_ps();
  for (int q = 0; q < top; q++)
    if (!have[q]) {
      _mm_store_ps(az[q], z4);
      _mm_store_ps(azy[q], z4);
      _mm_store_ps(azz[q], z4);
    }
  const __m256 zero = _mm256_setzero_ps();
  for (int i = 0; i < nf; i += 2) {
    // An odd last point goes with itself.
    const int i2 = i + 1 < nf ? i + 1 : i;
    const int a = idx[i], b = idx[i2];
    const float* pa = c + base[i];
    const float* pb = c + base[i2];
    const __m256 wy2[4] = {weight_pair(wy, 0, a, b), weight_pair(wy, 1, a, b), weight_pair(wy, 2, a, b),
                           weight_pair(wy, 3, a, b)};
    const __m256 dwy2[4] = {weight_pair(dwy, 0, a, b), weight_pair(dwy, 1, a, b), weight_pair(dwy, 2, a, b),
                            weight_pair(dwy, 3, a, b)};
    // The four z planes' y sums as independent chains, each in the order of the single
    // window's sum, then weighted along z in turn.
    __m256 ay[4], ady[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) { ay[k] = zero; ady[k] = zero; }
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++)
#pragma GCC unroll 4
      for (int k = 0; k < 4; k++) {
        const __m256 r = row_pair(pa, pb, k * plane + j * nx);
        ay[k] = _mm256_add_ps(ay[k], _mm256_mul_ps(r, wy2[j]));
        ady[k] = _mm256_add_ps(ady[k], _mm256_mul_ps(r, dwy2[j]));
      }
    __m256 s = zero, sy = zero, sz = zero;
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
      const __m256 wzk = weight_pair(wz, k, a, b);
      s = _mm256_add_ps(s, _mm256_mul_ps(ay[k], wzk));
      sy = _mm256_add_ps(sy, _mm256_mul_ps(ady[k], wzk));
      sz = _mm256_add_ps(sz, _mm256_mul_ps(ay[k], weight_pair(dwz, k, a, b)));
    }
    _mm_store_ps(azy[a], _mm256_castps256_ps128(sy));
    _mm_store_ps(azy[b], _mm256_extractf128_ps(sy, 1));
    _mm_store_ps(azz[a], _mm256_castps256_ps128(sz));
    _mm_store_ps(azz[b], _mm256_extractf128_ps(sz, 1));
    _mm_store_ps(az[a], _mm256_castps256_ps128(s));
    _mm_store_ps(az[b], _mm256_extractf128_ps(s, 1));
  }
  // The x dots, eight positions at a time where the weights are there for all eight.
  int q = 0;
  for (; q + 8 <= top; q += 8) {
    const __m128i h = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(have + q));
    const __m256i keep = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_cvtepu8_epi32(h));
    __m256 T[4];
    taps8(az, q, T);
    _mm256_maskstore_ps(out + q, keep, xdot8(T, wx, q));
    _mm256_maskstore_ps(dx + q, keep, xdot8(T, dwx, q));
    taps8(azy, q, T);
    _mm256_maskstore_ps(dy + q, keep, xdot8(T, wx, q));
    taps8(azz, q, T);
    _mm256_maskstore_ps(dz + q, keep, xdot8(T, wx, q));
  }
  for (; q < top; q++) {
    if (!have[q]) continue;
    out[q] = xdot1(az[q], wx, q);
    dx[q] = xdot1(az[q], dwx, q);
    dy[q] = xdot1(azy[q], wx, q);
    dz[q] = xdot1(azz[q], wx, q);
  }
}

} // namespace
#endif

bool spline_inner_rows(const float* c, int64_t nx, int64_t plane, const int* idx, const int64_t* base, int nf,
                       const float (*wx)[spline_row_chunk], const float (*wy)[spline_row_chunk],
                       const float (*wz)[spline_row_chunk], const float (*dwx)[spline_row_chunk],
                       const float (*dwy)[spline_row_chunk], const float (*dwz)[spline_row_chunk], float* out,
                       float* dx, float* dy, float* dz)
{
#if defined(__x86_64__)
  if (has_avx2 && nf > 0 && dwx != nullptr) {
    spline_inner_rows8(c, nx, plane, idx, base, nf, wx, wy, wz, dwx, dwy, dwz, out, dx, dy, dz);
    return true;
  }
#endif
  (void)c; (void)nx; (void)plane; (void)idx; (void)base; (void)nf; (void)wx; (void)wy; (void)wz; (void)dwx;
  (void)dwy; (void)dwz; (void)out; (void)dx; (void)dy; (void)dz;
  return false;
}

int trilinear_rows(const float* d, int64_t nx, int64_t ny, int64_t nz, extrapolation em, const float* x,
                   const float* y, const float* z, int n, float* out, unsigned char* edge)
{
#if defined(__x86_64__)
  if (has_avx2 && nx >= 1 && ny >= 1 && nz >= 1 && nx * ny * nz < (int64_t(1) << 31))
    return trilinear_rows8(d, nx, ny, nz, em, x, y, z, n, out, edge);
#endif
  (void)d; (void)nx; (void)ny; (void)nz; (void)em; (void)x; (void)y; (void)z; (void)n; (void)out; (void)edge;
  return 0;
}

void cubic_weights_rows(const float* p, int n, int64_t* start, float (*w)[spline_row_chunk],
                        float (*dw)[spline_row_chunk])
{
  int q = 0;
#if defined(__x86_64__)
  if (has_avx2) q = cubic_weights_rows4(p, n, start, w, dw);
#endif
#if defined(__SSE2__)
  // Two positions per step in double lanes. The truncations are exact here (|p| < 2^31),
  // and float(r) < p is compared in double, where both are exact.
  const __m128d half = _mm_set1_pd(0.5), one = _mm_set1_pd(1.0), two = _mm_set1_pd(2.0);
  const __m128d sixth = _mm_set1_pd(1.0 / 6.0), twothirds = _mm_set1_pd(2.0 / 3.0);
  const __m128d mhalf = _mm_set1_pd(-0.5), threehalves = _mm_set1_pd(1.5), sign = _mm_set1_pd(-0.0);
  auto put = [](float* dst, __m128d v) {
    const __m128 f = _mm_cvtpd_ps(v);
    _mm_storel_pi(reinterpret_cast<__m64*>(dst), f);
  };
  for (; q + 2 <= n; q += 2) {
    const __m128d dp = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p + q))));
    // r = floor(p + 0.5): the truncation, one less where it rounded up
    const __m128d v = _mm_add_pd(dp, half);
    const __m128d t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(v));
    const __m128d r = _mm_sub_pd(t, _mm_and_pd(_mm_cmpgt_pd(t, v), one));
    // start = r - (float(r) < p ? 1 : 2)
    const __m128d rf = _mm_cvtps_pd(_mm_cvtpd_ps(r));
    const __m128d st = _mm_sub_pd(r, _mm_sub_pd(two, _mm_and_pd(_mm_cmplt_pd(rf, dp), one)));
    const __m128d a0 = _mm_sub_pd(dp, st);
    const __m128d a1 = _mm_sub_pd(a0, one);
    const __m128d a2 = _mm_sub_pd(_mm_add_pd(st, two), dp);
    const __m128d a3 = _mm_add_pd(a2, one);
    const __m128d b0 = _mm_sub_pd(two, a0), b3 = _mm_sub_pd(two, a3);
    put(w[0] + q, _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(b0, b0), b0), sixth));
    put(w[1] + q, _mm_add_pd(_mm_mul_pd(_mm_mul_pd(_mm_mul_pd(a1, half), a1), _mm_sub_pd(a1, two)), twothirds));
    put(w[2] + q, _mm_add_pd(_mm_mul_pd(_mm_mul_pd(_mm_mul_pd(a2, half), a2), _mm_sub_pd(a2, two)), twothirds));
    put(w[3] + q, _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(b3, b3), b3), sixth));
    if (dw != nullptr) {
      put(dw[0] + q, _mm_mul_pd(_mm_mul_pd(mhalf, b0), b0));
      put(dw[1] + q, _mm_sub_pd(_mm_mul_pd(_mm_mul_pd(threehalves, a1), a1), _mm_mul_pd(two, a1)));
      put(dw[2] + q,
          _mm_xor_pd(_mm_sub_pd(_mm_mul_pd(_mm_mul_pd(threehalves, a2), a2), _mm_mul_pd(two, a2)), sign));
      put(dw[3] + q, _mm_mul_pd(_mm_mul_pd(half, b3), b3));
    }
    start[q] = static_cast<int64_t>(_mm_cvtsd_f64(st));
    start[q + 1] = static_cast<int64_t>(_mm_cvtsd_f64(_mm_unpackhi_pd(st, st)));
  }
#endif
  for (; q < n; q++) {
    float wq[4], dwq[4];
    cubic_weights(p[q], start[q], wq, dw != nullptr ? dwq : nullptr);
    for (int t = 0; t < 4; t++) w[t][q] = wq[t];
    if (dw != nullptr)
      for (int t = 0; t < 4; t++) dw[t][q] = dwq[t];
  }
}

} // namespace interp_detail

template <class T>
const SplineCoefficients& cubic_spline_coefficients(const volume<T>& vol, extrapolation method)
{
  const extrapolation bc = spline_boundary(method);
  const int s = boundary_slot(bc);
  const void* data = vol.fbegin();
  auto current = [&](const SplineCoefficients* sc) {
    return sc != nullptr && sc->boundary == bc && sc->data == data && sc->xs == vol.xsize() &&
           sc->ys == vol.ysize() && sc->zs == vol.zsize();
  };
  // The set is replaced only while the valid flag is clear, so a reader that has
  // seen the flag set may use it without the lock.
  if (vol.splines_valid()) {
    const SplineCacheSet* set = static_cast<const SplineCacheSet*>(vol.spline_cache().get());
    const SplineCoefficients* sc = set != nullptr ? set->ready[s].load(std::memory_order_acquire) : nullptr;
    if (current(sc)) return *sc;
  }
  std::lock_guard<std::mutex> lock(vol.spline_mutex());
  SplineCacheSet* set = static_cast<SplineCacheSet*>(vol.spline_cache().get());
  if (!vol.splines_valid() || set == nullptr) {
    vol.spline_cache() = std::make_shared<SplineCacheSet>();
    set = static_cast<SplineCacheSet*>(vol.spline_cache().get());
    vol.set_splines_valid();
  }
  const SplineCoefficients* have = set->ready[s].load(std::memory_order_acquire);
  if (current(have)) return *have;
  auto nc = std::make_shared<SplineCoefficients>();
  nc->xs = vol.xsize(); nc->ys = vol.ysize(); nc->zs = vol.zsize();
  nc->boundary = bc;
  nc->data = data;
  nc->coef.resize(static_cast<size_t>(vol.nvoxels()));
  const T* src = vol.fbegin();
  for (size_t i = 0; i < nc->coef.size(); i++) nc->coef[i] = static_cast<float>(src[i]);
  cubic_spline_deconvolution(nc->coef.data(), nc->xs, nc->ys, nc->zs, bc);
  set->slot[s] = nc;
  set->ready[s].store(nc.get(), std::memory_order_release);
  return *nc;
}

template <class T>
const SplineCoefficients& cubic_spline_coefficients(const volume<T>& vol)
{
  return cubic_spline_coefficients(vol, vol.getextrapolationmethod());
}

template <class T>
float volume<T>::interpolate(float x, float y, float z, const extrapparams& ep) const
{
  return sample<T, false>(*this, x, y, z, nullptr, nullptr, nullptr, ep);
}

template <class T>
float volume<T>::interp1partial(float x, float y, float z, int dir, float* deriv, const extrapparams& ep) const
{
  if (dir < 0 || dir > 2) imthrow("interp1partial: Invalid derivative direction", 4);
  float d[3];
  const float val = sample<T, true>(*this, x, y, z, &d[0], &d[1], &d[2], ep);
  *deriv = d[dir];
  return val;
}

template <class T>
float volume<T>::interp3partial(float x, float y, float z, float* dfdx, float* dfdy, float* dfdz,
                                const extrapparams& ep) const
{
  return sample<T, true>(*this, x, y, z, dfdx, dfdy, dfdz, ep);
}

#define PELVAR_INTERPOLATION_INSTANCES(T)                                                                   \
  template const SplineCoefficients& cubic_spline_coefficients(const volume<T>&);                            \
  template const SplineCoefficients& cubic_spline_coefficients(const volume<T>&, extrapolation);             \
  template float volume<T>::interpolate(float, float, float, const extrapparams&) const;                      \
  template float volume<T>::interp1partial(float, float, float, int, float*, const extrapparams&) const;      \
  template float volume<T>::interp3partial(float, float, float, float*, float*, float*, const extrapparams&) const;
PELVAR_INTERPOLATION_INSTANCES(float)
PELVAR_INTERPOLATION_INSTANCES(double)
PELVAR_INTERPOLATION_INSTANCES(char)
#undef PELVAR_INTERPOLATION_INSTANCES

} // namespace PELVAR
