// The device volume and the smoothing, masked division and grid test it shares with
// the 4D volume (CudaVolume_4D.cpp).
#include <armadillo>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "DravelException.h"
#include "pelvar/imageio.h"
#include "pelvar/volume.h"

#include "cuda/CudaVolume.h"
#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/DravelFunctors.h"
#include "cuda/DravelKernels.h"

#include <thrust/copy.h>
#include <thrust/fill.h>
#include <thrust/functional.h>
#include <thrust/inner_product.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/reduce.h>
#include <thrust/transform.h>
#include <thrust/transform_reduce.h>

namespace DRAVEL {

namespace {

using Helpers = DravelCudaHelperFunctions;

// dst[i] = fmaf(a, src[i], dst[i]) over raw ranges: device vectors live in host memory
// for Thrust's host back-end (DravelHip.h), and a Thrust transform with a functor calls
// the library's fmaf per element where the build target has no fused multiply-add.
// The clone for CPUs that have it issues the instruction, in vector lanes; either way
// each element is rounded once, as fmaf.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("fma", "default")))
#endif
void mul_and_add(const float* src, float a, float* dst, size_t n)
{
  // Element i depends on index i alone, so src and dst may be the same array, as when a volume is
  // added to itself: with a = 2 a voxel of 3 becomes 2 * 3 + 3 = 9.
  for (size_t i = 0; i < n; i++) dst[i] = fmaf(a, src[i], dst[i]);
}

// Number of blocks of tpb threads needed to cover nthreads, rounded up: 1000 threads at 256 per
// block give 3 + 1 = 4, and 1024 give exactly 4. Adding the remainder's block after the division
// avoids the wrap-around that nthreads + t - 1 could cause. The last block may hold more threads
// than there are voxels left, so the launches also pass the voxel count. tpb must be positive.
unsigned int n_blocks(unsigned int nthreads, int tpb)
{
  const unsigned int t = static_cast<unsigned int>(tpb);
  return nthreads / t + (nthreads % t ? 1u : 0u);
}

// Element operations of the unmasked sums. Each voxel becomes a double before the
// reduction, so that a parallel reduction combines its partial sums in double: fed
// through a (double, float) operator they would be rounded to float, and squared.
struct ToDouble {
  __host__ __device__ double operator()(const float& v) const { return static_cast<double>(v); }
};
struct SquareToDouble {
  // The square is formed in float and widened afterwards, so each voxel's square is rounded to
  // float once; only the summation runs in double.
  __host__ __device__ double operator()(const float& v) const { return static_cast<double>(v * v); }
};

} // namespace

// ---- cuda_volume_utils ---------------------------------------------------------------

bool cuda_volume_utils::same_dim_size(const std::vector<unsigned int>& sz1, const std::vector<float>& vxs1,
                                      const std::vector<unsigned int>& sz2, const std::vector<float>& vxs2)
{
  // Sizes must agree exactly. Three entries are read from each vector, so none of the four may be
  // shorter.
  for (unsigned int i = 0; i < 3; i++)
    if (sz1[i] != sz2[i]) return false;
  for (unsigned int i = 0; i < 3; i++) {
    // Voxel sizes may differ by 5e-5 of their sum, which is about 1e-4 of their mean. For 2.0 and
    // 2.0001 the limit is about 0.0002 and the difference 0.0001, so they match; 2.0 and 2.001 do
    // not.
    const float d = std::fabs(vxs1[i] - vxs2[i]);
    // Written as a negated <= so that a NaN voxel size counts as a mismatch; a plain > would let
    // it pass.
    if (!(static_cast<double>(d) <= 5e-5 * (static_cast<double>(vxs1[i]) + static_cast<double>(vxs2[i]))))
      return false;
  }
  return true;
}

void cuda_volume_utils::check_fwhm(float fwhm)
{
  // The negated comparison also catches NaN. Infinity is refused because the kernel length grows
  // with the width and could not be represented.
  if (!(fwhm > 0.0f) || std::isinf(fwhm)) throw DravelException("cuda_volume_utils::smooth: fwhm must be positive");
}

// Builds a normalised Gaussian of odd length, centred on its middle element. The width is counted
// in voxels, not in the unit of the voxel sizes, so the caller divides by the voxel size first.
thrust::host_vector<float> cuda_volume_utils::gaussian_1D_kernel(float fwhm) try
{
  // A Gaussian's full width at half maximum is sqrt(8 ln 2), about 2.355, times its standard
  // deviation; s is that deviation in voxels.
  const float s = static_cast<float>(static_cast<double>(fwhm) / std::sqrt(8.0 * std::log(2.0)));
  // The kernel reaches six standard deviations to each side, rounded to the nearest voxel. A width
  // of 4.71 voxels gives s = 2, h = 12 and 25 elements. Below a width of about 0.196 voxels h
  // becomes 0 and the kernel is the single value 1, which leaves the image unsmoothed along that
  // axis.
  const int h = static_cast<int>(static_cast<double>(6.0f * s) + 0.5);
  const int n = 2 * h + 1;
  const float s2 = s * s;
  thrust::host_vector<float> k(static_cast<size_t>(n));
  double sum = 0.0;
  for (int i = 0; i < n; i++) {
    // Since n is 2h + 1, n / 2 is h, and x runs from -h to h with 0 at the centre.
    const float x = static_cast<float>(i - n / 2);
    const float x2 = x * x;
    k[i] = static_cast<float>(std::exp(-static_cast<double>(x2) / (2.0 * static_cast<double>(s2))));
    sum += static_cast<double>(k[i]);
  }
  // Dividing by the sum of the sampled, truncated values makes the weights add up to one apart
  // from rounding, so smoothing does not rescale the intensities.
  for (int i = 0; i < n; i++) k[i] = static_cast<float>(static_cast<double>(k[i]) / sum);
  return k;
} DRAVEL_CATCH("static thrust::host_vector<float> DRAVEL::cuda_volume_utils::gaussian_1D_kernel(float)")

void cuda_volume_utils::smooth(float fwhm, const std::vector<unsigned int>& sz, const PELVAR::volume<float>& hdr,
                               float* imaptr) try
{
  check_fwhm(fwhm);
  // Each axis gets its own kernel because voxels need not be cubic: a width of 5 is 2 voxels where
  // the voxel size is 2.5 and 5 voxels where it is 1. The voxel sizes in hdr must be positive, as
  // only the undivided width has been checked.
  const thrust::device_vector<float> xk = gaussian_1D_kernel(fwhm / hdr.xdim());
  const thrust::device_vector<float> yk = gaussian_1D_kernel(fwhm / hdr.ydim());
  const thrust::device_vector<float> zk = gaussian_1D_kernel(fwhm / hdr.zdim());
  // One call smooths one 3D volume, so imaptr must point to at least this many floats of device
  // memory.
  const unsigned int nvox = sz[0] * sz[1] * sz[2];
  // Scratch volume for the passes: a convolution needs its neighbours' old values, so it cannot
  // write over its own input.
  thrust::device_vector<float> sv(nvox);
  float* svp = thrust::raw_pointer_cast(sv.data());
  const int tpb = threads_per_block_convolve_1D;
  const unsigned int nb = n_blocks(nvox, tpb);
  // No check between the passes: the blocking copy below reports any failure.
  hipLaunchKernelGGL(DravelKernels::convolve_1D, dim3(nb), dim3(tpb), 0, 0, sz[0], sz[1], sz[2],
                     static_cast<const float*>(imaptr), thrust::raw_pointer_cast(xk.data()),
                     static_cast<unsigned int>(xk.size()), 0u, nvox, svp);
  // The second pass reads the scratch volume and writes back into the image, which is free to be
  // overwritten because the first pass has already consumed it. The launches share one stream, so
  // they run in this order.
  hipLaunchKernelGGL(DravelKernels::convolve_1D, dim3(nb), dim3(tpb), 0, 0, sz[0], sz[1], sz[2],
                     static_cast<const float*>(svp), thrust::raw_pointer_cast(yk.data()),
                     static_cast<unsigned int>(yk.size()), 1u, nvox, imaptr);
  // The axis argument goes 0, 1, 2 along with the x, y and z kernels; a kernel and its axis number
  // have to be changed together.
  hipLaunchKernelGGL(DravelKernels::convolve_1D, dim3(nb), dim3(tpb), 0, 0, sz[0], sz[1], sz[2],
                     static_cast<const float*>(imaptr), thrust::raw_pointer_cast(zk.data()),
                     static_cast<unsigned int>(zk.size()), 2u, nvox, svp);
  // After three passes the result sits in the scratch volume, so it is copied to the caller's
  // image before sv is released on return.
  const hipError_t ce = hipMemcpy(imaptr, svp, static_cast<size_t>(nvox) * sizeof(float), hipMemcpyDeviceToDevice);
  if (ce != hipSuccess)
    throw DravelException("cuda_volume_utils::smooth: Device->device copy failed: hipMemcpy returned an error: " +
                          Helpers::cudaError2String(ce));
} DRAVEL_CATCH("static void DRAVEL::cuda_volume_utils::smooth(float, const std::vector<unsigned int> &, const PELVAR::volume<float> &, float *)")

void cuda_volume_utils::divide_within_mask(const thrust::device_vector<float>& divisor,
                                           const thrust::device_vector<float>& mask,
                                           thrust::device_vector<float>::iterator imbegin,
                                           thrust::device_vector<float>::iterator imend) try
{
  // The mask as stencil: a voxel is divided where its mask value converts to true.
  Helpers::ThrustCall([&] {
    // The division is in place, and voxels outside the mask keep their value: an image voxel of 6
    // with divisor 0.5 becomes 12 where the mask is 1 and stays 6 where it is 0. divisor and mask
    // need at least as many elements as the image range, and the divisor is not tested for zero.
    thrust::transform_if(imbegin, imend, divisor.begin(), mask.begin(), imbegin, thrust::divides<float>(),
                         thrust::identity<float>());
  }, "thrust::system_error thrown in cuda_volume_utils::divide_within_mask: with message: ");
} DRAVEL_CATCH("static void DRAVEL::cuda_volume_utils::divide_within_mask(const thrust::device_vector<float> &, const thrust::device_vector<float> &, thrust::device_vector<float>::iterator, thrust::device_vector<float>::iterator)")

// ---- CudaVolume: construction and transfers -------------------------------------------

CudaVolume::CudaVolume() try : _devec(), _spcoef(), _spv(false), _hdr(1, 1, 1), _sz(3, 0)
{
} DRAVEL_CATCH("DRAVEL::CudaVolume::CudaVolume()")

CudaVolume::CudaVolume(const CudaVolume& cv, bool ifcv) try
  : _devec(), _spcoef(), _spv(false), _hdr(cv._hdr, PELVAR::fullcopy), _sz(cv._sz)
{
  // With ifcv the voxels, the spline coefficients and their validity flag are copied together, so
  // the flag stays true to the data.
  if (ifcv) {
    _devec = cv._devec;
    _spcoef = cv._spcoef;
    _spv = cv._spv;
  }
  else {
    // Without ifcv the new volume takes only the grid and header of cv. The voxel values are not
    // those of cv, and no coefficients are marked valid.
    _devec.resize(cv._devec.size());
  }
} DRAVEL_CATCH("DRAVEL::CudaVolume::CudaVolume(const DRAVEL::CudaVolume &, bool)")

CudaVolume::CudaVolume(const PELVAR::volume<float>& vol, bool ifvol) try
  : _devec(), _spcoef(), _spv(false), _hdr(1, 1, 1), _sz(3, 0)
{
  // The members start as an empty volume with a one-voxel header; the shared helper then sets
  // size, data and header in one place for this constructor, the assignment and SetHdr.
  common_assignment_from_pelvar_vol(vol, ifvol);
} DRAVEL_CATCH("DRAVEL::CudaVolume::CudaVolume(const PELVAR::volume<float> &, bool)")

CudaVolume& CudaVolume::operator=(const CudaVolume& cv) try
{
  // Nothing needs copying when a volume is assigned to itself.
  if (this == &cv) return *this;
  _sz = cv._sz;
  _hdr = cv._hdr;
  _devec = cv._devec;
  _spcoef = cv._spcoef;
  _spv = cv._spv;
  return *this;
} DRAVEL_CATCH("DRAVEL::CudaVolume &DRAVEL::CudaVolume::operator=(const DRAVEL::CudaVolume &)")

CudaVolume& CudaVolume::operator=(const PELVAR::volume<float>& vol) try
{
  common_assignment_from_pelvar_vol(vol, true);
  return *this;
} DRAVEL_CATCH("DRAVEL::CudaVolume &DRAVEL::CudaVolume::operator=(const PELVAR::volume<float> &)")

void CudaVolume::common_assignment_from_pelvar_vol(const PELVAR::volume<float>& vol, bool ifvol) try
{
  const unsigned int xs = static_cast<unsigned int>(vol.xsize());
  const unsigned int ys = static_cast<unsigned int>(vol.ysize());
  const unsigned int zs = static_cast<unsigned int>(vol.zsize());
  // Widening the first factor makes the whole product a size_t, so it does not wrap at 32 bits for
  // large grids.
  const size_t n = static_cast<size_t>(xs) * ys * zs;
  // Only the allocation is adjusted in this branch; the voxels of vol are not transferred and the
  // caller has to fill the volume.
  if (!ifvol) {
    Helpers::ThrustCall([&] { _devec.resize(n); },
      "thrust::system_error thrown in CudaVolume::common_assignment_from_pelvar_vol after resize() with message: ");
  }
  else {
    // One staging copy of the first 3D volume, x fastest.
    const thrust::host_vector<float> staging(vol.fbegin(), vol.fbegin() + n);
    // The assignment sizes the device vector and transfers the voxels in one block.
    Helpers::ThrustCall([&] { _devec = staging; },
      "thrust::system_error thrown in CudaVolume::common_assignment_from_pelvar_vol after transfer with message: ");
  }
  _sz = {xs, ys, zs};
  // Any coefficients belonged to the previous image, so they go, whether or not voxels were
  // transferred.
  Helpers::ThrustCall([&] { _spcoef.clear(); },
    "thrust::system_error thrown in CudaVolume::common_assignment_from_pelvar_vol after clear() with message: ");
  _spv = false;
  // The header volume serves for properties such as voxel sizes and the sampling matrix, so its
  // own image is kept at a single voxel. The real dimensions are in _sz, and code that needs them
  // must not ask _hdr.
  _hdr.reinitialize(1, 1, 1, Utilities::NoOfThreads(0));
  PELVAR::copybasicproperties(vol, _hdr);
} DRAVEL_CATCH("void DRAVEL::CudaVolume::common_assignment_from_pelvar_vol(const PELVAR::volume<float> &, bool)")

void CudaVolume::GetVolume(PELVAR::volume<float>& ovol) const try
{
  thrust::host_vector<float> on_host;
  // The transfer comes before ovol is touched, so a failed transfer leaves the caller's volume as
  // it was.
  Helpers::ThrustCall([&] { on_host = _devec; }, "thrust::system_error thrown in CudaVolume::GetVolume with message: ");
  ovol.reinitialize(_sz[0], _sz[1], _sz[2], Utilities::NoOfThreads(0));
  PELVAR::copybasicproperties(_hdr, ovol);
  // A default-constructed volume has no voxels; ovol then gets size zero and the copy is skipped.
  if (!on_host.empty()) thrust::copy(on_host.begin(), on_host.end(), ovol.nsfbegin());
} DRAVEL_CATCH("void DRAVEL::CudaVolume::GetVolume(PELVAR::volume<float> &) const")

PELVAR::volume<float> CudaVolume::GetVolume() const try
{
  PELVAR::volume<float> ovol(Utilities::NoOfThreads(0));
  GetVolume(ovol);
  return ovol;
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::CudaVolume::GetVolume() const")

void CudaVolume::Write(const std::string& fname) const try
{
  // Writing goes through a host copy, so every call transfers the whole volume from the device.
  PELVAR::write_volume(GetVolume(), fname);
} DRAVEL_CATCH("void DRAVEL::CudaVolume::Write(const std::string &) const")

// ---- header -----------------------------------------------------------------------------

void CudaVolume::SetHdr(const CudaVolume& cv) try
{
  // Without this return, a call with the volume itself would throw away its valid coefficients.
  if (this == &cv) return;
  _spv = false;
  _sz = cv._sz;
  _hdr = cv._hdr;
  // Only the allocation follows cv. Voxels that were already here may keep their old values, so
  // the contents mean nothing until they are written.
  _devec.resize(cv.Size());
  _spcoef.clear();
} DRAVEL_CATCH("void DRAVEL::CudaVolume::SetHdr(const DRAVEL::CudaVolume &)")

void CudaVolume::SetHdr(const CudaVolume4D& cv) try
{
  // The three spatial sizes are taken; the number of volumes in the 4D image plays no part.
  _sz = {cv._sz[0], cv._sz[1], cv._sz[2]};
  _hdr = cv._hdr;
  _spv = false;
  Helpers::ThrustCall([&] {
    _devec.resize(Size());
    _spcoef.clear();
  }, "thrust::system_error thrown in CudaVolume::SetHdr with message: ");
} DRAVEL_CATCH("void DRAVEL::CudaVolume::SetHdr(const DRAVEL::CudaVolume4D &)")

void CudaVolume::SetHdr(const PELVAR::volume<float>& vol) try
{
  // Passing false takes over the grid and properties of vol without transferring its voxels.
  common_assignment_from_pelvar_vol(vol, false);
} DRAVEL_CATCH("void DRAVEL::CudaVolume::SetHdr(const PELVAR::volume<float> &)")

void CudaVolume::SetInterp(PELVAR::interpolation im) try
{
  // Only the header records the method. No coefficients are computed here and the voxels stay as
  // they are.
  _hdr.setinterpolationmethod(im);
} DRAVEL_CATCH("void DRAVEL::CudaVolume::SetInterp(PELVAR::interpolation)")

unsigned int CudaVolume::Size(unsigned int i) const try
{
  // Valid indices are 0, 1 and 2 for x, y and z.
  if (i > 2) throw DravelException("CudaVolume::Size: Index out of range");
  return _sz[i];
} DRAVEL_CATCH("unsigned int DRAVEL::CudaVolume::Size(unsigned int) const")

float CudaVolume::Vxs(unsigned int i) const try
{
  if (i > 2) throw DravelException("CudaVolume::Vxs: Index out of range");
  return i == 0 ? _hdr.xdim() : (i == 1 ? _hdr.ydim() : _hdr.zdim());
} DRAVEL_CATCH("float DRAVEL::CudaVolume::Vxs(unsigned int) const")

NEWMAT::Matrix CudaVolume::Ima2WorldMatrix() const try
{
  return _hdr.sampling_mat();
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::CudaVolume::Ima2WorldMatrix() const")

NEWMAT::Matrix CudaVolume::World2ImaMatrix() const try
{
  // The inverse is computed from the sampling matrix on each call, so it follows any change of the
  // header.
  return _hdr.sampling_mat().i();
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::CudaVolume::World2ImaMatrix() const")

// ---- grid comparison ----------------------------------------------------------------------

bool CudaVolume::operator==(const CudaVolume& rhs) const try
{
  // Equality here means the same grid: equal dimensions and voxel sizes within the tolerance of
  // same_dim_size(). Voxel values are not compared, so two different images on one grid are equal.
  // The arithmetic below relies on this as its precondition test.
  return cuda_volume_utils::same_dim_size(_sz, vxs3(), rhs._sz, rhs.vxs3());
} DRAVEL_CATCH("bool DRAVEL::CudaVolume::operator==(const DRAVEL::CudaVolume &) const")

bool CudaVolume::operator==(const PELVAR::volume<float>& rhs) const try
{
  // The host volume's dimensions and voxel sizes are put into the form the shared test takes.
  const std::vector<unsigned int> sz{static_cast<unsigned int>(rhs.xsize()), static_cast<unsigned int>(rhs.ysize()),
                                     static_cast<unsigned int>(rhs.zsize())};
  return cuda_volume_utils::same_dim_size(_sz, vxs3(), sz, {rhs.xdim(), rhs.ydim(), rhs.zdim()});
} DRAVEL_CATCH("bool DRAVEL::CudaVolume::operator==(const PELVAR::volume<float> &) const")

bool CudaVolume::operator==(const CudaVolume4D& rhs) const try
{
  // Only the spatial grid of the 4D volume is compared, so a volume matches a series of any length
  // on that grid.
  return cuda_volume_utils::same_dim_size(_sz, vxs3(), rhs.sz3(), rhs.vxs3());
} DRAVEL_CATCH("bool DRAVEL::CudaVolume::operator==(const DRAVEL::CudaVolume4D &) const")

// ---- arithmetic -------------------------------------------------------------------------

void CudaVolume::drop_spline_coefs()
{
  // _spv alone says whether the coefficients describe the current voxels. Some operators only
  // reset the flag, so _spcoef can hold outdated values while _spv is false; this helper leaves
  // such storage alone and clears it only when it was still valid.
  if (_spv) {
    _spcoef.clear();
    _spv = false;
  }
}

// Adds voxel by voxel in place. Valid coefficients survive only if both volumes have them;
// otherwise they are marked outdated rather than recomputed.
CudaVolume& CudaVolume::operator+=(const CudaVolume& cv) try
{
  if (*this != cv) throw DravelException("CudaVolume::operator+=: Mismatched volumes");
  // Two default-constructed volumes have the same grid, with all sizes zero, and pass the test
  // above, so emptiness needs its own check.
  if (Size() == 0) throw DravelException("CudaVolume::operator+=: Empty volume");
  const bool both = _spv && cv._spv;
  Helpers::ThrustCall([&] {
    thrust::transform(_devec.begin(), _devec.end(), cv._devec.begin(), _devec.begin(), thrust::plus<float>());
    // The coefficients of a sum are the sums of the coefficients.
    if (both)
      thrust::transform(_spcoef.begin(), _spcoef.end(), cv._spcoef.begin(), _spcoef.begin(), thrust::plus<float>());
  }, "thrust::system_error thrown in CudaVolume::operator+= with message: ");
  // Only the flag is reset. The storage stays allocated, and a later assignment of a constant can
  // refill it and make it valid again.
  if (!both) _spv = false;
  return *this;
} DRAVEL_CATCH("DRAVEL::CudaVolume &DRAVEL::CudaVolume::operator+=(const DRAVEL::CudaVolume &)")

CudaVolume& CudaVolume::operator-=(const CudaVolume& cv) try
{
  if (*this != cv) throw DravelException("CudaVolume::operator-=: Mismatched volumes");
  if (Size() == 0) throw DravelException("CudaVolume::operator-=: Empty volume");
  // Subtraction is linear as well, so two valid sets of coefficients can be subtracted alongside
  // the voxels instead of being recomputed.
  const bool both = _spv && cv._spv;
  Helpers::ThrustCall([&] {
    thrust::transform(_devec.begin(), _devec.end(), cv._devec.begin(), _devec.begin(), thrust::minus<float>());
    if (both)
      thrust::transform(_spcoef.begin(), _spcoef.end(), cv._spcoef.begin(), _spcoef.begin(), thrust::minus<float>());
  }, "thrust::system_error thrown in CudaVolume::operator-= with message: ");
  if (!both) _spv = false;
  return *this;
} DRAVEL_CATCH("DRAVEL::CudaVolume &DRAVEL::CudaVolume::operator-=(const DRAVEL::CudaVolume &)")

CudaVolume& CudaVolume::operator*=(const CudaVolume& cv) try
{
  if (*this != cv) throw DravelException("CudaVolume::operator*=: Mismatched volumes");
  if (Size() == 0) throw DravelException("CudaVolume::operator*=: Empty volume");
  Helpers::ThrustCall([&] {
    thrust::transform(_devec.begin(), _devec.end(), cv._devec.begin(), _devec.begin(), thrust::multiplies<float>());
  }, "thrust::system_error thrown in CudaVolume::operator*= with message: ");
  // A voxelwise product is not linear, so its coefficients do not follow from those of the
  // factors, even when both sets are valid.
  _spv = false;
  return *this;
} DRAVEL_CATCH("DRAVEL::CudaVolume &DRAVEL::CudaVolume::operator*=(const DRAVEL::CudaVolume &)")

CudaVolume& CudaVolume::operator/=(float a) try
{
  if (a == 0.0f) throw DravelException("CudaVolume::operator/=: Division by zero");
  // The reciprocal is taken once in double and rounded to float, and each voxel is then
  // multiplied: for a = 4, s is 0.25 and a voxel of 10 becomes 2.5. The last bit can differ from a
  // true division when 1 / a is not exact in float.
  const float s = static_cast<float>(1.0 / static_cast<double>(a));
  Helpers::ThrustCall([&] {
    thrust::transform(_devec.begin(), _devec.end(), _devec.begin(), MulByScalar<float>(s));
    // Scaling is linear, so valid coefficients are scaled by the same factor and stay valid.
    if (_spv) thrust::transform(_spcoef.begin(), _spcoef.end(), _spcoef.begin(), MulByScalar<float>(s));
  }, "thrust::system_error thrown in CudaVolume::operator/= with message: ");
  return *this;
} DRAVEL_CATCH("DRAVEL::CudaVolume &DRAVEL::CudaVolume::operator/=(float)")

CudaVolume& CudaVolume::operator=(float val) try
{
  // The B-spline coefficients of a constant image are that constant.
  const bool refill = !_spcoef.empty();
  // The refill depends on whether storage exists, not on _spv, so outdated coefficients are
  // overwritten too.
  Helpers::ThrustCall([&] {
    thrust::fill(_devec.begin(), _devec.end(), val);
    if (refill) thrust::fill(_spcoef.begin(), _spcoef.end(), val);
  }, "thrust::system_error thrown in CudaVolume::operator= with message: ");
  // Every coefficient now holds the constant, so the set is valid even if it was outdated before.
  // Without storage the flag is left alone.
  if (refill) _spv = true;
  return *this;
} DRAVEL_CATCH("DRAVEL::CudaVolume &DRAVEL::CudaVolume::operator=(float)")

const CudaVolume CudaVolume::operator-(const CudaVolume& cv) const try
{
  // The binary operators work on a copy and leave both operands unchanged; the grid checks and the
  // handling of coefficients come from the compound operator they call.
  CudaVolume r(*this);
  r -= cv;
  return r;
} DRAVEL_CATCH("const DRAVEL::CudaVolume DRAVEL::CudaVolume::operator-(const DRAVEL::CudaVolume &) const")

const CudaVolume CudaVolume::operator*(const CudaVolume& cv) const try
{
  CudaVolume r(*this);
  r *= cv;
  return r;
} DRAVEL_CATCH("const DRAVEL::CudaVolume DRAVEL::CudaVolume::operator*(const DRAVEL::CudaVolume &) const")

const CudaVolume CudaVolume::operator/(float a) const try
{
  CudaVolume r(*this);
  r /= a;
  return r;
} DRAVEL_CATCH("const DRAVEL::CudaVolume DRAVEL::CudaVolume::operator/(float) const")

void CudaVolume::MultiplyAndAddToMe(const CudaVolume& pv, float a) try
{
  // Only the grid is checked. Unlike += there is no refusal of empty volumes: the loop then has
  // nothing to do.
  if (pv != *this) throw DravelException("CudaVolume::MultiplyAndAddToMe: Dimension mismatch");
  // There are three cases: if both volumes have valid coefficients they get the same linear update
  // as the voxels, if only this one has them they are cleared, and if this one has none there is
  // nothing to update, whatever pv holds.
  const bool mine = _spv;
  const bool both = _spv && pv._spv;
  Helpers::ThrustCall([&] {
    // With a = 0.5, a voxel of 10 and a pv voxel of 4, the result is 0.5 * 4 + 10 = 12.
    mul_and_add(thrust::raw_pointer_cast(pv._devec.data()), a, thrust::raw_pointer_cast(_devec.data()),
                _devec.size());
    if (both)
      mul_and_add(thrust::raw_pointer_cast(pv._spcoef.data()), a, thrust::raw_pointer_cast(_spcoef.data()),
                  _spcoef.size());
    else if (mine)
      _spcoef.clear();
  }, "thrust::system_error thrown in CudaVolume::MultiplyAndAddToMe: with message: ");
  if (mine && !both) _spv = false;
} DRAVEL_CATCH("void DRAVEL::CudaVolume::MultiplyAndAddToMe(const DRAVEL::CudaVolume &, float)")

void CudaVolume::SubtractMultiplyAndAddToMe(const CudaVolume& pv, const CudaVolume& nv, float a) try
{
  if (pv != *this || nv != *this) throw DravelException("CudaVolume::SubtractMultiplyAndAddToMe: Dimension mismatch");
  // The kernel writes straight to the voxels and does not touch the coefficients, so they have to
  // be dropped here.
  drop_spline_coefs();
  const unsigned int n = Size();
  const int tpb = threads_per_block_smaatm;
  // One thread is launched per voxel, rounded up to whole blocks by n_blocks(), with n passed
  // along as the true count.
  hipLaunchKernelGGL(DravelKernels::subtract_multiply_and_add_to_me, dim3(n_blocks(n, tpb)), dim3(tpb), 0, 0,
                     pv.GetPtr(), nv.GetPtr(), a, n, thrust::raw_pointer_cast(_devec.data()));
  // Kernel launches are asynchronous, so the method synchronises before returning the volume to
  // its caller.
  Helpers::CudaSync("DravelKernels::subtract_multiply_and_add_to_me");
} DRAVEL_CATCH("void DRAVEL::CudaVolume::SubtractMultiplyAndAddToMe(const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, float)")

void CudaVolume::SubtractSquareAndAddToMe(const CudaVolume& pv, const CudaVolume& nv) try
{
  if (pv != *this || nv != *this) throw DravelException("CudaVolume::SubtractSquareAndAddToMe: Dimension mismatch");
  // As in the method above, the coefficients are dropped because the kernel changes only the
  // voxels.
  drop_spline_coefs();
  const unsigned int n = Size();
  const int tpb = threads_per_block_ssaatm;
  hipLaunchKernelGGL(DravelKernels::subtract_square_and_add_to_me, dim3(n_blocks(n, tpb)), dim3(tpb), 0, 0,
                     pv.GetPtr(), nv.GetPtr(), n, thrust::raw_pointer_cast(_devec.data()));
  Helpers::CudaSync("DravelKernels::subtract_square_and_add_to_me");
} DRAVEL_CATCH("void DRAVEL::CudaVolume::SubtractSquareAndAddToMe(const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &)")

CudaVolume& CudaVolume::Binarise(float tv) try
{
  Helpers::ThrustCall([&] {
    // The DRAVEL:: prefix is needed: inside this class the bare name would find the method instead
    // of the functor.
    thrust::transform(_devec.begin(), _devec.end(), _devec.begin(), DRAVEL::Binarise<float>(tv));
  }, "thrust::system_error thrown in CudaVolume::Binarise_1: with message: ");
  // Thresholding is not linear, so coefficients of the old image cannot be carried over.
  drop_spline_coefs();
  return *this;
} DRAVEL_CATCH("DRAVEL::CudaVolume &DRAVEL::CudaVolume::Binarise(float)")

CudaVolume& CudaVolume::Binarise(float ll, float ul) try
{
  Helpers::ThrustCall([&] {
    thrust::transform(_devec.begin(), _devec.end(), _devec.begin(), DRAVEL::Binarise<float>(ll, ul));
  }, "thrust::system_error thrown in CudaVolume::Binarise_2: with message: ");
  drop_spline_coefs();
  return *this;
} DRAVEL_CATCH("DRAVEL::CudaVolume &DRAVEL::CudaVolume::Binarise(float, float)")

CudaVolume& CudaVolume::MakeNormRand(float mu, float sigma) try
{
  Helpers::ThrustCall([&] {
    // The functor is fed the voxel index, from 0 to the size less one, so the old voxel values
    // play no part in the result.
    thrust::transform(thrust::counting_iterator<unsigned int>(0),
                      thrust::counting_iterator<unsigned int>(static_cast<unsigned int>(_devec.size())),
                      _devec.begin(), DRAVEL::MakeNormRand<float>(mu, sigma));
  }, "thrust::system_error thrown in CudaVolume::MakeRandom: with message: ");
  drop_spline_coefs();
  return *this;
} DRAVEL_CATCH("DRAVEL::CudaVolume &DRAVEL::CudaVolume::MakeNormRand(float, float)")

CudaVolume& CudaVolume::MakeNormRand(float mu, float sigma, unsigned long long first) try
{
  Helpers::ThrustCall([&] {
    // Here the indices start at first: with 1000 voxels and first = 2000 the functor sees 2000 to
    // 2999. Volumes filled with offsets at least one volume size apart therefore get no index
    // twice. The 64-bit counter leaves room for offsets that would not fit an unsigned int.
    thrust::transform(thrust::counting_iterator<unsigned long long>(first),
                      thrust::counting_iterator<unsigned long long>(first + _devec.size()), _devec.begin(),
                      DRAVEL::MakeNormRand<float>(mu, sigma));
  }, "thrust::system_error thrown in CudaVolume::MakeRandom: with message: ");
  drop_spline_coefs();
  return *this;
} DRAVEL_CATCH("DRAVEL::CudaVolume &DRAVEL::CudaVolume::MakeNormRand(float, float, unsigned long long)")

// ---- reductions ---------------------------------------------------------------------------

double CudaVolume::Sum(const CudaVolume& mask) const try
{
  // An empty mask means no mask, so all voxels are summed. An empty volume gives 0.
  if (mask.Size() == 0) {
    return Helpers::ThrustCall([&] {
      return thrust::transform_reduce(_devec.begin(), _devec.end(), ToDouble(), 0.0, thrust::plus<double>());
    }, "thrust::system_error thrown in CudaVolume::Sum in call reduce: with message: ");
  }
  if (mask != *this) throw DravelException("CudaVolume::Sum: Mismatched volumes");
  // Each voxel is paired with the mask value at the same position, which is why the grids must
  // match, and the terms are added up in double.
  return Helpers::ThrustCall([&] {
    return thrust::inner_product(_devec.begin(), _devec.end(), mask._devec.begin(), 0.0, thrust::plus<double>(),
                                 Product<float, double>());
  }, "thrust::system_error thrown in CudaVolume::Sum in call inner_product: with message: ");
} DRAVEL_CATCH("double DRAVEL::CudaVolume::Sum(const DRAVEL::CudaVolume &) const")

double CudaVolume::Sum() const try
{
  // The temporary empty volume selects the unmasked branch.
  return Sum(CudaVolume());
} DRAVEL_CATCH("double DRAVEL::CudaVolume::Sum() const")

double CudaVolume::SumOfSquares(const CudaVolume& mask) const try
{
  if (mask.Size() == 0) {
    return Helpers::ThrustCall([&] {
      // Voxels of 3 and 4 give 9 + 16 = 25, added in double from the start value 0.
      return thrust::transform_reduce(_devec.begin(), _devec.end(), SquareToDouble(), 0.0, thrust::plus<double>());
    }, "thrust::system_error thrown in CudaVolume::SumOfSquares in call reduce: with message: ");
  }
  if (mask != *this) throw DravelException("CudaVolume::SumOfSquares: Mismatched volumes");
  return Helpers::ThrustCall([&] {
    return thrust::inner_product(_devec.begin(), _devec.end(), mask._devec.begin(), 0.0, thrust::plus<double>(),
                                 MaskedSquare<float, double>());
  }, "thrust::system_error thrown in CudaVolume::SumOfSquares in call inner_product: with message: ");
} DRAVEL_CATCH("double DRAVEL::CudaVolume::SumOfSquares(const DRAVEL::CudaVolume &) const")

double CudaVolume::Max(const CudaVolume& mask) const try
{
  // lowest() is the most negative double, whereas min() would be the smallest positive normal one
  // and would win over an image of negative values. It is also what an empty volume returns.
  const double lowest = std::numeric_limits<double>::lowest();
  if (mask.Size() == 0) {
    return Helpers::ThrustCall([&] {
      return thrust::reduce(_devec.begin(), _devec.end(), lowest, DRAVEL::Max<float, double>());
    }, "thrust::system_error thrown in CudaVolume::Max in call reduce: with message: ");
  }
  if (mask != *this) throw DravelException("CudaVolume::Max: Mismatched volumes");
  return Helpers::ThrustCall([&] {
    // Product yields doubles, so the plain double maximum is enough here; the unmasked reduction
    // has to take float voxels into a double result.
    return thrust::inner_product(_devec.begin(), _devec.end(), mask._devec.begin(), lowest, thrust::maximum<double>(),
                                 Product<float, double>());
  }, "thrust::system_error thrown in CudaVolume::Max in call inner_product: with message: ");
} DRAVEL_CATCH("double DRAVEL::CudaVolume::Max(const DRAVEL::CudaVolume &) const")

double CudaVolume::MaxAbs(const CudaVolume& mask) const try
{
  if (mask.Size() == 0) {
    return Helpers::ThrustCall([&] {
      // A magnitude is never below zero, so 0 is a neutral start value and also the result for an
      // empty volume.
      return thrust::reduce(_devec.begin(), _devec.end(), 0.0, DRAVEL::MaxAbs<float, double>());
    }, "thrust::system_error thrown in CudaVolume::MaxAbs in call reduce: with message: ");
  }
  if (mask != *this) throw DravelException("CudaVolume::MaxAbs: Mismatched volumes");
  return Helpers::ThrustCall([&] {
    // The reduction sees the double output of Product rather than float voxels, hence the <double,
    // double> form of MaxAbs.
    return thrust::inner_product(_devec.begin(), _devec.end(), mask._devec.begin(), 0.0,
                                 DRAVEL::MaxAbs<double, double>(), Product<float, double>());
  }, "thrust::system_error thrown in CudaVolume::MaxAbs in call inner_product: with message: ");
} DRAVEL_CATCH("double DRAVEL::CudaVolume::MaxAbs(const DRAVEL::CudaVolume &) const")

// ---- smoothing and masked division ------------------------------------------------------

void CudaVolume::Smooth(float fwhm) try
{
  // The smoothing works in place on the raw device data and takes the voxel sizes from the header.
  cuda_volume_utils::smooth(fwhm, _sz, _hdr, thrust::raw_pointer_cast(_devec.data()));
  drop_spline_coefs();
} DRAVEL_CATCH("void DRAVEL::CudaVolume::Smooth(float)")

void CudaVolume::Smooth(float fwhm, const CudaVolume& mask) try
{
  // Refused before the first write, so a refused call leaves the volume as it was.
  cuda_volume_utils::check_fwhm(fwhm);
  // The mask is copied because its smoothed form becomes the divisor, while the unsmoothed mask is
  // still needed for the division and the last multiplication.
  CudaVolume smask(mask);
  *this *= mask;
  Smooth(fwhm);
  // The smoothed mask holds, for each voxel, the share of the kernel's weight that fell inside the
  // mask. It must be smoothed with the same width as the image, or the two would not cancel.
  smask.Smooth(fwhm);
  // This undoes the darkening near the mask's edge. In an image of constant 10, a voxel with 0.6
  // of the kernel weight inside the mask is smoothed to 6, and 6 / 0.6 gives 10 again. The
  // division stays within the mask because farther out the divisor can fall to zero.
  DivideWithinMask(smask, mask);
  *this *= mask;
} DRAVEL_CATCH("void DRAVEL::CudaVolume::Smooth(float, const DRAVEL::CudaVolume &)")

void CudaVolume::DivideWithinMask(const CudaVolume& divisor, const CudaVolume& mask) try
{
  // Both volumes must be on this grid, since the division pairs elements by position without
  // checking lengths itself.
  if (divisor != *this || mask != *this) throw DravelException("CudaVolume::DivideWithinMask: Dimension mismatch");
  cuda_volume_utils::divide_within_mask(divisor._devec, mask._devec, _devec.begin(), _devec.end());
  // Each voxel may have its own divisor, so this is not a uniform scaling, and the old
  // coefficients cannot be kept as they are in operator/=.
  drop_spline_coefs();
} DRAVEL_CATCH("void DRAVEL::CudaVolume::DivideWithinMask(const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &)")

} // namespace DRAVEL
