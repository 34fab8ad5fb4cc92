// The Gaussian-process predictor of diffusion-weighted scans: loading, evaluation
// (mean correction, voxel sample, hyperparameters, inverse of K) and the voxel work
// of predictions.
#include "DiffusionGP.h"

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "pelvar/imageio.h"
#include "utils/threads.h"

namespace DRAVEL {

namespace {

// "<base>_<prefix><indx with at least three digits>".
std::string numbered(const std::string& base, const std::string& prefix, size_t indx)
{
  std::string num = std::to_string(indx);
  if (num.size() < 3) num.insert(0, 3 - num.size(), '0');
  return base + "_" + prefix + num;
}

constexpr int64_t kVoxelBlock = 1024;

// One scan's term over nv voxels: acc[v] += w * y[v] (the float widened, the product
// rounded to double, then added) and, with test, zero[v] set to all ones where y[v] is
// exactly 0 (-0 included, NaN not).
void add_scan(const float* y, double w, bool test, int64_t nv, double* acc, uint32_t* zero)
{
  if (test) {
    for (int64_t v = 0; v < nv; v++) {
      zero[v] |= y[v] == 0.0f ? ~0u : 0u;
      acc[v] += w * static_cast<double>(y[v]);
    }
  } else {
    for (int64_t v = 0; v < nv; v++) acc[v] += w * static_cast<double>(y[v]);
  }
}

#if defined(__x86_64__)
const bool has_avx2 = __builtin_cpu_supports("avx2");

// add_scan four voxels per lane group: each lane widens, multiplies and adds as the
// loop above does (separate multiply and add, no fused form), so the sums are the same.
__attribute__((target("avx2"))) void add_scan_avx2(const float* y, double w, bool test, int64_t nv, double* acc,
                                                   uint32_t* zero)
{
  const __m256d wv = _mm256_set1_pd(w);
  const __m128 fz = _mm_setzero_ps();
  int64_t v = 0;
  if (test) {
    for (; v + 8 <= nv; v += 8) {
      const __m128 y0 = _mm_loadu_ps(y + v), y1 = _mm_loadu_ps(y + v + 4);
      __m128i* z = reinterpret_cast<__m128i*>(zero + v);
      _mm_storeu_si128(z, _mm_or_si128(_mm_loadu_si128(z), _mm_castps_si128(_mm_cmpeq_ps(y0, fz))));
      _mm_storeu_si128(z + 1, _mm_or_si128(_mm_loadu_si128(z + 1), _mm_castps_si128(_mm_cmpeq_ps(y1, fz))));
      _mm256_storeu_pd(acc + v, _mm256_add_pd(_mm256_loadu_pd(acc + v), _mm256_mul_pd(wv, _mm256_cvtps_pd(y0))));
      _mm256_storeu_pd(acc + v + 4,
                       _mm256_add_pd(_mm256_loadu_pd(acc + v + 4), _mm256_mul_pd(wv, _mm256_cvtps_pd(y1))));
    }
  } else {
    for (; v + 8 <= nv; v += 8) {
      const __m128 y0 = _mm_loadu_ps(y + v), y1 = _mm_loadu_ps(y + v + 4);
      _mm256_storeu_pd(acc + v, _mm256_add_pd(_mm256_loadu_pd(acc + v), _mm256_mul_pd(wv, _mm256_cvtps_pd(y0))));
      _mm256_storeu_pd(acc + v + 4,
                       _mm256_add_pd(_mm256_loadu_pd(acc + v + 4), _mm256_mul_pd(wv, _mm256_cvtps_pd(y1))));
    }
  }
  add_scan(y + v, w, test, nv - v, acc + v, zero + v);
}
#endif

inline void add_scan_lanes(const float* y, double w, bool test, int64_t nv, double* acc, uint32_t* zero)
{
#if defined(__x86_64__)
  if (has_avx2) {
    add_scan_avx2(y, w, test, nv, acc, zero);
    return;
  }
#endif
  add_scan(y, w, test, nv, acc, zero);
}

// Over voxels b0 .. b0+len-1, for each of nout predictions k: acc = sum over the scans
// u, in order, of wgt[u] * src[u][v] (in double), zero = some scan it tests holds
// exactly 0 there. Each scan's block is read once and added into the accumulator of
// every prediction that uses it
// (use[k*nsrc+u]: 0 skips scan u, 1 adds it, 2 adds it and tests it for 0), so each
// prediction's terms come in the same order, with the same arithmetic, as on its own.
void weighted_blocks(const std::vector<const float*>& src, const std::vector<double>& wgt,
                     const std::vector<unsigned char>& use, size_t nout, int64_t b0, int64_t len, double* acc,
                     uint32_t* zero)
{
  const size_t nsrc = src.size();
  for (size_t k = 0; k < nout; k++)
    for (int64_t v = 0; v < len; v++) { acc[k * kVoxelBlock + v] = 0.0; zero[k * kVoxelBlock + v] = 0; }
  for (size_t u = 0; u < nsrc; u++) {
    for (size_t k = 0; k < nout; k++) {
      const unsigned char c = use[k * nsrc + u];
      if (c) add_scan_lanes(src[u] + b0, wgt[k * nsrc + u], c == 2, len, acc + k * kVoxelBlock, zero + k * kVoxelBlock);
    }
  }
}

} // namespace

DiffusionGP::DiffusionGP(const std::shared_ptr<const KMatrix>& Kmat, const std::shared_ptr<const HyParEstimator>& hpe) try
  : _Kmat(Kmat->Clone()), _hpe(hpe->Clone()), _pop(true), _mc(false)
{
} DRAVEL_CATCH("DRAVEL::DiffusionGP::DiffusionGP(const std::shared_ptr<const DRAVEL::KMatrix> &, const std::shared_ptr<const DRAVEL::HyParEstimator> &)")

// ---- loading -----------------------------------------------------------------------

void DiffusionGP::SetNoOfScans(unsigned int n) try
{
  if (n == _sptrs.size()) return;
  if (n < _sptrs.size()) throw DravelException("DiffusionGP::SetNoOfScans: Decreasing size not allowed");
  _sptrs.resize(n);
  _dpars.resize(n);
  _Kmat->Reset();
  _pop = false;
} DRAVEL_CATCH("virtual void DRAVEL::DiffusionGP::SetNoOfScans(unsigned int)")

void DiffusionGP::SetScan(const PELVAR::volume<float>& scan, const DiffPara& dp, unsigned int indx) try
{
  // The copy is made before the lock is taken: loaders store from several threads at
  // once, and copying a whole scan under the lock would queue them up.
  std::shared_ptr<PELVAR::volume<float>> copy = std::make_shared<PELVAR::volume<float>>(scan);
  std::lock_guard<std::mutex> lock(_set_mutex);
  if (indx >= _sptrs.size()) throw DravelException("DiffusionGP::SetScan: Invalid image index");
  if (_sptrs[0] && !PELVAR::samesize(*_sptrs[0], scan))
    throw DravelException("DiffusionGP::SetScan: Wrong image dimension");
  if (_sptrs[indx] && dp != _dpars[indx])
    throw DravelException("DiffusionGP::SetScan: You cannot change shell or direction of scan");
  _sptrs[indx] = std::move(copy);
  _dpars[indx] = dp;
  _pop = is_populated();
} DRAVEL_CATCH("virtual void DRAVEL::DiffusionGP::SetScan(const PELVAR::volume<float> &, const DRAVEL::DiffPara &, unsigned int)")

bool DiffusionGP::is_populated() const
{
  for (const auto& s : _sptrs)
    if (!s) return false;
  return true;
}

// ---- evaluation --------------------------------------------------------------------

void DiffusionGP::EvaluateModel(const PELVAR::volume<float>& mask, float fwhm, bool verbose) try
{
  if (!IsPopulated()) throw DravelException("DiffusionGP::EvaluateModel: Predictor not fully populated");
  // A scan stored before slot 0 was filled was never compared with it.
  for (const auto& s : _sptrs)
    if (!PELVAR::samesize(*s, *_sptrs[0])) throw DravelException("DiffusionGP::EvaluateModel: Wrong image dimension");
  _Kmat->Reset();
  _Kmat->SetDiffusionPar(_dpars);
  const std::vector<std::vector<unsigned int>> mi = _Kmat->GetMeanIndicies();
  mean_correct(mi);
  const unsigned int nvox = _hpe->GetNVox();
  const int seed = _hpe->RndInit();
  {
    const DataSelector vd(_sptrs, mask, nvox, fwhm, seed);
    _hpe->SetData(vd.GetData());
  }
  _hpe->SetEvaluationThreads(_nthr);
  _hpe->Estimate(std::const_pointer_cast<const KMatrix>(_Kmat), verbose);
  _Kmat->SetHyperPar(_hpe->GetHyperParameters());
  _Kmat->CalculateInvK();
} DRAVEL_CATCH("virtual void DRAVEL::DiffusionGP::EvaluateModel(const PELVAR::volume<float> &, float, bool)")

void DiffusionGP::EvaluateModel(const PELVAR::volume<float>& mask, bool verbose) try
{
  EvaluateModel(mask, 0.0f, verbose);
} DRAVEL_CATCH("virtual void DRAVEL::DiffusionGP::EvaluateModel(const PELVAR::volume<float> &, bool)")

// One mean per group, each the single-precision sum of its scans in list order
// divided by their number; only when every mean exists is any scan corrected.
void DiffusionGP::mean_correct(const std::vector<std::vector<unsigned int>>& mi) try
{
  if (_mc) return;
  if (_mptrs.size() != mi.size()) _mptrs.resize(mi.size());
  for (size_t g = 0; g < mi.size(); g++) {
    if (!_mptrs[g] || !PELVAR::samesize(*_mptrs[g], *_sptrs[0]))
      _mptrs[g] = std::make_shared<PELVAR::volume<float>>(*_sptrs[0]);
  }
  // Each voxel is corrected on its own, with the same float operations in the same
  // order as whole-volume arithmetic would do them, so the voxels can be cut into
  // ranges over threads and, within a range, into blocks that stay in cache while
  // every scan of a group is added and then has the mean taken out.
  std::vector<float*> mp(mi.size()), sp(_sptrs.size());
  for (size_t g = 0; g < mi.size(); g++) mp[g] = _mptrs[g]->nsfbegin();
  for (size_t s = 0; s < _sptrs.size(); s++) sp[s] = _sptrs[s]->nsfbegin();
  const int64_t nvox = _sptrs[0]->nvoxels();
  auto correct = [&](int64_t first, int64_t last, unsigned int) {
    for (int64_t b0 = first; b0 < last; b0 += kVoxelBlock) {
      const int64_t b1 = std::min(last, b0 + kVoxelBlock);
      for (size_t g = 0; g < mi.size(); g++) {
        float* m = mp[g];
        std::fill(m + b0, m + b1, 0.0f);
        for (unsigned int s : mi[g]) {
          const float* y = sp[s];
          for (int64_t v = b0; v < b1; v++) m[v] = m[v] + y[v];
        }
        const float n = static_cast<float>(mi[g].size());
        for (int64_t v = b0; v < b1; v++) m[v] = m[v] / n;
      }
      for (size_t g = 0; g < mi.size(); g++) {
        const float* m = mp[g];
        for (unsigned int s : mi[g]) {
          float* y = sp[s];
          for (int64_t v = b0; v < b1; v++) y[v] = y[v] - m[v];
        }
      }
    }
  };
  const unsigned int nt = static_cast<unsigned int>(std::max<int64_t>(1, std::min<int64_t>(_nthr, nvox / kVoxelBlock)));
  Utilities::run_on_ranges(Utilities::even_blocks(nvox, nt), 0, correct);
  _mc = true;
} DRAVEL_CATCH("void DRAVEL::DiffusionGP::mean_correct(const std::vector<std::vector<unsigned int>> &)")

unsigned int DiffusionGP::which_mean(unsigned int indx) const try
{
  const std::vector<std::vector<unsigned int>> mi = _Kmat->GetMeanIndicies();
  if (mi.size() == 1) return 0;
  for (size_t g = 0; g < mi.size(); g++)
    if (std::find(mi[g].begin(), mi[g].end(), indx) != mi[g].end()) return static_cast<unsigned int>(g);
  throw DravelException("DiffusionGP::which_mean: Invalid indx");
} DRAVEL_CATCH("unsigned int DRAVEL::DiffusionGP::which_mean(unsigned int) const")

// ---- predictions: the CPU bodies of the Predict forms are in cpu/DiffusionGP.cpp

PELVAR::volume<float> DiffusionGP::PredictCPU(unsigned int indx, bool exclude) try
{
  if (!IsPopulated()) throw DravelException("DiffusionGP::Predict:non-const: Not yet fully populated");
  if (!IsValid()) throw DravelException("DiffusionGP::Predict:non-const: Not yet ready for predictions");
  const NEWMAT::RowVector pv = _Kmat->PredVec(indx, exclude);
  PELVAR::volume<float> pi;
  predict_image_cpu(indx, exclude, pv, pi);
  return pi;
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::DiffusionGP::PredictCPU(unsigned int, bool)")


// pi = mean of the group of indx + (float)(sum over the used scans s, in scan order,
// of w_s * y_s(v)), the sum taken in double. A voxel where a used scan holds exactly
// 0 after mean correction is predicted as 0 (0 marks a voxel without data). A scan
// alone in its group is 0 everywhere after correction and would make that rule zero
// every voxel, so it takes no part in the test (its term in the sum is 0 anyway).
// The loop runs over blocks of voxels, adding scan after scan into one double
// accumulator per voxel, so each scan is streamed once per prediction.
void DiffusionGP::predict_image_cpu(unsigned int indx, bool exclude, const NEWMAT::RowVector& pv,
                                    PELVAR::volume<float>& pi) const try
{
  std::vector<PELVAR::volume<float>> one(1);
  predict_images_cpu(std::vector<unsigned int>(1, indx), exclude, std::vector<NEWMAT::RowVector>(1, pv), one);
  pi = std::move(one[0]);
} DRAVEL_CATCH("void DRAVEL::DiffusionGP::predict_image_cpu(unsigned int, bool, const NEWMAT::RowVector &, PELVAR::volume<float> &) const")

void DiffusionGP::predict_images_cpu(const std::vector<unsigned int>& indicies, bool exclude,
                                     const std::vector<NEWMAT::RowVector>& pvecs,
                                     std::vector<PELVAR::volume<float>>& pi) const try
{
  if (pvecs.size() != indicies.size() || pi.size() != indicies.size())
    throw DravelException("DiffusionGP::predict_images_cpu: mismatch among indicies, pvecs and pi");
  // A prediction is bound by reading every stored scan; a few at a time share those
  // reads. Each output voxel keeps its own sum in scan order, so the values are those of
  // one prediction at a time.
  const size_t n = _sptrs.size();
  std::vector<unsigned char> alone(n, 0);
  for (const auto& grp : _Kmat->GetMeanIndicies())
    if (grp.size() == 1 && grp[0] < n) alone[grp[0]] = 1;
  std::vector<const float*> src(n);
  for (size_t s = 0; s < n; s++) src[s] = _sptrs[s]->fbegin();
  constexpr size_t kPerPass = 4;
  std::vector<double> wgt(kPerPass * n);
  std::vector<unsigned char> use(kPerPass * n);
  std::vector<double> acc(kPerPass * kVoxelBlock);
  std::vector<uint32_t> zero(kPerPass * kVoxelBlock);
  for (size_t i0 = 0; i0 < indicies.size(); i0 += kPerPass) {
    const size_t nout = std::min(kPerPass, indicies.size() - i0);
    std::vector<float*> out(nout);
    for (size_t k = 0; k < nout; k++) {
      const unsigned int indx = indicies[i0 + k];
      const NEWMAT::RowVector& pv = pvecs[i0 + k];
      const unsigned int g = which_mean(indx);
      for (size_t s = 0, e = 1; s < n; s++) {
        if (exclude && s == indx) { use[k * n + s] = 0; wgt[k * n + s] = 0.0; continue; }
        wgt[k * n + s] = pv(static_cast<int>(e++));
        use[k * n + s] = alone[s] ? 1 : 2;
      }
      pi[i0 + k] = *_mptrs[g];
      out[k] = pi[i0 + k].nsfbegin();
    }
    const int64_t nvox = pi[i0].nvoxels();
    for (int64_t b0 = 0; b0 < nvox; b0 += kVoxelBlock) {
      const int64_t len = std::min(kVoxelBlock, nvox - b0);
      weighted_blocks(src, wgt, use, nout, b0, len, acc.data(), zero.data());
      for (size_t k = 0; k < nout; k++) {
        float* o = out[k] + b0;
        const double* a = acc.data() + k * kVoxelBlock;
        const uint32_t* z = zero.data() + k * kVoxelBlock;
        for (int64_t v = 0; v < len; v++) o[v] = z[v] ? 0.0f : o[v] + static_cast<float>(a[v]);
      }
    }
  }
} DRAVEL_CATCH("void DRAVEL::DiffusionGP::predict_images_cpu(const std::vector<unsigned int> &, bool, const std::vector<NEWMAT::RowVector> &, std::vector<PELVAR::volume<float>> &) const")

// ---- queries -----------------------------------------------------------------------

// Until the mean correction the held scan is the loaded one (and there are no means
// to add back yet).
PELVAR::volume<float> DiffusionGP::loaded_scan(unsigned int indx) const try
{
  if (!_mc) return *_sptrs[indx];
  return *_sptrs[indx] + *_mptrs[which_mean(indx)];
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::DiffusionGP::loaded_scan(unsigned int) const")

PELVAR::volume<float> DiffusionGP::InputData(unsigned int indx) const try
{
  if (!IsPopulated()) throw DravelException("DiffusionGP::InputData: Not yet fully populated");
  if (indx >= _sptrs.size()) throw DravelException("DiffusionGP::InputData: indx out of range");
  return loaded_scan(indx);
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::DiffusionGP::InputData(unsigned int) const")

std::vector<PELVAR::volume<float>> DiffusionGP::InputData(const std::vector<unsigned int>& indx) const try
{
  if (!IsPopulated()) throw DravelException("DiffusionGP::InputData: Not yet fully populated");
  for (unsigned int i : indx)
    if (i >= _sptrs.size()) throw DravelException("DiffusionGP::InputData: indx out of range");
  std::vector<PELVAR::volume<float>> rval(indx.size());
  for (size_t i = 0; i < indx.size(); i++) rval[i] = loaded_scan(indx[i]);
  return rval;
} DRAVEL_CATCH("virtual std::vector<PELVAR::volume<float>> DRAVEL::DiffusionGP::InputData(const std::vector<unsigned int> &) const")

double DiffusionGP::PredictionVariance(unsigned int indx, bool exclude) try
{
  if (!IsPopulated()) throw DravelException("DiffusionGP::PredictionVariance:const: Not yet fully populated");
  if (!IsValid()) throw DravelException("DiffusionGP::PredictionVariance:const: Not yet ready for predictions");
  return _Kmat->PredVar(indx, exclude);
} DRAVEL_CATCH("virtual double DRAVEL::DiffusionGP::PredictionVariance(unsigned int, bool)")

double DiffusionGP::ErrorVariance(unsigned int indx) const try
{
  if (!IsPopulated()) throw DravelException("DiffusionGP::ErrorVariance:const: Not yet fully populated");
  if (!IsValid()) throw DravelException("DiffusionGP::ErrorVariance:const: Not yet ready for predictions");
  if (indx >= _sptrs.size()) throw DravelException("DiffusionGP::ErrorVariance:const: indx out of range");
  return _Kmat->ErrVar(indx);
} DRAVEL_CATCH("virtual double DRAVEL::DiffusionGP::ErrorVariance(unsigned int) const")

// ---- diagnostic files --------------------------------------------------------------

void DiffusionGP::WriteImageData(const std::string& fname) const try
{
  if (!IsPopulated()) throw DravelException("DiffusionGP::WriteImageData: Not yet fully populated");
  for (size_t s = 0; s < _sptrs.size(); s++) PELVAR::write_volume(*_sptrs[s], numbered(fname, "", s));
  for (size_t m = 0; m < _mptrs.size(); m++) PELVAR::write_volume(*_mptrs[m], numbered(fname, "mean_", m));
} DRAVEL_CATCH("virtual void DRAVEL::DiffusionGP::WriteImageData(const std::string &) const")

void DiffusionGP::WriteMetaData(const std::string& fname) const try
{
  if (!IsPopulated()) throw DravelException("DiffusionGP::WriteMetaData: Not yet fully populated");
  _Kmat->Write(fname);
} DRAVEL_CATCH("virtual void DRAVEL::DiffusionGP::WriteMetaData(const std::string &) const")

void DiffusionGP::Write(const std::string& fname) const try
{
  WriteImageData(fname);
  WriteMetaData(fname);
} DRAVEL_CATCH("virtual void DRAVEL::DiffusionGP::Write(const std::string &) const")

} // namespace DRAVEL
