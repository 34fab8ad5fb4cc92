// The acquisition-parameter reader on arbitrary bytes: unit phase-encode vectors
// and positive readout times, or an exception.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "fuzz_util.h"
#include "sarnet/sarnet_file_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string name = fuzz_util::write_input(data, size, ".txt");
  try {
    const SARNET::SarnetDatafileReader r(name);
    for (unsigned int i = 1; i <= r.N(); i++) {
      const NEWMAT::ColumnVector pe = r.PhaseEncodeVector(i);
      const double len = std::sqrt(pe(1) * pe(1) + pe(2) * pe(2) + pe(3) * pe(3));
      if (!(std::fabs(len - 1.0) <= 0.01) || !(r.ReadOutTime(i) > 0.0)) std::abort();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
