// Batched small-matrix kernels against double-precision references: Householder QR
// and its solve at several sizes and block widths, the normal-equation products,
// and the B-spline weight matrices of image columns against the CPU resampler's.
#include <gtest/gtest.h>

#include <armadillo>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "CPUStackResampler.h"
#include "cuda/DravelHip.h"
#include "cuda/DravelMatrixKernels.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "hipcpu_test_fixture.h"

namespace {

namespace MK = DravelMatrixKernels;

class MatrixKernels : public test_util::StandInTest {};

// Column after column, as the kernels read and write matrices.
std::vector<float> pack(const std::vector<arma::fmat>& ms)
{
  std::vector<float> v;
  for (const arma::fmat& m : ms) v.insert(v.end(), m.begin(), m.end());
  return v;
}
arma::fmat unpack(const std::vector<float>& v, size_t k, unsigned int m, unsigned int n)
{
  return arma::fmat(v.data() + k * m * n, m, n);
}

// m x n with singular values spread evenly from 1 down to 1/cond.
arma::fmat conditioned(unsigned int m, unsigned int n, double cond, unsigned int seed)
{
  arma::arma_rng::set_seed(seed);
  arma::mat U, V;
  arma::vec s;
  arma::svd(U, s, V, arma::mat(m, n, arma::fill::randn));
  for (unsigned int i = 0; i < n; i++) s(i) = 1.0 - (1.0 - 1.0 / cond) * double(i) / double(std::max(n - 1, 1u));
  return arma::conv_to<arma::fmat>::from(U.cols(0, n - 1) * arma::diagmat(s) * V.t());
}

void run_qr(const std::vector<float>& K, unsigned int m, unsigned int n, unsigned int nmat, unsigned int threads,
            std::vector<float>& Qt, std::vector<float>& R)
{
  Qt.assign(size_t(nmat) * m * m, 0.0f);
  R.assign(size_t(nmat) * m * n, 0.0f);
  hipLaunchKernelGGL(MK::QR, dim3(nmat), dim3(threads), (m + std::max(m, n)) * sizeof(float), 0, K.data(), m, n,
                     nmat, Qt.data(), R.data());
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
}

TEST_F(MatrixKernels, QRAndSolveMatchArmadilloAcrossSizesAndBlockWidths)
{
  struct Case {
    unsigned int m, n;
  };
  const Case cases[] = {{5, 5}, {48, 48}, {96, 96}, {130, 130}, {200, 200}, {130, 96}};
  const unsigned int nmat = 3;
  for (const Case& c : cases) {
    for (unsigned int threads : {128u, 48u}) {
      SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << ", " << threads << " threads");
      std::vector<arma::fmat> Ks;
      std::vector<arma::fvec> ys;
      for (unsigned int k = 0; k < nmat; k++) {
        Ks.push_back(conditioned(c.m, c.n, 100.0, 10 * c.m + k));
        // A right-hand side with a solution of order one.
        ys.push_back(Ks.back() * arma::conv_to<arma::fvec>::from(arma::vec(c.n, arma::fill::randn)));
      }
      std::vector<float> K = pack(Ks), y;
      for (const arma::fvec& v : ys) y.insert(y.end(), v.begin(), v.end());
      std::vector<float> Qt[2], R[2], yhat[2];
      const unsigned int pools[2] = {1, 8};
      for (int p = 0; p < 2; p++) {
        hipcpu::testing::SetPoolThreads(pools[p]);
        run_qr(K, c.m, c.n, nmat, threads, Qt[p], R[p]);
        yhat[p].assign(size_t(nmat) * c.n, 0.0f);
        hipLaunchKernelGGL(MK::Solve, dim3(nmat), dim3(128), 0, 0, Qt[p].data(), R[p].data(), y.data(), c.m, c.n,
                           nmat, yhat[p].data());
        ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
      }
      EXPECT_EQ(Qt[0], Qt[1]);
      EXPECT_EQ(R[0], R[1]);
      EXPECT_EQ(yhat[0], yhat[1]);
      const arma::mat upper = arma::trimatu(arma::ones(c.m, c.m)).eval().cols(0, c.n - 1);
      for (unsigned int k = 0; k < nmat; k++) {
        const arma::mat Kd = arma::conv_to<arma::mat>::from(Ks[k]);
        const arma::mat Q = arma::conv_to<arma::mat>::from(unpack(Qt[0], k, c.m, c.m));
        const arma::mat Rk = arma::conv_to<arma::mat>::from(unpack(R[0], k, c.m, c.n));
        EXPECT_LT(arma::abs((Q * Kd - Rk) % upper).max(), 2e-5) << "matrix " << k;
        EXPECT_LT(arma::abs(Q * Q.t() - arma::eye(c.m, c.m)).max(), 2e-5) << "matrix " << k;
        const arma::vec ref = arma::solve(Kd, arma::conv_to<arma::vec>::from(ys[k]));
        const arma::vec got = arma::conv_to<arma::vec>::from(arma::fvec(yhat[0].data() + k * c.n, c.n));
        EXPECT_LT(arma::abs(got - ref).max(), 1e-4 * std::max(1.0, arma::abs(ref).max())) << "matrix " << k;
      }
    }
  }
}

// A column already zero below a non-zero pivot reflects by v = +-e_j: every step
// negates its row of R and of Qt and nothing else, so an upper triangular K gives
// R = D*K and Qt = D exactly, D = diag(-1, ..., -1, 1).
TEST_F(MatrixKernels, QROfATriangularMatrixNegatesRowsExactly)
{
  const unsigned int m = 7;
  arma::fmat K(m, m, arma::fill::zeros);
  for (unsigned int j = 0; j < m; j++)
    for (unsigned int i = 0; i <= j; i++) K(i, j) = float(i + 2 * j + 1) * ((i + j) % 3 ? 0.37f : -1.3f);
  std::vector<float> Qt, R;
  run_qr(pack({K}), m, m, 1, 48, Qt, R);
  arma::fmat D = arma::eye<arma::fmat>(m, m);
  D.diag() *= -1.0f;
  D(m - 1, m - 1) = 1.0f;
  EXPECT_TRUE(arma::all(arma::vectorise(unpack(Qt, 0, m, m) == D)));
  EXPECT_TRUE(arma::all(arma::vectorise(arma::trimatu(unpack(R, 0, m, m)) == D * K)));
  // R(j, j) = -alfa: negative where the pivot was positive, positive where negative.
  for (unsigned int j = 0; j + 1 < m; j++) EXPECT_EQ(R[j + j * m], -K(j, j)) << j;
}

// The threaded factorisation, thread after thread between barriers, as a device runs it.
__global__ void qr_threaded(const float* K, unsigned int m, unsigned int n, float* Qt, float* R)
{
  HIP_DYNAMIC_SHARED(float, scratch);
  if (threadIdx.x >= m) return;
  const unsigned int nt = TRELO::min(m, unsigned(blockDim.x));
  const size_t k = blockIdx.x;
  TRELO::qr_single(K + k * m * n, m, n, scratch, scratch + m, threadIdx.x, nt, Qt + k * m * m, R + k * m * n);
}

// The stand-in's factorisation and the threaded one of the same matrices.
void run_qr_and_threaded(const std::vector<float>& K, unsigned int m, unsigned int n, unsigned int nmat,
                         unsigned int threads, std::vector<float>& Qt, std::vector<float>& R,
                         std::vector<float>& Qt_ref, std::vector<float>& R_ref)
{
  run_qr(K, m, n, nmat, threads, Qt, R);
  Qt_ref.assign(Qt.size(), 0.0f);
  R_ref.assign(R.size(), 0.0f);
  hipLaunchKernelGGL(qr_threaded, dim3(nmat), dim3(threads), (m + std::max(m, n)) * sizeof(float), 0, K.data(), m,
                     n, Qt_ref.data(), R_ref.data());
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
}

// The stand-in factorises each matrix on one thread; it must give the threaded form's
// numbers exactly, for block widths below, at and above m, powers of two or not (the
// norm's partial sums and tree depend on the width), tall and square.
TEST_F(MatrixKernels, QROnOneThreadEqualsTheThreadedFormBitForBit)
{
  struct Case {
    unsigned int m, n, threads;
  };
  const Case cases[] = {{5, 5, 128}, {5, 5, 3},    {48, 48, 48},  {60, 60, 128},
                        {61, 61, 7}, {130, 96, 128}, {130, 130, 48}, {2, 1, 128}};
  const unsigned int nmat = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << ", " << c.threads << " threads");
    std::vector<arma::fmat> Ks;
    for (unsigned int k = 0; k < nmat; k++) Ks.push_back(conditioned(c.m, c.n, 1000.0, 7 * c.m + k));
    const std::vector<float> K = pack(Ks);
    std::vector<float> Qt, R, Qt_ref, R_ref;
    run_qr_and_threaded(K, c.m, c.n, nmat, c.threads, Qt, R, Qt_ref, R_ref);
    EXPECT_EQ(Qt, Qt_ref);
    EXPECT_EQ(R, R_ref);
  }
}

// Bitwise, signed zeros included; a NaN matches any NaN (operand order decides which
// NaN an operation passes on).
void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b, const char* what)
{
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    uint32_t x, y;
    std::memcpy(&x, &a[i], sizeof x);
    std::memcpy(&y, &b[i], sizeof y);
    ASSERT_EQ(x, y) << what << " differs first at element " << i << ": " << a[i] << " vs " << b[i];
  }
}

// The stand-in skips what stays zero in sparse matrices; the threaded form computes
// every product. Banded normal matrices as the least-squares resampler makes them
// (half-band 1 to 3, with a zero pivot's neighbours and an isolated far entry that
// fills a staircase), a matrix with zero columns (NaN factors), signed zeros and a
// NaN in the input, an infinity, finite entries whose products overflow, and tall
// and wide shapes.
TEST_F(MatrixKernels, QROfSparseAndIllMatricesEqualsTheThreadedFormBitForBit)
{
  enum class Fill { Band, FarEntry, ZeroColumn, NegativeZeros, NaN, Inf, Huge };
  struct Case {
    unsigned int m, n, threads, band;
    Fill fill;
  };
  const Case cases[] = {{96, 96, 128, 2, Fill::Band},          {96, 96, 128, 1, Fill::Band},
                        {61, 61, 7, 3, Fill::Band},            {130, 130, 48, 2, Fill::Band},
                        {40, 40, 128, 2, Fill::FarEntry},      {30, 30, 16, 2, Fill::ZeroColumn},
                        {30, 30, 128, 2, Fill::NegativeZeros}, {30, 30, 128, 2, Fill::NaN},
                        {30, 30, 128, 2, Fill::Inf},           {30, 30, 128, 2, Fill::Huge},
                        {50, 30, 128, 2, Fill::Band},
                        {20, 35, 128, 2, Fill::Band}};
  const unsigned int nmat = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << ", " << c.threads << " threads, band " << c.band
                                    << ", fill " << int(c.fill));
    std::mt19937 rng(c.m * 13 + c.n + int(c.fill));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> K(size_t(nmat) * c.m * c.n, 0.0f);
    for (unsigned int k = 0; k < nmat; k++) {
      float* Kk = K.data() + size_t(k) * c.m * c.n;
      for (unsigned int j = 0; j < c.n; j++)
        for (unsigned int i = 0; i < c.m; i++) {
          const unsigned int d = i > j ? i - j : j - i;
          // Diagonally dominant within the band, so that only the ill cases fail.
          if (d <= c.band) Kk[i + j * c.m] = (d == 0 ? 4.0f : 0.0f) + u(rng);
        }
      if (k == 1 && c.m > 5 && c.n > 5) Kk[3 + 4 * c.m] = 0.0f;  // a zero inside the band
      switch (c.fill) {
      case Fill::FarEntry:
        Kk[(c.m - 1) + 2 * c.m] = 0.5f;
        Kk[1 + (c.n - 1) * c.m] = -0.25f;
        break;
      case Fill::ZeroColumn:
        for (unsigned int i = 0; i < c.m; i++) Kk[i + 5 * c.m] = 0.0f;
        break;
      case Fill::NegativeZeros: Kk[20 + 3 * c.m] = -0.0f; break;
      case Fill::NaN: Kk[6 + 6 * c.m] = std::numeric_limits<float>::quiet_NaN(); break;
      case Fill::Inf: Kk[(c.m - 1) + (c.n - 1) * c.m] = std::numeric_limits<float>::infinity(); break;
      case Fill::Huge:  // finite, but 2 v'R overflows in the last column, never a pivot
        Kk[5 + (c.n - 1) * c.m] = 3e38f;
        break;
      case Fill::Band: break;
      }
    }
    std::vector<float> Qt, R, Qt_ref, R_ref;
    run_qr_and_threaded(K, c.m, c.n, nmat, c.threads, Qt, R, Qt_ref, R_ref);
    expect_same_bits(Qt, Qt_ref, "Qt");
    expect_same_bits(R, R_ref, "R");
  }
}

double rel_err(double got, double ref, double scale) { return std::fabs(got - ref) / std::max(scale, 1e-30); }

TEST_F(MatrixKernels, KtKInBothStorageOrdersWithAndWithoutTheRegulariser)
{
  const unsigned int m = 30, n = 20, nmat = 3;
  arma::arma_rng::set_seed(5);
  std::vector<arma::fmat> Ks, Kts;
  for (unsigned int k = 0; k < nmat; k++) {
    Ks.push_back(arma::randn<arma::fmat>(m, n));
    Kts.push_back(Ks.back().t());
  }
  const std::vector<float> rf = pack(Ks), cf = pack(Kts);  // cf: the same matrices row after row
  const arma::fmat S = arma::randn<arma::fmat>(n, n);
  const arma::fmat StS = S.t() * S;
  const std::vector<float> sts(StS.begin(), StS.end());
  struct Case {
    const char* name;
    const float* StS;
    float lambda;
    bool added;
  };
  const Case cases[] = {{"no StS", nullptr, 1.0f, false},
                        {"lambda 0", sts.data(), 0.0f, false},
                        {"lambda 2 adds StS once", sts.data(), 2.0f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out_rf(size_t(nmat) * n * n, -1.0f), out_cf(out_rf.size(), -2.0f);
    hipLaunchKernelGGL(MK::KtK, dim3(nmat), dim3(16, 16), 0, 0, rf.data(), m, n, nmat, c.StS, c.lambda, true,
                       out_rf.data());
    hipLaunchKernelGGL(MK::KtK, dim3(nmat), dim3(16, 16), 0, 0, cf.data(), m, n, nmat, c.StS, c.lambda, false,
                       out_cf.data());
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    EXPECT_EQ(out_rf, out_cf);
    for (unsigned int k = 0; k < nmat; k++) {
      const arma::mat Kd = arma::conv_to<arma::mat>::from(Ks[k]);
      arma::mat ref = Kd.t() * Kd, scale = arma::abs(Kd).t() * arma::abs(Kd);
      if (c.added) {
        ref += arma::conv_to<arma::mat>::from(StS);
        scale += arma::abs(arma::conv_to<arma::mat>::from(StS));
      }
      const arma::fmat got = unpack(out_rf, k, n, n);
      for (unsigned int i = 0; i < n * n; i++) ASSERT_LT(rel_err(got(i), ref(i), scale(i)), 1e-5) << k << " " << i;
    }
  }
}

// Wide matrices, where a thread takes several columns of the result at a time: the
// column-after-column form must give exactly the numbers of the row-after-row form,
// which sums each entry on its own in the same order, with and without StS.
TEST_F(MatrixKernels, KtKOfWideMatricesEqualsTheEntryByEntrySumsBitForBit)
{
  struct Case {
    unsigned int m, n;
    dim3 block;
    bool sts;
  };
  const Case cases[] = {{70, 60, dim3(16, 16), true}, {60, 60, dim3(16, 16), false}, {61, 67, dim3(8, 4), true},
                        {5, 100, dim3(16, 16), true}, {33, 64, dim3(1, 16), true},   {40, 9, dim3(2, 2), false}};
  const unsigned int nmat = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << ", block " << c.block.x << "x" << c.block.y
                                    << (c.sts ? ", StS" : ""));
    arma::arma_rng::set_seed(c.m + c.n);
    std::vector<arma::fmat> Ks, Kts;
    for (unsigned int k = 0; k < nmat; k++) {
      Ks.push_back(arma::randn<arma::fmat>(c.m, c.n));
      Kts.push_back(Ks.back().t());
    }
    const std::vector<float> rf = pack(Ks), cf = pack(Kts);
    const arma::fmat S = arma::randn<arma::fmat>(c.n, c.n);
    const arma::fmat StS = S.t() * S;
    const float* sts = c.sts ? StS.memptr() : nullptr;
    std::vector<float> out_rf(size_t(nmat) * c.n * c.n, -1.0f), out_cf(out_rf.size(), -2.0f);
    hipLaunchKernelGGL(MK::KtK, dim3(nmat), c.block, 0, 0, rf.data(), c.m, c.n, nmat, sts, 1.0f, true,
                       out_rf.data());
    hipLaunchKernelGGL(MK::KtK, dim3(nmat), c.block, 0, 0, cf.data(), c.m, c.n, nmat, sts, 1.0f, false,
                       out_cf.data());
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    EXPECT_EQ(out_rf, out_cf);
    const arma::mat Kd = arma::conv_to<arma::mat>::from(Ks[1]);
    const arma::mat ref = Kd.t() * Kd + (c.sts ? arma::conv_to<arma::mat>::from(StS) : arma::mat(c.n, c.n, arma::fill::zeros));
    EXPECT_LT(arma::abs(arma::conv_to<arma::mat>::from(unpack(out_rf, 1, c.n, c.n)) - ref).max(),
              1e-4 * arma::abs(ref).max());
  }
}

// Kty (K row after row), Atb and Ab (one shared A or one per vector) and DiagwA
// against double loops; the error is taken relative to the sum of |terms|.
TEST_F(MatrixKernels, ProductsMatchDoubleLoops)
{
  const unsigned int m = 37, n = 23, nvec = 5;
  arma::arma_rng::set_seed(9);
  const arma::fmat A = arma::randn<arma::fmat>(m, n * nvec);  // nvec matrices side by side
  const std::vector<float> As(A.begin(), A.end());
  const arma::fmat bm = arma::randn<arma::fmat>(m, nvec), bn = arma::randn<arma::fmat>(n, nvec);
  const std::vector<float> b_m(bm.begin(), bm.end()), b_n(bn.begin(), bn.end());
  auto Ak = [&](unsigned int nmat, unsigned int k) { return arma::mat(arma::conv_to<arma::mat>::from(A.cols((nmat == 1 ? 0 : k) * n, (nmat == 1 ? 0 : k) * n + n - 1))); };
  for (unsigned int nmat : {1u, nvec}) {
    SCOPED_TRACE(testing::Message() << "nmat " << nmat);
    std::vector<float> atb(size_t(nvec) * n, -1.0f), ab(size_t(nvec) * m, -1.0f);
    hipLaunchKernelGGL(MK::Atb, dim3(nvec), dim3(n), 0, 0, As.data(), b_m.data(), m, n, nmat, nvec, atb.data());
    hipLaunchKernelGGL(MK::Ab, dim3(nvec), dim3(16), 0, 0, As.data(), b_n.data(), m, n, nmat, nvec, ab.data());
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    for (unsigned int k = 0; k < nvec; k++) {
      const arma::mat a = Ak(nmat, k);
      const arma::vec x = arma::conv_to<arma::vec>::from(bm.col(k)), z = arma::conv_to<arma::vec>::from(bn.col(k));
      const arma::vec r1 = a.t() * x, s1 = arma::abs(a).t() * arma::abs(x);
      const arma::vec r2 = a * z, s2 = arma::abs(a) * arma::abs(z);
      for (unsigned int c = 0; c < n; c++) EXPECT_LT(rel_err(atb[k * n + c], r1(c), s1(c)), 1e-5) << k << " " << c;
      for (unsigned int r = 0; r < m; r++) EXPECT_LT(rel_err(ab[k * m + r], r2(r), s2(r)), 1e-5) << k << " " << r;
    }
  }
  // Kty: each of nvec matrices m x n row after row, with its own y.
  {
    std::vector<float> Kcf, kty(size_t(nvec) * n, -1.0f);
    for (unsigned int k = 0; k < nvec; k++) {
      const arma::fmat Kt = A.cols(k * n, k * n + n - 1).t();  // column-major K' = K row after row
      Kcf.insert(Kcf.end(), Kt.begin(), Kt.end());
    }
    hipLaunchKernelGGL(MK::Kty, dim3(nvec), dim3(8), 0, 0, Kcf.data(), b_m.data(), m, n, nvec, kty.data());
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    for (unsigned int k = 0; k < nvec; k++) {
      const arma::mat a = Ak(nvec, k);
      const arma::vec x = arma::conv_to<arma::vec>::from(bm.col(k));
      const arma::vec r = a.t() * x, s = arma::abs(a).t() * arma::abs(x);
      for (unsigned int c = 0; c < n; c++) EXPECT_LT(rel_err(kty[k * n + c], r(c), s(c)), 1e-5) << k << " " << c;
    }
  }
  // DiagwA: one shared matrix, one weight vector per block.
  {
    std::vector<float> wa(size_t(nvec) * m * n, -1.0f);
    hipLaunchKernelGGL(MK::DiagwA, dim3(nvec), dim3(m), 0, 0, b_m.data(), As.data(), m, n, nvec, wa.data());
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    for (unsigned int k = 0; k < nvec; k++) {
      const arma::mat ref = arma::diagmat(arma::conv_to<arma::vec>::from(bm.col(k))) * Ak(1, k);
      const arma::fmat got = unpack(wa, k, m, n);
      for (unsigned int i = 0; i < m * n; i++) EXPECT_LT(rel_err(got(i), ref(i), std::fabs(ref(i))), 1e-6) << k << " " << i;
    }
  }
}

// Two calls on a batch of three 2 x 3 matrices: the second clears what the first
// wrote, an entry listed by both ends with its new value, a matrix with no new
// entries is cleared, entries never listed and matrices past nmat are left alone.
TEST_F(MatrixKernels, ReplaceEntriesClearsTheOldListAndWritesTheNew)
{
  const unsigned int cap = 3, mn = 6, nbatch = 3;
  std::vector<float> M(size_t(nbatch) * mn, 0.0f);
  M[2] = 7.0f;            // matrix 0, never listed
  M[2 * mn + 1] = 9.0f;   // matrix 2, past nmat
  const std::vector<unsigned int> none(size_t(nbatch) * cap, 0u), zero_cnt(nbatch, 0u);
  const std::vector<unsigned int> pos1 = {0, 4, 5, 1, 0, 0, 3, 0, 0}, cnt1 = {3, 1, 1};
  const std::vector<float> val1 = {1.0f, 2.0f, -0.0f, 3.0f, 0.0f, 0.0f, 5.0f, 0.0f, 0.0f};
  hipLaunchKernelGGL(MK::ReplaceEntries, dim3(2), dim3(1), 0, 0, none.data(), zero_cnt.data(), pos1.data(),
                     val1.data(), cnt1.data(), cap, mn, 2u, M.data());
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  EXPECT_EQ(M, (std::vector<float>{1.0f, 0.0f, 7.0f, 0.0f, 2.0f, -0.0f, 0.0f, 3.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                   9.0f, 0.0f, 0.0f, 0.0f, 0.0f}));
  EXPECT_TRUE(std::signbit(M[5]));
  const std::vector<unsigned int> pos2 = {4, 3, 0, 0, 0, 0, 0, 0, 0}, cnt2 = {2, 0, 0};
  const std::vector<float> val2 = {6.0f, 8.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  hipLaunchKernelGGL(MK::ReplaceEntries, dim3(2), dim3(1), 0, 0, pos1.data(), cnt1.data(), pos2.data(), val2.data(),
                     cnt2.data(), cap, mn, 2u, M.data());
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  EXPECT_EQ(M, (std::vector<float>{0.0f, 0.0f, 7.0f, 8.0f, 6.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                   9.0f, 0.0f, 0.0f, 0.0f, 0.0f}));
  EXPECT_FALSE(std::signbit(M[5]));
}

// More rows than a block has threads: the block's threads stride over them.
TEST_F(MatrixKernels, AtbAndDiagwACoverRowsBeyondTheBlockSize)
{
  const unsigned int m = 300, n = 300, nvec = 2, threads = 128;
  arma::arma_rng::set_seed(4);
  const arma::fmat A = arma::randn<arma::fmat>(m, n * nvec), w = arma::randn<arma::fmat>(m, nvec);
  const std::vector<float> As(A.begin(), A.end()), ws(w.begin(), w.end());
  std::vector<float> atb(size_t(nvec) * n, -1.0f), wa(size_t(nvec) * m * n, -1.0f);
  hipLaunchKernelGGL(MK::Atb, dim3(nvec), dim3(threads), 0, 0, As.data(), ws.data(), m, n, nvec, nvec, atb.data());
  hipLaunchKernelGGL(MK::DiagwA, dim3(nvec), dim3(threads), 0, 0, ws.data(), As.data(), m, n, nvec, wa.data());
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  for (unsigned int k = 0; k < nvec; k++) {
    const arma::mat a = arma::conv_to<arma::mat>::from(A.cols(k * n, k * n + n - 1));
    const arma::vec x = arma::conv_to<arma::vec>::from(w.col(k));
    const arma::vec r = a.t() * x, s = arma::abs(a).t() * arma::abs(x);
    for (unsigned int c = 0; c < n; c++) EXPECT_LT(rel_err(atb[k * n + c], r(c), s(c)), 1e-5) << k << " " << c;
    // DiagwA's A is the first matrix for every weight vector.
    const arma::mat ref = arma::diagmat(x) * arma::conv_to<arma::mat>::from(A.cols(0, n - 1));
    const arma::fmat got = unpack(wa, k, m, n);
    for (unsigned int i = 0; i < m * n; i++) ASSERT_LT(rel_err(got(i), ref(i), std::fabs(ref(i))), 1e-6) << k << " " << i;
  }
}

TEST_F(MatrixKernels, SplineWeightsAtKnots)
{
  struct Case {
    float x;
    float w;
  };
  const Case cases[] = {{0.0f, float(2.0 / 3.0)}, {1.0f, float(1.0 / 6.0)}, {-1.0f, float(1.0 / 6.0)},
                        {2.0f, 0.0f},           {-2.0f, 0.0f},            {0.5f, float(23.0 / 48.0)}};
  for (const Case& c : cases) EXPECT_EQ(TRELO::wgt_at(c.x), c.w) << c.x;
}

// The weight matrices of every column of one y position equal the CPU resampler's;
// samples on the last position, outside the grid, NaN and near the lower edge
// (weights of coefficients -2 and -1 fold into column 0).
TEST_F(MatrixKernels, WirEqualsTheCPUResamplersWeightsAndWirtyItsProduct)
{
  const unsigned int xsz = 4, ysz = 3, zsz = 9, xzp = 1;
  PELVAR::volume<float> z(xsz, ysz, zsz), y(xsz, ysz, zsz);
  const float special[] = {8.0f, -0.1f, 8.01f, std::nanf(""), 0.25f, 0.0f, 3.5f, 7.9f, 1.0f};
  for (unsigned int k = 0; k < zsz; k++)
    for (unsigned int j = 0; j < ysz; j++)
      for (unsigned int i = 0; i < xsz; i++) {
        z(i, j, k) = (i == 0) ? special[k] : float(k) + 0.3f * float(i) - 0.45f + 0.1f * float(j);
        y(i, j, k) = std::sin(0.7f * float(k + 3 * i + 5 * j));
      }
  std::vector<float> zc(z.fbegin(), z.fend()), yc(y.fbegin(), y.fend());
  std::vector<float> wir(size_t(xsz) * zsz * zsz, -1.0f), wirty(size_t(xsz) * zsz, -1.0f);
  hipLaunchKernelGGL(MK::Wir, dim3(xsz), dim3(4), 0, 0, zc.data(), xsz, ysz, zsz, xsz, xzp, wir.data());
  hipLaunchKernelGGL(MK::Wirty, dim3(xsz), dim3(4), 0, 0, yc.data(), wir.data(), xsz, ysz, zsz, xsz, xzp,
                     wirty.data());
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  const PELVAR::volume<float> one(1, 1, 2);
  const DRAVEL::CPUStackResampler cpu(one, one, one, PELVAR::trilinear, 0.005);
  for (unsigned int x = 0; x < xsz; x++) {
    SCOPED_TRACE(x);
    const arma::fmat ref = cpu.get_Wir(z, x, xzp);
    const arma::fmat got = unpack(wir, x, zsz, zsz);
    EXPECT_TRUE(arma::all(arma::vectorise(got == ref)));
    const arma::vec yy = arma::conv_to<arma::vec>::from(cpu.get_y(y, x, xzp));
    const arma::vec r = arma::conv_to<arma::mat>::from(ref).t() * yy;
    for (unsigned int c = 0; c < zsz; c++) EXPECT_NEAR(wirty[x * zsz + c], r(c), 1e-6) << c;
  }
  const arma::fmat w0 = unpack(wir, 0, zsz, zsz);
  EXPECT_NEAR(arma::accu(w0.row(0)), 1.0f, 1e-6f);       // exactly on the last position
  EXPECT_EQ(arma::accu(arma::abs(w0.row(1))), 0.0f);     // -0.1
  EXPECT_EQ(arma::accu(arma::abs(w0.row(2))), 0.0f);     // beyond the last position
  EXPECT_EQ(arma::accu(arma::abs(w0.row(3))), 0.0f);     // NaN
  EXPECT_EQ(w0(4, 0), (TRELO::wgt_at(2.25f) + TRELO::wgt_at(1.25f)) + TRELO::wgt_at(0.25f));
  for (unsigned int r = 4; r < zsz; r++) EXPECT_NEAR(arma::accu(w0.row(r)), 1.0f, 1e-6f) << r;
}

} // namespace
