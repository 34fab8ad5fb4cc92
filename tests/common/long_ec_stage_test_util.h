// The long time-constant EC stage tests of both programs share their series, settings,
// EC fields and the checks of the stage with and without re-registration. Only the
// stage's entry point is called, which each program defines, so the header links
// against either program's twins.
#ifndef DRAVEL_TESTS_COMMON_LONG_EC_STAGE_TEST_UTIL_H
#define DRAVEL_TESTS_COMMON_LONG_EC_STAGE_TEST_UTIL_H

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DravelCommandLineOptions.h"
#include "ECScanClasses.h"
#include "LongECModels.h"
#include "dravel.h"
#include "registration_test_util.h"
#include "test_util.h"

namespace lec_stage_test_util {

inline unsigned int count_of(const std::string& text, const std::string& what)
{
  unsigned int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

inline std::vector<NEWMAT::ColumnVector> all_params(const DRAVEL::ECScanManager& sm)
{
  std::vector<NEWMAT::ColumnVector> p;
  for (unsigned int s = 0; s < sm.NScans(DRAVEL::ScanType::Any); s++)
    p.push_back(sm.Scan(s, DRAVEL::ScanType::Any).GetParams(DRAVEL::ParametersType::All));
  return p;
}

// Linear EC fields on the diffusion-weighted scans, so that the weights matter.
inline void set_ec_fields(DRAVEL::ECScanManager& sm)
{
  for (unsigned int s = 0; s < sm.NScans(DRAVEL::ScanType::DWI); s++) {
    DRAVEL::ECScan& sc = sm.Scan(s, DRAVEL::ScanType::DWI);
    NEWMAT::ColumnVector ec(static_cast<int>(sc.NParam(DRAVEL::ParametersType::EC)));
    ec = 0.0;
    ec(1) = 0.3 - 0.1 * s;
    ec(2) = 0.5 + 0.1 * s;
    ec(3) = -0.2;
    ec(ec.Nrows()) = 3.0 * s;
    sc.SetParams(ec, DRAVEL::ParametersType::EC);
  }
}

// A nearly isotropic series of eight b-values on disk, and its settings. Base is the
// test fixture the program's tests derive from.
template <class Base>
class StageFixture : public Base
{
protected:
  StageFixture() : series(spec()) {}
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

// Settings with --lecm_dont_reest and -v: only the long-EC parameters change, nothing
// is registered, and the outlier manager comes back as it went in, a missing one still
// missing.
inline void expect_only_long_ec_parameters_change(const DRAVEL::DravelCommandLineOptions& clo)
{
  using namespace DRAVEL;
  auto sm = reg_test_util::manager(clo);
  set_ec_fields(*sm);
  const std::vector<NEWMAT::ColumnVector> before = all_params(*sm);
  const arma::colvec lec_before = sm->LongTimeConstantECModel().GetParameters(*sm)[0];
  std::shared_ptr<ReplacementManager> rm;
  {
    test_util::CoutCapture cap;
    rm = EstimateLongEC(clo, *sm, nullptr);
    EXPECT_EQ(count_of(cap.buf.str(), "Calculating parameter updates"), 0u);
  }
  EXPECT_EQ(rm, nullptr);
  const std::vector<NEWMAT::ColumnVector> after = all_params(*sm);
  for (size_t s = 0; s < after.size(); s++) EXPECT_TRUE(after[s] == before[s]) << s;
  const arma::colvec lec_after = sm->LongTimeConstantECModel().GetParameters(*sm)[0];
  EXPECT_GT(arma::abs(lec_after - lec_before).max(), 0.0);

  auto given = std::make_shared<ReplacementManager>(sm->NScans(ScanType::DWI), 6, clo.OLDef(), clo.OLErrorType(),
                                                    clo.OLType(), clo.MultiBand());
  {
    test_util::CoutCapture quiet;
    EXPECT_EQ(EstimateLongEC(clo, *sm, given), given);
  }
}

// Settings with re-registration and -v: every pass ends with one b0 and one
// diffusion-weighted iteration, the latter makes the outlier manager, and some
// parameter of sm moves.
inline void expect_every_pass_registers_once_of_each_type(const DRAVEL::DravelCommandLineOptions& clo,
                                                           DRAVEL::ECScanManager& sm)
{
  using namespace DRAVEL;
  const std::vector<NEWMAT::ColumnVector> before = all_params(sm);
  std::shared_ptr<ReplacementManager> rm;
  std::string out;
  {
    test_util::CoutCapture cap;
    rm = EstimateLongEC(clo, sm, nullptr);
    out = cap.buf.str();
  }
  ASSERT_NE(rm, nullptr);
  EXPECT_EQ(count_of(out, "Calculating parameter updates"), 2u * clo.LongECNIter());
  const std::vector<NEWMAT::ColumnVector> after = all_params(sm);
  bool moved = false;
  for (size_t s = 0; s < after.size(); s++) moved = moved || !(after[s] == before[s]);
  EXPECT_TRUE(moved);
}

} // namespace lec_stage_test_util

#endif
