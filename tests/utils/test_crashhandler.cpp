/*
 * Checks crash reporting in two ways. Real faults are provoked in a forked child that has the
 * handler installed and its standard output piped back, so the parent survives to compare the
 * report line, the frames and the exit status. The formatting functions are also called directly
 * in the test process with chosen codes, addresses and frame texts. A child inherits the mappings
 * made before the fork, so a test prepares its faulting address first and hands it to the child in
 * a lambda.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "utils/stack_dump.h"

namespace {

// Collects everything up to end of file. On a pipe that comes only once every write end is closed,
// so callers close their own write end before calling, or the read would wait forever.
std::string read_fd(int fd)
{
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    // A signal can interrupt the read before any data arrives; that is neither an error nor the
    // end, so try again. Other errors end the loop and keep what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// status is the raw word from waitpid, to be taken apart with WIFEXITED, WEXITSTATUS and their
// relatives, not compared directly.
struct ChildResult {
  int status = 0;
  std::string out;
};

// Runs fn in a child whose standard output is captured, with the handler installed.
ChildResult run_crashing_child(const std::function<void()>& fn)
{
  int p[2];
  if (::pipe(p) != 0) throw std::runtime_error("pipe failed");
  // Text still buffered here would be duplicated into the child by fork and could then turn up in
  // the captured output.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(p[0]);
    ::dup2(p[1], STDOUT_FILENO);
    ::close(p[1]);
    // Installed after the fork, so the test process keeps its own signal handling, and after the
    // redirection, so the report goes into the pipe.
    StackDump::Install();
    fn();
    ::_exit(99);  // the fault did not happen
  }
  ::close(p[1]);
  ChildResult r;
  // Drain the pipe before waiting. A child that fills the pipe blocks until someone reads, and
  // waiting first would then hang both processes.
  r.out = read_fd(p[0]);
  ::close(p[0]);
  ::waitpid(pid, &r.status, 0);
  return r;
}

// Splits at newlines. A final newline adds no empty element, and empty input gives an empty
// vector, which is why the tests check for that before they look at l[0].
std::vector<std::string> lines_of(const std::string& s)
{
  std::vector<std::string> v;
  std::istringstream is(s);
  std::string l;
  while (std::getline(is, l)) v.push_back(l);
  return v;
}

// Expected addresses go through %p as well, so they follow the C library's own form, including its
// special text for null.
std::string hex(const void* p)
{
  char b[64];
  std::snprintf(b, sizeof(b), "%p", p);
  return b;
}

// Kept opaque to the optimiser so the faulting access really happens.
int* volatile g_ptr = nullptr;
volatile int g_num = 1;
// Being volatile, the operands must be loaded at run time, so the division cannot be folded away
// by the compiler.
volatile int g_den = 0;

// Exit status 1 tells a handled crash from a fault that never happened, which ends with 99, and
// from death by the signal. A failed ASSERT leaves only this helper, not the calling test, so
// callers still guard their own access to l[0].
void expect_exit_one_with_frames(const ChildResult& r, const std::vector<std::string>& l)
{
  ASSERT_TRUE(WIFEXITED(r.status)) << "child was killed by signal " << WTERMSIG(r.status);
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_GE(l.size(), 3u) << r.out;  // report line and at least two frames
}

TEST(StackDumpOnSignal, NullReadReportsUnmappedAddress)
{
  const ChildResult r = run_crashing_child([] { g_ptr = nullptr; std::printf("%d", *g_ptr); });
  const auto l = lines_of(r.out);
  expect_exit_one_with_frames(r, l);
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l[0], "Segmentation violation, Address not mapped, Offending address = (nil)");
}

TEST(StackDumpOnSignal, SmallAddressIsPrintedInHex)
{
  const ChildResult r = run_crashing_child([] { g_ptr = reinterpret_cast<int*>(0x10); std::printf("%d", *g_ptr); });
  const auto l = lines_of(r.out);
  expect_exit_one_with_frames(r, l);
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l[0], "Segmentation violation, Address not mapped, Offending address = 0x10");
}

TEST(StackDumpOnSignal, ProtectedPageReportsInvalidPermission)
{
  const long pg = ::sysconf(_SC_PAGESIZE);
  void* page = ::mmap(nullptr, static_cast<size_t>(pg), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  // Three ints, 12 bytes with a 4-byte int, into the page: the report has to show the exact
  // address touched, not the start of the page. The page is mapped but allows no access, which
  // separates this case from an unmapped address.
  int* target = static_cast<int*>(page) + 3;
  const ChildResult r = run_crashing_child([target] { g_ptr = target; std::printf("%d", *g_ptr); });
  ::munmap(page, static_cast<size_t>(pg));
  const auto l = lines_of(r.out);
  expect_exit_one_with_frames(r, l);
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l[0], "Segmentation violation, Invalid permission for address, Offending address = " + hex(target));
}

TEST(StackDumpOnSignal, AccessBeyondMappedFileIsBusError)
{
  char name[] = "/tmp/dravel_sigbus_XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  const long pg = ::sysconf(_SC_PAGESIZE);
  // Give the file one full page first, so that the mapping has a file page behind it until the
  // second ftruncate removes it.
  ASSERT_EQ(::ftruncate(fd, pg), 0);
  void* m = ::mmap(nullptr, static_cast<size_t>(pg), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(m, MAP_FAILED);
  ASSERT_EQ(::ftruncate(fd, 0), 0);  // the mapped page no longer has backing store
  int* target = static_cast<int*>(m) + 1;
  const ChildResult r = run_crashing_child([target] { g_ptr = target; std::printf("%d", *g_ptr); });
  ::munmap(m, static_cast<size_t>(pg));
  ::close(fd);
  ::unlink(name);
  const auto l = lines_of(r.out);
  expect_exit_one_with_frames(r, l);
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l[0], "Bus error, Non-existent physical address, Offending address = " + hex(target));
}

TEST(StackDumpOnSignal, IntegerDivisionByZeroReportsInstructionAddress)
{
  const ChildResult r = run_crashing_child([] { std::printf("%d", g_num / g_den); });
  const auto l = lines_of(r.out);
  expect_exit_one_with_frames(r, l);
  ASSERT_FALSE(l.empty());
  // The report for SIGFPE starts with a comma because no signal name precedes it. The
  // instruction's address is not known beforehand, so only its form is checked: at least one hex
  // digit after 0x and nothing else up to the end of the line.
  const std::string head = ", Integer divide-by-zero, Address of offending operation = 0x";
  ASSERT_EQ(l[0].compare(0, head.size(), head), 0) << l[0];
  EXPECT_GT(l[0].size(), head.size());
  EXPECT_EQ(l[0].find_first_not_of("0123456789abcdef", head.size()), std::string::npos) << l[0];
}

// A stream buffer whose output faults, so that the fault happens below a library
// function that has a mangled, exported name.
struct FaultingBuf : std::streambuf {
  // os.write ends up here and reads through the null g_ptr, which leaves std::ostream::write on
  // the stack as a caller.
  std::streamsize xsputn(const char*, std::streamsize) override { return *g_ptr; }
};

TEST(StackDumpOnSignal, LibraryFramesAreDemangled)
{
  const ChildResult r = run_crashing_child([] {
    g_ptr = nullptr;
    FaultingBuf b;
    std::ostream os(&b);
    os.write("x", 1);
  });
  const auto l = lines_of(r.out);
  expect_exit_one_with_frames(r, l);
  bool demangled = false;
  for (const auto& s : l) {
    // The mangled form must be missing from every line, while one line with the readable form is
    // enough.
    EXPECT_EQ(s.find("_ZNSo5write"), std::string::npos) << s;
    if (s.find("std::ostream::write(char const*, long)") != std::string::npos) demangled = true;
  }
  EXPECT_TRUE(demangled) << r.out;
}

TEST(StackDumpOnSignal, OtherSignalsKeepTheirDefaultAction)
{
  const ChildResult r = run_crashing_child([] { std::raise(SIGABRT); });
  // Death by the signal itself, with nothing written, shows that Install left SIGABRT alone.
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
  EXPECT_EQ(r.out, "");
}

struct LineCase {
  int sig;
  int code;
  const char* text;
};

TEST(StackDump, ReportLineForEverySignalCode)
{
  const void* a = reinterpret_cast<const void*>(0xdeadbeef);
  // Besides the known codes, each signal gets one just past its last known code, such as 4 for
  // SIGBUS, and SIGSEGV also gets 0; these must fall back to "Unknown reason".
  const LineCase cases[] = {
    {SIGSEGV, 1, "Segmentation violation, Address not mapped, Offending address = 0xdeadbeef"},
    {SIGSEGV, 2, "Segmentation violation, Invalid permission for address, Offending address = 0xdeadbeef"},
    {SIGSEGV, 0, "Segmentation violation, Unknown reason, Offending address = 0xdeadbeef"},
    {SIGSEGV, 3, "Segmentation violation, Unknown reason, Offending address = 0xdeadbeef"},
    {SIGBUS, 1, "Bus error, Invalid address alignment, Offending address = 0xdeadbeef"},
    {SIGBUS, 2, "Bus error, Non-existent physical address, Offending address = 0xdeadbeef"},
    {SIGBUS, 3, "Bus error, Object specific hardware error, Offending address = 0xdeadbeef"},
    {SIGBUS, 4, "Bus error, Unknown reason, Offending address = 0xdeadbeef"},
    {SIGFPE, 1, ", Integer divide-by-zero, Address of offending operation = 0xdeadbeef"},
    {SIGFPE, 2, ", Integer overflow, Address of offending operation = 0xdeadbeef"},
    {SIGFPE, 3, ", Floating point divide-by-zero, Address of offending operation = 0xdeadbeef"},
    {SIGFPE, 4, ", Floating point overflow, Address of offending operation = 0xdeadbeef"},
    {SIGFPE, 5, ", Floating point underflow, Address of offending operation = 0xdeadbeef"},
    {SIGFPE, 6, ", Floating point loss of precision, Address of offending operation = 0xdeadbeef"},
    {SIGFPE, 7, ", Invalid floating point operation, Address of offending operation = 0xdeadbeef"},
    {SIGFPE, 8, ", Subscript out of range, Address of offending operation = 0xdeadbeef"},
    {SIGFPE, 9, ", Unknown reason, Address of offending operation = 0xdeadbeef"},
  };
  for (const auto& c : cases) {
    char buf[512];
    const unsigned int n = Utilities::FormatCrashReportLine(c.sig, c.code, a, buf, sizeof(buf));
    // The string is built from the returned length, so the check does not rely on a terminating
    // null.
    EXPECT_EQ(std::string(buf, n), c.text) << "signal " << c.sig << " code " << c.code;
  }
}

TEST(StackDump, ReportLineMatchesPointerFormatOfTheCLibrary)
{
  // Covers both ends of the range: null, which %p prints in its own way, and all bits set, which
  // needs the most digits.
  const void* addrs[] = {nullptr, reinterpret_cast<const void*>(1), reinterpret_cast<const void*>(0xabc0),
                         reinterpret_cast<const void*>(~uintptr_t(0))};
  for (const void* a : addrs) {
    char buf[512];
    const unsigned int n = Utilities::FormatCrashReportLine(SIGSEGV, 1, a, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n), "Segmentation violation, Address not mapped, Offending address = " + hex(a));
  }
}

TEST(StackDump, ReportLineNeverWritesPastItsBuffer)
{
  char buf[16];
  std::memset(buf, 'Z', sizeof(buf));
  // Only 10 of the 16 bytes are offered. The text fills all 10 without a terminator, the return
  // value is the number of characters stored, and the remaining 6 bytes must still hold Z.
  const unsigned int n = Utilities::FormatCrashReportLine(SIGSEGV, 2, nullptr, buf, 10);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(std::string(buf, 10), "Segmentati");
  for (unsigned int i = 10; i < sizeof(buf); i++) EXPECT_EQ(buf[i], 'Z');
}

// Writes the whole frame before anything reads the pipe, so the text has to fit into the pipe's
// buffer; the few hundred bytes used here do.
std::string frame_text(const char* text)
{
  int p[2];
  if (::pipe(p) != 0) throw std::runtime_error("pipe failed");
  Utilities::WriteBacktraceFrame(p[1], text);
  ::close(p[1]);
  const std::string s = read_fd(p[0]);
  ::close(p[0]);
  return s;
}

TEST(StackDump, BacktraceFrameText)
{
  const std::string long_name(300, 'a');
  const std::string long_frame = "lib.so(" + long_name + "+0x1) [0x2]";
  const struct { std::string in, out; } cases[] = {
    // C++ names are demangled, the offset dropped
    {"/lib/libx.so(_ZN3foo3barEi+0x10) [0x7f00]", "/lib/libx.so foo::bar(int) [0x7f00]\n"},
    {"/lib/libstdc++.so.6(_ZNSo5writeEPKcl+0x5d) [0x7f01]",
     "/lib/libstdc++.so.6 std::ostream::write(char const*, long) [0x7f01]\n"},
    // a C name stays as it stood
    {"/lib/libc.so.6(__libc_start_main+0x80) [0x7f02]", "/lib/libc.so.6 __libc_start_main [0x7f02]\n"},
    // no symbol name: empty parentheses, or none at all, unchanged
    {"./prog() [0x4005]", "./prog() [0x4005]\n"},
    {"./prog [0x4005]", "./prog [0x4005]\n"},
    // only an offset inside the module: the name part is empty
    {"./prog(+0x1234) [0x5555]", "./prog  [0x5555]\n"},
    // shapes the C library does not produce are written unchanged
    {"./prog(name) [0x1]", "./prog(name) [0x1]\n"},
    {"./prog(name+0x1)", "./prog(name+0x1)\n"},
    // a name longer than the frame buffer is written unchanged
    {long_frame, long_frame + "\n"},
  };
  // When a frame is rewritten, the parentheses give way to spaces around the name. An empty name
  // therefore leaves two spaces in a row, as in "./prog  [0x5555]".
  for (const auto& c : cases) EXPECT_EQ(frame_text(c.in.c_str()), c.out) << c.in;
}

} // namespace
