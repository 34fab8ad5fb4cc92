// The host part of the scatter-brain predictions: each voxel column's samples, taken
// where the scans' movement put their slices, fitted by a Gaussian process over
// diffusion direction and shell after their shell's mean is taken out.
#define DRAVEL_WRAP_FILE "DravelInternalGpuUtils.cpp"
#include "cuda/DravelHip.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <vector>

#include "DravelException.h"
#include "DravelHelperClasses.h"

#include "cuda/DravelInternalGpuUtils.h"

namespace DRAVEL {

namespace {

double Spherical(double theta, double sigma2, double a)
{
  if (!(theta < a)) return 0.0;
  const double r = theta / a;
  return sigma2 * ((1.0 - 1.5 * r) + 0.5 * r * r * r);
}

// The covariances of the fit, with the arithmetic of Indicies2KMatrix (bit for bit), but
// built from what recurs: a sample is a (scan, slice) pair whose b-vector does not depend
// on the voxel column, so its covariance with every prediction direction is tabulated
// once, and the covariance between two samples seen at the same position in the column
// before is taken from that column's matrix instead of from another arc cosine.
class SampleCovariances
{
public:
  SampleCovariances(const std::vector<std::vector<NEWMAT::ColumnVector>>& bvecs,
                    const std::vector<NEWMAT::ColumnVector>& pvecs, const std::vector<unsigned int>& grpi,
                    const std::vector<double>& grpb, const std::vector<double>& hpar, size_t nscan, size_t npos)
    : _bvecs(bvecs), _pvecs(pvecs), _grpi(grpi), _nshell(grpb.size()), _first(bvecs.size() + 1, 0), _pos(npos)
  {
    for (size_t t = 0; t < bvecs.size(); t++) _first[t + 1] = _first[t] + bvecs[t].size();
    _nid = _first.back();
    _slot_of.assign(_nid, -1);
    const size_t nhpar = _nshell > 1 ? 3 + _nshell : 3;
    _ok = hpar.size() == nhpar && pvecs.size() >= nscan && grpi.size() >= nscan;
    for (size_t s = 0; _ok && s < nscan; s++) _ok = pvecs[s].Nrows() == 3 && (_nshell <= 1 || grpi[s] < _nshell);
    if (!_ok) return;
    _nscan = nscan;
    std::vector<double> thpar(hpar.size());
    for (size_t h = 0; h < hpar.size(); h++) thpar[h] = std::exp(hpar[h]);
    _sigma2 = thpar[0];
    _a = thpar[1];
    std::vector<double> log_grpb(_nshell);
    for (size_t g = 0; g < _nshell; g++) log_grpb[g] = std::log(grpb[g]);
    // The shell term depends only on the pair of shells.
    _shell.assign(_nshell * _nshell, 1.0);
    _shell_applies.assign(_nshell * _nshell, 0);
    if (_nshell > 1) {
      const double l = thpar[2];
      for (size_t g1 = 0; g1 < _nshell; g1++)
        for (size_t g2 = 0; g2 < _nshell; g2++) {
          const double d = log_grpb[g1] - log_grpb[g2];
          _shell[g1 * _nshell + g2] = std::exp(-d * d / (2.0 * l * l));
          _shell_applies[g1 * _nshell + g2] = d != 0.0;
        }
    }
    const size_t base = _nshell > 1 ? 3 : 2;
    _noise.assign(thpar.begin() + static_cast<std::ptrdiff_t>(base), thpar.end());
    _valid.assign(_nid, 0);
    _gid.assign(_nid, 0);
    _bv.assign(_nid, nullptr);
    for (size_t t = 0; t < bvecs.size() && t < grpi.size(); t++)
      for (size_t k = 0; k < bvecs[t].size(); k++) {
        _valid[_first[t] + k] = grpi[t] < _nshell && bvecs[t][k].Nrows() == 3;
        _gid[_first[t] + k] = grpi[t];
        _bv[_first[t] + k] = &bvecs[t][k];
      }
  }

  // True when every sample names a b-vector and a shell and the hyperparameters fit.
  bool Fits(const std::vector<std::pair<int, int>>& indx, unsigned int nval)
  {
    if (!_ok || indx.size() < nval) return false;
    _ids.resize(nval);
    for (unsigned int r = 0; r < nval; r++) {
      const int t = indx[r].first, k = indx[r].second;
      if (t < 0 || k < 0 || size_t(t) >= _bvecs.size() || size_t(k) >= _bvecs[t].size()) return false;
      _ids[r] = _first[t] + size_t(k);
      if (!_valid[_ids[r]]) return false;
    }
    return true;
  }

  // The weighted covariance matrix with noise at position p of the samples last passed to Fits.
  const arma::mat& KMatrix(unsigned int p, const std::vector<double>& sw, unsigned int nval)
  {
    Position& pos = _pos[p];
    for (size_t r = 0; r < pos.ids.size(); r++) _slot_of[pos.ids[r]] = static_cast<int64_t>(r);
    _slot.resize(nval);
    for (unsigned int r = 0; r < nval; r++) _slot[r] = _slot_of[_ids[r]];
    for (size_t r = 0; r < pos.ids.size(); r++) _slot_of[pos.ids[r]] = -1;
    // Both matrices are filled column by column in their upper triangle, so that every
    // loop runs along memory, and then mirrored.
    _B.set_size(nval, nval);
    const double diag = Spherical(0.0, _sigma2, _a);
    const arma::uword on = pos.B.n_rows, nn = nval;
    const double* ob = pos.B.memptr();
    double* nb = _B.memptr();
    for (unsigned int c = 0; c < nval; c++) {
      const int64_t sc = _slot[c];
      double* col = nb + c * nn;
      if (sc < 0) {
        for (unsigned int r = 0; r < c; r++) col[r] = pair(_ids[c], _ids[r]);
      }
      else {
        const double* ocol = ob + static_cast<arma::uword>(sc) * on;
        for (unsigned int r = 0; r < c; r++) {
          const int64_t sr = _slot[r];
          col[r] = sr >= 0 ? ocol[sr] : pair(_ids[c], _ids[r]);
        }
      }
      col[c] = diag;
    }
    mirror_upper(nb, nval);
    _K.set_size(nval, nval);
    double* kk = _K.memptr();
    for (unsigned int c = 0; c < nval; c++) {
      const double* col = nb + c * nn;
      double* kc = kk + c * nn;
      for (unsigned int r = 0; r <= c; r++) kc[r] = sw[c] * sw[r] * col[r];
    }
    mirror_upper(kk, nval);
    // The noise is added after the weighting: it is not weighted.
    for (unsigned int r = 0; r < nval; r++) _K(r, r) += _noise[_gid[_ids[r]]];
    pos.ids.assign(_ids.begin(), _ids.end());
    pos.B.swap(_B);
    return _K;
  }

  // The weighted covariances of every prediction direction (rows) with the samples last
  // passed to Fits (columns).
  const arma::mat& kVectors(const std::vector<double>& sw, unsigned int nval)
  {
    if (_pred.empty()) make_prediction_table();
    _kv.set_size(_nscan, nval);
    for (unsigned int r = 0; r < nval; r++) {
      const double* pr = _pred.data() + _ids[r] * _nscan;
      double* out = _kv.colptr(r);
      // The weights are positive and finite: a zero stays the zero it was.
      for (size_t s = 0; s < _nscan; s++) out[s] = pr[s] * sw[r];
    }
    return _kv;
  }

private:
  struct Position
  {
    std::vector<size_t> ids;
    arma::mat B;
  };
  const std::vector<std::vector<NEWMAT::ColumnVector>>& _bvecs;

  // The lower triangle of an n x n column-major matrix from its upper one, in tiles.
  static void mirror_upper(double* m, unsigned int n)
  {
    constexpr unsigned int tile = 32;
    for (unsigned int c0 = 0; c0 < n; c0 += tile)
      for (unsigned int r0 = c0; r0 < n; r0 += tile) {
        const unsigned int c1 = std::min(n, c0 + tile), r1 = std::min(n, r0 + tile);
        for (unsigned int c = c0; c < c1; c++)
          for (unsigned int r = std::max(r0, c + 1); r < r1; r++) m[r + size_t(c) * n] = m[c + size_t(r) * n];
      }
  }
  const std::vector<NEWMAT::ColumnVector>& _pvecs;
  const std::vector<unsigned int>& _grpi;
  size_t _nshell;
  std::vector<size_t> _first;
  size_t _nid = 0, _nscan = 0;
  bool _ok = false;
  double _sigma2 = 0.0, _a = 0.0;
  std::vector<double> _shell, _noise;
  std::vector<char> _shell_applies, _valid;
  std::vector<unsigned int> _gid;
  std::vector<const NEWMAT::ColumnVector*> _bv;
  std::vector<Position> _pos;
  std::vector<int64_t> _slot_of, _slot;
  std::vector<size_t> _ids;
  std::vector<double> _pred;
  arma::mat _B, _K;
  arma::mat _kv;

  // Spherical covariance of the angle (b and -b are the same direction) times the shell term.
  double pair(size_t id1, size_t id2) const
  {
    double v = Spherical(std::acos(std::min(1.0, std::fabs(NEWMAT::DotProduct(*_bv[id1], *_bv[id2])))), _sigma2, _a);
    if (_nshell > 1 && v != 0.0) {
      const size_t gg = _gid[id1] * _nshell + _gid[id2];
      if (_shell_applies[gg]) v *= _shell[gg];
    }
    return v;
  }

  void make_prediction_table()
  {
    _pred.assign(_nscan * _nid, 0.0);
    for (size_t t = 0; t < _bvecs.size() && t < _grpi.size(); t++)
      for (size_t k = 0; k < _bvecs[t].size(); k++) {
        const size_t id = _first[t] + k;
        if (!_valid[id]) continue;
        for (size_t s = 0; s < _nscan; s++) {
          double kn =
            Spherical(std::acos(std::min(1.0, std::fabs(NEWMAT::DotProduct(_pvecs[s], _bvecs[t][k])))), _sigma2, _a);
          if (kn != 0.0 && _nshell > 1 && _gid[id] != _grpi[s]) kn *= _shell[_gid[id] * _nshell + _grpi[s]];
          _pred[id * _nscan + s] = kn;
        }
      }
  }
};

// One position the plain way, for inputs the tables do not cover and matrices that are
// not positive definite.
void fit_position_directly(const std::vector<std::vector<NEWMAT::ColumnVector>>& bvecs,
                           const std::vector<NEWMAT::ColumnVector>& pvecs, const std::vector<unsigned int>& grpi,
                           const std::vector<double>& grpb, const std::vector<unsigned int>& dwi2global,
                           const std::vector<double>& hypar, const std::vector<std::pair<int, int>>& indx,
                           const std::vector<double>& sw, const NEWMAT::ColumnVector& y, unsigned int nval, int64_t i,
                           int64_t j, int64_t k, int64_t n, PELVAR::volume<float>& pred)
{
  const Indicies2KMatrix K(bvecs, grpi, grpb, indx, sw, nval, hypar);
  arma::mat R;
  arma::colvec w;
  const arma::mat& Km = K.GetKMatrix();
  if (arma::chol(R, Km)) {
    const arma::colvec v = arma::solve(arma::trimatl(R.t()), static_cast<const arma::colvec&>(y));
    w = arma::solve(arma::trimatu(R), v);
  }
  else {
    w = static_cast<const arma::colvec&>(NEWMAT::ColumnVector(K.GetKMatrix().i() * y));
  }
  for (int64_t s = 0; s < n; s++) {
    const size_t ss = static_cast<size_t>(s);
    const NEWMAT::RowVector kv = K.GetkVector(pvecs[ss], grpi[ss]);
    pred(i, j, k, dwi2global[ss]) = static_cast<float>(arma::dot(static_cast<const arma::rowvec&>(kv), w));
  }
}

} // namespace

void DravelInternalGpuUtils::scatter_brain_fit(const std::vector<std::vector<NEWMAT::ColumnVector>>& bvecs,
                                               const std::vector<NEWMAT::ColumnVector>& pvecs,
                                               const std::vector<unsigned int>& grpi,
                                               const std::vector<double>& grpb,
                                               const std::vector<unsigned int>& dwi2global,
                                               const std::vector<double>& hypar, bool very_verbose,
                                               PELVAR::volume<float>& stacks, PELVAR::volume<float>& masks,
                                               const PELVAR::volume<float>& zcoords,
                                               PELVAR::volume<float>& shellmeans,
                                               const PELVAR::volume<float>& shellcount,
                                               PELVAR::volume<float>& pred) try
{
  const int64_t xs = stacks.xsize(), ys = stacks.ysize(), zs = stacks.zsize(), n = stacks.tsize();
  const int64_t nshell = shellmeans.tsize();
  // Shell means where anything was counted.
  for (int64_t g = 0; g < nshell; g++)
    for (int64_t k = 0; k < zs; k++)
      for (int64_t j = 0; j < ys; j++)
        for (int64_t i = 0; i < xs; i++) {
          const float c = shellcount(i, j, k, g);
          shellmeans(i, j, k, g) = c > 0.0f ? shellmeans(i, j, k, g) / c : 0.0f;
        }
  // Every sample loses its shell's mean at its own z; a sample without a mean on both
  // neighbouring planes, or at or beyond the end planes, drops out.
  for (int64_t s = 0; s < n; s++)
    for (int64_t k = 0; k < zs; k++)
      for (int64_t j = 0; j < ys; j++)
        for (int64_t i = 0; i < xs; i++) {
          const float z = zcoords(i, j, k, s);
          bool keep = false;
          if (z > 0.0f && z < static_cast<float>(zs - 1) && masks(i, j, k, s) != 0.0f) {
            const int64_t g = static_cast<int64_t>(grpi[static_cast<size_t>(s)]);
            const double fz = std::floor(static_cast<double>(z));
            const double m1 = shellmeans(i, j, static_cast<int64_t>(fz), g);
            const double m2 = shellmeans(i, j, static_cast<int64_t>(std::ceil(static_cast<double>(z))), g);
            if (m1 != 0.0 && m2 != 0.0) {
              const double f = static_cast<double>(z) - fz;
              stacks(i, j, k, s) -= static_cast<float>(m1 * (1.0 - f) + m2 * f);
              keep = true;
            }
          }
          if (!keep) {
            stacks(i, j, k, s) = 0.0f;
            masks(i, j, k, s) = 0.0f;
          }
        }

  Stacks2YVecsAndWgts s2y(static_cast<unsigned int>(zs), static_cast<unsigned int>(n));
  SampleCovariances cov(bvecs, pvecs, grpi, grpb, hypar, static_cast<size_t>(n), static_cast<size_t>(zs));
  // Kept from one position to the next so that their storage is not allocated anew.
  arma::mat R, Rt;
  arma::colvec yv, v, w, pv;
  if (very_verbose) std::cout << "DravelInternalGpuUtils::make_scatter_brain_predictions: " << std::flush;
  for (int64_t j = 0; j < ys; j++) {
    if (very_verbose) std::cout << "* " << std::flush;
    for (int64_t i = 0; i < xs; i++) {
      s2y.MakeVectors(stacks, masks, zcoords, static_cast<unsigned int>(i), static_cast<unsigned int>(j));
      for (unsigned int k = 0; k < s2y.NVox(); k++) {
        const unsigned int nval = s2y.NVal(k);
        if (nval <= 20) {
          // Too few samples for a fit: the shell mean alone, added below.
          for (int64_t s = 0; s < n; s++) pred(i, j, k, dwi2global[static_cast<size_t>(s)]) = 0.0f;
          continue;
        }
        const std::vector<double> sw = s2y.StdSqrtWgt(k);
        const NEWMAT::ColumnVector y = s2y.SqrtWgtYVec(k);
        if (!cov.Fits(s2y.Indx(k), nval)) {
          // Something does not fit the model's sizes: the plain construction says what.
          fit_position_directly(bvecs, pvecs, grpi, grpb, dwi2global, hypar, s2y.Indx(k), sw, y, nval, i, j, k, n,
                                pred);
          continue;
        }
        const arma::mat& Km = cov.KMatrix(k, sw, nval);
        // K is a covariance: solve K w = y by its Cholesky factor; a matrix that is not
        // positive definite goes through the general inverse, which fails if singular.
        if (arma::chol(R, Km)) {
          // The factor has a positive diagonal: no condition estimate is needed.
          Rt = R.t();
          yv = static_cast<const arma::colvec&>(y);
          v = arma::solve(arma::trimatl(Rt), yv, arma::solve_opts::fast);
          w = arma::solve(arma::trimatu(R), v, arma::solve_opts::fast);
        }
        else {
          fit_position_directly(bvecs, pvecs, grpi, grpb, dwi2global, hypar, s2y.Indx(k), sw, y, nval, i, j, k, n,
                                pred);
          continue;
        }
        const arma::mat& kv = cov.kVectors(sw, nval);
        // Every scan's prediction at once (one matrix-vector product, not a copied row each).
        pv = kv * w;
        for (int64_t s = 0; s < n; s++)
          pred(i, j, k, dwi2global[static_cast<size_t>(s)]) = static_cast<float>(pv(static_cast<arma::uword>(s)));
      }
    }
  }
  if (very_verbose) std::cout << std::endl;
  for (int64_t s = 0; s < n; s++) {
    const size_t ss = static_cast<size_t>(s);
    const int64_t g = static_cast<int64_t>(grpi[ss]), t = static_cast<int64_t>(dwi2global[ss]);
    for (int64_t k = 0; k < zs; k++)
      for (int64_t j = 0; j < ys; j++)
        for (int64_t i = 0; i < xs; i++) pred(i, j, k, t) += shellmeans(i, j, k, g);
  }
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::scatter_brain_fit(const std::vector<std::vector<NEWMAT::ColumnVector>> &, const std::vector<NEWMAT::ColumnVector> &, const std::vector<unsigned int> &, const std::vector<double> &, const std::vector<unsigned int> &, const std::vector<double> &, bool, PELVAR::volume<float> &, PELVAR::volume<float> &, const PELVAR::volume<float> &, PELVAR::volume<float> &, const PELVAR::volume<float> &, PELVAR::volume<float> &)")

} // namespace DRAVEL
