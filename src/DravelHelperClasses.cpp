#include "DravelHelperClasses.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "DravelUtils.h"

namespace DRAVEL {

// ---- DiffPara ---------------------------------------------------------------------

bool DiffPara::operator==(const DiffPara& rhs) const try
{
  return DravelUtils::AreInSameShell(*this, rhs) && DravelUtils::HaveSameDirection(*this, rhs);
} DRAVEL_CATCH("bool DRAVEL::DiffPara::operator==(const DRAVEL::DiffPara &) const")

bool DiffPara::operator!=(const DiffPara& rhs) const try
{
  return !(*this == rhs);
} DRAVEL_CATCH("bool DRAVEL::DiffPara::operator!=(const DRAVEL::DiffPara &) const")

// ---- MultiBandGroups --------------------------------------------------------------

namespace {

// Reads the slice indices at the start of one line of a slice-order file: numbers
// separated by white space, up to the first token that is not a number (the rest of
// the line is ignored). A negative index, or one too large to be held, is refused
// rather than wrapped round or silently dropped.
std::vector<unsigned int> read_slice_line(const std::string& line)
{
  std::vector<unsigned int> rval;
  size_t p = 0;
  const size_t n = line.size();
  while (true) {
    while (p < n && std::isspace(static_cast<unsigned char>(line[p]))) p++;
    if (p == n) break;
    bool neg = false;
    size_t q = p;
    if (line[q] == '+' || line[q] == '-') { neg = (line[q] == '-'); q++; }
    if (q == n || !std::isdigit(static_cast<unsigned char>(line[q]))) break;
    unsigned long long val = 0;
    bool too_big = false;
    while (q < n && std::isdigit(static_cast<unsigned char>(line[q]))) {
      val = val * 10 + static_cast<unsigned long long>(line[q] - '0');
      if (val > std::numeric_limits<unsigned int>::max()) too_big = true;
      if (too_big) val = std::numeric_limits<unsigned int>::max();
      q++;
    }
    if ((neg && val != 0) || too_big) throw DravelException("MultiBandGroups::MultiBandGroups: Invalid slice index in file");
    rval.push_back(static_cast<unsigned int>(val));
    p = q;
  }
  return rval;
}

} // namespace

MultiBandGroups::MultiBandGroups(unsigned int nsl, unsigned int mb, int offs) try : _nsl(nsl), _mb(mb), _offs(offs)
{
  if (_offs < -1 || _offs > 1) throw DravelException("MultiBandGroups::MultiBandGroups: offs out of range");
  const unsigned int aoffs = static_cast<unsigned int>(std::abs(_offs));
  if (_mb == 0 || (_nsl + aoffs) % _mb || (_mb == 1 && _offs != 0)) {
    throw DravelException("MultiBandGroups::MultiBandGroups: Incompatible nsl, mb and offs");
  }
  const unsigned int ngrp = (_nsl + aoffs) / _mb;
  _grps.resize(ngrp);
  for (unsigned int g = 0; g < ngrp; g++) {
    const long long start = (_offs == 1) ? static_cast<long long>(g) - 1 : static_cast<long long>(g);
    for (long long s = start; s < static_cast<long long>(_nsl); s += ngrp) {
      if (s >= 0) _grps[g].push_back(static_cast<unsigned int>(s));
    }
  }
  _to.resize(ngrp);
  for (unsigned int g = 0; g < ngrp; g++) _to[g] = g;
} DRAVEL_CATCH("DRAVEL::MultiBandGroups::MultiBandGroups(unsigned int, unsigned int, int)")

MultiBandGroups::MultiBandGroups(const std::string& fname) try : _nsl(0), _mb(0), _offs(0)
{
  std::ifstream file(fname);
  if (!file.is_open()) throw DravelException("MultiBandGroups::MultiBandGroups: Unable to open file");
  std::string line;
  while (std::getline(file, line)) _grps.push_back(read_slice_line(line));
  if (!file.eof()) throw DravelException("MultiBandGroups::MultiBandGroups: Problem reading file");
  file.close();
  assert_grps();
} DRAVEL_CATCH("DRAVEL::MultiBandGroups::MultiBandGroups(const std::string &)")

MultiBandGroups::MultiBandGroups(const NEWMAT::Matrix& slices) try : _nsl(0), _mb(0), _offs(0)
{
  _grps.resize(static_cast<size_t>(slices.Nrows()));
  for (int r = 0; r < slices.Nrows(); r++) {
    for (int c = 0; c < slices.Ncols(); c++) {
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
  if (to.size() != _grps.size()) throw DravelException("MultiBandGroups::SetTemporalOrder: to size mismatch");
  _to = to;
} DRAVEL_CATCH("void DRAVEL::MultiBandGroups::SetTemporalOrder(const std::vector<unsigned int> &)")

const std::vector<unsigned int>& MultiBandGroups::SlicesInGroup(unsigned int grp_i) const try
{
  if (grp_i >= _grps.size()) throw DravelException("MultiBandGroups::SlicesInGroup: Group index out of range");
  return _grps[grp_i];
} DRAVEL_CATCH("const std::vector<unsigned int> &DRAVEL::MultiBandGroups::SlicesInGroup(unsigned int) const")

const std::vector<unsigned int>& MultiBandGroups::SlicesAtTimePoint(unsigned int time_i) const try
{
  if (time_i >= _grps.size()) throw DravelException("MultiBandGroups::SlicesAtTimePoint: Time index out of range");
  return _grps[_to[time_i]];
} DRAVEL_CATCH("const std::vector<unsigned int> &DRAVEL::MultiBandGroups::SlicesAtTimePoint(unsigned int) const")

unsigned int MultiBandGroups::WhichGroupIsSliceIn(unsigned int sl) const try
{
  if (sl >= _nsl) throw DravelException("MultiBandGroups::WhichGroupIsSliceIn: Slice index out of range");
  for (unsigned int g = 0; g < _grps.size(); g++) {
    if (std::find(_grps[g].begin(), _grps[g].end(), sl) != _grps[g].end()) return g;
  }
  throw DravelException("MultiBandGroups::WhichGroupIsSliceIn: Slice not found");
} DRAVEL_CATCH("unsigned int DRAVEL::MultiBandGroups::WhichGroupIsSliceIn(unsigned int) const")

void MultiBandGroups::assert_grps() try
{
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
  if (nx * ny * nz == 0) return;
  const auto same = [&](const PELVAR::volume<float>& v) {
    return v.xsize() == nx && v.ysize() == ny && v.zsize() == nz;
  };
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
  const float u = (val - min) * static_cast<float>(nbins) / (max - min);
  if (u != u) { *rem = u; return 0; }
  if (u <= 0.5f) { *rem = 0.0f; return 0; }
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
  const float t = (val - min) * static_cast<float>(nbins - 1) / (max - min);
  if (!(t >= 0.0f)) return 0;  // negative or NaN
  if (t > static_cast<float>(nbins - 1)) return nbins - 1;
  return static_cast<unsigned int>(static_cast<int32_t>(static_cast<double>(t) + 0.5));
}

double MutualInfoHelper::SoftMI(const PELVAR::volume<float>& ima1, const PELVAR::volume<float>& ima2,
                                const PELVAR::volume<float>& mask) const try
{
  zero_histograms();
  const float min1 = _lset ? _min1 : ima1.min(), max1 = _lset ? _max1 : ima1.max();
  const float min2 = _lset ? _min2 : ima2.min(), max2 = _lset ? _max2 : ima2.max();
  const unsigned int nb = _nbins;
  double* const h1 = _mhist1;
  double* const h2 = _mhist2;
  double* const jh = _jhist;
  double total = 0.0;
  visit_voxels(ima1, ima2, mask, [&](float w, float v1, float v2) {
    if (w == 0.0f) return;
    float r1, r2;
    const unsigned int b1 = val_to_floor_indx(v1, min1, max1, nb, &r1);
    const unsigned int b2 = val_to_floor_indx(v2, min2, max2, nb, &r2);
    const double wd = static_cast<double>(w);
    const double omr1 = 1.0 - static_cast<double>(r1);
    const double omr2 = 1.0 - static_cast<double>(r2);
    // "r > 0" is "r != 0" for every fraction in [0, 1) and false for NaN.
    const bool s1 = r1 > 0.0f, s2 = r2 > 0.0f;
    double* const j0 = jh + static_cast<size_t>(b2) * nb + b1;
    h1[b1] += wd * omr1;
    if (s1) h1[b1 + 1] += w * r1;
    h2[b2] += wd * omr2;
    if (s2) h2[b2 + 1] += w * r2;
    j0[0] += wd * omr1 * omr2;
    if (s1) j0[1] += static_cast<double>(w * r1) * omr2;
    if (s2) j0[nb] += wd * omr1 * static_cast<double>(r2);
    if (s1 && s2) j0[nb + 1] += w * r1 * r2;
    total += wd;
  });
  return entropies(total);
} DRAVEL_CATCH("double DRAVEL::MutualInfoHelper::SoftMI(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &) const")

double MutualInfoHelper::MI(const PELVAR::volume<float>& ima1, const PELVAR::volume<float>& ima2,
                            const PELVAR::volume<float>& mask) const try
{
  zero_histograms();
  const float min1 = _lset ? _min1 : ima1.min(), max1 = _lset ? _max1 : ima1.max();
  const float min2 = _lset ? _min2 : ima2.min(), max2 = _lset ? _max2 : ima2.max();
  const unsigned int nb = _nbins;
  uint32_t count = 0;
  bool nan_seen = false;
  visit_voxels(ima1, ima2, mask, [&](float w, float v1, float v2) {
    if (w == 0.0f) return;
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

void JsonReader::common_read() try
{
  std::ifstream fs(_fname);
  _content = new nlohmann::json();
  try {
    *_content = nlohmann::json::parse(fs, nullptr, true, false);
  } catch (const std::exception& e) {
    // A failed construction runs no destructor, so the document is released here.
    delete _content;
    _content = nullptr;
    throw DravelException(std::string("JsonReader::common_read(): exception thrown with e.what() = ") + e.what() +
                          " in file " + _fname);
  }
  fs.close();
} DRAVEL_CATCH("void DRAVEL::JsonReader::common_read()")

NEWMAT::Matrix JsonReader::SliceOrdering() const try
{
  if (!_content->contains("SliceTiming")) {
    throw DravelException("JsonReader::SliceOrdering: Failed to find object \"SliceTiming\" in file " + _fname);
  }
  const std::vector<double> times = (*_content)["SliceTiming"].get<std::vector<double>>();
  if (times.empty()) throw DravelException("JsonReader::SliceOrdering: Empty \"SliceTiming\" in file " + _fname);
  std::vector<std::pair<unsigned int, double>> pairs(times.size());
  for (size_t i = 0; i < times.size(); i++) pairs[i] = std::make_pair(static_cast<unsigned int>(i), times[i]);
  std::sort(pairs.begin(), pairs.end(), [](const std::pair<unsigned int, double>& a, const std::pair<unsigned int, double>& b) {
    return a.second < b.second || (a.second == b.second && a.first < b.first);
  });
  unsigned int mb = 1;
  for (size_t i = 1; i < pairs.size() && !(pairs[i].second > pairs[i - 1].second); i++) mb++;
  size_t run = 1;
  for (size_t i = 1; i <= pairs.size(); i++) {
    if (i == pairs.size() || pairs[i].second != pairs[i - 1].second) {
      if (run != mb) throw DravelException("JsonReader::SliceOrdering: Inconsistent MB groups in file " + _fname);
      run = 1;
    } else run++;
  }
  if (_content->contains("MultibandAccelerationFactor")) {
    const int mbf = (*_content)["MultibandAccelerationFactor"].get<int>();
    if (mbf != static_cast<int>(mb)) {
      throw DravelException("JsonReader::SliceOrdering: Mismatch between \"SliceTiming\" and \"MultibandAccelerationFactor\" in file " + _fname);
    }
  }
  const int nrows = static_cast<int>(pairs.size() / mb);
  NEWMAT::Matrix rval(nrows, static_cast<int>(mb));
  for (int r = 1; r <= nrows; r++) {
    for (int c = 1; c <= static_cast<int>(mb); c++) {
      rval(r, c) = static_cast<double>(pairs[static_cast<size_t>((r - 1) * static_cast<int>(mb) + (c - 1))].first);
    }
  }
  return rval;
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::JsonReader::SliceOrdering() const")

NEWMAT::ColumnVector JsonReader::PEVector() const try
{
  NEWMAT::ColumnVector pevec(3);
  pevec = 0.0;
  if (!_content->contains("PhaseEncodingDirection")) {
    throw DravelException("JsonReader::PEVector: Failed to find object \"PhaseEncodingDirection\" in file " + _fname);
  }
  const std::string ped = (*_content)["PhaseEncodingDirection"].get<std::string>();
  if (ped == "i") pevec(1) = 1.0;
  else if (ped == "i-") pevec(1) = -1.0;
  else if (ped == "j") pevec(2) = 1.0;
  else if (ped == "j-") pevec(2) = -1.0;
  else throw DravelException("JsonReader::PEVector: Failed to decode \"PhaseEncodingDirection\" in file " + _fname);
  return pevec;
} DRAVEL_CATCH("NEWMAT::ColumnVector DRAVEL::JsonReader::PEVector() const")

double JsonReader::TotalReadoutTime() const try
{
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
  return (*_content)["EchoTime"].get<double>();
} DRAVEL_CATCH("double DRAVEL::JsonReader::EchoTime() const")

double JsonReader::RepetitionTime() const try
{
  if (!_content->contains("RepetitionTime")) {
    throw DravelException("JsonReader::RepetitionTime: Failed to find object \"RepetitionTime\" in file " + _fname);
  }
  return (*_content)["RepetitionTime"].get<double>();
} DRAVEL_CATCH("double DRAVEL::JsonReader::RepetitionTime() const")

} // namespace DRAVEL
