// Symmetric, lower triangular, diagonal and identity kinds: their element rules,
// structured assignments and reductions.
#include <cmath>
#include <gtest/gtest.h>
#include "lt_test_util.h"

using namespace NEWMAT;
using lt_test::ExpectThrowText;
using lt_test::M;
using lt_test::SameMatrix;

// Both texts are compared with what the library throws, so a change of wording there has to be
// repeated here.
static const char* kBounds = "Mat::operator(): index out of bounds";
static const char* kOffDiag = "Attempt to obtain a reference to a non-diagonal element in an LTDiagonalMatrix";

// Only the lower triangle of the source counts: in {{1, 9}, {2, 3}} the 9 is dropped and the 2 is
// mirrored into its place. Assignment, construction and << all follow this rule.
TEST(Symmetric, AssignmentKeepsTheLowerTriangle)
{
  SymmetricMatrix s;
  s = M({{1, 9}, {2, 3}});
  EXPECT_TRUE(SameMatrix(s, M({{1, 2}, {2, 3}})));
  SymmetricMatrix t(M({{1, 9}, {2, 3}}));
  EXPECT_TRUE(SameMatrix(t, M({{1, 2}, {2, 3}})));
  const Matrix a = M({{1, 2}, {3, 4}, {5, 6}});
  SymmetricMatrix p;
  // The product is symmetric already, for instance 1*2 + 3*4 + 5*6 = 44 on both sides of the
  // diagonal, so keeping one triangle loses nothing.
  p << a.t() * a;
  EXPECT_TRUE(SameMatrix(p, M({{35, 44}, {44, 56}})));
  SymmetricMatrix inv = M({{2, 0}, {0, 4}}).i();
  EXPECT_TRUE(SameMatrix(inv, M({{0.5, 0}, {0, 0.25}})));
  ExpectThrowText<std::logic_error>([] { SymmetricMatrix x = Matrix(2, 3); },
                                    "symmatl(): given matrix must be square sized");
}

// Storage counts the packed triangle, n(n+1)/2 elements: 6 for size 3 and 10 for size 4.
TEST(Symmetric, SizesStorageAndFill)
{
  SymmetricMatrix s(3);
  EXPECT_EQ(s.Storage(), 6);
  EXPECT_TRUE(s.IsZero());
  s = 2.0;
  EXPECT_TRUE(SameMatrix(s, M({{2, 2, 2}, {2, 2, 2}, {2, 2, 2}})));
  s.ReSize(4);
  EXPECT_EQ(s.Nrows(), 4);
  EXPECT_EQ(s.Ncols(), 4);
  EXPECT_EQ(s.Storage(), 10);
  s.CleanUp();
  EXPECT_EQ(s.Nrows(), 0);
  EXPECT_EQ(s.Storage(), 0);
}

TEST(Symmetric, PackedSingleIndexAndMirroredWrites)
{
  SymmetricMatrix s(3);
  // The packed index walks the lower triangle row by row; index 5, for example, is row 3, column
  // 2. Each value encodes its position as 10 * row + column, so a misplaced element shows which
  // one it is.
  const int rows[] = {1, 2, 2, 3, 3, 3};
  const int cols[] = {1, 1, 2, 1, 2, 3};
  for (int i = 1; i <= 6; ++i) s(i) = 10 * rows[i - 1] + cols[i - 1];
  EXPECT_TRUE(SameMatrix(s, M({{11, 21, 31}, {21, 22, 32}, {31, 32, 33}})));
  const SymmetricMatrix& cs = s;
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(cs(i), 10 * rows[i - 1] + cols[i - 1]) << i;
  s(5) = 7;
  EXPECT_EQ(cs(3, 2), 7);
  EXPECT_EQ(cs(2, 3), 7);
  // A write above the diagonal lands in the single stored element, so it is also read back from
  // the mirrored position.
  s(1, 3) = -1;
  EXPECT_EQ(cs(3, 1), -1);
  s(2, 2) += 1;
  EXPECT_EQ(cs(2, 2), 23);
  s(1, 3) *= 2;
  EXPECT_EQ(cs(1, 3), -2);
  EXPECT_EQ(cs(3, 1), -2);
  // Assigning one element to another must copy the number, here 33, and not merely rebind a
  // reference.
  s(2, 1) = s(3, 3);
  EXPECT_EQ(cs(1, 2), 33);
  const double read = s(2, 3);
  EXPECT_EQ(read, 7);
}

// Fills all 820 packed elements in order and reads the full square back. Element (r, c) with c <=
// r sits at r(r-1)/2 + c, and a read above the diagonal must swap the indices, which the max and
// min in the expectation express.
TEST(Symmetric, PackedIndexFollowsTheTriangleForLargerSizes)
{
  const int n = 40;
  SymmetricMatrix s(n);
  int i = 1;
  for (int r = 1; r <= n; ++r)
    for (int c = 1; c <= r; ++c) s(i++) = 1000 * r + c;
  for (int r = 1; r <= n; ++r)
    for (int c = 1; c <= n; ++c) ASSERT_EQ(s(r, c), 1000 * std::max(r, c) + std::min(r, c));
}

TEST(Symmetric, OutOfRangeAccessThrows)
{
  SymmetricMatrix s(3);
  const SymmetricMatrix& cs = s;
  ExpectThrowText<std::out_of_range>([&] { s(7) = 1; }, kBounds);
  ExpectThrowText<std::out_of_range>([&] { (void)cs(7); }, kBounds);
  ExpectThrowText<std::out_of_range>([&] { (void)cs(0); }, kBounds);
  ExpectThrowText<std::out_of_range>([&] { s(4, 1) = 1; }, kBounds);
  ExpectThrowText<std::out_of_range>([&] { (void)cs(0, 1); }, kBounds);
  // The rejected writes must leave the matrix as it was.
  EXPECT_TRUE(s.IsZero());
}

TEST(Symmetric, ViewStorageCountsPositionsOnOrBelowTheDiagonal)
{
  const SymmetricMatrix s(5);
  // Row 2 has two positions on or below the diagonal and row 3 has three, which makes 5.
  EXPECT_EQ(s.Rows(2, 3).Storage(), 5);
  // In rows 1 to 2 and columns 2 to 5 only (2, 2) is not above the diagonal. The block in the next
  // check lies wholly below it, so all 4 positions count.
  EXPECT_EQ(s.SubMatrix(1, 2, 2, 5).Storage(), 1);
  EXPECT_EQ(s.SubMatrix(4, 5, 1, 2).Storage(), 4);
  SymmetricMatrix t = M({{1, 2, 4}, {2, 3, 5}, {4, 5, 6}});
  // The block crosses the diagonal, so 2, 4 and 5 have to come from their mirrored elements.
  const Matrix block = t.SubMatrix(1, 2, 2, 3);
  EXPECT_TRUE(SameMatrix(block, M({{2, 4}, {3, 5}})));
  const Matrix joined = t.SubMatrix(1, 3, 1, 1) | t.SubMatrix(1, 3, 3, 3);
  EXPECT_TRUE(SameMatrix(joined, M({{1, 4}, {2, 5}, {4, 6}})));
}

TEST(LowerTriangular, AssignmentKeepsTheLowerTriangleAndReadsZeroAbove)
{
  LowerTriangularMatrix l = M({{1, 9}, {2, 3}});
  EXPECT_TRUE(SameMatrix(l, M({{1, 0}, {2, 3}})));
  EXPECT_EQ(l.Storage(), 3);
  EXPECT_EQ(l(1, 3), 0);       // above the diagonal: no bounds check
  EXPECT_EQ(l(1, 2), 0);
  // Below the diagonal the bounds check does apply, unlike the reads above it.
  ExpectThrowText<std::out_of_range>([&] { (void)l(3, 1); }, kBounds);
  EXPECT_EQ(l(1), 1);
  EXPECT_EQ(l(2), 2);
  EXPECT_EQ(l(3), 3);
  ExpectThrowText<std::out_of_range>([&] { (void)l(4); }, kBounds);
  const Matrix ut = l.t();
  EXPECT_TRUE(SameMatrix(ut, M({{1, 2}, {0, 3}})));
  ExpectThrowText<std::logic_error>([] { LowerTriangularMatrix x = Matrix(3, 2); },
                                    "trimatu()/trimatl(): given matrix must be square sized");
  l.CleanUp();
  EXPECT_EQ(l.Nrows(), 0);
}

// The factor satisfies L * L' = s: 2*2 = 4, 1*2 = 2 and 1 + 2 = 3. The inverse of a lower
// triangular matrix is lower triangular too, so it can be kept in the same kind.
TEST(LowerTriangular, CholeskyFactorAndItsInverse)
{
  const SymmetricMatrix s = M({{4, 2}, {2, 3}});
  LowerTriangularMatrix l = Cholesky(s);
  EXPECT_TRUE(SameMatrix(l, M({{2, 0}, {1, std::sqrt(2.0)}}), 1e-14));
  LowerTriangularMatrix li = l.i();
  EXPECT_TRUE(SameMatrix(li * l, M({{1, 0}, {0, 1}}), 1e-14));
  EXPECT_EQ(li(1, 2), 0);
  // The eigenvalues are 3 and -1, so the matrix is not positive definite and has no such factor.
  const SymmetricMatrix notpd = M({{1, 2}, {2, 1}});
  // The target holds recognisable values to show that a failed decomposition leaves it untouched.
  LowerTriangularMatrix kept = M({{5, 0}, {6, 7}});
  ExpectThrowText<std::runtime_error>([&] { kept = Cholesky(notpd); }, "chol(): decomposition failed");
  EXPECT_TRUE(SameMatrix(kept, M({{5, 0}, {6, 7}})));
}

TEST(Diagonal, ElementRules)
{
  DiagonalMatrix d(3);
  d(2) = 5;
  d(3, 3) = 6;
  EXPECT_TRUE(SameMatrix(d, M({{0, 0, 0}, {0, 5, 0}, {0, 0, 6}})));
  const DiagonalMatrix& cd = d;
  EXPECT_EQ(cd(2), 5);
  ExpectThrowText<lintaro::LTException>([&] { d(1, 2) = 1; }, kOffDiag);
  // Reading an off-diagonal element through the non-const object is refused just like writing one.
  ExpectThrowText<lintaro::LTException>([&] { (void)static_cast<double>(d(1, 2)); }, kOffDiag);
  ExpectThrowText<std::out_of_range>([&] { d(4) = 1; }, kBounds);
  EXPECT_TRUE(SameMatrix(d, M({{0, 0, 0}, {0, 5, 0}, {0, 0, 6}})));
  const lintaro::LTException e("x");
  // Code that catches std::runtime_error must also receive this exception with its text intact.
  const std::runtime_error& base = e;
  EXPECT_STREQ(base.what(), "x");
}

// A named reduction held as a callable, so it runs inside the loop, under the trace that names it.
// Results of integer type, such as Storage, are converted to double.
struct StructRedCase {
  const char* name;
  std::function<double()> f;
  double value;
};

TEST(Diagonal, ReductionsIgnoreTheOffDiagonalZeros)
{
  DiagonalMatrix d(3);
  d(1) = 1;
  d(2) = -4;
  d(3) = 2;
  const std::vector<StructRedCase> cases = {
      {"Minimum", [&] { return d.Minimum(); }, -4},
      {"Maximum", [&] { return d.Maximum(); }, 2},
      {"MinimumAbsoluteValue", [&] { return d.MinimumAbsoluteValue(); }, 1},
      {"MaximumAbsoluteValue", [&] { return d.MaximumAbsoluteValue(); }, 4},
      {"Sum", [&] { return d.Sum(); }, -1},
      {"Trace", [&] { return d.Trace(); }, -1},
      {"Norm1", [&] { return d.Norm1(); }, 4},
      {"NormInfinity", [&] { return d.NormInfinity(); }, 4},
      {"SumSquare", [&] { return d.SumSquare(); }, 21},
      {"SumAbsoluteValue", [&] { return d.SumAbsoluteValue(); }, 7},
      {"NormFrobenius", [&] { return d.NormFrobenius(); }, std::sqrt(21.0)},
      {"Storage", [&] { return d.Storage(); }, 3},
      {"Determinant", [&] { return d.Determinant(); }, -8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.f(), c.value, 1e-12);
  }
  DiagonalMatrix pos(2);
  pos(1) = 3;
  pos(2) = 5;
  EXPECT_EQ(pos.Minimum(), 3);  // the zeros off the diagonal do not count
  EXPECT_FALSE(pos.IsZero());
  EXPECT_TRUE(DiagonalMatrix(2).IsZero());
  DiagonalMatrix empty(0);
  ExpectThrowText<std::logic_error>([&] { (void)empty.Minimum(); }, "min(): object has no elements");
  ExpectThrowText<std::logic_error>([&] { (void)empty.Maximum(); }, "max(): object has no elements");
}

TEST(Identity, ScaledIdentityAndItsReductions)
{
  IdentityMatrix id(4);
  EXPECT_TRUE(SameMatrix(id, arma::eye<arma::mat>(4, 4)));
  // Assigning a number sets the scale and keeps the size: four diagonal values of 2.5 sum to 10,
  // and their squares to 25. Only the scale is stored, hence Storage 1.
  id = 2.5;
  const std::vector<StructRedCase> cases = {
      {"Sum", [&] { return id.Sum(); }, 10},
      {"SumSquare", [&] { return id.SumSquare(); }, 25},
      {"NormFrobenius", [&] { return id.NormFrobenius(); }, 5},
      {"Storage", [&] { return id.Storage(); }, 1},
      {"Minimum", [&] { return id.Minimum(); }, 2.5},
      {"Maximum", [&] { return id.Maximum(); }, 2.5},
      {"Trace", [&] { return id.Trace(); }, 10},
      {"Norm1", [&] { return id.Norm1(); }, 2.5},
      {"Determinant", [&] { return id.Determinant(); }, std::pow(2.5, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.f(), c.value, 1e-12);
  }
  EXPECT_FALSE(id.IsZero());
  id = -3;
  EXPECT_EQ(id.SumAbsoluteValue(), 12);
  EXPECT_EQ(id.MaximumAbsoluteValue(), 3);
  id = 0;
  EXPECT_TRUE(id.IsZero());
  // A zero-sized identity throws on Sum, whereas an empty general matrix sums to 0.
  ExpectThrowText<std::out_of_range>([] { (void)IdentityMatrix(0).Sum(); }, kBounds);
}

TEST(Identity, ElementReadsAndArithmeticUseTheFullStorage)
{
  const IdentityMatrix id(2);
  EXPECT_EQ(id(2), 1);
  EXPECT_EQ(id(1, 2), 0);
  EXPECT_EQ(id(1, 7), 0);  // off the diagonal: no bounds check
  // On the diagonal the index is checked against the size.
  ExpectThrowText<std::out_of_range>([&] { (void)id(3, 3); }, kBounds);
  const Matrix a = M({{5, 6}, {7, 8}});
  // The identity takes part as a full matrix, so only the diagonal changes, from 5 and 8 to 4 and
  // 7.
  const Matrix d = a - id;
  EXPECT_TRUE(SameMatrix(d, M({{4, 6}, {7, 7}})));
  const Matrix full = id;
  EXPECT_TRUE(SameMatrix(full, M({{1, 0}, {0, 1}})));
}
