/*
 * Turns parameters for slowly decaying eddy-current fields into two weights per multiband group,
 * one for the field left by the previous diffusion gradient and one for the current gradient's
 * field, and stores them in the scans. Two converter classes do the decay arithmetic; four
 * estimating models hold parameters per scan or pooled over the series, and a no-op model refuses
 * nearly everything. An estimating model writes its start weights into the scans when constructed,
 * and later updates change model and scans together. A trial value from SetDerivParam goes into
 * the scan alone, so it must be put back before parameters are read, updated or reported, because
 * those calls throw when the two differ.
 */
#include "LongECModels.h"

#include "utils/atomic_file.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "ECScanClasses.h"

namespace DRAVEL {

// ---- weights from a half-life and an intercept ---------------------------------------------

arma::colvec EC_TimeAndIntercept2Weights::GetWeightsForPrevious(double Thl, double Intcpt) const try
{
  // The weight starts at Intcpt for group 0 and halves each time Thl seconds pass, with group k
  // placed at k * TR / n. With TR = 3, n = 3, Thl = 1 and Intcpt = 0.1 the weights are 0.1, 0.05
  // and 0.025.
  const unsigned int n = _mbg.NGroups();
  arma::colvec w(n);
  const double dt = _TR / static_cast<double>(n);
  for (unsigned int k = 0; k < n; k++) {
    // Group 0 has a zero exponent and so gets exactly Intcpt, provided Thl is not zero; a zero Thl
    // would make its exponent 0/0 and the weight NaN.
    double x = -static_cast<double>(k) * dt;
    x = x * std::log(2.0);
    x = x / Thl;
    w(k) = Intcpt * std::exp(x);
  }
  return w;
} DRAVEL_CATCH("arma::colvec DRAVEL::EC_TimeAndIntercept2Weights::GetWeightsForPrevious(double, double) const")

arma::colvec EC_TimeAndIntercept2Weights::GetWeightsForCurrent(double Thl, double Intcpt) const try
{
  // The same decay as for the previous field, subtracted from one, so the current field's weight
  // climbs towards 1 through the volume. With TR = 3, n = 3, Thl = 1 and Intcpt = 0.1 it gives
  // 0.9, 0.95 and 0.975. The two methods take their own pair of arguments, so previous and current
  // weights add up to 1 only when both pairs are equal.
  const unsigned int n = _mbg.NGroups();
  arma::colvec w(n);
  const double dt = _TR / static_cast<double>(n);
  for (unsigned int k = 0; k < n; k++) {
    double x = -static_cast<double>(k) * dt;
    x = x * std::log(2.0);
    x = x / Thl;
    w(k) = 1.0 - Intcpt * std::exp(x);
  }
  return w;
} DRAVEL_CATCH("arma::colvec DRAVEL::EC_TimeAndIntercept2Weights::GetWeightsForCurrent(double, double) const")

// ---- weights from a half-life alone -----------------------------------------------------------

arma::colvec EC_TimeConst2Weights::GetWeightsForPrevious(double Thl) const try
{
  // Both weight vectors come from one accumulated curve with one normalisation, so they are
  // computed together and the half not asked for is dropped. A caller that needs both runs the
  // double loop twice.
  arma::colvec prev, curr;
  calculate_weights(Thl, prev, curr);
  return prev;
} DRAVEL_CATCH("arma::colvec DRAVEL::EC_TimeConst2Weights::GetWeightsForPrevious(double) const")

arma::colvec EC_TimeConst2Weights::GetWeightsForCurrent(double Thl) const try
{
  arma::colvec prev, curr;
  calculate_weights(Thl, prev, curr);
  return curr;
} DRAVEL_CATCH("arma::colvec DRAVEL::EC_TimeConst2Weights::GetWeightsForCurrent(double) const")

// Group i is excited at g_i = i dt and leaves a response decaying with half-life Thl;
// the field at sample time t_j (over this volume and the next) is the sum of the
// responses of the groups excited up to then, normalised to this volume's last group.
void EC_TimeConst2Weights::calculate_weights(double Thl, arma::colvec& prev, arma::colvec& curr) const try
{
  // Worked case with n = 2, TR = 2 and Thl = 1, so dt = 1: the sums are 1, 1.5, 0.75 and 0.375.
  // Dividing by the second, 1.5, gives curr = (0.667, 1) and prev = (0.5, 0.25).
  const unsigned int n = _mbg.NGroups();
  const double dt = _TR / static_cast<double>(n);
  arma::colvec a(2 * n, arma::fill::zeros);
  for (unsigned int j = 0; j < 2 * n; j++) {
    const double tj = static_cast<double>(j) * dt;
    // Only the n groups of this one volume are summed. For j >= n no new group joins, so the
    // second half of the curve is pure decay: what a volume leaves behind for the one after it.
    for (unsigned int i = 0; i < n; i++) {
      const double gi = static_cast<double>(i) * dt;
      // Excitation times rise with i, so the first group later than t_j ends the sum. The group
      // with i equal to j is kept and contributes exactly 1; the small tolerance keeps rounding
      // from dropping it.
      if (gi - tj > 1e-6) break;
      a(j) += std::exp(-(tj - gi) * std::log(2.0) / Thl);
    }
  }
  // The division must come before the split, so that prev is expressed on the same scale as curr.
  // It makes the last element of curr equal to 1.
  a /= a(n - 1);
  // Armadillo's rows() includes both end points, hence the - 1 in each upper bound. The second
  // half becomes prev because it is the field that the following volume sees as coming from its
  // predecessor.
  curr = a.rows(0, n - 1);
  prev = a.rows(n, 2 * n - 1);
} DRAVEL_CATCH("void DRAVEL::EC_TimeConst2Weights::calculate_weights(double, arma::colvec &, arma::colvec &) const")

// ---- the no-op model ------------------------------------------------------------------------------

unsigned int NoLongECModel::NGroups() const try
{
  // This model keeps no group count, so callers have to find out which model they hold before
  // asking for one. Throwing prevents a made-up value such as 0 from being used to size weight
  // vectors.
  throw DravelException("NoLongECModel::NGroups: unknown number of groups");
} DRAVEL_CATCH("virtual unsigned int DRAVEL::NoLongECModel::NGroups() const")

double NoLongECModel::GetDerivParam(const ECScan&, unsigned int, unsigned int) const try
{
  throw DravelException("NoLongECModel::GetDerivParam: model has no parameters");
} DRAVEL_CATCH("virtual double DRAVEL::NoLongECModel::GetDerivParam(const DRAVEL::ECScan &, unsigned int, unsigned int) const")

double NoLongECModel::GetDerivScale(unsigned int) const try
{
  throw DravelException("NoLongECModel::GetDerivScale: model has no parameters");
} DRAVEL_CATCH("virtual double DRAVEL::NoLongECModel::GetDerivScale(unsigned int) const")

void NoLongECModel::SetDerivParam(ECScan&, unsigned int, unsigned int, double) const try
{
  throw DravelException("NoLongECModel::SetDerivParam: model has no parameters");
} DRAVEL_CATCH("virtual void DRAVEL::NoLongECModel::SetDerivParam(DRAVEL::ECScan &, unsigned int, unsigned int, double) const")

double NoLongECModel::GetLevenbergLambda(unsigned int) const try
{
  throw DravelException("NoLongECModel::GetLevenbergLambda: model has no lambda");
} DRAVEL_CATCH("virtual double DRAVEL::NoLongECModel::GetLevenbergLambda(unsigned int) const")

void NoLongECModel::SetLevenbergLambda(unsigned int, double) try
{
  throw DravelException("NoLongECModel::SetLevenbergLambda: model has no lambda");
} DRAVEL_CATCH("virtual void DRAVEL::NoLongECModel::SetLevenbergLambda(unsigned int, double)")

std::vector<arma::colvec> NoLongECModel::GetParameters(const ECScanManager&) const try
{
  throw DravelException("NoLongECModel::GetParameters(sm): model has no parameters");
} DRAVEL_CATCH("virtual std::vector<arma::colvec> DRAVEL::NoLongECModel::GetParameters(const DRAVEL::ECScanManager &) const")

arma::colvec NoLongECModel::GetParameters(const ECScan&, unsigned int) const try
{
  throw DravelException("NoLongECModel::GetParameters(sc,s): model has no parameters");
} DRAVEL_CATCH("virtual arma::colvec DRAVEL::NoLongECModel::GetParameters(const DRAVEL::ECScan &, unsigned int) const")

void NoLongECModel::UpdateParameters(ECScanManager&, const std::vector<arma::colvec>&) try
{
  throw DravelException("NoLongECModel::UpdateParameters(sm,update): model has no parameters");
} DRAVEL_CATCH("virtual void DRAVEL::NoLongECModel::UpdateParameters(DRAVEL::ECScanManager &, const std::vector<arma::colvec> &)")

void NoLongECModel::UpdateParameters(ECScan&, unsigned int, const arma::colvec&) try
{
  throw DravelException("NoLongECModel::UpdateParameters(sc,s,update): model has no parameters");
} DRAVEL_CATCH("virtual void DRAVEL::NoLongECModel::UpdateParameters(DRAVEL::ECScan &, unsigned int, const arma::colvec &)")

nlohmann::json NoLongECModel::WriteReport(const ECScanManager&, const std::string&, bool) const try
{
  // Reporting is the one request below that succeeds for this model, so a report can be gathered
  // without a special case. The file name and the old-style flag are ignored and no text file is
  // written.
  nlohmann::json j;
  j["Model"] = "None";
  j["Format"] = "No modelling of long time-constant dravel currents was performed.";
  return j;
} DRAVEL_CATCH("virtual nlohmann::json DRAVEL::NoLongECModel::WriteReport(const DRAVEL::ECScanManager &, const std::string &, bool) const")

// ---- shared by the estimating models --------------------------------------------------------

namespace {

// Builds the one message used for a scan whose weights differ from the model's; s is the
// zero-based scan index.
std::string mismatch(const std::string& where, unsigned int s)
{
  return where + ": mismatch between model and scan " + std::to_string(s);
}

// Equality is exact, with no tolerance. That works because the models put into a scan either the
// vectors they hold or the result of a calculation that is repeated identically for the
// comparison. Weights that reach a scan by another route, or that are restored with a rounding
// error, count as a mismatch. Vectors of different length are unequal, and so is a vector holding
// NaN, even compared with itself.
bool same(const arma::colvec& a, const arma::colvec& b)
{
  if (a.n_elem != b.n_elem) return false;
  for (arma::uword k = 0; k < a.n_elem; k++)
    if (!(a(k) == b(k))) return false;
  return true;
}

// Copies into a standard vector, which the JSON library stores as a plain array of numbers.
std::vector<double> as_vector(const arma::colvec& v) { return std::vector<double>(v.begin(), v.end()); }

// Copies the n elements starting at first, so (p, 3, 3) takes elements 3, 4 and 5. The range is
// not checked here; callers pass slices of parameter vectors whose length they know.
std::vector<double> as_vector(const arma::colvec& v, arma::uword first, arma::uword n)
{
  return std::vector<double>(v.begin() + first, v.begin() + first + n);
}

// Puts out the heading of an old-style report, one array entry per line.
void write_lines(std::ostream& os, const std::vector<const char*>& lines)
{
  for (const char* l : lines) os << l << std::endl;
}

} // namespace

// ---- free weights per scan ----------------------------------------------------------------

double LongECModel::group_weight(const ECScan& sc, unsigned int i, unsigned int ngroups)
{
  // Fixes the parameter order shared by the two weights models: indices 0 to ngroups - 1 are the
  // previous weights, ngroups to 2 * ngroups - 1 the current ones. With 3 groups, i = 4 is element
  // 1 of the current weights. Callers check the upper limit of i first.
  return i < ngroups ? sc.GetWeightsForPrevious()(i) : sc.GetWeightsForCurrent()(i - ngroups);
}

// Changes one weight in the scan and nothing in the model. The whole vector is copied, altered and
// set again. Until the old value is put back the scan disagrees with its model, and it must be put
// back as the saved number: subtracting the step again may leave a rounding difference that the
// exact comparison rejects.
void LongECModel::set_group_weight(ECScan& sc, unsigned int i, unsigned int ngroups, double val)
{
  if (i < ngroups) {
    arma::colvec w = sc.GetWeightsForPrevious();
    w(i) = val;
    sc.set_previous(w);
  }
  else {
    arma::colvec w = sc.GetWeightsForCurrent();
    w(i - ngroups) = val;
    sc.set_current(w);
  }
}

// The start state says that nothing is carried over from the previous gradient (weights 0) and
// that the current field acts in full (weights 1). Members are initialised in the order the class
// declares them, so _nscans and _ngroups must be declared before _prev, _curr and _ll, whose sizes
// depend on them.
IndividualWeightsModel::IndividualWeightsModel(ECScanManager& sm) try
  : _nscans(sm.NScans(ScanType::Any)), _ngroups(sm.MultiBand().NGroups()),
    _prev(_nscans, arma::colvec(_ngroups, arma::fill::zeros)), _curr(_nscans, arma::colvec(_ngroups, arma::fill::ones)),
    _ll(_nscans, 1e-6)
{
  // The test runs before the loop that writes to the scans, so a manager that is refused keeps the
  // weights it had.
  if (!sm.IsDiffusion()) throw DravelException("IndividualWeightsModel::IndividualWeightsModel: sm is not diffusion");
  for (unsigned int s = 0; s < sm.NScans(ScanType::Any); s++) {
    // Giving each scan the model's own start vectors establishes the agreement that the later
    // calls check.
    sm.Scan(s, ScanType::Any).set_previous(_prev[s]);
    sm.Scan(s, ScanType::Any).set_current(_curr[s]);
  }
} DRAVEL_CATCH("DRAVEL::IndividualWeightsModel::IndividualWeightsModel(DRAVEL::ECScanManager &)")

LongECModelType IndividualWeightsModel::Model() const { return LongECModelType::Individual; }
bool IndividualWeightsModel::IsIndividual() const { return true; }
// Written as the negation of the other query so that the two answers cannot drift apart;
// EstimatesTimeConst is tied to EstimatesWeights in the same way.
bool IndividualWeightsModel::IsJoint() const { return !IsIndividual(); }
bool IndividualWeightsModel::EstimatesWeights() const { return true; }
bool IndividualWeightsModel::EstimatesTimeConst() const { return !EstimatesWeights(); }
unsigned int IndividualWeightsModel::NGroups() const { return _ngroups; }
// One parameter per weight and group, previous before current: 3 groups give 6. This is the
// exclusive limit for i in the derivative methods below and the length of an update column.
int IndividualWeightsModel::NDerivs() const { return static_cast<int>(2 * _ngroups); }

// The value is read from the scan, not from _prev or _curr. After SetDerivParam it therefore
// returns the trial value, and a caller has to save the original before perturbing.
double IndividualWeightsModel::GetDerivParam(const ECScan& sc, unsigned int i, unsigned int s) const try
{
  if (s >= _nscans) throw DravelException("IndividualWeightsModel::GetDerivParam: s is out of range");
  if (i >= 2 * _ngroups) throw DravelException("IndividualWeightsModel::GetDerivParam: i is out of range");
  return group_weight(sc, i, _ngroups);
} DRAVEL_CATCH("virtual double DRAVEL::IndividualWeightsModel::GetDerivParam(const DRAVEL::ECScan &, unsigned int, unsigned int) const")

double IndividualWeightsModel::GetDerivScale(unsigned int i) const try
{
  if (i >= 2 * _ngroups) throw DravelException("IndividualWeightsModel::GetDerivScale: i is out of range");
  // One scale serves for each index, since previous and current weights are the same kind of
  // dimensionless number.
  return 1e-5;
} DRAVEL_CATCH("virtual double DRAVEL::IndividualWeightsModel::GetDerivScale(unsigned int) const")

void IndividualWeightsModel::SetDerivParam(ECScan& sc, unsigned int i, unsigned int s, double val) const try
{
  if (i >= 2 * _ngroups) throw DravelException("IndividualWeightsModel::SetDerivParam: i is out of range");
  if (s >= _nscans) throw DravelException("IndividualWeightsModel::SetDerivParam: s is out of range");
  // The model's own copy stays as it was, which is what makes the change a trial one. The method
  // is const for the same reason.
  set_group_weight(sc, i, _ngroups, val);
} DRAVEL_CATCH("virtual void DRAVEL::IndividualWeightsModel::SetDerivParam(DRAVEL::ECScan &, unsigned int, unsigned int, double) const")

double IndividualWeightsModel::GetLevenbergLambda(unsigned int s) const try
{
  if (s >= _nscans) throw DravelException("IndividualWeightsModel::GetLevenbergLambda: s is out of range");
  // Each scan has its own lambda, starting at 1e-6, so adapting the damping of one scan leaves the
  // others alone.
  return _ll[s];
} DRAVEL_CATCH("virtual double DRAVEL::IndividualWeightsModel::GetLevenbergLambda(unsigned int) const")

void IndividualWeightsModel::SetLevenbergLambda(unsigned int s, double lambda) try
{
  if (s >= _nscans) throw DravelException("IndividualWeightsModel::SetLevenbergLambda: s is out of range");
  _ll[s] = lambda;
} DRAVEL_CATCH("virtual void DRAVEL::IndividualWeightsModel::SetLevenbergLambda(unsigned int, double)")

bool IndividualWeightsModel::model_and_scan_agree(const ECScan& sc, unsigned int s) const
{
  // Indexes the stored vectors with s unchecked; callers either test s first or take it from a
  // loop over the scans.
  if (!same(sc.GetWeightsForPrevious(), _prev[s])) return false;
  return same(sc.GetWeightsForCurrent(), _curr[s]);
}

// Returns one column per scan, and only when the scans carry the model's weights. This catches a
// trial value that was never restored as well as weights set from elsewhere.
std::vector<arma::colvec> IndividualWeightsModel::GetParameters(const ECScanManager& sm) const try
{
  for (unsigned int s = 0; s < sm.NScans(ScanType::Any); s++)
    if (!model_and_scan_agree(sm.Scan(s, ScanType::Any), s))
      throw DravelException(mismatch("IndividualWeightsModel::GetParameters(sm)", s));
  std::vector<arma::colvec> p(_nscans);
  // The columns have the same layout as the index i of the derivative methods, previous on top of
  // current, and UpdateParameters expects its columns in that layout too.
  for (unsigned int s = 0; s < _nscans; s++) p[s] = arma::join_cols(_prev[s], _curr[s]);
  return p;
} DRAVEL_CATCH("virtual std::vector<arma::colvec> DRAVEL::IndividualWeightsModel::GetParameters(const DRAVEL::ECScanManager &) const")

arma::colvec IndividualWeightsModel::GetParameters(const ECScan& sc, unsigned int s) const try
{
  if (s >= _nscans) throw DravelException("IndividualWeightsModel::GetParameters(sc,s): s out of bounds");
  if (!model_and_scan_agree(sc, s)) throw DravelException(mismatch("IndividualWeightsModel::GetParameters(sc,s)", s));
  return arma::join_cols(_prev[s], _curr[s]);
} DRAVEL_CATCH("virtual arma::colvec DRAVEL::IndividualWeightsModel::GetParameters(const DRAVEL::ECScan &, unsigned int) const")

void IndividualWeightsModel::UpdateParameters(ECScanManager& sm, const std::vector<arma::colvec>& update) try
{
  const std::string where = "IndividualWeightsModel::UpdateParameters(sm,update)";
  // Every column is measured before anything changes: a short later column would
  // otherwise fail after the earlier scans were updated.
  bool sizes_ok = update.size() == _nscans;
  // Stops at the first column of the wrong length. With a wrong number of columns it does not run
  // at all, and the test below reports both cases with one message.
  for (size_t s = 0; sizes_ok && s < update.size(); s++) sizes_ok = update[s].n_elem == 2 * _ngroups;
  if (!sizes_ok) throw DravelException(where + ": size mismatch between update and model");
  if (sm.NScans(ScanType::Any) != _nscans) throw DravelException(where + ": size mismatch between sm.NScans() and _nscans");
  // The last of the checks that precede any change. A mismatch in the final scan is thus found
  // while the first is still untouched, so an update refused here leaves model and scans as they
  // were.
  for (unsigned int s = 0; s < _nscans; s++)
    if (!model_and_scan_agree(sm.Scan(s, ScanType::Any), s)) throw DravelException(mismatch(where, s));
  for (unsigned int s = 0; s < _nscans; s++) {
    // The update is added, so the caller supplies the step with its sign. With 3 groups, rows 0 to
    // 2 go to the previous weights and rows 3 to 5 to the current ones.
    _prev[s] += update[s].rows(0, _ngroups - 1);
    _curr[s] += update[s].rows(_ngroups, 2 * _ngroups - 1);
    // The scan gets the new sum itself and not the increment, which keeps it identical to the
    // model's vector and lets the next agreement check pass.
    sm.Scan(s, ScanType::Any).set_previous(_prev[s]);
    sm.Scan(s, ScanType::Any).set_current(_curr[s]);
  }
} DRAVEL_CATCH("virtual void DRAVEL::IndividualWeightsModel::UpdateParameters(DRAVEL::ECScanManager &, const std::vector<arma::colvec> &)")

void IndividualWeightsModel::UpdateParameters(ECScan& sc, unsigned int s, const arma::colvec& update) try
{
  const std::string where = "IndividualWeightsModel::UpdateParameters(sc,s,update)";
  // Same rules as for the whole series, limited to scan s: size, index and agreement are tested
  // before the first addition. The index test has to come before the agreement test, which uses s
  // without checking it.
  if (update.n_elem != 2 * _ngroups) throw DravelException(where + ": size mismatch between update and model");
  if (s >= _nscans) throw DravelException(where + ": s out of bounds");
  if (!model_and_scan_agree(sc, s)) throw DravelException(mismatch(where, s));
  _prev[s] += update.rows(0, _ngroups - 1);
  _curr[s] += update.rows(_ngroups, 2 * _ngroups - 1);
  sc.set_previous(_prev[s]);
  sc.set_current(_curr[s]);
} DRAVEL_CATCH("virtual void DRAVEL::IndividualWeightsModel::UpdateParameters(DRAVEL::ECScan &, unsigned int, const arma::colvec &)")

nlohmann::json IndividualWeightsModel::WriteReport(const ECScanManager& sm, const std::string& fname,
                                                   bool write_old_style_file) const try
{
  // A model built for another number of scans would give a report with rows missing or beyond its
  // data, so the counts are compared before anything is written.
  if (_nscans != sm.NScans(ScanType::Any))
    throw DravelException("IndividualWeightsModel::WriteReport: Mismatch between _nscans and sm.NScans()");
  const LongECModel& m = *this;
  if (write_old_style_file) {
    // The text file is produced first and the JSON afterwards from the same parameters. The file
    // name is used only here, so it does not matter when the old style is not asked for.
    WriteLongECReportFile("IndividualWeightsModel", fname, [&](std::ostream& os) {
      write_lines(os, {"Long time constant EC report for individual weights model. Two rows per volume.",
                       "The first row gives the weights for the EC-field from the previous diffusion gradient.",
                       "The second row gives the weights for the EC-field from the current diffusion gradient.",
                       "Each column represents the weight for one MB-group"});
      for (unsigned int s = 0; s < _nscans; s++) {
        // Reading through GetParameters repeats the agreement check for each scan, so a report
        // cannot show model weights that the scan does not have.
        const arma::colvec p = m.GetParameters(sm.Scan(s, ScanType::Any), s);
        WriteLongECReportRow(os, p.rows(0, _ngroups - 1), true);
        WriteLongECReportRow(os, p.rows(_ngroups, 2 * _ngroups - 1), true);
      }
    });
  }
  // Created explicitly as an array, because a default JSON value is null: with no scans the report
  // then holds an empty list under Volumes.
  nlohmann::json vols = nlohmann::json::array();
  for (unsigned int s = 0; s < _nscans; s++) {
    const arma::colvec p = m.GetParameters(sm.Scan(s, ScanType::Any), s);
    nlohmann::json v;
    // Volumes are numbered from 0, in the manager's order over all scan types.
    v["Volume #"] = s;
    v["Previous"] = as_vector(p, 0, _ngroups);
    v["Current"] = as_vector(p, _ngroups, _ngroups);
    vols.push_back(v);
  }
  nlohmann::json j;
  j["Model"] = "Individual weights";
  j["Format"] = "Long time-constant dravel currents was modelled as two sets of weights per volume,\n"
                "the first is the weights of the EC field from the previous diffusion gradient\n"
                " and the second is the weights for the EC field for the current diffusion gradient.\n"
                "The weights pertains to the MB-groups.";
  j["Volumes"] = vols;
  return j;
} DRAVEL_CATCH("virtual nlohmann::json DRAVEL::IndividualWeightsModel::WriteReport(const DRAVEL::ECScanManager &, const std::string &, bool) const")

// ---- one set of weights for all scans -------------------------------------------------------

JointWeightsModel::JointWeightsModel(ECScanManager& sm) try
  : _nscans(sm.NScans(ScanType::Any)), _ngroups(sm.MultiBand().NGroups()), _prev(_ngroups, arma::fill::zeros),
    _curr(_ngroups, arma::fill::ones), _ll(1e-6)
{
  // The pooled model starts from the same weights as the individual one, zeros and ones, but keeps
  // a single pair of vectors of which each scan gets the values. As there, the refusal comes
  // before any scan is changed.
  if (!sm.IsDiffusion()) throw DravelException("JointWeightsModel::JointWeightsModel: sm is not diffusion");
  for (unsigned int s = 0; s < sm.NScans(ScanType::Any); s++) {
    sm.Scan(s, ScanType::Any).set_previous(_prev);
    sm.Scan(s, ScanType::Any).set_current(_curr);
  }
} DRAVEL_CATCH("DRAVEL::JointWeightsModel::JointWeightsModel(DRAVEL::ECScanManager &)")

LongECModelType JointWeightsModel::Model() const { return LongECModelType::Joint; }
bool JointWeightsModel::IsIndividual() const { return false; }
bool JointWeightsModel::IsJoint() const { return !IsIndividual(); }
bool JointWeightsModel::EstimatesWeights() const { return true; }
bool JointWeightsModel::EstimatesTimeConst() const { return !EstimatesWeights(); }
unsigned int JointWeightsModel::NGroups() const { return _ngroups; }
// The number of parameters does not grow with the number of scans: 3 groups give 6 for the entire
// series.
int JointWeightsModel::NDerivs() const { return static_cast<int>(2 * _ngroups); }

// Although the parameters are pooled, the value comes from the scan passed in, so it reflects a
// trial value set in that scan and not one set in another. The index s is only range-checked.
double JointWeightsModel::GetDerivParam(const ECScan& sc, unsigned int i, unsigned int s) const try
{
  if (s >= _nscans) throw DravelException("JointWeightsModel::GetDerivParam: s is out of range");
  if (i >= 2 * _ngroups) throw DravelException("JointWeightsModel::GetDerivParam: i is out of range");
  return group_weight(sc, i, _ngroups);
} DRAVEL_CATCH("virtual double DRAVEL::JointWeightsModel::GetDerivParam(const DRAVEL::ECScan &, unsigned int, unsigned int) const")

double JointWeightsModel::GetDerivScale(unsigned int i) const try
{
  if (i >= 2 * _ngroups) throw DravelException("JointWeightsModel::GetDerivScale: i is out of range");
  return 1e-5;
} DRAVEL_CATCH("virtual double DRAVEL::JointWeightsModel::GetDerivScale(unsigned int) const")

void JointWeightsModel::SetDerivParam(ECScan& sc, unsigned int i, unsigned int s, double val) const try
{
  if (i >= 2 * _ngroups) throw DravelException("JointWeightsModel::SetDerivParam: i is out of range");
  if (s >= _nscans) throw DravelException("JointWeightsModel::SetDerivParam: s is out of range");
  // Only the scan passed in receives the trial value; the other scans and the pooled vectors keep
  // theirs.
  set_group_weight(sc, i, _ngroups, val);
} DRAVEL_CATCH("virtual void DRAVEL::JointWeightsModel::SetDerivParam(DRAVEL::ECScan &, unsigned int, unsigned int, double) const")

double JointWeightsModel::GetLevenbergLambda(unsigned int s) const try
{
  if (s >= _nscans) throw DravelException("JointWeightsModel::GetLevenbergLambda: s is out of range");
  // A single lambda serves the whole series. The scan index is validated, to keep the interface
  // alike for both kinds of model, but does not influence the result.
  return _ll;
} DRAVEL_CATCH("virtual double DRAVEL::JointWeightsModel::GetLevenbergLambda(unsigned int) const")

void JointWeightsModel::SetLevenbergLambda(unsigned int s, double lambda) try
{
  if (s >= _nscans) throw DravelException("JointWeightsModel::SetLevenbergLambda: s is out of range");
  // Setting the value through any valid scan index changes it for all of them.
  _ll = lambda;
} DRAVEL_CATCH("virtual void DRAVEL::JointWeightsModel::SetLevenbergLambda(unsigned int, double)")

bool JointWeightsModel::model_and_scan_agree(const ECScan& sc, unsigned int) const
{
  // No scan index is needed, since each scan is compared with the same pooled pair.
  if (!same(sc.GetWeightsForPrevious(), _prev)) return false;
  return same(sc.GetWeightsForCurrent(), _curr);
}

// The result has exactly one column, not one per scan, so it must not be indexed by scan number.
// Still, all scans of the manager are checked, because one deviating scan would make the pooled
// answer untrue for it.
std::vector<arma::colvec> JointWeightsModel::GetParameters(const ECScanManager& sm) const try
{
  for (unsigned int s = 0; s < sm.NScans(ScanType::Any); s++)
    if (!model_and_scan_agree(sm.Scan(s, ScanType::Any), s))
      throw DravelException(mismatch("JointWeightsModel::GetParameters(sm)", s));
  return std::vector<arma::colvec>(1, arma::join_cols(_prev, _curr));
} DRAVEL_CATCH("virtual std::vector<arma::colvec> DRAVEL::JointWeightsModel::GetParameters(const DRAVEL::ECScanManager &) const")

arma::colvec JointWeightsModel::GetParameters(const ECScan& sc, unsigned int s) const try
{
  if (s >= _nscans) throw DravelException("JointWeightsModel::GetParameters(sc,s): s out of bounds");
  if (!model_and_scan_agree(sc, s)) throw DravelException(mismatch("JointWeightsModel::GetParameters(sc,s)", s));
  return arma::join_cols(_prev, _curr);
} DRAVEL_CATCH("virtual arma::colvec DRAVEL::JointWeightsModel::GetParameters(const DRAVEL::ECScan &, unsigned int) const")

void JointWeightsModel::UpdateParameters(ECScanManager& sm, const std::vector<arma::colvec>& update) try
{
  const std::string where = "JointWeightsModel::UpdateParameters(sm,update)";
  // Expects the shape that GetParameters returns: one column of 2 * _ngroups values. The size test
  // short-circuits, so update[0] is not touched when the list is empty.
  if (update.size() != 1 || update[0].n_elem != 2 * _ngroups)
    throw DravelException(where + ": size mismatch between update and model");
  if (sm.NScans(ScanType::Any) != _nscans) throw DravelException(where + ": size mismatch between sm.NScans() and _nscans");
  // All scans are compared before the shared vectors move. Once those have changed, no scan would
  // match any more and the comparison would lose its meaning.
  for (unsigned int s = 0; s < _nscans; s++)
    if (!model_and_scan_agree(sm.Scan(s, ScanType::Any), s)) throw DravelException(mismatch(where, s));
  _prev += update[0].rows(0, _ngroups - 1);
  _curr += update[0].rows(_ngroups, 2 * _ngroups - 1);
  // The pooled vectors are already final here, so each scan gets the same numbers and the
  // agreement is restored for the series as a whole.
  for (unsigned int s = 0; s < _nscans; s++) {
    sm.Scan(s, ScanType::Any).set_previous(_prev);
    sm.Scan(s, ScanType::Any).set_current(_curr);
  }
} DRAVEL_CATCH("virtual void DRAVEL::JointWeightsModel::UpdateParameters(DRAVEL::ECScanManager &, const std::vector<arma::colvec> &)")

void JointWeightsModel::UpdateParameters(ECScan&, unsigned int, const arma::colvec&) try
{
  // Changing the shared weights through one scan would leave the others with the old ones, so an
  // update has to go through the manager.
  throw DravelException("JointWeightsModel::UpdateParameters(sc,s,update): not allowed to update individual scan");
} DRAVEL_CATCH("virtual void DRAVEL::JointWeightsModel::UpdateParameters(DRAVEL::ECScan &, unsigned int, const arma::colvec &)")

nlohmann::json JointWeightsModel::WriteReport(const ECScanManager& sm, const std::string& fname,
                                              bool write_old_style_file) const try
{
  if (_nscans != sm.NScans(ScanType::Any))
    throw DravelException("JointWeightsModel::WriteReport: Mismatch between _nscans and sm.NScans()");
  const LongECModel& m = *this;
  if (write_old_style_file) {
    WriteLongECReportFile("JointWeightsModel", fname, [&](std::ostream& os) {
      write_lines(os, {"Long time constant EC report for joint weights model. Two rows.",
                       "The first row gives the weights for the EC-field from the previous diffusion gradient.",
                       "The second row gives the weights for the EC-field from the current diffusion gradient.",
                       "Each column represents the weight for one MB-group"});
      // Calling the version that takes the manager checks all scans, not just one, before the two
      // rows are written.
      const arma::colvec p = m.GetParameters(sm)[0];
      WriteLongECReportRow(os, p.rows(0, _ngroups - 1), true);
      WriteLongECReportRow(os, p.rows(_ngroups, 2 * _ngroups - 1), true);
    });
  }
  // Fetched again outside the lambda, as that runs only when the old-style file is wanted.
  const arma::colvec p = m.GetParameters(sm)[0];
  nlohmann::json j;
  j["Model"] = "Joint weights";
  j["Format"] = "Long time-constant dravel currents was modelled as two sets of weights,\n"
                "the first is the weights of the EC field from the previous diffusion gradient\n"
                " and the second is the weights for the EC field for the current diffusion gradient.\n"
                "The weights pertains to the MB-groups and are pooled across all volumes.";
  j["Previous"] = as_vector(p, 0, _ngroups);
  j["Current"] = as_vector(p, _ngroups, _ngroups);
  return j;
} DRAVEL_CATCH("virtual nlohmann::json DRAVEL::JointWeightsModel::WriteReport(const DRAVEL::ECScanManager &, const std::string &, bool) const")

// ---- a half-life and an intercept per field, per scan ----------------------------------------

namespace {

const char* const tc_format_individual =
  "Long time-constant dravel currents was modelled as one time-constant (half-life in seconds) \n"
  "and one intercept for previous and current, resulting in four parameters per volume.\n"
  "The resulting weights for the MB-groups are also given.";
const char* const tc_format_joint =
  "Long time-constant dravel currents was modelled as a single time-constant (half-life in seconds) across all volumes.\n"
  "The resulting weights for the MB-groups are also given.";

// Sets the order of the four parameters used throughout the time-constant models: half-life and
// intercept for the previous field, then half-life and intercept for the current field, half-lives
// in seconds. With groups 0.1 s apart the start weights are 0.01, 0.005, 0.0025 for the previous
// field and 0.99, 0.995, 0.9975 for the current one, close to the zeros and ones of the weights
// models.
arma::colvec tc_start() { return arma::colvec{0.1, 0.01, 0.1, 0.01}; }

// The weights that (half-life, intercept) pairs p give scan sc, compared exactly.
bool tc_agree(const EC_TimeAndIntercept2Weights& w, const arma::colvec& p, const ECScan& sc)
{
  // The scan stores weights, not half-lives, so the weights are calculated again and compared. The
  // same functions with the same arguments give the same doubles; the weights in a scan must
  // therefore come from this converter, with the arguments paired as here.
  if (!same(w.GetWeightsForPrevious(p(0), p(1)), sc.GetWeightsForPrevious())) return false;
  return same(w.GetWeightsForCurrent(p(2), p(3)), sc.GetWeightsForCurrent());
}

// Writes into sc the one weight vector that parameter i of p taking val changes.
void tc_set(const EC_TimeAndIntercept2Weights& w, const arma::colvec& p, unsigned int i, double val, ECScan& sc,
            void (*set_prev)(ECScan&, const arma::colvec&), void (*set_curr)(ECScan&, const arma::colvec&))
{
  // A parameter affects one field only, so the other weight vector of the scan is left alone. The
  // partner of the changed value comes from p: i = 1 with val 0.02 keeps the half-life p(0) and
  // replaces the intercept. The default branch stands for i = 3, which relies on callers having
  // refused larger indices. The setters arrive as plain function pointers, so the lambdas passed
  // for them must stay without captures.
  switch (i) {
  case 0: set_prev(sc, w.GetWeightsForPrevious(val, p(1))); break;
  case 1: set_prev(sc, w.GetWeightsForPrevious(p(0), val)); break;
  case 2: set_curr(sc, w.GetWeightsForCurrent(val, p(3))); break;
  default: set_curr(sc, w.GetWeightsForCurrent(p(2), val)); break;
  }
}

} // namespace

// Holds four parameters per scan. As in the weights model, the vectors sized by _nscans need that
// member declared before them.
IndividualTimeConstantsModel::IndividualTimeConstantsModel(ECScanManager& sm) try
  : _nscans(sm.NScans(ScanType::Any)), _tai2w(sm.RepetitionTime(), sm.MultiBand()),
    _par(_nscans, arma::colvec(4, arma::fill::zeros)), _ll(_nscans, 0.1)
{
  if (!sm.IsDiffusion())
    throw DravelException("IndividualTimeConstantsModel::IndividualTimeConstantsModel: sm is not diffusion");
  for (unsigned int s = 0; s < _nscans; s++) _par[s] = tc_start();
  // The start parameters are equal for all scans, so the weights are worked out once from the
  // first scan's and handed to each. Reading _par[0] requires at least one scan.
  const arma::colvec prev = _tai2w.GetWeightsForPrevious(_par[0](0), _par[0](1));
  const arma::colvec curr = _tai2w.GetWeightsForCurrent(_par[0](2), _par[0](3));
  // The start weights also go to standard output, one number per line, each time such a model is
  // built.
  std::cout << "IndividualTimeConstantsModel::IndividualTimeConstantsModel" << std::endl;
  std::cout << "Previous:" << std::endl;
  for (arma::uword k = 0; k < prev.n_elem; k++) std::cout << prev(k) << std::endl;
  std::cout << "Current:" << std::endl;
  for (arma::uword k = 0; k < curr.n_elem; k++) std::cout << curr(k) << std::endl;
  for (unsigned int s = 0; s < _nscans; s++) {
    sm.Scan(s, ScanType::Any).set_previous(prev);
    sm.Scan(s, ScanType::Any).set_current(curr);
  }
} DRAVEL_CATCH("DRAVEL::IndividualTimeConstantsModel::IndividualTimeConstantsModel(DRAVEL::ECScanManager &)")

LongECModelType IndividualTimeConstantsModel::Model() const { return LongECModelType::IndividualTimeConstant; }
bool IndividualTimeConstantsModel::IsIndividual() const { return true; }
bool IndividualTimeConstantsModel::IsJoint() const try { return !IsIndividual(); }
DRAVEL_CATCH("virtual bool DRAVEL::IndividualTimeConstantsModel::IsJoint() const")
bool IndividualTimeConstantsModel::EstimatesWeights() const { return false; }
bool IndividualTimeConstantsModel::EstimatesTimeConst() const try { return !EstimatesWeights(); }
DRAVEL_CATCH("virtual bool DRAVEL::IndividualTimeConstantsModel::EstimatesTimeConst() const")
unsigned int IndividualTimeConstantsModel::NGroups() const { return _tai2w.NGroups(); }
// The number of parameters is fixed and, unlike in the weights models, independent of the number
// of groups.
int IndividualTimeConstantsModel::NDerivs() const { return 4; }

double IndividualTimeConstantsModel::GetDerivParam(const ECScan&, unsigned int i, unsigned int s) const try
{
  if (i >= 4) throw DravelException("IndividualTimeConstantsModel::GetDerivParam: i out of bounds");
  if (s >= _nscans) throw DravelException("IndividualTimeConstantsModel::GetDerivParam: s out of bounds");
  // Taken from the model, because a half-life cannot be read directly off the scan's weights. A
  // trial value is thus never returned here, and passing this result back to SetDerivParam
  // restores the scan exactly.
  return _par[s](i);
} DRAVEL_CATCH("virtual double DRAVEL::IndividualTimeConstantsModel::GetDerivParam(const DRAVEL::ECScan &, unsigned int, unsigned int) const")

double IndividualTimeConstantsModel::GetDerivScale(unsigned int i) const try
{
  if (i >= 4) throw DravelException("IndividualTimeConstantsModel::GetDerivScale: i out of bounds");
  // Even indices are half-lives in seconds, odd ones intercepts. Each scale is one hundredth of
  // its start value: 0.001 against 0.1 and 0.0001 against 0.01.
  return (i == 0 || i == 2) ? 0.001 : 0.0001;
} DRAVEL_CATCH("virtual double DRAVEL::IndividualTimeConstantsModel::GetDerivScale(unsigned int) const")

// Errors reach the caller unwrapped: the derivative loop calls this once per parameter.
void IndividualTimeConstantsModel::SetDerivParam(ECScan& sc, unsigned int i, unsigned int s, double val) const
{
  if (i >= 4) throw DravelException("IndividualTimeConstantsModel::SetDerivParam: i out of bounds");
  if (s >= _nscans) throw DravelException("IndividualTimeConstantsModel::SetDerivParam: s out of bounds");
  // The stored parameters supply the partner value and are not changed. Trial values for two
  // parameters of one field therefore do not combine: the second call recalculates the vector with
  // the first parameter back at its stored value.
  tc_set(_tai2w, _par[s], i, val, sc, [](ECScan& c, const arma::colvec& w) { c.set_previous(w); },
         [](ECScan& c, const arma::colvec& w) { c.set_current(w); });
}

double IndividualTimeConstantsModel::GetLevenbergLambda(unsigned int s) const try
{
  if (s >= _nscans) throw DravelException("IndividualTimeConstantsModel::GetLevenbergLambda: s is out of range");
  // One lambda per scan, starting at 0.1.
  return _ll[s];
} DRAVEL_CATCH("virtual double DRAVEL::IndividualTimeConstantsModel::GetLevenbergLambda(unsigned int) const")

void IndividualTimeConstantsModel::SetLevenbergLambda(unsigned int s, double lambda) try
{
  if (s >= _nscans) throw DravelException("IndividualTimeConstantsModel::SetLevenbergLambda: s is out of range");
  _ll[s] = lambda;
} DRAVEL_CATCH("virtual void DRAVEL::IndividualTimeConstantsModel::SetLevenbergLambda(unsigned int, double)")

bool IndividualTimeConstantsModel::model_and_scan_agree(const ECScan& sc, unsigned int s) const
{
  // Uses s without a range test, so callers have to make sure that it is valid.
  return tc_agree(_tai2w, _par[s], sc);
}

// Returns a copy of the parameters, four per scan, after confirming that they still reproduce the
// weights held by the scans.
std::vector<arma::colvec> IndividualTimeConstantsModel::GetParameters(const ECScanManager& sm) const try
{
  for (unsigned int s = 0; s < sm.NScans(ScanType::Any); s++)
    if (!model_and_scan_agree(sm.Scan(s, ScanType::Any), s))
      throw DravelException(mismatch("IndividualTimeConstantsModel::GetParameters(sm)", s));
  return _par;
} DRAVEL_CATCH("virtual std::vector<arma::colvec> DRAVEL::IndividualTimeConstantsModel::GetParameters(const DRAVEL::ECScanManager &) const")

arma::colvec IndividualTimeConstantsModel::GetParameters(const ECScan& sc, unsigned int s) const try
{
  if (s >= _nscans) throw DravelException("IndividalTimeConstantsModel::GetParameters(sc,s): s out of bounds");
  if (!model_and_scan_agree(sc, s))
    throw DravelException(mismatch("IndividualTimeConstantsModel::GetParameters(sc,s)", s));
  return _par[s];
} DRAVEL_CATCH("virtual arma::colvec DRAVEL::IndividualTimeConstantsModel::GetParameters(const DRAVEL::ECScan &, unsigned int) const")

void IndividualTimeConstantsModel::UpdateParameters(ECScanManager& sm, const std::vector<arma::colvec>& update) try
{
  // Every column is measured before anything changes (see the weights model).
  bool sizes_ok = update.size() == _nscans;
  // Each column must hold four values in the order of the start vector, whatever the number of
  // groups.
  for (size_t s = 0; sizes_ok && s < update.size(); s++) sizes_ok = update[s].n_elem == 4;
  if (!sizes_ok)
    throw DravelException("IndividualTimeConstantsModel::UpdateParameters(sm,update): size mismatch between update and model");
  if (sm.NScans(ScanType::Any) != _nscans)
    throw DravelException("IndividualTimeConstantsModel::UpdateParameters(sm,update): size mismatch between sm.NScans() and _nscans");
  // As the comparison needs the old parameters, it has to be finished for all scans before the
  // first addition.
  for (unsigned int s = 0; s < _nscans; s++)
    if (!model_and_scan_agree(sm.Scan(s, ScanType::Any), s))
      throw DravelException(mismatch("IndividalTimeConstantsModel::UpdateParameters(sm,update)", s));
  for (unsigned int s = 0; s < _nscans; s++) {
    // The weights are calculated afresh from the new sum. They cannot be updated by adding
    // increments, because they depend on the half-life non-linearly and the later comparison is
    // exact.
    _par[s] += update[s];
    sm.Scan(s, ScanType::Any).set_previous(_tai2w.GetWeightsForPrevious(_par[s](0), _par[s](1)));
    sm.Scan(s, ScanType::Any).set_current(_tai2w.GetWeightsForCurrent(_par[s](2), _par[s](3)));
  }
} DRAVEL_CATCH("virtual void DRAVEL::IndividualTimeConstantsModel::UpdateParameters(DRAVEL::ECScanManager &, const std::vector<arma::colvec> &)")

void IndividualTimeConstantsModel::UpdateParameters(ECScan& sc, unsigned int s, const arma::colvec& update) try
{
  const std::string where = "IndividalTimeConstantsModel::UpdateParameters(sc,s,update)";
  if (update.n_elem != 4) throw DravelException(where + ": size mismatch between update and model");
  if (s >= _nscans) throw DravelException(where + ": s out of bounds");
  // A scan still holding a trial value is refused here, before its parameters are touched.
  if (!model_and_scan_agree(sc, s)) throw DravelException(mismatch(where, s));
  _par[s] += update;
  sc.set_previous(_tai2w.GetWeightsForPrevious(_par[s](0), _par[s](1)));
  sc.set_current(_tai2w.GetWeightsForCurrent(_par[s](2), _par[s](3)));
} DRAVEL_CATCH("virtual void DRAVEL::IndividualTimeConstantsModel::UpdateParameters(DRAVEL::ECScan &, unsigned int, const arma::colvec &)")

nlohmann::json IndividualTimeConstantsModel::WriteReport(const ECScanManager& sm, const std::string& fname,
                                                         bool write_old_style_file) const try
{
  if (_nscans != sm.NScans(ScanType::Any))
    throw DravelException("IndividualTimeConstantsModel::WriteReport: Mismatch between _nscans and sm.NScans()");
  const LongECModel& m = *this;
  if (write_old_style_file) {
    WriteLongECReportFile("IndividualTimeConstantsModel", fname, [&](std::ostream& os) {
      write_lines(os, {"Long time constant EC report for individual time constants model. Three rows per volume.",
                       "The first row gives [TC Intercept] for previous, followed by [TC Intercept] for current.",
                       "The second row gives the weights for the EC-field from the previous diffusion gradient.",
                       "The third row gives the weights for the EC-field from the current diffusion gradient.",
                       "Each column of rows two and three represents the weight for one MB-group"});
      // This call also proves that the scans carry the weights belonging to these parameters, so
      // the two weight rows below can be read straight from the scans.
      const std::vector<arma::colvec> par = m.GetParameters(sm);
      for (unsigned int s = 0; s < _nscans; s++) {
        const ECScan& sc = sm.Scan(s, ScanType::Any);
        // Parameter rows are written without a blank at the end and weight rows with one; a
        // program reading the file by exact text would notice the difference.
        WriteLongECReportRow(os, par[s], false);
        WriteLongECReportRow(os, sc.GetWeightsForPrevious(), true);
        WriteLongECReportRow(os, sc.GetWeightsForCurrent(), true);
      }
    });
  }
  nlohmann::json vols = nlohmann::json::array();
  for (unsigned int s = 0; s < _nscans; s++) {
    const ECScan& sc = sm.Scan(s, ScanType::Any);
    nlohmann::json v;
    v["Volume #"] = s;
    // Elements 0 and 1 are the previous field's half-life and intercept; the next line takes
    // elements 2 and 3 for the current field. Each GetParameters call checks the scan again.
    v["Half-life (s) Intercept for previous"] = as_vector(m.GetParameters(sc, s), 0, 2);
    v["Half-life (s) Intercept for current"] = as_vector(m.GetParameters(sc, s), 2, 2);
    v["Resulting weights for previous"] = as_vector(sc.GetWeightsForPrevious());
    v["Resulting weights for current"] = as_vector(sc.GetWeightsForCurrent());
    vols.push_back(v);
  }
  nlohmann::json j;
  j["Model"] = "Individual time-constants";
  j["Format"] = tc_format_individual;
  j["Volumes"] = vols;
  return j;
} DRAVEL_CATCH("virtual nlohmann::json DRAVEL::IndividualTimeConstantsModel::WriteReport(const DRAVEL::ECScanManager &, const std::string &, bool) const")

// ---- one half-life for all scans ---------------------------------------------------------------

JointTimeConstantModel::JointTimeConstantModel(ECScanManager& sm) try
  : _nscans(sm.NScans(ScanType::Any)), _tai2w(sm.RepetitionTime(), sm.MultiBand()), _par(4, arma::fill::zeros),
    _ll(0.1)
{
  if (!sm.IsDiffusion()) throw DravelException("JointTimeConstantsModel::JointTimeConstantsModel: sm is not diffusion");
  _par = tc_start();
  // One calculation serves the whole series, since the parameters are shared.
  const arma::colvec prev = _tai2w.GetWeightsForPrevious(_par(0), _par(1));
  const arma::colvec curr = _tai2w.GetWeightsForCurrent(_par(2), _par(3));
  for (unsigned int s = 0; s < sm.NScans(ScanType::Any); s++) {
    sm.Scan(s, ScanType::Any).set_previous(prev);
    sm.Scan(s, ScanType::Any).set_current(curr);
  }
} DRAVEL_CATCH("DRAVEL::JointTimeConstantModel::JointTimeConstantModel(DRAVEL::ECScanManager &)")

LongECModelType JointTimeConstantModel::Model() const { return LongECModelType::JointTimeConstant; }
bool JointTimeConstantModel::IsIndividual() const { return false; }
bool JointTimeConstantModel::IsJoint() const try { return !IsIndividual(); }
DRAVEL_CATCH("virtual bool DRAVEL::JointTimeConstantModel::IsJoint() const")
bool JointTimeConstantModel::EstimatesWeights() const { return false; }
bool JointTimeConstantModel::EstimatesTimeConst() const try { return !EstimatesWeights(); }
DRAVEL_CATCH("virtual bool DRAVEL::JointTimeConstantModel::EstimatesTimeConst() const")
unsigned int JointTimeConstantModel::NGroups() const { return _tai2w.NGroups(); }
// Although four numbers are stored, one is offered for estimation: element 0. It is the only index
// the derivative methods accept.
int JointTimeConstantModel::NDerivs() const { return 1; }

double JointTimeConstantModel::GetDerivParam(const ECScan&, unsigned int i, unsigned int s) const try
{
  if (i >= 1) throw DravelException("JointTimeConstantModel::GetDerivParam: i out of bounds");
  if (s >= _nscans) throw DravelException("JointTimeConstantModel::GetDerivParam: s out of bounds");
  // Read from the model, as in the individual version, so it is not affected by a trial value in
  // the scan.
  return _par(i);
} DRAVEL_CATCH("virtual double DRAVEL::JointTimeConstantModel::GetDerivParam(const DRAVEL::ECScan &, unsigned int, unsigned int) const")

double JointTimeConstantModel::GetDerivScale(unsigned int i) const try
{
  if (i >= 1) throw DravelException("JointTimeConstantModel::GetDerivScale: i out of bounds");
  // In seconds, and a hundred times smaller than the half-life scale of the individual model: from
  // the start value, 0.1 becomes 0.10001.
  return 0.00001;
} DRAVEL_CATCH("virtual double DRAVEL::JointTimeConstantModel::GetDerivScale(unsigned int) const")

// Errors reach the caller unwrapped, as in the individual model.
void JointTimeConstantModel::SetDerivParam(ECScan& sc, unsigned int i, unsigned int s, double val) const
{
  if (i >= 1) throw DravelException("JointTimeConstantModel::SetDerivParam: i out of bounds");
  if (s >= _nscans) throw DravelException("JointTimeConstantModel::SetDerivParam: s out of bounds");
  // With i limited to 0 this recalculates the previous weights of the scan passed in, from val and
  // the stored intercept. Its current weights, the other scans and the stored parameters stay as
  // they are.
  tc_set(_tai2w, _par, i, val, sc, [](ECScan& c, const arma::colvec& w) { c.set_previous(w); },
         [](ECScan& c, const arma::colvec& w) { c.set_current(w); });
}

double JointTimeConstantModel::GetLevenbergLambda(unsigned int s) const try
{
  if (s >= _nscans) throw DravelException("JointTimeConstantModel::GetLevenbergLambda: s is out of range");
  // Shared by all scans; s is validated but otherwise unused, in the setter too.
  return _ll;
} DRAVEL_CATCH("virtual double DRAVEL::JointTimeConstantModel::GetLevenbergLambda(unsigned int) const")

void JointTimeConstantModel::SetLevenbergLambda(unsigned int s, double lambda) try
{
  if (s >= _nscans) throw DravelException("JointTimeConstantModel::SetLevenbergLambda: s is out of range");
  _ll = lambda;
} DRAVEL_CATCH("virtual void DRAVEL::JointTimeConstantModel::SetLevenbergLambda(unsigned int, double)")

bool JointTimeConstantModel::model_and_scan_agree(const ECScan& sc, unsigned int) const
{
  return tc_agree(_tai2w, _par, sc);
}

// Gives one column of four values for the series. This is longer than the one-element column that
// UpdateParameters takes, so the two cannot be added or compared directly.
std::vector<arma::colvec> JointTimeConstantModel::GetParameters(const ECScanManager& sm) const try
{
  for (unsigned int s = 0; s < sm.NScans(ScanType::Any); s++)
    if (!model_and_scan_agree(sm.Scan(s, ScanType::Any), s))
      throw DravelException(mismatch("JointTimeConstantModel::GetParameters(sm)", s));
  return std::vector<arma::colvec>(1, _par);
} DRAVEL_CATCH("virtual std::vector<arma::colvec> DRAVEL::JointTimeConstantModel::GetParameters(const DRAVEL::ECScanManager &) const")

arma::colvec JointTimeConstantModel::GetParameters(const ECScan& sc, unsigned int s) const try
{
  if (s >= _nscans) throw DravelException("JointTimeConstantModel::GetParameters(sc,s): s out of bounds");
  if (!model_and_scan_agree(sc, s)) throw DravelException(mismatch("JointTimeConstantModel::GetParameters(sc,s)", s));
  return _par;
} DRAVEL_CATCH("virtual arma::colvec DRAVEL::JointTimeConstantModel::GetParameters(const DRAVEL::ECScan &, unsigned int) const")

void JointTimeConstantModel::UpdateParameters(ECScanManager& sm, const std::vector<arma::colvec>& update) try
{
  const std::string where = "JointTimeConstantModel::UpdateParameters(sm,update)";
  // Expects a single column with a single number, the step for element 0. The list length is
  // tested first, so an empty list does not reach update[0].
  if (update.size() != 1 || update[0].n_elem != 1) throw DravelException(where + ": size mismatch between update and model");
  if (sm.NScans(ScanType::Any) != _nscans) throw DravelException(where + ": size mismatch between sm.NScans() and _nscans");
  for (unsigned int s = 0; s < _nscans; s++)
    if (!model_and_scan_agree(sm.Scan(s, ScanType::Any), s)) throw DravelException(mismatch(where, s));
  // Comes after the comparison with all scans, which needs the old value. Both weight vectors are
  // then calculated once and given to each scan.
  _par(0) += update[0](0);
  const arma::colvec prev = _tai2w.GetWeightsForPrevious(_par(0), _par(1));
  const arma::colvec curr = _tai2w.GetWeightsForCurrent(_par(2), _par(3));
  for (unsigned int s = 0; s < _nscans; s++) {
    sm.Scan(s, ScanType::Any).set_previous(prev);
    sm.Scan(s, ScanType::Any).set_current(curr);
  }
} DRAVEL_CATCH("virtual void DRAVEL::JointTimeConstantModel::UpdateParameters(DRAVEL::ECScanManager &, const std::vector<arma::colvec> &)")

void JointTimeConstantModel::UpdateParameters(ECScan&, unsigned int, const arma::colvec&) try
{
  // Refused for the reason that applies to the pooled weights: the scans not passed in would no
  // longer match the shared parameters.
  throw DravelException("JointTimeConstantModel::UpdateParameters(sc,s,update): not allowed to update individual scan");
} DRAVEL_CATCH("virtual void DRAVEL::JointTimeConstantModel::UpdateParameters(DRAVEL::ECScan &, unsigned int, const arma::colvec &)")

nlohmann::json JointTimeConstantModel::WriteReport(const ECScanManager& sm, const std::string& fname,
                                                   bool write_old_style_file) const try
{
  if (_nscans != sm.NScans(ScanType::Any))
    throw DravelException("JointTimeConstantModel::WriteReport: Mismatch between _nscans and sm.NScans()");
  const LongECModel& m = *this;
  // Scan 0 stands for the series in the report, so the manager needs at least one scan. That is
  // justified by GetParameters(sm), which throws unless all scans have the same model weights.
  const ECScan& sc0 = sm.Scan(0, ScanType::Any);
  if (write_old_style_file) {
    WriteLongECReportFile("JointTimeConstantModel", fname, [&](std::ostream& os) {
      write_lines(os, {"Long time constant EC report for joint time constant model. Three rows.",
                       "The first row gives [TC Intercept] for previous, followed by [TC Intercept] for current.",
                       "The second row gives the resulting weights for the EC-field from the previous diffusion gradient.",
                       "The third row gives the resulting weights for the EC-field from the current diffusion gradient.",
                       "Each column represents the weight for one MB-group"});
      // The row holds all four stored values, the estimated one first.
      WriteLongECReportRow(os, m.GetParameters(sm)[0], false);
      WriteLongECReportRow(os, sc0.GetWeightsForPrevious(), true);
      WriteLongECReportRow(os, sc0.GetWeightsForCurrent(), true);
    });
  }
  nlohmann::json j;
  j["Model"] = "Joint time-constant";
  j["Format"] = tc_format_joint;
  // Slices the four values into the two pairs of half-life and intercept, under the same keys that
  // the individual model uses for each volume.
  j["Half-life (s) Intercept for previous"] = as_vector(m.GetParameters(sm)[0], 0, 2);
  j["Half-life (s) Intercept for current"] = as_vector(m.GetParameters(sm)[0], 2, 2);
  j["Resulting weights for previous"] = as_vector(sc0.GetWeightsForPrevious());
  j["Resulting weights for current"] = as_vector(sc0.GetWeightsForCurrent());
  return j;
} DRAVEL_CATCH("virtual nlohmann::json DRAVEL::JointTimeConstantModel::WriteReport(const DRAVEL::ECScanManager &, const std::string &, bool) const")

// ---- the report file ------------------------------------------------------------------------------

void WriteLongECReportFile(const std::string& cls, const std::string& fname,
                           const std::function<void(std::ostream&)>& body) try
{
  // The inner try replaces a standard exception that leaves the helper by one message naming the
  // model class and the file. The original text is lost, so a failure while the rows are being
  // produced can look like a failure to write.
  try {
    Utilities::WriteTextFileAtomically(fname, body);
  } catch (const std::exception&) {
    throw DravelException(cls + "::WriteReport: Error when attempting to write file " + fname);
  }
} DRAVEL_CATCH("void DRAVEL::WriteLongECReportFile(const std::string &, const std::string &, const std::function<void (std::ostream &)> &)")

void WriteLongECReportRow(std::ostream& os, const arma::colvec& values, bool trailing_blank) try
{
  // Values 0.5 and 1 become "0.5 1 " with the trailing blank and "0.5 1" without it. No precision
  // is set here, so the number of digits is that of the stream passed in.
  for (arma::uword i = 0; i < values.n_elem; i++) {
    if (trailing_blank) os << values(i) << " ";
    else os << (i > 0 ? " " : "") << values(i);
  }
  // The line is ended even when there are no values, so an empty vector gives an empty line and
  // the row count of the report holds.
  os << std::endl;
} DRAVEL_CATCH("void DRAVEL::WriteLongECReportRow(std::ostream &, const arma::colvec &, bool)")

} // namespace DRAVEL
