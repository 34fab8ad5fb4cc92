// The device 4D volume: equally sized 3D volumes one after the other in one device
// vector, and the proxy that assigns a 3D volume to one of them.
#define DRAVEL_WRAP_FILE "CudaVolume.cpp"

#include <armadillo>

#include <memory>
#include <string>
#include <vector>

#include "DravelException.h"
#include "pelvar/imageio.h"
#include "pelvar/volume.h"

#include "cuda/CudaVolume.h"
#include "cuda/DravelCudaHelperFunctions.h"

#include <thrust/copy.h>
#include <thrust/fill.h>
#include <thrust/functional.h>
#include <thrust/transform.h>

namespace DRAVEL {

namespace {
using Helpers = DravelCudaHelperFunctions;
}

// ---- construction, assignment and header ------------------------------------------------

CudaVolume4D::CudaVolume4D() try : _sz(4, 0), _hdr(Utilities::NoOfThreads(0)), _devec()
{
} DRAVEL_CATCH("DRAVEL::CudaVolume4D::CudaVolume4D()")

CudaVolume4D::CudaVolume4D(const CudaVolume4D& cv, bool ifcv) try
  : _sz(cv._sz), _hdr(cv._hdr, PELVAR::fullcopy), _devec()
{
  // Without ifcv the vector only takes the length of cv's. It starts out empty here, so resize
  // sets each element to zero and none of cv's voxels are carried over.
  if (ifcv) _devec = cv._devec;
  else _devec.resize(cv._devec.size());
} DRAVEL_CATCH("DRAVEL::CudaVolume4D::CudaVolume4D(const DRAVEL::CudaVolume4D &, bool)")

CudaVolume4D::CudaVolume4D(const CudaVolume& cv, unsigned int nv, bool ifcv) try
  : _sz{cv._sz[0], cv._sz[1], cv._sz[2], nv}, _hdr(cv._hdr, PELVAR::fullcopy),
    _devec(static_cast<size_t>(cv.Size()) * nv)
{
  // The initialiser list has already built _devec with value-initialised floats, so the branch
  // without ifcv needs no fill to give zeros. The voxel count is widened to size_t before it is
  // multiplied by nv: 256 x 256 x 256 voxels times 300 volumes is 5033164800, more than a 32-bit
  // unsigned int holds.
  if (ifcv) {
    // volbegin reads both _sz and _devec, which are complete by the time the body runs. With nv 0
    // the loop does nothing and volbegin is not called.
    for (unsigned int i = 0; i < nv; i++) thrust::copy(cv._devec.begin(), cv._devec.end(), volbegin(i));
  }
} DRAVEL_CATCH("DRAVEL::CudaVolume4D::CudaVolume4D(const DRAVEL::CudaVolume &, unsigned int, bool)")

CudaVolume4D::CudaVolume4D(const PELVAR::volume<float>& vol, bool ifvol) try
  : _sz(4, 0), _hdr(Utilities::NoOfThreads(0)), _devec()
{
  // The 0 makes the series take its number of volumes from vol. A non-zero count here would throw
  // whenever ifvol is true.
  common_assignment_from_pelvar_vol(vol, 0, ifvol);
} DRAVEL_CATCH("DRAVEL::CudaVolume4D::CudaVolume4D(const PELVAR::volume<float> &, bool)")

CudaVolume4D& CudaVolume4D::operator=(const CudaVolume4D& cv) try
{
  if (this == &cv) return *this;
  // The voxels are copied before the sizes and the header, so an exception from the device
  // allocation leaves _sz and _hdr as they were.
  _devec = cv._devec;
  _sz = cv._sz;
  _hdr = cv._hdr;
  return *this;
} DRAVEL_CATCH("DRAVEL::CudaVolume4D &DRAVEL::CudaVolume4D::operator=(const DRAVEL::CudaVolume4D &)")

CudaVolume4D& CudaVolume4D::operator=(float val) try
{
  // Runs through the volumes in one sweep, since they lie end to end without gaps. Sizes and
  // header stay as they are, and an empty series is left empty.
  thrust::fill(_devec.begin(), _devec.end(), val);
  return *this;
} DRAVEL_CATCH("DRAVEL::CudaVolume4D &DRAVEL::CudaVolume4D::operator=(float)")

// Each SetHdr resizes the voxels first: a failed allocation leaves the old shape.
void CudaVolume4D::SetHdr(const CudaVolume4D& cv) try
{
  if (this == &cv) return;
  // resize keeps the leading elements and zeroes only those it adds: going from 10 to 15 floats
  // leaves 10 old values followed by 5 zeros. A caller has to write every voxel before reading
  // any.
  _devec.resize(cv._devec.size());
  _sz = cv._sz;
  _hdr = cv._hdr;
} DRAVEL_CATCH("void DRAVEL::CudaVolume4D::SetHdr(const DRAVEL::CudaVolume4D &)")

void CudaVolume4D::SetHdr(const CudaVolume& cv, unsigned int nv) try
{
  // As in the constructor from a 3D volume, the product is formed in size_t, so a long series
  // cannot wrap the element count.
  _devec.resize(static_cast<size_t>(cv.Size()) * nv);
  _sz = {cv._sz[0], cv._sz[1], cv._sz[2], nv};
  _hdr = cv._hdr;
} DRAVEL_CATCH("void DRAVEL::CudaVolume4D::SetHdr(const DRAVEL::CudaVolume &, unsigned int)")

void CudaVolume4D::SetHdr(const PELVAR::volume<float>& vol, unsigned int tsize_override) try
{
  // ifvol is false here, which is what allows a non-zero tsize_override: the grid may come from a
  // host volume that holds a different number of volumes than the series.
  common_assignment_from_pelvar_vol(vol, tsize_override, false);
} DRAVEL_CATCH("void DRAVEL::CudaVolume4D::SetHdr(const PELVAR::volume<float> &, unsigned int)")

void CudaVolume4D::Swap(CudaVolume4D& other) try
{
  if (this == &other) return;
  // Only the ownership of the storage changes hands. A device pointer or iterator taken before the
  // call still refers to the same voxels, which now belong to the other series.
  _devec.swap(other._devec);
  _sz.swap(other._sz);
  // A full copy is needed because the next line overwrites _hdr. It is cheap, since a header holds
  // a single voxel.
  PELVAR::volume<float> hdr(_hdr, PELVAR::fullcopy);
  _hdr = other._hdr;
  other._hdr = hdr;
} DRAVEL_CATCH("void DRAVEL::CudaVolume4D::Swap(DRAVEL::CudaVolume4D &)")

void CudaVolume4D::common_assignment_from_pelvar_vol(const PELVAR::volume<float>& vol, unsigned int tsize_override,
                                                     bool ifvol) try
{
  // The transfer below reads as many floats as the series will hold, so the count has to be that
  // of vol itself. An override of 3 on a host volume of 1 would read three times the data that is
  // there.
  if (tsize_override != 0 && ifvol)
    throw DravelException("CudaVolume4D::common_assignment_from_pelvar_vol: tsize_override cannot be combined with ifvol");
  const unsigned int tsize = tsize_override != 0 ? tsize_override : static_cast<unsigned int>(vol.tsize());
  const unsigned int xs = static_cast<unsigned int>(vol.xsize());
  const unsigned int ys = static_cast<unsigned int>(vol.ysize());
  const unsigned int zs = static_cast<unsigned int>(vol.zsize());
  // The cast on the first factor makes each later multiplication a size_t one as well. Casting the
  // finished product would come too late to stop an overflow.
  const size_t n = static_cast<size_t>(xs) * ys * zs * tsize;
  Helpers::ThrustCall([&] { _devec.resize(n); },
    "thrust::system_error thrown in CudaVolume4D::common_assignment_from_pelvar_vol after memory allocation with message: ");
  if (ifvol) {
    // The host floats are gathered in one contiguous host vector first, so that the assignment to
    // _devec is a single bulk transfer. While it lives, the host holds the voxels twice.
    const thrust::host_vector<float> staging(vol.fbegin(), vol.fbegin() + n);
    Helpers::ThrustCall([&] { _devec = staging; },
      "thrust::system_error thrown in CudaVolume4D::common_assignment_from_pelvar_vol after transfer with message: ");
  }
  _sz = {xs, ys, zs, tsize};
  // The header keeps settings, not voxels, so it is cut down to one voxel before the properties of
  // vol are copied into it. The real sizes live in _sz alone: _hdr.xsize() is 1 whatever the grid.
  _hdr.reinitialize(1, 1, 1, Utilities::NoOfThreads(0));
  PELVAR::copybasicproperties(vol, _hdr);
} DRAVEL_CATCH("void DRAVEL::CudaVolume4D::common_assignment_from_pelvar_vol(const PELVAR::volume<float> &, unsigned int, bool)")

// ---- sizes, geometry and raw access ----------------------------------------------------

unsigned int CudaVolume4D::Size(unsigned int indx) const try
{
  // Index 3 is allowed here and gives the number of volumes, whereas Vxs stops at 2 because it
  // serves the three spatial axes only.
  if (indx > 3) throw DravelException("CudaVolume4D::Size: Index out of range");
  return _sz[indx];
} DRAVEL_CATCH("unsigned int DRAVEL::CudaVolume4D::Size(unsigned int) const")

float CudaVolume4D::Vxs(unsigned int indx) const try
{
  if (indx > 2) throw DravelException("CudaVolume4D::Vxs: Index out of range");
  return indx == 0 ? _hdr.xdim() : (indx == 1 ? _hdr.ydim() : _hdr.zdim());
} DRAVEL_CATCH("float DRAVEL::CudaVolume4D::Vxs(unsigned int) const")

NEWMAT::Matrix CudaVolume4D::Ima2WorldMatrix() const try
{
  return _hdr.sampling_mat();
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::CudaVolume4D::Ima2WorldMatrix() const")

NEWMAT::Matrix CudaVolume4D::World2ImaMatrix() const try
{
  // The inverse is computed anew on each call and not stored, so it follows every change of the
  // header. A caller that needs it repeatedly should keep the result.
  return _hdr.sampling_mat().i();
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::CudaVolume4D::World2ImaMatrix() const")

const float* CudaVolume4D::GetPtr() const try
{
  // This is a device address, to be handed to kernels or HIP copies and not dereferenced on the
  // host. Unlike GetPtr(0) it makes no range check, so it does not throw for a series of no
  // volumes.
  return thrust::raw_pointer_cast(_devec.data());
} DRAVEL_CATCH("const float *DRAVEL::CudaVolume4D::GetPtr() const")

float* CudaVolume4D::GetPtr(unsigned int i) try
{
  if (i >= _sz[3]) throw DravelException("CudaVolume4D::GetPtr: index out of range");
  // Volume i starts i times Size() floats into the vector: on a 64 x 64 x 32 grid of 131072
  // voxels, volume 2 starts at element 262144. Unlike CudaVolume, a series keeps no spline
  // coefficients, so writable access has nothing to invalidate.
  return thrust::raw_pointer_cast(_devec.data()) + static_cast<size_t>(i) * Size();
} DRAVEL_CATCH("float *DRAVEL::CudaVolume4D::GetPtr(unsigned int)")

const float* CudaVolume4D::GetPtr(unsigned int i) const try
{
  if (i >= _sz[3]) throw DravelException("CudaVolume4D::GetPtr: index out of range");
  return thrust::raw_pointer_cast(_devec.data()) + static_cast<size_t>(i) * Size();
} DRAVEL_CATCH("const float *DRAVEL::CudaVolume4D::GetPtr(unsigned int) const")

thrust::device_vector<float>::iterator CudaVolume4D::volbegin(unsigned int i) try
{
  // In a series of no volumes even index 0 is refused. SumAlongFourthDim relies on this.
  if (i >= _sz[3]) throw DravelException("CudaVolume4D::volbegin: index out of range");
  return _devec.begin() + static_cast<std::ptrdiff_t>(i) * Size();
} DRAVEL_CATCH("thrust::device_vector<float>::iterator DRAVEL::CudaVolume4D::volbegin(unsigned int)")

thrust::device_vector<float>::const_iterator CudaVolume4D::volbegin(unsigned int i) const try
{
  if (i >= _sz[3]) throw DravelException("CudaVolume4D::volbegin:const: index out of range");
  return _devec.begin() + static_cast<std::ptrdiff_t>(i) * Size();
} DRAVEL_CATCH("thrust::device_vector<float>::const_iterator DRAVEL::CudaVolume4D::volbegin(unsigned int) const")

// The last volume ends at the end of the vector.
thrust::device_vector<float>::iterator CudaVolume4D::volend(unsigned int i) try
{
  if (i >= _sz[3]) throw DravelException("CudaVolume4D::volend: index out of range");
  if (i + 1 == _sz[3]) return _devec.end();
  // One past volume i is the start of volume i + 1: with 3 volumes, volend(1) equals volbegin(2).
  // The sum i + 1 cannot wrap, because i is below _sz[3].
  return _devec.begin() + static_cast<std::ptrdiff_t>(i + 1) * Size();
} DRAVEL_CATCH("thrust::device_vector<float>::iterator DRAVEL::CudaVolume4D::volend(unsigned int)")

thrust::device_vector<float>::const_iterator CudaVolume4D::volend(unsigned int i) const try
{
  if (i >= _sz[3]) throw DravelException("CudaVolume4D::End:const: index out of range");
  if (i + 1 == _sz[3]) return _devec.end();
  return _devec.begin() + static_cast<std::ptrdiff_t>(i + 1) * Size();
} DRAVEL_CATCH("thrust::device_vector<float>::const_iterator DRAVEL::CudaVolume4D::volend(unsigned int) const")

thrust::device_vector<float>::iterator CudaVolume4D::Begin(unsigned int i) try
{
  return volbegin(i);
} DRAVEL_CATCH("thrust::device_vector<float>::iterator DRAVEL::CudaVolume4D::Begin(unsigned int)")

thrust::device_vector<float>::iterator CudaVolume4D::End(unsigned int i) try
{
  return volend(i);
} DRAVEL_CATCH("thrust::device_vector<float>::iterator DRAVEL::CudaVolume4D::End(unsigned int)")

thrust::device_vector<float>::const_iterator CudaVolume4D::Begin(unsigned int i) const try
{
  return volbegin(i);
} DRAVEL_CATCH("thrust::device_vector<float>::const_iterator DRAVEL::CudaVolume4D::Begin(unsigned int) const")

thrust::device_vector<float>::const_iterator CudaVolume4D::End(unsigned int i) const try
{
  return volend(i);
} DRAVEL_CATCH("thrust::device_vector<float>::const_iterator DRAVEL::CudaVolume4D::End(unsigned int) const")

CudaVolume3D_2_4D_Helper CudaVolume4D::operator[](unsigned int indx) try
{
  if (indx >= _sz[3]) throw DravelException("CudaVolume4D::operator[]: indx out of range");
  // The proxy holds a reference to this series, so it must not outlive it. It is meant to be used
  // at once, as in fourd[2] = threed, where its own assignment operator does the copying.
  return CudaVolume3D_2_4D_Helper(*this, indx);
} DRAVEL_CATCH("DRAVEL::CudaVolume3D_2_4D_Helper DRAVEL::CudaVolume4D::operator[](unsigned int)")

bool CudaVolume4D::fits(const CudaVolume& vol) const
{
  // The sizes have to come from _sz on both sides, because the two headers are one voxel large and
  // cannot tell one grid from another.
  for (unsigned int i = 0; i < 3; i++)
    if (_sz[i] != vol._sz[i]) return false;
  // This is the voxel-size test of PELVAR, not same_dim_size, so its tolerance need not be the one
  // that operator== applies.
  return PELVAR::samedim<float, float>(_hdr, vol._hdr, 3);
}

// Completes fourd[i] = threed by a copy from device to device. The header of the series is kept,
// and since nothing is returned such assignments cannot be chained.
void CudaVolume3D_2_4D_Helper::operator=(const CudaVolume& threed) try
{
  if (!_fourd.fits(threed)) throw DravelException("CudaVolume4D::operator=(CudaVolume): Mismatched 3D volume");
  // volbegin checks the index once more against the present number of volumes, which matters if
  // the series was reshaped after the proxy was made.
  thrust::copy(threed._devec.begin(), threed._devec.end(), _fourd.volbegin(_indx));
} DRAVEL_CATCH("void DRAVEL::CudaVolume3D_2_4D_Helper::operator=(const DRAVEL::CudaVolume &)")

void CudaVolume4D::SetVolume(unsigned int indx, const CudaVolume& vol) try
{
  if (indx >= _sz[3]) throw DravelException("CudaVolume4D::SetVolume: indx out of range");
  if (!fits(vol)) throw DravelException("CudaVolume4D::SetVolume: Mismatched volumes");
  // The start is computed directly because the index was checked above. The grid test guarantees
  // that exactly Size() floats are written, so the neighbouring volumes are not touched.
  thrust::copy(vol._devec.begin(), vol._devec.end(), _devec.begin() + static_cast<std::ptrdiff_t>(indx) * Size());
} DRAVEL_CATCH("void DRAVEL::CudaVolume4D::SetVolume(unsigned int, const DRAVEL::CudaVolume &)")

// ---- comparisons ----------------------------------------------------------------------------

bool CudaVolume4D::operator==(const CudaVolume4D& rhs) const try
{
  // A series of 3 volumes equals one of 12 on the same grid, so code that pairs volumes has to
  // compare _sz[3] itself. By the tolerance of same_dim_size, voxel sizes 2.0 and 2.0001 match
  // (0.0001 against a limit of about 0.0002), while 2.0 and 2.0003 do not.
  return cuda_volume_utils::same_dim_size(sz3(), vxs3(), rhs.sz3(), rhs.vxs3());
} DRAVEL_CATCH("bool DRAVEL::CudaVolume4D::operator==(const DRAVEL::CudaVolume4D &) const")

bool CudaVolume4D::operator==(const CudaVolume& rhs) const try
{
  return cuda_volume_utils::same_dim_size(sz3(), vxs3(), rhs._sz, rhs.vxs3());
} DRAVEL_CATCH("bool DRAVEL::CudaVolume4D::operator==(const DRAVEL::CudaVolume &) const")

bool CudaVolume4D::operator==(const PELVAR::volume<float>& rhs) const try
{
  const std::vector<unsigned int> sz{static_cast<unsigned int>(rhs.xsize()), static_cast<unsigned int>(rhs.ysize()),
                                     static_cast<unsigned int>(rhs.zsize())};
  return cuda_volume_utils::same_dim_size(sz3(), vxs3(), sz, {rhs.xdim(), rhs.ydim(), rhs.zdim()});
} DRAVEL_CATCH("bool DRAVEL::CudaVolume4D::operator==(const PELVAR::volume<float> &) const")

// ---- arithmetic and reductions ---------------------------------------------------------------

// A series of another number of volumes is refused with the grid mismatch: the
// element-wise transforms would read past its end.
CudaVolume4D& CudaVolume4D::operator+=(const CudaVolume4D& cv) try
{
  if (*this != cv || _sz[3] != cv._sz[3]) throw DravelException("CudaVolume4D::operator+=: Mismatched volumes");
  // Two series without voxels can pass the grid test, so emptiness needs its own check.
  if (Size() == 0) throw DravelException("CudaVolume4D::operator+=: Empty volume");
  Helpers::ThrustCall([&] {
    // The output range is also the first input, which thrust::transform permits. Passing the
    // series itself is fine too: a += a doubles each voxel.
    thrust::transform(_devec.begin(), _devec.end(), cv._devec.begin(), _devec.begin(), thrust::plus<float>());
  }, "thrust::system_error thrown in CudaVolume4D::operator+= with message: ");
  return *this;
} DRAVEL_CATCH("DRAVEL::CudaVolume4D &DRAVEL::CudaVolume4D::operator+=(const DRAVEL::CudaVolume4D &)")

CudaVolume4D& CudaVolume4D::operator-=(const CudaVolume4D& cv) try
{
  if (*this != cv || _sz[3] != cv._sz[3]) throw DravelException("CudaVolume4D::operator-=: Mismatched volumes");
  if (Size() == 0) throw DravelException("CudaVolume4D::operator-=: Empty volume");
  Helpers::ThrustCall([&] {
    thrust::transform(_devec.begin(), _devec.end(), cv._devec.begin(), _devec.begin(), thrust::minus<float>());
  }, "thrust::system_error thrown in CudaVolume4D::operator-= with message: ");
  return *this;
} DRAVEL_CATCH("DRAVEL::CudaVolume4D &DRAVEL::CudaVolume4D::operator-=(const DRAVEL::CudaVolume4D &)")

CudaVolume4D& CudaVolume4D::operator*=(const CudaVolume4D& cv) try
{
  if (*this != cv || _sz[3] != cv._sz[3])
    throw DravelException("CudaVolume4D::operator*=(const CudaVolume4D&): Mismatched volumes");
  if (Size() == 0) throw DravelException("CudaVolume4D::operator*=(const CudaVolume4D&): Empty volume");
  Helpers::ThrustCall([&] {
    thrust::transform(_devec.begin(), _devec.end(), cv._devec.begin(), _devec.begin(), thrust::multiplies<float>());
  }, "thrust::system_error thrown in CudaVolume4D::operator*=(const CudaVolume4D&) with message: ");
  return *this;
} DRAVEL_CATCH("DRAVEL::CudaVolume4D &DRAVEL::CudaVolume4D::operator*=(const DRAVEL::CudaVolume4D &)")

CudaVolume4D& CudaVolume4D::operator*=(const CudaVolume& cv) try
{
  if (*this != cv) throw DravelException("CudaVolume4D::operator*=(const CudaVolume&): Mismatched volumes");
  if (Size() == 0) throw DravelException("CudaVolume4D::operator*=(const CudaVolume&): Empty volume");
  // cv holds the voxels of one volume only, so the product is taken volume by volume, reading cv
  // from its start each time. A single transform over the whole series would run past the end of
  // cv.
  for (unsigned int i = 0; i < _sz[3]; i++) {
    Helpers::ThrustCall([&] {
      thrust::transform(volbegin(i), volend(i), cv._devec.begin(), volbegin(i), thrust::multiplies<float>());
    }, "thrust::system_error thrown in CudaVolume4D::operator*= with index: ", i, ", and message: ");
  }
  return *this;
} DRAVEL_CATCH("DRAVEL::CudaVolume4D &DRAVEL::CudaVolume4D::operator*=(const DRAVEL::CudaVolume &)")

const CudaVolume4D CudaVolume4D::operator*(const CudaVolume4D& rhs) const try
{
  // The whole series is duplicated on the device before operator*= checks that rhs matches, so
  // this needs room for a second series. Where the left operand is no longer needed, operator*=
  // avoids the copy.
  CudaVolume4D r(*this, true);
  r *= rhs;
  return r;
} DRAVEL_CATCH("const DRAVEL::CudaVolume4D DRAVEL::CudaVolume4D::operator*(const DRAVEL::CudaVolume4D &) const")

const CudaVolume4D CudaVolume4D::operator-(const CudaVolume4D& rhs) const try
{
  CudaVolume4D r(*this, true);
  r -= rhs;
  return r;
} DRAVEL_CATCH("const DRAVEL::CudaVolume4D DRAVEL::CudaVolume4D::operator-(const DRAVEL::CudaVolume4D &) const")

const CudaVolume CudaVolume4D::SumAlongFourthDim() const try
{
  CudaVolume sum;
  // Given a series, SetHdr sizes the result to one 3D volume. Its values are not set by this, so
  // the first volume has to be copied in, not added.
  sum.SetHdr(*this);
  // The start first: a series of no volumes is refused by it.
  const thrust::device_vector<float>::const_iterator first = volbegin(0);
  const thrust::device_vector<float>::const_iterator last = volend(0);
  // The first volume seeds the sum and the loop then starts at 1. A voxel holding 1, 2 and 3 in
  // three volumes goes from 1 to 3 to 6.
  Helpers::ThrustCall([&] { thrust::copy(first, last, sum._devec.begin()); },
    "thrust::system_error thrown in CudaVolume4D::SumAlongFourthDim when copying first volume: with message: ");
  // Volume by volume in index order, so the float sums do not depend on the device.
  for (unsigned int i = 1; i < _sz[3]; i++) {
    Helpers::ThrustCall([&] {
      thrust::transform(sum._devec.begin(), sum._devec.end(), volbegin(i), sum._devec.begin(), thrust::plus<float>());
    }, "thrust::system_error thrown in CudaVolume4D::SumAlongFourthDim with index: ", i, ", and message: ");
  }
  return sum;
} DRAVEL_CATCH("const DRAVEL::CudaVolume DRAVEL::CudaVolume4D::SumAlongFourthDim() const")

void CudaVolume4D::DivideWithinMask(const CudaVolume& divisor, const CudaVolume& mask) try
{
  if (divisor != *this || mask != *this) throw DravelException("CudaVolume::DivideWithinMask: Dimension mismatch");
  if (Size() == 0) throw DravelException("CudaVolume4D::DivideWithinMask: Empty volume");
  // The same divisor and mask serve each volume, as divide_within_mask reads both from their
  // start. Where the mask is 0 the voxels keep their values, so a caller who wants zeros there
  // must multiply by the mask, as Smooth does.
  for (unsigned int i = 0; i < _sz[3]; i++)
    cuda_volume_utils::divide_within_mask(divisor._devec, mask._devec, volbegin(i), volend(i));
} DRAVEL_CATCH("void DRAVEL::CudaVolume4D::DivideWithinMask(const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &)")

void CudaVolume4D::Smooth(float fwhm, const CudaVolume& mask) try
{
  // Refused before the first write, so a refused call leaves the series as it was.
  cuda_volume_utils::check_fwhm(fwhm);
  *this *= mask;
  // Each volume is smoothed in place on its own, so nothing spreads from one volume to the next.
  // The mask has been multiplied in beforehand, which keeps values outside it from leaking in.
  for (unsigned int i = 0; i < _sz[3]; i++) cuda_volume_utils::smooth(fwhm, _sz, _hdr, GetPtr(i));
  // The smoothing works in place, and the unsmoothed mask is still needed for the division and the
  // last product, hence the copy.
  CudaVolume smask(mask);
  smask.Smooth(fwhm);
  // The smoothed mask is the share of the kernel weight that fell inside the mask. If the voxels
  // inside are all 10 and half the kernel lies outside, the smoothed product is 5, the smoothed
  // mask 0.5 and the quotient 10 again. Blur that spilled over the mask's edge is not divided; the
  // product that follows sets it to 0.
  DivideWithinMask(smask, mask);
  *this *= mask;
} DRAVEL_CATCH("void DRAVEL::CudaVolume4D::Smooth(float, const DRAVEL::CudaVolume &)")

// ---- transfers to the host ----------------------------------------------------------------------

PELVAR::volume<float> CudaVolume4D::GetVolume() const try
{
  PELVAR::volume<float> ovol(Utilities::NoOfThreads(0));
  GetVolume(ovol);
  return ovol;
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::CudaVolume4D::GetVolume() const")

void CudaVolume4D::GetVolume(PELVAR::volume<float>& ovol) const try
{
  ovol.reinitialize(_sz[0], _sz[1], _sz[2], _sz[3], nullptr, true, Utilities::NoOfThreads(0));
  // The header supplies voxel sizes, orientation and the other settings, while the shape came from
  // _sz in the call above.
  PELVAR::copybasicproperties(_hdr, ovol);
  thrust::host_vector<float> on_host;
  Helpers::ThrustCall([&] { on_host = _devec; }, "thrust::system_error thrown in CudaVolume4D::GetVolume_1: with message: ");
  // A series without voxels skips the copy, so no iterator is requested from an empty host volume.
  // Until the function returns, the host holds the series twice, in on_host and in ovol.
  if (!on_host.empty()) thrust::copy(on_host.begin(), on_host.end(), ovol.nsfbegin());
} DRAVEL_CATCH("void DRAVEL::CudaVolume4D::GetVolume(PELVAR::volume<float> &) const")

void CudaVolume4D::GetVolume(unsigned int indx, PELVAR::volume<float>& ovol) const try
{
  if (indx >= _sz[3]) throw DravelException("CudaVolume4D::GetVolume(indx,ovol): indx out of range");
  ovol.reinitialize(_sz[0], _sz[1], _sz[2], Utilities::NoOfThreads(0));
  PELVAR::copybasicproperties(_hdr, ovol);
  // Only this volume's bytes cross to the host.
  std::vector<float> buf(Size());
  // The byte count is formed in size_t: 1024 x 1024 x 1024 voxels of 4 bytes make 4294967296,
  // which would wrap to 0 in 32 bits.
  const hipError_t ce = hipMemcpy(buf.data(), GetPtr(indx), static_cast<size_t>(Size()) * sizeof(float),
                                  hipMemcpyDeviceToHost);
  // HIP reports failure through its return code and does not throw, so the code has to be tested
  // before buf is used.
  if (ce != hipSuccess)
    throw DravelException("CudaVolume4D::GetVolume(indx,ovol): Failed to copy memory from device: hipMemcpy returned an error: " +
                          Helpers::cudaError2String(ce));
  // Whatever the host copy throws is turned into a DravelException that names this call.
  try {
    if (!buf.empty()) std::copy(buf.begin(), buf.end(), ovol.nsfbegin());
  }
  catch (...) {
    throw DravelException("CudaVolume4D::GetVolume(indx,ovol): Unknown failure");
  }
} DRAVEL_CATCH("void DRAVEL::CudaVolume4D::GetVolume(unsigned int, PELVAR::volume<float> &) const")

void CudaVolume4D::Write(const std::string& fname) const try
{
  // The whole series is first brought to the host, so writing needs host memory for all its
  // volumes at once.
  PELVAR::write_volume4D(GetVolume(), fname);
} DRAVEL_CATCH("void DRAVEL::CudaVolume4D::Write(const std::string &) const")

} // namespace DRAVEL
