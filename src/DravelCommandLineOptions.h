// The settings of a run: every command-line option, the mode (diffusion or fMRI),
// the record of the command line next to the output, the ordered checks of the
// values with the settings derived from them, the queries every stage asks, and
// the small value classes that hold the slice-to-volume schedule and the volumes
// chosen for debug output.
#ifndef DravelCommandLineOptions_h
#define DravelCommandLineOptions_h

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DravelException.h"
#include "DravelHelperClasses.h"
#include "lintaro/lintaro.h"
#include "pelvar/volume.h"
#include "utils/options.h"

namespace DRAVEL {

// Invalid command-line input. Caught inside the settings constructor, which prints
// the text and ends the run.
class DravelInputError : public std::exception
{
public:
  // The prefix, which ends in two spaces, is added here, so a throw site passes the bare reason: a
  // msg of "bad value" is reported as "DravelInputError:  bad value".
  explicit DravelInputError(const std::string& msg) noexcept : m_msg(std::string("DravelInputError:  ") + msg) {}
  virtual ~DravelInputError() noexcept {}
  // The pointer leads into m_msg and is valid for as long as the exception object lives. A handler
  // that needs the text afterwards must copy it into a string.
  virtual const char* what() const noexcept { return m_msg.c_str(); }
private:
  // Holds the text with its prefix already joined on, so what() can return a pointer without
  // building anything.
  std::string m_msg;
};

// The slice-to-volume schedule: one entry per movement-model order, each with its
// regularisation weight, iteration count and one smoothing FWHM per iteration
// (or a single FWHM shared by every iteration of every entry).
class S2VParam
{
public:
  // Lets the settings object hold a schedule by value before the command line has been read;
  // validation or SetS2VParam() then puts the real one in its place.
  S2VParam();
  // order, lambda and niter run in parallel, one element per entry, while fwhm counts iterations.
  // For example, orders 4 and 8 with 5 and 3 iterations need two lambdas and either 5 + 3 = 8 FWHM
  // values or one shared value. Ask Problem() about the same lists first, since a constructor has
  // no return value through which to report a mismatch.
  S2VParam(const std::vector<int>& order, const std::vector<float>& lambda,
           const std::vector<float>& fwhm, const std::vector<int>& niter);
  // The first reason these lists make no schedule, or "" when they make one.
  static std::string Problem(const std::vector<int>& order, const std::vector<float>& lambda,
                             const std::vector<float>& fwhm, const std::vector<int>& niter);
  // Number of entries; a single entry counts only when its order is above 0.
  unsigned int NOrder() const;
  // oi is the position of the entry in the schedule, not the movement-model order itself: with
  // orders 4 and 8, position 1 stands for order 8. Positions run from 0 to NOrder() - 1.
  unsigned int Order(unsigned int oi) const;
  // Has to return a new vector, because the orders are stored as int and handed out as unsigned
  // int. Take the result once rather than calling this inside a loop.
  std::vector<unsigned int> Order() const;
  // The count belongs to entry oi alone and bounds the iter argument of FWHM(oi, iter), which runs
  // from 0 to one less than this number.
  unsigned int NIter(unsigned int oi) const;
  // The weight is stored as float, the type the option parser delivers, and widened on the way
  // out. Widening adds no precision: a weight typed as 0.1 comes out as the float nearest to 0.1,
  // not as the double nearest to it.
  double Lambda(unsigned int oi) const;
  std::vector<double> Lambda() const;
  // iter selects an iteration inside entry oi and starts again from 0 for the next entry. A
  // schedule with a single shared FWHM gives the same answer for each valid pair of arguments.
  float FWHM(unsigned int oi, unsigned int iter) const;
  // The values for the iterations of one entry, for callers that set up a whole round of
  // registration at once; S2V_FWHM() passes this list on unchanged.
  std::vector<float> FWHM(unsigned int oi) const;
private:
  // Kept signed because the parser delivers signed numbers. The accessors return unsigned values,
  // and a negative number converted to unsigned wraps round to a huge one (-1 becomes 4294967295
  // with 32 bits), so negative orders have to be refused before they get this far.
  std::vector<int> _order;
  std::vector<float> _lambda;
  // One flat list across the entries rather than a list per entry, which is why reading it takes
  // both the entry and the iteration. A length of one means a value shared by the whole schedule.
  std::vector<float> _fwhm;
  // Besides giving the iteration counts, these numbers determine how long _fwhm must be when it
  // does not hold a single shared value, so the two have to be changed together.
  std::vector<int> _niter;
};

// The (0-based) volume indices that get diagnostic output, in the order given.
class DebugIndexClass
{
public:
  // Leaves the list empty, which means no volume is selected: IsAmongIndicies() then answers false
  // whatever it is asked.
  DebugIndexClass() {}
  // Comma-separated numbers; each piece is read as atoi would (an empty piece is 0).
  explicit DebugIndexClass(const std::string& indx_str);
  // first, first+1, ..., last.
  DebugIndexClass(unsigned int first, unsigned int last);
  bool IsAmongIndicies(unsigned int indx) const
  {
    // A plain scan, because the list keeps the order it was given in and need not be sorted; a
    // binary search could miss entries. A repeated index does no harm, as the first match ends the
    // loop.
    for (unsigned int i : _indx) if (i == indx) return true;
    return false;
  }
  // Reduces the list to one number, so that a single comparison can tell whether the selection
  // fits the data. The indices are zero-based: with 60 volumes the largest one that fits is 59.
  unsigned int Max() const;
  // Returns a reference into this object, so it must not outlive it. Copy the list if the object
  // may be destroyed or assigned to while the indices are still in use.
  const std::vector<unsigned int>& GetIndicies() const { return _indx; }
private:
  // The splitting step, kept apart from the conversion to numbers. Empty pieces must survive it,
  // because they count as 0: "3,,7" stands for the three indices 3, 0 and 7, not for two.
  std::vector<std::string> parse_commaseparated_list(const std::string& list) const;
  // The conversion step. Reading as atoi does means that text without leading digits gives 0 and
  // no error, so a mistyped entry selects volume 0 instead of stopping the run.
  std::vector<unsigned int> parse_commaseparated_numbers(const std::string& list) const;
  unsigned int max(unsigned int a, unsigned int b) const { return a > b ? a : b; }

  std::vector<unsigned int> _indx;
};

// Build-specific (src/cpu, src/cuda): true when the program issues all its work from one
// CPU thread, so that --nthr above 1 is refused.
bool BuildRunsOnOneCpuThread();

// One object is built from argv and then queried by the stages of the run. The constructor parses,
// validates and writes the parameter records, in that order. Two kinds of state live side by side:
// the Option members hold what the user typed, and the derived members hold the checked or
// translated result. The setters change derived members, so code that needs the setting in force
// must go through a query rather than read the option behind it.
class DravelCommandLineOptions
{
public:
  // Builds, parses and records the settings. Invalid input, --help and usage
  // errors end the process with exit status 1.
  DravelCommandLineOptions(int argc, char* argv[]);

  // One flag decides the mode, and IsDiffusion() is its negation, so exactly one of the two is
  // true. Queries on mode-specific settings test it before they touch _diff or _fmri.
  bool IsfMRI() const { return _is_fmri; }
  bool IsDiffusion() const { return !_is_fmri; }

  // ---- input file names -------------------------------------------------------
  std::string ImaFname() const try { return _imain.value(); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::ImaFname() const")
  std::string MaskFname() const try { return _mask.value(); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::MaskFname() const")
  std::string AcqpFname() const try { return _acqp.value(); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::AcqpFname() const")
  std::string SarnetFname() const try { return _sarnet.value(); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::SarnetFname() const")
  std::string FieldFname() const try { return _field.value(); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::FieldFname() const")
  std::string FieldMatFname() const try { return _field_mat.value(); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::FieldMatFname() const")
  std::string BVecsFname() const try { return IsDiffusion() ? _diff._bvecs.value() : std::string(""); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::BVecsFname() const")
  std::string BValsFname() const try { return IsDiffusion() ? _diff._bvals.value() : std::string(""); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::BValsFname() const")
  std::string BDeltasFname() const try { return IsDiffusion() ? _diff._bdeltas.value() : std::string(""); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::BDeltasFname() const")
  std::string InitFname() const try { return _init.value(); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::InitFname() const")
  std::string InitS2VFname() const try { return _init_s2v.value(); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::InitS2VFname() const")
  std::string InitMBSFname() const try { return _init_mbs.value(); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::InitMBSFname() const")

  // ---- output file names: --out followed directly by a suffix -----------------
  std::string IOutFname() const try { return _out.value(); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::IOutFname() const")
  std::string OutMaskFname() const try { return _dont_mask_output.value() ? _out.value() + ".dravel_output_mask" : std::string(""); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::OutMaskFname() const")
  std::string ParOutFname() const try { return _out.value() + ".dravel_parameters"; } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::ParOutFname() const")
  std::string MovementOverTimeOutFname() const try { return _out.value() + ".dravel_movement_over_time"; } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::MovementOverTimeOutFname() const")
  std::string RMSOutFname() const try { return _out.value() + ".dravel_movement_rms"; } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::RMSOutFname() const")
  std::string RestrictedRMSOutFname() const try { return diff_name(".dravel_restricted_movement_rms"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::RestrictedRMSOutFname() const")
  std::string LongECOutFname() const try { return diff_name(".dravel_long_ec_parameters"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::LongECOutFname() const")
  std::string ECFOutFname() const try { return diff_name(".dravel_fields"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::ECFOutFname() const")
  std::string RotatedBVecsOutFname() const try { return diff_name(".dravel_rotated_bvecs"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::RotatedBVecsOutFname() const")
  std::string BVecsLSROutFname() const try { return diff_name(".dravel_bvecs_for_SLR"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::BVecsLSROutFname() const")
  std::string RotatedBVecsLSROutFname() const try { return diff_name(".dravel_rotated_bvecs_for_SLR"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::RotatedBVecsLSROutFname() const")
  std::string DFieldOutFname() const try { return _out.value() + ".dravel_displacement_fields"; } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::DFieldOutFname() const")
  std::string OLReportFname() const try { return _out.value() + ".dravel_outlier_report"; } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::OLReportFname() const")
  std::string OLMapReportFname(bool problem = false) const try { return _out.value() + ".dravel_outlier_map" + problem_tail(problem); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::OLMapReportFname(bool) const")
  std::string OLNStDevMapReportFname(bool problem = false) const try { return _out.value() + ".dravel_outlier_n_stdev_map" + problem_tail(problem); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::OLNStDevMapReportFname(bool) const")
  std::string OLNSqrStDevMapReportFname(bool problem = false) const try { return _out.value() + ".dravel_outlier_n_sqr_stdev_map" + problem_tail(problem); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::OLNSqrStDevMapReportFname(bool) const")
  std::string OLFreeDataFname() const try { return _out.value() + ".dravel_outlier_free_data"; } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::OLFreeDataFname() const")
  std::string AdditionalWithOutliersOutFname() const try { return _out.value() + ".dravel_results_with_outliers_retained"; } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::AdditionalWithOutliersOutFname() const")
  std::string PredictionsOutFname() const try { return _out.value() + ".dravel_predictions"; } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::PredictionsOutFname() const")
  std::string PredictionsInScanSpaceOutFname() const try { return _out.value() + ".dravel_predictions_in_scan_space"; } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::PredictionsInScanSpaceOutFname() const")
  std::string ScatterBrainPredictionsOutFname() const try { return _out.value() + ".dravel_scatter_brain_predictions"; } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::ScatterBrainPredictionsOutFname() const")
  std::string VolumeScatterBrainPredictionsOutFname() const try { return _out.value() + ".dravel_volume_scatter_brain_predictions"; } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::VolumeScatterBrainPredictionsOutFname() const")
  std::string CNROutFname() const try { return diff_name(".dravel_cnr_maps"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::CNROutFname() const")
  std::string RangeCNROutFname() const try { return diff_name(".dravel_range_cnr_maps"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::RangeCNROutFname() const")
  std::string ResidualsOutFname() const try { return _residuals.value() ? _out.value() + ".dravel_residuals" : std::string(""); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::ResidualsOutFname() const")
  std::string JsonOutFname() const try { return _out.value() + ".dravel.json"; } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::JsonOutFname() const")
  std::string ShellIndexOutFname() const try { return _out.value() + ".dravel_shell_indicies.json"; } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::ShellIndexOutFname() const")
  std::string LoggerFname() const try { return _out.value() + ".dravel_timing_log"; } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::LoggerFname() const")
  std::string MoveBySuscFirstOrderFname() const try { return _out.value() + ".dravel_mbs_first_order_fields"; } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::MoveBySuscFirstOrderFname() const")
  std::string MoveBySuscSecondOrderFname() const try { return _out.value() + ".dravel_mbs_second_order_fields"; } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::MoveBySuscSecondOrderFname() const")
  std::string MIPrintFname() const try { return diff_name(".dravel_BONVO_MI_values"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::MIPrintFname() const")
  std::string BonvoReportFname() const try { return diff_name(".dravel_post_dravel_shell_alignment_parameters"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::BonvoReportFname() const")
  std::string BonvoAlongPEReportFname() const try { return diff_name(".dravel_post_dravel_shell_PE_translation_parameters"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::BonvoAlongPEReportFname() const")
  // Histories of the registration stages, per scan type.
  std::string DwiMssHistoryFname() const try { return diff_name(".dravel_dwi_mss_history"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::DwiMssHistoryFname() const")
  std::string DwiParHistoryFname() const try { return diff_name(".dravel_dwi_parameter_history"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::DwiParHistoryFname() const")
  std::string B0MssHistoryFname() const try { return diff_name(".dravel_b0_mss_history"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::B0MssHistoryFname() const")
  std::string B0ParHistoryFname() const try { return diff_name(".dravel_b0_parameter_history"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::B0ParHistoryFname() const")
  std::string fMRIMssHistoryFname() const try { return fmri_name(".dravel_fmri_mss_history"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::fMRIMssHistoryFname() const")
  std::string fMRIParHistoryFname() const try { return fmri_name(".dravel_fmri_parameter_history"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::fMRIParHistoryFname() const")
  std::string DwiMssS2VHistoryFname() const try { return diff_name(".dravel_slice_to_vol_dwi_mss_history"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::DwiMssS2VHistoryFname() const")
  std::string DwiParS2VHistoryFname() const try { return diff_name(".dravel_slice_to_vol_dwi_parameter_history"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::DwiParS2VHistoryFname() const")
  std::string B0MssS2VHistoryFname() const try { return diff_name(".dravel_slice_to_vol_b0_mss_history"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::B0MssS2VHistoryFname() const")
  std::string B0ParS2VHistoryFname() const try { return diff_name(".dravel_slice_to_vol_b0_parameter_history"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::B0ParS2VHistoryFname() const")
  std::string fMRIMssS2VHistoryFname() const try { return fmri_name(".dravel_slice_to_vol_fmri_mss_history"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::fMRIMssS2VHistoryFname() const")
  std::string fMRIParS2VHistoryFname() const try { return fmri_name(".dravel_slice_to_vol_fmri_parameter_history"); } DRAVEL_CATCH("std::string DRAVEL::DravelCommandLineOptions::fMRIParS2VHistoryFname() const")

  // ---- output switches ----------------------------------------------------------
  bool WritePredictions() const try { return _write_predictions.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::WritePredictions() const")
  bool WriteScatterBrainPredictions() const try { return IsDiffusion() && _diff._write_scatter_brain_predictions.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::WriteScatterBrainPredictions() const")
  bool WriteVolumeScatterBrainPredictions() const try { return IsDiffusion() && _diff._write_scatter_brain_predictions.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::WriteVolumeScatterBrainPredictions() const")
  bool WriteAdditionalResultsWithOutliersRetained() const try { return _with_outliers.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::WriteAdditionalResultsWithOutliersRetained() const")
  bool WriteOutlierFreeData() const try { return _rep_ol.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::WriteOutlierFreeData() const")
  bool WriteFields() const try { return IsDiffusion() && _diff._fields.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::WriteFields() const")
  bool WriteRotatedBVecs() const { return IsDiffusion(); }
  // Holds in both modes and does not depend on --rms, which is still declared in the diffusion
  // group.
  bool WriteMovementRMS() const { return true; }
  // The mode is tested first, so in fMRI mode the answer is false whatever the option holds. The
  // same pattern guards the other switches that belong to the diffusion group.
  bool WriteCNRMaps() const try { return IsDiffusion() && _diff._write_cnr_maps.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::WriteCNRMaps() const")
  bool WriteRangeCNRMaps() const try { return IsDiffusion() && _diff._write_range_cnr_maps.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::WriteRangeCNRMaps() const")
  bool WriteResiduals() const try { return _residuals.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::WriteResiduals() const")
  bool WriteDisplacementFields() const try { return _dfields.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::WriteDisplacementFields() const")
  bool WriteSliceStats() const try { return _write_slice_stats.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::WriteSliceStats() const")
  bool History() const try { return _history.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::History() const")
  bool SupressOldStyleTextFiles() const try { return _no_text_files.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::SupressOldStyleTextFiles() const")
  bool MaskOutput() const try { return !_dont_mask_output.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::MaskOutput() const")

  // ---- common settings ----------------------------------------------------------
  bool LogTimings() const try { return _log_timings.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::LogTimings() const")
  bool Verbose() const try { return _verbose.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::Verbose() const")
  bool VeryVerbose() const try { return _very_verbose.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::VeryVerbose() const")
  unsigned int RefScanNumber() const try { return static_cast<unsigned int>(_ref_scan_no.value()); } DRAVEL_CATCH("unsigned int DRAVEL::DravelCommandLineOptions::RefScanNumber() const")
  bool ReplaceOutliers() const try { return _rep_ol.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::ReplaceOutliers() const")
  unsigned int OLErrorType() const try { return static_cast<unsigned int>(_ol_ec.value()); } DRAVEL_CATCH("unsigned int DRAVEL::DravelCommandLineOptions::OLErrorType() const")
  double OLUpperThresholdJacobianMask() const try { return static_cast<double>(_ol_jacut.value()); } DRAVEL_CATCH("double DRAVEL::DravelCommandLineOptions::OLUpperThresholdJacobianMask() const")
  bool ExtrapolationValidInPE() const try { return _epvalid.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::ExtrapolationValidInPE() const")
  bool EstimateMoveBySusc() const try { return _estimate_mbs.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::EstimateMoveBySusc() const")
  unsigned int MoveBySuscNiter() const try { return static_cast<unsigned int>(_mbs_niter.value()); } DRAVEL_CATCH("unsigned int DRAVEL::DravelCommandLineOptions::MoveBySuscNiter() const")
  double MoveBySuscLambda() const try { return static_cast<double>(_mbs_lambda.value()); } DRAVEL_CATCH("double DRAVEL::DravelCommandLineOptions::MoveBySuscLambda() const")
  double MoveBySuscKsp() const try { return static_cast<double>(_mbs_ksp.value()); } DRAVEL_CATCH("double DRAVEL::DravelCommandLineOptions::MoveBySuscKsp() const")
  unsigned int NumberOfThreads() const try { return static_cast<unsigned int>(_nthr.value()); } DRAVEL_CATCH("unsigned int DRAVEL::DravelCommandLineOptions::NumberOfThreads() const")

  // ---- diffusion settings (a neutral value in fMRI mode) --------------------------
  double BValueRange() const { return IsDiffusion() ? static_cast<double>(_diff._brange.value()) : 0.0; }
  // In fMRI mode the neutral answer is true rather than false: there are no b-values to sort into
  // shells, so the check has to be skipped.
  bool DontCheckShelling() const try { return IsDiffusion() ? _diff._data_is_shelled.value() : true; } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::DontCheckShelling() const")
  bool UseB0sToAlignShellsPostDravel() const try { return IsDiffusion() && _diff._use_b0s_for_bonvo.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::UseB0sToAlignShellsPostDravel() const")
  bool AlignShellsPostDravel() const try { return IsDiffusion() && !_diff._dont_bonvo.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::AlignShellsPostDravel() const")
  bool PrintMIValues() const try { return IsDiffusion() && _diff._print_mi_values.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::PrintMIValues() const")
  bool PrintMIPlanes() const try { return IsDiffusion() && _diff._print_mi_planes.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::PrintMIPlanes() const")
  bool AddNoiseToReplacements() const try { return IsDiffusion() && _diff._rep_noise.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::AddNoiseToReplacements() const")
  double LSResamplingLambda() const try { return IsDiffusion() ? static_cast<double>(_diff._lsr_lambda.value()) : 0.0; } DRAVEL_CATCH("double DRAVEL::DravelCommandLineOptions::LSResamplingLambda() const")
  bool DoTestRot() const try { return IsDiffusion() && _diff._test_rot.set(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::DoTestRot() const")
  bool ReestimateECWhenEstimatingLongEC() const try { return IsDiffusion() && !_diff._long_ec_dont_reest.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::ReestimateECWhenEstimatingLongEC() const")
  bool SeparateOffsetFromMovementWhenEstimatingLongEC() const try { return IsDiffusion() && _diff._long_ec_sep_offs_move.value(); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::SeparateOffsetFromMovementWhenEstimatingLongEC() const")
  LongECModelType LongECModel() const try { return IsDiffusion() ? _diff._long_ec_model : LongECModelType::None; } DRAVEL_CATCH("DRAVEL::LongECModelType DRAVEL::DravelCommandLineOptions::LongECModel() const")
  bool EstimateLongEC() const try { return LongECModel() != LongECModelType::None; } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::EstimateLongEC() const")
  unsigned int LongECNIter() const try { return IsDiffusion() ? 5u : 0u; } DRAVEL_CATCH("unsigned int DRAVEL::DravelCommandLineOptions::LongECNIter() const")
  SecondLevelECModelType SecondLevelModel() const { return IsDiffusion() ? _diff._slm : SecondLevelECModelType::None; }
  // Reads the translated value, not the text of --b0_slm, so a model set later through
  // Set_b0_SecondLevelModel() is the one reported.
  SecondLevelECModelType b0_SecondLevelModel() const { return IsDiffusion() ? _diff._b0_slm : SecondLevelECModelType::None; }
  // True by default in diffusion mode, as is Registerb0(), so without a restricting option both
  // kinds of scan are registered.
  bool RegisterDWI() const { return IsDiffusion() && _diff._rdwi; }
  // Like RegisterDWI(), this is false in fMRI mode. The two together therefore cannot tell whether
  // there is anything to register in general; they choose between the two kinds of diffusion scan.
  bool Registerb0() const { return IsDiffusion() && _diff._rb0; }
  // Reports the internal copy instead of the --rbvde option, because
  // SetRotateBVecsDuringEstimation() can switch rotation on or off during the run while the option
  // keeps what the user asked for.
  bool RotateBVecsDuringEstimation() const try { return IsDiffusion() && _diff._rbvde_internal; } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::RotateBVecsDuringEstimation() const")
  bool SeparateOffsetFromMovement() const try { return IsDiffusion() && !_diff._dont_sep_offs_move_internal; } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::SeparateOffsetFromMovement() const")
  int B0ShapeReference() const try { return IsDiffusion() ? _diff._b0_shape_reference : -1; } DRAVEL_CATCH("int DRAVEL::DravelCommandLineOptions::B0ShapeReference() const")
  bool FillEmptyPlanes() const try { return _fep.value() || (IsDiffusion() && _diff._resamp.value() == "lsr"); } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::FillEmptyPlanes() const")
  float RepetitionTime() const try { return IsDiffusion() ? _diff._rep_time.value() : _fmri._rep_time.value(); } DRAVEL_CATCH("float DRAVEL::DravelCommandLineOptions::RepetitionTime() const")
  float EchoTime() const try { return IsDiffusion() ? 0.0f : _fmri._echo_time.value(); } DRAVEL_CATCH("float DRAVEL::DravelCommandLineOptions::EchoTime() const")
  int fMRIShapeReference() const { return IsDiffusion() ? -1 : _fmri._shape_reference; }

  // ---- derived settings and fixed values -----------------------------------------
  int DebugLevel() const { return static_cast<int>(_debug); }
  // Hands out a reference to the member, unlike the neighbouring queries that return vectors by
  // value, so it is cheap to call repeatedly but tied to the lifetime of the settings object.
  const DebugIndexClass& DebugIndicies() const { return _dbg_indx; }
  // The number of volume-to-volume iterations. It bounds the argument of FWHM(iter): with the
  // default of 5, iter runs from 0 to 4. The slice-to-volume rounds have counts of their own in
  // S2V_NIter().
  unsigned int NIter() const { return _niter; }
  std::vector<float> FWHM() const try { return _fwhm; } DRAVEL_CATCH("std::vector<float> DRAVEL::DravelCommandLineOptions::FWHM() const")
  float FWHM(unsigned int iter) const;
  // One entry per volume in --imain, telling which acquisition parameters belong to it. The vector
  // is copied on each call, so fetch it once before looping over volumes.
  std::vector<unsigned int> Indicies() const try { return _indvec; } DRAVEL_CATCH("std::vector<unsigned int> DRAVEL::DravelCommandLineOptions::Indicies() const")
  std::vector<unsigned int> SessionIndicies() const try { return _sessvec; } DRAVEL_CATCH("std::vector<unsigned int> DRAVEL::DravelCommandLineOptions::SessionIndicies() const")
  const OutlierDefinition& OLDef() const { return _oldef; }
  // The member starts at 0.0 and gets its working value during validation; SetHyParFudgeFactor()
  // may replace it later. The value typed for --ff can therefore differ from the one in force.
  double HyParFudgeFactor() const { return _hypar_ff_internal; }
  // Read from the derived member for the same reason as the fudge factor: SetNVoxHp() can change
  // the number in force without altering --nvoxhp.
  unsigned int NVoxHp() const { return _nvoxhp_internal; }
  // A flag of its own beside the values, so that code can ask whether the hyperparameters are
  // fixed without inspecting or copying the vector.
  bool HyperParFixed() const { return _fixed_hpar; }
  // Builds a NEWMAT vector from the stored float values. NEWMAT counts elements from 1, so element
  // 1 of the result corresponds to position 0 of the stored list.
  NEWMAT::ColumnVector HyperParValues() const;
  // Gives 0 or 1, not the number that came with --initrand, because only a yes or no is kept after
  // validation. Do not use the result as a user-chosen seed.
  int InitRand() const { return _init_rand ? 1 : 0; }
  // Ask this before trusting a shape reference. In fMRI mode the unset reference is 0, which is
  // also the index of the first volume, so the number alone cannot show whether it was chosen.
  bool ShapeReferencesSet() const { return _shape_references_set; }
  // i is the position of the shell in the list of references, not a volume number. The pair
  // carries the index first and the b-value second, matching the two fields of
  // shell_shape_ref_struct.
  std::pair<int, double> ShellShapeReference(unsigned int i) const;
  // Ask DoTestRot() first: it reports whether --test_rot was given at all, and without the option
  // the list of angles is empty.
  std::vector<float> TestRotAngles() const;
  PolationPara PolationParameters() const;
  // A constant with no option behind it, so the command line cannot change it and it does not
  // depend on the mode.
  unsigned int N_MBS_Interleaves() const { return 3; }
  // Also fixed in the code. MoveBySuscParam() below is fixed in the same way, and whoever changes
  // the order must check that the parameter list still suits it.
  unsigned int MoveBySuscOrder() const { return 1; }
  std::vector<unsigned int> MoveBySuscParam() const try { return std::vector<unsigned int>{3, 4}; } DRAVEL_CATCH("std::vector<unsigned int> DRAVEL::DravelCommandLineOptions::MoveBySuscParam() const")

  // ---- slice-to-volume schedule ----------------------------------------------------
  unsigned int NumOfNonZeroMovementModelOrder() const try { return _s2vparam.NOrder(); } DRAVEL_CATCH("unsigned int DRAVEL::DravelCommandLineOptions::NumOfNonZeroMovementModelOrder() const")
  bool IsSliceToVol() const try { return NumOfNonZeroMovementModelOrder() != 0; } DRAVEL_CATCH("bool DRAVEL::DravelCommandLineOptions::IsSliceToVol() const")
  unsigned int MovementModelOrder(unsigned int oi) const try { return _s2vparam.Order(oi); } DRAVEL_CATCH("unsigned int DRAVEL::DravelCommandLineOptions::MovementModelOrder(unsigned int) const")
  unsigned int S2V_NIter(unsigned int oi) const try { return _s2vparam.NIter(oi); } DRAVEL_CATCH("unsigned int DRAVEL::DravelCommandLineOptions::S2V_NIter(unsigned int) const")
  double S2V_Lambda(unsigned int oi) const try { return _s2vparam.Lambda(oi); } DRAVEL_CATCH("double DRAVEL::DravelCommandLineOptions::S2V_Lambda(unsigned int) const")
  std::vector<float> S2V_FWHM(unsigned int oi) const try { return _s2vparam.FWHM(oi); } DRAVEL_CATCH("std::vector<float> DRAVEL::DravelCommandLineOptions::S2V_FWHM(unsigned int) const")

  // ---- option texts translated into the shared enumerations ------------------------
  FinalResamplingType ResamplingMethod() const;
  // The text to translate depends on the mode, since each group has its own --covfunc: the default
  // is "spheri" for diffusion and "sqexp" for fMRI. A text that is valid in one mode need not be
  // valid in the other.
  CovarianceFunctionType CovarianceFunction() const;
  // Translates --hpcf, whose help lists MML, CV, GPP and CC. The option belongs to the common
  // group, so it can be given in both modes.
  HyParCostFunctionType HyParCostFunction() const;
  // Translates --flm, which belongs to the diffusion group. The first-level model stays stored as
  // text, whereas the second-level models are kept as enumeration values that setters can change.
  ECModelType FirstLevelModel() const;
  // The b0 scans have an option of their own with a simpler default, "movement" against
  // "quadratic", and its help offers no cubic model. Keep the two translations separate when
  // adding a model.
  ECModelType b0_FirstLevelModel() const;
  // Translates --offset_model, the model for the part of the field offset that is to be told apart
  // from subject movement.
  OffsetModelType OffsetModel() const;
  // Translates --ol_ss, where "sw" means shell-wise. The same two letters given to --ol_type mean
  // slicewise, so the two translations must not share a lookup table.
  OLSumStats OLSummaryStatistics() const;
  ::DRAVEL::OLType OLType() const;
  // For the volume-to-volume estimation, where the default is spline. S2VInterpolationMethod() has
  // its own option and a different default, so a stage has to ask the one that matches its kind of
  // registration.
  PELVAR::interpolation InterpolationMethod() const;
  // Translates --extrap, periodic or mirror. Whether the extrapolated values count as valid along
  // the EP direction is a separate question, answered by ExtrapolationValidInPE().
  PELVAR::extrapolation ExtrapolationMethod() const;
  // Translates --s2v_interp, which defaults to trilinear. A user who changes --interp alone leaves
  // this one as it was.
  PELVAR::interpolation S2VInterpolationMethod() const;
  // The exception in this group: it yields a text for the long EC model, where LongECModel()
  // yields the enumeration value.
  std::string LongECModelString() const;

  // The slice groups of the acquisition, derived once while validating.
  MultiBandGroups MultiBand() const;

  // ---- setters ------------------------------------------------------------------
  void SetSecondLevelModel(SecondLevelECModelType m) { if (IsDiffusion()) _diff._slm = m; }
  // Ignored without an error in fMRI mode, where b0_SecondLevelModel() reports None in any case.
  // The other setters for diffusion settings behave the same way, so callers need not test the
  // mode first.
  void Set_b0_SecondLevelModel(SecondLevelECModelType m) { if (IsDiffusion()) _diff._b0_slm = m; }
  void SetRotateBVecsDuringEstimation(bool b) try { if (IsDiffusion()) _diff._rbvde_internal = b; } DRAVEL_CATCH("void DRAVEL::DravelCommandLineOptions::SetRotateBVecsDuringEstimation(bool)")
  void SetSeparateOffsetFromMovement(bool b) try { if (IsDiffusion()) _diff._dont_sep_offs_move_internal = !b; } DRAVEL_CATCH("void DRAVEL::DravelCommandLineOptions::SetSeparateOffsetFromMovement(bool)")
  void SetHyParFudgeFactor(double ff) { _hypar_ff_internal = ff; }
  // Changes the number in force and leaves the option alone. The text for the record of all input
  // parameters is made during parsing, so it does not show such later changes either.
  void SetNVoxHp(unsigned int n) { _nvoxhp_internal = n; }
  // Sets the flag and nothing else. Values are supplied separately through SetHyperParValues(), so
  // a caller who wants to freeze particular values has to make both calls.
  void SetHyperParFixed(bool b) { _fixed_hpar = b; }
  // The incoming values are stored as float, so reading them back with HyperParValues() is not
  // exact: 0.1 returns as roughly 0.1000000015. Compare them with a tolerance, not for equality.
  void SetHyperParValues(const NEWMAT::ColumnVector& v);
  // The two change in one call because FWHM(iter) is asked for iterations below NIter(). Altering
  // the count alone could leave later iterations without a filter width.
  void SetNIterAndFWHM(unsigned int niter, const std::vector<float>& fwhm);
  // Replaces the whole schedule by a single entry. An order of 0 turns slice-to-volume
  // registration off: a lone entry of order 0 is not counted, so NOrder() is 0 and IsSliceToVol()
  // is false. An order of 4 gives one entry and turns it on.
  void SetS2VParam(unsigned int order, float lambda, float fwhm, unsigned int niter);

private:
  // Fills the Option members and makes the texts of the two parameter records, but does not write
  // them. The mode has to be settled before register_options() is called, because both groups
  // declare --session, --rep_time and --covfunc with different defaults or requirements.
  void do_initial_parsing(int argc, char* argv[]);
  // Writes the texts do_initial_parsing made to <out>.dravel_command_txt and
  // <out>.dravel_values_of_all_input_parameters.
  void write_parameter_records();
  // Hands the options of the current mode to the parser, in listing order.
  void register_options(Utilities::OptionParser& parser);
  // The ordered checks of the parsed values; fills the derived settings.
  void validate();
  // The blocks of validate(), each a group of checks in their fixed order.
  void validate_deprecated_options();
  // Reads the --imain header into ima and checks it against the other inputs.
  void validate_inputs(PELVAR::volume<float>& ima);
  // Volume references are zero-based, so with 60 volumes the valid numbers are 0 to 59. The filter
  // widths have to be matched to the iterations here too: the defaults give 5 iterations but a
  // single FWHM, and that one value must then serve all five.
  void validate_iterations_and_references(int N);
  // Brings the separate outlier options together into _oldef. In fMRI mode --ol_pos, --ol_sqr and
  // --ol_ss are not registered, so they keep their defaults: negative outliers only, no squared
  // differences, and "sw".
  void validate_outlier_settings(const PELVAR::volume<float>& ima);
  // The order, weight, iteration and FWHM lists arrive as four unrelated options, so their lengths
  // can first be compared once parsing is done. With the defaults (order 0, weight 1, 5
  // iterations, FWHM 0) they form one entry of order 0, which means no slice-to-volume
  // registration.
  void validate_slice_to_volume(const PELVAR::volume<float>& ima);
  // Settings that are converted to unsigned by their queries, such as --mbs_niter, need their
  // range checked here, because the casts in the queries accept a negative number and wrap it.
  void validate_mbs_and_hyperparameters();
  // Takes the image as well as the count, since data that initialises a run has to fit the images
  // being corrected. The names may be empty, which means that no initialisation was asked for.
  void validate_initialisation_and_run_settings(const PELVAR::volume<float>& ima, int N);
  // Both modes have a --session option, but it is compulsory for fMRI and optional for diffusion,
  // so the check has to cope with an empty file name in diffusion mode. The result is kept in
  // _sessvec.
  void validate_sessions(int N);
  // Turns the diffusion texts into the enumeration values and flags at the end of the diff struct.
  // Until this has run, queries such as SecondLevelModel() report the defaults, not what the user
  // typed.
  void validate_diffusion_settings(int N);
  // Takes no volume count, unlike its diffusion counterpart, so checks that depend on the number
  // of volumes belong in the blocks that receive one.
  void validate_fmri_settings();
  // Derives the slice groups (after checking the multiband options) once.
  void derive_slice_groups(const PELVAR::volume<float>& ima);
  // Checks the indices against the table they point into: an entry that leads to no row of acqp
  // would leave a volume without acquisition parameters. The matrices are passed by value, so the
  // check cannot alter the caller's data.
  bool indicies_kosher(NEWMAT::Matrix indx, NEWMAT::Matrix acqp);
  // Needs one matrix where indicies_kosher() needs two, because session numbers do not point into
  // a table; they have to make sense by themselves.
  bool session_indicies_kosher(NEWMAT::Matrix indx);
  // Distributes the volumes named in --shape_ref_scan_nos over the shells; the outcome is read
  // back through B0ShapeReference() and ShellShapeReference(). shell_b_vals is taken by value, so
  // the function may change its copy without affecting the caller.
  void set_shape_refs(const std::vector<int>& shape_refs, const std::vector<int>& shells, std::vector<double> shell_b_vals);
  // Reads the slice groups from --slspec, --json or --mb/--mb_offs.
  MultiBandGroups read_slice_groups() const;
  // ngrp counts groups, not slices. For example, 60 slices at a multiband factor of 3 make 20
  // groups, so an order for them has 20 entries.
  std::vector<unsigned int> get_slorder(const std::string& fname, unsigned int ngrp) const;
  // Returns an empty string in fMRI mode to say that the file does not exist there, so a caller
  // must test for that before opening it. The suffix follows --out with no separator added: "run"
  // and ".dravel_fields" give "run.dravel_fields", which is why the suffixes start with a dot.
  std::string diff_name(const char* suffix) const { return IsDiffusion() ? _out.value() + suffix : std::string(""); }
  // The mirror image of diff_name(), empty in diffusion mode. For a given history, therefore, the
  // fMRI name and its diffusion counterparts are never both non-empty.
  std::string fmri_name(const char* suffix) const { return IsfMRI() ? _out.value() + suffix : std::string(""); }
  // Gives the outlier maps written in the problem case a different name, so that they cannot
  // overwrite the regular ones. Without the flag the tail is empty and the regular name is
  // unchanged.
  static std::string problem_tail(bool problem) { return problem ? "_written_when_all_volumes_in_a_shell_has_outliers" : ""; }

  std::string _title{"dravel"};
  std::string _examples{"dravel --monsoon"};

  // Common group.
  Utilities::Option<std::string> _imain{"--imain", std::string(""), "\tFile containing all the images to estimate distortions for", true, Utilities::requires_argument};
  // The constructor arguments are the flag, the default, the help text, whether the option is
  // compulsory, and whether it takes a value. The default of a compulsory option does not act as a
  // fallback, since the parser insists that the user supplies one.
  Utilities::Option<std::string> _mask{"--mask", std::string(""), "\tMask to indicate brain", true, Utilities::requires_argument};
  Utilities::Option<std::string> _acqp{"--acqp", std::string(""), "\tFile containing acquisition parameters", true, Utilities::requires_argument};
  // Compulsory because it links each volume to its acquisition parameters, and nothing else in the
  // options says which row of --acqp a volume belongs to.
  Utilities::Option<std::string> _index{"--index", std::string(""), "\tFile containing indices for all volumes in --imain into --acqp and --sarnet", true, Utilities::requires_argument};
  // The base from which the output names are built by plain appending. A value ending in a slash
  // gives files whose names start with a dot, such as "dir/.dravel_parameters", which directory
  // listings usually hide.
  Utilities::Option<std::string> _out{"--out", std::string(""), "\tBasename for output", true, Utilities::requires_argument};
  Utilities::Option<std::string> _sarnet{"--sarnet", std::string(""), "\tBase name for output files from sarnet", false, Utilities::requires_argument};
  Utilities::Option<std::string> _field{"--field", std::string(""), "\tName of file with susceptibility field (in Hz)", false, Utilities::requires_argument};
  Utilities::Option<std::string> _field_mat{"--field_mat", std::string(""), "Name of rigid body transform for susceptibility field", false, Utilities::requires_argument};
  // The raw count as typed. Stages read the checked copy _niter through NIter(), which
  // SetNIterAndFWHM() may have replaced.
  Utilities::Option<int> _niter_tmp{"--niter", 5, "\tNumber of iterations (default 5)", false, Utilities::requires_argument};
  // A list, although the default holds one value: the user can give one width per iteration, for
  // instance 10,5,0,0,0 for five iterations, to smooth heavily at first and not at all at the end.
  Utilities::Option<std::vector<float>> _fwhm_tmp{"--fwhm", std::vector<float>{0.0f}, "\tFWHM for conditioning filter when estimating the parameters (default 0)", false, Utilities::requires_argument};
  Utilities::QorinOption<int> _ref_scan_no{"--ref_scan_no", 0, "Zero-offset # of ref (for location) volume (default 0)", false, Utilities::requires_argument};
  // The empty default is how validation can tell that no shape references were named, which no
  // single default number could express, as 0 is a valid volume.
  Utilities::Option<std::vector<int>> _shape_ref_scan_nos{"--shape_ref_scan_nos", std::vector<int>{}, "Zero-offset #s of refs (for shape) volumes", false, Utilities::requires_argument};
  Utilities::Option<std::string> _interp{"--interp", std::string("spline"), "Interpolation model for estimation step (spline/trilinear, default spline)", false, Utilities::requires_argument};
  Utilities::QorinOption<std::string> _extrap{"--extrap", std::string("periodic"), "Extrapolation model for estimation step (periodic/mirror, default periodic)", false, Utilities::requires_argument};
  Utilities::QorinOption<bool> _epvalid{"--epvalid", false, "Indicates that extrapolation is valid in EP direction (default false)", false, Utilities::no_argument};
  // One flag with two effects: it makes ReplaceOutliers() true and WriteOutlierFreeData() as well,
  // so asking for replacement also produces the outlier-free data file.
  Utilities::Option<bool> _rep_ol{"--repol", false, "\tDetect and replace outlier slices (default false))", false, Utilities::no_argument};
  Utilities::Option<float> _ol_nstd{"--ol_nstd", 4.0f, "Number of std off to qualify as outlier (default 4)", false, Utilities::requires_argument};
  // Slices with few brain voxels give unreliable statistics. With the default, a slice containing
  // 100 voxels inside the mask is left out of outlier detection however far off it is.
  Utilities::Option<int> _ol_nvox{"--ol_nvox", 250, "Min # of voxels in a slice for inclusion in outlier detection (default 250)", false, Utilities::requires_argument};
  // OLErrorType() casts this to unsigned without a test, so a value other than 1 or 2 has to be
  // caught during validation.
  Utilities::QorinOption<int> _ol_ec{"--ol_ec", 1, "\tError type (1 or 2) to keep constant for outlier detection (default 1)", false, Utilities::requires_argument};
  Utilities::Option<std::string> _ol_type{"--ol_type", std::string("sw"), "Type of outliers, slicewise (sw), groupwise (gw) or both (both). (default sw)", false, Utilities::requires_argument};
  Utilities::QorinOption<float> _ol_jacut{"--ol_jacut", 3.0f, "Upper threshold for Jacobian outlier detection mask (default 3)", false, Utilities::requires_argument};
  // The default of 1 means one slice per group. It is the simplest of the three ways to describe
  // the acquisition; --slspec and --json describe the groups in full.
  Utilities::Option<int> _mb{"--mb", 1, "\tMulti-band factor", false, Utilities::requires_argument};
  // Must not be combined with --json, since both define the slice groups and nothing could decide
  // between them if they disagreed.
  Utilities::Option<std::string> _slspec{"--slspec", std::string(""), "Name of text file completely specifying slice/group acuistion. N.B. --slspec and --json are mutually exclusive.", false, Utilities::requires_argument};
  Utilities::Option<std::string> _json{"--json", std::string(""), "\tName of .json text file with information about slice timing. N.B. --json and --slspec are mutually exclusive.", false, Utilities::requires_argument};
  // A list so that a run can raise the order in steps, such as 4,8,16. The weights and iteration
  // counts then need three values each, one for each step.
  Utilities::Option<std::vector<int>> _mp_order{"--mporder", std::vector<int>{0}, "Order of slice-to-vol movement model (default 0, i.e. vol-to-vol", false, Utilities::requires_argument};
  Utilities::Option<std::vector<float>> _s2v_lambda{"--s2v_lambda", std::vector<float>{1.0f}, "Regularisation weight for slice-to-vol movement. (default 1, reasonable range 1--10", false, Utilities::requires_argument};
  Utilities::Option<std::vector<int>> _s2v_niter{"--s2v_niter", std::vector<int>{5}, "Number of iterations for slice-to-vol (default 5)", false, Utilities::requires_argument};
  Utilities::QorinOption<std::vector<float>> _s2v_fwhm{"--s2v_fwhm", std::vector<float>{0.0f}, "FWHM for conditioning filter when estimating slice-to-vol parameters (default 0)", false, Utilities::requires_argument};
  Utilities::Option<std::string> _s2v_interp{"--s2v_interp", std::string("trilinear"), "Slice-to-vol interpolation model for estimation step (spline/trilinear, default trilinear)", false, Utilities::requires_argument};
  // The switch for this estimation. The --mbs_ options below have defaults and so hold values even
  // when it is off; code must ask EstimateMoveBySusc() rather than look at those values.
  Utilities::Option<bool> _estimate_mbs{"--estimate_move_by_susceptibility", false, "Estimate how susceptibility field changes with subject movement (default false)", false, Utilities::no_argument};
  Utilities::Option<int> _mbs_niter{"--mbs_niter", 10, "Number of iterations for MBS estimation (default 10)", false, Utilities::requires_argument};
  Utilities::Option<float> _mbs_lambda{"--mbs_lambda", 10.0f, "Weighting of regularisation for MBS estimation (default 10)", false, Utilities::requires_argument};
  Utilities::Option<float> _mbs_ksp{"--mbs_ksp", 10.0f, "Knot-spacing for MBS field estimation (default 10mm)", false, Utilities::requires_argument};
  Utilities::QorinOption<std::string> _hyparcostfunc{"--hpcf", std::string("CV"), "\tCost-function for GP hyperparameters (MML/CV/GPP/CC, default CV)", false, Utilities::requires_argument};
  Utilities::Option<int> _nvoxhp{"--nvoxhp", 1000, "# of voxels used to estimate the hyperparameters (default 1000)", false, Utilities::requires_argument};
  // Declared with optional_argument, so the flag may stand on the command line without a number,
  // unlike the other integer options here.
  Utilities::Option<int> _initrand{"--initrand", 0, "Seeds rand for when selecting voxels (default 0=no seeding)", false, Utilities::optional_argument};
  Utilities::Option<float> _hyparfudgefactor{"--ff", 10.0f, "\tFudge factor for hyperparameter error variance (default 10.0)", false, Utilities::requires_argument};
  // The empty default stands for "no values given by the user". The checked values go to
  // _hypar_internal, which is what later changes affect.
  Utilities::QorinOption<std::vector<float>> _hypar{"--hypar", std::vector<float>{}, "\tUser specified values for GP hyperparameters", false, Utilities::requires_argument};
  // Not the whole story: FillEmptyPlanes() is also true in diffusion mode when --resamp is "lsr",
  // even if this flag was not given.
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
  // Parsed as a signed number and kept after validation as the unsigned _debug, so a negative
  // level must not get through.
  Utilities::QorinOption<int> _debug_tmp{"--debug", 0, "\tLevel of debug print-outs (default 0)", false, Utilities::requires_argument};
  // Kept as text because turning it into numbers is the job of DebugIndexClass; the parsed result
  // is in _dbg_indx.
  Utilities::QorinOption<std::string> _dbg_indx_str{"--dbgindx", std::string(""), "Indicies (zero offset) of volumes for debug print-outs", false, Utilities::requires_argument};
  Utilities::HiddenOption<bool> _log_timings{"--log_timings", false, "Write timing information (defaut false)", false, Utilities::no_argument};
  // A build for which BuildRunsOnOneCpuThread() is true refuses values above 1, so a command line
  // that works with one build may be rejected by another.
  Utilities::Option<int> _nthr{"--nthr", 1, "# of threads used when running dravel (default 1)", false, Utilities::requires_argument};
  Utilities::QorinOption<bool> _very_verbose{"--very_verbose", false, "Switch on detailed diagnostic messages (default false)", false, Utilities::no_argument};
  Utilities::Option<bool> _verbose{"-v,--verbose", false, "switch on diagnostic messages", false, Utilities::no_argument};
  // Asking for help ends the process with status 1, the same as a usage error, so a script cannot
  // tell the two apart by the exit status.
  Utilities::Option<bool> _help{"-h,--help", false, "display this message", false, Utilities::no_argument};

  // Keeps the index of a shape reference together with the b-value of its shell, so that the two
  // cannot drift apart as they could in parallel lists.
  struct shell_shape_ref_struct
  {
    shell_shape_ref_struct(int indx, double b_val) : _indx(indx), _b_val(b_val) {}
    int _indx;
    double _b_val;
  };

  // Diffusion group, registered in diffusion mode (--rbvde in both modes).
  struct diff
  {
    // Compulsory, but this applies in diffusion mode alone: the option is not registered for fMRI,
    // so the parser does not ask for it there.
    Utilities::Option<std::string> _bvecs{"--bvecs", std::string(""), "\tFile containing the b-vectors for all volumes in --imain", true, Utilities::requires_argument};
    Utilities::Option<std::string> _bvals{"--bvals", std::string(""), "\tFile containing the b-values for all volumes in --imain", true, Utilities::requires_argument};
    Utilities::QorinOption<std::string> _bdeltas{"--bdeltas", std::string(""), "File containing the b-delta values for all volumes in --imain", false, Utilities::requires_argument};
    Utilities::Option<bool> _data_is_shelled{"--data_is_shelled", false, "Assume, don't check, that data is shelled (default false)", false, Utilities::no_argument};
    // Measured b-values scatter around the nominal ones, so nearby values have to be treated as
    // equal. With the default of 100, volumes at 995 and 1005 belong to the same shell, while 1000
    // and 2000 stay apart.
    Utilities::Option<float> _brange{"--b_range", 100.0f, "Range of b-values considered to be the same shell (default 100)", false, Utilities::requires_argument};
    // FillEmptyPlanes() compares this text directly with "lsr". Renaming the method therefore
    // means changing that comparison as well as ResamplingMethod().
    Utilities::Option<std::string> _resamp{"--resamp", std::string("jac"), "Final resampling method (jac/lsr, default jac)", false, Utilities::requires_argument};
    Utilities::QorinOption<float> _lsr_lambda{"--lsr_lambda", 0.01f, "Regularisation weight for LSR-resampling.", false, Utilities::requires_argument};
    Utilities::Option<std::string> _flm{"--flm", std::string("quadratic"), "\tFirst level EC model (movement/linear/quadratic/cubic, default quadratic)", false, Utilities::requires_argument};
    // The text as typed. Its translation is stored in _slm, and that is the copy the setter
    // changes and SecondLevelModel() returns.
    Utilities::Option<std::string> _slm_str{"--slm", std::string("none"), "\tSecond level EC model (none/linear/quadratic, default none)", false, Utilities::requires_argument};
    Utilities::QorinOption<std::string> _b0_flm{"--b0_flm", std::string("movement"), "First level EC model for b0 scans (movement/linear/quadratic, default movement)", false, Utilities::requires_argument};
    Utilities::QorinOption<std::string> _b0_slm_str{"--b0_slm", std::string("none"), "Second level EC model for b0 scans (none/linear/quadratic, default none)", false, Utilities::requires_argument};
    // Optional here with a default of 5 seconds, but compulsory in the fMRI group;
    // RepetitionTime() picks the one that belongs to the mode.
    Utilities::QorinOption<float> _rep_time{"--rep_time", 5.0f, "Repetition time (seconds)", false, Utilities::requires_argument};
    // Translated into _long_ec_model. The default "none" is what makes EstimateLongEC() false, so
    // no separate switch is needed.
    Utilities::QorinOption<std::string> _long_ec_str{"--lecm", std::string("none"), "Model for long (time-varying) EC (none/weights/tc/jointweights/jointtc default none)", false, Utilities::requires_argument};
    // A negative flag: the query ReestimateECWhenEstimatingLongEC() inverts it, so leaving it out
    // means that EC is re-estimated in diffusion mode.
    Utilities::HiddenOption<bool> _long_ec_dont_reest{"--lecm_dont_reest", false, "Don't reestimate EC when estimating long EC (default false)", false, Utilities::no_argument};
    Utilities::HiddenOption<bool> _long_ec_sep_offs_move{"--lecm_sep_offs_move", false, "Attempt to separate field offset from subject movement when estimating long EC (default false)", false, Utilities::no_argument};
    Utilities::Option<bool> _rep_noise{"--rep_noise", false, "Add noise to replaced outliers (default false)", false, Utilities::no_argument};
    Utilities::QorinOption<std::string> _ol_ss{"--ol_ss", std::string("sw"), "Summary statistics for OL, shell-wise (sw) or pooled (pooled). (default sw)", false, Utilities::requires_argument};
    Utilities::Option<bool> _ol_pos{"--ol_pos", false, "Consider both positive and negative outliers if set (default false)", false, Utilities::no_argument};
    Utilities::Option<bool> _ol_sqr{"--ol_sqr", false, "Consider outliers among sums-of-squared differences if set (default false)", false, Utilities::no_argument};
    Utilities::QorinOption<std::string> _covfunc{"--covfunc", std::string("spheri"), "Covariance function for GP (spheri/expo/old, default spheri)", false, Utilities::requires_argument};
    Utilities::QorinOption<bool> _rbvde{"--rbvde", false, "\tRotate b-vecs during estimation (default false)", false, Utilities::no_argument};
    // Another negative flag. Its checked copy _dont_sep_offs_move_internal keeps the same sense,
    // and both the query and the setter invert it: SetSeparateOffsetFromMovement(true) stores
    // false, which SeparateOffsetFromMovement() turns back into true.
    Utilities::Option<bool> _dont_sep_offs_move{"--dont_sep_offs_move", false, "Do NOT attempt to separate field offset from subject movement (default false)", false, Utilities::no_argument};
    Utilities::QorinOption<std::string> _offset_model{"--offset_model", std::string("linear_lag"), "Second level model for field offset (default linear_lag)", false, Utilities::requires_argument};
    Utilities::Option<bool> _dont_bonvo{"--dont_bonvo", false, "Do NOT perform a post-dravel alignment of shells (default false)", false, Utilities::no_argument};
    Utilities::QorinOption<bool> _use_b0s_for_bonvo{"--b0_bonvo", false, "Use interspersed b0s to perform post-dravel alignment of shells (default false)", false, Utilities::no_argument};
    Utilities::Option<std::string> _session{"--session", std::string(""), "File containing session indices for all volumes in --imain", false, Utilities::requires_argument};
    Utilities::QorinOption<bool> _fields{"--fields", false, "Write EC fields as images (default false)", false, Utilities::no_argument};
    Utilities::Option<bool> _write_cnr_maps{"--cnr_maps", false, "Write shell-wise cnr-maps (default false)", false, Utilities::no_argument};
    Utilities::QorinOption<bool> _write_range_cnr_maps{"--range_cnr_maps", false, "Write shell-wise range-cnr-maps (default false)", false, Utilities::no_argument};
    // Controls two outputs at once, since WriteScatterBrainPredictions() and
    // WriteVolumeScatterBrainPredictions() both read it.
    Utilities::QorinOption<bool> _write_scatter_brain_predictions{"--write_scatter_brain_predictions", false, "Write predictions obtained with a scattered data approach (in addition to corrected, default false)", false, Utilities::no_argument};
    // Contradicts --b0_only: each one excludes the scans the other asks for, so accepting both
    // would leave nothing to register.
    Utilities::QorinOption<bool> _dwi_only{"--dwi_only", false, "Only register the dwi images (default false)", false, Utilities::no_argument};
    Utilities::QorinOption<bool> _b0_only{"--b0_only", false, "Only register the b0 images (default false)", false, Utilities::no_argument};
    // DoTestRot() looks at whether the option was given, not at its contents, so naming it is
    // enough to turn the test on.
    Utilities::HiddenOption<std::vector<float>> _test_rot{"--test_rot", std::vector<float>{}, "Do a large rotation to test b-vecs", false, Utilities::requires_argument};
    Utilities::HiddenOption<bool> _print_mi_values{"--pmiv", false, "Write text file of MI values between shells (default false)", false, Utilities::no_argument};
    Utilities::HiddenOption<bool> _print_mi_planes{"--pmip", false, "Write text file of (2D) MI values between shells (default false)", false, Utilities::no_argument};
    // Although marked as deprecated, it still has a role: read_slice_groups() combines it with
    // --mb when neither --slspec nor --json describes the groups.
    Utilities::HiddenOption<int> _mb_offs{"--mb_offs", 0, "Multi-band offset (-1 if bottom slice removed, 1 if top slice removed) (DEPRECATED!)", false, Utilities::requires_argument};
    // Keeping these old flags declared lets the parser recognise them, so that
    // validate_deprecated_options() can deal with them; an undeclared flag would be a plain usage
    // error.
    Utilities::HiddenOption<bool> _sep_offs_move{"--sep_offs_move", true, "Attempt to separate field offset from subject movement (DEPRECATED!)", false, Utilities::no_argument};
    Utilities::HiddenOption<bool> _bonvo{"--bonvo", true, "Perform a post-dravel alignment of shells (DEPRECATED!)", false, Utilities::no_argument};
    Utilities::HiddenOption<bool> _rms{"--rms", true, "Write movement induced RMS (DEPRECATED!)", false, Utilities::no_argument};
    Utilities::HiddenOption<std::string> _slorder{"--slorder", std::string(""), "Name of text file defining slice/group order (DEPRECATED!)", false, Utilities::requires_argument};

    // Derived settings, filled by the validation.
    SecondLevelECModelType _slm = SecondLevelECModelType::None;
    SecondLevelECModelType _b0_slm = SecondLevelECModelType::None;
    LongECModelType _long_ec_model = LongECModelType::None;
    // Starts true together with _rb0, so the absence of --dwi_only and --b0_only means that both
    // kinds of scan take part.
    bool _rdwi = true;
    bool _rb0 = true;
    bool _rbvde_internal = false;
    bool _dont_sep_offs_move_internal = false;
    int _b0_shape_reference = -1;  // -1: no b0 shape reference
    // One element per diffusion-weighted shell with a reference. The b0 reference is kept apart in
    // _b0_shape_reference, where -1 can mark it as missing.
    std::vector<shell_shape_ref_struct> _shell_shape_references;
  };

  // fMRI group, registered in fMRI mode.
  struct fmri
  {
    Utilities::Option<std::string> _session{"--session", std::string(""), "File containing session indices for all volumes in --imain", true, Utilities::requires_argument};
    Utilities::Option<float> _rep_time{"--rep_time", 3.0f, "Repetition time (seconds)", true, Utilities::requires_argument};
    // In milliseconds, while the repetition time just above is in seconds. Convert before
    // combining them: with the defaults that is 40 ms against 3 s, or 3000 ms.
    Utilities::Option<float> _echo_time{"--echo_time", 40.0f, "Echo time (milliseconds)", false, Utilities::requires_argument};
    Utilities::QorinOption<std::string> _covfunc{"--covfunc", std::string("sqexp"), "Covariance function for GP (sqexp, default sqexp)", false, Utilities::requires_argument};
    Utilities::Option<bool> _write_snr_maps{"--snr_maps", false, "Write session-wise SNR maps (default false)", false, Utilities::no_argument};
    Utilities::QorinOption<std::string> _tolv_map{"--tolv_map", std::string(""), "TOLV pve map for CSF", false, Utilities::requires_argument};

    // Starts at the first volume, so a reference exists even if the user names none. This differs
    // from the b0 reference of the diffusion group, where the unset value is -1.
    int _shape_reference = 0;
  };

  // Both groups are constructed in either mode, but the parser is given the options of one of
  // them. The other group holds plain defaults, which look like real settings, so test the mode
  // before reading from it.
  diff _diff;
  fmri _fmri;

  // Derived settings, filled by the validation.
  bool _is_fmri = false;
  bool _init_rand = false;
  bool _fixed_hpar = false;
  // Zero until validation has run, so it must not be read from checks placed earlier in the order.
  // The same goes for _nvoxhp_internal.
  double _hypar_ff_internal = 0.0;
  unsigned int _nvoxhp_internal = 0;
  std::vector<float> _hypar_internal;
  // Filled from the --index file during validation and parallel to the volumes of --imain: entry 0
  // belongs to the first volume.
  std::vector<unsigned int> _indvec;
  std::vector<unsigned int> _sessvec;
  unsigned int _debug = 0;
  DebugIndexClass _dbg_indx;
  OutlierDefinition _oldef;
  // Belongs together with _fwhm: validation and SetNIterAndFWHM() set both, and code that changes
  // one has to keep the other in step.
  unsigned int _niter = 0;
  std::vector<float> _fwhm;
  S2VParam _s2vparam;
  bool _shape_references_set = false;
  // Empty until derive_slice_groups() has run, which lets "not derived yet" be told apart from a
  // real grouping. Calling value() on it too early throws std::bad_optional_access, so checks that
  // need the groups must come after that step.
  std::optional<MultiBandGroups> _mbg;
  // The two parameter files' texts, made while parsing and written only once the
  // settings have been accepted, so a refused run leaves no file behind.
  std::string _command_record, _values_record;
};

} // namespace DRAVEL

#endif
