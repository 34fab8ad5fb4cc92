// Voxel-centre derivatives of a displacement field along its own axis (ramps, edges,
// wrap-around, mask rules, add_one, refusals that keep the output) and the scaling of
// coordinates into a field in mm.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cuda/CudaVolume.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "hipcpu_test_fixture.h"
#include "pelvar/pelvar.h"
#include "test_util.h"

using DRAVEL::CudaImageCoordinates;
using DRAVEL::CudaVolume;
using DRAVEL::CudaVolume4D;

namespace {

class CudaVolume4DDerivs : public test_util::StandInTest {};

// Volume c of the field is fc(i, j, k); the unused component holds NaN, so reading
// it shows in every result.
template <class F0, class F1>
PELVAR::volume<float> field(int nx, int ny, int nz, PELVAR::extrapolation ex, F0 f0, F1 f1)
{
  // Three volumes are needed even though only two are read, because the derivative refuses a
  // series of any other length.
  PELVAR::volume<float> v(nx, ny, nz, 3);
  for (int k = 0; k < nz; k++)
    for (int j = 0; j < ny; j++)
      for (int i = 0; i < nx; i++) {
        v(i, j, k, 0) = f0(i, j, k);
        v(i, j, k, 1) = f1(i, j, k);
        v(i, j, k, 2) = std::numeric_limits<float>::quiet_NaN();
      }
  // The edge rule is set on the host volume and goes with it into the device series, where it
  // decides how the derivative treats the first and last voxel of a line.
  v.setextrapolationmethod(ex);
  return v;
}

std::vector<float> host(const CudaVolume& v)
{
  // The device volume is downloaded first, and the voxels are copied out while h still exists.
  // Voxel (i, j, k) ends up at i + nx * (j + ny * k).
  const PELVAR::volume<float> h = v.GetVolume();
  return std::vector<float>(h.fbegin(), h.fend());
}

// A mask without voxels stands for no mask at all, so every voxel counts as inside.
CudaVolume empty_mask() { return CudaVolume(); }

// Position p along the derivative axis of voxel (i, j, k).
float ramp_deriv(int p, int L, float a, bool periodic, float add)
{
  // The central difference (a(p + 1) - a(p - 1)) / 2 is exactly a.
  if (p > 0 && p < L - 1) return a + add;
  // Both ends give the same value. For a = 0.75 and L = 6 the first voxel has (0.75 - 3.75) / 2 =
  // -1.5, and the last (0 - 3) / 2 = -1.5.
  if (periodic) return (a - a * float(L - 1)) / 2.0f + add;
  // Beyond the edge the edge voxel's own value is used, while the divisor stays 2, so a ramp of
  // 0.75 gives 0.375. This holds for extraslice and for mirror.
  return a / 2.0f + add;
}

TEST_F(CudaVolume4DDerivs, RampsGiveTheSlopeInsideHalfOfItAtEdgesAndTheWrapWhenPeriodic)
{
  // The three sizes differ, so a mix-up of axes or strides would put values in the wrong place.
  const int nx = 6, ny = 5, nz = 3;
  // 0.75 and the small multiples of it used here are exact in binary, which allows a comparison
  // without tolerance.
  const float a = 0.75f;
  for (PELVAR::extrapolation ex : {PELVAR::extraslice, PELVAR::mirror, PELVAR::periodic}) {
    for (unsigned int dir : {0u, 1u}) {
      for (bool add_one : {false, true}) {
        SCOPED_TRACE(testing::Message() << "extrapolation " << int(ex) << ", dir " << dir << ", add_one " << add_one);
        // The other in-plane component is a ramp too, along the other axis: it must not be read.
        const CudaVolume4D f(field(nx, ny, nz, ex, [&](int i, int j, int) { return dir == 0 ? a * i : 100.0f * j; },
                                   [&](int i, int j, int) { return dir == 1 ? a * j : 100.0f * i; }));
        CudaVolume deriv{PELVAR::volume<float>(nx, ny, nz)};
        // The fill value is not an expected result in any of the runs, so a voxel the routine
        // failed to write would stand out.
        deriv = -5.0f;
        f.SampleTrilinearDerivOnVoxelCentres(dir, empty_mask(), deriv, add_one);
        const std::vector<float> d = host(deriv);
        for (int k = 0; k < nz; k++)
          for (int j = 0; j < ny; j++)
            for (int i = 0; i < nx; i++) {
              // Position and line length follow the axis of differentiation; the other two indices
              // must not affect the result.
              const int p = dir == 0 ? i : j, L = dir == 0 ? nx : ny;
              ASSERT_EQ(d[i + nx * (j + ny * k)], ramp_deriv(p, L, a, ex == PELVAR::periodic, add_one ? 1.0f : 0.0f))
                  << i << "," << j << "," << k;
            }
      }
    }
  }
}

// One line along the derivative axis, f = x^2 or y^2, with the mask cases: both
// neighbours in, one out (one-sided over 1), the voxel out (add), an edge whose
// inner neighbour is out (add), and a wrapped neighbour in or out.
TEST_F(CudaVolume4DDerivs, MaskedDifferencesUseOnlyNeighboursInsideTheMask)
{
  // Mask and expected values run along the derivative axis. The same case is used for x and for y.
  struct Case {
    const char* name;
    PELVAR::extrapolation ex;
    std::vector<float> mask;
    std::vector<float> expected;  // add_one false
  };
  // The line holds 1, 4, 9, 16, 25, 36. In the first case voxel 0 gives (4 - 1) / 2 = 1.5, voxel 1
  // has lost its right neighbour and gives 4 - 1 = 3, voxel 3 gives 25 - 16 = 9 and voxel 4 gives
  // (36 - 16) / 2 = 10. With wrap-around voxel 0 becomes (4 - 36) / 2 = -16; if voxel 5 is masked
  // out, it falls back to 4 - 1 = 3.
  const Case cases[] = {
    {"gap inside", PELVAR::extraslice, {1, 1, 0, 1, 1, 1}, {1.5f, 3.0f, 0.0f, 9.0f, 10.0f, 5.5f}},
    {"gap inside, mirror", PELVAR::mirror, {1, 1, 0, 1, 1, 1}, {1.5f, 3.0f, 0.0f, 9.0f, 10.0f, 5.5f}},
    {"gap inside, periodic", PELVAR::periodic, {1, 1, 0, 1, 1, 1}, {-16.0f, 3.0f, 0.0f, 9.0f, 10.0f, -12.0f}},
    {"wrapped neighbour out", PELVAR::periodic, {1, 1, 1, 1, 1, 0}, {3.0f, 4.0f, 6.0f, 8.0f, 9.0f, 0.0f}},
    {"inner neighbour of an edge out", PELVAR::extraslice, {1, 0, 1, 1, 0, 1}, {0.0f, 0.0f, 7.0f, 7.0f, 0.0f, 0.0f}},
    {"isolated voxels", PELVAR::mirror, {0, 1, 0, 1, 0, 1}, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
  };
  const int L = 6;
  for (const Case& c : cases) {
    for (unsigned int dir : {0u, 1u}) {
      for (bool add_one : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.name << ", dir " << dir << ", add_one " << add_one);
        // The grid is two voxels wide across the derivative axis, so each case is checked on two
        // identical lines.
        const int nx = dir == 0 ? L : 2, ny = dir == 0 ? 2 : L;
        // Squares have a different slope at each step, so a one-sided difference cannot be
        // mistaken for a central one, as it could on a ramp.
        auto sq = [](int p) { return float((p + 1) * (p + 1)); };
        const CudaVolume4D f(field(nx, ny, 1, c.ex, [&](int i, int, int) { return sq(i); },
                                   [&](int, int j, int) { return sq(j); }));
        PELVAR::volume<float> m(nx, ny, 1);
        for (int j = 0; j < ny; j++)
          for (int i = 0; i < nx; i++) m(i, j, 0) = c.mask[dir == 0 ? i : j];
        // The output starts as a copy of the mask and so holds 0 outside it. The runs with add_one
        // expect 1 there, which shows that voxels outside the mask are written too.
        CudaVolume deriv(m);
        f.SampleTrilinearDerivOnVoxelCentres(dir, CudaVolume(m), deriv, add_one);
        const std::vector<float> d = host(deriv);
        for (int j = 0; j < ny; j++)
          for (int i = 0; i < nx; i++)
            EXPECT_EQ(d[i + nx * j], c.expected[dir == 0 ? i : j] + (add_one ? 1.0f : 0.0f)) << i << "," << j;
      }
    }
  }
}

// add_one on a constant component is 1 everywhere, masked or not; a single voxel
// along the derivative axis gives add; x sizes beyond one block's threads are fine.
TEST_F(CudaVolume4DDerivs, ConstantComponentsSingleVoxelLinesAndWideImages)
{
  struct Case {
    int nx, ny, nz;
    unsigned int dir;
  };
  // The list holds ordinary grids, lines of one voxel along x and along y, and wide images, each
  // kind for both directions.
  const Case cases[] = {{5, 4, 3, 0}, {5, 4, 3, 1}, {1, 4, 2, 0}, {5, 1, 2, 1}, {1100, 2, 1, 0}, {1100, 3, 2, 1}};
  for (const Case& c : cases) {
    for (bool masked : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.nx << "x" << c.ny << "x" << c.nz << " dir " << c.dir << " masked " << masked);
      // True if the line along the derivative axis has just one voxel, which leaves no neighbour
      // to take a difference with.
      const bool single = (c.dir == 0 ? c.nx : c.ny) == 1;
      const CudaVolume4D f(field(c.nx, c.ny, c.nz, PELVAR::periodic, [single](int i, int, int) { return single ? 3.0f * i : 2.5f; },
                                 [](int, int j, int) { return 2.5f + 0.0f * j; }));
      PELVAR::volume<float> m(c.nx, c.ny, c.nz);
      m = 1.0f;
      CudaVolume deriv(m);
      // The volume was built from m, which is 1 everywhere and equals the expected result. Setting
      // it to 0 makes sure that the ones found later were written by the routine.
      deriv = 0.0f;
      f.SampleTrilinearDerivOnVoxelCentres(c.dir, masked ? CudaVolume(m) : CudaVolume(), deriv, true);
      for (float v : host(deriv)) ASSERT_EQ(v, 1.0f);
    }
  }
  // The wide ramp: every column of a 1100-voxel line is computed.
  const CudaVolume4D w(field(1100, 2, 1, PELVAR::extraslice, [](int i, int, int) { return 0.5f * i; },
                             [](int, int, int) { return 0.0f; }));
  PELVAR::volume<float> m(1100, 2, 1);
  CudaVolume deriv(m);
  w.SampleTrilinearDerivOnVoxelCentres(0, CudaVolume(), deriv, false);
  const std::vector<float> d = host(deriv);
  // Only the interior columns 1 to 1098 have the full slope; the two ends are checked separately
  // below.
  for (int i = 1; i < 1099; i++) ASSERT_EQ(d[i], 0.5f) << i;
  // Half the slope at the edge: (0.5 - 0) / 2 = 0.25.
  EXPECT_EQ(d[0], 0.25f);
  // Index 2199 is the last voxel of the second row, so the far end of the line and the row after
  // the first are both covered.
  EXPECT_EQ(d[1100 + 1099], 0.25f);
}

TEST_F(CudaVolume4DDerivs, RefusalsNameTheProblemAndKeepTheOutput)
{
  const int nx = 4, ny = 3, nz = 2;
  auto one = [](int, int, int) { return 1.0f; };
  // This field passes all the checks in the routine, so each case that uses it fails only for the
  // one thing it changes.
  const PELVAR::volume<float> good = field(nx, ny, nz, PELVAR::mirror, one, one);
  PELVAR::volume<float> two(nx, ny, nz, 2);
  two.setextrapolationmethod(PELVAR::mirror);
  // The host volumes are kept in the case and uploaded in the loop. A default-constructed mask
  // means that no mask is given.
  struct Case {
    const char* name;
    PELVAR::volume<float> fld;
    unsigned int dir;
    PELVAR::volume<float> deriv, mask;
    const char* message;
  };
  const std::string pre = "DRAVEL::CudaVolume4D::SampleTrilinearDerivOnVoxelCentres: ";
  const Case cases[] = {
    {"two volumes", two, 0, PELVAR::volume<float>(nx, ny, nz), PELVAR::volume<float>(), "Only defined when fourth dimension is 3"},
    {"dir 2", good, 2, PELVAR::volume<float>(nx, ny, nz), PELVAR::volume<float>(), "Only defined for x- and y-directions"},
    {"zeropad", field(nx, ny, nz, PELVAR::zeropad, one, one), 0, PELVAR::volume<float>(nx, ny, nz), PELVAR::volume<float>(), "Invalid extrapolation option"},
    {"constpad", field(nx, ny, nz, PELVAR::constpad, one, one), 1, PELVAR::volume<float>(nx, ny, nz), PELVAR::volume<float>(), "Invalid extrapolation option"},
    {"derivative grid", good, 0, PELVAR::volume<float>(nx, ny, nz + 1), PELVAR::volume<float>(), "derive dimension mismatch"},
    {"mask grid", good, 1, PELVAR::volume<float>(nx, ny, nz), PELVAR::volume<float>(nx + 1, ny, nz), "mask dimension mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CudaVolume4D f(c.fld);
    CudaVolume deriv(c.deriv);
    // A known value in the output makes any write before the refusal visible.
    deriv = 7.0f;
    // An empty host volume becomes an empty device mask, which the routine takes as no mask, so
    // only the last case has its mask grid checked.
    const CudaVolume mask = c.mask.nvoxels() ? CudaVolume(c.mask) : CudaVolume();
    // The reason for the refusal goes to standard output, while the exception names the function
    // it came from. Capturing therefore starts before the call, and both texts are checked.
    test_util::CoutCapture cap;
    const std::string what = test_util::message_of([&] { f.SampleTrilinearDerivOnVoxelCentres(c.dir, mask, deriv, true); });
    EXPECT_NE(what.find("void DRAVEL::CudaVolume4D::SampleTrilinearDerivOnVoxelCentres("), std::string::npos) << what;
    // Comparing the whole list also requires that nothing else was printed.
    EXPECT_EQ(cap.Lines(), std::vector<std::string>{pre + c.message});
    for (float v : host(deriv)) ASSERT_EQ(v, 7.0f);
  }
}

TEST_F(CudaVolume4DDerivs, CoordinatesBecomeAFieldInMillimetres)
{
  const int nx = 4, ny = 3, nz = 2;
  PELVAR::volume<float> v(nx, ny, nz, 3);
  v.setdims(2.0f, 2.0f, 3.0f);
  CudaVolume4D f(v);
  // The result below shows that the coordinates start as the voxel indices. They are scaled in
  // place of any earlier field values, without subtracting a position.
  f.CoordinatesToDisplacementField(CudaImageCoordinates(nx, ny, nz, true));
  const PELVAR::volume<float> h = f.GetVolume();
  for (int k = 0; k < nz; k++)
    for (int j = 0; j < ny; j++)
      for (int i = 0; i < nx; i++) {
        // Each component is the index times the voxel size of its own axis: voxel (3, 2, 1)
        // becomes (6, 4, 3) mm.
        EXPECT_EQ(h(i, j, k, 0), 2.0f * i);
        EXPECT_EQ(h(i, j, k, 1), 2.0f * j);
        EXPECT_EQ(h(i, j, k, 2), 3.0f * k);
      }
  // t is the length of the series and cx the x size of the coordinates; each case makes one of
  // them wrong.
  struct Case {
    const char* name;
    int t, cx;
    const char* message;
  };
  const Case cases[] = {
    {"two volumes", 2, nx, "DRAVEL::CudaVolume4D::CoordinatesToDisplacementField: Only defined when fourth dimension is 3"},
    {"other grid", 3, nx + 1, "DRAVEL::CudaVolume4D::CoordinatesToDisplacementField: Mismatch between volume and coordinates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PELVAR::volume<float> w(nx, ny, nz, c.t);
    // All components start at 9, so the last check of the loop shows that a refused call left the
    // whole series as it was.
    w = 9.0f;
    CudaVolume4D g(w);
    test_util::CoutCapture cap;
    // message_of returns this text if nothing was thrown, so a different text means that the call
    // did fail.
    EXPECT_NE(test_util::message_of([&] { g.CoordinatesToDisplacementField(CudaImageCoordinates(c.cx, ny, nz, true)); }),
              "no exception");
    EXPECT_EQ(cap.Lines(), std::vector<std::string>{c.message});
    const PELVAR::volume<float> after = g.GetVolume();
    for (const float* p = after.fbegin(); p != after.fend(); p++) ASSERT_EQ(*p, 9.0f);
  }
}

} // namespace
