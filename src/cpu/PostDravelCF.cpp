// The main-memory implementation of the shell-alignment cost function (dravel_cpu).
#define DRAVEL_WRAP_FILE "PostDravelCF.cpp"
#include "PostDravelCF.h"

#include <cmath>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "pelvar/interpolation.h"
#include "plimo/warpfns.h"
#include "sarnet/movpar.h"
#include "utils/threads.h"
#include "PostDravelCF_weights.h"
#include "ShellAlignmentPool.h"

namespace DRAVEL {

namespace {

// The rigid-body matrix of p in the geometry of vol: six parameters as they are, one
// as the x (pe_dir 0) or y (pe_dir 1) translation.
NEWMAT::Matrix rigid_matrix(const NEWMAT::ColumnVector& p, int pe_dir, const PELVAR::volume<float>& vol,
                            const std::string& who)
{
  if (p.Nrows() == 1) {
    if (pe_dir != 0 && pe_dir != 1) throw DravelException(who + ": invalid pe_dir value");
    NEWMAT::ColumnVector mp(6);
    mp = 0.0;
    mp(pe_dir + 1) = p(1);
    return SARNET::MovePar2Matrix(mp, vol);
  }
  if (p.Nrows() == 6) return SARNET::MovePar2Matrix(p, vol);
  throw DravelException(who + ": size of p must be 1 or 6");
}

// Same sizes and exactly the same voxel sizes, so that one matrix maps both.
bool same_grid(const PELVAR::volume<float>& a, const PELVAR::volume<float>& b)
{
  return a.xsize() == b.xsize() && a.ysize() == b.ysize() && a.zsize() == b.zsize() && a.xdim() == b.xdim() &&
         a.ydim() == b.ydim() && a.zdim() == b.zdim();
}

// f moved by A onto its own grid, the way the affine resampling engine does it, but
// computed only where it is used: w = (msk moved by A) * (1 where the sample of f lies
// inside f's grid, else 0), and moved = f moved by A wherever w is not 0 (0 elsewhere).
// Coordinates, validity and samples are formed with the engine's own matrices and
// single-precision steps, so every value used equals the engine's.
// Each row of x starts its coordinates afresh, so the planes can be made in slabs of
// z, on any threads and in any order, with the same values as in one pass.
class WeightedMover
{
public:
  WeightedMover(const PELVAR::volume<float>& f, const PELVAR::volume<float>& msk, const MaskShortcut& ms,
                const NEWMAT::Matrix& A, const PELVAR::volume<float>& grid)
    : _f(f), _fts(f, _ep), _weights(f, msk, ms)
  {
    const NEWMAT::Matrix iA = NEWMAT::Matrix(A.i() * grid.sampling_mat());
    const NEWMAT::Matrix iT = NEWMAT::IdentityMatrix(4);
    const NEWMAT::Matrix iB = NEWMAT::Matrix(f.sampling_mat().i()) * iA * iT;
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 4; c++) _m[r][c] = static_cast<float>(iB(r + 1, c + 1));
    _ftri = f.getinterpolationmethod() == PELVAR::trilinear;
    _mtri = msk.getinterpolationmethod() == PELVAR::trilinear;
    _fspl = f.getinterpolationmethod() == PELVAR::spline;
    // The coefficients are looked up once, not once per sample.
    if (_fspl) _fss.emplace(f, _ep);
    _nx = grid.xsize();
    _ny = grid.ysize();
    _nz = grid.zsize();
  }

  int64_t nx() const { return _nx; }
  int64_t ny() const { return _ny; }
  int64_t nz() const { return _nz; }
  bool trilinear_mask() const { return _mtri; }
  bool sampler_image() const { return _ftri || _fspl; }

  // Planes k0 .. k1-1 into mo and wo (nx * ny values each, x fastest).
  void planes(int64_t k0, int64_t k1, float* mo, float* wo) const
  {
    const float m11 = _m[0][0], m12 = _m[0][1], m13 = _m[0][2], m14 = _m[0][3];
    const float m21 = _m[1][0], m22 = _m[1][1], m23 = _m[1][2], m24 = _m[1][3];
    const float m31 = _m[2][0], m32 = _m[2][1], m33 = _m[2][2], m34 = _m[2][3];
    const int64_t nx = _nx, ny = _ny;
    const size_t n = static_cast<size_t>(nx);
    // A row's coordinates, then the samples of the image where the weight is not 0,
    // gathered and taken together (the same values, many points side by side).
    std::vector<float> rx(n), ry(n), rz(n), px(n), py(n), pz(n), pv(n);
    std::vector<int64_t> po(n);
    for (int64_t k = k0; k < k1; k++) {
      const float fk = static_cast<float>(k);
      for (int64_t j = 0; j < ny; j++) {
        const float fj = static_cast<float>(j);
        // Running sums along x, as the resampling engine steps.
        float x = m12 * fj + m13 * fk + m14;
        float y = m22 * fj + m23 * fk + m24;
        float z = m32 * fj + m33 * fk + m34;
        for (size_t i = 0; i < n; i++) {
          rx[i] = x;
          ry[i] = y;
          rz[i] = z;
          x += m11;
          y += m21;
          z += m31;
        }
        const int64_t row = ((k - k0) * ny + j) * nx;
        float* w = wo + row;
        float* m = mo + row;
        _weights.row(rx.data(), ry.data(), rz.data(), nx, w);
        int64_t np = 0;
        for (int64_t i = 0; i < nx; i++) {
          m[i] = 0.0f;
          if (w[i] == 0.0f) continue;
          px[static_cast<size_t>(np)] = rx[static_cast<size_t>(i)];
          py[static_cast<size_t>(np)] = ry[static_cast<size_t>(i)];
          pz[static_cast<size_t>(np)] = rz[static_cast<size_t>(i)];
          po[static_cast<size_t>(np)] = i;
          np++;
        }
        if (np == 0) continue;
        if (_fspl) _fss->values(px.data(), py.data(), pz.data(), np, pv.data());
        else if (_ftri) _fts.values(px.data(), py.data(), pz.data(), np, pv.data());
        else
          for (int64_t q = 0; q < np; q++)
            pv[static_cast<size_t>(q)] = _f.interpolate(px[static_cast<size_t>(q)], py[static_cast<size_t>(q)],
                                                        pz[static_cast<size_t>(q)], _ep);
        for (int64_t q = 0; q < np; q++) m[po[static_cast<size_t>(q)]] = pv[static_cast<size_t>(q)];
      }
    }
  }

private:
  const PELVAR::volume<float>& _f;
  const PELVAR::volume<float>::extrapparams _ep;
  const PELVAR::TrilinearSampler<float> _fts;
  std::optional<PELVAR::SplineSampler<float>> _fss;
  const MovedMaskWeights _weights;
  float _m[3][4];
  bool _ftri, _mtri, _fspl;
  int64_t _nx, _ny, _nz;
};

// All planes of f moved by A into moved and w (see WeightedMover), in nslab slabs of z
// on as many threads.
// With mih and bins given (one slab only), the moved planes are not kept: each is
// handed to mih's soft mutual information as it is made, in the voxel order of a whole
// volume, and *mi receives the value SoftMI(bins, moved, w) would give.
void move_where_weighted(const PELVAR::volume<float>& f, const PELVAR::volume<float>& msk, const MaskShortcut& ms,
                         const NEWMAT::Matrix& A, const PELVAR::volume<float>& grid, PELVAR::volume<float>& moved,
                         PELVAR::volume<float>& w, unsigned int nslab, const MutualInfoHelper* mih = nullptr,
                         const MutualInfoHelper::SoftBins* bins = nullptr, double* mi = nullptr)
{
  const WeightedMover mover(f, msk, ms, A, grid);
  const int64_t nx = mover.nx(), ny = mover.ny(), nz = mover.nz();
  if (mih) {
    std::vector<float> pm(static_cast<size_t>(nx * ny)), pw(pm.size());
    *mi = mih->SoftMIByPlanes(*bins, [&](int64_t k, const float** v2, const float** wk) {
      mover.planes(k, k + 1, pm.data(), pw.data());
      *v2 = pm.data();
      *wk = pw.data();
    });
    return;
  }
  float* mo = moved.nsfbegin();
  float* wo = w.nsfbegin();
  auto slab = [&](int64_t k0, int64_t k1) { mover.planes(k0, k1, mo + k0 * nx * ny, wo + k0 * nx * ny); };
  // The samplers only read; the volumes' own interpolation may fill caches.
  if (nslab <= 1 || nz < 2 || !mover.trilinear_mask() || !mover.sampler_image()) slab(0, nz);
  else {
    const std::vector<int64_t> b = Utilities::even_blocks(nz, std::min<unsigned int>(nslab, static_cast<unsigned int>(nz)));
    Utilities::run_on_ranges(b, static_cast<unsigned int>(b.size() - 2),
                             [&](int64_t k0, int64_t k1, unsigned int) { slab(k0, k1); });
  }
}

} // namespace

struct PostDravelCFImpl::Images
{
  PELVAR::volume<float> ref, ima, mask;
  // The mask's uniform blocks: the mask does not change between evaluations.
  MaskShortcut shortcut;
  Images(const PELVAR::volume<float>& r, const PELVAR::volume<float>& i, const PELVAR::volume<float>& m)
    : ref(r), ima(i), mask(m), shortcut(mask) {}
  double evaluate(const NEWMAT::ColumnVector& p, const MutualInfoHelper& fwd_mih, const MutualInfoHelper& bwd_mih,
                  int pe_dir, unsigned int nt) const;
  // An evaluation on the shell-alignment pool: its two directions, each in slabs.
  struct PooledDirection;
  struct PooledEvaluation;
  // The pool's tasks resample with the read-only samplers on the mask's grid only.
  bool pool_fits() const { return samplers_only(); }
  std::unique_ptr<PooledEvaluation> start_on_pool(const NEWMAT::ColumnVector& p, const MutualInfoHelper& fwd_mih,
                                                  const MutualInfoHelper& bwd_mih, int pe_dir,
                                                  ShellAlignmentPool& pool, ShellAlignmentPool::Batch& batch) const;
  // Buffers of one whole volume, kept for the next evaluations.
  std::vector<float> take_buffer() const;
  void give_buffer(std::vector<float>&& b) const;
  mutable std::mutex buffers_m;
  mutable std::vector<std::vector<float>> buffers;
  // The soft bins of the two fixed images, the first image of each direction's mutual
  // information (the reference forward, the image backward): they do not change
  // between evaluations. Made at the first evaluation on one grid; every helper of
  // the cost function has the same limits.
  mutable std::once_flag bins_once;
  mutable MutualInfoHelper::SoftBins ref_bins, ima_bins;
  // Every sample is taken by the read-only samplers: one grid, a trilinear mask and
  // images that are trilinear or spline (move_where_weighted's fast path).
  bool samplers_only() const
  {
    auto fast = [](const PELVAR::volume<float>& v) {
      return v.getinterpolationmethod() == PELVAR::trilinear || v.getinterpolationmethod() == PELVAR::spline;
    };
    return same_grid(ima, mask) && same_grid(ref, mask) && mask.getinterpolationmethod() == PELVAR::trilinear &&
           fast(ima) && fast(ref);
  }
};

PostDravelCFImpl::PostDravelCFImpl(const PELVAR::volume<float>& ref, const PELVAR::volume<float>& ima,
                                   const PELVAR::volume<float>& mask) try
  : _img(new Images{ref, ima, mask}), _nthr(1)
{
} DRAVEL_CATCH("DRAVEL::PostDravelCFImpl::PostDravelCFImpl(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &)")

PostDravelCFImpl::~PostDravelCFImpl() {}

namespace {

// Planes per task on the shell-alignment pool: small enough for the threads to share
// the work of one evaluation, large enough that handing out tasks costs little.
const int64_t pool_slab_planes = 2;

} // namespace

// One direction of an evaluation on the pool: slabs of planes of the moved image and
// its weights made by any thread, added to the direction's histograms in plane order
// by whichever thread finds the next slab in line done, so that the sums are those of
// one pass over the whole volume.
struct PostDravelCFImpl::Images::PooledDirection
{
  PooledDirection(const Images& img, const PELVAR::volume<float>& f, const NEWMAT::Matrix& M,
                  const MutualInfoHelper& m, const MutualInfoHelper::SoftBins& b)
    : owner(img), mover(f, img.mask, img.shortcut, M, img.ima), mih(m), bins(b),
      nxy(mover.nx() * mover.ny()), nslab((mover.nz() + pool_slab_planes - 1) / pool_slab_planes),
      moved(img.take_buffer()), w(img.take_buffer()), done(static_cast<size_t>(nslab), 0)
  {
    const size_t n = static_cast<size_t>(nxy * mover.nz());
    moved.resize(n);
    w.resize(n);
    mih.SoftMIStart(total);
    if (nslab == 0) mi = mih.SoftMIEnd(total);
  }
  ~PooledDirection()
  {
    owner.give_buffer(std::move(moved));
    owner.give_buffer(std::move(w));
  }

  void make_slab(int64_t s)
  {
    const int64_t k0 = s * pool_slab_planes, k1 = std::min(k0 + pool_slab_planes, mover.nz());
    mover.planes(k0, k1, moved.data() + k0 * nxy, w.data() + k0 * nxy);
    std::unique_lock<std::mutex> lk(m);
    done[static_cast<size_t>(s)] = 1;
    if (folding) return;  // the thread that is adding will find it
    folding = true;
    for (;;) {
      if (next == nslab) {
        lk.unlock();
        mi = mih.SoftMIEnd(total);
        return;
      }
      if (!done[static_cast<size_t>(next)]) {
        folding = false;
        return;
      }
      const int64_t q = next;
      lk.unlock();
      const int64_t q1 = std::min((q + 1) * pool_slab_planes, mover.nz());
      for (int64_t k = q * pool_slab_planes; k < q1; k++)
        mih.SoftMIAddPlane(bins, k, moved.data() + k * nxy, w.data() + k * nxy, total);
      lk.lock();
      next++;
    }
  }

  const Images& owner;
  const WeightedMover mover;
  const MutualInfoHelper& mih;
  const MutualInfoHelper::SoftBins& bins;
  const int64_t nxy, nslab;
  std::vector<float> moved, w;
  std::mutex m;
  std::vector<char> done;  // by slab, under m
  int64_t next = 0;        // the next slab to add, under m
  bool folding = false;    // a thread is adding slabs, under m
  double total = 0.0, mi = 0.0;
};

struct PostDravelCFImpl::Images::PooledEvaluation
{
  std::unique_ptr<PooledDirection> fwd, bwd;
  double value() const { return (-fwd->mi - bwd->mi) / 2.0; }
};

std::vector<float> PostDravelCFImpl::Images::take_buffer() const
{
  const std::lock_guard<std::mutex> lk(buffers_m);
  if (buffers.empty()) return std::vector<float>();
  std::vector<float> b = std::move(buffers.back());
  buffers.pop_back();
  return b;
}

void PostDravelCFImpl::Images::give_buffer(std::vector<float>&& b) const
{
  const std::lock_guard<std::mutex> lk(buffers_m);
  buffers.push_back(std::move(b));
}

// The tasks of one evaluation pushed onto the pool, the two directions' slabs taken
// in turn so that both start adding early. The caller waits for batch.
std::unique_ptr<PostDravelCFImpl::Images::PooledEvaluation>
PostDravelCFImpl::Images::start_on_pool(const NEWMAT::ColumnVector& p, const MutualInfoHelper& fwd_mih,
                                        const MutualInfoHelper& bwd_mih, int pe_dir, ShellAlignmentPool& pool,
                                        ShellAlignmentPool::Batch& batch) const
{
  const NEWMAT::Matrix A = rigid_matrix(p, pe_dir, ima, "PostDravelCFImpl::cf");
  const NEWMAT::Matrix iA = NEWMAT::Matrix(A.i());
  std::call_once(bins_once, [&]() {
    ref_bins = fwd_mih.SoftBinsOfFirst(ref);
    ima_bins = bwd_mih.SoftBinsOfFirst(ima);
  });
  std::unique_ptr<PooledEvaluation> e(new PooledEvaluation);
  e->fwd.reset(new PooledDirection(*this, ima, A, fwd_mih, ref_bins));
  e->bwd.reset(new PooledDirection(*this, ref, iA, bwd_mih, ima_bins));
  PooledDirection* d[2] = {e->fwd.get(), e->bwd.get()};
  for (int64_t s = 0; s < d[0]->nslab; s++)
    for (PooledDirection* x : d) pool.push(batch, [x, s]() { x->make_slab(s); });
  return e;
}

double PostDravelCFImpl::cf(const NEWMAT::ColumnVector& p, const MutualInfoHelper& fwd_mih,
                            const MutualInfoHelper& bwd_mih, int pe_dir) const try
{
  ShellAlignmentPool* pool = ShellAlignmentPool::current();
  if (pool && _img->pool_fits()) {
    ShellAlignmentPool::Batch batch;
    const std::unique_ptr<Images::PooledEvaluation> e = _img->start_on_pool(p, fwd_mih, bwd_mih, pe_dir, *pool, batch);
    pool->wait(batch);
    return e->value();
  }
  return _img->evaluate(p, fwd_mih, bwd_mih, pe_dir, _nthr);
} DRAVEL_CATCH("double DRAVEL::PostDravelCFImpl::cf(const NEWMAT::ColumnVector &, const DRAVEL::MutualInfoHelper &, const DRAVEL::MutualInfoHelper &, int) const")

void PostDravelCFImpl::cf_many(const std::vector<NEWMAT::ColumnVector>& p, const MutualInfoHelper& fwd_mih,
                               const MutualInfoHelper& bwd_mih, const PostDravelMILimits& lim, int pe_dir,
                               std::vector<double>& f) const try
{
  f.assign(p.size(), 0.0);
  const unsigned int nt = _nthr;
  const unsigned int k = static_cast<unsigned int>(p.size());
  ShellAlignmentPool* pool = ShellAlignmentPool::current();
  const bool on_pool = pool && _img->pool_fits();
  // Side by side only where every sample comes from the read-only samplers (see
  // move_where_weighted); otherwise one after the other.
  if (k < 2 || (!on_pool && (nt < 2 || !_img->samplers_only()))) {
    for (unsigned int i = 0; i < k; i++) f[i] = on_pool ? cf(p[i], fwd_mih, bwd_mih, pe_dir)
                                                        : _img->evaluate(p[i], fwd_mih, bwd_mih, pe_dir, nt);
    return;
  }
  // w evaluations at a time, each on nt / w threads (or all on the pool); every one of
  // them fills histograms of its own, so the values are those of one evaluation after
  // the other.
  const unsigned int w = on_pool ? k : std::min(k, nt);
  const unsigned int per = std::max(1u, nt / w);
  std::vector<std::unique_ptr<MutualInfoHelper>> own_fwd(w), own_bwd(w);
  for (unsigned int t = 1; t < w; t++) {
    own_fwd[t].reset(new MutualInfoHelper(lim.nbins, lim.ref_min, lim.ref_max, lim.ima_min, lim.ima_max));
    own_bwd[t].reset(new MutualInfoHelper(lim.nbins, lim.ima_min, lim.ima_max, lim.ref_min, lim.ref_max));
  }
  if (on_pool) {
    ShellAlignmentPool::Batch batch;
    std::vector<std::unique_ptr<Images::PooledEvaluation>> e(k);
    try {
      for (unsigned int i = 0; i < k; i++)
        e[i] = _img->start_on_pool(p[i], i == 0 ? fwd_mih : *own_fwd[i], i == 0 ? bwd_mih : *own_bwd[i], pe_dir,
                                   *pool, batch);
    } catch (...) {
      // The tasks already pushed point into e: they must end first.
      pool->wait(batch);
      throw;
    }
    pool->wait(batch);
    for (unsigned int i = 0; i < k; i++) f[i] = e[i]->value();
    return;
  }
  std::atomic<unsigned int> next{0};
  Utilities::run_workers(w, w - 1, [&](unsigned int t) {
    const MutualInfoHelper& fm = t == 0 ? fwd_mih : *own_fwd[t];
    const MutualInfoHelper& bm = t == 0 ? bwd_mih : *own_bwd[t];
    for (unsigned int i = next.fetch_add(1); i < k; i = next.fetch_add(1))
      f[i] = _img->evaluate(p[i], fm, bm, pe_dir, per);
  });
} DRAVEL_CATCH("void DRAVEL::PostDravelCFImpl::cf_many(const std::vector<NEWMAT::ColumnVector> &, const DRAVEL::MutualInfoHelper &, const DRAVEL::MutualInfoHelper &, const DRAVEL::PostDravelMILimits &, int, std::vector<double> &) const")

// One evaluation on nt threads: the two directions side by side from 2 on, each
// resampled in nt / 2 slabs of z.
double PostDravelCFImpl::Images::evaluate(const NEWMAT::ColumnVector& p, const MutualInfoHelper& fwd_mih,
                                          const MutualInfoHelper& bwd_mih, int pe_dir, unsigned int nt) const
{
  const PELVAR::volume<float>& _ref = ref;
  const PELVAR::volume<float>& _ima = ima;
  const PELVAR::volume<float>& _mask = mask;
  const NEWMAT::Matrix A = rigid_matrix(p, pe_dir, _ima, "PostDravelCFImpl::cf");
  const NEWMAT::Matrix iA = NEWMAT::Matrix(A.i());
  // The shortcut needs the mask on the images' grid; otherwise resample in full.
  const bool one_grid = same_grid(_ima, _mask) && same_grid(_ref, _mask);
  const MaskShortcut& ms = shortcut;
  const Utilities::NoOfThreads threads(0);
  // The threads beyond the two directions resample slabs of each direction.
  const unsigned int slabs = std::max(1u, nt / 2);
  auto direction = [&](const PELVAR::volume<float>& f, const NEWMAT::Matrix& M, PELVAR::volume<float>& moved,
                       PELVAR::volume<float>& moved_mask) {
    if (one_grid) {
      // Every voxel of both is written.
      move_where_weighted(f, _mask, ms, M, moved, moved, moved_mask, slabs);
      return;
    }
    moved = 0.0f;
    moved_mask = 0.0f;
    PELVAR::volume<char> valid(f.xsize(), f.ysize(), f.zsize());
    PELVAR::copybasicproperties(f, valid);
    valid = 1;
    PELVAR::affine_transform<float>(f, M, moved, valid, threads);
    PELVAR::affine_transform<float>(_mask, M, moved_mask, threads);
    moved_mask *= DravelUtils::ConvertMaskToFloat(valid);
  };
  // Forward: the image moved onto the reference; backward: the reference moved back
  // onto the image. Each has its own buffers and its own histograms, so with two
  // threads they run side by side and give the same values as one after the other.
  if (one_grid) {
    std::call_once(bins_once, [&]() {
      ref_bins = fwd_mih.SoftBinsOfFirst(_ref);
      ima_bins = bwd_mih.SoftBinsOfFirst(_ima);
    });
  }
  auto side = [&](unsigned int t) {
    if (one_grid && slabs <= 1) {
      // One thread for this direction: the moved planes go straight into the histograms.
      PELVAR::volume<float> none;
      double v = 0.0;
      if (t == 0) move_where_weighted(_ima, _mask, ms, A, _ima, none, none, 1, &fwd_mih, &ref_bins, &v);
      else move_where_weighted(_ref, _mask, ms, iA, _ima, none, none, 1, &bwd_mih, &ima_bins, &v);
      return v;
    }
    PELVAR::volume<float> moved(_ima), moved_mask(_ima);
    if (t == 0) {
      direction(_ima, A, moved, moved_mask);
      return one_grid ? fwd_mih.SoftMI(ref_bins, moved, moved_mask) : fwd_mih.SoftMI(_ref, moved, moved_mask);
    }
    direction(_ref, iA, moved, moved_mask);
    return one_grid ? bwd_mih.SoftMI(ima_bins, moved, moved_mask) : bwd_mih.SoftMI(_ima, moved, moved_mask);
  };
  double mi[2];
  if (nt < 2) {
    mi[0] = side(0);
    mi[1] = side(1);
  }
  else Utilities::run_workers(2, 1, [&](unsigned int t) { mi[t] = side(t); });
  return (-mi[0] - mi[1]) / 2.0;
}

PELVAR::volume<float> PostDravelCFImpl::GetTransformedIma(const NEWMAT::ColumnVector& p, int pe_dir) const try
{
  const PELVAR::volume<float>& _ima = _img->ima;
  const NEWMAT::Matrix A = rigid_matrix(p, pe_dir, _ima, "PostDravelCFImpl::GetTransformedIma");
  PELVAR::volume<float> result(_ima);
  result = 0.0f;
  PELVAR::affine_transform<float>(_ima, A, result, Utilities::NoOfThreads(0));
  return result;
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::PostDravelCFImpl::GetTransformedIma(const NEWMAT::ColumnVector &, int) const")

} // namespace DRAVEL
