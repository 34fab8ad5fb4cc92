// Outlier detection and replacement over all scans of a type: statistics at each
// scan's position and the manager's flags on any number of threads, the debug file
// written after the manager's update, replacement that touches only flagged slices and
// writes the prediction itself, and the spread of the noise added to replacements.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "dravel.h"
#include "registration_test_util.h"

using namespace DRAVEL;
using reg_test_util::InDirectory;
using reg_test_util::same_voxels;

namespace {

// Unmoved scans (so that moving into scan space samples the grid points themselves),
// nearly isotropic signal, one dropped slice in DWI position 3.
reg_test_util::SeriesSpec still_series()
{
  // The entry {4, 2} counts scans over the whole series, whereas the tests below address scans by
  // their position within a type. The same dropped slice is therefore slice 2 of DWI position 3.
  reg_test_util::SeriesSpec s;
  s.bvals = reg_test_util::standard_bvals(10);
  s.aniso = 0.1e-3;
  s.noise = 1.0f;
  s.drops = {{4, 2}};
  s.drop = 0.7f;
  return s;
}

// Everything one detection run works on. Members are destroyed in reverse order of declaration, so
// the prediction maker and the replacement manager go before the scan manager and the options that
// were used to set them up.
struct Loaded
{
  std::unique_ptr<DravelCommandLineOptions> clo;
  std::unique_ptr<ECScanManager> sm;
  std::shared_ptr<DWIPredictionMaker> pmp;
  PELVAR::volume<float> mask;
  std::shared_ptr<ReplacementManager> rm;
};

// Builds a fresh set of objects on each call, because replacement changes the scans held by the
// scan manager and one run must not see another's changes. The order matters: the scan manager
// needs the options, the prediction maker needs both, and the mask it fills gives the replacement
// manager its slice count.
Loaded load(const reg_test_util::Series& series, const std::vector<std::string>& extra, ScanType st = ScanType::DWI)
{
  std::vector<std::string> opts = {"--nvoxhp=200", "--initrand", "--flm=linear"};
  opts.insert(opts.end(), extra.begin(), extra.end());
  Loaded l;
  l.clo = reg_test_util::options(series.args(opts));
  l.sm = reg_test_util::manager(*l.clo);
  test_util::CoutCapture quiet;
  l.pmp = LoadPredictionMaker(*l.clo, st, *l.sm, 0, 0.0f, l.mask);
  // Sized by the scans of type st alone, so its scan indices are positions within that type and
  // not volume numbers.
  l.rm = std::make_shared<ReplacementManager>(l.sm->NScans(st), static_cast<unsigned int>(l.mask.zsize()),
                                              l.clo->OLDef(), l.clo->OLErrorType(), l.clo->OLType(),
                                              l.clo->MultiBand());
  return l;
}

class OutlierDriversTest : public ::testing::Test
{
protected:
  // Built anew for each test, and shared by the load() calls within one test, so runs that differ
  // in thread count start from the same data.
  reg_test_util::Series series{still_series()};
};

} // namespace

TEST_F(OutlierDriversTest, DetectionFillsEachPositionAndFlagsOnAnyThreadCount)
{
  std::vector<DiffStatsVector> results;
  for (const char* nthr : {"--nthr=1", "--nthr=3", "--nthr=16"}) {
    Loaded l = load(series, {nthr});
    // Declared outside the block so that the statistics outlive the output capture.
    DiffStatsVector stats(0);
    {
      test_util::CoutCapture quiet;
      stats = DetectOutliers(*l.clo, ScanType::DWI, l.pmp, l.mask, *l.sm, *l.rm);
    }
    ASSERT_EQ(stats.NScan(), l.sm->NScans(ScanType::DWI));
    for (unsigned int s = 0; s < stats.NScan(); s++) {
      // The reference is made scan by scan, with Predict(s, false). The replacement tests pass
      // true instead, which predicts a scan from the other scans.
      const DiffStats d = DravelUtils::GetSliceWiseStats(*l.clo, ScanType::DWI, l.pmp->Predict(s, false),
                                                         l.sm->GetSuscHzOffResField(s, ScanType::DWI), l.mask,
                                                         *l.sm, s, 0, 0);
      for (unsigned int z = 0; z < stats.NSlice(); z++) {
        // Compared exactly, without tolerance: results stored at another scan's position, or
        // altered by the way threads share the work, would fail here.
        EXPECT_EQ(stats.MeanDiff(s, z), d.MeanDifference(static_cast<int>(z))) << nthr << " " << s << " " << z;
        EXPECT_EQ(stats.NVox(s, z), d.NVox(static_cast<int>(z))) << nthr << " " << s << " " << z;
      }
    }
    // Besides finding the dropped slice, this demands that no other scan is flagged, so a
    // threshold that is too eager fails as well.
    for (unsigned int s = 0; s < stats.NScan(); s++)
      EXPECT_EQ(l.rm->OutliersInScan(s), s == 3 ? std::vector<unsigned int>{2} : std::vector<unsigned int>{}) << s;
    results.push_back(stats);
  }
  // The mean squares have no reference above, so the runs are compared with one another, the
  // single-thread run at index 0 serving as the base.
  for (size_t i = 1; i < results.size(); i++)
    for (unsigned int s = 0; s < results[0].NScan(); s++)
      for (unsigned int z = 0; z < results[0].NSlice(); z++)
        EXPECT_EQ(results[0].MeanSqrDiff(s, z), results[i].MeanSqrDiff(s, z)) << i;
}

TEST_F(OutlierDriversTest, DebugFileWrittenAfterTheUpdateOnlyWithDebugLevel)
{
  // The expected name carries the scan type and the iteration padded to two digits, so 0 gives _00
  // and 12 gives _12. A null name marks the case where debug level 0 must leave the directory
  // empty.
  const struct { ScanType st; unsigned int iter, dl; const char* name; } cases[] = {
    {ScanType::DWI, 0, 0, nullptr},
    {ScanType::DWI, 0, 1, "DRAVEL_DEBUG_DWI_repol_info_00.mat"},
    {ScanType::b0, 12, 3, "DRAVEL_DEBUG_b0_repol_info_12.mat"},
  };
  for (const auto& c : cases) {
    Loaded l = load(series, {}, c.st);
    test_util::ScratchDir cwd("dravel_det_dbg_");
    {
      // The debug file names have no directory part, so detection has to run with the scratch
      // directory as the working directory.
      InDirectory in(cwd.path());
      test_util::CoutCapture quiet;
      DetectOutliers(*l.clo, c.st, l.pmp, l.mask, *l.sm, c.iter, c.dl, *l.rm);
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(cwd.path())) names.push_back(e.path().filename().string());
    if (!c.name) {
      EXPECT_TRUE(names.empty());
      continue;
    }
    // Only the repol file (a level of 3 also writes the difference images of the
    // debug volumes, whose names are the statistics' own).
    ASSERT_TRUE(std::filesystem::exists(cwd.file(c.name))) << c.name;
    // Writes the manager's present state, flags included, as the reference. Equal bytes mean that
    // DetectOutliers wrote its own file once the flags were in place.
    l.rm->WriteDebugInfo(cwd.file("after_update.mat"), l.sm->GetDwi2GlobalIndexMapping(), l.sm->NScans(ScanType::Any));
    EXPECT_EQ(test_util::read_file(cwd.file(c.name)), test_util::read_file(cwd.file("after_update.mat")));
  }
  // The DWI file reflects the flags: the same manager before any update writes another.
  Loaded l = load(series, {});
  test_util::ScratchDir cwd("dravel_det_dbg_");
  // Must come before DetectOutliers. If this file equalled the one written during detection, the
  // byte comparison above could not tell a dump made before the update from one made after it.
  l.rm->WriteDebugInfo(cwd.file("before.mat"), l.sm->GetDwi2GlobalIndexMapping(), l.sm->NScans(ScanType::Any));
  {
    InDirectory in(cwd.path());
    test_util::CoutCapture quiet;
    DetectOutliers(*l.clo, ScanType::DWI, l.pmp, l.mask, *l.sm, 0, 1, *l.rm);
  }
  EXPECT_NE(test_util::read_file(cwd.file("before.mat")),
            test_util::read_file(cwd.file("DRAVEL_DEBUG_DWI_repol_info_00.mat")));
}

TEST_F(OutlierDriversTest, ReplacementWritesThePredictionIntoFlaggedSlicesOnly)
{
  for (const char* nthr : {"--nthr=1", "--nthr=4"}) {
    Loaded l = load(series, {nthr});
    {
      test_util::CoutCapture quiet;
      DetectOutliers(*l.clo, ScanType::DWI, l.pmp, l.mask, *l.sm, *l.rm);
    }
    ASSERT_EQ(l.rm->OutliersInScan(3), std::vector<unsigned int>{2});
    const unsigned int n = l.sm->NScans(ScanType::DWI);
    std::vector<PELVAR::volume<float>> before;
    // The images are kept before ReplaceOutliers changes the manager's scans in place; they show
    // afterwards which voxels were altered.
    for (unsigned int s = 0; s < n; s++) before.push_back(l.sm->Scan(s, ScanType::DWI).GetIma());
    // What replacing slice 2 of scan 3 by its prediction from the other scans gives.
    ECScan expected = l.sm->Scan(3, ScanType::DWI);
    // Worked out on a copy and ahead of ReplaceOutliers, because after that call the manager's
    // scan 3 no longer holds the measured slice.
    expected.SetAsOutliers(l.pmp->Predict(3, true), l.sm->GetSuscHzOffResField(3, ScanType::DWI), l.mask, {2});
    {
      test_util::CoutCapture quiet;
      // The false leaves out the added noise, so the result can be compared voxel by voxel with
      // the expected scan.
      ReplaceOutliers(*l.clo, ScanType::DWI, l.pmp, l.mask, *l.rm, false, *l.sm);
    }
    for (unsigned int s = 0; s < n; s++) {
      if (s == 3) continue;
      EXPECT_TRUE(same_voxels(l.sm->Scan(s, ScanType::DWI).GetIma(), before[s])) << nthr << " " << s;
      EXPECT_FALSE(l.sm->Scan(s, ScanType::DWI).HasOutliers()) << nthr << " " << s;
    }
    const PELVAR::volume<float>& got = l.sm->Scan(3, ScanType::DWI).GetIma();
    EXPECT_TRUE(same_voxels(got, expected.GetIma())) << nthr;
    EXPECT_TRUE(l.sm->Scan(3, ScanType::DWI).HasOutliers());
    unsigned int changed_elsewhere = 0, changed_in_slice = 0;
    for (int64_t z = 0; z < got.zsize(); z++)
      for (int64_t y = 0; y < got.ysize(); y++)
        for (int64_t x = 0; x < got.xsize(); x++) {
          // A comparison with NaN is false, so a voxel that is NaN on either side counts as
          // changed.
          const bool differs = !(got(x, y, z) == before[3](x, y, z));
          if (z == 2) changed_in_slice += differs;
          else changed_elsewhere += differs;
        }
    EXPECT_EQ(changed_elsewhere, 0u) << nthr;
    // Guards against a run in which hardly anything was replaced. The flag set by the manager
    // would not show that.
    EXPECT_GT(changed_in_slice, 300u) << nthr;
  }
}

TEST_F(OutlierDriversTest, AddedNoiseHasTheMissingStandardDeviation)
{
  // Fixed hyperparameters with a short correlation range: the prediction variance is
  // then near the signal variance and comparable to the error variance, so that the
  // subtracted sqrt(vp) matters.
  Loaded l = load(series, {"--hypar=4.6,-3,4.6"});
  {
    test_util::CoutCapture quiet;
    DetectOutliers(*l.clo, ScanType::DWI, l.pmp, l.mask, *l.sm, *l.rm);
  }
  ASSERT_EQ(l.rm->OutliersInScan(3), std::vector<unsigned int>{2});
  // The replacement without noise, made before ReplaceOutliers runs, so that subtracting it later
  // leaves the noise alone.
  ECScan plain = l.sm->Scan(3, ScanType::DWI);
  plain.SetAsOutliers(l.pmp->Predict(3, true), l.sm->GetSuscHzOffResField(3, ScanType::DWI), l.mask, {2});
  const double vp = l.pmp->PredictionVariance(3, true), ve = l.pmp->ErrorVariance(3);
  // The noise makes up the gap between two standard deviations, not variances. With vp = 9 and ve
  // = 16 it is 5 - 3 = 2, whereas sqrt(ve) would be 4.
  const double want = std::sqrt(vp + ve) - std::sqrt(vp);
  // Keeps the test able to tell the formulas apart. At vp = 0.3 ve the wanted value is about 0.59
  // sqrt(ve), far enough from sqrt(ve) for the 15% tolerance below to separate them.
  ASSERT_GT(vp, 0.3 * ve);
  ASSERT_GT(want, 0.05);
  {
    test_util::CoutCapture quiet;
    ReplaceOutliers(*l.clo, ScanType::DWI, l.pmp, l.mask, *l.rm, true, *l.sm);
  }
  const PELVAR::volume<float>& noisy = l.sm->Scan(3, ScanType::DWI).GetIma();
  double s1 = 0.0, s2 = 0.0;
  unsigned int nv = 0;
  for (int64_t y = 0; y < noisy.ysize(); y++)
    for (int64_t x = 0; x < noisy.xsize(); x++) {
      const double d = static_cast<double>(noisy(x, y, 2)) - static_cast<double>(plain.GetIma()(x, y, 2));
      s1 += d;
      s2 += d * d;
      nv++;
    }
  // The spread comes from the two running sums, as the root of the mean square less the squared
  // mean, taken over the whole slice without regard to the mask.
  const double mean = s1 / nv, sd = std::sqrt(s2 / nv - mean * mean);
  EXPECT_NEAR(sd, want, 0.15 * want) << "vp " << vp << " ve " << ve;
  // Four standard errors of the mean: with want = 1 and 400 voxels the mean may lie up to 0.2 from
  // zero.
  EXPECT_NEAR(mean, 0.0, 4.0 * want / std::sqrt(static_cast<double>(nv)));
  // Only the flagged slice gets noise.
  for (int64_t x = 0; x < noisy.xsize(); x++) EXPECT_EQ(noisy(x, 5, 1), plain.GetIma()(x, 5, 1));
}
