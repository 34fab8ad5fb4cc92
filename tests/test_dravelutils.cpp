#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DravelHelperClasses.h"
#include "DravelUtils.h"
#include "common/test_util.h"
#include "lt_test_util.h"

using namespace DRAVEL;
using test_util::CoutCapture;

namespace {

// Sets the process-wide b-range for one test and puts the old value back.
struct BRange {
  double old;
  explicit BRange(double br) : old(DravelUtils::GetbRange()) { DravelUtils::SetbRange(br); }
  ~BRange() { DravelUtils::SetbRange(old); }
};

NEWMAT::ColumnVector Vec(double x, double y, double z) { return lt_test::CV({x, y, z}); }

// Runs of (b-value, count), in input order, all along (1, 0, 0).
std::vector<DiffPara> Runs(std::vector<std::pair<double, unsigned int>> runs)
{
  std::vector<DiffPara> dpv;
  for (const auto& r : runs) for (unsigned int i = 0; i < r.second; i++) dpv.push_back(DiffPara(r.first));
  return dpv;
}

const std::string thrown = ":  Exception thrown";

} // namespace

// ---- b-range tests ----------------------------------------------------------------

TEST(BRangeTests, DefaultRange)
{
  ASSERT_EQ(DravelUtils::GetbRange(), 100.0);
  struct Case { double b; bool dwi; };
  const Case cases[] = {{0.0, false}, {100.0, false}, {100.0001, true}, {-5.0, false}, {std::nan(""), false}, {1000.0, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(DravelUtils::IsDiffusionWeighted(DiffPara(c.b)), c.dwi) << c.b;
    EXPECT_EQ(DravelUtils::Isb0(DiffPara(c.b)), !c.dwi) << c.b;
  }
  struct Pair { double b1, b2; bool same; };
  const Pair pairs[] = {{1000, 1099.9, true}, {1000, 1100, false}, {1100, 1000, false}, {1000, 900.1, true},
                        {0, 0, true}, {std::nan(""), std::nan(""), false}, {std::nan(""), 1000, false}};
  for (const Pair& p : pairs) EXPECT_EQ(DravelUtils::AreInSameShell(DiffPara(p.b1), DiffPara(p.b2)), p.same) << p.b1 << " " << p.b2;
}

TEST(BRangeTests, Directions)
{
  const DiffPara x(Vec(1, 0, 0), 1000.0);
  EXPECT_TRUE(DravelUtils::HaveSameDirection(x, DiffPara(Vec(0.9995, 0.0316, 0), 1000.0)));
  EXPECT_FALSE(DravelUtils::HaveSameDirection(x, DiffPara(Vec(-1, 0, 0), 1000.0)));
  EXPECT_FALSE(DravelUtils::HaveSameDirection(x, DiffPara(Vec(0.99, 0.141, 0), 1000.0)));
  // A b0 volume's zero vector has no direction in common with anything.
  const DiffPara z(Vec(0, 0, 0), 0.0);
  EXPECT_FALSE(DravelUtils::HaveSameDirection(z, z));
  EXPECT_FALSE(DravelUtils::HaveSameDirection(z, x));
}

TEST(BRangeTests, ChangedRangeIsReadAtEachCall)
{
  const DiffPara a(1000.0), b(1150.0), lo(150.0);
  EXPECT_FALSE(DravelUtils::AreInSameShell(a, b));
  EXPECT_TRUE(DravelUtils::IsDiffusionWeighted(lo));
  {
    BRange br(200.0);
    EXPECT_EQ(DravelUtils::GetbRange(), 200.0);
    EXPECT_TRUE(DravelUtils::AreInSameShell(a, b));
    EXPECT_TRUE(DravelUtils::Isb0(lo));
    EXPECT_TRUE(a == b);
  }
  EXPECT_FALSE(a == b);
}

// ---- shell grouping ---------------------------------------------------------------

TEST(ShellGrouping, TableOfBValueLists)
{
  struct Case {
    const char* name;
    std::vector<std::pair<double, unsigned int>> runs;
    std::vector<double> means;                 // empty when an error is expected
    std::vector<unsigned int> counts;
    bool shelled;
    bool error;
  };
  const Case cases[] = {
    {"b0 and two shells", {{0, 10}, {1000, 30}, {2000, 30}}, {0, 1000, 2000}, {10, 30, 30}, true, false},
    {"small third shell", {{0, 5}, {1000, 60}, {3000, 6}}, {0, 1000, 3000}, {5, 60, 6}, false, false},
    {"no b0", {{1000, 30}, {2000, 30}}, {1000, 2000}, {30, 30}, true, false},
    {"one shell, no b0", {{1000, 30}}, {1000}, {30}, true, false},
    {"b0 and five shells", {{0, 5}, {500, 10}, {1000, 10}, {1500, 10}, {2000, 10}, {2500, 10}},
     {0, 500, 1000, 1500, 2000, 2500}, {5, 10, 10, 10, 10, 10}, true, false},
    {"b0 and six shells", {{0, 5}, {500, 10}, {1000, 10}, {1500, 10}, {2000, 10}, {2500, 10}, {3000, 10}},
     {0, 500, 1000, 1500, 2000, 2500, 3000}, {5, 10, 10, 10, 10, 10, 10}, false, false},
    {"six shells, no b0", {{500, 10}, {1000, 10}, {1500, 10}, {2000, 10}, {2500, 10}, {3000, 10}},
     {500, 1000, 1500, 2000, 2500, 3000}, {10, 10, 10, 10, 10, 10}, false, false},
    {"largest is twice the mean count", {{1000, 20}, {2000, 5}, {3000, 5}}, {1000, 2000, 3000}, {20, 5, 5}, false, false},
    {"largest just below twice", {{1000, 19}, {2000, 6}, {3000, 5}}, {1000, 2000, 3000}, {19, 6, 5}, true, false},
    {"smallest a third of the mean", {{1000, 12}, {2000, 12}, {3000, 3}}, {1000, 2000, 3000}, {12, 12, 3}, false, false},
    {"smallest just above a third", {{1000, 12}, {2000, 11}, {3000, 4}}, {1000, 2000, 3000}, {12, 11, 4}, true, false},
    {"mean count rounds from 5.5", {{0, 3}, {1000, 7}, {2000, 4}}, {0, 1000, 2000}, {3, 7, 4}, true, false},
    {"low b-values join the b0 group", {{0, 5}, {50, 5}, {1000, 10}, {2000, 10}}, {25, 1000, 2000}, {10, 10, 10}, true, false},
    {"b0 not first", {{1000, 10}, {0, 5}, {2000, 10}}, {0, 1000, 2000}, {5, 10, 10}, true, false},
    {"volume between two means", {{0, 5}, {1000, 10}, {1090, 1}, {1180, 10}}, {}, {}, true, true},
    {"volume beyond its mean", {{0, 5}, {1000, 1}, {901, 10}, {1099, 1}}, {}, {}, true, true},
    {"overlapping shells, not shelled", {{0, 5}, {1000, 10}, {1100, 10}}, {0, 1000, 1100}, {5, 20, 20}, false, false},
    {"only b0 volumes", {{0, 4}, {5, 2}}, {5.0 / 3.0}, {6}, false, false},
    {"no volumes", {}, {}, {}, false, false},
  };
  const std::string getgroups4 =
    "static bool DRAVEL::DravelUtils::GetGroups(const std::vector<DRAVEL::DiffPara> &, std::vector<std::vector<unsigned int>> &, "
    "std::vector<unsigned int> &, std::vector<double> &)";
  const std::string worker =
    "static bool DRAVEL::DravelUtils::get_groups(const std::vector<DRAVEL::DiffPara> &, std::vector<std::vector<unsigned int>> &, "
    "std::vector<unsigned int> &, std::vector<double> &)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<DiffPara> dpv = Runs(c.runs);
    std::vector<std::vector<unsigned int>> grps;
    std::vector<unsigned int> grpi;
    std::vector<double> grpb;
    if (c.error) {
      CoutCapture cap;
      try {
        DravelUtils::GetGroups(dpv, grps, grpi, grpb);
        ADD_FAILURE() << "no exception";
      } catch (const DravelException& e) {
        EXPECT_EQ(std::string(e.what()), "DRAVEL::DravelUtils.cpp:::  " + getgroups4 + thrown);
      }
      const std::vector<std::string> expected = {"DRAVEL::DravelUtils::get_groups: Inconsistent b-values detected",
                                                 "DRAVEL::DravelUtils.cpp:::  " + worker + thrown};
      EXPECT_EQ(cap.Lines(), expected);
      continue;
    }
    EXPECT_EQ(DravelUtils::GetGroups(dpv, grps, grpi, grpb), c.shelled);
    ASSERT_EQ(grpb.size(), c.means.size());
    for (size_t j = 0; j < grpb.size(); j++) EXPECT_NEAR(grpb[j], c.means[j], 1e-9) << j;
    ASSERT_EQ(grps.size(), c.counts.size());
    for (size_t j = 0; j < grps.size(); j++) {
      EXPECT_EQ(grps[j].size(), c.counts[j]) << j;
      EXPECT_TRUE(std::is_sorted(grps[j].begin(), grps[j].end()));
    }
    ASSERT_EQ(grpi.size(), dpv.size());
    // The other forms give the same answer.
    EXPECT_EQ(DravelUtils::IsShelled(dpv), c.shelled);
    EXPECT_EQ(DravelUtils::IsMultiShell(dpv), c.shelled && c.means.size() > 1);
    std::vector<unsigned int> grpi2;
    std::vector<double> grpb2;
    EXPECT_EQ(DravelUtils::GetGroups(dpv, grpi2, grpb2), c.shelled);
    EXPECT_EQ(grpi2, grpi);
    std::vector<std::vector<unsigned int>> grps3;
    std::vector<double> grpb3;
    EXPECT_EQ(DravelUtils::GetGroups(dpv, grps3, grpb3), c.shelled);
    EXPECT_EQ(grps3, grps);
    EXPECT_EQ(grpb3, grpb);
  }
}

TEST(ShellGrouping, AssignmentOfEachVolume)
{
  // Input order 1000, 0, 2000: the groups follow the sorted means, not the input.
  const std::vector<DiffPara> dpv = Runs({{1000, 2}, {0, 1}, {2000, 2}, {1010, 1}});
  std::vector<std::vector<unsigned int>> grps;
  std::vector<unsigned int> grpi;
  std::vector<double> grpb;
  DravelUtils::GetGroups(dpv, grps, grpi, grpb);
  EXPECT_EQ(grpi, (std::vector<unsigned int>{1, 1, 0, 2, 2, 1}));
  EXPECT_EQ(grps, (std::vector<std::vector<unsigned int>>{{2}, {0, 1, 5}, {3, 4}}));
  EXPECT_NEAR(grpb[1], 1010.0 / 3.0 + 2000.0 / 3.0, 1e-9);

  // A volume within range of two means is listed in both; its index is the later one.
  const std::vector<DiffPara> ov = Runs({{0, 5}, {1000, 10}, {1100, 10}});
  std::vector<std::vector<unsigned int>> ogrps;
  std::vector<unsigned int> ogrpi;
  std::vector<double> ogrpb;
  EXPECT_FALSE(DravelUtils::GetGroups(ov, ogrps, ogrpi, ogrpb));
  EXPECT_EQ(ogrpi[5], 2u);
  EXPECT_EQ(ogrps[1].front(), 5u);
  EXPECT_EQ(ogrps[2].front(), 5u);
}

TEST(ShellGrouping, DependsOnTheBRange)
{
  const std::vector<DiffPara> dpv = Runs({{0, 5}, {1000, 10}, {1150, 10}});
  std::vector<double> grpb;
  std::vector<unsigned int> grpi;
  EXPECT_TRUE(DravelUtils::GetGroups(dpv, grpi, grpb));  // two shells at b-range 100
  EXPECT_EQ(grpb.size(), 3u);
  BRange br(200.0);
  std::vector<double> grpb2;
  std::vector<unsigned int> grpi2;
  EXPECT_TRUE(DravelUtils::GetGroups(dpv, grpi2, grpb2));
  ASSERT_EQ(grpb2.size(), 2u);
  EXPECT_DOUBLE_EQ(grpb2[1], 1075.0);
}

TEST(DiffusionSelection, IndicesAndParameters)
{
  const std::vector<DiffPara> dpv = {DiffPara(0.0), DiffPara(Vec(0, 1, 0), 1000.0), DiffPara(5.0), DiffPara(Vec(0, 0, 2), 2000.0)};
  EXPECT_EQ(DravelUtils::GetIndiciesOfDWIs(dpv), (std::vector<unsigned int>{1, 3}));
  const std::vector<DiffPara> dwi = DravelUtils::GetDWIDiffParas(dpv);
  ASSERT_EQ(dwi.size(), 2u);
  EXPECT_EQ(dwi[0].bVal(), 1000.0);
  EXPECT_EQ(dwi[1].bVal(), 2000.0);
  EXPECT_EQ(dwi[1].bVec()(3), 1.0);
  EXPECT_TRUE(DravelUtils::GetIndiciesOfDWIs({}).empty());
  EXPECT_TRUE(DravelUtils::GetIndiciesOfDWIs({DiffPara(0.0), DiffPara(100.0)}).empty());
}

TEST(ModelString, NamesEveryModel)
{
  struct Case { ECModelType mt; const char* text; };
  const Case cases[] = {
    {ECModelType::NoEC, "No EC model"}, {ECModelType::Linear, "Linear EC model"},
    {ECModelType::Quadratic, "Quadratic EC model"}, {ECModelType::Cubic, "Cubic EC model"},
    {ECModelType::Unknown, "Unknown EC model"}, {static_cast<ECModelType>(9), "Unknown EC model"},
    {static_cast<ECModelType>(-1), "Unknown EC model"},
  };
  for (const Case& c : cases) EXPECT_EQ(DravelUtils::ModelString(c.mt), c.text);
}

TEST(MatchingPair, OppositePhaseEncodingSameShellAndDirection)
{
  const AcqPara up(Vec(0, 1, 0), 0.05), down(Vec(0, -1, 0), 0.05), up2(Vec(0, 2, 0), 0.05), left(Vec(-1, 0, 0), 0.05);
  const AcqPara down_slow(Vec(0, -1, 0), 0.08);
  const DiffPara x1000(Vec(1, 0, 0), 1000.0), x1050(Vec(1, 0, 0), 1050.0), mx1000(Vec(-1, 0, 0), 1000.0);
  const DiffPara y1000(Vec(0, 1, 0), 1000.0), x2000(Vec(1, 0, 0), 2000.0);
  const DiffPara b0a(Vec(1, 0, 0), 0.0), b0b(Vec(0, 0, 0), 0.0), b0c(Vec(0, 1, 0), 50.0);
  struct Case { const char* name; const AcqPara& a1; const DiffPara& d1; const AcqPara& a2; const DiffPara& d2; bool pair; };
  const Case cases[] = {
    {"opposite, same dwi", up, x1000, down, x1000, true},
    {"opposite, same shell and direction", up, x1000, down, x1050, true},
    {"readout time plays no part", up, x1000, down_slow, x1000, true},
    {"same phase encoding", up, x1000, up, x1000, false},
    {"orthogonal phase encoding", up, x1000, left, x1000, false},
    {"dot product -2", up2, x1000, down, x1000, false},
    {"other shell", up, x1000, down, x2000, false},
    {"other direction", up, x1000, down, y1000, false},
    {"opposite direction", up, x1000, down, mx1000, false},
    {"b0 pair, any vectors", up, b0a, down, b0b, true},
    {"b0 pair, small b", down, b0c, up, b0a, true},
    {"b0 with dwi", up, b0a, down, x1000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DravelUtils::AreMatchingPair(c.a1, c.d1, c.a2, c.d2), c.pair) << c.name;
  }
}

// ---- thread ranges ----------------------------------------------------------------

TEST(ScansPerThread, Partitions)
{
  struct Case { unsigned int nscans, nthreads; std::vector<unsigned int> bounds; };
  const Case cases[] = {
    {10, 3, {0, 3, 6, 10}},
    {2, 4, {0, 0, 1, 1, 2}},
    {7, 1, {0, 7}},
    {0, 2, {0, 0, 0}},
    {122, 14, {0, 8, 17, 26, 34, 43, 52, 60, 69, 78, 87, 95, 104, 113, 122}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DravelUtils::ScansPerThread(c.nscans, c.nthreads), c.bounds) << c.nscans << " on " << c.nthreads;
  }
  // Every partition covers every scan once, in non-decreasing ranges.
  for (unsigned int ns = 0; ns < 40; ns++) {
    for (unsigned int nt = 1; nt < 12; nt++) {
      const std::vector<unsigned int> b = DravelUtils::ScansPerThread(ns, nt);
      ASSERT_EQ(b.size(), nt + 1);
      EXPECT_EQ(b.front(), 0u);
      EXPECT_EQ(b.back(), ns);
      EXPECT_TRUE(std::is_sorted(b.begin(), b.end())) << ns << " " << nt;
    }
  }
}

TEST(Negate, EveryVectorKeepsItsPlace)
{
  EXPECT_TRUE(DravelUtils::Negate({}).empty());
  const std::vector<arma::colvec> in = {arma::colvec{1.0, -2.0}, arma::colvec(), arma::colvec{0.5}};
  const std::vector<arma::colvec> out = DravelUtils::Negate(in);
  ASSERT_EQ(out.size(), 3u);
  ASSERT_EQ(out[0].n_elem, 2u);
  EXPECT_EQ(out[0](0), -1.0);
  EXPECT_EQ(out[0](1), 2.0);
  EXPECT_EQ(out[1].n_elem, 0u);
  EXPECT_EQ(out[2](0), -0.5);
  EXPECT_EQ(in[0](0), 1.0);  // the input is untouched
}

// ---- image helpers ----------------------------------------------------------------

TEST(ConvertMaskToFloat, KeepsGridAndSignedBytes)
{
  PELVAR::volume<char> cm(3, 2, 2);
  cm = 0;
  cm(0, 0, 0) = 1;
  cm(2, 1, 1) = static_cast<char>(255);
  cm(1, 1, 0) = 7;
  cm.setdims(1.5f, 2.0f, 3.0f);
  NEWMAT::Matrix sf(4, 4);
  sf = 0.0;
  sf(1, 1) = -1.5; sf(2, 2) = 2.0; sf(3, 3) = 3.0; sf(4, 4) = 1.0; sf(1, 4) = 10.0;
  cm.set_sform(2, sf);
  const PELVAR::volume<float> fm = DravelUtils::ConvertMaskToFloat(cm);
  ASSERT_EQ(fm.xsize(), 3);
  ASSERT_EQ(fm.ysize(), 2);
  ASSERT_EQ(fm.zsize(), 2);
  EXPECT_EQ(fm.xdim(), 1.5f);
  EXPECT_EQ(fm.zdim(), 3.0f);
  EXPECT_EQ(fm.sform_code(), 2);
  EXPECT_EQ(fm.sform_mat()(1, 4), 10.0);
  EXPECT_EQ(fm(0, 0, 0), 1.0f);
  EXPECT_EQ(fm(2, 1, 1), -1.0f);
  EXPECT_EQ(fm(1, 1, 0), 7.0f);
  EXPECT_EQ(fm(1, 0, 0), 0.0f);
}

TEST(ConvertMaskToFloat, EverySignedByteOfBlocksAndTail)
{
  // Below, at and past a block of sixteen voxels, with a tail: each voxel is its byte
  // read as signed, wherever it falls.
  const struct { int64_t nx, ny, nz; } sizes[] = {{15, 1, 1}, {16, 1, 1}, {4, 4, 2}, {5, 3, 3}};
  for (const auto& sz : sizes) {
    PELVAR::volume<char> cm(sz.nx, sz.ny, sz.nz);
    const int64_t n = cm.nvoxels();
    SCOPED_TRACE(n);
    char* c = cm.nsfbegin();
    for (int64_t v = 0; v < n; v++) c[v] = static_cast<char>((v * 37) % 256);
    const PELVAR::volume<float> fm = DravelUtils::ConvertMaskToFloat(cm);
    ASSERT_EQ(fm.nvoxels(), n);
    for (int64_t v = 0; v < n; v++)
      EXPECT_EQ(fm.fbegin()[v], static_cast<float>(static_cast<signed char>((v * 37) % 256))) << v;
  }
}

namespace {

// An impulse in the middle of a row of voxels: after smoothing, the voxels that are
// not zero show the length of the kernel along x.
unsigned int KernelLengthAlongX(float fwhm, float xdim)
{
  const int nx = 15;
  PELVAR::volume<float> ima(nx, 1, 1), mask(nx, 1, 1);
  ima = 0.0f;
  mask = 1.0f;
  ima.setdims(xdim, 50.0f, 50.0f);  // large voxels across: no spread along y and z
  mask.setdims(xdim, 50.0f, 50.0f);
  ima(nx / 2, 0, 0) = 1.0f;
  const PELVAR::volume<float> s = DravelUtils::Smooth(ima, fwhm, mask);
  unsigned int n = 0;
  for (int x = 0; x < nx; x++) if (s(x, 0, 0) != 0.0f) n++;
  return n;
}

} // namespace

TEST(Smooth, KernelLengthFollowsWidth)
{
  const double c = std::sqrt(8.0 * std::log(2.0));  // fwhm of a unit standard deviation
  struct Case { float fwhm, xdim; unsigned int n; };
  const Case cases[] = {
    {4.0f, 2.0f, 3},                               // s about 0.85
    {10.0f, 2.0f, 7},                              // s about 2.12
    {0.0f, 2.0f, 1},                               // s = 0: no spread at all
    {static_cast<float>(c), 1.0f, 3},              // s = 1: trunc(0.999) = 0
    {static_cast<float>(1.0015 * c), 1.0f, 5},     // just above 1.001
  };
  for (const Case& k : cases) EXPECT_EQ(KernelLengthAlongX(k.fwhm, k.xdim), k.n) << k.fwhm << " on " << k.xdim;
}

TEST(Smooth, MaskedVolumeByVolume)
{
  PELVAR::volume<float> ima(5, 5, 3, 2), mask(5, 5, 3);
  ima = 0.0f;
  mask = 1.0f;
  ima(2, 2, 1, 0) = 8.0f;
  ima(0, 0, 0, 1) = 4.0f;
  ima(4, 4, 2, 1) = 2.0f;
  mask(2, 3, 1) = 0.0f;
  const PELVAR::volume<float> s = DravelUtils::Smooth(ima, 3.0f, mask);
  ASSERT_EQ(s.tsize(), 2);
  EXPECT_EQ(s(2, 3, 1, 0), 0.0f);  // outside the mask
  EXPECT_GT(s(2, 1, 1, 0), 0.0f);
  EXPECT_LT(s(2, 2, 1, 0), 8.0f);
  // Each volume is smoothed on its own: the same as smoothing it alone.
  for (int t = 0; t < 2; t++) {
    PELVAR::volume<float> one(5, 5, 3);
    for (int z = 0; z < 3; z++) for (int y = 0; y < 5; y++) for (int x = 0; x < 5; x++) one(x, y, z) = ima(x, y, z, t);
    const PELVAR::volume<float> so = DravelUtils::Smooth(one, 3.0f, mask);
    for (int z = 0; z < 3; z++)
      for (int y = 0; y < 5; y++)
        for (int x = 0; x < 5; x++) EXPECT_EQ(s(x, y, z, t), so(x, y, z)) << x << y << z << t;
  }
}

TEST(Smooth, MaskMustPadWithZeros)
{
  PELVAR::volume<float> ima(3, 3, 3), mask(3, 3, 3);
  ima = 1.0f;
  mask = 1.0f;
  for (PELVAR::extrapolation ep : {PELVAR::mirror, PELVAR::periodic, PELVAR::extraslice}) {
    mask.setextrapolationmethod(ep);
    CoutCapture cap;
    try {
      DravelUtils::Smooth(ima, 2.0f, mask);
      ADD_FAILURE() << "no exception";
    } catch (const DravelException& e) {
      EXPECT_EQ(std::string(e.what()),
                "DRAVEL::DravelUtils.cpp:::  static PELVAR::volume<float> DRAVEL::DravelUtils::Smooth(const PELVAR::volume<float> &, "
                "float, const PELVAR::volume<float> &)" + thrown);
    }
    EXPECT_EQ(cap.Lines(), std::vector<std::string>{"DRAVEL::DravelUtils::Smooth: mask must use zeropad for extrapolation"});
  }
}

TEST(MakeNoiseIma, GaussianOnTheTemplateGrid)
{
  PELVAR::volume<float> tmpl(20, 20, 20);
  tmpl = 123.0f;
  tmpl.setdims(2.0f, 2.5f, 3.0f);
  const PELVAR::volume<float> n1 = DravelUtils::MakeNoiseIma(tmpl, 5.0f, 2.0f);
  const PELVAR::volume<float> n2 = DravelUtils::MakeNoiseIma(tmpl, 5.0f, 2.0f);
  EXPECT_EQ(n1.ydim(), 2.5f);
  double sum = 0.0, sum2 = 0.0;
  unsigned int same = 0, beyond3 = 0;
  const double nvox = 8000.0;
  for (int z = 0; z < 20; z++)
    for (int y = 0; y < 20; y++)
      for (int x = 0; x < 20; x++) {
        const float v = n1(x, y, z);
        ASSERT_TRUE(std::isfinite(v));
        sum += v;
        sum2 += static_cast<double>(v) * v;
        if (v == n2(x, y, z)) same++;
        if (std::fabs(v - 5.0f) > 6.0f) beyond3++;
      }
  const double mean = sum / nvox, sd = std::sqrt(sum2 / nvox - mean * mean);
  EXPECT_NEAR(mean, 5.0, 0.1);
  EXPECT_NEAR(sd, 2.0, 0.1);
  EXPECT_LT(beyond3, 60u);  // about 22 expected beyond three standard deviations
  EXPECT_LT(same, 5u);      // the generator moves on from call to call
}

TEST(MakeNoiseIma, ConcurrentCallsGiveFiniteDistinctImages)
{
  PELVAR::volume<float> tmpl(8, 8, 8);
  tmpl = 0.0f;
  const int nthr = 4;
  std::vector<PELVAR::volume<float>> out(nthr);
  std::vector<std::thread> th;
  for (int t = 0; t < nthr; t++) th.emplace_back([&out, &tmpl, t]() { out[t] = DravelUtils::MakeNoiseIma(tmpl, 0.0f, 1.0f); });
  for (auto& t : th) t.join();
  std::set<float> values;
  for (const auto& v : out) {
    for (int z = 0; z < 8; z++)
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
          ASSERT_TRUE(std::isfinite(v(x, y, z)));
          values.insert(v(x, y, z));
        }
  }
  // Shared generator state that lost updates would repeat numbers across threads.
  EXPECT_GT(values.size(), static_cast<size_t>(nthr * 512 - 4));
}

namespace {

// Counts the writes of the interpolation settings.
class CountingVolume : public PELVAR::volume<float>
{
public:
  CountingVolume() : PELVAR::volume<float>(2, 2, 2) {}
  void setextrapolationmethod(PELVAR::extrapolation ep) const override { writes++; PELVAR::volume<float>::setextrapolationmethod(ep); }
  void setinterpolationmethod(PELVAR::interpolation im) const override { writes++; PELVAR::volume<float>::setinterpolationmethod(im); }
  void setsplineorder(int order) const override { writes++; PELVAR::volume<float>::setsplineorder(order); }
  mutable int writes = 0;
};

} // namespace

TEST(InterpolationSetters, WriteOnlyWhatDiffers)
{
  CountingVolume cv;
  PELVAR::volume<float>& v = cv;
  v.setinterpolationmethod(PELVAR::trilinear);
  v.setextrapolationmethod(PELVAR::zeropad);
  cv.writes = 0;
  DravelUtils::SetSplineInterp(v);
  EXPECT_EQ(v.getinterpolationmethod(), PELVAR::spline);
  EXPECT_EQ(v.getsplineorder(), 3);
  EXPECT_EQ(v.getextrapolationmethod(), PELVAR::mirror);
  const int first = cv.writes;
  EXPECT_GE(first, 2);
  DravelUtils::SetSplineInterp(v);
  EXPECT_EQ(cv.writes, first);  // already spline of order 3 with mirror: nothing written

  // Through a const reference: the settings are mutable state of the volume.
  const PELVAR::volume<float>& cref = cv;
  DravelUtils::SetTrilinearInterp(cref);
  EXPECT_EQ(cref.getinterpolationmethod(), PELVAR::trilinear);
  EXPECT_EQ(cref.getextrapolationmethod(), PELVAR::mirror);
  EXPECT_EQ(cv.writes, first + 1);
  DravelUtils::SetTrilinearInterp(cref);
  EXPECT_EQ(cv.writes, first + 1);

  v.setsplineorder(2);
  DravelUtils::SetSplineInterp(cref);
  EXPECT_EQ(cref.getinterpolationmethod(), PELVAR::spline);
  EXPECT_EQ(cref.getsplineorder(), 3);
}

TEST(ReadDWIVolume4D, ReadsOnlyDiffusionWeightedVolumes)
{
  const test_util::ScratchDir scratch("dravel_du_");
  const std::string fname = scratch.file("series.nii.gz");
  PELVAR::volume<float> series(3, 2, 2, 4);
  series.setdims(2.0f, 2.0f, 2.5f);
  for (int t = 0; t < 4; t++)
    for (int z = 0; z < 2; z++)
      for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++) series(x, y, z, t) = static_cast<float>(100 * t + 10 * z + 3 * y + x);
  ASSERT_EQ(PELVAR::write_volume4D(series, fname), 0);
  const std::vector<DiffPara> dpars = {DiffPara(0.0), DiffPara(Vec(1, 0, 0), 1000.0), DiffPara(0.0), DiffPara(Vec(0, 1, 0), 1000.0)};
  PELVAR::volume<float> dwis;
  EXPECT_EQ(DravelUtils::read_DWI_volume4D(dwis, fname, dpars), 1);
  ASSERT_EQ(dwis.xsize(), 3);
  ASSERT_EQ(dwis.zsize(), 2);
  ASSERT_EQ(dwis.tsize(), 2);
  for (int i = 0; i < 2; i++) {
    const int t = 2 * i + 1;
    for (int z = 0; z < 2; z++)
      for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++) EXPECT_EQ(dwis(x, y, z, i), series(x, y, z, t)) << x << y << z << i;
  }
  // A missing file is reported through the wrapper.
  {
    CoutCapture cap;
    try {
      DravelUtils::read_DWI_volume4D(dwis, scratch.file("none.nii.gz"), dpars);
      ADD_FAILURE() << "no exception";
    } catch (const DravelException& e) {
      EXPECT_EQ(std::string(e.what()), "DRAVEL::DravelUtils.cpp:::  static int DRAVEL::DravelUtils::read_DWI_volume4D(PELVAR::volume<float> &, "
                                       "const std::string &, const std::vector<DRAVEL::DiffPara> &)" + thrown);
    }
    EXPECT_FALSE(cap.Lines().empty());
  }
}
