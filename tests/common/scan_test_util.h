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
#include "lt_test_util.h"
#include "test_util.h"

namespace scan_test_util {

// Runs f, expects a DravelException and returns the first line the wrappers printed:
// the own message of the innermost failing operation.
inline std::string FirstLine(const std::function<void()>& f)
{
  test_util::CoutCapture cap;
  std::string first = "<no exception>";
  try {
    f();
  } catch (const DRAVEL::DravelException&) {
    std::getline(cap.buf, first);
  } catch (...) {
    first = "<other exception>";
  }
  return first;
}

inline NEWMAT::ColumnVector Vec(const std::vector<double>& v) { return lt_test::CV(v); }

} // namespace scan_test_util

#endif
