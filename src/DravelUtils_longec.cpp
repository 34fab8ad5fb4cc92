// The long time-constant EC update: scan-space derivatives of every scan's prediction
// with respect to the long-EC model's parameters, the normal equations per scan, and the
// Levenberg-damped step per scan (individual models) or for all scans (joint models).
#define DRAVEL_WRAP_FILE "DravelUtils.cpp"
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <armadillo>

#include "DravelUtils.h"
#include "DravelUtils_sums.h"
#include "ECScanClasses.h"
#include "LongECModels.h"
#include "plimo/warpfns.h"
#include "utils/threads.h"

namespace DRAVEL {

namespace {

using Vol = PELVAR::volume<float>;
using SuscPtr = std::shared_ptr<const Vol>;

Vol zeros_like(const Vol& ref)
{
  Vol z(ref);
  z = 0.0f;
  return z;
}

using dravel_utils_sums::masked_sum_of_squares;

// Normal equations with a non-finite element (NaN derivatives, say) give no step: a
// vector of NaN, which the caller rejects without applying it, where the solver would
// throw and end the whole update.
arma::colvec damped_step(const arma::mat& XtX, const arma::colvec& Xty, double lambda)
{
  const arma::mat A = XtX + lambda * arma::eye(XtX.n_rows, XtX.n_cols);
  arma::colvec u;
  if (!A.is_finite() || !Xty.is_finite() || !arma::solve(u, A, Xty, arma::solve_opts::likely_sympd))
    return arma::colvec(Xty.n_elem, arma::fill::value(std::numeric_limits<double>::quiet_NaN()));
  return -u;
}

bool is_rejected(double new_mss, double old_mss) { return std::isnan(new_mss) || new_mss >= old_mss; }

// Splits scans [0, n) into nthr contiguous ranges, the last on the calling thread.
template <class F> void on_scan_ranges(unsigned int n, unsigned int nthr, F&& f)
{
  const std::vector<unsigned int> b = DravelUtils::ScansPerThread(n, nthr);
  Utilities::run_on_ranges(b, nthr - 1, [&f](unsigned int first, unsigned int last, unsigned int) { f(first, last); });
}

// The derivatives with a whole field pipeline and coordinate transform per parameter:
// for phase encoding along z, where the inversion's lines cross the slices.
Vol derivatives_from_whole_fields(const Vol& pred, const ECScan& scan, unsigned int scindx, const LongECModel& model,
                                  const SuscPtr& susc)
{
  Vol skrutt = zeros_like(pred);
  Vol jac0 = zeros_like(pred);
  Vol grad;
  const Vol base = DravelUtils::transform_model_to_scan_space(pred, scan, susc, true, skrutt, &jac0, &grad);
  const ImageCoordinates c0 =
    DravelUtils::transform_coordinates_from_model_to_scan_space(pred, scan, susc, nullptr, nullptr);
  ECScan sc(scan);
  const int P = model.NDerivs();
  Vol derivs(base.xsize(), base.ysize(), base.zsize(), P);
  PELVAR::copybasicproperties(base, derivs);
  const int64_t nv = base.nvoxels();
  Vol jac1 = zeros_like(pred);
  for (int k = 0; k < P; k++) {
    const unsigned int uk = static_cast<unsigned int>(k);
    const double p = model.GetDerivParam(sc, uk, scindx);
    const double h = model.GetDerivScale(uk);
    model.SetDerivParam(sc, uk, scindx, p + h);
    const ImageCoordinates c1 =
      DravelUtils::transform_coordinates_from_model_to_scan_space(pred, sc, susc, nullptr, &jac1);
    const Vol shift = (c1 - c0) * grad;
    const float hf = static_cast<float>(h);
    const float* sp = shift.fbegin();
    const float* bp = base.fbegin();
    const float* j0 = jac0.fbegin();
    const float* j1 = jac1.fbegin();
    float* dp = derivs.nsfbegin() + static_cast<int64_t>(k) * nv;
    for (int64_t v = 0; v < nv; v++) {
      dp[v] = sp[v] / hf;
      dp[v] += (bp[v] * (j1[v] - j0[v])) / hf;
    }
    model.SetDerivParam(sc, uk, scindx, p);
  }
  return derivs;
}

// The model-to-scan field of one scan kept in the stages a change of its long-EC weights
// passes through: the EC field mixed per group, plus the moved susceptibility field, in
// voxels along the phase-encode axis; its inverse line by line; the inverse's Jacobian;
// the inverse in mm; the model-space sampling points. A weight of one group changes the
// mixed field in that group's slices only, the lines of the inverse lie within slices
// (phase encoding along x or y), the Jacobian of a slice reads that slice alone but near
// the ends of z, and a sampling point reads the field at its own voxel. A perturbed weight
// is therefore redone only in the slices it reaches, through the same operations as the
// scan's own model-to-scan field, so every value is the same bits as a whole-field pass.
// A derivative image and, per volume, the z slices where it may hold other bits than
// +0; every voxel outside them is +0.
struct DerivativeImage
{
  Vol vols;
  std::vector<std::vector<char>> support;
};

class LongECFields
{
public:
  // Phase encoding along exactly one of x and y.
  static bool Applies(const ECScan& scan)
  {
    const NEWMAT::ColumnVector pe = scan.GetAcqPara().PhaseEncodeVector();
    int n = 0;
    for (int c = 1; c <= 3; c++) n += pe(c) != 0.0;
    return n == 1 && pe(3) == 0.0;
  }

  LongECFields(const Vol& pred, const ECScan& scan, const SuscPtr& susc)
  {
    const Vol& ima = scan.GetIma();
    _nxy = ima.xsize() * ima.ysize();
    _nz = ima.zsize();
    const AcqPara acqp = scan.GetAcqPara();
    const NEWMAT::ColumnVector pe = acqp.PhaseEncodeVector();
    _a = pe(1) != 0.0 ? 0u : 1u;
    _sv = static_cast<float>(pe(static_cast<int>(_a) + 1) * acqp.ReadOutTime());
    scan.UnmixedECFields(_own, _prev);
    _ec0 = scan.ECField();
    // The moved susceptibility field and its validity, as the scan's own field has them.
    PELVAR::volume<char> mask(ima.xsize(), ima.ysize(), ima.zsize(), Utilities::NoOfThreads(0));
    PELVAR::copybasicproperties(ima, mask);
    mask = static_cast<char>(1);
    _has_susc = static_cast<bool>(susc);
    if (susc) {
      _msusc = Vol(*susc, PELVAR::fullcopy);
      _msusc = 0.0f;
      if (scan.IsSliceToVol()) {
        const MultiBandGroups& mbg = scan.GetMBG();
        for (unsigned int tp = 0; tp < mbg.NGroups(); tp++)
          PELVAR::affine_transform(*susc, scan.ForwardMovementMatrix(tp), mbg.SlicesAtTimePoint(tp), _msusc, mask,
                                   Utilities::NoOfThreads(0));
      }
      else {
        PELVAR::affine_transform(*susc, scan.ForwardMovementMatrix(), _msusc, mask, Utilities::NoOfThreads(0));
      }
    }
    _inmask = DravelUtils::ConvertMaskToFloat(mask);
    _dv0 = _ec0;
    set_voxel_field(_ec0, _dv0, nullptr);
    _omask0 = zeros_like(pred);
    _omask0 = 1.0f;
    _id0 = FieldUtils::Invert1DDisplacementField(_dv0, acqp, _inmask, _omask0);
    _jac0 = FieldUtils::GetJacobianFrom1DField(_id0, _a);
    // The three-component field in mm with the properties the field in Hz carries.
    Vol id3(_ec0.xsize(), _ec0.ysize(), _ec0.zsize(), 3);
    PELVAR::copybasicproperties(_ec0, id3);
    std::copy(_id0.fbegin(), _id0.fbegin() + _id0.nvoxels(), id3.nsfbegin() + _a * id3.nvoxels());
    _d0 = FieldUtils::Voxel2MMDisplacements(id3);
    _dim = _a == 0 ? _ec0.xdim() : _ec0.ydim();
    _c0 = std::make_unique<ImageCoordinates>(static_cast<unsigned int>(pred.xsize()),
                                             static_cast<unsigned int>(pred.ysize()),
                                             static_cast<unsigned int>(pred.zsize()));
    coordinates(pred, scan, _d0, nullptr, *_c0);
  }

  // The model-to-scan displacement (mm), its Jacobian and the valid-inverse mask at the
  // scan's own weights.
  const Vol& Field() const { return _d0; }
  const Vol& Jacobian() const { return _jac0; }
  const Vol& InverseMask() const { return _omask0; }

  // The derivative image of the scan's prediction pred (model space) into out, whose
  // volumes are reused when they have the size (only the slices they held are cleared).
  void Derivatives(const Vol& pred, const ECScan& scan, unsigned int scindx, const LongECModel& model,
                   DerivativeImage& out) const
  {
    Vol skrutt = zeros_like(pred);
    skrutt = 1.0f;
    Vol grad;
    const Vol base = DravelUtils::warp_into_scan_space(pred, scan, _d0, skrutt, &_jac0, &grad);
    const int P = model.NDerivs();
    prepare(out, base, P);
    const int64_t nv = base.nvoxels();
    const float* g[3] = {grad.fbegin(0), grad.fbegin(1), grad.fbegin(2)};
    const float* bp = base.fbegin();
    const float* j0 = _jac0.fbegin();
    const float* c0[3] = {_c0->xbegin(), _c0->ybegin(), _c0->zbegin()};
    // Working copies, put back to the scan's own values after each parameter.
    Vol ec = _ec0, dv = _dv0, id = _id0, jac = _jac0, d = _d0, om = _omask0;
    ImageCoordinates c(*_c0);
    const float* c1[3] = {c.xbegin(), c.ybegin(), c.zbegin()};
    float* cw[3] = {&c.x(0), &c.y(0), &c.z(0)};
    const float* j1 = jac.fbegin();
    // The derivative where nothing moved is 0 but for the signs of the zeros and for
    // non-finite coordinates or gradients, which the whole-field form carries through:
    // the voxels where it is not +0, per step size.
    float unmoved_h = 0.0f;
    bool have_unmoved = false;
    std::vector<int64_t> unmoved_at;
    std::vector<float> unmoved_val;
    // A step that makes the scan's weights mix (or stop mixing) changes how ECField forms
    // every group, also those whose weights it leaves: their field at the other rule,
    // kept per group as first formed.
    const unsigned int ng = scan.GetMBG().NGroups();
    Vol other;
    std::vector<char> other_ready(ng, 0), other_differs(static_cast<size_t>(_nz), 0);
    const size_t nz = static_cast<size_t>(_nz);
    std::vector<char> ec_dirty(nz), zf(nz), zd(nz), zj(nz);
    ECScan sc(scan);
    for (int k = 0; k < P; k++) {
      const unsigned int uk = static_cast<unsigned int>(k);
      const double p = model.GetDerivParam(sc, uk, scindx);
      const double h = model.GetDerivScale(uk);
      model.SetDerivParam(sc, uk, scindx, p + h);
      const float hf = static_cast<float>(h);
      float* dp = out.vols.nsfbegin() + static_cast<int64_t>(k) * nv;
      std::vector<char>& support = out.support[static_cast<size_t>(k)];
      if (!have_unmoved || !same_bits(&hf, &unmoved_h, 1)) {
        unmoved_at.clear();
        unmoved_val.clear();
        const float zero = 0.0f;
        for (int64_t v = 0; v < nv; v++) {
          const float dx = c0[0][v] - c0[0][v], dy = c0[1][v] - c0[1][v], dz = c0[2][v] - c0[2][v];
          float u = (dx * g[0][v] + dy * g[1][v] + dz * g[2][v]) / hf;
          u += (bp[v] * (j0[v] - j0[v])) / hf;
          if (!same_bits(&u, &zero, 1)) {
            unmoved_at.push_back(v);
            unmoved_val.push_back(u);
          }
        }
        unmoved_h = hf;
        have_unmoved = true;
      }
      for (size_t q = 0; q < unmoved_at.size(); q++) {
        dp[unmoved_at[q]] = unmoved_val[q];
        support[static_cast<size_t>(unmoved_at[q] / _nxy)] = 1;
      }
      // The slices whose mixed EC field changed, then those whose field in voxels did.
      std::fill(ec_dirty.begin(), ec_dirty.end(), 0);
      const bool flipped = sc.MixesECFields() != scan.MixesECFields();
      for (unsigned int t = 0; t < ng; t++) {
        const std::vector<unsigned int>& sl = sc.GetMBG().SlicesAtTimePoint(t);
        const bool moved = !same_bits(&sc.GetWeightsForPrevious()(t), &scan.GetWeightsForPrevious()(t), 1) ||
                           !same_bits(&sc.GetWeightsForCurrent()(t), &scan.GetWeightsForCurrent()(t), 1);
        if (moved) {
          sc.MixECFieldsInGroup(_own, _prev, t, ec);
          for (unsigned int z : sl) ec_dirty[z] = 1;
        }
        else if (flipped) {
          if (!other_ready[t]) {
            if (other.nvoxels() == 0) other = _ec0;
            sc.MixECFieldsInGroup(_own, _prev, t, other);
            for (unsigned int z : sl) other_differs[z] = !same_bits(slice(other, z), slice(_ec0, z), _nxy);
            other_ready[t] = 1;
          }
          for (unsigned int z : sl)
            if (other_differs[z]) {
              std::copy(slice(other, z), slice(other, z) + _nxy, ec.nsfbegin() + z * _nxy);
              ec_dirty[z] = 1;
            }
        }
      }
      set_voxel_field(ec, dv, &ec_dirty);
      for (size_t z = 0; z < nz; z++)
        zf[z] = ec_dirty[z] && !same_bits(slice(dv, z), slice(_dv0, z), _nxy);
      std::fill(zd.begin(), zd.end(), 0);
      std::fill(zj.begin(), zj.end(), 0);
      if (any(zf)) {
        FieldUtils::Invert1DDisplacementFieldInSlices(dv, sc.GetAcqPara(), _inmask, om, zf, id);
        for (size_t z = 0; z < nz; z++) zd[z] = zf[z] && !same_bits(slice(id, z), slice(_id0, z), _nxy);
      }
      if (any(zd)) {
        zj = FieldUtils::JacobianSlicesReading(_nz, zd);
        FieldUtils::GetJacobianFrom1DFieldInSlices(id, _a, zj, jac);
        // The field in mm and the sampling points where the inverse moved.
        float* da = d.nsfbegin() + _a * nv;
        const float* ia = id.fbegin();
        for (size_t z = 0; z < nz; z++)
          if (zd[z])
            for (int64_t v = static_cast<int64_t>(z) * _nxy; v < static_cast<int64_t>(z + 1) * _nxy; v++)
              da[v] = ia[v] * _dim;
        coordinates(pred, sc, d, &zd, c);
        for (size_t z = 0; z < nz; z++) {
          if (!zd[z] && !zj[z]) continue;
          support[z] = 1;
          for (int64_t v = static_cast<int64_t>(z) * _nxy; v < static_cast<int64_t>(z + 1) * _nxy; v++) {
            const float dx = c1[0][v] - c0[0][v], dy = c1[1][v] - c0[1][v], dz = c1[2][v] - c0[2][v];
            dp[v] = (dx * g[0][v] + dy * g[1][v] + dz * g[2][v]) / hf;
            dp[v] += (bp[v] * (j1[v] - j0[v])) / hf;
          }
        }
      }
      // Back to the scan's own values where later parameters read outside what they
      // redo: the inverse (the Jacobian's face rows read many slices) and the sampling
      // points (read wherever the Jacobian changed). The mixed field, the field in
      // voxels and in mm and the Jacobian are read only where just redone.
      for (size_t z = 0; z < nz; z++) {
        if (zf[z]) restore_slice(id, _id0, z);
        if (zd[z]) {
          const int64_t v0 = static_cast<int64_t>(z) * _nxy;
          for (int r = 0; r < 3; r++) std::copy(c0[r] + v0, c0[r] + v0 + _nxy, cw[r] + v0);
        }
      }
      model.SetDerivParam(sc, uk, scindx, p);
    }
  }

private:
  template <class T> static bool same_bits(const T* a, const T* b, int64_t n)
  {
    return std::memcmp(a, b, static_cast<size_t>(n) * sizeof(T)) == 0;
  }
  static bool any(const std::vector<char>& f)
  {
    return std::find(f.begin(), f.end(), 1) != f.end();
  }
  const float* slice(const Vol& v, size_t z) const { return v.fbegin() + static_cast<int64_t>(z) * _nxy; }
  void restore_slice(Vol& w, const Vol& own, size_t z) const
  {
    std::copy(slice(own, z), slice(own, z) + _nxy, w.nsfbegin() + static_cast<int64_t>(z) * _nxy);
  }
  // out sized for P volumes of base's grid, every voxel +0, with base's properties.
  void prepare(DerivativeImage& out, const Vol& base, int P) const
  {
    Vol& v = out.vols;
    if (v.xsize() == base.xsize() && v.ysize() == base.ysize() && v.zsize() == base.zsize() && v.tsize() == P &&
        out.support.size() == static_cast<size_t>(P)) {
      for (int k = 0; k < P; k++) {
        float* vk = v.nsfbegin() + static_cast<int64_t>(k) * v.nvoxels();
        for (size_t z = 0; z < out.support[static_cast<size_t>(k)].size(); z++)
          if (out.support[static_cast<size_t>(k)][z])
            std::fill(vk + static_cast<int64_t>(z) * _nxy, vk + static_cast<int64_t>(z + 1) * _nxy, 0.0f);
      }
    }
    else {
      v.reinitialize(base.xsize(), base.ysize(), base.zsize(), P);
    }
    out.support.assign(static_cast<size_t>(P), std::vector<char>(static_cast<size_t>(_nz), 0));
    PELVAR::copybasicproperties(base, v);
  }
  // dv = the mixed EC field plus the moved susceptibility field, in voxels along the
  // phase-encode axis (the sum in float, then the scaling, as the whole field has it),
  // in the flagged slices or everywhere.
  void set_voxel_field(const Vol& ec, Vol& dv, const std::vector<char>* zsel) const
  {
    const float* e = ec.fbegin();
    const float* ms = _has_susc ? _msusc.fbegin() : nullptr;
    float* o = dv.nsfbegin();
    for (int64_t z = 0; z < _nz; z++) {
      if (zsel && !(*zsel)[static_cast<size_t>(z)]) continue;
      for (int64_t v = z * _nxy; v < (z + 1) * _nxy; v++) {
        const float t = ms ? static_cast<float>(e[v] + ms[v]) : e[v];
        o[v] = _sv * t;
      }
    }
  }
  // The model-space sampling points of the flagged (or all) slices through the field d.
  void coordinates(const Vol& pred, const ECScan& scan, const Vol& d, const std::vector<char>* zsel,
                   ImageCoordinates& c) const
  {
    auto flagged = [&](const std::vector<unsigned int>& from) {
      std::vector<unsigned int> out;
      for (unsigned int z : from)
        if ((*zsel)[z]) out.push_back(z);
      return out;
    };
    if (scan.IsSliceToVol()) {
      const MultiBandGroups& mbg = scan.GetMBG();
      for (unsigned int tp = 0; tp < mbg.NGroups(); tp++) {
        const std::vector<unsigned int>& sl = mbg.SlicesAtTimePoint(tp);
        const std::vector<unsigned int> use = zsel ? flagged(sl) : sl;
        if (!use.empty()) DravelUtils::transform_coordinates(pred, d, scan.ForwardMovementMatrix(tp), use, c, nullptr);
      }
      return;
    }
    if (!zsel) {
      DravelUtils::transform_coordinates(pred, d, scan.ForwardMovementMatrix(), std::vector<unsigned int>(), c, nullptr);
      return;
    }
    std::vector<unsigned int> all(static_cast<size_t>(_nz));
    for (int64_t z = 0; z < _nz; z++) all[static_cast<size_t>(z)] = static_cast<unsigned int>(z);
    const std::vector<unsigned int> use = flagged(all);
    if (!use.empty()) DravelUtils::transform_coordinates(pred, d, scan.ForwardMovementMatrix(), use, c, nullptr);
  }

  int64_t _nxy = 0, _nz = 0;
  unsigned int _a = 0;
  float _sv = 0.0f, _dim = 1.0f;
  bool _has_susc = false;
  Vol _own, _prev, _ec0, _msusc, _inmask, _dv0, _omask0, _id0, _jac0, _d0;
  std::unique_ptr<ImageCoordinates> _c0;
};

// Whether every value of the derivative image is finite (outside the support all are +0).
bool finite_image(const DerivativeImage& di)
{
  const int64_t nv = di.vols.nvoxels(), nxy = di.vols.xsize() * di.vols.ysize();
  for (size_t k = 0; k < di.support.size(); k++) {
    const float* x = di.vols.fbegin(static_cast<int64_t>(k));
    for (size_t z = 0; z < di.support[k].size(); z++) {
      if (!di.support[k][z]) continue;
      for (int64_t v = static_cast<int64_t>(z) * nxy; v < static_cast<int64_t>(z + 1) * nxy && v < nv; v++)
        if (!std::isfinite(x[v])) return false;
    }
  }
  return true;
}

// X'X of the derivative image within the mask, make_XtX's sums bit for bit: each
// element's float products, widened to double and added in voxel order, where a pair's
// walk skips the slices in which one of its volumes is +0. With every value finite a
// skipped product is a zero, and a sum that starts at +0 never becomes -0, so adding it
// would change nothing. Within a slice the masked voxels are gathered in blocks, one row
// of the slice's non-zero volumes per voxel, four sums of a row at a time as make_XtX
// takes them.
arma::mat normal_matrix(const DerivativeImage& di, const Vol& mask)
{
  if (!finite_image(di)) return static_cast<const arma::mat&>(DravelUtils::make_XtX(di.vols, mask));
  const int64_t n = di.vols.tsize(), nxy = mask.xsize() * mask.ysize(), nz = mask.zsize();
  std::vector<double> acc(static_cast<size_t>(n * n), 0.0);
  const float* m = mask.fbegin();
  const int64_t blk = 128;
  std::vector<int64_t> vols;
  std::vector<const float*> col;
  std::vector<float> buf;
  std::vector<double> loc;
  for (int64_t z = 0; z < nz; z++) {
    vols.clear();
    for (int64_t k = 0; k < n; k++)
      if (di.support[static_cast<size_t>(k)][static_cast<size_t>(z)]) vols.push_back(k);
    if (vols.empty()) continue;
    const int64_t nl = static_cast<int64_t>(vols.size()), nl4 = (nl + 3) / 4 * 4;
    col.resize(static_cast<size_t>(nl));
    for (int64_t a = 0; a < nl; a++) col[static_cast<size_t>(a)] = di.vols.fbegin(vols[static_cast<size_t>(a)]);
    loc.assign(static_cast<size_t>(nl4 * nl4), 0.0);
    for (int64_t a = 0; a < nl; a++)
      for (int64_t b = a; b < nl; b++)
        loc[static_cast<size_t>(a * nl4 + b)] = acc[static_cast<size_t>(vols[static_cast<size_t>(a)] * n +
                                                                         vols[static_cast<size_t>(b)])];
    buf.assign(static_cast<size_t>(blk * nl4), 0.0f);
    dravel_utils_sums::add_masked_products(col.data(), m, z * nxy, (z + 1) * nxy, nl, nl4, blk, buf.data(),
                                           loc.data());
    for (int64_t a = 0; a < nl; a++)
      for (int64_t b = a; b < nl; b++)
        acc[static_cast<size_t>(vols[static_cast<size_t>(a)] * n + vols[static_cast<size_t>(b)])] =
          loc[static_cast<size_t>(a * nl4 + b)];
  }
  arma::mat XtX(static_cast<arma::uword>(n), static_cast<arma::uword>(n));
  for (int64_t r = 0; r < n; r++)
    for (int64_t c = r; c < n; c++) {
      XtX(static_cast<arma::uword>(r), static_cast<arma::uword>(c)) = acc[static_cast<size_t>(r * n + c)];
      XtX(static_cast<arma::uword>(c), static_cast<arma::uword>(r)) = acc[static_cast<size_t>(r * n + c)];
    }
  return XtX;
}

// X'y within the mask, make_Xty's sums bit for bit, each over its volume's support
// (with y finite in the mask a skipped product is a zero).
arma::colvec normal_vector(const DerivativeImage& di, const Vol& y, const Vol& mask)
{
  const int64_t nv = mask.nvoxels(), nxy = mask.xsize() * mask.ysize();
  const float* m = mask.fbegin();
  const float* yp = y.fbegin();
  bool finite = finite_image(di);
  for (int64_t v = 0; v < nv && finite; v++)
    if (m[v] != 0.0f && !std::isfinite(yp[v])) finite = false;
  if (!finite) return static_cast<const arma::colvec&>(DravelUtils::make_Xty(di.vols, y, mask));
  const int64_t n = di.vols.tsize();
  arma::colvec Xty(static_cast<arma::uword>(n));
  for (int64_t r = 0; r < n; r++) {
    const float* x = di.vols.fbegin(r);
    double s = 0.0;
    for (size_t z = 0; z < di.support[static_cast<size_t>(r)].size(); z++) {
      if (!di.support[static_cast<size_t>(r)][z]) continue;
      for (int64_t v = static_cast<int64_t>(z) * nxy; v < static_cast<int64_t>(z + 1) * nxy; v++)
        if (m[v] != 0.0f) s += static_cast<double>(x[v] * yp[v]);
    }
    Xty(static_cast<arma::uword>(r)) = s;
  }
  return Xty;
}

} // namespace

std::vector<double> DravelUtils::long_ec_update(const std::vector<PELVAR::volume<float>>& pred,
                                                const PELVAR::volume<float>& pmask, float fwhm, unsigned int nthr,
                                                bool very_verbose, unsigned int iter, unsigned int level,
                                                const std::vector<unsigned int>& debug_indx, ECScanManager& sm) try
{
  const unsigned int n = sm.NScans(ScanType::Any);
  if (pred.size() != n)
    throw DravelException("DravelUtils::long_ec_update: pred has " + std::to_string(pred.size()) +
                          " volumes for " + std::to_string(n) + " scans");
  std::vector<arma::mat> XtX(n);
  std::vector<arma::colvec> Xty(n);
  std::vector<double> mss(n, 0.0);
  std::vector<arma::colvec> updates;
  if (very_verbose) std::cout << "Calculating updates for long time-constant EC" << std::endl;
  const ECScanManager& csm = sm;
  on_scan_ranges(n, nthr, [&](unsigned int first, unsigned int last) {
    long_ec_calculate_matrices(first, last, pred, pmask, fwhm, csm, iter, level, debug_indx, mss, XtX, Xty);
  });
  if (very_verbose)
    for (unsigned int i = 0; i < n; i++) std::cout << "Scan: " << i << ", mss: " << mss[i] << std::endl;
  LongECModel& model = sm.LongTimeConstantECModel();
  const arma::uword P = static_cast<arma::uword>(model.NDerivs());
  if (model.IsIndividual()) {
    updates.assign(n, arma::colvec(P, arma::fill::zeros));
    on_scan_ranges(n, nthr, [&](unsigned int first, unsigned int last) {
      long_ec_levenberg_updates(first, last, pred, pmask, fwhm, XtX, Xty, mss, very_verbose, iter, level, debug_indx,
                                sm, updates);
    });
  }
  else if (model.IsJoint()) {
    updates.assign(1, arma::colvec(P, arma::fill::zeros));
    arma::mat S(P, P, arma::fill::zeros);
    arma::colvec b(P, arma::fill::zeros);
    for (unsigned int i = 0; i < n; i++) {
      S += XtX[i];
      b += Xty[i];
    }
    double old_mss = 0.0;
    for (unsigned int i = 0; i < n; i++) old_mss += mss[i];
    double lambda = model.GetLevenbergLambda(0);
    // A step with a NaN or infinite element is a rejected trial that is never applied:
    // taking it back by its negation would leave NaN parameters behind.
    bool applied = false;
    auto trial = [&]() {
      updates[0] = damped_step(S, b, lambda);
      if (!updates[0].is_finite()) return std::numeric_limits<double>::quiet_NaN();
      model.UpdateParameters(sm, updates);
      applied = true;
      return calculate_long_ec_total_new_mss(pred, pmask, fwhm, sm, nthr, iter, level, debug_indx);
    };
    auto undo = [&]() {
      if (applied) model.UpdateParameters(sm, Negate(updates));
      applied = false;
    };
    auto report = [&](double new_mss) {
      if (!very_verbose) return;
      std::cout << "DravelUtils::long_ec_update: updates rejected for all volumes" << std::endl;
      std::cout << "DravelUtils::long_ec_update: Levenberg-lambda = " << lambda << ", original mss = " << old_mss
                << ", after update mss = " << new_mss << std::endl;
      std::cout.flush();
    };
    double new_mss = trial();
    if (!is_rejected(new_mss, old_mss)) {
      model.SetLevenbergLambda(0, 0.1 * lambda);
    }
    else {
      while (is_rejected(new_mss, old_mss) && model.GetLevenbergLambda(0) < 1e6) {
        report(new_mss);
        undo();
        lambda = 10.0 * model.GetLevenbergLambda(0);
        model.SetLevenbergLambda(0, lambda);
        new_mss = trial();
      }
      if (is_rejected(new_mss, old_mss)) {
        report(new_mss);
        undo();
        updates[0].zeros();
      }
    }
  }
  else {
    throw DravelException("DravelUtils::long_ec_update: Invalid long EC model");
  }
  return mss;
} DRAVEL_CATCH("static std::vector<double> DRAVEL::DravelUtils::long_ec_update(const std::vector<PELVAR::volume<float>> &, const PELVAR::volume<float> &, float, unsigned int, bool, unsigned int, unsigned int, const std::vector<unsigned int> &, DRAVEL::ECScanManager &)")

void DravelUtils::long_ec_calculate_matrices(unsigned int first, unsigned int last,
                                             const std::vector<PELVAR::volume<float>>& pred,
                                             const PELVAR::volume<float>& pmask, float fwhm, const ECScanManager& sm,
                                             unsigned int iter, unsigned int level,
                                             const std::vector<unsigned int>& debug_indx, std::vector<double>& mss,
                                             std::vector<arma::mat>& XtX, std::vector<arma::colvec>& Xty) try
{
  const LongECModel& model = sm.LongTimeConstantECModel();
  DerivativeImage work;  // reused over the range's scans
  for (unsigned int i = first; i < last; i++) {
    const ECScan& scan = sm.Scan(i, ScanType::Any);
    const SuscPtr susc = sm.GetSuscHzOffResField(i, ScanType::Any);
    if (fwhm == 0.0f && LongECFields::Applies(scan)) {
      // One model-to-scan field serves the prediction, the mask and the derivatives;
      // unsmoothed derivatives keep their support for the normal equations.
      const LongECFields f(pred[i], scan, susc);
      Vol mask = zeros_like(pred[i]);
      mask.setextrapolationmethod(PELVAR::zeropad);
      std::copy(f.InverseMask().fbegin(), f.InverseMask().fbegin() + mask.nvoxels(), mask.nsfbegin());
      SetTrilinearInterp(mask);
      const Vol pios = warp_into_scan_space(pred[i], scan, f.Field(), mask, &f.Jacobian(), nullptr);
      Vol skrutt = zeros_like(pred[i]);
      Vol mios = warp_into_scan_space(pmask, scan, f.Field(), skrutt, nullptr, nullptr);
      mios.binarise(0.99f, std::numeric_limits<float>::max(), PELVAR::inclusive, false);
      mask *= mios;
      f.Derivatives(pred[i], scan, i, model, work);
      XtX[i] = normal_matrix(work, mask);
      const Vol dima = pios - scan.GetIma();
      Xty[i] = normal_vector(work, dima, mask);
      mss[i] = masked_sum_of_squares(dima, mask) / mask.sum();
      if (level) {
        const Vol sims = scan.GetUnwarpedIma(susc);
        write_debug_info_long_ec_calculate_matrices(scan, i, debug_indx, iter, level, work.vols, mask, mios, pios,
                                                    pred[i], dima, sims, pmask, XtX[i], Xty[i]);
      }
      continue;
    }
    Vol mask = zeros_like(pred[i]);
    mask.setextrapolationmethod(PELVAR::zeropad);
    Vol jac = pred[i];
    jac = 1.0f;
    const Vol pios = transform_model_to_scan_space(pred[i], scan, susc, true, mask, &jac, nullptr);
    Vol skrutt = zeros_like(pred[i]);
    Vol mios = transform_model_to_scan_space(pmask, scan, susc, false, skrutt, nullptr, nullptr);
    mios.binarise(0.99f, std::numeric_limits<float>::max(), PELVAR::inclusive, false);
    mask *= mios;
    Vol derivs = get_long_ec_partial_derivatives_in_scan_space(pred[i], scan, i, model, susc);
    if (fwhm != 0.0f) {
      mask.setextrapolationmethod(PELVAR::zeropad);
      derivs = Smooth(derivs, fwhm, mask);
    }
    XtX[i] = static_cast<const arma::mat&>(make_XtX(derivs, mask));
    Vol dima = pios - scan.GetIma();
    if (fwhm != 0.0f) {
      mask.setextrapolationmethod(PELVAR::zeropad);
      dima = Smooth(dima, fwhm, mask);
    }
    Xty[i] = static_cast<const arma::colvec&>(make_Xty(derivs, dima, mask));
    mss[i] = masked_sum_of_squares(dima, mask) / mask.sum();
    if (level) {
      const Vol sims = scan.GetUnwarpedIma(susc);
      write_debug_info_long_ec_calculate_matrices(scan, i, debug_indx, iter, level, derivs, mask, mios, pios, pred[i],
                                                  dima, sims, pmask, XtX[i], Xty[i]);
    }
  }
} DRAVEL_CATCH("static void DRAVEL::DravelUtils::long_ec_calculate_matrices(unsigned int, unsigned int, const std::vector<PELVAR::volume<float>> &, const PELVAR::volume<float> &, float, const DRAVEL::ECScanManager &, unsigned int, unsigned int, const std::vector<unsigned int> &, std::vector<double> &, std::vector<arma::mat> &, std::vector<arma::colvec> &)")

void DravelUtils::long_ec_levenberg_updates(unsigned int first, unsigned int last,
                                            const std::vector<PELVAR::volume<float>>& pred,
                                            const PELVAR::volume<float>& pmask, float fwhm,
                                            const std::vector<arma::mat>& XtX, const std::vector<arma::colvec>& Xty,
                                            const std::vector<double>& mss, bool very_verbose, unsigned int iter,
                                            unsigned int level, const std::vector<unsigned int>& debug_indx,
                                            ECScanManager& sm, std::vector<arma::colvec>& updates) try
{
  static std::mutex cout_mutex;
  LongECModel& model = sm.LongTimeConstantECModel();
  for (unsigned int i = first; i < last; i++) {
    ECScan& scan = sm.Scan(i, ScanType::Any);
    const SuscPtr susc = sm.GetSuscHzOffResField(i, ScanType::Any);
    double lambda = model.GetLevenbergLambda(i);
    // A step with a NaN or infinite element is a rejected trial that is never applied.
    bool applied = false;
    auto trial = [&]() {
      updates[i] = damped_step(XtX[i], Xty[i], lambda);
      if (!updates[i].is_finite()) return std::numeric_limits<double>::quiet_NaN();
      model.UpdateParameters(scan, i, updates[i]);
      applied = true;
      return calculate_new_mss(pred[i], susc, pmask, scan, fwhm, ParametersType::LongEC, i, iter, level, debug_indx);
    };
    auto undo = [&]() {
      if (applied) model.UpdateParameters(scan, i, arma::colvec(-updates[i]));
      applied = false;
    };
    auto report = [&](double new_mss) {
      if (!very_verbose) return;
      std::lock_guard<std::mutex> lock(cout_mutex);
      std::cout << "DravelUtils::long_ec_levenberg_updates: updates rejected for volume #" << i << std::endl;
      std::cout << "DravelUtils::long_ec_levenberg_updates: Levenberg-lambda = " << lambda
                << ", original mss = " << mss[i] << ", after update mss = " << new_mss << std::endl;
      std::cout.flush();
    };
    double new_mss = trial();
    if (!is_rejected(new_mss, mss[i])) {
      model.SetLevenbergLambda(i, 0.1 * lambda);
      continue;
    }
    while (is_rejected(new_mss, mss[i]) && model.GetLevenbergLambda(i) < 1e6) {
      report(new_mss);
      undo();
      lambda = 10.0 * model.GetLevenbergLambda(i);
      model.SetLevenbergLambda(i, lambda);
      new_mss = trial();
    }
    if (is_rejected(new_mss, mss[i])) {
      report(new_mss);
      undo();
      updates[i].zeros();
    }
  }
} DRAVEL_CATCH("static void DRAVEL::DravelUtils::long_ec_levenberg_updates(unsigned int, unsigned int, const std::vector<PELVAR::volume<float>> &, const PELVAR::volume<float> &, float, const std::vector<arma::mat> &, const std::vector<arma::colvec> &, const std::vector<double> &, bool, unsigned int, unsigned int, const std::vector<unsigned int> &, DRAVEL::ECScanManager &, std::vector<arma::colvec> &)")

double DravelUtils::calculate_long_ec_total_new_mss(const std::vector<PELVAR::volume<float>>& pred,
                                                    const PELVAR::volume<float>& pmask, float fwhm,
                                                    const ECScanManager& sm, unsigned int nthr, unsigned int iter,
                                                    unsigned int level, const std::vector<unsigned int>& debug_indx) try
{
  const unsigned int n = sm.NScans(ScanType::Any);
  std::vector<double> mss(n, 0.0);
  on_scan_ranges(n, nthr, [&](unsigned int first, unsigned int last) {
    long_ec_total_mss_helper(first, last, pred, pmask, fwhm, sm, iter, level, debug_indx, mss);
  });
  double total = 0.0;
  for (unsigned int i = 0; i < n; i++) total += mss[i];
  return total;
} DRAVEL_CATCH("static double DRAVEL::DravelUtils::calculate_long_ec_total_new_mss(const std::vector<PELVAR::volume<float>> &, const PELVAR::volume<float> &, float, const DRAVEL::ECScanManager &, unsigned int, unsigned int, unsigned int, const std::vector<unsigned int> &)")

void DravelUtils::long_ec_total_mss_helper(unsigned int first, unsigned int last,
                                           const std::vector<PELVAR::volume<float>>& pred,
                                           const PELVAR::volume<float>& pmask, float fwhm, const ECScanManager& sm,
                                           unsigned int iter, unsigned int level,
                                           const std::vector<unsigned int>& debug_indx, std::vector<double>& mss) try
{
  for (unsigned int i = first; i < last; i++) {
    mss[i] = calculate_new_mss(pred[i], sm.GetSuscHzOffResField(i, ScanType::Any), pmask, sm.Scan(i, ScanType::Any),
                               fwhm, ParametersType::LongEC, i, iter, level, debug_indx);
  }
} DRAVEL_CATCH("static void DRAVEL::DravelUtils::long_ec_total_mss_helper(unsigned int, unsigned int, const std::vector<PELVAR::volume<float>> &, const PELVAR::volume<float> &, float, const DRAVEL::ECScanManager &, unsigned int, unsigned int, const std::vector<unsigned int> &, std::vector<double> &)")

// A long-EC parameter changes only the off-resonance field, so its step moves the
// sampling points and changes the Jacobian: the derivative is the shift of the points
// dotted with the prediction's spatial gradient plus the prediction times the change of
// the Jacobian, both divided by the step.
PELVAR::volume<float> DravelUtils::get_long_ec_partial_derivatives_in_scan_space(const PELVAR::volume<float>& pred,
                                                                                 const ECScan& scan,
                                                                                 unsigned int scindx,
                                                                                 const LongECModel& model,
                                                                                 std::shared_ptr<const PELVAR::volume<float>> susc) try
{
  if (LongECFields::Applies(scan)) {
    const LongECFields f(pred, scan, susc);
    DerivativeImage derivs;
    f.Derivatives(pred, scan, scindx, model, derivs);
    return derivs.vols;
  }
  return derivatives_from_whole_fields(pred, scan, scindx, model, susc);
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::DravelUtils::get_long_ec_partial_derivatives_in_scan_space(const PELVAR::volume<float> &, const DRAVEL::ECScan &, unsigned int, const DRAVEL::LongECModel &, std::shared_ptr<const PELVAR::volume<float>>)")

} // namespace DRAVEL
