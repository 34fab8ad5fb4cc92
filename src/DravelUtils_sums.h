// Sums shared by the parameter updates of DravelUtils (the movement and EC update and the
// long time-constant EC update), so that both score a trial step the same way.
#ifndef DRAVEL_DRAVELUTILS_SUMS_H
#define DRAVEL_DRAVELUTILS_SUMS_H

#include <cstdint>
#include <cstring>
#include "pelvar/volume.h"

namespace DRAVEL {
namespace dravel_utils_sums {

// Sum of squares of dima x mask over the voxels whose mask value is not 0: a NaN of the
// image outside the mask must not reach the cost.
inline double masked_sum_of_squares(const PELVAR::volume<float>& dima, const PELVAR::volume<float>& mask)
{
  const float* d = dima.fbegin();
  const float* m = mask.fbegin();
  const int64_t nv = dima.nvoxels();
  double ss = 0.0;
  for (int64_t v = 0; v < nv; v++) {
    if (m[v] != 0.0f) {
      const float t = d[v] * m[v];
      ss += static_cast<double>(t) * static_cast<double>(t);
    }
  }
  return ss;
}

// Adds the products of nb gathered rows of buf (stride values each, the first n used,
// zero-padded to a multiple of four) to the upper triangle of acc (stride x stride, row
// by row). Each run of four sums of a row stays in registers, the four products taken
// side by side in float and added in double: every element is the sum of its own
// voxel-order walk, bit for bit.
inline void add_block_products(const float* buf, int64_t nb, int64_t n, int64_t stride, double* acc)
{
  typedef float f4 __attribute__((vector_size(16)));
  typedef double d2 __attribute__((vector_size(16)));
  for (int64_t r = 0; r < n; r++) {
    for (int64_t c0 = r / 4 * 4; c0 < n; c0 += 4) {
      double* a = acc + r * stride + c0;
      d2 lo, hi;
      std::memcpy(&lo, a, sizeof(lo));
      std::memcpy(&hi, a + 2, sizeof(hi));
      const float* p = buf;
      for (int64_t b = 0; b < nb; b++, p += stride) {
        f4 x;
        std::memcpy(&x, p + c0, sizeof(x));
        const f4 prod = p[r] * x;
        lo += __builtin_convertvector(__builtin_shufflevector(prod, prod, 0, 1), d2);
        hi += __builtin_convertvector(__builtin_shufflevector(prod, prod, 2, 3), d2);
      }
      std::memcpy(a, &lo, sizeof(lo));
      std::memcpy(a + 2, &hi, sizeof(hi));
    }
  }
}

// Adds the products over the voxels in [v, vend) whose mask value m is not 0 of the n
// columns col to acc as add_block_products does, gathering up to blk voxels at a time
// into buf (blk rows of stride values, the padding zero), in voxel order.
inline void add_masked_products(const float* const* col, const float* m, int64_t v, int64_t vend, int64_t n,
                                int64_t stride, int64_t blk, float* buf, double* acc)
{
  while (v < vend) {
    int64_t nb = 0;
    for (; v < vend && nb < blk; v++) {
      if (m[v] == 0.0f) continue;
      float* row = buf + nb * stride;
      for (int64_t a = 0; a < n; a++) row[a] = col[a][v];
      nb++;
    }
    if (nb == 0) break;
    add_block_products(buf, nb, n, stride, acc);
  }
}

// The products of rows [0, nrows) with columns [0, ncols) of nb gathered rows of buf
// (stride values each, stride a multiple of eight, the padding zero) added to acc as
// add_block_products adds them, eight sums of a row side by side: the same float
// products, each added in double to its own sum in voxel order, so every element equals
// add_block_products' bit for bit. Columns before a row's own may be written too; only
// the upper triangle counts.
#if defined(__x86_64__)
__attribute__((target("avx2"))) inline void add_block_products8(const float* buf, int64_t nb, int64_t nrows,
                                                                int64_t ncols, int64_t stride, double* acc)
{
  typedef float f8 __attribute__((vector_size(32)));
  typedef double d4 __attribute__((vector_size(32)));
  for (int64_t r = 0; r < nrows; r++) {
    for (int64_t c0 = r / 8 * 8; c0 < ncols; c0 += 8) {
      double* a = acc + r * stride + c0;
      d4 lo, hi;
      std::memcpy(&lo, a, sizeof(lo));
      std::memcpy(&hi, a + 4, sizeof(hi));
      const float* p = buf;
      for (int64_t b = 0; b < nb; b++, p += stride) {
        f8 x;
        std::memcpy(&x, p + c0, sizeof(x));
        const f8 prod = p[r] * x;
        lo += __builtin_convertvector(__builtin_shufflevector(prod, prod, 0, 1, 2, 3), d4);
        hi += __builtin_convertvector(__builtin_shufflevector(prod, prod, 4, 5, 6, 7), d4);
      }
      std::memcpy(a, &lo, sizeof(lo));
      std::memcpy(a + 4, &hi, sizeof(hi));
    }
  }
}
#endif

// X'X and X'y of the n columns col and the image y over the voxels in [v, vend) whose
// mask value is not 0, in one walk: y is gathered as column n, so that row r of acc
// (stride values) holds X'X in columns [r, n) and X'y in column n, every element the
// voxel-order sum of add_masked_products and of the plain X'y loop bit for bit. buf
// holds blk rows of stride values; stride is n + 1 rounded up to a multiple of eight.
inline void add_masked_normal_equations(const float* const* col, const float* y, const float* m, int64_t v,
                                        int64_t vend, int64_t n, int64_t stride, int64_t blk, float* buf,
                                        double* acc)
{
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
#endif
  while (v < vend) {
    int64_t nb = 0;
    for (; v < vend && nb < blk; v++) {
      if (m[v] == 0.0f) continue;
      float* row = buf + nb * stride;
      for (int64_t a = 0; a < n; a++) row[a] = col[a][v];
      row[n] = y[v];
      nb++;
    }
    if (nb == 0) break;
#if defined(__x86_64__)
    if (avx2) {
      add_block_products8(buf, nb, n, n + 1, stride, acc);
      continue;
    }
#endif
    add_block_products(buf, nb, n + 1, stride, acc);
  }
}

} // namespace dravel_utils_sums
} // namespace DRAVEL

#endif
