// The first-level registration loop: its edge cases, the order of detection,
// replacement and reloading, convergence on a series with known movement and planted
// outlier slices with the same bits on any number of threads (also with a smoothing
// width per iteration), its console lines, a failing worker, and a smoothing list
// shorter than the iterations.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "dravel.h"
#include "registration_test_util.h"

using namespace DRAVEL;
using reg_test_util::InDirectory;
using reg_test_util::same_matrix;
using reg_test_util::same_voxels;

namespace {

// 2 b0 and 10 diffusion-weighted volumes; global indices of the DWIs: 1-5, 7-11.
reg_test_util::SeriesSpec planted_series()
{
  reg_test_util::SeriesSpec s;
  s.bvals = reg_test_util::standard_bvals(10);
  s.shifts.assign(s.bvals.size(), {{0.0, 0.0, 0.0}});
  s.shifts[3] = {{1.5, 0.0, 0.0}};
  s.shifts[8] = {{0.0, -1.0, 0.0}};
  s.drops = {{4, 2}, {9, 4}};  // DWI positions 3 and 7
  s.drop = 0.7f;
  s.noise = 1.0f;
  s.aniso = 0.1e-3;  // nearly isotropic: each scan is predicted mostly by the others
  return s;
}

const std::vector<std::string> kFast = {"--nvoxhp=200", "--initrand", "--flm=linear"};

// The fast settings, then extra (an option given again takes its last value).
std::vector<std::string> fast(const std::vector<std::string>& extra)
{
  std::vector<std::string> a = kFast;
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

struct RegRun
{
  std::unique_ptr<DravelCommandLineOptions> clo;
  std::unique_ptr<ECScanManager> sm;
  std::shared_ptr<ReplacementManager> rm;
  NEWMAT::Matrix msshist, phist;
  std::string out;  // what was printed
};

// The smoothing widths are 0 unless the settings' own --fwhm list is asked for.
RegRun run_register(const reg_test_util::Series& series, const std::vector<std::string>& opts, ScanType st,
                 unsigned int niter, bool dol, SecondLevelECModelType slm = SecondLevelECModelType::None,
                 std::shared_ptr<ReplacementManager> rm = nullptr, bool fwhm_of_settings = false)
{
  RegRun r;
  r.clo = reg_test_util::options(series.args(opts));
  r.sm = reg_test_util::manager(*r.clo);
  const std::vector<float> fwhm = fwhm_of_settings ? r.clo->FWHM() : std::vector<float>(std::max(niter, 1u), 0.0f);
  test_util::CoutCapture cap;
  try {
    r.rm = Register(*r.clo, st, niter, fwhm, slm, dol, *r.sm, rm, r.msshist, r.phist);
  } catch (const std::exception&) {
    std::cerr << cap.buf.str();  // the chain of wrapped messages
    throw;
  }
  r.out = cap.buf.str();
  return r;
}

NEWMAT::ColumnVector params(const ECScanManager& sm, unsigned int s, ScanType st)
{
  return sm.Scan(s, st).GetParams(ParametersType::All);
}

class RegisterTest : public ::testing::Test
{
protected:
  reg_test_util::Series series{planted_series()};
};

} // namespace

TEST_F(RegisterTest, EdgeCases)
{
  static const unsigned int ndwi = 10, nb0 = 2;
  const struct
  {
    const char* what;
    ScanType st;
    unsigned int niter;
    bool dol;
    std::vector<std::string> opts;
    std::function<void(const RegRun&)> check;
    SecondLevelECModelType slm = SecondLevelECModelType::None;
  } cases[] = {
    {"niter 0", ScanType::DWI, 0, true, {}, [](const RegRun& r) {
       EXPECT_EQ(r.msshist.Nrows(), 0);
       EXPECT_EQ(r.msshist.Ncols(), static_cast<int>(ndwi));
       EXPECT_EQ(r.phist.Nrows(), 0);
       EXPECT_EQ(r.phist.Ncols(), static_cast<int>(ndwi * r.sm->Scan(0, ScanType::DWI).NParam(ParametersType::All)));
       ASSERT_TRUE(r.rm);
       EXPECT_EQ(r.rm->NScan(), ndwi);
       for (unsigned int s = 0; s < ndwi; s++) EXPECT_EQ(params(*r.sm, s, ScanType::DWI).SumSquare(), 0.0);
     }},
    {"dol false", ScanType::DWI, 1, false, {"--wss"}, [](const RegRun& r) {
       for (unsigned int s = 0; s < ndwi; s++) EXPECT_FALSE(r.rm->ScanHasOutliers(s)) << s;
       // Diagnostics wrote the empty statistics: one line per scan without values.
       const std::string md = test_util::read_file(r.clo->IOutFname() + ".DravelDwiSliceStatsIteration00.MeanDifference");
       ASSERT_FALSE(md.empty());
       EXPECT_EQ(md.find_first_not_of(" \n"), std::string::npos) << md;
       EXPECT_EQ(r.out.find("Checking for outliers"), std::string::npos);
     }},
    {"dol with niter 1", ScanType::DWI, 1, true, {"--wss"}, [](const RegRun& r) {
       EXPECT_EQ(r.rm->OutliersInScan(3), std::vector<unsigned int>{2});
       EXPECT_EQ(r.rm->OutliersInScan(7), std::vector<unsigned int>{4});
       for (unsigned int s = 0; s < ndwi; s++) EXPECT_FALSE(r.sm->Scan(s, ScanType::DWI).HasOutliers()) << s;
       const std::string md = test_util::read_file(r.clo->IOutFname() + ".DravelDwiSliceStatsIteration00.MeanDifference");
       EXPECT_NE(md.find_first_of("0123456789"), std::string::npos);
     }},
    {"b0, shell-wise, no manager", ScanType::b0, 1, false, {"--ol_ss=sw"}, [](const RegRun& r) {
       ASSERT_TRUE(r.rm);
       EXPECT_EQ(r.rm->NScan(), ndwi);  // the diffusion-weighted shells, not the b0 scans
       EXPECT_EQ(r.msshist.Ncols(), static_cast<int>(nb0));
     }},
    {"b0, pooled, no manager", ScanType::b0, 1, false, {"--ol_ss=pooled"}, [](const RegRun& r) {
       EXPECT_EQ(r.rm->NScan(), nb0);
     }},
    {"slm none, no separation", ScanType::DWI, 2, false, {"--dont_sep_offs_move"}, [](const RegRun& r) {
       const int np = static_cast<int>(r.sm->Scan(0, ScanType::DWI).NParam(ParametersType::All));
       for (unsigned int s = 0; s < ndwi; s++) {
         const NEWMAT::ColumnVector p = params(*r.sm, s, ScanType::DWI);
         for (int k = 1; k <= np; k++) EXPECT_EQ(p(k), r.phist(2, static_cast<int>(s) * np + k)) << s << " " << k;
       }
     }},
    {"second-level model", ScanType::DWI, 2, false, {"--dont_sep_offs_move"}, [](const RegRun& r) {
       // The history holds the parameters before the second-level model, which moves them.
       const int np = static_cast<int>(r.sm->Scan(0, ScanType::DWI).NParam(ParametersType::All));
       double d = 0.0;
       for (unsigned int s = 0; s < ndwi; s++) {
         const NEWMAT::ColumnVector p = params(*r.sm, s, ScanType::DWI);
         for (int k = 1; k <= np; k++) d += std::abs(p(k) - r.phist(2, static_cast<int>(s) * np + k));
       }
       EXPECT_GT(d, 0.0);
     }, SecondLevelECModelType::Linear},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(run_register(series, fast(c.opts), c.st, c.niter, c.dol, c.slm));
  }
}

TEST_F(RegisterTest, MoreThreadsThanScansGiveTheSerialResult)
{
  const RegRun one = run_register(series, fast({"--nthr=1"}), ScanType::b0, 2, false);
  const RegRun many = run_register(series, fast({"--nthr=8"}), ScanType::b0, 2, false);
  EXPECT_TRUE(same_matrix(one.msshist, many.msshist));
  EXPECT_TRUE(same_matrix(one.phist, many.phist));
}

TEST_F(RegisterTest, ReplacementUsesTheIterationsFirstPredictorThenReloads)
{
  const std::vector<std::string> opts = fast({"--dont_sep_offs_move"});
  const RegRun two = run_register(series, opts, ScanType::DWI, 2, true);

  // The same by hand: one iteration, then detection, replacement with the predictor
  // loaded before it, a reload, and every scan's update against the reloaded one.
  RegRun r = run_register(series, opts, ScanType::DWI, 1, true);
  const unsigned int n = r.sm->NScans(ScanType::DWI);
  PELVAR::volume<float> mask;
  {
    test_util::CoutCapture quiet;
    std::shared_ptr<DWIPredictionMaker> pmp = LoadPredictionMaker(*r.clo, ScanType::DWI, *r.sm, 1, 0.0f, mask);
    DetectOutliers(*r.clo, ScanType::DWI, pmp, mask, *r.sm, *r.rm);
    ReplaceOutliers(*r.clo, ScanType::DWI, pmp, mask, *r.rm, false, *r.sm);
    pmp = LoadPredictionMaker(*r.clo, ScanType::DWI, *r.sm, 1, 0.0f, mask);
    for (unsigned int s = 0; s < n; s++)
      DravelUtils::MovAndECParamUpdate(pmp->Predict(s, true), r.sm->GetSuscHzOffResField(s, ScanType::DWI),
                                       r.sm->GetBiasField(), mask, 0.0f, false, r.sm->Scan(s, ScanType::DWI));
  }
  EXPECT_TRUE(two.sm->Scan(3, ScanType::DWI).HasOutliers());
  for (unsigned int s = 0; s < n; s++) {
    EXPECT_TRUE(same_voxels(two.sm->Scan(s, ScanType::DWI).GetIma(), r.sm->Scan(s, ScanType::DWI).GetIma())) << s;
    const NEWMAT::ColumnVector a = params(*two.sm, s, ScanType::DWI), b = params(*r.sm, s, ScanType::DWI);
    for (int k = 1; k <= a.Nrows(); k++) EXPECT_EQ(a(k), b(k)) << s << " " << k;
  }
}

TEST_F(RegisterTest, MssFallsOverIterationsAndThreadsGiveTheSameBits)
{
  std::vector<RegRun> runs;
  for (const char* nthr : {"--nthr=1", "--nthr=2", "--nthr=8"})
    runs.push_back(run_register(series, fast({nthr}), ScanType::DWI, 5, true));
  const RegRun& r = runs[0];
  std::vector<double> total(5, 0.0);
  for (int i = 1; i <= 5; i++)
    for (int s = 1; s <= r.msshist.Ncols(); s++) total[static_cast<size_t>(i - 1)] += r.msshist(i, s);
  for (size_t i = 1; i < total.size(); i++) EXPECT_LT(total[i], total[0]) << i;
  EXPECT_LT(total[4], total[1]);
  EXPECT_LT(total[4], 0.5 * total[0]);
  // The planted translations are found relative to the unmoved scans (scan position
  // 2 is global 3, shifted +1.5 mm in x; position 6 is global 8, -1 mm in y): the
  // object seen at p + shift is undone by a translation of -shift.
  const NEWMAT::ColumnVector ref = params(*r.sm, 0, ScanType::DWI);
  EXPECT_NEAR(params(*r.sm, 2, ScanType::DWI)(1) - ref(1), -1.5, 0.3);
  EXPECT_NEAR(params(*r.sm, 6, ScanType::DWI)(2) - ref(2), 1.0, 0.3);
  EXPECT_TRUE(r.sm->Scan(3, ScanType::DWI).HasOutliers());
  EXPECT_TRUE(r.sm->Scan(7, ScanType::DWI).HasOutliers());
  for (size_t i = 1; i < runs.size(); i++) {
    EXPECT_TRUE(same_matrix(r.msshist, runs[i].msshist)) << i;
    EXPECT_TRUE(same_matrix(r.phist, runs[i].phist)) << i;
    for (unsigned int s = 0; s < r.sm->NScans(ScanType::DWI); s++) {
      const NEWMAT::ColumnVector a = params(*r.sm, s, ScanType::DWI), b = params(*runs[i].sm, s, ScanType::DWI);
      for (int k = 1; k <= a.Nrows(); k++) EXPECT_EQ(a(k), b(k)) << i << " " << s << " " << k;
    }
  }
}

TEST_F(RegisterTest, SmoothingPerIterationGivesTheSameBitsOnOneAndFourThreads)
{
  // Each iteration smooths with its own width: a threaded update that took another
  // iteration's width would part from the serial one.
  std::vector<RegRun> runs;
  for (const char* nthr : {"--nthr=1", "--nthr=4"})
    runs.push_back(run_register(series, fast({nthr, "--niter=5", "--fwhm=10,5,0,0,0"}), ScanType::DWI, 5, false,
                                SecondLevelECModelType::None, nullptr, true));
  ASSERT_EQ(runs[0].clo->FWHM(), (std::vector<float>{10.0f, 5.0f, 0.0f, 0.0f, 0.0f}));
  EXPECT_TRUE(same_matrix(runs[0].msshist, runs[1].msshist));
  EXPECT_TRUE(same_matrix(runs[0].phist, runs[1].phist));
  for (unsigned int s = 0; s < runs[0].sm->NScans(ScanType::DWI); s++) {
    const NEWMAT::ColumnVector a = params(*runs[0].sm, s, ScanType::DWI), b = params(*runs[1].sm, s, ScanType::DWI);
    for (int k = 1; k <= a.Nrows(); k++) EXPECT_EQ(a(k), b(k)) << s << " " << k;
  }
}

namespace {

// The lines of text in order, each found (as a whole line) after the one before.
void expect_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& want)
{
  size_t at = 0;
  for (const std::string& w : want) {
    auto it = std::find(lines.begin() + static_cast<long>(at), lines.end(), w);
    ASSERT_NE(it, lines.end()) << "missing (in order): \"" << w << "\"";
    at = static_cast<size_t>(it - lines.begin()) + 1;
  }
}

// The lines of text; the indices of a "Scan:" line sorted, since loading threads
// print theirs as they go.
std::vector<std::string> lines_of(const std::string& text)
{
  std::vector<std::string> l;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) {
    if (line.rfind("Scan:", 0) == 0) {
      std::stringstream ls(line.substr(5));
      std::vector<unsigned int> idx;
      for (unsigned int i; ls >> i;) idx.push_back(i);
      std::sort(idx.begin(), idx.end());
      line = "Scan:";
      for (unsigned int i : idx) line += " " + std::to_string(i);
    }
    l.push_back(line);
  }
  return l;
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& start)
{
  for (const std::string& l : lines)
    if (l.rfind(start, 0) == 0) return true;
  return false;
}

} // namespace

TEST_F(RegisterTest, ConsoleLinesVerboseAndVeryVerbose)
{
  {
    const RegRun r = run_register(series, fast({"--very_verbose", "--slm=linear"}), ScanType::DWI, 2, true,
                               SecondLevelECModelType::Linear);
    const std::vector<std::string> l = lines_of(r.out);
    expect_in_order(l, {"Loading prediction maker", "Scan: 1 2 3 4 5 7 8 9 10 11", "",
                        "Evaluating prediction maker model", "Checking for outliers", "Calculating parameter updates"});
    // From the end of iteration 0: the across-volume models, then iteration 1 with
    // its replacement lines, the reload and the update.
    std::vector<std::string> iter1;
    bool in1 = false;
    for (const std::string& x : l) {
      if (x.rfind("Iter: 0, Total mss = ", 0) == 0) in1 = true;
      if (in1) iter1.push_back(x);
    }
    expect_in_order(iter1, {"Performing 2nd level modelling of estimated parameters",
                            "Attempting to separate field-offset from subject movement", "Loading prediction maker",
                            "Scan: 1 2 3 4 5 7 8 9 10 11", "", "Evaluating prediction maker model",
                            "Checking for outliers", "Replacing outliers with predictions",
                            "Scan 4 has outlier slices: 2", "Loading prediction maker", "Scan: 1 2 3 4 5 7 8 9 10 11",
                            "", "Evaluating prediction maker model", "Calculating parameter updates"});
    EXPECT_NE(std::find(iter1.begin(), iter1.end(), "Scan 9 has outlier slices: 4"), iter1.end());
    for (unsigned int it = 0; it < 2; it++)
      for (unsigned int g : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 10u, 11u})
        EXPECT_TRUE(has_line_starting(l, "Iter: " + std::to_string(it) + ", scan: " + std::to_string(g) + ", mss = "))
          << it << " " << g;
    // The average line carries the mean of the iteration's mss (in the stream's
    // current format, which other components' lines may have changed).
    double tss = 0.0;
    for (int s = 1; s <= r.msshist.Ncols(); s++) tss += r.msshist(2, s);
    const std::string head = "Iter: 1, Total mss = ";
    auto avg = std::find_if(l.begin(), l.end(), [&head](const std::string& x) { return x.rfind(head, 0) == 0; });
    ASSERT_NE(avg, l.end());
    EXPECT_NEAR(std::stod(avg->substr(head.size())), tss / r.msshist.Ncols(), 1e-4 * tss);
  }
  {
    const RegRun r = run_register(series, fast({"-v", "--slm=linear"}), ScanType::DWI, 2, true,
                               SecondLevelECModelType::Linear);
    const std::vector<std::string> l = lines_of(r.out);
    expect_in_order(l, {"Loading prediction maker", "Evaluating prediction maker model",
                        "Calculating parameter updates", "Loading prediction maker", "Evaluating prediction maker model",
                        "Loading prediction maker", "Evaluating prediction maker model",
                        "Calculating parameter updates"});
    EXPECT_TRUE(has_line_starting(l, "Iter: 0, Total mss = "));
    EXPECT_TRUE(has_line_starting(l, "Iter: 1, Total mss = "));
    for (const char* vv : {"Checking for outliers", "Replacing outliers with predictions", "Scan:", "Scan 4 has",
                           "Iter: 0, scan:", "Performing 2nd level", "Attempting to separate"})
      EXPECT_FALSE(has_line_starting(l, vv)) << vv;
  }
  {
    const RegRun r = run_register(series, fast({}), ScanType::DWI, 1, true);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(RegisterTest, FailingWorkerEndsTheCallWithTheWrappedMessage)
{
  // The debug writer of global scan 5 (DWI position 4) finds directories where its
  // files should go, so that scan's update fails on its worker.
  test_util::ScratchDir cwd("dravel_reg_fail_");
  for (const char* kind : {"masked_dima", "reverse_dima"})
    for (const char* ext : {"", ".nii", ".nii.gz"})
      std::filesystem::create_directory(cwd.file(std::string("DRAVEL_DEBUG_") + kind + "_00_0005" + ext));
  auto clo = reg_test_util::options(series.args(fast({"--nthr=4", "--debug=1", "--dbgindx=5"})));
  auto sm = reg_test_util::manager(*clo);
  NEWMAT::Matrix msshist, phist;
  std::string msg;
  test_util::CoutCapture cap;
  {
    InDirectory in(cwd.path());
    msg = test_util::message_of([&]() {
      Register(*clo, ScanType::DWI, 1, {0.0f}, SecondLevelECModelType::None, false, *sm, nullptr, msshist, phist);
    });
  }
  EXPECT_EQ(msg, "DRAVEL::dravel.cpp:::  std::shared_ptr<DRAVEL::ReplacementManager> DRAVEL::Register("
                 "const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, unsigned int, const std::vector<float> &, "
                 "DRAVEL::SecondLevelECModelType, bool, DRAVEL::ECScanManager &, std::shared_ptr<DRAVEL::ReplacementManager>, "
                 "NEWMAT::Matrix &, NEWMAT::Matrix &):  Exception thrown");
  // On its way out the worker's wrapper printed its own line.
  EXPECT_TRUE(has_line_starting(lines_of(cap.buf.str()), "DRAVEL::dravel.cpp:::  void DRAVEL::MovAndECParamUpdateWrapper("))
    << cap.buf.str();
}

TEST_F(RegisterTest, RefusesFewerWidthsThanIterations)
{
  auto clo = reg_test_util::options(series.args(fast({})));
  auto sm = reg_test_util::manager(*clo);
  NEWMAT::Matrix msshist, phist;
  test_util::CoutCapture cap;
  const std::string msg = test_util::message_of([&]() {
    Register(*clo, ScanType::DWI, 3, {0.0f, 0.0f}, SecondLevelECModelType::None, false, *sm, nullptr, msshist, phist);
  });
  EXPECT_NE(msg.find("DRAVEL::Register("), std::string::npos) << msg;
  EXPECT_EQ(cap.Lines().at(0), "DRAVEL::Register: fwhm has fewer entries than niter");
}
