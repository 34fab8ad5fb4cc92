/*
 * Tests the turning of sampled data into B-spline coefficients and the derivatives computed from
 * them. Most tests build a spline from reproducible noise or a simple known signal, then compare
 * its coefficients or derivatives with an independent calculation: a direct spline sum, a
 * line-by-line deconvolution or an analytic derivative. Others fix the order of the argument
 * checks, who owns the coefficient array, how neighbours outside the grid are chosen, and that
 * neither threading nor the row-wise derivative changes a single value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "orvik/bexlor.h"
#include "../common/test_util.h"

using BEXLOR::Bexlor;
using BEXLOR::ExtrapolationType;

namespace {

// Centred B-spline of degree n at x, by the Cox-de Boor recursion on integer knots.
double bspline(unsigned int n, double x)
{
  x += 0.5 * (n + 1);  // shift to the uncentred spline on [0, n+1]
  std::vector<double> b(n + 1, 0.0);
  // Degree 0: the half-open test puts each x in exactly one knot interval, so a point lying on a
  // knot is not counted twice.
  for (unsigned int i = 0; i <= n; i++) b[i] = (x >= i && x < i + 1) ? 1.0 : 0.0;
  // Each pass raises the degree by one, in place. This works because i ascends, so b[i + 1] still
  // holds the lower degree when b[i] is computed. For n = 3 and x = 0 the shifted x is 2, and b[0]
  // goes 0, 0, 1/2, 2/3 as the degree goes from 0 to 3.
  for (unsigned int d = 1; d <= n; d++) {
    for (unsigned int i = 0; i + d <= n; i++) {
      b[i] = ((x - i) * b[i] + (i + d + 1 - x) * b[i + 1]) / d;
    }
  }
  return b[0];
}

// Values in [-1, 1) from a fixed seed, so a failing case can be repeated with the same data.
std::vector<float> noise(size_t n, unsigned int seed)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> d(n);
  for (auto& v : d) v = u(gen);
  return d;
}

// Returns the text of the construction error, or an empty string when the object was built. Other
// exception types pass through and fail the calling test.
std::string construction_error(const float* data, std::vector<unsigned int> dim,
                               std::vector<ExtrapolationType> et, unsigned int order)
{
  try {
    Bexlor<float> b(data, dim, et, order, false, Utilities::NoOfThreads(1), 1e-8, false);
  }
  catch (const BEXLOR::BexlorException& e) { return e.what(); }
  return "";
}

} // namespace

TEST(Bexlor, ConstructionChecksInOrder)
{
  const std::vector<float> d(64, 1.0f);
  const auto M = BEXLOR::Mirror;
  // One set of arguments with the complete message expected. An empty msg means that construction
  // must succeed, as it does for order 7, while order 8 is refused.
  struct Case { std::vector<unsigned int> dim; std::vector<ExtrapolationType> et; unsigned int order; bool null; const char* msg; };
  const std::vector<Case> cases = {
    {{}, {}, 3, false, "Bexlor::common_construction: data has zeros dimensions"},
    {{2, 2, 2, 2, 2, 2}, {M, M, M, M, M, M}, 3, false, "Bexlor::common_construction: data cannot have more than 5 dimensions"},
    {{2, 2, 2}, {M, M}, 3, false, "Bexlor::common_construction: dim and et must have the same size"},
    {{2, 0, 2}, {M, M, M}, 3, false, "Bexlor::common_construction: data cannot have zeros size in any direction"},
    {{2, 2, 2}, {M, M, M}, 8, false, "Bexlor::common_construction: spline order must be lesst than 7"},
    {{2, 2, 2}, {M, M, M}, 3, true, "Bexlor::common_construction: zero data pointer"},
    // a zero size is reported before a bad order, a bad order before a null pointer
    {{0}, {M}, 9, true, "Bexlor::common_construction: data cannot have zeros size in any direction"},
    {{4}, {M}, 9, true, "Bexlor::common_construction: spline order must be lesst than 7"},
    {{2, 2, 2}, {M, M, M}, 7, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(construction_error(c.null ? nullptr : d.data(), c.dim, c.et, c.order), c.msg) << c.msg;
  }
}

TEST(Bexlor, LowOrderUsesCallerArrayHigherOrderOwnsCopy)
{
  const std::vector<float> d = noise(24, 1);
  const std::vector<ExtrapolationType> et(3, BEXLOR::Mirror);
  const std::vector<unsigned int> dim = {4, 3, 2};
  // Up to order 1 the samples serve as coefficients directly, so without a copy the object keeps
  // pointing into the caller's array, which must then outlive it.
  Bexlor<float> b1(d.data(), dim, et, 1, false, Utilities::NoOfThreads(1), 1e-8, false);
  EXPECT_FALSE(b1.OwnsCoefficients());
  EXPECT_EQ(b1.coef_ptr(), d.data());
  // The true after the order asks for a private copy, which must hold the same values at another
  // address.
  Bexlor<float> b1c(d.data(), dim, et, 1, true, Utilities::NoOfThreads(1), 1e-8, false);
  EXPECT_TRUE(b1c.OwnsCoefficients());
  EXPECT_NE(b1c.coef_ptr(), d.data());
  for (size_t i = 0; i < d.size(); i++) EXPECT_EQ(b1c.coef_ptr()[i], d[i]);
  // The final true declares the data to be coefficients already, so even order 3 skips the
  // deconvolution and uses the caller's array.
  Bexlor<float> bc(d.data(), dim, et, 3, false, Utilities::NoOfThreads(1), 1e-8, true);
  EXPECT_EQ(bc.coef_ptr(), d.data());
  Bexlor<float> b3(d.data(), dim, et, 3, false, Utilities::NoOfThreads(1), 1e-8, false);
  EXPECT_TRUE(b3.OwnsCoefficients());
  // A changed value shows that the deconvolution really ran and that this is not just a copy.
  EXPECT_NE(b3.coef_ptr()[5], d[5]);
}

// With one sample there is no line to deconvolve, so the coefficient equals the sample even at
// order 3, but the object still holds its own copy.
TEST(Bexlor, SingleVoxelGridIsCopiedUnchanged)
{
  const float v = 3.25f;
  Bexlor<float> b(&v, {1, 1, 1}, std::vector<ExtrapolationType>(3, BEXLOR::Mirror), 3, false,
                  Utilities::NoOfThreads(1), 1e-8, false);
  EXPECT_TRUE(b.OwnsCoefficients());
  EXPECT_EQ(b.coef_ptr()[0], v);
}

// A spline of every order through periodic data reproduces the data at every grid point,
// and through mirrored data at the points whose taps stay inside the line.
TEST(Bexlor, CoefficientsInterpolateTheData1D)
{
  const unsigned int n = 48;
  const std::vector<float> d = noise(n, 2);
  for (auto et : {BEXLOR::Periodic, BEXLOR::Mirror}) {
    for (unsigned int order = 2; order <= 7; order++) {
      Bexlor<float> b(d.data(), {n}, {et}, order, false, Utilities::NoOfThreads(1), 1e-10, false);
      const float* c = b.coef_ptr();
      // The spline vanishes at distance (order + 1) / 2, so this reach covers every nonzero
      // weight: 2 for order 3 and 4 for order 7.
      const int h = static_cast<int>(order / 2) + 1;
      for (int i = 0; i < static_cast<int>(n); i++) {
        // The sum below wraps its indices around, which is right for periodic data but not for
        // mirrored data, so mirrored points near either end are left out.
        if (et == BEXLOR::Mirror && (i < h || i >= static_cast<int>(n) - h)) continue;
        double s = 0.0;
        // Adding n before the second remainder brings a negative index back into range: with n =
        // 48, index -1 becomes 47.
        for (int o = -h; o <= h; o++) s += bspline(order, o) * c[((i + o) % static_cast<int>(n) + n) % n];
        EXPECT_NEAR(s, d[i], 2e-5) << "order " << order << " et " << et << " i " << i;
      }
    }
  }
}

TEST(Bexlor, CoefficientsInterpolateTheData2D)
{
  // The two sizes differ, so a mix-up of the axes or of the stride cannot go unnoticed.
  const unsigned int nx = 40, ny = 36;
  const std::vector<float> d = noise(nx * ny, 3);
  for (unsigned int order : {3u, 4u, 7u}) {
    Bexlor<float> b(d.data(), {nx, ny}, {BEXLOR::Periodic, BEXLOR::Periodic}, order, false,
                    Utilities::NoOfThreads(1), 1e-10, false);
    const float* c = b.coef_ptr();
    const int h = static_cast<int>(order / 2) + 1;
    for (int j = 0; j < static_cast<int>(ny); j++) {
      for (int i = 0; i < static_cast<int>(nx); i++) {
        double s = 0.0;
        for (int oj = -h; oj <= h; oj++) {
          for (int oi = -h; oi <= h; oi++) {
            const int ii = ((i + oi) % static_cast<int>(nx) + nx) % nx, jj = ((j + oj) % static_cast<int>(ny) + ny) % ny;
            // In two dimensions the weight is the product of the two 1D weights, and x runs
            // fastest in memory.
            s += bspline(order, oi) * bspline(order, oj) * c[jj * nx + ii];
          }
        }
        EXPECT_NEAR(s, d[j * nx + i], 2e-5) << "order " << order;
      }
    }
  }
}

// A constant line has coefficients equal to the constant under every boundary rule.
TEST(Bexlor, ConstantLineGivesConstantCoefficientsForEveryRule)
{
  // The spline weights at any point sum to 1, so constant coefficients reproduce a constant. The
  // rule named Zeros is held to this as well, although zeros outside the line would pull the end
  // coefficients away from 2.5.
  const std::vector<float> d(40, 2.5f);
  for (auto et : {BEXLOR::Zeros, BEXLOR::Constant, BEXLOR::Mirror, BEXLOR::Periodic, BEXLOR::SoftZeros,
                  BEXLOR::CorrectConstant}) {
    for (unsigned int order = 2; order <= 7; order++) {
      Bexlor<float> b(d.data(), {40}, {et}, order, false, Utilities::NoOfThreads(1), 1e-8, false);
      for (unsigned int i = 0; i < 40; i++) EXPECT_NEAR(b.coef_ptr()[i], 2.5f, 1e-5) << order << " " << et;
    }
  }
}

// The multi-dimensional deconvolution is the 1D deconvolution applied along each
// dimension in turn; dimensions of size 1 are skipped. Threads give the same result.
TEST(Bexlor, SeparableAlongAllFiveDimensionsAndThreadIndependent)
{
  const std::vector<unsigned int> dim = {5, 4, 1, 3, 2};
  size_t ts = 1;
  for (auto s : dim) ts *= s;
  const std::vector<float> d = noise(ts, 4);
  // Each dimension has its own rule, so applying the rule of the wrong dimension would show in the
  // comparison.
  const std::vector<ExtrapolationType> et = {BEXLOR::Mirror, BEXLOR::Periodic, BEXLOR::Constant, BEXLOR::CorrectConstant,
                                             BEXLOR::SoftZeros};
  Bexlor<float> b(d.data(), dim, et, 3, false, Utilities::NoOfThreads(1), 1e-8, false);

  // Starts as the data and is overwritten one dimension at a time, so each dimension works on the
  // result of those before it.
  std::vector<float> ref = d;
  size_t stride = 1;
  for (unsigned int k = 0; k < 5; k++) {
    if (dim[k] > 1) {
      for (size_t start = 0; start < ts; start++) {
        // Keeps only the first element of each line along dimension k. For k = 1 the stride is 5
        // and the size 4, so starts 0 to 4 pass, 5 to 19 are skipped and 20 passes again.
        if ((start / stride) % dim[k] != 0) continue;
        std::vector<float> line(dim[k]);
        for (unsigned int i = 0; i < dim[k]; i++) line[i] = ref[start + i * stride];
        Bexlor<float> b1(line.data(), {dim[k]}, {et[k]}, 3, false, Utilities::NoOfThreads(1), 1e-8, false);
        for (unsigned int i = 0; i < dim[k]; i++) ref[start + i * stride] = b1.coef_ptr()[i];
      }
    }
    // The stride grows after the size check, not inside it, so it is always the product of all
    // earlier sizes.
    stride *= dim[k];
  }
  // Exact equality is intended: both routes must do the same arithmetic in the same order of
  // dimensions.
  for (size_t i = 0; i < ts; i++) EXPECT_EQ(b.coef_ptr()[i], ref[i]) << i;

  // Each line is deconvolved independently of its neighbours, so splitting the lines among threads
  // must not alter a single bit.
  for (unsigned int nthr : {2u, 4u, 7u}) {
    Bexlor<float> bt(d.data(), dim, et, 3, false, Utilities::NoOfThreads(nthr), 1e-8, false);
    for (size_t i = 0; i < ts; i++) ASSERT_EQ(bt.coef_ptr()[i], b.coef_ptr()[i]) << nthr;
  }
}

TEST(Bexlor, ThreadsWithFewerLinesThanThreads)
{
  // Along x the first other dimension (y) has 2 entries: two of four threads find no line.
  const std::vector<unsigned int> dim = {6, 2, 3};
  const std::vector<float> d = noise(36, 5);
  const std::vector<ExtrapolationType> et(3, BEXLOR::Mirror);
  Bexlor<float> b1(d.data(), dim, et, 3, false, Utilities::NoOfThreads(1), 1e-8, false);
  Bexlor<float> b4(d.data(), dim, et, 3, false, Utilities::NoOfThreads(4), 1e-8, false);
  for (size_t i = 0; i < d.size(); i++) EXPECT_EQ(b4.coef_ptr()[i], b1.coef_ptr()[i]);
}

TEST(Bexlor, RampDerivativesNearTheEdges)
{
  std::vector<float> d(20);
  // A ramp of slope 1, so the ideal derivative is 1 everywhere.
  for (unsigned int i = 0; i < 20; i++) d[i] = static_cast<float>(i);
  Bexlor<float> b(d.data(), {20, 1, 1}, std::vector<ExtrapolationType>(3, BEXLOR::Mirror), 3, false,
                  Utilities::NoOfThreads(0), 1e-8, false);
  // Mirroring folds the ramp back at both ends, and that kink makes the derivative swing around 1
  // before it settles. The same values are expected at 19 - i because the folded ramp looks the
  // same from either end.
  const double edge[4] = {0.87, 1.27, 0.93, 1.02};
  for (unsigned int i = 0; i < 4; i++) {
    EXPECT_NEAR(b.DerivXYZ(i, 0, 0, 0), edge[i], 0.01) << i;
    EXPECT_NEAR(b.DerivXYZ(19 - i, 0, 0, 0), edge[i], 0.01) << i;
  }
  for (unsigned int i = 7; i <= 12; i++) EXPECT_NEAR(b.DerivXYZ(i, 0, 0, 0), 1.0, 2e-3) << i;
  // In coefficients the cubic derivative is half the difference of the neighbours.
  const float* c = b.coef_ptr();
  EXPECT_FLOAT_EQ(b.DerivXYZ(5, 0, 0, 0), 0.5f * (c[6] - c[4]));
  // At the first point the missing left neighbour is replaced by the edge coefficient itself, so
  // c[0] stands in for c[-1].
  EXPECT_FLOAT_EQ(b.DerivXYZ(0, 0, 0, 0), 0.5f * (c[1] - c[0]));
}

TEST(Bexlor, DerivativeIsZeroAlongAConstantAxis)
{
  const unsigned int nx = 16, ny = 4, nz = 3;
  std::vector<float> d(nx * ny * nz);
  // One random value per (j, k) is repeated along x, so the data vary in y and z only and the x
  // derivative has to vanish despite the deconvolution along the other axes.
  const std::vector<float> r = noise(ny * nz, 6);
  for (unsigned int k = 0; k < nz; k++)
    for (unsigned int j = 0; j < ny; j++)
      for (unsigned int i = 0; i < nx; i++) d[(k * ny + j) * nx + i] = r[k * ny + j];
  Bexlor<float> b(d.data(), {nx, ny, nz}, std::vector<ExtrapolationType>(3, BEXLOR::Mirror), 3, false,
                  Utilities::NoOfThreads(1), 1e-8, false);
  for (unsigned int k = 0; k < nz; k++)
    for (unsigned int j = 0; j < ny; j++)
      for (unsigned int i = 0; i < nx; i++) EXPECT_NEAR(b.DerivXYZ(i, j, k, 0), 0.0f, 1e-6);
}

// Derivatives of a sampled periodic sine approach the analytic derivative, along each axis.
TEST(Bexlor, DerivativesOfASineAlongEachAxis)
{
  const unsigned int n = 32;
  // The 32 samples cover exactly one period, which is why the tested axis below is made periodic;
  // the other two axes have size 1.
  const double w = 2.0 * M_PI / n;
  for (unsigned int dd = 0; dd < 3; dd++) {
    std::vector<unsigned int> dim = {1, 1, 1};
    dim[dd] = n;
    std::vector<float> d(dim[0] * dim[1] * dim[2]);
    for (unsigned int k = 0; k < dim[2]; k++)
      for (unsigned int j = 0; j < dim[1]; j++)
        for (unsigned int i = 0; i < dim[0]; i++) {
          const unsigned int idx[3] = {i, j, k};
          d[(k * dim[1] + j) * dim[0] + i] = static_cast<float>(std::sin(w * idx[dd]));
        }
    for (unsigned int order = 2; order <= 7; order++) {
      std::vector<ExtrapolationType> et(3, BEXLOR::Constant);
      et[dd] = BEXLOR::Periodic;
      Bexlor<float> b(d.data(), dim, et, order, false, Utilities::NoOfThreads(1), 1e-10, false);
      // Low orders follow the sine less closely, so orders 2 and 3 get the wider tolerance.
      const double tol = order < 4 ? 5e-3 : 1e-3;
      for (unsigned int p = 0; p < n; p++) {
        unsigned int idx[3] = {0, 0, 0};
        idx[dd] = p;
        EXPECT_NEAR(b.DerivXYZ(idx[0], idx[1], idx[2], dd), w * std::cos(w * p), tol) << dd << " " << order << " " << p;
      }
    }
  }
}

// The boundary rule decides which coefficients stand in for neighbours outside the grid.
TEST(Bexlor, IndexMappingOfEveryRuleAtTheEdges)
{
  // Order 5 on coefficients c = i^2: the derivative at 0 reads c[-2] and c[-1].
  const std::vector<float> c = {0, 1, 4, 9, 16, 25};
  // Weights of the neighbours one and two steps away in the derivative of the order 5 spline, 5/12
  // and 1/24. The centre has weight 0, and the two sides have opposite signs.
  const double d1 = 0.416666666666667, d2 = 0.041666666666667;
  struct Case { ExtrapolationType et; float cm2, cm1, cp1, cp2; };  // c[-2], c[-1], c[n], c[n+1]
  // Mirror repeats the edge: c[-1] is c[0] = 0 and c[-2] is c[1] = 1. Constant holds the edge
  // value at every distance. Periodic continues from the other end, so c[-1] is c[5] = 25 and
  // c[-2] is c[4] = 16.
  const std::vector<Case> cases = {
    {BEXLOR::Zeros, 1, 0, 25, 16},     {BEXLOR::SoftZeros, 1, 0, 25, 16}, {BEXLOR::Mirror, 1, 0, 25, 16},
    {BEXLOR::Constant, 0, 0, 25, 25},  {BEXLOR::CorrectConstant, 0, 0, 25, 25},
    {BEXLOR::Periodic, 16, 25, 0, 1},
  };
  for (const auto& cs : cases) {
    // The final true passes c through as coefficients; a deconvolution would destroy the known
    // squares.
    Bexlor<float> b(c.data(), {6, 1, 1}, {cs.et, cs.et, cs.et}, 5, false, Utilities::NoOfThreads(1), 1e-8, true);
    // For Mirror this is 5/12 * (1 - 0) + 1/24 * (4 - 1), about 0.542; for Periodic it is 5/12 *
    // (1 - 25) + 1/24 * (4 - 16) = -10.5, so a wrong rule cannot pass.
    EXPECT_NEAR(b.DerivXYZ(0, 0, 0, 0), d1 * (c[1] - cs.cm1) + d2 * (c[2] - cs.cm2), 1e-5) << cs.et;
    EXPECT_NEAR(b.DerivXYZ(5, 0, 0, 0), d1 * (cs.cp1 - c[4]) + d2 * (cs.cp2 - c[3]), 1e-5) << cs.et;
  }
}

TEST(Bexlor, DerivativeErrors)
{
  // The 27 samples fit both the 9 x 3 and the 3 x 3 x 3 grid.
  const std::vector<float> d(27, 1.0f);
  const auto M = BEXLOR::Mirror;
  // Two dimensions are valid for construction, but this derivative needs three. A direction index
  // of 3 is refused with the same text.
  Bexlor<float> b2(d.data(), {9, 3}, {M, M}, 3, false, Utilities::NoOfThreads(1), 1e-8, false);
  EXPECT_EQ(test_util::message_of([&] { b2.DerivXYZ(0, 0, 0, 0); }), "Bexlor::DerivXYZ: Input has wrong dimensionality");
  Bexlor<float> b3(d.data(), {3, 3, 3}, {M, M, M}, 3, false, Utilities::NoOfThreads(1), 1e-8, false);
  EXPECT_EQ(test_util::message_of([&] { b3.DerivXYZ(0, 0, 0, 3); }), "Bexlor::DerivXYZ: Input has wrong dimensionality");
  // Orders 0 and 1 can be constructed; the error appears only when a derivative is requested.
  for (unsigned int order : {0u, 1u}) {
    Bexlor<float> b(d.data(), {3, 3, 3}, {M, M, M}, order, false, Utilities::NoOfThreads(1), 1e-8, false);
    EXPECT_EQ(test_util::message_of([&] { b.DerivXYZ(1, 1, 1, 0); }), "Bexlor::get_dwgts_at_i: invalid order spline");
  }
}

// The row form is the fast path of the Jacobian: it must give exactly the point
// form's numbers at the edges, in the four-wide blocks and in the leftovers.
TEST(Bexlor, RowDerivativesEqualPointDerivativesBitForBit)
{
  struct Case { unsigned int order, nx; ExtrapolationType et; };
  // The sizes vary how many points along x have all their neighbours inside the row. Order 3 needs
  // one on each side, so nx = 6 leaves four such points, nx = 9 seven and nx = 13 eleven; order 5
  // needs two, leaving five for nx = 9 and two for nx = 6. With nx = 1 there are none.
  const Case cases[] = {
    {3, 1, BEXLOR::Mirror}, {3, 6, BEXLOR::Mirror}, {3, 9, BEXLOR::Periodic},
    {5, 9, BEXLOR::Mirror}, {5, 6, BEXLOR::Periodic}, {3, 13, BEXLOR::Constant},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "order " << c.order << " nx " << c.nx << " et " << c.et);
    const std::vector<unsigned int> dim = {c.nx, 5, 4};
    std::vector<float> data = noise(static_cast<size_t>(c.nx) * 5 * 4, 3 + c.nx);
    const Bexlor<float> b(data.data(), dim, std::vector<ExtrapolationType>(3, c.et), c.order, false,
                          Utilities::NoOfThreads(1), 1e-8, false);
    // The row call writes one value for every x position, so the buffer must hold nx elements.
    std::vector<float> row(c.nx);
    for (unsigned int dd = 0; dd < 3; dd++)
      for (unsigned int k = 0; k < 4; k++)
        for (unsigned int j = 0; j < 5; j++) {
          // Called for every row and all three directions, since neighbours lie within the row
          // only for the x derivative and in other rows for y and z.
          b.DerivXYZRow(j, k, dd, row.data());
          for (unsigned int i = 0; i < c.nx; i++)
            ASSERT_EQ(row[i], b.DerivXYZ(i, j, k, dd)) << i << "," << j << "," << k << " d" << dd;
        }
  }
}
