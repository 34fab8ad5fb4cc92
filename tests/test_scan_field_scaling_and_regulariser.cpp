// Hand-computed small cases of the scan model: millimetres of displacement per Hz with
// anisotropic voxels, and the slice-to-volume regulariser's Hessian.
#include <gtest/gtest.h>

#include <cmath>

#include "scan_geometry_fixture.h"

using namespace DRAVEL;
using namespace scan_geometry;

namespace {
const double kPi = 3.141592653589793;
}

// A field of f Hz displaces by f * voxel size * pe * readout time along each axis; the
// voxels here are 2 x 2.5 x 3 mm and the readout 0.05 s.
TEST(ScanHz2mm, AnisotropicVoxelsTakeTheirOwnAxisSize)
{
  struct Case { double pe[3]; double mm[3]; } cases[] = {
    {{1, 0, 0}, {0.1, 0, 0}},
    {{-1, 0, 0}, {-0.1, 0, 0}},
    {{0, 1, 0}, {0, 0.125, 0}},
    {{0, -1, 0}, {0, -0.125, 0}},
    {{0, 0, 1}, {0, 0, 0.15}},
    {{0, 0, -1}, {0, 0, -0.15}},
  };
  for (const Case& c : cases) {
    const ECScan s = VolumeScan(Zeros(), Acq(c.pe[0], c.pe[1], c.pe[2]), Move{}, {0, 0, 0, 0});
    const NEWMAT::ColumnVector h = s.GetHz2mmVector();
    for (int a = 0; a < 3; a++)
      EXPECT_NEAR(h(a + 1), c.mm[a], 1e-15) << "pe " << c.pe[0] << "," << c.pe[1] << "," << c.pe[2] << " axis " << a;
  }
}

// With G groups the DCT term of order j has the second derivative
// -(pi j / G)^2 cos(pi j (2g + 1) / (2 G)) over the group index g, so the Hessian block of
// a parameter holds (pi j / G)^4 sum_g cos^2(...) on its diagonal: G/2 (pi j / G)^4 for
// 0 < j < G, and 0 where j is a multiple of G (the cosine vanishes at every group).
// Rotations weigh 100 times translations; the constant term is not penalised.
TEST(ScanMovementRegulariser, HessianOfOrderTwo)
{
  struct Case { unsigned int ngrp; double d1, d2; } cases[] = {
    {3, 1.5 * std::pow(kPi / 3, 4), 1.5 * std::pow(2 * kPi / 3, 4)},
    {5, 2.5 * std::pow(kPi / 5, 4), 2.5 * std::pow(2 * kPi / 5, 4)},
    {2, 1.0 * std::pow(kPi / 2, 4), 0.0},
  };
  for (const Case& c : cases) {
    const NEWMAT::Matrix H = ScanMovementModel(2).GetHessian(c.ngrp);
    ASSERT_EQ(H.Nrows(), 18);
    for (int p = 0; p < 6; p++) {
      const double w = p < 3 ? 1.0 : 100.0;
      const int b = 3 * p;
      EXPECT_EQ(H(b + 1, b + 1), 0.0) << c.ngrp << " groups, parameter " << p;
      EXPECT_NEAR(H(b + 2, b + 2), w * c.d1, 1e-12 * w) << c.ngrp << " groups, parameter " << p;
      EXPECT_NEAR(H(b + 3, b + 3), w * c.d2, 1e-11 * w) << c.ngrp << " groups, parameter " << p;
      // The two cosine terms are orthogonal over the groups.
      EXPECT_NEAR(H(b + 2, b + 3), 0.0, 1e-11 * w) << c.ngrp << " groups, parameter " << p;
    }
  }
}

// The scan's regulariser of order 2 over three groups: lambda m'Hm with the diagonal above.
TEST(ScanMovementRegulariser, ScanValueOverThreeGroups)
{
  // 12 slices with multiband factor 4: three groups.
  ECScan s(Zeros(), Acq(0, 1, 0), DiffPara(0.0), ScanMovementModel(2), MultiBandGroups(12, 4, 0),
           std::make_shared<LinearScanECModel>(false), 0, nullptr, 0.5);
  ASSERT_EQ(s.GetMBG().NGroups(), 3u);
  NEWMAT::ColumnVector m(18);
  m = 0.0;
  m(2) = 0.4;   // x translation, order 1
  m(12) = 0.01; // x rotation, order 2
  s.SetParams(m, ParametersType::Movement);
  const double expected = 0.5 * (0.16 * 1.5 * std::pow(kPi / 3, 4) + 100.0 * 1e-4 * 1.5 * std::pow(2 * kPi / 3, 4));
  EXPECT_NEAR(s.GetReg(ParametersType::All), expected, 1e-12);
  const NEWMAT::Matrix h = s.GetRegHess(ParametersType::Movement);
  EXPECT_NEAR(h(12, 12), 0.5 * 100.0 * 1.5 * std::pow(2 * kPi / 3, 4), 1e-10);
}
