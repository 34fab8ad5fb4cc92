// Models across the volumes of one type: the second-level EC model and the separation of
// the field offset from the phase-encode translation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ECScanClasses.h"
#include "common/scan_manager_test_util.h"
#include "scan_test_util.h"

using namespace DRAVEL;
using scan_test_util::FirstLine;
using scan_test_util::Vec;
using sm_test_util::Options;
using sm_test_util::Series;
using sm_test_util::SeriesFiles;

namespace {

// 14 volumes: b0 at 0 and 6 (the second with a small b, so that its gradient is not
// zero), a session change at 9, shells of 1000 and 2000, so that the lag rows are zero
// for the first volume, after each b0 and at the new session. The
// long form repeats the pattern once more (28 volumes, 24 diffusion-weighted), enough
// rows for the 12- and 18-column designs.
Series model_series(bool long_form = false)
{
  const std::vector<double> b = {0, 1000, 2000, 1000, 2000, 1000, 50, 2000, 1000, 2000, 1000, 2000, 1000, 2000};
  const std::vector<unsigned int> se = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
  Series s = sm_test_util::series_of(b);
  s.sessions = se;
  if (long_form) {
    for (size_t i = 0; i < b.size(); i++) {
      s.bvals.push_back(b[i]);
      s.sessions.push_back(se[i] + 2);
    }
  }
  s.nx = 4;
  s.ny = 6;
  s.nz = 2;
  return s;
}

arma::rowvec scaled(const ECScan& sc)
{
  const DiffPara dp = sc.GetDiffPara(false);
  const double f = dp.bVal() / 1000.0;
  return arma::rowvec{f * dp.bVec()(1), f * dp.bVec()(2), f * dp.bVec()(3)};
}

std::vector<NEWMAT::ColumnVector> params(const ECScanManager& sm, ParametersType pt)
{
  std::vector<NEWMAT::ColumnVector> p;
  for (unsigned int g = 0; g < sm.NScans(ScanType::Any); g++) p.push_back(sm.Scan(g, ScanType::Any).GetParams(pt));
  return p;
}

void expect_equal(const std::vector<NEWMAT::ColumnVector>& a, const std::vector<NEWMAT::ColumnVector>& b, double tol)
{
  ASSERT_EQ(a.size(), b.size());
  for (size_t g = 0; g < a.size(); g++) {
    ASSERT_EQ(a[g].Nrows(), b[g].Nrows());
    for (int k = 1; k <= a[g].Nrows(); k++) EXPECT_NEAR(a[g](k), b[g](k), tol) << g << " " << k;
  }
}

// Movement and EC parameters that differ from scan to scan.
void scatter_parameters(ECScanManager& sm)
{
  for (unsigned int g = 0; g < sm.NScans(ScanType::Any); g++) {
    ECScan& sc = sm.Scan(g, ScanType::Any);
    const double a = static_cast<double>(g);
    sc.SetParams(Vec({0.2 * std::sin(a), 0.3 * std::cos(1.3 * a), -0.1 * a, 0.01 * std::sin(2 * a), 0.004 * a, -0.002}),
                 ParametersType::Movement);
    NEWMAT::ColumnVector ec(static_cast<int>(sc.NParam(ParametersType::EC)));
    for (int k = 1; k <= ec.Nrows(); k++) ec(k) = 0.1 * k + 0.05 * std::cos(a * k);
    if (ec.Nrows() > 0) ec(ec.Nrows()) = 3.0 + std::sin(0.7 * a) * 2.0;
    if (ec.Nrows() > 0) sc.SetParams(ec, ParametersType::EC);
  }
}

std::string python()
{
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// The fitted offsets of the independent script for the scans of type st.
std::vector<double> reference_fit(const ECScanManager& sm, const Series& s, ScanType st, const std::string& model,
                                  const std::vector<double>& hz, const test_util::ScratchDir& dir)
{
  nlohmann::json j;
  for (unsigned int g = 0; g < sm.NScans(ScanType::Any); g++) {
    const DiffPara dp = sm.Scan(g, ScanType::Any).GetDiffPara(false);
    j["bvals"].push_back(dp.bVal());
    j["bvecs"].push_back({dp.bVec()(1), dp.bVec()(2), dp.bVec()(3)});
    j["sessions"].push_back(s.sessions[g]);
    j["is_dwi"].push_back(sm.IsDWI(g));
  }
  j["type"] = st == ScanType::DWI ? "DWI" : "b0";
  j["model"] = model;
  j["hz"] = hz;
  const std::string case_file = dir.write("case.json", j.dump());
  const std::string cmd =
    python() + " " + std::string(DRAVEL_SOURCE_DIR) + "/tests/scripts/offset_separation_fit.py '" + case_file + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::vector<double> f;
  if (!p) return f;
  char buf[256];
  while (std::fgets(buf, sizeof(buf), p)) f.push_back(std::stod(buf));
  ::pclose(p);
  return f;
}

} // namespace

// ---- second-level EC model ------------------------------------------------------------------

TEST(ScanManagerSecondLevel, ExactlyLinearParametersAreReproduced)
{
  const SeriesFiles f(model_series());
  Options o;
  o.ec = ECModelType::Quadratic;
  const auto sm = sm_test_util::make_manager(f, o);
  scatter_parameters(*sm);
  // Every EC parameter but the offset an exact linear function of the scaled gradient
  // (no intercept); the offsets stay as they are.
  const arma::mat A = arma::reshape(arma::linspace(-1.0, 1.0, 27), 3, 9);
  for (unsigned int i = 0; i < sm->NScans(ScanType::DWI); i++) {
    ECScan& sc = sm->Scan(i, ScanType::DWI);
    const arma::rowvec p = scaled(sc) * A;
    NEWMAT::ColumnVector ec = sc.GetParams(ParametersType::EC);
    for (int k = 1; k <= 9; k++) ec(k) = p(static_cast<arma::uword>(k) - 1);
    sc.SetParams(ec, ParametersType::EC);
  }
  const auto ec_before = params(*sm, ParametersType::EC);
  const auto mv_before = params(*sm, ParametersType::Movement);
  for (SecondLevelECModelType slm : {SecondLevelECModelType::Linear, SecondLevelECModelType::Quadratic}) {
    sm->SetPredictedECParam(ScanType::DWI, slm);
    expect_equal(params(*sm, ParametersType::EC), ec_before, 1e-12);
    expect_equal(params(*sm, ParametersType::Movement), mv_before, 0.0);
  }
}

// What registration to predictions from the scan's own shell leaves: the slopes B seen
// only in the variation within a shell, each shell's parameters short by one shared
// vector (the part of its mean field that its mean image carries too). The linear
// model gives back the whole field, shared part included; the offsets stay.
TEST(ScanManagerSecondLevel, LinearModelRestoresTheFieldEachShellShares)
{
  const SeriesFiles f(model_series());
  const auto sm = sm_test_util::make_manager(f);
  scatter_parameters(*sm);
  const arma::mat B = {{0.3, -0.2, 0.1}, {0.05, 0.4, -0.3}, {-0.1, 0.2, 0.25}};
  std::vector<arma::rowvec> full(sm->NScans(ScanType::DWI));
  for (unsigned int i = 0; i < sm->NScans(ScanType::DWI); i++) {
    ECScan& sc = sm->Scan(i, ScanType::DWI);
    full[i] = scaled(sc) * B;
    const arma::rowvec shared = sc.GetDiffPara(false).bVal() > 1500.0 ? arma::rowvec{0.2, -0.1, 0.3}
                                                                        : arma::rowvec{-0.05, 0.15, 0.1};
    NEWMAT::ColumnVector ec = sc.GetParams(ParametersType::EC);
    for (int k = 1; k <= 3; k++) ec(k) = full[i](k - 1) - shared(k - 1);
    sc.SetParams(ec, ParametersType::EC);
  }
  const auto before = params(*sm, ParametersType::EC);
  sm->SetPredictedECParam(ScanType::DWI, SecondLevelECModelType::Linear);
  for (unsigned int i = 0; i < sm->NScans(ScanType::DWI); i++) {
    const NEWMAT::ColumnVector ec = sm->Scan(i, ScanType::DWI).GetParams(ParametersType::EC);
    for (int k = 1; k <= 3; k++) EXPECT_NEAR(ec(k), full[i](k - 1), 1e-12) << "scan " << i << " term " << k;
    EXPECT_EQ(ec(4), before[sm->GetDwi2GlobalIndexMapping(i)](4));
  }
}

// Parameters quadratic in the gradient: the quadratic model (9 columns) reproduces them,
// the linear one does not; neither changes an offset or the movement.
TEST(ScanManagerSecondLevel, QuadraticModelUsesNineColumns)
{
  const SeriesFiles f(model_series());
  const auto sm = sm_test_util::make_manager(f);
  scatter_parameters(*sm);
  for (unsigned int i = 0; i < sm->NScans(ScanType::DWI); i++) {
    ECScan& sc = sm->Scan(i, ScanType::DWI);
    const arma::rowvec s = scaled(sc);
    NEWMAT::ColumnVector ec = sc.GetParams(ParametersType::EC);
    ec(1) = 0.3 * s(0) - 0.2 * s(1) + 0.5 * s(0) * s(0) - 0.7 * s(1) * s(2);
    ec(2) = s(2) * s(2) + 0.1 * s(0) * s(2);
    ec(3) = -0.4 * s(0) * s(1);
    sc.SetParams(ec, ParametersType::EC);
  }
  const auto before = params(*sm, ParametersType::EC);
  const auto mv = params(*sm, ParametersType::Movement);
  sm->SetPredictedECParam(ScanType::DWI, SecondLevelECModelType::Linear);
  const auto lin = params(*sm, ParametersType::EC);
  double change = 0.0;
  for (size_t g = 0; g < lin.size(); g++) {
    if (lin[g].Nrows() == 0) continue;
    for (int k = 1; k <= 3; k++) change += std::fabs(lin[g](k) - before[g](k));
    EXPECT_EQ(lin[g](4), before[g](4));  // the offset
  }
  EXPECT_GT(change, 0.1);
  // Back to the quadratic parameters, then the quadratic model.
  for (unsigned int g = 0; g < sm->NScans(ScanType::Any); g++)
    if (before[g].Nrows() > 0) sm->Scan(g, ScanType::Any).SetParams(before[g], ParametersType::EC);
  sm->SetPredictedECParam(ScanType::DWI, SecondLevelECModelType::Quadratic);
  expect_equal(params(*sm, ParametersType::EC), before, 1e-10);
  expect_equal(params(*sm, ParametersType::Movement), mv, 0.0);
}

TEST(ScanManagerSecondLevel, NoEcModelAndSingularDesignLeaveEverything)
{
  const SeriesFiles f(model_series());
  {
    Options o;
    o.ec = ECModelType::NoEC;
    const auto sm = sm_test_util::make_manager(f, o);
    scatter_parameters(*sm);
    const auto before = params(*sm, ParametersType::All);
    sm->SetPredictedECParam(ScanType::DWI, SecondLevelECModelType::Linear);
    expect_equal(params(*sm, ParametersType::All), before, 0.0);
  }
  // b0 scans with a linear model: two rows (b 0 and 50) for three columns.
  const auto sm = sm_test_util::make_manager(f);
  scatter_parameters(*sm);
  const auto before = params(*sm, ParametersType::All);
  EXPECT_EQ(FirstLine([&] { sm->SetPredictedECParam(ScanType::b0, SecondLevelECModelType::Linear); }),
            "inv(): matrix is singular");
  expect_equal(params(*sm, ParametersType::All), before, 0.0);
}

// ---- field offset against movement ----------------------------------------------------------------

// Widths 3, 6 and 9 on 12 scans, 12 and 18 on 24 (with 12 rows they would be singular).
TEST(ScanManagerSecondLevel, OffsetSeparationMatchesAnIndependentFit)
{
  const Series shorter = model_series(), longer = model_series(true);
  const SeriesFiles fs(shorter), fl(longer);
  Options os, ol;
  os.field = fs.write_field_map(1.0f);
  ol.field = fl.write_field_map(1.0f);
  const test_util::ScratchDir dir("dravel_slm_");
  struct Case { OffsetModelType m; const char* word; bool long_form; };
  const Case cases[] = {{OffsetModelType::Linear, "linear", false},
                        {OffsetModelType::LinearPlusLag, "linear_lag", false},
                        {OffsetModelType::Quadratic, "quadratic", false},
                        {OffsetModelType::QuadraticPlusLinearLag, "quadratic_linear_lag", true},
                        {OffsetModelType::QuadraticPlusLag, "quadratic_lag", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const Series& s = c.long_form ? longer : shorter;
    const SeriesFiles& f = c.long_form ? fl : fs;
    const Options& o = c.long_form ? ol : os;
    const auto sm = sm_test_util::make_manager(f, o);
    const auto twin = sm_test_util::make_manager(f, o);
    scatter_parameters(*sm);
    scatter_parameters(*twin);
    const unsigned int n = sm->NScans(ScanType::DWI);
    ASSERT_EQ(n, c.long_form ? 24u : 12u);
    std::vector<double> hz(n), h2(n);
    for (unsigned int i = 0; i < n; i++) {
      const ECScan& sc = sm->Scan(i, ScanType::DWI);
      const NEWMAT::ColumnVector h = sc.GetHz2mmVector(), t = sc.GetParams(ParametersType::ZeroOrderMovement);
      double ht = 0.0, hh = 0.0;
      for (int k = 1; k <= 3; k++) { ht += h(k) * t(k); hh += h(k) * h(k); }
      hz[i] = sc.GetFieldOffset() + ht / hh;
      h2[i] = hh;
    }
    const std::vector<double> fit = reference_fit(*sm, s, ScanType::DWI, c.word, hz, dir);
    ASSERT_EQ(fit.size(), n);
    const auto b0_before = params(*sm, ParametersType::All);

    // The twin is given the fitted offsets and the remaining displacement as
    // phase-encode translation by hand, then the references by their appliers.
    double sum = 0.0;
    for (unsigned int i = 0; i < n; i++) {
      ECScan& sc = twin->Scan(i, ScanType::DWI);
      sc.SetFieldOffset(fit[i]);
      const NEWMAT::ColumnVector h = sc.GetHz2mmVector();
      NEWMAT::ColumnVector mp = sc.GetParams(ParametersType::ZeroOrderMovement);
      const NEWMAT::ColumnVector mp0 = mp;
      for (int k = 1; k <= 3; k++) if (h(k) != 0.0) mp(k) = (hz[i] - fit[i]) * h(k);
      sc.SetParams(mp, ParametersType::Movement);
      // The total phase-encode displacement is kept; the other axes and rotations are not touched.
      double ht = 0.0;
      for (int k = 1; k <= 3; k++) ht += h(k) * mp(k);
      EXPECT_NEAR(fit[i] + ht / h2[i], hz[i], 1e-9);
      EXPECT_EQ(mp(1), mp0(1));
      for (int k = 3; k <= 6; k++) EXPECT_EQ(mp(k), mp0(k));
      sum += fit[i];
    }
    EXPECT_NEAR(sum, 0.0, 1e-9);
    twin->ApplyDWILocationReference();
    twin->ApplyLocationReference();

    sm->SeparateFieldOffsetFromMovement(ScanType::DWI, c.m);
    expect_equal(params(*sm, ParametersType::All), params(*twin, ParametersType::All), 1e-9);
    double osum = 0.0;
    for (unsigned int i = 0; i < n; i++) osum += sm->Scan(i, ScanType::DWI).GetFieldOffset();
    EXPECT_NEAR(osum, 0.0, 1e-9);
    // The b0 scans keep their EC parameters; their movement follows the overall reference.
    for (unsigned int b = 0; b < sm->NScans(ScanType::b0); b++) {
      const unsigned int g = sm->GetGlobalIndex(b, ScanType::b0);
      const NEWMAT::ColumnVector ec = sm->Scan(g, ScanType::Any).GetParams(ParametersType::EC);
      for (int k = 1; k <= ec.Nrows(); k++) EXPECT_EQ(ec(k), b0_before[g](7 + k - 1));
    }
  }
}

TEST(ScanManagerSecondLevel, OffsetSeparationRefusalsAndNoField)
{
  const SeriesFiles f(model_series());
  {
    // Without a field there is no offset: nothing changes, no reference is applied.
    const auto sm = sm_test_util::make_manager(f);
    scatter_parameters(*sm);
    const auto before = params(*sm, ParametersType::All);
    sm->SeparateFieldOffsetFromMovement(ScanType::DWI, OffsetModelType::LinearPlusLag);
    expect_equal(params(*sm, ParametersType::All), before, 0.0);
  }
  Options o;
  o.field = f.write_field_map(1.0f);
  const auto sm = sm_test_util::make_manager(f, o);
  scatter_parameters(*sm);
  const auto before = params(*sm, ParametersType::All);
  EXPECT_EQ(FirstLine([&] { sm->SeparateFieldOffsetFromMovement(ScanType::Any, OffsetModelType::Linear); }),
            "DRAVEL::ECScanManager::SeparateFieldOffsetFromMovement: Does not make sense to model b0 and DWI together.");
  EXPECT_EQ(FirstLine([&] { sm->SeparateFieldOffsetFromMovement(ScanType::DWI, OffsetModelType::Unknown); }),
            "DRAVEL::ECScanManager::design_matrix: Invalid offset model.");
  // b0 scans: two rows, one of them zero, refused before any parameter is written.
  EXPECT_EQ(FirstLine([&] { sm->SeparateFieldOffsetFromMovement(ScanType::b0, OffsetModelType::LinearPlusLag); }),
            "inv(): matrix is singular");
  expect_equal(params(*sm, ParametersType::All), before, 0.0);
}
