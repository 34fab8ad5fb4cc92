// Per-slice difference statistics of one volume (DiffStats) and of all volumes of a
// type (DiffStatsVector): counting rule, means, index checks, copies and the three
// text files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "DravelHelperClasses.h"
#include "common/test_util.h"
#include "pelvar/pelvar.h"
#include "scan_test_util.h"

using DRAVEL::DiffStats;
using DRAVEL::DiffStatsVector;
using scan_test_util::FirstLine;

namespace {

using Vol = PELVAR::volume<float>;

// A 2x2 x nz volume from its voxels, slice after slice (x fastest).
Vol slices_of(const std::vector<std::vector<float>>& sl)
{
  // The slice count comes from the outer vector, so a test adds a slice by adding one more inner
  // vector.
  Vol v(2, 2, static_cast<int64_t>(sl.size()));
  // Each inner vector must hold at least four values, since the index is not checked. Value i
  // lands at x = i % 2, y = i / 2: value 1 goes to (1, 0), value 2 to (0, 1).
  for (size_t k = 0; k < sl.size(); k++)
    for (int64_t i = 0; i < 4; i++) v(i % 2, i / 2, static_cast<int64_t>(k)) = sl[k][static_cast<size_t>(i)];
  return v;
}

// A volume of nx x ny x nz with every voxel of slice k equal to val[k].
Vol constant_slices(int64_t nx, int64_t ny, const std::vector<float>& val)
{
  // The third dimension is the length of val, so the loop below never reads past its end.
  Vol v(nx, ny, static_cast<int64_t>(val.size()));
  for (int64_t k = 0; k < v.zsize(); k++)
    for (int64_t j = 0; j < ny; j++)
      for (int64_t i = 0; i < nx; i++) v(i, j, k) = val[static_cast<size_t>(k)];
  return v;
}

// NaN compares unequal to everything, zero included, so a mask test for "not zero" counts such a
// voxel.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

} // namespace

TEST(DiffStatsCounting, SliceMeansOverVoxelsWhereMaskIsNotZero)
{
  // One case describes one slice: its four differences, its four mask values, and the expected
  // count, mean and mean square.
  struct Case {
    const char* what;
    std::vector<float> diff, mask;
    unsigned int n;
    double md, msd;
  };
  // In the third case the mask keeps 1, -2 and 10: the sum 9 over 3 voxels gives mean 3, and the
  // squares 1 + 4 + 100 = 105 over 3 give 35. A slice with no counted voxel must give 0 rather
  // than the result of 0 / 0.
  const std::vector<Case> cases = {
    {"all-zero mask slice", {1, 2, 3, 4}, {0, 0, 0, 0}, 0, 0.0, 0.0},
    {"NaN mask value counts", {1, 3, 5, 7}, {kNaN, 0, 0, 0}, 1, 1.0, 1.0},
    {"any non-zero value counts", {1, -2, 4, 10}, {1, 0.5f, 0, -1}, 3, 3.0, 35.0},
    {"negative differences", {-1, -3, 0, 0}, {1, 1, 0, 0}, 2, -2.0, 5.0},
    // The square is formed in single precision before it is widened.
    {"square in float", {0.1f, 0, 0, 0}, {1, 0, 0, 0}, 1, static_cast<double>(0.1f), static_cast<double>(0.1f * 0.1f)},
  };
  // The cases become slices of a single volume, case k being slice k, so a count or sum carried
  // over from one slice to the next would show up as well.
  std::vector<std::vector<float>> d, m;
  for (const Case& c : cases) { d.push_back(c.diff); m.push_back(c.mask); }
  const DiffStats ds(slices_of(d), slices_of(m));
  // This stops the test when the number differs, as the loop below asks for slices by case number.
  ASSERT_EQ(ds.NSlice(), cases.size());
  for (size_t k = 0; k < cases.size(); k++) {
    SCOPED_TRACE(cases[k].what);
    const int sl = static_cast<int>(k);
    EXPECT_EQ(ds.NVox(sl), cases[k].n);
    EXPECT_DOUBLE_EQ(ds.MeanDifference(sl), cases[k].md);
    // The mean square is compared exactly, unlike the mean above it, so that a square taken in
    // double precision is told apart from one taken in float.
    EXPECT_EQ(ds.MeanSqrDiff(sl), cases[k].msd);
    // The NEWMAT vectors count from 1 while the slice accessors count from 0, hence sl + 1 for
    // slice sl.
    EXPECT_EQ(ds.MeanDifferenceVector()(sl + 1), ds.MeanDifference(sl));
    EXPECT_EQ(ds.MeanSqrDiffVector()(sl + 1), ds.MeanSqrDiff(sl));
    EXPECT_EQ(ds.NVoxVector()(sl + 1), static_cast<double>(cases[k].n));
  }
}

TEST(DiffStatsCounting, DefaultRecordIsEmptyAndMismatchedMaskIsRefused)
{
  const DiffStats empty;
  EXPECT_EQ(empty.NSlice(), 0u);
  EXPECT_EQ(empty.MeanDifferenceVector().Ncols(), 0);
  // The in-plane sizes agree and only the number of slices differs, 3 against 2, which must be
  // enough to refuse the pair.
  EXPECT_EQ(FirstLine([] { DiffStats(Vol(2, 2, 3), Vol(2, 2, 2)); }),
            "DRAVEL::DiffStats::DiffStats: Mismatched difference image and mask");
}

TEST(DiffStatsIndexing, OutOfRangeIndicesAreRefused)
{
  // Two slices make 2 the first index past the end; slice 1 holds 2 everywhere so that its mean
  // differs from that of slice 0.
  const DiffStats ds(slices_of({{1, 1, 1, 1}, {2, 2, 2, 2}}), slices_of({{1, 1, 1, 1}, {1, 1, 1, 1}}));
  DiffStatsVector dsv(2);
  dsv[0] = ds;
  dsv[1] = ds;
  const std::string slice_msg = "DRAVEL::DiffStats::index_ok: Index out of range";
  const std::string scan_msg = "DRAVEL::DiffStatsVector::throw_if_oor: Index out of range";
  // The calls are stored as functions and capture ds and dsv by reference, so both must live until
  // the loop has run them.
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string first_line;
  };
  const std::vector<Case> cases = {
    {"MeanDifference(-1)", [&] { ds.MeanDifference(-1); }, slice_msg},
    {"MeanDifference(NSlice())", [&] { ds.MeanDifference(2); }, slice_msg},
    {"MeanSqrDiff(NSlice())", [&] { ds.MeanSqrDiff(2); }, slice_msg},
    {"NVox(-1)", [&] { ds.NVox(-1); }, slice_msg},
    {"operator[](NScan())", [&] { dsv[2]; }, scan_msg},
    {"MeanDiff(NScan(), 0)", [&] { dsv.MeanDiff(2, 0); }, scan_msg},
    {"MeanSqrDiff(NScan(), 0)", [&] { dsv.MeanSqrDiff(2, 0); }, scan_msg},
    {"NVox(NScan(), 0)", [&] { dsv.NVox(2, 0); }, scan_msg},
    {"slice passed on to the record", [&] { dsv.NVox(1, 2); }, slice_msg},
  };
  // In the last case scan 1 is valid and slice 2 is not, so the message must be that of the slice
  // check and not of the scan check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FirstLine(c.call), c.first_line);
  }
  // The largest valid pair of indices is still accepted.
  EXPECT_EQ(dsv.MeanDiff(1, 1), 2.0);
  EXPECT_EQ(dsv.NVox(0, 0), 4u);
}

TEST(DiffStatsVectorCopies, CopiesAreIndependentAndSelfAssignmentKeepsTheValues)
{
  // Record 0 stays default constructed throughout, which lets the test see that an empty record is
  // copied as empty.
  DiffStatsVector a(2);
  a[1] = DiffStats(slices_of({{4, 4, 4, 4}}), slices_of({{1, 1, 0, 0}}));
  DiffStatsVector b(a);
  // The target starts with five records, so the assignment has to shrink it to two and not just
  // overwrite the first ones.
  DiffStatsVector c(5);
  c = a;
  // Changing the source after both copies were made shows whether they share its records: shared
  // ones would read 7 and 4 voxels instead of 4 and 2.
  a[1] = DiffStats(slices_of({{7, 7, 7, 7}}), slices_of({{1, 1, 1, 1}}));
  for (const DiffStatsVector* v : {&b, &c}) {
    EXPECT_EQ(v->NScan(), 2u);
    EXPECT_EQ(v->MeanDiff(1, 0), 4.0);
    EXPECT_EQ(v->NVox(1, 0), 2u);
    EXPECT_EQ((*v)[0].NSlice(), 0u);
  }
  // Assigning through a reference to the same object must not release the records before they are
  // copied.
  DiffStatsVector& alias = a;
  a = alias;
  EXPECT_EQ(a.NScan(), 2u);
  EXPECT_EQ(a.MeanDiff(1, 0), 7.0);
  EXPECT_EQ(a.NVox(1, 0), 4u);
  // With no scans there is no scan 0 to ask, and the slice count must still be 0.
  EXPECT_EQ(DiffStatsVector(0).NSlice(), 0u);
  EXPECT_EQ(a.NSlice(), 0u);  // that of scan 0
}

TEST(DiffStatsVectorWrite, ThreeFilesOneLineAndOneEmptyLinePerScan)
{
  test_util::ScratchDir dir("dravel_dsv_");
  DiffStatsVector dsv(2);
  // 10 x 25 = 250 voxels per slice, all counted.
  dsv[0] = DiffStats(constant_slices(10, 25, {1.5f, -0.25f}), constant_slices(10, 25, {1.0f, 1.0f}));
  // Slice 0 is masked out and slice 1 has zero differences, so both means read 0 and only the
  // voxel counts, 0 and 250, tell the two apart.
  dsv[1] = DiffStats(constant_slices(10, 25, {2.0f, 0.0f}), constant_slices(10, 25, {0.0f, 1.0f}));
  const std::string base = dir.file("stats");
  dsv.Write(base);
  // Numbers have six decimals and a trailing space, and the empty line follows the last scan too.
  // The squares in the next file are 1.5 * 1.5 = 2.25 and 0.25 * 0.25 = 0.0625.
  EXPECT_EQ(test_util::read_file(base + ".MeanDifference"), "1.500000 -0.250000 \n\n0.000000 0.000000 \n\n");
  EXPECT_EQ(test_util::read_file(base + ".MeanSquaredDifference"), "2.250000 0.062500 \n\n0.000000 0.000000 \n\n");
  EXPECT_EQ(test_util::read_file(base + ".NoOfVoxels"), "250.000000 250.000000 \n\n0.000000 250.000000 \n\n");

  // A vector without scans still creates the three files, with nothing in them.
  const std::string none = dir.file("none");
  DiffStatsVector(0).Write(none);
  for (const char* suf : {".MeanDifference", ".MeanSquaredDifference", ".NoOfVoxels"}) {
    EXPECT_TRUE(std::filesystem::exists(none + suf)) << suf;
    EXPECT_EQ(test_util::read_file(none + suf), "") << suf;
  }
}

TEST(DiffStatsVectorWrite, FileThatCannotBeWrittenIsAnErrorNamingIt)
{
  test_util::ScratchDir dir("dravel_dsv_");
  DiffStatsVector dsv(1);
  dsv[0] = DiffStats(slices_of({{1, 1, 1, 1}}), slices_of({{1, 1, 1, 1}}));
  // The directory does not exist, so the first of the three files already fails and is the one
  // named.
  EXPECT_EQ(FirstLine([&] { dsv.Write(dir.file("missing/stats")); }),
            "DRAVEL::DiffStatsVector::Write: Error when writing file " + dir.file("missing/stats") + ".MeanDifference");
  // The second file's name is taken by a directory: the first file is written, the
  // second refused, and no temporary is left behind.
  std::filesystem::create_directory(dir.file("s.MeanSquaredDifference"));
  EXPECT_EQ(FirstLine([&] { dsv.Write(dir.file("s")); }),
            "DRAVEL::DiffStatsVector::Write: Error when writing file " + dir.file("s") + ".MeanSquaredDifference");
  EXPECT_EQ(test_util::read_file(dir.file("s.MeanDifference")), "1.000000 \n\n");
  // The count covers the written first file and the directory made above; a leftover temporary or
  // a third file would raise it.
  unsigned int nfiles = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) { (void)e; nfiles++; }
  EXPECT_EQ(nfiles, 2u);
}
