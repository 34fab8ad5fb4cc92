/*
 * Reads a regular file into one string, bounding its size before and during the read, then scans
 * the finished text for overlong lines; refusals leave as a TextInputError whose kind tells the
 * cause.
 */
#include "utils/textinput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Utilities {

std::string read_text_input(const std::string& fname)
{
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(fname.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw TextInputError(TextInputError::CannotOpen, "cannot open " + fname + ": " + std::strerror(errno));
  struct stat st;
  // Checking the open descriptor rather than the name ties the answer to the very file read below;
  // a failed fstat also counts as NotRegular.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw TextInputError(TextInputError::NotRegular, fname + " is not a regular file");
  }
  if (static_cast<unsigned long long>(st.st_size) > maxTextFileBytes) {
    ::close(fd);
    throw TextInputError(TextInputError::TooLarge, fname + " is larger than 64 MiB");
  }
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      throw TextInputError(TextInputError::ReadFailed, "error while reading " + fname + ": " + std::strerror(errno));
    }
    if (r == 0) break;
    // The size may have grown since fstat.
    if (text.size() + static_cast<size_t>(r) > maxTextFileBytes) {
      ::close(fd);
      throw TextInputError(TextInputError::TooLarge, fname + " is larger than 64 MiB");
    }
    text.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  // The descriptor is already closed, so a throw from here needs no cleanup. Newlines do not count
  // towards the limit: "ab\ncd" gives the spans 0 to 2 and 3 to 5, then start becomes 6 and the
  // loop ends.
  size_t start = 0, lineno = 1;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end - start > maxTextLineBytes)
      throw TextInputError(TextInputError::LineTooLong,
                           "line " + std::to_string(lineno) + " of " + fname + " is longer than 1 MiB");
    start = end + 1;
    ++lineno;
  }
  return text;
}

} // namespace Utilities
