// The image volume: up to seven dimensions of voxels in one contiguous block,
// x fastest, then y, z, t; header properties kept for writing; interpolation and
// extrapolation settings used when the volume is sampled.
#ifndef pelvar_volume_h
#define pelvar_volume_h

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lintaro/lintaro.h"
#include "hexlo/NiftiHeader.h"
#include "orvik/kernel.h"
#include "orvik/minmax.h"
#include "utils/threads.h"

namespace PELVAR {

enum interpolation { nearestneighbour, trilinear, sinc, userkernel, spline };
enum extrapolation { zeropad, constpad, extraslice, mirror, periodic };
// Kind of threshold of binarise: inclusive keeps lower <= v <= upper, exclusive
// lower < v < upper.
enum threshtype { inclusive, exclusive };
// Construction from another volume: a full copy (sizes, properties, data).
enum constructionMode { fullcopy = 0 };

// The image layer's error: a message and a numeric code.
class PelvarException : public std::exception
{
public:
  PelvarException(const std::string& msg, int code) : _msg(msg), _code(code) {}
  const char* what() const noexcept override { return _msg.c_str(); }
  int code() const noexcept { return _code; }
private:
  std::string _msg;
  int _code;
};

[[noreturn]] inline void imthrow(const std::string& msg, int code) { throw PelvarException(msg, code); }

// Linear index over the first 3D volume, dereferencing to (x, y, z).
class voxelIterator
{
public:
  voxelIterator(size_t xsz, size_t ysz, size_t zsz, int64_t i)
    : _xsz(xsz), _ysz(ysz), _zsz(zsz), _i(i), _current(0, 0, 0) {}
  const std::tuple<long, long, long>& operator*()
  {
    const size_t s = _xsz * _ysz;
    const size_t i = static_cast<size_t>(_i);
    const size_t z = i / s;
    const size_t y = (i - z * s) / _xsz;
    const size_t x = i - z * s - y * _xsz;
    _current = std::tuple<long, long, long>(static_cast<long>(x), static_cast<long>(y), static_cast<long>(z));
    return _current;
  }
  friend voxelIterator operator+(const voxelIterator& it, int64_t n)
  {
    voxelIterator r(it);
    r._i += n;
    return r;
  }
  friend int64_t operator-(const voxelIterator& a, const voxelIterator& b) { return a._i - b._i; }

private:
  const size_t _xsz, _ysz, _zsz;
  int64_t _i;
  std::tuple<long, long, long> _current;
};

template <class T> class ShadowVolume;

template <class T>
class volume
{
public:
  // Per-call extrapolation settings; by default every setting is the volume's own.
  class extrapparams
  {
  public:
    extrapparams() : _usevolmethod(true), _usevolpad(true), _usevolvalid(true) {}
    extrapparams(extrapolation ep, bool xv, bool yv, bool zv)
      : _method(ep), _xv(xv), _yv(yv), _zv(zv), _usevolmethod(false), _usevolpad(true), _usevolvalid(false) {}
    extrapolation method(const volume<T>& vol) const { return _usevolmethod ? vol.getextrapolationmethod() : _method; }
    T padvalue(const volume<T>& vol) const { return _usevolpad ? vol.getpadvalue() : _padval; }
    bool xvalid(const volume<T>& vol) const { return _usevolvalid ? vol.getextrapolationvalidity(0) : _xv; }
    bool yvalid(const volume<T>& vol) const { return _usevolvalid ? vol.getextrapolationvalidity(1) : _yv; }
    bool zvalid(const volume<T>& vol) const { return _usevolvalid ? vol.getextrapolationvalidity(2) : _zv; }

    // The fields a constructor leaves alone still hold a defined value.
    extrapolation _method = zeropad;
    T _padval = T(0);
    T _extrapval = T(0);
    bool _xv = false, _yv = false, _zv = false;
    bool _usevolmethod, _usevolpad, _usevolvalid;
  };

  // ---- construction ----------------------------------------------------------
  // A thread count is given as Utilities::NoOfThreads: a bare fourth integer is
  // the t size.
  volume() : volume(Utilities::NoOfThreads(0)) {}
  explicit volume(Utilities::NoOfThreads nt) { init_properties(); _nthreads = nt._n; }
  volume(int64_t xs, int64_t ys, int64_t zs, Utilities::NoOfThreads nt = Utilities::NoOfThreads(0))
    : volume(nt) { allocate(xs, ys, zs, 1, 1, 1, 1, nullptr, true); }
  volume(int64_t xs, int64_t ys, int64_t zs, int64_t ts, Utilities::NoOfThreads nt = Utilities::NoOfThreads(0))
    : volume(nt) { allocate(xs, ys, zs, ts, 1, 1, 1, nullptr, true); }
  volume(const volume<T>& src) : volume(Utilities::NoOfThreads(static_cast<int>(src._nthreads))) { copy_from(src); }
  volume(const volume<T>& src, constructionMode /*mode*/) : volume(src) {}
  volume(volume<T>&& src) noexcept;
  virtual ~volume() = default;

  // New sizes and storage; header properties and settings are kept. With a null
  // buffer fresh zero-filled storage is allocated; otherwise the volume uses the
  // buffer (taking ownership of a new[]-allocated one when own is true).
  virtual void reinitialize(int64_t xs, int64_t ys, int64_t zs, int64_t ts, int64_t d5, int64_t d6, int64_t d7,
                            T* buffer, bool own, Utilities::NoOfThreads nt);
  void reinitialize(int64_t xs, int64_t ys, int64_t zs, Utilities::NoOfThreads nt = Utilities::NoOfThreads(0))
  { reinitialize(xs, ys, zs, 1, 1, 1, 1, nullptr, true, nt); }
  void reinitialize(int64_t xs, int64_t ys, int64_t zs, int64_t ts, Utilities::NoOfThreads nt = Utilities::NoOfThreads(0))
  { reinitialize(xs, ys, zs, ts, 1, 1, 1, nullptr, true, nt); }
  // 4D form with the buffer rule of the full form: a null buffer gives fresh
  // zero-filled storage of xs*ys*zs*ts voxels.
  void reinitialize(int64_t xs, int64_t ys, int64_t zs, int64_t ts, T* buffer, bool own, Utilities::NoOfThreads nt)
  { reinitialize(xs, ys, zs, ts, 1, 1, 1, buffer, own, nt); }
  // Releases the voxel data: every size becomes 0.
  void destroy();

  virtual volume<T>& operator=(const volume<T>& src);
  volume<T>& operator=(volume<T>&& src);
  volume<T>& operator=(T val);

  // ---- sizes and voxel sizes -------------------------------------------------
  int64_t xsize() const { return _size[0]; }
  int64_t ysize() const { return _size[1]; }
  int64_t zsize() const { return _size[2]; }
  int64_t tsize() const { return _size[3]; }
  int64_t size5() const { return _size[4]; }
  int64_t size6() const { return _size[5]; }
  int64_t size7() const { return _size[6]; }
  int64_t nvoxels() const { return _nvoxels; }
  int64_t totalElements() const { return _totalElements; }
  int64_t nthreads() const { return _nthreads; }
  float xdim() const { return _dim[0]; }
  float ydim() const { return _dim[1]; }
  float zdim() const { return _dim[2]; }
  float tdim() const { return _dim[3]; }
  float pixdim5() const { return _dim[4]; }
  float pixdim6() const { return _dim[5]; }
  float pixdim7() const { return _dim[6]; }
  // Cached time-point views carry the properties they were made with: drop them.
  void setxdim(float x) { _dim[0] = std::fabs(x); clear_views(); }
  void setydim(float y) { _dim[1] = std::fabs(y); clear_views(); }
  void setzdim(float z) { _dim[2] = std::fabs(z); clear_views(); }
  void settdim(float t) { _dim[3] = std::fabs(t); clear_views(); }
  void setdims(float x, float y, float z) { setxdim(x); setydim(y); setzdim(z); }
  int64_t minx() const { return 0; }
  int64_t miny() const { return 0; }
  int64_t minz() const { return 0; }
  int64_t maxx() const { return _size[0] - 1; }
  int64_t maxy() const { return _size[1] - 1; }
  int64_t maxz() const { return _size[2] - 1; }
  // True for a volume read from a header alone: sizes and properties only.
  bool header_only() const { return _hdronly; }

  // ---- raw storage -----------------------------------------------------------
  const T* fbegin() const { checkdata(); return _data; }
  const T* fend() const { checkdata(); return _data + _totalElements; }
  const T* fbegin(int64_t t) const { checkdata(); return _data + t * _nvoxels; }
  const T* fend(int64_t t) const { checkdata(); return _data + (t + 1) * _nvoxels; }
  T* nsfbegin() { checkdata(); invalidateSplines(); return _data; }
  T* nsfend() { checkdata(); return _data + _totalElements; }
  const T* basicptr(int64_t x, int64_t y, int64_t z) const
  { checkdata(); return _data + (z * _size[1] + y) * _size[0] + x; }
  T* basicptr(int64_t x, int64_t y, int64_t z) { return nsfbegin() + (z * _size[1] + y) * _size[0] + x; }
  const T& value(int64_t x, int64_t y, int64_t z) const { return *basicptr(x, y, z); }
  T& value(int64_t x, int64_t y, int64_t z) { return *basicptr(x, y, z); }
  voxelIterator vbegin() const
  { return voxelIterator(static_cast<size_t>(_size[0]), static_cast<size_t>(_size[1]), static_cast<size_t>(_size[2]), 0); }
  voxelIterator vend() const
  { return voxelIterator(static_cast<size_t>(_size[0]), static_cast<size_t>(_size[1]), static_cast<size_t>(_size[2]), _nvoxels); }

  // ---- bounds ----------------------------------------------------------------
  bool in_bounds(int64_t x, int64_t y, int64_t z) const
  { return x >= 0 && y >= 0 && z >= 0 && x < _size[0] && y < _size[1] && z < _size[2]; }
  bool in_bounds(int64_t t) const { return t >= 0 && t < _size[3]; }
  bool valid(float x, float y, float z, double tol = 1e-8, const extrapparams& ep = extrapparams()) const;

  // ---- voxel access with extrapolation ---------------------------------------
  // Inside the grid the voxel itself; outside the value of the extrapolation. The
  // const forms return the value; the non-const forms a writable reference (outside
  // the grid a per-thread scratch value, so writes there go nowhere).
  T operator()(int64_t x, int64_t y, int64_t z) const
  { return in_bounds(x, y, z) ? *basicptr(x, y, z) : extrapolate(x, y, z, extrapparams()); }
  T operator()(int64_t x, int64_t y, int64_t z, const extrapparams& ep) const
  { return in_bounds(x, y, z) ? *basicptr(x, y, z) : extrapolate(x, y, z, ep); }
  T& operator()(int64_t x, int64_t y, int64_t z) { return (*this)(x, y, z, extrapparams()); }
  T& operator()(int64_t x, int64_t y, int64_t z, const extrapparams& ep);
  T operator()(int64_t x, int64_t y, int64_t z, int64_t t) const { return (*this)(x, y, z, t, extrapparams()); }
  T operator()(int64_t x, int64_t y, int64_t z, int64_t t, const extrapparams& ep) const;
  T& operator()(int64_t x, int64_t y, int64_t z, int64_t t) { return (*this)(x, y, z, t, extrapparams()); }
  T& operator()(int64_t x, int64_t y, int64_t z, int64_t t, const extrapparams& ep);
  // Value at any integer position of the first 3D volume by the record's method.
  T extrapolate(int64_t x, int64_t y, int64_t z, const extrapparams& ep = extrapparams()) const
  { checkdata(); return extrapolate_in(_data, x, y, z, ep); }

  // Volume t of a 4D volume as a 3D volume sharing this volume's storage. The
  // non-const form is writable (assignment copies voxels into time point t).
  ShadowVolume<T> operator[](int64_t t);
  const ShadowVolume<T>& operator[](int64_t t) const;

  // ---- interpolation (defined with the interpolation code) --------------------
  float interpolate(float x, float y, float z, const extrapparams& ep = extrapparams()) const;
  float interp1partial(float x, float y, float z, int dir, float* deriv, const extrapparams& ep = extrapparams()) const;
  float interp3partial(float x, float y, float z, float* dfdx, float* dfdy, float* dfdz,
                       const extrapparams& ep = extrapparams()) const;
  // Cached spline coefficients: valid flag (cleared by every writable access) and a
  // slot for the coefficients that the interpolation code keeps under the lock.
  bool splines_valid() const { return _splinesValid.load(std::memory_order_acquire); }
  void set_splines_valid() const { _splinesValid.store(true, std::memory_order_release); }
  std::mutex& spline_mutex() const { return _splineMutex; }
  std::shared_ptr<void>& spline_cache() const { return _splineCache; }

  // ---- settings --------------------------------------------------------------
  interpolation getinterpolationmethod() const { return _interp; }
  extrapolation getextrapolationmethod() const { return _extrap; }
  int getsplineorder() const { return _splineorder; }
  std::vector<bool> getextrapolationvalidity() const { return {_epvalid[0], _epvalid[1], _epvalid[2]}; }
  // One axis (0, 1 or 2) without building the list.
  bool getextrapolationvalidity(int axis) const { return _epvalid[axis]; }
  T getpadvalue() const { return _padvalue; }
  virtual void setextrapolationmethod(extrapolation ep) const;
  virtual void setinterpolationmethod(interpolation im) const;
  virtual void setsplineorder(int order) const;
  void setextrapolationvalidity(bool xv, bool yv, bool zv) const
  { _epvalid[0] = xv; _epvalid[1] = yv; _epvalid[2] = zv; clear_views(); }
  void setpadvalue(T v) const { _padvalue = v; clear_views(); }
  void invalidateSplines();

  // ---- header properties ------------------------------------------------------
  int sform_code() const { return _sform_code; }
  int qform_code() const { return _qform_code; }
  NEWMAT::Matrix sform_mat() const { return _sform; }
  NEWMAT::Matrix qform_mat() const { return _qform; }
  void set_sform(int code, const NEWMAT::Matrix& m) { _sform_code = code; _sform = m; clear_views(); }
  void set_qform(int code, const NEWMAT::Matrix& m) { _qform_code = code; _qform = m; clear_views(); }
  // Voxel coordinates to millimetres: diag(xdim, ydim, zdim, 1).
  NEWMAT::Matrix sampling_mat() const;
  std::string getAuxFile() const { return std::string(_auxfile, strnlen(_auxfile, sizeof(_auxfile))); }
  void setAuxFile(const std::string& name)
  {
    std::memset(_auxfile, 0, sizeof(_auxfile));
    std::memcpy(_auxfile, name.data(), std::min(name.size(), sizeof(_auxfile)));
  }
  bool isRadiological() const { return _radiological; }
  // True when x was reversed to reach radiological order: writing reverses it back,
  // so a file read and written keeps its own voxel order and matrices.
  bool isReversedOnRead() const { return _xreversed; }
  // With flag set: radiological voxel order, reversing x when the orientation (sform
  // if coded, else qform if coded) has a positive determinant. Without: undoes such a
  // reversal. The sform and qform follow the voxels either way, so they always map
  // the held voxels to the same world positions.
  void makeradiological(bool flag);
  const std::vector<NiftiIO::NiftiExtension>& extensions() const { return _extensions; }
  void set_extensions(const std::vector<NiftiIO::NiftiExtension>& e) { _extensions = e; }

  // ---- arithmetic (voxel-wise, in place over the whole block) ------------------
  // A right operand of one 3D volume with the same x, y, z sizes applies to every
  // 3D volume of the left one.
  volume<T>& operator+=(T val);
  volume<T>& operator-=(T val);
  volume<T>& operator*=(T val);
  volume<T>& operator/=(T val);
  volume<T>& operator+=(const volume<T>& v);
  volume<T>& operator-=(const volume<T>& v);
  volume<T>& operator*=(const volume<T>& v);
  volume<T>& operator/=(const volume<T>& v);
  volume<T> operator+(T val) const { volume<T> r(*this); r += val; return r; }
  volume<T> operator-(T val) const { volume<T> r(*this); r -= val; return r; }
  volume<T> operator*(T val) const { volume<T> r(*this); r *= val; return r; }
  volume<T> operator/(T val) const { volume<T> r(*this); r /= val; return r; }
  volume<T> operator+(const volume<T>& v) const { volume<T> r(*this); r += v; return r; }
  volume<T> operator-(const volume<T>& v) const { volume<T> r(*this); r -= v; return r; }
  volume<T> operator*(const volume<T>& v) const { volume<T> r(*this); r *= v; return r; }
  volume<T> operator/(const volume<T>& v) const { volume<T> r(*this); r /= v; return r; }

  // ---- statistics --------------------------------------------------------------
  T min() const;
  T max() const;
  // Intensity limits that ignore a few outliers: the 2nd and 98th percentiles of all
  // voxel values by nearest rank (NaNs left out), or min() and max() when the two
  // percentiles coincide (a mostly constant image still gets a usable range).
  T robustmin() const;
  T robustmax() const;
  double sum() const;
  double sumsquares() const;
  double mean() const;
  // Over the voxels where the mask (a 3D volume of the same x, y, z sizes) is not
  // zero, applied to every 3D volume.
  double sum(const volume<T>& mask) const;
  double sumsquares(const volume<T>& mask) const;
  double mean(const volume<T>& mask) const;
  // Voxels within the thresholds become 1, all others 0 (swapped when inverted).
  void binarise(T lower, T upper, threshtype tt = inclusive, bool invert = false);
  // The voxels of the first 3D volume, x fastest.
  NEWMAT::ColumnVector vec() const;
  // Row j (along x) and column i (along y) of slice k of the first 3D volume, and
  // their replacement by a vector of the line's length.
  NEWMAT::ColumnVector ExtractRow(int64_t j, int64_t k) const
  {
    check_line(j, k, true, -1);
    NEWMAT::ColumnVector r(static_cast<int>(_size[0]));
    const T* p = basicptr(0, j, k);
    for (int64_t i = 0; i < _size[0]; i++) r(static_cast<int>(i + 1)) = static_cast<double>(p[i]);
    return r;
  }
  NEWMAT::ColumnVector ExtractColumn(int64_t i, int64_t k) const
  {
    check_line(i, k, false, -1);
    NEWMAT::ColumnVector c(static_cast<int>(_size[1]));
    for (int64_t j = 0; j < _size[1]; j++) c(static_cast<int>(j + 1)) = static_cast<double>(value(i, j, k));
    return c;
  }
  void SetRow(int64_t j, int64_t k, const NEWMAT::ColumnVector& row)
  {
    check_line(j, k, true, row.Nrows());
    T* p = basicptr(0, j, k);
    for (int64_t i = 0; i < _size[0]; i++) p[i] = static_cast<T>(row(static_cast<int>(i + 1)));
  }
  void SetColumn(int64_t i, int64_t k, const NEWMAT::ColumnVector& col)
  {
    check_line(i, k, false, col.Nrows());
    for (int64_t j = 0; j < _size[1]; j++) value(i, j, k) = static_cast<T>(col(static_cast<int>(j + 1)));
  }
  // Permutes the axes in place: dimension n of the result is axis a (1 = x, 2 = y,
  // 3 = z) for the n-th argument. Voxel sizes and the orientation columns follow.
  void swapdimensions(int dim1, int dim2, int dim3, bool keepLRorder = false);

protected:
  struct view_tag {};
  // A 3D view of time point t of parent (used by ShadowVolume).
  volume(view_tag, const volume<T>& parent, int64_t t);

  // A line index outside the slice, or a vector of another length (len >= 0), is an error.
  void check_line(int64_t idx, int64_t k, bool row, int64_t len) const
  {
    if (k < 0 || k >= _size[2] || idx < 0 || idx >= _size[row ? 1 : 0])
      imthrow(row ? "ExtractRow/SetRow: index out of range" : "ExtractColumn/SetColumn: index out of range", 3);
    if (len >= 0 && len != _size[row ? 0 : 1])
      imthrow(row ? "SetRow: size mismatch" : "SetColumn: size mismatch", 3);
  }
  void checkdata() const
  {
    if (_hdronly) imthrow("Voxel data of a volume read from a header alone cannot be accessed", 24);
  }
  T extrapolate_in(const T* base, int64_t x, int64_t y, int64_t z, const extrapparams& ep) const;
  // New storage is zero-filled unless the caller overwrites every element at once.
  void allocate(int64_t xs, int64_t ys, int64_t zs, int64_t ts, int64_t d5, int64_t d6, int64_t d7, T* buffer, bool own,
                bool zero = true);
  void init_properties();
  void copy_properties(const volume<T>& src);
  void copy_from(const volume<T>& src);
  void clear_views() const;
  void reverse_x();
  template <class Op> volume<T>& apply(const volume<T>& v, Op op, const char* what);

  template <class S, class D> friend void copybasicproperties(const volume<S>& src, volume<D>& dest);
  template <class S> friend int read_volume_hdr_only(volume<S>& target, const std::string& filename);
  friend class ShadowVolume<T>;
  friend void set_volume_properties(const NiftiIO::NiftiHeader& header, volume<float>& target);
  friend int save_basic_volume(const volume<float>& source, const std::string& filename, int filetype, bool noSwapping);
  friend int readGeneralVolume(volume<float>& target, const std::string& filename, short& dtype, bool swap2radiological,
                               int64_t x0, int64_t y0, int64_t z0, int64_t t0, int64_t d50, int64_t d60, int64_t d70,
                               int64_t x1, int64_t y1, int64_t z1, int64_t t1, int64_t d51, int64_t d61, int64_t d71,
                               bool readAs4D);

  // Storage
  std::unique_ptr<T[]> _owned;
  T* _data = nullptr;
  int64_t _totalElements = 0;
  int64_t _nthreads = 1;
  int64_t _size[7] = {0, 0, 0, 0, 0, 0, 0};
  std::vector<int64_t> _intlist;          // freq, phase, slice dims; slice code, start, end
  float _dim[7] = {1, 1, 1, 1, 1, 1, 1};
  NEWMAT::Matrix _sform, _qform;
  int _sform_code = 0, _qform_code = 0;
  int _intent_code = 0;
  float _intent_p1 = 0, _intent_p2 = 0, _intent_p3 = 0;
  int _units_code = 0;                    // xyz units | time units
  int64_t _nvoxels = 0;
  float _cal_min = 0, _cal_max = 0;
  char _auxfile[24];
  // Further header values kept so that a read-then-write round trip is exact.
  float _slice_duration = 0, _toffset = 0;
  std::string _descrip, _intent_name;
  // Settings (mutable: changed on volumes held by const reference)
  mutable extrapolation _extrap = zeropad;
  mutable T _padvalue = T(0);
  mutable bool _epvalid[3] = {false, false, false};
  mutable interpolation _interp = trilinear;
  ORVIK::kernel _kernel;
  mutable std::atomic<bool> _splinesValid{false};
  mutable int _splineorder = 3;
  mutable std::map<int64_t, std::unique_ptr<ShadowVolume<T>>> _views;
  mutable std::mutex _viewMutex;
  mutable std::atomic<bool> _hasViews{false};
  mutable std::mutex _splineMutex;
  mutable std::shared_ptr<void> _splineCache;
  std::vector<NiftiIO::NiftiExtension> _extensions;
  bool _radiological = false;
  bool _xreversed = false;                // x reversed on reading; see isReversedOnRead
  bool _hdronly = false;
  volume<T>* _viewparent = nullptr;       // set on views: writes invalidate the parent too
};

// The writable 3D view of time point t of a 4D volume. Assigning a volume to it
// copies the voxels into that time point; copying a view gives an independent volume.
template <class T>
class ShadowVolume : public volume<T>
{
public:
  ShadowVolume(const ShadowVolume<T>& s) : volume<T>(static_cast<const volume<T>&>(s)), _parent(nullptr), _t(-1) {}
  ShadowVolume<T>& operator=(const ShadowVolume<T>& s)
  {
    volume<T>::operator=(static_cast<const volume<T>&>(s));
    return *this;
  }
  ShadowVolume<T>& operator=(const volume<T>& v) { volume<T>::operator=(v); return *this; }
  ShadowVolume<T>& operator=(T val) { volume<T>::operator=(val); return *this; }
  ~ShadowVolume() override = default;

private:
  friend class volume<T>;
  ShadowVolume(const volume<T>& parent, int64_t t)
    : volume<T>(typename volume<T>::view_tag(), parent, t), _parent(&parent), _t(t) {}
  const volume<T>* _parent;
  int64_t _t;
};

// ---- free functions -----------------------------------------------------------

template <class S, class D>
bool samesize(const volume<S>& v1, const volume<D>& v2, int ndims = 7, bool checkdim = false);
template <class S, class D>
bool samedim(const volume<S>& v1, const volume<D>& v2, int ndims);
template <class S, class D>
void copybasicproperties(const volume<S>& src, volume<D>& dest);
template <class S, class D>
void convertbuffer(const S* src, D* dest, size_t len, float slope, float intercept);
template <class S, class D>
void copyconvert(const volume<S>& src, volume<D>& dest, bool copydata = true);
template <class T>
volume<T> min(const volume<T>& v1, const volume<T>& v2);
template <class T>
volume<T> max(const volume<T>& v1, const volume<T>& v2);
template <class T>
volume<T> operator*(T val, const volume<T>& v) { return v * val; }
// The voxel-wise sum of the 3D volumes of vol4: volume 0 plus volumes 1 .. t-1 added
// one after the other; an empty volume when vol4 has no volumes.
template <class T>
volume<T> sumvol(const volume<T>& vol4)
{
  if (vol4.tsize() < 1 || vol4.nvoxels() < 1) return volume<T>();
  volume<T> s(vol4[0]);
  for (int64_t t = 1; t < vol4.tsize(); t++) s += vol4[t];
  return s;
}
// True when the orientation that counts (sform if coded, else qform if coded) has a
// positive determinant of its 3x3 part: the voxels are in neurological order.
bool neurological_orientation(int sform_code, const NEWMAT::Matrix& sform, int qform_code, const NEWMAT::Matrix& qform);
// Voxel map of a reversal of x over nx voxels: (i, j, k) -> (nx - 1 - i, j, k). An
// orientation matrix times it describes the same world positions after the reversal.
NEWMAT::Matrix x_reversal(int64_t nx);
// A normalised 1D Gaussian of odd length (n, or n + 1 when n is even), centred.
NEWMAT::ColumnVector gaussian_kernel1D(float sigma, int n);

} // namespace PELVAR

#include "pelvar/volume_impl.h"

#endif
