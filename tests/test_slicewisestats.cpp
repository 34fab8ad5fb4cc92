// Slice-wise statistics of a scan against its prediction in the scan's own space: which
// voxels count (brain-mask edge, Jacobian range, transform validity), the acquired data
// behind replaced slices, agreement with the step-by-step composition of the transform,
// the debug image, and outlier detection on a series whose predictions are its truth.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DravelCommandLineOptions.h"
#include "DravelHelperClasses.h"
#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "common/scan_manager_test_util.h"
#include "common/test_util.h"
#include "pelvar/pelvar.h"

using namespace DRAVEL;
using sm_test_util::Series;
using sm_test_util::SeriesFiles;

namespace {

using Vol = PELVAR::volume<float>;
using SuscPtr = std::shared_ptr<const Vol>;

// Settings of a run on the files of f, with extra options.
std::unique_ptr<DravelCommandLineOptions> settings_for(const SeriesFiles& f, const std::vector<std::string>& extra)
{
  // Every volume points at row 1 of the acquisition file; for three volumes the index file holds
  // "1 1 1". The loop puts the space before each entry except the first, so there is no trailing
  // blank.
  std::string index;
  for (size_t i = 0; i < f.series().N(); i++) index += (i ? " 1" : "1");
  f.write("index.txt", index + "\n");
  std::vector<std::string> words = {"dravel", "diffusion", "--imain=" + f.ima(), "--mask=" + f.mask(),
                                    "--acqp=" + f.acqp(), "--index=" + f.file("index.txt"), "--bvecs=" + f.bvecs(),
                                    "--bvals=" + f.bvals(), "--out=" + f.file("res")};
  words.insert(words.end(), extra.begin(), extra.end());
  // argv holds raw pointers into the strings of words, so words must not grow or be reassigned
  // from here until the options object is built. The closing null pointer follows the C convention
  // for argv and is not counted in argc.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  test_util::CoutCapture quiet;
  return std::make_unique<DravelCommandLineOptions>(static_cast<int>(words.size()), argv.data());
}

// The mask function returns 1 everywhere, so the brain mask from the files removes no voxel.
// Counts in the tests then depend only on the mask passed to the statistics, the transform and the
// Jacobian cut.
Series small_series(int64_t nx, int64_t ny, int64_t nz, const std::vector<double>& bvals)
{
  Series s = sm_test_util::series_of(bvals);
  s.nx = nx;
  s.ny = ny;
  s.nz = nz;
  s.mask = [](int64_t, int64_t, int64_t) { return 1.0f; };
  return s;
}

// Size and voxel dimensions are both taken from v, since the mask built here is resampled through
// the same transform as the prediction and has to lie on the same grid.
Vol ones_like(const Vol& v)
{
  Vol o(v.xsize(), v.ysize(), v.zsize());
  o.setdims(v.xdim(), v.ydim(), v.zdim());
  o = 1.0f;
  return o;
}

std::vector<unsigned int> counts(const DiffStats& ds)
{
  std::vector<unsigned int> n;
  for (unsigned int sl = 0; sl < ds.NSlice(); sl++) n.push_back(ds.NVox(static_cast<int>(sl)));
  return n;
}

// The measurement step by step: the prediction and the brain mask each moved into the
// scan by the model-to-scan transform, both binarisations, the masked difference.
DiffStats composed(const DravelCommandLineOptions& clo, ScanType st, const Vol& pred, SuscPtr susc, const Vol& pmask,
                   const ECScanManager& sm, unsigned int s)
{
  const ECScan& scan = sm.Scan(s, st);
  // The full copy of pred is only a way to get a volume of the right size and voxel dimensions;
  // its values are cleared at once. The transform then writes into it which voxels it could
  // sample.
  Vol mask(pred, PELVAR::fullcopy);
  mask = 0.0f;
  Vol jac;
  const Vol pios = DravelUtils::transform_model_to_scan_space(pred, scan, susc, true, mask, &jac, nullptr);
  // The mask is cleared again because the second call reports validity into the same volume. What
  // is multiplied below is therefore the validity found while moving the brain mask, not a
  // leftover from moving the prediction.
  mask = 0.0f;
  Vol bios = DravelUtils::transform_model_to_scan_space(pmask * sm.Mask(), scan, susc, false, mask, nullptr, nullptr);
  // Resampling blurs the edge of a 0/1 mask, so only voxels at 0.99 or more stay in. A voxel that
  // takes 2 percent of its weight from outside the brain gets 0.98 and drops out.
  bios.binarise(0.99f, std::numeric_limits<float>::max(), PELVAR::inclusive, false);
  mask *= bios;
  // Both bounds are inclusive, so a Jacobian equal to the cut still counts, while a negative one,
  // where the mapping folds over, is rejected by the lower bound of 0.
  jac.binarise(0.0f, static_cast<float>(clo.OLUpperThresholdJacobianMask()), PELVAR::inclusive, false);
  mask *= jac;
  // The sign is observed minus predicted, and the observed side is the original image, so a scan
  // with replaced slices is still compared through the data that were acquired.
  return DiffStats(scan.GetOriginalIma() - pios, mask);
}

// Values are compared with plain equality and no tolerance, so both routes must do the same
// arithmetic in the same precision. A mismatch in slice count leaves only this helper, not the
// test that called it.
void expect_same(const DiffStats& a, const DiffStats& b)
{
  ASSERT_EQ(a.NSlice(), b.NSlice());
  for (int sl = 0; sl < static_cast<int>(a.NSlice()); sl++) {
    EXPECT_EQ(a.NVox(sl), b.NVox(sl)) << sl;
    EXPECT_EQ(a.MeanDifference(sl), b.MeanDifference(sl)) << sl;
    EXPECT_EQ(a.MeanSqrDiff(sl), b.MeanSqrDiff(sl)) << sl;
  }
}

// A susceptibility field that changes steeply along y (the phase-encode axis) in the
// middle of the volume, compressing and stretching voxels there.
Vol steep_field(const Vol& like, float hz_per_voxel)
{
  Vol f(like.xsize(), like.ysize(), like.zsize());
  f.setdims(like.xdim(), like.ydim(), like.zdim());
  for (int64_t k = 0; k < f.zsize(); k++)
    for (int64_t j = 0; j < f.ysize(); j++)
      for (int64_t i = 0; i < f.xsize(); i++) {
        // The row index is clamped to a ramp three voxels long: rows 0 to 3 give 0, row 4 gives 1,
        // row 5 gives 2 and rows from 6 on give 3. With -18 Hz per voxel, column 0 runs 0, -18,
        // -36, -54. The small factor in i makes neighbouring columns differ, so a mix-up of x
        // positions would show.
        const float y = std::min<float>(std::max<float>(static_cast<float>(j) - 3.0f, 0.0f), 3.0f);
        f(i, j, k) = hz_per_voxel * y * (1.0f + 0.01f * static_cast<float>(i));
      }
  return f;
}

// Runs f with the working directory set to dir.
template <class F>
void in_directory(const std::string& dir, F&& f)
{
  // The working directory belongs to the whole process, so it is put back on the normal path and
  // on an exception alike. Otherwise later tests would run inside a scratch directory that may be
  // gone.
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  try {
    f();
  } catch (...) {
    std::filesystem::current_path(old);
    throw;
  }
  std::filesystem::current_path(old);
}

} // namespace

TEST(SliceWiseStatsMask, WhichVoxelsCount)
{
  const SeriesFiles f(small_series(8, 8, 4, {0, 1000, 1000}));
  auto sm = sm_test_util::make_manager(f);
  const ECScan& scan = sm->Scan(0, ScanType::DWI);
  // The prediction is the scan's own image, so with no movement and no field the differences play
  // no part here and only the voxel counts matter.
  Vol pred = scan.GetIma();
  DravelUtils::SetTrilinearInterp(pred);
  const Vol ones = ones_like(pred);
  const auto clo = settings_for(f, {});
  const std::vector<unsigned int> n0 = counts(DravelUtils::GetSliceWiseStats(*clo, ScanType::DWI, pred, nullptr, ones, *sm, 0, 1, 0));
  // Unmoved and undistorted: every interior slice counts the same voxels.
  ASSERT_EQ(n0.size(), 4u);
  // A slice has 64 voxels. This guard makes sure that most of them count at the outset, so that
  // losing a single one below is a meaningful change.
  ASSERT_GT(n0[1], 40u);

  struct Case {
    const char* what;
    float pmask_value;
    bool counts;
  };
  const std::vector<Case> cases = {
    {"resampled brain mask 0.98: at the edge, out", 0.98f, false},
    {"0.995: in", 0.995f, true},
    {"exactly 0.99: in", 0.99f, true},
    {"0: out", 0.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vol pmask = ones;
    // Only one voxel in the interior of slice 1 is changed. Since nothing moves, its value reaches
    // the same voxel of the scan unmixed, and the case tests the threshold itself rather than the
    // interpolation.
    pmask(4, 4, 1) = c.pmask_value;
    const std::vector<unsigned int> n = counts(DravelUtils::GetSliceWiseStats(*clo, ScanType::DWI, pred, nullptr, pmask, *sm, 0, 1, 0));
    EXPECT_EQ(n[1], n0[1] - (c.counts ? 0u : 1u));
    // The altered voxel lies in slice 1, so the neighbouring slice has to keep its count; a change
    // here would mean that the mask leaks between slices.
    EXPECT_EQ(n[2], n0[2]);
  }
}

TEST(SliceWiseStatsMask, JacobianOutsideZeroToCutIsLeftOut)
{
  const SeriesFiles f(small_series(8, 8, 4, {0, 1000, 1000}));
  auto sm = sm_test_util::make_manager(f);
  Vol pred = sm->Scan(0, ScanType::DWI).GetIma();
  DravelUtils::SetTrilinearInterp(pred);
  const Vol ones = ones_like(pred);
  // Holds the count of the first case that keeps voxels. It starts at 0, which marks that there is
  // nothing to compare with yet, so cut 1.0 sets it and cut 3 is checked against it.
  unsigned int all = 0;
  // Without a field the Jacobian is exactly 1: a cut of 1 keeps every voxel (inclusive
  // bound), a cut below 1 none.
  struct Case {
    const char* jacut;
    bool any;
  };
  for (const Case& c : std::vector<Case>{{"1.0", true}, {"0.5", false}, {"3", true}}) {
    SCOPED_TRACE(c.jacut);
    const auto clo = settings_for(f, {std::string("--ol_jacut=") + c.jacut});
    const DiffStats ds = DravelUtils::GetSliceWiseStats(*clo, ScanType::DWI, pred, nullptr, ones, *sm, 0, 1, 0);
    unsigned int n = 0;
    for (unsigned int v : counts(ds)) n += v;
    if (c.any) {
      EXPECT_GT(n, 0u);
      if (all) {
        EXPECT_EQ(n, all);
      }
      all = n;
    }
    else {
      EXPECT_EQ(n, 0u);
    }
  }

  // A steep field: the inverse displacement stretches some voxels beyond 2; raising the
  // cut lets exactly those in. (The inverted field is monotone along the phase-encode
  // axis, so a scan cannot be given a negative Jacobian here.)
  const SuscPtr susc = std::make_shared<const Vol>(steep_field(pred, -18.0f));
  Vol fmask(pred, PELVAR::fullcopy);
  Vol jac;
  sm->Scan(0, ScanType::DWI).FieldForModelToScanTransform(susc, fmask, jac);
  // The range is open at 2 and closed at 1000 to match the two inclusive cuts used below: a
  // Jacobian of exactly 2 already passes the lower cut and must not be counted as gained.
  unsigned int above2 = 0;
  for (int64_t k = 0; k < jac.zsize(); k++)
    for (int64_t j = 0; j < jac.ysize(); j++)
      for (int64_t i = 0; i < jac.xsize(); i++) {
        if (jac(i, j, k) > 2.0f && jac(i, j, k) <= 1000.0f) above2++;
      }
  // Without stretched voxels the comparison of the two counts would reduce to 0 equals 0 and prove
  // nothing.
  ASSERT_GT(above2, 0u);
  const auto cut2 = settings_for(f, {"--ol_jacut=2"});
  const auto cut1000 = settings_for(f, {"--ol_jacut=1000"});
  const DiffStats d2 = DravelUtils::GetSliceWiseStats(*cut2, ScanType::DWI, pred, susc, ones, *sm, 0, 1, 0);
  const DiffStats d1000 = DravelUtils::GetSliceWiseStats(*cut1000, ScanType::DWI, pred, susc, ones, *sm, 0, 1, 0);
  unsigned int n2 = 0, n1000 = 0;
  for (unsigned int v : counts(d2)) n2 += v;
  for (unsigned int v : counts(d1000)) n1000 += v;
  // The equality also requires that the stretched voxels pass the brain mask and the validity
  // test. One that failed either would be in above2 but in neither count.
  EXPECT_EQ(n1000 - n2, above2);
  expect_same(d1000, composed(*cut1000, ScanType::DWI, pred, susc, ones, *sm, 0));
}

TEST(SliceWiseStatsMask, VoxelsInvalidUnderTheTransformAreLeftOut)
{
  const SeriesFiles f(small_series(8, 8, 4, {0, 1000, 1000}));
  auto sm = sm_test_util::make_manager(f);
  Vol pred = sm->Scan(0, ScanType::DWI).GetIma();
  DravelUtils::SetTrilinearInterp(pred);
  const Vol ones = ones_like(pred);
  const auto clo = settings_for(f, {});
  const std::vector<unsigned int> n0 = counts(DravelUtils::GetSliceWiseStats(*clo, ScanType::DWI, pred, nullptr, ones, *sm, 0, 1, 0));
  // Moved by 5 mm (2.5 voxels) along x, which is not the phase-encode axis: columns at
  // one side sample outside the model grid.
  ECScan& scan = sm->Scan(0, ScanType::DWI);
  // NEWMAT vectors count from 1, so mp(1) is the first of the six movement parameters, the
  // translation along x. The other five stay zero to keep the shift a pure one.
  NEWMAT::ColumnVector mp(6);
  mp = 0.0;
  mp(1) = 5.0;
  scan.SetParams(mp, ParametersType::Movement);
  const DiffStats moved = DravelUtils::GetSliceWiseStats(*clo, ScanType::DWI, pred, nullptr, ones, *sm, 0, 1, 0);
  // The bound is deliberately loose. A shift of 2.5 voxels on a grid of 8 pushes three columns
  // outside, while the test asks only for a loss of 16 voxels. Just the interior slices are held
  // to it; the end slices are covered by the comparison with the composed route.
  for (unsigned int sl = 1; sl < 3; sl++) {
    EXPECT_LT(moved.NVox(static_cast<int>(sl)), n0[sl]) << sl;
    EXPECT_LE(moved.NVox(static_cast<int>(sl)), n0[sl] - 2 * 8) << sl;
  }
  expect_same(moved, composed(*clo, ScanType::DWI, pred, nullptr, ones, *sm, 0));
}

TEST(SliceWiseStatsData, ReplacedSlicesAreMeasuredOnTheAcquiredData)
{
  const SeriesFiles f(small_series(8, 8, 4, {0, 1000, 1000}));
  auto sm = sm_test_util::make_manager(f);
  ECScan& scan = sm->Scan(1, ScanType::DWI);
  // The prediction has to be copied before the slice is replaced. Taken afterwards, it would
  // contain the value 1000 as well, and the test could not tell acquired from replaced data.
  Vol pred = scan.GetIma();
  DravelUtils::SetTrilinearInterp(pred);
  const Vol ones = ones_like(pred);
  Vol rep(pred, PELVAR::fullcopy);
  rep = 1000.0f;
  scan.SetAsOutliers(rep, ones, {2});
  // Confirms that the replacement took effect in the working image. If it had not, the zero
  // differences below would hold even for code that reads the wrong image.
  ASSERT_EQ(scan.GetIma()(3, 3, 2), 1000.0f);
  const auto clo = settings_for(f, {});
  const DiffStats ds = DravelUtils::GetSliceWiseStats(*clo, ScanType::DWI, pred, nullptr, ones, *sm, 1, 1, 0);
  for (int sl = 0; sl < 4; sl++) {
    EXPECT_GT(ds.NVox(sl), 0u);
    // The prediction equals the acquired image and is sampled exactly at voxel centres, so the
    // mean is 0 without a tolerance. Had slice 2 been read from the replaced image, its mean would
    // be 1000 minus the average prediction.
    EXPECT_EQ(ds.MeanDifference(sl), 0.0) << sl;
  }
}

TEST(SliceWiseStatsTransform, SameResultAsTheTransformAppliedToEachImage)
{
  struct Case {
    const char* what;
    unsigned int mb;
    bool s2v;
  };
  for (const Case& c : std::vector<Case>{{"volume-wise", 1, false}, {"slice-to-volume, groups of two", 2, true}}) {
    SCOPED_TRACE(c.what);
    const SeriesFiles f(small_series(10, 12, 6, {0, 1000, 1000}));
    sm_test_util::Options o;
    o.ec = ECModelType::Quadratic;
    o.mb = c.mb;
    auto sm = sm_test_util::make_manager(f, o);
    ECScan& scan = sm->Scan(1, ScanType::DWI);
    NEWMAT::ColumnVector ec(scan.NParam(ParametersType::EC));
    // Gives the eddy-current parameters alternating signs and growing sizes: 0.02, -0.03, 0.06,
    // -0.06 and so on. Distinct values make a swapped or dropped parameter change the result.
    for (int i = 1; i <= ec.Nrows(); i++) ec(i) = (i % 2 ? 0.02 : -0.015) * i;
    scan.SetParams(ec, ParametersType::EC);
    if (c.s2v) {
      scan.SetMovementModelOrder(1);
      // One row of six movement parameters per slice group. Odd groups get the full value and even
      // ones minus half of it, so the third parameter is 0.4 in group 1 and -0.2 in group 2, and
      // using the wrong group's row shows up.
      NEWMAT::Matrix mt(static_cast<int>(scan.GetMBG().NGroups()), 6);
      for (int g = 1; g <= mt.Nrows(); g++)
        for (int p = 1; p <= 6; p++) mt(g, p) = (p <= 3 ? 0.4 : 0.01) * (g % 2 ? 1.0 : -0.5) * p / 3.0;
      scan.SetS2VMovement(mt);
    }
    else {
      NEWMAT::ColumnVector mp(6);
      const double v[6] = {0.6, -0.4, 0.3, 0.02, -0.01, 0.03};
      for (int i = 0; i < 6; i++) mp(i + 1) = v[i];
      scan.SetParams(mp, ParametersType::Movement);
    }
    Vol pred = test_util::noise_volume<Vol>(10, 12, 6, 1, 5);
    pred.setdims(2.0f, 2.0f, 2.0f);
    pred += 60.0f;
    DravelUtils::SetSplineInterp(pred);
    Vol pmask = ones_like(pred);
    // The two outer columns get 0.5, which fails the 0.99 threshold. A voxel that takes a share w
    // from such a column becomes 1 - 0.5w, so a share above 0.02 is enough to drop it, and the
    // blurred edge is exercised as well.
    for (int64_t k = 0; k < 6; k++)
      for (int64_t j = 0; j < 12; j++) pmask(0, j, k) = pmask(9, j, k) = 0.5f;
    DravelUtils::SetTrilinearInterp(pmask);
    const SuscPtr susc = std::make_shared<const Vol>(steep_field(pred, -8.0f));
    const auto clo = settings_for(f, {"--ol_jacut=2"});
    expect_same(DravelUtils::GetSliceWiseStats(*clo, ScanType::DWI, pred, susc, pmask, *sm, 1, 1, 0),
                composed(*clo, ScanType::DWI, pred, susc, pmask, *sm, 1));
  }
}

TEST(SliceWiseStatsDebug, MaskedDifferenceImageOnlyAboveLevelTwoForListedVolumes)
{
  // 124 tiny volumes: b0 at 0 and 123, diffusion-weighted in between (7 is DWI 6).
  std::vector<double> bvals(124, 1000.0);
  // Putting the b0s at both ends separates the numbering within a scan type from the numbering in
  // the series: b0 1 is volume 123, and DWI 6 is volume 7. The option lists series numbers, the
  // call takes numbers within the type.
  bvals[0] = bvals[123] = 0.0;
  const SeriesFiles f(small_series(4, 4, 2, bvals));
  auto sm = sm_test_util::make_manager(f);
  const auto clo = settings_for(f, {"--dbgindx=7,123"});
  ASSERT_EQ(sm->GetGlobalIndex(6, ScanType::DWI), 7u);
  ASSERT_EQ(sm->GetGlobalIndex(1, ScanType::b0), 123u);
  struct Case {
    const char* what;
    ScanType st;
    unsigned int s, iter, dl;
    std::string file;  // "" for none
  };
  // The names fix the padding: two digits for the iteration and four for the volume. Padding is a
  // minimum width, so iteration 100 is written in full, and type Any leaves the type part empty,
  // hence the double underscore.
  const std::vector<Case> cases = {
    {"level 3, listed DWI", ScanType::DWI, 6, 1, 3, "DRAVEL_DEBUG_DWI_repol_diff_01_0007.nii.gz"},
    {"level 2, listed", ScanType::DWI, 6, 1, 2, ""},
    {"level 3, not listed", ScanType::DWI, 5, 1, 3, ""},
    {"b0 123 at iteration 12", ScanType::b0, 1, 12, 3, "DRAVEL_DEBUG_b0_repol_diff_12_0123.nii.gz"},
    {"Any, iteration 100", ScanType::Any, 7, 100, 4, "DRAVEL_DEBUG__repol_diff_100_0007.nii.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_util::ScratchDir dir("dravel_sws_");
    const ECScan& scan = sm->Scan(c.s, c.st);
    Vol pred(scan.GetIma(), PELVAR::fullcopy);
    // Raising the prediction by 2 gives a difference of -2 at nearly all voxels, so a zero in the
    // written image means outside the mask. The single odd value makes the mean of slice 1 differ
    // from that of slice 0.
    pred += 2.0f;
    pred(1, 1, 1) = 7.0f;
    DravelUtils::SetTrilinearInterp(pred);
    const Vol ones = ones_like(pred);
    DiffStats ds;
    // The debug image goes to the current directory under a fixed name, so the call runs inside a
    // fresh scratch directory where the listing shows exactly what this case wrote.
    in_directory(dir.path(), [&] { ds = DravelUtils::GetSliceWiseStats(*clo, c.st, pred, nullptr, ones, *sm, c.s, c.iter, c.dl); });
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    if (c.file.empty()) {
      EXPECT_TRUE(names.empty());
      continue;
    }
    ASSERT_EQ(names, std::vector<std::string>{c.file});
    // observed - predicted within the final mask, 0 outside it.
    Vol img;
    PELVAR::read_volume(img, dir.file(c.file));
    for (int64_t k = 0; k < 2; k++) {
      double sum = 0.0;
      unsigned int nonzero = 0;
      for (int64_t j = 0; j < 4; j++)
        for (int64_t i = 0; i < 4; i++) {
          sum += img(i, j, k);
          nonzero += img(i, j, k) != 0.0f ? 1 : 0;
        }
      EXPECT_EQ(nonzero, ds.NVox(static_cast<int>(k)));
      // The sum comes from values read back from a file of floats, so the mean is compared with a
      // small tolerance instead of exactly.
      EXPECT_NEAR(sum / ds.NVox(static_cast<int>(k)), ds.MeanDifference(static_cast<int>(k)), 1e-5);
    }
  }
}

TEST(SliceWiseStatsDetection, UnmovedTwoShellSeriesFlagsExactlyTheScaledSlices)
{
  // 18 x 18 x 6, two b0s and two shells of 14 volumes; the data are a smooth truth plus
  // noise, the predictions the truth itself.
  std::vector<double> bvals = {0, 0};
  // The shells alternate, so even volumes from 2 on have b 1000 and odd ones 2000. Scans of one
  // shell are never neighbours, and a mistake in grouping them would mix two quite different
  // signal levels.
  for (int i = 0; i < 14; i++) { bvals.push_back(1000); bvals.push_back(2000); }
  Series s = small_series(18, 18, 6, bvals);
  auto truth = [bvals](int64_t x, int64_t y, int64_t z, int64_t t) {
    const double S0 = 600.0 + 10.0 * x - 6.0 * y + 15.0 * z;
    const double D = 0.0007 + 0.00003 * std::sin(0.3 * static_cast<double>(t));
    return static_cast<float>(S0 * std::exp(-bvals[static_cast<size_t>(t)] * D));
  };
  // (volume, slice) pairs scaled by 0.3, as in signal dropout.
  const std::vector<std::pair<int64_t, int64_t>> dropped = {{2, 1}, {5, 3}, {10, 4}, {17, 2}, {28, 5}};
  auto noise = [](int64_t x, int64_t y, int64_t z, int64_t t) {
    // The seed is the voxel's own linear position in the series, so its noise does not depend on
    // the order or number of calls, and a rerun gives the same data.
    std::mt19937 gen(static_cast<unsigned int>(((t * 6 + z) * 18 + y) * 18 + x + 1));
    std::normal_distribution<float> n(0.0f, 4.0f);
    return n(gen);
  };
  // The lambda refers to truth, noise and dropped by reference, so they have to stay alive as long
  // as the series may be evaluated.
  s.voxel = [&](int64_t x, int64_t y, int64_t z, int64_t t) {
    float v = truth(x, y, z, t) + noise(x, y, z, t);
    for (const auto& d : dropped)
      if (d.first == t && d.second == z) v *= 0.3f;
    return v;
  };
  const SeriesFiles f(s);
  auto sm = sm_test_util::make_manager(f);
  // The last phase-encode row has no inverse field: 306 voxels per slice, enough for the
  // default minimum of 250.
  const auto clo = settings_for(f, {});
  const unsigned int ndwi = sm->NScans(ScanType::DWI);
  ASSERT_EQ(ndwi, 28u);
  DiffStatsVector dsv(ndwi);
  Vol pmask(18, 18, 6);
  pmask.setdims(2.0f, 2.0f, 2.0f);
  pmask = 1.0f;
  for (unsigned int i = 0; i < ndwi; i++) {
    // The truth is a function of the series number, while the manager numbers the DWIs from 0.
    // With two leading b0s, DWI 0 is volume 2.
    const unsigned int g = sm->GetGlobalIndex(i, ScanType::DWI);
    Vol pred(18, 18, 6);
    pred.setdims(2.0f, 2.0f, 2.0f);
    for (int64_t z = 0; z < 6; z++)
      for (int64_t y = 0; y < 18; y++)
        for (int64_t x = 0; x < 18; x++) pred(x, y, z) = truth(x, y, z, g) * static_cast<float>(sm->ScaleFactor());
    DravelUtils::SetTrilinearInterp(pred);
    dsv[i] = DravelUtils::GetSliceWiseStats(*clo, ScanType::DWI, pred, nullptr, pmask, *sm, i, 1, 0);
  }
  std::vector<double> shell_b;
  const std::vector<std::vector<unsigned int>> shells = sm->GetDWIShellIndicies(shell_b);
  ASSERT_EQ(shells.size(), 2u);
  // The shell list and the b-values come from the same call above and must be passed on together.
  // The groups describe six slices with one slice each, so slices are judged singly.
  ReplacementManager rm(shells, shell_b, 6, clo->OLDef(), 1, OLType::SliceWise, MultiBandGroups(6, 1, 0));
  rm.Update(dsv);
  for (unsigned int i = 0; i < ndwi; i++) {
    const unsigned int g = sm->GetGlobalIndex(i, ScanType::DWI);
    std::vector<unsigned int> expect;
    for (const auto& d : dropped)
      if (d.first == g) expect.push_back(static_cast<unsigned int>(d.second));
    // For a volume without dropout the expected list is empty, so a false alarm fails the test
    // just as a missed slice does.
    EXPECT_EQ(rm.OutliersInScan(i), expect) << "volume " << g;
  }
}
