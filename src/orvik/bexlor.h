// B-spline interpolation of regular grids of one to five dimensions: the
// coefficients are found by recursive-filter deconvolution along each
// dimension in turn, and derivatives are evaluated at grid points.
#ifndef orvik_bexlor_h
#define orvik_bexlor_h

#include <cmath>
#include <cstddef>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "utils/threads.h"

namespace BEXLOR {

// Boundary rule of one dimension, for the deconvolution and the index mapping.
enum ExtrapolationType { Zeros, Constant, Mirror, Periodic, SoftZeros, CorrectConstant };

class BexlorException : public std::exception
{
public:
  explicit BexlorException(const std::string& msg) : m_msg(std::string("Bexlor::") + msg) {}
  virtual ~BexlorException() noexcept {}
  virtual const char* what() const noexcept { return m_msg.c_str(); }
private:
  std::string m_msg;
};

template <class T>
class Bexlor
{
public:
  Bexlor(const T* data, const std::vector<unsigned int>& dim, const std::vector<ExtrapolationType>& et,
         unsigned int order, bool copy_low_order, Utilities::NoOfThreads nthr, double prec, bool data_are_coefs)
    : _valid(false), _own_coef(false), _coef(nullptr), _cptr(nullptr), _order(0), _ndim(0),
      _nthr(thread_count(nthr)), _prec(0.0), _dim(), _et(), _wgt(), _dwgt()
  {
    common_construction(data, dim, order, prec, et, copy_low_order, data_are_coefs);
  }
  // The object may own its coefficients: copying would share or double-free them.
  Bexlor(const Bexlor&) = delete;
  Bexlor& operator=(const Bexlor&) = delete;
  ~Bexlor() { if (_own_coef) delete[] _coef; }

  // Partial derivative along dimension dd of a three-dimensional spline at grid point (i, j, k).
  // Everything lives on the stack, so concurrent calls on one object are safe.
  float DerivXYZ(unsigned int i, unsigned int j, unsigned int k, unsigned int dd) const
  {
    if (!_valid) throw BexlorException("DerivXYZ: Cannot take derivative of un-initialized object");
    if (_ndim != 3 || dd >= 3) throw BexlorException("DerivXYZ: Input has wrong dimensionality");
    if (_order < 2 || _order > 7) throw BexlorException("get_dwgts_at_i: invalid order spline");
    switch (n_terms()) {
    case 3: return deriv_xyz<3>(i, j, k, dd);
    case 5: return deriv_xyz<5>(i, j, k, dd);
    default: return deriv_xyz<7>(i, j, k, dd);
    }
  }

  // DerivXYZ(i, j, k, dd) for every i of row (j, k), written to out[0 .. size along x).
  void DerivXYZRow(unsigned int j, unsigned int k, unsigned int dd, float* out) const
  {
    if (!_valid) throw BexlorException("DerivXYZ: Cannot take derivative of un-initialized object");
    if (_ndim != 3 || dd >= 3) throw BexlorException("DerivXYZ: Input has wrong dimensionality");
    if (_order < 2 || _order > 7) throw BexlorException("get_dwgts_at_i: invalid order spline");
    switch (n_terms()) {
    case 3: deriv_xyz_row<3>(j, k, dd, out); break;
    case 5: deriv_xyz_row<5>(j, k, dd, out); break;
    default: deriv_xyz_row<7>(j, k, dd, out); break;
    }
  }

  // The coefficients in use (owned or the caller's), in the layout of the input data.
  const T* coef_ptr() const { return _own_coef ? _coef : _cptr; }
  bool OwnsCoefficients() const { return _own_coef; }

private:
  // One line of the grid during deconvolution, held in double precision.
  class SplineColumn
  {
  public:
    SplineColumn(unsigned int sz, unsigned int step) : _sz(sz), _step(step), _col(new double[sz]) {}
    SplineColumn(const SplineColumn&) = delete;
    SplineColumn& operator=(const SplineColumn&) = delete;
    ~SplineColumn() { delete[] _col; }
    void Get(const T* dp) { for (unsigned int i = 0; i < _sz; i++, dp += _step) _col[i] = static_cast<double>(*dp); }
    void Set(T* dp) const { for (unsigned int i = 0; i < _sz; i++, dp += _step) *dp = static_cast<T>(_col[i]); }
    void Deconv(unsigned int order, ExtrapolationType et, double prec)
    {
      double z[3] = {0.0, 0.0, 0.0};
      double sf = 1.0;
      unsigned int np = get_poles(order, z, &sf);
      for (unsigned int p = 0; p < np; p++) {
        _col[0] = init_fwd_sweep(z[p], et, prec);
        const double lv = _col[_sz - 1];
        for (unsigned int i = 1; i < _sz; i++) _col[i] += z[p] * _col[i - 1];
        _col[_sz - 1] = init_bwd_sweep(z[p], lv, et, prec);
        for (int i = static_cast<int>(_sz) - 2; i >= 0; i--) _col[i] = z[p] * (_col[i + 1] - _col[i]);
      }
      for (unsigned int i = 0; i < _sz; i++) _col[i] *= sf;
    }
  private:
    unsigned int _sz;
    unsigned int _step;
    double* _col;

    // Poles of the B-spline of the given degree and the gain that makes the filter interpolating.
    static unsigned int get_poles(unsigned int order, double* z, double* sf)
    {
      switch (order) {
      case 2: z[0] = 2.0 * std::sqrt(2.0) - 3.0; *sf = 8.0; return 1;
      case 3: z[0] = std::sqrt(3.0) - 2.0; *sf = 6.0; return 1;
      case 4:
        z[0] = std::sqrt(664.0 - std::sqrt(438976.0)) + std::sqrt(304.0) - 19.0;
        z[1] = std::sqrt(664.0 + std::sqrt(438976.0)) - std::sqrt(304.0) - 19.0;
        *sf = 384.0; return 2;
      case 5:
        z[0] = std::sqrt(67.5 - std::sqrt(4436.25)) + std::sqrt(26.25) - 6.5;
        z[1] = std::sqrt(67.5 + std::sqrt(4436.25)) - std::sqrt(26.25) - 6.5;
        *sf = 120.0; return 2;
      case 6:
        z[0] = -0.48829458930304476; z[1] = -0.08167927107623751; z[2] = -0.0014141518083258177;
        *sf = 46080.0; return 3;
      case 7:
        z[0] = -0.5352804307964382; z[1] = -0.12255461519232669; z[2] = -0.009148694809608277;
        *sf = 5040.0; return 3;
      default: *sf = 1.0; return 0;
      }
    }
    // Number of terms after which z^n falls below the precision.
    unsigned int initial_terms(double z, double prec) const
    {
      unsigned int n = static_cast<unsigned int>(std::log(prec) / std::log(std::fabs(z)) + 1.5);
      return n > _sz ? _sz : n;
    }
    double init_fwd_sweep(double z, ExtrapolationType et, double prec) const
    {
      const unsigned int n = initial_terms(z, prec);
      double iv = _col[0];
      double zi = z;
      if (et == Periodic) {
        for (unsigned int i = 1; i < n; i++, zi *= z) iv += zi * _col[_sz - i];
      }
      else if (et == SoftZeros || et == CorrectConstant) {
        for (unsigned int i = 0; i < n; i++, zi *= z) iv += zi * _col[i];
      }
      else {
        for (unsigned int i = 1; i < n; i++, zi *= z) iv += zi * _col[i];
      }
      return iv;
    }
    double init_bwd_sweep(double z, double lv, ExtrapolationType et, double prec) const
    {
      if (et == Periodic) {
        const unsigned int n = initial_terms(z, prec);
        double iv = z * _col[_sz - 1];
        double zi = z * z;
        for (unsigned int i = 1; i < n; i++, zi *= z) iv += zi * _col[i - 1];
        return iv / (std::pow(z, static_cast<double>(n + 1)) - 1.0);
      }
      else if (et == SoftZeros || et == CorrectConstant) return z / (z - 1.0) * _col[_sz - 1];
      return -z / (1.0 - z * z) * (2.0 * _col[_sz - 1] - lv);
    }
  };

  bool _valid;
  bool _own_coef;
  T* _coef;
  const T* _cptr;
  unsigned int _order;
  unsigned int _ndim;
  unsigned int _nthr;
  double _prec;
  std::vector<unsigned int> _dim;
  std::vector<ExtrapolationType> _et;
  double _wgt[8];   // spline weights of the neighbours of a grid point, lowest index first
  double _dwgt[8];  // and those of its derivative

  static unsigned int thread_count(const Utilities::NoOfThreads& nthr)
  {
    return static_cast<unsigned int>(nthr._n);
  }

  void common_construction(const T* data, const std::vector<unsigned int>& dim, unsigned int order, double prec,
                           const std::vector<ExtrapolationType>& et, bool copy_low_order, bool data_are_coefs)
  {
    if (dim.empty()) throw BexlorException("common_construction: data has zeros dimensions");
    if (dim.size() > 5) throw BexlorException("common_construction: data cannot have more than 5 dimensions");
    if (dim.size() != et.size()) throw BexlorException("common_construction: dim and et must have the same size");
    for (unsigned int d : dim) {
      if (d == 0) throw BexlorException("common_construction: data cannot have zeros size in any direction");
    }
    if (order > 7) throw BexlorException("common_construction: spline order must be lesst than 7");
    if (data == nullptr) throw BexlorException("common_construction: zero data pointer");
    _order = order;
    _prec = prec;
    _et = et;
    _dim = dim;
    _dim.resize(5, 1);
    _ndim = static_cast<unsigned int>(dim.size());
    _own_coef = calc_coef(data, copy_low_order, data_are_coefs);
    const int half = static_cast<int>(_order / 2);
    for (unsigned int t = 0; t < n_terms(); t++) {
      _wgt[t] = get_wgt_at_i(half - static_cast<int>(t));
      _dwgt[t] = get_dwgt_at_i(half - static_cast<int>(t));
    }
    _valid = true;
  }

  bool calc_coef(const T* data, bool copy_low_order, bool data_are_coefs)
  {
    if ((_order <= 1 || data_are_coefs) && !copy_low_order) {
      _cptr = data;
      return false;
    }
    std::size_t ts = 1;
    for (unsigned int d = 0; d < 5; d++) ts *= _dim[d];
    _coef = new T[ts];
    try {
      for (std::size_t i = 0; i < ts; i++) _coef[i] = data[i];
      if (_order >= 2 && !data_are_coefs) {
        for (unsigned int d = 0; d < 5; d++) if (_dim[d] > 1) deconv_along(d);
      }
    }
    catch (...) { delete[] _coef; _coef = nullptr; throw; }
    return true;
  }

  // The size and stride of dimension d, and those of the four other dimensions in increasing order.
  void line_geometry(unsigned int d, unsigned int& mdim, unsigned int& mstep,
                     unsigned int rdim[4], unsigned int rstep[4]) const
  {
    unsigned int ss = 1, r = 0;
    for (unsigned int i = 0; i < 5; i++) {
      if (i == d) { mdim = _dim[i]; mstep = ss; }
      else { rdim[r] = _dim[i]; rstep[r] = ss; r++; }
      ss *= _dim[i];
    }
  }

  void deconv_along(unsigned int d)
  {
    if (_nthr <= 1) { deconv_along_mt_helper(d, 0, 1); return; }
    // Lines are dealt out interleaved: worker t takes offsets t, t + _nthr, ...
    Utilities::run_workers(_nthr, _nthr - 1, [this, d](unsigned int t) { deconv_along_mt_helper(d, t, _nthr); });
  }

  // Deconvolves the lines whose index along the first other dimension is offset, offset + step, ...
  void deconv_along_mt_helper(unsigned int d, unsigned int offset, unsigned int step)
  {
    unsigned int mdim = 1, mstep = 1, rdim[4], rstep[4];
    line_geometry(d, mdim, mstep, rdim, rstep);
    SplineColumn col(mdim, mstep);
    for (unsigned int l = 0; l < rdim[3]; l++) {
      for (unsigned int k = 0; k < rdim[2]; k++) {
        for (unsigned int j = 0; j < rdim[1]; j++) {
          T* base = _coef + static_cast<std::size_t>(l) * rstep[3] + static_cast<std::size_t>(k) * rstep[2] +
                    static_cast<std::size_t>(j) * rstep[1];
          for (unsigned int i = offset; i < rdim[0]; i += step) {
            T* dp = base + static_cast<std::size_t>(i) * rstep[0];
            col.Get(dp);
            col.Deconv(_order, _et[d], _prec);
            col.Set(dp);
          }
        }
      }
    }
  }

  // NI neighbours per dimension, summed k-, j-, then i-wise.
  template <unsigned int NI>
  float deriv_xyz(unsigned int i, unsigned int j, unsigned int k, unsigned int dd) const
  {
    const T* cp = coef_ptr();
    const int half = static_cast<int>(NI / 2);
    const std::size_t s1 = _dim[0], s2 = static_cast<std::size_t>(_dim[0]) * _dim[1];
    // Offsets of the neighbours along each dimension, mapped by that dimension's boundary rule.
    std::size_t off0[NI], off1[NI], off2[NI];
    const int i0 = static_cast<int>(i) - half, j0 = static_cast<int>(j) - half, k0 = static_cast<int>(k) - half;
    for (unsigned int t = 0; t < NI; t++) {
      off0[t] = indx2indx(i0 + static_cast<int>(t), 0);
      off1[t] = s1 * indx2indx(j0 + static_cast<int>(t), 1);
      off2[t] = s2 * indx2indx(k0 + static_cast<int>(t), 2);
    }
    // At grid points the weights depend only on the order; the derivative weights
    // replace the ordinary ones along dd.
    const double* w0 = dd == 0 ? _dwgt : _wgt;
    const double* w1 = dd == 1 ? _dwgt : _wgt;
    const double* w2 = dd == 2 ? _dwgt : _wgt;
    double dval = 0.0;
    for (unsigned int kk = 0; kk < NI; kk++) {
      const double wgt1 = w2[kk];
      for (unsigned int jj = 0; jj < NI; jj++) {
        const double wgt2 = wgt1 * w1[jj];
        const T* row = cp + off2[kk] + off1[jj];
        for (unsigned int ii = 0; ii < NI; ii++) dval += static_cast<double>(row[off0[ii]]) * wgt2 * w0[ii];
      }
    }
    return static_cast<float>(dval);
  }

  // The same sums as deriv_xyz, term for term, for a whole row: the (k, j) neighbour lines
  // and their weights are found once, and away from the x edges several voxels are summed
  // side by side, each in its own accumulator.
  template <unsigned int NI>
  void deriv_xyz_row(unsigned int j, unsigned int k, unsigned int dd, float* out) const
  {
    const T* cp = coef_ptr();
    const int half = static_cast<int>(NI / 2);
    const std::size_t s1 = _dim[0], s2 = static_cast<std::size_t>(_dim[0]) * _dim[1];
    const double* w0 = dd == 0 ? _dwgt : _wgt;
    const double* w1 = dd == 1 ? _dwgt : _wgt;
    const double* w2 = dd == 2 ? _dwgt : _wgt;
    const T* line[NI * NI];
    double lw[NI * NI];
    const int j0 = static_cast<int>(j) - half, k0 = static_cast<int>(k) - half;
    for (unsigned int kk = 0; kk < NI; kk++) {
      const std::size_t o2 = s2 * indx2indx(k0 + static_cast<int>(kk), 2);
      for (unsigned int jj = 0; jj < NI; jj++) {
        line[kk * NI + jj] = cp + o2 + s1 * indx2indx(j0 + static_cast<int>(jj), 1);
        lw[kk * NI + jj] = w2[kk] * w1[jj];
      }
    }
    const int n = static_cast<int>(_dim[0]);
    constexpr int B = 4;
    int i = 0;
    for (; i < n; i++) {
      if (i >= half && i + half < n) {
        // Interior: neighbours need no mapping.
        for (; i + B - 1 + half < n; i += B) {
          double acc[B] = {};
          for (unsigned int p = 0; p < NI * NI; p++) {
            const T* lp = line[p] + (i - half);
            const double wp = lw[p];
            for (unsigned int ii = 0; ii < NI; ii++)
              for (int v = 0; v < B; v++) acc[v] += static_cast<double>(lp[v + static_cast<int>(ii)]) * wp * w0[ii];
          }
          for (int v = 0; v < B; v++) out[i + v] = static_cast<float>(acc[v]);
        }
        if (i >= n) break;
      }
      std::size_t off0[NI];
      for (unsigned int t = 0; t < NI; t++) off0[t] = indx2indx(i - half + static_cast<int>(t), 0);
      double dval = 0.0;
      for (unsigned int p = 0; p < NI * NI; p++) {
        const T* lp = line[p];
        const double wp = lw[p];
        for (unsigned int ii = 0; ii < NI; ii++) dval += static_cast<double>(lp[off0[ii]]) * wp * w0[ii];
      }
      out[i] = static_cast<float>(dval);
    }
  }

  // Value of the B-spline of the object's order at an integer offset.
  double get_wgt_at_i(int offset) const
  {
    static const double w[8][4] = {
      {1.0, 0.0, 0.0, 0.0},
      {1.0, 0.0, 0.0, 0.0},
      {0.75, 0.125, 0.0, 0.0},
      {0.666666666666667, 0.166666666666667, 0.0, 0.0},
      {0.598958333333333, 0.197916666666667, 0.002604166666667, 0.0},
      {0.55, 0.216666666666667, 0.008333333333333, 0.0},
      {0.511024305555556, 0.228797743055556, 0.015668402777779, 8.680555555555556e-5},
      {0.479365079365079, 0.236309523809524, 0.023809523809524, 0.0001984126984126984}};
    const int a = offset < 0 ? -offset : offset;
    return (a < 4 && _order < 8) ? w[_order][a] : 0.0;
  }
  // Derivative of the B-spline at an integer offset: odd in the offset.
  double get_dwgt_at_i(int offset) const
  {
    static const double D[8][4] = {
      {0.0, 0.0, 0.0, 0.0},
      {0.0, 0.0, 0.0, 0.0},
      {0.0, -0.5, 0.0, 0.0},
      {0.0, -0.5, 0.0, 0.0},
      {0.0, -0.458333333333333, -0.020833333333333, 0.0},
      {0.0, -0.416666666666667, -0.041666666666667, 0.0},
      {0.0, -0.376302083333333, -0.061458333333334, -0.0002604166666666667},
      {0.0, -0.340277777777778, -0.077777777777778, -0.001388888888889}};
    if (offset == 0) return 0.0;
    const int a = offset < 0 ? -offset : offset;
    const double v = (a < 4 && _order < 8) ? D[_order][a] : 0.0;
    return offset < 0 ? -v : v;
  }
  // Maps an index along dimension d into [0, size) by the boundary rule of d.
  unsigned int indx2indx(int index, unsigned int d) const
  {
    if (d + 1 > _ndim) return 0;
    const int size = static_cast<int>(_dim[d]);
    if (index >= 0 && index < size) return static_cast<unsigned int>(index);
    switch (_et[d]) {
    case Constant: case CorrectConstant:
      return index < 0 ? 0u : static_cast<unsigned int>(size - 1);
    case Periodic:
      while (index < 0) index += size;
      while (index >= size) index -= size;
      return static_cast<unsigned int>(index);
    default:  // Zeros, SoftZeros, Mirror: mirrored about -0.5 and size - 0.5
      while (index < 0 || index >= size) {
        if (index < 0) index = 2 * size * ((index + 1) / size) - 1 - index;
        else index = 2 * size * (index / size) - 1 - index;
      }
      return static_cast<unsigned int>(index);
    }
  }
  static bool odd(unsigned int i) { return (i % 2) == 1; }
  // Number of neighbours along each dimension that a point depends on.
  unsigned int n_terms() const { return odd(_order) ? _order : _order + 1; }
};

} // namespace BEXLOR

#endif
