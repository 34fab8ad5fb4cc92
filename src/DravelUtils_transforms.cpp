// Moving predictions from model space into the space of one scan: the rigid movement
// (per slice group for slice-to-volume scans) and the inverted off-resonance
// displacement along the phase-encode axis.

// These DravelUtils members live in a file of their own; their wrapped messages name
// the component's implementation file like the rest of the class.
#define DRAVEL_WRAP_FILE "DravelUtils.cpp"

#include <string>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "plimo/warpfns.h"

namespace DRAVEL {

namespace {

NEWMAT::Matrix identity4()
{
  // NEWMAT elements count from 1 and are not set by the size constructor, hence the explicit zero
  // fill before the diagonal is written.
  NEWMAT::Matrix I(4, 4);
  I = 0.0;
  for (int i = 1; i <= 4; i++) I(i, i) = 1.0;
  return I;
}

// Resamples the listed slices (all when empty) of pred into out at the points of
// rule S_pred^-1 R^-1 (S v + d(v)), with derivatives when grad is given.
void warp_slices(const PELVAR::volume<float>& pred, const PELVAR::volume<float>& d, const NEWMAT::Matrix& R,
                 const std::vector<unsigned int>& slices, PELVAR::volume<float>& out, PELVAR::volume<float>* grad,
                 PELVAR::volume<char>& valid)
{
  // Both affine arguments of the warp are the identity, so the movement enters only through R and
  // the displacement only through d. Each call handles just the listed slices, which lets a caller
  // build up out, grad and valid over several calls with a different R each time.
  const NEWMAT::Matrix I = identity4();
  if (grad) {
    PELVAR::raw_general_transform(pred, I, d, std::vector<int>{0, 1, 2}, std::vector<int>{0, 1, 2}, slices, nullptr,
                                  &R, out, *grad, &valid, Utilities::NoOfThreads(0),
                                  PELVAR::volume<float>::extrapparams(), PELVAR::volume<float>::extrapparams());
  }
  else {
    PELVAR::apply_warp(pred, I, d, I, R, slices, out, valid, Utilities::NoOfThreads(0));
  }
}

} // namespace

// Gets the displacement field from the scan first, then resamples pred through it. The Jacobian is
// filled whenever jac is given, but it scales the result only when jacmod is set, so a caller can
// ask for it without having it applied.
PELVAR::volume<float> DravelUtils::transform_model_to_scan_space(const PELVAR::volume<float>& pred, const ECScan& scan,
                                                                 std::shared_ptr<const PELVAR::volume<float>> susc,
                                                                 bool jacmod, PELVAR::volume<float>& omask,
                                                                 PELVAR::volume<float>* jac,
                                                                 PELVAR::volume<float>* grad) try
{
  // This must come before the field is fetched, because jacmod alone is enough to select the
  // branch that dereferences jac.
  if (jacmod && !jac)
    throw DravelException("DravelUtils::transform_model_to_scan_space: jacmod can only be used with valid jac");
  const PELVAR::volume<float> d = (jacmod || jac) ? scan.FieldForModelToScanTransform(susc, omask, *jac)
                                                  : scan.FieldForModelToScanTransform(susc, omask);
  return warp_into_scan_space(pred, scan, d, omask, jacmod ? jac : nullptr, grad);
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::DravelUtils::transform_model_to_scan_space(const PELVAR::volume<float> &, const DRAVEL::ECScan &, std::shared_ptr<const PELVAR::volume<float>>, bool, PELVAR::volume<float> &, PELVAR::volume<float> *, PELVAR::volume<float> *)")

PELVAR::volume<float> DravelUtils::warp_into_scan_space(const PELVAR::volume<float>& pred, const ECScan& scan,
                                                        const PELVAR::volume<float>& d, PELVAR::volume<float>& omask,
                                                        const PELVAR::volume<float>* jac,
                                                        PELVAR::volume<float>* grad) try
{
  // The copy gives out the size and properties of pred; its values are then cleared, so slices
  // that belong to no group stay zero.
  PELVAR::volume<float> out = pred;
  out = 0.0f;
  PELVAR::volume<char> valid(pred.xsize(), pred.ysize(), pred.zsize(), Utilities::NoOfThreads(0));
  PELVAR::copybasicproperties(pred, valid);
  // Starts as invalid everywhere, so a voxel that no warp call marks ends up outside omask.
  valid = static_cast<char>(0);
  if (grad) {
    // The gradient needs three volumes, one per spatial direction, and is sized once here because
    // the slice groups below all write into the same object.
    grad->reinitialize(pred.xsize(), pred.ysize(), pred.zsize(), 3);
    PELVAR::copybasicproperties(pred, *grad);
  }
  if (scan.IsSliceToVol()) {
    const MultiBandGroups& mbg = scan.GetMBG();
    // Slices acquired together share one rigid matrix, so there is one resampling per group,
    // restricted to that group's slices.
    for (unsigned int tp = 0; tp < mbg.NGroups(); tp++)
      warp_slices(pred, d, scan.ForwardMovementMatrix(tp), mbg.SlicesAtTimePoint(tp), out, grad, valid);
  }
  else {
    warp_slices(pred, d, scan.ForwardMovementMatrix(), std::vector<unsigned int>(), out, grad, valid);
  }
  // omask is multiplied, not assigned: it must already hold the mask that came with the field, and
  // a voxel survives only if both that mask and the resampling accept it.
  omask *= ConvertMaskToFloat(valid);
  SetTrilinearInterp(omask);
  // Modulation comes after all groups are resampled and touches only out; grad remains the
  // derivative of the unmodulated prediction.
  if (jac) out *= *jac;
  return out;
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::DravelUtils::warp_into_scan_space(const PELVAR::volume<float> &, const DRAVEL::ECScan &, const PELVAR::volume<float> &, PELVAR::volume<float> &, const PELVAR::volume<float> *, PELVAR::volume<float> *)")

ImageCoordinates DravelUtils::transform_coordinates_from_model_to_scan_space(const PELVAR::volume<float>& pred,
                                                                             const ECScan& scan,
                                                                             std::shared_ptr<const PELVAR::volume<float>> susc,
                                                                             PELVAR::volume<float>* omask,
                                                                             PELVAR::volume<float>* jac) try
{
  PELVAR::volume<float> d(Utilities::NoOfThreads(0));
  // The four cases differ only in which extra outputs the scan fills while it computes the field,
  // so that null pointers are never dereferenced.
  if (omask && jac) d = scan.FieldForModelToScanTransform(susc, *omask, *jac);
  else if (omask) d = scan.FieldForModelToScanTransform(susc, *omask);
  else if (jac) d = scan.FieldForModelToScanTransformWithJac(susc, *jac);
  else d = scan.FieldForModelToScanTransform(susc);
  ImageCoordinates coords(static_cast<unsigned int>(pred.xsize()), static_cast<unsigned int>(pred.ysize()),
                          static_cast<unsigned int>(pred.zsize()));
  PELVAR::volume<float> m(Utilities::NoOfThreads(0));
  if (omask) {
    // m takes its geometry from pred and collects the validity of the sampled points, kept apart
    // from omask so that the field's own mask is not overwritten.
    m = pred;
    m = 0.0f;
  }
  if (scan.IsSliceToVol()) {
    const MultiBandGroups& mbg = scan.GetMBG();
    for (unsigned int tp = 0; tp < mbg.NGroups(); tp++) {
      const std::vector<unsigned int>& sl = mbg.SlicesAtTimePoint(tp);
      transform_coordinates(pred, d, scan.ForwardMovementMatrix(tp), sl, coords, omask ? &m : nullptr);
      if (omask) {
        // Only this group's slices are multiplied in. Slices of later groups are still zero in m,
        // so multiplying the whole volume here would wipe them from omask.
        for (unsigned int k : sl)
          for (int64_t j = 0; j < pred.ysize(); j++)
            for (int64_t i = 0; i < pred.xsize(); i++) (*omask)(i, j, k) *= m(i, j, k);
        SetTrilinearInterp(*omask);
      }
    }
    return coords;
  }
  transform_coordinates(pred, d, scan.ForwardMovementMatrix(), std::vector<unsigned int>(), coords,
                        omask ? &m : nullptr);
  // With a single matrix every slice of m has been filled, so the whole volume can be multiplied
  // at once.
  if (omask) {
    *omask *= m;
    SetTrilinearInterp(*omask);
  }
  return coords;
} DRAVEL_CATCH("static DRAVEL::ImageCoordinates DRAVEL::DravelUtils::transform_coordinates_from_model_to_scan_space(const PELVAR::volume<float> &, const DRAVEL::ECScan &, std::shared_ptr<const PELVAR::volume<float>>, PELVAR::volume<float> *, PELVAR::volume<float> *)")

void DravelUtils::transform_coordinates(const PELVAR::volume<float>& pred, const PELVAR::volume<float>& field,
                                        const NEWMAT::Matrix& M, std::vector<unsigned int> slices,
                                        ImageCoordinates& coords, PELVAR::volume<float>* omask) try
{
  // Ad takes a voxel index to mm, the field adds its displacement there, and Bd undoes the
  // movement and returns to voxels of pred. With 2 mm voxels, no offset and M the identity, index
  // 10 goes to 20 mm, a displacement of 1 mm makes it 21, and the stored coordinate is 10.5.
  const NEWMAT::Matrix Ad = field.sampling_mat();
  const NEWMAT::Matrix Bd = pred.sampling_mat().i() * M.i();
  float A[3][4], B[3][4];
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 4; c++) {
      // Three rows are enough, as the last row of an affine matrix is 0 0 0 1. The per-voxel
      // arithmetic below runs in float, while the matrix product and inverses above are done in
      // double.
      A[r][c] = static_cast<float>(Ad(r + 1, c + 1));
      B[r][c] = static_cast<float>(Bd(r + 1, c + 1));
    }
  const unsigned int NX = coords.NX(), NY = coords.NY(), NZ = coords.NZ();
  // An empty list stands for all slices. The vector is passed by value, so filling it here does
  // not change the caller's list.
  if (slices.empty()) {
    slices.resize(NZ);
    for (unsigned int k = 0; k < NZ; k++) slices[k] = k;
  }
  if (slices.size() > NZ) throw DravelException("DravelUtils::transform_coordinates: slices vector too long");
  for (unsigned int k : slices)
    if (k >= NZ) throw DravelException("DravelUtils::transform_coordinates: slices vector has invalid entry");
  // The three displacement components lie one after the other, nv values apart, so component r of
  // a voxel is d[r * nv + indx]. The same indx addresses field and coords, which therefore need
  // equal dimensions.
  const int64_t nv = field.nvoxels();
  const float* d = field.fbegin();
  for (unsigned int k : slices) {
    // First linear index of slice k with x running fastest: NX = 4, NY = 3 and k = 2 start at 24
    // and end at 35. Starting from k each time allows slices in any order.
    unsigned int indx = k * NY * NX;
    for (unsigned int j = 0; j < NY; j++) {
      for (unsigned int i = 0; i < NX; i++, indx++) {
        const float fi = static_cast<float>(i), fj = static_cast<float>(j), fk = static_cast<float>(k);
        float x[3];
        for (int r = 0; r < 3; r++) x[r] = A[r][0] * fi + A[r][1] * fj + A[r][2] * fk + A[r][3] + d[r * nv + indx];
        if (omask) (*omask)(i, j, k) = 1.0f;
        float q[3];
        for (int r = 0; r < 3; r++) q[r] = B[r][0] * x[0] + B[r][1] * x[1] + B[r][2] * x[2] + B[r][3];
        coords.x(indx) = q[0];
        coords.y(indx) = q[1];
        coords.z(indx) = q[2];
        // The mask becomes 1 or 0 according to whether the point can be sampled in pred, with a
        // tolerance of 1e-8 voxels at the borders. Earlier values in these slices are replaced, so
        // callers combine it with their own mask afterwards.
        if (omask) (*omask)(i, j, k) *= pred.valid(q[0], q[1], q[2], 1e-8) ? 1.0f : 0.0f;
      }
    }
  }
} DRAVEL_CATCH("static void DRAVEL::DravelUtils::transform_coordinates(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const NEWMAT::Matrix &, std::vector<unsigned int>, DRAVEL::ImageCoordinates &, PELVAR::volume<float> *)")

std::vector<NEWMAT::Matrix> DravelUtils::GetSliceWiseForwardMovementMatrices(const ECScan& scan) try
{
  // One entry per slice, indexed by slice number and not by acquisition order. A slice that is in
  // no group keeps an empty matrix.
  std::vector<NEWMAT::Matrix> mats(static_cast<size_t>(scan.GetIma().zsize()));
  const MultiBandGroups& mbg = scan.GetMBG();
  for (unsigned int tp = 0; tp < mbg.NGroups(); tp++) {
    const NEWMAT::Matrix M = scan.ForwardMovementMatrix(tp);
    // Every slice of a group gets its own copy of the same matrix: if a group holds slices 0 and
    // 3, mats[0] and mats[3] are equal.
    for (unsigned int sl : mbg.SlicesAtTimePoint(tp)) mats[sl] = M;
  }
  return mats;
} DRAVEL_CATCH("static std::vector<NEWMAT::Matrix> DRAVEL::DravelUtils::GetSliceWiseForwardMovementMatrices(const DRAVEL::ECScan &)")

std::vector<NEWMAT::Matrix> DravelUtils::GetSliceWiseInverseMovementMatrices(const ECScan& scan) try
{
  std::vector<NEWMAT::Matrix> mats(static_cast<size_t>(scan.GetIma().zsize()));
  const MultiBandGroups& mbg = scan.GetMBG();
  for (unsigned int tp = 0; tp < mbg.NGroups(); tp++) {
    // Same layout as the forward version, but with the inverse taken from the scan once per group,
    // not once per slice.
    const NEWMAT::Matrix M = scan.InverseMovementMatrix(tp);
    for (unsigned int sl : mbg.SlicesAtTimePoint(tp)) mats[sl] = M;
  }
  return mats;
} DRAVEL_CATCH("static std::vector<NEWMAT::Matrix> DRAVEL::DravelUtils::GetSliceWiseInverseMovementMatrices(const DRAVEL::ECScan &)")

} // namespace DRAVEL
