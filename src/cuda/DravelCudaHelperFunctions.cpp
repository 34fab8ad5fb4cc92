// Device start-up, the synchronise-and-check step and the status texts.
#include "cuda/DravelCudaHelperFunctions.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "DravelException.h"

namespace DRAVEL {

namespace {

// Turns failures of the device libraries into text and exceptions. A failed HIP call in start-up,
// in the compute unit query or in the synchronise step becomes a DravelException whose message
// ends with the text from cudaError2String. BLAS statuses go through one table, from which the
// name, the description and the combined text are all read. State that outlasts a call is the
// start-up flag inside InitGpu and the switch below, which FailNextThrustCall sets and
// thrust_test_switch clears.
bool thrust_call_fails = false;

// Both pointers refer to string literals, so rows can be handed out by reference for the whole run
// without anyone owning them.
struct BlasStatusText {
  const char* name;
  const char* description;
};

// Indexed by the status code, 0 to 8; advice follows the description after an empty line.
const BlasStatusText blas_status_texts[] = {
  {"HIPBLAS_STATUS_SUCCESS", "The operation completed successfully"},
  {"HIPBLAS_STATUS_NOT_INITIALIZED",
   "The cuBLAS library was not initialized. This is usually caused by the lack of a prior hipblasCreate() call, an "
   "error in the CUDA Runtime API called by the cuBLAS routine, or an error in the hardware setup.\n\nTo correct: call "
   "hipblasCreate() prior to the function call; and check that the hardware, an appropriate version of the driver, "
   "and the cuBLAS library are correctly installed."},
  {"HIPBLAS_STATUS_ALLOC_FAILED",
   "Resource allocation failed inside the cuBLAS library. This is usually caused by a hipMalloc() failure.\n\nTo "
   "correct: prior to the function call, deallocate previously allocated memory as much as possible."},
  {"HIPBLAS_STATUS_INVALID_VALUE",
   "An unsupported value or parameter was passed to the function (a negative vector size, for example).\n\nTo "
   "correct: ensure that all the parameters being passed have valid values."},
  {"HIPBLAS_STATUS_MAPPING_ERROR",
   "An access to GPU memory space failed, which is usually caused by a failure to bind a texture.\n\nTo correct: "
   "prior to the function call, unbind any previously bound textures."},
  {"HIPBLAS_STATUS_EXECUTION_FAILED",
   "The GPU program failed to execute. This is often caused by a launch failure of the kernel on the GPU, which can "
   "be caused by multiple reasons.\n\nTo correct: check that the hardware, an appropriate version of the driver, and "
   "the cuBLAS library are correctly installed."},
  {"HIPBLAS_STATUS_INTERNAL_ERROR",
   "An internal cuBLAS operation failed. This error is usually caused by a hipMemcpyAsync() failure.\n\nTo correct: "
   "check that the hardware, an appropriate version of the driver, and the cuBLAS library are correctly installed. "
   "Also, check that the memory passed as a parameter to the routine is not being deallocated prior to the "
   "routine\u2019s completion."},
  {"HIPBLAS_STATUS_NOT_SUPPORTED", "The functionality requested is not supported"},
  {"HIPBLAS_STATUS_ARCH_MISMATCH",
   "The function requires a feature absent from the device architecture; usually caused by the lack of support for "
   "double precision.\n\nTo correct: compile and run the application on a device with appropriate compute "
   "capability, which is 1.3 for double precision."},
};

// Fallback row for codes outside the table, so that a lookup yields printable text for any
// integer.
const BlasStatusText unknown_blas_status{"Unkown CUBLAS status code", "An unknown hipblasStatus_t values was encountered"};

// Bounds are checked on the signed value, so a negative code cannot wrap into a large index. Code
// 8 gives the last row, HIPBLAS_STATUS_ARCH_MISMATCH, while 9 and -1 give the unknown row.
const BlasStatusText& blas_status_text(hipblasStatus_t cs)
{
  const int c = static_cast<int>(cs);
  // The limit follows the number of rows, but the position of a row is its code: a row inserted in
  // the middle would shift the text of every later status.
  if (c < 0 || c >= static_cast<int>(sizeof(blas_status_texts) / sizeof(blas_status_texts[0])))
    return unknown_blas_status;
  return blas_status_texts[c];
}

} // namespace

// The lock is held until start-up ends, so a second thread waits for the device instead of running
// ahead of it. Only the first call looks at verbose; later ones return before printing.
void DravelCudaHelperFunctions::InitGpu(bool verbose)
{
  // Host threads that update scans at once may be the first to get here together.
  static std::mutex m;
  static bool initialized = false;
  std::lock_guard<std::mutex> l(m);
  if (initialized) return;
  // Set before the first device call: a start-up that failed is never retried.
  initialized = true;
  int device = 0;
  hipError_t ce = hipGetDevice(&device);
  if (ce != hipSuccess)
    throw DravelException("DravelCudaHelperFunctions::InitGpu: hipGetDevice returned an error: " + cudaError2String(ce));
  if (verbose) {
    std::printf("\n...................Allocated GPU # %d...................\n", device);
    std::fflush(stdout);
  }
  // Allocating a single int makes the device do real work, so a device that can be queried but not
  // allocated on is reported here and not in a later routine.
  int* trial = nullptr;
  ce = hipMalloc(reinterpret_cast<void**>(&trial), sizeof(int));
  if (ce != hipSuccess)
    throw DravelException("DravelCudaHelperFunctions::InitGpu: hipMalloc returned an error: " + cudaError2String(ce));
  // The result of the free is dropped on purpose; the synchronise that follows is the last check
  // of start-up.
  static_cast<void>(hipFree(trial));
  CudaSync("DravelGpuUtils::InitGpu");
}

// Asks the current device anew on each call and caches nothing. It does not go through InitGpu, so
// it neither prints the device number nor makes the trial allocation.
unsigned int DravelCudaHelperFunctions::ComputeUnits()
{
  int device = 0;
  hipError_t ce = hipGetDevice(&device);
  if (ce != hipSuccess)
    throw DravelException("DravelCudaHelperFunctions::ComputeUnits: hipGetDevice returned an error: " +
                          cudaError2String(ce));
  hipDeviceProp_t prop;
  ce = hipGetDeviceProperties(&prop, device);
  if (ce != hipSuccess)
    throw DravelException("DravelCudaHelperFunctions::ComputeUnits: hipGetDeviceProperties returned an error: " +
                          cudaError2String(ce));
  // At least 1 is returned even if the device reports zero or less, so the cast to unsigned never
  // sees a negative count.
  return prop.multiProcessorCount > 0 ? static_cast<unsigned int>(prop.multiProcessorCount) : 1u;
}

// Kernel launches return before the kernel has finished, so an error may show only once the device
// is waited for. Calling this straight after a launch keeps msg true: with two launches in
// between, the error could belong to either.
void DravelCudaHelperFunctions::CudaSync(const std::string& msg)
{
  const hipError_t ce = hipDeviceSynchronize();
  if (ce == hipSuccess) return;
  throw DravelException("DravelKernels::CudaSync: CUDA error after call to " + msg + ", " + cudaError2String(ce));
}

// Number, name and description go on one line; hipErrorOutOfMemory, for example, starts as
// "hipError_t = 2, cudaErrorName = hipErrorOutOfMemory".
std::string DravelCudaHelperFunctions::cudaError2String(const hipError_t& ce)
{
  return "hipError_t = " + std::to_string(static_cast<int>(ce)) + ", cudaErrorName = " + hipGetErrorName(ce) +
         ", cudaErrorString = " + hipGetErrorString(ce);
}

std::string DravelCudaHelperFunctions::cuBLASGetErrorName(const hipblasStatus_t& cs) { return blas_status_text(cs).name; }

std::string DravelCudaHelperFunctions::cuBLASGetErrorString(const hipblasStatus_t& cs)
{
  return blas_status_text(cs).description;
}

// Unlike the HIP text this one spans several lines: the description starts on a new line and may
// itself hold an empty line before its advice.
std::string DravelCudaHelperFunctions::cublasError2String(const hipblasStatus_t& ce)
{
  return "hipblasStatus_t = " + std::to_string(static_cast<int>(ce)) + ", cublasErrorName = " + cuBLASGetErrorName(ce) +
         ",\ncublasErrorString = " + cuBLASGetErrorString(ce);
}

// The switch is a flag, not a counter: set twice before the next ThrustCall, it still makes just
// one call fail.
void DravelCudaHelperFunctions::FailNextThrustCall() { thrust_call_fails = true; }

void DravelCudaHelperFunctions::thrust_test_switch()
{
  // ThrustCall comes through here each time, so with the switch off this must stay a plain return.
  if (!thrust_call_fails) return;
  // Cleared before the throw, since nothing after the throw runs; otherwise every later ThrustCall
  // would fail too.
  thrust_call_fails = false;
  // ThrustCall calls this inside its try block, so the made-up error is printed and thrown on just
  // like one from Thrust itself.
  throw thrust::system_error(thrust::error_code(static_cast<int>(hipErrorOutOfMemory), thrust::generic_category()),
                             "test switch");
}

} // namespace DRAVEL
