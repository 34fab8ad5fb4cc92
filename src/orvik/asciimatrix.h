// Text matrices: one row per line, numbers separated by blanks, tabs or commas.
#ifndef orvik_asciimatrix_h
#define orvik_asciimatrix_h

#include <string>

#include "lintaro/lintaro.h"

namespace ORVIK {

// The number of significant digits written when no precision is asked for.
constexpr int DefaultAsciiMatrixPrecision = 10;

// Reads a text matrix. Blank lines and lines whose first non-blank character is
// '#' are skipped. Throws std::runtime_error naming the file when it cannot be
// opened, holds something that is not a number, has rows of different lengths, or
// holds no numbers at all.
NEWMAT::ReturnMatrix read_ascii_matrix(const std::string& fname);

// Writes mat with one row per line, elements separated by one blank, with
// `precision` significant digits; -1 (or any value below 1) means
// DefaultAsciiMatrixPrecision. Throws std::runtime_error naming the file when it
// cannot be opened or written.
void write_ascii_matrix(const std::string& fname, const NEWMAT::Matrix& mat, int precision = -1);

} // namespace ORVIK

#endif
