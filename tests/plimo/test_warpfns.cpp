/*
 * Repeats in plain code the sampling done by the resampling front ends and compares the results.
 * An output voxel goes through the inverse of the affine, the displacement of that voxel is added,
 * and the input is interpolated at the position found. The matrices are given in the
 * input-to-output direction, which is why inverses turn up throughout the expected values. Other
 * tests pin down the handling of validity masks, slice lists, near-identity matrices and
 * mismatched sizes. Volumes keep unit voxel sizes unless a test sets them, so voxel and mm
 * coordinates agree in the tests that leave them alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plimo/warpfns.h"
#include "../common/test_util.h"

using PELVAR::volume;
using test_util::message_of;

namespace {

NEWMAT::Matrix eye4() { return NEWMAT::IdentityMatrix(4); }

// Rotation by a radians about z, turning x towards y for positive a, with the translation in the
// fourth column; NEWMAT counts rows and columns from 1. As z takes no part in the rotation, the
// inverse moves slice k to k - tz, which makes expected slice positions easy to work out.
NEWMAT::Matrix affine(double a, double tx, double ty, double tz)
{
  NEWMAT::Matrix M = eye4();
  M(1, 1) = std::cos(a);
  M(1, 2) = -std::sin(a);
  M(2, 1) = std::sin(a);
  M(2, 2) = std::cos(a);
  M(1, 4) = tx;
  M(2, 4) = ty;
  M(3, 4) = tz;
  return M;
}

volume<float> noise_volume(int64_t nx, int64_t ny, int64_t nz, int64_t nt = 1, unsigned int seed = 1)
{
  return test_util::noise_volume<volume<float>>(nx, ny, nz, nt, seed);
}

} // namespace

// Each call gets one wrong size, and the text must name the shared engine function rather than the
// front end that was called. Rewording the engine's messages or checking earlier in a front end
// breaks these comparisons.
TEST(WarpFunctions, FrontEndsReportTheEngineChecks)
{
  const volume<float> vin = noise_volume(4, 4, 3);
  const volume<float> df2(4, 4, 3, 2), df3(4, 4, 3, 3);
  volume<float> vout(4, 4, 3), deriv2(4, 4, 3, 2);
  volume<char> mask(4, 4, 3);
  const std::string prefix = "plimo::PELVAR::raw_general_transform: ";
  EXPECT_EQ(message_of([&] { PELVAR::general_transform(vin, eye4(), df2, vout, mask, Utilities::NoOfThreads(1)); }),
            prefix + "Mismatch in input. defdir.size() must equal d.tsize()");
  // The field has its three components here, so the two-volume deriv2 is the sole mismatch: one
  // derivative volume is needed for each of x, y and z.
  EXPECT_EQ(message_of([&] {
              PELVAR::general_transform_3partial(vin, eye4(), df3, vout, deriv2, mask, Utilities::NoOfThreads(1));
            }),
            prefix + "Mismatch in input. derivdir.size() must equal deriv.tsize()");
  // Two slices against the three of vout.
  volume<char> small(4, 4, 2);
  EXPECT_EQ(message_of([&] { PELVAR::affine_transform(vin, eye4(), vout, small, Utilities::NoOfThreads(1)); }),
            prefix + "vout and valid must have same dimensions");
}

// A slice list limits what is written, in the output as in the mask, and an empty list stands for
// the whole volume.
TEST(WarpFunctions, AffineTransformWholeVolumeAndSlices)
{
  volume<float> vin = noise_volume(6, 5, 4);
  vin.setinterpolationmethod(PELVAR::spline);
  const NEWMAT::Matrix aff = affine(0.1, 0.5, -0.4, 0.3);
  volume<float> whole(6, 5, 4);
  volume<char> wmask(6, 5, 4);
  PELVAR::affine_transform(vin, aff, whole, wmask, Utilities::NoOfThreads(2));
  // The sample map is S(vin)^-1 aff^-1 S(vout).
  const NEWMAT::Matrix iB = aff.i();
  // For voxel (2, 3, 1) this gives about (1.832, 3.233, 0.7), well inside the grid, so the
  // comparison does not hang on how the input is extrapolated.
  const float x = static_cast<float>(iB(1, 1) * 2 + iB(1, 2) * 3 + iB(1, 3) * 1 + iB(1, 4));
  const float y = static_cast<float>(iB(2, 1) * 2 + iB(2, 2) * 3 + iB(2, 3) * 1 + iB(2, 4));
  const float z = static_cast<float>(iB(3, 1) * 2 + iB(3, 2) * 3 + iB(3, 3) * 1 + iB(3, 4));
  EXPECT_NEAR(whole(2, 3, 1), vin.interpolate(x, y, z), 1e-5);

  volume<float> part(6, 5, 4), empty_list(6, 5, 4);
  // The fills of -9 here and 3 in the mask are markers: the mask otherwise holds 0 or 1, so a
  // slice touched by mistake shows up.
  part = -9.0f;
  volume<char> pmask(6, 5, 4), emask(6, 5, 4);
  pmask = static_cast<char>(3);
  // Slice numbers count from 0, and there are more threads than slices to share out.
  PELVAR::affine_transform(vin, aff, std::vector<unsigned int>{2}, part, pmask, Utilities::NoOfThreads(3));
  PELVAR::affine_transform(vin, aff, std::vector<unsigned int>(), empty_list, emask, Utilities::NoOfThreads(1));
  for (int64_t k = 0; k < 4; k++)
    for (int64_t j = 0; j < 5; j++)
      for (int64_t i = 0; i < 6; i++) {
        EXPECT_EQ(empty_list(i, j, k), whole(i, j, k));
        EXPECT_EQ(emask(i, j, k), wmask(i, j, k));
        EXPECT_EQ(part(i, j, k), k == 2 ? whole(i, j, k) : -9.0f);
        EXPECT_EQ(pmask(i, j, k), k == 2 ? wmask(i, j, k) : 3);
      }
}

// Resampling through a field and the same with its three partials agree, and the
// partials are those of the input at the sample position.
TEST(WarpFunctions, GeneralTransformWithAndWithoutPartials)
{
  volume<float> vin = noise_volume(6, 6, 5);
  vin.setinterpolationmethod(PELVAR::spline);
  // Extrapolation matters here: before the field is added, the inverse matrix moves slice 4 to z =
  // 4.1, past the last slice of the input. The reference below interpolates the same volume object
  // and so follows the same setting.
  vin.setextrapolationmethod(PELVAR::mirror);
  volume<float> df = noise_volume(6, 6, 5, 3, 9);
  df *= 0.3f;
  const NEWMAT::Matrix aff = affine(0.05, 0.2, 0.0, -0.1);
  volume<float> a(6, 6, 5), b(6, 6, 5), deriv(6, 6, 5, 3);
  volume<char> ma(6, 6, 5), mb(6, 6, 5);
  PELVAR::general_transform(vin, aff, df, a, ma, Utilities::NoOfThreads(2));
  PELVAR::general_transform_3partial(vin, aff, df, b, deriv, mb, Utilities::NoOfThreads(2));
  const NEWMAT::Matrix iA = aff.i();
  for (int64_t k = 0; k < 5; k++)
    for (int64_t j = 0; j < 6; j++)
      for (int64_t i = 0; i < 6; i++) {
        EXPECT_NEAR(a(i, j, k), b(i, j, k), 1e-6);
        EXPECT_EQ(ma(i, j, k), mb(i, j, k));
        float p[3];
        for (int c = 0; c < 3; c++) {
          // The displacement is looked up at the output voxel and added after the inverse matrix,
          // so it is not rotated by it. The sum is a position in input voxels because the voxel
          // sizes are all 1.
          p[c] = static_cast<float>(iA(c + 1, 1) * i + iA(c + 1, 2) * j + iA(c + 1, 3) * k + iA(c + 1, 4)) +
                 df(i, j, k, c);
        }
        float g[3];
        // interp3partial returns the value and stores the x, y and z partials in g. They are
        // compared with the derivative volumes directly, without a chain rule through the matrix,
        // so the engine's partials run along the input's axes.
        EXPECT_NEAR(b(i, j, k), vin.interp3partial(p[0], p[1], p[2], &g[0], &g[1], &g[2]), 1e-5);
        for (int c = 0; c < 3; c++) EXPECT_NEAR(deriv(i, j, k, c), g[c], 1e-4);
      }
}

// What happens to the mask depends on the size it arrives with: one that does not match vout is
// rebuilt from it and starts at 0, while one that matches keeps its old values outside the listed
// slices.
TEST(WarpFunctions, ApplyWarpPreparesTheMask)
{
  volume<float> vin = noise_volume(5, 4, 3);
  vin.setxdim(1.5f);
  volume<float> d(5, 4, 3, 3);
  d.setxdim(1.5f);
  volume<float> vout(5, 4, 3);
  vout.setxdim(1.5f);
  NEWMAT::Matrix S = eye4();
  S(3, 4) = 7.0;
  // A form code and voxel size differing from those of a plain new volume show whether the rebuilt
  // mask took over the output's geometry.
  vout.set_sform(2, S);
  const std::vector<unsigned int> slices = {1};
  {
    volume<char> mask(2, 2, 2);
    mask = static_cast<char>(9);
    PELVAR::apply_warp(vin, eye4(), d, eye4(), eye4(), slices, vout, mask, Utilities::NoOfThreads(2));
    EXPECT_TRUE(PELVAR::samesize(vout, mask));
    EXPECT_EQ(mask.xdim(), 1.5f);
    EXPECT_EQ(mask.sform_code(), 2);
    for (int64_t j = 0; j < 4; j++)
      for (int64_t i = 0; i < 5; i++) {
        // Slices 0 and 2 were not asked for. They must read as not valid, not as the 9 of the mask
        // passed in.
        EXPECT_EQ(mask(i, j, 0), 0);
        EXPECT_EQ(mask(i, j, 1), 1);
        EXPECT_EQ(mask(i, j, 2), 0);
      }
  }
  {
    volume<char> mask(5, 4, 3);
    mask = static_cast<char>(9);
    PELVAR::apply_warp(vin, eye4(), d, eye4(), eye4(), slices, vout, mask, Utilities::NoOfThreads(2));
    // Callers can thus fill one mask over several calls with different slice lists, but must clear
    // a mask of the right size themselves.
    EXPECT_EQ(mask(0, 0, 0), 9);
    EXPECT_EQ(mask(0, 0, 1), 1);
    EXPECT_EQ(mask(4, 3, 2), 9);
  }
  {
    volume<char> mask(1, 1, 1);
    volume<float> all(5, 4, 3);
    all.setxdim(1.5f);
    PELVAR::apply_warp(vin, eye4(), d, eye4(), eye4(), all, mask, Utilities::NoOfThreads(1));
    EXPECT_TRUE(PELVAR::samesize(all, mask));
    for (int64_t i = 0; i < mask.nvoxels(); i++) EXPECT_EQ(mask.fbegin()[i], 1);
    // Identity matrices and a zero field put each sample exactly on a voxel, so the values are
    // compared without a tolerance.
    for (int64_t i = 0; i < all.nvoxels(); i++) EXPECT_EQ(all.fbegin()[i], vin.fbegin()[i]);
  }
}

// TT within 1e-6 of the identity is dropped: the field is then read at the output's own
// voxels; a larger difference makes it interpolated at TT^-1 positions, so the edge voxel
// whose field position falls just outside the field is no longer valid.
TEST(WarpFunctions, ApplyWarpDropsNearIdentityMatrices)
{
  const volume<float> vin = noise_volume(5, 4, 3);
  // New volumes start at zero, so this field moves nothing and the offset in X alone decides the
  // mask.
  const volume<float> d(5, 4, 3, 3);
  struct Case { double offset; int edge_mask; };
  const std::vector<Case> cases = {{0.0, 1}, {1e-7, 1}, {1e-5, 0}};
  for (const auto& c : cases) {
    for (bool onM : {false, true}) {
      NEWMAT::Matrix X = eye4();
      // Both matrices act through their inverses, so an offset of 1e-5 takes the voxel at x = 0 to
      // -1e-5, just outside the grid. An offset of 1e-7 would do the same if the matrix were not
      // dropped.
      X(1, 4) = c.offset;
      volume<float> vout(5, 4, 3);
      volume<char> mask(5, 4, 3);
      PELVAR::apply_warp(vin, eye4(), d, onM ? eye4() : X, onM ? X : eye4(), vout, mask, Utilities::NoOfThreads(1));
      // M moves the input positions; TT moves the field positions (and then the input).
      if (onM) { EXPECT_EQ(mask(0, 1, 1), c.offset > 1e-6 ? 0 : 1) << c.offset; }
      else { EXPECT_EQ(mask(0, 1, 1), c.edge_mask) << c.offset; }
      // An interior voxel stays valid in each case, so a 0 at the edge comes from the shift and
      // not from a mask left empty.
      EXPECT_EQ(mask(2, 1, 1), 1);
    }
  }
}

// The output field combines affine and input field into one displacement in mm, so the voxel sizes
// of vin enter the result.
TEST(WarpFunctions, DisplacementFields)
{
  volume<float> vin(4, 3, 2);
  vin.setxdim(2.0f);
  vin.setydim(1.5f);
  const volume<float> dfin = noise_volume(4, 3, 2, 3, 4);
  {
    volume<float> dfout(4, 3, 2, 3);
    PELVAR::get_displacement_fields(vin, eye4(), dfin, dfout);
    // With the identity the field must come back bit for bit.
    for (int64_t i = 0; i < dfin.totalElements(); i++) EXPECT_EQ(dfout.fbegin()[i], dfin.fbegin()[i]);
  }
  {
    const volume<float> zero(4, 3, 2, 3);
    const NEWMAT::Matrix aff = affine(0.2, 1.0, -2.0, 0.5);
    const NEWMAT::Matrix iA = aff.i();
    volume<float> dfout(4, 3, 2, 3);
    PELVAR::get_displacement_fields(vin, aff, zero, dfout);
    for (int64_t k = 0; k < 2; k++)
      for (int64_t j = 0; j < 3; j++)
        for (int64_t i = 0; i < 4; i++) {
          // Voxel indices become mm with the sizes 2, 1.5 and 1, so voxel (1, 2, 0) lies at (2, 3,
          // 0).
          const double mm[3] = {2.0 * i, 1.5 * j, 1.0 * k};
          for (int c = 0; c < 3; c++) {
            const double t = iA(c + 1, 1) * mm[0] + iA(c + 1, 2) * mm[1] + iA(c + 1, 3) * mm[2] + iA(c + 1, 4);
            // The displacement is the inverse-mapped point minus the point itself. In z, which the
            // rotation leaves alone, it is -0.5 everywhere.
            EXPECT_NEAR(dfout(i, j, k, c), t - mm[c], 1e-5);
          }
        }
  }
  // Each row breaks one condition and keeps the other sizes in step, so the message tells which
  // check fired.
  struct Case { volume<float> vin, dfin, dfout; const char* msg; };
  const std::vector<Case> cases = {
    {volume<float>(4, 3, 2), volume<float>(4, 3, 2, 4), volume<float>(4, 3, 2, 4), "PELVAR::get_displacement_field: dfin.tsize() must be 3."},
    {volume<float>(4, 3, 3), volume<float>(4, 3, 2, 3), volume<float>(4, 3, 2, 3), "PELVAR::get_displacement_field: mismatch between vin and dfin."},
    {volume<float>(4, 3, 2), volume<float>(4, 3, 2, 3), volume<float>(4, 3, 2, 2), "PELVAR::get_displacement_field: mismatch between dfin and dfout."},
  };
  // Taken by value because the table is const while dfout is passed as an output.
  for (auto c : cases) {
    try {
      PELVAR::get_displacement_fields(c.vin, eye4(), c.dfin, c.dfout);
      ADD_FAILURE() << "no error for " << c.msg;
    }
    catch (const PELVAR::PelvarException& e) {
      EXPECT_EQ(std::string(e.what()), c.msg);
      EXPECT_EQ(e.code(), 11);
    }
  }
}

// The validity mask marks the voxels whose sample point lies within the input grid, axis
// by axis, for a grid of three different sizes (rows of 9: lanes and a tail) and both
// interpolation kinds; points within 1e-4 voxel of a bound are left out, where the
// engine's float positions decide.
TEST(WarpFunctions, ValidityMaskMarksSamplesInsideTheInputGrid)
{
  const int64_t nx = 9, ny = 6, nz = 5;
  // The shift of 0.8 in z puts slice 0 at -0.8, so its 54 voxels are all outside, while slices 1
  // to 4 lie at 0.2 to 3.2 and depend on x and y.
  const NEWMAT::Matrix aff = affine(0.35, 1.3, -1.1, 0.8);
  const NEWMAT::Matrix iB = aff.i();
  for (PELVAR::interpolation im : {PELVAR::trilinear, PELVAR::spline}) {
    volume<float> vin = noise_volume(nx, ny, nz);
    vin.setinterpolationmethod(im);
    volume<float> out(nx, ny, nz);
    volume<char> mask(nx, ny, nz);
    PELVAR::affine_transform(vin, aff, out, mask, Utilities::NoOfThreads(1));
    int inside = 0, outside = 0;
    for (int64_t k = 0; k < nz; k++)
      for (int64_t j = 0; j < ny; j++)
        for (int64_t i = 0; i < nx; i++) {
          const double v[3] = {static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)};
          const double n[3] = {static_cast<double>(nx), static_cast<double>(ny), static_cast<double>(nz)};
          bool in = true, near = false;
          for (int a = 0; a < 3; a++) {
            const double p = iB(a + 1, 1) * v[0] + iB(a + 1, 2) * v[1] + iB(a + 1, 3) * v[2] + iB(a + 1, 4);
            // Both ends belong to the grid: along x, positions from 0 to 8 are valid for 9 voxels.
            if (p < 0.0 || p > n[a] - 1.0) in = false;
            if (std::fabs(p) < 1e-4 || std::fabs(p - (n[a] - 1.0)) < 1e-4) near = true;
          }
          if (near) continue;
          (in ? inside : outside)++;
          EXPECT_EQ(mask(i, j, k), in ? 1 : 0) << "interpolation " << im << " at " << i << "," << j << "," << k;
        }
    // Guards against a pass without substance, with nearly all voxels on one side or skipped as
    // too close to a bound.
    EXPECT_GT(inside, 20);
    EXPECT_GT(outside, 20);
  }
}
