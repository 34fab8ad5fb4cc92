// Iteration diagnostics and debug dumps: the history rows, the average mss line, the
// per-iteration slice statistics and outlier map files, the predictor dumps by debug
// level, and the unused rotation helper on movement models of every order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dravel.h"
#include "registration_test_util.h"

using namespace DRAVEL;
using reg_test_util::InDirectory;

namespace {

// Four slices per volume match the 4 handed to each ReplacementManager below, so the two have to
// change together.
reg_test_util::SeriesSpec series_spec()
{
  reg_test_util::SeriesSpec s;
  s.nx = 12;
  s.ny = 12;
  s.nz = 4;
  s.bvals = reg_test_util::standard_bvals(6);
  return s;
}

// Directory iteration has no guaranteed order, so the names are sorted before callers compare them
// as whole lists. Subdirectories are listed by name but not entered.
std::vector<std::string> files_in(const std::string& dir)
{
  std::vector<std::string> n;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n.push_back(e.path().filename().string());
  std::sort(n.begin(), n.end());
  return n;
}

class DiagnosticsTest : public ::testing::Test
{
protected:
  // Googletest builds a new fixture for each test, so the series is shared by the cases looped
  // over inside one test but not between tests.
  reg_test_util::Series series{series_spec()};
};

} // namespace

TEST_F(DiagnosticsTest, HistoryRowsAndAverageLine)
{
  for (bool verbose : {false, true}) {
    // Options and manager are rebuilt on each pass, so parameters set in the first pass cannot
    // carry over into the second.
    auto clo = reg_test_util::options(series.args(verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{}));
    auto sm = reg_test_util::manager(*clo);
    const unsigned int n = sm->NScans(ScanType::DWI);
    const int np = static_cast<int>(sm->Scan(0, ScanType::DWI).NParam(ParametersType::All));
    // Scan s holds parameters 100 s + k, k = 1 .. np.
    for (unsigned int s = 0; s < n; s++) {
      NEWMAT::ColumnVector p(np);
      for (int k = 1; k <= np; k++) p(k) = 100.0 * s + k;
      sm->Scan(s, ScanType::DWI).SetParams(p, ParametersType::All);
    }
    std::vector<double> mss(n);
    for (unsigned int s = 0; s < n; s++) mss[s] = 0.5 + s;
    // There is one row per iteration, and a row of phist holds the np parameters of scan 0, then
    // those of scan 1, and so on. Parameter k of scan s is therefore in column s * np + k.
    NEWMAT::Matrix msshist(3, static_cast<int>(n)), phist(3, static_cast<int>(n) * np);
    // The values written are all positive, so -1 marks an untouched element. Iteration 1 must fill
    // row 2 and leave rows 1 and 3 alone.
    msshist = -1.0;
    phist = -1.0;
    DiffStatsVector stats(n);
    ReplacementManager rm(n, 4, clo->OLDef(), clo->OLErrorType(), clo->OLType(), clo->MultiBand());
    test_util::CoutCapture cap;
    Diagnostics(*clo, 1, ScanType::DWI, *sm, mss.data(), stats, rm, msshist, phist);
    for (int r = 1; r <= 3; r++)
      for (unsigned int s = 0; s < n; s++) {
        EXPECT_EQ(msshist(r, static_cast<int>(s) + 1), r == 2 ? mss[s] : -1.0) << r << " " << s;
        for (int k = 1; k <= np; k++)
          EXPECT_EQ(phist(r, static_cast<int>(s) * np + k), r == 2 ? 100.0 * s + k : -1.0) << r << " " << s << " " << k;
      }
    std::ostringstream line;
    // The sum of 0.5 + s over n scans is 0.5 n + n (n - 1) / 2. With n = 4 that is 2 + 6 = 8,
    // giving an average of 2. The comparison is on text, so number formatting matters too.
    line << "Iter: 1, Total mss = " << (0.5 * n + n * (n - 1) / 2.0) / n << "\n";
    EXPECT_EQ(cap.buf.str(), verbose ? line.str() : "");
  }
}

TEST_F(DiagnosticsTest, SliceStatisticsFilesPerIteration)
{
  // The iteration in the file name counts from 0 and is padded to two digits: 7 becomes 07, while
  // 123 keeps its three digits.
  const struct { ScanType st; unsigned int iter; const char* base; } cases[] = {
    {ScanType::DWI, 0, "out.DravelDwiSliceStatsIteration00"},
    {ScanType::DWI, 7, "out.DravelDwiSliceStatsIteration07"},
    {ScanType::b0, 12, "out.Dravelb0SliceStatsIteration12"},
    {ScanType::b0, 123, "out.Dravelb0SliceStatsIteration123"},
  };
  for (const auto& c : cases) {
    test_util::ScratchDir outdir("dravel_wss_");
    std::vector<std::string> args = series.args({"--wss"});
    for (std::string& a : args)
      if (a.rfind("--out=", 0) == 0) a = "--out=" + outdir.file("out");
    auto clo = reg_test_util::options(args);
    auto sm = reg_test_util::manager(*clo);
    const unsigned int n = sm->NScans(c.st);
    const int np = static_cast<int>(sm->Scan(0, c.st).NParam(ParametersType::All));
    std::vector<double> mss(n, 1.0);
    // Iteration iter goes to row iter + 1, so iteration 12 needs 13 rows.
    NEWMAT::Matrix msshist(static_cast<int>(c.iter) + 1, static_cast<int>(n));
    NEWMAT::Matrix phist(static_cast<int>(c.iter) + 1, static_cast<int>(n) * np);
    ReplacementManager rm(n, 4, clo->OLDef(), clo->OLErrorType(), clo->OLType(), clo->MultiBand());
    // Listing the directory first means only files that appear during the Diagnostics call are
    // compared, whatever the set-up left there.
    const std::vector<std::string> before = files_in(outdir.path());
    Diagnostics(*clo, c.iter, c.st, *sm, mss.data(), DiffStatsVector(n), rm, msshist, phist);
    std::vector<std::string> added;
    for (const std::string& f : files_in(outdir.path()))
      if (std::find(before.begin(), before.end(), f) == before.end()) added.push_back(f);
    std::vector<std::string> want;
    for (const char* suf : {".MeanDifference", ".MeanSquaredDifference", ".NoOfVoxels", ".SliceWiseOutlierMap",
                            ".SliceWiseNoOfStdevMap", ".GroupWiseOutlierMap", ".GroupWiseNoOfStdevMap"})
      want.push_back(std::string(c.base) + suf);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(added, want) << c.base;
  }
}

TEST_F(DiagnosticsTest, PredictorDumpsByDebugLevel)
{
  // An empty prefix list means that no file may appear. The b0 case lists only the Ima prefix, so
  // a Data file there would fail.
  const struct { ScanType st; const char* debug; const char* arch; const char* when; unsigned int iter;
                 std::vector<std::string> prefixes; } cases[] = {
    {ScanType::DWI, "--debug=2", "", "before_repol", 0, {}},
    {ScanType::DWI, "--debug=3", "", "before_repol", 0, {"DRAVEL_DEBUG_DWI_K_Mat_Data_before_repol_00"}},
    {ScanType::DWI, "--debug=4", "GPU_", "after_repol", 3,
     {"DRAVEL_DEBUG_GPU_DWI_K_Mat_Data_after_repol_03", "DRAVEL_DEBUG_GPU_DWI_K_Mat_Ima_after_repol_03"}},
    {ScanType::b0, "--debug=4", "", "after_repol", 1, {"DRAVEL_DEBUG_b0_K_Mat_Ima_after_repol_01"}},
  };
  for (const auto& c : cases) {
    auto clo = reg_test_util::options(series.args({"--nvoxhp=100", c.debug}));
    auto sm = reg_test_util::manager(*clo);
    PELVAR::volume<float> mask;
    // Declared outside the block because the predictor is loaded in one directory and dumped from
    // another.
    std::shared_ptr<DWIPredictionMaker> pmp;
    {
      test_util::CoutCapture quiet;
      test_util::ScratchDir elsewhere("dravel_pm_load_");
      InDirectory in(elsewhere.path());  // the loader's own dump goes here
      pmp = LoadPredictionMaker(*clo, c.st, *sm, c.iter, 0.0f, mask);
    }
    test_util::ScratchDir cwd("dravel_pm_dbg_");
    {
      InDirectory in(cwd.path());
      WritePMDebugInfo(pmp, *clo, c.st, c.iter, c.arch, c.when);
    }
    std::vector<unsigned int> hits(c.prefixes.size(), 0);
    // Checked both ways: every file must match a listed prefix, and every prefix must be matched
    // at least once. Text after the iteration number is left open.
    for (const std::string& f : files_in(cwd.path())) {
      bool known = false;
      for (size_t i = 0; i < c.prefixes.size(); i++)
        if (f.rfind(c.prefixes[i], 0) == 0) { hits[i]++; known = true; }
      EXPECT_TRUE(known) << c.debug << ": " << f;
    }
    for (size_t i = 0; i < hits.size(); i++) EXPECT_GT(hits[i], 0u) << c.debug << ": " << c.prefixes[i];
  }
}

TEST_F(DiagnosticsTest, AddRotationChangesTheConstantRotationCoefficients)
{
  for (unsigned int order : {0u, 2u}) {
    auto clo = reg_test_util::options(series.args({}));
    auto sm = reg_test_util::manager(*clo);
    // Order 0 is not set explicitly; the row count assertion below confirms that it is what a new
    // manager starts with.
    if (order) sm->SetMovementModelOrder(order);
    const unsigned int n = sm->NScans(ScanType::Any);
    std::vector<NEWMAT::ColumnVector> before;
    for (unsigned int i = 0; i < n; i++) {
      NEWMAT::ColumnVector p = sm->Scan(i, ScanType::Any).GetParams(ParametersType::Movement);
      // Non-zero starting values reveal a rotation that overwrites the coefficient instead of
      // being added to it.
      for (int k = 1; k <= p.Nrows(); k++) p(k) = 0.001 * k + 0.01 * i;
      sm->Scan(i, ScanType::Any).SetParams(p, ParametersType::Movement);
      before.push_back(p);
    }
    NEWMAT::ColumnVector rp(3);
    rp(1) = 0.1; rp(2) = -0.2; rp(3) = 0.3;
    AddRotation(*sm, rp);
    const int nc = static_cast<int>(order) + 1;
    for (unsigned int i = 0; i < n; i++) {
      const NEWMAT::ColumnVector p = sm->Scan(i, ScanType::Any).GetParams(ParametersType::Movement);
      ASSERT_EQ(p.Nrows(), 6 * nc);
      for (int k = 1; k <= p.Nrows(); k++) {
        double add = 0.0;
        // Each movement parameter has nc consecutive coefficients, constant term first, and the
        // rotations are parameters 4 to 6. Order 0 changes elements 4, 5 and 6; order 2, with nc =
        // 3, changes 10, 13 and 16. All others must stay as they were.
        for (int r = 1; r <= 3; r++)
          if (k == (2 + r) * nc + 1) add = rp(r);
        EXPECT_EQ(p(k), before[i](k) + add) << "order " << order << " scan " << i << " element " << k;
      }
    }
  }
  auto clo = reg_test_util::options(series.args({}));
  auto sm = reg_test_util::manager(*clo);
  EXPECT_EQ(EstimatedBiasFieldOffset(*clo, *sm), 1.0f);
}
