// Batched small-matrix kernels: Householder QR with its solve, normal-equation
// products and the B-spline weight matrices of image columns.
#include <cmath>

#include "cuda/DravelMatrixKernels.h"

namespace TRELO {

__device__ float wgt_at(float x)
{
  const double a = std::fabs(static_cast<double>(x));
  double w = 0.0;
  if (a < 1.0) w = 2.0 / 3.0 + 0.5 * a * a * (a - 2.0);
  else if (a < 2.0) w = (2.0 - a) * (2.0 - a) * (2.0 - a) / 6.0;
  return static_cast<float>(w);
}

__device__ void M_eq_M(float* dM, const float* sM, unsigned int m, unsigned int n, unsigned int nt, unsigned int id)
{
  for (unsigned int i = id; i < m; i += nt)
    for (unsigned int j = 0; j < n; j++) dM[rf_indx(i, j, m, n)] = sM[rf_indx(i, j, m, n)];
}

__device__ void set_to_identity(float* M, unsigned int m, unsigned int nt, unsigned int id)
{
  for (unsigned int i = id; i < m; i += nt)
    for (unsigned int j = 0; j < m; j++) M[rf_indx(i, j, m, m)] = (i == j) ? 1.0f : 0.0f;
}

// The norm of column j from row j down, by a tree over the threads; signed so that
// adding it to the pivot cannot cancel.
__device__ float get_alfa(const float* M, unsigned int m, unsigned int n, unsigned int j, unsigned int nt,
                          unsigned int id, float* scr)
{
  scr[id] = 0.0f;
  for (unsigned int i = j + id; i < m; i += nt) scr[id] += sqr(M[rf_indx(i, j, m, n)]);
  __syncthreads();
  const unsigned int npt = is_pow_of_two(nt) ? nt : next_pow_of_two(nt);
  unsigned int s = npt / 2;
  if (id < s && id + s < nt) scr[id] += scr[id + s];
  __syncthreads();
  for (s >>= 1; s > 0; s >>= 1) {
    if (id < s) scr[id] += scr[id + s];
    __syncthreads();
  }
  float alfa = std::sqrt(scr[0]);
  alfa = (M[rf_indx(j, j, m, n)] > 0.0f) ? alfa : -alfa;
  // scr is the start of v: nobody writes v before everybody has read the sum.
  __syncthreads();
  return alfa;
}

__device__ void get_v(const float* M, unsigned int m, unsigned int n, unsigned int j, float alfa, unsigned int nt,
                      unsigned int id, float* v)
{
  for (unsigned int i = j + id; i < m; i += nt) v[i] = M[rf_indx(i, j, m, n)];
  __syncthreads();
  // The pivot is read from M, not from v[j], which its own thread changes below while
  // other threads may still be about to read it.
  const float pivot = M[rf_indx(j, j, m, n)];
  const float norm_v = static_cast<float>(
      std::sqrt(2.0 * double(alfa) * double(alfa) + 2.0 * double(pivot) * double(alfa)));
  for (unsigned int i = j + id; i < m; i += nt) {
    if (i == j) v[i] += alfa;
    v[i] /= norm_v;
  }
  __syncthreads();
}

__device__ void two_x_vt_x_R(const float* R, unsigned int m, unsigned int n, unsigned int j, unsigned int nt,
                             unsigned int id, const float* v, float* twovtR)
{
  for (unsigned int i = id; i < j; i += nt) twovtR[i] = 0.0f;
  __syncthreads();
  for (unsigned int i = j + id; i < n; i += nt) {
    float s = 0.0f;
    for (unsigned int ii = j; ii < m; ii++) s += v[ii] * R[rf_indx(ii, i, m, n)];
    twovtR[i] = static_cast<float>(2.0 * double(s));
  }
  __syncthreads();
}

__device__ void R_minus_v_x_wt(unsigned int m, unsigned int n, unsigned int j, unsigned int nt, unsigned int id,
                               const float* v, const float* w, float* R)
{
  for (unsigned int i = j + id; i < m; i += nt)
    for (unsigned int jj = j; jj < n; jj++) R[rf_indx(i, jj, m, n)] = std::fma(-v[i], w[jj], R[rf_indx(i, jj, m, n)]);
  __syncthreads();
}

__device__ void two_x_vt_x_Qt(const float* Qt, unsigned int m, unsigned int n, unsigned int j, unsigned int nt,
                              unsigned int id, const float* v, float* twovtQt)
{
  for (unsigned int i = id; i < m; i += nt) {
    float s = 0.0f;
    for (unsigned int ii = j; ii < m; ii++) s += v[ii] * Qt[rf_indx(ii, i, m, n)];
    twovtQt[i] = static_cast<float>(2.0 * double(s));
  }
  __syncthreads();
}

__device__ void Qt_minus_v_x_wt(unsigned int m, unsigned int n, unsigned int j, unsigned int nt, unsigned int id,
                                const float* v, const float* w, float* Qt)
{
  for (unsigned int i = j + id; i < m; i += nt)
    for (unsigned int jj = 0; jj < m; jj++) Qt[rf_indx(i, jj, m, n)] -= v[i] * w[jj];
  __syncthreads();
}

__device__ void qr_single(const float* K, unsigned int m, unsigned int n, float* v, float* w, unsigned int id,
                          unsigned int nt, float* Qt, float* R)
{
  M_eq_M(R, K, m, n, nt, id);
  set_to_identity(Qt, m, nt, id);
  __syncthreads();
  const unsigned int nsteps = min(m - 1, n);
  for (unsigned int j = 0; j < nsteps; j++) {
    const float alfa = get_alfa(R, m, n, j, nt, id, v);
    get_v(R, m, n, j, alfa, nt, id, v);
    two_x_vt_x_R(R, m, n, j, nt, id, v, w);
    R_minus_v_x_wt(m, n, j, nt, id, v, w, R);
    two_x_vt_x_Qt(Qt, m, m, j, nt, id, v, w);
    Qt_minus_v_x_wt(m, m, j, nt, id, v, w, Qt);
  }
}

// w[i] = 2 v'M(:, i) over rows j..m-1 for columns i0 <= i < i1 of M (column stride m),
// four columns at a time: independent sums, each in row order as two_x_vt_x_R has it.
__device__ void two_x_vt_x_cols(const float* M, unsigned int m, unsigned int j, unsigned int i0, unsigned int i1,
                                const float* v, float* w)
{
  unsigned int i = i0;
  for (; i + 4 <= i1; i += 4) {
    const float* c0 = M + rf_indx(0, i, m, m);
    const float* c1 = c0 + m;
    const float* c2 = c1 + m;
    const float* c3 = c2 + m;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (unsigned int ii = j; ii < m; ii++) {
      const float vv = v[ii];
      s0 += vv * c0[ii];
      s1 += vv * c1[ii];
      s2 += vv * c2[ii];
      s3 += vv * c3[ii];
    }
    w[i] = static_cast<float>(2.0 * double(s0));
    w[i + 1] = static_cast<float>(2.0 * double(s1));
    w[i + 2] = static_cast<float>(2.0 * double(s2));
    w[i + 3] = static_cast<float>(2.0 * double(s3));
  }
  for (; i < i1; i++) {
    float sum = 0.0f;
    for (unsigned int ii = j; ii < m; ii++) sum += v[ii] * M[rf_indx(ii, i, m, m)];
    w[i] = static_cast<float>(2.0 * double(sum));
  }
}

// qr_single's operations for nt threads done by one caller: each stretch between two
// barriers becomes one loop over the threads' work in thread order, so the results
// are those of the threaded form bit for bit (the norm keeps its per-thread partial
// sums and tree). On the stand-in a block's threads take turns on one host thread
// anyway, and this saves a context switch per thread and barrier.
__device__ void qr_single_serial(const float* K, unsigned int m, unsigned int n, float* v, float* w, unsigned int nt,
                                 float* Qt, float* R)
{
  for (unsigned int i = 0; i < m * n; i++) R[i] = K[i];
  for (unsigned int jj = 0; jj < m; jj++)
    for (unsigned int i = 0; i < m; i++) Qt[rf_indx(i, jj, m, m)] = (i == jj) ? 1.0f : 0.0f;
  const unsigned int npt = is_pow_of_two(nt) ? nt : next_pow_of_two(nt);
  const unsigned int nsteps = min(m - 1, n);
  for (unsigned int j = 0; j < nsteps; j++) {
    float* scr = v;
    for (unsigned int id = 0; id < nt; id++) {
      scr[id] = 0.0f;
      for (unsigned int i = j + id; i < m; i += nt) scr[id] += sqr(R[rf_indx(i, j, m, n)]);
    }
    unsigned int s = npt / 2;
    for (unsigned int id = 0; id < s && id + s < nt; id++) scr[id] += scr[id + s];
    for (s >>= 1; s > 0; s >>= 1)
      for (unsigned int id = 0; id < s; id++) scr[id] += scr[id + s];
    float alfa = std::sqrt(scr[0]);
    alfa = (R[rf_indx(j, j, m, n)] > 0.0f) ? alfa : -alfa;

    for (unsigned int i = j; i < m; i++) v[i] = R[rf_indx(i, j, m, n)];
    const float pivot = R[rf_indx(j, j, m, n)];
    const float norm_v = static_cast<float>(
        std::sqrt(2.0 * double(alfa) * double(alfa) + 2.0 * double(pivot) * double(alfa)));
    v[j] += alfa;
    for (unsigned int i = j; i < m; i++) v[i] /= norm_v;

    for (unsigned int i = 0; i < j; i++) w[i] = 0.0f;
    two_x_vt_x_cols(R, m, j, j, n, v, w);
    for (unsigned int jj = j; jj < n; jj++)
      for (unsigned int i = j; i < m; i++) R[rf_indx(i, jj, m, n)] = std::fma(-v[i], w[jj], R[rf_indx(i, jj, m, n)]);

    two_x_vt_x_cols(Qt, m, j, 0, m, v, w);
    for (unsigned int jj = 0; jj < m; jj++)
      for (unsigned int i = j; i < m; i++) Qt[rf_indx(i, jj, m, m)] -= v[i] * w[jj];
  }
}

__device__ void M_times_v(const float* M, const float* v, unsigned int m, unsigned int n, float* Mv)
{
  for (unsigned int i = 0; i < n; i++) {
    float s = 0.0f;
    for (unsigned int j = 0; j < m; j++) s += M[rf_indx(i, j, m, m)] * v[j];
    Mv[i] = s;
  }
}

__device__ void back_substitute(const float* R, unsigned int m, unsigned int n, float* v)
{
  for (int i = int(n) - 1; i >= 0; i--) {
    float tmp = v[i];
    for (int j = int(n) - 1; j > i; j--) tmp -= R[rf_indx(unsigned(i), unsigned(j), m, n)] * v[j];
    v[i] = tmp / R[rf_indx(unsigned(i), unsigned(i), m, n)];
  }
}

__device__ void solve_single(const float* Qt, const float* R, const float* y, unsigned int m, unsigned int n,
                             float* y_hat)
{
  M_times_v(Qt, y, m, n, y_hat);
  back_substitute(R, m, n, y_hat);
}

__device__ void rf_KtK_one_mat(const float* K, unsigned int m, unsigned int n, const float* StS, float lambda,
                               unsigned int idr, unsigned int idc, unsigned int ntr, unsigned int ntc, float* KtK)
{
  const bool add_sts = StS != nullptr && lambda != 0.0f;
  for (unsigned int r = idr; r < n; r += ntr) {
    const float* kr = K + rf_indx(0, r, m, n);
    unsigned int c = idc;
    // Four of the thread's columns at a time: four independent sums, each in the
    // order of the one-column loop below, so the same numbers come out faster.
    for (; c + 3 * ntc < n; c += 4 * ntc) {
      const float* k0 = K + rf_indx(0, c, m, n);
      const float* k1 = K + rf_indx(0, c + ntc, m, n);
      const float* k2 = K + rf_indx(0, c + 2 * ntc, m, n);
      const float* k3 = K + rf_indx(0, c + 3 * ntc, m, n);
      float v0 = 0.0f, v1 = 0.0f, v2 = 0.0f, v3 = 0.0f;
      for (unsigned int jj = 0; jj < m; jj++) {
        const float a = kr[jj];
        v0 += a * k0[jj];
        v1 += a * k1[jj];
        v2 += a * k2[jj];
        v3 += a * k3[jj];
      }
      if (add_sts) {
        v0 += StS[rf_indx(r, c, n, n)];
        v1 += StS[rf_indx(r, c + ntc, n, n)];
        v2 += StS[rf_indx(r, c + 2 * ntc, n, n)];
        v3 += StS[rf_indx(r, c + 3 * ntc, n, n)];
      }
      KtK[rf_indx(r, c, n, n)] = v0;
      KtK[rf_indx(r, c + ntc, n, n)] = v1;
      KtK[rf_indx(r, c + 2 * ntc, n, n)] = v2;
      KtK[rf_indx(r, c + 3 * ntc, n, n)] = v3;
    }
    for (; c < n; c += ntc) {
      float val = 0.0f;
      for (unsigned int jj = 0; jj < m; jj++) val += K[rf_indx(jj, r, m, n)] * K[rf_indx(jj, c, m, n)];
      if (add_sts) val += StS[rf_indx(r, c, n, n)];
      KtK[rf_indx(r, c, n, n)] = val;
    }
  }
}

__device__ void cf_KtK_one_mat(const float* K, unsigned int m, unsigned int n, const float* StS, float lambda,
                               unsigned int idr, unsigned int idc, unsigned int ntr, unsigned int ntc, float* KtK)
{
  for (unsigned int r = idr; r < n; r += ntr) {
    for (unsigned int c = idc; c < n; c += ntc) {
      float val = 0.0f;
      for (unsigned int jj = 0; jj < m; jj++) val += K[cf_indx(jj, r, m, n)] * K[cf_indx(jj, c, m, n)];
      if (StS != nullptr && lambda != 0.0f) val += StS[cf_indx(r, c, n, n)];
      KtK[rf_indx(r, c, n, n)] = val;
    }
  }
}

__device__ void Kty_one_mat(const float* K, const float* y, unsigned int m, unsigned int n, unsigned int id,
                            unsigned int ntr, float* Kty)
{
  for (unsigned int r = id; r < n; r += ntr) {
    float s = 0.0f;
    for (unsigned int c = 0; c < m; c++) s += K[cf_indx(c, r, m, n)] * y[c];
    Kty[r] = s;
  }
}

// Row r: the weights with which the coefficients of grid positions 0..mn-1 combine
// into the value at sample r; weights of coefficients beyond the grid go to its ends.
__device__ void Wir_one_mat(const float* zcoord, unsigned int zstep, unsigned int mn, unsigned int id,
                            unsigned int ntr, float* Wir)
{
  const int n = int(mn);
  for (unsigned int r = id; r < mn; r += ntr) {
    for (unsigned int c = 0; c < mn; c++) Wir[rf_indx(r, c, mn, mn)] = 0.0f;
    const float z = zcoord[r * zstep];
    if (!(z >= 0.0f && z <= float(n - 1))) continue;  // NaN included
    const int iz = int(z);
    for (int c = iz - 2; c <= iz + 2; c++) {
      const int cc = min(max(c, 0), n - 1);
      Wir[rf_indx(r, unsigned(cc), mn, mn)] += wgt_at(z - float(c));
    }
  }
}

__device__ void Wirty_one_mat(const float* y, const float* Wir, unsigned int zstep, unsigned int mn, unsigned int id,
                              unsigned int ntr, float* Wirty)
{
  for (unsigned int r = id; r < mn; r += ntr) {
    float s = 0.0f;
    for (unsigned int c = 0; c < mn; c++) s += Wir[rf_indx(c, r, mn, mn)] * y[c * zstep];
    Wirty[r] = s;
  }
}

__device__ void Atb_one_mat(const float* A, const float* b, unsigned int m, unsigned int n, unsigned int id,
                            unsigned int ntr, float* Atb)
{
  for (unsigned int c = id; c < n; c += ntr) {
    float s = 0.0f;
    for (unsigned int r = 0; r < m; r++) s += A[rf_indx(r, c, m, n)] * b[r];
    Atb[c] = s;
  }
}

__device__ void Ab_one_mat(const float* A, const float* b, unsigned int m, unsigned int n, unsigned int id,
                           unsigned int ntr, float* Ab)
{
  for (unsigned int r = id; r < m; r += ntr) {
    float s = 0.0f;
    for (unsigned int c = 0; c < n; c++) s += A[rf_indx(r, c, m, n)] * b[c];
    Ab[r] = s;
  }
}

} // namespace TRELO

namespace DravelMatrixKernels {

__global__ void QR(const float* K, unsigned int m, unsigned int n, unsigned int nmat, float* Qt, float* R)
{
  HIP_DYNAMIC_SHARED(float, scratch);
  if (blockIdx.x >= nmat || threadIdx.x >= m) return;
  const unsigned int id = threadIdx.x;
  const unsigned int nt = TRELO::min(m, unsigned(blockDim.x));
  const size_t k = blockIdx.x;
  float* v = scratch;
  float* w = v + m;
#ifdef __HIPCC__
  TRELO::qr_single(K + k * m * n, m, n, v, w, id, nt, Qt + k * m * m, R + k * m * n);
#else
  if (id == 0 && !TRELO::qr_single_sparse(K + k * m * n, m, n, v, w, nt, Qt + k * m * m, R + k * m * n))
    TRELO::qr_single_serial(K + k * m * n, m, n, v, w, nt, Qt + k * m * m, R + k * m * n);
#endif
}

__global__ void Solve(const float* Qt, const float* R, const float* y, unsigned int m, unsigned int n,
                      unsigned int nmat, float* y_hat)
{
  const unsigned int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= nmat) return;
  const size_t k = id;
  TRELO::solve_single(Qt + k * m * m, R + k * m * n, y + k * m, m, n, y_hat + k * n);
}

__global__ void KtK(const float* K, unsigned int m, unsigned int n, unsigned int nmat, const float* StS, float lambda,
                    bool rf, float* KtK)
{
  if (blockIdx.x >= nmat) return;
  const size_t k = blockIdx.x;
  if (rf)
    TRELO::rf_KtK_one_mat(K + k * m * n, m, n, StS, lambda, threadIdx.x, threadIdx.y, blockDim.x, blockDim.y,
                          KtK + k * n * n);
  else
    TRELO::cf_KtK_one_mat(K + k * m * n, m, n, StS, lambda, threadIdx.x, threadIdx.y, blockDim.x, blockDim.y,
                          KtK + k * n * n);
}

__global__ void Kty(const float* K, const float* y, unsigned int m, unsigned int n, unsigned int nmat, float* Kty)
{
  if (blockIdx.x >= nmat) return;
  const size_t k = blockIdx.x;
  TRELO::Kty_one_mat(K + k * m * n, y + k * m, m, n, threadIdx.x, blockDim.x, Kty + k * n);
}

__global__ void Wir(const float* zcoord, unsigned int xsz, unsigned int ysz, unsigned int zsz, unsigned int nmat,
                    unsigned int xzp, float* Wir)
{
  if (blockIdx.x >= nmat) return;
  const size_t x = blockIdx.x;
  TRELO::Wir_one_mat(zcoord + x + size_t(xzp) * xsz, xsz * ysz, zsz, threadIdx.x, blockDim.x,
                     Wir + x * zsz * zsz);
}

__global__ void Wirty(const float* y, const float* Wir, unsigned int xsz, unsigned int ysz, unsigned int zsz,
                      unsigned int nmat, unsigned int xzp, float* Wirty)
{
  if (blockIdx.x >= nmat) return;
  const size_t x = blockIdx.x;
  TRELO::Wirty_one_mat(y + x + size_t(xzp) * xsz, Wir + x * zsz * zsz, xsz * ysz, zsz, threadIdx.x, blockDim.x,
                       Wirty + x * zsz);
}

__global__ void Atb(const float* A, const float* b, unsigned int m, unsigned int n, unsigned int nmat,
                    unsigned int nvec, float* Atb)
{
  if (blockIdx.x >= nvec || (nmat != 1 && nmat != nvec)) return;
  const size_t k = blockIdx.x;
  const float* Ak = (nmat == 1) ? A : A + k * m * n;
  TRELO::Atb_one_mat(Ak, b + k * m, m, n, threadIdx.x, blockDim.x, Atb + k * n);
}

__global__ void Ab(const float* A, const float* b, unsigned int m, unsigned int n, unsigned int nmat,
                   unsigned int nvec, float* Ab)
{
  if (blockIdx.x >= nvec || (nmat != 1 && nmat != nvec)) return;
  const size_t k = blockIdx.x;
  const float* Ak = (nmat == 1) ? A : A + k * m * n;
  TRELO::Ab_one_mat(Ak, b + k * n, m, n, threadIdx.x, blockDim.x, Ab + k * m);
}

__global__ void DiagwA(const float* w, const float* A, unsigned int m, unsigned int n, unsigned int nvec, float* wA)
{
  if (blockIdx.x >= nvec) return;
  const size_t k = blockIdx.x;
  // The block's threads stride over the rows, so m is not bound by the block size.
  for (unsigned int row = threadIdx.x; row < m; row += blockDim.x) {
    const float wgt = w[k * m + row];
    for (unsigned int c = 0; c < n; c++)
      wA[k * m * n + TRELO::rf_indx(row, c, m, n)] = A[TRELO::rf_indx(row, c, m, n)] * wgt;
  }
}

__global__ void ReplaceEntries(const unsigned int* old_pos, const unsigned int* old_cnt, const unsigned int* pos,
                               const float* val, const unsigned int* cnt, unsigned int cap, unsigned int mn,
                               unsigned int nmat, float* M)
{
  if (blockIdx.x >= nmat || threadIdx.x != 0) return;
  const size_t k = blockIdx.x;
  float* Mk = M + k * mn;
  const unsigned int* op = old_pos + k * cap;
  const unsigned int* p = pos + k * cap;
  const float* v = val + k * cap;
  for (unsigned int e = 0; e < old_cnt[k]; e++) Mk[op[e]] = 0.0f;
  for (unsigned int e = 0; e < cnt[k]; e++) Mk[p[e]] = v[e];
}

} // namespace DravelMatrixKernels

#ifndef __HIPCC__
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace DravelMatrixKernels {

namespace {
// Appends the positions of the row's entries other than +-0 to nz; false as soon as
// one of them is not finite. Eight entries at a time are first tested, by their bits,
// for all being +-0, which most of a K row is.
bool append_nonzeros(const float* row, unsigned int n, std::vector<unsigned int>& nz)
{
  unsigned int r = 0;
  for (; r + 8 <= n; r += 8) {
    uint32_t any = 0;
    for (unsigned int q = 0; q < 8; q++) {
      uint32_t u;
      std::memcpy(&u, row + r + q, sizeof u);
      any |= u & 0x7fffffffu;
    }
    if (any == 0) continue;
    for (unsigned int q = r; q < r + 8; q++) {
      const float x = row[q];
      if (x == 0.0f) continue;
      if (!std::isfinite(x)) return false;
      nz.push_back(q);
    }
  }
  for (; r < n; r++) {
    const float x = row[r];
    if (x == 0.0f) continue;
    if (!std::isfinite(x)) return false;
    nz.push_back(r);
  }
  return true;
}
} // namespace

// K'K of the block's matrix with K row after row: each element is the kernel's sum
// over jj in its order, K(jj, r) K(jj, c) added to a float that starts at 0 and StS
// added last, but all n x n sums advance together one row of K at a time, along the
// row, where the kernel's threads walk each pair of columns down K. Column-first K
// runs thread by thread.
void KtK_block(const float* K, unsigned int m, unsigned int n, unsigned int nmat, const float* StS, float lambda,
               bool rf, float* KtK)
{
  if (blockIdx.x >= nmat) return;
  const size_t k = blockIdx.x;
  const float* Kk = K + k * m * n;
  float* out = KtK + k * n * n;
  if (rf) {
    for (unsigned int y = 0; y < blockDim.y; y++)
      for (unsigned int x = 0; x < blockDim.x; x++)
        TRELO::rf_KtK_one_mat(Kk, m, n, StS, lambda, x, y, blockDim.x, blockDim.y, out);
    return;
  }
  thread_local std::vector<float> acc;
  thread_local std::vector<unsigned int> nz, row_end;
  acc.assign(size_t(n) * n, 0.0f);
  // One pass finds every row's non-zero entries and whether all of K is finite.
  nz.clear();
  row_end.clear();
  bool finite = true;
  for (unsigned int jj = 0; jj < m && finite; jj++) {
    finite = append_nonzeros(Kk + size_t(jj) * n, n, nz);
    row_end.push_back(static_cast<unsigned int>(nz.size()));
  }
  for (unsigned int jj = 0; jj < m; jj++) {
    const float* row = Kk + size_t(jj) * n;
    if (finite) {
      // A product with a zero factor and a finite other is +-0, and a sum that starts
      // at +0 never becomes -0, so adding it changes no bit: only the row's non-zero
      // entries are paired (K has two or so per row).
      const unsigned int* b = nz.data() + (jj == 0 ? 0 : row_end[jj - 1]);
      const unsigned int* e = nz.data() + row_end[jj];
      for (const unsigned int* pr = b; pr != e; pr++) {
        const unsigned int r = *pr;
        float* ar = acc.data() + size_t(r) * n;
        for (const unsigned int* pc = b; pc != e; pc++) ar[*pc] += row[r] * row[*pc];
      }
      continue;
    }
    for (unsigned int r = 0; r < n; r++) {
      const float a = row[r];
      float* ar = acc.data() + size_t(r) * n;
      for (unsigned int c = 0; c < n; c++) ar[c] += a * row[c];
    }
  }
  const bool add_sts = StS != nullptr && lambda != 0.0f;
  for (unsigned int r = 0; r < n; r++)
    for (unsigned int c = 0; c < n; c++) {
      float val = acc[size_t(r) * n + c];
      if (add_sts) val += StS[TRELO::cf_indx(r, c, n, n)];
      out[TRELO::rf_indx(r, c, n, n)] = val;
    }
}

namespace {
// v[i] += a[i] * s and v[i] -= a[i] * s, element by element: with the arrays apart the
// compiler puts several i in one register, each rounding as the scalar code does.
void add_scaled(float* __restrict__ v, const float* __restrict__ a, float s, unsigned int n)
{
  for (unsigned int i = 0; i < n; i++) v[i] += a[i] * s;
}
void subtract_scaled(float* __restrict__ v, const float* __restrict__ a, float s, unsigned int n)
{
  for (unsigned int i = 0; i < n; i++) v[i] -= a[i] * s;
}
} // namespace

void QR_block(const float* K, unsigned int m, unsigned int n, unsigned int nmat, float* Qt, float* R)
{
  if (blockIdx.x >= nmat || m == 0) return;
  const unsigned int nt = TRELO::min(m, unsigned(blockDim.x));
  const size_t k = blockIdx.x;
  thread_local std::vector<float> scratch;
  scratch.assign(size_t(m) + std::max(m, n), std::numeric_limits<float>::quiet_NaN());
  float* v = scratch.data();
  float* w = v + m;
  if (!TRELO::qr_single_sparse(K + k * m * n, m, n, v, w, nt, Qt + k * m * m, R + k * m * n))
    TRELO::qr_single_serial(K + k * m * n, m, n, v, w, nt, Qt + k * m * m, R + k * m * n);
}

// The block's threads' matrices one after the other. Qt*y runs down the columns of
// Qt, each entry still summed over j in ascending order; the back substitution
// subtracts column j of R from every row above it once y_hat[j] is known, so each
// row still takes its terms from the last column down, as solve_single has them.
void Solve_block(const float* Qt, const float* R, const float* y, unsigned int m, unsigned int n, unsigned int nmat,
                 float* y_hat)
{
  // Threads differing only in y or z repeat the same solve.
  for (unsigned int x = 0; x < blockDim.x; x++) {
    const size_t k = size_t(blockIdx.x) * blockDim.x + x;
    if (k >= nmat) return;
    const float* Q = Qt + k * m * m;
    const float* Rk = R + k * m * n;
    const float* yk = y + k * m;
    float* v = y_hat + k * n;
    for (unsigned int i = 0; i < n; i++) v[i] = 0.0f;
    for (unsigned int j = 0; j < m; j++) add_scaled(v, Q + size_t(j) * m, yk[j], n);
    for (int j = int(n) - 1; j >= 0; j--) {
      const float* r = Rk + size_t(j) * m;
      v[j] = v[j] / r[j];
      subtract_scaled(v, r, v[j], unsigned(j));
    }
  }
}

// Every K'y entry of the block's matrix at once, one row of K (stored row after row)
// at a time: each entry's sum still runs over the rows in ascending order. With K
// and y finite only a row's non-zero entries are taken: the others' products are
// +-0, and a sum that starts at +0 never becomes -0, so adding them changes no bit.
// An entry or y value that is not finite sends the whole matrix the dense way.
void Kty_block(const float* K, const float* y, unsigned int m, unsigned int n, unsigned int nmat, float* Kty)
{
  if (blockIdx.x >= nmat) return;
  const size_t k = blockIdx.x;
  const float* Kk = K + k * m * n;
  const float* yk = y + k * m;
  float* out = Kty + k * n;
  for (unsigned int r = 0; r < n; r++) out[r] = 0.0f;
  bool sparse = true;
  for (unsigned int c = 0; c < m && sparse; c++) sparse = std::isfinite(yk[c]);
  thread_local std::vector<unsigned int> nz;
  for (unsigned int c = 0; c < m && sparse; c++) {
    const float* row = Kk + size_t(c) * n;
    nz.clear();
    sparse = append_nonzeros(row, n, nz);
    const float yc = yk[c];
    for (const unsigned int r : nz) out[r] += row[r] * yc;
  }
  if (sparse) return;
  for (unsigned int r = 0; r < n; r++) out[r] = 0.0f;
  for (unsigned int c = 0; c < m; c++) add_scaled(out, Kk + size_t(c) * n, yk[c], n);
}

} // namespace DravelMatrixKernels

namespace TRELO {

namespace {
// A value after which a skipped +-0 term could change bits (or NaN spread differently).
// Tested on the bits, without branches, so that the loops that gather it stay straight.
inline bool unsafe(float x)
{
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return ((u & 0x7f800000u) == 0x7f800000u) | (u == 0x80000000u);
}
inline bool non_finite(float x)
{
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return (u & 0x7f800000u) == 0x7f800000u;
}
} // namespace

bool qr_single_sparse(const float* K, unsigned int m, unsigned int n, float* v, float* w, unsigned int nt,
                      float* Qt, float* R)
{
  // lastrow[c]: the last row of column c of R that may be non-zero; lastcol[i] the
  // last column of row i; row i of Qt may be non-zero in columns qlo[i]..qhi[i].
  thread_local std::vector<int> lastrow, lastcol;
  thread_local std::vector<unsigned int> qlo, qhi;
  lastrow.assign(n, -1);
  lastcol.assign(m, -1);
  qlo.resize(m);
  qhi.resize(m);
  bool bad = false;
  std::memcpy(R, K, sizeof(float) * m * n);
  // Runs of eight +0 entries (by their bits: -0 is not skipped) are passed over whole.
  for (unsigned int c = 0; c < n; c++) {
    const float* kc = K + rf_indx(0, c, m, n);
    for (unsigned int i0 = 0; i0 < m; i0 += 8) {
      const unsigned int i1 = min(m, i0 + 8);
      uint32_t any = 0;
      for (unsigned int i = i0; i < i1; i++) {
        uint32_t u;
        std::memcpy(&u, kc + i, sizeof u);
        any |= u;
      }
      if (any == 0) continue;
      for (unsigned int i = i0; i < i1; i++) {
        const float x = kc[i];
        bad |= unsafe(x);
        if (x != 0.0f) {
          lastrow[c] = int(i);
          lastcol[i] = int(c);
        }
      }
    }
  }
  if (bad) return false;
  std::fill(Qt, Qt + size_t(m) * m, 0.0f);
  for (unsigned int i = 0; i < m; i++) {
    Qt[rf_indx(i, i, m, m)] = 1.0f;
    qlo[i] = qhi[i] = i;
  }

  const unsigned int npt = is_pow_of_two(nt) ? nt : next_pow_of_two(nt);
  const unsigned int nsteps = min(m - 1, n);
  for (unsigned int j = 0; j < nsteps; j++) {
    // Rows j..t-1 of column j are the reflection's support.
    const unsigned int t = unsigned(max(lastrow[j], int(j))) + 1;
    // The norm: partial sums of threads past cnt and tree terms past live are +0.
    float* scr = v;
    const unsigned int cnt = min(nt, t - j);
    for (unsigned int id = 0; id < cnt; id++) {
      scr[id] = 0.0f;
      for (unsigned int i = j + id; i < t; i += nt) scr[id] += sqr(R[rf_indx(i, j, m, n)]);
    }
    unsigned int s = npt / 2, live = cnt;
    for (unsigned int id = 0; id < s && id + s < live; id++) scr[id] += scr[id + s];
    live = min(live, s);
    for (s >>= 1; s > 0; s >>= 1) {
      for (unsigned int id = 0; id < s && id + s < live; id++) scr[id] += scr[id + s];
      live = min(live, s);
    }
    float alfa = std::sqrt(scr[0]);
    alfa = (R[rf_indx(j, j, m, n)] > 0.0f) ? alfa : -alfa;

    for (unsigned int i = j; i < t; i++) v[i] = R[rf_indx(i, j, m, n)];
    const float pivot = R[rf_indx(j, j, m, n)];
    const float norm_v = static_cast<float>(
        std::sqrt(2.0 * double(alfa) * double(alfa) + 2.0 * double(pivot) * double(alfa)));
    // A zero norm makes the whole of v (tail included) NaN in the full form.
    if (!std::isfinite(alfa) || !std::isfinite(norm_v) || norm_v == 0.0f) return false;
    v[j] += alfa;
    for (unsigned int i = j; i < t; i++) {
      v[i] /= norm_v;
      bad |= non_finite(v[i]);
    }

    // R: columns past every support row's last column get w = +0.
    int cmax = int(j);
    for (unsigned int i = j; i < t; i++) cmax = max(cmax, lastcol[i]);
    const unsigned int cend = unsigned(cmax) + 1;
    // Each column's w is its own product with v, so a column is updated as soon as
    // its w is known: the same values as all w first and then all updates.
    for (unsigned int c = j; c < cend; c++) {
      float* col = R + rf_indx(0, c, m, n);
      float sum = 0.0f;
      for (unsigned int ii = j; ii < t; ii++) sum += v[ii] * col[ii];
      const float wc = static_cast<float>(2.0 * double(sum));
      w[c] = wc;
      bad |= non_finite(wc);
      for (unsigned int i = j; i < t; i++) {
        col[i] = std::fma(-v[i], wc, col[i]);
        bad |= unsafe(col[i]);
      }
    }
    for (unsigned int i = j; i < t; i++) lastcol[i] = max(lastcol[i], cmax);
    for (unsigned int c = j; c < cend; c++) lastrow[c] = max(lastrow[c], int(t) - 1);

    // Qt: the support rows mix, each taking the union of their column ranges.
    unsigned int lo = qlo[j], hi = qhi[j];
    for (unsigned int i = j + 1; i < t; i++) {
      lo = min(lo, qlo[i]);
      hi = qhi[i] > hi ? qhi[i] : hi;
    }
    for (unsigned int c = lo; c <= hi; c++) {
      float* col = Qt + rf_indx(0, c, m, m);
      float sum = 0.0f;
      for (unsigned int ii = j; ii < t; ii++) sum += v[ii] * col[ii];
      const float wc = static_cast<float>(2.0 * double(sum));
      w[c] = wc;
      bad |= non_finite(wc);
      for (unsigned int i = j; i < t; i++) {
        col[i] -= v[i] * wc;
        bad |= unsafe(col[i]);
      }
    }
    if (bad) return false;
    for (unsigned int i = j; i < t; i++) {
      qlo[i] = lo;
      qhi[i] = hi;
    }
  }
  return true;
}

} // namespace TRELO
#endif
