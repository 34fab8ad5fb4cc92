// The scan manager's outputs: parameter, movement and b-vector reports, the shell
// index file, the corrected series entry point and its thread workers, and the EC,
// displacement, outlier-free and outlier images.
#define DRAVEL_WRAP_FILE "ECScanClasses.cpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "LSResampler.h"
#include "orvik/asciimatrix.h"
#include "sarnet/movpar.h"
#include "utils/atomic_file.h"
#include "utils/threads.h"

namespace DRAVEL {

namespace {

// Turns the scan manager's state into output files and, for the reports, into JSON that is also
// returned to the caller. The report writers gather values scan by scan into a matrix with one
// column per scan, time point or pair, and the image writers fill one volume per scan of a 4D
// series before saving it. The corrected series runs under temporary interpolation settings that
// are put back afterwards. Its workers each handle a half-open range of volumes or pairs, write
// only their own volumes, and share a single mask that they multiply into under a lock.
const char* const movement_format =
    "Movement parameters:\nOne list of movement parameters per volume. The order of the parameters are:\n"
    "x-trans, y-trans, z-trans, x-rot, y-rot, z-rot with units mm and radians respectively.";
// Shared opening for the models with EC parameters; each case in WriteParameterFile appends the
// order of its own terms. The NoEC case uses the plain movement text instead.
const char* const ec_format_head =
    "Movement and dravel current (EC) parameters:\nOne list of parameters per volume. The six first parameters are "
    "movement, followed by EC parameters.\nThe order of the movement parameters are:\nx-trans, y-trans, z-trans, "
    "x-rot, y-rot, z-rot with units mm and radians respectively.\n";

} // namespace

// ---- reports ------------------------------------------------------------------------------

nlohmann::json ECScanManager::WriteParameterFile(const std::string& fname, ScanType st,
                                                 bool write_old_style_file) const try
{
  // Builds a matrix with one column per scan, movement parameters first and EC parameters below
  // them, then emits it as text on request and as JSON in every case. Scan indices count within
  // the list chosen by st.
  const unsigned int n = NScans(st);
  // A b0 column holds the b0 parameters, a diffusion-weighted column the diffusion
  // ones; a mixed list is as tall as the larger of the two counts.
  unsigned int nrows = 0, b0_np = 0;
  if (IsDiffusion()) {
    const ECScan& b0 = Scan(0, ScanType::b0);
    b0_np = b0.NParam(ParametersType::ZeroOrderMovement) + b0.NParam(ParametersType::EC);
    if (st == ScanType::b0) nrows = b0_np;
    else {
      const ECScan& dwi = Scan(0, ScanType::DWI);
      nrows = dwi.NParam(ParametersType::ZeroOrderMovement) + dwi.NParam(ParametersType::EC);
      // With 6 movement parameters, a b0 model without EC terms and a quadratic diffusion model of
      // 3 + 6 + 1 = 10 terms, the mixed matrix gets max(16, 6) = 16 rows.
      if (st == ScanType::Any) nrows = std::max(nrows, b0_np);
    }
  }
  else {
    const ECScan& s0 = Scan(0, st);
    // There is no b0 and diffusion split here, so both heights are set equal and the row limit
    // chosen for a column below is the same whichever way it is classified.
    b0_np = nrows = s0.NParam(ParametersType::ZeroOrderMovement) + s0.NParam(ParametersType::EC);
  }
  NEWMAT::Matrix params(static_cast<int>(nrows), static_cast<int>(n));
  // Columns shorter than the matrix keep these zeros in their lower rows, so a padded b0 entry in
  // a mixed list reads as zero EC in both the text file and the JSON.
  params = 0.0;
  for (unsigned int i = 0; i < n; i++) {
    const ECScan& s = Scan(i, st);
    NEWMAT::ColumnVector par_vec = s.GetParams(ParametersType::ZeroOrderMovement);
    const NEWMAT::ColumnVector ec = s.GetParams(ParametersType::EC);
    // In NEWMAT, &= stacks the right-hand rows under the left-hand ones. A model without EC
    // parameters gives an empty vector, which is skipped.
    if (ec.Nrows() > 0) par_vec &= ec;
    // IsDWI takes an index into the full list, so it is consulted only when st is Any; for a pure
    // list the type already decides.
    const bool whole = st == ScanType::DWI || (st == ScanType::Any && IsDWI(i));
    // The limit keeps the copy inside the matrix and inside par_vec, whichever is shorter.
    const int nr = std::min(par_vec.Nrows(), static_cast<int>(whole ? nrows : b0_np));
    for (int r = 1; r <= nr; r++) params(r, static_cast<int>(i + 1)) = par_vec(r);
  }
  // Transposed so that the text file has one row per volume. The JSON below holds the same values
  // as one inner list per volume.
  if (write_old_style_file) ORVIK::write_ascii_matrix(fname, params.t());

  nlohmann::json jo;
  std::vector<std::vector<double>> plist;
  for (int c = 1; c <= params.Ncols(); c++) {
    std::vector<double> col(static_cast<size_t>(params.Nrows()));
    // NEWMAT counts rows and columns from 1 and the vector from 0, hence the shift by one.
    for (int r = 1; r <= params.Nrows(); r++) col[static_cast<size_t>(r - 1)] = params(r, c);
    plist.push_back(col);
  }
  jo["Parameters"] = plist;
  // Non-diffusion data has no EC model to describe, so this return leaves out the Model key.
  if (!IsDiffusion()) {
    jo["Format"] = movement_format;
    return jo;
  }
  // A mixed list is described by the diffusion model, taken from the first diffusion-weighted
  // scan; only a pure b0 list reports the b0 model.
  const ECModelType mt = (st == ScanType::b0) ? Scan(0, ScanType::b0).Model() : Scan(0, ScanType::DWI).Model();
  jo["Model"] = DravelUtils::ModelString(mt);
  const std::string head(ec_format_head);
  switch (mt) {
  case ECModelType::NoEC:
    jo["Format"] = movement_format;
    break;
  case ECModelType::Linear:
    jo["Format"] = head + "The order of the EC parameters are x-linear, y-linear, z-linear in Hz/mm, followed by constant in Hz.";
    break;
  case ECModelType::Quadratic:
    jo["Format"] = head + "The order of the EC parameters are x-linear, y-linear, z-linear in Hz/mm\n"
                          "followed by x^2, y^2, z^2, xy, xz, yz in Hz/mm^2, followed by constant in Hz.";
    break;
  case ECModelType::Cubic:
    jo["Format"] = head + "The order of the EC parameters are x-linear, y-linear, z-linear in Hz/mm\n"
                          "followed by x^2, y^2, z^2, xy, xz, yz in Hz/mm^2,\n"
                          "followed by x^3, y^3, z^3, x^2y, x^2z, xyz, xy^2 y^2z xz^2 yz^2 in Hz/mm^3,\n"
                          "followed by constant in Hz.";
    break;
  // Any other model still gets its Model name and Parameters, but no Format key.
  default:
    break;
  }
  return jo;
} DRAVEL_CATCH("nlohmann::json DRAVEL::ECScanManager::WriteParameterFile(const std::string &, DRAVEL::ScanType, bool) const")

nlohmann::json ECScanManager::WriteMovementOverTimeFile(const std::string& fname, ScanType st,
                                                        bool write_old_style_file) const try
{
  // Samples the movement once per multi-band group of every scan. With 100 volumes and 20 groups
  // there are 2000 time points, and group 5 of volume 3, both counted from 0, lands at 3 * 20 + 5
  // = 65.
  const unsigned int tppv = MultiBand().NGroups();
  const unsigned int n = NScans(st);
  const unsigned int ntp = n * tppv;
  NEWMAT::Matrix mot(6, static_cast<int>(ntp));
  mot = 0.0;
  // The same numbers are kept twice: mot feeds the optional text file, while these six lists, one
  // per parameter, go into the JSON.
  std::vector<std::vector<double>> lists(6, std::vector<double>(ntp));
  unsigned int time_point = 0;
  for (unsigned int i = 0; i < n; i++) {
    const ECScan& s = Scan(i, st);
    for (unsigned int j = 0; j < tppv; j++) {
      const NEWMAT::ColumnVector mp = SARNET::Matrix2MovePar(s.ForwardMovementMatrix(j), s.GetIma());
      for (int p = 0; p < 6; p++) {
        mot(p + 1, static_cast<int>(time_point + 1)) = mp(p + 1);
        lists[static_cast<size_t>(p)][time_point] = mp(p + 1);
      }
      // Runs on across volumes and is never reset, so time points follow scan order and, within a
      // scan, group index order.
      time_point++;
    }
  }
  // The text file is transposed to one row per time point with six columns, the other way round
  // from the JSON lists.
  if (write_old_style_file) ORVIK::write_ascii_matrix(fname, mot.t());
  nlohmann::json jo;
  jo["MOT"] = lists;
  jo["Format"] = "Movement over time: \nOne list per movement parameter in the order x-trans, y-trans, z-trans, "
                 "x-rot, y-rot, z-rot\nThe unites are mm for the translations and radians for the rotations.\n"
                 "The number of time-points is # of volumes multiplied by # of slices/MB-groups per volume.";
  jo["Order"] = GetMovementModelOrder();
  jo["Time-points per volume"] = tppv;
  return jo;
} DRAVEL_CATCH("nlohmann::json DRAVEL::ECScanManager::WriteMovementOverTimeFile(const std::string &, DRAVEL::ScanType, bool) const")

void ECScanManager::WriteRotatedBVecs(const std::string& fname, ScanType st) const try
{
  // Writes a 3 x n matrix without transposing it: one column per scan and x, y, z as rows, unlike
  // the parameter and movement text files, which have one row per entry.
  const unsigned int n = NScans(st);
  NEWMAT::Matrix bvecs(3, static_cast<int>(n));
  for (unsigned int i = 0; i < n; i++) {
    const NEWMAT::ColumnVector v = Scan(i, st).GetDiffPara(true).bVec();
    for (int r = 1; r <= 3; r++) bvecs(r, static_cast<int>(i + 1)) = v(r);
  }
  ORVIK::write_ascii_matrix(fname, bvecs);
} DRAVEL_CATCH("void DRAVEL::ECScanManager::WriteRotatedBVecs(const std::string &, DRAVEL::ScanType) const")

void ECScanManager::WriteBVecsForLSR(const std::string& fname, bool rot, ScanType st) const try
{
  // The pairs of the least-squares series: an odd or unpaired series is refused
  // rather than written without its last volume.
  const unsigned int np = NLSRPairs(st);
  NEWMAT::Matrix bvecs(3, static_cast<int>(np));
  for (unsigned int i = 0; i < np; i++) {
    // Scan i is paired with scan np + i, so the second half of the list must repeat the first half
    // in the same order. With 60 scans np is 30, and column 0 averages scans 0 and 30.
    const NEWMAT::ColumnVector v1 = Scan(i, st).GetDiffPara(rot).bVec();
    const NEWMAT::ColumnVector v2 = Scan(np + i, st).GetDiffPara(rot).bVec();
    for (int r = 1; r <= 3; r++) bvecs(r, static_cast<int>(i + 1)) = (v1(r) + v2(r)) / 2.0;
  }
  ORVIK::write_ascii_matrix(fname, bvecs);
} DRAVEL_CATCH("void DRAVEL::ECScanManager::WriteBVecsForLSR(const std::string &, bool, DRAVEL::ScanType) const")

nlohmann::json ECScanManager::WriteShellIndicies(const std::string& fname) const try
{
  // Tested before the try block, so this message reaches the caller without being replaced by the
  // general one about writing the file.
  if (!IsDiffusion()) throw DravelException("ECScanManager::WriteShellIndicies: called for fMRI data");
  nlohmann::json top;
  try {
    const std::vector<unsigned int> b0_indicies = GetB0Indicies();
    std::vector<double> b_values;
    // Also fills b_values, which runs parallel to the returned lists: entry k of both describes
    // the same shell. It must therefore run before the loop over b_values.
    const std::vector<std::vector<unsigned int>> shell_indicies = GetShellIndicies(b_values);
    nlohmann::json shells = nlohmann::json::array();
    // The b0 scans form the first entry with b-value 0. If there are none the entry is left out,
    // so a reader can't assume that element 0 is the b0 shell.
    if (!b0_indicies.empty()) {
      nlohmann::json b0;
      b0["b-value"] = 0;
      b0["Index"] = b0_indicies;
      shells.push_back(b0);
    }
    for (size_t k = 0; k < b_values.size(); k++) {
      nlohmann::json sh;
      sh["b-value"] = b_values[k];
      sh["Index"] = shell_indicies[k];
      shells.push_back(sh);
    }
    top["Shells"] = shells;
    // The text is produced inside the callback that the atomic writer runs, so a failure while
    // dumping the JSON is caught below as well.
    Utilities::WriteTextFileAtomically(fname, [&top](std::ostream& os) { os << top.dump(4) << std::endl; });
  }
  catch (const std::exception& e) {
    // The original cause goes to standard output, because the exception thrown next carries only
    // the file name.
    std::cout << e.what() << std::endl;
    throw DravelException("ECScanManager::WriteShellIndicies: Error when attempting to write shell index file " + fname);
  }
  return top;
} DRAVEL_CATCH("nlohmann::json DRAVEL::ECScanManager::WriteShellIndicies(const std::string &) const")

// ---- the corrected series -------------------------------------------------------------------

void ECScanManager::WriteRegisteredImages(const std::string& fname, const std::string& maskfname,
                                          FinalResamplingType resmethod, double LSR_lambda, bool mask_output,
                                          const PELVAR::volume<float>& pred, unsigned int nthreads, ScanType st) try
{
  // Both argument checks come before the interpolation settings are touched, so a refused call
  // leaves the manager unchanged.
  if (resmethod == FinalResamplingType::LSR && !mask_output)
    throw DravelException("ECScanManager::WriteRegisteredImages: Must mask images when resampling method is LSR");
  // The predictions are looked up by scan index, so there must be exactly one volume for each scan
  // of type st.
  if (pred.tsize() != static_cast<int64_t>(NScans(st)))
    throw DravelException("ECScanManager::WriteRegisteredImages: Size mismatch between pred and NScans");
  // Saved by value before the change, since SetPolation alters the manager's own settings and
  // later work would otherwise go on with the ones used for the final resampling.
  const PolationPara old_pp = GetPolation();
  PolationPara pp(PELVAR::spline, PELVAR::periodic, true, PELVAR::spline, 0.005);
  SetPolation(pp);
  try {
    if (resmethod == FinalResamplingType::Jac) write_jac_registered_images(fname, maskfname, mask_output, pred, nthreads, st);
    else if (resmethod == FinalResamplingType::LSR) {
      // The least-squares route takes no predictions, so pred is ignored and the run continues
      // after the warning.
      std::cout << "ECScanManager::WriteRegisteredImages: Warning. Predictions provided for resampling method LSR." << std::endl;
      write_lsr_registered_images(fname, LSR_lambda, st, nthreads);
    }
    else throw DravelException("ECScanManager::WriteRegisteredImages: Unknown resampling method");
  }
  catch (...) {
    // The settings from before are back whatever happened.
    SetPolation(old_pp);
    // Rethrown unchanged so that the function's outer handler still sees the original error.
    throw;
  }
  // The normal exit needs its own restore, as the handler above runs only on an exception.
  SetPolation(old_pp);
} DRAVEL_CATCH("void DRAVEL::ECScanManager::WriteRegisteredImages(const std::string &, const std::string &, DRAVEL::FinalResamplingType, double, bool, const PELVAR::volume<float> &, unsigned int, DRAVEL::ScanType)")

void ECScanManager::WriteRegisteredImages(const std::string& fname, const std::string& maskfname,
                                          FinalResamplingType resmethod, double LSR_lambda, bool mask_output,
                                          unsigned int nthreads, ScanType st) try
{
  // Same sequence as the overload with predictions: check, save the settings, switch, write,
  // restore on both exits. A change to the settings here normally belongs in both overloads, or
  // their outputs will be interpolated differently.
  if (resmethod == FinalResamplingType::LSR && !mask_output)
    throw DravelException("ECScanManager::WriteRegisteredImages: Must mask images when resampling method is LSR");
  const PolationPara old_pp = GetPolation();
  PolationPara pp(PELVAR::spline, PELVAR::periodic, true, PELVAR::spline, 0.005);
  SetPolation(pp);
  try {
    if (resmethod == FinalResamplingType::Jac) write_jac_registered_images(fname, maskfname, mask_output, nthreads, st);
    else if (resmethod == FinalResamplingType::LSR) write_lsr_registered_images(fname, LSR_lambda, st, nthreads);
    else throw DravelException("ECScanManager::WriteRegisteredImages: Unknown resampling method");
  }
  catch (...) {
    SetPolation(old_pp);
    throw;
  }
  SetPolation(old_pp);
} DRAVEL_CATCH("void DRAVEL::ECScanManager::WriteRegisteredImages(const std::string &, const std::string &, DRAVEL::FinalResamplingType, double, bool, unsigned int, DRAVEL::ScanType)")

PELVAR::volume<float> ECScanManager::output_series(ScanType geom_st, unsigned int nvol) const try
{
  // Sizes and basic properties come from the first scan of geom_st, while the number of volumes is
  // the caller's choice. This allows a series with fewer volumes than scans, such as one per pair.
  const PELVAR::volume<float>& g = Scan(0, geom_st).GetIma();
  PELVAR::volume<float> ovol(g.xsize(), g.ysize(), g.zsize(), static_cast<int64_t>(nvol));
  PELVAR::copybasicproperties(g, ovol);
  return ovol;
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScanManager::output_series(DRAVEL::ScanType, unsigned int) const")

void ECScanManager::get_unwarped_scan_wrapper(unsigned int first_vol, unsigned int last_vol, ScanType st,
                                              PELVAR::volume<float>& ovol, PELVAR::volume<float>& omask,
                                              PELVAR::volume<float>& mask_4D) const try
{
  // Being static, the mutex is shared by all threads running this function, which is what protects
  // omask; a plain local one would be private to each call.
  static std::mutex mask_mutex;
  // Copied from a scan only to obtain the right size and properties; the intensities are replaced
  // by ones on the next line. Each worker has its own copy.
  PELVAR::volume<float> tmpmask = Scan(0, st).GetIma();
  tmpmask = 1.0f;
  const float sf = static_cast<float>(ScaleFactor());
  for (unsigned int i = first_vol; i < last_vol; i++) {
    const PELVAR::volume<float> u = GetUnwarpedScan(i, tmpmask, st);
    // No lock is needed as long as the callers hand out ranges that don't overlap, for example [0,
    // 10) and [10, 20): each volume then has a single writer.
    ovol[static_cast<int64_t>(i)] = u / sf;
    {
      std::lock_guard<std::mutex> lock(mask_mutex);
      // The product keeps a voxel only if it is valid in every volume. The caller must set omask
      // to ones before starting the workers, because whatever it holds is multiplied in.
      omask *= tmpmask;
    }
    // The per-volume masks are optional: they are stored only when mask_4D has the size of the
    // output series, so a caller that doesn't want them passes a volume of another size.
    if (PELVAR::samesize(mask_4D, ovol)) mask_4D[static_cast<int64_t>(i)] = tmpmask;
  }
} DRAVEL_CATCH("void DRAVEL::ECScanManager::get_unwarped_scan_wrapper(unsigned int, unsigned int, DRAVEL::ScanType, PELVAR::volume<float> &, PELVAR::volume<float> &, PELVAR::volume<float> &) const")

void ECScanManager::get_unwarped_scan_s2v_wrapper(unsigned int first_vol, unsigned int last_vol, ScanType st,
                                                  const PELVAR::volume<float>& pred, PELVAR::volume<float>& ovol,
                                                  PELVAR::volume<float>& omask, PELVAR::volume<float>& mask_4D) const try
{
  // Guards omask among the calls of this worker only. The other workers have their own mutexes, so
  // different kinds of worker must not share one omask at the same time.
  static std::mutex mask_mutex;
  PELVAR::volume<float> tmpmask = Scan(0, st).GetIma();
  tmpmask = 1.0f;
  const float sf = static_cast<float>(ScaleFactor());
  for (unsigned int i = first_vol; i < last_vol; i++) {
    // Takes out the prediction for this scan, using the same index as the scan itself, so pred
    // must follow the order of the st list.
    const PELVAR::volume<float> p(pred[static_cast<int64_t>(i)]);
    const PELVAR::volume<float> u = GetUnwarpedScan(i, p, tmpmask, st);
    ovol[static_cast<int64_t>(i)] = u / sf;
    {
      std::lock_guard<std::mutex> lock(mask_mutex);
      omask *= tmpmask;
    }
    if (PELVAR::samesize(mask_4D, ovol)) mask_4D[static_cast<int64_t>(i)] = tmpmask;
  }
} DRAVEL_CATCH("void DRAVEL::ECScanManager::get_unwarped_scan_s2v_wrapper(unsigned int, unsigned int, DRAVEL::ScanType, const PELVAR::volume<float> &, PELVAR::volume<float> &, PELVAR::volume<float> &, PELVAR::volume<float> &) const")

void ECScanManager::get_unwarped_scan_lsr_wrapper(unsigned int first_pair, unsigned int last_pair, ScanType st,
                                                  double lambda, PELVAR::volume<float>& ovol,
                                                  PELVAR::volume<float>& omask) const try
{
  static std::mutex mask_mutex;
  const float sf = static_cast<float>(ScaleFactor());
  // Counts pairs, not scans: 60 scans make 30 pairs, and ovol needs one volume for each pair.
  for (unsigned int i = first_pair; i < last_pair; i++) {
    const std::pair<unsigned int, unsigned int> par = GetLSRPair(i, st);
    // Combines the two scans of the pair into one volume, using the susceptibility field and the
    // weight lambda. It is built before the lock is taken, so the costly part runs in parallel.
    const LSResampler lsr(Scan(par.first, st), Scan(par.second, st), GetSuscHzOffResField(), lambda);
    ovol[static_cast<int64_t>(i)] = lsr.GetResampledVolume() / sf;
    // Held until the end of this iteration, which covers just the mask product.
    std::lock_guard<std::mutex> lock(mask_mutex);
    omask *= lsr.GetMask();
  }
} DRAVEL_CATCH("void DRAVEL::ECScanManager::get_unwarped_scan_lsr_wrapper(unsigned int, unsigned int, DRAVEL::ScanType, double, PELVAR::volume<float> &, PELVAR::volume<float> &) const")

// ---- fields and data ------------------------------------------------------------------------

void ECScanManager::WriteECFields(const std::string& fname, ScanType st) const try
{
  const unsigned int n = NScans(st);
  // The geometry comes from the first scan of the full list, whatever st is; only the number of
  // volumes and the fields follow st.
  PELVAR::volume<float> ovol = output_series(ScanType::Any, n);
  for (unsigned int i = 0; i < n; i++) ovol[static_cast<int64_t>(i)] = GetScanHzECOffResField(i, st);
  PELVAR::write_volume(ovol, fname);
} DRAVEL_CATCH("void DRAVEL::ECScanManager::WriteECFields(const std::string &, DRAVEL::ScanType) const")

void ECScanManager::WriteDisplacementFields(const std::string& basefname, ScanType st) const try
{
  for (unsigned int s = 0; s < NScans(st); s++) {
    // The susceptibility field is requested for this particular scan, so it is looked up again in
    // each round instead of once before the loop.
    const PELVAR::volume<float> dfield = Scan(s, st).TotalDisplacementToModelSpace(GetSuscHzOffResField(s, st));
    std::ostringstream name;
    // Files are numbered from 1 and padded to at least three digits: scan 0 gives the suffix .001
    // and scan 999 gives .1000.
    name << basefname << "." << std::setw(3) << std::setfill('0') << (s + 1);
    PELVAR::write_volume(dfield, name.str());
  }
} DRAVEL_CATCH("void DRAVEL::ECScanManager::WriteDisplacementFields(const std::string &, DRAVEL::ScanType) const")

void ECScanManager::WriteOutlierFreeData(const std::string& fname, ScanType st, unsigned int nthreads) const try
{
  const unsigned int n = NScans(st);
  PELVAR::volume<float> ovol = output_series(st, n);
  const float sf = static_cast<float>(ScaleFactor());
  // Each queue item writes only volume i, so the threads need no lock. The series is saved after
  // the queue call returns.
  Utilities::run_on_queue(n, nthreads, [&](unsigned int i) { ovol[static_cast<int64_t>(i)] = Scan(i, st).GetIma() / sf; });
  PELVAR::write_volume(ovol, fname);
} DRAVEL_CATCH("void DRAVEL::ECScanManager::WriteOutlierFreeData(const std::string &, DRAVEL::ScanType, unsigned int) const")

void ECScanManager::WriteOutliers(const std::string& fname, ScanType st) const try
{
  const unsigned int n = NScans(st);
  PELVAR::volume<float> ovol = output_series(st, n);
  // Each volume is the outlier image held by the scan itself, in the order of the st list.
  for (unsigned int i = 0; i < n; i++) ovol[static_cast<int64_t>(i)] = Scan(i, st).GetOutliers();
  PELVAR::write_volume(ovol, fname);
} DRAVEL_CATCH("void DRAVEL::ECScanManager::WriteOutliers(const std::string &, DRAVEL::ScanType) const")

NEWMAT::Matrix ECScanManager::read_rb_matrix(const std::string& fname) const try
{
  NEWMAT::Matrix M;
  try {
    M = ORVIK::read_ascii_matrix(fname);
  }
  catch (const std::exception& e) {
    // The reader's message is printed here because the replacement exception doesn't include it.
    std::cout << e.what() << std::endl;
    throw DravelException("ECScanManager::read_rb_matrix: cannot read file");
  }
  // Checked first because the 3x3 block taken below needs at least three rows and columns.
  if (M.Nrows() != 4 || M.Ncols() != 4) throw DravelException("ECScanManager::read_rb_matrix: matrix must be 4x4");
  const NEWMAT::Matrix ul = M.SubMatrix(1, 3, 1, 3);
  const float det = static_cast<float>(ul.Determinant());
  // A rotation has determinant 1, so a mirrored matrix (-1) or a stretch of 1 % along one axis
  // (1.01) is refused. The tolerance is tight: a rotation whose entries were rounded to a few
  // decimals in the text file can fail it.
  if (std::fabs(det - 1.0f) > 1e-6f)
    throw DravelException("ECScanManager::read_rb_matrix: matrix must be a rigid body transformation");
  return M;
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::ECScanManager::read_rb_matrix(const std::string &) const")

} // namespace DRAVEL
