// dravel_gpu's least-squares resampler: the line matrices of a group of slices are
// built on the host as lists of their entries, written into the device's batch of
// dense matrices, and every valid line of the group is solved at once, one block per
// line, by the batched matrix kernels.
#include "cuda/DravelHip.h"

#include "LSResampler.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "DravelException.h"
#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "orvik/asciimatrix.h"
#include "sarnet/displacement_vector.h"

#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/DravelGpuUtils.h"
#include "cuda/DravelMatrixKernels.h"
#include "cuda/LSResampler_lines.h"

#include <thrust/copy.h>
#include <thrust/device_vector.h>
#include <thrust/fill.h>
#include <thrust/host_vector.h>

namespace DRAVEL {

class LSResamplerImpl
{
public:
  LSResamplerImpl(const ECScan& s1, const ECScan& s2, std::shared_ptr<const PELVAR::volume<float>> hzfield,
                  double lambda);
  const PELVAR::volume<float>& GetResampledVolume() const { return _rvol; }
  const PELVAR::volume<float>& GetMask() const { return _omask; }

private:
  // The device's K batch is kept from group to group: a group's matrices go up as
  // lists of their entries (at most cap a line), and the device sets the entries of
  // the previous upload back to 0 before writing the new ones. A dense upload would
  // move 2n x n floats a line, nearly all of them zero.
  struct KEntryLists {
    KEntryLists(unsigned int nlines, unsigned int cap_)
      : cap(cap_), pos(size_t(nlines) * cap_), val(size_t(nlines) * cap_), cnt(nlines), dpos(size_t(nlines) * cap_),
        dval(size_t(nlines) * cap_), dcnt(nlines, 0u), dold_pos(size_t(nlines) * cap_), dold_cnt(nlines, 0u)
    {
    }
    unsigned int cap;
    std::vector<unsigned int> pos;
    std::vector<float> val;
    std::vector<unsigned int> cnt;
    thrust::device_vector<unsigned int> dpos;
    thrust::device_vector<float> dval;
    thrust::device_vector<unsigned int> dcnt, dold_pos, dold_cnt;
  };

  PELVAR::volume<float> _rvol;
  PELVAR::volume<float> _omask;
  static const unsigned int _threads_per_block_QR = 128;
  // One thread a block: every solve is a block of its own, so the lines are spread
  // over the device rather than queued in one block.
  static const unsigned int _threads_per_block_Solve = 1;
  static const unsigned int _threads_per_block_Kty = 128;
  static const dim3 _threads_per_block_KtK;

  static unsigned int slices_per_group(unsigned int n, unsigned int lines_per_slice, unsigned int nslices);
  static void get_sts(unsigned int sz, double lambda, thrust::device_vector<float>& StS);
  // Slices sl0 .. sl0 + nsl - 1 together; isok holds their lines slice after slice.
  static unsigned int make_k_matrices(const PELVAR::volume<float>& field1, const PELVAR::volume<float>& field2,
                                      const PELVAR::volume<float>& mask, unsigned int sl0, unsigned int nsl,
                                      bool pex, KEntryLists& entries, thrust::device_vector<float>& kmats,
                                      std::vector<bool>& isok);
  static void transfer_y_vectors(const PELVAR::volume<float>& ima1, const PELVAR::volume<float>& ima2,
                                 const std::vector<bool>& isok, unsigned int sl0, bool pex,
                                 thrust::device_vector<float>& yvecs);
  static void make_ktk_matrices(const thrust::device_vector<float>& kmats, unsigned int m, unsigned int n,
                                unsigned int nmat, const thrust::device_vector<float>& sts, bool sync, float* ktk);
  static void make_kty_vectors(const thrust::device_vector<float>& kmats, const thrust::device_vector<float>& yvecs,
                               unsigned int m, unsigned int n, unsigned int nmat, bool sync,
                               thrust::device_vector<float>& kty);
  static void solve_for_y_hat(const float* ktk, const thrust::device_vector<float>& kty, unsigned int n,
                              unsigned int nmat, bool sync, float* Qt, float* R, thrust::device_vector<float>& yhat);
  static void transfer_y_hat_vectors(const thrust::device_vector<float>& yhat, const std::vector<bool>& isok,
                                     unsigned int sl0, bool pex, PELVAR::volume<float>& ima,
                                     PELVAR::volume<float>& mask);
  static void copy_matrix(const NEWMAT::Matrix& M, float* f);
  static void copy_to_matrix(const float* f, NEWMAT::Matrix& M);
  static void copy_row_first_to_matrix(const float* f, NEWMAT::Matrix& M);
  static void dump_matrices(const std::string& fname, const thrust::device_vector<float>& mats, unsigned int m,
                            unsigned int n, unsigned int nmat, bool row_first);
  static float sqr(float v) { return v * v; }
};

const dim3 LSResamplerImpl::_threads_per_block_KtK = dim3(16, 16);

namespace {
float* raw(thrust::device_vector<float>& v) { return thrust::raw_pointer_cast(v.data()); }
const float* raw(const thrust::device_vector<float>& v) { return thrust::raw_pointer_cast(v.data()); }
unsigned int* raw(thrust::device_vector<unsigned int>& v) { return thrust::raw_pointer_cast(v.data()); }

// Device floats that every use writes before it reads them: not zero-filled as a
// device_vector is, which would be a serial pass over the whole batch on the host.
class UnfilledFloats
{
public:
  explicit UnfilledFloats(size_t n)
  {
    const hipError_t ce = hipMalloc(reinterpret_cast<void**>(&_p), n * sizeof(float));
    if (ce != hipSuccess)
      throw DravelException("LSResamplerImpl::LSResamplerImpl: Unable to allocate device memory: hipMalloc returned an error: " +
                            DravelCudaHelperFunctions::cudaError2String(ce));
  }
  ~UnfilledFloats() { (void)hipFree(_p); }
  UnfilledFloats(const UnfilledFloats&) = delete;
  UnfilledFloats& operator=(const UnfilledFloats&) = delete;
  float* get() { return _p; }

private:
  float* _p = nullptr;
};
} // namespace

LSResamplerImpl::LSResamplerImpl(const ECScan& s1, const ECScan& s2,
                                 std::shared_ptr<const PELVAR::volume<float>> hzfield, double lambda) try
{
  // Refused before the device is touched.
  if (!DravelUtils::AreMatchingPair(s1, s2)) throw DravelException("LSResampler::LSResampler:: Mismatched pair");
  DravelCudaHelperFunctions::InitGpu(true);
  PELVAR::volume<float> ima1, ima2, mask, mask2;
  DravelGpuUtils::GetMotionCorrectedScan(s1, false, ima1, &mask);
  DravelGpuUtils::GetMotionCorrectedScan(s2, false, ima2, &mask2);
  mask *= mask2;
  _omask.reinitialize(mask.xsize(), mask.ysize(), mask.zsize());
  PELVAR::copybasicproperties(mask, _omask);
  _omask = 1.0f;
  _rvol.reinitialize(ima1.xsize(), ima1.ysize(), ima1.zsize());
  PELVAR::copybasicproperties(ima1, _rvol);
  const PELVAR::volume<float> field1 = s1.FieldForScanToModelTransform(hzfield);
  const PELVAR::volume<float> field2 = s2.FieldForScanToModelTransform(hzfield);

  const bool pex = s1.GetAcqPara().PhaseEncodeVector()(1) != 0.0;
  const unsigned int matsz = static_cast<unsigned int>(pex ? ima1.xsize() : ima1.ysize());
  const unsigned int nmat_per_sl = static_cast<unsigned int>(pex ? ima1.ysize() : ima1.xsize());
  const unsigned int mK = 2 * matsz, nK = matsz;
  const unsigned int nsl = static_cast<unsigned int>(ima1.zsize());
  const unsigned int group = slices_per_group(matsz, nmat_per_sl, nsl);
  const size_t nlines = size_t(nmat_per_sl) * group;
  thrust::device_vector<float> gpu_K_matrices(nlines * mK * nK, 0.0f);
  thrust::device_vector<float> gpu_y_vectors(nlines * mK, 0.0f);
  thrust::device_vector<float> gpu_StS(size_t(nK) * nK, 0.0f);
  // K'K and QR's factors are written whole for every line a launch covers.
  UnfilledFloats gpu_KtK_matrices(nlines * nK * nK);
  thrust::device_vector<float> gpu_Kty_vectors(nlines * nK, 0.0f);
  thrust::device_vector<float> gpu_solution_vectors(nlines * nK, 0.0f);
  UnfilledFloats gpu_Qt(nlines * nK * nK), gpu_R(nlines * nK * nK);
  // Each of the two stacked K matrices has at most two entries a column.
  KEntryLists k_entries(static_cast<unsigned int>(nlines), 4 * matsz);
  std::vector<bool> isok(nlines, false);

  get_sts(matsz, lambda, gpu_StS);
  for (unsigned int k = 0; k < nsl; k += group) {
    const unsigned int nk = std::min(group, nsl - k);
    const unsigned int nmat = make_k_matrices(field1, field2, mask, k, nk, pex, k_entries, gpu_K_matrices, isok);
    transfer_y_vectors(ima1, ima2, isok, k, pex, gpu_y_vectors);
    make_ktk_matrices(gpu_K_matrices, mK, nK, nmat, gpu_StS, true, gpu_KtK_matrices.get());
    make_kty_vectors(gpu_K_matrices, gpu_y_vectors, mK, nK, nmat, true, gpu_Kty_vectors);
    solve_for_y_hat(gpu_KtK_matrices.get(), gpu_Kty_vectors, nK, nmat, true, gpu_Qt.get(), gpu_R.get(),
                    gpu_solution_vectors);
    transfer_y_hat_vectors(gpu_solution_vectors, isok, k, pex, _rvol, _omask);
  }
} DRAVEL_CATCH("DRAVEL::LSResamplerImpl::LSResamplerImpl(const DRAVEL::ECScan &, const DRAVEL::ECScan &, std::shared_ptr<const PELVAR::volume<float>>, double)")

// The lines of several slices go in one launch per step: a launch's start and finish
// are paid once for them all and the device gets more blocks to spread. A group's
// device buffers (K, K'K, both factors, the vectors and the entry lists) are kept
// within 128 MiB and an eighth of the device's memory.
unsigned int LSResamplerImpl::slices_per_group(unsigned int n, unsigned int lines_per_slice, unsigned int nslices) try
{
  int dev = 0;
  hipDeviceProp_t prop;
  hipError_t ce = hipGetDevice(&dev);
  if (ce == hipSuccess) ce = hipGetDeviceProperties(&prop, dev);
  if (ce != hipSuccess)
    throw DravelException("LSResamplerImpl::slices_per_group: Unable to get device properties: " +
                          DravelCudaHelperFunctions::cudaError2String(ce));
  // K, K'K, Qt and R; four vectors; five lists of 4n entries (host and device).
  const size_t per_line = sizeof(float) * (size_t(5) * n * n + 4 * size_t(n) + 5 * 4 * size_t(n));
  const size_t per_slice = std::max<size_t>(1, per_line * lines_per_slice);
  const size_t budget = std::min(size_t(128) << 20, prop.totalGlobalMem / 8);
  return static_cast<unsigned int>(std::max<size_t>(1, std::min<size_t>(nslices, budget / per_slice)));
} DRAVEL_CATCH("static unsigned int DRAVEL::LSResamplerImpl::slices_per_group(unsigned int, unsigned int, unsigned int)")

void LSResamplerImpl::get_sts(unsigned int sz, double lambda, thrust::device_vector<float>& dStS) try
{
  const SARNET::DispVec dv(sz);
  const NEWMAT::Matrix S = dv.GetS_Matrix(false);
  const NEWMAT::Matrix StS = lambda * S.t() * S;
  thrust::host_vector<float> hStS(size_t(sz) * sz);
  copy_matrix(StS, hStS.data());
  dStS = hStS;
} DRAVEL_CATCH("static void DRAVEL::LSResamplerImpl::get_sts(unsigned int, double, thrust::device_vector<float> &)")

unsigned int LSResamplerImpl::make_k_matrices(const PELVAR::volume<float>& field1,
                                              const PELVAR::volume<float>& field2,
                                              const PELVAR::volume<float>& mask, unsigned int sl0,
                                              unsigned int nsl, bool pex, KEntryLists& entries,
                                              thrust::device_vector<float>& kmats, std::vector<bool>& isok) try
{
  const unsigned int n = static_cast<unsigned int>(pex ? field1.xsize() : field1.ysize());
  const unsigned int nlines = static_cast<unsigned int>(pex ? field1.ysize() : field1.xsize());
  SARNET::DispVec dv1(n), dv2(n);
  // Displacements are in mm; the K matrices want voxels along the phase-encode axis.
  const double sf1 = 1.0 / static_cast<double>(pex ? field1.xdim() : field1.ydim());
  const double sf2 = 1.0 / static_cast<double>(pex ? field2.xdim() : field2.ydim());
  // Views of the components: a copy would move two whole volumes for every slice.
  const PELVAR::volume<float>& d1 = field1[pex ? 0 : 1];
  const PELVAR::volume<float>& d2 = field2[pex ? 0 : 1];
  const unsigned int cap = entries.cap;
  const unsigned int nslots = static_cast<unsigned int>(entries.cnt.size());
  std::fill(entries.cnt.begin(), entries.cnt.end(), 0u);
  isok.assign(size_t(nsl) * nlines, false);
  unsigned int nmat = 0;
  for (size_t l = 0; l < isok.size(); l++) {
    const int k = static_cast<int>(sl0 + l / nlines);
    const int ii = static_cast<int>(l % nlines);
    const bool ok = pex ? dv1.RowIsAlright(mask, k, ii) : dv1.ColumnIsAlright(mask, k, ii);
    isok[l] = ok;
    if (!ok) continue;
    if (pex) {
      dv1.SetFromRow(d1, k, ii);
      dv2.SetFromRow(d2, k, ii);
    }
    else {
      dv1.SetFromColumn(d1, k, ii);
      dv2.SetFromColumn(d2, k, ii);
    }
    // The first scan's K above the second's.
    unsigned int* p = entries.pos.data() + size_t(nmat) * cap;
    float* v = entries.val.data() + size_t(nmat) * cap;
    const unsigned int c1 = LSResamplerLines::KMatrixEntries(dv1, sf1, 0, p, v);
    entries.cnt[nmat] = c1 + LSResamplerLines::KMatrixEntries(dv2, sf2, n, p + c1, v + c1);
    nmat++;
  }
  // A group without lines leaves the device alone; its predecessor's entries stay
  // listed as the ones to clear.
  if (nmat == 0) return 0;
  const size_t used = size_t(nmat) * cap;
  thrust::copy(entries.pos.begin(), entries.pos.begin() + static_cast<std::ptrdiff_t>(used), entries.dpos.begin());
  thrust::copy(entries.val.begin(), entries.val.begin() + static_cast<std::ptrdiff_t>(used), entries.dval.begin());
  entries.dcnt = entries.cnt;
  // Every matrix's block runs, so that those the previous group used beyond nmat are
  // cleared too and the lists swapped below describe every matrix of the batch.
  hipLaunchKernelGGL(DravelMatrixKernels::ReplaceEntries, dim3(nslots), dim3(1), 0, 0, raw(entries.dold_pos),
                     raw(entries.dold_cnt), raw(entries.dpos), raw(entries.dval), raw(entries.dcnt), cap, 2 * n * n,
                     nslots, raw(kmats));
  DravelCudaHelperFunctions::CudaSync("DravelMatrixKernels::ReplaceEntries");
  entries.dold_pos.swap(entries.dpos);
  entries.dold_cnt.swap(entries.dcnt);
  return nmat;
} DRAVEL_CATCH("static unsigned int DRAVEL::LSResamplerImpl::make_k_matrices(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, unsigned int, unsigned int, bool, DRAVEL::LSResamplerImpl::KEntryLists &, thrust::device_vector<float> &, std::vector<bool> &)")

void LSResamplerImpl::transfer_y_vectors(const PELVAR::volume<float>& ima1, const PELVAR::volume<float>& ima2,
                                         const std::vector<bool>& isok, unsigned int sl0, bool pex,
                                         thrust::device_vector<float>& yvecs) try
{
  const size_t n = static_cast<size_t>(pex ? ima1.xsize() : ima1.ysize());
  const size_t nlines = static_cast<size_t>(pex ? ima1.ysize() : ima1.xsize());
  thrust::host_vector<float> hy(isok.size() * 2 * n, 0.0f);
  size_t pos = 0;
  for (size_t i = 0; i < isok.size(); i++) {
    if (!isok[i]) continue;
    const int64_t ii = static_cast<int64_t>(i % nlines), k = static_cast<int64_t>(sl0 + i / nlines);
    const NEWMAT::ColumnVector y1 = pex ? ima1.ExtractRow(ii, k) : ima1.ExtractColumn(ii, k);
    const NEWMAT::ColumnVector y2 = pex ? ima2.ExtractRow(ii, k) : ima2.ExtractColumn(ii, k);
    for (size_t r = 0; r < n; r++) hy[pos + r] = static_cast<float>(y1(static_cast<int>(r) + 1));
    for (size_t r = 0; r < n; r++) hy[pos + n + r] = static_cast<float>(y2(static_cast<int>(r) + 1));
    pos += 2 * n;
  }
  thrust::copy(hy.begin(), hy.end(), yvecs.begin());
} DRAVEL_CATCH("static void DRAVEL::LSResamplerImpl::transfer_y_vectors(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const std::vector<bool> &, unsigned int, bool, thrust::device_vector<float> &)")

void LSResamplerImpl::make_ktk_matrices(const thrust::device_vector<float>& kmats, unsigned int m, unsigned int n,
                                        unsigned int nmat, const thrust::device_vector<float>& sts, bool sync,
                                        float* ktk) try
{
  if (nmat == 0) return;
  // lambda 1 only switches the penalty on: sts already carries the weight.
  hipLaunchKernelGGL(DravelMatrixKernels::KtK, dim3(nmat), _threads_per_block_KtK, 0, 0, raw(kmats), m, n, nmat,
                     raw(sts), 1.0f, false, ktk);
  if (sync) DravelCudaHelperFunctions::CudaSync("KtK_Kernels::KtK");
} DRAVEL_CATCH("static void DRAVEL::LSResamplerImpl::make_ktk_matrices(const thrust::device_vector<float> &, unsigned int, unsigned int, unsigned int, const thrust::device_vector<float> &, bool, float *)")

void LSResamplerImpl::make_kty_vectors(const thrust::device_vector<float>& kmats,
                                       const thrust::device_vector<float>& yvecs, unsigned int m, unsigned int n,
                                       unsigned int nmat, bool sync, thrust::device_vector<float>& kty) try
{
  if (nmat == 0) return;
  hipLaunchKernelGGL(DravelMatrixKernels::Kty, dim3(nmat), dim3(_threads_per_block_Kty), 0, 0, raw(kmats),
                     raw(yvecs), m, n, nmat, raw(kty));
  if (sync) DravelCudaHelperFunctions::CudaSync("KtK_Kernels::Kty");
} DRAVEL_CATCH("static void DRAVEL::LSResamplerImpl::make_kty_vectors(const thrust::device_vector<float> &, const thrust::device_vector<float> &, unsigned int, unsigned int, unsigned int, bool, thrust::device_vector<float> &)")

void LSResamplerImpl::solve_for_y_hat(const float* ktk, const thrust::device_vector<float>& kty, unsigned int n,
                                      unsigned int nmat, bool sync, float* Qt, float* R,
                                      thrust::device_vector<float>& yhat) try
{
  if (nmat == 0) {
    thrust::fill(yhat.begin(), yhat.end(), 0.0f);
    return;
  }
  hipLaunchKernelGGL(DravelMatrixKernels::QR, dim3(nmat), dim3(_threads_per_block_QR), 2 * n * sizeof(float), 0,
                     ktk, n, n, nmat, Qt, R);
  if (sync) DravelCudaHelperFunctions::CudaSync("QR_Kernels::QR");
  hipLaunchKernelGGL(DravelMatrixKernels::Solve, dim3((nmat + _threads_per_block_Solve - 1) / _threads_per_block_Solve),
                     dim3(_threads_per_block_Solve), 0, 0, Qt, R,
                     raw(kty), n, n, nmat, raw(yhat));
  if (sync) DravelCudaHelperFunctions::CudaSync("QR_Kernels::Solve");
} DRAVEL_CATCH("static void DRAVEL::LSResamplerImpl::solve_for_y_hat(const float *, const thrust::device_vector<float> &, unsigned int, unsigned int, bool, float *, float *, thrust::device_vector<float> &)")

void LSResamplerImpl::transfer_y_hat_vectors(const thrust::device_vector<float>& yhat, const std::vector<bool>& isok,
                                             unsigned int sl0, bool pex, PELVAR::volume<float>& ima,
                                             PELVAR::volume<float>& mask) try
{
  const int n = static_cast<int>(pex ? ima.xsize() : ima.ysize());
  const size_t nlines = static_cast<size_t>(pex ? ima.ysize() : ima.xsize());
  const thrust::host_vector<float> hy = yhat;
  const NEWMAT::ColumnVector zeros(n);
  NEWMAT::ColumnVector line(n);
  size_t pos = 0;
  for (size_t i = 0; i < isok.size(); i++) {
    const int64_t ii = static_cast<int64_t>(i % nlines), k = static_cast<int64_t>(sl0 + i / nlines);
    if (isok[i]) {
      for (int r = 0; r < n; r++) line(r + 1) = hy[pos + static_cast<size_t>(r)];
      pos += static_cast<size_t>(n);
      if (pex) ima.SetRow(ii, k, line);
      else ima.SetColumn(ii, k, line);
    }
    else if (pex) {
      ima.SetRow(ii, k, zeros);
      mask.SetRow(ii, k, zeros);
    }
    else {
      ima.SetColumn(ii, k, zeros);
      mask.SetColumn(ii, k, zeros);
    }
  }
} DRAVEL_CATCH("static void DRAVEL::LSResamplerImpl::transfer_y_hat_vectors(const thrust::device_vector<float> &, const std::vector<bool> &, unsigned int, bool, PELVAR::volume<float> &, PELVAR::volume<float> &)")

void LSResamplerImpl::copy_matrix(const NEWMAT::Matrix& M, float* f) try
{
  const int nr = M.Nrows(), nc = M.Ncols();
  for (int r = 0; r < nr; r++)
    for (int c = 0; c < nc; c++) f[size_t(r) * size_t(nc) + size_t(c)] = static_cast<float>(M(r + 1, c + 1));
} DRAVEL_CATCH("static void DRAVEL::LSResamplerImpl::copy_matrix(const NEWMAT::Matrix &, float *)")

void LSResamplerImpl::copy_to_matrix(const float* f, NEWMAT::Matrix& M) try
{
  const int nr = M.Nrows(), nc = M.Ncols();
  for (int r = 0; r < nr; r++)
    for (int c = 0; c < nc; c++) M(r + 1, c + 1) = f[size_t(r) * size_t(nc) + size_t(c)];
} DRAVEL_CATCH("static void DRAVEL::LSResamplerImpl::copy_to_matrix(const float *, NEWMAT::Matrix &)")

void LSResamplerImpl::copy_row_first_to_matrix(const float* f, NEWMAT::Matrix& M) try
{
  const int nr = M.Nrows(), nc = M.Ncols();
  for (int r = 0; r < nr; r++)
    for (int c = 0; c < nc; c++) M(r + 1, c + 1) = f[size_t(c) * size_t(nr) + size_t(r)];
} DRAVEL_CATCH("static void DRAVEL::LSResamplerImpl::copy_row_first_to_matrix(const float *, NEWMAT::Matrix &)")

// For debugging only: the first nmat matrices of a batch stacked vertically.
void LSResamplerImpl::dump_matrices(const std::string& fname, const thrust::device_vector<float>& mats,
                                    unsigned int m, unsigned int n, unsigned int nmat, bool row_first) try
{
  const thrust::host_vector<float> h = mats;
  NEWMAT::Matrix one(static_cast<int>(m), static_cast<int>(n));
  auto read = [&](unsigned int idx) {
    const float* f = h.data() + size_t(idx) * m * n;
    if (row_first) copy_row_first_to_matrix(f, one);
    else copy_to_matrix(f, one);
  };
  read(0);
  NEWMAT::Matrix all = one;
  for (unsigned int i = 1; i < nmat; i++) {
    read(i);
    all &= one;
  }
  ORVIK::write_ascii_matrix(fname, all);
} DRAVEL_CATCH("static void DRAVEL::LSResamplerImpl::dump_matrices(const std::string &, const thrust::device_vector<float> &, unsigned int, unsigned int, unsigned int, bool)")

// ---- the facade's out-of-line operations, compiled with this build's implementation ----

// dravel_gpu has one host thread issuing device work: the thread count is not used.
LSResampler::LSResampler(const ECScan& s1, const ECScan& s2, std::shared_ptr<const PELVAR::volume<float>> hzfield,
                         double lambda, const Utilities::NoOfThreads&) try
  : _pimpl(nullptr)
{
  _pimpl = new LSResamplerImpl(s1, s2, hzfield, lambda);
} DRAVEL_CATCH("DRAVEL::LSResampler::LSResampler(const DRAVEL::ECScan &, const DRAVEL::ECScan &, std::shared_ptr<const PELVAR::volume<float>>, double, const Utilities::NoOfThreads &)")

LSResampler::~LSResampler() { delete _pimpl; }

const PELVAR::volume<float>& LSResampler::GetResampledVolume() const try
{
  return _pimpl->GetResampledVolume();
} DRAVEL_CATCH("const PELVAR::volume<float> &DRAVEL::LSResampler::GetResampledVolume() const")

const PELVAR::volume<float>& LSResampler::GetMask() const try
{
  return _pimpl->GetMask();
} DRAVEL_CATCH("const PELVAR::volume<float> &DRAVEL::LSResampler::GetMask() const")

} // namespace DRAVEL
