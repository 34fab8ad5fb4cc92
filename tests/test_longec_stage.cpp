// The long time-constant EC stage of dravel_cpu: what it refuses, what it changes with
// and without re-registration, the outlier manager it hands back, and registrations of
// scans whose fields hold their previous scan's on any number of threads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DravelCommandLineOptions.h"
#include "ECScanClasses.h"
#include "LongECModels.h"
#include "common/long_ec_stage_test_util.h"
#include "common/registration_test_util.h"
#include "common/scan_manager_test_util.h"
#include "common/test_util.h"
#include "dravel.h"
#include "scan_test_util.h"

using namespace DRAVEL;
using scan_test_util::FirstLine;

namespace {

using lec_stage_test_util::all_params;
using lec_stage_test_util::set_ec_fields;

class LongECStage : public lec_stage_test_util::StageFixture<::testing::Test>
{
};

} // namespace

TEST_F(LongECStage, RefusesFMRIData)
{
  const auto clo = reg_test_util::options(args({"--lecm=weights"}));
  const sm_test_util::FmriSeries fmri;
  const auto& sm = fmri.sm;
  EXPECT_EQ(FirstLine([&] { EstimateLongEC(*clo, *sm, nullptr); }), "DRAVEL::EstimateLongEC: Called with fMRI data");
}

// Without re-registration only the long-EC parameters change, and the manager comes
// back as it went in, a missing one still missing.
TEST_F(LongECStage, WithoutReregistrationOnlyLongECParametersChange)
{
  const auto clo = reg_test_util::options(args({"--lecm=jointweights", "--lecm_dont_reest", "-v"}));
  lec_stage_test_util::expect_only_long_ec_parameters_change(*clo);
}

// With re-registration every one of the five passes ends with one b0 and one
// diffusion-weighted iteration; the latter makes the outlier manager.
TEST_F(LongECStage, EveryPassEndsWithOneRegistrationOfEachType)
{
  const auto clo = reg_test_util::options(args({"--lecm=weights", "-v"}));
  auto sm = reg_test_util::manager(*clo);
  ASSERT_NO_FATAL_FAILURE(lec_stage_test_util::expect_every_pass_registers_once_of_each_type(*clo, *sm));
  EXPECT_NO_THROW(sm->LongTimeConstantECModel().GetParameters(*sm));
}

// With the weights of a long-EC model a scan's EC field holds its previous scan's field,
// so the registration of a scan reads the parameters of the one before it. The result
// must not depend on which of the two a thread happens to update first. The
// time-constant model's start weights already mix in the previous field.
TEST_F(LongECStage, RegistrationWithPreviousFieldsGivesTheSameBitsOnAnyThreadCount)
{
  std::vector<std::unique_ptr<ECScanManager>> sms;
  for (const char* nthr : {"--nthr=1", "--nthr=3", "--nthr=8"}) {
    const auto clo = reg_test_util::options(args({"--lecm=tc", nthr}));
    sms.push_back(reg_test_util::manager(*clo));
    set_ec_fields(*sms.back());
    NEWMAT::Matrix msshist, phist;
    test_util::CoutCapture quiet;
    Register(*clo, ScanType::DWI, 2, std::vector<float>(2, 0.0f), SecondLevelECModelType::None, false, *sms.back(),
             nullptr, msshist, phist);
  }
  const std::vector<NEWMAT::ColumnVector> one = all_params(*sms[0]);
  for (size_t i = 1; i < sms.size(); i++) {
    const std::vector<NEWMAT::ColumnVector> other = all_params(*sms[i]);
    for (size_t s = 0; s < one.size(); s++)
      for (int k = 1; k <= one[s].Nrows(); k++) EXPECT_EQ(one[s](k), other[s](k)) << i << " " << s << " " << k;
  }
}
