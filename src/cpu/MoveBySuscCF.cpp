// The CPU bodies of the two per-scan services of the movement-by-susceptibility sums.
#define DRAVEL_WRAP_FILE "MoveBySuscCF.cpp"
#include "MoveBySuscCF.h"

#include "DravelException.h"
#include "dravel.h"

namespace DRAVEL {

// Forwards both services to existing code, LoadPredictionMaker and the scan's own unwarping, using
// the scan manager and options held by the object and handing the caller's mask or deriv on by
// reference.
std::shared_ptr<DWIPredictionMaker> MoveBySuscCFImpl::load_prediction_maker(ScanType st, PELVAR::volume<float>& mask) const try
{
  return LoadPredictionMaker(_clo, st, _sm, 0, 0.0f, mask, false);
} DRAVEL_CATCH("std::shared_ptr<DRAVEL::DWIPredictionMaker> DRAVEL::MoveBySuscCFImpl::load_prediction_maker(DRAVEL::ScanType, PELVAR::volume<float> &) const")

PELVAR::volume<float> MoveBySuscCFImpl::unwarped_scan_with_derivatives(unsigned int indx, ScanType st,
                                                                       PELVAR::volume<float>& deriv) const try
{
  // The field is looked up with the same indx and st as the scan, so the two stay paired.
  return _sm.Scan(indx, st).GetVolumetricUnwarpedIma(_sm.GetSuscHzOffResField(indx, st), deriv);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::MoveBySuscCFImpl::unwarped_scan_with_derivatives(unsigned int, DRAVEL::ScanType, PELVAR::volume<float> &) const")

} // namespace DRAVEL
