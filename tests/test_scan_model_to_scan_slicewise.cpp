// Predictions moved into the space of a slice-to-volume scan whose groups translate by
// different amounts along x: every slice samples the prediction shifted by its own
// group's translation, and displaced along y by the inverse of a field that holds the
// susceptibility field moved with that same group.
#include <gtest/gtest.h>

#include <cmath>

#include "DravelUtils.h"
#include "scan_geometry_fixture.h"

using namespace DRAVEL;
using namespace scan_geometry;

namespace {

const std::array<double, NGRP> kTx = {0.6, -1.0, 1.4, 0.2};  // mm per group
const double kOffset = 6.0;                                  // EC field, Hz

// Susceptibility field (Hz) that grows along x only, so the field is constant along every
// phase-encode (y) line and its inverse is minus itself.
Vol SuscAlongX() { return MakeVol([](double i, double, double) { return 2.0 + 0.5 * i * VX; }); }

ECScan ShiftedScan()
{
  std::array<Move, NGRP> trace{};
  for (unsigned int g = 0; g < NGRP; g++) trace[g][0] = kTx[g];
  return SliceScan(MakeVol([](double i, double j, double k) { return Object(i, j, k); }), Acq(0, 1, 0), trace,
                   {0, 0, 0, kOffset});
}

// The model voxel position that scan voxel (i, j, k) samples: x moved back by the group's
// translation, y by the field (in voxels) there, which holds the susceptibility field at
// the model point of that scan position.
void Expected(int64_t i, int64_t j, int64_t k, double& x, double& y)
{
  const double tx = kTx[GroupOf(k)];
  const double hz = kOffset + 2.0 + 0.5 * (i * VX - tx);
  x = i - tx / VX;
  y = j - T_RO * hz;
}

} // namespace

TEST(ScanModelToScanSliceWise, EachSliceShiftedByItsGroup)
{
  const ECScan s = ShiftedScan();
  ASSERT_TRUE(s.IsSliceToVol());
  const Susc susc = std::make_shared<const Vol>(SuscAlongX());
  const Vol pred = MakeVol([](double i, double j, double k) { return Object(i, j, k); });

  Vol mask = Zeros(), jac;
  const Vol plain = DravelUtils::transform_model_to_scan_space(pred, s, susc, false, mask, &jac, nullptr);
  Vol gmask = Zeros(), gjac, grad;
  const Vol withgrad = DravelUtils::transform_model_to_scan_space(pred, s, susc, false, gmask, &gjac, &grad);
  const Vol modulated = DravelUtils::TransformModelToScanSpace(pred, s, susc);
  ASSERT_EQ(grad.tsize(), 3);
  int checked = 0;
  // x = 0 and NX-1 can move the susceptibility field out of its grid.
  for (int64_t k = 0; k < NZ; k++) for (int64_t j = 2; j < NY; j++) for (int64_t i = 1; i + 1 < NX; i++) {
    double x, y;
    Expected(i, j, k, x, y);
    if (y < 0.0) continue;
    ASSERT_EQ(mask(i, j, k), 1.0f) << i << "," << j << "," << k;
    ASSERT_EQ(gmask(i, j, k), 1.0f) << i << "," << j << "," << k;
    const double v = Object(x, y, static_cast<double>(k));
    EXPECT_NEAR(plain(i, j, k), v, 1e-3) << i << "," << j << "," << k;
    EXPECT_NEAR(withgrad(i, j, k), v, 1e-3) << i << "," << j << "," << k;
    EXPECT_NEAR(modulated(i, j, k), v, 1e-3) << i << "," << j << "," << k;  // the field is constant along y
    EXPECT_NEAR(grad(i, j, k, 0), 0.5, 1e-3);
    EXPECT_NEAR(grad(i, j, k, 1), 0.25, 1e-3);
    checked++;
  }
  EXPECT_GT(checked, NX * NY * NZ / 2);
}

TEST(ScanModelToScanSliceWise, CoordinatesFollowEachGroup)
{
  const ECScan s = ShiftedScan();
  const Susc susc = std::make_shared<const Vol>(SuscAlongX());
  const Vol pred = Zeros();
  // Every combination of outputs takes its own way to the field.
  struct Case { const char* name; bool mask, jac; } cases[] = {
    {"no mask, no Jacobian", false, false},
    {"mask only", true, false},
    {"Jacobian only", false, true},
    {"mask and Jacobian", true, true},
  };
  for (const Case& c : cases) {
    Vol om = MakeVol([](double, double, double) { return 1.0; }), jac;
    const ImageCoordinates mc = DravelUtils::transform_coordinates_from_model_to_scan_space(
      pred, s, susc, c.mask ? &om : nullptr, c.jac ? &jac : nullptr);
    for (int64_t k = 0; k < NZ; k++) for (int64_t j = 0; j < NY; j++) for (int64_t i = 1; i + 1 < NX; i++) {
      double x, y;
      Expected(i, j, k, x, y);
      const unsigned int n = static_cast<unsigned int>((k * NY + j) * NX + i);
      EXPECT_NEAR(mc.x(n), x, 1e-4) << c.name << " at " << i << "," << j << "," << k;
      // The first voxels of a line have no inverse and repeat the first one that has.
      EXPECT_NEAR(mc.y(n), y, 1e-4) << c.name << " at " << i << "," << j << "," << k;
      EXPECT_NEAR(mc.z(n), k, 1e-4) << c.name << " at " << i << "," << j << "," << k;
      if (c.mask) {
        EXPECT_EQ(om(i, j, k), y >= 0.0 && j > 0 ? 1.0f : 0.0f) << c.name << " at " << i << "," << j << "," << k;
      }
      if (c.jac) {
        EXPECT_NEAR(jac(i, j, k), 1.0f, 1e-5) << c.name;
      }
    }
  }
}
