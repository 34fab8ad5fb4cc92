// One row or column of a displacement field (mm), and the line matrices that the
// least-squares resampler builds from it.
#ifndef sarnet_displacement_vector_h
#define sarnet_displacement_vector_h

#include <algorithm>
#include <cstdint>

#include "lintaro/lintaro.h"
#include "pelvar/volume.h"

namespace SARNET {

class CircularArray
{
public:
  explicit CircularArray(unsigned int n) : _n(n), _v(new double[n]()), _sf(1.0) {}
  // Copies are deep: each array owns its values.
  CircularArray(const CircularArray& o) : _n(o._n), _v(new double[o._n]), _sf(o._sf) { std::copy(o._v, o._v + _n, _v); }
  CircularArray& operator=(const CircularArray& o)
  {
    if (this != &o) {
      double* v = new double[o._n];
      std::copy(o._v, o._v + o._n, v);
      delete[] _v;
      _v = v;
      _n = o._n;
      _sf = o._sf;
    }
    return *this;
  }
  ~CircularArray() { delete[] _v; }
  void SetFromRow(const PELVAR::volume<float>& ima, unsigned int k, unsigned int j) { set_from_row_or_col(ima, k, j, true); }
  void SetFromColumn(const PELVAR::volume<float>& ima, unsigned int k, unsigned int i) { set_from_row_or_col(ima, k, i, false); }
  unsigned int N() const { return _n; }
  double ScaleFactor() const { return _sf; }
  // Element i, indices taken modulo the length (so -1 is the last element).
  double operator[](int i) const;
private:
  // Fills the array from row `index` (along x, row true) or column `index` (along
  // y) of slice k; the line must have exactly N() voxels.
  void set_from_row_or_col(const PELVAR::volume<float>& ima, unsigned int k, unsigned int index, bool row);

  uint32_t _n;
  double* _v;
  double _sf;
};

class DispVec
{
public:
  explicit DispVec(unsigned int n) : _ca(n) {}
  ~DispVec() {}
  void SetFromRow(const PELVAR::volume<float>& ima, int k, int j)
  { _ca.SetFromRow(ima, static_cast<unsigned int>(k), static_cast<unsigned int>(j)); }
  void SetFromColumn(const PELVAR::volume<float>& ima, int k, int i)
  { _ca.SetFromColumn(ima, static_cast<unsigned int>(k), static_cast<unsigned int>(i)); }
  // A line may be resampled when every voxel of it is inside the mask (not 0).
  bool RowIsAlright(const PELVAR::volume<float>& mask, int k, int j) const;
  bool ColumnIsAlright(const PELVAR::volume<float>& mask, int k, int i) const;
  // The n x n matrix K with y = K f: voxel i of the undistorted line f is moved to
  // position i + sf * d_i (d in mm, sf = 1 / voxel size) and shared between the two
  // neighbouring voxels of the observed line y by linear weights, so the signal of
  // a voxel is kept (columns sum to 1) unless it lands outside the line.
  NEWMAT::ReturnMatrix GetK_Matrix(double sf) const;
  // The n x n second-difference matrix S: row i is (1, -2, 1) at i - 1, i, i + 1.
  // With wrap the first and last rows wrap around the line; without, they are the
  // first differences (-1, 1) and (1, -1) at the ends. S'S penalises roughness.
  NEWMAT::ReturnMatrix GetS_Matrix(bool wrap) const;
  const CircularArray& Values() const { return _ca; }
private:
  CircularArray _ca;
};

} // namespace SARNET

#endif
