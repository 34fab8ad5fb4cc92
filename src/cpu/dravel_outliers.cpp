// dravel_cpu's outlier detection and replacement: the host drivers, on --nthr threads.
// Plain forwarding, so no wrapper level of its own.
#include "dravel.h"

namespace DRAVEL {

// Forwards outlier detection and replacement to the host functions DetectOutliers and
// ReplaceOutliers, with the arguments unchanged.
DiffStatsVector BuildDetectOutliers(const DravelCommandLineOptions& clo, ScanType st,
                                    std::shared_ptr<const DWIPredictionMaker> pmp, const PELVAR::volume<float>& mask,
                                    const ECScanManager& sm, ReplacementManager& rm)
{
  return DetectOutliers(clo, st, pmp, mask, sm, rm);
}

// This overload also carries the iteration and the debug level; Register picks it when the debug
// level is not zero.
DiffStatsVector BuildDetectOutliers(const DravelCommandLineOptions& clo, ScanType st,
                                    std::shared_ptr<const DWIPredictionMaker> pmp, const PELVAR::volume<float>& mask,
                                    const ECScanManager& sm, unsigned int iter, unsigned int dl, ReplacementManager& rm)
{
  return DetectOutliers(clo, st, pmp, mask, sm, iter, dl, rm);
}

// Here rm is const and sm is not: the outlier record is input and the scans may change. Register
// calls this after detection in the same iteration, and not in iteration 0.
void BuildReplaceOutliers(const DravelCommandLineOptions& clo, ScanType st, std::shared_ptr<DWIPredictionMaker> pmp,
                          const PELVAR::volume<float>& mask, const ReplacementManager& rm, bool add_noise,
                          ECScanManager& sm)
{
  ReplaceOutliers(clo, st, pmp, mask, rm, add_noise, sm);
}

} // namespace DRAVEL
