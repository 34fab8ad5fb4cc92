// One-time device start-up (InitGpu) and the process's hipBLAS handle, each case in
// a fresh run of this test binary: both keep their state for the life of a process.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "DravelException.h"
#include "cuda/CublasHandleManager.h"
#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/hipcpu/hipcpu_testing.h"

using DRAVEL::DravelCudaHelperFunctions;

namespace {

// Set only in the child's environment; its presence turns a run of the test binary into a single
// case.
const char* const case_variable = "DRAVEL_GPU_STARTUP_CASE";

void say(const std::string& s) { std::cout << s << std::endl; }

// Each case prints what it saw on standard output; the parent compares the whole text.
int run_case(const std::string& name)
{
  namespace t = hipcpu::testing;
  try {
    if (name == "twice") {
      DravelCudaHelperFunctions::InitGpu(true);
      // Taken between the two calls, so any runtime call made by the second one shows as a
      // difference.
      const unsigned long calls = t::RuntimeCalls();
      DravelCudaHelperFunctions::InitGpu(true);
      say(t::RuntimeCalls() == calls ? "second call touched nothing" : "second call touched the device");
      // The expected 0 means that start-up gives back whatever device memory it allocates.
      say("memory in use " + std::to_string(t::DeviceMemoryInUse()));
    }
    else if (name == "quiet") {
      DravelCudaHelperFunctions::InitGpu(false);
      say("done");
    }
    else if (name == "get_device" || name == "malloc" || name == "sync") {
      // Each failure is armed for the next call of its kind only, so it has to be set before
      // InitGpu and is used up by it.
      if (name == "get_device") t::FailNextGetDevice(hipErrorNoDevice);
      if (name == "malloc") t::FailNextMalloc(hipErrorOutOfMemory);
      if (name == "sync") t::FailNextDeviceSynchronize(hipErrorLaunchFailure);
      try {
        DravelCudaHelperFunctions::InitGpu(true);
        say("no error");
      }
      catch (const DRAVEL::DravelException& e) {
        say(e.what());
      }
      const unsigned long calls = t::RuntimeCalls();
      // A failed first attempt still counts as the one start-up: this call must neither throw nor
      // reach the runtime.
      DravelCudaHelperFunctions::InitGpu(true);
      say(t::RuntimeCalls() == calls ? "retry touched nothing" : "retry touched the device");
    }
    else if (name == "handle") {
      t::FailNextBlasCreate(HIPBLAS_STATUS_NOT_INITIALIZED);
      try {
        CublasHandleManager::GetHandle();
        say("no error");
      }
      catch (const std::exception& e) {
        say(e.what());
      }
      // Unlike InitGpu, the handle is tried again after a failure, so the second request has to
      // succeed.
      hipblasHandle_t& h = CublasHandleManager::GetHandle();
      say(h != nullptr ? "handle made" : "null handle");
      // Compares addresses, since callers share one handle object by reference and not just equal
      // values.
      say(&CublasHandleManager::GetHandle() == &h ? "same handle" : "another handle");
    }
    else return 2;
  }
  catch (const std::exception& e) {
    say(std::string("uncaught: ") + e.what());
  }
  // The child ends through _Exit, which does not flush streams.
  std::cout.flush();
  return 0;
}

// In a child run the case runs before any test and the process ends with it.
[[maybe_unused]] const bool child_ran = [] {
  // This runs while the globals are being initialised, before main. The banner string further down
  // is not constructed yet at that point, so run_case must not use it.
  const char* c = std::getenv(case_variable);
  if (c == nullptr) return false;
  std::_Exit(run_case(c));
}();

struct Child {
  int status;
  std::string out;
};

Child run_fresh(const std::string& name)
{
  char path[] = "/tmp/dravel_gpu_startup_XXXXXX";
  // mkstemp replaces the X characters in path, which is why path is a writable array.
  const int fd = ::mkstemp(path);
  if (fd < 0) return {-1, "mkstemp failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::setenv(case_variable, name.c_str(), 1);
    ::execl("/proc/self/exe", "/proc/self/exe", static_cast<char*>(nullptr));
    // Reached only if the exec failed; 127 then fails the parent's status check.
    std::_Exit(127);
  }
  ::close(fd);
  int status = -1;
  ::waitpid(pid, &status, 0);
  // Opened only after the child has ended, so the output is complete.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path);
  // A child killed by a signal has no exit code and is reported as -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ss.str()};
}

const std::string banner = "\n...................Allocated GPU # 0...................\n";

TEST(GpuStartup, InitGpuInAFreshProcess)
{
  struct Case {
    const char* name;
    std::string out;
  };
  // The banner shows how far start-up got: it is absent when the device query fails and present
  // when the later allocation or synchronisation does.
  const Case cases[] = {
    {"twice", banner + "second call touched nothing\nmemory in use 0\n"},
    {"quiet", "done\n"},
    {"get_device",
     "DRAVEL::DravelCudaHelperFunctions::InitGpu: hipGetDevice returned an error: hipError_t = 100, cudaErrorName = "
     "hipErrorNoDevice, cudaErrorString = no device is detected\nretry touched nothing\n"},
    {"malloc", banner +
                 "DRAVEL::DravelCudaHelperFunctions::InitGpu: hipMalloc returned an error: hipError_t = 2, "
                 "cudaErrorName = hipErrorOutOfMemory, cudaErrorString = out of memory\nretry touched nothing\n"},
    {"sync", banner +
               "DRAVEL::DravelKernels::CudaSync: CUDA error after call to DravelGpuUtils::InitGpu, hipError_t = 719, "
               "cudaErrorName = hipErrorLaunchFailure, cudaErrorString = unspecified launch failure\n"
               "retry touched nothing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Child r = run_fresh(c.name);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(GpuStartup, GetHandleFailsThenSucceedsInAFreshProcess)
{
  const Child r = run_fresh("handle");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "DRAVEL::CublasHandleManager::CublasHandleManager: cuBLAS initialization failed\nhandle made\nsame handle\n");
}

} // namespace
