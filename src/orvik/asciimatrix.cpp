/*
 * Converts between text files and NEWMAT matrices. Reading loads the whole text, splits each line
 * into tokens and collects the checked numbers in one flat vector; the matrix is built only at the
 * end, when the number of rows is known. Writing formats the elements inside a callback given to
 * WriteTextFileAtomically. Failures in the file helpers are rethrown as std::runtime_error with
 * the function's name in front.
 */
#include "orvik/asciimatrix.h"

#include "utils/textinput.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "utils/atomic_file.h"

namespace {

// The carriage return is included because getline leaves it at the end of lines from CRLF files.
// Runs of separators count as one, so "1,,2" holds two values, not three.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\f' || c == '\v'; }

// The token as it can be shown in a message: control bytes (a NUL would cut the
// message short) are shown as '?'.
std::string printable(const std::string& tok)
{
  std::string s = tok;
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return s;
}

// Looks at characters only, not at their order; strtod has already accepted the token's form.
// "1e5" passes, while "inf" and "0x10" fail on their letters.
bool is_decimal(const std::string& tok)
{
  for (char c : tok)
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) return false;
  return true;
}

} // namespace

NEWMAT::ReturnMatrix ORVIK::read_ascii_matrix(const std::string& fname)
{
  std::string text;
  try {
    text = Utilities::read_text_input(fname);
  } catch (const Utilities::TextInputError& e) {
    if (e.kind == Utilities::TextInputError::CannotOpen)
      throw std::runtime_error("read_ascii_matrix: unable to open file " + fname);
    throw std::runtime_error(std::string("read_ascii_matrix: ") + e.what());
  }
  std::istringstream in(text);

  std::vector<double> values;  // row by row
  size_t ncols = 0, nrows = 0;
  std::string line;
  unsigned long lineno = 0;
  while (std::getline(in, line)) {
    lineno++;
    size_t p = 0;
    while (p < line.size() && is_separator(line[p])) p++;
    // A '#' starts a comment only at the head of a line; in "1 2 # x" it becomes a token and is
    // refused as not a number.
    if (p == line.size() || line[p] == '#') continue;
    size_t n = 0;
    while (p < line.size()) {
      size_t e = p;
      while (e < line.size() && !is_separator(line[e])) e++;
      const std::string tok = line.substr(p, e - p);
      char* end = nullptr;
      // strtod sets errno on a range error but never clears it, so an old ERANGE could be blamed
      // on this token. Underflow may set it too, but only infinite results are refused: 1e999
      // throws, 1e-400 does not.
      errno = 0;
      const double v = std::strtod(tok.c_str(), &end);
      // The whole token must be read: a NUL byte inside it (a binary file given by
      // mistake) would otherwise end the number early and hide the rest.
      if (end == tok.c_str() || end != tok.c_str() + tok.size())
        throw std::runtime_error("read_ascii_matrix: \"" + printable(tok) + "\" is not a number, line " +
                                 std::to_string(lineno) + " of file " + fname);
      // Values beyond the range of double are refused rather than silently clamped.
      if (errno == ERANGE && (v == HUGE_VAL || v == -HUGE_VAL))
        throw std::runtime_error("read_ascii_matrix: \"" + tok + "\" is out of range, line " +
                                 std::to_string(lineno) + " of file " + fname);
      // Only finite decimals: strtod also reads nan, inf and hexadecimal floats.
      if (!is_decimal(tok))
        throw std::runtime_error("read_ascii_matrix: \"" + printable(tok) + "\" is not a finite decimal number, line " +
                                 std::to_string(lineno) + " of file " + fname);
      values.push_back(v);
      n++;
      p = e;
      while (p < line.size() && is_separator(line[p])) p++;
    }
    // The first data row fixes the width; n is at least 1 here because lines without tokens were
    // skipped.
    if (nrows == 0) ncols = n;
    else if (n != ncols)
      throw std::runtime_error("read_ascii_matrix: line " + std::to_string(lineno) + " has " + std::to_string(n) +
                               " values where earlier rows have " + std::to_string(ncols) + ", in file " + fname);
    nrows++;
  }
  if (in.bad()) throw std::runtime_error("read_ascii_matrix: error while reading file " + fname);
  if (nrows == 0) throw std::runtime_error("read_ascii_matrix: no numbers in file " + fname);

  NEWMAT::Matrix m(static_cast<int>(nrows), static_cast<int>(ncols));
  // NEWMAT indices start at 1: with 3 columns, values[5] has r = 1 and c = 2 and goes to m(2, 3).
  for (size_t r = 0; r < nrows; r++)
    for (size_t c = 0; c < ncols; c++)
      m(static_cast<int>(r + 1), static_cast<int>(c + 1)) = values[r * ncols + c];
  return m;
}

void ORVIK::write_ascii_matrix(const std::string& fname, const NEWMAT::Matrix& mat, int precision)
{
  try {
    Utilities::WriteTextFileAtomically(fname, [&](std::ostream& out) {
      // These are significant digits, so 10 writes 1/3 as 0.3333333333; reading back exactly the
      // same double can take 17.
      out << std::setprecision(precision > 0 ? precision : DefaultAsciiMatrixPrecision);
      for (int r = 1; r <= mat.Nrows(); r++) {
        for (int c = 1; c <= mat.Ncols(); c++) {
          if (c > 1) out << ' ';
          out << mat(r, c);
        }
        out << '\n';
      }
    });
  }
  catch (const std::exception& e) {
    throw std::runtime_error(std::string("write_ascii_matrix: ") + e.what());
  }
}
