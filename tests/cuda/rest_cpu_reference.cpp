// Writes what dravel_cpu's movement-by-susceptibility cost makes of the b0 series of
// mbs_reference_fixture.h (its value at two parameter columns and its gradient at the
// second): the GPU twins of its per-scan services are compared with it. It runs in a
// process of its own because the two builds define the same symbols.
#include <iostream>

#include "mbs_reference_fixture.h"
#include "orvik/asciimatrix.h"

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::cerr << "usage: rest_cpu_reference <output folder>" << std::endl;
    return 2;
  }
  try {
    const mbs_reference::Case c = mbs_reference::B0Series();
    ORVIK::write_ascii_matrix(mbs_reference::File(argv[1], c), mbs_reference::Evaluate(c), 20);
  }
  catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 0;
}
