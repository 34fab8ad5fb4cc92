// The text-matrix reader on arbitrary bytes: a matrix of finite numbers or an exception.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "fuzz_util.h"
#include "orvik/asciimatrix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string name = fuzz_util::write_input(data, size, ".txt");
  try {
    const NEWMAT::Matrix m = ORVIK::read_ascii_matrix(name);
    if (m.Nrows() < 1 || m.Ncols() < 1) std::abort();
    for (int r = 1; r <= m.Nrows(); r++)
      for (int c = 1; c <= m.Ncols(); c++)
        if (!std::isfinite(m(r, c))) std::abort();
  } catch (const std::exception&) {
  }
  return 0;
}
