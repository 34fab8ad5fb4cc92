/*
 * Models the covariance K between scans as a kernel of the angles between their directions, or of
 * the time between them, and derives prediction weights, prediction variances and log determinants
 * from it. MultiShellKMatrix holds the shared steps and reaches the angular kernels through
 * virtual methods; SqrExpKMatrix does the same work for time on Armadillo matrices. Scan
 * parameters give angles or distances, hyperparameters give K, and a Cholesky factorisation
 * decides whether K is usable. Non-const methods fill the cached inverse and left-out rows on
 * demand, while const overloads only read them. New hyperparameters or scans mark both as stale.
 */
#include "KMatrix.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <stdexcept>

#include "DravelUtils.h"
#include "orvik/asciimatrix.h"

namespace DRAVEL {

namespace {

// The spherical correlation 1 - 1.5 t/a + 0.5 (t/a)^3, which reaches 0 at t = a and
// stays 0 beyond.
inline double spherical(double t, double a)
{
  // Halfway, at t/a = 0.5, the value is 1 - 0.75 + 0.0625 = 0.3125. The cut-off is needed because
  // the cubic rises again beyond a: at t = 2a it would give 1 - 3 + 4 = 2.
  if (t < a) return 1.0 - 1.5 * t / a + 0.5 * (t * t * t) / (a * a * a);
  return 0.0;
}

// First index of the block of the shell pair (r, c), r >= c, when the blocks of the
// lower triangle are laid out column by column: 3 values on the diagonal, 2 off it.
inline unsigned int shell_pair_index(unsigned int i, unsigned int j, unsigned int n)
{
  // Sorting the pair gives (i, j) and (j, i) the same block, so callers may pass the shells in
  // either order.
  const unsigned int r = std::max(i, j), c = std::min(i, j);
  unsigned int p = 0;
  // Column k holds one block of 3 and n - k - 1 blocks of 2, which is 2 * (n - k) + 1 values. For
  // n = 3 the columns start at 0, 7 and 12.
  for (unsigned int k = 0; k < c; k++) p += 2 * (n - k) + 1;
  // The diagonal block is one value longer than the others, hence the + 1. For n = 3, pair (2, 1)
  // starts at 7 + 2 + 1 = 10.
  if (r > c) p += 2 * (r - c) + 1;
  return p;
}

// Logarithmic signal variances and diagonal error variances of a shell-pair layout.
std::vector<double> shell_pair_exp(unsigned int ngrp, const std::vector<double>& hpar)
{
  // Starting from a copy carries the ranges at p + 1 over unchanged, because they are held as
  // plain values and not as logarithms. One shell with {0, 1.5, 0} becomes {1, 1.5, 1}.
  std::vector<double> thpar = hpar;
  for (unsigned int c = 0; c < ngrp; c++) {
    for (unsigned int r = c; r < ngrp; r++) {
      const unsigned int p = shell_pair_index(r, c, ngrp);
      thpar[p] = std::exp(hpar[p]);
      // Only a diagonal block has a third value. For an off-diagonal pair, p + 2 is already the
      // start of the next block, which would then be transformed from the wrong place.
      if (r == c) thpar[p + 2] = std::exp(hpar[p + 2]);
    }
  }
  return thpar;
}

// Gives starting values that do not depend on data, on the same scale that shell_pair_exp takes as
// input.
std::vector<double> shell_pair_arbitrary(unsigned int ngrp, double a)
{
  // The size is ngrp blocks of 3 plus ngrp * (ngrp - 1) / 2 blocks of 2, which adds up to ngrp *
  // (ngrp + 2): 8 values for two shells, 15 for three.
  std::vector<double> hpar(ngrp * (ngrp + 2));
  for (unsigned int c = 0; c < ngrp; c++) {
    for (unsigned int r = c; r < ngrp; r++) {
      const unsigned int p = shell_pair_index(r, c, ngrp);
      // The first and third values are logarithms, so signal and error variance both start at e,
      // about 2.72. The 0.5 for a pair of different shells gives about 1.65, which keeps their
      // covariance below the variance within a shell.
      if (r == c) { hpar[p] = 1.0; hpar[p + 1] = a; hpar[p + 2] = 1.0; }
      else { hpar[p] = 0.5; hpar[p + 1] = a; }
    }
  }
  return hpar;
}

// Removes one element from a row and closes the gap; indx counts from 0.
NEWMAT::RowVector drop_element(const NEWMAT::RowVector& row, unsigned int indx)
{
  const int n = row.Ncols();
  NEWMAT::RowVector out(n - 1);
  // The row counts from 1, hence the + 1 on indx. k advances only when an element is kept, so
  // dropping index 1 from (5, 6, 7) gives (5, 7).
  for (int j = 1, k = 1; j <= n; j++) if (j != static_cast<int>(indx) + 1) out(k++) = row(j);
  return out;
}

} // namespace

// ---- construction and state -------------------------------------------------------

MultiShellKMatrix::MultiShellKMatrix(const std::vector<DiffPara>& dpars, bool dcsh) try
  : _dpars(dpars), _ngrp(0), _K_ok(false), _iK_ok(false), _pv(dpars.size()), _pv_ok(dpars.size(), 0), _dcsh(dcsh)
{
  // The lists work together from here on: _grpi is indexed by scan and gives its shell, _grps is
  // indexed by shell and gives its scans, and _grpb has one entry per shell. With _dcsh set, data
  // that do not fall into shells are accepted.
  const bool shelled = DravelUtils::GetGroups(_dpars, _grps, _grpi, _grpb);
  if (!shelled && !_dcsh) throw DravelException("MultiShellKMatrix::MultiShellKMatrix: Data not shelled");
  _ngrp = static_cast<unsigned int>(_grpb.size());
  // Only the angles are prepared here. K needs the kernel of the derived class, and a virtual call
  // made during base construction does not reach it, so _K_ok starts out false.
  make_angle_mat();
} DRAVEL_CATCH("DRAVEL::MultiShellKMatrix::MultiShellKMatrix(const std::vector<DRAVEL::DiffPara> &, bool)")

void MultiShellKMatrix::Reset() try
{
  // _dcsh is kept on purpose: SetDiffusionPar calls this method and afterwards still needs to know
  // whether unshelled data are accepted.
  _dpars.clear();
  _grpi.clear();
  _grps.clear();
  _grpb.clear();
  _ngrp = 0;
  _hpar.clear();
  _thpar.clear();
  _angle_mat.CleanUp();
  // The flags are cleared along with the matrices they describe, so that later calls refuse to
  // work instead of using empty matrices.
  _K_ok = false;
  _K.CleanUp();
  _cK.CleanUp();
  _iK_ok = false;
  _iK.CleanUp();
  _pv.clear();
  _pv_ok.clear();
} DRAVEL_CATCH("virtual void DRAVEL::MultiShellKMatrix::Reset()")

void MultiShellKMatrix::SetDiffusionPar(const std::vector<DiffPara>& dpars) try
{
  // The grouping fills the shell lists from scratch only on an empty object.
  if (!_dpars.empty()) Reset();
  _dpars = dpars;
  const bool shelled = DravelUtils::GetGroups(_dpars, _grps, _grpi, _grpb);
  if (!shelled && !_dcsh) throw DravelException("MultiShellKMatrix::SetDiffusionPar: Data not shelled");
  _ngrp = static_cast<unsigned int>(_grpb.size());
  make_angle_mat();
  // The number of hyperparameters depends on the number of shells, so values held for the previous
  // scans may not fit. They are replaced by placeholders, and the caller has to pass its own again
  // through SetHyperPar.
  _hpar = get_arbitrary_hpar(_ngrp);
  _thpar = exp_hpar(_ngrp, _hpar);
  calculate_K_matrix(_grpi, _ngrp, _thpar, _angle_mat, _K);
  validate_K_matrix();
  _iK_ok = false;
  // One cleared flag per new scan; the rows in _pv count as absent until PredVec fills them and
  // sets their flags.
  _pv_ok.assign(_dpars.size(), 0);
  _pv.resize(_dpars.size());
} DRAVEL_CATCH("virtual void DRAVEL::MultiShellKMatrix::SetDiffusionPar(const std::vector<DRAVEL::DiffPara> &)")

void MultiShellKMatrix::SetHyperPar(const std::vector<double>& hpar) try
{
  // The expected count follows from the current shells, so the scans have to be in place before
  // the hyperparameters.
  if (hpar.size() != n_par(_ngrp)) throw DravelException("MultiShellKMatrix::SetHyperPar: Invalid # of hyperparameters");
  _hpar = hpar;
  // _hpar keeps the values as given, partly logarithms, and _thpar the values the kernels
  // calculate with. They must change together, otherwise K and the rows from k_row would describe
  // different kernels.
  _thpar = exp_hpar(_ngrp, _hpar);
  calculate_K_matrix(_grpi, _ngrp, _thpar, _angle_mat, _K);
  validate_K_matrix();
  _iK_ok = false;
  // The number of scans is unchanged here, so clearing the flags is enough and the row storage can
  // stay.
  std::fill(_pv_ok.begin(), _pv_ok.end(), 0);
} DRAVEL_CATCH("virtual void DRAVEL::MultiShellKMatrix::SetHyperPar(const std::vector<double> &)")

void MultiShellKMatrix::MulErrVarBy(double ff) try
{
  if (ff < 1.0) throw DravelException("MultiShellKMatrix::MulErrVarBy: Fudge factor must be > 1.0");
  std::vector<double> hpar = GetHyperPar();
  // Error variances are held as logarithms, so multiplying by ff means adding log(ff): a factor of
  // 2 adds 0.693. Only the third value of each shell's own block is touched; signal variances and
  // ranges stay as they are.
  for (unsigned int g = 0; g < _ngrp; g++) hpar[ij_to_parameter_index(g, g, _ngrp) + 2] += std::log(ff);
  set_hpar(hpar);
  // The transformed values are calculated from GetHyperPar, so the new logarithms have to be
  // stored first.
  set_thpar(exp_hpar(_ngrp, GetHyperPar()));
} DRAVEL_CATCH("virtual void DRAVEL::MultiShellKMatrix::MulErrVarBy(double)")

void MultiShellKMatrix::CalculateInvK() try
{
  // Calling this before handing the object out as const is what lets the const overloads of iK,
  // iKy and PredVec with excl false succeed.
  if (!_K_ok) throw DravelException("MultiShellKMatrix::CalculateInvK: Attempting to use invalid (NPD) K-matrix");
  if (!_iK_ok) calculate_iK();
} DRAVEL_CATCH("virtual void DRAVEL::MultiShellKMatrix::CalculateInvK()")

void MultiShellKMatrix::validate_K_matrix() try
{
  try {
    // The factorisation only exists for a positive definite matrix, so the attempt is also the
    // test. The factor is kept for LogDet and calculate_iK. If it throws, the assignment does not
    // happen and _cK may still belong to an earlier K, so _K_ok has to be consulted before _cK is
    // used.
    _cK = NEWMAT::Cholesky(_K);
    _K_ok = true;
  } catch (const std::runtime_error&) {
    _K_ok = false;
  }
} DRAVEL_CATCH("void DRAVEL::MultiShellKMatrix::validate_K_matrix()")

bool MultiShellKMatrix::valid_hpars(const std::vector<double>& hpar) const try
{
  const std::vector<double> thpar = exp_hpar(_ngrp, hpar);
  // The trial K goes into a scratch matrix, so a search over many candidates leaves _K, its factor
  // and the cached rows untouched.
  NEWMAT::SymmetricMatrix scratch(static_cast<int>(_dpars.size()));
  calculate_K_matrix(_grpi, _ngrp, thpar, _angle_mat, scratch);
  try {
    // The factor itself is not needed; what counts is whether calculating it throws.
    const NEWMAT::LowerTriangularMatrix L = NEWMAT::Cholesky(scratch);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
} DRAVEL_CATCH("bool DRAVEL::MultiShellKMatrix::valid_hpars(const std::vector<double> &) const")

// ---- linear algebra ---------------------------------------------------------------

void MultiShellKMatrix::make_angle_mat() try
{
  const unsigned int n = static_cast<unsigned int>(_dpars.size());
  std::vector<NEWMAT::ColumnVector> g(n);
  // The directions are fetched once per scan here, not once per pair in the double loop below.
  for (unsigned int i = 0; i < n; i++) g[i] = _dpars[i].bVec();
  _angle_mat.ReSize(static_cast<int>(n));
  // Through the Armadillo reference, elements are counted from 0 and at() skips the bounds check.
  // Both triangles are written because they are stored separately in this matrix.
  arma::Mat<double>& A = _angle_mat;
  for (unsigned int j = 0; j < n; j++) {
    for (unsigned int i = j; i < n; i++) {
      // The absolute value treats a direction and its opposite as the same: a product of -0.5, or
      // 120 degrees, is stored as 60 degrees, about 1.047. The results therefore lie between 0 and
      // pi/2. The limit of 1.0 catches rounding just above 1, for which acos returns NaN.
      const double a = std::acos(std::min(1.0, std::abs(NEWMAT::DotProduct(g[i], g[j]))));
      A.at(i, j) = a;
      A.at(j, i) = a;
    }
  }
} DRAVEL_CATCH("void DRAVEL::MultiShellKMatrix::make_angle_mat()")

// K^-1 = L^-T L^-1 from the Cholesky factor K = L L'.
void MultiShellKMatrix::calculate_iK() try
{
  // _K_ok is not tested here, so each caller tests it first; without a valid factor the result
  // would have nothing to do with the current K.
  const NEWMAT::LowerTriangularMatrix iL = _cK.i();
  _iK = iL.t() * iL;
  _iK_ok = true;
} DRAVEL_CATCH("void DRAVEL::MultiShellKMatrix::calculate_iK()")

// Inverse of K with row and column i+1 removed, from the four blocks around them.
NEWMAT::SymmetricMatrix MultiShellKMatrix::calculate_iK_index(unsigned int i) const try
{
  const int n = _K.Nrows();
  // r is the position counted from 1. With 5 scans and i = 1, r is 2, and rows and columns 1, 3, 4
  // and 5 remain.
  const int r = static_cast<int>(i) + 1;
  // The operator | sets blocks side by side and & below stacks them. For the first scan the blocks
  // before r are empty, and for the last scan the blocks after it are.
  const NEWMAT::Matrix top = NEWMAT::Matrix(_K.SubMatrix(1, r - 1, 1, r - 1)) | NEWMAT::Matrix(_K.SubMatrix(1, r - 1, r + 1, n));
  const NEWMAT::Matrix bottom =
    NEWMAT::Matrix(_K.SubMatrix(r + 1, n, 1, r - 1)) | NEWMAT::Matrix(_K.SubMatrix(r + 1, n, r + 1, n));
  NEWMAT::SymmetricMatrix Ki;
  Ki << (top & bottom);
  // This is a full inversion of an (n-1) x (n-1) matrix for each scan left out, which is why
  // PredVec keeps the row it derives from it.
  const NEWMAT::SymmetricMatrix iKi = Ki.i();
  return iKi;
} DRAVEL_CATCH("NEWMAT::SymmetricMatrix DRAVEL::MultiShellKMatrix::calculate_iK_index(unsigned int) const")

NEWMAT::ColumnVector MultiShellKMatrix::iKy(const NEWMAT::ColumnVector& y) try
{
  if (y.Nrows() != _K.Nrows()) throw DravelException("MultiShellKMatrix::iKy: Invalid size of vector y");
  if (!_K_ok) throw DravelException("MultiShellKMatrix::iKy: Attempting to use invalid (NPD) K-matrix");
  // The inverse is calculated at the first request and reused until the scans or hyperparameters
  // change.
  if (!_iK_ok) calculate_iK();
  return _iK * y;
} DRAVEL_CATCH("virtual NEWMAT::ColumnVector DRAVEL::MultiShellKMatrix::iKy(const NEWMAT::ColumnVector &)")

NEWMAT::ColumnVector MultiShellKMatrix::iKy(const NEWMAT::ColumnVector& y) const try
{
  if (y.Nrows() != _K.Nrows()) throw DravelException("MultiShellKMatrix::iKy:const: Invalid size of vector y");
  if (!_K_ok) throw DravelException("MultiShellKMatrix::iKy:const: Attempting to use invalid (NPD) K-matrix");
  // A const object cannot fill the cache, so the inverse must have been calculated beforehand, for
  // instance by CalculateInvK.
  if (!_iK_ok) throw DravelException("MultiShellKMatrix::iKy:const: Cannot use lazy evaluation for const object");
  return _iK * y;
} DRAVEL_CATCH("virtual NEWMAT::ColumnVector DRAVEL::MultiShellKMatrix::iKy(const NEWMAT::ColumnVector &) const")

NEWMAT::SymmetricMatrix MultiShellKMatrix::iK() const try
{
  if (!_K_ok) throw DravelException("MultiShellKMatrix::iK:const: Attempting to use invalid (NPD) K-matrix");
  // Valid hyperparameters alone are not enough here: this overload also needs an inverse
  // calculated earlier through a non-const call.
  if (!_iK_ok) throw DravelException("MultiShellKKMatrix::iK:const: Cannot use lazy evaluation for const object");
  return _iK;
} DRAVEL_CATCH("virtual NEWMAT::SymmetricMatrix DRAVEL::MultiShellKMatrix::iK() const")

NEWMAT::SymmetricMatrix MultiShellKMatrix::iK() try
{
  if (!_K_ok) throw DravelException("MultiShellKMatrix::iK: Attempting to use invalid (NPD) K-matrix");
  // On a non-const object this overload is chosen, and it prepares the inverse itself.
  if (!_iK_ok) calculate_iK();
  return _iK;
} DRAVEL_CATCH("NEWMAT::SymmetricMatrix DRAVEL::MultiShellKMatrix::iK()")

// The posterior mean weights of the noise-free signal of scan i: k(i) K^-1 given all
// scans, k(-i) K(-i)^-1 given all but i. An index is checked unsigned, so no value can
// pass as a negative one.
NEWMAT::RowVector MultiShellKMatrix::PredVec(unsigned int i, bool excl) try
{
  if (i >= NoOfScans()) throw DravelException("MultiShellKMatrix::PredVec: Invalid index");
  if (!_K_ok) throw DravelException("MultiShellKMatrix::PredVec: Attempting to use invalid (NPD) K-matrix");
  if (excl) {
    // The left-out row is kept per scan because each one costs its own inversion. It has one
    // element fewer than there are scans, so positions after i move down: leaving out scan 2 of 5,
    // the elements belong to scans 0, 1, 3 and 4.
    if (!_pv_ok[i]) {
      _pv[i] = k_row(i, true, _grpi, _ngrp, _thpar, _angle_mat) * calculate_iK_index(i);
      // The flag is set last, so an exception in the calculation leaves the row marked as absent.
      _pv_ok[i] = 1;
    }
    return _pv[i];
  }
  if (!_iK_ok) calculate_iK();
  // Only the inverse is cached in this case; the product is formed again at each call.
  return k_row(i, false, _grpi, _ngrp, _thpar, _angle_mat) * _iK;
} DRAVEL_CATCH("virtual NEWMAT::RowVector DRAVEL::MultiShellKMatrix::PredVec(unsigned int, bool)")

NEWMAT::RowVector MultiShellKMatrix::PredVec(unsigned int i, bool excl) const try
{
  if (i >= NoOfScans()) throw DravelException("MultiShellKMatrix::PredVec:const: Invalid index");
  if (!_K_ok) throw DravelException("MultiShellKMatrix::PredVec:const: Attempting to use invalid (NPD) K-matrix");
  // This succeeds only if the non-const overload has already calculated the row for the same scan.
  // Weights using all scans need the cached inverse instead. A request that finds neither ends in
  // the exception below.
  if (excl && _pv_ok[i]) return _pv[i];
  if (!excl && _iK_ok) return k_row(i, false, _grpi, _ngrp, _thpar, _angle_mat) * _iK;
  throw DravelException("MultiShellKMatrix::PredVec:const: Cannot use lazy evaluation for const object");
} DRAVEL_CATCH("virtual NEWMAT::RowVector DRAVEL::MultiShellKMatrix::PredVec(unsigned int, bool) const")

double MultiShellKMatrix::PredVar(unsigned int i, bool excl) try
{
  if (i >= NoOfScans()) throw DravelException("MultiShellKMatrix::PredVar: Invalid index");
  if (!_K_ok) throw DravelException("MultiShellKMatrix::PredVar: Attempting to use invalid (NPD) K-matrix");
  // The starting point is the signal variance without the error variance, so the result is the
  // uncertainty of the noise-free signal.
  const double sv = sig_var(i, _grpi, _ngrp, _thpar);
  if (excl) {
    const NEWMAT::RowVector k = k_row(i, true, _grpi, _ngrp, _thpar, _angle_mat);
    // The scans in use reduce the variance. With a single other scan, signal variance 1, error
    // variance 0.5 and covariance 0.6, the result is 1 - 0.36 / 1.5 = 0.76. The inverse is
    // calculated anew here, as the row cache holds only its product with k.
    return sv - (k * calculate_iK_index(i) * k.t()).AsScalar();
  }
  if (!_iK_ok) calculate_iK();
  const NEWMAT::RowVector k = k_row(i, false, _grpi, _ngrp, _thpar, _angle_mat);
  return sv - (k * _iK * k.t()).AsScalar();
} DRAVEL_CATCH("virtual double DRAVEL::MultiShellKMatrix::PredVar(unsigned int, bool)")

// log det K = 2 sum log L(k,k).
double MultiShellKMatrix::LogDet() const try
{
  if (!_K_ok) throw DravelException("MultiShellKMatrix::LogDet: Attempting to use invalid (NPD) K-matrix");
  double ld = 0.0;
  // Adding logarithms avoids the overflow or underflow that a product over many scans could run
  // into. Diagonal values 2 and 3 give 2 * (0.693 + 1.099) = 3.58, the logarithm of 36.
  for (int k = 1; k <= _cK.Nrows(); k++) ld += std::log(_cK(k, k));
  return 2.0 * ld;
} DRAVEL_CATCH("virtual double DRAVEL::MultiShellKMatrix::LogDet() const")

// ---- derivatives and helpers --------------------------------------------------------

std::pair<unsigned int, unsigned int> MultiShellKMatrix::parameter_index_to_ij(unsigned int pi, unsigned int ngrp) const try
{
  // Inverts ij_to_parameter_index by walking through the blocks in layout order and remembering
  // the last one that starts at or before pi.
  std::pair<unsigned int, unsigned int> ij(0, 0);
  for (unsigned int j = 0; j < ngrp; j++) {
    for (unsigned int i = j; i < ngrp; i++) {
      // The break leaves only the inner loop, but the blocks of later columns start even higher
      // and stop at once. With two shells the blocks start at 0, 3 and 5, so index 4 belongs to
      // pair (1, 0).
      if (ij_to_parameter_index(i, j, ngrp) > pi) break;
      ij = std::make_pair(i, j);
    }
  }
  return ij;
} DRAVEL_CATCH("std::pair<unsigned int, unsigned int> DRAVEL::MultiShellKMatrix::parameter_index_to_ij(unsigned int, unsigned int) const")

NEWMAT::SymmetricMatrix MultiShellKMatrix::GetDeriv(unsigned int di) const try
{
  const std::pair<unsigned int, unsigned int> ij = parameter_index_to_ij(di, _ngrp);
  // The distance from the start of the block tells which value is meant: 0 for the signal
  // variance, 1 for the range, 2 for the error variance. With two shells, index 7 is offset 2 in
  // the block at 5.
  const unsigned int bdi = ij_to_parameter_index(ij.first, ij.second, _ngrp);
  NEWMAT::SymmetricMatrix dK(static_cast<int>(NoOfScans()));
  calculate_dK_matrix(_grpi, _ngrp, _thpar, _angle_mat, ij.first, ij.second, di - bdi, dK);
  return dK;
} DRAVEL_CATCH("virtual NEWMAT::SymmetricMatrix DRAVEL::MultiShellKMatrix::GetDeriv(unsigned int) const")

void MultiShellKMatrix::GetAllDerivs(std::vector<NEWMAT::SymmetricMatrix>& derivs) const try
{
  const int n = static_cast<int>(NoOfScans());
  // The matrices come in the order of the hyperparameters. Where a hyperparameter is a logarithm,
  // the derivative is with respect to that logarithm.
  for (unsigned int di = 0; di < NoOfHyperPar(); di++) {
    // Too short a list is refused rather than written past its end.
    NEWMAT::SymmetricMatrix& dK = derivs.at(di);
    if (dK.Nrows() != n) dK.ReSize(n);
    const std::pair<unsigned int, unsigned int> ij = parameter_index_to_ij(di, _ngrp);
    const unsigned int bdi = ij_to_parameter_index(ij.first, ij.second, _ngrp);
    calculate_dK_matrix(_grpi, _ngrp, _thpar, _angle_mat, ij.first, ij.second, di - bdi, dK);
  }
} DRAVEL_CATCH("virtual void DRAVEL::MultiShellKMatrix::GetAllDerivs(std::vector<NEWMAT::SymmetricMatrix> &) const")

double MultiShellKMatrix::mean(const NEWMAT::ColumnVector& data, const std::vector<unsigned int>& indx) const try
{
  double m = 0.0;
  // The scan lists count from 0 and the data vector from 1.
  for (unsigned int k = 0; k < indx.size(); k++) m += data(static_cast<int>(indx[k]) + 1);
  return m / static_cast<double>(indx.size());
} DRAVEL_CATCH("double DRAVEL::MultiShellKMatrix::mean(const NEWMAT::ColumnVector &, const std::vector<unsigned int> &) const")

double MultiShellKMatrix::variance(const NEWMAT::ColumnVector& data, const std::vector<unsigned int>& indx) const try
{
  const double m = mean(data, indx);
  double v = 0.0;
  for (unsigned int k = 0; k < indx.size(); k++) v += sqr(data(static_cast<int>(indx[k]) + 1) - m);
  // The divisor is one less than the number of scans because the mean comes from the same data.
  // Values 2, 4 and 6 have mean 4 and variance 8 / 2 = 4.
  return v / static_cast<double>(indx.size() - 1);
} DRAVEL_CATCH("double DRAVEL::MultiShellKMatrix::variance(const NEWMAT::ColumnVector &, const std::vector<unsigned int> &) const")

NEWMAT::Matrix MultiShellKMatrix::make_pred_vec_matrix(bool excl) const try
{
  const unsigned int n = NoOfScans();
  NEWMAT::Matrix pvm(static_cast<int>(n), static_cast<int>(excl ? n - 1 : n));
  // Inside a const method the const PredVec is chosen, which does not calculate anything missing.
  // The inverse, or with excl the row of each scan, has to be cached before.
  for (unsigned int i = 0; i < n; i++) pvm.Row(static_cast<int>(i) + 1) = PredVec(i, excl);
  return pvm;
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::MultiShellKMatrix::make_pred_vec_matrix(bool) const")

void MultiShellKMatrix::Print() const try
{
  std::cout << "_ngrp = " << _ngrp << std::endl;
  std::cout << "_K_ok = " << _K_ok << std::endl;
  std::cout << "_iK_ok = " << _iK_ok << std::endl;
} DRAVEL_CATCH("virtual void DRAVEL::MultiShellKMatrix::Print() const")

void MultiShellKMatrix::Write(const std::string& basefname) const try
{
  ORVIK::write_ascii_matrix(basefname + ".angle_mat.txt", NEWMAT::Matrix(_angle_mat), -1);
  ORVIK::write_ascii_matrix(basefname + ".K.txt", NEWMAT::Matrix(_K), -1);
  ORVIK::write_ascii_matrix(basefname + ".cK.txt", NEWMAT::Matrix(_cK), -1);
  ORVIK::write_ascii_matrix(basefname + ".iK.txt", NEWMAT::Matrix(_iK), -1);
  // The weights need the cached inverse, so CalculateInvK should have run before. Without it this
  // line throws, after the four files above have been written.
  ORVIK::write_ascii_matrix(basefname + ".pv.txt", make_pred_vec_matrix(false), -1);
} DRAVEL_CATCH("virtual void DRAVEL::MultiShellKMatrix::Write(const std::string &) const")

// ---- spherical kernel ---------------------------------------------------------------

std::shared_ptr<KMatrix> SphericalKMatrix::Clone() const try
{
  // Code that holds only a KMatrix pointer gets a copy of the actual kernel class this way.
  return std::shared_ptr<KMatrix>(new SphericalKMatrix(*this));
} DRAVEL_CATCH("virtual std::shared_ptr<DRAVEL::KMatrix> DRAVEL::SphericalKMatrix::Clone() const")

unsigned int SphericalKMatrix::ij_to_parameter_index(unsigned int i, unsigned int j, unsigned int n) const try
{
  // The base class finds hyperparameters only through this override, so it has to agree with the
  // layout that exp_hpar and get_arbitrary_hpar use.
  return shell_pair_index(i, j, n);
} DRAVEL_CATCH("virtual unsigned int DRAVEL::SphericalKMatrix::ij_to_parameter_index(unsigned int, unsigned int, unsigned int) const")

void SphericalKMatrix::calculate_K_matrix(const std::vector<unsigned int>& grpi, unsigned int ngrp,
                                          const std::vector<double>& thpar, const NEWMAT::SymmetricMatrix& angle_mat,
                                          NEWMAT::SymmetricMatrix& K) const try
{
  const unsigned int n = static_cast<unsigned int>(angle_mat.Nrows());
  if (K.Nrows() != angle_mat.Nrows()) K.ReSize(angle_mat.Nrows());
  const arma::Mat<double>& A = angle_mat;
  arma::Mat<double>& Km = K;
  for (unsigned int j = 0; j < n; j++) {
    for (unsigned int i = j; i < n; i++) {
      // The block is chosen by the shells of the two scans, so the same line serves pairs within a
      // shell and pairs across shells.
      const unsigned int p = ij_to_parameter_index(grpi[i], grpi[j], ngrp);
      double v = thpar[p] * spherical(A.at(i, j), thpar[p + 1]);
      // Noise is taken as independent between scans, so it enters on the diagonal only. With
      // signal variance 1, range 1.5 and error variance 0.5, the diagonal is 1.5 and a pair 0.75
      // radians apart gets 0.3125.
      if (i == j) v += thpar[p + 2];
      Km.at(i, j) = v;
      Km.at(j, i) = v;
    }
  }
} DRAVEL_CATCH("virtual void DRAVEL::SphericalKMatrix::calculate_K_matrix(const std::vector<unsigned int> &, unsigned int, const std::vector<double> &, const NEWMAT::SymmetricMatrix &, NEWMAT::SymmetricMatrix &) const")

void SphericalKMatrix::calculate_dK_matrix(const std::vector<unsigned int>& grpi, unsigned int ngrp,
                                           const std::vector<double>& thpar, const NEWMAT::SymmetricMatrix& angle_mat,
                                           unsigned int gi, unsigned int gj, unsigned int off,
                                           NEWMAT::SymmetricMatrix& dK) const try
{
  const unsigned int n = static_cast<unsigned int>(angle_mat.Nrows());
  dK.ReSize(static_cast<int>(n));
  // Elements of other shell pairs are skipped in the loop and do not depend on this
  // hyperparameter, so they must already be zero.
  dK = 0.0;
  const unsigned int p = ij_to_parameter_index(gi, gj, ngrp);
  // These are transformed values: sm is the variance itself, although the hyperparameter is its
  // logarithm.
  const double sm = thpar[p], a = thpar[p + 1];
  const arma::Mat<double>& A = angle_mat;
  arma::Mat<double>& D = dK;
  for (unsigned int j = 0; j < n; j++) {
    for (unsigned int i = j; i < n; i++) {
      // The loop visits only i >= j, and the scan order decides which of the two shells comes
      // first, so both orders have to match.
      if (!((grpi[i] == gi && grpi[j] == gj) || (grpi[i] == gj && grpi[j] == gi))) continue;
      const double t = A.at(i, j);
      double v = 0.0;
      // For a logarithm the chain rule brings back a factor sm, so the derivative equals the
      // signal part itself. The range is a plain value; with sm = 1, a = 1 and t = 0.5 its
      // derivative is 0.75 - 0.1875 = 0.5625, and it falls to 0 at t = a, so the cut-off adds no
      // jump.
      if (off == 0) v = sm * spherical(t, a);  // d/d(ln sm)
      else if (off == 1 && t < a) v = sm * (1.5 * t / (a * a) - 1.5 * (t * t * t) / (a * a * a * a));
      else if (off == 2 && gi == gj && i == j) v = thpar[p + 2];  // d/d(ln err)
      D.at(i, j) = v;
      D.at(j, i) = v;
    }
  }
} DRAVEL_CATCH("virtual void DRAVEL::SphericalKMatrix::calculate_dK_matrix(const std::vector<unsigned int> &, unsigned int, const std::vector<double> &, const NEWMAT::SymmetricMatrix &, unsigned int, unsigned int, unsigned int, NEWMAT::SymmetricMatrix &) const")

NEWMAT::RowVector SphericalKMatrix::k_row(unsigned int indx, bool excl, const std::vector<unsigned int>& grpi,
                                          unsigned int ngrp, const std::vector<double>& thpar,
                                          const NEWMAT::SymmetricMatrix& angle_mat) const try
{
  const unsigned int n = static_cast<unsigned int>(angle_mat.Nrows());
  NEWMAT::RowVector row(static_cast<int>(n));
  for (unsigned int j = 0; j < n; j++) {
    const unsigned int p = ij_to_parameter_index(grpi[indx], grpi[j], ngrp);
    // This must stay the same formula as in calculate_K_matrix, but without the error variance
    // even for the scan itself, because the row describes the noise-free signal.
    row(static_cast<int>(j) + 1) = thpar[p] * spherical(angle_mat(indx + 1, j + 1), thpar[p + 1]);
  }
  // Leaving a scan out shortens the row to match the matrix from calculate_iK_index, which lacks
  // the same row and column.
  return excl ? drop_element(row, indx) : row;
} DRAVEL_CATCH("virtual NEWMAT::RowVector DRAVEL::SphericalKMatrix::k_row(unsigned int, bool, const std::vector<unsigned int> &, unsigned int, const std::vector<double> &, const NEWMAT::SymmetricMatrix &) const")

std::vector<double> SphericalKMatrix::exp_hpar(unsigned int ngrp, const std::vector<double>& hpar) const try
{
  return shell_pair_exp(ngrp, hpar);
} DRAVEL_CATCH("virtual std::vector<double> DRAVEL::SphericalKMatrix::exp_hpar(unsigned int, const std::vector<double> &) const")

std::vector<double> SphericalKMatrix::get_arbitrary_hpar(unsigned int ngrp) const try
{
  // The range is in radians. At 1.5 the covariance reaches zero shortly before pi/2, about 1.571,
  // the largest angle make_angle_mat can produce.
  return shell_pair_arbitrary(ngrp, 1.5);
} DRAVEL_CATCH("virtual std::vector<double> DRAVEL::SphericalKMatrix::get_arbitrary_hpar(unsigned int) const")

double SphericalKMatrix::sig_var(unsigned int i, const std::vector<unsigned int>& grpi, unsigned int ngrp,
                                 const std::vector<double>& thpar) const try
{
  // The signal variance is the first value in the block that the scan's shell forms with itself.
  return thpar[ij_to_parameter_index(grpi[i], grpi[i], ngrp)];
} DRAVEL_CATCH("virtual double DRAVEL::SphericalKMatrix::sig_var(unsigned int, const std::vector<unsigned int> &, unsigned int, const std::vector<double> &) const")

double SphericalKMatrix::err_var(unsigned int i, const std::vector<unsigned int>& grpi, unsigned int ngrp,
                                 const std::vector<double>& thpar) const try
{
  // The error variance is the third value, which exists only in the block of a shell with itself.
  return thpar[ij_to_parameter_index(grpi[i], grpi[i], ngrp) + 2];
} DRAVEL_CATCH("virtual double DRAVEL::SphericalKMatrix::err_var(unsigned int, const std::vector<unsigned int> &, unsigned int, const std::vector<double> &) const")

// Mean over the data vectors of the sample variance within each shell.
static std::vector<double> shell_variances(const std::vector<NEWMAT::ColumnVector>& data, unsigned int ngrp,
                                           const std::function<double(const NEWMAT::ColumnVector&, unsigned int)>& var)
{
  std::vector<double> vars(ngrp, 0.0);
  for (unsigned int g = 0; g < ngrp; g++) {
    for (unsigned int d = 0; d < data.size(); d++) vars[g] += var(data[d], g);
    // The division needs at least one data vector; the callers refuse an empty list before they
    // come here.
    vars[g] /= static_cast<double>(data.size());
  }
  return vars;
}

std::vector<double> SphericalKMatrix::GetHyperParGuess(const std::vector<NEWMAT::ColumnVector>& data) const try
{
  if (data.empty()) throw DravelException("SphericalKMatrix::GetHyperParGuess: No data");
  const unsigned int m = NoOfGroups();
  // The lambda supplies the scan list of shell g and lends the free function access to the member
  // variance.
  const std::vector<double> vars = shell_variances(data, m, [this](const NEWMAT::ColumnVector& y, unsigned int g) {
    return variance(y, grps()[g]);
  });
  std::vector<double> hpar(n_par(m));
  // The error variance starts at a quarter of the shell variance and grows by a tenth with each
  // failed attempt. A larger diagonal brings K closer to positive definite.
  double sn_wgt = 0.25;
  for (unsigned int cntr = 0; cntr < 100; cntr++) {
    for (unsigned int c = 0; c < m; c++) {
      for (unsigned int r = c; r < m; r++) {
        const unsigned int p = ij_to_parameter_index(r, c, m);
        if (r == c) {
          // Signal and first error guess together make up 0.37 + 0.25 = 0.62 of the measured
          // variance. Variances are stored as logarithms, the range as it is.
          hpar[p] = std::log(vars[c] / 2.7);
          hpar[p + 1] = 1.5;
          hpar[p + 2] = std::log(sn_wgt * vars[c]);
        } else {
          // The covariance between two shells starts at 80 percent of the smaller signal variance.
          // Shell variances 27 and 54 give signals of 10 and 20 and a cross value of 8. If it were
          // too large compared with the two signals, K could not be positive definite.
          hpar[p] = std::log(0.8 * std::min(vars[r], vars[c]) / 2.7);
          hpar[p + 1] = 1.5;
        }
      }
    }
    // Returning at the first success picks the smallest error variance in the series that works.
    // By the hundredth attempt the weight has grown to about 3100.
    if (valid_hpars(hpar)) return hpar;
    sn_wgt *= 1.1;
  }
  throw DravelException("SphericalKMatrix::GetHyperParGuess: Unable to find valid hyperparameters");
} DRAVEL_CATCH("virtual std::vector<double> DRAVEL::SphericalKMatrix::GetHyperParGuess(const std::vector<NEWMAT::ColumnVector> &) const")

// ---- exponential kernel -------------------------------------------------------------

std::shared_ptr<KMatrix> ExponentialKMatrix::Clone() const try
{
  return std::shared_ptr<KMatrix>(new ExponentialKMatrix(*this));
} DRAVEL_CATCH("virtual std::shared_ptr<DRAVEL::KMatrix> DRAVEL::ExponentialKMatrix::Clone() const")

unsigned int ExponentialKMatrix::ij_to_parameter_index(unsigned int i, unsigned int j, unsigned int n) const try
{
  // Same layout as the spherical kernel, so both share the helper functions for index,
  // transformation and starting values.
  return shell_pair_index(i, j, n);
} DRAVEL_CATCH("virtual unsigned int DRAVEL::ExponentialKMatrix::ij_to_parameter_index(unsigned int, unsigned int, unsigned int) const")

void ExponentialKMatrix::calculate_K_matrix(const std::vector<unsigned int>& grpi, unsigned int ngrp,
                                            const std::vector<double>& thpar, const NEWMAT::SymmetricMatrix& angle_mat,
                                            NEWMAT::SymmetricMatrix& K) const try
{
  const unsigned int n = static_cast<unsigned int>(angle_mat.Nrows());
  if (K.Nrows() != angle_mat.Nrows()) K.ReSize(angle_mat.Nrows());
  const arma::Mat<double>& A = angle_mat;
  arma::Mat<double>& Km = K;
  for (unsigned int j = 0; j < n; j++) {
    for (unsigned int i = j; i < n; i++) {
      const unsigned int p = ij_to_parameter_index(grpi[i], grpi[j], ngrp);
      // Unlike the spherical form this never reaches zero: at t = a the factor is 0.368, and with
      // a range of 1.2 it is still 0.27 at pi/2.
      double v = thpar[p] * std::exp(-A.at(i, j) / thpar[p + 1]);
      if (i == j) v += thpar[p + 2];
      Km.at(i, j) = v;
      Km.at(j, i) = v;
    }
  }
} DRAVEL_CATCH("virtual void DRAVEL::ExponentialKMatrix::calculate_K_matrix(const std::vector<unsigned int> &, unsigned int, const std::vector<double> &, const NEWMAT::SymmetricMatrix &, NEWMAT::SymmetricMatrix &) const")

void ExponentialKMatrix::calculate_dK_matrix(const std::vector<unsigned int>& grpi, unsigned int ngrp,
                                             const std::vector<double>& thpar, const NEWMAT::SymmetricMatrix& angle_mat,
                                             unsigned int gi, unsigned int gj, unsigned int off,
                                             NEWMAT::SymmetricMatrix& dK) const try
{
  const unsigned int n = static_cast<unsigned int>(angle_mat.Nrows());
  dK.ReSize(static_cast<int>(n));
  // Zero is the right value for pairs from other shells, which the loop passes over.
  dK = 0.0;
  const unsigned int p = ij_to_parameter_index(gi, gj, ngrp);
  const double sm = thpar[p], a = thpar[p + 1];
  const arma::Mat<double>& A = angle_mat;
  arma::Mat<double>& D = dK;
  for (unsigned int j = 0; j < n; j++) {
    for (unsigned int i = j; i < n; i++) {
      // Either scan of the pair may come from shell gi, as only the lower triangle is visited.
      if (!((grpi[i] == gi && grpi[j] == gj) || (grpi[i] == gj && grpi[j] == gi))) continue;
      const double t = A.at(i, j);
      double v = 0.0;
      // There is no cut-off to test, so each pair of the two shells contributes. With sm = 1, a =
      // 2 and t = 1, the derivative by the logarithm of sm is 0.607 and the one by the range is
      // 0.607 / 4 = 0.152.
      if (off == 0) v = sm * std::exp(-t / a);
      else if (off == 1) v = t * sm * std::exp(-t / a) / (a * a);
      else if (off == 2 && gi == gj && i == j) v = thpar[p + 2];
      D.at(i, j) = v;
      D.at(j, i) = v;
    }
  }
} DRAVEL_CATCH("virtual void DRAVEL::ExponentialKMatrix::calculate_dK_matrix(const std::vector<unsigned int> &, unsigned int, const std::vector<double> &, const NEWMAT::SymmetricMatrix &, unsigned int, unsigned int, unsigned int, NEWMAT::SymmetricMatrix &) const")

NEWMAT::RowVector ExponentialKMatrix::k_row(unsigned int indx, bool excl, const std::vector<unsigned int>& grpi,
                                            unsigned int ngrp, const std::vector<double>& thpar,
                                            const NEWMAT::SymmetricMatrix& angle_mat) const try
{
  const unsigned int n = static_cast<unsigned int>(angle_mat.Nrows());
  NEWMAT::RowVector row(static_cast<int>(n));
  for (unsigned int j = 0; j < n; j++) {
    const unsigned int p = ij_to_parameter_index(grpi[indx], grpi[j], ngrp);
    // Any change to the kernel has to be made here and in calculate_K_matrix alike, or the weights
    // would no longer fit K. The error variance is left out for the scan's own element too.
    row(static_cast<int>(j) + 1) = thpar[p] * std::exp(-angle_mat(indx + 1, j + 1) / thpar[p + 1]);
  }
  return excl ? drop_element(row, indx) : row;
} DRAVEL_CATCH("virtual NEWMAT::RowVector DRAVEL::ExponentialKMatrix::k_row(unsigned int, bool, const std::vector<unsigned int> &, unsigned int, const std::vector<double> &, const NEWMAT::SymmetricMatrix &) const")

std::vector<double> ExponentialKMatrix::exp_hpar(unsigned int ngrp, const std::vector<double>& hpar) const try
{
  return shell_pair_exp(ngrp, hpar);
} DRAVEL_CATCH("virtual std::vector<double> DRAVEL::ExponentialKMatrix::exp_hpar(unsigned int, const std::vector<double> &) const")

std::vector<double> ExponentialKMatrix::get_arbitrary_hpar(unsigned int ngrp) const try
{
  // The starting range is 1.2 radians, the same value that GetHyperParGuess uses.
  return shell_pair_arbitrary(ngrp, 1.2);
} DRAVEL_CATCH("virtual std::vector<double> DRAVEL::ExponentialKMatrix::get_arbitrary_hpar(unsigned int) const")

double ExponentialKMatrix::sig_var(unsigned int i, const std::vector<unsigned int>& grpi, unsigned int ngrp,
                                   const std::vector<double>& thpar) const try
{
  return thpar[ij_to_parameter_index(grpi[i], grpi[i], ngrp)];
} DRAVEL_CATCH("virtual double DRAVEL::ExponentialKMatrix::sig_var(unsigned int, const std::vector<unsigned int> &, unsigned int, const std::vector<double> &) const")

double ExponentialKMatrix::err_var(unsigned int i, const std::vector<unsigned int>& grpi, unsigned int ngrp,
                                   const std::vector<double>& thpar) const try
{
  return thpar[ij_to_parameter_index(grpi[i], grpi[i], ngrp) + 2];
} DRAVEL_CATCH("virtual double DRAVEL::ExponentialKMatrix::err_var(unsigned int, const std::vector<unsigned int> &, unsigned int, const std::vector<double> &) const")

// The shell variances are averaged over the data vectors, as for the other kernels:
// averaging over the scans of a shell would scale them by voxels / scans.
std::vector<double> ExponentialKMatrix::GetHyperParGuess(const std::vector<NEWMAT::ColumnVector>& data) const try
{
  if (data.empty()) throw DravelException("ExponentialKMatrix::GetHyperParGuess: No data");
  const unsigned int m = NoOfGroups();
  const std::vector<double> vars = shell_variances(data, m, [this](const NEWMAT::ColumnVector& y, unsigned int g) {
    return variance(y, grps()[g]);
  });
  std::vector<double> hpar(n_par(m));
  for (unsigned int c = 0; c < m; c++) {
    for (unsigned int r = c; r < m; r++) {
      const unsigned int p = ij_to_parameter_index(r, c, m);
      if (r == c) {
        // Half of the shell variance goes to the signal and a quarter to the error, so a variance
        // of 8 gives log(4) and log(2). Beside a shell of variance 4, the cross value below is
        // log(0.8 * 4 / 2) = log(1.6).
        hpar[p] = std::log(vars[c] / 2.0);
        hpar[p + 1] = 1.2;
        hpar[p + 2] = std::log(vars[c] / 4.0);
      } else {
        hpar[p] = std::log(0.8 * std::min(vars[r], vars[c]) / 2.0);
        hpar[p + 1] = 1.2;
      }
    }
  }
  return hpar;
} DRAVEL_CATCH("virtual std::vector<double> DRAVEL::ExponentialKMatrix::GetHyperParGuess(const std::vector<NEWMAT::ColumnVector> &) const")

// ---- spherical kernel with a b-value factor -----------------------------------------

std::shared_ptr<KMatrix> NewSphericalKMatrix::Clone() const try
{
  return std::shared_ptr<KMatrix>(new NewSphericalKMatrix(*this));
} DRAVEL_CATCH("virtual std::shared_ptr<DRAVEL::KMatrix> DRAVEL::NewSphericalKMatrix::Clone() const")

unsigned int NewSphericalKMatrix::ij_to_parameter_index(unsigned int, unsigned int, unsigned int) const try
{
  // This kernel has one signal variance and one range for all shells, so there are no blocks per
  // shell pair to look up. GetDeriv and GetAllDerivs of the base class rely on this index and
  // therefore end in this exception.
  throw DravelException("NewSphericalKMatrix::ij_to_parameter_index: Invalid call");
} DRAVEL_CATCH("virtual unsigned int DRAVEL::NewSphericalKMatrix::ij_to_parameter_index(unsigned int, unsigned int, unsigned int) const")

void NewSphericalKMatrix::calculate_K_matrix(const std::vector<unsigned int>& grpi, unsigned int ngrp,
                                             const std::vector<double>& thpar, const NEWMAT::SymmetricMatrix& angle_mat,
                                             NEWMAT::SymmetricMatrix& K) const try
{
  const unsigned int n = static_cast<unsigned int>(angle_mat.Nrows());
  if (K.Nrows() != angle_mat.Nrows()) K.ReSize(angle_mat.Nrows());
  const arma::Mat<double>& A = angle_mat;
  arma::Mat<double>& Km = K;
  // The layout is signal variance, range, then for one shell the error variance. With several
  // shells a b-value length scale sits at index 2 and the error variances follow from index 3, one
  // per shell.
  const double sm = thpar[0], a = thpar[1];
  for (unsigned int j = 0; j < n; j++) {
    for (unsigned int i = j; i < n; i++) {
      const double v = sm * spherical(A.at(i, j), a);
      Km.at(i, j) = v;
      Km.at(j, i) = v;
    }
  }
  // With a single shell index 2 is the error variance and not a length scale, so this part must be
  // skipped.
  if (ngrp > 1) {
    // The b-value factor depends on the two shells only: one value per ordered pair,
    // each by the same expression, instead of two logs and an exp per element.
    const double l = thpar[2];
    const std::vector<double>& b = grpb();
    std::vector<double> logb(ngrp), bfac(static_cast<size_t>(ngrp) * ngrp);
    // Using logarithms makes the ratio of two b-values count and not their difference: 1000 and
    // 2000 are as far apart as 2000 and 4000. The b-values have to be positive for this.
    for (unsigned int g = 0; g < ngrp; g++) logb[g] = std::log(b[g]);
    for (unsigned int gj = 0; gj < ngrp; gj++) {
      for (unsigned int gi = 0; gi < ngrp; gi++) {
        const double bvdiff = logb[gi] - logb[gj];
        // With l = 1, b-values of 1000 and 2000 differ by 0.693 in the logarithm, which gives a
        // factor of exp(-0.24), about 0.79. The smaller l is, the faster shells lose their
        // covariance.
        bfac[static_cast<size_t>(gj) * ngrp + gi] = std::exp(-(bvdiff * bvdiff) / (2.0 * l * l));
      }
    }
    for (unsigned int j = 0; j < n; j++) {
      for (unsigned int i = j + 1; i < n; i++) {
        // Within a shell the factor is exp(0) = 1, so there is nothing to multiply.
        if (grpi[i] == grpi[j]) continue;
        const double v = Km.at(i, j) * bfac[static_cast<size_t>(grpi[j]) * ngrp + grpi[i]];
        Km.at(i, j) = v;
        Km.at(j, i) = v;
      }
    }
  }
  // The index of the error variance depends on the number of shells, as in err_var. It goes on the
  // diagonal only, one value per scan, chosen by the scan's shell when there are several.
  for (unsigned int i = 0; i < n; i++) Km.at(i, i) += (ngrp > 1) ? thpar[3 + grpi[i]] : thpar[2];
} DRAVEL_CATCH("virtual void DRAVEL::NewSphericalKMatrix::calculate_K_matrix(const std::vector<unsigned int> &, unsigned int, const std::vector<double> &, const NEWMAT::SymmetricMatrix &, NEWMAT::SymmetricMatrix &) const")

void NewSphericalKMatrix::calculate_dK_matrix(const std::vector<unsigned int>&, unsigned int, const std::vector<double>&,
                                              const NEWMAT::SymmetricMatrix&, unsigned int, unsigned int, unsigned int,
                                              NEWMAT::SymmetricMatrix&) const try
{
  throw DravelException("NewSphericalKMatrix::calculate_dK_matrix: NYI");
} DRAVEL_CATCH("virtual void DRAVEL::NewSphericalKMatrix::calculate_dK_matrix(const std::vector<unsigned int> &, unsigned int, const std::vector<double> &, const NEWMAT::SymmetricMatrix &, unsigned int, unsigned int, unsigned int, NEWMAT::SymmetricMatrix &) const")

NEWMAT::RowVector NewSphericalKMatrix::k_row(unsigned int indx, bool excl, const std::vector<unsigned int>& grpi,
                                             unsigned int ngrp, const std::vector<double>& thpar,
                                             const NEWMAT::SymmetricMatrix& angle_mat) const try
{
  const unsigned int n = static_cast<unsigned int>(angle_mat.Nrows());
  const double sm = thpar[0], a = thpar[1];
  NEWMAT::RowVector row(static_cast<int>(n));
  for (unsigned int j = 0; j < n; j++) {
    double v = sm * spherical(angle_mat(indx + 1, j + 1), a);
    // A single row needs few factors, so they are calculated directly here. They must equal the
    // values in bfac, otherwise the row would not belong to K.
    if (ngrp > 1 && grpi[j] != grpi[indx]) {
      const double l = thpar[2];
      const double bvdiff = std::log(grpb()[grpi[indx]]) - std::log(grpb()[grpi[j]]);
      v *= std::exp(-(bvdiff * bvdiff) / (2.0 * l * l));
    }
    // The error variance is left out here as well, so the row describes the noise-free signal.
    row(static_cast<int>(j) + 1) = v;
  }
  return excl ? drop_element(row, indx) : row;
} DRAVEL_CATCH("virtual NEWMAT::RowVector DRAVEL::NewSphericalKMatrix::k_row(unsigned int, bool, const std::vector<unsigned int> &, unsigned int, const std::vector<double> &, const NEWMAT::SymmetricMatrix &) const")

std::vector<double> NewSphericalKMatrix::exp_hpar(unsigned int, const std::vector<double>& hpar) const try
{
  std::vector<double> thpar(hpar.size());
  // All values are logarithms here, the range included, whereas the shell-pair kernels hold their
  // ranges as plain numbers. A range entry of 0 therefore means 1 radian.
  for (unsigned int i = 0; i < hpar.size(); i++) thpar[i] = std::exp(hpar[i]);
  return thpar;
} DRAVEL_CATCH("virtual std::vector<double> DRAVEL::NewSphericalKMatrix::exp_hpar(unsigned int, const std::vector<double> &) const")

std::vector<double> NewSphericalKMatrix::get_arbitrary_hpar(unsigned int ngrp) const try
{
  // After the exponential this is a signal and an error variance of about 2.72 and a range of 1.
  if (ngrp == 1) return std::vector<double>{1.0, 0.0, 1.0};
  std::vector<double> hpar(n_par(ngrp), 1.0);
  // With several shells, the range and the b-value length scale are the two entries that start at
  // a logarithm of 0, that is at 1; the variances keep their logarithm of 1.
  hpar[1] = 0.0;
  hpar[2] = 0.0;
  return hpar;
} DRAVEL_CATCH("virtual std::vector<double> DRAVEL::NewSphericalKMatrix::get_arbitrary_hpar(unsigned int) const")

double NewSphericalKMatrix::sig_var(unsigned int, const std::vector<unsigned int>&, unsigned int,
                                    const std::vector<double>& thpar) const try
{
  // All shells share one signal variance, so the scan does not matter.
  return thpar[0];
} DRAVEL_CATCH("virtual double DRAVEL::NewSphericalKMatrix::sig_var(unsigned int, const std::vector<unsigned int> &, unsigned int, const std::vector<double> &) const")

double NewSphericalKMatrix::err_var(unsigned int i, const std::vector<unsigned int>& grpi, unsigned int ngrp,
                                    const std::vector<double>& thpar) const try
{
  // This has to follow the same layout rule as the diagonal in calculate_K_matrix.
  return (ngrp > 1) ? thpar[3 + grpi[i]] : thpar[2];
} DRAVEL_CATCH("virtual double DRAVEL::NewSphericalKMatrix::err_var(unsigned int, const std::vector<unsigned int> &, unsigned int, const std::vector<double> &) const")

void NewSphericalKMatrix::SetHyperPar(const std::vector<double>& hpar) try
{
  MultiShellKMatrix::SetHyperPar(hpar);
} DRAVEL_CATCH("virtual void DRAVEL::NewSphericalKMatrix::SetHyperPar(const std::vector<double> &)")

void NewSphericalKMatrix::MulErrVarBy(double ff) try
{
  std::vector<double> hpar = GetHyperPar();
  const unsigned int m = NoOfGroups();
  // The base version finds the error variances through ij_to_parameter_index, which throws for
  // this class, so they are addressed directly. As they are logarithms, the factor is added as
  // log(ff).
  if (m > 1) for (unsigned int g = 0; g < m; g++) hpar[3 + g] += std::log(ff);
  else hpar[2] += std::log(ff);
  set_hpar(hpar);
  set_thpar(exp_hpar(m, GetHyperPar()));
} DRAVEL_CATCH("virtual void DRAVEL::NewSphericalKMatrix::MulErrVarBy(double)")

// Shell variances averaged over shells; signal, error and per-shell error guesses are
// fractions of it, the error largest in the lowest shell.
std::vector<double> NewSphericalKMatrix::GetHyperParGuess(const std::vector<NEWMAT::ColumnVector>& data) const try
{
  if (data.empty()) throw DravelException("NewSphericalKMatrix::GetHyperParGuess: No data");
  const unsigned int m = NoOfGroups();
  const std::vector<double> vars = shell_variances(data, m, [this](const NEWMAT::ColumnVector& y, unsigned int g) {
    return variance(y, grps()[g]);
  });
  // The kernel has only one signal variance, so the shell variances are reduced to a single
  // average.
  double var = 0.0;
  for (unsigned int g = 0; g < m; g++) var += vars[g];
  var /= static_cast<double>(m);
  std::vector<double> hpar(n_par(m));
  // Multiplying a logarithm raises the value to a power. An average variance of 300 gives 100^0.9,
  // a signal variance of about 63.
  hpar[0] = 0.9 * std::log(var / 3.0);
  // The range is a logarithm as well: exp(0.45) is about 1.57 radians, close to the largest
  // possible angle.
  hpar[1] = 0.45;
  if (m == 1) hpar[2] = std::log(var / 3.0);
  else {
    hpar[2] = 0.0;
    const double delta = 0.2 / static_cast<double>(m - 1);
    // The exponents fall evenly from 1.1 for the first shell to 0.9 for the last. With three
    // shells and an average variance of 300, the error variances are about 158, 100 and 63.
    for (unsigned int g = 0; g < m; g++) hpar[3 + g] = (1.1 - static_cast<double>(g) * delta) * std::log(var / 3.0);
  }
  // The guess is tested once, with no retry at a larger error variance, so the caller must be
  // ready for the exception.
  if (!valid_hpars(hpar)) throw DravelException("NewSphericalKMatrix::GetHyperParGuess: Unable to find valid hyperparameters");
  return hpar;
} DRAVEL_CATCH("virtual std::vector<double> DRAVEL::NewSphericalKMatrix::GetHyperParGuess(const std::vector<NEWMAT::ColumnVector> &) const")

// ---- squared-exponential kernel over time -------------------------------------------

SqrExpKMatrix::SqrExpKMatrix(const SqrExpKMatrix& rhs)
  : KMatrix(rhs), _hpar(rhs._hpar), _dist_mat(rhs._dist_mat), _K_ok(rhs._K_ok), _K(rhs._K), _cK(rhs._cK),
    _iK_ok(rhs._iK_ok), _iK(rhs._iK), _pv(rhs._pv), _pv_ok(rhs._pv_ok)
{
}

// Guards methods that read _hpar by position; op is the name of the calling method and goes into
// the message.
void SqrExpKMatrix::need_hpar(const char* op) const
{
  // The list has the wrong length before the first SetHyperPar and after Reset, which empties it.
  if (_hpar.size() != n_par()) throw DravelException(std::string("SqrExpKMatrix::") + op + ": hyperparameters not set");
}

void SqrExpKMatrix::Reset() try
{
  // With the hyperparameters gone too, a following SetDiffusionPar only stores distances, and K
  // stays invalid until SetHyperPar is called.
  _hpar.clear();
  _pv.clear();
  _pv_ok.clear();
  _iK_ok = false;
  _K_ok = false;
  _dist_mat.reset();
  _K.reset();
  _cK.reset();
  _iK.reset();
} DRAVEL_CATCH("virtual void DRAVEL::SqrExpKMatrix::Reset()")

// The scans of a session are listed in acquisition order, one repetition time apart.
// K follows the new distances at once when hyperparameters are held, so that K and
// the distances never disagree in size.
void SqrExpKMatrix::SetDiffusionPar(const std::vector<DiffPara>& dpars)
{
  const arma::uword n = dpars.size();
  // The repetition time of the first scan stands for all of them. An empty list has no first scan,
  // hence the test.
  const double tr = n ? dpars[0].TR() : 0.0;
  _dist_mat.set_size(n, n);
  for (arma::uword j = 0; j < n; j++)
    for (arma::uword i = 0; i < n; i++) _dist_mat(i, j) = std::abs(static_cast<double>(i) - static_cast<double>(j)) * tr;
  // Rows for earlier scans no longer fit, so each is replaced by an empty one with its flag
  // cleared.
  _pv.assign(n, arma::rowvec());
  _pv_ok.assign(n, false);
  _iK_ok = false;
  // The number of hyperparameters does not depend on the scans here, so earlier values remain
  // usable with new distances. The shell-based classes have to replace theirs at this point.
  if (_hpar.size() == n_par()) {
    calculate_K_matrix(_hpar, _dist_mat, _K);
    validate_K_matrix();
  }
  else {
    _K.reset();
    _cK.reset();
    _K_ok = false;
  }
}

void SqrExpKMatrix::SetHyperPar(const std::vector<double>& hpar) try
{
  if (hpar.size() != n_par()) throw DravelException("SqrExpKMatrix::SetHyperPar: Invalid # of hyperparameters");
  // The three values are signal standard deviation, length scale and noise standard deviation.
  // They are plain numbers, not logarithms, so there is no transformed copy to keep in step.
  _hpar = hpar;
  calculate_K_matrix(_hpar, _dist_mat, _K);
  validate_K_matrix();
  _iK_ok = false;
  // The cached rows were calculated with the old values, so they are marked stale together with
  // the inverse.
  std::fill(_pv_ok.begin(), _pv_ok.end(), false);
} DRAVEL_CATCH("virtual void DRAVEL::SqrExpKMatrix::SetHyperPar(const std::vector<double> &)")

// Scales the noise standard deviation by sqrt(ff); K follows at the next SetHyperPar.
void SqrExpKMatrix::MulErrVarBy(double ff) try
{
  if (ff < 1.0) throw DravelException("SqrExpKMatrix::MulErrVarBy: Fudge factor must be > 1.0");
  need_hpar("MulErrVarBy");
  // The factor is meant for the variance, and the held value is a standard deviation. With ff = 4,
  // a value of 2 becomes 4 and the variance goes from 4 to 16.
  _hpar[2] *= std::sqrt(ff);
} DRAVEL_CATCH("virtual void DRAVEL::SqrExpKMatrix::MulErrVarBy(double)")

double SqrExpKMatrix::ErrVar(unsigned int) const
{
  need_hpar("ErrVar");
  // The noise is the same for each scan, so the index is not used.
  return sqr(_hpar[2]);
}

std::vector<double> SqrExpKMatrix::GetHyperPar() const try
{
  std::vector<double> hp = _hpar;
  // K contains only squares of the three values, so a negative one describes the same matrix. The
  // sign is dropped in the returned copy and stays in _hpar.
  for (double& v : hp) v = std::abs(v);
  return hp;
} DRAVEL_CATCH("virtual std::vector<double> DRAVEL::SqrExpKMatrix::GetHyperPar() const")

void SqrExpKMatrix::calculate_K_matrix(const std::vector<double>& hpar, const arma::mat& dist_mat, arma::mat& K) const try
{
  const arma::uword n = dist_mat.n_rows;
  if (K.n_rows != n) K.set_size(n, n);
  // ell2 includes the factor 2 here and in k_row; in calculate_dK_matrix the same name stands for
  // the plain square.
  const double s2 = sqr(hpar[0]), ell2 = 2.0 * sqr(hpar[1]);
  for (arma::uword j = 0; j < n; j++) {
    for (arma::uword i = j; i < n; i++) {
      // With s = 2, l = 6 and two scans 6 apart, the covariance is 4 * exp(-0.5), about 2.43.
      K(i, j) = s2 * std::exp(-sqr(dist_mat(i, j)) / ell2);
      // The noise variance enters on the diagonal only; other elements are mirrored instead.
      if (i == j) K(i, j) += sqr(hpar[2]);
      else K(j, i) = K(i, j);
    }
  }
} DRAVEL_CATCH("void DRAVEL::SqrExpKMatrix::calculate_K_matrix(const std::vector<double> &, const arma::mat &, arma::mat &) const")

// dK by s, l or n: 2 s e, d^2 s^2 / l^3 e and 2 n on the diagonal, e = exp(-d^2 / (2 l^2)).
void SqrExpKMatrix::calculate_dK_matrix(const std::vector<double>& hpar, const arma::mat& dist_mat, unsigned int pindx,
                                        arma::mat& dK) const try
{
  if (pindx >= n_par()) throw DravelException("SqrExpKMatrix::GetDeriv: Invalid hyperparameter index");
  const arma::uword n = dist_mat.n_rows;
  if (dK.n_rows != n) dK.set_size(n, n);
  // The cube keeps the sign of the length scale, so the derivative matches _hpar as held, even for
  // a negative value.
  const double s2 = sqr(hpar[0]), ell2 = sqr(hpar[1]), ell3 = hpar[1] * ell2;
  for (arma::uword j = 0; j < n; j++) {
    for (arma::uword i = j; i < n; i++) {
      const double dist2 = sqr(dist_mat(i, j));
      double v = 0.0;
      // With s = 2, l = 6 and a distance of 6, the derivative by s is 4 * 0.607 = 2.43, and by l
      // it is 36 * 4 / 216 * 0.607 = 0.40. Since the noise is held as a standard deviation, its
      // derivative is 2n and not the variance.
      if (pindx == 0) v = 2.0 * hpar[0] * std::exp(-dist2 / (2.0 * ell2));
      else if (pindx == 1) v = (dist2 * s2 / ell3) * std::exp(-dist2 / (2.0 * ell2));
      else v = (i == j) ? 2.0 * hpar[2] : 0.0;
      dK(i, j) = v;
      if (i != j) dK(j, i) = v;
    }
  }
} DRAVEL_CATCH("void DRAVEL::SqrExpKMatrix::calculate_dK_matrix(const std::vector<double> &, const arma::mat &, unsigned int, arma::mat &) const")

arma::rowvec SqrExpKMatrix::k_row(unsigned int indx, bool excl, const std::vector<double>& hpar,
                                  const arma::mat& dist_mat) const
{
  const arma::uword n = dist_mat.n_rows;
  const double s2 = sqr(hpar[0]), ell2 = 2.0 * sqr(hpar[1]);
  arma::rowvec row(excl ? n - 1 : n);
  // j runs over all scans and k over the kept ones, so the elements after indx move down by one
  // place.
  for (arma::uword j = 0, k = 0; j < n; j++) {
    if (excl && j == indx) continue;
    // The noise variance is absent, even for the scan's own element, since the row describes the
    // noise-free signal.
    row(k++) = s2 * std::exp(-sqr(dist_mat(indx, j)) / ell2);
  }
  return row;
}

// A failed factorisation only marks K invalid.
void SqrExpKMatrix::validate_K_matrix() try
{
  arma::mat R;
  // This form of chol reports failure through its return value and does not throw. The factor goes
  // into a local matrix first, so _cK changes only on success.
  if (arma::chol(R, _K, "upper")) {
    _cK = R;
    _K_ok = true;
  }
  else _K_ok = false;
} DRAVEL_CATCH("void DRAVEL::SqrExpKMatrix::validate_K_matrix()")

bool SqrExpKMatrix::valid_hpars(const std::vector<double>& hpar) const try
{
  arma::mat K(n_scans(), n_scans());
  // The trial matrix is local, so testing a guess leaves the stored K and its caches as they are.
  calculate_K_matrix(hpar, _dist_mat, K);
  arma::mat R;
  return arma::chol(R, K, "upper");
} DRAVEL_CATCH("bool DRAVEL::SqrExpKMatrix::valid_hpars(const std::vector<double> &) const")

// K = R'R, so K^-1 = R^-1 R^-T.
void SqrExpKMatrix::calculate_iK() try
{
  // The factor is used unchecked, so the callers have to make sure of _K_ok first.
  const arma::mat Ri = arma::inv(_cK);
  _iK = Ri * Ri.t();
  _iK_ok = true;
} DRAVEL_CATCH("void DRAVEL::SqrExpKMatrix::calculate_iK()")

void SqrExpKMatrix::ensure_iK()
{
  // Testing and calculating under one lock lets a second thread wait and then find the inverse
  // ready. A std::mutex cannot be locked twice by the same thread, so neither calculate_iK nor
  // anything that already holds the lock may call this method.
  std::lock_guard<std::mutex> lock(_cache_mutex);
  if (!_iK_ok) calculate_iK();
}

// Inverse of K without row and column i.
arma::mat SqrExpKMatrix::calculate_iK_index(unsigned int i) const try
{
  const arma::uword n = _K.n_rows;
  arma::uvec keep(n - 1);
  // With 4 scans and i = 1, keep becomes 0, 2, 3, and submat takes these rows and columns in that
  // order.
  for (arma::uword j = 0, k = 0; j < n; j++) if (j != i) keep(k++) = j;
  const arma::mat Ki = _K.submat(keep, keep);
  return arma::inv(Ki);
} DRAVEL_CATCH("arma::mat DRAVEL::SqrExpKMatrix::calculate_iK_index(unsigned int) const")

void SqrExpKMatrix::CalculateInvK() try
{
  // Validity is tested before ensure_iK, which does not look at it.
  if (!_K_ok) throw DravelException("SqrExpKMatrix::CalculateInvK: Attempting to use invalid (NPD) K-matrix");
  ensure_iK();
} DRAVEL_CATCH("virtual void DRAVEL::SqrExpKMatrix::CalculateInvK()")

NEWMAT::SymmetricMatrix SqrExpKMatrix::iK() const try
{
  if (!_K_ok) throw DravelException("SqrExpKMatrix::iK:const: Attempting to use invalid (NPD) K-matrix");
  // A const object never starts the calculation, so CalculateInvK or another non-const call must
  // have come first.
  if (!_iK_ok) throw DravelException("SqrExpKMatrix::iK:const: Cannot use lazy evaluation for const object");
  return NEWMAT::SymmetricMatrix(_iK);
} DRAVEL_CATCH("virtual NEWMAT::SymmetricMatrix DRAVEL::SqrExpKMatrix::iK() const")

NEWMAT::SymmetricMatrix SqrExpKMatrix::iK() try
{
  if (!_K_ok) throw DravelException("SqrExpKMatrix::iK: Attempting to use invalid (NPD) K-matrix");
  ensure_iK();
  return NEWMAT::SymmetricMatrix(_iK);
} DRAVEL_CATCH("NEWMAT::SymmetricMatrix DRAVEL::SqrExpKMatrix::iK()")

NEWMAT::ColumnVector SqrExpKMatrix::iKy(const NEWMAT::ColumnVector& y) const try
{
  if (static_cast<arma::uword>(y.Nrows()) != n_scans())
    throw DravelException("SqrExpKMatrix::iKy:const: Invalid size of vector y");
  if (!_K_ok) throw DravelException("SqrExpKMatrix::iKy:const: Attempting to use invalid (NPD) K-matrix");
  if (!_iK_ok) throw DravelException("SqrExpKMatrix::iKy:const: Cannot use lazy evaluation for const object");
  // The cast views the NEWMAT vector as an Armadillo matrix for the product, and the result is
  // wrapped again for the caller.
  return NEWMAT::ColumnVector(arma::mat(_iK * static_cast<const arma::mat&>(y)));
} DRAVEL_CATCH("virtual NEWMAT::ColumnVector DRAVEL::SqrExpKMatrix::iKy(const NEWMAT::ColumnVector &) const")

NEWMAT::ColumnVector SqrExpKMatrix::iKy(const NEWMAT::ColumnVector& y) try
{
  if (static_cast<arma::uword>(y.Nrows()) != n_scans())
    throw DravelException("SqrExpKMatrix::iKy: Invalid size of vector y");
  if (!_K_ok) throw DravelException("SqrExpKMatrix::iKy: Attempting to use invalid (NPD) K-matrix");
  // From here on the const overload works too, until the scans or hyperparameters change.
  ensure_iK();
  return NEWMAT::ColumnVector(arma::mat(_iK * static_cast<const arma::mat&>(y)));
} DRAVEL_CATCH("virtual NEWMAT::ColumnVector DRAVEL::SqrExpKMatrix::iKy(const NEWMAT::ColumnVector &)")

// The posterior mean weights of the noise-free signal of scan i: k(i) K^-1 given all
// scans, k(-i) K(-i)^-1 given the others. The left-out row is cached per scan; its
// flag lives in a packed bit vector, so it is tested and set under the mutex.
NEWMAT::RowVector SqrExpKMatrix::PredVec(unsigned int i, bool excl) try
{
  if (i >= n_scans()) throw DravelException("SqrExpKMatrix::PredVec: Invalid index");
  if (!_K_ok) throw DravelException("SqrExpKMatrix::PredVec: Attempting to use invalid (NPD) K-matrix");
  if (excl) {
    // The lock is held through the inversion, so two threads asking for the same scan do not both
    // calculate it; requests for other left-out rows wait meanwhile.
    std::lock_guard<std::mutex> lock(_cache_mutex);
    if (!_pv_ok[i]) {
      // The row is stored before its flag, so an exception in between leaves the scan marked as
      // not calculated.
      _pv[i] = k_row(i, true, _hpar, _dist_mat) * calculate_iK_index(i);
      _pv_ok[i] = true;
    }
    return NEWMAT::RowVector(_pv[i]);
  }
  // ensure_iK locks the same mutex, which works because the lock in the branch above ends with
  // that branch.
  ensure_iK();
  return NEWMAT::RowVector(arma::rowvec(k_row(i, false, _hpar, _dist_mat) * _iK));
} DRAVEL_CATCH("virtual NEWMAT::RowVector DRAVEL::SqrExpKMatrix::PredVec(unsigned int, bool)")

NEWMAT::RowVector SqrExpKMatrix::PredVec(unsigned int i, bool excl) const try
{
  if (i >= n_scans()) throw DravelException("SqrExpKMatrix::PredVec:const: Invalid index");
  if (!_K_ok) throw DravelException("SqrExpKMatrix::PredVec:const: Attempting to use invalid (NPD) K-matrix");
  if (excl) {
    // Reading needs the lock as well: flags share memory words, so another thread may be changing
    // this one's neighbour.
    std::lock_guard<std::mutex> lock(_cache_mutex);
    if (_pv_ok[i]) return NEWMAT::RowVector(_pv[i]);
  }
  else if (_iK_ok) return NEWMAT::RowVector(arma::rowvec(k_row(i, false, _hpar, _dist_mat) * _iK));
  // Reached when the left-out row or the inverse has not been calculated yet; the non-const
  // overload would do so.
  throw DravelException("SqrExpKMatrix::PredVec:const: Cannot use lazy evaluation for const object");
} DRAVEL_CATCH("virtual NEWMAT::RowVector DRAVEL::SqrExpKMatrix::PredVec(unsigned int, bool) const")

double SqrExpKMatrix::PredVar(unsigned int i, bool excl) try
{
  if (i >= n_scans()) throw DravelException("SqrExpKMatrix::PredVar: Invalid index");
  if (!_K_ok) throw DravelException("SqrExpKMatrix::PredVar: Attempting to use invalid (NPD) K-matrix");
  if (excl) {
    const arma::rowvec k = k_row(i, true, _hpar, _dist_mat);
    // The signal variance is the square of the first value. What the other scans explain is
    // subtracted, and the noise variance is not part of the result.
    return sqr(_hpar[0]) - arma::as_scalar(k * calculate_iK_index(i) * k.t());
  }
  // The inverse must be ready before the product below reads _iK.
  ensure_iK();
  const arma::rowvec k = k_row(i, false, _hpar, _dist_mat);
  return sqr(_hpar[0]) - arma::as_scalar(k * _iK * k.t());
} DRAVEL_CATCH("virtual double DRAVEL::SqrExpKMatrix::PredVar(unsigned int, bool)")

// log det K = 2 sum log R(i, i).
double SqrExpKMatrix::LogDet() const try
{
  if (!_K_ok) throw DravelException("SqrExpKMatrix::LogDet: Attempting to use invalid (NPD) K-matrix");
  double ld = 0.0;
  // The diagonal of a Cholesky factor is positive, so each logarithm is defined. The sum also
  // stays in range where a product over many scans might not.
  for (arma::uword i = 0; i < _cK.n_rows; i++) ld += std::log(_cK(i, i));
  return 2.0 * ld;
} DRAVEL_CATCH("virtual double DRAVEL::SqrExpKMatrix::LogDet() const")

NEWMAT::SymmetricMatrix SqrExpKMatrix::GetDeriv(unsigned int di) const try
{
  if (di >= n_par()) throw DravelException("SqrExpKMatrix::GetDeriv: Invalid hyperparameter index");
  // The derivatives need the hyperparameters and distances but not a valid K, so _K_ok is not
  // tested.
  need_hpar("GetDeriv");
  arma::mat dK(n_scans(), n_scans());
  calculate_dK_matrix(_hpar, _dist_mat, di, dK);
  return NEWMAT::SymmetricMatrix(dK);
} DRAVEL_CATCH("virtual NEWMAT::SymmetricMatrix DRAVEL::SqrExpKMatrix::GetDeriv(unsigned int) const")

void SqrExpKMatrix::GetAllDerivs(std::vector<NEWMAT::SymmetricMatrix>& derivs) const try
{
  need_hpar("GetAllDerivs");
  // A list of the wrong length is adjusted here, whereas the shell-based version throws when it is
  // too short.
  if (derivs.size() != NoOfHyperPar()) derivs.resize(NoOfHyperPar());
  const int n = static_cast<int>(n_scans());
  for (unsigned int di = 0; di < NoOfHyperPar(); di++) {
    if (derivs[di].Nrows() != n || derivs[di].Ncols() != n) derivs[di].ReSize(n);
    // The cast lets the derivative be written straight into the matrix in the list, without a
    // temporary.
    calculate_dK_matrix(_hpar, _dist_mat, di, static_cast<arma::mat&>(derivs[di]));
  }
} DRAVEL_CATCH("virtual void DRAVEL::SqrExpKMatrix::GetAllDerivs(std::vector<NEWMAT::SymmetricMatrix> &) const")

// [sd, 6, sd], sd the mean over the voxels of the sample standard deviation of
// each voxel's series.
std::vector<double> SqrExpKMatrix::GetHyperParGuess(const std::vector<NEWMAT::ColumnVector>& data) const try
{
  if (data.empty()) throw DravelException("SqrExpKMatrix::GetHyperParGuess: No data");
  double sd = 0.0;
  // The 0 selects the divisor n - 1. A series of 2, 4 and 6 has a standard deviation of 2.
  for (const NEWMAT::ColumnVector& y : data) sd += arma::stddev(arma::vectorise(static_cast<const arma::mat&>(y)), 0);
  sd /= static_cast<double>(data.size());
  // The values are used without logarithms. A mean standard deviation of 2 puts 4 + 4 = 8 on the
  // diagonal of K, and the length scale of 6 is in the unit of the repetition time.
  const std::vector<double> hpar = {sd, 6.0, sd};
  // Series that are all constant give sd = 0 and a K of zeros, which cannot be factorised, so they
  // end here.
  if (!valid_hpars(hpar)) throw DravelException("SqrExpKMatrix::GetHyperParGuess: Unable to find valid hyperparameters");
  return hpar;
} DRAVEL_CATCH("virtual std::vector<double> DRAVEL::SqrExpKMatrix::GetHyperParGuess(const std::vector<NEWMAT::ColumnVector> &) const")

arma::mat SqrExpKMatrix::make_pred_vec_matrix(bool excl) const try
{
  const arma::uword n = _K.n_rows;
  // n is unsigned, so n - 1 for no scans would wrap to a huge number; the inner test prevents
  // that.
  arma::mat pvm(n, excl ? (n ? n - 1 : 0) : n);
  // The const PredVec is chosen here, so the inverse, or with excl each left-out row, has to be
  // cached already.
  for (arma::uword i = 0; i < n; i++) pvm.row(i) = static_cast<const arma::mat&>(PredVec(static_cast<unsigned int>(i), excl));
  return pvm;
} DRAVEL_CATCH("arma::mat DRAVEL::SqrExpKMatrix::make_pred_vec_matrix(bool) const")

void SqrExpKMatrix::Print() const try
{
  // Three elements of _hpar are read below, so the length must be confirmed first.
  need_hpar("Print");
  std::cout << "_hpar = " << _hpar[0] << ", " << _hpar[1] << ", " << _hpar[2] << std::endl;
  std::cout << "_K_ok = " << _K_ok << std::endl;
  std::cout << "_iK_ok = " << _iK_ok << std::endl;
  std::cout << "NoOfScans() = " << NoOfScans() << std::endl;
} DRAVEL_CATCH("virtual void DRAVEL::SqrExpKMatrix::Print() const")

void SqrExpKMatrix::Write(const std::string& basefname) const try
{
  ORVIK::write_ascii_matrix(basefname + ".dist_mat.txt", NEWMAT::Matrix(_dist_mat));
  ORVIK::write_ascii_matrix(basefname + ".K.txt", NEWMAT::Matrix(_K));
  ORVIK::write_ascii_matrix(basefname + ".cK.txt", NEWMAT::Matrix(_cK));
  ORVIK::write_ascii_matrix(basefname + ".iK.txt", NEWMAT::Matrix(_iK));
  // Without a cached inverse this last step throws for any non-empty set of scans, when the other
  // four files are already written. Calling CalculateInvK first avoids that.
  ORVIK::write_ascii_matrix(basefname + ".pv.txt", NEWMAT::Matrix(make_pred_vec_matrix(false)));
} DRAVEL_CATCH("virtual void DRAVEL::SqrExpKMatrix::Write(const std::string &) const")

} // namespace DRAVEL
