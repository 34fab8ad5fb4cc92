// The prediction images of a run: the model-space and scan-space predictions that
// --write_predictions writes, and the scatter-brain predictions (their checks, the b0
// part, and the refusal of the diffusion-weighted part in this build).
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DravelException.h"
#include "DravelUtils.h"
#include "dravel_stages.h"
#include "registration_test_util.h"
#include "test_util.h"

using namespace DRAVEL;

namespace {

// The tests below rely on what these b-values give: eight volumes in all, two of them b0 and six
// diffusion weighted.
reg_test_util::SeriesSpec small_spec()
{
  reg_test_util::SeriesSpec s;
  s.bvals = reg_test_util::standard_bvals(6);
  s.noise = 1.0f;
  s.aniso = 0.1e-3;
  return s;
}

const std::vector<std::string> kFast = {"--nvoxhp=200", "--initrand", "--flm=linear", "--niter=0", "--nthr=1"};

// The argument is taken by value and the shared options go in front of it, so a test's own options
// follow the shared ones.
std::vector<std::string> opts(std::vector<std::string> extra)
{
  extra.insert(extra.begin(), kFast.begin(), kFast.end());
  return extra;
}

// Compares five interpolation and extrapolation settings, so that a test can show that a function
// which switches one of them for its own use has put the manager's settings back.
bool same_polation(const PolationPara& a, const PolationPara& b)
{
  return a.GetInterp() == b.GetInterp() && a.GetExtrap() == b.GetExtrap() &&
         a.GetExtrapValidity() == b.GetExtrapValidity() && a.GetS2VInterp() == b.GetS2VInterp() &&
         a.GetSplineInterpLambda() == b.GetSplineInterpLambda();
}

// The first line printed on the way out of f (the innermost message), or a marker.
template <class F>
std::string first_line(F&& f)
{
  // Standard output is captured while f runs, and after an exception the first captured line is
  // returned. If f throws without printing, the result is an empty string, which differs from the
  // marker for no exception.
  test_util::CoutCapture cap;
  try {
    f();
  } catch (const std::exception&) {
    std::string l;
    std::getline(cap.buf, l);
    return l;
  }
  return "<no exception>";
}

// The largest |a - b| over all voxels (sizes must match).
double max_abs_diff(const PELVAR::volume<float>& a, const PELVAR::volume<float>& b)
{
  // An EXPECT, because the fatal ASSERT form returns without a value and cannot be used in a
  // function that returns a double.
  EXPECT_TRUE(PELVAR::samesize(a, b));
  double m = 0.0;
  for (int64_t i = 0; i < a.totalElements(); i++) m = std::max(m, std::fabs(double(a.fbegin()[i]) - b.fbegin()[i]));
  return m;
}

// Sub-voxel translations (and a slope over the slice groups when the order is 1), so
// that the interpolation of the resampling into model space matters.
void move_scans(ECScanManager& sm)
{
  for (unsigned int g = 0; g < sm.NScans(ScanType::Any); g++) {
    if (g == 0) continue;
    NEWMAT::ColumnVector p = sm.Scan(g, ScanType::Any).GetParams(ParametersType::Movement);
    // The vector holds six movement parameters with nc coefficients each, stored parameter by
    // parameter. With order 1, nc is 2: elements 1 and 2 are the constant and the slope of the x
    // translation, and element 3 is the constant of the y translation.
    const int nc = p.Nrows() / 6;
    // Clears the rotations and the remaining coefficients too. Scan 3, for example, ends with 0.35
    // + 0.15 = 0.50 mm along x and -0.45 + 0.09 = -0.36 mm along y; scan 0 was skipped and keeps
    // its parameters.
    p = 0.0;
    p(1) = 0.35 + 0.05 * g;         // x translation (mm)
    p(1 + nc) = -0.45 + 0.03 * g;   // y translation (mm)
    if (nc > 1) p(2) = 0.2;         // x translation changing over the volume
    sm.Scan(g, ScanType::Any).SetParams(p, ParametersType::Movement);
  }
}

// The series is built once and shared by the four tests. Each test makes its own options and
// manager from it, so a movement order or scan parameters set in one test do not reach the next.
// The written images share one base name, so a test must read them after its own call to
// WritePredictionImages.
class PredictionOutputsTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { series = new reg_test_util::Series(small_spec()); }
  static void TearDownTestSuite() { delete series; }
  static reg_test_util::Series* series;
  static PELVAR::volume<float> read(const std::string& suffix)
  {
    PELVAR::volume<float> v;
    PELVAR::read_volume4D(v, series->file("out" + suffix));
    return v;
  }
};
reg_test_util::Series* PredictionOutputsTest::series = nullptr;

TEST_F(PredictionOutputsTest, UnmovedSeriesScanSpaceEqualsModelSpaceInInputUnits)
{
  auto clo = reg_test_util::options(series->args(opts({"--write_predictions"})));
  auto sm = reg_test_util::manager(*clo);
  const float sf = static_cast<float>(sm->ScaleFactor());
  ASSERT_GT(std::fabs(sf - 1.0f), 0.05f);  // else a lost division would go unseen
  // A copy taken before the call, since the comparison below needs the settings as they were and
  // not as the call may leave them.
  const PolationPara before = sm->GetPolation();
  Utilities::KelvoProfiler prof("_test_prediction_outputs");
  {
    test_util::CoutCapture quiet;
    WritePredictionImages(*clo, ScanType::Any, *sm, prof);
  }
  EXPECT_TRUE(same_polation(sm->GetPolation(), before));
  const PELVAR::volume<float> model = read(".dravel_predictions");
  const PELVAR::volume<float> scan = read(".dravel_predictions_in_scan_space");
  PELVAR::volume<float> want;
  {
    test_util::CoutCapture quiet;
    // The expected image comes straight from the function that makes the predictions. Its values
    // are in the manager's scaled units, so they are divided by the scale factor before being
    // compared with the written files.
    GetPredictionsForResampling(*clo, ScanType::Any, *sm, want);
  }
  want /= sf;
  ASSERT_EQ(model.tsize(), 8);
  EXPECT_LT(max_abs_diff(model, want), 1e-4);
  // No scan has been moved here, so going from model to scan space should change the values by
  // little more than interpolation rounding. The bound is therefore wider than the one for the
  // model-space image, which has no such step.
  EXPECT_LT(max_abs_diff(scan, model), 1e-3);
  // in the input's units: each prediction is close to the volume it predicts
  PELVAR::volume<float> input;
  PELVAR::read_volume4D(input, series->ima());
  double sum = 0.0;
  for (int64_t i = 0; i < input.totalElements(); i++) sum += std::fabs(double(model.fbegin()[i]) - input.fbegin()[i]);
  EXPECT_LT(sum / static_cast<double>(input.totalElements()), 3.0);
  // the input's orientation
  const NEWMAT::Matrix a = input.sform_mat(), b = scan.sform_mat();
  for (int r = 1; r <= 4; r++)
    for (int c = 1; c <= 4; c++) EXPECT_FLOAT_EQ(static_cast<float>(a(r, c)), static_cast<float>(b(r, c)));
}

TEST_F(PredictionOutputsTest, SliceToVolumeModelSpaceUsesSplineScanSpaceTheRunsSettings)
{
  auto clo = reg_test_util::options(series->args(opts({"--write_predictions", "--mporder=1", "--s2v_interp=trilinear"})));
  auto sm = reg_test_util::manager(*clo);
  // Must come before move_scans, which works out the number of coefficients per parameter from the
  // length of the vector each scan returns.
  sm->SetMovementModelOrder(1);
  move_scans(*sm);
  const float sf = static_cast<float>(sm->ScaleFactor());
  const PolationPara before = sm->GetPolation();
  ASSERT_EQ(before.GetS2VInterp(), PELVAR::trilinear);
  Utilities::KelvoProfiler prof("_test_prediction_outputs");
  {
    test_util::CoutCapture quiet;
    WritePredictionImages(*clo, ScanType::Any, *sm, prof);
  }
  EXPECT_TRUE(same_polation(sm->GetPolation(), before));
  PELVAR::volume<float> spline, trilin;
  {
    test_util::CoutCapture quiet;
    PolationPara pp = before;
    pp.SetS2VInterp(PELVAR::spline);
    sm->SetPolation(pp);
    // The expected model-space image needs spline interpolation and rotated b-vectors. The options
    // are changed in a copy, because the trilinear prediction below has to use the run's own.
    DravelCommandLineOptions rot = *clo;
    rot.SetRotateBVecsDuringEstimation(true);
    GetPredictionsForResampling(rot, ScanType::Any, *sm, spline);
    sm->SetPolation(before);
    GetPredictionsForResampling(*clo, ScanType::Any, *sm, trilin);
  }
  spline /= sf;
  trilin /= sf;
  ASSERT_GT(max_abs_diff(spline, trilin), 0.05);  // the two interpolations tell apart here
  const PELVAR::volume<float> model = read(".dravel_predictions");
  const PELVAR::volume<float> scan = read(".dravel_predictions_in_scan_space");
  EXPECT_LT(max_abs_diff(model, spline), 1e-4);
  // Starts as a copy to get the size and header, then each volume is replaced. The scan-space
  // expectation is the prediction made with the run's trilinear setting, carried through that
  // scan's own movement and susceptibility field, not the spline image transformed.
  PELVAR::volume<float> want = trilin;
  for (int64_t s = 0; s < want.tsize(); s++) {
    const PELVAR::volume<float> m = trilin[s];
    const unsigned int u = static_cast<unsigned int>(s);
    want[s] = DravelUtils::TransformModelToScanSpace(m, sm->Scan(u, ScanType::Any), sm->GetSuscHzOffResField(u, ScanType::Any));
  }
  EXPECT_LT(max_abs_diff(scan, want), 1e-4);
  EXPECT_GT(max_abs_diff(scan, model), 0.05);  // moved scans: scan space is not model space
}

TEST_F(PredictionOutputsTest, ScatterBrainChecksInOrderBeforeThePredictionsAreTouched)
{
  // A plain run supplies a hyperparameter vector of the right length, so that in the cases below a
  // wrong count is a deliberate fault.
  std::vector<double> hypar;
  {
    auto clo = reg_test_util::options(series->args(opts({})));
    auto sm = reg_test_util::manager(*clo);
    PELVAR::volume<float> p;
    test_util::CoutCapture quiet;
    hypar = GetPredictionsForResampling(*clo, ScanType::Any, *sm, p);
  }
  ASSERT_FALSE(hypar.empty());
  std::vector<double> longer = hypar;
  longer.push_back(0.5);
  const std::string cov = "DRAVEL::GetScatterBrainPredictions: Predictions only available for Spherical covariance function";
  const std::string s2v = "DRAVEL::GetScatterBrainPredictions: Predictions only makes sense for slice-to-vol model";
  const std::string size = "DRAVEL::GetScatterBrainPredictions: Incompatible hypar size";
  struct Case
  {
    const char* what;
    std::vector<std::string> extra;
    ScanType st;
    std::vector<double> hp;
    std::string want;
  };
  // Several rows carry two faults at once and so fix the order of the checks: covariance function
  // first, then movement model, then number of hyperparameters. The second row, for instance, has
  // a wrong covariance, no slice-to-volume model and one value too many, and must report the
  // covariance.
  const std::vector<Case> cases = {
    {"old covariance", {"--covfunc=old", "--mporder=1"}, ScanType::Any, hypar, cov},
    {"old covariance before volume-to-volume", {"--covfunc=old"}, ScanType::Any, longer, cov},
    {"exponential covariance", {"--covfunc=expo", "--mporder=1"}, ScanType::DWI, hypar, cov},
    {"volume-to-volume", {}, ScanType::Any, hypar, s2v},
    {"volume-to-volume before the count", {}, ScanType::b0, {}, s2v},
    {"one hyperparameter too many", {"--mporder=1"}, ScanType::Any, longer, size},
    {"b0 run: no hyperparameters", {"--mporder=1"}, ScanType::b0, {}, size},
  };
  for (const Case& c : cases) {
    auto clo = reg_test_util::options(series->args(opts(c.extra)));
    auto sm = reg_test_util::manager(*clo);
    // A small image filled with 7 serves as a marker: if a refusal came after the output had been
    // resized or cleared, its size or its middle voxel would differ.
    PELVAR::volume<float> pred(3, 3, 3, 1);
    pred = 7.0f;
    EXPECT_EQ(first_line([&] { GetScatterBrainPredictions(*clo, c.st, *sm, c.hp, pred, false); }), c.want) << c.what;
    EXPECT_EQ(pred.xsize(), 3) << c.what;
    EXPECT_EQ(pred.tsize(), 1) << c.what;
    EXPECT_EQ(pred(1, 1, 1), 7.0f) << c.what;
  }
}

TEST_F(PredictionOutputsTest, ScatterBrainB0PartTrilinearThenSettingsBackDiffusionWeightedRefused)
{
  auto clo = reg_test_util::options(series->args(opts({"--mporder=1", "--s2v_interp=spline"})));
  auto sm = reg_test_util::manager(*clo);
  sm->SetMovementModelOrder(1);
  move_scans(*sm);
  const PolationPara before = sm->GetPolation();
  // The run is set to spline while the b0 part is expected to be trilinear, so both the switch and
  // the return to the run's setting can be seen.
  ASSERT_EQ(before.GetS2VInterp(), PELVAR::spline);
  std::vector<double> hypar;
  PELVAR::volume<float> spline_b0, trilin_b0;
  {
    test_util::CoutCapture quiet;
    PELVAR::volume<float> p;
    // The hyperparameters come from the diffusion-weighted prediction; the b0 calls below ignore
    // the returned vector.
    hypar = GetPredictionsForResampling(*clo, ScanType::DWI, *sm, p);
    GetPredictionsForResampling(*clo, ScanType::b0, *sm, spline_b0);
    PolationPara pp = before;
    pp.SetS2VInterp(PELVAR::trilinear);
    sm->SetPolation(pp);
    GetPredictionsForResampling(*clo, ScanType::b0, *sm, trilin_b0);
    sm->SetPolation(before);
  }
  ASSERT_GT(max_abs_diff(spline_b0, trilin_b0), 0.05);
  const std::string gpu = "DRAVEL::GetScatterBrainPredictions: Only implemented for GPU";

  PELVAR::volume<float> b0;
  {
    test_util::CoutCapture quiet;
    GetScatterBrainPredictions(*clo, ScanType::b0, *sm, hypar, b0, false);
  }
  EXPECT_TRUE(same_polation(sm->GetPolation(), before));
  ASSERT_EQ(b0.tsize(), 2);
  EXPECT_LT(max_abs_diff(b0, trilin_b0), 1e-5);

  PELVAR::volume<float> dwi;
  EXPECT_EQ(first_line([&] { GetScatterBrainPredictions(*clo, ScanType::DWI, *sm, hypar, dwi, false); }), gpu);
  EXPECT_EQ(dwi.tsize(), 6);  // past the checks

  PELVAR::volume<float> all;
  // With both kinds of volume requested, the b0 part is filled in before the diffusion-weighted
  // part is refused. The output therefore already has all eight volumes, and the settings must be
  // back even though the call ends in an exception.
  EXPECT_EQ(first_line([&] { GetScatterBrainPredictions(*clo, ScanType::Any, *sm, hypar, all, true); }), gpu);
  EXPECT_TRUE(same_polation(sm->GetPolation(), before));
  ASSERT_EQ(all.tsize(), 8);
  for (unsigned int s = 0; s < 2; s++) {
    // The b0 predictions are numbered 0 and 1 among themselves, but in the full series they sit at
    // their global positions.
    const unsigned int g = sm->Getb02GlobalIndexMapping(s);
    EXPECT_LT(max_abs_diff(all[g], trilin_b0[s]), 1e-5) << g;
  }
}

} // namespace
