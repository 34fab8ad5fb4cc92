/*
 * Checks the text that DRAVEL_CATCH prints and rethrows as an error climbs through wrapped
 * functions, how a source path is shortened for that text, and the numbers behind three
 * enumerators. One throw in the innermost function passes through three handlers; the test catches
 * the final exception itself and compares the captured output with the messages printed on the
 * way.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "DravelHelperClasses.h"
#include "test_util.h"

using DRAVEL::DravelException;

namespace {

// Three nested wrapped operations; the innermost raises its own error.
void level3() try {
  throw DravelException("Level::Three: bad value");
} DRAVEL_CATCH("void level3()")

void level2() try { level3(); } DRAVEL_CATCH("void level2()")

int level1(const std::string& s) try { level2(); return static_cast<int>(s.size()); }
DRAVEL_CATCH("int level1(const std::string &)")

struct NotStd {};
// NotStd has no std::exception base, so the wrapper must let it through with its type unchanged
// and print nothing.
void throws_non_std() try { throw NotStd(); } DRAVEL_CATCH("void throws_non_std()")

using Captured = test_util::CoutCapture;

} // namespace

TEST(DravelException, PrefixesMessage)
{
  EXPECT_STREQ(DravelException("").what(), "DRAVEL::");
  // The prefix is added without looking for one already there, so it can appear twice.
  EXPECT_STREQ(DravelException("DRAVEL::x").what(), "DRAVEL::DRAVEL::x");
}

TEST(WrapConvention, ThreeLevelsPrintInnermostFirst)
{
  Captured cap;
  try {
    level1("abc");
    FAIL() << "no exception";
  } catch (const DravelException& e) {
    EXPECT_STREQ(e.what(), "DRAVEL::test_wrap.cpp:::  int level1(const std::string &):  Exception thrown");
  }
  const std::string out = cap.buf.str();
  // Each handler prints the exception it caught and throws a new one naming its own function. Four
  // messages therefore exist but three are printed: the one naming level1 meets no further handler
  // and is checked through what().
  EXPECT_EQ(out,
            "DRAVEL::Level::Three: bad value\n"
            "DRAVEL::test_wrap.cpp:::  void level3():  Exception thrown\n"
            "DRAVEL::test_wrap.cpp:::  void level2():  Exception thrown\n");
}

TEST(WrapConvention, NonStdExceptionPassesSilently)
{
  Captured cap;
  EXPECT_THROW(throws_non_std(), NotStd);
  EXPECT_EQ(cap.buf.str(), "");
}

TEST(WrapConvention, SourceNames)
{
  struct Case { const char* file; const char* expected; };
  const Case cases[] = {
    {"/w/main/src/ECScanClasses.cpp", "ECScanClasses.cpp"},
    {"/w/main/src/DravelHelperClasses.h", "./DravelHelperClasses.h"},
    {"/w/main/src/pelvar/newimage.h", "./pelvar/newimage.h"},
    {"/w/main/src/orvik/SpMat.cpp", "SpMat.cpp"},
    {"src/lintaro/base.h", "./lintaro/base.h"},
  };
  // A header keeps its path below src behind a leading ./, while a .cpp file is cut to its bare
  // name, so orvik/SpMat.cpp gives SpMat.cpp.
  for (const Case& c : cases) EXPECT_EQ(DRAVEL::WrapSourceName(c.file), c.expected) << c.file;
}

TEST(WrapConvention, FileOverrideAppliesOnlyOutsideHeaders)
{
  // A .cpp may name its component's file; an inline function of a header it
  // includes keeps naming that header, whichever file's copy is linked.
  struct Case { const char* file; const char* override_file; const char* expected; };
  const Case cases[] = {
    {"/w/main/src/FieldUtils.cpp", "DravelUtils.cpp", "DravelUtils.cpp"},
    {"/w/main/src/FieldUtils.cpp", "/w/main/src/FieldUtils.cpp", "FieldUtils.cpp"},
    {"/w/main/src/ImageCoordinates.cpp", "DravelHelperClasses.h", "./DravelHelperClasses.h"},
    {"/w/main/src/DravelHelperClasses.h", "DravelUtils.cpp", "./DravelHelperClasses.h"},
    {"/w/main/src/pelvar/volume.hpp", "DravelUtils.cpp", "./pelvar/volume.hpp"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DRAVEL::WrapSourceName(DRAVEL::WrapFile(c.file, c.override_file)), c.expected) << c.file;
}

TEST(Enumerations, ValuesCountFromZero)
{
  EXPECT_EQ(static_cast<int>(DRAVEL::OffsetModelType::Unknown), 5);
  EXPECT_EQ(static_cast<int>(DRAVEL::LongECModelType::JointTimeConstant), 4);
  EXPECT_EQ(static_cast<int>(DRAVEL::DDEType::Spherical), 2);
}
