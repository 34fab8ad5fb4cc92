// dravel_gpu's movement-RMS reports and writers of the corrected series: refused until
// their GPU bodies exist.
#include <string>

#include "DravelException.h"
#include "ECScanClasses.h"

namespace DRAVEL {

namespace {
[[noreturn]] void refuse(const std::string& function)
{
  throw DravelException(function + ": not implemented yet in dravel_gpu");
}
} // namespace

nlohmann::json ECScanManager::WriteMovementRMS(const std::string&, ScanType, bool, unsigned int) const
{
  refuse("ECScanManager::WriteMovementRMS");
}

nlohmann::json ECScanManager::WriteRestrictedMovementRMS(const std::string&, ScanType, bool, unsigned int) const
{
  refuse("ECScanManager::WriteRestrictedMovementRMS");
}

void ECScanManager::write_jac_registered_images(const std::string&, const std::string&, bool, unsigned int,
                                                ScanType) const
{
  refuse("ECScanManager::write_jac_registered_images");
}

void ECScanManager::write_jac_registered_images(const std::string&, const std::string&, bool,
                                                const PELVAR::volume<float>&, unsigned int, ScanType) const
{
  refuse("ECScanManager::write_jac_registered_images");
}

void ECScanManager::write_lsr_registered_images(const std::string&, double, ScanType, unsigned int) const
{
  refuse("ECScanManager::write_lsr_registered_images");
}

} // namespace DRAVEL
