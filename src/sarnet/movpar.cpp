/*
 * Both directions share one grid centre: the forward conversion folds c - R c into the translation
 * column and the inverse takes it out again. A matrix must therefore be converted back with the
 * same grid size and voxel size it was built with. The overloads that take a volume only read its
 * grid and pass it on, and arguments of the wrong shape throw before any element is read.
 */
#include "sarnet/movpar.h"

#include <cmath>

#include "sarnet/sarnet_file_io.h"

namespace SARNET {

namespace {

// Voxel 0 lies at 0 mm, so the middle is half the last index: 5 voxels of 2 mm give 4 mm, and an
// axis of one voxel gives 0.
void centre(const int64_t size[3], const double vxs[3], double c[3])
{
  for (int d = 0; d < 3; d++) c[d] = 0.5 * static_cast<double>(size[d] - 1) * vxs[d];
}

void grid_of(const PELVAR::volume<float>& vol, int64_t size[3], double vxs[3])
{
  size[0] = vol.xsize(); size[1] = vol.ysize(); size[2] = vol.zsize();
  vxs[0] = vol.xdim(); vxs[1] = vol.ydim(); vxs[2] = vol.zdim();
}

} // namespace

NEWMAT::ReturnMatrix MovePar2Matrix(const NEWMAT::ColumnVector& p, const int64_t size[3], const double vxs[3])
{
  if (p.Nrows() * p.Ncols() != 6)
    throw SarnetFileIOException("MovePar2Matrix: six rigid-body parameters are needed, got " +
                                std::to_string(p.Nrows() * p.Ncols()));
  const double cx = std::cos(p(4)), sx = std::sin(p(4));
  const double cy = std::cos(p(5)), sy = std::sin(p(5));
  const double cz = std::cos(p(6)), sz = std::sin(p(6));
  // R = Rz * Ry * Rx
  double R[3][3] = {{cy * cz, cz * sx * sy - cx * sz, cx * cz * sy + sx * sz},
                    {cy * sz, cx * cz + sx * sy * sz, cx * sy * sz - cz * sx},
                    {-sy, cy * sx, cx * cy}};
  double c[3];
  centre(size, vxs, c);
  NEWMAT::Matrix A(4, 4);
  for (int r = 0; r < 3; r++) {
    double Rc = 0.0;
    for (int k = 0; k < 3; k++) {
      A(r + 1, k + 1) = R[r][k];
      Rc += R[r][k] * c[k];
    }
    // The centre stays put when the translation is zero. With rz = pi/2 and c = (4, 2, 0), R c is
    // (-2, 4, 0), so this column is (6, -2, 0) and A maps c onto itself.
    A(r + 1, 4) = p(r + 1) + c[r] - Rc;
  }
  A(4, 4) = 1.0;
  return A;
}

NEWMAT::ReturnMatrix Matrix2MovePar(const NEWMAT::Matrix& M, const int64_t size[3], const double vxs[3])
{
  if (M.Nrows() != 4 || M.Ncols() != 4)
    throw SarnetFileIOException("Matrix2MovePar: a 4x4 matrix is needed, got " + std::to_string(M.Nrows()) + "x" +
                                std::to_string(M.Ncols()));
  // R(3,1) = -sin ry; taking ry from atan2 with cos ry = |(R11, R21)| keeps it
  // accurate close to +-pi/2, where asin loses digits.
  const double ry = std::atan2(-M(3, 1), std::hypot(M(1, 1), M(2, 1)));
  // Both arguments carry the factor cos ry, which is not negative here, so it cancels in atan2 and
  // the quadrant is kept. The same holds for rz.
  const double rx = std::atan2(M(3, 2), M(3, 3));
  const double rz = std::atan2(M(2, 1), M(1, 1));
  double c[3];
  centre(size, vxs, c);
  NEWMAT::ColumnVector p(6);
  for (int r = 1; r <= 3; r++) {
    double Rc = 0.0;
    for (int k = 1; k <= 3; k++) Rc += M(r, k) * c[k - 1];
    // Solves the fourth column of MovePar2Matrix for t.
    p(r) = M(r, 4) - c[r - 1] + Rc;
  }
  p(4) = rx;
  p(5) = ry;
  p(6) = rz;
  return p;
}

NEWMAT::ReturnMatrix MovePar2Matrix(const NEWMAT::ColumnVector& p, const PELVAR::volume<float>& vol)
{
  int64_t size[3];
  double vxs[3];
  grid_of(vol, size, vxs);
  return MovePar2Matrix(p, size, vxs);
}

NEWMAT::ReturnMatrix Matrix2MovePar(const NEWMAT::Matrix& M, const PELVAR::volume<float>& vol)
{
  int64_t size[3];
  double vxs[3];
  grid_of(vol, size, vxs);
  return Matrix2MovePar(M, size, vxs);
}

} // namespace SARNET
