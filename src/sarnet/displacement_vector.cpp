/*
 * Loads one line of a displacement volume, tests whether a line lies within a mask, and turns the
 * loaded values into matrices for least squares. The displacements must be set before GetK_Matrix
 * is called, whereas GetS_Matrix depends only on the line length. Array and voxel indices start at
 * 0, matrix indices at 1, hence the + 1 offsets.
 */
#include "sarnet/displacement_vector.h"

#include <cmath>
#include <string>

#include "sarnet/sarnet_file_io.h"

namespace SARNET {

double CircularArray::operator[](int i) const
{
  // The signed copy matters: with an unsigned length, i = -1 would wrap to a huge number before
  // the remainder. For n = 5, -1 % 5 is -1, and adding 5 gives element 4.
  const int n = static_cast<int>(_n);
  if (n == 0) throw SarnetFileIOException("CircularArray::operator[]: empty array");
  int j = i % n;
  if (j < 0) j += n;
  return _v[j];
}

void CircularArray::set_from_row_or_col(const PELVAR::volume<float>& ima, unsigned int k, unsigned int index, bool row)
{
  const int64_t len = row ? ima.xsize() : ima.ysize();
  const int64_t across = row ? ima.ysize() : ima.xsize();
  // A negative index that DispVec has cast to unsigned is huge by now, so it fails here too.
  if (len != static_cast<int64_t>(_n) || static_cast<int64_t>(index) >= across || static_cast<int64_t>(k) >= ima.zsize())
    throw SarnetFileIOException(std::string("CircularArray::set_from_row_or_col: ") + (row ? "row " : "column ") +
                                std::to_string(index) + " of slice " + std::to_string(k) +
                                " does not fit an array of " + std::to_string(_n) + " elements");
  for (int64_t i = 0; i < len; i++) _v[i] = row ? ima.value(i, index, k) : ima.value(index, i, k);
}

namespace {

// An out-of-range line counts as not inside instead of raising an error.
bool line_inside(const PELVAR::volume<float>& mask, int k, int index, bool row)
{
  if (k < 0 || index < 0 || k >= mask.zsize() || index >= (row ? mask.ysize() : mask.xsize())) return false;
  const int64_t len = row ? mask.xsize() : mask.ysize();
  for (int64_t i = 0; i < len; i++)
    if ((row ? mask.value(i, index, k) : mask.value(index, i, k)) == 0.0f) return false;
  return true;
}

} // namespace

bool DispVec::RowIsAlright(const PELVAR::volume<float>& mask, int k, int j) const { return line_inside(mask, k, j, true); }
bool DispVec::ColumnIsAlright(const PELVAR::volume<float>& mask, int k, int i) const { return line_inside(mask, k, i, false); }

NEWMAT::ReturnMatrix DispVec::GetK_Matrix(double sf) const
{
  const int n = static_cast<int>(_ca.N());
  NEWMAT::Matrix K(n, n);
  for (int i = 0; i < n; i++) {
    // Example: d = 2.5 mm, sf = 0.5 and i = 3 give p = 4.25, so column 4 gets 0.75 in row 5 and
    // 0.25 in row 6.
    const double p = i + sf * _ca[i];
    if (!std::isfinite(p)) continue;
    const double fl = std::floor(p);
    const double w = p - fl;
    const double lo = fl;
    // The range is tested on doubles, before the cast, because a far-off position may not fit an
    // int. Each neighbour is tested separately: p = -0.25 loses its share at -1 but still puts
    // 0.75 into voxel 0.
    if (lo >= 0 && lo < n) K(static_cast<int>(lo) + 1, i + 1) += 1.0 - w;
    if (lo + 1 >= 0 && lo + 1 < n && w > 0.0) K(static_cast<int>(lo) + 2, i + 1) += w;
  }
  return K;
}

NEWMAT::ReturnMatrix DispVec::GetS_Matrix(bool wrap) const
{
  const int n = static_cast<int>(_ca.N());
  NEWMAT::Matrix S(n, n);
  if (n < 2) return S;  // a line of one voxel has no roughness
  for (int i = 0; i < n; i++) {
    if (!wrap && (i == 0 || i == n - 1)) {
      const int o = i == 0 ? 1 : n - 2;
      S(i + 1, i + 1) = -1.0;
      S(i + 1, o + 1) = 1.0;
      continue;
    }
    // With n = 2 both neighbours are the same voxel.
    S(i + 1, (i + n - 1) % n + 1) += 1.0;
    // Adding rather than assigning lets coinciding neighbours sum up: for n = 2 the first row
    // becomes (-2, 2).
    S(i + 1, i + 1) += -2.0;
    S(i + 1, (i + 1) % n + 1) += 1.0;
  }
  return S;
}

} // namespace SARNET
