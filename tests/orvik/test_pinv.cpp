#include <gtest/gtest.h>

#include "orvik/pinv.h"

namespace {

NEWMAT::Matrix mat(int r, int c, std::initializer_list<double> v)
{
  NEWMAT::Matrix m(r, c);
  auto it = v.begin();
  for (int i = 1; i <= r; i++)
    for (int j = 1; j <= c; j++) m(i, j) = *it++;
  return m;
}

} // namespace

// A column h: pinv(h) t = (h . t) / (h . h), the least-squares scalar along h.
TEST(Pinv, ColumnVectorGivesTheProjectionCoefficient)
{
  const NEWMAT::Matrix h = mat(3, 1, {0.0, 0.1, 0.0});
  const NEWMAT::Matrix p = ORVIK::pinv(h);
  ASSERT_EQ(p.Nrows(), 1);
  ASSERT_EQ(p.Ncols(), 3);
  EXPECT_NEAR(p(1, 1), 0.0, 1e-15);
  EXPECT_NEAR(p(1, 2), 10.0, 1e-12);
  EXPECT_NEAR(p(1, 3), 0.0, 1e-15);
}

TEST(Pinv, PenroseConditionsOfARankDeficientMatrix)
{
  // Rank 1: the second row is twice the first.
  const NEWMAT::Matrix A = mat(2, 3, {1.0, 2.0, -1.0, 2.0, 4.0, -2.0});
  const NEWMAT::Matrix P = ORVIK::pinv(A);
  ASSERT_EQ(P.Nrows(), 3);
  ASSERT_EQ(P.Ncols(), 2);
  const NEWMAT::Matrix APA = A * P * A, PAP = P * A * P;
  const NEWMAT::Matrix AP = A * P, PA = P * A;
  for (int i = 1; i <= 2; i++)
    for (int j = 1; j <= 3; j++) EXPECT_NEAR(APA(i, j), A(i, j), 1e-12);
  for (int i = 1; i <= 3; i++)
    for (int j = 1; j <= 2; j++) EXPECT_NEAR(PAP(i, j), P(i, j), 1e-12);
  EXPECT_NEAR(AP(1, 2), AP(2, 1), 1e-12);
  EXPECT_NEAR(PA(1, 3), PA(3, 1), 1e-12);
  // A zero matrix has the zero pseudo-inverse.
  const NEWMAT::Matrix Z = ORVIK::pinv(NEWMAT::Matrix(3, 1));
  for (int j = 1; j <= 3; j++) EXPECT_EQ(Z(1, j), 0.0);
}
