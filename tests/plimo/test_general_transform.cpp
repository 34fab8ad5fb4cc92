/*
 * Checks the volume resampling engine on small synthetic images. The tests build an input, an
 * affine in mm and optionally a displacement field, then compare the output, derivative and mask
 * volumes with shifted copies of the input, with point samples from interpolate or interp3partial,
 * or with another run of the engine. The engine maps output positions through the inverse of the
 * affine, so a translation by +1 voxel puts f(i - 1) at voxel i. Output volumes must be sized
 * before the call, and the derivative volume needs one volume per requested direction. Each test
 * builds its own volumes, so the tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "plimo/warpfns.h"
#include "../common/test_util.h"

using PELVAR::volume;

namespace {

// Returned as a general Matrix, so that callers can assign single elements, including those off
// the diagonal.
NEWMAT::Matrix eye4() { return NEWMAT::IdentityMatrix(4); }

// NEWMAT indices start at 1, so the offsets in mm go to rows 1 to 3 of column 4.
NEWMAT::Matrix translation(double tx, double ty, double tz)
{
  NEWMAT::Matrix M = eye4();
  M(1, 4) = tx;
  M(2, 4) = ty;
  M(3, 4) = tz;
  return M;
}

// A small rotation about z followed by a translation (mm).
NEWMAT::Matrix rigid(double angle, double tx, double ty, double tz)
{
  // Only the upper left 2x2 block is overwritten below, so the offsets in column 4 are not
  // rotated. The angle is in radians.
  NEWMAT::Matrix M = translation(tx, ty, tz);
  M(1, 1) = std::cos(angle);
  M(1, 2) = -std::sin(angle);
  M(2, 1) = std::sin(angle);
  M(2, 2) = std::cos(angle);
  return M;
}

volume<float> noise_volume(int64_t nx, int64_t ny, int64_t nz, int64_t nt = 1, unsigned int seed = 1)
{
  return test_util::noise_volume<volume<float>>(nx, ny, nz, nt, seed);
}

// Compares bit patterns, not values: +0 and -0 differ, and a NaN equals a NaN with the same bits.
// The count is tested first, so memcmp does not run past the shorter buffer. Only the total count
// is compared, so two volumes of different shape but equal size could still match.
bool same_bits(const volume<float>& a, const volume<float>& b)
{
  return a.totalElements() == b.totalElements() &&
         std::memcmp(a.fbegin(), b.fbegin(), sizeof(float) * a.totalElements()) == 0;
}

// A char is one byte, so the element count is already the length memcmp needs.
bool same_bits(const volume<char>& a, const volume<char>& b)
{
  return a.totalElements() == b.totalElements() && std::memcmp(a.fbegin(), b.fbegin(), a.totalElements()) == 0;
}

// Runs the engine on a fixed 4x4x3 input and returns the text of its PlimoException, or an empty
// string if it accepts the arguments. An exception of another type passes through and fails the
// test. The outputs are references to the caller's volumes, so the caller can check afterwards
// that they are untouched.
std::string engine_error(const NEWMAT::Matrix& A, const NEWMAT::Matrix* TT, const NEWMAT::Matrix* M,
                         const volume<float>& d, const std::vector<int>& defdir, const std::vector<int>& derivdir,
                         const std::vector<unsigned int>& slices, volume<float>& out, volume<float>& deriv,
                         volume<char>* valid)
{
  const volume<float> f = noise_volume(4, 4, 3);
  try {
    PELVAR::raw_general_transform(f, A, d, defdir, derivdir, slices, TT, M, out, deriv, valid, Utilities::NoOfThreads(2),
                                  volume<float>::extrapparams(), volume<float>::extrapparams());
  }
  catch (const PELVAR::PlimoException& e) { return e.what(); }
  return "";
}

} // namespace

// The order of the checks is part of what is tested. The first row has a bad A, a bad TT and
// passes bad34 as well, yet must report A; the second has a bad TT and a bad M and must report TT.
// Changing the order of the checks changes the message a caller sees.
TEST(GeneralTransform, ValidationInOrder)
{
  const NEWMAT::Matrix I = eye4(), bad43(4, 3), bad34(3, 4);
  // Default-constructed volumes stand for an absent field or absent derivatives. The last number
  // of the others is the volume count that must agree with the length of a direction list.
  const volume<float> nofield, field3(4, 4, 3, 3), field2(4, 4, 3, 2);
  // The small variants differ from the 4x4x3 output in a single dimension: deriv1small has 2
  // planes instead of 3, and masksmall has 3 rows instead of 4.
  volume<float> noderiv, deriv1(4, 4, 3, 1), deriv1small(4, 4, 2, 1), deriv2(4, 4, 3, 2);
  volume<float> out(4, 4, 3), unsized;
  volume<char> mask(4, 4, 3), masksmall(4, 3, 3);
  struct Case {
    const NEWMAT::Matrix* A; const NEWMAT::Matrix* TT; const NEWMAT::Matrix* M; const volume<float>* d;
    std::vector<int> defdir; std::vector<int> derivdir; std::vector<unsigned int> slices; volume<float>* out;
    volume<float>* deriv; volume<char>* valid; const char* msg;
  };
  // A null msg marks arguments that must be accepted. Slice lists are checked for length before
  // content: {0, 1, 2, 0} has four entries for three planes and is a mismatch, while {0, 3} is
  // short enough but names a plane beyond the last one, 2. The unsized output is reported before
  // its list 7 to 10 is looked at. The accepted {2, 0} shows that slices need not be sorted.
  const std::vector<Case> cases = {
    {&bad43, &bad34, nullptr, &nofield, {}, {}, {}, &out, &noderiv, &mask, "A must be 4x4 matrix"},
    {&I, &bad34, &bad43, &nofield, {}, {}, {}, &out, &noderiv, &mask, "If specified TT must be a 4x4 matrix"},
    {&I, &I, &bad43, &nofield, {}, {}, {}, &out, &noderiv, &mask, "If specified M must be a 4x4 matrix"},
    {&I, nullptr, nullptr, &field3, {0, 1}, {}, {}, &out, &noderiv, &mask, "Mismatch in input. defdir.size() must equal d.tsize()"},
    {&I, nullptr, nullptr, &field3, {0, 1, 3}, {}, {}, &out, &noderiv, &mask, "Displacements can only be specified for directions 0,1 or 2"},
    {&I, nullptr, nullptr, &field2, {-1, 0}, {}, {}, &out, &noderiv, &mask, "Displacements can only be specified for directions 0,1 or 2"},
    {&I, nullptr, nullptr, &nofield, {}, {0, 1}, {}, &out, &deriv1, &mask, "Mismatch in input. derivdir.size() must equal deriv.tsize()"},
    {&I, nullptr, nullptr, &nofield, {}, {0, 3}, {}, &out, &deriv2, &mask, "Derivatives can only be specified for directions 0,1 or 2"},
    {&I, nullptr, nullptr, &nofield, {}, {}, {7, 8, 9, 10}, &unsized, &noderiv, &mask, "Size of vout must be set"},
    {&I, nullptr, nullptr, &nofield, {}, {}, {0, 1, 2, 0}, &out, &noderiv, &mask, "Mismatch between slices and out input"},
    {&I, nullptr, nullptr, &nofield, {}, {}, {0, 3}, &out, &noderiv, &mask, "Invalid element in slices"},
    {&I, nullptr, nullptr, &nofield, {}, {2}, {}, &out, &deriv1small, &mask, "vout and deriv must have same dimensions"},
    {&I, nullptr, nullptr, &nofield, {}, {}, {}, &out, &noderiv, &masksmall, "vout and valid must have same dimensions"},
    // repeated directions are allowed
    {&I, nullptr, nullptr, &field2, {0, 0}, {1, 1}, {2, 0}, &out, &deriv2, &mask, nullptr},
    {&I, &I, &I, &nofield, {}, {}, {}, &out, &noderiv, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The validator returns a pair-like result: whether the input is usable, then the message.
    const auto r = RGT_UTILS::validate_input(*c.A, c.TT, c.M, *c.d, c.defdir, c.derivdir, c.slices, *c.out, *c.deriv, c.valid);
    EXPECT_EQ(std::get<0>(r), c.msg == nullptr);
    EXPECT_EQ(std::get<1>(r), c.msg ? c.msg : "All good!");
    if (c.msg) {
      // The engine reports it behind its prefix and has written nothing.
      volume<float> before(*c.out);
      // The same arguments go through the engine, so the validator's message and the one the
      // engine throws cannot drift apart. The copy taken above must still match the output
      // afterwards.
      EXPECT_EQ(engine_error(*c.A, c.TT, c.M, *c.d, c.defdir, c.derivdir, c.slices, *c.out, *c.deriv, c.valid),
                std::string("plimo::PELVAR::raw_general_transform: ") + c.msg);
      // The unsized output has no data to compare, so the voxel count is tested first.
      EXPECT_TRUE(c.out->nvoxels() == 0 || same_bits(before, *c.out));
    }
  }
}

// The result is read as n + 1 boundaries, with thread t taking rows b[t] up to but not including
// b[t + 1]. Starting at 0, ending at rows and not decreasing is enough to rule out gaps and
// overlaps.
TEST(GeneralTransform, RowsPerThreadCoverEveryRowOnce)
{
  // Zero rows and more threads than rows must work too: 7 rows over 100 threads leave at least 93
  // threads with an empty range.
  for (unsigned int rows : {0u, 1u, 7u, 96u}) {
    for (unsigned int n : {1u, 3u, 8u, 100u}) {
      const std::vector<unsigned int> b = RGT_UTILS::rows_per_thread(rows, n);
      ASSERT_EQ(b.size(), n + 1);
      EXPECT_EQ(b.front(), 0u);
      EXPECT_EQ(b.back(), rows);
      for (unsigned int t = 0; t < n; t++) EXPECT_LE(b[t], b[t + 1]);
    }
  }
}

// Identity reproduces the input and marks everything valid; whole-voxel shifts are exact.
TEST(GeneralTransform, IdentityAndIntegerShifts)
{
  for (auto im : {PELVAR::trilinear, PELVAR::spline}) {
    volume<float> f = noise_volume(6, 5, 4);
    f.setxdim(2.0f);
    f.setzdim(1.5f);
    f.setinterpolationmethod(im);
    f.setextrapolationmethod(PELVAR::mirror);
    for (unsigned int nthr : {1u, 3u}) {
      volume<float> out(f), noderiv;
      // The output was copied from f to get its voxel sizes. It is cleared here because otherwise
      // an engine that wrote nothing would still pass the comparison with f.
      out = 0.0f;
      volume<char> mask(6, 5, 4);
      PELVAR::raw_general_transform(f, eye4(), volume<float>(), {}, {}, out, noderiv, mask, Utilities::NoOfThreads(nthr));
      for (int64_t i = 0; i < f.nvoxels(); i++) {
        // At whole voxels the trilinear weights are 0 and 1, so the value must be exact. Spline
        // values are rebuilt from filtered coefficients and carry rounding, hence the tolerance.
        if (im == PELVAR::trilinear) { ASSERT_EQ(out.fbegin()[i], f.fbegin()[i]); }
        else { ASSERT_NEAR(out.fbegin()[i], f.fbegin()[i], 1e-5); }
        ASSERT_EQ(mask.fbegin()[i], 1);
      }
    }
  }
  // +1 voxel along x (2 mm) and -1 along z (1.5 mm): out(i, j, k) = f(i - 1, j, k + 1).
  volume<float> f = noise_volume(6, 5, 4);
  f.setxdim(2.0f);
  f.setzdim(1.5f);
  volume<float> out(f), noderiv;
  volume<char> mask(6, 5, 4);
  PELVAR::raw_general_transform(f, translation(2.0, 0.0, -1.5), volume<float>(), {}, {}, out, noderiv, mask,
                                Utilities::NoOfThreads(2));
  for (int64_t k = 0; k < 4; k++)
    for (int64_t j = 0; j < 5; j++)
      for (int64_t i = 0; i < 6; i++) {
        // The sample i - 1 needs i >= 1, and k + 1 must not pass the last plane, 3, so k <= 2.
        // Outside that range only the mask is checked, since the value there depends on the
        // extrapolation method.
        const bool inside = i >= 1 && k <= 2;
        EXPECT_EQ(mask(i, j, k), inside ? 1 : 0);
        if (inside) { EXPECT_EQ(out(i, j, k), f(i - 1, j, k + 1)); }
      }
}

// The derivative volumes hold the input's own partials at the sample positions, from
// the one-axis call for one direction and the three-axis call for more.
TEST(GeneralTransform, DerivativeOutputs)
{
  volume<float> f = noise_volume(7, 6, 5);
  f.setinterpolationmethod(PELVAR::spline);
  f.setextrapolationmethod(PELVAR::mirror);
  const NEWMAT::Matrix A = rigid(0.1, 0.3, -0.2, 0.4);
  // Maps an output voxel to mm, through the inverse affine, and then to an input voxel. The
  // input's sampling matrix is used at both ends, which holds only while input and output have the
  // same voxel size.
  const NEWMAT::Matrix iB = f.sampling_mat().i() * A.i() * f.sampling_mat();
  // Covers a single direction, two out of order, and a repeated one. Volume n of the derivatives
  // belongs to dirs[n], not to axis n.
  for (const std::vector<int>& dirs : {std::vector<int>{2}, std::vector<int>{2, 0}, std::vector<int>{1, 1, 0}}) {
    volume<float> out(7, 6, 5), deriv(7, 6, 5, static_cast<int64_t>(dirs.size()));
    volume<char> mask(7, 6, 5);
    PELVAR::raw_general_transform(f, A, volume<float>(), {}, dirs, out, deriv, mask, Utilities::NoOfThreads(2));
    for (int64_t k = 0; k < 5; k++)
      for (int64_t j = 0; j < 6; j++)
        for (int64_t i = 0; i < 7; i++) {
          // Matrix indices start at 1 and voxel indices at 0, so column 4 adds the offset. The
          // position is narrowed to float before sampling.
          const float x = static_cast<float>(iB(1, 1) * i + iB(1, 2) * j + iB(1, 3) * k + iB(1, 4));
          const float y = static_cast<float>(iB(2, 1) * i + iB(2, 2) * j + iB(2, 3) * k + iB(2, 4));
          const float z = static_cast<float>(iB(3, 1) * i + iB(3, 2) * j + iB(3, 3) * k + iB(3, 4));
          float g[3];
          const float v = f.interp3partial(x, y, z, &g[0], &g[1], &g[2]);
          EXPECT_NEAR(out(i, j, k), v, 1e-5);
          // For dirs {2, 0}, derivative volume 0 is compared with g[2] and volume 1 with g[0].
          for (size_t n = 0; n < dirs.size(); n++) EXPECT_NEAR(deriv(i, j, k, n), g[dirs[n]], 1e-4) << n;
        }
  }
}

// Derivatives written by the engine match central differences of its own output.
TEST(GeneralTransform, DerivativesMatchFiniteDifferencesOfTheOutput)
{
  for (auto im : {PELVAR::trilinear, PELVAR::spline}) {
    volume<float> f(12, 12, 12);
    for (int64_t k = 0; k < 12; k++)
      for (int64_t j = 0; j < 12; j++)
        for (int64_t i = 0; i < 12; i++) f(i, j, k) = static_cast<float>(std::sin(0.4 * i) + std::cos(0.3 * j) * std::sin(0.2 * k));
    f.setinterpolationmethod(im);
    f.setextrapolationmethod(PELVAR::mirror);
    // A translation by a fraction of a voxel keeps every sample inside one cell for trilinear.
    const double s = 0.37, h = 0.01;
    // The offsets are negated because the engine inverts the matrix: output voxel v then samples f
    // at v + s + d. An empty derivative volume selects an empty direction list, as the two counts
    // must agree.
    auto resample = [&](double dx, double dy, double dz, volume<float>& out, volume<float>& deriv) {
      volume<char> mask(12, 12, 12);
      PELVAR::raw_general_transform(f, translation(-(s + dx), -(s + dy), -(s + dz)), volume<float>(), {},
                                    deriv.tsize() ? std::vector<int>{0, 1, 2} : std::vector<int>(), out, deriv, mask,
                                    Utilities::NoOfThreads(1));
    };
    volume<float> out(12, 12, 12), deriv(12, 12, 12, 3), none;
    resample(0, 0, 0, out, deriv);
    for (int d = 0; d < 3; d++) {
      volume<float> plus(12, 12, 12), minus(12, 12, 12);
      // Only axis d is moved, by h to either side of the base shift. The sample fractions stay
      // between 0.36 and 0.38, well away from a voxel border, where the trilinear slope jumps.
      resample(d == 0 ? h : 0, d == 1 ? h : 0, d == 2 ? h : 0, plus, none);
      resample(d == 0 ? -h : 0, d == 1 ? -h : 0, d == 2 ? -h : 0, minus, none);
      // Leaves out two voxels on each side, so the samples compared lie between 2.36 and 9.38 and
      // the mirrored edges of the 0 to 11 range have little or no influence.
      for (int64_t k = 2; k < 10; k++)
        for (int64_t j = 2; j < 10; j++)
          for (int64_t i = 2; i < 10; i++) {
            const double fd = (plus(i, j, k) - minus(i, j, k)) / (2 * h);
            // Within a cell the trilinear value is linear along each axis, so the difference is
            // exact but for float rounding, which dividing by 2h = 0.02 magnifies 50 times. The
            // spline is curved and adds a truncation error, so it gets a wider limit.
            EXPECT_NEAR(deriv(i, j, k, d), fd, im == PELVAR::trilinear ? 5e-4 : 2e-3);
          }
    }
  }
}

// A sample 1e-8 outside the input still counts as valid and one 2e-8 outside does not. With
// validity switched on for x, even a sample 5 voxels outside counts.
TEST(GeneralTransform, ValidMaskTolerance)
{
  volume<float> f = noise_volume(4, 3, 3);
  struct Case { double shift; bool xflag; int mask0; };
  // mask0: the mask at the edge voxel whose sample lies |shift| outside the input
  // (near x = 3 a float cannot hold a 1e-8 offset, so only the lower edge shows the tolerance)
  const std::vector<Case> cases = {{1e-8, false, 1}, {2e-8, false, 0}, {5.0, true, 1}, {5.0, false, 0}};
  for (const auto& c : cases) {
    // The three flags are for x, y and z. Only x is varied, since the samples leave the input
    // along x alone.
    f.setextrapolationvalidity(c.xflag, false, false);
    volume<float> out(4, 3, 3), noderiv;
    volume<char> mask(4, 3, 3);
    // The sample of output voxel 0 lies at x = -shift; of voxel 3 at 3 - shift.
    PELVAR::raw_general_transform(f, translation(c.shift, 0, 0), volume<float>(), {}, {}, out, noderiv, mask,
                                  Utilities::NoOfThreads(1));
    EXPECT_EQ(mask(0, 1, 1), c.mask0) << c.shift;
    // Voxel 1 samples at 1 - shift. This is inside for the tiny shifts, but at -4 for a shift of
    // 5, where only the x flag makes it valid.
    EXPECT_EQ(mask(1, 1, 1), c.shift < 1 || c.xflag ? 1 : 0) << c.shift;
  }
}

// Only the listed planes of out, deriv and the mask are written.
TEST(GeneralTransform, SliceListWritesOnlyItsPlanes)
{
  volume<float> f = noise_volume(5, 4, 4);
  const NEWMAT::Matrix A = rigid(0.05, 0.2, 0.1, 0.0);
  volume<float> out(5, 4, 4), deriv(5, 4, 4, 1), fullout(5, 4, 4), fullderiv(5, 4, 4, 1);
  // The three outputs get different marker values, so a plane written by mistake shows up, and so
  // does which output it belongs to.
  out = 77.0f;
  deriv = 66.0f;
  volume<char> mask(5, 4, 4), fullmask(5, 4, 4);
  mask = static_cast<char>(5);
  // The list is unsorted and shorter than the thread count: each plane must land at its own index,
  // 3 or 1, not at its place in the list.
  PELVAR::raw_general_transform(f, A, volume<float>(), {}, {0}, std::vector<unsigned int>{3, 1}, nullptr, nullptr, out,
                                deriv, &mask, Utilities::NoOfThreads(3), volume<float>::extrapparams(),
                                volume<float>::extrapparams());
  // The call without a slice list fills every plane and gives the reference for the listed ones.
  PELVAR::raw_general_transform(f, A, volume<float>(), {}, {0}, fullout, fullderiv, fullmask, Utilities::NoOfThreads(1));
  for (int64_t k = 0; k < 4; k++)
    for (int64_t j = 0; j < 4; j++)
      for (int64_t i = 0; i < 5; i++) {
        const bool listed = k == 1 || k == 3;
        EXPECT_EQ(out(i, j, k), listed ? fullout(i, j, k) : 77.0f);
        EXPECT_EQ(deriv(i, j, k, 0), listed ? fullderiv(i, j, k, 0) : 66.0f);
        EXPECT_EQ(mask(i, j, k), listed ? fullmask(i, j, k) : 5);
      }
}

// One thread and several give bit-identical results on every path of the engine.
TEST(GeneralTransform, ThreadCountDoesNotChangeResults)
{
  volume<float> f = noise_volume(9, 7, 5);
  f.setxdim(1.5f);
  // This field has the output's matrix size, while the coarse one below has its own size and voxel
  // sizes, so that the engine has to interpolate it.
  const volume<float> field = noise_volume(9, 7, 5, 3, 2);
  volume<float> coarse = noise_volume(5, 4, 3, 3, 3);
  coarse.setxdim(2.7f);
  coarse.setydim(1.75f);
  coarse.setzdim(1.7f);
  const NEWMAT::Matrix A = rigid(0.08, 0.4, -0.3, 0.2);
  for (auto im : {PELVAR::trilinear, PELVAR::spline}) {
    f.setinterpolationmethod(im);
    // A null pointer stands for no field. The casts give the list elements one common type, which
    // the braced list in a range-for needs.
    for (const volume<float>* d : {static_cast<const volume<float>*>(nullptr), &field, static_cast<const volume<float>*>(&coarse)}) {
      for (const std::vector<int>& dd : {std::vector<int>(), std::vector<int>{1}, std::vector<int>{0, 1, 2}}) {
        volume<float> ref, refd;
        volume<char> refm;
        for (unsigned int nthr : {1u, 2u, 4u, 8u, 13u}) {
          volume<float> out(9, 7, 5), deriv(9, 7, 5, static_cast<int64_t>(dd.size()));
          // With no directions requested the derivative volume is passed empty, to agree with the
          // empty list.
          if (dd.empty()) deriv = volume<float>();
          volume<char> mask(9, 7, 5);
          const volume<float> nofield;
          const volume<float>& dref = d ? *d : nofield;
          PELVAR::raw_general_transform(f, A, dref, d ? std::vector<int>{0, 1, 2} : std::vector<int>(), dd, out, deriv,
                                        mask, Utilities::NoOfThreads(nthr));
          // The single-thread run must come first in the list, as it fills the references the
          // other counts are compared with.
          if (nthr == 1) { ref = out; refd = deriv; refm = mask; continue; }
          EXPECT_TRUE(same_bits(out, ref)) << nthr;
          EXPECT_TRUE(dd.empty() || same_bits(deriv, refd)) << nthr;
          EXPECT_TRUE(same_bits(mask, refm)) << nthr;
        }
      }
    }
  }
}

TEST(GeneralTransform, DisplacementFieldOnTheOutputGrid)
{
  volume<float> f = noise_volume(6, 5, 4);
  f.setxdim(2.0f);
  // Two volumes both displacing x, 1 mm each: one voxel (2 mm) along x in total.
  volume<float> d(6, 5, 4, 2);
  // The field and the output get the same 2 mm voxels, so the field can be read voxel by voxel.
  // Displacements are in mm, and volumes naming the same direction add up.
  d.setxdim(2.0f);
  d = 1.0f;
  volume<float> out(6, 5, 4), noderiv;
  out.setxdim(2.0f);
  volume<char> mask(6, 5, 4);
  PELVAR::raw_general_transform(f, eye4(), d, {0, 0}, {}, out, noderiv, mask, Utilities::NoOfThreads(2));
  for (int64_t k = 0; k < 4; k++)
    for (int64_t j = 0; j < 5; j++)
      for (int64_t i = 0; i < 6; i++) {
        // The last voxel, 5, samples position 6, beyond the input, so its mask is 0 and its value
        // is not checked.
        EXPECT_EQ(mask(i, j, k), i < 5 ? 1 : 0);
        if (i < 5) { EXPECT_EQ(out(i, j, k), f(i + 1, j, k)); }
      }
  // A field smaller than the output: beyond it the field's edge value is used.
  volume<float> small(3, 5, 4, 1);
  small.setxdim(2.0f);
  // Only the field's last column displaces, by -2 mm or one voxel back. Any output voxel from 2 on
  // that repeats the edge value therefore samples its left neighbour.
  for (int64_t i = 0; i < 3; i++)
    for (int64_t j = 0; j < 5; j++)
      for (int64_t k = 0; k < 4; k++) small(i, j, k, 0) = i == 2 ? -2.0f : 0.0f;
  PELVAR::raw_general_transform(f, eye4(), small, {0}, {}, out, noderiv, mask, Utilities::NoOfThreads(1));
  EXPECT_EQ(out(1, 2, 2), f(1, 2, 2));
  EXPECT_EQ(out(2, 2, 2), f(1, 2, 2));
  EXPECT_EQ(out(5, 2, 2), f(4, 2, 2));
  // Voxel 5 lies beyond the 3-column field, yet its mask is 1: on a shared grid only the input
  // position, here 4, decides. The next test shows the stricter rule for a field on another grid.
  EXPECT_EQ(mask(5, 2, 2), 1);
}

// A field on another grid is interpolated at its own voxel position, and the mask is 1
// only where both the field position and the input position are valid.
TEST(GeneralTransform, DisplacementFieldOnAnotherGrid)
{
  volume<float> f = noise_volume(8, 6, 4);
  volume<float> d(4, 6, 4, 3);  // x voxels of 2 mm cover x = 0..6 mm of the 8-voxel output
  d.setxdim(2.0f);
  for (int64_t i = 0; i < 4; i++)
    for (int64_t j = 0; j < 6; j++)
      for (int64_t k = 0; k < 4; k++) {
        // Field voxel i lies at 2i mm, so output voxel i reads the field at i/2 and is displaced
        // by 0.125i mm.
        d(i, j, k, 0) = 0.25f * static_cast<float>(i);
        d(i, j, k, 1) = 0.0f;
        d(i, j, k, 2) = 0.0f;
      }
  volume<float> out(8, 6, 4), noderiv;
  volume<char> mask(8, 6, 4);
  PELVAR::raw_general_transform(f, eye4(), d, {0, 1, 2}, {}, out, noderiv, mask, Utilities::NoOfThreads(2));
  for (int64_t i = 0; i < 8; i++) {
    // Field position i/2, where the field is 0.125*i mm (its edge value beyond the field).
    const float px = 0.5f * static_cast<float>(i);
    const float x = static_cast<float>(i) + 0.25f * std::min(px, 3.0f);
    // Voxel 6 reads the field at 3, its last voxel, and samples 6.75, so it is valid. Voxel 7
    // reads at 3.5, gets the edge value 0.75 and samples 7.75, which is beyond both the field and
    // the input.
    const bool ok = i <= 6 && x <= 7.0f;
    EXPECT_EQ(mask(i, 3, 2), ok ? 1 : 0) << i;
    // The value is checked where the mask is 0 as well: the engine must extrapolate the input just
    // as interpolate does.
    EXPECT_NEAR(out(i, 3, 2), f.interpolate(x, 3.0f, 2.0f), 1e-6) << i;
  }
}

TEST(GeneralTransform, OrientationOfTheOutput)
{
  volume<float> f = noise_volume(4, 4, 3);
  // S moves x by 10 and Q moves y by -3, so the offset found in a result tells which matrix it
  // came from.
  NEWMAT::Matrix S = eye4();
  S(1, 4) = 10.0;
  f.set_sform(1, S);
  f.set_qform(0, eye4());
  NEWMAT::Matrix Q = eye4();
  Q(2, 4) = -3.0;
  {
    volume<float> out(4, 4, 3), deriv(4, 4, 3, 1);
    volume<char> mask(4, 4, 3);
    // Only the output's qform is set. It must be copied into the sform, and both must reach the
    // derivative volume; the input's sform is not used.
    out.set_qform(1, Q);
    out.set_sform(0, eye4());
    PELVAR::raw_general_transform(f, eye4(), volume<float>(), {}, {0}, out, deriv, mask, Utilities::NoOfThreads(1));
    EXPECT_EQ(out.sform_code(), 1);
    EXPECT_EQ(out.sform_mat()(2, 4), -3.0);
    EXPECT_EQ(deriv.sform_code(), 1);
    EXPECT_EQ(deriv.qform_code(), 1);
    EXPECT_EQ(deriv.qform_mat()(2, 4), -3.0);
  }
  {
    volume<float> out(4, 4, 3), noderiv;
    volume<char> mask(4, 4, 3);
    // With both codes set the output keeps its own orientation, although the input has an sform
    // and the affine moves the samples.
    out.set_qform(1, Q);
    out.set_sform(3, S);
    PELVAR::raw_general_transform(f, translation(1, 0, 0), volume<float>(), {}, {}, out, noderiv, mask, Utilities::NoOfThreads(1));
    EXPECT_EQ(out.sform_code(), 3);
    EXPECT_EQ(out.qform_code(), 1);
    EXPECT_EQ(out.qform_mat()(2, 4), -3.0);
    EXPECT_EQ(out.sform_mat()(1, 4), 10.0);
  }
  {
    // No orientation and no field: the input's sform carried through the sample map.
    volume<float> out(4, 4, 3), noderiv;
    volume<char> mask(4, 4, 3);
    out.set_sform(0, eye4());
    out.set_qform(0, eye4());
    PELVAR::raw_general_transform(f, translation(1, 0, 0), volume<float>(), {}, {}, out, noderiv, mask, Utilities::NoOfThreads(1));
    // Both forms get code 2, not the input's code 1. The offset is the input's 10 plus the -1 that
    // voxel 0 samples.
    EXPECT_EQ(out.sform_code(), 2);
    EXPECT_EQ(out.qform_code(), 2);
    EXPECT_NEAR(out.sform_mat()(1, 4), 9.0, 1e-12);  // output voxel 0 samples input voxel -1
  }
  {
    // No orientation with a field: the field's.
    volume<float> out(4, 4, 3), noderiv;
    volume<char> mask(4, 4, 3);
    out.set_sform(0, eye4());
    out.set_qform(0, eye4());
    volume<float> d(4, 4, 3, 3);
    d.set_sform(0, eye4());
    // The field carries only a qform, which must fill both forms of the output with its code 4.
    // The input's sform loses to it.
    d.set_qform(4, Q);
    PELVAR::raw_general_transform(f, eye4(), d, {0, 1, 2}, {}, out, noderiv, mask, Utilities::NoOfThreads(1));
    EXPECT_EQ(out.sform_code(), 4);
    EXPECT_EQ(out.qform_code(), 4);
    EXPECT_EQ(out.sform_mat()(2, 4), -3.0);
  }
}

namespace {

// The j * j term makes opposite edges differ, so wrapping, mirroring and repeating the edge give
// different values beyond it. The phase in t makes the volumes of a field differ from each other.
volume<float> smooth(int64_t nx, int64_t ny, int64_t nz, int64_t nt, double scale)
{
  volume<float> v(nx, ny, nz, nt);
  for (int64_t t = 0; t < nt; t++)
    for (int64_t k = 0; k < nz; k++)
      for (int64_t j = 0; j < ny; j++)
        for (int64_t i = 0; i < nx; i++)
          v(i, j, k, t) = static_cast<float>(scale * (std::sin(0.9 * i + 0.5 * t) + 0.3 * j * j - 0.2 * k * i));
  return v;
}

} // namespace

// The engine samples a field on another grid with its own extrapolation settings
// (the edge value repeated, as the input is not periodic): the field's own method
// must not change the result, with spline as with trilinear fields.
TEST(TransformFieldSampling, FieldOnAnotherGridIgnoresTheFieldsOwnMethod)
{
  const volume<float> f = smooth(8, 7, 5, 1, 1.0);
  // Interpolation and extrapolation settings can be changed on a const volume, so a const volume
  // does not have fixed sampling behaviour.
  f.setinterpolationmethod(PELVAR::trilinear);
  f.setextrapolationmethod(PELVAR::mirror);
  NEWMAT::Matrix A = NEWMAT::IdentityMatrix(4);
  A(1, 4) = 0.4;
  for (auto im : {PELVAR::trilinear, PELVAR::spline}) {
    // A coarser field that does not cover the whole output, so that edges are sampled.
    auto field = [im](PELVAR::extrapolation own) {
      volume<float> d = smooth(5, 4, 3, 3, 0.2);
      // The voxels span 0 to 6, 4.5 and 3 mm, while the output reaches 7, 6 and 4, so the field is
      // extrapolated on each axis.
      d.setdims(1.5f, 1.5f, 1.5f);
      d.setinterpolationmethod(im);
      d.setextrapolationmethod(own);
      return d;
    };
    volume<float> ref(8, 7, 5), deriv(8, 7, 5, 3);
    volume<char> refmask(8, 7, 5);
    // The reference run uses a field whose own method already repeats the edge value. The runs
    // below change nothing but that method.
    PELVAR::general_transform_3partial(f, A, field(PELVAR::extraslice), ref, deriv, refmask, Utilities::NoOfThreads(2));
    const volume<float> refderiv(deriv);
    for (auto own : {PELVAR::zeropad, PELVAR::mirror, PELVAR::periodic}) {
      volume<float> out(8, 7, 5), dv(8, 7, 5, 3);
      volume<char> mask(8, 7, 5);
      PELVAR::general_transform_3partial(f, A, field(own), out, dv, mask, Utilities::NoOfThreads(2));
      for (int64_t i = 0; i < out.totalElements(); i++) {
        ASSERT_FLOAT_EQ(out.fbegin()[i], ref.fbegin()[i]) << "interp " << im << " own " << own << " voxel " << i;
        ASSERT_EQ(mask.fbegin()[i], refmask.fbegin()[i]) << i;
      }
      for (int64_t i = 0; i < dv.totalElements(); i++) ASSERT_FLOAT_EQ(dv.fbegin()[i], refderiv.fbegin()[i]) << i;
    }
  }
}

// Spline resampling takes a row's samples together; each output voxel must still be the
// input's own sample (and partials) at its position, bit for bit. Shifts by quarters of a
// voxel make the positions exact, some of them beyond the edges; rows are longer than
// the sampler's chunk. Affine and displacement-field paths, with none, one, two and three
// partials written.
TEST(GeneralTransform, SplineRowsEqualPointSamplesBitForBit)
{
  const int64_t nx = 37, ny = 5, nz = 4;
  // These fractions, and their doubles in mm, are exact in binary. Along x the last sample is
  // 36.25, past voxel 36; along y the first two are -1.5 and -0.5; along z the last is 3.75, past
  // 3.
  const float sh[3] = {0.25f, -1.5f, 0.75f};  // voxels
  for (PELVAR::extrapolation em : {PELVAR::zeropad, PELVAR::mirror, PELVAR::extraslice, PELVAR::periodic})
    for (const std::vector<int>& dirs :
         {std::vector<int>{}, std::vector<int>{1}, std::vector<int>{2, 0}, std::vector<int>{0, 1, 2}})
      for (bool field : {false, true}) {
        volume<float> f = noise_volume(nx, ny, nz, 1, 4);
        // Voxels of 2 mm reveal a mix-up of mm and voxels, and a power of two keeps the conversion
        // free of rounding.
        f.setdims(2.0f, 2.0f, 2.0f);
        f.setinterpolationmethod(PELVAR::spline);
        f.setextrapolationmethod(em);
        volume<float> out(nx, ny, nz), deriv(nx, ny, nz, static_cast<int64_t>(dirs.size()));
        out.setdims(2.0f, 2.0f, 2.0f);
        deriv.setdims(2.0f, 2.0f, 2.0f);
        volume<char> mask(nx, ny, nz);
        // The output voxel v samples f at v + sh: as the inverse of a translation, or as
        // a displacement field in mm.
        volume<float> d;
        // Negated because the engine inverts the affine. The field below is added to the sample
        // position instead, so it has the opposite sign.
        NEWMAT::Matrix A = translation(-2.0 * sh[0], -2.0 * sh[1], -2.0 * sh[2]);
        if (field) {
          d.reinitialize(nx, ny, nz, 3);
          d.setdims(2.0f, 2.0f, 2.0f);
          for (int64_t c = 0; c < 3; c++) d[c] = 2.0f * sh[c];
          A = eye4();
        }
        PELVAR::raw_general_transform(f, A, d, field ? std::vector<int>{0, 1, 2} : std::vector<int>{}, dirs, out,
                                      deriv, mask, Utilities::NoOfThreads(2));
        for (int64_t k = 0; k < nz; k++)
          for (int64_t j = 0; j < ny; j++)
            for (int64_t i = 0; i < nx; i++) {
              const float x = static_cast<float>(i) + sh[0], y = static_cast<float>(j) + sh[1],
                          z = static_cast<float>(k) + sh[2];
              float g[3];
              // The expected value comes from the point call that matches the request, as a
              // bitwise comparison leaves no room for two ways of computing it to round
              // differently.
              const float want = dirs.empty() ? f.interpolate(x, y, z) : f.interp3partial(x, y, z, &g[0], &g[1], &g[2]);
              const float got = out(i, j, k);
              ASSERT_EQ(std::memcmp(&want, &got, sizeof(float)), 0)
                << "method " << em << ", " << dirs.size() << " partials, field " << field << " at " << i << "," << j
                << "," << k;
              for (size_t n = 0; n < dirs.size(); n++) {
                const float gd = deriv(i, j, k, static_cast<int64_t>(n));
                // Comparing bytes is stricter than ==, as it also tells +0 from -0. Partial n is
                // looked up through dirs[n], so {2, 0} compares volume 0 with the z partial.
                ASSERT_EQ(std::memcmp(&g[dirs[n]], &gd, sizeof(float)), 0) << "partial " << n << " at " << i;
              }
            }
      }
}
