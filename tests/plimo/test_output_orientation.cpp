// Where the voxels of written outputs lie in world space, judged by an independent
// NIfTI reader: for inputs in both voxel orders and both file kinds, every output
// voxel that lands on an input voxel must hold that voxel's value, whether the output
// is the input written back, a fresh volume filled by the transform engine, a volume
// given the input's properties, or the input with permuted axes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plimo/warpfns.h"
#include "../common/test_util.h"
#include "../common/imageio_test_util.h"

using PELVAR::volume;
using nlohmann::json;

namespace {

using imageio_test_util::python;
using imageio_test_util::run;
using imageio_test_util::script;

const int64_t NX = 6, NY = 5, NZ = 4;

NEWMAT::Matrix identity4()
{
  NEWMAT::Matrix m(4, 4);
  m = 0.0;
  for (int i = 1; i <= 4; ++i) m(i, i) = 1.0;
  return m;
}

// Voxel size 2 x 2.5 x 3 mm, rotated by 0.3 rad about z, x sign sx (+1: neurological).
json file_affine(double sx)
{
  const double c = std::cos(0.3), s = std::sin(0.3);
  return json::array({json::array({sx * 2.0 * c, -2.5 * s, 0.0, -7.0}), json::array({sx * 2.0 * s, 2.5 * c, 0.0, 11.0}),
                      json::array({0.0, 0.0, 3.0, 4.0}), json::array({0.0, 0.0, 0.0, 1.0})});
}

volume<float> fresh_like(const volume<float>& v)
{
  volume<float> out(v.xsize(), v.ysize(), v.zsize());
  out.setdims(v.xdim(), v.ydim(), v.zdim());
  return out;
}

// What to do with the input read from a file; the result is written.
using Path = std::function<volume<float>(const std::string& input)>;

volume<float> read(const std::string& name)
{
  volume<float> v;
  PELVAR::read_volume(v, name);
  return v;
}

volume<float> through_engine(const volume<float>& in, volume<float> out, const NEWMAT::Matrix& A)
{
  volume<char> mask(out.xsize(), out.ysize(), out.zsize());
  PELVAR::affine_transform(in, A, out, mask, Utilities::NoOfThreads(2));
  return out;
}

struct Row
{
  const char* what;
  Path path;
  bool file_order;   // written in the input file's voxel order (else in the held order)
  bool swapped_xy;   // x and y exchanged
  int checked;       // output voxels that land on input voxels
};

std::string opposite(const std::string& code)
{
  const std::string a = "RASLPI";
  return std::string(1, a[(a.find(code) + 3) % 6]);
}

struct Input
{
  double sx;   // sign of x in the file's orientation: +1 neurological, -1 radiological
  const char* ext;
};

void PrintTo(const Input& in, std::ostream* os) { *os << (in.sx > 0 ? "neurological " : "radiological ") << in.ext; }

class OutputOrientation : public ::testing::TestWithParam<Input>
{
protected:
  OutputOrientation() : scratch("dravel_output_orientation_"), dir(scratch.path()) {}
  std::string write_input(double sx, const std::string& ext)
  {
    json spec;
    spec["shape"] = {NX, NY, NZ};
    spec["affine"] = file_affine(sx);
    spec["zooms"] = {2.0, 2.5, 3.0};
    std::vector<double> vals;
    for (int z = 0; z < NZ; ++z)
      for (int y = 0; y < NY; ++y)
        for (int x = 0; x < NX; ++x) vals.push_back(1 + 100 * z + 10 * y + x);
    spec["data"] = vals;
    const std::string name = dir + "/in" + ext, specfile = dir + "/spec.json";
    std::ofstream(specfile) << spec.dump();
    run(python() + " " + script() + " write '" + name + "' '" + specfile + "'");
    return name;
  }
  test_util::ScratchDir scratch;
  const std::string dir;
};

} // namespace

TEST_P(OutputOrientation, EveryVoxelKeepsItsWorldPosition)
{
  const double sx = GetParam().sx;
  const std::string ext = GetParam().ext;
  NEWMAT::Matrix shift = identity4();   // one voxel along +x and one along -y, in mm
  shift(1, 4) = 2.0;
  shift(2, 4) = -2.5;
  const Row rows[] = {
    {"read, write", [](const std::string& n) { return read(n); }, true, false, 120},
    {"fresh output through affine_transform",
     [](const std::string& n) { const volume<float> v = read(n); return through_engine(v, fresh_like(v), identity4()); },
     false, false, 120},
    {"copied properties with cleared codes",
     [](const std::string& n) {
       const volume<float> v = read(n);
       volume<float> out = fresh_like(v);
       PELVAR::copybasicproperties(v, out);
       out.set_sform(0, out.sform_mat());
       out.set_qform(0, out.qform_mat());
       return through_engine(v, out, identity4());
     },
     true, false, 120},
    {"swapdimensions, write",
     [](const std::string& n) { volume<float> v = read(n); v.swapdimensions(2, 1, 3); return v; }, false, true, 120},
    {"resampled, matrix from the engine",
     [&shift](const std::string& n) { const volume<float> v = read(n); return through_engine(v, fresh_like(v), shift); },
     false, false, (NX - 1) * (NY - 1) * NZ},
    {"region read, write",
     [](const std::string& n) { volume<float> v; PELVAR::read_volumeROI(v, n, 1, 1, 0, 0, 4, 3, -1, 0); return v; },
     true, false, 4 * 3 * NZ},
    {"header-only properties on the held voxels",
     [](const std::string& n) {
       const volume<float> v = read(n);
       volume<float> h;
       PELVAR::read_volume_hdr_only(h, n);
       volume<float> out(v.xsize(), v.ysize(), v.zsize());
       PELVAR::copybasicproperties(h, out);
       std::copy(v.fbegin(), v.fend(), out.nsfbegin());
       return out;
     },
     true, false, 120},
  };
  const std::string input = write_input(sx, ext);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string output = dir + "/out" + ext;
    const volume<float> out = r.path(input);
    PELVAR::write_volume(out, output);
    const json c = json::parse(run(python() + " " + script() + " compare '" + input + "' '" + output + "'"));
    EXPECT_EQ(c["wrong"], 0);
    EXPECT_EQ(c["offgrid"], 0);
    EXPECT_EQ(c["checked"], r.checked);
    EXPECT_EQ(c["checked"].get<int>() + c["outside"].get<int>(), out.nvoxels());
    ASSERT_FALSE(c["qform"].is_null());
    EXPECT_EQ(c["qform"]["wrong"], 0);
    EXPECT_EQ(c["qform"]["checked"], r.checked);
    // The world direction of each output voxel axis: the input's, except where the
    // output keeps the held order of a reversed input (x runs the other way) or
    // exchanges axes.
    std::vector<std::string> want = c["axcodes_in"].get<std::vector<std::string>>();
    if (!r.file_order && sx > 0) want[0] = opposite(want[0]);
    if (r.swapped_xy) std::swap(want[0], want[1]);
    EXPECT_EQ(c["axcodes_out"].get<std::vector<std::string>>(), want);
    EXPECT_EQ(c["axcodes_out_qform"].get<std::vector<std::string>>(), want);
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, OutputOrientation, ::testing::Values(
  Input{1.0, ".nii"}, Input{1.0, ".nii.gz"}, Input{-1.0, ".nii"}, Input{-1.0, ".nii.gz"}));
