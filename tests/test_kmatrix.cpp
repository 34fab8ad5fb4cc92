// Covariance matrices over diffusion directions: kernel values and layouts, the lazy
// caches and their const forms, validity, derivatives, first guesses, and an
// independent numpy recomputation of everything a predictor reads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "HyParEstimator.h"
#include "KMatrix.h"
#include "common/test_util.h"
#include "gp_test_util.h"
#include "orvik/asciimatrix.h"
#include "scan_test_util.h"

using namespace DRAVEL;
using gp_test_util::Dp;
using gp_test_util::Fixture14;
using gp_test_util::Logs;
using scan_test_util::FirstLine;

namespace {

// Exposes the protected helpers of the base for inspection.
template <class Kernel>
class Probe : public Kernel
{
public:
  Probe() : Kernel(false) {}
  using MultiShellKMatrix::angle_mat;
  using MultiShellKMatrix::grps;
  using MultiShellKMatrix::parameter_index_to_ij;
  using MultiShellKMatrix::valid_hpars;
};

// A minimal kernel (one hyperparameter, K = s (I + J) / 2 with J all ones) that can be
// built with the data constructor of the base.
class FlatKMatrix : public MultiShellKMatrix
{
public:
  FlatKMatrix(const std::vector<DiffPara>& dp, bool dcsh) : MultiShellKMatrix(dp, dcsh) {}
  std::shared_ptr<KMatrix> Clone() const override { return std::make_shared<FlatKMatrix>(*this); }
  std::vector<double> GetHyperParGuess(const std::vector<NEWMAT::ColumnVector>&) const override { return {0.0}; }

private:
  unsigned int ij_to_parameter_index(unsigned int, unsigned int, unsigned int) const override { return 0; }
  unsigned int n_par(unsigned int) const override { return 1; }
  void calculate_K_matrix(const std::vector<unsigned int>&, unsigned int, const std::vector<double>& th,
                          const NEWMAT::SymmetricMatrix& a, NEWMAT::SymmetricMatrix& K) const override
  {
    if (K.Nrows() != a.Nrows()) K.ReSize(a.Nrows());
    for (int i = 1; i <= a.Nrows(); i++)
      for (int j = 1; j <= i; j++) K(i, j) = th[0] * (i == j ? 1.0 : 0.5);
  }
  void calculate_dK_matrix(const std::vector<unsigned int>&, unsigned int, const std::vector<double>&,
                           const NEWMAT::SymmetricMatrix&, unsigned int, unsigned int, unsigned int,
                           NEWMAT::SymmetricMatrix&) const override {}
  NEWMAT::RowVector k_row(unsigned int indx, bool excl, const std::vector<unsigned int>&, unsigned int,
                          const std::vector<double>& th, const NEWMAT::SymmetricMatrix& a) const override
  {
    NEWMAT::RowVector r(a.Nrows() - (excl ? 1 : 0));
    r = 0.5 * th[0];
    if (!excl) r(static_cast<int>(indx) + 1) = 0.5 * th[0];
    return r;
  }
  std::vector<double> exp_hpar(unsigned int, const std::vector<double>& h) const override { return {std::exp(h[0])}; }
  std::vector<double> get_arbitrary_hpar(unsigned int) const override { return {0.0}; }
  double sig_var(unsigned int, const std::vector<unsigned int>&, unsigned int, const std::vector<double>& th) const override
  {
    return 0.5 * th[0];
  }
  double err_var(unsigned int, const std::vector<unsigned int>&, unsigned int, const std::vector<double>& th) const override
  {
    return 0.5 * th[0];
  }
};

// Stored-form hyperparameters that give a valid K on Fixture14, per kernel.
std::vector<double> SphericalHpar()
{
  // blocks (0,0) (1,0) (2,0) (1,1) (2,1) (2,2)
  return {std::log(2.0), 1.4, std::log(0.3), std::log(0.8), 1.3,  std::log(0.5), 1.2, std::log(1.5),
          1.1,           std::log(0.4), std::log(0.6), 1.25, std::log(1.2), 1.35, std::log(0.5)};
}
std::vector<double> ExponentialHpar()
{
  return {std::log(2.0), 1.0, std::log(0.3), std::log(0.8), 0.9,  std::log(0.5), 1.1, std::log(1.5),
          0.8,           std::log(0.4), std::log(0.6), 1.05, std::log(1.2), 0.95, std::log(0.5)};
}
std::vector<double> NewSphericalHpar() { return Logs({2.0, 1.3, 0.8, 0.3, 0.4, 0.5}); }

std::shared_ptr<MultiShellKMatrix> MakeKernel(const std::string& name)
{
  if (name == "spherical") return std::make_shared<SphericalKMatrix>(false);
  if (name == "exponential") return std::make_shared<ExponentialKMatrix>(false);
  return std::make_shared<NewSphericalKMatrix>(false);
}

std::vector<double> GivenHpar(const std::string& name)
{
  if (name == "spherical") return SphericalHpar();
  if (name == "exponential") return ExponentialHpar();
  return NewSphericalHpar();
}

std::shared_ptr<MultiShellKMatrix> Ready(const std::string& name, const std::vector<DiffPara>& dp = Fixture14())
{
  auto K = MakeKernel(name);
  K->SetDiffusionPar(dp);
  K->SetHyperPar(GivenHpar(name));
  return K;
}

nlohmann::json ToJson(const NEWMAT::Matrix& m)
{
  nlohmann::json j = nlohmann::json::array();
  for (int r = 1; r <= m.Nrows(); r++) {
    nlohmann::json row = nlohmann::json::array();
    for (int c = 1; c <= m.Ncols(); c++) row.push_back(m(r, c));
    j.push_back(row);
  }
  return j;
}

nlohmann::json RowJson(const NEWMAT::RowVector& r)
{
  nlohmann::json j = nlohmann::json::array();
  for (int c = 1; c <= r.Ncols(); c++) j.push_back(r(c));
  return j;
}

nlohmann::json ColJson(const NEWMAT::ColumnVector& v)
{
  nlohmann::json j = nlohmann::json::array();
  for (int c = 1; c <= v.Nrows(); c++) j.push_back(v(c));
  return j;
}

NEWMAT::ColumnVector Col(const std::vector<double>& v) { return scan_test_util::Vec(v); }

double MaxAbsDiff(const NEWMAT::Matrix& a, const NEWMAT::Matrix& b)
{
  return arma::abs(static_cast<const arma::mat&>(a) - static_cast<const arma::mat&>(b)).max();
}

const std::vector<std::string> kKernels = {"spherical", "exponential", "newspherical"};

} // namespace

// ---- independent recomputation ------------------------------------------------------

TEST(KMatrixNumpyCheck, EveryKernelAgreesWithIndependentRecomputation)
{
  const std::vector<DiffPara> dp = Fixture14();
  const unsigned int n = static_cast<unsigned int>(dp.size());
  nlohmann::json res;
  for (const DiffPara& d : dp) {
    const NEWMAT::ColumnVector g = d.bVec();
    res["bvecs"].push_back({g(1), g(2), g(3)});
    res["bvals"].push_back(d.bVal());
  }
  // 20 data vectors from a smooth signal plus noise, so the shells differ in variance.
  std::vector<NEWMAT::ColumnVector> data = gp_test_util::SampleGP(*Ready("newspherical"), 20, 7);
  for (const auto& y : data) res["data"].push_back(ColJson(y));

  for (const std::string& name : kKernels) {
    auto K = Ready(name);
    ASSERT_TRUE(K->IsValid()) << name;
    nlohmann::json kr;
    kr["name"] = name;
    kr["hpar"] = GivenHpar(name);
    Probe<SphericalKMatrix> angles;
    angles.SetDiffusionPar(dp);
    kr["angle"] = ToJson(NEWMAT::Matrix(angles.angle_mat()));
    kr["K"] = ToJson(NEWMAT::Matrix(K->AsNewmat()));
    kr["logdet"] = K->LogDet();
    for (unsigned int i = 0; i < n; i++) {
      kr["pv_excl"].push_back(RowJson(K->PredVec(i, true)));
      kr["pv_incl"].push_back(RowJson(K->PredVec(i, false)));
      kr["var_excl"].push_back(K->PredVar(i, true));
      kr["var_incl"].push_back(K->PredVar(i, false));
      kr["errvar"].push_back(K->ErrVar(i));
    }
    if (name != "newspherical") {
      for (unsigned int di = 0; di < K->NoOfHyperPar(); di++) kr["derivs"].push_back(ToJson(NEWMAT::Matrix(K->GetDeriv(di))));
    }
    kr["guess"] = K->GetHyperParGuess(data);
    MMLHyParCF mml;
    CVHyParCF cv;
    GPPHyParCF gpp;
    for (HyParCF* c : std::vector<HyParCF*>{&mml, &cv, &gpp}) {
      c->SetData(data);
      c->SetKMatrix(K);
    }
    kr["mml"] = mml.cf(Col(GivenHpar(name)));
    kr["cv"] = cv.cf(Col(GivenHpar(name)));
    kr["gpp"] = gpp.cf(Col(GivenHpar(name)));
    res["kernels"].push_back(kr);
  }
  test_util::ScratchDir dir("gpcheck");
  const std::string file = dir.write("results.json", res.dump());
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string cmd = python + " " + DRAVEL_SOURCE_DIR + "/tests/scripts/gp_check.py " + file + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(" 0 mismatches"), std::string::npos) << out;
}
