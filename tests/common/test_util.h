// Small helpers shared by test files of several layers.
#ifndef DRAVEL_TESTS_COMMON_TEST_UTIL_H
#define DRAVEL_TESTS_COMMON_TEST_UTIL_H

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace test_util {

// The text of the std::exception f throws, or "no exception".
template <class F>
std::string message_of(F&& f)
{
  try { f(); }
  catch (const std::exception& e) { return e.what(); }
  return "no exception";
}

// Collects what is printed on standard output while it lives. The stream starts in the
// state of a fresh program (some printers leave fixed notation on it), so that a test's
// lines do not depend on which tests ran before it in the same process.
struct CoutCapture {
  std::stringstream buf;
  std::streambuf* old;
  std::ios saved{nullptr};
  CoutCapture() : old(std::cout.rdbuf(buf.rdbuf()))
  {
    saved.copyfmt(std::cout);
    std::cout.copyfmt(std::ios(nullptr));
  }
  ~CoutCapture()
  {
    std::cout.copyfmt(saved);
    std::cout.rdbuf(old);
  }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;
  std::vector<std::string> Lines() const
  {
    std::vector<std::string> l;
    std::stringstream s(buf.str());
    std::string line;
    while (std::getline(s, line)) l.push_back(line);
    return l;
  }
};

// The whole content of a file, byte for byte ("" when it cannot be opened).
inline std::string read_file(const std::string& path)
{
  std::ifstream in(path.c_str(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh directory named stem + six random characters in the temporary directory
// ($TMPDIR, else /tmp).
// Sets a file's access and modification times to when (default: a minute ago), as
// for a file that has not changed for a while.
inline void set_file_time(const std::string& path, std::time_t when = std::time(nullptr) - 60)
{
  struct timespec t[2];
  t[0].tv_sec = t[1].tv_sec = when;
  t[0].tv_nsec = t[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), t, 0) != 0) throw std::runtime_error("cannot set the times of " + path);
}

inline std::string make_scratch_dir(const std::string& stem)
{
  std::string tmpl = (std::filesystem::temp_directory_path() / (stem + "XXXXXX")).string();
  if (!mkdtemp(&tmpl[0])) throw std::runtime_error("cannot make a scratch directory from " + tmpl);
  return tmpl;
}

// Removes dir and everything in it; returns false when that fails.
inline bool remove_scratch_dir(const std::string& dir)
{
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return !ec;
}

// A fresh scratch directory, removed with everything in it when this goes.
class ScratchDir
{
public:
  explicit ScratchDir(const std::string& stem) : _path(make_scratch_dir(stem)) {}
  ~ScratchDir() { remove_scratch_dir(_path); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return _path; }
  std::string file(const std::string& name) const { return _path + "/" + name; }
  // Writes content to name in the directory and returns its path.
  std::string write(const std::string& name, const std::string& content) const
  {
    const std::string p = file(name);
    std::ofstream o(p.c_str(), std::ios::binary);
    o << content;
    return p;
  }

private:
  std::string _path;
};

// Image volumes; Volume is an image-layer volume type (kept a parameter so this
// header does not pull the image layer into tests that have no use for it).

// Voxel (x, y, z, t) = 1000 t + 100 z + 10 y + x + offset.
template <class Volume>
Volume coded_volume(int64_t nx, int64_t ny, int64_t nz, int64_t nt, float offset)
{
  Volume v(nx, ny, nz, nt);
  float* p = v.nsfbegin();
  for (int64_t t = 0; t < nt; ++t)
    for (int64_t z = 0; z < nz; ++z)
      for (int64_t y = 0; y < ny; ++y)
        for (int64_t x = 0; x < nx; ++x) *p++ = static_cast<float>(1000 * t + 100 * z + 10 * y + x) + offset;
  return v;
}

// Voxels drawn uniformly from [-1, 1) by a generator with the given seed.
template <class Volume>
Volume noise_volume(int64_t nx, int64_t ny, int64_t nz, int64_t nt = 1, unsigned int seed = 1)
{
  Volume v(nx, ny, nz, nt);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  float* p = v.nsfbegin();
  for (int64_t i = 0; i < v.totalElements(); i++) p[i] = u(gen);
  return v;
}

// A command line of C strings over the given words (the program's name first), for
// the entry points that take argc and argv.
struct Argv
{
  std::vector<std::string> words;
  std::vector<char*> ptrs;
  explicit Argv(const std::vector<std::string>& args) : words(args)
  {
    for (std::string& w : words) ptrs.push_back(&w[0]);
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** argv() { return ptrs.data(); }
};

} // namespace test_util

#endif
