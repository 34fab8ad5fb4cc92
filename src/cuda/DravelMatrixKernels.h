// Kernels over batches of small dense float matrices: a batch of nmat m x n matrices
// is one array, matrix k from element k*m*n; vectors of length l from k*l. One block
// (for Solve one thread) handles one matrix, so no work crosses blocks.
#ifndef DravelMatrixKernels_h
#define DravelMatrixKernels_h

#include "cuda/DravelHip.h"

namespace TRELO {

// Column after column (i + j*m) and row after row (i*n + j).
__device__ inline unsigned int rf_indx(unsigned int i, unsigned int j, unsigned int m, unsigned int n)
{
  (void)n;
  return i + j * m;
}
__device__ inline unsigned int cf_indx(unsigned int i, unsigned int j, unsigned int m, unsigned int n)
{
  (void)m;
  return i * n + j;
}
__device__ inline bool is_pow_of_two(unsigned int n) { return (n & (n - 1)) == 0; }
__device__ inline unsigned int next_pow_of_two(unsigned int n)
{
  n--;
  n |= n >> 1;
  n |= n >> 2;
  n |= n >> 4;
  n |= n >> 8;
  n |= n >> 16;
  return n + 1;
}
__device__ inline float sqr(float v) { return v * v; }
__device__ inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
__device__ inline int min(int a, int b) { return a < b ? a : b; }
__device__ inline int max(int a, int b) { return a > b ? a : b; }

// The cubic B-spline kernel, each piece in double.
__device__ float wgt_at(float x);

__device__ void M_eq_M(float* dM, const float* sM, unsigned int m, unsigned int n, unsigned int nt, unsigned int id);
__device__ void set_to_identity(float* M, unsigned int m, unsigned int nt, unsigned int id);
__device__ float get_alfa(const float* M, unsigned int m, unsigned int n, unsigned int j, unsigned int nt,
                          unsigned int id, float* scr);
__device__ void get_v(const float* M, unsigned int m, unsigned int n, unsigned int j, float alfa, unsigned int nt,
                      unsigned int id, float* v);
__device__ void two_x_vt_x_R(const float* R, unsigned int m, unsigned int n, unsigned int j, unsigned int nt,
                             unsigned int id, const float* v, float* twovtR);
__device__ void R_minus_v_x_wt(unsigned int m, unsigned int n, unsigned int j, unsigned int nt, unsigned int id,
                               const float* v, const float* w, float* R);
__device__ void two_x_vt_x_Qt(const float* Qt, unsigned int m, unsigned int n, unsigned int j, unsigned int nt,
                              unsigned int id, const float* v, float* twovtQt);
__device__ void Qt_minus_v_x_wt(unsigned int m, unsigned int n, unsigned int j, unsigned int nt, unsigned int id,
                                const float* v, const float* w, float* Qt);
__device__ void qr_single(const float* K, unsigned int m, unsigned int n, float* v, float* w, unsigned int id,
                          unsigned int nt, float* Qt, float* R);
// qr_single for nt threads by one thread, with the same results bit for bit.
__device__ void qr_single_serial(const float* K, unsigned int m, unsigned int n, float* v, float* w, unsigned int nt,
                                 float* Qt, float* R);

// The leading n entries of M*v for an m x m matrix M (column stride m).
__device__ void M_times_v(const float* M, const float* v, unsigned int m, unsigned int n, float* Mv);
__device__ void back_substitute(const float* R, unsigned int m, unsigned int n, float* v);
__device__ void solve_single(const float* Qt, const float* R, const float* y, unsigned int m, unsigned int n,
                             float* y_hat);

__device__ void rf_KtK_one_mat(const float* K, unsigned int m, unsigned int n, const float* StS, float lambda,
                               unsigned int idr, unsigned int idc, unsigned int ntr, unsigned int ntc, float* KtK);
__device__ void cf_KtK_one_mat(const float* K, unsigned int m, unsigned int n, const float* StS, float lambda,
                               unsigned int idr, unsigned int idc, unsigned int ntr, unsigned int ntc, float* KtK);
__device__ void Kty_one_mat(const float* K, const float* y, unsigned int m, unsigned int n, unsigned int id,
                            unsigned int ntr, float* Kty);
__device__ void Wir_one_mat(const float* zcoord, unsigned int zstep, unsigned int mn, unsigned int id,
                            unsigned int ntr, float* Wir);
__device__ void Wirty_one_mat(const float* y, const float* Wir, unsigned int zstep, unsigned int mn, unsigned int id,
                              unsigned int ntr, float* Wirty);
__device__ void Atb_one_mat(const float* A, const float* b, unsigned int m, unsigned int n, unsigned int id,
                            unsigned int ntr, float* Atb);
__device__ void Ab_one_mat(const float* A, const float* b, unsigned int m, unsigned int n, unsigned int id,
                           unsigned int ntr, float* Ab);

} // namespace TRELO

namespace DravelMatrixKernels {

// Householder QR of each m x n matrix (column after column): Qt*K = R. Block k takes
// matrix k; dynamic shared memory of (m + max(m, n)) floats.
__global__ void QR(const float* K, unsigned int m, unsigned int n, unsigned int nmat, float* Qt, float* R);
// Least-squares solution of K*y_hat = y from the factors; one thread per matrix.
__global__ void Solve(const float* Qt, const float* R, const float* y, unsigned int m, unsigned int n,
                      unsigned int nmat, float* y_hat);
// K'K (+ StS when StS is given and lambda is not 0); K column after column when rf,
// else row after row; 2-D blocks tile the n x n result.
__global__ void KtK(const float* K, unsigned int m, unsigned int n, unsigned int nmat, const float* StS, float lambda,
                    bool rf, float* KtK);
// K'y with K stored row after row.
__global__ void Kty(const float* K, const float* y, unsigned int m, unsigned int n, unsigned int nmat, float* Kty);
// Cubic B-spline weights of the zsz samples of column (x, xzp), block x.
__global__ void Wir(const float* zcoord, unsigned int xsz, unsigned int ysz, unsigned int zsz, unsigned int nmat,
                    unsigned int xzp, float* Wir);
// Wir'y for the intensities of column (x, xzp), block x.
__global__ void Wirty(const float* y, const float* Wir, unsigned int xsz, unsigned int ysz, unsigned int zsz,
                      unsigned int nmat, unsigned int xzp, float* Wirty);
// A_k'b_k and A_k*b_k, A_k = A when nmat is 1, else the k-th matrix (nmat == nvec).
__global__ void Atb(const float* A, const float* b, unsigned int m, unsigned int n, unsigned int nmat,
                    unsigned int nvec, float* Atb);
__global__ void Ab(const float* A, const float* b, unsigned int m, unsigned int n, unsigned int nmat,
                   unsigned int nvec, float* Ab);
// diag(w_k)*A for each weight vector; a block per vector, its threads striding over rows.
__global__ void DiagwA(const float* w, const float* A, unsigned int m, unsigned int n, unsigned int nvec, float* wA);
// Block k rewrites listed entries of matrix k of a batch (mn floats each, lists of at
// most cap offsets a matrix): the old_cnt[k] entries at old_pos become +0, then the
// cnt[k] entries at pos take val. One thread a block, so that an entry on both lists
// ends with its new value.
__global__ void ReplaceEntries(const unsigned int* old_pos, const unsigned int* old_cnt, const unsigned int* pos,
                               const float* val, const unsigned int* cnt, unsigned int cap, unsigned int mn,
                               unsigned int nmat, float* M);

} // namespace DravelMatrixKernels

#ifndef __HIPCC__
// The stand-in forms every K'K of a row-first block at once, one row of K at a time
// (DravelMatrixKernels.cpp): the same bits as the block's threads.
namespace DravelMatrixKernels {
void KtK_block(const float* K, unsigned int m, unsigned int n, unsigned int nmat, const float* StS, float lambda,
               bool rf, float* KtK);
} // namespace DravelMatrixKernels

namespace TRELO {
// qr_single_serial's numbers with only the products that can be non-zero: the
// entries of R and Qt that are still exactly zero are tracked (a staircase of R's
// rows and columns, a column range per row of Qt), which for banded matrices leaves
// a few rows per reflection. Skipped terms would have been +-0 added to +0-started
// sums or to entries that are not -0, so nothing changes while every value is
// finite and no stored value is -0; false (R and Qt unspecified) when that fails.
bool qr_single_sparse(const float* K, unsigned int m, unsigned int n, float* v, float* w, unsigned int nt,
                      float* Qt, float* R);
} // namespace TRELO

namespace DravelMatrixKernels {
// QR's block without fibers: thread 0's factorisation (the other threads have nothing
// to do), v and w in a scratch filled with NaN as a launch fills shared memory.
void QR_block(const float* K, unsigned int m, unsigned int n, unsigned int nmat, float* Qt, float* R);
// The block's solves and K'y products with the same sums in the same order, walked
// along contiguous memory rather than across it (DravelMatrixKernels.cpp).
void Solve_block(const float* Qt, const float* R, const float* y, unsigned int m, unsigned int n, unsigned int nmat,
                 float* y_hat);
void Kty_block(const float* K, const float* y, unsigned int m, unsigned int n, unsigned int nmat, float* Kty);
} // namespace DravelMatrixKernels

namespace hipcpu {
template <>
struct BlockForm<DravelMatrixKernels::QR> : std::true_type {
  static constexpr auto run = DravelMatrixKernels::QR_block;
};
template <>
struct BlockForm<DravelMatrixKernels::KtK> : std::true_type {
  static constexpr auto run = DravelMatrixKernels::KtK_block;
};
template <>
struct BlockForm<DravelMatrixKernels::Solve> : std::true_type {
  static constexpr auto run = DravelMatrixKernels::Solve_block;
};
template <>
struct BlockForm<DravelMatrixKernels::Kty> : std::true_type {
  static constexpr auto run = DravelMatrixKernels::Kty_block;
};
} // namespace hipcpu
#endif

#endif // DravelMatrixKernels_h
