// Shared by the fuzz targets: the readers under test take file names, so each input
// is written to a scratch file of this process first.
#ifndef DRAVEL_FUZZ_UTIL_H
#define DRAVEL_FUZZ_UTIL_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace fuzz_util {

// A scratch file name unique to this process, ending in suffix.
inline std::string scratch_name(const std::string& suffix)
{
  const char* base = std::getenv("TMPDIR");
  return std::string(base ? base : "/tmp") + "/dravel_fuzz_" + std::to_string(::getpid()) + suffix;
}

inline std::string write_input(const uint8_t* data, size_t size, const std::string& suffix)
{
  const std::string name = scratch_name(suffix);
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  return name;
}

// The wrap convention prints every error on standard output: thousands of lines a
// second that would only slow the fuzzer down.
inline void silence_stdout() { std::cout.rdbuf(nullptr); std::freopen("/dev/null", "w", stdout); }

} // namespace fuzz_util

#endif
