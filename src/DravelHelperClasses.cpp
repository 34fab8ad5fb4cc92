#include "DravelHelperClasses.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "utils/textinput.h"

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
  std::string text;
  try {
    text = Utilities::read_text_input(fname);
  } catch (const Utilities::TextInputError& e) {
    if (e.kind == Utilities::TextInputError::CannotOpen)
      throw DravelException("MultiBandGroups::MultiBandGroups: Unable to open file");
    throw DravelException("MultiBandGroups::MultiBandGroups: Problem reading file");
  }
  std::istringstream file(text);
  std::string line;
  while (std::getline(file, line)) _grps.push_back(read_slice_line(line));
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

// ---- JsonReader -------------------------------------------------------------------

JsonReader::~JsonReader() { delete _content; }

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
    // Only a whole number within int is a factor: the JSON library would read true
    // as 1 and cut 4294967298 down to 2.
    const nlohmann::json& f = (*_content)["MultibandAccelerationFactor"];
    const double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    bool whole = false;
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
