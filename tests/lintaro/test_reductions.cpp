// Whole-matrix reductions on ordinary, empty and degenerate shapes, through the
// member operations of stored matrices, views and expressions.
#include <cmath>
#include <gtest/gtest.h>
#include "lt_test_util.h"

using namespace NEWMAT;
using lt_test::ExpectThrowText;
using lt_test::M;

namespace {

// Each enumerator doubles as the index of its name in kName, so both lists must keep the same
// order; Tr, for example, is 7 and has to meet "Trace" at position 7.
enum Red { Min, Max, MinAbs, MaxAbs, SumSq, SumAbs, Sum_, Tr, N1, NInf, NFrob, Det };
const char* kName[] = {"Minimum", "Maximum", "MinimumAbsoluteValue", "MaximumAbsoluteValue", "SumSquare",
                       "SumAbsoluteValue", "Sum", "Trace", "Norm1", "NormInfinity", "NormFrobenius", "Determinant"};

// Turns a table entry into a call of the matching member. The return after the switch serves only
// a value outside the enumerators.
double Apply(const Matrix& m, Red r)
{
  switch (r) {
    case Min: return m.Minimum();
    case Max: return m.Maximum();
    case MinAbs: return m.MinimumAbsoluteValue();
    case MaxAbs: return m.MaximumAbsoluteValue();
    case SumSq: return m.SumSquare();
    case SumAbs: return m.SumAbsoluteValue();
    case Sum_: return m.Sum();
    case Tr: return m.Trace();
    case N1: return m.Norm1();
    case NInf: return m.NormInfinity();
    case NFrob: return m.NormFrobenius();
    case Det: return m.Determinant();
  }
  return 0;
}

// One row of the table. A non-null error selects the throwing branch, and the 0 stored in value
// for those rows is never compared.
struct RedCase {
  const char* shape;
  Matrix m;
  Red red;
  double value;         // used when error is empty
  const char* error;    // expected std::logic_error text, or nullptr
};

}  // namespace

TEST(Reductions, TableOfShapes)
{
  // Column sums of absolute values are 3 and 7, so Norm1 is 7; both row sums are 5, so
  // NormInfinity is 5; the determinant is 1*3 - (-4)*2 = 11.
  const Matrix a = M({{1, -4}, {2, 3}});
  const Matrix e;             // 0 x 0
  // Three empty rows still have row sums, all 0, so NormInfinity gives 0, while Norm1 has no
  // column to take a maximum over and throws. The 0 x 1 matrix below is the opposite case.
  const Matrix r30(3, 0);     // three empty rows
  Matrix c01;
  c01.ReSize(0, 1);           // one empty column
  // Trace accepts a matrix that is not square and adds the diagonal that exists, 1 + 5 = 6;
  // Determinant refuses the same shape.
  const Matrix w23 = M({{1, 2, 3}, {4, 5, 6}});
  // The absolute-value forms share these texts with the plain minimum and maximum, whereas the two
  // norms report the shorter "max()" text.
  const char* noMin = "Mat::min(): object has no elements";
  const char* noMax = "Mat::max(): object has no elements";
  const char* noMaxF = "max(): object has no elements";
  const char* notSq = "det(): given matrix must be square sized";
  const std::vector<RedCase> cases = {
      {"2x2", a, Min, -4, nullptr}, {"2x2", a, Max, 3, nullptr}, {"2x2", a, MinAbs, 1, nullptr},
      {"2x2", a, MaxAbs, 4, nullptr}, {"2x2", a, Sum_, 2, nullptr}, {"2x2", a, SumAbs, 10, nullptr},
      {"2x2", a, SumSq, 30, nullptr}, {"2x2", a, NFrob, std::sqrt(30.0), nullptr}, {"2x2", a, Tr, 4, nullptr},
      {"2x2", a, N1, 7, nullptr}, {"2x2", a, NInf, 5, nullptr}, {"2x2", a, Det, 11, nullptr},
      {"0x0", e, Sum_, 0, nullptr}, {"0x0", e, SumSq, 0, nullptr}, {"0x0", e, SumAbs, 0, nullptr},
      {"0x0", e, NFrob, 0, nullptr}, {"0x0", e, Tr, 0, nullptr}, {"0x0", e, Det, 1, nullptr},
      {"0x0", e, Min, 0, noMin}, {"0x0", e, Max, 0, noMax}, {"0x0", e, MinAbs, 0, noMin},
      {"0x0", e, MaxAbs, 0, noMax}, {"0x0", e, N1, 0, noMaxF}, {"0x0", e, NInf, 0, noMaxF},
      {"3x0", r30, NInf, 0, nullptr}, {"3x0", r30, N1, 0, noMaxF}, {"3x0", r30, Sum_, 0, nullptr},
      {"0x1", c01, N1, 0, nullptr}, {"0x1", c01, NInf, 0, noMaxF}, {"0x1", c01, Sum_, 0, nullptr},
      {"0x1", c01, Min, 0, noMin}, {"0x1", c01, Det, 0, notSq},
      {"2x3", w23, Tr, 6, nullptr}, {"2x3", w23, Det, 0, notSq},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shape) + " " + kName[c.red]);
    if (c.error) {
      ExpectThrowText<std::logic_error>([&] { (void)Apply(c.m, c.red); }, c.error);
    } else {
      EXPECT_NEAR(Apply(c.m, c.red), c.value, 1e-12);
    }
  }
}

TEST(Reductions, IsZeroIsExactAndSeesNaN)
{
  EXPECT_FALSE(M({{1, -4}, {2, 3}}).IsZero());
  EXPECT_TRUE(Matrix().IsZero());
  Matrix c01;
  c01.ReSize(0, 1);
  EXPECT_TRUE(c01.IsZero());
  // Negative zero compares equal to zero and therefore counts as zero.
  EXPECT_TRUE(M({{0.0, -0.0}}).IsZero());
  EXPECT_FALSE(M({{0.0, std::nan("")}}).IsZero());
  // No tolerance is applied: even 1e-300 makes the matrix nonzero.
  EXPECT_FALSE(M({{0.0, 1e-300}}).IsZero());
}

TEST(Reductions, LogDeterminantValueAndSign)
{
  const auto pos = M({{1, -4}, {2, 3}}).LogDeterminant();
  EXPECT_NEAR(pos.log_value, std::log(11.0), 1e-12);
  EXPECT_EQ(pos.sign, 1);
  // The determinant is 0*0 - 2*3 = -6, reported as log 6 with the sign kept apart.
  const auto neg = M({{0, 2}, {3, 0}}).LogDeterminant();
  EXPECT_NEAR(neg.log_value, std::log(6.0), 1e-12);
  EXPECT_EQ(neg.sign, -1);
  // An empty matrix has determinant 1, hence log value 0 and sign 1.
  const auto empty = Matrix().LogDeterminant();
  EXPECT_EQ(empty.log_value, 0);
  EXPECT_EQ(empty.sign, 1);
  ExpectThrowText<std::logic_error>([] { (void)Matrix(2, 3).LogDeterminant(); },
                                    "log_det(): given matrix must be square sized");
}

TEST(Reductions, LogDeterminantFailureIsNeverReportedAsSuccess)
{
  // A factorisation that cannot give a determinant must come back with sign 0.
  Matrix bad = M({{std::nan(""), 1, 0}, {1, 2, 3}, {0, 1, 4}});
  const auto ls = bad.LogDeterminant();
  EXPECT_EQ(ls.sign, 0);
  EXPECT_TRUE(std::isnan(ls.log_value));
  // The cast to the Armadillo base makes the free function take the matrix as a plain arma object,
  // so that route must report the failure too.
  const auto free_ls = lintaro::LogDeterminant(static_cast<const arma::Mat<double>&>(bad));
  EXPECT_EQ(free_ls.sign, 0);
}

TEST(Reductions, ExpressionsAndViewsAreEvaluatedFirst)
{
  const Matrix a = M({{1, 2}, {3, 4}});
  const Matrix b = M({{1, 2}, {3, 4}});
  EXPECT_EQ((a - b).MaximumAbsoluteValue(), 0);
  // The product is {{7, 10}, {15, 22}}.
  EXPECT_EQ((a * b).Sum(), 7 + 10 + 15 + 22);
  EXPECT_EQ(a.Row(2).SumSquare(), 25);
  EXPECT_EQ(a.t().Trace(), 5);
  // Doubling a 2 x 2 matrix multiplies its determinant by 4, from -2 to -8.
  EXPECT_NEAR((a * 2.0).Determinant(), -8, 1e-12);
  // A new matrix is zero-filled and so singular. Evaluated alone, the inverse reports its own
  // error; left inside a product, as in the next check, it is the multiplication that reports it.
  ExpectThrowText<std::runtime_error>([&] { (void)Matrix(Matrix(2, 2).i()).Sum(); }, "inv(): matrix is singular");
  ExpectThrowText<std::runtime_error>([&] { (void)(Matrix(2, 2).i() * a).Sum(); },
                                      "matrix multiplication: problem with matrix inverse; suggest to use solve() instead");
}

TEST(Reductions, FreeFunctionsOverTheDiagonal)
{
  // The large off-diagonal 9s would change every result below if the reductions looked beyond the
  // diagonal.
  const Matrix a = M({{1, 9}, {9, -5}});
  EXPECT_EQ(lintaro::Minimum(a.diag()), -5);
  EXPECT_EQ(lintaro::Maximum(a.diag()), 1);
  EXPECT_EQ(lintaro::SumAbsoluteValue(a.diag()), 6);
  const Matrix e;
  ExpectThrowText<std::logic_error>([&] { (void)lintaro::Minimum(e.diag()); }, "min(): object has no elements");
  ExpectThrowText<std::logic_error>([&] { (void)lintaro::Maximum(e.diag()); }, "max(): object has no elements");
}
