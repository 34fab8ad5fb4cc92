// The timing profiler: what is recorded before and after profiling is switched on,
// how calls and times add up across entries, profilers and threads, and the log that
// the process leaves when it ends. Each case that switches profiling on runs in a
// child process of its own (a fresh re-executed binary), since that switch holds for
// the whole process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../common/test_util.h"
#include "utils/profiler.h"

using Utilities::KelvoProfiler;

namespace {

struct LogLine
{
  std::string prof, entry;
  unsigned long calls;
  double seconds;
};

std::vector<LogLine> read_log(const std::string& fname)
{
  std::vector<LogLine> l;
  std::stringstream s(test_util::read_file(fname));
  for (std::string line; std::getline(s, line);) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    for (std::string field; std::getline(ls, field, '\t');) f.push_back(field);
    if (f.size() != 4) throw std::runtime_error("log line with " + std::to_string(f.size()) + " fields: " + line);
    l.push_back({f[0], f[1], std::stoul(f[2]), std::stod(f[3])});
  }
  return l;
}

// The scratch directory of a case: made by the parent, whose path the re-executed
// child finds in the environment it inherits.
class ProfDir
{
public:
  ProfDir()
  {
    const char* inherited = std::getenv("DRAVEL_PROFILER_TEST_DIR");
    if (inherited) { _path = inherited; return; }
    _path = test_util::make_scratch_dir("dravel_prof_");
    _owner = true;
    ::setenv("DRAVEL_PROFILER_TEST_DIR", _path.c_str(), 1);
  }
  ~ProfDir()
  {
    if (!_owner) return;
    ::unsetenv("DRAVEL_PROFILER_TEST_DIR");
    test_util::remove_scratch_dir(_path);
  }
  const std::string& path() const { return _path; }
  std::string file(const std::string& name) const { return _path + "/" + name; }
private:
  std::string _path;
  bool _owner = false;
};

class KelvoProfilerTest : public ::testing::Test
{
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  ProfDir dir;
};

} // namespace

TEST_F(KelvoProfilerTest, RecordsOnlyAfterSwitchOnAndWritesOneLinePerProfilerAndEntryAtExit)
{
  const std::string log = dir.file("run.dravel_timing_log");
  EXPECT_EXIT(
    {
      static KelvoProfiler outer("_dravel.cpp_Register");
      static KelvoProfiler other("_dravel.cpp_LoadPredictionMaker");
      const uint64_t before = outer.StartEntry("Total");  // opened before: never counted
      outer.EndEntry(outer.StartEntry("Total"));
      KelvoProfiler::SetProfilingOn(log);
      outer.EndEntry(before);
      for (int i = 0; i < 3; i++) {
        const uint64_t t = outer.StartEntry("Total");
        const uint64_t u = outer.StartEntry("Updating parameters");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        outer.EndEntry(u);
        outer.EndEntry(t);
      }
      other.EndEntry(other.StartEntry("Loading"));
      other.EndEntry(outer.StartEntry("Total"));  // another profiler's key: ignored
      other.StartEntry("Evaluating");              // never closed: not written
      std::exit(0);
    },
    ::testing::ExitedWithCode(0), "");
  const std::vector<LogLine> l = read_log(log);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].prof, "_dravel.cpp_Register");
  EXPECT_EQ(l[0].entry, "Total");
  EXPECT_EQ(l[0].calls, 3u);
  EXPECT_EQ(l[1].prof, "_dravel.cpp_Register");
  EXPECT_EQ(l[1].entry, "Updating parameters");
  EXPECT_EQ(l[1].calls, 3u);
  EXPECT_GE(l[1].seconds, 0.06);
  EXPECT_GE(l[0].seconds, l[1].seconds);  // the outer entry spans the inner one
  EXPECT_EQ(l[2].prof, "_dravel.cpp_LoadPredictionMaker");
  EXPECT_EQ(l[2].entry, "Loading");
  EXPECT_EQ(l[2].calls, 1u);
  // Only the final name remains: the temporary file was renamed onto it.
  unsigned int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) { files++; (void)e; }
  EXPECT_EQ(files, 1u);
}

TEST_F(KelvoProfilerTest, CountsEveryCallFromConcurrentThreads)
{
  const std::string log = dir.file("threads_log");
  EXPECT_EXIT(
    {
      KelvoProfiler::SetProfilingOn(log);
      static KelvoProfiler p("_f.cpp_worker");
      std::vector<std::thread> th;
      for (int t = 0; t < 8; t++)
        th.emplace_back([]() {
          for (int i = 0; i < 2000; i++) {
            const uint64_t a = p.StartEntry("Total");
            p.EndEntry(p.StartEntry(i % 2 ? "odd" : "even"));
            p.EndEntry(a);
          }
        });
      for (auto& x : th) x.join();
      std::exit(0);
    },
    ::testing::ExitedWithCode(0), "");
  const std::vector<LogLine> l = read_log(log);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].entry, "Total");
  EXPECT_EQ(l[0].calls, 16000u);
  unsigned long halves = 0;
  for (size_t i = 1; i < 3; i++) {
    EXPECT_EQ(l[i].calls, 8000u) << l[i].entry;
    halves += l[i].calls;
  }
  EXPECT_EQ(halves, 16000u);
}

TEST_F(KelvoProfilerTest, UnwritableLogNameFailsWhenSwitchedOnAndLeavesProfilingOff)
{
  const std::string bad = dir.file("no_such_dir/log");
  EXPECT_EXIT(
    {
      static KelvoProfiler p("_f.cpp_g");
      bool threw = false;
      try { KelvoProfiler::SetProfilingOn(bad); }
      catch (const std::runtime_error& e) { threw = std::string(e.what()).find(bad) != std::string::npos; }
      // Still off: this entry is not recorded and no log appears anywhere.
      p.EndEntry(p.StartEntry("Total"));
      std::exit(threw && p.StartEntry("x") == KelvoProfiler::NoKey ? 0 : 3);
    },
    ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists(bad));
}
