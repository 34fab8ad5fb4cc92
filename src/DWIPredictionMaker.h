// The interface of a predictor: every scan of one type is predicted from the scans
// of that type. A predictor is told the number of scans, given every scan with its
// diffusion parameters, evaluated once within a mask and then asked for predictions,
// the data as loaded, variances, hyperparameters and diagnostic files.
#ifndef DWIPredictionMaker_h
#define DWIPredictionMaker_h

#include <string>
#include <vector>

#include "DravelHelperClasses.h"
#include "pelvar/pelvar.h"

namespace DRAVEL {

class DWIPredictionMaker
{
public:
  DWIPredictionMaker() {}
  virtual ~DWIPredictionMaker() {}
  // Prediction of scan indx; with exclude, scan indx itself takes no part in it.
  virtual PELVAR::volume<float> Predict(unsigned int indx, bool exclude) const = 0;
  // The same; may fill caches of the model.
  virtual PELVAR::volume<float> Predict(unsigned int indx, bool exclude) = 0;
  // The same, always computed on the CPU.
  virtual PELVAR::volume<float> PredictCPU(unsigned int indx, bool exclude) = 0;
  // Predictions of several scans, in the order of indicies.
  virtual std::vector<PELVAR::volume<float>> Predict(const std::vector<unsigned int>& indicies,
                                                     bool exclude) = 0;
  // The same from a model that is not changed, so that several threads may ask at once;
  // a predictor that can share work between the scans overrides it.
  virtual std::vector<PELVAR::volume<float>> Predict(const std::vector<unsigned int>& indicies,
                                                     bool exclude) const
  {
    std::vector<PELVAR::volume<float>> rval;
    rval.reserve(indicies.size());
    for (unsigned int i : indicies) rval.push_back(Predict(i, exclude));
    return rval;
  }
  // Scan indx as it was loaded.
  virtual PELVAR::volume<float> InputData(unsigned int indx) const = 0;
  virtual std::vector<PELVAR::volume<float>> InputData(const std::vector<unsigned int>& indx) const = 0;
  virtual double PredictionVariance(unsigned int indx, bool exclude) = 0;
  virtual double ErrorVariance(unsigned int indx) const = 0;
  // Every scan slot holds a scan.
  virtual bool IsPopulated() const = 0;
  // Ready for predictions.
  virtual bool IsValid() const = 0;
  virtual void SetNoOfScans(unsigned int n) = 0;
  virtual void SetScan(const PELVAR::volume<float>& scan, const DiffPara& dp, unsigned int indx,
                       unsigned int sess) = 0;
  virtual void SetScan(const PELVAR::volume<float>& scan, const DiffPara& dp, unsigned int indx) = 0;
  virtual unsigned int NoOfHyperPar() const = 0;
  virtual std::vector<double> GetHyperPar() const = 0;
  virtual void EvaluateModel(const PELVAR::volume<float>& mask, bool verbose) = 0;
  // fwhm (mm): Gaussian smoothing of the data that train the model, not of the scans.
  virtual void EvaluateModel(const PELVAR::volume<float>& mask, float fwhm, bool verbose) = 0;
  virtual void WriteImageData(const std::string& fname) const = 0;
  virtual void WriteMetaData(const std::string& fname) const = 0;
  virtual void Write(const std::string& fname) const = 0;
};

} // namespace DRAVEL

#endif
