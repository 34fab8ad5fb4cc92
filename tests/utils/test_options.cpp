/*
 * Exercises the options from single text conversions up to whole command lines. The first tests
 * convert texts and fill lone options; the later ones register options with a parser, parse an
 * argv built by Args and read the results from those same option objects, since the parser refers
 * to them and does not copy them. Option visibility depends on the environment variable
 * KELVOINQORIN, so the tests that change it hold an EnvGuard that puts the old state back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "utils/options.h"
#include "test_util.h"

using namespace Utilities;

namespace {

// Holds an argv built from strings for the parser.
struct Args {
  // ptrs points into these strings, so words must not change once the constructor is done, and the
  // Args object has to outlive the parsing.
  std::vector<std::string> words;
  std::vector<char*> ptrs;
  explicit Args(std::vector<std::string> w) : words(std::move(w))
  {
    // The program name takes index 0, so the first word given by a test is argv[1]. It has to go
    // in before the pointers are taken, because inserting moves the strings.
    words.insert(words.begin(), "prog");
    for (std::string& s : words) ptrs.push_back(&s[0]);
  }
  unsigned int argc() const { return static_cast<unsigned int>(ptrs.size()); }
  char** argv() { return ptrs.data(); }
};

using CaptureOut = test_util::CoutCapture;

// Saves the variable on construction and restores it on destruction, also when an ASSERT leaves
// the test early. had is kept apart from old because a variable set to empty text differs from one
// that is not set. The value is copied, since a later setenv may invalidate the pointer from
// getenv.
struct EnvGuard {
  bool had;
  std::string old;
  EnvGuard() : had(std::getenv("KELVOINQORIN") != nullptr), old(had ? std::getenv("KELVOINQORIN") : "") {}
  ~EnvGuard() { if (had) setenv("KELVOINQORIN", old.c_str(), 1); else unsetenv("KELVOINQORIN"); }
};

} // namespace

TEST(OptionArgFlag, NrequiredPerFlag)
{
  // An optional argument counts as one, the same as a required one. Values outside the
  // enumeration, here 7 and -1, count as none.
  const struct { ArgFlag f; int n; } cases[] = {
    {no_argument, 0}, {requires_argument, 1}, {optional_argument, 1}, {requires_2_arguments, 2},
    {requires_3_arguments, 3}, {requires_4_arguments, 4}, {requires_5_arguments, 5},
    {static_cast<ArgFlag>(7), 0}, {static_cast<ArgFlag>(-1), 0}};
  for (const auto& c : cases) {
    Option<int> o("--x", 0, "h", false, c.f);
    EXPECT_EQ(o.nrequired(), c.n) << "flag " << static_cast<int>(c.f);
  }
}

TEST(OptionConversion, TextsPerType)
{
  // text, accepted as int, float, int list, float list
  const struct { const char* text; bool i, f, il, fl; } cases[] = {
    {"3", true, true, true, true},
    {"-12", true, true, true, true},
    {"2.5", false, true, false, true},
    {"1,2", false, false, true, true},
    {"1,2.5,3", false, false, false, true},
    {"", false, false, false, false},
    {"abc", false, false, false, false},
    {"3x", false, false, false, false},
    {" 3", false, false, false, false},
    {"1,,2", false, false, false, false},
    {"1,", false, false, false, false},
    {"nan", false, false, false, false},
    {"inf", false, false, false, false},
    {"99999999999", false, true, false, true},
    // Decimal notation only: the C conversions would also take these.
    {"0x1p4", false, false, false, false},
    {"0x10", false, false, false, false},
    {"infinity", false, false, false, false},
    {"10,0x5", false, false, false, false},
    {"+4", true, true, true, true},
    {".5", false, true, false, true},
    {"5.", false, true, false, true},
    {"1e2", false, true, false, true},
    {"1.5E-3", false, true, false, true},
    {"1e", false, false, false, false},
    {".", false, false, false, false},
    {"1.2.3", false, false, false, false},
    {"--3", false, false, false, false},
  };
  // The targets start at 7 so that a write by a failed conversion shows up. Range matters as well
  // as form: 99999999999 is beyond a 32-bit int and is refused there, yet it is accepted as a
  // float.
  for (const auto& c : cases) {
    int i = 7; float f = 7; std::vector<int> il{7}; std::vector<float> fl{7};
    EXPECT_EQ(string_to_T(i, c.text), c.i) << c.text;
    EXPECT_EQ(string_to_T(f, c.text), c.f) << c.text;
    EXPECT_EQ(string_to_T(il, c.text), c.il) << c.text;
    EXPECT_EQ(string_to_T(fl, c.text), c.fl) << c.text;
    if (!c.i) {
      EXPECT_EQ(i, 7) << "failed conversion changed target: " << c.text;
    }
    if (!c.fl) {
      // A list that fails part of the way, such as "1,,2", must not leave its first items in the
      // target.
      EXPECT_EQ(fl, std::vector<float>{7}) << c.text;
    }
  }
  std::vector<float> fl;
  ASSERT_TRUE(string_to_T(fl, "1,2.5,-3"));
  EXPECT_EQ(fl, (std::vector<float>{1.0f, 2.5f, -3.0f}));
  std::string s = "old";
  // Empty text is a valid string, unlike a number or a list. This is why --out= is accepted
  // further down while --niter= is an error.
  EXPECT_TRUE(string_to_T(s, ""));
  EXPECT_EQ(s, "");
}

TEST(OptionValue, ConstructionAndForcing)
{
  Option<int> o("--niter", 5, "\tNumber of iterations", true, requires_argument);
  EXPECT_FALSE(o.set());
  EXPECT_TRUE(o.compulsory());
  EXPECT_TRUE(o.visible());
  EXPECT_EQ(o.value(), 5);
  EXPECT_EQ(o.value(3), 5);  // single-value options ignore the index
  EXPECT_EQ(o.help_text(), "\tNumber of iterations");
  EXPECT_TRUE(o.set_T(9));
  EXPECT_TRUE(o.set());
  EXPECT_EQ(o.value(), 9);
  // Setting a value leaves the default untouched, so both can still be read afterwards.
  EXPECT_EQ(o.default_value(), 5);

  Option<int> opt("--initrand", 0, "h", false, optional_argument);
  EXPECT_EQ(opt.nrequired(), 1);
  EXPECT_TRUE(opt.set_value("4"));
  EXPECT_EQ(opt.value(1), 4);
}

TEST(OptionValue, FailedConversionKeepsSetState)
{
  Option<int> o("--n", 1, "h", false, requires_argument);
  EXPECT_FALSE(o.set_value("x"));
  EXPECT_FALSE(o.set());
  EXPECT_TRUE(o.set_value("3"));
  // The result tells whether the option is set, not whether this text was converted: "y" fails,
  // but the 3 stored before still counts.
  EXPECT_TRUE(o.set_value("y"));  // already had a value
  EXPECT_EQ(o.value(), 3);
}

TEST(OptionValue, MultiValueStoresEveryRound)
{
  Args a({"--pair", "first"});  // second value missing at the end of the arguments
  Option<std::string> s("--pair", "", "h", false, requires_2_arguments);
  // Position 2 is "first", with prog at 0 and --pair at 1. The second value would be at position
  // 3, which equals argc, so its slot is filled from empty text; a string accepts that and the
  // call succeeds.
  EXPECT_TRUE(s.set_value("", a.argv(), 2, static_cast<int>(a.argc())));
  EXPECT_EQ(s.value(0), "first");
  EXPECT_EQ(s.value(1), "");
  // Two values were stored, so the valid indices are 0 and 1. Unlike single-value options, this
  // kind checks the index.
  EXPECT_THROW(s.value(2), X_OptionError);
  EXPECT_THROW(s.value(-1), X_OptionError);

  // A failed last conversion leaves the option unset, and the shared temporary
  // carries the previous value into the failed slot.
  Args b({"--three", "4", "5", "bad"});
  Option<int> i("--three", 0, "h", false, requires_3_arguments);
  EXPECT_FALSE(i.set_value("", b.argv(), 2, static_cast<int>(b.argc())));
  EXPECT_EQ(i.value(0), 4);
  EXPECT_EQ(i.value(1), 5);
  EXPECT_EQ(i.value(2), 5);

  Option<int> none("--none", 0, "h", false, no_argument);
  // A switch requires no values, so there is nothing to convert and the option stays unset, even
  // though words are available.
  EXPECT_FALSE(none.set_value("3", b.argv(), 2, static_cast<int>(b.argc())));
  EXPECT_FALSE(none.set());

  try {
    Option<int> two("--two", 0, "h", false, requires_2_arguments);
    // An option with several values does not fall back to its default here; value() throws until a
    // round of values has been stored.
    two.value(0);
    FAIL() << "no values stored yet";
  } catch (const X_OptionError& e) {
    EXPECT_STREQ(e.what(), "Request for more arguments in value() than exist: unknown error!");
  }
}

TEST(OptionText, ValueStringConfigKeyAndListing)
{
  Option<std::vector<float>> v("--fwhm", std::vector<float>{1.0f, 2.5f, 3.0f}, "\tFWHM", false, requires_argument);
  EXPECT_EQ(v.value_string(), "1,2.5,3");
  Option<std::vector<float>> e("--hypar", std::vector<float>{}, "Hyper", false, requires_argument);
  EXPECT_EQ(e.value_string(), "");
  std::ostringstream le;
  e.print(le);
  // An empty list prints nothing after the equals sign, and the entry ends without a newline.
  EXPECT_EQ(le.str(), "# Hyper\n--hypar=");

  const struct { std::string key; std::string cfg, sf, lf; } keys[] = {
    {"-v,--verbose", "--verbose=", "-v", "--verbose"},
    {"--fwhm", "--fwhm=", "", "--fwhm"},
    {"-q", "-q ", "-q", ""},
  };
  // The config key prefers the long form and closes it with an equals sign; a key with only a
  // short form is closed with a space. A form that is missing from the key comes back as empty
  // text.
  for (const auto& k : keys) {
    Option<bool> o(k.key, false, "h", false, no_argument);
    EXPECT_EQ(o.config_key(), k.cfg) << k.key;
    EXPECT_EQ(o.short_form(), k.sf) << k.key;
    EXPECT_EQ(o.long_form(), k.lf) << k.key;
  }

  Option<float> f("--lsr_lambda", 0.01f, "Weight", false, requires_argument);
  EXPECT_EQ(f.value_string(), "0.01");
  Option<float> g("--big", 1234567.0f, "h", false, requires_argument);
  // Floats are written with six significant digits, so a listed value can be a rounded one.
  EXPECT_EQ(g.value_string(), "1.23457e+06");
  Option<bool> b("--flag", true, "h", false, no_argument);
  EXPECT_EQ(b.value_string(), "1");
  Option<std::vector<int>> il("--mporder", std::vector<int>{0, 6}, "Order", false, requires_argument);
  std::ostringstream li;
  il.print(li);
  EXPECT_EQ(li.str(), "# Order\n--mporder=0,6");
}

TEST(OptionKinds, VisibilityFollowsKindAndEnvironment)
{
  EnvGuard guard;
  unsetenv("KELVOINQORIN");
  QorinOption<int> q0("--q0", 0, "h", false, requires_argument);
  HiddenOption<int> h("--h", 0, "h", false, requires_argument);
  Option<int> o("--o", 0, "h", false, requires_argument);
  EXPECT_FALSE(q0.visible());
  EXPECT_FALSE(h.visible());
  EXPECT_TRUE(o.visible());

  setenv("KELVOINQORIN", "", 1);
  // Being set is what counts: even empty text in the variable makes this kind of option visible.
  QorinOption<std::vector<float>> q1("--q1", std::vector<float>{}, "h", false, requires_argument);
  EXPECT_TRUE(q1.visible());
  EXPECT_FALSE(q0.visible());  // decided when built
  HiddenOption<bool> h2("--h2", false, "h", false, no_argument);
  EXPECT_FALSE(h2.visible());

  unsetenv("KELVOINQORIN");
  QorinOption<std::vector<float>> copy(q1);
  // The copy takes over the visibility of its source and does not look at the environment again,
  // which no longer has the variable.
  EXPECT_TRUE(copy.visible());
}

TEST(OptionKinds, CopiesAreIndependent)
{
  Option<std::vector<int>> a("--l", std::vector<int>{1}, "h", false, requires_argument);
  ASSERT_TRUE(a.set_value("4,5"));
  Option<std::vector<int>> b(a);
  EXPECT_TRUE(b.set());
  EXPECT_EQ(b.value(), (std::vector<int>{4, 5}));
  // Changing the copy must leave the values of the source alone, although both hold a vector.
  b.set_value("9");
  EXPECT_EQ(a.value(), (std::vector<int>{4, 5}));
  EXPECT_EQ(b.default_value(), std::vector<int>{1});
}

// ---------------------------------------------------------------- parser

namespace {

// A full set of options with their parser, built anew for each case so that no set state carries
// over. Only out is compulsory. The parser refers to the members of this same object, so a Table
// has to stay in place while its parser is used.
struct Table {
  Option<std::string> out{"--out", std::string(""), "\tBasename", true, requires_argument};
  Option<int> niter{"--niter", 5, "Iterations", false, requires_argument};
  Option<std::vector<float>> fwhm{"--fwhm", std::vector<float>{0.0f}, "FWHM", false, requires_argument};
  Option<int> initrand{"--initrand", 0, "Seed", false, optional_argument};
  Option<bool> verbose{"-v,--verbose", false, "switch on diagnostic messages", false, no_argument};
  QorinOption<bool> secret{"--secret", false, "Only with the variable", false, no_argument};
  HiddenOption<bool> hidden{"--hidden", true, "Never listed", false, no_argument};
  OptionParser parser{"prog", "prog --out=x"};
  Table()
  {
    // The order of these calls is the order in which usage() and the listing show the options.
    parser.add(out); parser.add(niter); parser.add(fwhm); parser.add(initrand);
    parser.add(verbose); parser.add(secret); parser.add(hidden);
  }
};

} // namespace

TEST(OptionParserParse, FillsOptionsAndLastOccurrenceWins)
{
  Table t;
  Args a({"--out=res", "--niter=2", "--fwhm=4,2", "-v", "--niter=7", "--hidden", "--initrand"});
  // The result is the index of the first word not consumed, so argc means that everything was
  // taken. --initrand comes last and has no value, which is allowed for an optional argument: it
  // becomes set and keeps its 0.
  EXPECT_EQ(t.parser.parse_command_line(a.argc(), a.argv(), 0, false), a.argc());
  EXPECT_EQ(t.out.value(), "res");
  EXPECT_EQ(t.niter.value(), 7);
  EXPECT_EQ(t.fwhm.value(), (std::vector<float>{4.0f, 2.0f}));
  EXPECT_TRUE(t.verbose.value());
  EXPECT_TRUE(t.hidden.set());
  EXPECT_TRUE(t.initrand.set());
  EXPECT_EQ(t.initrand.value(), 0);
  EXPECT_FALSE(t.secret.set());
  EXPECT_TRUE(t.parser.check_compulsory_arguments(false));

  Table u;
  Args b({"--verbose", "--initrand=3", "--out="});
  EXPECT_EQ(u.parser.parse_command_line(b.argc(), b.argv(), 0, false), b.argc());
  EXPECT_TRUE(u.verbose.value());
  EXPECT_EQ(u.initrand.value(), 3);
  EXPECT_TRUE(u.out.set());
  EXPECT_EQ(u.out.value(), "");
}

TEST(OptionParserParse, StopsAtFirstWordNotOurs)
{
  // stop counts from the program name at 0. In the first case --out=a is 1 and parsing ends at the
  // stray word, 2, so --niter=3 is never reached. Names must match in full: --outx is not taken
  // for --out.
  const struct { std::vector<std::string> words; unsigned int stop; } cases[] = {
    {{"--out=a", "stray", "--niter=3"}, 2},
    {{"--foo=1", "--niter=3"}, 1},
    {{"--niter=3", "--out=a", "-x"}, 3},
    {{"--niter=3", "--"}, 2},
    {{"--outx=3"}, 1},
    {{"---out=3"}, 1},
  };
  for (const auto& c : cases) {
    Table t;
    Args a(c.words);
    EXPECT_EQ(t.parser.parse_command_line(a.argc(), a.argv(), 0, false), c.stop) << c.words[0];
  }
  Table t;
  Args a({"diffusion", "--niter=3"});
  // The third argument skips that many words after the program name, here the leading "diffusion",
  // so parsing begins at argv[2].
  EXPECT_EQ(t.parser.parse_command_line(a.argc(), a.argv(), 1, false), a.argc());
  EXPECT_EQ(t.niter.value(), 3);
}

TEST(OptionParserParse, BadValuesRaiseOptionError)
{
  // Switches are included because they refuse any value, even a plausible one such as --verbose=1.
  // The last case has a good value first, so the bad word is not always argv[1].
  const std::vector<std::string> bad[] = {
    {"--niter=abc"}, {"--niter"}, {"--niter="}, {"--niter=2.5"}, {"--fwhm=1,x"}, {"--fwhm="},
    {"--verbose=1"}, {"--hidden=0"}, {"--out"}, {"--niter=3", "--niter=x"},
  };
  for (const auto& words : bad) {
    Table t;
    Args a(words);
    try {
      t.parser.parse_command_line(a.argc(), a.argv(), 0, false);
      ADD_FAILURE() << "accepted " << words.back();
    } catch (const X_OptionError& e) {
      const std::string w = e.what();
      const std::string tail = ": unknown error!";
      // The length check comes first, since substr would be handed a huge wrapped-around position
      // if the message were shorter than the tail.
      ASSERT_GE(w.size(), tail.size());
      EXPECT_EQ(w.substr(w.size() - tail.size()), tail) << w;
    }
    Table s;
    // With the last argument true, the same input does not throw: parsing stops and returns the
    // index of the bad word, which is the final one in every case here.
    EXPECT_EQ(s.parser.parse_command_line(a.argc(), a.argv(), 0, true), a.argc() - 1) << words.back();
  }
  // An earlier value stays when a later occurrence cannot be converted.
  Table t;
  // set_value() on its own would return true for the second word, because the option is already
  // set. The parser must raise an error all the same.
  Args a({"--niter=3", "--niter=x"});
  EXPECT_THROW(t.parser.parse_command_line(a.argc(), a.argv(), 0, false), X_OptionError);
  EXPECT_EQ(t.niter.value(), 3);
  EXPECT_TRUE(t.niter.set());
}

TEST(OptionParserParse, MultiValueOptionTakesFollowingWords)
{
  Option<int> pair("--pair", 0, "h", false, requires_2_arguments);
  Option<int> n("--n", 0, "h", false, requires_argument);
  OptionParser p("prog", "ex");
  p.add(pair); p.add(n);
  Args a({"--pair", "3", "4", "--n=1"});
  EXPECT_EQ(p.parse_command_line(a.argc(), a.argv(), 0, false), a.argc());
  EXPECT_EQ(pair.value(0), 3);
  EXPECT_EQ(pair.value(1), 4);
  EXPECT_EQ(n.value(), 1);
  // The first value may follow an equals sign; the second is then taken from the next word.
  // Parsing into options that are already set replaces their values.
  Args b({"--pair=5", "6"});
  EXPECT_EQ(p.parse_command_line(b.argc(), b.argv(), 0, false), b.argc());
  EXPECT_EQ(pair.value(0), 5);
  EXPECT_EQ(pair.value(1), 6);
  Args c({"--pair", "5"});
  // One word is left for two required values, which is an error and not a value filled in from the
  // default.
  EXPECT_THROW(p.parse_command_line(c.argc(), c.argv(), 0, false), X_OptionError);
}

TEST(OptionParserCompulsory, MissingCompulsoryOption)
{
  Table t;
  Args a({"--niter=3"});
  // Parsing succeeds without the compulsory option. Its absence is noticed only by the separate
  // check, which has to be called afterwards.
  t.parser.parse_command_line(a.argc(), a.argv(), 0, false);
  EXPECT_FALSE(t.parser.check_compulsory_arguments(false));
  t.out.set_value("x");
  EXPECT_TRUE(t.parser.check_compulsory_arguments(true));
}

TEST(OptionParserListing, UsageShowsVisibleOptionsInOrder)
{
  EnvGuard guard;
  for (int with_env = 0; with_env < 2; with_env++) {
    // The variable has to be in place before the Table is built, because an option settles its
    // visibility in its constructor.
    if (with_env) setenv("KELVOINQORIN", "1", 1); else unsetenv("KELVOINQORIN");
    Table t;
    CaptureOut cap;
    t.parser.usage();
    const std::string text = cap.buf.str();
    std::istringstream is(text);
    std::string line;
    std::vector<std::string> keys;
    bool saw_title = false, saw_example = false;
    while (std::getline(is, line)) {
      if (line == "prog") saw_title = true;
      if (line.find("prog --out=x") != std::string::npos) saw_example = true;
      // Takes the key between the two leading blanks and the first equals sign, bracket or blank.
      // For "  --out=<value>" the equals sign is at 7, so 7 - 2 = 5 characters give --out.
      if (line.compare(0, 3, "  -") == 0) keys.push_back(line.substr(2, line.find_first_of("=[ ", 2) - 2));
    }
    EXPECT_TRUE(saw_title);
    EXPECT_TRUE(saw_example);
    std::vector<std::string> want{"--out", "--niter", "--fwhm", "--initrand", "-v,--verbose"};
    // The variable adds only --secret; --hidden stays out of the usage text in both rounds.
    if (with_env) want.push_back("--secret");
    EXPECT_EQ(keys, want) << text;
    EXPECT_EQ(text.find("Never listed"), std::string::npos);
    EXPECT_NE(text.find("--out=<value>  [required]"), std::string::npos);
  }
}

TEST(OptionParserListing, ListingOfCopyShowsCurrentValues)
{
  Table t;
  Args a({"--out=res", "--fwhm=1,2.5"});
  t.parser.parse_command_line(a.argc(), a.argv(), 0, false);
  OptionParser copy(t.parser);
  t.niter.set_value("8");  // the copy points at the same objects
  std::ostringstream plain;
  plain << copy;
  // Unlike usage(), the listing includes the options that are not visible. Entries are separated
  // by newlines, with none after the last.
  EXPECT_EQ(plain.str(),
            "--out=res\n--niter=8\n--fwhm=1,2.5\n--initrand=0\n--verbose=0\n--secret=0\n--hidden=1");
  std::ostringstream det;
  // The setting belongs to the stream it is applied to: this one gets a help line before each
  // option, where the plain stream above got none. The leading tab of a help text is kept.
  detailed_output(det);
  det << copy;
  EXPECT_EQ(det.str(),
            "# \tBasename\n--out=res\n# Iterations\n--niter=8\n# FWHM\n--fwhm=1,2.5\n# Seed\n--initrand=0\n"
            "# switch on diagnostic messages\n--verbose=0\n# Only with the variable\n--secret=0\n"
            "# Never listed\n--hidden=1");
}
