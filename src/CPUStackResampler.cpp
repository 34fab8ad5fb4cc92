// Column-wise resampling of a slice stack onto the regular z grid.
#include "CPUStackResampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace DRAVEL {

namespace {

// One sample of a column for the linear path; intensity and mask travel with the position.
struct triplet
{
  float z;
  float i;
  // Tested against exactly zero, so any non-zero value, fractional ones included, counts as inside
  // the mask.
  float m;
};

} // namespace

// Must run before either interpolation, because both take their loop bounds from the output
// volume. Copying the stack supplies the grid; the values are then cleared.
void CPUStackResampler::init_outputs(const PELVAR::volume<float>& stack)
{
  _ovol = stack;
  _ovol = 0.0f;
  _omask = _ovol;
}

CPUStackResampler::CPUStackResampler(const PELVAR::volume<float>& stack, const PELVAR::volume<float>& zcoord,
                                     const PELVAR::volume<float>& pred, const PELVAR::volume<float>& mask,
                                     double lambda)
  : _ovol(Utilities::NoOfThreads(0)), _omask(Utilities::NoOfThreads(0))
{
  init_outputs(stack);
  spline_interpolate_slice_stack(stack, zcoord, mask, lambda, &pred, _ovol, _omask);
}

CPUStackResampler::CPUStackResampler(const PELVAR::volume<float>& stack, const PELVAR::volume<float>& zcoord,
                                     const PELVAR::volume<float>& mask, PELVAR::interpolation interp, double lambda)
  : _ovol(Utilities::NoOfThreads(0)), _omask(Utilities::NoOfThreads(0))
{
  // Any other method would silently give an all-zero image and mask.
  if (interp != PELVAR::spline && interp != PELVAR::trilinear)
    throw DravelException("CPUStackResampler::CPUStackResampler: Invalid interpolation method");
  init_outputs(stack);
  // A null prediction selects the plain spline fit. The linear path has no use for lambda.
  if (interp == PELVAR::spline) spline_interpolate_slice_stack(stack, zcoord, mask, lambda, nullptr, _ovol, _omask);
  else linear_interpolate_slice_stack(stack, zcoord, mask, _ovol, _omask);
}

// Each column is a regularised least-squares problem: find the coefficients c that minimise the
// misfit of Wir * c to the samples plus the penalty StS, then evaluate them on the grid as W * c.
// The coordinates and any prediction need as many slices as the stack, since their matrices are
// multiplied and joined. The mask does not enter the fit, so samples outside it still shape the
// column.
void CPUStackResampler::spline_interpolate_slice_stack(const PELVAR::volume<float>& slice_stack,
                                                       const PELVAR::volume<float>& z_coord,
                                                       const PELVAR::volume<float>& stack_mask, double lambda,
                                                       const PELVAR::volume<float>* pred_ptr,
                                                       PELVAR::volume<float>& ovol, PELVAR::volume<float>& omask) try
{
  const int nz = static_cast<int>(ovol.zsize());
  // The penalty and the grid matrix depend only on the slice count and lambda, so one copy serves
  // all columns.
  const arma::Mat<float> StS = get_StS(nz, static_cast<float>(lambda));
  const arma::Mat<float> W = get_regular_W(nz);
  for (int64_t i = 0; i < ovol.xsize(); i++) {
    for (int64_t j = 0; j < ovol.ysize(); j++) {
      // Row k of Wir and element k of y belong to the same acquired slice, so the fit needs no
      // sorting even when slices have changed order.
      const arma::Mat<float> Wir = get_Wir(z_coord, i, j);
      const arma::Col<float> y = get_y(slice_stack, i, j);
      arma::Col<float> c;
      if (pred_ptr == nullptr) {
        c = arma::solve(arma::Mat<float>(Wir.t() * Wir + StS), arma::Col<float>(Wir.t() * y));
      }
      else {
        // Only the gap search needs ascending positions. The resulting weights belong to grid
        // positions, not to slices, so sorting does not break the pairing with the prediction.
        const std::vector<float> s = sort_zcoord(z_coord, i, j);
        const arma::Mat<float> PW = get_prediction_weights(s);
        const arma::Col<float> p = get_y(*pred_ptr, i, j);
        // The prediction joins as nz extra observations, one per grid position, each scaled by its
        // weight on both sides of the equation. A zero weight turns its row into 0 = 0 and leaves
        // that position to the samples.
        const arma::Mat<float> WirW = arma::join_cols(Wir, arma::Mat<float>(PW * W));
        const arma::Col<float> y_pred = arma::join_cols(y, arma::Col<float>(PW * p));
        c = arma::solve(arma::Mat<float>(WirW.t() * WirW + StS), arma::Col<float>(WirW.t() * y_pred));
      }
      const arma::Col<float> col = W * c;
      for (int k = 0; k < nz; k++) ovol(i, j, k) = col(static_cast<arma::uword>(k));
    }
  }
  // The mask is passed on as given, whereas the linear path derives a new one on the regular grid.
  omask = stack_mask;
} DRAVEL_CATCH("void DRAVEL::CPUStackResampler::spline_interpolate_slice_stack(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, double, const PELVAR::volume<float> *, PELVAR::volume<float> &, PELVAR::volume<float> &)")

void CPUStackResampler::linear_interpolate_slice_stack(const PELVAR::volume<float>& slice_stack,
                                                       const PELVAR::volume<float>& z_coord,
                                                       const PELVAR::volume<float>& stack_mask,
                                                       PELVAR::volume<float>& ovol, PELVAR::volume<float>& omask) try
{
  const int64_t nz = ovol.zsize();
  std::vector<triplet> col(static_cast<size_t>(nz));
  for (int64_t j = 0; j < ovol.ysize(); j++) {
    for (int64_t i = 0; i < ovol.xsize(); i++) {
      bool sorted = true;
      for (int64_t k = 0; k < nz; k++) {
        col[k] = triplet{z_coord(i, j, k), slice_stack(i, j, k), stack_mask(i, j, k)};
        if (k > 0 && col[k].z < col[k - 1].z) sorted = false;
      }
      // The search below needs ascending positions; columns already in order skip the sort.
      if (!sorted) std::sort(col.begin(), col.end(), [](const triplet& a, const triplet& b) { return a.z < b.z; });
      for (int64_t k = 0; k < nz; k++) {
        const float fk = static_cast<float>(k);
        const auto it = std::upper_bound(col.begin(), col.end(), fk,
                                         [](float v, const triplet& t) { return v < t.z; });
        // Number of samples at or below k, so samples kk-1 and kk enclose it whenever both exist.
        const int64_t kk = it - col.begin();
        float val = 0.0f, m = 0.0f;
        if (kk == 0) {
          // No extrapolation beyond half a voxel: a first sample at 0.3 fills k = 0, one at 0.7
          // leaves it zero and unmasked.
          if (static_cast<double>(col[0].z) < 0.5 && col[0].m != 0.0f) { val = col[0].i; m = 1.0f; }
        }
        else if (kk == nz) {
          const triplet& t = col[nz - 1];
          // The same half-voxel rule at the top: with nz = 10, a last sample at 8.6 fills k = 9,
          // one at 8.5 does not.
          if (static_cast<double>(t.z) > static_cast<double>(nz) - 1.5 && t.m != 0.0f) { val = t.i; m = 1.0f; }
        }
        else {
          const triplet& a = col[kk - 1];
          const triplet& b = col[kk];
          if (a.m != 0.0f && b.m != 0.0f) {
            // The search guarantees a.z <= k < b.z, so the divisor is positive even with duplicate
            // positions. Samples 10 at 2.5 and 20 at 4.5 give 10 + 0.5 * 10 / 2 = 12.5 at k = 3.
            val = a.i + (fk - a.z) * (b.i - a.i) / (b.z - a.z);
            m = 1.0f;
          }
        }
        ovol(i, j, k) = val;
        omask(i, j, k) = m;
      }
    }
  }
} DRAVEL_CATCH("void DRAVEL::CPUStackResampler::linear_interpolate_slice_stack(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, PELVAR::volume<float> &, PELVAR::volume<float> &)")

arma::Mat<float> CPUStackResampler::get_StS(int sz, float lambda) const try
{
  // The circular stencil of the last rows reaches back to index n-4.
  if (sz < 4) throw DravelException("CPUStackResampler::get_StS: Spline resampling needs at least 4 slices");
  const int n = sz;
  const double l = static_cast<double>(lambda);
  const float a = static_cast<float>(6.0 * l), b = static_cast<float>(-4.0 * l), c = static_cast<float>(l);
  arma::Mat<float> StS(static_cast<arma::uword>(n), static_cast<arma::uword>(n), arma::fill::zeros);
  auto set = [&StS](int r, int col, float v) { StS(static_cast<arma::uword>(r), static_cast<arma::uword>(col)) = v; };
  set(0, 0, a); set(0, 1, b); set(0, 2, c); set(0, n - 2, c); set(0, n - 1, b);
  set(1, 0, b); set(1, 1, a); set(1, 2, b); set(1, 3, c); set(1, n - 1, c);
  // Interior rows hold the squared second difference 1, -4, 6, -4, 1 times lambda; the first and
  // last two rows wrap it around the ends. For n = 6, row 0 is 6, -4, 1, 0, 1, -4 times lambda.
  for (int r = 2; r < n - 2; r++) { set(r, r - 2, c); set(r, r - 1, b); set(r, r, a); set(r, r + 1, b); set(r, r + 2, c); }
  set(n - 2, n - 4, c); set(n - 2, n - 3, b); set(n - 2, n - 2, a); set(n - 2, n - 1, b); set(n - 2, 0, c);
  set(n - 1, n - 3, c); set(n - 1, n - 2, b); set(n - 1, n - 1, a); set(n - 1, 0, b); set(n - 1, 1, c);
  return StS;
} DRAVEL_CATCH("arma::Mat<float> DRAVEL::CPUStackResampler::get_StS(int, float) const")

arma::Mat<float> CPUStackResampler::get_regular_W(int sz) const try
{
  if (sz < 2) throw DravelException("CPUStackResampler::get_regular_W: Spline resampling needs at least 2 slices");
  const arma::uword n = static_cast<arma::uword>(sz);
  const float e = 5.0f / 6.0f, s = 1.0f / 6.0f, m = 2.0f / 3.0f;
  arma::Mat<float> W(n, n, arma::fill::zeros);
  // A cubic B-spline weighs 1/6, 2/3, 1/6 at whole positions. The coefficient beyond the end is
  // replaced by the end one, giving 2/3 + 1/6 = 5/6, which matches the clamping in get_Wir.
  W(0, 0) = e; W(0, 1) = s;
  for (arma::uword r = 1; r + 1 < n; r++) { W(r, r - 1) = s; W(r, r) = m; W(r, r + 1) = s; }
  W(n - 1, n - 2) = s; W(n - 1, n - 1) = e;
  return W;
} DRAVEL_CATCH("arma::Mat<float> DRAVEL::CPUStackResampler::get_regular_W(int) const")

arma::Mat<float> CPUStackResampler::get_Wir(const PELVAR::volume<float>& zcoord, int64_t i, int64_t j) const try
{
  const int n = static_cast<int>(zcoord.zsize());
  arma::Mat<float> Wir(static_cast<arma::uword>(n), static_cast<arma::uword>(n), arma::fill::zeros);
  for (int k = 0; k < n; k++) {
    const float z = zcoord(i, j, k);
    // A sample outside the grid keeps an all-zero row and has no influence on the fit. The test
    // also has to precede the cast to int, which is undefined for NaN or huge values.
    if (!(z >= 0.0f && z <= static_cast<float>(n - 1))) continue;  // NaN included
    const int iz = static_cast<int>(z);
    for (int c = iz - 2; c <= iz + 2; c++) {
      const int cc = std::min(std::max(c, 0), n - 1);
      // Adding rather than assigning matters at the ends, where several c clamp to one column: z =
      // 0 puts 1/6 + 2/3 in column 0. Away from the ends, z = 2.5 gives 1/48, 23/48, 23/48, 1/48
      // to columns 1 to 4.
      Wir(static_cast<arma::uword>(k), static_cast<arma::uword>(cc)) += wgt_at(z - static_cast<float>(c));
    }
  }
  return Wir;
} DRAVEL_CATCH("arma::Mat<float> DRAVEL::CPUStackResampler::get_Wir(const PELVAR::volume<float> &, int64_t, int64_t) const")

float CPUStackResampler::wgt_at(float x) const
{
  const double a = std::fabs(static_cast<double>(x));
  double w = 0.0;
  // Cubic B-spline kernel, symmetric and zero from distance 2 on; both pieces give 1/6 at distance
  // 1.
  if (a < 1.0) w = 2.0 / 3.0 + 0.5 * a * a * (a - 2.0);
  else if (a < 2.0) w = (2.0 - a) * (2.0 - a) * (2.0 - a) / 6.0;
  return static_cast<float>(w);
}

std::vector<float> CPUStackResampler::sort_zcoord(const PELVAR::volume<float>& zcoord, int64_t i, int64_t j) const try
{
  std::vector<float> z(static_cast<size_t>(zcoord.zsize()));
  bool sorted = true;
  for (int64_t k = 0; k < zcoord.zsize(); k++) {
    z[k] = zcoord(i, j, k);
    if (k > 0 && z[k] < z[k - 1]) sorted = false;
  }
  if (!sorted) std::sort(z.begin(), z.end());
  return z;
} DRAVEL_CATCH("std::vector<float> DRAVEL::CPUStackResampler::sort_zcoord(const PELVAR::volume<float> &, int64_t, int64_t) const")

arma::Mat<float> CPUStackResampler::get_prediction_weights(std::vector<float> zcoord) const try
{
  const size_t n = zcoord.size();
  arma::Mat<float> PW(n, n, arma::fill::zeros);
  for (size_t k = 0; k < n; k++) {
    const float fk = static_cast<float>(k);
    // Relies on ascending input; i counts the samples at or below k.
    const size_t i = static_cast<size_t>(std::upper_bound(zcoord.begin(), zcoord.end(), fk) - zcoord.begin());
    float w;
    // Outside the range of the samples, the weight grows with the distance to the nearest one, up
    // to 1.
    if (i == 0) w = std::min(zcoord[0] - fk, 1.0f);
    else if (i == n) w = std::min(fk - zcoord[n - 1], 1.0f);
    else {
      const float lo = zcoord[i - 1], hi = zcoord[i];
      const float gap = hi - lo;
      // Samples less than one voxel apart leave no gap, so the prediction gets no say. For samples
      // at 2.3 and 3.6, k = 3 lies within 1 of both and gets 1.3 - 1 = 0.3; for 1.5 and 4.0 it
      // gets the full 1. The middle and last cases agree where the farther sample is exactly 1
      // away, so the weight does not jump there.
      if (static_cast<double>(gap) < 1.0) w = 0.0f;
      else if (static_cast<double>(gap) < 2.0 && static_cast<double>(std::max(fk - lo, hi - fk)) < 1.0) w = gap - 1.0f;
      else w = std::min(1.0f, std::min(fk - lo, hi - fk));
    }
    // The normal equations square each row's scale, so the root makes w itself the effective
    // weight, against 1 for an acquired sample.
    if (w > 1e-12) w = std::sqrt(w);
    PW(k, k) = w;
  }
  return PW;
} DRAVEL_CATCH("arma::Mat<float> DRAVEL::CPUStackResampler::get_prediction_weights(std::vector<float>) const")

} // namespace DRAVEL
