// dravel_gpu's mean scans and mutual-information shell alignment: refused until their
// GPU bodies exist.
#include "PostDravelAlignShellsFunctions.h"

#include "DravelException.h"

namespace DRAVEL {

PELVAR::volume<float> BonvoUtils::get_mean_scan(const DravelCommandLineOptions&, const ECScanManager&,
                                                const std::vector<unsigned int>&, PELVAR::volume<float>&)
{
  throw DravelException("BonvoUtils::get_mean_scan: not implemented yet in dravel_gpu");
}

void BonvoUtils::align_shells_using_MI(const DravelCommandLineOptions&, bool, const ECScanManager&,
                                       std::vector<double>&, std::vector<NEWMAT::ColumnVector>&,
                                       std::vector<std::vector<NEWMAT::ColumnVector>>&,
                                       std::vector<NEWMAT::ColumnVector>&)
{
  throw DravelException("BonvoUtils::align_shells_using_MI: not implemented yet in dravel_gpu");
}

} // namespace DRAVEL
