// Image reading against files made by an independent writer: scaling fields the
// NIfTI format says to ignore, stored integer ranges, byte order, the choice of
// orientation that decides the x reversal, and dimensions beyond 4.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelvar/pelvar.h"
#include "../common/test_util.h"
#include "imageio_test_util.h"

using PELVAR::volume;
using nlohmann::json;

namespace {

using imageio_test_util::describe;
using imageio_test_util::python;
using imageio_test_util::run;
using imageio_test_util::script;

void patch(const std::string& file, const std::string& fields)
{
  run(python() + " " + script() + " patch '" + file + "' " + fields);
}

json affine(double sx, double sy = 2.0, double sz = 3.0)
{
  return json::array({json::array({sx, 0.0, 0.0, -10.0}), json::array({0.0, sy, 0.0, 20.0}),
                      json::array({0.0, 0.0, sz, 5.0}), json::array({0.0, 0.0, 0.0, 1.0})});
}

class ReviewImageIO : public ::testing::Test
{
protected:
  ReviewImageIO() : scratch("dravel_review_imageio_"), dir(scratch.path()) {}
  void nibwrite(const std::string& file, const json& spec)
  {
    const std::string specfile = dir + "/spec.json";
    std::ofstream(specfile) << spec.dump();
    run(python() + " " + script() + " write '" + file + "' '" + specfile + "'");
  }
  test_util::ScratchDir scratch;
  const std::string dir;
};

} // namespace

// A zero slope means no scaling at all, and so does a slope that is not a finite
// number; the intercept is then ignored too.
TEST_F(ReviewImageIO, ScalingFieldsAppliedOnlyWhenTheSlopeIsFiniteAndNonZero)
{
  const struct { const char* slope; const char* inter; double a, b; } cases[] = {
    {"0", "7", 1.0, 0.0},  {"nan", "7", 1.0, 0.0}, {"inf", "7", 1.0, 0.0},
    {"-inf", "0", 1.0, 0.0}, {"2", "7", 2.0, 7.0}, {"1", "0", 1.0, 0.0}, {"1", "-3", 1.0, -3.0},
  };
  const std::vector<double> raw = {-5, 0, 3, 300};
  const std::string plain = dir + "/plain.nii.gz", name = dir + "/s.nii.gz";
  nibwrite(plain, {{"shape", {4, 1, 1}}, {"dtype", "int16"}, {"data", raw}, {"affine", affine(-2.0)}});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("slope ") + c.slope + " inter " + c.inter);
    std::filesystem::copy_file(plain, name, std::filesystem::copy_options::overwrite_existing);
    patch(name, std::string("scl_slope ") + c.slope + " scl_inter " + c.inter);
    volume<float> v;
    PELVAR::read_volume(v, name);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(v(x, 0, 0), static_cast<float>(c.a * raw[x] + c.b)) << x;
    // the same through the region reader (one time point of the file)
    volume<float> r;
    PELVAR::read_volumeROI(r, name, 0, 0, 0, 0, -1, -1, -1, 0);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(r(x, 0, 0), static_cast<float>(c.a * raw[x] + c.b)) << x;
  }
}

// The extremes of each stored integer type, and non-finite floats, come through.
TEST_F(ReviewImageIO, StoredTypesKeepTheirRange)
{
  const double inf = std::numeric_limits<double>::infinity();
  const struct { const char* dtype; std::vector<double> vals; } cases[] = {
    {"uint8", {0, 255}},
    {"int8", {-128, 127}},
    {"int16", {-32768, 32767}},
    {"uint16", {0, 65535}},
    {"int32", {-2147483648.0, 2147483647.0}},
    {"uint32", {0, 4294967295.0}},
    {"int64", {-9007199254740992.0, 9007199254740992.0}},
    {">i2", {-32768, 32767}},
    {">f4", {-1.5e30, 2.25}},
    {"float64", {-1e300, 1e-300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dtype);
    const std::string name = dir + "/t.nii";
    nibwrite(name, {{"shape", {2, 1, 1}}, {"dtype", c.dtype}, {"data", c.vals}, {"affine", affine(-2.0)}});
    volume<float> v;
    PELVAR::read_volume(v, name);
    for (int x = 0; x < 2; ++x) EXPECT_EQ(v(x, 0, 0), static_cast<float>(c.vals[x])) << x;
  }
  // NaN and infinities (the JSON fixture cannot carry them): our own round trip.
  volume<float> w(3, 1, 1);
  w(0, 0, 0) = std::nanf("");
  w(1, 0, 0) = static_cast<float>(inf);
  w(2, 0, 0) = -static_cast<float>(inf);
  const std::string name = dir + "/nf.nii.gz";
  PELVAR::write_volume(w, name);
  volume<float> v;
  PELVAR::read_volume(v, name);
  volume<float> r;
  PELVAR::read_volumeROI(r, name, 1, 0, 0, 0, 2, 0, 0, 0);
  EXPECT_TRUE(std::isnan(v(0, 0, 0)));
  EXPECT_EQ(v(1, 0, 0), static_cast<float>(inf));
  EXPECT_EQ(v(2, 0, 0), -static_cast<float>(inf));
  ASSERT_EQ(r.xsize(), 2);
  EXPECT_EQ(r(0, 0, 0), static_cast<float>(inf));
  EXPECT_EQ(r(1, 0, 0), -static_cast<float>(inf));
}

// x is reversed on reading when the sform (when coded), else the qform (when
// coded), has a positive determinant; neither coded means no reversal. Writing
// back gives the file's voxel order in every case.
TEST_F(ReviewImageIO, OrientationThatDecidesTheReversal)
{
  const struct { const char* what; int scode; double ssign; int qcode; double qsign; bool flipped; } cases[] = {
    {"sform neurological", 1, 1.0, 1, -1.0, true},
    {"sform radiological wins over qform", 2, -1.0, 1, 1.0, false},
    {"qform only, neurological", 0, -1.0, 1, 1.0, true},
    {"qform only, radiological", 0, 1.0, 1, -1.0, false},
    {"neither coded", 0, 1.0, 0, 1.0, false},
  };
  const std::vector<double> vals = {0, 1, 2, 10, 11, 12};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = dir + "/o.nii.gz", back = dir + "/back.nii";
    nibwrite(name, {{"shape", {3, 2, 1}}, {"data", vals}, {"affine", affine(c.ssign * 2.0)},
                    {"qaffine", affine(c.qsign * 2.0)}, {"sform_code", c.scode}, {"qform_code", c.qcode}});
    volume<float> v;
    PELVAR::read_volume(v, name);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(v(x, y, 0), vals[3 * y + (c.flipped ? 2 - x : x)]) << x << "," << y;
    PELVAR::write_volume(v, back);
    const json out = describe(back);
    EXPECT_EQ(out["data"].get<std::vector<double>>(), vals);
    EXPECT_EQ(out["sform_code"], c.scode);
    EXPECT_EQ(out["qform_code"], c.qcode);
    // an uncoded form carries no meaning, so only coded ones must survive
    if (c.scode > 0) {
      EXPECT_EQ(out["sform"], affine(c.ssign * 2.0));
    }
    if (c.qcode > 0) {
      EXPECT_EQ(out["qform"], affine(c.qsign * 2.0));
    }
  }
}

// Dimensions 5 to 7 are read whole; the 3D read keeps them (only time is cut),
// the header-only read reports them, and writing keeps the file's shape.
TEST_F(ReviewImageIO, FiveDimensionalFiles)
{
  std::vector<double> vals;
  for (int i = 0; i < 2 * 1 * 1 * 2 * 3; ++i) vals.push_back(i);
  const std::string name = dir + "/five.nii";
  nibwrite(name, {{"shape", {2, 1, 1, 2, 3}}, {"data", vals}, {"affine", affine(-2.0)}});

  volume<float> all;
  PELVAR::read_volume4D(all, name);
  EXPECT_EQ(all.tsize(), 2);
  EXPECT_EQ(all.size5(), 3);
  ASSERT_EQ(all.totalElements(), 12);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(all.fbegin()[i], vals[i]) << i;
  PELVAR::write_volume(all, dir + "/copy.nii");
  EXPECT_EQ(describe(dir + "/copy.nii")["shape"], describe(name)["shape"]);
  EXPECT_EQ(describe(dir + "/copy.nii")["data"], describe(name)["data"]);

  // a region across time and dimension 5: x = 1 of every 3D volume
  volume<float> column;
  PELVAR::read_volumeROI(column, name, 1, 0, 0, 0, 1, -1, -1, -1);
  EXPECT_EQ(column.xsize(), 1);
  EXPECT_EQ(column.size5(), 3);
  ASSERT_EQ(column.totalElements(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(column.fbegin()[i], vals[2 * i + 1]) << i;

  volume<float> folded;
  short dtype = 0;
  PELVAR::read_volumeROI(folded, name, dtype, 0, 0, 0, 0, -1, -1, -1, -1, true, true);
  EXPECT_EQ(folded.tsize(), 6);
  EXPECT_EQ(folded.size5(), 1);
  EXPECT_EQ(folded(1, 0, 0, 5), 11.0f);

  volume<float> hdr;
  PELVAR::read_volume_hdr_only(hdr, name);
  const int64_t want[7] = {2, 1, 1, 2, 3, 1, 1};
  const int64_t got[7] = {hdr.xsize(), hdr.ysize(), hdr.zsize(), hdr.tsize(), hdr.size5(), hdr.size6(), hdr.size7()};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i], want[i]) << i;
}
