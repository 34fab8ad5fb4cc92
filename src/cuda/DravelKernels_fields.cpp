// EC-field polynomials and the inversions of displacement fields along a line.
#include "cuda/DravelKernels_fields.h"

namespace DravelKernels {

namespace {

__device__ inline void voxel_indices(int id, int xsz, int ysz, int& i, int& j, int& k)
{
  // Two divisions, not four: (id / xsz) / ysz == id / (xsz * ysz) for id >= 0.
  const int row = id / xsz;
  i = id - row * xsz;
  k = row / ysz;
  j = row - k * ysz;
}

// mm from the grid centre, formed in double and rounded once.
__device__ inline float centred_mm(float vxs, int i, int sz)
{
  return static_cast<float>(static_cast<double>(vxs) * (i - (sz - 1) / 2.0));
}

// The inverse at target t from the interval [ub-1, ub] of a line with displacements
// d0 = d(ub-1), d1 = d(ub): linear interpolation of the forward map u + d(u).
__device__ inline float bracket_inverse(int ub, int t, float d0, float d1)
{
  const float num = static_cast<float>(t - (ub - 1)) - d0;
  const double den = static_cast<double>(d1 - d0) + 1.0;
  return static_cast<float>(static_cast<double>(ub - 1 - t) + static_cast<double>(num) / den);
}

// One line of L samples, sample u at base + u*step. First overload of the x/y kernels.
// The walk to the first sample u with u + d(u) not below t gives the same u whether
// it starts at 0 or at the walk's result for a smaller target of the line (every
// sample passed for that target is below it, so below t too): walked carries it from
// target to target, which a thread takes in increasing order.
__device__ inline void invert_line_target(const float* dfield, const float* inmask, int base, int step, int L, int t,
                                          float& idf, float& om, int& walked)
{
  int ub = walked;
  while (ub < L && dfield[base + ub * step] + static_cast<float>(ub) < static_cast<float>(t)) ub++;
  walked = ub;
  if (ub > 0 && ub < L && inmask[base + ub * step] != 0.0f && inmask[base + (ub - 1) * step] != 0.0f) {
    idf = bracket_inverse(ub, t, dfield[base + (ub - 1) * step], dfield[base + ub * step]);
    om = 1.0f;
  }
  else {
    idf = 0.0f;
    om = 0.0f;
  }
}

// Second overload: start from the previous inverse prev at the output and keep it
// unless the start interval (or one next to it, extrapolated) brackets the target.
// walked: as in invert_line_target, the last walk's result for a smaller target.
__device__ inline float reinvert_line_target(const float* dfield, int base, int step, int L, int t, float prev,
                                             int& walked)
{
  const auto d = [&](int u) { return dfield[base + u * step]; };
  int ub = 0;
  bool walk = prev == 0.0f;
  float start = 0.0f;
  if (!walk) {
    start = prev + static_cast<float>(t) + 1.0f;
    // A NaN or a start beyond the int range has no sample to start from.
    walk = !(start > -2147483648.0f && start < 2147483648.0f);
  }
  if (walk) {
    ub = walked;
    while (ub < L && d(ub) + static_cast<float>(ub) < static_cast<float>(t)) ub++;
    walked = ub;
  }
  else {
    ub = static_cast<int>(start);
  }
  if (ub < 1 || ub > L - 1) return prev;
  const float ft = static_cast<float>(t);
  const float fub = static_cast<float>(ub);
  const float p = d(ub) + fub;
  const float pm1 = (d(ub - 1) + fub) - 1.0f;
  if (p > ft && pm1 < ft) return bracket_inverse(ub, t, d(ub - 1), d(ub));
  const bool below = ub > 1 && pm1 > ft && (d(ub - 2) + fub) - 2.0f < ft;
  const bool above = ub < L - 1 && (d(ub + 1) + fub) + 1.0f > ft && p < ft;
  if ((below || above) && p > pm1) return bracket_inverse(ub, t, d(ub - 1), d(ub));
  return prev;
}

} // namespace

__global__ void linear_ec_field(float* ec_field, int xsz, int ysz, int zsz, float xvxs, float yvxs, float zvxs,
                                const float* ep, int npar, int max_id)
{
  (void)npar;
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  int i, j, k;
  voxel_indices(id, xsz, ysz, i, j, k);
  const float cx = ep[0] * xvxs, cy = ep[1] * yvxs, cz = ep[2] * zvxs;
  const double sum = static_cast<double>(cx) * (i - (xsz - 1) / 2.0) + static_cast<double>(cy) * (j - (ysz - 1) / 2.0) +
                     static_cast<double>(cz) * (k - (zsz - 1) / 2.0) + static_cast<double>(ep[3]);
  ec_field[id] = static_cast<float>(sum);
}

__global__ void quadratic_ec_field(float* ec_field, int xsz, int ysz, int zsz, float xvxs, float yvxs, float zvxs,
                                   const float* ep, int npar, int max_id)
{
  (void)npar;
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  int i, j, k;
  voxel_indices(id, xsz, ysz, i, j, k);
  const float x = centred_mm(xvxs, i, xsz), y = centred_mm(yvxs, j, ysz), z = centred_mm(zvxs, k, zsz);
  ec_field[id] = ep[0] * x + ep[1] * y + ep[2] * z + (ep[3] * x) * x + (ep[4] * y) * y + (ep[5] * z) * z +
                 (ep[6] * x) * y + (ep[7] * x) * z + (ep[8] * y) * z + ep[9];
}

__global__ void cubic_ec_field(float* ec_field, int xsz, int ysz, int zsz, float xvxs, float yvxs, float zvxs,
                               const float* ep, int npar, int max_id)
{
  (void)npar;
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  int i, j, k;
  voxel_indices(id, xsz, ysz, i, j, k);
  const float x = centred_mm(xvxs, i, xsz), y = centred_mm(yvxs, j, ysz), z = centred_mm(zvxs, k, zsz);
  const float xx = x * x, yy = y * y, zz = z * z;
  ec_field[id] = ep[19] + ep[0] * x + ep[1] * y + ep[2] * z + ep[3] * xx + ep[4] * yy + ep[5] * zz + (ep[6] * x) * y +
                 (ep[7] * x) * z + (ep[8] * y) * z;
  ec_field[id] += (ep[9] * xx) * x + (ep[10] * yy) * y + (ep[11] * zz) * z + (ep[12] * xx) * y + (ep[13] * xx) * z +
                  ((ep[14] * x) * y) * z + (ep[15] * x) * yy + (ep[16] * yy) * z + (ep[17] * x) * zz +
                  (ep[18] * y) * zz;
}

__global__ void weighted_mean_ec_field(float* cur_field, float* prev_field, int xsz, int ysz, int zsz,
                                       int* mb_groups, float* cur_wgt, float* prev_wgt, int max_id)
{
  (void)zsz;
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  const int g = mb_groups[id / (xsz * ysz)];
  cur_field[id] = cur_wgt[g] * cur_field[id] + prev_wgt[g] * prev_field[id];
}

namespace {

// The inverse of the line of nsteps samples from startpos, stepsize apart.
__device__ inline void invert_line(const float* dfield, const float* inmask, int startpos, int stepsize, int nsteps,
                                   float* idfield, float* omask)
{
  if (nsteps < 1) return;
  const float marker = 3.4028235e38f;
  const auto at = [&](int u) { return startpos + u * stepsize; };
  int oi = 0;
  for (int t = 0; t < nsteps; t++) {
    int ii = oi;
    while (ii < nsteps && dfield[at(ii)] + static_cast<float>(ii) < static_cast<float>(t)) ii++;
    if (ii > 0 && ii < nsteps) {
      const float num = static_cast<float>((t + 1) - ii) - dfield[at(ii - 1)];
      const double den = (static_cast<double>(dfield[at(ii)]) + 1.0) - static_cast<double>(dfield[at(ii - 1)]);
      idfield[at(t)] = static_cast<float>(static_cast<double>(ii - 1 - t) + static_cast<double>(num) / den);
      omask[at(t)] = inmask[at(ii - 1)] != 0.0f ? 1.0f : 0.0f;
    }
    else {
      idfield[at(t)] = marker;
      omask[at(t)] = 0.0f;
    }
    oi = ii - 1 > 0 ? ii - 1 : 0;
  }
  // Targets outside the bracketed range take the nearest inverse of the line.
  int i = 0;
  while (i < nsteps - 1 && idfield[at(i)] == marker) i++;
  for (; i > 0; i--) idfield[at(i - 1)] = idfield[at(i)];
  i = nsteps - 1;
  while (i > 0 && idfield[at(i)] == marker) i--;
  for (; i < nsteps - 1; i++) idfield[at(i + 1)] = idfield[at(i)];
}

} // namespace

__global__ void invert_displacement_field(const float* dfield, const float* inmask, unsigned int xsize,
                                          unsigned int ysize, unsigned int zsize, unsigned int dir, float* idfield,
                                          float* omask, int max_id)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  const int xs = static_cast<int>(xsize), ys = static_cast<int>(ysize), zs = static_cast<int>(zsize);
  if (dir == 0) invert_line(dfield, inmask, id * xs, 1, xs, idfield, omask);
  else if (dir == 1) invert_line(dfield, inmask, (id / xs) * xs * ys + id % xs, xs, ys, idfield, omask);
  else invert_line(dfield, inmask, id, xs * ys, zs, idfield, omask);
}

__global__ void invert_displacement_field_in_slices(const float* dfield, const float* inmask, unsigned int xsize,
                                                    unsigned int ysize, unsigned int dir, const int* zlist,
                                                    float* idfield, float* omask, int max_id)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  const int xs = static_cast<int>(xsize), ys = static_cast<int>(ysize);
  const int per_slice = dir == 0 ? ys : xs;
  const int k = zlist[id / per_slice], l = id % per_slice;
  if (dir == 0) invert_line(dfield, inmask, (k * ys + l) * xs, 1, xs, idfield, omask);
  else invert_line(dfield, inmask, k * xs * ys + l, xs, ys, idfield, omask);
}

__global__ void voxel_field_in_slices(const float* own, const float* prev, const float* susc, int nxy,
                                      const int* zlist, const int* mb_groups, const float* cur_wgt,
                                      const float* prev_wgt, int mix, float scale, float* dfield, int max_id)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  const int k = zlist[id / nxy], v = k * nxy + id % nxy;
  float t = own[v];
  if (mix) {
    const int g = mb_groups[k];
    t = cur_wgt[g] * own[v] + prev_wgt[g] * prev[v];
  }
  if (susc) t = t + susc[v];
  dfield[v] = t * scale;
}

__global__ void scale_in_slices(const float* in, float scale, int nxy, const int* zlist, float* out, int max_id)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  const int v = zlist[id / nxy] * nxy + id % nxy;
  out[v] = in[v] * scale;
}

__global__ void invert_displacement_field_x(const float* dfield, const float* inmask, unsigned int xsz,
                                            unsigned int ysz, float* idfield, float* omask, int max_id)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  const int xs = static_cast<int>(xsz), ys = static_cast<int>(ysz);
  const int i = id % xs, kpos = (id / xs) * xs * ys;
  for (int j = 0; j < ys; j++) {
    const int spos = kpos + j * xs;
    int walked = 0;  // one target per line here
    invert_line_target(dfield, inmask, spos, 1, xs, i, idfield[spos + i], omask[spos + i], walked);
  }
}

__global__ void invert_displacement_field_x(const float* dfield, const float* inmask, const float* inidfield,
                                            unsigned int xsz, unsigned int ysz, float* idfield, int max_id)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  const int xs = static_cast<int>(xsz), ys = static_cast<int>(ysz);
  const int i = id % xs, kpos = (id / xs) * xs * ys;
  for (int j = 0; j < ys; j++) {
    const int spos = kpos + j * xs;
    const int o = spos + i;
    int walked = 0;  // one target per line here
    idfield[o] = inmask[o] == 0.0f ? 0.0f : reinvert_line_target(dfield, spos, 1, xs, i, inidfield[o], walked);
  }
}

__global__ void invert_displacement_field_y(const float* dfield, const float* inmask, unsigned int xsz,
                                            unsigned int ysz, float* idfield, float* omask, int max_id)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  const int xs = static_cast<int>(xsz), ys = static_cast<int>(ysz);
  const int i = id % xs, base = (id / xs) * xs * ys + i;
  int walked = 0;  // the targets of this line, in increasing order
  for (int j = 0; j < ys; j++) {
    const int o = base + j * xs;
    invert_line_target(dfield, inmask, base, xs, ys, j, idfield[o], omask[o], walked);
  }
}

__global__ void invert_displacement_field_y(const float* dfield, const float* inmask, const float* inidfield,
                                            unsigned int xsz, unsigned int ysz, float* idfield, int max_id)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  const int xs = static_cast<int>(xsz), ys = static_cast<int>(ysz);
  const int i = id % xs, base = (id / xs) * xs * ys + i;
  int walked = 0;  // the targets of this line, in increasing order
  for (int j = 0; j < ys; j++) {
    const int o = base + j * xs;
    idfield[o] = inmask[o] == 0.0f ? 0.0f : reinvert_line_target(dfield, base, xs, ys, j, inidfield[o], walked);
  }
}

namespace {

// The prefilter of the line of n coefficients from l, step apart.
__device__ inline void prefilter_line(double* l, int n, int step)
{
  if (n < 2) return;
  const double z = sqrt(3.0) - 2.0;
  // Terms of the start sum until z^k falls below 1e-8.
  int nt = static_cast<int>(static_cast<unsigned int>(log(1e-8) / log(fabs(z)) + 1.5));
  if (nt > n) nt = n;
  double zi = z;
  for (int i = 1; i < nt; i++, zi *= z) l[0] += zi * l[i * step];
  const double lv = l[(n - 1) * step];
  for (int i = 1; i < n; i++) l[i * step] += z * l[(i - 1) * step];
  l[(n - 1) * step] = -z / (1.0 - z * z) * (2.0 * l[(n - 1) * step] - lv);
  for (int i = n - 2; i >= 0; i--) l[i * step] = z * (l[(i + 1) * step] - l[i * step]);
  for (int i = 0; i < n; i++) l[i * step] *= 6.0;
}

} // namespace

__global__ void spline_prefilter_lines(double* c, int xsz, int ysz, int zsz, unsigned int dir, int max_id)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  if (dir == 0) prefilter_line(c + id * xsz, xsz, 1);
  else if (dir == 1) prefilter_line(c + (id / xsz) * xsz * ysz + id % xsz, ysz, xsz);
  else prefilter_line(c + id, zsz, xsz * ysz);
}

__global__ void spline_prefilter_lines_in_slices(double* c, int xsz, int ysz, unsigned int dir, const int* zlist,
                                                 int max_id)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  const int per_slice = dir == 0 ? ysz : xsz;
  const int k = zlist[id / per_slice], l = id % per_slice;
  if (dir == 0) prefilter_line(c + (k * ysz + l) * xsz, xsz, 1);
  else prefilter_line(c + k * xsz * ysz + l, ysz, xsz);
}

namespace {

// The voxel of thread t: t itself, or voxel t mod nxy of slice zlist[t / nxy].
__device__ inline int listed_voxel(int t, int nxy, const int* zlist)
{
  return zlist ? zlist[t / nxy] * nxy + t % nxy : t;
}

} // namespace

__global__ void spline_face_rows(const float* f, int xsz, int ysz, int zsz, unsigned int dir, const int* bstart,
                                 const int* bk, const double* bw, const int* cstart, const int* ck, const double* cw,
                                 const int* zlist, double* g, int max_id)
{
  (void)zsz;
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= max_id) return;
  const int nxy = xsz * ysz;
  const int id = listed_voxel(t, nxy, zlist);
  int p[3];
  voxel_indices(id, xsz, ysz, p[0], p[1], p[2]);
  const int a = static_cast<int>(dir), b = a == 0 ? 1 : 0, c = a == 2 ? 1 : 2;
  const int stride[3] = {1, xsz, nxy};
  const int jb = p[b], kc = p[c];
  const int nb = bstart[jb + 1] - bstart[jb], nc = cstart[kc + 1] - cstart[kc];
  if (nb == 0 && nc == 0) {
    g[id] = static_cast<double>(f[id]);
    return;
  }
  // The voxel's line position along a; the other two axes come from the terms.
  const int line = id - jb * stride[b] - kc * stride[c];
  double acc = 0.0;
  for (int q = 0; q < (nc ? nc : 1); q++) {
    const int kk = nc ? ck[cstart[kc] + q] : kc;
    const double wc = nc ? cw[cstart[kc] + q] : 1.0;
    for (int r = 0; r < (nb ? nb : 1); r++) {
      const int jj = nb ? bk[bstart[jb] + r] : jb;
      const double wb = nb ? bw[bstart[jb] + r] : 1.0;
      acc += (wb * wc) * static_cast<double>(f[line + jj * stride[b] + kk * stride[c]]);
    }
  }
  g[id] = acc;
}

__global__ void spline_line_derivative(const double* g, int xsz, int ysz, int zsz, unsigned int dir,
                                       const int* zlist, float* jac, int max_id)
{
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= max_id) return;
  const int nxy = xsz * ysz;
  const int id = listed_voxel(t, nxy, zlist);
  int p[3];
  voxel_indices(id, xsz, ysz, p[0], p[1], p[2]);
  const int n[3] = {xsz, ysz, zsz};
  const int stride[3] = {1, xsz, nxy};
  const int a = static_cast<int>(dir), i = p[a];
  const int ip = i + 1 < n[a] ? i + 1 : n[a] - 1, im = i > 0 ? i - 1 : 0;
  const double d = 0.5 * g[id + (ip - i) * stride[a]] - 0.5 * g[id + (im - i) * stride[a]];
  jac[id] = static_cast<float>(1.0 + static_cast<double>(static_cast<float>(d)));
}

__global__ void sample_derivs_along_z(unsigned int xsz, unsigned int ysz, unsigned int zsz, const float* ima,
                                      bool add_one, int ep, float* deriv, int max_id)
{
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  const int plane = static_cast<int>(xsz * ysz), L = static_cast<int>(zsz);
  const int k = id / plane, ij = id % plane;
  const bool periodic = ep == 1;
  const float b = k > 0 ? ima[id - plane] : (periodic ? ima[(L - 1) * plane + ij] : ima[id]);
  const float n = k < L - 1 ? ima[id + plane] : (periodic ? ima[ij] : ima[id]);
  deriv[id] = (n - b) / 2.0f + (add_one ? 1.0f : 0.0f);
}

#ifndef __HIPCC__
// The block's lines in runs of neighbours in memory (consecutive x along y, or any
// consecutive ids along z); each run takes the kernel's recursion, step by step, for
// all its lines at once, with the kernel's operations in its order in every line.
// Along x the lines run on thread by thread.
namespace {

// The block's threads [first, end) in runs of consecutive voxels along x within one row
// (a listed slice holds whole rows): body(t, id, p, len) for each run.
template <class Body>
void rows_of_block(int first, int end, int xsz, int ysz, const int* zlist, Body body)
{
  const int nxy = xsz * ysz;
  for (int t = first; t < end;) {
    const int id = listed_voxel(t, nxy, zlist);
    int p[3];
    voxel_indices(id, xsz, ysz, p[0], p[1], p[2]);
    const int len = xsz - p[0] < end - t ? xsz - p[0] : end - t;
    body(t, id, p, len);
    t += len;
  }
}

} // namespace

// Per run: where the rows of b and c are fixed along it (dir x: always; else at the x
// whose row is the identity) the voxels take one list of terms, term by term over the
// run, each voxel's sum from 0 in the thread form's order; the other voxels (and a list
// too long for the buffer) thread by thread.
void spline_face_rows_block(const float* f, int xsz, int ysz, int zsz, unsigned int dir, const int* bstart,
                            const int* bk, const double* bw, const int* cstart, const int* ck, const double* cw,
                            const int* zlist, double* g, int max_id)
{
  const int first = int(blockIdx.x * blockDim.x);
  const int end = first + int(blockDim.x) < max_id ? first + int(blockDim.x) : max_id;
  const int a = static_cast<int>(dir), b = a == 0 ? 1 : 0, c = a == 2 ? 1 : 2;
  const int stride[3] = {1, xsz, xsz * ysz};
  auto thread = [&](int t) {
    threadIdx = dim3(unsigned(t - first), 0, 0);
    spline_face_rows(f, xsz, ysz, zsz, dir, bstart, bk, bw, cstart, ck, cw, zlist, g, max_id);
  };
  constexpr int max_terms = 64;
  int off[max_terms];
  double wt[max_terms];
  // The voxels [id, id + len) of one row whose rows of b and c are jb's and kc's.
  auto fixed = [&](int t, int id, int jb, int kc, int len) {
    const int nb = bstart[jb + 1] - bstart[jb], nc = cstart[kc + 1] - cstart[kc];
    if (nb == 0 && nc == 0) {
      for (int l = 0; l < len; l++) g[id + l] = static_cast<double>(f[id + l]);
      return;
    }
    if ((nb ? nb : 1) * (nc ? nc : 1) > max_terms) {
      for (int l = 0; l < len; l++) thread(t + l);
      return;
    }
    int n = 0;
    for (int q = 0; q < (nc ? nc : 1); q++) {
      const int kk = nc ? ck[cstart[kc] + q] : kc;
      const double wc = nc ? cw[cstart[kc] + q] : 1.0;
      for (int r = 0; r < (nb ? nb : 1); r++, n++) {
        const int jj = nb ? bk[bstart[jb] + r] : jb;
        const double wb = nb ? bw[bstart[jb] + r] : 1.0;
        off[n] = (jj - jb) * stride[b] + (kk - kc) * stride[c];
        wt[n] = wb * wc;
      }
    }
    double* go = g + id;
    const float* fo = f + id;
    for (int l = 0; l < len; l++) go[l] = 0.0;
    for (int u = 0; u < n; u++) {
      const float* fu = fo + off[u];
      const double w = wt[u];
      for (int l = 0; l < len; l++) go[l] += w * static_cast<double>(fu[l]);
    }
  };
  rows_of_block(first, end, xsz, ysz, zlist, [&](int t, int id, const int p[3], int len) {
    if (b != 0) {
      fixed(t, id, p[b], p[c], len);
      return;
    }
    // b along x: runs of x whose row is the identity, the others alone.
    int l = 0;
    while (l < len) {
      const int x = p[0] + l;
      if (bstart[x + 1] != bstart[x]) {
        thread(t + l);
        l++;
        continue;
      }
      int e = l + 1;
      while (e < len && bstart[p[0] + e + 1] == bstart[p[0] + e]) e++;
      fixed(t + l, id + l, x, p[c], e - l);
      l = e;
    }
  });
}

// Per run: along x the clamped neighbours at the two ends of the row, inside it the
// next voxels; along y or z the neighbours of the row, the same for its voxels.
void spline_line_derivative_block(const double* g, int xsz, int ysz, int zsz, unsigned int dir, const int* zlist,
                                  float* jac, int max_id)
{
  const int first = int(blockIdx.x * blockDim.x);
  const int end = first + int(blockDim.x) < max_id ? first + int(blockDim.x) : max_id;
  const int n[3] = {xsz, ysz, zsz};
  const int stride[3] = {1, xsz, xsz * ysz};
  const int a = static_cast<int>(dir);
  rows_of_block(first, end, xsz, ysz, zlist, [&](int t, int id, const int p[3], int len) {
    (void)t;
    const double* gv = g + id;
    float* out = jac + id;
    if (a == 0) {
      for (int l = 0; l < len; l++) {
        const int i = p[0] + l;
        const int up = i + 1 < xsz ? 1 : 0, dn = i > 0 ? -1 : 0;
        const double d = 0.5 * gv[l + up] - 0.5 * gv[l + dn];
        out[l] = static_cast<float>(1.0 + static_cast<double>(static_cast<float>(d)));
      }
      return;
    }
    const int up = p[a] + 1 < n[a] ? stride[a] : 0, dn = p[a] > 0 ? -stride[a] : 0;
    for (int l = 0; l < len; l++) {
      const double d = 0.5 * gv[l + up] - 0.5 * gv[l + dn];
      out[l] = static_cast<float>(1.0 + static_cast<double>(static_cast<float>(d)));
    }
  });
}

namespace {

// The block's threads [first, end) in runs within one listed slice (per_slice items a
// slice): body(slice, first item in the slice, run length).
template <class Body>
void runs_in_slices(int first, int end, int per_slice, const int* zlist, Body body)
{
  for (int t = first; t < end;) {
    const int s = t / per_slice, o = t - s * per_slice;
    const int len = per_slice - o < end - t ? per_slice - o : end - t;
    body(zlist[s], o, len);
    t += len;
  }
}

// The cubic spline prefilter of r lines side by side (r <= 1024), n samples step apart,
// each line's arithmetic that of the single-line pass: the causal start sum over the
// first nt samples, the causal pass, the mirrored end, the anticausal pass, the gain.
void prefilter_run(double* l, int n, int step, int r)
{
  const double z = sqrt(3.0) - 2.0;
  int nt = static_cast<int>(static_cast<unsigned int>(log(1e-8) / log(fabs(z)) + 1.5));
  if (nt > n) nt = n;
  double lv[1024];
  double zi = z;
  for (int i = 1; i < nt; i++, zi *= z)
    for (int t = 0; t < r; t++) l[t] += zi * l[i * step + t];
  for (int t = 0; t < r; t++) lv[t] = l[(n - 1) * step + t];
  for (int i = 1; i < n; i++)
    for (int t = 0; t < r; t++) l[i * step + t] += z * l[(i - 1) * step + t];
  for (int t = 0; t < r; t++) l[(n - 1) * step + t] = -z / (1.0 - z * z) * (2.0 * l[(n - 1) * step + t] - lv[t]);
  for (int i = n - 2; i >= 0; i--)
    for (int t = 0; t < r; t++) l[i * step + t] = z * (l[(i + 1) * step + t] - l[i * step + t]);
  for (int i = 0; i < n; i++)
    for (int t = 0; t < r; t++) l[i * step + t] *= 6.0;
}

} // namespace

void voxel_field_in_slices_block(const float* own, const float* prev, const float* susc, int nxy, const int* zlist,
                                 const int* mb_groups, const float* cur_wgt, const float* prev_wgt, int mix,
                                 float scale, float* dfield, int max_id)
{
  const int first = int(blockIdx.x * blockDim.x);
  const int end = first + int(blockDim.x) < max_id ? first + int(blockDim.x) : max_id;
  runs_in_slices(first, end, nxy, zlist, [&](int k, int o, int len) {
    const int v0 = k * nxy + o;
    const float* ow = own + v0;
    const float* pr = prev + v0;
    float* out = dfield + v0;
    if (mix) {
      const int g = mb_groups[k];
      const float cw = cur_wgt[g], pw = prev_wgt[g];
      if (susc)
        for (int l = 0; l < len; l++) out[l] = (cw * ow[l] + pw * pr[l] + susc[v0 + l]) * scale;
      else
        for (int l = 0; l < len; l++) out[l] = (cw * ow[l] + pw * pr[l]) * scale;
    }
    else if (susc) {
      for (int l = 0; l < len; l++) out[l] = (ow[l] + susc[v0 + l]) * scale;
    }
    else {
      for (int l = 0; l < len; l++) out[l] = ow[l] * scale;
    }
  });
}

void scale_in_slices_block(const float* in, float scale, int nxy, const int* zlist, float* out, int max_id)
{
  const int first = int(blockIdx.x * blockDim.x);
  const int end = first + int(blockDim.x) < max_id ? first + int(blockDim.x) : max_id;
  runs_in_slices(first, end, nxy, zlist, [&](int k, int o, int len) {
    const int v0 = k * nxy + o;
    for (int l = 0; l < len; l++) out[v0 + l] = in[v0 + l] * scale;
  });
}

// Lines along y: a run of consecutive x in one slice, side by side, as
// spline_prefilter_lines_block takes them; lines along x thread by thread.
void spline_prefilter_lines_in_slices_block(double* c, int xsz, int ysz, unsigned int dir, const int* zlist,
                                            int max_id)
{
  const int first = int(blockIdx.x * blockDim.x);
  const int end = first + int(blockDim.x) < max_id ? first + int(blockDim.x) : max_id;
  if (dir != 1) {
    for (int id = first; id < end; id++) {
      threadIdx = dim3(unsigned(id - first), 0, 0);
      spline_prefilter_lines_in_slices(c, xsz, ysz, dir, zlist, max_id);
    }
    return;
  }
  const int n = ysz, step = xsz;
  if (n < 2) return;
  runs_in_slices(first, end, xsz, zlist, [&](int k, int o, int r) {
    double* const l = c + k * xsz * ysz + o;
    prefilter_run(l, n, step, r);
  });
}

void spline_prefilter_lines_block(double* c, int xsz, int ysz, int zsz, unsigned int dir, int max_id)
{
  const int first = int(blockIdx.x * blockDim.x);
  const int end = first + int(blockDim.x) < max_id ? first + int(blockDim.x) : max_id;
  if (dir != 1 && dir != 2) {
    for (int id = first; id < end; id++) {
      threadIdx = dim3(unsigned(id - first), 0, 0);
      spline_prefilter_lines(c, xsz, ysz, zsz, dir, max_id);
    }
    return;
  }
  const int n = dir == 1 ? ysz : zsz;
  const int step = dir == 1 ? xsz : xsz * ysz;
  if (n < 2) return;
  for (int id0 = first; id0 < end;) {
    // A run of lines at consecutive addresses: along y the ids of one z plane.
    int r = end - id0;
    if (dir == 1 && id0 % xsz + r > xsz) r = xsz - id0 % xsz;
    double* const l = c + (dir == 1 ? (id0 / xsz) * xsz * ysz + id0 % xsz : id0);
    prefilter_run(l, n, step, r);
    id0 += r;
  }
}
#endif

} // namespace DravelKernels

#ifndef __HIPCC__
#include "cuda/hipcpu/hipcpu_blocks.h"
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::linear_ec_field)
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::quadratic_ec_field)
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::cubic_ec_field)
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::weighted_mean_ec_field)
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::sample_derivs_along_z)
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::invert_displacement_field_in_slices)
#endif
