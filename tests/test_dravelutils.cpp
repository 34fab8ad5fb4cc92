#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "DravelHelperClasses.h"
#include "DravelUtils.h"

using namespace DRAVEL;

namespace {

struct Captured {
  std::stringstream buf;
  std::streambuf* old;
  Captured() : old(std::cout.rdbuf(buf.rdbuf())) {}
  ~Captured() { std::cout.rdbuf(old); }
  std::vector<std::string> Lines() const
  {
    std::vector<std::string> l;
    std::stringstream s(buf.str());
    std::string line;
    while (std::getline(s, line)) l.push_back(line);
    return l;
  }
};

// Sets the process-wide b-range for one test and puts the old value back.
struct BRange {
  double old;
  explicit BRange(double br) : old(DravelUtils::GetbRange()) { DravelUtils::SetbRange(br); }
  ~BRange() { DravelUtils::SetbRange(old); }
};

NEWMAT::ColumnVector Vec(double x, double y, double z)
{
  NEWMAT::ColumnVector v(3);
  v(1) = x; v(2) = y; v(3) = z;
  return v;
}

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
      Captured cap;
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
  EXPECT_FALSE(DravelUtils::GetGroups(dpv, grpi, grpb));  // 1000 and 1150 overlap at b-range 100? no: two shells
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
