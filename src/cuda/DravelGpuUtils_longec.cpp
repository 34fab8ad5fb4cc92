// Entries of the GPU facade for the long time-constant EC update: the device is started,
// then the internal routine does the work.
#define DRAVEL_WRAP_FILE "DravelGpuUtils.cpp"
#include "cuda/DravelHip.h"

#include <vector>

#include "DravelException.h"
#include "ECScanClasses.h"

#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/DravelGpuUtils.h"
#include "cuda/DravelInternalGpuUtils.h"

namespace DRAVEL {

// Starts the device and then hands every argument, unchanged and in the same order, to one
// internal routine, whose vector is returned as it comes. The two overloads differ only in where
// the iteration, the level and the debug list come from: this one fills in neutral values, the
// other takes the caller's. The scan manager is passed by reference, so the update reaches the
// caller's object.
std::vector<double> DravelGpuUtils::LongECParamUpdate(const std::vector<PELVAR::volume<float>>& pred,
                                                      const PELVAR::volume<float>& pmask, float fwhm,
                                                      bool very_verbose, ECScanManager& sm) try
{
  // Must come before any device work. After the first call in the process it returns at once, so
  // calling it on every update costs little.
  DravelCudaHelperFunctions::InitGpu(true);
  // Zero for iter and level and an empty list stand in for the arguments this form lacks.
  return DravelInternalGpuUtils::long_ec_update(pred, pmask, fwhm, very_verbose, 0, 0, std::vector<unsigned int>(),
                                                sm);
} DRAVEL_CATCH("static std::vector<double> DRAVEL::DravelGpuUtils::LongECParamUpdate(const std::vector<PELVAR::volume<float>> &, const PELVAR::volume<float> &, float, bool, DRAVEL::ECScanManager &)")

std::vector<double> DravelGpuUtils::LongECParamUpdate(const std::vector<PELVAR::volume<float>>& pred,
                                                      const PELVAR::volume<float>& pmask, float fwhm,
                                                      bool very_verbose, unsigned int iter, unsigned int level,
                                                      const std::vector<unsigned int>& debug_index,
                                                      ECScanManager& sm) try
{
  DravelCudaHelperFunctions::InitGpu(true);
  // A debug_index that is empty, with iter and level 0, gives the same call as the shorter form.
  return DravelInternalGpuUtils::long_ec_update(pred, pmask, fwhm, very_verbose, iter, level, debug_index, sm);
} DRAVEL_CATCH("static std::vector<double> DRAVEL::DravelGpuUtils::LongECParamUpdate(const std::vector<PELVAR::volume<float>> &, const PELVAR::volume<float> &, float, bool, unsigned int, unsigned int, const std::vector<unsigned int> &, DRAVEL::ECScanManager &)")

} // namespace DRAVEL
