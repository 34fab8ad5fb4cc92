#include <exception>
#include <iostream>

#include "DravelCommandLineOptions.h"
#include "utils/blas_threads.h"
#include "utils/stack_dump.h"

int main(int argc, char* argv[])
{
  StackDump::Install();
  Utilities::UseSingleThreadedBlas();
  try {
    // Invalid input, --help and usage errors end the process inside the constructor.
    DRAVEL::DravelCommandLineOptions clo(argc, argv);
    // Still to come: the b-range from the settings, the profiler, the scan manager
    // and the registration stages.
    std::cout << "dravel_cpu: registration is not implemented yet" << std::endl;
    return 1;
  }
  catch (const std::exception& e) {
    std::cout << "DRAVEL::: Dravel failed with message " << e.what() << std::endl;
    return 1;
  }
  catch (...) {
    std::cout << "DRAVEL::: Dravel failed" << std::endl;
    return 1;
  }
}
