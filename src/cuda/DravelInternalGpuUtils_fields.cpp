// EC fields in Hz on the device, the displacement-field utilities (Hz to voxels to mm,
// Jacobians, inversion along the phase-encode axis), the movement-only displacement of
// a scan and its motion-corrected image.
#define DRAVEL_WRAP_FILE "DravelInternalGpuUtils.cpp"
#include "cuda/DravelInternalGpuUtils.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <thrust/copy.h>
#include <thrust/device_vector.h>
#include <thrust/functional.h>
#include <thrust/fill.h>
#include <thrust/host_vector.h>
#include <thrust/transform.h>

#include "DravelException.h"
#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "cuda/CudaVolume.h"
#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/DravelFunctors.h"
#include "cuda/DravelKernels_fields.h"

namespace DRAVEL {

namespace {

int nblocks(unsigned int nthreads, int tpb) { return static_cast<int>((nthreads + tpb - 1) / tpb); }

thrust::device_vector<float> to_device_floats(const NEWMAT::ColumnVector& p)
{
  thrust::host_vector<float> h(static_cast<size_t>(p.Nrows()));
  for (int i = 0; i < p.Nrows(); i++) h[static_cast<size_t>(i)] = static_cast<float>(p(i + 1));
  return thrust::device_vector<float>(h);
}

thrust::device_vector<float> to_device_floats(const arma::colvec& w)
{
  thrust::host_vector<float> h(w.n_rows);
  for (arma::uword i = 0; i < w.n_rows; i++) h[i] = static_cast<float>(w(i));
  return thrust::device_vector<float>(h);
}

// The scan's own EC polynomial (model m, parameters p) on the grid of field.
void own_ec_field(ECModelType m, const NEWMAT::ColumnVector& p, CudaVolume& field)
{
  if (m == ECModelType::NoEC) {
    field = 0.0f;
    return;
  }
  const thrust::device_vector<float> ep = to_device_floats(p);
  const unsigned int n = field.Size();
  if (n == 0) return;
  const int tpb = DravelInternalGpuUtils::threads_per_block_ec_field;
  const int xs = int(field.Size(0)), ys = int(field.Size(1)), zs = int(field.Size(2));
  const float xv = field.Vxs(0), yv = field.Vxs(1), zv = field.Vxs(2);
  const float* epp = thrust::raw_pointer_cast(ep.data());
  const int npar = int(ep.size());
  switch (m) {
    case ECModelType::Linear:
      hipLaunchKernelGGL(DravelKernels::linear_ec_field, dim3(nblocks(n, tpb)), dim3(tpb), 0, 0, field.GetPtr(), xs,
                         ys, zs, xv, yv, zv, epp, npar, int(n));
      DravelCudaHelperFunctions::CudaSync("DravelKernels::linear_ec_field");
      break;
    case ECModelType::Quadratic:
      hipLaunchKernelGGL(DravelKernels::quadratic_ec_field, dim3(nblocks(n, tpb)), dim3(tpb), 0, 0, field.GetPtr(),
                         xs, ys, zs, xv, yv, zv, epp, npar, int(n));
      DravelCudaHelperFunctions::CudaSync("DravelKernels::quadratic_ec_field");
      break;
    case ECModelType::Cubic:
      hipLaunchKernelGGL(DravelKernels::cubic_ec_field, dim3(nblocks(n, tpb)), dim3(tpb), 0, 0, field.GetPtr(), xs,
                         ys, zs, xv, yv, zv, epp, npar, int(n));
      DravelCudaHelperFunctions::CudaSync("DravelKernels::cubic_ec_field");
      break;
    default:
      throw DravelException("DravelInternalGpuUtils::get_ec_field: Unknown EC model");
  }
}

// Slice index to the acquisition time point of its slice group: the long time-constant
// weights are kept per time point. Every slice of the image must be covered.
thrust::host_vector<int> slice_time_points(const MultiBandGroups& mbg, unsigned int zsz)
{
  thrust::host_vector<int> tp(zsz, -1);
  bool fits = mbg.NSlices() == zsz;
  for (unsigned int t = 0; fits && t < mbg.NGroups(); t++)
    for (unsigned int s : mbg.SlicesAtTimePoint(t)) {
      if (s >= zsz) fits = false;
      else tp[s] = static_cast<int>(t);
    }
  for (unsigned int s = 0; fits && s < zsz; s++)
    if (tp[s] < 0) fits = false;
  if (!fits) throw DravelException("DravelInternalGpuUtils::get_ec_field: slice grouping does not match the image");
  return tp;
}

bool trivial_weights(const ECScan& scan)
{
  bool trivial = true;
  if (scan.PreviousPointer()) {
    const arma::colvec& wp = scan.GetWeightsForPrevious();
    for (arma::uword i = 0; i < wp.n_rows; i++)
      if (!(wp(i) == 0.0)) trivial = false;
  }
  const arma::colvec& wc = scan.GetWeightsForCurrent();
  for (arma::uword i = 0; i < wc.n_rows; i++)
    if (!(wc(i) == 1.0)) trivial = false;
  return trivial;
}

// Component of the single non-zero phase-encode element (the first one), or the text
// of the refusal when there is not exactly one.
unsigned int pe_direction(const AcqPara& acqp, const char* refusal)
{
  const NEWMAT::ColumnVector pe = acqp.PhaseEncodeVector();
  unsigned int n = 0, dir = 0;
  for (unsigned int c = 0; c < 3; c++) {
    if (pe(int(c) + 1) != 0.0) {
      if (n == 0) dir = c;
      n++;
    }
  }
  if (n != 1) throw DravelException(refusal);
  return dir;
}

// Movement only, without fields: ima sampled at W2I(oima) R^-1 I2W(ima) c per slice
// group (one matrix per slice) or for the whole volume, validity into a given omask.
void movement_resample(const CudaVolume& ima, const std::vector<NEWMAT::Matrix>& iR, CudaVolume& oima,
                       CudaVolume& omask)
{
  CudaImageCoordinates coord(ima.Size(0), ima.Size(1), ima.Size(2), false);
  const NEWMAT::Matrix W2I = oima.World2ImaMatrix(), I2W = ima.Ima2WorldMatrix();
  if (iR.size() == 1) {
    coord.Transform(NEWMAT::Matrix(W2I * iR[0].i() * I2W));
  }
  else {
    std::vector<NEWMAT::Matrix> A(iR.size());
    for (size_t k = 0; k < iR.size(); k++) A[k] = W2I * iR[k].i() * I2W;
    coord.Transform(A);
  }
  ima.Sample(coord, oima);
  if (omask.Size()) ima.ValidMask(coord, omask);
}

// The scan's own field in ecfield becomes, slice by slice, the weighted mean of it and
// the previous scan's field, with the slice's acquisition group (tp) choosing the weights.
void mix_with_previous(const ECScan& scan, const thrust::host_vector<int>& tp, const CudaVolume& prev,
                       CudaVolume& ecfield)
{
  thrust::device_vector<float> cur_wgt = to_device_floats(scan.GetWeightsForCurrent());
  thrust::device_vector<float> prev_wgt = to_device_floats(scan.GetWeightsForPrevious());
  thrust::device_vector<int> mb_groups(tp);
  const unsigned int n = ecfield.Size();
  if (n == 0) return;
  const int tpb = DravelInternalGpuUtils::threads_per_block_ec_field;
  hipLaunchKernelGGL(DravelKernels::weighted_mean_ec_field, dim3(nblocks(n, tpb)), dim3(tpb), 0, 0, ecfield.GetPtr(),
                     const_cast<float*>(prev.GetPtr()), int(ecfield.Size(0)), int(ecfield.Size(1)),
                     int(ecfield.Size(2)), thrust::raw_pointer_cast(mb_groups.data()),
                     thrust::raw_pointer_cast(cur_wgt.data()), thrust::raw_pointer_cast(prev_wgt.data()), int(n));
  DravelCudaHelperFunctions::CudaSync("DravelKernels::weighted_mean_ec_field");
}

} // namespace

// ---- EC fields ----------------------------------------------------------------------

void DravelInternalGpuUtils::get_ec_field(const ECScan& scan, CudaVolume& ecfield) try
{
  if (ecfield != scan.GetIma()) ecfield.SetHdr(scan.GetIma());
  const bool mix = !trivial_weights(scan);
  thrust::host_vector<int> tp;
  if (mix) tp = slice_time_points(scan.GetMBG(), ecfield.Size(2));
  own_ec_field(scan.Model(), scan.GetParams(ParametersType::EC), ecfield);
  if (!mix) return;

  CudaVolume prevfield(scan.GetIma(), false);
  const ECScan* prev = scan.PreviousPointer();
  if (prev) own_ec_field(prev->Model(), prev->GetParams(ParametersType::EC), prevfield);
  else prevfield = 0.0f;

  // Without a previous scan its weights play no part: the previous field is 0.
  mix_with_previous(scan, tp, prevfield, ecfield);
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::get_ec_field(const DRAVEL::ECScan &, DRAVEL::CudaVolume &)")

void DravelInternalGpuUtils::get_unmixed_ec_fields(const ECScan& scan, CudaVolume& own, CudaVolume& prev) try
{
  if (own != scan.GetIma()) own.SetHdr(scan.GetIma());
  if (prev != scan.GetIma()) prev.SetHdr(scan.GetIma());
  own_ec_field(scan.Model(), scan.GetParams(ParametersType::EC), own);
  const ECScan* p = scan.PreviousPointer();
  if (p) own_ec_field(p->Model(), p->GetParams(ParametersType::EC), prev);
  else prev = 0.0f;
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::get_unmixed_ec_fields(const DRAVEL::ECScan &, DRAVEL::CudaVolume &, DRAVEL::CudaVolume &)")

// get_ec_field's mixing, from the fields get_unmixed_ec_fields made for the scan's EC
// parameters (and its previous scan's): the same bits, without forming them again.
void DravelInternalGpuUtils::get_ec_field(const ECScan& scan, const CudaVolume& own, const CudaVolume& prev,
                                          CudaVolume& ecfield) try
{
  if (own != scan.GetIma() || prev != scan.GetIma())
    throw DravelException("DravelInternalGpuUtils::get_ec_field: own or previous field of the wrong size");
  const bool mix = !trivial_weights(scan);
  thrust::host_vector<int> tp;
  if (mix) tp = slice_time_points(scan.GetMBG(), own.Size(2));
  ecfield = own;
  if (!mix) return;
  mix_with_previous(scan, tp, prev, ecfield);
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::get_ec_field(const DRAVEL::ECScan &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, DRAVEL::CudaVolume &)")

// ---- movement-only displacements and motion-corrected scans ------------------------------

void DravelInternalGpuUtils::MovementDisplacementToModelSpace(const ECScan& scan, bool exclude_pe_tr,
                                                              CudaVolume4D& mov_field) try
{
  mov_field.SetHdr(scan.GetIma(), 3);
  NEWMAT::Matrix iR;
  if (exclude_pe_tr) {
    const NEWMAT::ColumnVector pe = scan.GetAcqPara().PhaseEncodeVector();
    std::vector<unsigned int> rindx;
    if (pe(1) != 0.0) rindx.push_back(0);
    if (pe(2) != 0.0) rindx.push_back(1);
    iR = scan.RestrictedInverseMovementMatrix(rindx);
  }
  else {
    iR = scan.InverseMovementMatrix();
  }
  const NEWMAT::Matrix A = mov_field.World2ImaMatrix() * iR.i() * mov_field.Ima2WorldMatrix();
  const unsigned int xs = mov_field.Size(0), ys = mov_field.Size(1), zs = mov_field.Size(2);
  CudaImageCoordinates mov_coord(xs, ys, zs, false);
  mov_coord.Transform(A);
  mov_coord -= CudaImageCoordinates(xs, ys, zs, true);
  mov_field.CoordinatesToDisplacementField(mov_coord);
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::MovementDisplacementToModelSpace(const DRAVEL::ECScan &, bool, DRAVEL::CudaVolume4D &)")

void DravelInternalGpuUtils::get_motion_corrected_scan(const ECScan& scan, bool use_orig, CudaVolume& oima,
                                                       CudaVolume& omask) try
{
  if (oima.Size() && oima != scan.GetIma())
    throw DravelException("DravelInternalGpuUtils::get_motion_corrected_scan: scan<->oima mismatch");
  if (!oima.Size()) oima.SetHdr(scan.GetIma());
  if (omask.Size() && omask != scan.GetIma())
    throw DravelException("DravelInternalGpuUtils::get_motion_corrected_scan: scan<->omask mismatch");
  const CudaVolume ima = use_orig ? CudaVolume(scan.GetOriginalIma()) : CudaVolume(scan.GetIma());
  if (scan.IsSliceToVol()) {
    movement_resample(ima, DravelUtils::GetSliceWiseInverseMovementMatrices(scan), oima, omask);
  }
  else {
    if (omask.Size()) omask = 1.0f;
    movement_resample(ima, {scan.InverseMovementMatrix()}, oima, omask);
  }
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::get_motion_corrected_scan(const DRAVEL::ECScan &, bool, DRAVEL::CudaVolume &, DRAVEL::CudaVolume &)")

// ---- displacement-field utilities ------------------------------------------------------

void FieldGpuUtils::Hz2VoxelDisplacements(const CudaVolume& hzfield, const AcqPara& acqp, CudaVolume4D& dfield) try
{
  if (dfield != hzfield || dfield.Size(3) != 3) dfield.SetHdr(hzfield, 3);
  const NEWMAT::ColumnVector pe = acqp.PhaseEncodeVector();
  for (unsigned int c = 0; c < 3; c++) {
    if (pe(int(c) + 1) != 0.0) {
      const float scale = static_cast<float>(pe(int(c) + 1) * acqp.ReadOutTime());
      thrust::transform(hzfield.Begin(), hzfield.End(), dfield.Begin(c), MulByScalar<float>(scale));
    }
    else {
      thrust::fill(dfield.Begin(c), dfield.End(c), 0.0f);
    }
  }
} DRAVEL_CATCH("static void DRAVEL::FieldGpuUtils::Hz2VoxelDisplacements(const DRAVEL::CudaVolume &, const DRAVEL::AcqPara &, DRAVEL::CudaVolume4D &)")

void FieldGpuUtils::Voxel2MMDisplacements(CudaVolume4D& dfield) try
{
  if (dfield.Size(3) != 3) throw DravelException("FieldGpuUtils::Voxel2MMDisplacements: dfield.Size(3) must be 3");
  for (unsigned int c = 0; c < 3; c++)
    thrust::transform(dfield.Begin(c), dfield.End(c), dfield.Begin(c), MulByScalar<float>(dfield.Vxs(c)));
} DRAVEL_CATCH("static void DRAVEL::FieldGpuUtils::Voxel2MMDisplacements(DRAVEL::CudaVolume4D &)")

void FieldGpuUtils::GetJacobian(const CudaVolume4D& dfield, const AcqPara& acqp, CudaVolume& jac) try
{
  if (jac != dfield) jac.SetHdr(dfield);
  const unsigned int dir = pe_direction(
      acqp, "FieldGpuUtils::GetJacobian: Phase encode vector must have exactly one non-zero component");
  // 1 + the derivative along the phase-encode axis of the cubic spline through the
  // component at the voxels, in the separable form that lets a change in some slices be
  // redone there (SplineJacobianGpu); the host Jacobian's rules and arithmetic, so that
  // both builds see one Jacobian.
  if (jac.Size() == 0) return;
  SplineJacobianGpu sj(int(jac.Size(0)), int(jac.Size(1)), int(jac.Size(2)), dir);
  sj.Whole(dfield.GetPtr(dir), jac.GetPtr());
} DRAVEL_CATCH("static void DRAVEL::FieldGpuUtils::GetJacobian(const DRAVEL::CudaVolume4D &, const DRAVEL::AcqPara &, DRAVEL::CudaVolume &)")

namespace {

// The rows of M = B P along a line of n samples that are not the identity: P the
// spline prefilter (mirrored ends, truncated start sum), B the B-spline at the knots
// (1/6, 2/3, 1/6, neighbours clamped to the line). A row within 1e-12 (summed
// absolute deviation) of the identity is the identity; the others keep their weights
// above 1e-16 in magnitude, by ascending sample. start has n + 1 offsets into k and w.
struct FaceRows
{
  std::vector<int> start, k;
  std::vector<double> w;
};

// spline_prefilter_lines' recursion on one line, on the host.
void prefilter_host(std::vector<double>& l)
{
  const int n = static_cast<int>(l.size());
  if (n < 2) return;
  const double z = std::sqrt(3.0) - 2.0;
  int nt = static_cast<int>(static_cast<unsigned int>(std::log(1e-8) / std::log(std::fabs(z)) + 1.5));
  if (nt > n) nt = n;
  double zi = z;
  for (int i = 1; i < nt; i++, zi *= z) l[0] += zi * l[static_cast<size_t>(i)];
  const double lv = l[static_cast<size_t>(n - 1)];
  for (int i = 1; i < n; i++) l[static_cast<size_t>(i)] += z * l[static_cast<size_t>(i - 1)];
  l[static_cast<size_t>(n - 1)] = -z / (1.0 - z * z) * (2.0 * l[static_cast<size_t>(n - 1)] - lv);
  for (int i = n - 2; i >= 0; i--) l[static_cast<size_t>(i)] = z * (l[static_cast<size_t>(i + 1)] - l[static_cast<size_t>(i)]);
  for (int i = 0; i < n; i++) l[static_cast<size_t>(i)] *= 6.0;
}

FaceRows face_rows(int n)
{
  FaceRows fr;
  fr.start.assign(static_cast<size_t>(n) + 1, 0);
  if (n < 2) return fr;  // no prefilter along a single sample
  const auto at = [n](int i) { return static_cast<size_t>(i < 0 ? 0 : (i >= n ? n - 1 : i)); };
  const double w0 = 0.166666666666667, w1 = 0.666666666666667;
  std::vector<double> m(static_cast<size_t>(n) * static_cast<size_t>(n));  // m[r n + k]
  std::vector<double> c(static_cast<size_t>(n));
  for (int k = 0; k < n; k++) {
    std::fill(c.begin(), c.end(), 0.0);
    c[static_cast<size_t>(k)] = 1.0;
    prefilter_host(c);
    for (int r = 0; r < n; r++)
      m[static_cast<size_t>(r) * n + k] = w0 * c[at(r - 1)] + w1 * c[at(r)] + w0 * c[at(r + 1)];
  }
  for (int r = 0; r < n; r++) {
    fr.start[static_cast<size_t>(r)] = static_cast<int>(fr.k.size());
    double dev = 0.0;
    for (int k = 0; k < n; k++) dev += std::fabs(m[static_cast<size_t>(r) * n + k] - (k == r ? 1.0 : 0.0));
    if (dev <= 1e-12) continue;
    for (int k = 0; k < n; k++) {
      const double w = m[static_cast<size_t>(r) * n + k];
      if (std::fabs(w) > 1e-16) {
        fr.k.push_back(k);
        fr.w.push_back(w);
      }
    }
  }
  fr.start[static_cast<size_t>(n)] = static_cast<int>(fr.k.size());
  return fr;
}

} // namespace

SplineJacobianGpu::SplineJacobianGpu(int xs, int ys, int zs, unsigned int dir) try
  : _xs(xs), _ys(ys), _zs(zs), _dir(dir)
{
  if (dir > 2) throw DravelException("SplineJacobianGpu::SplineJacobianGpu: dir must be 0, 1 or 2");
  const int n[3] = {xs, ys, zs};
  const unsigned int b = dir == 0 ? 1 : 0, c = dir == 2 ? 1 : 2;
  const FaceRows fb = face_rows(n[b]), fc = face_rows(n[c]);
  _bstart.assign(fb.start.begin(), fb.start.end());
  _bk.assign(fb.k.begin(), fb.k.end());
  _bw.assign(fb.w.begin(), fb.w.end());
  _cstart.assign(fc.start.begin(), fc.start.end());
  _ck.assign(fc.k.begin(), fc.k.end());
  _cw.assign(fc.w.begin(), fc.w.end());
  if (c == 2) {
    _reads.resize(static_cast<size_t>(zs));
    for (int z = 0; z < zs; z++) {
      const int s0 = fc.start[static_cast<size_t>(z)], s1 = fc.start[static_cast<size_t>(z) + 1];
      if (s0 == s1) _reads[static_cast<size_t>(z)].push_back(z);
      else
        for (int t = s0; t < s1; t++) _reads[static_cast<size_t>(z)].push_back(fc.k[static_cast<size_t>(t)]);
    }
  }
} DRAVEL_CATCH("DRAVEL::SplineJacobianGpu::SplineJacobianGpu(int, int, int, unsigned int)")

void SplineJacobianGpu::Whole(const float* comp, float* jac) try
{
  run(comp, nullptr, _zs, jac);
} DRAVEL_CATCH("void DRAVEL::SplineJacobianGpu::Whole(const float *, float *)")

void SplineJacobianGpu::InSlices(const float* comp, const std::vector<int>& zl, float* jac) try
{
  if (_dir > 1) throw DravelException("SplineJacobianGpu::InSlices: lines along z do not lie within slices");
  for (int z : zl)
    if (z < 0 || z >= _zs) throw DravelException("SplineJacobianGpu::InSlices: slice " + std::to_string(z) + " is outside the grid");
  if (zl.empty()) return;
  const thrust::device_vector<int> dz(zl.begin(), zl.end());
  run(comp, thrust::raw_pointer_cast(dz.data()), static_cast<int>(zl.size()), jac);
} DRAVEL_CATCH("void DRAVEL::SplineJacobianGpu::InSlices(const float *, const std::vector<int> &, float *)")

std::vector<int> SplineJacobianGpu::SlicesReading(const std::vector<int>& zl) const
{
  std::vector<char> changed(static_cast<size_t>(_zs), 0);
  for (int z : zl)
    if (z >= 0 && z < _zs) changed[static_cast<size_t>(z)] = 1;
  std::vector<int> out;
  for (int z = 0; z < _zs; z++) {
    bool reads = false;
    if (_reads.empty()) reads = true;  // axis z: every slice may read every other
    else
      for (int k : _reads[static_cast<size_t>(z)]) reads = reads || changed[static_cast<size_t>(k)];
    if (reads) out.push_back(z);
  }
  return out;
}

void SplineJacobianGpu::run(const float* comp, const int* zlist, int nz, float* jac)
{
  const int nxy = _xs * _ys;
  const int nv = nxy * nz;
  if (nv == 0) return;
  if (_work.size() != static_cast<size_t>(nxy) * static_cast<size_t>(_zs))
    _work.resize(static_cast<size_t>(nxy) * static_cast<size_t>(_zs));
  double* g = thrust::raw_pointer_cast(_work.data());
  const int tpb = FieldGpuUtils::threads_per_block_invert_field;
  hipLaunchKernelGGL(DravelKernels::spline_face_rows, dim3(nblocks(unsigned(nv), tpb)), dim3(tpb), 0, 0, comp, _xs,
                     _ys, _zs, _dir, static_cast<const int*>(thrust::raw_pointer_cast(_bstart.data())),
                     static_cast<const int*>(thrust::raw_pointer_cast(_bk.data())),
                     static_cast<const double*>(thrust::raw_pointer_cast(_bw.data())),
                     static_cast<const int*>(thrust::raw_pointer_cast(_cstart.data())),
                     static_cast<const int*>(thrust::raw_pointer_cast(_ck.data())),
                     static_cast<const double*>(thrust::raw_pointer_cast(_cw.data())), zlist, g, nv);
  DravelCudaHelperFunctions::CudaSync("DravelKernels::spline_face_rows");
  const int n[3] = {_xs, _ys, _zs};
  const int nlines = nv / n[_dir];
  if (zlist) {
    hipLaunchKernelGGL(DravelKernels::spline_prefilter_lines_in_slices, dim3(nblocks(unsigned(nlines), tpb)),
                       dim3(tpb), 0, 0, g, _xs, _ys, _dir, zlist, nlines);
    DravelCudaHelperFunctions::CudaSync("DravelKernels::spline_prefilter_lines_in_slices");
  }
  else {
    hipLaunchKernelGGL(DravelKernels::spline_prefilter_lines, dim3(nblocks(unsigned(nlines), tpb)), dim3(tpb), 0, 0, g,
                       _xs, _ys, _zs, _dir, nlines);
    DravelCudaHelperFunctions::CudaSync("DravelKernels::spline_prefilter_lines");
  }
  hipLaunchKernelGGL(DravelKernels::spline_line_derivative, dim3(nblocks(unsigned(nv), tpb)), dim3(tpb), 0, 0,
                     static_cast<const double*>(g), _xs, _ys, _zs, _dir, zlist, jac, nv);
  DravelCudaHelperFunctions::CudaSync("DravelKernels::spline_line_derivative");
}

void FieldGpuUtils::GetDiscreteJacobian(const CudaVolume4D& dfield, const AcqPara& acqp, CudaVolume& jac) try
{
  if (jac != dfield) jac.SetHdr(dfield);
  const unsigned int dir = pe_direction(
      acqp, "FieldGpuUtils::GetDiscreteJacobian: Phase encode vector must have exactly one non-zero component");
  if (dir < 2) {
    dfield.SampleTrilinearDerivOnVoxelCentres(dir, CudaVolume(), jac, true);
    return;
  }
  // The voxel-centre differences serve x and y only; z takes the same rule here.
  const PELVAR::extrapolation ex = dfield.Extrap();
  if (ex != PELVAR::extraslice && ex != PELVAR::periodic && ex != PELVAR::mirror)
    throw DravelException("FieldGpuUtils::GetDiscreteJacobian: Invalid extrapolation option");
  const unsigned int n = dfield.Size();
  if (n == 0) return;
  const int tpb = threads_per_block_invert_field;
  hipLaunchKernelGGL(DravelKernels::sample_derivs_along_z, dim3(nblocks(n, tpb)), dim3(tpb), 0, 0, dfield.Size(0),
                     dfield.Size(1), dfield.Size(2), dfield.GetPtr(2), true, ex == PELVAR::periodic ? 1 : 0,
                     jac.GetPtr(), int(n));
  DravelCudaHelperFunctions::CudaSync("DravelKernels::sample_derivs_along_z");
} DRAVEL_CATCH("static void DRAVEL::FieldGpuUtils::GetDiscreteJacobian(const DRAVEL::CudaVolume4D &, const DRAVEL::AcqPara &, DRAVEL::CudaVolume &)")

void FieldGpuUtils::InvertDisplacementField(const CudaVolume4D& dfield, const AcqPara& acqp, const CudaVolume& inmask,
                                            CudaVolume4D& idfield, CudaVolume& omask) try
{
  if (inmask != dfield) throw DravelException("FieldGpuUtils::InvertDisplacementField: dfield<->inmask mismatch");
  const NEWMAT::ColumnVector pe = acqp.PhaseEncodeVector();
  if (pe(1) != 0.0 && pe(2) != 0.0)
    throw DravelException(
        "FieldGpuUtils::InvertDisplacementField: Phase encode vector must have exactly one non-zero component");
  if (pe(3) != 0.0) throw DravelException("FieldGpuUtils::InvertDisplacementField: Phase encode in z not allowed.");
  if (idfield != dfield) idfield.SetHdr(dfield);
  idfield = 0.0f;
  if (omask != inmask) omask.SetHdr(inmask);
  omask = 0.0f;
  const unsigned int xs = dfield.Size(0), ys = dfield.Size(1), zs = dfield.Size(2);
  const int tpb = threads_per_block_invert_field;
  if (pe(1) != 0.0 || pe(2) != 0.0) {
    const unsigned int dir = pe(1) != 0.0 ? 0 : 1;
    const unsigned int nlines = dir == 0 ? ys * zs : xs * zs;
    if (nlines == 0 || xs * ys * zs == 0) return;
    hipLaunchKernelGGL(DravelKernels::invert_displacement_field, dim3(nblocks(nlines, tpb)), dim3(tpb), 0, 0,
                       dfield.GetPtr(dir), inmask.GetPtr(), xs, ys, zs, dir, idfield.GetPtr(dir), omask.GetPtr(),
                       int(nlines));
    DravelCudaHelperFunctions::CudaSync(dir == 0 ? "DravelKernels::invert_displacement_field x"
                                                 : "DravelKernels::invert_displacement_field y");
  }
} DRAVEL_CATCH("static void DRAVEL::FieldGpuUtils::InvertDisplacementField(const DRAVEL::CudaVolume4D &, const DRAVEL::AcqPara &, const DRAVEL::CudaVolume &, DRAVEL::CudaVolume4D &, DRAVEL::CudaVolume &)")

} // namespace DRAVEL
