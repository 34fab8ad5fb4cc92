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
#include "registration_test_util.h"
#include "scan_manager_test_util.h"
#include "test_util.h"

namespace {

using namespace DRAVEL;

unsigned int count_of(const std::string& text, const std::string& what)
{
  unsigned int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

std::vector<NEWMAT::ColumnVector> all_params(const ECScanManager& sm)
{
  std::vector<NEWMAT::ColumnVector> p;
  for (unsigned int s = 0; s < sm.NScans(ScanType::Any); s++)
    p.push_back(sm.Scan(s, ScanType::Any).GetParams(ParametersType::All));
  return p;
}

// Linear EC fields on the diffusion-weighted scans, so that the weights matter.
void set_ec_fields(ECScanManager& sm)
{
  for (unsigned int s = 0; s < sm.NScans(ScanType::DWI); s++) {
    ECScan& sc = sm.Scan(s, ScanType::DWI);
    NEWMAT::ColumnVector ec(static_cast<int>(sc.NParam(ParametersType::EC)));
    ec = 0.0;
    ec(1) = 0.3 - 0.1 * s;
    ec(2) = 0.5 + 0.1 * s;
    ec(3) = -0.2;
    ec(ec.Nrows()) = 3.0 * s;
    sc.SetParams(ec, ParametersType::EC);
  }
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class GpuLongECStage : public test_util::StandInTest
{
protected:
  GpuLongECStage() : series(spec()) {}
  static reg_test_util::SeriesSpec spec()
  {
    reg_test_util::SeriesSpec s;
    s.bvals = reg_test_util::standard_bvals(8);
    s.aniso = 0.1e-3;  // nearly isotropic: each scan is predicted mostly by the others
    return s;
  }
  std::vector<std::string> args(std::vector<std::string> extra) const
  {
    std::vector<std::string> a = {"--nvoxhp=200", "--initrand", "--flm=linear", "--mb=2"};
    a.insert(a.end(), extra.begin(), extra.end());
    return series.args(a);
  }
  reg_test_util::Series series;
};

TEST_F(GpuLongECStage, RefusesFMRIData)
{
  const auto clo = reg_test_util::options(args({"--lecm=weights"}));
  sm_test_util::SeriesFiles f(sm_test_util::series_of({0, 0, 0}));
  sm_test_util::Options o;
  o.mb = 2;
  std::unique_ptr<ECScanManager> sm;
  {
    test_util::CoutCapture quiet;
    sm = sm_test_util::make_fmri_manager(f, o);
  }
  test_util::CoutCapture cap;
  EXPECT_THROW(EstimateLongEC(*clo, *sm, nullptr), DravelException);
  EXPECT_EQ(first_line(cap.buf.str()), "DRAVEL::EstimateLongEC: Called with fMRI data");
}

// Without re-registration only the long-EC parameters change, and the manager comes
// back as it went in, a missing one still missing.
TEST_F(GpuLongECStage, WithoutReregistrationOnlyLongECParametersChange)
{
  const auto clo = reg_test_util::options(args({"--lecm=jointweights", "--lecm_dont_reest", "-v"}));
  auto sm = reg_test_util::manager(*clo);
  set_ec_fields(*sm);
  const std::vector<NEWMAT::ColumnVector> before = all_params(*sm);
  const arma::colvec lec_before = sm->LongTimeConstantECModel().GetParameters(*sm)[0];
  std::shared_ptr<ReplacementManager> rm;
  {
    test_util::CoutCapture cap;
    rm = EstimateLongEC(*clo, *sm, nullptr);
    EXPECT_EQ(count_of(cap.buf.str(), "Calculating parameter updates"), 0u);
  }
  EXPECT_EQ(rm, nullptr);
  const std::vector<NEWMAT::ColumnVector> after = all_params(*sm);
  for (size_t s = 0; s < after.size(); s++) EXPECT_TRUE(after[s] == before[s]) << s;
  const arma::colvec lec_after = sm->LongTimeConstantECModel().GetParameters(*sm)[0];
  EXPECT_GT(arma::abs(lec_after - lec_before).max(), 0.0);

  auto given = std::make_shared<ReplacementManager>(sm->NScans(ScanType::DWI), 6, clo->OLDef(), clo->OLErrorType(),
                                                    clo->OLType(), clo->MultiBand());
  test_util::CoutCapture quiet;
  EXPECT_EQ(EstimateLongEC(*clo, *sm, given), given);
}

// With re-registration every one of the five passes ends with one b0 and one
// diffusion-weighted iteration; the latter makes the outlier manager.
TEST_F(GpuLongECStage, EveryPassEndsWithOneRegistrationOfEachType)
{
  const auto clo = reg_test_util::options(args({"--lecm=weights", "-v"}));
  auto sm = reg_test_util::manager(*clo);
  const std::vector<NEWMAT::ColumnVector> before = all_params(*sm);
  std::shared_ptr<ReplacementManager> rm;
  std::string out;
  {
    test_util::CoutCapture cap;
    rm = EstimateLongEC(*clo, *sm, nullptr);
    out = cap.buf.str();
  }
  ASSERT_NE(rm, nullptr);
  EXPECT_EQ(count_of(out, "Calculating parameter updates"), 2u * clo->LongECNIter());
  const std::vector<NEWMAT::ColumnVector> after = all_params(*sm);
  bool moved = false;
  for (size_t s = 0; s < after.size(); s++) moved = moved || !(after[s] == before[s]);
  EXPECT_TRUE(moved);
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
