// The settings of a run: every command-line option, the mode (diffusion or fMRI),
// the record of the command line next to the output, and the small value classes
// that hold the slice-to-volume schedule and the volumes chosen for debug output.
#ifndef DravelCommandLineOptions_h
#define DravelCommandLineOptions_h

#include <exception>
#include <string>
#include <vector>

#include "DravelException.h"
#include "DravelHelperClasses.h"
#include "utils/options.h"

namespace DRAVEL {

// Invalid command-line input. Caught inside the settings constructor, which prints
// the text and ends the run.
class DravelInputError : public std::exception
{
public:
  explicit DravelInputError(const std::string& msg) noexcept : m_msg(std::string("DravelInputError:  ") + msg) {}
  virtual ~DravelInputError() noexcept {}
  virtual const char* what() const noexcept { return m_msg.c_str(); }
private:
  std::string m_msg;
};

// The slice-to-volume schedule: one entry per movement-model order, each with its
// regularisation weight, iteration count and one smoothing FWHM per iteration
// (or a single FWHM shared by every iteration of every entry).
class S2VParam
{
public:
  S2VParam();
  S2VParam(const std::vector<int>& order, const std::vector<float>& lambda,
           const std::vector<float>& fwhm, const std::vector<int>& niter);
  // Number of entries; a single entry counts only when its order is above 0.
  unsigned int NOrder() const;
  unsigned int Order(unsigned int oi) const;
  std::vector<unsigned int> Order() const;
  unsigned int NIter(unsigned int oi) const;
  double Lambda(unsigned int oi) const;
  std::vector<double> Lambda() const;
  float FWHM(unsigned int oi, unsigned int iter) const;
  std::vector<float> FWHM(unsigned int oi) const;
private:
  unsigned int total_niter() const;

  std::vector<int> _order;
  std::vector<float> _lambda;
  std::vector<float> _fwhm;
  std::vector<int> _niter;
};

// The (0-based) volume indices that get diagnostic output, in the order given.
class DebugIndexClass
{
public:
  DebugIndexClass() {}
  // Comma-separated numbers; each piece is read as atoi would (an empty piece is 0).
  explicit DebugIndexClass(const std::string& indx_str);
  // first, first+1, ..., last.
  DebugIndexClass(unsigned int first, unsigned int last);
  bool IsAmongIndicies(unsigned int indx) const
  {
    for (unsigned int i : _indx) if (i == indx) return true;
    return false;
  }
  unsigned int Max() const;
  const std::vector<unsigned int>& GetIndicies() const { return _indx; }
private:
  std::vector<std::string> parse_commaseparated_list(const std::string& list) const;
  std::vector<unsigned int> parse_commaseparated_numbers(const std::string& list) const;
  unsigned int max(unsigned int a, unsigned int b) const { return a > b ? a : b; }

  std::vector<unsigned int> _indx;
};

class DravelCommandLineOptions
{
public:
  // Builds, parses and records the settings. Invalid input, --help and usage
  // errors end the process with exit status 1.
  DravelCommandLineOptions(int argc, char* argv[]);

  bool IsfMRI() const { return _is_fmri; }
  bool IsDiffusion() const { return !_is_fmri; }

private:
  void do_initial_parsing(int argc, char* argv[]);
  // Hands the options of the current mode to the parser, in listing order.
  void register_options(Utilities::OptionParser& parser);

  std::string _title{"dravel"};
  std::string _examples{"dravel --monsoon"};

  // Common group.
  Utilities::Option<std::string> _imain{"--imain", std::string(""), "\tFile containing all the images to estimate distortions for", true, Utilities::requires_argument};
  Utilities::Option<std::string> _mask{"--mask", std::string(""), "\tMask to indicate brain", true, Utilities::requires_argument};
  Utilities::Option<std::string> _acqp{"--acqp", std::string(""), "\tFile containing acquisition parameters", true, Utilities::requires_argument};
  Utilities::Option<std::string> _index{"--index", std::string(""), "\tFile containing indices for all volumes in --imain into --acqp and --sarnet", true, Utilities::requires_argument};
  Utilities::Option<std::string> _out{"--out", std::string(""), "\tBasename for output", true, Utilities::requires_argument};
  Utilities::Option<std::string> _sarnet{"--sarnet", std::string(""), "\tBase name for output files from sarnet", false, Utilities::requires_argument};
  Utilities::Option<std::string> _field{"--field", std::string(""), "\tName of file with susceptibility field (in Hz)", false, Utilities::requires_argument};
  Utilities::Option<std::string> _field_mat{"--field_mat", std::string(""), "Name of rigid body transform for susceptibility field", false, Utilities::requires_argument};
  Utilities::Option<int> _niter_tmp{"--niter", 5, "\tNumber of iterations (default 5)", false, Utilities::requires_argument};
  Utilities::Option<std::vector<float>> _fwhm_tmp{"--fwhm", std::vector<float>{0.0f}, "\tFWHM for conditioning filter when estimating the parameters (default 0)", false, Utilities::requires_argument};
  Utilities::QorinOption<int> _ref_scan_no{"--ref_scan_no", 0, "Zero-offset # of ref (for location) volume (default 0)", false, Utilities::requires_argument};
  Utilities::Option<std::vector<int>> _shape_ref_scan_nos{"--shape_ref_scan_nos", std::vector<int>{}, "Zero-offset #s of refs (for shape) volumes", false, Utilities::requires_argument};
  Utilities::Option<std::string> _interp{"--interp", std::string("spline"), "Interpolation model for estimation step (spline/trilinear, default spline)", false, Utilities::requires_argument};
  Utilities::QorinOption<std::string> _extrap{"--extrap", std::string("periodic"), "Extrapolation model for estimation step (periodic/mirror, default periodic)", false, Utilities::requires_argument};
  Utilities::QorinOption<bool> _epvalid{"--epvalid", false, "Indicates that extrapolation is valid in EP direction (default false)", false, Utilities::no_argument};
  Utilities::Option<bool> _rep_ol{"--repol", false, "\tDetect and replace outlier slices (default false))", false, Utilities::no_argument};
  Utilities::Option<float> _ol_nstd{"--ol_nstd", 4.0f, "Number of std off to qualify as outlier (default 4)", false, Utilities::requires_argument};
  Utilities::Option<int> _ol_nvox{"--ol_nvox", 250, "Min # of voxels in a slice for inclusion in outlier detection (default 250)", false, Utilities::requires_argument};
  Utilities::QorinOption<int> _ol_ec{"--ol_ec", 1, "\tError type (1 or 2) to keep constant for outlier detection (default 1)", false, Utilities::requires_argument};
  Utilities::Option<std::string> _ol_type{"--ol_type", std::string("sw"), "Type of outliers, slicewise (sw), groupwise (gw) or both (both). (default sw)", false, Utilities::requires_argument};
  Utilities::QorinOption<float> _ol_jacut{"--ol_jacut", 3.0f, "Upper threshold for Jacobian outlier detection mask (default 3)", false, Utilities::requires_argument};
  Utilities::Option<int> _mb{"--mb", 1, "\tMulti-band factor", false, Utilities::requires_argument};
  Utilities::Option<std::string> _slspec{"--slspec", std::string(""), "Name of text file completely specifying slice/group acuistion. N.B. --slspec and --json are mutually exclusive.", false, Utilities::requires_argument};
  Utilities::Option<std::string> _json{"--json", std::string(""), "\tName of .json text file with information about slice timing. N.B. --json and --slspec are mutually exclusive.", false, Utilities::requires_argument};
  Utilities::Option<std::vector<int>> _mp_order{"--mporder", std::vector<int>{0}, "Order of slice-to-vol movement model (default 0, i.e. vol-to-vol", false, Utilities::requires_argument};
  Utilities::Option<std::vector<float>> _s2v_lambda{"--s2v_lambda", std::vector<float>{1.0f}, "Regularisation weight for slice-to-vol movement. (default 1, reasonable range 1--10", false, Utilities::requires_argument};
  Utilities::Option<std::vector<int>> _s2v_niter{"--s2v_niter", std::vector<int>{5}, "Number of iterations for slice-to-vol (default 5)", false, Utilities::requires_argument};
  Utilities::QorinOption<std::vector<float>> _s2v_fwhm{"--s2v_fwhm", std::vector<float>{0.0f}, "FWHM for conditioning filter when estimating slice-to-vol parameters (default 0)", false, Utilities::requires_argument};
  Utilities::Option<std::string> _s2v_interp{"--s2v_interp", std::string("trilinear"), "Slice-to-vol interpolation model for estimation step (spline/trilinear, default trilinear)", false, Utilities::requires_argument};
  Utilities::Option<bool> _estimate_mbs{"--estimate_move_by_susceptibility", false, "Estimate how susceptibility field changes with subject movement (default false)", false, Utilities::no_argument};
  Utilities::Option<int> _mbs_niter{"--mbs_niter", 10, "Number of iterations for MBS estimation (default 10)", false, Utilities::requires_argument};
  Utilities::Option<float> _mbs_lambda{"--mbs_lambda", 10.0f, "Weighting of regularisation for MBS estimation (default 10)", false, Utilities::requires_argument};
  Utilities::Option<float> _mbs_ksp{"--mbs_ksp", 10.0f, "Knot-spacing for MBS field estimation (default 10mm)", false, Utilities::requires_argument};
  Utilities::QorinOption<std::string> _hyparcostfunc{"--hpcf", std::string("CV"), "\tCost-function for GP hyperparameters (MML/CV/GPP/CC, default CV)", false, Utilities::requires_argument};
  Utilities::Option<int> _nvoxhp{"--nvoxhp", 1000, "# of voxels used to estimate the hyperparameters (default 1000)", false, Utilities::requires_argument};
  Utilities::Option<int> _initrand{"--initrand", 0, "Seeds rand for when selecting voxels (default 0=no seeding)", false, Utilities::optional_argument};
  Utilities::Option<float> _hyparfudgefactor{"--ff", 10.0f, "\tFudge factor for hyperparameter error variance (default 10.0)", false, Utilities::requires_argument};
  Utilities::QorinOption<std::vector<float>> _hypar{"--hypar", std::vector<float>{}, "\tUser specified values for GP hyperparameters", false, Utilities::requires_argument};
  Utilities::Option<bool> _fep{"--fep", false, "\tFill empty planes in x- or y-directions (default false)", false, Utilities::no_argument};
  Utilities::QorinOption<bool> _dont_mask_output{"--dont_mask_output", false, "Do not mask output to include only voxels present for all volumes (default false)", false, Utilities::no_argument};
  Utilities::QorinOption<std::string> _init{"--init", std::string(""), "\tText file with parameters for initialisation", false, Utilities::requires_argument};
  Utilities::QorinOption<std::string> _init_s2v{"--init_s2v", std::string(""), "Text file with parameters for initialisation of slice-to-vol movement", false, Utilities::requires_argument};
  Utilities::QorinOption<std::string> _init_mbs{"--init_mbs", std::string(""), "4D image file for initialisation of movement-by-susceptibility", false, Utilities::requires_argument};
  Utilities::QorinOption<bool> _dfields{"--dfields", false, "Write total displacement fields (default false)", false, Utilities::no_argument};
  Utilities::Option<bool> _residuals{"--residuals", false, "Write residuals (between GP and observations), (default false)", false, Utilities::no_argument};
  Utilities::QorinOption<bool> _with_outliers{"--with_outliers", false, "Write corrected data (additionally) with outliers retained (default false)", false, Utilities::no_argument};
  Utilities::QorinOption<bool> _history{"--history", false, "Write history of mss and parameter estimates (default false)", false, Utilities::no_argument};
  Utilities::QorinOption<bool> _write_slice_stats{"--wss", false, "\tWrite slice-wise stats for each iteration (default false)", false, Utilities::no_argument};
  Utilities::QorinOption<bool> _write_predictions{"--write_predictions", false, "Write predicted data (in addition to corrected, default false)", false, Utilities::no_argument};
  Utilities::Option<bool> _no_text_files{"--no_textout", false, "Supress writing of separate text output files (default false)", false, Utilities::no_argument};
  Utilities::QorinOption<int> _debug_tmp{"--debug", 0, "\tLevel of debug print-outs (default 0)", false, Utilities::requires_argument};
  Utilities::QorinOption<std::string> _dbg_indx_str{"--dbgindx", std::string(""), "Indicies (zero offset) of volumes for debug print-outs", false, Utilities::requires_argument};
  Utilities::HiddenOption<bool> _log_timings{"--log_timings", false, "Write timing information (defaut false)", false, Utilities::no_argument};
  Utilities::Option<int> _nthr{"--nthr", 1, "# of threads used when running dravel (default 1)", false, Utilities::requires_argument};
  Utilities::QorinOption<bool> _very_verbose{"--very_verbose", false, "Switch on detailed diagnostic messages (default false)", false, Utilities::no_argument};
  Utilities::Option<bool> _verbose{"-v,--verbose", false, "switch on diagnostic messages", false, Utilities::no_argument};
  Utilities::Option<bool> _help{"-h,--help", false, "display this message", false, Utilities::no_argument};

  struct shell_shape_ref_struct
  {
    shell_shape_ref_struct(int indx, double b_val) : _indx(indx), _b_val(b_val) {}
    int _indx;
    double _b_val;
  };

  // Diffusion group, registered in diffusion mode (--rbvde in both modes).
  struct diff
  {
    Utilities::Option<std::string> _bvecs{"--bvecs", std::string(""), "\tFile containing the b-vectors for all volumes in --imain", true, Utilities::requires_argument};
    Utilities::Option<std::string> _bvals{"--bvals", std::string(""), "\tFile containing the b-values for all volumes in --imain", true, Utilities::requires_argument};
    Utilities::QorinOption<std::string> _bdeltas{"--bdeltas", std::string(""), "File containing the b-delta values for all volumes in --imain", false, Utilities::requires_argument};
    Utilities::Option<bool> _data_is_shelled{"--data_is_shelled", false, "Assume, don't check, that data is shelled (default false)", false, Utilities::no_argument};
    Utilities::Option<float> _brange{"--b_range", 100.0f, "Range of b-values considered to be the same shell (default 100)", false, Utilities::requires_argument};
    Utilities::Option<std::string> _resamp{"--resamp", std::string("jac"), "Final resampling method (jac/lsr, default jac)", false, Utilities::requires_argument};
    Utilities::QorinOption<float> _lsr_lambda{"--lsr_lambda", 0.01f, "Regularisation weight for LSR-resampling.", false, Utilities::requires_argument};
    Utilities::Option<std::string> _flm{"--flm", std::string("quadratic"), "\tFirst level EC model (movement/linear/quadratic/cubic, default quadratic)", false, Utilities::requires_argument};
    Utilities::Option<std::string> _slm_str{"--slm", std::string("none"), "\tSecond level EC model (none/linear/quadratic, default none)", false, Utilities::requires_argument};
    Utilities::QorinOption<std::string> _b0_flm{"--b0_flm", std::string("movement"), "First level EC model for b0 scans (movement/linear/quadratic, default movement)", false, Utilities::requires_argument};
    Utilities::QorinOption<std::string> _b0_slm_str{"--b0_slm", std::string("none"), "Second level EC model for b0 scans (none/linear/quadratic, default none)", false, Utilities::requires_argument};
    Utilities::QorinOption<float> _rep_time{"--rep_time", 5.0f, "Repetition time (seconds)", false, Utilities::requires_argument};
    Utilities::QorinOption<std::string> _long_ec_str{"--lecm", std::string("none"), "Model for long (time-varying) EC (none/weights/tc/jointweights/jointtc default none)", false, Utilities::requires_argument};
    Utilities::HiddenOption<bool> _long_ec_dont_reest{"--lecm_dont_reest", false, "Don't reestimate EC when estimating long EC (default false)", false, Utilities::no_argument};
    Utilities::HiddenOption<bool> _long_ec_sep_offs_move{"--lecm_sep_offs_move", false, "Attempt to separate field offset from subject movement when estimating long EC (default false)", false, Utilities::no_argument};
    Utilities::Option<bool> _rep_noise{"--rep_noise", false, "Add noise to replaced outliers (default false)", false, Utilities::no_argument};
    Utilities::QorinOption<std::string> _ol_ss{"--ol_ss", std::string("sw"), "Summary statistics for OL, shell-wise (sw) or pooled (pooled). (default sw)", false, Utilities::requires_argument};
    Utilities::Option<bool> _ol_pos{"--ol_pos", false, "Consider both positive and negative outliers if set (default false)", false, Utilities::no_argument};
    Utilities::Option<bool> _ol_sqr{"--ol_sqr", false, "Consider outliers among sums-of-squared differences if set (default false)", false, Utilities::no_argument};
    Utilities::QorinOption<std::string> _covfunc{"--covfunc", std::string("spheri"), "Covariance function for GP (spheri/expo/old, default spheri)", false, Utilities::requires_argument};
    Utilities::QorinOption<bool> _rbvde{"--rbvde", false, "\tRotate b-vecs during estimation (default false)", false, Utilities::no_argument};
    Utilities::Option<bool> _dont_sep_offs_move{"--dont_sep_offs_move", false, "Do NOT attempt to separate field offset from subject movement (default false)", false, Utilities::no_argument};
    Utilities::QorinOption<std::string> _offset_model{"--offset_model", std::string("linear_lag"), "Second level model for field offset (default linear_lag)", false, Utilities::requires_argument};
    Utilities::Option<bool> _dont_bonvo{"--dont_bonvo", false, "Do NOT perform a post-dravel alignment of shells (default false)", false, Utilities::no_argument};
    Utilities::QorinOption<bool> _use_b0s_for_bonvo{"--b0_bonvo", false, "Use interspersed b0s to perform post-dravel alignment of shells (default false)", false, Utilities::no_argument};
    Utilities::Option<std::string> _session{"--session", std::string(""), "File containing session indices for all volumes in --imain", false, Utilities::requires_argument};
    Utilities::QorinOption<bool> _fields{"--fields", false, "Write EC fields as images (default false)", false, Utilities::no_argument};
    Utilities::Option<bool> _write_cnr_maps{"--cnr_maps", false, "Write shell-wise cnr-maps (default false)", false, Utilities::no_argument};
    Utilities::QorinOption<bool> _write_range_cnr_maps{"--range_cnr_maps", false, "Write shell-wise range-cnr-maps (default false)", false, Utilities::no_argument};
    Utilities::QorinOption<bool> _write_scatter_brain_predictions{"--write_scatter_brain_predictions", false, "Write predictions obtained with a scattered data approach (in addition to corrected, default false)", false, Utilities::no_argument};
    Utilities::QorinOption<bool> _dwi_only{"--dwi_only", false, "Only register the dwi images (default false)", false, Utilities::no_argument};
    Utilities::QorinOption<bool> _b0_only{"--b0_only", false, "Only register the b0 images (default false)", false, Utilities::no_argument};
    Utilities::HiddenOption<std::vector<float>> _test_rot{"--test_rot", std::vector<float>{}, "Do a large rotation to test b-vecs", false, Utilities::requires_argument};
    Utilities::HiddenOption<bool> _print_mi_values{"--pmiv", false, "Write text file of MI values between shells (default false)", false, Utilities::no_argument};
    Utilities::HiddenOption<bool> _print_mi_planes{"--pmip", false, "Write text file of (2D) MI values between shells (default false)", false, Utilities::no_argument};
    Utilities::HiddenOption<int> _mb_offs{"--mb_offs", 0, "Multi-band offset (-1 if bottom slice removed, 1 if top slice removed) (DEPRECATED!)", false, Utilities::requires_argument};
    Utilities::HiddenOption<bool> _sep_offs_move{"--sep_offs_move", true, "Attempt to separate field offset from subject movement (DEPRECATED!)", false, Utilities::no_argument};
    Utilities::HiddenOption<bool> _bonvo{"--bonvo", true, "Perform a post-dravel alignment of shells (DEPRECATED!)", false, Utilities::no_argument};
    Utilities::HiddenOption<bool> _rms{"--rms", true, "Write movement induced RMS (DEPRECATED!)", false, Utilities::no_argument};
    Utilities::HiddenOption<std::string> _slorder{"--slorder", std::string(""), "Name of text file defining slice/group order (DEPRECATED!)", false, Utilities::requires_argument};

    // Derived settings, filled by the validation.
    SecondLevelECModelType _slm = SecondLevelECModelType::None;
    SecondLevelECModelType _b0_slm = SecondLevelECModelType::None;
    LongECModelType _long_ec_model = LongECModelType::None;
    bool _rdwi = true;
    bool _rb0 = true;
    bool _rbvde_internal = false;
    bool _dont_sep_offs_move_internal = false;
    int _b0_shape_reference = 0;
    std::vector<shell_shape_ref_struct> _shell_shape_references;
  };

  // fMRI group, registered in fMRI mode.
  struct fmri
  {
    Utilities::Option<std::string> _session{"--session", std::string(""), "File containing session indices for all volumes in --imain", true, Utilities::requires_argument};
    Utilities::Option<float> _rep_time{"--rep_time", 3.0f, "Repetition time (seconds)", true, Utilities::requires_argument};
    Utilities::Option<float> _echo_time{"--echo_time", 40.0f, "Echo time (milliseconds)", false, Utilities::requires_argument};
    Utilities::QorinOption<std::string> _covfunc{"--covfunc", std::string("sqexp"), "Covariance function for GP (sqexp, default sqexp)", false, Utilities::requires_argument};
    Utilities::Option<bool> _write_snr_maps{"--snr_maps", false, "Write session-wise SNR maps (default false)", false, Utilities::no_argument};
    Utilities::QorinOption<std::string> _tolv_map{"--tolv_map", std::string(""), "TOLV pve map for CSF", false, Utilities::requires_argument};

    int _shape_reference = 0;
  };

  diff _diff;
  fmri _fmri;

  // Derived settings, filled by the validation.
  bool _is_fmri = false;
  bool _init_rand = false;
  bool _fixed_hpar = false;
  double _hypar_ff_internal = 0.0;
  unsigned int _nvoxhp_internal = 0;
  std::vector<float> _hypar_internal;
  std::vector<unsigned int> _indvec;
  std::vector<unsigned int> _sessvec;
  unsigned int _debug = 0;
  DebugIndexClass _dbg_indx;
  OutlierDefinition _oldef;
  unsigned int _niter = 0;
  std::vector<float> _fwhm;
  S2VParam _s2vparam;
  bool _shape_references_set = false;
};

} // namespace DRAVEL

#endif
