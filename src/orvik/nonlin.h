// Optimiser settings and iteration record, the cost-function base, and the
// optimiser itself (Nelder-Mead simplex and Levenberg-Marquardt).
#ifndef orvik_nonlin_h
#define orvik_nonlin_h

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "lintaro/lintaro.h"
#include "orvik/BFMatrix.h"

namespace ORVIK {

// Values of the settings and of the run's outcome.
enum NLMethod { NL_VM, NL_CG, NL_SCG, NL_LM, NL_GD, NL_NM };
enum LMType { LM_GN, LM_L, LM_LM };
enum VMUpdateType { VM_DFP, VM_BFGS };
enum CGUpdateType { CG_FR, CG_PR };
enum NonlinOut { NL_UNDEFINED, NL_MAXITER, NL_LM_MAXITER, NL_INV_FAIL, NL_PARCONV, NL_GRADCONV, NL_CFCONV, NL_CF_INC_CONV, NL_LCONV };
enum BoundaryCondition { MIRROR, PERIODIC };

class NonlinException : public std::exception
{
public:
  // The full text is built and stored here, so what() only hands out a pointer, valid as long as
  // the exception object lives.
  explicit NonlinException(const std::string& msg) : m_msg(std::string("Nonlin: msg=") + msg) {}
  virtual ~NonlinException() noexcept {}
  virtual const char* what() const noexcept { return m_msg.c_str(); }
private:
  std::string m_msg;
};

// Holds two things with different rules: settings, changed through non-const setters, and the
// record of a run, whose members are mutable so that an optimiser given a const reference can
// still write it. Const therefore does not mean unchanged here, and nothing guards the record
// between threads, so give each concurrent run its own object.
class NonlinParam
{
public:
  // The first three arguments are required. Four adjacent bools follow, and a swapped pair
  // compiles without complaint, so check their order. Defaults are positional: changing plambda
  // alone means spelling out every argument before it. Settings without a setter, such as alpha,
  // stepmax and maxrestart, can be given only here.
  NonlinParam(int pnpar, NLMethod pmtd, NEWMAT::ColumnVector ppar, bool plogcf = false, bool ploglambda = false,
              bool plogpar = false, bool pverb = false, int pmaxiter = 200, double pcftol = 1.0e-8,
              double pgtol = 1.0e-8, double pptol = 8.0e-16, VMUpdateType pvmut = VM_BFGS, double palpha = 1.0e-4,
              double pstepmax = 10, int plm_maxiter = 50, int pmaxrestart = 0, bool pautoscale = true,
              CGUpdateType pcgut = CG_PR, double plm_ftol = 1.0e-3, LMType plmtype = LM_LM, double pltol = 1.0e20,
              int pcg_maxiter = 200, double pcg_tol = 1.0e-6, double plambda = 0.1);
  ~NonlinParam() {}

  // Settings
  int NPar() const { return npar; }
  NLMethod Method() const { return mtd; }
  bool LogCF() const { return logcf; }
  bool LogLambda() const { return loglambda; }
  bool LogPar() const { return logpar; }
  bool Verbose() const { return verb; }
  int MaxIter() const { return maxiter; }
  int PrintWidth() const { return pw; }
  int PrintPrecision() const { return pp; }
  int CFPrintWidth() const { return cfw; }
  int CFPrintPrecision() const { return cfp; }
  double FractionalCFTolerance() const { return cftol; }
  double FractionalGradientTolerance() const { return gtol; }
  double FractionalParameterTolerance() const { return ptol; }
  VMUpdateType VariableMetricUpdate() const { return vmut; }
  double VariableMetricAlpha() const { return alpha; }
  double MaxStep() const { return stepmax; }
  int LineSearchMaxIter() const { return lm_maxiter; }
  int MaxRestart() const { return maxrestart; }
  bool VariableMetricAutoScale() const { return autoscale; }
  CGUpdateType CGUpdate() const { return cgut; }
  double LineSearchFractionalParameterTolerance() const { return lm_ftol; }
  LMType GaussNewtonType() const { return lmtype; }
  double LambdaConvergenceCriterion() const { return ltol; }
  int EquationSolverMaxIter() const { return cg_maxiter; }
  double EquationSolverTol() const { return cg_tol; }
  const NEWMAT::ColumnVector& GetStartAmoeba() const { return amoeba_start; }

  void SetMethod(NLMethod pmtd) { mtd = pmtd; }
  void LogCF(bool flag) { logcf = flag; }
  void LogLambda(bool flag) { loglambda = flag; }
  void LogPar(bool flag) { logpar = flag; }
  void SetVerbose(bool flag) { verb = flag; }
  // Taken unsigned but stored as int, so the value must not exceed the largest int.
  void SetMaxIter(unsigned int pmiter) { maxiter = static_cast<int>(pmiter); }
  void SetPrintWidthPrecision(int ppw, int ppp, int pcfw, int pcfp) { pw = ppw; pp = ppp; cfw = pcfw; cfp = pcfp; }
  void SetFractionalCFTolerance(double tol) { cftol = tol; }
  void SetFractionalGradientTolerance(double tol) { gtol = tol; }
  void SetFractionalParameterTolerance(double tol) { ptol = tol; }
  void SetGaussNewtonType(LMType t) { lmtype = t; }
  void SetLambdaConvergenceCriterion(double tol) { ltol = tol; }
  void SetEquationSolverMaxIter(int n) { cg_maxiter = n; }
  void SetEquationSolverTol(double tol) { cg_tol = tol; }
  void SetStartAmoeba(const NEWMAT::ColumnVector& l);
  void SetStartingEstimate(NEWMAT::ColumnVector& p);

  // Iteration record (written by the optimiser through const references)
  void SetPar(const NEWMAT::ColumnVector& p) const;
  // Needs at least one recorded vector, since back() on an empty history is undefined. The
  // reference points into the history, so copy it if entries may be added while it is held: growth
  // can move the elements.
  const NEWMAT::ColumnVector& Par() const { return par.back(); }
  // An empty history gives 0.0, which a real cost may also equal; CFHistory().empty() tells the
  // two apart.
  double CF() const { return cf.empty() ? 0.0 : cf.back(); }
  // Unlike CF() this has no fallback for an empty history, so a lambda must have been recorded
  // first.
  double Lambda() const { return lambda.back(); }
  int NIter() const { return niter; }
  int NRestart() const { return nrestart; }
  NonlinOut Status() const { return status; }
  const std::vector<double>& CFHistory() const { return cf; }
  const std::vector<double>& LambdaHistory() const { return lambda; }
  const std::vector<NEWMAT::ColumnVector>& ParHistory() const { return par; }

  void Reset() const;
  void SetCF(double pcf) const;
  void SetLambda(double pl) const;
  void NextIter() const { niter++; }
  void NextRestart() const { nrestart++; }
  void SetStatus(NonlinOut pstatus) const { status = pstatus; }

private:
  NonlinParam& operator=(const NonlinParam&);

  const int npar;
  NLMethod mtd;
  bool logcf;
  bool loglambda;
  bool logpar;
  bool verb;
  int maxiter;
  int pw, pp;
  int cfw, cfp;
  double cftol;
  double gtol;
  double ptol;
  VMUpdateType vmut;
  double alpha;
  double stepmax;
  int lm_maxiter;
  int maxrestart;
  bool autoscale;
  CGUpdateType cgut;
  double lm_ftol;
  LMType lmtype;
  double ltol;
  int cg_maxiter;
  double cg_tol;
  NEWMAT::ColumnVector amoeba_start;
  // The last entry of each history is the current value. Cost, lambda and parameters are recorded
  // by separate calls, so this class does not guarantee that equal indices belong to the same
  // iteration.
  mutable std::vector<double> lambda;
  mutable std::vector<double> cf;
  mutable std::vector<NEWMAT::ColumnVector> par;
  mutable int niter;
  mutable int nrestart;
  mutable NonlinOut status;
};

// A derived class has to supply only cf; the derivatives and the batch evaluation have defaults
// built on it. An override of grad or hess must describe the same function as cf.
class NonlinCF
{
public:
  NonlinCF() {}
  NonlinCF(const NonlinCF&) = default;
  virtual ~NonlinCF() {}
  virtual double sf() const { return 1.0; }
  // Central differences of cf.
  virtual NEWMAT::ReturnMatrix grad(const NEWMAT::ColumnVector& p) const;
  // Central differences of grad, symmetrised, as a dense big matrix.
  virtual std::shared_ptr<BFMatrix> hess(const NEWMAT::ColumnVector& p,
                                         std::shared_ptr<BFMatrix> iptr = std::shared_ptr<BFMatrix>()) const;
  // Its cost multiplies in the default derivatives: a central difference takes two evaluations per
  // parameter, so with 6 parameters grad needs about 12 calls and hess, differencing grad the same
  // way, about 144.
  virtual double cf(const NEWMAT::ColumnVector& p) const = 0;
  // f[i] = cf(p[i]) for points that do not depend on one another (one after the other
  // here). A cost function that can evaluate several at once overrides it and must
  // give exactly the values cf gives.
  virtual void cf_many(const std::vector<NEWMAT::ColumnVector>& p, std::vector<double>& f) const;

private:
  NonlinCF& operator=(const NonlinCF&);
};

// Minimises cf from the settings' start estimate; the record (Par(), CF(), NIter(),
// Status() ...) is left in the settings.
NonlinOut nonlin(const NonlinParam& p, const NonlinCF& cfo);

} // namespace ORVIK

#endif
