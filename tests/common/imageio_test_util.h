// Running the independent NIfTI checker script (nibabel) from the image I/O tests.
#ifndef DRAVEL_TESTS_PELVAR_IMAGEIO_TEST_UTIL_H
#define DRAVEL_TESTS_PELVAR_IMAGEIO_TEST_UTIL_H

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace imageio_test_util {

inline std::string python()
{
  // The distribution's interpreter carries the nibabel package.
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

inline std::string script() { return std::string(DRAVEL_SOURCE_DIR) + "/tests/scripts/nifti_check.py"; }

// The standard output of cmd; a command that cannot start or that fails is an error.
inline std::string run(const std::string& cmd)
{
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + cmd);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) throw std::runtime_error("command failed: " + cmd);
  return out;
}

// What the checker reads from file: header fields and data summary as JSON.
inline nlohmann::json describe(const std::string& file)
{
  return nlohmann::json::parse(run(python() + " " + script() + " describe '" + file + "'"));
}

} // namespace imageio_test_util

#endif
