// Front ends of the general transform engine, and the folding of an affine into
// a displacement field.
#include "plimo/warpfns.h"

namespace PELVAR {

namespace {
// TT or M is handed on only when it differs from the identity by more than 1e-6.
const NEWMAT::Matrix* unless_identity(const NEWMAT::Matrix& X)
{
  // The subtraction needs matching dimensions, hence the size test; a matrix of any other shape
  // skips the comparison and is handed on as it is.
  if (X.Nrows() == 4 && X.Ncols() == 4) {
    const NEWMAT::Matrix diff = X - NEWMAT::IdentityMatrix(4);
    // The largest absolute entry of the difference decides for the whole matrix: a lone shift of
    // 1e-7 mm yields null, which stands for "no matrix" in the engine call, while a shift of 0.01
    // mm keeps the matrix.
    if (!(diff.MaximumAbsoluteValue() > 1e-6)) return nullptr;
  }
  // This points at the caller's own matrix, not a copy, so the result may be used only while that
  // matrix lives.
  return &X;
}
} // namespace

// Runs the engine with the affine alone: the empty direction lists switch off displacement and
// derivatives, and the two empty volumes merely fill the reference parameters that go with them.
template <class T>
void affine_transform(const volume<T>& vin, const NEWMAT::Matrix& aff, volume<T>& vout, volume<char>& inside_volume,
                      Utilities::NoOfThreads nthreads)
{
  const volume<T> nofield(Utilities::NoOfThreads(0));
  volume<T> noderiv(Utilities::NoOfThreads(0));
  raw_general_transform(vin, aff, nofield, std::vector<int>(), std::vector<int>(), vout, noderiv, inside_volume,
                        nthreads);
}

// Uses the long form of the engine because only there is the mask a pointer, so that null can mean
// that none is wanted.
template <class T>
void affine_transform(const volume<T>& vin, const NEWMAT::Matrix& aff, volume<T>& vout, Utilities::NoOfThreads nthreads)
{
  const volume<T> nofield(Utilities::NoOfThreads(0));
  volume<T> noderiv(Utilities::NoOfThreads(0));
  raw_general_transform(vin, aff, nofield, std::vector<int>(), std::vector<int>(), std::vector<unsigned int>(), nullptr,
                        nullptr, vout, noderiv, static_cast<volume<char>*>(nullptr), nthreads,
                        typename volume<T>::extrapparams(), typename volume<T>::extrapparams());
}

// The slice list reaches the engine unchanged, so an empty list selects every slice rather than
// none.
template <class T>
void affine_transform(const volume<T>& vin, const NEWMAT::Matrix& aff, const std::vector<unsigned int>& slices,
                      volume<T>& vout, volume<char>& inside_volume, Utilities::NoOfThreads nthreads)
{
  const volume<T> nofield(Utilities::NoOfThreads(0));
  volume<T> noderiv(Utilities::NoOfThreads(0));
  raw_general_transform(vin, aff, nofield, std::vector<int>(), std::vector<int>(), slices, nullptr, nullptr, vout,
                        noderiv, &inside_volume, nthreads, typename volume<T>::extrapparams(),
                        typename volume<T>::extrapparams());
}

// The list {0, 1, 2} pairs volume n of df with axis n, so df must hold the x, y and z
// displacements in that order.
template <class T>
void general_transform(const volume<T>& vin, const NEWMAT::Matrix& aff, const volume<T>& df, volume<T>& vout,
                       volume<char>& invol, Utilities::NoOfThreads nthreads)
{
  volume<T> noderiv(Utilities::NoOfThreads(0));
  raw_general_transform(vin, aff, df, std::vector<int>{0, 1, 2}, std::vector<int>(), vout, noderiv, invol, nthreads);
}

// Differs from general_transform only in the second list, which asks for the partial derivatives
// along x, y and z; deriv is therefore a real output here and not an empty filler.
template <class T>
void general_transform_3partial(const volume<T>& vin, const NEWMAT::Matrix& aff, const volume<T>& df,
                                volume<T>& vout, volume<T>& deriv, volume<char>& invol,
                                Utilities::NoOfThreads nthreads)
{
  raw_general_transform(vin, aff, df, std::vector<int>{0, 1, 2}, std::vector<int>{0, 1, 2}, vout, deriv, invol,
                        nthreads);
}

// Warps only the listed slices, so that a caller can fill vout and mask over several calls. vout
// must have its final size beforehand, as the mask takes its dimensions from it.
template <class T>
void apply_warp(const volume<T>& vin, const NEWMAT::Matrix& A, const volume<T>& d, const NEWMAT::Matrix& TT,
                const NEWMAT::Matrix& M, const std::vector<unsigned int>& slices, volume<T>& vout,
                volume<char>& mask, Utilities::NoOfThreads nthreads)
{
  // A mask that already fits is left untouched, which preserves what earlier calls wrote for other
  // slices. Only a mask of another size is rebuilt, and then cleared so that slices not in the
  // list read 0.
  if (!samesize(vout, mask)) {
    mask.reinitialize(vout.xsize(), vout.ysize(), vout.zsize(), Utilities::NoOfThreads(0));
    copybasicproperties(vout, mask);
    mask = static_cast<char>(0);
  }
  volume<T> noderiv(Utilities::NoOfThreads(0));
  // TT and M are filtered separately, so either can be dropped as an identity while the other
  // still takes part.
  raw_general_transform(vin, A, d, std::vector<int>{0, 1, 2}, std::vector<int>(), slices, unless_identity(TT),
                        unless_identity(M), vout, noderiv, &mask, nthreads, typename volume<T>::extrapparams(),
                        typename volume<T>::extrapparams());
}

// Whole-volume form: the empty slice list makes the engine cover every slice, so the mask is
// rebuilt on each call and nothing in it carries over from before.
template <class T>
void apply_warp(const volume<T>& vin, const NEWMAT::Matrix& A, const volume<T>& d, const NEWMAT::Matrix& TT,
                const NEWMAT::Matrix& M, volume<T>& vout, volume<char>& mask, Utilities::NoOfThreads nthreads)
{
  mask.reinitialize(vout.xsize(), vout.ysize(), vout.zsize(), Utilities::NoOfThreads(0));
  copybasicproperties(vout, mask);
  volume<T> noderiv(Utilities::NoOfThreads(0));
  raw_general_transform(vin, A, d, std::vector<int>{0, 1, 2}, std::vector<int>(), std::vector<unsigned int>(),
                        unless_identity(TT), unless_identity(M), vout, noderiv, &mask, nthreads,
                        typename volume<T>::extrapparams(), typename volume<T>::extrapparams());
}

// For each voxel centre x in mm, stores aff^-1 x + dfin(x) - x, which folds the affine into the
// field. With 2 mm voxels, an affine that shifts x by +2 mm and dfin = 0.5 at i = 3: x is 6, the
// inverse gives 4, and the result is 4 + 0.5 - 6 = -1.5.
template <class T>
void get_displacement_fields(const volume<T>& vin, const NEWMAT::Matrix& aff, const volume<T>& dfin,
                             volume<T>& dfout)
{
  // The loops below index raw memory without bounds checks, so these three tests are what keeps
  // vin's dimensions valid for both fields.
  if (dfin.tsize() != 3) imthrow("PELVAR::get_displacement_field: dfin.tsize() must be 3.", 11);
  if (!samesize(vin, dfin[0])) imthrow("PELVAR::get_displacement_field: mismatch between vin and dfin.", 11);
  if (!samesize(dfin, dfout)) imthrow("PELVAR::get_displacement_field: mismatch between dfin and dfout.", 11);
  const NEWMAT::Matrix v2w = vin.sampling_mat();
  const NEWMAT::Matrix iA = aff.i();
  // Both matrices are copied into plain arrays once, turning NEWMAT's 1-based indices into 0-based
  // ones for the voxel loop.
  double s[4][4], a[4][4];
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++) { s[r][c] = v2w(r + 1, c + 1); a[r][c] = iA(r + 1, c + 1); }
  const int64_t nx = vin.xsize(), ny = vin.ysize(), nz = vin.zsize();
  // Number of voxels in one volume, used below as the stride from one displacement component to
  // the next.
  const int64_t nv = dfin.nvoxels();
  const T* in = dfin.fbegin();
  T* op = dfout.nsfbegin();
  for (int64_t k = 0; k < nz; k++) {
    for (int64_t j = 0; j < ny; j++) {
      for (int64_t i = 0; i < nx; i++) {
        const double vox[4] = {static_cast<double>(i), static_cast<double>(j), static_cast<double>(k), 1.0};
        double mm[4], tmm[4];
        for (int r = 0; r < 4; r++) {
          mm[r] = 0.0;
          for (int c = 0; c < 4; c++) mm[r] += s[r][c] * vox[c];
        }
        for (int r = 0; r < 4; r++) {
          tmm[r] = 0.0;
          for (int c = 0; c < 4; c++) tmm[r] += a[r][c] * mm[c];
        }
        // x runs fastest, then y, then z. With nx = 10 and ny = 20, voxel (3, 2, 1) is at (1 * 20
        // + 2) * 10 + 3 = 223, and its y component lies nv elements further on.
        const int64_t o = (k * ny + j) * nx + i;
        for (int c = 0; c < 3; c++) {
          // The sum is formed in double and narrowed to T only at the end, since two large
          // coordinates nearly cancel here.
          op[c * nv + o] = static_cast<T>(tmm[c] + static_cast<double>(in[c * nv + o]) - mm[c]);
        }
      }
    }
  }
}

// The templates are defined in this source file, so other sources can link only against the
// instantiations listed here, all for float. A new voxel type needs its own set.
template void affine_transform(const volume<float>&, const NEWMAT::Matrix&, volume<float>&, Utilities::NoOfThreads);
template void affine_transform(const volume<float>&, const NEWMAT::Matrix&, volume<float>&, volume<char>&,
                               Utilities::NoOfThreads);
template void affine_transform(const volume<float>&, const NEWMAT::Matrix&, const std::vector<unsigned int>&,
                               volume<float>&, volume<char>&, Utilities::NoOfThreads);
template void general_transform(const volume<float>&, const NEWMAT::Matrix&, const volume<float>&, volume<float>&,
                                volume<char>&, Utilities::NoOfThreads);
template void general_transform_3partial(const volume<float>&, const NEWMAT::Matrix&, const volume<float>&,
                                         volume<float>&, volume<float>&, volume<char>&, Utilities::NoOfThreads);
template void apply_warp(const volume<float>&, const NEWMAT::Matrix&, const volume<float>&, const NEWMAT::Matrix&,
                         const NEWMAT::Matrix&, const std::vector<unsigned int>&, volume<float>&, volume<char>&,
                         Utilities::NoOfThreads);
template void apply_warp(const volume<float>&, const NEWMAT::Matrix&, const volume<float>&, const NEWMAT::Matrix&,
                         const NEWMAT::Matrix&, volume<float>&, volume<char>&, Utilities::NoOfThreads);
template void get_displacement_fields(const volume<float>&, const NEWMAT::Matrix&, const volume<float>&,
                                      volume<float>&);

} // namespace PELVAR
