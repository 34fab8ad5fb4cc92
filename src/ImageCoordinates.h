// Per-voxel coordinates of a 3D grid: one (x, y, z) point per voxel, x varying
// first, held as three contiguous single-precision arrays in voxel units.
#ifndef ImageCoordinates_h
#define ImageCoordinates_h

#include <memory>
#include <vector>

#include "lintaro/lintaro.h"
#include "pelvar/pelvar.h"

namespace DRAVEL {

class ImageCoordinates
{
public:
  ImageCoordinates(unsigned int xn, unsigned int yn, unsigned int zn);
  explicit ImageCoordinates(const PELVAR::volume<float>& ima);
  ImageCoordinates(const ImageCoordinates& inp);
  ImageCoordinates(ImageCoordinates&& inp) noexcept = default;
  ~ImageCoordinates() = default;
  // Each object stays the sole owner of its arrays.
  ImageCoordinates& operator=(const ImageCoordinates& rhs);
  ImageCoordinates& operator=(ImageCoordinates&& rhs) noexcept = default;

  unsigned int N() const { return _xn * _yn * _zn; }
  unsigned int NX() const { return _xn; }
  unsigned int NY() const { return _yn; }
  unsigned int NZ() const { return _zn; }
  const float& x(unsigned int i) const { return _x[i]; }
  const float& y(unsigned int i) const { return _y[i]; }
  const float& z(unsigned int i) const { return _z[i]; }
  float& x(unsigned int i) { return _x[i]; }
  // The three arrays, N() points each, for loops over every point.
  const float* xbegin() const { return _x.get(); }
  const float* ybegin() const { return _y.get(); }
  const float* zbegin() const { return _z.get(); }
  float& y(unsigned int i) { return _y[i]; }
  float& z(unsigned int i) { return _z[i]; }
  // Inside the closed box [0, n-1] along every axis; a NaN is outside.
  bool IsInBounds(unsigned int i) const
  {
    return _x[i] >= 0.0f && _x[i] <= static_cast<float>(_xn - 1) && _y[i] >= 0.0f &&
           _y[i] <= static_cast<float>(_yn - 1) && _z[i] >= 0.0f && _z[i] <= static_cast<float>(_zn - 1);
  }

  // Moves every point by the affine M (its fourth row is not read).
  void Transform(const NEWMAT::Matrix& M);
  // Moves the points of the slices listed in grps[g] by M[g], for every group g.
  void Transform(const std::vector<NEWMAT::Matrix>& M, const std::vector<std::vector<unsigned int>>& grps);

  ImageCoordinates& operator-=(const ImageCoordinates& rhs);
  ImageCoordinates operator-(const ImageCoordinates& rhs) const;
  // Voxel by voxel x*vol[0] + y*vol[1] + z*vol[2] for a three-volume image on this grid.
  PELVAR::volume<float> operator*(const PELVAR::volume<float>& vol) const;

private:
  unsigned int _xn;
  unsigned int _yn;
  unsigned int _zn;
  std::unique_ptr<float[]> _x;
  std::unique_ptr<float[]> _y;
  std::unique_ptr<float[]> _z;

  unsigned int slstart(unsigned int sl) const { return sl * _xn * _yn; }
  unsigned int slend(unsigned int sl) const { return (sl + 1) * _xn * _yn; }
  void init_grid();
  void transform_range(const float m[12], unsigned int first, unsigned int last);
};

} // namespace DRAVEL

#endif
