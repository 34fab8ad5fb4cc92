// The JSON sidecar reader on arbitrary bytes, with every query it answers.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "DravelHelperClasses.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz_util::silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string name = fuzz_util::write_input(data, size, ".json");
  try {
    const DRAVEL::JsonReader jr(name);
    // Each query has its own try block, so one that throws for a missing or malformed field does
    // not keep the later ones from running. The outer block catches a failure to construct the
    // reader, in which case no query runs.
    try { DRAVEL::MultiBandGroups g(jr.SliceOrdering()); } catch (const std::exception&) {}
    try { jr.PEVector(); } catch (const std::exception&) {}
    try { jr.TotalReadoutTime(); } catch (const std::exception&) {}
    try { jr.EchoTime(); } catch (const std::exception&) {}
    try { jr.RepetitionTime(); } catch (const std::exception&) {}
  } catch (const std::exception&) {
  }
  return 0;
}
