/*
 * Turns flat parameter vectors into movement matrices, per scan or per group, and into volumes
 * holding a polynomial field, and describes how both can be differentiated numerically. A recipe
 * names one primary parameter and its step, plus secondary parameters whose derivatives follow
 * from the primary's by slice weights or by a monomial in position. The movement model builds
 * slice-wise recipes from the same cosine basis that gives its group values; the polynomial models
 * build spatial ones from fixed tables. Slots must be filled through SetSecondary before a recipe
 * is read or offset. Public index arguments count from 0, NEWMAT elements from 1.
 */
#include "ECModels.h"

#include <cmath>
#include <cstring>

#include "sarnet/movpar.h"

namespace DRAVEL {

namespace {

const double dct_pi = 3.141592653589793;

// cos(pi j (2i+1) / (2n)), evaluated in the same order everywhere so that design
// rows, group values and slice weights agree bit for bit.
inline double dct_arg(unsigned int j, unsigned int i, unsigned int n)
{
  // With j = 1 and n = 4, i = 0 gives pi/8 and i = 3 gives 7pi/8, so the sample points lie
  // symmetrically about pi/2. The brackets fix the grouping, because another order of multiplying
  // and dividing can round differently.
  return ((dct_pi * static_cast<double>(j)) * static_cast<double>(2 * i + 1)) / static_cast<double>(2 * n);
}

} // namespace

// ---- derivative recipes -----------------------------------------------------------

const std::vector<float>& SliceDerivModulator::GetMod() const try
{
  // The returned reference points into this object, so a caller must not keep it longer than the
  // object lives.
  if (!AllSet()) throw DravelException("SliceDerivModulator::GetMod: Invalid object");
  return _mod;
} DRAVEL_CATCH("const std::vector<float> &DRAVEL::SliceDerivModulator::GetMod() const")

void DerivativeInstructions::check_index(unsigned int i, const std::string& caller) const try
{
  // Has to run before _scnd[i] is touched, since operator[] on a vector does no range check. A
  // recipe without secondaries rejects any index.
  if (i >= _scnd.size()) throw DravelException("DerivativeInstructions::" + caller + ": Index out of range");
} DRAVEL_CATCH("void DRAVEL::DerivativeInstructions::check_index(unsigned int, const std::string &) const")

unsigned int DerivativeInstructions::GetSecondaryIndex(unsigned int i) const try
{
  check_index(i, "GetSecondaryIndex");
  // Reading one slot requires the whole recipe to pass AllSet(), so fill the slots first and read
  // afterwards.
  if (!AllSet()) throw DravelException("DerivativeInstructions::GetSecondaryIndex: Invalid object");
  return _scnd[i]._index;
} DRAVEL_CATCH("unsigned int DRAVEL::DerivativeInstructions::GetSecondaryIndex(unsigned int) const")

SliceDerivModulator DerivativeInstructions::GetSliceModulator(unsigned int i) const try
{
  check_index(i, "GetSliceModulator");
  if (!AllSet()) throw DravelException("DerivativeInstructions::GetSliceModulator: Invalid object");
  return _scnd[i]._slmod;
} DRAVEL_CATCH("DRAVEL::SliceDerivModulator DRAVEL::DerivativeInstructions::GetSliceModulator(unsigned int) const")

void DerivativeInstructions::SetSecondary(unsigned int i, unsigned int index, const SliceDerivModulator& sdm) try
{
  check_index(i, "SetSecondary");
  // A slot can hold a slice or a spatial modulator, and the kind chosen when the recipe was
  // constructed decides which overload is accepted. The checks come before the writes, so a throw
  // leaves the slot as it was. Setting the same slot again replaces its contents.
  if (_mt != ModulationType::SliceWise)
    throw DravelException("DerivativeInstructions::SetSecondary: Wrong modulator for slice object");
  _scnd[i]._index = index;
  _scnd[i]._slmod = sdm;
  _set[i] = true;
} DRAVEL_CATCH("void DRAVEL::DerivativeInstructions::SetSecondary(unsigned int, unsigned int, const DRAVEL::SliceDerivModulator &)")

void DerivativeInstructions::SetSecondary(unsigned int i, unsigned int index, const SpatialDerivModulator& sdm) try
{
  check_index(i, "SetSecondary");
  if (_mt != ModulationType::Spatial)
    throw DravelException("DerivativeInstructions::SetSecondary: Wrong modulator for spatial object");
  // Counterpart of the slice-wise overload: it fills _spmod and leaves _slmod untouched.
  _scnd[i]._index = index;
  _scnd[i]._spmod = sdm;
  _set[i] = true;
} DRAVEL_CATCH("void DRAVEL::DerivativeInstructions::SetSecondary(unsigned int, unsigned int, const DRAVEL::SpatialDerivModulator &)")

void DerivativeInstructions::AddIndexOffset(unsigned int offs) try
{
  // Shifts the recipe for use with a longer vector in which these parameters start at offs. With
  // offs = 6, primary 3 and secondaries 2 and 1 become 9, 8 and 7. Offsets accumulate, so a second
  // call shifts again.
  if (!AllSet()) throw DravelException("DerivativeInstructions::AddIndexOffset: Invalid object");
  _prim._index += offs;
  for (auto& s : _scnd) s._index += offs;
} DRAVEL_CATCH("void DRAVEL::DerivativeInstructions::AddIndexOffset(unsigned int)")

// ---- movement model ---------------------------------------------------------------

ScanMovementModel::ScanMovementModel(unsigned int order) try : _order(order), _mp(6 * (order + 1))
{
  // Layout used throughout this class: six blocks, one per movement parameter, each holding the
  // constant term followed by the _order cosine terms. Term j of parameter p is at p * (_order +
  // 1) + j counted from 0; for order 2, p = 3 and j = 1 that is 10, or element 11 in NEWMAT. The
  // explicit zero is needed because sizing a NEWMAT vector does not clear it.
  _mp = 0.0;
} DRAVEL_CATCH("DRAVEL::ScanMovementModel::ScanMovementModel(unsigned int)")

NEWMAT::ColumnVector ScanMovementModel::GetParams() const try
{
  return _mp;
} DRAVEL_CATCH("NEWMAT::ColumnVector DRAVEL::ScanMovementModel::GetParams() const")

NEWMAT::ColumnVector ScanMovementModel::GetZeroOrderParams() const try
{
  return get_zero_order_mp();
} DRAVEL_CATCH("NEWMAT::ColumnVector DRAVEL::ScanMovementModel::GetZeroOrderParams() const")

double ScanMovementModel::GetParam(unsigned int indx) const try
{
  if (indx >= NParam()) throw DravelException("ScanMovementModel::GetParam: indx out of range");
  return _mp(static_cast<int>(indx) + 1);
} DRAVEL_CATCH("double DRAVEL::ScanMovementModel::GetParam(unsigned int) const")

void ScanMovementModel::SetParam(unsigned int indx, double val) try
{
  if (indx >= NParam()) throw DravelException("ScanMovementModel::SetParam: indx out of range");
  _mp(static_cast<int>(indx) + 1) = val;
} DRAVEL_CATCH("void DRAVEL::ScanMovementModel::SetParam(unsigned int, double)")

void ScanMovementModel::SetParams(const NEWMAT::ColumnVector& p) try
{
  // Six values replace just the constant terms and keep the cosine terms already stored. For order
  // 0 six is also the full length, and both branches would then give the same result.
  if (p.Nrows() == 6) set_zero_order_mp(p);
  else if (p.Nrows() == static_cast<int>(NParam())) _mp = p;
  else throw DravelException("ScanMovementModel::SetParams: mismatched p");
} DRAVEL_CATCH("void DRAVEL::ScanMovementModel::SetParams(const NEWMAT::ColumnVector &)")

void ScanMovementModel::SetOrder(unsigned int order) try
{
  // Terms present in both orders are kept; a lower order drops the highest terms and a higher one
  // starts its new terms at zero. Since the block length changes, elements have to move: going
  // from order 1 to 2, the constant term of parameter 1 goes from offset 2 to offset 3.
  const unsigned int k = std::min(order, _order);
  NEWMAT::ColumnVector nmp(6 * (order + 1));
  nmp = 0.0;
  for (unsigned int p = 0; p < 6; p++) {
    for (unsigned int j = 0; j <= k; j++) {
      nmp(static_cast<int>(p * (order + 1) + j) + 1) = _mp(static_cast<int>(p * (_order + 1) + j) + 1);
    }
  }
  // _order changes only after the copy, because the loop reads the old vector with the old block
  // length.
  _mp = nmp;
  _order = order;
} DRAVEL_CATCH("void DRAVEL::ScanMovementModel::SetOrder(unsigned int)")

NEWMAT::ColumnVector ScanMovementModel::GetGroupWiseParams(unsigned int grp, unsigned int ngrp) const try
{
  return get_gmp(grp, ngrp);
} DRAVEL_CATCH("NEWMAT::ColumnVector DRAVEL::ScanMovementModel::GetGroupWiseParams(unsigned int, unsigned int) const")

void ScanMovementModel::SetGroupWiseParameters(const NEWMAT::Matrix& gwmp) try
{
  if (gwmp.Nrows() != 6) throw DravelException("ScanMovementModel::SetGroupWiseParameters: gwmp must have 6 rows");
  const unsigned int ngrp = static_cast<unsigned int>(gwmp.Ncols());
  // With fewer groups than terms X'X is singular, but rounding can let its inverse
  // through with meaningless coefficients.
  if (ngrp < _order + 1)
    throw DravelException("ScanMovementModel::SetGroupWiseParameters: Fewer groups than DCT terms");
  const NEWMAT::Matrix X = get_design(ngrp);
  const NEWMAT::Matrix XtX = X.t() * X;
  // Ordinary least squares: P maps the values of one parameter over the groups to its cosine
  // coefficients and is shared by all six rows. With as many groups as terms the fit is exact. For
  // order 1 and two groups with values 1 and 3, it gives a constant of 2 and a cosine coefficient
  // of about -1.414.
  const NEWMAT::Matrix P = XtX.i() * X.t();
  const int n = static_cast<int>(_order) + 1;
  NEWMAT::ColumnVector nmp(6 * n);
  for (int p = 0; p < 6; p++) {
    // Columns of gwmp are groups, so a row is one parameter's course over the groups, turned
    // upright for the product with P.
    const NEWMAT::ColumnVector row = gwmp.Row(p + 1).t();
    const NEWMAT::ColumnVector c = P * row;
    for (int j = 1; j <= n; j++) nmp(p * n + j) = c(j);
  }
  // Stored only once all six fits are done, so an exception on the way leaves the old parameters
  // in place.
  _mp = nmp;
} DRAVEL_CATCH("void DRAVEL::ScanMovementModel::SetGroupWiseParameters(const NEWMAT::Matrix &)")

double ScanMovementModel::GetDerivScale(unsigned int dindx) const try
{
  // The step depends on the parameter block, not on the term within it. For order 1, indices 0 to
  // 5 get 0.01, 6 to 11 get 1e-5, and 12 throws.
  if (dindx < 3 * (_order + 1)) return 0.01;
  if (dindx < 6 * (_order + 1)) return 1e-5;
  throw DravelException("ScanMovementModel::GetDerivScale: dindx out of range");
} DRAVEL_CATCH("double DRAVEL::ScanMovementModel::GetDerivScale(unsigned int) const")

DerivativeInstructions ScanMovementModel::GetCompoundDerivInstructions(unsigned int indx,
                                                                       const MultiBandGroups& mbg) const try
{
  if (indx > 5) throw DravelException("ScanMovementModel::GetCompoundDerivInstructions: indx out of range");
  // Must stay in line with GetDerivScale, which gives the same two steps for flat parameter
  // indices.
  const float scale = (indx < 3) ? 0.01f : 1e-5f;
  const unsigned int n = _order + 1;
  // The primary is the constant term, whose weight is 1 in every group; each cosine term then
  // differs from it only by a factor per slice. For order 2 and indx 1, n is 3, so the primary is
  // 3 and the secondaries are 4 and 5. Order 0 has no secondaries.
  DerivativeInstructions di(indx * n, scale, ModulationType::SliceWise, _order);
  const unsigned int ngrp = mbg.NGroups();
  const NEWMAT::Matrix X = get_design(ngrp);
  for (unsigned int i = 0; i < _order; i++) {
    // A slice that is listed at no time point keeps weight 0.
    std::vector<float> wgts(mbg.NSlices(), 0.0f);
    for (unsigned int t = 0; t < ngrp; t++) {
      const std::vector<unsigned int>& sl = mbg.SlicesAtTimePoint(t);
      // Slices of one group share a weight, taken from the group's design row. The + 2 skips the
      // constant column and allows for counting from 1, so secondary i reads cosine term i + 1.
      // With two groups, the first term gives about 0.707 to slices of group 0 and -0.707 to those
      // of group 1.
      for (unsigned int s : sl) wgts[s] = static_cast<float>(X(static_cast<int>(t) + 1, static_cast<int>(i) + 2));
    }
    di.SetSecondary(i, indx * n + i + 1, SliceDerivModulator(wgts));
  }
  return di;
} DRAVEL_CATCH("DRAVEL::DerivativeInstructions DRAVEL::ScanMovementModel::GetCompoundDerivInstructions(unsigned int, const DRAVEL::MultiBandGroups &) const")

NEWMAT::Matrix ScanMovementModel::GetHessian(unsigned int ngrp) const try
{
  const int n = static_cast<int>(_order) + 1;
  NEWMAT::Matrix H(6 * n, 6 * n);
  if (_order > 0) {
    const NEWMAT::Matrix D2 = get_design_derivative(ngrp, 2);
    const NEWMAT::Matrix DtD = D2.t() * D2;
    for (int p = 0; p < 6; p++) {
      const double w = (p < 3) ? 1.0 : 100.0;
      for (int r = 1; r <= n; r++)
        for (int c = 1; c <= n; c++) H(p * n + r, p * n + c) = w * DtD(r, c);
    }
  }
  return H;
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::ScanMovementModel::GetHessian(unsigned int) const")

NEWMAT::Matrix ScanMovementModel::ForwardMovementMatrix(const PELVAR::volume<float>& scan) const try
{
  // For order 0 the stored vector already is the six-element set that MovePar2Matrix takes;
  // otherwise the constant terms have to be picked out first.
  if (_order == 0) return SARNET::MovePar2Matrix(_mp, scan);
  return SARNET::MovePar2Matrix(get_zero_order_mp(), scan);
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::ScanMovementModel::ForwardMovementMatrix(const PELVAR::volume<float> &) const")

NEWMAT::Matrix ScanMovementModel::ForwardMovementMatrix(const PELVAR::volume<float>& scan, unsigned int grp,
                                                        unsigned int ngrp) const try
{
  if (grp >= ngrp) throw DravelException("ScanMovementModel::ForwardMovementMatrix: grp has to be smaller than ngrp");
  // Group values are the constant terms plus the cosine terms evaluated at grp, so this matrix
  // differs between groups only when _order is above 0.
  return SARNET::MovePar2Matrix(get_gmp(grp, ngrp), scan);
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::ScanMovementModel::ForwardMovementMatrix(const PELVAR::volume<float> &, unsigned int, unsigned int) const")

NEWMAT::Matrix ScanMovementModel::RestrictedForwardMovementMatrix(const PELVAR::volume<float>& scan,
                                                                  const std::vector<unsigned int>& rindx) const try
{
  // A local copy, so that zeroing entries does not alter the model. Entries of rindx count from 0,
  // and listing one twice has no further effect.
  NEWMAT::ColumnVector p = (_order == 0) ? _mp : get_zero_order_mp();
  for (unsigned int r : rindx) {
    if (r > 5) throw DravelException("ScanMovementModel::RestrictedForwardMovementMatrix: rindx has to be less than 6");
    p(static_cast<int>(r) + 1) = 0.0;
  }
  return SARNET::MovePar2Matrix(p, scan);
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::ScanMovementModel::RestrictedForwardMovementMatrix(const PELVAR::volume<float> &, const std::vector<unsigned int> &) const")

NEWMAT::Matrix ScanMovementModel::RestrictedForwardMovementMatrix(const PELVAR::volume<float>& scan, unsigned int grp,
                                                                  unsigned int ngrp,
                                                                  const std::vector<unsigned int>& rindx) const try
{
  if (grp >= ngrp)
    throw DravelException("ScanMovementModel::RestrictedForwardMovementMatrix: grp has to be smaller than ngrp");
  // The cosine terms are summed before the zeroing, so a listed parameter loses both its constant
  // part and its variation over the groups.
  NEWMAT::ColumnVector p = get_gmp(grp, ngrp);
  for (unsigned int r : rindx) {
    if (r > 5) throw DravelException("ScanMovementModel::RestrictedForwardMovementMatrix: rindx has to be less than 6");
    p(static_cast<int>(r) + 1) = 0.0;
  }
  return SARNET::MovePar2Matrix(p, scan);
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::ScanMovementModel::RestrictedForwardMovementMatrix(const PELVAR::volume<float> &, unsigned int, unsigned int, const std::vector<unsigned int> &) const")

NEWMAT::Matrix ScanMovementModel::InverseMovementMatrix(const PELVAR::volume<float>& scan) const try
{
  // Inverts the finished matrix rather than negating parameters, because the inverse of a combined
  // movement is in general not the movement with negated parameters.
  return ForwardMovementMatrix(scan).i();
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::ScanMovementModel::InverseMovementMatrix(const PELVAR::volume<float> &) const")

NEWMAT::Matrix ScanMovementModel::InverseMovementMatrix(const PELVAR::volume<float>& scan, unsigned int grp,
                                                        unsigned int ngrp) const try
{
  if (grp >= ngrp) throw DravelException("ScanMovementModel::InverseMovementMatrix: grp has to be smaller than ngrp");
  return ForwardMovementMatrix(scan, grp, ngrp).i();
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::ScanMovementModel::InverseMovementMatrix(const PELVAR::volume<float> &, unsigned int, unsigned int) const")

NEWMAT::Matrix ScanMovementModel::RestrictedInverseMovementMatrix(const PELVAR::volume<float>& scan,
                                                                  const std::vector<unsigned int>& rindx) const try
{
  // The restriction applies to the forward parameters and the inversion follows, so this undoes
  // exactly what RestrictedForwardMovementMatrix does for the same rindx.
  return RestrictedForwardMovementMatrix(scan, rindx).i();
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::ScanMovementModel::RestrictedInverseMovementMatrix(const PELVAR::volume<float> &, const std::vector<unsigned int> &) const")

NEWMAT::ColumnVector ScanMovementModel::get_zero_order_mp() const try
{
  NEWMAT::ColumnVector zmp(6);
  // The first element of each block. It is also the mean of that parameter over the groups as long
  // as _order is below 2 * ngrp, since each cosine term then sums to zero over them.
  for (unsigned int p = 0; p < 6; p++) zmp(static_cast<int>(p) + 1) = _mp(static_cast<int>(p * (_order + 1)) + 1);
  return zmp;
} DRAVEL_CATCH("NEWMAT::ColumnVector DRAVEL::ScanMovementModel::get_zero_order_mp() const")

void ScanMovementModel::set_zero_order_mp(const NEWMAT::ColumnVector& mp) try
{
  // Writes just the first element of each block, so the cosine terms survive.
  for (unsigned int p = 0; p < 6; p++) _mp(static_cast<int>(p * (_order + 1)) + 1) = mp(static_cast<int>(p) + 1);
} DRAVEL_CATCH("void DRAVEL::ScanMovementModel::set_zero_order_mp(const NEWMAT::ColumnVector &)")

NEWMAT::ColumnVector ScanMovementModel::get_gmp(unsigned int grp, unsigned int ngrp) const try
{
  NEWMAT::ColumnVector gmp(6);
  gmp = 0.0;
  for (unsigned int p = 0; p < 6; p++) {
    for (unsigned int j = 0; j <= _order; j++) {
      // Gives the same value as row grp of get_design times the coefficients, without building the
      // matrix. With two groups, a constant of 2 and a first cosine coefficient of -1.414 give
      // about 1 for group 0 and 3 for group 1, the values from which SetGroupWiseParameters would
      // fit them. grp has to be below ngrp.
      const double w = (j == 0) ? 1.0 : std::cos(dct_arg(j, grp, ngrp));
      gmp(static_cast<int>(p) + 1) += w * _mp(static_cast<int>(p * (_order + 1) + j) + 1);
    }
  }
  return gmp;
} DRAVEL_CATCH("NEWMAT::ColumnVector DRAVEL::ScanMovementModel::get_gmp(unsigned int, unsigned int) const")

NEWMAT::Matrix ScanMovementModel::get_design(unsigned int ngrp) const try
{
  NEWMAT::Matrix X(static_cast<int>(ngrp), static_cast<int>(_order) + 1);
  for (unsigned int i = 0; i < ngrp; i++) {
    for (unsigned int j = 0; j <= _order; j++) {
      // Rows are groups and columns are terms, the first being the constant. Any change to the
      // basis has to be made in get_gmp too, or fitted coefficients no longer reproduce the group
      // values.
      X(static_cast<int>(i) + 1, static_cast<int>(j) + 1) = (j == 0) ? 1.0 : std::cos(dct_arg(j, i, ngrp));
    }
  }
  return X;
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::ScanMovementModel::get_design(unsigned int) const")

NEWMAT::Matrix ScanMovementModel::get_design_derivative(unsigned int ngrp, unsigned int dorder) const try
{
  NEWMAT::Matrix D(static_cast<int>(ngrp), static_cast<int>(_order) + 1);
  for (unsigned int i = 0; i < ngrp; i++) {
    for (unsigned int j = 1; j <= _order; j++) {
      // Chain rule factor: the cosine's argument grows by pi * j / ngrp when the group index grows
      // by one. The first derivative carries this factor once, the second twice. For j = 1 and
      // four groups it is about 0.785.
      const double f = (dct_pi * static_cast<double>(j)) / static_cast<double>(ngrp);
      double v = 0.0;
      if (dorder == 1) v = -f * std::sin(dct_arg(j, i, ngrp));
      else if (dorder == 2) v = -sqr(f) * std::cos(dct_arg(j, i, ngrp));
      else throw DravelException("ScanMovementModel::get_design_derivative: Invalid derivative");
      D(static_cast<int>(i) + 1, static_cast<int>(j) + 1) = v;
    }
  }
  return D;
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::ScanMovementModel::get_design_derivative(unsigned int, unsigned int) const")

// ---- EC models --------------------------------------------------------------------

void ScanECModel::SetParams(const NEWMAT::ColumnVector& ep) try
{
  // The length is set by the concrete model's constructor. In the linear, quadratic and cubic
  // models it includes the offset element even without a field offset, so ep must supply it then
  // as well.
  if (ep.Nrows() != _ep.Nrows()) throw DravelException("ScanECModel::SetParams: Wrong number of parameters");
  _ep = ep;
} DRAVEL_CATCH("void DRAVEL::ScanECModel::SetParams(const NEWMAT::ColumnVector &)")

double PolynomialScanECModel::GetFieldOffset() const try
{
  // With an offset, _nepd is 4, 10 or 20 in the three polynomial models, which counted from 1 is
  // the last element of _ep.
  if (HasFieldOffset()) return _ep(static_cast<int>(_nepd));
  return 0.0;
} DRAVEL_CATCH("virtual double DRAVEL::PolynomialScanECModel::GetFieldOffset() const")

void PolynomialScanECModel::SetFieldOffset(double ofst) try
{
  if (!HasFieldOffset())
    throw DravelException("PolynomialScanECModel::SetFieldOffset: Attempting to set offset for model without offset");
  _ep(static_cast<int>(_nepd)) = ofst;
} DRAVEL_CATCH("virtual void DRAVEL::PolynomialScanECModel::SetFieldOffset(double)")

double PolynomialScanECModel::GetDerivParam(unsigned int dindx, bool allow_field_offset) const try
{
  // The first test bars the offset unless the caller asks for it; the second bounds every
  // remaining case. They have to stay in this order for the flag to decide which limit applies.
  if (dindx >= NDerivs() && !allow_field_offset)
    throw DravelException("PolynomialScanECModel::GetDerivParam(allow_field_offset=false): dindx out of range");
  else if (dindx >= NParam())
    throw DravelException("PolynomialScanECModel::GetDerivParam(allow_field_offset=true): dindx out of range");
  return _ep(static_cast<int>(dindx) + 1);
} DRAVEL_CATCH("virtual double DRAVEL::PolynomialScanECModel::GetDerivParam(unsigned int, bool) const")

void PolynomialScanECModel::SetDerivParam(unsigned int dindx, double p, bool allow_field_offset) try
{
  if (dindx >= NDerivs() && !allow_field_offset)
    throw DravelException("PolynomialScanECModel::SetDerivParam(allow_field_offset=false): dindx out of range");
  else if (dindx >= NParam())
    throw DravelException("PolynomialScanECModel::SetDerivParam(allow_field_offset=true): dindx out of range");
  _ep(static_cast<int>(dindx) + 1) = p;
} DRAVEL_CATCH("virtual void DRAVEL::PolynomialScanECModel::SetDerivParam(unsigned int, double, bool)")

NEWMAT::RowVector PolynomialScanECModel::GetLinearParameters() const try
{
  NEWMAT::RowVector lp(3);
  // The coefficients of x, y and z come first in the linear, quadratic and cubic layouts alike, so
  // this works unchanged for all of them.
  for (int i = 1; i <= 3; i++) lp(i) = _ep(i);
  return lp;
} DRAVEL_CATCH("virtual NEWMAT::RowVector DRAVEL::PolynomialScanECModel::GetLinearParameters() const")

namespace {

// One secondary term: parameter index and exponents of the monomial that turns the
// primary's term into it.
struct ECSlot
{
  // Counts from 0 in the model's parameter order.
  unsigned int index;
  // Powers of x, y and z. Slot {8, 0, 1, 1} multiplies an offset primary, whose term is 1, by y *
  // z and so yields parameter 8 of the quadratic model.
  unsigned int a, b, c;
};

// A recipe with the primary and slots for phase encoding along x and along y. The
// first nz slots (the pure z terms) are the same for both axes.
struct ECRecipe
{
  // The primaries are the same power of x or of y, or the offset for both axes.
  unsigned int primx, primy;
  // Both lists need the same length, because make_ec_recipe sizes the recipe from alongx whichever
  // axis applies.
  std::vector<ECSlot> alongx, alongy;
  unsigned int nz;
};

// Flags missing from a short pev count as zero, and x wins if both are set. The choice must match
// the one in make_ec_recipe, or the step would belong to another parameter than the primary.
unsigned int ec_primary(const ECRecipe& r, const std::vector<unsigned int>& pev)
{
  return (pev.size() > 0 && pev[0] != 0) ? r.primx : r.primy;
}

// Picks the primary and slot list for the phase encoding axis and copies the slots into a spatial
// recipe. x is looked at first, and whatever is not along x takes primy.
DerivativeInstructions make_ec_recipe(const ECRecipe& r, const std::vector<unsigned int>& pev, float step)
{
  const bool alongx = pev.size() > 0 && pev[0] != 0;
  const bool alongy = !alongx && pev.size() > 1 && pev[1] != 0;
  const unsigned int prim = alongx ? r.primx : r.primy;
  DerivativeInstructions di(prim, step, ModulationType::Spatial, static_cast<unsigned int>(r.alongx.size()));
  const std::vector<ECSlot>& slots = alongx ? r.alongx : r.alongy;
  // With neither flag set, just the leading z slots are filled, as they do not depend on the axis;
  // the remaining slots stay unmarked.
  const unsigned int nfill = (alongx || alongy) ? static_cast<unsigned int>(slots.size()) : r.nz;
  for (unsigned int i = 0; i < nfill; i++) {
    di.SetSecondary(i, slots[i].index, SpatialDerivModulator(std::vector<unsigned int>{slots[i].a, slots[i].b, slots[i].c}));
  }
  return di;
}

// In each of these tables recipe k gathers the terms holding the k-th power of the phase encoding
// axis: the offset with all terms free of that axis first, then its first power, and so on. No
// slot's monomial therefore contains that axis. Along x, recipe 0 here covers the offset, z and y,
// and recipe 1 covers x. The table is built on first use and lives until the program ends, so
// references into it stay valid.
const std::vector<ECRecipe>& linear_recipes()
{
  static const std::vector<ECRecipe> r = {
    {3, 3, {{2, 0, 0, 1}, {1, 0, 1, 0}}, {{2, 0, 0, 1}, {0, 1, 0, 0}}, 1},
    {0, 1, {}, {}, 0},
  };
  return r;
}

// Along x the three recipes cover 6, 3 and 1 parameters, together the ten of the model, each
// exactly once. When editing a row, check that primary exponents plus slot exponents give the term
// that quadratic_sum assigns to that index: x times y is parameter 6.
const std::vector<ECRecipe>& quadratic_recipes()
{
  static const std::vector<ECRecipe> r = {
    {9, 9,
     {{2, 0, 0, 1}, {5, 0, 0, 2}, {1, 0, 1, 0}, {4, 0, 2, 0}, {8, 0, 1, 1}},
     {{2, 0, 0, 1}, {5, 0, 0, 2}, {0, 1, 0, 0}, {3, 2, 0, 0}, {7, 1, 0, 1}}, 2},
    {0, 1, {{6, 0, 1, 0}, {7, 0, 0, 1}}, {{6, 1, 0, 0}, {8, 0, 0, 1}}, 0},
    {3, 4, {}, {}, 0},
  };
  return r;
}

// Same scheme with four recipes, covering 10, 6, 3 and 1 of the twenty parameters for either axis.
// In recipe 1 along x, slot {15, 0, 2, 0} turns x into x * y * y, which is c[15] in cubic_sum.
const std::vector<ECRecipe>& cubic_recipes()
{
  static const std::vector<ECRecipe> r = {
    {19, 19,
     {{2, 0, 0, 1}, {5, 0, 0, 2}, {11, 0, 0, 3}, {1, 0, 1, 0}, {4, 0, 2, 0}, {10, 0, 3, 0}, {8, 0, 1, 1},
      {16, 0, 2, 1}, {18, 0, 1, 2}},
     {{2, 0, 0, 1}, {5, 0, 0, 2}, {11, 0, 0, 3}, {0, 1, 0, 0}, {3, 2, 0, 0}, {9, 3, 0, 0}, {7, 1, 0, 1},
      {13, 2, 0, 1}, {17, 1, 0, 2}}, 3},
    {0, 1,
     {{6, 0, 1, 0}, {7, 0, 0, 1}, {15, 0, 2, 0}, {14, 0, 1, 1}, {17, 0, 0, 2}},
     {{6, 1, 0, 0}, {8, 0, 0, 1}, {12, 2, 0, 0}, {14, 1, 0, 1}, {18, 0, 0, 2}}, 0},
    {3, 4, {{12, 0, 1, 0}, {13, 0, 0, 1}}, {{15, 1, 0, 0}, {16, 0, 0, 1}}, 0},
    {9, 10, {}, {}, 0},
  };
  return r;
}

// Millimetres from the centre of the voxel grid along one axis.
inline double centred_mm(int64_t i, int64_t n, float dim)
{
  // For n = 4 and dim = 2 the positions are -3, -1, 1 and 3, so an even grid has no voxel at zero;
  // a single voxel sits at 0. Dividing by 2.0 keeps the half that integer division would lose.
  return static_cast<double>(dim) * (static_cast<double>(i) - static_cast<double>(n - 1) / 2.0);
}

// A copy of scan holding the offset in every voxel.
PELVAR::volume<float> offset_field(const PELVAR::volume<float>& scan, double offset)
{
  // The copy supplies the grid size and voxel dimensions that the ECField methods read back from
  // f; the intensities are overwritten straight after.
  PELVAR::volume<float> f(scan, PELVAR::fullcopy);
  f = static_cast<float>(offset);
  return f;
}

} // namespace

// _ep has four elements whether or not there is an offset; field only moves _nepd. ECField reads
// the fourth element in both cases, so it adds nothing just as long as that element is zero, as it
// is here.
LinearScanECModel::LinearScanECModel(bool field) try : PolynomialScanECModel(field)
{
  _ep.ReSize(4);
  _ep = 0.0;
  _nepd = field ? 4 : 3;
} DRAVEL_CATCH("DRAVEL::LinearScanECModel::LinearScanECModel(bool)")

QuadraticScanECModel::QuadraticScanECModel(bool field) try : PolynomialScanECModel(field)
{
  _ep.ReSize(10);
  _ep = 0.0;
  _nepd = field ? 10 : 9;
} DRAVEL_CATCH("DRAVEL::QuadraticScanECModel::QuadraticScanECModel(bool)")

CubicScanECModel::CubicScanECModel(bool field) try : PolynomialScanECModel(field)
{
  _ep.ReSize(20);
  _ep = 0.0;
  _nepd = field ? 20 : 19;
} DRAVEL_CATCH("DRAVEL::CubicScanECModel::CubicScanECModel(bool)")

DerivativeInstructions LinearScanECModel::GetCompoundDerivInstructions(unsigned int indx,
                                                                       const std::vector<unsigned int>& pev) const try
{
  if (indx >= NCompoundDerivs()) throw DravelException("LinearScanECModel::GetCompoundDerivInstructions: indx out of range");
  const ECRecipe& r = linear_recipes()[indx];
  // Recipe 0 has the offset as its primary, so it alone asks GetDerivScale to accept that index.
  const float step = static_cast<float>(GetDerivScale(ec_primary(r, pev), indx == 0));
  return make_ec_recipe(r, pev, step);
} DRAVEL_CATCH("virtual DRAVEL::DerivativeInstructions DRAVEL::LinearScanECModel::GetCompoundDerivInstructions(unsigned int, const std::vector<unsigned int> &) const")

DerivativeInstructions QuadraticScanECModel::GetCompoundDerivInstructions(unsigned int indx,
                                                                          const std::vector<unsigned int>& pev) const try
{
  if (indx >= NCompoundDerivs())
    throw DravelException("QuadraticScanECModel::GetCompoundDerivInstructions: indx out of range");
  const ECRecipe& r = quadratic_recipes()[indx];
  const float step = static_cast<float>(GetDerivScale(ec_primary(r, pev), indx == 0));
  return make_ec_recipe(r, pev, step);
} DRAVEL_CATCH("virtual DRAVEL::DerivativeInstructions DRAVEL::QuadraticScanECModel::GetCompoundDerivInstructions(unsigned int, const std::vector<unsigned int> &) const")

DerivativeInstructions CubicScanECModel::GetCompoundDerivInstructions(unsigned int indx,
                                                                      const std::vector<unsigned int>& pev) const try
{
  if (indx >= NCompoundDerivs()) throw DravelException("CubicScanECModel::GetCompoundDerivInstructions: indx out of range");
  const ECRecipe& r = cubic_recipes()[indx];
  const float step = static_cast<float>(GetDerivScale(ec_primary(r, pev), indx == 0));
  return make_ec_recipe(r, pev, step);
} DRAVEL_CATCH("virtual DRAVEL::DerivativeInstructions DRAVEL::CubicScanECModel::GetCompoundDerivInstructions(unsigned int, const std::vector<unsigned int> &) const")

double LinearScanECModel::GetDerivScale(unsigned int dindx, bool allow_field_offset) const try
{
  if (dindx >= NDerivs() && !allow_field_offset)
    throw DravelException("LinearScanECModel::GetDerivScale(allow_field_offset=false): dindx out of range");
  else if (dindx >= NParam())
    throw DravelException("LinearScanECModel::GetDerivScale(allow_field_offset=true): dindx out of range");
  // The offset, index 3, gets the larger step because its term is 1 and does not grow with
  // distance from the centre.
  if (dindx < 3) return 1e-3;
  return 1e-2;
} DRAVEL_CATCH("virtual double DRAVEL::LinearScanECModel::GetDerivScale(unsigned int, bool) const")

double QuadraticScanECModel::GetDerivScale(unsigned int dindx, bool allow_field_offset) const try
{
  if (dindx >= NDerivs() && !allow_field_offset)
    throw DravelException("QuadraticScanECModel::GetDerivScale(allow_field_offset=false): dindx out of range");
  else if (dindx >= NParam())
    throw DravelException("QuadraticScanECModel::GetDerivScale(allow_field_offset=true): dindx out of range");
  if (dindx < 3) return 1e-3;
  if (dindx < 9) return 1e-5;
  return 1e-2;
} DRAVEL_CATCH("virtual double DRAVEL::QuadraticScanECModel::GetDerivScale(unsigned int, bool) const")

double CubicScanECModel::GetDerivScale(unsigned int dindx, bool allow_field_offset) const try
{
  if (dindx >= NDerivs() && !allow_field_offset)
    throw DravelException("CubicScanECModel::GetDerivScale(allow_field_offset=false): dindx out of range");
  else if (dindx >= NParam())
    throw DravelException("CubicScanECModel::GetDerivScale(allow_field_offset=true): dindx out of range");
  // Steps shrink as the degree rises because the monomials grow. At 100 mm along an axis, 1e-3 *
  // 100, 1e-5 * 100^2 and 1e-7 * 100^3 each change the field by 0.1.
  if (dindx < 3) return 1e-3;
  if (dindx < 9) return 1e-5;
  if (dindx < 19) return 1e-7;
  return 1e-2;
} DRAVEL_CATCH("virtual double DRAVEL::CubicScanECModel::GetDerivScale(unsigned int, bool) const")

std::shared_ptr<ScanECModel> LinearScanECModel::Clone() const try
{
  // Each model constructs its own type, so copying through a ScanECModel pointer does not cut the
  // object down to its base.
  return std::shared_ptr<ScanECModel>(new LinearScanECModel(*this));
} DRAVEL_CATCH("virtual std::shared_ptr<DRAVEL::ScanECModel> DRAVEL::LinearScanECModel::Clone() const")

std::shared_ptr<ScanECModel> QuadraticScanECModel::Clone() const try
{
  return std::shared_ptr<ScanECModel>(new QuadraticScanECModel(*this));
} DRAVEL_CATCH("virtual std::shared_ptr<DRAVEL::ScanECModel> DRAVEL::QuadraticScanECModel::Clone() const")

std::shared_ptr<ScanECModel> CubicScanECModel::Clone() const try
{
  return std::shared_ptr<ScanECModel>(new CubicScanECModel(*this));
} DRAVEL_CATCH("virtual std::shared_ptr<DRAVEL::ScanECModel> DRAVEL::CubicScanECModel::Clone() const")

PELVAR::volume<float> LinearScanECModel::ECField(const PELVAR::volume<float>& scan) const try
{
  PELVAR::volume<float> f = offset_field(scan, _ep(4));
  const int64_t xs = f.xsize(), ys = f.ysize(), zs = f.zsize();
  const double cx = _ep(1), cy = _ep(2), cz = _ep(3);
  // p advances once per voxel and is never reset, which relies on x running fastest, then y, then
  // z, without gaps.
  float* p = f.nsfbegin();
  for (int64_t k = 0; k < zs; k++) {
    // The z and y parts are rounded to float and reused along the inner loops, while the x part
    // stays in double. Keeping them all in double could change the last bits of the result.
    const float zt = static_cast<float>(cz * centred_mm(k, zs, f.zdim()));
    for (int64_t j = 0; j < ys; j++) {
      const float yt = static_cast<float>(cy * centred_mm(j, ys, f.ydim()));
      for (int64_t i = 0; i < xs; i++, p++) {
        const double xt = cx * centred_mm(i, xs, f.xdim());
        *p = static_cast<float>(static_cast<double>(*p) + ((xt + static_cast<double>(yt)) + static_cast<double>(zt)));
      }
    }
  }
  return f;
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::LinearScanECModel::ECField(const PELVAR::volume<float> &) const")

namespace {

// Visits every voxel of f in storage order (x fastest) with its position in mm from
// the grid centre.
template <class F>
void add_to_each_voxel(PELVAR::volume<float>& f, F&& op)
{
  // y and z are worked out once per row and slice, x for each voxel. op gets a reference to the
  // voxel and can both read the value there and replace it.
  const int64_t xs = f.xsize(), ys = f.ysize(), zs = f.zsize();
  float* p = f.nsfbegin();
  for (int64_t k = 0; k < zs; k++) {
    const double z = centred_mm(k, zs, f.zdim());
    for (int64_t j = 0; j < ys; j++) {
      const double y = centred_mm(j, ys, f.ydim());
      for (int64_t i = 0; i < xs; i++, p++) op(*p, centred_mm(i, xs, f.xdim()), y, z);
    }
  }
}

// The nine terms up to second degree, in parameter order.
inline double quadratic_sum(const double* c, double x, double y, double z)
{
  // The order of the additions matters, because floating-point sums depend on it. The vector loops
  // for the quadratic field repeat this expression, so a change here must be made there too, or
  // voxels at the end of a row would follow another formula.
  return c[0] * x + c[1] * y + c[2] * z + c[3] * (x * x) + c[4] * (y * y) + c[5] * (z * z) + c[6] * (x * y) +
         c[7] * (x * z) + c[8] * (y * z);
}

// The ten third-degree terms, in parameter order.
inline double cubic_sum(const double* c, double x, double y, double z)
{
  return c[9] * (x * x * x) + c[10] * (y * y * y) + c[11] * (z * z * z) + c[12] * (x * x * y) + c[13] * (x * x * z) +
         c[14] * (x * y * z) + c[15] * (x * y * y) + c[16] * (y * y * z) + c[17] * (x * z * z) + c[18] * (y * z * z);
}

#if defined(__x86_64__)
// Set during static initialisation. Should a field be computed before that, the flag reads false
// and the two-voxel loop does the work instead.
const bool has_avx2 = __builtin_cpu_supports("avx2");

// Four voxels of a row from voxel 0 (returns where it stopped), each lane with the terms
// of quadratic_sum in its order.
__attribute__((target("avx2"))) int64_t quadratic_row4(const double* c, double xd, double xh, double y, double z,
                                                      float* p, int64_t xs)
{
  // The target attribute lets this one function use AVX2 while the rest of the file keeps the
  // general settings, so it may be called only after has_avx2 was found true. It requests no fused
  // multiply-add, which would round a product and a sum once instead of twice.
  typedef double d4 __attribute__((vector_size(32)));
  typedef float f4 __attribute__((vector_size(16)));
  int64_t i = 0;
  for (; i + 4 <= xs; i += 4) {
    const double fi = static_cast<double>(i);
    // The same computation as centred_mm, for four neighbouring voxels at once: xd is the voxel
    // size and xh the centre index.
    const d4 x = xd * (d4{fi, fi + 1.0, fi + 2.0, fi + 3.0} - xh);
    const d4 sum = c[0] * x + c[1] * y + c[2] * z + c[3] * (x * x) + c[4] * (y * y) + c[5] * (z * z) +
                   c[6] * (x * y) + c[7] * (x * z) + c[8] * (y * z);
    f4 pf;
    // Copying through memcpy avoids both an alignment requirement on p + i and a cast between
    // pointer types. The floats are widened to double for the sum and rounded once on the way
    // back.
    std::memcpy(&pf, p + i, sizeof(pf));
    const f4 v = __builtin_convertvector(__builtin_convertvector(pf, d4) + sum, f4);
    std::memcpy(p + i, &v, sizeof(v));
  }
  return i;
}
#endif

} // namespace

PELVAR::volume<float> QuadraticScanECModel::ECField(const PELVAR::volume<float>& scan) const try
{
  // The tenth element is the offset. It is rounded to float here, before the nine terms are added
  // to it.
  PELVAR::volume<float> f = offset_field(scan, _ep(10));
  double c[9];
  for (int i = 0; i < 9; i++) c[i] = _ep(i + 1);
  // Two voxels of a row at a time, each lane with the terms of quadratic_sum in its order.
  typedef double d2 __attribute__((vector_size(16)));
  const int64_t xs = f.xsize(), ys = f.ysize(), zs = f.zsize();
  const double xd = static_cast<double>(f.xdim()), xh = static_cast<double>(xs - 1) / 2.0;
  float* p = f.nsfbegin();
  for (int64_t k = 0; k < zs; k++) {
    const double z = centred_mm(k, zs, f.zdim());
    // Here p marks the start of the row and moves on by xs, whereas the linear model steps it
    // voxel by voxel; the loops below index from it.
    for (int64_t j = 0; j < ys; j++, p += xs) {
      const double y = centred_mm(j, ys, f.ydim());
      int64_t i = 0;
#if defined(__x86_64__)
      // Leaves i at the largest multiple of four not above xs, and the later loops continue from
      // there. A row of 11 voxels has 0 to 7 done here, 8 and 9 by the pair loop and 10 by the
      // scalar loop.
      if (has_avx2) i = quadratic_row4(c, xd, xh, y, z, p, xs);
#endif
      // Starts at 0 when the wider loop was not used, so it handles the whole row up to a possible
      // odd voxel.
      for (; i + 2 <= xs; i += 2) {
        const d2 x = xd * (d2{static_cast<double>(i), static_cast<double>(i + 1)} - xh);
        const d2 sum = c[0] * x + c[1] * y + c[2] * z + c[3] * (x * x) + c[4] * (y * y) + c[5] * (z * z) +
                       c[6] * (x * y) + c[7] * (x * z) + c[8] * (y * z);
        const d2 v = d2{static_cast<double>(p[i]), static_cast<double>(p[i + 1])} + sum;
        p[i] = static_cast<float>(v[0]);
        p[i + 1] = static_cast<float>(v[1]);
      }
      // Runs at most once per row, for the last voxel when xs is odd.
      for (; i < xs; i++)
        p[i] = static_cast<float>(static_cast<double>(p[i]) + quadratic_sum(c, centred_mm(i, xs, f.xdim()), y, z));
    }
  }
  return f;
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::QuadraticScanECModel::ECField(const PELVAR::volume<float> &) const")

PELVAR::volume<float> CubicScanECModel::ECField(const PELVAR::volume<float>& scan) const try
{
  // The twentieth element is the offset; the nineteen before it are copied to a plain array so
  // that the voxel loop does not go through NEWMAT's element access.
  PELVAR::volume<float> f = offset_field(scan, _ep(20));
  double c[19];
  for (int i = 0; i < 19; i++) c[i] = _ep(i + 1);
  // The second-degree sum is stored (rounded to float) before the third-degree terms.
  add_to_each_voxel(f, [&c](float& v, double x, double y, double z) {
    // Merging the two statements would drop the rounding in between and could change the last bits
    // of the field.
    v = static_cast<float>(static_cast<double>(v) + quadratic_sum(c, x, y, z));
    v = static_cast<float>(static_cast<double>(v) + cubic_sum(c, x, y, z));
  });
  return f;
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::CubicScanECModel::ECField(const PELVAR::volume<float> &) const")

PELVAR::volume<float> NoECScanECModel::ECField(const PELVAR::volume<float>& scan) const try
{
  PELVAR::volume<float> f(scan, PELVAR::fullcopy);
  // A zero field on the grid of scan, so callers can treat this model like the others.
  f = 0.0f;
  return f;
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::NoECScanECModel::ECField(const PELVAR::volume<float> &) const")

} // namespace DRAVEL
