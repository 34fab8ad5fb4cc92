// The orientation held with the voxels: after a read that reverses x the sform and
// qform describe the held voxels, the "reversed on read" mark travels with the
// volume's properties, and operations that break the link between held and file
// voxels drop it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelvar/pelvar.h"
#include "../common/test_util.h"
#include "imageio_test_util.h"

using PELVAR::volume;
using nlohmann::json;

namespace {

using imageio_test_util::python;
using imageio_test_util::run;
using imageio_test_util::script;

const int64_t NX = 6, NY = 5, NZ = 4;

// Voxel size 2 x 2.5 x 3 mm, rotated by 0.3 rad about z, x sign sx (+1: neurological).
NEWMAT::Matrix file_affine(double sx)
{
  const double c = std::cos(0.3), s = std::sin(0.3);
  NEWMAT::Matrix m(4, 4);
  m = 0.0;
  m(1, 1) = sx * 2.0 * c; m(1, 2) = -2.5 * s; m(1, 4) = -7.0;
  m(2, 1) = sx * 2.0 * s; m(2, 2) = 2.5 * c;  m(2, 4) = 11.0;
  m(3, 3) = 3.0;          m(3, 4) = 4.0;
  m(4, 4) = 1.0;
  return m;
}

json to_json(const NEWMAT::Matrix& m)
{
  json a = json::array();
  for (int r = 1; r <= 4; ++r) {
    json row = json::array();
    for (int c = 1; c <= 4; ++c) row.push_back(m(r, c));
    a.push_back(row);
  }
  return a;
}

// World position of voxel (i, j, k) under m.
std::vector<double> world(const NEWMAT::Matrix& m, double i, double j, double k)
{
  std::vector<double> w(3);
  for (int r = 1; r <= 3; ++r) w[r - 1] = m(r, 1) * i + m(r, 2) * j + m(r, 3) * k + m(r, 4);
  return w;
}

double det3(const NEWMAT::Matrix& m)
{
  return m(1, 1) * (m(2, 2) * m(3, 3) - m(2, 3) * m(3, 2)) - m(1, 2) * (m(2, 1) * m(3, 3) - m(2, 3) * m(3, 1)) +
         m(1, 3) * (m(2, 1) * m(3, 2) - m(2, 2) * m(3, 1));
}

void expect_same_position(const std::vector<double>& a, const std::vector<double>& b, const std::string& what)
{
  for (int r = 0; r < 3; ++r) EXPECT_NEAR(a[r], b[r], 1e-5) << what << " row " << r;
}

class HeldOrientation : public ::testing::Test
{
protected:
  HeldOrientation() : scratch("dravel_held_orientation_"), dir(scratch.path()) {}
  // A NX x NY x NZ file with sform and qform both file_affine(sx), voxel value 100 z + 10 y + x.
  std::string write_input(double sx, const std::string& ext)
  {
    json spec;
    spec["shape"] = {NX, NY, NZ};
    spec["affine"] = to_json(file_affine(sx));
    spec["zooms"] = {2.0, 2.5, 3.0};
    std::vector<double> vals;
    for (int z = 0; z < NZ; ++z)
      for (int y = 0; y < NY; ++y)
        for (int x = 0; x < NX; ++x) vals.push_back(100 * z + 10 * y + x);
    spec["data"] = vals;
    const std::string name = dir + "/in" + std::to_string(sx > 0) + ext, specfile = dir + "/spec.json";
    std::ofstream(specfile) << spec.dump();
    run(python() + " " + script() + " write '" + name + "' '" + specfile + "'");
    return name;
  }
  test_util::ScratchDir scratch;
  const std::string dir;
};

} // namespace

// Held voxel (i, j, k) of a reversed read is file voxel (nx - 1 - i, j, k): both
// matrices take it to that file voxel's world position, and so the held sform of a
// neurological file has a negative determinant. Header-only reads hold the same.
TEST_F(HeldOrientation, MatricesDescribeTheHeldVoxels)
{
  for (const double sx : {1.0, -1.0}) {
    const bool neuro = sx > 0;
    SCOPED_TRACE(neuro ? "neurological" : "radiological");
    const std::string name = write_input(sx, ".nii.gz");
    const NEWMAT::Matrix A = file_affine(sx);
    volume<float> v;
    PELVAR::read_volume(v, name);
    EXPECT_EQ(v.isReversedOnRead(), neuro);
    EXPECT_TRUE(v.isRadiological());
    EXPECT_LT(det3(v.sform_mat()), 0.0);
    EXPECT_LT(det3(v.qform_mat()), 0.0);
    EXPECT_EQ(v(0, 0, 0), neuro ? 5.0f : 0.0f);
    for (const auto& ijk : {std::vector<int>{0, 0, 0}, {1, 3, 2}, {5, 4, 3}}) {
      const int fi = neuro ? NX - 1 - ijk[0] : ijk[0];
      const std::vector<double> want = world(A, fi, ijk[1], ijk[2]);
      expect_same_position(world(v.sform_mat(), ijk[0], ijk[1], ijk[2]), want, "sform");
      expect_same_position(world(v.qform_mat(), ijk[0], ijk[1], ijk[2]), want, "qform");
    }
    volume<float> h;
    PELVAR::read_volume_hdr_only(h, name);
    EXPECT_EQ(h.isReversedOnRead(), neuro);
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 4; ++c) {
        EXPECT_NEAR(h.sform_mat()(r, c), v.sform_mat()(r, c), 1e-6) << r << "," << c;
        EXPECT_NEAR(h.qform_mat()(r, c), v.qform_mat()(r, c), 1e-6) << r << "," << c;
      }
  }
}

// A region's held voxel (0, 0, 0) is the file voxel at the region's start, which for a
// reversed read is the far end of its x range.
TEST_F(HeldOrientation, RegionReadsShiftTheMatrices)
{
  for (const double sx : {1.0, -1.0}) {
    const bool neuro = sx > 0;
    SCOPED_TRACE(neuro ? "neurological" : "radiological");
    const std::string name = write_input(sx, ".nii");
    volume<float> v;
    PELVAR::read_volumeROI(v, name, 1, 2, 1, 0, 3, 4, 2, 0);
    ASSERT_EQ(v.xsize(), 3);
    // Held x 1..3 of a reversed read are file x 4..2.
    const int fx0 = neuro ? NX - 1 - 1 : 1;
    EXPECT_EQ(v(0, 0, 0), static_cast<float>(100 * 1 + 10 * 2 + fx0));
    for (const auto& ijk : {std::vector<int>{0, 0, 0}, {2, 1, 1}}) {
      const int fi = neuro ? fx0 - ijk[0] : fx0 + ijk[0];
      expect_same_position(world(v.sform_mat(), ijk[0], ijk[1], ijk[2]),
                           world(file_affine(sx), fi, 2 + ijk[1], 1 + ijk[2]), "sform");
      expect_same_position(world(v.qform_mat(), ijk[0], ijk[1], ijk[2]),
                           world(file_affine(sx), fi, 2 + ijk[1], 1 + ijk[2]), "qform");
    }
  }
}

// Making a volume radiological reverses x only for a neurological orientation; the
// matrices move with the voxels so every value keeps its world position, and the
// reverse operation restores voxels and matrices exactly.
TEST(HeldOrder, MakeRadiologicalMovesMatricesWithTheVoxels)
{
  const struct { const char* what; int scode; double ssign; int qcode; double qsign; bool reversed; } cases[] = {
    {"neurological sform", 2, 1.0, 1, -1.0, true},
    {"radiological sform over neurological qform", 2, -1.0, 1, 1.0, false},
    {"neurological qform alone", 0, -1.0, 1, 1.0, true},
    {"no orientation", 0, 1.0, 0, 1.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    volume<float> v = test_util::coded_volume<volume<float>>(NX, NY, NZ, 2, 0.0f);
    v.set_sform(c.scode, file_affine(c.ssign));
    v.set_qform(c.qcode, file_affine(c.qsign));
    const volume<float> before(v);
    v.makeradiological(true);
    EXPECT_TRUE(v.isRadiological());
    EXPECT_EQ(v.isReversedOnRead(), c.reversed);
    for (const auto& ijk : {std::vector<int>{0, 0, 0}, {4, 1, 3}}) {
      const int i = ijk[0], j = ijk[1], k = ijk[2];
      const int bi = c.reversed ? NX - 1 - i : i;
      EXPECT_EQ(v(i, j, k, 1), before(bi, j, k, 1));
      expect_same_position(world(v.sform_mat(), i, j, k), world(before.sform_mat(), bi, j, k), "sform");
      expect_same_position(world(v.qform_mat(), i, j, k), world(before.qform_mat(), bi, j, k), "qform");
    }
    v.makeradiological(true);   // already radiological: nothing moves
    EXPECT_EQ(v(0, 0, 0, 0), before(c.reversed ? NX - 1 : 0, 0, 0, 0));
    v.makeradiological(false);
    EXPECT_FALSE(v.isRadiological());
    EXPECT_FALSE(v.isReversedOnRead());
    EXPECT_EQ((v - before).sumsquares(), 0.0);
    for (int r = 1; r <= 4; ++r)
      for (int col = 1; col <= 4; ++col) {
        EXPECT_EQ(v.sform_mat()(r, col), before.sform_mat()(r, col));
        EXPECT_EQ(v.qform_mat()(r, col), before.qform_mat()(r, col));
      }
  }
}

// The mark is a header property: copies and property copies carry it; a permutation
// that moves x or a new length of x drops it, since reversing x on writing would no
// longer give back the file's order.
TEST(HeldOrder, ReversalMarkFollowsTheProperties)
{
  volume<float> src = test_util::coded_volume<volume<float>>(NX, NY, NZ, 2, 0.0f);
  src.set_sform(1, file_affine(1.0));
  src.makeradiological(true);
  ASSERT_TRUE(src.isReversedOnRead());
  const struct { const char* what; std::function<bool()> mark; bool kept; } cases[] = {
    {"copy", [&] { return volume<float>(src).isReversedOnRead(); }, true},
    {"assignment", [&] { volume<float> d(1, 1, 1); d = src; return d.isReversedOnRead(); }, true},
    {"move", [&] { volume<float> s(src); volume<float> d(std::move(s)); return d.isReversedOnRead(); }, true},
    {"properties to a byte mask", [&] { volume<char> m(NX, NY, NZ); PELVAR::copybasicproperties(src, m);
                                        return m.isReversedOnRead(); }, true},
    {"properties back from the mask", [&] { volume<char> m(NX, NY, NZ); PELVAR::copybasicproperties(src, m);
                                            volume<float> f(NX, NY, NZ); PELVAR::copybasicproperties(m, f);
                                            return f.isReversedOnRead(); }, true},
    {"copyconvert", [&] { volume<float> d; PELVAR::copyconvert(src, d); return d.isReversedOnRead(); }, true},
    {"time point view", [&] { return src[1].isReversedOnRead(); }, true},
    {"copy of a time point", [&] { const volume<float> t(src[1]); return t.isReversedOnRead(); }, true},
    {"swap keeping x", [&] { volume<float> d(src); d.swapdimensions(1, 3, 2); return d.isReversedOnRead(); }, true},
    {"swap moving x", [&] { volume<float> d(src); d.swapdimensions(2, 1, 3); return d.isReversedOnRead(); }, false},
    {"swap moving x to z", [&] { volume<float> d(src); d.swapdimensions(3, 2, 1); return d.isReversedOnRead(); }, false},
    {"resize keeping x", [&] { volume<float> d(src); d.reinitialize(NX, 2, 2); return d.isReversedOnRead(); }, true},
    {"resize along x", [&] { volume<float> d(src); d.reinitialize(NX + 1, NY, NZ); return d.isReversedOnRead(); }, false},
    {"destroy", [&] { volume<float> d(src); d.destroy(); return d.isReversedOnRead(); }, false},
    {"fresh volume", [&] { return volume<float>(NX, NY, NZ).isReversedOnRead(); }, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.mark(), c.kept) << c.what;
}
