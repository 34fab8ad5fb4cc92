// Gaussian-process predictor of fMRI time series: every volume is predicted from the
// other volumes of its session (acquisition run) as the session mean plus a weighted
// sum of the session's mean-corrected volumes, the weights k K^-1 coming from a
// covariance matrix over the acquisition times of the session. Each session has its
// own clone of the covariance matrix; all share one set of hyperparameters, which an
// estimator sets at evaluation from a random sample of voxels.
//
// Bookkeeping: a scan is named by its global index; _glist says in which session and
// at which position of that session's list it is stored, and every evaluation first
// sorts each list by global index (acquisition order) and checks the two agree.
#ifndef fmriPredictor_h
#define fmriPredictor_h

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <armadillo>

#include "DWIPredictionMaker.h"
#include "DravelException.h"
#include "DravelHelperClasses.h"
#include "HyParEstimator.h"
#include "KMatrix.h"
#include "pelvar/pelvar.h"

namespace DRAVEL {

class fmriPredictor : public DWIPredictionMaker
{
public:
  // Keeps clones of both: the caller's matrix and estimator are never touched again.
  fmriPredictor(const std::shared_ptr<const KMatrix>& Kmat, const std::shared_ptr<const HyParEstimator>& hpe);
  virtual ~fmriPredictor() {}
  virtual PELVAR::volume<float> Predict(unsigned int indx, bool exclude) const override;
  virtual PELVAR::volume<float> Predict(unsigned int indx, bool exclude) override;
  virtual PELVAR::volume<float> PredictCPU(unsigned int indx, bool exclude) override;
  virtual std::vector<PELVAR::volume<float>> Predict(const std::vector<unsigned int>& indicies,
                                                     bool exclude) override;
  // The scan as it was handed to SetScan.
  virtual PELVAR::volume<float> InputData(unsigned int indx) const override;
  virtual std::vector<PELVAR::volume<float>> InputData(const std::vector<unsigned int>& indx) const override;
  virtual double PredictionVariance(unsigned int indx, bool exclude) override;
  virtual double ErrorVariance(unsigned int indx) const override;
  virtual bool IsPopulated() const override { return is_populated(); }
  virtual bool IsValid() const override { return is_populated() && _lak && _Kmats[0]->IsValid(); }
  virtual void SetNoOfScans(unsigned int n) override;
  virtual void SetScan(const PELVAR::volume<float>& scan, const DiffPara& dp, unsigned int indx,
                       unsigned int sess) override;
  // Every scan in session 0.
  virtual void SetScan(const PELVAR::volume<float>& scan, const DiffPara& dp, unsigned int indx) override;
  virtual unsigned int NoOfHyperPar() const override { return _Kmats[0]->NoOfHyperPar(); }
  virtual std::vector<double> GetHyperPar() const override { return _Kmats[0]->GetHyperPar(); }
  virtual void EvaluateModel(const PELVAR::volume<float>& mask, bool verbose) override;
  // fwhm (mm): Gaussian smoothing of the voxel sample that trains the hyperparameters.
  virtual void EvaluateModel(const PELVAR::volume<float>& mask, float fwhm, bool verbose) override;
  // The mean-corrected scans as "<fname>_%03d_%02d_%03d" (global index, session,
  // position), the session means as "<fname>_mean_%02d".
  virtual void WriteImageData(const std::string& fname) const override;
  // The covariance matrix of session s as "<fname>_%02d".
  virtual void WriteMetaData(const std::string& fname) const override;
  virtual void Write(const std::string& fname) const override;

  // Where one global scan is stored; -1, -1 until it is.
  class sess_index
  {
  public:
    sess_index() : _sess(-1), _sindx(-1) {}
    int32_t _sess;
    int32_t _sindx;
  };

  // The scans of one session: element k of each vector describes the same scan. Beside
  // the image the session queries hand out (mean-corrected once evaluated) the list
  // keeps the scan as given, from which every evaluation corrects afresh.
  class ptr_index_list
  {
  public:
    void PushBack(const PELVAR::volume<float>& scan, unsigned int indx);
    unsigned int Size() const { return static_cast<unsigned int>(_imptrs.size()); }
    std::shared_ptr<PELVAR::volume<float>> SPtr(unsigned int i) const;
    std::shared_ptr<PELVAR::volume<float>>& SPtr(unsigned int i);
    int Gndx(unsigned int i) const;
    const std::vector<std::shared_ptr<PELVAR::volume<float>>>& SPtr_list() const { return _imptrs; }
    void SortByGndx();
    // The scan as given, and its replacement by a new one (both images of position i).
    std::shared_ptr<const PELVAR::volume<float>> GivenSPtr(unsigned int i) const;
    void Replace(unsigned int i, const PELVAR::volume<float>& scan);

  private:
    std::vector<std::shared_ptr<PELVAR::volume<float>>> _imptrs;
    std::vector<int> _gndxs;
    std::vector<std::shared_ptr<const PELVAR::volume<float>>> _given;
  };

private:
  friend struct fmriPredictorProbe;  // lets tests reach the session bookkeeping

  std::vector<sess_index> _glist;
  std::vector<ptr_index_list> _slist;
  std::vector<std::shared_ptr<KMatrix>> _Kmats;
  std::shared_ptr<HyParEstimator> _hpe;
  std::vector<std::shared_ptr<PELVAR::volume<float>>> _mptrs;
  double _tr;
  bool _lak;
  std::mutex _set_mut;

  void mean_correct();
  bool get_y(unsigned int i, unsigned int j, unsigned int k, unsigned int indx, bool exclude, arma::colvec& y) const;
  void predict_image_cpu(unsigned int indx, bool exclude, const arma::rowvec& pv, PELVAR::volume<float>& pi) const;
  void predict_images_cpu(const std::vector<unsigned int>& indicies, bool exclude, const std::vector<arma::rowvec>& pvecs,
                          std::vector<PELVAR::volume<float>>& pi) const;
  // The GPU build's voxel work (defined only there).
  void predict_image_gpu(unsigned int indx, bool exclude, const arma::rowvec& pv, PELVAR::volume<float>& pi) const;
  void predict_images_gpu(const std::vector<unsigned int>& indicies, bool exclude, const std::vector<arma::rowvec>& pvecs,
                          std::vector<PELVAR::volume<float>>& pi) const;
  // The prediction weights of scan indx from its session's matrix.
  arma::rowvec pred_vec(unsigned int indx, bool exclude) const;

  // Session queries: all but all_in_same_session need a populated predictor, and every
  // one refuses a global index outside 0 .. N-1 (negative ones included).
  bool is_populated() const;
  unsigned int no_of_scans() const;
  int session(int gindx) const;
  int index_in_session(int gindx) const;
  unsigned int no_of_scans_in_same_session(int gindx) const;
  std::shared_ptr<const PELVAR::volume<float>> first_imptr() const;
  std::shared_ptr<const PELVAR::volume<float>> imptr_from_same_session(int gindx, int i) const;
  std::shared_ptr<const PELVAR::volume<float>> meanptr_from_same_session(int gindx) const;
  bool all_in_same_session(const std::vector<unsigned int>& indicies) const;
  bool same_no_of_scans_in_all_sessions() const;
  bool glist_has_duplicates() const;
  // Sorts the lists by global index, rewrites positions and checks consistency; once
  // it has succeeded it answers true at once until the next change.
  bool lists_are_kosher();
};

} // namespace DRAVEL

#endif
