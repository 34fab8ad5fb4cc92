// The one way GPU sources reach HIP. Armadillo comes first: HIP's own headers
// define __noinline__ as a macro, which breaks Armadillo's attribute test.
#ifndef DravelHip_h
#define DravelHip_h

#include <armadillo>

// Thrust's device algorithms run on its sequential host system over device memory,
// in both builds (device memory is host memory in the stand-in).
#ifndef THRUST_DEVICE_SYSTEM
#define THRUST_DEVICE_SYSTEM THRUST_DEVICE_SYSTEM_CPP
#endif

#ifdef __HIPCC__
#include <hip/hip_runtime.h>
#else
#include "cuda/hipcpu/hip_runtime.h"
#endif
#include "cuda/hipcpu/hipblas.h"

#endif // DravelHip_h
