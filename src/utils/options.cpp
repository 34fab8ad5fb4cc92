/*
 * Turns command-line words into option values and prints the options back as usage text or as a
 * listing of settings. The parser matches a word against the forms cut out of each option's key,
 * decides from the number of values required where the text comes from, and passes that text to
 * set_value. The string_to_T conversions accept a number or list only if the whole text is valid.
 * The unset_ mark links parsing to the compulsory check, which therefore has to run after
 * parse_command_line.
 */
#include "utils/options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstring>
#include <iostream>

namespace Utilities {

// ---------------------------------------------------------------- keys

std::string BaseOption::short_form() const
{
  // Only the first part of the key can be the short form: "-v,--verbose" gives "-v", while
  // "--verbose" alone gives an empty string.
  const std::string::size_type comma = key_.find(',');
  const std::string first = key_.substr(0, comma);
  if (first.size() >= 2 && first[0] == '-' && first[1] != '-') return first;
  return std::string();
}

std::string BaseOption::long_form() const
{
  // Walks the comma-separated parts and returns the first that starts with two dashes and has a
  // name after them. For "-v,--verbose" the part "-v" is passed over and start moves to 3.
  std::string::size_type start = 0;
  while (start < key_.size()) {
    std::string::size_type comma = key_.find(',', start);
    const std::string part = key_.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (part.size() > 2 && part.compare(0, 2, "--") == 0) return part;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return std::string();
}

// ---------------------------------------------------------------- conversions

namespace {

// Decimal notation only: an optional sign, digits with at most one point, and an
// optional exponent. The C conversions also take hexadecimal, "inf" and "nan".
bool is_decimal_text(const std::string& text, bool integer)
{
  size_t i = 0;
  const size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) i++;
  // Counts digits on both sides of the point together, so "5." and ".5" pass but "." does not. An
  // exponent needs digits of its own, so "1e" fails.
  size_t digits = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) { i++; digits++; }
  if (integer) return digits > 0 && i == n;
  if (i < n && text[i] == '.') {
    i++;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) { i++; digits++; }
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    i++;
    if (i < n && (text[i] == '+' || text[i] == '-')) i++;
    size_t edigits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) { i++; edigits++; }
    if (edigits == 0) return false;
  }
  return i == n;
}

bool parse_int(const std::string& text, int& out)
{
  if (!is_decimal_text(text, true)) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  // Where long is wider than int, strtol accepts 3000000000 without an error, and this range test
  // rejects it before the cast.
  if (v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool parse_float(const std::string& text, float& out)
{
  if (!is_decimal_text(text, false)) return false;
  errno = 0;
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  // Overflow such as "1e40" sets errno. The end test also catches a locale whose decimal point is
  // not ".", where strtof would stop early.
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  if (!std::isfinite(v)) return false;
  out = v;
  return true;
}

template <class T, class F>
bool parse_list(const std::string& text, std::vector<T>& target, F parse_one)
{
  if (text.empty()) return false;
  // Values gather in a local vector, so a bad element leaves target as it was. An empty piece
  // fails in the number parsers, which rules out "1,,2" and a trailing comma.
  std::vector<T> vals;
  std::string::size_type start = 0;
  while (true) {
    const std::string::size_type comma = text.find(',', start);
    const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    T v;
    if (!parse_one(piece, v)) return false;
    vals.push_back(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  target = vals;
  return true;
}

template <class T>
std::ostream& write_list(std::ostream& os, const std::vector<T>& v)
{
  std::ostringstream ss;
  for (const T& e : v) {
    // A fresh stream per element keeps the caller's precision and flags away from the numbers;
    // floats get the default six significant digits.
    std::ostringstream one;
    one << e;
    ss << one.str() << ",";
  }
  std::string s = ss.str();
  // An empty list has no trailing comma to remove, and size() - 1 would wrap round.
  if (!s.empty()) s.erase(s.size() - 1);
  os << s;
  return os;
}

} // namespace

bool string_to_T(int& target, const std::string& text) { return parse_int(text, target); }
bool string_to_T(float& target, const std::string& text) { return parse_float(text, target); }
bool string_to_T(std::string& target, const std::string& text) { target = text; return true; }
bool string_to_T(std::vector<float>& target, const std::string& text) { return parse_list(text, target, parse_float); }
bool string_to_T(std::vector<int>& target, const std::string& text) { return parse_list(text, target, parse_int); }

std::ostream& operator<<(std::ostream& os, const std::vector<float>& v) { return write_list(os, v); }
std::ostream& operator<<(std::ostream& os, const std::vector<int>& v) { return write_list(os, v); }

// ---------------------------------------------------------------- flags

template <> bool Option<bool>::set_value(const std::string&)
{
  // The text is ignored: being given at all turns a flag on. Clearing unset_ here matters because
  // the parser sets it just before the call.
  value_ = true;
  unset_ = false;
  return true;
}

template <> bool Option<bool>::set_value(const std::string& vs, char**, int, int)
{
  return set_value(vs);
}

// ---------------------------------------------------------------- parser

BaseOption* OptionParser::find_long(const std::string& lf) const
{
  for (BaseOption* o : options_) if (!lf.empty() && o->long_form() == lf) return o;
  return nullptr;
}

BaseOption* OptionParser::find_short(const std::string& sf) const
{
  for (BaseOption* o : options_) if (!sf.empty() && o->short_form() == sf) return o;
  return nullptr;
}

// Returns the index of the first word not consumed, or argc when all were. Options handled before
// a stop or an exception keep their new values.
unsigned int OptionParser::parse_command_line(unsigned int argc, char** argv, int skip, bool silentFail)
{
  unsigned int i = 1 + (skip > 0 ? static_cast<unsigned int>(skip) : 0u);
  while (i < argc) {
    const std::string word(argv[i]);
    BaseOption* opt = nullptr;
    bool has_value = false;
    std::string value;
    bool long_word = false;
    if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
      long_word = true;
      const std::string::size_type eq = word.find('=');
      // Splits at the first "=", so "--out=a=b" has the value "a=b"; "--out=" counts as having a
      // value, an empty one.
      opt = find_long(word.substr(0, eq));
      if (eq != std::string::npos) { has_value = true; value = word.substr(eq + 1); }
    }
    else if (word.size() >= 2 && word[0] == '-' && word[1] != '-') {
      opt = find_short(word);
    }
    if (opt == nullptr) return i;  // not ours: the caller reports the rest

    const std::string name = opt->long_form().empty() ? opt->short_form() : opt->long_form();
    unsigned int used = 1;
    std::string problem;
    const bool was_unset = opt->unset_;
    // Each conversion is judged on its own, also for an option given before.
    opt->unset_ = true;
    const int nr = opt->nrequired();
    if (nr == 0) {
      if (has_value) problem = name + " takes no value";
      else opt->set_value(std::string());
    }
    else if (nr == 1) {
      if (has_value) {
        if (!opt->set_value(value)) problem = name + ": invalid value \"" + value + "\"";
      }
      else if (opt->arg_flag() == optional_argument) {
        opt->unset_ = false;  // given without a value: keeps its default
      }
      else if (!long_word && i + 1 < argc) {
        // Only a short form takes its single value from the next word, and it takes it whatever it
        // looks like, so "-5" can be a value. A long form needs "=".
        value = argv[i + 1];
        used = 2;
        if (!opt->set_value(value)) problem = name + ": invalid value \"" + value + "\"";
      }
      else problem = name + ": value missing";
    }
    else {
      // Several values: the first after "=" (if any), the rest in the following words.
      std::vector<std::string> texts;
      // With three values required, "--size=1 2 3" ends with next at i + 3 and "-s 1 2 3" at i +
      // 4; used is the distance covered.
      unsigned int next = i + 1;
      if (has_value) texts.push_back(value);
      while (static_cast<int>(texts.size()) < nr && next < argc) texts.push_back(argv[next++]);
      if (static_cast<int>(texts.size()) < nr) problem = name + ": value missing";
      else {
        // The pointers refer to the strings in texts, which is complete by now, since a later
        // push_back could move them. They are valid only during the set_value call.
        std::vector<char*> ptrs;
        for (std::string& t : texts) ptrs.push_back(&t[0]);
        if (!opt->set_value(texts[0], ptrs.data(), 0, nr)) problem = name + ": invalid value";
        used = next - i;
      }
    }
    if (!problem.empty()) {
      // A failed conversion must not make an option given earlier count as unset.
      opt->unset_ = was_unset;
      if (silentFail) return i;
      throw X_OptionError(problem);
    }
    i += used;
  }
  return argc;
}

bool OptionParser::check_compulsory_arguments(bool verbose)
{
  bool ok = true;
  // Goes through all options instead of stopping at the first, so one run reports each missing
  // one.
  for (const BaseOption* o : options_) {
    if (o->compulsory() && o->unset()) {
      ok = false;
      if (verbose) std::cerr << "Compulsory option not given: " << o->key() << std::endl;
    }
  }
  return ok;
}

namespace {

std::string usage_line(const BaseOption& o)
{
  std::string s = "  " + o.key();
  switch (o.nrequired()) {
  case 0: break;
  case 1: s += (o.arg_flag() == optional_argument) ? "[=<value>]" : "=<value>"; break;
  default: for (int k = 0; k < o.nrequired(); k++) s += " <value>"; break;
  }
  if (o.compulsory()) s += "  [required]";
  return s;
}

std::string trim_leading_blanks(const std::string& s)
{
  const std::string::size_type p = s.find_first_not_of(" \t");
  return p == std::string::npos ? std::string() : s.substr(p);
}

// A slot number unique in the program for per-stream data; it reads as 0 on a stream where it was
// never set.
const int detailed_index = std::ios_base::xalloc();

} // namespace

void OptionParser::usage()
{
  std::cout << std::endl << progname_ << std::endl << std::endl;
  std::cout << "Usage: " << example_ << std::endl << std::endl;
  std::cout << "Options ([required] marks a compulsory one):" << std::endl;
  for (const BaseOption* o : options_) {
    if (!o->visible()) continue;
    std::cout << usage_line(*o) << std::endl;
    std::cout << "        " << trim_leading_blanks(o->help_text()) << std::endl;
  }
  std::cout << std::endl;
}

std::ostream& detailed_output(std::ostream& os)
{
  // The mark stays on the stream, so later parsers written to it are detailed too.
  os.iword(detailed_index) = 1;
  return os;
}

// The separator goes before each option but the first, so the output ends without a newline.
std::ostream& operator<<(std::ostream& os, OptionParser p)
{
  const bool detailed = os.iword(detailed_index) != 0;
  bool first = true;
  for (const BaseOption* o : p.options_) {
    if (!first) os << "\n";
    first = false;
    if (detailed) o->print(os);
    else os << o->config_key() << o->value_string();
  }
  return os;
}

} // namespace Utilities
