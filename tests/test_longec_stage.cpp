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
#include "common/registration_test_util.h"
#include "common/scan_manager_test_util.h"
#include "common/test_util.h"
#include "dravel.h"
#include "scan_test_util.h"

using namespace DRAVEL;
using scan_test_util::FirstLine;

namespace {

unsigned int count_of(const std::string& text, const std::string& what)
{
  unsigned int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

std::vector<NEWMAT::ColumnVector> all_params(const ECScanManager& sm)
{
  std::vector<NEWMAT::ColumnVector> p;
  for (unsigned int s = 0; s < sm.NScans(ScanType::Any); s++) p.push_back(sm.Scan(s, ScanType::Any).GetParams(ParametersType::All));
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

class LongECStage : public ::testing::Test
{
protected:
  LongECStage() : series(spec()) {}
  static reg_test_util::SeriesSpec spec()
  {
    reg_test_util::SeriesSpec s;
    s.bvals = reg_test_util::standard_bvals(8);
    s.aniso = 0.1e-3;  // nearly isotropic: each scan is predicted mostly by the others
    return s;
  }
  // Settings that keep the registrations small and fast, then extra.
  std::vector<std::string> args(std::vector<std::string> extra) const
  {
    std::vector<std::string> a = {"--nvoxhp=200", "--initrand", "--flm=linear", "--mb=2"};
    a.insert(a.end(), extra.begin(), extra.end());
    return series.args(a);
  }
  reg_test_util::Series series;
};

} // namespace

TEST_F(LongECStage, RefusesFMRIData)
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
  EXPECT_EQ(FirstLine([&] { EstimateLongEC(*clo, *sm, nullptr); }), "DRAVEL::EstimateLongEC: Called with fMRI data");
}

// Without re-registration only the long-EC parameters change, and the manager comes
// back as it went in, a missing one still missing.
TEST_F(LongECStage, WithoutReregistrationOnlyLongECParametersChange)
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
  {
    test_util::CoutCapture quiet;
    EXPECT_EQ(EstimateLongEC(*clo, *sm, given), given);
  }
}

// With re-registration every one of the five passes ends with one b0 and one
// diffusion-weighted iteration; the latter makes the outlier manager.
TEST_F(LongECStage, EveryPassEndsWithOneRegistrationOfEachType)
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
