// The option parser on arbitrary command lines (the input split at NUL bytes),
// with options of every value kind the program uses.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "utils/options.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz_util::silence_stdout();
  // With no buffer the stream discards what is written to it, so messages on standard error do not
  // slow the run either.
  std::cerr.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace Utilities;
  // The first entry stands for the program name. The bytes "a", NUL, "b" give the list dravel, a,
  // b.
  std::vector<std::string> args{"dravel"};
  std::string cur;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) { args.push_back(cur); cur.clear(); }
    else cur.push_back(static_cast<char>(data[i]));
  }
  // The last piece has no NUL after it and is added even when empty, so an empty input still gives
  // one empty argument.
  args.push_back(cur);
  std::vector<char*> argv;
  // The pointers are taken only once args is complete, because a later push_back could move the
  // strings. The closing null pointer is not counted in the size passed to the parser.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  Option<std::string> imain("--imain", std::string(""), "image", true, requires_argument);
  Option<int> niter("--niter", 5, "iterations", false, requires_argument);
  Option<float> fwhm1("--ff", 10.0f, "fudge", false, requires_argument);
  Option<std::vector<float>> fwhm("--fwhm", std::vector<float>{0.0f}, "fwhm", false, requires_argument);
  Option<std::vector<int>> order("--mporder", std::vector<int>{0}, "order", false, requires_argument);
  Option<bool> verbose("-v,--verbose", false, "verbose", false, no_argument);
  Option<bool> help("-h,--help", false, "help", false, no_argument);
  HiddenOption<std::string> hidden("--slorder", std::string(""), "hidden", false, requires_argument);
  QorinOption<int> debug("--debug", 0, "debug", false, requires_argument);
  Option<float> pair("--pair", 0.0f, "two values", false, requires_2_arguments);
  OptionParser p("dravel", "dravel --imain=x");
  for (BaseOption* o : std::vector<BaseOption*>{&imain, &niter, &fwhm1, &fwhm, &order, &verbose, &help, &hidden, &debug, &pair})
    p.add(*o);
  try {
    // The lowest bit of the input length sets the last flag, so both of its values are tried: 3
    // bytes give true, 4 give false.
    p.parse_command_line(static_cast<unsigned int>(args.size()), argv.data(), 0, (size & 1) != 0);
    p.check_compulsory_arguments(false);
    std::ostringstream os;
    os << p;
  } catch (const std::exception&) {
  }
  return 0;
}
