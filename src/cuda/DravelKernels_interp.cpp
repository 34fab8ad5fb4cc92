// Interpolation kernels, the B-spline prefilter and voxel-centre derivatives.
#include "cuda/DravelKernels_interp.h"

#include <atomic>
#include <cmath>
#include <limits>

#if !defined(__HIPCC__) && defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define DRAVEL_WIDE_LANES 1
#endif

namespace DravelKernels {

namespace {

// Coordinates beyond +-1e9 are pulled back to it, so that every float-to-int
// conversion below is defined; true when one of them is NaN.
__device__ inline bool limit_coords(float& x, float& y, float& z)
{
  const float big = 1e9f;
  if (std::fabs(x) < big && std::fabs(y) < big && std::fabs(z) < big) return false;
  if (std::isnan(x) || std::isnan(y) || std::isnan(z)) return true;
  x = x < -big ? -big : (x > big ? big : x);
  y = y < -big ? -big : (y > big ? big : y);
  z = z < -big ? -big : (z > big ? big : z);
  return false;
}

__device__ inline float clamp_coord(float p, int n)
{
  const float hi = float(n - 1);
  return p < 0.0f ? 0.0f : (p > hi ? hi : p);
}

__device__ inline int map_index(int i, int n, int bc)
{
  if (bc == PERIODIC) return i2i_p(i, n);
  if (bc == MIRROR) return i2i_m(i, n);
  return i2i_c(i, n);
}

// The start of the four-tap window, and the taps' weights (and derivative weights),
// each in double and stored as float.
__device__ inline int spline_window(float p, float w[4], float* dw)
{
  const double r = std::floor(double(p) + 0.5);
  const int start = (float(r) < p) ? int(r) - 1 : int(r) - 2;
  for (int q = 0; q < 4; q++) {
    const double t = double(p) - double(start + q);
    const double a = std::fabs(t);
    if (a < 1.0) w[q] = float((a * 0.5 * a) * (a - 2.0) + 2.0 / 3.0);
    else if (a < 2.0) w[q] = float((2.0 - a) * (2.0 - a) * (2.0 - a) / 6.0);
    else w[q] = 0.0f;
    if (dw) {
      // t / a truncated: the sign of t, 0 at t = 0.
      const int sign = (t > 0.0) ? 1 : (t < 0.0 ? -1 : 0);
      if (a < 1.0) dw[q] = float(sign * (1.5 * a * a - 2.0 * a));
      else if (a < 2.0) dw[q] = float(-0.5 * sign * (2.0 - a) * (2.0 - a));
      else dw[q] = 0.0f;
    }
  }
  return start;
}

template <bool Derivs>
__device__ inline void spline_sample(int xsz, int ysz, int zsz, const float* c, float x, float y, float z, int bc,
                                     float* val, float* dx, float* dy, float* dz)
{
  if (limit_coords(x, y, z)) {
    *val = std::numeric_limits<float>::quiet_NaN();
    if (Derivs) *dx = *dy = *dz = 0.0f;
    return;
  }
  if (bc != PERIODIC && bc != MIRROR) {
    x = clamp_coord(x, xsz);
    y = clamp_coord(y, ysz);
    z = clamp_coord(z, zsz);
  }
  float wx[4], wy[4], wz[4], dwx[4], dwy[4], dwz[4];
  const int sx = spline_window(x, wx, Derivs ? dwx : nullptr);
  const int sy = spline_window(y, wy, Derivs ? dwy : nullptr);
  const int sz = spline_window(z, wz, Derivs ? dwz : nullptr);
  int ix[4], off[4][4];
  for (int q = 0; q < 4; q++) ix[q] = map_index(sx + q, xsz, bc);
  for (int k = 0; k < 4; k++) {
    const int zoff = map_index(sz + k, zsz, bc) * xsz * ysz;
    for (int j = 0; j < 4; j++) off[k][j] = zoff + map_index(sy + j, ysz, bc) * xsz;
  }
  // Each product is taken left to right, coef * wz * wy * wx, and summed over k, j,
  // i in turn; the shared leading products are computed once.
  float v = 0.0f, vx = 0.0f, vy = 0.0f, vz = 0.0f;
  for (int k = 0; k < 4; k++) {
    for (int j = 0; j < 4; j++) {
      const float* row = c + off[k][j];
      for (int i = 0; i < 4; i++) {
        const float cz = row[ix[i]] * wz[k];
        const float czy = cz * wy[j];
        v += czy * wx[i];
        if (Derivs) {
          vx += czy * dwx[i];
          vy += (cz * dwy[j]) * wx[i];
          vz += ((row[ix[i]] * dwz[k]) * wy[j]) * wx[i];
        }
      }
    }
  }
  *val = v;
  if (Derivs) {
    *dx = vx;
    *dy = vy;
    *dz = vz;
  }
}

template <bool Derivs>
__device__ inline void linear_sample(int xsz, int ysz, int zsz, const float* d, float x, float y, float z, int bc,
                                     float* val, float* xd, float* yd, float* zd)
{
  if (limit_coords(x, y, z)) {
    *val = std::numeric_limits<float>::quiet_NaN();
    if (Derivs) *xd = *yd = *zd = 0.0f;
    return;
  }
  if (bc != PERIODIC && bc != MIRROR) {
    x = clamp_coord(x, xsz);
    y = clamp_coord(y, ysz);
    z = clamp_coord(z, zsz);
  }
  int ix = int(std::floor(x)), iy = int(std::floor(y)), iz = int(std::floor(z));
  const float dx = x - float(ix), dy = y - float(iy), dz = z - float(iz);
  const int ixp = map_index(ix + 1, xsz, bc), iyp = map_index(iy + 1, ysz, bc), izp = map_index(iz + 1, zsz, bc);
  ix = map_index(ix, xsz, bc);
  iy = map_index(iy, ysz, bc);
  iz = map_index(iz, zsz, bc);
  const int xs[2] = {ix, ixp}, ys[2] = {iy, iyp}, zs[2] = {iz, izp};
  float C[2][2][2];
  for (int a = 0; a < 2; a++)
    for (int b = 0; b < 2; b++)
      for (int cc = 0; cc < 2; cc++) C[a][b][cc] = d[coord2index(xs[a], ys[b], zs[cc], xsz, ysz)];
  if (!Derivs) {
    float e[2][2];
    for (int a = 0; a < 2; a++)
      for (int b = 0; b < 2; b++) e[a][b] = C[a][b][0] + dz * (C[a][b][1] - C[a][b][0]);
    const float f0 = e[0][0] + dy * (e[0][1] - e[0][0]);
    const float f1 = e[1][0] + dy * (e[1][1] - e[1][0]);
    *val = f0 + dx * (f1 - f0);
    return;
  }
  float g[2][2];
  for (int a = 0; a < 2; a++)
    for (int b = 0; b < 2; b++) g[a][b] = dz * C[a][b][1] + (1.0f - dz) * C[a][b][0];
  *xd = dy * (g[1][1] - g[0][1]) + (1.0f - dy) * (g[1][0] - g[0][0]);
  *yd = (1.0f - dx) * (g[0][1] - g[0][0]) + dx * (g[1][1] - g[1][0]);
  float q[2];
  for (int cc = 0; cc < 2; cc++) {
    const float h0 = dy * C[0][1][cc] + (1.0f - dy) * C[0][0][cc];
    const float h1 = dy * C[1][1][cc] + (1.0f - dy) * C[1][0][cc];
    q[cc] = (1.0f - dx) * h0 + dx * h1;
  }
  *zd = q[1] - q[0];
  *val = dz * q[1] + (1.0f - dz) * q[0];
}

// Line position p of L, its voxel at off + p*step: the neighbours along the line.
struct Line {
  const float* f;
  int step, L;
  __device__ float at(int p) const { return f[p * step]; }
};

__device__ inline float centre_deriv(const Line& l, int p, ExtrapType ep, float add)
{
  if (l.L < 2) return add;
  float v;
  if (p == 0) v = (l.at(1) - (ep == PERIODIC ? l.at(l.L - 1) : l.at(0))) / 2.0f;
  else if (p == l.L - 1) v = ((ep == PERIODIC ? l.at(0) : l.at(p)) - l.at(p - 1)) / 2.0f;
  else v = (l.at(p + 1) - l.at(p - 1)) / 2.0f;
  return v + add;
}

__device__ inline float masked_centre_deriv(const Line& l, const Line& m, int p, ExtrapType ep, float add)
{
  if (m.at(p) == 0.0f || l.L < 2) return add;
  float div = 2.0f;
  const float self = l.at(p);
  float b = self, n = self;
  int bi = -1, ni = -1;
  if (p > 0) bi = p - 1;
  else if (ep == PERIODIC) bi = l.L - 1;
  if (p < l.L - 1) ni = p + 1;
  else if (ep == PERIODIC) ni = 0;
  if (bi >= 0) {
    if (m.at(bi) != 0.0f) b = l.at(bi);
    else div = 1.0f;
  }
  if (ni >= 0) {
    if (m.at(ni) != 0.0f) n = l.at(ni);
    else div = 1.0f;
  }
  return add + (n - b) / div;
}

} // namespace

__device__ int i2i_c(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

__device__ int i2i_p(int i, int n)
{
  if (i >= 0 && i < n) return i;
  const int r = i % n;
  return r < 0 ? r + n : r;
}

// Reflection without repeating the edge voxel: period 2n - 2 (so n -> n - 2,
// 2n - 2 -> 0 and 2n - 1 -> 1).
__device__ int i2i_m(int i, int n)
{
  if (n == 1) return 0;
  if (i >= 0 && i < n) return i;
  const int p = 2 * n - 2;
  int r = i % p;
  if (r < 0) r += p;
  return r >= n ? p - r : r;
}

__device__ float init_fwd_sweep_constant(float* col, int coln, float z, int n)
{
  (void)coln;
  float s = 1.0f, zi = z;
  for (int i = 1; i < n; i++, zi *= z) s += zi;
  return col[0] * s;
}

__device__ float init_fwd_sweep_periodic(float* col, int coln, float z, int n)
{
  float s = col[0], zi = z;
  for (int i = 1; i < n && i < coln; i++, zi *= z) s += zi * col[coln - i];
  // The whole period summed: the geometric tail of all further periods is 1/(1 - z^coln).
  if (n >= coln) return float(double(s) / (1.0 - double(zi)));
  return s;
}

__device__ float init_fwd_sweep_mirror(float* col, int coln, float z, int n)
{
  if (n < coln) {
    float s = col[0], zi = z;
    for (int i = 1; i < n; i++, zi *= z) s += zi * col[i];
    return s;
  }
  // Short line: one whole period 2n - 2 of the mirrored line, then the tail.
  const int p = 2 * coln - 2;
  float s = col[0], zi = z;
  for (int k = 1; k < p; k++, zi *= z) s += zi * col[k < coln ? k : p - k];
  return float(double(s) / (1.0 - double(zi)));
}

__device__ float init_bwd_sweep_constant(float* col, int coln, float z, int n)
{
  float s = 0.0f, zi = z;
  for (int i = 0; i < n; i++, zi *= z) s += zi;
  return -s * col[coln - 1];
}

__device__ float init_bwd_sweep_periodic(float* col, int coln, float z, int n)
{
  if (n < coln) {
    float s = z * col[coln - 1], zi = z * z;
    for (int i = 0; i <= n - 2; i++, zi *= z) s += zi * col[i];
    return float(double(s) / (double(zi) - 1.0));
  }
  // The whole period: z c[n-1] + z^2 c[0] + ... + z^n c[n-2], over (z^n - 1).
  float s = z * col[coln - 1], zi = z * z;
  for (int i = 0; i <= coln - 2; i++, zi *= z) s += zi * col[i];
  return float(double(s) / (double(zi / z) - 1.0));
}

__device__ float init_bwd_sweep_mirror(float* col, int coln, float z, float lv)
{
  const double zd = z;
  return float((-zd / (1.0 - zd * zd)) * (2.0 * double(col[coln - 1]) - double(lv)));
}

__global__ void spline_interpolate(int xsz, int ysz, int zsz, const float* spcoef, const float* xcoord,
                                   const float* ycoord, const float* zcoord, int sizeT, int bc, float* ima)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= sizeT) return;
  spline_sample<false>(xsz, ysz, zsz, spcoef, xcoord[id], ycoord[id], zcoord[id], bc, &ima[id], nullptr, nullptr,
                       nullptr);
}

__global__ void spline_interpolate(int xsz, int ysz, int zsz, const float* spcoef, const float* xcoord,
                                   const float* ycoord, const float* zcoord, int sizeT, int bc, float* ima, float* xd,
                                   float* yd, float* zd)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= sizeT) return;
  spline_sample<true>(xsz, ysz, zsz, spcoef, xcoord[id], ycoord[id], zcoord[id], bc, &ima[id], &xd[id], &yd[id],
                      &zd[id]);
}

__global__ void spline_interpolate_where(int xsz, int ysz, int zsz, const float* spcoef, const float* xcoord,
                                         const float* ycoord, const float* zcoord, const float* w, int sizeT, int bc,
                                         float* ima)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= sizeT) return;
  if (w[id] == 0.0f) ima[id] = 0.0f;
  else
    spline_sample<false>(xsz, ysz, zsz, spcoef, xcoord[id], ycoord[id], zcoord[id], bc, &ima[id], nullptr, nullptr,
                         nullptr);
}

__global__ void spline_interpolate_at(int xsz, int ysz, int zsz, const float* spcoef, const float* xcoord,
                                      const float* ycoord, const float* zcoord, const int* ids, int n, int bc,
                                      float* ima)
{
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= n) return;
  const int id = ids[t];
  spline_sample<false>(xsz, ysz, zsz, spcoef, xcoord[id], ycoord[id], zcoord[id], bc, &ima[id], nullptr, nullptr,
                       nullptr);
}

__global__ void linear_interpolate_at(int xsz, int ysz, int zsz, const float* inima, const float* xcoord,
                                      const float* ycoord, const float* zcoord, const int* ids, int n, int bc,
                                      float* oima)
{
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= n) return;
  const int id = ids[t];
  linear_sample<false>(xsz, ysz, zsz, inima, xcoord[id], ycoord[id], zcoord[id], bc, &oima[id], nullptr, nullptr,
                       nullptr);
}

__global__ void linear_interpolate_where(int xsz, int ysz, int zsz, const float* inima, const float* xcoord,
                                         const float* ycoord, const float* zcoord, const float* w, int sizeT, int bc,
                                         float* oima)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= sizeT) return;
  if (w[id] == 0.0f) oima[id] = 0.0f;
  else
    linear_sample<false>(xsz, ysz, zsz, inima, xcoord[id], ycoord[id], zcoord[id], bc, &oima[id], nullptr, nullptr,
                         nullptr);
}

__global__ void linear_interpolate(int xsz, int ysz, int zsz, const float* inima, const float* xcoord,
                                   const float* ycoord, const float* zcoord, int sizeT, int bc, float* oima)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= sizeT) return;
  linear_sample<false>(xsz, ysz, zsz, inima, xcoord[id], ycoord[id], zcoord[id], bc, &oima[id], nullptr, nullptr,
                       nullptr);
}

__global__ void linear_interpolate(int xsz, int ysz, int zsz, const float* inima, const float* xcoord,
                                   const float* ycoord, const float* zcoord, int sizeT, int bc, float* oima, float* xd,
                                   float* yd, float* zd)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= sizeT) return;
  linear_sample<true>(xsz, ysz, zsz, inima, xcoord[id], ycoord[id], zcoord[id], bc, &oima[id], &xd[id], &yd[id],
                      &zd[id]);
}

__global__ void cubic_spline_deconvolution(float* data, unsigned int xsize, unsigned int ysize, unsigned int zsize,
                                           unsigned int dir, unsigned int initn, int bc, int max_id)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id || dir > 2) return;
  const unsigned int uid = unsigned(id);
  unsigned int n, start, step;
  if (dir == 0) {
    n = xsize;
    start = uid * xsize;
    step = 1;
  }
  else if (dir == 1) {
    n = ysize;
    start = (uid / xsize) * xsize * ysize + uid % xsize;
    step = xsize;
  }
  else {
    n = zsize;
    start = uid;
    step = xsize * ysize;
  }
  // A single sample is its own coefficient; the host refuses lines over 512.
  if (n < 2 || n > 512) return;
  float c[512];
  for (unsigned int i = 0; i < n; i++) c[i] = data[start + i * step];
  const float z = -0.2679492f;
  const int cn = int(n), m = int(initn);
  if (bc == PERIODIC) c[0] = init_fwd_sweep_periodic(c, cn, z, m);
  else if (bc == MIRROR) c[0] = init_fwd_sweep_mirror(c, cn, z, m);
  else c[0] = init_fwd_sweep_constant(c, cn, z, m);
  const float lv = c[n - 1];
  for (unsigned int i = 1; i < n; i++) c[i] = c[i] + z * c[i - 1];
  if (bc == PERIODIC) c[n - 1] = init_bwd_sweep_periodic(c, cn, z, m);
  else if (bc == MIRROR) c[n - 1] = init_bwd_sweep_mirror(c, cn, z, lv);
  else c[n - 1] = init_bwd_sweep_constant(c, cn, z, m);
  for (int i = cn - 2; i >= 0; i--) c[i] = z * (c[i + 1] - c[i]);
  for (unsigned int i = 0; i < n; i++) data[start + i * step] = float(6.0 * double(c[i]));
}

// Whether position c (voxels) lies on the n voxel centres of an axis or between them,
// to within the host's tolerance; a NaN does not.
__device__ inline bool inside_axis(float c, unsigned int n)
{
  const double tol = 1e-8;
  return static_cast<double>(c) + tol >= 0.0 && static_cast<double>(c) <= static_cast<double>(n - 1) + tol;
}

__global__ void valid_voxels(unsigned int xs, unsigned int ys, unsigned int zs, bool xv, bool yv, bool zv,
                             const float* x, const float* y, const float* z, int max_id, float* mask)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  // The end voxel centres count as inside, with the host's tolerance of 1e-8 voxel and
  // its double comparisons: an unmoved scan keeps its edge planes in every mask, and a
  // sample pushed a rounding error past a face (a field of -1e-12 Hz there) is inside
  // in both builds, so that their masks, and the voxel samples drawn from them, agree.
  const bool in = (xv || inside_axis(x[id], xs)) && (yv || inside_axis(y[id], ys)) && (zv || inside_axis(z[id], zs));
  mask[id] = in ? 1.0f : 0.0f;
}

__global__ void sample_derivs_along_x(int xsz, int ysz, int zsz, const float* ima, bool add_one, ExtrapType ep,
                                      float* deriv, int max_id)
{
  (void)zsz;
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  const int i = id % xsz, k = id / xsz;
  const float add = add_one ? 1.0f : 0.0f;
  for (int j = 0; j < ysz; j++) {
    const int row = coord2index(0, j, k, xsz, ysz);
    deriv[row + i] = centre_deriv(Line{ima + row, 1, xsz}, i, ep, add);
  }
}

__global__ void sample_derivs_along_y(int xsz, int ysz, int zsz, const float* ima, bool add_one, ExtrapType ep,
                                      float* deriv, int max_id)
{
  (void)zsz;
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  const int i = id % xsz, k = id / xsz;
  const float add = add_one ? 1.0f : 0.0f;
  const int col = coord2index(i, 0, k, xsz, ysz);
  const Line l{ima + col, xsz, ysz};
  for (int j = 0; j < ysz; j++) deriv[col + j * xsz] = centre_deriv(l, j, ep, add);
}

__global__ void masked_sample_derivs_along_x(int xsz, int ysz, int zsz, const float* ima, const float* mask,
                                             bool add_one, ExtrapType ep, float* deriv, int max_id)
{
  (void)zsz;
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  const int i = id % xsz, k = id / xsz;
  const float add = add_one ? 1.0f : 0.0f;
  for (int j = 0; j < ysz; j++) {
    const int row = coord2index(0, j, k, xsz, ysz);
    deriv[row + i] = masked_centre_deriv(Line{ima + row, 1, xsz}, Line{mask + row, 1, xsz}, i, ep, add);
  }
}

__global__ void masked_sample_derivs_along_y(int xsz, int ysz, int zsz, const float* ima, const float* mask,
                                             bool add_one, ExtrapType ep, float* deriv, int max_id)
{
  (void)zsz;
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  const int i = id % xsz, k = id / xsz;
  const float add = add_one ? 1.0f : 0.0f;
  const int col = coord2index(i, 0, k, xsz, ysz);
  const Line l{ima + col, xsz, ysz}, m{mask + col, xsz, ysz};
  for (int j = 0; j < ysz; j++) deriv[col + j * xsz] = masked_centre_deriv(l, m, j, ep, add);
}

__global__ void CopyAndMultiply(const float* src, int max_id, float val, float* trgt)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  trgt[id] = src[id] * val;
}

#ifndef __HIPCC__
// ---- block forms of the stand-in ------------------------------------------------------

namespace {

constexpr int kLanes = 4;

// The point id for the lanes, clamped as limit_coords clamps it; a NaN, infinite or far
// point is sampled by the thread form itself and not taken (false).
template <bool Derivs>
inline bool lane_point(int xsz, int ysz, int zsz, const float* c, const float* xc, const float* yc,
                       const float* zc, int bc, int id, float* val, float* xd, float* yd, float* zd, float& x,
                       float& y, float& z)
{
  const float big = 1e9f;
  x = xc[id];
  y = yc[id];
  z = zc[id];
  if (!(std::fabs(x) < big && std::fabs(y) < big && std::fabs(z) < big)) {
    spline_sample<Derivs>(xsz, ysz, zsz, c, x, y, z, bc, &val[id], Derivs ? &xd[id] : nullptr,
                          Derivs ? &yd[id] : nullptr, Derivs ? &zd[id] : nullptr);
    return false;
  }
  if (bc != PERIODIC && bc != MIRROR) {
    x = clamp_coord(x, xsz);
    y = clamp_coord(y, ysz);
    z = clamp_coord(z, zsz);
  }
  return true;
}

// spline_sample for up to kLanes points (ids[0..n) of the coordinate and output
// arrays) at once. Each lane takes the thread form's operations in its order: the
// same windows and indices, then the 64 taps in k, j, i order with the same products;
// the lanes' sums are independent chains that the processor overlaps. Points that
// limit_coords would change or reject take the thread form itself. Unused lanes read
// coefficient 0 with weight 0.
template <bool Derivs>
void spline_sample_lanes(int xsz, int ysz, int zsz, const float* c, const float* xc, const float* yc,
                         const float* zc, int bc, const int* ids, int n, float* val, float* xd, float* yd, float* zd)
{
  float wx[kLanes][4] = {}, wy[kLanes][4] = {}, wz[kLanes][4] = {};
  float dwx[kLanes][4] = {}, dwy[kLanes][4] = {}, dwz[kLanes][4] = {};
  int ix[kLanes][4] = {}, off[kLanes][4][4] = {}, lane_id[kLanes];
  int m = 0;
  for (int l = 0; l < n; l++) {
    const int id = ids[l];
    float x, y, z;
    if (!lane_point<Derivs>(xsz, ysz, zsz, c, xc, yc, zc, bc, id, val, xd, yd, zd, x, y, z)) continue;
    const int sx = spline_window(x, wx[m], Derivs ? dwx[m] : nullptr);
    const int sy = spline_window(y, wy[m], Derivs ? dwy[m] : nullptr);
    const int sz = spline_window(z, wz[m], Derivs ? dwz[m] : nullptr);
    for (int q = 0; q < 4; q++) ix[m][q] = map_index(sx + q, xsz, bc);
    for (int k = 0; k < 4; k++) {
      const int zoff = map_index(sz + k, zsz, bc) * xsz * ysz;
      for (int j = 0; j < 4; j++) off[m][k][j] = zoff + map_index(sy + j, ysz, bc) * xsz;
    }
    lane_id[m++] = id;
  }
  if (m == 0) return;
  float v[kLanes] = {}, vx[kLanes] = {}, vy[kLanes] = {}, vz[kLanes] = {};
  for (int k = 0; k < 4; k++) {
    for (int j = 0; j < 4; j++) {
      for (int i = 0; i < 4; i++) {
        for (int l = 0; l < kLanes; l++) {
          const float g = c[off[l][k][j] + ix[l][i]];
          const float cz = g * wz[l][k];
          const float czy = cz * wy[l][j];
          v[l] += czy * wx[l][i];
          if (Derivs) {
            vx[l] += czy * dwx[l][i];
            vy[l] += (cz * dwy[l][j]) * wx[l][i];
            vz[l] += ((g * dwz[l][k]) * wy[l][j]) * wx[l][i];
          }
        }
      }
    }
  }
  for (int l = 0; l < m; l++) {
    const int id = lane_id[l];
    val[id] = v[l];
    if (Derivs) {
      xd[id] = vx[l];
      yd[id] = vy[l];
      zd[id] = vz[l];
    }
  }
}

#ifdef DRAVEL_WIDE_LANES
// ---- eight lanes in 256-bit vectors, where the processor has AVX2 ----------------------

constexpr int kWideLanes = 8;

#define DRAVEL_AVX2 __attribute__((target("avx2")))

// The four x taps of eight lanes, one 128-bit row per lane, turned into four vectors
// of one tap across the lanes (lanes 0-3 in the low half, 4-7 in the high half).
DRAVEL_AVX2 inline void taps_across_lanes(const __m128 r[kWideLanes], __m256 g[4])
{
  const __m256 a0 = _mm256_insertf128_ps(_mm256_castps128_ps256(r[0]), r[4], 1);
  const __m256 a1 = _mm256_insertf128_ps(_mm256_castps128_ps256(r[1]), r[5], 1);
  const __m256 a2 = _mm256_insertf128_ps(_mm256_castps128_ps256(r[2]), r[6], 1);
  const __m256 a3 = _mm256_insertf128_ps(_mm256_castps128_ps256(r[3]), r[7], 1);
  const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
  const __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
  g[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  g[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  g[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  g[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// spline_window of four lanes at once, in double vectors: the same double operations
// in the same order, each tap's polynomial picked by its distance, then stored as float.
// Tap q of the lanes goes to w[q * kWideLanes] on (and dw likewise).
DRAVEL_AVX2 inline void spline_windows4(const float* p, float* w, float* dw, int* start)
{
  const __m128 pf = _mm_loadu_ps(p);
  const __m256d pd = _mm256_cvtps_pd(pf);
  const __m256d r = _mm256_round_pd(_mm256_add_pd(pd, _mm256_set1_pd(0.5)), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  // float(r) < p ? int(r) - 1 : int(r) - 2, the comparison's all-ones lanes being -1.
  const __m128 before = _mm_cmplt_ps(_mm256_cvtpd_ps(r), pf);
  const __m128i st =
    _mm_sub_epi32(_mm_sub_epi32(_mm256_cvttpd_epi32(r), _mm_set1_epi32(2)), _mm_castps_si128(before));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(start), st);
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0), two = _mm256_set1_pd(2.0);
  const __m256d sign_bit = _mm256_set1_pd(-0.0);
  for (int q = 0; q < 4; q++) {
    const __m256d t = _mm256_sub_pd(pd, _mm256_cvtepi32_pd(_mm_add_epi32(st, _mm_set1_epi32(q))));
    const __m256d a = _mm256_andnot_pd(sign_bit, t);
    const __m256d near = _mm256_cmp_pd(a, one, _CMP_LT_OQ), mid = _mm256_cmp_pd(a, two, _CMP_LT_OQ);
    const __m256d b = _mm256_sub_pd(two, a);
    // Inner taps are mostly near (|t| < 1), outer ones mostly not: each polynomial is
    // taken only where a lane needs it (the division is slow).
    const int near_lanes = _mm256_movemask_pd(near), mid_lanes = _mm256_movemask_pd(_mm256_andnot_pd(near, mid));
    __m256d wq = zero;
    if (mid_lanes)
      wq = _mm256_and_pd(mid, _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(b, b), b), _mm256_set1_pd(6.0)));
    if (near_lanes) {
      const __m256d wn = _mm256_add_pd(
        _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(a, _mm256_set1_pd(0.5)), a), _mm256_sub_pd(a, two)),
        _mm256_set1_pd(2.0 / 3.0));
      wq = _mm256_blendv_pd(wq, wn, near);
    }
    _mm_storeu_ps(w + q * kWideLanes, _mm256_cvtpd_ps(wq));
    if (dw) {
      // The sign of t as a double: 1, -1, or +0 at t = 0.
      const __m256d sign = _mm256_add_pd(_mm256_and_pd(_mm256_cmp_pd(t, zero, _CMP_GT_OQ), one),
                                         _mm256_and_pd(_mm256_cmp_pd(t, zero, _CMP_LT_OQ), _mm256_set1_pd(-1.0)));
      const __m256d dn = _mm256_mul_pd(
        sign, _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(1.5), a), a), _mm256_mul_pd(two, a)));
      const __m256d dm = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(-0.5), sign), b), b);
      _mm_storeu_ps(dw + q * kWideLanes, _mm256_cvtpd_ps(_mm256_blendv_pd(_mm256_blendv_pd(zero, dm, mid), dn, near)));
    }
  }
}

// spline_sample_lanes on eight lanes. The products and the one chain of sums per lane
// are those of the thread form, in its k, j, i order, as exact IEEE single operations
// (no fused multiply-add), so the bits are the same. A lane whose x window lies inside
// the grid loads its four x taps at once; the others gather them through the index
// rule. Unused lanes repeat lane 0 and are not written.
template <bool Derivs>
DRAVEL_AVX2 void spline_sample_wide(int xsz, int ysz, int zsz, const float* c, const float* xc, const float* yc,
                                    const float* zc, int bc, const int* ids, int n, float* val, float* xd, float* yd,
                                    float* zd)
{
  alignas(32) float wx[4][kWideLanes], wy[4][kWideLanes], wz[4][kWideLanes];
  alignas(32) float dwx[4][kWideLanes], dwy[4][kWideLanes], dwz[4][kWideLanes];
  float px[kWideLanes], py[kWideLanes], pz[kWideLanes];
  int sx[kWideLanes], sy[kWideLanes], sz[kWideLanes];
  int ix[kWideLanes][4], off[kWideLanes][16], lane_id[kWideLanes];
  int m = 0;
  for (int l = 0; l < n; l++) {
    const int id = ids[l];
    float x, y, z;
    if (!lane_point<Derivs>(xsz, ysz, zsz, c, xc, yc, zc, bc, id, val, xd, yd, zd, x, y, z)) continue;
    px[m] = x;
    py[m] = y;
    pz[m] = z;
    lane_id[m++] = id;
  }
  if (m == 0) return;
  // Unused lanes repeat lane 0.
  for (int l = m; l < kWideLanes; l++) {
    px[l] = px[0];
    py[l] = py[0];
    pz[l] = pz[0];
  }
  for (int h = 0; h < kWideLanes; h += 4) {
    spline_windows4(px + h, &wx[0][h], Derivs ? &dwx[0][h] : nullptr, sx + h);
    spline_windows4(py + h, &wy[0][h], Derivs ? &dwy[0][h] : nullptr, sy + h);
    spline_windows4(pz + h, &wz[0][h], Derivs ? &dwz[0][h] : nullptr, sz + h);
  }
  unsigned int inside = 0;
  const int xy = xsz * ysz;
  for (int l = 0; l < kWideLanes; l++) {
    for (int q = 0; q < 4; q++) ix[l][q] = map_index(sx[l] + q, xsz, bc);
    if (sx[l] >= 0 && sx[l] + 3 < xsz) inside |= 1u << l;
    if (sy[l] >= 0 && sy[l] + 3 < ysz && sz[l] >= 0 && sz[l] + 3 < zsz) {
      // Every index rule leaves an index inside the grid as it is.
      const int o = sz[l] * xy + sy[l] * xsz;
      for (int k = 0; k < 4; k++)
        for (int j = 0; j < 4; j++) off[l][4 * k + j] = o + k * xy + j * xsz;
    }
    else {
      for (int k = 0; k < 4; k++) {
        const int zoff = map_index(sz[l] + k, zsz, bc) * xy;
        for (int j = 0; j < 4; j++) off[l][4 * k + j] = zoff + map_index(sy[l] + j, ysz, bc) * xsz;
      }
    }
  }
  const bool all_inside = inside == (1u << kWideLanes) - 1u;
  __m256 v = _mm256_setzero_ps(), vx = v, vy = v, vz = v;
  __m256 wxi[4], dwxi[4];
  for (int i = 0; i < 4; i++) {
    wxi[i] = _mm256_load_ps(wx[i]);
    if (Derivs) dwxi[i] = _mm256_load_ps(dwx[i]);
  }
  for (int k = 0; k < 4; k++) {
    const __m256 wzk = _mm256_load_ps(wz[k]);
    const __m256 dwzk = Derivs ? _mm256_load_ps(dwz[k]) : wzk;
    for (int j = 0; j < 4; j++) {
      const __m256 wyj = _mm256_load_ps(wy[j]);
      const __m256 dwyj = Derivs ? _mm256_load_ps(dwy[j]) : wyj;
      __m128 r[kWideLanes];
      if (all_inside) {
        for (int l = 0; l < kWideLanes; l++) r[l] = _mm_loadu_ps(c + off[l][4 * k + j] + ix[l][0]);
      }
      else {
        for (int l = 0; l < kWideLanes; l++) {
          const float* row = c + off[l][4 * k + j];
          if (inside & (1u << l)) r[l] = _mm_loadu_ps(row + ix[l][0]);
          else r[l] = _mm_setr_ps(row[ix[l][0]], row[ix[l][1]], row[ix[l][2]], row[ix[l][3]]);
        }
      }
      __m256 g[4];
      taps_across_lanes(r, g);
#pragma GCC unroll 4
      for (int i = 0; i < 4; i++) {
        const __m256 cz = _mm256_mul_ps(g[i], wzk);
        const __m256 czy = _mm256_mul_ps(cz, wyj);
        v = _mm256_add_ps(v, _mm256_mul_ps(czy, wxi[i]));
        if (Derivs) {
          vx = _mm256_add_ps(vx, _mm256_mul_ps(czy, dwxi[i]));
          vy = _mm256_add_ps(vy, _mm256_mul_ps(_mm256_mul_ps(cz, dwyj), wxi[i]));
          vz = _mm256_add_ps(vz, _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(g[i], dwzk), wyj), wxi[i]));
        }
      }
    }
  }
  alignas(32) float ov[kWideLanes], ox[kWideLanes], oy[kWideLanes], oz[kWideLanes];
  _mm256_store_ps(ov, v);
  if (Derivs) {
    _mm256_store_ps(ox, vx);
    _mm256_store_ps(oy, vy);
    _mm256_store_ps(oz, vz);
  }
  for (int l = 0; l < m; l++) {
    const int id = lane_id[l];
    val[id] = ov[l];
    if (Derivs) {
      xd[id] = ox[l];
      yd[id] = oy[l];
      zd[id] = oz[l];
    }
  }
}

#endif

#ifdef DRAVEL_WIDE_LANES
bool avx2_present()
{
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
std::atomic<bool> wide_lanes{avx2_present()};
#endif

// The points ids[0..n), eight at a time where the processor has AVX2, else four.
template <bool Derivs>
void spline_sample_points(int xsz, int ysz, int zsz, const float* c, const float* xc, const float* yc,
                          const float* zc, int bc, const int* ids, int n, float* val, float* xd, float* yd, float* zd)
{
#ifdef DRAVEL_WIDE_LANES
  if (wide_lanes.load(std::memory_order_relaxed)) {
    for (int l = 0; l < n; l += kWideLanes)
      spline_sample_wide<Derivs>(xsz, ysz, zsz, c, xc, yc, zc, bc, ids + l, n - l < kWideLanes ? n - l : kWideLanes,
                                 val, xd, yd, zd);
    return;
  }
#endif
  for (int l = 0; l < n; l += kLanes)
    spline_sample_lanes<Derivs>(xsz, ysz, zsz, c, xc, yc, zc, bc, ids + l, n - l < kLanes ? n - l : kLanes, val, xd,
                                yd, zd);
}

// cubic_spline_deconvolution of nl <= kLineLanes lines of n samples at once, line l
// starting at data[start[l]]: each lane takes the thread form's operations in its order
// (the initial sums are the init_*_sweep_* functions' on the lane's line), so the lanes
// vectorise and their recursions overlap. Unused lanes repeat line 0 and are not stored.
constexpr int kLineLanes = 8;

void deconvolve_lines(float* data, int n, const unsigned int* start, unsigned int step, int nl, int m, int bc)
{
  constexpr int L = kLineLanes;
  float c[512][L];
  for (int i = 0; i < n; i++) {
    for (int l = 0; l < nl; l++) c[i][l] = data[start[l] + unsigned(i) * step];
    for (int l = nl; l < L; l++) c[i][l] = c[i][0];
  }
  const float z = -0.2679492f;
  float s[L], lv[L];
  if (bc == PERIODIC) {
    float zi = z;
    for (int l = 0; l < L; l++) s[l] = c[0][l];
    for (int i = 1; i < m && i < n; i++, zi *= z)
      for (int l = 0; l < L; l++) s[l] += zi * c[n - i][l];
    for (int l = 0; l < L; l++) c[0][l] = m >= n ? float(double(s[l]) / (1.0 - double(zi))) : s[l];
  }
  else if (bc == MIRROR) {
    float zi = z;
    for (int l = 0; l < L; l++) s[l] = c[0][l];
    if (m < n) {
      for (int i = 1; i < m; i++, zi *= z)
        for (int l = 0; l < L; l++) s[l] += zi * c[i][l];
      for (int l = 0; l < L; l++) c[0][l] = s[l];
    }
    else {
      const int p = 2 * n - 2;
      for (int k = 1; k < p; k++, zi *= z)
        for (int l = 0; l < L; l++) s[l] += zi * c[k < n ? k : p - k][l];
      for (int l = 0; l < L; l++) c[0][l] = float(double(s[l]) / (1.0 - double(zi)));
    }
  }
  else {
    float sum = 1.0f, zi = z;
    for (int i = 1; i < m; i++, zi *= z) sum += zi;
    for (int l = 0; l < L; l++) c[0][l] = c[0][l] * sum;
  }
  for (int l = 0; l < L; l++) lv[l] = c[n - 1][l];
  for (int i = 1; i < n; i++)
    for (int l = 0; l < L; l++) c[i][l] = c[i][l] + z * c[i - 1][l];
  if (bc == PERIODIC) {
    float zi = z * z;
    for (int l = 0; l < L; l++) s[l] = z * c[n - 1][l];
    const int last = m < n ? m - 2 : n - 2;
    for (int i = 0; i <= last; i++, zi *= z)
      for (int l = 0; l < L; l++) s[l] += zi * c[i][l];
    const double den = m < n ? double(zi) - 1.0 : double(zi / z) - 1.0;
    for (int l = 0; l < L; l++) c[n - 1][l] = float(double(s[l]) / den);
  }
  else if (bc == MIRROR) {
    const double zd = z;
    for (int l = 0; l < L; l++)
      c[n - 1][l] = float((-zd / (1.0 - zd * zd)) * (2.0 * double(c[n - 1][l]) - double(lv[l])));
  }
  else {
    float sum = 0.0f, zi = z;
    for (int i = 0; i < m; i++, zi *= z) sum += zi;
    for (int l = 0; l < L; l++) c[n - 1][l] = -sum * c[n - 1][l];
  }
  for (int i = n - 2; i >= 0; i--)
    for (int l = 0; l < L; l++) c[i][l] = z * (c[i + 1][l] - c[i][l]);
  for (int i = 0; i < n; i++)
    for (int l = 0; l < nl; l++) data[start[l] + unsigned(i) * step] = float(6.0 * double(c[i][l]));
}

// The ids of the current block below sizeT.
int block_ids(int sizeT, int* ids)
{
  const int first = int(blockIdx.x * blockDim.x);
  int n = 0;
  for (int t = 0; t < int(blockDim.x) && first + t < sizeT; t++) ids[n++] = first + t;
  return n;
}

constexpr int kMaxBlock = 1024;

} // namespace

bool SetWideSplineLanes(bool on)
{
#ifdef DRAVEL_WIDE_LANES
  const bool can = on && avx2_present();
  wide_lanes = can;
  return can;
#else
  (void)on;
  return false;
#endif
}

// Where the processor has SSE4.1 the windows' floor is one instruction rather than a
// library call; floor is exact, so both clones give the same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define DRAVEL_FLOOR_CLONES __attribute__((target_clones("sse4.1", "default")))
#else
#define DRAVEL_FLOOR_CLONES
#endif

// The lines' lanes fill 256-bit vectors where the processor has AVX2; the operations
// are the same IEEE ones either way.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define DRAVEL_LINE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define DRAVEL_LINE_CLONES
#endif

DRAVEL_FLOOR_CLONES
void spline_interpolate_block(int xsz, int ysz, int zsz, const float* spcoef, const float* xcoord,
                              const float* ycoord, const float* zcoord, int sizeT, int bc, float* ima)
{
  int ids[kMaxBlock];
  const int n = block_ids(sizeT, ids);
  spline_sample_points<false>(xsz, ysz, zsz, spcoef, xcoord, ycoord, zcoord, bc, ids, n, ima, nullptr, nullptr,
                              nullptr);
}

DRAVEL_FLOOR_CLONES
void spline_interpolate_block(int xsz, int ysz, int zsz, const float* spcoef, const float* xcoord,
                              const float* ycoord, const float* zcoord, int sizeT, int bc, float* ima, float* xd,
                              float* yd, float* zd)
{
  int ids[kMaxBlock];
  const int n = block_ids(sizeT, ids);
  spline_sample_points<true>(xsz, ysz, zsz, spcoef, xcoord, ycoord, zcoord, bc, ids, n, ima, xd, yd, zd);
}

// The block's share of the listed points, packed into lanes.
DRAVEL_FLOOR_CLONES
void spline_interpolate_at_block(int xsz, int ysz, int zsz, const float* spcoef, const float* xcoord,
                                 const float* ycoord, const float* zcoord, const int* ids, int n, int bc, float* ima)
{
  const int first = int(blockIdx.x * blockDim.x);
  const int end = first + int(blockDim.x) < n ? first + int(blockDim.x) : n;
  if (end > first)
    spline_sample_points<false>(xsz, ysz, zsz, spcoef, xcoord, ycoord, zcoord, bc, ids + first, end - first, ima,
                                nullptr, nullptr, nullptr);
}

// The block's lines in groups of kLineLanes.
DRAVEL_LINE_CLONES
void cubic_spline_deconvolution_block(float* data, unsigned int xsize, unsigned int ysize, unsigned int zsize,
                                      unsigned int dir, unsigned int initn, int bc, int max_id)
{
  if (dir > 2) return;
  const unsigned int n = dir == 0 ? xsize : (dir == 1 ? ysize : zsize);
  if (n < 2 || n > 512) return;
  const unsigned int step = dir == 0 ? 1u : (dir == 1 ? xsize : xsize * ysize);
  const int first = int(blockIdx.x * blockDim.x);
  const int end = first + int(blockDim.x) < max_id ? first + int(blockDim.x) : max_id;
  for (int g = first; g < end; g += kLineLanes) {
    const int nl = end - g < kLineLanes ? end - g : kLineLanes;
    unsigned int start[kLineLanes];
    for (int l = 0; l < nl; l++) {
      const unsigned int uid = unsigned(g + l);
      start[l] = dir == 0 ? uid * xsize : (dir == 1 ? (uid / xsize) * xsize * ysize + uid % xsize : uid);
    }
    deconvolve_lines(data, int(n), start, step, nl, int(initn), bc);
  }
}

// Only the points of non-zero weight are sampled, packed into lanes.
DRAVEL_FLOOR_CLONES
void spline_interpolate_where_block(int xsz, int ysz, int zsz, const float* spcoef, const float* xcoord,
                                    const float* ycoord, const float* zcoord, const float* w, int sizeT, int bc,
                                    float* ima)
{
  int ids[kMaxBlock];
  const int nall = block_ids(sizeT, ids);
  int n = 0;
  for (int l = 0; l < nall; l++) {
    const int id = ids[l];
    if (w[id] == 0.0f) ima[id] = 0.0f;
    else ids[n++] = id;
  }
  spline_sample_points<false>(xsz, ysz, zsz, spcoef, xcoord, ycoord, zcoord, bc, ids, n, ima, nullptr, nullptr,
                              nullptr);
}
#endif

} // namespace DravelKernels

#ifndef __HIPCC__
#include "cuda/hipcpu/hipcpu_blocks.h"
HIPCPU_SAME_FILE_BLOCKS_HERE(static_cast<DravelKernels::SplineValuesKernel>(DravelKernels::linear_interpolate))
HIPCPU_SAME_FILE_BLOCKS_HERE(static_cast<DravelKernels::SplineDerivsKernel>(DravelKernels::linear_interpolate))
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::linear_interpolate_where)
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::linear_interpolate_at)
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::valid_voxels)
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::CopyAndMultiply)
#endif
