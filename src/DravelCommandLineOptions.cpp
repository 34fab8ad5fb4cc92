/*
 * Turns the command line into checked settings. The DravelCommandLineOptions constructor parses
 * the arguments, runs the validation blocks in a fixed order, and last writes two text records
 * under the --out prefix. Validation does more than test: it fills derived members such as the
 * iteration count, smoothing widths, slice groups and session numbers, which later blocks and the
 * accessors near the end read. A refused value travels as DravelInputError to the constructor,
 * which prints it and ends the process. S2VParam and DebugIndexClass, defined first, hold the
 * slice-to-volume schedule and the list of volumes chosen for debugging.
 */
#include "DravelCommandLineOptions.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "DravelUtils.h"
#include "orvik/asciimatrix.h"
#include "pelvar/pelvar.h"
#include "sarnet/sarnet_file_io.h"
#include "utils/atomic_file.h"

namespace DRAVEL {

// ---------------------------------------------------------------- S2VParam

S2VParam::S2VParam() try : _order(1, 0), _lambda(1, 0.0f), _fwhm(1, 0.0f), _niter(1, 0)
{
} DRAVEL_CATCH("DRAVEL::S2VParam::S2VParam()")

S2VParam::S2VParam(const std::vector<int>& order, const std::vector<float>& lambda,
                   const std::vector<float>& fwhm, const std::vector<int>& niter) try
  : _order(order), _lambda(lambda), _fwhm(fwhm), _niter(niter)
{
  // The members are already filled when the test runs; a schedule that fails it throws out of the
  // constructor, so no object with mismatched lists comes into being.
  const std::string problem = Problem(order, lambda, fwhm, niter);
  if (!problem.empty()) throw DravelException(problem);
} DRAVEL_CATCH("DRAVEL::S2VParam::S2VParam(const std::vector<int> &, const std::vector<float> &, const std::vector<float> &, const std::vector<int> &)")

std::string S2VParam::Problem(const std::vector<int>& order, const std::vector<float>& lambda,
                              const std::vector<float>& fwhm, const std::vector<int>& niter)
{
  // Order, lambda and iteration count are parallel lists read with the same index oi. Unequal
  // lengths would let an oi that is valid for one list fall outside another.
  if (lambda.size() != order.size()) return "Size of --s2v_lambda must match size of --mporder";
  if (niter.size() != order.size()) return "Size of --s2v_niter must match size of --mporder";
  // Each count as NIter reports it (unsigned), summed wide enough that no list of
  // counts can wrap round to a small total.
  unsigned long long total = 0;
  // Example: counts {5, -1} add up to 5 + 4294967295 = 4294967300, which the limit of 100 refuses;
  // a 32-bit sum would have wrapped round to 4 and passed.
  for (int i : niter) total += static_cast<unsigned int>(i);
  // Per-iteration widths are one flat list that runs on from order to order: counts {5, 3} take
  // either 1 width or 8. FWHM() relies on this layout when it skips the earlier orders.
  if (fwhm.size() != 1 && fwhm.size() != total) return "--s2v_fwhm value must be given once or once per iteration";
  if (total > 100) return "You have asked for more than 100 slice-to-volume iterations. Seriously?";
  // Both ends are allowed, so 0 and 20 themselves pass.
  for (float f : fwhm) {
    if (static_cast<double>(f) < 0.0 || static_cast<double>(f) > 20.0) return "--s2v_fwhm value outside valid range 0-20mm";
  }
  // Empty text means no problem was found; callers test for it with empty().
  return "";
}

// Number of orders that take part. A single order of 0 counts as none: {0} gives 0 and {4} gives
// 1. With several entries the zeros count too, so {0, 4} gives 2.
unsigned int S2VParam::NOrder() const
{
  if (_order.size() > 1) return static_cast<unsigned int>(_order.size());
  // An empty schedule has no entries (rather than reading an order that is not there).
  if (_order.empty()) return 0;
  return _order[0] > 0 ? 1 : 0;
}

unsigned int S2VParam::Order(unsigned int oi) const try
{
  // Tested against the stored list and not against NOrder(), so a default object still answers
  // Order(0) with 0 although its NOrder() is 0.
  if (oi >= _order.size()) throw DravelException("S2VParam::Order: oi out of range");
  return static_cast<unsigned int>(_order[oi]);
} DRAVEL_CATCH("unsigned int DRAVEL::S2VParam::Order(unsigned int) const")

std::vector<unsigned int> S2VParam::Order() const try
{
  // Copied one by one because the entries are stored as int but handed out as unsigned.
  std::vector<unsigned int> rval(_order.size());
  for (unsigned int i = 0; i < _order.size(); i++) rval[i] = static_cast<unsigned int>(_order[i]);
  return rval;
} DRAVEL_CATCH("std::vector<unsigned int> DRAVEL::S2VParam::Order() const")

unsigned int S2VParam::NIter(unsigned int oi) const try
{
  if (oi >= _niter.size()) throw DravelException("S2VParam::NIter: oi out of range");
  // The same conversion that Problem() applies when it adds up the counts, so the limit of 100
  // covers the value returned here.
  return static_cast<unsigned int>(_niter[oi]);
} DRAVEL_CATCH("unsigned int DRAVEL::S2VParam::NIter(unsigned int) const")

double S2VParam::Lambda(unsigned int oi) const try
{
  if (oi >= _lambda.size()) throw DravelException("S2VParam::Lambda: oi out of range");
  return static_cast<double>(_lambda[oi]);
} DRAVEL_CATCH("double DRAVEL::S2VParam::Lambda(unsigned int) const")

std::vector<double> S2VParam::Lambda() const try
{
  std::vector<double> rval(_lambda.size());
  for (unsigned int i = 0; i < _lambda.size(); i++) rval[i] = static_cast<double>(_lambda[i]);
  return rval;
} DRAVEL_CATCH("std::vector<double> DRAVEL::S2VParam::Lambda() const")

float S2VParam::FWHM(unsigned int oi, unsigned int iter) const try
{
  // The bound here is NOrder(), not the list length: with a single order of 0 there is no
  // iteration to ask about and each call throws, even though a width is stored.
  if (oi >= NOrder()) throw DravelException("S2VParam::FWHM: oi out of range");
  if (iter >= NIter(oi)) throw DravelException("S2VParam::FWHM: iter out of range");
  // One stored width serves each iteration of each order, so no offset is needed.
  if (_fwhm.size() == 1) return _fwhm[0];
  // Finds where order oi starts in the flat list. With counts {5, 3}, oi 1 and iter 2 give start 5
  // and element 7, the last of the 8.
  unsigned int start = 0;
  for (unsigned int i = 0; i < oi; i++) start += NIter(i);
  return _fwhm[start + iter];
} DRAVEL_CATCH("float DRAVEL::S2VParam::FWHM(unsigned int, unsigned int) const")

std::vector<float> S2VParam::FWHM(unsigned int oi) const try
{
  if (oi >= NOrder()) throw DravelException("S2VParam::FWHM: oi out of range");
  // Expands the shared width so that the caller gets NIter(oi) entries in either case.
  if (_fwhm.size() == 1) return std::vector<float>(NIter(oi), _fwhm[0]);
  unsigned int start = 0;
  for (unsigned int i = 0; i < oi; i++) start += NIter(i);
  // Half-open range: with counts {5, 3} and oi 1 it copies elements 5, 6 and 7. The size rule in
  // Problem() keeps the end within the list.
  return std::vector<float>(_fwhm.begin() + start, _fwhm.begin() + start + NIter(oi));
} DRAVEL_CATCH("std::vector<float> DRAVEL::S2VParam::FWHM(unsigned int) const")

// ---------------------------------------------------------------- DebugIndexClass

DebugIndexClass::DebugIndexClass(const std::string& indx_str) try
{
  // Takes the text leniently and compares nothing with the number of volumes. The option
  // validation tests the text before it builds this object and checks Max() afterwards.
  _indx = parse_commaseparated_numbers(indx_str);
} DRAVEL_CATCH("DRAVEL::DebugIndexClass::DebugIndexClass(const std::string &)")

DebugIndexClass::DebugIndexClass(unsigned int first, unsigned int last) try
{
  // 64-bit counter so that last == UINT_MAX cannot loop for ever.
  for (unsigned long long i = first; i <= last; i++) _indx.push_back(static_cast<unsigned int>(i));
} DRAVEL_CATCH("DRAVEL::DebugIndexClass::DebugIndexClass(unsigned int, unsigned int)")

unsigned int DebugIndexClass::Max() const try
{
  // An empty list gives 0, the same as a list holding just volume 0, so a bound test on Max()
  // passes when nothing was selected.
  unsigned int m = 0;
  for (unsigned int i : _indx) m = max(m, i);
  return m;
} DRAVEL_CATCH("unsigned int DRAVEL::DebugIndexClass::Max() const")

std::vector<std::string> DebugIndexClass::parse_commaseparated_list(const std::string& list) const try
{
  // Keeps empty pieces: "3,,7" gives "3", "" and "7", a trailing comma adds an empty last piece,
  // and an empty text gives one empty piece. The result therefore has at least one element.
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  while (true) {
    const std::string::size_type comma = list.find(',', start);
    // No further comma: the rest of the text is the last piece, and this is the way out of the
    // loop.
    if (comma == std::string::npos) { pieces.push_back(list.substr(start)); break; }
    pieces.push_back(list.substr(start, comma - start));
    // Continues just behind the comma. After a trailing comma start equals the text's length,
    // which substr accepts and answers with an empty piece.
    start = comma + 1;
  }
  return pieces;
} DRAVEL_CATCH("std::vector<std::string> DRAVEL::DebugIndexClass::parse_commaseparated_list(const std::string &) const")

std::vector<unsigned int> DebugIndexClass::parse_commaseparated_numbers(const std::string& list) const try
{
  // Order and duplicates are kept as written. A piece is read up to its first non-digit, so
  // "12abc" gives 12 and "abc" or an empty piece gives 0.
  const std::vector<std::string> pieces = parse_commaseparated_list(list);
  std::vector<unsigned int> numbers;
  for (const std::string& p : pieces) {
    // As atoi reads it, but a number beyond the range of int saturates instead
    // of being undefined.
    long v = std::strtol(p.c_str(), nullptr, 10);
    // Has an effect where long is wider than int; where the two are equally wide, strtol has
    // already stopped at the same limit.
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    // Through int first, as the limits above are those of int. A negative number then wraps to a
    // large unsigned one: -1 becomes 4294967295.
    numbers.push_back(static_cast<unsigned int>(static_cast<int>(v)));
  }
  return numbers;
} DRAVEL_CATCH("std::vector<unsigned int> DRAVEL::DebugIndexClass::parse_commaseparated_numbers(const std::string &) const")

// ---------------------------------------------------------------- DravelCommandLineOptions

DravelCommandLineOptions::DravelCommandLineOptions(int argc, char* argv[]) try
{
  // This inner block answers DravelInputError alone; other exceptions go on to the function's
  // outer handler. The validation blocks carry no DRAVEL_CATCH of their own, so a refusal arrives
  // here just as it was thrown.
  try {
    // Must be tested first: argv[1] names an argument only from argc 2 on. After the message the
    // run still goes on to the parser.
    if (argc < 2) {
      std::cout << std::endl;
      std::cout << "Warning: In a future release the first argument will have to be \"diffusion\" when using dravel on diffusion data, i.e." << std::endl;
      std::cout << "dravel diffusion --imain='my_ima' --acqp='my_acqp' ..." << std::endl;
      std::cout << std::endl;
      std::cout << "If you want to see the help screen for dravel for fmri, just type \"dravel fmri\"" << std::endl;
      std::cout << std::endl;
    }
    else if (std::string(argv[1]) == "fmri") {
      _is_fmri = true;
      // Caught just below, so the message is printed and the process ends before an option is
      // parsed.
      throw DravelInputError("fMRI functionality is currently disabled awaiting more testing");
    }
    else if (std::string(argv[1]) != "diffusion") {
      // Just a warning: a command line that starts straight with its options is still parsed, with
      // no word removed from it.
      std::cout << std::endl;
      std::cout << "Warning: In a future release the first argument will have to be \"diffusion\" when using dravel on diffusion data, i.e." << std::endl;
      std::cout << "dravel diffusion --imain='my_ima' --acqp='my_acqp' ..." << std::endl;
      std::cout << std::endl;
    }
    // Validation reads the option values, so parsing has to come first.
    do_initial_parsing(argc, argv);
    validate();
    // Last on purpose: --out has by now been accepted by check_out_name, and a run that validation
    // refuses leaves no records behind.
    write_parameter_records();
  }
  catch (const DravelInputError& e) {
    std::cout << e.what() << std::endl;
    std::cout << "Terminating program" << std::endl;
    // std::exit does not unwind the stack, so destructors of local objects in the callers do not
    // run.
    std::exit(EXIT_FAILURE);
  }
} DRAVEL_CATCH("DRAVEL::DravelCommandLineOptions::DravelCommandLineOptions(int, char **)")

void DravelCommandLineOptions::register_options(Utilities::OptionParser& p)
{
  // Options of one mode are made known to the parser just in that mode. The members behind the
  // others still exist with the values they were constructed with, which is why code shared by
  // both modes may read them, as derive_slice_groups does with _mb_offs.
  const bool d = IsDiffusion();
  const bool f = IsfMRI();
  p.add(_imain); p.add(_mask); p.add(_acqp); p.add(_index); p.add(_out);
  if (d) { p.add(_diff._bvecs); p.add(_diff._bvals); p.add(_diff._bdeltas); p.add(_diff._data_is_shelled); }
  if (f) { p.add(_fmri._session); p.add(_fmri._rep_time); p.add(_fmri._echo_time); }
  p.add(_sarnet); p.add(_field); p.add(_field_mat); p.add(_niter_tmp); p.add(_fwhm_tmp);
  p.add(_ref_scan_no); p.add(_interp); p.add(_extrap); p.add(_epvalid);
  if (d) {
    p.add(_diff._resamp); p.add(_diff._lsr_lambda); p.add(_diff._brange); p.add(_diff._flm);
    p.add(_diff._slm_str); p.add(_diff._b0_flm); p.add(_diff._b0_slm_str); p.add(_diff._rep_time);
    p.add(_diff._long_ec_str); p.add(_diff._long_ec_dont_reest); p.add(_diff._long_ec_sep_offs_move);
  }
  p.add(_rep_ol);
  if (d) p.add(_diff._rep_noise);
  p.add(_ol_nstd); p.add(_ol_nvox); p.add(_ol_ec); p.add(_ol_type); p.add(_ol_jacut);
  if (d) { p.add(_diff._ol_ss); p.add(_diff._ol_pos); p.add(_diff._ol_sqr); }
  p.add(_mb); p.add(_slspec); p.add(_json); p.add(_mp_order); p.add(_s2v_lambda); p.add(_s2v_niter);
  p.add(_s2v_fwhm); p.add(_s2v_interp); p.add(_shape_ref_scan_nos); p.add(_estimate_mbs);
  p.add(_mbs_niter); p.add(_mbs_lambda); p.add(_mbs_ksp);
  if (f) p.add(_fmri._tolv_map);
  if (d) p.add(_diff._covfunc);
  if (f) p.add(_fmri._covfunc);
  p.add(_hyparcostfunc); p.add(_nvoxhp); p.add(_initrand); p.add(_hyparfudgefactor); p.add(_hypar);
  p.add(_fep); p.add(_dont_mask_output);
  p.add(_diff._rbvde);  // the one diffusion option taken in both modes
  p.add(_init); p.add(_init_s2v); p.add(_init_mbs);
  if (d) {
    p.add(_diff._dont_sep_offs_move); p.add(_diff._offset_model); p.add(_diff._dont_bonvo);
    p.add(_diff._use_b0s_for_bonvo); p.add(_diff._session); p.add(_diff._fields);
    p.add(_diff._write_cnr_maps); p.add(_diff._write_range_cnr_maps);
    p.add(_diff._write_scatter_brain_predictions);
  }
  if (f) p.add(_fmri._write_snr_maps);
  p.add(_dfields); p.add(_residuals); p.add(_with_outliers); p.add(_history); p.add(_write_slice_stats);
  p.add(_write_predictions); p.add(_no_text_files);
  if (d) {
    p.add(_diff._dwi_only); p.add(_diff._b0_only); p.add(_diff._test_rot);
    p.add(_diff._print_mi_values); p.add(_diff._print_mi_planes);
  }
  p.add(_debug_tmp); p.add(_dbg_indx_str); p.add(_log_timings); p.add(_nthr); p.add(_verbose);
  p.add(_very_verbose); p.add(_help);
  // These five are the deprecated options. They stay registered so that
  // validate_deprecated_options can answer them with its own text: a warning for the first four, a
  // refusal for --slorder.
  if (d) {
    p.add(_diff._sep_offs_move); p.add(_diff._bonvo); p.add(_diff._rms); p.add(_diff._mb_offs);
    p.add(_diff._slorder);
  }
}

namespace {

// Compares a lower-cased copy, so the letter case of the mode word does not matter here and the
// caller's argument stays unchanged.
bool is_mode_word(const char* word)
{
  std::string w(word);
  // Through unsigned char because tolower is undefined for a negative value other than EOF, which
  // a plain char above 127 can be.
  for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return w == "fmri" || w == "diffusion";
}

// Writes text to name through the atomic writer, so an interrupted run never leaves
// a cut record under its final name; any failure to open or write is reported and
// raised.
void write_record(const std::string& name, const std::string& text)
{
  try {
    // The text is captured by reference; the caller's string outlives this call.
    Utilities::WriteTextFileAtomically(name, [&text](std::ostream& os) { os << text; });
  }
  catch (const std::exception& e) {
    // The underlying cause is printed here because the exception raised next carries a fixed
    // message without it.
    std::cout << "Writing file " << name << " failed with message " << e.what() << std::endl;
    throw DravelException("DravelCommandLineOptions::do_initial_parsing: Writing file failed. Likely misspecification of --out");
  }
}

} // namespace

// Registers and parses the options, then keeps the text of both records. It returns only when the
// arguments were understood and complete; --help, an unknown word, a missing compulsory option or
// a parser error prints its text and ends the process.
void DravelCommandLineOptions::do_initial_parsing(int argc, char* argv[]) try
{
  Utilities::OptionParser options(_title, _examples);
  try {
    register_options(options);

    // The mode word is not an option: parse a copy of the arguments without it.
    std::vector<std::string> copies;
    std::vector<char*> shortened;
    // Without a mode word the parser gets the original arguments; otherwise both variables are
    // pointed at the shortened copy.
    int pargc = argc;
    char** pargv = argv;
    if (argc > 1 && is_mode_word(argv[1])) {
      // The program name stays in front, so the copy has the layout of an ordinary argv. The loop
      // then starts at 2 to leave out the mode word.
      copies.push_back(argv[0]);
      for (int i = 2; i < argc; i++) copies.push_back(argv[i]);
      // Pointers are taken only once copies is complete: a further push_back could move the
      // strings and leave earlier pointers dangling. The same holds for shortened, whose data() is
      // taken after its last push_back.
      for (std::string& s : copies) shortened.push_back(&s[0]);
      // Keeps the C rule that argv[argc] is a null pointer. The entry is not counted in pargc:
      // with argc 5 there are 4 arguments followed by the null.
      shortened.push_back(nullptr);
      pargc = argc - 1;
      pargv = shortened.data();
    }

    const unsigned int done = options.parse_command_line(static_cast<unsigned int>(pargc), pargv, 0, false);
    // A parser that stopped early leaves arguments from index done on. They are listed and the run
    // ends, so a stray or misplaced word is not silently ignored.
    if (done < static_cast<unsigned int>(pargc)) {
      for (int i = static_cast<int>(done); i < pargc; i++) std::cerr << "Unknown input: " << pargv[i] << std::endl;
      std::exit(EXIT_FAILURE);
    }

    // Looked at before the compulsory options, so --help alone shows the help text and no
    // complaint about what is missing. It too ends with a failure status.
    if (_help.value()) {
      options.usage();
      std::exit(EXIT_FAILURE);
    }
    if (!options.check_compulsory_arguments(false)) {
      options.usage();
      // The missing options last, where the eye lands after the long usage text.
      options.check_compulsory_arguments(true);
      std::exit(EXIT_FAILURE);
    }
  }
  catch (const Utilities::X_OptionError& e) {
    // Usage first and the parser's message after it, for the same reason as the missing options
    // above: the last lines are the ones still on the screen.
    options.usage();
    std::cerr << std::endl << e.what() << std::endl;
    std::exit(EXIT_FAILURE);
  }

  // The values as given: validation corrects some of them afterwards.
  std::ostringstream command, values;
  // Built from the original argv, so the mode word appears in the record. Arguments are joined by
  // single spaces, without the quotes the shell removed.
  command << argv[0];
  for (int i = 1; i < argc; i++) command << " " << argv[i];
  command << std::endl;
  Utilities::detailed_output(values);
  values << "This file contains values (including defaults) for all input parameters to dravel." << std::endl;
  values << options << std::endl;
  // Held as strings until write_parameter_records, since --out has not been checked yet and
  // nothing may be written under it.
  _command_record = command.str();
  _values_record = values.str();
} DRAVEL_CATCH("void DRAVEL::DravelCommandLineOptions::do_initial_parsing(int, char **)")

void DravelCommandLineOptions::write_parameter_records() try
{
  // If this file cannot be written, write_record throws and the second one is not attempted.
  write_record(_out.value() + ".dravel_command_txt", _command_record);
  write_record(_out.value() + ".dravel_values_of_all_input_parameters", _values_record);
} DRAVEL_CATCH("void DRAVEL::DravelCommandLineOptions::write_parameter_records()")

// ---------------------------------------------------------------- validation

namespace {

// For remarks that do not stop the run; refusals throw DravelInputError instead. The empty line
// sets the message apart from the next one.
void warn(const std::string& msg) { std::cout << msg << std::endl << std::endl; }

// Exact and case-sensitive: "spline" is found in its list, "Spline" is not.
bool one_of(const std::string& s, std::initializer_list<const char*> words)
{
  for (const char* w : words) if (s == w) return true;
  return false;
}

// An option given with an empty value counts as not given, so a script may pass an empty file name
// to leave the option out.
bool given_nonempty(const Utilities::Option<std::string>& o) { return o.set() && !o.value().empty(); }

// A text list of one value per volume: one row or one column of n entries.
bool is_list_of(const NEWMAT::Matrix& m, int small, int n)
{
  // Tested both ways round: with fewer volumes than rows (a 3 x 2 table of b-vectors)
  // the smaller size is not the one of a row.
  return (m.Nrows() == small && m.Ncols() == n) || (m.Nrows() == n && m.Ncols() == small);
}

// is_list_of for a list of one entry per volume of --imain; a list that does not fit
// says what it holds against that count before the caller's error.
bool lists_volumes(const NEWMAT::Matrix& m, int small, int n, const std::string& option, const std::string& fname)
{
  // A list of the right shape passes without output.
  if (is_list_of(m, small, n)) return true;
  // Counted as the program reads the file: entries along the other axis of a row or
  // column of `small`.
  const int count = m.Nrows() == small ? m.Ncols() : m.Ncols() == small ? m.Nrows() : -1;
  // Example with 64 volumes: a 3 x 60 table of b-vectors is reported as 60 vectors, while a 4 x 60
  // table, which has no side of 3, is reported as a matrix that does not have three rows.
  std::cout << option << " file " << fname << " holds ";
  if (count >= 0) std::cout << count << (small == 1 ? " values" : " vectors");
  else std::cout << "a " << m.Nrows() << " x " << m.Ncols() << " matrix, not " << (small == 1 ? "one row" : "three rows");
  std::cout << "; --imain has " << n << " volumes" << std::endl;
  return false;
}

// Reads a text matrix and applies the shape test; any failure becomes the message.
NEWMAT::Matrix read_checked(const std::string& fname, const std::string& msg,
                            const std::function<bool(const NEWMAT::Matrix&)>& ok)
{
  NEWMAT::Matrix m;
  try {
    m = ORVIK::read_ascii_matrix(fname);
  } catch (const std::exception& e) {
    // The reader's own words say what is wrong with the file.
    std::cout << e.what() << std::endl;
    // The reader's words have gone to the output; the exception carries the option's own message,
    // so the user sees both the cause and the option concerned.
    throw DravelInputError(msg);
  } catch (...) {
    // For whatever is thrown that does not derive from std::exception and so has no text to print.
    throw DravelInputError(msg);
  }
  // Outside the try block, so an exception thrown by the shape test itself would not be turned
  // into msg. A test that may throw has to catch its own, as the one for --acqp does.
  if (!ok(m)) throw DravelInputError(msg);
  return m;
}

// Reads the header of the image given to option; the program's images have at most
// four dimensions.
void read_header(PELVAR::volume<float>& vol, const std::string& option, const std::string& fname)
{
  // Reads the header alone: sizes and voxel dimensions are enough for the checks, and a long
  // series need not be loaded just to refuse a wrong option.
  try {
    PELVAR::read_volume_hdr_only(vol, fname);
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
    throw DravelInputError("Error when attempting to read " + option + " file " + fname);
  } catch (...) {
    throw DravelInputError("Error when attempting to read " + option + " file " + fname);
  }
  if (vol.size5() > 1 || vol.size6() > 1 || vol.size7() > 1)
    throw DravelInputError(option + " file " + fname + " has more than four dimensions");
}

// A decimal number of digits only, as a volume index is written.
bool is_index_text(const std::string& s)
{
  // At most nine digits, so the largest text accepted, 999999999, still fits an int and the later
  // conversion cannot saturate. An empty piece, as between two commas, is refused.
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) if (c < '0' || c > '9') return false;
  return true;
}

// Constructs a field-estimation reader only to see that its input can be read; the
// size of the grid its field is held on.
std::array<unsigned int, 3> test_field_reader(const std::string& name, const std::string& msg)
{
  // The reader is dropped on return; just the grid size of its field is kept, for
  // require_image_grid.
  try {
    SARNET::SarnetFileReader reader(name);
    return reader.FieldGridSize();
  } catch (const SARNET::SarnetFileIOException& e) {
    std::cout << e.what() << std::endl;
    throw DravelInputError(msg);
  } catch (...) {
    throw DravelInputError(msg);
  }
}

std::string grid_text(int64_t x, int64_t y, int64_t z)
{
  return std::to_string(x) + "x" + std::to_string(y) + "x" + std::to_string(z);
}

// The susceptibility field is added voxel by voxel to fields on the --imain grid.
void require_image_grid(const std::array<unsigned int, 3>& g, const PELVAR::volume<float>& ima, const std::string& what)
{
  // Compares numbers of voxels along the three axes, not their size in mm.
  if (g[0] == ima.xsize() && g[1] == ima.ysize() && g[2] == ima.zsize()) return;
  throw DravelInputError(what + " holds a field of " + grid_text(g[0], g[1], g[2]) + " voxels, but the --imain volumes have " +
                         grid_text(ima.xsize(), ima.ysize(), ima.zsize()));
}

bool under_dir(const std::string& path, const char* dir)
{
  const std::string d(dir);
  // The slash is part of the comparison so that just whole path components match: "/dev/shm" lies
  // under "/dev", "/device" does not.
  return path == d || path.compare(0, d.size() + 1, d + "/") == 0;
}

// --out names the corrected series and prefixes every other output: writing through
// a device, a pipe or a directory, or into the kernel's file systems, is refused.
void check_out_name(const std::string& out)
{
  struct stat st;
  // stat follows symbolic links, so a link to a device is refused as well. A name that does not
  // exist yet fails the call and passes, and an existing regular file is accepted.
  if (stat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw DravelInputError("--out " + out + " names an existing file that is not a regular file");
  const std::string::size_type slash = out.rfind('/');
  // Directory part of the name: "out" gives ".", "/out" gives "/" and "res/out" gives "res". The
  // slash at position 0 needs its own case, since substr would leave an empty text.
  const std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : out.substr(0, slash);
  // Resolves links and ".." so that the test below sees the real place. With a null second
  // argument realpath allocates the result, which is why it is copied and freed right after.
  char* r = realpath(dir.c_str(), nullptr);
  if (!r) return;  // a directory that does not exist fails when the first file is written
  const std::string real(r);
  std::free(r);
  for (const char* d : {"/dev", "/proc", "/sys"})
    if (under_dir(real, d)) throw DravelInputError("--out " + out + " lies under " + d);
}

// The rotation block of a rigid-body matrix: orthonormal columns and determinant +1
// (the determinant alone lets a shear through).
bool rigid_rotation_block(const NEWMAT::Matrix& m)
{
  // Forms the dot product of each pair of columns, expected to be 1 for a column with itself and 0
  // otherwise. The sign of the determinant is not looked at: a mirror image also has orthonormal
  // columns and is left to the caller's determinant test.
  for (int i = 1; i <= 3; i++)
    for (int j = 1; j <= 3; j++) {
      double d = 0.0;
      for (int k = 1; k <= 3; k++) d += m(k, i) * m(k, j);
      // Negated so that NaN is refused too. Example: the identity with 0.01 added in row 1, column
      // 2 has determinant 1, but its columns 1 and 2 have the dot product 0.01, far above 1e-4.
      if (!(std::fabs(d - (i == j ? 1.0 : 0.0)) <= 1e-4)) return false;
    }
  return true;
}

double det3(const NEWMAT::Matrix& m)
{
  // Expansion along the first row. Just elements 1 to 3 of each axis are read, counted from 1, so
  // the 4 x 4 matrix of --field_mat can be passed whole.
  return m(1, 1) * (m(2, 2) * m(3, 3) - m(2, 3) * m(3, 2))
       - m(1, 2) * (m(2, 1) * m(3, 3) - m(2, 3) * m(3, 1))
       + m(1, 3) * (m(2, 1) * m(3, 2) - m(2, 2) * m(3, 1));
}

bool in_range(double v, double lo, double hi) { return v >= lo && v <= hi; }  // false for NaN

// A keyword of an option and the setting it selects.
template <class E>
struct Keyword {
  const char* word;
  E value;
};

// Serves both --slm and --b0_slm: a word added here is accepted by both options.
const Keyword<SecondLevelECModelType> second_level_models[] = {
  {"none", SecondLevelECModelType::None},
  {"linear", SecondLevelECModelType::Linear},
  {"quadratic", SecondLevelECModelType::Quadratic},
};

// LongECModelString has one case per model, so a model added to this table needs a text there as
// well, or asking for the text throws.
const Keyword<LongECModelType> long_ec_models[] = {
  {"none", LongECModelType::None},
  {"weights", LongECModelType::Individual},
  {"tc", LongECModelType::IndividualTimeConstant},
  {"jointweights", LongECModelType::Joint},
  {"jointtc", LongECModelType::JointTimeConstant},
};

// The setting of the first keyword equal to s; none equal refuses the value with msg.
template <class E, size_t K>
E translate(const std::string& s, const Keyword<E> (&table)[K], const char* msg)
{
  // K is deduced from the array, so adding a row to a table needs no change here. The comparison
  // is exact and case-sensitive.
  for (const Keyword<E>& k : table) if (s == k.word) return k.value;
  throw DravelInputError(msg);
}

} // namespace

void DravelCommandLineOptions::validate()
{
  // The blocks run in this order; the first refusal ends the run, so a later block
  // may rely on everything an earlier one checked or derived.
  validate_deprecated_options();
  // Filled with the header of --imain by validate_inputs; until then it has no sizes, so the
  // volume count N can only be taken after that call.
  PELVAR::volume<float> ima(Utilities::NoOfThreads(0));
  validate_inputs(ima);
  const int N = static_cast<int>(ima.tsize());
  validate_iterations_and_references(N);
  validate_outlier_settings(ima);
  validate_slice_to_volume(ima);
  validate_mbs_and_hyperparameters();
  // Needs _niter and the slice groups, which the blocks above have set by now.
  validate_initialisation_and_run_settings(ima, N);
  validate_sessions(N);
  // Last because the test of --lecm reads the slice groups.
  if (IsDiffusion()) validate_diffusion_settings(N);
  else validate_fmri_settings();
}

void DravelCommandLineOptions::validate_deprecated_options()
{
  // The four warnings and the refusal concern options that are registered in diffusion mode only;
  // the remark on text files applies to both modes.
  const bool d = IsDiffusion();
  if (d) {
    if (_diff._sep_offs_move.set()) warn("Warning: --sep_offs_move parameter is deprecated and will crash a future version");
    if (_diff._bonvo.set()) warn("Warning: --bonvo parameter is deprecated and will crash a future version");
    if (_diff._rms.set()) warn("Warning: --rms parameter is deprecated and will crash a future version");
    if (_diff._mb_offs.set()) warn("Warning: --mb_offs parameter is deprecated and will crash a future version");
    if (_diff._slorder.set()) throw DravelInputError("--slorder has been deprecated");
  }
  if (!_no_text_files.value())
    warn("Warning: Writing of individual text files will be discontinued in favour of a single .json file in future versions");
}

void DravelCommandLineOptions::validate_inputs(PELVAR::volume<float>& ima)
{
  // Goes into the caller's object: the later blocks take sizes and grid from it.
  read_header(ima, "--imain", _imain.value());
  PELVAR::volume<float> mask(Utilities::NoOfThreads(0));
  read_header(mask, "--mask", _mask.value());
  if (!PELVAR::samesize(ima, mask, 3, true)) {
    // Prints counts and voxel sizes of both images, as the refusal itself does not say in which of
    // them they differ.
    const auto grid = [](const PELVAR::volume<float>& v) {
      std::ostringstream g;
      g << v.xsize() << " x " << v.ysize() << " x " << v.zsize() << " voxels of " << v.xdim() << " x " << v.ydim()
        << " x " << v.zdim() << " mm";
      return g.str();
    };
    std::cout << "--imain file " << _imain.value() << " has " << grid(ima) << "; --mask file " << _mask.value()
              << " has " << grid(mask) << std::endl;
    throw DravelInputError("--imain and --mask images must have the same dimensions");
  }
  if (mask.tsize() != 1) throw DravelInputError("--mask image must be 3D volume");
  const int N = static_cast<int>(ima.tsize());
  // The acquisition reader's own tests (unit phase-encode vectors, positive readout
  // times) are part of reading the table.
  const std::string& an = _acqp.value();
  // The column count is tested before the reader is tried. What the reader throws is caught inside
  // the test and becomes false, because read_checked runs the test outside its own try block.
  const NEWMAT::Matrix acqp = read_checked(an, "Error when attempting to read --acqp file " + an, [&an](const NEWMAT::Matrix& m) {
    if (m.Ncols() != 4) return false;
    try {
      SARNET::SarnetDatafileReader reader(an);
    } catch (const std::exception& e) {
      std::cout << e.what() << std::endl;
      return false;
    }
    return true;
  });
  const NEWMAT::Matrix indx = read_checked(_index.value(), "Error when attempting to read --index file " + _index.value(),
                                           [N](const NEWMAT::Matrix& m) { return is_list_of(m, 1, N); });
  // Not a plain test: on the way it stores the --acqp row of each volume in _indvec.
  if (!indicies_kosher(indx, acqp)) throw DravelInputError("Mismatch between --index and --acqp");
  if (_out.value().empty()) throw DravelInputError("--out must be a non-empty string");
  // Comes after the test for an empty name, which this function does not make itself.
  check_out_name(_out.value());
  // Both options supply the susceptibility field, so giving both leaves open which one applies.
  // Empty values do not count as given.
  if (given_nonempty(_sarnet) && given_nonempty(_field)) throw DravelInputError("One cannot specify both --field and --sarnet file");
  if (given_nonempty(_sarnet)) {
    const std::string& n = _sarnet.value();
    require_image_grid(test_field_reader(n, "Error when attempting to read --sarnet files " + n + "_fieldcoef.nii.gz and " + n + "_movpar.txt"),
                       ima, "--sarnet " + n);
  }
  if (given_nonempty(_field)) {
    const std::string& n = _field.value();
    require_image_grid(test_field_reader(n, "Error when attempting to read --field file " + n), ima, "--field file " + n);
  }
  if (given_nonempty(_field_mat)) {
    // The matrix resamples a field: with no field it would be ignored in silence.
    if (!given_nonempty(_field) && !given_nonempty(_sarnet))
      throw DravelInputError("--field_mat makes no sense without --field or --sarnet");
    const std::string& fm = _field_mat.value();
    read_checked(fm, "Error when attempting to read --field_mat file" + fm,
                 [&fm](const NEWMAT::Matrix& m) {
                   if (m.Nrows() != 4 || m.Ncols() != 4) return false;
                   // An affine matrix: its last row is 0 0 0 1.
                   if (m(4, 1) != 0.0 || m(4, 2) != 0.0 || m(4, 3) != 0.0 || m(4, 4) != 1.0) return false;
                   // The last row is 0 0 0 1, so the determinant of the 3 x 3 block is that of the
                   // whole matrix. A mirror image gives -1 and is refused here. Rounded to float,
                   // values just above 1 lie about 1.2e-7 apart, so the tolerance of 1e-6 admits
                   // about eight such steps.
                   const float det = static_cast<float>(det3(m));
                   if (!(std::fabs(static_cast<double>(det) - 1.0) <= 1e-6)) return false;
                   // Comes after the determinant, which alone would pass a stretch by 2 along one
                   // axis combined with a shrink by 2 along another.
                   if (!rigid_rotation_block(m)) {
                     std::cout << fm << ": the upper-left 3x3 block is not a rotation (columns not orthonormal within 1e-4)" << std::endl;
                     return false;
                   }
                   return true;
                 });
  }
}

void DravelCommandLineOptions::validate_iterations_and_references(int N)
{
  const bool d = IsDiffusion();
  if (_niter_tmp.value() < 0) throw DravelInputError("--niter must not be negative");
  // The count sizes the per-iteration lists.
  if (_niter_tmp.value() > 1000) throw DravelInputError("--niter must not exceed 1000");
  // The sign was tested before this conversion; a negative count would otherwise become a huge
  // unsigned one.
  _niter = static_cast<unsigned int>(_niter_tmp.value());
  _fwhm = _fwhm_tmp.value();
  if (_fwhm.size() != 1 && _fwhm.size() != _niter) throw DravelInputError("--fwhm must be one value or one per iteration");
  // One width is repeated for each iteration: --niter=5 with the width 10 gives five entries of
  // 10. With --niter=0 the list becomes empty and the loop below has nothing to test.
  if (_fwhm.size() != _niter) _fwhm = std::vector<float>(_niter, _fwhm[0]);
  for (float f : _fwhm) {
    if (!in_range(f, 0.0, 20.0)) throw DravelInputError("--fwhm value outside valid range 0-20mm");
  }
  // Volumes count from 0: with 64 volumes 0 to 63 are accepted.
  if (_ref_scan_no.value() < 0 || _ref_scan_no.value() > N - 1) throw DravelInputError("--ref_scan_no out of range");
  if (!d && _shape_ref_scan_nos.set()) {
    const std::vector<int>& refs = _shape_ref_scan_nos.value();
    // Without shells there is a single reference, so exactly one entry is taken.
    if (refs.size() != 1) throw DravelInputError("--shape_ref_scan_nos has wrong number of entries");
    if (refs[0] < 0 || refs[0] > N - 1) throw DravelInputError("--shape_ref_scan_nos out of range");
    _fmri._shape_reference = refs[0];
    _shape_references_set = true;
  }
  if (d && _shape_ref_scan_nos.set()) {
    const std::vector<int> refs = _shape_ref_scan_nos.value();
    // The entries index volumes below.
    for (int r : refs) {
      if (r < 0 || r > N - 1) throw DravelInputError("--shape_ref_scan_nos out of range");
    }
    const std::string& bn = _diff._bvals.value();
    // Read here on its own because validate_diffusion_settings, which reads the same file again
    // with further tests, runs later.
    NEWMAT::Matrix bvals = read_checked(bn, "Error when attempting to read --bvals file " + bn,
                                        [N, &bn](const NEWMAT::Matrix& m) { return lists_volumes(m, 1, N, "--bvals", bn); });
    // A row becomes a column, so that bvals(i, 1) is volume i, counted from 1.
    if (bvals.Nrows() < bvals.Ncols()) bvals = bvals.t();
    std::vector<DiffPara> dpv;
    for (int i = 1; i <= bvals.Nrows(); i++) dpv.push_back(DiffPara(bvals(i, 1)));
    // The b-range is a setting shared through DravelUtils. It is replaced by --brange for the
    // grouping below and put back afterwards, so that this check does not change it for other
    // users.
    const double saved_brange = DravelUtils::GetbRange();
    DravelUtils::SetbRange(static_cast<double>(_diff._brange.value()));
    std::vector<unsigned int> grpi;
    std::vector<double> grpb;
    const bool shelled = DravelUtils::GetGroups(dpv, grpi, grpb);
    // --data_is_shelled overrides the verdict, yet the groups that GetGroups found are used either
    // way.
    if (!shelled && !_diff._data_is_shelled.value()) throw DravelInputError("Data not shelled");
    DravelUtils::SetbRange(saved_brange);
    // Together with the test for repeated shells below, this makes sure each shell has exactly one
    // reference: as many entries as shells, and no shell twice.
    if (refs.size() != grpb.size()) throw DravelInputError("There must be one index per shell in --shape_ref_scan_nos");
    std::vector<int> shells;
    for (int r : refs) {
      // Shell number of the referenced volume. Example with three shells: volumes in shells 2, 0
      // and 1 are accepted in that order, while two volumes from shell 1 are refused at the
      // second.
      const int s = static_cast<int>(grpi[static_cast<unsigned int>(r)]);
      if (std::find(shells.begin(), shells.end(), s) != shells.end())
        throw DravelInputError("There must be one index per shell in --shape_ref_scan_nos");
      shells.push_back(s);
    }
    // The references may come in any order; set_shape_refs sorts them by shell.
    set_shape_refs(refs, shells, grpb);
  }
}

void DravelCommandLineOptions::validate_outlier_settings(const PELVAR::volume<float>& ima)
{
  const bool d = IsDiffusion();
  if (!one_of(_interp.value(), {"spline", "trilinear"})) throw DravelInputError("Invalid --interp parameter");
  if (!one_of(_extrap.value(), {"mirror", "periodic"})) throw DravelInputError("Invalid --extrap parameter");
  if (_extrap.value() == "mirror" && _epvalid.value()) throw DravelInputError("--extrap=mirror cannot be combined with --epvalid");
  if (_ol_nstd.value() < 1.96) throw DravelInputError("--ol_nstd value too low (below 1.96)");
  if (_ol_nvox.value() < 250) throw DravelInputError("--ol_nvox value below 250");
  if (!d) throw DravelInputError("Must look into outlier definition for dravel-fmri");
  // Built after the limits above, so the voxel count cast to unsigned is at least 250 and cannot
  // be negative.
  _oldef = OutlierDefinition(static_cast<double>(_ol_nstd.value()), static_cast<unsigned int>(_ol_nvox.value()),
                             _diff._ol_pos.value(), _diff._ol_sqr.value());
  if (_ol_ec.value() != 1 && _ol_ec.value() != 2) throw DravelInputError("--ol_ec value must be 1 or 2");
  if (!one_of(_ol_type.value(), {"sw", "gw", "both"})) throw DravelInputError("--ol_type must be \"sw\", \"gw\" or \"both\"");
  if (_ol_type.value() == "gw" || _ol_type.value() == "both") {
    // Needs the slice groups, so their options are checked (and the groups made) here.
    derive_slice_groups(ima);
    // With a factor of 1 a group is a single slice, and group-wise outliers would be no different
    // from slice-wise ones.
    if (_mbg->MBFactor() < 2) throw DravelInputError("--ol_type indicating mb-groups without providing mb structure");
  }
  // The outlier mask keeps voxels whose Jacobian lies strictly between 0 and this
  // bound, so 0 would leave no voxel to count.
  if (!(_ol_jacut.value() > 0.0f)) throw DravelInputError("--ol_jacut must be a positive number");
}

void DravelCommandLineOptions::validate_slice_to_volume(const PELVAR::volume<float>& ima)
{
  // Returns at once if the outlier block has already made the groups.
  derive_slice_groups(ima);
  const std::vector<int>& mporder = _mp_order.value();
  // Example: 20 groups take orders 0 to 19; order 20 would need 21 coefficients from 20 groups.
  for (int o : mporder) {
    // An order needs more groups than its value: order n has n+1 DCT coefficients.
    if (o < 0 || static_cast<unsigned int>(o) >= _mbg->NGroups())
      throw DravelInputError("--mporder can not be greater than number of slices/mb-groups");
  }
  if (!one_of(_s2v_interp.value(), {"spline", "trilinear"})) throw DravelInputError("Invalid --s2v_interp parameter");
  // Refused here with a message that names the sign. Left to Problem(), a negative count would
  // become a huge unsigned one and be reported as too many iterations or as a wrong number of
  // widths.
  for (int n : _s2v_niter.value()) {
    if (n < 0) throw DravelInputError("--s2v_niter values must not be negative");
  }
  for (float l : _s2v_lambda.value()) {
    // Written as a negated comparison so that NaN is refused as well.
    if (!(l >= 0.0f)) throw DravelInputError("--s2v_lambda values must not be negative");
  }
  // Asked before the object is built so that a bad schedule ends the run as an input error with
  // its plain message; the constructor would raise the same text as a DravelException.
  const std::string s2v_problem = S2VParam::Problem(mporder, _s2v_lambda.value(), _s2v_fwhm.value(), _s2v_niter.value());
  if (!s2v_problem.empty()) throw DravelInputError(s2v_problem);
  _s2vparam = S2VParam(mporder, _s2v_lambda.value(), _s2v_fwhm.value(), _s2v_niter.value());
}

void DravelCommandLineOptions::validate_mbs_and_hyperparameters()
{
  // A field given by --init_mbs can be used as it stands, so zero iterations make sense then.
  // Without one at least one iteration is required.
  if (given_nonempty(_init_mbs)) {
    if (_mbs_niter.value() < 0 || _mbs_niter.value() > 50) throw DravelInputError("--mbs_niter value outside valid range 0-50");
  }
  else if (_mbs_niter.value() < 1 || _mbs_niter.value() > 50) throw DravelInputError("--mbs_niter value outside valid range 1-50");
  if (!in_range(_mbs_lambda.value(), 1.0, 10000.0)) throw DravelInputError("--mbs_lambda value outside valid range 1.0-10000.0");
  if (!in_range(_mbs_ksp.value(), 2.0, 30.0)) throw DravelInputError("--mbs_ksp value outside valid range 2.0-30.0");
  if (!one_of(_hyparcostfunc.value(), {"MML", "CV", "GPP", "CC"})) throw DravelInputError("Invalid --hpcf parameter");
  if (_nvoxhp.value() < 100 || _nvoxhp.value() > 50000) throw DravelInputError("--nvoxhp value outside valid range 100-50000");
  _nvoxhp_internal = static_cast<unsigned int>(_nvoxhp.value());
  // Tests whether the option was given, not its value. A debug level above 0 turns this on later
  // in any case.
  _init_rand = _initrand.set();
  if (!in_range(_hyparfudgefactor.value(), 1.0, 10.0)) throw DravelInputError("--ff value outside valid range 1.0-10.0");
  _hypar_ff_internal = static_cast<double>(_hyparfudgefactor.value());
  // Giving hyperparameters at all fixes them. Their number is not compared with the covariance
  // function here.
  _fixed_hpar = !_hypar.value().empty();
  if (_fixed_hpar) _hypar_internal = _hypar.value();
}

void DravelCommandLineOptions::validate_initialisation_and_run_settings(const PELVAR::volume<float>& ima, int N)
{
  // One row per registered volume (all of them unless only b0 or only diffusion-
  // weighted volumes are registered), holding at least the six movement parameters;
  // the slice-wise file has one row of six per slice group of each such volume.
  const bool subset = IsDiffusion() && (_diff._dwi_only.value() || _diff._b0_only.value());
  // The groups were made by validate_slice_to_volume at the latest, so _mbg is set here.
  const int G = static_cast<int>(_mbg->NGroups());
  // When just one kind of volume is registered, the number of rows is not compared with the number
  // of such volumes; N is then merely the upper limit.
  auto init_shape = [N, subset](const NEWMAT::Matrix& m) {
    return m.Nrows() > 0 && m.Ncols() >= 6 && (subset ? m.Nrows() <= N : m.Nrows() == N);
  };
  // Example: 64 volumes of 20 groups need 1280 rows. With a subset, any multiple of 20 up to 1280
  // is taken. The product is formed in long long so that it cannot overflow an int.
  auto init_s2v_shape = [N, G, subset](const NEWMAT::Matrix& m) {
    const long long rows = m.Nrows(), all = static_cast<long long>(N) * G;
    return rows > 0 && m.Ncols() == 6 && rows % G == 0 && (subset ? rows <= all : rows == all);
  };
  // The matrix is discarded: this call just makes sure that the file can be read and has the right
  // shape.
  if (given_nonempty(_init)) read_checked(_init.value(), "Error when attempting to read --init file " + _init.value(), init_shape);
  if (given_nonempty(_init_s2v)) {
    if (!given_nonempty(_init)) throw DravelInputError("--init_s2v can not be used without --init");
    read_checked(_init_s2v.value(), "Error when attempting to read --init_s2v file " + _init_s2v.value(), init_s2v_shape);
    if (_niter != 0) throw DravelInputError("--init_s2v does not make sense unless --niter=0");
  }
  if (given_nonempty(_init_mbs)) {
    PELVAR::volume<float> mbs(Utilities::NoOfThreads(0));
    read_header(mbs, "--init_mbs", _init_mbs.value());
    if (!PELVAR::samesize(ima, mbs, 3, true)) throw DravelInputError("--imain and --init_mbs images must have the same dimensions");
    // The file must hold one volume for each entry that a default MoveBySuscParam reports.
    if (static_cast<size_t>(mbs.tsize()) != MoveBySuscParam().size()) throw DravelInputError("--init_mbs has wrong number of volumes");
  }
  if (_with_outliers.value() && !_rep_ol.value())
    throw DravelInputError("--with_outliers does not make sense without also specifying --repol");
  if (_debug_tmp.value() < 0 || _debug_tmp.value() > 4) throw DravelInputError("--debug must be a value between 0 and 4");
  _debug = static_cast<unsigned int>(_debug_tmp.value());
  // Debugging without a list selects each volume, 0 to N-1. A list is read even at debug level 0,
  // so a malformed one is refused there too.
  if (_debug > 0 && !given_nonempty(_dbg_indx_str)) _dbg_indx = DebugIndexClass(0, static_cast<unsigned int>(N - 1));
  else if (given_nonempty(_dbg_indx_str)) {
    // Checked here: the list's own reader takes every piece as a number, so "abc" or
    // an empty piece would select volume 0.
    std::string::size_type start = 0;
    // Cut at the commas in the same way as parse_commaseparated_list, with each piece tested
    // instead of stored.
    const std::string& list = _dbg_indx_str.value();
    while (true) {
      const std::string::size_type comma = list.find(',', start);
      if (!is_index_text(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start)))
        throw DravelInputError("--dbgindx must be a comma-separated list of volume numbers");
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    _dbg_indx = DebugIndexClass(list);
  }
  // With no list at all Max() is 0, so the test passes.
  if (_dbg_indx.Max() > static_cast<unsigned int>(N - 1)) throw DravelInputError("--dbg_indx out of range");
  // Overrides what validate_mbs_and_hyperparameters took from --initrand, so it has to come after
  // that block.
  if (_debug > 0) _init_rand = true;
  // Tested before the count is adjusted below: a request for two threads is refused here, not
  // quietly reduced.
  if (BuildRunsOnOneCpuThread() && _nthr.value() > 1)
    throw DravelInputError("The version compiled for GPU can only use 1 CPU thread (i.e. --nthr=1)");
  {
    int n = _nthr.value();
    // May be 0 when the number of processors cannot be found out; then no upper limit applies.
    // With 16 processors a request for 64 becomes 16, and one for -3 becomes 1 on any machine.
    const unsigned int h = std::thread::hardware_concurrency();
    if (n < 1) n = 1;
    else if (h != 0 && static_cast<unsigned int>(n) > h) n = static_cast<int>(h);
    // Written back into the option itself, so later readers get the adjusted number. The text
    // record was composed earlier and shows the number as given.
    _nthr.set_T(n);
  }
  // Very verbose output implies verbose output, so code that asks for the latter alone still
  // prints.
  if (_very_verbose.value() && !_verbose.value()) _verbose.set_T(true);
}

void DravelCommandLineOptions::validate_sessions(int N)
{
  const bool d = IsDiffusion();
  // The file is compulsory for fMRI and optional for diffusion data. Without it each diffusion
  // volume belongs to session 1.
  if (!d || _diff._session.set()) {
    const std::string& sn = d ? _diff._session.value() : _fmri._session.value();
    const NEWMAT::Matrix sess = read_checked(sn, "Error when attempting to read --session file " + sn,
                                             [N](const NEWMAT::Matrix& m) { return is_list_of(m, 1, N); });
    // Fills _sessvec while it tests the values.
    if (!session_indicies_kosher(sess)) throw DravelInputError("Values in --session file seems dodgy");
  }
  else _sessvec = std::vector<unsigned int>(static_cast<size_t>(N), 1u);
}

// Checks the gradient tables against the volume count and against each other, then the words and
// combinations of the diffusion options. Words that select a second-level or long-EC model are
// stored as enum values; the others stay text and are translated by the accessors on each call.
void DravelCommandLineOptions::validate_diffusion_settings(int N)
{
  // Every volume is predicted from the others.
  if (N < 2)
    throw DravelInputError("--imain holds a single volume, but each volume is predicted from the others: at least two are needed");
  const std::string& vn = _diff._bvecs.value();
  NEWMAT::Matrix bvecs = read_checked(vn, "Error when attempting to read --bvecs file " + vn,
                                      [N, &vn](const NEWMAT::Matrix& m) { return lists_volumes(m, 3, N, "--bvecs", vn); });
  const std::string& bn = _diff._bvals.value();
  NEWMAT::Matrix bvals = read_checked(bn, "Error when attempting to read --bvals file " + bn,
                                      [N, &bn](const NEWMAT::Matrix& m) { return lists_volumes(m, 1, N, "--bvals", bn); });
  if (!_diff._bdeltas.value().empty()) {
    const std::string& dn = _diff._bdeltas.value();
    read_checked(dn, "Error when attempting to read --bdeltas file " + dn, [N](const NEWMAT::Matrix& m) {
      // Brings a column into the form of a row so that one loop serves both layouts.
      const NEWMAT::Matrix r = m.Nrows() > m.Ncols() ? NEWMAT::Matrix(m.t()) : m;
      if (r.Nrows() != 1 || r.Ncols() != N) return false;
      for (int i = 1; i <= N; i++) {
        const double v = r(1, i);
        // Accepts 1, -0.5 and 0, each to within 1e-4, so 0.5 is refused. The negated form refuses
        // NaN too.
        if (!(std::fabs(v - 1.0) < 1e-4 || std::fabs(v + 0.5) < 1e-4 || std::fabs(v) < 1e-4)) return false;
      }
      return true;
    });
  }
  if (!in_range(_diff._brange.value(), 0.0, 200.0)) throw DravelInputError("Invalid --brange parameter");
  // A volume with a b-value above the b-range is diffusion-weighted and needs a
  // direction: a zero vector would be normalised into NaN.
  if (bvals.Nrows() < bvals.Ncols()) bvals = bvals.t();
  // Three rows are taken as one vector per column. With exactly three volumes the table is 3 x 3
  // and its shape cannot tell, so it too is read as one vector per column.
  if (bvecs.Nrows() == 3) bvecs = bvecs.t();  // one row per volume
  int nweighted = 0;
  for (int i = 1; i <= N; i++) {
    const double b = bvals(i, 1);
    if (b < 0.0) throw DravelInputError("Negative b-value in --bvals file " + bn);
    // Squared length of the direction. A volume with b 0 may carry any vector; one with b above 0
    // but within the b-range may have a zero vector or one of unit length, where 0.99 to 1.01
    // counts as unit.
    const double ss = bvecs(i, 1) * bvecs(i, 1) + bvecs(i, 2) * bvecs(i, 2) + bvecs(i, 3) * bvecs(i, 3);
    // Strictly above: with --brange=50 a b-value of 50 is not weighted and 51 is.
    const bool weighted = b > static_cast<double>(_diff._brange.value());
    if (weighted && !(ss > 0.0))
      throw DravelInputError("Zero b-vector of a diffusion-weighted volume in --bvecs file " + vn);
    // Directions are normalised further on, so a wrong length would pass unseen; a
    // zero vector still marks a low-b volume.
    if ((weighted || (b > 0.0 && ss > 0.0)) && !(std::fabs(std::sqrt(ss) - 1.0) <= 0.01))
      throw DravelInputError("b-vector of volume " + std::to_string(i - 1) + " in --bvecs file " + vn +
                             " does not have unit length (within 1 %)");
    // Counted for the test after the loop, which refuses exactly one such volume. None at all is
    // accepted, and so is a single one if just the b0 volumes are registered.
    if (weighted) nweighted++;
  }
  if (nweighted == 1 && !_diff._b0_only.value())
    throw DravelInputError("--bvals gives a single diffusion-weighted volume, which cannot be predicted from the others: "
                           "at least two are needed");
  if (!one_of(_diff._resamp.value(), {"jac", "jac_nn", "lsr"})) throw DravelInputError("Invalid --resamp parameter");
  if (_diff._resamp.value() == "lsr" && _dont_mask_output.value())
    throw DravelInputError("You cannot combine --resamp=lsr with --dont_mask_output");
  if (!in_range(_diff._lsr_lambda.value(), 0.0, 1.0)) throw DravelInputError("--lsr_lambda value outside valid range");
  if (!one_of(_diff._flm.value(), {"movement", "linear", "quadratic", "cubic"})) throw DravelInputError("Invalid --flm parameter");
  _diff._slm = translate(_diff._slm_str.value(), second_level_models, "Invalid --slm parameter");
  if (!one_of(_diff._b0_flm.value(), {"movement", "linear", "quadratic"})) throw DravelInputError("Invalid --b0_flm parameter");
  _diff._b0_slm = translate(_diff._b0_slm_str.value(), second_level_models, "Invalid --b0_slm parameter");
  const std::string& lecm = _diff._long_ec_str.value();
  _diff._long_ec_model = translate(lecm, long_ec_models, "Invalid --lecm parameter");
  // Reads the slice groups made earlier. With a factor of 1 no two slices are acquired together,
  // so the data are not multi-band.
  if (_diff._long_ec_model != LongECModelType::None && _mbg->MBFactor() < 2)
    throw DravelInputError("--lecm can only be used for multi-band data");
  if (lecm == "none" && _diff._long_ec_dont_reest.value())
    throw DravelInputError("--lecm_dont_reest only makes sense together with --lecm");
  if (lecm == "none" && _diff._long_ec_sep_offs_move.value())
    throw DravelInputError("--lecm_sep_offs_move only makes sense together with --lecm");
  if (!one_of(_diff._ol_ss.value(), {"sw", "pooled"})) throw DravelInputError("--ol_ss must be \"sw\" (shell-wise) or \"pooled\"");
  if (!one_of(_diff._covfunc.value(), {"spheri", "expo", "old"})) throw DravelInputError("Invalid --covfunc parameter");
  _diff._rbvde_internal = _diff._rbvde.value();
  if (!one_of(_diff._offset_model.value(), {"linear", "linear_lag", "quadratic", "linear_lag_quadratic", "linear_lag_quadratic_lag"}))
    throw DravelInputError("Invalid --offset_model parameter");
  _diff._dont_sep_offs_move_internal = _diff._dont_sep_offs_move.value();
  if (_diff._dont_bonvo.value() && _diff._use_b0s_for_bonvo.value())
    throw DravelInputError("--dont_bonvo and --b0_bonvo cannot both be set");
  if (_diff._write_scatter_brain_predictions.value() && !IsSliceToVol())
    throw DravelInputError("--write_scatter_brain_predictions does not make sense without also specifying --mporder > 0");
  if (_diff._write_scatter_brain_predictions.value() && !_write_predictions.value())
    throw DravelInputError("--write_scatter_brain_predictions can only be used together with --write_predictions");
  if (_diff._dwi_only.value() && _diff._b0_only.value()) throw DravelInputError("--dwi_only and --b0_only cannot both be set");
  // Both kinds start as registered, and each of the two options switches off the other kind. As
  // giving both was refused above, at least one kind remains.
  _diff._rdwi = true;
  _diff._rb0 = true;
  if (_diff._dwi_only.value()) _diff._rb0 = false;
  else if (_diff._b0_only.value()) _diff._rdwi = false;
  // TestRotAngles pads the list to three angles, so up to three may be given.
  if (_diff._test_rot.set() && (_diff._test_rot.value().empty() || _diff._test_rot.value().size() > 3))
    throw DravelInputError("--test_rot must be one, two or three angles");
  if (!(_diff._rep_time.value() > 0.0f)) throw DravelInputError("--rep_time must be positive");
}

void DravelCommandLineOptions::validate_fmri_settings()
{
  if (!in_range(_fmri._rep_time.value(), 0.5, 10.0)) throw DravelInputError("--rep_time must be between 0.5 and 10 seconds");
  // Looked at only when given; the repetition time is always tested.
  if (_fmri._echo_time.set() && !in_range(_fmri._echo_time.value(), 10.0, 100.0))
    throw DravelInputError("--echo_time must be between 10 and 100 milliseconds");
}

// Makes _mbg from whichever of --mb, --slspec and --json was given, after checking that they do
// not conflict. Every failure becomes a DravelInputError.
void DravelCommandLineOptions::derive_slice_groups(const PELVAR::volume<float>& ima)
{
  // Two validation blocks call this, and the second call finds the groups made. The option tests
  // below thus run once, in whichever block comes first.
  if (_mbg) return;
  const int given = (_mb.set() ? 1 : 0) + (_slspec.set() ? 1 : 0) + (_json.set() ? 1 : 0);
  if (given > 1) throw DravelInputError("--mb, --slspec and --json mutually exclusive");
  // Tested whether or not --mb was given; this also guards the cast to unsigned in
  // read_slice_groups.
  if (_mb.value() < 1 || _mb.value() > 10) throw DravelInputError("--mb value outside valid range 1-10");
  // Compared directly: the absolute value of the most negative int does not exist.
  if (_diff._mb_offs.value() < -1 || _diff._mb_offs.value() > 1) throw DravelInputError("--mb_offs must be -1, 0 or 1");
  if (!_mb.set() && _diff._mb_offs.set()) throw DravelInputError("--mb_offs makes no sense without --mb");
  // Used when none of the three options is given: as many slices as the image has, with multi-band
  // factor 1 and no offset.
  MultiBandGroups mbg(static_cast<unsigned int>(ima.zsize()), 1, 0);
  if (given > 0) {
    try {
      // Opens files for --slspec and --json. Whatever std::exception that raises is turned into an
      // input error with the original message attached.
      mbg = read_slice_groups();
    } catch (const std::exception& e) {
      throw DravelInputError(std::string("Failed to decode valid multi-band structure. Exception thrown with message: ") + e.what());
    }
    // A slice file states its own number of slices, which need not be that of the image.
    if (static_cast<int64_t>(mbg.NSlices()) != ima.zsize())
      throw DravelInputError("Mismatch between no of slices in multi-band structure and in image file.");
  }
  // Stored last, so _mbg is set only after the groups have passed the test.
  _mbg = mbg;
}

bool DravelCommandLineOptions::indicies_kosher(NEWMAT::Matrix indx, NEWMAT::Matrix acqp) try
{
  // The arguments are taken by value, so turning the row into a column does not touch the caller's
  // matrix.
  if (indx.Nrows() < indx.Ncols()) indx = indx.t();
  _indvec.resize(static_cast<size_t>(indx.Nrows()));
  unsigned int max_indx = 0;
  for (int i = 1; i <= indx.Nrows(); i++) {
    const double v = indx(i, 1);
    // Rows of --acqp count from 1; test the value itself, before it becomes unsigned.
    if (!(v >= 1.0) || v > 4294967295.0) return false;
    // Whole numbers only: a row number written 1.0000001 is a damaged file.
    const double whole = std::trunc(v);
    if (whole != v) return false;
    // Stored as the file counts them, from 1, although the vector itself is indexed from 0.
    _indvec[static_cast<size_t>(i - 1)] = static_cast<unsigned int>(whole);
    max_indx = std::max(max_indx, _indvec[static_cast<size_t>(i - 1)]);
  }
  // Each row named must exist: with two rows in --acqp the entries 1 and 2 pass, while a single 3
  // refuses the file.
  return static_cast<unsigned int>(acqp.Nrows()) >= max_indx;
} DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::indicies_kosher(NEWMAT::Matrix, NEWMAT::Matrix)")

bool DravelCommandLineOptions::session_indicies_kosher(NEWMAT::Matrix indx) try
{
  if (indx.Nrows() < indx.Ncols()) indx = indx.t();
  _sessvec.resize(static_cast<size_t>(indx.Nrows()));
  std::vector<unsigned int> count;
  for (int i = 1; i <= indx.Nrows(); i++) {
    const double v = indx(i, 1);
    // Sessions count from 1; a value below (or one that no unsigned holds) is refused.
    if (!(v >= 1.0) || v > 1e6 || v != std::trunc(v)) return false;
    const unsigned int s = static_cast<unsigned int>(v);
    _sessvec[static_cast<size_t>(i - 1)] = s;
    // count[s - 1] is the number of volumes in session s and grows as higher numbers appear. The
    // limit of one million above bounds the size a damaged file could ask for.
    if (count.size() < s) count.resize(s, 0);
    count[s - 1]++;
  }
  // Starts at the highest session number accepted, a value that a count in use is expected to
  // undercut.
  unsigned int maxc = 0, minc = 1000000;
  double mean = 0.0;
  for (unsigned int c : count) {
    maxc = std::max(maxc, c);
    minc = std::min(minc, c);
    mean += c;
  }
  // No entries at all: refused before the division by the number of sessions.
  if (count.empty()) return false;
  mean /= static_cast<double>(count.size());
  // A gap in the numbering leaves a count of 0 and is refused. Otherwise the largest session may
  // have at most three times the volumes of the smallest: counts {3, 1} pass, {4, 1} do not.
  return minc != 0 && maxc <= 3 * minc && static_cast<double>(maxc) <= 6.0 * mean;
} DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::session_indicies_kosher(NEWMAT::Matrix)")

void DravelCommandLineOptions::set_shape_refs(const std::vector<int>& shape_refs, const std::vector<int>& shells,
                                              std::vector<double> shell_b_vals) try
{
  struct shape_ref_shell_pair {
    shape_ref_shell_pair(int ref, int shell) : _ref(ref), _shell(shell) {}
    int _ref;
    int _shell;
  };
  std::vector<shape_ref_shell_pair> pairs;
  // Stops at the shorter list, so neither is read past its end.
  for (size_t i = 0; i < shape_refs.size() && i < shells.size(); i++) pairs.emplace_back(shape_refs[i], shells[i]);
  // After sorting, pair k belongs to shell k, because the caller has made sure that each shell
  // occurs once. Just this makes shell_b_vals[k] the b-value of pair k.
  std::sort(pairs.begin(), pairs.end(), [](const shape_ref_shell_pair& a, const shape_ref_shell_pair& b) { return a._shell < b._shell; });
  size_t k = 0;
  // When the lowest shell is the b0 one, its reference is kept apart and the loop below starts at
  // 1. Example: references {40, 0, 20} in shells {2, 0, 1} with b-values {0, 1000, 2000} give b0
  // reference 0 and the shell references (20, 1000) and (40, 2000).
  if (!pairs.empty() && !shell_b_vals.empty() && DravelUtils::Isb0(DiffPara(shell_b_vals[0]))) {
    _diff._b0_shape_reference = pairs[0]._ref;
    k = 1;
  }
  // Emptied first so that a repeated call replaces the list and does not extend it.
  _diff._shell_shape_references.clear();
  for (; k < pairs.size() && k < shell_b_vals.size(); k++) _diff._shell_shape_references.emplace_back(pairs[k]._ref, shell_b_vals[k]);
  _shape_references_set = true;
} DRAVEL_CATCH("void DRAVEL::DravelCommandLineOptions::set_shape_refs(const std::vector<int> &, const std::vector<int> &, std::vector<double>)")

MultiBandGroups DravelCommandLineOptions::read_slice_groups() const try
{
  // The slice count for --mb comes from the mask, whose grid validate_inputs has found equal to
  // that of --imain.
  PELVAR::volume<float> mask(Utilities::NoOfThreads(0));
  PELVAR::read_volume_hdr_only(mask, _mask.value());
  // The order of these tests decides nothing: derive_slice_groups has refused more than one of the
  // options.
  if (_slspec.set()) return MultiBandGroups(_slspec.value());
  if (_json.set()) {
    JsonReader jr(_json.value());
    return MultiBandGroups(jr.SliceOrdering());
  }
  MultiBandGroups mbg(static_cast<unsigned int>(mask.zsize()), static_cast<unsigned int>(_mb.value()), _diff._mb_offs.value());
  if (IsDiffusion() && given_nonempty(_diff._slorder)) mbg.SetTemporalOrder(get_slorder(_diff._slorder.value(), mbg.NGroups()));
  return mbg;
} DRAVEL_CATCH("DRAVEL::MultiBandGroups DRAVEL::DravelCommandLineOptions::read_slice_groups() const")

MultiBandGroups DravelCommandLineOptions::MultiBand() const try
{
  // The groups exist only once validation has derived them. The caller gets a copy, so changing it
  // does not affect the stored groups.
  if (!_mbg) throw DravelException("DravelCommandLineOptions::MultiBand: slice groups not derived");
  return *_mbg;
} DRAVEL_CATCH("DRAVEL::MultiBandGroups DRAVEL::DravelCommandLineOptions::MultiBand() const")

std::vector<unsigned int> DravelCommandLineOptions::get_slorder(const std::string& fname, unsigned int ngrp) const try
{
  std::vector<unsigned int> rval(ngrp);
  try {
    NEWMAT::Matrix m = ORVIK::read_ascii_matrix(fname);
    if (m.Nrows() < m.Ncols()) m = m.t();
    if (m.Nrows() != static_cast<int>(ngrp) || m.Ncols() != 1) throw std::runtime_error("size");
    for (unsigned int i = 0; i < ngrp; i++) {
      const double v = m(static_cast<int>(i) + 1, 1);
      if (!(v >= 0.0 && v <= static_cast<double>(ngrp) - 1.0)) throw std::runtime_error("range");
      rval[i] = static_cast<unsigned int>(v);
    }
  } catch (...) {
    throw DravelException("Error when attempting to read --slorder file " + fname);
  }
  return rval;
} DRAVEL_CATCH("std::vector<unsigned int> DRAVEL::DravelCommandLineOptions::get_slorder(const std::string &, unsigned int) const")

void DravelCommandLineOptions::SetNIterAndFWHM(unsigned int niter, const std::vector<float>& fwhm) try
{
  // The same size rule as for the command line, but raised as a DravelException since the caller
  // is code. It is tested before anything is stored, so a refused call leaves the earlier settings
  // in place.
  if (fwhm.size() != 1 && fwhm.size() != niter)
    throw DravelException("DravelCommandLineOptions::SetNIterAndFWHM: mismatch between niter and fwhm");
  _niter = niter;
  // Expands a single width: niter 3 with {5} gives {5, 5, 5}.
  _fwhm = fwhm.size() == niter ? fwhm : std::vector<float>(niter, fwhm[0]);
} DRAVEL_CATCH("void DRAVEL::DravelCommandLineOptions::SetNIterAndFWHM(unsigned int, const std::vector<float> &)")

void DravelCommandLineOptions::SetS2VParam(unsigned int order, float lambda, float fwhm, unsigned int niter) try
{
  // Replaces the schedule by one with a single order. The S2VParam constructor tests the values
  // and throws before the assignment, so a bad call keeps the old schedule.
  _s2vparam = S2VParam(std::vector<int>{static_cast<int>(order)}, std::vector<float>{lambda},
                       std::vector<float>{fwhm}, std::vector<int>{static_cast<int>(niter)});
} DRAVEL_CATCH("void DRAVEL::DravelCommandLineOptions::SetS2VParam(unsigned int, float, float, unsigned int)")

// ---------------------------------------------------------------- accessors

float DravelCommandLineOptions::FWHM(unsigned int iter) const try
{
  // A single width answers for any iter, without a range test. After --niter=0 the list is empty
  // and each call throws.
  if (_fwhm.size() == 1) return _fwhm[0];
  if (iter >= _fwhm.size()) throw DravelException("DravelCommandLineOptions::FWHM: iter out of range");
  return _fwhm[iter];
} DRAVEL_CATCH("float DRAVEL::DravelCommandLineOptions::FWHM(unsigned int) const")

NEWMAT::ColumnVector DravelCommandLineOptions::HyperParValues() const try
{
  // NEWMAT vectors count from 1, the stored list from 0, hence the shift by one in the loop.
  NEWMAT::ColumnVector v(static_cast<int>(_hypar_internal.size()));
  for (size_t i = 0; i < _hypar_internal.size(); i++) v(static_cast<int>(i) + 1) = static_cast<double>(_hypar_internal[i]);
  return v;
} DRAVEL_CATCH("NEWMAT::ColumnVector DRAVEL::DravelCommandLineOptions::HyperParValues() const")

void DravelCommandLineOptions::SetHyperParValues(const NEWMAT::ColumnVector& v) try
{
  // Values are kept as float, so a double such as 0.1 comes back from HyperParValues rounded to
  // float precision.
  _hypar_internal.resize(static_cast<size_t>(v.Nrows()));
  for (int i = 0; i < v.Nrows(); i++) _hypar_internal[static_cast<size_t>(i)] = static_cast<float>(v(i + 1));
  // Values set by hand count as fixed, as do those given on the command line.
  SetHyperParFixed(true);
} DRAVEL_CATCH("void DRAVEL::DravelCommandLineOptions::SetHyperParValues(const NEWMAT::ColumnVector &)")

std::pair<int, double> DravelCommandLineOptions::ShellShapeReference(unsigned int i) const try
{
  // There are no shells in fMRI, so the pair holds placeholders and i is not looked at.
  if (IsfMRI()) return std::make_pair(-1, -999.0);
  // Counts the shells without the b0 one, whose reference set_shape_refs stores separately: index
  // 0 is the lowest diffusion-weighted shell.
  if (i >= _diff._shell_shape_references.size())
    throw DravelException("DravelCommandLineOptions::ShellShapeReference: Index out of bounds");
  return std::make_pair(_diff._shell_shape_references[i]._indx, _diff._shell_shape_references[i]._b_val);
} DRAVEL_CATCH("std::pair<int, double> DRAVEL::DravelCommandLineOptions::ShellShapeReference(unsigned int) const")

std::vector<float> DravelCommandLineOptions::TestRotAngles() const try
{
  // Works on a copy, so the option keeps the angles as given. Missing angles become 0: {5} gives
  // {5, 0, 0}.
  std::vector<float> a = _diff._test_rot.value();
  while (a.size() < 3) a.push_back(0.0f);
  return a;
} DRAVEL_CATCH("std::vector<float> DRAVEL::DravelCommandLineOptions::TestRotAngles() const")

PolationPara DravelCommandLineOptions::PolationParameters() const try
{
  const PELVAR::interpolation ip = InterpolationMethod();
  const PELVAR::extrapolation ep = ExtrapolationMethod();
  const bool evip = ExtrapolationValidInPE();
  const PELVAR::interpolation s2v = S2VInterpolationMethod();
  return PolationPara(ip, ep, evip, s2v, 0.005);
} DRAVEL_CATCH("DRAVEL::PolationPara DRAVEL::DravelCommandLineOptions::PolationParameters() const")

FinalResamplingType DravelCommandLineOptions::ResamplingMethod() const try
{
  if (IsfMRI()) return FinalResamplingType::Jac;
  const std::string& s = _diff._resamp.value();
  if (s == "jac") return FinalResamplingType::Jac;
  if (s == "jac_nn") return FinalResamplingType::Jac_NN;
  if (s == "lsr") return FinalResamplingType::LSR;
  // Not reached after validation, which accepts exactly the words above. A new word has to be
  // added both there and here, or it would pass validation and come out as Unknown; the same holds
  // for the other accessors of this form.
  return FinalResamplingType::Unknown;
} DRAVEL_CATCH("DRAVEL::FinalResamplingType DRAVEL::DravelCommandLineOptions::ResamplingMethod() const")

CovarianceFunctionType DravelCommandLineOptions::CovarianceFunction() const try
{
  if (IsfMRI()) return _fmri._covfunc.value() == "sqexp" ? CovarianceFunctionType::SquaredExponential : CovarianceFunctionType::Unknown;
  const std::string& s = _diff._covfunc.value();
  if (s == "spheri") return CovarianceFunctionType::NewSpherical;
  if (s == "expo") return CovarianceFunctionType::Exponential;
  if (s == "old") return CovarianceFunctionType::Spherical;
  return CovarianceFunctionType::Unknown;
} DRAVEL_CATCH("DRAVEL::CovarianceFunctionType DRAVEL::DravelCommandLineOptions::CovarianceFunction() const")

HyParCostFunctionType DravelCommandLineOptions::HyParCostFunction() const try
{
  const std::string& s = _hyparcostfunc.value();
  if (s == "MML") return HyParCostFunctionType::MML;
  if (s == "CV") return HyParCostFunctionType::CV;
  if (s == "GPP") return HyParCostFunctionType::GPP;
  if (s == "CC") return HyParCostFunctionType::CC;
  // The accepted words are those listed in validate_mbs_and_hyperparameters.
  return HyParCostFunctionType::Unknown;
} DRAVEL_CATCH("DRAVEL::HyParCostFunctionType DRAVEL::DravelCommandLineOptions::HyParCostFunction() const")

ECModelType DravelCommandLineOptions::FirstLevelModel() const try
{
  // The same answer as the word "movement" gives for diffusion data: no eddy-current model.
  if (IsfMRI()) return ECModelType::NoEC;
  const std::string& s = _diff._flm.value();
  if (s == "movement") return ECModelType::NoEC;
  if (s == "linear") return ECModelType::Linear;
  if (s == "quadratic") return ECModelType::Quadratic;
  if (s == "cubic") return ECModelType::Cubic;
  return ECModelType::Unknown;
} DRAVEL_CATCH("DRAVEL::ECModelType DRAVEL::DravelCommandLineOptions::FirstLevelModel() const")

ECModelType DravelCommandLineOptions::b0_FirstLevelModel() const try
{
  if (IsfMRI()) return ECModelType::NoEC;
  const std::string& s = _diff._b0_flm.value();
  if (s == "movement") return ECModelType::NoEC;
  if (s == "linear") return ECModelType::Linear;
  if (s == "quadratic") return ECModelType::Quadratic;
  // "cubic" is missing on purpose: validation takes it for --flm but refuses it for --b0_flm.
  return ECModelType::Unknown;
} DRAVEL_CATCH("DRAVEL::ECModelType DRAVEL::DravelCommandLineOptions::b0_FirstLevelModel() const")

OffsetModelType DravelCommandLineOptions::OffsetModel() const try
{
  if (IsfMRI()) return OffsetModelType::Unknown;
  const std::string& s = _diff._offset_model.value();
  if (s == "linear") return OffsetModelType::Linear;
  if (s == "linear_lag") return OffsetModelType::LinearPlusLag;
  if (s == "quadratic") return OffsetModelType::Quadratic;
  if (s == "linear_lag_quadratic") return OffsetModelType::QuadraticPlusLinearLag;
  if (s == "linear_lag_quadratic_lag") return OffsetModelType::QuadraticPlusLag;
  return OffsetModelType::Unknown;
} DRAVEL_CATCH("DRAVEL::OffsetModelType DRAVEL::DravelCommandLineOptions::OffsetModel() const")

OLSumStats DravelCommandLineOptions::OLSummaryStatistics() const try
{
  if (IsfMRI()) return OLSumStats::Unknown;
  const std::string& s = _diff._ol_ss.value();
  if (s == "sw") return OLSumStats::ShellWise;
  if (s == "pooled") return OLSumStats::Pooled;
  return OLSumStats::Unknown;
} DRAVEL_CATCH("DRAVEL::OLSumStats DRAVEL::DravelCommandLineOptions::OLSummaryStatistics() const")

::DRAVEL::OLType DravelCommandLineOptions::OLType() const try
{
  const std::string& s = _ol_type.value();
  if (s == "sw") return ::DRAVEL::OLType::SliceWise;
  if (s == "gw") return ::DRAVEL::OLType::GroupWise;
  // Stands for "both", the one word left after validation; unlike its neighbours this accessor has
  // no Unknown to return.
  return ::DRAVEL::OLType::Both;
} DRAVEL_CATCH("DRAVEL::OLType DRAVEL::DravelCommandLineOptions::OLType() const")

PELVAR::interpolation DravelCommandLineOptions::InterpolationMethod() const try
{
  const std::string& s = _interp.value();
  if (s == "spline") return PELVAR::spline;
  if (s == "trilinear") return PELVAR::trilinear;
  // Throws where the accessors for DRAVEL's own types return Unknown.
  throw DravelException("DravelCommandLineOptions::InterpolationMethod: Invalid interpolation option.");
} DRAVEL_CATCH("PELVAR::interpolation DRAVEL::DravelCommandLineOptions::InterpolationMethod() const")

PELVAR::extrapolation DravelCommandLineOptions::ExtrapolationMethod() const try
{
  const std::string& s = _extrap.value();
  if (s == "periodic") return PELVAR::periodic;
  if (s == "mirror") return PELVAR::mirror;
  throw DravelException("DravelCommandLineOptions::ExtrapolationMethod: Invalid extrapolation option.");
} DRAVEL_CATCH("PELVAR::extrapolation DRAVEL::DravelCommandLineOptions::ExtrapolationMethod() const")

PELVAR::interpolation DravelCommandLineOptions::S2VInterpolationMethod() const try
{
  const std::string& s = _s2v_interp.value();
  if (s == "spline") return PELVAR::spline;
  if (s == "trilinear") return PELVAR::trilinear;
  throw DravelException("DravelCommandLineOptions::S2VInterpolationMethod: Invalid interpolation option.");
} DRAVEL_CATCH("PELVAR::interpolation DRAVEL::DravelCommandLineOptions::S2VInterpolationMethod() const")

std::string DravelCommandLineOptions::LongECModelString() const try
{
  // There is no default case, so that a compiler can warn when an enumerator has no text. The
  // throw after the switch catches a value that matches none of them.
  switch (LongECModel()) {
  case LongECModelType::None: return "No modelling of long EC";
  case LongECModelType::Individual: return "Modelling weight for each MB-group of each volume separately.";
  case LongECModelType::Joint: return "Modelling weight for each MB-group pooled across all volumes.";
  case LongECModelType::IndividualTimeConstant: return "Modelling a separate time constant for each volume.";
  case LongECModelType::JointTimeConstant: return "Modelling a single time constant across all volumes.";
  }
  throw DravelException("DravelCommandLineOptions::LongECModelString: Unknown model type.");
} DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::LongECModelString() const")

} // namespace DRAVEL
