#include "HyParEstimator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "DravelUtils.h"

namespace DRAVEL {

namespace {

// The cost of hyperparameters that give a K that is not positive definite: the
// optimiser ranks them below every other point.
const double invalid_cost = std::numeric_limits<double>::max();

std::vector<double> to_stl(const NEWMAT::ColumnVector& p)
{
  std::vector<double> v(static_cast<size_t>(p.Nrows()));
  for (int i = 0; i < p.Nrows(); i++) v[static_cast<size_t>(i)] = p(i + 1);
  return v;
}

// Products K^-1 Y for the data vectors [first, last), taken side by side in blocks of
// about 64 KB: one matrix product per block rather than one vector product per data
// vector, and blocks small enough to stay in cache and out of the allocator's
// page-mapping path. f(Y, V) receives each block and its product. A vector of the
// wrong length is handed to K's own product, which refuses it with its message.
template <class F>
void for_each_iky_block(const std::vector<NEWMAT::ColumnVector>& data, unsigned int first, unsigned int last,
                        const KMatrix& K, F f)
{
  if (last <= first) return;
  const unsigned int n = K.NoOfScans();
  const unsigned int bcols = std::max(1u, 8192u / std::max(1u, n));
  const NEWMAT::SymmetricMatrix iK = K.iK();
  const arma::Mat<double>& A = iK;
  arma::Mat<double> Y, V;
  for (unsigned int b = first; b < last; b += bcols) {
    const unsigned int e = std::min(last, b + bcols);
    Y.set_size(n, e - b);
    for (unsigned int j = b; j < e; j++) {
      if (data[j].Nrows() != static_cast<int>(n)) (void)K.iKy(data[j]);
      std::copy(data[j].memptr(), data[j].memptr() + n, Y.colptr(j - b));
    }
    V = A * Y;
    f(Y, V);
  }
}

// Adds, element by element, the squares of K^-1 y over the data vectors [first, last).
void add_squared_iky(const std::vector<NEWMAT::ColumnVector>& data, unsigned int first, unsigned int last,
                     const KMatrix& K, NEWMAT::ColumnVector& ssd)
{
  arma::Mat<double>& s = ssd;
  for_each_iky_block(data, first, last, K, [&s](const arma::Mat<double>&, const arma::Mat<double>& V) {
    for (arma::uword j = 0; j < V.n_cols; j++) {
      for (arma::uword i = 0; i < V.n_rows; i++) s.at(i, 0) += V.at(i, j) * V.at(i, j);
    }
  });
}

} // namespace

// Threads that wait for the items of one job at a time: starting threads for every
// cost evaluation (a millisecond or two of work) would cost more than it saves. A job
// is done when its items are, not when every worker has looked at it: a worker that
// wakes late (a busy machine) finds nothing left, and the caller, who takes items too,
// never waits for it. Between jobs the workers spin a little before they sleep, since
// the next job follows within the K factorisation of the next cost evaluation.
class BlockPool
{
public:
  explicit BlockPool(unsigned int n)
  {
    // Threads that cannot be started leave fewer workers; the caller always works.
    try {
      for (unsigned int t = 1; t < n; t++) _workers.emplace_back([this]() { worker(); });
    } catch (const std::system_error&) {}
  }
  ~BlockPool()
  {
    {
      const std::lock_guard<std::mutex> lk(_m);
      _stop.store(true);
    }
    _wake.notify_all();
    for (std::thread& t : _workers) t.join();
  }
  // f(i) for i in [0, n) on the workers and the caller; returns when every item is
  // done, then rethrows the error of the lowest failed item.
  void run(unsigned int n, const std::function<void(unsigned int)>& f)
  {
    const std::lock_guard<std::mutex> one(_run);
    if (n == 0) return;
    _err = nullptr;
    _err_item = n;
    _failed.store(false);
    _job.store(&f);
    _n.store(n);
    _left.store(n);
    const uint64_t gen = (_claim.load() >> 32) + 1;
    // Publishing the new generation with its n unclaimed items opens the job.
    _claim.store(gen << 32 | n);
    if (_sleepers.load() > 0) {
      { const std::lock_guard<std::mutex> lk(_m); }
      _wake.notify_all();
    }
    work(gen);
    for (unsigned int spin = 0; _left.load() != 0; spin++) {
      if (spin < 4096) pause();
      else std::this_thread::yield();
    }
    if (_err) std::rethrow_exception(_err);
  }

private:
  static void pause()
  {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // Claims and runs items of generation gen until none is left. The counter holds the
  // generation and the number of items not yet claimed; an item is claimed by counting
  // it down, and only then are the job's function and size read: while an item of a
  // generation is unclaimed, the caller cannot have set up the next job.
  void work(uint64_t gen)
  {
    for (;;) {
      uint64_t c = _claim.load();
      if ((c >> 32) != gen || (c & 0xffffffffu) == 0) return;
      if (!_claim.compare_exchange_weak(c, c - 1)) continue;
      const unsigned int i = _n.load() - static_cast<unsigned int>(c & 0xffffffffu);
      if (!_failed.load()) {
        try {
          (*_job.load())(i);
        } catch (...) {
          const std::lock_guard<std::mutex> lk(_m);
          if (i < _err_item) {
            _err_item = i;
            _err = std::current_exception();
          }
          _failed.store(true);  // later items are skipped, only counted
        }
      }
      _left.fetch_sub(1);
    }
  }
  void worker()
  {
    uint64_t seen = 0;
    for (;;) {
      uint64_t gen = _claim.load() >> 32;
      for (unsigned int spin = 0; gen == seen && spin < kSpins && !_stop.load(); spin++) {
        if (spin < 2048) pause();
        else std::this_thread::yield();
        gen = _claim.load() >> 32;
      }
      if (gen == seen) {
        std::unique_lock<std::mutex> lk(_m);
        _sleepers.fetch_add(1);
        _wake.wait(lk, [&]() { return _stop.load() || (_claim.load() >> 32) != seen; });
        _sleepers.fetch_sub(1);
        if (_stop.load()) return;
        gen = _claim.load() >> 32;
      }
      seen = gen;
      work(gen);
    }
  }

  static constexpr unsigned int kSpins = 3072;
  std::vector<std::thread> _workers;
  std::mutex _run, _m;
  std::condition_variable _wake;
  std::atomic<uint64_t> _claim{0};  // generation << 32 | items not yet claimed
  std::atomic<const std::function<void(unsigned int)>*> _job{nullptr};
  std::atomic<unsigned int> _n{0}, _left{0}, _sleepers{0};
  std::atomic<bool> _failed{false}, _stop{false};
  unsigned int _err_item = 0;
  std::exception_ptr _err;
};

namespace {

// for_each_iky_block over all data vectors, A = K^-1, with the blocks kept in c and
// their products formed on nthr threads; f is called for them on the caller in block order.
// Every block has the columns it has in one pass and one product per block, so f sees
// the same values in the same order for any nthr, and whether or not the blocks were
// kept from an earlier evaluation.
template <class Blocks, class F>
void for_each_kept_iky_block(const std::vector<NEWMAT::ColumnVector>& data, const KMatrix& K,
                             const arma::Mat<double>& A, Blocks& c, unsigned int nthr, BlockPool* pool, F f)
{
  const unsigned int n = K.NoOfScans();
  const unsigned int ny = static_cast<unsigned int>(data.size());
  const unsigned int bcols = std::max(1u, 8192u / std::max(1u, n));
  const unsigned int nblk = (ny + bcols - 1) / bcols;
  if (nblk == 0) return;
  if (c.n != n || c.Y.size() != nblk) {
    c.n = 0;
    c.Y.assign(nblk, arma::Mat<double>());
    c.V.assign(nblk, arma::Mat<double>());
    for (unsigned int b = 0; b < nblk; b++) {
      const unsigned int first = b * bcols, last = std::min(ny, first + bcols);
      c.Y[b].set_size(n, last - first);
      for (unsigned int j = first; j < last; j++) {
        if (data[j].Nrows() != static_cast<int>(n)) (void)K.iKy(data[j]);
        std::copy(data[j].memptr(), data[j].memptr() + n, c.Y[b].colptr(j - first));
      }
    }
    c.n = n;
  }
  if (nthr <= 1 || nblk <= 1 || !pool) {
    for (unsigned int b = 0; b < nblk; b++) {
      c.V[b] = A * c.Y[b];
      f(c.Y[b], c.V[b]);
    }
    return;
  }
  pool->run(nblk, [&](unsigned int b) { c.V[b] = A * c.Y[b]; });
  for (unsigned int b = 0; b < nblk; b++) f(c.Y[b], c.V[b]);
}

} // namespace

// ---- cost functions ---------------------------------------------------------------

void HyParCF::SetData(const std::vector<NEWMAT::ColumnVector>& data) try
{
  _data = data;
  _blocks = DataBlocks();
} DRAVEL_CATCH("virtual void DRAVEL::HyParCF::SetData(const std::vector<NEWMAT::ColumnVector> &)")

void HyParCF::SetBlockThreads(unsigned int n)
{
  _block_threads = n < 1 ? 1 : n;
  _pool = _block_threads > 1 ? std::make_shared<BlockPool>(_block_threads) : nullptr;
}

void HyParCF::SetKMatrix(std::shared_ptr<const KMatrix> K) try
{
  _K = K->Clone();
} DRAVEL_CATCH("virtual void DRAVEL::HyParCF::SetKMatrix(std::shared_ptr<const DRAVEL::KMatrix>)")

std::shared_ptr<HyParCF> MMLHyParCF::Clone() const try
{
  return std::shared_ptr<HyParCF>(new MMLHyParCF(*this));
} DRAVEL_CATCH("virtual std::shared_ptr<DRAVEL::HyParCF> DRAVEL::MMLHyParCF::Clone() const")

void MMLHyParCF::cf_helper(unsigned int first, unsigned int last, const std::vector<NEWMAT::ColumnVector>& data,
                           const KMatrix& K, double& neg_log_marg_ll) const try
{
  neg_log_marg_ll = 0.0;
  double sum = 0.0;
  for_each_iky_block(data, first, last, K, [&sum](const arma::Mat<double>& Y, const arma::Mat<double>& V) {
    for (arma::uword j = 0; j < V.n_cols; j++) sum += arma::dot(Y.col(j), V.col(j));
  });
  neg_log_marg_ll = sum;
} DRAVEL_CATCH("void DRAVEL::MMLHyParCF::cf_helper(unsigned int, unsigned int, const std::vector<NEWMAT::ColumnVector> &, const DRAVEL::KMatrix &, double &) const")

double MMLHyParCF::cf(const NEWMAT::ColumnVector& p) const try
{
  _K->SetHyperPar(to_stl(p));
  if (!_K->IsValid()) return invalid_cost;
  const double ldKy = _K->LogDet();
  const unsigned int ny = static_cast<unsigned int>(_data.size());
  _K->CalculateInvK();
  double neg_log_marg_ll = 0.0;
  if (_nthreads == 1) {
    double sum = 0.0;
    const NEWMAT::SymmetricMatrix iK = _K->iK();
    for_each_kept_iky_block(_data, *_K, iK, _blocks, _block_threads, _pool.get(), [&sum](const arma::Mat<double>& Y, const arma::Mat<double>& V) {
      for (arma::uword j = 0; j < V.n_cols; j++) sum += arma::dot(Y.col(j), V.col(j));
    });
    neg_log_marg_ll = sum;
  } else {
    const std::vector<unsigned int> nvecs = DravelUtils::ScansPerThread(ny, _nthreads);
    std::vector<double> part(_nthreads, 0.0);
    std::vector<std::exception_ptr> errs(_nthreads);
    std::vector<std::thread> threads;
    const KMatrix& K = *_K;
    for (unsigned int t = 0; t < _nthreads - 1; t++) {
      threads.emplace_back([this, &nvecs, &part, &errs, &K, t]() {
        try { cf_helper(nvecs[t], nvecs[t + 1], _data, K, part[t]); }
        catch (...) { errs[t] = std::current_exception(); }
      });
    }
    try { cf_helper(nvecs[_nthreads - 1], nvecs[_nthreads], _data, K, part[_nthreads - 1]); }
    catch (...) { errs[_nthreads - 1] = std::current_exception(); }
    for (auto& th : threads) th.join();
    for (auto& e : errs) if (e) std::rethrow_exception(e);
    for (unsigned int t = 0; t < _nthreads; t++) neg_log_marg_ll += part[t];
  }
  return 0.5 * (static_cast<double>(ny) * ldKy + neg_log_marg_ll);
} DRAVEL_CATCH("virtual double DRAVEL::MMLHyParCF::cf(const NEWMAT::ColumnVector &) const")

std::shared_ptr<HyParCF> CVHyParCF::Clone() const try
{
  return std::shared_ptr<HyParCF>(new CVHyParCF(*this));
} DRAVEL_CATCH("virtual std::shared_ptr<DRAVEL::HyParCF> DRAVEL::CVHyParCF::Clone() const")

void CVHyParCF::cf_helper(unsigned int first, unsigned int last, unsigned int tid, unsigned int numt,
                          std::vector<std::thread>& threads, const std::vector<NEWMAT::ColumnVector>& data,
                          const KMatrix& K, std::vector<NEWMAT::ColumnVector>& ssd_vec_vec,
                          std::vector<std::exception_ptr>& errs) const
{
  // A failure is kept, not thrown: this thread still has to join the workers it collects.
  try {
    ssd_vec_vec[tid] = 0.0;
    add_squared_iky(data, first, last, K, ssd_vec_vec[tid]);
  } catch (...) {
    errs[tid] = std::current_exception();
  }
  // Thread tid collects thread tid - step while (numt - 1 - tid) / step is even, so
  // the total ends in the last thread's vector after log2(numt) rounds.
  for (unsigned int step = 1; step < numt; step *= 2) {
    if (is_odd(static_cast<int>((numt - 1 - tid) / step))) return;
    const int neighbour = static_cast<int>(tid) - static_cast<int>(step);
    if (neighbour < 0) return;
    threads[static_cast<size_t>(neighbour)].join();
    ssd_vec_vec[tid] += ssd_vec_vec[static_cast<size_t>(neighbour)];
  }
}

double CVHyParCF::cf(const NEWMAT::ColumnVector& p) const try
{
  _K->SetHyperPar(to_stl(p));
  if (!_K->IsValid()) return invalid_cost;
  const unsigned int n = _K->NoOfScans();
  const unsigned int ny = static_cast<unsigned int>(_data.size());
  _K->CalculateInvK();
  const NEWMAT::SymmetricMatrix iK = _K->iK();
  NEWMAT::ColumnVector ssd_vec(static_cast<int>(n));
  if (_nthreads == 1) {
    arma::Mat<double>& s = ssd_vec;
    s.zeros();
    for_each_kept_iky_block(_data, *_K, iK, _blocks, _block_threads, _pool.get(), [&s](const arma::Mat<double>&, const arma::Mat<double>& V) {
      for (arma::uword j = 0; j < V.n_cols; j++) {
        for (arma::uword i = 0; i < V.n_rows; i++) s.at(i, 0) += V.at(i, j) * V.at(i, j);
      }
    });
  } else {
    const unsigned int numt = _nthreads;
    const std::vector<unsigned int> nvecs = DravelUtils::ScansPerThread(ny, numt);
    std::vector<NEWMAT::ColumnVector> ssd_vec_vec(numt, NEWMAT::ColumnVector(static_cast<int>(n)));
    std::vector<std::exception_ptr> errs(numt);
    std::vector<std::thread> threads(numt - 1);
    const KMatrix& K = *_K;
    for (unsigned int t = 0; t < numt - 1; t++) {
      threads[t] = std::thread([this, &nvecs, &threads, &K, &ssd_vec_vec, &errs, t, numt]() {
        cf_helper(nvecs[t], nvecs[t + 1], t, numt, threads, _data, K, ssd_vec_vec, errs);
      });
    }
    cf_helper(nvecs[numt - 1], nvecs[numt], numt - 1, numt, threads, _data, K, ssd_vec_vec, errs);
    for (auto& e : errs) if (e) std::rethrow_exception(e);
    ssd_vec = ssd_vec_vec[numt - 1];
  }
  double ssd = 0.0;
  for (unsigned int i = 1; i <= n; i++) ssd += ssd_vec(i) / sqr(iK(i, i));
  return ssd / static_cast<double>(n);
} DRAVEL_CATCH("virtual double DRAVEL::CVHyParCF::cf(const NEWMAT::ColumnVector &) const")

std::shared_ptr<HyParCF> GPPHyParCF::Clone() const try
{
  return std::shared_ptr<HyParCF>(new GPPHyParCF(*this));
} DRAVEL_CATCH("virtual std::shared_ptr<DRAVEL::HyParCF> DRAVEL::GPPHyParCF::Clone() const")

double GPPHyParCF::cf(const NEWMAT::ColumnVector& p) const try
{
  _K->SetHyperPar(to_stl(p));
  if (!_K->IsValid()) return invalid_cost;
  const unsigned int n = _K->NoOfScans();
  const double ny = static_cast<double>(_data.size());
  _K->CalculateInvK();
  NEWMAT::ColumnVector gpp_vec(static_cast<int>(n));
  add_squared_iky(_data, 0, static_cast<unsigned int>(_data.size()), *_K, gpp_vec);
  const NEWMAT::SymmetricMatrix iK = _K->iK();
  double sum = 0.0;
  for (unsigned int i = 1; i <= n; i++) {
    gpp_vec(i) = gpp_vec(i) / iK(i, i) - ny * std::log(iK(i, i));
    sum += gpp_vec(i);
  }
  return 0.5 * sum / static_cast<double>(n);
} DRAVEL_CATCH("virtual double DRAVEL::GPPHyParCF::cf(const NEWMAT::ColumnVector &) const")

// ---- estimators -------------------------------------------------------------------

std::vector<double> HyParEstimator::newmat_2_stl(const NEWMAT::ColumnVector& nm) const try
{
  return to_stl(nm);
} DRAVEL_CATCH("std::vector<double> DRAVEL::HyParEstimator::newmat_2_stl(const NEWMAT::ColumnVector &) const")

NEWMAT::ColumnVector HyParEstimator::stl_2_newmat(const std::vector<double>& stl) const try
{
  NEWMAT::ColumnVector nm(static_cast<int>(stl.size()));
  for (size_t i = 0; i < stl.size(); i++) nm(static_cast<int>(i) + 1) = stl[i];
  return nm;
} DRAVEL_CATCH("NEWMAT::ColumnVector DRAVEL::HyParEstimator::stl_2_newmat(const std::vector<double> &) const")

std::shared_ptr<HyParEstimator> FixedValueHyParEstimator::Clone() const try
{
  return std::shared_ptr<HyParEstimator>(new FixedValueHyParEstimator(*this));
} DRAVEL_CATCH("virtual std::shared_ptr<DRAVEL::HyParEstimator> DRAVEL::FixedValueHyParEstimator::Clone() const")

void FixedValueHyParEstimator::Estimate(std::shared_ptr<const KMatrix>, bool verbose) try
{
  if (verbose) std::cout << "Hyperparameters set to user specified values: " << get_hpar() << std::endl;
} DRAVEL_CATCH("virtual void DRAVEL::FixedValueHyParEstimator::Estimate(std::shared_ptr<const DRAVEL::KMatrix>, bool)")

std::shared_ptr<HyParEstimator> CheapAndCheerfulHyParEstimator::Clone() const try
{
  return std::shared_ptr<HyParEstimator>(new CheapAndCheerfulHyParEstimator(*this));
} DRAVEL_CATCH("virtual std::shared_ptr<DRAVEL::HyParEstimator> DRAVEL::CheapAndCheerfulHyParEstimator::Clone() const")

void CheapAndCheerfulHyParEstimator::SetData(const std::vector<NEWMAT::ColumnVector>& data) try
{
  _data = data;
} DRAVEL_CATCH("virtual void DRAVEL::CheapAndCheerfulHyParEstimator::SetData(const std::vector<NEWMAT::ColumnVector> &)")

void CheapAndCheerfulHyParEstimator::Estimate(std::shared_ptr<const KMatrix> K, bool verbose) try
{
  std::shared_ptr<KMatrix> lK = K->Clone();
  lK->SetHyperPar(lK->GetHyperParGuess(_data));
  lK->MulErrVarBy(5.0);
  set_hpar(stl_2_newmat(lK->GetHyperPar()));
  if (verbose) std::cout << "Hyperparameters guesstimated to be: " << get_hpar() << std::endl;
} DRAVEL_CATCH("virtual void DRAVEL::CheapAndCheerfulHyParEstimator::Estimate(std::shared_ptr<const DRAVEL::KMatrix>, bool)")

FullMontyHyParEstimator::FullMontyHyParEstimator(std::shared_ptr<const HyParCF> hpcf, double evff, unsigned int nvox,
                                                 int ir, bool verbose) try
  : HyParEstimator(), _cf(hpcf->Clone()), _evff(evff), _nvox(nvox), _ir(ir), _v(verbose)
{
} DRAVEL_CATCH("DRAVEL::FullMontyHyParEstimator::FullMontyHyParEstimator(std::shared_ptr<const DRAVEL::HyParCF>, double, unsigned int, int, bool)")

std::shared_ptr<HyParEstimator> FullMontyHyParEstimator::Clone() const try
{
  return std::shared_ptr<HyParEstimator>(new FullMontyHyParEstimator(*this));
} DRAVEL_CATCH("virtual std::shared_ptr<DRAVEL::HyParEstimator> DRAVEL::FullMontyHyParEstimator::Clone() const")

void FullMontyHyParEstimator::SetData(const std::vector<NEWMAT::ColumnVector>& data) try
{
  _data = data;
} DRAVEL_CATCH("virtual void DRAVEL::FullMontyHyParEstimator::SetData(const std::vector<NEWMAT::ColumnVector> &)")

void FullMontyHyParEstimator::Estimate(std::shared_ptr<const KMatrix> K, bool verbose) try
{
  std::shared_ptr<KMatrix> lK = K->Clone();
  set_hpar(stl_2_newmat(lK->GetHyperParGuess(_data)));
  if (_v) std::cout << "Initial guess for hyperparameters: " << get_hpar() << std::endl;
  _cf->SetData(_data);
  _cf->SetKMatrix(lK);
  ORVIK::NonlinParam nlpar(get_hpar().Nrows(), ORVIK::NL_NM, get_hpar(), false, false, false, false, 200, 1e-8, 1e-8,
                           8e-16, ORVIK::VM_BFGS, 1e-4, 10, 50, 0, true, ORVIK::CG_PR, 1e-3, ORVIK::LM_LM, 1e20, 200,
                           1e-6, 0.1);
  nlpar.SetVerbose(_v);
  nlpar.SetPrintWidthPrecision(10, 5, 15, 10);
  nlpar.SetMaxIter(MITER);
  {
    // The cost's threads wait only while this estimate runs.
    struct Threads
    {
      HyParCF& cf;
      ~Threads() { cf.SetBlockThreads(1); }
    } threads{*_cf};
    _cf->SetBlockThreads(_eval_threads);
    ORVIK::nonlin(nlpar, *_cf);
  }
  set_hpar(nlpar.Par());
  if (_evff > 1.0) {
    if (_v) {
      std::cout << "Fudging parameters" << std::endl;
      std::cout << "Parameters start out as " << get_hpar() << std::endl;
    }
    std::shared_ptr<KMatrix> KK = lK->Clone();
    KK->SetHyperPar(newmat_2_stl(get_hpar()));
    KK->MulErrVarBy(_evff);
    set_hpar(stl_2_newmat(KK->GetHyperPar()));
    if (_v) std::cout << "Parameters end up as " << get_hpar() << std::endl;
  }
  if (verbose) std::cout << "Estimated hyperparameters: " << get_hpar() << std::endl;
} DRAVEL_CATCH("virtual void DRAVEL::FullMontyHyParEstimator::Estimate(std::shared_ptr<const DRAVEL::KMatrix>, bool)")

// ---- voxel sample -------------------------------------------------------------------

DataSelector::DataSelector(const std::vector<std::shared_ptr<PELVAR::volume<float>>>& idata,
                           const PELVAR::volume<float>& mask, unsigned int nvox, float fwhm, int rndinit) try
{
  common_constructor(idata, mask, nvox, fwhm, 0, rndinit);
} DRAVEL_CATCH("DRAVEL::DataSelector::DataSelector(const std::vector<std::shared_ptr<PELVAR::volume<float>>> &, const PELVAR::volume<float> &, unsigned int, float, int)")

DataSelector::DataSelector(const std::vector<std::shared_ptr<PELVAR::volume<float>>>& idata,
                           const PELVAR::volume<float>& mask, unsigned int nvox, const FourthDimension& d4, float fwhm,
                           int rndinit) try
{
  common_constructor(idata, mask, nvox, fwhm, d4._d4, rndinit);
} DRAVEL_CATCH("DRAVEL::DataSelector::DataSelector(const std::vector<std::shared_ptr<PELVAR::volume<float>>> &, const PELVAR::volume<float> &, unsigned int, const DRAVEL::FourthDimension &, float, int)")

void DataSelector::common_constructor(const std::vector<std::shared_ptr<PELVAR::volume<float>>>& idata,
                                      const PELVAR::volume<float>& mask, unsigned int rnvox, float fwhm,
                                      unsigned int d4, int rndinit) try
{
  if (rndinit) srand(static_cast<unsigned int>(rndinit));
  else srand(static_cast<unsigned int>(time(NULL)));

  const int64_t nx = mask.xsize(), ny = mask.ysize(), nz = mask.zsize();
  const float* mp = mask.fbegin();
  unsigned int nnz = 0;
  for (int64_t v = 0; v < nx * ny * nz; v++) if (mp[v] != 0.0f) nnz++;  // NaN counts as non-zero
  if (nnz < rnvox)
    throw DravelException("DataSelector::common_constructor: rnvox greater than number of non-zero voxels in mask.");

  // Draws in the order x, y, z; a candidate outside the mask or already taken is drawn
  // again. All voxels of one selector share d4, so one byte per grid position (1 while
  // in the mask and not yet taken) answers the test without comparing a candidate with
  // every voxel drawn so far.
  std::vector<std::vector<unsigned int>> coords(rnvox);
  if (rnvox) {
    const unsigned long maxtry = 100000000;
    std::vector<unsigned char> avail(static_cast<size_t>(nx * ny * nz));
    for (int64_t v = 0; v < nx * ny * nz; v++) avail[static_cast<size_t>(v)] = mp[v] != 0.0f;
    unsigned int n = 0;
    for (unsigned long ntry = 0; ntry < maxtry && n < rnvox; ntry++) {
      const unsigned int x = static_cast<unsigned int>(rand()) % static_cast<unsigned int>(nx);
      const unsigned int y = static_cast<unsigned int>(rand()) % static_cast<unsigned int>(ny);
      const unsigned int z = static_cast<unsigned int>(rand()) % static_cast<unsigned int>(nz);
      const size_t lin = static_cast<size_t>((static_cast<int64_t>(z) * ny + y) * nx + x);
      if (avail[lin]) {
        avail[lin] = 0;
        coords[n++] = {x, y, z, d4};
      }
    }
    if (n < rnvox)
      throw DravelException("DataSelector::common_constructor: unable to find requested number of unique voxels");
  }

  // One Gaussian per axis, sigma in voxels, 3 weights below sigma 1.001, 5 up to 2.001, ...
  std::vector<NEWMAT::ColumnVector> kernels;
  if (fwhm > 0.0f && !idata.empty()) {
    const float vdim[3] = {idata[0]->xdim(), idata[0]->ydim(), idata[0]->zdim()};
    for (int a = 0; a < 3; a++) {
      const float sigma = static_cast<float>((static_cast<double>(fwhm) / std::sqrt(8.0 * std::log(2.0))) /
                                             static_cast<double>(vdim[a]));
      const int w = 2 * static_cast<int>(static_cast<double>(sigma) - 0.001) + 3;
      kernels.push_back(PELVAR::gaussian_kernel1D(sigma, w));
    }
  }

  // The voxels are visited in ascending memory order, a block at a time: for each scan
  // the block's reads stay within a small part of its volume, and the block's values
  // are collected voxel by voxel in a buffer that stays in cache before they are
  // copied out.
  const unsigned int nscan = static_cast<unsigned int>(idata.size());
  std::vector<int64_t> lin(rnvox);
  for (unsigned int f = 0; f < rnvox; f++)
    lin[f] = (static_cast<int64_t>(coords[f][2]) * ny + coords[f][1]) * nx + coords[f][0];
  std::vector<unsigned int> order(rnvox);
  for (unsigned int f = 0; f < rnvox; f++) order[f] = f;
  std::sort(order.begin(), order.end(), [&lin](unsigned int a, unsigned int b) { return lin[a] < lin[b]; });
  _data.assign(rnvox, NEWMAT::ColumnVector());
  for (unsigned int f = 0; f < rnvox; f++) _data[f].ReSize(static_cast<int>(nscan));
  std::vector<const float*> ip(nscan);
  std::vector<char> direct(nscan);
  for (unsigned int s = 0; s < nscan; s++) {
    ip[s] = idata[s]->fbegin();
    direct[s] = kernels.empty() && idata[s]->xsize() == nx && idata[s]->ysize() == ny && idata[s]->zsize() >= nz;
  }
  const unsigned int blk = 512;
  std::vector<float> buf(static_cast<size_t>(blk) * nscan);
  for (unsigned int r0 = 0; r0 < rnvox; r0 += blk) {
    const unsigned int r1 = std::min(rnvox, r0 + blk);
    for (unsigned int s = 0; s < nscan; s++) {
      const PELVAR::volume<float>& ima = *idata[s];
      for (unsigned int r = r0; r < r1; r++) {
        const unsigned int f = order[r];
        float v;
        if (direct[s]) v = ip[s][lin[f]];
        else if (kernels.empty()) v = ima(coords[f][0], coords[f][1], coords[f][2]);
        else v = get_smooth(ima, mask, coords[f], kernels);
        buf[static_cast<size_t>(r - r0) * nscan + s] = v;
      }
    }
    for (unsigned int r = r0; r < r1; r++) {
      const float* in = buf.data() + static_cast<size_t>(r - r0) * nscan;
      double* out = _data[order[r]].memptr();
      for (unsigned int s = 0; s < nscan; s++) out[s] = static_cast<double>(in[s]);
    }
  }
  _coords = std::move(coords);
} DRAVEL_CATCH("void DRAVEL::DataSelector::common_constructor(const std::vector<std::shared_ptr<PELVAR::volume<float>>> &, const PELVAR::volume<float> &, unsigned int, float, unsigned int, int)")

// Gaussian average over the neighbours inside both the grid and the mask, in single
// precision: each product formed in double from float operands and rounded to float.
float DataSelector::get_smooth(const PELVAR::volume<float>& ima, const PELVAR::volume<float>& mask,
                               const std::vector<unsigned int>& coords,
                               const std::vector<NEWMAT::ColumnVector>& kernels) const try
{
  float oval = 0.0f, totwgt = 0.0f;
  const int cx = static_cast<int>(coords[0]), cy = static_cast<int>(coords[1]), cz = static_cast<int>(coords[2]);
  const int wx = kernels[0].Nrows(), wy = kernels[1].Nrows(), wz = kernels[2].Nrows();
  const int64_t xs = ima.xsize(), ys = ima.ysize(), zs = ima.zsize();
  for (int k = 0; k < wz; k++) {
    const float kwgt = static_cast<float>(kernels[2](k + 1));
    const int kk = cz + k - wz / 2;
    for (int j = 0; j < wy; j++) {
      const float jkwgt = static_cast<float>(static_cast<double>(kwgt) * kernels[1](j + 1));
      const int jj = cy + j - wy / 2;
      for (int i = 0; i < wx; i++) {
        const int ii = cx + i - wx / 2;
        if (kk < 0 || kk >= zs || jj < 0 || jj >= ys || ii < 0 || ii >= xs) continue;
        if (mask(ii, jj, kk) == 0.0f) continue;
        const float tmp = static_cast<float>(static_cast<double>(jkwgt) * kernels[0](i + 1));
        totwgt += tmp;
        oval += static_cast<float>(static_cast<double>(tmp) * static_cast<double>(ima(ii, jj, kk)));
      }
    }
  }
  return oval / totwgt;
} DRAVEL_CATCH("float DRAVEL::DataSelector::get_smooth(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const std::vector<unsigned int> &, const std::vector<NEWMAT::ColumnVector> &) const")

DataSelector& DataSelector::ConcatToMe(const DataSelector& ds) try
{
  _data.insert(_data.end(), ds._data.begin(), ds._data.end());
  _coords.insert(_coords.end(), ds._coords.begin(), ds._coords.end());
  return *this;
} DRAVEL_CATCH("DRAVEL::DataSelector &DRAVEL::DataSelector::ConcatToMe(const DRAVEL::DataSelector &)")

NEWMAT::Matrix DataSelector::AsNEWMAT() const try
{
  if (_data.empty()) return NEWMAT::Matrix();
  NEWMAT::Matrix m(_data[0].Nrows(), static_cast<int>(_data.size()));
  for (unsigned int i = 0; i < _data.size(); i++) m.Column(static_cast<int>(i) + 1) = _data[i];
  return m;
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::DataSelector::AsNEWMAT() const")

NEWMAT::Matrix DataSelector::CoordsAsNEWMAT() const try
{
  NEWMAT::Matrix m(4, static_cast<int>(_coords.size()));
  for (unsigned int i = 0; i < _coords.size(); i++) {
    for (int r = 0; r < 4; r++) m(r + 1, static_cast<int>(i) + 1) = static_cast<double>(_coords[i][static_cast<size_t>(r)]);
  }
  return m;
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::DataSelector::CoordsAsNEWMAT() const")

} // namespace DRAVEL
