// The CPU entries to the long time-constant EC update.

#include "DravelUtils.h"

#include "DravelException.h"

namespace DRAVEL {

// The short form for callers with no iteration, level or debug list to report: it passes zeros and
// an empty list to the same long_ec_update that the full form uses, so both run one computation.
std::vector<double> DravelUtils::LongECParamUpdate(const std::vector<PELVAR::volume<float>>& pred,
                                                   const PELVAR::volume<float>& pmask, float fwhm, unsigned int nthr,
                                                   bool very_verbose, ECScanManager& sm) try
{
  return long_ec_update(pred, pmask, fwhm, nthr, very_verbose, 0, 0, std::vector<unsigned int>(), sm);
} DRAVEL_CATCH("static std::vector<double> DRAVEL::DravelUtils::LongECParamUpdate(const std::vector<PELVAR::volume<float>> &, const PELVAR::volume<float> &, float, unsigned int, bool, DRAVEL::ECScanManager &)")

std::vector<double> DravelUtils::LongECParamUpdate(const std::vector<PELVAR::volume<float>>& pred,
                                                   const PELVAR::volume<float>& pmask, float fwhm, unsigned int nthr,
                                                   bool very_verbose, unsigned int iter, unsigned int level,
                                                   const std::vector<unsigned int>& debug_index, ECScanManager& sm) try
{
  // iter and level are neighbouring unsigned integers, so swapping them would compile without
  // complaint; keep the order of long_ec_update. The scan manager goes in by non-const reference,
  // and the returned vector is passed on unchanged.
  return long_ec_update(pred, pmask, fwhm, nthr, very_verbose, iter, level, debug_index, sm);
} DRAVEL_CATCH("static std::vector<double> DRAVEL::DravelUtils::LongECParamUpdate(const std::vector<PELVAR::volume<float>> &, const PELVAR::volume<float> &, float, unsigned int, bool, unsigned int, unsigned int, const std::vector<unsigned int> &, DRAVEL::ECScanManager &)")

} // namespace DRAVEL
