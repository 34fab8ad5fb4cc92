// Small helpers shared by the matrix tests and the tests above them.
#ifndef LT_TEST_UTIL_H
#define LT_TEST_UTIL_H

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "lintaro/lintaro.h"

namespace lt_test {

// Matrix from rows; all rows must have the same length.
inline NEWMAT::Matrix M(std::initializer_list<std::initializer_list<double>> rows)
{
  const int nr = static_cast<int>(rows.size());
  const int nc = nr ? static_cast<int>(rows.begin()->size()) : 0;
  NEWMAT::Matrix m(nr, nc);
  int r = 1;
  for (const auto& row : rows) {
    int c = 1;
    for (double x : row) m(r, c++) = x;
    ++r;
  }
  return m;
}

// The column vector of the values, in order: CV({1, 2, 3}) or CV(values).
inline NEWMAT::ColumnVector CV(const std::vector<double>& xs)
{
  NEWMAT::ColumnVector v(static_cast<int>(xs.size()));
  int i = 1;
  for (double x : xs) v(i++) = x;
  return v;
}

inline NEWMAT::RowVector RV(std::initializer_list<double> xs)
{
  NEWMAT::RowVector v(static_cast<int>(xs.size()));
  int i = 1;
  for (double x : xs) v(i++) = x;
  return v;
}

// Runs f, which must throw an exception of type E whose what() is exactly msg.
template<typename E>
void ExpectThrowText(const std::function<void()>& f, const std::string& msg)
{
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << msg;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), msg);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type, text: " << e.what();
  }
}

// Every element of a equals the element of b at the same position, sizes included.
inline ::testing::AssertionResult SameMatrix(const arma::Mat<double>& a, const arma::Mat<double>& b, double tol = 0.0)
{
  if (a.n_rows != b.n_rows || a.n_cols != b.n_cols)
    return ::testing::AssertionFailure() << "size " << a.n_rows << "x" << a.n_cols << " vs " << b.n_rows << "x" << b.n_cols;
  for (arma::uword i = 0; i < a.n_elem; ++i)
    if (!(std::abs(a[i] - b[i]) <= tol))
      return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
  return ::testing::AssertionSuccess();
}

} // namespace lt_test

#endif
