/*
 * Supplies the data structures and statistics around slice-wise outlier detection, plus mutual
 * information, JSON sidecar reading, slice-stack vectors and covariance matrices. Outlier data
 * flows from DiffStats, which reduces a difference image to per-slice means, through
 * DiffStatsVector into ReplacementManager::Update, whose flags the report writers then read.
 * MultiBandGroups tells the manager which slices belong together and can be built from the matrix
 * that JsonReader::SliceOrdering returns. MutualInfoHelper keeps its histograms in the object and
 * refills them in const methods, so one object serves one computation at a time.
 * Stacks2YVecsAndWgts yields samples and index pairs of the form that Indicies2KMatrix takes.
 */
#include "DravelHelperClasses.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <sstream>
#include <utility>

#include <immintrin.h>

#include <nlohmann/json.hpp>

#include "utils/atomic_file.h"
#include "utils/textinput.h"

#include "DravelUtils.h"

namespace DRAVEL {

// ---- DiffPara ---------------------------------------------------------------------

bool DiffPara::operator==(const DiffPara& rhs) const try
{
  // The direction is compared only when the shell test passes, because && stops at the first
  // false. Both tests are DravelUtils' own, so what counts as equal here changes with them.
  return DravelUtils::AreInSameShell(*this, rhs) && DravelUtils::HaveSameDirection(*this, rhs);
} DRAVEL_CATCH("bool DRAVEL::DiffPara::operator==(const DRAVEL::DiffPara &) const")

bool DiffPara::operator!=(const DiffPara& rhs) const try
{
  // Defined through operator== so that the two cannot disagree.
  return !(*this == rhs);
} DRAVEL_CATCH("bool DRAVEL::DiffPara::operator!=(const DRAVEL::DiffPara &) const")

// ---- MultiBandGroups --------------------------------------------------------------

namespace {

// Reads the slice indices of one line of a slice-order file: numbers separated by
// white space and nothing else, since a stray word or a comment would otherwise cut a
// group short unseen. A negative index, or one too large to be held, is refused
// rather than wrapped round or silently dropped.
std::vector<unsigned int> read_slice_line(const std::string& line, size_t lineno, const std::string& fname)
{
  // Scans the line with two positions: p is where the next number is looked for, q runs over the
  // sign and digits of the current one. "3 +4 -0" gives 3, 4, 0, while "3,4" is refused at the
  // comma. A line of white space alone would give an empty vector, but the file constructor skips
  // such lines before calling.
  std::vector<unsigned int> rval;
  size_t p = 0;
  const size_t n = line.size();
  while (true) {
    while (p < n && std::isspace(static_cast<unsigned char>(line[p]))) p++;
    if (p == n) break;
    bool neg = false;
    size_t q = p;
    if (line[q] == '+' || line[q] == '-') { neg = (line[q] == '-'); q++; }
    // A sign needs a digit right behind it, so "-" alone and "- 3" are both refused as text.
    if (q == n || !std::isdigit(static_cast<unsigned char>(line[q])))
      throw DravelException("MultiBandGroups::MultiBandGroups: Text that is not a slice number on line " +
                            std::to_string(lineno) + " of file " + fname);
    unsigned long long val = 0;
    bool too_big = false;
    while (q < n && std::isdigit(static_cast<unsigned char>(line[q]))) {
      val = val * 10 + static_cast<unsigned long long>(line[q] - '0');
      // Once the value passes the largest unsigned int it is pinned there while the remaining
      // digits are still consumed. The next step is then at most ten times that limit plus 9,
      // which fits in 64 bits, so a digit string of any length cannot wrap round to a small,
      // valid-looking index.
      if (val > std::numeric_limits<unsigned int>::max()) too_big = true;
      if (too_big) val = std::numeric_limits<unsigned int>::max();
      q++;
    }
    if (q < n && !std::isspace(static_cast<unsigned char>(line[q])))
      throw DravelException("MultiBandGroups::MultiBandGroups: Text that is not a slice number on line " +
                            std::to_string(lineno) + " of file " + fname);
    // The sign is judged together with the value, so "-0" is accepted as slice 0 and "-1" is not.
    if ((neg && val != 0) || too_big) throw DravelException("MultiBandGroups::MultiBandGroups: Invalid slice index in file");
    rval.push_back(static_cast<unsigned int>(val));
    p = q;
  }
  return rval;
}

// An empty string counts as blank too. A carriage return is white space, so an otherwise empty
// line with one at its end is blank as well.
bool is_blank(const std::string& line)
{
  for (char c : line)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

} // namespace

// Builds regular groups by stepping through the slices with a stride of ngrp. With nsl=6, mb=2,
// offs=0 there are 3 groups: {0,3}, {1,4}, {2,5}. An offset of 1 or -1 pretends there is one more
// slice, at the bottom or at the top, so that a stack one slice short of a multiple of mb still
// divides evenly. The group holding the pretended slice ends up one slice shorter than the others.
MultiBandGroups::MultiBandGroups(unsigned int nsl, unsigned int mb, int offs) try : _nsl(nsl), _mb(mb), _offs(offs)
{
  if (_offs < -1 || _offs > 1) throw DravelException("MultiBandGroups::MultiBandGroups: offs out of range");
  const unsigned int aoffs = static_cast<unsigned int>(std::abs(_offs));
  // mb is tested for zero before it is used as a divisor. A non-zero offset with mb of 1 is
  // refused because the pretended slice would form a group of its own, leaving that group empty.
  if (_mb == 0 || (_nsl + aoffs) % _mb || (_mb == 1 && _offs != 0)) {
    throw DravelException("MultiBandGroups::MultiBandGroups: Incompatible nsl, mb and offs");
  }
  const unsigned int ngrp = (_nsl + aoffs) / _mb;
  _grps.resize(ngrp);
  for (unsigned int g = 0; g < ngrp; g++) {
    // With offs=1 the pretended slice is number -1, hence the signed 64-bit arithmetic and the
    // test for s >= 0. For nsl=5, mb=2 the groups become {2}, {0,3}, {1,4}. With offs=-1 the
    // pretended slice is number 5, which the loop bound drops: {0,3}, {1,4}, {2}.
    const long long start = (_offs == 1) ? static_cast<long long>(g) - 1 : static_cast<long long>(g);
    for (long long s = start; s < static_cast<long long>(_nsl); s += ngrp) {
      if (s >= 0) _grps[g].push_back(static_cast<unsigned int>(s));
    }
  }
  _to.resize(ngrp);
  // Until SetTemporalOrder is called, time point g shows group g.
  for (unsigned int g = 0; g < ngrp; g++) _to[g] = g;
} DRAVEL_CATCH("DRAVEL::MultiBandGroups::MultiBandGroups(unsigned int, unsigned int, int)")

MultiBandGroups::MultiBandGroups(const std::string& fname) try : _nsl(0), _mb(0), _offs(0)
{
  // The whole file is read before parsing starts, so a read error cannot be mistaken for a short
  // list of groups.
  std::string text;
  try {
    text = Utilities::read_text_input(fname);
  } catch (const Utilities::TextInputError& e) {
    if (e.kind == Utilities::TextInputError::CannotOpen)
      throw DravelException("MultiBandGroups::MultiBandGroups: Unable to open file");
    throw DravelException("MultiBandGroups::MultiBandGroups: Problem reading file");
  }
  // One group per non-blank line. Blank lines before the first group and after the
  // last are no groups; one between groups would be a group without slices.
  std::istringstream file(text);
  std::string line;
  size_t lineno = 0, blank = 0;
  while (std::getline(file, line)) {
    lineno++;
    if (is_blank(line)) {
      // Remembers the first blank line seen after a group. It becomes an error only if another
      // group follows, which is why trailing blank lines pass.
      if (!_grps.empty() && blank == 0) blank = lineno;
      continue;
    }
    if (blank != 0)
      throw DravelException("MultiBandGroups::MultiBandGroups: Empty line " + std::to_string(blank) +
                            " between slice groups in file " + fname);
    _grps.push_back(read_slice_line(line, lineno, fname));
  }
  // Derives _nsl and _mb from the groups and sets the temporal order, so it has to run after the
  // last group has been stored.
  assert_grps();
} DRAVEL_CATCH("DRAVEL::MultiBandGroups::MultiBandGroups(const std::string &)")

MultiBandGroups::MultiBandGroups(const NEWMAT::Matrix& slices) try : _nsl(0), _mb(0), _offs(0)
{
  // Each matrix row is one group and each element a zero-based slice index, the layout
  // JsonReader::SliceOrdering returns. The rows have equal length, so groups of unequal size
  // cannot be given this way.
  _grps.resize(static_cast<size_t>(slices.Nrows()));
  for (int r = 0; r < slices.Nrows(); r++) {
    for (int c = 0; c < slices.Ncols(); c++) {
      // Rounding to the nearest integer comes first, so an index stored as 2.9999 is read as slice
      // 3 and not cut down to 2.
      const double v = std::round(slices(r + 1, c + 1));
      // NaN, negative and unrepresentable indices are refused before the conversion.
      if (!(v >= 0.0 && v <= static_cast<double>(std::numeric_limits<unsigned int>::max()))) {
        throw DravelException("MultiBandGroups::MultiBandGroups: Invalid slice index in matrix");
      }
      _grps[static_cast<size_t>(r)].push_back(static_cast<unsigned int>(v));
    }
  }
  assert_grps();
} DRAVEL_CATCH("DRAVEL::MultiBandGroups::MultiBandGroups(const NEWMAT::Matrix &)")

void MultiBandGroups::SetTemporalOrder(const std::vector<unsigned int>& to) try
{
  // One entry is needed per group, since SlicesAtTimePoint accepts a time index up to the number
  // of groups and looks it up here. Entry t is the index of the group shown at time point t.
  if (to.size() != _grps.size()) throw DravelException("MultiBandGroups::SetTemporalOrder: to size mismatch");
  _to = to;
} DRAVEL_CATCH("void DRAVEL::MultiBandGroups::SetTemporalOrder(const std::vector<unsigned int> &)")

const std::vector<unsigned int>& MultiBandGroups::SlicesInGroup(unsigned int grp_i) const try
{
  if (grp_i >= _grps.size()) throw DravelException("MultiBandGroups::SlicesInGroup: Group index out of range");
  // The reference points into this object, so it must not be kept beyond the object's lifetime.
  return _grps[grp_i];
} DRAVEL_CATCH("const std::vector<unsigned int> &DRAVEL::MultiBandGroups::SlicesInGroup(unsigned int) const")

const std::vector<unsigned int>& MultiBandGroups::SlicesAtTimePoint(unsigned int time_i) const try
{
  if (time_i >= _grps.size()) throw DravelException("MultiBandGroups::SlicesAtTimePoint: Time index out of range");
  // Goes through _to, so it equals SlicesInGroup(time_i) only while the temporal order is the
  // identity.
  return _grps[_to[time_i]];
} DRAVEL_CATCH("const std::vector<unsigned int> &DRAVEL::MultiBandGroups::SlicesAtTimePoint(unsigned int) const")

unsigned int MultiBandGroups::WhichGroupIsSliceIn(unsigned int sl) const try
{
  if (sl >= _nsl) throw DravelException("MultiBandGroups::WhichGroupIsSliceIn: Slice index out of range");
  // A linear search over the groups. The constructors put a slice in exactly one group, so the
  // first hit is the answer.
  for (unsigned int g = 0; g < _grps.size(); g++) {
    if (std::find(_grps[g].begin(), _grps[g].end(), sl) != _grps[g].end()) return g;
  }
  throw DravelException("MultiBandGroups::WhichGroupIsSliceIn: Slice not found");
} DRAVEL_CATCH("unsigned int DRAVEL::MultiBandGroups::WhichGroupIsSliceIn(unsigned int) const")

void MultiBandGroups::assert_grps() try
{
  // Checks that the groups hold each slice from 0 to the highest index exactly once, and takes the
  // number of slices from that highest index. The groups {0,2}, {1,3} pass with _nsl=4 and _mb=2.
  // {0,1}, {1,2} has 4 indices and a highest index of 2, so it passes the first test but fails on
  // the count of slice 1.
  size_t nidx = 0;
  unsigned int maxidx = 0;
  size_t maxgrp = 0;
  for (const auto& g : _grps) {
    nidx += g.size();
    maxgrp = std::max(maxgrp, g.size());
    for (unsigned int s : g) maxidx = std::max(maxidx, s);
  }
  // With fewer indices than slices some slice must be missing; testing this first
  // keeps an absurd index from sizing the check below.
  if (nidx == 0 || static_cast<size_t>(maxidx) >= nidx) {
    throw DravelException("MultiBandGroups::MultiBandGroups: Logical error in file");
  }
  _nsl = maxidx + 1;
  // Groups may differ in size, in which case _mb is the size of the largest. The offset is then
  // not worked out but left at 0.
  _mb = static_cast<unsigned int>(maxgrp);
  _offs = 0;
  std::vector<unsigned int> count(_nsl, 0);
  for (const auto& g : _grps) for (unsigned int s : g) count[s]++;
  for (unsigned int c : count) {
    if (c != 1) throw DravelException("MultiBandGroups::MultiBandGroups: Logical error in file");
  }
  _to.resize(_grps.size());
  for (unsigned int g = 0; g < _to.size(); g++) _to[g] = g;
} DRAVEL_CATCH("void DRAVEL::MultiBandGroups::assert_grps()")

// ---- MutualInfoHelper --------------------------------------------------------------

namespace {

// Calls f(mask value, intensity 1, intensity 2) for every voxel of ima1, z outermost and
// x innermost. Images of ima1's size are read directly; others through their own
// extrapolation outside their grid.
template <class F>
void visit_voxels(const PELVAR::volume<float>& ima1, const PELVAR::volume<float>& ima2,
                  const PELVAR::volume<float>& mask, F f)
{
  const int64_t nx = ima1.xsize(), ny = ima1.ysize(), nz = ima1.zsize();
  // Stops before pointers to an empty image are requested.
  if (nx * ny * nz == 0) return;
  const auto same = [&](const PELVAR::volume<float>& v) {
    return v.xsize() == nx && v.ysize() == ny && v.zsize() == nz;
  };
  // The three voxel arrays are laid out alike when the sizes agree, so one running index serves
  // them all and visits the voxels in the same order as the triple loop below.
  if (same(ima2) && same(mask)) {
    const float* p1 = ima1.fbegin();
    const float* p2 = ima2.fbegin();
    const float* pm = mask.fbegin();
    const int64_t n = nx * ny * nz;
    for (int64_t i = 0; i < n; i++) f(pm[i], p1[i], p2[i]);
    return;
  }
  for (int64_t z = 0; z < nz; z++)
    for (int64_t y = 0; y < ny; y++)
      for (int64_t x = 0; x < nx; x++) f(mask(x, y, z), ima1(x, y, z), ima2(x, y, z));
}

} // namespace

void MutualInfoHelper::zero_histograms() const
{
  // The tables outlive a call, so each computation must start here or it would add to the counts
  // of the previous one.
  std::fill(_mhist1, _mhist1 + _nbins, 0.0);
  std::fill(_mhist2, _mhist2 + _nbins, 0.0);
  std::fill(_jhist, _jhist + static_cast<size_t>(_nbins) * _nbins, 0.0);
}

// H1 + H2 - H12 with probabilities hist / total; one pass over the first image's bins,
// each followed by the joint entries of that bin.
double MutualInfoHelper::entropies(double total) const
{
  double h1 = 0.0, h2 = 0.0, h12 = 0.0;
  const size_t nb = _nbins;
  // Marginals and joint table must have been filled with the same weights, whose sum is the total
  // passed in. The joint entry of bins b1 and b2 lies at b2 * nbins + b1, so the inner loop walks
  // the second image's bins for a fixed bin of the first.
  for (size_t b = 0; b < nb; b++) {
    h1 += plogp(_mhist1[b] / total);
    h2 += plogp(_mhist2[b] / total);
    for (size_t b2 = 0; b2 < nb; b2++) h12 += plogp(_jhist[b2 * nb + b] / total);
  }
  return h1 + h2 - h12;
}

// Bin centres at min + (b + 0.5)(max - min)/nbins. At or below the first centre
// everything goes to bin 0, at or above the last to bin nbins-1; in between the value
// is shared between bin b and b+1 with the fraction *rem going to b+1. A NaN value
// gives bin 0 and a NaN fraction, which makes the histograms NaN without reaching
// past their ends.
unsigned int MutualInfoHelper::val_to_floor_indx(float val, float min, float max, unsigned int nbins, float* rem) const
{
  // Here min and max are the outer edges of the range. With 4 bins from 0 to 8 the centres are 1,
  // 3, 5 and 7; a value of 4 gives u=2, t=1.5, so bin 1 with a fraction of 0.5, shared evenly
  // between bins 1 and 2. When max equals min, a value equal to both gives 0/0 and takes the NaN
  // route below.
  const float u = (val - min) * static_cast<float>(nbins) / (max - min);
  if (u != u) { *rem = u; return 0; }
  if (u <= 0.5f) { *rem = 0.0f; return 0; }
  // Returning a zero fraction at the top is what keeps add_binned from touching bin nbins. For
  // values in between, b is at most nbins - 2, so b + 1 still exists.
  if (u >= static_cast<float>(nbins) - 0.5f) { *rem = 0.0f; return nbins - 1; }
  const float t = u - 0.5f;
  const float b = std::floor(t);
  *rem = t - b;
  return static_cast<unsigned int>(b);
}

// Here min and max are the centres of the first and last bin. Clamping before the
// rounding gives the same bin as clamping after it and keeps the conversion defined.
unsigned int MutualInfoHelper::val_to_indx(float val, float min, float max, unsigned int nbins) const
{
  // With 4 bins from 0 to 8 the centres are 0, 2.67, 5.33 and 8, unlike those of val_to_floor_indx
  // for the same limits. A value of 4 gives t=1.5 and is rounded up to bin 2.
  const float t = (val - min) * static_cast<float>(nbins - 1) / (max - min);
  if (!(t >= 0.0f)) return 0;  // negative or NaN
  if (t > static_cast<float>(nbins - 1)) return nbins - 1;
  return static_cast<unsigned int>(static_cast<int32_t>(static_cast<double>(t) + 0.5));
}

// Bins the second value on the spot and passes both on; used where only the first image's bin is
// known beforehand.
inline void MutualInfoHelper::add_soft(float w, unsigned int b1, float r1, float v2, float min2, float max2,
                                       double& total) const
{
  float r2;
  const unsigned int b2 = val_to_floor_indx(v2, min2, max2, _nbins, &r2);
  add_binned(w, b1, r1, b2, r2, total);
}

// Spreads one voxel's weight over up to two bins of each marginal and up to four of the joint
// table. With w=1, r1=0.25 and r2=0.5 the joint entries receive 0.375, 0.125, 0.375 and 0.125,
// which add up to the weight that goes into the total.
__attribute__((always_inline)) inline void MutualInfoHelper::add_binned(float w, unsigned int b1, float r1,
                                                                        unsigned int b2, float r2,
                                                                        double& total) const
{
  const unsigned int nb = _nbins;
  double* const h1 = _mhist1;
  double* const h2 = _mhist2;
  const double wd = static_cast<double>(w);
  const double omr1 = 1.0 - static_cast<double>(r1);
  const double omr2 = 1.0 - static_cast<double>(r2);
  // "r > 0" is "r != 0" for every fraction in [0, 1) and false for NaN.
  const bool s1 = r1 > 0.0f, s2 = r2 > 0.0f;
  // Stepping by 1 from here moves to the next bin of the first image, stepping by nb to the next
  // bin of the second.
  double* const j0 = _jhist + static_cast<size_t>(b2) * nb + b1;
  // A NaN fraction makes this product NaN while the tests on s1 and s2 keep the neighbouring bins
  // untouched, so the NaN lands in a valid entry and reaches the result.
  h1[b1] += wd * omr1;
  // The product w * r1 is formed in float and only then widened, whereas the share of the lower
  // bin is computed in double. Changing either precision changes the last digits of the
  // histograms.
  if (s1) h1[b1 + 1] += w * r1;
  h2[b2] += wd * omr2;
  if (s2) h2[b2 + 1] += w * r2;
  j0[0] += wd * omr1 * omr2;
  if (s1) j0[1] += static_cast<double>(w * r1) * omr2;
  if (s2) j0[nb] += wd * omr1 * static_cast<double>(r2);
  if (s1 && s2) j0[nb + 1] += w * r1 * r2;
  total += wd;
}

double MutualInfoHelper::SoftMI(const PELVAR::volume<float>& ima1, const PELVAR::volume<float>& ima2,
                                const PELVAR::volume<float>& mask) const try
{
  zero_histograms();
  // Without set limits the range is taken from each whole image, the mask playing no part, so
  // voxels outside the mask still influence the bin widths.
  const float min1 = _lset ? _min1 : ima1.min(), max1 = _lset ? _max1 : ima1.max();
  const float min2 = _lset ? _min2 : ima2.min(), max2 = _lset ? _max2 : ima2.max();
  const unsigned int nb = _nbins;
  double total = 0.0;
  visit_voxels(ima1, ima2, mask, [&](float w, float v1, float v2) {
    // Weightless voxels are skipped and not added with weight 0, because a NaN intensity outside
    // the mask would otherwise spoil the sums: 0 times NaN is NaN.
    if (w == 0.0f) return;
    float r1;
    const unsigned int b1 = val_to_floor_indx(v1, min1, max1, nb, &r1);
    add_soft(w, b1, r1, v2, min2, max2, total);
  });
  return entropies(total);
} DRAVEL_CATCH("double DRAVEL::MutualInfoHelper::SoftMI(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &) const")

MutualInfoHelper::SoftBins MutualInfoHelper::SoftBinsOfFirst(const PELVAR::volume<float>& ima1) const try
{
  // The bins are meant to be reused against many second images, so they must rest on fixed limits
  // and not on the range of one image.
  if (!_lset) throw DravelException("MutualInfoHelper::SoftBinsOfFirst: the limits must be set");
  SoftBins sb;
  sb.nx = ima1.xsize();
  sb.ny = ima1.ysize();
  sb.nz = ima1.zsize();
  const int64_t n = sb.nx * sb.ny * sb.nz;
  sb.bin.resize(static_cast<size_t>(n));
  sb.rem.resize(static_cast<size_t>(n));
  const float* p = ima1.fbegin();
  // Bins the whole image whatever the mask, so the same result can be used with different masks.
  // It depends on _nbins, _min1 and _max1, and must be made anew if those change; SoftBins itself
  // records only the image size next to the bins.
  for (int64_t i = 0; i < n; i++) sb.bin[static_cast<size_t>(i)] = val_to_floor_indx(p[i], _min1, _max1, _nbins, &sb.rem[static_cast<size_t>(i)]);
  return sb;
} DRAVEL_CATCH("DRAVEL::MutualInfoHelper::SoftBins DRAVEL::MutualInfoHelper::SoftBinsOfFirst(const PELVAR::volume<float> &) const")

double MutualInfoHelper::SoftMI(const SoftBins& bins1, const PELVAR::volume<float>& ima2,
                                const PELVAR::volume<float>& mask) const try
{
  auto fits = [&bins1](const PELVAR::volume<float>& v) {
    return v.xsize() == bins1.nx && v.ysize() == bins1.ny && v.zsize() == bins1.nz;
  };
  // This overload reads the voxel arrays directly by plane, so unlike the one taking two images it
  // cannot fall back on extrapolation when the sizes differ.
  if (!_lset || !fits(ima2) || !fits(mask))
    throw DravelException("MutualInfoHelper::SoftMI: images and mask must have the sizes of the binned image");
  const int64_t nxy = bins1.nx * bins1.ny;
  // Planes are handed out as pointers into the images, nothing is copied.
  return SoftMIByPlanes(bins1, [&](int64_t k, const float** v2, const float** w) {
    *v2 = ima2.fbegin() + k * nxy;
    *w = mask.fbegin() + k * nxy;
  });
} DRAVEL_CATCH("double DRAVEL::MutualInfoHelper::SoftMI(const DRAVEL::MutualInfoHelper::SoftBins &, const PELVAR::volume<float> &, const PELVAR::volume<float> &) const")

double MutualInfoHelper::SoftMIByPlanes(const SoftBins& bins1,
                                        const std::function<void(int64_t, const float**, const float**)>& plane) const try
{
  // Lets the caller deliver the second image and the weights one plane at a time, so neither has
  // to exist as a whole volume. The planes are requested in ascending order.
  if (!_lset) throw DravelException("MutualInfoHelper::SoftMIByPlanes: the limits must be set");
  double total;
  SoftMIStart(total);
  const int64_t nxy = bins1.nx * bins1.ny;
  if (nxy * bins1.nz == 0) return entropies(0.0);
  for (int64_t k = 0; k < bins1.nz; k++) {
    const float* p2 = nullptr;
    const float* pm = nullptr;
    // The callback must set both pointers to nx * ny values each. They are read before the next
    // request, so the caller may reuse one buffer for successive planes.
    plane(k, &p2, &pm);
    SoftMIAddPlane(bins1, k, p2, pm, total);
  }
  return entropies(total);
} DRAVEL_CATCH("double DRAVEL::MutualInfoHelper::SoftMIByPlanes(const DRAVEL::MutualInfoHelper::SoftBins &, const std::function<void (int64_t, const float **, const float **)> &) const")

void MutualInfoHelper::SoftMIStart(double& total) const try
{
  // Starts an accumulation that SoftMIAddPlane continues. Another computation on the same object
  // in between would clear or mix the histograms.
  if (!_lset) throw DravelException("MutualInfoHelper::SoftMIStart: the limits must be set");
  zero_histograms();
  total = 0.0;
} DRAVEL_CATCH("void DRAVEL::MutualInfoHelper::SoftMIStart(double &) const")

namespace {

// Eight lanes of val_to_floor_indx: the same subtraction, product and quotient, then the
// same cases in the same order of precedence (NaN, at or below the first centre, at or
// above the last, in between), each lane picking what one value would give.
__attribute__((target("avx2"))) void floor_indx8(const float* v, float min, float max, unsigned int nbins,
                                                 unsigned int* bin, float* rem)
{
  // Only this function is compiled for AVX2, so it may be called only after the processor has been
  // found to support it. It reads and writes exactly 8 elements; the unaligned loads and stores
  // put no demand on the addresses.
  const __m256 nb = _mm256_set1_ps(static_cast<float>(nbins));
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 top = _mm256_set1_ps(static_cast<float>(nbins) - 0.5f);
  const __m256 u = _mm256_div_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(v), _mm256_set1_ps(min)), nb),
                                 _mm256_set1_ps(max - min));
  // The NaN mask uses an unordered comparison, the other two ordered ones, which are false for
  // NaN. A lane is therefore never both NaN and low or high, and the later blends cannot overrule
  // each other.
  const __m256 nan = _mm256_cmp_ps(u, u, _CMP_UNORD_Q);
  const __m256 low = _mm256_cmp_ps(u, half, _CMP_LE_OQ);
  const __m256 high = _mm256_cmp_ps(u, top, _CMP_GE_OQ);
  const __m256 t = _mm256_sub_ps(u, half);
  const __m256 b = _mm256_floor_ps(t);
  // In between, b lies in [0, nbins - 1): its conversion is exact. The other lanes
  // convert 0 instead, which is their bin unless above the last centre.
  __m256i bi = _mm256_cvttps_epi32(_mm256_andnot_ps(_mm256_or_ps(_mm256_or_ps(nan, low), high), b));
  __m256 r = _mm256_sub_ps(t, b);
  // Lanes above the last centre were converted as 0 and get the last bin here.
  bi = _mm256_blendv_epi8(bi, _mm256_set1_epi32(static_cast<int>(nbins - 1)),
                          _mm256_castps_si256(high));
  // Low and high lanes get a zero fraction; NaN lanes then get u itself, so that the NaN is
  // carried on just as in the scalar version.
  r = _mm256_andnot_ps(_mm256_or_ps(low, high), r);
  r = _mm256_blendv_ps(r, u, nan);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(bin), bi);
  _mm256_storeu_ps(rem, r);
}

// Determined once when the program is loaded, so the row loop tests a plain flag and not the
// processor.
const bool mi_has_avx2 = __builtin_cpu_supports("avx2");

} // namespace

void MutualInfoHelper::floor_indx_row(const float* v, int64_t n, float min, float max, unsigned int* bin,
                                      float* rem) const
{
  // Both loops share i: the lanes take as many full groups of 8 as fit, the scalar version
  // finishes the rest. A row of 44 values is done as 5 groups and 4 single values; without AVX2
  // all go the scalar way.
  int64_t i = 0;
  if (mi_has_avx2)
    for (; i + 8 <= n; i += 8) floor_indx8(v + i, min, max, _nbins, bin + i, rem + i);
  for (; i < n; i++) bin[i] = val_to_floor_indx(v[i], min, max, _nbins, &rem[i]);
}

// The second image's bins are made a block of voxels at a time in lanes, then the voxels
// are added one by one in voxel order, as add_soft would add them; the running total
// stays in a register across the plane.
void MutualInfoHelper::SoftMIAddPlane(const SoftBins& bins1, int64_t k, const float* v2, const float* w,
                                      double& total) const
{
  // Plane k starts nx * ny * k values into the stored bins, while v2 and w already point to the
  // start of their plane.
  const int64_t nxy = bins1.nx * bins1.ny;
  const unsigned int* b1 = bins1.bin.data() + k * nxy;
  const float* r1 = bins1.rem.data() + k * nxy;
  // A multiple of 8, so a full block leaves no remainder for the scalar loop. A plane of 300
  // voxels is handled as blocks of 128, 128 and 44.
  const int64_t block = 128;
  unsigned int b2[block];
  float r2[block];
  double t = total;
  for (int64_t i0 = 0; i0 < nxy; i0 += block) {
    const int64_t n = std::min(block, nxy - i0);
    floor_indx_row(v2 + i0, n, _min2, _max2, b2, r2);
    for (int64_t q = 0; q < n; q++) {
      const int64_t i = i0 + q;
      // The bins of weightless voxels have been computed along with the block but are not used.
      // Skipping them here matches SoftMI on two images, including for NaN intensities outside the
      // mask.
      if (w[i] == 0.0f) continue;
      add_binned(w[i], b1[i], r1[i], b2[q], r2[q], t);
    }
  }
  total = t;
}

double MutualInfoHelper::MI(const PELVAR::volume<float>& ima1, const PELVAR::volume<float>& ima2,
                            const PELVAR::volume<float>& mask) const try
{
  // Hard-binned counterpart of SoftMI: each voxel falls into one bin per image and counts as 1.
  // The mask only selects, so a weight of 0.5 counts the same as a weight of 1.
  zero_histograms();
  const float min1 = _lset ? _min1 : ima1.min(), max1 = _lset ? _max1 : ima1.max();
  const float min2 = _lset ? _min2 : ima2.min(), max2 = _lset ? _max2 : ima2.max();
  const unsigned int nb = _nbins;
  uint32_t count = 0;
  bool nan_seen = false;
  visit_voxels(ima1, ima2, mask, [&](float w, float v1, float v2) {
    if (w == 0.0f) return;
    // Checked on the intensities themselves, since val_to_indx puts a NaN into bin 0 where it
    // would look like an ordinary dark voxel.
    if (v1 != v1 || v2 != v2) nan_seen = true;
    const unsigned int b1 = val_to_indx(v1, min1, max1, nb);
    const unsigned int b2 = val_to_indx(v2, min2, max2, nb);
    _mhist1[b1] += 1.0;
    _mhist2[b2] += 1.0;
    _jhist[static_cast<size_t>(b2) * nb + b1] += 1.0;
    count++;
  });
  // Hard bins cannot carry a NaN, so an unbinnable intensity is reported as such.
  if (nan_seen) return std::numeric_limits<double>::quiet_NaN();
  return entropies(static_cast<double>(count));
} DRAVEL_CATCH("double DRAVEL::MutualInfoHelper::MI(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &) const")
// ---- end of MutualInfoHelper -------------------------------------------------------

// ---- JsonReader -------------------------------------------------------------------

JsonReader::~JsonReader() { delete _content; }

// Fills _content or throws. An unopenable file gets its own message; other read failures pass on
// the reader's text.
void JsonReader::common_read() try
{
  std::string text;
  try {
    text = Utilities::read_text_input(_fname);
  } catch (const Utilities::TextInputError& e) {
    if (e.kind == Utilities::TextInputError::CannotOpen)
      throw DravelException("JsonReader::common_read(): cannot open file " + _fname);
    throw DravelException(std::string("JsonReader::common_read(): ") + e.what());
  }
  // The document is owned through a raw pointer that the destructor deletes. After a failure it is
  // reset to null so that no dangling pointer stays behind.
  _content = new nlohmann::json();
  try {
    *_content = nlohmann::json::parse(text, nullptr, true, false);
  } catch (const std::exception& e) {
    // A failed construction runs no destructor, so the document is released here.
    delete _content;
    _content = nullptr;
    throw DravelException(std::string("JsonReader::common_read(): exception thrown with e.what() = ") + e.what() +
                          " in file " + _fname);
  }
} DRAVEL_CATCH("void DRAVEL::JsonReader::common_read()")

NEWMAT::Matrix JsonReader::SliceOrdering() const try
{
  // Sorts the slices by acquisition time and returns one row per distinct time, in ascending order
  // of time. Times 0, 1, 0, 1 give the rows (0, 2) and (1, 3). The entries are zero-based slice
  // indices although the matrix itself is addressed from 1.
  if (!_content->contains("SliceTiming")) {
    throw DravelException("JsonReader::SliceOrdering: Failed to find object \"SliceTiming\" in file " + _fname);
  }
  const std::vector<double> times = (*_content)["SliceTiming"].get<std::vector<double>>();
  if (times.empty()) throw DravelException("JsonReader::SliceOrdering: Empty \"SliceTiming\" in file " + _fname);
  for (double t : times) {
    // JSON has no NaN, but a number beyond the range of double is read as infinite.
    if (!std::isfinite(t)) throw DravelException("JsonReader::SliceOrdering: Non-finite \"SliceTiming\" value in file " + _fname);
  }
  std::vector<std::pair<unsigned int, double>> pairs(times.size());
  for (size_t i = 0; i < times.size(); i++) pairs[i] = std::make_pair(static_cast<unsigned int>(i), times[i]);
  // Equal times are ordered by slice index. std::sort does not keep the order of equal elements,
  // so without the second criterion the columns of a row could come out in any order.
  std::sort(pairs.begin(), pairs.end(), [](const std::pair<unsigned int, double>& a, const std::pair<unsigned int, double>& b) {
    return a.second < b.second || (a.second == b.second && a.first < b.first);
  });
  unsigned int mb = 1;
  // The number of slices sharing the earliest time is taken as the multiband factor. Times must be
  // exactly equal to count as shared; two that differ in the last digit are two groups.
  for (size_t i = 1; i < pairs.size() && !(pairs[i].second > pairs[i - 1].second); i++) mb++;
  size_t run = 1;
  // Runs one step past the end so that the last group is closed and compared like the others.
  // Having every run of length mb is also what makes the division into nrows below come out even.
  for (size_t i = 1; i <= pairs.size(); i++) {
    if (i == pairs.size() || pairs[i].second != pairs[i - 1].second) {
      if (run != mb) throw DravelException("JsonReader::SliceOrdering: Inconsistent MB groups in file " + _fname);
      run = 1;
    } else run++;
  }
  // The factor is optional and serves purely as a cross-check: the matrix is built from the times
  // in either case.
  if (_content->contains("MultibandAccelerationFactor")) {
    // Only a whole number within int is a factor: the JSON library would read true
    // as 1 and cut 4294967298 down to 2.
    const nlohmann::json& f = (*_content)["MultibandAccelerationFactor"];
    const double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    bool whole = false;
    // Unsigned numbers are tested first because the library also reports them as integers. Read as
    // int64_t, a value of 2^64 - 1 would turn into -1 and pass the range test. A float such as 2.0
    // is accepted since its fraction is zero.
    if (f.is_number_unsigned()) whole = f.get<uint64_t>() <= static_cast<uint64_t>(hi);
    else if (f.is_number_integer()) whole = f.get<int64_t>() >= static_cast<int64_t>(lo) && f.get<int64_t>() <= static_cast<int64_t>(hi);
    else if (f.is_number_float()) whole = f.get<double>() >= lo && f.get<double>() <= hi && std::trunc(f.get<double>()) == f.get<double>();
    if (!whole)
      throw DravelException("JsonReader::SliceOrdering: \"MultibandAccelerationFactor\" is not an integer in file " + _fname);
    const int mbf = f.get<int>();
    if (mbf != static_cast<int>(mb)) {
      throw DravelException("JsonReader::SliceOrdering: Mismatch between \"SliceTiming\" and \"MultibandAccelerationFactor\" in file " + _fname);
    }
  }
  const int nrows = static_cast<int>(pairs.size() / mb);
  NEWMAT::Matrix rval(nrows, static_cast<int>(mb));
  for (int r = 1; r <= nrows; r++) {
    for (int c = 1; c <= static_cast<int>(mb); c++) {
      // Row r starts at sorted position (r - 1) * mb; with mb=2, row 2 takes positions 2 and 3.
      rval(r, c) = static_cast<double>(pairs[static_cast<size_t>((r - 1) * static_cast<int>(mb) + (c - 1))].first);
    }
  }
  return rval;
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::JsonReader::SliceOrdering() const")

NEWMAT::ColumnVector JsonReader::PEVector() const try
{
  NEWMAT::ColumnVector pevec(3);
  // NEWMAT does not clear a new vector, and only one element is set below.
  pevec = 0.0;
  if (!_content->contains("PhaseEncodingDirection")) {
    throw DravelException("JsonReader::PEVector: Failed to find object \"PhaseEncodingDirection\" in file " + _fname);
  }
  const std::string ped = (*_content)["PhaseEncodingDirection"].get<std::string>();
  // The letter picks the axis and a trailing minus the sign, so "j-" gives (0, -1, 0). Only the
  // first two axes are known; "k" ends in the error branch.
  if (ped == "i") pevec(1) = 1.0;
  else if (ped == "i-") pevec(1) = -1.0;
  else if (ped == "j") pevec(2) = 1.0;
  else if (ped == "j-") pevec(2) = -1.0;
  else throw DravelException("JsonReader::PEVector: Failed to decode \"PhaseEncodingDirection\" in file " + _fname);
  return pevec;
} DRAVEL_CATCH("NEWMAT::ColumnVector DRAVEL::JsonReader::PEVector() const")

double JsonReader::TotalReadoutTime() const try
{
  // Looking for the key first gives a message naming the file. A value of another type, such as a
  // string, makes the conversion throw instead, which the closing catch wraps.
  if (!_content->contains("TotalReadoutTime")) {
    throw DravelException("JsonReader::TotalReadoutTime: Failed to find object \"TotalReadoutTime\" in file " + _fname);
  }
  return (*_content)["TotalReadoutTime"].get<double>();
} DRAVEL_CATCH("double DRAVEL::JsonReader::TotalReadoutTime() const")

double JsonReader::EchoTime() const try
{
  if (!_content->contains("EchoTime")) {
    throw DravelException("JsonReader::EchoTime: Failed to find object \"EchoTime\" in file " + _fname);
  }
  // The number is handed on as it stands in the file, without any change of unit.
  return (*_content)["EchoTime"].get<double>();
} DRAVEL_CATCH("double DRAVEL::JsonReader::EchoTime() const")

double JsonReader::RepetitionTime() const try
{
  if (!_content->contains("RepetitionTime")) {
    throw DravelException("JsonReader::RepetitionTime: Failed to find object \"RepetitionTime\" in file " + _fname);
  }
  // Read on request from the parsed document, so a file lacking this key can still be used for the
  // other values.
  return (*_content)["RepetitionTime"].get<double>();
} DRAVEL_CATCH("double DRAVEL::JsonReader::RepetitionTime() const")

// ---- outlier statistics ---------------------------------------------------------------

namespace {

// Writes a text file through a temporary name beside it, renamed onto fname when
// complete; false (and no file under fname, no temporary left) when anything fails.
bool write_text_file(const std::string& fname, const std::function<void(std::ostream&)>& body)
{
  try {
    Utilities::WriteTextFileAtomically(fname, body);
    return true;
  } catch (const std::exception&) {
    // The reason for the failure is dropped here; the callers raise their own error with the file
    // name.
    return false;
  }
}

} // namespace

// Collects, slice by slice, the mean difference, the mean squared difference and the number of
// voxels inside the mask.
DiffStats::DiffStats(const PELVAR::volume<float>& diff, const PELVAR::volume<float>& mask) try
  : _md(static_cast<size_t>(diff.zsize()), 0.0), _msd(static_cast<size_t>(diff.zsize()), 0.0),
    _n(static_cast<size_t>(mask.zsize()), 0)
{
  // The walk reads the mask at every voxel of the difference image.
  if (diff.xsize() != mask.xsize() || diff.ysize() != mask.ysize() || diff.zsize() != mask.zsize()) {
    throw DravelException("DiffStats::DiffStats: Mismatched difference image and mask");
  }
  const float* d = diff.fbegin();
  const float* m = mask.fbegin();
  // Voxels per plane. A slice is one unbroken stretch of the array, so slice k covers the range
  // from k * nsl up to (k + 1) * nsl.
  const int64_t nsl = diff.xsize() * diff.ysize();
  for (int64_t k = 0; k < diff.zsize(); k++) {
    const size_t z = static_cast<size_t>(k);
    for (int64_t v = k * nsl; v < (k + 1) * nsl; v++) {
      if (m[v] != 0.0f) {
        const float dv = d[v];
        _md[z] += static_cast<double>(dv);
        // The square is formed in float and summed in double, so its rounding is that of a float.
        _msd[z] += static_cast<double>(dv * dv);
        _n[z] += 1;
      }
    }
    // A slice without mask voxels keeps zeros for both means. Those zeros are no measurement, and
    // only the voxel count tells them apart from a true mean of 0.
    if (_n[z] > 0) {
      _md[z] /= static_cast<double>(_n[z]);
      _msd[z] /= static_cast<double>(_n[z]);
    }
  }
} DRAVEL_CATCH("DRAVEL::DiffStats::DiffStats(const PELVAR::volume<float> &, const PELVAR::volume<float> &)")

double DiffStats::MeanDifference(int sl) const try
{
  // Throws for a bad index; the returned true carries no further information and is ignored.
  index_ok(sl);
  return _md[static_cast<size_t>(sl)];
} DRAVEL_CATCH("double DRAVEL::DiffStats::MeanDifference(int) const")

double DiffStats::MeanSqrDiff(int sl) const try
{
  index_ok(sl);
  return _msd[static_cast<size_t>(sl)];
} DRAVEL_CATCH("double DRAVEL::DiffStats::MeanSqrDiff(int) const")

unsigned int DiffStats::NVox(int sl) const try
{
  index_ok(sl);
  return _n[static_cast<size_t>(sl)];
} DRAVEL_CATCH("unsigned int DRAVEL::DiffStats::NVox(int) const")

NEWMAT::RowVector DiffStats::MeanDifferenceVector() const try { return get_vector(_md); }
DRAVEL_CATCH("NEWMAT::RowVector DRAVEL::DiffStats::MeanDifferenceVector() const")

NEWMAT::RowVector DiffStats::MeanSqrDiffVector() const try { return get_vector(_msd); }
DRAVEL_CATCH("NEWMAT::RowVector DRAVEL::DiffStats::MeanSqrDiffVector() const")

NEWMAT::RowVector DiffStats::NVoxVector() const try { return get_vector(_n); }
DRAVEL_CATCH("NEWMAT::RowVector DRAVEL::DiffStats::NVoxVector() const")

bool DiffStats::index_ok(int sl) const try
{
  // The negative case is tested before the cast, which would turn -1 into a huge unsigned number.
  if (sl < 0 || static_cast<unsigned int>(sl) >= NSlice()) throw DravelException("DiffStats::index_ok: Index out of range");
  return true;
} DRAVEL_CATCH("bool DRAVEL::DiffStats::index_ok(int) const")

template <class T> NEWMAT::RowVector DiffStats::get_vector(const std::vector<T>& vec) const
{
  // Shared by the means and the counts. Vector element i becomes column i + 1.
  NEWMAT::RowVector ov(static_cast<int>(vec.size()));
  for (size_t i = 0; i < vec.size(); i++) ov(static_cast<int>(i) + 1) = static_cast<double>(vec[i]);
  return ov;
}

DiffStats& DiffStatsVector::operator[](unsigned int i) try
{
  // Checked before the access because indexing the underlying storage is not a checked operation
  // here.
  throw_if_oor(i);
  return _ds[i];
} DRAVEL_CATCH("DRAVEL::DiffStats &DRAVEL::DiffStatsVector::operator[](unsigned int)")

const DiffStats& DiffStatsVector::operator[](unsigned int i) const try
{
  throw_if_oor(i);
  return _ds[i];
} DRAVEL_CATCH("const DRAVEL::DiffStats &DRAVEL::DiffStatsVector::operator[](unsigned int) const")

double DiffStatsVector::MeanDiff(unsigned int scan, unsigned int sl) const try
{
  throw_if_oor(scan);
  // The scan is checked here and the slice by the DiffStats object, so each index is tested where
  // its range is known.
  return _ds[scan].MeanDifference(static_cast<int>(sl));
} DRAVEL_CATCH("double DRAVEL::DiffStatsVector::MeanDiff(unsigned int, unsigned int) const")

double DiffStatsVector::MeanSqrDiff(unsigned int scan, unsigned int sl) const try
{
  throw_if_oor(scan);
  return _ds[scan].MeanSqrDiff(static_cast<int>(sl));
} DRAVEL_CATCH("double DRAVEL::DiffStatsVector::MeanSqrDiff(unsigned int, unsigned int) const")

unsigned int DiffStatsVector::NVox(unsigned int scan, unsigned int sl) const try
{
  throw_if_oor(scan);
  return _ds[scan].NVox(static_cast<int>(sl));
} DRAVEL_CATCH("unsigned int DRAVEL::DiffStatsVector::NVox(unsigned int, unsigned int) const")

void DiffStatsVector::Write(const std::string& bfname) const try
{
  // Pairs each file name suffix with the member function producing its rows, so the loop handles
  // the three files alike. A file holds one row vector per scan, with a column for each slice.
  const std::pair<const char*, NEWMAT::RowVector (DiffStats::*)() const> files[3] = {
    {".MeanDifference", &DiffStats::MeanDifferenceVector},
    {".MeanSquaredDifference", &DiffStats::MeanSqrDiffVector},
    {".NoOfVoxels", &DiffStats::NVoxVector}};
  for (const auto& f : files) {
    const std::string fname = bfname + f.first;
    const bool ok = write_text_file(fname, [&](std::ostream& os) {
      for (const DiffStats& ds : _ds) os << (ds.*(f.second))() << "\n";
    });
    // The files are written one after another, so those completed before the failing one remain in
    // place.
    if (!ok) throw DravelException("DiffStatsVector::Write: Error when writing file " + fname);
  }
} DRAVEL_CATCH("void DRAVEL::DiffStatsVector::Write(const std::string &) const")

void DiffStatsVector::throw_if_oor(unsigned int i) const try
{
  if (i >= _n) throw DravelException("DiffStatsVector::throw_if_oor: Index out of range");
} DRAVEL_CATCH("void DRAVEL::DiffStatsVector::throw_if_oor(unsigned int) const")

ReplacementManager::ReplacementManager(unsigned int nscan, unsigned int nsl, const OutlierDefinition& old,
                                       unsigned int etc, OLType olt, const MultiBandGroups& mbg) try
  : _old(old), _etc(etc), _olt(olt), _mbg(mbg), _shi(1, std::vector<unsigned int>(nscan)), _bvs(1, -999.0)
{
  // Without shell information all scans form one shell, listed in their own order, so each is
  // compared with all the others.
  for (unsigned int s = 0; s < nscan; s++) _shi[0][s] = s;
  init(nsl);
} DRAVEL_CATCH("DRAVEL::ReplacementManager::ReplacementManager(unsigned int, unsigned int, const DRAVEL::OutlierDefinition &, unsigned int, DRAVEL::OLType, const DRAVEL::MultiBandGroups &)")

ReplacementManager::ReplacementManager(const std::vector<std::vector<unsigned int>>& shi, const std::vector<double>& bvs,
                                       unsigned int nsl, const OutlierDefinition& old, unsigned int etc, OLType olt,
                                       const MultiBandGroups& mbg) try
  : _old(old), _etc(etc), _olt(olt), _mbg(mbg), _shi(shi), _bvs(bvs)
{
  // The tables are built from the copied members, so the caller's shells and groups may change
  // afterwards without effect.
  init(nsl);
} DRAVEL_CATCH("DRAVEL::ReplacementManager::ReplacementManager(const std::vector<std::vector<unsigned int>> &, const std::vector<double> &, unsigned int, const DRAVEL::OutlierDefinition &, unsigned int, DRAVEL::OLType, const DRAVEL::MultiBandGroups &)")

void ReplacementManager::init(unsigned int nsl) try
{
  if (_etc != 1 && _etc != 2) throw DravelException("ReplacementManager::ReplacementManager: etc must be 1 or 2");
  // Every table is indexed by these: a scan missing from the shells, or a slice outside
  // the groups, would be read or written out of range.
  unsigned int nscan = 0;
  // The number of scans is not passed in but is the sum of the shell sizes. With each index below
  // that sum and none repeated, the shells must cover the scans completely: {0,2}, {1} is valid,
  // {0,3}, {1} is not.
  for (const auto& sh : _shi) nscan += static_cast<unsigned int>(sh.size());
  std::vector<bool> seen(nscan, false);
  for (const auto& sh : _shi) {
    for (unsigned int s : sh) {
      if (s >= nscan || seen[s]) throw DravelException("ReplacementManager::ReplacementManager: Shells must hold every scan once");
      seen[s] = true;
    }
  }
  // An empty list of b-values is allowed; WriteDebugInfo then reports them as unknown.
  if (!_bvs.empty() && _bvs.size() != _shi.size()) {
    throw DravelException("ReplacementManager::ReplacementManager: Mismatched shells and b-values");
  }
  // The group tables are translated to slices and back, which works only if the groups cover
  // exactly the slices of the images.
  if (_mbg.NSlices() != nsl) throw DravelException("ReplacementManager::ReplacementManager: Mismatched slice groups");
  // The tables are indexed by slice or group first and by scan second, the reverse of the
  // accessors of DiffStatsVector.
  _sws = StatsInfo(nsl, nscan);
  _gws = StatsInfo(_mbg.NGroups(), nscan);
  _swo = OutlierInfo(nsl, nscan);
  _gwo = OutlierInfo(_mbg.NGroups(), nscan);
} DRAVEL_CATCH("void DRAVEL::ReplacementManager::init(unsigned int)")

void ReplacementManager::Update(const DiffStatsVector& dsv) try
{
  // Turns the statistics of one pass into deviations from the shell's mean, in standard
  // deviations, and flags the cells beyond the limit. The stages are raw slice values, group
  // values, shell summaries, deviations and finally the rule chosen by _olt.
  if (dsv.NSlice() != NSlice() || dsv.NScan() != NScan()) {
    throw DravelException("ReplacementManager::Update: Mismatched DiffStatsVector object");
  }
  const unsigned int nsl = NSlice(), nscan = NScan(), ngrp = NGroup();
  const unsigned int V = _old.MinVoxels();
  const double N = _old.NStdDev();
  // Everything is computed into copies and committed at the end, so a failure leaves
  // the manager as it was.
  StatsInfo sws(nsl, nscan), gws(ngrp, nscan);
  for (unsigned int s = 0; s < nscan; s++) {
    for (unsigned int sl = 0; sl < nsl; sl++) {
      sws._nvox[sl][s] = dsv.NVox(s, sl);
      sws._mdiff[sl][s] = dsv.MeanDiff(s, sl);
      sws._msqrd[sl][s] = dsv.MeanSqrDiff(s, sl);
    }
  }
  // Group means are voxel-weighted means of their slices' means.
  for (unsigned int s = 0; s < nscan; s++) {
    for (unsigned int g = 0; g < ngrp; g++) {
      unsigned int n = 0;
      double d = 0.0, q = 0.0;
      for (unsigned int sl : _mbg.SlicesInGroup(g)) {
        const unsigned int ns = sws._nvox[sl][s];
        n += ns;
        d += static_cast<double>(ns) * sws._mdiff[sl][s];
        q += static_cast<double>(ns) * sws._msqrd[sl][s];
      }
      gws._nvox[g][s] = n;
      // A slice of 100 voxels with mean 2 and one of 300 with mean 6 give 2000 / 400 = 5. A group
      // without voxels gives 0/0; as long as V is at least 1 its count keeps it out of the
      // summaries and the flags.
      gws._mdiff[g][s] = d / static_cast<double>(n);
      gws._msqrd[g][s] = q / static_cast<double>(n);
    }
  }
  // Cells flagged by the previous call are left out of the means and spreads, so that an outlier
  // does not widen the very yardstick it is measured by. The result therefore depends on the calls
  // made before. A flagged cell is still measured below and loses its flag if it no longer
  // deviates.
  const std::vector<SummaryStats> sss = mean_and_std(sws, _shi, V, _etc, _swo._ovv);
  const std::vector<SummaryStats> gss = mean_and_std(gws, _shi, V, _etc, _gwo._ovv);
  // Starting from the previous results matters for group cells with fewer than V voxels, and for
  // slice cells in the slice-wise mode: they are skipped and keep their earlier deviations and
  // flags.
  OutlierInfo swo = _swo, gwo = _gwo;

  for (unsigned int sh = 0; sh < _shi.size(); sh++) {
    for (unsigned int s : _shi[sh]) {
      for (unsigned int g = 0; g < ngrp; g++) {
        if (gws._nvox[g][s] < V) continue;
        const double f = scale(gws._nvox[g][s]);
        // Negative values mean a difference below the shell's mean. With a mean of 8, a scaled
        // spread of 1 and N=4, a group mean of 3 gives -5 and is flagged, while 13 gives +5 and
        // counts only if positive outliers are considered.
        gwo._nsv[g][s] = (gws._mdiff[g][s] - gss[sh]._diff_mean) / (f * gss[sh]._diff_std);
        gwo._nsq[g][s] = (gws._msqrd[g][s] - gss[sh]._sqr_mean) / (f * gss[sh]._sqr_std);
        gwo._ovv[g][s] = is_outlier(gwo._nsv[g][s], gwo._nsq[g][s], N);
      }
    }
  }
  // A slice's own deviations against its shell.
  auto slice_dev = [&](unsigned int sh, unsigned int s, unsigned int sl, double& nsv, double& nsq) {
    // Uses the slice-wise summaries and the slice's own voxel count, in contrast to the group
    // deviations above. The callers exclude slices below V before calling.
    const double f = scale(sws._nvox[sl][s]);
    nsv = (sws._mdiff[sl][s] - sss[sh]._diff_mean) / (f * sss[sh]._diff_std);
    nsq = (sws._msqrd[sl][s] - sss[sh]._sqr_mean) / (f * sss[sh]._sqr_std);
  };
  auto copy_groups = [&]() {
    for (unsigned int g = 0; g < ngrp; g++) {
      for (unsigned int s = 0; s < nscan; s++) {
        for (unsigned int sl : _mbg.SlicesInGroup(g)) {
          // Gives each slice the verdict of its group, including slices with too few voxels to be
          // judged on their own.
          swo._nsv[sl][s] = gwo._nsv[g][s];
          swo._nsq[sl][s] = gwo._nsq[g][s];
          swo._ovv[sl][s] = gwo._ovv[g][s];
        }
      }
    }
  };
  // Group deviations have been computed by now whichever mode is set, so the group tables stay
  // available for the reports. The mode decides only what goes into the slice tables.
  if (_olt == OLType::SliceWise) {
    for (unsigned int sh = 0; sh < _shi.size(); sh++) {
      for (unsigned int s : _shi[sh]) {
        for (unsigned int sl = 0; sl < nsl; sl++) {
          if (sws._nvox[sl][s] < V) continue;
          slice_dev(sh, s, sl, swo._nsv[sl][s], swo._nsq[sl][s]);
          swo._ovv[sl][s] = is_outlier(swo._nsv[sl][s], swo._nsq[sl][s], N);
        }
      }
    }
  }
  else if (_olt == OLType::GroupWise) {
    copy_groups();
  }
  else {
    // The combined mode takes the group verdict as a starting point, withdraws it where the slices
    // do not bear it out, and then lets each slice raise its own. These three steps have to stay
    // in this order.
    copy_groups();
    // A group's values stand only where every slice of it with enough voxels deviates
    // by more than N - 1 in a counted direction.
    const double t = N - 1.0;
    // With N=4, t is 3. A group at -4.5 whose slices stand at -3.5 and -3.2 is confirmed, so both
    // slices are flagged although neither passes 4 alone. With the second slice at -2 the group
    // value is withdrawn, and since 3.5 does not exceed 4 no slice is flagged.
    for (unsigned int g = 0; g < ngrp; g++) {
      const std::vector<unsigned int>& gsl = _mbg.SlicesInGroup(g);
      for (unsigned int sh = 0; sh < _shi.size(); sh++) {
        for (unsigned int s : _shi[sh]) {
          // Slices with fewer than V voxels are not asked. If a group has no other slices, nothing
          // contradicts it and its values stand.
          bool confirmed = true;
          for (unsigned int sl : gsl) {
            if (sws._nvox[sl][s] < V) continue;
            double nsv, nsq;
            slice_dev(sh, s, sl, nsv, nsq);
            // Assigned afresh for each slice and left at the first refusal, so after the loop it
            // holds for the group as a whole and not just for the last slice.
            confirmed = -nsv > t;
            // A slice above the mean supports only a group that is itself above the mean, so a low
            // group is not confirmed through high slices.
            if (_old.ConsiderPosOL() && nsv > t && gwo._nsv[g][s] > 0.0) confirmed = true;
            if (_old.ConsiderSqrOL() && nsq > t) confirmed = true;
            if (!confirmed) break;
          }
          if (!confirmed) {
            // Zero leaves room for the next pass, where a slice's own deviation of any size
            // replaces it.
            for (unsigned int sl : gsl) {
              swo._nsv[sl][s] = 0.0;
              swo._nsq[sl][s] = 0.0;
              swo._ovv[sl][s] = false;
            }
          }
        }
      }
    }
    // Each slice now keeps whichever of the two deviations is larger in size, with its sign. Group
    // -4.5 against slice -3.5 stays -4.5; a withdrawn 0 becomes -3.5. The flag is derived again
    // from the final pair, so it agrees with the values reported beside it.
    for (unsigned int sh = 0; sh < _shi.size(); sh++) {
      for (unsigned int s : _shi[sh]) {
        for (unsigned int sl = 0; sl < nsl; sl++) {
          // Slices with few voxels stay with what the group passes left them: the group's values
          // if confirmed, zeros if not.
          if (sws._nvox[sl][s] < V) continue;
          double nsv, nsq;
          slice_dev(sh, s, sl, nsv, nsq);
          if (std::fabs(nsv) > std::fabs(swo._nsv[sl][s])) swo._nsv[sl][s] = nsv;
          if (std::fabs(nsq) > std::fabs(swo._nsq[sl][s])) swo._nsq[sl][s] = nsq;
          swo._ovv[sl][s] = is_outlier(swo._nsv[sl][s], swo._nsq[sl][s], N);
        }
      }
    }
  }
  _sws = std::move(sws);
  _gws = std::move(gws);
  _sss = sss;
  _gss = gss;
  _swo = std::move(swo);
  _gwo = std::move(gwo);
} DRAVEL_CATCH("void DRAVEL::ReplacementManager::Update(const DRAVEL::DiffStatsVector &)")

std::vector<unsigned int> ReplacementManager::OutliersInScan(unsigned int scan) const try
{
  throw_if_oor(scan);
  std::vector<unsigned int> ol;
  // The indices come out in ascending order; a scan without outliers gives an empty vector. The
  // flags are those of the last Update.
  for (unsigned int sl = 0; sl < NSlice(); sl++) if (_swo._ovv[sl][scan]) ol.push_back(sl);
  return ol;
} DRAVEL_CATCH("std::vector<unsigned int> DRAVEL::ReplacementManager::OutliersInScan(unsigned int) const")

bool ReplacementManager::ScanHasOutliers(unsigned int scan) const try
{
  throw_if_oor(scan);
  // Agrees with OutliersInScan being non-empty, but builds no list and stops at the first flagged
  // slice.
  for (unsigned int sl = 0; sl < NSlice(); sl++) if (_swo._ovv[sl][scan]) return true;
  return false;
} DRAVEL_CATCH("bool DRAVEL::ReplacementManager::ScanHasOutliers(unsigned int) const")

void ReplacementManager::throw_if_oor(unsigned int scan) const try
{
  if (scan >= NScan()) throw DravelException("ReplacementManager::throw_if_oor: Scan index out of range");
} DRAVEL_CATCH("void DRAVEL::ReplacementManager::throw_if_oor(unsigned int) const")

bool ReplacementManager::is_outlier(double nsv, double nsq, double thr) const
{
  // Strict comparisons: a NaN deviation never flags.
  return -nsv > thr || (_old.ConsiderPosOL() && nsv > thr) || (_old.ConsiderSqrOL() && nsq > thr);
}

// Summarises each shell over its scans and rows, where a row is a slice or a group depending on
// the table passed in. Two passes are needed because the spread is taken around the mean found by
// the first.
std::vector<ReplacementManager::SummaryStats>
ReplacementManager::mean_and_std(const StatsInfo& stats, const std::vector<std::vector<unsigned int>>& shi,
                                 unsigned int minvox, unsigned int etc, const std::vector<std::vector<bool>>& ovv) const try
{
  std::vector<SummaryStats> ss(shi.size());
  const size_t nrow = stats._nvox.size();
  for (size_t sh = 0; sh < shi.size(); sh++) {
    // Both passes use this one test, so mean and spread rest on the same cells.
    auto usable = [&](size_t r, unsigned int s) { return !ovv[r][s] && stats._nvox[r][s] >= minvox; };
    // Type 1 weights every cell by its voxels (a voxel-level spread), type 2 counts cells.
    unsigned int div = 0, K = 0;
    double sd = 0.0, sq = 0.0;
    for (size_t r = 0; r < nrow; r++) {
      for (unsigned int s : shi[sh]) {
        if (!usable(r, s)) continue;
        const double w = etc == 1 ? static_cast<double>(stats._nvox[r][s]) : 1.0;
        div += etc == 1 ? stats._nvox[r][s] : 1u;
        K += 1;
        sd += w * stats._mdiff[r][s];
        sq += w * stats._msqrd[r][s];
      }
    }
    // For cells of 100 voxels with mean 2 and 300 with mean 6, type 1 gives a mean of 5 and type 2
    // a mean of 4. With no usable cell this is 0/0; the NaN mean then makes the deviations NaN,
    // which flags nothing.
    ss[sh]._diff_mean = sd / static_cast<double>(div);
    ss[sh]._sqr_mean = sq / static_cast<double>(div);
    double vd = 0.0, vq = 0.0;
    for (size_t r = 0; r < nrow; r++) {
      for (unsigned int s : shi[sh]) {
        if (!usable(r, s)) continue;
        const double w = etc == 1 ? static_cast<double>(stats._nvox[r][s]) : 1.0;
        // Continuing that example, type 1 sums 100 * 9 + 300 * 1 = 1200 and type 2 sums 4 + 4 = 8.
        // Both are divided by the number of cells less one, here 1, giving spreads of about 34.6
        // and 2.83. Note that the type 1 mean is divided by voxels, but its spread by cells.
        vd += w * sqr(stats._mdiff[r][s] - ss[sh]._diff_mean);
        vq += w * sqr(stats._msqrd[r][s] - ss[sh]._sqr_mean);
      }
    }
    // No usable cell: 0; one cell: 0/0, which flags nothing.
    ss[sh]._diff_std = K == 0 ? 0.0 : std::sqrt(vd / static_cast<double>(K - 1));
    ss[sh]._sqr_std = K == 0 ? 0.0 : std::sqrt(vq / static_cast<double>(K - 1));
  }
  return ss;
} DRAVEL_CATCH("std::vector<DRAVEL::ReplacementManager::SummaryStats> DRAVEL::ReplacementManager::mean_and_std(const DRAVEL::ReplacementManager::StatsInfo &, const std::vector<std::vector<unsigned int>> &, unsigned int, unsigned int, const std::vector<std::vector<bool>> &) const")

namespace {
// Supplies the signature text that unpack's error message needs for each element type. The general
// template is only declared, so using unpack with a further type fails to compile until its text
// is added here.
template <class T> struct UnpackSig;
template <> struct UnpackSig<unsigned int> {
  static const char* s() { return "std::vector<std::vector<T>> DRAVEL::ReplacementManager::unpack(const std::vector<std::vector<T>> &, unsigned int, const std::vector<unsigned int> &) const [T = unsigned int]"; }
};
template <> struct UnpackSig<double> {
  static const char* s() { return "std::vector<std::vector<T>> DRAVEL::ReplacementManager::unpack(const std::vector<std::vector<T>> &, unsigned int, const std::vector<unsigned int> &) const [T = double]"; }
};
template <> struct UnpackSig<bool> {
  static const char* s() { return "std::vector<std::vector<T>> DRAVEL::ReplacementManager::unpack(const std::vector<std::vector<T>> &, unsigned int, const std::vector<unsigned int> &) const [T = bool]"; }
};

// Refuses an index map that does not cover the manager's scans or points past the series.
void check_index_map(const std::vector<unsigned int>& i2i, unsigned int nscan_mgr, const unsigned int* nscan,
                     const std::string& who)
{
  // A longer map is accepted; entries beyond the manager's scans are not looked at.
  if (i2i.size() < nscan_mgr) throw DravelException("ReplacementManager::" + who + ": Index map shorter than the number of scans");
  // A null nscan skips the range test, for a caller that only prints the entries and does not
  // index with them.
  if (nscan) {
    for (unsigned int s = 0; s < nscan_mgr; s++) {
      if (i2i[s] >= *nscan) throw DravelException("ReplacementManager::" + who + ": Index map entry out of range");
    }
  }
}
} // namespace

// Turns a table by slice and scan into one by volume and slice, spread out to the full series.
// With i2i = {1, 3} and nscan=4, scans 0 and 1 fill rows 1 and 3.
template <class T>
std::vector<std::vector<T>> ReplacementManager::unpack(const std::vector<std::vector<T>>& table, unsigned int nscan,
                                                       const std::vector<unsigned int>& i2i) const try
{
  check_index_map(i2i, NScan(), &nscan, "unpack");
  // Volumes that no scan maps to keep T(), that is 0 or false, and so cannot be told from volumes
  // without deviations.
  std::vector<std::vector<T>> out(nscan, std::vector<T>(table.size(), T()));
  for (unsigned int s = 0; s < NScan(); s++)
    for (size_t r = 0; r < table.size(); r++) out[i2i[s]][r] = table[r][s];
  return out;
} DRAVEL_CATCH(UnpackSig<T>::s())

nlohmann::json ReplacementManager::WriteReport(const std::vector<unsigned int>& i2i, const std::string& fname,
                                               bool write_old_style_file) const try
{
  // The entries are only printed as volume numbers, so no series length is needed to check them
  // against.
  check_index_map(i2i, NScan(), nullptr, "WriteReport");
  // fname is used only when the text file is requested; the returned JSON holds the same outliers
  // either way.
  if (write_old_style_file) {
    const bool ok = write_text_file(fname, [&](std::ostream& os) {
      for (unsigned int sl = 0; sl < NSlice(); sl++) {
        for (unsigned int s = 0; s < NScan(); s++) {
          if (!_swo._ovv[sl][s]) continue;
          os << "Slice " << sl << " in scan " << i2i[s] << " is an outlier with mean " << _swo._nsv[sl][s]
             << " standard deviations off, and mean squared " << _swo._nsq[sl][s] << " standard deviations off." << std::endl;
        }
      }
    });
    if (!ok) throw DravelException("ReplacementManager::WriteReport:Failed to open outlier report file " + fname);
  }
  // Created as an array explicitly so that a run without outliers yields an empty list and not
  // null.
  nlohmann::json list = nlohmann::json::array();
  for (unsigned int sl = 0; sl < NSlice(); sl++) {
    // Entries are ordered by slice first and by the manager's scan order second, as in the text
    // file. The volume number comes from the map, so it need not ascend.
    for (unsigned int s = 0; s < NScan(); s++) {
      if (!_swo._ovv[sl][s]) continue;
      nlohmann::json o;
      o["Slice"] = sl;
      o["Volume"] = i2i[s];
      o["Mean: # of standard deviations off"] = _swo._nsv[sl][s];
      o["Mean-squared: # of standard deviations off"] = _swo._nsq[sl][s];
      list.push_back(o);
    }
  }
  nlohmann::json rval;
  rval["Outlier list"] = list;
  return rval;
} DRAVEL_CATCH("nlohmann::json DRAVEL::ReplacementManager::WriteReport(const std::vector<unsigned int> &, const std::string &, bool) const")

std::vector<nlohmann::json> ReplacementManager::WriteMatrixReport(const std::vector<unsigned int>& i2i, unsigned int nscan,
                                                                  const std::string& om_fname,
                                                                  const std::string& nstdev_fname,
                                                                  const std::string& n_sqr_stdev_fname,
                                                                  bool write_old_style_file) const try
{
  check_index_map(i2i, NScan(), &nscan, "WriteMatrixReport");
  // The tables are unpacked once and serve both the text files and the returned JSON, which
  // therefore show the same rows.
  const std::vector<std::vector<bool>> om = unpack(_swo._ovv, nscan, i2i);
  const std::vector<std::vector<double>> nsv = unpack(_swo._nsv, nscan, i2i);
  const std::vector<std::vector<double>> nsq = unpack(_swo._nsq, nscan, i2i);
  if (write_old_style_file) {
    const std::string header_om = "One row per scan, one column per slice. Outlier: 1, Non-outlier: 0";
    const std::string header_sd = "One row per scan, one column per slice. b0s set to zero";
    // One matrix, volume by slice, per map; the flag map writes 1 for elements above 0.
    auto write_map = [&](const std::string& fname, const std::string& header, bool flags,
                         const std::function<double(unsigned int, unsigned int)>& value) {
      // An empty name means that this map is not wanted; the other maps and the JSON are
      // unaffected.
      if (fname.empty()) return;
      bool ok = false;
      // Filling the matrix is inside the try as well, so a failure there is reported under the
      // file's name like a failed write.
      try {
        NEWMAT::Matrix M(static_cast<int>(nscan), static_cast<int>(NSlice()));
        M = 0.0;
        for (unsigned int r = 0; r < nscan; r++)
          for (unsigned int sl = 0; sl < NSlice(); sl++) M(static_cast<int>(r) + 1, static_cast<int>(sl) + 1) = value(r, sl);
        ok = write_text_file(fname, [&](std::ostream& os) {
          os << header << std::endl;
          for (int r = 1; r <= M.Nrows(); r++) {
            for (int c = 1; c <= M.Ncols(); c++) {
              if (flags) os << (M(r, c) > 0.0 ? "1 " : "0 ");
              else os << M(r, c) << " ";
            }
            os << std::endl;
          }
        });
      } catch (const std::exception&) {
        ok = false;
      }
      if (!ok) throw DravelException("ReplacementManager::WriteMatrixReport: Error when writing file " + fname);
    };
    write_map(om_fname, header_om, true, [&](unsigned int r, unsigned int sl) { return om[r][sl] ? 1.0 : 0.0; });
    write_map(nstdev_fname, header_sd, false, [&](unsigned int r, unsigned int sl) { return nsv[r][sl]; });
    write_map(n_sqr_stdev_fname, header_sd, false, [&](unsigned int r, unsigned int sl) { return nsq[r][sl]; });
  }
  std::vector<nlohmann::json> rval(3);
  // Each of the three results is a two-element array: a title followed by the rows, one per volume
  // of the series with one value per slice.
  rval[0] = nlohmann::json::array({nlohmann::json("Outlier map"), nlohmann::json(om)});
  rval[1] = nlohmann::json::array({nlohmann::json("Standard deviation of mean difference map"), nlohmann::json(nsv)});
  rval[2] = nlohmann::json::array({nlohmann::json("Standard deviation of mean-square-difference map"), nlohmann::json(nsq)});
  return rval;
} DRAVEL_CATCH("std::vector<nlohmann::json> DRAVEL::ReplacementManager::WriteMatrixReport(const std::vector<unsigned int> &, unsigned int, const std::string &, const std::string &, const std::string &, bool) const")

void ReplacementManager::WriteDebugInfo(const std::string& fname, const std::vector<unsigned int>& i2i,
                                        unsigned int nscan) const try
{
  check_index_map(i2i, NScan(), &nscan, "WriteDebugInfo");
  // The inner handler puts the cause into the message, which the general wrapper would only print
  // on standard output.
  try {
    nlohmann::json dbg;
    // This is the length of the full series, which may exceed the number of scans the manager
    // holds.
    dbg["NumberOfScans"] = nscan;
    dbg["NumberOfSlices"] = NSlice();
    dbg["NumberOfMBGroups"] = NGroup();
    nlohmann::json od;
    od["NoOfStdDev"] = _old.NStdDev();
    od["MinNoOfVoxels"] = _old.MinVoxels();
    od["ConsiderPositive"] = _old.ConsiderPosOL() ? "Yes" : "No";
    od["ConsiderSquaredDiff"] = _old.ConsiderSqrOL() ? "Yes" : "No";
    od["ConstantErrorType"] = _etc;
    od["OutlierType"] = _olt == OLType::SliceWise ? "Slice-wise" : (_olt == OLType::GroupWise ? "Group-wise" : "Both");
    dbg["OutlierDefinition"] = od;
    // The standard deviations are shown for a typical cell: slice (group) n/2 of scan n/2.
    double sw_scale = 1.0, gw_scale = 1.0;
    // Error type 2 leaves both factors at 1. For type 1, 60 slices and 96 scans would make slice
    // 30 of scan 48 the typical cell, in the manager's own numbering. The size tests keep an empty
    // table from being indexed.
    if (_etc == 1 && NScan() > 0) {
      if (NSlice() > 0) sw_scale = scale(_sws._nvox[NSlice() / 2][NScan() / 2]);
      if (NGroup() > 0) gw_scale = scale(_gws._nvox[NGroup() / 2][NScan() / 2]);
    }
    nlohmann::json shells = nlohmann::json::array();
    for (size_t sh = 0; sh < _shi.size(); sh++) {
      // Before the first update there are no summaries yet.
      const SummaryStats ss = sh < _sss.size() ? _sss[sh] : SummaryStats();
      const SummaryStats gs = sh < _gss.size() ? _gss[sh] : SummaryStats();
      nlohmann::json si;
      if (_bvs.empty()) si["BValue"] = "Unknown b-value";
      else si["BValue"] = _bvs[sh];
      si["SliceWiseDiffMean"] = ss._diff_mean;
      si["SliceWiseSqrMean"] = ss._sqr_mean;
      si["GroupWiseDiffMean"] = gs._diff_mean;
      si["GroupWiseSqrMean"] = gs._sqr_mean;
      si["SliceWiseDiffStdDev"] = ss._diff_std * sw_scale;
      si["SliceWiseSqrStdDev"] = ss._sqr_std * sw_scale;
      si["GroupWiseDiffStdDev"] = gs._diff_std * gw_scale;
      si["GroupWiseSqrStdDev"] = gs._sqr_std * gw_scale;
      std::vector<unsigned int> indx;
      // Translated to volume numbers, so the list matches the rows of the unpacked tables and not
      // the manager's internal order.
      for (unsigned int s : _shi[sh]) indx.push_back(i2i[s]);
      si["Index"] = indx;
      shells.push_back(si);
    }
    dbg["ShellInfo"] = shells;
    // Used for slices and for groups. The number of columns follows from the tables, so the same
    // code fits both.
    auto info = [&](const StatsInfo& st, const OutlierInfo& oi) {
      nlohmann::json raw, tr, all;
      raw["NoOfVoxels"] = unpack(st._nvox, nscan, i2i);
      raw["DiffMean"] = unpack(st._mdiff, nscan, i2i);
      raw["SqrMean"] = unpack(st._msqrd, nscan, i2i);
      tr["OutlierMap"] = unpack(oi._ovv, nscan, i2i);
      tr["NDiffStDev"] = unpack(oi._nsv, nscan, i2i);
      tr["NSqrStDev"] = unpack(oi._nsq, nscan, i2i);
      all["RawStats"] = raw;
      all["Transformed"] = tr;
      return all;
    };
    dbg["SliceWiseInfo"] = info(_sws, _swo);
    dbg["GroupWiseInfo"] = info(_gws, _gwo);
    // The text is complete before the file is opened, so an error while building it leaves no
    // file. NaN and infinite values are written as null, since JSON has no such numbers.
    const std::string text = dbg.dump(4);
    if (!write_text_file(fname, [&](std::ostream& os) { os << text << std::endl; })) {
      // Caught just below, where it gets the same prefix as the other failures.
      throw std::runtime_error("Failed to write file " + fname);
    }
  } catch (const std::exception& e) {
    throw DravelException(std::string("ReplacementManager::WriteDebugInfo: Exception thrown with message ") + e.what());
  }
} DRAVEL_CATCH("void DRAVEL::ReplacementManager::WriteDebugInfo(const std::string &, const std::vector<unsigned int> &, unsigned int) const")

void ReplacementManager::DumpOutlierMaps(const std::string& bfname) const try
{
  // Takes no index map, so row s is the manager's scan s and volumes outside the manager do not
  // appear, in contrast to WriteMatrixReport.
  const std::string header_om = "One row per scan, one column per slice. Outlier: 1, Non-outlier: 0";
  const std::string header_sd = "One row per scan, one column per slice.";
  // Rows are the manager's scans in its own order.
  auto dump = [&](const std::string& suffix, const std::string& header, const OutlierInfo& oi, bool flags) {
    const std::string fname = bfname + suffix;
    const bool ok = write_text_file(fname, [&](std::ostream& os) {
      os << header << std::endl;
      for (unsigned int s = 0; s < NScan(); s++) {
        // The table decides the number of columns: one per slice for _swo, one per group for _gwo.
        for (size_t r = 0; r < oi._ovv.size(); r++) {
          if (flags) os << (oi._ovv[r][s] ? 1 : 0) << " ";
          else os << oi._nsv[r][s] << " ";
        }
        os << std::endl;
      }
    });
    if (!ok) throw DravelException("ReplacementManager::DumpOutlierMaps: Error when writing file " + fname);
  };
  // Four files from the last Update. The deviations are those of the mean difference; the squared
  // ones are not part of this dump.
  dump(".SliceWiseOutlierMap", header_om, _swo, true);
  dump(".SliceWiseNoOfStdevMap", header_sd, _swo, false);
  dump(".GroupWiseOutlierMap", header_om, _gwo, true);
  dump(".GroupWiseNoOfStdevMap", header_sd, _gwo, false);
} DRAVEL_CATCH("void DRAVEL::ReplacementManager::DumpOutlierMaps(const std::string &) const")

// ---- end of outlier statistics ----------------------------------------------------------

} // namespace DRAVEL

// ---- slice-stack vectors and covariance indices --------------------------------------
namespace DRAVEL {

// One list per position along z, each with room for three entries per volume. The product is
// formed in size_t so that a large tsize cannot overflow. The pair (-1, -1) marks entries not yet
// filled, and _n tells how many of each list are in use.
Stacks2YVecsAndWgts::Stacks2YVecsAndWgts(unsigned int zsize, unsigned int tsize)
  : _y(zsize, std::vector<double>(3 * size_t(tsize), 0.0)), _wgt(zsize, std::vector<double>(3 * size_t(tsize), 0.0)),
    _sqrtwgt(zsize, std::vector<double>(3 * size_t(tsize), 0.0)),
    _bvi(zsize, std::vector<std::pair<int, int>>(3 * size_t(tsize), std::pair<int, int>(-1, -1))), _n(zsize, 0u)
{
}

// Gathers the samples of the column at (i, j) over all volumes and slices. A slice may have moved,
// so zcoord says where each sample really lies, and it is shared linearly between the two nearest
// positions.
void Stacks2YVecsAndWgts::MakeVectors(const PELVAR::volume<float>& stacks, const PELVAR::volume<float>& masks,
                                      const PELVAR::volume<float>& zcoord, unsigned int i, unsigned int j) try
{
  const int64_t tsz = stacks.tsize(), zsz = stacks.zsize();
  // Only the counts are reset. Values from an earlier column stay in the lists beyond the count,
  // so readers must stop at _n.
  std::fill(_n.begin(), _n.end(), 0u);
  const PELVAR::volume<float>::extrapparams ep;
  for (int64_t t = 0; t < tsz; t++) {
    for (int64_t k = 0; k < zsz; k++) {
      if (masks(i, j, k, t, ep) == 0.0f) continue;
      const float z = zcoord(i, j, k, t, ep);
      // Samples less than one position outside the stack still reach its first or last position;
      // those further away touch none.
      if (!(z > -1.0f && z < static_cast<float>(zsz))) continue;  // NaN included
      const double y = stacks(i, j, k, t, ep);
      const int ti = static_cast<int>(t), ki = static_cast<int>(k);
      // At z=-0.25 the sample lies between -1 and 0 and enters position 0 with weight 0.75; its
      // share for -1 is dropped. Likewise z=9.25 in a stack of 10 enters position 9 with weight 10
      // - 9.25 = 0.75.
      if (z < 0.0f) enter(0, y, static_cast<double>(z) + 1.0, ti, ki);
      else if (z > static_cast<float>(zsz - 1))
        enter(static_cast<unsigned int>(zsz - 1), y, static_cast<double>(static_cast<float>(zsz) - z), ti, ki);
      else {
        // A sample at 3.25 enters position 3 with weight 0.75 and position 4 with 0.25. One at
        // exactly 3 enters only position 3, because floor and ceiling coincide there and a second
        // entry would duplicate it.
        const double zd = z, fl = std::floor(zd), ce = std::ceil(zd);
        if (fl == zd) enter(static_cast<unsigned int>(fl), y, 1.0, ti, ki);
        else {
          enter(static_cast<unsigned int>(fl), y, (fl + 1.0) - zd, ti, ki);
          enter(static_cast<unsigned int>(ce), y, 1.0 - (ce - zd), ti, ki);
        }
      }
    }
  }
} DRAVEL_CATCH("void DRAVEL::Stacks2YVecsAndWgts::MakeVectors(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, unsigned int, unsigned int)")

void Stacks2YVecsAndWgts::enter(unsigned int p, double y, double w, int t, int k)
{
  // The four lists run in step: the same slot describes one sample in each. They must therefore
  // grow together, and a change to one needs the same change to the others.
  const uint32_t slot = _n[p];
  if (slot == _y[p].size()) {
    // More samples than the room was sized for (several slices of one volume moved
    // within a voxel of this position): the room grows, no sample is dropped.
    _y[p].push_back(0.0);
    _wgt[p].push_back(0.0);
    _sqrtwgt[p].push_back(0.0);
    _bvi[p].push_back(std::pair<int, int>(-1, -1));
  }
  _wgt[p][slot] = w;
  _sqrtwgt[p][slot] = std::sqrt(w);
  _y[p][slot] = y;
  // Records volume and slice of the sample, the pair by which Indicies2KMatrix finds its b-vector
  // and shell.
  _bvi[p][slot] = std::pair<int, int>(t, k);
  _n[p] = slot + 1;
}

std::vector<double> Stacks2YVecsAndWgts::StdSqrtWgt(unsigned int indx) const
{
  if (indx >= NVox()) throw DravelException("Stacks2YVecsAndWgts::StdSqrtWgt: indx out of range");
  // Only the filled part is copied. A position without samples gives an empty vector.
  return std::vector<double>(_sqrtwgt[indx].begin(), _sqrtwgt[indx].begin() + _n[indx]);
}

NEWMAT::ColumnVector Stacks2YVecsAndWgts::SqrtWgtYVec(unsigned int indx) const
{
  if (indx >= NVox()) throw DravelException("Stacks2YVecsAndWgts::SqrtWgtYVec: indx out of range");
  // Says explicitly what a position without samples returns: a vector without elements.
  if (_n[indx] == 0) return NEWMAT::ColumnVector();
  // SP multiplies element by element, so each sample is scaled by the root of its own weight.
  return SP(return_vec(_sqrtwgt[indx], _n[indx]), return_vec(_y[indx], _n[indx]));
}

NEWMAT::ColumnVector Stacks2YVecsAndWgts::return_vec(const std::vector<double>& vec, unsigned int n) const
{
  // Copies the first n values, moving from index 0 to NEWMAT's first index of 1.
  NEWMAT::ColumnVector v(static_cast<int>(n));
  for (unsigned int i = 0; i < n; i++) v(static_cast<int>(i) + 1) = vec[i];
  return v;
}

double Indicies2KMatrix::spherical(double theta, double sigma2, double a)
{
  // Written as a negation so that NaN angles also give 0, and a range of 0 returns before the
  // division. The curve falls from sigma2 at angle 0 to 0 at angle a; halfway it is sigma2 * (1 -
  // 0.75 + 0.0625) = 0.3125 * sigma2.
  if (!(theta < a)) return 0.0;
  const double r = theta / a;
  return sigma2 * ((1.0 - 1.5 * r) + 0.5 * r * r * r);
}

// Builds the covariance of the samples in place, with _K holding angles first, then covariances,
// then shell-damped, weighted and finally noise-loaded values. Each stage reads what the one
// before left, so their order cannot change.
void Indicies2KMatrix::common_construction(const std::vector<std::vector<NEWMAT::ColumnVector>>& bvecs,
                                           const std::vector<unsigned int>& grpi, const std::vector<double>& grpb,
                                           const std::vector<std::pair<int, int>>& indx, unsigned int nval,
                                           const std::vector<double>& hpar, const std::vector<double>* wgt) try
{
  // Every sample must name a b-vector and a shell, every shell its noise entry.
  const size_t nshell = grpb.size();
  // The hyperparameters are laid out as variance, angular range, a length across shells that
  // exists only with more than one shell, and one noise variance per shell. One shell needs 3
  // values, two shells need 5.
  const size_t nhpar = nshell > 1 ? 3 + nshell : 3;
  bool fits = indx.size() >= nval && hpar.size() == nhpar && (wgt == nullptr || wgt->size() >= nval);
  for (unsigned int n = 0; fits && n < nval; n++) {
    const int t = indx[n].first, k = indx[n].second;
    // The conditions are ordered so that each index is tested before it is used: t before
    // bvecs[t], k before bvecs[t][k]. The signed values are checked for being negative before the
    // cast to size_t.
    fits = t >= 0 && k >= 0 && size_t(t) < bvecs.size() && size_t(t) < grpi.size() && size_t(k) < bvecs[t].size() &&
           grpi[t] < nshell && bvecs[t][k].Nrows() == 3;
  }
  if (!fits) throw DravelException("Indicies2KMatrix::common_construction: sizes do not match the samples");

  _grpb = grpb;
  _log_grpb.resize(nshell);
  for (size_t s = 0; s < nshell; s++) _log_grpb[s] = std::log(grpb[s]);
  _hpar = hpar;
  _thpar.resize(hpar.size());
  // hpar holds logarithms, so the variances and lengths used below come out positive for negative
  // input too.
  for (size_t h = 0; h < hpar.size(); h++) _thpar[h] = std::exp(hpar[h]);
  // Only the first nval weights are kept, since the lists they come from may be longer than the
  // samples in use.
  if (wgt) _wgt.assign(wgt->begin(), wgt->begin() + nval);
  _bvecs.resize(nval);
  _grpi.resize(nval);
  for (unsigned int n = 0; n < nval; n++) {
    _bvecs[n] = bvecs[indx[n].first][indx[n].second];
    _grpi[n] = grpi[indx[n].first];
  }

  const int nv = static_cast<int>(nval);
  _K = NEWMAT::Matrix(nv, nv);
  // Angles go into the lower triangle only; the next stage mirrors them. Limiting the cosine to 1
  // is needed because the product of two unit vectors can come out slightly above it, for which
  // acos returns NaN. With the sign removed, angles lie between 0 and 90 degrees.
  for (int c = 1; c <= nv; c++) {
    for (int r = c; r <= nv; r++) {
      // b and -b are the same direction.
      _K(r, c) = (r == c) ? 0.0 : std::acos(std::min(1.0, std::fabs(DotProduct(_bvecs[r - 1], _bvecs[c - 1]))));
    }
  }
  const double sigma2 = _thpar[0], a = _thpar[1];
  for (int c = 1; c <= nv; c++) {
    for (int r = c; r <= nv; r++) {
      _K(r, c) = spherical(_K(r, c), sigma2, a);
      _K(c, r) = _K(r, c);
    }
  }
  if (nshell > 1) {
    const double l = _thpar[2];
    for (int c = 1; c <= nv; c++) {
      for (int r = c + 1; r <= nv; r++) {
        // Entries beyond the angular range are 0 and stay 0, so the exponential is spared.
        if (_K(r, c) == 0.0) continue;
        const double d = _log_grpb[_grpi[r - 1]] - _log_grpb[_grpi[c - 1]];
        if (d != 0.0) {
          // Shells are compared by the logarithm of their b-values, so the ratio matters and not
          // the difference. For b-values of 1000 and 2000 and l=1, d is 0.693 and the factor
          // exp(-0.24), about 0.79. Pairs within one shell are left as they are.
          _K(r, c) *= std::exp(-d * d / (2.0 * l * l));
          _K(c, r) = _K(r, c);
        }
      }
    }
  }
  if (wgt) {
    for (int c = 1; c <= nv; c++) {
      for (int r = c; r <= nv; r++) {
        // Each entry is multiplied by the weights of both its samples, so a diagonal element gets
        // its weight squared and the matrix stays symmetric.
        _K(r, c) = _wgt[r - 1] * _wgt[c - 1] * _K(r, c);
        _K(c, r) = _K(r, c);
      }
    }
  }
  // The noise is added after the weighting: it is not weighted.
  const size_t base = nshell > 1 ? 3 : 2;
  // Two shells find their noise at positions 3 and 4, a single one at position 2. Only the
  // diagonal changes, as the noise of different samples is taken to be independent.
  for (int n = 1; n <= nv; n++) _K(n, n) += _thpar[base + _grpi[n - 1]];
} DRAVEL_CATCH("void DRAVEL::Indicies2KMatrix::common_construction(const std::vector<std::vector<NEWMAT::ColumnVector>> &, const std::vector<unsigned int> &, const std::vector<double> &, const std::vector<std::pair<int, int>> &, unsigned int, const std::vector<double> &, const std::vector<double> *)")

NEWMAT::RowVector Indicies2KMatrix::GetkVector(const NEWMAT::ColumnVector& bvec, unsigned int grp) const try
{
  // A shell the matrix was not built with has no b-value to compare with.
  if (_grpb.size() > 1 && grp >= _grpb.size()) throw DravelException("Indicies2KMatrix::GetkVector: shell index out of range");
  // Computes the covariance between a new direction and each stored sample, in the order of the
  // rows of the matrix. The formulas must stay the same as in common_construction, or the vector
  // would no longer fit the matrix.
  const int nv = static_cast<int>(_bvecs.size());
  NEWMAT::RowVector k(nv);
  const double sigma2 = _thpar[0], a = _thpar[1];
  for (int n = 1; n <= nv; n++) {
    const double theta = std::acos(std::min(1.0, std::fabs(DotProduct(bvec, _bvecs[n - 1]))));
    double kn = spherical(theta, sigma2, a);
    if (kn != 0.0) {
      // With a single shell grp is not consulted. The test on the group also spares the
      // exponential for samples of the same shell, where the factor would be 1.
      if (_grpb.size() > 1 && _grpi[n - 1] != grp) {
        const double d = _log_grpb[_grpi[n - 1]] - _log_grpb[grp];
        kn *= std::exp(-d * d / (2.0 * _thpar[2] * _thpar[2]));
      }
      // Only the sample's weight enters, because the new direction has none. No noise is added
      // either: that belongs to the diagonal of the matrix.
      if (!_wgt.empty()) kn *= _wgt[n - 1];
    }
    k(n) = kn;
  }
  return k;
} DRAVEL_CATCH("NEWMAT::RowVector DRAVEL::Indicies2KMatrix::GetkVector(const NEWMAT::ColumnVector &, unsigned int) const")

} // namespace DRAVEL
// ---- end of slice-stack vectors and covariance indices -------------------------------
