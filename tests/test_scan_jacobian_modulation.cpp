// Intensities brought into model space are scaled by the Jacobian of the off-resonance
// displacement, on every path: volume-wise, through the slice stack, for the spatial
// derivatives, and for the acquired data of a scan with replaced slices.
//
// The fixture field is an EC gradient of 0.8 Hz/mm along the phase-encode axis y: with a
// readout of 0.05 s and 2.5 mm voxels the displacement grows by 0.1 voxel per voxel, so
// the Jacobian is 1.1 away from the ends of the lines.
#include <gtest/gtest.h>

#include <cmath>

#include "scan_geometry_fixture.h"

using namespace DRAVEL;
using namespace scan_geometry;

namespace {

const EC kGradient = {0, 0.8, 0, 0};
const double kJac = 1.1;

// Displacement (voxels along y) at model voxel row j of an unmoved scan.
double Shift(int64_t j) { return T_RO * kGradient[1] * (j * VY - (NY - 1) / 2.0 * VY); }

Vol ObjectImage() { return MakeVol([](double i, double j, double k) { return Object(i, j, k); }); }

ECScan Unmoved(bool slicewise)
{
  return slicewise ? SliceScan(ObjectImage(), Acq(0, 1, 0), std::array<Move, NGRP>{}, kGradient)
                   : VolumeScan(ObjectImage(), Acq(0, 1, 0), Move{}, kGradient);
}

} // namespace

TEST(ScanJacobianModulation, UnwarpedImageVolumeWiseAndThroughTheStack)
{
  for (bool slicewise : {false, true}) {
    const ECScan s = Unmoved(slicewise);
    ASSERT_EQ(s.IsSliceToVol(), slicewise);
    Vol mask = Zeros();
    const Vol out = s.GetUnwarpedIma(Susc(), mask);
    // Rows away from the ends, where the spline derivative of the linear field is exact
    // but for the mirrored ends' influence (below 2e-4).
    for (int64_t k = 0; k < NZ; k++) for (int64_t j = 5; j + 5 < NY; j++) for (int64_t i = 0; i < NX; i++) {
      ASSERT_EQ(mask(i, j, k), 1.0f);
      EXPECT_NEAR(out(i, j, k) / Object(i, j + Shift(j), k), kJac, 5e-4)
        << (slicewise ? "slice-wise" : "volume-wise") << " at " << i << "," << j << "," << k;
    }
  }
}

TEST(ScanJacobianModulation, VolumetricDerivatives)
{
  // A slice-to-volume scan takes the volume-wise path here too.
  for (bool slicewise : {false, true}) {
    const ECScan s = Unmoved(slicewise);
    Vol deriv;
    const Vol out = s.GetVolumetricUnwarpedIma(Susc(), deriv);
    ASSERT_EQ(deriv.tsize(), 3);
    for (int64_t k = 0; k < NZ; k++) for (int64_t j = 5; j + 5 < NY; j++) for (int64_t i = 1; i + 1 < NX; i++) {
      EXPECT_NEAR(out(i, j, k) / Object(i, j + Shift(j), k), kJac, 5e-4);
      // The object's slopes per scan voxel along x, y and z, scaled like the image.
      EXPECT_NEAR(deriv(i, j, k, 0), kJac * 0.5, 1e-4) << i << "," << j << "," << k;
      EXPECT_NEAR(deriv(i, j, k, 1), kJac * 0.25, 1e-4) << i << "," << j << "," << k;
    }
  }
}

// The acquired data of a scan with a replaced slice come out exactly as the unwarped
// image of a twin scan that was never replaced, Jacobian included, through every form.
TEST(ScanJacobianModulation, OriginalImageWithReplacedSlice)
{
  struct Case { const char* name; bool slicewise; PELVAR::interpolation s2v; } cases[] = {
    {"volume-wise", false, PELVAR::trilinear},
    {"slice-wise, trilinear", true, PELVAR::trilinear},
    {"slice-wise, spline with prediction", true, PELVAR::spline},
  };
  const std::array<Move, NGRP> trace = {{{0, 0, 0.6, 0, 0, 0}, {0.4, 0, -0.9, 0, 0, 0.02}, {0, -0.5, 0, 0, 0, 0}, {0, 0, 1.2, 0, 0, 0}}};
  const Susc susc = std::make_shared<const Vol>(AffineSusc());
  const Vol pred = MakeVol([](double i, double j, double k) { return 2.0 * Object(i, j, k); });
  const Vol rep = MakeVol([](double, double, double) { return -50.0; });
  const Vol all = MakeVol([](double, double, double) { return 1.0; });
  for (const Case& c : cases) {
    ECScan twin = c.slicewise ? SliceScan(ObjectImage(), Acq(0, 1, 0), trace, kGradient)
                              : VolumeScan(ObjectImage(), Acq(0, 1, 0), trace[1], kGradient);
    twin.SetPolation(PolationPara(PELVAR::trilinear, PELVAR::mirror, false, c.s2v, 0.005));
    ECScan s(twin);
    s.SetAsOutliers(rep, all, {5});
    ASSERT_TRUE(s.HasOutliers());
    Vol m1 = Zeros(), m2 = Zeros(), m3 = Zeros(), m4 = Zeros();
    const Vol o3 = s.GetUnwarpedOriginalIma(susc, pred, m1);
    const Vol t3 = twin.GetUnwarpedIma(susc, pred, m2);
    const Vol o2 = s.GetUnwarpedOriginalIma(susc, m3);
    const Vol t2 = twin.GetUnwarpedIma(susc, m4);
    const Vol o1 = s.GetUnwarpedOriginalIma(susc);
    const Vol t1 = twin.GetUnwarpedIma(susc);
    const Vol replaced = s.GetUnwarpedIma(susc);
    int differ = 0;
    for (int64_t k = 0; k < NZ; k++) for (int64_t j = 0; j < NY; j++) for (int64_t i = 0; i < NX; i++) {
      ASSERT_EQ(o3(i, j, k), t3(i, j, k)) << c.name << " with prediction at " << i << "," << j << "," << k;
      ASSERT_EQ(m1(i, j, k), m2(i, j, k)) << c.name;
      ASSERT_EQ(o2(i, j, k), t2(i, j, k)) << c.name << " with mask at " << i << "," << j << "," << k;
      ASSERT_EQ(m3(i, j, k), m4(i, j, k)) << c.name;
      ASSERT_EQ(o1(i, j, k), t1(i, j, k)) << c.name << " at " << i << "," << j << "," << k;
      if (std::fabs(replaced(i, j, k) - t1(i, j, k)) > 1.0f) differ++;
    }
    EXPECT_GT(differ, NX * NY / 2) << c.name;  // the replaced slice does show in the image
    // The Jacobian is in it: an unmodulated image would be 1.1 times smaller.
    EXPECT_GT(std::fabs(t2(10, 9, 6) - ObjectImage()(10, 9, 6)), 0.5) << c.name;
  }
}
