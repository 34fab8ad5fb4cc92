// Finite-difference bending energy of a field with one value per voxel.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "orvik/BendingEnergy.h"

namespace {

using UV = std::vector<unsigned int>;

double half_fHf(const ORVIK::SpMat<float>& H, const NEWMAT::ColumnVector& f)
{
  const NEWMAT::ColumnVector Hf = H * f;
  double e = 0.0;
  for (int i = 1; i <= f.Nrows(); i++) e += f(i) * Hf(i);
  return 0.5 * e;
}

TEST(BendingEnergyHessian, SymmetricAndBlindToConstants)
{
  const UV isz{5, 4, 6};
  const ORVIK::SpMat<float> H = ORVIK::Sparse3DBendingEnergyHessian(isz, {2.0, 2.5, 3.0}, ORVIK::PERIODIC);
  ASSERT_EQ(H.Nrows(), 120u);
  ASSERT_EQ(H.Ncols(), 120u);
  const NEWMAT::Matrix M = H.AsNEWMAT();
  for (int r = 1; r <= 120; r++) {
    double rs = 0.0;
    for (int c = 1; c <= 120; c++) {
      ASSERT_EQ(M(r, c), M(c, r));
      rs += M(r, c);
    }
    ASSERT_NEAR(rs, 0.0, 1e-5);
  }
  EXPECT_THROW(ORVIK::Sparse3DBendingEnergyHessian(isz, {2.0, 2.5, 3.0}, ORVIK::MIRROR), std::invalid_argument);
}

TEST(BendingEnergyHessian, EnergyOfPeriodicWavesPerAxis)
{
  // f = cos(2 pi i / n) along one axis: the second difference is (2 cos(2 pi / n) - 2) f / v^2,
  // so the energy is voxel volume * that factor squared * nvox / 2.
  const UV isz{8, 6, 10};
  const std::vector<double> vxs{2.0, 2.5, 3.0};
  const ORVIK::SpMat<float> H = ORVIK::Sparse3DBendingEnergyHessian(isz, vxs, ORVIK::PERIODIC);
  const double vol = 2.0 * 2.5 * 3.0, nvox = 480.0;
  for (unsigned int d = 0; d < 3; d++) {
    NEWMAT::ColumnVector f(480);
    int i = 1;
    for (unsigned int z = 0; z < isz[2]; z++)
      for (unsigned int y = 0; y < isz[1]; y++)
        for (unsigned int x = 0; x < isz[0]; x++) {
          const unsigned int p[3] = {x, y, z};
          f(i++) = std::cos(2.0 * M_PI * p[d] / isz[d]);
        }
    const double k = (2.0 * std::cos(2.0 * M_PI / isz[d]) - 2.0) / (vxs[d] * vxs[d]);
    const double expect = vol * k * k * nvox / 2.0;
    EXPECT_NEAR(half_fHf(H, f), expect, 1e-5 * expect) << "axis " << d;
  }
}

} // namespace
