// A scan's fields between scan and model space, its outlier slices, slice-stack
// resampling, and the transforms of predictions into a scan's space.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "scan_test_util.h"

using namespace DRAVEL;
using Vol = PELVAR::volume<float>;
using Susc = std::shared_ptr<const Vol>;

namespace {

const int64_t NX = 6, NY = 16, NZ = 4;

AcqPara acq(double x, double y, double z)
{
  NEWMAT::ColumnVector pe(3);
  pe(1) = x; pe(2) = y; pe(3) = z;
  return AcqPara(pe, 0.05);
}

Vol image(const std::function<float(int64_t, int64_t, int64_t)>& f, int64_t nx = NX, int64_t ny = NY, int64_t nz = NZ)
{
  Vol v(nx, ny, nz);
  v.setdims(2.0f, 2.0f, 2.5f);
  for (int64_t k = 0; k < nz; k++) for (int64_t j = 0; j < ny; j++) for (int64_t i = 0; i < nx; i++) v(i, j, k) = f(i, j, k);
  return v;
}

Vol test_image() { return image([](int64_t i, int64_t j, int64_t k) { return 10.0f + i + 3.0f * j + 7.0f * k; }); }

// A scan with the given movement order, one slice per group, and a linear EC model
// with offset whose parameters are ec (x, y, z gradients in Hz/mm and offset in Hz).
ECScan make_scan(const Vol& ima, const AcqPara& ap, unsigned int order = 0,
                 const std::vector<double>& ec = {0, 0, 0, 0}, const std::vector<double>& mp = {})
{
  ScanMovementModel mm(order);
  if (!mp.empty()) {
    NEWMAT::ColumnVector p(static_cast<int>(mp.size()));
    for (size_t i = 0; i < mp.size(); i++) p(static_cast<int>(i) + 1) = mp[i];
    mm.SetParams(p);
  }
  ECScan s(ima, ap, DiffPara(0.0), mm, MultiBandGroups(static_cast<unsigned int>(ima.zsize()), 1, 0),
           std::make_shared<LinearScanECModel>(true), 0, nullptr, 0.0);
  NEWMAT::ColumnVector e(4);
  for (int i = 0; i < 4; i++) e(i + 1) = ec[i];
  s.SetParams(e, ParametersType::EC);
  return s;
}

Vol zeros_like(const Vol& v) { Vol z(v); z = 0.0f; return z; }

std::string captured_error(const std::function<void()>& f)
{
  testing::internal::CaptureStdout();
  try { f(); } catch (const DravelException&) { return testing::internal::GetCapturedStdout(); }
  testing::internal::GetCapturedStdout();
  return "no exception";
}

} // namespace

// ---- outlier slices -----------------------------------------------------------------------

TEST(ScanOutliers, ReplaceReviseAndRestore)
{
  const Vol ima = test_image();
  ECScan s = make_scan(ima, acq(0, 1, 0));
  const Vol rep1 = image([](int64_t, int64_t, int64_t) { return -1.0f; });
  const Vol rep2 = image([](int64_t, int64_t, int64_t) { return -2.0f; });
  const Vol all = image([](int64_t, int64_t, int64_t) { return 1.0f; });
  const Vol half = image([](int64_t i, int64_t, int64_t) { return i < NX / 2 ? 1.0f : 0.0f; });

  s.SetAsOutliers(rep1, all, {1, 2});
  EXPECT_TRUE(s.HasOutliers());
  s.SetAsOutliers(rep2, half, {1});  // 2 is no longer listed, 1 gets a second replacement
  for (int64_t j = 0; j < NY; j++) for (int64_t i = 0; i < NX; i++) {
    EXPECT_EQ(s.GetIma()(i, j, 1), i < NX / 2 ? -2.0f : -1.0f);
    EXPECT_EQ(s.GetIma()(i, j, 2), ima(i, j, 2));  // restored exactly
    EXPECT_EQ(s.GetIma()(i, j, 0), ima(i, j, 0));
  }
  const Vol ols = s.GetOutliers();
  const Vol orig = s.GetOriginalIma();
  for (int64_t j = 0; j < NY; j++) for (int64_t i = 0; i < NX; i++) {
    EXPECT_EQ(ols(i, j, 1), ima(i, j, 1));  // saved before the first replacement
    EXPECT_EQ(ols(i, j, 2), 0.0f);
    for (int64_t k = 0; k < NZ; k++) EXPECT_EQ(orig(i, j, k), ima(i, j, k));
  }
  // A copy owns its saved slices.
  ECScan copy(s);
  s.SetAsOutliers(rep1, all, {});
  EXPECT_FALSE(s.HasOutliers());
  EXPECT_TRUE(copy.HasOutliers());
  copy.RecycleOutliers();
  EXPECT_FALSE(copy.HasOutliers());
  for (const ECScan* sc : {&s, &copy})
    for (int64_t k = 0; k < NZ; k++) for (int64_t j = 0; j < NY; j++) for (int64_t i = 0; i < NX; i++)
      EXPECT_EQ(sc->GetIma()(i, j, k), ima(i, j, k));
}

TEST(ScanOutliers, EdgeCases)
{
  const Vol ima = test_image();
  ECScan s = make_scan(ima, acq(0, 1, 0));
  // Without replaced slices: nothing changes and the outliers are zeros.
  s.RecycleOutliers();
  EXPECT_EQ(s.GetOutliers().sum(), 0.0);
  // A listed slice with an empty mask counts as replaced although no voxel changed.
  const Vol none = zeros_like(ima);
  s.SetAsOutliers(image([](int64_t, int64_t, int64_t) { return 99.0f; }), none, {3, 3});
  EXPECT_TRUE(s.HasOutliers());
  EXPECT_EQ(s.GetIma().sum(), ima.sum());
  // An index past the last slice is refused before anything changes.
  EXPECT_NE(captured_error([&] { s.SetAsOutliers(ima, ima, {0, static_cast<unsigned int>(NZ)}); })
              .find("ECScan::SetAsOutliers: Slice index out of range"), std::string::npos);
  EXPECT_TRUE(s.HasOutliers());
  s.RecycleOutliers();
  EXPECT_FALSE(s.HasOutliers());
}

TEST(ScanOutliers, ModelSpaceFormMovesPredictionAndMask)
{
  const Vol ima = test_image();
  ECScan s = make_scan(ima, acq(0, 1, 0));
  const Vol rep = image([](int64_t, int64_t, int64_t) { return 5.0f; });
  const Vol inmask = image([](int64_t i, int64_t, int64_t) { return i == 0 ? 0.0f : 1.0f; });
  s.SetAsOutliers(rep, Susc(), inmask, {2});
  for (int64_t j = 0; j < NY; j++) for (int64_t i = 0; i < NX; i++) {
    // The first voxel of each phase-encode line has no inverse field and keeps its data.
    const bool replaced = i > 0 && j > 0;
    EXPECT_EQ(s.GetIma()(i, j, 2), replaced ? 5.0f : ima(i, j, 2)) << i << "," << j;
    EXPECT_EQ(s.GetIma()(i, j, 1), ima(i, j, 1));
  }
}

// With movement, EC and susceptibility fields the replacement is the Jacobian-modulated
// prediction moved into the scan, written where the moved mask is at least 0.9 and the
// field inversion and the samples are valid: the same bits as moving the prediction and
// the mask each on its own.
TEST(ScanOutliers, ModelSpaceFormEqualsSeparatelyMovedPredictionAndMask)
{
  const Vol ima = test_image();
  const ECScan s0 = make_scan(ima, acq(0, 1, 0), 0, {0.3, 0.6, -0.2, 25.0}, {0.6, -0.4, 0.3, 0.03, -0.02, 0.04});
  const Vol rep = image([](int64_t i, int64_t j, int64_t k) { return 50.0f + 3.0f * i + 2.0f * j + k; });
  const Vol inmask = image([](int64_t i, int64_t j, int64_t) { return (i > 0 && j < NY - 2) ? 1.0f : 0.0f; });
  const Susc susc = std::make_shared<const Vol>(
    image([](int64_t i, int64_t j, int64_t k) { return 30.0f * std::sin(0.4f * i + 0.3f * j + 0.2f * k); }));
  const std::vector<unsigned int> ol = {1, 2};

  Vol expected_rep = DravelUtils::TransformModelToScanSpace(rep, s0, susc);
  Vol expected_mask = zeros_like(rep);
  Vol moved = DravelUtils::transform_model_to_scan_space(inmask, s0, susc, false, expected_mask, nullptr, nullptr);
  moved.binarise(0.9f, std::numeric_limits<float>::max(), PELVAR::inclusive, false);
  expected_mask *= moved;
  // The fixture is only telling if the field, its Jacobian and both masks all matter.
  ASSERT_GT(expected_mask.sum(), 0.0);
  ASSERT_LT(expected_mask.sum(), static_cast<double>(expected_mask.nvoxels()));
  Vol scratch = zeros_like(rep);
  const Vol plain = DravelUtils::transform_model_to_scan_space(rep, s0, susc, false, scratch, nullptr, nullptr);
  bool modulated = false;
  for (int64_t v = 0; v < rep.nvoxels(); v++) modulated |= expected_rep.fbegin()[v] != plain.fbegin()[v];
  ASSERT_TRUE(modulated);

  ECScan expected = s0, s = s0;
  expected.SetAsOutliers(expected_rep, expected_mask, ol);
  s.SetAsOutliers(rep, susc, inmask, ol);
  unsigned int replaced = 0;
  for (int64_t k = 0; k < NZ; k++) for (int64_t j = 0; j < NY; j++) for (int64_t i = 0; i < NX; i++) {
    ASSERT_EQ(s.GetIma()(i, j, k), expected.GetIma()(i, j, k)) << i << "," << j << "," << k;
    if (s.GetIma()(i, j, k) != ima(i, j, k)) replaced++;
  }
  EXPECT_GT(replaced, 0u);
}

// ---- fields between scan and model space ------------------------------------------------

TEST(ScanFields, ZeroFieldsAndMasks)
{
  const ECScan s = make_scan(test_image(), acq(0, 1, 0));
  Vol om1 = zeros_like(s.GetIma()), om2 = zeros_like(s.GetIma()), jac1, jac2;
  const Vol d1 = s.FieldForScanToModelTransform(Susc(), om1, jac1);
  const Vol d2 = s.FieldForModelToScanTransform(Susc(), om2, jac2);
  ASSERT_EQ(d1.tsize(), 3);
  ASSERT_EQ(d2.tsize(), 3);
  EXPECT_EQ(d1.min(), 0.0f); EXPECT_EQ(d1.max(), 0.0f);
  EXPECT_EQ(d2.min(), 0.0f); EXPECT_EQ(d2.max(), 0.0f);
  EXPECT_EQ(jac1.min(), 1.0f); EXPECT_EQ(jac2.max(), 1.0f);
  EXPECT_EQ(om1.min(), 1.0f);  // the unmoved EC field samples inside everywhere
  for (int64_t k = 0; k < NZ; k++) for (int64_t j = 0; j < NY; j++) for (int64_t i = 0; i < NX; i++)
    EXPECT_EQ(om2(i, j, k), j == 0 ? 0.0f : 1.0f);
  EXPECT_EQ(om2.getinterpolationmethod(), PELVAR::trilinear);
  EXPECT_EQ(om2.getextrapolationmethod(), PELVAR::mirror);
}

TEST(ScanFields, TotalDisplacementKeepsOrDropsTranslations)
{
  // Translations only (mm); rotations 0.
  const std::vector<double> mp = {1.0, 2.0, 3.0, 0.0, 0.0, 0.0};
  struct Case { const char* name; AcqPara ap; double restricted[3]; } cases[] = {
    {"pe along x", acq(1, 0, 0), {0, 2, 3}},
    {"pe along y", acq(0, -1, 0), {1, 0, 3}},
    {"pe along z", acq(0, 0, 1), {1, 2, 3}},
  };
  for (const Case& c : cases) {
    // An EC offset displaces along the phase-encode axis but not the movement-only fields.
    const ECScan s = make_scan(test_image(), c.ap, 0, {0, 0, 0, 10.0}, mp);
    const Vol mov = s.MovementDisplacementToModelSpace(Susc());
    const Vol rmov = s.RestrictedMovementDisplacementToModelSpace(Susc());
    const Vol tot = s.TotalDisplacementToModelSpace(Susc());
    const NEWMAT::ColumnVector pe = c.ap.PhaseEncodeVector();
    for (int a = 0; a < 3; a++) {
      const float vs = a == 2 ? 2.5f : 2.0f;
      // 10 Hz for 0.05 s is half a voxel along the phase-encode axis.
      const double field = 0.5 * pe(a + 1) * vs;
      // Voxels whose moved EC field is sampled inside the image.
      for (auto ijk : {std::vector<int64_t>{0, 0, 0}, {2, 5, 1}, {1, 8, 1}}) {
        const int64_t i = ijk[0], j = ijk[1], k = ijk[2];
        EXPECT_NEAR(mov(i, j, k, a), mp[a], 1e-4) << c.name << " axis " << a;
        EXPECT_NEAR(rmov(i, j, k, a), c.restricted[a], 1e-4) << c.name << " axis " << a;
        EXPECT_NEAR(tot(i, j, k, a), mp[a] + field, 1e-4) << c.name << " axis " << a;
      }
    }
  }
}

TEST(ScanFields, PhaseEncodeWithTinySecondComponent)
{
  const ECScan s = make_scan(test_image(), acq(1e-7, 1, 0), 0, {0, 0.5, 0, 20.0});
  EXPECT_NE(captured_error([&] { s.FieldForModelToScanTransform(Susc()); })
              .find("FieldUtils::InvertDisplacementField: Phase encode vector must have exactly one non-zero component"),
            std::string::npos);
  const Vol d = s.FieldForScanToModelTransform(Susc());
  EXPECT_NE(d(2, 2, 2, 0), 0.0f);
  EXPECT_NE(d(2, 2, 2, 1), 0.0f);
  Vol om = zeros_like(s.GetIma()), jac;
  EXPECT_NE(captured_error([&] { s.FieldForScanToModelTransform(Susc(), om, jac); })
              .find("FieldUtils::GetJacobian: Phase encode vector must have exactly one non-zero component"),
            std::string::npos);
}

// The mask the model-to-scan field writes lies on the scan's grid; any other size is
// refused with a message instead of writing past it, whichever overload is called.
TEST(ScanFields, ModelToScanMaskOfAnotherSizeIsRefused)
{
  const ECScan s = make_scan(test_image(), acq(0, 1, 0), 0, {0, 0.5, 0, 20.0});
  const Vol bad[] = {Vol(), Vol(NX, NY - 1, NZ), Vol(NX + 1, NY, NZ), Vol(NX, NY, NZ + 2)};
  for (const Vol& b : bad) {
    SCOPED_TRACE(std::to_string(b.xsize()) + "x" + std::to_string(b.ysize()) + "x" + std::to_string(b.zsize()));
    Vol om(b), jac;
    const std::function<void()> calls[] = {[&] { s.FieldForModelToScanTransform(Susc(), om); },
                                           [&] { s.FieldForModelToScanTransform(Susc(), om, jac); }};
    for (const auto& call : calls)
      EXPECT_NE(captured_error(call).find(
                  "ECScan::FieldForModelToScanTransform: omask must have the x, y and z sizes of the scan"),
                std::string::npos);
    EXPECT_EQ(jac.totalElements(), 0);
  }
  Vol om = zeros_like(s.GetIma()), jac;
  const Vol d = s.FieldForModelToScanTransform(Susc(), om, jac);
  EXPECT_EQ(om(2, 8, 1), 1.0f);
  EXPECT_EQ(jac.xsize(), NX);
}

// Scan-to-model and model-to-scan fields are inverse maps: going from a scan voxel to
// model space and back lands on the voxel again, within interpolation error.
TEST(ScanFields, ScanToModelThenModelToScanIsIdentity)
{
  const int64_t ny = 32;
  // 60 Hz for 0.05 s: three voxels of displacement at the peaks.
  const Vol suscv = image([ny](int64_t i, int64_t j, int64_t k) {
    return static_cast<float>(45.0 * std::sin(2.0 * M_PI * j / ny + 0.3 * i) + 3.0 * k);
  }, NX, ny, NZ);
  const Susc susc = std::make_shared<const Vol>(suscv);
  const Vol ima = image([](int64_t, int64_t, int64_t) { return 1.0f; }, NX, ny, NZ);
  // y gradient 0.25 Hz/mm: up to ~0.2 voxels more at the ends of the line.
  struct Case { const char* name; unsigned int order; std::vector<double> mp; } cases[] = {
    {"volume-wise", 0, {}},
    {"slice-wise, unmoved", 1, {}},
    // A z translation that differs between slice groups: both directions must sample
    // the susceptibility field at the same group-wise positions.
    {"slice-wise, moving along z", 1, {0, 0, 0, 0, 0.4, 0.6, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& cs : cases) {
    const ECScan s = make_scan(ima, acq(0, 1, 0), cs.order, {0, 0.25, 0, 0}, cs.mp);
    ASSERT_EQ(s.IsSliceToVol(), cs.order > 0);
    Vol om1 = zeros_like(ima), om2 = zeros_like(ima), jac;
    const Vol d1 = s.FieldForScanToModelTransform(susc, om1, jac);
    const Vol d2 = s.FieldForModelToScanTransform(susc, om2);
    EXPECT_GT(d1.max(), 2.5f * 2.0f);
    double worst = 0.0;
    int checked = 0;
    for (int64_t k = 0; k < NZ; k++) for (int64_t i = 0; i < NX; i++) for (int64_t j = 1; j < ny - 1; j++) {
      if (om2(i, j, k) == 0.0f) continue;
      const double m = j + d2(i, j, k, 1) / 2.0;  // model-space position (voxels) of scan voxel j
      if (m < 0.0 || m > ny - 1) continue;
      const int64_t m0 = std::min<int64_t>(static_cast<int64_t>(m), ny - 2);
      const double w = m - m0;
      const double d1m = ((1 - w) * d1(i, m0, k, 1) + w * d1(i, m0 + 1, k, 1)) / 2.0;
      worst = std::max(worst, std::fabs(m + d1m - j));
      checked++;
      EXPECT_EQ(d2(i, j, k, 0), 0.0f);
    }
    EXPECT_GT(checked, NX * 2 * (ny - 10)) << cs.name;  // slices moved out of the field are masked
    EXPECT_LT(worst, 1e-4) << cs.name;  // the inverse of a piecewise-linear map is exact
  }
}

// ---- slice-wise resampling ----------------------------------------------------------------

TEST(ScanSliceToVolume, SliceWiseMatricesFollowTheirGroups)
{
  // Order 1 over four groups: the z translation varies from group to group.
  const ECScan s = make_scan(test_image(), acq(0, 1, 0), 1, {0, 0, 0, 0},
                             {0, 0, 0, 0, 0.5, 0.8, 0, 0, 0, 0, 0, 0});
  const std::vector<NEWMAT::Matrix> inv = DravelUtils::GetSliceWiseInverseMovementMatrices(s);
  const std::vector<NEWMAT::Matrix> fwd = DravelUtils::GetSliceWiseForwardMovementMatrices(s);
  ASSERT_EQ(inv.size(), static_cast<size_t>(NZ));
  for (unsigned int tp = 0; tp < 4; tp++) {
    for (unsigned int sl : s.GetMBG().SlicesAtTimePoint(tp)) {
      EXPECT_LT((inv[sl] - s.InverseMovementMatrix(tp)).MaximumAbsoluteValue(), 1e-12);
      EXPECT_LT((fwd[sl] - s.ForwardMovementMatrix(tp)).MaximumAbsoluteValue(), 1e-12);
    }
  }
  EXPECT_GT((fwd[0] - fwd[3]).MaximumAbsoluteValue(), 0.5);
}

// ---- predictions in scan space ------------------------------------------------------------

TEST(ModelToScanTransform, JacobianModulationAndErrors)
{
  const Vol pred = test_image();
  const ECScan s = make_scan(pred, acq(0, 1, 0), 0, {0, 1.0, 0, 0});  // field grows along y
  Vol om = zeros_like(pred);
  EXPECT_NE(captured_error([&] { DravelUtils::transform_model_to_scan_space(pred, s, Susc(), true, om, nullptr, nullptr); })
              .find("DravelUtils::transform_model_to_scan_space: jacmod can only be used with valid jac"),
            std::string::npos);
  Vol jac, om2 = zeros_like(pred);
  const Vol plain = DravelUtils::transform_model_to_scan_space(pred, s, Susc(), false, om, &jac, nullptr);
  const Vol modulated = DravelUtils::transform_model_to_scan_space(pred, s, Susc(), true, om2, &jac, nullptr);
  EXPECT_LT(jac(2, 8, 1), 0.95f);  // the inverse of a stretching field compresses
  for (int64_t v : {int64_t(7), int64_t(50), int64_t(200)}) {
    const int64_t i = v % NX, j = (v / NX) % NY, k = v / (NX * NY);
    EXPECT_FLOAT_EQ(modulated(i, j, k), plain(i, j, k) * jac(i, j, k));
  }
  EXPECT_EQ(DravelUtils::TransformModelToScanSpace(pred, s, Susc())(3, 5, 1), modulated(3, 5, 1));
  // The transform's mask: 0 where the inversion or the sample is invalid.
  const ECScan zs = make_scan(pred, acq(0, 1, 0), 0, {0, 0, 0, 0}, {3.0, 0, 0, 0, 0, 0});  // 1.5 voxels along x
  Vol zm = image([](int64_t, int64_t, int64_t) { return 1.0f; });
  Vol zjac;
  Vol grad;
  const Vol moved = DravelUtils::transform_model_to_scan_space(pred, zs, Susc(), true, zm, &zjac, &grad);
  ASSERT_EQ(grad.tsize(), 3);
  // A scan voxel samples the prediction at v - t: translated by -1.5 voxels along x.
  const double shift = -zs.ForwardMovementMatrix()(1, 4) / 2.0;
  ASSERT_NEAR(std::fabs(shift), 1.5, 1e-9);
  for (int64_t j = 0; j < NY; j++) for (int64_t i = 0; i < NX; i++) {
    const bool inside = i + shift >= 0.0 && i + shift <= NX - 1 && j > 0;
    EXPECT_EQ(zm(i, j, 2), inside ? 1.0f : 0.0f) << i << "," << j;
    if (inside) {
      EXPECT_NEAR(moved(i, j, 2), pred(i, j, 2) + shift, 1e-3f);  // pred grows by 1 per x voxel
      EXPECT_NEAR(grad(i, j, 2, 0), 1.0f, 1e-3f);
    }
  }
}

TEST(ModelToScanTransform, CoordinatesAndSliceLists)
{
  const Vol pred = test_image();
  const ECScan s = make_scan(pred, acq(0, 1, 0));
  Vol om = image([](int64_t, int64_t, int64_t) { return 1.0f; });
  const ImageCoordinates c = DravelUtils::transform_coordinates_from_model_to_scan_space(pred, s, Susc(), &om, nullptr);
  for (unsigned int k = 0; k < NZ; k++) for (unsigned int j = 0; j < NY; j++) for (unsigned int i = 0; i < NX; i++) {
    const unsigned int n = (k * NY + j) * NX + i;
    EXPECT_NEAR(c.x(n), i, 1e-5f);
    EXPECT_NEAR(c.y(n), j, 1e-5f);
    EXPECT_NEAR(c.z(n), k, 1e-5f);
    EXPECT_EQ(om(i, j, k), j == 0 ? 0.0f : 1.0f);
  }
  const Vol d = s.FieldForModelToScanTransform(Susc());
  ImageCoordinates cc(NX, NY, NZ);
  NEWMAT::Matrix I(4, 4);
  I = 0.0;
  for (int r = 1; r <= 4; r++) I(r, r) = 1.0;
  struct Case { std::vector<unsigned int> slices; const char* msg; } cases[] = {
    {std::vector<unsigned int>(NZ + 1, 0), "DravelUtils::transform_coordinates: slices vector too long"},
    {{0, static_cast<unsigned int>(NZ)}, "DravelUtils::transform_coordinates: slices vector has invalid entry"},
  };
  for (const Case& cs : cases)
    EXPECT_NE(captured_error([&] { DravelUtils::transform_coordinates(pred, d, I, cs.slices, cc, nullptr); }).find(cs.msg),
              std::string::npos) << cs.msg;
}

// ---- slice-wise resampling of a scan into model space ---------------------------------------

TEST(ScanSliceToVolume, UnmovedScanIsReproducedThroughTheStack)
{
  const Vol ima = test_image();
  ECScan s = make_scan(ima, acq(0, 1, 0), 1);
  ASSERT_TRUE(s.IsSliceToVol());
  s.SetPolation(PolationPara(PELVAR::spline, PELVAR::periodic, true, PELVAR::trilinear, 0.005));
  Vol om = zeros_like(ima);
  const Vol out = s.GetUnwarpedIma(Susc(), om);
  for (int64_t k = 0; k < NZ; k++) for (int64_t j = 0; j < NY; j++) for (int64_t i = 0; i < NX; i++) {
    EXPECT_NEAR(out(i, j, k), ima(i, j, k), 1e-3f) << i << "," << j << "," << k;
    EXPECT_EQ(om(i, j, k), 1.0f);
  }
}

TEST(ScanSliceToVolume, HalfSliceShiftOfEveryGroupMovesTheValuesHalfASlice)
{
  // The image rises by 7 per slice; every group moved by half a slice (1.25 mm) along z
  // puts each sample half way between two model slices, so inside the stack the
  // resampled values differ from the unmoved ones by half a slice step.
  const Vol ima = test_image();
  ECScan s = make_scan(ima, acq(0, 1, 0), 1, {0, 0, 0, 0}, {0, 0, 0, 0, 1.25, 0, 0, 0, 0, 0, 0, 0});
  s.SetPolation(PolationPara(PELVAR::spline, PELVAR::periodic, true, PELVAR::trilinear, 0.005));
  Vol om = zeros_like(ima);
  const Vol out = s.GetUnwarpedIma(Susc(), om);
  for (int64_t k = 1; k + 1 < NZ; k++) {
    for (int64_t j = 0; j < NY; j++) for (int64_t i = 0; i < NX; i++) {
      ASSERT_EQ(om(i, j, k), 1.0f) << i << "," << j << "," << k;
      EXPECT_NEAR(std::fabs(out(i, j, k) - ima(i, j, k)), 3.5f, 1e-3f) << i << "," << j << "," << k;
    }
  }
}

// ---- the scan-to-model field in voxels and millimetres ------------------------------------

namespace {

using scan_test_util::Vec;

ECScan UnmovedScan(const PELVAR::volume<float>& ima, const AcqPara& acq)
{
  return ECScan(ima, acq, DiffPara(Vec({1, 0, 0}), 1000.0), ScanMovementModel(0),
                MultiBandGroups(static_cast<unsigned int>(ima.zsize()), 1, 0),
                std::make_shared<LinearScanECModel>(false), 0, nullptr, 1.0);
}

struct HzCase
{
  std::vector<double> pe;
  double readout;
  float vx;
};

void PrintTo(const HzCase& c, std::ostream* os)
{
  *os << "pe (" << c.pe[0] << ", " << c.pe[1] << ", " << c.pe[2] << "), readout " << c.readout << " s, voxel " << c.vx
      << " mm";
}

class ScanToModelConversion : public ::testing::TestWithParam<HzCase> {};

} // namespace

// The scan-to-model field turns Hz into voxels exactly as the field utilities do: the
// factor pe * readout time is rounded to float once and multiplies the float field,
// so both directions of resampling (and the GPU build) see the same displacements.
TEST_P(ScanToModelConversion, MatchesTheFieldUtilitiesBitForBit)
{
  const HzCase c = GetParam();
  PELVAR::volume<float> ima(5, 4, 3);
  ima.setdims(c.vx, c.vx, c.vx);
  ima = 1.0f;
  // With a zero EC field the total field is the susceptibility field itself.
  auto susc = std::make_shared<PELVAR::volume<float>>(ima);
  for (int64_t v = 0; v < susc->nvoxels(); v++) susc->nsfbegin()[v] = 3.7f + 1.13f * static_cast<float>(v);
  const AcqPara acq(Vec(c.pe), c.readout);
  const ECScan s = UnmovedScan(ima, acq);
  const PELVAR::volume<float> got = s.FieldForScanToModelTransform(susc);
  const PELVAR::volume<float> want =
    FieldUtils::Voxel2MMDisplacements(FieldUtils::Hz2VoxelDisplacements(*susc, acq));
  ASSERT_EQ(got.tsize(), 3);
  for (int64_t t = 0; t < 3; t++)
    for (int64_t k = 0; k < 3; k++)
      for (int64_t j = 0; j < 4; j++)
        for (int64_t i = 0; i < 5; i++)
          EXPECT_EQ(got(i, j, k, t), want(i, j, k, t)) << i << "," << j << "," << k << "," << t;
}

INSTANTIATE_TEST_SUITE_P(PhaseEncodeAndReadout, ScanToModelConversion,
                         ::testing::Values(HzCase{{0, 1, 0}, 0.07, 1.0f}, HzCase{{-1, 0, 0}, 0.0913, 1.0f},
                                           HzCase{{0, -1, 0}, 0.0517, 2.5f}));
