// A smooth analytic "head" sampled on a voxel grid, in two contrasts of one object:
// b0-like (bright fluid, mid-grey tissue) and diffusion-like (dark fluid, structured
// tissue), optionally seen through a rigid movement, for registration tests.
#ifndef DRAVEL_TESTS_COMMON_ANALYTIC_HEAD_H
#define DRAVEL_TESTS_COMMON_ANALYTIC_HEAD_H

#include <cmath>
#include <cstdint>

#include "lintaro/lintaro.h"
#include "pelvar/pelvar.h"
#include "sarnet/movpar.h"

namespace analytic_head {

// Smooth step from 1 inside to 0 outside a unit "radius".
inline double inside(double r2) { return 0.5 * (1.0 - std::tanh(6.0 * (std::sqrt(r2) - 1.0))); }

// Intensity at millimetre position (x, y, z) relative to the head's centre.
inline double value(double x, double y, double z, bool dwi)
{
  const double head = inside((x * x) / (26.0 * 26.0) + (y * y) / (30.0 * 30.0) + (z * z) / (20.0 * 20.0));
  const double fluid = inside(((x - 4.0) * (x - 4.0) + (y + 3.0) * (y + 3.0)) / 64.0 + (z * z) / 144.0);
  const double blob1 = std::exp(-((x + 10) * (x + 10) + (y - 8) * (y - 8) + (z - 5) * (z - 5)) / 40.0);
  const double blob2 = std::exp(-((x - 12) * (x - 12) + (y - 12) * (y - 12) + (z + 6) * (z + 6)) / 30.0);
  const double ripple = 0.15 * std::sin(x / 4.0) * std::cos(y / 5.0) * std::sin(z / 3.0 + 0.5);
  if (!dwi) return 1000.0 * head * (0.6 + ripple + 0.8 * fluid + 0.3 * blob1 + 0.2 * blob2);
  return 400.0 * head * (0.7 - 0.6 * fluid + 0.9 * blob1 - 0.4 * blob2 + 2.0 * ripple);
}

// The object on an nx x ny x nz grid of voxel size vx, centred on the grid centre. With
// the movement p (x, y, z translation in mm, rotations in radians) the voxel at
// millimetre position y shows the object at A(p) y: moving the image by A(p) (sampling
// it at A(p)^-1) gives back the unmoved object.
inline PELVAR::volume<float> make(int64_t nx, int64_t ny, int64_t nz, float vx, bool dwi,
                                  const NEWMAT::ColumnVector* p = nullptr)
{
  PELVAR::volume<float> v(nx, ny, nz);
  v.setdims(vx, vx, vx);
  NEWMAT::Matrix A = NEWMAT::IdentityMatrix(4);
  if (p != nullptr) A = SARNET::MovePar2Matrix(*p, v);
  const double c[3] = {0.5 * (nx - 1) * vx, 0.5 * (ny - 1) * vx, 0.5 * (nz - 1) * vx};
  float* d = v.nsfbegin();
  for (int64_t k = 0; k < nz; k++)
    for (int64_t j = 0; j < ny; j++)
      for (int64_t i = 0; i < nx; i++) {
        const double q[3] = {i * vx, j * vx, k * vx};
        double w[3];
        for (int r = 0; r < 3; r++)
          w[r] = A(r + 1, 1) * q[0] + A(r + 1, 2) * q[1] + A(r + 1, 3) * q[2] + A(r + 1, 4) - c[r];
        *d++ = static_cast<float>(value(w[0], w[1], w[2], dwi));
      }
  return v;
}

// 1 within the head (slightly enlarged), 0 outside.
inline PELVAR::volume<float> brain_mask(int64_t nx, int64_t ny, int64_t nz, float vx)
{
  PELVAR::volume<float> m(nx, ny, nz);
  m.setdims(vx, vx, vx);
  const double c[3] = {0.5 * (nx - 1) * vx, 0.5 * (ny - 1) * vx, 0.5 * (nz - 1) * vx};
  for (int64_t k = 0; k < nz; k++)
    for (int64_t j = 0; j < ny; j++)
      for (int64_t i = 0; i < nx; i++) {
        const double x = i * vx - c[0], y = j * vx - c[1], z = k * vx - c[2];
        m(i, j, k) = (x * x) / (30.0 * 30.0) + (y * y) / (34.0 * 34.0) + (z * z) / (24.0 * 24.0) <= 1.0 ? 1.0f : 0.0f;
      }
  return m;
}

inline NEWMAT::ColumnVector movement(double tx, double ty, double tz, double rx_deg, double ry_deg, double rz_deg)
{
  NEWMAT::ColumnVector p(6);
  const double d2r = 3.141592653589793 / 180.0;
  p(1) = tx; p(2) = ty; p(3) = tz; p(4) = rx_deg * d2r; p(5) = ry_deg * d2r; p(6) = rz_deg * d2r;
  return p;
}

} // namespace analytic_head

#endif
