// The stand-in's symmetric rank-k update against a plain double loop.
#include <armadillo>

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "cuda/DravelHip.h"
#include "cuda/hipcpu/hipcpu_testing.h"

namespace {

// One update of an n x n matrix C with inner dimension k. The pads are added to the smallest
// permitted leading dimensions, so a non-zero pad separates the column stride from the row count.
struct SyrkCase {
  hipblasFillMode_t uplo;
  hipblasOperation_t trans;
  int n, k;
  float alpha, beta;
  int lda_pad, ldc_pad;
};

class HipblasSsyrk : public ::testing::TestWithParam<SyrkCase> {
protected:
  void SetUp() override
  {
    hipcpu::testing::Reset();
    ASSERT_EQ(hipblasCreate(&handle), HIPBLAS_STATUS_SUCCESS);
  }
  void TearDown() override { hipblasDestroy(handle); }
  hipblasHandle_t handle = nullptr;
};

TEST_P(HipblasSsyrk, UpdatesOnlyItsTriangleAsTheDoubleLoopDoes)
{
  const SyrkCase c = GetParam();
  const bool n_op = c.trans == HIPBLAS_OP_N;
  // A is n x k for N and k x n for T. With T, n = 6, k = 9 and pads 3 and 2, lda is 12, A holds 72
  // floats, ldc is 8 and C holds 48.
  const int arows = n_op ? c.n : c.k, acols = n_op ? c.k : c.n;
  const int lda = arows + c.lda_pad, ldc = c.n + c.ldc_pad;
  std::vector<float> A(size_t(lda) * acols), C(size_t(ldc) * c.n);
  // The padding rows get values too, so reading them by mistake changes the sums.
  for (size_t i = 0; i < A.size(); i++) A[i] = std::sin(0.7f * i) * 3.0f;
  for (size_t i = 0; i < C.size(); i++) C[i] = std::cos(1.3f * i);
  // Kept because the call overwrites C, while the reference needs the old values for the beta term
  // and the untouched entries.
  const std::vector<float> C0 = C;
  // op(A)(i, l): A(i, l) for N, A(l, i) for T; column-major with leading dimension lda.
  auto opA = [&](int i, int l) { return double(n_op ? A[size_t(l) * lda + i] : A[size_t(i) * lda + l]); };
  ASSERT_EQ(hipblasSsyrk(handle, c.uplo, c.trans, c.n, c.k, &c.alpha, A.data(), lda, &c.beta, C.data(), ldc),
            HIPBLAS_STATUS_SUCCESS);
  for (int j = 0; j < c.n; j++) {
    // Runs to ldc rather than n, so writes into the padding rows are caught as well.
    for (int i = 0; i < ldc; i++) {
      const size_t at = size_t(j) * ldc + i;
      const bool in_triangle = i < c.n && (c.uplo == HIPBLAS_FILL_MODE_UPPER ? i <= j : i >= j);
      if (!in_triangle) {
        EXPECT_EQ(C[at], C0[at]) << "outside the triangle at (" << i << "," << j << ")";
        continue;
      }
      double s = 0.0;
      // For k = 0 the sum stays zero and the expected result is just beta times the old C.
      for (int l = 0; l < c.k; l++) s += opA(i, l) * opA(j, l);
      const double ref = c.alpha * s + c.beta * double(C0[at]);
      // The tolerance is absolute near zero and relative for large values: 1e-5 at 0, 1e-4 at 9.
      EXPECT_NEAR(C[at], ref, 1e-5 * (1.0 + std::abs(ref))) << "at (" << i << "," << j << ")";
    }
  }
}

// The first four cases cover both triangles with both operations, the next two add padding and
// other scalars, and the last has k = 0 with an empty A.
INSTANTIATE_TEST_SUITE_P(
  Cases, HipblasSsyrk,
  ::testing::Values(SyrkCase{HIPBLAS_FILL_MODE_UPPER, HIPBLAS_OP_N, 5, 3, 1.0f, 0.0f, 0, 0},
                    SyrkCase{HIPBLAS_FILL_MODE_LOWER, HIPBLAS_OP_N, 5, 3, 1.0f, 0.0f, 0, 0},
                    SyrkCase{HIPBLAS_FILL_MODE_UPPER, HIPBLAS_OP_T, 4, 7, 1.0f, 0.0f, 0, 0},
                    SyrkCase{HIPBLAS_FILL_MODE_LOWER, HIPBLAS_OP_T, 4, 7, 1.0f, 0.0f, 0, 0},
                    SyrkCase{HIPBLAS_FILL_MODE_UPPER, HIPBLAS_OP_T, 6, 9, -0.5f, 2.0f, 3, 2},
                    SyrkCase{HIPBLAS_FILL_MODE_LOWER, HIPBLAS_OP_N, 6, 2, 2.5f, -1.0f, 4, 1},
                    SyrkCase{HIPBLAS_FILL_MODE_UPPER, HIPBLAS_OP_N, 3, 0, 1.0f, 0.5f, 0, 0}));

TEST(HipblasSsyrkArguments, RefusesBadSizesAndLeadingDimensions)
{
  hipblasHandle_t h = nullptr;
  ASSERT_EQ(hipblasCreate(&h), HIPBLAS_STATUS_SUCCESS);
  std::vector<float> A(64, 1.0f), C(64, 0.0f);
  const float one = 1.0f;
  struct Case {
    hipblasOperation_t trans;
    int n, k, lda, ldc;
  };
  // Each row breaks one rule: negative n, negative k, lda below n for N, lda below k for T (4 is
  // enough for n but not for k = 5), and ldc below n.
  const Case bad[] = {{HIPBLAS_OP_N, -1, 2, 4, 4}, {HIPBLAS_OP_N, 2, -1, 4, 4}, {HIPBLAS_OP_N, 4, 2, 3, 4},
                      {HIPBLAS_OP_T, 4, 5, 4, 4},  {HIPBLAS_OP_N, 4, 2, 4, 3}};
  for (const Case& c : bad) {
    EXPECT_EQ(hipblasSsyrk(h, HIPBLAS_FILL_MODE_UPPER, c.trans, c.n, c.k, &one, A.data(), c.lda, &one, C.data(), c.ldc),
              HIPBLAS_STATUS_INVALID_VALUE);
  }
  EXPECT_EQ(hipblasSsyrk(nullptr, HIPBLAS_FILL_MODE_UPPER, HIPBLAS_OP_N, 2, 2, &one, A.data(), 2, &one, C.data(), 2),
            HIPBLAS_STATUS_NOT_INITIALIZED);
  // A full matrix names no triangle to update.
  EXPECT_EQ(hipblasSsyrk(h, HIPBLAS_FILL_MODE_FULL, HIPBLAS_OP_N, 2, 2, &one, A.data(), 2, &one, C.data(), 2),
            HIPBLAS_STATUS_INVALID_VALUE);
  // With A all ones and both scalars one, a call that had gone ahead would have left non-zero
  // entries.
  EXPECT_EQ(C, std::vector<float>(64, 0.0f));
  EXPECT_EQ(hipblasDestroy(h), HIPBLAS_STATUS_SUCCESS);
}

} // namespace
