// dravel_gpu's mean scans (unwarped on the device) and mutual-information shell
// alignment (refused until its GPU body exists).
#define DRAVEL_WRAP_FILE "PostDravelAlignShellsFunctions.cpp"
#include "PostDravelAlignShellsFunctions.h"

#include <cstdio>
#include <iostream>

#include "DravelException.h"
#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "cuda/DravelGpuUtils.h"

namespace DRAVEL {

namespace {

// A volume of the geometry of scan 0 with trilinear interpolation, set to 1.
PELVAR::volume<float> unit_mask(const ECScanManager& sm)
{
  PELVAR::volume<float> m = sm.Scan(0, ScanType::Any).GetIma();
  DravelUtils::SetTrilinearInterp(m);
  m = 1.0f;
  return m;
}

// Scan g (global index) unwarped on the device from its current data, its valid
// voxels into mask.
PELVAR::volume<float> unwarped(const ECScanManager& sm, unsigned int g, PELVAR::volume<float>& mask)
{
  return DravelGpuUtils::GetUnwarpedScan(sm.Scan(g, ScanType::Any), sm.GetSuscHzOffResField(g, ScanType::Any),
                                         sm.GetBiasField(), false, &mask);
}

} // namespace

void BonvoUtils::get_mean_scan_wrapper(unsigned int first_index, unsigned int last_index, const ECScanManager& sm,
                                       const std::vector<unsigned int>& indx, bool very_verbose,
                                       std::vector<PELVAR::volume<float>>& scans,
                                       std::vector<PELVAR::volume<float>>& masks) try
{
  for (unsigned int i = first_index; i < last_index; i++) {
    if (very_verbose) {
      std::printf("%d ", static_cast<int>(indx[i]));
      std::fflush(stdout);
    }
    PELVAR::volume<float> m = unit_mask(sm);
    scans[i] = unwarped(sm, indx[i], m);
    masks[i] = m;
  }
} DRAVEL_CATCH("static void DRAVEL::BonvoUtils::get_mean_scan_wrapper(unsigned int, unsigned int, const DRAVEL::ECScanManager &, const std::vector<unsigned int> &, bool, std::vector<PELVAR::volume<float>> &, std::vector<PELVAR::volume<float>> &)")

// The device works one scan at a time on this thread; scans are added in list order.
PELVAR::volume<float> BonvoUtils::get_mean_scan(const DravelCommandLineOptions& clo, const ECScanManager& sm,
                                                const std::vector<unsigned int>& indx,
                                                PELVAR::volume<float>& mask) try
{
  const bool vv = clo.VeryVerbose();
  PELVAR::volume<float> mean = sm.Scan(0, ScanType::Any).GetIma();
  mean = 0.0f;
  mask = unit_mask(sm);
  if (vv) std::cout << "Calculating shell means" << std::endl << "Scan: " << std::endl;
  for (unsigned int g : indx) {
    if (vv) {
      std::printf("%d ", static_cast<int>(g));
      std::fflush(stdout);
    }
    PELVAR::volume<float> tmpmask = unit_mask(sm);
    mean += unwarped(sm, g, tmpmask);
    mask *= tmpmask;
  }
  if (vv) std::cout << std::endl;
  mean /= static_cast<float>(indx.size());
  return mean;
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::BonvoUtils::get_mean_scan(const DRAVEL::DravelCommandLineOptions &, const DRAVEL::ECScanManager &, const std::vector<unsigned int> &, PELVAR::volume<float> &)")

void BonvoUtils::align_shells_using_MI(const DravelCommandLineOptions&, bool, const ECScanManager&,
                                       std::vector<double>&, std::vector<NEWMAT::ColumnVector>&,
                                       std::vector<std::vector<NEWMAT::ColumnVector>>&,
                                       std::vector<NEWMAT::ColumnVector>&)
{
  throw DravelException("BonvoUtils::align_shells_using_MI: not implemented yet in dravel_gpu");
}

} // namespace DRAVEL
