// Sparse matrix storage, element access, text output, arithmetic and threaded products.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <unistd.h>

#include "orvik/SpMat.h"
#include "../common/test_util.h"

using ORVIK::SpMat;
using ORVIK::SpMatException;
using Utilities::NoOfThreads;
using test_util::message_of;
using test_util::read_file;

namespace {

// An empty file name sends Print to stdout, where it is captured, so two matrices can be compared
// as text. Stored zeros do not appear in that text, which is why tests that care about them also
// check NZ().
std::string print_of(const SpMat<float>& A) { testing::internal::CaptureStdout(); A.Print(""); return testing::internal::GetCapturedStdout(); }
std::string print_of(const SpMat<double>& A) { testing::internal::CaptureStdout(); A.Print(""); return testing::internal::GetCapturedStdout(); }

// The process id keeps test processes running at the same time from writing to the same file.
std::string temp_name(const std::string& stem) { return testing::TempDir() + stem + std::to_string(getpid()); }

// A deterministic m x n matrix with about one entry in three, values not exactly representable sums.
NEWMAT::Matrix pattern_matrix(int m, int n, unsigned seed)
{
  NEWMAT::Matrix M(m, n);
  M = 0.0;
  unsigned s = seed;
  for (int c = 1; c <= n; c++) {
    for (int r = 1; r <= m; r++) {
      // Unsigned arithmetic wraps around by definition, so a given seed reproduces the same
      // pattern and values on each run.
      s = s * 1103515245u + 12345u;
      // Different bits of s decide whether an entry exists and what it holds. The remainder 0..96
      // maps to values from about -4.3 to 5.3, so both signs occur.
      if ((s >> 16) % 3 == 0) M(r, c) = 0.1 * static_cast<double>((s >> 8) % 97) - 4.3;
    }
  }
  return M;
}

// Gives -0.73, -0.36, 0.01, 0.38 and so on: distinct values with a sign change, so mixed-up
// elements alter a product.
NEWMAT::ColumnVector ramp(int n)
{
  NEWMAT::ColumnVector x(n);
  for (int i = 1; i <= n; i++) x(i) = 0.37 * i - 1.1;
  return x;
}

} // namespace

// ------------------------------------------------------------------ element access

TEST(SpMatAccess, OutOfRangeIndicesThrow)
{
  SpMat<float> A(3, 2, NoOfThreads(1));
  // Row and column pairs just outside a 3 x 2 matrix: row 0, row 4, column 3 and column 0. Indices
  // are 1-based, so 0 is as invalid as one past the end.
  const unsigned bad[][2] = {{0, 1}, {4, 1}, {1, 3}, {1, 0}};
  for (const auto& rc : bad) {
    EXPECT_EQ(message_of([&] { A.Peek(rc[0], rc[1]); }), "SpMat::Peek: index out of range") << rc[0] << "," << rc[1];
    // Reading through operator() reports the error under Peek's name, while Set and AddTo both
    // report it under the name "here".
    EXPECT_EQ(message_of([&] { A(rc[0], rc[1]); }), "SpMat::Peek: index out of range");
    EXPECT_EQ(message_of([&] { A.Set(rc[0], rc[1], 1.0f); }), "SpMat::here: index out of range");
    EXPECT_EQ(message_of([&] { A.AddTo(rc[0], rc[1], 1.0f); }), "SpMat::here: index out of range");
  }
  // The refused writes must not have left an entry behind.
  EXPECT_EQ(A.NZ(), 0u);
}

// NZ() is read after the Peek, so a lookup that inserted a zero for the missing element would
// raise the count to 2.
TEST(SpMatAccess, PeekOfAbsentElementIsZeroAndStoresNothing)
{
  SpMat<double> A(3, 3, NoOfThreads(1));
  A.Set(2, 2, 5.0);
  EXPECT_EQ(A.Peek(1, 2), 0.0);
  EXPECT_EQ(A(2, 2), 5.0);
  EXPECT_EQ(A.NZ(), 1u);
}

// NZ() counts stored entries, not non-zero values. Only the closing size line, rows, columns and
// 0, is left in the printed text.
TEST(SpMatAccess, SettingZeroStoresAnEntryThatPrintSkips)
{
  SpMat<float> A(2, 2, NoOfThreads(1));
  A.Set(1, 2, 0.0f);
  EXPECT_EQ(A.NZ(), 1u);
  EXPECT_EQ(print_of(A), "2  2  0\n");
}

TEST(SpMatAccess, AddToStoresThenAddsInElementType)
{
  SpMat<float> A(2, 2, NoOfThreads(1));
  A.AddTo(1, 1, 0.1f);
  EXPECT_EQ(A.Peek(1, 1), 0.1f);
  A.AddTo(1, 1, 0.2f);
  // The expected sum is formed from float operands, since a float matrix cannot hold the double
  // value of 0.1 + 0.2.
  EXPECT_EQ(A.Peek(1, 1), 0.1f + 0.2f);
  EXPECT_EQ(A.NZ(), 1u);
}

TEST(SpMatAccess, InsertionOutOfOrderKeepsRowsSorted)
{
  SpMat<float> A(6, 1, NoOfThreads(1));
  A.Set(5, 1, 5.0f);
  A.Set(1, 1, 1.0f);
  A.Set(3, 1, 3.0f);
  // Rows went in as 5, 1, 3 and must come out as 1, 3, 5. The last line is the 6 x 1 size, not an
  // entry.
  EXPECT_EQ(print_of(A), "1  1  1\n3  1  3\n5  1  5\n6  1  0\n");
  EXPECT_EQ(A.NZ(), 3u);
}

// ------------------------------------------------------------------ construction

TEST(SpMatConstruct, DenseInputDropsZerosKeepsNaNAndUnderflow)
{
  NEWMAT::Matrix M(3, 2);
  M = 0.0;
  // NaN compares unequal to zero, so it counts as an entry and must survive the dropping of zeros.
  M(1, 1) = std::numeric_limits<double>::quiet_NaN();
  M(3, 1) = 2.5;
  // Non-zero as a double but 0 as a float. The count of 3 below shows that the zero test looks at
  // the double input, before conversion, so the float matrix keeps a stored 0 here.
  M(2, 2) = 1e-50;
  SpMat<float> A(M, NoOfThreads(1));
  EXPECT_EQ(A.NZ(), 3u);
  EXPECT_TRUE(std::isnan(A.Peek(1, 1)));
  EXPECT_EQ(A.Peek(2, 2), 0.0f);
  EXPECT_EQ(A.Peek(3, 1), 2.5f);
  EXPECT_EQ(A.Nrows(), 3u);
  EXPECT_EQ(A.Ncols(), 2u);
  SpMat<double> D(M, NoOfThreads(1));
  EXPECT_EQ(D.Peek(2, 2), 1e-50);
}

TEST(SpMatConstruct, CompressedColumnsCopiesInOrder)
{
  // Row indices are 0-based, unlike Peek. Column c owns the entries from jcp[c-1] up to but not
  // including jcp[c]: column 1 has entries 0 and 1 (rows 1 and 3), column 2 has none (2 to 2), and
  // column 3 has entry 2 (row 2).
  const unsigned irp[] = {0, 2, 1};
  const unsigned jcp[] = {0, 2, 2, 3};
  const double sp[] = {1.5, -2.0, 0.1};
  SpMat<float> A(3, 3, irp, jcp, sp, NoOfThreads(2));
  EXPECT_EQ(A.NZ(), 3u);
  EXPECT_EQ(A.Nthreads(), 2u);
  EXPECT_EQ(A.Peek(1, 1), 1.5f);
  EXPECT_EQ(A.Peek(3, 1), -2.0f);
  EXPECT_EQ(A.Peek(2, 3), static_cast<float>(0.1));
}

TEST(SpMatConstruct, CompressedColumnsRefusesBadInput)
{
  const double sp[] = {1.0, 2.0, 3.0};
  struct Case { const char* what; unsigned irp[3]; unsigned jcp[3]; const char* msg; };
  // With 3 rows the valid 0-based indices are 0 to 2, so 3 is the first one out of range. A
  // repeated row is refused like a descending one, because the order must be strictly ascending.
  const Case cases[] = {
    {"first start not 0", {0, 1, 0}, {1, 2, 3}, "SpMat::SpMat: Compressed column input not self consistent"},
    {"rows descending", {1, 0, 0}, {0, 2, 2}, "SpMat::SpMat: Compressed column row indices must be ascending and less than the number of rows"},
    {"row repeated", {1, 1, 0}, {0, 2, 2}, "SpMat::SpMat: Compressed column row indices must be ascending and less than the number of rows"},
    {"row out of range", {0, 3, 0}, {0, 2, 2}, "SpMat::SpMat: Compressed column row indices must be ascending and less than the number of rows"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { SpMat<float> A(3, 2, c.irp, c.jcp, sp, NoOfThreads(1)); }), c.msg) << c.what;
  }
  const unsigned irp[] = {0, 1, 2};
  const unsigned dec[] = {0, 2, 1};
  // Starts 0, 2, 1 would give column 2 a length of 1 - 2, which an unsigned count cannot hold.
  // This case is pinned by exception type instead of message text.
  EXPECT_THROW((SpMat<float>(3, 2, irp, dec, sp, NoOfThreads(1))), std::length_error);
}

TEST(SpMatConstruct, AllZeroColumnStartsGiveEmptyMatrix)
{
  const unsigned jcp[] = {0, 0, 0};
  // With no entries to read, null row and value pointers are accepted; the column starts alone
  // describe the matrix.
  SpMat<float> A(4, 2, nullptr, jcp, nullptr, NoOfThreads(1));
  EXPECT_EQ(A.NZ(), 0u);
  EXPECT_EQ(A.Nrows(), 4u);
  EXPECT_EQ(A.Ncols(), 2u);
}

TEST(SpMatConstruct, CopyAndAssignmentKeepThreadsAndWarnings)
{
  SpMat<float> A(pattern_matrix(4, 3, 7), NoOfThreads(3));
  A.SetPrintWarnings(true);
  SpMat<float> B(A);
  // Starts as a default-constructed matrix, so its size, thread count and warning flag must all
  // come from the assignment.
  SpMat<float> C;
  C = A;
  for (const SpMat<float>* X : {&B, &C}) {
    EXPECT_EQ(X->Nthreads(), 3u);
    EXPECT_TRUE(X->PrintWarnings());
    EXPECT_EQ(print_of(*X), print_of(A));
  }
  // The pattern values stay below 6, so 99 could turn up in A only if B shared its storage.
  B.Set(1, 1, 99.0f);
  EXPECT_NE(A.Peek(1, 1), 99.0f);
}

// ------------------------------------------------------------------ transpose, dense copy, output

TEST(SpMatTranspose, TwiceGivesBackTheMatrixWithDefaultThreads)
{
  SpMat<double> A(pattern_matrix(5, 4, 3), NoOfThreads(4));
  const SpMat<double> T = A.t();
  EXPECT_EQ(T.Nrows(), 4u);
  EXPECT_EQ(T.Ncols(), 5u);
  // The transpose does not inherit the 4 threads of A; it gets whatever NoOfThreads(0) resolves
  // to.
  EXPECT_EQ(T.Nthreads(), NoOfThreads(0)._n);
  EXPECT_EQ(T.NZ(), A.NZ());
  // Transposing only moves values, so exact equality is required, including for the elements that
  // are absent in both.
  for (unsigned r = 1; r <= 5; r++) for (unsigned c = 1; c <= 4; c++) EXPECT_EQ(T.Peek(c, r), A.Peek(r, c));
  EXPECT_EQ(print_of(T.t()), print_of(A));
}

TEST(SpMatOutput, PrintWritesOneBasedTripletsAndSizeLine)
{
  SpMat<float> A(2, 3, NoOfThreads(1));
  A.Set(2, 3, -2.0f);
  // Set after the entry in column 3 but printed before it, since output runs column by column.
  A.Set(1, 1, 1.5f);
  const std::string fn = temp_name("spmat_print");
  A.Print(fn);
  EXPECT_EQ(read_file(fn), "1  1  1.5\n2  3  -2\n2  3  0\n");
  A.Set(1, 2, 1.0f / 3.0f);
  // The second argument limits the significant digits, so 1/3 is written as 0.333. The file is
  // replaced, not appended to: the earlier text must be gone.
  A.Save(fn, 3);
  EXPECT_EQ(read_file(fn), "1  1  1.5\n1  2  0.333\n2  3  -2\n2  3  0\n");
  std::remove(fn.c_str());
  EXPECT_EQ(print_of(SpMat<float>()), "0  0  0\n");
}

TEST(SpMatOutput, SaveWithoutNameAndUnwritableFileAreErrors)
{
  SpMat<float> A(2, 2, NoOfThreads(1));
  EXPECT_EQ(message_of([&] { A.Save(""); }), "SpMat::SpMat::Save: Must specify filename");
  // A file that cannot be written is reported rather than silently skipped.
  const std::string dir = testing::TempDir();
  // The name of a directory serves as a path that cannot be opened for writing. It is repeated in
  // the message.
  EXPECT_EQ(message_of([&] { A.Print(dir); }), "SpMat::BFMatrix::print: Failed to write to file " + dir);
}

TEST(SpMatOutput, AsNEWMATIsTheDenseMatrix)
{
  const NEWMAT::Matrix M = pattern_matrix(4, 5, 11);
  SpMat<double> A(M, NoOfThreads(1));
  const NEWMAT::Matrix D = A.AsNEWMAT();
  ASSERT_EQ(D.Nrows(), 4);
  ASSERT_EQ(D.Ncols(), 5);
  // Element type and input are both double, so nothing is rounded and no tolerance is needed.
  for (int r = 1; r <= 4; r++) for (int c = 1; c <= 5; c++) EXPECT_EQ(D(r, c), M(r, c));
}

// ------------------------------------------------------------------ sums and scaling

TEST(SpMatSum, SamePatternAddsInPlace)
{
  SpMat<float> A(pattern_matrix(6, 5, 1), NoOfThreads(1));
  // Copying A guarantees an identical pattern, which is the case this test is about.
  SpMat<float> B(A);
  B *= 2.0;
  A += B;
  const NEWMAT::Matrix M = pattern_matrix(6, 5, 1);
  // The expected value repeats the rounding steps: the input is rounded to float, doubled and
  // rounded again, then both terms are added as doubles and the sum is rounded once to float.
  for (int r = 1; r <= 6; r++)
    for (int c = 1; c <= 5; c++)
      EXPECT_EQ(A.Peek(r, c), static_cast<float>(static_cast<double>(static_cast<float>(M(r, c))) + static_cast<double>(static_cast<float>(2.0 * static_cast<float>(M(r, c))))));
}

TEST(SpMatSum, DifferentPatternMergesAndCountsEntries)
{
  SpMat<double> A(4, 3, NoOfThreads(1));
  A.Set(1, 1, 1.0);
  A.Set(4, 2, 2.0);
  A.Set(2, 3, 3.0);
  SpMat<double> B(4, 3, NoOfThreads(1));
  B.Set(3, 1, 10.0);
  B.Set(1, 1, 20.0);
  B.Set(4, 2, -2.0);   // cancels to a stored 0
  // Column 1 merges rows 1 and 3 into 21 and 10, column 2 cancels to 2 - 2 = 0, and column 3 comes
  // from A alone. The union has 4 entries, although only 3 are printed.
  A += B;
  EXPECT_EQ(A.NZ(), 4u);
  testing::internal::CaptureStdout();
  A.Print("");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "1  1  21\n3  1  10\n2  3  3\n4  3  0\n");
}

TEST(SpMatSum, SubtractingItselfLeavesStoredZeros)
{
  SpMat<float> A(pattern_matrix(5, 4, 5), NoOfThreads(1));
  // Read before the subtraction, because A is both operand and target and must keep its pattern
  // while its values become 0.
  const unsigned nz = A.NZ();
  A -= A;
  EXPECT_EQ(A.NZ(), nz);
  EXPECT_EQ(print_of(A), "5  4  0\n");
}

TEST(SpMatSum, SizeMismatchThrowsEvenWithoutEntries)
{
  // Both matrices have 6 elements and no entries, so only a comparison of the dimensions
  // themselves can detect the mismatch.
  SpMat<float> A(2, 3, NoOfThreads(1));
  SpMat<float> B(3, 2, NoOfThreads(1));
  const std::string msg = "SpMat::add_diff_sparsity_mat_to_me: Size mismatch between matrices";
  EXPECT_EQ(message_of([&] { A += B; }), msg);
  EXPECT_EQ(message_of([&] { A -= B; }), msg);
  // The binary operator reports the same message as the in-place ones.
  EXPECT_EQ(message_of([&] { SpMat<float> C = A + B; }), msg);
}

TEST(SpMatSum, ScalingKeepsEntriesThatBecomeZero)
{
  SpMat<double> A(pattern_matrix(3, 3, 2), NoOfThreads(1));
  const unsigned nz = A.NZ();
  // Scaling by 0 leaves the pattern alone: the count stays the same while the printed text shows
  // no entries.
  const SpMat<double> B = 0.0 * A;
  EXPECT_EQ(B.NZ(), nz);
  EXPECT_EQ(print_of(B), "3  3  0\n");
}

// ------------------------------------------------------------------ concatenation and column scaling

TEST(SpMatConcat, JoiningWithItselfDoublesSize)
{
  const NEWMAT::Matrix M = pattern_matrix(3, 2, 9);
  SpMat<float> H(M, NoOfThreads(1));
  // The right-hand side is the matrix being enlarged, so its old contents must still be readable
  // while the result is built.
  H |= H;
  SpMat<float> V(M, NoOfThreads(1));
  V &= V;
  // An untouched copy to compare with, since H and V have both been changed.
  const SpMat<float> S(M, NoOfThreads(1));
  EXPECT_EQ(H.Ncols(), 4u);
  EXPECT_EQ(H.NZ(), 2 * S.NZ());
  EXPECT_EQ(V.Nrows(), 6u);
  EXPECT_EQ(V.NZ(), 2 * S.NZ());
  // The appended half starts at column 3 in H and at row 4 in V, hence the offsets of 2 and 3.
  for (unsigned r = 1; r <= 3; r++) {
    for (unsigned c = 1; c <= 2; c++) {
      EXPECT_EQ(H.Peek(r, c + 2), S.Peek(r, c));
      EXPECT_EQ(V.Peek(r + 3, c), S.Peek(r, c));
    }
  }
  // Rows stay sorted within each column: the transpose's print lists them in order.
  EXPECT_EQ(print_of(V), print_of(V.t().t()));
}

TEST(SpMatConcat, MismatchedSizesThrow)
{
  // A 2 x 3 and a 3 x 2 matrix disagree in rows and in columns, so one pair triggers both errors.
  SpMat<double> A(2, 3, NoOfThreads(1));
  SpMat<double> B(3, 2, NoOfThreads(1));
  EXPECT_EQ(message_of([&] { A |= B; }), "SpMat::operator|=: Matrices must have same # of rows");
  EXPECT_EQ(message_of([&] { A &= B; }), "SpMat::operator&=: Matrices must have same # of columns");
}

TEST(SpMatMultiplyColumns, ScalesEachColumnByItsElement)
{
  struct Case { int rows, cols; const char* err; };
  // The two error cases are separate rules: 2 x 2 is not a vector at all, while 1 x 4 is a vector
  // with one element too many for 3 columns.
  const Case cases[] = {
    {1, 3, nullptr}, {3, 1, nullptr},
    {2, 2, "SpMat::MultiplyColumns: vals must be a row- or column-vector"},
    {1, 4, "SpMat::MultiplyColumns: vals must have as many elements as there are columns"},
  };
  const NEWMAT::Matrix M = pattern_matrix(4, 3, 21);
  for (const Case& c : cases) {
    SpMat<float> A(M, NoOfThreads(1));
    NEWMAT::Matrix vals(c.rows, c.cols);
    // Successive elements are 3.5, 4.5 and 5.5 for either orientation, so a factor applied to the
    // wrong column shows up.
    for (int i = 1; i <= c.rows; i++) for (int j = 1; j <= c.cols; j++) vals(i, j) = 1.5 + i + j;
    if (c.err) {
      EXPECT_EQ(message_of([&] { A.MultiplyColumns(vals); }), c.err);
      continue;
    }
    A.MultiplyColumns(vals);
    for (int col = 1; col <= 3; col++) {
      const double f = c.rows == 1 ? vals(1, col) : vals(col, 1);
      // The factor stays double and the stored value is float; the product is rounded to float
      // once, as in the expected value.
      for (int r = 1; r <= 4; r++) EXPECT_EQ(A.Peek(r, col), static_cast<float>(f * static_cast<float>(M(r, col))));
    }
  }
  SpMat<float> one(pattern_matrix(3, 1, 4), NoOfThreads(1));
  // A 1 x 1 matrix is both a row and a column vector, and must be accepted for a matrix with one
  // column.
  NEWMAT::Matrix v(1, 1);
  v(1, 1) = -2.0;
  one.MultiplyColumns(v);
  for (int r = 1; r <= 3; r++) EXPECT_EQ(one.Peek(r, 1), static_cast<float>(-2.0 * static_cast<float>(pattern_matrix(3, 1, 4)(r, 1))));
}

// ------------------------------------------------------------------ products

TEST(SpMatProduct, VectorProductsCheckLengths)
{
  // For a 3 x 2 matrix A x needs 2 elements and the transposed product needs 3. Each call below
  // gets the length that fits the other.
  SpMat<float> A(3, 2, NoOfThreads(4));
  EXPECT_EQ(message_of([&] { A * NEWMAT::ColumnVector(3); }), "SpMat::operator*: # of rows in vector must match # of columns in matrix");
  EXPECT_EQ(message_of([&] { A.trans_mult(NEWMAT::ColumnVector(2)); }),
            "SpMat::trans_mult: # of rows in vector must match # of columns in transpose of matrix");
  SpMat<float> B(3, 3, NoOfThreads(1));
  EXPECT_EQ(message_of([&] { A * B; }), "SpMat::operator*: Left hand matrix must have same # of columns as right hand has rows");
}

// The threaded A x adds the threads' partial sums along a tree; with one entry per
// column each thread holds one term, so the grouping shows in the rounding.
TEST(SpMatProduct, ThreadedReductionOrder)
{
  // Above 2^53 doubles are 2 apart, so adding 1 to 1e16, or to -1e16, rounds back to the same
  // number. Terms 1, 1e16, -1e16 thus sum to 0 from left to right, but to 1 if the two large ones
  // are added first.
  const double big = 1e16;
  // Each expected value is written with the brackets of the reduction tree. In the 7-thread case
  // the small terms meet first, 1 + 1 = 2, which survives next to 1e16, so the result is 2 instead
  // of 0.
  struct Case { unsigned nt; std::vector<double> terms; double expected; };
  const Case cases[] = {
    {1, {1.0, big, -big}, ((1.0 + big) + -big)},
    {2, {1.0, big}, 1.0 + big},
    {3, {1.0, big, -big}, 1.0 + (big + -big)},
    {4, {1.0, big, -big, 1.0}, (1.0 + big) + (-big + 1.0)},
    {4, {big, 1.0, 1.0, -big}, (big + 1.0) + (1.0 + -big)},
    // 7 threads, 4 one-term ranges and 3 empty ones: thread 2 gathers 0..2, thread 6 adds 3.
    {7, {big, 1.0, 1.0, -big}, (big + (1.0 + 1.0)) + -big},
  };
  for (const Case& c : cases) {
    const unsigned n = static_cast<unsigned>(c.terms.size());
    SpMat<double> A(1, n, NoOfThreads(static_cast<int>(c.nt)));
    NEWMAT::ColumnVector x(static_cast<int>(n));
    // With x all ones each product equals the stored term, so any rounding comes from the
    // additions alone.
    for (unsigned i = 0; i < n; i++) { A.Set(1, i + 1, c.terms[i]); x(static_cast<int>(i) + 1) = 1.0; }
    const NEWMAT::ColumnVector b = A * x;
    EXPECT_EQ(b(1), c.expected) << "threads " << c.nt;
  }
  // Entry counts 1, 2, 1 on two threads: the split by entry count ties at the middle
  // column, which then goes to the second range, so row 1 is t1 + (t2 + t3).
  SpMat<double> A(2, 3, NoOfThreads(2));
  // Row 1 holds 1, 1e16, -1e16. Splitting after column 1 gives 1 + 0 = 1; splitting after column 2
  // would give 1e16 - 1e16 = 0. The entry in row 2 only serves to make column 2 heavier.
  A.Set(1, 1, 1.0);
  A.Set(1, 2, big);
  A.Set(2, 2, 1.0);
  A.Set(1, 3, -big);
  NEWMAT::ColumnVector x(3);
  x = 1.0;
  const NEWMAT::ColumnVector b = A * x;
  EXPECT_EQ(b(1), 1.0 + (big + -big));
  EXPECT_EQ(b(2), 1.0);
}

TEST(SpMatProduct, ThreadCountsGiveTheSerialResults)
{
  const NEWMAT::Matrix M = pattern_matrix(9, 7, 17);
  const NEWMAT::Matrix N = pattern_matrix(7, 6, 23);
  // Same size as M but another pattern, for the sum that has to merge entries.
  const NEWMAT::Matrix P = pattern_matrix(9, 7, 29);
  const NEWMAT::ColumnVector x = ramp(7);
  const NEWMAT::ColumnVector y = ramp(9);

  SpMat<float> A1(M, NoOfThreads(1)), B1(N, NoOfThreads(1)), C1(P, NoOfThreads(1));
  const NEWMAT::ColumnVector ax1 = A1 * x;
  const NEWMAT::ColumnVector aty1 = A1.trans_mult(y);
  const std::string prod1 = print_of(A1 * B1);
  // Two kinds of sum are recorded: adding 3 A1 keeps the pattern of the target, while adding C1
  // changes it.
  SpMat<float> same1(A1); same1 += 3.0 * A1;
  SpMat<float> diff1(A1); diff1 += C1;
  const std::string same1p = print_of(same1), diff1p = print_of(diff1);

  // Independent dense reference for A x.
  for (int r = 1; r <= 9; r++) {
    // Uses the inputs after rounding to float, because those are the values the matrix stores, but
    // sums them in double.
    double s = 0.0;
    for (int c = 1; c <= 7; c++) s += static_cast<double>(static_cast<float>(M(r, c))) * x(c);
    EXPECT_NEAR(ax1(r), s, 1e-12);
  }
  // The counts include odd ones, and 8 and 12 exceed the 7 columns of A, so some threads have no
  // column to work on.
  for (unsigned nt : {2u, 3u, 4u, 5u, 8u, 12u}) {
    SpMat<float> A(M, NoOfThreads(static_cast<int>(nt))), B(N, NoOfThreads(static_cast<int>(nt)));
    SpMat<float> C(P, NoOfThreads(static_cast<int>(nt)));
    const NEWMAT::ColumnVector ax = A * x;
    // The grouping of partial sums depends on the thread count, so A x may differ in the last bits
    // and gets a tolerance.
    for (int r = 1; r <= 9; r++) EXPECT_NEAR(ax(r), ax1(r), 1e-12) << "threads " << nt;
    const NEWMAT::ColumnVector aty = A.trans_mult(y);
    // Each element of the transposed product is a sum over a single column, so the split into
    // threads must not change it at all.
    for (int c = 1; c <= 7; c++) EXPECT_EQ(aty(c), aty1(c)) << "threads " << nt;
    const SpMat<float> prod = A * B;
    EXPECT_EQ(print_of(prod), prod1) << "threads " << nt;
    // Compared separately because the printed text would not reveal a difference in stored zeros.
    EXPECT_EQ(prod.NZ(), (A1 * B1).NZ());
    SpMat<float> same(A); same += 3.0 * A1;
    EXPECT_EQ(print_of(same), same1p) << "threads " << nt;
    SpMat<float> diff(A); diff += C;
    EXPECT_EQ(print_of(diff), diff1p) << "threads " << nt;
    EXPECT_EQ(diff.NZ(), diff1.NZ());
  }
}

TEST(SpMatProduct, LopsidedPatternsOnManyThreads)
{
  // Columns with very different entry counts, and more threads than columns: every
  // column must still be handled exactly once.
  struct Case { unsigned m; std::vector<unsigned> counts; unsigned nt; };
  const Case cases[] = {
    {100, {0, 0, 100, 0}, 2},
    {3, {3, 3}, 4},
    {5, {5, 0, 0, 0, 0, 1}, 3},
    {4, {0, 0, 0}, 5},
  };
  for (const Case& c : cases) {
    const unsigned n = static_cast<unsigned>(c.counts.size());
    SpMat<double> S(c.m, n, NoOfThreads(1));
    // The value encodes its position: row 3 of column 2 holds 1 + 2 + 10 = 13.
    for (unsigned j = 0; j < n; j++) for (unsigned i = 0; i < c.counts[j]; i++) S.Set(i + 1, j + 1, 1.0 + i + 10.0 * j);
    SpMat<double> T(S);
    // Changed after copying, so S and T differ only in their thread count.
    T.SetNthreads(c.nt);
    NEWMAT::ColumnVector x(static_cast<int>(n));
    for (unsigned j = 1; j <= n; j++) x(static_cast<int>(j)) = static_cast<double>(j);
    NEWMAT::ColumnVector y(static_cast<int>(c.m));
    for (unsigned i = 1; i <= c.m; i++) y(static_cast<int>(i)) = 0.5 * i;
    const NEWMAT::ColumnVector a = S * x, b = T * x;
    // Exact equality is possible here despite different groupings: the values are small whole
    // numbers and the elements of y are multiples of 0.5, so the sums carry no rounding error.
    for (unsigned i = 1; i <= c.m; i++) EXPECT_EQ(a(static_cast<int>(i)), b(static_cast<int>(i)));
    const NEWMAT::ColumnVector ta = S.trans_mult(y), tb = T.trans_mult(y);
    for (unsigned j = 1; j <= n; j++) EXPECT_EQ(ta(static_cast<int>(j)), tb(static_cast<int>(j)));
    // U has the thread count of T and V that of S, so the same sum is made by a threaded and a
    // serial target.
    SpMat<double> U(T);
    U += S;
    SpMat<double> V(S);
    V += S;
    EXPECT_EQ(print_of(U), print_of(V));
  }
}

TEST(SpMatProduct, SparseProductMatchesDenseAndHandlesEmptyInner)
{
  const NEWMAT::Matrix M = pattern_matrix(5, 4, 31);
  const NEWMAT::Matrix N = pattern_matrix(4, 3, 37);
  const SpMat<float> A(M, NoOfThreads(1)), B(N, NoOfThreads(1));
  const NEWMAT::Matrix D = (A * B).AsNEWMAT();
  for (int r = 1; r <= 5; r++) {
    for (int c = 1; c <= 3; c++) {
      double s = 0.0;
      for (int k = 1; k <= 4; k++) s += static_cast<double>(static_cast<float>(M(r, k))) * static_cast<double>(static_cast<float>(N(k, c)));
      // The product is stored as float, so the allowance grows with the size of the expected
      // value; the added 1 keeps it usable near 0.
      EXPECT_NEAR(D(r, c), s, 1e-5 * (1.0 + std::fabs(s)));
    }
  }
  SpMat<float> L(3, 2, NoOfThreads(1)), R(2, 4, NoOfThreads(3));
  L.Set(1, 1, 1.0f);          // column 1 of L has entries, but R's rows 1 and 2 are empty
  const SpMat<float> P = L * R;
  // An empty product still has the outer dimensions, 3 rows from L and 4 columns from R.
  EXPECT_EQ(P.NZ(), 0u);
  EXPECT_EQ(P.Nrows(), 3u);
  EXPECT_EQ(P.Ncols(), 4u);
}
