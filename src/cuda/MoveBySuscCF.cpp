// dravel_gpu's per-scan services of the movement-by-susceptibility sums: refused until
// the GPU prediction loading and unwarping exist.
#include "MoveBySuscCF.h"

#include "DravelException.h"

namespace DRAVEL {

std::shared_ptr<DWIPredictionMaker> MoveBySuscCFImpl::load_prediction_maker(ScanType, PELVAR::volume<float>&) const
{
  throw DravelException("MoveBySuscCFImpl::load_prediction_maker: not implemented yet in dravel_gpu");
}

PELVAR::volume<float> MoveBySuscCFImpl::unwarped_scan_with_derivatives(unsigned int, ScanType,
                                                                       PELVAR::volume<float>&) const
{
  throw DravelException("MoveBySuscCFImpl::unwarped_scan_with_derivatives: not implemented yet in dravel_gpu");
}

} // namespace DRAVEL
