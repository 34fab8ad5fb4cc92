// dravel_gpu's entries to the long time-constant EC update: refused until the GPU update exists.
#include "DravelUtils.h"

#include "DravelException.h"

namespace DRAVEL {

namespace {
[[noreturn]] void refuse()
{
  throw DravelException("DravelUtils::LongECParamUpdate: not implemented yet in dravel_gpu");
}
} // namespace

std::vector<double> DravelUtils::LongECParamUpdate(const std::vector<PELVAR::volume<float>>&,
                                                   const PELVAR::volume<float>&, float, unsigned int, bool,
                                                   ECScanManager&)
{
  refuse();
}

std::vector<double> DravelUtils::LongECParamUpdate(const std::vector<PELVAR::volume<float>>&,
                                                   const PELVAR::volume<float>&, float, unsigned int, bool,
                                                   unsigned int, unsigned int, const std::vector<unsigned int>&,
                                                   ECScanManager&)
{
  refuse();
}

} // namespace DRAVEL
