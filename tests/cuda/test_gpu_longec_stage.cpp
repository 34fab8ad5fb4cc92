// dravel_gpu's long time-constant EC stage: what it refuses, what it changes with and
// without re-registration, the outlier manager it hands back, its debug output, and
// predictions made in several device batches reaching their own volumes.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DravelCommandLineOptions.h"
#include "ECScanClasses.h"
#include "LongECModels.h"
#include "dravel.h"
#include "hipcpu_test_fixture.h"
#include "long_ec_stage_test_util.h"
#include "registration_test_util.h"
#include "scan_manager_test_util.h"
#include "test_util.h"

namespace {

using namespace DRAVEL;

using lec_stage_test_util::all_params;
using lec_stage_test_util::set_ec_fields;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class GpuLongECStage : public lec_stage_test_util::StageFixture<test_util::StandInTest>
{
};

TEST_F(GpuLongECStage, RefusesFMRIData)
{
  const auto clo = reg_test_util::options(args({"--lecm=weights"}));
  const sm_test_util::FmriSeries fmri;
  const auto& sm = fmri.sm;
  test_util::CoutCapture cap;
  EXPECT_THROW(EstimateLongEC(*clo, *sm, nullptr), DravelException);
  EXPECT_EQ(first_line(cap.buf.str()), "DRAVEL::EstimateLongEC: Called with fMRI data");
}

// Without re-registration only the long-EC parameters change, and the manager comes
// back as it went in, a missing one still missing.
TEST_F(GpuLongECStage, WithoutReregistrationOnlyLongECParametersChange)
{
  const auto clo = reg_test_util::options(args({"--lecm=jointweights", "--lecm_dont_reest", "-v"}));
  lec_stage_test_util::expect_only_long_ec_parameters_change(*clo);
}

// With re-registration every one of the five passes ends with one b0 and one
// diffusion-weighted iteration; the latter makes the outlier manager.
TEST_F(GpuLongECStage, EveryPassEndsWithOneRegistrationOfEachType)
{
  const auto clo = reg_test_util::options(args({"--lecm=weights", "-v"}));
  auto sm = reg_test_util::manager(*clo);
  lec_stage_test_util::expect_every_pass_registers_once_of_each_type(*clo, *sm);
}

// A device that takes only a few volumes at a time: the predictions come in several
// batches, and every one still reaches its own volume, so the weights are those of one
// batch to the bit.
TEST_F(GpuLongECStage, SeveralDeviceBatchesGiveTheWeightsOfOne)
{
  const auto clo = reg_test_util::options(args({"--lecm=weights", "--lecm_dont_reest"}));
  std::vector<std::vector<arma::colvec>> got;
  for (size_t memory : {size_t(0), size_t(120000)}) {
    hipcpu::testing::Reset();
    if (memory) hipcpu::testing::SetDeviceMemorySize(memory);
    auto sm = reg_test_util::manager(*clo);
    set_ec_fields(*sm);
    test_util::CoutCapture quiet;
    EstimateLongEC(*clo, *sm, nullptr);
    got.push_back(sm->LongTimeConstantECModel().GetParameters(*sm));
  }
  ASSERT_EQ(got[0].size(), got[1].size());
  for (size_t s = 0; s < got[0].size(); s++) EXPECT_TRUE(arma::all(got[0][s] == got[1][s])) << s;
}

// The stand-in's pool size changes no bit of the weights or of the parameters the
// re-registrations leave.
TEST_F(GpuLongECStage, OneAndEightPoolThreadsGiveTheSameBits)
{
  const auto clo = reg_test_util::options(args({"--lecm=weights"}));
  std::vector<std::vector<arma::colvec>> weights;
  std::vector<std::vector<NEWMAT::ColumnVector>> params;
  for (unsigned int pool : {1u, 8u}) {
    hipcpu::testing::SetPoolThreads(pool);
    auto sm = reg_test_util::manager(*clo);
    set_ec_fields(*sm);
    test_util::CoutCapture quiet;
    EstimateLongEC(*clo, *sm, nullptr);
    weights.push_back(sm->LongTimeConstantECModel().GetParameters(*sm));
    params.push_back(all_params(*sm));
  }
  for (size_t s = 0; s < weights[0].size(); s++) EXPECT_TRUE(arma::all(weights[0][s] == weights[1][s])) << s;
  for (size_t s = 0; s < params[0].size(); s++)
    for (int k = 1; k <= params[0][s].Nrows(); k++) EXPECT_EQ(params[0][s](k), params[1][s](k)) << s << " " << k;
}

// --debug writes the update's files of every pass for the listed volumes only.
TEST_F(GpuLongECStage, DebugWritesEveryPassForTheListedVolumes)
{
  const auto clo = reg_test_util::options(args({"--lecm=weights", "--lecm_dont_reest", "--debug=1", "--dbgindx=3"}));
  auto sm = reg_test_util::manager(*clo);
  test_util::ScratchDir dir("dravel_lec_stage_dbg_");
  const std::filesystem::path back = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    test_util::CoutCapture quiet;
    EstimateLongEC(*clo, *sm, nullptr);
  }
  std::filesystem::current_path(back);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> want;
  for (unsigned int r = 0; r < clo->LongECNIter(); r++)
    want.push_back("DRAVEL_DEBUG_LONG_EC_GPU_masked_dima_0" + std::to_string(r) + "_0003.nii.gz");
  EXPECT_EQ(names, want);
}

} // namespace
