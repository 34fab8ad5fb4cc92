// Scatter-brain predictions: every diffusion-weighted scan predicted from the acquired
// slices where the scan's movement put them. The device places the slices in model
// space; the Gaussian-process fit of each voxel column runs on the host.
#define DRAVEL_WRAP_FILE "DravelInternalGpuUtils.cpp"
#include "cuda/DravelHip.h"

#include <cmath>
#include <iostream>
#include <memory>
#include <vector>

#include "DravelCommandLineOptions.h"
#include "DravelException.h"
#include "DravelHelperClasses.h"
#include "DravelUtils.h"
#include "ECScanClasses.h"

#include "cuda/CudaVolume.h"
#include "cuda/DravelInternalGpuUtils.h"

namespace DRAVEL {

// Returns one b-vector per scan and slice, indexed [scan][slice]. With vwbvrot every slice of a
// scan repeats the volume's rotated vector; without it each slice gets the vector rotated by its
// own movement. The slice count is read from the first scan, so there must be at least one
// diffusion-weighted scan and all are taken to have equally many slices.
std::vector<std::vector<NEWMAT::ColumnVector>> DravelInternalGpuUtils::scatter_brain_bvecs(const ECScanManager& sm,
                                                                                          bool vwbvrot) try
{
  const unsigned int n = sm.NScans(ScanType::DWI);
  const int64_t zs = sm.Scan(0, ScanType::DWI).GetIma().zsize();
  std::vector<std::vector<NEWMAT::ColumnVector>> bvecs(n, std::vector<NEWMAT::ColumnVector>(static_cast<size_t>(zs)));
  for (unsigned int s = 0; s < n; s++) {
    const ECScan& scan = sm.Scan(s, ScanType::DWI);
    const NEWMAT::ColumnVector vw = scan.GetDiffPara(true).bVec();
    for (int64_t sl = 0; sl < zs; sl++)
      bvecs[s][static_cast<size_t>(sl)] = vwbvrot ? vw : scan.GetDiffPara(static_cast<unsigned int>(sl), true).bVec();
  }
  return bvecs;
} DRAVEL_CATCH("static std::vector<std::vector<NEWMAT::ColumnVector>> DRAVEL::DravelInternalGpuUtils::scatter_brain_bvecs(const DRAVEL::ECScanManager &, bool)")

void DravelInternalGpuUtils::make_scatter_brain_predictions(const DravelCommandLineOptions& clo,
                                                            const ECScanManager& sm,
                                                            const std::vector<double>& hypar,
                                                            PELVAR::volume<float>& pred, bool vwbvrot) try
{
  // Gathers the stacks, masks, z positions and shell sums of all scans on the host before
  // scatter_brain_fit is called once, because a column is predicted from the slices of many scans.
  // The first scan sets the grid for everything, so n must not be 0.
  const unsigned int n = sm.NScans(ScanType::DWI);
  const PELVAR::volume<float>& first = sm.Scan(0, ScanType::DWI).GetIma();
  const int64_t xs = first.xsize(), ys = first.ysize(), zs = first.zsize();

  const std::vector<std::vector<NEWMAT::ColumnVector>> bvecs = scatter_brain_bvecs(sm, vwbvrot);
  // Every scan is predicted at its volume-wise rotated b-vector.
  std::vector<NEWMAT::ColumnVector> pvecs(n);
  for (unsigned int s = 0; s < n; s++) pvecs[s] = sm.Scan(s, ScanType::DWI).GetDiffPara(true).bVec();
  std::vector<unsigned int> grpi;
  std::vector<double> grpb;
  // grpi gives the shell number of each scan and grpb has one entry per shell. The numbers index
  // the fourth dimension of the shell volumes below, so they have to lie in 0 to nshell-1.
  DravelUtils::GetGroups(sm.GetDiffParas(ScanType::DWI), grpi, grpb);
  const int64_t nshell = static_cast<int64_t>(grpb.size());

  // Three full 4D series are held in host memory at once. For 100 scans of 96 x 96 x 60 voxels
  // that is 3 x 221 MB, or about 664 MB of floats.
  PELVAR::volume<float> stacks(xs, ys, zs, n), masks(xs, ys, zs, n), zcoords(xs, ys, zs, n);
  PELVAR::copybasicproperties(first, stacks);
  PELVAR::copybasicproperties(first, masks);
  PELVAR::copybasicproperties(first, zcoords);
  PELVAR::volume<float> shellmeans(xs, ys, zs, nshell), shellcount(xs, ys, zs, nshell);
  PELVAR::copybasicproperties(first, shellmeans);
  PELVAR::copybasicproperties(first, shellcount);
  // The shell volumes are added to scan by scan and so need a defined start, unlike the stacks,
  // where each voxel is assigned once.
  shellmeans = 0.0f;
  shellcount = 0.0f;

  // Allocated once and overwritten for each scan. oima and imamask are given a size on purpose,
  // since half_way_slice_to_vol_transform skips outputs that are empty. susc stays empty when
  // there is no susceptibility field.
  CudaVolume ima(first, false), jac(first, false), susc, hwima(first, false), zc(first, false),
    oima(first, false), fieldmask(first, false), imamask(first, false);
  CudaVolume4D dfield(first, 3, false);
  for (unsigned int s = 0; s < n; s++) {
    const ECScan& scan = sm.Scan(s, ScanType::DWI);
    ima = scan.GetIma();
    if (sm.HasSuscHzOffResField()) susc = *sm.GetSuscHzOffResField(s, ScanType::DWI);
    field_for_scan_to_model_transform(scan, susc, dfield, fieldmask, jac);
    // These are already inverse movements, and half_way_slice_to_vol_transform inverts them again,
    // so the coordinates are built from the forward movement of each slice.
    const std::vector<NEWMAT::Matrix> iR = DravelUtils::GetSliceWiseInverseMovementMatrices(scan);
    half_way_slice_to_vol_transform(ima, iR, dfield, jac, hwima, zc, oima, imamask);
    const PELVAR::volume<float> h = hwima.GetVolume(), z = zc.GetVolume(), o = oima.GetVolume();
    // A sample counts only if it was valid in plane and the field was valid there too; a 0 in
    // either mask gives 0.
    const PELVAR::volume<float> m = imamask.GetVolume() * fieldmask.GetVolume();
    // The scan number picks the volume in the stacks and the shell number the one in the sums: if
    // scan 5 belongs to shell 1, its slices go to volume 5 and its regular-grid image is added to
    // volume 1.
    const int64_t t = static_cast<int64_t>(s), g = static_cast<int64_t>(grpi[s]);
    for (int64_t k = 0; k < zs; k++)
      for (int64_t j = 0; j < ys; j++)
        for (int64_t i = 0; i < xs; i++) {
          stacks(i, j, k, t) = h(i, j, k);
          masks(i, j, k, t) = m(i, j, k);
          zcoords(i, j, k, t) = z(i, j, k);
          shellmeans(i, j, k, g) += o(i, j, k);
          shellcount(i, j, k, g) += m(i, j, k);
        }
  }
  std::vector<unsigned int> dwi2global(n);
  for (unsigned int s = 0; s < n; s++) dwi2global[s] = sm.GetDwi2GlobalIndexMapping(s);
  // shellmeans still holds sums at this point, not means, which is why shellcount goes along with
  // it. pred is passed on without being sized or cleared here.
  scatter_brain_fit(bvecs, pvecs, grpi, grpb, dwi2global, hypar, clo.VeryVerbose(), stacks, masks, zcoords,
                    shellmeans, shellcount, pred);
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::make_scatter_brain_predictions(const DRAVEL::DravelCommandLineOptions &, const DRAVEL::ECScanManager &, const std::vector<double> &, PELVAR::volume<float> &, bool)")

} // namespace DRAVEL
