// Unwarping of scans whose slices moved one by one: every slice resampled in plane by
// its own movement, then each z column of the irregular stack onto the regular grid.
#define DRAVEL_WRAP_FILE "DravelInternalGpuUtils.cpp"
#include "cuda/DravelInternalGpuUtils.h"

#include <vector>

#include "DravelException.h"
#include "cuda/StackResampler.h"

namespace DRAVEL {

namespace {

// An empty volume stands for an argument the caller left out, so these tests decide which optional
// inputs are used and which optional outputs are filled.
bool given(const CudaVolume& v) { return v.Size() != 0; }
bool given(const CudaVolume4D& v) { return v.Size() != 0; }

// Callers pass one matrix per slice and the coordinate code below takes their inverses. A pure
// shift of 2 mm in A thus enters as a shift of -2 mm. The order is kept, so entry k still belongs
// to slice k.
std::vector<NEWMAT::Matrix> inverses(const std::vector<NEWMAT::Matrix>& A)
{
  std::vector<NEWMAT::Matrix> out;
  out.reserve(A.size());
  for (const NEWMAT::Matrix& a : A) out.push_back(a.i());
  return out;
}

// Validity of the in-plane samples. The z coordinate of the stack is the slice index
// itself, which always lies in its own stack: testing it would drop the first and last
// slices of every scan, so only the in-plane axes are tested.
void in_plane_valid_mask(const CudaVolume& inima, const CudaImageCoordinates& coord, CudaVolume& mask)
{
  // A host volume that serves only as a header: it copies the size and voxel size of inima but can
  // carry a different validity setting for z, without altering inima itself.
  PELVAR::volume<float> hdr(inima.Size(0), inima.Size(1), inima.Size(2));
  hdr.setdims(inima.Vxs(0), inima.Vxs(1), inima.Vxs(2));
  const std::vector<bool> ev = inima.ExtrapValid();
  // The x and y settings are taken from inima, while z is forced to true so that slice index 0 or
  // zs-1 cannot fail the test.
  hdr.setextrapolationvalidity(ev[0], ev[1], true);
  const CudaVolume probe(hdr, false);
  probe.ValidMask(coord, mask);
}

} // namespace

// Works in two stages, in plane and then along z. An empty dfield means movement only, an empty
// omask means that no mask is wanted, and a given pred selects the resampler that is supported by
// a prediction.
void DravelInternalGpuUtils::general_slice_to_vol_transform(const CudaVolume& inima,
                                                            const std::vector<NEWMAT::Matrix>& A,
                                                            const CudaVolume4D& dfield, const CudaVolume& jac,
                                                            const CudaVolume& pred, bool jacmod,
                                                            const PolationPara& pp, CudaVolume& oima,
                                                            CudaVolume& omask) try
{
  // An oima on another grid is given the header of inima, whereas a mismatched omask is refused.
  // This has to come before the coordinates are computed, since they use oima's world-to-image
  // matrix.
  if (oima != inima) oima.SetHdr(inima);
  if (given(omask) && omask != inima)
    throw DravelException("DravelInternalGpuUtils::general_slice_to_vol_transform: wrong size omask");
  if (A.size() != inima.Size(2))
    throw DravelException("DravelInternalGpuUtils::general_slice_to_vol_transform: mismatched A vector");
  if (given(dfield) && dfield != inima)
    throw DravelException("DravelInternalGpuUtils::general_slice_to_vol_transform: ima<->field mismatch");
  if (jacmod && jac != inima)
    throw DravelException("DravelInternalGpuUtils::general_slice_to_vol_transform: ima<->jac mismatch");
  // The Jacobian belongs to a displacement field, so modulation without one is refused even when
  // jac has the right size.
  if (jacmod && !given(dfield))
    throw DravelException(
        "DravelInternalGpuUtils::general_slice_to_vol_transform: Invalid combination of jacmod and affine transform");
  // In-plane resampling of every slice by its own movement; zcoord keeps the model
  // z position that each sample of the stack landed on.
  CudaImageCoordinates coord(inima.Size(0), inima.Size(1), inima.Size(2), false);
  CudaVolume zcoord(inima, false);
  coord.GetSliceToVolXYZCoord(inima.Ima2WorldMatrix(), inverses(A), dfield, oima.World2ImaMatrix(), zcoord);
  CudaVolume resampled2D(inima, false);
  inima.Sample(coord, resampled2D);
  // Applied while the samples still sit in their acquired slices, because the resampling in z
  // below mixes values from neighbouring slices.
  if (jacmod) resampled2D *= jac;
  CudaVolume mask(inima, false);
  in_plane_valid_mask(inima, coord, mask);
  // Both branches resample the same stack, positions and mask. With a prediction the constructor
  // takes no interpolation method, only the spline lambda; without one, the method comes from pp.
  if (given(pred)) {
    StackResampler sr(resampled2D, zcoord, pred, mask, pp.GetSplineInterpLambda());
    oima = sr.GetResampledIma();
    if (given(omask)) omask = sr.GetMask();
  }
  else {
    StackResampler sr(resampled2D, zcoord, mask, pp.GetS2VInterp(), pp.GetSplineInterpLambda());
    oima = sr.GetResampledIma();
    if (given(omask)) omask = sr.GetMask();
  }
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::general_slice_to_vol_transform(const DRAVEL::CudaVolume &, const std::vector<NEWMAT::Matrix> &, const DRAVEL::CudaVolume4D &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, bool, const DRAVEL::PolationPara &, DRAVEL::CudaVolume &, DRAVEL::CudaVolume &)")

void DravelInternalGpuUtils::half_way_slice_to_vol_transform(const CudaVolume& inima,
                                                             const std::vector<NEWMAT::Matrix>& A,
                                                             const CudaVolume4D& dfield, const CudaVolume& jac,
                                                             CudaVolume& hwima, CudaVolume& zcoordV,
                                                             CudaVolume& oima, CudaVolume& omask) try
{
  // Both outputs are put on the grid of inima first, since the coordinate call below reads hwima's
  // world-to-image matrix and writes into zcoordV.
  if (hwima != inima) hwima.SetHdr(inima);
  if (zcoordV != inima) zcoordV.SetHdr(inima);
  if (given(oima) && oima != inima)
    throw DravelException("DravelInternalGpuUtils::half_way_slice_to_vol_transform: wrong size oima");
  if (given(omask) && omask != inima)
    throw DravelException("DravelInternalGpuUtils::half_way_slice_to_vol_transform: wrong size omask");
  if (A.size() != inima.Size(2))
    throw DravelException("DravelInternalGpuUtils::half_way_slice_to_vol_transform: mismatched A vector");
  // The field and the Jacobian are mandatory here, unlike in general_slice_to_vol_transform: an
  // empty one fails the comparison and throws.
  if (dfield != inima)
    throw DravelException("DravelInternalGpuUtils::half_way_slice_to_vol_transform: ima<->field mismatch");
  if (jac != inima) throw DravelException("DravelInternalGpuUtils::half_way_slice_to_vol_transform: ima<->jac mismatch");
  CudaImageCoordinates coord(inima.Size(0), inima.Size(1), inima.Size(2), false);
  coord.GetSliceToVolXYZCoord(inima.Ima2WorldMatrix(), inverses(A), dfield, hwima.World2ImaMatrix(), zcoordV);
  inima.Sample(coord, hwima);
  hwima *= jac;
  // Must precede the resampling below, which reads omask. The mask stays the in-plane validity of
  // the stack and is not replaced by the resampler's own mask, so it matches hwima and zcoordV
  // sample by sample.
  if (given(omask)) in_plane_valid_mask(inima, coord, omask);
  if (given(oima)) {
    // The interpolation and the lambda are fixed here, as this method takes no PolationPara. The
    // regular-grid image is an extra; hwima and zcoordV are complete without it.
    StackResampler sr(hwima, zcoordV, omask, PELVAR::trilinear, 0.005);
    oima = sr.GetResampledIma();
  }
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::half_way_slice_to_vol_transform(const DRAVEL::CudaVolume &, const std::vector<NEWMAT::Matrix> &, const DRAVEL::CudaVolume4D &, const DRAVEL::CudaVolume &, DRAVEL::CudaVolume &, DRAVEL::CudaVolume &, DRAVEL::CudaVolume &, DRAVEL::CudaVolume &)")

} // namespace DRAVEL
