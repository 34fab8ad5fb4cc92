// The slice-stack resampler on the device (see StackResampler.h). Each plane y of
// columns is one batch: the small-matrix kernels build, per column, the normal
// equations of the B-spline fit and solve them by Householder QR.
#include "cuda/StackResampler.h"

#include <cstdio>
#include <vector>

#include <thrust/copy.h>
#include <thrust/fill.h>
#include <thrust/functional.h>
#include <thrust/host_vector.h>
#include <thrust/reduce.h>
#include <thrust/transform.h>

#include "DravelException.h"
#include "orvik/asciimatrix.h"
#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/DravelFunctors.h"
#include "cuda/DravelKernels_stack.h"
#include "cuda/DravelMatrixKernels.h"

namespace DRAVEL {

namespace {

// Resamples a stack of slices with uneven z positions onto regular z planes, leaving the result in
// _resvol and the matching mask in _mask. The two constructors do the whole job: one fits a spline
// to the stack and a prediction together, the other fits a spline to the stack alone or
// interpolates linearly. The spline paths walk through y one plane at a time and reuse buffers
// sized for one plane, so the steps of an iteration must run in the order given and finish with
// the transfer into _resvol. The linear path sorts and interpolates the columns of the whole
// volume at once. Most other methods are thin launchers that turn sizes into a block grid and pass
// raw pointers to one kernel.
typedef DravelCudaHelperFunctions Helpers;

// Division rounded up, so a last, partly used block covers the remainder: 130 threads at 64 per
// block give 3 blocks, 128 give 2, and 0 give 0. The grid can therefore hold more threads than
// there are items, which is why the kernels are also handed the true sizes.
unsigned int nblocks(size_t nthreads, unsigned int tpb)
{
  return static_cast<unsigned int>(nthreads / tpb + (nthreads % tpb ? 1 : 0));
}

// Kernels take plain pointers, not thrust vectors. The pointer is a device address, not to be
// dereferenced on the host, and it goes stale once the vector is resized or destroyed.
float* ptr(thrust::device_vector<float>& v) { return thrust::raw_pointer_cast(v.data()); }
const float* ptr(const thrust::device_vector<float>& v) { return thrust::raw_pointer_cast(v.data()); }

void sync_if(bool sync, const char* name)
{
  // Without the sync a launcher returns as soon as its kernel is queued. Later launches on the
  // same default stream still run after it, but an error in the kernel would no longer be tied to
  // this name.
  if (sync) Helpers::CudaSync(name);
}

} // namespace

// Block shape for the matrix products in make_WtW_StS_matrices: 256 threads laid out as a 16 by 16
// square, with one block for each column's matrix.
const dim3 StackResampler::_threads_per_block_WtW_StS = dim3(16, 16, 1);

// Joint fit of stack y and prediction p. For each column the coefficients c solve (Wir'Wir + StS +
// (wW)'(wW)) c = Wir'y + (wW)'(wp), where Wir is the spline basis at the measured z positions, W
// the basis at the regular planes and w the weights of the prediction. The resampled column is
// then W c.
StackResampler::StackResampler(const CudaVolume& stack, const CudaVolume& zcoord, const CudaVolume& pred,
                               const CudaVolume& mask, double lambda) try
  : _resvol(stack, false), _mask(stack, false)
{
  // These sizes rule every buffer below, while several helpers take theirs from zcoord, pred or
  // mask. The four volumes must therefore share one matrix size.
  const unsigned int xsz = stack.Size(0), ysz = stack.Size(1), zsz = stack.Size(2);
  const unsigned int matsz = zsz, nmat = xsz;
  // Kept in size_t so that the buffer sizes below are also computed in size_t. With 64 slices and
  // 128 columns, one buffer of matrices holds 128 * 4096 = 524288 floats, or 2 MiB, and several
  // are alive at once.
  const size_t msz = size_t(matsz) * matsz;
  // Refused before any other device work.
  thrust::device_vector<float> StS_matrix(msz);
  get_StS(matsz, lambda, StS_matrix);
  thrust::device_vector<float> empty_StS_matrix(msz);
  // Lambda 0 gives a matrix of zeros. It lets the prediction term go through the same product
  // kernel as the data term without adding the smoothness penalty a second time.
  get_StS(matsz, 0.0, empty_StS_matrix);
  thrust::device_vector<float> gpu_W_matrix(msz);
  // The regular planes are the same for every column, so one W is built here and serves twice in
  // the loop: weighted for the prediction equations, and plain to evaluate the fitted spline.
  get_regular_W(matsz, gpu_W_matrix);
  // The sorted positions cover the whole volume because sorting is done once, ahead of the loop.
  // The buffers that follow hold one y plane and are overwritten at each j.
  thrust::device_vector<float> gpu_sorted_zcoord(size_t(xsz) * ysz * zsz);
  thrust::device_vector<float> gpu_Wir_matrices(nmat * msz);
  thrust::device_vector<float> gpu_weights(size_t(nmat) * matsz);
  thrust::device_vector<float> gpu_diagw_p_vectors(size_t(nmat) * matsz);
  thrust::device_vector<float> gpu_diagw_W_matrices(nmat * msz);
  thrust::device_vector<float> gpu_Wirty_vectors(size_t(nmat) * matsz);
  thrust::device_vector<float> gpu_dWtdp_vectors(size_t(nmat) * matsz);
  thrust::device_vector<float> gpu_WtW_matrices(nmat * msz);
  thrust::device_vector<float> gpu_dWtdW_matrices(nmat * msz);
  thrust::device_vector<float> gpu_sum_vectors(size_t(nmat) * matsz);
  thrust::device_vector<float> gpu_sum_matrices(nmat * msz);
  thrust::device_vector<float> gpu_c_hat_vectors(size_t(nmat) * matsz);
  thrust::device_vector<float> gpu_y_hat_vectors(size_t(nmat) * matsz);

  make_mask(mask, zcoord, true, _mask);
  // The weights are made from the sorted positions, but Wir below is built from the unsorted
  // zcoord. Its rows must stay paired with the intensities in stack, which are not reordered
  // either; the order of the rows makes no difference to the sums in Wir'Wir and Wir'y.
  sort_zcoords(zcoord, true, gpu_sorted_zcoord);
  for (unsigned int j = 0; j < ysz; j++) {
    make_Wir_matrices(zcoord, j, true, gpu_Wir_matrices);
    make_weight_vectors(gpu_sorted_zcoord, xsz, zsz, j, true, gpu_weights);
    // The weights multiply both the prediction here and W in the next step, so they enter the
    // normal equations squared: a weight of 0.5 makes a predicted value count 0.25 as much as a
    // measured one.
    make_diagw_p_vectors(pred, gpu_weights, j, true, gpu_diagw_p_vectors);
    make_diagw_W_matrices(gpu_weights, gpu_W_matrix, matsz, nmat, true, gpu_diagw_W_matrices);
    make_Wir_t_y_vectors(stack, gpu_Wir_matrices, j, true, gpu_Wirty_vectors);
    make_dwWt_dwp_vectors(gpu_diagw_W_matrices, gpu_diagw_p_vectors, matsz, nmat, true, gpu_dWtdp_vectors);
    // The penalty goes into this product alone. Putting StS into the next one as well would double
    // the effective lambda.
    make_WtW_StS_matrices(gpu_Wir_matrices, matsz, nmat, StS_matrix, true, gpu_WtW_matrices);
    make_WtW_StS_matrices(gpu_diagw_W_matrices, matsz, nmat, empty_StS_matrix, true, gpu_dWtdW_matrices);
    Helpers::ThrustCall(
        [&] {
          // The cost is a sum of two squared errors, so its normal equations are the sums of the
          // two sets. Right-hand sides and matrices have to be added alike, or the solution would
          // belong to neither problem.
          thrust::transform(gpu_Wirty_vectors.begin(), gpu_Wirty_vectors.end(), gpu_dWtdp_vectors.begin(),
                            gpu_sum_vectors.begin(), thrust::plus<float>());
          thrust::transform(gpu_WtW_matrices.begin(), gpu_WtW_matrices.end(), gpu_dWtdW_matrices.begin(),
                            gpu_sum_matrices.begin(), thrust::plus<float>());
        },
        "thrust::system_error thrown in StackResampler::StackResampler after call to transform with message: ");
    // Needs both sums complete. The coefficients are not the result yet: they become values at the
    // planes when W is applied to them, and those values are then stored as plane j of _resvol.
    solve_for_c_hat(gpu_sum_matrices, gpu_sum_vectors, matsz, nmat, true, gpu_c_hat_vectors);
    make_y_hat_vectors(gpu_W_matrix, gpu_c_hat_vectors, matsz, nmat, true, gpu_y_hat_vectors);
    transfer_y_hat_to_volume(gpu_y_hat_vectors, j, true, _resvol);
  }
} DRAVEL_CATCH("DRAVEL::StackResampler::StackResampler(const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, double)")

StackResampler::StackResampler(const CudaVolume& stack, const CudaVolume& zcoord, const CudaVolume& mask,
                               PELVAR::interpolation interp, double lambda) try
  : _resvol(stack, false), _mask(stack, false)
{
  const unsigned int xsz = stack.Size(0), ysz = stack.Size(1), zsz = stack.Size(2);
  // The spline fit's size test comes before any device work, as in the fit with prediction.
  if (interp == PELVAR::spline) {
    // Fit to the stack alone: the same chain as the joint fit without the prediction terms, so no
    // sorting or weights are needed and Wir'y goes to the solver directly.
    const size_t msz = size_t(zsz) * zsz;
    thrust::device_vector<float> gpu_StS_matrix(msz);
    get_StS(zsz, lambda, gpu_StS_matrix);
    make_mask(mask, zcoord, true, _mask);
    thrust::device_vector<float> gpu_W_matrix(msz);
    get_regular_W(zsz, gpu_W_matrix);
    thrust::device_vector<float> gpu_Wir_matrices(xsz * msz);
    thrust::device_vector<float> gpu_WtW_StS_matrices(xsz * msz);
    thrust::device_vector<float> gpu_Wirty_vectors(size_t(xsz) * zsz);
    thrust::device_vector<float> gpu_c_hat_vectors(size_t(xsz) * zsz);
    thrust::device_vector<float> gpu_y_hat_vectors(size_t(xsz) * zsz);
    for (unsigned int j = 0; j < ysz; j++) {
      make_Wir_matrices(zcoord, j, true, gpu_Wir_matrices);
      // Here the penalty is the one thing that ties down coefficients without a nearby
      // measurement. If the slices of a column bunch together and leave a gap, a lambda of 0 would
      // give such a coefficient a row of zeros and a singular system.
      make_WtW_StS_matrices(gpu_Wir_matrices, zsz, xsz, gpu_StS_matrix, true, gpu_WtW_StS_matrices);
      make_Wir_t_y_vectors(stack, gpu_Wir_matrices, j, true, gpu_Wirty_vectors);
      solve_for_c_hat(gpu_WtW_StS_matrices, gpu_Wirty_vectors, zsz, xsz, true, gpu_c_hat_vectors);
      make_y_hat_vectors(gpu_W_matrix, gpu_c_hat_vectors, zsz, xsz, true, gpu_y_hat_vectors);
      transfer_y_hat_to_volume(gpu_y_hat_vectors, j, true, _resvol);
    }
    return;
  }
  make_mask(mask, zcoord, true, _mask);
  if (interp == PELVAR::trilinear) {
    const size_t n = size_t(xsz) * ysz * zsz;
    thrust::device_vector<float> gpu_sorted_zcoord(n);
    thrust::device_vector<float> gpu_sorted_intensities(n);
    // Filled with zeros first, so an element that the interpolation kernel does not write reaches
    // the result as 0.
    thrust::device_vector<float> gpu_interpolated_columns(n, 0.0f);
    // Linear interpolation looks for neighbouring positions, so the columns must ascend in z and
    // the intensities must be moved along with them. Lambda plays no part on this path.
    sort_zcoords_and_intensities(zcoord, stack, true, gpu_sorted_zcoord, gpu_sorted_intensities);
    linear_interpolate_columns(gpu_sorted_zcoord, gpu_sorted_intensities, zcoord.Size(0), zcoord.Size(1),
                               zcoord.Size(2), true, gpu_interpolated_columns);
    transfer_interpolated_columns_to_volume(gpu_interpolated_columns, true, _resvol);
    return;
  }
  // Reached for any method other than spline and trilinear. The exception leaves the constructor,
  // so no half-built resampler exists afterwards.
  throw DravelException("StackResampler::StackResampler: Invalid interpolation method");
} DRAVEL_CATCH("DRAVEL::StackResampler::StackResampler(const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, PELVAR::interpolation, double)")

void StackResampler::get_StS(unsigned int sz, double lambda, thrust::device_vector<float>& StS) const try
{
  // Below 4 slices the stencil's rows would reach index -1.
  if (sz < 4) throw DravelException("StackResampler::get_StS: Spline resampling needs at least 4 slices");
  // The weights 1 -4 6 -4 1 are the second difference 1 -2 1 applied twice, so c'StS c is lambda
  // times the summed squared curvature of the coefficients. Lambda is baked in here and must not
  // be applied again later.
  const float a = static_cast<float>(lambda * 6.0), b = static_cast<float>(lambda * -4.0),
              c = static_cast<float>(lambda);
  const unsigned int n = sz;
  thrust::host_vector<float> h(size_t(n) * n, 0.0f);
  // Column-major storage: element (r, col) sits at r + col * n. The matrices in this class follow
  // this layout, and write_matrix reads them back the same way.
  auto at = [&](unsigned int r, unsigned int col) -> float& { return h[r + size_t(col) * n]; };
  // The stencil wraps round, treating the first and last slices as neighbours. With lambda 1 and 6
  // slices, row 0 is 6 -4 1 0 1 -4; it sums to 0, so a constant column carries no penalty.
  at(0, 0) = a; at(0, 1) = b; at(0, 2) = c; at(0, n - 2) = c; at(0, n - 1) = b;
  at(1, 0) = b; at(1, 1) = a; at(1, 2) = b; at(1, 3) = c; at(1, n - 1) = c;
  // Only rows with two neighbours on either side are filled here. The test is written as i + 3 <=
  // n to keep unsigned arithmetic from going below zero; with 4 slices the loop is empty, and with
  // 6 it fills rows 2 and 3.
  for (unsigned int i = 2; i + 3 <= n; i++) {
    at(i, i - 2) = c; at(i, i - 1) = b; at(i, i) = a; at(i, i + 1) = b; at(i, i + 2) = c;
  }
  at(n - 2, 0) = c; at(n - 2, n - 4) = c; at(n - 2, n - 3) = b; at(n - 2, n - 2) = a; at(n - 2, n - 1) = b;
  at(n - 1, 0) = b; at(n - 1, 1) = c; at(n - 1, n - 3) = c; at(n - 1, n - 2) = b; at(n - 1, n - 1) = a;
  // The matrix is assembled on the host and sent in one copy. The copy does not enlarge its
  // target, so StS must already hold sz * sz elements.
  Helpers::ThrustCall([&] { thrust::copy(h.begin(), h.end(), StS.begin()); },
                      "thrust::system_error thrown in StackResampler::get_StS after call to copy with message: ");
} DRAVEL_CATCH("void DRAVEL::StackResampler::get_StS(unsigned int, double, thrust::device_vector<float> &) const")

void StackResampler::get_regular_W(unsigned int sz, thrust::device_vector<float>& W) const try
{
  // Needs at least 2 slices, since the first row writes to column 1. Both constructors call
  // get_StS first, which refuses anything below 4.
  const unsigned int n = sz;
  thrust::host_vector<float> h(size_t(n) * n, 0.0f);
  auto at = [&](unsigned int r, unsigned int col) -> float& { return h[r + size_t(col) * n]; };
  // Cubic B-spline values at the knots, the coefficient beyond each end folded onto the end one.
  const float five6 = 5.0f / 6.0f, one6 = 1.0f / 6.0f, two3 = 2.0f / 3.0f;
  // The end rows get 2/3 + 1/6 = 5/6 on the diagonal from the folding. Every row then sums to 1,
  // so equal coefficients give a constant column of the same value right up to the ends.
  at(0, 0) = five6; at(0, 1) = one6;
  for (unsigned int i = 1; i + 1 < n; i++) {
    at(i, i - 1) = one6; at(i, i) = two3; at(i, i + 1) = one6;
  }
  at(n - 1, n - 2) = one6; at(n - 1, n - 1) = five6;
  Helpers::ThrustCall([&] { thrust::copy(h.begin(), h.end(), W.begin()); },
                      "thrust::system_error thrown in StackResampler::get_regular_W after call to copy with message: ");
} DRAVEL_CATCH("void DRAVEL::StackResampler::get_regular_W(unsigned int, thrust::device_vector<float> &) const")

void StackResampler::make_mask(const CudaVolume& inmask, const CudaVolume& zcoord, bool sync, CudaVolume& omask) try
{
  // Cleared before the size test and the launch, so the mask is 0 wherever the kernel writes
  // nothing, and also when there are no columns.
  omask = 0.0f;
  const unsigned int xsz = inmask.Size(0), ysz = inmask.Size(1), zsz = inmask.Size(2);
  if (size_t(xsz) * ysz == 0) return;
  hipLaunchKernelGGL(DravelKernels::make_mask_from_stack, dim3(nblocks(size_t(xsz) * ysz, _threads_per_block_columns)),
                     dim3(_threads_per_block_columns), 0, 0, inmask.GetPtr(), zcoord.GetPtr(), xsz, ysz, zsz,
                     omask.GetPtr());
  sync_if(sync, "DravelKernels::make_mask_from_stack");
} DRAVEL_CATCH("void DRAVEL::StackResampler::make_mask(const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, bool, DRAVEL::CudaVolume &)")

void StackResampler::sort_zcoords(const CudaVolume& zcoord, bool sync, thrust::device_vector<float>& szcoord) const try
{
  const unsigned int xsz = zcoord.Size(0), ysz = zcoord.Size(1), zsz = zcoord.Size(2);
  const size_t ncol = size_t(xsz) * ysz;
  if (ncol == 0) return;
  // One flag per column, starting at 0. The kernel copies the positions into column order, with
  // the z values of a column next to each other, and marks the columns that are not in ascending
  // order.
  thrust::device_vector<unsigned int> ns_flags(ncol, 0u);
  hipLaunchKernelGGL(DravelKernels::TransferAndCheckSorting, dim3(nblocks(ncol, _threads_per_block_columns)),
                     dim3(_threads_per_block_columns), 0, 0, zcoord.GetPtr(), xsz, ysz, zsz, ptr(szcoord),
                     thrust::raw_pointer_cast(ns_flags.data()));
  sync_if(sync, "DravelKernels::TransferAndCheckSorting");
  // No second vector travels with the positions here, hence the null pointer; the version with
  // intensities passes theirs.
  sort_flagged_columns(ns_flags, zsz, sync, szcoord, nullptr);
} DRAVEL_CATCH("void DRAVEL::StackResampler::sort_zcoords(const DRAVEL::CudaVolume &, bool, thrust::device_vector<float> &) const")

void StackResampler::sort_zcoords_and_intensities(const CudaVolume& zcoord, const CudaVolume& data, bool sync,
                                                  thrust::device_vector<float>& szcoord,
                                                  thrust::device_vector<float>& sdata) const try
{
  const unsigned int xsz = zcoord.Size(0), ysz = zcoord.Size(1), zsz = zcoord.Size(2);
  const size_t ncol = size_t(xsz) * ysz;
  if (ncol == 0) return;
  thrust::device_vector<unsigned int> ns_flags(ncol, 0u);
  const dim3 grid(nblocks(ncol, _threads_per_block_columns)), block(_threads_per_block_columns);
  hipLaunchKernelGGL(DravelKernels::TransferAndCheckSorting, grid, block, 0, 0, zcoord.GetPtr(), xsz, ysz, zsz,
                     ptr(szcoord), thrust::raw_pointer_cast(ns_flags.data()));
  sync_if(sync, "DravelKernels::TransferAndCheckSorting");
  // Ordered by the stream: the flag download or the next launch waits for it.
  hipLaunchKernelGGL(DravelKernels::TransferVolumeToVectors, grid, block, 0, 0, data.GetPtr(), xsz, ysz, zsz,
                     ptr(sdata));
  // Both vectors are in the original slice order at this point. They are sorted in one call so
  // that each intensity stays with its position.
  sort_flagged_columns(ns_flags, zsz, sync, szcoord, ptr(sdata));
} DRAVEL_CATCH("void DRAVEL::StackResampler::sort_zcoords_and_intensities(const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, bool, thrust::device_vector<float> &, thrust::device_vector<float> &) const")

void StackResampler::sort_flagged_columns(const thrust::device_vector<unsigned int>& ns_flags, unsigned int zsz,
                                          bool sync, thrust::device_vector<float>& szcoord, float* vec2) const
{
  // The sum of the flags serves as the number of columns to sort, so a flag has to be exactly 0 or
  // 1. Flags 0 1 0 1 give 2, and the index list below becomes 1, 3.
  const unsigned int nnsort = Helpers::ThrustCall(
      [&] { return thrust::reduce(ns_flags.begin(), ns_flags.end(), 0u, Sum<unsigned int, unsigned int>()); },
      "thrust::system_error thrown in StackResampler::sort_zcoords after call to reduce with message: ");
  // A stack that is already in order costs no more than this sum: the flags are not downloaded and
  // no sort is launched.
  if (nnsort == 0) return;
  const thrust::host_vector<unsigned int> hflags = ns_flags;
  thrust::host_vector<unsigned int> hindx;
  hindx.reserve(nnsort);
  for (size_t c = 0; c < hflags.size(); c++)
    if (hflags[c]) hindx.push_back(static_cast<unsigned int>(c));
  const thrust::device_vector<unsigned int> indx = hindx;
  // The grid has one block more than the full ones: 5 columns give 1 block, 40 give 2 and 64 give
  // 3. Threads numbered nnsort or above have no entry in indx, which is why the count goes along
  // with the list.
  hipLaunchKernelGGL(DravelKernels::SortVectors, dim3(nnsort / 32 + 1), dim3(32), 0, 0,
                     thrust::raw_pointer_cast(indx.data()), nnsort, zsz, ptr(szcoord), vec2);
  sync_if(sync, "DravelKernels::SortVectors");
}

void StackResampler::linear_interpolate_columns(const thrust::device_vector<float>& zcoord,
                                                const thrust::device_vector<float>& val, unsigned int xsz,
                                                unsigned int ysz, unsigned int zsz, bool sync,
                                                thrust::device_vector<float>& ival) const try
{
  // Expects columns already sorted by z, with val in the same order. The kernel needs just the
  // number of columns, not their x and y, because the columns lie one after another.
  const size_t ncol = size_t(xsz) * ysz;
  if (ncol == 0) return;
  hipLaunchKernelGGL(DravelKernels::LinearInterpolate, dim3(nblocks(ncol, _threads_per_block_columns)),
                     dim3(_threads_per_block_columns), 0, 0, ptr(zcoord), ptr(val), zsz,
                     static_cast<unsigned int>(ncol), ptr(ival));
  sync_if(sync, "DravelKernels::LinearInterpolate");
} DRAVEL_CATCH("void DRAVEL::StackResampler::linear_interpolate_columns(const thrust::device_vector<float> &, const thrust::device_vector<float> &, unsigned int, unsigned int, unsigned int, bool, thrust::device_vector<float> &) const")

void StackResampler::transfer_interpolated_columns_to_volume(const thrust::device_vector<float>& zcols, bool sync,
                                                             CudaVolume& vol) try
{
  // Turns the column order, where neighbours in memory differ in z, back into the order of the
  // volume. The sizes come from vol, so zcols must have been made for the same grid.
  const unsigned int xsz = vol.Size(0), ysz = vol.Size(1), zsz = vol.Size(2);
  const size_t ncol = size_t(xsz) * ysz;
  if (ncol == 0) return;
  hipLaunchKernelGGL(DravelKernels::TransferColumnsToVolume, dim3(nblocks(ncol, _threads_per_block_columns)),
                     dim3(_threads_per_block_columns), 0, 0, ptr(zcols), xsz, ysz, zsz, vol.GetPtr());
  sync_if(sync, "DravelKernels::TransferColumnsToVolume");
} DRAVEL_CATCH("void DRAVEL::StackResampler::transfer_interpolated_columns_to_volume(const thrust::device_vector<float> &, bool, DRAVEL::CudaVolume &)")

void StackResampler::make_Wir_matrices(const CudaVolume& zcoord, unsigned int xzp, bool sync,
                                       thrust::device_vector<float>& Wir) const try
{
  const unsigned int xsz = zcoord.Size(0), ysz = zcoord.Size(1), zsz = zcoord.Size(2);
  // One block per column of plane xzp, each filling a zsz by zsz matrix: a row for every measured
  // slice, a column for every spline coefficient.
  hipLaunchKernelGGL(DravelMatrixKernels::Wir, dim3(xsz), dim3(_threads_per_block_Wir), 0, 0, zcoord.GetPtr(), xsz,
                     ysz, zsz, xsz, xzp, ptr(Wir));
  sync_if(sync, "DravelMatrixKernels::Wir");
} DRAVEL_CATCH("void DRAVEL::StackResampler::make_Wir_matrices(const DRAVEL::CudaVolume &, unsigned int, bool, thrust::device_vector<float> &) const")

void StackResampler::make_weight_vectors(const thrust::device_vector<float>& zcoord, unsigned int xsz,
                                         unsigned int zsz, unsigned int xzp, bool sync,
                                         thrust::device_vector<float>& weights) const try
{
  // One thread per element of the x-z plane. zcoord holds the whole volume, so xzp is needed to
  // find the plane: its first column is number xzp * xsz. The weights written cover this plane
  // alone.
  hipLaunchKernelGGL(DravelKernels::MakeWeights, dim3(nblocks(size_t(xsz) * zsz, _threads_per_block_columns)),
                     dim3(_threads_per_block_columns), 0, 0, ptr(zcoord), xsz, zsz, xzp, ptr(weights));
  sync_if(sync, "DravelKernels::MakeWeights");
} DRAVEL_CATCH("void DRAVEL::StackResampler::make_weight_vectors(const thrust::device_vector<float> &, unsigned int, unsigned int, unsigned int, bool, thrust::device_vector<float> &) const")

void StackResampler::make_diagw_p_vectors(const CudaVolume& pred, const thrust::device_vector<float>& wgts,
                                          unsigned int xzp, bool sync, thrust::device_vector<float>& wp) const try
{
  const unsigned int xsz = pred.Size(0), ysz = pred.Size(1), zsz = pred.Size(2);
  hipLaunchKernelGGL(DravelKernels::MakeDiagwpVecs, dim3(nblocks(size_t(xsz) * zsz, _threads_per_block_columns)),
                     dim3(_threads_per_block_columns), 0, 0, pred.GetPtr(), ptr(wgts), xsz, ysz, zsz, xzp, ptr(wp));
  sync_if(sync, "DravelKernels::MakeDiagwpVecs");
} DRAVEL_CATCH("void DRAVEL::StackResampler::make_diagw_p_vectors(const DRAVEL::CudaVolume &, const thrust::device_vector<float> &, unsigned int, bool, thrust::device_vector<float> &) const")

void StackResampler::make_diagw_W_matrices(const thrust::device_vector<float>& wgts,
                                           const thrust::device_vector<float>& W, unsigned int matsz,
                                           unsigned int nmat, bool sync,
                                           thrust::device_vector<float>& diagwW) const try
{
  // One W is shared by all nmat products while the weights differ per column, so the output holds
  // nmat separate matrices.
  hipLaunchKernelGGL(DravelMatrixKernels::DiagwA, dim3(nmat), dim3(_threads_per_block_columns), 0, 0, ptr(wgts),
                     ptr(W), matsz, matsz, nmat, ptr(diagwW));
  sync_if(sync, "DravelMatrixKernels::DiagwA");
} DRAVEL_CATCH("void DRAVEL::StackResampler::make_diagw_W_matrices(const thrust::device_vector<float> &, const thrust::device_vector<float> &, unsigned int, unsigned int, bool, thrust::device_vector<float> &) const")

void StackResampler::make_Wir_t_y_vectors(const CudaVolume& y, const thrust::device_vector<float>& Wir,
                                          unsigned int xzp, bool sync, thrust::device_vector<float>& Wirty) const try
{
  const unsigned int xsz = y.Size(0), ysz = y.Size(1), zsz = y.Size(2);
  hipLaunchKernelGGL(DravelMatrixKernels::Wirty, dim3(xsz), dim3(_threads_per_block_Wirty), 0, 0, y.GetPtr(),
                     ptr(Wir), xsz, ysz, zsz, xsz, xzp, ptr(Wirty));
  sync_if(sync, "DravelMatrixKernels::Wirty");
} DRAVEL_CATCH("void DRAVEL::StackResampler::make_Wir_t_y_vectors(const DRAVEL::CudaVolume &, const thrust::device_vector<float> &, unsigned int, bool, thrust::device_vector<float> &) const")

void StackResampler::make_dwWt_dwp_vectors(const thrust::device_vector<float>& dW,
                                           const thrust::device_vector<float>& dp, unsigned int matsz,
                                           unsigned int nmat, bool sync,
                                           thrust::device_vector<float>& dWtdp) const try
{
  // The two counts are equal because every column has its own matrix and its own vector; compare
  // make_y_hat_vectors, where one matrix serves all the vectors.
  hipLaunchKernelGGL(DravelMatrixKernels::Atb, dim3(nmat), dim3(_threads_per_block_columns), 0, 0, ptr(dW), ptr(dp),
                     matsz, matsz, nmat, nmat, ptr(dWtdp));
  sync_if(sync, "DravelMatrixKernels::Atb");
} DRAVEL_CATCH("void DRAVEL::StackResampler::make_dwWt_dwp_vectors(const thrust::device_vector<float> &, const thrust::device_vector<float> &, unsigned int, unsigned int, bool, thrust::device_vector<float> &) const")

void StackResampler::make_WtW_StS_matrices(const thrust::device_vector<float>& Wir, unsigned int mn,
                                           unsigned int nmat, const thrust::device_vector<float>& StS, bool sync,
                                           thrust::device_vector<float>& WtW) const try
{
  // StS already contains lambda, hence the 1.0f. The same StS is used for each of the nmat
  // products.
  hipLaunchKernelGGL(DravelMatrixKernels::KtK, dim3(nmat), _threads_per_block_WtW_StS, 0, 0, ptr(Wir), mn, mn, nmat,
                     ptr(StS), 1.0f, true, ptr(WtW));
  sync_if(sync, "KtK_Kernels::KtK");
} DRAVEL_CATCH("void DRAVEL::StackResampler::make_WtW_StS_matrices(const thrust::device_vector<float> &, unsigned int, unsigned int, const thrust::device_vector<float> &, bool, thrust::device_vector<float> &) const")

void StackResampler::solve_for_c_hat(const thrust::device_vector<float>& WtW, const thrust::device_vector<float>& Wty,
                                     unsigned int n, unsigned int nmat, bool sync,
                                     thrust::device_vector<float>& chat) const try
{
  thrust::device_vector<float> Qt(size_t(nmat) * n * n);
  thrust::device_vector<float> R(size_t(nmat) * n * n);
  // The third size is shared memory per block, room for two vectors of n floats: 512 bytes with 64
  // slices. It grows with the number of slices and has to follow any change in what the kernel
  // stores there.
  hipLaunchKernelGGL(DravelMatrixKernels::QR, dim3(nmat), dim3(_threads_per_block_QR), 2 * n * sizeof(float), 0,
                     ptr(WtW), n, n, nmat, ptr(Qt), ptr(R));
  sync_if(sync, "QR_Kernels::QR");
  // With the matrix split into Q and R, the system becomes R c = Q'b, which is solved from the
  // last row upwards. Working on Qt and R must wait for the factorisation; the launch order on the
  // stream ensures that.
  hipLaunchKernelGGL(DravelMatrixKernels::Solve, dim3(nmat), dim3(_threads_per_block_Solve), 0, 0, ptr(Qt), ptr(R),
                     ptr(Wty), n, n, nmat, ptr(chat));
  sync_if(sync, "QR_Kernels::Solve");
} DRAVEL_CATCH("void DRAVEL::StackResampler::solve_for_c_hat(const thrust::device_vector<float> &, const thrust::device_vector<float> &, unsigned int, unsigned int, bool, thrust::device_vector<float> &) const")

void StackResampler::make_y_hat_vectors(const thrust::device_vector<float>& W, const thrust::device_vector<float>& chat,
                                        unsigned int mn, unsigned int nvec, bool sync,
                                        thrust::device_vector<float>& yhat) const try
{
  // The 1u says that there is a single W for all nvec coefficient vectors. The output is the
  // fitted spline read off at the regular planes.
  hipLaunchKernelGGL(DravelMatrixKernels::Ab, dim3(nvec), dim3(_threads_per_block_yhat), 0, 0, ptr(W), ptr(chat), mn,
                     mn, 1u, nvec, ptr(yhat));
  sync_if(sync, "DravelMatrixKernels::Ab");
} DRAVEL_CATCH("void DRAVEL::StackResampler::make_y_hat_vectors(const thrust::device_vector<float> &, const thrust::device_vector<float> &, unsigned int, unsigned int, bool, thrust::device_vector<float> &) const")

void StackResampler::transfer_y_hat_to_volume(const thrust::device_vector<float>& yhat, unsigned int xzp, bool sync,
                                              CudaVolume& ovol) const try
{
  const unsigned int xsz = ovol.Size(0), ysz = ovol.Size(1), zsz = ovol.Size(2);
  // The grid is sized by x alone, one thread per column of the plane, so a thread has a whole
  // column of z values to store. Other planes of ovol keep what they had.
  hipLaunchKernelGGL(DravelKernels::transfer_y_hat_to_volume, dim3(nblocks(xsz, _threads_per_block_transfer)),
                     dim3(_threads_per_block_transfer), 0, 0, ptr(yhat), xsz, ysz, zsz, xzp, ovol.GetPtr());
  sync_if(sync, "DravelMatrixKernels::transfer_y_hat_to_volume");
} DRAVEL_CATCH("void DRAVEL::StackResampler::transfer_y_hat_to_volume(const thrust::device_vector<float> &, unsigned int, bool, DRAVEL::CudaVolume &) const")

void StackResampler::write_matrix(const thrust::device_vector<float>& mats, unsigned int offs, unsigned int m,
                                  unsigned int n, const std::string& fname) const try
{
  thrust::host_vector<float> h(size_t(m) * n);
  // offs counts floats, not matrices, and the range offs to offs + m * n must lie inside mats.
  // Vectors are written through the same method as m by 1 matrices.
  thrust::copy(mats.begin() + offs, mats.begin() + offs + size_t(m) * n, h.begin());
  NEWMAT::Matrix M(static_cast<int>(m), static_cast<int>(n));
  // The device data are column-major from 0, while NEWMAT counts from 1, hence the added ones.
  for (unsigned int i = 0; i < m; i++)
    for (unsigned int j = 0; j < n; j++) M(int(i) + 1, int(j) + 1) = h[i + size_t(j) * m];
  ORVIK::write_ascii_matrix(fname + ".txt", M);
} DRAVEL_CATCH("void DRAVEL::StackResampler::write_matrix(const thrust::device_vector<float> &, unsigned int, unsigned int, unsigned int, const std::string &) const")

void StackResampler::write_debug_info_for_pred_resampling(
  unsigned int x, unsigned int y, const std::string& bfname, const CudaVolume& z, const CudaVolume& g,
  const CudaVolume& p, const thrust::device_vector<float>& sz, const thrust::device_vector<float>& W,
  const thrust::device_vector<float>& Wir, const thrust::device_vector<float>& w,
  const thrust::device_vector<float>& wp, const thrust::device_vector<float>& wW,
  const thrust::device_vector<float>& Wirtg, const thrust::device_vector<float>& wWtwp,
  const thrust::device_vector<float>& WirtWir, const thrust::device_vector<float>& wWtwW,
  const thrust::device_vector<float>& sum_vec, const thrust::device_vector<float>& sum_mat,
  const thrust::device_vector<float>& c_hat, const thrust::device_vector<float>& y_hat) const try
{
  // Dumps what the joint fit holds for one column (x, y). Apart from sz and W, the vectors hold
  // just the plane being processed, so this has to be called inside the loop, with y equal to the
  // current j.
  const unsigned int xs = z.Size(0), zs = z.Size(2);
  auto column = [&](const CudaVolume& v, const char* suffix) {
    const PELVAR::volume<float> h = v.GetVolume();
    NEWMAT::ColumnVector c(static_cast<int>(zs));
    for (unsigned int k = 0; k < zs; k++) c(static_cast<int>(k) + 1) = h(x, y, k);
    ORVIK::write_ascii_matrix(bfname + suffix, c);
  };
  column(z, "_z");
  column(g, "_g");
  column(p, "_p");
  // The sorted positions are the one vector here that spans the volume, so y enters the offset.
  // With 10 columns per plane, 5 slices, x = 3 and y = 2, it is (2 * 10 + 3) * 5 = 115.
  write_matrix(sz, (y * xs + x) * zs, zs, 1, bfname + "_sz");
  write_matrix(W, 0, zs, zs, bfname + "_W");
  // Offsets within one plane: with the same numbers, vectors start at 3 * 5 = 15 and matrices at 3
  // * 25 = 75.
  const unsigned int vo = x * zs, mo = x * zs * zs;
  write_matrix(Wir, mo, zs, zs, bfname + "_Wir");
  write_matrix(w, vo, zs, 1, bfname + "_wgt");
  write_matrix(wp, vo, zs, 1, bfname + "_wp");
  write_matrix(wW, mo, zs, zs, bfname + "_wW");
  write_matrix(Wirtg, vo, zs, 1, bfname + "_Wirtg");
  write_matrix(wWtwp, vo, zs, 1, bfname + "_wWtwp");
  write_matrix(WirtWir, mo, zs, zs, bfname + "_WirtWir");
  write_matrix(wWtwW, mo, zs, zs, bfname + "_wWtwW");
  write_matrix(sum_vec, vo, zs, 1, bfname + "_sum_vec");
  write_matrix(sum_mat, mo, zs, zs, bfname + "_sum_mat");
  write_matrix(c_hat, vo, zs, 1, bfname + "_c_hat");
  write_matrix(y_hat, vo, zs, 1, bfname + "_y_hat");
} DRAVEL_CATCH("void DRAVEL::StackResampler::write_debug_info_for_pred_resampling(unsigned int, unsigned int, const std::string &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, const DRAVEL::CudaVolume &, const thrust::device_vector<float> &, const thrust::device_vector<float> &, const thrust::device_vector<float> &, const thrust::device_vector<float> &, const thrust::device_vector<float> &, const thrust::device_vector<float> &, const thrust::device_vector<float> &, const thrust::device_vector<float> &, const thrust::device_vector<float> &, const thrust::device_vector<float> &, const thrust::device_vector<float> &, const thrust::device_vector<float> &, const thrust::device_vector<float> &, const thrust::device_vector<float> &) const")

void StackResampler::write_matrices(const thrust::device_vector<float>& mats, unsigned int nmat, unsigned int m,
                                    unsigned int n, const std::string& basefname) const try
{
  for (unsigned int f = 0; f < nmat; f++) {
    char suffix[16];
    // Padded to three digits so that file names sort in order, as in _007. Larger numbers simply
    // get longer, and the buffer has room for any 32-bit value.
    std::snprintf(suffix, sizeof(suffix), "_%03u", f);
    write_matrix(mats, f * m * n, m, n, basefname + suffix);
  }
} DRAVEL_CATCH("void DRAVEL::StackResampler::write_matrices(const thrust::device_vector<float> &, unsigned int, unsigned int, unsigned int, const std::string &) const")

void StackResampler::insert_weights(const thrust::device_vector<float>& wvec, unsigned int j, bool sync,
                                    CudaVolume& wvol) const try
{
  const unsigned int xsz = wvol.Size(0), ysz = wvol.Size(1), zsz = wvol.Size(2);
  // Stores the weights of plane j, as made by make_weight_vectors, in the same plane of a volume,
  // so that they can be viewed as an image.
  hipLaunchKernelGGL(DravelKernels::InsertWeights, dim3(nblocks(size_t(xsz) * zsz, _threads_per_block_columns)),
                     dim3(_threads_per_block_columns), 0, 0, ptr(wvec), j, xsz, ysz, zsz, wvol.GetPtr());
  sync_if(sync, "DravelKernels::InsertWeights");
} DRAVEL_CATCH("void DRAVEL::StackResampler::insert_weights(const thrust::device_vector<float> &, unsigned int, bool, DRAVEL::CudaVolume &) const")

} // namespace DRAVEL
