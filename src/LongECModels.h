// Long time-constant EC models: the EC field that the diffusion gradient of one volume
// leaves behind decays slowly, so while the slice groups of the next volume of the same
// session are acquired the field they see mixes that volume's own field with the field
// of the volume before it. A model describes the mixture by two weight vectors per scan
// (one weight per multiband group for the previous and for the current field), which it
// writes into the scans.
#ifndef LongECModels_h
#define LongECModels_h

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <armadillo>
#include <nlohmann/json.hpp>

#include "DravelException.h"
#include "DravelHelperClasses.h"

namespace DRAVEL {

class ECScan;
class ECScanManager;

// The interface every model implements; the scan manager owns one per run.
// Scans are addressed by global index (s), parameters by their position in the
// model's parameter column (i).
class LongECModel
{
public:
  virtual ~LongECModel() {}
  virtual LongECModelType Model() const = 0;
  virtual bool IsIndividual() const = 0;
  virtual bool IsJoint() const = 0;
  virtual bool EstimatesWeights() const = 0;
  virtual bool EstimatesTimeConst() const = 0;
  virtual unsigned int NGroups() const = 0;
  virtual int NDerivs() const = 0;
  virtual double GetDerivParam(const ECScan& sc, unsigned int i, unsigned int s) const = 0;
  virtual double GetDerivScale(unsigned int i) const = 0;
  // Writes into sc the weights that follow from parameter i of scan s taking val; the
  // model itself does not change.
  virtual void SetDerivParam(ECScan& sc, unsigned int i, unsigned int s, double val) const = 0;
  virtual double GetLevenbergLambda(unsigned int s) const = 0;
  virtual void SetLevenbergLambda(unsigned int s, double lambda) = 0;
  virtual std::vector<arma::colvec> GetParameters(const ECScanManager& sm) const = 0;
  virtual arma::colvec GetParameters(const ECScan& sc, unsigned int s) const = 0;
  virtual void UpdateParameters(ECScanManager& sm, const std::vector<arma::colvec>& update) = 0;
  virtual void UpdateParameters(ECScan& sc, unsigned int s, const arma::colvec& update) = 0;
  virtual nlohmann::json WriteReport(const ECScanManager& sm, const std::string& fname,
                                     bool write_old_style_file) const = 0;

protected:
  // Of the weights models: parameters 0..ngroups-1 are the previous field's weights of the
  // groups, the next ngroups the current field's.
  static double group_weight(const ECScan& sc, unsigned int i, unsigned int ngroups);
  static void set_group_weight(ECScan& sc, unsigned int i, unsigned int ngroups, double val);
};

// Weights from a half-life Thl (s) and an intercept: group k is acquired k * TR / NGroups
// after the first, when the previous field has decayed to Intcpt * 2^(-t / Thl); the
// current field takes the remainder.
class EC_TimeAndIntercept2Weights
{
public:
  EC_TimeAndIntercept2Weights(double TR, const MultiBandGroups& mbg) : _TR(TR), _mbg(mbg) {}
  arma::colvec GetWeightsForPrevious(double Thl, double Intcpt) const;
  arma::colvec GetWeightsForCurrent(double Thl, double Intcpt) const;
  unsigned int NGroups() const { return _mbg.NGroups(); }
private:
  double _TR;
  MultiBandGroups _mbg;
};

// Weights from a half-life alone: the field is the sum of the decaying responses to every
// group excited so far, sampled at the groups of this volume (current) and of the next
// (previous), normalised to the last group of this volume.
class EC_TimeConst2Weights
{
public:
  EC_TimeConst2Weights(double TR, const MultiBandGroups& mbg) : _TR(TR), _mbg(mbg) {}
  arma::colvec GetWeightsForPrevious(double Thl) const;
  arma::colvec GetWeightsForCurrent(double Thl) const;
private:
  double _TR;
  MultiBandGroups _mbg;
  void calculate_weights(double Thl, arma::colvec& prev, arma::colvec& curr) const;
};

// No long time-constant effects: the scans keep previous weights 0 and current weights 1.
class NoLongECModel : public LongECModel
{
public:
  NoLongECModel() {}
  LongECModelType Model() const override { return LongECModelType::None; }
  bool IsIndividual() const override { return false; }
  bool IsJoint() const override { return false; }
  bool EstimatesWeights() const override { return false; }
  bool EstimatesTimeConst() const override { return false; }
  unsigned int NGroups() const override;
  int NDerivs() const override { return 0; }
  double GetDerivParam(const ECScan& sc, unsigned int i, unsigned int s) const override;
  double GetDerivScale(unsigned int i) const override;
  void SetDerivParam(ECScan& sc, unsigned int i, unsigned int s, double val) const override;
  double GetLevenbergLambda(unsigned int s) const override;
  void SetLevenbergLambda(unsigned int s, double lambda) override;
  std::vector<arma::colvec> GetParameters(const ECScanManager& sm) const override;
  arma::colvec GetParameters(const ECScan& sc, unsigned int s) const override;
  void UpdateParameters(ECScanManager& sm, const std::vector<arma::colvec>& update) override;
  void UpdateParameters(ECScan& sc, unsigned int s, const arma::colvec& update) override;
  nlohmann::json WriteReport(const ECScanManager& sm, const std::string& fname,
                             bool write_old_style_file) const override;
};

// The four estimating models. Each writes its start weights into every scan when built
// and from then on keeps every scan's stored weights equal to those its parameters give;
// an operation that reads parameters for a report or changes them first checks that
// agreement, exactly, and refuses with "mismatch between model and scan <s>".
#define DRAVEL_LONG_EC_MODEL_INTERFACE                                                                       \
  LongECModelType Model() const override;                                                                    \
  bool IsIndividual() const override;                                                                        \
  bool IsJoint() const override;                                                                             \
  bool EstimatesWeights() const override;                                                                    \
  bool EstimatesTimeConst() const override;                                                                  \
  unsigned int NGroups() const override;                                                                     \
  int NDerivs() const override;                                                                              \
  double GetDerivParam(const ECScan& sc, unsigned int i, unsigned int s) const override;                     \
  double GetDerivScale(unsigned int i) const override;                                                       \
  void SetDerivParam(ECScan& sc, unsigned int i, unsigned int s, double val) const override;                 \
  double GetLevenbergLambda(unsigned int s) const override;                                                  \
  void SetLevenbergLambda(unsigned int s, double lambda) override;                                           \
  std::vector<arma::colvec> GetParameters(const ECScanManager& sm) const override;                           \
  arma::colvec GetParameters(const ECScan& sc, unsigned int s) const override;                               \
  void UpdateParameters(ECScanManager& sm, const std::vector<arma::colvec>& update) override;                \
  void UpdateParameters(ECScan& sc, unsigned int s, const arma::colvec& update) override;                    \
  nlohmann::json WriteReport(const ECScanManager& sm, const std::string& fname, bool write_old_style_file)   \
    const override;

// Free weights per scan: parameter column of scan s is its NGroups previous weights
// followed by its NGroups current weights.
class IndividualWeightsModel : public LongECModel
{
public:
  explicit IndividualWeightsModel(ECScanManager& sm);
  DRAVEL_LONG_EC_MODEL_INTERFACE
private:
  unsigned int _nscans;
  unsigned int _ngroups;
  std::vector<arma::colvec> _prev;
  std::vector<arma::colvec> _curr;
  std::vector<double> _ll;
  bool model_and_scan_agree(const ECScan& sc, unsigned int s) const;
};

// One set of weights shared by all scans, laid out as for the individual model.
class JointWeightsModel : public LongECModel
{
public:
  explicit JointWeightsModel(ECScanManager& sm);
  DRAVEL_LONG_EC_MODEL_INTERFACE
private:
  unsigned int _nscans;
  unsigned int _ngroups;
  arma::colvec _prev;
  arma::colvec _curr;
  double _ll;
  bool model_and_scan_agree(const ECScan& sc, unsigned int s) const;
};

// Per scan a half-life (s) and an intercept for the previous field, then for the
// current field; the weights follow through EC_TimeAndIntercept2Weights.
class IndividualTimeConstantsModel : public LongECModel
{
public:
  explicit IndividualTimeConstantsModel(ECScanManager& sm);
  DRAVEL_LONG_EC_MODEL_INTERFACE
private:
  unsigned int _nscans;
  EC_TimeAndIntercept2Weights _tai2w;
  std::vector<arma::colvec> _par;
  std::vector<double> _ll;
  bool model_and_scan_agree(const ECScan& sc, unsigned int s) const;
};

// The four parameters of the individual time-constants model shared by all scans, of
// which only the previous field's half-life is estimated.
class JointTimeConstantModel : public LongECModel
{
public:
  explicit JointTimeConstantModel(ECScanManager& sm);
  DRAVEL_LONG_EC_MODEL_INTERFACE
private:
  unsigned int _nscans;
  EC_TimeAndIntercept2Weights _tai2w;
  arma::colvec _par;
  double _ll;
  bool model_and_scan_agree(const ECScan& sc, unsigned int s) const;
};

#undef DRAVEL_LONG_EC_MODEL_INTERFACE

// The text file of a long-EC report. body writes the header lines and the rows into the
// stream; the text goes to a temporary file beside fname that is renamed onto fname when
// complete. Any failure (the file cannot be opened, body throws, a write fails) raises
// "<cls>::WriteReport: Error when attempting to write file <fname>" and leaves no file
// under fname.
void WriteLongECReportFile(const std::string& cls, const std::string& fname,
                           const std::function<void(std::ostream&)>& body);
// One row of numbers in the stream's default format (six significant digits); with
// trailing_blank every number is followed by one blank, otherwise they are separated by
// one blank. The row ends with a line end.
void WriteLongECReportRow(std::ostream& os, const arma::colvec& values, bool trailing_blank);

} // namespace DRAVEL

#endif
