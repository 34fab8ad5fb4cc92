// Six rigid-body parameters <-> 4x4 matrix in the millimetre frame of a volume.
//
// Parameters p = (tx, ty, tz, rx, ry, rz): translations in mm, then rotations in
// radians about the x, y and z axes. The rotation is R = Rz(rz) * Ry(ry) * Rx(rx)
// (about x first, then y, then z), with
//   Rx(a) = [1 0 0; 0 cos a -sin a; 0 sin a cos a], and likewise for y and z,
// and it turns about the centre c of the volume's millimetre grid,
// c = ((xsize - 1) / 2 * xdim, (ysize - 1) / 2 * ydim, (zsize - 1) / 2 * zdim):
//   A = [R, t + c - R c; 0 0 0 1].
// Matrix2MovePar is the inverse for rx, rz in (-pi, pi] and ry in [-pi/2, pi/2].
#ifndef sarnet_movpar_h
#define sarnet_movpar_h

#include "lintaro/lintaro.h"
#include "pelvar/volume.h"

namespace SARNET {

NEWMAT::ReturnMatrix MovePar2Matrix(const NEWMAT::ColumnVector& p, const PELVAR::volume<float>& vol);
NEWMAT::ReturnMatrix Matrix2MovePar(const NEWMAT::Matrix& M, const PELVAR::volume<float>& vol);

// The same conversions given the grid size and voxel size directly.
NEWMAT::ReturnMatrix MovePar2Matrix(const NEWMAT::ColumnVector& p, const int64_t size[3], const double vxs[3]);
NEWMAT::ReturnMatrix Matrix2MovePar(const NEWMAT::Matrix& M, const int64_t size[3], const double vxs[3]);

} // namespace SARNET

#endif
