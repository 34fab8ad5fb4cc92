// Entries of the device facade that unwarp a scan into model space or move a
// model-space image into a scan's space. None of them starts the device: their
// callers run after a stage (or a writer) that has.
#define DRAVEL_WRAP_FILE "DravelGpuUtils.cpp"
#include "cuda/DravelGpuUtils.h"

#include <iostream>

#include "DravelException.h"
#include "ECScanClasses.h"
#include "cuda/CudaVolume.h"
#include "cuda/DravelInternalGpuUtils.h"

namespace DRAVEL {

namespace {

// A null field is an empty device volume, which the routines read as "not given".
CudaVolume upload(const DravelGpuUtils::Field& f) { return f ? CudaVolume(*f) : CudaVolume(); }

// Common body of the two GetUnwarpedScan overloads. It puts the inputs on the device, resamples
// with Jacobian modulation switched on, and copies the results back to host volumes. An empty pred
// means that no prediction supports the resampling.
PELVAR::volume<float> unwarp(const ECScan& scan, const DravelGpuUtils::Field& susc,
                             const DravelGpuUtils::Field& bias, const CudaVolume& pred, bool use_orig,
                             PELVAR::volume<float>* omask)
{
  const CudaVolume dsusc = upload(susc);
  const CudaVolume dbias = upload(bias);
  CudaVolume oima(scan.GetIma(), false);
  // With a null omask the device mask stays empty, which tells the routine that no validity mask
  // is wanted. Otherwise the caller's volume is both the model for the device mask and the place
  // its result is written to.
  CudaVolume dmask = omask ? CudaVolume(*omask, false) : CudaVolume();
  DravelInternalGpuUtils::get_unwarped_scan(scan, dsusc, dbias, pred, true, use_orig, oima, dmask);
  // The same test as at construction: only a mask that was asked for is read back, and a null
  // pointer is never dereferenced.
  if (omask) dmask.GetVolume(*omask);
  return oima.GetVolume();
}

} // namespace

PELVAR::volume<float> DravelGpuUtils::GetUnwarpedScan(const ECScan& scan, Field susc, Field bias, bool use_orig,
                                                      PELVAR::volume<float>* omask) try
{
  return unwarp(scan, susc, bias, CudaVolume(), use_orig, omask);
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::DravelGpuUtils::GetUnwarpedScan(const DRAVEL::ECScan &, std::shared_ptr<const PELVAR::volume<float>>, std::shared_ptr<const PELVAR::volume<float>>, bool, PELVAR::volume<float> *)")

PELVAR::volume<float> DravelGpuUtils::GetUnwarpedScan(const ECScan& scan, Field susc, Field bias,
                                                      const PELVAR::volume<float>& pred, bool use_orig,
                                                      PELVAR::volume<float>* omask) try
{
  // This only warns and carries on: a volumetric scan is still passed on together with its
  // prediction. The interpolation check that follows applies to it as well, so such a scan can
  // both print the warning and throw.
  if (!scan.IsSliceToVol())
    std::cout << "DravelGpuUtils::GetUnwarpedScan: Warning, it does not make sense to supply pred for volumetric "
                 "resampling"
              << std::endl;
  // Checked before anything is uploaded, so a refused call leaves omask untouched.
  if (scan.GetPolation().GetS2VInterp() != PELVAR::spline)
    throw DravelException("DravelGpuUtils::GetUnwarpedScan: use of prediction cannot be combined with trilinear "
                          "interpolation");
  return unwarp(scan, susc, bias, CudaVolume(pred), use_orig, omask);
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::DravelGpuUtils::GetUnwarpedScan(const DRAVEL::ECScan &, std::shared_ptr<const PELVAR::volume<float>>, std::shared_ptr<const PELVAR::volume<float>>, const PELVAR::volume<float> &, bool, PELVAR::volume<float> *)")

PELVAR::volume<float> DravelGpuUtils::GetVolumetricUnwarpedScan(const ECScan& scan, Field susc, Field bias,
                                                                bool use_orig, PELVAR::volume<float>* omask,
                                                                PELVAR::volume<float>* deriv) try
{
  const CudaVolume dsusc = upload(susc);
  const CudaVolume dbias = upload(bias);
  // The steps match those of the slice-aware entry, but the routine called here applies the volume
  // movement alone, even to a slice-to-volume scan, and takes no prediction.
  CudaVolume oima(scan.GetIma(), false);
  CudaVolume dmask = omask ? CudaVolume(*omask, false) : CudaVolume();
  // deriv follows the same convention as omask: null gives an empty device volume and no
  // read-back. When given, it is wrapped as a 4D volume because it receives several partials of
  // the resampled image.
  CudaVolume4D dderiv = deriv ? CudaVolume4D(*deriv, false) : CudaVolume4D();
  DravelInternalGpuUtils::get_volumetric_unwarped_scan(scan, dsusc, dbias, true, use_orig, oima, dmask, dderiv);
  if (omask) dmask.GetVolume(*omask);
  if (deriv) dderiv.GetVolume(*deriv);
  return oima.GetVolume();
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::DravelGpuUtils::GetVolumetricUnwarpedScan(const DRAVEL::ECScan &, std::shared_ptr<const PELVAR::volume<float>>, std::shared_ptr<const PELVAR::volume<float>>, bool, PELVAR::volume<float> *, PELVAR::volume<float> *)")

PELVAR::volume<float> DravelGpuUtils::TransformModelToScanSpace(const ECScan& scan, const PELVAR::volume<float>& mima,
                                                                Field susc, bool jacmod) try
{
  const CudaVolume pred(mima);
  const CudaVolume dsusc = upload(susc);
  // The output, mask and Jacobian volumes are all modelled on mima rather than on the scan's
  // image.
  CudaVolume oima(mima, false);
  CudaVolume mask(mima, false);
  // Every voxel starts as valid. The mask, the Jacobian and the gradient exist only because the
  // routine takes them as arguments; the caller gets the resampled image alone, so it cannot tell
  // from the result which voxels were valid.
  mask = 1.0f;
  CudaVolume jac(mima, false);
  CudaVolume4D grad;
  DravelInternalGpuUtils::transform_model_to_scan_space(pred, scan, dsusc, jacmod, oima, mask, jac, grad);
  return oima.GetVolume();
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::DravelGpuUtils::TransformModelToScanSpace(const DRAVEL::ECScan &, const PELVAR::volume<float> &, std::shared_ptr<const PELVAR::volume<float>>, bool)")

} // namespace DRAVEL
