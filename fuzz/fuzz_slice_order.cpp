// The slice-order file reader on arbitrary bytes: every slice in exactly one group,
// or an exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#include "DravelHelperClasses.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz_util::silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string name = fuzz_util::write_input(data, size, ".txt");
  try {
    const DRAVEL::MultiBandGroups g(name);
    std::vector<int> seen(g.NSlices(), 0);
    for (unsigned int i = 0; i < g.NGroups(); i++)
      for (unsigned int s : g.SlicesInGroup(i)) {
        if (s >= g.NSlices()) std::abort();
        seen[s]++;
      }
    for (int n : seen)
      if (n != 1) std::abort();
  } catch (const std::exception&) {
  }
  return 0;
}
