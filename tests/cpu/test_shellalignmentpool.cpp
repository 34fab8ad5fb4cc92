// The task pool the shell registrations share, and the shell-alignment cost evaluated
// on it: tasks of many batches on many threads, errors by batch, and costs that equal
// those of one evaluation on one thread whatever the pool's size and however many
// registrations feed it at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DravelUtils.h"
#include "PostDravelCF.h"
#include "shell_pair.h"
#include "scan_test_util.h"
#include "cpu/ShellAlignmentPool.h"

using DRAVEL::PostDravelCF;
using DRAVEL::ShellAlignmentPool;
using Vol = PELVAR::volume<float>;
using scan_test_util::Vec;

namespace {

// n threads serving the pool until it is closed.
class Servers
{
public:
  Servers(ShellAlignmentPool& p, unsigned int n) : _p(p)
  {
    for (unsigned int t = 0; t < n; t++) _th.emplace_back([this]() { _p.serve(); });
  }
  ~Servers()
  {
    _p.close();
    for (std::thread& t : _th) t.join();
  }

private:
  ShellAlignmentPool& _p;
  std::vector<std::thread> _th;
};

TEST(ShellAlignmentPoolTasks, EveryTaskOfEveryBatchRunsOnceBeforeItsWaitReturns)
{
  for (unsigned int servers : {0u, 1u, 5u}) {
    ShellAlignmentPool pool;
    Servers s(pool, servers);
    const int nbatch = 4, ntask = 50;
    std::vector<std::atomic<int>> runs(nbatch * ntask);
    for (std::atomic<int>& r : runs) r = 0;
    std::vector<std::thread> waiters;
    std::atomic<int> incomplete{0};
    for (int b = 0; b < nbatch; b++)
      waiters.emplace_back([&, b]() {
        for (int round = 0; round < 3; round++) {
          ShellAlignmentPool::Batch batch;
          for (int i = 0; i < ntask; i++) pool.push(batch, [&, b, i]() { runs[b * ntask + i]++; });
          pool.wait(batch);
          for (int i = 0; i < ntask; i++)
            if (runs[b * ntask + i].load() != round + 1) incomplete++;
        }
      });
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(incomplete.load(), 0) << servers << " serving threads";
  }
}

TEST(ShellAlignmentPoolTasks, WaitRethrowsTheEarliestFailureOfItsOwnBatchOnly)
{
  ShellAlignmentPool pool;
  Servers s(pool, 3);
  ShellAlignmentPool::Batch bad, good;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; i++) {
    pool.push(bad, [i, &ran]() {
      ran++;
      if (i == 7 || i == 12) throw std::runtime_error("task " + std::to_string(i));
    });
    pool.push(good, [&ran]() { ran++; });
  }
  EXPECT_NO_THROW(pool.wait(good));
  try {
    pool.wait(bad);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "task 7");
  }
  EXPECT_EQ(ran.load(), 40);
  // The batch is usable again and its error is not raised twice.
  pool.push(bad, []() {});
  EXPECT_NO_THROW(pool.wait(bad));
}

TEST(ShellAlignmentPoolTasks, CurrentIsTheInnermostUse)
{
  EXPECT_EQ(ShellAlignmentPool::current(), nullptr);
  ShellAlignmentPool a, b;
  {
    const ShellAlignmentPool::Use ua(a);
    EXPECT_EQ(ShellAlignmentPool::current(), &a);
    {
      const ShellAlignmentPool::Use ub(b);
      EXPECT_EQ(ShellAlignmentPool::current(), &b);
    }
    EXPECT_EQ(ShellAlignmentPool::current(), &a);
  }
  EXPECT_EQ(ShellAlignmentPool::current(), nullptr);
}

// An odd number of planes, so that the last slab of planes is a short one.
const int64_t NX = 18, NY = 20, NZ = 13;
const float VX = 4.0f;

using Pair = analytic_head::ShellPair;

Pair MakePair() { return analytic_head::shell_pair(NX, NY, NZ, VX); }

std::unique_ptr<PostDravelCF> MakeCost(const Pair& p, int pe)
{
  return pe < 0 ? std::make_unique<PostDravelCF>(p.ref, p.ima, p.mask, 64)
                : std::make_unique<PostDravelCF>(p.ref, p.ima, p.mask, 64, static_cast<unsigned int>(pe));
}

// Costs on the pool, each by cf and by cf_many, from several driving threads at once
// (one cost function each, as the registrations have), equal the one-thread values.
TEST(ShellAlignmentPoolCost, EqualsOneThreadForAnyPoolSizeAndConcurrentCosts)
{
  const Pair p = MakePair();
  struct Case { const char* what; int pe; std::vector<NEWMAT::ColumnVector> pts; };
  const std::vector<Case> cases = {
    {"six parameters", -1,
     {Vec({1.3, -0.7, 2.1, 0.03, -0.02, 0.05}), Vec({0, 0, 0, 0, 0, 0}), Vec({-9.0, 4.0, 0.5, 0.0, 0.2, 0.0}),
      Vec({0.4, 0.4, -1.0, -0.01, 0.0, 0.02}), Vec({-1.1, 0, 0.2, 0, -0.03, 0})}},
    {"along x", 0, {Vec({-2.2}), Vec({0.0}), Vec({1.7})}},
    {"along y", 1, {Vec({3.1}), Vec({-0.4})}}};
  std::vector<std::vector<double>> want;
  for (const Case& c : cases) {
    const std::unique_ptr<PostDravelCF> alone = MakeCost(p, c.pe);
    want.emplace_back();
    for (const NEWMAT::ColumnVector& x : c.pts) want.back().push_back(alone->cf(x));
  }
  for (unsigned int servers : {0u, 1u, 7u}) {
    ShellAlignmentPool pool;
    const ShellAlignmentPool::Use use(pool);
    Servers s(pool, servers);
    std::vector<std::vector<double>> one(cases.size()), many(cases.size());
    std::vector<std::thread> drivers;
    for (size_t c = 0; c < cases.size(); c++)
      drivers.emplace_back([&, c]() {
        const std::unique_ptr<PostDravelCF> cf = MakeCost(p, cases[c].pe);
        for (const NEWMAT::ColumnVector& x : cases[c].pts) one[c].push_back(cf->cf(x));
        cf->cf_many(cases[c].pts, many[c]);
      });
    for (std::thread& t : drivers) t.join();
    for (size_t c = 0; c < cases.size(); c++) {
      EXPECT_EQ(one[c], want[c]) << cases[c].what << ", cf, " << servers << " serving threads";
      EXPECT_EQ(many[c], want[c]) << cases[c].what << ", cf_many, " << servers << " serving threads";
    }
  }
}

} // namespace
