/*
 * Table-driven tests that pin down the exact results, error messages and refusal rules of the
 * parameter and file-reading classes declared in DravelHelperClasses.h. Most tests loop over an
 * array of local Case structs, build an object from the inputs, and compare either its accessors
 * or the error it raises. An error has two halves that are checked separately: the lines printed
 * to cout, innermost first, and the text of the exception that finally reaches the caller. Readers
 * are fed small files from a scratch directory, and a matrix derived from JSON slice times is
 * passed on to the slice grouping, so that hand-over is covered too. Since the comparisons are on
 * whole strings, rewording a message or changing a signature in the tested classes breaks tests
 * here.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>


#include "DravelHelperClasses.h"
#include "DravelUtils.h"
#include "common/test_util.h"
#include "scan_test_util.h"

using namespace DRAVEL;
using test_util::CoutCapture;

namespace {

using scan_test_util::Vec;

// NEWMAT counts elements from 1, so the loop runs from 1 up to and including Nrows(). A
// std::vector lets whole vectors be compared with one EXPECT_EQ, length included.
std::vector<double> Std(const NEWMAT::ColumnVector& v)
{
  std::vector<double> r;
  for (int i = 1; i <= v.Nrows(); i++) r.push_back(v(i));
  return r;
}

// Runs f, expects a DravelException, and returns the first line printed (the own
// error of the innermost operation) together with the exception text.
template <class F>
std::pair<std::string, std::string> FirstLineAndWhat(F f)
{
  // The capture has to exist before f runs, because the inner errors are printed while the
  // exception is still on its way up.
  CoutCapture cap;
  try {
    f();
  } catch (const DravelException& e) {
    // An operation that throws without printing leaves no lines, so the first line is then given
    // as an empty string instead of indexing an empty list.
    const auto l = cap.Lines();
    return {l.empty() ? std::string() : l[0], e.what()};
  }
  // Reached only if f returned normally. ADD_FAILURE is used because FAIL returns without a value
  // and cannot stand in a function that returns one; the pair of empty strings then lets the
  // caller carry on with its comparisons.
  ADD_FAILURE() << "no exception";
  return {"", ""};
}

// Wrapped exception texts are put together as location prefix + full function signature +
// "thrown". This prefix is for functions whose errors name the header, the next one for those that
// name the source file. The signature must match to the character, including return type, a
// trailing const and the space before "&".
const std::string hdr = "DRAVEL::./DravelHelperClasses.h:::  ";
const std::string cpp = "DRAVEL::DravelHelperClasses.cpp:::  ";
const std::string thrown = ":  Exception thrown";

// A scratch directory for files the readers are given, removed with its files.
class TempFiles : public ::testing::Test
{
protected:
  TempFiles() : scratch("dravel_hc_"), dir(scratch.path()) {}
  // The returned value is what the tests hand to the readers as the file name. Several loops write
  // the same name again for the next case, so each case has to read its file before the following
  // Write.
  std::string Write(const std::string& name, const std::string& content) const { return scratch.write(name, content); }
  // Must stay declared above dir: members are initialised in declaration order, and dir is set
  // from scratch.path().
  test_util::ScratchDir scratch;
  const std::string dir;
};

} // namespace

// ---- DiffPara ---------------------------------------------------------------------

TEST(DiffPara, ConstructorsFillAllFields)
{
  // Expected state after each constructor: direction, b-value, shape and TR, where 3.0 is the TR
  // when none is given. The vector {0, 3, 4} has length 5, so normalising gives {0, 0.6, 0.8},
  // which is easy to tell from the vector as given. A b-value of 5 already triggers the
  // normalisation, although it is small enough to count as b0 elsewhere.
  struct Case { const char* name; DiffPara dp; std::vector<double> vec; double bval; DDEType shape; double tr; };
  const NEWMAT::ColumnVector v = Vec({0, 3, 4});
  const Case cases[] = {
    {"default", DiffPara(), {1, 0, 0}, 0.0, DDEType::Linear, 3.0},
    {"bval", DiffPara(700.0), {1, 0, 0}, 700.0, DDEType::Linear, 3.0},
    {"bval tr", DiffPara(700.0, 2.5), {1, 0, 0}, 700.0, DDEType::Linear, 2.5},
    {"vec bval", DiffPara(v, 1000.0), {0, 0.6, 0.8}, 1000.0, DDEType::Linear, 3.0},
    {"vec b0", DiffPara(v, 0.0), {0, 3, 4}, 0.0, DDEType::Linear, 3.0},
    {"vec bval planar", DiffPara(v, 1000.0, -0.5), {0, 0.6, 0.8}, 1000.0, DDEType::Planar, 3.0},
    {"vec bval spherical tr", DiffPara(v, 5.0, 0.0, 4.2), {0, 0.6, 0.8}, 5.0, DDEType::Spherical, 4.2},
    // Only exactly 0 keeps the vector as given; a NaN b-value is "not 0".
    {"vec nan bval", DiffPara(v, std::nan("")), {0, 0.6, 0.8}, std::nan(""), DDEType::Linear, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> got = Std(c.dp.bVec());
    ASSERT_EQ(got.size(), 3u);
    // The small tolerance allows for rounding in the division by the vector length; the b-value,
    // shape and TR are compared exactly.
    for (int i = 0; i < 3; i++) EXPECT_NEAR(got[i], c.vec[i], 1e-15);
    // NaN is unequal to itself, so EXPECT_EQ could not pass for the NaN b-value and isnan is asked
    // instead.
    if (std::isnan(c.bval)) EXPECT_TRUE(std::isnan(c.dp.bVal()));
    else EXPECT_EQ(c.dp.bVal(), c.bval);
    EXPECT_EQ(c.dp.bDelta(), c.shape);
    EXPECT_EQ(c.dp.TR(), c.tr);
  }
}

// The accepted values are 1, -0.5 and 0, with a narrow margin around them. The cases bracket that
// margin: 1.00005 is off by 0.00005 and passes, while 1.0002 and 0.99985 are off by 0.0002 and
// 0.00015 and are refused. NaN lies near none of them and is refused as well.
TEST(DiffPara, BDeltaClassification)
{
  // For refused values the shape is a filler that the loop doesn't read.
  struct Case { double val; bool ok; DDEType shape; };
  const Case cases[] = {
    {1.0, true, DDEType::Linear},       {1.00005, true, DDEType::Linear},
    {-0.5, true, DDEType::Planar},      {-0.50005, true, DDEType::Planar},
    {0.0, true, DDEType::Spherical},    {0.00009, true, DDEType::Spherical},
    {1.0002, false, DDEType::Linear},   {-0.4, false, DDEType::Linear},
    {0.5, false, DDEType::Linear},      {0.99985, false, DDEType::Linear},
    {std::nan(""), false, DDEType::Linear},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.val);
    if (c.ok) {
      EXPECT_EQ(DiffPara::b_delta(c.val).Type(), c.shape);
    } else {
      // The constructor prints its own error and then throws under its own signature, so the
      // printed line and the exception text differ.
      const auto r = FirstLineAndWhat([&] { DiffPara::b_delta b(c.val); });
      EXPECT_EQ(r.first, "DRAVEL::DiffPara::b_delta::b_delta: Invalid b_delta");
      EXPECT_EQ(r.second, hdr + "DRAVEL::DiffPara::b_delta::b_delta(double)" + thrown);
    }
  }
}

TEST(DiffPara, InvalidInputsAndTheirMessages)
{
  // Inputs that break one rule, or two at once to show which is tested first. The length rule
  // holds at b = 0 too, whereas the zero-length rule depends on the b-value: 101 is refused here,
  // while 0 and 5 are accepted further down.
  struct Case { const char* name; std::vector<double> vec; double bval; double bdelta; const char* first; };
  const Case cases[] = {
    {"two elements", {1, 0}, 1000.0, 1.0, "DRAVEL::DiffPara::DiffPara: b-vector must be three elements long"},
    {"four elements b0", {1, 0, 0, 0}, 0.0, 1.0, "DRAVEL::DiffPara::DiffPara: b-vector must be three elements long"},
    // The shape is classified before the vector is looked at.
    {"bad shape, bad vector", {1, 0}, 1000.0, 0.3, "DRAVEL::DiffPara::b_delta::b_delta: Invalid b_delta"},
    {"bad shape", {1, 0, 0}, 1000.0, 0.3, "DRAVEL::DiffPara::b_delta::b_delta: Invalid b_delta"},
    // A diffusion-weighted volume without a direction would carry NaN everywhere.
    {"zero vector", {0, 0, 0}, 1000.0, 1.0, "DRAVEL::DiffPara::DiffPara: b-vector of zero length with non-zero b-value"},
    {"zero vector just above b-range", {0, 0, 0}, 101.0, 1.0, "DRAVEL::DiffPara::DiffPara: b-vector of zero length with non-zero b-value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The four-argument constructor is called directly, so its signature is the one in the
    // exception text for every case, even where the shape was the first thing to fail.
    const auto r = FirstLineAndWhat([&] { DiffPara dp(Vec(c.vec), c.bval, c.bdelta, 3.0); });
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.second, hdr + "DRAVEL::DiffPara::DiffPara(const NEWMAT::ColumnVector &, double, double, double)" + thrown);
  }
  // A zero vector is fine for b = 0, and a small-b b0 volume keeps it (no NaN).
  EXPECT_NO_THROW(DiffPara(Vec({0, 0, 0}), 0.0));
  // Normalising this vector would compute 0/0 and fill it with NaN. The sum of squares would then
  // be NaN too and fail the comparison with 0, so the one number covers all three elements.
  const DiffPara smallb(Vec({0, 0, 0}), 5.0);
  EXPECT_EQ(smallb.bVec().SumSquare(), 0.0);
}

// Follows one error through three nested constructors: b_delta refuses 0.7, the four-argument
// constructor passes it on, and the three-argument one, which delegates to it, passes it on again.
// Each level that catches an exception prints the text it caught before throwing its own.
TEST(DiffPara, InvalidShapeThroughThreeArgumentConstructorPrintsThreeLines)
{
  CoutCapture cap;
  try {
    DiffPara dp(Vec({1, 0, 0}), 1000.0, 0.7);
    FAIL() << "no exception";
  } catch (const DravelException& e) {
    // The outermost text is carried by the exception and not printed, which is why this signature
    // is absent from the expected lines below.
    EXPECT_EQ(std::string(e.what()), hdr + "DRAVEL::DiffPara::DiffPara(const NEWMAT::ColumnVector &, double, double)" + thrown);
  }
  const std::vector<std::string> expected = {
    "DRAVEL::DiffPara::b_delta::b_delta: Invalid b_delta",
    hdr + "DRAVEL::DiffPara::b_delta::b_delta(double)" + thrown,
    hdr + "DRAVEL::DiffPara::DiffPara(const NEWMAT::ColumnVector &, double, double, double)" + thrown,
  };
  EXPECT_EQ(cap.Lines(), expected);
}

TEST(DiffPara, Equality)
{
  // The b-values in the table are chosen around this range, so a different setting should stop the
  // test here and not show up as puzzling case failures. 1000 and 1010 lie within 100 of each
  // other; 1000 and 1100 differ by exactly 100 and already count as different.
  ASSERT_EQ(DravelUtils::GetbRange(), 100.0);
  const NEWMAT::ColumnVector x = Vec({1, 0, 0}), mx = Vec({-1, 0, 0}), z = Vec({0, 0, 0});
  // Equality rests on b-value and direction; shape and TR play no part. Opposite directions are
  // different, though they describe the same axis. Two volumes with zero vectors compare unequal
  // even with identical arguments, while two default objects are equal because their vector is {1,
  // 0, 0}. Code that groups volumes by == has to expect this.
  struct Case { const char* name; DiffPara a; DiffPara b; bool equal; };
  const Case cases[] = {
    {"close b same direction", DiffPara(x, 1000.0), DiffPara(x, 1010.0), true},
    {"close b opposite direction", DiffPara(x, 1000.0), DiffPara(mx, 1010.0), false},
    {"different shell", DiffPara(x, 1000.0), DiffPara(x, 1100.0), false},
    {"b0 zero vectors", DiffPara(z, 0.0), DiffPara(z, 0.0), false},
    {"defaults", DiffPara(), DiffPara(), true},
    {"shape ignored", DiffPara(x, 1000.0, 1.0), DiffPara(x, 1000.0, -0.5), true},
    {"tr ignored", DiffPara(1000.0, 2.0), DiffPara(1000.0, 9.0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Checked apart from == so that the two operators cannot drift apart.
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

// ---- AcqPara ----------------------------------------------------------------------

TEST(AcqPara, ValidationInOrder)
{
  // The rules are applied in the order dimension, read-out time, zero vector, oblique vector. The
  // last rows show it: four elements with a read-out time of 0.5 report the dimension, and a zero
  // vector with 0.5 reports the time. Read-out times of 0.01 and 0.2 are themselves accepted. Tiny
  // elements count as zero, so {0, 5e-7, 0} is a zero vector and {2e-7, 1, 0} is not oblique.
  struct Case { std::vector<double> vec; double ro; const char* err; };
  const Case cases[] = {
    {{0, 1, 0}, 0.01, nullptr},
    {{0, 1, 0}, 0.2, nullptr},
    {{0, -1, 0}, 0.05, nullptr},
    {{0, 2, 0}, 0.05, nullptr},
    {{2e-7, 1, 0}, 0.05, nullptr},
    {{0, 1, 0}, 0.0099, "Unrealistic read-out time"},
    {{0, 1, 0}, 0.2001, "Unrealistic read-out time"},
    {{0, 1, 0}, std::nan(""), "Unrealistic read-out time"},
    {{0, 0, 0}, 0.05, "Zero Phase-encode vector"},
    {{0, 5e-7, 0}, 0.05, "Zero Phase-encode vector"},
    {{1, 1, 0}, 0.05, "Oblique pe-vectors not yet implemented"},
    {{0.7, 0, 0.7}, 0.05, "Oblique pe-vectors not yet implemented"},
    {{1, 0, 0, 0}, 0.5, "Wrong dimension pe-vector"},
    {{1, 0}, 0.05, "Wrong dimension pe-vector"},
    {{0, 0, 0}, 0.5, "Unrealistic read-out time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ro " << c.ro << " n " << c.vec.size());
    // A null err marks a case that must be accepted.
    if (!c.err) {
      const AcqPara ap(Vec(c.vec), c.ro);
      EXPECT_EQ(Std(ap.PhaseEncodeVector()), c.vec);  // stored unnormalised, with its sign
      EXPECT_EQ(ap.ReadOutTime(), c.ro);
    } else {
      // Building the object inside the lambda keeps the throwing constructor within the helper's
      // try block.
      const auto r = FirstLineAndWhat([&] { AcqPara ap(Vec(c.vec), c.ro); });
      EXPECT_EQ(r.first, std::string("DRAVEL::AcqPara::AcqPara: ") + c.err);
      EXPECT_EQ(r.second, hdr + "DRAVEL::AcqPara::AcqPara(const NEWMAT::ColumnVector &, double)" + thrown);
    }
  }
}

TEST(AcqPara, BinarisedVectorAndEquality)
{
  // Binarising asks whether an element is non-zero, without the tolerance the constructor uses.
  // The 2e-7 that was too small to make the vector oblique therefore still becomes 1.
  EXPECT_EQ(AcqPara(Vec({2e-7, 1, 0}), 0.05).BinarisedPhaseEncodeVector(), (std::vector<unsigned int>{1, 1, 0}));
  // Sign and size are both dropped here: -3 becomes 1.
  EXPECT_EQ(AcqPara(Vec({0, 0, -3}), 0.05).BinarisedPhaseEncodeVector(), (std::vector<unsigned int>{0, 0, 1}));

  // Equality has a tolerance for both the vector and the read-out time. Differences of 9e-7 pass
  // in either, while 0.00001 in an element or 0.001 in the time does not. A reversed sign makes
  // the parameters different.
  struct Case { std::vector<double> v1; double r1; std::vector<double> v2; double r2; bool equal; };
  const Case cases[] = {
    {{0, 1, 0}, 0.05, {0, 1, 0}, 0.0500009, true},
    {{0, 1, 0}, 0.05, {0, 1, 0}, 0.051, false},
    {{0, 1, 0}, 0.05, {0, -1, 0}, 0.05, false},
    {{0, 1, 0}, 0.05, {9e-7, 1, 0}, 0.05, true},
    {{0, 1, 0}, 0.05, {0, 1.00001, 0}, 0.05, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AcqPara(Vec(c.v1), c.r1) == AcqPara(Vec(c.v2), c.r2), c.equal) << c.r2 << " " << c.v2[0] << " " << c.v2[1];
  }
}

// ---- PolationPara -----------------------------------------------------------------

TEST(PolationPara, DefaultAndConstruction)
{
  // The defaults must themselves obey the rule that ties extrapolation to validity: periodic may
  // be marked valid, mirror may not.
  const PolationPara d;
  EXPECT_EQ(d.GetInterp(), PELVAR::spline);
  EXPECT_EQ(d.GetExtrap(), PELVAR::periodic);
  EXPECT_TRUE(d.GetExtrapValidity());
  EXPECT_EQ(d.GetS2VInterp(), PELVAR::trilinear);
  EXPECT_EQ(d.GetSplineInterpLambda(), 0.005);

  using PELVAR::interpolation;
  using PELVAR::extrapolation;
  // first is the error that the failing setter prints and setter is its signature; both are null
  // for combinations that must be accepted. Periodic is allowed with validity on or off, mirror
  // only with it off. The spline lambda is stored as given, even when negative or zero.
  struct Case { interpolation ip; extrapolation ep; bool evip; interpolation s2v; double lambda; const char* first; const char* setter; };
  const Case cases[] = {
    {PELVAR::spline, PELVAR::mirror, false, PELVAR::trilinear, 0.005, nullptr, nullptr},
    {PELVAR::trilinear, PELVAR::periodic, true, PELVAR::spline, -2.0, nullptr, nullptr},
    {PELVAR::trilinear, PELVAR::periodic, false, PELVAR::trilinear, 0.0, nullptr, nullptr},
    {PELVAR::spline, PELVAR::mirror, true, PELVAR::trilinear, 0.005,
     "SetExtrapValidity: Invalid extrapolation and validity combo", "void DRAVEL::PolationPara::SetExtrapValidity(bool)"},
    {PELVAR::nearestneighbour, PELVAR::mirror, false, PELVAR::trilinear, 0.005,
     "SetInterp: Invalid interpolation", "void DRAVEL::PolationPara::SetInterp(PELVAR::interpolation)"},
    {PELVAR::spline, PELVAR::zeropad, false, PELVAR::trilinear, 0.005,
     "SetExtrap: Invalid extrapolation", "void DRAVEL::PolationPara::SetExtrap(PELVAR::extrapolation)"},
    {PELVAR::spline, PELVAR::periodic, true, PELVAR::sinc, 0.005,
     "SetS2VInterp: Invalid interpolation", "void DRAVEL::PolationPara::SetS2VInterp(PELVAR::interpolation)"},
    // The interpolation is checked first.
    {PELVAR::userkernel, PELVAR::extraslice, true, PELVAR::sinc, 0.005,
     "SetInterp: Invalid interpolation", "void DRAVEL::PolationPara::SetInterp(PELVAR::interpolation)"},
  };
  // The constructor goes through the setters, so a refusal surfaces under the constructor's
  // signature while the setter at fault shows up in the printed lines.
  const std::string ctor = "DRAVEL::PolationPara::PolationPara(PELVAR::interpolation, PELVAR::extrapolation, bool, PELVAR::interpolation, double)";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ip << " " << c.ep << " " << c.evip << " " << c.s2v);
    if (!c.first) {
      const PolationPara p(c.ip, c.ep, c.evip, c.s2v, c.lambda);
      EXPECT_EQ(p.GetInterp(), c.ip);
      EXPECT_EQ(p.GetExtrap(), c.ep);
      EXPECT_EQ(p.GetExtrapValidity(), c.evip);
      EXPECT_EQ(p.GetS2VInterp(), c.s2v);
      EXPECT_EQ(p.GetSplineInterpLambda(), c.lambda);
    } else {
      // Captured by hand because FirstLineAndWhat keeps just the first line, and here the setter's
      // own error and its wrapped form both have to match.
      CoutCapture cap;
      try {
        PolationPara p(c.ip, c.ep, c.evip, c.s2v, c.lambda);
        ADD_FAILURE() << "no exception";
      } catch (const DravelException& e) {
        EXPECT_EQ(std::string(e.what()), hdr + ctor + thrown);
      }
      // A length of exactly two also shows that no later setter was run after the first refusal.
      const std::vector<std::string> expected = {std::string("DRAVEL::PolationPara::") + c.first, hdr + c.setter + thrown};
      EXPECT_EQ(cap.Lines(), expected);
    }
  }
}

TEST(PolationPara, RefusedValuesOfTheSetters)
{
  // One object is used for all the refused values, so the getters at the end can tell whether any
  // of the failed calls changed it.
  PolationPara p;
  for (auto ip : {PELVAR::nearestneighbour, PELVAR::sinc, PELVAR::userkernel}) {
    const auto r1 = FirstLineAndWhat([&] { p.SetInterp(ip); });
    EXPECT_EQ(r1.first, "DRAVEL::PolationPara::SetInterp: Invalid interpolation");
    const auto r2 = FirstLineAndWhat([&] { p.SetS2VInterp(ip); });
    EXPECT_EQ(r2.first, "DRAVEL::PolationPara::SetS2VInterp: Invalid interpolation");
  }
  for (auto ep : {PELVAR::zeropad, PELVAR::constpad, PELVAR::extraslice}) {
    const auto r = FirstLineAndWhat([&] { p.SetExtrap(ep); });
    EXPECT_EQ(r.first, "DRAVEL::PolationPara::SetExtrap: Invalid extrapolation");
  }
  // Still the default values: a setter has to check its argument before it stores it.
  EXPECT_EQ(p.GetInterp(), PELVAR::spline);
  EXPECT_EQ(p.GetS2VInterp(), PELVAR::trilinear);
  EXPECT_EQ(p.GetExtrap(), PELVAR::periodic);
}

TEST(PolationPara, ValidityInvariantLeavesObjectUnchanged)
{
  PolationPara p;  // periodic, valid
  {
    CoutCapture cap;
    try {
      // Mirror is a legal extrapolation in itself and is refused here only because validity is on.
      // That gives a different message from the one for unsupported values.
      p.SetExtrap(PELVAR::mirror);
      FAIL() << "no exception";
    } catch (const DravelException& e) {
      EXPECT_EQ(std::string(e.what()), hdr + "void DRAVEL::PolationPara::SetExtrap(PELVAR::extrapolation)" + thrown);
    }
    // The setter is called directly, so its own error is the single printed line; the wrapped text
    // is in the exception.
    EXPECT_EQ(cap.Lines(), std::vector<std::string>{"DRAVEL::PolationPara::SetExtrap: Invalid extrapolation and validity combo"});
  }
  EXPECT_EQ(p.GetExtrap(), PELVAR::periodic);
  // Order matters: validity has to be switched off before mirror can be set, since the reverse
  // order would pass through the forbidden pair.
  p.SetExtrapValidity(false);
  p.SetExtrap(PELVAR::mirror);
  EXPECT_EQ(p.GetExtrap(), PELVAR::mirror);
  // The same rule seen from the other setter: with mirror in place, validity can't be switched
  // back on, and the flag keeps its old value.
  const auto r = FirstLineAndWhat([&] { p.SetExtrapValidity(true); });
  EXPECT_EQ(r.first, "DRAVEL::PolationPara::SetExtrapValidity: Invalid extrapolation and validity combo");
  EXPECT_FALSE(p.GetExtrapValidity());
}

// ---- ReferenceScans and OutlierDefinition -----------------------------------------

namespace {

// Calls an accessor that must refuse and returns its message; wrapped accessors
// print their own error once, unwrapped ones print nothing.
template <class F>
void ExpectRefusal(F f, const std::string& msg, bool wrapped, const std::string& sig = "")
{
  // Taken before the call so that even the absence of output can be checked.
  CoutCapture cap;
  try {
    f();
    ADD_FAILURE() << "no exception for " << msg;
  } catch (const DravelException& e) {
    // For a wrapped accessor the message is the printed line and the exception carries the
    // signature. For an unwrapped one the message is the exception text itself, sig is not used,
    // and nothing may be printed.
    if (wrapped) {
      EXPECT_EQ(std::string(e.what()), hdr + sig + thrown);
      EXPECT_EQ(cap.Lines(), std::vector<std::string>{"DRAVEL::" + msg});
    } else {
      EXPECT_EQ(std::string(e.what()), "DRAVEL::" + msg);
      EXPECT_EQ(cap.buf.str(), "");
    }
  }
}

// Signatures of the accessors that wrap their errors. The others are tested with wrapped set to
// false and need none.
const std::string getshell = "unsigned int DRAVEL::ReferenceScans::GetShellShapeReference(unsigned int) const";
const std::string setloc = "void DRAVEL::ReferenceScans::SetLocationReference(unsigned int)";
const std::string setshell = "void DRAVEL::ReferenceScans::SetShellShapeReference(unsigned int, unsigned int)";

} // namespace

// An object built without arguments belongs to neither diffusion nor fMRI, so getters and setters
// of both kinds refuse, as do the general location ones.
TEST(ReferenceScans, DefaultObjectRefusesEverything)
{
  ReferenceScans r;
  ExpectRefusal([&] { r.GetLocationReference(); }, "ReferenceScans::GetLocationReference: Invalid object", false);
  ExpectRefusal([&] { r.GetB0LocationReference(); }, "ReferenceScans::GetB0LocationReference: Invalid object", false);
  ExpectRefusal([&] { r.GetB0ShapeReference(); }, "ReferenceScans::GetB0ShapeReference: Invalid object", false);
  ExpectRefusal([&] { r.GetDWILocationReference(); }, "ReferenceScans::GetDWILocationReference: Invalid object", false);
  ExpectRefusal([&] { r.GetfMRILocationReference(); }, "ReferenceScans::GetfMRILocationReference: Invalid object", false);
  ExpectRefusal([&] { r.GetfMRIShapeReference(); }, "ReferenceScans::GetfMRIShapeReference: Invalid object", false);
  ExpectRefusal([&] { r.GetShellShapeReference(0); }, "ReferenceScans::GetShellShapeReference: Invalid object", true, getshell);
  ExpectRefusal([&] { r.SetLocationReference(1); }, "ReferenceScans::SetLocationReference: Invalid object", true, setloc);
  ExpectRefusal([&] { r.SetB0ShapeReference(1); }, "ReferenceScans::SetB0ShapeReference: Invalid object", false);
  ExpectRefusal([&] { r.SetfMRIShapeReference(1); }, "ReferenceScans::SetfMRIShapeReference: Invalid object", false);
  ExpectRefusal([&] { r.SetShellShapeReference(0, 1); }, "ReferenceScans::SetShellShapeReference: Invalid object", true, setshell);
}

// One index serves as both location and shape reference at first. The diffusion accessors refuse
// on such an object.
TEST(ReferenceScans, FmriObject)
{
  ReferenceScans r(7);
  EXPECT_EQ(r.GetLocationReference(), 7u);
  EXPECT_EQ(r.GetfMRILocationReference(), 7u);
  EXPECT_EQ(r.GetfMRIShapeReference(), 7u);
  ExpectRefusal([&] { r.GetB0LocationReference(); }, "ReferenceScans::GetB0LocationReference: Invalid object", false);
  ExpectRefusal([&] { r.GetDWILocationReference(); }, "ReferenceScans::GetDWILocationReference: Invalid object", false);
  ExpectRefusal([&] { r.GetShellShapeReference(0); }, "ReferenceScans::GetShellShapeReference: Invalid object", true, getshell);
  ExpectRefusal([&] { r.SetB0ShapeReference(1); }, "ReferenceScans::SetB0ShapeReference: Invalid object", false);
  ExpectRefusal([&] { r.SetShellShapeReference(0, 1); }, "ReferenceScans::SetShellShapeReference: Invalid object", true, setshell);
  // In the fMRI case the general and the fMRI location are one setting, so both getters move to 3.
  // The shape reference is separate, as the next step shows by moving it to 9 while the location
  // stays at 3.
  r.SetLocationReference(3);
  EXPECT_EQ(r.GetLocationReference(), 3u);
  EXPECT_EQ(r.GetfMRILocationReference(), 3u);
  r.SetfMRIShapeReference(9);
  EXPECT_EQ(r.GetfMRIShapeReference(), 9u);
  EXPECT_EQ(r.GetfMRILocationReference(), 3u);
}

// The first list holds the b0 volumes and the second one list of volumes per shell. Every
// reference starts at the first entry of its list: 0 for b0, 1 for the diffusion-weighted location
// and the first shell, 4 for the second shell. A shell index is a position in the outer list, so
// with two shells 2 is the first one refused.
TEST(ReferenceScans, DiffusionObject)
{
  ReferenceScans r({0, 10, 20}, {{1, 2, 3}, {4, 5}});
  EXPECT_EQ(r.GetLocationReference(), 0u);
  EXPECT_EQ(r.GetB0LocationReference(), 0u);
  EXPECT_EQ(r.GetB0ShapeReference(), 0u);
  EXPECT_EQ(r.GetDWILocationReference(), 1u);
  EXPECT_EQ(r.GetShellShapeReference(0), 1u);
  EXPECT_EQ(r.GetShellShapeReference(1), 4u);
  ExpectRefusal([&] { r.GetShellShapeReference(2); }, "ReferenceScans::GetShellShapeReference: Shell index out of range", true, getshell);
  ExpectRefusal([&] { r.SetShellShapeReference(2, 0); }, "ReferenceScans::SetShellShapeReference: Shell index out of range", true, setshell);
  ExpectRefusal([&] { r.GetfMRIShapeReference(); }, "ReferenceScans::GetfMRIShapeReference: Invalid object", false);
  ExpectRefusal([&] { r.SetfMRIShapeReference(1); }, "ReferenceScans::SetfMRIShapeReference: Invalid object", false);
  // Unlike in the fMRI case, the general location is kept apart from the b0 and diffusion-weighted
  // locations, which don't follow it.
  r.SetLocationReference(5);
  EXPECT_EQ(r.GetLocationReference(), 5u);
  EXPECT_EQ(r.GetDWILocationReference(), 1u);
  EXPECT_EQ(r.GetB0LocationReference(), 0u);
  // Shape and location of b0 start out equal but are stored separately: the shape moves to 10 and
  // the location stays at 0.
  r.SetB0ShapeReference(10);
  EXPECT_EQ(r.GetB0ShapeReference(), 10u);
  EXPECT_EQ(r.GetB0LocationReference(), 0u);
  // Setting one shell's reference must leave the other shell alone.
  r.SetShellShapeReference(1, 5);
  EXPECT_EQ(r.GetShellShapeReference(1), 5u);
  EXPECT_EQ(r.GetShellShapeReference(0), 1u);

  // Without b0 volumes the b0 references fall back to 0, even though volume 0 is not in any of the
  // lists given. The result alone does not tell a caller that b0 volumes exist.
  const ReferenceScans nob0({}, {{3, 4}});
  EXPECT_EQ(nob0.GetB0LocationReference(), 0u);
  EXPECT_EQ(nob0.GetB0ShapeReference(), 0u);
  EXPECT_EQ(nob0.GetDWILocationReference(), 3u);
  // Empty shell lists give reference 0 rather than reading past the list.
  const ReferenceScans empty_shell({2}, {{}, {6}});
  // The diffusion-weighted location is taken from the first shell only. An empty first shell
  // yields 0 and is not skipped in favour of volume 6 in the second.
  EXPECT_EQ(empty_shell.GetDWILocationReference(), 0u);
  EXPECT_EQ(empty_shell.GetShellShapeReference(0), 0u);
  EXPECT_EQ(empty_shell.GetShellShapeReference(1), 6u);
}

TEST(OutlierDefinition, DefaultsAndStoredValues)
{
  const OutlierDefinition d;
  EXPECT_EQ(d.NStdDev(), 4.0);
  EXPECT_EQ(d.MinVoxels(), 250u);
  EXPECT_FALSE(d.ConsiderPosOL());
  EXPECT_FALSE(d.ConsiderSqrOL());
  // Values are stored without a range check: a negative number of standard deviations and a
  // minimum of zero voxels both come back unchanged.
  const OutlierDefinition o(-1.5, 0, true, true);
  EXPECT_EQ(o.NStdDev(), -1.5);
  EXPECT_EQ(o.MinVoxels(), 0u);
  EXPECT_TRUE(o.ConsiderPosOL());
  EXPECT_TRUE(o.ConsiderSqrOL());
}

// ---- MultiBandGroups --------------------------------------------------------------

namespace {
using Groups = std::vector<std::vector<unsigned int>>;

// Collects groups by group index, not by time, so the result is unaffected by a temporal order
// that was set.
Groups AllGroups(const MultiBandGroups& m)
{
  Groups g;
  for (unsigned int i = 0; i < m.NGroups(); i++) g.push_back(m.SlicesInGroup(i));
  return g;
}

// Start of the exception text for the constructors; a test adds the parameter list of the overload
// it calls.
const std::string mbg_cpp = cpp + "DRAVEL::MultiBandGroups::";
} // namespace

TEST(MultiBandGroups, ArithmeticGroups)
{
  // The group count is (nsl + |offs|) / mb, which must be whole. With a positive offset slice s
  // goes to group (s + offs) modulo that count. For 5 slices, factor 2 and offset 1 there are 6 /
  // 2 = 3 groups, and slices 0 to 4 land in 1, 2, 0, 1, 2, which leaves {2} short at the start.
  // With offset -1 the slices land in 0, 1, 2, 0, 1, so the short group comes last. A factor of 1
  // with an offset is refused although the division is whole.
  struct Case { unsigned int nsl, mb; int offs; const char* err; Groups groups; };
  const Case cases[] = {
    {6, 2, 0, nullptr, {{0, 3}, {1, 4}, {2, 5}}},
    {5, 2, 1, nullptr, {{2}, {0, 3}, {1, 4}}},
    {5, 2, -1, nullptr, {{0, 3}, {1, 4}, {2}}},
    {4, 1, 0, nullptr, {{0}, {1}, {2}, {3}}},
    {9, 3, 0, nullptr, {{0, 3, 6}, {1, 4, 7}, {2, 5, 8}}},
    {7, 4, 1, nullptr, {{1, 3, 5}, {0, 2, 4, 6}}},
    {7, 2, 0, "Incompatible nsl, mb and offs", {}},
    {6, 1, 1, "Incompatible nsl, mb and offs", {}},
    {6, 2, 2, "offs out of range", {}},
    {6, 2, -2, "offs out of range", {}},
    {6, 2, INT_MIN, "offs out of range", {}},  // |INT_MIN| does not exist
    {6, 0, 0, "Incompatible nsl, mb and offs", {}},  // would otherwise divide by zero
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.nsl << "," << c.mb << "," << c.offs);
    if (!c.err) {
      const MultiBandGroups m(c.nsl, c.mb, c.offs);
      EXPECT_EQ(AllGroups(m), c.groups);
      EXPECT_EQ(m.NSlices(), c.nsl);
      EXPECT_EQ(m.MBFactor(), c.mb);
      EXPECT_EQ(m.NGroups(), c.groups.size());
      // Until an order is set, time point t stands for group t.
      for (unsigned int t = 0; t < m.NGroups(); t++) EXPECT_EQ(m.SlicesAtTimePoint(t), c.groups[t]);
    } else {
      const auto r = FirstLineAndWhat([&] { MultiBandGroups m(c.nsl, c.mb, c.offs); });
      EXPECT_EQ(r.first, std::string("DRAVEL::MultiBandGroups::MultiBandGroups: ") + c.err);
      EXPECT_EQ(r.second, mbg_cpp + "MultiBandGroups(unsigned int, unsigned int, int)" + thrown);
    }
  }
}

TEST(MultiBandGroups, AccessorsAndTemporalOrder)
{
  // Gives the three groups {0, 3}, {1, 4} and {2, 5}. Slice 6, group 3 and time point 3 are
  // therefore the first indices out of range.
  MultiBandGroups m(6, 2, 0);
  EXPECT_EQ(m.WhichGroupIsSliceIn(4), 1u);
  EXPECT_EQ(m.WhichGroupIsSliceIn(2), 2u);
  const auto r1 = FirstLineAndWhat([&] { m.WhichGroupIsSliceIn(6); });
  EXPECT_EQ(r1.first, "DRAVEL::MultiBandGroups::WhichGroupIsSliceIn: Slice index out of range");
  EXPECT_EQ(r1.second, cpp + "unsigned int DRAVEL::MultiBandGroups::WhichGroupIsSliceIn(unsigned int) const" + thrown);
  const auto r2 = FirstLineAndWhat([&] { m.SlicesInGroup(3); });
  EXPECT_EQ(r2.first, "DRAVEL::MultiBandGroups::SlicesInGroup: Group index out of range");
  EXPECT_EQ(r2.second, cpp + "const std::vector<unsigned int> &DRAVEL::MultiBandGroups::SlicesInGroup(unsigned int) const" + thrown);
  const auto r3 = FirstLineAndWhat([&] { m.SlicesAtTimePoint(3); });
  EXPECT_EQ(r3.first, "DRAVEL::MultiBandGroups::SlicesAtTimePoint: Time index out of range");

  // Entry t names the group acquired at time t: {2, 0, 1} puts group 2, slices {2, 5}, first.
  // Group numbers themselves don't change, so SlicesInGroup(0) still gives {0, 3}.
  m.SetTemporalOrder({2, 0, 1});
  EXPECT_EQ(m.SlicesAtTimePoint(0), (std::vector<unsigned int>{2, 5}));
  EXPECT_EQ(m.SlicesAtTimePoint(1), (std::vector<unsigned int>{0, 3}));
  EXPECT_EQ(m.SlicesInGroup(0), (std::vector<unsigned int>{0, 3}));
  // The order needs one entry per group, so two entries for three groups are refused. The size has
  // to be checked before the stored order is touched.
  const auto r4 = FirstLineAndWhat([&] { m.SetTemporalOrder({0, 1}); });
  EXPECT_EQ(r4.first, "DRAVEL::MultiBandGroups::SetTemporalOrder: to size mismatch");
  EXPECT_EQ(r4.second, cpp + "void DRAVEL::MultiBandGroups::SetTemporalOrder(const std::vector<unsigned int> &)" + thrown);
  EXPECT_EQ(m.SlicesAtTimePoint(0), (std::vector<unsigned int>{2, 5}));  // unchanged

  // A copy carries the temporal order along.
  const MultiBandGroups c = m;
  EXPECT_EQ(c.SlicesAtTimePoint(0), (std::vector<unsigned int>{2, 5}));
}

// Gives these tests a scratch directory under a suite name of their own; there is nothing to add
// to the base fixture.
class SliceOrderFile : public TempFiles {};

TEST_F(SliceOrderFile, ReadsGroupsLineByLine)
{
  // Each line with numbers is a group, and both the line order and the order within a line are
  // kept, so "+1 0" gives {1, 0}. The slice count is the total over all lines and the multi-band
  // factor the size of the largest group: "0 1 2" followed by "3" gives 4 slices and a factor of
  // 3.
  struct Case { const char* name; const char* content; Groups groups; unsigned int nsl, mb; };
  const Case cases[] = {
    {"two groups", "0 2 4\n1 3 5\n", {{0, 2, 4}, {1, 3, 5}}, 6, 3},
    {"no final newline", "0 2 4\n1 3 5", {{0, 2, 4}, {1, 3, 5}}, 6, 3},
    {"single band order", "2\n0\n3\n1\n", {{2}, {0}, {3}, {1}}, 4, 1},
    {"tabs and carriage returns", "0\t1\r\n2   3\r\n", {{0, 1}, {2, 3}}, 4, 2},
    {"blank lines around the groups", "\n \n0 2\n1 3\n\n\t\n\n", {{0, 2}, {1, 3}}, 4, 2},
    {"unequal groups", "0 1 2\n3\n", {{0, 1, 2}, {3}}, 4, 3},
    {"plus sign", "+1 0\n", {{1, 0}}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MultiBandGroups m(Write("slspec.txt", c.content));
    EXPECT_EQ(AllGroups(m), c.groups);
    EXPECT_EQ(m.NSlices(), c.nsl);
    EXPECT_EQ(m.MBFactor(), c.mb);
    // A file sets no separate temporal order, so line t is also time point t.
    for (unsigned int t = 0; t < m.NGroups(); t++) EXPECT_EQ(m.SlicesAtTimePoint(t), c.groups[t]);
  }
  const MultiBandGroups m(Write("slspec.txt", "0 2 4\n1 3 5\n"));
  EXPECT_EQ(m.WhichGroupIsSliceIn(3), 1u);
  EXPECT_EQ(m.SlicesAtTimePoint(1), (std::vector<unsigned int>{1, 3, 5}));
}

TEST_F(SliceOrderFile, RefusedFiles)
{
  // err is followed by the file's name where names_file is set.
  struct Case { const char* name; const char* content; const char* err; bool names_file; };
  // Two kinds of refusal. Text that cannot be read as slice numbers is reported while parsing,
  // with a line number counted from 1 where one is given. Numbers that parse but don't cover every
  // slice exactly once fail in the later check of the groups, as for "0 3" and "1 4", where slice
  // 2 is absent.
  const Case cases[] = {
    {"slice twice", "0 2\n1 2\n", "Logical error in file", false},
    {"slice missing", "0 3\n1 4\n", "Logical error in file", false},
    {"empty file", "", "Logical error in file", false},
    {"only blank lines", "\n\n", "Logical error in file", false},
    // Indices that cannot be slice numbers fail instead of sizing the check.
    {"huge index", "0 4294967295\n", "Logical error in file", false},
    {"beyond unsigned", "0 99999999999\n1\n", "Invalid slice index in file", false},
    {"negative index", "0 -1\n", "Invalid slice index in file", false},
    // A line holds slice numbers and nothing else; groups are not split by blank lines.
    {"only text", "slices\n", "Text that is not a slice number on line 1 of file", true},
    {"stray token", "0 3\n1 4 x 5\n2\n", "Text that is not a slice number on line 2 of file", true},
    {"comment after the numbers", "0\t1 # first\n2 3\n", "Text that is not a slice number on line 1 of file", true},
    {"number run into text", "0 1\n2 3b\n", "Text that is not a slice number on line 2 of file", true},
    {"decimal point", "0 1.0\n", "Text that is not a slice number on line 1 of file", true},
    {"blank line between groups", "0 2\n\n1 3\n", "Empty line 2 between slice groups in file", true},
    {"white space line between groups", "0 2\n1 3\n \t\n4 5\n", "Empty line 3 between slice groups in file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = Write("bad.txt", c.content);
    // Several lines are needed here, so the capture is kept in the loop and not left to
    // FirstLineAndWhat.
    CoutCapture cap;
    try {
      MultiBandGroups m(f);
      ADD_FAILURE() << "no exception";
    } catch (const DravelException& e) {
      EXPECT_EQ(std::string(e.what()), mbg_cpp + "MultiBandGroups(const std::string &)" + thrown);
    }
    const auto l = cap.Lines();
    ASSERT_FALSE(l.empty());
    // Where the message names the file, the path follows after a space; the other messages end
    // with the word "file".
    EXPECT_EQ(l[0], std::string("DRAVEL::MultiBandGroups::MultiBandGroups: ") + c.err + (c.names_file ? " " + f : ""));
    // The logical error is found by the check of the groups, which is wrapped itself.
    if (std::string(c.err) == "Logical error in file") {
      ASSERT_EQ(l.size(), 2u);
      EXPECT_EQ(l[1], cpp + "void DRAVEL::MultiBandGroups::assert_grps()" + thrown);
    }
  }
  // A missing file fails on opening, which has to be told apart from a file that opens but fails
  // on reading.
  const auto r1 = FirstLineAndWhat([&] { MultiBandGroups m(dir + "/does_not_exist.txt"); });
  EXPECT_EQ(r1.first, "DRAVEL::MultiBandGroups::MultiBandGroups: Unable to open file");
  // A directory opens but cannot be read.
  const auto r2 = FirstLineAndWhat([&] { MultiBandGroups m(dir); });
  EXPECT_EQ(r2.first, "DRAVEL::MultiBandGroups::MultiBandGroups: Problem reading file");
}

TEST(MultiBandGroups, FromMatrixRoundsHalfAwayFromZero)
{
  // Each matrix row is a group. Halves round away from zero, so {0.4, 2.6} and {1.2, 1.5} become
  // {0, 3} and {1, 2}. Rounding halves to even would turn 2.5 into 2 and repeat a slice in the
  // third case. -0.4 rounds to 0 and is a valid slice. 4e9 still fits a 32-bit unsigned index and
  // so gets as far as the group check, whereas 1e12 is refused before conversion. The group check
  // says "file" for a matrix too.
  struct Case { std::vector<std::vector<double>> rows; const char* err; Groups groups; unsigned int nsl, mb; };
  const Case cases[] = {
    {{{0.4, 2.6}, {1.2, 1.5}}, nullptr, {{0, 3}, {1, 2}}, 4, 2},
    // 2.5 -> 3, 0.49999 -> 0, -0.4 -> 0: slice 0 twice, slice 2 missing.
    {{{2.5, 0.49999}, {1.0, -0.4}}, "Logical error in file", {}, 0, 0},
    {{{2.5, 0.49999}, {1.0, 2.0}}, nullptr, {{3, 0}, {1, 2}}, 4, 2},
    {{{1}, {0}}, nullptr, {{1}, {0}}, 2, 1},
    {{{0, 1, 2, 3}}, nullptr, {{0, 1, 2, 3}}, 4, 4},
    {{{0, 2}, {1, 2.4}}, "Logical error in file", {}, 0, 0},
    {{{0, -1}}, "Invalid slice index in matrix", {}, 0, 0},
    {{{1, -0.4}}, nullptr, {{1, 0}}, 2, 2},
    {{{1, -0.5}}, "Invalid slice index in matrix", {}, 0, 0},  // -0.5 rounds away from zero to -1
    {{{0, std::nan("")}}, "Invalid slice index in matrix", {}, 0, 0},
    {{{0, 1e12}}, "Invalid slice index in matrix", {}, 0, 0},
    {{{0, 4e9}}, "Logical error in file", {}, 0, 0},
  };
  // These cases have no name, so the index is what identifies a failing one in the trace.
  for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
    const Case& c = cases[k];
    SCOPED_TRACE(k);
    // All rows of a case have the same length, so the first one gives the width. Elements are then
    // filled with indices shifted by one, since NEWMAT counts from 1.
    NEWMAT::Matrix mat(static_cast<int>(c.rows.size()), static_cast<int>(c.rows[0].size()));
    for (size_t r = 0; r < c.rows.size(); r++)
      for (size_t col = 0; col < c.rows[r].size(); col++) mat(static_cast<int>(r) + 1, static_cast<int>(col) + 1) = c.rows[r][col];
    if (!c.err) {
      const MultiBandGroups m(mat);
      EXPECT_EQ(AllGroups(m), c.groups);
      EXPECT_EQ(m.NSlices(), c.nsl);
      EXPECT_EQ(m.MBFactor(), c.mb);
      EXPECT_EQ(m.SlicesAtTimePoint(0), c.groups[0]);
    } else {
      const auto r = FirstLineAndWhat([&] { MultiBandGroups m(mat); });
      EXPECT_EQ(r.first, std::string("DRAVEL::MultiBandGroups::MultiBandGroups: ") + c.err);
      EXPECT_EQ(r.second, mbg_cpp + "MultiBandGroups(const NEWMAT::Matrix &)" + thrown);
    }
  }
}

// ---- JsonReader -------------------------------------------------------------------

class JsonSidecar : public TempFiles {};

TEST_F(JsonSidecar, SliceTimingToGroups)
{
  // SliceTiming holds one time per slice. The matrix gets a row per distinct time, earliest first,
  // with the numbers of the slices sharing it in rising order. [0, 1.0, 0.5, 1.5] gives rows 0, 2,
  // 1, 3. If a multi-band factor is present it has to equal the row length, and 2.0 is accepted
  // for 2.
  struct Case { const char* name; const char* json; std::vector<std::vector<double>> rows; };
  const Case cases[] = {
    {"two per time", R"({"SliceTiming": [0, 0.5, 0, 0.5]})", {{0, 2}, {1, 3}}},
    {"descending", R"({"SliceTiming": [1.0, 0.0]})", {{1}, {0}}},
    {"all at once", R"({"SliceTiming": [0.2, 0.2, 0.2]})", {{0, 1, 2}}},
    {"interleaved", R"({"SliceTiming": [0, 1.0, 0.5, 1.5], "EchoTime": 0.08})", {{0}, {2}, {1}, {3}}},
    {"with matching factor", R"({"SliceTiming": [0.1, 0.0, 0.1, 0.0], "MultibandAccelerationFactor": 2})", {{1, 3}, {0, 2}}},
    {"factor as float", R"({"SliceTiming": [0.0, 0.0], "MultibandAccelerationFactor": 2.0})", {{0, 1}}},
    {"integer times", R"({"SliceTiming": [3, 2, 1, 0]})", {{3}, {2}, {1}, {0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonReader jr(Write("s.json", c.json));
    const NEWMAT::Matrix m = jr.SliceOrdering();
    // The dimensions are asserted first, since the loops below use them to index the expected
    // rows.
    ASSERT_EQ(m.Nrows(), static_cast<int>(c.rows.size()));
    ASSERT_EQ(m.Ncols(), static_cast<int>(c.rows[0].size()));
    for (int r = 1; r <= m.Nrows(); r++)
      for (int col = 1; col <= m.Ncols(); col++) EXPECT_EQ(m(r, col), c.rows[r - 1][col - 1]) << r << "," << col;
    // The matrix is what the slice groups are built from.
    const MultiBandGroups g(m);
    // Shows that the row layout fits the matrix constructor: rows become groups, so their number
    // has to survive the step.
    EXPECT_EQ(g.NGroups(), c.rows.size());
  }
}

TEST_F(JsonSidecar, SliceTimingRefused)
{
  // Every distinct time needs the same number of slices, because a matrix has no room for rows of
  // unequal length. [0, 0, 1] gives groups of 2 and 1. Times are compared exactly, so 0.5 and
  // 0.5000000001 are two times with one slice each, beside the pair at 0. A top-level array is
  // valid JSON and fails only when the member is looked up.
  struct Case { const char* name; const char* json; const char* err; };
  const Case cases[] = {
    {"short last group", R"({"SliceTiming": [0, 0, 1]})", "Inconsistent MB groups"},
    {"short first group", R"({"SliceTiming": [0, 1, 1]})", "Inconsistent MB groups"},
    {"no tolerance", R"({"SliceTiming": [0.5, 0.5000000001, 0, 0]})", "Inconsistent MB groups"},
    {"factor mismatch", R"({"SliceTiming": [0, 0.5, 0, 0.5], "MultibandAccelerationFactor": 3})",
     "Mismatch between \"SliceTiming\" and \"MultibandAccelerationFactor\""},
    {"missing", R"({"EchoTime": 0.1})", "Failed to find object \"SliceTiming\""},
    {"not an object", R"([0, 0.5])", "Failed to find object \"SliceTiming\""},
    {"empty", R"({"SliceTiming": []})", "Empty \"SliceTiming\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = Write("s.json", c.json);
    // Built outside the lambda: reading must succeed for these files, and the refusal has to come
    // from SliceOrdering.
    const JsonReader jr(f);
    const auto r = FirstLineAndWhat([&] { jr.SliceOrdering(); });
    EXPECT_EQ(r.first, std::string("DRAVEL::JsonReader::SliceOrdering: ") + c.err + " in file " + f);
    EXPECT_EQ(r.second, cpp + "NEWMAT::Matrix DRAVEL::JsonReader::SliceOrdering() const" + thrown);
  }
  // A member of the wrong kind fails in the conversion and is wrapped alike.
  const JsonReader jr(Write("s.json", R"({"SliceTiming": "0 1"})"));
  // Only the wrapped text is compared, because the first line depends on the wording of the
  // conversion error.
  const auto r = FirstLineAndWhat([&] { jr.SliceOrdering(); });
  EXPECT_EQ(r.second, cpp + "NEWMAT::Matrix DRAVEL::JsonReader::SliceOrdering() const" + thrown);
}

TEST_F(JsonSidecar, UnreadableFilesFailWhileReading)
{
  // Neither a comment nor a comma before the closing bracket is allowed in strict JSON. Both have
  // to be refused on construction, before any member is asked for.
  const std::string comment = Write("c.json", "{\n// a comment\n\"SliceTiming\": [0]\n}\n");
  const std::string broken = Write("b.json", "{\"SliceTiming\": [0, 1,]}");
  for (const std::string& f : {comment, broken}) {
    SCOPED_TRACE(f);
    CoutCapture cap;
    try {
      JsonReader jr(f);
      ADD_FAILURE() << "no exception";
    } catch (const DravelException& e) {
      EXPECT_EQ(std::string(e.what()), hdr + "DRAVEL::JsonReader::JsonReader(const std::string &)" + thrown);
    }
    const auto l = cap.Lines();
    // The error passes through common_read and then the constructor: common_read's own message and
    // its wrapped form are printed, and the constructor's signature is in the exception.
    ASSERT_EQ(l.size(), 2u);
    const std::string prefix = "DRAVEL::JsonReader::common_read(): exception thrown with e.what() = ";
    // The middle of this line is the parser's own wording, so the test compares just the fixed
    // start and the file name at the end.
    EXPECT_EQ(l[0].compare(0, prefix.size(), prefix), 0) << l[0];
    const std::string suffix = " in file " + f;
    // Has to be an assertion: for a shorter line the unsigned subtraction below would wrap round
    // and substr would throw.
    ASSERT_GT(l[0].size(), suffix.size());
    EXPECT_EQ(l[0].substr(l[0].size() - suffix.size()), suffix);
    EXPECT_EQ(l[1], cpp + "void DRAVEL::JsonReader::common_read()" + thrown);
  }
}

TEST_F(JsonSidecar, MissingOrSpecialFilesAreNotOpened)
{
  const std::string missing = dir + "/missing.json";
  const std::string fifo = dir + "/fifo.json";
  // Without the FIFO in place the second case would meet the message for a missing file, so the
  // test stops if it can't be made.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct { std::string file, first; } cases[] = {
    {missing, "DRAVEL::JsonReader::common_read(): cannot open file " + missing},
    // Opening a FIFO for reading would wait for a writer for ever.
    {fifo, "DRAVEL::JsonReader::common_read(): " + fifo + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    CoutCapture cap;
    // The exception type is enough here; what tells the two cases apart is the first printed line.
    EXPECT_THROW(JsonReader jr(c.file), DravelException);
    const auto l = cap.Lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], c.first);
    EXPECT_EQ(l[1], cpp + "void DRAVEL::JsonReader::common_read()" + thrown);
  }
  // The FIFO was made directly and not through Write, so the test removes it itself before the
  // scratch directory goes.
  std::remove(fifo.c_str());
}

TEST_F(JsonSidecar, PhaseEncodingAndTimes)
{
  // The letter picks the axis, i for the first and j for the second, and a trailing minus flips
  // the sign. The third axis and an explicit plus are refused below.
  struct Case { const char* ped; std::vector<double> vec; };
  const Case cases[] = {{"i", {1, 0, 0}}, {"i-", {-1, 0, 0}}, {"j", {0, 1, 0}}, {"j-", {0, -1, 0}}};
  for (const Case& c : cases) {
    const JsonReader jr(Write("p.json", std::string("{\"PhaseEncodingDirection\": \"") + c.ped + "\"}"));
    EXPECT_EQ(Std(jr.PEVector()), c.vec) << c.ped;
  }
  for (const char* bad : {"k", "j+", ""}) {
    const std::string f = Write("p.json", std::string("{\"PhaseEncodingDirection\": \"") + bad + "\"}");
    // Construction succeeds with an undecodable direction; the value is examined when PEVector is
    // called.
    const JsonReader jr(f);
    const auto r = FirstLineAndWhat([&] { jr.PEVector(); });
    EXPECT_EQ(r.first, "DRAVEL::JsonReader::PEVector: Failed to decode \"PhaseEncodingDirection\" in file " + f) << bad;
    EXPECT_EQ(r.second, cpp + "NEWMAT::ColumnVector DRAVEL::JsonReader::PEVector() const" + thrown);
  }

  // Members the class doesn't ask for, such as the nested object, must not disturb the reading.
  // The times come back as written in the file, with no change of unit.
  const JsonReader full(Write("t.json", R"({"TotalReadoutTime": 0.0453, "EchoTime": 0.089, "RepetitionTime": 3.2, "Other": {"x": 1}})"));
  EXPECT_EQ(full.TotalReadoutTime(), 0.0453);
  EXPECT_EQ(full.EchoTime(), 0.089);
  EXPECT_EQ(full.RepetitionTime(), 3.2);

  const std::string f = Write("e.json", "{}");
  // An object without members is valid, so the reader can be built, and each getter reports its
  // own missing member when called.
  const JsonReader empty(f);
  // std::function<void()> lets getters with different return types share one table; the lambdas
  // drop the result. They hold the reader by reference, so it has to outlive the table.
  struct Missing { std::function<void()> call; const char* first; const char* sig; };
  const Missing missing[] = {
    {[&] { empty.PEVector(); }, "PEVector: Failed to find object \"PhaseEncodingDirection\"", "NEWMAT::ColumnVector DRAVEL::JsonReader::PEVector() const"},
    {[&] { empty.TotalReadoutTime(); }, "TotalReadoutTime: Failed to find object \"TotalReadoutTime\"", "double DRAVEL::JsonReader::TotalReadoutTime() const"},
    {[&] { empty.EchoTime(); }, "EchoTime: Failed to find object \"EchoTime\"", "double DRAVEL::JsonReader::EchoTime() const"},
    {[&] { empty.RepetitionTime(); }, "RepetitionTime: Failed to find object \"RepetitionTime\"", "double DRAVEL::JsonReader::RepetitionTime() const"},
  };
  for (const Missing& m : missing) {
    const auto r = FirstLineAndWhat(m.call);
    // Each message names both the getter and the JSON member it looked for, so a mix-up between
    // two of the time members would show here.
    EXPECT_EQ(r.first, std::string("DRAVEL::JsonReader::") + m.first + " in file " + f);
    EXPECT_EQ(r.second, cpp + m.sig + thrown);
  }
}
