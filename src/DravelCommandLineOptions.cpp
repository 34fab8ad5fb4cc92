#include "DravelCommandLineOptions.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

namespace DRAVEL {

// ---------------------------------------------------------------- S2VParam

S2VParam::S2VParam() try : _order(1, 0), _lambda(1, 0.0f), _fwhm(1, 0.0f), _niter(1, 0)
{
} DRAVEL_CATCH("DRAVEL::S2VParam::S2VParam()")

S2VParam::S2VParam(const std::vector<int>& order, const std::vector<float>& lambda,
                   const std::vector<float>& fwhm, const std::vector<int>& niter) try
  : _order(order), _lambda(lambda), _fwhm(fwhm), _niter(niter)
{
  if (_lambda.size() != _order.size()) throw DravelException("Size of --s2v_lambda must match size of --mporder");
  if (_niter.size() != _order.size()) throw DravelException("Size of --s2v_niter must match size of --mporder");
  if (_fwhm.size() != 1 && _fwhm.size() != total_niter()) throw DravelException("--s2v_fwhm value must be given once or once per iteration");
  if (total_niter() > 100) throw DravelException("You have asked for more than 100 slice-to-volume iterations. Seriously?");
  for (float f : _fwhm) {
    if (static_cast<double>(f) < 0.0 || static_cast<double>(f) > 20.0) throw DravelException("--s2v_fwhm value outside valid range 0-20mm");
  }
} DRAVEL_CATCH("DRAVEL::S2VParam::S2VParam(const std::vector<int> &, const std::vector<float> &, const std::vector<float> &, const std::vector<int> &)")

unsigned int S2VParam::NOrder() const
{
  if (_order.size() > 1) return static_cast<unsigned int>(_order.size());
  // An empty schedule has no entries (rather than reading an order that is not there).
  if (_order.empty()) return 0;
  return _order[0] > 0 ? 1 : 0;
}

unsigned int S2VParam::Order(unsigned int oi) const try
{
  if (oi >= _order.size()) throw DravelException("S2VParam::Order: oi out of range");
  return static_cast<unsigned int>(_order[oi]);
} DRAVEL_CATCH("unsigned int DRAVEL::S2VParam::Order(unsigned int) const")

std::vector<unsigned int> S2VParam::Order() const try
{
  std::vector<unsigned int> rval(_order.size());
  for (unsigned int i = 0; i < _order.size(); i++) rval[i] = static_cast<unsigned int>(_order[i]);
  return rval;
} DRAVEL_CATCH("std::vector<unsigned int> DRAVEL::S2VParam::Order() const")

unsigned int S2VParam::NIter(unsigned int oi) const try
{
  if (oi >= _niter.size()) throw DravelException("S2VParam::NIter: oi out of range");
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
  if (oi >= NOrder()) throw DravelException("S2VParam::FWHM: oi out of range");
  if (iter >= NIter(oi)) throw DravelException("S2VParam::FWHM: iter out of range");
  if (_fwhm.size() == 1) return _fwhm[0];
  unsigned int start = 0;
  for (unsigned int i = 0; i < oi; i++) start += NIter(i);
  return _fwhm[start + iter];
} DRAVEL_CATCH("float DRAVEL::S2VParam::FWHM(unsigned int, unsigned int) const")

std::vector<float> S2VParam::FWHM(unsigned int oi) const try
{
  if (oi >= NOrder()) throw DravelException("S2VParam::FWHM: oi out of range");
  if (_fwhm.size() == 1) return std::vector<float>(NIter(oi), _fwhm[0]);
  unsigned int start = 0;
  for (unsigned int i = 0; i < oi; i++) start += NIter(i);
  return std::vector<float>(_fwhm.begin() + start, _fwhm.begin() + start + NIter(oi));
} DRAVEL_CATCH("std::vector<float> DRAVEL::S2VParam::FWHM(unsigned int) const")

unsigned int S2VParam::total_niter() const
{
  unsigned int n = 0;
  for (int i : _niter) n += static_cast<unsigned int>(i);
  return n;
}

// ---------------------------------------------------------------- DebugIndexClass

DebugIndexClass::DebugIndexClass(const std::string& indx_str) try
{
  _indx = parse_commaseparated_numbers(indx_str);
} DRAVEL_CATCH("DRAVEL::DebugIndexClass::DebugIndexClass(const std::string &)")

DebugIndexClass::DebugIndexClass(unsigned int first, unsigned int last) try
{
  // 64-bit counter so that last == UINT_MAX cannot loop for ever.
  for (unsigned long long i = first; i <= last; i++) _indx.push_back(static_cast<unsigned int>(i));
} DRAVEL_CATCH("DRAVEL::DebugIndexClass::DebugIndexClass(unsigned int, unsigned int)")

unsigned int DebugIndexClass::Max() const try
{
  unsigned int m = 0;
  for (unsigned int i : _indx) m = max(m, i);
  return m;
} DRAVEL_CATCH("unsigned int DRAVEL::DebugIndexClass::Max() const")

std::vector<std::string> DebugIndexClass::parse_commaseparated_list(const std::string& list) const try
{
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  while (true) {
    const std::string::size_type comma = list.find(',', start);
    if (comma == std::string::npos) { pieces.push_back(list.substr(start)); break; }
    pieces.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return pieces;
} DRAVEL_CATCH("std::vector<std::string> DRAVEL::DebugIndexClass::parse_commaseparated_list(const std::string &) const")

std::vector<unsigned int> DebugIndexClass::parse_commaseparated_numbers(const std::string& list) const try
{
  const std::vector<std::string> pieces = parse_commaseparated_list(list);
  std::vector<unsigned int> numbers;
  for (const std::string& p : pieces) {
    // As atoi reads it, but a number beyond the range of int saturates instead
    // of being undefined.
    long v = std::strtol(p.c_str(), nullptr, 10);
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    numbers.push_back(static_cast<unsigned int>(static_cast<int>(v)));
  }
  return numbers;
} DRAVEL_CATCH("std::vector<unsigned int> DRAVEL::DebugIndexClass::parse_commaseparated_numbers(const std::string &) const")

// ---------------------------------------------------------------- DravelCommandLineOptions

DravelCommandLineOptions::DravelCommandLineOptions(int argc, char* argv[]) try
{
  try {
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
      throw DravelInputError("fMRI functionality is currently disabled awaiting more testing");
    }
    else if (std::string(argv[1]) != "diffusion") {
      std::cout << std::endl;
      std::cout << "Warning: In a future release the first argument will have to be \"diffusion\" when using dravel on diffusion data, i.e." << std::endl;
      std::cout << "dravel diffusion --imain='my_ima' --acqp='my_acqp' ..." << std::endl;
      std::cout << std::endl;
    }
    do_initial_parsing(argc, argv);
    // The checks of the given values and the derived settings follow here.
  }
  catch (const DravelInputError& e) {
    std::cout << e.what() << std::endl;
    std::cout << "Terminating program" << std::endl;
    std::exit(EXIT_FAILURE);
  }
} DRAVEL_CATCH("DRAVEL::DravelCommandLineOptions::DravelCommandLineOptions(int, char **)")

void DravelCommandLineOptions::register_options(Utilities::OptionParser& p)
{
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
  if (d) {
    p.add(_diff._sep_offs_move); p.add(_diff._bonvo); p.add(_diff._rms); p.add(_diff._mb_offs);
    p.add(_diff._slorder);
  }
}

namespace {

bool is_mode_word(const char* word)
{
  std::string w(word);
  for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return w == "fmri" || w == "diffusion";
}

// Opens name for writing (replacing an earlier file) and hands the stream to
// write; any failure to open or write is reported and raised.
template <class F>
void write_record(const std::string& name, F write)
{
  std::ofstream out;
  out.exceptions(std::ofstream::failbit | std::ofstream::badbit);
  try {
    errno = 0;
    out.open(name, std::ios::out | std::ios::trunc);
    write(out);
    out.close();
  }
  catch (const std::ios_base::failure& e) {
    const std::string why = errno != 0 ? std::string(std::strerror(errno)) : std::string(e.what());
    std::cout << "Writing file " << name << " failed with message " << why << std::endl;
    throw DravelException("DravelCommandLineOptions::do_initial_parsing: Writing file failed. Likely misspecification of --out");
  }
}

} // namespace

void DravelCommandLineOptions::do_initial_parsing(int argc, char* argv[]) try
{
  Utilities::OptionParser options(_title, _examples);
  try {
    register_options(options);

    // The mode word is not an option: parse a copy of the arguments without it.
    std::vector<std::string> copies;
    std::vector<char*> shortened;
    int pargc = argc;
    char** pargv = argv;
    if (argc > 1 && is_mode_word(argv[1])) {
      copies.push_back(argv[0]);
      for (int i = 2; i < argc; i++) copies.push_back(argv[i]);
      for (std::string& s : copies) shortened.push_back(&s[0]);
      shortened.push_back(nullptr);
      pargc = argc - 1;
      pargv = shortened.data();
    }

    const unsigned int done = options.parse_command_line(static_cast<unsigned int>(pargc), pargv, 0, false);
    if (done < static_cast<unsigned int>(pargc)) {
      for (int i = static_cast<int>(done); i < pargc; i++) std::cerr << "Unknown input: " << pargv[i] << std::endl;
      std::exit(EXIT_FAILURE);
    }

    if (_help.value() || !options.check_compulsory_arguments(true)) {
      options.usage();
      std::exit(EXIT_FAILURE);
    }
  }
  catch (const Utilities::X_OptionError& e) {
    options.usage();
    std::cerr << std::endl << e.what() << std::endl;
    std::exit(EXIT_FAILURE);
  }

  write_record(_out.value() + ".dravel_command_txt", [&](std::ofstream& os) {
    os << argv[0];
    for (int i = 1; i < argc; i++) os << " " << argv[i];
    os << std::endl;
  });
  write_record(_out.value() + ".dravel_values_of_all_input_parameters", [&](std::ofstream& os) {
    Utilities::detailed_output(os);
    os << "This file contains values (including defaults) for all input parameters to dravel." << std::endl;
    os << options << std::endl;
  });
} DRAVEL_CATCH("void DRAVEL::DravelCommandLineOptions::do_initial_parsing(int, char **)")

} // namespace DRAVEL
