// The element and reduction functors of the device algorithms, on the host and
// inside the device algorithms.
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "cuda/DravelFunctors.h"

#include <thrust/copy.h>
#include <thrust/device_vector.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/transform.h>

using namespace DRAVEL;

namespace {

const float nan_f = std::numeric_limits<float>::quiet_NaN();
const float inf_f = std::numeric_limits<float>::infinity();

TEST(DravelFunctors, ElementOperations)
{
  EXPECT_EQ(MulByScalar<float>(2.5f)(-3.0f), -7.5f);
  EXPECT_EQ(MulAndAdd<float>(3.0f)(1.0f, 2.0f), 7.0f);
  struct BinCase {
    float ll, ul, v, expected;
  };
  const BinCase two_limits[] = {{0.0f, 1.0f, 0.5f, 1.0f}, {0.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 1.0f, 0.0f},
                                {0.0f, 1.0f, nan_f, 0.0f}, {0.0f, 1.0f, -0.5f, 0.0f}, {0.0f, 1.0f, 2.0f, 0.0f}};
  for (const BinCase& c : two_limits) EXPECT_EQ(Binarise<float>(c.ll, c.ul)(c.v), c.expected) << c.v;
  const BinCase one_limit[] = {{0.5f, 0, 0.75f, 1.0f}, {0.5f, 0, 0.5f, 0.0f}, {0.5f, 0, inf_f, 0.0f},
                               {0.5f, 0, FLT_MAX, 0.0f}, {0.5f, 0, nextafterf(FLT_MAX, 0.0f), 1.0f}};
  for (const BinCase& c : one_limit) EXPECT_EQ(Binarise<float>(c.ll)(c.v), c.expected) << c.v;
}

// a + s b rounded once: s b = 1 + 2^-11 + 2^-24 needs 25 bits, so a separate product
// would round the last bit away and the sum would be 0.
TEST(DravelFunctors, MulAndAddIsOneFusedMultiplyAdd)
{
  const float s = 1.0f + std::ldexp(1.0f, -12);
  const float a = -(1.0f + std::ldexp(1.0f, -11));
  EXPECT_EQ(MulAndAdd<float>(s)(a, s), std::ldexp(1.0f, -24));
}

TEST(DravelFunctors, ProductsAndSquaresAreRoundedInFloatThenWidened)
{
  const float a = 1.0f + std::ldexp(1.0f, -20), b = 1.0f + std::ldexp(1.0f, -10);
  EXPECT_EQ((Product<float, double>()(a, b)), double(a * b));
  EXPECT_NE((Product<float, double>()(a, b)), double(a) * double(b));
  // c * c needs more bits than a float holds.
  const float c = 1.0f + std::ldexp(1.0f, -13) + std::ldexp(1.0f, -20);
  EXPECT_EQ((MaskedSquare<float, double>()(c, 0.0f)), 0.0);
  EXPECT_EQ((MaskedSquare<float, double>()(c, 1.0f)), double(c * c));
  EXPECT_NE((MaskedSquare<float, double>()(c, 1.0f)), double(c) * double(c));
  EXPECT_EQ((SumSquare<float, double>()(0.5, c)), 0.5 + double(c * c));
  EXPECT_NE((SumSquare<float, double>()(0.5, c)), 0.5 + double(c) * double(c));
}

TEST(DravelFunctors, ReductionOperations)
{
  // The accumulator keeps what float would lose.
  EXPECT_EQ((Sum<float, double>()(1e10, 1.0f)), 1e10 + 1.0);
  EXPECT_EQ((Sum<unsigned int, unsigned int>()(4000000000u, 7u)), 4000000007u);
  struct Case {
    double acc;
    float v;
    double max, maxabs;
  };
  const Case cases[] = {
    {1.0, 2.0f, 2.0, 2.0},   {3.0, 2.0f, 3.0, 3.0},    {-3.0, 2.0f, 2.0, 3.0},
    {1.0, -2.0f, 1.0, 2.0},  {-2.0, 2.0f, 2.0, 2.0},  {2.0, -2.0f, 2.0, 2.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((Max<float, double>()(c.acc, c.v)), c.max) << c.acc << " " << c.v;
    EXPECT_EQ((MaxAbs<float, double>()(c.acc, c.v)), c.maxabs) << c.acc << " " << c.v;
    EXPECT_EQ((MaxAbs<double, double>()(c.acc, double(c.v))), c.maxabs) << c.acc << " " << c.v;
  }
  EXPECT_EQ((Max<float, double>()(std::nan(""), -5.0f)), -5.0);
}

TEST(DravelFunctors, NormalDrawsDependOnTheElementIndexAlone)
{
  const MakeNormRand<float> r(2.0f, 3.0f);
  thrust::device_vector<float> small(10), big(1000);
  thrust::transform(thrust::counting_iterator<unsigned int>(0), thrust::counting_iterator<unsigned int>(10),
                    small.begin(), r);
  thrust::transform(thrust::counting_iterator<unsigned int>(0), thrust::counting_iterator<unsigned int>(1000),
                    big.begin(), r);
  // Read back whole (reading one element through a device reference trips the
  // undefined-behaviour checker inside Thrust).
  std::vector<float> s(10), b(1000);
  thrust::copy(small.begin(), small.end(), s.begin());
  thrust::copy(big.begin(), big.end(), b.begin());
  for (unsigned int i = 0; i < 10; i++) EXPECT_EQ(s[i], b[i]);
  EXPECT_EQ(r(999u), b[999]);
  EXPECT_EQ(MakeNormRand<float>(2.0f, 3.0f)(999u), b[999]);
  // Distinct draws, around the mean.
  EXPECT_NE(b[0], b[1]);
  double mean = 0.0;
  for (unsigned int i = 0; i < 1000; i++) mean += b[i];
  EXPECT_NEAR(mean / 1000.0, 2.0, 0.3);
}

} // namespace
