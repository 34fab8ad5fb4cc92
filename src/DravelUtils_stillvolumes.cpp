// Decides which scans of a slice-to-volume data set moved little enough within themselves to count
// as still. common_construction fills two tables, one column per scan of any type, with the
// standard deviations of the first three movement parameters in _tr and of the next three, in
// degrees, in _rot. FindStillVolumes then only compares table entries with _trth and _rotth, so
// the tables have to be filled before it is called.
#define DRAVEL_WRAP_FILE "DravelUtils.cpp"
#include "DravelUtils.h"

#include "ECScanClasses.h"

namespace DRAVEL {

void s2vQuant::common_construction() try
{
  if (!_sm.Scan(0, ScanType::Any).IsSliceToVol()) throw DravelException("s2vQuant::common_construction: Data is not slice-to-vol");
  // Single-band data: each slice is a group, and slices outside the brain are left out.
  std::vector<unsigned int> icsl;
  if (_sm.MultiBand().MBFactor() == 1) icsl = _sm.IntraCerebralSlices(500);
  const unsigned int n = _sm.NScans(ScanType::Any);
  _tr.ReSize(3, static_cast<int>(n));
  _rot.ReSize(3, static_cast<int>(n));
  for (unsigned int i = 0; i < n; i++) {
    const ECScan& s = _sm.Scan(i, ScanType::Any);
    for (unsigned int j = 0; j < 3; j++) {
      _tr(static_cast<int>(j) + 1, static_cast<int>(i) + 1) = s.GetMovementStd(j, icsl);
      // The factor turns radians into degrees, so _rotth is compared in degrees: 0.01 becomes
      // about 0.573.
      _rot(static_cast<int>(j) + 1, static_cast<int>(i) + 1) = 180.0 * s.GetMovementStd(j + 3, icsl) / 3.141592653589793;
    }
  }
} DRAVEL_CATCH("void DRAVEL::s2vQuant::common_construction()")

std::vector<unsigned int> s2vQuant::FindStillVolumes(ScanType st, const std::vector<unsigned int>& mbsp) const try
{
  std::vector<unsigned int> still;
  for (unsigned int i = 0; i < _sm.NScans(st); i++) {
    unsigned int col = i;
    // The tables are indexed over all scans, while i counts within st, so the column must be
    // mapped. The result keeps i, the index within st.
    if (st == ScanType::DWI) col = _sm.GetDwi2GlobalIndexMapping(i);
    else if (st == ScanType::b0) col = _sm.Getb02GlobalIndexMapping(i);
    bool is_still = true;
    for (unsigned int p : mbsp) {
      if (p < 3) {
        if (_tr(static_cast<int>(p) + 1, static_cast<int>(col) + 1) > _trth) is_still = false;
      } else if (p < 6) {
        // Parameters 3 to 5 sit in rows 1 to 3 of _rot, so p = 4 reads row 2. A value equal to the
        // threshold still counts as still.
        if (_rot(static_cast<int>(p) - 2, static_cast<int>(col) + 1) > _rotth) is_still = false;
      } else throw DravelException("s2vQuant::FindStillVolumes: mbsp out of range");
    }
    if (is_still) still.push_back(i);
  }
  return still;
} DRAVEL_CATCH("std::vector<unsigned int> DRAVEL::s2vQuant::FindStillVolumes(DRAVEL::ScanType, const std::vector<unsigned int> &) const")

} // namespace DRAVEL
