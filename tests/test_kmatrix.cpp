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

#include "DravelUtils.h"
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
  // Passing false leaves the flag for unshelled scans off, so SetDiffusionPar refuses data that do
  // not form shells. The probe starts without scans; set them before reading the angles or shell
  // tables.
  Probe() : Kernel(false) {}
  using MultiShellKMatrix::angle_mat;
  using MultiShellKMatrix::grpb;
  using MultiShellKMatrix::grpi;
  using MultiShellKMatrix::grps;
  using MultiShellKMatrix::parameter_index_to_ij;
  using MultiShellKMatrix::valid_hpars;
};

// A minimal kernel (one hyperparameter, K = s (I + J) / 2 with J all ones) that can be
// built with the data constructor of the base.
class FlatKMatrix : public MultiShellKMatrix
{
public:
  // While the base constructor runs, its virtual calls cannot reach the overrides below. The
  // object therefore starts with scans but no hyperparameters and no valid K, and SetHyperPar must
  // follow.
  FlatKMatrix(const std::vector<DiffPara>& dp, bool dcsh) : MultiShellKMatrix(dp, dcsh) {}
  std::shared_ptr<KMatrix> Clone() const override { return std::make_shared<FlatKMatrix>(*this); }
  std::vector<double> GetHyperParGuess(const std::vector<NEWMAT::ColumnVector>&) const override { return {0.0}; }

private:
  // Whatever the two shells are, their covariance reads the single parameter at index 0.
  unsigned int ij_to_parameter_index(unsigned int, unsigned int, unsigned int) const override { return 0; }
  unsigned int n_par(unsigned int) const override { return 1; }
  // Expects th already passed through exp_hpar. With a stored log(2), th[0] is 2, so K has 2 on
  // the diagonal and 1 elsewhere, which is positive definite for any positive th[0].
  void calculate_K_matrix(const std::vector<unsigned int>&, unsigned int, const std::vector<double>& th,
                          const NEWMAT::SymmetricMatrix& a, NEWMAT::SymmetricMatrix& K) const override
  {
    if (K.Nrows() != a.Nrows()) K.ReSize(a.Nrows());
    // Filling the lower triangle is enough, because symmetric storage serves (i, j) and (j, i)
    // from one element.
    for (int i = 1; i <= a.Nrows(); i++)
      for (int j = 1; j <= i; j++) K(i, j) = th[0] * (i == j ? 1.0 : 0.5);
  }
  void calculate_dK_matrix(const std::vector<unsigned int>&, unsigned int, const std::vector<double>&,
                           const NEWMAT::SymmetricMatrix&, unsigned int, unsigned int, unsigned int,
                           NEWMAT::SymmetricMatrix&) const override {}
  // Covariances of scan indx, counted from 0, with the scans. With excl the scan itself is dropped
  // and the row is one shorter. Its own entry is 0.5 * th[0], the signal part without the error
  // variance that the diagonal of K carries.
  NEWMAT::RowVector k_row(unsigned int indx, bool excl, const std::vector<unsigned int>&, unsigned int,
                          const std::vector<double>& th, const NEWMAT::SymmetricMatrix& a) const override
  {
    NEWMAT::RowVector r(a.Nrows() - (excl ? 1 : 0));
    r = 0.5 * th[0];
    if (!excl) r(static_cast<int>(indx) + 1) = 0.5 * th[0];
    return r;
  }
  // The stored value is a logarithm, so any real number gives a positive scale.
  std::vector<double> exp_hpar(unsigned int, const std::vector<double>& h) const override { return {std::exp(h[0])}; }
  std::vector<double> get_arbitrary_hpar(unsigned int) const override { return {0.0}; }
  // Together with err_var this makes up the diagonal of K: 0.5 * th[0] of signal plus 0.5 * th[0]
  // of error gives th[0].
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
// Same block layout as SphericalHpar: log signal variance, then the range as a plain number, and
// for a shell with itself also the log error variance. The error variances thus sit at 2, 9 and
// 14.
std::vector<double> ExponentialHpar()
{
  return {std::log(2.0), 1.0, std::log(0.3), std::log(0.8), 0.9,  std::log(0.5), 1.1, std::log(1.5),
          0.8,           std::log(0.4), std::log(0.6), 1.05, std::log(1.2), 0.95, std::log(0.5)};
}
// Here the range is stored as a logarithm too. The order is signal variance, range, length scale
// over log b, then one error variance for each of the three shells.
std::vector<double> NewSphericalHpar() { return Logs({2.0, 1.3, 0.8, 0.3, 0.4, 0.5}); }

// Returns a kernel without scans that refuses unshelled data. A name other than the first two
// gives the new spherical kernel, so a misspelt name is not reported here.
std::shared_ptr<MultiShellKMatrix> MakeKernel(const std::string& name)
{
  if (name == "spherical") return std::make_shared<SphericalKMatrix>(false);
  if (name == "exponential") return std::make_shared<ExponentialKMatrix>(false);
  return std::make_shared<NewSphericalKMatrix>(false);
}

// These sets fit three shells, 15 values for the first two kernels and 6 for the last. SetHyperPar
// refuses them for scans with another number of shells.
std::vector<double> GivenHpar(const std::string& name)
{
  if (name == "spherical") return SphericalHpar();
  if (name == "exponential") return ExponentialHpar();
  return NewSphericalHpar();
}

// The scans go in before the hyperparameters, since the number of shells decides how many values
// SetHyperPar accepts. The inverse and the prediction vectors are still uncomputed on return,
// which the cache tests rely on.
std::shared_ptr<MultiShellKMatrix> Ready(const std::string& name, const std::vector<DiffPara>& dp = Fixture14())
{
  auto K = MakeKernel(name);
  K->SetDiffusionPar(dp);
  K->SetHyperPar(GivenHpar(name));
  return K;
}

// Writes an array of rows. Symmetric matrices are first converted to a full Matrix by the callers,
// so both triangles end up in the file.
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

// Largest absolute difference of two elements. Tests compare it with 0.0 to demand identical bits
// in value, and with a small bound where rounding may differ. Both matrices must have the same
// size and at least one element.
double MaxAbsDiff(const NEWMAT::Matrix& a, const NEWMAT::Matrix& b)
{
  return arma::abs(static_cast<const arma::mat&>(a) - static_cast<const arma::mat&>(b)).max();
}

// MakeKernel and GivenHpar take these names; the numpy check also writes them to its input file.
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
    // A new object per kernel keeps caches and hyperparameters of one round out of the next.
    auto K = Ready(name);
    ASSERT_TRUE(K->IsValid()) << name;
    nlohmann::json kr;
    kr["name"] = name;
    kr["hpar"] = GivenHpar(name);
    // The angles depend on the scans and not on the covariance function, so one probe type serves
    // the three kernels.
    Probe<SphericalKMatrix> angles;
    angles.SetDiffusionPar(dp);
    kr["angle"] = ToJson(NEWMAT::Matrix(angles.angle_mat()));
    kr["K"] = ToJson(NEWMAT::Matrix(K->AsNewmat()));
    kr["logdet"] = K->LogDet();
    // Scans are counted from 0 here, while matrix elements count from 1. The rows have 13 elements
    // when the scan is left out and 14 otherwise.
    for (unsigned int i = 0; i < n; i++) {
      kr["pv_excl"].push_back(RowJson(K->PredVec(i, true)));
      kr["pv_incl"].push_back(RowJson(K->PredVec(i, false)));
      kr["var_excl"].push_back(K->PredVar(i, true));
      kr["var_incl"].push_back(K->PredVar(i, false));
      kr["errvar"].push_back(K->ErrVar(i));
    }
    // GetDeriv throws for the new spherical kernel, so its entry in the file has no derivatives.
    if (name != "newspherical") {
      for (unsigned int di = 0; di < K->NoOfHyperPar(); di++) kr["derivs"].push_back(ToJson(NEWMAT::Matrix(K->GetDeriv(di))));
    }
    kr["guess"] = K->GetHyperParGuess(data);
    MMLHyParCF mml;
    CVHyParCF cv;
    GPPHyParCF gpp;
    // Each cost function needs both the data and the kernel before cf is called. They are then
    // evaluated at the same hyperparameters that produced the matrices above.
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
  // Prefers the system interpreter and otherwise takes the python3 found on the PATH.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  // Error output is merged into the pipe, so a Python traceback shows up in the failure message.
  const std::string cmd = python + " " + DRAVEL_SOURCE_DIR + "/tests/scripts/gp_check.py " + file + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // The status has to wait until the output is read to its end; closing the pipe then waits for
  // the script. Zero means that it exited normally with code 0.
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << out;
  // The leading space matters: without it "10 mismatches" would also match.
  EXPECT_NE(out.find(" 0 mismatches"), std::string::npos) << out;
}

// ---- kernel values and layouts ------------------------------------------------------

struct WorkedValue {
  const char* name;
  // Created without scans; the loop over the cases sets scans and hyperparameters.
  std::shared_ptr<MultiShellKMatrix> K;
  std::vector<DiffPara> dp;
  // In stored form, so variances are logarithms, while the range is a logarithm for the new
  // spherical kernel only.
  std::vector<double> hpar;
  double want;  // covariance of scans 0 and 1
};

TEST(CovarianceKernel, WorkedValuesOfTwoScans)
{
  // Directions at a known angle from (1, 0, 0). For 0.75 rad and range 1.5 the ratio is 0.5, so
  // the spherical form gives 2 * (1 - 0.75 + 0.0625) = 0.625.
  const double c75 = std::cos(0.75), s75 = std::sin(0.75), c12 = std::cos(1.2), s12 = std::sin(1.2);
  // The angle between perpendicular directions, used as the range so that t equals a, the point
  // where the covariance reaches zero.
  const double halfpi = std::acos(0.0);
  // Opposite directions count as the same one, so their angle is 0 and the covariance is the full
  // signal variance 2. The error variance of log 1 does not enter, because scans 0 and 1 are
  // different scans. In the last case the directions agree and only the b-values differ, which
  // leaves the factor over log b.
  const std::vector<WorkedValue> cases = {
    {"spherical at 0.75 rad", std::make_shared<SphericalKMatrix>(false),
     {Dp(1, 0, 0, 1000), Dp(c75, s75, 0, 1000)}, {std::log(2.0), 1.5, 0.0}, 0.625},
    {"spherical at t = a", std::make_shared<SphericalKMatrix>(false),
     {Dp(1, 0, 0, 1000), Dp(0, 1, 0, 1000)}, {std::log(2.0), halfpi, 0.0}, 0.0},
    {"spherical at t = 0 (opposite)", std::make_shared<SphericalKMatrix>(false),
     {Dp(1, 0, 0, 1000), Dp(-1, 0, 0, 1000)}, {std::log(2.0), 1.5, 0.0}, 2.0},
    {"exponential at 1.2 rad", std::make_shared<ExponentialKMatrix>(false),
     {Dp(1, 0, 0, 1000), Dp(c12, s12, 0, 1000)}, {std::log(2.0), 1.2, 0.0}, 2.0 / std::exp(1.0)},
    {"new spherical at 0.75 rad", std::make_shared<NewSphericalKMatrix>(false),
     {Dp(1, 0, 0, 1000), Dp(c75, s75, 0, 1000)}, {std::log(2.0), std::log(1.5), 0.0}, 0.625},
    {"new spherical between b 1000 and 2000", std::make_shared<NewSphericalKMatrix>(false),
     {Dp(1, 0, 0, 1000), Dp(1, 0, 0, 2000)}, {0.0, std::log(1.5), 0.0, 0.0, 0.0},
     std::exp(-std::log(2.0) * std::log(2.0) / 2.0)},
  };
  for (const WorkedValue& c : cases) {
    c.K->SetDiffusionPar(c.dp);
    c.K->SetHyperPar(c.hpar);
    // Scans 0 and 1 are elements (1, 2) and (2, 1). Reading both orders checks the symmetric
    // access as well.
    EXPECT_NEAR(c.K->AsNewmat()(1, 2), c.want, 1e-12) << c.name;
    EXPECT_NEAR(c.K->AsNewmat()(2, 1), c.want, 1e-12) << c.name;
  }
  // Ties the formula used as the expected value to a decimal figure: log 2 squared over 2 is about
  // 0.2402, and its negative exponential about 0.78645.
  EXPECT_NEAR(std::exp(-std::log(2.0) * std::log(2.0) / 2.0), 0.7864, 5e-5);
}

// Every element of the new spherical K against its formula, term by term in the same
// order, to the last bit: three shells with scans interleaved, so that each ordered
// pair of shells, both in the lower and in the upper triangle, is met.
TEST(CovarianceKernel, NewSphericalElementsKeepTheirFormulaBitForBit)
{
  Probe<NewSphericalKMatrix> K;
  K.SetDiffusionPar(Fixture14());
  const std::vector<double> hpar = Logs({2.0, 1.3, 0.8, 0.3, 0.4, 0.5});
  K.SetHyperPar(hpar);
  ASSERT_EQ(K.NoOfGroups(), 3u);
  const NEWMAT::SymmetricMatrix Km = K.AsNewmat();
  const NEWMAT::SymmetricMatrix A = K.angle_mat();
  // Shell index per scan, counted from 0, which also indexes the shell b-values in grpb.
  const std::vector<unsigned int>& g = K.grpi();
  const std::vector<double>& b = K.grpb();
  const double sm = std::exp(hpar[0]), a = std::exp(hpar[1]), l = std::exp(hpar[2]);
  unsigned int mixed = 0;
  for (int i = 1; i <= 14; i++) {
    for (int j = 1; j <= 14; j++) {
      const double t = A(i, j);
      // The cube is written as a product and divided by a product. Another grouping, or pow, could
      // round differently and break the exact comparison.
      double want = t < a ? sm * (1.0 - 1.5 * t / a + 0.5 * (t * t * t) / (a * a * a)) : 0.0;
      // The later scan gives gi and the earlier gj, as in the lower triangle. Swapping them only
      // changes the sign of the log difference, which is squared. On the diagonal gi is the shell
      // whose error variance is added.
      const unsigned int gi = g[static_cast<size_t>(std::max(i, j) - 1)], gj = g[static_cast<size_t>(std::min(i, j) - 1)];
      if (gi != gj) {
        const double bvdiff = std::log(b[gi]) - std::log(b[gj]);
        want = want * std::exp(-(bvdiff * bvdiff) / (2.0 * l * l));
        mixed++;
      }
      // The shell error variances follow the three shared parameters, hence the offset 3. The
      // addition comes last, after the other factors, to keep the rounding.
      if (i == j) want += std::exp(hpar[3 + gi]);
      EXPECT_EQ(Km(i, j), want) << "element " << i << "," << j << " shells " << gi << "," << gj;
    }
  }
  // 6, 4 and 4 scans in the shells: 91 pairs, 27 of them within a shell.
  EXPECT_EQ(mixed, 2u * (91u - 27u));
}

// For the first two kernels a shell takes 3 values and a pair of different shells 2: two shells
// need 6 + 2 = 8, three need 9 + 6 = 15. The new spherical kernel needs 3 for one shell; with
// more, a length scale joins in and the count is 3 plus the number of shells.
TEST(CovarianceKernel, NumberOfHyperparametersByShells)
{
  const std::vector<std::vector<DiffPara>> sets = {
    gp_test_util::RandomShells(6, {1000}, 1), gp_test_util::RandomShells(6, {1000, 2000}, 2), Fixture14()};
  const std::vector<std::pair<std::string, std::vector<unsigned int>>> want = {
    {"spherical", {3, 8, 15}}, {"exponential", {3, 8, 15}}, {"newspherical", {3, 5, 6}}};
  for (const auto& w : want) {
    for (size_t m = 0; m < sets.size(); m++) {
      auto K = MakeKernel(w.first);
      K->SetDiffusionPar(sets[m]);
      // The sets are ordered by size, so set m holds m + 1 shells.
      EXPECT_EQ(K->NoOfGroups(), m + 1);
      EXPECT_EQ(K->NoOfHyperPar(), w.second[m]) << w.first << " with " << m + 1 << " shells";
      EXPECT_EQ(K->GetHyperPar().size(), w.second[m]);
    }
  }
}

TEST(CovarianceKernel, ShellPairBlocksOfThreeShells)
{
  Probe<SphericalKMatrix> K;
  K.SetDiffusionPar(Fixture14());
  // pi -> the pair (i >= j) whose block holds it: (0,0) at 0, (1,0) 3, (2,0) 5,
  // (1,1) 7, (2,1) 10, (2,2) 12.
  const std::vector<std::pair<unsigned int, unsigned int>> owner = {
    {0, 0}, {0, 0}, {0, 0}, {1, 0}, {1, 0}, {2, 0}, {2, 0}, {1, 1}, {1, 1}, {1, 1}, {2, 1}, {2, 1}, {2, 2}, {2, 2}, {2, 2}};
  for (unsigned int pi = 0; pi < owner.size(); pi++) {
    EXPECT_EQ(K.parameter_index_to_ij(pi, 3), owner[pi]) << "pi " << pi;
  }
  // Every block gets its own signal variance and range; each element of K and of the
  // covariance row of either scan reads the block of its two shells, in either order.
  std::vector<double> hpar(15);
  const std::vector<unsigned int> starts = {0, 3, 5, 7, 10, 12};
  // Variances run from 1.0 to 1.5 and ranges from 1.0 to 1.25, different in each block, so a value
  // read from the wrong block changes the result.
  for (unsigned int b = 0; b < starts.size(); b++) {
    hpar[starts[b]] = std::log(1.0 + 0.1 * b);
    hpar[starts[b] + 1] = 1.0 + 0.05 * b;
  }
  // Picks the blocks of a shell with itself, starting at 0, 7 and 12, and writes their error
  // variances at 2, 9 and 14. A variance of 2, above the signal variances, helps to keep K valid
  // despite the mixed ranges.
  for (unsigned int g = 0; g < 3; g++) hpar[starts[g == 0 ? 0 : (g == 1 ? 3 : 5)] + 2] = std::log(2.0);
  K.SetHyperPar(hpar);
  ASSERT_TRUE(K.IsValid());
  // Shell of each fixture scan, written out by hand so that the expected values do not lean on the
  // grouping under test.
  const std::vector<unsigned int> shell = {0, 1, 0, 2, 0, 1, 0, 2, 0, 1, 2, 0, 1, 2};
  // Sorting the two shells first means the zeros above the diagonal of the table are not read for
  // mixed pairs.
  auto block_of = [](unsigned int a, unsigned int b) {
    const unsigned int r = std::max(a, b), c = std::min(a, b);
    const unsigned int tab[3][3] = {{0, 0, 0}, {3, 7, 0}, {5, 10, 12}};
    return tab[r][c];
  };
  const NEWMAT::SymmetricMatrix Km = K.AsNewmat();
  const NEWMAT::SymmetricMatrix& A = K.angle_mat();
  for (unsigned int i = 0; i < 14; i++) {
    const NEWMAT::RowVector krow = NEWMAT::RowVector(K.PredVec(i, false) * Km);  // k(i) K^-1 K = k(i)
    for (unsigned int j = 0; j < 14; j++) {
      const unsigned int p = block_of(shell[i], shell[j]);
      const double t = A(i + 1, j + 1), a = hpar[p + 1];
      // The variance is stored as a logarithm and needs exp, while the range is used as it stands.
      const double want = std::exp(hpar[p]) * (t < a ? 1 - 1.5 * t / a + 0.5 * t * t * t / (a * a * a) : 0.0);
      // The diagonal is included here because the covariance row has no error variance. The bound
      // is wider than for K itself, as the row has gone through the inverse and back.
      EXPECT_NEAR(krow(j + 1), want, 1e-9) << i << "," << j;
      // The diagonal of K also holds the error variance, so it would not match want.
      if (i != j) {
        EXPECT_NEAR(Km(i + 1, j + 1), want, 1e-12) << i << "," << j;
      }
    }
  }
}

TEST(CovarianceKernel, LeftOutRowKeepsTheOtherScansInOrder)
{
  auto K = Ready("newspherical");
  const NEWMAT::SymmetricMatrix Km = K->AsNewmat();
  // First, middle and last scan: the gap left by the missing scan is at the start, inside and at
  // the end of the row.
  for (unsigned int i : {0u, 6u, 13u}) {
    // k(-i) K(-i)^-1 K(-i) = k(-i): the covariances with the others, in scan order.
    const NEWMAT::RowVector w = K->PredVec(i, true);
    ASSERT_EQ(w.Ncols(), 13);
    std::vector<int> others;
    for (int j = 1; j <= 14; j++) if (j != static_cast<int>(i) + 1) others.push_back(j);
    for (size_t c = 0; c < others.size(); c++) {
      // One element of the product of w with K, taken over the other scans. K comes from the
      // complete set, with the row and column of scan i skipped through the list.
      double kc = 0.0;
      for (size_t r = 0; r < others.size(); r++) kc += w(static_cast<int>(r) + 1) * Km(others[r], others[c]);
      EXPECT_NEAR(kc, Km(static_cast<int>(i) + 1, others[c]), 1e-10) << i << " " << c;
    }
  }
}

// ---- states, caches and const forms -------------------------------------------------

TEST(MultiShellKMatrixState, EmptyObjectRefusesEveryIndex)
{
  for (const std::string& name : kKernels) {
    auto K = MakeKernel(name);
    // Calls through the const reference select the const overloads, which cannot fill a cache and
    // name themselves with ":const:" in their messages.
    const KMatrix& cK = *K;
    EXPECT_EQ(K->NoOfScans(), 0u);
    EXPECT_EQ(K->NoOfHyperPar(), 0u);
    EXPECT_TRUE(K->GetMeanIndicies().empty());
    EXPECT_FALSE(K->IsValid());
    EXPECT_EQ(FirstLine([&] { K->PredVec(0, true); }), "DRAVEL::MultiShellKMatrix::PredVec: Invalid index");
    EXPECT_EQ(FirstLine([&] { cK.PredVec(0, false); }), "DRAVEL::MultiShellKMatrix::PredVec:const: Invalid index");
    EXPECT_EQ(FirstLine([&] { K->PredVar(0, false); }), "DRAVEL::MultiShellKMatrix::PredVar: Invalid index");
    // An index that would read as negative when taken signed is refused as well.
    EXPECT_EQ(FirstLine([&] { K->PredVec(4294967295u, true); }), "DRAVEL::MultiShellKMatrix::PredVec: Invalid index");
  }
}

TEST(MultiShellKMatrixState, CachesFillLazilyAndConstFormsRefuseUntilThen)
{
  const std::string lazy = "DRAVEL::MultiShellKMatrix::PredVec:const: Cannot use lazy evaluation for const object";
  auto K = Ready("spherical");
  const KMatrix& cK = *K;
  // Column 3 of K, so solving K x = y must give the third unit vector. That makes the result of
  // iKy known without a second solver.
  const NEWMAT::ColumnVector y = K->AsNewmat().Column(3);
  EXPECT_EQ(FirstLine([&] { cK.PredVec(2, true); }), lazy);
  EXPECT_EQ(FirstLine([&] { cK.PredVec(2, false); }), lazy);
  EXPECT_EQ(FirstLine([&] { cK.iKy(y); }), "DRAVEL::MultiShellKMatrix::iKy:const: Cannot use lazy evaluation for const object");
  EXPECT_EQ(FirstLine([&] { cK.iK(); }), "DRAVEL::MultiShellKKMatrix::iK:const: Cannot use lazy evaluation for const object");
  EXPECT_EQ(FirstLine([&] { K->PredVec(14, true); }), "DRAVEL::MultiShellKMatrix::PredVec: Invalid index");
  // Leaving a scan out and predicting from all scans are separate paths: the first has an entry
  // per scan, the second goes through the inverse of the complete K.
  EXPECT_EQ(K->PredVec(13, true).Ncols(), 13);
  EXPECT_EQ(K->PredVec(13, false).Ncols(), 14);

  // One modifying call fills the entry of that scan only.
  const NEWMAT::RowVector pv2 = K->PredVec(2, true);
  EXPECT_EQ(MaxAbsDiff(cK.PredVec(2, true), pv2), 0.0);
  EXPECT_EQ(FirstLine([&] { cK.PredVec(3, true); }), lazy);
  // PredVec(13, false) above computed the inverse on its way.
  EXPECT_NO_THROW(cK.iK());

  // The inverse serves iKy, iK and the predictions from all scans.
  K->CalculateInvK();
  NEWMAT::ColumnVector e3(14);
  e3(3) = 1.0;
  EXPECT_LT(MaxAbsDiff(cK.iKy(y), e3), 1e-12);  // K^-1 (K e3) = e3
  EXPECT_EQ(cK.iK().Nrows(), 14);
  EXPECT_EQ(cK.PredVec(5, false).Ncols(), 14);
  EXPECT_EQ(FirstLine([&] { cK.PredVec(3, true); }), lazy);

  // A failed SetHyperPar changes nothing; a successful one empties every cache.
  const NEWMAT::SymmetricMatrix Kold = K->AsNewmat();
  // One value too many, 16, and then one too few, 14, are tried against the 15 that three shells
  // need.
  std::vector<double> h = SphericalHpar();
  h.push_back(0.0);
  EXPECT_EQ(FirstLine([&] { K->SetHyperPar(h); }), "DRAVEL::MultiShellKMatrix::SetHyperPar: Invalid # of hyperparameters");
  h.resize(14);
  EXPECT_EQ(FirstLine([&] { K->SetHyperPar(h); }), "DRAVEL::MultiShellKMatrix::SetHyperPar: Invalid # of hyperparameters");
  EXPECT_EQ(MaxAbsDiff(K->AsNewmat(), Kold), 0.0);
  EXPECT_EQ(MaxAbsDiff(cK.PredVec(2, true), pv2), 0.0);
  EXPECT_NO_THROW(cK.iK());
  // These are the values already in place, yet the caches are emptied: setting hyperparameters
  // does not look for a change.
  K->SetHyperPar(SphericalHpar());
  EXPECT_EQ(FirstLine([&] { cK.PredVec(2, true); }), lazy);
  EXPECT_EQ(FirstLine([&] { cK.PredVec(2, false); }), lazy);
  EXPECT_EQ(FirstLine([&] { cK.iKy(y); }), "DRAVEL::MultiShellKMatrix::iKy:const: Cannot use lazy evaluation for const object");
  EXPECT_EQ(FirstLine([&] { K->iKy(Col({1.0, 2.0})); }), "DRAVEL::MultiShellKMatrix::iKy: Invalid size of vector y");
  // The inverse is missing at this point and the message is still about the size, so the size is
  // checked before the lazy-evaluation rule.
  EXPECT_EQ(FirstLine([&] { cK.iKy(Col({1.0})); }), "DRAVEL::MultiShellKMatrix::iKy:const: Invalid size of vector y");
  // The modifying forms compute what is missing.
  EXPECT_LT(MaxAbsDiff(K->iKy(y), e3), 1e-12);
  // The iKy call above has to store the inverse first. The two arguments may be evaluated in
  // either order, and the const form throws if the inverse is not there.
  EXPECT_EQ(MaxAbsDiff(K->iK(), cK.iK()), 0.0);
}

TEST(MultiShellKMatrixState, CloneCarriesTheCachesAndIsIndependent)
{
  auto K = Ready("newspherical");
  K->CalculateInvK();
  // Fills the entries of scans 0 and 7 alone, so that scan 1 can show below that a missing entry
  // stays missing in the clone.
  const NEWMAT::RowVector pv0 = K->PredVec(0, true), pv7 = K->PredVec(7, true);
  // Held as const, so a successful read below proves that the cached value was copied along and
  // not computed on demand.
  const std::shared_ptr<const KMatrix> C = K->Clone();
  EXPECT_EQ(MaxAbsDiff(C->PredVec(0, true), pv0), 0.0);
  EXPECT_EQ(MaxAbsDiff(C->PredVec(7, true), pv7), 0.0);
  EXPECT_EQ(MaxAbsDiff(C->PredVec(4, false), K->PredVec(4, false)), 0.0);
  EXPECT_EQ(MaxAbsDiff(C->iK(), K->iK()), 0.0);
  EXPECT_EQ(FirstLine([&] { C->PredVec(1, true); }),
            "DRAVEL::MultiShellKMatrix::PredVec:const: Cannot use lazy evaluation for const object");
  // Changing the source leaves the clone as it was.
  std::vector<double> h = NewSphericalHpar();
  // Adding 1 to the logarithm multiplies the signal variance by e, enough to change K and empty
  // the caches of the source.
  h[0] += 1.0;
  K->SetHyperPar(h);
  EXPECT_EQ(MaxAbsDiff(C->PredVec(0, true), pv0), 0.0);
  EXPECT_NE(C->GetHyperPar(), K->GetHyperPar());
}

TEST(MultiShellKMatrixState, WriteNeedsTheInverseForItsLastFile)
{
  auto K = Ready("exponential");
  test_util::ScratchDir dir("kmwrite");
  const std::string base = dir.file("km");
  // Write goes through const forms and cannot compute the inverse itself. It throws on reaching
  // the prediction vectors, after the first four files are on disk, so a failed Write leaves
  // partial output behind.
  EXPECT_EQ(FirstLine([&] { K->Write(base); }),
            "DRAVEL::MultiShellKMatrix::PredVec:const: Cannot use lazy evaluation for const object");
  for (const char* s : {".angle_mat.txt", ".K.txt", ".cK.txt", ".iK.txt"}) EXPECT_TRUE(std::filesystem::exists(base + s)) << s;
  EXPECT_FALSE(std::filesystem::exists(base + ".pv.txt"));
  K->CalculateInvK();
  K->Write(base);
  const NEWMAT::Matrix pv = ORVIK::read_ascii_matrix(base + ".pv.txt");
  ASSERT_EQ(pv.Nrows(), 14);
  // The files hold text, so values read back are compared within 1e-8 and not bit for bit.
  for (unsigned int i = 0; i < 14; i++) EXPECT_LT(MaxAbsDiff(pv.Row(i + 1), K->PredVec(i, false)), 1e-8);
  const NEWMAT::Matrix cK = ORVIK::read_ascii_matrix(base + ".cK.txt");
  // A zero above the diagonal, and a product with its transpose that gives K, show that the file
  // holds the lower Cholesky factor.
  EXPECT_EQ(cK(1, 2), 0.0);
  EXPECT_LT(MaxAbsDiff(NEWMAT::Matrix(cK * cK.t()), K->AsNewmat()), 1e-8);
}

TEST(MultiShellKMatrixState, PrintShowsShellsAndFlags)
{
  auto K = Ready("spherical");
  test_util::CoutCapture cap;
  K->Print();
  K->CalculateInvK();
  K->Print();
  // CalculateInvK changes the inverse flag and nothing else in the printout; K was already valid
  // from SetHyperPar.
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{"_ngrp = 3", "_K_ok = 1", "_iK_ok = 0", "_ngrp = 3", "_K_ok = 1", "_iK_ok = 1"}));
}

TEST(MultiShellKMatrixState, ResetAndNewScansStartAfresh)
{
  auto K = Ready("spherical");
  // Two shells of five scans after a fixture of three shells, so leftovers of the old grouping
  // would show in the counts.
  const std::vector<DiffPara> two = gp_test_util::RandomShells(5, {1000, 2000}, 3);
  // A second SetDiffusionPar works from the empty state: only the new scans' shells.
  K->SetDiffusionPar(two);
  SphericalKMatrix fresh(false);
  fresh.SetDiffusionPar(two);
  EXPECT_EQ(K->GetMeanIndicies(), fresh.GetMeanIndicies());
  EXPECT_EQ(K->NoOfScans(), 10u);
  EXPECT_EQ(K->NoOfHyperPar(), 8u);
  EXPECT_EQ(MaxAbsDiff(K->AsNewmat(), fresh.AsNewmat()), 0.0);
  // The values set by Ready are gone and defaults for two shells take their place, in blocks
  // starting at 0, 3 and 5. The block between the shells starts with the smaller variance value
  // 0.5.
  EXPECT_EQ(K->GetHyperPar(), (std::vector<double>{1, 1.5, 1, 0.5, 1.5, 1, 1.5, 1}));
  K->Reset();
  EXPECT_EQ(K->NoOfScans(), 0u);
  EXPECT_EQ(K->NoOfGroups(), 0u);
  EXPECT_EQ(K->AsNewmat().Nrows(), 0);
  EXPECT_FALSE(K->IsValid());
}

TEST(MultiShellKMatrixState, UnshelledScansNeedTheFlag)
{
  // Six b-values with two scans each do not form shells.
  std::vector<DiffPara> dp;
  for (double b : {500.0, 1000.0, 1500.0, 2000.0, 2500.0, 3000.0}) {
    dp.push_back(Dp(1, 0, 0, b));
    dp.push_back(Dp(0, 1, 0, b));
  }
  NewSphericalKMatrix strict(false);
  EXPECT_EQ(FirstLine([&] { strict.SetDiffusionPar(dp); }), "DRAVEL::MultiShellKMatrix::SetDiffusionPar: Data not shelled");
  NewSphericalKMatrix lenient(true);
  lenient.SetDiffusionPar(dp);
  EXPECT_EQ(lenient.NoOfGroups(), 6u);
  // Six shells give 3 shared values and 6 error variances.
  EXPECT_EQ(lenient.NoOfHyperPar(), 9u);
  // The flag survives Reset.
  lenient.Reset();
  EXPECT_NO_THROW(lenient.SetDiffusionPar(dp));
  // The data constructor makes the same check, but its message names the constructor.
  EXPECT_EQ(FirstLine([&] { FlatKMatrix f(dp, false); }), "DRAVEL::MultiShellKMatrix::MultiShellKMatrix: Data not shelled");
}

TEST(MultiShellKMatrixState, DataConstructorGetsItsFirstKFromSetHyperPar)
{
  FlatKMatrix K(Fixture14(), false);
  EXPECT_EQ(K.NoOfScans(), 14u);
  EXPECT_EQ(K.NoOfGroups(), 3u);
  // The shells are known, yet no hyperparameters exist, unlike after SetDiffusionPar, which leaves
  // defaults in place.
  EXPECT_EQ(K.NoOfHyperPar(), 0u);
  EXPECT_FALSE(K.IsValid());
  EXPECT_EQ(K.GetMeanIndicies().size(), 3u);
  EXPECT_EQ(FirstLine([&] { K.PredVec(0, true); }), "DRAVEL::MultiShellKMatrix::PredVec: Attempting to use invalid (NPD) K-matrix");
  K.SetHyperPar({std::log(2.0)});
  ASSERT_TRUE(K.IsValid());
  EXPECT_EQ(K.AsNewmat().Nrows(), 14);
  // The stored log 2 becomes 2, and elements off the diagonal are half of that.
  EXPECT_DOUBLE_EQ(K.AsNewmat()(1, 2), 1.0);
  EXPECT_EQ(K.PredVec(5, true).Ncols(), 13);
}

// ---- validity ---------------------------------------------------------------------

TEST(MultiShellKMatrixValidity, IndefiniteHyperparametersAreReportedNotThrown)
{
  Probe<SphericalKMatrix> K;
  K.SetDiffusionPar(Fixture14());
  // Cross-shell covariances far above the shells' own variances: K is indefinite.
  std::vector<double> h = SphericalHpar();
  // These are the signal variances of the blocks between different shells. Scans 0 and 10 then
  // have variances 2.3 and 1.7 but covariance 50: 2.3 * 1.7 - 50 * 50 is negative, so K cannot be
  // positive definite.
  for (unsigned int p : {3u, 5u, 10u}) h[p] = std::log(50.0);
  ASSERT_FALSE(K.valid_hpars(h));
  ASSERT_TRUE(K.valid_hpars(SphericalHpar()));
  // An invalid K is accepted without an exception. Callers such as an optimiser have to ask
  // IsValid before using it.
  K.SetHyperPar(h);
  EXPECT_FALSE(K.IsValid());
  // K itself is still filled in and readable; what is refused is whatever depends on its
  // factorisation.
  EXPECT_NEAR(K.AsNewmat()(1, 11), 50.0, 1e-12);  // scans 0 and 10: shells 0 and 2, same direction
  const KMatrix& cK = K;
  const NEWMAT::ColumnVector y(14);
  // Pairs the expected start of each message with the call. The arguments are valid, so validity
  // is the sole reason for the refusal.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
    {"MultiShellKMatrix::iKy: ", [&] { K.iKy(y); }},
    {"MultiShellKMatrix::iKy:const: ", [&] { cK.iKy(y); }},
    {"MultiShellKMatrix::PredVec: ", [&] { K.PredVec(1, true); }},
    {"MultiShellKMatrix::PredVec:const: ", [&] { cK.PredVec(1, false); }},
    {"MultiShellKMatrix::PredVar: ", [&] { K.PredVar(1, false); }},
    {"MultiShellKMatrix::iK: ", [&] { K.iK(); }},
    {"MultiShellKMatrix::iK:const: ", [&] { cK.iK(); }},
    {"MultiShellKMatrix::CalculateInvK: ", [&] { K.CalculateInvK(); }},
    {"MultiShellKMatrix::LogDet: ", [&] { K.LogDet(); }},
  };
  for (const auto& c : calls) EXPECT_EQ(FirstLine(c.second), "DRAVEL::" + c.first + "Attempting to use invalid (NPD) K-matrix");
  // The index is checked before validity.
  EXPECT_EQ(FirstLine([&] { K.PredVec(14, true); }), "DRAVEL::MultiShellKMatrix::PredVec: Invalid index");
  // Error variances and derivatives need no valid K.
  EXPECT_NEAR(K.ErrVar(0), 0.3, 1e-12);
  EXPECT_NO_THROW(K.GetDeriv(3));
}

// ---- error-variance fudge factor ----------------------------------------------------

TEST(MultiShellKMatrixFudge, MulErrVarByRaisesOnlyTheStoredErrorVariances)
{
  struct Case {
    std::string name;
    std::vector<DiffPara> dp;
    std::vector<double> hpar;
    std::vector<unsigned int> err;  // positions of the stored error variances
  };
  // With one shell the new spherical kernel has no length scale, so its error variance moves from
  // position 3 to 2.
  const std::vector<Case> cases = {
    {"spherical", Fixture14(), SphericalHpar(), {2, 9, 14}},
    {"exponential", Fixture14(), ExponentialHpar(), {2, 9, 14}},
    {"newspherical", Fixture14(), NewSphericalHpar(), {3, 4, 5}},
    {"newspherical", gp_test_util::RandomShells(8, {1000}, 4), Logs({2.0, 1.3, 0.4}), {2}},
  };
  for (const Case& c : cases) {
    auto K = MakeKernel(c.name);
    K->SetDiffusionPar(c.dp);
    K->SetHyperPar(c.hpar);
    const NEWMAT::SymmetricMatrix K0 = K->AsNewmat();
    const double ld0 = K->LogDet();
    K->MulErrVarBy(1.0);
    EXPECT_EQ(K->GetHyperPar(), c.hpar) << c.name;
    K->MulErrVarBy(2.0);
    std::vector<double> want = c.hpar;
    // The stored values are logarithms, so a factor of 2 becomes an added log 2.
    for (unsigned int p : c.err) want[p] += std::log(2.0);
    EXPECT_EQ(K->GetHyperPar(), want) << c.name;
    // K and everything derived from it still describe the old hyperparameters.
    EXPECT_EQ(MaxAbsDiff(K->AsNewmat(), K0), 0.0) << c.name;
    // The determinant still belongs to the old K. SetHyperPar with the new values is needed to
    // bring K in line with them.
    EXPECT_EQ(K->LogDet(), ld0);
    EXPECT_TRUE(K->IsValid());
    // The error variances read from the stored values are the new ones.
    EXPECT_NEAR(K->ErrVar(0), 2.0 * std::exp(c.hpar[c.err[0]]), 1e-12) << c.name;
  }
  auto K = Ready("spherical");
  // A factor of exactly 1.0 passes above and leaves the values alone; one below it is refused
  // before anything is changed.
  EXPECT_EQ(FirstLine([&] { K->MulErrVarBy(0.999); }), "DRAVEL::MultiShellKMatrix::MulErrVarBy: Fudge factor must be > 1.0");
  EXPECT_EQ(K->GetHyperPar(), SphericalHpar());
}

// ---- derivatives --------------------------------------------------------------------

TEST(CovarianceKernelDerivatives, AllDerivativesMatchTheSingleOnes)
{
  for (const std::string& name : {std::string("spherical"), std::string("exponential")}) {
    auto K = Ready(name);
    // Most matrices start empty, so GetAllDerivs must size them itself. Index 4 already has the
    // right size but old content, the case where a forgotten reset would show.
    std::vector<NEWMAT::SymmetricMatrix> d(15);
    d[4] = NEWMAT::SymmetricMatrix(14);
    d[4] = 7.0;  // stale content is overwritten
    K->GetAllDerivs(d);
    for (unsigned int di = 0; di < 15; di++) EXPECT_EQ(MaxAbsDiff(d[di], K->GetDeriv(di)), 0.0) << name << " " << di;
    // The error-variance derivative of shell 1 is its error variance on its diagonal.
    const NEWMAT::SymmetricMatrix de = K->GetDeriv(9);
    // The parameter is the logarithm of the error variance v, and the derivative of exp(log v) by
    // log v is v again. Index 9 belongs to shell 1, and scan 1 is its first scan.
    EXPECT_NEAR(de(2, 2), K->ErrVar(1), 1e-15);
    EXPECT_EQ(de(1, 1), 0.0);
    // Scans 1 and 5 share shell 1, but the error variance does not reach elements off the
    // diagonal.
    EXPECT_EQ(de(2, 6), 0.0);
    std::vector<NEWMAT::SymmetricMatrix> few(3);
    // The caller must supply one matrix per hyperparameter. With 3 of them the access at index 3
    // throws, and the expected text is that of the GNU standard library.
    EXPECT_EQ(FirstLine([&] { K->GetAllDerivs(few); }), "vector::_M_range_check: __n (which is 3) >= this->size() (which is 3)");
  }
  auto N = Ready("newspherical");
  EXPECT_EQ(FirstLine([&] { N->GetDeriv(0); }), "DRAVEL::NewSphericalKMatrix::ij_to_parameter_index: Invalid call");
}

// ---- first guesses ------------------------------------------------------------------

TEST(CovarianceKernelGuess, NoDataAndConstantData)
{
  for (const std::string& name : kKernels) {
    auto K = Ready(name);
    const std::string cls = name == "spherical" ? "SphericalKMatrix" : (name == "exponential" ? "ExponentialKMatrix" : "NewSphericalKMatrix");
    EXPECT_EQ(FirstLine([&] { K->GetHyperParGuess({}); }), "DRAVEL::" + cls + "::GetHyperParGuess: No data");
  }
  // Constant data have no variance: minus infinity, which no K accepts.
  const std::vector<NEWMAT::ColumnVector> flat(5, NEWMAT::ColumnVector(14));
  // The two spherical kernels try their guess on K and give up when no try is valid. The
  // exponential kernel hands its guess back untested, so minus infinity reaches the caller.
  EXPECT_EQ(FirstLine([&] { Ready("spherical")->GetHyperParGuess(flat); }),
            "DRAVEL::SphericalKMatrix::GetHyperParGuess: Unable to find valid hyperparameters");
  EXPECT_EQ(FirstLine([&] { Ready("newspherical")->GetHyperParGuess(flat); }),
            "DRAVEL::NewSphericalKMatrix::GetHyperParGuess: Unable to find valid hyperparameters");
  const std::vector<double> g = Ready("exponential")->GetHyperParGuess(flat);
  EXPECT_EQ(g[0], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(g[1], 1.2);
}

TEST(CovarianceKernelGuess, ShellVariancesAreAveragedOverDataVectors)
{
  // Two shells of 4 scans; every data vector has sample variance 2 in shell 0 and 8 in
  // shell 1. Three data vectors, so averaging over the scans of a shell instead of over
  // the vectors would scale the variances by 3/4.
  std::vector<DiffPara> dp;
  // The shells alternate, so shell 0 holds elements 1, 3, 5, 7 of a data vector and shell 1 the
  // even ones.
  for (int i = 0; i < 4; i++) {
    dp.push_back(Dp(1, 0.1 * i, 0, 1000));
    dp.push_back(Dp(0, 1, 0.1 * i, 2000));
  }
  // s squared is 1.5, and four such squares make 6, which divided by 4 - 1 is 2. Twice the
  // deviation in shell 1 gives 24 / 3 = 8.
  const double s = std::sqrt(2.0 / (4.0 / 3.0));  // +-s twice: sample variance 2
  NEWMAT::ColumnVector y(8);
  for (int i = 0; i < 4; i++) {
    // The means 5 and 9 differ on purpose: they must not add to the variance within a shell.
    y(2 * i + 1) = 5.0 + ((i % 2) ? s : -s);
    y(2 * i + 2) = 9.0 + ((i % 2) ? 2 * s : -2 * s);
  }
  const std::vector<NEWMAT::ColumnVector> data(3, y);
  ExponentialKMatrix E(false);
  E.SetDiffusionPar(dp);
  const std::vector<double> ge = E.GetHyperParGuess(data);
  // Shell variance over 2 for the signal and over 4 for the error: 2 gives 1 and 0.5, 8 gives 4
  // and 2. The block between the shells has 0.8 times the signal value of shell 0, the lower of
  // the two.
  const std::vector<double> we = {std::log(1.0), 1.2, std::log(0.5), std::log(0.8 * 2.0 / 2.0), 1.2, std::log(4.0), 1.2, std::log(2.0)};
  ASSERT_EQ(ge.size(), we.size());
  for (size_t i = 0; i < we.size(); i++) EXPECT_NEAR(ge[i], we[i], 1e-12) << i;

  NewSphericalKMatrix N(false);
  N.SetDiffusionPar(dp);
  const std::vector<double> gn = N.GetHyperParGuess(data);
  // The mean of 2 and 8 is 5, and a third of it is the base of the guess. The factors 0.9 and 1.1
  // below act on its logarithm, not on the variance.
  const double lv = std::log(5.0 / 3.0);  // mean shell variance 5
  const std::vector<double> wn = {0.9 * lv, 0.45, 0.0, 1.1 * lv, 0.9 * lv};
  ASSERT_EQ(gn.size(), wn.size());
  for (size_t i = 0; i < wn.size(); i++) EXPECT_NEAR(gn[i], wn[i], 1e-12) << i;

  SphericalKMatrix S(false);
  S.SetDiffusionPar(dp);
  const std::vector<double> gs = S.GetHyperParGuess(data);
  // The signal guess divides the shell variance by 2.7, where the exponential kernel divides by 2.
  EXPECT_NEAR(gs[0], std::log(2.0 / 2.7), 1e-12);
  EXPECT_NEAR(gs[3], std::log(0.8 * 2.0 / 2.7), 1e-12);
  EXPECT_NEAR(gs[5], std::log(8.0 / 2.7), 1e-12);
  // The error-variance weight starts at 0.25 and grows by 1.1 per refused try.
  const double w0 = std::exp(gs[2]) / 2.0;
  // The number of refused tries is not fixed here. The test asks that w0 is 0.25 times a whole
  // power of 1.1, so the logarithm to base 1.1 must be an integer.
  EXPECT_NEAR(std::log(w0 / 0.25) / std::log(1.1), std::round(std::log(w0 / 0.25) / std::log(1.1)), 1e-9);
  // Both shells share one weight, scaled by their own variance: index 7 is the error variance of
  // shell 1 when there are two shells.
  EXPECT_NEAR(std::exp(gs[7]) / 8.0, w0, 1e-12);
}

// ---- threads ------------------------------------------------------------------------

TEST(MultiShellKMatrixThreads, ConcurrentLeaveOneOutPredictionsMatchSerial)
{
  const std::vector<DiffPara> dp = gp_test_util::RandomShells(8, {1000, 2000, 3000}, 11);  // 24 scans
  NewSphericalKMatrix serial(false);
  serial.SetDiffusionPar(dp);
  serial.SetHyperPar(NewSphericalHpar());
  serial.CalculateInvK();
  std::vector<NEWMAT::RowVector> want_ex, want_in;
  for (unsigned int i = 0; i < 24; i++) {
    want_ex.push_back(serial.PredVec(i, true));
    want_in.push_back(serial.PredVec(i, false));
  }
  auto K = std::make_shared<NewSphericalKMatrix>(false);
  K->SetDiffusionPar(dp);
  K->SetHyperPar(NewSphericalHpar());
  // Has to come before the threads start. The const predictions from all scans need the inverse
  // and cannot compute it, and an exception leaving a thread function would end the program.
  K->CalculateInvK();
  const KMatrix& cK = *K;
  const unsigned int nthr = 8;
  // Sized beforehand, so the threads write to separate elements and no vector grows while they
  // run.
  std::vector<NEWMAT::RowVector> got_ex(24), got_in(24), got_const(24);
  std::vector<std::thread> threads;
  for (unsigned int t = 0; t < nthr; t++) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t]() {
      // Thread t takes the scans from b[t] up to but not including b[t + 1]. The ranges must not
      // overlap, as the modifying call below fills the cache entry of its scan without a lock
      // taken here.
      const std::vector<unsigned int> b = DravelUtils::ScansPerThread(24, nthr);
      for (unsigned int i = b[t]; i < b[t + 1]; i++) {
        got_ex[i] = K->PredVec(i, true);
        got_in[i] = cK.PredVec(i, false);
        // Reads the entry that the modifying call for the same scan has just stored; placed before
        // that call it would throw.
        got_const[i] = cK.PredVec(i, true);
        (void)cK.iK();
        (void)cK.LogDet();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (unsigned int i = 0; i < 24; i++) {
    // Exact equality is expected, since a prediction does the same arithmetic whichever thread
    // runs it.
    EXPECT_EQ(MaxAbsDiff(got_ex[i], want_ex[i]), 0.0) << i;
    EXPECT_EQ(MaxAbsDiff(got_const[i], want_ex[i]), 0.0) << i;
    EXPECT_EQ(MaxAbsDiff(got_in[i], want_in[i]), 0.0) << i;
  }
}
