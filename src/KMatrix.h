// Gaussian-process covariance matrices over the scans of one series: the abstract
// interface, the multi-shell base that does the shell bookkeeping and the linear
// algebra, three covariance functions over the angle between diffusion directions,
// and a squared-exponential one over the acquisition times of an fMRI session.
//
// K is rebuilt and factorised whenever the scans or the hyperparameters are set; the
// inverse and the leave-one-out prediction vectors are computed at first need and kept
// until K changes. Every operation that reads a cache has a modifying form that fills
// it and a const form that refuses when it is empty.
#ifndef KMatrix_h
#define KMatrix_h

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DravelException.h"
#include "DravelHelperClasses.h"
#include "lintaro/lintaro.h"

namespace DRAVEL {

class KMatrix
{
public:
  KMatrix() {}
  virtual ~KMatrix() {}
  // A member-by-member copy of the most-derived object, caches and flags included.
  virtual std::shared_ptr<KMatrix> Clone() const = 0;
  // K^-1 y.
  virtual NEWMAT::ColumnVector iKy(const NEWMAT::ColumnVector& y) const = 0;
  virtual NEWMAT::ColumnVector iKy(const NEWMAT::ColumnVector& y) = 0;
  // Prediction weights of scan i over all n scans, or with excl over the n-1 others.
  virtual NEWMAT::RowVector PredVec(unsigned int i, bool excl) const = 0;
  virtual NEWMAT::RowVector PredVec(unsigned int i, bool excl) = 0;
  // Posterior variance of the noise-free signal of scan i.
  virtual double PredVar(unsigned int i, bool excl) = 0;
  virtual double ErrVar(unsigned int i) const = 0;
  virtual NEWMAT::SymmetricMatrix iK() const = 0;
  virtual void Reset() = 0;
  virtual void SetDiffusionPar(const std::vector<DiffPara>& dpars) = 0;
  // One list of scan indices per group of scans that share one mean.
  virtual std::vector<std::vector<unsigned int>> GetMeanIndicies() const = 0;
  virtual void SetHyperPar(const std::vector<double>& hpar) = 0;
  virtual void MulErrVarBy(double ff) = 0;
  virtual void CalculateInvK() = 0;
  // Start values (stored form) from data vectors: one vector of n values per voxel.
  virtual std::vector<double> GetHyperParGuess(const std::vector<NEWMAT::ColumnVector>& data) const = 0;
  virtual std::vector<double> GetHyperPar() const = 0;
  virtual unsigned int NoOfScans() const = 0;
  virtual unsigned int NoOfHyperPar() const = 0;
  // K is positive definite (its Cholesky factorisation succeeded).
  virtual bool IsValid() const = 0;
  virtual double LogDet() const = 0;
  virtual NEWMAT::SymmetricMatrix GetDeriv(unsigned int di) const = 0;
  virtual void GetAllDerivs(std::vector<NEWMAT::SymmetricMatrix>& derivs) const = 0;
  virtual NEWMAT::SymmetricMatrix AsNewmat() const = 0;
  virtual void Print() const = 0;
  virtual void Write(const std::string& basefname) const = 0;
};

// Scans are grouped into shells by b-value; the covariance of two scans depends on the
// angle between their directions (opposite directions are the same) and on their
// shells. The hyperparameter vector of the shell-pair kernels holds one block per
// unordered pair of shells (r >= c), visited with c outer and r inner; element 2 of
// the block of a diagonal pair is the log error variance of that shell.
class MultiShellKMatrix : public KMatrix
{
public:
  MultiShellKMatrix(bool dcsh) try
    : _ngrp(0), _K_ok(false), _iK_ok(false), _dcsh(dcsh) {
  } DRAVEL_CATCH("DRAVEL::MultiShellKMatrix::MultiShellKMatrix(bool)")
  // Scans given at construction: the first hyperparameters and K come from SetHyperPar.
  MultiShellKMatrix(const std::vector<DiffPara>& dpars, bool dcsh);
  MultiShellKMatrix(const MultiShellKMatrix& rhs) = default;
  virtual ~MultiShellKMatrix() {}

  virtual std::shared_ptr<KMatrix> Clone() const override = 0;
  virtual NEWMAT::ColumnVector iKy(const NEWMAT::ColumnVector& y) const override;
  virtual NEWMAT::ColumnVector iKy(const NEWMAT::ColumnVector& y) override;
  virtual NEWMAT::RowVector PredVec(unsigned int i, bool excl) const override;
  virtual NEWMAT::RowVector PredVec(unsigned int i, bool excl) override;
  virtual double PredVar(unsigned int i, bool excl) override;
  virtual double ErrVar(unsigned int i) const override try {
    return err_var(i, _grpi, _ngrp, _thpar);
  } DRAVEL_CATCH("double DRAVEL::MultiShellKMatrix::ErrVar(unsigned int) const")
  virtual NEWMAT::SymmetricMatrix iK() const override;
  virtual void Reset() override;
  virtual void SetDiffusionPar(const std::vector<DiffPara>& dpars) override;
  virtual std::vector<std::vector<unsigned int>> GetMeanIndicies() const override try {
    return _grps;
  } DRAVEL_CATCH("std::vector<std::vector<unsigned int>> DRAVEL::MultiShellKMatrix::GetMeanIndicies() const")
  virtual void SetHyperPar(const std::vector<double>& hpar) override;
  virtual void MulErrVarBy(double ff) override;
  virtual void CalculateInvK() override;
  virtual std::vector<double> GetHyperParGuess(const std::vector<NEWMAT::ColumnVector>& data) const override = 0;
  virtual std::vector<double> GetHyperPar() const override try {
    return _hpar;
  } DRAVEL_CATCH("std::vector<double> DRAVEL::MultiShellKMatrix::GetHyperPar() const")
  virtual unsigned int NoOfScans() const override { return static_cast<unsigned int>(_dpars.size()); }
  virtual unsigned int NoOfHyperPar() const override { return static_cast<unsigned int>(_hpar.size()); }
  virtual bool IsValid() const override { return _K_ok; }
  virtual double LogDet() const override;
  virtual NEWMAT::SymmetricMatrix GetDeriv(unsigned int di) const override;
  virtual void GetAllDerivs(std::vector<NEWMAT::SymmetricMatrix>& derivs) const override;
  virtual NEWMAT::SymmetricMatrix AsNewmat() const override try {
    return _K;
  } DRAVEL_CATCH("NEWMAT::SymmetricMatrix DRAVEL::MultiShellKMatrix::AsNewmat() const")
  virtual void Print() const override;
  virtual void Write(const std::string& basefname) const override;

  unsigned int NoOfGroups() const { return _ngrp; }
  // K^-1, computed when not cached.
  NEWMAT::SymmetricMatrix iK();

protected:
  const std::vector<std::vector<unsigned int>>& grps() const { return _grps; }
  const std::vector<unsigned int>& grpi() const { return _grpi; }
  const std::vector<double>& grpb() const { return _grpb; }
  const std::vector<double>& thpar() const { return _thpar; }
  const NEWMAT::SymmetricMatrix& angle_mat() const { return _angle_mat; }
  void set_hpar(const std::vector<double>& hpar) try {
    _hpar = hpar;
  } DRAVEL_CATCH("void DRAVEL::MultiShellKMatrix::set_hpar(const std::vector<double> &)")
  void set_thpar(const std::vector<double>& thpar) try {
    _thpar = thpar;
  } DRAVEL_CATCH("void DRAVEL::MultiShellKMatrix::set_thpar(const std::vector<double> &)")
  NEWMAT::SymmetricMatrix& give_me_a_K() try {
    if (!_K_ok) throw DravelException("MultiShellKMatrix::give_me_a_K: invalid K");
    return _K;
  } DRAVEL_CATCH("NEWMAT::SymmetricMatrix &DRAVEL::MultiShellKMatrix::give_me_a_K()")
  // Factorises K; a failed factorisation marks K invalid and is no error.
  void validate_K_matrix();
  // Whether hyperparameters hpar (stored form) would give a positive definite K.
  bool valid_hpars(const std::vector<double>& hpar) const;
  // Sample variance (divisor count-1) of the elements of data at the 0-based scans indx.
  double variance(const NEWMAT::ColumnVector& data, const std::vector<unsigned int>& indx) const;
  // The shell pair (first = i >= second = j) whose block holds hyperparameter pi.
  std::pair<unsigned int, unsigned int> parameter_index_to_ij(unsigned int pi, unsigned int ngrp) const;

private:
  // Kernel hooks. The base passes its own shells, transformed hyperparameters and
  // angle matrix.
  virtual unsigned int ij_to_parameter_index(unsigned int i, unsigned int j, unsigned int n) const = 0;
  virtual unsigned int n_par(unsigned int ngrp) const = 0;
  // Fills all of K, error variances on the diagonal; sizes K when needed.
  virtual void calculate_K_matrix(const std::vector<unsigned int>& grpi, unsigned int ngrp,
                                  const std::vector<double>& thpar, const NEWMAT::SymmetricMatrix& angle_mat,
                                  NEWMAT::SymmetricMatrix& K) const = 0;
  // dK/d(hyperparameter ij_to_parameter_index(gi, gj, ngrp) + off), every element set.
  virtual void calculate_dK_matrix(const std::vector<unsigned int>& grpi, unsigned int ngrp,
                                   const std::vector<double>& thpar, const NEWMAT::SymmetricMatrix& angle_mat,
                                   unsigned int gi, unsigned int gj, unsigned int off,
                                   NEWMAT::SymmetricMatrix& dK) const = 0;
  // Noise-free covariances of scan indx with every scan (without indx when excl).
  virtual NEWMAT::RowVector k_row(unsigned int indx, bool excl, const std::vector<unsigned int>& grpi,
                                  unsigned int ngrp, const std::vector<double>& thpar,
                                  const NEWMAT::SymmetricMatrix& angle_mat) const = 0;
  virtual std::vector<double> exp_hpar(unsigned int ngrp, const std::vector<double>& hpar) const = 0;
  virtual std::vector<double> get_arbitrary_hpar(unsigned int ngrp) const = 0;
  virtual double sig_var(unsigned int i, const std::vector<unsigned int>& grpi, unsigned int ngrp,
                         const std::vector<double>& thpar) const = 0;
  virtual double err_var(unsigned int i, const std::vector<unsigned int>& grpi, unsigned int ngrp,
                         const std::vector<double>& thpar) const = 0;

  double mean(const NEWMAT::ColumnVector& data, const std::vector<unsigned int>& indx) const;
  double sqr(double a) const { return a * a; }
  void make_angle_mat();
  void calculate_iK();
  NEWMAT::SymmetricMatrix calculate_iK_index(unsigned int i) const;
  NEWMAT::Matrix make_pred_vec_matrix(bool excl) const;

  std::vector<DiffPara> _dpars;
  std::vector<unsigned int> _grpi;
  std::vector<std::vector<unsigned int>> _grps;
  std::vector<double> _grpb;
  unsigned int _ngrp;
  std::vector<double> _hpar;
  std::vector<double> _thpar;
  NEWMAT::SymmetricMatrix _angle_mat;
  bool _K_ok;
  NEWMAT::SymmetricMatrix _K;
  NEWMAT::LowerTriangularMatrix _cK;
  bool _iK_ok;
  NEWMAT::SymmetricMatrix _iK;
  std::vector<NEWMAT::RowVector> _pv;
  // One byte per scan, not packed bits: threads that fill the caches of different
  // scans at the same time must not rewrite each other's flags.
  std::vector<unsigned char> _pv_ok;
  bool _dcsh;
};

// Spherical covariance sm (1 - 1.5 t/a + 0.5 (t/a)^3) for t < a, else 0, with its own
// sm and a for every pair of shells.
class SphericalKMatrix : public MultiShellKMatrix
{
public:
  SphericalKMatrix(bool dcsh) : MultiShellKMatrix(dcsh) {}
  SphericalKMatrix(const SphericalKMatrix& rhs) = default;
  virtual ~SphericalKMatrix() {}
  virtual std::shared_ptr<KMatrix> Clone() const override;
  virtual std::vector<double> GetHyperParGuess(const std::vector<NEWMAT::ColumnVector>& data) const override;

private:
  virtual unsigned int ij_to_parameter_index(unsigned int i, unsigned int j, unsigned int n) const override;
  virtual unsigned int n_par(unsigned int ngrp) const override { return ngrp * (ngrp + 2); }
  virtual void calculate_K_matrix(const std::vector<unsigned int>& grpi, unsigned int ngrp,
                                  const std::vector<double>& thpar, const NEWMAT::SymmetricMatrix& angle_mat,
                                  NEWMAT::SymmetricMatrix& K) const override;
  virtual void calculate_dK_matrix(const std::vector<unsigned int>& grpi, unsigned int ngrp,
                                   const std::vector<double>& thpar, const NEWMAT::SymmetricMatrix& angle_mat,
                                   unsigned int gi, unsigned int gj, unsigned int off,
                                   NEWMAT::SymmetricMatrix& dK) const override;
  virtual NEWMAT::RowVector k_row(unsigned int indx, bool excl, const std::vector<unsigned int>& grpi,
                                  unsigned int ngrp, const std::vector<double>& thpar,
                                  const NEWMAT::SymmetricMatrix& angle_mat) const override;
  virtual std::vector<double> exp_hpar(unsigned int ngrp, const std::vector<double>& hpar) const override;
  virtual std::vector<double> get_arbitrary_hpar(unsigned int ngrp) const override;
  virtual double sig_var(unsigned int i, const std::vector<unsigned int>& grpi, unsigned int ngrp,
                         const std::vector<double>& thpar) const override;
  virtual double err_var(unsigned int i, const std::vector<unsigned int>& grpi, unsigned int ngrp,
                         const std::vector<double>& thpar) const override;
};

// Exponential covariance sm exp(-t/a), with its own sm and a for every pair of shells.
class ExponentialKMatrix : public MultiShellKMatrix
{
public:
  ExponentialKMatrix(bool dcsh) : MultiShellKMatrix(dcsh) {}
  ExponentialKMatrix(const ExponentialKMatrix& rhs) = default;
  virtual ~ExponentialKMatrix() {}
  virtual std::shared_ptr<KMatrix> Clone() const override;
  virtual std::vector<double> GetHyperParGuess(const std::vector<NEWMAT::ColumnVector>& data) const override;

private:
  virtual unsigned int ij_to_parameter_index(unsigned int i, unsigned int j, unsigned int n) const override;
  virtual unsigned int n_par(unsigned int ngrp) const override { return ngrp * (ngrp + 2); }
  virtual void calculate_K_matrix(const std::vector<unsigned int>& grpi, unsigned int ngrp,
                                  const std::vector<double>& thpar, const NEWMAT::SymmetricMatrix& angle_mat,
                                  NEWMAT::SymmetricMatrix& K) const override;
  virtual void calculate_dK_matrix(const std::vector<unsigned int>& grpi, unsigned int ngrp,
                                   const std::vector<double>& thpar, const NEWMAT::SymmetricMatrix& angle_mat,
                                   unsigned int gi, unsigned int gj, unsigned int off,
                                   NEWMAT::SymmetricMatrix& dK) const override;
  virtual NEWMAT::RowVector k_row(unsigned int indx, bool excl, const std::vector<unsigned int>& grpi,
                                  unsigned int ngrp, const std::vector<double>& thpar,
                                  const NEWMAT::SymmetricMatrix& angle_mat) const override;
  virtual std::vector<double> exp_hpar(unsigned int ngrp, const std::vector<double>& hpar) const override;
  virtual std::vector<double> get_arbitrary_hpar(unsigned int ngrp) const override;
  virtual double sig_var(unsigned int i, const std::vector<unsigned int>& grpi, unsigned int ngrp,
                         const std::vector<double>& thpar) const override;
  virtual double err_var(unsigned int i, const std::vector<unsigned int>& grpi, unsigned int ngrp,
                         const std::vector<double>& thpar) const override;
};

// One spherical covariance (sm, a) for all scans, damped between shells by
// exp(-(ln b_i - ln b_j)^2 / (2 l^2)), and one error variance per shell. Every
// hyperparameter is stored as its logarithm: [sm, a, err] for one shell,
// [sm, a, l, err_0 .. err_{m-1}] for m > 1.
class NewSphericalKMatrix : public MultiShellKMatrix
{
public:
  NewSphericalKMatrix(bool dcsh) : MultiShellKMatrix(dcsh) {}
  NewSphericalKMatrix(const NewSphericalKMatrix& rhs) = default;
  virtual ~NewSphericalKMatrix() {}
  virtual std::shared_ptr<KMatrix> Clone() const override;
  virtual std::vector<double> GetHyperParGuess(const std::vector<NEWMAT::ColumnVector>& data) const override;
  virtual void SetHyperPar(const std::vector<double>& hpar) override;
  virtual void MulErrVarBy(double ff) override;

private:
  virtual unsigned int ij_to_parameter_index(unsigned int i, unsigned int j, unsigned int n) const override;
  virtual unsigned int n_par(unsigned int ngrp) const override { return ngrp == 1 ? 3 : ngrp + 3; }
  virtual void calculate_K_matrix(const std::vector<unsigned int>& grpi, unsigned int ngrp,
                                  const std::vector<double>& thpar, const NEWMAT::SymmetricMatrix& angle_mat,
                                  NEWMAT::SymmetricMatrix& K) const override;
  virtual void calculate_dK_matrix(const std::vector<unsigned int>& grpi, unsigned int ngrp,
                                   const std::vector<double>& thpar, const NEWMAT::SymmetricMatrix& angle_mat,
                                   unsigned int gi, unsigned int gj, unsigned int off,
                                   NEWMAT::SymmetricMatrix& dK) const override;
  virtual NEWMAT::RowVector k_row(unsigned int indx, bool excl, const std::vector<unsigned int>& grpi,
                                  unsigned int ngrp, const std::vector<double>& thpar,
                                  const NEWMAT::SymmetricMatrix& angle_mat) const override;
  virtual std::vector<double> exp_hpar(unsigned int ngrp, const std::vector<double>& hpar) const override;
  virtual std::vector<double> get_arbitrary_hpar(unsigned int ngrp) const override;
  virtual double sig_var(unsigned int i, const std::vector<unsigned int>& grpi, unsigned int ngrp,
                         const std::vector<double>& thpar) const override;
  virtual double err_var(unsigned int i, const std::vector<unsigned int>& grpi, unsigned int ngrp,
                         const std::vector<double>& thpar) const override;
};

// Squared-exponential covariance over the times of the scans of one series:
// K(i, j) = s^2 exp(-d(i, j)^2 / (2 l^2)) + n^2 [i = j], hyperparameters (s, l, n)
// held as given (only their squares enter K). The distances are |i - j| TR, i and j
// the positions in the list given to SetDiffusionPar. Several threads may ask one
// object for prediction weights at once: the cache writes are made under its mutex.
class SqrExpKMatrix : public KMatrix
{
public:
  SqrExpKMatrix() try : _K_ok(false), _iK_ok(false) {
  } DRAVEL_CATCH("DRAVEL::SqrExpKMatrix::SqrExpKMatrix()")
  // Every member, caches and flags included; the copy has a mutex of its own.
  SqrExpKMatrix(const SqrExpKMatrix& rhs);
  SqrExpKMatrix& operator=(const SqrExpKMatrix& rhs) = delete;
  virtual ~SqrExpKMatrix() {}

  virtual std::shared_ptr<KMatrix> Clone() const override try {
    return std::shared_ptr<KMatrix>(new SqrExpKMatrix(*this));
  } DRAVEL_CATCH("virtual std::shared_ptr<DRAVEL::KMatrix> DRAVEL::SqrExpKMatrix::Clone() const")
  virtual NEWMAT::ColumnVector iKy(const NEWMAT::ColumnVector& y) const override;
  virtual NEWMAT::ColumnVector iKy(const NEWMAT::ColumnVector& y) override;
  virtual NEWMAT::RowVector PredVec(unsigned int i, bool excl) const override;
  virtual NEWMAT::RowVector PredVec(unsigned int i, bool excl) override;
  virtual double PredVar(unsigned int i, bool excl) override;
  virtual double ErrVar(unsigned int i) const override;
  virtual NEWMAT::SymmetricMatrix iK() const override;
  virtual void Reset() override;
  // Distances |i - j| TR (s) from the repetition time of the list.
  virtual void SetDiffusionPar(const std::vector<DiffPara>& dpars) override;
  virtual std::vector<std::vector<unsigned int>> GetMeanIndicies() const override
  { return std::vector<std::vector<unsigned int>>(); }
  virtual void SetHyperPar(const std::vector<double>& hpar) override;
  virtual void MulErrVarBy(double ff) override;
  virtual void CalculateInvK() override;
  virtual std::vector<double> GetHyperParGuess(const std::vector<NEWMAT::ColumnVector>& data) const override;
  virtual std::vector<double> GetHyperPar() const override;
  virtual unsigned int NoOfScans() const override try {
    return n_scans();
  } DRAVEL_CATCH("virtual unsigned int DRAVEL::SqrExpKMatrix::NoOfScans() const")
  virtual unsigned int NoOfHyperPar() const override { return n_par(); }
  virtual bool IsValid() const override { return _K_ok; }
  virtual double LogDet() const override;
  virtual NEWMAT::SymmetricMatrix GetDeriv(unsigned int di) const override;
  virtual void GetAllDerivs(std::vector<NEWMAT::SymmetricMatrix>& derivs) const override;
  virtual NEWMAT::SymmetricMatrix AsNewmat() const override try {
    return NEWMAT::SymmetricMatrix(_K);
  } DRAVEL_CATCH("virtual NEWMAT::SymmetricMatrix DRAVEL::SqrExpKMatrix::AsNewmat() const")
  virtual void Print() const override;
  virtual void Write(const std::string& basefname) const override;

  // K^-1, computed when not current.
  NEWMAT::SymmetricMatrix iK();

private:
  unsigned int n_par() const { return 3; }
  unsigned int n_scans() const { return static_cast<unsigned int>(_dist_mat.n_rows); }
  const arma::mat& dist_mat() const { return _dist_mat; }
  double sqr(double a) const { return a * a; }
  // The operations that read the hyperparameters refuse before they are set.
  void need_hpar(const char* op) const;
  void calculate_K_matrix(const std::vector<double>& hpar, const arma::mat& dist_mat, arma::mat& K) const;
  void calculate_dK_matrix(const std::vector<double>& hpar, const arma::mat& dist_mat, unsigned int pindx,
                           arma::mat& dK) const;
  // Noise-free covariances of scan indx with every scan (without indx when excl).
  arma::rowvec k_row(unsigned int indx, bool excl, const std::vector<double>& hpar, const arma::mat& dist_mat) const;
  void validate_K_matrix();
  void calculate_iK();
  // calculate_iK under the mutex, unless the inverse is current.
  void ensure_iK();
  arma::mat calculate_iK_index(unsigned int i) const;
  arma::mat make_pred_vec_matrix(bool excl) const;
  bool valid_hpars(const std::vector<double>& hpar) const;

  std::vector<double> _hpar;
  arma::mat _dist_mat;
  bool _K_ok;
  arma::mat _K;
  arma::mat _cK;
  bool _iK_ok;
  arma::mat _iK;
  std::vector<arma::rowvec> _pv;
  // Packed bits: tested and set only under _cache_mutex.
  std::vector<bool> _pv_ok;
  mutable std::mutex _cache_mutex;
};

} // namespace DRAVEL

#endif
