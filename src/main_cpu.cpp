#include <iostream>

#include "utils/blas_threads.h"

int main(int argc, char* argv[])
{
  (void)argv;
  Utilities::UseSingleThreadedBlas();
  if (argc < 2) {
    std::cout << "Usage: dravel_cpu [diffusion] --imain=<file> --mask=<file> --acqp=<file> --index=<file> --bvecs=<file> --bvals=<file> --out=<basename> [options]" << std::endl;
    return 1;
  }
  std::cout << "dravel_cpu: registration is not implemented yet" << std::endl;
  return 1;
}
