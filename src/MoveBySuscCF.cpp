/*
 * Computes the cost, gradient and Hessian of spline fields that describe how the susceptibility
 * field changes with the movement parameters, and also writes such fields or fits coefficients to
 * given ones. A parameter column is first loaded into the splines and the scan manager. One pass
 * over the scans then unwarps them, subtracts the predictions and adds products of residual, image
 * derivative and movement parameters into sum images. Cost, gradient and Hessian all read these
 * sums, so asking for the three at one column costs a single pass. _utd and _m_utd tell whether
 * the sums and the mask belong to the loaded fields; new parameters must clear both.
 */
#include "MoveBySuscCF.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <mutex>
#include <typeinfo>

#include "DravelException.h"
#include "orvik/SparseBFMatrix.h"
#include "utils/profiler.h"
#include "utils/threads.h"

namespace DRAVEL {

namespace {

// Position l here belongs to position l of the lists in recalculate_sum_images: 0 for _b0s, 1 for
// _dwis. The two orders must change together, or scans are looked up under the wrong type.
const ScanType kListType[2] = {ScanType::b0, ScanType::DWI};

// Storage for tables in which entry (i, j) equals entry (j, i), so that just j <= i is kept. k = 3
// gives rows of 1, 2 and 3 images, 6 instead of 9. Readers must swap the indices themselves when j
// > i. The images have no size until set_sum_images_to_zero assigns them.
std::vector<ImageVec> lower_triangle(unsigned int k)
{
  std::vector<ImageVec> t(k);
  for (unsigned int i = 0; i < k; i++) t[i].resize(i + 1);
  return t;
}

// The cross sums need the full table: rows are second-order fields and columns first-order fields,
// so (i, k) and (k, i) are different things.
std::vector<ImageVec> rectangle(unsigned int rows, unsigned int cols) { return std::vector<ImageVec>(rows, ImageVec(cols)); }

// The result is three-dimensional even when v has more volumes, and takes over the geometry of v
// so that it can be combined with the scans voxel by voxel.
PELVAR::volume<float> zero_like(const PELVAR::volume<float>& v)
{
  PELVAR::volume<float> z(v.xsize(), v.ysize(), v.zsize());
  PELVAR::copybasicproperties(v, z);
  z = 0.0f;
  return z;
}

// Deep copy of a block as the sparse type of the precision (std::bad_cast for any other).
std::shared_ptr<ORVIK::BFMatrix> deep_copy(const ORVIK::BFMatrix& B, ORVIK::BFMatrixPrecisionType hp)
{
  if (hp == ORVIK::BFMatrixDoublePrecision)
    return std::make_shared<ORVIK::SparseBFMatrix<double>>(dynamic_cast<const ORVIK::SparseBFMatrix<double>&>(B));
  return std::make_shared<ORVIK::SparseBFMatrix<float>>(dynamic_cast<const ORVIK::SparseBFMatrix<float>&>(B));
}

// As the voxel sample counts them: every voxel that is not 0 (NaN included).
unsigned int nonzero_voxels(const PELVAR::volume<float>& m)
{
  unsigned int n = 0;
  for (const float* p = m.fbegin(); p != m.fend(); ++p) n += (*p != 0.0f);
  return n;
}

} // namespace

// ---------------------------------------------------------------- construction

MoveBySuscCFImpl::MoveBySuscCFImpl(ECScanManager& sm, const DravelCommandLineOptions& clo,
                                   const std::vector<unsigned int>& b0s, const std::vector<unsigned int>& dwis,
                                   const std::vector<unsigned int>& mps, unsigned int order, bool ujm, double ksp) try
  : _sm(sm), _clo(clo), _b0s(b0s), _dwis(dwis), _mps(mps), _order(order), _ujm(ujm), _lmbd(50.0), _nvox(0),
    _nthr(1), _hp(ORVIK::BFMatrixDoublePrecision), _bno(true), _utd(false), _m_utd(false), _pushed(false),
    _nrecalc(0)
{
  static Utilities::KelvoProfiler prof("_MoveBySuscCF.cpp_MoveBySuscCFImpl");
  const uint64_t key = prof.StartEntry("Total");
  // An order of 2 adds one field for each product of two movement parameters; the rest of the
  // class tests for exactly 1 or 2, so other values are refused before any field is built.
  if (order != 1 && order != 2) throw DravelException("MoveBySuscCFImpl::MoveBySuscCFImpl: order must be 1 or 2");
  // Every size of the parameter column is read from the first field.
  if (mps.empty()) throw DravelException("MoveBySuscCFImpl::MoveBySuscCFImpl: the list of movement parameters is empty");
  if (b0s.empty() && dwis.empty())
    throw DravelException("MoveBySuscCFImpl::MoveBySuscCFImpl: no volume enters the cost function (both volume lists are empty)");
  // Scan 0 sets the grid for all fields, for the volumes pushed into the scan manager and for the
  // files written.
  const PELVAR::volume<float>& ima = sm.Scan(0, ScanType::Any).GetIma();
  const std::vector<unsigned int> isz{static_cast<unsigned int>(ima.xsize()), static_cast<unsigned int>(ima.ysize()),
                                      static_cast<unsigned int>(ima.zsize())};
  const std::vector<double> vxs{static_cast<double>(ima.xdim()), static_cast<double>(ima.ydim()),
                                static_cast<double>(ima.zdim())};
  _ksp.resize(3);
  // Converts the knot spacing from the unit of the voxel size to whole voxels, rounded to nearest.
  // With ksp = 10, voxels of 2 give 5 and voxels of 4 give 3 (2.5 + 0.5). ksp must be at least
  // half the voxel size along an axis for the result to reach 1.
  for (unsigned int d = 0; d < 3; d++) _ksp[d] = static_cast<unsigned int>(ksp / vxs[d] + 0.5);
  _nthr = clo.NumberOfThreads();
  // All splines, first and second order, get the same size, voxel size and knot spacing. The
  // Hessian and CoefficientsOfFields rely on this when they use the matrix of one spline for all
  // the others.
  for (size_t i = 0; i < mps.size(); i++)
    _sp1.push_back(std::make_shared<SONDEL::splinefield>(isz, vxs, _ksp, 3, Utilities::NoOfThreads(static_cast<int>(_nthr))));
  if (order == 2) {
    // The product of parameters i and j does not depend on their order, so one field per pair with
    // j <= i is enough: three movement parameters give six second-order fields.
    _sp2.resize(mps.size());
    for (size_t i = 0; i < mps.size(); i++)
      for (size_t j = 0; j <= i; j++)
        _sp2[i].push_back(std::make_shared<SONDEL::splinefield>(isz, vxs, _ksp, 3, Utilities::NoOfThreads(static_cast<int>(_nthr))));
  }
  // Must come after the splines are built, because the length is read from them. The zeros are a
  // start value that has not yet been sent to the scan manager, which _pushed = false records.
  _cp.ReSize(static_cast<int>(total_no_of_parameters()));
  _cp = 0.0;
  prof.EndEntry(key);
} DRAVEL_CATCH("DRAVEL::MoveBySuscCFImpl::MoveBySuscCFImpl(DRAVEL::ECScanManager &, const DRAVEL::DravelCommandLineOptions &, const std::vector<unsigned int> &, const std::vector<unsigned int> &, const std::vector<unsigned int> &, unsigned int, bool, double)")

// ---------------------------------------------------------------- parameters and cost

void MoveBySuscCFImpl::set_field_parameters(ECScanManager& sm, const NEWMAT::ColumnVector& p) try
{
  // Layout of the column: the fields follow one another with m coefficients each, first-order
  // fields in the order of _mps, then second-order fields row by row, (0,0), (1,0), (1,1) and so
  // on. With m = 100 and two movement parameters, field (1,0) has f = 3 and owns rows 301 to 400.
  // grad and hess use the same order.
  const unsigned int m = no_of_parameters_per_field();
  if (static_cast<unsigned int>(p.Nrows()) != total_no_of_parameters())
    throw DravelException("MoveBySuscCFImpl::set_field_parameters: mismatch between p and total no of parameters");
  // The first column is pushed even when it equals the zero start: the scan manager may
  // hold other fields (read from a file), which the cost must not silently score.
  if (_pushed && static_cast<unsigned int>(_cp.Nrows()) == total_no_of_parameters()) {
    // The comparison is exact, so the smallest change of one coefficient triggers a new pass.
    // Returning here leaves the flags alone, and that lets cf, grad and hess at the same column
    // share one set of sums. A NaN never compares equal and is therefore pushed again on each
    // call.
    bool same = true;
    for (int i = 1; i <= p.Nrows() && same; i++) same = (p(i) == _cp(i));
    if (same) return;
  }
  // Both flags fall together: the fields decide where the unwarped scans are valid, so the mask
  // changes with them as well as the sums.
  _m_utd = false;
  _utd = false;
  _cp = p;
  const PELVAR::volume<float>& ima = sm.Scan(0, ScanType::Any).GetIma();
  // Loads the coefficients of field f into its spline and samples the spline on the voxel grid,
  // since the scan manager takes fields as volumes. The spline keeps the coefficients afterwards,
  // which is what the bending energy terms and the writers read.
  auto push = [&](SONDEL::splinefield& sp, unsigned int f) {
    NEWMAT::ColumnVector c(static_cast<int>(m));
    for (unsigned int k = 1; k <= m; k++) c(static_cast<int>(k)) = p(static_cast<int>(f * m + k));
    sp.SetCoef(c);
    PELVAR::volume<float> vol = zero_like(ima);
    sp.AsVolume(vol, SONDEL::FIELD);
    return vol;
  };
  // f runs on through both loops without a reset, so the second-order fields start right after the
  // last first-order one.
  unsigned int f = 0;
  for (unsigned int i = 0; i < no_of_first_order_fields(); i++, f++) sm.SetDerivSuscField(_mps[i], push(*_sp1[i], f));
  if (_order == 2) {
    for (unsigned int i = 0; i < no_of_first_order_fields(); i++)
      for (unsigned int j = 0; j <= i; j++, f++) sm.Set2ndDerivSuscField(_mps[i], _mps[j], push(*_sp2[i][j], f));
  }
  _pushed = true;
} DRAVEL_CATCH("void DRAVEL::MoveBySuscCFImpl::set_field_parameters(DRAVEL::ECScanManager &, const NEWMAT::ColumnVector &)")

double MoveBySuscCFImpl::cf(const NEWMAT::ColumnVector& p) try
{
  if (static_cast<unsigned int>(p.Nrows()) != total_no_of_parameters())
    throw DravelException("MoveBySuscCFImpl::cf: mismatch between p and total no of parameters");
  // The order matters: the fields must be in place before the sums are formed, and the sums before
  // mask() and nvox() are read.
  set_field_parameters(_sm, p);
  recalculate_sum_images();
  // Mean squared residual per mask voxel, summed over the volumes but not divided by their number.
  const double ssd = _sum_sqr_diff.sum(mask()) / static_cast<double>(nvox());
  // The penalty is lambda times the mean bending energy of the fields, per mask voxel. With lambda
  // 50, 1000 voxels and two fields of energy 20 and 60, the loop gives 50 * 80 / 1000 = 4 and the
  // return line halves it to 2. grad and hess must use the same divisors, or they no longer belong
  // to this cost.
  double reg = 0.0;
  for (unsigned int i = 0; i < no_of_first_order_fields(); i++) reg += (lambda() * _sp1[i]->BendEnergy()) / nvox();
  if (_order == 2) {
    for (unsigned int i = 0; i < no_of_first_order_fields(); i++)
      for (unsigned int j = 0; j <= i; j++) reg += (lambda() * _sp2[i][j]->BendEnergy()) / nvox();
  }
  return ssd + reg / no_of_fields();
} DRAVEL_CATCH("double DRAVEL::MoveBySuscCFImpl::cf(const NEWMAT::ColumnVector &)")

const PELVAR::volume<float>& MoveBySuscCFImpl::mask() try
{
  // A stale mask costs a full pass over the scans, not just the mask, and uses the fields that are
  // in the scan manager at that moment. Inside recalculate_sum_images the members are read
  // directly, because this accessor would call back into it while the flag is still false.
  if (!_m_utd) recalculate_sum_images();
  return _mask;
} DRAVEL_CATCH("const PELVAR::volume<float> &DRAVEL::MoveBySuscCFImpl::mask()")

const PELVAR::volume<char>& MoveBySuscCFImpl::cmask() try
{
  if (!_m_utd) recalculate_sum_images();
  return _cmask;
} DRAVEL_CATCH("const PELVAR::volume<char> &DRAVEL::MoveBySuscCFImpl::cmask()")

unsigned int MoveBySuscCFImpl::nvox() try
{
  if (!_m_utd) recalculate_sum_images();
  return _nvox;
} DRAVEL_CATCH("unsigned int DRAVEL::MoveBySuscCFImpl::nvox()")

NEWMAT::ReturnMatrix MoveBySuscCFImpl::stl2newmat(const std::vector<double>& stl) const
{
  NEWMAT::ColumnVector v(static_cast<int>(stl.size()));
  // The source counts from 0 and NEWMAT columns count from 1.
  for (size_t k = 0; k < stl.size(); k++) v(static_cast<int>(k) + 1) = stl[k];
  v.Release();
  return v;
}

// ---------------------------------------------------------------- sum images

void MoveBySuscCFImpl::recalculate_sum_images() try
{
  // The sums do not contain lambda, so they remain usable when just the regularisation changes.
  if (_utd && _m_utd) return;
  const std::vector<std::vector<unsigned int>> lists{_b0s, _dwis};
  const std::vector<ScanType> types{kListType[0], kListType[1]};
  const PELVAR::volume<float>& ima0 = _sm.Scan(0, ScanType::Any).GetIma();
  // Copies of scan 0 serve to give both masks the right size and geometry. An entry whose list is
  // empty keeps the image values and must not be multiplied into _mask.
  std::vector<PELVAR::volume<float>> masks(2, ima0);
  std::vector<std::shared_ptr<DWIPredictionMaker>> pred(2);
  // First pass only: the containers depend on the scan lists, the order and the phase encodings
  // but not on the parameters, so they are laid out once and merely zeroed later.
  if (_bno) {
    resize_containers_for_sum_images_for_grad(lists, types);
    resize_containers_for_sum_images_for_hess(lists, types);
    // The diffusion predictor's hyperparameters from at least 10000 voxels, or from every
    // voxel of a smaller mask: the voxel sample cannot draw more voxels than the mask has.
    if (_clo.NVoxHp() < 10000 && !_dwis.empty()) {
      const unsigned int avail = hyperparameter_sample_voxels();
      // A request below 10000 is raised as far as the mask allows. A request of 1000 becomes 10000
      // when 250000 voxels are available, and 6000 when there are 6000; just the second case
      // prints the message, and then only in verbose mode.
      const unsigned int nhp = std::max(_clo.NVoxHp(), std::min(10000u, avail));
      if (nhp < 10000 && _clo.Verbose())
        std::cout << "MoveBySuscCF: the mask holds " << avail << " voxels, so the hyperparameters are estimated from "
                  << nhp << " voxels instead of 10000" << std::endl;
      _clo.SetNVoxHp(nhp);
    }
    for (unsigned int l = 0; l < 2; l++)
      if (!lists[l].empty()) pred[l] = load_prediction_maker(types[l], masks[l]);
    // Kept so that later passes can hand the same hyperparameters to the predictor. If they were
    // estimated anew for each column, the predictions would change for a second reason besides the
    // fields, and costs at different columns would be hard to compare.
    if (!_dwis.empty()) _hypar = stl2newmat(pred[1]->GetHyperPar());
    _bno = false;
  } else {
    // _hypar has no rows when there are no diffusion-weighted volumes; the options then stay as
    // they are.
    if (_hypar.Nrows()) _clo.SetHyperParValues(_hypar);
    for (unsigned int l = 0; l < 2; l++)
      if (!lists[l].empty()) pred[l] = load_prediction_maker(types[l], masks[l]);
  }
  // With both lists in use a voxel must be valid in both masks, hence the product. The first mask
  // in use is assigned instead, because _mask may still hold the mask of the previous pass.
  bool first = true;
  for (unsigned int l = 0; l < 2; l++) {
    if (lists[l].empty()) continue;
    if (first) _mask = masks[l];
    else _mask *= masks[l];
    first = false;
  }
  // Rounding rather than truncating protects the count against a float sum that lands just below a
  // whole number.
  _nvox = static_cast<unsigned int>(std::lround(_mask.sum()));
  // The cost, gradient and Hessian divide by it.
  if (_nvox == 0) throw DravelException("MoveBySuscCFImpl::recalculate_sum_images: the mask of the volumes holds no voxel");
  _cmask.reinitialize(_mask.xsize(), _mask.ysize(), _mask.zsize());
  PELVAR::copybasicproperties(_mask, _cmask);
  {
    // The same mask as 0/1 characters, the form in which the spline products take it. Both
    // versions must be rebuilt together, since the cost uses the float one and the gradient and
    // Hessian the character one.
    const float* pm = _mask.fbegin();
    char* pc = _cmask.nsfbegin();
    for (int64_t i = 0; i < _mask.nvoxels(); i++) pc[i] = pm[i] > 0.0f ? 1 : 0;
  }
  // The loop below adds to the sums, so what the previous pass left in them has to go first.
  set_sum_images_to_zero(_mask);
  // One buffer with the three spatial derivatives, overwritten for each scan.
  PELVAR::volume<float> deriv(_mask.xsize(), _mask.ysize(), _mask.zsize(), 3);
  PELVAR::copybasicproperties(_mask, deriv);
  const double v[3] = {static_cast<double>(_mask.xdim()), static_cast<double>(_mask.ydim()),
                       static_cast<double>(_mask.zdim())};
  const unsigned int n = no_of_first_order_fields();
  for (unsigned int l = 0; l < 2; l++) {
    for (unsigned int indx : lists[l]) {
      const ECScan& scan = _sm.Scan(indx, types[l]);
      const NEWMAT::ColumnVector q = scan.GetParams(ParametersType::ZeroOrderMovement);
      const NEWMAT::ColumnVector h = scan.GetHz2mmVector();
      const BpeVec b = scan.GetAcqPara().BinarisedPhaseEncodeVector();
      PELVAR::volume<float> u = unwarped_scan_with_derivatives(indx, types[l], deriv);
      // The residual is formed from the unwarped image before the Jacobian scaling further down
      // changes u. Moving that scaling above this line would compare a scaled image with the
      // prediction.
      const PELVAR::volume<float> r = u - pred[l]->Predict(indx, false);
      _sum_sqr_diff += r * r;
      PELVAR::volume<float> d = zero_like(u);
      {
        // d becomes the change of the image per unit of field. The field shifts the image by h
        // along each axis, dividing by the voxel size turns that into voxels, and the spatial
        // derivative turns voxels into intensity. With h(2) = 3 and voxels of 2 along y, the y
        // derivative is weighted by 1.5. Axes where h is 0 add nothing.
        const float s[3] = {static_cast<float>(h(1) / v[0]), static_cast<float>(h(2) / v[1]),
                            static_cast<float>(h(3) / v[2])};
        float* pd = d.nsfbegin();
        for (int64_t t = 0; t < 3; t++) {
          const float* pg = deriv.fbegin(t);
          for (int64_t i = 0; i < d.nvoxels(); i++) pd[i] += s[t] * pg[i];
        }
      }
      // With Jacobian modulation the intensity also depends on the spatial derivative of the
      // field. From here on u is the factor that multiplies that derivative: the image times the
      // displacement in voxels per unit of field.
      if (_ujm) u *= static_cast<float>(h(1) / v[0] + h(2) / v[1] + h(3) / v[2]);
      // The field a scan sees contains field i multiplied by its movement parameter, so c[i] is
      // the chain-rule factor for field i. _mps counts parameters from 0, the NEWMAT column from
      // 1.
      std::vector<double> c(n);
      for (unsigned int i = 0; i < n; i++) c[i] = q(static_cast<int>(_mps[i]) + 1);
      // Gradient sums, which contain the residual. Scans are added with their factors already
      // applied, so the later spline products run once per field rather than once per scan. A
      // second-order field (i, j) is multiplied by c[i] * c[j] in the same way.
      for (unsigned int i = 0; i < n; i++) {
        _sum_fo_deriv_diff[i] += (d * static_cast<float>(c[i])) * r;
        if (_ujm) _sum_fo_ima_diff[b][i] += (u * static_cast<float>(c[i])) * r;
        if (_order == 2) {
          for (unsigned int j = 0; j <= i; j++) {
            const float cc = static_cast<float>(c[i] * c[j]);
            _sum_so_deriv_diff[i][j] += (d * cc) * r;
            if (_ujm) _sum_so_ima_diff[b][i][j] += (u * cc) * r;
          }
        }
      }
      // Hessian sums: products of two first derivatives, without the residual. The second
      // derivatives of the residual are left out, which makes this a Gauss-Newton approximation.
      for (unsigned int i = 0; i < n; i++)
        for (unsigned int j = 0; j <= i; j++) {
          const float cc = static_cast<float>(c[i] * c[j]);
          _sum_fo_deriv_deriv[i][j] += (d * cc) * d;
          if (_ujm) {
            _sum_fo_ima_ima[b][i][j] += (u * cc) * u;
            _sum_fo_deriv_ima[b][i][j] += (d * cc) * u;
          }
        }
      // Both helpers refuse to run once _utd is set, so they have to be called before the flags
      // change below.
      if (_order == 2) {
        recalculate_sum_so_imas_for_hess(q, b, u, d);
        recalculate_sum_cross_imas_for_hess(q, b, u, d);
      }
    }
  }
  // Counts completed passes; the early return at the top and a pass that throws leave it
  // unchanged.
  _nrecalc++;
  // Set last, so that a pass that throws part way leaves the sums marked as stale.
  _m_utd = true;
  _utd = true;
} DRAVEL_CATCH("void DRAVEL::MoveBySuscCFImpl::recalculate_sum_images()")

unsigned int MoveBySuscCFImpl::hyperparameter_sample_voxels() const try
{
  // The run's mask where every diffusion-weighted scan is valid after unwarping with the
  // fields now in the manager, as the predictor loader forms it. The product of 0/1
  // masks does not depend on the order the scans come in.
  PELVAR::volume<float> m = _sm.Mask();
  // Scans are unwarped in parallel, each task with its own valid volume, and the lock covers just
  // the multiplication into the shared product.
  std::mutex mx;
  Utilities::run_on_queue(_sm.NScans(ScanType::DWI), _nthr, [&](unsigned int s) {
    PELVAR::volume<float> valid = zero_like(_sm.Scan(s, ScanType::DWI).GetIma());
    valid = 1.0f;
    _sm.GetUnwarpedScan(s, valid, ScanType::DWI);
    std::lock_guard<std::mutex> lock(mx);
    m *= valid;
  });
  return nonzero_voxels(m);
} DRAVEL_CATCH("unsigned int DRAVEL::MoveBySuscCFImpl::hyperparameter_sample_voxels() const")

void MoveBySuscCFImpl::resize_containers_for_sum_images_for_grad(const std::vector<std::vector<unsigned int>>& indx,
                                                                 const std::vector<ScanType>& st) try
{
  // The images are only laid out here and get their size when they are zeroed.
  const unsigned int n = no_of_first_order_fields();
  _sum_fo_deriv_diff.resize(n);
  if (_order == 2) _sum_so_deriv_diff = lower_triangle(n);
  if (_ujm) {
    // One set of sums per distinct phase-encode vector, because the spline product needs the
    // direction in which to differentiate and images can be summed only when they share it.
    // However many scans have the same vector, they share one entry. The displacement sums need no
    // such split, as the direction is already folded into d.
    for (size_t l = 0; l < indx.size(); l++)
      for (unsigned int i : indx[l]) {
        const BpeVec b = _sm.Scan(i, st[l]).GetAcqPara().BinarisedPhaseEncodeVector();
        if (_sum_fo_ima_diff.find(b) == _sum_fo_ima_diff.end()) {
          _sum_fo_ima_diff[b] = ImageVec(n);
          if (_order == 2) _sum_so_ima_diff[b] = lower_triangle(n);
        }
      }
  }
} DRAVEL_CATCH("void DRAVEL::MoveBySuscCFImpl::resize_containers_for_sum_images_for_grad(const std::vector<std::vector<unsigned int>> &, const std::vector<DRAVEL::ScanType> &)")

void MoveBySuscCFImpl::resize_containers_for_sum_images_for_hess(const std::vector<std::vector<unsigned int>>& indx,
                                                                 const std::vector<ScanType>& st) try
{
  // The keys made here must cover all scans in both lists: the second-order helpers look their
  // entry up with at(), which throws for a vector that was not registered.
  const unsigned int n = no_of_first_order_fields(), S = no_of_second_order_fields();
  _sum_fo_deriv_deriv = lower_triangle(n);
  if (_order == 2) {
    _sum_so_deriv_deriv = lower_triangle(S);
    _sum_cross_deriv_deriv = rectangle(S, n);
  }
  if (_ujm) {
    for (size_t l = 0; l < indx.size(); l++)
      for (unsigned int i : indx[l]) {
        const BpeVec b = _sm.Scan(i, st[l]).GetAcqPara().BinarisedPhaseEncodeVector();
        if (_sum_fo_ima_ima.find(b) == _sum_fo_ima_ima.end()) {
          _sum_fo_ima_ima[b] = lower_triangle(n);
          _sum_fo_deriv_ima[b] = lower_triangle(n);
        }
        // Checked separately from the first-order maps, as these four exist only for order 2. S
        // counts second-order fields, so with two movement parameters the triangle has rows of 1,
        // 2 and 3 images and the cross table is 3 by 2.
        if (_order == 2 && _sum_so_ima_ima.find(b) == _sum_so_ima_ima.end()) {
          _sum_so_ima_ima[b] = lower_triangle(S);
          _sum_so_deriv_ima[b] = lower_triangle(S);
          _sum_cross_ima_ima[b] = rectangle(S, n);
          _sum_cross_deriv_ima[b] = rectangle(S, n);
        }
      }
  }
} DRAVEL_CATCH("void DRAVEL::MoveBySuscCFImpl::resize_containers_for_sum_images_for_hess(const std::vector<std::vector<unsigned int>> &, const std::vector<DRAVEL::ScanType> &)")

void MoveBySuscCFImpl::set_sum_images_to_zero(const PELVAR::volume<float>& mask) try
{
  // Assigning a zero volume rather than the value 0 also gives newly laid out images the size and
  // geometry of the mask. A table added to the class must be added here too, or its sums carry
  // over from one pass to the next.
  const PELVAR::volume<float> z = zero_like(mask);
  _sum_sqr_diff = z;
  auto zero_all = [&z](std::vector<ImageVec>& t) {
    for (ImageVec& row : t)
      for (PELVAR::volume<float>& v : row) v = z;
  };
  for (PELVAR::volume<float>& v : _sum_fo_deriv_diff) v = z;
  for (auto& e : _sum_fo_ima_diff)
    for (PELVAR::volume<float>& v : e.second) v = z;
  zero_all(_sum_so_deriv_diff);
  for (auto& e : _sum_so_ima_diff) zero_all(e.second);
  zero_all(_sum_fo_deriv_deriv);
  for (auto& e : _sum_fo_ima_ima) zero_all(e.second);
  for (auto& e : _sum_fo_deriv_ima) zero_all(e.second);
  zero_all(_sum_so_deriv_deriv);
  for (auto& e : _sum_so_ima_ima) zero_all(e.second);
  for (auto& e : _sum_so_deriv_ima) zero_all(e.second);
  zero_all(_sum_cross_deriv_deriv);
  for (auto& e : _sum_cross_ima_ima) zero_all(e.second);
  for (auto& e : _sum_cross_deriv_ima) zero_all(e.second);
} DRAVEL_CATCH("void DRAVEL::MoveBySuscCFImpl::set_sum_images_to_zero(const PELVAR::volume<float> &)")

// ---------------------------------------------------------------- gradient and Hessian

NEWMAT::ReturnMatrix MoveBySuscCFImpl::grad(const NEWMAT::ColumnVector& p) try
{
  if (static_cast<unsigned int>(p.Nrows()) != total_no_of_parameters())
    throw DravelException("MoveBySuscCFImpl::grad: mismatch between p and total no of parameters");
  set_field_parameters(_sm, p);
  recalculate_sum_images();
  const unsigned int npf = no_of_parameters_per_field(), n = no_of_first_order_fields();
  NEWMAT::ColumnVector g(static_cast<int>(total_no_of_parameters()));
  g = 0.0;
  // The spline products take two images and a mask. The sum images already contain the finished
  // product, so the second image is 1 everywhere.
  PELVAR::volume<float> ones = _sm.Scan(0, ScanType::Any).GetIma();
  ones = 1.0f;
  // The 2 comes from differentiating the squared residual; the voxel count is the divisor used in
  // cf.
  const double s = 2.0 / static_cast<double>(nvox());
  unsigned int fr = 0;
  // fr is captured by reference: the loops advance it by npf per field, and add writes wherever it
  // currently points. Contributions accumulate, so g has to start at zero.
  auto add = [&g, &fr](const NEWMAT::ColumnVector& v, double w) {
    for (int k = 1; k <= v.Nrows(); k++) g(static_cast<int>(fr) + k) += w * v(k);
  };
  for (unsigned int k = 0; k < n; k++, fr += npf) {
    // A coefficient acts on the image in two ways: through the displacement, and with Jacobian
    // modulation also through the derivative of the field along the phase-encode direction. The
    // second part is computed per direction and added to the same rows.
    add(_sp1[k]->Jte(_sum_fo_deriv_diff[k], ones, cmask()), s);
    if (_ujm)
      for (const auto& e : _sum_fo_ima_diff) add(_sp1[k]->Jte(e.first, e.second[k], ones, cmask()), s);
  }
  if (_order == 2) {
    for (unsigned int a = 0; a < n; a++)
      for (unsigned int b = 0; b <= a; b++, fr += npf) {
        add(_sp2[a][b]->Jte(_sum_so_deriv_diff[a][b], ones, cmask()), s);
        if (_ujm)
          for (const auto& e : _sum_so_ima_diff) add(_sp2[a][b]->Jte(e.first, e.second[a][b], ones, cmask()), s);
      }
  }
  // Divides by fields times voxels, the same normalisation as the penalty in cf.
  const unsigned int nfnv = no_of_fields() * nvox();
  const double rs = lambda() / static_cast<double>(nfnv);
  // Back to the first field, so that the penalty is added to the rows that hold the data part.
  fr = 0;
  for (unsigned int k = 0; k < n; k++, fr += npf) add(_sp1[k]->BendEnergyGrad(), rs);
  if (_order == 2)
    for (unsigned int a = 0; a < n; a++)
      for (unsigned int b = 0; b <= a; b++, fr += npf) add(_sp2[a][b]->BendEnergyGrad(), rs);
  g.Release();
  return g;
} DRAVEL_CATCH("NEWMAT::ReturnMatrix DRAVEL::MoveBySuscCFImpl::grad(const NEWMAT::ColumnVector &)")

std::shared_ptr<ORVIK::BFMatrix> MoveBySuscCFImpl::first_order_block(
  const SONDEL::splinefield& sp, const PELVAR::volume<float>& dfdf, const std::map<BpeVec, std::vector<ImageVec>>& sop_ff,
  const std::map<BpeVec, std::vector<ImageVec>>& sop_fdf, unsigned int i, unsigned int j,
  const PELVAR::volume<float>& ones, const PELVAR::volume<char>& lmask, unsigned int nv) const
{
  // Builds one block of the Hessian, also for second-order and cross blocks despite its name. The
  // derivative of the residual for one coefficient is d * b + u * b', with b the spline and b' its
  // derivative along the phase encoding. Its product with itself gives a d*d term, a u*u term and
  // two mixed terms, which are the three kinds of sum passed in.
  const std::vector<unsigned int> noderiv{0, 0, 0};
  // The same 2 / voxels as in the gradient, which keeps Newton steps correctly scaled.
  const double s = 2.0 / static_cast<double>(nv);
  std::shared_ptr<ORVIK::BFMatrix> B = sp.JtJ(dfdf, ones, lmask, _hp);
  B->MulMeByScalar(s);
  if (_ujm) {
    for (const auto& e : sop_ff) B->AddToMe(*sp.JtJ(e.first, e.second[i][j], ones, lmask, _hp), s);
    for (const auto& e : sop_fdf) {
      // M + M' formed first, so that the block stays symmetric bit for bit.
      std::shared_ptr<ORVIK::BFMatrix> M = sp.JtJ(e.first, e.second[i][j], noderiv, ones, lmask, _hp);
      M->AddToMe(*M->Transpose(), 1.0);
      B->AddToMe(*M, s);
    }
  }
  return B;
}

// Fills the blocks with j <= i; the others are obtained by transposition when the blocks are
// joined. subm must already have rows of i + 1 entries.
void MoveBySuscCFImpl::calculate_first_order_subm(const std::vector<ImageVec>& sop_dfdf,
                                                  const std::map<BpeVec, std::vector<ImageVec>>& sop_ff,
                                                  const std::map<BpeVec, std::vector<ImageVec>>& sop_fdf,
                                                  const PELVAR::volume<char>& lmask, unsigned int nv,
                                                  BlockList& subm) const try
{
  // Copied for its size and geometry; the values are replaced at once.
  PELVAR::volume<float> ones = sop_dfdf[0][0];
  ones = 1.0f;
  for (unsigned int i = 0; i < no_of_first_order_fields(); i++)
    for (unsigned int j = 0; j <= i; j++)
      subm[i][j] = first_order_block(*_sp1[i], sop_dfdf[i][j], sop_ff, sop_fdf, i, j, ones, lmask, nv);
} DRAVEL_CATCH("void DRAVEL::MoveBySuscCFImpl::calculate_first_order_subm(const std::vector<DRAVEL::ImageVec> &, const std::map<DRAVEL::BpeVec, std::vector<DRAVEL::ImageVec>> &, const std::map<DRAVEL::BpeVec, std::vector<DRAVEL::ImageVec>> &, const PELVAR::volume<char> &, unsigned int, DRAVEL::BlockList &) const")

std::shared_ptr<ORVIK::BFMatrix> MoveBySuscCFImpl::concatenate_subdiag_subm(const BlockList& subm, unsigned int n) const try
{
  // Joins the lower-triangle blocks into the full symmetric matrix, one row of blocks at a time.
  // For n = 2 the rows are [B00, B10'] and [B10, B11].
  std::shared_ptr<ORVIK::BFMatrix> rval;
  for (unsigned int i = 0; i < n; i++) {
    // Concatenation extends the left matrix in place. Without the copy it would widen the block
    // stored in subm, which for second-order blocks can be the same object as another entry of the
    // list.
    std::shared_ptr<ORVIK::BFMatrix> strip = deep_copy(*subm[i][0], _hp);
    for (unsigned int j = 1; j < n; j++) {
      if (j <= i) strip->HorConcat2MyRight(*subm[i][j]);
      else strip->HorConcat2MyRight(*subm[j][i]->Transpose());
    }
    if (i == 0) rval = strip;
    else rval->VertConcatBelowMe(*strip);
  }
  return rval;
} DRAVEL_CATCH("std::shared_ptr<ORVIK::BFMatrix> DRAVEL::MoveBySuscCFImpl::concatenate_subdiag_subm(const DRAVEL::BlockList &, unsigned int) const")

std::shared_ptr<ORVIK::BFMatrix> MoveBySuscCFImpl::concatenate_rect_subm(const BlockList& subm, unsigned int m,
                                                                         unsigned int n) const try
{
  // As above but for a full m by n table, where no block is derived from another by transposition.
  std::shared_ptr<ORVIK::BFMatrix> rval;
  for (unsigned int i = 0; i < m; i++) {
    std::shared_ptr<ORVIK::BFMatrix> strip = deep_copy(*subm[i][0], _hp);
    for (unsigned int j = 1; j < n; j++) strip->HorConcat2MyRight(*subm[i][j]);
    if (i == 0) rval = strip;
    else rval->VertConcatBelowMe(*strip);
  }
  return rval;
} DRAVEL_CATCH("std::shared_ptr<ORVIK::BFMatrix> DRAVEL::MoveBySuscCFImpl::concatenate_rect_subm(const DRAVEL::BlockList &, unsigned int, unsigned int) const")

std::shared_ptr<ORVIK::BFMatrix> MoveBySuscCFImpl::hess(const NEWMAT::ColumnVector& p,
                                                        std::shared_ptr<ORVIK::BFMatrix> iptr) try
{
  if (static_cast<unsigned int>(p.Nrows()) != total_no_of_parameters())
    throw DravelException("MoveBySuscCFImpl::hess: mismatch between p and total no of parameters");
  set_field_parameters(_sm, p);
  recalculate_sum_images();
  // The caller's earlier matrix is cleared before the new blocks are built, to avoid holding two
  // large Hessians at once. The result is a new matrix, not iptr, and iptr may be null.
  if (iptr) iptr->Clear();
  const unsigned int n = no_of_first_order_fields(), nso = no_of_second_order_fields();
  // The lists hold pointers that the calculate functions fill; the row lengths must be set first
  // because they assign by index.
  BlockList fo(n), so(nso), cr(nso);
  for (unsigned int i = 0; i < n; i++) fo[i].resize(i + 1);
  for (unsigned int i = 0; i < nso; i++) {
    so[i].resize(i + 1);
    cr[i].resize(n);
  }
  calculate_first_order_subm(_sum_fo_deriv_deriv, _sum_fo_ima_ima, _sum_fo_deriv_ima, cmask(), nvox(), fo);
  if (_order == 2) {
    calculate_second_order_subm(_sum_so_deriv_deriv, _sum_so_ima_ima, _sum_so_deriv_ima, cmask(), nvox(), so);
    calculate_cross_subm(_sum_cross_deriv_deriv, _sum_cross_ima_ima, _sum_cross_deriv_ima, cmask(), nvox(), cr);
  }
  // One penalty matrix is enough for all fields, as they share one grid. The bending energy of a
  // field depends on its own coefficients alone, so the matrix goes into diagonal blocks and
  // nowhere else.
  const std::shared_ptr<ORVIK::BFMatrix> reg = _sp1[0]->BendEnergyHess(hessian_precision());
  const unsigned int nfnv = no_of_fields() * nvox();
  const double rs = lambda() / static_cast<double>(nfnv);
  for (unsigned int i = 0; i < n; i++) fo[i][i]->AddToMe(*reg, rs);
  for (unsigned int i = 0; i < nso; i++) so[i][i]->AddToMe(*reg, rs);
  std::shared_ptr<ORVIK::BFMatrix> rval = concatenate_subdiag_subm(fo, n);
  // The separate blocks are no longer needed once joined, and dropping them early lowers the peak
  // memory while the larger second-order parts are put together.
  fo.clear();
  if (_order == 2) {
    std::shared_ptr<ORVIK::BFMatrix> so_cat = concatenate_subdiag_subm(so, nso);
    so.clear();
    std::shared_ptr<ORVIK::BFMatrix> cr_cat = concatenate_rect_subm(cr, nso, n);
    cr.clear();
    // The final layout is [FO, CR'] above [CR, SO]. The transpose has to be taken before the next
    // line appends the second-order part to cr_cat; afterwards it would have the wrong shape.
    rval->HorConcat2MyRight(*cr_cat->Transpose());
    cr_cat->HorConcat2MyRight(*so_cat);
    rval->VertConcatBelowMe(*cr_cat);
  }
  return rval;
} DRAVEL_CATCH("std::shared_ptr<ORVIK::BFMatrix> DRAVEL::MoveBySuscCFImpl::hess(const NEWMAT::ColumnVector &, std::shared_ptr<ORVIK::BFMatrix>)")

// ---------------------------------------------------------------- second-order blocks

std::pair<unsigned int, unsigned int> MoveBySuscCFImpl::get_second_order_index_pair(unsigned int i, unsigned int np) const try
{
  // Turns the position of a second-order field into its pair of movement parameters by counting
  // through the lower triangle: 0 is (0,0), 1 is (1,0), 2 is (1,1), 3 is (2,0) and 4 is (2,1). np
  // only bounds the search, so a larger value gives the same pair; an i beyond the triangle of np
  // throws.
  unsigned int cnt = 0;
  for (unsigned int a = 0; a < np; a++)
    for (unsigned int b = 0; b <= a; b++, cnt++)
      if (cnt == i) return std::make_pair(a, b);
  throw DravelException("MoveBySuscCFImpl::get_second_order_index_pair: I should not be here");
} DRAVEL_CATCH("std::pair<unsigned int, unsigned int> DRAVEL::MoveBySuscCFImpl::get_second_order_index_pair(unsigned int, unsigned int) const")

std::vector<unsigned int> MoveBySuscCFImpl::make_index_vector(const std::pair<unsigned int, unsigned int>& p1,
                                                              const std::pair<unsigned int, unsigned int>& p2,
                                                              unsigned int np) const try
{
  // Counts how often each movement parameter occurs in the product of two second-order terms.
  // Pairs (1,0) and (1,1) with np = 2 give [1, 3], the exponents of p0 * p1^3. The counts add up
  // to 4, and equal vectors mean equal products, which is how duplicate blocks are found. An index
  // outside np throws.
  std::vector<unsigned int> v(np, 0);
  v.at(p1.first)++;
  v.at(p1.second)++;
  v.at(p2.first)++;
  v.at(p2.second)++;
  return v;
} DRAVEL_CATCH("std::vector<unsigned int> DRAVEL::MoveBySuscCFImpl::make_index_vector(const std::pair<unsigned int, unsigned int> &, const std::pair<unsigned int, unsigned int> &, unsigned int) const")

std::vector<unsigned int> MoveBySuscCFImpl::make_index_vector(const std::pair<unsigned int, unsigned int>& p1,
                                                              unsigned int i, unsigned int np) const try
{
  // The same for a second-order term times a first-order one, so the counts add up to 3: pair
  // (1,0) with i = 0 and np = 2 gives [2, 1].
  std::vector<unsigned int> v(np, 0);
  v.at(p1.first)++;
  v.at(p1.second)++;
  v.at(i)++;
  return v;
} DRAVEL_CATCH("std::vector<unsigned int> DRAVEL::MoveBySuscCFImpl::make_index_vector(const std::pair<unsigned int, unsigned int> &, unsigned int, unsigned int) const")

MoveBySuscCFImpl::IndexMap MoveBySuscCFImpl::build_second_order_pmap() const try
{
  // For two movement parameters the rows are [4,0]; then [3,1], [2,2]; then [2,2], [1,3], [0,4].
  // Entries (1,1) and (2,0) are equal, so six blocks need just five computations. nso as the
  // search limit is large enough for all positions.
  const unsigned int n = no_of_first_order_fields(), nso = no_of_second_order_fields();
  IndexMap m(nso);
  for (unsigned int i = 0; i < nso; i++)
    for (unsigned int j = 0; j <= i; j++)
      m[i].push_back(make_index_vector(get_second_order_index_pair(i, nso), get_second_order_index_pair(j, nso), n));
  return m;
} DRAVEL_CATCH("std::vector<std::vector<std::vector<unsigned int>>> DRAVEL::MoveBySuscCFImpl::build_second_order_pmap() const")

MoveBySuscCFImpl::IndexMap MoveBySuscCFImpl::build_cross_pmap() const try
{
  // For two movement parameters the rows are [3,0], [2,1]; then [2,1], [1,2]; then [1,2], [0,3]:
  // six entries, four of them distinct.
  const unsigned int n = no_of_first_order_fields(), nso = no_of_second_order_fields();
  IndexMap m(nso);
  for (unsigned int i = 0; i < nso; i++)
    for (unsigned int k = 0; k < n; k++) m[i].push_back(make_index_vector(get_second_order_index_pair(i, nso), k, n));
  return m;
} DRAVEL_CATCH("std::vector<std::vector<std::vector<unsigned int>>> DRAVEL::MoveBySuscCFImpl::build_cross_pmap() const")

std::pair<unsigned int, unsigned int> MoveBySuscCFImpl::find_first_index_pair(const std::vector<unsigned int>& ivec,
                                                                              const IndexMap& pmap) const try
{
  // Searches row by row, so among equal entries the one with the lowest row wins, then the lowest
  // column. Summing and block building both depend on this same choice.
  for (unsigned int i = 0; i < pmap.size(); i++)
    for (unsigned int j = 0; j < pmap[i].size(); j++)
      if (pmap[i][j] == ivec) return std::make_pair(i, j);
  throw DravelException("MoveBySuscCFImpl::find_first_index_pair: ivec is not a member of pmap.");
} DRAVEL_CATCH("std::pair<unsigned int, unsigned int> DRAVEL::MoveBySuscCFImpl::find_first_index_pair(const std::vector<unsigned int> &, const std::vector<std::vector<std::vector<unsigned int>>> &) const")

bool MoveBySuscCFImpl::is_first_index_pair(unsigned int i, unsigned int j, const std::vector<unsigned int>& ivec,
                                           const IndexMap& pmap) const try
{
  // Guards against a vector and a position that do not belong together, for which the answer below
  // would be meaningless. at() also rejects positions outside the table.
  if (pmap.at(i).at(j) != ivec)
    throw DravelException("MoveBySuscCFImpl::is_first_index_pair: ivec is not the i-j'th member of pmap.");
  return find_first_index_pair(ivec, pmap) == std::make_pair(i, j);
} DRAVEL_CATCH("bool DRAVEL::MoveBySuscCFImpl::is_first_index_pair(unsigned int, unsigned int, const std::vector<unsigned int> &, const std::vector<std::vector<std::vector<unsigned int>>> &) const")

namespace {

// The product over k of p(mps[k] + 1) to the power ivec[k], one factor at a time in float.
float monomial(const std::vector<unsigned int>& ivec, const NEWMAT::ColumnVector& p, const std::vector<unsigned int>& mps)
{
  // Exponents [1, 3] with parameters 2 and 0.5 give 2 * 0.125 = 0.25; all-zero exponents give 1.
  // The result is rounded to float after each factor, so regrouping the multiplications can change
  // the last bits.
  float f = 1.0f;
  for (size_t k = 0; k < ivec.size(); k++)
    for (unsigned int c = 0; c < ivec[k]; c++) f = static_cast<float>(static_cast<double>(f) * p(static_cast<int>(mps[k]) + 1));
  return f;
}

} // namespace

// Adds one scan to the second-order Hessian sums. An entry is filled only where its combination of
// parameters occurs first; the duplicates stay zero, and calculate_second_order_subm must not read
// them. ima is the image already scaled for Jacobian modulation and deriv the change per unit of
// field, both from the scan loop.
void MoveBySuscCFImpl::recalculate_sum_so_imas_for_hess(const NEWMAT::ColumnVector& p, const BpeVec& bpe,
                                                        const PELVAR::volume<float>& ima,
                                                        const PELVAR::volume<float>& deriv) try
{
  if (_utd || _order != 2) throw DravelException("MoveBySuscCFImpl::recalculate_sum_so_imas_for_hess: I should not be here.");
  // Depends only on the numbers of fields, so it is the same for all scans and matches the map
  // that the block builder makes for itself.
  const IndexMap pmap = build_second_order_pmap();
  for (unsigned int i = 0; i < pmap.size(); i++)
    for (unsigned int j = 0; j <= i; j++) {
      if (!is_first_index_pair(i, j, pmap[i][j], pmap)) continue;
      const float f = monomial(pmap[i][j], p, _mps);
      _sum_so_deriv_deriv[i][j] += (deriv * f) * deriv;
      if (_ujm) {
        _sum_so_ima_ima.at(bpe)[i][j] += (ima * f) * ima;
        _sum_so_deriv_ima.at(bpe)[i][j] += (ima * f) * deriv;
      }
    }
} DRAVEL_CATCH("void DRAVEL::MoveBySuscCFImpl::recalculate_sum_so_imas_for_hess(const NEWMAT::ColumnVector &, const DRAVEL::BpeVec &, const PELVAR::volume<float> &, const PELVAR::volume<float> &)")

void MoveBySuscCFImpl::recalculate_sum_cross_imas_for_hess(const NEWMAT::ColumnVector& p, const BpeVec& bpe,
                                                           const PELVAR::volume<float>& ima,
                                                           const PELVAR::volume<float>& deriv) try
{
  // Same guard and same treatment of duplicates as for the second-order sums, with the rectangular
  // map.
  if (_utd || _order != 2) throw DravelException("MoveBySuscCFImpl::recalculate_sum_cross_imas_for_hess: I should not be here.");
  const IndexMap pmap = build_cross_pmap();
  for (unsigned int i = 0; i < pmap.size(); i++)
    for (unsigned int k = 0; k < pmap[i].size(); k++) {
      if (!is_first_index_pair(i, k, pmap[i][k], pmap)) continue;
      const float f = monomial(pmap[i][k], p, _mps);
      // The weight has three movement parameters as factors: two from the second-order field and
      // one from the first-order field.
      _sum_cross_deriv_deriv[i][k] += (deriv * f) * deriv;
      if (_ujm) {
        _sum_cross_ima_ima.at(bpe)[i][k] += (ima * f) * ima;
        _sum_cross_deriv_ima.at(bpe)[i][k] += (ima * f) * deriv;
      }
    }
} DRAVEL_CATCH("void DRAVEL::MoveBySuscCFImpl::recalculate_sum_cross_imas_for_hess(const NEWMAT::ColumnVector &, const DRAVEL::BpeVec &, const PELVAR::volume<float> &, const PELVAR::volume<float> &)")

void MoveBySuscCFImpl::calculate_second_order_subm(const std::vector<ImageVec>& sop_dfdf,
                                                   const std::map<BpeVec, std::vector<ImageVec>>& sop_ff,
                                                   const std::map<BpeVec, std::vector<ImageVec>>& sop_fdf,
                                                   const PELVAR::volume<char>& lmask, unsigned int nv,
                                                   BlockList& subm) const try
{
  if (_order != 2) throw DravelException("MoveBySuscCFImpl::calculate_second_order_subm: I should not be here.");
  const IndexMap pmap = build_second_order_pmap();
  const unsigned int nso = no_of_second_order_fields();
  PELVAR::volume<float> ones = sop_dfdf[0][0];
  ones = 1.0f;
  // The first loop computes the blocks whose combination occurs first, the ones with filled sum
  // images. The second loop can then point the duplicates at finished blocks; merged into one
  // loop, a duplicate's source would have to be known to come earlier.
  for (unsigned int i = 0; i < nso; i++)
    for (unsigned int j = 0; j <= i; j++) {
      if (!is_first_index_pair(i, j, pmap[i][j], pmap)) continue;
      const std::pair<unsigned int, unsigned int> pr = get_second_order_index_pair(i, nso);
      subm[i][j] = first_order_block(*_sp2[pr.first][pr.second], sop_dfdf[i][j], sop_ff, sop_fdf, i, j, ones, lmask, nv);
    }
  for (unsigned int i = 0; i < nso; i++)
    for (unsigned int j = 0; j <= i; j++) {
      if (is_first_index_pair(i, j, pmap[i][j], pmap)) continue;
      // With two movement parameters, (2,0) finds (1,1), a diagonal block. Sharing the pointer
      // would let the penalty that hess adds to (1,1) appear in (2,0) as well, hence the copy.
      // Off-diagonal sources are shared to save memory.
      const std::pair<unsigned int, unsigned int> f = find_first_index_pair(pmap[i][j], pmap);
      // Diagonal blocks are regularised in place, so neither side may share one.
      if (i == j || f.first == f.second) subm[i][j] = deep_copy(*subm[f.first][f.second], _hp);
      else subm[i][j] = subm[f.first][f.second];
    }
} DRAVEL_CATCH("void DRAVEL::MoveBySuscCFImpl::calculate_second_order_subm(const std::vector<DRAVEL::ImageVec> &, const std::map<DRAVEL::BpeVec, std::vector<DRAVEL::ImageVec>> &, const std::map<DRAVEL::BpeVec, std::vector<DRAVEL::ImageVec>> &, const PELVAR::volume<char> &, unsigned int, DRAVEL::BlockList &) const")

void MoveBySuscCFImpl::calculate_cross_subm(const std::vector<ImageVec>& sop_dfdf,
                                            const std::map<BpeVec, std::vector<ImageVec>>& sop_ff,
                                            const std::map<BpeVec, std::vector<ImageVec>>& sop_fdf,
                                            const PELVAR::volume<char>& lmask, unsigned int nv, BlockList& subm) const try
{
  if (_order != 2) throw DravelException("MoveBySuscCFImpl::calculate_cross_subm: I should not be here.");
  const IndexMap pmap = build_cross_pmap();
  const unsigned int nso = no_of_second_order_fields(), n = no_of_first_order_fields();
  PELVAR::volume<float> ones = sop_dfdf[0][0];
  ones = 1.0f;
  // Again first occurrences, then duplicates. With two movement parameters (0,0), (0,1), (1,1) and
  // (2,1) are computed, while (1,0) takes the block of (0,1) and (2,0) that of (1,1).
  for (unsigned int i = 0; i < nso; i++)
    for (unsigned int k = 0; k < n; k++) {
      if (!is_first_index_pair(i, k, pmap[i][k], pmap)) continue;
      const std::pair<unsigned int, unsigned int> pr = get_second_order_index_pair(i, nso);
      subm[i][k] = first_order_block(*_sp2[pr.first][pr.second], sop_dfdf[i][k], sop_ff, sop_fdf, i, k, ones, lmask, nv);
    }
  for (unsigned int i = 0; i < nso; i++)
    for (unsigned int k = 0; k < n; k++) {
      if (is_first_index_pair(i, k, pmap[i][k], pmap)) continue;
      const std::pair<unsigned int, unsigned int> f = find_first_index_pair(pmap[i][k], pmap);
      // Sharing is enough here, even for equal indices, because no penalty is added to cross
      // blocks and the concatenation copies the block it extends.
      subm[i][k] = subm[f.first][f.second];
    }
} DRAVEL_CATCH("void DRAVEL::MoveBySuscCFImpl::calculate_cross_subm(const std::vector<DRAVEL::ImageVec> &, const std::map<DRAVEL::BpeVec, std::vector<DRAVEL::ImageVec>> &, const std::map<DRAVEL::BpeVec, std::vector<DRAVEL::ImageVec>> &, const PELVAR::volume<char> &, unsigned int, DRAVEL::BlockList &) const")

// ---------------------------------------------------------------- writers and start fields

void MoveBySuscCFImpl::write_fields(const std::string& fname, bool second) const
{
  // Writes the fields as one image with a volume per field, in the order of the parameter column.
  // The values come from the coefficients the splines hold now, that is, from the last column
  // pushed.
  const PELVAR::volume<float>& ima = _sm.Scan(0, ScanType::Any).GetIma();
  std::vector<std::pair<const SONDEL::splinefield*, bool>> fields;  // field, scaled to degrees
  if (!second) {
    // Movement parameters 3 to 5 are the rotations, whose fields are held per radian; the flag
    // asks for them to be written per degree.
    for (unsigned int i = 0; i < no_of_first_order_fields(); i++) fields.emplace_back(_sp1[i].get(), _mps[i] >= 3 && _mps[i] <= 5);
  } else {
    for (unsigned int i = 0; i < _sp2.size(); i++)
      for (unsigned int j = 0; j <= i; j++) fields.emplace_back(_sp2[i][j].get(), false);
  }
  PELVAR::volume<float> out(ima.xsize(), ima.ysize(), ima.zsize(), static_cast<int64_t>(fields.size()));
  PELVAR::copybasicproperties(ima, out);
  // Change of field per degree is change per radian times pi / 180: a value of 57.3 per radian is
  // written as about 1.
  const float deg = static_cast<float>(pi() / 180.0);
  for (size_t k = 0; k < fields.size(); k++) {
    PELVAR::volume<float> v = zero_like(ima);
    fields[k].first->AsVolume(v, SONDEL::FIELD);
    if (fields[k].second) v *= deg;
    // Field k fills volume k of the output, which starts k * nvoxels values in: with 1000 voxels
    // the third field starts at 2000.
    std::copy(v.fbegin(), v.fend(), out.nsfbegin() + static_cast<int64_t>(k) * v.nvoxels());
  }
  PELVAR::write_volume(out, fname);
}

// The public writers differ only in the flag they pass; both leave the fields and the cached sums
// unchanged.
void MoveBySuscCFImpl::WriteFirstOrderFields(const std::string& fname) const try
{
  write_fields(fname, false);
} DRAVEL_CATCH("void DRAVEL::MoveBySuscCFImpl::WriteFirstOrderFields(const std::string &) const")

void MoveBySuscCFImpl::WriteSecondOrderFields(const std::string& fname) const try
{
  write_fields(fname, true);
} DRAVEL_CATCH("void DRAVEL::MoveBySuscCFImpl::WriteSecondOrderFields(const std::string &) const")

NEWMAT::ReturnMatrix MoveBySuscCFImpl::CoefficientsOfFields(const PELVAR::volume<float>& fields) const try
{
  // Finds the coefficients whose splines come closest to the given first-order fields, so that
  // they can serve as a start column. It neither loads them into the splines nor touches the scan
  // manager; that happens when the column is passed to cf, grad or hess.
  const unsigned int n = no_of_first_order_fields(), m = no_of_parameters_per_field();
  const PELVAR::volume<float>& ima = _sm.Scan(0, ScanType::Any).GetIma();
  if (fields.xsize() != ima.xsize() || fields.ysize() != ima.ysize() || fields.zsize() != ima.zsize() ||
      fields.tsize() != static_cast<int64_t>(n))
    throw DravelException("MoveBySuscCFImpl::CoefficientsOfFields: the start fields must have the size of the volumes and one volume per movement parameter");
  PELVAR::volume<float> ones = zero_like(ima);
  ones = 1.0f;
  // The whole image counts in the fit, not just the mask of the cost, so the fields are also
  // matched outside the subject.
  PELVAR::volume<char> all(ima.xsize(), ima.ysize(), ima.zsize());
  PELVAR::copybasicproperties(ima, all);
  all = static_cast<char>(1);
  // Least squares J'J c = J'f; a ridge far below the data keeps the edge coefficients,
  // which see few voxels, well posed.
  std::shared_ptr<ORVIK::BFMatrix> A = _sp1[0]->JtJ(ones, ones, all, ORVIK::BFMatrixDoublePrecision);
  // The ridge is taken relative to the largest diagonal element, so it keeps its proportion for
  // any grid: a maximum of 5000 adds 0.000005. It also makes the matrix positive definite, as the
  // solver type used below requires.
  double dmax = 0.0;
  for (unsigned int i = 1; i <= m; i++) dmax = std::max(dmax, A->Peek(i, i));
  for (unsigned int i = 1; i <= m; i++) A->Set(i, i, A->Peek(i, i) + 1e-9 * dmax);
  NEWMAT::ColumnVector c(static_cast<int>(total_no_of_parameters()));
  // The column has the full length, so for order 2 the second-order part stays zero: no start
  // values are fitted for it.
  c = 0.0;
  for (unsigned int k = 0; k < n; k++) {
    PELVAR::volume<float> f = zero_like(ima);
    std::copy(fields.fbegin(static_cast<int64_t>(k)), fields.fend(static_cast<int64_t>(k)), f.nsfbegin());
    // The matrix is the same for all fields and is built once; just the right-hand side changes.
    // The spline of the first field can be used throughout because all share one grid.
    const NEWMAT::ColumnVector b = _sp1[0]->Jte(f, ones, all);
    const NEWMAT::ColumnVector x = A->SolveForx(b, ORVIK::SYM_POSDEF, 1e-12, 2000);
    for (unsigned int i = 1; i <= m; i++) c(static_cast<int>(k * m + i)) = x(static_cast<int>(i));
  }
  c.Release();
  return c;
} DRAVEL_CATCH("NEWMAT::ReturnMatrix DRAVEL::MoveBySuscCFImpl::CoefficientsOfFields(const PELVAR::volume<float> &) const")

// ---------------------------------------------------------------- the facade

MoveBySuscCF::MoveBySuscCF(ECScanManager& sm, const DravelCommandLineOptions& clo, const std::vector<unsigned int>& b0s,
                           const std::vector<unsigned int>& dwis, const std::vector<unsigned int>& mps,
                           unsigned int order, double ksp) try
  : _pimpl(new MoveBySuscCFImpl(sm, clo, b0s, dwis, mps, order, true, ksp))
{
} DRAVEL_CATCH("DRAVEL::MoveBySuscCF::MoveBySuscCF(DRAVEL::ECScanManager &, const DRAVEL::DravelCommandLineOptions &, const std::vector<unsigned int> &, const std::vector<unsigned int> &, const std::vector<unsigned int> &, unsigned int, double)")

MoveBySuscCF::~MoveBySuscCF() { delete _pimpl; }

// The facade is const while the call changes the sums in the implementation and the fields in the
// shared scan manager. Threads must therefore not call cf, grad or hess on one object at the same
// time, and another object on the same scan manager can replace the fields.
NEWMAT::ReturnMatrix MoveBySuscCF::grad(const NEWMAT::ColumnVector& p) const try
{
  return _pimpl->grad(p);
} DRAVEL_CATCH("NEWMAT::ReturnMatrix DRAVEL::MoveBySuscCF::grad(const NEWMAT::ColumnVector &) const")

std::shared_ptr<ORVIK::BFMatrix> MoveBySuscCF::hess(const NEWMAT::ColumnVector& p, std::shared_ptr<ORVIK::BFMatrix> iptr) const try
{
  return _pimpl->hess(p, iptr);
} DRAVEL_CATCH("std::shared_ptr<ORVIK::BFMatrix> DRAVEL::MoveBySuscCF::hess(const NEWMAT::ColumnVector &, std::shared_ptr<ORVIK::BFMatrix>) const")

double MoveBySuscCF::cf(const NEWMAT::ColumnVector& p) const try
{
  return _pimpl->cf(p);
} DRAVEL_CATCH("double DRAVEL::MoveBySuscCF::cf(const NEWMAT::ColumnVector &) const")

void MoveBySuscCF::SetLambda(double lambda) { _pimpl->SetLambda(lambda); }

// Hands on what the implementation reports; the facade keeps no copy of the parameters.
NEWMAT::ReturnMatrix MoveBySuscCF::Par() const try
{
  return _pimpl->Par();
} DRAVEL_CATCH("NEWMAT::ReturnMatrix DRAVEL::MoveBySuscCF::Par() const")

unsigned int MoveBySuscCF::NPar() const { return _pimpl->NPar(); }

void MoveBySuscCF::WriteFirstOrderFields(const std::string& fname) const try
{
  _pimpl->WriteFirstOrderFields(fname);
} DRAVEL_CATCH("void DRAVEL::MoveBySuscCF::WriteFirstOrderFields(const std::string &) const")

void MoveBySuscCF::WriteSecondOrderFields(const std::string& fname) const try
{
  _pimpl->WriteSecondOrderFields(fname);
} DRAVEL_CATCH("void DRAVEL::MoveBySuscCF::WriteSecondOrderFields(const std::string &) const")

void MoveBySuscCF::ResetCache() { _pimpl->ResetCache(); }

// The returned column has the layout that cf, grad and hess expect, so it can be passed to them
// directly.
NEWMAT::ReturnMatrix MoveBySuscCF::CoefficientsOfFields(const PELVAR::volume<float>& fields) const try
{
  return _pimpl->CoefficientsOfFields(fields);
} DRAVEL_CATCH("NEWMAT::ReturnMatrix DRAVEL::MoveBySuscCF::CoefficientsOfFields(const PELVAR::volume<float> &) const")

} // namespace DRAVEL
