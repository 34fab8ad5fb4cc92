/*
 * Moves one acquired image between its own scan space and a common model space, using its movement
 * parameters, an eddy-current field in Hz and an optional susceptibility field. The fields are
 * summed on one grid, turned into displacements along the phase encoding, and applied together
 * with the movement matrix. Volumetric movement does this in one 3D transform; slice-to-volume
 * movement resamples each slice in its own plane and leaves the z direction to a stack resampler.
 * Outlier replacement edits the working image in place, so the overwritten slices are kept in _ols
 * until they are restored. Setting the interpolation or the parameters affects later transforms,
 * not earlier results.
 */
#include "ECScanClasses.h"

#include "CPUStackResampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "DravelUtils.h"
#include "plimo/plimo.h"
#include "utils/threads.h"

namespace DRAVEL {

namespace {

// A copy of ima with every voxel 0.
PELVAR::volume<float> zero_copy(const PELVAR::volume<float>& ima)
{
  // The full copy brings the sizes, voxel dimensions and other properties of ima along, so results
  // written into z line up with it. The voxel values it also brings are thrown away on the next
  // line.
  PELVAR::volume<float> z(ima, PELVAR::fullcopy);
  z = 0.0f;
  return z;
}

// Start mask for affine_transform on the grid of ima, with 1 in each voxel. Callers read it back
// after the transform as the validity of the voxels.
PELVAR::volume<char> ones_byte_mask(const PELVAR::volume<float>& ima)
{
  PELVAR::volume<char> mask(ima.xsize(), ima.ysize(), ima.zsize(), Utilities::NoOfThreads(0));
  PELVAR::copybasicproperties(ima, mask);
  mask = static_cast<char>(1);
  return mask;
}

// Voxel-wise product of every 3D volume of a series with one 3D volume.
void multiply_each_volume(PELVAR::volume<float>& series, const PELVAR::volume<float>& vol)
{
  // The voxel count of vol is used as the step between the volumes of series, so vol must be a
  // single 3D volume with the same x, y and z sizes. With nvox 1000, the volume t = 2 starts at s
  // + 2000.
  const int64_t nvox = vol.nvoxels();
  const float* v = vol.fbegin();
  float* s = series.nsfbegin();
  for (int64_t t = 0; t < series.tsize(); t++) {
    float* st = s + t * nvox;
    for (int64_t i = 0; i < nvox; i++) st[i] *= v[i];
  }
}

} // namespace

// ---- record -------------------------------------------------------------------------

ECScan::ECScan(const PELVAR::volume<float>& ima, const AcqPara& acqp, const DiffPara& diffp, const ScanMovementModel& mp,
               const MultiBandGroups& mbg, std::shared_ptr<ScanECModel> ecp, int si, const ECScan* prev,
               double mrl) try
  : _ima(ima, PELVAR::fullcopy), _ols(static_cast<size_t>(ima.zsize()), nullptr), _acqp(acqp), _diffp(diffp), _mp(mp),
    _mbg(mbg), _ecp(ecp->Clone()), _lml(1e-6), _pp(), _mrl(mrl), _si(si), _prev(prev),
    _wp(mbg.NGroups(), arma::fill::zeros), _wc(mbg.NGroups(), arma::fill::ones)
{
} DRAVEL_CATCH("DRAVEL::ECScan::ECScan(const PELVAR::volume<float> &, const DRAVEL::AcqPara &, const DRAVEL::DiffPara &, const DRAVEL::ScanMovementModel &, const DRAVEL::MultiBandGroups &, std::shared_ptr<DRAVEL::ScanECModel>, int, const DRAVEL::ECScan *, double)")

ECScan::ECScan(const PELVAR::volume<float>& ima, const AcqPara& acqp, const ScanMovementModel& mp,
               const MultiBandGroups& mbg, int si, double mrl) try
  : _ima(ima, PELVAR::fullcopy), _ols(static_cast<size_t>(ima.zsize()), nullptr), _acqp(acqp), _diffp(-100.0), _mp(mp),
    _mbg(mbg), _ecp(std::make_shared<NoECScanECModel>()), _lml(1e-6), _pp(), _mrl(mrl), _si(si), _prev(nullptr),
    _wp(mbg.NGroups(), arma::fill::zeros), _wc(mbg.NGroups(), arma::fill::ones)
{
} DRAVEL_CATCH("DRAVEL::ECScan::ECScan(const PELVAR::volume<float> &, const DRAVEL::AcqPara &, const DRAVEL::ScanMovementModel &, const DRAVEL::MultiBandGroups &, int, double)")

ECScan::ECScan(const ECScan& inp) try
  : _ima(inp._ima, PELVAR::fullcopy), _ols(inp._ols.size(), nullptr), _acqp(inp._acqp), _diffp(inp._diffp),
    _mp(inp._mp), _mbg(inp._mbg), _ecp(inp._ecp->Clone()), _lml(inp._lml), _pp(inp._pp), _mrl(inp._mrl),
    _si(inp._si), _prev(inp._prev), _wp(inp._wp), _wc(inp._wc)
{
  // The initialiser list has given _ols its length with null entries, which is the state
  // copy_ols_from needs. The eddy-current model was cloned there, so changing parameters in one
  // scan leaves the other alone.
  copy_ols_from(inp);
} DRAVEL_CATCH("DRAVEL::ECScan::ECScan(const DRAVEL::ECScan &)")

// Assignment deep-copies like the copy constructor, so that two scans never share
// (and never both release) a saved slice.
ECScan& ECScan::operator=(const ECScan& rhs) try
{
  // Without this test, release_ols would delete the saved slices that are about to be copied.
  if (this == &rhs) return *this;
  // The clone is made before any member changes, so a throw from Clone leaves this scan as it was.
  std::shared_ptr<ScanECModel> ecp = rhs._ecp->Clone();
  _ima = rhs._ima;
  // The old buffers go first, because assign overwrites the raw pointers and the memory behind
  // them would be lost. The null entries it leaves are what copy_ols_from expects.
  release_ols();
  _ols.assign(rhs._ols.size(), nullptr);
  copy_ols_from(rhs);
  _acqp = rhs._acqp; _diffp = rhs._diffp; _mp = rhs._mp; _mbg = rhs._mbg; _ecp = ecp;
  // _prev is copied as a bare pointer that this class does not delete. Both scans then refer to
  // the same predecessor, which must outlive them.
  _lml = rhs._lml; _pp = rhs._pp; _mrl = rhs._mrl; _si = rhs._si; _prev = rhs._prev;
  _wp = rhs._wp; _wc = rhs._wc;
  return *this;
} DRAVEL_CATCH("DRAVEL::ECScan &DRAVEL::ECScan::operator=(const DRAVEL::ECScan &)")

ECScan::~ECScan() { release_ols(); }

// Gives this scan its own buffers for the slices saved in inp. _ols must already have the length
// of inp._ols and hold null entries, since existing pointers would be overwritten without being
// freed. A null entry in inp means the slice is not replaced, and it stays null here.
void ECScan::copy_ols_from(const ECScan& inp)
{
  const size_t n = static_cast<size_t>(inp._ima.xsize() * inp._ima.ysize());
  try {
    for (size_t k = 0; k < inp._ols.size(); k++) {
      if (inp._ols[k]) {
        _ols[k] = new float[n];
        std::memcpy(_ols[k], inp._ols[k], n * sizeof(float));
      }
    }
  } catch (...) {
    // When called from the copy constructor, a throw means the destructor will not run, so the
    // buffers made so far have to be freed here before passing the exception on.
    release_ols();
    throw;
  }
}

// Frees the saved slices without putting them back into the image. The list keeps its length and
// its entries become null, so a second call does no harm.
void ECScan::release_ols()
{
  for (float*& p : _ols) {
    delete[] p;
    p = nullptr;
  }
}

AcqPara ECScan::GetAcqPara() const try
{
  return _acqp;
} DRAVEL_CATCH("DRAVEL::AcqPara DRAVEL::ECScan::GetAcqPara() const")

bool ECScan::in_list(unsigned int s, const std::vector<unsigned int>& l) const try
{
  // An empty list gives false for any slice, which is how SetAsOutliers comes to restore the
  // earlier outliers when it is given no new ones.
  for (unsigned int e : l) if (e == s) return true;
  return false;
} DRAVEL_CATCH("bool DRAVEL::ECScan::in_list(unsigned int, const std::vector<unsigned int> &) const")

// ---- parameters -----------------------------------------------------------------------

unsigned int ECScan::NDerivs(ParametersType whichp) const try
{
  // A type other than Movement or EC counts both models. Movement derivatives come first and
  // eddy-current ones follow; deriv_slot and the regularisation methods rely on that order.
  if (whichp == ParametersType::Movement) return _mp.NDerivs();
  if (whichp == ParametersType::EC) return _ecp->NDerivs();
  return _mp.NDerivs() + _ecp->NDerivs();
} DRAVEL_CATCH("unsigned int DRAVEL::ECScan::NDerivs(DRAVEL::ParametersType) const")

unsigned int ECScan::NCompoundDerivs(ParametersType whichp) const try
{
  // Same split as NDerivs, but for compound derivatives, which have their own count and their own
  // index in GetCompoundDerivInstructions.
  if (whichp == ParametersType::Movement) return _mp.NCompoundDerivs();
  if (whichp == ParametersType::EC) return _ecp->NCompoundDerivs();
  return _mp.NCompoundDerivs() + _ecp->NCompoundDerivs();
} DRAVEL_CATCH("unsigned int DRAVEL::ECScan::NCompoundDerivs(DRAVEL::ParametersType) const")

// Which model a derivative index of the given parameter type addresses (true for the
// movement model) and the index within it; an index beyond the range raises the
// operation's own message (op is the operation's name).
std::pair<bool, unsigned int> ECScan::deriv_slot(const char* op, unsigned int indx, ParametersType whichp,
                                                 bool allow_field_offset) const
{
  const unsigned int M = _mp.NDerivs();
  // With the field offset allowed, the upper limit is the full parameter count of the eddy-current
  // model instead of its derivative count. The flag has no effect on the movement range.
  const unsigned int E = allow_field_offset ? _ecp->NParam() : _ecp->NDerivs();
  const std::string ecmsg = std::string("ECScan::") + op +
                            (allow_field_offset ? "(allow_field_offset=true)" : "(allow_field_offset=false)") +
                            ": indx out of range";
  if (whichp == ParametersType::Movement) {
    if (indx >= M) throw DravelException(std::string("ECScan::") + op + ": indx out of range");
    return {true, indx};
  }
  if (whichp == ParametersType::EC) {
    if (indx >= E) throw DravelException(ecmsg);
    return {false, indx};
  }
  // In the joint numbering the eddy-current indices follow the movement ones. With M = 6 and E =
  // 10, index 5 gives {true, 5}, index 6 gives {false, 0}, index 15 gives {false, 9} and index 16
  // throws.
  if (indx >= M + E) throw DravelException(ecmsg);
  if (indx < M) return {true, indx};
  return {false, indx - M};
}

double ECScan::GetDerivParam(unsigned int indx, ParametersType whichp, bool allow_field_offset) const try
{
  const auto slot = deriv_slot("GetDerivParam", indx, whichp, allow_field_offset);
  // The flag goes on to the eddy-current model so that it reads the index over the same range that
  // deriv_slot has just checked.
  return slot.first ? _mp.GetParam(slot.second) : _ecp->GetDerivParam(slot.second, allow_field_offset);
} DRAVEL_CATCH("double DRAVEL::ECScan::GetDerivParam(unsigned int, DRAVEL::ParametersType, bool) const")

double ECScan::GetDerivScale(unsigned int indx, ParametersType whichp, bool allow_field_offset) const try
{
  const auto slot = deriv_slot("GetDerivScale", indx, whichp, allow_field_offset);
  return slot.first ? _mp.GetDerivScale(slot.second) : _ecp->GetDerivScale(slot.second, allow_field_offset);
} DRAVEL_CATCH("double DRAVEL::ECScan::GetDerivScale(unsigned int, DRAVEL::ParametersType, bool) const")

void ECScan::SetDerivParam(unsigned int indx, double p, ParametersType whichp, bool allow_field_offset) try
{
  const auto slot = deriv_slot("SetDerivParam", indx, whichp, allow_field_offset);
  // Changes one parameter in place. Fields and matrices are computed from the models when asked
  // for, so the next transform already uses the new value.
  if (slot.first) _mp.SetParam(slot.second, p);
  else _ecp->SetDerivParam(slot.second, p, allow_field_offset);
} DRAVEL_CATCH("void DRAVEL::ECScan::SetDerivParam(unsigned int, double, DRAVEL::ParametersType, bool)")

DerivativeInstructions ECScan::GetCompoundDerivInstructions(unsigned int indx, ParametersType whichp) const try
{
  // The movement model needs the multi-band groups to build its instructions, while the
  // eddy-current model needs the binarised phase-encode vector. In the joint numbering the
  // movement entries again come first.
  const char* msg = "ECScan::GetCompoundDerivInstructions: indx out of range";
  if (whichp == ParametersType::Movement) {
    if (indx >= _mp.NCompoundDerivs()) throw DravelException(msg);
    return _mp.GetCompoundDerivInstructions(indx, _mbg);
  }
  if (whichp == ParametersType::EC) {
    if (indx >= _ecp->NCompoundDerivs()) throw DravelException(msg);
    return _ecp->GetCompoundDerivInstructions(indx, _acqp.BinarisedPhaseEncodeVector());
  }
  if (indx >= _mp.NCompoundDerivs() + _ecp->NCompoundDerivs()) throw DravelException(msg);
  if (indx < _mp.NCompoundDerivs()) return _mp.GetCompoundDerivInstructions(indx, _mbg);
  DerivativeInstructions di =
    _ecp->GetCompoundDerivInstructions(indx - _mp.NCompoundDerivs(), _acqp.BinarisedPhaseEncodeVector());
  // The eddy-current model numbers its derivatives from 0, but in the joint vector they come after
  // the movement ones. Two different counts are involved: the compound index was reduced by
  // NCompoundDerivs(), while the shift here is the number of single derivatives, NDerivs().
  di.AddIndexOffset(_mp.NDerivs());
  return di;
} DRAVEL_CATCH("DRAVEL::DerivativeInstructions DRAVEL::ECScan::GetCompoundDerivInstructions(unsigned int, DRAVEL::ParametersType) const")

void ECScan::SetParams(const NEWMAT::ColumnVector& mpep, ParametersType whichp) try
{
  if (whichp == ParametersType::Movement) _mp.SetParams(mpep);
  else if (whichp == ParametersType::EC) _ecp->SetParams(mpep);
  else {
    // The vector holds full parameter sets, so the split uses NParam and not NDerivs. With M = 6
    // and E = 10 it must have 16 rows: 1 to 6 go to the movement model and 7 to 16 to the
    // eddy-current model.
    const int M = static_cast<int>(_mp.NParam());
    const int E = static_cast<int>(_ecp->NParam());
    // Checked before either model is touched, so a vector of the wrong length cannot leave one
    // model updated and the other not.
    if (mpep.Nrows() != M + E) throw DravelException("ECScan::SetParams: mismatched mpep");
    const NEWMAT::ColumnVector mp = mpep.Rows(1, M);
    NEWMAT::ColumnVector ep;
    // Without eddy-current parameters ep stays an empty vector, and the row range M + 1 to M is
    // not formed.
    if (E > 0) ep = mpep.Rows(M + 1, M + E);
    _mp.SetParams(mp);
    _ecp->SetParams(ep);
  }
} DRAVEL_CATCH("void DRAVEL::ECScan::SetParams(const NEWMAT::ColumnVector &, DRAVEL::ParametersType)")

void ECScan::SetS2VMovement(const NEWMAT::Matrix& mt) try
{
  if (mt.Nrows() != static_cast<int>(_mbg.NGroups()) || mt.Ncols() != 6)
    throw DravelException("ECScan::SetS2VMovement: Invalid size movement trace matrix");
  // The input has one row per group and six columns, one for each movement parameter. The model
  // takes the transpose, with one column per group.
  const NEWMAT::Matrix gwmp = mt.t();
  _mp.SetGroupWiseParameters(gwmp);
} DRAVEL_CATCH("void DRAVEL::ECScan::SetS2VMovement(const NEWMAT::Matrix &)")

void ECScan::SetFieldOffset(double ofst) try
{
  _ecp->SetFieldOffset(ofst);
} DRAVEL_CATCH("void DRAVEL::ECScan::SetFieldOffset(double)")

double ECScan::GetReg(ParametersType whichp) const try
{
  // The penalty applies to slice-to-volume movement alone. It is the quadratic form of the
  // movement parameters with the model's Hessian, scaled by _mrl, and is 0 when the eddy-current
  // parameters are asked for or the weight is 0.
  if (whichp == ParametersType::EC || !IsSliceToVol() || _mrl == 0.0) return 0.0;
  const NEWMAT::ColumnVector m = _mp.GetParams();
  const NEWMAT::Matrix H = _mp.GetHessian(_mbg.NGroups());
  const NEWMAT::ColumnVector Hm = H * m;
  return _mrl * NEWMAT::DotProduct(m, Hm);
} DRAVEL_CATCH("double DRAVEL::ECScan::GetReg(DRAVEL::ParametersType) const")

NEWMAT::ColumnVector ECScan::GetRegGrad(ParametersType whichp) const try
{
  // The length follows the requested parameter type, while the penalty fills just the leading
  // movement entries. In the joint case the eddy-current entries keep the 0 set here.
  NEWMAT::ColumnVector grad(static_cast<int>(NDerivs(whichp)));
  grad = 0.0;
  if (whichp == ParametersType::EC || !IsSliceToVol() || _mrl == 0.0) return grad;
  const NEWMAT::ColumnVector m = _mp.GetParams();
  const NEWMAT::Matrix H = _mp.GetHessian(_mbg.NGroups());
  const NEWMAT::ColumnVector Hm = H * m;
  for (int i = 1; i <= Hm.Nrows(); i++) grad(i) = _mrl * Hm(i);
  return grad;
} DRAVEL_CATCH("NEWMAT::ColumnVector DRAVEL::ECScan::GetRegGrad(DRAVEL::ParametersType) const")

NEWMAT::Matrix ECScan::GetRegHess(ParametersType whichp) const try
{
  const int n = static_cast<int>(NDerivs(whichp));
  NEWMAT::Matrix hess(n, n);
  if (whichp == ParametersType::EC || !IsSliceToVol() || _mrl == 0.0) return hess;
  const NEWMAT::Matrix H = _mp.GetHessian(_mbg.NGroups());
  // The movement block goes into the top left corner, because movement derivatives come first in
  // the joint numbering.
  for (int r = 1; r <= H.Nrows(); r++)
    for (int c = 1; c <= H.Ncols(); c++) hess(r, c) = _mrl * H(r, c);
  return hess;
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::ECScan::GetRegHess(DRAVEL::ParametersType) const")

double ECScan::GetMovementStd(unsigned int mi, std::vector<unsigned int> icsl) const try
{
  // mi is a 0-based index into the six movement parameters, so 5 is the last one accepted.
  if (mi > 5) throw DravelException("ECScan::GetMovementStd: mi out of range");
  // The entries of icsl are used as group numbers further down. That agrees with slice numbers
  // only if a group holds a single slice, so a list is refused when the multi-band factor is above
  // 1.
  if (_mbg.MBFactor() > 1 && !icsl.empty())
    throw DravelException("ECScan::GetMovementStd: non-zero icsl can only be used for single-band data");
  const unsigned int ngrp = _mbg.NGroups();
  // An empty list stands for the whole scan and is filled with 0, 1, 2 and so on up to the last
  // group.
  if (icsl.empty()) {
    icsl.resize(ngrp);
    for (unsigned int g = 0; g < ngrp; g++) icsl[g] = g;
  }
  // Volumetric movement has one set of parameters for the whole volume, hence no spread. This
  // comes before the range test on the entries of icsl, so a number out of range goes unnoticed
  // here and throws only for slice-to-volume movement.
  if (!IsSliceToVol()) return 0.0;
  std::vector<double> v;
  v.reserve(icsl.size());
  for (unsigned int g : icsl) {
    if (g >= ngrp) throw DravelException("ECScan::GetMovementStd: icsl out of range");
    // The parameter vector counts from 1, so mi = 0 reads its first row.
    v.push_back(_mp.GetGroupWiseParams(g, ngrp)(static_cast<int>(mi) + 1));
  }
  // One group has no spread; the sample formula would give 0/0.
  if (v.size() < 2) return 0.0;
  const double n = static_cast<double>(v.size());
  double mean = 0.0;
  for (double x : v) mean += x;
  mean /= n;
  double ss = 0.0;
  for (double x : v) ss += (x - mean) * (x - mean);
  // Sample standard deviation with n - 1 in the denominator. For the values 1, 2 and 3 the mean is
  // 2 and the squared deviations sum to 2, which gives sqrt(2 / 2) = 1.
  return std::sqrt(ss / (n - 1.0));
} DRAVEL_CATCH("double DRAVEL::ECScan::GetMovementStd(unsigned int, std::vector<unsigned int>) const")

// ---- movement matrices -------------------------------------------------------------------

NEWMAT::Matrix ECScan::ForwardMovementMatrix() const try
{
  return _mp.ForwardMovementMatrix(_ima);
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::ECScan::ForwardMovementMatrix() const")

NEWMAT::Matrix ECScan::ForwardMovementMatrix(unsigned int grp) const try
{
  // The number of groups goes along with the group index, because the movement model does not hold
  // the grouping itself.
  return _mp.ForwardMovementMatrix(_ima, grp, _mbg.NGroups());
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::ECScan::ForwardMovementMatrix(unsigned int) const")

NEWMAT::Matrix ECScan::InverseMovementMatrix() const try
{
  return _mp.InverseMovementMatrix(_ima);
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::ECScan::InverseMovementMatrix() const")

NEWMAT::Matrix ECScan::InverseMovementMatrix(unsigned int grp) const try
{
  return _mp.InverseMovementMatrix(_ima, grp, _mbg.NGroups());
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::ECScan::InverseMovementMatrix(unsigned int) const")

NEWMAT::Matrix ECScan::RestrictedInverseMovementMatrix(const std::vector<unsigned int>& rindx) const try
{
  // rindx holds 0-based parameter indices. total_displacement_to_model_space passes 0 for a phase
  // encoding with an x component and 1 for one with a y component.
  return _mp.RestrictedInverseMovementMatrix(_ima, rindx);
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::ECScan::RestrictedInverseMovementMatrix(const std::vector<unsigned int> &) const")

// ---- images ------------------------------------------------------------------------------

PELVAR::volume<float> ECScan::GetOriginalIma() const try
{
  // Starts from the working image, outlier replacements included, and writes the saved slices over
  // it. The working image itself is not changed.
  PELVAR::volume<float> vol(_ima, PELVAR::fullcopy);
  for (size_t k = 0; k < _ols.size(); k++) {
    if (_ols[k]) {
      // The saved buffer runs with i fastest and then j, the order in which SetAsOutliers filled
      // it. Swapping the two loops would scramble the slice.
      const float* p = _ols[k];
      for (int64_t j = 0; j < _ima.ysize(); j++)
        for (int64_t i = 0; i < _ima.xsize(); i++) vol(i, j, static_cast<int64_t>(k)) = *p++;
    }
  }
  return vol;
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::GetOriginalIma() const")

PELVAR::volume<float> ECScan::GetUnwarpedIma(std::shared_ptr<const PELVAR::volume<float>> susc,
                                             const PELVAR::volume<float> pred, PELVAR::volume<float>& omask) const try
{
  // The prediction matters only for slice-to-volume movement, where it can support the
  // interpolation along z; the volumetric path ignores it. The last argument asks for Jacobian
  // modulation.
  if (IsSliceToVol()) return transform_slice_to_vol_to_model_space(_ima, susc, &pred, omask, true);
  return transform_to_model_space(_ima, susc, omask, true);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::GetUnwarpedIma(std::shared_ptr<const PELVAR::volume<float>>, const PELVAR::volume<float>, PELVAR::volume<float> &) const")

PELVAR::volume<float> ECScan::GetUnwarpedIma(std::shared_ptr<const PELVAR::volume<float>> susc,
                                             PELVAR::volume<float>& omask) const try
{
  // A null prediction makes the resampler work from the slices alone.
  if (IsSliceToVol()) return transform_slice_to_vol_to_model_space(_ima, susc, nullptr, omask, true);
  return transform_to_model_space(_ima, susc, omask, true);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::GetUnwarpedIma(std::shared_ptr<const PELVAR::volume<float>>, PELVAR::volume<float> &) const")

PELVAR::volume<float> ECScan::GetUnwarpedIma(std::shared_ptr<const PELVAR::volume<float>> susc) const try
{
  // This form has no mask to return, but the transforms need somewhere to write one, so a local
  // volume takes it.
  PELVAR::volume<float> omask = zero_copy(_ima);
  if (IsSliceToVol()) return transform_slice_to_vol_to_model_space(_ima, susc, nullptr, omask, true);
  return transform_to_model_space(_ima, susc, omask, true);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::GetUnwarpedIma(std::shared_ptr<const PELVAR::volume<float>>) const")

PELVAR::volume<float> ECScan::GetUnwarpedOriginalIma(std::shared_ptr<const PELVAR::volume<float>> susc,
                                                     const PELVAR::volume<float>& pred,
                                                     PELVAR::volume<float>& omask) const try
{
  // The outlier slices are put back in a copy first, so the result shows the acquired data and not
  // the replacements. Movement and fields are those of GetUnwarpedIma.
  const PELVAR::volume<float> orig = GetOriginalIma();
  if (IsSliceToVol()) return transform_slice_to_vol_to_model_space(orig, susc, &pred, omask, true);
  return transform_to_model_space(orig, susc, omask, true);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::GetUnwarpedOriginalIma(std::shared_ptr<const PELVAR::volume<float>>, const PELVAR::volume<float> &, PELVAR::volume<float> &) const")

PELVAR::volume<float> ECScan::GetUnwarpedOriginalIma(std::shared_ptr<const PELVAR::volume<float>> susc,
                                                     PELVAR::volume<float>& omask) const try
{
  const PELVAR::volume<float> orig = GetOriginalIma();
  if (IsSliceToVol()) return transform_slice_to_vol_to_model_space(orig, susc, nullptr, omask, true);
  return transform_to_model_space(orig, susc, omask, true);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::GetUnwarpedOriginalIma(std::shared_ptr<const PELVAR::volume<float>>, PELVAR::volume<float> &) const")

PELVAR::volume<float> ECScan::GetUnwarpedOriginalIma(std::shared_ptr<const PELVAR::volume<float>> susc) const try
{
  const PELVAR::volume<float> orig = GetOriginalIma();
  PELVAR::volume<float> omask = zero_copy(orig);
  if (IsSliceToVol()) return transform_slice_to_vol_to_model_space(orig, susc, nullptr, omask, true);
  return transform_to_model_space(orig, susc, omask, true);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::GetUnwarpedOriginalIma(std::shared_ptr<const PELVAR::volume<float>>) const")

PELVAR::volume<float> ECScan::GetVolumetricUnwarpedIma(std::shared_ptr<const PELVAR::volume<float>> susc,
                                                       PELVAR::volume<float>& deriv) const try
{
  // There is no slice-to-volume branch for the resampling here: one matrix moves the whole volume.
  // That is what lets the spatial derivatives be computed in the same pass as the image.
  PELVAR::volume<float> omask = zero_copy(_ima);
  return transform_volumetric_to_model_space(_ima, susc, omask, deriv, true);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::GetVolumetricUnwarpedIma(std::shared_ptr<const PELVAR::volume<float>>, PELVAR::volume<float> &) const")

PELVAR::volume<float> ECScan::transform_to_model_space(const PELVAR::volume<float>& ima,
                                                       std::shared_ptr<const PELVAR::volume<float>> susc,
                                                       PELVAR::volume<float>& omask, bool jacmod) const try
{
  PELVAR::volume<float> vout = zero_copy(_ima);
  // Left empty on purpose; the field call below gives it its size and values.
  PELVAR::volume<float> jac(Utilities::NoOfThreads(0));
  // This call overwrites omask with the validity of the field, so it has to come before omask is
  // multiplied further down. The displacements in df are in mm.
  const PELVAR::volume<float> df = FieldForScanToModelTransform(susc, omask, jac);
  const NEWMAT::Matrix aff = InverseMovementMatrix();
  PELVAR::volume<char> mask(vout.xsize(), vout.ysize(), vout.zsize(), Utilities::NoOfThreads(0));
  PELVAR::copybasicproperties(ima, mask);
  mask = static_cast<char>(1);
  PELVAR::general_transform(ima, aff, df, vout, mask, Utilities::NoOfThreads(0));
  // omask holds the validity of the field and mask that of the image sampling. The product keeps 1
  // only where both hold: 1 * 0 gives 0 for a voxel whose field is known but whose position falls
  // outside the image.
  omask *= DravelUtils::ConvertMaskToFloat(mask);
  // Trilinear interpolation of a 0/1 mask stays between 0 and 1, whereas a spline could overshoot
  // at the edges.
  DravelUtils::SetTrilinearInterp(omask);
  // Multiplying by the Jacobian corrects the intensity for local stretching or compression of the
  // image. Without jacmod the caller gets the resampled values as they are.
  if (jacmod) return vout * jac;
  return vout;
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::transform_to_model_space(const PELVAR::volume<float> &, std::shared_ptr<const PELVAR::volume<float>>, PELVAR::volume<float> &, bool) const")

PELVAR::volume<float> ECScan::transform_volumetric_to_model_space(const PELVAR::volume<float>& ima,
                                                                  std::shared_ptr<const PELVAR::volume<float>> susc,
                                                                  PELVAR::volume<float>& omask,
                                                                  PELVAR::volume<float>& deriv, bool jacmod) const try
{
  PELVAR::volume<float> vout = zero_copy(_ima);
  PELVAR::volume<float> jac(Utilities::NoOfThreads(0));
  const PELVAR::volume<float> df = FieldForScanToModelTransform(susc, omask, jac);
  const NEWMAT::Matrix aff = InverseMovementMatrix();
  PELVAR::volume<char> mask(vout.xsize(), vout.ysize(), vout.zsize(), Utilities::NoOfThreads(0));
  PELVAR::copybasicproperties(ima, mask);
  mask = static_cast<char>(1);
  // A caller's volume of another shape would be written out of bounds.
  if (deriv.xsize() != vout.xsize() || deriv.ysize() != vout.ysize() || deriv.zsize() != vout.zsize() ||
      deriv.tsize() != 3) {
    // The last dimension has three entries, one for the derivative along each axis. Resizing drops
    // whatever the caller's volume held.
    deriv.reinitialize(vout.xsize(), vout.ysize(), vout.zsize(), 3);
    PELVAR::copybasicproperties(vout, deriv);
  }
  // Needed even when the shape already fits, so that values from an earlier call cannot remain in
  // deriv.
  deriv = 0.0f;
  PELVAR::general_transform_3partial(ima, aff, df, vout, deriv, mask, Utilities::NoOfThreads(0));
  omask *= DravelUtils::ConvertMaskToFloat(mask);
  DravelUtils::SetTrilinearInterp(omask);
  if (jacmod) {
    // The derivatives get the same scaling as the image, so the two stay comparable. The Jacobian
    // acts as a fixed factor; no term for its own spatial change is added.
    multiply_each_volume(deriv, jac);
    return jac * vout;
  }
  return vout;
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::transform_volumetric_to_model_space(const PELVAR::volume<float> &, std::shared_ptr<const PELVAR::volume<float>>, PELVAR::volume<float> &, PELVAR::volume<float> &, bool) const")

PELVAR::volume<float> ECScan::transform_slice_to_vol_to_model_space(const PELVAR::volume<float>& ima,
                                                                    std::shared_ptr<const PELVAR::volume<float>> susc,
                                                                    const PELVAR::volume<float>* pred,
                                                                    PELVAR::volume<float>& omask, bool jacmod) const try
{
  // Works in two steps. get_slice_stack_and_zcoords corrects each slice within its plane and notes
  // the model-space z of its voxels; the resampler then interpolates the unevenly spaced values
  // along z onto the regular grid.
  const PELVAR::volume<float> ovol = zero_copy(_ima);
  PELVAR::volume<float> stack(ovol), zcoord(ovol), stackmask(ovol);
  get_slice_stack_and_zcoords(ima, susc, stack, zcoord, stackmask, jacmod);
  const double lambda = _pp.GetSplineInterpLambda();
  // The prediction is used only if the caller gave one and the z interpolation is not trilinear.
  // Otherwise the resampler is built without it and is told which interpolation to use.
  if (pred && _pp.GetS2VInterp() != PELVAR::trilinear) {
    const CPUStackResampler sr(stack, zcoord, *pred, stackmask, lambda);
    // The resampler was given stackmask, so its own mask replaces the content of omask instead of
    // being multiplied into it.
    omask = sr.GetMask();
    return sr.GetImage();
  }
  const CPUStackResampler sr(stack, zcoord, stackmask, _pp.GetS2VInterp(), lambda);
  omask = sr.GetMask();
  return sr.GetImage();
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::transform_slice_to_vol_to_model_space(const PELVAR::volume<float> &, std::shared_ptr<const PELVAR::volume<float>>, const PELVAR::volume<float> *, PELVAR::volume<float> &, bool) const")


PELVAR::volume<float> ECScan::ECField() const try
{
  // Finds out whether the group weights change anything. The constructors set _wp to 0 and _wc to
  // 1, which leaves the scan's own field as it is; _wp counts only when there is a previous scan.
  // Writing the tests as a negated equality makes a NaN weight count as a change.
  bool weighted = false;
  if (_prev) {
    for (arma::uword i = 0; i < _wp.n_rows; i++) if (!(_wp(i) == 0.0)) weighted = true;
  }
  for (arma::uword i = 0; i < _wc.n_rows; i++) if (!(_wc(i) == 1.0)) weighted = true;
  PELVAR::volume<float> F = _ecp->ECField(_ima);
  if (!weighted) return F;
  // The previous scan contributes the field of its model, not its own mixed field, so the mixing
  // reaches back one scan and no further.
  PELVAR::volume<float> P = _prev ? _prev->_ecp->ECField(_ima) : zero_copy(_ima);
  // Each group has one pair of weights for its slices. With wp = 0.25, wc = 0.5, P = 8 and F = 20
  // the voxel becomes 2 + 10 = 12. F is overwritten in place, so a slice must belong to just one
  // group or it would be weighted twice.
  for (unsigned int t = 0; t < _mbg.NGroups(); t++) {
    const std::vector<unsigned int>& sl = _mbg.SlicesAtTimePoint(t);
    const double wp = _wp(t), wc = _wc(t);
    for (unsigned int k : sl) {
      for (int64_t j = 0; j < F.ysize(); j++) {
        for (int64_t i = 0; i < F.xsize(); i++) {
          const int64_t kk = static_cast<int64_t>(k);
          F(i, j, kk) = static_cast<float>(wp * static_cast<double>(P(i, j, kk)) + wc * static_cast<double>(F(i, j, kk)));
        }
      }
    }
  }
  return F;
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::ECField() const")

void ECScan::UnmixedECFields(PELVAR::volume<float>& own, PELVAR::volume<float>& prev) const try
{
  // Lets a caller evaluate both fields once and then mix them group by group with
  // MixECFieldsInGroup. Without a previous scan, prev is a zero field on the scan's grid, so it
  // has the size that method demands.
  own = _ecp->ECField(_ima);
  prev = _prev ? _prev->_ecp->ECField(_ima) : zero_copy(_ima);
} DRAVEL_CATCH("void DRAVEL::ECScan::UnmixedECFields(PELVAR::volume<float> &, PELVAR::volume<float> &) const")

// The test of ECField.
bool ECScan::MixesECFields() const try
{
  // This has to stay in step with the test in ECField. If the two differed, mixing by group would
  // give another field than ECField for the same weights.
  bool weighted = false;
  if (_prev) {
    for (arma::uword i = 0; i < _wp.n_rows; i++) if (!(_wp(i) == 0.0)) weighted = true;
  }
  for (arma::uword i = 0; i < _wc.n_rows; i++) if (!(_wc(i) == 1.0)) weighted = true;
  return weighted;
} DRAVEL_CATCH("bool DRAVEL::ECScan::MixesECFields() const")

// ECField's arithmetic, voxel by voxel, for the slices of one group.
void ECScan::MixECFieldsInGroup(const PELVAR::volume<float>& own, const PELVAR::volume<float>& prev,
                                unsigned int group, PELVAR::volume<float>& tot) const try
{
  // The loops below use flat pointers without bounds checks, so the three volumes must match the
  // scan's grid exactly.
  const auto fits = [this](const PELVAR::volume<float>& v) {
    return v.xsize() == _ima.xsize() && v.ysize() == _ima.ysize() && v.zsize() == _ima.zsize();
  };
  if (!fits(own) || !fits(prev) || !fits(tot))
    throw DravelException("ECScan::MixECFieldsInGroup: fields must have the x, y and z sizes of the scan");
  if (group >= _mbg.NGroups()) throw DravelException("ECScan::MixECFieldsInGroup: group out of range");
  // The test covers the weights of the whole scan, not just of this group, as in ECField.
  const bool weighted = MixesECFields();
  const std::vector<unsigned int>& sl = _mbg.SlicesAtTimePoint(group);
  const int64_t nxy = tot.xsize() * tot.ysize();
  const float* f = own.fbegin();
  const float* p = prev.fbegin();
  float* t = tot.nsfbegin();
  // Writes only the slices of this group; the other slices of tot keep their content, so a full
  // field takes one call per group.
  for (unsigned int k : sl) {
    // Start of slice k in the flat buffer. For a 96 by 96 plane nxy is 9216, and slice 3 starts at
    // voxel 27648.
    const int64_t v0 = static_cast<int64_t>(k) * nxy;
    if (!weighted) {
      // Without weighting the values are copied unchanged, just as ECField returns the model's
      // field unchanged.
      std::copy(f + v0, f + v0 + nxy, t + v0);
      continue;
    }
    const double wp = _wp(group), wc = _wc(group);
    for (int64_t v = v0; v < v0 + nxy; v++)
      t[v] = static_cast<float>(wp * static_cast<double>(p[v]) + wc * static_cast<double>(f[v]));
  }
} DRAVEL_CATCH("void DRAVEL::ECScan::MixECFieldsInGroup(const PELVAR::volume<float> &, const PELVAR::volume<float> &, unsigned int, PELVAR::volume<float> &) const")

NEWMAT::ColumnVector ECScan::GetHz2mmVector() const try
{
  NEWMAT::ColumnVector hz2mm(3);
  const NEWMAT::ColumnVector pe = _acqp.PhaseEncodeVector();
  const double rot = _acqp.ReadOutTime();
  // Hz times the readout time in seconds gives a shift in voxels, and the voxel size turns that
  // into mm. With 2 mm voxels, a phase-encode component of 1 and a readout of 0.05 s the factor is
  // 0.1, so 50 Hz means 5 mm. A negative component reverses the shift.
  hz2mm(1) = static_cast<double>(_ima.xdim()) * pe(1) * rot;
  hz2mm(2) = static_cast<double>(_ima.ydim()) * pe(2) * rot;
  hz2mm(3) = static_cast<double>(_ima.zdim()) * pe(3) * rot;
  return hz2mm;
} DRAVEL_CATCH("NEWMAT::ColumnVector DRAVEL::ECScan::GetHz2mmVector() const")

ImageCoordinates ECScan::SamplingPoints() const try
{
  ImageCoordinates c(_ima);
  const NEWMAT::Matrix S = _ima.sampling_mat();
  const NEWMAT::Matrix iS = S.i();
  if (!IsSliceToVol()) {
    // Read from right to left: voxel to mm, forward movement in mm, then back to voxels. The
    // movement matrices work in mm while the coordinates are in voxels, so the sampling matrix is
    // needed on both sides.
    const NEWMAT::Matrix M = iS * ForwardMovementMatrix() * S;
    c.Transform(M);
  }
  else {
    // Each group moved differently, so it gets its own matrix, and grps tells Transform which
    // slices that matrix applies to.
    std::vector<NEWMAT::Matrix> M(_mbg.NGroups());
    std::vector<std::vector<unsigned int>> grps(_mbg.NGroups());
    for (unsigned int g = 0; g < _mbg.NGroups(); g++) {
      M[g] = iS * ForwardMovementMatrix(g) * S;
      grps[g] = _mbg.SlicesInGroup(g);
    }
    c.Transform(M, grps);
  }
  return c;
} DRAVEL_CATCH("DRAVEL::ImageCoordinates DRAVEL::ECScan::SamplingPoints() const")

DiffPara ECScan::GetDiffPara(bool rot) const try
{
  if (!rot) return _diffp;
  const NEWMAT::Matrix iM = InverseMovementMatrix();
  // Rows and columns 1 to 3 are the rotation. The translation is left out because a gradient
  // direction does not depend on position.
  const NEWMAT::Matrix R = iM.SubMatrix(1, 3, 1, 3);
  const NEWMAT::ColumnVector b = R * _diffp.bVec();
  // Rotation turns the direction of the gradient but not its strength, so the b-value is passed on
  // unchanged.
  return DiffPara(b, _diffp.bVal());
} DRAVEL_CATCH("DRAVEL::DiffPara DRAVEL::ECScan::GetDiffPara(bool) const")

DiffPara ECScan::GetDiffPara(unsigned int sl, bool rot) const try
{
  if (!rot) return _diffp;
  // Slices of one group share a movement, so the slice number is first mapped to its group. For
  // slice-to-volume movement two slices of a volume can therefore get different directions.
  const NEWMAT::Matrix iM = InverseMovementMatrix(_mbg.WhichGroupIsSliceIn(sl));
  const NEWMAT::Matrix R = iM.SubMatrix(1, 3, 1, 3);
  const NEWMAT::ColumnVector b = R * _diffp.bVec();
  return DiffPara(b, _diffp.bVal());
} DRAVEL_CATCH("DRAVEL::DiffPara DRAVEL::ECScan::GetDiffPara(unsigned int, bool) const")

// ---- fields between scan and model space -------------------------------------------------

PELVAR::volume<float> ECScan::FieldForScanToModelTransform(std::shared_ptr<const PELVAR::volume<float>> susc,
                                                           PELVAR::volume<float>& omask,
                                                           PELVAR::volume<float>& jac) const try
{
  // Both public forms run the same worker. A null pointer tells it that the mask or the Jacobian
  // is not wanted, which saves computing them.
  return field_for_scan_to_model_transform(susc, &omask, &jac);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::FieldForScanToModelTransform(std::shared_ptr<const PELVAR::volume<float>>, PELVAR::volume<float> &, PELVAR::volume<float> &) const")

PELVAR::volume<float> ECScan::FieldForScanToModelTransform(std::shared_ptr<const PELVAR::volume<float>> susc) const try
{
  return field_for_scan_to_model_transform(susc, nullptr, nullptr);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::FieldForScanToModelTransform(std::shared_ptr<const PELVAR::volume<float>>) const")

PELVAR::volume<float> ECScan::field_for_scan_to_model_transform(std::shared_ptr<const PELVAR::volume<float>> susc,
                                                                PELVAR::volume<float>* omask,
                                                                PELVAR::volume<float>* jac) const try
{
  // Adds the two fields in Hz on the model-space grid, or on the slice stack for slice-to-volume
  // movement, and converts the sum afterwards. The sum must be complete before the conversion,
  // because the Jacobian has to describe both distortions together.
  PELVAR::volume<float> tot = zero_copy(_ima);
  PELVAR::volume<char> mask = ones_byte_mask(_ima);
  if (IsSliceToVol()) {
    // Laid out on the slice stack: voxel (i, j, k) belongs to acquired slice k, at the
    // model-space in-plane position of (i, j).
    resample_and_combine_ec_and_susc_for_s2v(susc, tot, omask);
  }
  else {
    // The eddy-current field is known in scan space, so the inverse movement first brings it into
    // model space. mask then tells where it could be sampled.
    PELVAR::affine_transform(ECField(), InverseMovementMatrix(), tot, mask, Utilities::NoOfThreads(0));
    if (omask) {
      *omask = DravelUtils::ConvertMaskToFloat(mask);
      DravelUtils::SetTrilinearInterp(*omask);
    }
    // The susceptibility field is already in model space and is added after the move. It must be
    // on the same grid as the scan.
    if (susc) tot += *susc;
  }
  // The acquisition parameters supply the phase-encode direction and the readout time that turn Hz
  // into voxel shifts.
  const PELVAR::volume<float> dfield = FieldUtils::Hz2VoxelDisplacements(tot, GetAcqPara());
  // The one Jacobian of a displacement field that both directions use.
  if (jac) *jac = FieldUtils::GetJacobian(dfield, GetAcqPara());
  // The Jacobian above is taken from the displacements in voxels, so the change to the mm that
  // general_transform gets comes last.
  return FieldUtils::Voxel2MMDisplacements(dfield);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::field_for_scan_to_model_transform(std::shared_ptr<const PELVAR::volume<float>>, PELVAR::volume<float> *, PELVAR::volume<float> *) const")

// ---- housekeeping -------------------------------------------------------------------------

bool ECScan::HasEmptyPlane(std::vector<unsigned int>& pi) const try
{
  // Codes the edge planes as 0 for first x, 1 for last x, 2 for first y and 3 for last y;
  // FillEmptyPlane takes the same codes. Edge planes in z are not examined. The list is cleared
  // first, so codes from an earlier call do not remain.
  pi.clear();
  const int64_t xs = _ima.xsize(), ys = _ima.ysize(), zs = _ima.zsize();
  // Both planes count as empty until a voxel differs from exactly 0; a very small value is enough
  // to make a plane non-empty.
  bool fe = true, le = true;
  for (int64_t k = 0; k < zs; k++) {
    for (int64_t j = 0; j < ys; j++) {
      if (_ima(0, j, k) != 0.0f) fe = false;
      if (_ima(xs - 1, j, k) != 0.0f) le = false;
    }
    // Once both planes have shown a non-zero voxel, further slices cannot change the answer.
    if (!fe && !le) break;
  }
  if (fe) pi.push_back(0);
  if (le) pi.push_back(1);
  // The flags are reused for the two y planes and have to be set back to true, or the result of
  // the x planes would carry over.
  fe = le = true;
  for (int64_t k = 0; k < zs; k++) {
    for (int64_t i = 0; i < xs; i++) {
      if (_ima(i, 0, k) != 0.0f) fe = false;
      if (_ima(i, ys - 1, k) != 0.0f) le = false;
    }
    if (!fe && !le) break;
  }
  if (fe) pi.push_back(2);
  if (le) pi.push_back(3);
  return !pi.empty();
} DRAVEL_CATCH("bool DRAVEL::ECScan::HasEmptyPlane(std::vector<unsigned int> &) const")

void ECScan::FillEmptyPlane(const std::vector<unsigned int>& pi) try
{
  const int64_t xs = _ima.xsize(), ys = _ima.ysize(), zs = _ima.zsize();
  const NEWMAT::ColumnVector pe = _acqp.PhaseEncodeVector();
  for (unsigned int code : pi) {
    if (code > 3) throw DravelException("ECScan::FillEmptyPlane: Invalid plane index");
    const bool xplane = code < 2;
    // By default the neighbouring plane is copied. If the plane lies across an axis with a
    // phase-encode component, the image is treated as wrapping round along it, so the mean of the
    // neighbour and the plane at the opposite edge is used.
    float w1 = 1.0f, w2 = 0.0f;
    if ((xplane && pe(1) != 0.0) || (!xplane && pe(2) != 0.0)) w1 = w2 = 0.5f;
    const int64_t n = xplane ? xs : ys;
    // With n = 96, code 1 fills plane 95 from planes 94 and 0; values of 10 and 20 there give 15
    // along the phase encoding and 10 otherwise. The axis needs at least two planes. Codes are
    // handled in list order, so a later plane may read one that was filled just before.
    const int64_t target = (code % 2 == 0) ? 0 : n - 1;
    const int64_t neighbour = (code % 2 == 0) ? 1 : n - 2;
    const int64_t opposite = (code % 2 == 0) ? n - 1 : 0;
    for (int64_t k = 0; k < zs; k++) {
      if (xplane) {
        for (int64_t j = 0; j < ys; j++)
          _ima(target, j, k) = w1 * _ima(neighbour, j, k) + w2 * _ima(opposite, j, k);
      }
      else {
        for (int64_t i = 0; i < xs; i++)
          _ima(i, target, k) = w1 * _ima(i, neighbour, k) + w2 * _ima(i, opposite, k);
      }
    }
  }
} DRAVEL_CATCH("void DRAVEL::ECScan::FillEmptyPlane(const std::vector<unsigned int> &)")

void ECScan::SetPolation(const PolationPara& pp) try
{
  // The whole setting is kept, since the slice-to-volume path reads its z interpolation and spline
  // lambda from _pp later. What follows applies the in-plane part to the image.
  _pp = pp;
  if (_ima.getinterpolationmethod() != pp.GetInterp()) _ima.setinterpolationmethod(pp.GetInterp());
  // Cubic splines are used whenever spline interpolation is chosen.
  if (pp.GetInterp() == PELVAR::spline && _ima.getsplineorder() != 3) _ima.setsplineorder(3);
  if (_ima.getextrapolationmethod() != pp.GetExtrap()) _ima.setextrapolationmethod(pp.GetExtrap());
  // If extrapolated values may count as valid, they do so along the phase-encode axis alone: x
  // when its first component is non-zero, otherwise y. The z flag is false in all three cases.
  if (!pp.GetExtrapValidity()) _ima.setextrapolationvalidity(false, false, false);
  else if (_acqp.PhaseEncodeVector()(1) != 0.0) _ima.setextrapolationvalidity(true, false, false);
  else _ima.setextrapolationvalidity(false, true, false);
} DRAVEL_CATCH("void DRAVEL::ECScan::SetPolation(const DRAVEL::PolationPara &)")

// ---- slice stacks ---------------------------------------------------------------------------

namespace {

// The few single-precision scalars of the slice geometry: S (voxel to mm of the walked
// grid), N (mm to voxel of the target grid) and R (forward movement of a slice's group).
struct SliceGeometry
{
  // Only the diagonal and the translation of S and N are kept, so both must be plain scalings with
  // a shift. The movement r keeps its full three rows, since it holds rotations.
  float s11, s22, s33, s14, s24, s34;
  float n11, n22, n33, n14, n24, n34;
  float r[3][4];
  SliceGeometry(const NEWMAT::Matrix& S, const NEWMAT::Matrix& N)
  {
    s11 = static_cast<float>(S(1, 1)); s22 = static_cast<float>(S(2, 2)); s33 = static_cast<float>(S(3, 3));
    s14 = static_cast<float>(S(1, 4)); s24 = static_cast<float>(S(2, 4)); s34 = static_cast<float>(S(3, 4));
    n11 = static_cast<float>(N(1, 1)); n22 = static_cast<float>(N(2, 2)); n33 = static_cast<float>(N(3, 3));
    n14 = static_cast<float>(N(1, 4)); n24 = static_cast<float>(N(2, 4)); n34 = static_cast<float>(N(3, 4));
    // With r all 0, map would divide by zero, so set_movement has to be called before map.
    for (int a = 0; a < 3; a++) for (int b = 0; b < 4; b++) r[a][b] = 0.0f;
  }
  void set_movement(const NEWMAT::Matrix& R)
  {
    // Moves from the 1-based matrix to the 0-based array. The fourth row of an affine matrix is
    // fixed and is not stored.
    for (int a = 0; a < 3; a++) for (int b = 0; b < 4; b++) r[a][b] = static_cast<float>(R(a + 1, b + 1));
  }
  // Model-space z (mm) that carries stack voxel (i, j, k) into the plane of slice k, the
  // in-plane scan position (xx, yy) in voxels, and the model-space z in voxels.
  void map(int64_t i, int64_t j, int64_t k, float dx, float dy, float dz, float& xx, float& yy, float& zz) const
  {
    const float x = s11 * static_cast<float>(i) + s14;
    const float y = s22 * static_cast<float>(j) + s24;
    const float z = s33 * static_cast<float>(k) + s34;
    // The acquired plane fixes z in scan space, so the third row of the movement is solved for the
    // model-space z. With no rotation, a z translation of 2, dz = 1 and z = 30 this gives 27. It
    // needs r[2][2] well away from 0, meaning that the slice is not turned on its edge.
    const float zm = (z - r[2][0] * x - r[2][1] * y - r[2][3] - dz) / r[2][2];
    // With zm known, the first two rows give the in-plane position in scan space. The displacement
    // is added in mm, before the change to voxels.
    xx = n11 * (r[0][0] * x + r[0][1] * y + r[0][2] * zm + r[0][3] + dx) + n14;
    yy = n22 * (r[1][0] * x + r[1][1] * y + r[1][2] * zm + r[1][3] + dy) + n24;
    zz = n33 * zm + n34;
  }
};

} // namespace

// Fills tot with the summed field in Hz, laid out as a stack of acquired slices. Slices are
// reached through their groups, and one that belongs to no group would keep the value tot had on
// entry.
void ECScan::resample_and_combine_ec_and_susc_for_s2v(std::shared_ptr<const PELVAR::volume<float>> susc,
                                                      PELVAR::volume<float>& tot, PELVAR::volume<float>* omask) const try
{
  const PELVAR::volume<float> ec = ECField();
  const NEWMAT::Matrix S = GetIma().sampling_mat();
  SliceGeometry g(S, S.i());
  for (unsigned int tp = 0; tp < _mbg.NGroups(); tp++) {
    // Inverting the group's inverse matrix yields the forward movement that map expects. It is set
    // once per group, since its slices share it.
    g.set_movement(InverseMovementMatrix(tp).i());
    for (unsigned int sl : _mbg.SlicesAtTimePoint(tp)) {
      const int64_t k = static_cast<int64_t>(sl);
      for (int64_t j = 0; j < tot.ysize(); j++) {
        for (int64_t i = 0; i < tot.xsize(); i++) {
          float xx, yy, zz;
          // The displacements are 0 because they are derived from the field being built here. The
          // position at which the field is read therefore follows from the movement alone.
          g.map(i, j, k, 0.0f, 0.0f, 0.0f, xx, yy, zz);
          const float fk = static_cast<float>(k);
          if (!susc) {
            // The eddy-current field belongs to scan space and is read at the moved in-plane
            // position. The z index is the whole number k, so the value comes from the acquired
            // slice's own plane.
            tot(i, j, k) = ec.interpolate(xx, yy, fk);
            if (omask) (*omask)(i, j, k) = ec.valid(xx, yy, fk, 1e-8) ? 1.0f : 0.0f;
          }
          else {
            const float fi = static_cast<float>(i), fj = static_cast<float>(j);
            // The two fields are read at different places: the eddy-current one in scan space at
            // (xx, yy, k), the susceptibility one in model space at (i, j, zz). Both describe the
            // same physical point.
            tot(i, j, k) = ec.interpolate(xx, yy, fk) + susc->interpolate(fi, fj, zz);
            // The sum is valid only if both fields were sampled inside their volumes, with 1e-8 as
            // tolerance at the border.
            if (omask) (*omask)(i, j, k) = (ec.valid(xx, yy, fk, 1e-8) && susc->valid(fi, fj, zz, 1e-8)) ? 1.0f : 0.0f;
          }
        }
      }
    }
  }
} DRAVEL_CATCH("void DRAVEL::ECScan::resample_and_combine_ec_and_susc_for_s2v(std::shared_ptr<const PELVAR::volume<float>>, PELVAR::volume<float> &, PELVAR::volume<float> *) const")

void ECScan::get_slice_stack_and_zcoords(const PELVAR::volume<float>& inp,
                                         std::shared_ptr<const PELVAR::volume<float>> susc,
                                         PELVAR::volume<float>& slice_stack, PELVAR::volume<float>& z_coord,
                                         PELVAR::volume<float>& stack_mask, bool jac_mod) const try
{
  PELVAR::volume<float> jac(Utilities::NoOfThreads(0));
  const PELVAR::volume<float> d = FieldForScanToModelTransform(susc, stack_mask, jac);
  // One matrix per slice instead of per group, so the loop can index directly with k.
  const std::vector<NEWMAT::Matrix> iR = DravelUtils::GetSliceWiseInverseMovementMatrices(*this);
  // Goes from voxels to mm with the grid of inp and back to voxels with that of the stack. The
  // callers here pass volumes on the same grid.
  SliceGeometry g(inp.sampling_mat(), slice_stack.sampling_mat().i());
  for (int64_t k = 0; k < slice_stack.zsize(); k++) {
    g.set_movement(iR[static_cast<size_t>(k)].i());
    const float fk = static_cast<float>(k);
    for (int64_t j = 0; j < slice_stack.ysize(); j++) {
      for (int64_t i = 0; i < slice_stack.xsize(); i++) {
        float xx, yy, zz;
        // Unlike in resample_and_combine_ec_and_susc_for_s2v the field is now known, so its three
        // mm components enter the mapping. A z component also shifts the model-space z that is
        // recorded.
        g.map(i, j, k, d(i, j, k, 0), d(i, j, k, 1), d(i, j, k, 2), xx, yy, zz);
        // The z position is kept in voxels of the stack grid and is usually not a whole number.
        // The stack resampler needs it to know where along z each value belongs.
        z_coord(i, j, k) = zz;
        // fk is a whole number, so the value is interpolated within slice k and does not mix
        // slices acquired with different movement.
        slice_stack(i, j, k) = inp.interpolate(xx, yy, fk);
        stack_mask(i, j, k) = inp.valid(xx, yy, fk, 1e-8) ? 1.0f : 0.0f;
      }
    }
  }
  // The Jacobian was computed on the same stack layout, so a voxel-wise product is right here.
  // After the resampling along z the two would no longer match.
  if (jac_mod) slice_stack *= jac;
} DRAVEL_CATCH("void DRAVEL::ECScan::get_slice_stack_and_zcoords(const PELVAR::volume<float> &, std::shared_ptr<const PELVAR::volume<float>>, PELVAR::volume<float> &, PELVAR::volume<float> &, PELVAR::volume<float> &, bool) const")

PELVAR::volume<float> ECScan::motion_correct(const PELVAR::volume<float>& inima, PELVAR::volume<float>* omask) const try
{
  // A single affine matrix cannot describe movement that differs between groups, so such scans are
  // refused.
  if (IsSliceToVol()) throw DravelException("ECScan::motion_correct: Slice to vol not implemented");
  // The mask is an output the caller must give.
  if (!omask) throw DravelException("ECScan::motion_correct: omask must be given");
  PELVAR::volume<float> ovol = zero_copy(inima);
  PELVAR::volume<char> mask = ones_byte_mask(inima);
  // Applies the movement alone, without fields or Jacobian, so distortions in inima remain in the
  // result.
  PELVAR::affine_transform(inima, InverseMovementMatrix(), ovol, mask, Utilities::NoOfThreads(0));
  *omask = DravelUtils::ConvertMaskToFloat(mask);
  DravelUtils::SetTrilinearInterp(*omask);
  return ovol;
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::motion_correct(const PELVAR::volume<float> &, PELVAR::volume<float> *) const")

// ---- fields between scan and model space (model-to-scan and total displacement) -----------

PELVAR::volume<float> ECScan::FieldForModelToScanTransform(std::shared_ptr<const PELVAR::volume<float>> susc,
                                                           PELVAR::volume<float>& omask,
                                                           PELVAR::volume<float>& jac) const try
{
  return field_for_model_to_scan_transform(susc, &omask, &jac);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::FieldForModelToScanTransform(std::shared_ptr<const PELVAR::volume<float>>, PELVAR::volume<float> &, PELVAR::volume<float> &) const")

PELVAR::volume<float> ECScan::FieldForModelToScanTransform(std::shared_ptr<const PELVAR::volume<float>> susc,
                                                           PELVAR::volume<float>& omask) const try
{
  return field_for_model_to_scan_transform(susc, &omask, nullptr);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::FieldForModelToScanTransform(std::shared_ptr<const PELVAR::volume<float>>, PELVAR::volume<float> &) const")

PELVAR::volume<float> ECScan::FieldForModelToScanTransformWithJac(std::shared_ptr<const PELVAR::volume<float>> susc,
                                                                  PELVAR::volume<float>& jac) const try
{
  // Has a name of its own because a form with susc and one volume already exists, in which that
  // volume is the mask. Overloading could not tell the two apart.
  return field_for_model_to_scan_transform(susc, nullptr, &jac);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::FieldForModelToScanTransformWithJac(std::shared_ptr<const PELVAR::volume<float>>, PELVAR::volume<float> &) const")

PELVAR::volume<float> ECScan::FieldForModelToScanTransform(std::shared_ptr<const PELVAR::volume<float>> susc) const try
{
  return field_for_model_to_scan_transform(susc, nullptr, nullptr);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::FieldForModelToScanTransform(std::shared_ptr<const PELVAR::volume<float>>) const")

PELVAR::volume<float> ECScan::TotalDisplacementToModelSpace(std::shared_ptr<const PELVAR::volume<float>> susc) const try
{
  // Of the two flags, the first drops the fields and the second leaves out translations along the
  // phase encoding. With both false the result covers movement and fields together.
  return total_displacement_to_model_space(GetOriginalIma(), susc, false, false);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::TotalDisplacementToModelSpace(std::shared_ptr<const PELVAR::volume<float>>) const")

PELVAR::volume<float> ECScan::MovementDisplacementToModelSpace(std::shared_ptr<const PELVAR::volume<float>> susc) const try
{
  // With movement_only set the field is not computed, so susc has no influence on the result here
  // or in the restricted form.
  return total_displacement_to_model_space(GetOriginalIma(), susc, true, false);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::MovementDisplacementToModelSpace(std::shared_ptr<const PELVAR::volume<float>>) const")

PELVAR::volume<float> ECScan::RestrictedMovementDisplacementToModelSpace(std::shared_ptr<const PELVAR::volume<float>> susc) const try
{
  return total_displacement_to_model_space(GetOriginalIma(), susc, true, true);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::RestrictedMovementDisplacementToModelSpace(std::shared_ptr<const PELVAR::volume<float>>) const")

PELVAR::volume<float> ECScan::field_for_model_to_scan_transform(std::shared_ptr<const PELVAR::volume<float>> susc,
                                                                PELVAR::volume<float>* omask,
                                                                PELVAR::volume<float>* jac) const try
{
  // The inversion writes the mask voxel by voxel on the scan's grid.
  if (omask && (omask->xsize() != _ima.xsize() || omask->ysize() != _ima.ysize() || omask->zsize() != _ima.zsize() ||
                omask->tsize() < 1))
    throw DravelException("ECScan::FieldForModelToScanTransform: omask must have the x, y and z sizes of the scan");
  // The eddy-current field is already in scan space and needs no move. This mirrors the
  // scan-to-model direction, where it is the field that moves and the susceptibility field stays
  // put.
  PELVAR::volume<float> tot = ECField();
  PELVAR::volume<char> mask = ones_byte_mask(_ima);
  if (susc) {
    PELVAR::volume<float> msusc = zero_copy(*susc);
    if (IsSliceToVol()) {
      // Each call is given the slices of one group with that group's matrix, so msusc is put
      // together group by group and is complete once the loop ends.
      for (unsigned int tp = 0; tp < _mbg.NGroups(); tp++)
        PELVAR::affine_transform(*susc, ForwardMovementMatrix(tp), _mbg.SlicesAtTimePoint(tp), msusc, mask,
                                 Utilities::NoOfThreads(0));
    }
    else {
      PELVAR::affine_transform(*susc, ForwardMovementMatrix(), msusc, mask, Utilities::NoOfThreads(0));
    }
    tot += msusc;
  }
  const PELVAR::volume<float> dfield = FieldUtils::Hz2VoxelDisplacements(tot, GetAcqPara());
  PELVAR::volume<float> tmpmask(Utilities::NoOfThreads(0));
  // The inversion needs a mask to write to, even if the caller asked for none. tmpmask is declared
  // outside this block, so the pointer to it stays valid until the function returns.
  if (!omask) {
    tmpmask.reinitialize(mask.xsize(), mask.ysize(), mask.zsize());
    omask = &tmpmask;
  }
  *omask = 1.0f;
  // The summed field lives on the scan's grid, while this transform needs the opposite direction,
  // so it is inverted. The mask from moving the susceptibility field tells the inversion which
  // voxels hold usable values.
  const PELVAR::volume<float> idfield =
    FieldUtils::Invert3DDisplacementField(dfield, GetAcqPara(), DravelUtils::ConvertMaskToFloat(mask), *omask);
  DravelUtils::SetTrilinearInterp(*omask);
  // Taken from the inverted field, so it belongs to the model-to-scan direction and is not the
  // Jacobian of the summed field.
  if (jac) *jac = FieldUtils::GetJacobian(idfield, GetAcqPara());
  return FieldUtils::Voxel2MMDisplacements(idfield);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::field_for_model_to_scan_transform(std::shared_ptr<const PELVAR::volume<float>>, PELVAR::volume<float> *, PELVAR::volume<float> *) const")

PELVAR::volume<float> ECScan::total_displacement_to_model_space(const PELVAR::volume<float>& inima,
                                                                std::shared_ptr<const PELVAR::volume<float>> susc,
                                                                bool movement_only, bool exclude_PE_tr) const try
{
  // The movement-only forms need no field: a zero displacement on the image's grid.
  PELVAR::volume<float> d;
  if (movement_only) {
    d.reinitialize(inima.xsize(), inima.ysize(), inima.zsize(), 3);
    PELVAR::copybasicproperties(inima, d);
    d = 0.0f;
  }
  else d = FieldForScanToModelTransform(susc);
  NEWMAT::Matrix M;
  if (exclude_PE_tr) {
    const NEWMAT::ColumnVector pe = GetAcqPara().PhaseEncodeVector();
    std::vector<unsigned int> rindx;
    // Marks the translations to leave out: 0 for x and 1 for y. A component counts when it is
    // non-zero, whatever its sign, so an oblique phase encoding excludes both.
    if (!(pe(1) == 0.0)) rindx.push_back(0);
    if (!(pe(2) == 0.0)) rindx.push_back(1);
    M = RestrictedInverseMovementMatrix(rindx);
  }
  else {
    M = InverseMovementMatrix();
  }
  // Copying d is just a way to get an output with three volumes on the right grid; its values are
  // cleared before use.
  PELVAR::volume<float> out = d;
  out = 0.0f;
  PELVAR::get_displacement_fields(inima, M, d, out);
  return out;
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::total_displacement_to_model_space(const PELVAR::volume<float> &, std::shared_ptr<const PELVAR::volume<float>>, bool, bool) const")

// ---- outlier slices -----------------------------------------------------------------------

void ECScan::SetAsOutliers(const PELVAR::volume<float>& rep, std::shared_ptr<const PELVAR::volume<float>> susc,
                           const PELVAR::volume<float>& inmask, const std::vector<unsigned int>& ol) try
{
  // These stay empty when ol is empty. That works because the overload called below reads them
  // only for slices in the list.
  PELVAR::volume<float> pred(Utilities::NoOfThreads(0));
  PELVAR::volume<float> mask(Utilities::NoOfThreads(0));
  if (!ol.empty()) {
    // The field, its validity and its Jacobian depend on the scan alone: made once, they
    // move both the replacement (Jacobian-modulated) and the mask.
    PELVAR::volume<float> fmask = zero_copy(rep);
    PELVAR::volume<float> jac(Utilities::NoOfThreads(0));
    const PELVAR::volume<float> d = FieldForModelToScanTransform(susc, fmask, jac);
    // Each warp works on its own copy of the field's validity, so whatever the first call does to
    // pmask cannot reach the mask that decides which voxels are replaced.
    PELVAR::volume<float> pmask = fmask;
    pred = DravelUtils::warp_into_scan_space(rep, *this, d, pmask, &jac, nullptr);
    mask = fmask;
    PELVAR::volume<float> moved = DravelUtils::warp_into_scan_space(inmask, *this, d, mask, nullptr, nullptr);
    // Moving a mask leaves values between 0 and 1 at its border. From 0.9 upwards they become 1
    // and below that 0, so 0.95 counts as inside and 0.5 does not.
    moved.binarise(0.9f, std::numeric_limits<float>::max(), PELVAR::inclusive, false);
    mask *= moved;
  }
  // Called for an empty list too, since slices replaced earlier still have to be restored.
  SetAsOutliers(pred, mask, ol);
} DRAVEL_CATCH("void DRAVEL::ECScan::SetAsOutliers(const PELVAR::volume<float> &, std::shared_ptr<const PELVAR::volume<float>>, const PELVAR::volume<float> &, const std::vector<unsigned int> &)")

void ECScan::SetAsOutliers(const PELVAR::volume<float>& rep, const PELVAR::volume<float>& mask,
                           const std::vector<unsigned int>& ol) try
{
  // An index past the last slice would be written outside the image and the saved list.
  for (unsigned int s : ol)
    if (s >= _ols.size()) throw DravelException("ECScan::SetAsOutliers: Slice index out of range");
  const int64_t nx = _ima.xsize(), ny = _ima.ysize();
  // Slices that were outliers before but are no longer listed get their acquired data back. The
  // range check above comes first, so a bad index throws while the scan is still unchanged.
  for (unsigned int sl = 0; sl < _ols.size(); sl++) {
    if (_ols[sl] && !in_list(sl, ol)) restore_slice(sl);
  }
  for (unsigned int s : ol) {
    // A slice that is already replaced keeps the data saved the first time. Saving it again would
    // store the replacement as if it were the original. This also makes a slice listed twice
    // harmless.
    const bool fresh = (_ols[s] == nullptr);
    if (fresh) _ols[s] = new float[static_cast<size_t>(nx * ny)];
    float* saved = _ols[s];
    float* slice = _ima.nsfbegin() + static_cast<int64_t>(s) * nx * ny;
    const int64_t k = static_cast<int64_t>(s);
    for (int64_t j = 0; j < ny; j++) {
      for (int64_t i = 0; i < nx; i++, slice++) {
        // The voxel must be saved before the next line may overwrite it. The whole slice is saved,
        // also where the mask is 0, because restore_slice copies it back in one piece.
        if (fresh) *saved++ = *slice;
        if (mask(i, j, k) != 0.0f) *slice = rep(i, j, k);
      }
    }
  }
} DRAVEL_CATCH("void DRAVEL::ECScan::SetAsOutliers(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const std::vector<unsigned int> &)")

void ECScan::RecycleOutliers() try
{
  // Brings back the acquired data in the working image, after which no slice counts as replaced.
  for (unsigned int sl = 0; sl < _ols.size(); sl++) {
    if (_ols[sl]) restore_slice(sl);
  }
} DRAVEL_CATCH("void DRAVEL::ECScan::RecycleOutliers()")

PELVAR::volume<float> ECScan::GetOutliers() const try
{
  // Returns the acquired data that was taken out, not the replacements. Slices that are not
  // outliers are 0.
  PELVAR::volume<float> ovol = zero_copy(_ima);
  const size_t n = static_cast<size_t>(_ima.xsize() * _ima.ysize());
  for (size_t sl = 0; sl < _ols.size(); sl++) {
    if (_ols[sl]) std::memcpy(ovol.nsfbegin() + sl * n, _ols[sl], n * sizeof(float));
  }
  return ovol;
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::GetOutliers() const")

void ECScan::restore_slice(unsigned int sl)
{
  // _ols[sl] must not be null, which both callers check first. Resetting the entry to null marks
  // the slice as unreplaced, so a later SetAsOutliers saves its data afresh.
  const size_t n = static_cast<size_t>(_ima.xsize() * _ima.ysize());
  std::memcpy(_ima.nsfbegin() + sl * n, _ols[sl], n * sizeof(float));
  delete[] _ols[sl];
  _ols[sl] = nullptr;
}

} // namespace DRAVEL
