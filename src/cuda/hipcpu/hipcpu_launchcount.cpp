// Launch counts per kernel, so that tests can tell which kernels a routine ran.
#include <map>
#include <mutex>
#include <string>

#include "cuda/hipcpu/hipcpu_testing.h"

namespace hipcpu {
namespace {

// Keyed by the text's address, so that counting a launch allocates nothing; equal
// texts at two addresses are added up when asked for.
std::mutex count_mutex;
std::map<const char*, unsigned long>& counts()
{
  static std::map<const char*, unsigned long> c;
  return c;
}

bool is_ident(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// name as a whole identifier in text: "Wir" does not match "Wirty".
bool names(const std::string& text, const std::string& name)
{
  for (size_t p = text.find(name); p != std::string::npos; p = text.find(name, p + 1)) {
    const bool start = p == 0 || !is_ident(text[p - 1]);
    const size_t e = p + name.size();
    const bool end = e == text.size() || !is_ident(text[e]);
    if (start && end) return true;
  }
  return false;
}

} // namespace

namespace detail {
void count_launch(const char* kernel)
{
  std::lock_guard<std::mutex> l(count_mutex);
  counts()[kernel]++;
}
void clear_launch_counts()
{
  std::lock_guard<std::mutex> l(count_mutex);
  counts().clear();
}
} // namespace detail

namespace testing {
unsigned long Launches(const std::string& name)
{
  std::lock_guard<std::mutex> l(count_mutex);
  unsigned long n = 0;
  for (const auto& c : counts())
    if (names(c.first, name)) n += c.second;
  return n;
}
} // namespace testing
} // namespace hipcpu
