// Sampling of a volume at real-valued voxel coordinates: trilinear and cubic
// B-spline interpolation, with partial derivatives along the voxel axes. The
// spline coefficients of a volume are computed once per boundary rule, under the
// volume's spline lock, and then read without locking until a write to the voxels
// clears the volume's atomic valid flag.
#ifndef pelvar_interpolation_h
#define pelvar_interpolation_h

#include <cstdint>
#include <vector>

#include "pelvar/volume.h"

namespace PELVAR {

// The cubic B-spline coefficients of the first 3D volume of a volume, and what
// they were computed for.
struct SplineCoefficients
{
  std::vector<float> coef;
  int64_t xs = 0, ys = 0, zs = 0;
  extrapolation boundary = zeropad;
  const void* data = nullptr;
};

// The coefficients of vol for its current voxels and the boundary rule of the
// extrapolation method (the volume's own in the one-argument form), computing them
// when the cache is stale. Each rule has its own cached set, so threads sampling one
// const volume through different extrapolation settings share it safely; the
// reference stays valid until the voxels change.
template <class T>
const SplineCoefficients& cubic_spline_coefficients(const volume<T>& vol);
template <class T>
const SplineCoefficients& cubic_spline_coefficients(const volume<T>& vol, extrapolation method);

// Cubic B-spline prefilter of a 3D block in place, along x, y and z in turn, with
// the boundary rule of the extrapolation method (periodic, mirror, or the edge
// value repeated for every other method); axes of size 1 are left as they are.
void cubic_spline_deconvolution(float* data, int64_t xs, int64_t ys, int64_t zs, extrapolation bc);

} // namespace PELVAR

#endif
