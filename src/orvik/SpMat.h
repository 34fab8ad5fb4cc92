// Compressed-column sparse matrix with threaded products and iterative solution.
#ifndef orvik_SpMat_h
#define orvik_SpMat_h

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "lintaro/lintaro.h"
#include "utils/threads.h"

namespace ORVIK {

// What a caller declares about a system it asks to solve: only SYM_POSDEF selects
// conjugate gradients, everything else biconjugate gradients.
enum MatrixType { UNKNOWN, ASYM, SYM, SYM_POSDEF };

// Messages get the prefix "SpMat::" here, so a text that already starts with a class name shows
// both.
class SpMatException : public std::exception
{
public:
  explicit SpMatException(const std::string& msg) : m_msg(std::string("SpMat::") + msg) {}
  virtual ~SpMatException() noexcept {}
  virtual const char* what() const noexcept { return m_msg.c_str(); }
private:
  std::string m_msg;
};

// Declared ahead because SolveForx names the type in its signature, while the full definition
// needs SpMat first. The header that defines it is included after the class, before the body of
// SolveForx.
template <class T> class Preconditioner;

// Guards the entry count of a threaded sparse-sparse product.
extern std::mutex nz_mutex;

// Gathers one sparse column from scattered contributions: a dense scatter with a
// list of the touched rows, sorted only when a row arrived out of order.
template <class T>
class Accumulator
{
public:
  // Clearing all sz slots happens once, here. One object is then reused for many columns, with
  // Reset between them.
  explicit Accumulator(unsigned int sz)
    : _no(0), _sz(sz), _sorted(true), _occ(new bool[sz]), _val(new T[sz]), _occi(new unsigned int[sz])
  {
    for (unsigned int i = 0; i < _sz; i++) { _occ[i] = false; _val[i] = static_cast<T>(0); }
  }
  ~Accumulator() { delete[] _occ; delete[] _val; delete[] _occi; }
  Accumulator(const Accumulator&) = delete;
  Accumulator& operator=(const Accumulator&) = delete;

  void Reset()
  {
    // Clears just the rows that were touched, so a sparse column costs its own length and not the
    // height of the matrix.
    for (unsigned int i = 0; i < _no; i++) { _occ[_occi[i]] = false; _val[_occi[i]] = static_cast<T>(0); }
    _no = 0;
    _sorted = true;
  }
  // Returns the slot of row i for the caller to add to. The first touch lists the row and finds a
  // zero there; later touches return the running sum. A touched row counts as an entry even if its
  // sum ends at zero. The index is not checked and must be below _sz.
  T& operator()(unsigned int i)
  {
    if (_occ[i]) return _val[i];
    // Comparing with the last listed row is enough to notice disorder: after rows 2 and 7, row 5
    // clears the flag, and it stays cleared until a sort or a Reset.
    if (_sorted && _no > 0 && i < _occi[_no - 1]) _sorted = false;
    _occ[i] = true;
    _occi[_no++] = i;
    return _val[i];
  }
  unsigned int NO() const { return _no; }
  // Here i counts the touched rows in ascending order, from 0 to NO() - 1. Both ri and val sort
  // first, so they can be called in either order and agree on which entry i means. Touching a new
  // row afterwards can shift the numbering.
  unsigned int ri(unsigned int i) { sort_if_needed(); return _occi[i]; }
  const T& val(unsigned int i) { sort_if_needed(); return _val[_occi[i]]; }

private:
  void sort_if_needed()
  {
    // Sorting the row list alone is enough, because _val is addressed by row and never has to
    // move.
    if (!_sorted) { std::sort(_occi, _occi + _no); _sorted = true; }
  }
  unsigned int _no;
  unsigned int _sz;
  bool _sorted;
  // _occ and _val have one slot per row. _occi lists the rows in use, and only its first _no
  // elements mean anything.
  bool* _occ;
  T* _val;
  unsigned int* _occi;
};

namespace spmat_detail {

// Runs fn(first, last, tid) for the ranges of a column partition, the last range
// on the calling thread.
template <class F>
void run_on_ranges(const std::vector<unsigned int>& bounds, F fn)
{
  // bounds holds one more element than there are ranges, so size() - 2 is the index of the last
  // range: five bounds make ranges 0 to 3 and pass 3. At least two bounds are required, since the
  // unsigned subtraction would wrap.
  Utilities::run_on_ranges(bounds, static_cast<unsigned int>(bounds.size()) - 2, fn);
}

} // namespace spmat_detail

template <class T>
class SpMat
{
public:
  SpMat() : _m(0), _n(0), _nz(0), _pw(false), _nt(1) {}
  // Makes n empty columns, so every element reads as zero until it is set. The thread count is
  // stored as given; 0 is accepted and works like 1, because the operations test for _nt <= 1.
  SpMat(unsigned int m, unsigned int n, Utilities::NoOfThreads nt)
    : _m(m), _n(n), _nz(0), _ri(n), _val(n), _pw(false), _nt(nt._n) {}
  SpMat(unsigned int m, unsigned int n, const unsigned int* irp, const unsigned int* jcp,
        const double* sp, Utilities::NoOfThreads nt);
  SpMat(const NEWMAT::GeneralMatrix& M, Utilities::NoOfThreads nt);
  SpMat(const SpMat&) = default;
  SpMat& operator=(const SpMat&) = default;
  ~SpMat() {}

  unsigned int Nrows() const { return _m; }
  unsigned int Ncols() const { return _n; }
  // Counts stored entries, including those whose value is zero, and narrows the 64-bit total to
  // unsigned int.
  unsigned int NZ() const { return static_cast<unsigned int>(_nz); }
  unsigned int Nthreads() const { return _nt; }
  void SetNthreads(unsigned int nt) { _nt = nt; }
  // Solver warnings (non-convergence) are printed only when switched on here.
  void SetPrintWarnings(bool pw) { _pw = pw; }
  bool PrintWarnings() const { return _pw; }

  T Peek(unsigned int r, unsigned int c) const;
  T operator()(unsigned int r, unsigned int c) const { return Peek(r, c); }
  // Setting a zero still creates an entry if there was none, so the pattern and NZ() can grow
  // without a change in value.
  void Set(unsigned int r, unsigned int c, const T& v) { here(r, c) = v; }
  void AddTo(unsigned int r, unsigned int c, const T& v) { T& e = here(r, c); e = v + e; }

  NEWMAT::ReturnMatrix AsNEWMAT() const;
  SpMat<T> t() const;

  void Print(const std::string& fname, unsigned int precision) const;
  void Print(const std::string& fname) const { Print(fname, 8); }
  void Save(const std::string& fname, unsigned int precision) const;
  void Save(const std::string& fname) const { Save(fname, 8); }

  SpMat<T>& operator+=(const SpMat<T>& M);
  SpMat<T>& operator-=(const SpMat<T>& M);
  SpMat<T>& operator*=(double s);
  SpMat<T>& operator|=(const SpMat<T>& rh);
  SpMat<T>& operator&=(const SpMat<T>& bh);
  SpMat<T>& MultiplyColumns(const NEWMAT::Matrix& vals);

  NEWMAT::ReturnMatrix operator*(const NEWMAT::ColumnVector& x) const;
  NEWMAT::ReturnMatrix trans_mult(const NEWMAT::ColumnVector& x) const;

  NEWMAT::ReturnMatrix SolveForx(const NEWMAT::ColumnVector& b, MatrixType type, double tol, unsigned int miter,
                                 std::shared_ptr<Preconditioner<T>> C, const NEWMAT::ColumnVector& x_init) const;
  NEWMAT::ReturnMatrix SolveForx(const NEWMAT::ColumnVector& b, MatrixType type, double tol, unsigned int miter,
                                 std::shared_ptr<Preconditioner<T>> C) const
  {
    // The empty vector stands for "no initial guess" and makes the solver start from zero.
    return SolveForx(b, type, tol, miter, C, NEWMAT::ColumnVector());
  }

  // A friend because it reads the sizes and thread count of both operands and calls the private
  // matrix_mul_helper on the right one.
  template <class U> friend SpMat<U> operator*(const SpMat<U>& lh, const SpMat<U>& rh);

private:
  unsigned int _m;
  unsigned int _n;
  uint64_t _nz;
  // For each column, _ri holds the zero-based rows, strictly ascending, and _val the values at the
  // same positions. The two must have equal length at all times, and _nz must equal the sum of
  // these lengths. Binary search, transposition and row-wise joining all depend on the order.
  std::vector<std::vector<unsigned int>> _ri;
  std::vector<std::vector<T>> _val;
  bool _pw;
  unsigned int _nt;

  T& here(unsigned int r, unsigned int c);
  bool found(const std::vector<unsigned int>& ri, unsigned int key, int& pos) const;
  void insert(std::vector<unsigned int>& vec, int indx, unsigned int val);
  void insert(std::vector<T>& vec, int indx, const T& val);

  bool same_sparsity(const SpMat<T>& M) const;
  void add_same_sparsity_mat_to_me(const SpMat<T>& M, double s);
  void add_diff_sparsity_mat_to_me(const SpMat<T>& M, double s);
  void add_same_sparsity_helper(unsigned int first, unsigned int last, const SpMat<T>& M, double s);
  void add_diff_sparsity_helper(unsigned int first, unsigned int last, const SpMat<T>& M, double s, unsigned int& nz);
  std::vector<unsigned int> columns_per_thread(bool balance) const;
  void mul_by_vec_helper(unsigned int first, unsigned int last, unsigned int tid, const double* xp,
                         const std::vector<double*>& bufs) const;
  void mul_by_vec_reduce(unsigned int first_row, unsigned int last_row, const std::vector<double*>& bufs) const;
  static bool is_odd(int n) { return (n % 2) == 1; }
  void matrix_mul_helper(unsigned int first, unsigned int last, const SpMat<T>& lh, SpMat<T>& out) const;
  void trans_mult_helper(unsigned int first, unsigned int last, const double* xp, double* bp) const;
};

template <class T> SpMat<T> operator*(double s, const SpMat<T>& A);
template <class T> SpMat<T> operator+(const SpMat<T>& A, const SpMat<T>& B);
template <class T> SpMat<T> operator*(const SpMat<T>& A, const SpMat<T>& B);

// ---------------------------------------------------------------- construction

template <class T>
SpMat<T>::SpMat(unsigned int m, unsigned int n, const unsigned int* irp, const unsigned int* jcp,
                const double* sp, Utilities::NoOfThreads nt)
  : _m(m), _n(n), _nz(0), _ri(n), _val(n), _pw(false), _nt(nt._n)
{
  // The check sits in the member body, so it fires only when this constructor is instantiated;
  // SpMat<double> remains usable through the others.
  static_assert(std::is_same<T, float>::value, "compressed-column input exists for SpMat<float> only");
  // Column c occupies positions jcp[c] to jcp[c + 1] - 1 of irp and sp, which makes jcp[n] the
  // total.
  _nz = jcp[n];
  uint64_t count = 0;
  for (unsigned int c = 0; c < _n; c++) {
    // Taken in signed 64-bit arithmetic so that decreasing column starts give a negative length
    // and not a huge unsigned one.
    const int64_t len = static_cast<int64_t>(jcp[c + 1]) - static_cast<int64_t>(jcp[c]);
    if (len < 0) throw std::length_error("SpMat: negative column length in compressed column input");
    if (len == 0) continue;
    const unsigned int* rp = irp + jcp[c];
    // Every later operation relies on sorted, in-range row indices.
    for (int64_t i = 0; i < len; i++) {
      if (rp[i] >= _m || (i > 0 && rp[i] <= rp[i - 1]))
        throw SpMatException("SpMat: Compressed column row indices must be ascending and less than the number of rows");
    }
    _ri[c].assign(rp, rp + len);
    _val[c].resize(static_cast<size_t>(len));
    // Values arrive in double and are narrowed here. Zeros in the input are kept as entries,
    // unlike in the constructor from a dense matrix.
    for (int64_t i = 0; i < len; i++) _val[c][static_cast<size_t>(i)] = static_cast<T>(sp[jcp[c] + i]);
    count += static_cast<uint64_t>(len);
  }
  // The lengths add up to jcp[n] - jcp[0], so this catches input whose first column does not start
  // at 0: starts of 1 and 3 give a count of 2 against a total of 3.
  if (count != _nz) throw SpMatException("SpMat: Compressed column input not self consistent");
}

template <class T>
SpMat<T>::SpMat(const NEWMAT::GeneralMatrix& M, Utilities::NoOfThreads nt)
  : _m(static_cast<unsigned int>(M.Nrows())), _n(static_cast<unsigned int>(M.Ncols())), _nz(0),
    _ri(_n), _val(_n), _pw(false), _nt(nt._n)
{
  // Two passes per column, one to count and one to fill, so both vectors are sized once. Exact
  // zeros are dropped, and scanning the rows upwards yields sorted indices. The dense matrix is
  // addressed from 1, the stored rows from 0.
  for (unsigned int c = 0; c < _n; c++) {
    unsigned int cnt = 0;
    for (unsigned int r = 0; r < _m; r++) if (M(r + 1, c + 1) != 0.0) cnt++;
    if (!cnt) continue;
    _ri[c].resize(cnt);
    _val[c].resize(cnt);
    unsigned int i = 0;
    for (unsigned int r = 0; r < _m; r++) {
      const double v = M(r + 1, c + 1);
      if (v != 0.0) { _ri[c][i] = r; _val[c][i] = static_cast<T>(v); i++; }
    }
    _nz += cnt;
  }
}

// ---------------------------------------------------------------- element access

template <class T>
bool SpMat<T>::found(const std::vector<unsigned int>& ri, unsigned int key, int& pos) const
{
  // Keys outside the stored range are settled first. This also ensures that pos is a valid index
  // in the final comparison.
  if (ri.empty() || key < ri[0]) { pos = 0; return false; }
  if (key > ri.back()) { pos = static_cast<int>(ri.size()); return false; }
  int ll = -1;
  pos = static_cast<int>(ri.size());
  // Rows before or at ll are below the key and rows from pos on are not; -1 and size() serve as
  // ends that are never read. For rows 2, 5, 9 and key 6, the middle 1 moves ll to 1, the middle 2
  // moves pos to 2, and 9 differs from 6: not found, insert at 2.
  while (pos - ll > 1) {
    const int mp = (ll + pos) >> 1;
    if (ri[static_cast<size_t>(mp)] < key) ll = mp;
    else pos = mp;
  }
  return ri[static_cast<size_t>(pos)] == key;
}

template <class T>
void SpMat<T>::insert(std::vector<unsigned int>& vec, int indx, unsigned int val)
{
  vec.insert(vec.begin() + indx, val);
}

template <class T>
void SpMat<T>::insert(std::vector<T>& vec, int indx, const T& val)
{
  vec.insert(vec.begin() + indx, val);
}

template <class T>
T SpMat<T>::Peek(unsigned int r, unsigned int c) const
{
  // Callers count rows and columns from 1, so both are reduced by one below. An element without an
  // entry reads as zero and none is created.
  if (r < 1 || r > _m || c < 1 || c > _n) throw SpMatException("Peek: index out of range");
  int pos = 0;
  if (found(_ri[c - 1], r - 1, pos)) return _val[c - 1][static_cast<size_t>(pos)];
  return static_cast<T>(0);
}

template <class T>
T& SpMat<T>::here(unsigned int r, unsigned int c)
{
  if (r < 1 || r > _m || c < 1 || c > _n) throw SpMatException("here: index out of range");
  int pos = 0;
  if (!found(_ri[c - 1], r - 1, pos)) {
    // Grow the value vector first so that a failed allocation leaves both vectors alike.
    insert(_val[c - 1], pos, static_cast<T>(0));
    try { insert(_ri[c - 1], pos, r - 1); }
    catch (...) { _val[c - 1].erase(_val[c - 1].begin() + pos); throw; }
    _nz++;
  }
  return _val[c - 1][static_cast<size_t>(pos)];
}

// ---------------------------------------------------------------- conversion and output

template <class T>
NEWMAT::ReturnMatrix SpMat<T>::AsNEWMAT() const
{
  NEWMAT::Matrix M(static_cast<int>(_m), static_cast<int>(_n));
  M = 0.0;
  for (unsigned int c = 0; c < _n; c++) {
    for (size_t i = 0; i < _ri[c].size(); i++) M(static_cast<int>(_ri[c][i]) + 1, static_cast<int>(c) + 1) = static_cast<double>(_val[c][i]);
  }
  // Release marks M as a temporary, so returning it can hand over its storage instead of copying.
  M.Release();
  return M;
}

template <class T>
SpMat<T> SpMat<T>::t() const
{
  // With a thread count of 0 the transpose runs serially until SetNthreads is called on it;
  // neither the count nor the warning switch is taken over from this matrix.
  SpMat<T> tm(_n, _m, Utilities::NoOfThreads(0));
  // Used twice: first as the number of entries per row, which sizes the new columns, then reset to
  // zero as the next write position in each.
  std::vector<unsigned int> no_per_row(_m, 0);
  for (unsigned int c = 0; c < _n; c++) for (unsigned int r : _ri[c]) no_per_row[r]++;
  for (unsigned int r = 0; r < _m; r++) {
    tm._ri[r].resize(no_per_row[r]);
    tm._val[r].resize(no_per_row[r]);
    no_per_row[r] = 0;
  }
  // Old columns are visited in ascending order, so the rows of each new column come out sorted
  // without a sort.
  for (unsigned int c = 0; c < _n; c++) {
    for (size_t i = 0; i < _ri[c].size(); i++) {
      const unsigned int r = _ri[c][i];
      tm._ri[r][no_per_row[r]] = c;
      tm._val[r][no_per_row[r]] = _val[c][i];
      no_per_row[r]++;
    }
  }
  tm._nz = _nz;
  return tm;
}

template <class T>
void SpMat<T>::Print(const std::string& fname, unsigned int precision) const
{
  std::ofstream fout;
  // An empty name sends the output to standard output.
  if (!fname.empty()) {
    fout.open(fname.c_str(), std::ios::out | std::ios::trunc);
    // A file we were asked to write and cannot is an error, not a silent success.
    if (!fout.is_open()) throw SpMatException("BFMatrix::print: Failed to write to file " + fname);
  }
  std::ostream& os = fname.empty() ? std::cout : static_cast<std::ostream&>(fout);
  os.precision(static_cast<std::streamsize>(precision));
  for (unsigned int c = 0; c < _n; c++) {
    for (size_t i = 0; i < _ri[c].size(); i++) {
      // Zero entries are left out, so the number of lines can be smaller than NZ(). Indices are
      // written counting from 1.
      if (_val[c][i] == static_cast<T>(0)) continue;
      os << _ri[c][i] + 1 << "  " << c + 1 << "  " << _val[c][i] << std::endl;
    }
  }
  // The closing line with value 0 carries the matrix size, which the entries alone would not show
  // when the last rows or columns are empty.
  os << _m << "  " << _n << "  " << 0 << std::endl;
  if (!fname.empty()) {
    fout.close();
    // Tested after close, because buffered data may be written only then and fail, for instance on
    // a full disk.
    if (fout.fail()) throw SpMatException("BFMatrix::print: Failed to write to file " + fname);
  }
}

template <class T>
void SpMat<T>::Save(const std::string& fname, unsigned int precision) const
{
  static_assert(std::is_same<T, float>::value, "Save exists for SpMat<float> only");
  // Print would take an empty name as standard output, so Save has to refuse it first.
  if (fname.empty()) throw SpMatException("SpMat::Save: Must specify filename");
  Print(fname, precision);
}

// ---------------------------------------------------------------- partitions

template <class T>
std::vector<unsigned int> SpMat<T>::columns_per_thread(bool balance) const
{
  const unsigned int nt = _nt;
  // Starting every bound at _n means that threads for which no bound is set below get an empty
  // range at the end.
  std::vector<unsigned int> b(nt + 1, _n);
  b[0] = 0;
  if (!balance) {
    const double d = static_cast<double>(_n) / static_cast<double>(nt);
    // Ten columns on four threads have a step of 2.5 and give the bounds 0, 2, 5, 7, 10.
    for (unsigned int i = 1; i < nt; i++) b[i] = static_cast<unsigned int>(std::floor(static_cast<double>(i) * d));
    return b;
  }
  if (nt < 2) return b;
  const int32_t nnz_per_thread = static_cast<int32_t>(std::round(static_cast<double>(_nz) / static_cast<double>(nt)));
  uint32_t cum_nnz = 0;
  unsigned int ti = 1;
  for (unsigned int c = 0; c < _n; c++) {
    const uint32_t cnt = static_cast<uint32_t>(_ri[c].size());
    cum_nnz += cnt;
    if (static_cast<int64_t>(cum_nnz) >= static_cast<int64_t>(nnz_per_thread)) {
      // When a column carries the sum past the target, the cut goes on the side that lands nearer
      // to it, and a tie leaves the column to the next thread. Counts 3, 5, 2, 2 on two threads
      // aim at 6: after the second column the sum is 8, off by 2, against 3 without it, also off
      // by 3, so the cut falls behind that column.
      const int32_t over = std::abs(static_cast<int32_t>(cum_nnz) - nnz_per_thread);
      const int32_t under = std::abs(static_cast<int32_t>(cum_nnz - cnt) - nnz_per_thread);
      if (over < under) { b[ti] = c + 1; cum_nnz = 0; }
      else { b[ti] = c; cum_nnz = cnt; }
      // Stops after the nt - 1 inner bounds, so that b[nt] remains _n and the last thread takes
      // all remaining columns.
      if (ti >= nt - 1) break;
      ti++;
    }
  }
  return b;
}

// ---------------------------------------------------------------- sums and scaling

template <class T>
bool SpMat<T>::same_sparsity(const SpMat<T>& M) const
{
  // Matrices of different size count as different patterns. The addition then goes to
  // add_diff_sparsity_mat_to_me, which throws on the mismatch.
  if (_m != M._m || _n != M._n) return false;
  for (unsigned int c = 0; c < _n; c++) {
    if (_ri[c].size() != M._ri[c].size()) return false;
    for (size_t i = 0; i < _ri[c].size(); i++) if (_ri[c][i] != M._ri[c][i]) return false;
  }
  return true;
}

template <class T>
SpMat<T>& SpMat<T>::operator+=(const SpMat<T>& M)
{
  // Equal patterns need no change of structure, so the values are added in place and _nz stays as
  // it is. Adding a matrix to itself takes this path too, where each element is read from both
  // operands before it is written.
  if (same_sparsity(M)) add_same_sparsity_mat_to_me(M, 1.0);
  else add_diff_sparsity_mat_to_me(M, 1.0);
  return *this;
}

template <class T>
SpMat<T>& SpMat<T>::operator-=(const SpMat<T>& M)
{
  static_assert(std::is_same<T, float>::value, "operator-= exists for SpMat<float> only");
  if (same_sparsity(M)) add_same_sparsity_mat_to_me(M, -1.0);
  else add_diff_sparsity_mat_to_me(M, -1.0);
  return *this;
}

template <class T>
void SpMat<T>::add_same_sparsity_helper(unsigned int first, unsigned int last, const SpMat<T>& M, double s)
{
  for (unsigned int c = first; c < last; c++) {
    std::vector<T>& v = _val[c];
    const std::vector<T>& w = M._val[c];
    // The sum is formed in double and rounded once to T.
    for (size_t i = 0; i < v.size(); i++)
      v[i] = static_cast<T>(static_cast<double>(v[i]) + s * static_cast<double>(w[i]));
  }
}

template <class T>
void SpMat<T>::add_same_sparsity_mat_to_me(const SpMat<T>& M, double s)
{
  if (_nt <= 1) { add_same_sparsity_helper(0, _n, M, s); return; }
  // Work here follows the number of entries, so the columns are divided by entries. The ranges do
  // not overlap and need no lock.
  const std::vector<unsigned int> b = columns_per_thread(true);
  spmat_detail::run_on_ranges(b, [this, &M, s](unsigned int first, unsigned int last, unsigned int) {
    add_same_sparsity_helper(first, last, M, s);
  });
}

template <class T>
void SpMat<T>::add_diff_sparsity_helper(unsigned int first, unsigned int last, const SpMat<T>& M, double s, unsigned int& nz)
{
  // One accumulator per call, so each thread gathers in its own.
  Accumulator<T> acc(_m);
  nz = 0;
  for (unsigned int c = first; c < last; c++) {
    acc.Reset();
    // Nothing to add: the column stays as it is, but its entries must still be counted, because
    // the caller rebuilds _nz from these counts.
    if (M._ri[c].empty()) { nz += static_cast<unsigned int>(_ri[c].size()); continue; }
    for (size_t i = 0; i < M._ri[c].size(); i++) {
      T& a = acc(M._ri[c][i]);
      a = static_cast<T>(static_cast<double>(a) + s * static_cast<double>(M._val[c][i]));
    }
    for (size_t i = 0; i < _ri[c].size(); i++) {
      T& a = acc(_ri[c][i]);
      a = _val[c][i] + a;
    }
    std::vector<unsigned int> nri(acc.NO());
    std::vector<T> nval(acc.NO());
    for (unsigned int i = 0; i < acc.NO(); i++) { nri[i] = acc.ri(i); nval[i] = acc.val(i); }
    // The new vectors are complete before the swap, and the old ones are freed at the end of the
    // iteration.
    _ri[c].swap(nri);
    _val[c].swap(nval);
    nz += acc.NO();
  }
}

template <class T>
void SpMat<T>::add_diff_sparsity_mat_to_me(const SpMat<T>& M, double s)
{
  if (_m != M._m || _n != M._n) throw SpMatException("add_diff_sparsity_mat_to_me: Size mismatch between matrices");
  if (_nt <= 1) {
    unsigned int nz = 0;
    add_diff_sparsity_helper(0, _n, M, s, nz);
    _nz = nz;
    return;
  }
  // Split by column number; a balanced split would weigh the entries of this matrix and ignore
  // those of M.
  const std::vector<unsigned int> b = columns_per_thread(false);
  // Each thread writes its own element, and the total is formed after the threads have finished,
  // so no lock is needed.
  std::vector<unsigned int> nzs(_nt, 0);
  spmat_detail::run_on_ranges(b, [this, &M, s, &nzs](unsigned int first, unsigned int last, unsigned int tid) {
    add_diff_sparsity_helper(first, last, M, s, nzs[tid]);
  });
  uint64_t total = 0;
  for (unsigned int v : nzs) total += v;
  _nz = total;
}

template <class T>
SpMat<T>& SpMat<T>::operator*=(double s)
{
  for (unsigned int c = 0; c < _n; c++) {
    // The pattern is untouched, so scaling by 0 leaves entries with value zero and the same NZ().
    for (T& v : _val[c]) v = static_cast<T>(s * static_cast<double>(v));
  }
  return *this;
}

template <class T>
SpMat<T> operator*(double s, const SpMat<T>& A)
{
  // The result starts as a copy of A and so keeps its thread count and warning switch.
  SpMat<T> r(A);
  r *= s;
  return r;
}

template <class T>
SpMat<T> operator+(const SpMat<T>& A, const SpMat<T>& B)
{
  static_assert(std::is_same<T, float>::value, "operator+ exists for SpMat<float> only");
  SpMat<T> r(A);
  r += B;
  return r;
}

// ---------------------------------------------------------------- concatenation

template <class T>
SpMat<T>& SpMat<T>::operator|=(const SpMat<T>& rh)
{
  if (_m != rh._m) throw SpMatException("operator|=: Matrices must have same # of rows");
  // Copy first: rh may be this matrix.
  const std::vector<std::vector<unsigned int>> rri(rh._ri);
  const std::vector<std::vector<T>> rval(rh._val);
  const unsigned int rn = rh._n;
  const uint64_t rnz = rh._nz;
  // Columns are separate vectors, so joining on the right just appends them; the row indices need
  // no change.
  _ri.insert(_ri.end(), rri.begin(), rri.end());
  _val.insert(_val.end(), rval.begin(), rval.end());
  _n += rn;
  _nz += rnz;
  return *this;
}

template <class T>
SpMat<T>& SpMat<T>::operator&=(const SpMat<T>& bh)
{
  if (_n != bh._n) throw SpMatException("operator&=: Matrices must have same # of columns");
  // Rows of bh move down by the old height: below a matrix of 3 rows, its row 1 becomes row 4.
  // Shifted rows are therefore larger than all rows already in the column, and appending keeps the
  // order. _m must not change before the loop is done.
  const unsigned int offs = _m;
  const uint64_t bnz = bh._nz;
  const unsigned int bm = bh._m;
  for (unsigned int c = 0; c < _n; c++) {
    const size_t len = bh._ri[c].size();   // read before growing: bh may be this matrix
    if (!len) continue;
    _ri[c].reserve(_ri[c].size() + len);
    _val[c].reserve(_val[c].size() + len);
    for (size_t i = 0; i < len; i++) {
      _ri[c].push_back(bh._ri[c][i] + offs);
      _val[c].push_back(bh._val[c][i]);
    }
  }
  _m += bm;
  _nz += bnz;
  return *this;
}

template <class T>
SpMat<T>& SpMat<T>::MultiplyColumns(const NEWMAT::Matrix& vals)
{
  static_assert(std::is_same<T, float>::value, "MultiplyColumns exists for SpMat<float> only");
  if (vals.Nrows() != 1 && vals.Ncols() != 1) throw SpMatException("MultiplyColumns: vals must be a row- or column-vector");
  if (static_cast<unsigned int>(vals.Nrows()) != _n && static_cast<unsigned int>(vals.Ncols()) != _n)
    throw SpMatException("MultiplyColumns: vals must have as many elements as there are columns");
  // Decides which index runs along vals, since both a row and a column vector are accepted. Entry
  // c of vals scales column c.
  const bool one_row = (vals.Nrows() == 1);
  for (unsigned int c = 0; c < _n; c++) {
    const double f = one_row ? vals(1, static_cast<int>(c) + 1) : vals(static_cast<int>(c) + 1, 1);
    for (T& v : _val[c]) v = static_cast<T>(f * static_cast<double>(v));
  }
  return *this;
}

// ---------------------------------------------------------------- products

// One thread's share of A x: its columns accumulated into its own buffer.
template <class T>
void SpMat<T>::mul_by_vec_helper(unsigned int first, unsigned int last, unsigned int tid, const double* xp,
                                 const std::vector<double*>& bufs) const
{
  // Entries of different columns can fall on the same row, so threads cannot add into one common
  // vector without a lock. Separate buffers avoid this.
  double* own = bufs[tid];
  for (unsigned int i = 0; i < _m; i++) own[i] = 0.0;
  for (unsigned int c = first; c < last; c++) {
    if (_ri[c].empty()) continue;
    const double w = xp[c];
    const std::vector<unsigned int>& ri = _ri[c];
    const std::vector<T>& val = _val[c];
    for (size_t i = 0; i < ri.size(); i++) own[ri[i]] = own[ri[i]] + w * static_cast<double>(val[i]);
  }
}

// The partial sums of rows first_row..last_row-1 added along a binary tree: with
// k = nt-1-tid, buffer tid takes over buffer tid-step for step = 1, 2, 4 ... until
// k/step is odd, so buffer nt-1 ends holding the whole sum. Taking the buffers in
// increasing tid finds every partner already complete; each row is independent,
// so any split of the rows gives the same bits as the tree itself.
template <class T>
void SpMat<T>::mul_by_vec_reduce(unsigned int first_row, unsigned int last_row, const std::vector<double*>& bufs) const
{
  const int nt = static_cast<int>(bufs.size());
  // With four buffers, 0 is added into 1, then 2 into 3, then 1 into 3. Buffer 3 takes 1 only
  // after 1 has absorbed 0, which is why tid must run upwards.
  for (int tid = 0; tid < nt; tid++) {
    const int k = nt - 1 - tid;
    double* own = bufs[static_cast<size_t>(tid)];
    for (int step = 1; step < nt; step *= 2) {
      if (is_odd(k / step)) break;
      const int partner = tid - step;
      // Happens when the number of buffers is not a power of two: with three, tid 0 has k = 2,
      // passes the odd test at step 1 and would reach for buffer -1.
      if (partner < 0) break;
      const double* other = bufs[static_cast<size_t>(partner)];
      for (unsigned int i = first_row; i < last_row; i++) own[i] = other[i] + own[i];
    }
  }
}

template <class T>
NEWMAT::ReturnMatrix SpMat<T>::operator*(const NEWMAT::ColumnVector& x) const
{
  if (static_cast<unsigned int>(x.Nrows()) != _n)
    throw SpMatException("operator*: # of rows in vector must match # of columns in matrix");
  NEWMAT::ColumnVector b(static_cast<int>(_m));
  b = 0.0;
  const double* xp = x.Store();
  double* bp = b.Store();
  if (_nt <= 1) {
    for (unsigned int c = 0; c < _n; c++) {
      if (_ri[c].empty()) continue;
      const double w = xp[c];
      for (size_t i = 0; i < _ri[c].size(); i++) {
        const unsigned int r = _ri[c][i];
        bp[r] = bp[r] + w * static_cast<double>(_val[c][i]);
      }
    }
    b.Release();
    return b;
  }
  const unsigned int nt = _nt;
  const std::vector<unsigned int> bounds = columns_per_thread(true);
  // Extra space for all threads but the last, which uses the storage of b. The reduction ends in
  // the last buffer, so the sum is already in the result and needs no final copy.
  std::vector<double> block(static_cast<size_t>(_m) * (nt - 1));
  std::vector<double*> bufs(nt);
  for (unsigned int t = 0; t + 1 < nt; t++) bufs[t] = block.data() + static_cast<size_t>(t) * _m;
  bufs[nt - 1] = bp;
  spmat_detail::run_on_ranges(bounds, [this, xp, &bufs](unsigned int first, unsigned int last, unsigned int t) {
    mul_by_vec_helper(first, last, t, xp, bufs);
  });
  std::vector<unsigned int> rows(nt + 1);
  const std::vector<int64_t> rb = Utilities::even_blocks(_m, nt);
  for (unsigned int t = 0; t <= nt; t++) rows[t] = static_cast<unsigned int>(rb[t]);
  // Starts only after all buffers are filled. The threads now divide the rows and not the columns,
  // so each writes its own rows of every buffer.
  spmat_detail::run_on_ranges(rows, [this, &bufs](unsigned int first, unsigned int last, unsigned int) {
    mul_by_vec_reduce(first, last, bufs);
  });
  b.Release();
  return b;
}

template <class T>
void SpMat<T>::trans_mult_helper(unsigned int first, unsigned int last, const double* xp, double* bp) const
{
  for (unsigned int c = first; c < last; c++) {
    double s = 0.0;
    for (size_t i = 0; i < _ri[c].size(); i++) s = s + static_cast<double>(_val[c][i]) * xp[_ri[c][i]];
    bp[c] = s;
  }
}

template <class T>
NEWMAT::ReturnMatrix SpMat<T>::trans_mult(const NEWMAT::ColumnVector& x) const
{
  if (static_cast<unsigned int>(x.Nrows()) != _m)
    throw SpMatException("trans_mult: # of rows in vector must match # of columns in transpose of matrix");
  NEWMAT::ColumnVector b(static_cast<int>(_n));
  b = 0.0;
  const double* xp = x.Store();
  double* bp = b.Store();
  if (_nt <= 1) trans_mult_helper(0, _n, xp, bp);
  else {
    const std::vector<unsigned int> bounds = columns_per_thread(true);
    spmat_detail::run_on_ranges(bounds, [this, xp, bp](unsigned int first, unsigned int last, unsigned int) {
      trans_mult_helper(first, last, xp, bp);
    });
  }
  b.Release();
  return b;
}

template <class T>
void SpMat<T>::matrix_mul_helper(unsigned int first, unsigned int last, const SpMat<T>& lh, SpMat<T>& out) const
{
  Accumulator<T> acc(lh._m);
  uint64_t nz = 0;
  for (unsigned int c = first; c < last; c++) {
    acc.Reset();
    for (size_t j = 0; j < _ri[c].size(); j++) {
      const unsigned int k = _ri[c][j];
      if (lh._ri[k].empty()) continue;
      const double w = static_cast<double>(_val[c][j]);
      for (size_t i = 0; i < lh._ri[k].size(); i++) {
        T& a = acc(lh._ri[k][i]);
        // The product is formed in double, but the running sum is rounded to T at each addition.
        a = static_cast<T>(static_cast<double>(a) + w * static_cast<double>(lh._val[k][i]));
      }
    }
    // The outer vectors of out already have their full length, so resizing one column does not
    // disturb those filled by other threads.
    out._ri[c].resize(acc.NO());
    out._val[c].resize(acc.NO());
    for (unsigned int i = 0; i < acc.NO(); i++) { out._ri[c][i] = acc.ri(i); out._val[c][i] = acc.val(i); }
    nz += acc.NO();
  }
  // Each range adds its count once, at its end. The lock is needed because all threads share
  // out._nz.
  if (_nt <= 1) out._nz += nz;
  else {
    std::lock_guard<std::mutex> lock(nz_mutex);
    out._nz += nz;
  }
}

template <class U>
SpMat<U> operator*(const SpMat<U>& lh, const SpMat<U>& rh)
{
  static_assert(std::is_same<U, float>::value, "the sparse-sparse product exists for SpMat<float> only");
  if (lh._n != rh._m) throw SpMatException("operator*: Left hand matrix must have same # of columns as right hand has rows");
  // Like a transpose, the product is created with a thread count of 0 and runs serially until
  // SetNthreads is called on it.
  SpMat<U> out(lh._m, rh._n, Utilities::NoOfThreads(0));
  // The thread count and the balance come from the right-hand matrix alone; the count set on lh
  // has no effect.
  if (rh._nt <= 1) rh.matrix_mul_helper(0, rh._n, lh, out);
  else {
    const std::vector<unsigned int> bounds = rh.columns_per_thread(true);
    spmat_detail::run_on_ranges(bounds, [&rh, &lh, &out](unsigned int first, unsigned int last, unsigned int) {
      rh.matrix_mul_helper(first, last, lh, out);
    });
  }
  return out;
}

} // namespace ORVIK

#include "orvik/Preconditioner.h"
#include "orvik/cg.h"
#include "orvik/bicg.h"

namespace ORVIK {

template <class T>
NEWMAT::ReturnMatrix SpMat<T>::SolveForx(const NEWMAT::ColumnVector& b, MatrixType type, double tol, unsigned int miter,
                                         std::shared_ptr<Preconditioner<T>> C, const NEWMAT::ColumnVector& x_init) const
{
  if (_m != _n) throw SpMatException("SolveForx: Matrix must be square");
  if (static_cast<unsigned int>(b.Nrows()) != _m) throw SpMatException("SolveForx: Mismatch between matrix and vector");
  NEWMAT::ColumnVector x(static_cast<int>(_n));
  // A guess of matching length is used as the start and an empty one means zero. Any other length
  // is an error.
  if (static_cast<unsigned int>(x_init.Nrows()) == _n) x = x_init;
  else if (x_init.Nrows() > 0) throw SpMatException("SolveForx: initialisation vector has incorrect size");
  else x = 0.0;
  int liter = static_cast<int>(miter);
  // tol goes to the solver and is printed afterwards as the achieved value, so the requested one
  // is kept here for the message.
  const double ltol = tol;
  // Without a preconditioner from the caller, the diagonal is used. Its constructor throws if a
  // diagonal element is zero or absent, so such a matrix needs its own C even when it can be
  // inverted.
  std::shared_ptr<Preconditioner<T>> M = C ? C : std::shared_ptr<Preconditioner<T>>(new DiagPrecond<T>(*this));
  int status = 0;
  if (type == UNKNOWN || type == ASYM || type == SYM) status = BiCG(*this, x, b, *M, liter, tol);
  else if (type == SYM_POSDEF) status = CG(*this, x, b, *M, liter, tol);
  else throw SpMatException("SolveForx: No idea how you got here. But you shouldn't be here.");
  // Missing the tolerance does not throw: x is returned as it stands, and the warning appears only
  // if SetPrintWarnings switched it on.
  if (status && _pw) {
    std::cout << "SpMat::SolveForx: Warning requested tolerence not obtained." << std::endl;
    std::cout << "Requested tolerance was " << ltol << ", and achieved tolerance was " << tol << std::endl;
    std::cout << "This may or may not be a problem in your application, but you should look into it" << std::endl;
  }
  x.Release();
  return x;
}

} // namespace ORVIK

#endif
