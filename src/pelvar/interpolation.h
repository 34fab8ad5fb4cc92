// Sampling of a volume at real-valued voxel coordinates: trilinear and cubic
// B-spline interpolation, with partial derivatives along the voxel axes. The
// spline coefficients of a volume are computed once per boundary rule, under the
// volume's spline lock, and then read without locking until a write to the voxels
// clears the volume's atomic valid flag.
#ifndef pelvar_interpolation_h
#define pelvar_interpolation_h

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "pelvar/volume.h"

namespace PELVAR {

// The cubic B-spline coefficients of the first 3D volume of a volume, and what
// they were computed for.
struct SplineCoefficients
{
  std::vector<float> coef;
  int64_t xs = 0, ys = 0, zs = 0;
  extrapolation boundary = zeropad;
  const void* data = nullptr;
};

// The coefficients of vol for its current voxels and the boundary rule of the
// extrapolation method (the volume's own in the one-argument form), computing them
// when the cache is stale. Each rule has its own cached set, so threads sampling one
// const volume through different extrapolation settings share it safely; the
// reference stays valid until the voxels change.
template <class T>
const SplineCoefficients& cubic_spline_coefficients(const volume<T>& vol);
template <class T>
const SplineCoefficients& cubic_spline_coefficients(const volume<T>& vol, extrapolation method);

// Cubic B-spline prefilter of a 3D block in place, along x, y and z in turn, with
// the boundary rule of the extrapolation method (periodic, mirror, or the edge
// value repeated for every other method); axes of size 1 are left as they are.
void cubic_spline_deconvolution(float* data, int64_t xs, int64_t ys, int64_t zs, extrapolation bc);

// The same one line at a time (each copied into doubles, filtered, rounded back): the
// form used where 256-bit lanes are missing, and the reference of the blocked form.
void cubic_spline_deconvolution_by_lines(float* data, int64_t xs, int64_t ys, int64_t zs, extrapolation bc);

// ---- trilinear sampling, inline so that per-row loops compile it in place ----

namespace interp_detail {

// floor() without a library call; |v| is kept below 1e9 by the callers.
inline int64_t ifloor(double v)
{
  const int64_t i = static_cast<int64_t>(v);
  return static_cast<double>(i) > v ? i - 1 : i;
}

inline int64_t clamp_index(int64_t i, int64_t n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// Whole-sample reflection about 0 and n - 1 (the edge voxel is not repeated).
inline int64_t mirror_index(int64_t i, int64_t n)
{
  if (n == 1) return 0;
  const int64_t p = 2 * n - 2;
  // One reflection covers the usual few voxels past an edge without a division.
  if (i < 0 && i > -n) return -i;
  if (i >= n && i <= p) return p - i;
  i %= p;
  if (i < 0) i += p;
  return i >= n ? p - i : i;
}

inline int64_t periodic_index(int64_t i, int64_t n)
{
  if (i < 0 && i >= -n) return i + n;
  if (i >= n && i < 2 * n) return i - n;
  i %= n;
  return i < 0 ? i + n : i;
}

inline int64_t map_index(int64_t i, int64_t n, extrapolation bc)
{
  if (i >= 0 && i < n) return i;
  switch (bc) {
  case periodic: return periodic_index(i, n);
  case mirror: return mirror_index(i, n);
  default: return clamp_index(i, n);
  }
}

inline float clamp_coord(float p, int64_t n)
{
  const float hi = static_cast<float>(n - 1);
  return p < 0.0f ? 0.0f : (p > hi ? hi : p);
}

// Coordinates beyond +-1e9 are pulled back to it (a point at that distance decides
// and the indices stay representable); true when one of them is NaN.
inline bool limit_coords(float& x, float& y, float& z)
{
  const float big = 1e9f;
  if (std::fabs(x) < big && std::fabs(y) < big && std::fabs(z) < big) return false;
  if (std::isnan(x) || std::isnan(y) || std::isnan(z)) return true;
  x = x < -big ? -big : (x > big ? big : x);
  y = y < -big ? -big : (y > big ? big : y);
  z = z < -big ? -big : (z > big ? big : z);
  return false;
}

// The same for a float: the truncation of a float is itself a float, so the
// comparison needs no widening.
inline int64_t ifloorf(float v)
{
  const int64_t i = static_cast<int64_t>(v);
  return static_cast<float>(i) > v ? i - 1 : i;
}

// Cubic B-spline weights (and their derivatives) of the four taps from start. The
// window holds p between taps 1 and 2, so the distances to the taps are known.
__attribute__((always_inline)) inline void cubic_weights(float p, int64_t& start, float w[4], float dw[4])
{
  const int64_t r = ifloor(static_cast<double>(p) + 0.5);
  start = r - (static_cast<float>(r) < p ? 1 : 2);
  const double dp = static_cast<double>(p);
  const double a0 = dp - static_cast<double>(start);      // in [1, 2]
  const double a1 = a0 - 1.0;                              // in [0, 1]
  const double a2 = static_cast<double>(start + 2) - dp;   // in [0, 1]
  const double a3 = a2 + 1.0;                              // in [1, 2]
  const double b0 = 2.0 - a0, b3 = 2.0 - a3;
  w[0] = static_cast<float>(b0 * b0 * b0 * (1.0 / 6.0));
  w[1] = static_cast<float>((a1 * 0.5 * a1) * (a1 - 2.0) + 2.0 / 3.0);
  w[2] = static_cast<float>((a2 * 0.5 * a2) * (a2 - 2.0) + 2.0 / 3.0);
  w[3] = static_cast<float>(b3 * b3 * b3 * (1.0 / 6.0));
  if (dw == nullptr) return;
  dw[0] = static_cast<float>(-0.5 * b0 * b0);
  dw[1] = static_cast<float>(1.5 * a1 * a1 - 2.0 * a1);
  dw[2] = static_cast<float>(-(1.5 * a2 * a2 - 2.0 * a2));
  dw[3] = static_cast<float>(0.5 * b3 * b3);
}

// The weights of cubic_weights for n positions at once (n <= spline_row_chunk): the
// window starts in start[q], weight t of position q in w[t][q] and its derivative in
// dw[t][q] (when dw is given). Each lane takes cubic_weights' operations in its order,
// so every weight is the same bits; positions must be finite and within +-1e9.
constexpr int spline_row_chunk = 32;
void cubic_weights_rows(const float* p, int n, int64_t* start, float (*w)[spline_row_chunk],
                        float (*dw)[spline_row_chunk]);

// The value and partials of windows that lie wholly inside the grid, two points to a
// 256-bit vector: for the nf chunk positions idx[i], whose 4 x 4 x 4 windows start at
// c + base[i] (rows nx apart, planes plane apart), with the weights and derivative weights
// of cubic_weights_rows, the value into out[idx[i]] and the partials into dx, dy and dz.
// Each lane keeps spline_window_sum's order (the y sums, then the z weighting, then the
// x dot), so every result is the same bits. Returns false, touching nothing, without
// such lanes or without derivative weights. (Values alone measured no faster this way.)
bool spline_inner_rows(const float* c, int64_t nx, int64_t plane, const int* idx, const int64_t* base, int nf,
                       const float (*wx)[spline_row_chunk], const float (*wy)[spline_row_chunk],
                       const float (*wz)[spline_row_chunk], const float (*dwx)[spline_row_chunk],
                       const float (*dwy)[spline_row_chunk], const float (*dwz)[spline_row_chunk], float* out,
                       float* dx, float* dy, float* dz);

// Trilinear values of float voxels d (nx x ny x nz) at n points (n <= spline_row_chunk),
// eight at a time where the processor has 256-bit lanes: a lane whose point is finite,
// within +-1e9 and (after the extraslice clamp) in a cell inside the grid gets the
// products of trilinear() in their order; every other lane gets edge[q] = 1 and is left
// to the caller. Returns how many points it took (a multiple of eight, 0 without lanes).
int trilinear_rows(const float* d, int64_t nx, int64_t ny, int64_t nz, extrapolation em, const float* x,
                   const float* y, const float* z, int n, float* out, unsigned char* edge);

// Interpolation between the eight corners C[a][b][c] (a along x, b along y, c
// along z) at the fractional offsets (ddx, ddy, ddz): along z, then y, then x.
inline float corner_value(const float C[2][2][2], float ddx, float ddy, float ddz)
{
  float e[2][2];
  for (int a = 0; a < 2; a++)
    for (int b = 0; b < 2; b++) e[a][b] = C[a][b][0] + ddz * (C[a][b][1] - C[a][b][0]);
  const float f0 = e[0][0] + ddy * (e[0][1] - e[0][0]);
  const float f1 = e[1][0] + ddy * (e[1][1] - e[1][0]);
  return f0 + ddx * (f1 - f0);
}

// The value with the three partials, from the same corners.
inline float corner_value3(const float C[2][2][2], float ddx, float ddy, float ddz, float* dx, float* dy, float* dz)
{
  float g[2][2];
  for (int a = 0; a < 2; a++)
    for (int b = 0; b < 2; b++) g[a][b] = ddz * C[a][b][1] + (1.0f - ddz) * C[a][b][0];
  *dx = ddy * (g[1][1] - g[0][1]) + (1.0f - ddy) * (g[1][0] - g[0][0]);
  *dy = (1.0f - ddx) * (g[0][1] - g[0][0]) + ddx * (g[1][1] - g[1][0]);
  float q[2];
  for (int cc = 0; cc < 2; cc++) {
    const float h0 = ddy * C[0][1][cc] + (1.0f - ddy) * C[0][0][cc];
    const float h1 = ddy * C[1][1][cc] + (1.0f - ddy) * C[1][0][cc];
    q[cc] = (1.0f - ddx) * h0 + ddx * h1;
  }
  *dz = q[1] - q[0];
  return ddz * q[1] + (1.0f - ddz) * q[0];
}

// The cell (ix, iy, iz) reaching past an edge: its corners by the extrapolation
// method. Kept out of line, so that the inline part stays small.
template <class T, bool Derivs>
__attribute__((noinline)) float trilinear_edge(const T* d, int64_t nx, int64_t ny, int64_t nz, extrapolation em,
                                               float pad, int64_t ix, int64_t iy, int64_t iz, float ddx, float ddy,
                                               float ddz, float* dx, float* dy, float* dz)
{
  float C[2][2][2];
  if (em == zeropad || em == constpad) {
    for (int a = 0; a < 2; a++)
      for (int b = 0; b < 2; b++)
        for (int cc = 0; cc < 2; cc++) {
          const int64_t px = ix + a, py = iy + b, pz = iz + cc;
          const bool in = px >= 0 && py >= 0 && pz >= 0 && px < nx && py < ny && pz < nz;
          C[a][b][cc] = in ? static_cast<float>(d[(pz * ny + py) * nx + px]) : pad;
        }
  }
  else {
    const int64_t xs[2] = {map_index(ix, nx, em), map_index(ix + 1, nx, em)};
    const int64_t ys[2] = {map_index(iy, ny, em), map_index(iy + 1, ny, em)};
    const int64_t zs[2] = {map_index(iz, nz, em), map_index(iz + 1, nz, em)};
    for (int a = 0; a < 2; a++)
      for (int b = 0; b < 2; b++)
        for (int cc = 0; cc < 2; cc++) C[a][b][cc] = static_cast<float>(d[(zs[cc] * ny + ys[b]) * nx + xs[a]]);
  }
  if (!Derivs) return corner_value(C, ddx, ddy, ddz);
  return corner_value3(C, ddx, ddy, ddz, dx, dy, dz);
}

// Trilinear value (and with Derivs the three partials) of the 3D block d of size
// nx x ny x nz (each at least 1) at a limited, non-NaN (x, y, z).
template <class T, bool Derivs>
__attribute__((always_inline)) inline float trilinear(const T* d, int64_t nx, int64_t ny, int64_t nz,
                                                      extrapolation em, float pad, float x, float y, float z,
                                                      float* dx, float* dy, float* dz)
{
  if (em == extraslice) { x = clamp_coord(x, nx); y = clamp_coord(y, ny); z = clamp_coord(z, nz); }
  const int64_t ix = ifloorf(x), iy = ifloorf(y), iz = ifloorf(z);
  const float fx = static_cast<float>(ix), fy = static_cast<float>(iy), fz = static_cast<float>(iz);
  const float ddx = x - fx, ddy = y - fy, ddz = z - fz;
  // 0 <= i < n - 1 on each axis, each as one unsigned comparison (n >= 1).
  const bool inside = static_cast<uint64_t>(ix) < static_cast<uint64_t>(nx - 1) &&
                      static_cast<uint64_t>(iy) < static_cast<uint64_t>(ny - 1) &&
                      static_cast<uint64_t>(iz) < static_cast<uint64_t>(nz - 1);
  if (!inside) return trilinear_edge<T, Derivs>(d, nx, ny, nz, em, pad, ix, iy, iz, ddx, ddy, ddz, dx, dy, dz);
  const T* p = d + (iz * ny + iy) * nx + ix;
  const int64_t sy = nx, sz = nx * ny;
  if (!Derivs) {
    // The common case, kept in registers: along z, then y, then x.
    const float c000 = static_cast<float>(p[0]), c100 = static_cast<float>(p[1]);
    const float c010 = static_cast<float>(p[sy]), c110 = static_cast<float>(p[sy + 1]);
    const float c001 = static_cast<float>(p[sz]), c101 = static_cast<float>(p[sz + 1]);
    const float c011 = static_cast<float>(p[sz + sy]), c111 = static_cast<float>(p[sz + sy + 1]);
    const float e00 = c000 + ddz * (c001 - c000), e01 = c010 + ddz * (c011 - c010);
    const float e10 = c100 + ddz * (c101 - c100), e11 = c110 + ddz * (c111 - c110);
    const float f0 = e00 + ddy * (e01 - e00), f1 = e10 + ddy * (e11 - e10);
    return f0 + ddx * (f1 - f0);
  }
  float C[2][2][2];
  C[0][0][0] = static_cast<float>(p[0]);       C[1][0][0] = static_cast<float>(p[1]);
  C[0][1][0] = static_cast<float>(p[sy]);      C[1][1][0] = static_cast<float>(p[sy + 1]);
  C[0][0][1] = static_cast<float>(p[sz]);      C[1][0][1] = static_cast<float>(p[sz + 1]);
  C[0][1][1] = static_cast<float>(p[sz + sy]); C[1][1][1] = static_cast<float>(p[sz + sy + 1]);
  return corner_value3(C, ddx, ddy, ddz, dx, dy, dz);
}


typedef float float4 __attribute__((vector_size(16)));

// The cubic spline's separable sum over the 4 x 4 x 4 window of coefficients c: the four
// x taps side by side, rows weighted along y, then along z, the x weights last. ix, iy and
// iz hold the window's (mapped) offsets; xin says the x taps are contiguous from sx.
// With Derivs the three partials are written too. Weight t of an axis is w[t * S].
template <bool Derivs, int S = 1>
__attribute__((always_inline)) inline float spline_window_sum(const float* c, bool xin, int64_t sx,
                                                              const int64_t* ix, const int64_t* iy,
                                                              const int64_t* iz, const float* wx,
                                                              const float* wy, const float* wz,
                                                              const float* dwx, const float* dwy,
                                                              const float* dwz, float* dx, float* dy, float* dz)
{
  float4 az = {0, 0, 0, 0}, azy = {0, 0, 0, 0}, azz = {0, 0, 0, 0};
  // Unrolled: -O2 keeps these short loops, and their counters cost as much as the sums.
#pragma GCC unroll 4
  for (int k = 0; k < 4; k++) {
    float4 ay = {0, 0, 0, 0}, ady = {0, 0, 0, 0};
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) {
      const float* row = c + iz[k] + iy[j];
      float4 r;
      if (xin) std::memcpy(&r, row + sx, sizeof(r));
      else r = float4{row[ix[0]], row[ix[1]], row[ix[2]], row[ix[3]]};
      ay += r * wy[j * S];
      if (Derivs) ady += r * dwy[j * S];
    }
    az += ay * wz[k * S];
    if (Derivs) {
      azy += ady * wz[k * S];
      azz += ay * dwz[k * S];
    }
  }
  const float val = az[0] * wx[0] + az[1] * wx[S] + az[2] * wx[2 * S] + az[3] * wx[3 * S];
  if (Derivs) {
    *dx = az[0] * dwx[0] + az[1] * dwx[S] + az[2] * dwx[2 * S] + az[3] * dwx[3 * S];
    *dy = azy[0] * wx[0] + azy[1] * wx[S] + azy[2] * wx[2 * S] + azy[3] * wx[3 * S];
    *dz = azz[0] * wx[0] + azz[1] * wx[S] + azz[2] * wx[2 * S] + azz[3] * wx[3 * S];
  }
  return val;
}

} // namespace interp_detail

// What both samplers below resolve once per volume, and the checks every sample starts
// with. The volume must outlive the sampler and keep its voxels and settings meanwhile.
template <class T>
class SamplerBase
{
protected:
  SamplerBase(const volume<T>& v, const typename volume<T>::extrapparams& ep)
    : _v(&v), _nx(v.xsize()), _ny(v.ysize()), _nz(v.zsize()), _em(ep.method(v)),
      _pad(_em == constpad ? static_cast<float>(ep.padvalue(v)) : 0.0f),
      _empty(_nx < 1 || _ny < 1 || _nz < 1), _hdronly(v.header_only()) {}

  // Zeroes the partials (with Derivs) and returns true with out set when the sample is
  // decided before any coefficient is read: 0 for an empty volume, NaN for a NaN
  // coordinate; coordinates beyond the library's range are limited to it.
  template <bool Derivs>
  __attribute__((always_inline)) bool decided(float& x, float& y, float& z, float* dx, float* dy, float* dz,
                                              float& out) const
  {
    if (Derivs) { *dx = 0.0f; *dy = 0.0f; *dz = 0.0f; }
    if (_empty) { out = 0.0f; return true; }
    if (interp_detail::limit_coords(x, y, z)) { out = std::numeric_limits<float>::quiet_NaN(); return true; }
    if (_hdronly) (void)_v->fbegin();  // raises the volume's header-only error
    return false;
  }

  const volume<T>* _v;
  int64_t _nx, _ny, _nz;
  extrapolation _em;
  float _pad;
  bool _empty, _hdronly;
};

// Trilinear sampling of the first 3D volume of a volume with its extrapolation
// settings resolved once, for loops that sample one volume many times. Gives the
// same values as the volume's interpolate / interp3partial when its interpolation
// method is trilinear; the volume must outlive the sampler and keep its voxels
// and settings meanwhile.
template <class T>
class TrilinearSampler : private SamplerBase<T>
{
  using B = SamplerBase<T>;

public:
  TrilinearSampler(const volume<T>& v, const typename volume<T>::extrapparams& ep)
    : B(v, ep), _d(B::_empty || B::_hdronly ? nullptr : v.fbegin()) {}

  __attribute__((always_inline)) float value(float x, float y, float z) const
  { return sample<false>(x, y, z, nullptr, nullptr, nullptr); }
  __attribute__((always_inline)) float value3(float x, float y, float z, float* dx, float* dy, float* dz) const
  { return sample<true>(x, y, z, dx, dy, dz); }
  // value() at the n points (x[q], y[q], z[q]) into out[q], the same bits: the points
  // of a row whose cells lie inside the grid are taken side by side.
  void values(const float* x, const float* y, const float* z, int64_t n, float* out) const
  {
    constexpr int C = interp_detail::spline_row_chunk;
    // Lane indices are 32-bit.
    const bool lanes = std::is_same<T, float>::value && _d != nullptr &&
                       B::_nx * B::_ny * B::_nz < (int64_t(1) << 31);
    unsigned char edge[C];
    for (int64_t q0 = 0; q0 < n; q0 += C) {
      const int m = static_cast<int>(n - q0 < C ? n - q0 : C);
      int done = 0;
      if constexpr (std::is_same<T, float>::value) {
        if (lanes)
          done = interp_detail::trilinear_rows(_d, B::_nx, B::_ny, B::_nz, B::_em, x + q0, y + q0, z + q0, m,
                                               out + q0, edge);
      }
      for (int q = 0; q < m; q++)
        if (q >= done || edge[q]) out[q0 + q] = value(x[q0 + q], y[q0 + q], z[q0 + q]);
    }
  }

private:
  template <bool Derivs>
  __attribute__((always_inline)) float sample(float x, float y, float z, float* dx, float* dy, float* dz) const
  {
    float out;
    if (B::template decided<Derivs>(x, y, z, dx, dy, dz, out)) return out;
    return interp_detail::trilinear<T, Derivs>(_d, B::_nx, B::_ny, B::_nz, B::_em, B::_pad, x, y, z, dx, dy, dz);
  }

  const T* _d;
};

// Cubic B-spline sampling (values, or values with partials) of the first 3D volume of a volume with the
// coefficients and extrapolation settings resolved once, for loops that sample one
// volume many times. Gives the same values, bit for bit, as the volume's interpolate
// and interp3partial when its interpolation method is spline: the same weights and
// the same separable sums in the same order. The volume must outlive the sampler and
// keep its voxels and settings meanwhile.
template <class T>
class SplineSampler : private SamplerBase<T>
{
  typedef interp_detail::float4 float4;
  using B = SamplerBase<T>;
  using B::_nx;
  using B::_ny;
  using B::_nz;
  using B::_em;
  using B::_pad;

public:
  SplineSampler(const volume<T>& v, const typename volume<T>::extrapparams& ep) : B(v, ep)
  {
    if (B::_empty || B::_hdronly) return;
    const SplineCoefficients& sc = cubic_spline_coefficients(v, _em);
    _c = sc.coef.data();
    _bc = sc.boundary;
  }

  __attribute__((always_inline)) float value(float x, float y, float z) const
  { return sample<false>(x, y, z, nullptr, nullptr, nullptr); }
  // The value with the three partials along the voxel axes, equal bit for bit to the
  // volume's interp3partial.
  __attribute__((always_inline)) float value3(float x, float y, float z, float* dx, float* dy, float* dz) const
  { return sample<true>(x, y, z, dx, dy, dz); }
  // value() at the n points (x[q], y[q], z[q]) into out[q], the same bits: along a row
  // of a resampling the weights of many points are formed side by side.
  void values(const float* x, const float* y, const float* z, int64_t n, float* out) const
  { sample_points<false>(x, y, z, n, out, nullptr, nullptr, nullptr); }
  // value3() at the n points, the partials into dx, dy and dz.
  void values3(const float* x, const float* y, const float* z, int64_t n, float* out, float* dx, float* dy,
               float* dz) const
  { sample_points<true>(x, y, z, n, out, dx, dy, dz); }

private:
  template <bool Derivs>
  __attribute__((always_inline)) float sample(float x, float y, float z, float* dx, float* dy, float* dz) const
  {
    float out;
    if (B::template decided<Derivs>(x, y, z, dx, dy, dz, out)) return out;
    const int64_t nx = _nx, ny = _ny, nz = _nz;
    if (_em == zeropad || _em == constpad) {
      if (!(x >= 0.0f && x <= static_cast<float>(nx - 1) && y >= 0.0f && y <= static_cast<float>(ny - 1) &&
            z >= 0.0f && z <= static_cast<float>(nz - 1))) return _pad;
    }
    if (_bc == extraslice) {
      x = interp_detail::clamp_coord(x, nx);
      y = interp_detail::clamp_coord(y, ny);
      z = interp_detail::clamp_coord(z, nz);
    }
    int64_t sx, sy, sz;
    float wx[4], wy[4], wz[4], dwx[4], dwy[4], dwz[4];
    interp_detail::cubic_weights(x, sx, wx, Derivs ? dwx : nullptr);
    interp_detail::cubic_weights(y, sy, wy, Derivs ? dwy : nullptr);
    interp_detail::cubic_weights(z, sz, wz, Derivs ? dwz : nullptr);
    return window<Derivs>(sx, sy, sz, wx, wy, wz, dwx, dwy, dwz, dx, dy, dz);
  }

  // The sum over the 4 x 4 x 4 window that starts at (sx, sy, sz) with the weights of
  // the three axes (and their derivatives with Derivs), weight t of an axis at w[t * S].
  template <bool Derivs, int S = 1>
  __attribute__((always_inline)) float window(int64_t sx, int64_t sy, int64_t sz, const float* wx, const float* wy,
                                              const float* wz, const float* dwx, const float* dwy, const float* dwz,
                                              float* dx, float* dy, float* dz) const
  {
    const int64_t nx = _nx, ny = _ny, nz = _nz;
    const bool xin = sx >= 0 && sx + 3 < nx;
    const bool yzin = sy >= 0 && sy + 3 < ny && sz >= 0 && sz + 3 < nz;
    const float4 zero = {0, 0, 0, 0};
    float4 az = zero;
    if (!Derivs && xin && yzin) {
      // The whole window inside the grid (the usual case): no index mapping, and the
      // four z planes summed along y side by side as independent chains, each in the
      // order of the volume's own sum, then weighted along z in turn.
      const float* base = _c + (sz * ny + sy) * nx + sx;
      const int64_t plane = nx * ny;
      auto load = [&](int k, int j) {
        float4 r;
        std::memcpy(&r, base + k * plane + j * nx, sizeof(r));
        return r;
      };
      float4 ay0 = zero + load(0, 0) * wy[0], ay1 = zero + load(1, 0) * wy[0];
      float4 ay2 = zero + load(2, 0) * wy[0], ay3 = zero + load(3, 0) * wy[0];
#pragma GCC unroll 3
      for (int j = 1; j < 4; j++) {
        ay0 += load(0, j) * wy[j * S];
        ay1 += load(1, j) * wy[j * S];
        ay2 += load(2, j) * wy[j * S];
        ay3 += load(3, j) * wy[j * S];
      }
      az += ay0 * wz[0];
      az += ay1 * wz[S];
      az += ay2 * wz[2 * S];
      az += ay3 * wz[3 * S];
    }
    else {
      int64_t ix[4], iy[4], iz[4];
#pragma GCC unroll 4
      for (int q = 0; q < 4; q++) {
        ix[q] = xin ? sx + q : interp_detail::map_index(sx + q, nx, _bc);
        iy[q] = (yzin ? sy + q : interp_detail::map_index(sy + q, ny, _bc)) * nx;
        iz[q] = (yzin ? sz + q : interp_detail::map_index(sz + q, nz, _bc)) * nx * ny;
      }
      return interp_detail::spline_window_sum<Derivs, S>(_c, xin, sx, ix, iy, iz, wx, wy, wz, dwx, dwy, dwz, dx, dy, dz);
    }
    return az[0] * wx[0] + az[1] * wx[S] + az[2] * wx[2 * S] + az[3] * wx[3 * S];
  }

  // n points in chunks: the positions that sample() would take straight to the weights
  // (finite, within range, inside the grid under padding) get theirs for the whole chunk
  // at once; every other one goes through sample() itself.
  template <bool Derivs>
  void sample_points(const float* x, const float* y, const float* z, int64_t n, float* out, float* dx, float* dy,
                     float* dz) const
  {
    constexpr int C = interp_detail::spline_row_chunk;
    if (B::_empty || B::_hdronly) {
      for (int64_t q = 0; q < n; q++)
        out[q] = sample<Derivs>(x[q], y[q], z[q], Derivs ? dx + q : nullptr, Derivs ? dy + q : nullptr,
                                Derivs ? dz + q : nullptr);
      return;
    }
    const float big = 1e9f;
    const bool padded = _em == zeropad || _em == constpad;
    const float hx = static_cast<float>(_nx - 1), hy = static_cast<float>(_ny - 1), hz = static_cast<float>(_nz - 1);
    float px[C], py[C], pz[C];
    bool direct[C];
    int64_t sx[C], sy[C], sz[C];
    float wx[4][C], wy[4][C], wz[4][C], dwx[4][C], dwy[4][C], dwz[4][C];
    for (int64_t q0 = 0; q0 < n; q0 += C) {
      const int m = static_cast<int>(n - q0 < C ? n - q0 : C);
      const float* xq = x + q0;
      const float* yq = y + q0;
      const float* zq = z + q0;
      for (int q = 0; q < m; q++) {
        float a = xq[q], b = yq[q], c = zq[q];
        bool d = std::fabs(a) < big && std::fabs(b) < big && std::fabs(c) < big;
        if (padded) d = d && a >= 0.0f && a <= hx && b >= 0.0f && b <= hy && c >= 0.0f && c <= hz;
        if (d && _bc == extraslice) {
          a = interp_detail::clamp_coord(a, _nx);
          b = interp_detail::clamp_coord(b, _ny);
          c = interp_detail::clamp_coord(c, _nz);
        }
        direct[q] = d;
        px[q] = d ? a : 0.0f;
        py[q] = d ? b : 0.0f;
        pz[q] = d ? c : 0.0f;
      }
      interp_detail::cubic_weights_rows(px, m, sx, wx, Derivs ? dwx : nullptr);
      interp_detail::cubic_weights_rows(py, m, sy, wy, Derivs ? dwy : nullptr);
      interp_detail::cubic_weights_rows(pz, m, sz, wz, Derivs ? dwz : nullptr);
      // With partials, windows wholly inside the grid are summed side by side (values
      // alone gain nothing from it).
      int fidx[C];
      int64_t fbase[C];
      bool fast[C];
      int nf = 0;
      for (int q = 0; q < m; q++) {
        fast[q] = false;
        if (Derivs && direct[q] && sx[q] >= 0 && sx[q] + 3 < _nx && sy[q] >= 0 && sy[q] + 3 < _ny && sz[q] >= 0 &&
            sz[q] + 3 < _nz) {
          fidx[nf] = q;
          fbase[nf] = (sz[q] * _ny + sy[q]) * _nx + sx[q];
          nf++;
        }
      }
      if (nf > 0 && interp_detail::spline_inner_rows(_c, _nx, _nx * _ny, fidx, fbase, nf, wx, wy, wz,
                                                     Derivs ? dwx : nullptr, Derivs ? dwy : nullptr,
                                                     Derivs ? dwz : nullptr, out + q0, Derivs ? dx + q0 : nullptr,
                                                     Derivs ? dy + q0 : nullptr, Derivs ? dz + q0 : nullptr))
        for (int i = 0; i < nf; i++) fast[fidx[i]] = true;
      for (int q = 0; q < m; q++) {
        if (fast[q]) continue;
        const int64_t o = q0 + q;
        float* dxo = Derivs ? dx + o : nullptr;
        float* dyo = Derivs ? dy + o : nullptr;
        float* dzo = Derivs ? dz + o : nullptr;
        if (!direct[q]) {
          out[o] = sample<Derivs>(xq[q], yq[q], zq[q], dxo, dyo, dzo);
          continue;
        }
        // The weights are read where the rows put them, C apart.
        if (!Derivs) {
          out[o] = window<false, C>(sx[q], sy[q], sz[q], &wx[0][q], &wy[0][q], &wz[0][q], nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr);
          continue;
        }
        out[o] = window<true, C>(sx[q], sy[q], sz[q], &wx[0][q], &wy[0][q], &wz[0][q], &dwx[0][q], &dwy[0][q],
                                 &dwz[0][q], dxo, dyo, dzo);
      }
    }
  }

  const float* _c = nullptr;
  extrapolation _bc = mirror;
};

} // namespace PELVAR

#endif
