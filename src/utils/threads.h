// Thread counts, the one worker runner every threaded loop goes through, and the
// generic parallel loop over an iterator range.
#ifndef utils_threads_h
#define utils_threads_h

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <utility>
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

// Runs work(t) for t = 0 .. k-1: worker on_caller on the calling thread, every other
// one on a thread of its own, started in increasing t before the caller's share.
// An exception from a worker is caught where it happens and kept in that worker's
// slot; a thread that cannot be started fills its slot with the start error, and no
// later worker (nor the caller's share) is begun. Every started thread is joined
// before anything is rethrown, then the first kept exception in worker order is
// rethrown on the caller, so nothing reaches std::terminate.
// Thread is std::thread but for tests, which substitute a type whose start fails.
template <class Thread = std::thread, class F>
void run_workers(unsigned int k, unsigned int on_caller, F&& work)
{
  if (k == 0) return;
  if (k == 1) { work(0u); return; }
  std::vector<std::exception_ptr> errs(k);
  std::vector<Thread> started;
  started.reserve(k - 1);
  bool start_failed = false;
  for (unsigned int t = 0; t < k && !start_failed; t++) {
    if (t == on_caller) continue;
    try {
      started.emplace_back([&work, &errs, t]() {
        try { work(t); } catch (...) { errs[t] = std::current_exception(); }
      });
    }
    catch (...) {
      errs[t] = std::current_exception();
      start_failed = true;
    }
  }
  if (!start_failed && on_caller < k) {
    try { work(on_caller); } catch (...) { errs[on_caller] = std::current_exception(); }
  }
  for (Thread& th : started) th.join();
  for (const std::exception_ptr& e : errs) if (e) std::rethrow_exception(e);
}

// Runs f(bounds[t], bounds[t+1], t) for the bounds.size()-1 ranges of a partition,
// range on_caller on the calling thread (see run_workers).
template <class Thread = std::thread, class Index, class F>
void run_on_ranges(const std::vector<Index>& bounds, unsigned int on_caller, F&& f)
{
  if (bounds.size() < 2) return;
  run_workers<Thread>(static_cast<unsigned int>(bounds.size() - 1), on_caller,
                      [&bounds, &f](unsigned int t) { f(bounds[t], bounds[t + 1], t); });
}

// Calls f(i) for every i of [0, n) on min(k, n) workers (the last on the calling
// thread) that each take the next untaken index from a shared counter, so that a
// slow item holds up one worker only. f places its results by i, which keeps them
// independent of the thread count and of the timing. After an error no worker takes
// a new index; once all are joined the error of the lowest failed index is rethrown.
template <class Thread = std::thread, class F>
void run_on_queue(unsigned int n, unsigned int k, F&& f)
{
  if (n == 0) return;
  if (k < 1) k = 1;
  if (k > n) k = n;
  std::atomic<unsigned int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::exception_ptr> errs(k);
  std::vector<unsigned int> err_at(k, n);
  run_workers<Thread>(k, k - 1, [&](unsigned int t) {
    while (!failed.load()) {
      const unsigned int i = next.fetch_add(1);
      if (i >= n) return;
      try { f(i); }
      catch (...) {
        errs[t] = std::current_exception();
        err_at[t] = i;
        failed.store(true);
      }
    }
  });
  unsigned int first = k;
  for (unsigned int t = 0; t < k; t++)
    if (errs[t] && (first == k || err_at[t] < err_at[first])) first = t;
  if (first < k) std::rethrow_exception(errs[first]);
}

// The bounds of k contiguous blocks of ceil(n/k) items over [0, n); blocks that
// would start at or after n are empty (n, n).
inline std::vector<int64_t> even_blocks(int64_t n, unsigned int k)
{
  if (k < 1) k = 1;
  if (n < 0) n = 0;
  const int64_t per = (n + k - 1) / k;
  std::vector<int64_t> b(static_cast<size_t>(k) + 1);
  for (unsigned int t = 0; t <= k; t++) b[t] = std::min<int64_t>(static_cast<int64_t>(t) * per, n);
  return b;
}

// Calls f with the dereferenced iterator. The output pointer is only used by the
// form that collects results (not needed here); this form writes nothing through it.
template <bool HasOutput, class F, class O, class It>
inline void _call(F& f, O* /*out*/, It it)
{
  static_assert(!HasOutput, "only the no-output form of the parallel loop exists");
  f(*it);
}

// Splits [first, last) into count contiguous blocks of ceil(n/count) positions,
// block 0 on the calling thread and the others on threads of their own; an
// exception from any block is rethrown on the caller after every join.
template <bool HasOutput, class F, class O, class It>
void _parfor(NoOfThreads nt, F f, O* out, It first, It last)
{
  const int64_t n = static_cast<int64_t>(last - first);
  if (n <= 0) return;
  run_on_ranges(even_blocks(n, nt._n), 0, [&f, out, first](int64_t start, int64_t stop, unsigned int) {
    for (int64_t p = start; p < stop; ++p) _call<HasOutput>(f, out, first + p);
  });
}

// Calls f(*it) for every position of [first, last) on nthr threads.
template <class F, class It>
void parfor(int nthr, F f, It first, It last)
{
  _parfor<false>(NoOfThreads(nthr), f, static_cast<void*>(nullptr), first, last);
}

} // namespace Utilities

#endif
