// Resampling of scans between scan and model space on the device: the displacement
// fields of both directions, the affine and field-driven transforms, and the
// slice-stack resampling of scans whose slices moved one by one.
#define DRAVEL_WRAP_FILE "DravelInternalGpuUtils.cpp"
#include "cuda/DravelInternalGpuUtils.h"

#include <vector>

#include "DravelException.h"
#include "DravelUtils.h"
#include "ECScanClasses.h"

namespace DRAVEL {

namespace {

// Gives the neutral 4 x 4 transform as a plain Matrix, for calls to general_transform where one
// side of the displacement field has no movement to apply.
NEWMAT::Matrix identity4() { return NEWMAT::IdentityMatrix(4); }

// Inverts each matrix and keeps the order, so element k still belongs to slice k. It serves calls
// that take their matrices as they are; affine_transform and general_transform do this inversion
// themselves and must get the uninverted ones.
std::vector<NEWMAT::Matrix> inverses(const std::vector<NEWMAT::Matrix>& A)
{
  std::vector<NEWMAT::Matrix> out;
  out.reserve(A.size());
  for (const NEWMAT::Matrix& a : A) out.push_back(a.i());
  return out;
}

// Volumes passed by reference are optional here, and one of size 0 means the caller did not ask
// for it or has none. Every optional input, mask, Jacobian and derivative is tested this way, so
// an empty volume skips its size check and its computation instead of failing.
bool given(const CudaVolume& v) { return v.Size() != 0; }
bool given(const CudaVolume4D& v) { return v.Size() != 0; }

// The scan-to-model field: the EC field moved into model space (per slice for a
// slice-to-volume scan unless volumetric is asked for) plus the susceptibility field,
// as voxel displacements along the phase-encode axis, its Jacobian, then mm.
void scan_to_model_field(const ECScan& scan, const CudaVolume& susc, bool volumetric, CudaVolume4D& dfield,
                         CudaVolume& omask, CudaVolume& jac)
{
  // The scan's own image sets the grid. All the size checks come before any work, so a mismatch
  // throws while dfield, omask and jac are still untouched.
  const PELVAR::volume<float>& ima = scan.GetIma();
  if (given(susc) && susc != ima)
    throw DravelException("DravelInternalGpuUtils::field_for_scan_to_model_transform: scan<->susc mismatch");
  if (given(dfield) && dfield != ima)
    throw DravelException("DravelInternalGpuUtils::field_for_scan_to_model_transform: scan<->dfield mismatch");
  if (given(omask) && omask != ima)
    throw DravelException("DravelInternalGpuUtils::field_for_scan_to_model_transform: scan<->omask mismatch");
  if (given(jac) && jac != ima)
    throw DravelException("DravelInternalGpuUtils::field_for_scan_to_model_transform: scan<->jac mismatch");
  CudaVolume ec;
  DravelInternalGpuUtils::get_ec_field(scan, ec);
  // The mask starts as valid everywhere. The volumetric branch passes it on to affine_transform,
  // which has the validity of the sampled positions written into it; the slice-wise branch leaves
  // it at 1. Trilinear reading keeps a later interpolation of the mask between 0 and 1: halfway
  // between a valid and an invalid voxel it gives 0.5.
  if (given(omask)) {
    omask = 1.0f;
    omask.SetInterp(PELVAR::trilinear);
  }
  CudaVolume tot(ec, false);
  tot = 0.0f;
  if (!volumetric && scan.IsSliceToVol()) {
    // Each slice was imaged at its own time point, so the field of slice k is read
    // where that slice's movement put it; no validity is known on the stack.
    const std::vector<NEWMAT::Matrix> AA = inverses(DravelUtils::GetSliceWiseInverseMovementMatrices(scan));
    const NEWMAT::Matrix M1 = ec.Ima2WorldMatrix();
    const NEWMAT::Matrix M2 = ec.World2ImaMatrix();
    // The coordinate calls below take a displacement field as well as matrices. An all-zero one
    // makes the positions depend on the slice matrices alone, which is needed because the real
    // displacements are only derived from tot further down.
    CudaVolume4D zf(ec, 3, false);
    zf = 0.0f;
    CudaVolume zcoord(ec, false);
    CudaImageCoordinates coord(ec.Size(0), ec.Size(1), ec.Size(2), false);
    coord.GetSliceToVolXYZCoord(M1, AA, zf, M2, zcoord);
    ec.Sample(coord, tot);
    if (given(susc)) {
      // The susceptibility field gets its own coordinates, built from the same matrices and zero
      // field but with GetSliceToVolZCoord. It is not read at the positions used for the EC field,
      // because it is already in model space. Its resampled copy has to be on the same grid as tot
      // before the two are added.
      CudaImageCoordinates zc(ec.Size(0), ec.Size(1), ec.Size(2), false);
      zc.GetSliceToVolZCoord(M1, AA, zf, M2);
      CudaVolume ssusc(susc, false);
      susc.Sample(zc, ssusc);
      tot += ssusc;
    }
  }
  else {
    CudaVolume4D noderiv;
    // affine_transform inverts the matrix it is given, so the movement matrix goes in as it is,
    // unlike in the slice-wise branch, which calls inverses first. The empty noderiv asks for no
    // partial derivatives.
    DravelInternalGpuUtils::affine_transform(ec, scan.InverseMovementMatrix(), tot, noderiv, omask);
    // The susceptibility field is already in model space and on this grid, so it is added voxel by
    // voxel without resampling. The sum must be complete before the conversion below, which turns
    // the total field into displacements.
    if (given(susc)) tot += susc;
  }
  const AcqPara acqp = scan.GetAcqPara();
  FieldGpuUtils::Hz2VoxelDisplacements(tot, acqp, dfield);
  // The Jacobian must be taken while dfield still holds voxel displacements, as the next step
  // rescales the field in place. With 2 mm voxels, a shift that grows by 0.1 voxel per voxel would
  // be stored as 0.2 after the conversion, and the derivative would be too large.
  if (given(jac)) FieldGpuUtils::GetJacobian(dfield, acqp, jac);
  // The transforms apply the field between a voxel-to-world and a world-to-voxel matrix, so it has
  // to leave here in mm.
  FieldGpuUtils::Voxel2MMDisplacements(dfield);
}

// The bias field lives in model space; it is pushed into scan space by the
// model-to-scan field and divided out of ima where that push is defined.
void divide_out_bias(const ECScan& scan, const CudaVolume& susc, const CudaVolume& bias, CudaVolume& ima)
{
  CudaVolume4D idfield(ima, 3, false);
  CudaVolume mask1(ima, false);
  mask1 = 1.0f;
  // One empty volume stands in for both the mask and the Jacobian.
  // field_for_model_to_scan_transform sees neither as given, so it neither sizes a mask nor
  // computes a Jacobian.
  CudaVolume scratch;
  DravelInternalGpuUtils::field_for_model_to_scan_transform(scan, susc, idfield, scratch, scratch);
  CudaVolume obias(bias, false);
  CudaVolume4D noderiv;
  // Identity matrices on both sides leave the displacement field as the only thing that moves the
  // bias. The validity of the sampled positions goes to mask1, which then limits the division, so
  // voxels without a defined bias keep their value.
  DravelInternalGpuUtils::general_transform(bias, identity4(), idfield, identity4(), obias, noderiv, mask1);
  ima.DivideWithinMask(obias, mask1);
}

} // namespace

// The two public entries for the scan-to-model field differ only in the flag they pass on. This
// one lets a slice-to-volume scan use its slice-wise movement; the volumetric one forces the
// single volume movement. For a scan that is not slice-to-volume both take the same path.
void DravelInternalGpuUtils::field_for_scan_to_model_transform(const ECScan& scan, const CudaVolume& susc,
                                                               CudaVolume4D& dfield, CudaVolume& omask,
                                                               CudaVolume& jac) try
{
  scan_to_model_field(scan, susc, false, dfield, omask, jac);
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::field_for_scan_to_model_transform(const DRAVEL::ECScan &, const DRAVEL::CudaVolume &, DRAVEL::CudaVolume4D &, DRAVEL::CudaVolume &, DRAVEL::CudaVolume &)")

void DravelInternalGpuUtils::field_for_scan_to_model_volumetric_transform(const ECScan& scan, const CudaVolume& susc,
                                                                          CudaVolume4D& dfield, CudaVolume& omask,
                                                                          CudaVolume& jac) try
{
  scan_to_model_field(scan, susc, true, dfield, omask, jac);
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::field_for_scan_to_model_volumetric_transform(const DRAVEL::ECScan &, const DRAVEL::CudaVolume &, DRAVEL::CudaVolume4D &, DRAVEL::CudaVolume &, DRAVEL::CudaVolume &)")

void DravelInternalGpuUtils::get_unwarped_scan(const ECScan& scan, const CudaVolume& susc, const CudaVolume& bias,
                                               const CudaVolume& pred, bool jacmod, bool use_orig, CudaVolume& oima,
                                               CudaVolume& omask) try
{
  const PELVAR::volume<float>& sima = scan.GetIma();
  // An empty oima takes its geometry from the scan, while one that already has a size must match
  // it. A wrong size is treated as a caller's error and is not silently resized.
  if (given(oima)) {
    if (oima != sima) throw DravelException("DravelInternalGpuUtils::get_unwarped_scan: scan<->oima mismatch");
  }
  else oima.SetHdr(sima);
  if (given(susc) && susc != sima)
    throw DravelException("DravelInternalGpuUtils::get_unwarped_scan: scan<->susc mismatch");
  if (given(bias) && bias != sima)
    throw DravelException("DravelInternalGpuUtils::get_unwarped_scan: scan<->bias mismatch");
  if (given(omask) && omask != sima)
    throw DravelException("DravelInternalGpuUtils::get_unwarped_scan: scan<->omask mismatch");
  // pred is used only by the slice-to-volume resampling below. The volumetric branch has nowhere
  // to use it, so passing one for such a scan is refused rather than ignored.
  if (given(pred) && !scan.IsSliceToVol())
    throw DravelException("DravelInternalGpuUtils::get_unwarped_scan: pred for volumetric does not make sense");
  // Works on a local volume, so dividing out the bias does not alter the image held by the scan.
  // use_orig chooses which of the scan's two images is resampled; the size checks above use GetIma
  // in either case.
  CudaVolume ima = use_orig ? CudaVolume(scan.GetOriginalIma()) : CudaVolume(sima);
  if (given(bias)) divide_out_bias(scan, susc, bias, ima);
  CudaVolume4D dfield(ima, 3, false);
  CudaVolume jac(ima, false);
  CudaVolume mask2;
  // Two masks are needed because validity arises twice: omask receives that of the field, mask2
  // that of the image samples. Without a requested omask, mask2 stays empty and the resampling
  // skips its validity step.
  if (given(omask)) {
    mask2 = CudaVolume(jac, false);
    mask2 = 1.0f;
  }
  field_for_scan_to_model_transform(scan, susc, dfield, omask, jac);
  if (scan.IsSliceToVol()) {
    // The Jacobian and the jacmod flag are handed to the slice-to-volume resampling. Multiplying
    // by jac again after this call would modulate twice, which is why that step sits only in the
    // other branch.
    general_slice_to_vol_transform(ima, DravelUtils::GetSliceWiseInverseMovementMatrices(scan), dfield, jac, pred,
                                   jacmod, scan.GetPolation(), oima, mask2);
  }
  else {
    CudaVolume4D noderiv;
    // The movement matrix goes on the first side and identity on the second: a model voxel is
    // first carried by the movement, and then displaced by the field.
    general_transform(ima, scan.InverseMovementMatrix(), dfield, identity4(), oima, noderiv, mask2);
    if (jacmod) oima *= jac;
  }
  if (given(omask)) {
    // A voxel stays valid only if both the field and the image could be read there: 1 times 0
    // gives 0. The interpolation is set again after the last write to the mask.
    omask *= mask2;
    omask.SetInterp(PELVAR::trilinear);
  }
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::get_unwarped_scan(const DRAVEL::ECScan &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, bool, bool, DRAVEL::CudaVolume &, DRAVEL::CudaVolume &)")

void DravelInternalGpuUtils::get_volumetric_unwarped_scan(const ECScan& scan, const CudaVolume& susc,
                                                          const CudaVolume& bias, bool jacmod, bool use_orig,
                                                          CudaVolume& oima, CudaVolume& omask,
                                                          CudaVolume4D& deriv) try
{
  const PELVAR::volume<float>& sima = scan.GetIma();
  if (given(oima)) {
    if (oima != sima)
      throw DravelException("DravelInternalGpuUtils::get_volumetric_unwarped_scan: scan<->oima mismatch");
  }
  else oima.SetHdr(sima);
  if (given(susc) && susc != sima)
    throw DravelException("DravelInternalGpuUtils::get_volumetric_unwarped_scan: scan<->susc mismatch");
  if (given(bias) && bias != sima)
    throw DravelException("DravelInternalGpuUtils::get_volumetric_unwarped_scan: scan<->bias mismatch");
  if (given(omask) && omask != sima)
    throw DravelException("DravelInternalGpuUtils::get_volumetric_unwarped_scan: scan<->omask mismatch");
  // deriv is optional. When it has a size, general_transform fills it with the partial derivatives
  // of the image at the sampled positions; when empty, only the image is sampled.
  if (given(deriv) && deriv != sima)
    throw DravelException("DravelInternalGpuUtils::get_volumetric_unwarped_scan: scan<->deriv mismatch");
  CudaVolume ima = use_orig ? CudaVolume(scan.GetOriginalIma()) : CudaVolume(sima);
  if (given(bias)) divide_out_bias(scan, susc, bias, ima);
  CudaVolume4D dfield(ima, 3, false);
  CudaVolume jac(ima, false);
  CudaVolume mask2;
  if (given(omask)) {
    mask2 = CudaVolume(jac, false);
    mask2 = 1.0f;
  }
  // The field must come from the volumetric variant, to agree with the single movement matrix used
  // in the resampling below. A slice-wise field would combine two different movement models for a
  // slice-to-volume scan.
  field_for_scan_to_model_volumetric_transform(scan, susc, dfield, omask, jac);
  // The volume (zero-order) movement, also for a slice-to-volume scan.
  general_transform(ima, scan.InverseMovementMatrix(), dfield, identity4(), oima, deriv, mask2);
  if (jacmod) oima *= jac;
  if (given(omask)) {
    omask *= mask2;
    omask.SetInterp(PELVAR::trilinear);
  }
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::get_volumetric_unwarped_scan(const DRAVEL::ECScan &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, bool, bool, DRAVEL::CudaVolume &, DRAVEL::CudaVolume &, DRAVEL::CudaVolume4D &)")

namespace {

// Samples inima at coord into oima (and its partials into a given deriv), and the
// validity of the positions into a given omask.
void sample_and_validate(const CudaVolume& inima, const CudaImageCoordinates& coord, CudaVolume& oima,
                         CudaVolume4D& deriv, CudaVolume& omask)
{
  if (given(deriv)) inima.Sample(coord, oima, deriv);
  else inima.Sample(coord, oima);
  if (given(omask)) inima.ValidMask(coord, omask);
}

// Must run before any matrix is taken from oima: it gives a differing or empty oima the geometry
// of inima, and the callers then read oima.World2ImaMatrix(). The field has no given() test
// because it is mandatory, whereas omask and deriv may be empty but must match if they have a
// size.
void check_general_transform(const CudaVolume& inima, const CudaVolume4D& dfield, CudaVolume& oima,
                             const CudaVolume4D& deriv, const CudaVolume& omask)
{
  if (oima != inima) oima.SetHdr(inima);
  if (dfield != inima) throw DravelException("DravelInternalGpuUtils::general_transform: ima<->field mismatch");
  if (given(omask) && omask != inima)
    throw DravelException("DravelInternalGpuUtils::general_transform: wrong size omask");
  if (given(deriv) && deriv != inima)
    throw DravelException("DravelInternalGpuUtils::general_transform: wrong size deriv");
}

void check_affine_transform(const CudaVolume& inima, CudaVolume& oima, const CudaVolume4D& deriv,
                            const CudaVolume& omask)
{
  if (oima != inima) oima.SetHdr(inima);
  if (given(omask) && omask != inima)
    throw DravelException("DravelInternalGpuUtils::affine_transform: inima<->omask mismatch");
  if (given(deriv) && deriv != inima)
    throw DravelException("DravelInternalGpuUtils::affine_transform: inima<->deriv mismatch");
}

} // namespace

void DravelInternalGpuUtils::general_transform(const CudaVolume& inima, const NEWMAT::Matrix& A,
                                               const CudaVolume4D& dfield, const NEWMAT::Matrix& M,
                                               CudaVolume& oima, CudaVolume4D& deriv, CudaVolume& omask) try
{
  check_general_transform(inima, dfield, oima, deriv, omask);
  // Coordinates run from output voxel to input position. AA takes a voxel to world mm and through
  // the inverse of A, the displacement in mm is applied there, and MM goes through the inverse of
  // M and back to voxels. Both matrices are inverted here, so callers pass them uninverted.
  const NEWMAT::Matrix AA = A.i() * inima.Ima2WorldMatrix();
  const NEWMAT::Matrix MM = oima.World2ImaMatrix() * M.i();
  CudaImageCoordinates coord(inima.Size(0), inima.Size(1), inima.Size(2), false);
  coord.Transform(AA, dfield, MM);
  sample_and_validate(inima, coord, oima, deriv, omask);
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::general_transform(const DRAVEL::CudaVolume &, const NEWMAT::Matrix &, const DRAVEL::CudaVolume4D &, const NEWMAT::Matrix &, DRAVEL::CudaVolume &, DRAVEL::CudaVolume4D &, DRAVEL::CudaVolume &)")

void DravelInternalGpuUtils::general_transform(const CudaVolume& inima, const std::vector<NEWMAT::Matrix>& A,
                                               const CudaVolume4D& dfield, const std::vector<NEWMAT::Matrix>& M,
                                               CudaVolume& oima, CudaVolume4D& deriv, CudaVolume& omask) try
{
  check_general_transform(inima, dfield, oima, deriv, omask);
  // One matrix per slice is needed on both sides, even when one side does not move; a caller then
  // fills that side with identities.
  if (A.size() != inima.Size(2) || M.size() != inima.Size(2))
    throw DravelException("DravelInternalGpuUtils::general_transform: mismatched A or M vector");
  std::vector<NEWMAT::Matrix> AA(A.size()), MM(M.size());
  for (size_t k = 0; k < A.size(); k++) {
    AA[k] = A[k].i() * inima.Ima2WorldMatrix();
    MM[k] = oima.World2ImaMatrix() * M[k].i();
  }
  CudaImageCoordinates coord(inima.Size(0), inima.Size(1), inima.Size(2), false);
  coord.Transform(AA, dfield, MM);
  sample_and_validate(inima, coord, oima, deriv, omask);
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::general_transform(const DRAVEL::CudaVolume &, const std::vector<NEWMAT::Matrix> &, const DRAVEL::CudaVolume4D &, const std::vector<NEWMAT::Matrix> &, DRAVEL::CudaVolume &, DRAVEL::CudaVolume4D &, DRAVEL::CudaVolume &)")

void DravelInternalGpuUtils::affine_transform(const CudaVolume& inima, const NEWMAT::Matrix& R, CudaVolume& oima,
                                              CudaVolume4D& deriv, CudaVolume& omask) try
{
  check_affine_transform(inima, oima, deriv, omask);
  // Read from right to left: voxel to mm, inverse of R, mm to voxel. With 2 mm voxels along a
  // positive axis and an R that shifts by 4 mm, output voxel 10 lies at 20 mm, goes to 16 mm and
  // is read from input voxel 8.
  const NEWMAT::Matrix A = oima.World2ImaMatrix() * R.i() * inima.Ima2WorldMatrix();
  CudaImageCoordinates coord(inima.Size(0), inima.Size(1), inima.Size(2), false);
  coord.Transform(A);
  sample_and_validate(inima, coord, oima, deriv, omask);
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::affine_transform(const DRAVEL::CudaVolume &, const NEWMAT::Matrix &, DRAVEL::CudaVolume &, DRAVEL::CudaVolume4D &, DRAVEL::CudaVolume &)")

void DravelInternalGpuUtils::affine_transform(const CudaVolume& inima, const std::vector<NEWMAT::Matrix>& R,
                                              CudaVolume& oima, CudaVolume4D& deriv, CudaVolume& omask) try
{
  check_affine_transform(inima, oima, deriv, omask);
  if (R.size() != inima.Size(2)) throw DravelException("DravelInternalGpuUtils::affine_transform: mismatched R vector");
  std::vector<NEWMAT::Matrix> A(R.size());
  // The same composition as for a single matrix, but with its own R for each slice k, so the order
  // of R must be the slice order.
  for (size_t k = 0; k < R.size(); k++) A[k] = oima.World2ImaMatrix() * R[k].i() * inima.Ima2WorldMatrix();
  CudaImageCoordinates coord(inima.Size(0), inima.Size(1), inima.Size(2), false);
  coord.Transform(A);
  sample_and_validate(inima, coord, oima, deriv, omask);
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::affine_transform(const DRAVEL::CudaVolume &, const std::vector<NEWMAT::Matrix> &, DRAVEL::CudaVolume &, DRAVEL::CudaVolume4D &, DRAVEL::CudaVolume &)")

// ---- model to scan space ------------------------------------------------------------------

void DravelInternalGpuUtils::field_for_model_to_scan_transform(const ECScan& scan, const CudaVolume& susc,
                                                               CudaVolume4D& idfield, CudaVolume& omask,
                                                               CudaVolume& jac) try
{
  const PELVAR::volume<float>& sima = scan.GetIma();
  // A differing idfield is resized instead of refused, so callers may pass an empty one. An empty
  // omask is left empty and means no mask is wanted, while susc and jac of the wrong size throw.
  if (idfield != sima) idfield.SetHdr(sima, 3);
  if (given(omask) && omask != sima) omask.SetHdr(sima);
  if (given(susc) && susc != sima)
    throw DravelException("DravelInternalGpuUtils::field_for_model_to_scan_transform: susc size mismatch");
  if (given(jac) && jac != sima)
    throw DravelException("DravelInternalGpuUtils::field_for_model_to_scan_transform: jac size mismatch");
  CudaVolume tot(sima, false);
  // Marks where the total field is known. It stays at 1 throughout without a susceptibility field;
  // otherwise affine_transform writes into it where that field could be sampled, and the inversion
  // below takes it as input.
  CudaVolume mask(sima, false);
  mask = 1.0f;
  get_ec_field(scan, tot);
  if (given(susc)) {
    // The susceptibility field is in model space; the scan saw it where its movement
    // (per slice for a slice-to-volume scan) put it.
    CudaVolume tsusc(susc, false);
    CudaVolume4D noderiv;
    if (scan.IsSliceToVol())
      affine_transform(susc, DravelUtils::GetSliceWiseForwardMovementMatrices(scan), tsusc, noderiv, mask);
    else affine_transform(susc, scan.ForwardMovementMatrix(), tsusc, noderiv, mask);
    tot += tsusc;
  }
  const AcqPara acqp = scan.GetAcqPara();
  CudaVolume4D dfield(tot, 3, false);
  FieldGpuUtils::Hz2VoxelDisplacements(tot, acqp, dfield);
  // The summed field is on the scan's grid, and the inversion yields the field for the opposite
  // direction. It works on voxel displacements, so it has to come before the change to mm, as does
  // the Jacobian.
  FieldGpuUtils::InvertDisplacementField(dfield, acqp, mask, idfield, omask);
  // One Jacobian for both directions: the spline derivative of the inverse field.
  if (given(jac)) FieldGpuUtils::GetJacobian(idfield, acqp, jac);
  FieldGpuUtils::Voxel2MMDisplacements(idfield);
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::field_for_model_to_scan_transform(const DRAVEL::ECScan &, const DRAVEL::CudaVolume &, DRAVEL::CudaVolume4D &, DRAVEL::CudaVolume &, DRAVEL::CudaVolume &)")

void DravelInternalGpuUtils::transform_model_to_scan_space(const CudaVolume& pred, const ECScan& scan,
                                                           const CudaVolume& susc, bool jacmod, CudaVolume& oima,
                                                           CudaVolume& omask, CudaVolume& jac,
                                                           CudaVolume4D& grad) try
{
  // Unlike in the unwarping functions, an empty oima or omask is given a size here, so this
  // function always produces a mask. Only jac and grad remain optional.
  if (oima != pred) oima.SetHdr(pred);
  if (omask != pred) omask.SetHdr(pred);
  if (given(jac) && jac != pred)
    throw DravelException("DravelInternalGpuUtils::transform_model_to_scan_space: jac size mismatch");
  if (given(grad) && grad != pred)
    throw DravelException("DravelInternalGpuUtils::transform_model_to_scan_space: grad size mismatch");
  // jacmod needs a caller-supplied jac, since an empty one would never be filled by the field
  // computation and there would be nothing to multiply by at the end.
  if (jacmod && !given(jac))
    throw DravelException("DravelInternalGpuUtils::transform_model_to_scan_space: jacmod can only be used with valid jac");
  CudaVolume4D dfield;
  CudaVolume mask2(omask, false);
  field_for_model_to_scan_transform(scan, susc, dfield, omask, jac);
  if (scan.IsSliceToVol()) {
    const std::vector<NEWMAT::Matrix> R = DravelUtils::GetSliceWiseForwardMovementMatrices(scan);
    // The slice-wise overload wants one matrix per slice on both sides, so the side without
    // movement becomes a vector of identities. Compared with unwarping the sides are swapped: the
    // displacement comes first and the movement after it.
    const std::vector<NEWMAT::Matrix> II(R.size(), identity4());
    general_transform(pred, II, dfield, R, oima, grad, mask2);
  }
  else general_transform(pred, identity4(), dfield, scan.ForwardMovementMatrix(), oima, grad, mask2);
  omask *= mask2;
  omask.SetInterp(PELVAR::trilinear);
  if (jacmod) oima *= jac;
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::transform_model_to_scan_space(const DRAVEL::CudaVolume &, const DRAVEL::ECScan &, const DRAVEL::CudaVolume &, bool, DRAVEL::CudaVolume &, DRAVEL::CudaVolume &, DRAVEL::CudaVolume &, DRAVEL::CudaVolume4D &)")

CudaImageCoordinates DravelInternalGpuUtils::transform_coordinates_from_model_to_scan_space(
    const CudaVolume& pred, const ECScan& scan, const CudaVolume& susc, CudaImageCoordinates& coord,
    CudaVolume& omask, CudaVolume& jac) try
{
  // pred must share the scan's grid, because the field is built on that grid and then applied to
  // pred's voxels.
  if (pred != scan.GetIma())
    throw DravelException(
        "DravelInternalGpuUtils::transform_coordinates_from_model_to_scan_space: pred<->scan mismatch");
  if (given(susc) && susc != pred)
    throw DravelException(
        "DravelInternalGpuUtils::transform_coordinates_from_model_to_scan_space: pred<->susc mismatch");
  if (given(omask) && omask != pred)
    throw DravelException(
        "DravelInternalGpuUtils::transform_coordinates_from_model_to_scan_space: pred<->omask mismatch");
  if (given(jac) && jac != pred)
    throw DravelException(
        "DravelInternalGpuUtils::transform_coordinates_from_model_to_scan_space: pred<->jac mismatch");
  CudaVolume4D dfield;
  field_for_model_to_scan_transform(scan, susc, dfield, omask, jac);
  // The volume movement, whatever the scan's movement model.
  const NEWMAT::Matrix A = pred.Ima2WorldMatrix();
  // The movement is inverted by hand because coord.Transform is called directly and uses its
  // matrices as given. The result is the chain general_transform would build with identity as its
  // first matrix and the forward movement as its second.
  const NEWMAT::Matrix M = pred.World2ImaMatrix() * scan.ForwardMovementMatrix().i();
  coord.Transform(A, dfield, M);
  // No image is sampled here, so the validity of the positions has to be asked for separately. It
  // is then combined with the mask that came from the field.
  if (given(omask)) {
    CudaVolume mask2(omask, false);
    pred.ValidMask(coord, mask2);
    omask *= mask2;
    omask.SetInterp(PELVAR::trilinear);
  }
  // The positions are written into the caller's coord and that same object is also the return
  // value, so its earlier contents are replaced.
  return coord;
} DRAVEL_CATCH("static DRAVEL::CudaImageCoordinates DRAVEL::DravelInternalGpuUtils::transform_coordinates_from_model_to_scan_space(const DRAVEL::CudaVolume &, const DRAVEL::ECScan &, const DRAVEL::CudaVolume &, DRAVEL::CudaImageCoordinates &, DRAVEL::CudaVolume &, DRAVEL::CudaVolume &)")

} // namespace DRAVEL
