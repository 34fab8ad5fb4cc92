// Scan-to-model and model-to-scan maps of a moved scan are inverses of each other: a scan
// voxel taken into model space by the model-to-scan coordinates and carried back by the
// scan-to-model displacement lands on itself. The EC field and the susceptibility field
// are affine, so every interpolation on the way is exact and the round trip holds to
// rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "DravelUtils.h"
#include "scan_geometry_fixture.h"

using namespace DRAVEL;
using namespace scan_geometry;

namespace {

// Trilinear value of volume t of v at voxel position (x, y, z); false when a corner lies
// outside the grid or where valid is 0.
bool Trilinear(const Vol& v, int64_t t, const Vol& valid, double x, double y, double z, double& out)
{
  const int64_t x0 = static_cast<int64_t>(std::floor(x)), y0 = static_cast<int64_t>(std::floor(y)),
                z0 = static_cast<int64_t>(std::floor(z));
  if (x0 < 0 || y0 < 0 || z0 < 0 || x0 + 1 >= NX || y0 + 1 >= NY || z0 + 1 >= NZ) return false;
  const double fx = x - x0, fy = y - y0, fz = z - z0;
  out = 0.0;
  for (int c = 0; c < 8; c++) {
    const int64_t i = x0 + (c & 1), j = y0 + ((c >> 1) & 1), k = z0 + ((c >> 2) & 1);
    if (valid(i, j, k) == 0.0f) return false;
    const double w = ((c & 1) ? fx : 1 - fx) * (((c >> 1) & 1) ? fy : 1 - fy) * (((c >> 2) & 1) ? fz : 1 - fz);
    out += w * v(i, j, k, t);
  }
  return true;
}

// Bilinear value of volume t of v within slice k.
bool Bilinear(const Vol& v, int64_t t, const Vol& valid, double x, double y, int64_t k, double& out)
{
  const int64_t x0 = static_cast<int64_t>(std::floor(x)), y0 = static_cast<int64_t>(std::floor(y));
  if (x0 < 0 || y0 < 0 || x0 + 1 >= NX || y0 + 1 >= NY) return false;
  const double fx = x - x0, fy = y - y0;
  out = 0.0;
  for (int c = 0; c < 4; c++) {
    const int64_t i = x0 + (c & 1), j = y0 + ((c >> 1) & 1);
    if (valid(i, j, k) == 0.0f) return false;
    out += ((c & 1) ? fx : 1 - fx) * ((c & 2) ? fy : 1 - fy) * v(i, j, k, t);
  }
  return true;
}

struct Case {
  const char* name;
  bool slicewise;
  AcqPara ap;
};

const Move kVolumeMove = {1.2, -0.8, 0.9, 0.03, -0.02, 0.04};
const std::array<Move, NGRP> kTrace = {{{1.2, -0.8, 0.9, 0.03, -0.02, 0.04},
                                        {-0.6, 0.5, -1.1, -0.02, 0.03, -0.03},
                                        {0.3, 1.0, 0.4, 0.01, 0.01, 0.05},
                                        {0.0, -0.4, 1.5, -0.03, -0.02, 0.0}}};
const EC kEC = {0.05, 0.3, -0.1, 6.0};

} // namespace

TEST(ScanRoundTrip, ScanVoxelReturnsToItself)
{
  const Case cases[] = {
    {"volume-wise, pe +y", false, Acq(0, 1, 0)},
    {"volume-wise, pe -x", false, Acq(-1, 0, 0)},
    {"volume-wise, pe +z", false, Acq(0, 0, 1)},
    {"slice-wise, pe +y", true, Acq(0, 1, 0)},
    {"slice-wise, pe -x", true, Acq(-1, 0, 0)},
  };
  const Vol ima = MakeVol([](double i, double j, double k) { return Object(i, j, k); });
  const Susc susc = std::make_shared<const Vol>(AffineSusc());
  for (const Case& c : cases) {
    const ECScan s = c.slicewise ? SliceScan(ima, c.ap, kTrace, kEC) : VolumeScan(ima, c.ap, kVolumeMove, kEC);
    ASSERT_EQ(s.IsSliceToVol(), c.slicewise);
    // Model-to-scan: for every scan voxel, the model voxel position it samples.
    Vol om = MakeVol([](double, double, double) { return 1.0; });
    const ImageCoordinates mc = DravelUtils::transform_coordinates_from_model_to_scan_space(ima, s, susc, &om, nullptr);
    // Scan-to-model: volume-wise the displacement from each model voxel to its scan
    // position; slice-wise the field laid out on the slice stack.
    Vol valid = Zeros(), jac;
    const Vol field = s.FieldForScanToModelTransform(susc, valid, jac);
    const Vol total = s.TotalDisplacementToModelSpace(susc);
    // The inversion marks a voxel valid from the first of its two bracketing samples
    // alone; near the edge of the moved susceptibility field the second one can be an
    // extrapolated zero. Such voxels, a few along the phase-encode line, are left out.
    const NEWMAT::ColumnVector pev = c.ap.PhaseEncodeVector();
    const int pe = pev(1) != 0.0 ? 0 : (pev(2) != 0.0 ? 1 : 2);
    std::array<NEWMAT::Matrix, NGRP> fwd, inv;
    for (unsigned int g = 0; g < NGRP; g++) {
      fwd[g] = MoveMatrix(c.slicewise ? kTrace[g] : kVolumeMove);
      inv[g] = fwd[g].i();
    }
    auto susc_inside = [&](int64_t i, int64_t j, int64_t k) {
      const std::array<double, 3> m = Apply(inv[GroupOf(k)], ToMM(i, j, k));
      return m[0] >= 0 && m[0] <= (NX - 1) * VX && m[1] >= 0 && m[1] <= (NY - 1) * VY && m[2] >= 0 && m[2] <= (NZ - 1) * VZ;
    };
    auto near_edge = [&](int64_t i, int64_t j, int64_t k) {
      for (int64_t t = -3; t <= 3; t++) {
        const int64_t ii = pe == 0 ? std::clamp<int64_t>(i + t, 0, NX - 1) : i;
        const int64_t jj = pe == 1 ? std::clamp<int64_t>(j + t, 0, NY - 1) : j;
        const int64_t kk = pe == 2 ? std::clamp<int64_t>(k + t, 0, NZ - 1) : k;
        if (!susc_inside(ii, jj, kk)) return true;
      }
      return false;
    };
    double worst = 0.0;
    int checked = 0;
    for (int64_t k = 0; k < NZ; k++) for (int64_t j = 0; j < NY; j++) for (int64_t i = 0; i < NX; i++) {
      if (om(i, j, k) == 0.0f || near_edge(i, j, k)) continue;
      const unsigned int n = static_cast<unsigned int>((k * NY + j) * NX + i);
      const double mx = mc.x(n), my = mc.y(n), mz = mc.z(n);
      std::array<double, 3> q;
      bool ok = true;
      if (!c.slicewise) {
        const std::array<double, 3> m = ToMM(mx, my, mz);
        for (int a = 0; a < 3 && ok; a++) {
          double d = 0.0;
          ok = Trilinear(total, a, valid, mx, my, mz, d);
          q[static_cast<size_t>(a)] = m[static_cast<size_t>(a)] + d;
        }
      }
      else {
        // The stack column at the model point's in-plane position, in this voxel's slice.
        q = Apply(fwd[GroupOf(k)], ToMM(mx, my, mz));
        for (int a = 0; a < 3 && ok; a++) {
          double d = 0.0;
          ok = Bilinear(field, a, valid, mx, my, k, d);
          q[static_cast<size_t>(a)] += d;
        }
      }
      if (!ok) continue;
      const double err = std::max({std::fabs(q[0] / VX - i), std::fabs(q[1] / VY - j), std::fabs(q[2] / VZ - k)});
      worst = std::max(worst, err);
      checked++;
    }
    EXPECT_LT(worst, 1e-4) << c.name;
    EXPECT_GT(checked, NX * NY * NZ * 2 / 5) << c.name;
  }
}
