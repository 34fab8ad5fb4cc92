// The weights the shell-alignment cost gives the voxels of a moved image: the mask
// moved alongside, times 1 where the moved point lies inside the moved image's grid
// (within a small tolerance), else 0. Taken along rows of the target grid, one
// point after another or eight at a time, with the same bits either way.
#ifndef PostDravelCF_weights_h
#define PostDravelCF_weights_h

#include <cstdint>
#include <vector>

#include "pelvar/interpolation.h"
#include "pelvar/pelvar.h"

namespace DRAVEL {

// Where a trilinear sample of a finite mask can be told without reading its eight
// corners. The grid is cut into blocks of B^3 voxels; a block is uniform when every
// corner of every cell starting in it (voxel indices up to one past the block) holds
// one value u. A sample in such a cell, the cell inside the grid (so that no
// extrapolation is involved), is exactly u: the interpolation is a chain of
// a + t (b - a), and b - a is 0. This covers the zeros outside a brain mask, the ones
// inside it and a mask that is one value.
class MaskShortcut
{
public:
  static const int64_t B = 4;  // a power of two: the lanes divide by shifting

  explicit MaskShortcut(const PELVAR::volume<float>& m);

  bool finite() const { return _finite; }
  bool usable() const { return _usable; }

  // True with the sample's value in *v when it is known without interpolating.
  bool known(float x, float y, float z, float* v) const
  {
    if (!_usable) return false;
    // The cell test below, in floats first: far outside the grid (or NaN) the floor
    // would leave the range of an integer.
    if (!(x >= 0.0f && y >= 0.0f && z >= 0.0f && x < static_cast<float>(_nx - 1) &&
          y < static_cast<float>(_ny - 1) && z < static_cast<float>(_nz - 1))) return false;
    const int64_t ix = PELVAR::interp_detail::ifloorf(x), iy = PELVAR::interp_detail::ifloorf(y),
                  iz = PELVAR::interp_detail::ifloorf(z);
    // The cell must lie inside the grid (as the interpolation's own test has it).
    if (!(static_cast<uint64_t>(ix) < static_cast<uint64_t>(_nx - 1) &&
          static_cast<uint64_t>(iy) < static_cast<uint64_t>(_ny - 1) &&
          static_cast<uint64_t>(iz) < static_cast<uint64_t>(_nz - 1))) return false;
    const float u = _value[block(ix, iy, iz)];
    if (u != u) return false;
    *v = u;
    return true;
  }

  int64_t nx() const { return _nx; }
  int64_t ny() const { return _ny; }
  int64_t nz() const { return _nz; }
  int64_t bx() const { return _bx; }
  int64_t by() const { return _by; }
  // By block, x fastest: the block's value, NaN where it is not uniform (a usable mask
  // is finite, so NaN says nothing else).
  const float* values() const { return _value.data(); }

private:
  // All three are known to be >= 0 here: unsigned quotients are plain shifts.
  size_t block(int64_t ix, int64_t iy, int64_t iz) const
  {
    const uint64_t ub = static_cast<uint64_t>(B);
    return static_cast<size_t>(((static_cast<uint64_t>(iz) / ub) * static_cast<uint64_t>(_by) +
                                static_cast<uint64_t>(iy) / ub) * static_cast<uint64_t>(_bx) +
                               static_cast<uint64_t>(ix) / ub);
  }

  int64_t _nx, _ny, _nz, _bx, _by, _bz;
  bool _finite = true, _usable = false;
  std::vector<float> _value;
};

// The weights of points of f's voxel grid (f, the image moved, gives the grid and its
// extrapolation validity; msk is sampled): w = m * (inside ? 1 : 0), with m the
// mask's sample at the point, taken wherever the point lies inside or the mask is not
// finite (a finite value times 0 is 0), and inside meaning within [-tol, n - 1 + tol]
// on every axis whose extrapolation is not valid, compared in double.
class MovedMaskWeights
{
public:
  static constexpr double tol = 1e-8;

  // f, msk and ms must outlive the object and keep their voxels and settings.
  MovedMaskWeights(const PELVAR::volume<float>& f, const PELVAR::volume<float>& msk, const MaskShortcut& ms);

  // The weights of the n points (x[i], y[i], z[i]) into w[i]; eight at a time where the
  // processor has 256-bit lanes and the mask is trilinear. The same bits as row_scalar.
  void row(const float* x, const float* y, const float* z, int64_t n, float* w) const;
  // The same, one point after another.
  void row_scalar(const float* x, const float* y, const float* z, int64_t n, float* w) const;

private:
  float one(float x, float y, float z) const;

  const PELVAR::volume<float>& _msk;
  const MaskShortcut& _ms;
  const PELVAR::volume<float>::extrapparams _ep;
  const PELVAR::TrilinearSampler<float> _mts;
  bool _xv, _yv, _zv, _mtri, _lanes;
  double _xhi, _yhi, _zhi;
  // The float bounds that say the same as the double ones for every float.
  float _xlo_f, _ylo_f, _zlo_f, _xhi_f, _yhi_f, _zhi_f;
};

} // namespace DRAVEL

#endif
