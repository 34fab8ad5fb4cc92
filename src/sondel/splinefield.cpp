/*
 * Supplies the pieces of a least-squares fit of a cubic B-spline field: its values, the Jacobian
 * J, products of J with images, and the bending energy with its gradient and Hessian. The
 * constructor tabulates value and first-derivative weights and the one-dimensional overlap
 * integrals, and the later methods combine these one axis at a time. J'J and the bending Hessian
 * share a band layout with seven offsets per axis, which bands_as_matrix turns into a sparse
 * matrix. The coefficients enter only the field values, the energy and its gradient, so J and the
 * matrices do not change with SetCoef.
 */
#include "sondel/splinefield.h"

#include <cmath>
#include <cstring>

#include "orvik/SparseBFMatrix.h"
#include "sarnet/splinefield.h"

namespace SONDEL {

namespace {

// First derivative of CubicSplineField::B with respect to t. It is odd, and the two pieces meet at
// -0.5 for t = 1 and at 0.5 for t = -1.
double dB(double t)
{
  const double a = std::fabs(t);
  if (a < 1.0) return -2.0 * t + 1.5 * t * a;
  if (a < 2.0) {
    const double b = 2.0 - a;
    return t > 0.0 ? -0.5 * b * b : 0.5 * b * b;
  }
  return 0.0;
}

// Second derivative of B: -2 at the centre, 1 at |t| = 1, 0 from |t| = 2 on, and linear in
// between.
double d2B(double t)
{
  const double a = std::fabs(t);
  if (a < 1.0) return -2.0 + 3.0 * a;
  if (a < 2.0) return 2.0 - a;
  return 0.0;
}

// The m-th derivative (per voxel) of the basis function of coefficient i at voxel position x.
double basis(unsigned int m, double x, unsigned int ksp, unsigned int i)
{
  // Knots step by whole multiples of ksp from voxel 0, so the last one may lie beyond the last
  // voxel; CubicSplineField spreads its knots evenly over the axis instead. Each derivative with
  // respect to x brings a factor 1 / k by the chain rule, which is why the returns below divide by
  // k or k * k.
  const double k = static_cast<double>(ksp);
  const double t = x / k + 1.0 - static_cast<double>(i);
  if (m == 0) return SARNET::CubicSplineField::B(t);
  if (m == 1) return dB(t) / k;
  return d2B(t) / (k * k);
}

// Banded (offsets -3..3) matrix of integrals over [0, n-1] of products of m-th
// derivatives, in voxel units. A one-voxel axis is a single point of unit length.
std::vector<double> overlap_integrals(unsigned int n, unsigned int ksp, unsigned int m, unsigned int nc)
{
  // Entry i * 7 + (j - i + 3) holds the pair (i, j). Basis functions more than three apart do not
  // overlap, so seven offsets are enough; slots whose j falls outside the axis stay zero.
  std::vector<double> P(static_cast<size_t>(nc) * 7, 0.0);
  std::vector<std::pair<double, double>> pts;  // position, weight
  // The integral becomes a plain product of values at voxel 0: for m = 0 the pair (0, 1) gets 1/6
  // * 2/3 = 1/9.
  if (n == 1) pts.emplace_back(0.0, 1.0);
  else {
    // Four-point Gauss-Legendre is exact for the degree-6 products on each knot interval.
    static const double gx[4] = {-0.8611363115940526, -0.3399810435848563, 0.3399810435848563, 0.8611363115940526};
    // These weights sum to 2, the length of [-1, 1], hence the factor (hi - lo) / 2 where they are
    // used.
    static const double gw[4] = {0.3478548451374538, 0.6521451548625461, 0.6521451548625461, 0.3478548451374538};
    const double end = static_cast<double>(n - 1);
    // The last interval is cut at the last voxel: n = 10 with ksp = 4 gives [0, 4], [4, 8] and [8,
    // 9]. Without the cut the energy would count field outside the image.
    for (double lo = 0.0; lo < end; lo += ksp) {
      const double hi = std::min(end, lo + ksp);
      for (int q = 0; q < 4; q++) pts.emplace_back(0.5 * (lo + hi) + 0.5 * (hi - lo) * gx[q], 0.5 * (hi - lo) * gw[q]);
    }
  }
  for (const auto& p : pts) {
    // First basis function that reaches this point. For ksp = 4 and position 5 it is 1, since
    // function 0 lies at t = 2.25, outside its support.
    const unsigned int f = static_cast<unsigned int>(std::floor(p.first / ksp));
    for (unsigned int i = f; i < f + 4 && i < nc; i++) {
      const double bi = basis(m, p.first, ksp, i);
      // Only j >= i is summed; the other half is copied afterwards, so symmetry does not depend on
      // rounding.
      for (unsigned int j = i; j < f + 4 && j < nc; j++)
        P[static_cast<size_t>(i) * 7 + (j + 3 - i)] += p.second * (bi * basis(m, p.first, ksp, j));
    }
  }
  // The lower band is the mirror of the upper one, bit for bit.
  for (unsigned int i = 0; i < nc; i++)
    for (unsigned int j = i + 1; j < nc && j <= i + 3; j++) P[static_cast<size_t>(j) * 7 + (i + 3 - j)] = P[static_cast<size_t>(i) * 7 + (j + 3 - i)];
  return P;
}

} // namespace

// ---------------------------------------------------------------- kernels

template <class T>
Spline1D<T>::Spline1D(unsigned int n, unsigned int ksp, unsigned int deriv) : _n(n), _ksp(ksp), _w(nullptr)
{
  if (n == 0) throw SondelException("Spline1D: empty axis");
  if (ksp == 0) throw SondelException("Spline1D: knot spacing must be at least one voxel");
  // Allocated after the argument checks, so their exceptions leave nothing to free. The weights of
  // voxel x occupy the four places from 4 * x.
  _w = new T[4 * static_cast<size_t>(n)];
  for (unsigned int x = 0; x < n; x++)
    for (unsigned int j = 0; j < 4; j++)
      _w[4 * static_cast<size_t>(x) + j] = static_cast<T>(basis(deriv, x, ksp, First(x) + j));
}

template <class T>
Spline1D<T>::Spline1D(const Spline1D& s) : _n(s._n), _ksp(s._ksp), _w(new T[4 * static_cast<size_t>(s._n)])
{
  // Each object deletes its own array, so a copy needs its own storage; sharing the pointer would
  // free it twice.
  std::memcpy(_w, s._w, sizeof(T) * 4 * static_cast<size_t>(_n));
}

template <class T>
Spline1D<T>::~Spline1D() { delete[] _w; }

template <class T>
Spline3D<T>::Spline3D(const std::vector<unsigned int>& isz, const std::vector<double>& vxs,
                      const std::vector<unsigned int>& ksp, unsigned int deriv)
  : _vxs(new T[3]), _csz(new unsigned int[3])
{
  // The destructor does not run when a constructor throws, so the two arrays have to be released
  // here. _sp is a complete member by then and is destroyed by the language.
  try {
    for (unsigned int d = 0; d < 3; d++) {
      _sp.emplace_back(isz[d], ksp[d], deriv);
      _vxs[d] = static_cast<T>(vxs[d]);
      // Read back from the kernel just added, so the coefficient count and the weights come from
      // one place.
      _csz[d] = _sp[d].NCoef();
    }
  }
  catch (...) {
    delete[] _vxs;
    delete[] _csz;
    throw;
  }
}

template <class T>
Spline3D<T>::~Spline3D()
{
  delete[] _vxs;
  delete[] _csz;
  // then _sp, by its own destructor
}

// The template bodies live in this source file, so other sources can link only against the types
// instantiated here.
template class Spline1D<double>;
template class Spline3D<double>;

sondel::~sondel() {}

// ---------------------------------------------------------------- construction

namespace {

// Hands its knot-spacing argument back so that it can be called inside the member initialiser of
// _sp. The vector lengths are thus checked before Spline3D indexes them.
const std::vector<unsigned int>& checked_ksp(const std::vector<unsigned int>& psz, const std::vector<double>& pvxs,
                                             const std::vector<unsigned int>& pksp, int order)
{
  if (psz.size() != 3 || pvxs.size() != 3 || pksp.size() != 3)
    throw SondelException("splinefield: image size, voxel size and knot spacing need three values each");
  if (order != 3) throw SondelException("splinefield: only cubic splines (order 3) are available");
  for (unsigned int d = 0; d < 3; d++) {
    if (psz[d] == 0) throw SondelException("splinefield: empty image grid");
    if (pksp[d] == 0) throw SondelException("splinefield: knot spacing must be at least one voxel");
    // Written as a negated test so that NaN is refused as well.
    if (!(pvxs[d] > 0.0)) throw SondelException("splinefield: voxel sizes must be positive");
  }
  return pksp;
}

} // namespace

// _sp holds the weights for values and the single entry of _dsp those for first derivatives. The
// coefficients start at zero, so a new field is zero everywhere until SetCoef is called.
splinefield::splinefield(const std::vector<unsigned int>& psz, const std::vector<double>& pvxs,
                         const std::vector<unsigned int>& pksp, int order, Utilities::NoOfThreads nthr)
  : _isz(psz), _nthr(nthr._n), _sp(psz, pvxs, checked_ksp(psz, pvxs, pksp, order), 0)
{
  // Every axis of this object holds first-derivative weights. A derivative such as {1, 0, 0} takes
  // its x weights from here and its y and z weights from _sp.
  _dsp.push_back(std::make_shared<Spline3D<double>>(psz, pvxs, pksp, 1));
  _coef.assign(NCoef(), 0.0);
  for (unsigned int d = 0; d < 3; d++) {
    for (unsigned int m = 0; m < 3; m++) {
      _bei[d][m] = overlap_integrals(psz[d], pksp[d], m, _sp.NCoef(d));
      // Converts from voxel units to the units of pvxs: the integration contributes one factor of
      // the voxel size and the two m-th derivatives contribute 2m inverse factors. For 2 mm voxels
      // the factors are 2, 0.5 and 0.125 for m = 0, 1 and 2.
      const double s = std::pow(pvxs[d], 1.0 - 2.0 * m);
      for (double& v : _bei[d][m]) v *= s;
    }
  }
}

// Shorthand for cubic splines on one thread.
splinefield::splinefield(const std::vector<unsigned int>& psz, const std::vector<double>& pvxs,
                         const std::vector<unsigned int>& pksp)
  : splinefield(psz, pvxs, pksp, 3, Utilities::NoOfThreads(1))
{
}

splinefield::~splinefield()
{
  _dsp.clear();
  // then _sp and the sondel part
}

// Coefficients run with x fastest. The vector counts from 1 and _coef from 0, and a vector of the
// wrong length is refused before anything is changed.
void splinefield::SetCoef(const NEWMAT::ColumnVector& c)
{
  if (static_cast<unsigned int>(c.Nrows()) != NCoef())
    throw SondelException("splinefield::SetCoef: expected " + std::to_string(NCoef()) + " coefficients, got " +
                          std::to_string(c.Nrows()));
  for (unsigned int i = 0; i < NCoef(); i++) _coef[i] = c(static_cast<int>(i) + 1);
}

NEWMAT::ReturnMatrix splinefield::GetCoef() const
{
  NEWMAT::ColumnVector c(static_cast<int>(NCoef()));
  for (unsigned int i = 0; i < NCoef(); i++) c(static_cast<int>(i) + 1) = _coef[i];
  // Marks c as a temporary, so that its storage can be handed to the caller instead of copied.
  c.Release();
  return c;
}

// The loops over images run to _isz without further bounds tests, so every image has to match the
// grid exactly.
void splinefield::check_image(const PELVAR::volume<float>& v, const char* what) const
{
  if (v.xsize() != _isz[0] || v.ysize() != _isz[1] || v.zsize() != _isz[2])
    throw SondelException(std::string("splinefield: ") + what + " does not have the size of the grid");
}

void splinefield::check_mask(const PELVAR::volume<char>& m) const
{
  if (m.xsize() != _isz[0] || m.ysize() != _isz[1] || m.zsize() != _isz[2])
    throw SondelException("splinefield: the mask does not have the size of the grid");
}

// Entries are orders per axis, each 0 or 1, because only those two kernel sets are tabulated. Each
// entry is tested on its own, so the mixed derivative {1, 1, 0} is accepted.
std::vector<unsigned int> splinefield::check_deriv(const std::vector<unsigned int>& d)
{
  if (d.size() != 3) throw SondelException("splinefield: a derivative vector needs three entries");
  std::vector<unsigned int> r(3);
  for (unsigned int i = 0; i < 3; i++) {
    if (d[i] > 1) throw SondelException("splinefield: only first derivatives are available");
    r[i] = d[i];
  }
  return r;
}

// ---------------------------------------------------------------- field values

void splinefield::AsVolume(PELVAR::volume<float>& vol, FieldIndex) const
{
  check_image(vol, "the volume");
  const unsigned int cx = CoefSz_x(), cy = CoefSz_y();
  const Spline1D<double>&kx = kernel(0, 0), &ky = kernel(1, 0), &kz = kernel(2, 0);
  // plane holds the coefficients summed over z for the current slice, and row the same after
  // summing over y. Reusing them spares each voxel the full triple sum over its coefficients.
  std::vector<double> plane(static_cast<size_t>(cx) * cy), row(cx);
  float* out = vol.nsfbegin();
  for (unsigned int z = 0; z < _isz[2]; z++) {
    std::fill(plane.begin(), plane.end(), 0.0);
    for (unsigned int k = 0; k < kz.NW(z); k++) {
      const double w = kz.Weights(z)[k];
      // Coefficient planes follow each other in z and each has plane.size() = cx * cy entries.
      const double* c = &_coef[static_cast<size_t>(kz.First(z) + k) * plane.size()];
      for (size_t i = 0; i < plane.size(); i++) plane[i] += w * c[i];
    }
    for (unsigned int y = 0; y < _isz[1]; y++) {
      std::fill(row.begin(), row.end(), 0.0);
      for (unsigned int j = 0; j < ky.NW(y); j++) {
        const double w = ky.Weights(y)[j];
        const double* p = &plane[static_cast<size_t>(ky.First(y) + j) * cx];
        for (unsigned int i = 0; i < cx; i++) row[i] += w * p[i];
      }
      for (unsigned int x = 0; x < _isz[0]; x++) {
        double v = 0.0;
        // Only the x sum is left at each voxel, and it stays in double until the store.
        for (unsigned int i = 0; i < kx.NW(x); i++) v += kx.Weights(x)[i] * row[kx.First(x) + i];
        *out++ = static_cast<float>(v);
      }
    }
  }
}

std::shared_ptr<ORVIK::SpMat<float>> splinefield::J() const
{
  const unsigned int nc[3] = {CoefSz_x(), CoefSz_y(), CoefSz_z()};
  // For each axis and coefficient the voxels it reaches, with their weights.
  std::array<std::vector<std::vector<std::pair<unsigned int, double>>>, 3> reach;
  // Turns the tables round: the kernels list coefficients per voxel, while a column of J needs the
  // voxels per coefficient. Zero weights, such as the outer one at a knot, are dropped to keep J
  // sparse.
  for (unsigned int d = 0; d < 3; d++) {
    reach[d].resize(nc[d]);
    const Spline1D<double>& k = kernel(d, 0);
    for (unsigned int x = 0; x < _isz[d]; x++)
      for (unsigned int j = 0; j < k.NW(x); j++)
        if (k.Weights(x)[j] != 0.0) reach[d][k.First(x) + j].emplace_back(x, k.Weights(x)[j]);
  }
  // Compressed columns with zero-based rows: column c occupies entries jcp[c] to jcp[c + 1] - 1.
  // The leading 0 gives jcp one entry more than there are columns.
  std::vector<unsigned int> irp, jcp(1, 0);
  std::vector<double> sp;
  for (unsigned int jz = 0; jz < nc[2]; jz++)
    for (unsigned int jy = 0; jy < nc[1]; jy++)
      for (unsigned int jx = 0; jx < nc[0]; jx++) {
        // The voxel lists were filled in ascending order, so with z outermost and x innermost the
        // row numbers rise within a column.
        for (const auto& z : reach[2][jz])
          for (const auto& y : reach[1][jy])
            for (const auto& x : reach[0][jx]) {
              irp.push_back(x.first + _isz[0] * (y.first + _isz[1] * z.first));
              sp.push_back(z.second * y.second * x.second);
            }
        // Closes the column even when it received no entries; it then has equal start and end.
        jcp.push_back(static_cast<unsigned int>(irp.size()));
      }
  return std::make_shared<ORVIK::SpMat<float>>(NVox(), NCoef(), irp.data(), jcp.data(), sp.data(),
                                               Utilities::NoOfThreads(1));
}

// ---------------------------------------------------------------- products with images

std::vector<double> splinefield::weighted_image(const PELVAR::volume<float>& a, const PELVAR::volume<float>& b,
                                                const PELVAR::volume<char>& mask) const
{
  check_image(a, "the first image");
  check_image(b, "the second image");
  check_mask(mask);
  std::vector<double> w(NVox());
  const float *pa = a.fbegin(), *pb = b.fbegin();
  const char* pm = mask.fbegin();
  // The product is formed in double. Voxels outside the mask become exactly 0 whatever the images
  // hold there, so a NaN outside the mask does not spread, and the later loops can skip them.
  for (size_t i = 0; i < w.size(); i++) w[i] = pm[i] ? static_cast<double>(pa[i]) * static_cast<double>(pb[i]) : 0.0;
  return w;
}

NEWMAT::ReturnMatrix splinefield::Jte(const PELVAR::volume<float>& a, const PELVAR::volume<float>& b,
                                      const PELVAR::volume<char>& mask) const
{
  // Orders of zero select the plain value weights.
  return Jte(std::vector<unsigned int>{0, 0, 0}, a, b, mask);
}

NEWMAT::ReturnMatrix splinefield::Jte(const std::vector<unsigned int>& dd, const PELVAR::volume<float>& a,
                                      const PELVAR::volume<float>& b, const PELVAR::volume<char>& mask) const
{
  const std::vector<unsigned int> d = check_deriv(dd);
  // The images enter only through their masked product w, so the result is J'w, with J built from
  // the requested derivatives.
  const std::vector<double> w = weighted_image(a, b, mask);
  const unsigned int nx = _isz[0], ny = _isz[1], nz = _isz[2];
  const unsigned int cx = CoefSz_x(), cy = CoefSz_y();
  const Spline1D<double>&kx = kernel(0, d[0]), &ky = kernel(1, d[1]), &kz = kernel(2, d[2]);
  // t1 has x reduced from voxels to coefficients, and t2 has y reduced as well. This is AsVolume
  // run backwards: each voxel spreads its value over the coefficients it depends on.
  std::vector<double> t1(static_cast<size_t>(nz) * ny * cx, 0.0), t2(static_cast<size_t>(nz) * cy * cx, 0.0);
  for (unsigned int z = 0; z < nz; z++)
    for (unsigned int y = 0; y < ny; y++) {
      const double* wr = &w[(static_cast<size_t>(z) * ny + y) * nx];
      double* dst = &t1[(static_cast<size_t>(z) * ny + y) * cx];
      for (unsigned int x = 0; x < nx; x++) {
        // Saves the work for voxels outside the mask, which hold exactly 0.
        if (wr[x] == 0.0) continue;
        for (unsigned int i = 0; i < kx.NW(x); i++) dst[kx.First(x) + i] += wr[x] * kx.Weights(x)[i];
      }
    }
  for (unsigned int z = 0; z < nz; z++)
    for (unsigned int y = 0; y < ny; y++)
      for (unsigned int j = 0; j < ky.NW(y); j++) {
        const double wy = ky.Weights(y)[j];
        const double* src = &t1[(static_cast<size_t>(z) * ny + y) * cx];
        // Several lines y add to the same coefficient line, so the target is accumulated and has
        // to start at zero.
        double* dst = &t2[(static_cast<size_t>(z) * cy + ky.First(y) + j) * cx];
        for (unsigned int i = 0; i < cx; i++) dst[i] += wy * src[i];
      }
  std::vector<double> acc(NCoef(), 0.0);
  double* op = acc.data();
  const size_t plane = static_cast<size_t>(cy) * cx;
  for (unsigned int z = 0; z < nz; z++)
    for (unsigned int k = 0; k < kz.NW(z); k++) {
      const double wz = kz.Weights(z)[k];
      const double* src = &t2[static_cast<size_t>(z) * plane];
      // Slice z contributes to NW(z) coefficient planes, starting at First(z).
      double* dst = op + static_cast<size_t>(kz.First(z) + k) * plane;
      for (size_t i = 0; i < plane; i++) dst[i] += wz * src[i];
    }
  NEWMAT::ColumnVector out(static_cast<int>(NCoef()));
  for (size_t i = 0; i < acc.size(); i++) out(static_cast<int>(i) + 1) = acc[i];
  out.Release();
  return out;
}

// Forms J1' diag(w) J2 in band layout, with rows from the d1 kernels and columns from the d2
// kernels. For row (ix, iy, iz) and column (jx, jy, jz) the entry is at (iz * 7 + jz - iz + 3) *
// s2 + (iy * 7 + jy - iy + 3) * s1 + ix * 7 + jx - ix + 3. Each pass replaces one voxel axis by a
// coefficient axis with its seven offsets.
std::vector<double> splinefield::jtj_bands(const std::vector<unsigned int>& d1, const std::vector<unsigned int>& d2,
                                           const std::vector<double>& w) const
{
  const unsigned int nx = _isz[0], ny = _isz[1], nz = _isz[2];
  const unsigned int cx = CoefSz_x(), cy = CoefSz_y(), cz = CoefSz_z();
  const Spline1D<double>&rx = kernel(0, d1[0]), &ry = kernel(1, d1[1]), &rz = kernel(2, d1[2]);
  const Spline1D<double>&qx = kernel(0, d2[0]), &qy = kernel(1, d2[1]), &qz = kernel(2, d2[2]);
  const size_t s1 = static_cast<size_t>(cx) * 7;  // one row of x bands
  const size_t s2 = static_cast<size_t>(cy) * 7 * s1;
  std::vector<double> t1(static_cast<size_t>(nz) * ny * s1, 0.0), t2(static_cast<size_t>(nz) * s2, 0.0);
  std::vector<double> h(static_cast<size_t>(cz) * 7 * s2, 0.0);
  // No more threads than slices, and at least one.
  const unsigned int nt = std::max(1u, std::min(_nthr, nz));

  // Along x and y each plane z is independent.
  const std::vector<int64_t> zb = Utilities::even_blocks(nz, nt);
  Utilities::run_on_ranges(zb, nt - 1, [&](int64_t z0, int64_t z1, unsigned int) {
    for (unsigned int z = static_cast<unsigned int>(z0); z < static_cast<unsigned int>(z1); z++) {
      for (unsigned int y = 0; y < ny; y++) {
        const double* wr = &w[(static_cast<size_t>(z) * ny + y) * nx];
        double* dst = &t1[(static_cast<size_t>(z) * ny + y) * s1];
        for (unsigned int x = 0; x < nx; x++) {
          if (wr[x] == 0.0) continue;
          // Value and derivative kernels of an axis are indexed alike here, so the first index and
          // count of rx serve qx too.
          const unsigned int f = rx.First(x), n = rx.NW(x);
          const double *r = rx.Weights(x), *q = qx.Weights(x);
          // w (r_i q_j) rather than (w r_i) q_j: equal kernels give a symmetric product bit for bit.
          for (unsigned int i = 0; i < n; i++) {
            // The pointer is shifted by -i beforehand, so row[j] lands on offset j - i + 3: i = 3,
            // j = 0 gives 0, and i = 0, j = 3 gives 6.
            double* row = dst + static_cast<size_t>(f + i) * 7 + 3 - i;
            for (unsigned int j = 0; j < n; j++) row[j] += wr[x] * (r[i] * q[j]);
          }
        }
      }
      // Runs after the x pass of the same slice, because it reads the finished t1 lines of that
      // slice.
      for (unsigned int y = 0; y < ny; y++) {
        const unsigned int f = ry.First(y), n = ry.NW(y);
        const double* src = &t1[(static_cast<size_t>(z) * ny + y) * s1];
        for (unsigned int i = 0; i < n; i++)
          for (unsigned int j = 0; j < n; j++) {
            // One product of the two y weights scales a whole block of x bands, so the inner loop
            // is a plain scaled addition.
            const double wy = ry.Weights(y)[i] * qy.Weights(y)[j];
            double* dst = &t2[static_cast<size_t>(z) * s2 + (static_cast<size_t>(f + i) * 7 + (j + 3 - i)) * s1];
            for (size_t k = 0; k < s1; k++) dst[k] += wy * src[k];
          }
      }
    }
  });
  // Along z each thread owns a range of coefficient planes and sums over z in order.
  const unsigned int ntc = std::max(1u, std::min(_nthr, cz));
  const std::vector<int64_t> cb = Utilities::even_blocks(cz, ntc);
  Utilities::run_on_ranges(cb, ntc - 1, [&](int64_t c0, int64_t c1, unsigned int) {
    for (unsigned int z = 0; z < nz; z++) {
      const unsigned int f = rz.First(z), n = rz.NW(z);
      const double* src = &t2[static_cast<size_t>(z) * s2];
      for (unsigned int i = 0; i < n; i++) {
        // Each thread passes over every slice but adds only to the coefficient planes in its own
        // range.
        if (static_cast<int64_t>(f + i) < c0 || static_cast<int64_t>(f + i) >= c1) continue;
        for (unsigned int j = 0; j < n; j++) {
          const double wz = rz.Weights(z)[i] * qz.Weights(z)[j];
          double* dst = &h[(static_cast<size_t>(f + i) * 7 + (j + 3 - i)) * s2];
          for (size_t k = 0; k < s2; k++) dst[k] += wz * src[k];
        }
      }
    }
  });
  return h;
}

template <class T>
std::shared_ptr<ORVIK::BFMatrix> splinefield::bands_as_matrix(const std::vector<double>& h) const
{
  const int cx = static_cast<int>(CoefSz_x()), cy = static_cast<int>(CoefSz_y()), cz = static_cast<int>(CoefSz_z());
  const size_t s1 = static_cast<size_t>(cx) * 7, s2 = static_cast<size_t>(cy) * 7 * s1;
  // One thread for the matrix's own products: its sums must not depend on the thread count.
  ORVIK::SpMat<T> M(NCoef(), NCoef(), Utilities::NoOfThreads(1));
  // Counts columns from 1 in the order x fastest, matching the three loops below.
  unsigned int col = 1;
  for (int jz = 0; jz < cz; jz++)
    for (int jy = 0; jy < cy; jy++)
      for (int jx = 0; jx < cx; jx++, col++)
        for (int iz = std::max(0, jz - 3); iz <= std::min(cz - 1, jz + 3); iz++)
          for (int iy = std::max(0, jy - 3); iy <= std::min(cy - 1, jy + 3); iy++)
            for (int ix = std::max(0, jx - 3); ix <= std::min(cx - 1, jx + 3); ix++) {
              // Reads the band element for this row and column. The loop limits keep each offset
              // within 0 to 6 and each row index inside its axis, so no edge slot is touched.
              const size_t e = (static_cast<size_t>(iz) * 7 + (jz - iz + 3)) * s2 +
                               (static_cast<size_t>(iy) * 7 + (jy - iy + 3)) * s1 + static_cast<size_t>(ix) * 7 +
                               (jx - ix + 3);
              // Set counts rows from 1, while the coefficient index is zero-based. T narrows the
              // value here for the first time.
              M.Set(static_cast<unsigned int>(ix + cx * (iy + cy * iz)) + 1, col, static_cast<T>(h[e]));
            }
  return std::make_shared<ORVIK::SparseBFMatrix<T>>(M);
}

std::shared_ptr<ORVIK::BFMatrix> splinefield::JtJ(const PELVAR::volume<float>& a, const PELVAR::volume<float>& b,
                                                  const PELVAR::volume<char>& mask,
                                                  ORVIK::BFMatrixPrecisionType prec) const
{
  const std::vector<unsigned int> nd{0, 0, 0};
  // Both sides get orders of zero, which gives the matrix for the plain field.
  return JtJ(nd, a, nd, b, mask, prec);
}

std::shared_ptr<ORVIK::BFMatrix> splinefield::JtJ(const std::vector<unsigned int>& d, const PELVAR::volume<float>& a,
                                                  const PELVAR::volume<float>& b, const PELVAR::volume<char>& mask,
                                                  ORVIK::BFMatrixPrecisionType prec) const
{
  // The same orders on both sides make the result symmetric.
  return JtJ(d, a, d, b, mask, prec);
}

std::shared_ptr<ORVIK::BFMatrix> splinefield::JtJ(const std::vector<unsigned int>& d1, const PELVAR::volume<float>& a,
                                                  const std::vector<unsigned int>& d2, const PELVAR::volume<float>& b,
                                                  const PELVAR::volume<char>& mask,
                                                  ORVIK::BFMatrixPrecisionType prec) const
{
  // d1 belongs to the rows and d2 to the columns, while a and b enter only as a masked product.
  // Exchanging a and b changes nothing; exchanging d1 and d2 gives the transpose, up to rounding.
  const std::vector<unsigned int> e1 = check_deriv(d1), e2 = check_deriv(d2);
  const std::vector<double> h = jtj_bands(e1, e2, weighted_image(a, b, mask));
  // The bands are summed in double in either case; prec only decides how the elements are stored.
  if (prec == ORVIK::BFMatrixFloatPrecision) return bands_as_matrix<float>(h);
  return bands_as_matrix<double>(h);
}

// ---------------------------------------------------------------- bending energy

// The Hessian of the energy, 2 * sum of the six Kronecker terms, in the band layout of
// jtj_bands.
std::vector<double> splinefield::bend_energy_bands() const
{
  const unsigned int cx = CoefSz_x(), cy = CoefSz_y(), cz = CoefSz_z();
  const size_t s1 = static_cast<size_t>(cx) * 7, s2 = static_cast<size_t>(cy) * 7 * s1;
  std::vector<double> h(static_cast<size_t>(cz) * 7 * s2, 0.0);
  // derivative orders along x, y, z and the weight of the term
  static const unsigned int terms[6][4] = {{2, 0, 0, 1}, {0, 2, 0, 1}, {0, 0, 2, 1},
                                           {1, 1, 0, 2}, {1, 0, 1, 2}, {0, 1, 1, 2}};
  for (const auto& t : terms) {
    const std::vector<double>&Px = _bei[0][t[0]], &Py = _bei[1][t[1]], &Pz = _bei[2][t[2]];
    // The factor 2 comes from differentiating a quadratic form twice, so the xy term enters with 2
    // * 2 = 4.
    const double s = 2.0 * t[3];
    for (unsigned int iz = 0; iz < cz; iz++)
      for (unsigned int oz = 0; oz < 7; oz++) {
        const double vz = s * Pz[iz * 7 + oz];
        // Edge slots of the integrals are zero, so whole blocks can be skipped.
        if (vz == 0.0) continue;
        for (unsigned int iy = 0; iy < cy; iy++)
          for (unsigned int oy = 0; oy < 7; oy++) {
            const double vzy = vz * Py[iy * 7 + oy];
            if (vzy == 0.0) continue;
            double* dst = &h[(static_cast<size_t>(iz) * 7 + oz) * s2 + (static_cast<size_t>(iy) * 7 + oy) * s1];
            // s1 covers every x coefficient with its seven offsets, the full length of Px, so the
            // two arrays line up element by element.
            for (size_t k = 0; k < s1; k++) dst[k] += vzy * Px[k];
          }
      }
  }
  return h;
}

// H c for the energy's Hessian H, applied one axis at a time per term.
std::vector<double> splinefield::apply_bend_energy(const std::vector<double>& c) const
{
  // Gives the same product as the matrix from bend_energy_bands, without building it. A term needs
  // three passes of at most seven products per coefficient, where the full matrix has up to 343
  // entries in a row.
  const int n[3] = {static_cast<int>(CoefSz_x()), static_cast<int>(CoefSz_y()), static_cast<int>(CoefSz_z())};
  const size_t stride[3] = {1, static_cast<size_t>(n[0]), static_cast<size_t>(n[0]) * n[1]};
  static const unsigned int terms[6][4] = {{2, 0, 0, 1}, {0, 2, 0, 1}, {0, 0, 2, 1},
                                           {1, 1, 0, 2}, {1, 0, 1, 2}, {0, 1, 1, 2}};
  std::vector<double> out(c.size(), 0.0);
  for (const auto& t : terms) {
    // Each term starts from the original coefficients; cur carries the result from one axis to the
    // next.
    std::vector<double> cur = c, next(c.size());
    for (unsigned int d = 0; d < 3; d++) {
      const std::vector<double>& P = _bei[d][t[d]];
      std::fill(next.begin(), next.end(), 0.0);
      for (int z = 0; z < n[2]; z++)
        for (int y = 0; y < n[1]; y++)
          for (int x = 0; x < n[0]; x++) {
            const int idx[3] = {x, y, z};
            const size_t e = static_cast<size_t>(x) + stride[1] * y + stride[2] * z;
            const int i = idx[d];
            double v = 0.0;
            for (int o = 0; o < 7; o++) {
              const int j = i + o - 3;
              // Near an end of the axis some neighbours do not exist, and the test keeps the
              // access to cur in range.
              if (j < 0 || j >= n[d]) continue;
              // The step to the neighbour can be negative, so it is computed in signed arithmetic;
              // the stride is unsigned.
              v += P[static_cast<size_t>(i) * 7 + o] * cur[e + (static_cast<ptrdiff_t>(j) - i) * static_cast<ptrdiff_t>(stride[d])];
            }
            next[e] = v;
          }
      // The output of this axis becomes the input of the next.
      cur.swap(next);
    }
    // The term's weight and the factor 2 are applied once at the end, the same scaling as in
    // bend_energy_bands.
    for (size_t i = 0; i < out.size(); i++) out[i] += 2.0 * t[3] * cur[i];
  }
  return out;
}

// The energy is c'Hc / 2, because H already contains the factor 2. Zero coefficients give an
// energy of 0.
double splinefield::BendEnergy() const
{
  const std::vector<double> hc = apply_bend_energy(_coef);
  double e = 0.0;
  for (size_t i = 0; i < hc.size(); i++) e += _coef[i] * hc[i];
  return 0.5 * e;
}

// For the quadratic energy c'Hc / 2 with symmetric H the gradient is H c, so it uses the same
// product as BendEnergy and the two stay consistent.
NEWMAT::ReturnMatrix splinefield::BendEnergyGrad() const
{
  const std::vector<double> hc = apply_bend_energy(_coef);
  NEWMAT::ColumnVector g(static_cast<int>(hc.size()));
  for (size_t i = 0; i < hc.size(); i++) g(static_cast<int>(i) + 1) = hc[i];
  g.Release();
  return g;
}

// The energy is quadratic, so its Hessian depends on the grid, voxel sizes and knot spacing but
// not on the current coefficients.
std::shared_ptr<ORVIK::BFMatrix> splinefield::BendEnergyHess(ORVIK::BFMatrixPrecisionType prec) const
{
  const std::vector<double> h = bend_energy_bands();
  if (prec == ORVIK::BFMatrixFloatPrecision) return bands_as_matrix<float>(h);
  return bands_as_matrix<double>(h);
}

std::shared_ptr<ORVIK::SpMat<float>> splinefield::BendEnergyHessAsSpMat() const
{
  const int cx = static_cast<int>(CoefSz_x()), cy = static_cast<int>(CoefSz_y()), cz = static_cast<int>(CoefSz_z());
  // Same bands as BendEnergyHess, so a change to the layout has to be made here as well as in
  // bands_as_matrix.
  const std::vector<double> h = bend_energy_bands();
  const size_t s1 = static_cast<size_t>(cx) * 7, s2 = static_cast<size_t>(cy) * 7 * s1;
  // Zero-based compressed columns, built as in J().
  std::vector<unsigned int> irp, jcp(1, 0);
  std::vector<double> sp;
  for (int jz = 0; jz < cz; jz++)
    for (int jy = 0; jy < cy; jy++)
      for (int jx = 0; jx < cx; jx++) {
        // Rows are visited with x fastest, so their numbers rise within each column.
        for (int iz = std::max(0, jz - 3); iz <= std::min(cz - 1, jz + 3); iz++)
          for (int iy = std::max(0, jy - 3); iy <= std::min(cy - 1, jy + 3); iy++)
            for (int ix = std::max(0, jx - 3); ix <= std::min(cx - 1, jx + 3); ix++) {
              const size_t e = (static_cast<size_t>(iz) * 7 + (jz - iz + 3)) * s2 +
                               (static_cast<size_t>(iy) * 7 + (jy - iy + 3)) * s1 + static_cast<size_t>(ix) * 7 +
                               (jx - ix + 3);
              irp.push_back(static_cast<unsigned int>(ix + cx * (iy + cy * iz)));
              // Every position in the band is stored, including zeros, so the pattern depends only
              // on the coefficient counts.
              sp.push_back(h[e]);
            }
        jcp.push_back(static_cast<unsigned int>(irp.size()));
      }
  return std::make_shared<ORVIK::SpMat<float>>(NCoef(), NCoef(), irp.data(), jcp.data(), sp.data(),
                                               Utilities::NoOfThreads(1));
}

} // namespace SONDEL
