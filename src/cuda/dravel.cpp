// dravel_gpu's registration loop, long time-constant EC stage and diffusion-weighted
// scatter-brain predictions: refused until the GPU entry points exist.
#include "dravel.h"

#include <memory>
#include <vector>

#include "DravelException.h"
#include "dravel_stages.h"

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

void MakeDWIScatterBrainPredictions(const DravelCommandLineOptions&, ECScanManager&, const std::vector<double>&,
                                    PELVAR::volume<float>&, bool)
{
  throw DravelException("MakeDWIScatterBrainPredictions: not implemented yet in dravel_gpu");
}

// The GPU build makes them (once its body exists); a run that asks is not refused up front.
bool BuildMakesDWIScatterBrainPredictions() { return true; }

const char* BuildStartUpStop() { return "dravel_gpu: GPU registration is not implemented yet"; }

} // namespace DRAVEL
