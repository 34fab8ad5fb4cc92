// The spline resampling of a slice stack treats every column (i, j) on its own: a 3 x 2
// stack of distinct columns gives, column by column, what each column gives alone. The
// prediction-weighted fit of one column is checked against the least-squares problem it
// minimises, set up and solved independently in double precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CPUStackResampler.h"
#include "common/test_util.h"

using DRAVEL::CPUStackResampler;
using Vol = PELVAR::volume<float>;

namespace {

const int64_t SX = 3, SY = 2, SZ = 8;

// Out of order, one sample below 0 and one above the last plane, gaps between 0.4 and 1.8.
const std::vector<float> kIrregular = {-0.3f, 1.6f, 1.2f, 3.0f, 4.7f, 4.4f, 5.9f, 7.4f};

// Sample position of plane k in column c = i + 3 j: each column moved its own way.
float Position(int64_t c, int64_t k)
{
  if (c == 4) return kIrregular[static_cast<size_t>(k)];
  const float shift = 0.15f * static_cast<float>(c) - 0.3f;
  const float gap = (k % 2) ? 0.35f * static_cast<float>(c % 3) : 0.0f;
  return static_cast<float>(k) + shift + gap;
}

float Value(int64_t c, int64_t k) { return 5.0f + static_cast<float>(c) + 2.0f * std::sin(0.7f * k + c); }
float Predicted(int64_t c, int64_t k) { return 3.0f + 0.5f * k + 0.3f * c; }

struct Stack {
  Vol y, z, p, m;
};

Stack Make(int64_t nx, int64_t ny, int64_t first_column)
{
  Stack s{Vol(nx, ny, SZ), Vol(nx, ny, SZ), Vol(nx, ny, SZ), Vol(nx, ny, SZ)};
  for (int64_t j = 0; j < ny; j++) for (int64_t i = 0; i < nx; i++) {
    const int64_t c = first_column + i + 3 * j;
    for (int64_t k = 0; k < SZ; k++) {
      s.y(i, j, k) = Value(c, k);
      s.z(i, j, k) = Position(c, k);
      s.p(i, j, k) = Predicted(c, k);
      s.m(i, j, k) = (c + k) % 5 == 0 ? 0.0f : 1.0f;
    }
  }
  return s;
}

std::string Python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

std::string RunCommand(const std::string& cmd)
{
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + cmd);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) throw std::runtime_error("command failed: " + cmd);
  return out;
}

} // namespace

TEST(StackResamplerColumns, EachColumnAsItsOwnRun)
{
  const Stack whole = Make(SX, SY, 0);
  for (bool with_prediction : {false, true}) {
    const CPUStackResampler all = with_prediction ? CPUStackResampler(whole.y, whole.z, whole.p, whole.m, 0.005)
                                                  : CPUStackResampler(whole.y, whole.z, whole.m, PELVAR::spline, 0.005);
    for (int64_t j = 0; j < SY; j++) for (int64_t i = 0; i < SX; i++) {
      const Stack one = Make(1, 1, i + 3 * j);
      const CPUStackResampler alone = with_prediction ? CPUStackResampler(one.y, one.z, one.p, one.m, 0.005)
                                                      : CPUStackResampler(one.y, one.z, one.m, PELVAR::spline, 0.005);
      for (int64_t k = 0; k < SZ; k++) {
        EXPECT_EQ(all.GetImage()(i, j, k), alone.GetImage()(0, 0, k))
          << (with_prediction ? "with" : "without") << " prediction, column " << i << "," << j << " plane " << k;
        EXPECT_EQ(all.GetMask()(i, j, k), whole.m(i, j, k));
      }
    }
    // No two columns give the same result.
    for (int64_t a = 0; a < SX * SY; a++) for (int64_t b = a + 1; b < SX * SY; b++) {
      float d = 0.0f;
      for (int64_t k = 0; k < SZ; k++)
        d = std::max(d, std::fabs(all.GetImage()(a % SX, a / SX, k) - all.GetImage()(b % SX, b / SX, k)));
      EXPECT_GT(d, 0.5f) << "columns " << a << " and " << b;
    }
  }
}

TEST(StackResamplerColumns, PredictionWeightedFitMatchesIndependentLeastSquares)
{
  const Stack one = Make(1, 1, 4);  // the irregular column
  test_util::ScratchDir dir("dravel_stackfit");
  for (double lambda : {0.005, 0.5}) {
    const CPUStackResampler r(one.y, one.z, one.p, one.m, lambda);
    nlohmann::json c;
    for (int64_t k = 0; k < SZ; k++) {
      c["z"].push_back(one.z(0, 0, k));
      c["y"].push_back(one.y(0, 0, k));
      c["p"].push_back(one.p(0, 0, k));
    }
    c["lambda"] = static_cast<float>(lambda);
    const std::string file = dir.write("case.json", c.dump());
    const nlohmann::json ref = nlohmann::json::parse(
      RunCommand(Python() + " " + DRAVEL_SOURCE_DIR + "/tests/scripts/stack_fit_check.py '" + file + "'"));
    ASSERT_EQ(ref["fit"].size(), static_cast<size_t>(SZ));
    // The column has planes with weight 0, with a partial weight and with full weight.
    int zero = 0, partial = 0;
    for (const auto& w : ref["weights"]) {
      if (w.get<double>() == 0.0) zero++;
      else if (w.get<double>() < 0.99) partial++;
    }
    ASSERT_GT(zero, 0);
    ASSERT_GT(partial, 0);
    for (int64_t k = 0; k < SZ; k++)
      EXPECT_NEAR(r.GetImage()(0, 0, k), ref["fit"][static_cast<size_t>(k)].get<double>(), 2e-4)
        << "lambda " << lambda << " plane " << k;
  }
}
