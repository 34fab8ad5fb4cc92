// Crash handler: turns SIGSEGV, SIGBUS and SIGFPE into a report on standard output
// (signal, reason, address and a demangled back-trace) and ends the process with 1.
#ifndef utils_stack_dump_h
#define utils_stack_dump_h

#include <csignal>
#include <cstdint>

class StackDump
{
public:
  // Replaces the actions of SIGSEGV, SIGBUS and SIGFPE, in that order.
  static void Install();
private:
  static void print_backtrace(int sig, siginfo_t* info, void* dodgy);
  static const uint32_t MAX_SDEPTH = 256;
};

namespace Utilities {
// Formats the report line of a signal (without line end) into buf; returns its
// length. Never writes more than len bytes (text cut short if needed, no NUL then).
unsigned int FormatCrashReportLine(int sig, int code, const void* addr, char* buf, unsigned int len);
// Writes one back-trace frame, as given by backtrace_symbols, to fd with the
// symbol name demangled when possible, followed by a line end.
void WriteBacktraceFrame(int fd, const char* text);
}

#endif
