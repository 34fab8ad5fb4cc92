#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "ruvex/ruvex.h"

namespace {
double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
}

TEST(Ndtri, KnownQuantiles)
{
  struct Case { double p; double x; };
  const Case cases[] = {
    {0.5, 0.0},
    {0.975, 1.959963984540054},
    {0.025, -1.959963984540054},
    {0.8413447460685429, 1.0},
    {0.001, -3.090232306167814},
    {0.9999, 3.719016485455709},
    {1e-10, -6.361340902404056},
    {0.02425, -1.9729610513118845},  // at the switch between the two first guesses
  };
  for (const Case& c : cases) EXPECT_NEAR(RUVEX::ndtri(c.p), c.x, 1e-12) << "p = " << c.p;
}

TEST(Ndtri, InvertsTheNormalDistribution)
{
  // Above the median a probability near 1 carries only absolute precision, so the
  // upper side is checked less tightly and not as deep.
  for (double x = -8.0; x <= 5.0; x += 0.37) {
    const double tol = x <= 0 ? 1e-12 : 1e-9;
    EXPECT_NEAR(RUVEX::ndtri(Phi(x)), x, tol) << "x = " << x;
  }
  EXPECT_DOUBLE_EQ(RUVEX::ndtri(0.3), -RUVEX::ndtri(0.7));
}

TEST(Ndtri, EndsAndInvalidArguments)
{
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(RUVEX::ndtri(0.0), -inf);
  EXPECT_EQ(RUVEX::ndtri(1.0), inf);
  EXPECT_TRUE(std::isnan(RUVEX::ndtri(-0.1)));
  EXPECT_TRUE(std::isnan(RUVEX::ndtri(1.1)));
  EXPECT_TRUE(std::isnan(RUVEX::ndtri(std::numeric_limits<double>::quiet_NaN())));
  // The deepest tails stay finite and ordered.
  const double tiny = std::numeric_limits<double>::denorm_min();
  EXPECT_TRUE(std::isfinite(RUVEX::ndtri(tiny)));
  EXPECT_LT(RUVEX::ndtri(tiny), RUVEX::ndtri(1e-300));
  EXPECT_TRUE(std::isfinite(RUVEX::ndtri(std::ldexp(1.0, -52))));
}

TEST(Drand, UniformInOpenInterval)
{
  const int n = 20000;
  double sum = 0.0, mn = 3.0, mx = 0.0;
  int low_half = 0;
  for (int i = 0; i < n; ++i) {
    double r = 0.0;
    ASSERT_EQ(RUVEX::drand(&r), 0);
    ASSERT_GT(r, 1.0);
    ASSERT_LT(r, 2.0);
    sum += r;
    mn = std::min(mn, r);
    mx = std::max(mx, r);
    if (r < 1.5) ++low_half;
  }
  EXPECT_NEAR(sum / n, 1.5, 0.01);
  EXPECT_LT(mn, 1.01);
  EXPECT_GT(mx, 1.99);
  EXPECT_NEAR(static_cast<double>(low_half) / n, 0.5, 0.02);
  EXPECT_EQ(RUVEX::drand(nullptr), -1);
}

TEST(Drand, ConcurrentCallsDrawDistinctNumbers)
{
  const int nthr = 4, per = 5000;
  std::vector<std::vector<double>> got(nthr);
  std::vector<std::thread> th;
  for (int t = 0; t < nthr; ++t) {
    th.emplace_back([&got, t]() {
      for (int i = 0; i < per; ++i) { double r; RUVEX::drand(&r); got[t].push_back(r); }
    });
  }
  for (auto& t : th) t.join();
  std::set<double> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // A lost update of the shared state would hand two threads the same number.
  EXPECT_EQ(all.size(), static_cast<size_t>(nthr * per));
}
