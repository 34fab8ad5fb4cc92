#define DRAVEL_WRAP_FILE "LSResampler.cpp"

#include "cuda/LSResampler_lines.h"

#include <cmath>

namespace DRAVEL {
namespace LSResamplerLines {

// The rule of GetK_Matrix, entry by entry: voxel i lands at p = i + sf * d_i and is
// shared between the voxels below and above p. There every entry is the one term
// added to a zero, so the value is the term itself.
unsigned int KMatrixEntries(const SARNET::DispVec& dv, double sf, unsigned int row0, unsigned int* pos, float* val)
{
  const SARNET::CircularArray& d = dv.Values();
  const int n = static_cast<int>(d.N());
  const unsigned int un = d.N();
  unsigned int cnt = 0;
  for (int i = 0; i < n; i++) {
    const double p = i + sf * d[i];
    if (!std::isfinite(p)) continue;
    const double fl = std::floor(p);
    const double w = p - fl;
    const double lo = fl;
    if (lo >= 0 && lo < n) {
      pos[cnt] = (row0 + static_cast<unsigned int>(lo)) * un + static_cast<unsigned int>(i);
      val[cnt++] = static_cast<float>(1.0 - w);
    }
    if (lo + 1 >= 0 && lo + 1 < n && w > 0.0) {
      pos[cnt] = (row0 + static_cast<unsigned int>(lo + 1)) * un + static_cast<unsigned int>(i);
      val[cnt++] = static_cast<float>(w);
    }
  }
  return cnt;
}

} // namespace LSResamplerLines
} // namespace DRAVEL
