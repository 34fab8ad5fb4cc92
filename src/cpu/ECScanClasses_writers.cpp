// dravel_cpu bodies of the scan manager's movement-RMS reports and of the writers of
// the corrected series, which spread the scans (or pairs) over threads.
#define DRAVEL_WRAP_FILE "ECScanClasses.cpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "LSResampler.h"
#include "orvik/asciimatrix.h"
#include "utils/threads.h"

namespace DRAVEL {

namespace {

const char* const rms_format =
    "Root-mean(across voxels)-square voxel displacements in mm.\n"
    "The first list gives the displacements relative to the reference (first) volume.\n"
    "The second list gives the delta-displacements relative to the previous volume.";
const char* const restricted_rms_format =
    "\"Restricted\" Root-mean(across voxels)-square voxel displacements in mm.\n"
    "Because of the conflation of dravel currents and translations along the\n"
    "phase-encode (PE) direction the RMS can be overestimated by the movement parameters.\n"
    "The \"Restricted\" parameters are calculated without the translations along the PE-direction.\n"
    "It is likely that the \"regular\" RMS overestimates the movement, and that the\n"
    "\"restricted\" underestimates it, with the \"truth\" somewhere in between.\n"
    "The first list gives the displacements relative to the reference (first) volume.\n"
    "The second list gives the delta-displacements relative to the previous volume.";

// sqrt of the masked mean of |d|^2, d a field of three volumes.
double rms_of_field(PELVAR::volume<float> d, const PELVAR::volume<float>& mask)
{
  d *= d;
  return std::sqrt(PELVAR::sumvol(d).mean(mask));
}

nlohmann::json rms_json(const NEWMAT::Matrix& rms, const char* format)
{
  std::vector<double> c1(static_cast<size_t>(rms.Nrows())), c2(c1.size());
  for (int r = 1; r <= rms.Nrows(); r++) {
    c1[static_cast<size_t>(r - 1)] = rms(r, 1);
    c2[static_cast<size_t>(r - 1)] = rms(r, 2);
  }
  nlohmann::json jo;
  jo["RMS"] = {c1, c2};
  jo["Format"] = format;
  return jo;
}

using FieldPtr = std::shared_ptr<const PELVAR::volume<float>>;

// series *= mask (one volume) on nthr threads, a volume of the series at a time.
void mask_series(PELVAR::volume<float>& series, const PELVAR::volume<float>& mask, unsigned int nthr)
{
  const int64_t nv = mask.nvoxels();
  if (mask.xsize() != series.xsize() || mask.ysize() != series.ysize() || mask.zsize() != series.zsize() ||
      mask.totalElements() != nv) {
    series *= mask;  // any other shape: the volume layer's own product, or its error
    return;
  }
  float* d = series.nsfbegin();
  const float* m = mask.fbegin();
  Utilities::run_on_queue(static_cast<unsigned int>(series.tsize()), nthr, [&](unsigned int t) {
    float* dt = d + static_cast<int64_t>(t) * nv;
    for (int64_t v = 0; v < nv; v++) dt[v] = dt[v] * m[v];
  });
}

// Column 1: RMS over the mask of each scan's displacement field; column 2: RMS of its
// change from the previous scan (0 for the first). The fields of a group of nthr scans
// are made side by side, then their RMS values, each scan's in its own row; the last
// field of a group stays for the first difference of the next.
template <class Displacement>
NEWMAT::Matrix movement_rms(const ECScanManager& sm, ScanType st, Displacement displacement, unsigned int nthr)
{
  const unsigned int n = sm.NScans(st);
  NEWMAT::Matrix rms(static_cast<int>(n), 2);
  const PELVAR::volume<float>& mask = sm.Mask();
  if (nthr < 1) nthr = 1;
  std::vector<PELVAR::volume<float>> field(static_cast<size_t>(nthr) + 1);  // [0]: the scan before the group
  for (unsigned int first = 0; first < n; first += nthr) {
    const unsigned int k = std::min(nthr, n - first);
    Utilities::run_on_queue(k, nthr, [&](unsigned int i) {
      const unsigned int s = first + i;
      field[i + 1] = displacement(sm.Scan(s, st), sm.GetSuscHzOffResField(s, st));
    });
    Utilities::run_on_queue(k, nthr, [&](unsigned int i) {
      const unsigned int s = first + i;
      rms(static_cast<int>(s + 1), 1) = rms_of_field(field[i + 1], mask);
      rms(static_cast<int>(s + 1), 2) = s > 0 ? rms_of_field(field[i + 1] - field[i], mask) : 0.0;
    });
    field[0] = std::move(field[k]);
  }
  return rms;
}

} // namespace

nlohmann::json ECScanManager::WriteMovementRMS(const std::string& fname, ScanType st, bool write_old_style_file,
                                               unsigned int nthr) const try
{
  const NEWMAT::Matrix rms = movement_rms(*this, st, [](const ECScan& sc, const FieldPtr& f) {
    return sc.MovementDisplacementToModelSpace(f);
  }, nthr);
  if (write_old_style_file) ORVIK::write_ascii_matrix(fname, rms);
  return rms_json(rms, rms_format);
} DRAVEL_CATCH("nlohmann::json DRAVEL::ECScanManager::WriteMovementRMS(const std::string &, DRAVEL::ScanType, bool, unsigned int) const")

nlohmann::json ECScanManager::WriteRestrictedMovementRMS(const std::string& fname, ScanType st,
                                                         bool write_old_style_file, unsigned int nthr) const try
{
  if (!IsDiffusion()) throw DravelException("ECScanManager::WriteRestrictedMovementRMS: called for fMRI data");
  const NEWMAT::Matrix rms = movement_rms(*this, st, [](const ECScan& sc, const FieldPtr& f) {
    return sc.RestrictedMovementDisplacementToModelSpace(f);
  }, nthr);
  if (write_old_style_file) ORVIK::write_ascii_matrix(fname, rms);
  return rms_json(rms, restricted_rms_format);
} DRAVEL_CATCH("nlohmann::json DRAVEL::ECScanManager::WriteRestrictedMovementRMS(const std::string &, DRAVEL::ScanType, bool, unsigned int) const")

void ECScanManager::write_jac_registered_images(const std::string& fname, const std::string& maskfname,
                                                bool mask_output, unsigned int nthreads, ScanType st) const try
{
  const unsigned int ns = NScans(st);
  PELVAR::volume<float> ovol = output_series(st, ns);
  PELVAR::volume<float> omask = Scan(0, st).GetIma();
  omask = 1.0f;
  const unsigned int n = std::min(nthreads, ns);
  PELVAR::volume<float> mask_4D;
  if (!maskfname.empty()) mask_4D = output_series(st, ns);
  if (n <= 1) {
    get_unwarped_scan_wrapper(0, ns, st, ovol, omask, mask_4D);
  }
  else {
    // Scans from a shared queue, each written into its own volume. The common mask is
    // a product of 0/1 values, exact in any order. Every worker is joined before an
    // error is passed on, and nothing is written then.
    Utilities::run_on_queue(ns, n, [&](unsigned int i) { get_unwarped_scan_wrapper(i, i + 1, st, ovol, omask, mask_4D); });
  }
  if (mask_output) mask_series(ovol, omask, n);
  PELVAR::write_volume(ovol, fname);
  if (!maskfname.empty()) PELVAR::write_volume(mask_4D, maskfname);
} DRAVEL_CATCH("void DRAVEL::ECScanManager::write_jac_registered_images(const std::string &, const std::string &, bool, unsigned int, DRAVEL::ScanType) const")

void ECScanManager::write_jac_registered_images(const std::string& fname, const std::string& maskfname,
                                                bool mask_output, const PELVAR::volume<float>& pred,
                                                unsigned int nthreads, ScanType st) const try
{
  const unsigned int ns = NScans(st);
  PELVAR::volume<float> ovol = output_series(st, ns);
  PELVAR::volume<float> omask = Scan(0, st).GetIma();
  omask = 1.0f;
  const unsigned int n = std::min(nthreads, ns);
  PELVAR::volume<float> mask_4D;
  if (pred.tsize() != static_cast<int64_t>(ns))
    throw DravelException("ECScanManager::write_jac_registered_images: Size mismatch between pred and NScans");
  if (!IsSliceToVol())
    throw DravelException("ECScanManager::write_jac_registered_images: Predictions have been supplied for a volume-to-volume registration. Something is wrong.");
  if (!maskfname.empty()) mask_4D = output_series(st, ns);
  if (n <= 1) {
    get_unwarped_scan_s2v_wrapper(0, ns, st, pred, ovol, omask, mask_4D);
  }
  else {
    Utilities::run_on_queue(ns, n, [&](unsigned int i) {
      get_unwarped_scan_s2v_wrapper(i, i + 1, st, pred, ovol, omask, mask_4D);
    });
  }
  if (mask_output) mask_series(ovol, omask, n);
  PELVAR::write_volume(ovol, fname);
  if (!maskfname.empty()) PELVAR::write_volume(mask_4D, maskfname);
} DRAVEL_CATCH("void DRAVEL::ECScanManager::write_jac_registered_images(const std::string &, const std::string &, bool, const PELVAR::volume<float> &, unsigned int, DRAVEL::ScanType) const")

void ECScanManager::write_lsr_registered_images(const std::string& fname, double lambda, ScanType st,
                                                unsigned int nthreads) const try
{
  const unsigned int np = NLSRPairs(st);
  PELVAR::volume<float> ovol = output_series(st, np);
  PELVAR::volume<float> omask = Scan(0, st).GetIma();
  omask = 1.0f;
  const unsigned int n = std::min(nthreads, np);
  if (n <= 1) {
    get_unwarped_scan_lsr_wrapper(0, np, st, lambda, ovol, omask);
  }
  else {
    // Pairs from a shared queue (their solves differ in cost), each into its own volume;
    // the common mask is a product of 0/1 values, exact in any order.
    Utilities::run_on_queue(np, n, [&](unsigned int i) { get_unwarped_scan_lsr_wrapper(i, i + 1, st, lambda, ovol, omask); });
  }
  mask_series(ovol, omask, n);
  PELVAR::write_volume(ovol, fname);
} DRAVEL_CATCH("void DRAVEL::ECScanManager::write_lsr_registered_images(const std::string &, double, DRAVEL::ScanType, unsigned int) const")

} // namespace DRAVEL
