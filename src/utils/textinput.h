// Whole-file reading of the program's small text inputs (matrices, slice orders,
// JSON sidecars) with limits, so that a FIFO, a device or a huge file given by
// mistake is refused instead of blocking the run or filling the memory.
#ifndef utils_textinput_h
#define utils_textinput_h

#include <cstddef>
#include <stdexcept>
#include <string>

namespace Utilities {

constexpr std::size_t maxTextFileBytes = std::size_t(64) << 20;  // 64 MiB
constexpr std::size_t maxTextLineBytes = std::size_t(1) << 20;   // 1 MiB

class TextInputError : public std::runtime_error
{
public:
  // CannotOpen: missing or unreadable; the others: present but refused.
  enum Kind { CannotOpen, NotRegular, TooLarge, LineTooLong, ReadFailed };
  TextInputError(Kind k, const std::string& msg) : std::runtime_error(msg), kind(k) {}
  Kind kind;
};

// The whole content of fname. Only regular files are opened (never blocking on a
// FIFO); files over maxTextFileBytes and lines over maxTextLineBytes are refused.
std::string read_text_input(const std::string& fname);

} // namespace Utilities

#endif
