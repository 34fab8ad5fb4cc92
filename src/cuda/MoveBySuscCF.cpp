// dravel_gpu's bodies of the two per-scan services of the movement-by-susceptibility
// sums: the predictor is loaded, and the scan unwarped with its derivatives, on the GPU.
#define DRAVEL_WRAP_FILE "MoveBySuscCF.cpp"
#include "cuda/DravelHip.h"

#include "MoveBySuscCF.h"

#include "DravelException.h"
#include "ECScanClasses.h"

#include "cuda/DravelGpuUtils.h"

namespace DRAVEL {

std::shared_ptr<DWIPredictionMaker> MoveBySuscCFImpl::load_prediction_maker(ScanType st, PELVAR::volume<float>& mask) const try
{
  return DravelGpuUtils::LoadPredictionMaker(_clo, st, _sm, 0, 0.0f, mask, false);
} DRAVEL_CATCH("std::shared_ptr<DRAVEL::DWIPredictionMaker> DRAVEL::MoveBySuscCFImpl::load_prediction_maker(DRAVEL::ScanType, PELVAR::volume<float> &) const")

PELVAR::volume<float> MoveBySuscCFImpl::unwarped_scan_with_derivatives(unsigned int indx, ScanType st,
                                                                       PELVAR::volume<float>& deriv) const try
{
  return DravelGpuUtils::GetVolumetricUnwarpedScan(_sm.Scan(indx, st), _sm.GetSuscHzOffResField(indx, st),
                                                   _sm.GetBiasField(), false, nullptr, &deriv);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::MoveBySuscCFImpl::unwarped_scan_with_derivatives(unsigned int, DRAVEL::ScanType, PELVAR::volume<float> &) const")

} // namespace DRAVEL
