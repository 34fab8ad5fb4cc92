#ifndef utils_blas_threads_h
#define utils_blas_threads_h
namespace Utilities {
// The program threads at a higher level; OpenBLAS must not start threads of its own.
void UseSingleThreadedBlas();
}
#endif
