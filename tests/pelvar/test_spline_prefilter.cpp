// The cubic B-spline prefilter of a 3D block: the blocked form equals, bit for bit,
// the line-by-line filter that copies each line into doubles, filters it and rounds
// it back, axis by axis, for every boundary rule, short and long axes, lane counts
// that do not fill a block, and data with NaN, infinities, denormals and huge values
// (where the line-by-line filter gives NaN, a NaN).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "pelvar/interpolation.h"

using PELVAR::extrapolation;

namespace {

enum class Fill { Uniform, Specials };

std::vector<float> make_data(int64_t nvox, Fill fill, unsigned seed)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-100.0f, 100.0f);
  std::vector<float> d(static_cast<size_t>(nvox));
  for (float& v : d) v = u(gen);
  if (fill == Fill::Specials) {
    const float sp[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                        -1e-40f, 3.0e38f, -3.0e38f, -0.0f, std::numeric_limits<float>::max()};
    // Sparse, so that most lines still carry finite numbers next to a few specials.
    std::uniform_int_distribution<int64_t> at(0, nvox - 1);
    const int64_t count = nvox / 23 + 1;
    for (int64_t i = 0; i < count; i++) d[static_cast<size_t>(at(gen))] = sp[i % 9];
  }
  return d;
}

struct Shape
{
  int64_t nx, ny, nz;
};

std::string shape_name(const Shape& s) { return std::to_string(s.nx) + "x" + std::to_string(s.ny) + "x" + std::to_string(s.nz); }

// Each axis through the short and long line lengths (the 21-term horizon, the 15-term
// edge sum), with the other two axes absent, short, or more lanes than one block holds.
std::vector<Shape> prefilter_shapes()
{
  const int64_t len[] = {1, 2, 3, 4, 5, 20, 21, 22, 23, 37};
  const int64_t others[][2] = {{1, 1}, {3, 5}, {17, 2}, {6, 40}};
  std::vector<Shape> v;
  for (int axis = 0; axis < 3; axis++)
    for (int64_t n : len)
      for (const auto& o : others) {
        int64_t s[3];
        s[axis] = n;
        s[(axis + 1) % 3] = o[0];
        s[(axis + 2) % 3] = o[1];
        v.push_back({s[0], s[1], s[2]});
      }
  const Shape odd[] = {{7, 1, 13}, {1, 9, 1}, {1, 1, 1}, {2, 2, 2}, {33, 1, 2}, {1, 31, 19}, {23, 22, 21}};
  v.insert(v.end(), std::begin(odd), std::end(odd));
  return v;
}

TEST(SplinePrefilter, BlocksEqualLineByLineBitForBit)
{
  // extraslice is the edge rule; zero padding is given the edge rule too by the filter.
  const extrapolation rules[] = {PELVAR::mirror, PELVAR::periodic, PELVAR::extraslice, PELVAR::zeropad};
  unsigned seed = 1;
  for (const Shape& s : prefilter_shapes())
    for (extrapolation bc : rules)
      for (Fill fill : {Fill::Uniform, Fill::Specials}) {
        const int64_t nvox = s.nx * s.ny * s.nz;
        std::vector<float> want = make_data(nvox, fill, seed++);
        std::vector<float> got = want;
        PELVAR::cubic_spline_deconvolution_by_lines(want.data(), s.nx, s.ny, s.nz, bc);
        PELVAR::cubic_spline_deconvolution(got.data(), s.nx, s.ny, s.nz, bc);
        int64_t first = -1;
        // Which of two NaN operands an operation returns follows the compiler's operand
        // order, not the arithmetic (a sanitizer build may swap them), so a NaN need only
        // meet a NaN; every other value is compared bit for bit.
        for (int64_t i = 0; i < nvox && first < 0; i++) {
          const bool same = std::isnan(want[i]) ? std::isnan(got[i])
                                                : std::memcmp(&want[i], &got[i], sizeof(float)) == 0;
          if (!same) first = i;
        }
        ASSERT_EQ(first, -1) << shape_name(s) << " rule " << int(bc) << (fill == Fill::Specials ? " specials" : "")
                             << ": voxel " << first << " is " << got[first] << ", line by line " << want[first];
      }
}

} // namespace
