// Gaussian-process predictor of the diffusion-weighted scans of one series. The
// scans are split into groups that share a mean (the shells of the covariance
// matrix); every scan has the mean of its group subtracted, and voxel v of scan i is
// predicted as that mean plus a weighted sum of the mean-corrected values of all
// scans (or all scans but i) in v. The weights, one row per predicted scan and the
// same in every voxel, are the posterior-mean weights k K^-1 of the covariance
// matrix K, whose hyperparameters an estimator sets at evaluation from the
// mean-corrected values of a random sample of voxels.
#ifndef DiffusionGP_h
#define DiffusionGP_h

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DWIPredictionMaker.h"
#include "DravelException.h"
#include "DravelHelperClasses.h"
#include "HyParEstimator.h"
#include "KMatrix.h"
#include "lintaro/lintaro.h"
#include "pelvar/pelvar.h"

namespace DRAVEL {

class DiffusionGP : public DWIPredictionMaker
{
public:
  // Keeps clones of both: the caller's matrix and estimator are never touched again.
  DiffusionGP(const std::shared_ptr<const KMatrix>& Kmat, const std::shared_ptr<const HyParEstimator>& hpe);
  virtual ~DiffusionGP() {}
  virtual PELVAR::volume<float> Predict(unsigned int indx, bool exclude) const override;
  virtual PELVAR::volume<float> Predict(unsigned int indx, bool exclude) override;
  virtual PELVAR::volume<float> PredictCPU(unsigned int indx, bool exclude) override;
  virtual std::vector<PELVAR::volume<float>> Predict(const std::vector<unsigned int>& indicies,
                                                     bool exclude) override;
  virtual std::vector<PELVAR::volume<float>> Predict(const std::vector<unsigned int>& indicies,
                                                     bool exclude) const override;
  // The mean-corrected scan plus its group mean: the scan as loaded, once evaluated.
  virtual PELVAR::volume<float> InputData(unsigned int indx) const override;
  virtual std::vector<PELVAR::volume<float>> InputData(const std::vector<unsigned int>& indx) const override;
  virtual double PredictionVariance(unsigned int indx, bool exclude) override;
  virtual double ErrorVariance(unsigned int indx) const override;
  virtual bool IsPopulated() const override { return _pop; }
  virtual bool IsValid() const override { return IsPopulated() && _mc && _Kmat->IsValid(); }
  virtual void SetNoOfScans(unsigned int n) override;
  virtual void SetScan(const PELVAR::volume<float>& scan, const DiffPara& dp, unsigned int indx,
                       unsigned int sess) override
  { SetScan(scan, dp, indx); (void)sess; }
  virtual void SetScan(const PELVAR::volume<float>& scan, const DiffPara& dp, unsigned int indx) override;
  virtual unsigned int NoOfHyperPar() const override { return _Kmat->NoOfHyperPar(); }
  virtual std::vector<double> GetHyperPar() const override { return _Kmat->GetHyperPar(); }
  virtual void EvaluateModel(const PELVAR::volume<float>& mask, bool verbose) override;
  virtual void EvaluateModel(const PELVAR::volume<float>& mask, float fwhm, bool verbose) override;
  // Scans as held (mean-corrected once evaluated) as "<fname>_%03d", the group
  // means as "<fname>_mean_%03d".
  virtual void WriteImageData(const std::string& fname) const override;
  // The covariance matrix's text files.
  virtual void WriteMetaData(const std::string& fname) const override;
  virtual void Write(const std::string& fname) const override;
  // Threads the mean correction at evaluation may use; the values do not depend on
  // it. 1 until set.
  void SetNoOfThreads(unsigned int n) { _nthr = n < 1 ? 1 : n; }

  static const unsigned int nvoxhp = 500;

private:
  friend struct DiffusionGPProbe;  // lets tests reach the stored scans and the voxel work

  std::vector<std::shared_ptr<PELVAR::volume<float>>> _sptrs;  // own copies, mean-corrected in place
  std::shared_ptr<KMatrix> _Kmat;
  std::vector<DiffPara> _dpars;
  std::shared_ptr<HyParEstimator> _hpe;
  bool _pop;                                                   // no slot of _sptrs is empty
  bool _mc;                                                    // the scans are mean-corrected
  std::vector<std::shared_ptr<PELVAR::volume<float>>> _mptrs;  // one mean per group
  // Held while SetScan compares with slot 0 and stores: loaders fill slots from
  // several threads at once.
  std::mutex _set_mutex;
  unsigned int _nthr = 1;

  void mean_correct(const std::vector<std::vector<unsigned int>>& mi);
  unsigned int which_mean(unsigned int indx) const;
  bool is_populated() const;
  PELVAR::volume<float> loaded_scan(unsigned int indx) const;
  void predict_image_cpu(unsigned int indx, bool exclude, const NEWMAT::RowVector& pv,
                         PELVAR::volume<float>& pi) const;
  void predict_images_cpu(const std::vector<unsigned int>& indicies, bool exclude,
                          const std::vector<NEWMAT::RowVector>& pvecs, std::vector<PELVAR::volume<float>>& pi) const;
  // The GPU build's voxel work (defined only there).
  void predict_image_gpu(unsigned int indx, bool exclude, const NEWMAT::RowVector& pv,
                         PELVAR::volume<float>& pi) const;
  void predict_images_gpu(const std::vector<unsigned int>& indicies, bool exclude,
                          const std::vector<NEWMAT::RowVector>& pvecs, std::vector<PELVAR::volume<float>>& pi) const;
};

} // namespace DRAVEL

#endif
