#include "LongECModels.h"

#include "utils/atomic_file.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "ECScanClasses.h"

namespace DRAVEL {

// ---- weights from a half-life and an intercept ---------------------------------------------

arma::colvec EC_TimeAndIntercept2Weights::GetWeightsForPrevious(double Thl, double Intcpt) const try
{
  const unsigned int n = _mbg.NGroups();
  arma::colvec w(n);
  const double dt = _TR / static_cast<double>(n);
  for (unsigned int k = 0; k < n; k++) {
    double x = -static_cast<double>(k) * dt;
    x = x * std::log(2.0);
    x = x / Thl;
    w(k) = Intcpt * std::exp(x);
  }
  return w;
} DRAVEL_CATCH("arma::colvec DRAVEL::EC_TimeAndIntercept2Weights::GetWeightsForPrevious(double, double) const")

arma::colvec EC_TimeAndIntercept2Weights::GetWeightsForCurrent(double Thl, double Intcpt) const try
{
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
  const unsigned int n = _mbg.NGroups();
  const double dt = _TR / static_cast<double>(n);
  arma::colvec a(2 * n, arma::fill::zeros);
  for (unsigned int j = 0; j < 2 * n; j++) {
    const double tj = static_cast<double>(j) * dt;
    for (unsigned int i = 0; i < n; i++) {
      const double gi = static_cast<double>(i) * dt;
      if (gi - tj > 1e-6) break;
      a(j) += std::exp(-(tj - gi) * std::log(2.0) / Thl);
    }
  }
  a /= a(n - 1);
  curr = a.rows(0, n - 1);
  prev = a.rows(n, 2 * n - 1);
} DRAVEL_CATCH("void DRAVEL::EC_TimeConst2Weights::calculate_weights(double, arma::colvec &, arma::colvec &) const")

// ---- the no-op model ------------------------------------------------------------------------------

unsigned int NoLongECModel::NGroups() const try
{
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
  nlohmann::json j;
  j["Model"] = "None";
  j["Format"] = "No modelling of long time-constant dravel currents was performed.";
  return j;
} DRAVEL_CATCH("virtual nlohmann::json DRAVEL::NoLongECModel::WriteReport(const DRAVEL::ECScanManager &, const std::string &, bool) const")

// ---- the estimating models, not built yet -------------------------------------------------------

namespace {

[[noreturn]] void not_built(const std::string& cls)
{
  throw DravelException(cls + "::" + cls + ": not implemented");
}

} // namespace

// A constructor that always refuses leaves no object on which another member could run;
// those members exist only so that the classes are complete.
#define DRAVEL_UNBUILT_LONG_EC_MODEL(cls, sig)                                                                    \
  cls::cls(ECScanManager&) try { not_built(#cls); } DRAVEL_CATCH(sig)                                            \
  LongECModelType cls::Model() const { not_built(#cls); }                                                        \
  bool cls::IsIndividual() const { not_built(#cls); }                                                            \
  bool cls::IsJoint() const { not_built(#cls); }                                                                 \
  bool cls::EstimatesWeights() const { not_built(#cls); }                                                        \
  bool cls::EstimatesTimeConst() const { not_built(#cls); }                                                      \
  unsigned int cls::NGroups() const { not_built(#cls); }                                                         \
  int cls::NDerivs() const { not_built(#cls); }                                                                  \
  double cls::GetDerivParam(const ECScan&, unsigned int, unsigned int) const { not_built(#cls); }                \
  double cls::GetDerivScale(unsigned int) const { not_built(#cls); }                                             \
  void cls::SetDerivParam(ECScan&, unsigned int, unsigned int, double) const { not_built(#cls); }                \
  double cls::GetLevenbergLambda(unsigned int) const { not_built(#cls); }                                        \
  void cls::SetLevenbergLambda(unsigned int, double) { not_built(#cls); }                                        \
  std::vector<arma::colvec> cls::GetParameters(const ECScanManager&) const { not_built(#cls); }                  \
  arma::colvec cls::GetParameters(const ECScan&, unsigned int) const { not_built(#cls); }                        \
  void cls::UpdateParameters(ECScanManager&, const std::vector<arma::colvec>&) { not_built(#cls); }              \
  void cls::UpdateParameters(ECScan&, unsigned int, const arma::colvec&) { not_built(#cls); }                    \
  nlohmann::json cls::WriteReport(const ECScanManager&, const std::string&, bool) const { not_built(#cls); }

DRAVEL_UNBUILT_LONG_EC_MODEL(IndividualWeightsModel,
                             "DRAVEL::IndividualWeightsModel::IndividualWeightsModel(DRAVEL::ECScanManager &)")
DRAVEL_UNBUILT_LONG_EC_MODEL(JointWeightsModel, "DRAVEL::JointWeightsModel::JointWeightsModel(DRAVEL::ECScanManager &)")
DRAVEL_UNBUILT_LONG_EC_MODEL(IndividualTimeConstantsModel,
                             "DRAVEL::IndividualTimeConstantsModel::IndividualTimeConstantsModel(DRAVEL::ECScanManager &)")
DRAVEL_UNBUILT_LONG_EC_MODEL(JointTimeConstantModel,
                             "DRAVEL::JointTimeConstantModel::JointTimeConstantModel(DRAVEL::ECScanManager &)")

#undef DRAVEL_UNBUILT_LONG_EC_MODEL

// ---- the report file ------------------------------------------------------------------------------

void WriteLongECReportFile(const std::string& cls, const std::string& fname,
                           const std::function<void(std::ostream&)>& body) try
{
  try {
    Utilities::WriteTextFileAtomically(fname, body);
  } catch (const std::exception&) {
    throw DravelException(cls + "::WriteReport: Error when attempting to write file " + fname);
  }
} DRAVEL_CATCH("void DRAVEL::WriteLongECReportFile(const std::string &, const std::string &, const std::function<void (std::ostream &)> &)")

void WriteLongECReportRow(std::ostream& os, const arma::colvec& values, bool trailing_blank) try
{
  for (arma::uword i = 0; i < values.n_elem; i++) {
    if (trailing_blank) os << values(i) << " ";
    else os << (i > 0 ? " " : "") << values(i);
  }
  os << std::endl;
} DRAVEL_CATCH("void DRAVEL::WriteLongECReportRow(std::ostream &, const arma::colvec &, bool)")

} // namespace DRAVEL
