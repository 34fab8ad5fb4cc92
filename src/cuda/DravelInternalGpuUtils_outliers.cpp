// Outlier detection and replacement on the device: each scan's prediction moved into
// the scan's space, the slice statistics of the difference, and the prediction
// written into the slices the replacement manager flags.
#define DRAVEL_WRAP_FILE "DravelInternalGpuUtils.cpp"
#include "cuda/DravelInternalGpuUtils.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "DWIPredictionMaker.h"
#include "DravelCommandLineOptions.h"
#include "DravelException.h"
#include "ECScanClasses.h"
#include "cuda/DravelHip.h"
#include "cuda/CudaVolume.h"
#include "cuda/GpuPredictorChunk.h"
#include "pelvar/imageio.h"
#include "utils/profiler.h"

namespace DRAVEL {

namespace {

// Debug files of different scan types get different stems, so a DWI pass does not overwrite the
// files of a b0 pass. A type other than these three leaves the stem without a suffix.
std::string debug_prefix(ScanType st)
{
  std::string prefix = "DRAVEL_DEBUG_GPU_";
  if (st == ScanType::b0) prefix += "b0";
  else if (st == ScanType::DWI) prefix += "DWI";
  else if (st == ScanType::fMRI) prefix += "fMRI";
  return prefix;
}

// The scan's susceptibility field on the device, or an empty volume for none.
CudaVolume susc_of(const ECScanManager& sm, unsigned int s, ScanType st)
{
  // A null pointer from the manager means that there is no field. It becomes a default-constructed
  // volume here, so callers can pass the result on without a test of their own.
  const std::shared_ptr<const PELVAR::volume<float>> susc = sm.GetSuscHzOffResField(s, st);
  return susc ? CudaVolume(*susc, true) : CudaVolume();
}

// A device volume on the grid and header of like, all voxels 0.
CudaVolume zeros_like(const PELVAR::volume<float>& like)
{
  CudaVolume v(like, false);
  v = 0.0f;
  return v;
}

CudaVolume zeros_like(const CudaVolume& like)
{
  CudaVolume v(like, false);
  v = 0.0f;
  return v;
}

} // namespace

// Fills one DiffStats per scan of type st, then lets rm judge them together. The predictor works
// on batches of scans, but the transforms and the statistics are done scan by scan, with the
// subtraction and the masking of the statistics on the host. dsv must already hold exactly as many
// entries as there are scans of this type, since it is filled by index and not resized. No image
// is changed here; that is left to replace_outliers.
void DravelInternalGpuUtils::detect_outliers(const DravelCommandLineOptions& clo, ScanType st,
                                             std::shared_ptr<DWIPredictionMaker> pmp,
                                             const PELVAR::volume<float>& pmask, const ECScanManager& sm,
                                             unsigned int iter, unsigned int level, ReplacementManager& rm,
                                             DiffStatsVector& dsv) try
{
  static Utilities::KelvoProfiler prof("_DravelInternalGpuUtils.cpp_detect_outliers");
  const uint64_t total_key = prof.StartEntry("Total");
  if (dsv.NScan() != sm.NScans(st)) throw DravelException("DravelInternalGpuUtils::detect_outliers: dsv<->sm mismatch");
  if (clo.Verbose()) std::cout << "Checking for outliers" << std::endl;
  const std::string prefix = debug_prefix(st);
  const float jacut = static_cast<float>(clo.OLUpperThresholdJacobianMask());
  const CudaVolume cuda_pmask(pmask, true);
  const CudaVolume brain(sm.Mask(), true);
  for (GpuPredictorChunk pc(sm, st); pc < sm.NScans(st); pc++) {
    const std::vector<unsigned int> si = pc.Indicies();
    // Scan-space work volumes, reused by every scan of the batch.
    CudaVolume pios = zeros_like(pmask), mios = zeros_like(pmask), mask = zeros_like(pmask);
    // skrutt receives the Jacobian output of the second transform below, so that jac still holds
    // the one belonging to the prediction when it is thresholded.
    CudaVolume jac = zeros_like(pmask), skrutt = zeros_like(pmask);
    CudaVolume4D skrutt4D;
    if (clo.VeryVerbose()) std::cout << "Making predictions for scans: " << pc << std::endl;
    // The predictions come back in the order of si, so cpred[i] belongs to scan si[i]. Both loops
    // below rely on that pairing.
    const std::vector<PELVAR::volume<float>> cpred = pmp->Predict(si, false);
    if (clo.VeryVerbose()) std::cout << "Checking scan: " << std::flush;
    for (size_t i = 0; i < si.size(); i++) {
      const unsigned int s = si[i];
      const unsigned int gs = sm.GetGlobalIndex(s, st);
      if (clo.VeryVerbose()) std::cout << gs << " " << std::flush;
      const ECScan& scan = sm.Scan(s, st);
      const CudaVolume gpred(cpred[i], true);
      const CudaVolume susc = susc_of(sm, s, st);
      // The prediction in scan space (Jacobian-modulated), its validity and the Jacobian.
      transform_model_to_scan_space(gpred, scan, susc, true, pios, mask, jac, skrutt4D);
      // The brain mask moved alike; its validity takes over the mask.
      CudaVolume bmask = brain;
      // The device copy of the brain mask is uploaded once and must stay unchanged for the next
      // scan, so the product with the prediction mask is formed in the per-scan bmask.
      bmask *= cuda_pmask;
      // Trilinear interpolation turns the mask's border into fractions between 0 and 1, which the
      // cut at 0.99 then removes. The transform runs without Jacobian modulation for the same
      // reason: a factor of 1.2 would lift a border value of 0.9 to 1.08 and past the cut.
      bmask.SetInterp(PELVAR::trilinear);
      transform_model_to_scan_space(bmask, scan, susc, false, mios, mask, skrutt, skrutt4D);
      // Voxels at the brain's edge, and those the field squeezes or stretches too much,
      // do not count.
      mios.Binarise(0.99f);
      mask *= mios;
      jac.Binarise(0.0f, jacut);
      // The final mask is a product of three conditions: the sample was valid, it lies inside both
      // masks, and its Jacobian falls between 0 and jacut. A voxel failing one of them is left out
      // of the slice statistics.
      mask *= jac;
      // Against the acquired data, also in slices an earlier pass replaced.
      PELVAR::volume<float> diff = scan.GetOriginalIma();
      diff -= pios.GetVolume();
      const PELVAR::volume<float> hmask = mask.GetVolume();
      // Indexed by s, the position within this scan type, and not by the global index gs.
      // ReplacementManager uses the same numbering, as OutliersInScan(s) shows in
      // replace_outliers.
      dsv[s] = DiffStats(diff, hmask);
      if (level > 2 && clo.DebugIndicies().IsAmongIndicies(gs)) {
        // Masked only for the debug image; DiffStats above was given the unmasked difference and
        // the mask separately.
        diff *= hmask;
        char fname[256];
        // For a DWI scan with global index 17 in iteration 2 this gives
        // DRAVEL_DEBUG_GPU_DWI_repol_diff_02_0017.
        std::snprintf(fname, sizeof(fname), "%s_repol_diff_%02d_%04d", prefix.c_str(), static_cast<int>(iter),
                      static_cast<int>(gs));
        PELVAR::write_volume(diff, std::string(fname));
      }
    }
  }
  if (clo.VeryVerbose()) std::cout << std::endl;
  // Called once after the last batch, when dsv has been filled for every scan, and not per batch.
  rm.Update(dsv);
  prof.EndEntry(total_key);
  if (level) {
    char fname[256];
    std::snprintf(fname, sizeof(fname), "%s_repol_info_%02d.json", prefix.c_str(), static_cast<int>(iter));
    rm.WriteDebugInfo(std::string(fname), sm.GetDwi2GlobalIndexMapping(), sm.NScans(ScanType::Any));
  }
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::detect_outliers(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, std::shared_ptr<DRAVEL::DWIPredictionMaker>, const PELVAR::volume<float> &, const DRAVEL::ECScanManager &, unsigned int, unsigned int, DRAVEL::ReplacementManager &, DRAVEL::DiffStatsVector &)")

void DravelInternalGpuUtils::replace_outliers(const DravelCommandLineOptions& clo, ScanType st,
                                              std::shared_ptr<DWIPredictionMaker> pmp,
                                              const PELVAR::volume<float>& pmask, const ReplacementManager& rm,
                                              bool add_noise, ECScanManager& sm) try
{
  static Utilities::KelvoProfiler prof("_DravelInternalGpuUtils.cpp_replace_outliers");
  const uint64_t total_key = prof.StartEntry("Total");
  if (clo.VeryVerbose()) std::cout << "Replacing outliers with predictions" << std::endl;
  const unsigned int nscans = sm.NScans(st);
  for (unsigned int s = 0; s < nscans; s++) {
    // Tested before the prediction is made, so a scan without flagged slices costs no prediction
    // and no transform, and its images stay untouched.
    const std::vector<unsigned int> ol = rm.OutliersInScan(s);
    if (ol.empty()) continue;
    const unsigned int gs = sm.GetGlobalIndex(s, st);
    if (clo.VeryVerbose()) {
      std::cout << "Scan " << gs << " has outlier slices:";
      for (unsigned int sl : ol) std::cout << " " << sl;
      std::cout << std::endl << std::flush;
    }
    ECScan& scan = sm.Scan(s, st);
    const CudaVolume pred(pmp->Predict(s, true), true);
    CudaVolume pios = zeros_like(pred), mios = zeros_like(pred), mask = zeros_like(pred), jac = zeros_like(pred);
    CudaVolume skrutt;
    CudaVolume4D skrutt4D;
    const CudaVolume susc = susc_of(sm, s, st);
    transform_model_to_scan_space(pred, scan, susc, true, pios, mask, jac, skrutt4D);
    // Unlike detection, only the prediction mask limits what is written; the brain mask is not
    // multiplied in. The copy is not const because its interpolation has to be set to trilinear.
    CudaVolume pmask_cuda(pmask, true);
    pmask_cuda.SetInterp(PELVAR::trilinear);
    transform_model_to_scan_space(pmask_cuda, scan, susc, false, mios, mask, skrutt, skrutt4D);
    // A lower cut than the 0.99 used in detection, so more of the interpolated border is kept for
    // replacement.
    mios.Binarise(0.9f);
    mask *= mios;
    if (add_noise) {
      const double vp = pmp->PredictionVariance(s, true);
      const double ve = pmp->ErrorVariance(s);
      // With vp = 9 and ve = 16 this gives 5 - 3 = 2. An error variance of 0 gives 0, and the
      // prediction is then written without visible noise.
      const float stdev = static_cast<float>(std::sqrt(vp + ve) - std::sqrt(vp));
      // Each scan draws its own stretch of the stream, so that no two scans get the
      // same noise field.
      CudaVolume noise = zeros_like(pios);
      // The last argument is the offset into the stream. With 552960 voxels per volume, global
      // scan 3 starts at 1658880 and scan 4 at 2211840, just past the last value of scan 3. The
      // cast comes before the product so that large series do not overflow 32 bits.
      noise.MakeNormRand(0.0f, stdev, static_cast<unsigned long long>(gs) * pios.Size());
      pios += noise;
    }
    // The whole volume and mask are handed over, but ol names the slices concerned.
    scan.SetAsOutliers(pios.GetVolume(), mask.GetVolume(), ol);
  }
  prof.EndEntry(total_key);
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::replace_outliers(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, std::shared_ptr<DRAVEL::DWIPredictionMaker>, const PELVAR::volume<float> &, const DRAVEL::ReplacementManager &, bool, DRAVEL::ECScanManager &)")

} // namespace DRAVEL
