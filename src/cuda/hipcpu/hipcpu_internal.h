// What the stand-in's hipBLAS part needs of its runtime part.
#ifndef hipcpu_internal_h
#define hipcpu_internal_h

#include "cuda/hipcpu/hipblas.h"

namespace hipcpu {
namespace detail {

void count_call();
// Each counts the call and takes the failure armed for it, if any.
hipblasStatus_t take_blas_create_failure();
hipblasStatus_t take_blas_ssyrk_failure();

} // namespace detail
} // namespace hipcpu

#endif // hipcpu_internal_h
