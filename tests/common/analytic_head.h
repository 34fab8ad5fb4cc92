// An analytic "head" sampled on a voxel grid, in two contrasts of one object: b0-like
// (bright fluid, grey brighter than white) and diffusion-like (dark fluid, white
// brighter than grey), optionally seen through a rigid movement, for registration
// tests. The object is made of tissue classes with boundaries about 2.5 mm wide, a
// folded inner boundary and a few small structures, so that mutual information pins a
// rotation down to a few hundredths of a degree on grids of about 1.5 mm voxels.
#ifndef DRAVEL_TESTS_COMMON_ANALYTIC_HEAD_H
#define DRAVEL_TESTS_COMMON_ANALYTIC_HEAD_H

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "lintaro/lintaro.h"
#include "pelvar/pelvar.h"
#include "sarnet/movpar.h"

namespace analytic_head {

// Smooth step from 1 where d < 0 to 0 where d > 0 (d in mm), about 2.5 mm wide.
inline double edge(double d) { return 0.5 * (1.0 - std::tanh(d / 2.5)); }

// Intensity at millimetre position (x, y, z) relative to the head's centre.
inline double value(double x, double y, double z, bool dwi)
{
  // Normalised radius of the head (semi-axes 26, 30, 20 mm); the scale 24 turns it
  // into roughly millimetres near the surface.
  const double r = std::sqrt(x * x / (26.0 * 26.0) + y * y / (30.0 * 30.0) + z * z / (20.0 * 20.0));
  const double head = edge((r - 1.0) * 24.0);
  const double fold = 0.72 + 0.07 * std::sin(x / 3.0 + 0.4) * std::sin(y / 4.0) * std::sin(z / 3.5 + 1.0);
  const double white = edge((r - fold) * 24.0);
  const double v1 = std::sqrt((x - 7) * (x - 7) / 16.0 + (y + 2) * (y + 2) / 100.0 + (z - 2) * (z - 2) / 25.0);
  const double v2 = std::sqrt((x + 6) * (x + 6) / 16.0 + (y + 4) * (y + 4) / 81.0 + (z - 3) * (z - 3) / 25.0);
  const double fluid = std::max(edge((v1 - 1.0) * 4.0), edge((v2 - 1.0) * 4.0));
  const double b1 = std::sqrt((x + 12) * (x + 12) + (y - 10) * (y - 10) + (z + 5) * (z + 5));
  const double b2 = std::sqrt((x - 13) * (x - 13) + (y - 14) * (y - 14) + (z - 6) * (z - 6));
  const double blob = std::max(edge(b1 - 3.5), edge(b2 - 2.5));
  // Grey, white, fluid and blob intensities of the two contrasts.
  const double g = dwi ? 420.0 : 700.0, w = dwi ? 640.0 : 520.0, f = dwi ? 60.0 : 1400.0, b = dwi ? 250.0 : 950.0;
  const double tissue = (1.0 - fluid) * ((1.0 - white) * g + white * w) + fluid * f;
  return head * ((1.0 - blob) * tissue + blob * b);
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
