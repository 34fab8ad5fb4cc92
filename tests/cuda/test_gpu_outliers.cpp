// Outlier detection and replacement on the device: slice statistics as the host's,
// the voxels left out of them, the acquired data compared, the debug files by level,
// the replacement of flagged slices only (clean scans not predicted), and the noise of
// replacements (its spread and its independence between scans).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "cuda/DravelGpuUtils.h"
#include "cuda/DravelInternalGpuUtils.h"
#include "dravel.h"
#include "hipcpu_test_fixture.h"
#include "registration_test_util.h"

using namespace DRAVEL;
using Vol = PELVAR::volume<float>;

namespace {

const ScanType DWI = ScanType::DWI;

// A predictor that hands out fixed images: the scan's own signal with its planted drop
// undone, plus independent noise, so that the planted slice stands out. It records
// what it is asked to predict and reports chosen variances.
class FixedPredictor : public DWIPredictionMaker
{
public:
  FixedPredictor(const ECScanManager& sm, const std::vector<std::pair<unsigned int, int>>& drops, float drop,
                 double vp, double ve)
    : _vp(vp), _ve(ve)
  {
    std::mt19937 gen(11);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (unsigned int s = 0; s < sm.NScans(DWI); s++) {
      Vol p = sm.Scan(s, DWI).GetIma();
      for (int64_t z = 0; z < p.zsize(); z++)
        for (int64_t y = 0; y < p.ysize(); y++)
          for (int64_t x = 0; x < p.xsize(); x++) {
            for (const auto& d : drops)
              if (d.first == sm.GetGlobalIndex(s, DWI) && d.second == z) p(x, y, z) /= drop;
            p(x, y, z) += nd(gen);
          }
      _pred.push_back(p);
    }
  }
  Vol Predict(unsigned int i, bool) const override { return _pred.at(i); }
  Vol Predict(unsigned int i, bool exclude) override
  {
    (exclude ? excluded : included).insert(i);
    return _pred.at(i);
  }
  Vol PredictCPU(unsigned int i, bool) override { return _pred.at(i); }
  std::vector<Vol> Predict(const std::vector<unsigned int>& idx, bool) override
  {
    std::vector<Vol> out;
    for (unsigned int i : idx) {
      listed.insert(i);
      out.push_back(_pred.at(i));
    }
    return out;
  }
  Vol InputData(unsigned int i) const override { return _pred.at(i); }
  std::vector<Vol> InputData(const std::vector<unsigned int>& idx) const override
  {
    std::vector<Vol> out;
    for (unsigned int i : idx) out.push_back(_pred.at(i));
    return out;
  }
  double PredictionVariance(unsigned int, bool) override { return _vp; }
  double ErrorVariance(unsigned int) const override { return _ve; }
  bool IsPopulated() const override { return true; }
  bool IsValid() const override { return true; }
  void SetNoOfScans(unsigned int) override {}
  void SetScan(const Vol&, const DiffPara&, unsigned int, unsigned int) override {}
  void SetScan(const Vol&, const DiffPara&, unsigned int) override {}
  unsigned int NoOfHyperPar() const override { return 0; }
  std::vector<double> GetHyperPar() const override { return {}; }
  void EvaluateModel(const Vol&, bool) override {}
  void EvaluateModel(const Vol&, float, bool) override {}
  void WriteImageData(const std::string&) const override {}
  void WriteMetaData(const std::string&) const override {}
  void Write(const std::string&) const override {}

  std::set<unsigned int> included, excluded, listed;

private:
  std::vector<Vol> _pred;
  double _vp, _ve;
};

// Ten diffusion-weighted volumes of 20 x 20 x 6; drops at global volumes 4 and 8
// (diffusion positions 3 and 6), slice 2.
reg_test_util::SeriesSpec series_spec()
{
  reg_test_util::SeriesSpec s;
  s.bvals = reg_test_util::standard_bvals(10);
  s.aniso = 0.1e-3;
  s.noise = 1.0f;
  s.drops = {{4, 2}, {8, 2}};
  s.drop = 0.6f;
  return s;
}

struct Trial
{
  std::unique_ptr<DravelCommandLineOptions> clo;
  std::unique_ptr<ECScanManager> sm;
  std::shared_ptr<FixedPredictor> pmp;
  Vol pmask;
  std::unique_ptr<ReplacementManager> rm;
};

// The scans moved by the given movement parameters (mm, radians), one row per scan.
Trial make_trial(const reg_test_util::Series& series, const std::vector<std::string>& extra,
             const std::vector<std::vector<double>>& moves = {}, double vp = 4.0, double ve = 5.0)
{
  Trial r;
  r.clo = reg_test_util::options(series.args(extra));
  r.sm = reg_test_util::manager(*r.clo);
  for (size_t s = 0; s < moves.size(); s++) {
    NEWMAT::ColumnVector p(6);
    for (int i = 0; i < 6; i++) p(i + 1) = moves[s][static_cast<size_t>(i)];
    r.sm->Scan(static_cast<unsigned int>(s), DWI).SetParams(p, ParametersType::Movement);
  }
  r.pmp = std::make_shared<FixedPredictor>(*r.sm, series.spec().drops, series.spec().drop, vp, ve);
  r.pmask = r.sm->Scan(0, DWI).GetIma();
  DravelUtils::SetTrilinearInterp(r.pmask);
  r.pmask = 1.0f;
  r.rm = std::make_unique<ReplacementManager>(r.sm->NScans(DWI), static_cast<unsigned int>(r.pmask.zsize()),
                                              r.clo->OLDef(), r.clo->OLErrorType(), r.clo->OLType(),
                                              r.clo->MultiBand());
  return r;
}

DiffStatsVector detect(Trial& r)
{
  test_util::CoutCapture quiet;
  return DravelGpuUtils::DetectOutliers(*r.clo, DWI, r.pmp, r.pmask, *r.sm, *r.rm);
}

// Moves of a few tenths of a voxel and degrees, and one large enough to push slices
// out of the grid. None puts a sample exactly on the grid's edge, where the device
// counts a sample as outside (only points strictly inside are valid) and the host as
// inside.
const std::vector<std::vector<double>> kMoves = {
  {0.3, -0.2, 0.1, 0.01, 0.0, -0.02}, {0.15, 0.35, -0.25, 0.0, 0.01, 0.0}, {-0.4, 0.5, 0.3, 0.0, 0.02, 0.0},
  {0.2, 0.1, -0.3, 0.0, 0.0, 0.03},   {0.3, -0.3, 3.3, 0, 0, 0},             {0.1, 0.3, 0.2, 0.02, -0.01, 0.0},
  {-0.2, 0.25, 0.15, 0.0, 0.0, 0.01}, {0.35, -0.15, -0.2, -0.01, 0.0, 0.0},  {-0.1, -0.3, 0.25, 0.0, 0.015, 0.0},
  {0.25, 0.2, 0.3, 0.01, 0.01, 0.0},
};

class GpuOutliers : public test_util::StandInTest
{
protected:
  reg_test_util::Series series{series_spec()};
};

} // namespace

TEST_F(GpuOutliers, StatisticsAndFlagsMatchTheHostOnOneAndEightPoolThreads)
{
  std::vector<DiffStatsVector> got;
  for (unsigned int pool : {1u, 8u}) {
    hipcpu::testing::SetPoolThreads(pool);
    Trial r = make_trial(series, {}, kMoves);
    got.push_back(detect(r));
    const DiffStatsVector& dsv = got.back();
    ASSERT_EQ(dsv.NScan(), r.sm->NScans(DWI));
    // The whole type was predicted in batches, nothing one scan at a time.
    EXPECT_EQ(r.pmp->listed.size(), r.sm->NScans(DWI));
    EXPECT_TRUE(r.pmp->included.empty() && r.pmp->excluded.empty());
    DiffStatsVector host(r.sm->NScans(DWI));
    for (unsigned int s = 0; s < dsv.NScan(); s++) {
      host[s] = DravelUtils::GetSliceWiseStats(*r.clo, DWI, r.pmp->Predict(s, false),
                                               r.sm->GetSuscHzOffResField(s, DWI), r.pmask, *r.sm, s, 0, 0);
      for (unsigned int z = 0; z < dsv.NSlice(); z++) {
        const double md = host.MeanDiff(s, z), msd = host.MeanSqrDiff(s, z);
        EXPECT_NEAR(dsv.MeanDiff(s, z), md, 1e-4 * std::max(1.0, std::fabs(md))) << s << " " << z;
        EXPECT_NEAR(dsv.MeanSqrDiff(s, z), msd, 1e-4 * std::max(1.0, msd)) << s << " " << z;
        EXPECT_EQ(dsv.NVox(s, z), host.NVox(s, z)) << s << " " << z;
      }
    }
    // The scan moved 3 mm along z loses the voxels that sample outside the grid.
    EXPECT_LT(dsv.NVox(4, 0), dsv.NVox(1, 0));
    ReplacementManager hrm(r.sm->NScans(DWI), static_cast<unsigned int>(r.pmask.zsize()), r.clo->OLDef(),
                           r.clo->OLErrorType(), r.clo->OLType(), r.clo->MultiBand());
    hrm.Update(host);
    for (unsigned int s = 0; s < dsv.NScan(); s++) {
      EXPECT_EQ(r.rm->OutliersInScan(s), hrm.OutliersInScan(s)) << s;
      const bool planted = s == 3 || s == 6;
      EXPECT_EQ(r.rm->OutliersInScan(s), planted ? std::vector<unsigned int>{2} : std::vector<unsigned int>{}) << s;
    }
  }
  for (unsigned int s = 0; s < got[0].NScan(); s++)
    for (unsigned int z = 0; z < got[0].NSlice(); z++) {
      EXPECT_EQ(got[0].MeanDiff(s, z), got[1].MeanDiff(s, z));
      EXPECT_EQ(got[0].MeanSqrDiff(s, z), got[1].MeanSqrDiff(s, z));
    }
}

TEST_F(GpuOutliers, VoxelsLeftOutOfTheStatistics)
{
  // Unmoved scans: each scan voxel samples its own model voxel, so the kept voxels can
  // be counted by hand. A sample exactly on the grid's edge is not strictly inside, so
  // only the inner 18 x 18 voxels of the inner slices can count.
  struct Case { const char* what; std::vector<std::string> opts; float edge; unsigned int nvox; };
  const std::vector<Case> cases = {
    {"mask at 0.99 for x below 10", {}, 0.99f, 9 * 18},
    {"mask just above 0.99", {}, 0.991f, 18 * 18},
    {"Jacobian 1 not below a limit of 1", {"--ol_jacut=1"}, 1.0f, 0},
    {"Jacobian 1 below a limit just above 1", {"--ol_jacut=1.0001"}, 1.0f, 18 * 18},
  };
  for (const Case& c : cases) {
    Trial r = make_trial(series, c.opts);
    for (int64_t z = 0; z < r.pmask.zsize(); z++)
      for (int64_t y = 0; y < r.pmask.ysize(); y++)
        for (int64_t x = 0; x < 10; x++) r.pmask(x, y, z) = c.edge;
    const DiffStatsVector dsv = detect(r);
    for (unsigned int z = 0; z < dsv.NSlice(); z++) {
      const bool edge_slice = z == 0 || z + 1 == dsv.NSlice();
      EXPECT_EQ(dsv.NVox(2, z), edge_slice ? 0u : c.nvox) << c.what << " slice " << z;
    }
  }
}

TEST_F(GpuOutliers, DetectionComparesWithTheAcquiredDataInReplacedSlices)
{
  Trial r = make_trial(series, {}, kMoves);
  const DiffStatsVector first = detect(r);
  // Slice 2 of diffusion scan 3 replaced by something else entirely.
  Vol rep = r.sm->Scan(3, DWI).GetIma();
  rep = 1000.0f;
  Vol ones = rep;
  ones = 1.0f;
  r.sm->Scan(3, DWI).SetAsOutliers(rep, ones, {2});
  ASSERT_TRUE(r.sm->Scan(3, DWI).HasOutliers());
  const DiffStatsVector again = detect(r);
  for (unsigned int z = 0; z < first.NSlice(); z++) {
    EXPECT_EQ(again.MeanDiff(3, z), first.MeanDiff(3, z)) << z;
    EXPECT_EQ(again.MeanSqrDiff(3, z), first.MeanSqrDiff(3, z)) << z;
  }
}

TEST_F(GpuOutliers, DebugFilesByLevel)
{
  // Diffusion scan 3 is volume 4 of the series.
  const std::string json = "DRAVEL_DEBUG_GPU_DWI_repol_info_07.json";
  const std::string diff = "DRAVEL_DEBUG_GPU_DWI_repol_diff_07_0004.nii.gz";
  struct Case { int level; bool six_args; std::set<std::string> files; };
  const std::vector<Case> cases = {
    {3, true, {}}, {0, false, {}}, {1, false, {json}}, {2, false, {json}}, {3, false, {json, diff}},
  };
  for (const Case& c : cases) {
    Trial r = make_trial(series, {"--debug=3", "--dbgindx=4"});
    test_util::ScratchDir cwd("dravel_gpu_ol_dbg_");
    {
      reg_test_util::InDirectory in(cwd.path());
      test_util::CoutCapture quiet;
      if (c.six_args) DravelGpuUtils::DetectOutliers(*r.clo, DWI, r.pmp, r.pmask, *r.sm, *r.rm);
      else DravelGpuUtils::DetectOutliers(*r.clo, DWI, r.pmp, r.pmask, *r.sm, 7, c.level, *r.rm);
    }
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(cwd.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, c.files) << "level " << c.level << (c.six_args ? " (six arguments)" : "");
    if (names.count(json)) {
      // Written after the manager's update.
      r.rm->WriteDebugInfo(cwd.file("after.json"), r.sm->GetDwi2GlobalIndexMapping(), r.sm->NScans(ScanType::Any));
      EXPECT_EQ(test_util::read_file(cwd.file(json)), test_util::read_file(cwd.file("after.json")));
    }
  }
}

TEST_F(GpuOutliers, MismatchedStatisticsVectorIsRefused)
{
  Trial r = make_trial(series, {});
  DiffStatsVector dsv(r.sm->NScans(DWI) - 1);
  test_util::CoutCapture printed;
  const std::string outer = test_util::message_of(
    [&] { DravelInternalGpuUtils::detect_outliers(*r.clo, DWI, r.pmp, r.pmask, *r.sm, 0, 0, *r.rm, dsv); });
  const std::vector<std::string> lines = printed.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "DRAVEL::DravelInternalGpuUtils::detect_outliers: dsv<->sm mismatch");
  EXPECT_NE(outer.find("DravelInternalGpuUtils.cpp:::  static void DRAVEL::DravelInternalGpuUtils::detect_outliers("),
            std::string::npos) << outer;
}

TEST_F(GpuOutliers, ReplacementWritesThePredictionIntoFlaggedSlicesOfFlaggedScansOnly)
{
  std::vector<Vol> replaced;
  for (unsigned int pool : {1u, 8u}) {
    hipcpu::testing::SetPoolThreads(pool);
    Trial r = make_trial(series, {}, kMoves);
    detect(r);
    ASSERT_EQ(r.rm->OutliersInScan(3), std::vector<unsigned int>{2});
    const unsigned int n = r.sm->NScans(DWI);
    std::vector<Vol> before;
    for (unsigned int s = 0; s < n; s++) before.push_back(r.sm->Scan(s, DWI).GetIma());
    // The host's replacement of the same slices by the same prediction.
    ECScan expected = r.sm->Scan(3, DWI);
    expected.SetAsOutliers(r.pmp->Predict(3, true), r.sm->GetSuscHzOffResField(3, DWI), r.pmask, {2});
    r.pmp->excluded.clear();
    {
      test_util::CoutCapture quiet;
      DravelGpuUtils::ReplaceOutliers(*r.clo, DWI, r.pmp, r.pmask, *r.rm, false, *r.sm);
    }
    EXPECT_EQ(r.pmp->excluded, (std::set<unsigned int>{3, 6}));
    EXPECT_TRUE(r.pmp->included.empty());
    for (unsigned int s = 0; s < n; s++) {
      if (s == 3 || s == 6) continue;
      EXPECT_TRUE(reg_test_util::same_voxels(r.sm->Scan(s, DWI).GetIma(), before[s])) << s;
      EXPECT_FALSE(r.sm->Scan(s, DWI).HasOutliers()) << s;
    }
    const Vol& got = r.sm->Scan(3, DWI).GetIma();
    const Vol& want = expected.GetIma();
    const float scale = before[3].max();
    unsigned int changed = 0;
    for (int64_t z = 0; z < got.zsize(); z++)
      for (int64_t y = 0; y < got.ysize(); y++)
        for (int64_t x = 0; x < got.xsize(); x++) {
          if (z != 2) ASSERT_EQ(got(x, y, z), before[3](x, y, z)) << x << "," << y << "," << z;
          else {
            EXPECT_NEAR(got(x, y, z), want(x, y, z), 1e-4f * scale) << x << "," << y;
            changed += got(x, y, z) != before[3](x, y, z);
          }
        }
    EXPECT_GT(changed, 300u);
    replaced.push_back(got);
  }
  EXPECT_TRUE(reg_test_util::same_voxels(replaced[0], replaced[1]));
}

TEST_F(GpuOutliers, ReplacementNoiseHasTheMissingSpreadAndDiffersBetweenScans)
{
  // vp 4 and ve 5: sd sqrt(9) - sqrt(4) = 1.
  Trial plain = make_trial(series, {}, {}, 4.0, 5.0), noisy = make_trial(series, {}, {}, 4.0, 5.0);
  detect(plain);
  detect(noisy);
  {
    test_util::CoutCapture quiet;
    DravelGpuUtils::ReplaceOutliers(*plain.clo, DWI, plain.pmp, plain.pmask, *plain.rm, false, *plain.sm);
    DravelGpuUtils::ReplaceOutliers(*noisy.clo, DWI, noisy.pmp, noisy.pmask, *noisy.rm, true, *noisy.sm);
  }
  std::vector<std::vector<double>> noise(2);
  const unsigned int scans[2] = {3, 6};
  for (int k = 0; k < 2; k++) {
    const Vol& a = noisy.sm->Scan(scans[k], DWI).GetIma();
    const Vol& b = plain.sm->Scan(scans[k], DWI).GetIma();
    for (int64_t y = 0; y < a.ysize(); y++)
      for (int64_t x = 0; x < a.xsize(); x++) noise[k].push_back(double(a(x, y, 2)) - double(b(x, y, 2)));
    // Only the flagged slice is touched.
    for (int64_t x = 0; x < a.xsize(); x++) EXPECT_EQ(a(x, 5, 1), b(x, 5, 1));
  }
  double m[2] = {0, 0}, v[2] = {0, 0}, c = 0.0;
  const double n = static_cast<double>(noise[0].size());
  for (int k = 0; k < 2; k++) {
    for (double d : noise[k]) m[k] += d / n;
    for (double d : noise[k]) v[k] += (d - m[k]) * (d - m[k]) / n;
    EXPECT_NEAR(std::sqrt(v[k]), 1.0, 0.15) << "scan " << scans[k];
    EXPECT_NEAR(m[k], 0.0, 0.2) << "scan " << scans[k];
  }
  for (size_t i = 0; i < noise[0].size(); i++) c += (noise[0][i] - m[0]) * (noise[1][i] - m[1]) / n;
  // 400 voxels: an independent pair correlates by about 0.05.
  EXPECT_LT(std::fabs(c / std::sqrt(v[0] * v[1])), 0.2);
}
