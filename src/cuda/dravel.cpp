// dravel_gpu's registration loop (refused until its GPU entry points exist), long
// time-constant EC stage and diffusion-weighted scatter-brain predictions.
#include "dravel.h"

#include <memory>
#include <vector>

#include "DWIPredictionMaker.h"
#include "DravelCommandLineOptions.h"
#include "DravelException.h"
#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "dravel_stages.h"
#include "utils/profiler.h"

#include "cuda/DravelGpuUtils.h"
#include "cuda/GpuPredictorChunk.h"

namespace DRAVEL {

std::shared_ptr<ReplacementManager> Register(const DravelCommandLineOptions&, ScanType, unsigned int,
                                             const std::vector<float>&, SecondLevelECModelType, bool, ECScanManager&,
                                             std::shared_ptr<ReplacementManager>, NEWMAT::Matrix&, NEWMAT::Matrix&)
{
  throw DravelException("Register: not implemented yet in dravel_gpu");
}

std::shared_ptr<ReplacementManager> EstimateLongEC(const DravelCommandLineOptions&, ECScanManager&,
                                                   std::shared_ptr<ReplacementManager>)
{
  throw DravelException("EstimateLongEC: not implemented yet in dravel_gpu");
}

void MakeDWIScatterBrainPredictions(const DravelCommandLineOptions& clo, ECScanManager& sm,
                                    const std::vector<double>& hypar, PELVAR::volume<float>& pred, bool vwbvrot) try
{
  DravelGpuUtils::MakeScatterBrainPredictions(clo, sm, hypar, pred, vwbvrot);
} DRAVEL_CATCH("void DRAVEL::MakeDWIScatterBrainPredictions(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ECScanManager &, const std::vector<double> &, PELVAR::volume<float> &, bool)")

// The GPU build makes them; a run that asks is not refused up front.
bool BuildMakesDWIScatterBrainPredictions() { return true; }

const char* BuildStartUpStop() { return "dravel_gpu: GPU registration is not implemented yet"; }

} // namespace DRAVEL
