// Moore-Penrose pseudo-inverse of a dense matrix.
#ifndef orvik_pinv_h
#define orvik_pinv_h

#include "lintaro/lintaro.h"

namespace ORVIK {

// The pseudo-inverse (columns x rows) by the singular value decomposition; singular
// values below the default tolerance (max(rows, columns) * largest value * machine
// epsilon) count as zero. Throws std::runtime_error when the decomposition fails.
NEWMAT::ReturnMatrix pinv(const NEWMAT::Matrix& mat);

} // namespace ORVIK

#endif
