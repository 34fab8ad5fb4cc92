// Sampling of device volumes at device coordinates (trilinear or cubic B-spline, with
// or without partials), the inside mask, the spline coefficients, voxel-centre
// derivatives of displacement fields, and the field transforms of coordinate sets.
#define DRAVEL_WRAP_FILE "CudaVolume.cpp"
#include "cuda/CudaVolume.h"

#include <thrust/copy.h>
#include <thrust/host_vector.h>

#include "DravelException.h"
#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/DravelKernels_coords.h"
#include "cuda/DravelKernels_interp.h"

namespace DRAVEL {

namespace {

// Lines are filtered in a fixed per-thread buffer.
constexpr unsigned int max_spline_line = 512;
// Initial terms of the prefilter: truncate(ln(1e-8) / ln|z| + 1.5).
constexpr unsigned int spline_nburn = 15;

// Rounds up without adding to nthreads first, so the sum cannot overflow: 300 threads at 128 a
// block give 2 + 1 = 3 blocks, 256 give 2 and 0 give 0.
unsigned int nblocks(unsigned int nthreads, unsigned int tpb) { return nthreads / tpb + (nthreads % tpb ? 1 : 0); }

// Maps the host extrapolation mode to the kernels' own type. Everything except periodic and
// mirror, extraslice included, becomes CONSTANT, so the public sampling methods reject unsupported
// modes with sampling_extrapolation() before they call this.
DravelKernels::ExtrapType extrap_type(PELVAR::extrapolation e)
{
  if (e == PELVAR::periodic) return DravelKernels::PERIODIC;
  if (e == PELVAR::mirror) return DravelKernels::MIRROR;
  return DravelKernels::CONSTANT;
}

// The modes that sampling accepts. Keep it in step with extrap_type(): a mode admitted here
// without a branch there would silently be sampled as CONSTANT.
bool sampling_extrapolation(PELVAR::extrapolation e)
{
  return e == PELVAR::extraslice || e == PELVAR::periodic || e == PELVAR::mirror;
}

// Produces the same 12-float layout as the repack functions of the coordinate sets, for the
// transform below that passes its matrices as plain kernel arguments.
void top_rows(const NEWMAT::Matrix& A, float* out)
{
  for (int r = 1; r <= 3; r++)
    for (int c = 1; c <= 4; c++) *out++ = static_cast<float>(A(r, c));
}

// M1 and M2 of the slice-to-volume transforms scale and shift each axis on its own.
bool axis_aligned(const NEWMAT::Matrix& M)
{
  // The comparison with zero is exact, so even a rounding residue of 1e-12 off the diagonal makes
  // the matrix fail. The diagonal and the translations in column 4 are free, and row 4 is not
  // looked at.
  return M(1, 2) == 0.0 && M(1, 3) == 0.0 && M(2, 1) == 0.0 && M(2, 3) == 0.0 && M(3, 1) == 0.0 && M(3, 2) == 0.0;
}

} // namespace

// The spline coefficients of the voxels, made once after each change of the voxels.
void CudaVolume::ensure_spline_coefs(const char* resize_note) const
{
  // The method is const but fills a cache: _spcoef holds the coefficients and _spv says whether
  // they match the voxels. With the flag set, repeated spline sampling of an unchanged volume
  // skips the filtering altogether.
  if (_spv) return;
  DravelCudaHelperFunctions::ThrustCall(
      [&] {
        // Resizing only on a size difference lets a volume whose voxels change reuse its
        // allocation. The sizes must agree before the next step, which throws on a mismatch.
        if (_spcoef.size() != _devec.size()) _spcoef.resize(_devec.size());
      },
      resize_note);
  calculate_spline_coefs(_sz, _devec, _spcoef);
  // Set last, so that if the resize or the filtering throws, the flag stays false and the next
  // spline call starts again.
  _spv = true;
}

// Fills voxel n of smpl with this volume's value at point n of coord. All checks come before any
// device work, and the two interpolation modes differ only in kernel and source: splines read the
// coefficients, trilinear reads the voxels themselves.
void CudaVolume::Sample(const CudaImageCoordinates& coord, CudaVolume& smpl) const try
{
  if (Interp() != PELVAR::spline && Interp() != PELVAR::trilinear)
    throw DravelException("CudaVolume::Sample: Invalid interpolation option");
  if (!sampling_extrapolation(Extrap())) throw DravelException("CudaVolume::Sample: Invalid extrapolation option");
  if (smpl != *this) throw DravelException("CudaVolume::Sample: Dimension mismatch");
  // This has to precede the use of sp_ptr(), because the coefficients may not exist yet and a
  // resize can move their storage.
  if (Interp() == PELVAR::spline)
    ensure_spline_coefs("thrust::system_error thrown in CudaVolume::Sample_1 after call to resize with message: ");
  const int bc = int(extrap_type(Extrap()));
  // With no voxels the grid would have zero blocks, so there is nothing to launch.
  if (Size() == 0) return;
  const dim3 grid(nblocks(Size(), threads_per_block_interpolate)), block(threads_per_block_interpolate);
  if (Interp() == PELVAR::spline) {
    // The kernel name is overloaded, with a second version that also writes derivatives. The cast
    // to the exact signature selects the one with a single output pointer.
    hipLaunchKernelGGL(static_cast<void (*)(int, int, int, const float*, const float*, const float*, const float*,
                                            int, int, float*)>(DravelKernels::spline_interpolate),
                       grid, block, 0, 0, int(_sz[0]), int(_sz[1]), int(_sz[2]), sp_ptr(), coord.XPtr(),
                       coord.YPtr(), coord.ZPtr(), int(Size()), bc, smpl.GetPtr());
    DravelCudaHelperFunctions::CudaSync("DravelKernels::spline_interpolate");
  }
  else {
    hipLaunchKernelGGL(static_cast<void (*)(int, int, int, const float*, const float*, const float*, const float*,
                                            int, int, float*)>(DravelKernels::linear_interpolate),
                       grid, block, 0, 0, int(_sz[0]), int(_sz[1]), int(_sz[2]), GetPtr(), coord.XPtr(),
                       coord.YPtr(), coord.ZPtr(), int(Size()), bc, smpl.GetPtr());
    DravelCudaHelperFunctions::CudaSync("DravelKernels::linear_interpolate");
  }
} DRAVEL_CATCH("void DRAVEL::CudaVolume::Sample(const DRAVEL::CudaImageCoordinates &, DRAVEL::CudaVolume &) const")

void CudaVolume::Sample(const CudaImageCoordinates& coord, CudaVolume& smpl, CudaVolume4D& dsmpl) const try
{
  if (Interp() != PELVAR::spline && Interp() != PELVAR::trilinear)
    throw DravelException("CudaVolume::Sample: Invalid interpolation option");
  if (!sampling_extrapolation(Extrap())) throw DravelException("CudaVolume::Sample: Invalid extrapolation option");
  if (smpl != *this || dsmpl != *this) throw DravelException("CudaVolume::Sample: Dimension mismatch");
  // The kernel writes its derivatives through three separate pointers, one for each of the volumes
  // 0, 1 and 2 of dsmpl, so the fourth dimension has to be exactly 3.
  if (dsmpl.Size(3) != 3) throw DravelException("CudaVolume::Sample: dsmpl.Size(3) must be 3");
  if (Interp() == PELVAR::spline)
    ensure_spline_coefs("thrust::system_error thrown in CudaVolume::Sample_2 after call to resize with message: ");
  const int bc = int(extrap_type(Extrap()));
  if (Size() == 0) return;
  const dim3 grid(nblocks(Size(), threads_per_block_interpolate)), block(threads_per_block_interpolate);
  // The signature with three extra float pointers at the end. It selects the overloads that write
  // derivatives, for the spline and the linear kernel alike.
  typedef void (*DerivKernel)(int, int, int, const float*, const float*, const float*, const float*, int, int, float*,
                              float*, float*, float*);
  if (Interp() == PELVAR::spline) {
    // The interpolated value and the derivatives come out of the same launch, so a caller who
    // needs both should use this method rather than sample twice.
    hipLaunchKernelGGL(static_cast<DerivKernel>(DravelKernels::spline_interpolate), grid, block, 0, 0, int(_sz[0]),
                       int(_sz[1]), int(_sz[2]), sp_ptr(), coord.XPtr(), coord.YPtr(), coord.ZPtr(), int(Size()), bc,
                       smpl.GetPtr(), dsmpl.GetPtr(0), dsmpl.GetPtr(1), dsmpl.GetPtr(2));
    DravelCudaHelperFunctions::CudaSync("DravelKernels::spline_interpolate");
  }
  else {
    hipLaunchKernelGGL(static_cast<DerivKernel>(DravelKernels::linear_interpolate), grid, block, 0, 0, int(_sz[0]),
                       int(_sz[1]), int(_sz[2]), GetPtr(), coord.XPtr(), coord.YPtr(), coord.ZPtr(), int(Size()), bc,
                       smpl.GetPtr(), dsmpl.GetPtr(0), dsmpl.GetPtr(1), dsmpl.GetPtr(2));
    DravelCudaHelperFunctions::CudaSync("DravelKernels::linear_interpolate");
  }
} DRAVEL_CATCH("void DRAVEL::CudaVolume::Sample(const DRAVEL::CudaImageCoordinates &, DRAVEL::CudaVolume &, DRAVEL::CudaVolume4D &) const")

void CudaVolume::SampleWhere(const CudaImageCoordinates& coord, const CudaVolume& w, CudaVolume& smpl) const try
{
  if (Interp() != PELVAR::spline && Interp() != PELVAR::trilinear)
    throw DravelException("CudaVolume::SampleWhere: Invalid interpolation option");
  if (!sampling_extrapolation(Extrap())) throw DravelException("CudaVolume::SampleWhere: Invalid extrapolation option");
  // w is checked like the output because the kernel gets just one voxel count, Size(), for the
  // coordinates, the mask and the result.
  if (smpl != *this || w != *this) throw DravelException("CudaVolume::SampleWhere: Dimension mismatch");
  if (Interp() == PELVAR::spline)
    ensure_spline_coefs("thrust::system_error thrown in CudaVolume::SampleWhere after call to resize with message: ");
  const int bc = int(extrap_type(Extrap()));
  if (Size() == 0) return;
  const dim3 grid(nblocks(Size(), threads_per_block_interpolate)), block(threads_per_block_interpolate);
  if (Interp() == PELVAR::spline) {
    // The launch still covers the whole volume, with w handed to the kernel as an argument.
    // SampleAt instead starts threads for its listed voxels only, which suits a short list better.
    hipLaunchKernelGGL(DravelKernels::spline_interpolate_where, grid, block, 0, 0, int(_sz[0]), int(_sz[1]),
                       int(_sz[2]), sp_ptr(), coord.XPtr(), coord.YPtr(), coord.ZPtr(), w.GetPtr(), int(Size()), bc,
                       smpl.GetPtr());
    DravelCudaHelperFunctions::CudaSync("DravelKernels::spline_interpolate_where");
  }
  else {
    hipLaunchKernelGGL(DravelKernels::linear_interpolate_where, grid, block, 0, 0, int(_sz[0]), int(_sz[1]),
                       int(_sz[2]), GetPtr(), coord.XPtr(), coord.YPtr(), coord.ZPtr(), w.GetPtr(), int(Size()), bc,
                       smpl.GetPtr());
    DravelCudaHelperFunctions::CudaSync("DravelKernels::linear_interpolate_where");
  }
} DRAVEL_CATCH("void DRAVEL::CudaVolume::SampleWhere(const DRAVEL::CudaImageCoordinates &, const DRAVEL::CudaVolume &, DRAVEL::CudaVolume &) const")

void CudaVolume::SampleAt(const CudaImageCoordinates& coord, const thrust::device_vector<int>& ids, unsigned int n,
                          CudaVolume& smpl) const try
{
  if (Interp() != PELVAR::spline && Interp() != PELVAR::trilinear)
    throw DravelException("CudaVolume::SampleAt: Invalid interpolation option");
  if (!sampling_extrapolation(Extrap())) throw DravelException("CudaVolume::SampleAt: Invalid extrapolation option");
  // The listed indices address both the coordinate storage and smpl, so the two must have as many
  // elements as this volume, however few points are asked for.
  if (smpl != *this || coord.Size() != Size()) throw DravelException("CudaVolume::SampleAt: Dimension mismatch");
  // n may be smaller than ids.size(), which lets a caller keep one long index buffer and use just
  // its first n entries. Only the number of points is checked here; the entries themselves must be
  // voxel indices from 0 to Size() - 1.
  if (n > ids.size() || n > Size()) throw DravelException("CudaVolume::SampleAt: too many points");
  if (Interp() == PELVAR::spline)
    ensure_spline_coefs("thrust::system_error thrown in CudaVolume::SampleAt after call to resize with message: ");
  const int bc = int(extrap_type(Extrap()));
  if (n == 0) return;
  // The grid is sized from n, not from Size(), so the cost follows the length of the list.
  const dim3 grid(nblocks(n, threads_per_block_interpolate)), block(threads_per_block_interpolate);
  const int* ip = thrust::raw_pointer_cast(ids.data());
  if (Interp() == PELVAR::spline) {
    hipLaunchKernelGGL(DravelKernels::spline_interpolate_at, grid, block, 0, 0, int(_sz[0]), int(_sz[1]), int(_sz[2]),
                       sp_ptr(), coord.XPtr(), coord.YPtr(), coord.ZPtr(), ip, int(n), bc, smpl.GetPtr());
    DravelCudaHelperFunctions::CudaSync("DravelKernels::spline_interpolate_at");
  }
  else {
    hipLaunchKernelGGL(DravelKernels::linear_interpolate_at, grid, block, 0, 0, int(_sz[0]), int(_sz[1]), int(_sz[2]),
                       GetPtr(), coord.XPtr(), coord.YPtr(), coord.ZPtr(), ip, int(n), bc, smpl.GetPtr());
    DravelCudaHelperFunctions::CudaSync("DravelKernels::linear_interpolate_at");
  }
} DRAVEL_CATCH("void DRAVEL::CudaVolume::SampleAt(const DRAVEL::CudaImageCoordinates &, const thrust::device_vector<int> &, unsigned int, DRAVEL::CudaVolume &) const")

void CudaVolume::ValidMask(const CudaImageCoordinates& coord, CudaVolume& mask) const try
{
  if (Size() == 0) return;
  // One flag for each axis, saying whether extrapolation along it counts as valid. The bool()
  // casts below turn the std::vector<bool> elements into plain values for the kernel launch.
  const std::vector<bool> ev = ExtrapValid();
  hipLaunchKernelGGL(DravelKernels::valid_voxels, dim3(nblocks(Size(), threads_per_block_interpolate)),
                     dim3(threads_per_block_interpolate), 0, 0, _sz[0], _sz[1], _sz[2], bool(ev[0]), bool(ev[1]),
                     bool(ev[2]), coord.XPtr(), coord.YPtr(), coord.ZPtr(), int(Size()), mask.GetPtr());
  DravelCudaHelperFunctions::CudaSync("DravelKernels::valid_voxels");
} DRAVEL_CATCH("void DRAVEL::CudaVolume::ValidMask(const DRAVEL::CudaImageCoordinates &, DRAVEL::CudaVolume &) const")

void CudaVolume::GetSplineCoefs(PELVAR::volume<float>& ovol) const try
{
  // The coefficients are not computed on demand here. A spline sampling call must have made them
  // since the voxels last changed, otherwise this throws.
  if (!_spv) throw DravelException("CudaVolume::GetSplineCoefs: Attempt to obtain invalid spline coefficients");
  // One bulk copy to the host, made inside ThrustCall so that a Thrust error is reported with this
  // method's message.
  const thrust::host_vector<float> h = DravelCudaHelperFunctions::ThrustCall(
      [&] { return thrust::host_vector<float>(_spcoef); },
      "thrust::system_error thrown in CudaVolume::GetSplineCoefs with message: ");
  ovol.reinitialize(_sz[0], _sz[1], _sz[2], Utilities::NoOfThreads(0));
  PELVAR::copybasicproperties(_hdr, ovol);
  // n follows the storage order, with x running fastest, then y, then z. In a 4 x 3 x 2 volume,
  // voxel (1, 2, 1) is element 1 + 4 * (2 + 3 * 1) = 21, so the loop nesting must not be changed.
  size_t n = 0;
  for (unsigned int k = 0; k < _sz[2]; k++)
    for (unsigned int j = 0; j < _sz[1]; j++)
      for (unsigned int i = 0; i < _sz[0]; i++) ovol(i, j, k) = h[n++];
} DRAVEL_CATCH("void DRAVEL::CudaVolume::GetSplineCoefs(PELVAR::volume<float> &) const")

void CudaVolume::calculate_spline_coefs(const std::vector<unsigned int>& sz, const thrust::device_vector<float>& ima,
                                        thrust::device_vector<float>& coef) const try
{
  // thrust::copy writes as many elements as ima holds and never enlarges its destination, so coef
  // must already have the right size.
  if (ima.size() != coef.size()) throw DravelException("CudaVolume::calculate_spline_coefs: Mismatched ima and coef");
  // All three axes are checked before coef is touched, so a volume that is too long leaves the old
  // contents in place.
  for (unsigned int d = 0; d < 3; d++) {
    if (sz[d] > max_spline_line)
      throw DravelException("CudaVolume::calculate_spline_coefs: axes longer than 512 voxels are not supported");
  }
  // The filter works in place, so it runs on a copy and the voxels in ima stay as they are.
  DravelCudaHelperFunctions::ThrustCall(
      [&] { thrust::copy(ima.begin(), ima.end(), coef.begin()); },
      "thrust::system_error thrown in CudaVolume::calculate_spline_coefs after copy() with message: ");
  float* cptr = DravelCudaHelperFunctions::ThrustCall(
      [&] { return thrust::raw_pointer_cast(coef.data()); },
      "thrust::system_error thrown in CudaVolume::calculate_spline_coefs after raw_pointer_cast() with message: ");
  if (coef.empty()) return;
  unsigned int initn[3];
  // The number of initial terms cannot exceed the line length. For a 64 x 64 x 10 volume the three
  // values are 15, 15 and 10.
  for (unsigned int d = 0; d < 3; d++) initn[d] = sz[d] < spline_nburn ? sz[d] : spline_nburn;
  const int bc = int(extrap_type(Extrap()));
  // The cubic B-spline prefilter is separable, so it is applied as three one-dimensional passes
  // over the same buffer. Each pass takes the previous one's output as input and must be complete
  // before the next begins.
  for (unsigned int dir = 0; dir < 3; dir++) {
    // One thread for each line along dir, which is the product of the other two sizes. A 64 x 48 x
    // 30 volume needs 48 * 30 = 1440 threads along x, 64 * 30 = 1920 along y and 64 * 48 = 3072
    // along z.
    const unsigned int threads = (dir == 0 ? sz[1] * sz[2] : (dir == 1 ? sz[0] * sz[2] : sz[0] * sz[1]));
    hipLaunchKernelGGL(DravelKernels::cubic_spline_deconvolution, dim3(nblocks(threads, threads_per_block_deconv)),
                       dim3(threads_per_block_deconv), 0, 0, cptr, sz[0], sz[1], sz[2], dir, initn[dir], bc,
                       int(threads));
    DravelCudaHelperFunctions::CudaSync("DravelKernels::cubic_spline_deconvolution");
  }
} DRAVEL_CATCH("void DRAVEL::CudaVolume::calculate_spline_coefs(const std::vector<unsigned int> &, const thrust::device_vector<float> &, thrust::device_vector<float> &) const")

void CudaVolume4D::SampleTrilinearDerivOnVoxelCentres(unsigned int dir, const CudaVolume& mask, CudaVolume& deriv,
                                                      bool add_one) const try
{
  // The volume is used as a displacement field here, with one component for each spatial axis in
  // the fourth dimension.
  if (Size(3) != 3)
    throw DravelException("CudaVolume4D::SampleTrilinearDerivOnVoxelCentres: Only defined when fourth dimension is 3");
  // Later branches test only for dir == 0 and take everything else as y, so other directions have
  // to be turned away here.
  if (dir > 1)
    throw DravelException("CudaVolume4D::SampleTrilinearDerivOnVoxelCentres: Only defined for x- and y-directions");
  if (!sampling_extrapolation(Extrap()))
    throw DravelException("CudaVolume4D::SampleTrilinearDerivOnVoxelCentres: Invalid extrapolation option");
  if (deriv != *this) throw DravelException("CudaVolume4D::SampleTrilinearDerivOnVoxelCentres: derive dimension mismatch");
  // An empty mask is allowed and means no masking; it selects the unmasked kernels further down. A
  // mask with voxels must match the field's dimensions.
  if (mask.Size() && mask != *this)
    throw DravelException("CudaVolume4D::SampleTrilinearDerivOnVoxelCentres: mask dimension mismatch");
  const DravelKernels::ExtrapType ep = extrap_type(Extrap());
  // One thread per (x, z) column, 128 a block: no limit on the x size.
  const unsigned int nthreads = _sz[0] * _sz[2];
  // The y size does not enter the thread count, so it needs its own test: a 64 x 0 x 30 field
  // would otherwise launch 1920 threads with no voxels to work on.
  if (nthreads == 0 || _sz[1] == 0) return;
  const dim3 grid(nblocks(nthreads, threads_per_block)), block(threads_per_block);
  const int xs = int(_sz[0]), ys = int(_sz[1]), zs = int(_sz[2]);
  if (mask.Size()) {
    if (dir == 0) {
      // GetPtr(dir) picks the field component that belongs to the direction of differentiation:
      // the x displacement along x here, the y displacement along y in the other branch. The
      // result is thus a diagonal element of the field's gradient.
      hipLaunchKernelGGL(DravelKernels::masked_sample_derivs_along_x, grid, block, 0, 0, xs, ys, zs, GetPtr(dir),
                         mask.GetPtr(), add_one, ep, deriv.GetPtr(), int(nthreads));
      DravelCudaHelperFunctions::CudaSync("DravelKernels::masked_sample_derivs_along_x");
    }
    else {
      hipLaunchKernelGGL(DravelKernels::masked_sample_derivs_along_y, grid, block, 0, 0, xs, ys, zs, GetPtr(dir),
                         mask.GetPtr(), add_one, ep, deriv.GetPtr(), int(nthreads));
      DravelCudaHelperFunctions::CudaSync("DravelKernels::masked_sample_derivs_along_y");
    }
  }
  else {
    if (dir == 0) {
      // The same choice of component and direction as with a mask, but the kernel gets no mask
      // pointer, so no dummy mask has to be allocated.
      hipLaunchKernelGGL(DravelKernels::sample_derivs_along_x, grid, block, 0, 0, xs, ys, zs, GetPtr(dir), add_one,
                         ep, deriv.GetPtr(), int(nthreads));
      DravelCudaHelperFunctions::CudaSync("DravelKernels::sample_derivs_along_x");
    }
    else {
      hipLaunchKernelGGL(DravelKernels::sample_derivs_along_y, grid, block, 0, 0, xs, ys, zs, GetPtr(dir), add_one,
                         ep, deriv.GetPtr(), int(nthreads));
      DravelCudaHelperFunctions::CudaSync("DravelKernels::sample_derivs_along_y");
    }
  }
} DRAVEL_CATCH("void DRAVEL::CudaVolume4D::SampleTrilinearDerivOnVoxelCentres(unsigned int, const DRAVEL::CudaVolume &, DRAVEL::CudaVolume &, bool) const")

void CudaVolume4D::CoordinatesToDisplacementField(const CudaImageCoordinates& coord) try
{
  if (Size(3) != 3)
    throw DravelException("CudaVolume4D::CoordinatesToDisplacementField: Only defined when fourth dimension is 3");
  // Each axis is compared, not just the total: 64 x 32 x 10 and 32 x 64 x 10 have equally many
  // points, but element n would belong to a different voxel.
  if (Size(0) != coord.Size(0) || Size(1) != coord.Size(1) || Size(2) != coord.Size(2))
    throw DravelException("CudaVolume4D::CoordinatesToDisplacementField: Mismatch between volume and coordinates");
  const unsigned int nthreads = coord.Size();
  if (nthreads == 0) return;
  const dim3 grid(nblocks(nthreads, threads_per_block)), block(threads_per_block);
  // Each coordinate goes to its own component, multiplied by the factor Vxs of the same axis: an x
  // value of 10 with Vxs(0) = 2 is stored as 20. Nothing is subtracted here, so to get
  // displacements the caller first takes the grid away from the points, for example with
  // operator-= and an implicit set. The values are read straight from the storage, which must
  // therefore hold them already.
  hipLaunchKernelGGL(DravelKernels::CopyAndMultiply, grid, block, 0, 0, coord.XPtr(), int(nthreads), Vxs(0),
                     GetPtr(0));
  DravelCudaHelperFunctions::CudaSync("DravelKernels::CopyAndMultiply: X");
  hipLaunchKernelGGL(DravelKernels::CopyAndMultiply, grid, block, 0, 0, coord.YPtr(), int(nthreads), Vxs(1),
                     GetPtr(1));
  DravelCudaHelperFunctions::CudaSync("DravelKernels::CopyAndMultiply: Y");
  hipLaunchKernelGGL(DravelKernels::CopyAndMultiply, grid, block, 0, 0, coord.ZPtr(), int(nthreads), Vxs(2),
                     GetPtr(2));
  DravelCudaHelperFunctions::CudaSync("DravelKernels::CopyAndMultiply: Z");
} DRAVEL_CATCH("void DRAVEL::CudaVolume4D::CoordinatesToDisplacementField(const DRAVEL::CudaImageCoordinates &)")

// ---- Coordinate transforms that read displacement fields ---------------------------

// The three components at each voxel; none for an empty field (no displacement).
void CudaImageCoordinates::field_pointers(const CudaVolume4D& dfield, const float* f[3]) const
{
  // The pointers carry no dimensions and the kernels are told only the size of the coordinate
  // grid. A non-empty field must therefore have three components and the same grid as this set.
  for (unsigned int c = 0; c < 3; c++) f[c] = dfield.Size() ? dfield.GetPtr(c) : nullptr;
}

// The displacement is added between the two matrices, so their order matters. Along one axis, with
// A scaling by 2, a displacement of 1.5 and M scaling by 0.5, the point 10 becomes 20, then 21.5,
// then 10.75.
void CudaImageCoordinates::Transform(const NEWMAT::Matrix& A, const CudaVolume4D& dfield, const NEWMAT::Matrix& M) try
{
  // With a single pair of matrices the 24 values travel as kernel arguments, so this version needs
  // no device buffer, unlike the slice-wise one.
  float a[12], m[12];
  top_rows(A, a);
  top_rows(M, m);
  const float* f[3];
  field_pointers(dfield, f);
  if (Size() > 0) {
    // The kernel receives _init as it was before the call, to choose between grid and stored
    // points as its input; the flag changes only after the launch.
    hipLaunchKernelGGL(DravelKernels::general_transform_coordinates, dim3(nblocks()), dim3(threads_per_block), 0, 0,
                       int(_xn), int(_yn), int(_zn), f[0], f[1], f[2], a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                       a[8], a[9], a[10], a[11], m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10],
                       m[11], XPtr(), YPtr(), ZPtr(), _init, int(Size()));
    DravelCudaHelperFunctions::CudaSync("DravelKernels::general_transform_coordinates");
  }
  _init = true;
} DRAVEL_CATCH("void DRAVEL::CudaImageCoordinates::Transform(const NEWMAT::Matrix &, const DRAVEL::CudaVolume4D &, const NEWMAT::Matrix &)")

void CudaImageCoordinates::Transform(const std::vector<NEWMAT::Matrix>& A, const CudaVolume4D& dfield,
                                     const std::vector<NEWMAT::Matrix>& M) try
{
  // Both lists are indexed by slice in the kernel, so each needs exactly one matrix for every
  // slice of the grid.
  if (A.size() != _zn) throw DravelException("CudaImageCoordinates::Transform: Mismatched vector of matrices A");
  if (M.size() != _zn) throw DravelException("CudaImageCoordinates::Transform: Mismatched vector of matrices B");
  // Both device buffers are named locals, so they outlive the launch and the synchronisation that
  // follows it.
  const thrust::device_vector<float> dA = repack_vector_of_matrices(A), dM = repack_vector_of_matrices(M);
  const float* f[3];
  field_pointers(dfield, f);
  if (Size() > 0) {
    hipLaunchKernelGGL(DravelKernels::slice_wise_general_transform_coordinates, dim3(nblocks()),
                       dim3(threads_per_block), 0, 0, int(_xn), int(_yn), int(_zn), f[0], f[1], f[2],
                       thrust::raw_pointer_cast(dA.data()), thrust::raw_pointer_cast(dM.data()), XPtr(), YPtr(),
                       ZPtr(), _init, int(Size()));
    DravelCudaHelperFunctions::CudaSync("DravelKernels::slice_wise_general_transform_coordinates");
  }
  _init = true;
} DRAVEL_CATCH("void DRAVEL::CudaImageCoordinates::Transform(const std::vector<NEWMAT::Matrix> &, const DRAVEL::CudaVolume4D &, const std::vector<NEWMAT::Matrix> &)")

void CudaImageCoordinates::transform_at(const thrust::device_vector<int>& ids, unsigned int n,
                                        const thrust::device_vector<float>& dA, const CudaVolume4D& dfield,
                                        const thrust::device_vector<float>& dM, bool per_slice)
{
  // Returning here avoids a launch with zero blocks when the list is empty.
  if (n == 0) return;
  const float* f[3];
  field_pointers(dfield, f);
  // The blocks are counted from n, so nblocks(), which covers the whole grid, cannot be used.
  const unsigned int nb = (n + threads_per_block - 1) / threads_per_block;
  // No _init is passed, because the input is always the grid point. The kernel can recover that
  // point from an index with _xn and _yn alone: on 4 x 3 slices, index 21 is k = 1, j = 2, i = 1.
  // per_slice tells it whether to use the one matrix pair for all points or the pair of slice k.
  hipLaunchKernelGGL(DravelKernels::general_transform_coordinates_at, dim3(nb), dim3(threads_per_block), 0, 0,
                     thrust::raw_pointer_cast(ids.data()), int(_xn), int(_yn), f[0], f[1], f[2],
                     thrust::raw_pointer_cast(dA.data()), thrust::raw_pointer_cast(dM.data()), per_slice ? 1 : 0,
                     XPtr(), YPtr(), ZPtr(), int(n));
  DravelCudaHelperFunctions::CudaSync("DravelKernels::general_transform_coordinates_at");
}

// _init is left unchanged, since only the listed points are written and the rest of the storage
// may not hold points yet.
void CudaImageCoordinates::TransformAt(const thrust::device_vector<int>& ids, unsigned int n,
                                       const NEWMAT::Matrix& A, const CudaVolume4D& dfield,
                                       const NEWMAT::Matrix& M) try
{
  if (n > ids.size() || n > Size()) throw DravelException("CudaImageCoordinates::TransformAt: too many points");
  // The repacked matrices are temporaries that last until the full call has returned. As
  // transform_at() synchronises before returning, the kernel is done with them by then.
  transform_at(ids, n, repack_matrix(A), dfield, repack_matrix(M), false);
} DRAVEL_CATCH("void DRAVEL::CudaImageCoordinates::TransformAt(const thrust::device_vector<int> &, unsigned int, const NEWMAT::Matrix &, const DRAVEL::CudaVolume4D &, const NEWMAT::Matrix &)")

void CudaImageCoordinates::TransformAt(const thrust::device_vector<int>& ids, unsigned int n,
                                       const std::vector<NEWMAT::Matrix>& A, const CudaVolume4D& dfield,
                                       const std::vector<NEWMAT::Matrix>& M) try
{
  if (A.size() != _zn) throw DravelException("CudaImageCoordinates::TransformAt: Mismatched vector of matrices A");
  if (M.size() != _zn) throw DravelException("CudaImageCoordinates::TransformAt: Mismatched vector of matrices B");
  if (n > ids.size() || n > Size()) throw DravelException("CudaImageCoordinates::TransformAt: too many points");
  // With true as the last argument, the point's slice decides which 12 floats of each buffer
  // apply, which is why both lists were checked against _zn above.
  transform_at(ids, n, repack_vector_of_matrices(A), dfield, repack_vector_of_matrices(M), true);
} DRAVEL_CATCH("void DRAVEL::CudaImageCoordinates::TransformAt(const thrust::device_vector<int> &, unsigned int, const std::vector<NEWMAT::Matrix> &, const DRAVEL::CudaVolume4D &, const std::vector<NEWMAT::Matrix> &)")

void CudaImageCoordinates::GetSliceToVolXYZCoord(const NEWMAT::Matrix& M1, const std::vector<NEWMAT::Matrix>& R,
                                                 const CudaVolume4D& dfield, const NEWMAT::Matrix& M2,
                                                 CudaVolume& zcoord) try
{
  if (R.size() != _zn)
    throw DravelException("CudaImageCoordinates::GetSliceToVolXYZCoord: Mismatched vector of matrices R");
  // M1 and M2 must act on each axis separately. Checking this on the host before anything is
  // uploaded means that a rotation or shear is refused while the stored points are still
  // untouched.
  if (!axis_aligned(M1)) throw DravelException("CudaImageCoordinates::GetSliceToVolXYZCoord: Invalid M1 matrix");
  if (!axis_aligned(M2)) throw DravelException("CudaImageCoordinates::GetSliceToVolXYZCoord: Invalid M2 matrix");
  // R has one matrix for each slice, whereas M1 and M2 are shared by all slices and take up just
  // 12 floats each.
  const thrust::device_vector<float> dM1 = repack_matrix(M1), dR = repack_vector_of_matrices(R),
                                     dM2 = repack_matrix(M2);
  const float* f[3];
  field_pointers(dfield, f);
  if (Size() > 0) {
    // Two different z values leave this kernel: the set's own z storage receives the slice index,
    // and the position within the volume goes to zcoord.
    hipLaunchKernelGGL(DravelKernels::slice_to_vol_xyz_coordinates, dim3(nblocks()), dim3(threads_per_block), 0, 0,
                       int(_xn), int(_yn), int(_zn), f[0], f[1], f[2], thrust::raw_pointer_cast(dM1.data()),
                       thrust::raw_pointer_cast(dR.data()), thrust::raw_pointer_cast(dM2.data()), XPtr(), YPtr(),
                       ZPtr(), zcoord.GetPtr(), _init, int(Size()));
    DravelCudaHelperFunctions::CudaSync("DravelKernels::slice_to_vol_xyz_coordinates");
  }
  // The storage now holds points, so later transforms start from these and no longer from the
  // grid.
  _init = true;
} DRAVEL_CATCH("void DRAVEL::CudaImageCoordinates::GetSliceToVolXYZCoord(const NEWMAT::Matrix &, const std::vector<NEWMAT::Matrix> &, const DRAVEL::CudaVolume4D &, const NEWMAT::Matrix &, DRAVEL::CudaVolume &)")

void CudaImageCoordinates::GetSliceToVolZCoord(const NEWMAT::Matrix& M1, const std::vector<NEWMAT::Matrix>& R,
                                               const CudaVolume4D& dfield, const NEWMAT::Matrix& M2) try
{
  if (R.size() != _zn)
    throw DravelException("CudaImageCoordinates::GetSliceToVolZCoord: Mismatched vector of matrices R");
  // The same restriction to scalings and offsets as in GetSliceToVolXYZCoord; only the R matrices
  // may mix the axes.
  if (!axis_aligned(M1)) throw DravelException("CudaImageCoordinates::GetSliceToVolZCoord: Invalid M1 matrix");
  if (!axis_aligned(M2)) throw DravelException("CudaImageCoordinates::GetSliceToVolZCoord: Invalid M2 matrix");
  const thrust::device_vector<float> dM1 = repack_matrix(M1), dR = repack_vector_of_matrices(R),
                                     dM2 = repack_matrix(M2);
  const float* f[3];
  field_pointers(dfield, f);
  if (Size() > 0) {
    // There is no separate output volume here: the z position within the volume replaces the set's
    // own z values, while x and y keep theirs.
    hipLaunchKernelGGL(DravelKernels::slice_to_vol_z_coordinates, dim3(nblocks()), dim3(threads_per_block), 0, 0,
                       int(_xn), int(_yn), int(_zn), f[0], f[1], f[2], thrust::raw_pointer_cast(dM1.data()),
                       thrust::raw_pointer_cast(dR.data()), thrust::raw_pointer_cast(dM2.data()), XPtr(), YPtr(),
                       ZPtr(), _init, int(Size()));
    DravelCudaHelperFunctions::CudaSync("DravelKernels::slice_to_vol_z_coordinates");
  }
  _init = true;
} DRAVEL_CATCH("void DRAVEL::CudaImageCoordinates::GetSliceToVolZCoord(const NEWMAT::Matrix &, const std::vector<NEWMAT::Matrix> &, const DRAVEL::CudaVolume4D &, const NEWMAT::Matrix &)")

} // namespace DRAVEL
