// The worker runner: who runs where, and how errors of workers and of thread starts
// reach the caller only after every started worker has been joined.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "utils/threads.h"

namespace {

// A thread whose start fails once a set number of starts has been used up, as
// std::thread fails when the system has no thread left to give.
struct FailingThread {
  static int starts_left;
  std::thread th;
  template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, FailingThread>::value>>
  explicit FailingThread(F&& f)
  {
    if (starts_left-- <= 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    th = std::thread(std::forward<F>(f));
  }
  void join() { th.join(); }
};
int FailingThread::starts_left = 0;

// Worker t sleeps a little before it records that it finished, so a runner that
// returned before joining would leave some of them unfinished.
struct Record {
  std::vector<std::atomic<int>> done;
  explicit Record(unsigned int k) : done(k) { for (auto& d : done) d = 0; }
  void finish(unsigned int t)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done[t] = 1;
  }
};

} // namespace

TEST(ThreadRunner, EveryWorkerRunsOnceAndTheChosenOneOnTheCaller)
{
  struct Case { unsigned int k; unsigned int on_caller; };
  for (const Case& c : std::vector<Case>{{1, 0}, {4, 0}, {4, 3}, {5, 2}}) {
    std::vector<std::atomic<int>> calls(c.k);
    for (auto& n : calls) n = 0;
    std::vector<std::thread::id> who(c.k);
    Utilities::run_workers(c.k, c.on_caller, [&](unsigned int t) {
      ++calls[t];
      who[t] = std::this_thread::get_id();
    });
    for (unsigned int t = 0; t < c.k; t++) {
      EXPECT_EQ(calls[t].load(), 1) << "k " << c.k << " worker " << t;
      EXPECT_EQ(who[t] == std::this_thread::get_id(), t == c.on_caller) << "k " << c.k << " worker " << t;
    }
  }
}

TEST(ThreadRunner, WorkerErrorReachesTheCallerAfterEveryJoin)
{
  // A worker on a thread, and the caller's own share, each fail in turn; with two
  // failures the lower worker's error is the one rethrown.
  struct Case { std::vector<unsigned int> failing; std::string expected; };
  const std::vector<Case> cases = {{{1}, "worker 1"}, {{3}, "worker 3"}, {{2, 1}, "worker 1"}};
  for (const Case& c : cases) {
    Record rec(4);
    std::string what = "no exception";
    try {
      Utilities::run_workers(4, 3, [&](unsigned int t) {
        for (unsigned int f : c.failing)
          if (f == t) throw std::runtime_error("worker " + std::to_string(t));
        rec.finish(t);
      });
    }
    catch (const std::runtime_error& e) { what = e.what(); }
    EXPECT_EQ(what, c.expected);
    for (unsigned int t = 0; t < 4; t++) {
      bool fails = false;
      for (unsigned int f : c.failing) fails = fails || f == t;
      EXPECT_EQ(rec.done[t].load(), fails ? 0 : 1) << c.expected << ": worker " << t;
    }
  }
}

TEST(ThreadRunner, FailedThreadStartIsAnErrorAfterTheStartedOnesAreJoined)
{
  // Workers 0, 1, 2 go to threads in that order, worker 3 to the caller. When the
  // start number `starts` fails, the workers started before it still finish and
  // are joined (an unjoined thread would end the test in std::terminate), and
  // neither the failed worker, the later ones nor the caller's share begin.
  for (int starts : {0, 1, 2}) {
    FailingThread::starts_left = starts;
    Record rec(4);
    std::vector<std::atomic<int>> begun(4);
    for (auto& b : begun) b = 0;
    bool got_start_error = false;
    try {
      Utilities::run_workers<FailingThread>(4, 3, [&](unsigned int t) {
        begun[t] = 1;
        rec.finish(t);
      });
    }
    catch (const std::system_error& e) {
      got_start_error = e.code() == std::errc::resource_unavailable_try_again;
    }
    EXPECT_TRUE(got_start_error) << "starts " << starts;
    for (int t = 0; t < 4; t++) {
      EXPECT_EQ(begun[t].load(), t < starts ? 1 : 0) << "starts " << starts << " worker " << t;
      EXPECT_EQ(rec.done[t].load(), t < starts ? 1 : 0) << "starts " << starts << " worker " << t;
    }
  }
}

TEST(ThreadRunner, WorkerErrorBeforeAFailedStartComesFirst)
{
  // Worker 0 starts, worker 1's start fails; worker 0 throws too. The first error
  // in worker order is worker 0's.
  FailingThread::starts_left = 1;
  std::string what;
  try {
    Utilities::run_workers<FailingThread>(3, 2, [](unsigned int t) {
      throw std::runtime_error("worker " + std::to_string(t));
    });
  }
  catch (const std::exception& e) { what = e.what(); }
  EXPECT_EQ(what, "worker 0");
}

TEST(ThreadRunner, RangesOfAPartitionGoToTheirWorkers)
{
  const std::vector<unsigned int> bounds{0, 2, 2, 7};
  std::vector<int> owner(7, -1);
  std::thread::id last_range;
  Utilities::run_on_ranges(bounds, 2, [&](unsigned int first, unsigned int last, unsigned int t) {
    for (unsigned int i = first; i < last; i++) owner[i] = static_cast<int>(t);
    if (t == 2) last_range = std::this_thread::get_id();
  });
  EXPECT_EQ(owner, (std::vector<int>{0, 0, 2, 2, 2, 2, 2}));
  EXPECT_EQ(last_range, std::this_thread::get_id());
}

TEST(ThreadRunner, EvenBlocksAreCeilingSizedAndEmptyPastTheEnd)
{
  struct Case { int64_t n; unsigned int k; std::vector<int64_t> bounds; };
  const std::vector<Case> cases = {
    {10, 4, {0, 3, 6, 9, 10}},
    {2, 4, {0, 1, 2, 2, 2}},
    {5, 1, {0, 5}},
    {0, 3, {0, 0, 0, 0}},
    {9, 3, {0, 3, 6, 9}},
  };
  for (const Case& c : cases) EXPECT_EQ(Utilities::even_blocks(c.n, c.k), c.bounds) << c.n << " over " << c.k;
}

TEST(ThreadQueue, EveryIndexOnceOnAtMostTheThreadsAsked)
{
  struct Case { unsigned int n; unsigned int k; };
  for (const Case& c : std::vector<Case>{{0, 4}, {1, 4}, {7, 1}, {7, 3}, {50, 8}, {3, 0}}) {
    std::vector<std::atomic<int>> calls(c.n);
    for (auto& x : calls) x = 0;
    std::mutex m;
    std::set<std::thread::id> ids;
    Utilities::run_on_queue(c.n, c.k, [&](unsigned int i) {
      calls[i]++;
      std::lock_guard<std::mutex> lock(m);
      ids.insert(std::this_thread::get_id());
    });
    for (unsigned int i = 0; i < c.n; i++) EXPECT_EQ(calls[i], 1) << c.n << " over " << c.k << ", index " << i;
    EXPECT_LE(ids.size(), std::max(1u, std::min(c.n, c.k))) << c.n << " over " << c.k;
  }
}

TEST(ThreadQueue, SlowItemDoesNotHoldUpTheRest)
{
  // Index 0 waits until every other index has been done by the other workers: with
  // fixed ranges the worker of index 0 would own more indices and this would hang.
  const unsigned int n = 12;
  std::atomic<unsigned int> others{0};
  Utilities::run_on_queue(n, 3, [&](unsigned int i) {
    if (i == 0) {
      while (others.load() < n - 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    else others++;
  });
  EXPECT_EQ(others.load(), n - 1);
}

TEST(ThreadQueue, LowestFailedIndexIsRethrownAfterEveryJoinAndNoNewIndexIsTaken)
{
  const unsigned int n = 40;
  std::vector<std::atomic<int>> calls(n);
  for (auto& x : calls) x = 0;
  std::atomic<int> running{0};
  std::string what;
  try {
    Utilities::run_on_queue(n, 4, [&](unsigned int i) {
      running++;
      calls[i]++;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      running--;
      if (i == 5 || i == 2) throw std::runtime_error("scan " + std::to_string(i));
    });
  }
  catch (const std::exception& e) { what = e.what(); }
  EXPECT_EQ(what, "scan 2");
  EXPECT_EQ(running.load(), 0);
  int taken = 0;
  for (auto& x : calls) taken += x;
  EXPECT_LT(taken, static_cast<int>(n));
}

TEST(ThreadQueue, FailedThreadStartIsRethrown)
{
  FailingThread::starts_left = 1;
  std::atomic<int> calls{0};
  EXPECT_THROW(Utilities::run_on_queue<FailingThread>(10, 4, [&](unsigned int) { calls++; }), std::system_error);
  EXPECT_LE(calls.load(), 10);
}
