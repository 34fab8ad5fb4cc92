// The stand-in's hipBLAS: a handle that holds nothing and a symmetric rank-k update
// done by OpenBLAS on the (host) device memory.
#include <cblas.h>

#include <algorithm>

#include "cuda/hipcpu/hipblas.h"
#include "cuda/hipcpu/hipcpu_internal.h"

// Create and the rank-k update first take any failure a test armed on the calling thread, and
// return it before looking at their arguments. A handle only has to be non-null, as the update
// reads nothing from it. The update checks its arguments, then runs to completion on the calling
// thread through CBLAS.
struct hipblasContext {
  int device = 0;
};

hipblasStatus_t hipblasCreate(hipblasHandle_t* handle)
{
  // Taking the failure also clears it, so one armed failure fails one call.
  const hipblasStatus_t f = hipcpu::detail::take_blas_create_failure();
  if (f != HIPBLAS_STATUS_SUCCESS) return f;
  if (handle == nullptr) return HIPBLAS_STATUS_HANDLE_IS_NULLPTR;
  *handle = new hipblasContext;
  return HIPBLAS_STATUS_SUCCESS;
}

hipblasStatus_t hipblasDestroy(hipblasHandle_t handle)
{
  hipcpu::detail::count_call();
  if (handle == nullptr) return HIPBLAS_STATUS_NOT_INITIALIZED;
  delete handle;
  return HIPBLAS_STATUS_SUCCESS;
}

hipblasStatus_t hipblasSsyrk(hipblasHandle_t handle, hipblasFillMode_t uplo, hipblasOperation_t trans, int n, int k,
                             const float* alpha, const float* A, int lda, const float* beta, float* C, int ldc)
{
  const hipblasStatus_t f = hipcpu::detail::take_blas_ssyrk_failure();
  if (f != HIPBLAS_STATUS_SUCCESS) return f;
  if (handle == nullptr) return HIPBLAS_STATUS_NOT_INITIALIZED;
  if (uplo != HIPBLAS_FILL_MODE_UPPER && uplo != HIPBLAS_FILL_MODE_LOWER) return HIPBLAS_STATUS_INVALID_VALUE;
  if (trans != HIPBLAS_OP_N && trans != HIPBLAS_OP_T && trans != HIPBLAS_OP_C) return HIPBLAS_STATUS_INVALID_VALUE;
  // lda must cover A's stored rows: with n = 3 and k = 5, at least 3 untransposed, 5 transposed.
  const int rows_of_a = trans == HIPBLAS_OP_N ? n : k;
  if (n < 0 || k < 0 || lda < std::max(1, rows_of_a) || ldc < std::max(1, n)) return HIPBLAS_STATUS_INVALID_VALUE;
  // Returning before the pointer checks lets an empty update pass null pointers.
  if (n == 0) return HIPBLAS_STATUS_SUCCESS;
  // With k == 0, A is not read and may be null, but C is still scaled by beta.
  if (alpha == nullptr || beta == nullptr || C == nullptr || (k > 0 && A == nullptr)) return HIPBLAS_STATUS_INVALID_VALUE;
  // For real matrices the conjugate transpose is the transpose.
  cblas_ssyrk(CblasColMajor, uplo == HIPBLAS_FILL_MODE_UPPER ? CblasUpper : CblasLower,
              trans == HIPBLAS_OP_N ? CblasNoTrans : CblasTrans, n, k, *alpha, A, lda, *beta, C, ldc);
  return HIPBLAS_STATUS_SUCCESS;
}
