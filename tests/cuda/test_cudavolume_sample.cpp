// Sampling device volumes at device coordinates against the image layer's own
// sampling on equal inputs: trilinear values and partials bit for bit, spline values,
// partials and coefficients within float tolerance, under each boundary rule, on long
// and short axes, for points inside and up to three voxels out; the inside mask; the
// refusals; and the same bits on 1 and 8 pool threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cuda/CudaVolume.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "hipcpu_test_fixture.h"
#include "sampling_test_images.h"
#include "pelvar/interpolation.h"
#include "pelvar/pelvar.h"
#include "test_util.h"

using DRAVEL::CudaImageCoordinates;
using DRAVEL::CudaVolume;
using DRAVEL::CudaVolume4D;

namespace {

using sampling_test::Grid;
using sampling_test::identity4;
using sampling_test::image;

class CudaVolumeSample : public test_util::StandInTest {};

// One random point per voxel of g, all finite; the stored ones are returned.
CudaImageCoordinates points(const Grid& g, unsigned int seed, NEWMAT::Matrix& stored)
{
  CudaImageCoordinates c = sampling_test::random_points(g, seed, false);
  // The reference is evaluated at the coordinates read back from the object, so rounding made
  // while they were built cannot show up as a sampling error.
  stored = c.AsMatrix();
  return c;
}

// Flattens the voxels in storage order. The tests rely on this order: element r of the result
// belongs to row r + 1 of the coordinate matrix.
std::vector<float> host(const CudaVolume& v)
{
  const PELVAR::volume<float> h = v.GetVolume();
  return std::vector<float>(h.fbegin(), h.fend());
}

// Host copies of one sampling run, with one entry per sampled point. The three partials stay empty
// when the run asked for values alone.
struct Sampled {
  std::vector<float> val, dx, dy, dz;
};

// Uploads the image into a new device volume on each call, so nothing cached by an earlier call is
// reused. With spline interpolation the coefficients are therefore computed again, which lets the
// thread test cover that step as well as the sampling itself.
Sampled sample(const PELVAR::volume<float>& vol, const CudaImageCoordinates& c, bool derivs)
{
  const CudaVolume dv(vol);
  // Takes the grid of dv without its voxels; Sample refuses an output whose grid does not match.
  CudaVolume out(dv, false);
  Sampled s;
  if (derivs) {
    // Three volumes on the output grid, one partial each: 0 holds x, 1 holds y and 2 holds z.
    // Sample refuses any other number of volumes.
    CudaVolume4D d(out, 3, false);
    dv.Sample(c, out, d);
    PELVAR::volume<float> h;
    for (int q = 0; q < 3; q++) {
      d.GetVolume(q, h);
      (q == 0 ? s.dx : (q == 1 ? s.dy : s.dz)) = std::vector<float>(h.fbegin(), h.fend());
    }
  }
  else dv.Sample(c, out);
  s.val = host(out);
  return s;
}

// The boundary rules these tests sample under. Zeropad and constpad are missing because Sample
// refuses them, as the refusal test below checks.
const PELVAR::extrapolation rules[] = {PELVAR::extraslice, PELVAR::periodic, PELVAR::mirror};
const char* rule_name(PELVAR::extrapolation e)
{
  return e == PELVAR::extraslice ? "extraslice" : (e == PELVAR::periodic ? "periodic" : "mirror");
}
// Long axes, and the short axes of thin slabs and slice stacks (single voxels too).
const Grid long_grid{16, 15, 17};
const Grid short_grids[] = {{2, 3, 4}, {5, 14, 2}, {7, 1, 3}, {1, 6, 9}};

// Any NaN matches any other NaN, since == alone would reject the pair. The == also takes +0 and -0
// as equal, so the sign of a zero is not tested.
bool same_bits(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST_F(CudaVolumeSample, TrilinearValuesAndPartialsEqualTheImageLayerBitForBit)
{
  std::vector<Grid> grids{long_grid};
  grids.insert(grids.end(), std::begin(short_grids), std::end(short_grids));
  for (const Grid& g : grids) {
    for (PELVAR::extrapolation ex : rules) {
      SCOPED_TRACE(testing::Message() << g.nx << "x" << g.ny << "x" << g.nz << " " << rule_name(ex));
      const PELVAR::volume<float> vol = image(g, PELVAR::trilinear, ex);
      NEWMAT::Matrix p;
      const CudaImageCoordinates c = points(g, 7, p);
      // The form with values alone and the form with partials are separate calls, so both run on
      // the same points. The first is held against interpolate, the second against interp3partial.
      const Sampled v = sample(vol, c, false), d = sample(vol, c, true);
      // The vectors count from 0 and NEWMAT matrices from 1, hence r beside row r + 1. Columns 1
      // to 3 are x, y and z.
      for (int r = 0; r < p.Nrows(); r++) {
        const float x = float(p(r + 1, 1)), y = float(p(r + 1, 2)), z = float(p(r + 1, 3));
        float dx, dy, dz;
        const float ref = vol.interp3partial(x, y, z, &dx, &dy, &dz);
        ASSERT_TRUE(same_bits(v.val[r], vol.interpolate(x, y, z))) << "(" << x << "," << y << "," << z << ")";
        ASSERT_TRUE(same_bits(d.val[r], ref)) << "(" << x << "," << y << "," << z << ")";
        ASSERT_TRUE(same_bits(d.dx[r], dx) && same_bits(d.dy[r], dy) && same_bits(d.dz[r], dz))
            << "(" << x << "," << y << "," << z << ")";
      }
    }
  }
}

// Gives the scale for relative tolerances. An empty vector yields 0. A NaN is passed over, because
// std::max(m, NaN) finds m < NaN false and keeps m.
double max_abs(const std::vector<float>& v)
{
  double m = 0.0;
  for (float f : v) m = std::max(m, double(std::fabs(f)));
  return m;
}

// Compares one spline sampling with the host in two stages: first the values and partials it
// returned, then the coefficients it left cached in dv. The second stage needs the first, since
// GetSplineCoefs refuses a volume that holds no valid coefficients.
TEST_F(CudaVolumeSample, SplineValuesPartialsAndCoefficientsMatchTheImageLayer)
{
  std::vector<Grid> grids{long_grid};
  grids.insert(grids.end(), std::begin(short_grids), std::end(short_grids));
  for (const Grid& g : grids) {
    for (PELVAR::extrapolation ex : rules) {
      SCOPED_TRACE(testing::Message() << g.nx << "x" << g.ny << "x" << g.nz << " " << rule_name(ex));
      const PELVAR::volume<float> vol = image(g, PELVAR::spline, ex);
      NEWMAT::Matrix p;
      const CudaImageCoordinates c = points(g, 11, p);
      const CudaVolume dv(vol);
      CudaVolume out(dv, false);
      CudaVolume4D d(out, 3, false);
      dv.Sample(c, out, d);
      const std::vector<float> val = host(out);
      std::vector<float> der[3];
      PELVAR::volume<float> h;
      for (int q = 0; q < 3; q++) {
        d.GetVolume(q, h);
        der[q] = std::vector<float>(h.fbegin(), h.fend());
      }
      // Scales with the largest voxel magnitude: an image peaking at 2 allows an error of 1e-5.
      // The same absolute bound serves the values and the three partials.
      const double tol = 5e-6 * max_abs(std::vector<float>(vol.fbegin(), vol.fend()));
      for (int r = 0; r < p.Nrows(); r++) {
        const float x = float(p(r + 1, 1)), y = float(p(r + 1, 2)), z = float(p(r + 1, 3));
        float rd[3];
        const float ref = vol.interp3partial(x, y, z, &rd[0], &rd[1], &rd[2]);
        ASSERT_NEAR(val[r], ref, tol) << "(" << x << "," << y << "," << z << ")";
        for (int q = 0; q < 3; q++) ASSERT_NEAR(der[q][r], rd[q], tol) << q << " (" << x << "," << y << "," << z << ")";
      }
      // The coefficients cached by that sampling.
      PELVAR::volume<float> coef;
      // Must follow the Sample call on the same dv; before it there would be nothing to fetch and
      // this would throw.
      dv.GetSplineCoefs(coef);
      ASSERT_EQ(coef.xsize(), g.nx);
      ASSERT_EQ(coef.zsize(), g.nz);
      const PELVAR::SplineCoefficients& ref = PELVAR::cubic_spline_coefficients(vol, ex);
      // The coefficients get their own scale, because the prefilter sharpens the image and they
      // can exceed the voxels in magnitude.
      const double ctol = 5e-6 * max_abs(ref.coef);
      for (size_t i = 0; i < ref.coef.size(); i++) ASSERT_NEAR(coef.fbegin()[i], ref.coef[i], ctol) << i;
    }
  }
}

// A single-voxel line is its own coefficient: a one-slice volume samples its own
// voxels at the voxel centres (a filtered single sample would come out 73 % high).
TEST_F(CudaVolumeSample, ASingleSliceVolumeSamplesItsOwnValues)
{
  // At a voxel centre the cubic B-spline weights along z are 1/6, 2/3 and 1/6. Under both of these
  // rules the three taps land on the one slice, so z contributes a factor of 1 and the voxel's own
  // value must come back.
  for (PELVAR::extrapolation ex : {PELVAR::mirror, PELVAR::periodic}) {
    SCOPED_TRACE(rule_name(ex));
    const Grid g{16, 15, 1};
    const PELVAR::volume<float> vol = image(g, PELVAR::spline, ex);
    const CudaVolume dv(vol);
    CudaVolume out(dv, false);
    // These coordinates are the voxel centres themselves, so output voxel i is compared directly
    // with input voxel i.
    dv.Sample(CudaImageCoordinates(g.nx, g.ny, g.nz, true), out);
    const std::vector<float> v = host(out);
    const double tol = 1e-5 * max_abs(std::vector<float>(vol.fbegin(), vol.fend()));
    for (size_t i = 0; i < v.size(); i++) ASSERT_NEAR(v[i], vol.fbegin()[i], tol) << i;
  }
}

// NaN samples NaN; coordinates far beyond the volume are limited first, as the image
// layer does, so they sample like a point at that distance.
TEST_F(CudaVolumeSample, NaNAndHugeCoordinatesSampleAsTheImageLayerDoes)
{
  // Has 3 * 2 * 2 = 12 voxels, one for each row of pts. Changing either one means changing the
  // other and the index arithmetic below.
  const Grid g{3, 2, 2};
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float pts[12][3] = {{nan, 0, 0}, {0, nan, 1}, {1e30f, 0.5f, 0.5f}, {-1e30f, 0.2f, 0.1f},
                            {0.3f, inf, 0.2f}, {0.1f, 0.2f, -inf}, {2e9f, -3e9f, 1.0f}, {1e9f, 0.0f, 0.0f},
                            {-1e9f, 1.5f, 0.0f}, {0.5f, 0.5f, 4e9f}, {1.0f, 1.0f, 1.0f}, {-0.5f, 2.5f, 0.5f}};
  PELVAR::volume<float> d(g.nx, g.ny, g.nz, 3);
  for (int r = 0; r < 12; r++) {
    // Unpacks r with x running fastest, the order in which the rows come back: r = 7 gives i = 1,
    // j = 0, k = 1, and 1 * 6 + 0 * 3 + 1 is 7 again.
    const int i = r % 3, j = (r / 3) % 2, k = r / 6;
    // The field holds displacements, so the voxel's own index is taken off. With identity matrices
    // on both sides the transform adds it back and arrives at the wanted point.
    d(i, j, k, 0) = pts[r][0] - float(i);
    d(i, j, k, 1) = pts[r][1] - float(j);
    d(i, j, k, 2) = pts[r][2] - float(k);
  }
  CudaImageCoordinates c(g.nx, g.ny, g.nz, false);
  c.Transform(identity4(), CudaVolume4D(d), identity4());
  // Read back because the subtraction and addition round: near 1e9 neighbouring floats lie 64
  // apart, so the stored point may differ from the one in pts. Host and device both use the stored
  // one.
  const NEWMAT::Matrix p = c.AsMatrix();
  for (PELVAR::interpolation im : {PELVAR::trilinear, PELVAR::spline}) {
    for (PELVAR::extrapolation ex : rules) {
      SCOPED_TRACE(testing::Message() << (im == PELVAR::spline ? "spline " : "trilinear ") << rule_name(ex));
      const PELVAR::volume<float> vol = image(g, im, ex);
      const Sampled s = sample(vol, c, true);
      for (int r = 0; r < 12; r++) {
        const float x = float(p(r + 1, 1)), y = float(p(r + 1, 2)), z = float(p(r + 1, 3));
        float dx, dy, dz;
        const float ref = vol.interp3partial(x, y, z, &dx, &dy, &dz);
        // A NaN reference would fail EXPECT_NEAR whatever the device returned, so such a point is
        // checked with isnan on its value and then left.
        if (std::isnan(ref)) {
          EXPECT_TRUE(std::isnan(s.val[r])) << r;
          continue;
        }
        EXPECT_NEAR(s.val[r], ref, 1e-4) << r;
        EXPECT_NEAR(s.dx[r], dx, 1e-4) << r;
        EXPECT_NEAR(s.dz[r], dz, 1e-4) << r;
      }
    }
  }
}

TEST_F(CudaVolumeSample, TheSameBitsOnOneAndEightPoolThreads)
{
  const Grid g{20, 18, 9};
  for (PELVAR::interpolation im : {PELVAR::trilinear, PELVAR::spline}) {
    const PELVAR::volume<float> vol = image(g, im, PELVAR::mirror);
    NEWMAT::Matrix p;
    const CudaImageCoordinates c = points(g, 3, p);
    // The pool size must be set before sample is called, because the call does both the filtering
    // and the sampling that are to run on that many threads.
    hipcpu::testing::SetPoolThreads(1);
    const Sampled one = sample(vol, c, true);
    hipcpu::testing::SetPoolThreads(8);
    const Sampled eight = sample(vol, c, true);
    // Compares floats with ==, without tolerance. This works because the points are finite; a NaN
    // would differ even from itself.
    EXPECT_EQ(one.val, eight.val);
    EXPECT_EQ(one.dx, eight.dx);
    EXPECT_EQ(one.dy, eight.dy);
    EXPECT_EQ(one.dz, eight.dz);
  }
}

TEST_F(CudaVolumeSample, ValidMaskMarksPointsOnOrInsideTheEndCentresAlongAxesWithoutValidExtrapolation)
{
  const Grid g{4, 3, 2};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // (x, y, z) per voxel: x is tested, y and z stay strictly inside except where noted;
  // the end centres (0, 3, 0, 2, 0, 1) themselves count as inside, and so does a point
  // up to 1e-8 voxel beyond a face, as on the host. The near-face points sit on voxels
  // whose own index along that axis is 0, so that the displacement holds them exactly.
  const float xs[24] = {0.0f, 3.0f, 0.01f, 2.99f, -0.5f, 3.5f, 1.5f, nan, -1e-12f, 2.0f, 0.5f, 1.5f,
                        -1e-8f, 1.5f, 1.5f, 1.5f, -2e-8f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f};
  const float ys[24] = {1.0f, 1.0f, 1.0f, -3e-8f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                        0.0f, 2.0f, -1e-12f, nan, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  const float zs[24] = {0.5f, -5e-9f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f,
                        0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 1.0f, 0.999f, -7.0f, 0.5f, 0.5f, 0.5f, 0.5f};
  PELVAR::volume<float> d(g.nx, g.ny, g.nz, 3);
  for (int r = 0; r < 24; r++) {
    // x runs fastest again, over 4 * 3 * 2 = 24 voxels. Row 16 lands on i = 0, j = 1, k = 1, so
    // its x of -2e-8 is stored unchanged; at i = 3 the float -2e-8 - 3 would round to -3 and the
    // point would move onto the face.
    const int i = r % 4, j = (r / 4) % 3, k = r / 12;
    d(i, j, k, 0) = xs[r] - float(i);
    d(i, j, k, 1) = ys[r] - float(j);
    d(i, j, k, 2) = zs[r] - float(k);
  }
  CudaImageCoordinates c(g.nx, g.ny, g.nz, false);
  c.Transform(identity4(), CudaVolume4D(d), identity4());
  // A NaN reaches every component of its point through the matrix (0 * NaN).
  const NEWMAT::Matrix p = c.AsMatrix();
  // True for an axis means that points beyond its ends still count as valid, so that axis no
  // longer limits the mask.
  struct Case {
    bool xv, yv, zv;
  };
  const Case cases[] = {{false, false, false}, {true, false, false}, {false, true, false},
                        {false, false, true}, {false, true, true}, {true, true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.xv << k.yv << k.zv);
    PELVAR::volume<float> vol = image(g, PELVAR::trilinear, PELVAR::extraslice);
    vol.setextrapolationvalidity(k.xv, k.yv, k.zv);
    const CudaVolume dv(vol);
    CudaVolume mask(dv, false);
    dv.ValidMask(c, mask);
    const std::vector<float> m = host(mask);
    for (int r = 0; r < 24; r++) {
      const float x = float(p(r + 1, 1)), y = float(p(r + 1, 2)), z = float(p(r + 1, 3));
      // The host's own validity test of the same point, tolerance included.
      EXPECT_EQ(m[r], vol.valid(x, y, z) ? 1.0f : 0.0f) << r;
    }
    // These literal expectations do not go through the host, so they would catch a tolerance that
    // changed on both sides together. They need every axis to be tested: with x exempt, row 16,
    // whose x alone is outside, would count as inside.
    if (!k.xv && !k.yv && !k.zv) {
      // Within the tolerance (x -1e-12, -1e-8; y -1e-12; z -5e-9) inside; beyond it
      // (x -2e-8, y -3e-8) outside.
      for (int r : {8, 12, 14, 1}) EXPECT_EQ(m[r], 1.0f) << r;
      for (int r : {16, 3}) EXPECT_EQ(m[r], 0.0f) << r;
    }
  }
}

TEST_F(CudaVolumeSample, RefusedSettingsAndShapesNameTheProblemAndComputeNothing)
{
  const Grid g{4, 3, 2};
  const CudaImageCoordinates c(g.nx, g.ny, g.nz, true);
  struct Case {
    const char* name;
    PELVAR::interpolation im;
    PELVAR::extrapolation ex;
    Grid out;
    // Otherwise the number of volumes passed for the partials; the case with 2 checks that a count
    // other than 3 is refused.
    unsigned int nder;  // 0: the value form
    const char* message;
  };
  const Case cases[] = {
    {"nearest neighbour", PELVAR::nearestneighbour, PELVAR::mirror, g, 0, "CudaVolume::Sample: Invalid interpolation option"},
    {"sinc", PELVAR::sinc, PELVAR::mirror, g, 3, "CudaVolume::Sample: Invalid interpolation option"},
    {"zeropad", PELVAR::spline, PELVAR::zeropad, g, 0, "CudaVolume::Sample: Invalid extrapolation option"},
    {"constpad", PELVAR::trilinear, PELVAR::constpad, g, 3, "CudaVolume::Sample: Invalid extrapolation option"},
    {"other output grid", PELVAR::spline, PELVAR::mirror, {4, 3, 3}, 0, "CudaVolume::Sample: Dimension mismatch"},
    {"other derivative grid", PELVAR::trilinear, PELVAR::mirror, {4, 2, 2}, 3, "CudaVolume::Sample: Dimension mismatch"},
    {"two derivative volumes", PELVAR::spline, PELVAR::periodic, g, 2, "CudaVolume::Sample: dsmpl.Size(3) must be 3"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const CudaVolume dv(image(g, k.im, k.ex));
    // The case name decides which argument receives the odd grid k.out: the output for this name,
    // the derivative volumes otherwise. Renaming that row without this string would give the
    // output the matching grid, and nothing would be refused.
    const bool out_differs = std::string(k.name) == "other output grid";
    CudaVolume out(image(out_differs ? k.out : g, k.im, k.ex));
    // Snapshot of the output, compared again after the refusal to show that no voxel was written.
    const std::vector<float> before = host(out);
    test_util::CoutCapture cap;
    std::string what;
    if (k.nder == 0) what = test_util::message_of([&] { dv.Sample(c, out); });
    else {
      CudaVolume4D d(CudaVolume(image(out_differs ? g : k.out, k.im, k.ex)), k.nder, false);
      what = test_util::message_of([&] { dv.Sample(c, out, d); });
    }
    EXPECT_NE(what.find("DRAVEL::CudaVolume.cpp:::  void DRAVEL::CudaVolume::Sample("), std::string::npos) << what;
    // Requires exactly one printed line, so a refusal that also set off a second message would
    // fail here.
    EXPECT_EQ(cap.Lines(), std::vector<std::string>{std::string("DRAVEL::") + k.message});
    EXPECT_EQ(host(out), before);
    // A refused spline sample leaves no coefficients behind.
    test_util::CoutCapture cap2;
    EXPECT_NE(test_util::message_of([&] {
                PELVAR::volume<float> coef;
                dv.GetSplineCoefs(coef);
              }),
              "no exception");
    // Uses at(0) so that missing output ends in an exception rather than a read past the end of an
    // empty vector.
    EXPECT_EQ(cap2.Lines().at(0), "DRAVEL::CudaVolume::GetSplineCoefs: Attempt to obtain invalid spline coefficients");
  }
}

TEST_F(CudaVolumeSample, AxesLongerThan512VoxelsAreRefusedBeforeAnyDeviceWork)
{
  // Puts the long axis on x, y and z in turn, so a limit applied to one axis alone would be
  // noticed.
  for (const Grid& g : {Grid{513, 1, 2}, Grid{2, 600, 1}, Grid{1, 1, 513}}) {
    SCOPED_TRACE(testing::Message() << g.nx << "x" << g.ny << "x" << g.nz);
    const CudaVolume dv(image(g, PELVAR::spline, PELVAR::mirror));
    CudaVolume out(dv, false);
    const CudaImageCoordinates c(g.nx, g.ny, g.nz, true);
    // Counted after the volumes and coordinates exist, since building them may call the runtime
    // too. The difference then belongs to Sample alone.
    const unsigned long calls = hipcpu::testing::RuntimeCalls();
    test_util::CoutCapture cap;
    EXPECT_NE(test_util::message_of([&] { dv.Sample(c, out); }), "no exception");
    EXPECT_EQ(hipcpu::testing::RuntimeCalls(), calls);
    // Stops the test here if nothing was printed, because the next line indexes the first entry.
    ASSERT_FALSE(cap.Lines().empty());
    EXPECT_EQ(cap.Lines()[0], "DRAVEL::CudaVolume::calculate_spline_coefs: axes longer than 512 voxels are not supported");
  }
  // 512 itself is fine.
  const Grid g{512, 1, 2};
  // The longest accepted axis must also give correct numbers: sampled at its own voxel centres,
  // the spline has to return the image.
  const PELVAR::volume<float> vol = image(g, PELVAR::spline, PELVAR::periodic);
  const CudaVolume dv(vol);
  CudaVolume out(dv, false);
  dv.Sample(CudaImageCoordinates(g.nx, g.ny, g.nz, true), out);
  const std::vector<float> v = host(out);
  for (size_t i = 0; i < v.size(); i++) ASSERT_NEAR(v[i], vol.fbegin()[i], 1e-4) << i;
}

} // namespace
