// Batches of consecutive scans of one type whose images fit together in device
// memory, for the list form of Predict. The walk: while (chunk < NScans(st)) { use
// chunk.Indicies(); chunk++; }. After the real batches sits a sentinel holding the
// single value NScans(st), on which the comparison is false and ++ stays.
#ifndef GpuPredictorChunk_h
#define GpuPredictorChunk_h

#include <ostream>
#include <vector>

#include "DravelException.h"
#include "DravelHelperClasses.h"
#include "pelvar/volume.h"

namespace DRAVEL {

class ECScanManager;

class GpuPredictorChunk
{
public:
  GpuPredictorChunk(const ECScanManager& sm, ScanType st);
  // The positions within the type of the current batch's scans, ascending.
  std::vector<unsigned int> Indicies() const try
  {
    return _ind[_curr];
  } DRAVEL_CATCH("std::vector<unsigned int> DRAVEL::GpuPredictorChunk::Indicies() const")
  // To the next batch, never beyond the sentinel.
  GpuPredictorChunk& operator++()
  {
    if (_curr < _nchnk) _curr++;
    return *this;
  }
  GpuPredictorChunk operator++(int) try
  {
    GpuPredictorChunk tmp(*this);
    ++(*this);
    return tmp;
  } DRAVEL_CATCH("DRAVEL::GpuPredictorChunk DRAVEL::GpuPredictorChunk::operator++(int)")
  // True while the last scan of the current batch lies below n.
  bool operator<(unsigned int n) const { return _ind[_curr].back() < n; }

  friend std::ostream& operator<<(std::ostream& out, const GpuPredictorChunk& pc);

private:
  unsigned int _ntot;
  unsigned int _curr;
  unsigned int _nchnk;
  std::vector<std::vector<unsigned int>> _ind;   // _nchnk batches and the sentinel
  std::vector<std::vector<unsigned int>> _gind;  // global indices of the _nchnk batches

  // What one image takes on the device: its voxels and a fixed allowance.
  static unsigned long my_sizeof(const PELVAR::volume<float>& ima) try
  {
    return static_cast<unsigned long>(ima.xsize()) * static_cast<unsigned long>(ima.ysize()) *
             static_cast<unsigned long>(ima.zsize()) * sizeof(float) + 960ul;
  } DRAVEL_CATCH("static unsigned long DRAVEL::GpuPredictorChunk::my_sizeof(const PELVAR::volume<float> &)")
  template <class T>
  static T my_min(const T& a, const T& b) { return a < b ? a : b; }
};

// The global indices of the current batch, each followed by a blank; nothing on the
// sentinel, which has none.
inline std::ostream& operator<<(std::ostream& out, const GpuPredictorChunk& pc) try
{
  if (pc._curr < pc._gind.size())
    for (unsigned int g : pc._gind[pc._curr]) out << g << " ";
  return out;
} DRAVEL_CATCH("std::ostream &DRAVEL::operator<<(std::ostream &, const DRAVEL::GpuPredictorChunk &)")

} // namespace DRAVEL

#endif // GpuPredictorChunk_h
