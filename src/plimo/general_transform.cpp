// The general transform engine behind every warp function: validation, the
// derived matrices, and the row bands computed in parallel.
#include "plimo/warpfns.h"

#include "pelvar/interpolation.h"

#include "utils/threads.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdint>
#include <optional>
#include <type_traits>

namespace RGT_UTILS {

namespace {

// The first three rows of a 4x4 matrix as single-precision coefficients.
struct Affine3x4
{
  // The fourth row of the matrix is not kept, so it is taken to be 0 0 0 1. Products and inverses
  // are formed in double beforehand, and only the finished matrix is narrowed to float here.
  float m11, m12, m13, m14, m21, m22, m23, m24, m31, m32, m33, m34;
  // NEWMAT indices start at 1, so m14, m24 and m34 come from column 4 and hold the translation.
  explicit Affine3x4(const NEWMAT::Matrix& M)
    : m11(static_cast<float>(M(1, 1))), m12(static_cast<float>(M(1, 2))), m13(static_cast<float>(M(1, 3))),
      m14(static_cast<float>(M(1, 4))), m21(static_cast<float>(M(2, 1))), m22(static_cast<float>(M(2, 2))),
      m23(static_cast<float>(M(2, 3))), m24(static_cast<float>(M(2, 4))), m31(static_cast<float>(M(3, 1))),
      m32(static_cast<float>(M(3, 2))), m33(static_cast<float>(M(3, 3))), m34(static_cast<float>(M(3, 4))) {}
};

// The validity test of a volume with its flags resolved once per band rather than
// once per voxel (comparisons in double, as the volume's own test does). The
// bounds are formed once: c + tol >= 0 holds exactly when c >= -tol, and
// max + tol is the same double every time.
struct ValidTest
{
  // A flag that is set makes every position along that axis valid, so the bounds below are not
  // consulted for it.
  bool xv, yv, zv;
  // Inclusive limits in voxel coordinates. An axis of 64 voxels gives -1e-8 to 63 + 1e-8, so the
  // float 63.0 passes and the next float above it, about 63.000004, fails.
  double lo, xhi, yhi, zhi;
  template <class T>
  ValidTest(const PELVAR::volume<T>& v, const typename PELVAR::volume<T>::extrapparams& ep)
    : xv(ep.xvalid(v)), yv(ep.yvalid(v)), zv(ep.zvalid(v)), lo(-tol), xhi(static_cast<double>(v.xsize() - 1) + tol),
      yhi(static_cast<double>(v.ysize() - 1) + tol), zhi(static_cast<double>(v.zsize() - 1) + tol) {}
  // An axis passes if its flag is set or the coordinate lies within the limits, and all three axes
  // must pass. A NaN coordinate fails both comparisons, so it is invalid unless its axis is
  // flagged.
  bool operator()(float x, float y, float z) const
  {
    // Widening float to double is exact, and it lets the comparison use a tolerance that a float
    // near 63 is too coarse to hold.
    const double dx = x, dy = y, dz = z;
    return (xv || (dx >= lo && dx <= xhi)) && (yv || (dy >= lo && dy <= yhi)) && (zv || (dz >= lo && dz <= zhi));
  }
  static constexpr double tol = 1e-8;
  // operator() at the n points into out[q] (1 or 0), the same comparisons in double.
  void row(const float* x, const float* y, const float* z, int64_t n, char* out) const;
};

#if defined(__x86_64__)
// Asked of the processor once, when the program's globals are initialised, so that row() tests a
// plain bool.
const bool has_avx2 = __builtin_cpu_supports("avx2");

// Four points per step: each float widened to double (exactly) and compared with the
// bounds as the scalar test compares them; an axis that is always valid passes.
__attribute__((target("avx2"))) int64_t valid_row4(const ValidTest& t, const float* x, const float* y,
                                                   const float* z, int64_t n, char* out)
{
  // The return value is the number of points done, a multiple of 4. The caller has to finish the
  // rest: with n = 10 this handles points 0 to 7 and returns 8.
  const __m256d lo = _mm256_set1_pd(t.lo);
  const __m256d hi[3] = {_mm256_set1_pd(t.xhi), _mm256_set1_pd(t.yhi), _mm256_set1_pd(t.zhi)};
  const bool always[3] = {t.xv, t.yv, t.zv};
  const float* p[3] = {x, y, z};
  // All bits set means valid in every lane. Each tested axis can only clear lanes, so with all
  // three axes flagged the four points stay valid.
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  int64_t q = 0;
  for (; q + 4 <= n; q += 4) {
    __m256d ok = all;
    for (int a = 0; a < 3; a++) {
      if (always[a]) continue;
      // The load must be the unaligned one: the rows for y and z start n floats after the previous
      // row, at whatever alignment n gives.
      const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(p[a] + q));
      // Both comparisons are ordered, so a NaN gives false just as in the scalar test, and the two
      // routes agree on such points.
      ok = _mm256_and_pd(ok, _mm256_and_pd(_mm256_cmp_pd(v, lo, _CMP_GE_OQ), _mm256_cmp_pd(v, hi[a], _CMP_LE_OQ)));
    }
    // One bit per lane, with the first point in the lowest bit. A mask of binary 0101 writes 1, 0,
    // 1, 0 to out.
    const int m = _mm256_movemask_pd(ok);
    for (int l = 0; l < 4; l++) out[q + l] = static_cast<char>((m >> l) & 1);
  }
  return q;
}
#endif

// Vector steps first, then the scalar test for what is left. Without AVX2 q stays 0 and the scalar
// loop does the whole row, with the same results.
void ValidTest::row(const float* x, const float* y, const float* z, int64_t n, char* out) const
{
  int64_t q = 0;
#if defined(__x86_64__)
  // The check must come before the call, because valid_row4 is compiled for AVX2 and would stop
  // with an illegal instruction on a processor that lacks it.
  if (has_avx2) q = valid_row4(*this, x, y, z, n, out);
#endif
  for (; q < n; q++) out[q] = (*this)(x[q], y[q], z[q]) ? 1 : 0;
}

// Directions index three-element arrays in the band loops (x[dirs[n]], pd[dd[k]]), which do no
// range check of their own. validate_input uses this to keep other values away from them.
bool bad_direction(int d) { return d < 0 || d > 2; }

bool is4x4(const NEWMAT::Matrix& M) { return M.Nrows() == 4 && M.Ncols() == 4; }

// Sampling of one volume with the band's settings resolved once: trilinear and
// spline interpolation are compiled into the band's loops (the spline coefficients
// looked up once per band), every other method goes through the volume's own members.
template <class T>
struct BandSampler
{
  // Both are references, so the volume and its extrapolation settings must outlive the sampler.
  const PELVAR::volume<T>& v;
  const typename PELVAR::volume<T>::extrapparams& ep;
  bool tri;
  bool spl;
  // Built whatever the interpolation method is, but read only when tri is set.
  PELVAR::TrilinearSampler<T> ts;
  // Holds a value only when spl is set, so it must not be dereferenced without testing spl first.
  std::optional<PELVAR::SplineSampler<T>> ss;
  BandSampler(const PELVAR::volume<T>& vol, const typename PELVAR::volume<T>::extrapparams& e)
    : v(vol), ep(e), tri(vol.getinterpolationmethod() == PELVAR::trilinear),
      spl(vol.getinterpolationmethod() == PELVAR::spline), ts(vol, e)
  {
    if (spl) ss.emplace(vol, e);
  }

  // Value only. tri and spl cannot both be set, since they compare the same method with two
  // different constants, so the order of the tests does not matter.
  __attribute__((always_inline)) float value(float x, float y, float z) const
  {
    if (tri) return ts.value(x, y, z);
    if (spl) return ss->value(x, y, z);
    return v.interpolate(x, y, z, ep);
  }
  // Value and the partial along dir (0, 1 or 2). The trilinear and spline samplers are asked for
  // all three partials and one is picked; other methods have a member that computes just the one.
  __attribute__((always_inline)) float value1(float x, float y, float z, int dir, float* dv) const
  {
    if (!tri && !spl) return v.interp1partial(x, y, z, dir, dv, ep);
    float pd[3];
    const float val = value3(x, y, z, &pd[0], &pd[1], &pd[2]);
    *dv = pd[dir];
    return val;
  }
  // Value and all three partials, written through dx, dy and dz.
  __attribute__((always_inline)) float value3(float x, float y, float z, float* dx, float* dy, float* dz) const
  {
    if (tri) return ts.value3(x, y, z, dx, dy, dz);
    if (spl) return ss->value3(x, y, z, dx, dy, dz);
    return v.interp3partial(x, y, z, dx, dy, dz, ep);
  }
};

// The writable blocks of one band's outputs (taken once per band, each write
// marking the volume's cached coefficients stale) and the sampling of f into
// voxel o of them.
// The sampling positions of one output row, kept so that the row is sampled at once.
struct RowPoints
{
  // One allocation serves the three rows: for n = 100, x starts at element 0, y at 100 and z at
  // 200. The pointers aim into pos, so it must not be resized after construction.
  std::vector<float> pos;
  float *x, *y, *z;
  explicit RowPoints(int64_t n) : pos(static_cast<size_t>(3 * n)), x(pos.data()), y(x + n), z(y + n) {}
};

// Each band builds its own copy over the same output volumes. No locking is done around the
// writes: bands cover different j ranges, so they write different voxels. The volumes and the
// direction list must outlive it, since it keeps bare pointers into them.
template <class T>
struct BandOutputs
{
  // Row length and rows per slice of the output. Voxel (i, j, k) has index (k * ny + j) * nx + i
  // in the value, mask and derivative blocks alike.
  int64_t nx, ny;
  T* op;
  T* dp;            // null when no derivatives are wanted
  int64_t dstride;  // distance between the derivative volumes
  char* vp;         // null without a mask
  size_t nd;        // number of derivative volumes written
  const int* dd;    // their directions
  // Without a derivative volume nd is 0 whatever derivdir holds, and dp and dd are then never
  // dereferenced.
  BandOutputs(PELVAR::volume<T>& out, PELVAR::volume<T>* deriv, PELVAR::volume<char>* valid,
              const std::vector<int>& derivdir)
    : nx(out.xsize()), ny(out.ysize()), op(out.nsfbegin()), dp(deriv != nullptr ? deriv->nsfbegin() : nullptr),
      dstride(deriv != nullptr ? deriv->nvoxels() : 0), vp(valid != nullptr ? valid->nsfbegin() : nullptr),
      nd(deriv != nullptr ? derivdir.size() : 0), dd(derivdir.data()) {}

  // nd selects how much is computed: the value alone, the value with one partial, or the value
  // with all three partials. Derivative volume n gets the partial for direction dd[n], so
  // directions {2, 0} put the z partial in volume 0 and the x partial in volume 1.
  __attribute__((always_inline)) void sample(const BandSampler<T>& f, float x, float y, float z, int64_t o) const
  {
    if (nd == 0) op[o] = static_cast<T>(f.value(x, y, z));
    else if (nd == 1) {
      float dv = 0.0f;
      op[o] = static_cast<T>(f.value1(x, y, z, dd[0], &dv));
      dp[o] = static_cast<T>(dv);
    }
    else {
      float pd[3] = {0.0f, 0.0f, 0.0f};
      op[o] = static_cast<T>(f.value3(x, y, z, &pd[0], &pd[1], &pd[2]));
      // Derivative volumes lie one after another, dstride apart. With 500 voxels per volume, voxel
      // 7 of the second one is dp[507].
      for (size_t n = 0; n < nd; n++) dp[static_cast<int64_t>(n) * dstride + o] = static_cast<T>(pd[dd[n]]);
    }
  }

  // sample() and the validity at the points of a row into voxels o, o + 1, ...
  void sample_row(const BandSampler<T>& f, const ValidTest& inside, const RowPoints& r, int64_t o) const
  {
    // Takes a full output row of nx points, so r must have been built with that length and o must
    // be the index of the row's first voxel.
    sample_row(f, r.x, r.y, r.z, nx, o);
    // The mask tests the same positions that were just sampled, and is skipped when the caller
    // asked for none.
    if (vp != nullptr) inside.row(r.x, r.y, r.z, nx, vp + o);
  }

  // sample() at the n points (x[q], y[q], z[q]) into voxels o, o + 1, ...: spline
  // samples are taken a chunk at a time, with the same values and partials.
  void sample_row(const BandSampler<T>& f, const float* x, const float* y, const float* z, int64_t n, int64_t o) const
  {
    if (!f.spl) {
      // The batch call writes straight into the output, which needs op to be a float pointer. The
      // compile-time test keeps the call out of instantiations for other types, which use the loop
      // below.
      if constexpr (std::is_same<T, float>::value) {
        if (f.tri && nd == 0) {
          f.ts.values(x, y, z, n, op + o);
          return;
        }
      }
      for (int64_t q = 0; q < n; q++) sample(f, x[q], y[q], z[q], o + q);
      return;
    }
    // The chunk length bounds the stack buffers, whatever the row length.
    constexpr int64_t C = PELVAR::interp_detail::spline_row_chunk;
    float v[C], pd[3][C];
    for (int64_t q0 = 0; q0 < n; q0 += C) {
      // The last chunk may be short: a row of C + 3 points is taken as C and then 3.
      const int64_t m = n - q0 < C ? n - q0 : C;
      const int64_t oq = o + q0;
      // Without derivatives the partials are not computed at all.
      if (nd == 0) {
        f.ss->values(x + q0, y + q0, z + q0, m, v);
        for (int64_t q = 0; q < m; q++) op[oq + q] = static_cast<T>(v[q]);
        continue;
      }
      // All three partials are computed even when one direction is wanted; the loop below copies
      // out the requested ones, converting to T.
      f.ss->values3(x + q0, y + q0, z + q0, m, v, pd[0], pd[1], pd[2]);
      for (int64_t q = 0; q < m; q++) op[oq + q] = static_cast<T>(v[q]);
      for (size_t k = 0; k < nd; k++) {
        // Start of this chunk in derivative volume k: the volume's offset plus the chunk's first
        // voxel.
        T* dk = dp + static_cast<int64_t>(k) * dstride + oq;
        const float* src = pd[dd[k]];
        for (int64_t q = 0; q < m; q++) dk[q] = static_cast<T>(src[q]);
      }
    }
  }
};

// An affine band: the position is computed at the start of each row and then
// stepped by the first column of A.
template <class T>
void affine_band(unsigned int first_j, unsigned int last_j, const PELVAR::volume<T>& f,
                 const std::vector<unsigned int>& slices, const NEWMAT::Matrix& A, const std::vector<int>& derivdir,
                 const typename PELVAR::volume<T>::extrapparams& fext, PELVAR::volume<T>& out,
                 PELVAR::volume<T>* deriv, PELVAR::volume<char>* valid)
{
  // Bands can be empty: 3 rows over 4 threads give the boundaries 0, 0, 1, 2, 3, so the first band
  // has no rows. Returning here avoids building samplers for nothing.
  if (first_j >= last_j || slices.empty()) return;
  const Affine3x4 a(A);
  const BandOutputs<T> bo(out, deriv, valid, derivdir);
  const BandSampler<T> fs(f, fext);
  const ValidTest inside(f, fext);
  // The positions of one row, then its samples.
  RowPoints r(bo.nx);
  // Slices are taken in the order given, and voxels in slices that are not listed are left as they
  // were.
  for (unsigned int k : slices) {
    const float fk = static_cast<float>(k);
    for (unsigned int j = first_j; j < last_j; j++) {
      const float fj = static_cast<float>(j);
      // Position of voxel i = 0 of this row, so the first column of A does not appear yet.
      float x = a.m12 * fj + a.m13 * fk + a.m14;
      float y = a.m22 * fj + a.m23 * fk + a.m24;
      float z = a.m32 * fj + a.m33 * fk + a.m34;
      // Index of the row's first voxel, in 64 bits. With nx = 4, ny = 3, k = 2 and j = 1 it is (2
      // * 3 + 1) * 4 = 28.
      const int64_t row = (static_cast<int64_t>(k) * bo.ny + j) * bo.nx;
      for (int64_t i = 0; i < bo.nx; i++) {
        r.x[i] = x;
        r.y[i] = y;
        r.z[i] = z;
        // Repeated addition replaces a multiplication per voxel, at the price of rounding that
        // builds up along x. Since each row starts afresh from j and k, the error cannot pass from
        // row to row, and the positions do not depend on how rows are split into bands.
        x += a.m11;
        y += a.m21;
        z += a.m31;
      }
      bo.sample_row(fs, inside, r, row);
    }
  }
}

// Runs worker(first_row, last_row) on every band, the last band on the calling thread.
template <class Worker>
void run_bands(const std::vector<unsigned int>& nrows, Worker worker)
{
  // nrows holds one boundary more than there are bands, so size() - 2 is the index of the last
  // band: 4 bands have 5 boundaries and give 3. It needs at least two entries, or the unsigned
  // subtraction wraps; rows_per_thread guarantees that. worker is captured by reference, so it
  // must stay alive until the last band ends.
  Utilities::run_on_ranges(nrows, static_cast<unsigned int>(nrows.size()) - 2,
                           [&worker](unsigned int first, unsigned int last, unsigned int) { worker(first, last); });
}

} // namespace

// Returns nthr + 1 boundaries, where band t covers rows b[t] up to but not including b[t + 1]. 10
// rows over 4 threads give 0, 2, 5, 7, 10. The first boundary is 0 and the last is nrows, so no
// row is missed or done twice, and band sizes differ by at most one.
std::vector<unsigned int> rows_per_thread(unsigned int nrows, unsigned int nthr)
{
  if (nthr < 1) nthr = 1;
  std::vector<unsigned int> b(nthr + 1);
  for (unsigned int t = 0; t <= nthr; t++) {
    // The product is formed in 64 bits, because nrows * t could overflow 32 bits before the
    // division brings it back into range.
    b[t] = static_cast<unsigned int>((static_cast<uint64_t>(nrows) * t) / nthr);
  }
  return b;
}

// Returns at the first failed check with a message for the caller to throw, and changes nothing.
// The band functions index by directions, slices and volume sizes without checking, so they rely
// on this having passed.
template <class T>
std::tuple<bool, std::string> validate_input(const NEWMAT::Matrix& A, const NEWMAT::Matrix* TT,
                                             const NEWMAT::Matrix* M, const PELVAR::volume<T>& d,
                                             const std::vector<int>& defdir, const std::vector<int>& derivdir,
                                             const std::vector<unsigned int>& slices, const PELVAR::volume<T>& out,
                                             const PELVAR::volume<T>& deriv, const PELVAR::volume<char>* valid)
{
  if (!is4x4(A)) return std::make_tuple(false, std::string("A must be 4x4 matrix"));
  if (TT != nullptr && !is4x4(*TT)) return std::make_tuple(false, std::string("If specified TT must be a 4x4 matrix"));
  if (M != nullptr && !is4x4(*M)) return std::make_tuple(false, std::string("If specified M must be a 4x4 matrix"));
  // defdir names the axis that each volume of d displaces. An affine-only transform therefore has
  // an empty defdir and a d with no volumes.
  if (static_cast<int64_t>(defdir.size()) != d.tsize())
    return std::make_tuple(false, std::string("Mismatch in input. defdir.size() must equal d.tsize()"));
  for (int dd : defdir)
    if (bad_direction(dd)) return std::make_tuple(false, std::string("Displacements can only be specified for directions 0,1 or 2"));
  if (static_cast<int64_t>(derivdir.size()) != deriv.tsize())
    return std::make_tuple(false, std::string("Mismatch in input. derivdir.size() must equal deriv.tsize()"));
  for (int dd : derivdir)
    if (bad_direction(dd)) return std::make_tuple(false, std::string("Derivatives can only be specified for directions 0,1 or 2"));
  // The output must be sized by the caller, because its grid defines which positions are computed.
  if (!(out.nvoxels() > 0)) return std::make_tuple(false, std::string("Size of vout must be set"));
  // An empty list passes and later means all slices. Repeated entries are accepted too, as long as
  // the list is no longer than the volume has slices.
  if (!slices.empty() && static_cast<int64_t>(slices.size()) > out.zsize())
    return std::make_tuple(false, std::string("Mismatch between slices and out input"));
  // Entries are unsigned, so a negative number converted by the caller arrives as a huge one and
  // is rejected here as well.
  for (unsigned int s : slices)
    if (!(static_cast<int64_t>(s) < out.zsize())) return std::make_tuple(false, std::string("Invalid element in slices"));
  // deriv[0] may be touched only when derivdir is not empty; the size check above then ensures
  // that deriv has a first volume.
  if (!derivdir.empty() && !PELVAR::samesize(out, deriv[0]))
    return std::make_tuple(false, std::string("vout and deriv must have same dimensions"));
  if (valid != nullptr && !PELVAR::samesize(out, *valid))
    return std::make_tuple(false, std::string("vout and valid must have same dimensions"));
  return std::make_tuple(true, std::string("All good!"));
}

template <class T>
std::pair<typename PELVAR::volume<T>::extrapparams, typename PELVAR::volume<T>::extrapparams>
calculate_extrapolation(const PELVAR::volume<T>& f, const PELVAR::volume<T>& d,
                        const typename PELVAR::volume<T>::extrapparams& infext,
                        const typename PELVAR::volume<T>::extrapparams& /*indext*/)
{
  typename PELVAR::volume<T>::extrapparams fext;
  // The displacement field is read with extraslice, except when there is a field and the input
  // image is periodic, in which case the field is periodic too.
  PELVAR::extrapolation m = PELVAR::extraslice;
  if (d.tsize() != 0 && infext.method(f) == PELVAR::periodic) m = PELVAR::periodic;
  // The per-axis validity flags for the field come from the input image's settings, so an axis
  // that is valid everywhere for the image is also valid everywhere in the field's own test.
  typename PELVAR::volume<T>::extrapparams dext(m, infext.xvalid(f), infext.yvalid(f), infext.zvalid(f));
  return std::make_pair(fext, dext);
}

// Builds the matrix that takes output voxels, with TT undone, to field voxels, or back to output
// voxels when there is no field. The flag says whether it differs from the identity enough to
// matter.
template <class T>
std::tuple<NEWMAT::Matrix, bool> make_iT(const PELVAR::volume<T>& d, const PELVAR::volume<T>& out,
                                         const NEWMAT::Matrix* TT)
{
  const bool field = d.tsize() != 0;
  NEWMAT::Matrix iT;
  if (TT != nullptr) {
    // Read right to left: output voxel to coordinates, through the inverse of TT, then to voxels
    // of the field.
    if (field) iT = d.sampling_mat().i() * TT->i() * out.sampling_mat();
    else iT = out.sampling_mat().i() * TT->i() * out.sampling_mat();
  }
  else if (field) iT = d.sampling_mat().i() * out.sampling_mat();
  else iT = NEWMAT::IdentityMatrix(4);
  const NEWMAT::Matrix diff = iT - NEWMAT::IdentityMatrix(4);
  // The largest element of the difference decides. An output grid twice as fine as the field has
  // 0.5 on the diagonal, a difference of 0.5, so the field must be interpolated. Below 1e-6 the
  // two grids are treated as one.
  const bool useiT = diff.MaximumAbsoluteValue() > 1e-6;
  return std::make_tuple(iT, useiT);
}

template <class T>
void affine_no_derivs(unsigned int first_j, unsigned int last_j, const PELVAR::volume<T>& f,
                      const std::vector<unsigned int>& slices, const NEWMAT::Matrix& A,
                      const typename PELVAR::volume<T>::extrapparams& fext, PELVAR::volume<T>& out,
                      PELVAR::volume<char>* valid)
{
  // The empty direction list is a temporary that lives until affine_band returns, so the pointer
  // BandOutputs keeps to it does not outlast it.
  affine_band(first_j, last_j, f, slices, A, std::vector<int>(), fext, out, static_cast<PELVAR::volume<T>*>(nullptr),
              valid);
}

template <class T>
void affine_with_derivs(unsigned int first_j, unsigned int last_j, const PELVAR::volume<T>& f,
                        const std::vector<unsigned int>& slices, const NEWMAT::Matrix& A,
                        const std::vector<int>& derivdir, const typename PELVAR::volume<T>::extrapparams& fext,
                        PELVAR::volume<T>& out, PELVAR::volume<T>& deriv, PELVAR::volume<char>* valid)
{
  affine_band(first_j, last_j, f, slices, A, derivdir, fext, out, &deriv, valid);
}

// Used when output and field share a voxel grid, so displacements are read at the voxel's own
// indices without interpolation. For each voxel, A takes the indices to the space of the
// displacements, the displacements are added, and M takes the sum to voxels of f.
template <class T>
void displacements_no_iT(unsigned int first_j, unsigned int last_j, const PELVAR::volume<T>& f,
                         const std::vector<unsigned int>& slices, const NEWMAT::Matrix& A,
                         const PELVAR::volume<T>& d, const std::vector<int>& defdir, const NEWMAT::Matrix& M,
                         const std::vector<int>& derivdir, const typename PELVAR::volume<T>::extrapparams& fext,
                         const typename PELVAR::volume<T>::extrapparams& dext, PELVAR::volume<T>& out,
                         PELVAR::volume<T>& deriv, PELVAR::volume<char>* valid)
{
  if (first_j >= last_j || slices.empty()) return;
  const Affine3x4 a(A), m(M);
  // deriv is passed on only when directions were requested, so an unused derivative volume is not
  // opened for writing.
  const BandOutputs<T> bo(out, derivdir.empty() ? nullptr : &deriv, valid, derivdir);
  const BandSampler<T> fs(f, fext);
  const ValidTest inside(f, fext);
  const size_t nf = defdir.size();
  const int* dirs = defdir.data();
  // The usual field of one volume per axis, in axis order, adds without indexing.
  const bool xyz = nf == 3 && dirs[0] == 0 && dirs[1] == 1 && dirs[2] == 2;
  // Raw access to the field: component n of a voxel lies n * dnv elements after component 0.
  const T* fd = d.fbegin();
  const int64_t dnx = d.xsize(), dny = d.ysize(), dnz = d.zsize(), dnv = d.nvoxels();
  RowPoints r(bo.nx);
  for (unsigned int k : slices) {
    const float fk = static_cast<float>(k);
    // Terms that stay fixed over a slice or a row are taken out of the inner loop. Unlike in
    // affine_band, x is computed from i for each voxel rather than stepped, so no rounding
    // accumulates along the row.
    const float a13 = a.m13 * fk, a23 = a.m23 * fk, a33 = a.m33 * fk;
    for (unsigned int j = first_j; j < last_j; j++) {
      const float fj = static_cast<float>(j);
      const float a12 = a.m12 * fj, a22 = a.m22 * fj, a32 = a.m32 * fj;
      const int64_t row = (static_cast<int64_t>(k) * bo.ny + j) * bo.nx;
      // The field on the output grid: read at the voxel's own indices up to iin,
      // extrapolated beyond it.
      const bool rowin = static_cast<int64_t>(j) < dny && static_cast<int64_t>(k) < dnz;
      // Number of leading voxels in this row that the field covers. With 100 output voxels and 80
      // in the field it is 80, and voxels 80 to 99 are extrapolated. It is 0 when the row itself
      // lies outside the field.
      const int64_t iin = rowin ? (bo.nx < dnx ? bo.nx : dnx) : 0;
      // For a row outside the field the pointer is just a valid filler: iin is 0, so nothing is
      // read through it.
      const T* drow = rowin ? fd + (static_cast<int64_t>(k) * dny + j) * dnx : fd;
      for (int64_t i = 0; i < bo.nx; i++) {
        const float fi = static_cast<float>(i);
        float x[3] = {a.m11 * fi + a12 + a13 + a.m14, a.m21 * fi + a22 + a23 + a.m24, a.m31 * fi + a32 + a33 + a.m34};
        if (xyz && i < iin) {
          x[0] += static_cast<float>(drow[i]);
          x[1] += static_cast<float>(drow[dnv + i]);
          x[2] += static_cast<float>(drow[2 * dnv + i]);
        }
        else {
          // Handles fewer components, another axis order and voxels beyond the field. Components
          // naming the same axis add up, and axes that are not named keep their affine position.
          for (size_t n = 0; n < nf; n++) {
            const T dv = i < iin ? drow[static_cast<int64_t>(n) * dnv + i]
                                 : d(i, j, k, static_cast<int64_t>(n), dext);
            x[dirs[n]] += static_cast<float>(dv);
          }
        }
        // M is applied after the displacement, so the displacement is added in the space between A
        // and M and not in voxels of f.
        r.x[i] = m.m11 * x[0] + m.m12 * x[1] + m.m13 * x[2] + m.m14;
        r.y[i] = m.m21 * x[0] + m.m22 * x[1] + m.m23 * x[2] + m.m24;
        r.z[i] = m.m31 * x[0] + m.m32 * x[1] + m.m33 * x[2] + m.m34;
      }
      bo.sample_row(fs, inside, r, row);
    }
  }
}

// Used when the field has a grid of its own or TT moves it. Each output voxel is first taken by iT
// to a field position p; the displacements are interpolated there, added to A * p, and the sum
// goes through M to a position in f.
template <class T>
void displacements_with_iT(unsigned int first_j, unsigned int last_j, const PELVAR::volume<T>& f,
                           const std::vector<unsigned int>& slices, const NEWMAT::Matrix& iT,
                           const NEWMAT::Matrix& A, const PELVAR::volume<T>& d, const std::vector<int>& defdir,
                           const NEWMAT::Matrix& M, const std::vector<int>& derivdir,
                           const typename PELVAR::volume<T>::extrapparams& fext,
                           const typename PELVAR::volume<T>::extrapparams& dext, PELVAR::volume<T>& out,
                           PELVAR::volume<T>& deriv, PELVAR::volume<char>* valid)
{
  if (first_j >= last_j || slices.empty()) return;
  const Affine3x4 t(iT), a(A), m(M);
  const BandOutputs<T> bo(out, derivdir.empty() ? nullptr : &deriv, valid, derivdir);
  const BandSampler<T> fs(f, fext);
  const ValidTest inside(f, fext);
  const size_t nf = defdir.size();
  const int* dirs = defdir.data();
  std::vector<BandSampler<T>> ds;
  // Reserving first means the samplers are not relocated while the vector is filled.
  ds.reserve(nf);
  // One sampler per field component, built once per band and sharing the same extrapolation
  // settings.
  for (size_t n = 0; n < nf; n++) ds.emplace_back(d[static_cast<int64_t>(n)], dext);
  const ValidTest dinside(d, dext);
  for (unsigned int k : slices) {
    const float fk = static_cast<float>(k);
    const float t13 = t.m13 * fk, t23 = t.m23 * fk, t33 = t.m33 * fk;
    for (unsigned int j = first_j; j < last_j; j++) {
      const float fj = static_cast<float>(j);
      const float t12 = t.m12 * fj, t22 = t.m22 * fj, t32 = t.m32 * fj;
      const int64_t row = (static_cast<int64_t>(k) * bo.ny + j) * bo.nx;
      for (int64_t i = 0; i < bo.nx; i++) {
        const int64_t o = row + i;
        const float fi = static_cast<float>(i);
        // Position in field voxels, usually fractional. Both the affine part and the displacement
        // lookup start from it.
        const float p[3] = {t.m11 * fi + t12 + t13 + t.m14, t.m21 * fi + t22 + t23 + t.m24,
                            t.m31 * fi + t32 + t33 + t.m34};
        float x[3] = {a.m11 * p[0] + a.m12 * p[1] + a.m13 * p[2] + a.m14,
                      a.m21 * p[0] + a.m22 * p[1] + a.m23 * p[2] + a.m24,
                      a.m31 * p[0] + a.m32 * p[1] + a.m33 * p[2] + a.m34};
        // The field is sampled at p and not at the partly displaced x, so the order of the
        // components does not affect where they are read.
        for (size_t n = 0; n < nf; n++) x[dirs[n]] += ds[n].value(p[0], p[1], p[2]);
        // Tested only when a mask is wanted.
        const bool fieldok = bo.vp != nullptr && dinside(p[0], p[1], p[2]);
        const float xx = m.m11 * x[0] + m.m12 * x[1] + m.m13 * x[2] + m.m14;
        const float yy = m.m21 * x[0] + m.m22 * x[1] + m.m23 * x[2] + m.m24;
        const float zz = m.m31 * x[0] + m.m32 * x[1] + m.m33 * x[2] + m.m34;
        bo.sample(fs, xx, yy, zz, o);
        // A voxel is marked valid only if its position lies inside both the field and f. A
        // displacement that was extrapolated clears the mask even when the final position falls
        // within f.
        if (bo.vp != nullptr) bo.vp[o] = (fieldok && inside(xx, yy, zz)) ? 1 : 0;
      }
    }
  }
}

// Settles the output's world matrices after resampling. If both codes are set they are kept; if
// just one is set it is copied to the other; if neither is, they come from the field, or without a
// field are derived from f. When no source has a code the output keeps its zero codes.
template <class T>
void set_sqform(const PELVAR::volume<T>& f, const PELVAR::volume<T>& d, const std::vector<int>& defdir,
                NEWMAT::Matrix iA, const NEWMAT::Matrix* TT, const NEWMAT::Matrix* M, PELVAR::volume<T>& out,
                PELVAR::volume<T>& deriv)
{
  if (out.sform_code() == 0 && out.qform_code() != 0) out.set_sform(out.qform_code(), out.qform_mat());
  else if (out.qform_code() == 0 && out.sform_code() != 0) out.set_qform(out.sform_code(), out.sform_mat());
  else if (out.sform_code() == 0 && out.qform_code() == 0) {
    if (!defdir.empty()) {
      // The field's sform is preferred to its qform, and whichever is used fills both of the
      // output's matrices.
      if (d.sform_code() != 0) {
        out.set_sform(d.sform_code(), d.sform_mat());
        out.set_qform(d.sform_code(), d.sform_mat());
      }
      else if (d.qform_code() != 0) {
        out.set_sform(d.qform_code(), d.qform_mat());
        out.set_qform(d.qform_code(), d.qform_mat());
      }
    }
    else if (f.sform_code() != 0 || f.qform_code() != 0) {
      // Output voxel -> input voxel -> the input's world: X S(f)^-1 M^-1 A^-1 TT^-1 S(out),
      // where iA = A^-1 S(out) here.
      const NEWMAT::Matrix X = f.sform_code() != 0 ? f.sform_mat() : f.qform_mat();
      const NEWMAT::Matrix Sout = out.sampling_mat();
      NEWMAT::Matrix m = X * f.sampling_mat().i();
      if (M != nullptr) m = m * M->i();
      // Multiplying by Sout.i() strips S(out) from iA and leaves the inverse of A. That holds only
      // in the no-field case, which is the one handled in this branch.
      m = m * (iA * Sout.i());
      if (TT != nullptr) m = m * TT->i();
      m = m * Sout;
      // Both forms get the same matrix and a non-zero code, so that they count as set.
      out.set_sform(2, m);
      out.set_qform(2, m);
    }
  }
  // Derivatives lie on the output grid, so they take its final matrices. This has to follow the
  // block above, which may have just changed them.
  if (deriv.tsize() > 0) {
    deriv.set_sform(out.sform_code(), out.sform_mat());
    deriv.set_qform(out.qform_code(), out.qform_mat());
  }
}

// The templates are defined in this source file, so a type can be used from other sources only if
// it is instantiated here. The two displacement functions are not part of the macro and are
// instantiated separately below it.
#define RGT_INSTANCES(T)                                                                                            \
  template std::tuple<bool, std::string> validate_input(                                                           \
    const NEWMAT::Matrix&, const NEWMAT::Matrix*, const NEWMAT::Matrix*, const PELVAR::volume<T>&,                 \
    const std::vector<int>&, const std::vector<int>&, const std::vector<unsigned int>&, const PELVAR::volume<T>&, \
    const PELVAR::volume<T>&, const PELVAR::volume<char>*);                                                        \
  template std::pair<PELVAR::volume<T>::extrapparams, PELVAR::volume<T>::extrapparams> calculate_extrapolation(   \
    const PELVAR::volume<T>&, const PELVAR::volume<T>&, const PELVAR::volume<T>::extrapparams&,                   \
    const PELVAR::volume<T>::extrapparams&);                                                                       \
  template std::tuple<NEWMAT::Matrix, bool> make_iT(const PELVAR::volume<T>&, const PELVAR::volume<T>&,            \
                                                    const NEWMAT::Matrix*);                                        \
  template void affine_no_derivs(unsigned int, unsigned int, const PELVAR::volume<T>&,                             \
                                 const std::vector<unsigned int>&, const NEWMAT::Matrix&,                          \
                                 const PELVAR::volume<T>::extrapparams&, PELVAR::volume<T>&, PELVAR::volume<char>*); \
  template void affine_with_derivs(unsigned int, unsigned int, const PELVAR::volume<T>&,                           \
                                   const std::vector<unsigned int>&, const NEWMAT::Matrix&, const std::vector<int>&, \
                                   const PELVAR::volume<T>::extrapparams&, PELVAR::volume<T>&, PELVAR::volume<T>&, \
                                   PELVAR::volume<char>*);                                                         \
  template void set_sqform(const PELVAR::volume<T>&, const PELVAR::volume<T>&, const std::vector<int>&,            \
                           NEWMAT::Matrix, const NEWMAT::Matrix*, const NEWMAT::Matrix*, PELVAR::volume<T>&,       \
                           PELVAR::volume<T>&);
RGT_INSTANCES(float)
#undef RGT_INSTANCES

template void displacements_no_iT(unsigned int, unsigned int, const PELVAR::volume<float>&,
                                  const std::vector<unsigned int>&, const NEWMAT::Matrix&, const PELVAR::volume<float>&,
                                  const std::vector<int>&, const NEWMAT::Matrix&, const std::vector<int>&,
                                  const PELVAR::volume<float>::extrapparams&, const PELVAR::volume<float>::extrapparams&,
                                  PELVAR::volume<float>&, PELVAR::volume<float>&, PELVAR::volume<char>*);
template void displacements_with_iT(unsigned int, unsigned int, const PELVAR::volume<float>&,
                                    const std::vector<unsigned int>&, const NEWMAT::Matrix&, const NEWMAT::Matrix&,
                                    const PELVAR::volume<float>&, const std::vector<int>&, const NEWMAT::Matrix&,
                                    const std::vector<int>&, const PELVAR::volume<float>::extrapparams&,
                                    const PELVAR::volume<float>::extrapparams&, PELVAR::volume<float>&,
                                    PELVAR::volume<float>&, PELVAR::volume<char>*);

} // namespace RGT_UTILS

namespace PELVAR {

// Validates, derives the matrices, fills the output in parallel bands of rows, then sets the world
// matrices. The band function depends on whether there is a field and whether its grid matches the
// output's. slices is taken by value because an empty list is filled in here.
template <class T>
void raw_general_transform(const volume<T>& f, const NEWMAT::Matrix& A, const volume<T>& d,
                           const std::vector<int>& defdir, const std::vector<int>& derivdir,
                           std::vector<unsigned int> slices, const NEWMAT::Matrix* TT, const NEWMAT::Matrix* M,
                           volume<T>& out, volume<T>& deriv, volume<char>* valid, Utilities::NoOfThreads nthr,
                           const typename volume<T>::extrapparams& infext,
                           const typename volume<T>::extrapparams& indext)
{
  // This has to come before anything else, since the inverses and band loops below assume 4x4
  // matrices and matching sizes.
  const auto check = RGT_UTILS::validate_input(A, TT, M, d, defdir, derivdir, slices, out, deriv, valid);
  if (!std::get<0>(check)) throw PlimoException("PELVAR::raw_general_transform: " + std::get<1>(check));
  // An empty list stands for the whole volume: with 3 slices it becomes 0, 1, 2.
  if (slices.empty()) {
    slices.resize(static_cast<size_t>(out.zsize()));
    for (size_t k = 0; k < slices.size(); k++) slices[k] = static_cast<unsigned int>(k);
  }
  const auto ext = RGT_UTILS::calculate_extrapolation(f, d, infext, indext);
  const typename volume<T>::extrapparams& fext = ext.first;
  const typename volume<T>::extrapparams& dext = ext.second;
  const auto iTt = RGT_UTILS::make_iT(d, out, TT);
  const NEWMAT::Matrix& iT = std::get<0>(iTt);
  const bool useiT = std::get<1>(iTt);
  // The inverse of A applied to voxels of the grid the band loop starts from: the output grid
  // without a field, the field's own grid with one.
  const NEWMAT::Matrix iA = defdir.empty() ? NEWMAT::Matrix(A.i() * out.sampling_mat())
                                           : NEWMAT::Matrix(A.i() * d.sampling_mat());
  // Takes displaced positions through the inverse of M, if given, to voxels of the input.
  const NEWMAT::Matrix iM = M != nullptr ? NEWMAT::Matrix(f.sampling_mat().i() * M->i())
                                         : NEWMAT::Matrix(f.sampling_mat().i());
  const unsigned int n = nthr._n < 1 ? 1u : nthr._n;
  // Rows are split along y and every band visits all the slices, so the work is shared even when a
  // single slice is requested.
  const std::vector<unsigned int> nrows = RGT_UTILS::rows_per_thread(static_cast<unsigned int>(out.ysize()), n);

  if (defdir.empty()) {
    // With no displacement to add in between, the whole chain collapses into one matrix, applied
    // right to left. iT is included whether or not useiT is set, since it costs nothing extra
    // here.
    const NEWMAT::Matrix iB = iM * iA * iT;
    if (derivdir.empty()) {
      RGT_UTILS::run_bands(nrows, [&](unsigned int fj, unsigned int lj) {
        RGT_UTILS::affine_no_derivs(fj, lj, f, slices, iB, fext, out, valid);
      });
    }
    else {
      RGT_UTILS::run_bands(nrows, [&](unsigned int fj, unsigned int lj) {
        RGT_UTILS::affine_with_derivs(fj, lj, f, slices, iB, derivdir, fext, out, deriv, valid);
      });
    }
  }
  else if (!useiT) {
    // iT is close enough to the identity to be dropped, and output voxel indices serve directly as
    // field indices.
    RGT_UTILS::run_bands(nrows, [&](unsigned int fj, unsigned int lj) {
      RGT_UTILS::displacements_no_iT(fj, lj, f, slices, iA, d, defdir, iM, derivdir, fext, dext, out, deriv, valid);
    });
  }
  else {
    RGT_UTILS::run_bands(nrows, [&](unsigned int fj, unsigned int lj) {
      RGT_UTILS::displacements_with_iT(fj, lj, f, slices, iT, iA, d, defdir, iM, derivdir, fext, dext, out, deriv,
                                       valid);
    });
  }
  // Runs once after the bands, on the calling thread. iA is passed in the form set_sqform expects
  // when there is no field, and is not used there otherwise.
  RGT_UTILS::set_sqform(f, d, defdir, iA, TT, M, out, deriv);
}

template <class T>
void raw_general_transform(const volume<T>& vin, const NEWMAT::Matrix& A, const volume<T>& d,
                           const std::vector<int>& defdir, const std::vector<int>& derivdir, volume<T>& vout,
                           volume<T>& deriv, volume<char>& invol, Utilities::NoOfThreads nthreads)
{
  // The empty slice list selects every slice, and the null pointers leave out TT and M. A mask is
  // always written, so invol must already have the size of vout or validation throws.
  raw_general_transform(vin, A, d, defdir, derivdir, std::vector<unsigned int>(), nullptr, nullptr, vout, deriv,
                        &invol, nthreads, typename volume<T>::extrapparams(), typename volume<T>::extrapparams());
}

template void raw_general_transform(const volume<float>&, const NEWMAT::Matrix&, const volume<float>&,
                                    const std::vector<int>&, const std::vector<int>&, std::vector<unsigned int>,
                                    const NEWMAT::Matrix*, const NEWMAT::Matrix*, volume<float>&, volume<float>&,
                                    volume<char>*, Utilities::NoOfThreads, const volume<float>::extrapparams&,
                                    const volume<float>::extrapparams&);
template void raw_general_transform(const volume<float>&, const NEWMAT::Matrix&, const volume<float>&,
                                    const std::vector<int>&, const std::vector<int>&, volume<float>&, volume<float>&,
                                    volume<char>&, Utilities::NoOfThreads);

} // namespace PELVAR
