// Kernels of the slice-stack resampler (see DravelKernels_stack.h).
#include "cuda/DravelKernels_stack.h"

#include <cmath>

namespace DravelKernels {

namespace {
// Flattens block and thread index along x only, so a launch has to be one-dimensional. Blocks can
// run past the last work item, which is why the kernels below test this value against their count
// before touching memory.
__device__ inline unsigned int thread_id() { return blockIdx.x * blockDim.x + threadIdx.x; }
__device__ inline double dmin(double a, double b) { return a < b ? a : b; }
__device__ inline float fmax2(float a, float b) { return a > b ? a : b; }
__device__ inline float fmin2(float a, float b) { return a < b ? a : b; }
} // namespace

// Gathers each (x, y) column into zsz consecutive floats and compares neighbours on the way. A
// flag is only ever raised, never cleared, so flags must hold zeros beforehand for a 0 to mean
// ascending order. Equal neighbours do not raise it.
__global__ void TransferAndCheckSorting(const float* origz, unsigned int xsz, unsigned int ysz, unsigned int zsz,
                                        float* sortz, unsigned int* flags)
{
  const unsigned int offs = thread_id();
  if (offs >= xsz * ysz) return;
  const size_t plane = size_t(xsz) * ysz;
  float* col = sortz + size_t(offs) * zsz;
  for (unsigned int k = 0; k < zsz; k++) {
    col[k] = origz[offs + k * plane];
    if (k > 0 && col[k - 1] > col[k]) flags[offs] = 1;
  }
}

// The same reordering without the order test. With a 4 x 3 x 5 volume, voxel (1, 2, 3) has offs 9,
// is read at 9 + 3 * 12 = 45 and lands at 9 * 5 + 3 = 48.
__global__ void TransferVolumeToVectors(const float* orig, unsigned int xsz, unsigned int ysz, unsigned int zsz,
                                        float* trgt)
{
  const unsigned int offs = thread_id();
  if (offs >= xsz * ysz) return;
  const size_t plane = size_t(xsz) * ysz;
  for (unsigned int k = 0; k < zsz; k++) trgt[size_t(offs) * zsz + k] = orig[offs + k * plane];
}

// Bubble sort, in place and ascending, of the columns listed in indx; vec2 may be null, otherwise
// its values follow their keys. A column must be listed once only, since two threads would
// otherwise swap the same elements at the same time.
__global__ void SortVectors(const unsigned int* indx, unsigned int nindx, unsigned int zsz, float* key, float* vec2)
{
  const unsigned int t = thread_id();
  if (t >= nindx) return;
  float* k = key + size_t(indx[t]) * zsz;
  float* v = vec2 ? vec2 + size_t(indx[t]) * zsz : nullptr;
  unsigned int n = zsz;
  for (unsigned int pass = 0; pass < zsz; pass++) {
    bool sorted = true;
    for (unsigned int j = 1; j < n; j++) {
      // The strict comparison leaves equal keys in their original order, and also guarantees that
      // a pass without swaps is reached.
      if (k[j - 1] > k[j]) {
        const float tk = k[j - 1];
        k[j - 1] = k[j];
        k[j] = tk;
        sorted = false;
        if (v) {
          const float tv = v[j - 1];
          v[j - 1] = v[j];
          v[j] = tv;
        }
      }
    }
    // The pass has carried its largest key to position n - 1, so the next one can stop earlier.
    // Keys 3, 1, 2 become 1, 2, 3 in the first pass; the second swaps nothing and ends the loop.
    n--;
    if (sorted) break;
  }
}

__global__ void LinearInterpolate(const float* zcoord, const float* val, unsigned int zsz, unsigned int ncol,
                                  float* ival)
{
  const unsigned int c = thread_id();
  if (c >= ncol || zsz == 0) return;
  const float* zp = zcoord + size_t(c) * zsz;
  const float* vp = val + size_t(c) * zsz;
  float* ivp = ival + size_t(c) * zsz;
  // j is the first sample above plane i; the samples before it are not above any
  // later plane either (NaN never is), so each search goes on from the last one.
  unsigned int j = 0;
  for (unsigned int i = 0; i < zsz; i++) {
    const float fi = float(i);
    while (j < zsz && !(zp[j] > fi)) j++;
    if (j == 0) ivp[i] = (double(zp[0]) < 0.5) ? vp[0] : 0.0f;  // only plane 0 can be that close
    else if (j == zsz) ivp[i] = (double(zp[zsz - 1]) > double(zsz) - 1.5) ? vp[zsz - 1] : 0.0f;  // only the top plane
    else ivp[i] = vp[j - 1] + (fi - zp[j - 1]) * (vp[j] - vp[j - 1]) / (zp[j] - zp[j - 1]);
  }
}

// Inverse of TransferVolumeToVectors: the consecutive values of a column go back to positions one
// plane apart.
__global__ void TransferColumnsToVolume(const float* zcols, unsigned int xsz, unsigned int ysz, unsigned int zsz,
                                        float* vol)
{
  const unsigned int offs = thread_id();
  if (offs >= xsz * ysz) return;
  const size_t plane = size_t(xsz) * ysz;
  for (unsigned int k = 0; k < zsz; k++) vol[offs + k * plane] = zcols[size_t(offs) * zsz + k];
}

// Looks up the input mask at the plane each voxel's position falls on. It writes only ones, so
// omask must be initialised by the caller and keeps whatever it held elsewhere. Unlike in
// LinearInterpolate, zcoord is in volume order here.
__global__ void make_mask_from_stack(const float* inmask, const float* zcoord, unsigned int xsz, unsigned int ysz,
                                     unsigned int zsz, float* omask)
{
  const unsigned int offs = thread_id();
  if (offs >= xsz * ysz) return;
  const size_t plane = size_t(xsz) * ysz;
  for (unsigned int k = 0; k < zsz; k++) {
    // Rounded to the nearest plane; tested before the int conversion so that NaN
    // and huge positions never qualify.
    const double zr = double(zcoord[offs + k * plane]) + 0.5;
    // The upper bound keeps iz inside the column: with zsz = 10, position 9.4 gives 9.9 and plane
    // 9, while 9.5 gives 10.0 and is skipped.
    if (!(zr > -1.0 && zr < double(zsz))) continue;
    const unsigned int iz = unsigned(int(zr));
    if (inmask[offs + iz * plane] > 0.0f) omask[offs + k * plane] = 1.0f;
  }
}

// Weights for the xz slab at row j, one thread per (i, k), growing with the distance from plane k
// to its neighbouring samples. The positions must ascend within each column; the result is indexed
// by column within the slab.
__global__ void MakeWeights(const float* zcoord, unsigned int xsz, unsigned int zsz, unsigned int j, float* weight)
{
  const unsigned int id = thread_id();
  if (id >= xsz * zsz) return;
  const unsigned int i = id / zsz, k = id % zsz;
  const float* zp = zcoord + (size_t(j) * xsz + i) * zsz;
  const float fk = float(k);
  unsigned int ii = 0;
  while (ii < zsz && !(zp[ii] > fk)) ii++;
  float wt;
  // Below the first sample, or above the last, the weight is the distance to that sample, capped
  // at 1.
  if (ii == 0) wt = float(dmin(zp[0] - fk, 1.0));
  else if (ii == zsz) wt = float(dmin(fk - zp[zsz - 1], 1.0));
  else {
    const float dp = zp[ii] - zp[ii - 1];
    const float lo = fk - zp[ii - 1], hi = zp[ii] - fk;
    // Samples less than one plane apart give 0. For samples at 2.2 and 3.6 and plane 3, the
    // distances 0.8 and 0.6 are both under 1, so wt = 1.4 - 1 = 0.4. This plateau joins the last
    // branch smoothly: where one distance reaches 1, the other is dp - 1.
    if (double(dp) < 1.0) wt = 0.0f;
    else if (double(dp) < 2.0 && double(fmax2(lo, hi)) < 1.0) wt = dp - 1.0f;
    else wt = float(dmin(fmin2(lo, hi), 1.0));
  }
  // The root is what gets stored, so squaring a weight gives back wt: 0.4 is stored as about
  // 0.632.
  if (double(wt) > 1e-12) wt = std::sqrt(wt);
  weight[size_t(i) * zsz + k] = wt;
}

// Multiplies row j of the prediction by the slab weights, element by element. pred is in volume
// order, whereas wgts and the result share the column order of MakeWeights.
__global__ void MakeDiagwpVecs(const float* pred, const float* wgts, unsigned int xsz, unsigned int ysz,
                               unsigned int zsz, unsigned int j, float* diagwp)
{
  const unsigned int id = thread_id();
  if (id >= xsz * zsz) return;
  const unsigned int i = id / zsz, k = id % zsz;
  diagwp[size_t(i) * zsz + k] = pred[size_t(k) * xsz * ysz + size_t(j) * xsz + i] * wgts[size_t(i) * zsz + k];
}

// Writes one slab of columns into row y of the volume, one thread per x. There is no test on y, so
// the caller must keep it below ysz.
__global__ void transfer_y_hat_to_volume(const float* yhat, unsigned int xsz, unsigned int ysz, unsigned int zsz,
                                         unsigned int y, float* vol)
{
  const unsigned int x = thread_id();
  if (x >= xsz) return;
  for (unsigned int k = 0; k < zsz; k++) vol[size_t(y) * xsz + x + size_t(k) * xsz * ysz] = yhat[size_t(x) * zsz + k];
}

// The same placement as transfer_y_hat_to_volume, but with one thread per slab element and a row
// outside the volume ignored. For a 4 x 3 x 5 volume, id 13 is i = 2, k = 3, and with j = 1 it
// goes to 36 + 4 + 2 = 42.
__global__ void InsertWeights(const float* wvec, unsigned int j, unsigned int xsz, unsigned int ysz,
                              unsigned int zsz, float* wvol)
{
  const unsigned int id = thread_id();
  if (id >= xsz * zsz || j >= ysz) return;
  const unsigned int i = id / zsz, k = id % zsz;
  wvol[size_t(k) * xsz * ysz + size_t(j) * xsz + i] = wvec[size_t(i) * zsz + k];
}

#ifndef __HIPCC__
// ---- block forms of the stand-in ------------------------------------------------------
// The column kernels walk their columns plane by plane, each thread within the plane
// after the other, so that the plane-order side of every copy is read or written in
// runs rather than one voxel per plane per thread. Every column is still handled in
// its own k order and columns share no output, so the results are the same.

namespace {

// The block's columns [first, end) of ncol.
void block_columns(size_t ncol, size_t& first, size_t& end)
{
  first = size_t(blockIdx.x) * blockDim.x;
  // Cuts the last block short: 100 columns in blocks of 64 give [64, 100) for block 1. A block
  // wholly beyond ncol gets end < first, so the callers' loops do nothing.
  end = first + blockDim.x < ncol ? first + blockDim.x : ncol;
}

} // namespace

void TransferVolumeToVectors_block(const float* orig, unsigned int xsz, unsigned int ysz, unsigned int zsz,
                                   float* trgt)
{
  const size_t plane = size_t(xsz) * ysz;
  size_t first, end;
  // The product is taken in unsigned int, as in the per-thread bound, so both forms cover the same
  // columns.
  block_columns(size_t(unsigned(xsz * ysz)), first, end);
  for (unsigned int k = 0; k < zsz; k++)
    for (size_t offs = first; offs < end; offs++) trgt[offs * zsz + k] = orig[offs + k * plane];
}

void TransferColumnsToVolume_block(const float* zcols, unsigned int xsz, unsigned int ysz, unsigned int zsz,
                                   float* vol)
{
  const size_t plane = size_t(xsz) * ysz;
  size_t first, end;
  block_columns(size_t(unsigned(xsz * ysz)), first, end);
  for (unsigned int k = 0; k < zsz; k++)
    for (size_t offs = first; offs < end; offs++) vol[offs + k * plane] = zcols[offs * zsz + k];
}

void make_mask_from_stack_block(const float* inmask, const float* zcoord, unsigned int xsz, unsigned int ysz,
                                unsigned int zsz, float* omask)
{
  const size_t plane = size_t(xsz) * ysz;
  size_t first, end;
  block_columns(size_t(unsigned(xsz * ysz)), first, end);
  for (unsigned int k = 0; k < zsz; k++)
    for (size_t offs = first; offs < end; offs++) {
      const double zr = double(zcoord[offs + k * plane]) + 0.5;
      // Skips this one column at plane k; the columns after it are still visited.
      if (!(zr > -1.0 && zr < double(zsz))) continue;
      const unsigned int iz = unsigned(int(zr));
      if (inmask[offs + iz * plane] > 0.0f) omask[offs + k * plane] = 1.0f;
    }
}
#endif

} // namespace DravelKernels
