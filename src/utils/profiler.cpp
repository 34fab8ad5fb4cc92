#include "utils/profiler.h"

#include "utils/atomic_file.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace Utilities {

namespace {

using Clock = std::chrono::steady_clock;

// Everything the profilers of the process record, behind one lock. It is built by the
// first profiler (or by SetProfilingOn), so, as a function-local static, it is
// destroyed after every function-local profiler and writes the log then.
class Record
{
public:
  struct Entry
  {
    std::string text;
    uint64_t calls = 0;
    double seconds = 0.0;
  };
  struct Profiler
  {
    std::string name;
    std::vector<Entry> entries;           // in the order first opened
    std::map<std::string, size_t> index;  // text -> position in entries
  };
  struct Open
  {
    unsigned int prof;
    size_t entry;
    Clock::time_point start;
  };

  std::mutex m;
  bool on = false;
  std::string fname;
  std::vector<Profiler> profs;
  std::unordered_map<uint64_t, Open> open;
  uint64_t next_key = 1;

  ~Record() { write_log(); }

  void write_log()
  {
    std::lock_guard<std::mutex> lock(m);
    if (!on) return;
    on = false;
    // Through the atomic writer: a run cut short leaves no partial log under its name.
    try {
      WriteTextFileAtomically(fname, [this](std::ostream& log) {
        log << std::fixed << std::setprecision(6);
        for (const Profiler& p : profs)
          for (const Entry& e : p.entries)
            if (e.calls) log << p.name << "\t" << e.text << "\t" << e.calls << "\t" << e.seconds << "\n";
      });
    }
    catch (const std::exception&) {
      std::cerr << "KelvoProfiler: cannot write the timing log " << fname << std::endl;
    }
  }
};

Record& record()
{
  static Record r;
  return r;
}

} // namespace

KelvoProfiler::KelvoProfiler(const std::string& name)
{
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.m);
  _id = static_cast<unsigned int>(r.profs.size());
  r.profs.emplace_back();
  r.profs.back().name = name;
}

uint64_t KelvoProfiler::StartEntry(const std::string& text)
{
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.m);
  if (!r.on) return NoKey;
  Record::Profiler& p = r.profs[_id];
  auto it = p.index.find(text);
  size_t e;
  if (it == p.index.end()) {
    e = p.entries.size();
    p.entries.emplace_back();
    p.entries.back().text = text;
    p.index[text] = e;
  }
  else e = it->second;
  const uint64_t key = r.next_key++;
  r.open[key] = Record::Open{_id, e, Clock::now()};
  return key;
}

void KelvoProfiler::EndEntry(uint64_t key)
{
  const Clock::time_point now = Clock::now();
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.m);
  auto it = r.open.find(key);
  if (it == r.open.end() || it->second.prof != _id) return;
  Record::Entry& e = r.profs[_id].entries[it->second.entry];
  e.calls++;
  e.seconds += std::chrono::duration<double>(now - it->second.start).count();
  r.open.erase(it);
}

void KelvoProfiler::SetProfilingOn(const std::string& fname)
{
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.m);
  if (r.on) return;
  // A log that cannot be written is refused now rather than when the run ends.
  const std::string probe = TemporaryNameFor(fname);
  std::ofstream test(probe, std::ios::out | std::ios::trunc);
  const bool ok = test.is_open();
  test.close();
  std::remove(probe.c_str());
  if (!ok) throw std::runtime_error("KelvoProfiler::SetProfilingOn: cannot open timing log " + fname);
  r.fname = fname;
  r.on = true;
}

} // namespace Utilities
