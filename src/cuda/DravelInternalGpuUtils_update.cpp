// The movement-and-EC update of one scan on the device: the derivative images by the
// gradient and by plain differences, the normal equations, the mean squared difference
// of a parameter set, the Levenberg-damped step and its debug dumps.
#define DRAVEL_WRAP_FILE "DravelInternalGpuUtils.cpp"
#include <armadillo>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DravelException.h"
#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "orvik/asciimatrix.h"
#include "utils/profiler.h"

#include "cuda/CublasHandleManager.h"
#include "cuda/DerivativeCalculator.h"
#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/DravelInternalGpuUtils.h"
#include "cuda/DravelKernels_deriv.h"

#include <thrust/copy.h>
#include <thrust/device_vector.h>
#include <thrust/functional.h>
#include <thrust/inner_product.h>
#include <thrust/transform.h>

namespace DRAVEL {

namespace {

using Helpers = DravelCudaHelperFunctions;

// Rounds up so that a partly filled last block still runs: 1000 threads at 256 per block give 3
// full blocks plus 1 for the remaining 232, while 1024 give exactly 4. The kernel has to turn away
// the surplus threads itself, and tpb must not be 0.
unsigned int n_blocks(unsigned int nthreads, int tpb)
{
  const unsigned int t = static_cast<unsigned int>(tpb);
  return nthreads / t + (nthreads % t ? 1u : 0u);
}

// Leaves derivs untouched when it already has the grid of pred and n volumes, so a caller can
// reuse one buffer between calls. Old values then stay in it, which is harmless because both
// callers overwrite volumes 0 to n-1.
void fit_derivs(const CudaVolume& pred, unsigned int n, CudaVolume4D& derivs)
{
  if (derivs != pred || derivs.Size(3) != n) derivs.SetHdr(pred, n);
}

// Entry i here belongs to column i of the derivatives and so to element i of the solved step;
// set_derivative_params relies on that shared order.
std::vector<double> derivative_params(const ECScan& scan, ParametersType whichp)
{
  std::vector<double> p(scan.NDerivs(whichp));
  for (unsigned int i = 0; i < p.size(); i++) p[i] = scan.GetDerivParam(i, whichp, false);
  return p;
}

// Writes entry (+ step) back. Rejected steps return to the saved values rather than
// subtracting the step again: a NaN step would leave NaN parameters behind.
void set_derivative_params(ECScan& scan, ParametersType whichp, const std::vector<double>& entry,
                           const arma::colvec* step)
{
  // The step is added to the saved entry value, not to what the scan holds now, so trials do not
  // pile up: from 2.0 a first step of 0.5 gives 2.5, and a retry with 0.1 gives 2.1, not 2.6. A
  // null step writes the entry values back. step needs at least as many elements as entry.
  for (unsigned int i = 0; i < entry.size(); i++)
    scan.SetDerivParam(i, step ? entry[i] + (*step)(i) : entry[i], whichp, false);
}

std::string debug_name(const char* pre, const char* kind, unsigned int iter, unsigned int scindx,
                       const char* suffix = "")
{
  // Iteration and scan index are zero-padded so that names sort in order: iteration 3 of scan 17
  // gives "..._mask_03_0017". Larger numbers are written in full, and a name beyond 255 characters
  // is cut by snprintf.
  char buf[256];
  std::snprintf(buf, sizeof(buf), "%s_%s_%02d_%04d%s", pre, kind, static_cast<int>(iter), static_cast<int>(scindx),
                suffix);
  return buf;
}

// The scan's image subtracted from pred moved into its space by the direct model-to-
// scan transform (Jacobian-modulated), smoothed within mask unless fwhm is 0; mask is
// where that resampling and the binarised resampled pmask are valid.
void scan_space_difference(const CudaVolume& pred_gpu, const CudaVolume& pmask_gpu, const CudaVolume& susc_gpu,
                           float fwhm, const ECScan& scan, CudaVolume& ndima, CudaVolume& mask)
{
  // The steps of transform_model_to_scan_space for the two images, with the one field
  // they share formed once; the prediction's own validity is not needed.
  CudaVolume pios(pred_gpu, false), jac(pred_gpu, false), mios(pmask_gpu, false), valid(pmask_gpu, false);
  // The caller may hand in an empty volume, so the mask first takes the grid of the prediction.
  mask = CudaVolume(pred_gpu, false);
  CudaVolume4D dfield, nograd;
  CudaVolume novalid;
  // Has to come first: both resamplings below use dfield, the mask starts from where the field is
  // valid, and jac is needed for the modulation.
  DravelInternalGpuUtils::field_for_model_to_scan_transform(scan, susc_gpu, dfield, mask, jac);
  // Identity in the first matrix slot of general_transform, so that only the field and the forward
  // movement act on the images. NEWMAT counts from 1.
  NEWMAT::Matrix I(4, 4);
  I = 0.0;
  for (int i = 1; i <= 4; i++) I(i, i) = 1.0;
  if (same_grid_matrices(pred_gpu, pmask_gpu)) {
    // Both are sampled at the points general_transform would compute for each.
    CudaImageCoordinates pts(pred_gpu.Size(0), pred_gpu.Size(1), pred_gpu.Size(2), false);
    // One set of sampling points serves both images, which saves working them out a second time
    // for the mask.
    model_to_scan_points(pred_gpu, scan, dfield, pts);
    pred_gpu.Sample(pts, pios);
    pmask_gpu.Sample(pts, mios);
    pmask_gpu.ValidMask(pts, valid);
  }
  else if (scan.IsSliceToVol()) {
    // There is a list of movement matrices here instead of a single one, and the identity is
    // repeated to the same length to pair up with it.
    const std::vector<NEWMAT::Matrix> R = DravelUtils::GetSliceWiseForwardMovementMatrices(scan);
    const std::vector<NEWMAT::Matrix> II(R.size(), I);
    DravelInternalGpuUtils::general_transform(pred_gpu, II, dfield, R, pios, nograd, novalid);
    DravelInternalGpuUtils::general_transform(pmask_gpu, II, dfield, R, mios, nograd, valid);
  }
  else {
    DravelInternalGpuUtils::general_transform(pred_gpu, I, dfield, scan.ForwardMovementMatrix(), pios, nograd, novalid);
    DravelInternalGpuUtils::general_transform(pmask_gpu, I, dfield, scan.ForwardMovementMatrix(), mios, nograd, valid);
  }
  // The mask is narrowed in two steps, first by where the mask image could be sampled and then by
  // the resampled mask itself. Both must be done before the smoothing below, which works within
  // the finished mask.
  mask *= valid;
  mask.SetInterp(PELVAR::trilinear);
  // The modulation has to precede the subtraction, since it is the modulated prediction that is
  // compared with the scan.
  pios *= jac;
  // Interpolation leaves fractions along the edge of the mask. The high threshold drops voxels
  // that drew noticeably on points outside: a value of 0.5 becomes 0.
  mios.Binarise(0.99f);
  mask *= mios;
  // The sign is prediction minus scan. The minus in the step of param_update depends on it, so
  // turning the difference round would send the updates uphill.
  ndima = pios - CudaVolume(scan.GetIma());
  if (fwhm != 0.0f) ndima.Smooth(fwhm, mask);
}

} // namespace

// ---- derivative images ------------------------------------------------------------------

void DravelInternalGpuUtils::get_partial_derivatives_in_scan_space(const CudaVolume& pred, const ECScan& scan,
                                                                   const CudaVolume& susc, ParametersType whichp,
                                                                   CudaVolume4D& derivs) try
{
  // Forms each derivative without resampling the image again: only the sampling points and the
  // Jacobian are recomputed per parameter, then combined with the gradient of the one base image.
  // skrutt takes outputs that are not used.
  CudaVolume base(pred, false), mask(pred, false), basejac(pred, false), jac(pred, false), skrutt(pred, false);
  CudaVolume4D grad(pred, 3, false);
  transform_model_to_scan_space(pred, scan, susc, true, base, mask, basejac, grad);
  CudaImageCoordinates basecoord(pred.Size(0), pred.Size(1), pred.Size(2), false);
  // The unperturbed sampling points, from which the displacement caused by each parameter is
  // measured.
  transform_coordinates_from_model_to_scan_space(pred, scan, susc, basecoord, skrutt, skrutt);
  const unsigned int n = scan.NDerivs(whichp);
  fit_derivs(pred, n, derivs);
  // The parameters are changed on a copy, because the caller's scan is const and has to keep its
  // values.
  ECScan sc(scan);
  for (unsigned int i = 0; i < n; i++) {
    CudaImageCoordinates diffcoord(pred.Size(0), pred.Size(1), pred.Size(2), false);
    const double p = sc.GetDerivParam(i, whichp, false);
    // The step size comes from the scan for each parameter separately. It also scales the result,
    // so it must not be 0.
    const double h = sc.GetDerivScale(i, whichp, false);
    sc.SetDerivParam(i, p + h, whichp, false);
    transform_coordinates_from_model_to_scan_space(pred, sc, susc, diffcoord, skrutt, jac);
    // Turns the perturbed points into displacements from the base points, the form in which
    // make_deriv_from_components gets them together with the gradient.
    diffcoord -= basecoord;
    make_deriv_from_components(diffcoord, grad, base, jac, basejac, static_cast<float>(h), derivs, i);
    // Writes the saved value back instead of subtracting h, which could leave a rounding error.
    // Without this the next derivative would be taken with two parameters changed.
    sc.SetDerivParam(i, p, whichp, false);
  }
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::get_partial_derivatives_in_scan_space(const DRAVEL::CudaVolume &, const DRAVEL::ECScan &, const DRAVEL::CudaVolume &, DRAVEL::ParametersType, DRAVEL::CudaVolume4D &)")

void DravelInternalGpuUtils::get_direct_partial_derivatives_in_scan_space(const CudaVolume& pred, const ECScan& scan,
                                                                          const CudaVolume& susc,
                                                                          ParametersType whichp,
                                                                          CudaVolume4D& derivs) try
{
  // Plain forward differences: the whole image is resampled once per parameter and compared with
  // the base image. This costs more than the gradient route but needs no gradient. mask and jac
  // are overwritten by each transform and not read here.
  CudaVolume base(pred, false), mask(pred, false), jac(pred, false), perturbed(pred, false);
  CudaVolume4D nograd;
  transform_model_to_scan_space(pred, scan, susc, true, base, mask, jac, nograd);
  const unsigned int n = scan.NDerivs(whichp);
  fit_derivs(pred, n, derivs);
  ECScan sc(scan);
  for (unsigned int i = 0; i < n; i++) {
    const double p = sc.GetDerivParam(i, whichp, false);
    const double h = sc.GetDerivScale(i, whichp, false);
    sc.SetDerivParam(i, p + h, whichp, false);
    transform_model_to_scan_space(pred, sc, susc, true, perturbed, mask, jac, nograd);
    // With a base value of 100, a perturbed value of 100.5 and h = 0.01 the derivative is 50 per
    // unit of the parameter.
    derivs[i] = (perturbed - base) / static_cast<float>(h);
    sc.SetDerivParam(i, p, whichp, false);
  }
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::get_direct_partial_derivatives_in_scan_space(const DRAVEL::CudaVolume &, const DRAVEL::ECScan &, const DRAVEL::CudaVolume &, DRAVEL::ParametersType, DRAVEL::CudaVolume4D &)")

void DravelInternalGpuUtils::make_deriv_from_components(const CudaImageCoordinates& coord, const CudaVolume4D& grad,
                                                        const CudaVolume& base, const CudaVolume& jac,
                                                        const CudaVolume& basejac, float dstep, CudaVolume4D& deriv,
                                                        unsigned int indx) try
{
  // One thread per voxel. The block count is rounded up, so the voxel count also goes to the
  // kernel as its last argument, the limit for the thread index.
  const unsigned int nthreads = base.Size();
  const int tpb = threads_per_block_make_deriv;
  hipLaunchKernelGGL(DravelKernels::make_deriv, dim3(n_blocks(nthreads, tpb)), dim3(tpb), 0, 0,
                     static_cast<int>(base.Size(0)), static_cast<int>(base.Size(1)), static_cast<int>(base.Size(2)),
                     coord.XPtr(), coord.YPtr(), coord.ZPtr(), grad.GetPtr(0), grad.GetPtr(1), grad.GetPtr(2),
                     base.GetPtr(), jac.GetPtr(), basejac.GetPtr(), dstep, deriv.GetPtr(indx),
                     static_cast<int>(nthreads));
  // A launch only queues the work, so errors raised while the kernel runs are not known at the
  // launch; the kernel's name is passed along to identify it.
  Helpers::CudaSync("DravelKernels::make_deriv");
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::make_deriv_from_components(const DRAVEL::CudaImageCoordinates &, const DRAVEL::CudaVolume4D &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, float, DRAVEL::CudaVolume4D &, unsigned int)")

// ---- normal equations ----------------------------------------------------------------------

NEWMAT::Matrix DravelInternalGpuUtils::make_XtX_cuBLAS(const CudaVolume4D& X) try
{
  // Treats X as a k by n matrix in column order, one volume per column, which requires the volumes
  // to lie one after another in device memory. No mask is applied: every voxel counts, so a caller
  // who wants a masked product must pass derivatives that are already masked.
  const int n = static_cast<int>(X.Size(3));
  const int k = static_cast<int>(X.Size());
  float* dC = nullptr;
  // The sizes are widened before they are multiplied so that the byte count cannot overflow an
  // int. The memory has no owner object, hence the hipFree before each of the next two throws.
  hipError_t ce = hipMalloc(reinterpret_cast<void**>(&dC), static_cast<size_t>(n) * static_cast<size_t>(n) * sizeof(float));
  if (ce != hipSuccess)
    throw DravelException("DravelInternalGpuUtils::make_XtX_cuBLAS: Unable to allocate device memory: hipMalloc returned an error: " +
                          Helpers::cudaError2String(ce));
  const float alpha = 1.0f, beta = 0.0f;
  // Computes X'X but fills one triangle only. With beta = 0 the former content of dC is not used,
  // so the fresh memory needs no clearing.
  const hipblasStatus_t cs = hipblasSsyrk(CublasHandleManager::GetHandle(), HIPBLAS_FILL_MODE_LOWER, HIPBLAS_OP_T, n, k,
                                          &alpha, X.GetPtr(), k, &beta, dC, n);
  if (cs != HIPBLAS_STATUS_SUCCESS) {
    (void)hipFree(dC);  // the error reported is the first one
    throw DravelException("DravelInternalGpuUtils::make_XtX_cuBLAS: hipblasSsyrk error: " +
                          Helpers::cublasError2String(cs));
  }
  // The whole square is copied, though only the lower triangle holds results; the loop below reads
  // nothing else.
  std::vector<float> C(static_cast<size_t>(n) * static_cast<size_t>(n));
  ce = hipMemcpy(C.data(), dC, C.size() * sizeof(float), hipMemcpyDeviceToHost);
  if (ce != hipSuccess) {
    (void)hipFree(dC);  // the error reported is the first one
    throw DravelException("DravelInternalGpuUtils::make_XtX_cuBLAS: Unable to copy from device memory: hipMemcpy returned an error: " +
                          Helpers::cudaError2String(ce));
  }
  ce = hipFree(dC);
  if (ce != hipSuccess)
    throw DravelException("DravelInternalGpuUtils::make_XtX_cuBLAS: Unable to free device memory: hipFree returned  an error: " +
                          Helpers::cudaError2String(ce));
  NEWMAT::Matrix XtX(n, n);
  for (int c = 0; c < n; c++)
    for (int r = c; r < n; r++) {
      // The BLAS result is in column order and counts from 0, NEWMAT from 1: for n = 6, row 2 and
      // column 1 are read from C[8] and go to XtX(3,2), then mirrored to XtX(2,3).
      XtX(r + 1, c + 1) = static_cast<double>(C[static_cast<size_t>(c) * n + r]);
      XtX(c + 1, r + 1) = XtX(r + 1, c + 1);
    }
  return XtX;
} DRAVEL_CATCH("static NEWMAT::Matrix DRAVEL::DravelInternalGpuUtils::make_XtX_cuBLAS(const DRAVEL::CudaVolume4D &)")

NEWMAT::Matrix DravelInternalGpuUtils::make_XtX(const CudaVolume4D& X, const CudaVolume& mask) try
{
  // The masked counterpart of make_XtX_cuBLAS. Symmetry is used to compute each pair once: 6
  // derivatives need 21 inner products instead of 36.
  const unsigned int n = X.Size(3);
  std::vector<float> XtX_h(static_cast<size_t>(n) * n, 0.0f);
  thrust::device_vector<float> scratch(X.Size());
  for (unsigned int i = 0; i < n; i++) {
    Helpers::ThrustCall([&] {
      // scratch is refilled from the mask for each i, because the multiplication below overwrites
      // it. The mask thus enters each product once, as a weight, and not squared.
      thrust::copy(mask.Begin(), mask.End(), scratch.begin());
      thrust::transform(scratch.begin(), scratch.end(), X.Begin(i), scratch.begin(), thrust::multiplies<float>());
    }, "thrust::system_error thrown in DravelInternalGpuUtils::make_XtX after copy and transform with index: ", i,
       ", and message: ");
    for (unsigned int j = i; j < n; j++) {
      XtX_h[static_cast<size_t>(j) * n + i] = Helpers::ThrustCall([&] {
        // The float start value makes the whole sum run in single precision; the later conversion
        // to double adds no accuracy.
        return thrust::inner_product(scratch.begin(), scratch.end(), X.Begin(j), 0.0f);
      }, "thrust::system_error thrown in DravelInternalGpuUtils::make_XtX after inner_product with i = ", i, ", j = ", j,
         ", and message: ");
    }
  }
  NEWMAT::Matrix XtX(static_cast<int>(n), static_cast<int>(n));
  for (unsigned int i = 0; i < n; i++)
    for (unsigned int j = i; j < n; j++) {
      // Reads the same index j * n + i, with j >= i, under which the product was stored; the other
      // half of XtX_h still holds its zeros.
      const double v = static_cast<double>(XtX_h[static_cast<size_t>(j) * n + i]);
      XtX(static_cast<int>(j) + 1, static_cast<int>(i) + 1) = v;
      XtX(static_cast<int>(i) + 1, static_cast<int>(j) + 1) = v;
    }
  return XtX;
} DRAVEL_CATCH("static NEWMAT::Matrix DRAVEL::DravelInternalGpuUtils::make_XtX(const DRAVEL::CudaVolume4D &, const DRAVEL::CudaVolume &)")

NEWMAT::ColumnVector DravelInternalGpuUtils::make_Xty(const CudaVolume4D& X, const CudaVolume& y,
                                                      const CudaVolume& mask) try
{
  // The mask is multiplied into y once, and that product is then reused for each derivative. Mask,
  // y and X must have the same number of voxels.
  const unsigned int n = X.Size(3);
  thrust::device_vector<float> scratch(X.Size());
  Helpers::ThrustCall([&] {
    thrust::transform(mask.Begin(), mask.End(), y.Begin(), scratch.begin(), thrust::multiplies<float>());
  }, "thrust::system_error thrown in DravelInternalGpuUtils::make_Xty after copy and transform with message: ");
  NEWMAT::ColumnVector Xty(static_cast<int>(n));
  for (unsigned int i = 0; i < n; i++) {
    const float s = Helpers::ThrustCall([&] {
      return thrust::inner_product(scratch.begin(), scratch.end(), X.Begin(i), 0.0f);
    }, "thrust::system_error thrown in DravelInternalGpuUtils::make_Xty after inner_product with i = ", i,
       ", and with message: ");
    Xty(static_cast<int>(i) + 1) = static_cast<double>(s);
  }
  return Xty;
} DRAVEL_CATCH("static NEWMAT::ColumnVector DRAVEL::DravelInternalGpuUtils::make_Xty(const DRAVEL::CudaVolume4D &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &)")

// ---- cost and update ---------------------------------------------------------------------

double DravelInternalGpuUtils::calculate_new_mss(const CudaVolume& pred_gpu, const CudaVolume& pmask_gpu,
                                                 const CudaVolume& susc_gpu, float fwhm, const ECScan& scan) try
{
  // The regularisation is left out, so callers have to add GetReg themselves before comparing
  // costs. An empty mask leads to 0/0, a NaN, which param_update counts as a rejected step.
  CudaVolume ndima, mask;
  scan_space_difference(pred_gpu, pmask_gpu, susc_gpu, fwhm, scan, ndima, mask);
  return ndima.SumOfSquares(mask) / mask.Sum();
} DRAVEL_CATCH("static double DRAVEL::DravelInternalGpuUtils::calculate_new_mss(const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, float, const DRAVEL::ECScan &)")

double DravelInternalGpuUtils::param_update(const PELVAR::volume<float>& pred,
                                            std::shared_ptr<const PELVAR::volume<float>> susc,
                                            std::shared_ptr<const PELVAR::volume<float>> bias,
                                            const PELVAR::volume<float>& pmask, ParametersType whichp, float fwhm,
                                            bool very_verbose, unsigned int scindx, unsigned int iter,
                                            unsigned int level, ECScan& scan, NEWMAT::ColumnVector* rupdate) try
{
  // Makes one damped Gauss-Newton step for the scan. Derivatives and normal equations are formed
  // once at the entry parameters; then steps are tried with growing damping until the cost falls
  // or the limit is reached. The value returned is the cost at entry, not the one after the
  // update.
  static Utilities::KelvoProfiler prof("_cuda/DravelInternalGpuUtils.cpp_param_update");
  const uint64_t total_key = prof.StartEntry("Total");
  CudaVolume pred_gpu(pred);
  CudaVolume pmask_gpu(pmask);
  pmask_gpu.SetInterp(PELVAR::trilinear);
  // Without a susceptibility field this stays an empty volume, and it is passed on in that state.
  CudaVolume susc_gpu;
  if (susc) susc_gpu = *susc;
  uint64_t key = prof.StartEntry("Calculating derivatives");
  // Must be built while the scan still holds its entry parameters, since the trial steps below
  // change the scan. The retries reuse these derivatives.
  DerivativeCalculator dc(pred_gpu, pmask_gpu, scan, susc_gpu, whichp, fwhm, DerivType::Mixed);
  prof.EndEntry(key);
  // A reference into dc, so dc has to live as long as the mask is used.
  const CudaVolume& mask = dc.MaskInScanSpace();
  // Divides the normal equations below, so an empty mask has to stop the update here, before the
  // scan is changed.
  const double masksum = mask.Sum();
  if (masksum == 0.0)
    throw DravelException("DravelInternalGpuUtils::param_update: No valid voxels in mask for volume #" +
                          std::to_string(scindx));
  key = prof.StartEntry("Calculating XtX");
  const NEWMAT::Matrix XtX = scan.IsSliceToVol() ? make_XtX_cuBLAS(dc.Derivatives()) : make_XtX(dc.Derivatives(), mask);
  prof.EndEntry(key);
  // The difference and the cost at entry come from the same direct resampling that
  // judges every trial step: the prediction through the inverted field (which leaves
  // 0 where it finds no bracket, where the spline Jacobian next to it then differs)
  // would make the accepted and the rejected steps depend on two different costs.
  CudaVolume dima, dmask;
  scan_space_difference(pred_gpu, pmask_gpu, susc_gpu, fwhm, scan, dima, dmask);
  // The derivatives are weighted with the mask from dc, as in make_XtX, whereas the cost below
  // uses dmask, the mask that calculate_new_mss also forms for the trials.
  const NEWMAT::ColumnVector Xty = make_Xty(dc.Derivatives(), dima, mask);
  const arma::colvec g = scan.GetRegGrad(whichp);
  const arma::mat H = scan.GetRegHess(whichp);
  // Built like the cost of each trial, mean square plus regularisation, so that the two can be
  // compared directly.
  const double mss = dima.SumOfSquares(dmask) / dmask.Sum() + scan.GetReg(whichp);
  const arma::uword n = XtX.n_rows;
  // Division by the voxel count turns sums into means, the scale on which the regularisation is
  // added: 5000 over 1000 voxels counts as 5. Otherwise the weight of the regularisation would
  // change with the size of the mask.
  const arma::mat A = static_cast<const arma::mat&>(XtX) / masksum + H;
  const arma::colvec b = static_cast<const arma::colvec&>(Xty) / masksum + g;
  // Solves for the step that lowers the cost; lambda on the diagonal shortens it. For one
  // parameter with A = 4 and b = 2, lambda 0 gives -0.5 and lambda 4 gives -0.25. arma::solve
  // throws when it finds no solution.
  auto step = [&](double lambda) -> arma::colvec {
    return -arma::solve(A + lambda * arma::eye(n, n), b, arma::solve_opts::likely_sympd);
  };
  // Does nothing at level 0, so the bias field is only put on the device when something is dumped.
  // The scan is passed as it stands, with its final parameters at both calls.
  auto debug = [&](const arma::colvec& u) {
    if (!level) return;
    CudaVolume bias_gpu;
    if (bias) bias_gpu = *bias;
    write_debug_info_for_param_update(scan, scindx, iter, level, fwhm, dc, susc_gpu, bias_gpu, pred_gpu, dima,
                                      pmask_gpu, XtX, Xty, NEWMAT::ColumnVector(u));
  };
  const std::vector<double> entry = derivative_params(scan, whichp);
  const double entry_lambda = scan.GetLevenbergLambda();
  double lambda = entry_lambda;
  // Solved before the try block: if it throws here, the scan has not been touched and nothing
  // needs restoring.
  arma::colvec update = step(lambda);
  // From here on the scan holds a trial step: any error puts the entry values back,
  // the Levenberg lambda of the retries included.
  try {
    set_derivative_params(scan, whichp, entry, &update);
    double new_mss = calculate_new_mss(pred_gpu, pmask_gpu, susc_gpu, fwhm, scan) + scan.GetReg(whichp);
    // Accepted only if the cost really falls; an equal cost counts as rejected. Success at the
    // first attempt lowers lambda to a tenth for the next update, for example from 1 to 0.1, which
    // lets that step be longer.
    if (!std::isnan(new_mss) && new_mss < mss) {
      debug(update);
      // Not below the smallest normal double: a lambda that underflowed to 0 would
      // never grow back to the limit of the retries.
      scan.SetLevenbergLambda(std::max(0.1 * lambda, std::numeric_limits<double>::min()));
      if (rupdate) *rupdate = NEWMAT::ColumnVector(update);
      prof.EndEntry(total_key);
      return mss;
    }
    auto print_rejection = [&](const char* what) {
      if (!very_verbose) return;
      // Scans may be updated on several host threads: one scan's lines stay together.
      static std::mutex cout_mutex;
      std::lock_guard<std::mutex> l(cout_mutex);
      std::cout << "DravelInternalGpuUtils::param_update: " << what << scindx << std::endl;
      std::cout << "DravelInternalGpuUtils::param_update: Levenberg-lambda = " << scan.GetLevenbergLambda()
                << ", original mss = " << mss << ", after update mss = " << new_mss << std::endl
                << std::flush;
    };
    // Each pass multiplies lambda by ten. Starting from 1, the retries use 10, 100 and so on up to
    // 1e6, six in all, and then the loop stops because 1e6 is no longer below the limit.
    while ((std::isnan(new_mss) || new_mss >= mss) && scan.GetLevenbergLambda() < 1e6) {
      print_rejection("updates rejected for volume #");
      set_derivative_params(scan, whichp, entry, nullptr);
      lambda = 10.0 * scan.GetLevenbergLambda();
      // Stored in the scan as well, because the loop condition and the printed message read it
      // from there.
      scan.SetLevenbergLambda(lambda);
      // Only lambda differs between trials. A and b remain valid because each trial starts again
      // from the entry parameters.
      update = step(lambda);
      set_derivative_params(scan, whichp, entry, &update);
      new_mss = calculate_new_mss(pred_gpu, pmask_gpu, susc_gpu, fwhm, scan) + scan.GetReg(whichp);
    }
    // Even the shortest step did not help. The scan goes back to its entry values, and the update
    // is zeroed so that rupdate and the dumps report no change.
    if (std::isnan(new_mss) || new_mss >= mss) {
      print_rejection("Final attempt, updates rejected for volume #");
      set_derivative_params(scan, whichp, entry, nullptr);
      update.zeros();
    }
    // Reached after retries, whether one succeeded or all failed. Lambda is reset here instead of
    // being lowered as after a first success.
    scan.ResetLevenbergLambda();
    debug(update);
  }
  catch (...) {
    // Also covers an error while writing the dumps: an update that was already accepted is then
    // undone too. The rethrow passes the error on to the handler of the method.
    set_derivative_params(scan, whichp, entry, nullptr);
    scan.SetLevenbergLambda(entry_lambda);
    throw;
  }
  // The caller may pass null when the step itself is not wanted.
  if (rupdate) *rupdate = NEWMAT::ColumnVector(update);
  prof.EndEntry(total_key);
  return mss;
} DRAVEL_CATCH("static double DRAVEL::DravelInternalGpuUtils::param_update(const PELVAR::volume<float> &, std::shared_ptr<const PELVAR::volume<float>>, std::shared_ptr<const PELVAR::volume<float>>, const PELVAR::volume<float> &, DRAVEL::ParametersType, float, bool, unsigned int, unsigned int, unsigned int, DRAVEL::ECScan &, NEWMAT::ColumnVector *)")

// ---- debug dumps ---------------------------------------------------------------------------

void DravelInternalGpuUtils::write_debug_info_for_param_update(const ECScan& scan, unsigned int scindx,
                                                               unsigned int iter, unsigned int level, float fwhm,
                                                               const DerivativeCalculator& dc, const CudaVolume& susc,
                                                               const CudaVolume& bias, const CudaVolume& pred,
                                                               const CudaVolume& dima, const CudaVolume& pmask,
                                                               const NEWMAT::Matrix& XtX,
                                                               const NEWMAT::ColumnVector& Xty,
                                                               const NEWMAT::ColumnVector& update) try
{
  (void)fwhm; (void)susc; (void)bias;
  // Separate prefixes keep the dumps of slice-to-volume and volume updates from overwriting each
  // other.
  const char* pre = scan.IsSliceToVol() ? "DRAVEL_DEBUG_S2V_GPU" : "DRAVEL_DEBUG_GPU";
  // The levels add up: level 3 also writes what levels 1 and 2 write.
  if (level >= 1) {
    // dima comes in unmasked, so the product is formed here for the dump; level 2 writes the
    // unmasked image as well.
    const CudaVolume masked = dima * dc.MaskInScanSpace();
    masked.Write(debug_name(pre, "masked_dima", iter, scindx));
  }
  if (level >= 2) {
    dc.MaskInScanSpace().Write(debug_name(pre, "mask", iter, scindx));
    dc.PredInScanSpace().Write(debug_name(pre, "pios", iter, scindx));
    pred.Write(debug_name(pre, "pred", iter, scindx));
    dima.Write(debug_name(pre, "dima", iter, scindx));
    dc.JacInScanSpace().Write(debug_name(pre, "jac", iter, scindx));
    CudaVolume(scan.GetIma()).Write(debug_name(pre, "orig", iter, scindx));
  }
  if (level >= 3) {
    dc.MaskInScanSpace().Write(debug_name(pre, "mios", iter, scindx));
    pmask.Write(debug_name(pre, "pmask", iter, scindx));
    dc.Derivatives().Write(debug_name(pre, "derivs", iter, scindx));
    // Matrices are written as text and get a .txt suffix; the image names are passed without one.
    ORVIK::write_ascii_matrix(debug_name(pre, "XtX", iter, scindx, ".txt"), XtX, 20);
    ORVIK::write_ascii_matrix(debug_name(pre, "Xty", iter, scindx, ".txt"), Xty, 20);
    ORVIK::write_ascii_matrix(debug_name(pre, "update", iter, scindx, ".txt"), update, 20);
  }
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::write_debug_info_for_param_update(const DRAVEL::ECScan &, unsigned int, unsigned int, unsigned int, float, const DRAVEL::DerivativeCalculator &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, const NEWMAT::Matrix &, const NEWMAT::ColumnVector &, const NEWMAT::ColumnVector &)")

} // namespace DRAVEL
