// Predictor loading: which estimator, covariance matrix and predictor the settings
// choose (checked against a predictor built and loaded by hand from those classes),
// the common mask as the product of every scan's valid-voxel mask, the same result on
// any number of threads, and the debug dump of the covariance data.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DiffusionGP.h"
#include "DravelUtils.h"
#include "HyParEstimator.h"
#include "KMatrix.h"
#include "b0Predictor.h"
#include "dravel.h"
#include "registration_test_util.h"

using namespace DRAVEL;
using reg_test_util::InDirectory;
using reg_test_util::same_voxels;

namespace {

// Keeps the defaults of SeriesSpec apart from the b-values. The tests below address diffusion
// scans up to index 7 and ask the b0 predictor for scan 1, and one relies on index 99 being out of
// range, so a change of series length has to respect those numbers.
reg_test_util::SeriesSpec small_series()
{
  reg_test_util::SeriesSpec s;
  s.bvals = reg_test_util::standard_bvals(10);
  return s;
}

// The predictor of st built from the given parts and loaded as the loader does.
std::shared_ptr<DWIPredictionMaker> load_by_hand(std::shared_ptr<DWIPredictionMaker> pmp,
                                                 const DravelCommandLineOptions& clo, const ECScanManager& sm,
                                                 ScanType st, float fwhm)
{
  // The number of scans is set before the loop, which then fills the places 0 to NScans - 1 by
  // index.
  pmp->SetNoOfScans(sm.NScans(st));
  PELVAR::volume<float> mask = sm.Scan(0, st).GetIma();
  // The copy of scan 0 supplies only the grid. Ones are the neutral start for the product built up
  // in the loop.
  mask = 1.0f;
  for (unsigned int s = 0; s < sm.NScans(st); s++) {
    // m also starts as a copy for its grid and is reset to ones. GetUnwarpedScan then writes the
    // valid-voxel mask into it, so the multiplication into mask has to come after the SetScan
    // call.
    PELVAR::volume<float> m = sm.Scan(s, st).GetIma();
    DravelUtils::SetTrilinearInterp(m);
    m = 1.0f;
    pmp->SetScan(sm.GetUnwarpedScan(s, m, st), sm.Scan(s, st).GetDiffPara(clo.RotateBVecsDuringEstimation()), s);
    mask *= m;
  }
  test_util::CoutCapture quiet;
  // The model is evaluated only once the loop is done, because its mask is the manager's own mask
  // times the product over the scans of this type.
  pmp->EvaluateModel(sm.Mask() * mask, fwhm, false);
  return pmp;
}

// None marks the b0 rows of the case table, where no estimator or covariance matrix is built by
// hand.
enum class Est { None, Fixed, CC, MML, CV, GPP };
enum class Cov { None, Spherical, Exponential, NewSpherical };

// MML, CV and GPP share one estimator class and differ only in the cost function handed to it. The
// voxel count and InitRand come from the same options object the loader reads, which the exact
// comparison of hyperparameters depends on.
std::shared_ptr<HyParEstimator> make_estimator(Est e, const DravelCommandLineOptions& clo)
{
  switch (e) {
  case Est::Fixed: return std::make_shared<FixedValueHyParEstimator>(clo.HyperParValues());
  case Est::CC: return std::make_shared<CheapAndCheerfulHyParEstimator>(clo.NVoxHp(), clo.InitRand());
  case Est::MML:
    return std::make_shared<FullMontyHyParEstimator>(std::make_shared<MMLHyParCF>(), clo.HyParFudgeFactor(),
                                                     clo.NVoxHp(), clo.InitRand(), false);
  case Est::CV:
    return std::make_shared<FullMontyHyParEstimator>(std::make_shared<CVHyParCF>(), clo.HyParFudgeFactor(),
                                                     clo.NVoxHp(), clo.InitRand(), false);
  case Est::GPP:
    return std::make_shared<FullMontyHyParEstimator>(std::make_shared<GPPHyParCF>(), clo.HyParFudgeFactor(),
                                                     clo.NVoxHp(), clo.InitRand(), false);
  default: return nullptr;
  }
}

// Builds the covariance matrix a case expects. dcsh is passed through from the options, so the
// matrix made by hand follows the same shelling setting as the run.
std::shared_ptr<KMatrix> make_kmatrix(Cov c, bool dcsh)
{
  switch (c) {
  case Cov::Spherical: return std::make_shared<SphericalKMatrix>(dcsh);
  case Cov::Exponential: return std::make_shared<ExponentialKMatrix>(dcsh);
  case Cov::NewSpherical: return std::make_shared<NewSphericalKMatrix>(dcsh);
  default: return nullptr;
  }
}

// GoogleTest constructs a new fixture for each test, so every test works on its own series.
class LoadPredictionMakerTest : public ::testing::Test
{
protected:
  reg_test_util::Series series{small_series()};
};

} // namespace

TEST_F(LoadPredictionMakerTest, SettingsChooseEstimatorCovarianceAndPredictor)
{
  // Hyperparameters for the fixed-value case: those the quick estimate finds.
  std::string hypar;
  {
    auto clo = reg_test_util::options(series.args({"--hpcf=CC", "--nvoxhp=200", "--initrand"}));
    auto sm = reg_test_util::manager(*clo);
    PELVAR::volume<float> mask;
    test_util::CoutCapture quiet;
    // The hyperparameters are copied into a local vector because the returned predictor is held
    // only by a temporary that ends with this statement.
    const std::vector<double> hp = LoadPredictionMaker(*clo, ScanType::DWI, *sm, 0, 0.0f, mask)->GetHyperPar();
    // Joins the values with commas, so 1.5 and 2.25 become "1.500000,2.250000". std::to_string
    // keeps six decimals, which is why the fixed case is later compared with the parsed options
    // and not with hp.
    for (size_t i = 0; i < hp.size(); i++) hypar += (i ? "," : "") + std::to_string(hp[i]);
  }
  // The fifth row gives both a cost function and values, and expects the values to win. The b0
  // rows carry covariance or hyperparameter settings too, and expect a b0Predictor all the same.
  const struct
  {
    ScanType st;
    std::vector<std::string> opts;
    Est est;
    Cov cov;
  } cases[] = {
    {ScanType::DWI, {"--hpcf=CC", "--covfunc=spheri"}, Est::CC, Cov::NewSpherical},
    {ScanType::DWI, {"--hpcf=MML", "--covfunc=expo"}, Est::MML, Cov::Exponential},
    {ScanType::DWI, {"--hpcf=CV", "--covfunc=old"}, Est::CV, Cov::Spherical},
    {ScanType::DWI, {"--hpcf=GPP", "--covfunc=spheri"}, Est::GPP, Cov::NewSpherical},
    {ScanType::DWI, {"--hpcf=MML", "--covfunc=old", "--hypar=" + hypar}, Est::Fixed, Cov::Spherical},
    {ScanType::b0, {"--hpcf=CV", "--covfunc=expo"}, Est::None, Cov::None},
    {ScanType::b0, {"--hypar=" + hypar}, Est::None, Cov::None},
  };
  // Gathers one prediction of the same scan per diffusion row. The five rows give ten pairs for
  // the comparison at the end of the test.
  std::vector<PELVAR::volume<float>> dwi_predictions;
  for (const auto& c : cases) {
    std::string what;
    for (const std::string& o : c.opts) what += o + " ";
    std::vector<std::string> opts = c.opts;
    opts.push_back("--nvoxhp=200");
    opts.push_back("--initrand");
    auto clo = reg_test_util::options(series.args(opts));
    auto sm = reg_test_util::manager(*clo);
    PELVAR::volume<float> mask;
    std::shared_ptr<DWIPredictionMaker> pmp;
    {
      test_util::CoutCapture quiet;
      pmp = LoadPredictionMaker(*clo, c.st, *sm, 0, 0.0f, mask);
    }
    if (c.st == ScanType::b0) {
      // The cast yields null for a null pointer as well as for another class, so this one check
      // covers both, and being fatal it stops the test before pmp is used.
      ASSERT_NE(dynamic_cast<b0Predictor*>(pmp.get()), nullptr) << what;
      auto by_hand = load_by_hand(std::make_shared<b0Predictor>(), *clo, *sm, c.st, 0.0f);
      EXPECT_TRUE(same_voxels(pmp->Predict(1, false), by_hand->Predict(1, false))) << what;
      // b0 rows end here, so the make functions are not called with None and the b0 predictions
      // stay out of the pairwise comparison.
      continue;
    }
    ASSERT_NE(dynamic_cast<DiffusionGP*>(pmp.get()), nullptr) << what;
    auto by_hand = load_by_hand(std::make_shared<DiffusionGP>(make_kmatrix(c.cov, clo->DontCheckShelling()),
                                                              make_estimator(c.est, *clo)),
                                *clo, *sm, c.st, 0.0f);
    // The vectors are compared exactly, with no tolerance: both predictors have to arrive at the
    // same doubles from the same scans and options.
    EXPECT_EQ(pmp->GetHyperPar(), by_hand->GetHyperPar()) << what;
    EXPECT_TRUE(same_voxels(pmp->Predict(3, false), by_hand->Predict(3, false))) << what;
    if (c.est == Est::Fixed) {
      const NEWMAT::ColumnVector given = clo->HyperParValues();
      ASSERT_EQ(pmp->GetHyperPar().size(), static_cast<size_t>(given.Nrows()));
      // NEWMAT vectors count from 1 and std::vector from 0, so given(1) is matched with element 0.
      // The size check above keeps the index in range.
      for (int i = 1; i <= given.Nrows(); i++) EXPECT_EQ(pmp->GetHyperPar()[static_cast<size_t>(i - 1)], given(i));
    }
    dwi_predictions.push_back(pmp->Predict(3, false));
  }
  // The cases differ: a loader that ignored a setting would make two of them equal.
  for (size_t i = 0; i < dwi_predictions.size(); i++)
    for (size_t j = i + 1; j < dwi_predictions.size(); j++)
      EXPECT_FALSE(same_voxels(dwi_predictions[i], dwi_predictions[j])) << i << " and " << j;
}

TEST_F(LoadPredictionMakerTest, RefusesScanTypeWithoutPredictor)
{
  auto clo = reg_test_util::options(series.args({"--hpcf=CC"}));
  auto sm = reg_test_util::manager(*clo);
  PELVAR::volume<float> mask;
  test_util::CoutCapture cap;
  const std::string msg = test_util::message_of([&]() { LoadPredictionMaker(*clo, ScanType::Any, *sm, 0, 0.0f, mask); });
  // The expected text spells out the whole parameter list, including the final bool that the call
  // leaves to its default. Changing the loader's signature means changing this string.
  EXPECT_EQ(msg, "DRAVEL::dravel.cpp:::  std::shared_ptr<DRAVEL::DWIPredictionMaker> DRAVEL::LoadPredictionMaker("
                 "const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, const DRAVEL::ECScanManager &, "
                 "unsigned int, float, PELVAR::volume<float> &, bool):  Exception thrown");
  // at(0) throws if nothing was printed, so a missing message fails the test instead of reading
  // past the end.
  EXPECT_EQ(cap.Lines().at(0), "DRAVEL::LoadPredictionMaker: Invalid scan type");
}

// The settings of a diffusion run name no squared-exponential covariance, so fMRI
// scans are refused before any scan is touched, fixed hyperparameters or not.
TEST_F(LoadPredictionMakerTest, FmriScansNeedTheSquaredExponentialCovariance)
{
  // The last option of each set is the one that tells them apart, which is why opts.back() labels
  // the failures.
  for (const std::vector<std::string>& opts : {std::vector<std::string>{"--hpcf=CC"},
                                               std::vector<std::string>{"--hpcf=MML", "--hypar=1,1,1"}}) {
    auto clo = reg_test_util::options(series.args(opts));
    auto sm = reg_test_util::manager(*clo);
    PELVAR::volume<float> mask;
    test_util::CoutCapture cap;
    EXPECT_THROW(LoadPredictionMaker(*clo, ScanType::fMRI, *sm, 0, 0.0f, mask), DravelException) << opts.back();
    // The exception type alone would not tell which check refused the scans. The first printed
    // line does.
    EXPECT_EQ(cap.Lines().at(0), "DRAVEL::LoadPredictionMaker: Unknown covariance function") << opts.back();
  }
}

TEST_F(LoadPredictionMakerTest, MaskIsProductOfValidMasksAndThreadsChangeNothing)
{
  std::vector<PELVAR::volume<float>> masks, preds;
  for (const char* nthr : {"--nthr=1", "--nthr=3", "--nthr=8"}) {
    auto clo = reg_test_util::options(series.args({"--hpcf=CC", "--nvoxhp=200", "--initrand", nthr}));
    // The manager is rebuilt for each thread count, so the two movements below are applied to
    // freshly made scans and not on top of an earlier run.
    auto sm = reg_test_util::manager(*clo);
    // Two scans moved far enough that parts of the grid fall outside them.
    for (const auto& m : std::vector<std::pair<unsigned int, std::array<double, 2>>>{{2, {{3.0, 0.0}}}, {7, {{0.0, -5.0}}}}) {
      // The whole movement vector is read, two entries are replaced and it is written back, which
      // leaves the other parameters as they were. Scan 2 gets 3 and 0, scan 7 gets 0 and -5.
      NEWMAT::ColumnVector p = sm->Scan(m.first, ScanType::DWI).GetParams(ParametersType::Movement);
      p(1) = m.second[0];
      p(2) = m.second[1];
      sm->Scan(m.first, ScanType::DWI).SetParams(p, ParametersType::Movement);
    }
    PELVAR::volume<float> mask;
    std::shared_ptr<DWIPredictionMaker> pmp;
    {
      test_util::CoutCapture quiet;
      pmp = LoadPredictionMaker(*clo, ScanType::DWI, *sm, 0, 0.0f, mask);
    }
    PELVAR::volume<float> product = sm->Scan(0, ScanType::DWI).GetIma();
    product = 1.0f;
    for (unsigned int s = 0; s < sm->NScans(ScanType::DWI); s++) {
      PELVAR::volume<float> m = sm->Scan(s, ScanType::DWI).GetIma();
      m = 1.0f;
      // Called for the mask it writes into m. The unwarped image it returns is not needed here.
      sm->GetUnwarpedScan(s, m, ScanType::DWI);
      product *= m;
    }
    EXPECT_TRUE(same_voxels(mask, product)) << nthr;
    EXPECT_LT(mask.sum(), 0.9 * static_cast<double>(mask.totalElements())) << nthr;  // the moved scans cut it
    // The lower bound keeps the equality above meaningful: a mask and a product that were both
    // empty would also agree.
    EXPECT_GT(mask.sum(), 0.3 * static_cast<double>(mask.totalElements())) << nthr;
    // The interpolation method is a property of the volume that a comparison of voxels does not
    // cover.
    EXPECT_EQ(mask.getinterpolationmethod(), PELVAR::trilinear);
    masks.push_back(mask);
    // Puts the predictions of one run into a single 4D volume, one scan per time point, so that a
    // whole run is compared in one call.
    PELVAR::volume<float> all(mask.xsize(), mask.ysize(), mask.zsize(), sm->NScans(ScanType::DWI));
    for (unsigned int s = 0; s < sm->NScans(ScanType::DWI); s++) all[static_cast<int>(s)] = pmp->Predict(s, false);
    preds.push_back(all);
  }
  // Comparing each run with the first is enough, since equality with run 0 makes the later runs
  // equal to each other.
  for (size_t i = 1; i < masks.size(); i++) {
    EXPECT_TRUE(same_voxels(masks[0], masks[i])) << i;
    EXPECT_TRUE(same_voxels(preds[0], preds[i])) << i;
  }
}

TEST_F(LoadPredictionMakerTest, CovarianceDumpOnlyForDiffusionAtDebugThree)
{
  // The middle row is the one that dumps. Each of the others changes one thing from it, the debug
  // level or the scan type.
  const struct { ScanType st; const char* debug; bool dump; } cases[] = {
    {ScanType::DWI, "--debug=2", false},
    {ScanType::DWI, "--debug=3", true},
    {ScanType::b0, "--debug=3", false},
  };
  for (const auto& c : cases) {
    // A new directory per case keeps the files of one case out of the counts of the next.
    test_util::ScratchDir cwd("dravel_lpm_dbg_");
    auto clo = reg_test_util::options(series.args({"--hpcf=CC", "--nvoxhp=200", c.debug}));
    auto sm = reg_test_util::manager(*clo);
    PELVAR::volume<float> mask;
    {
      // The dump goes to the working directory, so the load runs inside the scratch directory. The
      // block ends before the files are counted.
      InDirectory in(cwd.path());
      test_util::CoutCapture quiet;
      // The fourth argument is 7 here, where the other tests pass 0, and it has to turn up as the
      // 07 in the file name.
      LoadPredictionMaker(*clo, c.st, *sm, 7, 0.0f, mask);
    }
    unsigned int dumps = 0, others = 0;
    for (const auto& e : std::filesystem::directory_iterator(cwd.path())) {
      const std::string n = e.path().filename().string();
      // rfind with start position 0 can match only at the beginning of the name, so this is a
      // prefix test.
      if (n.rfind("DRAVEL_DEBUG_K_Mat_Data_07", 0) == 0) dumps++;
      else others++;
    }
    // Only the presence of dump files is checked, which leaves their number open.
    EXPECT_EQ(dumps > 0, c.dump) << c.debug;
    EXPECT_EQ(others, 0u) << c.debug;
  }
}

TEST_F(LoadPredictionMakerTest, ReloadUnwarpsOnlyChangedScansAndEqualsAFreshLoad)
{
  for (const char* nthr : {"--nthr=1", "--nthr=3"}) {
    auto clo = reg_test_util::options(series.args({"--hpcf=CC", "--nvoxhp=200", "--initrand", nthr}));
    auto sm = reg_test_util::manager(*clo);
    // Scan 4 is moved but is not in the changed list, so whatever it takes out of the common mask
    // has to reach the reload through the kept data.
    NEWMAT::ColumnVector p = sm->Scan(4, ScanType::DWI).GetParams(ParametersType::Movement);
    p(1) = 2.0;
    sm->Scan(4, ScanType::DWI).SetParams(p, ParametersType::Movement);
    test_util::CoutCapture quiet;
    PELVAR::volume<float> mask;
    UnwarpedScans kept;
    LoadPredictionMaker(*clo, ScanType::DWI, *sm, 0, 0.0f, mask, kept);
    ASSERT_EQ(kept.scans.size(), sm->NScans(ScanType::DWI));
    // The kept scans must be filled at this point, or finding them empty after the reload would
    // prove nothing.
    for (const auto& k : kept.scans) ASSERT_TRUE(k);
    // Slices of two scans replaced, as the outlier replacement does.
    const std::vector<unsigned int> changed = {1, 6};
    for (unsigned int s : changed) {
      PELVAR::volume<float> rep = sm->Scan(s, ScanType::DWI).GetIma();
      rep = 123.0f;
      PELVAR::volume<float> ones = rep;
      ones = 1.0f;
      sm->Scan(s, ScanType::DWI).SetAsOutliers(rep, ones, {1, 2});
    }
    PELVAR::volume<float> rmask, fmask;
    const std::shared_ptr<DWIPredictionMaker> re = ReloadPredictionMaker(*clo, ScanType::DWI, *sm, 0, 0.0f, rmask, kept, changed);
    // The fresh load sees the same replaced slices as the reload, so the two may differ only
    // through what the reload took from kept.
    const std::shared_ptr<DWIPredictionMaker> fresh = LoadPredictionMaker(*clo, ScanType::DWI, *sm, 0, 0.0f, fmask);
    for (const auto& k : kept.scans) EXPECT_FALSE(k) << nthr << ": kept scans are handed on";
    EXPECT_TRUE(same_voxels(rmask, fmask)) << nthr;
    EXPECT_EQ(rmask.getinterpolationmethod(), PELVAR::trilinear);
    for (unsigned int s = 0; s < sm->NScans(ScanType::DWI); s++) {
      // The input data is compared as well as the predictions, so a scan left with old data is
      // named directly.
      EXPECT_TRUE(same_voxels(re->InputData(s), fresh->InputData(s))) << nthr << " scan " << s;
      EXPECT_TRUE(same_voxels(re->Predict(s, false), fresh->Predict(s, false))) << nthr << " scan " << s;
    }
    // A changed scan left out of the list keeps its old data: the list matters.
    UnwarpedScans kept2;
    // The second set is needed because the first was emptied by the reload. It is filled after
    // scans 1 and 6 were replaced, so scan 3 is the only one out of date below.
    LoadPredictionMaker(*clo, ScanType::DWI, *sm, 0, 0.0f, mask, kept2);
    PELVAR::volume<float> rep = sm->Scan(3, ScanType::DWI).GetIma();
    rep = 77.0f;
    PELVAR::volume<float> ones = rep;
    ones = 1.0f;
    sm->Scan(3, ScanType::DWI).SetAsOutliers(rep, ones, {0});
    const auto stale = ReloadPredictionMaker(*clo, ScanType::DWI, *sm, 0, 0.0f, rmask, kept2, {});
    const auto right = LoadPredictionMaker(*clo, ScanType::DWI, *sm, 0, 0.0f, fmask);
    EXPECT_FALSE(same_voxels(stale->InputData(3), right->InputData(3))) << nthr;
  }
}

TEST_F(LoadPredictionMakerTest, ReloadRefusesKeptScansOfAnotherSeries)
{
  auto clo = reg_test_util::options(series.args({"--hpcf=CC", "--nvoxhp=200", "--initrand"}));
  auto sm = reg_test_util::manager(*clo);
  PELVAR::volume<float> mask;
  UnwarpedScans kept;
  // Two entries do not match the number of diffusion scans. The mask gets the proper grid, which
  // leaves the scan count and the empty entries as grounds for refusal.
  kept.scans.resize(2);
  kept.mask = sm->Scan(0, ScanType::DWI).GetIma();
  test_util::CoutCapture quiet;
  EXPECT_THROW(ReloadPredictionMaker(*clo, ScanType::DWI, *sm, 0, 0.0f, mask, kept, {}), DravelException);
  UnwarpedScans full;
  // This set comes from a complete load, so the index 99 in the changed list is what the second
  // refusal is about.
  LoadPredictionMaker(*clo, ScanType::DWI, *sm, 0, 0.0f, mask, full);
  EXPECT_THROW(ReloadPredictionMaker(*clo, ScanType::DWI, *sm, 0, 0.0f, mask, full, {99}), DravelException);
}
