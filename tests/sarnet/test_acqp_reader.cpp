/*
 * Writes small acquisition tables to temporary files and checks what the datafile reader makes of
 * them. An entry has four numbers, a phase-encode vector and a readout time, and the entries may
 * stand in rows or in columns. The tests cover the choice between the two layouts, the limits on
 * vector length and readout time, tables of the wrong shape, and indices, which count from 1. The
 * reader checks in its constructor, so refused tables are tested by constructing one, and each
 * file is removed once it has been read.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include "sarnet/sarnet_file_io.h"

namespace {

// The process id in the name keeps test programs running at the same time from sharing a file. The
// stream closes when the function returns, so the text is on disk before a reader opens it.
// Removing the file is left to the caller.
std::string write_text(const std::string& name, const std::string& text)
{
  const std::string p = ::testing::TempDir() + "dravel_acqp_" + std::to_string(::getpid()) + "_" + name;
  std::ofstream o(p.c_str());
  o << text;
  return p;
}

// Returns the exception's text, or a fixed marker if nothing was thrown, so that accepted and
// refused input can share one table of expected strings. Exceptions of unrelated types pass
// through and fail the test.
std::string error_of(const std::function<void()>& f)
{
  try {
    f();
  } catch (const SARNET::SarnetFileIOException& e) {
    return e.what();
  }
  return "(no SarnetFileIOException)";
}

// Both texts hold the entries (0, 1, 0) and (0, -1, 0) with 0.05: the first is 2 x 4, the second
// its 4 x 2 transpose.
TEST(SarnetDatafileReader, RowsOrColumnsGiveTheSameEntries)
{
  const struct { const char* name; const char* text; } cases[] = {
    {"rows.txt", "0 1 0 0.05\n0 -1 0 0.05\n"},
    {"cols.txt", "0 0\n1 -1\n0 0\n0.05 0.05\n"},
  };
  for (const auto& c : cases) {
    const std::string p = write_text(c.name, c.text);
    const SARNET::SarnetDatafileReader r(p);
    // The file goes before the first accessor call, so the values must have been read in by the
    // constructor.
    std::remove(p.c_str());
    ASSERT_EQ(r.N(), 2u) << c.name;
    const NEWMAT::ColumnVector pe2 = r.PhaseEncodeVector(2);
    ASSERT_EQ(pe2.Nrows(), 3);
    EXPECT_EQ(pe2(1), 0.0);
    EXPECT_EQ(pe2(2), -1.0);
    EXPECT_EQ(pe2(3), 0.0);
    EXPECT_EQ(r.PhaseEncodeVector(1)(2), 1.0);
    EXPECT_EQ(r.ReadOutTime(1), 0.05);
    EXPECT_EQ(r.ReadOutTime(2), 0.05);
  }
}

// With four entries the shape no longer tells rows from columns, and rows win. Read by columns,
// the first entry would be 1, -1, 0, 0, with a readout time of 0.
TEST(SarnetDatafileReader, FourByFourTableIsTakenRowWise)
{
  const std::string p = write_text("sq.txt", "1 0 0 0.1\n-1 0 0 0.2\n0 1 0 0.3\n0 -1 0 0.4\n");
  const SARNET::SarnetDatafileReader r(p);
  std::remove(p.c_str());
  ASSERT_EQ(r.N(), 4u);
  const double rt[4] = {0.1, 0.2, 0.3, 0.4};
  for (unsigned int i = 1; i <= 4; i++) EXPECT_EQ(r.ReadOutTime(i), rt[i - 1]) << i;
  EXPECT_EQ(r.PhaseEncodeVector(2)(1), -1.0);
  EXPECT_EQ(r.PhaseEncodeVector(4)(2), -1.0);
}

// The length itself is held to 1 percent, not its square: 1.0099 passes although its square is
// about 1.02. The test works on both sides of 1, and a null vector fails it too.
TEST(SarnetDatafileReader, PhaseEncodeVectorsMustHaveUnitLengthWithinOnePercent)
{
  const struct { const char* row; bool ok; } cases[] = {
    {"0 0.995 0 0.05", true},
    {"0 0.98 0 0.05", false},
    {"0 1.0099 0 0.05", true},
    {"0 1.011 0 0.05", false},
    {"0.70710678 -0.70710678 0 0.05", true},
    {"0 0 -1 0.05", true},
    {"1 1 0 0.05", false},
    {"0 0 0 0.05", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // the bad row comes second, so a check of the first row alone would not do
    const std::string p = write_text("u" + std::to_string(i++) + ".txt", std::string("1 0 0 0.05\n") + c.row + "\n");
    const std::string err = error_of([&] { SARNET::SarnetDatafileReader r(p); });
    std::remove(p.c_str());
    if (c.ok) EXPECT_EQ(err, "(no SarnetFileIOException)") << c.row;
    else EXPECT_EQ(err, "SarnetFileIO::SarnetDatafileReader:: phase-encode vectors must be unity length") << c.row;
  }
}

// Zero is refused but there is no lower floor: 1e-300 is accepted, a value that would become 0 if
// it were stored as a float.
TEST(SarnetDatafileReader, ReadoutTimesMustBePositiveAndNumbersFinite)
{
  const struct { const char* row; const char* err; } cases[] = {
    {"0 1 0 0", "SarnetFileIO::SarnetDatafileReader:: readout times must be positive"},
    {"0 1 0 -0.05", "SarnetFileIO::SarnetDatafileReader:: readout times must be positive"},
    {"0 1 0 1e-300", "(no SarnetFileIOException)"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string p = write_text("rt" + std::to_string(i++) + ".txt", std::string("1 0 0 0.05\n") + c.row + "\n");
    EXPECT_EQ(error_of([&] { SARNET::SarnetDatafileReader r(p); }), c.err) << c.row;
    std::remove(p.c_str());
  }
  // NaN and infinities never reach the reader's own tests: the text reader refuses them.
  for (const char* row : {"nan 1 0 0.05", "0 1 0 inf"}) {
    const std::string p = write_text("nf" + std::to_string(i++) + ".txt", std::string("1 0 0 0.05\n") + row + "\n");
    // error_of is not used here since the refusal comes from another layer. A part of the message
    // is enough to tell it from the reader's own errors.
    try {
      SARNET::SarnetDatafileReader r(p);
      ADD_FAILURE() << "accepted " << row;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("is not a finite decimal number"), std::string::npos) << e.what();
    }
    std::remove(p.c_str());
  }
}

// The shapes are 2 x 3, 1 x 5 and 3 x 5, none with a side of 4. The error ends with the path of
// the file.
TEST(SarnetDatafileReader, TableOfWrongShapeIsRefused)
{
  const char* tables[] = {"0 1 0\n0 -1 0\n", "0 1 0 0.05 1\n", "0 1 0 0.05 1\n0 1 0 0.05 1\n0 1 0 0.05 1\n"};
  int i = 0;
  for (const char* t : tables) {
    const std::string p = write_text("shape" + std::to_string(i++) + ".txt", t);
    EXPECT_EQ(error_of([&] { SARNET::SarnetDatafileReader r(p); }),
              "SarnetFileIO::SarnetDatafileReader:: error reading file " + p) << t;
    std::remove(p.c_str());
  }
}

TEST(SarnetDatafileReader, UnreadableFileIsAnError)
{
  EXPECT_THROW(SARNET::SarnetDatafileReader r(::testing::TempDir() + "dravel_no_such_acqp.txt"), std::runtime_error);
}

// Index 0 is tested as well as N + 1, since in unsigned arithmetic 0 - 1 would wrap to a huge
// offset.
TEST(SarnetDatafileReader, IndicesOutsideOneToNAreRefused)
{
  const std::string p = write_text("idx.txt", "0 1 0 0.05\n0 -1 0 0.06\n");
  const SARNET::SarnetDatafileReader r(p);
  std::remove(p.c_str());
  const std::string pe = "SarnetFileIO::SarnetDatafileReader::PhaseEncodeVector: Invalid index";
  const std::string rt = "SarnetFileIO::SarnetDatafileReader::ReadOutTime: Invalid index";
  for (unsigned int i : {0u, 3u, 100u}) {
    EXPECT_EQ(error_of([&] { r.PhaseEncodeVector(i); }), pe) << i;
    EXPECT_EQ(error_of([&] { r.ReadOutTime(i); }), rt) << i;
  }
  // N itself is still a valid index, and the refused calls have left the reader usable.
  EXPECT_EQ(r.ReadOutTime(2), 0.06);
}

} // namespace
