/*
 * Builds small coefficient files, images and movement text files in a scratch directory and checks
 * what SarnetFileReader makes of them: the field on its voxel grid, its matrices, the movement
 * parameters and the errors for unusable input. The fixture's writers fill a file from a function
 * of voxel position, and the same function then gives expect_field its expected values. Files that
 * share the prefix base form one result set, while the path of an image is read as the field
 * itself. The writers have to run before a reader is constructed, since the constructor already
 * refuses missing or malformed files.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include "pelvar/pelvar.h"
#include "sarnet/sarnet_file_io.h"
#include "test_util.h"

namespace {

using Fn = std::function<double(double, double, double)>;

struct Grid {
  std::array<unsigned int, 3> n;
  // An upper limit: the spacing really used can be smaller, so that a whole number of spans fits
  // between the first and the last voxel.
  std::array<unsigned int, 3> ksp;  // largest knot spacing asked for, voxels
  std::array<float, 3> vox;
};

// The sign of the x scale decides the handedness. With 2 mm voxels, voxel i lies at 10 - 2i mm in
// the radiological form and at 2i - 10 mm in the neurological one, so the two are mirror images.
NEWMAT::Matrix orientation(const Grid& g, bool neurological)
{
  NEWMAT::Matrix s(4, 4);
  s(1, 1) = neurological ? g.vox[0] : -g.vox[0];
  s(2, 2) = g.vox[1];
  s(3, 3) = g.vox[2];
  s(1, 4) = neurological ? -10.0 : 10.0;
  s(2, 4) = -20.0;
  s(3, 4) = 5.0;
  s(4, 4) = 1.0;
  return s;
}

class FieldReader : public ::testing::Test
{
protected:
  void SetUp() override
  {
    dir = test_util::make_scratch_dir("dravel_field_");
    base = dir + "/est";
  }
  void TearDown() override { test_util::remove_scratch_dir(dir); }
  // The coefficient file of a field that is linear (or constant) in x, y, z:
  // coefficients equal to the field at their knots reproduce it exactly.
  void write_coefs(const Grid& g, const Fn& f, bool neurological, int sform_code = 2)
  {
    unsigned int c[3];
    double s[3];
    for (int d = 0; d < 3; d++) {
      // The spacing is taken back from the count, not from ksp: 6 voxels at 2 give 6 coefficients
      // and a spacing of 5/3, while 9 voxels at 4 give 5 coefficients and exactly 4.
      c[d] = SARNET::CubicSplineField::NCoef(g.n[d], g.ksp[d]);
      s[d] = SARNET::CubicSplineField::KnotSpacing(g.n[d], c[d]);
    }
    PELVAR::volume<float> coef(c[0], c[1], c[2]);
    // The voxel size of the coefficient volume is the knot spacing in mm, such as 4 * 2 = 8 mm
    // along x for g963.
    coef.setdims(static_cast<float>(s[0] * g.vox[0]), static_cast<float>(s[1] * g.vox[1]),
                 static_cast<float>(s[2] * g.vox[2]));
    // The sform describes the voxel grid of the field, not the coarser grid of the coefficients.
    // Code 0 makes a file without a usable sform.
    coef.set_sform(sform_code, orientation(g, neurological));
    // The first knot lies one spacing before voxel 0, so index 1 sits on voxel 0. Subtracting the
    // double 1.0 keeps index 0 at -1 instead of wrapping the unsigned value.
    for (unsigned int k = 0; k < c[2]; k++)
      for (unsigned int j = 0; j < c[1]; j++)
        for (unsigned int i = 0; i < c[0]; i++)
          coef.value(i, j, k) = static_cast<float>(f((i - 1.0) * s[0], (j - 1.0) * s[1], (k - 1.0) * s[2]));
    PELVAR::write_volume(coef, base + "_fieldcoef.nii.gz");
  }
  void write_text(const std::string& name, const std::string& text)
  {
    std::ofstream o((dir + "/" + name).c_str());
    o << text;
  }
  void write_image(const std::string& name, const Grid& g, const Fn& f, bool neurological)
  {
    PELVAR::volume<float> v(g.n[0], g.n[1], g.n[2]);
    v.setdims(g.vox[0], g.vox[1], g.vox[2]);
    v.set_sform(2, orientation(g, neurological));
    for (unsigned int k = 0; k < g.n[2]; k++)
      for (unsigned int j = 0; j < g.n[1]; j++)
        for (unsigned int i = 0; i < g.n[0]; i++) v.value(i, j, k) = static_cast<float>(f(i, j, k));
    PELVAR::write_volume(v, dir + "/" + name);
  }
  std::string dir, base;
};

const Grid g963{{{9, 6, 4}}, {{4, 2, 3}}, {{2.0f, 2.5f, 3.0f}}};
// The slopes differ in size and sign between the axes, so a swapped or reversed axis changes the
// values.
const Fn linear = [](double x, double y, double z) { return 1.0 + 0.5 * x - 0.25 * y + 2.0 * z; };

// f takes voxel indices, not mm. A failed ASSERT leaves only this function; the calling test
// carries on.
void expect_field(const PELVAR::volume<float>& v, const Grid& g, const Fn& f, double tol)
{
  ASSERT_EQ(v.xsize(), g.n[0]);
  ASSERT_EQ(v.ysize(), g.n[1]);
  ASSERT_EQ(v.zsize(), g.n[2]);
  EXPECT_FLOAT_EQ(v.xdim(), g.vox[0]);
  EXPECT_FLOAT_EQ(v.ydim(), g.vox[1]);
  EXPECT_FLOAT_EQ(v.zdim(), g.vox[2]);
  for (unsigned int k = 0; k < g.n[2]; k++)
    for (unsigned int j = 0; j < g.n[1]; j++)
      for (unsigned int i = 0; i < g.n[0]; i++)
        ASSERT_NEAR(v.value(i, j, k), f(i, j, k), tol) << i << "," << j << "," << k;
}

TEST_F(FieldReader, CoefficientFileGivesTheFieldOnItsGrid)
{
  // The later grids cover the short axes: one voxel, which takes three coefficients, and two
  // voxels, which take four.
  const Grid grids[] = {g963, {{{16, 1, 5}}, {{5, 1, 1}}, {{1.5f, 4.0f, 2.0f}}}, {{{2, 3, 2}}, {{1, 1, 1}}, {{1, 1, 1}}}};
  for (const auto& g : grids) {
    write_coefs(g, linear, false);
    write_text("est_movpar.txt", "0 0 0 0 0 0\n");
    const SARNET::SarnetFileReader r(base);
    const PELVAR::volume<float> f = r.FieldAsVolume();
    expect_field(f, g, linear, 1e-4);
    EXPECT_EQ(f.sform_code(), 2);
  }
}

TEST_F(FieldReader, NeurologicalFieldIsHeldInTheSameVoxelOrderAsItsData)
{
  write_coefs(g963, linear, true);
  write_text("est_movpar.txt", "0 0 0 0 0 0\n");
  write_image("data.nii.gz", g963, linear, true);
  PELVAR::volume<float> data;
  PELVAR::read_volume(data, dir + "/data.nii.gz");
  const PELVAR::volume<float> f = SARNET::SarnetFileReader(base).FieldAsVolume();
  // the data were reversed along x on reading; so must the field be
  const Fn reversed = [](double x, double y, double z) { return linear(8 - x, y, z); };
  // Nine voxels run from 0 to 8, so index x holds the value of 8 - x: the 1.0 of voxel (0, 0, 0)
  // is found at x = 8. The field is a sum of spline weights and gets a wider tolerance than the
  // stored image.
  expect_field(data, g963, reversed, 1e-6);
  expect_field(f, g963, reversed, 1e-4);
}

// The field volume is placed in world space like the data on the same grid: the same
// held matrices, and the same reversal restored when it is written.
TEST_F(FieldReader, FieldVolumeHoldsTheMatricesOfItsData)
{
  for (const bool neuro : {true, false}) {
    SCOPED_TRACE(neuro ? "neurological" : "radiological");
    write_coefs(g963, linear, neuro);
    write_text("est_movpar.txt", "0 0 0 0 0 0\n");
    write_image("data.nii.gz", g963, linear, neuro);
    PELVAR::volume<float> data;
    PELVAR::read_volume(data, dir + "/data.nii.gz");
    const PELVAR::volume<float> f = SARNET::SarnetFileReader(base).FieldAsVolume();
    EXPECT_EQ(f.isReversedOnRead(), neuro);
    EXPECT_EQ(f.sform_code(), data.sform_code());
    for (int r = 1; r <= 4; r++)
      for (int c = 1; c <= 4; c++) EXPECT_NEAR(f.sform_mat()(r, c), data.sform_mat()(r, c), 1e-6) << r << "," << c;
    // Written back, the field is in the file's order with the file's own sform.
    PELVAR::write_volume(f, dir + "/fmap.nii.gz");
    PELVAR::volume<float> back;
    PELVAR::read_volume(back, dir + "/fmap.nii.gz");
    for (int r = 1; r <= 4; r++)
      for (int c = 1; c <= 4; c++) EXPECT_NEAR(back.sform_mat()(r, c), data.sform_mat()(r, c), 1e-6) << r << "," << c;
    // Reading reverses the neurological file once more, so its values are again compared with the
    // mirrored function.
    expect_field(back, g963, neuro ? Fn([](double x, double y, double z) { return linear(8 - x, y, z); }) : linear, 1e-4);
  }
}

TEST_F(FieldReader, MovementParametersAreCountedFromOne)
{
  write_coefs(g963, linear, false);
  // The second row is the negative of the first, so a swapped row or a wrong offset shows in each
  // parameter.
  write_text("est_movpar.txt", "1 2 3 0.1 0.2 0.3\n-1 -2 -3 -0.1 -0.2 -0.3\n");
  const SARNET::SarnetFileReader r(base);
  const NEWMAT::ColumnVector p1 = r.MovePar(1), p2 = r.MovePar(2);
  ASSERT_EQ(p1.Nrows(), 6);
  const double e1[6] = {1, 2, 3, 0.1, 0.2, 0.3};
  for (int i = 1; i <= 6; i++) {
    EXPECT_EQ(p1(i), e1[i - 1]);
    EXPECT_EQ(p2(i), -e1[i - 1]);
  }
  // With two rows the valid indices are 1 and 2; these are the nearest ones outside on either
  // side.
  for (unsigned int i : {0u, 3u}) {
    try {
      r.MovePar(i);
      ADD_FAILURE() << "MovePar(" << i << ") succeeded";
    } catch (const SARNET::SarnetFileIOException& e) {
      EXPECT_STREQ(e.what(), "SarnetFileIO::SarnetFileReader::MovePar: Index i out of bound");
    }
  }
}

TEST_F(FieldReader, UnreadableResultsAreRefused)
{
  // A null movpar leaves the movement file out, and names is a piece of text that the message has
  // to contain.
  const struct { const char* what; bool coefs; int sform_code; const char* movpar; const char* names; } cases[] = {
    {"nothing there", false, 2, nullptr, "est_fieldcoef.nii.gz"},
    {"no movement file", true, 2, nullptr, "est_movpar.txt"},
    {"five columns", true, 2, "0 0 0 0 0\n", "six columns"},
    {"ragged movement file", true, 2, "0 0 0 0 0 0\n0 0 0\n", "est_movpar.txt"},
    {"no sform", true, 0, "0 0 0 0 0 0\n", "no sform"},
  };
  for (const auto& c : cases) {
    // Each case gets an empty directory, or a file left by an earlier case could hide that one is
    // missing.
    TearDown();
    SetUp();
    if (c.coefs) write_coefs(g963, linear, false, c.sform_code);
    if (c.movpar) write_text("est_movpar.txt", c.movpar);
    try {
      SARNET::SarnetFileReader r(base);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const SARNET::SarnetFileIOException& e) {
      const std::string msg = e.what();
      // Searching backwards from position 0 can only match at the start, so this tests for a
      // prefix.
      EXPECT_EQ(msg.rfind("SarnetFileIO::SarnetFileReader::SarnetFileReader: ", 0), 0u) << msg;
      EXPECT_NE(msg.find(c.names), std::string::npos) << c.what << ": " << msg;
    }
  }
}

TEST_F(FieldReader, FieldMapFileIsReadAsItStands)
{
  write_image("fmap.nii.gz", g963, linear, false);
  // No movement file exists here, so the field can be read but asking for parameters throws.
  const SARNET::SarnetFileReader r(dir + "/fmap.nii.gz");
  expect_field(r.FieldAsVolume(), g963, linear, 1e-5);
  EXPECT_THROW(r.MovePar(1), SARNET::SarnetFileIOException);
}

NEWMAT::Matrix translation(double tx, double ty, double tz)
{
  NEWMAT::Matrix m(4, 4);
  for (int i = 1; i <= 4; i++) m(i, i) = 1.0;
  m(1, 4) = tx; m(2, 4) = ty; m(3, 4) = tz;
  return m;
}

TEST_F(FieldReader, FieldMovedByARigidBodyMatrix)
{
  write_coefs(g963, linear, false);
  write_text("est_movpar.txt", "0 0 0 0 0 0\n");
  write_image("fmap.nii.gz", g963, linear, false);
  // Positions beyond the grid take the value of its edge; the last indices are 8 along x and 5
  // along y.
  const auto clampx = [](double x) { return std::min(std::max(x, 0.0), 8.0); };
  const auto clampy = [](double y) { return std::min(std::max(y, 0.0), 5.0); };
  // Translations are in mm: 2.0 over 2 mm voxels is one voxel, and -1.25 over 2.5 mm voxels is
  // minus half a voxel, so the result at y comes from y + 0.5. At x = 0 the source -1 is clamped
  // to 0.
  const struct { const char* what; NEWMAT::Matrix m; Fn f; } cases[] = {
    {"identity", translation(0, 0, 0), linear},
    // the field moves by +1 voxel along x: the result at x is the field at x - 1
    {"one voxel in x", translation(2.0, 0, 0), [clampx](double x, double y, double z) { return linear(clampx(x - 1), y, z); }},
    {"half a voxel in y", translation(0, -1.25, 0), [clampy](double x, double y, double z) { return linear(x, clampy(y + 0.5), z); }},
  };
  // The same field is read from coefficients and from an image, and both have to move alike.
  for (const std::string& name : {base, dir + "/fmap.nii.gz"}) {
    const SARNET::SarnetFileReader r(name);
    for (const auto& c : cases) {
      SCOPED_TRACE(name + ": " + c.what);
      expect_field(r.FieldAsVolume(c.m), g963, c.f, 1e-4);
    }
    EXPECT_THROW(r.FieldAsVolume(NEWMAT::Matrix(3, 3)), SARNET::SarnetFileIOException);
    EXPECT_THROW(r.FieldAsVolume(NEWMAT::Matrix(4, 4)), SARNET::SarnetFileIOException);
  }
}

} // namespace
