// The line matrices of dravel_gpu's least-squares resampler as lists of their entries:
// a K matrix has at most two entries a column, so the resampler moves these lists to
// the device instead of 2n x n mostly-zero floats a line.
#ifndef cuda_LSResampler_lines_h
#define cuda_LSResampler_lines_h

#include "sarnet/displacement_vector.h"

namespace DRAVEL {
namespace LSResamplerLines {

// The entries of dv.GetK_Matrix(sf) (n x n, n = dv.Values().N()) as a row-by-row float
// copy of it holds them, placed at rows row0.. of a matrix of n columns: entry (r, c)
// gets offset (row0 + r) * n + c in pos and its float in val. Every entry that such a
// copy writes other than by leaving a zero is listed, each once; at most 2n of them.
// Returns how many were written.
unsigned int KMatrixEntries(const SARNET::DispVec& dv, double sf, unsigned int row0, unsigned int* pos, float* val);

} // namespace LSResamplerLines
} // namespace DRAVEL

#endif
