// The coordinates belong with the helper classes: wrapped messages name that header.
#define DRAVEL_WRAP_FILE "DravelHelperClasses.h"

#include "ImageCoordinates.h"

#include <algorithm>
#include <string>

#include "DravelException.h"

namespace DRAVEL {

namespace {
// The first three rows of a 4x4 matrix in single precision, row by row.
void affine_coefficients(const NEWMAT::Matrix& M, float m[12])
{
  // NEWMAT elements are counted from 1, so m[4 * r + c] takes M(r + 1, c + 1): m[7], for instance,
  // is M(2, 4), the shift along y.
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 4; c++) m[4 * r + c] = static_cast<float>(M(r + 1, c + 1));
}
} // namespace

ImageCoordinates::ImageCoordinates(unsigned int xn, unsigned int yn, unsigned int zn) try
  : _xn(xn), _yn(yn), _zn(zn), _x(new float[xn * yn * zn]), _y(new float[xn * yn * zn]), _z(new float[xn * yn * zn])
{
  init_grid();
} DRAVEL_CATCH("DRAVEL::ImageCoordinates::ImageCoordinates(unsigned int, unsigned int, unsigned int)")

ImageCoordinates::ImageCoordinates(const PELVAR::volume<float>& ima) try
  : ImageCoordinates(static_cast<unsigned int>(ima.xsize()), static_cast<unsigned int>(ima.ysize()),
                     static_cast<unsigned int>(ima.zsize()))
{
} DRAVEL_CATCH("DRAVEL::ImageCoordinates::ImageCoordinates(const PELVAR::volume<float> &)")

ImageCoordinates::ImageCoordinates(const ImageCoordinates& inp) try
  : _xn(inp._xn), _yn(inp._yn), _zn(inp._zn), _x(new float[inp.N()]), _y(new float[inp.N()]), _z(new float[inp.N()])
{
  // N() is usable here because the initialiser list has already set the three sizes. The points
  // are copied, so moving them in one object leaves the other alone.
  std::copy(inp._x.get(), inp._x.get() + N(), _x.get());
  std::copy(inp._y.get(), inp._y.get() + N(), _y.get());
  std::copy(inp._z.get(), inp._z.get() + N(), _z.get());
} DRAVEL_CATCH("DRAVEL::ImageCoordinates::ImageCoordinates(const DRAVEL::ImageCoordinates &)")

ImageCoordinates& ImageCoordinates::operator=(const ImageCoordinates& rhs)
{
  if (this != &rhs) {
    // The copy is complete before this object changes, so a failed allocation leaves the old
    // points in place. The move then takes over the new arrays and frees the old ones.
    ImageCoordinates tmp(rhs);
    *this = std::move(tmp);
  }
  return *this;
}

void ImageCoordinates::init_grid()
{
  // p runs with x fastest, so voxel (i, j, k) lies at i + _xn * (j + _yn * k). On a 4x3x2 grid,
  // (1, 2, 1) is point 1 + 4 * 5 = 21. slstart and slend depend on this order, which keeps each
  // slice contiguous.
  unsigned int p = 0;
  for (unsigned int k = 0; k < _zn; k++) {
    for (unsigned int j = 0; j < _yn; j++) {
      for (unsigned int i = 0; i < _xn; i++, p++) {
        _x[p] = static_cast<float>(i);
        _y[p] = static_cast<float>(j);
        _z[p] = static_cast<float>(k);
      }
    }
  }
}

// Works in place on the half-open range [first, last); equal bounds move nothing.
void ImageCoordinates::transform_range(const float m[12], unsigned int first, unsigned int last)
{
  float* xp = _x.get() + first;
  float* yp = _y.get() + first;
  float* zp = _z.get() + first;
  for (unsigned int i = first; i < last; i++, xp++, yp++, zp++) {
    // The old coordinates are saved first because each of the three rows needs all of them, while
    // the first assignment already overwrites x.
    const float ox = *xp, oy = *yp, oz = *zp;
    *xp = m[0] * ox + m[1] * oy + m[2] * oz + m[3];
    *yp = m[4] * ox + m[5] * oy + m[6] * oz + m[7];
    *zp = m[8] * ox + m[9] * oy + m[10] * oz + m[11];
  }
}

void ImageCoordinates::Transform(const NEWMAT::Matrix& M) try
{
  // The size is checked before the coefficients are read, since they are taken up to M(3, 4).
  if (M.Nrows() != 4 || M.Ncols() != 4) throw DravelException("ImageCoordinates::Transform: Matrix M must be 4x4");
  float m[12];
  affine_coefficients(M, m);
  transform_range(m, 0, N());
} DRAVEL_CATCH("void DRAVEL::ImageCoordinates::Transform(const NEWMAT::Matrix &)")

void ImageCoordinates::Transform(const std::vector<NEWMAT::Matrix>& M,
                                 const std::vector<std::vector<unsigned int>>& grps) try
{
  if (M.size() != grps.size()) throw DravelException("ImageCoordinates::Transform: Mismatch between M and grps");
  for (size_t g = 0; g < M.size(); g++) {
    if (M[g].Nrows() != 4 || M[g].Ncols() != 4) throw DravelException("ImageCoordinates::Transform: All Matrices M must be 4x4");
    // Groups are applied in order, and a slice listed twice is moved twice, the second time from
    // its already moved position.
    const std::vector<unsigned int> slices = grps[g];
    // A slice beyond the grid would move points of memory the object does not own.
    for (unsigned int sl : slices) {
      if (sl >= _zn) throw DravelException("ImageCoordinates::Transform: Slice index out of range");
    }
    float m[12];
    affine_coefficients(M[g], m);
    // The whole group has passed the range check before its first point moves. With 4x3 voxels in
    // a slice, slice 2 covers points 24 up to but not including 36.
    for (unsigned int sl : slices) transform_range(m, slstart(sl), slend(sl));
  }
} DRAVEL_CATCH("void DRAVEL::ImageCoordinates::Transform(const std::vector<NEWMAT::Matrix> &, const std::vector<std::vector<unsigned int>> &)")

ImageCoordinates& ImageCoordinates::operator-=(const ImageCoordinates& rhs) try
{
  // Each dimension is compared, not just N(): a 2x3x4 and a 4x3x2 grid both hold 24 points but
  // order them differently.
  if (_xn != rhs._xn || _yn != rhs._yn || _zn != rhs._zn) throw DravelException("ImageCoordinates::operator-= size mismatch");
  const unsigned int n = N();
  for (unsigned int i = 0; i < n; i++) {
    _x[i] -= rhs._x[i];
    _y[i] -= rhs._y[i];
    _z[i] -= rhs._z[i];
  }
  return *this;
} DRAVEL_CATCH("DRAVEL::ImageCoordinates &DRAVEL::ImageCoordinates::operator-=(const DRAVEL::ImageCoordinates &)")

ImageCoordinates ImageCoordinates::operator-(const ImageCoordinates& rhs) const try
{
  ImageCoordinates rval(*this);
  rval -= rhs;
  return rval;
} DRAVEL_CATCH("DRAVEL::ImageCoordinates DRAVEL::ImageCoordinates::operator-(const DRAVEL::ImageCoordinates &) const")

PELVAR::volume<float> ImageCoordinates::operator*(const PELVAR::volume<float>& vol) const try
{
  if (vol.xsize() != static_cast<int64_t>(_xn) || vol.ysize() != static_cast<int64_t>(_yn) ||
      vol.zsize() != static_cast<int64_t>(_zn) || vol.tsize() != 3) {
    throw DravelException("ImageCoordinates::operator* size mismatch");
  }
  // The result starts as a copy of the first volume, which gives it one volume of the right size;
  // the loop then overwrites each voxel.
  PELVAR::volume<float> ovol(vol[0], PELVAR::fullcopy);
  const float* g0 = vol.fbegin(0);
  const float* g1 = vol.fbegin(1);
  const float* g2 = vol.fbegin(2);
  float* op = ovol.nsfbegin();
  const unsigned int n = N();
  // Point (1, 2, 3) with values (0.5, 0, 1) gives 0.5 + 0 + 3 = 3.5.
  for (unsigned int p = 0; p < n; p++) op[p] = _x[p] * g0[p] + _y[p] * g1[p] + _z[p] * g2[p];
  return ovol;
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ImageCoordinates::operator*(const PELVAR::volume<float> &) const")

} // namespace DRAVEL
