// A cubic B-spline field over a voxel grid, as stored in a field-coefficient file.
//
// Along an axis of n voxels with c coefficients, coefficient i (0-based) sits at
// voxel position (i - 1) * s with s = (n - 1) / (c - 3): the knots are spread evenly
// so that the first and the last voxel lie on a knot, and one extra knot lies
// beyond each end. The grid is therefore symmetric: reversing an axis of the
// coefficients reverses the field along that axis. An axis of one voxel has c = 3
// (and s is taken as 1). The field at voxel position x is
//   sum_i coef_i * B(x / s + 1 - i),
// B being the centred cubic B-spline. Positions are clamped to [0, n - 1].
#ifndef sarnet_splinefield_h
#define sarnet_splinefield_h

#include <array>
#include <vector>

namespace SARNET {

class CubicSplineField
{
public:
  // Grid size isz (voxels), coefficient counts csz and the coefficients, x fastest.
  CubicSplineField(const std::array<unsigned int, 3>& isz, const std::array<unsigned int, 3>& csz,
                   const std::vector<float>& coefs);
  // The coefficient count for n voxels and a knot spacing of at most ksp voxels.
  static unsigned int NCoef(unsigned int n, unsigned int ksp);
  // The knot spacing (voxels) along axis d (0, 1, 2) that n voxels and c coefficients give.
  static double KnotSpacing(unsigned int n, unsigned int c);
  const std::array<unsigned int, 3>& ImageSize() const { return _isz; }
  const std::array<unsigned int, 3>& CoefSize() const { return _csz; }
  double KnotSpacing(unsigned int d) const { return _ksp[d]; }
  // Field at a voxel position (x, y, z), clamped to the grid.
  double Value(double x, double y, double z) const;
  // Field at every voxel, x fastest.
  std::vector<float> Values() const;
  // The centred cubic B-spline.
  static double B(double t);

private:
  struct Weights {
    int first;            // index of the first of four coefficients
    std::array<double, 4> w;
  };
  Weights weights(unsigned int d, double x) const;

  std::array<unsigned int, 3> _isz;
  std::array<unsigned int, 3> _csz;
  std::array<double, 3> _ksp;
  std::vector<float> _coef;
};

} // namespace SARNET

#endif
