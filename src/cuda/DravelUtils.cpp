// dravel_gpu's entries to the long time-constant EC update: the device does the work,
// from one host thread, so the thread count is not used.
#define DRAVEL_WRAP_FILE "DravelUtils.cpp"
#include "cuda/DravelHip.h"

#include "DravelUtils.h"

#include "DravelException.h"

#include "cuda/DravelGpuUtils.h"

namespace DRAVEL {

// Overload without the iteration and debugging arguments. It checks none of its inputs here; the
// whole body is a function try block, so an exception from the device routine reaches the handler,
// which is given this signature as text.
std::vector<double> DravelUtils::LongECParamUpdate(const std::vector<PELVAR::volume<float>>& pred,
                                                   const PELVAR::volume<float>& pmask, float fwhm, unsigned int,
                                                   bool very_verbose, ECScanManager& sm) try
{
  // sm goes on as a non-const reference, so any change made to it during the update is seen by the
  // caller.
  return DravelGpuUtils::LongECParamUpdate(pred, pmask, fwhm, very_verbose, sm);
} DRAVEL_CATCH("static std::vector<double> DRAVEL::DravelUtils::LongECParamUpdate(const std::vector<PELVAR::volume<float>> &, const PELVAR::volume<float> &, float, unsigned int, bool, DRAVEL::ECScanManager &)")

std::vector<double> DravelUtils::LongECParamUpdate(const std::vector<PELVAR::volume<float>>& pred,
                                                   const PELVAR::volume<float>& pmask, float fwhm, unsigned int,
                                                   bool very_verbose, unsigned int iter, unsigned int level,
                                                   const std::vector<unsigned int>& debug_index,
                                                   ECScanManager& sm) try
{
  // iter and level, like the unnamed thread count before them, are plain unsigned ints: a swapped
  // order or the wrong one dropped would still compile, so keep this order when editing.
  return DravelGpuUtils::LongECParamUpdate(pred, pmask, fwhm, very_verbose, iter, level, debug_index, sm);
} DRAVEL_CATCH("static std::vector<double> DRAVEL::DravelUtils::LongECParamUpdate(const std::vector<PELVAR::volume<float>> &, const PELVAR::volume<float> &, float, unsigned int, bool, unsigned int, unsigned int, const std::vector<unsigned int> &, DRAVEL::ECScanManager &)")

} // namespace DRAVEL
