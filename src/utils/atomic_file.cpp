#include "utils/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace Utilities {

namespace {

// The file a name stands for: a symbolic link is followed, so the rename replaces the
// file it points to and the link stays.
std::string resolved(const std::string& fname)
{
  struct stat st;
  if (lstat(fname.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* r = realpath(fname.c_str(), nullptr);
    if (r) {
      const std::string s(r);
      std::free(r);
      return s;
    }
  }
  return fname;
}

// True when fname exists and is not a regular file (a device, a pipe): such a file
// is written in place, since renaming onto it would replace the device itself.
bool is_special(const std::string& fname)
{
  struct stat st;
  return stat(fname.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

} // namespace

std::string TemporaryNameFor(const std::string& fname)
{
  static std::atomic<unsigned long> counter(0);
  const std::string::size_type slash = fname.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : fname.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? fname : fname.substr(slash + 1);
  // The final name's extension stays at the end: image writers choose compression by it.
  return dir + ".tmp" + std::to_string(static_cast<long>(getpid())) + "_" + std::to_string(counter++) + "." + base;
}

void WriteFileAtomically(const std::string& fname, const std::function<void(const std::string& tmp)>& write)
{
  const std::string target = resolved(fname);
  if (is_special(target)) {
    write(target);
    return;
  }
  const std::string tmp = TemporaryNameFor(target);
  try {
    write(tmp);
  }
  catch (...) {
    std::remove(tmp.c_str());
    throw;
  }
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    std::remove(tmp.c_str());
    throw std::runtime_error("Failed to write file " + fname + ": " + std::strerror(err));
  }
}

void WriteTextFileAtomically(const std::string& fname, const std::function<void(std::ostream& os)>& write)
{
  WriteFileAtomically(fname, [&](const std::string& tmp) {
    errno = 0;
    std::ofstream out(tmp.c_str(), std::ios::out | std::ios::trunc);
    if (!out)
      throw std::runtime_error("Failed to write file " + fname + ": cannot open it for writing (" +
                               std::strerror(errno) + ")");
    write(out);
    out.flush();
    bool ok = static_cast<bool>(out);
    out.close();
    if (!ok || out.fail()) throw std::runtime_error("Failed to write file " + fname + ": the file could not be written");
  });
}

} // namespace Utilities
