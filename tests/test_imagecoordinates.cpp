/*
 * Checks a set of per-voxel x, y, z coordinates that starts as the voxel indices of a grid, is
 * moved by 4x4 matrices (whole or by slice group), and is then bounds-tested, subtracted or
 * contracted with a three-volume image. Expected values are recomputed from the linear voxel
 * number, x running fastest, and compared exactly in float. Failure cases go through own_error,
 * which matches both the thrown wrapper text and the specific reason printed to cout. They then
 * look at the coordinates again to pin down how much had changed before the throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "DravelHelperClasses.h"
#include "ImageCoordinates.h"
#include "test_util.h"

using DRAVEL::ImageCoordinates;

namespace {

// NEWMAT indices start at 1, so the offsets go in column 4 of rows 1 to 3 of an identity matrix.
NEWMAT::Matrix translation(double tx, double ty, double tz)
{
  NEWMAT::Matrix M(4, 4);
  M = 0.0;
  for (int i = 1; i <= 4; i++) M(i, i) = 1.0;
  M(1, 4) = tx;
  M(2, 4) = ty;
  M(3, 4) = tz;
  return M;
}

using test_util::CoutCapture;

// Runs f, expecting the wrapped error; returns the own error printed first.
template <class F>
std::string own_error(F f, const std::string& signature)
{
  // The capture must be in place before f runs, because the specific reason is printed and the
  // exception carries only the signature.
  CoutCapture cap;
  try { f(); }
  catch (const DRAVEL::DravelException& e) {
    EXPECT_EQ(std::string(e.what()), "DRAVEL::./DravelHelperClasses.h:::  " + signature + ":  Exception thrown");
    std::string line;
    std::getline(cap.buf, line);
    return line;
  }
  // Reached only when f returns normally. The failure is non-fatal, so the empty string goes on to
  // the caller's comparison.
  ADD_FAILURE() << "no exception";
  return "";
}

// Inverts the linear voxel number: on a 2x3x2 grid, voxel 7 gives x = 7 % 2 = 1, y = (7 / 2) % 3 =
// 0 and z = 7 / 6 = 1. A failed ASSERT leaves only this helper, and the calling test carries on.
void expect_unchanged_grid(const ImageCoordinates& c)
{
  for (unsigned int p = 0; p < c.N(); p++) {
    ASSERT_EQ(c.x(p), static_cast<float>(p % c.NX()));
    ASSERT_EQ(c.y(p), static_cast<float>((p / c.NX()) % c.NY()));
    ASSERT_EQ(c.z(p), static_cast<float>(p / (c.NX() * c.NY())));
  }
}

const char* kTransform1 = "void DRAVEL::ImageCoordinates::Transform(const NEWMAT::Matrix &)";
const char* kTransformG =
  "void DRAVEL::ImageCoordinates::Transform(const std::vector<NEWMAT::Matrix> &, const std::vector<std::vector<unsigned int>> &)";

} // namespace

TEST(ImageCoordinates, NewSetHoldsVoxelIndices)
{
  ImageCoordinates c(2, 3, 2);
  EXPECT_EQ(c.N(), 12u);
  EXPECT_EQ(c.x(7), 1.0f);
  EXPECT_EQ(c.y(7), 0.0f);
  EXPECT_EQ(c.z(7), 1.0f);
  expect_unchanged_grid(c);
  for (unsigned int p = 0; p < c.N(); p++) EXPECT_TRUE(c.IsInBounds(p));
  PELVAR::volume<float> v(3, 2, 4);
  ImageCoordinates cv(v);
  EXPECT_EQ(cv.NX(), 3u);
  EXPECT_EQ(cv.NY(), 2u);
  EXPECT_EQ(cv.NZ(), 4u);
  expect_unchanged_grid(cv);
}

TEST(ImageCoordinates, AffineTransform)
{
  ImageCoordinates c(3, 2, 2);
  c.Transform(translation(0, 0, 0));
  expect_unchanged_grid(c);
  // Transforms act on the current coordinates, so this result is the plain grid plus 2 only
  // because the identity before it changed nothing.
  c.Transform(translation(2, 0, 0));
  for (unsigned int p = 0; p < c.N(); p++) {
    EXPECT_EQ(c.x(p), static_cast<float>(p % 3) + 2.0f);
    EXPECT_EQ(c.y(p), static_cast<float>((p / 3) % 2));
  }
  // A general matrix, and the same one with a fourth row that is not (0, 0, 0, 1).
  NEWMAT::Matrix M(4, 4);
  // Stored row by row: e[7] = -2.0 lands in M(2, 4), the y offset.
  const double e[16] = {0.9, -0.1, 0.2, 1.5, 0.1, 1.1, -0.3, -2.0, 0.05, 0.2, 0.8, 0.25, 0, 0, 0, 1};
  for (int r = 0; r < 4; r++)
    for (int col = 0; col < 4; col++) M(r + 1, col + 1) = e[4 * r + col];
  NEWMAT::Matrix M2 = M;
  // Equal results for a and b show that the fourth row is ignored; a homogeneous divide would make
  // them differ.
  M2(4, 1) = 1; M2(4, 2) = 2; M2(4, 3) = 3; M2(4, 4) = 4;
  ImageCoordinates a(3, 2, 2), b(3, 2, 2);
  a.Transform(M);
  b.Transform(M2);
  for (unsigned int p = 0; p < a.N(); p++) {
    const float x = static_cast<float>(p % 3), y = static_cast<float>((p / 3) % 2), z = static_cast<float>(p / 6);
    // Equality is exact, so the order of the terms and the float coefficients matter: summing in
    // double or in another order could change the last bit.
    EXPECT_EQ(a.x(p), 0.9f * x + -0.1f * y + 0.2f * z + 1.5f);
    EXPECT_EQ(a.z(p), 0.05f * x + 0.2f * y + 0.8f * z + 0.25f);
    EXPECT_EQ(a.x(p), b.x(p));
    EXPECT_EQ(a.y(p), b.y(p));
    EXPECT_EQ(a.z(p), b.z(p));
  }
}

TEST(ImageCoordinates, TransformRejectsNon4x4)
{
  // One dimension is right in either shape, so a check of rows alone or columns alone would let
  // one of them through.
  for (auto dims : {std::make_pair(3, 4), std::make_pair(4, 3)}) {
    ImageCoordinates c(2, 2, 2);
    NEWMAT::Matrix M(dims.first, dims.second);
    M = 1.0;
    EXPECT_EQ(own_error([&] { c.Transform(M); }, kTransform1), "DRAVEL::ImageCoordinates::Transform: Matrix M must be 4x4");
    expect_unchanged_grid(c);
  }
}

TEST(ImageCoordinates, SliceGroupTransform)
{
  const std::vector<NEWMAT::Matrix> two = {translation(1, 0, 0), translation(0, 10, 0)};
  {
    ImageCoordinates c(2, 2, 3);
    // Slices hold 4 voxels here. Voxel 5 lies in slice 1 and goes from (1, 0, 1) to (1, 10, 1),
    // while slices 0 and 2 move by 1 in x.
    c.Transform(two, {{0, 2}, {1}});
    for (unsigned int p = 0; p < c.N(); p++) {
      const unsigned int sl = p / 4;
      EXPECT_EQ(c.x(p), static_cast<float>(p % 2) + (sl != 1 ? 1.0f : 0.0f));
      EXPECT_EQ(c.y(p), static_cast<float>((p / 2) % 2) + (sl == 1 ? 10.0f : 0.0f));
      EXPECT_EQ(c.z(p), static_cast<float>(sl));
    }
  }
  {
    ImageCoordinates c(2, 2, 3);
    // No groups at all, or a group without slices, is valid input and moves nothing.
    c.Transform({}, {});
    c.Transform({translation(1, 1, 1)}, {{}});
    expect_unchanged_grid(c);
    // A slice listed twice moves twice.
    c.Transform({translation(1, 0, 0)}, {{1, 1}});
    EXPECT_EQ(c.x(4), 2.0f);
    EXPECT_EQ(c.x(0), 0.0f);
  }
  {
    ImageCoordinates c(2, 2, 3);
    EXPECT_EQ(own_error([&] { c.Transform(two, {{0}}); }, kTransformG),
              "DRAVEL::ImageCoordinates::Transform: Mismatch between M and grps");
    expect_unchanged_grid(c);
  }
  {
    ImageCoordinates c(2, 2, 3);
    // Matrix sizes are checked group by group, so a bad later matrix leaves the earlier groups
    // moved; nothing is rolled back after the throw.
    const std::vector<NEWMAT::Matrix> bad = {translation(1, 0, 0), NEWMAT::Matrix(3, 3)};
    EXPECT_EQ(own_error([&] { c.Transform(bad, {{0}, {1}}); }, kTransformG),
              "DRAVEL::ImageCoordinates::Transform: All Matrices M must be 4x4");
    EXPECT_EQ(c.x(0), 1.0f);  // the first group has moved
    EXPECT_EQ(c.x(4), 0.0f);
  }
  {
    // A slice index beyond the grid is refused before its group moves.
    ImageCoordinates c(2, 2, 3);
    // Slice 1 is valid and listed ahead of 3, yet it stays put: a group's indices are all checked
    // before any of its slices move.
    EXPECT_EQ(own_error([&] { c.Transform(two, {{0}, {1, 3}}); }, kTransformG),
              "DRAVEL::ImageCoordinates::Transform: Slice index out of range");
    EXPECT_EQ(c.x(0), 1.0f);
    EXPECT_EQ(c.y(4), 0.0f);  // the second group has not moved
  }
}

TEST(ImageCoordinates, BoundsTest)
{
  ImageCoordinates c(4, 3, 2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case { float x, y, z; bool in; };
  // Both ends are inclusive: 0 to 3, 0 to 2 and 0 to 1 for this grid. Negative zero compares equal
  // to zero and is inside, whereas the next float above 3 is outside. NaN fails every ordered
  // comparison, so it must count as outside on whichever axis it appears.
  const std::vector<Case> cases = {
    {3.0f, 2.0f, 1.0f, true},    {-0.0f, 0.0f, 0.0f, true},  {std::nextafter(3.0f, 4.0f), 0.0f, 0.0f, false},
    {-1e-7f, 0.0f, 0.0f, false}, {0.0f, 2.0001f, 0.0f, false}, {0.0f, 0.0f, 1.5f, false},
    {nan, 1.0f, 1.0f, false},    {1.0f, nan, 1.0f, false},   {1.0f, 1.0f, nan, false},
  };
  for (const auto& cs : cases) {
    c.x(0) = cs.x;
    c.y(0) = cs.y;
    c.z(0) = cs.z;
    EXPECT_EQ(c.IsInBounds(0), cs.in) << cs.x << " " << cs.y << " " << cs.z;
  }
}

TEST(ImageCoordinates, Subtraction)
{
  ImageCoordinates a(3, 2, 2);
  a.Transform(translation(0.5, -1, 2));
  const ImageCoordinates b(a);
  const ImageCoordinates d = a - b;
  for (unsigned int p = 0; p < d.N(); p++) {
    EXPECT_EQ(d.x(p), 0.0f);
    EXPECT_EQ(d.y(p), 0.0f);
    EXPECT_EQ(d.z(p), 0.0f);
  }
  ImageCoordinates g(3, 2, 2);
  g -= ImageCoordinates(3, 2, 2);
  EXPECT_EQ(g.x(5), 0.0f);
  ImageCoordinates base(3, 2, 2);
  // Subtracting the untouched grid leaves the displacement alone, the same at every voxel. The
  // offsets 0.5, -1 and 2 are exact in float, so equality holds.
  const ImageCoordinates moved = a - base;
  EXPECT_EQ(moved.x(7), 0.5f);
  EXPECT_EQ(moved.y(7), -1.0f);
  EXPECT_EQ(moved.z(7), 2.0f);

  // Only the slice count differs, and the refused subtraction must leave both operands as they
  // were.
  ImageCoordinates other(3, 2, 3);
  EXPECT_EQ(own_error([&] { a -= other; },
                      "DRAVEL::ImageCoordinates &DRAVEL::ImageCoordinates::operator-=(const DRAVEL::ImageCoordinates &)"),
            "DRAVEL::ImageCoordinates::operator-= size mismatch");
  EXPECT_EQ(a.x(0), 0.5f);
  expect_unchanged_grid(other);
}

TEST(ImageCoordinates, ContractionWithThreeVolumeImage)
{
  ImageCoordinates c(3, 2, 2);
  c.Transform(translation(1, 2, 3));
  PELVAR::volume<float> g(3, 2, 2, 3);
  // A distinctive voxel size shows below that the result takes its geometry from the image.
  g.setxdim(2.0f);
  for (int64_t k = 0; k < 2; k++)
    for (int64_t j = 0; j < 2; j++)
      for (int64_t i = 0; i < 3; i++) {
        g(i, j, k, 0) = 1.0f;
        g(i, j, k, 1) = 0.5f * static_cast<float>(i);
        g(i, j, k, 2) = -1.0f;
      }
  const PELVAR::volume<float> r = c * g;
  EXPECT_EQ(r.xsize(), 3);
  EXPECT_EQ(r.tsize(), 1);
  EXPECT_EQ(r.xdim(), 2.0f);
  unsigned int p = 0;
  for (int64_t k = 0; k < 2; k++)
    for (int64_t j = 0; j < 2; j++)
      for (int64_t i = 0; i < 3; i++, p++) {
        // A per-voxel dot product of the coordinates with the three volumes. Voxel 2 sits at (3,
        // 2, 3) and its image values are 1, 1 and -1, giving 3 + 2 - 3 = 2.
        EXPECT_EQ(r(i, j, k), c.x(p) * 1.0f + c.y(p) * (0.5f * i) + c.z(p) * -1.0f);
      }
  EXPECT_EQ(c.x(0), 1.0f);  // the coordinates are unchanged

  const std::string sig = "PELVAR::volume<float> DRAVEL::ImageCoordinates::operator*(const PELVAR::volume<float> &) const";
  // One volume too few and one too many; the image further down has three volumes but the wrong y
  // size.
  for (int64_t nt : {2, 4}) {
    PELVAR::volume<float> w(3, 2, 2, nt);
    EXPECT_EQ(own_error([&] { c* w; }, sig), "DRAVEL::ImageCoordinates::operator* size mismatch");
  }
  PELVAR::volume<float> w(3, 3, 2, 3);
  EXPECT_EQ(own_error([&] { c* w; }, sig), "DRAVEL::ImageCoordinates::operator* size mismatch");
}

TEST(ImageCoordinates, CopiesAreIndependent)
{
  ImageCoordinates a(2, 2, 2);
  ImageCoordinates b(a);
  // Starts at another size, so assignment has to take over the dimensions as well as the values.
  ImageCoordinates e(1, 1, 1);
  e = a;
  a.Transform(translation(5, 0, 0));
  EXPECT_EQ(b.x(1), 1.0f);
  EXPECT_EQ(e.x(1), 1.0f);
  EXPECT_EQ(e.N(), 8u);
}
