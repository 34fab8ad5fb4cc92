// Helpers shared by the tests of the settings: captured output, whole files as
// text, and a scratch directory for the fixtures and the child processes (the
// names the settings tests use, over the common helpers).
#ifndef DRAVEL_TESTS_SETTINGS_TEST_UTIL_H
#define DRAVEL_TESTS_SETTINGS_TEST_UTIL_H

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pelvar/pelvar.h"
#include "test_util.h"

namespace settings_test_util {

using CaptureOut = test_util::CoutCapture;

// The whole content of a file ("" when it cannot be opened).
inline std::string slurp(const std::string& name) { return test_util::read_file(name); }

inline std::vector<std::string> lines_of(const std::string& text)
{
  std::vector<std::string> l;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) l.push_back(line);
  return l;
}

// A fresh directory named stem + six random characters under $TMPDIR (else /tmp).
inline std::string make_temp_dir(const std::string& stem) { return test_util::make_scratch_dir(stem); }

// Removes dir and everything in it; a failure is reported, not fatal.
inline void remove_temp_dir(const std::string& dir)
{
  if (!test_util::remove_scratch_dir(dir)) std::cerr << "could not remove " << dir << std::endl;
}

// The files of a test binary's fixture directory (dir is set once per binary).
namespace fixture {

inline std::string dir;

inline std::string F(const std::string& name) { return dir + "/" + name; }

inline void write_text(const std::string& name, const std::string& content)
{
  std::ofstream f(F(name));
  f << content;
  if (!f) throw std::runtime_error("cannot write " + name);
}

inline void write_image(const std::string& name, int x, int y, int z, int t, float vox = 2.0f)
{
  PELVAR::volume<float> v(x, y, z, t);
  v.setdims(vox, vox, vox);
  v = 1.0f;
  PELVAR::write_volume(v, F(name));
}

} // namespace fixture

} // namespace settings_test_util

#endif
