// Predictor of volumes without diffusion weighting: every scan is predicted as the
// voxel-wise mean of all scans, the predicted scan included. No hyperparameters.
#ifndef b0Predictor_h
#define b0Predictor_h

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DWIPredictionMaker.h"
#include "DravelException.h"
#include "DravelHelperClasses.h"
#include "pelvar/pelvar.h"

namespace DRAVEL {

class b0Predictor : public DWIPredictionMaker
{
public:
  b0Predictor();
  virtual ~b0Predictor() {}
  // Every prediction is the mean; indx and exclude make no difference.
  virtual PELVAR::volume<float> Predict(unsigned int indx, bool exclude) const override;
  virtual PELVAR::volume<float> Predict(unsigned int indx, bool exclude) override;
  virtual PELVAR::volume<float> PredictCPU(unsigned int indx, bool exclude) override;
  virtual std::vector<PELVAR::volume<float>> Predict(const std::vector<unsigned int>& indicies,
                                                     bool exclude) override;
  virtual PELVAR::volume<float> InputData(unsigned int indx) const override;
  virtual std::vector<PELVAR::volume<float>> InputData(const std::vector<unsigned int>& indx) const override;
  // The mean intensity of the mean image within the mask divided by sqrt(N): not a
  // variance in the strict sense, but the scale that outlier replacement adds its
  // noise at. 0 before the first evaluation.
  virtual double PredictionVariance(unsigned int indx, bool exclude) override;
  // The mean intensity of the mean image within the mask; 0 before the first evaluation.
  virtual double ErrorVariance(unsigned int indx) const override;
  virtual bool IsPopulated() const override;
  virtual bool IsValid() const override { return _valid; }
  virtual void SetNoOfScans(unsigned int n) override;
  virtual void SetScan(const PELVAR::volume<float>& scan, const DiffPara& dp, unsigned int indx,
                       unsigned int sess) override
  { SetScan(scan, dp, indx); (void)sess; }
  virtual void SetScan(const PELVAR::volume<float>& scan, const DiffPara& dp, unsigned int indx) override;
  virtual unsigned int NoOfHyperPar() const override { return 0; }
  virtual std::vector<double> GetHyperPar() const override { return std::vector<double>(); }
  virtual void EvaluateModel(const PELVAR::volume<float>& mask, bool verbose) override;
  // fwhm and verbose are not used: the mean needs no training data.
  virtual void EvaluateModel(const PELVAR::volume<float>& mask, float fwhm, bool verbose) override;
  // Every scan as "<fname>_%03d", then "<fname>_mean", "<fname>_var" and "<fname>_mask".
  virtual void WriteImageData(const std::string& fname) const override;
  virtual void WriteMetaData(const std::string& fname) const override { (void)fname; }
  virtual void Write(const std::string& fname) const override;

private:
  std::vector<std::shared_ptr<PELVAR::volume<float>>> _sptrs;
  PELVAR::volume<float> _mean;
  PELVAR::volume<float> _var;
  PELVAR::volume<float> _mask;
  mutable bool _pop;
  bool _valid;
  // Held while SetScan compares with slot 0 and stores: loaders fill slots from
  // several threads at once.
  std::mutex _set_mutex;

  const PELVAR::volume<float>& predict() const;
  PELVAR::volume<float> mean_vol(const PELVAR::volume<float>& mask);
  PELVAR::volume<float> variance_vol(const PELVAR::volume<float>& mean, const PELVAR::volume<float>& mask);
};

inline b0Predictor::b0Predictor() try
  : _mean(Utilities::NoOfThreads(0)), _var(Utilities::NoOfThreads(0)), _mask(Utilities::NoOfThreads(0)),
    _pop(true), _valid(false)
{
} DRAVEL_CATCH("DRAVEL::b0Predictor::b0Predictor()")

inline const PELVAR::volume<float>& b0Predictor::predict() const try
{
  if (!IsValid()) throw DravelException("b0Predictor::Predict: Not ready to make predictions");
  return _mean;
} DRAVEL_CATCH("const PELVAR::volume<float> &DRAVEL::b0Predictor::predict() const")

inline PELVAR::volume<float> b0Predictor::Predict(unsigned int indx, bool exclude) const try
{
  (void)indx; (void)exclude;
  return predict();
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::b0Predictor::Predict(unsigned int, bool) const")

inline PELVAR::volume<float> b0Predictor::Predict(unsigned int indx, bool exclude) try
{
  (void)indx; (void)exclude;
  return predict();
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::b0Predictor::Predict(unsigned int, bool)")

inline PELVAR::volume<float> b0Predictor::PredictCPU(unsigned int indx, bool exclude) try
{
  (void)indx; (void)exclude;
  return predict();
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::b0Predictor::PredictCPU(unsigned int, bool)")

inline double b0Predictor::PredictionVariance(unsigned int indx, bool exclude) try
{
  (void)indx; (void)exclude;
  if (_mean.nvoxels() == 0) return 0.0;
  return _mean.mean(_mask) / std::sqrt(static_cast<double>(_sptrs.size()));
} DRAVEL_CATCH("virtual double DRAVEL::b0Predictor::PredictionVariance(unsigned int, bool)")

inline double b0Predictor::ErrorVariance(unsigned int indx) const try
{
  (void)indx;
  if (_mean.nvoxels() == 0) return 0.0;
  return _mean.mean(_mask);
} DRAVEL_CATCH("virtual double DRAVEL::b0Predictor::ErrorVariance(unsigned int) const")

inline void b0Predictor::EvaluateModel(const PELVAR::volume<float>& mask, bool verbose) try
{
  EvaluateModel(mask, 0.0f, verbose);
} DRAVEL_CATCH("virtual void DRAVEL::b0Predictor::EvaluateModel(const PELVAR::volume<float> &, bool)")

inline void b0Predictor::EvaluateModel(const PELVAR::volume<float>& mask, float fwhm, bool verbose) try
{
  (void)fwhm; (void)verbose;
  if (!IsPopulated() || _sptrs.empty())
    throw DravelException("b0Predictor::EvaluateModel: Not ready to evaluate model");
  if (IsValid()) return;  // the first evaluation and its mask stay
  // A scan stored before slot 0 was filled was never compared with it; the mean
  // and variance read every scan over the extent of slot 0.
  for (const auto& s : _sptrs)
    if (!PELVAR::samesize(*s, *_sptrs[0])) throw DravelException("b0Predictor::EvaluateModel: Wrong image dimension");
  _mask = mask;
  _mean = mean_vol(_mask);
  _var = variance_vol(_mean, _mask);
} DRAVEL_CATCH("virtual void DRAVEL::b0Predictor::EvaluateModel(const PELVAR::volume<float> &, float, bool)")

inline void b0Predictor::Write(const std::string& fname) const try
{
  WriteImageData(fname);
  WriteMetaData(fname);
} DRAVEL_CATCH("virtual void DRAVEL::b0Predictor::Write(const std::string &) const")

// The mask is not used: the mean is formed in every voxel, adding the scans in slot
// order in single precision and dividing by N.
inline PELVAR::volume<float> b0Predictor::mean_vol(const PELVAR::volume<float>& mask) try
{
  (void)mask;
  PELVAR::volume<float> mvol(*_sptrs[0]);
  mvol = 0.0f;
  float* m = mvol.nsfbegin();
  const int64_t nvox = mvol.nvoxels();
  for (const auto& s : _sptrs) {
    const float* p = s->fbegin();
    for (int64_t v = 0; v < nvox; v++) m[v] += p[v];
  }
  const float n = static_cast<float>(_sptrs.size());
  for (int64_t v = 0; v < nvox; v++) m[v] /= n;
  _valid = true;
  return mvol;
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::b0Predictor::mean_vol(const PELVAR::volume<float> &)")

// Sample variance about mean (divisor N - 1) in single precision; 0 for a single scan.
inline PELVAR::volume<float> b0Predictor::variance_vol(const PELVAR::volume<float>& mean,
                                                       const PELVAR::volume<float>& mask) try
{
  (void)mask;
  PELVAR::volume<float> vvol(*_sptrs[0]);
  vvol = 0.0f;
  if (_sptrs.size() > 1) {
    float* o = vvol.nsfbegin();
    const float* m = mean.fbegin();
    const int64_t nvox = vvol.nvoxels();
    for (const auto& s : _sptrs) {
      const float* p = s->fbegin();
      for (int64_t v = 0; v < nvox; v++) {
        const float d = p[v] - m[v];
        o[v] += d * d;
      }
    }
    const float nm1 = static_cast<float>(_sptrs.size() - 1);
    for (int64_t v = 0; v < nvox; v++) o[v] /= nm1;
  }
  _valid = true;
  return vvol;
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::b0Predictor::variance_vol(const PELVAR::volume<float> &, const PELVAR::volume<float> &)")

} // namespace DRAVEL

#endif
