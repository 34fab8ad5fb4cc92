// Device coordinate sets: one point (x, y, z) per voxel of an xn x yn x zn grid, in
// voxel units of the image that is to be sampled there. A set is either implicit
// (the point of voxel (i, j, k) is (i, j, k), nothing stored yet) or stored; every
// transform reads its input points from the grid or the storage and stores its result.
#ifndef CudaVolume_coordinates_h
#define CudaVolume_coordinates_h

#include <string>
#include <vector>

#include "lintaro/lintaro.h"

#include "cuda/DravelHip.h"

#include <thrust/device_vector.h>

namespace DRAVEL {

class CudaVolume;
class CudaVolume4D;

class CudaImageCoordinates
{
public:
  static const int threads_per_block = 128;

  CudaImageCoordinates(unsigned int xn, unsigned int yn, unsigned int zn, bool init);
  CudaImageCoordinates(const CudaImageCoordinates& src) = default;
  ~CudaImageCoordinates() = default;

  unsigned int Size() const { return _xn * _yn * _zn; }
  unsigned int Size(unsigned int indx) const;
  // The storage, whether or not it holds the points yet.
  const float* XPtr() const { return thrust::raw_pointer_cast(_x.data()); }
  const float* YPtr() const { return thrust::raw_pointer_cast(_y.data()); }
  const float* ZPtr() const { return thrust::raw_pointer_cast(_z.data()); }

  // Affine A (top three rows used) of every point.
  void Transform(const NEWMAT::Matrix& A);
  // A[k] for the points of grid slice k.
  void Transform(const std::vector<NEWMAT::Matrix>& A);
  // M * (A * p + d), d the displacement stored at the point's voxel (in A's output
  // units); an empty dfield is no displacement.
  void Transform(const NEWMAT::Matrix& A, const CudaVolume4D& dfield, const NEWMAT::Matrix& M);
  void Transform(const std::vector<NEWMAT::Matrix>& A, const CudaVolume4D& dfield,
                 const std::vector<NEWMAT::Matrix>& M);
  // The two above for the n grid points listed in ids only, from the grid (not from
  // stored points); the other points keep what they hold.
  void TransformAt(const thrust::device_vector<int>& ids, unsigned int n, const NEWMAT::Matrix& A,
                   const CudaVolume4D& dfield, const NEWMAT::Matrix& M);
  void TransformAt(const thrust::device_vector<int>& ids, unsigned int n, const std::vector<NEWMAT::Matrix>& A,
                   const CudaVolume4D& dfield, const std::vector<NEWMAT::Matrix>& M);
  // Slice-to-volume positions: in-plane position to x and y, slice index to z and the
  // volume z position to zcoord. M1 and M2 are axis-aligned scalings with offsets.
  void GetSliceToVolXYZCoord(const NEWMAT::Matrix& M1, const std::vector<NEWMAT::Matrix>& R,
                             const CudaVolume4D& dfield, const NEWMAT::Matrix& M2, CudaVolume& zcoord);
  // The same, keeping x and y and writing the volume z position to z.
  void GetSliceToVolZCoord(const NEWMAT::Matrix& M1, const std::vector<NEWMAT::Matrix>& R,
                           const CudaVolume4D& dfield, const NEWMAT::Matrix& M2);
  CudaImageCoordinates& operator-=(const CudaImageCoordinates& rhs);
  // Size() x 3, row r + 1 = point r, from the storage.
  NEWMAT::Matrix AsMatrix() const;
  // The first n rows of AsMatrix() (all when n is 0 or not below Size()).
  void Write(const std::string& fname, unsigned int n = 0) const;

private:
  unsigned int _xn;
  unsigned int _yn;
  unsigned int _zn;
  thrust::device_vector<float> _x;
  thrust::device_vector<float> _y;
  thrust::device_vector<float> _z;
  bool _init;

  float* XPtr() { return thrust::raw_pointer_cast(_x.data()); }
  float* YPtr() { return thrust::raw_pointer_cast(_y.data()); }
  float* ZPtr() { return thrust::raw_pointer_cast(_z.data()); }
  unsigned int nblocks() const { return (Size() + threads_per_block - 1) / threads_per_block; }
  void init_coord();
  // Top three rows, row order, as floats: 12 per matrix.
  thrust::device_vector<float> repack_matrix(const NEWMAT::Matrix& A);
  thrust::device_vector<float> repack_vector_of_matrices(const std::vector<NEWMAT::Matrix>& A);
  void field_pointers(const CudaVolume4D& dfield, const float* f[3]) const;
  // The coordinates of the first n listed voxels, with one matrix pair for the volume
  // or one per slice (per_slice).
  void transform_at(const thrust::device_vector<int>& ids, unsigned int n, const thrust::device_vector<float>& dA,
                    const CudaVolume4D& dfield, const thrust::device_vector<float>& dM, bool per_slice);
};

} // namespace DRAVEL

#endif // CudaVolume_coordinates_h
