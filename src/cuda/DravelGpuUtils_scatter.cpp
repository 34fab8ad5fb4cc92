// Entry of the GPU facade for the scatter-brain predictions: the internal routine does
// the work.
#define DRAVEL_WRAP_FILE "DravelGpuUtils.cpp"
#include "cuda/DravelHip.h"

#include <vector>

#include "DravelException.h"
#include "ECScanClasses.h"

#include "cuda/DravelGpuUtils.h"
#include "cuda/DravelInternalGpuUtils.h"

namespace DRAVEL {

void DravelGpuUtils::MakeScatterBrainPredictions(const DravelCommandLineOptions& clo, const ECScanManager& sm,
                                                 const std::vector<double>& hypar, PELVAR::volume<float>& pred,
                                                 bool vwbvrot) try
{
  DravelInternalGpuUtils::make_scatter_brain_predictions(clo, sm, hypar, pred, vwbvrot);
} DRAVEL_CATCH("static void DRAVEL::DravelGpuUtils::MakeScatterBrainPredictions(const DRAVEL::DravelCommandLineOptions &, const DRAVEL::ECScanManager &, const std::vector<double> &, PELVAR::volume<float> &, bool)")

} // namespace DRAVEL
