// dravel_gpu's movement-RMS reports (measured on the device) and writers of the
// corrected series.
#define DRAVEL_WRAP_FILE "ECScanClasses.cpp"

#include <string>
#include <vector>

#include "pelvar/imageio.h"

#include "DravelException.h"
#include "ECScanClasses.h"
#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/DravelGpuUtils.h"
#include "orvik/asciimatrix.h"

namespace DRAVEL {

namespace {

// The RMS matrix (one row per scan: against the reference, against the previous scan)
// as the run JSON's object, with the text that explains its columns.
nlohmann::json rms_json(const arma::mat& rms, const char* format)
{
  // One list per column, each with one number per scan; a matrix without rows gives two empty
  // lists.
  std::vector<double> c1(rms.n_rows), c2(rms.n_rows);
  for (arma::uword r = 0; r < rms.n_rows; r++) {
    c1[r] = rms(r, 0);
    c2[r] = rms(r, 1);
  }
  nlohmann::json jo;
  // Becomes an array of two arrays, not an object, since neither inner list starts with a string.
  // Three scans give [[a0, a1, a2], [b0, b1, b2]], with column 0 first.
  jo["RMS"] = {c1, c2};
  jo["Format"] = format;
  return jo;
}

// The text names the lists by position, so it holds only while rms_json puts column 0 before
// column 1.
const char* const rms_format =
    "Root-mean(across voxels)-square voxel displacements in mm.\n"
    "The first list gives the displacements relative to the reference (first) volume.\n"
    "The second list gives the delta-displacements relative to the previous volume.";
// Same list order as above; only the explanation of what was left out of the movement differs.
const char* const restricted_rms_format =
    "\"Restricted\" Root-mean(across voxels)-square voxel displacements in mm.\n"
    "Because of the conflation of dravel currents and translations along the\n"
    "phase-encode (PE) direction the RMS can be overestimated by the movement parameters.\n"
    "The \"Restricted\" parameters are calculated without the translations along the PE-direction.\n"
    "It is likely that the \"regular\" RMS overestimates the movement, and that the\n"
    "\"restricted\" underestimates it, with the \"truth\" somewhere in between.\n"
    "The first list gives the displacements relative to the reference (first) volume.\n"
    "The second list gives the delta-displacements relative to the previous volume.";

} // namespace

// fname matters only when write_old_style_file is set; the JSON object is returned either way and
// the caller decides where it goes.
nlohmann::json ECScanManager::WriteMovementRMS(const std::string& fname, ScanType st, bool write_old_style_file,
                                               unsigned int) const try
{
  // The final false asks for the full RMS; the restricted report passes true in the same place.
  const arma::mat rms = DravelGpuUtils::GetMovementRMS(*this, st, false);
  // The text file takes the matrix as measured, one row per scan, whereas the JSON holds it column
  // by column. A failed write throws, and then no JSON is returned.
  if (write_old_style_file) ORVIK::write_ascii_matrix(fname, NEWMAT::Matrix(rms));
  return rms_json(rms, rms_format);
} DRAVEL_CATCH("nlohmann::json DRAVEL::ECScanManager::WriteMovementRMS(const std::string &, DRAVEL::ScanType, bool, unsigned int) const")

nlohmann::json ECScanManager::WriteRestrictedMovementRMS(const std::string& fname, ScanType st,
                                                         bool write_old_style_file, unsigned int) const try
{
  // Refused before the device measures anything, so a wrong call costs no work and writes no file.
  if (!IsDiffusion()) throw DravelException("ECScanManager::WriteRestrictedMovementRMS: called for fMRI data");
  const arma::mat rms = DravelGpuUtils::GetMovementRMS(*this, st, true);
  if (write_old_style_file) ORVIK::write_ascii_matrix(fname, NEWMAT::Matrix(rms));
  return rms_json(rms, restricted_rms_format);
} DRAVEL_CATCH("nlohmann::json DRAVEL::ECScanManager::WriteRestrictedMovementRMS(const std::string &, DRAVEL::ScanType, bool, unsigned int) const")

// The corrected series, one scan at a time on the device, from the current data
// (replaced outlier slices included); nthreads has no effect here.
void ECScanManager::write_jac_registered_images(const std::string& fname, const std::string& maskfname,
                                                bool mask_output, unsigned int, ScanType st) const try
{
  const unsigned int ns = NScans(st);
  PELVAR::volume<float> ovol = output_series(st, ns);
  // Copied from the first scan for its size and properties; the voxel values are replaced by 1,
  // the neutral start for the product of masks below.
  PELVAR::volume<float> omask = Scan(0, st).GetIma();
  omask = 1.0f;
  PELVAR::volume<float> mask_4D;
  // Stays an empty default volume when no mask file is asked for, which is why each later use
  // repeats the test on maskfname.
  if (!maskfname.empty()) mask_4D = output_series(st, ns);
  DravelCudaHelperFunctions::InitGpu(true);
  // Each corrected voxel is divided by this factor on its way out: with a factor of 100, a voxel
  // of 250 is stored as 2.5.
  const float sf = static_cast<float>(ScaleFactor());
  for (unsigned int s = 0; s < ns; s++) {
    PELVAR::volume<float> tmpmask = Scan(0, st).GetIma();
    tmpmask = 1.0f;
    // The mask comes back through the pointer, so tmpmask must be a fresh volume for each scan.
    const PELVAR::volume<float> u =
        DravelGpuUtils::GetUnwarpedScan(Scan(s, st), GetSuscHzOffResField(s, st), GetBiasField(), false, &tmpmask);
    ovol[static_cast<int64_t>(s)] = u / sf;
    // A running product over the scans: masks of 1, 1 and 0 at a voxel leave 0 there, whatever
    // later scans hold.
    omask *= tmpmask;
    if (!maskfname.empty()) mask_4D[static_cast<int64_t>(s)] = tmpmask;
  }
  // Has to wait until the loop is done, because omask is complete only after the last scan. A
  // voxel missing from a single scan is then blanked in the whole series.
  if (mask_output) ovol *= omask;
  PELVAR::write_volume(ovol, fname);
  // These are the separate masks of the scans, not their product, and they are written whether or
  // not mask_output is set.
  if (!maskfname.empty()) PELVAR::write_volume(mask_4D, maskfname);
} DRAVEL_CATCH("void DRAVEL::ECScanManager::write_jac_registered_images(const std::string &, const std::string &, bool, unsigned int, DRAVEL::ScanType) const")

// The same for slice-to-volume data, each scan's columns fitted together with its
// prediction.
void ECScanManager::write_jac_registered_images(const std::string& fname, const std::string& maskfname,
                                                bool mask_output, const PELVAR::volume<float>& pred, unsigned int,
                                                ScanType st) const try
{
  const unsigned int ns = NScans(st);
  PELVAR::volume<float> ovol = output_series(st, ns);
  PELVAR::volume<float> omask = Scan(0, st).GetIma();
  omask = 1.0f;
  PELVAR::volume<float> mask_4D;
  // The loop pairs volume s of pred with scan s, so the counts must agree: with 10 scans and 9
  // predictions, s = 9 would have none.
  if (pred.tsize() != static_cast<int64_t>(ns))
    throw DravelException("ECScanManager::write_jac_registered_images: Size mismatch between pred and NScans");
  if (!IsSliceToVol())
    throw DravelException("ECScanManager::write_jac_registered_images: Predictions have been supplied for a volume-to-volume registration. Something is wrong.");
  if (!maskfname.empty()) mask_4D = output_series(st, ns);
  // Comes after both checks, so a refused call does not get as far as setting up the device.
  DravelCudaHelperFunctions::InitGpu(true);
  const float sf = static_cast<float>(ScaleFactor());
  for (unsigned int s = 0; s < ns; s++) {
    PELVAR::volume<float> tmpmask = Scan(0, st).GetIma();
    tmpmask = 1.0f;
    const PELVAR::volume<float> p(pred[static_cast<int64_t>(s)]);
    // Passing p ahead of the flag picks the overload that takes a prediction; the mask is still
    // returned through the last argument.
    const PELVAR::volume<float> u = DravelGpuUtils::GetUnwarpedScan(Scan(s, st), GetSuscHzOffResField(s, st),
                                                                    GetBiasField(), p, false, &tmpmask);
    ovol[static_cast<int64_t>(s)] = u / sf;
    omask *= tmpmask;
    if (!maskfname.empty()) mask_4D[static_cast<int64_t>(s)] = tmpmask;
  }
  // As in the volume-to-volume writer, applied only once every scan has contributed to omask.
  if (mask_output) ovol *= omask;
  PELVAR::write_volume(ovol, fname);
  if (!maskfname.empty()) PELVAR::write_volume(mask_4D, maskfname);
} DRAVEL_CATCH("void DRAVEL::ECScanManager::write_jac_registered_images(const std::string &, const std::string &, bool, const PELVAR::volume<float> &, unsigned int, DRAVEL::ScanType) const")

// One pair after the other on the calling thread: each resampler keeps the device to
// itself, so the thread count has no effect here.
void ECScanManager::write_lsr_registered_images(const std::string& fname, double lambda, ScanType st,
                                                unsigned int) const try
{
  // Counts pairs rather than scans, so the output series has one volume for each pair.
  const unsigned int np = NLSRPairs(st);
  PELVAR::volume<float> ovol = output_series(st, np);
  PELVAR::volume<float> omask = Scan(0, st).GetIma();
  omask = 1.0f;
  // ovol and omask are handed over together, omask starting at 1 throughout, and both are used
  // below as the wrapper leaves them.
  get_unwarped_scan_lsr_wrapper(0, np, st, lambda, ovol, omask);
  // Masking is unconditional here: this writer has no mask_output switch and writes no mask file.
  ovol *= omask;
  PELVAR::write_volume(ovol, fname);
} DRAVEL_CATCH("void DRAVEL::ECScanManager::write_lsr_registered_images(const std::string &, double, DRAVEL::ScanType, unsigned int) const")

} // namespace DRAVEL
