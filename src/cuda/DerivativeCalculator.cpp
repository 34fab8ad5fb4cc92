// Derivative images of a scan's prediction in scan space, by finite differences of
// the resampled prediction. The mixed method inverts the scan's displacement field
// once and starts each perturbed inversion from that inverse; the higher cosine
// terms of slice-to-volume movement reuse their rigid-body derivative, weighted per
// slice.
#include <armadillo>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DravelException.h"
#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "LongECModels.h"
#include "utils/profiler.h"

#include "cuda/DerivativeCalculator.h"
#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/DravelFunctors.h"
#include "cuda/DravelInternalGpuUtils.h"
#include "cuda/DravelKernels_deriv.h"
#include "cuda/DravelKernels_fields.h"

#include <thrust/device_vector.h>
#include <thrust/copy.h>
#include <thrust/remove.h>
#include <thrust/for_each.h>
#include <thrust/host_vector.h>
#include <thrust/transform.h>

namespace DRAVEL {

namespace {

using Helpers = DravelCudaHelperFunctions;

unsigned int n_blocks(unsigned int nthreads, int tpb)
{
  const unsigned int t = static_cast<unsigned int>(tpb);
  return nthreads / t + (nthreads % t ? 1u : 0u);
}

// The two overloads of each inversion kernel: with an output mask, and from an
// initial inverse.
using InvertWithMask = void (*)(const float*, const float*, unsigned int, unsigned int, float*, float*, int);
using InvertFromInitial = void (*)(const float*, const float*, const float*, unsigned int, unsigned int, float*, int);

NEWMAT::Matrix identity4()
{
  NEWMAT::Matrix I(4, 4);
  I = 0.0;
  for (int i = 1; i <= 4; i++) I(i, i) = 1.0;
  return I;
}

// Puts a parameter back however the code between perturbation and restore ends.
class ParamRestorer
{
public:
  ParamRestorer(ECScan& scan, unsigned int i, ParametersType whichp, double p)
    : _scan(scan), _i(i), _whichp(whichp), _p(p) {}
  ~ParamRestorer() { _scan.SetDerivParam(_i, _p, _whichp, false); }
  ParamRestorer(const ParamRestorer&) = delete;
  ParamRestorer& operator=(const ParamRestorer&) = delete;
private:
  ECScan& _scan;
  unsigned int _i;
  ParametersType _whichp;
  double _p;
};

bool same_matrices(const std::vector<NEWMAT::Matrix>& a, const std::vector<NEWMAT::Matrix>& b)
{
  if (a.size() != b.size()) return false;
  for (size_t m = 0; m < a.size(); m++)
    for (int r = 1; r <= 4; r++)
      for (int c = 1; c <= 4; c++)
        if (a[m](r, c) != b[m](r, c)) return false;
  return true;
}

// D = M (perturbed - base) / h, in float, worked out in perturbed (which the next
// perturbation overwrites) rather than in a volume of its own.
void store_difference(CudaVolume4D& derivs, unsigned int indx, CudaVolume& perturbed, const CudaVolume& base,
                      const CudaVolume& mask, float h)
{
  perturbed -= base;
  perturbed *= mask;
  perturbed /= h;
  derivs[indx] = perturbed;
}

bool same_vector(const NEWMAT::ColumnVector& a, const NEWMAT::ColumnVector& b)
{
  if (a.Nrows() != b.Nrows()) return false;
  for (int i = 1; i <= a.Nrows(); i++)
    if (!(a(i) == b(i))) return false;
  return true;
}

// The scan's model-to-scan field and Jacobian as its long-EC parameters vary. Such a
// parameter changes the weights of a few slice groups, so the field changes in their
// slices only: the mixed EC field, its voxel displacements, the inverse (its lines lie
// within slices) and the field in mm are redone there, from the parts the parameters
// leave alone (the unweighted EC fields of the scan and of its previous scan, the
// moved susceptibility field and its validity). The Jacobian is redone in the slices
// that read a changed one (SplineJacobianGpu: the changed slices themselves, and the
// face rows of the spline along z that reach them). Every value is the bits of
// field_for_model_to_scan_transform, whose outputs for the scan itself (the field in
// mm, its mask and Jacobian) the constructor gives, formed with its steps.
class LongECSliceFields
{
public:
  LongECSliceFields(const ECScan& scan, const CudaVolume& susc, CudaVolume4D& field0, CudaVolume& omask,
                    CudaVolume& jac)
    : _own(scan.GetIma(), false), _prev(scan.GetIma(), false), _mask(scan.GetIma(), false),
      _dv0(scan.GetIma(), false), _dv(scan.GetIma(), false), _idf(scan.GetIma(), false),
      _idf0(scan.GetIma(), false), _omask(scan.GetIma(), false), _has_susc(susc.Size() != 0), _mix0(scan.MixesECFields()),
      _cur0(scan.GetWeightsForCurrent()), _prev0(scan.GetWeightsForPrevious())
  {
    const PELVAR::volume<float>& sima = scan.GetIma();
    _xs = static_cast<int>(sima.xsize());
    _ys = static_cast<int>(sima.ysize());
    _zs = static_cast<int>(sima.zsize());
    DravelInternalGpuUtils::get_unmixed_ec_fields(scan, _own, _prev);
    _mask = 1.0f;
    if (_has_susc) {
      _tsusc = CudaVolume(susc, false);
      CudaVolume4D noderiv;
      if (scan.IsSliceToVol())
        DravelInternalGpuUtils::affine_transform(susc, DravelUtils::GetSliceWiseForwardMovementMatrices(scan), _tsusc,
                                                 noderiv, _mask);
      else DravelInternalGpuUtils::affine_transform(susc, scan.ForwardMovementMatrix(), _tsusc, noderiv, _mask);
    }
    const AcqPara acqp = scan.GetAcqPara();
    const NEWMAT::ColumnVector pe = acqp.PhaseEncodeVector();
    // The whole-field forms refuse other phase encodings; they are run for the base.
    _dir = pe(1) != 0.0 ? 0u : 1u;
    _scale = static_cast<float>(pe(static_cast<int>(_dir) + 1) * acqp.ReadOutTime());
    CudaVolume tot(sima, false);
    DravelInternalGpuUtils::get_ec_field(scan, _own, _prev, tot);
    if (_has_susc) tot += _tsusc;
    CudaVolume4D dfield(tot, 3, false);
    FieldGpuUtils::Hz2VoxelDisplacements(tot, acqp, dfield);
    CudaVolume4D idfield;
    FieldGpuUtils::InvertDisplacementField(dfield, acqp, _mask, idfield, _omask);
    thrust::copy(dfield.Begin(_dir), dfield.End(_dir), _dv0.Begin());
    thrust::copy(idfield.Begin(_dir), idfield.End(_dir), _idf.Begin());
    thrust::copy(idfield.Begin(_dir), idfield.End(_dir), _idf0.Begin());
    _sj = std::make_unique<SplineJacobianGpu>(_xs, _ys, _zs, _dir);
    omask = _omask;
    FieldGpuUtils::GetJacobian(idfield, acqp, jac);
    FieldGpuUtils::Voxel2MMDisplacements(idfield);
    field0 = idfield;
    _field = idfield;
    thrust::host_vector<int> tp(static_cast<size_t>(_zs), 0);
    const MultiBandGroups& mbg = scan.GetMBG();
    _group_slices.resize(mbg.NGroups());
    for (unsigned int t = 0; t < mbg.NGroups(); t++)
      for (unsigned int z : mbg.SlicesAtTimePoint(t)) {
        if (z < static_cast<unsigned int>(_zs)) tp[z] = static_cast<int>(t);
        _group_slices[t].push_back(static_cast<int>(z));
      }
    _mb_groups = tp;
  }

  // The slices whose field may differ from the base's for sc (a copy of the scan with
  // its long-EC parameters changed): those of the groups whose weights changed and,
  // when sc mixes the fields and the scan does not (or the reverse), those the other
  // rule changes.
  std::vector<int> ChangedSlices(const ECScan& sc)
  {
    std::vector<char> flag(static_cast<size_t>(_zs), 0);
    const arma::colvec& wc = sc.GetWeightsForCurrent();
    const arma::colvec& wp = sc.GetWeightsForPrevious();
    for (size_t t = 0; t < _group_slices.size(); t++) {
      const arma::uword u = static_cast<arma::uword>(t);
      const bool moved = !same_double_bits(wc, _cur0, u) || !same_double_bits(wp, _prev0, u);
      if (moved)
        for (int z : _group_slices[t]) flag[static_cast<size_t>(z)] = 1;
    }
    if (sc.MixesECFields() != _mix0) {
      if (_flip_differs.empty()) flip_differs(sc);
      for (size_t z = 0; z < flag.size(); z++) flag[z] = flag[z] || _flip_differs[z];
    }
    std::vector<int> zl;
    for (size_t z = 0; z < flag.size(); z++)
      if (flag[z]) zl.push_back(static_cast<int>(z));
    return zl;
  }

  // sc's field (mm, the working field: the base's outside zl) and its Jacobian in jac
  // in the slices returned (those reading zl; elsewhere it is the base's, and jac is
  // left as it was).
  std::vector<int> Field(const ECScan& sc, const std::vector<int>& zl, CudaVolume& jac)
  {
    const int nxy = _xs * _ys;
    const int nz = static_cast<int>(zl.size());
    // _idf is the base's outside the slices of zl (see Restore).
    if (nz) {
      const thrust::device_vector<int> dz(zl.begin(), zl.end());
      const int* zp = thrust::raw_pointer_cast(dz.data());
      voxel_field(sc, dz, nz * nxy, _dv.GetPtr());
      const int nlines = nz * (_dir == 0 ? _ys : _xs);
      hipLaunchKernelGGL(DravelKernels::invert_displacement_field_in_slices, dim3(n_blocks(unsigned(nlines), tpb)),
                         dim3(tpb), 0, 0, static_cast<const float*>(_dv.GetPtr()),
                         static_cast<const float*>(_mask.GetPtr()), unsigned(_xs), unsigned(_ys), _dir, zp,
                         _idf.GetPtr(), _omask.GetPtr(), nlines);
      Helpers::CudaSync("DravelKernels::invert_displacement_field_in_slices");
      hipLaunchKernelGGL(DravelKernels::scale_in_slices, dim3(n_blocks(unsigned(nz * nxy), tpb)), dim3(tpb), 0, 0,
                         static_cast<const float*>(_idf.GetPtr()), _field.Vxs(_dir), nxy, zp, _field.GetPtr(_dir),
                         nz * nxy);
      Helpers::CudaSync("DravelKernels::scale_in_slices");
    }
    const std::vector<int> zr = _sj->SlicesReading(zl);
    _sj->InSlices(static_cast<const CudaVolume&>(_idf).GetPtr(), zr, jac.GetPtr());
    return zr;
  }
  const CudaVolume4D& WorkingField() const { return _field; }
  // The working field and inverse back to the base's in the slices of zl.
  void Restore(const CudaVolume4D& field0, const std::vector<int>& zl)
  {
    const size_t nxy = static_cast<size_t>(_xs) * static_cast<size_t>(_ys);
    for (int z : zl) {
      const size_t o = static_cast<size_t>(z) * nxy;
      thrust::copy(field0.Begin(_dir) + o, field0.Begin(_dir) + o + nxy, _field.Begin(_dir) + o);
      thrust::copy(_idf0.Begin() + o, _idf0.Begin() + o + nxy, _idf.Begin() + o);
    }
  }

private:
  static const int tpb = 128;
  static bool same_double_bits(const arma::colvec& a, const arma::colvec& b, arma::uword i)
  {
    const bool ha = i < a.n_rows, hb = i < b.n_rows;
    if (ha != hb) return false;
    if (!ha) return true;
    const double x = a(i), y = b(i);
    return std::memcmp(&x, &y, sizeof(double)) == 0;
  }
  static thrust::device_vector<float> floats(const arma::colvec& w)
  {
    thrust::host_vector<float> h(w.n_rows);
    for (arma::uword i = 0; i < w.n_rows; i++) h[i] = static_cast<float>(w(i));
    return thrust::device_vector<float>(h);
  }
  // sc's voxel displacements in the n voxels of the slices dz into out.
  void voxel_field(const ECScan& sc, const thrust::device_vector<int>& dz, int n, float* out) const
  {
    const thrust::device_vector<float> cw = floats(sc.GetWeightsForCurrent());
    const thrust::device_vector<float> pw = floats(sc.GetWeightsForPrevious());
    hipLaunchKernelGGL(DravelKernels::voxel_field_in_slices, dim3(n_blocks(unsigned(n), tpb)), dim3(tpb), 0, 0,
                       _own.GetPtr(), _prev.GetPtr(), _has_susc ? _tsusc.GetPtr() : static_cast<const float*>(nullptr),
                       _xs * _ys, thrust::raw_pointer_cast(dz.data()), thrust::raw_pointer_cast(_mb_groups.data()),
                       thrust::raw_pointer_cast(cw.data()), thrust::raw_pointer_cast(pw.data()),
                       sc.MixesECFields() ? 1 : 0, _scale, out, n);
    Helpers::CudaSync("DravelKernels::voxel_field_in_slices");
  }
  // Which slices the other mixing rule changes: the groups' weights are the scan's
  // (those a parameter changed are redone anyway), so this is the same for every
  // parameter that switches the rule.
  void flip_differs(const ECScan& sc)
  {
    std::vector<int> all(static_cast<size_t>(_zs));
    for (int z = 0; z < _zs; z++) all[static_cast<size_t>(z)] = z;
    const thrust::device_vector<int> dz(all.begin(), all.end());
    CudaVolume other(_dv0, false);
    voxel_field(sc, dz, _zs * _xs * _ys, other.GetPtr());
    const thrust::host_vector<float> a(other.Begin(), other.End()), b(_dv0.Begin(), _dv0.End());
    const size_t nxy = static_cast<size_t>(_xs) * static_cast<size_t>(_ys);
    _flip_differs.assign(static_cast<size_t>(_zs), 0);
    for (size_t z = 0; z < _flip_differs.size(); z++)
      _flip_differs[z] = std::memcmp(&a[z * nxy], &b[z * nxy], nxy * sizeof(float)) != 0;
  }

  CudaVolume _own, _prev, _tsusc, _mask, _dv0, _dv, _idf, _idf0, _omask;
  CudaVolume4D _field;
  std::unique_ptr<SplineJacobianGpu> _sj;
  thrust::device_vector<int> _mb_groups;
  std::vector<std::vector<int>> _group_slices;
  std::vector<char> _flip_differs;
  bool _has_susc, _mix0;
  arma::colvec _cur0, _prev0;
  unsigned int _dir = 1;
  float _scale = 0.0f;
  int _xs = 0, _ys = 0, _zs = 0;
};

bool same_matrix(const NEWMAT::Matrix& a, const NEWMAT::Matrix& b)
{
  if (a.Nrows() != b.Nrows() || a.Ncols() != b.Ncols()) return false;
  for (int r = 1; r <= a.Nrows(); r++)
    for (int c = 1; c <= a.Ncols(); c++)
    {
      const double x = a(r, c), y = b(r, c);
      if (std::memcmp(&x, &y, sizeof(double)) != 0) return false;
    }
  return true;
}

} // namespace

void model_to_scan_points(const CudaVolume& vol, const ECScan& scan, const CudaVolume4D& dfield,
                          CudaImageCoordinates& pts) try
{
  if (dfield != vol) throw DravelException("model_to_scan_points: vol<->field mismatch");
  // general_transform's matrices, in its order of operations.
  if (scan.IsSliceToVol()) {
    const std::vector<NEWMAT::Matrix> R = DravelUtils::GetSliceWiseForwardMovementMatrices(scan);
    if (R.size() != vol.Size(2)) throw DravelException("model_to_scan_points: mismatched R vector");
    std::vector<NEWMAT::Matrix> AA(R.size()), MM(R.size());
    for (size_t k = 0; k < R.size(); k++) {
      AA[k] = identity4().i() * vol.Ima2WorldMatrix();
      MM[k] = vol.World2ImaMatrix() * R[k].i();
    }
    pts.Transform(AA, dfield, MM);
  }
  else {
    pts.Transform(identity4().i() * vol.Ima2WorldMatrix(), dfield,
                  vol.World2ImaMatrix() * scan.ForwardMovementMatrix().i());
  }
} DRAVEL_CATCH("void DRAVEL::model_to_scan_points(const DRAVEL::CudaVolume &, const DRAVEL::ECScan &, const DRAVEL::CudaVolume4D &, DRAVEL::CudaImageCoordinates &)")

bool same_grid_matrices(const CudaVolume& a, const CudaVolume& b)
{
  return a.Size(0) == b.Size(0) && a.Size(1) == b.Size(1) && a.Size(2) == b.Size(2) &&
         same_matrix(a.Ima2WorldMatrix(), b.Ima2WorldMatrix()) && same_matrix(a.World2ImaMatrix(), b.World2ImaMatrix());
}

DerivativeCalculator::DerivativeCalculator(CudaVolume& pred, CudaVolume& pmask, ECScan& scan, const CudaVolume& susc,
                                           ParametersType whichp, float fwhm, DerivType dt) try
  : _dt(dt), _fwhm(fwhm), _whichp(whichp), _derivs(pred, scan.NDerivs(whichp), false), _dfield(pred, 3, false),
    _pios(pred, false), _mios(pmask, false), _jac(pred, false)
{
  if (_dt == DerivType::Old) calculate_direct_derivatives(pred, pmask, scan, susc, whichp);
  else if (_dt == DerivType::Mixed) calculate_mixed_derivatives(pred, pmask, scan, susc, whichp);
  else throw DravelException("DerivativeCalculator::DerivativeCalculator: Unknown derivative type");
  if (_fwhm != 0.0f) _derivs.Smooth(_fwhm, _mios);
} DRAVEL_CATCH("DRAVEL::DerivativeCalculator::DerivativeCalculator(DRAVEL::CudaVolume &, DRAVEL::CudaVolume &, DRAVEL::ECScan &, const DRAVEL::CudaVolume &, DRAVEL::ParametersType, float, DRAVEL::DerivType)")

DerivativeCalculator::DerivativeCalculator(const CudaVolume& pred, const CudaVolume& pmask, const ECScan& scan,
                                           unsigned int scindx, const CudaVolume& susc, const LongECModel& lecm,
                                           float fwhm, LongECBuffers* lent) try
  : _dt(DerivType::LongEC), _fwhm(fwhm), _whichp(ParametersType::All), _derivs(), _dfield(),
    _pios(pred, false), _mios(pmask, false), _jac(pred, false)
{
  // Without lent buffers they start as zeros, as fresh ones do; lent ones of the same
  // size keep their stale values until each is overwritten.
  LongECBuffers own;
  LongECBuffers& buf = lent ? *lent : own;
  _derivs.Swap(buf.derivs);
  _derivs.SetHdr(pred, static_cast<unsigned int>(lecm.NDerivs()));
  calculate_long_ec_derivatives(pred, pmask, scan, scindx, susc, lecm, buf);
  if (_fwhm != 0.0f) _derivs.Smooth(_fwhm, _mios);
} DRAVEL_CATCH("DRAVEL::DerivativeCalculator::DerivativeCalculator(const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, const DRAVEL::ECScan &, unsigned int, const DRAVEL::CudaVolume &, const DRAVEL::LongECModel &, float, DRAVEL::LongECBuffers *)")

void DerivativeCalculator::Write(const std::string& basename) const try
{
  _derivs.Write(basename + "_derivatives_in_scan_space");
  _pios.Write(basename + "_prediction_in_scan_space");
  _mios.Write(basename + "_mask_in_scan_space");
  _jac.Write(basename + "_jacobian_in_scan_space");
} DRAVEL_CATCH("void DRAVEL::DerivativeCalculator::Write(const std::string &) const")

void DerivativeCalculator::calculate_direct_derivatives(CudaVolume& pred, CudaVolume& pmask, ECScan& scan,
                                                        const CudaVolume& susc, ParametersType whichp) try
{
  static Utilities::KelvoProfiler prof("_cuda/DerivativeCalculator.cpp_calculate_direct_derivatives");
  const uint64_t key = prof.StartEntry("Total");
  if (pred != scan.GetIma())
    throw DravelException("DerivativeCalculator::calculate_direct_derivatives: pred-scan size mismatch");
  if (susc.Size() && susc != scan.GetIma())
    throw DravelException("DerivativeCalculator::calculate_direct_derivatives: susc-scan size mismatch");
  CudaVolume mask(pred, false);
  CudaVolume skrutt(pred, false);
  CudaVolume4D nograd;
  DravelInternalGpuUtils::transform_model_to_scan_space(pred, scan, susc, true, _pios, mask, _jac, nograd);
  DravelInternalGpuUtils::transform_model_to_scan_space(pmask, scan, susc, false, _mios, skrutt, skrutt, nograd);
  _mios.Binarise(0.99f);
  _mios *= mask;
  ECScan sc(scan);
  CudaVolume perturbed(pred, false);
  CudaVolume jac(pred, false);
  for (unsigned int i = 0; i < sc.NDerivs(whichp); i++) {
    const double p = sc.GetDerivParam(i, whichp, false);
    const double h = sc.GetDerivScale(i, whichp, false);
    sc.SetDerivParam(i, p + h, whichp, false);
    DravelInternalGpuUtils::transform_model_to_scan_space(pred, sc, susc, true, perturbed, mask, jac, nograd);
    store_difference(_derivs, i, perturbed, _pios, _mios, static_cast<float>(h));
    sc.SetDerivParam(i, p, whichp, false);
  }
  prof.EndEntry(key);
} DRAVEL_CATCH("void DRAVEL::DerivativeCalculator::calculate_direct_derivatives(DRAVEL::CudaVolume &, DRAVEL::CudaVolume &, DRAVEL::ECScan &, const DRAVEL::CudaVolume &, DRAVEL::ParametersType)")

void DerivativeCalculator::calculate_mixed_derivatives(CudaVolume& pred, CudaVolume& pmask, ECScan& scan,
                                                       const CudaVolume& susc, ParametersType whichp) try
{
  if (pred != scan.GetIma())
    throw DravelException("DerivativeCalculator::calculate_mixed_derivatives: pred-scan size mismatch");
  if (susc.Size() && susc != scan.GetIma())
    throw DravelException("DerivativeCalculator::calculate_mixed_derivatives: susc-scan size mismatch");
  CudaVolume fmask(pred, false);
  get_field(scan, susc, CudaVolume4D(), fmask, _dfield, _jac);
  CudaVolume mask(pred, false);
  transform_to_scan_space(pred, scan, _dfield, _pios, mask);
  _pios *= _jac;
  CudaVolume novalid;
  transform_to_scan_space(pmask, scan, _dfield, _mios, novalid);
  _mios.Binarise(0.99f);
  _mios *= mask;
  _mios *= fmask;

  CudaVolume4D pdfield(pred, 3, false);
  CudaVolume jac(pred, false);
  CudaVolume perturbed(pred, false);
  // The inverted field of a perturbed scan depends on its EC parameters, and on its
  // movement only through the moved susceptibility field: without one, every
  // movement perturbation has the same field, inverted (from the same start) once.
  bool have_field = false;
  NEWMAT::ColumnVector field_ec;
  std::vector<NEWMAT::Matrix> field_by;
  auto perturbed_field = [&]() {
    const NEWMAT::ColumnVector ec = scan.GetParams(ParametersType::EC);
    std::vector<NEWMAT::Matrix> by;
    if (susc.Size())
      by = scan.IsSliceToVol() ? DravelUtils::GetSliceWiseForwardMovementMatrices(scan)
                               : std::vector<NEWMAT::Matrix>(1, scan.ForwardMovementMatrix());
    if (have_field && same_vector(ec, field_ec) && same_matrices(by, field_by)) return;
    have_field = false;
    get_field(scan, susc, _dfield, fmask, pdfield, jac);
    field_ec = ec;
    field_by = by;
    have_field = true;
  };
  // A perturbed scan: its field inverted from the unperturbed inverse, the prediction
  // resampled through it and Jacobian-modulated, the difference to _pios stored.
  auto perturbed_derivative = [&](unsigned int indx, float h) {
    perturbed_field();
    transform_to_scan_space(pred, scan, pdfield, perturbed, novalid);
    perturbed *= jac;
    store_difference(_derivs, indx, perturbed, _pios, _mios, h);
  };
  if (whichp == ParametersType::Movement || whichp == ParametersType::All) {
    for (unsigned int ci = 0; ci < scan.NCompoundDerivs(ParametersType::Movement); ci++) {
      const DerivativeInstructions di = scan.GetCompoundDerivInstructions(ci, ParametersType::Movement);
      const unsigned int k = di.GetPrimaryIndex();
      const float h = di.GetPrimaryScale();
      const double p = scan.GetDerivParam(k, ParametersType::Movement, false);
      {
        ParamRestorer restore(scan, k, ParametersType::Movement, p);
        scan.SetDerivParam(k, p + static_cast<double>(h), ParametersType::Movement, false);
        perturbed_derivative(k, h);
      }
      if (di.IsSliceMod()) {
        for (unsigned int j = 0; j < di.NSecondary(); j++)
          get_slice_modulated_deriv(_derivs, mask, k, di.GetSecondaryIndex(j), di.GetSliceModulator(j));
      }
      else if (di.IsSpatiallyMod()) {
        throw DravelException("DerivativeCalculator::calculate_mixed_derivatives: Spatial modulation requested");
      }
    }
  }
  if (whichp == ParametersType::EC || whichp == ParametersType::All) {
    const unsigned int offset = whichp == ParametersType::All ? scan.NDerivs(ParametersType::Movement) : 0;
    for (unsigned int i = 0; i < scan.NDerivs(ParametersType::EC); i++) {
      const double h = scan.GetDerivScale(i, ParametersType::EC, false);
      const double p = scan.GetDerivParam(i, ParametersType::EC, false);
      ParamRestorer restore(scan, i, ParametersType::EC, p);
      scan.SetDerivParam(i, p + h, ParametersType::EC, false);
      perturbed_derivative(offset + i, static_cast<float>(h));
    }
  }
} DRAVEL_CATCH("void DRAVEL::DerivativeCalculator::calculate_mixed_derivatives(DRAVEL::CudaVolume &, DRAVEL::CudaVolume &, DRAVEL::ECScan &, const DRAVEL::CudaVolume &, DRAVEL::ParametersType)")

void DerivativeCalculator::calculate_long_ec_derivatives(const CudaVolume& pred, const CudaVolume& pmask,
                                                         const ECScan& scan, unsigned int scindx,
                                                         const CudaVolume& susc, const LongECModel& lecm,
                                                         LongECBuffers& buf) try
{
  if (pred != scan.GetIma())
    throw DravelException("DerivativeCalculator::calculate_long_ec_derivatives: pred-scan size mismatch");
  if (pmask != scan.GetIma())
    throw DravelException("DerivativeCalculator::calculate_long_ec_derivatives: pmask-scan size mismatch");
  if (susc.Size() && susc != scan.GetIma())
    throw DravelException("DerivativeCalculator::calculate_long_ec_derivatives: susc-scan size mismatch");
  // The scan's field is formed once and moves the prediction and its mask alike (the
  // steps of transform_model_to_scan_space). The sample before its Jacobian modulation
  // is kept: _pios is raw * _jac, as the modulating transform forms it.
  CudaVolume mask(pred, false);
  CudaVolume4D field0;
  // Where only the field's slices are redone, the parts they are redone from form the
  // scan's own field too.
  const bool samples = pred.Interp() == PELVAR::spline || pred.Interp() == PELVAR::trilinear;
  std::unique_ptr<LongECSliceFields> parts;
  if (samples) parts = std::make_unique<LongECSliceFields>(scan, susc, field0, mask, _jac);
  else DravelInternalGpuUtils::field_for_model_to_scan_transform(scan, susc, field0, mask, _jac);
  // raw and valid are written whole by either sampling below.
  CudaVolume& raw = buf.raw;
  CudaVolume& valid = buf.valid;
  raw.SetHdr(pred);
  valid.SetHdr(pred);
  CudaVolume novalid;
  CudaVolume4D nograd;
  if (same_grid_matrices(pred, pmask)) {
    // The prediction and its mask are sampled at the very points general_transform
    // would compute for each: computed once.
    CudaImageCoordinates pts(pred.Size(0), pred.Size(1), pred.Size(2), false);
    model_to_scan_points(pred, scan, field0, pts);
    pred.Sample(pts, raw);
    pred.ValidMask(pts, valid);
    pmask.Sample(pts, _mios);
  }
  else if (scan.IsSliceToVol()) {
    const std::vector<NEWMAT::Matrix> R = DravelUtils::GetSliceWiseForwardMovementMatrices(scan);
    const std::vector<NEWMAT::Matrix> II(R.size(), identity4());
    DravelInternalGpuUtils::general_transform(pred, II, field0, R, raw, nograd, valid);
    DravelInternalGpuUtils::general_transform(pmask, II, field0, R, _mios, nograd, novalid);
  }
  else {
    DravelInternalGpuUtils::general_transform(pred, identity4(), field0, scan.ForwardMovementMatrix(), raw, nograd,
                                              valid);
    DravelInternalGpuUtils::general_transform(pmask, identity4(), field0, scan.ForwardMovementMatrix(), _mios, nograd,
                                              novalid);
  }
  mask *= valid;
  _pios = raw;
  _pios *= _jac;
  _mios.Binarise(0.99f);
  _mios *= mask;
  // A long-EC parameter changes the weights of some slice groups only, so the field
  // moves in their slices only and elsewhere every voxel samples the prediction at the
  // very point of the scan's own transform: the perturbed value there is raw times the
  // perturbed Jacobian. Only the voxels whose field moved are resampled, which leaves
  // every derivative the same bits as resampling the whole volume.
  // Every parameter reads of perturbed, jac, ids, cand and coord only what it wrote
  // itself (the moved voxels, the redone slices), so what the last parameter or scan
  // left there is never seen; unchanged is written whole before its first copy.
  ECScan sc(scan);
  CudaVolume& perturbed = buf.perturbed;
  CudaVolume& jac = buf.jac;
  perturbed.SetHdr(pred);
  jac.SetHdr(pred);
  // Where a parameter leaves the Jacobian as it was (outside the slices its Jacobian is
  // redone in, where jac is never read), the derivative is the same for every
  // parameter of one step: formed once per step, copied for each.
  CudaVolume& unchanged = buf.unchanged;
  unchanged.SetHdr(pred);
  bool have_unchanged = false;
  float unchanged_s = 0.0f;
  const unsigned int nv = pred.Size();
  const int nxy = static_cast<int>(pred.Size(0) * pred.Size(1));
  thrust::device_vector<int>& ids = buf.ids;
  thrust::device_vector<int>& cand = buf.cand;
  ids.resize(samples ? nv : 0);
  cand.resize(samples ? nv : 0);
  const int tpb_deriv = DravelInternalGpuUtils::threads_per_block_make_deriv;
  if (!buf.coord || buf.coord->Size(0) != pred.Size(0) || buf.coord->Size(1) != pred.Size(1) ||
      buf.coord->Size(2) != pred.Size(2))
    buf.coord = std::make_unique<CudaImageCoordinates>(pred.Size(0), pred.Size(1), pred.Size(2), false);
  CudaImageCoordinates& coord = *buf.coord;
  const NEWMAT::Matrix I = NEWMAT::IdentityMatrix(4);
  std::vector<NEWMAT::Matrix> AA, MM;
  if (scan.IsSliceToVol()) {
    const std::vector<NEWMAT::Matrix> R = DravelUtils::GetSliceWiseForwardMovementMatrices(scan);
    AA.resize(R.size());
    MM.resize(R.size());
    for (size_t k = 0; k < R.size(); k++) {
      AA[k] = I.i() * pred.Ima2WorldMatrix();
      MM[k] = perturbed.World2ImaMatrix() * R[k].i();
    }
  }
  for (int i = 0; i < lecm.NDerivs(); i++) {
    const unsigned int ui = static_cast<unsigned int>(i);
    const double p = lecm.GetDerivParam(sc, ui, scindx);
    const double h = lecm.GetDerivScale(ui);
    lecm.SetDerivParam(sc, ui, scindx, p + h);
    if (samples) {
      const std::vector<int> zl = parts->ChangedSlices(sc);
      const std::vector<int> zr = parts->Field(sc, zl, jac);
      const CudaVolume4D& field = parts->WorkingField();
      const float s = static_cast<float>(1.0 / static_cast<double>(static_cast<float>(h)));
      float* d = _derivs.GetPtr(ui);
      if (!have_unchanged || std::memcmp(&s, &unchanged_s, sizeof(float)) != 0) {
        hipLaunchKernelGGL(DravelKernels::jacobian_derivative, dim3(n_blocks(nv, tpb_deriv)), dim3(tpb_deriv), 0, 0,
                           static_cast<const float*>(raw.GetPtr()), static_cast<const float*>(_jac.GetPtr()),
                           _pios.GetPtr(), _mios.GetPtr(), s, unchanged.GetPtr(), int(nv));
        Helpers::CudaSync("DravelKernels::jacobian_derivative");
        have_unchanged = true;
        unchanged_s = s;
      }
      thrust::copy(unchanged.Begin(), unchanged.End(), _derivs.Begin(ui));
      if (!zr.empty()) {
        const int nr = static_cast<int>(zr.size()) * nxy;
        const thrust::device_vector<int> dzr(zr.begin(), zr.end());
        hipLaunchKernelGGL(DravelKernels::jacobian_derivative_in_slices, dim3(n_blocks(unsigned(nr), tpb_deriv)),
                           dim3(tpb_deriv), 0, 0, static_cast<const float*>(raw.GetPtr()),
                           static_cast<const float*>(jac.GetPtr()), _pios.GetPtr(), _mios.GetPtr(), s, nxy,
                           static_cast<const int*>(thrust::raw_pointer_cast(dzr.data())), d, nr);
        Helpers::CudaSync("DravelKernels::jacobian_derivative_in_slices");
      }
      unsigned int nmoved = 0;
      if (!zl.empty()) {
        const int nc = static_cast<int>(zl.size()) * nxy;
        const thrust::device_vector<int> dz(zl.begin(), zl.end());
        hipLaunchKernelGGL(DravelKernels::field_moved_in_slices, dim3(n_blocks(unsigned(nc), tpb_deriv)),
                           dim3(tpb_deriv), 0, 0, field0.GetPtr(0), field0.GetPtr(1), field0.GetPtr(2), field.GetPtr(0),
                           field.GetPtr(1), field.GetPtr(2), nxy, static_cast<const int*>(thrust::raw_pointer_cast(dz.data())),
                           thrust::raw_pointer_cast(cand.data()), nc);
        Helpers::CudaSync("DravelKernels::field_moved_in_slices");
        nmoved = Helpers::ThrustCall([&] {
          const auto last = thrust::remove_copy(cand.begin(), cand.begin() + nc, ids.begin(), -1);
          return static_cast<unsigned int>(last - ids.begin());
        }, "thrust::system_error thrown in DerivativeCalculator::calculate_long_ec_derivatives when listing moved voxels with message: ");
      }
      if (nmoved) {
        if (scan.IsSliceToVol()) coord.TransformAt(ids, nmoved, AA, field, MM);
        else
          coord.TransformAt(ids, nmoved, I.i() * pred.Ima2WorldMatrix(), field,
                            perturbed.World2ImaMatrix() * scan.ForwardMovementMatrix().i());
        pred.SampleAt(coord, ids, nmoved, perturbed);
        hipLaunchKernelGGL(DravelKernels::moved_derivative, dim3(n_blocks(nmoved, tpb_deriv)), dim3(tpb_deriv), 0, 0,
                           static_cast<const int*>(thrust::raw_pointer_cast(ids.data())),
                           static_cast<const float*>(perturbed.GetPtr()), static_cast<const float*>(jac.GetPtr()),
                           _pios.GetPtr(), _mios.GetPtr(), s, d, int(nmoved));
        Helpers::CudaSync("DravelKernels::moved_derivative");
      }
      parts->Restore(field0, zl);
    }
    else {
      DravelInternalGpuUtils::transform_model_to_scan_space(pred, sc, susc, true, perturbed, mask, jac, nograd);
      store_difference(_derivs, ui, perturbed, _pios, _mios, static_cast<float>(h));
    }
    lecm.SetDerivParam(sc, ui, scindx, p);
  }
} DRAVEL_CATCH("void DRAVEL::DerivativeCalculator::calculate_long_ec_derivatives(const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, const DRAVEL::ECScan &, unsigned int, const DRAVEL::CudaVolume &, const DRAVEL::LongECModel &, DRAVEL::LongECBuffers &)")

void DerivativeCalculator::get_field(const ECScan& scan, const CudaVolume& susc, const CudaVolume4D& infield,
                                     CudaVolume& mask, CudaVolume4D& field, CudaVolume& jac) const try
{
  CudaVolume tot(scan.GetIma(), false);
  CudaVolume smask(scan.GetIma(), false);
  smask = 1.0f;
  const AcqPara acqp = scan.GetAcqPara();
  const unsigned int dir = acqp.PhaseEncodeVector()(1) == 0.0 ? 1 : 0;
  DravelInternalGpuUtils::get_ec_field(scan, tot);
  if (susc.Size()) {
    // The same movement moves the same field to the same values: resampled only when
    // the movement (or the field) differs from the last call's.
    const std::vector<NEWMAT::Matrix> by = scan.IsSliceToVol()
                                               ? DravelUtils::GetSliceWiseForwardMovementMatrices(scan)
                                               : std::vector<NEWMAT::Matrix>(1, scan.ForwardMovementMatrix());
    if (_moved_susc_of != susc.GetPtr() || !same_matrices(by, _moved_susc_by)) {
      _moved_susc_of = nullptr;
      CudaVolume tsusc(susc, false);
      CudaVolume4D noderiv;
      if (scan.IsSliceToVol()) DravelInternalGpuUtils::affine_transform(susc, by, tsusc, noderiv, smask);
      else DravelInternalGpuUtils::affine_transform(susc, by[0], tsusc, noderiv, smask);
      _moved_susc = tsusc;
      _moved_susc_valid = smask;
      _moved_susc_by = by;
      _moved_susc_of = susc.GetPtr();
    }
    else smask = _moved_susc_valid;
    tot += _moved_susc;
  }
  CudaVolume4D dfield;
  FieldGpuUtils::Hz2VoxelDisplacements(tot, acqp, dfield);
  if (infield.Size()) {
    field = infield;
    mm_2_voxel_displacements(field, dir);
    invert_field(dfield, acqp, mask, field, field);
  }
  else {
    invert_field(dfield, acqp, smask, field, mask);
  }
  // The Jacobian of the inverse is the one every cost of the scan uses, so that the
  // derivatives and the mean squared difference see the same modulation.
  if (jac.Size()) FieldGpuUtils::GetJacobian(field, acqp, jac);
  voxel_2_mm_displacements(field, dir);
} DRAVEL_CATCH("void DRAVEL::DerivativeCalculator::get_field(const DRAVEL::ECScan &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume4D &, DRAVEL::CudaVolume &, DRAVEL::CudaVolume4D &, DRAVEL::CudaVolume &) const")

void DerivativeCalculator::transform_to_scan_space(const CudaVolume& pred, const ECScan& scan,
                                                   const CudaVolume4D& dfield, CudaVolume& oima,
                                                   CudaVolume& omask) const try
{
  if (oima != pred) oima.SetHdr(pred);
  // An empty omask asks for no validity mask (its test costs as much as a sample).
  if (omask.Size() && omask != pred) omask.SetHdr(pred);
  CudaVolume4D noderiv;
  if (scan.IsSliceToVol()) {
    const std::vector<NEWMAT::Matrix> M = DravelUtils::GetSliceWiseForwardMovementMatrices(scan);
    const std::vector<NEWMAT::Matrix> A(M.size(), identity4());
    DravelInternalGpuUtils::general_transform(pred, A, dfield, M, oima, noderiv, omask);
  }
  else {
    DravelInternalGpuUtils::general_transform(pred, identity4(), dfield, scan.ForwardMovementMatrix(), oima, noderiv,
                                              omask);
  }
} DRAVEL_CATCH("void DRAVEL::DerivativeCalculator::transform_to_scan_space(const DRAVEL::CudaVolume &, const DRAVEL::ECScan &, const DRAVEL::CudaVolume4D &, DRAVEL::CudaVolume &, DRAVEL::CudaVolume &) const")

// One thread per (x position, slice), whatever the image's width.
void DerivativeCalculator::invert_field(const CudaVolume4D& field, const AcqPara& acqp, const CudaVolume& inmask,
                                        CudaVolume4D& ifield, CudaVolume& omask) const try
{
  const NEWMAT::ColumnVector pe = acqp.PhaseEncodeVector();
  const unsigned int xsz = field.Size(0), ysz = field.Size(1), zsz = field.Size(2);
  const unsigned int nthreads = xsz * zsz;
  const int tpb = FieldGpuUtils::threads_per_block_invert_field;
  if (pe(1) != 0.0) {
    hipLaunchKernelGGL(static_cast<InvertWithMask>(DravelKernels::invert_displacement_field_x),
                       dim3(n_blocks(nthreads, tpb)), dim3(tpb), 0, 0, field.GetPtr(0), inmask.GetPtr(), xsz, ysz, ifield.GetPtr(0), omask.GetPtr(),
                       static_cast<int>(nthreads));
    Helpers::CudaSync("DravelKernels::invert_displacement_field_x");
  }
  else if (pe(2) != 0.0) {
    hipLaunchKernelGGL(static_cast<InvertWithMask>(DravelKernels::invert_displacement_field_y),
                       dim3(n_blocks(nthreads, tpb)), dim3(tpb), 0, 0, field.GetPtr(1), inmask.GetPtr(), xsz, ysz, ifield.GetPtr(1), omask.GetPtr(),
                       static_cast<int>(nthreads));
    Helpers::CudaSync("DravelKernels::invert_displacement_field_y");
  }
  else {
    throw DravelException("DerivativeCaclulator::invert_field_1: Invalid phase encode vector");
  }
} DRAVEL_CATCH("void DRAVEL::DerivativeCalculator::invert_field(const DRAVEL::CudaVolume4D &, const DRAVEL::AcqPara &, const DRAVEL::CudaVolume &, DRAVEL::CudaVolume4D &, DRAVEL::CudaVolume &) const")

void DerivativeCalculator::invert_field(const CudaVolume4D& field, const AcqPara& acqp, const CudaVolume& inmask,
                                        const CudaVolume4D& inifield, CudaVolume4D& ifield) const try
{
  const NEWMAT::ColumnVector pe = acqp.PhaseEncodeVector();
  const unsigned int xsz = field.Size(0), ysz = field.Size(1), zsz = field.Size(2);
  const unsigned int nthreads = xsz * zsz;
  const int tpb = FieldGpuUtils::threads_per_block_invert_field;
  if (pe(1) != 0.0) {
    hipLaunchKernelGGL(static_cast<InvertFromInitial>(DravelKernels::invert_displacement_field_x),
                       dim3(n_blocks(nthreads, tpb)), dim3(tpb), 0, 0, field.GetPtr(0), inmask.GetPtr(), inifield.GetPtr(0), xsz, ysz, ifield.GetPtr(0),
                       static_cast<int>(nthreads));
    Helpers::CudaSync("DravelKernels::invert_displacement_field_x");
  }
  else if (pe(2) != 0.0) {
    hipLaunchKernelGGL(static_cast<InvertFromInitial>(DravelKernels::invert_displacement_field_y),
                       dim3(n_blocks(nthreads, tpb)), dim3(tpb), 0, 0, field.GetPtr(1), inmask.GetPtr(), inifield.GetPtr(1), xsz, ysz, ifield.GetPtr(1),
                       static_cast<int>(nthreads));
    Helpers::CudaSync("DravelKernels::invert_displacement_field_y");
  }
  else {
    throw DravelException("DerivativeCaclulator::invert_field_2: Invalid phase encode vector");
  }
} DRAVEL_CATCH("void DRAVEL::DerivativeCalculator::invert_field(const DRAVEL::CudaVolume4D &, const DRAVEL::AcqPara &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume4D &, DRAVEL::CudaVolume4D &) const")

void DerivativeCalculator::mm_2_voxel_displacements(CudaVolume4D& field, unsigned int dir) const try
{
  const float s = static_cast<float>(1.0 / static_cast<double>(field.Vxs(dir)));
  thrust::transform(field.Begin(dir), field.End(dir), field.Begin(dir), MulByScalar<float>(s));
} DRAVEL_CATCH("void DRAVEL::DerivativeCalculator::mm_2_voxel_displacements(DRAVEL::CudaVolume4D &, unsigned int) const")

void DerivativeCalculator::voxel_2_mm_displacements(CudaVolume4D& field, unsigned int dir) const try
{
  thrust::transform(field.Begin(dir), field.End(dir), field.Begin(dir), MulByScalar<float>(field.Vxs(dir)));
} DRAVEL_CATCH("void DRAVEL::DerivativeCalculator::voxel_2_mm_displacements(DRAVEL::CudaVolume4D &, unsigned int) const")

void DerivativeCalculator::get_slice_modulated_deriv(CudaVolume4D& derivs, const CudaVolume& mask,
                                                     unsigned int primi, unsigned int scndi,
                                                     const SliceDerivModulator& sdm) const try
{
  const std::vector<float>& mod = sdm.GetMod();
  const thrust::device_vector<float> dmod(mod.begin(), mod.end());
  const unsigned int xsz = derivs.Size(0), ysz = derivs.Size(1), zsz = derivs.Size(2);
  const unsigned int nthreads = xsz * zsz;
  const int tpb = DravelInternalGpuUtils::threads_per_block_make_deriv;
  hipLaunchKernelGGL(DravelKernels::slice_modulate_deriv, dim3(n_blocks(nthreads, tpb)), dim3(tpb), 0, 0,
                     static_cast<const float*>(derivs.GetPtr(primi)), mask.GetPtr(), xsz, ysz, zsz,
                     thrust::raw_pointer_cast(dmod.data()), derivs.GetPtr(scndi), static_cast<int>(nthreads));
  Helpers::CudaSync("DerivativeCalculator::get_slice_modulated_deriv::slice_modulate_deriv");
} DRAVEL_CATCH("void DRAVEL::DerivativeCalculator::get_slice_modulated_deriv(DRAVEL::CudaVolume4D &, const DRAVEL::CudaVolume &, unsigned int, unsigned int, const DRAVEL::SliceDerivModulator &) const")

} // namespace DRAVEL
