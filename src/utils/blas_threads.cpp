/*
 * Limits OpenBLAS to one thread through its C entry point, declared here by hand.
 */
#include "utils/blas_threads.h"

extern "C" void openblas_set_num_threads(int);

namespace Utilities {
void UseSingleThreadedBlas() { openblas_set_num_threads(1); }
}
