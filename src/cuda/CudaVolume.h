// Device-resident float images: CudaVolume (one 3D image), CudaVolume4D (a series of
// equally sized 3D images in one device vector) and cuda_volume_utils (the grid test,
// Gaussian smoothing and division within a mask that both use). Each keeps a host
// volume of 1 x 1 x 1 voxels as its header: voxel sizes, orientation, interpolation
// and extrapolation settings.
#ifndef CudaVolume_h
#define CudaVolume_h

#include <string>
#include <vector>

#include "lintaro/lintaro.h"
#include "pelvar/volume.h"

#include "cuda/DravelHip.h"

#include <thrust/device_vector.h>
#include <thrust/host_vector.h>

#include "cuda/CudaVolume_coordinates.h"

namespace DRAVEL {

class CudaVolume;
class CudaVolume4D;

class cuda_volume_utils
{
public:
  static const int threads_per_block_convolve_1D = 128;

  // The normalised Gaussian of a FWHM given in voxels, about six standard deviations
  // to each side of its centre tap.
  static thrust::host_vector<float> gaussian_1D_kernel(float fwhm);
  // Smooths in place the image of sizes sz (x fastest) at imaptr with a Gaussian of
  // FWHM fwhm mm along each axis, by the voxel sizes of hdr. Taps that fall outside
  // the image are left out and the rest renormalised.
  static void smooth(float fwhm, const std::vector<unsigned int>& sz, const PELVAR::volume<float>& hdr, float* imaptr);
  // Divides [imbegin, imend) by divisor where mask is not 0 (both read from their start).
  static void divide_within_mask(const thrust::device_vector<float>& divisor, const thrust::device_vector<float>& mask,
                                 thrust::device_vector<float>::iterator imbegin,
                                 thrust::device_vector<float>::iterator imend);
  static float sqr(float a) { return a * a; }
  // Equal sizes and, per axis, |vxs1 - vxs2| <= 5e-5 (vxs1 + vxs2): the first three
  // entries of each list are compared.
  static bool same_dim_size(const std::vector<unsigned int>& sz1, const std::vector<float>& vxs1,
                            const std::vector<unsigned int>& sz2, const std::vector<float>& vxs2);

  cuda_volume_utils() = delete;

private:
  // A FWHM that is not positive gives no kernel (0 divides by 0, a negative one has a
  // negative length); an infinite one no finite length.
  static void check_fwhm(float fwhm);
  friend class CudaVolume;
  friend class CudaVolume4D;
};

class CudaVolume
{
public:
  static const int threads_per_block_interpolate = 128;
  static const int threads_per_block_deconv = 128;
  static const int threads_per_block_smaatm = 128;
  static const int threads_per_block_ssaatm = 128;

  CudaVolume();
  // With ifcv false: the grid and header of cv, zero voxels, no spline coefficients.
  CudaVolume(const CudaVolume& cv, bool ifcv = true);
  // With ifvol false the voxels are only allocated.
  CudaVolume(const PELVAR::volume<float>& vol, bool ifvol = true);
  CudaVolume& operator=(const CudaVolume& cv);
  CudaVolume& operator=(const PELVAR::volume<float>& vol);
  ~CudaVolume() = default;

  void GetVolume(PELVAR::volume<float>& ovol) const;
  PELVAR::volume<float> GetVolume() const;
  void Write(const std::string& fname) const;

  // Grid and header of another volume; the voxel vector is sized, its values not set.
  void SetHdr(const CudaVolume& cv);
  void SetHdr(const CudaVolume4D& cv);
  void SetHdr(const PELVAR::volume<float>& vol);
  void SetInterp(PELVAR::interpolation im);
  PELVAR::interpolation Interp() const { return _hdr.getinterpolationmethod(); }
  PELVAR::extrapolation Extrap() const { return _hdr.getextrapolationmethod(); }
  std::vector<bool> ExtrapValid() const { return _hdr.getextrapolationvalidity(); }
  unsigned int Size() const { return _sz[0] * _sz[1] * _sz[2]; }
  unsigned int Size(unsigned int i) const;
  float Vxs(unsigned int i) const;
  NEWMAT::Matrix Ima2WorldMatrix() const;
  NEWMAT::Matrix World2ImaMatrix() const;

  // Writable access may change the voxels: the spline coefficients stop being valid.
  float* GetPtr() { _spv = false; return Size() ? thrust::raw_pointer_cast(_devec.data()) : nullptr; }
  const float* GetPtr() const { return Size() ? thrust::raw_pointer_cast(_devec.data()) : nullptr; }
  const float* sp_ptr() const { return thrust::raw_pointer_cast(_spcoef.data()); }
  thrust::device_vector<float>::iterator Begin() { _spv = false; return _devec.begin(); }
  thrust::device_vector<float>::iterator End() { _spv = false; return _devec.end(); }
  thrust::device_vector<float>::const_iterator Begin() const { return _devec.begin(); }
  thrust::device_vector<float>::const_iterator End() const { return _devec.end(); }

  // Grid comparisons: sizes exactly, voxel sizes within 5e-5 of their sum, never values.
  bool operator==(const CudaVolume& rhs) const;
  bool operator!=(const CudaVolume& rhs) const { return !(*this == rhs); }
  bool operator==(const PELVAR::volume<float>& rhs) const;
  bool operator!=(const PELVAR::volume<float>& rhs) const { return !(*this == rhs); }
  bool operator==(const CudaVolume4D& rhs) const;
  bool operator!=(const CudaVolume4D& rhs) const { return !(*this == rhs); }

  CudaVolume& operator+=(const CudaVolume& cv);
  CudaVolume& operator-=(const CudaVolume& cv);
  CudaVolume& operator*=(const CudaVolume& cv);
  CudaVolume& operator/=(float a);
  CudaVolume& operator=(float val);
  const CudaVolume operator-(const CudaVolume& cv) const;
  const CudaVolume operator*(const CudaVolume& cv) const;
  const CudaVolume operator/(float a) const;
  // this += a pv
  void MultiplyAndAddToMe(const CudaVolume& pv, float a);
  // this += a (pv - nv)
  void SubtractMultiplyAndAddToMe(const CudaVolume& pv, const CudaVolume& nv, float a);
  // this += (pv - nv)^2
  void SubtractSquareAndAddToMe(const CudaVolume& pv, const CudaVolume& nv);
  // 1 where tv < voxel < the largest finite float (ll < voxel < ul), else 0.
  CudaVolume& Binarise(float tv);
  CudaVolume& Binarise(float ll, float ul);
  // Voxel n: a normal draw from a default-seeded engine advanced by n steps, so the
  // same on every call.
  CudaVolume& MakeNormRand(float mu, float sigma);
  // The same with voxel n taking draw first + n: volumes given disjoint ranges of draws
  // carry uncorrelated noise.
  CudaVolume& MakeNormRand(float mu, float sigma, unsigned long long first);

  // Reductions in double. A mask of no voxels means no mask; a mask weights the
  // voxels (it is not tested for 0 or 1).
  double Sum(const CudaVolume& mask) const;
  double Sum() const;
  double SumOfSquares(const CudaVolume& mask) const;
  double Max(const CudaVolume& mask) const;
  double MaxAbs(const CudaVolume& mask) const;

  void Smooth(float fwhm);
  // Normalised convolution inside the mask (the mask as weight image), 0 outside.
  void Smooth(float fwhm, const CudaVolume& mask);
  void DivideWithinMask(const CudaVolume& divisor, const CudaVolume& mask);

  // smpl[v] = this volume at point v of coord (its interpolation and extrapolation),
  // with the partials per voxel into the three volumes of dsmpl.
  void Sample(const CudaImageCoordinates& coord, CudaVolume& smpl) const;
  void Sample(const CudaImageCoordinates& coord, CudaVolume& smpl, CudaVolume4D& dsmpl) const;
  // As Sample, but only where w (on smpl's grid) is not 0; smpl is 0 elsewhere.
  void SampleWhere(const CudaImageCoordinates& coord, const CudaVolume& w, CudaVolume& smpl) const;
  // As Sample, at the n voxels listed in ids only; smpl keeps its values elsewhere.
  void SampleAt(const CudaImageCoordinates& coord, const thrust::device_vector<int>& ids, unsigned int n,
                CudaVolume& smpl) const;
  // 1 where the point lies on or between the end voxel centres along every axis whose
  // extrapolation is not valid.
  void ValidMask(const CudaImageCoordinates& coord, CudaVolume& mask) const;
  void GetSplineCoefs(PELVAR::volume<float>& ovol) const;

private:
  thrust::device_vector<float> _devec;
  // Cubic B-spline coefficients of the voxels, valid only while _spv is true. Linear
  // operations on the voxels apply to valid coefficients too; anything else drops them.
  mutable thrust::device_vector<float> _spcoef;
  mutable bool _spv;
  PELVAR::volume<float> _hdr;
  std::vector<unsigned int> _sz;

  void common_assignment_from_pelvar_vol(const PELVAR::volume<float>& vol, bool ifvol);
  // The cubic B-spline coefficients of the voxels ima of an sz grid into coef.
  void calculate_spline_coefs(const std::vector<unsigned int>& sz, const thrust::device_vector<float>& ima,
                              thrust::device_vector<float>& coef) const;
  // Makes the spline coefficients unless they are valid; resize_note prefixes a Thrust
  // failure of their storage.
  void ensure_spline_coefs(const char* resize_note) const;
  // After a change of the voxels that is not linear.
  void drop_spline_coefs();
  std::vector<float> vxs3() const { return {_hdr.xdim(), _hdr.ydim(), _hdr.zdim()}; }

  friend class CudaVolume4D;
  friend class CudaVolume3D_2_4D_Helper;
  friend struct CudaVolumeTestAccess;
};

class CudaVolume3D_2_4D_Helper
{
public:
  // Copies the voxels of threed into the volume of the series this stands for.
  void operator=(const CudaVolume& threed);

private:
  friend class CudaVolume4D;
  CudaVolume3D_2_4D_Helper(CudaVolume4D& fourd, unsigned int indx) : _fourd(fourd), _indx(indx) {}
  CudaVolume4D& _fourd;
  unsigned int _indx;
};

class CudaVolume4D
{
public:
  CudaVolume4D();
  CudaVolume4D(const CudaVolume4D& cv, bool ifcv = true);
  // nv volumes on the grid of cv, each a copy of cv with ifcv, else zeros.
  CudaVolume4D(const CudaVolume& cv, unsigned int nv, bool ifcv);
  CudaVolume4D(const PELVAR::volume<float>& vol, bool ifvol = true);
  CudaVolume4D& operator=(const CudaVolume4D& cv);
  CudaVolume4D& operator=(float val);
  ~CudaVolume4D() = default;

  void SetHdr(const CudaVolume4D& cv);
  void SetHdr(const CudaVolume& cv, unsigned int nv);
  // tsize_override 0 takes the number of volumes of vol.
  void SetHdr(const PELVAR::volume<float>& vol, unsigned int tsize_override);
  // Exchanges grids, headers and device memory with other: no voxel is copied or set,
  // so a buffer can be handed from one series to the next (a later SetHdr of the same
  // size keeps the stale values).
  void Swap(CudaVolume4D& other);

  // Voxels of one volume; Size(3) is the number of volumes.
  unsigned int Size() const { return _sz[0] * _sz[1] * _sz[2]; }
  unsigned int Size(unsigned int indx) const;
  float Vxs(unsigned int indx) const;
  NEWMAT::Matrix Ima2WorldMatrix() const;
  NEWMAT::Matrix World2ImaMatrix() const;
  PELVAR::extrapolation Extrap() const { return _hdr.getextrapolationmethod(); }

  const float* GetPtr() const;
  float* GetPtr(unsigned int i);
  const float* GetPtr(unsigned int i) const;
  thrust::device_vector<float>::iterator Begin(unsigned int i);
  thrust::device_vector<float>::iterator End(unsigned int i);
  thrust::device_vector<float>::const_iterator Begin(unsigned int i) const;
  thrust::device_vector<float>::const_iterator End(unsigned int i) const;
  CudaVolume3D_2_4D_Helper operator[](unsigned int indx);
  void SetVolume(unsigned int indx, const CudaVolume& vol);

  // The 3D grid only: the number of volumes is never compared.
  bool operator==(const CudaVolume4D& rhs) const;
  bool operator!=(const CudaVolume4D& rhs) const { return !(*this == rhs); }
  bool operator==(const CudaVolume& rhs) const;
  bool operator!=(const CudaVolume& rhs) const { return !(*this == rhs); }
  bool operator==(const PELVAR::volume<float>& rhs) const;
  bool operator!=(const PELVAR::volume<float>& rhs) const { return !(*this == rhs); }

  // Element-wise over the whole series; both series hold the same number of volumes.
  CudaVolume4D& operator+=(const CudaVolume4D& cv);
  CudaVolume4D& operator-=(const CudaVolume4D& cv);
  CudaVolume4D& operator*=(const CudaVolume4D& cv);
  // Every volume times cv.
  CudaVolume4D& operator*=(const CudaVolume& cv);
  const CudaVolume4D operator*(const CudaVolume4D& rhs) const;
  const CudaVolume4D operator-(const CudaVolume4D& rhs) const;
  const CudaVolume SumAlongFourthDim() const;
  void DivideWithinMask(const CudaVolume& divisor, const CudaVolume& mask);
  void Smooth(float fwhm, const CudaVolume& mask);
  // Central differences of volume dir (0 x, 1 y) along its own axis on the voxel
  // centres, plus 1 with add_one; a non-empty mask limits them to its neighbours.
  void SampleTrilinearDerivOnVoxelCentres(unsigned int dir, const CudaVolume& mask, CudaVolume& deriv,
                                          bool add_one) const;
  // Volume c = coordinate component c times the voxel size along c.
  void CoordinatesToDisplacementField(const CudaImageCoordinates& coord);

  PELVAR::volume<float> GetVolume() const;
  void GetVolume(PELVAR::volume<float>& ovol) const;
  void GetVolume(unsigned int indx, PELVAR::volume<float>& ovol) const;
  void Write(const std::string& fname) const;

private:
  static const int threads_per_block = 128;
  std::vector<unsigned int> _sz;
  PELVAR::volume<float> _hdr;
  thrust::device_vector<float> _devec;

  thrust::device_vector<float>::iterator volbegin(unsigned int i);
  thrust::device_vector<float>::iterator volend(unsigned int i);
  thrust::device_vector<float>::const_iterator volbegin(unsigned int i) const;
  thrust::device_vector<float>::const_iterator volend(unsigned int i) const;
  void common_assignment_from_pelvar_vol(const PELVAR::volume<float>& vol, unsigned int tsize_override, bool ifvol);
  std::vector<unsigned int> sz3() const { return {_sz[0], _sz[1], _sz[2]}; }
  std::vector<float> vxs3() const { return {_hdr.xdim(), _hdr.ydim(), _hdr.zdim()}; }
  // The size and voxel-size test of a 3D volume copied into one volume of the series.
  bool fits(const CudaVolume& vol) const;

  friend class CudaVolume;
  friend class CudaVolume3D_2_4D_Helper;
};

} // namespace DRAVEL

#endif // CudaVolume_h
