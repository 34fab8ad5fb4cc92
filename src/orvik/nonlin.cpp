// Optimiser settings, the default derivatives of a cost function, and the optimiser.
#include "orvik/nonlin.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <numeric>

#include "orvik/SparseBFMatrix.h"

namespace ORVIK {

// ------------------------------------------------------------------ settings

NonlinParam::NonlinParam(int pnpar, NLMethod pmtd, NEWMAT::ColumnVector ppar, bool plogcf, bool ploglambda,
                         bool plogpar, bool pverb, int pmaxiter, double pcftol, double pgtol, double pptol,
                         VMUpdateType pvmut, double palpha, double pstepmax, int plm_maxiter, int pmaxrestart,
                         bool pautoscale, CGUpdateType pcgut, double plm_ftol, LMType plmtype, double pltol,
                         int pcg_maxiter, double pcg_tol, double plambda)
  : npar(pnpar), mtd(pmtd), logcf(plogcf), loglambda(ploglambda), logpar(plogpar), verb(pverb), maxiter(pmaxiter),
    pw(10), pp(5), cfw(10), cfp(5), cftol(pcftol), gtol(pgtol), ptol(pptol), vmut(pvmut), alpha(palpha),
    stepmax(pstepmax), lm_maxiter(plm_maxiter), maxrestart(pmaxrestart), autoscale(pautoscale), cgut(pcgut),
    lm_ftol(plm_ftol), lmtype(plmtype), ltol(pltol), cg_maxiter(pcg_maxiter), cg_tol(pcg_tol),
    niter(0), nrestart(0), status(NL_UNDEFINED)
{
  lambda.push_back(plambda);
  if (ppar.Nrows()) SetStartingEstimate(ppar);
  else {
    NEWMAT::ColumnVector zeros(npar > 0 ? npar : 0);
    zeros = 0.0;
    SetStartingEstimate(zeros);
  }
  amoeba_start.ReSize(npar > 0 ? npar : 0);
  amoeba_start = 1.0;
}

void NonlinParam::SetStartAmoeba(const NEWMAT::ColumnVector& l)
{
  if (l.Nrows() != npar) throw NonlinException("SetStartAmoeba: npar and amoeba mismatch");
  amoeba_start = l;
}

void NonlinParam::SetStartingEstimate(NEWMAT::ColumnVector& p)
{
  if (niter) throw NonlinException("SetStartingEstimates: Object has to be reset before setting new starting parameters");
  SetPar(p);
}

void NonlinParam::SetPar(const NEWMAT::ColumnVector& p) const
{
  if (p.Nrows() != npar) throw NonlinException("SetPar: Mismatch between starting vector and # of parameters");
  if (logpar || par.empty()) par.push_back(p);
  else par[0] = p;
  if (verb) {
    std::cout << std::setw(pw) << "p = ";
    std::cout.precision(pp);
    std::cout << p.t();
  }
}

void NonlinParam::Reset() const
{
  const double l0 = lambda.front();
  lambda.assign(1, l0);
  cf.clear();
  if (!par.empty()) par.resize(1);
  niter = 0;
  nrestart = 0;
  status = NL_UNDEFINED;
}

void NonlinParam::SetCF(double pcf) const
{
  if (logcf || cf.empty()) cf.push_back(pcf);
  else cf[0] = pcf;
}

void NonlinParam::SetLambda(double pl) const
{
  if (loglambda || lambda.empty()) lambda.push_back(pl);
  else lambda[0] = pl;
}

// ------------------------------------------------------------------ default derivatives

namespace {

// Relative step for central differences: about the cube root of the machine precision.
const double grad_step = 6.0e-6;
// Step for differencing a gradient, large enough that the gradient's own
// differencing noise does not dominate.
const double hess_step = 1.0e-4;

double scaled_step(double rel, double x) { return rel * std::max(1.0, std::fabs(x)); }

} // namespace

void NonlinCF::cf_many(const std::vector<NEWMAT::ColumnVector>& p, std::vector<double>& f) const
{
  f.resize(p.size());
  for (size_t i = 0; i < p.size(); i++) f[i] = cf(p[i]);
}

NEWMAT::ReturnMatrix NonlinCF::grad(const NEWMAT::ColumnVector& p) const
{
  NEWMAT::ColumnVector g(p.Nrows());
  NEWMAT::ColumnVector tp = p;
  for (int i = 1; i <= p.Nrows(); i++) {
    const double h = scaled_step(grad_step, p(i));
    tp(i) = p(i) + h;
    const double fp = cf(tp);
    tp(i) = p(i) - h;
    const double fm = cf(tp);
    tp(i) = p(i);
    g(i) = (fp - fm) / (2.0 * h);
  }
  g.Release();
  return g;
}

std::shared_ptr<BFMatrix> NonlinCF::hess(const NEWMAT::ColumnVector& p, std::shared_ptr<BFMatrix>) const
{
  const int n = p.Nrows();
  NEWMAT::Matrix H(n, n);
  NEWMAT::ColumnVector tp = p;
  for (int j = 1; j <= n; j++) {
    const double h = scaled_step(hess_step, p(j));
    tp(j) = p(j) + h;
    const NEWMAT::ColumnVector gp = grad(tp);
    tp(j) = p(j) - h;
    const NEWMAT::ColumnVector gm = grad(tp);
    tp(j) = p(j);
    for (int i = 1; i <= n; i++) H(i, j) = (gp(i) - gm(i)) / (2.0 * h);
  }
  for (int i = 1; i <= n; i++) {
    for (int j = i + 1; j <= n; j++) {
      const double s = 0.5 * (H(i, j) + H(j, i));
      H(i, j) = s;
      H(j, i) = s;
    }
  }
  return std::shared_ptr<BFMatrix>(new FullBFMatrix(H));
}

// ------------------------------------------------------------------ optimiser

namespace {

// A cost that is not a number counts as infinitely bad, so the search moves away from it.
double safe_cf(const NonlinCF& cfo, const NEWMAT::ColumnVector& p)
{
  const double f = cfo.cf(p);
  return std::isnan(f) ? std::numeric_limits<double>::infinity() : f;
}

// safe_cf over points that do not depend on one another, evaluated together.
void safe_cf_many(const NonlinCF& cfo, const std::vector<NEWMAT::ColumnVector>& p, std::vector<double>& f)
{
  cfo.cf_many(p, f);
  if (f.size() != p.size()) throw NonlinException("cf_many: one cost per point expected");
  for (double& v : f)
    if (std::isnan(v)) v = std::numeric_limits<double>::infinity();
}

bool cf_converged(double fa, double fb, double tol)
{
  if (!std::isfinite(fa) || !std::isfinite(fb)) return false;
  return 2.0 * std::fabs(fa - fb) <= tol * (std::fabs(fa) + std::fabs(fb) + 1.0e-20);
}

void print_progress(const NonlinParam& np, const char* what, double f)
{
  if (!np.Verbose()) return;
  std::cout << what << " " << np.NIter() << ": cf = " << std::setw(np.CFPrintWidth())
            << std::setprecision(np.CFPrintPrecision()) << f << std::endl;
}

// ---- Nelder-Mead simplex

// One run of the simplex from start, with steps along each axis. Returns true when a
// tolerance was met, false when the iteration limit ended it.
bool simplex_run(const NonlinParam& np, const NonlinCF& cfo, const NEWMAT::ColumnVector& start, double fstart,
                 const NEWMAT::ColumnVector& steps, NEWMAT::ColumnVector& best, double& fbest, NonlinOut& why)
{
  const int n = np.NPar();
  // Coefficients that adapt to the dimension keep the simplex from degenerating in
  // higher dimensions; for one and two parameters they are the classic 1, 2, 0.5, 0.5.
  const double a_r = 1.0;
  const double a_e = n > 2 ? 1.0 + 2.0 / n : 2.0;
  const double a_c = n > 2 ? 0.75 - 1.0 / (2.0 * n) : 0.5;
  const double a_s = n > 2 ? 1.0 - 1.0 / n : 0.5;

  std::vector<NEWMAT::ColumnVector> x(static_cast<size_t>(n + 1), start);
  std::vector<double> f(static_cast<size_t>(n + 1));
  for (int i = 1; i <= n; i++) x[static_cast<size_t>(i)](i) = start(i) + steps(i);
  // The start's cost is the caller's; the other vertices are evaluated together.
  f[0] = fstart;
  {
    std::vector<double> fv;
    safe_cf_many(cfo, std::vector<NEWMAT::ColumnVector>(x.begin() + 1, x.end()), fv);
    std::copy(fv.begin(), fv.end(), f.begin() + 1);
  }

  std::vector<int> order(static_cast<size_t>(n + 1));
  NEWMAT::ColumnVector c(n), xr(n), xe(n), xc(n);
  for (;;) {
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&f](int a, int b) { return f[static_cast<size_t>(a)] < f[static_cast<size_t>(b)]; });
    const size_t lo = static_cast<size_t>(order[0]);
    const size_t hi = static_cast<size_t>(order[static_cast<size_t>(n)]);
    const size_t nh = static_cast<size_t>(order[static_cast<size_t>(n > 0 ? n - 1 : 0)]);
    best = x[lo];
    fbest = f[lo];
    if (n == 0) { why = NL_CFCONV; return true; }
    if (cf_converged(f[hi], f[lo], np.FractionalCFTolerance())) { why = NL_CFCONV; return true; }
    double psize = 0.0;
    for (int i = 0; i <= n; i++) {
      for (int j = 1; j <= n; j++) {
        const double d = std::fabs(x[static_cast<size_t>(i)](j) - x[lo](j)) / std::max(1.0, std::fabs(x[lo](j)));
        psize = std::max(psize, d);
      }
    }
    if (psize <= np.FractionalParameterTolerance()) { why = NL_PARCONV; return true; }
    if (np.NIter() >= np.MaxIter()) { why = NL_MAXITER; return false; }

    c = 0.0;
    for (int i = 0; i <= n; i++) if (static_cast<size_t>(i) != hi) for (int j = 1; j <= n; j++) c(j) += x[static_cast<size_t>(i)](j);
    for (int j = 1; j <= n; j++) c(j) /= n;
    for (int j = 1; j <= n; j++) xr(j) = c(j) + a_r * (c(j) - x[hi](j));
    const double fr = safe_cf(cfo, xr);
    bool shrink = false;
    if (fr < f[lo]) {
      for (int j = 1; j <= n; j++) xe(j) = c(j) + a_e * (xr(j) - c(j));
      const double fe = safe_cf(cfo, xe);
      if (fe < fr) { x[hi] = xe; f[hi] = fe; }
      else { x[hi] = xr; f[hi] = fr; }
    }
    else if (fr < f[nh]) { x[hi] = xr; f[hi] = fr; }
    else if (fr < f[hi]) {
      for (int j = 1; j <= n; j++) xc(j) = c(j) + a_c * (xr(j) - c(j));
      const double fc = safe_cf(cfo, xc);
      if (fc <= fr) { x[hi] = xc; f[hi] = fc; }
      else shrink = true;
    }
    else {
      for (int j = 1; j <= n; j++) xc(j) = c(j) + a_c * (x[hi](j) - c(j));
      const double fc = safe_cf(cfo, xc);
      if (fc < f[hi]) { x[hi] = xc; f[hi] = fc; }
      else shrink = true;
    }
    if (shrink) {
      // Each vertex moves towards the best one on its own, so all are evaluated together.
      std::vector<size_t> moved;
      std::vector<NEWMAT::ColumnVector> pts;
      for (int i = 0; i <= n; i++) {
        if (static_cast<size_t>(i) == lo) continue;
        for (int j = 1; j <= n; j++) x[static_cast<size_t>(i)](j) = x[lo](j) + a_s * (x[static_cast<size_t>(i)](j) - x[lo](j));
        moved.push_back(static_cast<size_t>(i));
        pts.push_back(x[static_cast<size_t>(i)]);
      }
      std::vector<double> fv;
      safe_cf_many(cfo, pts, fv);
      for (size_t k = 0; k < moved.size(); k++) f[moved[k]] = fv[k];
    }
    np.NextIter();
    const double fnow = *std::min_element(f.begin(), f.end());
    np.SetCF(fnow);
    print_progress(np, "Simplex iteration", fnow);
  }
}

NonlinOut nelder_mead(const NonlinParam& np, const NonlinCF& cfo)
{
  NEWMAT::ColumnVector best = np.Par();
  double fbest = safe_cf(cfo, best);
  np.SetCF(fbest);
  NonlinOut why = NL_UNDEFINED;
  // A simplex can collapse before it reaches a minimum, so a converged run is started
  // again around its best point with the original steps; we stop once a fresh start
  // gives no improvement within the cost tolerance (or the iterations run out).
  for (;;) {
    NEWMAT::ColumnVector rbest;
    double rf = 0.0;
    const double fprev = fbest;
    const bool converged = simplex_run(np, cfo, best, fbest, np.GetStartAmoeba(), rbest, rf, why);
    if (rf <= fbest) { best = rbest; fbest = rf; }
    np.SetPar(best);
    np.SetCF(fbest);
    if (!converged) break;
    if (cf_converged(fprev, fbest, np.FractionalCFTolerance()) || !(fbest < fprev)) break;
  }
  np.SetStatus(why);
  return why;
}

// ---- Levenberg-Marquardt

NonlinOut levenberg_marquardt(const NonlinParam& np, const NonlinCF& cfo)
{
  const int n = np.NPar();
  NEWMAT::ColumnVector p = np.Par();
  double f = safe_cf(cfo, p);
  np.SetCF(f);
  double lambda = np.Lambda();
  // A caller may read the estimate back from the cost function, so the last call
  // into it must be at the accepted estimate.
  bool last_eval_at_p = true;
  NonlinOut status = NL_UNDEFINED;
  std::shared_ptr<BFMatrix> H;

  while (status == NL_UNDEFINED) {
    if (np.NIter() >= np.MaxIter()) { status = NL_MAXITER; break; }
    NEWMAT::ColumnVector g = cfo.grad(p);
    last_eval_at_p = false;   // a finite-difference gradient evaluates elsewhere
    if (g.Nrows() != n) throw NonlinException("nonlin: gradient has wrong size");
    double gtest = 0.0;
    for (int i = 1; i <= n; i++) gtest = std::max(gtest, std::fabs(g(i)) * std::max(std::fabs(p(i)), 1.0));
    if (gtest / std::max(std::fabs(f), 1.0) < np.FractionalGradientTolerance()) { status = NL_GRADCONV; break; }

    H = cfo.hess(p, H);
    if (!H || H->Nrows() != static_cast<unsigned int>(n) || H->Ncols() != static_cast<unsigned int>(n))
      throw NonlinException("nonlin: Hessian has wrong size");

    // Damping: lambda times the diagonal of H (Levenberg-Marquardt and Gauss-Newton
    // types) or times the identity (Levenberg). The scale of a zero or negative diagonal
    // element is taken as its magnitude, at least a small positive one; a negative
    // element thus stays non-positive until lambda exceeds 1, and the solve below may
    // fail on it.
    std::vector<double> d(static_cast<size_t>(n)), e(static_cast<size_t>(n), 1.0);
    double dmax = 0.0;
    for (int i = 1; i <= n; i++) { d[static_cast<size_t>(i - 1)] = H->Peek(i, i); dmax = std::max(dmax, std::fabs(d[static_cast<size_t>(i - 1)])); }
    if (np.GaussNewtonType() != LM_L) {
      const double dmin = dmax > 0.0 ? 1.0e-10 * dmax : 1.0;
      for (size_t i = 0; i < e.size(); i++) e[i] = std::max(std::fabs(d[i]), dmin);
    }
    NEWMAT::ColumnVector mg(n);
    for (int i = 1; i <= n; i++) mg(i) = -g(i);

    for (;;) {
      for (int i = 1; i <= n; i++) H->Set(i, i, d[static_cast<size_t>(i - 1)] + lambda * e[static_cast<size_t>(i - 1)]);
      // A damped matrix the solver cannot handle (a zero diagonal, a singular dense
      // matrix) is a rejected step: more damping makes it solvable.
      NEWMAT::ColumnVector dx;
      try { dx = H->SolveForx(mg, SYM_POSDEF, np.EquationSolverTol(), np.EquationSolverMaxIter()); }
      catch (const SpMatException&) { dx.ReSize(0); }
      catch (const BFMatrixException&) { dx.ReSize(0); }
      bool usable = (dx.Nrows() == n);
      double descent = 0.0;
      for (int i = 1; usable && i <= n; i++) {
        if (!std::isfinite(dx(i))) usable = false;
        else descent += g(i) * dx(i);
      }
      usable = usable && descent < 0.0;
      if (usable) {
        NEWMAT::ColumnVector pn(n);
        for (int i = 1; i <= n; i++) pn(i) = p(i) + dx(i);
        const double fn = safe_cf(cfo, pn);
        last_eval_at_p = false;
        if (fn < f) {
          const double fold = f;
          double pchange = 0.0;
          for (int i = 1; i <= n; i++) pchange = std::max(pchange, std::fabs(dx(i)) / std::max(std::fabs(pn(i)), 1.0));
          p = pn;
          f = fn;
          last_eval_at_p = true;
          lambda /= 10.0;
          np.NextIter();
          np.SetPar(p);
          np.SetCF(f);
          np.SetLambda(lambda);
          print_progress(np, "Levenberg-Marquardt iteration", f);
          if (cf_converged(fold, f, np.FractionalCFTolerance())) status = NL_CFCONV;
          else if (pchange < np.FractionalParameterTolerance()) status = NL_PARCONV;
          break;
        }
      }
      lambda *= 10.0;
      np.SetLambda(lambda);
      if (lambda > np.LambdaConvergenceCriterion()) { status = NL_LCONV; break; }
    }
    // The Hessian may belong to the cost function: give it back its own diagonal.
    for (int i = 1; i <= n; i++) H->Set(i, i, d[static_cast<size_t>(i - 1)]);
  }
  if (!last_eval_at_p) safe_cf(cfo, p);
  np.SetStatus(status);
  return status;
}

} // namespace

NonlinOut nonlin(const NonlinParam& p, const NonlinCF& cfo)
{
  switch (p.Method()) {
  case NL_NM: return nelder_mead(p, cfo);
  case NL_LM: return levenberg_marquardt(p, cfo);
  default: throw NonlinException("nonlin: only the NL_NM and NL_LM methods are available");
  }
}

} // namespace ORVIK
