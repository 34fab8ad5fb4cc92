// Hyperparameter cost functions and estimators: special values of the costs, the
// threaded evaluation against the serial one, scale freedom of cross-validation, the
// printed blocks of the estimators, the fudge factor, and recovery of known
// hyperparameters from data drawn from the model.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "HyParEstimator.h"
#include "KMatrix.h"
#include "common/test_util.h"
#include "gp_test_util.h"
#include "scan_test_util.h"

using namespace DRAVEL;
using gp_test_util::Fixture14;
using gp_test_util::Logs;
using scan_test_util::FirstLine;

namespace {

NEWMAT::ColumnVector Col(const std::vector<double>& v) { return scan_test_util::Vec(v); }

std::vector<double> NewSphHpar() { return Logs({2.0, 1.3, 0.8, 0.3, 0.4, 0.5}); }

std::shared_ptr<KMatrix> NewSph(const std::vector<DiffPara>& dp, const std::vector<double>& hpar)
{
  auto K = std::make_shared<NewSphericalKMatrix>(false);
  K->SetDiffusionPar(dp);
  K->SetHyperPar(hpar);
  return K;
}

template <class CF>
double Cost(CF cf, const std::vector<NEWMAT::ColumnVector>& data, const std::shared_ptr<const KMatrix>& K,
            const std::vector<double>& hpar)
{
  cf.SetData(data);
  cf.SetKMatrix(K);
  return cf.cf(Col(hpar));
}

// Counts evaluations and records which cost-function object ran them.
class SpyCF : public CVHyParCF
{
public:
  struct Log {
    unsigned int count = 0;
    std::set<const void*> objects;
  };
  SpyCF() : _log(std::make_shared<Log>()) {}
  std::shared_ptr<HyParCF> Clone() const override { return std::make_shared<SpyCF>(*this); }
  double cf(const NEWMAT::ColumnVector& p) const override
  {
    _log->count++;
    _log->objects.insert(this);
    return CVHyParCF::cf(p);
  }
  std::shared_ptr<Log> _log;
};

// Exposes the matrix a cost function evaluates on.
class CVProbe : public CVHyParCF
{
public:
  using HyParCF::_K;
};

double Rel(double a, double b) { return std::abs(a - b) / std::max(std::abs(a), std::abs(b)); }

} // namespace

// ---- cost functions -----------------------------------------------------------------

TEST(HyParCostFunction, IndefiniteKCostsTheLargestFiniteDouble)
{
  auto K = std::make_shared<SphericalKMatrix>(false);
  K->SetDiffusionPar(Fixture14());
  std::vector<double> h = K->GetHyperPar();
  for (unsigned int p : {3u, 5u, 10u}) h[p] = std::log(50.0);  // cross-shell covariances far too large
  const std::vector<NEWMAT::ColumnVector> data(4, NEWMAT::ColumnVector(14));
  EXPECT_EQ(Cost(MMLHyParCF(), data, K, h), 1.7976931348623157e308);
  EXPECT_EQ(Cost(CVHyParCF(), data, K, h), 1.7976931348623157e308);
  EXPECT_EQ(Cost(GPPHyParCF(), data, K, h), 1.7976931348623157e308);
  EXPECT_EQ(Cost(CVHyParCF(3), data, K, h), std::numeric_limits<double>::max());
}

TEST(HyParCostFunction, AllZeroDataLeaveOnlyTheDeterminantTerms)
{
  const std::shared_ptr<KMatrix> K = NewSph(Fixture14(), NewSphHpar());
  K->CalculateInvK();
  const NEWMAT::SymmetricMatrix iK = K->iK();
  const std::vector<NEWMAT::ColumnVector> zeros(6, NEWMAT::ColumnVector(14));
  double sum_ln_d = 0.0;
  for (int i = 1; i <= 14; i++) sum_ln_d += std::log(iK(i, i));
  EXPECT_NEAR(Cost(MMLHyParCF(), zeros, K, NewSphHpar()), 0.5 * 6 * K->LogDet(), 1e-12);
  EXPECT_EQ(Cost(CVHyParCF(), zeros, K, NewSphHpar()), 0.0);
  EXPECT_NEAR(Cost(GPPHyParCF(), zeros, K, NewSphHpar()), -0.5 * 6 * sum_ln_d / 14, 1e-12);
}

TEST(HyParCostFunction, ThreadedEvaluationEqualsSerial)
{
  const std::shared_ptr<KMatrix> K = NewSph(Fixture14(), NewSphHpar());
  const std::vector<NEWMAT::ColumnVector> data = gp_test_util::SampleGP(*K, 10, 3);
  const std::vector<double> p = Logs({1.5, 1.1, 0.7, 0.35, 0.45, 0.4});
  // Ten vectors over three threads: [0, 3), [3, 6), [6, 10).
  EXPECT_EQ(DravelUtils::ScansPerThread(10, 3), (std::vector<unsigned int>{0, 3, 6, 10}));
  const double mml1 = Cost(MMLHyParCF(), data, K, p);
  const double cv1 = Cost(CVHyParCF(), data, K, p);
  const double gpp1 = Cost(GPPHyParCF(), data, K, p);
  EXPECT_LT(Rel(Cost(MMLHyParCF(3), data, K, p), mml1), 1e-12);
  // Five threads: the caller (4) collects 3, then 2 (which holds 1), then 0.
  EXPECT_LT(Rel(Cost(CVHyParCF(5), data, K, p), cv1), 1e-12);
  for (unsigned int t : {2u, 4u, 7u, 16u}) {  // 16: more threads than vectors, empty ranges
    EXPECT_LT(Rel(Cost(MMLHyParCF(t), data, K, p), mml1), 1e-12) << t;
    EXPECT_LT(Rel(Cost(CVHyParCF(t), data, K, p), cv1), 1e-12) << t;
  }
  EXPECT_EQ(Cost(GPPHyParCF(4), data, K, p), gpp1);
  // A failure on a worker reaches the caller after all threads are joined.
  std::vector<NEWMAT::ColumnVector> bad = data;
  bad[1] = NEWMAT::ColumnVector(13);
  EXPECT_EQ(FirstLine([&] { Cost(CVHyParCF(5), bad, K, p); }), "DRAVEL::MultiShellKMatrix::iKy:const: Invalid size of vector y");
  EXPECT_EQ(FirstLine([&] { Cost(MMLHyParCF(3), bad, K, p); }), "DRAVEL::MultiShellKMatrix::iKy:const: Invalid size of vector y");
  EXPECT_EQ(FirstLine([&] { Cost(GPPHyParCF(), bad, K, p); }), "DRAVEL::MultiShellKMatrix::iKy:const: Invalid size of vector y");
  EXPECT_EQ(FirstLine([&] { Cost(MMLHyParCF(), data, K, {0.0}); }), "DRAVEL::MultiShellKMatrix::SetHyperPar: Invalid # of hyperparameters");
}

// The one-thread cost with the products of its blocks formed on several threads:
// 1300 vectors of 14 scans make blocks of 585, 585 and 130 columns, whose
// contributions must be added in block order to keep every bit.
TEST(HyParCostFunction, BlocksOnThreadsKeepTheOneThreadValue)
{
  const std::shared_ptr<KMatrix> K = NewSph(Fixture14(), NewSphHpar());
  const std::vector<NEWMAT::ColumnVector> data = gp_test_util::SampleGP(*K, 1300, 5);
  const std::vector<double> p = Logs({1.5, 1.1, 0.7, 0.35, 0.45, 0.4});
  struct Case { const char* name; std::shared_ptr<HyParCF> cf; };
  const std::vector<Case> cases = {{"MML", std::make_shared<MMLHyParCF>()}, {"CV", std::make_shared<CVHyParCF>()}};
  for (const Case& c : cases) {
    c.cf->SetData(data);
    c.cf->SetKMatrix(K);
    const double one = c.cf->cf(Col(p));
    for (unsigned int t : {2u, 3u, 8u}) {
      c.cf->SetBlockThreads(t);
      EXPECT_EQ(c.cf->cf(Col(p)), one) << c.name << " on " << t << " threads";
    }
    // A bad vector in a late block fails on a worker and reaches the caller.
    std::vector<NEWMAT::ColumnVector> bad = data;
    bad[1200] = NEWMAT::ColumnVector(13);
    c.cf->SetData(bad);
    EXPECT_EQ(FirstLine([&] { c.cf->cf(Col(p)); }), "DRAVEL::MultiShellKMatrix::iKy:const: Invalid size of vector y") << c.name;
  }
  // The estimate through an estimator given threads is the one-thread estimate.
  std::vector<std::vector<double>> h;
  for (unsigned int t : {1u, 3u, 4u, 8u}) {
    FullMontyHyParEstimator e(std::make_shared<CVHyParCF>(), 1.0, 1300, 1, false);
    e.SetEvaluationThreads(t);
    e.SetData(data);
    e.Estimate(K, false);
    h.push_back(e.GetHyperParameters());
    EXPECT_EQ(h.back(), h.front()) << t << " threads";
  }
}

// One cost-function object evaluated again and again, as in an estimate, keeps its data
// blocks between evaluations: the values must be those of a fresh object at every point
// and on 1, 3 and 8 threads, new data must replace the kept blocks, and a K of another
// size must not be fed the blocks built for the old one.
TEST(HyParCostFunction, RepeatedEvaluationsMatchFreshOnes)
{
  const std::shared_ptr<KMatrix> K = NewSph(Fixture14(), NewSphHpar());
  const std::vector<NEWMAT::ColumnVector> data = gp_test_util::SampleGP(*K, 1300, 5);
  // As many blocks as data (585, 585 and 80 columns), so only the data tell them apart.
  const std::vector<NEWMAT::ColumnVector> other = gp_test_util::SampleGP(*K, 1250, 9);
  const std::vector<std::vector<double>> points = {
    Logs({1.5, 1.1, 0.7, 0.35, 0.45, 0.4}), Logs({2.5, 0.9, 1.2, 0.2, 0.3, 0.6}), NewSphHpar(),
    Logs({1.0, 1.4, 0.5, 0.5, 0.5, 0.5})};
  struct Case { const char* name; std::shared_ptr<HyParCF> cf; std::function<double(const std::vector<NEWMAT::ColumnVector>&, const std::vector<double>&)> fresh; };
  const std::vector<Case> cases = {
    {"MML", std::make_shared<MMLHyParCF>(), [&](const std::vector<NEWMAT::ColumnVector>& d, const std::vector<double>& p) { return Cost(MMLHyParCF(), d, K, p); }},
    {"CV", std::make_shared<CVHyParCF>(), [&](const std::vector<NEWMAT::ColumnVector>& d, const std::vector<double>& p) { return Cost(CVHyParCF(), d, K, p); }},
  };
  for (const Case& c : cases) {
    c.cf->SetKMatrix(K);
    for (const auto* d : {&data, &other}) {
      c.cf->SetData(*d);
      for (unsigned int t : {1u, 3u, 8u}) {
        c.cf->SetBlockThreads(t);
        for (size_t k = 0; k < points.size(); k++) {
          EXPECT_EQ(c.cf->cf(Col(points[k])), c.fresh(*d, points[k]))
            << c.name << " point " << k << " on " << t << " threads, " << d->size() << " vectors";
        }
      }
    }
    // Blocks kept for vectors of 14 must not be handed to a K of 13 scans: 1170 vectors
    // make two blocks for either size (585 and 630 columns a block).
    c.cf->SetData(std::vector<NEWMAT::ColumnVector>(data.begin(), data.begin() + 1170));
    EXPECT_EQ(c.cf->cf(Col(NewSphHpar())), c.fresh(std::vector<NEWMAT::ColumnVector>(data.begin(), data.begin() + 1170), NewSphHpar())) << c.name;
    std::vector<DiffPara> dp13 = Fixture14();
    dp13.pop_back();
    c.cf->SetKMatrix(NewSph(dp13, NewSphHpar()));
    EXPECT_EQ(FirstLine([&] { c.cf->cf(Col(NewSphHpar())); }), "DRAVEL::MultiShellKMatrix::iKy:const: Invalid size of vector y") << c.name;
    c.cf->SetBlockThreads(1);
  }
}

TEST(HyParCostFunction, CrossValidationIsFreeOfTheVarianceScale)
{
  const std::shared_ptr<KMatrix> K = NewSph(Fixture14(), NewSphHpar());
  const std::vector<NEWMAT::ColumnVector> data = gp_test_util::SampleGP(*K, 30, 5);
  const std::vector<double> p = NewSphHpar();
  std::vector<double> scaled = p;
  for (unsigned int i : {0u, 3u, 4u, 5u}) scaled[i] += std::log(7.5);  // signal and error variances x 7.5
  EXPECT_LT(Rel(Cost(CVHyParCF(), data, K, scaled), Cost(CVHyParCF(), data, K, p)), 1e-12);
  // The likelihood costs do see the scale.
  EXPECT_GT(Rel(Cost(MMLHyParCF(), data, K, scaled), Cost(MMLHyParCF(), data, K, p)), 1e-3);
  EXPECT_GT(Rel(Cost(GPPHyParCF(), data, K, scaled), Cost(GPPHyParCF(), data, K, p)), 1e-3);
}

TEST(HyParCostFunction, EvaluationsUseTheirOwnMatrixSharedByClones)
{
  const std::shared_ptr<KMatrix> K = NewSph(Fixture14(), NewSphHpar());
  CVProbe a;
  a.SetData(gp_test_util::SampleGP(*K, 5, 1));
  a.SetKMatrix(K);
  const std::shared_ptr<HyParCF> b = a.Clone();
  const std::vector<double> p = Logs({1.0, 1.0, 1.0, 0.2, 0.2, 0.2});
  b->cf(Col(p));
  EXPECT_EQ(a._K->GetHyperPar(), p);      // the clone evaluated on the same matrix object
  EXPECT_EQ(K->GetHyperPar(), NewSphHpar());  // the caller's matrix is not touched
  EXPECT_TRUE(a._K->IsValid());
}

// ---- estimators ---------------------------------------------------------------------

TEST(HyParEstimatorFixed, ReturnsTheGivenValuesAndPrintsOnlyWhenVerbose)
{
  FixedValueHyParEstimator e(Col({1.0, -2.5, 3.0}));
  EXPECT_EQ(e.GetNVox(), 0u);
  EXPECT_EQ(e.RndInit(), 0);
  const std::shared_ptr<HyParEstimator> c = e.Clone();
  {
    test_util::CoutCapture cap;
    c->Estimate(std::shared_ptr<const KMatrix>(), false);
    EXPECT_EQ(cap.buf.str(), "");
  }
  EXPECT_EQ(c->GetHyperParameters(), (std::vector<double>{1.0, -2.5, 3.0}));
  test_util::CoutCapture cap;
  c->Estimate(NewSph(Fixture14(), NewSphHpar()), true);
  const std::vector<std::string> l = cap.Lines();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0].rfind("Hyperparameters set to user specified values: ", 0), 0u) << l[0];
  EXPECT_NE(l[1].find("-2.5"), std::string::npos);
  EXPECT_EQ(l[3], "");
}

TEST(HyParEstimatorCheap, GuessWithFiveTimesTheErrorVariances)
{
  const std::shared_ptr<KMatrix> K = NewSph(Fixture14(), NewSphHpar());
  const std::vector<NEWMAT::ColumnVector> data = gp_test_util::SampleGP(*K, 50, 2);
  CheapAndCheerfulHyParEstimator e(50, 3);
  EXPECT_EQ(e.GetNVox(), 50u);
  EXPECT_EQ(e.RndInit(), 3);
  EXPECT_TRUE(e.GetHyperParameters().empty());
  e.SetData(data);
  test_util::CoutCapture cap;
  e.Estimate(K, true);
  std::vector<double> want = K->GetHyperParGuess(data);
  for (unsigned int i : {3u, 4u, 5u}) want[i] += std::log(5.0);
  const std::vector<double> got = e.GetHyperParameters();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(got[i], want[i], 1e-14) << i;
  EXPECT_EQ(K->GetHyperPar(), NewSphHpar());
  const std::vector<std::string> l = cap.Lines();
  ASSERT_EQ(l.size(), 7u);  // the text with the first element, five more, a blank line
  EXPECT_EQ(l[0].rfind("Hyperparameters guesstimated to be: ", 0), 0u);

  // A shell-pair kernel: ln 5 on the stored error variance of every shell.
  auto S = std::make_shared<SphericalKMatrix>(false);
  S->SetDiffusionPar(Fixture14());
  CheapAndCheerfulHyParEstimator es(50, 0);
  es.SetData(data);
  es.Estimate(S, false);
  std::vector<double> ws = S->GetHyperParGuess(data);
  for (unsigned int i : {2u, 9u, 14u}) ws[i] += std::log(5.0);
  const std::vector<double> gs = es.GetHyperParameters();
  for (size_t i = 0; i < ws.size(); i++) EXPECT_NEAR(gs[i], ws[i], 1e-14) << i;
}

struct FullCase {
  double evff;
  bool v;
  bool verbose;
  std::vector<std::string> blocks;  // line starts expected, in order
  std::vector<std::string> absent;
};

TEST(HyParEstimatorFull, PrintedBlocksOfTheTwoVerboseFlags)
{
  const std::shared_ptr<KMatrix> K = NewSph(Fixture14(), NewSphHpar());
  const std::vector<NEWMAT::ColumnVector> data = gp_test_util::SampleGP(*K, 40, 9);
  const std::vector<FullCase> cases = {
    {1.0, false, false, {}, {"Initial guess", "Fudging", "Estimated", "Simplex"}},
    {1.0, false, true, {"Estimated hyperparameters: "}, {"Initial guess", "Fudging", "Simplex"}},
    {1.0, true, false, {"Initial guess for hyperparameters: ", "Simplex iteration"}, {"Fudging", "Estimated"}},
    {2.0, true, false,
     {"Initial guess for hyperparameters: ", "Simplex iteration", "Fudging parameters", "Parameters start out as ",
      "Parameters end up as "},
     {"Estimated"}},
    {2.0, true, true,
     {"Initial guess for hyperparameters: ", "Fudging parameters", "Parameters start out as ", "Parameters end up as ",
      "Estimated hyperparameters: "},
     {}},
  };
  for (const FullCase& c : cases) {
    FullMontyHyParEstimator e(std::make_shared<CVHyParCF>(), c.evff, 40, 1, c.v);
    e.SetData(data);
    test_util::CoutCapture cap;
    e.Estimate(K, c.verbose);
    const std::string out = cap.buf.str();
    size_t pos = 0;
    for (const std::string& b : c.blocks) {
      const size_t at = out.find(b, pos);
      EXPECT_NE(at, std::string::npos) << "ff " << c.evff << " v " << c.v << " verbose " << c.verbose << ": " << b;
      if (at != std::string::npos) pos = at;
    }
    for (const std::string& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << a;
  }
}

TEST(HyParEstimatorFull, FudgeRaisesOnlyTheErrorVariancesOfTheOptimum)
{
  const std::shared_ptr<KMatrix> K = NewSph(Fixture14(), NewSphHpar());
  const std::vector<NEWMAT::ColumnVector> data = gp_test_util::SampleGP(*K, 40, 4);
  auto spy = std::make_shared<SpyCF>();
  FullMontyHyParEstimator plain(spy, 1.0, 40, 0, false);
  FullMontyHyParEstimator fudged(std::make_shared<MMLHyParCF>(), 2.0, 40, 0, false);
  FullMontyHyParEstimator mml(std::make_shared<MMLHyParCF>(), 1.0, 40, 0, false);
  EXPECT_TRUE(plain.GetHyperParameters().empty());
  EXPECT_EQ(plain.GetNVox(), 40u);
  for (FullMontyHyParEstimator* e : {&plain, &fudged, &mml}) {
    e->SetData(data);
    e->Estimate(K, false);
  }
  const std::vector<double> a = mml.GetHyperParameters(), b = fudged.GetHyperParameters();
  ASSERT_EQ(a.size(), 6u);
  for (unsigned int i = 0; i < 6; i++) EXPECT_NEAR(b[i], a[i] + (i >= 3 ? std::log(2.0) : 0.0), 1e-14) << i;
  EXPECT_EQ(K->GetHyperPar(), NewSphHpar());
  EXPECT_GT(spy->_log->count, 10u);
  // A clone shares the cost function, which already holds the data and matrix clone.
  const std::shared_ptr<HyParEstimator> c = plain.Clone();
  c->Estimate(K, false);
  EXPECT_EQ(spy->_log->objects.size(), 1u);
  EXPECT_EQ(c->GetHyperParameters(), plain.GetHyperParameters());
}

struct Recovery {
  std::string name;
  std::shared_ptr<HyParCF> cf;
};

TEST(HyParEstimatorFull, RecoversTheHyperparametersOfTheGeneratingModel)
{
  // 40 scans in 2 shells, 1000 voxels from sm 2, range 1.2, b-length 0.8, errors 0.3
  // and 0.5.
  const std::vector<DiffPara> dp = gp_test_util::RandomShells(20, {1000, 2000}, 21);
  const std::vector<double> truth = {2.0, 1.2, 0.8, 0.3, 0.5};
  const std::shared_ptr<KMatrix> K = NewSph(dp, Logs(truth));
  const std::vector<NEWMAT::ColumnVector> data = gp_test_util::SampleGP(*K, 1000, 17);
  const std::vector<Recovery> cases = {
    {"MML", std::make_shared<MMLHyParCF>()}, {"GPP", std::make_shared<GPPHyParCF>()}, {"CV", std::make_shared<CVHyParCF>()}};
  for (const Recovery& c : cases) {
    FullMontyHyParEstimator e(c.cf, 1.0, 1000, 1, false);
    e.SetData(data);
    e.Estimate(K, false);
    const std::vector<double> h = e.GetHyperParameters();
    ASSERT_EQ(h.size(), 5u);
    std::vector<double> got;
    for (double x : h) got.push_back(std::exp(x));
    EXPECT_NEAR(got[1], truth[1], 0.15 * truth[1]) << c.name << " range";
    EXPECT_NEAR(got[2], truth[2], 0.15 * truth[2]) << c.name << " b-length";
    if (c.name == "CV") {
      // Only ratios of variances are seen by cross-validation.
      for (unsigned int g : {3u, 4u}) {
        const double want = truth[0] / truth[g];
        EXPECT_NEAR(got[0] / got[g], want, 0.25 * want) << c.name << " signal/error shell " << g - 3;
      }
    } else {
      for (unsigned int i : {0u, 3u, 4u}) EXPECT_NEAR(got[i], truth[i], 0.15 * truth[i]) << c.name << " " << i;
    }
  }
}
