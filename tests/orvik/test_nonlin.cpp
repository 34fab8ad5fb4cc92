// Optimiser settings, default derivatives, and the Nelder-Mead and
// Levenberg-Marquardt minimisers.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "orvik/SparseBFMatrix.h"
#include "orvik/nonlin.h"
#include "../common/test_util.h"
#include "lt_test_util.h"

using namespace ORVIK;
using Utilities::NoOfThreads;
using test_util::message_of;
using lt_test::CV;

namespace {

// A cost given by a function, recording every point it is evaluated at.
class FunctionCF : public NonlinCF
{
public:
  explicit FunctionCF(std::function<double(const NEWMAT::ColumnVector&)> f) : _f(std::move(f)) {}
  // The point is stored before _f runs, so evaluated holds the points in call order and its last
  // element is the newest one, whatever cost comes back.
  double cf(const NEWMAT::ColumnVector& p) const { evaluated.push_back(p); return _f(p); }
  mutable std::vector<NEWMAT::ColumnVector> evaluated;
private:
  std::function<double(const NEWMAT::ColumnVector&)> _f;
};

// Chained form: each neighbouring pair adds one term, and the sum is 0 where every entry is 1. For
// (-1.2, 1) it gives 100 * (1 - 1.44)^2 + 2.2^2 = 19.36 + 4.84 = 24.2.
double rosenbrock(const NEWMAT::ColumnVector& p)
{
  double s = 0.0;
  for (int i = 1; i < p.Nrows(); i++) s += 100.0 * std::pow(p(i + 1) - p(i) * p(i), 2) + std::pow(1.0 - p(i), 2);
  return s;
}

// Loops over the rows of a and indexes b alongside, so b must have at least as many rows.
double max_abs_diff(const NEWMAT::ColumnVector& a, const NEWMAT::ColumnVector& b)
{
  double d = 0.0;
  for (int i = 1; i <= a.Nrows(); i++) d = std::max(d, std::fabs(a(i) - b(i)));
  return d;
}

// Exact comparison without tolerance. The row counts are compared first, and && then keeps
// max_abs_diff from indexing vectors of different length.
bool same_point(const NEWMAT::ColumnVector& a, const NEWMAT::ColumnVector& b)
{
  return a.Nrows() == b.Nrows() && max_abs_diff(a, b) == 0.0;
}

// Sparse nonlinear least squares: the tridiagonal system
//   r_i = (3 - 2 x_i) x_i - x_{i-1} - 2 x_{i+1} + 1 = 0,  x_0 = x_{n+1} = 0,
// cost sum r_i^2, gradient 2 J'r, Gauss-Newton Hessian 2 J'J held sparse.
// hess_scale below 1 makes the Hessian too flat, so full steps overshoot.
class TridiagonalLSQ : public NonlinCF
{
public:
  TridiagonalLSQ(int n, double hess_scale = 1.0) : _n(n), _hs(hess_scale) {}
  double cf(const NEWMAT::ColumnVector& p) const
  {
    // cf, grad and hess all note their point, so last is the newest point whichever of the three
    // was called.
    note(p);
    ncf++;
    const std::vector<double> r = residuals(p);
    double s = 0.0;
    for (double v : r) s += v * v;
    return s;
  }
  NEWMAT::ReturnMatrix grad(const NEWMAT::ColumnVector& p) const
  {
    note(p);
    const std::vector<double> r = residuals(p);
    NEWMAT::ColumnVector g(_n);
    // The rows below accumulate into g, and NEWMAT does not zero a newly sized vector.
    g = 0.0;
    // Adds 2 r_i times row i of J, whose non-zeros are -1, 3 - 4 x_i and -2 in columns i-1, i and
    // i+1. With all x = -1 an inner residual is -1 and the diagonal is 7, so an inner g(i) away
    // from the ends collects -14 from its own row, +4 from the row before and +2 from the row
    // after: -8.
    for (int i = 1; i <= _n; i++) {
      const double ri = r[static_cast<size_t>(i - 1)];
      g(i) += 2.0 * (3.0 - 4.0 * p(i)) * ri;
      if (i > 1) g(i - 1) += 2.0 * -1.0 * ri;
      if (i < _n) g(i + 1) += 2.0 * -2.0 * ri;
    }
    return g;
  }
  std::shared_ptr<BFMatrix> hess(const NEWMAT::ColumnVector& p, std::shared_ptr<BFMatrix> iptr) const
  {
    note(p);
    // The matrix is emptied through the shared pointer, so the caller loses its contents too and
    // cannot fall back on the previous Hessian after this call. A null pointer means there is none
    // to free.
    if (iptr) iptr->Clear();   // as a cost function that frees the previous Hessian early
    SpMat<double> H(static_cast<unsigned>(_n), static_cast<unsigned>(_n), NoOfThreads(2));
    // Builds 2 J'J row by row: the non-zeros of row i of J go into col and val, and their outer
    // product is added to H. There are three of them, or two in the first and last row. Entries of
    // H reach at most two columns from the diagonal. With all x = -1, an inner diagonal entry away
    // from the ends is 2 * (49 + 1 + 4) = 108, or 5.4 with hess_scale 0.05.
    for (int i = 1; i <= _n; i++) {
      int col[3];
      double val[3];
      int k = 0;
      if (i > 1) { col[k] = i - 1; val[k++] = -1.0; }
      col[k] = i; val[k++] = 3.0 - 4.0 * p(i);
      if (i < _n) { col[k] = i + 1; val[k++] = -2.0; }
      for (int a = 0; a < k; a++)
        for (int b = 0; b < k; b++)
          H.AddTo(static_cast<unsigned>(col[a]), static_cast<unsigned>(col[b]), 2.0 * _hs * val[a] * val[b]);
    }
    return std::shared_ptr<BFMatrix>(new SparseBFMatrix<double>(H));
  }
  mutable NEWMAT::ColumnVector last;
  // Counts cost evaluations only, not gradients or Hessians. A direct call of cf from a test
  // counts as well.
  mutable int ncf = 0;

private:
  void note(const NEWMAT::ColumnVector& p) const { last = p; }
  // p is indexed from 1 and r from 0. The missing neighbours at both ends count as 0: with all x =
  // -1 the first residual is -5 + 2 + 1 = -2, an inner one -5 + 1 + 2 + 1 = -1 and the last -5 + 1
  // + 1 = -3.
  std::vector<double> residuals(const NEWMAT::ColumnVector& p) const
  {
    std::vector<double> r(static_cast<size_t>(_n));
    for (int i = 1; i <= _n; i++) {
      const double xm = i > 1 ? p(i - 1) : 0.0;
      const double xp = i < _n ? p(i + 1) : 0.0;
      r[static_cast<size_t>(i - 1)] = (3.0 - 2.0 * p(i)) * p(i) - xm - 2.0 * xp + 1.0;
    }
    return r;
  }
  int _n;
  // Scales the Hessian alone. Cost and gradient stay exact, so the minimum does not move and only
  // the length of the proposed steps changes.
  double _hs;
};

} // namespace

// ------------------------------------------------------------------ settings

TEST(NonlinParam, DefaultsOfTheCallers)
{
  // An empty starting vector is accepted and stands for all zeros; the simplex steps default to 1
  // for each parameter.
  const NonlinParam np(6, NL_NM, NEWMAT::ColumnVector());
  ASSERT_EQ(np.Par().Nrows(), 6);
  for (int i = 1; i <= 6; i++) {
    EXPECT_EQ(np.Par()(i), 0.0);
    EXPECT_EQ(np.GetStartAmoeba()(i), 1.0);
  }
  EXPECT_EQ(np.NPar(), 6);
  EXPECT_EQ(np.Method(), NL_NM);
  EXPECT_FALSE(np.LogCF() || np.LogLambda() || np.LogPar() || np.Verbose());
  EXPECT_EQ(np.MaxIter(), 200);
  EXPECT_EQ(np.PrintWidth(), 10);
  EXPECT_EQ(np.PrintPrecision(), 5);
  EXPECT_EQ(np.CFPrintWidth(), 10);
  EXPECT_EQ(np.CFPrintPrecision(), 5);
  EXPECT_EQ(np.FractionalCFTolerance(), 1e-8);
  EXPECT_EQ(np.FractionalGradientTolerance(), 1e-8);
  EXPECT_EQ(np.FractionalParameterTolerance(), 8e-16);
  EXPECT_EQ(np.VariableMetricUpdate(), VM_BFGS);
  EXPECT_EQ(np.GaussNewtonType(), LM_LM);
  EXPECT_EQ(np.LambdaConvergenceCriterion(), 1e20);
  EXPECT_EQ(np.EquationSolverMaxIter(), 200);
  EXPECT_EQ(np.EquationSolverTol(), 1e-6);
  EXPECT_EQ(np.Lambda(), 0.1);
  // The lambda record begins with the initial value, while the cost record stays empty until
  // something has been evaluated.
  EXPECT_EQ(np.LambdaHistory().size(), 1u);
  EXPECT_TRUE(np.CFHistory().empty());
  EXPECT_EQ(np.NIter(), 0);
  EXPECT_EQ(np.NRestart(), 0);
  EXPECT_EQ(np.Status(), NL_UNDEFINED);

  NonlinParam lm(3, NL_LM, CV({1, 2, 3}));
  lm.SetMaxIter(4);
  lm.SetGaussNewtonType(LM_GN);
  // The first pair is width and precision for parameters, the second pair the same for the cost.
  lm.SetPrintWidthPrecision(10, 5, 15, 10);
  EXPECT_EQ(lm.MaxIter(), 4);
  EXPECT_EQ(lm.GaussNewtonType(), LM_GN);
  EXPECT_EQ(lm.CFPrintWidth(), 15);
  EXPECT_EQ(lm.CFPrintPrecision(), 10);
  EXPECT_EQ(lm.Par()(3), 3.0);
}

TEST(NonlinParam, RefusalsLeaveSettingsUnchanged)
{
  EXPECT_EQ(message_of([] { NonlinParam np(3, NL_NM, CV({1, 2})); }),
            "Nonlin: msg=SetPar: Mismatch between starting vector and # of parameters");
  NonlinParam np(2, NL_NM, CV({1, 2}));
  EXPECT_EQ(message_of([&] { np.SetStartAmoeba(CV({1, 2, 3})); }), "Nonlin: msg=SetStartAmoeba: npar and amoeba mismatch");
  EXPECT_EQ(np.GetStartAmoeba()(1), 1.0);
  EXPECT_EQ(message_of([&] { np.SetPar(CV({1})); }), "Nonlin: msg=SetPar: Mismatch between starting vector and # of parameters");
  EXPECT_EQ(np.Par()(2), 2.0);
  // One iteration is enough to mark the object as used. From then on a new starting estimate is
  // refused until Reset, and the parameters keep their old values.
  np.NextIter();
  NEWMAT::ColumnVector s = CV({5, 6});
  EXPECT_EQ(message_of([&] { np.SetStartingEstimate(s); }),
            "Nonlin: msg=SetStartingEstimates: Object has to be reset before setting new starting parameters");
  EXPECT_EQ(np.Par()(1), 1.0);
  np.Reset();
  np.SetStartingEstimate(s);
  EXPECT_EQ(np.Par()(1), 5.0);
  np.SetStartAmoeba(CV({0.5, 0.25}));
  EXPECT_EQ(np.GetStartAmoeba()(2), 0.25);
}

TEST(NonlinParam, ParameterRecordWithAndWithoutLogging)
{
  for (bool log : {false, true}) {
    // The third flag turns on the parameter record. With it, the start and the two SetPar calls
    // give 3 entries; without it only the newest is kept. SetPar works on a const object, so the
    // current estimate can change behind a const reference.
    const NonlinParam np(2, NL_NM, CV({0, 0}), false, false, log);
    np.SetPar(CV({1, 1}));
    np.SetPar(CV({2, 3}));
    EXPECT_EQ(np.ParHistory().size(), log ? 3u : 1u);
    EXPECT_EQ(np.Par()(2), 3.0);
  }
}

TEST(NonlinParam, VerboseSetParPrintsTheVector)
{
  NonlinParam np(2, NL_NM, CV({0, 0}));
  // Switched on after construction, so only the SetPar below is expected in the captured text.
  np.SetVerbose(true);
  // Printing the vector may change the format state of std::cout, which outlives the capture, so
  // precision and flags are saved here and put back for the tests that follow.
  const std::streamsize oldp = std::cout.precision();
  const std::ios::fmtflags oldf = std::cout.flags();
  testing::internal::CaptureStdout();
  np.SetPar(CV({1.5, -2}));
  const std::string out = testing::internal::GetCapturedStdout();
  std::cout.precision(oldp);
  std::cout.flags(oldf);
  EXPECT_EQ(out, "      p = 1.50000 -2.00000 \n");
}

TEST(NonlinCF, DefaultScaleAndFiniteDifferenceDerivatives)
{
  // f = x^2 y + sin(z) + exp(x y)
  FunctionCF f([](const NEWMAT::ColumnVector& p) { return p(1) * p(1) * p(2) + std::sin(p(3)) + std::exp(p(1) * p(2)); });
  EXPECT_EQ(f.sf(), 1.0);
  const double x = 0.7, y = -1.3, z = 2.1, e = std::exp(x * y);
  const NEWMAT::ColumnVector p = CV({x, y, z});
  const NEWMAT::ColumnVector g = f.grad(p);
  const double gx = 2 * x * y + y * e, gy = x * x + x * e, gz = std::cos(z);
  EXPECT_NEAR(g(1), gx, 1e-8);
  EXPECT_NEAR(g(2), gy, 1e-8);
  EXPECT_NEAR(g(3), gz, 1e-8);
  // A null second argument means there is no earlier Hessian to hand back.
  const std::shared_ptr<BFMatrix> H = f.hess(p, nullptr);
  ASSERT_EQ(H->Nrows(), 3u);
  ASSERT_EQ(H->Ncols(), 3u);
  // Analytic second derivatives. z is not coupled to x or y, hence the zeros in the last row and
  // column.
  const double h[3][3] = {{2 * y + y * y * e, 2 * x + e + x * y * e, 0}, {2 * x + e + x * y * e, x * x * e, 0}, {0, 0, -std::sin(z)}};
  for (unsigned r = 1; r <= 3; r++)
    for (unsigned c = 1; c <= 3; c++) {
      // The tolerance is looser than for the gradient, since second differences lose more digits
      // than first differences.
      EXPECT_NEAR(H->Peek(r, c), h[r - 1][c - 1], 1e-5) << r << "," << c;
      // Symmetry is required exactly: both triangles must hold the same number, not two separate
      // estimates.
      EXPECT_EQ(H->Peek(r, c), H->Peek(c, r));
    }
}

// ------------------------------------------------------------------ Nelder-Mead

TEST(NelderMead, MinimisesRosenbrock)
{
  struct Case { std::vector<double> start; int maxiter; };
  const Case cases[] = {
    {{-1.2, 1.0}, 500},
    {{-1.2, 1.0, -1.2, 1.0, -1.2, 1.0}, 20000},
  };
  for (const Case& c : cases) {
    NonlinParam np(static_cast<int>(c.start.size()), NL_NM, CV(c.start));
    np.SetMaxIter(static_cast<unsigned>(c.maxiter));
    FunctionCF f(rosenbrock);
    const NonlinOut st = nonlin(np, f);
    // The limits are generous, so reaching one means the search did not converge.
    EXPECT_NE(st, NL_MAXITER) << c.start.size();
    EXPECT_EQ(np.Status(), st);
    NEWMAT::ColumnVector one(static_cast<int>(c.start.size()));
    one = 1.0;
    EXPECT_LT(max_abs_diff(np.Par(), one), 1e-6) << c.start.size() << " parameters, " << np.NIter() << " iterations";
    EXPECT_LE(np.NIter(), c.maxiter);
  }
}

TEST(NelderMead, StartsFromTheGivenSimplexSteps)
{
  FunctionCF f([](const NEWMAT::ColumnVector& p) { return std::pow(p(1) - 3.0, 2) + 2.0 * std::pow(p(2) + 1.0, 2) + std::pow(p(3), 2); });
  NonlinParam np(3, NL_NM, CV({0.5, 0.5, 0.5}));
  // The third step, about 0.0175, is far smaller than the others, so a simplex built with one
  // common step size would not contain the expected vertices.
  const NEWMAT::ColumnVector steps = CV({1.0, 1.0, 3.1415 / 180});
  np.SetStartAmoeba(steps);
  nonlin(np, f);
  // The start and three vertices need four evaluations. Looking at the first five leaves the order
  // open, but each vertex must turn up exactly once.
  ASSERT_GE(f.evaluated.size(), 5u);
  for (int i = 1; i <= 3; i++) {
    NEWMAT::ColumnVector v = CV({0.5, 0.5, 0.5});
    v(i) += steps(i);
    int seen = 0;
    for (size_t k = 0; k < 5; k++) seen += same_point(f.evaluated[k], v);
    EXPECT_EQ(seen, 1) << "vertex " << i;
  }
  EXPECT_LT(max_abs_diff(np.Par(), CV({3, -1, 0})), 1e-5);
}

// Records every evaluation in order with the batch it came in (-1: on its own), and
// takes a batch last point first, as a cost that evaluates them side by side may
// finish them.
class BatchedCF : public NonlinCF
{
public:
  explicit BatchedCF(std::function<double(const NEWMAT::ColumnVector&)> f) : _f(std::move(f)) {}
  double cf(const NEWMAT::ColumnVector& p) const override { log.push_back({p, -1}); return _f(p); }
  // f is sized before it is filled and f[i] must belong to p[i], whatever the order of evaluation.
  // The log is written afterwards in the order of p, so it can be compared with a run that goes
  // point by point.
  void cf_many(const std::vector<NEWMAT::ColumnVector>& p, std::vector<double>& f) const override
  {
    f.assign(p.size(), 0.0);
    // The test comes before the decrement, so three points are taken as 2, 1, 0, and an empty
    // batch ends at once without wrapping the unsigned index.
    for (size_t i = p.size(); i-- > 0;) f[i] = _f(p[i]);
    for (const NEWMAT::ColumnVector& x : p) log.push_back({x, nbatch});
    nbatch++;
  }
  struct Entry { NEWMAT::ColumnVector p; int batch; };
  mutable std::vector<Entry> log;
  mutable int nbatch = 0;
private:
  std::function<double(const NEWMAT::ColumnVector&)> _f;
};

// The vertices of a fresh simplex and those of a shrink do not depend on one another
// and are handed over in one batch each. The path is the one taken a point at a time,
// no point is evaluated twice (a restart starts from the best point, whose cost is
// known), and each batch's costs go to their own vertices: the step after a batch
// reflects the worst of the batch and the best point so far through the others.
TEST(NelderMead, IndependentVerticesAreEvaluatedTogether)
{
  // A bowl with sine ripples, which gives the simplex many local dips to deal with.
  auto bumpy = [](const NEWMAT::ColumnVector& p) {
    double s = 0.0;
    for (int i = 1; i <= p.Nrows(); i++) s += p(i) * p(i) + 3.0 * std::pow(std::sin(7.0 * p(i) + i), 2);
    return s;
  };
  struct Case { const char* what; std::function<double(const NEWMAT::ColumnVector&)> f; NEWMAT::ColumnVector start; };
  const Case cases[] = {{"rosenbrock", rosenbrock, CV({-1.2, 1.0, -1.2, 1.0})}, {"bumpy", bumpy, CV({2.0, 2.0, 2.0})}};
  int batches_checked = 0;
  for (const Case& c : cases) {
    const int n = c.start.Nrows();
    FunctionCF one(c.f);
    BatchedCF many(c.f);
    NonlinParam np1(n, NL_NM, c.start), np2(n, NL_NM, c.start);
    np1.SetMaxIter(5000);
    np2.SetMaxIter(5000);
    nonlin(np1, one);
    nonlin(np2, many);
    // Iterations, estimate and cost are compared exactly: batching may change how points are
    // handed over, but not a single step of the path.
    EXPECT_EQ(np1.NIter(), np2.NIter()) << c.what;
    EXPECT_TRUE(same_point(np1.Par(), np2.Par())) << c.what;
    EXPECT_EQ(np1.CF(), np2.CF()) << c.what;
    ASSERT_EQ(one.evaluated.size(), many.log.size()) << c.what;
    for (size_t a = 0; a < one.evaluated.size(); a++)
      for (size_t b = a + 1; b < one.evaluated.size(); b++)
        ASSERT_FALSE(same_point(one.evaluated[a], one.evaluated[b])) << c.what << ": evaluations " << a << " and " << b;

    // The first batch: the start plus each step.
    for (int i = 1; i <= n; i++) {
      // log[0] is the start itself, so vertex i stands at index i. The 1.0 is the default simplex
      // step.
      NEWMAT::ColumnVector v = c.start;
      v(i) += 1.0;
      EXPECT_TRUE(same_point(many.log[static_cast<size_t>(i)].p, v)) << c.what << ", vertex " << i;
    }
    const std::vector<BatchedCF::Entry>& log = many.log;
    for (size_t k = 0; k + 1 < log.size(); k++) {
      // Stops only at the last entry of a batch that is followed by a single evaluation, because
      // that evaluation is the reflection to be checked.
      if (log[k].batch < 0 || log[k + 1].batch >= 0) continue;
      size_t first = k;
      while (first > 0 && log[first - 1].batch == log[k].batch) first--;
      // A simplex has n + 1 vertices and the best one is kept with its known cost, which leaves n
      // to evaluate.
      ASSERT_EQ(k + 1 - first, static_cast<size_t>(n)) << c.what;
      // Searches everything evaluated before the batch, since the kept vertex is the best point so
      // far.
      size_t best = 0;
      for (size_t q = 1; q < first; q++)
        if (c.f(log[q].p) < c.f(log[best].p)) best = q;
      std::vector<NEWMAT::ColumnVector> vert = {log[best].p};
      for (size_t q = first; q <= k; q++) vert.push_back(log[q].p);
      size_t worst = 0;
      for (size_t q = 1; q < vert.size(); q++)
        if (c.f(vert[q]) >= c.f(vert[worst])) worst = q;  // of equal costs the last, as the sort leaves them
      NEWMAT::ColumnVector cen(n);
      cen = 0.0;
      for (size_t q = 0; q < vert.size(); q++)
        if (q != worst) cen += vert[q];
      cen /= n;
      // Mirrors the worst vertex through the mean of the others. In two dimensions, with (0,0) and
      // (1,0) kept and (0,1) worst, the mean is (0.5,0) and the reflection (1,-1).
      const NEWMAT::ColumnVector reflected = 2.0 * cen - vert[worst];
      // Not compared exactly, because the solver may sum the centroid in another order and round
      // differently.
      EXPECT_LT(max_abs_diff(log[k + 1].p, reflected), 1e-12) << c.what << ", after batch " << log[k].batch;
      batches_checked++;
    }
  }
  // Keeps the test from passing with the loop above having checked little or nothing.
  EXPECT_GT(batches_checked, 4);
}

TEST(NelderMead, IterationLimitKeepsBestPoint)
{
  FunctionCF f(rosenbrock);
  NonlinParam np(2, NL_NM, CV({-1.2, 1.0}));
  np.SetMaxIter(7);
  EXPECT_EQ(nonlin(np, f), NL_MAXITER);
  EXPECT_EQ(np.NIter(), 7);
  // Takes the minimum over every point evaluated, so the estimate must be the best one seen and
  // not just the latest vertex.
  double best = std::numeric_limits<double>::infinity();
  for (const auto& p : f.evaluated) best = std::min(best, rosenbrock(p));
  EXPECT_EQ(rosenbrock(np.Par()), best);
}

TEST(NelderMead, OneParameterAndUnusableCosts)
{
  // Regions where the cost is not a number, or the largest double, are left behind.
  struct Case { const char* what; std::function<double(double)> f; double start, expect; };
  // Both bad regions lie close to the minimum, so the search runs into them. In the last case the
  // simplex starts at 0.5 and 1.5, and reflecting the worse vertex gives -0.5, where the cost is
  // DBL_MAX.
  const Case cases[] = {
    {"plain", [](double x) { return std::pow(x - 2.5, 2) + 1.0; }, 0.0, 2.5},
    {"NaN beyond 3", [](double x) { return x > 3.0 ? std::nan("") : std::pow(x - 2.9, 2); }, 0.0, 2.9},
    {"huge below 0", [](double x) { return x < 0.0 ? DBL_MAX : std::pow(x - 0.2, 2); }, 0.5, 0.2},
  };
  for (const Case& c : cases) {
    FunctionCF f([&c](const NEWMAT::ColumnVector& p) { return c.f(p(1)); });
    NonlinParam np(1, NL_NM, CV({c.start}));
    nonlin(np, f);
    EXPECT_NEAR(np.Par()(1), c.expect, 1e-6) << c.what;
  }
}

TEST(Nonlin, UnavailableMethodIsRefused)
{
  FunctionCF f(rosenbrock);
  for (NLMethod m : {NL_VM, NL_CG, NL_SCG, NL_GD}) {
    // Building the settings with these methods must succeed; the refusal comes from nonlin.
    const NonlinParam np(2, m, CV({0, 0}));
    EXPECT_THROW(nonlin(np, f), NonlinException);
  }
}

// ------------------------------------------------------------------ Levenberg-Marquardt

TEST(LevenbergMarquardt, SolvesSparseLeastSquaresWithThousandParameters)
{
  const int n = 1000;
  // The Hessian has five diagonals, so 4994 stored elements do where a dense matrix would need a
  // million.
  TridiagonalLSQ f(n);
  NEWMAT::ColumnVector start(n);
  start = -1.0;
  NonlinParam np(n, NL_LM, start);
  np.SetMaxIter(50);
  np.SetGaussNewtonType(LM_GN);
  const NonlinOut st = nonlin(np, f);
  EXPECT_TRUE(st == NL_GRADCONV || st == NL_CFCONV) << st;
  EXPECT_LT(np.NIter(), 50);
  // The cost is a sum of squares, so this bound puts every single residual below 1e-7.
  EXPECT_LT(f.cf(np.Par()), 1e-14);
  EXPECT_TRUE(same_point(f.last, np.Par()));
}

TEST(LevenbergMarquardt, EveryDampingTypeConverges)
{
  for (LMType type : {LM_GN, LM_L, LM_LM}) {
    TridiagonalLSQ f(20);
    NEWMAT::ColumnVector start(20);
    start = -1.0;
    NonlinParam np(20, NL_LM, start);
    np.SetGaussNewtonType(type);
    const NonlinOut st = nonlin(np, f);
    EXPECT_TRUE(st == NL_GRADCONV || st == NL_CFCONV) << "type " << type << " status " << st;
    EXPECT_LT(f.cf(np.Par()), 1e-14) << "type " << type;
  }
}

TEST(LevenbergMarquardt, RejectedStepsRaiseLambdaAndLastEvaluationIsTheEstimate)
{
  // The Hessian is made 20 times too flat, so full steps overshoot and are rejected.
  struct Case { LMType type; int maxiter; };
  // The small limits end the run after one or two iterations, the large ones after many; the
  // estimate must match the last evaluation in both situations.
  const Case cases[] = {{LM_GN, 30}, {LM_L, 30}, {LM_LM, 30}, {LM_GN, 2}, {LM_LM, 1}};
  for (const Case& c : cases) {
    TridiagonalLSQ f(20, 0.05);
    NEWMAT::ColumnVector start(20);
    start = -1.0;
    NonlinParam np(20, NL_LM, start, true, true);   // keep every cost and lambda
    np.SetMaxIter(static_cast<unsigned>(c.maxiter));
    np.SetGaussNewtonType(c.type);
    const NonlinOut st = nonlin(np, f);
    // Must come before the test makes its own call of f.cf below, which would overwrite last and
    // add to ncf.
    EXPECT_TRUE(same_point(f.last, np.Par())) << "type " << c.type << ", maxiter " << c.maxiter;
    EXPECT_EQ(st, NL_MAXITER);
    EXPECT_EQ(np.NIter(), c.maxiter);
    const std::vector<double>& l = np.LambdaHistory();
    bool raised = false;
    for (size_t i = 1; i < l.size(); i++) raised = raised || l[i] > l[i - 1];
    EXPECT_TRUE(raised) << "type " << c.type;
    // Without rejections there would be one cost for the start and one per iteration. Anything
    // above that is a trial step that was evaluated and turned down.
    EXPECT_GT(f.ncf, np.NIter() + 1);
    // Only improvements are accepted.
    const std::vector<double>& cf = np.CFHistory();
    // The record holds the starting cost and one cost per iteration; rejected trials leave no
    // entry.
    ASSERT_EQ(cf.size(), static_cast<size_t>(c.maxiter) + 1);
    for (size_t i = 1; i < cf.size(); i++) EXPECT_LT(cf[i], cf[i - 1]);
    EXPECT_EQ(cf.back(), f.cf(np.Par()));
  }
}

TEST(LevenbergMarquardt, DefaultDerivativesOnSmallProblem)
{
  // Only cf is given: gradient and Hessian come from finite differences (dense).
  FunctionCF f([](const NEWMAT::ColumnVector& p) {
    // Every term is zero at (1, 1, -0.5), which makes that the minimum.
    return std::pow(p(1) - 1.0, 2) + 10.0 * std::pow(p(2) - p(1) * p(1), 2) + std::pow(p(3) + 0.5, 4) + std::pow(p(3) + 0.5, 2);
  });
  NonlinParam np(3, NL_LM, CV({-0.5, 2.0, 1.0}));
  nonlin(np, f);
  EXPECT_LT(max_abs_diff(np.Par(), CV({1.0, 1.0, -0.5})), 1e-4);
  // Finite differences also evaluate displaced points, yet the run has to finish on the estimate
  // itself.
  EXPECT_TRUE(same_point(f.evaluated.back(), np.Par()));
}

TEST(LevenbergMarquardt, StopsWhenNoStepHelps)
{
  // At the minimum from the start, with a zero gradient tolerance every trial is
  // rejected until lambda passes its limit.
  FunctionCF f([](const NEWMAT::ColumnVector& p) { return 1.0 + std::pow(p(1), 2); });
  // Arguments are positional: 200 and 1e-8 repeat the defaults so that the final 0.0 can reach the
  // gradient tolerance.
  NonlinParam np(1, NL_LM, CV({0.0}), false, false, false, false, 200, 1e-8, 0.0);
  // Lambda starts at 0.1, so it has four decades to climb instead of the 21 up to the default
  // limit.
  np.SetLambdaConvergenceCriterion(1e3);
  const NonlinOut st = nonlin(np, f);
  // Either stop is right: an estimated gradient of exactly 0 can meet even a zero tolerance before
  // lambda reaches its limit.
  EXPECT_TRUE(st == NL_LCONV || st == NL_GRADCONV) << st;
  EXPECT_EQ(np.Par()(1), 0.0);
  EXPECT_TRUE(same_point(f.evaluated.back(), np.Par()));
}

namespace {

// Selects the matrix type in which hess returns the same 1 x 1 value, so that each type's solver
// meets the singular system.
enum class HessKind { SparseDouble, SparseFloat, Dense };

// 1 - cos(p): from p = 2 the curvature cos(p) is negative, so the damped diagonal
// d + lambda |d| is exactly 0 when lambda reaches 1.
class NegativeCurvatureCF : public NonlinCF
{
public:
  explicit NegativeCurvatureCF(HessKind k) : _k(k) {}
  double cf(const NEWMAT::ColumnVector& p) const { last = p; return 1.0 - std::cos(p(1)); }
  NEWMAT::ReturnMatrix grad(const NEWMAT::ColumnVector& p) const
  {
    last = p;
    NEWMAT::ColumnVector g(1);
    g(1) = std::sin(p(1));
    g.Release();
    return g;
  }
  std::shared_ptr<BFMatrix> hess(const NEWMAT::ColumnVector& p, std::shared_ptr<BFMatrix>) const
  {
    last = p;
    // At p = 2 this is about -0.416, and with lambda = 1 the damped value is -0.416 + 0.416 = 0.
    const double h = std::cos(p(1));
    if (_k == HessKind::Dense) {
      NEWMAT::Matrix H(1, 1);
      H(1, 1) = h;
      return std::shared_ptr<BFMatrix>(new FullBFMatrix(H));
    }
    if (_k == HessKind::SparseFloat) {
      SpMat<float> H(1, 1, NoOfThreads(0));
      H.Set(1, 1, static_cast<float>(h));
      return std::shared_ptr<BFMatrix>(new SparseBFMatrix<float>(H));
    }
    SpMat<double> H(1, 1, NoOfThreads(0));
    H.Set(1, 1, h);
    return std::shared_ptr<BFMatrix>(new SparseBFMatrix<double>(H));
  }
  mutable NEWMAT::ColumnVector last;

private:
  HessKind _k;
};

} // namespace

// A damped system that cannot be solved (its damped diagonal is exactly 0) is a
// rejected step, for every Hessian kind, not an error.
TEST(LevenbergMarquardt, UnsolvableDampedSystemIsARejectedStep)
{
  struct Case { HessKind kind; LMType type; };
  const Case cases[] = {
    {HessKind::SparseDouble, LM_LM}, {HessKind::SparseDouble, LM_GN},
    {HessKind::SparseFloat, LM_GN}, {HessKind::Dense, LM_LM},
  };
  for (const Case& c : cases) {
    NegativeCurvatureCF f(c.kind);
    NEWMAT::ColumnVector start(1);
    start(1) = 2.0;
    NonlinParam np(1, NL_LM, start);
    np.SetGaussNewtonType(c.type);
    // Declared outside the macro because the status is still needed after the guarded statement.
    NonlinOut st = NL_UNDEFINED;
    ASSERT_NO_THROW(st = nonlin(np, f)) << "kind " << static_cast<int>(c.kind) << ", type " << c.type;
    EXPECT_NE(st, NL_MAXITER);
    // The cost has a minimum at every multiple of 2 pi. This accepts only the one at 0, so a step
    // that jumped into a neighbouring valley would fail.
    EXPECT_LT(std::fabs(np.Par()(1)), 1e-4) << "kind " << static_cast<int>(c.kind);
    // last stays empty until the first evaluation, so its size is asserted before it is indexed.
    ASSERT_EQ(f.last.Nrows(), 1);
    EXPECT_EQ(f.last(1), np.Par()(1));
  }
}
