// The GPU registration loop's update of several scans at once, on one host thread
// per compute unit of the device (the stand-in's pool threads): any number of them
// gives the bits of one scan after another, and the per-scan lines come in scan order.
#include <armadillo>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DravelCommandLineOptions.h"
#include "ECScanClasses.h"
#include "dravel.h"
#include "hipcpu_test_fixture.h"
#include "registration_test_util.h"
#include "test_util.h"

namespace {

using namespace DRAVEL;
using reg_test_util::same_matrix;

struct RegRun {
  NEWMAT::Matrix msshist, phist;
  std::vector<NEWMAT::ColumnVector> params;
  std::vector<std::string> mss_lines;
};

class GpuRegister : public test_util::StandInTest
{
protected:
  GpuRegister() : series(spec()) {}
  // 2 b0 and 10 diffusion-weighted volumes, two of them moved, two with a dropped slice.
  static reg_test_util::SeriesSpec spec()
  {
    reg_test_util::SeriesSpec s;
    s.bvals = reg_test_util::standard_bvals(10);
    s.shifts.assign(s.bvals.size(), {{0.0, 0.0, 0.0}});
    s.shifts[3] = {{1.5, 0.0, 0.0}};
    s.shifts[8] = {{0.0, -1.0, 0.5}};
    s.drops = {{4, 2}, {9, 4}};
    s.drop = 0.7f;
    s.noise = 1.0f;
    s.aniso = 0.1e-3;
    return s;
  }
  RegRun run(unsigned int pool)
  {
    hipcpu::testing::SetPoolThreads(pool);
    const auto clo =
      reg_test_util::options(series.args({"--nvoxhp=200", "--initrand", "--flm=linear", "--very_verbose"}));
    auto sm = reg_test_util::manager(*clo);
    RegRun r;
    std::string out;
    {
      test_util::CoutCapture cap;
      Register(*clo, ScanType::DWI, 2, {0.0f, 0.0f}, SecondLevelECModelType::None, true, *sm, nullptr, r.msshist,
               r.phist);
      out = cap.buf.str();
    }
    for (unsigned int s = 0; s < sm->NScans(ScanType::DWI); s++)
      r.params.push_back(sm->Scan(s, ScanType::DWI).GetParams(ParametersType::All));
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);)
      if (l.find("gpu_mss = ") != std::string::npos) r.mss_lines.push_back(l);
    return r;
  }
  reg_test_util::Series series;
};

TEST_F(GpuRegister, UpdatesOnSeveralHostThreadsGiveTheBitsOfOneAfterAnother)
{
  const RegRun ref = run(1);
  ASSERT_EQ(ref.mss_lines.size(), 20u);
  // The lines name the scans in order, iteration by iteration (global indices of the
  // diffusion-weighted scans: 1-5, 7-11).
  const unsigned int global[] = {1, 2, 3, 4, 5, 7, 8, 9, 10, 11};
  for (unsigned int k = 0; k < 20; k++) {
    const std::string head =
      "Iter: " + std::to_string(k / 10) + ", scan: " + std::to_string(global[k % 10]) + ", gpu_mss = ";
    EXPECT_EQ(ref.mss_lines[k].rfind(head, 0), 0u) << ref.mss_lines[k];
  }
  // The moved scan is found (position 2: +1.5 mm in x, undone by about -1.5 mm).
  EXPECT_LT(ref.params[2](1) - ref.params[0](1), -0.5);
  for (unsigned int pool : {3u, 8u}) {
    SCOPED_TRACE(testing::Message() << "pool " << pool);
    const RegRun r = run(pool);
    EXPECT_TRUE(same_matrix(r.msshist, ref.msshist));
    EXPECT_TRUE(same_matrix(r.phist, ref.phist));
    ASSERT_EQ(r.params.size(), ref.params.size());
    for (size_t s = 0; s < r.params.size(); s++) {
      ASSERT_EQ(r.params[s].Nrows(), ref.params[s].Nrows());
      for (int k = 1; k <= r.params[s].Nrows(); k++) EXPECT_EQ(r.params[s](k), ref.params[s](k)) << s << " " << k;
    }
    EXPECT_EQ(r.mss_lines, ref.mss_lines);
  }
}

} // namespace
