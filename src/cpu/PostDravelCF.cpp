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

namespace DRAVEL {

namespace {

// Threads that the shell registrations running side by side do not use: while the
// registrations run, an evaluation takes all of them for its slabs and returns them
// when it ends. Outside that stage there are none.
std::atomic<int> spare_threads{0};

int borrow_spare_threads()
{
  int have = spare_threads.load();
  while (have > 0 && !spare_threads.compare_exchange_weak(have, 0)) {}
  return have > 0 ? have : 0;
}

} // namespace

// Lends n threads for the life of the object; the count goes back to 0 with it. Also
// declared where the registrations are started.
class ShellAlignmentSpareThreads
{
public:
  explicit ShellAlignmentSpareThreads(int n);
  ~ShellAlignmentSpareThreads();
  static void give_back(int n);
};

ShellAlignmentSpareThreads::ShellAlignmentSpareThreads(int n) { spare_threads.store(n > 0 ? n : 0); }
ShellAlignmentSpareThreads::~ShellAlignmentSpareThreads() { spare_threads.store(0); }
void ShellAlignmentSpareThreads::give_back(int n)
{
  if (n > 0) spare_threads.fetch_add(n);
}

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

// Where a trilinear sample of a finite mask can be told without reading its eight
// corners. The grid is cut into blocks of B^3 voxels; a block is
// uniform when every corner of every cell starting in it (voxel indices up to one past
// the block) holds one value u. A sample in such a cell, the cell inside the grid (so
// that no extrapolation is involved), is exactly u: the interpolation is a chain of a + t (b - a), and b - a is 0. This covers
// the zeros outside a brain mask, the ones inside it and a mask that is one value.
class MaskShortcut
{
public:
  static const int64_t B = 4;

  explicit MaskShortcut(const PELVAR::volume<float>& m)
    : _nx(m.xsize()), _ny(m.ysize()), _nz(m.zsize()), _bx((_nx + B - 1) / B), _by((_ny + B - 1) / B),
      _bz((_nz + B - 1) / B)
  {
    const float* d = m.fbegin();
    const int64_t n = m.nvoxels();
    for (int64_t i = 0; i < n && _finite; i++) _finite = std::isfinite(d[i]);
    _usable = _finite && n > 0;
    if (!_usable) return;
    _uniform.assign(static_cast<size_t>(_bx * _by * _bz), 0);
    _value.assign(_uniform.size(), 0.0f);
    for (int64_t c = 0; c < _bz; c++)
      for (int64_t b = 0; b < _by; b++)
        for (int64_t a = 0; a < _bx; a++) {
          const float v0 = d[((c * B) * _ny + b * B) * _nx + a * B];
          bool same = true;
          for (int64_t k = c * B; same && k <= std::min(c * B + B, _nz - 1); k++)
            for (int64_t j = b * B; same && j <= std::min(b * B + B, _ny - 1); j++) {
              const float* row = d + (k * _ny + j) * _nx;
              for (int64_t i = a * B; i <= std::min(a * B + B, _nx - 1); i++)
                if (row[i] != v0) { same = false; break; }
            }
          const size_t q = static_cast<size_t>((c * _by + b) * _bx + a);
          _uniform[q] = same ? 1 : 0;
          _value[q] = v0;
        }
  }

  bool finite() const { return _finite; }

  // True with the sample's value in *v when it is known without interpolating.
  bool known(float x, float y, float z, float* v) const
  {
    if (!_usable) return false;
    const int64_t ix = PELVAR::interp_detail::ifloorf(x), iy = PELVAR::interp_detail::ifloorf(y),
                  iz = PELVAR::interp_detail::ifloorf(z);
    // The cell must lie inside the grid (as the interpolation's own test has it).
    if (!(static_cast<uint64_t>(ix) < static_cast<uint64_t>(_nx - 1) &&
          static_cast<uint64_t>(iy) < static_cast<uint64_t>(_ny - 1) &&
          static_cast<uint64_t>(iz) < static_cast<uint64_t>(_nz - 1))) return false;
    const size_t q = static_cast<size_t>(((iz / B) * _by + iy / B) * _bx + ix / B);
    if (!_uniform[q]) return false;
    *v = _value[q];
    return true;
  }

private:
  int64_t _nx, _ny, _nz, _bx, _by, _bz;
  bool _finite = true, _usable = false;
  std::vector<unsigned char> _uniform;
  std::vector<float> _value;
};

// f moved by A onto its own grid, the way the affine resampling engine does it, but
// computed only where it is used: w = (msk moved by A) * (1 where the sample of f lies
// inside f's grid, else 0), and moved = f moved by A wherever w is not 0 (0 elsewhere).
// Coordinates, validity and samples are formed with the engine's own matrices and
// single-precision steps, so every value used equals the engine's.
// Each row of x starts its coordinates afresh, so the planes can be cut into slabs of
// z on nslab threads with the same values as in one pass.
// With mih and bins given (one slab only), the moved planes are not kept: each is
// handed to mih's soft mutual information as it is made, in the voxel order of a whole
// volume, and *mi receives the value SoftMI(bins, moved, w) would give.
void move_where_weighted(const PELVAR::volume<float>& f, const PELVAR::volume<float>& msk, const MaskShortcut& ms,
                         const NEWMAT::Matrix& A, const PELVAR::volume<float>& grid, PELVAR::volume<float>& moved,
                         PELVAR::volume<float>& w, unsigned int nslab, const MutualInfoHelper* mih = nullptr,
                         const MutualInfoHelper::SoftBins* bins = nullptr, double* mi = nullptr)
{
  const NEWMAT::Matrix iA = NEWMAT::Matrix(A.i() * grid.sampling_mat());
  const NEWMAT::Matrix iT = NEWMAT::IdentityMatrix(4);
  const NEWMAT::Matrix iB = NEWMAT::Matrix(f.sampling_mat().i()) * iA * iT;
  const float m11 = static_cast<float>(iB(1, 1)), m12 = static_cast<float>(iB(1, 2)), m13 = static_cast<float>(iB(1, 3)),
              m14 = static_cast<float>(iB(1, 4)), m21 = static_cast<float>(iB(2, 1)), m22 = static_cast<float>(iB(2, 2)),
              m23 = static_cast<float>(iB(2, 3)), m24 = static_cast<float>(iB(2, 4)), m31 = static_cast<float>(iB(3, 1)),
              m32 = static_cast<float>(iB(3, 2)), m33 = static_cast<float>(iB(3, 3)), m34 = static_cast<float>(iB(3, 4));
  const PELVAR::volume<float>::extrapparams ep;
  const bool xv = ep.xvalid(f), yv = ep.yvalid(f), zv = ep.zvalid(f);
  const double tol = 1e-8, lo = -tol;
  const double xhi = static_cast<double>(f.xsize() - 1) + tol, yhi = static_cast<double>(f.ysize() - 1) + tol,
               zhi = static_cast<double>(f.zsize() - 1) + tol;
  const bool ftri = f.getinterpolationmethod() == PELVAR::trilinear;
  const bool mtri = msk.getinterpolationmethod() == PELVAR::trilinear;
  const bool fspl = f.getinterpolationmethod() == PELVAR::spline;
  const PELVAR::TrilinearSampler<float> fts(f, ep), mts(msk, ep);
  // The coefficients are looked up once, not once per sample.
  std::optional<PELVAR::SplineSampler<float>> fss;
  if (fspl) fss.emplace(f, ep);
  const bool msk_finite = ms.finite();
  const int64_t nx = grid.xsize(), ny = grid.ysize(), nz = grid.zsize();
  // Plane k into mo and wo (nx * ny values each, x fastest).
  auto planes = [&](int64_t k0, int64_t k1, float* mo, float* wo) {
    // Spline samples of a row are gathered and taken together (the same values, with
    // the weights of many points formed side by side).
    std::vector<float> px, py, pz, pv;
    std::vector<int64_t> po;
    if (fspl) {
      px.resize(static_cast<size_t>(nx));
      py.resize(static_cast<size_t>(nx));
      pz.resize(static_cast<size_t>(nx));
      pv.resize(static_cast<size_t>(nx));
      po.resize(static_cast<size_t>(nx));
    }
    for (int64_t k = k0; k < k1; k++) {
      const float fk = static_cast<float>(k);
      for (int64_t j = 0; j < ny; j++) {
        const float fj = static_cast<float>(j);
        float x = m12 * fj + m13 * fk + m14;
        float y = m22 * fj + m23 * fk + m24;
        float z = m32 * fj + m33 * fk + m34;
        const int64_t row = ((k - k0) * ny + j) * nx;
        int64_t np = 0;
        for (int64_t i = 0; i < nx; i++) {
          const int64_t o = row + i;
          const double dx = x, dy = y, dz = z;
          const bool inside = (xv || (dx >= lo && dx <= xhi)) && (yv || (dy >= lo && dy <= yhi)) &&
                              (zv || (dz >= lo && dz <= zhi));
          float wv = 0.0f;
          // A finite mask value times 0 is 0, so outside the grid it need not be sampled.
          if (inside || !msk_finite) {
            float mv;
            if (!(mtri && ms.known(x, y, z, &mv))) mv = mtri ? mts.value(x, y, z) : msk.interpolate(x, y, z, ep);
            wv = mv * (inside ? 1.0f : 0.0f);
          }
          wo[o] = wv;
          if (wv != 0.0f && fspl) {
            px[static_cast<size_t>(np)] = x;
            py[static_cast<size_t>(np)] = y;
            pz[static_cast<size_t>(np)] = z;
            po[static_cast<size_t>(np)] = o;
            np++;
            mo[o] = 0.0f;
          }
          else mo[o] = wv != 0.0f ? (ftri ? fts.value(x, y, z) : f.interpolate(x, y, z, ep)) : 0.0f;
          x += m11;
          y += m21;
          z += m31;
        }
        if (np > 0) {
          fss->values(px.data(), py.data(), pz.data(), np, pv.data());
          for (int64_t q = 0; q < np; q++) mo[po[static_cast<size_t>(q)]] = pv[static_cast<size_t>(q)];
        }
      }
    }
  };
  if (mih) {
    std::vector<float> pm(static_cast<size_t>(nx * ny)), pw(pm.size());
    *mi = mih->SoftMIByPlanes(*bins, [&](int64_t k, const float** v2, const float** wk) {
      planes(k, k + 1, pm.data(), pw.data());
      *v2 = pm.data();
      *wk = pw.data();
    });
    return;
  }
  float* mo = moved.nsfbegin();
  float* wo = w.nsfbegin();
  auto slab = [&](int64_t k0, int64_t k1) { planes(k0, k1, mo + k0 * nx * ny, wo + k0 * nx * ny); };
  // The samplers only read; the volumes' own interpolation may fill caches.
  if (nslab <= 1 || nz < 2 || !mtri || !(ftri || fspl)) slab(0, nz);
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

double PostDravelCFImpl::cf(const NEWMAT::ColumnVector& p, const MutualInfoHelper& fwd_mih,
                            const MutualInfoHelper& bwd_mih, int pe_dir) const try
{
  // Threads lent by the other shell registrations join this evaluation.
  struct Lent
  {
    int n;
    ~Lent() { ShellAlignmentSpareThreads::give_back(n); }
  } lent{_nthr >= 2 ? borrow_spare_threads() : 0};
  return _img->evaluate(p, fwd_mih, bwd_mih, pe_dir, _nthr + static_cast<unsigned int>(lent.n));
} DRAVEL_CATCH("double DRAVEL::PostDravelCFImpl::cf(const NEWMAT::ColumnVector &, const DRAVEL::MutualInfoHelper &, const DRAVEL::MutualInfoHelper &, int) const")

void PostDravelCFImpl::cf_many(const std::vector<NEWMAT::ColumnVector>& p, const MutualInfoHelper& fwd_mih,
                               const MutualInfoHelper& bwd_mih, const PostDravelMILimits& lim, int pe_dir,
                               std::vector<double>& f) const try
{
  f.assign(p.size(), 0.0);
  struct Lent
  {
    int n;
    ~Lent() { ShellAlignmentSpareThreads::give_back(n); }
  } lent{_nthr >= 2 && p.size() >= 2 ? borrow_spare_threads() : 0};
  const unsigned int nt = _nthr + static_cast<unsigned int>(lent.n);
  const unsigned int k = static_cast<unsigned int>(p.size());
  // Side by side only where every sample comes from the read-only samplers (see
  // move_where_weighted); otherwise one after the other.
  if (nt < 2 || k < 2 || !_img->samplers_only()) {
    for (unsigned int i = 0; i < k; i++) f[i] = _img->evaluate(p[i], fwd_mih, bwd_mih, pe_dir, nt);
    return;
  }
  // w evaluations at a time, each on nt / w threads; every one of them fills
  // histograms of its own, so the values are those of one evaluation after the other.
  const unsigned int w = std::min(k, nt);
  const unsigned int per = std::max(1u, nt / w);
  std::vector<std::unique_ptr<MutualInfoHelper>> own_fwd(w), own_bwd(w);
  for (unsigned int t = 1; t < w; t++) {
    own_fwd[t].reset(new MutualInfoHelper(lim.nbins, lim.ref_min, lim.ref_max, lim.ima_min, lim.ima_max));
    own_bwd[t].reset(new MutualInfoHelper(lim.nbins, lim.ima_min, lim.ima_max, lim.ref_min, lim.ref_max));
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
