/*
 * Exercises image reading and writing end to end, with a Python script run as a separate process
 * serving as the second opinion on what a file holds. Test files are either built by that script
 * from a JSON spec and then read here, or written here and described back as JSON. Voxel values
 * encode their own coordinates, so a reversed axis, a shifted region or a wrong time point shows
 * up as a wrong number. The recurring rule is that x is held in radiological order in memory,
 * while a neurological file keeps its own order on disk.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <nifti2_io.h>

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

// The spec goes to one fixed name in dir, so a second call replaces the first spec; the script has
// finished with it by the time run returns.
void nibwrite(const std::string& file, const json& spec, const std::string& dir)
{
  const std::string specfile = dir + "/spec.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // spec before the script opens it.
  std::ofstream(specfile) << spec.dump();
  run(python() + " " + script() + " write '" + file + "' '" + specfile + "'");
}

// Voxel (x, y, z, t) = 1000 t + 100 z + 10 y + x + 0.5.
volume<float> coded(int64_t nx, int64_t ny, int64_t nz, int64_t nt = 1)
{
  return test_util::coded_volume<volume<float>>(nx, ny, nz, nt, 0.5f);
}

// The determinant is sx * sy * sz, so with positive sy and sz the sign of sx alone makes the
// orientation neurological (+) or radiological (-).
NEWMAT::Matrix affine(double sx, double sy, double sz)
{
  NEWMAT::Matrix m(4, 4);
  // NEWMAT leaves the elements of a new matrix unset, so the off-diagonal terms must be cleared
  // first.
  m = 0.0;
  m(1, 1) = sx; m(2, 2) = sy; m(3, 3) = sz; m(4, 4) = 1.0;
  m(1, 4) = -10.0; m(2, 4) = 20.0; m(3, 4) = 5.0;
  return m;
}

// Rows become nested arrays, the layout that describe returns for sform and qform, so the two can
// be compared directly. NEWMAT counts from 1, JSON arrays from 0.
json affine_json(const NEWMAT::Matrix& m)
{
  json a = json::array();
  for (int r = 1; r <= 4; ++r) {
    json row = json::array();
    for (int c = 1; c <= 4; ++c) row.push_back(m(r, c));
    a.push_back(row);
  }
  return a;
}

class ImageIO : public ::testing::Test
{
protected:
  ImageIO() : scratch("dravel_imageio_"), dir(scratch.path()) {}
  // Must stay declared before dir: members are initialised in declaration order, and dir takes its
  // value from scratch.
  test_util::ScratchDir scratch;
  const std::string dir;
};

} // namespace

struct WriteCase
{
  const char* ext;
  // With 1 the file is expected to be three-dimensional, with no time axis in its shape.
  int64_t nt;
  double sx;   // sign of x in the orientation: negative = radiological file
};

// GoogleTest finds this by argument-dependent lookup, so it has to live in the same namespace as
// WriteCase. Without it a failing case would be listed as raw bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.ext << " t" << c.nt << (c.sx > 0 ? " neurological" : " radiological"); }

class WrittenFiles : public ImageIO, public ::testing::WithParamInterface<WriteCase> {};

// Sets both orientation forms, writes, and checks the file through the script, not through our own
// reader, so that matching mistakes in reading and writing cannot cancel out.
TEST_P(WrittenFiles, IndependentReaderSeesShapeGeometryAndValues)
{
  const WriteCase c = GetParam();
  volume<float> v = coded(3, 2, 2, c.nt);
  v.setdims(1.5f, 2.0f, 2.5f);
  v.set_sform(2, affine(c.sx * 1.5, 2.0, 2.5));
  v.set_qform(1, affine(c.sx * 1.5, 2.0, 2.5));
  // For sx > 0 this reverses x in memory and adjusts the matrices; for sx < 0 the voxels stay
  // where they are. The expectations below therefore use the original affine in both cases.
  v.makeradiological(true);   // voxels held radiologically, as after a read
  const std::string name = dir + "/out" + c.ext;
  ASSERT_EQ(PELVAR::write_volume(v, name), 0);
  const json d = describe(name);
  std::vector<int64_t> shape = {3, 2, 2};
  if (c.nt > 1) shape.push_back(c.nt);
  EXPECT_EQ(d["shape"].get<std::vector<int64_t>>(), shape);
  EXPECT_EQ(d["dtype"], "float32");
  EXPECT_FLOAT_EQ(d["zooms"][0].get<double>(), 1.5);
  EXPECT_FLOAT_EQ(d["zooms"][2].get<double>(), 2.5);
  EXPECT_EQ(d["sform_code"], 2);
  EXPECT_EQ(d["qform_code"], 1);
  const NEWMAT::Matrix a = affine(c.sx * 1.5, 2.0, 2.5);
  for (int r = 0; r < 4; ++r)
    for (int col = 0; col < 4; ++col) {
      EXPECT_NEAR(d["sform"][r][col].get<double>(), a(r + 1, col + 1), 1e-6);
      // The qform is stored as a quaternion in single precision and rebuilt on reading, hence a
      // wider tolerance than for the sform, whose rows are stored directly.
      EXPECT_NEAR(d["qform"][r][col].get<double>(), a(r + 1, col + 1), 1e-5);
    }
  // In a neurological file x runs the other way from the held voxels.
  const std::vector<double> data = d["data"].get<std::vector<double>>();
  ASSERT_EQ(data.size(), static_cast<size_t>(v.totalElements()));
  // Counts through the file's data in storage order, x fastest, and so must advance in the
  // innermost loop.
  size_t i = 0;
  for (int64_t t = 0; t < c.nt; ++t)
    for (int64_t z = 0; z < 2; ++z)
      for (int64_t y = 0; y < 2; ++y)
        for (int64_t x = 0; x < 3; ++x, ++i) {
          // With three voxels along x, file x 0 of a neurological file is held x 2, and the middle
          // voxel stays put.
          const int64_t hx = c.sx > 0 ? 2 - x : x;
          EXPECT_EQ(data[i], v(hx, y, z, t)) << i;
        }
}

INSTANTIATE_TEST_SUITE_P(Formats, WrittenFiles, ::testing::Values(
  WriteCase{".nii", 1, -1.0}, WriteCase{".nii.gz", 1, -1.0},
  WriteCase{".nii", 3, 1.0}, WriteCase{".nii.gz", 3, 1.0}));

struct ReadCase
{
  const char* ext;
  const char* dtype;
  double sx;
  // When set, the file carries slope 0.5 and intercept -20, and the values expected are the scaled
  // ones.
  bool scaled;
};

void PrintTo(const ReadCase& c, std::ostream* os)
{
  *os << c.ext << " " << c.dtype << (c.sx > 0 ? " neurological" : " radiological") << (c.scaled ? " scaled" : "");
}

class NibabelFiles : public ImageIO, public ::testing::WithParamInterface<ReadCase> {};

// Checks two things for each kind of file: that the held voxels are radiological whichever way the
// file runs, and that writing restores the file's own order.
TEST_P(NibabelFiles, ReadBackInRadiologicalOrder)
{
  const ReadCase c = GetParam();
  // File voxels (x fastest): 4 x 3 x 2, value 100 z + 10 y + x.
  json spec;
  spec["shape"] = {4, 3, 2};
  spec["dtype"] = c.dtype;
  spec["affine"] = affine_json(affine(c.sx * 2.0, 2.0, 3.0));
  std::vector<double> vals;
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) vals.push_back(c.scaled ? 0.5 * (100 * z + 10 * y + x) - 20.0 : 100 * z + 10 * y + x);
  // The spec lists values after scaling. Voxel (3, 2, 1) has the code 123, which appears here as
  // 0.5 * 123 - 20 = 41.5 in a scaled case.
  spec["data"] = vals;
  if (c.scaled) { spec["slope"] = 0.5; spec["inter"] = -20.0; }
  const std::string name = dir + "/in" + c.ext;
  nibwrite(name, spec, dir);

  volume<float> v;
  PELVAR::read_volume(v, name);
  ASSERT_EQ(v.xsize(), 4);
  ASSERT_EQ(v.ysize(), 3);
  ASSERT_EQ(v.zsize(), 2);
  EXPECT_EQ(v.xdim(), 2.0f);
  EXPECT_EQ(v.zdim(), 3.0f);
  EXPECT_TRUE(v.isRadiological());
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) {
        // Held x 0 of a neurological file is file x 3, since the line has four voxels.
        const int fx = c.sx > 0 ? 3 - x : x;
        const float want = static_cast<float>(c.scaled ? 0.5 * (100 * z + 10 * y + fx) - 20.0 : 100 * z + 10 * y + fx);
        EXPECT_EQ(v(x, y, z), want) << x << " " << y << " " << z;
      }
  // Writing it back gives the file's own voxel order.
  const std::string back = dir + "/back.nii";
  PELVAR::write_volume(v, back);
  // The description is compared with vals, which is in file order, so a missing second reversal
  // would show in the neurological cases.
  const json d = describe(back);
  const std::vector<double> got = d["data"].get<std::vector<double>>();
  for (size_t i = 0; i < vals.size(); ++i) EXPECT_FLOAT_EQ(got[i], vals[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Kinds, NibabelFiles, ::testing::Values(
  ReadCase{".nii.gz", "int16", 1.0, true}, ReadCase{".nii", "int16", -1.0, true},
  ReadCase{".nii", "float32", 1.0, false}, ReadCase{".nii.gz", "float32", -1.0, false},
  ReadCase{".nii", "uint8", 1.0, false}));

// Compares the script's description of the source with that of the copy, which covers header
// fields that the volume's own accessors might hide.
TEST_F(ImageIO, ReadThenWriteReproducesVoxelsAndHeader)
{
  json spec;
  spec["shape"] = {3, 2, 2, 2};
  spec["dtype"] = "float32";
  NEWMAT::Matrix a = affine(1.25, 2.0, 3.0);
  a(1, 2) = 0.1;   // a small shear keeps the sform apart from the qform
  spec["affine"] = affine_json(a);
  // The two codes differ from each other, so swapping them on the way through would be noticed.
  spec["sform_code"] = 4;
  spec["qform_code"] = 2;
  spec["zooms"] = {1.25, 2.0, 3.0, 2.5};
  std::vector<double> vals;
  for (int i = 0; i < 24; ++i) vals.push_back(i * 1.5 - 3.0);
  spec["data"] = vals;
  const std::string in = dir + "/src.nii.gz", out = dir + "/copy.nii.gz";
  nibwrite(in, spec, dir);
  volume<float> v;
  PELVAR::read_volume4D(v, in);
  PELVAR::write_volume(v, out);
  json a1 = describe(in), a2 = describe(out);
  // These fields must match exactly; the matrices are left to the loop below because they pass
  // through floating-point conversions.
  for (const char* key : {"shape", "zooms", "sform_code", "qform_code", "data", "xyzt_units", "descrip"})
    EXPECT_EQ(a1[key], a2[key]) << key;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      EXPECT_FLOAT_EQ(a1["sform"][r][c].get<double>(), a2["sform"][r][c].get<double>());
      EXPECT_NEAR(a1["qform"][r][c].get<double>(), a2["qform"][r][c].get<double>(), 1e-6);
    }
}

// A 3D read of a series succeeds but warns on stderr, while a 4D read of the same file, or a 3D
// read of a single volume, must stay silent.
TEST_F(ImageIO, ThreeDReadOfSeriesKeepsFirstVolumeWithWarning)
{
  volume<float> series = coded(2, 2, 1, 5);
  const std::string name = dir + "/five.nii.gz";
  PELVAR::write_volume(series, name);

  volume<float> v;
  // Capturing starts just before the read and is ended by GetCapturedStderr, so each read needs a
  // capture of its own.
  testing::internal::CaptureStderr();
  EXPECT_EQ(PELVAR::read_volume(v, name), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Warning: An input intended to be a single 3D volume has multiple timepoints. Input will be "
                 "truncated to first volume, but this functionality is deprecated and will be removed in a future "
                 "release.\n");
  EXPECT_EQ(v.tsize(), 1);
  // Only the 2 x 2 x 1 voxels of time point 0 remain, out of 20 in the file.
  EXPECT_EQ(v.totalElements(), 4);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) EXPECT_EQ(v(x, y, 0), series(x, y, 0, 0));

  volume<float> all;
  testing::internal::CaptureStderr();
  PELVAR::read_volume4D(all, name);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(all.tsize(), 5);
  EXPECT_EQ(all(1, 1, 0, 4), series(1, 1, 0, 4));

  const std::string name3 = dir + "/three.nii";
  PELVAR::write_volume(coded(2, 2, 2), name3);
  testing::internal::CaptureStderr();
  // The volume still holds the truncated 2 x 2 x 1 image, so this also shows that a read replaces
  // the previous size.
  PELVAR::read_volume(v, name3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(v.zsize(), 2);
}

// Region limits are the first x, y, z, t followed by the last x, y, z, t. Both ends are included,
// and -1 as a last index means the end of that axis.
TEST_F(ImageIO, RegionReadsOneVolumeAndSpatialBlocks)
{
  volume<float> series = coded(4, 3, 2, 5);
  series.set_sform(1, affine(2.0, 2.0, 2.0));   // neurological: x flipped in the file
  series.makeradiological(true);
  const std::string name = dir + "/series.nii.gz";
  PELVAR::write_volume(series, name);

  volume<float> v;
  PELVAR::read_volumeROI(v, name, 0, 0, 0, 3, -1, -1, -1, 3);
  ASSERT_EQ(v.tsize(), 1);
  ASSERT_EQ(v.xsize(), 4);
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(v(x, y, z), series(x, y, z, 3));

  // Region limits are in the held (radiological) voxel frame.
  PELVAR::read_volumeROI(v, name, 1, 1, 1, 2, 2, 2, 1, 4);
  // x 1..2, y 1..2, z 1..1 and t 2..4 give 2 x 2 x 1 x 3. Voxel (0, 0, 0, 0) of the result is
  // series voxel (1, 1, 1, 2).
  ASSERT_EQ(v.xsize(), 2);
  ASSERT_EQ(v.ysize(), 2);
  ASSERT_EQ(v.zsize(), 1);
  ASSERT_EQ(v.tsize(), 3);
  for (int t = 0; t < 3; ++t)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) EXPECT_EQ(v(x, y, 0, t), series(x + 1, y + 1, 1, t + 2));

  // Five time points end at index 4, so a start at 5 is refused; it is not clipped to an empty
  // result.
  EXPECT_THROW(PELVAR::read_volumeROI(v, name, 0, 0, 0, 5, -1, -1, -1, 5), PELVAR::PelvarException);
}

// Guards against a reader that relies on its position in the file, or on content from an earlier
// read, when time points are asked for out of order.
TEST_F(ImageIO, TimePointsReadInAnyOrderAndAfterRewrite)
{
  for (const char* ext : {".nii.gz", ".nii"}) {
    const std::string name = dir + "/series" + ext;
    volume<float> series = coded(3, 2, 2, 4);
    PELVAR::write_volume(series, name);
    volume<float> v;
    // The order covers a jump forward, a step back, a repeat of the same point and a plain
    // advance.
    for (int t : {0, 3, 1, 1, 2}) {
      PELVAR::read_volumeROI(v, name, 0, 0, 0, t, -1, -1, -1, t);
      EXPECT_EQ(v(2, 1, 1), series(2, 1, 1, t)) << ext << " t " << t;
    }
    PELVAR::read_volumeROI(v, name, 0, 0, 0, 1, -1, -1, -1, 2);
    EXPECT_EQ(v.tsize(), 2);
    EXPECT_EQ(v(0, 1, 0, 1), series(0, 1, 0, 2));
    // The same name written again with other voxels is read afresh.
    series *= 2.0f;
    PELVAR::write_volume(series, name);
    PELVAR::read_volumeROI(v, name, 0, 0, 0, 3, -1, -1, -1, 3);
    // The last voxel of time point 3 was 3112.5 before doubling and must now be 6225; the old
    // number would mean stale content was used.
    EXPECT_EQ(v(2, 1, 1), series(2, 1, 1, 3)) << ext;
  }
}

// The header check comes first, then one or more region reads, whose voxels must not depend on the
// order or extent of the reads before them.
TEST_F(ImageIO, SettledCompressedFileGivesTheSameVoxelsFromItsKeptContent)
{
  // x reversed in the file: the regions are taken from the file's other end.
  volume<float> series = coded(5, 3, 2, 4);
  series.set_sform(1, affine(2.0, 2.0, 2.0));
  series.makeradiological(true);
  // Reads in turn after the header check that keeps the content (t0..t1, x0..x1; -1: to the end).
  struct Read { int64_t t0, t1, x0, x1; };
  const struct { const char* what; std::vector<Read> reads; } cases[] = {
    {"whole series, then again", {{0, -1, 0, -1}, {0, -1, 0, -1}}},
    {"volume by volume", {{0, 0, 0, -1}, {1, 1, 0, -1}, {2, 2, 0, -1}, {3, 3, 0, -1}}},
    {"last volume first", {{3, 3, 0, -1}, {0, 0, 0, -1}, {1, 2, 0, -1}}},
    {"part of x", {{1, 3, 1, 3}, {0, -1, 0, 1}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new name for each case keeps content held for one case from serving another.
    const std::string name = dir + "/kept" + std::to_string(n++) + ".nii.gz";
    PELVAR::write_volume(series, name);
    test_util::set_file_time(name);
    volume<float> h;
    // Has to run after the file time is set and before the regions are read, because this is the
    // check whose content the reads are meant to draw on.
    PELVAR::read_volume_hdr_only(h, name);
    for (const Read& r : c.reads) {
      volume<float> v;
      PELVAR::read_volumeROI(v, name, r.x0, 0, 0, r.t0, r.x1, -1, -1, r.t1);
      // Turns inclusive limits into lengths: t 1..3 gives 3, and x 0 to -1 gives the full 5.
      const int64_t nt = (r.t1 < 0 ? 4 : r.t1 + 1) - r.t0, nx = (r.x1 < 0 ? 5 : r.x1 + 1) - r.x0;
      ASSERT_EQ(v.tsize(), nt);
      ASSERT_EQ(v.xsize(), nx);
      for (int64_t t = 0; t < nt; ++t)
        for (int64_t z = 0; z < 2; ++z)
          for (int64_t y = 0; y < 3; ++y)
            for (int64_t x = 0; x < nx; ++x)
              ASSERT_EQ(v(x, y, z, t), series(r.x0 + x, y, z, r.t0 + t)) << x << " " << y << " " << z << " " << t;
    }
  }
  // A file replaced after its check, with the same size and times, is read afresh.
  const std::string name = dir + "/replaced.nii.gz";
  // Taken once and applied after both writes, so the replacement cannot be told apart by its time.
  const std::time_t when = std::time(nullptr) - 60;
  PELVAR::write_volume(series, name);
  test_util::set_file_time(name, when);
  volume<float> h, v;
  PELVAR::read_volume_hdr_only(h, name);
  PELVAR::write_volume(series * 2.0f, name);
  test_util::set_file_time(name, when);
  PELVAR::read_volume4D(v, name);
  // Content kept from the first file would give half of these values: the last voxel goes from
  // 3124.5 to 6249.
  EXPECT_EQ(v(4, 2, 1, 3), 2.0f * series(4, 2, 1, 3));
  EXPECT_EQ(v(0, 0, 0, 0), 2.0f * series(0, 0, 0, 0));
}

// The bytes written with one thread are the reference for those written with three, and each file
// must also read back to the held voxels.
TEST_F(ImageIO, VolumeReversedOnReadIsWrittenBackTheSameOnAnyThreadCount)
{
  // More lines of x than one run of the threaded reversal takes, and an odd length.
  volume<float> series = coded(7, 40, 30, 4);
  series.set_sform(1, affine(2.0, 2.0, 2.0));
  series.makeradiological(true);
  ASSERT_TRUE(series.isReversedOnRead());
  std::string first;
  for (unsigned int n : {1u, 3u}) {
    PELVAR::set_write_threads(n);
    const std::string name = dir + "/rev" + std::to_string(n) + ".nii";
    PELVAR::write_volume(series, name);
    // The setting outlives the call, so it is put back before anything else is written.
    PELVAR::set_write_threads(1);
    const std::string bytes = test_util::read_file(name);
    // On the first pass this makes the comparison below trivially true; the pass with three
    // threads is the one that tests it.
    if (first.empty()) first = bytes;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files in full, over 130 KB
    // each.
    EXPECT_TRUE(bytes == first) << n << " threads";
    volume<float> v;
    PELVAR::read_volume4D(v, name);
    ASSERT_EQ(v.totalElements(), series.totalElements());
    for (int64_t i = 0; i < v.totalElements(); ++i) ASSERT_EQ(v.fbegin()[i], series.fbegin()[i]) << n << " threads, " << i;
  }
  // The file holds x in its own order: the first voxel stored is the held line's last.
  float stored = 0.0f;
  // Voxels start at byte 352, after the 348-byte NIfTI-1 header and four extension bytes. Copying
  // the bytes avoids reading a float through a pointer that may not be aligned for it.
  std::memcpy(&stored, first.data() + 352, 4);
  EXPECT_EQ(stored, series(6, 0, 0, 0));
}

// Besides the sizes, this pins down what a volume without voxels may do: it can be asked about its
// geometry and moved, but not read, copied or summed.
TEST_F(ImageIO, HeaderOnlyReadGivesSizesWithoutVoxels)
{
  // A header of 96 x 96 x 60 x 20 with 0 stored for dimensions 5 to 7; its voxel
  // data are a hole in a sparse file, never read.
  const int64_t dims[8] = {4, 96, 96, 60, 20, 1, 1, 1};
  // The library allocates the header on the heap and leaves it to the caller, hence the free below
  // once it has been written.
  nifti_1_header* h = nifti_make_new_n1_header(dims, DT_FLOAT32);
  ASSERT_NE(h, nullptr);
  // Zero in an unused dimension must be reported as size 1, as the checks on size5 to size7
  // expect.
  h->dim[5] = h->dim[6] = h->dim[7] = 0;
  h->pixdim[1] = 2.5f; h->pixdim[2] = 2.5f; h->pixdim[3] = 2.0f;
  h->vox_offset = 352.0f;
  const std::string name = dir + "/hdr.nii";
  {
    std::ofstream f(name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(h), sizeof(nifti_1_header));
    // Four zero bytes say that no extensions follow, and they bring the offset to 348 + 4 = 352,
    // matching vox_offset.
    const char ext[4] = {0, 0, 0, 0};
    f.write(ext, 4);
  }
  free(h);
  // The stream was closed by the end of its block, so the header is on disk before the file is
  // extended. The full length is 44237152 bytes, enough for the header's claim.
  std::filesystem::resize_file(name, 352 + 96 * 96 * 60 * 20 * 4);

  // The thread count given at construction must survive the header read, which is checked below.
  volume<float> v(Utilities::NoOfThreads(3));
  EXPECT_EQ(PELVAR::read_volume_hdr_only(v, name), 0);
  EXPECT_EQ(v.xsize(), 96);
  EXPECT_EQ(v.ysize(), 96);
  EXPECT_EQ(v.zsize(), 60);
  EXPECT_EQ(v.tsize(), 20);
  EXPECT_EQ(v.size5(), 1);
  EXPECT_EQ(v.size6(), 1);
  EXPECT_EQ(v.size7(), 1);
  EXPECT_EQ(v.nthreads(), 3);
  EXPECT_EQ(v.xdim(), 2.5f);
  EXPECT_EQ(v.zdim(), 2.0f);
  EXPECT_TRUE(v.isRadiological());
  EXPECT_TRUE(v.header_only());
  volume<float> same(96, 96, 60, 20);
  // Comparing sizes needs no voxels, so it works where the accesses below throw.
  EXPECT_TRUE(PELVAR::samesize(v, same));
  // No voxel is reachable: every access fails instead of reading past storage.
  EXPECT_THROW(v.fbegin(), PELVAR::PelvarException);
  EXPECT_THROW((void)v(95, 95, 59), PELVAR::PelvarException);
  // A copy would have to duplicate voxels that were never loaded, so both construction and
  // assignment refuse.
  EXPECT_THROW(volume<float> copy(v), PELVAR::PelvarException);
  volume<float> target;
  EXPECT_THROW(target = v, PELVAR::PelvarException);
  EXPECT_THROW(v.sum(), PELVAR::PelvarException);
  // Moving keeps the header-only state (and its guard) rather than failing.
  volume<float> moved(std::move(v));
  EXPECT_TRUE(moved.header_only());
  EXPECT_EQ(moved.tsize(), 20);
  EXPECT_THROW(moved.fbegin(), PELVAR::PelvarException);
  // Moves back into the volume that was emptied above, showing that a moved-from volume can be
  // assigned again.
  v = std::move(moved);
  EXPECT_TRUE(v.header_only());
  EXPECT_EQ(v.zsize(), 60);
  // A later full read makes it an ordinary volume again.
  PELVAR::write_volume(coded(2, 2, 2), dir + "/small.nii");
  PELVAR::read_volume(v, dir + "/small.nii");
  EXPECT_FALSE(v.header_only());
  EXPECT_EQ(v(1, 1, 1), 111.5f);
}

// Uses try and catch because the code and the text of the exception are both examined.
TEST_F(ImageIO, MissingFileIsReportedWithCode22)
{
  const std::string name = dir + "/absent";
  volume<float> v;
  try {
    PELVAR::read_volume_hdr_only(v, name);
    FAIL() << "no exception";
  } catch (const PELVAR::PelvarException& e) {
    const std::string msg = e.what();
    EXPECT_EQ(e.code(), 22);
    EXPECT_EQ(msg.rfind("Failed to read volume " + name + "\nError : ", 0), 0u) << msg;
    // A longer message than the bare prefix proves that some reason follows it, without fixing the
    // wording.
    EXPECT_GT(msg.size(), ("Failed to read volume " + name + "\nError : ").size());
  }
  EXPECT_THROW(PELVAR::read_volume(v, name), PELVAR::PelvarException);
}

// Covers how a name without an extension is completed on writing and found again on reading, and
// what a failed write leaves behind.
TEST_F(ImageIO, NamesAndWriteFailures)
{
  const volume<float> v = coded(2, 2, 2);
  PELVAR::write_volume(v, dir + "/plain");
  EXPECT_TRUE(std::filesystem::exists(dir + "/plain.nii.gz"));
  volume<float> r;
  PELVAR::read_volume(r, dir + "/plain");   // found through the appended extension
  EXPECT_EQ(r(1, 0, 1), 101.5f);
  PELVAR::read_volume(r, dir + "/plain.nii");   // the compressed file stands in for the plain name
  EXPECT_EQ(r(1, 1, 1), 111.5f);
  EXPECT_THROW(PELVAR::write_volume(v, dir + "/no/such/dir/out.nii"), PELVAR::PelvarException);
  // The writer must not create missing parent directories on its way to failing.
  EXPECT_FALSE(std::filesystem::exists(dir + "/no"));
}

TEST_F(ImageIO, HeaderExtrasSurviveWriteAndRead)
{
  volume<float> v = coded(2, 2, 2);
  v.setAuxFile("lut.txt");
  NiftiIO::NiftiExtension e;
  e.ecode = 6;   // a comment extension
  const std::string text = "hello extension";
  e.edata.assign(text.begin(), text.end());
  // The size field counts its own four bytes and the four of the code as well, so 15 bytes of text
  // give 23.
  e.esize = static_cast<int32_t>(e.edata.size()) + 8;
  v.set_extensions({e});
  const std::string name = dir + "/extras.nii";
  PELVAR::write_volume(v, name);
  volume<float> r;
  PELVAR::read_volume(r, name);
  EXPECT_EQ(r.getAuxFile(), "lut.txt");
  ASSERT_EQ(r.extensions().size(), 1u);
  EXPECT_EQ(r.extensions()[0].ecode, 6);
  // Only the length of the text is compared, so padding after it does not affect the result.
  EXPECT_EQ(std::string(r.extensions()[0].edata.data(), text.size()), text);
  // Writing what was read keeps the extension as it was.
  PELVAR::write_volume(r, dir + "/extras2.nii");
  volume<float> r2;
  PELVAR::read_volume(r2, dir + "/extras2.nii");
  ASSERT_EQ(r2.extensions().size(), 1u);
  // Compared with the first read, not with the volume built by hand: once read, an extension must
  // pass through another write unchanged, padding included.
  EXPECT_EQ(r2.extensions()[0].esize, r.extensions()[0].esize);
  EXPECT_EQ(r2.extensions()[0].edata, r.extensions()[0].edata);
}

// ---- reading files of an independent writer: scaling fields, stored integer ranges,
// byte order, the orientation that decides the x reversal, dimensions beyond 4 ----

namespace {

// The fields are left unquoted on purpose of splitting: the shell hands each name and value to the
// script as a separate argument.
void patch(const std::string& file, const std::string& fields)
{
  run(python() + " " + script() + " patch '" + file + "' " + fields);
}

// The file's affine as the writer's spec takes it: x size sx, fixed offsets.
json affine_spec(double sx, double sy = 2.0, double sz = 3.0)
{
  return affine_json(affine(sx, sy, sz));
}

class FilesOfAnIndependentWriter : public ImageIO
{
protected:
  // The leading :: is needed, since a plain nibwrite would find this member first and the call
  // with three arguments would not compile.
  void nibwrite(const std::string& file, const json& spec) { ::nibwrite(file, spec, dir); }
};

} // namespace

// A zero slope means no scaling at all, and the intercept is then ignored too; a slope
// or a used intercept that is not a finite number is refused, naming the field.
TEST_F(FilesOfAnIndependentWriter, ScalingFieldsAppliedOnlyWhenTheSlopeIsNonZeroAndRefusedWhenNotFinite)
{
  // a and b are the slope and intercept that should take effect, which differ from the stored ones
  // when the slope is zero. An empty refused means the file must be read.
  const struct { const char* slope; const char* inter; double a, b; const char* refused; } cases[] = {
    {"0", "7", 1.0, 0.0, ""},  {"0", "nan", 1.0, 0.0, ""}, {"2", "7", 2.0, 7.0, ""}, {"1", "0", 1.0, 0.0, ""},
    {"1", "-3", 1.0, -3.0, ""}, {"nan", "7", 0, 0, "scl_slope = nan"}, {"inf", "7", 0, 0, "scl_slope = inf"},
    {"-inf", "0", 0, 0, "scl_slope = -inf"}, {"2", "nan", 0, 0, "scl_inter = nan"},
  };
  const std::vector<double> raw = {-5, 0, 3, 300};
  const std::string plain = dir + "/plain.nii.gz", name = dir + "/s.nii.gz";
  // Written once and copied for each case, because patching changes a file in place. The negative
  // x size keeps the voxels in file order, so raw can be indexed by x.
  nibwrite(plain, {{"shape", {4, 1, 1}}, {"dtype", "int16"}, {"data", raw}, {"affine", affine_spec(-2.0)}});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("slope ") + c.slope + " inter " + c.inter);
    std::filesystem::copy_file(plain, name, std::filesystem::copy_options::overwrite_existing);
    patch(name, std::string("scl_slope ") + c.slope + " scl_inter " + c.inter);
    if (c.refused[0] != '\0') {
      const std::string msg = test_util::message_of([&] { volume<float> v; PELVAR::read_volume(v, name); });
      EXPECT_NE(msg.find(name), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.refused), std::string::npos) << msg;
      continue;
    }
    volume<float> v;
    PELVAR::read_volume(v, name);
    // Slope 2 with intercept 7 turns -5, 0, 3, 300 into -3, 7, 13, 607, while slope 0 with
    // intercept 7 leaves them alone.
    for (int x = 0; x < 4; ++x) EXPECT_EQ(v(x, 0, 0), static_cast<float>(c.a * raw[x] + c.b)) << x;
    // the same through the region reader (one time point of the file)
    volume<float> r;
    PELVAR::read_volumeROI(r, name, 0, 0, 0, 0, -1, -1, -1, 0);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(r(x, 0, 0), static_cast<float>(c.a * raw[x] + c.b)) << x;
  }
}

// The extremes of each stored integer type, and non-finite floats, come through.
TEST_F(FilesOfAnIndependentWriter, StoredTypesKeepTheirRange)
{
  const double inf = std::numeric_limits<double>::infinity();
  // The int64 row stops at 2^53, up to which a double holds every integer exactly. A leading > in
  // a type name means big-endian storage.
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
    nibwrite(name, {{"shape", {2, 1, 1}}, {"dtype", c.dtype}, {"data", c.vals}, {"affine", affine_spec(-2.0)}});
    volume<float> v;
    PELVAR::read_volume(v, name);
    // The held type is float, so the expectation is rounded the same way: 4294967295 becomes
    // 4294967296.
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
  // Reads x 1..2 only, so the two infinities land at 0 and 1 of the region.
  PELVAR::read_volumeROI(r, name, 1, 0, 0, 0, 2, 0, 0, 0);
  // NaN is unequal to itself, so EXPECT_EQ could not confirm it.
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
TEST_F(FilesOfAnIndependentWriter, OrientationThatDecidesTheReversal)
{
  // In the rows where only the qform is coded, the uncoded sform has the opposite sign, so a
  // reader that ignored the codes would pick the wrong direction.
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
    nibwrite(name, {{"shape", {3, 2, 1}}, {"data", vals}, {"affine", affine_spec(c.ssign * 2.0)},
                    {"qaffine", affine_spec(c.qsign * 2.0)}, {"sform_code", c.scode}, {"qform_code", c.qcode}});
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
      // Exact comparison works because these sizes and offsets are whole numbers that single
      // precision represents without rounding.
      EXPECT_EQ(out["sform"], affine_spec(c.ssign * 2.0));
    }
    if (c.qcode > 0) {
      EXPECT_EQ(out["qform"], affine_spec(c.qsign * 2.0));
    }
  }
}

// Dimensions 5 to 7 are read whole; the 3D read keeps them (only time is cut),
// the header-only read reports them, and writing keeps the file's shape.
TEST_F(FilesOfAnIndependentWriter, FiveDimensionalFiles)
{
  std::vector<double> vals;
  // The shape 2 x 1 x 1 x 2 x 3 holds 12 voxels, numbered in storage order.
  for (int i = 0; i < 2 * 1 * 1 * 2 * 3; ++i) vals.push_back(i);
  const std::string name = dir + "/five.nii";
  nibwrite(name, {{"shape", {2, 1, 1, 2, 3}}, {"data", vals}, {"affine", affine_spec(-2.0)}});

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
  // The limits stop at time, so dimension 5 is taken whole: 1 x 1 x 1 x 2 x 3 leaves 6 voxels, the
  // odd numbers 1 to 11.
  PELVAR::read_volumeROI(column, name, 1, 0, 0, 0, 1, -1, -1, -1);
  EXPECT_EQ(column.xsize(), 1);
  EXPECT_EQ(column.size5(), 3);
  ASSERT_EQ(column.totalElements(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(column.fbegin()[i], vals[2 * i + 1]) << i;

  volume<float> folded;
  short dtype = 0;
  PELVAR::read_volumeROI(folded, name, dtype, 0, 0, 0, 0, -1, -1, -1, -1, true, true);
  // Dimension 5 is folded into time here, 2 * 3 = 6 points, so the last point's second voxel is
  // number 2 * 5 + 1 = 11.
  EXPECT_EQ(folded.tsize(), 6);
  EXPECT_EQ(folded.size5(), 1);
  EXPECT_EQ(folded(1, 0, 0, 5), 11.0f);

  volume<float> hdr;
  PELVAR::read_volume_hdr_only(hdr, name);
  const int64_t want[7] = {2, 1, 1, 2, 3, 1, 1};
  // Dimensions the file does not have count as 1, so the product of all seven is still the number
  // of voxels.
  const int64_t got[7] = {hdr.xsize(), hdr.ysize(), hdr.zsize(), hdr.tsize(), hdr.size5(), hdr.size6(), hdr.size7()};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i], want[i]) << i;
}
