// Hyperparameter estimation for the Gaussian-process covariance matrices: the cost
// functions that score a hyperparameter vector on training data, the estimators that
// produce the hyperparameters of a predictor, and the random voxel sample the
// training data come from.
#ifndef HyParEstimator_h
#define HyParEstimator_h

#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DravelException.h"
#include "KMatrix.h"
#include "lintaro/lintaro.h"
#include "orvik/nonlin.h"
#include "pelvar/pelvar.h"

namespace DRAVEL {

// ---- cost functions ---------------------------------------------------------------

class BlockPool;

// A cost of stored-form hyperparameters p on the training data vectors (one voxel's
// values over the n scans each). Every evaluation sets p into the cost function's own
// copy of K; a K that is not positive definite costs the largest finite double.
class HyParCF : public ORVIK::NonlinCF
{
public:
  HyParCF() : _nthreads(1) {}
  HyParCF(unsigned int nthreads) : _nthreads(nthreads < 1 ? 1 : nthreads) {}
  // Copies share the matrix object of the source.
  HyParCF(const HyParCF& rhs) = default;
  virtual ~HyParCF() {}
  virtual double cf(const NEWMAT::ColumnVector& p) const override = 0;
  virtual std::shared_ptr<HyParCF> Clone() const = 0;
  virtual void SetData(const std::vector<NEWMAT::ColumnVector>& data);
  // Keeps a clone of K, so evaluations never touch the caller's matrix.
  virtual void SetKMatrix(std::shared_ptr<const KMatrix> K);
  // The one-thread value (nthreads 1) computed with the products K^-1 Y of its blocks
  // on n threads, their contributions added in block order: the same bits for any n.
  // The threads are kept waiting between evaluations until the count is set to 1.
  void SetBlockThreads(unsigned int n);

protected:
  double sqr(double a) const { return a * a; }
  bool is_odd(int val) const { return (val % 2) != 0; }

  std::vector<NEWMAT::ColumnVector> _data;
  std::shared_ptr<KMatrix> _K;
  unsigned int _nthreads;
  unsigned int _block_threads = 1;
  // The waiting threads of SetBlockThreads; copies share them (one evaluation at a time).
  std::shared_ptr<BlockPool> _pool;
  // The data vectors side by side in the column blocks of the products K^-1 Y, built
  // at the first evaluation for the data and the number of scans, and the products.
  struct DataBlocks
  {
    unsigned int n = 0;
    std::vector<arma::Mat<double>> Y, V;
  };
  mutable DataBlocks _blocks;
};

// Negative log marginal likelihood without constants: 0.5 (Ny ln det K + sum y' K^-1 y).
class MMLHyParCF : public HyParCF
{
public:
  MMLHyParCF() : HyParCF() {}
  MMLHyParCF(unsigned int nthreads) : HyParCF(nthreads) {}
  MMLHyParCF(const MMLHyParCF& rhs) = default;
  virtual ~MMLHyParCF() {}
  virtual double cf(const NEWMAT::ColumnVector& p) const override;
  virtual std::shared_ptr<HyParCF> Clone() const override;

private:
  // Adds y' K^-1 y over the data vectors [first, last) into neg_log_marg_ll.
  void cf_helper(unsigned int first, unsigned int last, const std::vector<NEWMAT::ColumnVector>& data,
                 const KMatrix& K, double& neg_log_marg_ll) const;
};

// Leave-one-out squared prediction error: the error of predicting element i of y from
// the others is (K^-1 y)_i / (K^-1)_ii. Summed over data vectors, averaged over scans.
class CVHyParCF : public HyParCF
{
public:
  CVHyParCF() : HyParCF() {}
  CVHyParCF(unsigned int nthreads) : HyParCF(nthreads) {}
  CVHyParCF(const CVHyParCF& rhs) = default;
  virtual ~CVHyParCF() {}
  virtual double cf(const NEWMAT::ColumnVector& p) const override;
  virtual std::shared_ptr<HyParCF> Clone() const override;

private:
  // Squares of K^-1 y over the data vectors [first, last) into ssd_vec_vec[tid], then
  // collects the vectors of lower-numbered threads pairwise (tree reduction). A
  // failure of the thread's own part is kept in errs[tid].
  void cf_helper(unsigned int first, unsigned int last, unsigned int tid, unsigned int numt,
                 std::vector<std::thread>& threads, const std::vector<NEWMAT::ColumnVector>& data,
                 const KMatrix& K, std::vector<NEWMAT::ColumnVector>& ssd_vec_vec,
                 std::vector<std::exception_ptr>& errs) const;
};

// Mean over scans of the negative leave-one-out log predictive probability, without
// constants. Always evaluated on the calling thread.
class GPPHyParCF : public HyParCF
{
public:
  GPPHyParCF() : HyParCF() {}
  GPPHyParCF(unsigned int nthreads) : HyParCF(nthreads) {}
  GPPHyParCF(const GPPHyParCF& rhs) = default;
  virtual ~GPPHyParCF() {}
  virtual double cf(const NEWMAT::ColumnVector& p) const override;
  virtual std::shared_ptr<HyParCF> Clone() const override;
};

// ---- estimators -------------------------------------------------------------------

class HyParEstimator
{
public:
  HyParEstimator() {}
  HyParEstimator(const NEWMAT::ColumnVector& hpar) : _hpar(hpar) {}
  HyParEstimator(const HyParEstimator& rhs) = default;
  virtual ~HyParEstimator() {}
  virtual std::shared_ptr<HyParEstimator> Clone() const = 0;
  // Number of voxels wanted as training data.
  virtual unsigned int GetNVox() const { return 0; }
  // Seed of the voxel selection; 0 seeds from the clock.
  virtual int RndInit() const { return 0; }
  virtual void SetData(const std::vector<NEWMAT::ColumnVector>& /*data*/) {}
  // Estimates hyperparameters (stored form) for the covariance function of K; K itself
  // is left unchanged.
  virtual void Estimate(std::shared_ptr<const KMatrix> K, bool verbose) = 0;
  // Threads an estimate may use; the estimate does not depend on them.
  virtual void SetEvaluationThreads(unsigned int /*n*/) {}

  std::vector<double> GetHyperParameters() const { return newmat_2_stl(_hpar); }

protected:
  const NEWMAT::ColumnVector& get_hpar() const { return _hpar; }
  void set_hpar(const NEWMAT::ColumnVector& hpar) { _hpar = hpar; }
  std::vector<double> newmat_2_stl(const NEWMAT::ColumnVector& nm) const;
  NEWMAT::ColumnVector stl_2_newmat(const std::vector<double>& stl) const;

private:
  NEWMAT::ColumnVector _hpar;
};

// The user's hyperparameters, unchanged.
class FixedValueHyParEstimator : public HyParEstimator
{
public:
  FixedValueHyParEstimator(const NEWMAT::ColumnVector& hpar) : HyParEstimator(hpar) {}
  FixedValueHyParEstimator(const FixedValueHyParEstimator& rhs) = default;
  virtual ~FixedValueHyParEstimator() {}
  virtual std::shared_ptr<HyParEstimator> Clone() const override;
  virtual void Estimate(std::shared_ptr<const KMatrix> K, bool verbose) override;
};

// The covariance function's own guess from the data, with the error variances
// multiplied by 5.
class CheapAndCheerfulHyParEstimator : public HyParEstimator
{
public:
  CheapAndCheerfulHyParEstimator(unsigned int nvox, int ir) : HyParEstimator(), _nvox(nvox), _ir(ir) {}
  CheapAndCheerfulHyParEstimator(const CheapAndCheerfulHyParEstimator& rhs) = default;
  virtual ~CheapAndCheerfulHyParEstimator() {}
  virtual std::shared_ptr<HyParEstimator> Clone() const override;
  virtual unsigned int GetNVox() const override { return _nvox; }
  virtual int RndInit() const override { return _ir; }
  virtual void SetData(const std::vector<NEWMAT::ColumnVector>& data) override;
  virtual void Estimate(std::shared_ptr<const KMatrix> K, bool verbose) override;

private:
  unsigned int _nvox;
  int _ir;
  std::vector<NEWMAT::ColumnVector> _data;
};

// The guess refined by a Nelder-Mead minimisation of a cost function, then the error
// variances multiplied by the fudge factor evff when it is above 1. Clones share the
// cost function object.
class FullMontyHyParEstimator : public HyParEstimator
{
public:
  FullMontyHyParEstimator(std::shared_ptr<const HyParCF> hpcf, double evff, unsigned int nvox, int ir, bool verbose);
  FullMontyHyParEstimator(const FullMontyHyParEstimator& rhs) = default;
  virtual ~FullMontyHyParEstimator() {}
  virtual std::shared_ptr<HyParEstimator> Clone() const override;
  virtual unsigned int GetNVox() const override { return _nvox; }
  virtual int RndInit() const override { return _ir; }
  virtual void SetData(const std::vector<NEWMAT::ColumnVector>& data) override;
  virtual void Estimate(std::shared_ptr<const KMatrix> K, bool verbose) override;
  virtual void SetEvaluationThreads(unsigned int n) override { _eval_threads = n < 1 ? 1 : n; }

  static const unsigned int MITER = 500;

private:
  std::shared_ptr<HyParCF> _cf;
  double _evff;
  unsigned int _nvox;
  int _ir;
  bool _v;
  unsigned int _eval_threads = 1;
  std::vector<NEWMAT::ColumnVector> _data;
};

// ---- voxel sample -------------------------------------------------------------------

// Keeps the session number apart from the other integer arguments of a selector.
class FourthDimension
{
public:
  FourthDimension(unsigned int d4) : _d4(d4) {}
  unsigned int _d4;
};

// nvox distinct voxels drawn at random inside a mask (C library generator, seeded with
// rndinit, or the clock when it is 0) and, for each, its values over all scans,
// optionally smoothed by a Gaussian of fwhm mm restricted to the mask.
class DataSelector
{
public:
  DataSelector(const std::vector<std::shared_ptr<PELVAR::volume<float>>>& idata, const PELVAR::volume<float>& mask,
               unsigned int nvox, float fwhm, int rndinit);
  DataSelector(const std::vector<std::shared_ptr<PELVAR::volume<float>>>& idata, const PELVAR::volume<float>& mask,
               unsigned int nvox, const FourthDimension& d4, float fwhm, int rndinit);
  const std::vector<NEWMAT::ColumnVector>& GetData() const { return _data; }
  DataSelector& ConcatToMe(const DataSelector& ds);
  // One row per scan, one column per voxel (0 x 0 without voxels).
  NEWMAT::Matrix AsNEWMAT() const;
  // 4 x voxels: x, y, z and the fourth coordinate of each voxel.
  NEWMAT::Matrix CoordsAsNEWMAT() const;

private:
  void common_constructor(const std::vector<std::shared_ptr<PELVAR::volume<float>>>& idata,
                          const PELVAR::volume<float>& mask, unsigned int rnvox, float fwhm, unsigned int d4,
                          int rndinit);
  float get_smooth(const PELVAR::volume<float>& ima, const PELVAR::volume<float>& mask,
                   const std::vector<unsigned int>& coords, const std::vector<NEWMAT::ColumnVector>& kernels) const;

  std::vector<NEWMAT::ColumnVector> _data;
  std::vector<std::vector<unsigned int>> _coords;
};

} // namespace DRAVEL

#endif
