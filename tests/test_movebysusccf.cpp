// Movement-by-susceptibility cost function on a tiny series of rotated, distorted b0
// volumes: construction, cache, derivatives against differences, Hessian structure,
// the field files, the second-order index maps and blocks, and an optimisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "MoveBySuscCF.h"
#include "mbs_test_util.h"
#include "orvik/SparseBFMatrix.h"
#include "orvik/nonlin.h"
#include "test_util.h"

using namespace DRAVEL;
using UV = std::vector<unsigned int>;

namespace {

// The series is built once for the suite, but options and manager are made anew for each test,
// because tests move scans and plant fields in the manager.
class MoveBySuscCFTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { series = new mbs_test_util::RotatedSeries(mbs_test_util::Spec()); }
  static void TearDownTestSuite() { delete series; series = nullptr; }
  void SetUp() override
  {
    clo = series->options({"--nthr=2"});
    sm = series->manager(*clo);
  }
  std::unique_ptr<MoveBySuscCF> make(const UV& mps = {3, 4}, unsigned int order = 1, double ksp = 10.0)
  {
    test_util::CoutCapture quiet;
    return std::make_unique<MoveBySuscCF>(*sm, *clo, all_b0s(), UV{}, mps, order, ksp);
  }
  UV all_b0s() const
  {
    UV v;
    for (unsigned int i = 0; i < series->spec().nscans; i++) v.push_back(i);
    return v;
  }
  double cf(const MoveBySuscCF& f, const NEWMAT::ColumnVector& p)
  {
    test_util::CoutCapture quiet;
    return f.cf(p);
  }
  NEWMAT::ColumnVector grad(const MoveBySuscCF& f, const NEWMAT::ColumnVector& p)
  {
    test_util::CoutCapture quiet;
    return f.grad(p);
  }
  NEWMAT::Matrix hess(const MoveBySuscCF& f, const NEWMAT::ColumnVector& p)
  {
    test_util::CoutCapture quiet;
    return f.hess(p, std::shared_ptr<ORVIK::BFMatrix>())->AsMatrix();
  }
  static mbs_test_util::RotatedSeries* series;
  std::unique_ptr<DravelCommandLineOptions> clo;
  std::unique_ptr<ECScanManager> sm;
};

mbs_test_util::RotatedSeries* MoveBySuscCFTest::series = nullptr;

double norm(const NEWMAT::ColumnVector& v)
{
  double s = 0.0;
  for (int i = 1; i <= v.Nrows(); i++) s += v(i) * v(i);
  return std::sqrt(s);
}

double correlation(const float* a, const float* b, const float* m, int64_t n)
{
  // Sums run in double over the voxels where the mask is positive. ca and cb are k times the
  // variances and cab is k times the covariance, so k cancels in the ratio. An empty mask gives 0
  // / 0, a NaN that fails a >= test.
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, k = 0;
  for (int64_t i = 0; i < n; i++) {
    if (!(m[i] > 0)) continue;
    sa += a[i]; sb += b[i]; saa += a[i] * double(a[i]); sbb += b[i] * double(b[i]); sab += a[i] * double(b[i]); k++;
  }
  const double ca = saa - sa * sa / k, cb = sbb - sb * sb / k, cab = sab - sa * sb / k;
  return cab / std::sqrt(ca * cb);
}

TEST_F(MoveBySuscCFTest, KnotSpacingInVoxelsRoundsToNearest)
{
  // 2.5 mm voxels: 10 mm -> 4; the table of 2 mm voxels through a series of 2 mm.
  EXPECT_EQ(make()->Impl().knot_spacing(), (UV{4, 4, 4}));
  mbs_test_util::Spec s;
  s.nx = 8; s.ny = 8; s.nz = 6; s.nscans = 3;
  s.vox = {{2.0f, 2.0f, 2.5f}};
  const mbs_test_util::RotatedSeries small(s);
  const auto o = small.options();
  const auto m = small.manager(*o);
  // The halfway case goes up: 5 / 2 = 2.5 gives 3, where rounding to even would give 2. 4.9 / 2 =
  // 2.45 gives 2, and along z 4.9 / 2.5 = 1.96 also gives 2, where cutting off would give 1.
  const struct { double ksp; UV vox; } cases[] = {{5.0, {3, 3, 2}}, {4.9, {2, 2, 2}}, {10.0, {5, 5, 4}}};
  for (const auto& c : cases) {
    test_util::CoutCapture quiet;
    const MoveBySuscCF f(*m, *o, UV{0, 1}, UV{}, UV{3, 4}, 1, c.ksp);
    EXPECT_EQ(f.Impl().knot_spacing(), c.vox) << c.ksp;
  }
}

TEST_F(MoveBySuscCFTest, ConstructionRefusals)
{
  // Orders 0 and 3 are the neighbours of the allowed range. An empty DWI list alone is accepted,
  // as the fixture passes one; the last case refuses both being empty.
  const struct { UV b0s, mps; unsigned int order; const char* msg; } cases[] = {
    {{0, 1}, {3, 4}, 0, "MoveBySuscCFImpl::MoveBySuscCFImpl: order must be 1 or 2"},
    {{0, 1}, {3, 4}, 3, "MoveBySuscCFImpl::MoveBySuscCFImpl: order must be 1 or 2"},
    {{0, 1}, {}, 1, "the list of movement parameters is empty"},
    {{}, {3, 4}, 1, "both volume lists are empty"},
  };
  for (const auto& c : cases) {
    test_util::CoutCapture out;
    EXPECT_THROW(MoveBySuscCF(*sm, *clo, c.b0s, UV{}, c.mps, c.order, 10.0), DravelException);
    EXPECT_NE(out.buf.str().find(c.msg), std::string::npos) << c.msg;
  }
}

// The hyperparameters of the diffusion predictor come from 10000 voxels, or from all the
// voxels its sample can be drawn from: the mask where every diffusion-weighted scan is
// valid after unwarping (the voxel selection refuses a larger sample).
TEST(MoveBySuscCFHyperparameterSample, CappedAtTheVoxelsTheSampleCanTake)
{
  mbs_test_util::Spec sp;
  sp.nscans = 8;
  sp.ndwi = 6;  // a mask of all 2560 voxels, of which the turned scans leave some edges invalid
  const mbs_test_util::RotatedSeries s(sp);
  // With 200 the cost function aims at 10000 voxels and comes down to the n it can draw from. With
  // 2560 nothing is capped: the request equals the full mask but is larger than n, so the
  // selection throws.
  const struct { const char* nvoxhp; bool capped; } cases[] = {{"--nvoxhp=200", true}, {"--nvoxhp=2560", false}};
  for (const auto& c : cases) {
    const auto clo = s.options({"--nthr=2", "--initrand", "-v", c.nvoxhp});
    const auto sm = s.manager(*clo);
    test_util::CoutCapture out;
    MoveBySuscCF f(*sm, *clo, UV{}, UV{0, 1, 2, 3, 4, 5}, UV{3, 4}, 1, 10.0);
    if (c.capped) {
      EXPECT_TRUE(std::isfinite(f.cf(f.Par())));
      const std::string o = out.buf.str(), key = "the mask holds ";
      const size_t at = o.find(key);
      ASSERT_NE(at, std::string::npos) << o;
      const unsigned long n = std::stoul(o.substr(at + key.size()));
      // Fewer than 2560 shows that n counts the voxels valid in the turned scans and not the whole
      // mask; the lower bound catches a count that has collapsed.
      EXPECT_LT(n, 2560u);
      EXPECT_GT(n, 1000u);
      EXPECT_NE(o.find("estimated from " + std::to_string(n) + " voxels instead of 10000"), std::string::npos) << o;
    }
    else {
      // A sample the user asked for beyond the mask stays the user's, and is refused.
      EXPECT_THROW(f.cf(f.Par()), DravelException);
      EXPECT_NE(out.buf.str().find("rnvox greater than number of non-zero voxels in mask"), std::string::npos);
    }
  }
}

TEST_F(MoveBySuscCFTest, NewObjectAndParameterLength)
{
  const auto f = make();
  const unsigned int m = f->Impl().no_of_parameters_per_field();
  // That is 4 + 3 = 7 twice and 3 + 3 = 6, so 294 coefficients per field and 588 for the two
  // fields of order 1.
  EXPECT_EQ(m, 7u * 7u * 6u);  // (15 + 3) / 4 + 3 along x and y, (9 + 3) / 4 + 3 along z
  EXPECT_EQ(f->NPar(), 2 * m);
  const NEWMAT::ColumnVector p = f->Par();
  ASSERT_EQ(p.Nrows(), static_cast<int>(2 * m));
  for (int i = 1; i <= p.Nrows(); i++) ASSERT_EQ(p(i), 0.0);
  test_util::CoutCapture out;
  EXPECT_THROW(f->cf(NEWMAT::ColumnVector(2 * m + 1)), DravelException);
  EXPECT_NE(out.buf.str().find("MoveBySuscCFImpl::cf: mismatch between p and total no of parameters"), std::string::npos);
  EXPECT_THROW(f->grad(NEWMAT::ColumnVector(2 * m - 1)), DravelException);
  EXPECT_NE(out.buf.str().find("MoveBySuscCFImpl::grad: mismatch"), std::string::npos);
  EXPECT_THROW(f->hess(NEWMAT::ColumnVector(1), nullptr), DravelException);
  EXPECT_NE(out.buf.str().find("MoveBySuscCFImpl::hess: mismatch"), std::string::npos);
  // The three refused calls left the count at 0: the length is checked before any work on the
  // images starts.
  EXPECT_EQ(f->Impl().NoOfRecalculations(), 0u);
}

TEST_F(MoveBySuscCFTest, FirstEvaluationPushesEvenTheZeroStart)
{
  // Fields already in the manager (as from a start file) must not be scored as if they
  // were the zero column.
  PELVAR::volume<float> d = sm->Scan(0).GetIma();
  // 500 everywhere is planted before the object exists. A start at zero looks like nothing to
  // push, yet the manager's fields would then stay at 500 and be scored under the wrong column.
  d = 500.0f;
  sm->SetDerivSuscField(3, d);
  const auto f = make();
  cf(*f, f->Par());
  const std::shared_ptr<const PELVAR::volume<float>> F = sm->GetSuscHzOffResField(1);
  // A null pointer means that the scan has no field, which counts as zero here; otherwise each
  // voxel must be 0.
  if (F) {
    for (const float* p = F->fbegin(); p != F->fend(); ++p) ASSERT_EQ(*p, 0.0f);
  }
}

TEST_F(MoveBySuscCFTest, SameColumnReusesTheSumsUntilResetCache)
{
  const auto f = make();
  NEWMAT::ColumnVector p = f->Par();
  p(100) = 30.0;
  const double c1 = cf(*f, p);
  EXPECT_EQ(f->Impl().NoOfRecalculations(), 1u);
  // The scans change from outside: the cached sums still answer.
  NEWMAT::ColumnVector q = sm->Scan(2).GetParams(ParametersType::ZeroOrderMovement);
  // The cost function is not told of this move. It compares parameter columns, not scans, so
  // whoever moves a scan has to call ResetCache before the next evaluation.
  q(1) += 1.0;
  sm->Scan(2).SetParams(q, ParametersType::Movement);
  EXPECT_EQ(cf(*f, p), c1);
  grad(*f, p);
  hess(*f, p);
  EXPECT_EQ(f->Impl().NoOfRecalculations(), 1u);
  f->ResetCache();
  const double c2 = cf(*f, p);
  EXPECT_EQ(f->Impl().NoOfRecalculations(), 2u);
  EXPECT_NE(c2, c1);
  // lambda changes the value without a recalculation
  f->SetLambda(0.0);
  const double c0 = cf(*f, p);
  f->SetLambda(200.0);
  const double cl = cf(*f, p);
  f->SetLambda(400.0);
  // The cost is linear in lambda, a data term plus lambda times a bending term, so going from 0 to
  // 400 must change it twice as much as going from 0 to 200.
  EXPECT_NEAR(cf(*f, p) - c0, 2.0 * (cl - c0), 1e-9 * std::fabs(cl));
  EXPECT_EQ(f->Impl().NoOfRecalculations(), 2u);
}

TEST_F(MoveBySuscCFTest, GradientMatchesCentralDifferencesNearTheTrueField)
{
  // With the regularisation, the bending energy of the perturbation dominates the largest
  // elements; without it the data terms alone must match. Those take the Jacobian-modulated
  // scan for the unmodulated one, which leaves an error of the order of the Jacobian's
  // departure from 1 (about 0.1 here, 0.015 with a fifth of the fields).
  const struct { double lambda, tol; } cases[] = {{10.0, 0.01}, {0.0, 0.15}};
  for (const auto& c : cases) {
    const auto f = make();
    f->SetLambda(c.lambda);
    const NEWMAT::ColumnVector pt = f->CoefficientsOfFields(series->true_fields());
    NEWMAT::ColumnVector p = pt;
    // The wave moves each coefficient away from the true fields by up to 8, so that the gradient
    // is large enough to compare with differences.
    for (int i = 1; i <= p.Nrows(); i++) p(i) += 8.0 * std::sin(0.7 * i);
    const NEWMAT::ColumnVector g = grad(*f, p);
    // The coefficients where the gradient is largest, of both fields.
    std::vector<int> idx;
    // Each pass takes the largest |g| not yet in idx, so the twelve indices differ. Just these are
    // differenced, since each one costs two evaluations with new sums.
    for (int pass = 0; pass < 12; pass++) {
      int best = 0;
      for (int i = 1; i <= g.Nrows(); i++)
        if (std::find(idx.begin(), idx.end(), i) == idx.end() && (!best || std::fabs(g(i)) > std::fabs(g(best)))) best = i;
      idx.push_back(best);
    }
    double num = 0.0, den = 0.0;
    for (int i : idx) {
      const double h = 0.5;
      NEWMAT::ColumnVector pp = p, pm = p;
      pp(i) += h;
      pm(i) -= h;
      const double fd = (cf(*f, pp) - cf(*f, pm)) / (2 * h);
      num += (fd - g(i)) * (fd - g(i));
      den += g(i) * g(i);
    }
    EXPECT_LT(std::sqrt(num / den), c.tol) << "lambda " << c.lambda;
  }
}

TEST_F(MoveBySuscCFTest, HessianIsSymmetricBlocksWithRegularisedDiagonal)
{
  const auto f = make();
  const NEWMAT::ColumnVector p = f->CoefficientsOfFields(series->true_fields());
  f->SetLambda(0.0);
  // With lambda 0 this is the data part alone; subtracting it from H leaves what the
  // regularisation added.
  const NEWMAT::Matrix H0 = hess(*f, p);
  f->SetLambda(80.0);
  const NEWMAT::Matrix H = hess(*f, p);
  const int m = static_cast<int>(f->Impl().no_of_parameters_per_field());
  ASSERT_EQ(H.Nrows(), 2 * m);
  for (int r = 1; r <= 2 * m; r++)
    for (int c = 1; c <= 2 * m; c++) ASSERT_EQ(H(r, c), H(c, r)) << r << "," << c;
  // lambda / (nfields nvox) times the bending-energy Hessian, on B00 and B11 only
  SONDEL::splinefield sp({16, 16, 10}, {2.5, 2.5, 2.5}, {4, 4, 4});
  const NEWMAT::Matrix B = sp.BendEnergyHess(ORVIK::BFMatrixDoublePrecision)->AsMatrix();
  const double s = 80.0 / (2.0 * f->Impl().nvox());
  for (int r = 1; r <= 2 * m; r++)
    for (int c = 1; c <= 2 * m; c++) {
      // True when row and column lie in the same half, that is in B00 or B11. The modulo below
      // maps both halves onto the one spline matrix: with m = 294, row 295 becomes row 1.
      const bool diag_block = (r <= m) == (c <= m);
      const double expect = diag_block ? s * B((r - 1) % m + 1, (c - 1) % m + 1) : 0.0;
      // The difference of two large elements loses digits, so the tolerance grows with H as well
      // as with the expected value; 1e-12 keeps it above zero where both are 0.
      ASSERT_NEAR(H(r, c) - H0(r, c), expect, 1e-9 * (std::fabs(expect) + std::fabs(H(r, c)) + 1e-12)) << r << "," << c;
    }
}

TEST_F(MoveBySuscCFTest, HessianPredictsTheChangeOfTheGradient)
{
  const auto f = make();
  f->SetLambda(10.0);
  const NEWMAT::ColumnVector p = f->CoefficientsOfFields(series->true_fields());
  NEWMAT::ColumnVector d(p.Nrows());
  for (int i = 1; i <= d.Nrows(); i++) d(i) = 4.0 * std::cos(0.3 * i);
  const NEWMAT::Matrix H = hess(*f, p);
  const NEWMAT::ColumnVector g0 = grad(*f, p);
  const NEWMAT::ColumnVector g1 = grad(*f, p + d);
  const NEWMAT::ColumnVector Hd = H * d;
  // To first order, a step d changes the gradient by H d. The data part is not linear in the
  // fields over such a step, so agreement to a tenth is asked, not equality.
  EXPECT_LT(norm(Hd - (g1 - g0)) / norm(g1 - g0), 0.1);
}

// Field k of a parameter vector of m coefficients per field, on the fixture's grid.
PELVAR::volume<float> field_of(const NEWMAT::ColumnVector& p, unsigned int k, unsigned int m)
{
  SONDEL::splinefield sp({16, 16, 10}, {2.5, 2.5, 2.5}, {4, 4, 4});
  NEWMAT::ColumnVector ck(static_cast<int>(m));
  // Coefficients lie field after field: field k takes k m + 1 to k m + m, so with m = 294 field 1
  // starts at 295.
  for (unsigned int i = 1; i <= m; i++) ck(static_cast<int>(i)) = p(static_cast<int>(k * m + i));
  sp.SetCoef(ck);
  PELVAR::volume<float> v(16, 16, 10);
  sp.AsVolume(v, SONDEL::FIELD);
  return v;
}

TEST_F(MoveBySuscCFTest, FirstOrderFileInHzPerDegreeForRotations)
{
  // Parameters 0 to 2 are translations and keep Hz per mm, so in {0, 3} only the second volume is
  // scaled by pi / 180.
  const struct { UV mps; bool scaled[2]; } cases[] = {{{3, 4}, {true, true}}, {{0, 3}, {false, true}}};
  for (const auto& c : cases) {
    const auto f = make(c.mps);
    const unsigned int m = f->Impl().no_of_parameters_per_field();
    NEWMAT::ColumnVector p(2 * m);
    for (int i = 1; i <= p.Nrows(); i++) p(i) = 10.0 + std::sin(0.1 * i) * 50.0;
    f->Impl().set_field_parameters(*sm, p);
    const std::string fname = series->file("fo.nii.gz");
    f->WriteFirstOrderFields(fname);
    PELVAR::volume<float> out;
    PELVAR::read_volume4D(out, fname);
    ASSERT_EQ(out.tsize(), 2);
    for (unsigned int k = 0; k < 2; k++) {
      const PELVAR::volume<float> v = field_of(p, k, m);
      const float s = c.scaled[k] ? static_cast<float>(3.141592653589793 / 180.0) : 1.0f;
      for (int64_t i = 0; i < v.nvoxels(); i++) ASSERT_EQ(out.fbegin(k)[i], v.fbegin()[i] * s) << k << " " << i;
    }
  }
}

// Order 2 with (3, 4): the first-order file holds fields 0 and 1 in Hz per degree, the
// second-order file fields (0,0), (1,0), (1,1) as the fields give them (Hz per rad^2).
TEST_F(MoveBySuscCFTest, SecondOrderFileHoldsThePairFieldsUnscaled)
{
  const auto f = make({3, 4}, 2);
  const unsigned int m = f->Impl().no_of_parameters_per_field();
  NEWMAT::ColumnVector p(5 * m);
  // The first term is 20, 40, 60, 80 and 100 for fields 0 to 4, so a field written to the wrong
  // volume would stand out against the wave of 30.
  for (int i = 1; i <= p.Nrows(); i++) p(i) = 20.0 * ((i - 1) / static_cast<int>(m) + 1) + 30.0 * std::sin(0.1 * i);
  f->Impl().set_field_parameters(*sm, p);
  const std::string f1 = series->file("fo2.nii.gz"), f2 = series->file("so2.nii.gz");
  f->WriteFirstOrderFields(f1);
  f->WriteSecondOrderFields(f2);
  PELVAR::volume<float> o1, o2;
  PELVAR::read_volume4D(o1, f1);
  PELVAR::read_volume4D(o2, f2);
  ASSERT_EQ(o1.tsize(), 2);
  ASSERT_EQ(o2.tsize(), 3);
  const float deg = static_cast<float>(3.141592653589793 / 180.0);
  for (unsigned int k = 0; k < 5; k++) {
    const PELVAR::volume<float> v = field_of(p, k, m);
    const float* w = k < 2 ? o1.fbegin(k) : o2.fbegin(k - 2);
    for (int64_t i = 0; i < v.nvoxels(); i++) ASSERT_EQ(w[i], k < 2 ? v.fbegin()[i] * deg : v.fbegin()[i]) << k << " " << i;
  }
}

// A scan moved off the grid leaves no voxel valid in every scan: refused, not divided by 0.
TEST_F(MoveBySuscCFTest, MaskWithoutVoxelsIsRefused)
{
  NEWMAT::ColumnVector q = sm->Scan(1).GetParams(ParametersType::ZeroOrderMovement);
  // The grid is 16 * 2.5 = 40 mm wide along x, so a shift of 1000 mm takes the scan right out of
  // it.
  q(1) += 1000.0;
  sm->Scan(1).SetParams(q, ParametersType::Movement);
  const auto f = make();
  test_util::CoutCapture out;
  // Construction goes through; the refusal comes with the first evaluation, when the sums are
  // formed.
  EXPECT_THROW(f->cf(f->Par()), DravelException);
  EXPECT_NE(out.buf.str().find("MoveBySuscCFImpl::recalculate_sum_images: the mask of the volumes holds no voxel"),
            std::string::npos) << out.buf.str();
}

TEST_F(MoveBySuscCFTest, SecondOrderIndexMapsAndFirstPositions)
{
  using Pair = std::pair<unsigned int, unsigned int>;
  const auto f1 = make({3}, 2);
  const auto& i1 = f1->Impl();
  // An index vector holds the power of each movement parameter in the product of two field terms.
  // With one parameter, square times square gives power 4, and square times first order gives 3.
  EXPECT_EQ(i1.build_second_order_pmap(), (MoveBySuscCFImpl::IndexMap{{{4}}}));
  EXPECT_EQ(i1.build_cross_pmap(), (MoveBySuscCFImpl::IndexMap{{{3}}}));
  const auto f2 = make({3, 4}, 2);
  const auto& i2 = f2->Impl();
  EXPECT_EQ(i2.NPar(), 5 * i2.no_of_parameters_per_field());
  const MoveBySuscCFImpl::IndexMap so = i2.build_second_order_pmap(), cr = i2.build_cross_pmap();
  // Rows and columns are the pairs (0,0), (1,0), (1,1). With parameters a and b, [1][1] is ab
  // times ab and [2][0] is bb times aa: both are the monomial {2, 2}, which therefore occurs
  // twice.
  EXPECT_EQ(so, (MoveBySuscCFImpl::IndexMap{{{4, 0}}, {{3, 1}, {2, 2}}, {{2, 2}, {1, 3}, {0, 4}}}));
  EXPECT_EQ(cr, (MoveBySuscCFImpl::IndexMap{{{3, 0}, {2, 1}}, {{2, 1}, {1, 2}}, {{1, 2}, {0, 3}}}));
  // first tells whether the monomial has not occurred earlier, reading row by row; src is where it
  // first occurs. So {2, 2} at [2][0] points back to [1][1], and {2, 1} at [1][0] of the cross map
  // to [0][1].
  const struct { const MoveBySuscCFImpl::IndexMap* map; unsigned int i, j; bool first; Pair src; } pos[] = {
    {&so, 2, 0, false, {1, 1}}, {&so, 1, 1, true, {1, 1}}, {&so, 2, 2, true, {2, 2}},
    {&cr, 1, 0, false, {0, 1}}, {&cr, 2, 0, false, {1, 1}}, {&cr, 2, 1, true, {2, 1}},
  };
  for (const auto& c : pos) {
    const std::vector<unsigned int>& iv = (*c.map)[c.i][c.j];
    EXPECT_EQ(i2.is_first_index_pair(c.i, c.j, iv, *c.map), c.first) << c.i << c.j;
    EXPECT_EQ(i2.find_first_index_pair(iv, *c.map), c.src) << c.i << c.j;
  }
  const auto f3 = make({0, 3, 4}, 2);
  const auto& i3 = f3->Impl();
  // Pairs are numbered (0,0), (1,0), (1,1), (2,0), (2,1), (2,2): index 3 is (2,0), 5 is (2,2) and
  // 6 is past the end for three parameters.
  EXPECT_EQ(i3.get_second_order_index_pair(3, 3), Pair(2, 0));
  EXPECT_EQ(i3.get_second_order_index_pair(5, 3), Pair(2, 2));
  EXPECT_EQ(i3.make_index_vector(Pair(2, 2), Pair(0, 0), 3), (UV{2, 0, 2}));
  test_util::CoutCapture out;
  EXPECT_THROW(i3.get_second_order_index_pair(6, 3), DravelException);
  EXPECT_NE(out.buf.str().find("MoveBySuscCFImpl::get_second_order_index_pair: I should not be here"), std::string::npos);
  EXPECT_THROW(i2.find_first_index_pair(UV{1, 1}, so), DravelException);
  EXPECT_NE(out.buf.str().find("ivec is not a member of pmap."), std::string::npos);
  EXPECT_THROW(i2.is_first_index_pair(0, 0, UV{3, 1}, so), DravelException);
  EXPECT_NE(out.buf.str().find("ivec is not the i-j'th member of pmap."), std::string::npos);
}

TEST_F(MoveBySuscCFTest, SecondOrderBlocksShareOrCopyByMonomial)
{
  const auto f = make({3, 4}, 2);
  auto& impl = f->Impl();
  PELVAR::volume<float> img = sm->Scan(0).GetIma();
  PELVAR::volume<char> cm(16, 16, 10);
  cm = static_cast<char>(1);
  // Sums that differ per position, so a wrongly shared block would show.
  std::vector<ImageVec> so(3), cr(3, ImageVec(2));
  // The factors are 1 + i + 3j: 5 at [1][1] but 3 at [2][0], though the two share a monomial.
  // Equal blocks below thus show that [2][0] was taken from [1][1] and not built from its own sum.
  for (unsigned int i = 0; i < 3; i++)
    for (unsigned int j = 0; j <= i; j++) so[i].push_back(img * static_cast<float>(1 + i + 3 * j));
  for (unsigned int i = 0; i < 3; i++)
    for (unsigned int k = 0; k < 2; k++) cr[i][k] = img * static_cast<float>(2 + i + 5 * k);
  const std::map<BpeVec, std::vector<ImageVec>> none;
  // The caller sizes the lists: a lower triangle of 1, 2 and 3 blocks for the symmetric
  // second-order part, a full 3 by 2 for the cross part.
  BlockList sb(3), cb(3, std::vector<std::shared_ptr<ORVIK::BFMatrix>>(2));
  for (unsigned int i = 0; i < 3; i++) sb[i].resize(i + 1);
  impl.calculate_second_order_subm(so, none, none, cm, 1000, sb);
  impl.calculate_cross_subm(cr, none, none, cm, 1000, cb);
  for (const auto& row : sb)
    for (const auto& b : row) ASSERT_TRUE(b);
  // [2][0] carries the monomial of [1][1]: an own copy, as a diagonal block is regularised in place.
  EXPECT_NE(sb[2][0], sb[1][1]);
  const NEWMAT::Matrix a = sb[2][0]->AsMatrix(), b = sb[1][1]->AsMatrix();
  EXPECT_EQ(a.Nrows(), b.Nrows());
  for (int r = 1; r <= a.Nrows(); r += 13)
    for (int c = 1; c <= a.Ncols(); c += 7) ASSERT_EQ(a(r, c), b(r, c));
  // Cross blocks lie off the diagonal and are not regularised, so equal monomials may share one
  // matrix; the pointers are equal here, and the contents need no check.
  EXPECT_EQ(cb[1][0], cb[0][1]);
  EXPECT_EQ(cb[2][0], cb[1][1]);
  EXPECT_NE(cb[2][1], cb[1][1]);
  // Regularising a diagonal block leaves the others alone.
  const double before = sb[2][0]->Peek(1, 1);
  // Adding the block to itself with weight 1 doubles it in place. If [2][0] were the same object,
  // its element would double too.
  sb[1][1]->AddToMe(*sb[1][1], 1.0);
  EXPECT_EQ(sb[2][0]->Peek(1, 1), before);

  // Guards: order 1 builds no second-order block and accumulates no second-order sum.
  const auto f1 = make({3, 4}, 1);
  test_util::CoutCapture out;
  EXPECT_THROW(f1->Impl().calculate_second_order_subm(so, none, none, cm, 1000, sb), DravelException);
  EXPECT_NE(out.buf.str().find("MoveBySuscCFImpl::calculate_second_order_subm: I should not be here."), std::string::npos);
  EXPECT_THROW(f1->Impl().calculate_cross_subm(cr, none, none, cm, 1000, cb), DravelException);
  EXPECT_NE(out.buf.str().find("MoveBySuscCFImpl::calculate_cross_subm: I should not be here."), std::string::npos);
  NEWMAT::ColumnVector q(6);
  q = 0.1;
  EXPECT_THROW(f1->Impl().recalculate_sum_so_imas_for_hess(q, BpeVec{0, 1, 0}, img, img), DravelException);
  EXPECT_NE(out.buf.str().find("MoveBySuscCFImpl::recalculate_sum_so_imas_for_hess: I should not be here."), std::string::npos);
  EXPECT_THROW(f1->Impl().recalculate_sum_cross_imas_for_hess(q, BpeVec{0, 1, 0}, img, img), DravelException);
  EXPECT_NE(out.buf.str().find("MoveBySuscCFImpl::recalculate_sum_cross_imas_for_hess: I should not be here."), std::string::npos);
}

TEST_F(MoveBySuscCFTest, SecondOrderHessianIsSymmetricAndSized)
{
  const auto f = make({3, 4}, 2);
  const unsigned int m = f->Impl().no_of_parameters_per_field();
  NEWMAT::ColumnVector p(5 * m);
  p = 0.0;
  const NEWMAT::Matrix H = hess(*f, p);
  // Five fields, two of first and three of second order, give 5 * 294 = 1470 rows.
  ASSERT_EQ(H.Nrows(), static_cast<int>(5 * m));
  for (int r = 1; r <= H.Nrows(); r += 3)
    for (int c = 1; c <= H.Ncols(); c++) ASSERT_EQ(H(r, c), H(c, r)) << r << "," << c;
  EXPECT_EQ(grad(*f, p).Nrows(), static_cast<int>(5 * m));
}

TEST_F(MoveBySuscCFTest, OptimiserRecoversTheFieldAndLeavesTheAcceptedEstimate)
{
  const auto f = make();
  // The test fields bend on a scale of a few voxels: a light regularisation.
  f->SetLambda(0.01);
  ORVIK::NonlinParam np(static_cast<int>(f->NPar()), ORVIK::NL_LM, f->Par());
  np.SetMaxIter(6);
  np.SetGaussNewtonType(ORVIK::LM_GN);
  {
    test_util::CoutCapture quiet;
    ORVIK::nonlin(np, *f);
  }
  const NEWMAT::ColumnVector est = f->Par();
  const NEWMAT::ColumnVector acc = np.Par();
  // The last column tried may have been rejected. The object must still end on the accepted one,
  // because WriteFirstOrderFields writes what the fields hold now.
  for (int i = 1; i <= est.Nrows(); i++) ASSERT_EQ(est(i), acc(i));
  const std::string fname = series->file("est.nii.gz");
  f->WriteFirstOrderFields(fname);
  PELVAR::volume<float> out;
  PELVAR::read_volume4D(out, fname);
  const PELVAR::volume<float> truth = series->true_fields();
  const PELVAR::volume<float>& mask = f->Impl().mask();
  // Correlation ignores scale and offset, so this checks the shape of each field within the mask,
  // not its size in Hz.
  for (int64_t k = 0; k < 2; k++)
    EXPECT_GE(correlation(out.fbegin(k), truth.fbegin(k), mask.fbegin(), mask.nvoxels()), 0.9) << "field " << k;
  // A rejected trial elsewhere, then the accepted column again (as the optimiser ends):
  // the estimate and the manager's fields are the accepted ones.
  NEWMAT::ColumnVector trial = est;
  // Coefficient 50 belongs to field 0. The trial makes the object take on other fields, so the
  // next call has to put the accepted ones back.
  trial(50) += 100.0;
  cf(*f, trial);
  cf(*f, est);
  const NEWMAT::ColumnVector back = f->Par();
  for (int i = 1; i <= est.Nrows(); i++) ASSERT_EQ(back(i), est(i));
  const std::string f2 = series->file("est2.nii.gz");
  f->WriteFirstOrderFields(f2);
  PELVAR::volume<float> out2;
  PELVAR::read_volume4D(out2, f2);
  for (int64_t i = 0; i < out.totalElements(); i++) ASSERT_EQ(out.fbegin()[i], out2.fbegin()[i]);
}

} // namespace
