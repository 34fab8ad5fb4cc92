// Facade entries of the movement RMS and of motion-corrected scans. Neither initialises
// the device: the stages before them (or the resampler that asks) have done so.
#define DRAVEL_WRAP_FILE "DravelGpuUtils.cpp"
#include "cuda/DravelGpuUtils.h"

#include <cmath>

#include "DravelException.h"
#include "ECScanClasses.h"
#include "cuda/CudaVolume.h"
#include "cuda/DravelInternalGpuUtils.h"

namespace DRAVEL {

namespace {

// sqrt of the mask-weighted mean over voxels of the squared length of d.
double masked_rms(const CudaVolume4D& d, const CudaVolume& mask, double msum)
{
  const CudaVolume sqr_norm = (d * d).SumAlongFourthDim();
  return std::sqrt(sqr_norm.Sum(mask) / msum);
}

} // namespace

arma::mat DravelGpuUtils::GetMovementRMS(const ECScanManager& sm, ScanType st, bool restricted) try
{
  const unsigned int n = sm.NScans(st);
  arma::mat rms(n, 2, arma::fill::zeros);
  if (n == 0) return rms;
  const CudaVolume mask(sm.Mask());
  const double msum = mask.Sum();
  // The mask sum divides every value: an empty mask would give NaN for every scan.
  if (!(msum > 0.0)) throw DravelException("DravelGpuUtils::GetMovementRMS: empty brain mask");
  CudaVolume4D mov_field, prev_mov_field;
  for (unsigned int s = 0; s < n; s++) {
    if (s > 0) prev_mov_field = mov_field;
    DravelInternalGpuUtils::MovementDisplacementToModelSpace(sm.Scan(s, st), restricted, mov_field);
    rms(s, 0) = masked_rms(mov_field, mask, msum);
    if (s > 0) rms(s, 1) = masked_rms(mov_field - prev_mov_field, mask, msum);
  }
  return rms;
} DRAVEL_CATCH("static arma::mat DRAVEL::DravelGpuUtils::GetMovementRMS(const DRAVEL::ECScanManager &, DRAVEL::ScanType, bool)")

void DravelGpuUtils::GetMotionCorrectedScan(const ECScan& scan, bool use_orig, PELVAR::volume<float>& ovol,
                                            PELVAR::volume<float>* omask) try
{
  CudaVolume covol(scan.GetIma(), false);
  CudaVolume comask;
  if (omask) {
    comask.SetHdr(covol);
    comask = 1.0f;
  }
  DravelInternalGpuUtils::get_motion_corrected_scan(scan, use_orig, covol, comask);
  covol.GetVolume(ovol);
  if (omask) {
    comask.SetInterp(PELVAR::trilinear);
    comask.GetVolume(*omask);
  }
} DRAVEL_CATCH("static void DRAVEL::DravelGpuUtils::GetMotionCorrectedScan(const DRAVEL::ECScan &, bool, PELVAR::volume<float> &, PELVAR::volume<float> *)")

} // namespace DRAVEL
