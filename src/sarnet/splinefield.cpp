/*
 * Evaluates the spline at single points or over the whole grid. The constructor checks that the
 * counts fit together and fixes the knot spacing per axis; weights() then turns a position along
 * one axis into a first coefficient index and four weights. Value combines up to 64 coefficients
 * for one point, while Values tabulates the weights and sums one axis at a time. Both clamp
 * through weights(), so they agree at voxel positions up to rounding.
 */
#include "sarnet/splinefield.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace SARNET {

// Even in t and zero from |t| = 2 on. B(0) is 2/3 and both pieces give 1/6 at |t| = 1, so
// neighbouring weights at a knot are 1/6, 2/3, 1/6.
double CubicSplineField::B(double t)
{
  const double a = std::fabs(t);
  if (a < 1.0) return 2.0 / 3.0 - a * a + 0.5 * a * a * a;
  if (a < 2.0) {
    const double b = 2.0 - a;
    return b * b * b / 6.0;
  }
  return 0.0;
}

unsigned int CubicSplineField::NCoef(unsigned int n, unsigned int ksp)
{
  if (n == 0 || ksp == 0) throw std::invalid_argument("CubicSplineField::NCoef: image size and knot spacing must be positive");
  // Rounds (n - 1) / ksp up and adds three. For ksp = 4, 41 voxels give 10 + 3 = 13 and 42 voxels
  // give 11 + 3 = 14; one voxel gives 3.
  return (n - 1 + ksp - 1) / ksp + 3;
}

double CubicSplineField::KnotSpacing(unsigned int n, unsigned int c)
{
  // A one-voxel axis has c = 3, which would make the divisor below zero. For longer axes c must
  // exceed 3, as the constructor checks before it calls this.
  if (n <= 1) return 1.0;
  return static_cast<double>(n - 1) / static_cast<double>(c - 3);
}

CubicSplineField::CubicSplineField(const std::array<unsigned int, 3>& isz, const std::array<unsigned int, 3>& csz,
                                   const std::vector<float>& coefs)
  : _isz(isz), _csz(csz), _coef(coefs)
{
  for (unsigned int d = 0; d < 3; d++) {
    if (isz[d] == 0) throw std::invalid_argument("CubicSplineField: empty image grid");
    // One voxel needs exactly three coefficients, more voxels at least four.
    if ((isz[d] == 1 && csz[d] != 3) || (isz[d] > 1 && csz[d] < 4))
      throw std::invalid_argument("CubicSplineField: " + std::to_string(csz[d]) + " coefficients cannot span " +
                                  std::to_string(isz[d]) + " voxels along axis " + std::to_string(d + 1));
    _ksp[d] = KnotSpacing(isz[d], csz[d]);
  }
  if (static_cast<size_t>(csz[0]) * csz[1] * csz[2] != _coef.size())
    throw std::invalid_argument("CubicSplineField: coefficient count does not match the coefficient grid");
}

CubicSplineField::Weights CubicSplineField::weights(unsigned int d, double x) const
{
  const double xmax = static_cast<double>(_isz[d] - 1);
  if (!(x > 0.0)) x = 0.0;  // NaN clamps to 0 as well
  if (x > xmax) x = xmax;
  const double u = x / _ksp[d] + 1.0;
  Weights w;
  // With 41 voxels and 13 coefficients the spacing is 4, so x = 10 gives u = 3.5, first = 2 and
  // weights of about 0.021, 0.479, 0.479, 0.021. At the last voxel u = 11 and first = 10, so the
  // fourth index, 13, is past the end, but its weight is B(-2) = 0.
  w.first = static_cast<int>(std::floor(u)) - 1;
  for (int j = 0; j < 4; j++) w.w[j] = B(u - (w.first + j));
  return w;
}

double CubicSplineField::Value(double x, double y, double z) const
{
  const Weights wx = weights(0, x), wy = weights(1, y), wz = weights(2, z);
  const int cx = static_cast<int>(_csz[0]), cy = static_cast<int>(_csz[1]), cz = static_cast<int>(_csz[2]);
  double sum = 0.0;
  for (int k = 0; k < 4; k++) {
    const int iz = wz.first + k;
    // Skips the index past the end that arises at the last voxel, and planes that add nothing.
    if (iz < 0 || iz >= cz || wz.w[k] == 0.0) continue;
    for (int j = 0; j < 4; j++) {
      const int iy = wy.first + j;
      if (iy < 0 || iy >= cy || wy.w[j] == 0.0) continue;
      double row = 0.0;
      for (int i = 0; i < 4; i++) {
        const int ix = wx.first + i;
        if (ix < 0 || ix >= cx) continue;
        row += wx.w[i] * _coef[(static_cast<size_t>(iz) * cy + iy) * cx + ix];
      }
      sum += wz.w[k] * wy.w[j] * row;
    }
  }
  return sum;
}

std::vector<float> CubicSplineField::Values() const
{
  // The weights depend on one coordinate each, so they are found once per axis.
  std::array<std::vector<Weights>, 3> w;
  // Stepping through whole voxels keeps every position inside the clamping range.
  for (unsigned int d = 0; d < 3; d++)
    for (unsigned int i = 0; i < _isz[d]; i++) w[d].push_back(weights(d, i));
  const int cx = static_cast<int>(_csz[0]), cy = static_cast<int>(_csz[1]), cz = static_cast<int>(_csz[2]);
  std::vector<float> out(static_cast<size_t>(_isz[0]) * _isz[1] * _isz[2]);
  std::vector<double> plane(static_cast<size_t>(cx) * cy);  // coefficients summed over z
  std::vector<double> row(static_cast<size_t>(cx));          // and then over y
  size_t n = 0;
  // The z sum is done once per slice and the y sum once per line, leaving four products for each
  // voxel.
  for (unsigned int z = 0; z < _isz[2]; z++) {
    std::fill(plane.begin(), plane.end(), 0.0);
    for (int k = 0; k < 4; k++) {
      const int iz = w[2][z].first + k;
      if (iz < 0 || iz >= cz || w[2][z].w[k] == 0.0) continue;
      for (size_t i = 0; i < plane.size(); i++) plane[i] += w[2][z].w[k] * _coef[static_cast<size_t>(iz) * plane.size() + i];
    }
    for (unsigned int y = 0; y < _isz[1]; y++) {
      std::fill(row.begin(), row.end(), 0.0);
      for (int j = 0; j < 4; j++) {
        const int iy = w[1][y].first + j;
        if (iy < 0 || iy >= cy || w[1][y].w[j] == 0.0) continue;
        for (int i = 0; i < cx; i++) row[i] += w[1][y].w[j] * plane[static_cast<size_t>(iy) * cx + i];
      }
      for (unsigned int x = 0; x < _isz[0]; x++) {
        double v = 0.0;
        for (int i = 0; i < 4; i++) {
          const int ix = w[0][x].first + i;
          if (ix >= 0 && ix < cx) v += w[0][x].w[i] * row[ix];
        }
        // Sums run in double and are narrowed only here.
        out[n++] = static_cast<float>(v);
      }
    }
  }
  return out;
}

} // namespace SARNET
