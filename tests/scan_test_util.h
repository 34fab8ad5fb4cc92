// Helpers shared by the tests of the EC models and the scan classes.
#ifndef DRAVEL_TESTS_SCAN_TEST_UTIL_H
#define DRAVEL_TESTS_SCAN_TEST_UTIL_H

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "DravelException.h"
#include "lintaro/lintaro.h"

namespace scan_test_util {

// Runs f, expects a DravelException and returns the first line the wrappers printed:
// the own message of the innermost failing operation.
inline std::string FirstLine(const std::function<void()>& f)
{
  std::stringstream buf;
  std::streambuf* old = std::cout.rdbuf(buf.rdbuf());
  std::string first = "<no exception>";
  try {
    f();
  } catch (const DRAVEL::DravelException&) {
    std::getline(buf, first);
  } catch (...) {
    first = "<other exception>";
  }
  std::cout.rdbuf(old);
  return first;
}

inline NEWMAT::ColumnVector Vec(const std::vector<double>& v)
{
  NEWMAT::ColumnVector cv(static_cast<int>(v.size()));
  for (size_t i = 0; i < v.size(); i++) cv(static_cast<int>(i) + 1) = v[i];
  return cv;
}

} // namespace scan_test_util

#endif
