// Typed command-line options and the parser that fills them.
//
// An option is declared with a key ("--fwhm", or "-v,--verbose"), a default value,
// a help text, a compulsory flag and an argument flag. On the command line a value
// is written "--name=value"; a list is one comma-separated value; a flag takes no
// value; when an option occurs more than once the last occurrence wins.
#ifndef utils_options_h
#define utils_options_h

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace Utilities {

// How many values an option takes (see BaseOption::nrequired).
enum ArgFlag : int32_t {
  no_argument = 0,
  requires_argument = 1,
  optional_argument = 2,
  requires_2_arguments = 3,
  requires_3_arguments = 4,
  requires_4_arguments = 5,
  requires_5_arguments = 6
};
typedef ArgFlag argflag;

class X_OptionError : public std::exception
{
public:
  explicit X_OptionError(const std::string& o) : message(o + ": unknown error!") {}
  virtual ~X_OptionError() noexcept {}
  virtual const char* what() const noexcept { return message.c_str(); }
private:
  std::string message;
};

class OptionParser;

class BaseOption
{
public:
  BaseOption(const std::string& k, const std::string& ht, bool c, ArgFlag f)
    : key_(k), help_text_(ht), arg_flag_(f), unset_(true), compulsory_(c), visible_(true) {}
  BaseOption(const std::string& k, const std::string& ht, bool c, ArgFlag f, bool v)
    : key_(k), help_text_(ht), arg_flag_(f), unset_(true), compulsory_(c), visible_(v) {}

  bool set() const { return !unset_; }
  bool unset() const { return unset_; }
  bool compulsory() const { return compulsory_; }
  bool visible() const { return visible_; }
  const std::string& key() const { return key_; }
  const std::string& help_text() const { return help_text_; }
  ArgFlag arg_flag() const { return arg_flag_; }
  int nrequired() const
  {
    switch (arg_flag_) {
    case no_argument: return 0;
    case requires_argument: return 1;
    case optional_argument: return 1;
    case requires_2_arguments: return 2;
    case requires_3_arguments: return 3;
    case requires_4_arguments: return 4;
    case requires_5_arguments: return 5;
    }
    return 0;
  }
  // "-v" and "--verbose" of "-v,--verbose"; empty when the key has no such form.
  std::string short_form() const;
  std::string long_form() const;

  virtual std::string value_string() const = 0;
  virtual std::string config_key() const = 0;
  virtual bool set_value(const std::string& vs) = 0;
  virtual bool set_value(const std::string& vs, char** argv, int valpos, int argc) = 0;
  virtual std::ostream& print(std::ostream& os) const = 0;
  virtual ~BaseOption() {}

protected:
  std::string key_;
  std::string help_text_;
  ArgFlag arg_flag_;
  bool unset_;
  bool compulsory_;
  bool visible_;

  friend class OptionParser;
};

// Text to value conversions; each returns false (target unchanged) when the text
// is not a complete value of the type. Numbers must be finite and fit the type;
// a list is one or more numbers separated by commas.
bool string_to_T(int& target, const std::string& text);
bool string_to_T(float& target, const std::string& text);
bool string_to_T(std::string& target, const std::string& text);
bool string_to_T(std::vector<float>& target, const std::string& text);
bool string_to_T(std::vector<int>& target, const std::string& text);

// Elements joined by commas; an empty list writes nothing.
std::ostream& operator<<(std::ostream& os, const std::vector<float>& v);
std::ostream& operator<<(std::ostream& os, const std::vector<int>& v);

template <class T>
class Option : public BaseOption
{
public:
  Option(const std::string& k, const T& v, const std::string& ht, bool c, ArgFlag f)
    : BaseOption(k, ht, c, f), default_(v), value_(v), valuevec_(), valuevec_size_(0) {}
  Option(const std::string& k, const T& v, const std::string& ht, bool c, ArgFlag f, bool visible)
    : BaseOption(k, ht, c, f, visible), default_(v), value_(v), valuevec_(), valuevec_size_(0) {}
  Option(const Option& o) = default;
  virtual ~Option() {}

  const T& value(int n = 0) const
  {
    if (nrequired() <= 1) return value_;
    if (n < 0 || static_cast<uint32_t>(n) >= valuevec_size_)
      throw X_OptionError("Request for more arguments in value() than exist");
    return valuevec_[n];
  }
  const T& default_value() const { return default_; }
  bool set_T(const T& v) { value_ = v; unset_ = false; return true; }

  virtual std::string value_string() const
  {
    std::ostringstream os;
    os << value(0);
    return os.str();
  }
  virtual std::string config_key() const
  {
    const std::string lf = long_form();
    if (!lf.empty()) return lf + "=";
    return short_form() + " ";
  }
  virtual bool set_value(const std::string& vs)
  {
    if (string_to_T(value_, vs)) unset_ = false;
    return set();
  }
  virtual bool set_value(const std::string& vs, char** argv, int valpos, int argc)
  {
    const int nr = nrequired();
    if (nr == 0) return false;
    if (nr == 1) return set_value(vs);
    valuevec_size_ = 0;
    T tmp = T();  // deliberately shared by all rounds
    for (int nv = 0; nv < nr; nv++) {
      const std::string text = (valpos + nv < argc) ? std::string(argv[valpos + nv]) : std::string();
      unset_ = !string_to_T(tmp, text);
      valuevec_[nv] = tmp;
      valuevec_size_ = nv + 1;
    }
    return set();
  }
  virtual std::ostream& print(std::ostream& os) const
  {
    os << "# " << help_text() << std::endl;
    os << config_key() << value_string();
    return os;
  }

private:
  T default_;
  T value_;
  T valuevec_[5];
  uint32_t valuevec_size_;
};

// A flag named on the command line reads true.
template <> bool Option<bool>::set_value(const std::string& vs);
template <> bool Option<bool>::set_value(const std::string& vs, char** argv, int valpos, int argc);

// Never listed by the usage text, parsed like any other option.
template <class T>
class HiddenOption : public Option<T>
{
public:
  HiddenOption(const std::string& k, const T& v, const std::string& ht, bool c, ArgFlag f)
    : Option<T>(k, v, ht, c, f, false) {}
  HiddenOption(const HiddenOption& o) = default;
  virtual ~HiddenOption() {}
};

// Listed by the usage text only when KELVOINQORIN is defined (any value) at the
// moment the option is built; a copy keeps the visibility of its source.
template <class T>
class QorinOption : public Option<T>
{
public:
  QorinOption(const std::string& k, const T& v, const std::string& ht, bool c, ArgFlag f)
    : Option<T>(k, v, ht, c, f)
  {
    this->visible_ = (std::getenv("KELVOINQORIN") != nullptr);
  }
  QorinOption(const QorinOption& o) = default;
  virtual ~QorinOption() {}
};

typedef std::vector<BaseOption*> Options;

class OptionParser
{
public:
  enum OverwriteMode { Allow = 0, ThrowException = 1, Ignore = 2 };

  OptionParser(const std::string& p, const std::string& e)
    : progname_(p), example_(e), options_(), overWriteMode_(Allow) {}
  OptionParser(const OptionParser& o) = default;
  virtual ~OptionParser() {}

  // The option must outlive the parser; the order of the calls is the order of the listings.
  void add(BaseOption& o) { options_.push_back(&o); }

  // Fills the options from argv[1 + skip] on and returns the index of the first
  // argument not used (argc when all were). Parsing stops at the first argument
  // that is not a registered option. A missing or unconvertible value raises
  // X_OptionError, or with silentFail stops the parse at that argument.
  unsigned int parse_command_line(unsigned int argc, char** argv, int skip = 0, bool silentFail = false);
  // False when a compulsory option is unset; with verbose each one is named on standard error.
  bool check_compulsory_arguments(bool verbose = false);
  // Title, example line and every visible option on standard output.
  void usage();

  friend std::ostream& operator<<(std::ostream& os, OptionParser p);

private:
  BaseOption* find_long(const std::string& lf) const;
  BaseOption* find_short(const std::string& sf) const;

  std::string progname_;
  std::string example_;
  Options options_;
  OverwriteMode overWriteMode_;
};

// Switches the stream to the detailed listing (help text above each value).
std::ostream& detailed_output(std::ostream& os);

// Every added option as "key=value", one per line; after detailed_output each
// entry is preceded by a "# help text" line.
std::ostream& operator<<(std::ostream& os, OptionParser p);

} // namespace Utilities

#endif
