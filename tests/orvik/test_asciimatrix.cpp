/*
 * Checks reading and writing matrices as plain text, using files in a scratch directory. Input
 * cases are written as literal text, read back and compared element by element, while output cases
 * compare the exact bytes and, for two of them, read the file again. Failures must arrive as
 * std::runtime_error, with the path and the reason in the message.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvik/asciimatrix.h"
#include "../common/test_util.h"

using test_util::read_file;

namespace {

// Gives each test its own scratch directory. The member scratch must stay declared before dir,
// because members are initialised in declaration order and dir takes its path from scratch.
class AsciiMatrix : public ::testing::Test
{
protected:
  AsciiMatrix() : scratch("dravel_ascii_"), dir(scratch.path()) {}
  std::string file(const std::string& name) const { return scratch.file(name); }
  std::string with(const std::string& name, const std::string& content) const { return scratch.write(name, content); }
  test_util::ScratchDir scratch;
  const std::string dir;
};

// Compares shape first, then values, shifting the zero-based table indices to the matrix's
// one-based ones. A fatal assertion leaves only this helper, so the calling test goes on with its
// next case.
void expect_matrix(const NEWMAT::Matrix& m, const std::vector<std::vector<double>>& rows, const std::string& what)
{
  ASSERT_EQ(m.Nrows(), static_cast<int>(rows.size())) << what;
  for (size_t r = 0; r < rows.size(); r++) {
    ASSERT_EQ(m.Ncols(), static_cast<int>(rows[r].size())) << what;
    for (size_t c = 0; c < rows[r].size(); c++)
      EXPECT_EQ(m(static_cast<int>(r + 1), static_cast<int>(c + 1)), rows[r][c]) << what << " at " << r + 1 << "," << c + 1;
  }
}

TEST_F(AsciiMatrix, ReadsEverySeparatorAndSkipsBlankAndCommentLines)
{
  const struct { std::string text; std::vector<std::vector<double>> rows; } cases[] = {
    {"1 2 3\n4 5 6\n", {{1, 2, 3}, {4, 5, 6}}},
    {"1\t2\t3\n4\t5\t6", {{1, 2, 3}, {4, 5, 6}}},                 // tabs, no final line end
    {"1,2,3\n4, 5 ,6\n", {{1, 2, 3}, {4, 5, 6}}},                 // commas, with and without blanks
    {"# header\n\n  1 2\n   \n#3 4\n5 6\n\n", {{1, 2}, {5, 6}}},   // comments, blank and indented lines
    {"  # indented comment\n7 8\n", {{7, 8}}},
    {"1 2\r\n3 4\r\n", {{1, 2}, {3, 4}}},                          // CRLF line ends
    {"-1.5e-3 +2E2 .25\n", {{-1.5e-3, 200, 0.25}}},
    {"1 2 3 \n4 5 6,\n", {{1, 2, 3}, {4, 5, 6}}},                  // trailing separators
    {"42", {{42}}},
    {"0\n1\n2\n", {{0}, {1}, {2}}},
  };
  int i = 0;
  // Each case gets its own file name, and the input text itself serves as the failure label.
  for (const auto& c : cases) {
    const std::string p = with("m" + std::to_string(i++) + ".txt", c.text);
    expect_matrix(ORVIK::read_ascii_matrix(p), c.rows, c.text);
  }
}

TEST_F(AsciiMatrix, BadFilesRaiseAnErrorNamingTheFile)
{
  const struct { std::string name; std::string text; std::string reason; } cases[] = {
    {"ragged.txt", "1 2 3\n4 5\n", "line 2 has 2 values"},
    {"ragged_after_comment.txt", "1 2\n# x\n3 4 5\n", "line 3 has 3 values"},
    {"word.txt", "1 2\n3 abc\n", "\"abc\" is not a number"},
    {"glued.txt", "1 2x\n", "\"2x\" is not a number"},
    {"trailing_comment.txt", "1 2 # note\n", "\"#\" is not a number"},
    {"huge.txt", "1 1e999\n", "out of range"},
    {"empty.txt", "", "no numbers"},
    {"only_comments.txt", "# a\n\n# b\n", "no numbers"},
  };
  for (const auto& c : cases) {
    const std::string p = with(c.name, c.text);
    try {
      ORVIK::read_ascii_matrix(p);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const std::runtime_error& e) {
      const std::string msg = e.what();
      // The path and the reason are searched for separately, so the wording around them is free to
      // change; the missing-file message further down is compared in full.
      EXPECT_NE(msg.find(p), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
    }
  }
  const std::string missing = dir + "/missing.txt";
  try {
    ORVIK::read_ascii_matrix(missing);
    ADD_FAILURE() << "a missing file was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "read_ascii_matrix: unable to open file " + missing);
  }
}

// The default is ten significant digits with trailing zeros dropped: 1/3 gives 0.3333333333, and
// 123456789012 rounds to 1.234567890e+11, written without its last 0.
TEST_F(AsciiMatrix, WritesOneRowPerLineAtTheDefaultPrecision)
{
  NEWMAT::Matrix m(2, 3);
  m(1, 1) = 1; m(1, 2) = -2.5; m(1, 3) = 1.0 / 3.0;
  m(2, 1) = 1e-12; m(2, 2) = 123456789012.0; m(2, 3) = 0;
  const std::string p = file("w.txt");
  ORVIK::write_ascii_matrix(p, m);
  EXPECT_EQ(read_file(p), "1 -2.5 0.3333333333\n1e-12 1.23456789e+11 0\n");
  // what is written at the default precision reads back within that precision
  const NEWMAT::Matrix back = ORVIK::read_ascii_matrix(p);
  ASSERT_EQ(back.Nrows(), 2);
  ASSERT_EQ(back.Ncols(), 3);
  // The tolerance is relative to each value, so the tiny 1e-12 is really tested and the 0 has to
  // come back exactly.
  for (int r = 1; r <= 2; r++)
    for (int c = 1; c <= 3; c++) EXPECT_NEAR(back(r, c), m(r, c), 1e-9 * std::fabs(m(r, c)));
}

TEST_F(AsciiMatrix, ExplicitPrecisionIsUsedAndSeventeenDigitsRoundTripExactly)
{
  NEWMAT::Matrix m(3, 2);
  // The last two values are the largest finite double, negated, and the smallest positive
  // subnormal, the extremes a round trip must survive.
  const double v[6] = {0.1, -1.0 / 7.0, 3.141592653589793, 2.0e-300, -1.7976931348623157e308, 5e-324};
  // Fills row by row: i = 3 goes to row 2, column 2.
  for (int i = 0; i < 6; i++) m(i / 2 + 1, i % 2 + 1) = v[i];
  const std::string p = file("p.txt");
  ORVIK::write_ascii_matrix(p, m, 3);
  EXPECT_EQ(read_file(p), "0.1 -0.143\n3.14 2e-300\n-1.8e+308 4.94e-324\n");
  // Seventeen significant digits identify every double uniquely, so the values read back are
  // compared for equality. Writing to the same path must replace the three-digit text completely.
  ORVIK::write_ascii_matrix(p, m, 17);
  expect_matrix(ORVIK::read_ascii_matrix(p), {{v[0], v[1]}, {v[2], v[3]}, {v[4], v[5]}}, "17 digits");
}

// A column vector gives one value per line and a row vector a single line, with no special case
// for the caller.
TEST_F(AsciiMatrix, VectorsAreWrittenInTheirShape)
{
  NEWMAT::ColumnVector c(3);
  c(1) = 1; c(2) = 2; c(3) = 3;
  NEWMAT::RowVector r(3);
  r(1) = 4; r(2) = 5; r(3) = 6;
  const std::string pc = file("c.txt"), pr = file("r.txt");
  ORVIK::write_ascii_matrix(pc, c);
  ORVIK::write_ascii_matrix(pr, r);
  EXPECT_EQ(read_file(pc), "1\n2\n3\n");
  EXPECT_EQ(read_file(pr), "4 5 6\n");
}

TEST_F(AsciiMatrix, UnwritableFileIsAnError)
{
  NEWMAT::Matrix m(1, 1);
  const std::string p = dir + "/no_such_dir/out.txt";
  try {
    ORVIK::write_ascii_matrix(p, m);
    ADD_FAILURE() << "writing into a missing directory succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
  }
  // On Linux this device accepts an open but fails writes as if the disk were full, so the error
  // appears only once data is flushed. The check is skipped where the device does not exist.
  if (::access("/dev/full", W_OK) == 0) {
    NEWMAT::Matrix big(200, 200);
    EXPECT_THROW(ORVIK::write_ascii_matrix("/dev/full", big), std::runtime_error);
  }
}

} // namespace

// A NUL byte inside a token (as in a binary file handed over by mistake) must not
// end the number early and let the rest of the token pass unseen.
TEST_F(AsciiMatrix, TokenWithEmbeddedNulIsNotANumber)
{
  // The explicit lengths are needed because a string built from a bare literal would stop at its
  // first NUL, and the bytes under test would never reach the file.
  const struct { const char* name; std::string text; } cases[] = {
    {"nul_then_text.txt", std::string("1 2\n3 4\0x\n", 11)},
    {"nul_at_token_end.txt", std::string("1 2\0\n3 4\n", 9)},
    {"nul_in_first_token.txt", std::string("7\0\x01\x02 8\n", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = with(c.name, c.text);
    const std::string err = test_util::message_of([&] { ORVIK::read_ascii_matrix(p); });
    EXPECT_NE(err.find("is not a number"), std::string::npos) << err;
    EXPECT_NE(err.find(p), std::string::npos) << err;
  }
}
