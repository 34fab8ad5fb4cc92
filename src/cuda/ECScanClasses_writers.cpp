// dravel_gpu's movement-RMS reports and writers of the corrected series: refused until
// their GPU bodies exist.
#define DRAVEL_WRAP_FILE "ECScanClasses.cpp"

#include <string>

#include "DravelException.h"
#include "ECScanClasses.h"
#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/DravelGpuUtils.h"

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

// The corrected series, one scan at a time on the device, from the current data
// (replaced outlier slices included); nthreads has no effect here.
void ECScanManager::write_jac_registered_images(const std::string& fname, const std::string& maskfname,
                                                bool mask_output, unsigned int, ScanType st) const try
{
  const unsigned int ns = NScans(st);
  PELVAR::volume<float> ovol = output_series(st, ns);
  PELVAR::volume<float> omask = Scan(0, st).GetIma();
  omask = 1.0f;
  PELVAR::volume<float> mask_4D;
  if (!maskfname.empty()) mask_4D = output_series(st, ns);
  DravelCudaHelperFunctions::InitGpu(true);
  const float sf = static_cast<float>(ScaleFactor());
  for (unsigned int s = 0; s < ns; s++) {
    PELVAR::volume<float> tmpmask = Scan(0, st).GetIma();
    tmpmask = 1.0f;
    const PELVAR::volume<float> u =
        DravelGpuUtils::GetUnwarpedScan(Scan(s, st), GetSuscHzOffResField(s, st), GetBiasField(), false, &tmpmask);
    ovol[static_cast<int64_t>(s)] = u / sf;
    omask *= tmpmask;
    if (!maskfname.empty()) mask_4D[static_cast<int64_t>(s)] = tmpmask;
  }
  if (mask_output) ovol *= omask;
  PELVAR::write_volume(ovol, fname);
  if (!maskfname.empty()) PELVAR::write_volume(mask_4D, maskfname);
} DRAVEL_CATCH("void DRAVEL::ECScanManager::write_jac_registered_images(const std::string &, const std::string &, bool, unsigned int, DRAVEL::ScanType) const")

// The same for slice-to-volume data, each scan's columns fitted together with its
// prediction.
void ECScanManager::write_jac_registered_images(const std::string& fname, const std::string& maskfname,
                                                bool mask_output, const PELVAR::volume<float>& pred, unsigned int,
                                                ScanType st) const try
{
  const unsigned int ns = NScans(st);
  PELVAR::volume<float> ovol = output_series(st, ns);
  PELVAR::volume<float> omask = Scan(0, st).GetIma();
  omask = 1.0f;
  PELVAR::volume<float> mask_4D;
  if (pred.tsize() != static_cast<int64_t>(ns))
    throw DravelException("ECScanManager::write_jac_registered_images: Size mismatch between pred and NScans");
  if (!IsSliceToVol())
    throw DravelException("ECScanManager::write_jac_registered_images: Predictions have been supplied for a volume-to-volume registration. Something is wrong.");
  if (!maskfname.empty()) mask_4D = output_series(st, ns);
  DravelCudaHelperFunctions::InitGpu(true);
  const float sf = static_cast<float>(ScaleFactor());
  for (unsigned int s = 0; s < ns; s++) {
    PELVAR::volume<float> tmpmask = Scan(0, st).GetIma();
    tmpmask = 1.0f;
    const PELVAR::volume<float> p(pred[static_cast<int64_t>(s)]);
    const PELVAR::volume<float> u = DravelGpuUtils::GetUnwarpedScan(Scan(s, st), GetSuscHzOffResField(s, st),
                                                                    GetBiasField(), p, false, &tmpmask);
    ovol[static_cast<int64_t>(s)] = u / sf;
    omask *= tmpmask;
    if (!maskfname.empty()) mask_4D[static_cast<int64_t>(s)] = tmpmask;
  }
  if (mask_output) ovol *= omask;
  PELVAR::write_volume(ovol, fname);
  if (!maskfname.empty()) PELVAR::write_volume(mask_4D, maskfname);
} DRAVEL_CATCH("void DRAVEL::ECScanManager::write_jac_registered_images(const std::string &, const std::string &, bool, const PELVAR::volume<float> &, unsigned int, DRAVEL::ScanType) const")

void ECScanManager::write_lsr_registered_images(const std::string&, double, ScanType, unsigned int) const
{
  refuse("ECScanManager::write_lsr_registered_images");
}

} // namespace DRAVEL
