// dravel_cpu's predictor loader for the shared stages: the host loader.
#include "dravel.h"

namespace DRAVEL {

std::shared_ptr<DWIPredictionMaker> BuildLoadPredictionMaker(const DravelCommandLineOptions& clo, ScanType st,
                                                             const ECScanManager& sm, unsigned int iter, float fwhm,
                                                             PELVAR::volume<float>& mask, bool use_orig)
{
  return LoadPredictionMaker(clo, st, sm, iter, fwhm, mask, use_orig);
}

} // namespace DRAVEL
