// The weights of a moved mask along rows (see the header).
#define DRAVEL_WRAP_FILE "PostDravelCF.cpp"
#include "PostDravelCF_weights.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace DRAVEL {

MaskShortcut::MaskShortcut(const PELVAR::volume<float>& m)
  : _nx(m.xsize()), _ny(m.ysize()), _nz(m.zsize()), _bx((_nx + B - 1) / B), _by((_ny + B - 1) / B),
    _bz((_nz + B - 1) / B)
{
  const float* d = m.fbegin();
  const int64_t n = m.nvoxels();
  for (int64_t i = 0; i < n && _finite; i++) _finite = std::isfinite(d[i]);
  _usable = _finite && n > 0;
  if (!_usable) return;
  _value.assign(static_cast<size_t>(_bx * _by * _bz), 0.0f);
  for (int64_t c = 0; c < _bz; c++)
    for (int64_t b = 0; b < _by; b++)
      for (int64_t a = 0; a < _bx; a++) {
        const float v0 = d[((c * B) * _ny + b * B) * _nx + a * B];
        bool same = true;
        for (int64_t k = c * B; same && k <= std::min(c * B + B, _nz - 1); k++)
          for (int64_t j = b * B; same && j <= std::min(b * B + B, _ny - 1); j++) {
            const float* row = d + (k * _ny + j) * _nx;
            for (int64_t i = a * B; i <= std::min(a * B + B, _nx - 1); i++)
              if (row[i] != v0) { same = false; break; }
          }
        _value[static_cast<size_t>((c * _by + b) * _bx + a)] =
          same ? v0 : std::numeric_limits<float>::quiet_NaN();
      }
}

namespace {

// The least float f with double(f) >= lo, and the greatest with double(f) <= hi: for
// every float x (NaN included) x >= f says what double(x) >= lo says.
float float_at_least(double lo)
{
  float f = static_cast<float>(lo);
  if (static_cast<double>(f) < lo) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

float float_at_most(double hi)
{
  float f = static_cast<float>(hi);
  if (static_cast<double>(f) > hi) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

#if defined(__x86_64__)
const bool has_avx2 = __builtin_cpu_supports("avx2");

// What one group of eight lanes needs.
struct Lanes
{
  const float* x;
  const float* y;
  const float* z;
  float* w;
  bool xv, yv, zv;
  float xlo, xhi, ylo, yhi, zlo, zhi;
  const MaskShortcut* ms;  // null unless usable
  bool finite;
};

// ifloorf in lanes: the truncation, one less where it lies above p. Lanes beyond the
// int32 range come out outside every grid.
__attribute__((target("avx2"))) inline __m256i floor8(__m256 p)
{
  const __m256i t = _mm256_cvttps_epi32(p);
  return _mm256_add_epi32(t, _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(t), p, _CMP_GT_OQ)));
}

__attribute__((target("avx2"))) inline __m256 within8(__m256 v, bool valid, float lo, float hi)
{
  if (valid) return _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  return _mm256_and_ps(_mm256_cmp_ps(v, _mm256_set1_ps(lo), _CMP_GE_OQ),
                       _mm256_cmp_ps(v, _mm256_set1_ps(hi), _CMP_LE_OQ));
}

// The points i .. i + 7: the weight of each one decided here into w (0 outside a finite
// mask, the block's value where the shortcut knows the sample); the bits of those still
// to be sampled and of those inside into *need and *in.
__attribute__((target("avx2"))) void decide8(const Lanes& L, int64_t i, int* need, int* in)
{
  const __m256 vx = _mm256_loadu_ps(L.x + i), vy = _mm256_loadu_ps(L.y + i), vz = _mm256_loadu_ps(L.z + i);
  const __m256 inside = _mm256_and_ps(_mm256_and_ps(within8(vx, L.xv, L.xlo, L.xhi), within8(vy, L.yv, L.ylo, L.yhi)),
                                      within8(vz, L.zv, L.zlo, L.zhi));
  __m256 known = _mm256_setzero_ps(), wv = _mm256_setzero_ps();
  if (L.ms) {
    const MaskShortcut& ms = *L.ms;
    const __m256i m1 = _mm256_set1_epi32(-1);
    const __m256i ix = floor8(vx), iy = floor8(vy), iz = floor8(vz);
    // 0 <= i < n - 1 on each axis.
    const __m256i lx = _mm256_set1_epi32(static_cast<int>(ms.nx() - 1));
    const __m256i ly = _mm256_set1_epi32(static_cast<int>(ms.ny() - 1));
    const __m256i lz = _mm256_set1_epi32(static_cast<int>(ms.nz() - 1));
    const __m256i cell = _mm256_and_si256(
      _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi32(ix, m1), _mm256_cmpgt_epi32(lx, ix)),
                       _mm256_and_si256(_mm256_cmpgt_epi32(iy, m1), _mm256_cmpgt_epi32(ly, iy))),
      _mm256_and_si256(_mm256_cmpgt_epi32(iz, m1), _mm256_cmpgt_epi32(lz, iz)));
    static_assert(MaskShortcut::B == 4, "the block index shifts by 2");
    const __m256i q = _mm256_and_si256(
      cell, _mm256_add_epi32(
              _mm256_mullo_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(iz, 2),
                                                                     _mm256_set1_epi32(static_cast<int>(ms.by()))),
                                                  _mm256_srli_epi32(iy, 2)),
                                 _mm256_set1_epi32(static_cast<int>(ms.bx()))),
              _mm256_srli_epi32(ix, 2)));
    const __m256 nan = _mm256_set1_ps(std::numeric_limits<float>::quiet_NaN());
    const __m256 u = _mm256_mask_i32gather_ps(nan, ms.values(), q, _mm256_castsi256_ps(cell), 4);
    known = _mm256_and_ps(_mm256_cmp_ps(u, u, _CMP_ORD_Q), inside);
    wv = _mm256_and_ps(u, known);
  }
  _mm256_storeu_ps(L.w + i, wv);
  const __m256 todo = L.finite ? _mm256_andnot_ps(known, inside) : _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  *need = _mm256_movemask_ps(todo);
  *in = _mm256_movemask_ps(inside);
}
#endif

} // namespace

MovedMaskWeights::MovedMaskWeights(const PELVAR::volume<float>& f, const PELVAR::volume<float>& msk,
                                   const MaskShortcut& ms)
  : _msk(msk), _ms(ms), _mts(msk, _ep)
{
  _xv = _ep.xvalid(f);
  _yv = _ep.yvalid(f);
  _zv = _ep.zvalid(f);
  _xhi = static_cast<double>(f.xsize() - 1) + tol;
  _yhi = static_cast<double>(f.ysize() - 1) + tol;
  _zhi = static_cast<double>(f.zsize() - 1) + tol;
  _xlo_f = _ylo_f = _zlo_f = float_at_least(-tol);
  _xhi_f = float_at_most(_xhi);
  _yhi_f = float_at_most(_yhi);
  _zhi_f = float_at_most(_zhi);
  _mtri = msk.getinterpolationmethod() == PELVAR::trilinear;
  _lanes = false;
#if defined(__x86_64__)
  // Block and voxel indices are 32-bit in the lanes.
  _lanes = has_avx2 && _mtri && msk.nvoxels() < (int64_t(1) << 31);
#endif
}

float MovedMaskWeights::one(float x, float y, float z) const
{
  const double dx = x, dy = y, dz = z;
  const double lo = -tol;
  const bool inside = (_xv || (dx >= lo && dx <= _xhi)) && (_yv || (dy >= lo && dy <= _yhi)) &&
                      (_zv || (dz >= lo && dz <= _zhi));
  // A finite mask value times 0 is 0, so outside the grid it need not be sampled.
  if (!inside && _ms.finite()) return 0.0f;
  float mv;
  if (!(_mtri && _ms.known(x, y, z, &mv))) mv = _mtri ? _mts.value(x, y, z) : _msk.interpolate(x, y, z, _ep);
  return mv * (inside ? 1.0f : 0.0f);
}

void MovedMaskWeights::row_scalar(const float* x, const float* y, const float* z, int64_t n, float* w) const
{
  for (int64_t i = 0; i < n; i++) w[i] = one(x[i], y[i], z[i]);
}

void MovedMaskWeights::row(const float* x, const float* y, const float* z, int64_t n, float* w) const
{
  if (!_lanes) {
    row_scalar(x, y, z, n, w);
    return;
  }
#if defined(__x86_64__)
  const Lanes L{x, y, z, w, _xv, _yv, _zv, _xlo_f, _xhi_f, _ylo_f, _yhi_f, _zlo_f, _zhi_f,
                _ms.usable() ? &_ms : nullptr, _ms.finite()};
  // In blocks: the lanes decide what they can, then the points left are sampled
  // together (the sampler's values are those of its single samples).
  constexpr int64_t C = 64;
  float px[C], py[C], pz[C], pv[C], scale[C];
  int64_t at[C];
  const int64_t n8 = n & ~int64_t(7);
  for (int64_t i0 = 0; i0 < n8; i0 += C) {
    const int64_t top = std::min(n8, i0 + C);
    int m = 0;
    for (int64_t i = i0; i < top; i += 8) {
      int need, in;
      decide8(L, i, &need, &in);
      for (; need; need &= need - 1) {
        const int l = __builtin_ctz(static_cast<unsigned int>(need));
        px[m] = x[i + l];
        py[m] = y[i + l];
        pz[m] = z[i + l];
        scale[m] = (in >> l) & 1 ? 1.0f : 0.0f;
        at[m] = i + l;
        m++;
      }
    }
    if (m > 0) {
      _mts.values(px, py, pz, m, pv);
      for (int q = 0; q < m; q++) w[at[q]] = pv[q] * scale[q];
    }
  }
  for (int64_t i = n8; i < n; i++) w[i] = one(x[i], y[i], z[i]);
#endif
}

} // namespace DRAVEL
