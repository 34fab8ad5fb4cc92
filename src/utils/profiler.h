// Timing profiler: named profilers (one per function, usually a function-local static)
// time named entries. Nothing is recorded until profiling is switched on; from then on
// every closed entry adds one call and its duration to its profiler's record, and at
// process exit the records are written to the file named when profiling was switched on.
#ifndef utils_profiler_h
#define utils_profiler_h

#include <cstdint>
#include <string>

namespace Utilities {

class KelvoProfiler
{
public:
  // The key of an entry opened before profiling was on: closing it records nothing.
  static const uint64_t NoKey = 0;

  explicit KelvoProfiler(const std::string& name);
  KelvoProfiler(const KelvoProfiler&) = delete;
  KelvoProfiler& operator=(const KelvoProfiler&) = delete;
  ~KelvoProfiler() {}

  // Opens an entry named text and returns its key (safe to call from several threads).
  uint64_t StartEntry(const std::string& text);
  // Closes the entry of key: one call and the time since it was opened go to its name.
  // An unknown or already closed key is ignored.
  void EndEntry(uint64_t key);

  // Switches profiling on and opens the log: a temporary file beside fname now (so
  // that a name that cannot be written fails at once, with std::runtime_error), which
  // replaces fname when the process ends. A second call changes nothing.
  static void SetProfilingOn(const std::string& fname);

private:
  unsigned int _id;  // index of this profiler in the process-wide record
};

} // namespace Utilities

#endif
