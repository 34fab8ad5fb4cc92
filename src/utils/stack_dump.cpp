#include "utils/stack_dump.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

namespace {

// The handler may run while another thread holds the stdio or iostream locks, so
// everything it can do without the allocator or buffered streams goes through
// write(2) on raw bytes.
void write_all(int fd, const char* p, size_t n)
{
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void write_str(int fd, const char* s) { write_all(fd, s, std::strlen(s)); }

// Appends s to buf (capacity cap) at position pos; cuts the text short at the end.
unsigned int append(char* buf, unsigned int cap, unsigned int pos, const char* s)
{
  while (*s && pos < cap) buf[pos++] = *s++;
  return pos;
}

// The text that "%p" gives with the C library: "(nil)" for a null pointer,
// otherwise "0x" and the lowercase hexadecimal value. Formatted by hand because
// snprintf is not safe in a signal handler.
void format_pointer(const void* p, char* out, unsigned int cap)
{
  if (cap == 0) return;
  if (p == nullptr) {
    const char nil[] = "(nil)";
    unsigned int i = 0;
    for (; nil[i] && i + 1 < cap; i++) out[i] = nil[i];
    out[i] = '\0';
    return;
  }
  char digits[2 * sizeof(uintptr_t)];
  unsigned int nd = 0;
  for (uintptr_t v = reinterpret_cast<uintptr_t>(p); v != 0; v >>= 4)
    digits[nd++] = "0123456789abcdef"[v & 0xf];
  unsigned int i = 0;
  if (i + 1 < cap) out[i++] = '0';
  if (i + 1 < cap) out[i++] = 'x';
  while (nd > 0 && i + 1 < cap) out[i++] = digits[--nd];
  out[i] = '\0';
}

const char* segv_reason(int code)
{
  switch (code) {
    case 1: return ", Address not mapped";
    case 2: return ", Invalid permission for address";
    default: return ", Unknown reason";
  }
}

const char* bus_reason(int code)
{
  switch (code) {
    case 1: return ", Invalid address alignment";
    case 2: return ", Non-existent physical address";
    case 3: return ", Object specific hardware error";
    default: return ", Unknown reason";
  }
}

const char* fpe_reason(int code)
{
  switch (code) {
    case 1: return ", Integer divide-by-zero";
    case 2: return ", Integer overflow";
    case 3: return ", Floating point divide-by-zero";
    case 4: return ", Floating point overflow";
    case 5: return ", Floating point underflow";
    case 6: return ", Floating point loss of precision";
    case 7: return ", Invalid floating point operation";
    case 8: return ", Subscript out of range";
    default: return ", Unknown reason";
  }
}

} // namespace

unsigned int Utilities::FormatCrashReportLine(int sig, int code, const void* addr, char* buf, unsigned int len)
{
  char abuf[128];
  format_pointer(addr, abuf, sizeof(abuf));
  unsigned int pos = 0;
  if (sig == SIGSEGV) {
    pos = append(buf, len, pos, "Segmentation violation");
    pos = append(buf, len, pos, segv_reason(code));
    pos = append(buf, len, pos, ", Offending address = ");
  } else if (sig == SIGBUS) {
    pos = append(buf, len, pos, "Bus error");
    pos = append(buf, len, pos, bus_reason(code));
    pos = append(buf, len, pos, ", Offending address = ");
  } else if (sig == SIGFPE) {
    pos = append(buf, len, pos, fpe_reason(code));
    pos = append(buf, len, pos, ", Address of offending operation = ");
  } else {
    return 0;
  }
  return append(buf, len, pos, abuf);
}

void Utilities::WriteBacktraceFrame(int fd, const char* text)
{
  const char* lp = std::strchr(text, '(');
  if (lp == nullptr || lp[1] == ')') {
    write_str(fd, text);
    write_str(fd, "\n");
    return;
  }
  const char* plus = std::strchr(lp + 1, '+');
  const char* lb = plus ? std::strchr(plus, '[') : nullptr;
  char name[256];
  const size_t nlen = plus ? static_cast<size_t>(plus - (lp + 1)) : 0;
  // A text the C library does not produce, or a name too long for the buffer,
  // is written as it stands.
  if (lb == nullptr || nlen >= sizeof(name)) {
    write_str(fd, text);
    write_str(fd, "\n");
    return;
  }
  std::memcpy(name, lp + 1, nlen);
  name[nlen] = '\0';
  int status = 0;
  char* demangled = nlen > 0 ? abi::__cxa_demangle(name, nullptr, nullptr, &status) : nullptr;
  write_all(fd, text, static_cast<size_t>(lp - text));
  write_str(fd, " ");
  write_str(fd, (demangled && status == 0) ? demangled : name);
  write_str(fd, " ");
  write_str(fd, lb);
  write_str(fd, "\n");
  std::free(demangled);
}

void StackDump::print_backtrace(int sig, siginfo_t* info, void* dodgy)
{
  (void)dodgy;
  char line[512];
  const unsigned int n = Utilities::FormatCrashReportLine(sig, info ? info->si_code : 0,
                                                          info ? info->si_addr : nullptr,
                                                          line, sizeof(line) - 1);
  line[n] = '\n';
  write_all(STDOUT_FILENO, line, n + 1);

  void* frames[MAX_SDEPTH];
  const int depth = backtrace(frames, static_cast<int>(MAX_SDEPTH));
  char** symbols = backtrace_symbols(frames, depth);
  // Frame 0 is this handler, frame 1 the signal return frame.
  if (symbols == nullptr) {
    // No memory for the symbol texts: let the C library write them undemangled.
    if (depth > 2) backtrace_symbols_fd(frames + 2, depth - 2, STDOUT_FILENO);
  } else {
    for (int i = 2; i < depth; i++) Utilities::WriteBacktraceFrame(STDOUT_FILENO, symbols[i]);
    std::free(symbols);
  }
  std::exit(1);
}

void StackDump::Install()
{
  // The first call of backtrace loads the unwinder, which allocates; do it here
  // rather than inside the handler.
  void* warm[2];
  (void)backtrace(warm, 2);

  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = &StackDump::print_backtrace;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
  sigaction(SIGFPE, &sa, nullptr);
}
