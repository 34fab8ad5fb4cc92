// dravel_gpu's predictor loader for the shared stages: the device loader.
#include "dravel.h"

#include "cuda/DravelGpuUtils.h"

namespace DRAVEL {

std::shared_ptr<DWIPredictionMaker> BuildLoadPredictionMaker(const DravelCommandLineOptions& clo, ScanType st,
                                                             const ECScanManager& sm, unsigned int iter, float fwhm,
                                                             PELVAR::volume<float>& mask, bool use_orig)
{
  return DravelGpuUtils::LoadPredictionMaker(clo, st, sm, iter, fwhm, mask, use_orig);
}

} // namespace DRAVEL
