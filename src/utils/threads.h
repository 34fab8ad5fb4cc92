// Thread counts and the generic parallel loop over an iterator range.
#ifndef utils_threads_h
#define utils_threads_h

#include <algorithm>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace Utilities {

// A resolved thread count: a request of n >= 1 stays n; 0 (or less) means 1, so a
// worker of the program never starts nested threads of its own.
class NoOfThreads
{
public:
  NoOfThreads() : _n(1) {}
  NoOfThreads(int n) : _n(n < 1 ? 1u : static_cast<unsigned int>(n)) {}
  unsigned int _n;
};

// Calls f with the dereferenced iterator. The output pointer is only used by the
// form that collects results (not needed here); this form writes nothing through it.
template <bool HasOutput, class F, class O, class It>
inline void _call(F& f, O* /*out*/, It it)
{
  static_assert(!HasOutput, "only the no-output form of the parallel loop exists");
  f(*it);
}

// Splits [first, last) into count contiguous blocks of ceil(n/count) positions.
// Blocks 1..count-1 run on new threads (started in order), block 0 on the calling
// thread; all are joined in the order started. An exception thrown by f on any
// thread is kept and rethrown on the calling thread after every join.
template <bool HasOutput, class F, class O, class It>
void _parfor(NoOfThreads nt, F f, O* out, It first, It last)
{
  const int64_t n = static_cast<int64_t>(last - first);
  const int64_t count = nt._n < 1 ? 1 : nt._n;
  if (n <= 0) return;
  const int64_t per = (n + count - 1) / count;
  auto block = [&f, out, first, n, per](int64_t b) {
    const int64_t start = b * per;
    const int64_t stop = std::min<int64_t>((b + 1) * per, n);
    for (int64_t p = start; p < stop; ++p) _call<HasOutput>(f, out, first + p);
  };
  if (count == 1) { block(0); return; }
  std::vector<std::exception_ptr> errs(static_cast<size_t>(count));
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(count - 1));
  for (int64_t b = 1; b < count; ++b) {
    workers.emplace_back([&block, &errs, b]() {
      try { block(b); } catch (...) { errs[static_cast<size_t>(b)] = std::current_exception(); }
    });
  }
  try { block(0); } catch (...) { errs[0] = std::current_exception(); }
  for (auto& w : workers) w.join();
  for (auto& e : errs) if (e) std::rethrow_exception(e);
}

// Calls f(*it) for every position of [first, last) on nthr threads.
template <class F, class It>
void parfor(int nthr, F f, It first, It last)
{
  _parfor<false>(NoOfThreads(nthr), f, static_cast<void*>(nullptr), first, last);
}

} // namespace Utilities

#endif
