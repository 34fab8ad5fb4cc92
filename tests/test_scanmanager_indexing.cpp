// Scan manager queries over its lists: index mappings, shells, phase encoding,
// least-squares pairs, the spread of the b0 volumes, b0 movement on diffusion-weighted
// volumes and empty edge planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ECScanClasses.h"
#include "common/scan_manager_test_util.h"
#include "scan_test_util.h"

using namespace DRAVEL;
using scan_test_util::FirstLine;
using sm_test_util::Options;
using sm_test_util::Series;
using sm_test_util::SeriesFiles;

namespace {

// Every line printed while f runs and fails (at least two, so that [1] can be read).
std::vector<std::string> PrintedLines(const std::function<void()>& f)
{
  // The capture has to exist before f runs, because the lines compared later are printed during
  // the call.
  test_util::CoutCapture out;
  try {
    // Another exception type than DravelException passes through and fails the test. If f returns
    // normally, the lines are still handed back, so the comparison with the expected message fails
    // instead.
    f();
  } catch (const DravelException&) {
  }
  std::vector<std::string> l = out.Lines();
  // The maximum means resize can lengthen the list but never cut it. A single printed line gives
  // that line and an empty string, so reading [1] stays in range and simply fails to match.
  l.resize(std::max<size_t>(l.size(), 2));
  return l;
}

// Shrinks the grid of series_of to 4 x 4 x 2 voxels. The callers change further members of the
// returned Series before they build SeriesFiles from it, since the manager reads what was written
// then.
Series small_series(const std::vector<double>& bvals)
{
  Series s = sm_test_util::series_of(bvals);
  s.nx = 4;
  s.ny = 4;
  s.nz = 2;
  return s;
}

} // namespace

// b0, DWI, DWI, b0, DWI
TEST(ScanManagerIndexing, MappingsBetweenGlobalAndListIndices)
{
  // The b0 list holds global volumes 0 and 3, the diffusion-weighted list 1, 2 and 4. Position 2
  // of the latter is therefore global volume 4.
  const SeriesFiles f(sm_test_util::series_of({0, 1000, 1000, 0, 1000}));
  const auto sm = sm_test_util::make_manager(f);
  // Addresses are compared, not contents: both lookups must reach the same scan object, so that a
  // change made through one list is seen through the other.
  EXPECT_EQ(&sm->Scan(3, ScanType::Any), &sm->Scan(1, ScanType::b0));
  EXPECT_EQ(&sm->Scan(4, ScanType::Any), &sm->Scan(2, ScanType::DWI));
  EXPECT_EQ(sm->GetGlobalIndex(2, ScanType::DWI), 4u);
  EXPECT_EQ(sm->GetGlobalIndex(1, ScanType::b0), 3u);
  EXPECT_EQ(sm->GetGlobalIndex(3, ScanType::Any), 3u);
  EXPECT_EQ(sm->GetDwi2GlobalIndexMapping(), (std::vector<unsigned int>{1, 2, 4}));
  EXPECT_EQ(sm->Getb02GlobalIndexMapping(), (std::vector<unsigned int>{0, 3}));
  EXPECT_EQ(sm->GetB0Indicies(), (std::vector<unsigned int>{0, 3}));
  // These two go the opposite way, from global index to list position, and have a value only for a
  // volume of the matching kind. The refusals below ask for the wrong kind.
  EXPECT_EQ(sm->GetGlobal2DWIIndexMapping(4), 2u);
  EXPECT_EQ(sm->GetGlobal2b0IndexMapping(3), 1u);
  EXPECT_TRUE(sm->IsB0(3));
  EXPECT_FALSE(sm->IsB0(2));
  const std::vector<DiffPara> d = sm->GetDiffParas(ScanType::DWI);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[2].bVal(), 1000.0);
  EXPECT_EQ(sm->GetDiffParas(ScanType::b0).size(), 2u);
  EXPECT_EQ(sm->GetDiffParas(ScanType::Any).size(), 5u);

  struct Case { const char* name; std::function<void()> call; std::string first_line; };
  // Every index here is the first one past its list, or names a volume of the other kind. The
  // calls are stored as lambdas so that they run inside FirstLine and not while the table is
  // built. IsB0 past the end is expected to report under the name of IsDWI.
  const std::vector<Case> cases = {
    {"DWI index 3 of 3", [&] { sm->Scan(3, ScanType::DWI); }, "DRAVEL::ECScanManager::Scan: index out of range"},
    {"b0 index 2 of 2", [&] { sm->Scan(2, ScanType::b0); }, "DRAVEL::ECScanManager::Scan: index out of range"},
    {"global index 5 of 5", [&] { sm->Scan(5, ScanType::Any); }, "DRAVEL::ECScanManager::Scan: index out of range"},
    {"global b0 as DWI", [&] { sm->GetGlobal2DWIIndexMapping(3); }, "DRAVEL::ECScanManager::GetGlobal2DWIIndexMapping: Global index not dwi"},
    {"global DWI as b0", [&] { sm->GetGlobal2b0IndexMapping(1); }, "DRAVEL::ECScanManager::GetGlobal2b0IndexMapping: Global index not b0"},
    {"dwindx 3", [&] { sm->GetDwi2GlobalIndexMapping(3); }, "DRAVEL::ECScanManager::GetDwi2GlobalIndexMapping: Invalid dwindx"},
    {"b0indx 2", [&] { sm->Getb02GlobalIndexMapping(2); }, "DRAVEL::ECScanManager::Getb02GlobalIndexMapping: Invalid b0indx"},
    {"IsDWI past the end", [&] { sm->IsDWI(5); }, "DRAVEL::ECScanManager::IsDWI: index out of range"},
    {"IsB0 past the end", [&] { sm->IsB0(5); }, "DRAVEL::ECScanManager::IsDWI: index out of range"},
    {"fMRI indices of diffusion data", [&] { sm->GetfMRIIndicies(); }, "DRAVEL::ECScanManager::GetfMRIIndicies: Data not fMRI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FirstLine(c.call), c.first_line);
  }
}

TEST(ScanManagerIndexing, ShellsInGlobalAndDiffusionWeightedIndices)
{
  // The 2000 shell comes first in the series and both shells have a value 10 off, which tests the
  // ordering and the grouping together.
  const SeriesFiles f(sm_test_util::series_of({0, 2000, 1000, 0, 1000, 2000, 1010, 1990}));
  const auto sm = sm_test_util::make_manager(f);
  EXPECT_TRUE(sm->IsShelled());
  std::vector<double> b;
  const auto shells = sm->GetShellIndicies(b);
  ASSERT_EQ(shells.size(), 2u);
  // Shells are ordered by rising b-value, not by first appearance: volume 1 has b = 2000 but
  // belongs to the second shell.
  EXPECT_EQ(shells[0], (std::vector<unsigned int>{2, 4, 6}));
  EXPECT_EQ(shells[1], (std::vector<unsigned int>{1, 5, 7}));
  ASSERT_EQ(b.size(), 2u);
  // The value reported for a shell is the mean of its members: (1000 + 1000 + 1010) / 3 = 1003.33
  // and (2000 + 2000 + 1990) / 3 = 1996.67.
  EXPECT_NEAR(b[0], 3010.0 / 3.0, 1e-9);
  EXPECT_NEAR(b[1], 5990.0 / 3.0, 1e-9);
  std::vector<double> bd;
  const auto dshells = sm->GetDWIShellIndicies(bd);
  ASSERT_EQ(dshells.size(), 2u);
  // The same volumes counted without the b0 volumes 0 and 3. The diffusion-weighted list is 1, 2,
  // 4, 5, 6, 7, so global 2, 4, 6 become 1, 2, 4.
  EXPECT_EQ(dshells[0], (std::vector<unsigned int>{1, 2, 4}));
  EXPECT_EQ(dshells[1], (std::vector<unsigned int>{0, 3, 5}));
  EXPECT_EQ(bd, b);
  EXPECT_EQ(sm->NoOfShells(ScanType::DWI), 2u);
  // The b0 volumes count as one more shell here, giving 2 + 1.
  EXPECT_EQ(sm->NoOfShells(ScanType::Any), 3u);
  EXPECT_EQ(sm->NoOfShells(ScanType::b0), 1u);
}

// Values that do not form shells are refused by the shell queries unless shelling is
// forced (construction itself then needs it forced).
TEST(ScanManagerIndexing, ForcedShellingReturnsTheGroupsFound)
{
  // The eight non-zero values lie 400 apart, so each forms a group of its own. The b0 volumes at
  // both ends, 0 and 9, must not appear in any group.
  const SeriesFiles f(sm_test_util::series_of({0, 300, 700, 1100, 1500, 1900, 2300, 2700, 3100, 0}));
  Options o;
  o.fsh = true;
  const auto sm = sm_test_util::make_manager(f, o);
  EXPECT_TRUE(sm->IsShelled());
  std::vector<double> b;
  const auto shells = sm->GetShellIndicies(b);
  ASSERT_EQ(shells.size(), 8u);
  EXPECT_EQ(shells[0], (std::vector<unsigned int>{1}));
  EXPECT_EQ(shells[7], (std::vector<unsigned int>{8}));
  EXPECT_EQ(b[3], 1500.0);
  EXPECT_EQ(sm->GetDWIShellIndicies(b).size(), 8u);
  // Eight groups plus one for the b0 volumes.
  EXPECT_EQ(sm->NoOfShells(ScanType::Any), 9u);
}

TEST(ScanManagerIndexing, PhaseEncodeDirections)
{
  // The index entries are 1-based rows of the acquisition table: 1 and 2 are opposite directions
  // along y, and 3 is along x.
  struct Case { const char* name; std::vector<unsigned int> index; bool x, y; };
  const Case cases[] = {
    {"+y and -y", {1, 2, 1, 2}, false, true},
    {"one volume along x", {1, 1, 3, 2}, true, true},
    {"x only", {3, 3, 3, 3}, true, false},
  };
  const SeriesFiles f(sm_test_util::series_of({0, 1000, 1000, 1000}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.index = c.index;
    const auto sm = sm_test_util::make_manager(f, o);
    EXPECT_EQ(sm->HasPEinX(), c.x);
    EXPECT_EQ(sm->HasPEinY(), c.y);
    // Both axes need to occur somewhere in the series, not in the same volume: {1, 1, 3, 2}
    // qualifies through its third volume alone.
    EXPECT_EQ(sm->HasPEinXandY(), c.x && c.y);
  }
}

// The first half of the series along one phase encoding, the second half along the
// opposite one, pairwise in the same shell and direction.
TEST(ScanManagerIndexing, LeastSquaresPairs)
{
  struct Case {
    const char* name;
    std::vector<double> bvals;
    std::vector<unsigned int> index;
    std::vector<size_t> dirs;  // direction of each volume
    bool can;
    std::string out;
  };
  // Volume i is paired with volume i + N/2. In the alternating series the leading run of one phase
  // encoding is 1 volume long where 2 are needed. In the two mismatching series, volumes 1 and 4
  // differ in direction or in b-value. Volumes 2 and 5 differ as well, but only the first mismatch
  // is printed.
  const Case cases[] = {
    {"three and three", {0, 1000, 1000, 0, 1000, 1000}, {1, 1, 1, 2, 2, 2}, {0, 1, 2, 0, 1, 2}, true, ""},
    {"alternating four", {0, 1000, 0, 1000}, {1, 2, 1, 2}, {0, 1, 0, 1}, false, "n_dir1 = 1, NScans(ScanType::Any)/2 = 2\n"},
    {"directions differ", {0, 1000, 1000, 0, 1000, 1000}, {1, 1, 1, 2, 2, 2}, {0, 1, 2, 0, 2, 1}, false,
     "Scans 1 and 4 not a match\n"},
    {"shells differ", {0, 1000, 2000, 0, 2000, 1000}, {1, 1, 1, 2, 2, 2}, {0, 1, 1, 0, 1, 1}, false,
     "Scans 1 and 4 not a match\n"},
    // Pairing two of +y with the first two of three -y would drop the fifth volume
    // from the corrected series.
    {"odd count", {0, 1000, 0, 1000, 1000}, {1, 1, 2, 2, 2}, {0, 1, 0, 1, 3}, false, "NScans(ScanType::Any) = 5 is odd\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Directions and indices must be in the Series before SeriesFiles is built from it.
    Series s = small_series(c.bvals);
    for (size_t d : c.dirs) s.bvecs.push_back(sm_test_util::direction(d));
    s.index = c.index;
    const SeriesFiles f(s);
    const auto sm = sm_test_util::make_manager(f);
    {
      // The manager is built before this capture starts, so the exact comparison covers the output
      // of the query alone. The block ends the capture before PrintedLines opens another.
      test_util::CoutCapture out;
      EXPECT_EQ(sm->CanDoLSRResampling(), c.can);
      EXPECT_EQ(out.buf.str(), c.out);
    }
    if (c.can) {
      // Six volumes give three pairs (k, k + 3), so 2 maps to (2, 5) and 3 is the first index
      // refused.
      EXPECT_EQ(sm->NLSRPairs(ScanType::Any), 3u);
      EXPECT_EQ(sm->GetLSRPair(2, ScanType::Any), std::make_pair(2u, 5u));
      EXPECT_EQ(sm->GetLSRPair(0, ScanType::Any), std::make_pair(0u, 3u));
      EXPECT_EQ(FirstLine([&] { sm->GetLSRPair(3, ScanType::Any); }), "DRAVEL::ECScanManager::GetLSRPair: Index out of range");
    }
    else {
      // The test prints its line again, then the refusal follows.
      EXPECT_EQ(PrintedLines([&] { sm->NLSRPairs(ScanType::Any); })[1],
                "DRAVEL::ECScanManager::NLSRPairs: Data not suited for LS-recon");
      EXPECT_EQ(PrintedLines([&] { sm->GetLSRPair(0, ScanType::Any); })[1],
                "DRAVEL::ECScanManager::GetLSRPair: Data not suited for LS-recon");
    }
  }
}

TEST(ScanManagerIndexing, SpreadOfTheB0Volumes)
{
  struct Case { const char* name; unsigned int n; std::vector<unsigned int> b0; bool interspersed, useful; };
  // Interspersed needs a first b0 before 0.25 N and a last one after 0.75 N: for N = 40 the limits
  // 10 and 30 themselves fail. Two b0 volumes are too few even at 0 and 39. Usefulness asks for
  // more: 4 of 100 is too small a share, and the clustered six leave a gap from 4 to 99 although
  // their first and last volumes pass.
  const Case cases[] = {
    {"0,10,20,30 of 40: last not above 0.75 N", 40, {0, 10, 20, 30}, false, true},
    {"0,10,20,35 of 40", 40, {0, 10, 20, 35}, true, true},
    {"first at 0.25 N", 40, {10, 20, 35}, false, false},
    {"two b0", 40, {0, 39}, false, false},
    {"4 of 100: not above 5 %", 100, {0, 30, 60, 90}, true, false},
    {"6 evenly of 100", 100, {0, 20, 40, 60, 80, 99}, true, true},
    {"6 clustered of 100", 100, {0, 1, 2, 3, 4, 99}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> b(c.n, 1000.0);
    for (unsigned int i : c.b0) b[i] = 0.0;
    Series s = small_series(b);
    s.nz = 1;
    // A mask of ones gives the mean of the first b0 voxels to work on in the single plane; an
    // empty mask would make construction fail with a zero mean.
    s.mask = [](int64_t, int64_t, int64_t) { return 1.0f; };
    const SeriesFiles f(s);
    const auto sm = sm_test_util::make_manager(f);
    EXPECT_EQ(sm->B0sAreInterspersed(), c.interspersed);
    EXPECT_EQ(sm->B0sAreUsefulForBonvo(), c.useful);
  }
}

// b0 volumes at 1, 6 and 11; the movement of each diffusion-weighted volume is
// interpolated in global index between the b0 volumes around it.
TEST(ScanManagerIndexing, B0MovementInterpolatedOntoDiffusionWeightedVolumes)
{
  std::vector<double> b(13, 1000.0);
  b[1] = b[6] = b[11] = 0.0;
  const SeriesFiles f(small_series(b));
  const auto sm = sm_test_util::make_manager(f);
  const std::vector<double> p1 = {1, 2, 3, 0.01, 0.02, 0.03}, p6 = {3, -2, 1, 0.03, 0.0, -0.01},
                            p11 = {-1, 0, 5, 0.0, 0.04, 0.02};
  sm->Scan(1, ScanType::Any).SetParams(scan_test_util::Vec(p1), ParametersType::Movement);
  sm->Scan(6, ScanType::Any).SetParams(scan_test_util::Vec(p6), ParametersType::Movement);
  sm->Scan(11, ScanType::Any).SetParams(scan_test_util::Vec(p11), ParametersType::Movement);
  // Volume 0 is diffusion-weighted, so this movement must be replaced by PolateB0MovPar and not
  // survive or enter the interpolation.
  sm->Scan(0, ScanType::Any).SetParams(scan_test_util::Vec({9, 9, 9, 0.1, 0.1, 0.1}), ParametersType::Movement);
  sm->PolateB0MovPar();
  // w is the fraction of the way from the earlier b0 to the later one. Volume 3 lies between 1 and
  // 6, so w = (3 - 1) / 5 = 0.4 and its first parameter is 0.6 * 1 + 0.4 * 3 = 1.8. NEWMAT vectors
  // count from 1, hence the k - 1 on the standard vectors.
  auto expect_mix = [&](unsigned int g, const std::vector<double>& a, const std::vector<double>& c, double w) {
    const NEWMAT::ColumnVector p = sm->Scan(g, ScanType::Any).GetParams(ParametersType::Movement);
    for (int k = 1; k <= 6; k++) EXPECT_NEAR(p(k), (1.0 - w) * a[k - 1] + w * c[k - 1], 1e-12) << g << " " << k;
  };
  // Outside the range of the b0 volumes the nearest one is copied without extrapolation. Passing
  // the same vector twice makes w irrelevant.
  expect_mix(0, p1, p1, 0.0);    // before the first b0
  expect_mix(3, p1, p6, 0.4);
  expect_mix(5, p1, p6, 0.8);
  expect_mix(7, p6, p11, 0.2);
  expect_mix(12, p11, p11, 0.0);  // after the last b0
  const NEWMAT::ColumnVector b0p = sm->Scan(6, ScanType::Any).GetParams(ParametersType::Movement);
  EXPECT_EQ(b0p(1), 3.0);  // b0 volumes keep theirs
}

TEST(ScanManagerIndexing, B0MovementMidwayIsTheMean)
{
  // With b0 volumes at 0 and 10, volume 5 has weight 0.5 on either side, so its first parameter is
  // (1 + 3) / 2 = 2.
  std::vector<double> b(11, 1000.0);
  b[0] = b[10] = 0.0;
  const SeriesFiles f(small_series(b));
  const auto sm = sm_test_util::make_manager(f);
  sm->Scan(0, ScanType::Any).SetParams(scan_test_util::Vec({1, 2, 3, 0.01, 0.02, 0.03}), ParametersType::Movement);
  sm->Scan(10, ScanType::Any).SetParams(scan_test_util::Vec({3, 4, 5, 0.03, 0.04, 0.05}), ParametersType::Movement);
  sm->PolateB0MovPar();
  const NEWMAT::ColumnVector p = sm->Scan(5, ScanType::Any).GetParams(ParametersType::Movement);
  const double mean[6] = {2, 3, 4, 0.02, 0.03, 0.04};
  for (int k = 1; k <= 6; k++) EXPECT_NEAR(p(k), mean[k - 1], 1e-12);
}

TEST(ScanManagerIndexing, EmptyEdgePlanesAreFilled)
{
  Series s = small_series({0, 1000, 1000});
  // The last x plane is empty in every volume; x is not the phase-encode axis, so the
  // plane takes the values of its neighbour.
  s.voxel = [](int64_t x, int64_t y, int64_t z, int64_t t) {
    return x == 3 ? 0.0f : sm_test_util::default_voxel(x, y, z, t);
  };
  const SeriesFiles f(s);
  const auto sm = sm_test_util::make_manager(f);
  // The planes are filled in the images the scans already hold, so the call has to come before
  // GetIma is examined below.
  sm->FillEmptyPlanes();
  for (unsigned int g = 0; g < 3; g++) {
    const PELVAR::volume<float>& ima = sm->Scan(g, ScanType::Any).GetIma();
    // Both sides come from the same scaled image, so the scale factor plays no part and the copied
    // values can be compared exactly.
    for (int64_t z = 0; z < 2; z++)
      for (int64_t y = 0; y < 4; y++) EXPECT_EQ(ima(3, y, z), ima(2, y, z)) << g;
  }
}
