// Template definitions of the image volume (included by volume.h only).
#ifndef pelvar_volume_impl_h
#define pelvar_volume_impl_h

namespace PELVAR {

// ---- construction and storage ----------------------------------------------------

template <class T>
void volume<T>::init_properties()
{
  // Both world matrices start as the identity. NEWMAT assigns a scalar to every element and counts
  // rows and columns from 1, hence the loop bounds.
  _sform = NEWMAT::Matrix(4, 4);
  _sform = 0.0;
  for (int i = 1; i <= 4; ++i) _sform(i, i) = 1.0;
  _qform = _sform;
  std::memset(_auxfile, 0, sizeof(_auxfile));
}

// Sets the sizes and the storage but leaves properties such as voxel dimensions and matrices
// alone. With no buffer it makes its own storage; a given buffer is either taken over or merely
// borrowed, depending on own. Any former view becomes an ordinary volume.
template <class T>
void volume<T>::allocate(int64_t xs, int64_t ys, int64_t zs, int64_t ts, int64_t d5, int64_t d6, int64_t d7,
                         T* buffer, bool own, bool zero)
{
  const int64_t s[7] = {xs, ys, zs, ts, d5, d6, d7};
  int64_t total = 1;
  for (int i = 0; i < 7; ++i) {
    // A negative size counts as 0, which makes the total 0, so no storage is made. Sizes 64, 64,
    // 30, 100, 1, 1, 1 give a total of 12288000 and 122880 voxels per time point.
    _size[i] = s[i] < 0 ? 0 : s[i];
    total *= _size[i];
  }
  // A view holds a raw pointer into the voxels, so cached views must go before the storage is
  // replaced.
  clear_views();
  if (buffer == nullptr) {
    // The trailing parentheses zero the elements. Without them built-in types hold indeterminate
    // values, so a caller passing zero as false must write every element before reading any.
    _owned.reset(total > 0 ? (zero ? new T[static_cast<size_t>(total)]() : new T[static_cast<size_t>(total)]) : nullptr);
    _data = _owned.get();
  } else if (own) {
    // Ownership passes to this volume, so the buffer must have come from new[] and the caller must
    // not free it.
    _owned.reset(buffer);
    _data = buffer;
  } else {
    // The buffer stays the caller's and must outlive its use here; only storage owned before is
    // released.
    _owned.reset();
    _data = buffer;
  }
  _totalElements = total;
  _nvoxels = _size[0] * _size[1] * _size[2];
  _hdronly = false;
  _viewparent = nullptr;
  _splinesValid.store(false);
}

template <class T>
void volume<T>::reinitialize(int64_t xs, int64_t ys, int64_t zs, int64_t ts, int64_t d5, int64_t d6, int64_t d7,
                             T* buffer, bool own, Utilities::NoOfThreads nt)
{
  // Another length of x breaks the link between held and file voxels.
  if (xs != _size[0]) _xreversed = false;
  // Voxel dimensions, matrices and the other header properties survive this call; only sizes,
  // storage and the state tied to them are replaced.
  allocate(xs, ys, zs, ts, d5, d6, d7, buffer, own);
  _nthreads = nt._n;
}

template <class T>
void volume<T>::destroy()
{
  // Views go first, while the voxels they point to still exist. Header properties such as the
  // matrices and voxel dimensions are not reset here.
  clear_views();
  _owned.reset();
  _data = nullptr;
  for (int i = 0; i < 7; ++i) _size[i] = 0;
  _totalElements = 0;
  _nvoxels = 0;
  _hdronly = false;
  _xreversed = false;
  _viewparent = nullptr;
  _splinesValid.store(false);
}

// Copies what describes the image, but not sizes, storage, thread count or spline validity, which
// the callers set themselves. Cached views of this volume are not dropped here either, so callers
// do that too.
template <class T>
void volume<T>::copy_properties(const volume<T>& src)
{
  for (int i = 0; i < 7; ++i) _dim[i] = src._dim[i];
  _intlist = src._intlist;
  _sform = src._sform;
  _qform = src._qform;
  _sform_code = src._sform_code;
  _qform_code = src._qform_code;
  _intent_code = src._intent_code;
  _intent_p1 = src._intent_p1; _intent_p2 = src._intent_p2; _intent_p3 = src._intent_p3;
  _units_code = src._units_code;
  _cal_min = src._cal_min; _cal_max = src._cal_max;
  std::memcpy(_auxfile, src._auxfile, sizeof(_auxfile));
  _slice_duration = src._slice_duration; _toffset = src._toffset;
  _descrip = src._descrip; _intent_name = src._intent_name;
  _extrap = src._extrap;
  _padvalue = src._padvalue;
  for (int i = 0; i < 3; ++i) _epvalid[i] = src._epvalid[i];
  _interp = src._interp;
  _kernel = src._kernel;
  _splineorder = src._splineorder;
  _extensions = src._extensions;
  _radiological = src._radiological;
  _xreversed = src._xreversed;
}

template <class T>
void volume<T>::copy_from(const volume<T>& src)
{
  // The source is checked before anything in this volume changes.
  src.checkdata();
  copy_properties(src);
  // Zeroing is skipped because the copy below writes each element. A view as source gives a volume
  // with storage of its own, since allocate clears the parent link.
  allocate(src._size[0], src._size[1], src._size[2], src._size[3], src._size[4], src._size[5], src._size[6],
           nullptr, true, false);
  if (_totalElements > 0) std::copy(src._data, src._data + _totalElements, _data);
  _nthreads = src._nthreads;
}

template <class T>
volume<T>::volume(volume<T>&& src) noexcept : volume(Utilities::NoOfThreads(static_cast<int>(src._nthreads)))
{
  if (src._viewparent) {
    copy_from(src);   // a view owns nothing: its voxels are copied
    return;
  }
  // Owning, empty or header-only: take storage and state as they are.
  copy_properties(src);
  for (int i = 0; i < 7; ++i) _size[i] = src._size[i];
  _totalElements = src._totalElements;
  _nvoxels = src._nvoxels;
  _hdronly = src._hdronly;
  // The cached views of src name src as their parent, so they cannot move along with the voxels.
  src.clear_views();
  _owned = std::move(src._owned);
  _data = _owned.get();
  src.destroy();
}

// Builds a view: a 3D volume that shares the voxels of time point t and owns nothing. The parent
// must outlive it and keep its storage. Properties are copied at this moment, so later changes to
// the parent's settings do not reach the view.
template <class T>
volume<T>::volume(view_tag, const volume<T>& parent, int64_t t) : volume(Utilities::NoOfThreads(static_cast<int>(parent._nthreads)))
{
  parent.checkdata();
  if (!parent.in_bounds(t)) imthrow("Out of Bounds (time index)", 5);
  copy_properties(parent);
  _size[0] = parent._size[0]; _size[1] = parent._size[1]; _size[2] = parent._size[2];
  for (int i = 3; i < 7; ++i) _size[i] = 1;
  _dim[3] = 1.0f;
  _nvoxels = parent._nvoxels;
  _totalElements = _nvoxels;
  // Time points lie one after another, so with 1000 voxels each, t = 3 starts at element 3000. The
  // cast is needed because views are also made from const volumes.
  _data = const_cast<T*>(parent._data) + t * parent._nvoxels;
  // This link lets a write through the view mark the parent's spline coefficients stale, and tells
  // other methods that the storage is not its own.
  _viewparent = const_cast<volume<T>*>(&parent);
}

template <class T>
volume<T>& volume<T>::operator=(const volume<T>& src)
{
  if (this == &src) return *this;
  src.checkdata();
  if (_viewparent) {
    // A view keeps its place in the parent: only the voxels are copied.
    if (src._size[0] != _size[0] || src._size[1] != _size[1] || src._size[2] != _size[2] ||
        src._totalElements != _totalElements)
      imthrow("Attempted to assign a volume of other size to a time point of a 4D volume", 3);
    // This also reaches the parent, whose voxels are the ones being overwritten.
    invalidateSplines();
    std::copy(src._data, src._data + _totalElements, _data);
    return *this;
  }
  // Storage is reused when the element count matches, even if the shape differs, as from 10x20x30
  // to 30x20x10. A borrowed buffer is never reused: without _owned, new storage is made and the
  // caller's buffer stays unwritten.
  if (src._totalElements != _totalElements || !_owned) {
    allocate(src._size[0], src._size[1], src._size[2], src._size[3], src._size[4], src._size[5], src._size[6],
             nullptr, true, false);
  } else {
    // Cached views carry the old sizes and offsets, so they are dropped although the storage
    // stays.
    clear_views();
    for (int i = 0; i < 7; ++i) _size[i] = src._size[i];
    _nvoxels = src._nvoxels;
    _hdronly = false;
  }
  invalidateSplines();
  copy_properties(src);
  if (_totalElements > 0) std::copy(src._data, src._data + _totalElements, _data);
  _nthreads = src._nthreads;
  return *this;
}

template <class T>
volume<T>& volume<T>::operator=(volume<T>&& src)
{
  if (this == &src) return *this;
  // A view has no storage to give and must keep its place in its parent, so if either side is a
  // view the voxels are copied instead.
  if (_viewparent || src._viewparent) return operator=(static_cast<const volume<T>&>(src));
  clear_views();
  src.clear_views();
  copy_properties(src);
  for (int i = 0; i < 7; ++i) _size[i] = src._size[i];
  _totalElements = src._totalElements;
  _nvoxels = src._nvoxels;
  _owned = std::move(src._owned);
  _data = _owned.get();
  _nthreads = src._nthreads;
  _hdronly = src._hdronly;
  _splinesValid.store(false);
  // The source is left empty and can be assigned to or reinitialized.
  src.destroy();
  return *this;
}

template <class T>
volume<T>& volume<T>::operator=(T val)
{
  T* p = nsfbegin();
  std::fill(p, p + _totalElements, val);
  return *this;
}

// ---- settings ---------------------------------------------------------------------

template <class T>
void volume<T>::clear_views() const
{
  // The cache can be changed on a const volume, so the mutex guards it. Clearing it destroys the
  // views, and references obtained earlier from the const operator[] dangle from then on.
  std::lock_guard<std::mutex> lock(_viewMutex);
  _views.clear();
  _hasViews.store(false);
}

// Marks spline coefficients stale here, in cached views and up through the parent. It must run for
// changes to the voxels, and non-const voxel access calls it each time, so the usual case has to
// be cheap.
template <class T>
void volume<T>::invalidateSplines()
{
  // Testing first avoids a write to the shared flag on each voxel access when it is already false.
  if (_splinesValid.load(std::memory_order_relaxed)) _splinesValid.store(false, std::memory_order_release);
  // The flag spares the mutex when no view has been cached.
  if (_hasViews.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(_viewMutex);
    if (_interp == spline) {
      _views.clear();
      _hasViews.store(false);
    } else {
      // A view may have been set to spline on its own: its coefficients are stale too.
      for (auto& v : _views) v.second->_splinesValid.store(false, std::memory_order_release);
    }
  }
  // A view writes into its parent's voxels, so the parent's coefficients go stale too, along with
  // those of its cached views.
  if (_viewparent) _viewparent->invalidateSplines();
}

// Cached views copied the old setting when they were made, so they are dropped and built again on
// demand. The same holds for the two setters below.
template <class T>
void volume<T>::setextrapolationmethod(extrapolation ep) const { _extrap = ep; clear_views(); }

template <class T>
void volume<T>::setinterpolationmethod(interpolation im) const { _interp = im; clear_views(); }

template <class T>
void volume<T>::setsplineorder(int order) const
{
  // Coefficients belong to one spline order; setting the same order again keeps them valid.
  if (order != _splineorder) _splinesValid.store(false);
  _splineorder = order;
  clear_views();
}

// Reverses each row along x in place, over all time points, and adjusts both matrices to match. A
// view is refused because it would reverse one time point while the parent's matrices stayed as
// they were.
template <class T>
void volume<T>::reverse_x()
{
  if (_viewparent) imthrow("Cannot change the voxel order of a time point of a 4D volume", 8);
  // With only a header loaded there are no voxels to move, and just the matrices change.
  if (!_hdronly && _data) {
    invalidateSplines();
    const int64_t nx = _size[0];
    // The test on nx keeps the loop from running forever with a step of 0.
    for (int64_t b = 0; nx > 0 && b + nx <= _totalElements; b += nx) std::reverse(_data + b, _data + b + nx);
  }
  // Multiplying on the right applies the reversal to voxel coordinates first and the old matrix
  // after it.
  const NEWMAT::Matrix F = x_reversal(_size[0]);
  _sform = _sform * F;
  _qform = _qform * F;
  clear_views();
}

// Switches the held voxels to radiological order and back. _xreversed records whether x was really
// reversed, so that switching back undoes only a reversal that took place. Repeating a call with
// the same flag does nothing.
template <class T>
void volume<T>::makeradiological(bool flag)
{
  if (flag && !_radiological) {
    if (neurological_orientation(_sform_code, _sform, _qform_code, _qform)) {
      reverse_x();
      _xreversed = true;
    }
    _radiological = true;
  }
  else if (!flag && _radiological) {
    if (_xreversed) reverse_x();
    _xreversed = false;
    _radiological = false;
  }
}

// Scales voxel indices by the voxel dimensions, with no rotation or offset: with dimensions 2, 2,
// 3.5, voxel (10, 10, 10) maps to (20, 20, 35).
template <class T>
NEWMAT::Matrix volume<T>::sampling_mat() const
{
  NEWMAT::Matrix m(4, 4);
  m = 0.0;
  m(1, 1) = _dim[0];
  m(2, 2) = _dim[1];
  m(3, 3) = _dim[2];
  m(4, 4) = 1.0;
  return m;
}

// ---- voxel access -------------------------------------------------------------------

namespace detail {
// For n = 5, -2 gives 0 and 7 gives 4. All three index helpers need n of at least 1, which
// extrapolate_in checks before calling them.
inline int64_t clampindex(int64_t i, int64_t n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }
// Reflection about -0.5 and n - 0.5 (the edge voxel is repeated once).
inline int64_t mirrorindex(int64_t i, int64_t n)
{
  // The pattern repeats every 2n. For n = 4, -1 becomes 7 and then 0, 4 gives 3, and 9 becomes 1.
  const int64_t p = 2 * n;
  i %= p;
  if (i < 0) i += p;
  return i >= n ? p - 1 - i : i;
}
inline int64_t periodicindex(int64_t i, int64_t n)
{
  // The C++ remainder keeps the sign of i, so negative results are shifted up: for n = 4, -1 gives
  // 3 and 9 gives 1.
  i %= n;
  return i < 0 ? i + n : i;
}
} // namespace detail

// Gives the value for a voxel outside the image. base is the start of one 3D block, so the same
// code serves each time point. Methods not listed in the switch give 0.
template <class T>
T volume<T>::extrapolate_in(const T* base, int64_t x, int64_t y, int64_t z, const extrapparams& ep) const
{
  const int64_t nx = _size[0], ny = _size[1], nz = _size[2];
  switch (ep.method(*this)) {
  case zeropad:
    return T(0);
  case constpad:
    return ep.padvalue(*this);
  case extraslice:
    if (nx < 1 || ny < 1 || nz < 1) return T(0);
    x = detail::clampindex(x, nx); y = detail::clampindex(y, ny); z = detail::clampindex(z, nz);
    break;
  case mirror:
    // An empty axis has no voxel to map to, and the remainder by its size would divide by zero.
    if (nx < 1 || ny < 1 || nz < 1) return T(0);
    x = detail::mirrorindex(x, nx); y = detail::mirrorindex(y, ny); z = detail::mirrorindex(z, nz);
    break;
  case periodic:
    if (nx < 1 || ny < 1 || nz < 1) return T(0);
    x = detail::periodicindex(x, nx); y = detail::periodicindex(y, ny); z = detail::periodicindex(z, nz);
    break;
  default:
    return T(0);
  }
  return base[(z * ny + y) * nx + x];
}

// Counts as a write even if the caller only reads, since the returned reference may be assigned
// to; hence the spline invalidation first.
template <class T>
T& volume<T>::operator()(int64_t x, int64_t y, int64_t z, const extrapparams& ep)
{
  invalidateSplines();
  checkdata();
  if (in_bounds(x, y, z)) return _data[(z * _size[1] + y) * _size[0] + x];
  // Outside the image the reference points to a per-thread copy. Writing to it does not change the
  // image, and the next outside access through this operator on the same thread overwrites it.
  static thread_local T scratch;
  scratch = extrapolate_in(_data, x, y, z, ep);
  return scratch;
}

template <class T>
T volume<T>::operator()(int64_t x, int64_t y, int64_t z, int64_t t, const extrapparams& ep) const
{
  checkdata();
  // Only x, y and z are extrapolated; a time index out of range is an error.
  if (!in_bounds(t)) imthrow("Out of Bounds (time index)", 5);
  if (!in_bounds(x, y, z)) return extrapolate_in(_data + t * _nvoxels, x, y, z, ep);
  // x runs fastest. With sizes 4, 3, 2, voxel (1, 2, 1) at t = 1 is element ((1*2+1)*3+2)*4+1 =
  // 45.
  return _data[((t * _size[2] + z) * _size[1] + y) * _size[0] + x];
}

template <class T>
T& volume<T>::operator()(int64_t x, int64_t y, int64_t z, int64_t t, const extrapparams& ep)
{
  invalidateSplines();
  checkdata();
  if (!in_bounds(t)) imthrow("Out of Bounds (time index)", 5);
  if (!in_bounds(x, y, z)) {
    static thread_local T scratch;
    scratch = extrapolate_in(_data + t * _nvoxels, x, y, z, ep);
    return scratch;
  }
  return _data[((t * _size[2] + z) * _size[1] + y) * _size[0] + x];
}

template <class T>
bool volume<T>::valid(float x, float y, float z, double tol, const extrapparams& ep) const
{
  const bool xv = ep.xvalid(*this), yv = ep.yvalid(*this), zv = ep.zvalid(*this);
  // A set flag waives the test for its axis. Otherwise the coordinate may overshoot the voxel
  // centres by tol: for n = 10 and tol = 0.01 the range is -0.01 to 9.01. NaN fails both
  // comparisons.
  auto pass = [tol](bool flag, double c, int64_t n) {
    return flag || (c + tol >= 0.0 && c <= static_cast<double>(n - 1) + tol);
  };
  return pass(xv, x, _size[0]) && pass(yv, y, _size[1]) && pass(zv, z, _size[2]);
}

template <class T>
ShadowVolume<T> volume<T>::operator[](int64_t t)
{
  checkdata();
  if (!in_bounds(t)) imthrow("Out of Bounds (time index)", 5);
  invalidateSplines();
  // This view is returned by value and not cached, so it belongs to the caller, but it still must
  // not outlive this volume's storage.
  return ShadowVolume<T>(*this, t);
}

template <class T>
const ShadowVolume<T>& volume<T>::operator[](int64_t t) const
{
  checkdata();
  if (!in_bounds(t)) imthrow("Out of Bounds (time index)", 5);
  // The lock covers both search and insertion, so two threads asking for the same t share one
  // view. The returned reference lasts until the cache is cleared, for example by a settings
  // change.
  std::lock_guard<std::mutex> lock(_viewMutex);
  auto it = _views.find(t);
  if (it == _views.end())
    it = _views.emplace(t, std::unique_ptr<ShadowVolume<T>>(new ShadowVolume<T>(*this, t))).first;
  _hasViews.store(true);
  return *it->second;
}

// ---- arithmetic ----------------------------------------------------------------------

template <class T>
template <class Op>
volume<T>& volume<T>::apply(const volume<T>& v, Op op, const char* what)
{
  checkdata();
  v.checkdata();
  const bool same = samesize(*this, v);
  // A v with a single 3D block is applied to each time point in turn, so a 64x64x30 volume can be
  // added to one of 64x64x30x100.
  const bool broadcast = !same && v._size[0] == _size[0] && v._size[1] == _size[1] && v._size[2] == _size[2] &&
                         v._totalElements == v._nvoxels;
  if (!same && !broadcast)
    imthrow(std::string("Attempted to ") + what + " images/ROIs of different sizes", 3);
  T* d = nsfbegin();
  const T* s = v._data;
  if (same) {
    // Blocks of eight, both operands read before the block is written (v may be this
    // volume), so that the compiler forms the block in vector registers.
    int64_t i = 0;
    for (; i + 8 <= _totalElements; i += 8) {
      T a[8], b[8];
      for (int k = 0; k < 8; k++) { a[k] = d[i + k]; b[k] = s[i + k]; }
      for (int k = 0; k < 8; k++) d[i + k] = op(a[k], b[k]);
    }
    // Handles what is left after the blocks: of 19 elements, 16 go in two blocks and 3 here.
    for (; i < _totalElements; ++i) d[i] = op(d[i], s[i]);
  } else {
    for (int64_t b = 0; b < _totalElements; b += _nvoxels) {
      T* db = d + b;
      for (int64_t i = 0; i < _nvoxels; ++i) db[i] = op(db[i], s[i]);
    }
  }
  return *this;
}

// Small integer types are computed as int and then cast back, so in an 8-bit unsigned type 200 +
// 100 gives 300 and is stored as 44. Results are not saturated.
template <class T> volume<T>& volume<T>::operator+=(const volume<T>& v)
{ return apply(v, [](T a, T b) { return static_cast<T>(a + b); }, "add"); }
template <class T> volume<T>& volume<T>::operator-=(const volume<T>& v)
{ return apply(v, [](T a, T b) { return static_cast<T>(a - b); }, "subtract"); }
template <class T> volume<T>& volume<T>::operator*=(const volume<T>& v)
{ return apply(v, [](T a, T b) { return static_cast<T>(a * b); }, "multiply"); }
// For integer voxel types the quotient is truncated toward zero, so 7 / 2 gives 3.
template <class T> volume<T>& volume<T>::operator/=(const volume<T>& v)
{ return apply(v, [](T a, T b) { return static_cast<T>(a / b); }, "divide"); }

// The operand is taken by value, so it may be a voxel of this same volume without changing halfway
// through the loop.
template <class T> volume<T>& volume<T>::operator+=(T val)
{ T* d = nsfbegin(); for (int64_t i = 0; i < _totalElements; ++i) d[i] = static_cast<T>(d[i] + val); return *this; }
template <class T> volume<T>& volume<T>::operator-=(T val)
{ T* d = nsfbegin(); for (int64_t i = 0; i < _totalElements; ++i) d[i] = static_cast<T>(d[i] - val); return *this; }
template <class T> volume<T>& volume<T>::operator*=(T val)
{ T* d = nsfbegin(); for (int64_t i = 0; i < _totalElements; ++i) d[i] = static_cast<T>(d[i] * val); return *this; }
template <class T> volume<T>& volume<T>::operator/=(T val)
{ T* d = nsfbegin(); for (int64_t i = 0; i < _totalElements; ++i) d[i] = static_cast<T>(d[i] / val); return *this; }

// ---- statistics -----------------------------------------------------------------------

template <class T>
T volume<T>::min() const
{
  const T* d = fbegin();
  // An empty volume has no first element to start from, so the result is 0.
  if (_totalElements == 0) return T(0);
  T m = d[0];
  for (int64_t i = 1; i < _totalElements; ++i) if (d[i] < m) m = d[i];
  return m;
}

template <class T>
T volume<T>::max() const
{
  const T* d = fbegin();
  if (_totalElements == 0) return T(0);
  T m = d[0];
  for (int64_t i = 1; i < _totalElements; ++i) if (d[i] > m) m = d[i];
  return m;
}

namespace volume_detail {
// The nearest-rank 2nd and 98th percentiles of the non-NaN values of d; min and max
// of them when the two are equal. (0, 0) when there is no value.
template <class T>
std::pair<T, T> robust_limits(const T* d, int64_t n)
{
  std::vector<T> v;
  v.reserve(static_cast<size_t>(n));
  // Only NaN differs from itself, so integer types keep all their values. NaN must be left out
  // because nth_element needs a consistent order.
  for (int64_t i = 0; i < n; ++i) if (!(d[i] != d[i])) v.push_back(d[i]);
  if (v.empty()) return std::make_pair(T(0), T(0));
  const size_t N = v.size();
  // Rank ceil(P N / 100), counted from 1, in integers so that no rounding moves it.
  auto rank = [N](size_t P) { const size_t r = (P * N + 99) / 100; return r < 1 ? size_t(0) : r - 1; };
  // For N = 1000 the ranks are 20 and 980, so the indices are 19 and 979. For N = 10 they are 0
  // and 9, the extremes.
  const size_t lo = rank(2), hi = rank(98);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lo), v.end());
  // Copied now because the next selection rearranges the vector from this position on.
  const T plo = v[lo];
  // After the first selection nothing from lo onward is smaller than plo, so the second search
  // needs only that tail.
  std::nth_element(v.begin() + static_cast<std::ptrdiff_t>(lo), v.begin() + static_cast<std::ptrdiff_t>(hi), v.end());
  const T phi = v[hi];
  // This catches sparse images: with 990 zeros and 10 ones both percentiles are 0, and the result
  // is (0, 1) rather than an empty range.
  if (plo == phi) return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  return std::make_pair(plo, phi);
}
} // namespace volume_detail

// Each call copies and partitions the values afresh, and so does robustmax, so code needing these
// limits repeatedly should keep the results.
template <class T>
T volume<T>::robustmin() const
{
  return volume_detail::robust_limits(fbegin(), _totalElements).first;
}

template <class T>
T volume<T>::robustmax() const
{
  return volume_detail::robust_limits(fbegin(), _totalElements).second;
}

template <class T>
double volume<T>::sum() const
{
  const T* d = fbegin();
  // Accumulating in double keeps sums of small integer types from overflowing. The squares below
  // are likewise formed after conversion.
  double s = 0.0;
  for (int64_t i = 0; i < _totalElements; ++i) s += static_cast<double>(d[i]);
  return s;
}

template <class T>
double volume<T>::sumsquares() const
{
  const T* d = fbegin();
  double s = 0.0;
  for (int64_t i = 0; i < _totalElements; ++i) s += static_cast<double>(d[i]) * static_cast<double>(d[i]);
  return s;
}

template <class T>
double volume<T>::mean() const
{
  return _totalElements > 0 ? sum() / static_cast<double>(_totalElements) : 0.0;
}

namespace detail {
// Passes f the values of v where the mask is nonzero and returns how many there were. Only the
// first 3D block of the mask is read and it is reused for each time point: 100 mask voxels over 20
// time points give a count of 2000.
template <class T, class F>
int64_t masked_accumulate(const volume<T>& v, const volume<T>& mask, F f)
{
  if (mask.xsize() != v.xsize() || mask.ysize() != v.ysize() || mask.zsize() != v.zsize())
    imthrow("Mask and image of different sizes", 3);
  const T* d = v.fbegin();
  const T* m = mask.fbegin();
  const int64_t nv = v.nvoxels();
  int64_t n = 0;
  for (int64_t b = 0; b < v.totalElements(); b += nv)
    for (int64_t i = 0; i < nv; ++i)
      if (m[i] != T(0)) { f(static_cast<double>(d[b + i])); ++n; }
  return n;
}
} // namespace detail

template <class T>
double volume<T>::sum(const volume<T>& mask) const
{
  double s = 0.0;
  detail::masked_accumulate(*this, mask, [&s](double a) { s += a; });
  return s;
}

template <class T>
double volume<T>::sumsquares(const volume<T>& mask) const
{
  double s = 0.0;
  detail::masked_accumulate(*this, mask, [&s](double a) { s += a * a; });
  return s;
}

template <class T>
double volume<T>::mean(const volume<T>& mask) const
{
  double s = 0.0;
  const int64_t n = detail::masked_accumulate(*this, mask, [&s](double a) { s += a; });
  // The divisor counts selected values over all time points; a mask that selects nothing gives 0.
  return n > 0 ? s / static_cast<double>(n) : 0.0;
}

template <class T>
void volume<T>::binarise(T lower, T upper, threshtype tt, bool invert)
{
  T* d = nsfbegin();
  for (int64_t i = 0; i < _totalElements; ++i) {
    // With limits 2 and 5, a value of 2 is inside for inclusive and outside otherwise. NaN fails
    // each comparison, so it becomes 0, or 1 when inverted.
    bool in = (tt == inclusive) ? (d[i] >= lower && d[i] <= upper) : (d[i] > lower && d[i] < upper);
    if (invert) in = !in;
    d[i] = in ? T(1) : T(0);
  }
}

template <class T>
NEWMAT::ColumnVector volume<T>::vec() const
{
  const T* d = fbegin();
  // Holds the first 3D block only, x running fastest. NEWMAT counts elements from 1 with int
  // indices.
  NEWMAT::ColumnVector v(static_cast<int>(_nvoxels));
  for (int64_t i = 0; i < _nvoxels; ++i) v(static_cast<int>(i + 1)) = static_cast<double>(d[i]);
  return v;
}

template <class T>
void volume<T>::swapdimensions(int dim1, int dim2, int dim3, bool /*keepLRorder*/)
{
  // Each argument names the old axis, 1 to 3, that becomes new axis x, y or z. Three distinct
  // numbers in that range are required, so the axes are permuted and none is lost or repeated.
  const int nd[3] = {dim1, dim2, dim3};
  bool seen[3] = {false, false, false};
  for (int n = 0; n < 3; ++n) {
    if (nd[n] < 1 || nd[n] > 3 || seen[nd[n] - 1]) imthrow("Invalid dimension numbers entered to swapdimensions", 8);
    seen[nd[n] - 1] = true;
  }
  if (_viewparent) imthrow("Cannot swap the dimensions of a time point of a 4D volume", 8);
  checkdata();
  const int64_t os[3] = {_size[0], _size[1], _size[2]};
  const int64_t ns[3] = {os[nd[0] - 1], os[nd[1] - 1], os[nd[2] - 1]};
  const int64_t ostride[3] = {1, os[0], os[0] * os[1]};
  // Steps through the old data for each new axis. Sizes 4, 3, 2 with arguments 2, 1, 3 give new
  // sizes 3, 4, 2 and steps 4, 1, 12.
  const int64_t step[3] = {ostride[nd[0] - 1], ostride[nd[1] - 1], ostride[nd[2] - 1]};
  // The permuted voxels are built aside, since the source is still being read; the buffer replaces
  // the storage only at the end.
  std::unique_ptr<T[]> buf(_totalElements > 0 ? new T[static_cast<size_t>(_totalElements)] : nullptr);
  for (int64_t b = 0; b < _totalElements; b += _nvoxels) {
    const T* src = _data + b;
    T* dst = buf.get() + b;
    int64_t o = 0;
    for (int64_t k = 0; k < ns[2]; ++k)
      for (int64_t j = 0; j < ns[1]; ++j)
        for (int64_t i = 0; i < ns[0]; ++i)
          dst[o++] = src[i * step[0] + j * step[1] + k * step[2]];
  }
  const float od[3] = {_dim[0], _dim[1], _dim[2]};
  // Copies are needed because the columns are overwritten while others are still to be read.
  // Column 4, the offset, keeps its value because voxel (0, 0, 0) does not move.
  const NEWMAT::Matrix osf = _sform, oqf = _qform;
  for (int n = 0; n < 3; ++n) {
    _dim[n] = od[nd[n] - 1];
    for (int r = 1; r <= 4; ++r) {
      _sform(r, n + 1) = osf(r, nd[n]);
      _qform(r, n + 1) = oqf(r, nd[n]);
    }
  }
  // Header axis indices (1-based, 0 for none) follow their axis.
  for (size_t e = 0; e < _intlist.size() && e < 3; ++e) {
    // The break matters: with arguments 2, 3, 1 an entry of 2 becomes 1, and going on would match
    // the last argument and turn it into 3.
    for (int n = 0; n < 3; ++n)
      if (_intlist[e] == nd[n]) { _intlist[e] = n + 1; break; }
  }
  // Once x is another axis, writing cannot restore the file's order by reversing it.
  if (nd[0] != 1) _xreversed = false;
  clear_views();
  invalidateSplines();
  // The element count and the voxels per time point are unchanged by a permutation, so they need
  // no update.
  _size[0] = ns[0]; _size[1] = ns[1]; _size[2] = ns[2];
  _owned = std::move(buf);
  _data = _owned.get();
}

// ---- free functions ------------------------------------------------------------------

template <class S, class D>
bool samesize(const volume<S>& v1, const volume<D>& v2, int ndims, bool checkdim)
{
  // x is compared whatever ndims is; each further axis only if ndims reaches it. With checkdim the
  // voxel dimensions must agree as well.
  bool same = v1.xsize() == v2.xsize();
  if (same && ndims > 1) same = v1.ysize() == v2.ysize();
  if (same && ndims > 2) same = v1.zsize() == v2.zsize();
  if (same && ndims > 3) same = v1.tsize() == v2.tsize();
  if (same && ndims > 4) same = v1.size5() == v2.size5();
  if (same && ndims > 5) same = v1.size6() == v2.size6();
  if (same && ndims > 6) same = v1.size7() == v2.size7();
  if (!checkdim) return same;
  return same ? samedim(v1, v2, ndims) : false;
}

template <class S, class D>
bool samedim(const volume<S>& v1, const volume<D>& v2, int ndims)
{
  // The tolerance is relative to the sum of the two: 2.0 and 2.0001 differ by 0.0001, below the
  // limit of about 0.0002, and count as equal. Two zeros also pass.
  auto close = [](float a, float b) {
    const float d = std::fabs(a - b);
    const float s = a + b;
    return static_cast<double>(d) <= 5e-5 * static_cast<double>(s);
  };
  bool same = close(v1.xdim(), v2.xdim());
  if (same && ndims >= 2) same = close(v1.ydim(), v2.ydim());
  if (same && ndims >= 3) same = close(v1.zdim(), v2.zdim());
  if (same && ndims >= 4) same = close(v1.tdim(), v2.tdim());
  if (same && ndims >= 5) same = close(v1.pixdim5(), v2.pixdim5());
  if (same && ndims >= 6) same = close(v1.pixdim6(), v2.pixdim6());
  if (same && ndims >= 7) same = close(v1.pixdim7(), v2.pixdim7());
  return same;
}

namespace detail {
// Truncation toward zero into an integer voxel type, kept inside its range (a value
// outside it, or NaN, would make the conversion undefined).
template <class D, class S>
D convert_value(S v)
{
  if constexpr (std::is_integral<D>::value && std::is_floating_point<S>::value) {
    if (!(v == v)) return D(0);
    // For an 8-bit unsigned type, -3 gives 0, 300.7 gives 255 and 12.9 gives 12.
    if (v <= static_cast<S>(std::numeric_limits<D>::min())) return std::numeric_limits<D>::min();
    // The equality matters because the largest value may round up in S: 2147483647 becomes
    // 2147483648 as a float, which no longer fits a 32-bit int.
    if (v >= static_cast<S>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
  }
  return static_cast<D>(v);
}
} // namespace detail

// The counterpart of copy_properties for volumes of different voxel types. Sizes and voxels are
// left to the caller.
template <class S, class D>
void copybasicproperties(const volume<S>& src, volume<D>& dest)
{
  for (int i = 0; i < 7; ++i) dest._dim[i] = src._dim[i];
  dest._intlist = src._intlist;
  dest._sform = src._sform;
  dest._qform = src._qform;
  dest._sform_code = src._sform_code;
  dest._qform_code = src._qform_code;
  dest._radiological = src._radiological;
  dest._xreversed = src._xreversed;
  dest._intent_code = src._intent_code;
  dest._intent_p1 = src._intent_p1; dest._intent_p2 = src._intent_p2; dest._intent_p3 = src._intent_p3;
  dest._units_code = src._units_code;
  dest._kernel = src._kernel;
  dest._interp = src._interp;
  dest._extrap = src._extrap;
  // The padding value is a voxel value, so it must be brought into the range of the new type.
  dest._padvalue = detail::convert_value<D>(src._padvalue);
  dest._splineorder = src._splineorder;
  for (int i = 0; i < 3; ++i) dest._epvalid[i] = src._epvalid[i];
  dest._cal_min = src._cal_min; dest._cal_max = src._cal_max;
  dest.setAuxFile(src.getAuxFile());
  dest._slice_duration = src._slice_duration; dest._toffset = src._toffset;
  dest._descrip = src._descrip; dest._intent_name = src._intent_name;
  dest._extensions = src._extensions;
  // Cached views of dest still hold the old properties.
  dest.clear_views();
}

template <class S, class D>
void convertbuffer(const S* src, D* dest, size_t len, float slope, float intercept)
{
  // With slope 1 and intercept 0 the values skip the float stage, which would lose digits of large
  // integers: 16777217 would become 16777216.
  if (static_cast<double>(slope) != 1.0 || static_cast<double>(intercept) != 0.0) {
    for (size_t i = 0; i < len; ++i) dest[i] = static_cast<D>(static_cast<float>(src[i]) * slope + intercept);
  } else {
    for (size_t i = 0; i < len; ++i) dest[i] = static_cast<D>(src[i]);
  }
}

template <class S, class D>
void copyconvert(const volume<S>& src, volume<D>& dest, bool copydata)
{
  if (src.totalElements() != dest.totalElements())
    dest.reinitialize(src.xsize(), src.ysize(), src.zsize(), src.tsize(), src.size5(), src.size6(), src.size7(),
                      nullptr, true, Utilities::NoOfThreads(0));
  // This comes after reinitialize, which may clear _xreversed; the copied value has to be the last
  // one written.
  copybasicproperties(src, dest);
  // Without copydata the voxels of dest are left for the caller to fill, as max(v1, v2) does.
  if (copydata)
    convertbuffer(src.fbegin(), dest.nsfbegin(), static_cast<size_t>(src.totalElements()), 1.0f, 0.0f);
}

template <class T>
volume<T> min(const volume<T>& v1, const volume<T>& v2)
{
  if (!samesize(v1, v2)) imthrow("Must use volumes of same size in min(v1,v2)", 3);
  // The copy supplies the size and properties of v1; its voxels are then overwritten one by one.
  volume<T> r(v1);
  const T* a = v1.fbegin();
  const T* b = v2.fbegin();
  T* d = r.nsfbegin();
  for (int64_t i = 0; i < r.totalElements(); ++i) d[i] = ORVIK::Min<T, T>(a[i], b[i]);
  return r;
}

template <class T>
volume<T> max(const volume<T>& v1, const volume<T>& v2)
{
  if (!samesize(v1, v2)) imthrow("Must use volumes of same size in max(v1,v2)", 3);
  volume<T> r(Utilities::NoOfThreads(0));
  // Takes size and properties from v1 without its voxels, since the loop below writes each of
  // them.
  copyconvert(v1, r, false);
  const T* a = v1.fbegin();
  const T* b = v2.fbegin();
  T* d = r.nsfbegin();
  for (int64_t i = 0; i < r.totalElements(); ++i) d[i] = ORVIK::Max<T, T>(a[i], b[i]);
  return r;
}

} // namespace PELVAR

#endif
