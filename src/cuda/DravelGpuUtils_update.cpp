// The facade's entries to the movement-and-EC update and to the scan-space derivative
// images of a model-space image.
#define DRAVEL_WRAP_FILE "DravelGpuUtils.cpp"
#include <armadillo>

#include <memory>

#include "DravelException.h"
#include "ECScanClasses.h"

#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/DravelGpuUtils.h"
#include "cuda/DravelInternalGpuUtils.h"

namespace DRAVEL {

// Takes one update step for the scan, changing its parameters in place. The value returned is the
// mean squared difference, plus regularisation, at the parameters the scan had on entry, so the
// effect of this step shows only in the value from the next call.
double DravelGpuUtils::MovAndECParamUpdate(const PELVAR::volume<float>& pred, Field susc, Field bias,
                                           const PELVAR::volume<float>& pmask, float fwhm, bool very_verbose,
                                           unsigned int scindex, ECScan& scan) try
{
  DravelCudaHelperFunctions::InitGpu(true);
  // This overload passes 0 for both iter and level. The final null means that the step taken is
  // not handed back. The fields go on as shared pointers, null ones included, without being
  // uploaded here.
  return DravelInternalGpuUtils::param_update(pred, susc, bias, pmask, ParametersType::All, fwhm, very_verbose,
                                              scindex, 0, 0, scan, nullptr);
} DRAVEL_CATCH("static double DRAVEL::DravelGpuUtils::MovAndECParamUpdate(const PELVAR::volume<float> &, std::shared_ptr<const PELVAR::volume<float>>, std::shared_ptr<const PELVAR::volume<float>>, const PELVAR::volume<float> &, float, bool, unsigned int, DRAVEL::ECScan &)")

double DravelGpuUtils::MovAndECParamUpdate(const PELVAR::volume<float>& pred, Field susc, Field bias,
                                           const PELVAR::volume<float>& pmask, float fwhm, bool very_verbose,
                                           unsigned int scindex, unsigned int iter, unsigned int level,
                                           ECScan& scan) try
{
  // Device start-up comes first here too, because param_update works on the device.
  DravelCudaHelperFunctions::InitGpu(true);
  return DravelInternalGpuUtils::param_update(pred, susc, bias, pmask, ParametersType::All, fwhm, very_verbose,
                                              scindex, iter, level, scan, nullptr);
} DRAVEL_CATCH("static double DRAVEL::DravelGpuUtils::MovAndECParamUpdate(const PELVAR::volume<float> &, std::shared_ptr<const PELVAR::volume<float>>, std::shared_ptr<const PELVAR::volume<float>>, const PELVAR::volume<float> &, float, bool, unsigned int, unsigned int, unsigned int, DRAVEL::ECScan &)")

PELVAR::volume<float> DravelGpuUtils::DerivativesForModelToScanSpaceTransform(const ECScan& scan,
                                                                              const PELVAR::volume<float>& mima,
                                                                              Field susc) try
{
  // Unlike the two update entries, this one does not call InitGpu before its first upload.
  const CudaVolume pred(mima);
  CudaVolume susc_gpu;
  // Without a susceptibility field the device volume stays empty, and that is what the routine
  // receives.
  if (susc) susc_gpu = *susc;
  // One volume per derivative parameter on the grid of pred. The count must come from the same
  // ParametersType as the call below, since the routine writes one volume for each parameter of
  // that set.
  CudaVolume4D derivs(pred, scan.NDerivs(ParametersType::All), false);
  // Each volume combines image gradient and Jacobian change per unit step. If the gradient part is
  // 0.2, the image value 100, the Jacobian change 0.001 and the step 0.01, the voxel gets (0.2 +
  // 100 x 0.001) / 0.01 = 30.
  DravelInternalGpuUtils::get_partial_derivatives_in_scan_space(pred, scan, susc_gpu, ParametersType::All, derivs);
  return derivs.GetVolume();
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::DravelGpuUtils::DerivativesForModelToScanSpaceTransform(const DRAVEL::ECScan &, const PELVAR::volume<float> &, std::shared_ptr<const PELVAR::volume<float>>)")

PELVAR::volume<float> DravelGpuUtils::DirectDerivativesForModelToScanSpaceTransform(const ECScan& scan,
                                                                                    const PELVAR::volume<float>& mima,
                                                                                    Field susc) try
{
  const CudaVolume pred(mima);
  CudaVolume susc_gpu;
  if (susc) susc_gpu = *susc;
  CudaVolume4D derivs(pred, scan.NDerivs(ParametersType::All), false);
  // Same inputs and output layout as the entry above, but each derivative is a plain difference of
  // resampled predictions, without a mask. The two results can therefore be compared volume by
  // volume, though they need not agree exactly.
  DravelInternalGpuUtils::get_direct_partial_derivatives_in_scan_space(pred, scan, susc_gpu, ParametersType::All,
                                                                       derivs);
  return derivs.GetVolume();
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::DravelGpuUtils::DirectDerivativesForModelToScanSpaceTransform(const DRAVEL::ECScan &, const PELVAR::volume<float> &, std::shared_ptr<const PELVAR::volume<float>>)")

} // namespace DRAVEL
