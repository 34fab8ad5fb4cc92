// Predictor loading on the device: which predictor, covariance matrix and estimator
// the settings choose (against a predictor loaded by hand from the device unwarping),
// the common mask as the product of the scans' valid-voxel masks, a type without
// scans, the progress lines, and scans and mask against the host loader, also with a
// field that puts one face a rounding error outside the grid.
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DiffusionGP.h"
#include "DravelUtils.h"
#include "HyParEstimator.h"
#include "KMatrix.h"
#include "b0Predictor.h"
#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/DravelGpuUtils.h"
#include "dravel.h"
#include "hipcpu_test_fixture.h"
#include "pelvar/imageio.h"
#include "registration_test_util.h"

using namespace DRAVEL;
using reg_test_util::same_voxels;

namespace {

reg_test_util::SeriesSpec small_series()
{
  reg_test_util::SeriesSpec s;
  s.bvals = reg_test_util::standard_bvals(10);
  return s;
}

// Two scans moved far enough that parts of the grid fall outside them.
void move_two_scans(ECScanManager& sm)
{
  // Each entry is an index among the diffusion scans and the new values of its first two movement
  // parameters.
  for (const auto& m : std::vector<std::pair<unsigned int, std::array<double, 2>>>{{2, {{3.0, 0.0}}}, {7, {{0.0, -5.0}}}}) {
    // The whole vector is read, changed in two places and written back, so the remaining movement
    // parameters keep their values. NEWMAT vectors count from 1.
    NEWMAT::ColumnVector p = sm.Scan(m.first, ScanType::DWI).GetParams(ParametersType::Movement);
    p(1) = m.second[0];
    p(2) = m.second[1];
    sm.Scan(m.first, ScanType::DWI).SetParams(p, ParametersType::Movement);
  }
}

// The predictor loaded by hand from the device unwarping, and the product of the masks.
std::shared_ptr<DWIPredictionMaker> load_by_hand(std::shared_ptr<DWIPredictionMaker> pmp,
                                                 const DravelCommandLineOptions& clo, const ECScanManager& sm,
                                                 ScanType st, PELVAR::volume<float>& mask)
{
  // The number of scans is fixed before SetScan stores each one at its index.
  pmp->SetNoOfScans(sm.NScans(st));
  // Scan 0 supplies only the geometry, its values being replaced by ones. The type must therefore
  // have at least one scan, and callers skip types without any.
  mask = sm.Scan(0, st).GetIma();
  mask = 1.0f;
  for (unsigned int s = 0; s < sm.NScans(st); s++) {
    PELVAR::volume<float> m = sm.Scan(s, st).GetIma();
    // Writes the scan's valid-voxel mask into m, which until then holds the image merely to have
    // the right size.
    const PELVAR::volume<float> ima = DravelGpuUtils::GetUnwarpedScan(sm.Scan(s, st), nullptr, nullptr, false, &m);
    pmp->SetScan(ima, sm.Scan(s, st).GetDiffPara(clo.RotateBVecsDuringEstimation()), s);
    // The masks multiply, so a voxel that is invalid in a single scan is 0 in the result, however
    // many other scans cover it.
    mask *= m;
  }
  test_util::CoutCapture quiet;
  // The model is evaluated inside the manager's mask as well, but the mask handed back to the
  // caller is the product of the scan masks alone.
  pmp->EvaluateModel(sm.Mask() * mask, 0.0f, false);
  return pmp;
}

// The estimator and covariance a settings row is expected to select, named here so that the
// hand-built predictor does not depend on the loader's own choice.
enum class Est { Fixed, CC, MML, CV, GPP };
enum class Cov { Spherical, Exponential, NewSpherical };

// Builds the expected estimator from the same options object the loader gets. Voxel count, fudge
// factor and InitRand have to match, because the resulting hyperparameters are compared exactly.
std::shared_ptr<HyParEstimator> make_estimator(Est e, const DravelCommandLineOptions& clo)
{
  switch (e) {
  case Est::Fixed: return std::make_shared<FixedValueHyParEstimator>(clo.HyperParValues());
  case Est::CC: return std::make_shared<CheapAndCheerfulHyParEstimator>(clo.NVoxHp(), clo.InitRand());
  // MML, CV and GPP share one estimator class and differ only in the cost function object passed
  // to it.
  case Est::MML:
    return std::make_shared<FullMontyHyParEstimator>(std::make_shared<MMLHyParCF>(), clo.HyParFudgeFactor(),
                                                     clo.NVoxHp(), clo.InitRand(), false);
  case Est::CV:
    return std::make_shared<FullMontyHyParEstimator>(std::make_shared<CVHyParCF>(), clo.HyParFudgeFactor(),
                                                     clo.NVoxHp(), clo.InitRand(), false);
  default:
    return std::make_shared<FullMontyHyParEstimator>(std::make_shared<GPPHyParCF>(), clo.HyParFudgeFactor(),
                                                     clo.NVoxHp(), clo.InitRand(), false);
  }
}

// dcsh is the DontCheckShelling setting, handed to whichever covariance class is built.
std::shared_ptr<KMatrix> make_kmatrix(Cov c, bool dcsh)
{
  switch (c) {
  case Cov::Spherical: return std::make_shared<SphericalKMatrix>(dcsh);
  case Cov::Exponential: return std::make_shared<ExponentialKMatrix>(dcsh);
  default: return std::make_shared<NewSphericalKMatrix>(dcsh);
  }
}

// Largest absolute voxel value, used to scale a tolerance; 0 for a volume without voxels.
double max_abs(const PELVAR::volume<float>& v)
{
  double m = 0.0;
  for (int64_t i = 0; i < v.nvoxels(); i++) m = std::max(m, std::fabs(static_cast<double>(v.fbegin()[i])));
  return m;
}

// Each test gets its own series, built with the fixture and used for command-line arguments and
// for file names.
class GpuLoadPredictionMakerTest : public test_util::StandInTest
{
protected:
  reg_test_util::Series series{small_series()};
};

} // namespace

TEST_F(GpuLoadPredictionMakerTest, SettingsChooseEstimatorCovarianceAndPredictor)
{
  // Hyperparameters for the fixed-value cases: those the quick estimate finds.
  std::string hypar;
  {
    auto clo = reg_test_util::options(series.args({"--hpcf=CC", "--nvoxhp=200", "--initrand"}));
    auto sm = reg_test_util::manager(*clo);
    PELVAR::volume<float> mask;
    test_util::CoutCapture quiet;
    const std::vector<double> hp = DravelGpuUtils::LoadPredictionMaker(*clo, ScanType::DWI, *sm, 0, 0.0f, mask)->GetHyperPar();
    // Joins the values with commas, as --hypar takes them. std::to_string keeps six decimals, so
    // the fixed values are rounded; the check further down therefore compares with the parsed
    // option and not with hp.
    for (size_t i = 0; i < hp.size(); i++) hypar += (i ? "," : "") + std::to_string(hp[i]);
  }
  const struct
  {
    ScanType st;
    std::vector<std::string> opts;
    // est and cov are read for the DWI rows only; the other rows leave the loop before a
    // DiffusionGP is built. In the last DWI row --hypar wins over --hpcf=MML, so the expected
    // estimator is the fixed one.
    Est est;
    Cov cov;
  } cases[] = {
    {ScanType::DWI, {"--hpcf=CC", "--covfunc=spheri"}, Est::CC, Cov::NewSpherical},
    {ScanType::DWI, {"--hpcf=MML", "--covfunc=expo"}, Est::MML, Cov::Exponential},
    {ScanType::DWI, {"--hpcf=CV", "--covfunc=old"}, Est::CV, Cov::Spherical},
    {ScanType::DWI, {"--hpcf=GPP", "--covfunc=spheri"}, Est::GPP, Cov::NewSpherical},
    {ScanType::DWI, {"--hpcf=MML", "--covfunc=old", "--hypar=" + hypar}, Est::Fixed, Cov::Spherical},
    // Every other type is predicted by the mean of its scans.
    {ScanType::b0, {"--hpcf=CV", "--covfunc=expo"}, Est::CC, Cov::Spherical},
    {ScanType::fMRI, {"--hpcf=CC"}, Est::CC, Cov::Spherical},
    {ScanType::Any, {"--hypar=" + hypar}, Est::CC, Cov::Spherical},
  };
  // Collects one prediction from each of the five DWI rows, for the pairwise comparison at the
  // end.
  std::vector<PELVAR::volume<float>> dwi_predictions;
  for (const auto& c : cases) {
    std::string what;
    for (const std::string& o : c.opts) what += o + " ";
    std::vector<std::string> opts = c.opts;
    opts.push_back("--nvoxhp=200");
    opts.push_back("--initrand");
    auto clo = reg_test_util::options(series.args(opts));
    auto sm = reg_test_util::manager(*clo);
    PELVAR::volume<float> mask, hand_mask;
    std::shared_ptr<DWIPredictionMaker> pmp;
    {
      test_util::CoutCapture quiet;
      pmp = DravelGpuUtils::LoadPredictionMaker(*clo, c.st, *sm, 0, 0.0f, mask);
    }
    if (c.st != ScanType::DWI) {
      ASSERT_NE(dynamic_cast<b0Predictor*>(pmp.get()), nullptr) << what;
      // A type without scans has nothing to predict from, so for it only the class of the
      // predictor is checked.
      if (sm->NScans(c.st) == 0) continue;
      auto by_hand = load_by_hand(std::make_shared<b0Predictor>(), *clo, *sm, c.st, hand_mask);
      EXPECT_TRUE(same_voxels(pmp->Predict(1, false), by_hand->Predict(1, false))) << what;
      EXPECT_TRUE(same_voxels(mask, hand_mask)) << what;
      continue;
    }
    ASSERT_NE(dynamic_cast<DiffusionGP*>(pmp.get()), nullptr) << what;
    // The expected predictor gets its own covariance and estimator objects, so it shares no state
    // with the one under test.
    auto by_hand = load_by_hand(std::make_shared<DiffusionGP>(make_kmatrix(c.cov, clo->DontCheckShelling()),
                                                              make_estimator(c.est, *clo)),
                                *clo, *sm, c.st, hand_mask);
    EXPECT_EQ(pmp->GetHyperPar(), by_hand->GetHyperPar()) << what;
    EXPECT_TRUE(same_voxels(pmp->Predict(3, false), by_hand->Predict(3, false))) << what;
    EXPECT_TRUE(same_voxels(mask, hand_mask)) << what;
    if (c.est == Est::Fixed) {
      const NEWMAT::ColumnVector given = clo->HyperParValues();
      ASSERT_EQ(pmp->GetHyperPar().size(), static_cast<size_t>(given.Nrows()));
      // The NEWMAT vector counts from 1 and the returned vector from 0, hence i - 1.
      for (int i = 1; i <= given.Nrows(); i++) EXPECT_EQ(pmp->GetHyperPar()[static_cast<size_t>(i - 1)], given(i));
    }
    dwi_predictions.push_back(pmp->Predict(3, false));
  }
  // The cases differ: a loader that ignored a setting would make two of them equal.
  for (size_t i = 0; i < dwi_predictions.size(); i++)
    for (size_t j = i + 1; j < dwi_predictions.size(); j++)
      EXPECT_FALSE(same_voxels(dwi_predictions[i], dwi_predictions[j])) << i << " and " << j;
}

TEST_F(GpuLoadPredictionMakerTest, TypeWithoutScansGivesAnEmptyPredictorAndAMaskOfOnes)
{
  // Verbose output is switched on because the test also expects no progress line; without -v that
  // check would pass whatever the loader did.
  auto clo = reg_test_util::options(series.args({"--hpcf=CC", "-v"}));
  auto sm = reg_test_util::manager(*clo);
  PELVAR::volume<float> mask;
  test_util::CoutCapture cap;
  const std::shared_ptr<DWIPredictionMaker> pmp = DravelGpuUtils::LoadPredictionMaker(*clo, ScanType::fMRI, *sm, 0, 0.0f, mask);
  ASSERT_NE(dynamic_cast<b0Predictor*>(pmp.get()), nullptr);
  EXPECT_FALSE(pmp->IsValid());
  // There is no fMRI scan to take a geometry from, so the mask must have the size of the first
  // scan of any type.
  ASSERT_TRUE(PELVAR::samesize(mask, sm->Scan(0, ScanType::Any).GetIma()));
  EXPECT_EQ(mask.sum(), static_cast<double>(mask.nvoxels()));
  EXPECT_EQ(mask.getinterpolationmethod(), PELVAR::trilinear);
  // Looks for the words inside each line instead of expecting no output, since other messages,
  // such as the start-up banner, may be captured too.
  for (const std::string& l : cap.Lines()) EXPECT_EQ(l.find("prediction maker"), std::string::npos) << l;
}

TEST_F(GpuLoadPredictionMakerTest, MaskIsTheProductOfValidMasksOnOneAndEightPoolThreads)
{
  auto clo = reg_test_util::options(series.args({"--hpcf=CC", "--nvoxhp=200", "--initrand"}));
  auto sm = reg_test_util::manager(*clo);
  move_two_scans(*sm);
  std::vector<PELVAR::volume<float>> masks, data;
  for (unsigned int nthr : {1u, 8u}) {
    hipcpu::testing::SetPoolThreads(nthr);
    PELVAR::volume<float> mask;
    std::shared_ptr<DWIPredictionMaker> pmp;
    {
      test_util::CoutCapture quiet;
      // The second pass changes the iteration number from 0 to 5 along with the pool size, so one
      // comparison covers both.
      pmp = DravelGpuUtils::LoadPredictionMaker(*clo, ScanType::DWI, *sm, nthr == 1 ? 0 : 5, 0.0f, mask);
    }
    masks.push_back(mask);
    // Gathers the scans as the predictor stored them into one 4D volume, so each pass can be
    // compared in a single call.
    PELVAR::volume<float> all(mask.xsize(), mask.ysize(), mask.zsize(), sm->NScans(ScanType::DWI));
    for (unsigned int s = 0; s < sm->NScans(ScanType::DWI); s++) all[static_cast<int>(s)] = pmp->InputData(s);
    data.push_back(all);
  }
  PELVAR::volume<float> product = sm->Scan(0, ScanType::DWI).GetIma();
  product = 1.0f;
  for (unsigned int s = 0; s < sm->NScans(ScanType::DWI); s++) {
    PELVAR::volume<float> m = sm->Scan(s, ScanType::DWI).GetIma();
    // Only the mask written into m is wanted here; the unwarped image is dropped.
    DravelGpuUtils::GetUnwarpedScan(sm->Scan(s, ScanType::DWI), nullptr, nullptr, false, &m);
    product *= m;
  }
  EXPECT_TRUE(same_voxels(masks[0], product));
  // The moved scans cut the mask: a voxel invalid in one scan is 0.
  EXPECT_LT(masks[0].sum(), 0.9 * static_cast<double>(masks[0].nvoxels()));
  // The lower bound rules out a nearly empty mask, with which the comparisons would say little.
  EXPECT_GT(masks[0].sum(), 0.3 * static_cast<double>(masks[0].nvoxels()));
  EXPECT_EQ(masks[0].getinterpolationmethod(), PELVAR::trilinear);
  // Pool size and iteration change nothing.
  EXPECT_TRUE(same_voxels(masks[0], masks[1]));
  EXPECT_TRUE(same_voxels(data[0], data[1]));
}

TEST_F(GpuLoadPredictionMakerTest, ScansAndMaskAsTheHostLoaderLoadsThem)
{
  auto clo = reg_test_util::options(series.args({"--hpcf=CC", "--nvoxhp=200", "--initrand"}));
  auto sm = reg_test_util::manager(*clo);
  move_two_scans(*sm);
  // Scan 4 gets changes to the third, fourth and sixth movement parameters, which move_two_scans
  // leaves alone, so the comparison with the host covers more than the first two.
  NEWMAT::ColumnVector p = sm->Scan(4, ScanType::DWI).GetParams(ParametersType::Movement);
  p(3) = 0.7;
  p(4) = 0.03;
  p(6) = -0.02;
  sm->Scan(4, ScanType::DWI).SetParams(p, ParametersType::Movement);
  for (ScanType st : {ScanType::DWI, ScanType::b0}) {
    PELVAR::volume<float> gmask, cmask;
    std::shared_ptr<DWIPredictionMaker> gpu, cpu;
    {
      test_util::CoutCapture quiet;
      gpu = DravelGpuUtils::LoadPredictionMaker(*clo, st, *sm, 0, 0.0f, gmask);
      cpu = LoadPredictionMaker(*clo, st, *sm, 0, 0.0f, cmask);
    }
    int64_t same = 0;
    for (int64_t v = 0; v < gmask.nvoxels(); v++) same += gmask.fbegin()[v] == cmask.fbegin()[v];
    // The masks may differ in up to one voxel in a hundred; the test with the tiny field below
    // asks for full agreement.
    EXPECT_GE(static_cast<double>(same), 0.99 * static_cast<double>(gmask.nvoxels()))
        << same << " of " << gmask.nvoxels();
    for (unsigned int s = 0; s < sm->NScans(st); s++) {
      const PELVAR::volume<float> g = gpu->InputData(s), c = cpu->InputData(s);
      // The tolerance follows the brightest voxel of the host's scan: a maximum of 1000 allows a
      // difference of 0.1.
      const double tol = 1e-4 * max_abs(c);
      double worst = 0.0;
      // Only voxels valid in both masks are compared, because the two may disagree on a few and a
      // value outside either mask is not held to the tolerance.
      for (int64_t v = 0; v < g.nvoxels(); v++)
        if (gmask.fbegin()[v] > 0.0f && cmask.fbegin()[v] > 0.0f)
          worst = std::max(worst, std::fabs(static_cast<double>(g.fbegin()[v]) - c.fbegin()[v]));
      EXPECT_LE(worst, tol) << "scan " << s;
    }
  }
}

// A field of -1e-12 Hz moves every sample 5e-14 voxel along the phase-encode axis, so
// the samples of one face lie a rounding error outside the grid: inside the host's
// tolerance, and so inside the device's too. The masks agree voxel for voxel, that
// face included.
TEST_F(GpuLoadPredictionMakerTest, MaskAsTheHostsWhenAFieldPutsAFaceARoundingErrorOutside)
{
  const std::vector<std::string> opts = {"--hpcf=CC", "--nvoxhp=200", "--initrand"};
  {
    // A first manager without a field exists only to supply the scan geometry for the field image.
    // The file has to be on disk before the options naming it are used.
    auto clo0 = reg_test_util::options(series.args(opts));
    auto sm0 = reg_test_util::manager(*clo0);
    PELVAR::volume<float> f = sm0->Scan(0, ScanType::Any).GetIma();
    f = -1e-12f;
    PELVAR::write_volume(f, series.file("field.nii.gz"));
  }
  std::vector<std::string> with_field = opts;
  with_field.push_back("--field=" + series.file("field.nii.gz"));
  auto clo = reg_test_util::options(series.args(with_field));
  auto sm = reg_test_util::manager(*clo);
  // Without this check the test could pass with no field loaded at all, as the two masks would
  // then probably agree anyway.
  ASSERT_TRUE(sm->HasSuscHzOffResField());
  for (ScanType st : {ScanType::DWI, ScanType::b0}) {
    PELVAR::volume<float> gmask, cmask;
    {
      test_util::CoutCapture quiet;
      // The returned predictors are dropped; only the masks matter here.
      DravelGpuUtils::LoadPredictionMaker(*clo, st, *sm, 0, 0.0f, gmask);
      LoadPredictionMaker(*clo, st, *sm, 0, 0.0f, cmask);
    }
    int64_t differ = 0, face = 0;
    for (int64_t k = 0; k < gmask.zsize(); k++)
      for (int64_t j = 0; j < gmask.ysize(); j++)
        for (int64_t i = 0; i < gmask.xsize(); i++) {
          differ += gmask(i, j, k) != cmask(i, j, k);
          // Counts the valid voxels on the j = 0 face. The count is needed beside the voxel
          // comparison, which would also be satisfied if both loaders dropped the whole face.
          if (j == 0) face += gmask(i, j, k) == 1.0f;
        }
    EXPECT_EQ(differ, 0);
    EXPECT_EQ(face, gmask.xsize() * gmask.zsize());
  }
}

TEST_F(GpuLoadPredictionMakerTest, ProgressLines)
{
  // The scan line has ten numbers with a gap at 6, so it shows positions in the series and not a
  // running count of the loaded scans.
  const std::vector<std::string> very = {"Loading prediction maker", "Scan: 1 2 3 4 5 7 8 9 10 11", "",
                                         "Evaluating prediction maker model", "Hyperparameters guesstimated to be: "};
  const struct
  {
    std::vector<std::string> opts;
    std::vector<std::string> lines;  // the first lines, the estimator's by its start
    bool all;                        // and no more
  } cases[] = {
    {{"-v"}, {"Loading prediction maker", "Evaluating prediction maker model"}, true},
    {{"-v", "--very_verbose"}, very, false},
    {{"--very_verbose"}, very, false},
    {{}, {}, true},
  };
  DravelCudaHelperFunctions::InitGpu(false);  // the banner comes once per process
  for (const auto& c : cases) {
    std::vector<std::string> opts = c.opts;
    opts.push_back("--hpcf=CC");
    auto clo = reg_test_util::options(series.args(opts));
    auto sm = reg_test_util::manager(*clo);
    PELVAR::volume<float> mask;
    // Capturing starts after the manager is built, so whatever is printed while reading the series
    // is not counted.
    test_util::CoutCapture cap;
    DravelGpuUtils::LoadPredictionMaker(*clo, ScanType::DWI, *sm, 0, 0.0f, mask);
    const std::vector<std::string> lines = cap.Lines();
    const std::string what = c.opts.empty() ? "quiet" : c.opts.back();
    // Stops the case when there are too few lines, since the loop below indexes lines by the
    // expected count.
    ASSERT_GE(lines.size(), c.lines.size()) << what;
    // Each line is compared only over the length of the expected text, because the hyperparameter
    // line continues with estimated numbers.
    for (size_t i = 0; i < c.lines.size(); i++) EXPECT_EQ(lines[i].substr(0, c.lines[i].size()), c.lines[i]) << what;
    if (c.all) {
      EXPECT_EQ(lines.size(), c.lines.size()) << what;
    }
  }
}
