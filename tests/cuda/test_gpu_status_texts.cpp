// The synchronise-and-check step after launches, the status texts, and the handler
// around Thrust calls.
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DravelException.h"
#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "hipcpu_test_fixture.h"

#include <thrust/device_vector.h>
#include <thrust/reduce.h>

using DRAVEL::DravelCudaHelperFunctions;

namespace {

// Writes 1 to one element per thread and throws in block 2, so the number of blocks decides the
// outcome: a launch of two blocks runs blocks 0 and 1 and succeeds, while a launch of four reaches
// block 2 and fails. The largest index written is blocks * 128 - 1 for the launches below.
__global__ void fail_in_block_two(float* x)
{
  if (blockIdx.x == 2) throw std::runtime_error("bad index");
  x[blockIdx.x * blockDim.x + threadIdx.x] = 1.0f;
}

class GpuStatusTexts : public test_util::StandInTest {};

// Launches the same kernel twice with different grid sizes and checks what CudaSync makes of each.
// The order matters: the good launch shows silence, the bad one the exception, and the last call
// shows that reporting an error also clears it.
TEST_F(GpuStatusTexts, CudaSyncIsSilentAfterASuccessAndNamesTheKernelAfterAFailure)
{
  // Sized for the larger launch: 4 blocks of 128 threads address 512 floats.
  std::vector<float> x(512, 0.0f);
  hipLaunchKernelGGL(fail_in_block_two, dim3(2), dim3(128), 0, 0, x.data());
  // The name is a label chosen by the caller. It need not match the kernel launched, and on
  // success it appears nowhere.
  EXPECT_NO_THROW(DravelCudaHelperFunctions::CudaSync("DravelKernels::ok"));
  hipLaunchKernelGGL(fail_in_block_two, dim3(4), dim3(128), 0, 0, x.data());
  try {
    DravelCudaHelperFunctions::CudaSync("DravelKernels::fail_in_block_two");
    // Reached only if CudaSync returned normally. FAIL records the failure and leaves the test
    // function.
    FAIL() << "no exception";
  }
  catch (const DRAVEL::DravelException& e) {
    // The whole text is compared, so the error number, its name and its description must agree
    // with one another. The label given to CudaSync is the part that tells a reader which launch
    // failed.
    EXPECT_STREQ(e.what(), "DRAVEL::DravelKernels::CudaSync: CUDA error after call to DravelKernels::fail_in_block_two, "
                           "hipError_t = 719, cudaErrorName = hipErrorLaunchFailure, cudaErrorString = unspecified "
                           "launch failure");
  }
  // The error was read: the next step is clean.
  EXPECT_NO_THROW(DravelCudaHelperFunctions::CudaSync("DravelKernels::next"));
}

// Checks the text for one error code and for success, which is formatted like an error and not
// returned as an empty string.
TEST_F(GpuStatusTexts, CudaErrorText)
{
  EXPECT_EQ(DravelCudaHelperFunctions::cudaError2String(hipErrorInvalidConfiguration),
            "hipError_t = 9, cudaErrorName = hipErrorInvalidConfiguration, cudaErrorString = invalid configuration "
            "argument");
  EXPECT_EQ(DravelCudaHelperFunctions::cudaError2String(hipSuccess),
            "hipError_t = 0, cudaErrorName = hipSuccess, cudaErrorString = no error");
}

TEST_F(GpuStatusTexts, BlasStatusNamesAndDescriptions)
{
  // Both fallback texts are matched character for character, spelling included, so rewording them
  // in the helper means changing them here too.
  const std::string unknown_name = "Unkown CUBLAS status code";
  const std::string unknown_text = "An unknown hipblasStatus_t values was encountered";
  // The code is held as an int so that the table can carry values outside the named statuses, such
  // as 9 and -1.
  struct Case {
    int code;
    std::string name, text;
  };
  // Covers the named codes 0 to 8 and one value on either side of that range, so that both a code
  // past the end and a negative one must reach the fallback texts.
  const std::vector<Case> cases{
    {0, "HIPBLAS_STATUS_SUCCESS", "The operation completed successfully"},
    {1, "HIPBLAS_STATUS_NOT_INITIALIZED",
     "The cuBLAS library was not initialized. This is usually caused by the lack of a prior hipblasCreate() call, an "
     "error in the CUDA Runtime API called by the cuBLAS routine, or an error in the hardware setup.\n\nTo correct: "
     "call hipblasCreate() prior to the function call; and check that the hardware, an appropriate version of the "
     "driver, and the cuBLAS library are correctly installed."},
    {2, "HIPBLAS_STATUS_ALLOC_FAILED",
     "Resource allocation failed inside the cuBLAS library. This is usually caused by a hipMalloc() failure.\n\nTo "
     "correct: prior to the function call, deallocate previously allocated memory as much as possible."},
    {3, "HIPBLAS_STATUS_INVALID_VALUE",
     "An unsupported value or parameter was passed to the function (a negative vector size, for example).\n\nTo "
     "correct: ensure that all the parameters being passed have valid values."},
    {4, "HIPBLAS_STATUS_MAPPING_ERROR",
     "An access to GPU memory space failed, which is usually caused by a failure to bind a texture.\n\nTo correct: "
     "prior to the function call, unbind any previously bound textures."},
    {5, "HIPBLAS_STATUS_EXECUTION_FAILED",
     "The GPU program failed to execute. This is often caused by a launch failure of the kernel on the GPU, which "
     "can be caused by multiple reasons.\n\nTo correct: check that the hardware, an appropriate version of the "
     "driver, and the cuBLAS library are correctly installed."},
    {6, "HIPBLAS_STATUS_INTERNAL_ERROR",
     "An internal cuBLAS operation failed. This error is usually caused by a hipMemcpyAsync() failure.\n\nTo "
     "correct: check that the hardware, an appropriate version of the driver, and the cuBLAS library are correctly "
     "installed. Also, check that the memory passed as a parameter to the routine is not being deallocated prior to "
     "the routine\u2019s completion."},
    {7, "HIPBLAS_STATUS_NOT_SUPPORTED", "The functionality requested is not supported"},
    {8, "HIPBLAS_STATUS_ARCH_MISMATCH",
     "The function requires a feature absent from the device architecture; usually caused by the lack of support "
     "for double precision.\n\nTo correct: compile and run the application on a device with appropriate compute "
     "capability, which is 1.3 for double precision."},
    {9, unknown_name, unknown_text},
    {-1, unknown_name, unknown_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const hipblasStatus_t s = static_cast<hipblasStatus_t>(c.code);
    EXPECT_EQ(DravelCudaHelperFunctions::cuBLASGetErrorName(s), c.name);
    EXPECT_EQ(DravelCudaHelperFunctions::cuBLASGetErrorString(s), c.text);
    // The combined text puts a line break before cublasErrorString, where cudaError2String has a
    // space. The code is printed as a signed number, so the last case begins with "hipblasStatus_t
    // = -1".
    EXPECT_EQ(DravelCudaHelperFunctions::cublasError2String(s), "hipblasStatus_t = " + std::to_string(c.code) +
                                                                    ", cublasErrorName = " + c.name +
                                                                    ",\ncublasErrorString = " + c.text);
  }
}

// First checks the undisturbed path, then forces a failure for two forms of the note, and finally
// shows that calls work again.
TEST_F(GpuStatusTexts, ThrustHandlerWritesItsNoteAndPassesTheSameErrorOn)
{
  thrust::device_vector<float> v(4, 2.0f);
  // Without the switch the call runs and its result comes back.
  testing::internal::CaptureStderr();
  // ThrustCall hands back what the callable returns, here 4 * 2.0 = 8.0.
  EXPECT_EQ(DravelCudaHelperFunctions::ThrustCall([&] { return thrust::reduce(v.begin(), v.end(), 0.0f); },
                                                  "thrust::system_error thrown in X: with message: "),
            8.0f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  struct Case {
    std::string expected_note;
    std::function<void()> call;
  };
  // Shared by both cases and by the last call. It must still be false after each forced failure,
  // which shows that the callable was skipped and not run before the error was raised.
  bool ran = false;
  // The second case passes the note in pieces with a number between them: "index: ", 3u and ", and
  // message: " must come out joined as "index: 3, and message: ".
  const std::vector<Case> cases{
    {"thrust::system_error thrown in CudaVolume::Sum in call reduce: with message: ",
     [&] {
       DravelCudaHelperFunctions::ThrustCall([&] { ran = true; },
                                             "thrust::system_error thrown in CudaVolume::Sum in call reduce: with message: ");
     }},
    {"thrust::system_error thrown in CudaVolume4D::operator*= with index: 3, and message: ",
     [&] {
       DravelCudaHelperFunctions::ThrustCall([&] { ran = true; },
                                             "thrust::system_error thrown in CudaVolume4D::operator*= with index: ", 3u,
                                             ", and message: ");
     }},
  };
  for (const Case& c : cases) {
    // Armed afresh for each case, because one arming covers a single ThrustCall.
    DravelCudaHelperFunctions::FailNextThrustCall();
    testing::internal::CaptureStderr();
    // Kept outside the try block so that the text outlives the exception and can be compared with
    // what was written to stderr.
    std::string what;
    try {
      c.call();
    }
    catch (const thrust::system_error& e) {
      what = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ran);
    // An empty text here means that nothing was caught, and the comparison below would then say
    // nothing about the rethrown error.
    ASSERT_FALSE(what.empty()) << "no thrust::system_error came out";
    // The note is followed by the exception's own text and a newline, with nothing else on stderr.
    EXPECT_EQ(err, c.expected_note + what + "\n");
  }
  // The switch fired once only.
  EXPECT_NO_THROW(DravelCudaHelperFunctions::ThrustCall([&] { ran = true; }, "x"));
  // Proves that the callable really ran this time. The absence of an exception alone would not
  // show it.
  EXPECT_TRUE(ran);
}

} // namespace
