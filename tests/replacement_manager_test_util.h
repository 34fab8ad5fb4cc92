// Slice statistics built from cells (voxel count, mean, spread) and a view of a
// ReplacementManager's state through its debug dump, for the outlier tests.
#ifndef DRAVEL_TESTS_REPLACEMENT_MANAGER_TEST_UTIL_H
#define DRAVEL_TESTS_REPLACEMENT_MANAGER_TEST_UTIL_H

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DravelHelperClasses.h"
#include "common/test_util.h"
#include "pelvar/pelvar.h"

namespace rm_test_util {

// n counted voxels of values d + e and d - e in turn (so the mean is d and, for even n,
// the mean square d^2 + e^2).
struct Cell {
  unsigned int n;
  float d;
  float e = 0.0f;
};

// The statistics of one scan from its cells, slice 0 first.
inline DRAVEL::DiffStats stats_of(const std::vector<Cell>& slices)
{
  unsigned int nx = 1;
  for (const Cell& c : slices) nx = std::max(nx, c.n);
  PELVAR::volume<float> diff(nx, 1, static_cast<int64_t>(slices.size()));
  PELVAR::volume<float> mask(nx, 1, static_cast<int64_t>(slices.size()));
  diff = 0.0f;
  mask = 0.0f;
  for (size_t k = 0; k < slices.size(); k++) {
    for (unsigned int i = 0; i < slices[k].n; i++) {
      diff(i, 0, static_cast<int64_t>(k)) = slices[k].d + (i % 2 ? -slices[k].e : slices[k].e);
      mask(i, 0, static_cast<int64_t>(k)) = 1.0f;
    }
  }
  return DRAVEL::DiffStats(diff, mask);
}

// cells[scan][slice]
inline DRAVEL::DiffStatsVector dsv_of(const std::vector<std::vector<Cell>>& cells)
{
  DRAVEL::DiffStatsVector dsv(static_cast<unsigned int>(cells.size()));
  for (unsigned int s = 0; s < cells.size(); s++) dsv[s] = stats_of(cells[s]);
  return dsv;
}

inline std::vector<unsigned int> identity_map(unsigned int n)
{
  std::vector<unsigned int> m(n);
  for (unsigned int i = 0; i < n; i++) m[i] = i;
  return m;
}

// The manager's debug dump with every scan mapped onto itself.
inline nlohmann::json debug_of(const DRAVEL::ReplacementManager& rm)
{
  test_util::ScratchDir dir("dravel_rm_");
  rm.WriteDebugInfo(dir.file("dbg.json"), identity_map(rm.NScan()), rm.NScan());
  return nlohmann::json::parse(test_util::read_file(dir.file("dbg.json")));
}

// Stored deviation of the mean difference of slice sl of scan s.
inline double slice_nsv(const DRAVEL::ReplacementManager& rm, unsigned int s, unsigned int sl)
{
  const std::vector<nlohmann::json> maps = rm.WriteMatrixReport(identity_map(rm.NScan()), rm.NScan(), "", "", "", false);
  return maps[1][1][s][sl].get<double>();
}

} // namespace rm_test_util

#endif
