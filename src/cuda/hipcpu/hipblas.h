// The few hipBLAS names the GPU code uses, with their usual numbers. In the CPU
// build they are served by hipcpu/hipblas.cpp (OpenBLAS); matrices are column-major
// and alpha and beta are host pointers.
#ifndef hipcpu_hipblas_h
#define hipcpu_hipblas_h

struct hipblasContext;
typedef hipblasContext* hipblasHandle_t;

// A fixed underlying type: any status number, known or not, is a valid value.
enum hipblasStatus_t : int {
  HIPBLAS_STATUS_SUCCESS = 0,
  HIPBLAS_STATUS_NOT_INITIALIZED = 1,
  HIPBLAS_STATUS_ALLOC_FAILED = 2,
  HIPBLAS_STATUS_INVALID_VALUE = 3,
  HIPBLAS_STATUS_MAPPING_ERROR = 4,
  HIPBLAS_STATUS_EXECUTION_FAILED = 5,
  HIPBLAS_STATUS_INTERNAL_ERROR = 6,
  HIPBLAS_STATUS_NOT_SUPPORTED = 7,
  HIPBLAS_STATUS_ARCH_MISMATCH = 8,
  HIPBLAS_STATUS_HANDLE_IS_NULLPTR = 9
};

enum hipblasOperation_t { HIPBLAS_OP_N = 111, HIPBLAS_OP_T = 112, HIPBLAS_OP_C = 113 };

enum hipblasFillMode_t { HIPBLAS_FILL_MODE_UPPER = 121, HIPBLAS_FILL_MODE_LOWER = 122, HIPBLAS_FILL_MODE_FULL = 123 };

hipblasStatus_t hipblasCreate(hipblasHandle_t* handle);
hipblasStatus_t hipblasDestroy(hipblasHandle_t handle);

// C = alpha op(A) op(A)' + beta C on the uplo triangle of the n x n matrix C, where
// op(A) is n x k: A itself (n x k) for HIPBLAS_OP_N, A' (A being k x n) for HIPBLAS_OP_T.
hipblasStatus_t hipblasSsyrk(hipblasHandle_t handle, hipblasFillMode_t uplo, hipblasOperation_t trans, int n, int k,
                             const float* alpha, const float* A, int lda, const float* beta, float* C, int ldc);

#endif // hipcpu_hipblas_h
