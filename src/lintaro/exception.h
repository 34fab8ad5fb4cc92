// The one error type of the matrix layer.
#ifndef LINTARO_EXCEPTION_H
#define LINTARO_EXCEPTION_H

#include <stdexcept>

namespace lintaro {

class LTException : public std::runtime_error
{
public:
  explicit LTException(const char* msg) : std::runtime_error(msg) {}
  virtual ~LTException() {}
};

} // namespace lintaro

#endif
