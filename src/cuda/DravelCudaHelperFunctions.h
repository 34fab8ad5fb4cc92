// Device start-up, the check after each kernel launch, the texts of HIP errors and
// hipBLAS statuses, and the handler every GPU routine puts around a Thrust call.
#ifndef DravelCudaHelperFunctions_h
#define DravelCudaHelperFunctions_h

#include <iostream>
#include <sstream>
#include <string>
#include <utility>

#include "cuda/DravelHip.h"

#include <thrust/system_error.h>

namespace DRAVEL {

class DravelCudaHelperFunctions
{
public:
  DravelCudaHelperFunctions() = delete;
  // Once per process; a failed start-up is not tried again.
  static void InitGpu(bool verbose = true);
  // Waits for the device; msg names the kernel launched last.
  static void CudaSync(const std::string& msg);
  // The device's compute units (hipDeviceProp_t::multiProcessorCount).
  static unsigned int ComputeUnits();
  static std::string cudaError2String(const hipError_t& ce);
  static std::string cuBLASGetErrorName(const hipblasStatus_t& cs);
  static std::string cuBLASGetErrorString(const hipblasStatus_t& cs);
  static std::string cublasError2String(const hipblasStatus_t& ce);

  // Runs call(); a thrust::system_error it throws is written on standard error as
  // the note's parts, then the error's text and a line end, and thrown on unchanged.
  //   ThrustCall([&] { return thrust::reduce(...); }, "thrust::system_error thrown in X with index: ", i,
  //              ", and message: ");
  template <class F, class... Note>
  static auto ThrustCall(F&& call, const Note&... note) -> decltype(call())
  {
    try {
      thrust_test_switch();
      return std::forward<F>(call)();
    }
    catch (const thrust::system_error& e) {
      std::ostringstream os;
      (os << ... << note);
      os << e.what();
      std::cerr << os.str() << std::endl;
      throw;
    }
  }

  // Test switch: the next ThrustCall throws a thrust::system_error before its call.
  static void FailNextThrustCall();

private:
  static void thrust_test_switch();
};

} // namespace DRAVEL

#endif // DravelCudaHelperFunctions_h
