// The squared-exponential covariance over the acquisition times of a series: kernel
// values from the distances, hyperparameter handling, validity, the lazy caches and
// their const forms, derivatives, the first guess, the diagnostic output, concurrent
// leave-one-out weights, and an independent numpy recomputation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "KMatrix.h"
#include "common/test_util.h"
#include "orvik/asciimatrix.h"
#include "scan_test_util.h"
#include "utils/threads.h"

using namespace DRAVEL;
using scan_test_util::FirstLine;

namespace {

// n scans one repetition time tr apart.
std::vector<DiffPara> series(unsigned int n, double tr) { return std::vector<DiffPara>(n, DiffPara(-100.0, tr)); }

// The three hyperparameters are the signal standard deviation, the length scale and the noise
// standard deviation, in that order. After both setters K can be used, but the inverse and the
// weights are still to be computed.
std::shared_ptr<SqrExpKMatrix> ready(unsigned int n, double tr, const std::vector<double>& hpar)
{
  auto K = std::make_shared<SqrExpKMatrix>();
  K->SetDiffusionPar(series(n, tr));
  K->SetHyperPar(hpar);
  return K;
}

// The result is a copy, so it outlives the temporary it was made from. Callers with a symmetric
// matrix first expand it to a full NEWMAT::Matrix, which is the type this conversion takes.
arma::mat as_arma(const NEWMAT::Matrix& m) { return static_cast<const arma::mat&>(m); }

nlohmann::json mat_json(const arma::mat& m)
{
  nlohmann::json j = nlohmann::json::array();
  for (arma::uword r = 0; r < m.n_rows; r++) {
    nlohmann::json row = nlohmann::json::array();
    for (arma::uword c = 0; c < m.n_cols; c++) row.push_back(m(r, c));
    j.push_back(row);
  }
  return j;
}

// Walks the elements with a single index, so row vectors and column vectors both become a flat
// list, where mat_json would give nested rows.
nlohmann::json vec_json(const arma::mat& m)
{
  nlohmann::json j = nlohmann::json::array();
  for (arma::uword i = 0; i < m.n_elem; i++) j.push_back(m(i));
  return j;
}

NEWMAT::ColumnVector col(const std::vector<double>& v)
{
  NEWMAT::ColumnVector c(static_cast<int>(v.size()));
  // NEWMAT elements count from 1, the standard vector from 0, hence the shift by one.
  for (size_t i = 0; i < v.size(); i++) c(static_cast<int>(i) + 1) = v[i];
  return c;
}

std::string run_python(const std::string& script, const std::string& file)
{
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  // Standard error is merged into standard output, so a Python traceback ends up in the returned
  // text and from there in the failure message of the test.
  const std::string cmd = python + " " + DRAVEL_SOURCE_DIR + "/tests/scripts/" + script + " " + file + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "cannot start python";
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // pclose returns the wait status and not the bare exit code, so on Linux a script that exits
  // with 1 is reported as 256. Anything but 0 puts a prefix in front of the output collected so
  // far.
  const int status = pclose(p);
  return status == 0 ? out : "exit status " + std::to_string(status) + ": " + out;
}

} // namespace

// ---- independent recomputation ------------------------------------------------------

TEST(SqrExpKMatrixNumpyCheck, SevenScansAgreeWithIndependentRecomputation)
{
  const unsigned int n = 7;
  const double tr = 1.7;
  const std::vector<double> hpar = {2.3, 3.1, 0.8};
  auto K = ready(n, tr, hpar);
  ASSERT_TRUE(K->IsValid());
  std::mt19937 gen(11);
  std::normal_distribution<double> nd(0.0, 2.0);
  std::vector<double> y(n);
  for (double& v : y) v = nd(gen);

  // The record carries the inputs (size, repetition time, hyperparameters, data) next to the
  // results, so the script can rebuild the matrices from the inputs alone and compare.
  nlohmann::json kr;
  kr["n"] = n;
  kr["tr"] = tr;
  kr["hpar"] = hpar;
  kr["y"] = y;
  kr["K"] = mat_json(as_arma(NEWMAT::Matrix(K->AsNewmat())));
  kr["logdet"] = K->LogDet();
  kr["iKy"] = vec_json(as_arma(K->iKy(col(y))));
  kr["iK"] = mat_json(as_arma(NEWMAT::Matrix(K->iK())));
  for (unsigned int i = 0; i < n; i++) {
    // The keys do not exist before the first pass; push_back on a null JSON value turns it into an
    // array.
    kr["pv_excl"].push_back(vec_json(as_arma(K->PredVec(i, true))));
    kr["pv_incl"].push_back(vec_json(as_arma(K->PredVec(i, false))));
    kr["var_excl"].push_back(K->PredVar(i, true));
    kr["var_incl"].push_back(K->PredVar(i, false));
  }
  std::vector<NEWMAT::SymmetricMatrix> all;
  K->GetAllDerivs(all);
  ASSERT_EQ(all.size(), 3u);
  for (unsigned int di = 0; di < 3; di++) {
    kr["derivs"].push_back(mat_json(as_arma(NEWMAT::Matrix(K->GetDeriv(di)))));
    kr["all_derivs"].push_back(mat_json(as_arma(NEWMAT::Matrix(all[di]))));
  }
  nlohmann::json res;
  res["kmatrix"] = kr;
  test_util::ScratchDir dir("sqexpcheck");
  const std::string out = run_python("fmri_gp_check.py", dir.write("results.json", res.dump()));
  // The space before the 0 matters: without it "10 mismatches" would pass as well. A script that
  // fails to start or stops early lacks the phrase and fails here with its output shown.
  EXPECT_NE(out.find(" 0 mismatches"), std::string::npos) << out;
}

// ---- kernel values and hyperparameters ----------------------------------------------

TEST(SqrExpKMatrixValues, TwoScansOneRepetitionTimeApart)
{
  for (double d : {0.5, 1.0, 2.5}) {
    auto K = ready(2, d, {2.0, 1.0, 0.5});
    const NEWMAT::SymmetricMatrix Km = K->AsNewmat();
    // The diagonal is 2 squared plus 0.5 squared, 4.25. Off the diagonal the noise plays no part:
    // for d = 1 the value is 4 exp(-0.5), about 2.426, and for d = 0.5 it is about 3.530.
    const double off = 4.0 * std::exp(-d * d / 2.0);
    EXPECT_NEAR(Km(1, 1), 4.25, 1e-14) << d;
    EXPECT_NEAR(Km(2, 2), 4.25, 1e-14) << d;
    EXPECT_NEAR(Km(1, 2), off, 1e-14) << d;
    EXPECT_NEAR(Km(2, 1), off, 1e-14) << d;
  }
  // Distances grow with the distance in the list: scans 0 and 3 are 3 TR apart.
  auto K = ready(4, 0.5, {1.0, 1.0, 0.1});
  // NEWMAT indices are one higher than scan numbers, so (1, 4) is scans 0 and 3. Their distance is
  // 3 times 0.5, which gives exp(-1.125), about 0.325.
  EXPECT_NEAR(K->AsNewmat()(1, 4), std::exp(-1.5 * 1.5 / 2.0), 1e-14);
  EXPECT_NEAR(K->AsNewmat()(2, 3), std::exp(-0.5 * 0.5 / 2.0), 1e-14);
}

TEST(SqrExpKMatrixValues, WrongNumberOfHyperparametersLeavesObjectAsItWas)
{
  auto K = ready(3, 1.0, {2.0, 1.0, 0.5});
  // The inverse is computed beforehand so that the loop can tell whether a refused call throws it
  // away. The const accessor used there refuses when no current inverse is held.
  K->CalculateInvK();
  const arma::mat before = as_arma(NEWMAT::Matrix(K->AsNewmat()));
  // One value too few and one too many, so a check that only guards against a short list would not
  // pass.
  for (const std::vector<double>& bad : {std::vector<double>{1.0, 2.0}, std::vector<double>{1.0, 2.0, 3.0, 4.0}}) {
    EXPECT_EQ(FirstLine([&] { K->SetHyperPar(bad); }), "DRAVEL::SqrExpKMatrix::SetHyperPar: Invalid # of hyperparameters")
      << bad.size();
    EXPECT_EQ(K->GetHyperPar(), (std::vector<double>{2.0, 1.0, 0.5}));
    EXPECT_EQ(arma::abs(as_arma(NEWMAT::Matrix(K->AsNewmat())) - before).max(), 0.0);
    EXPECT_TRUE(K->IsValid());
    EXPECT_NO_THROW(static_cast<const SqrExpKMatrix&>(*K).iK());  // the inverse is still current
  }
}

TEST(SqrExpKMatrixValues, HyperparametersAreReturnedAsMagnitudesAndOnlyTheirSquaresEnterK)
{
  auto neg = ready(3, 1.0, {-2.0, 1.0, -0.5});
  auto pos = ready(3, 1.0, {2.0, 1.0, 0.5});
  EXPECT_EQ(neg->GetHyperPar(), (std::vector<double>{2.0, 1.0, 0.5}));
  // The signs vanish in the squares, so the two matrices are equal to the last bit. Only the
  // signal and noise terms are negated here; the length scale is 1 in both objects.
  EXPECT_EQ(arma::abs(as_arma(NEWMAT::Matrix(neg->AsNewmat())) - as_arma(NEWMAT::Matrix(pos->AsNewmat()))).max(), 0.0);
  EXPECT_EQ(neg->NoOfHyperPar(), 3u);
  EXPECT_TRUE(neg->GetMeanIndicies().empty());
  // The noise variance is the same for any scan, 0.5 squared. Index 7 lies beyond the three scans
  // and still gets the answer, so this call does not check its index.
  for (unsigned int i : {0u, 2u, 7u}) EXPECT_DOUBLE_EQ(neg->ErrVar(i), 0.25) << i;
}

TEST(SqrExpKMatrixValues, MulErrVarByScalesOnlyTheStoredNoiseUntilNextSetHyperPar)
{
  // The factor multiplies the variance, so the stored standard deviation grows with its root: 0.5
  // with factor 4 becomes 1.0. A factor of 0.5 is refused and leaves the stored value alone, while
  // exactly 1 is accepted and changes nothing.
  const struct { double ff; bool refused; double sn; } cases[] = {
    {1.0, false, 0.5},
    {0.5, true, 0.5},
    {4.0, false, 1.0},
  };
  for (const auto& c : cases) {
    auto K = ready(3, 1.0, {2.0, 1.0, 0.5});
    // Determinant and inverse are taken before the scaling to have something to compare with.
    // Without a computed inverse the const accessor further down would refuse.
    K->CalculateInvK();
    const double ld = K->LogDet();
    const arma::mat iK = as_arma(NEWMAT::Matrix(K->iK()));
    const std::string first = FirstLine([&] { K->MulErrVarBy(c.ff); });
    if (c.refused) EXPECT_EQ(first, "DRAVEL::SqrExpKMatrix::MulErrVarBy: Fudge factor must be > 1.0") << c.ff;
    else EXPECT_EQ(first, "<no exception>") << c.ff;
    EXPECT_DOUBLE_EQ(K->GetHyperPar()[2], c.sn) << c.ff;
    EXPECT_DOUBLE_EQ(K->ErrVar(0), c.sn * c.sn) << c.ff;
    // K, its determinant and its inverse describe the old noise until SetHyperPar.
    EXPECT_TRUE(K->IsValid());
    EXPECT_EQ(K->LogDet(), ld) << c.ff;
    EXPECT_EQ(arma::abs(as_arma(NEWMAT::Matrix(static_cast<const SqrExpKMatrix&>(*K).iK())) - iK).max(), 0.0) << c.ff;
    // Passing the stored values back in is what makes the new noise reach K. With factor 4 the
    // diagonal goes from 4.25 to 5.
    K->SetHyperPar(K->GetHyperPar());
    EXPECT_NEAR(K->AsNewmat()(1, 1), 4.0 + c.sn * c.sn, 1e-14) << c.ff;
  }
}

TEST(SqrExpKMatrixValues, GuessIsMeanSampleStandardDeviation)
{
  // Sample standard deviations 1 and 3 (divisor n - 1).
  const std::vector<NEWMAT::ColumnVector> data = {col({1.0, 2.0, 3.0}), col({0.0, 3.0, 6.0})};
  auto K = std::make_shared<SqrExpKMatrix>();
  K->SetDiffusionPar(series(3, 1.0));
  const std::vector<double> g = K->GetHyperParGuess(data);
  ASSERT_EQ(g.size(), 3u);
  // The length scale of the guess does not come from the data here: the test without distances
  // further down, with other data, expects 6 as well.
  EXPECT_NEAR(g[0], 2.0, 1e-14);
  EXPECT_EQ(g[1], 6.0);
  EXPECT_NEAR(g[2], 2.0, 1e-14);
  EXPECT_EQ(K->GetHyperPar().size(), 0u);  // the object is not changed
  // Constant data give sd 0, and a K of zeros does not factorise.
  EXPECT_EQ(FirstLine([&] { K->GetHyperParGuess({col({1.0, 1.0, 1.0})}); }),
            "DRAVEL::SqrExpKMatrix::GetHyperParGuess: Unable to find valid hyperparameters");
  EXPECT_EQ(FirstLine([&] { K->GetHyperParGuess({}); }), "DRAVEL::SqrExpKMatrix::GetHyperParGuess: No data");
}

// ---- validity and caches ------------------------------------------------------------

TEST(SqrExpKMatrixValidity, NotPositiveDefiniteIsReportedByEveryUser)
{
  // Two scans at distance 0 without noise: K = 4 [[1, 1], [1, 1]].
  auto K = ready(2, 0.0, {2.0, 1.0, 0.0});
  EXPECT_FALSE(K->IsValid());
  // On an invalid K the const forms name the invalidity and not the missing cache, although
  // nothing has been computed yet. So validity is tested before the caches, and a caller learns
  // the real cause.
  const struct { const char* want; std::function<void()> op; } cases[] = {
    {"DRAVEL::SqrExpKMatrix::LogDet: Attempting to use invalid (NPD) K-matrix", [&] { K->LogDet(); }},
    {"DRAVEL::SqrExpKMatrix::CalculateInvK: Attempting to use invalid (NPD) K-matrix", [&] { K->CalculateInvK(); }},
    {"DRAVEL::SqrExpKMatrix::iKy: Attempting to use invalid (NPD) K-matrix", [&] { K->iKy(col({1.0, 2.0})); }},
    {"DRAVEL::SqrExpKMatrix::iKy:const: Attempting to use invalid (NPD) K-matrix",
     [&] { static_cast<const SqrExpKMatrix&>(*K).iKy(col({1.0, 2.0})); }},
    {"DRAVEL::SqrExpKMatrix::iK: Attempting to use invalid (NPD) K-matrix", [&] { K->iK(); }},
    {"DRAVEL::SqrExpKMatrix::iK:const: Attempting to use invalid (NPD) K-matrix",
     [&] { static_cast<const SqrExpKMatrix&>(*K).iK(); }},
    {"DRAVEL::SqrExpKMatrix::PredVec: Attempting to use invalid (NPD) K-matrix", [&] { K->PredVec(0, true); }},
    {"DRAVEL::SqrExpKMatrix::PredVec:const: Attempting to use invalid (NPD) K-matrix",
     [&] { static_cast<const SqrExpKMatrix&>(*K).PredVec(0, false); }},
    {"DRAVEL::SqrExpKMatrix::PredVar: Attempting to use invalid (NPD) K-matrix", [&] { K->PredVar(1, false); }},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstLine(c.op), c.want);
  // A noise term makes the same scans valid.
  K->SetHyperPar({2.0, 1.0, 0.1});
  EXPECT_TRUE(K->IsValid());
}

TEST(SqrExpKMatrixCaches, ConstFormsRefuseUntilTheModifyingFormHasComputed)
{
  const std::string lazy = ":const: Cannot use lazy evaluation for const object";
  // Pairs a const call with the modifying call that fills what it needs. For iK the filling is
  // done by CalculateInvK, for the others by the non-const overload of the same name with the same
  // arguments.
  const struct {
    const char* name;
    std::function<void(const SqrExpKMatrix&)> const_op;
    std::function<void(SqrExpKMatrix&)> fill;
  } cases[] = {
    {"PredVec", [](const SqrExpKMatrix& k) { k.PredVec(2, true); }, [](SqrExpKMatrix& k) { k.PredVec(2, true); }},
    {"PredVec", [](const SqrExpKMatrix& k) { k.PredVec(0, false); }, [](SqrExpKMatrix& k) { k.PredVec(0, false); }},
    {"iKy", [](const SqrExpKMatrix& k) { k.iKy(col({1, 2, 3, 4})); }, [](SqrExpKMatrix& k) { k.iKy(col({1, 2, 3, 4})); }},
    {"iK", [](const SqrExpKMatrix& k) { k.iK(); }, [](SqrExpKMatrix& k) { k.CalculateInvK(); }},
  };
  for (const auto& c : cases) {
    auto K = ready(4, 1.0, {2.0, 1.5, 0.5});
    // A const reference to the same object selects the const overloads while K itself stays
    // modifiable, so one object can be seen from both sides.
    const SqrExpKMatrix& cK = *K;
    EXPECT_EQ(FirstLine([&] { c.const_op(cK); }), std::string("DRAVEL::SqrExpKMatrix::") + c.name + lazy) << c.name;
    c.fill(*K);
    EXPECT_EQ(FirstLine([&] { c.const_op(cK); }), "<no exception>") << c.name;
    // Only the noise changes, from 0.5 to 0.6, and that is enough to make the caches stale. The
    // const call must go back to refusing instead of returning weights of the earlier K.
    K->SetHyperPar({2.0, 1.5, 0.6});
    EXPECT_EQ(FirstLine([&] { c.const_op(cK); }), std::string("DRAVEL::SqrExpKMatrix::") + c.name + lazy) << c.name;
  }
  // The cached left-out row is the one the modifying form computed.
  auto K = ready(4, 1.0, {2.0, 1.5, 0.5});
  const NEWMAT::RowVector r = K->PredVec(1, true);
  EXPECT_EQ(arma::abs(as_arma(static_cast<const SqrExpKMatrix&>(*K).PredVec(1, true)) - as_arma(r)).max(), 0.0);
}

TEST(SqrExpKMatrixCaches, WeightLengthsAtEveryIndexIncludingTheEnds)
{
  const unsigned int n = 5;
  auto K = ready(n, 1.0, {2.0, 1.5, 0.5});
  // With the scan itself left out there are n - 1 weights, otherwise n. The first and last index
  // are where removing a row and column leaves just one block instead of two.
  for (unsigned int i : {0u, 2u, n - 1}) {
    EXPECT_EQ(K->PredVec(i, false).Ncols(), static_cast<int>(n)) << i;
    EXPECT_EQ(K->PredVec(i, true).Ncols(), static_cast<int>(n - 1)) << i;
  }
  // n is the first index past the end, so it catches a bound that is off by one.
  EXPECT_EQ(FirstLine([&] { K->PredVec(n, true); }), "DRAVEL::SqrExpKMatrix::PredVec: Invalid index");
  EXPECT_EQ(FirstLine([&] { static_cast<const SqrExpKMatrix&>(*K).PredVec(n, false); }),
            "DRAVEL::SqrExpKMatrix::PredVec:const: Invalid index");
  EXPECT_EQ(FirstLine([&] { K->PredVar(n, false); }), "DRAVEL::SqrExpKMatrix::PredVar: Invalid index");
  EXPECT_EQ(FirstLine([&] { K->iKy(col({1, 2})); }), "DRAVEL::SqrExpKMatrix::iKy: Invalid size of vector y");
  EXPECT_EQ(FirstLine([&] { static_cast<const SqrExpKMatrix&>(*K).iKy(col({1, 2})); }),
            "DRAVEL::SqrExpKMatrix::iKy:const: Invalid size of vector y");
}

TEST(SqrExpKMatrixCaches, LogDetOfDiagonalKIsSumOfLogs)
{
  // Distances far beyond the length scale leave only the diagonal.
  auto K = ready(3, 1000.0, {2.0, 1.0, 0.5});
  EXPECT_NEAR(K->LogDet(), 3.0 * std::log(4.25), 1e-12);
}

TEST(SqrExpKMatrixCaches, CloneCarriesTheCachesAndIsIndependent)
{
  auto K = ready(4, 1.0, {2.0, 1.5, 0.5});
  K->CalculateInvK();
  const NEWMAT::RowVector r = K->PredVec(3, true);
  // Held as a pointer to const, the clone can only answer through the const forms, which refuse
  // when nothing is cached. Getting the weights and the inverse from it therefore shows that the
  // caches came along.
  const std::shared_ptr<const KMatrix> C = K->Clone();
  EXPECT_EQ(arma::abs(as_arma(C->PredVec(3, true)) - as_arma(r)).max(), 0.0);
  EXPECT_NO_THROW(C->iK());
  // Changing the source drops its own caches. If the clone shared them, its weights would change
  // or be refused in the checks that follow.
  K->SetHyperPar({1.0, 1.0, 1.0});
  EXPECT_EQ(C->GetHyperPar(), (std::vector<double>{2.0, 1.5, 0.5}));
  EXPECT_NO_THROW(C->PredVec(3, true));
}

// ---- distances and the state without them ----------------------------------------------

TEST(SqrExpKMatrixState, WithoutDistancesEveryIndexIsRefused)
{
  // Two ways to an object without distances: one that never had them, and one that was fully set
  // up, inverse included, and then reset. Both have to behave alike.
  const std::function<void(SqrExpKMatrix&)> states[] = {
    [](SqrExpKMatrix&) {},
    [](SqrExpKMatrix& k) { k.SetDiffusionPar(series(3, 2.0)); k.SetHyperPar({1, 1, 1}); k.CalculateInvK(); k.Reset(); },
  };
  for (const auto& state : states) {
    SqrExpKMatrix K;
    state(K);
    EXPECT_EQ(K.NoOfScans(), 0u);
    EXPECT_FALSE(K.IsValid());
    K.SetHyperPar({2.0, 1.0, 0.5});
    EXPECT_TRUE(K.IsValid());  // an empty K factorises
    // The determinant of an empty matrix is 1, so its logarithm is 0.
    EXPECT_EQ(K.LogDet(), 0.0);
    K.CalculateInvK();
    EXPECT_EQ(K.iK().Nrows(), 0);
    EXPECT_EQ(K.GetDeriv(1).Nrows(), 0);
    EXPECT_EQ(K.iKy(NEWMAT::ColumnVector()).Nrows(), 0);
    EXPECT_EQ(FirstLine([&] { K.PredVec(0, false); }), "DRAVEL::SqrExpKMatrix::PredVec: Invalid index");
    EXPECT_EQ(FirstLine([&] { K.PredVar(0, true); }), "DRAVEL::SqrExpKMatrix::PredVar: Invalid index");
    // The data 1, 2, 3 have deviation 1, used for signal and noise. The guess is accepted because
    // the empty K factorises whatever the values are.
    EXPECT_EQ(K.GetHyperParGuess({col({1.0, 2.0, 3.0})}), (std::vector<double>{1.0, 6.0, 1.0}));
  }
}

TEST(SqrExpKMatrixState, DistancesFollowTheListAndResizeTheCaches)
{
  SqrExpKMatrix K;
  // The hyperparameters come before the distances here, the reverse of the helper's order, so both
  // orders have to lead to a usable K.
  K.SetHyperPar({2.0, 1.0, 0.5});
  K.SetDiffusionPar(series(4, 2.5));
  EXPECT_EQ(K.NoOfScans(), 4u);
  // Held hyperparameters give a K of the new size at once.
  ASSERT_EQ(K.AsNewmat().Nrows(), 4);
  // Scans 0 and 2 are two repetition times apart, 5.0 in all, hence the exponent -25/2.
  EXPECT_NEAR(K.AsNewmat()(1, 3), 4.0 * std::exp(-25.0 / 2.0), 1e-14);
  EXPECT_EQ(K.PredVec(3, true).Ncols(), 3);
  // Shrinks the list after weights for scan 3 were cached. The caches must shrink too: index 2 was
  // valid with four scans and is refused with two.
  K.SetDiffusionPar(series(2, 2.5));
  EXPECT_EQ(K.NoOfScans(), 2u);
  EXPECT_EQ(K.AsNewmat().Nrows(), 2);
  EXPECT_EQ(K.PredVec(1, true).Ncols(), 1);
  EXPECT_EQ(FirstLine([&] { K.PredVec(2, true); }), "DRAVEL::SqrExpKMatrix::PredVec: Invalid index");
  // Without hyperparameters there is no K yet.
  SqrExpKMatrix L;
  L.SetDiffusionPar(series(3, 1.0));
  EXPECT_EQ(L.NoOfScans(), 3u);
  EXPECT_FALSE(L.IsValid());
}

TEST(SqrExpKMatrixState, OperationsNeedingHyperparametersRefuseWithoutThem)
{
  const struct { const char* op; std::function<void(SqrExpKMatrix&)> call; } cases[] = {
    {"ErrVar", [](SqrExpKMatrix& k) { k.ErrVar(0); }},
    {"MulErrVarBy", [](SqrExpKMatrix& k) { k.MulErrVarBy(4.0); }},
    {"GetDeriv", [](SqrExpKMatrix& k) { k.GetDeriv(0); }},
    {"GetAllDerivs", [](SqrExpKMatrix& k) { std::vector<NEWMAT::SymmetricMatrix> d; k.GetAllDerivs(d); }},
    {"Print", [](SqrExpKMatrix& k) { k.Print(); }},
  };
  for (const auto& c : cases) {
    // Reset has to drop the hyperparameters as well, so the same refusal is expected from a new
    // object and from one that was set and reset.
    for (bool after_reset : {false, true}) {
      SqrExpKMatrix K;
      K.SetDiffusionPar(series(3, 1.0));
      if (after_reset) {
        K.SetHyperPar({1.0, 1.0, 1.0});
        K.Reset();
      }
      // ErrVar is not wrapped: its own exception arrives; the others print it first.
      test_util::CoutCapture cap;
      const std::string what = test_util::message_of([&] { c.call(K); });
      // For the wrapped operations the original message is the first line printed, and the
      // exception that arrives is a later one. If nothing was printed, the exception text is used,
      // so a failing comparison still shows something useful.
      const std::string got = std::string(c.op) == "ErrVar" ? what : (cap.Lines().empty() ? what : cap.Lines()[0]);
      EXPECT_EQ(got, std::string("DRAVEL::SqrExpKMatrix::") + c.op + ": hyperparameters not set")
        << c.op << (after_reset ? " after Reset" : "");
    }
  }
}

// ---- derivatives --------------------------------------------------------------------

TEST(SqrExpKMatrixDerivatives, AllDerivativesMatchTheSingleOnesAndFitAnyList)
{
  auto K = ready(5, 1.3, {1.7, 2.2, 0.4});
  // A list too short, with a wrongly sized matrix, is made to fit.
  std::vector<NEWMAT::SymmetricMatrix> all(1, NEWMAT::SymmetricMatrix(2));
  K->GetAllDerivs(all);
  ASSERT_EQ(all.size(), 3u);
  // The matrices must match bit for bit, so both routes have to compute a derivative in the same
  // way. The size is asserted first, because subtracting matrices of different sizes would throw.
  for (unsigned int di = 0; di < 3; di++) {
    ASSERT_EQ(all[di].Nrows(), 5);
    EXPECT_EQ(arma::abs(as_arma(NEWMAT::Matrix(all[di])) - as_arma(NEWMAT::Matrix(K->GetDeriv(di)))).max(), 0.0) << di;
  }
  // The noise derivative is 2 sigma_n on the diagonal only.
  EXPECT_DOUBLE_EQ(all[2](3, 3), 0.8);
  EXPECT_EQ(all[2](3, 4), 0.0);
  // There are three hyperparameters, numbered 0 to 2, so 3 is the first index refused.
  EXPECT_EQ(FirstLine([&] { K->GetDeriv(3); }), "DRAVEL::SqrExpKMatrix::GetDeriv: Invalid hyperparameter index");
}

// ---- diagnostic output --------------------------------------------------------------

TEST(SqrExpKMatrixOutput, PrintShowsHyperparametersFlagsAndSize)
{
  auto K = ready(3, 1.0, {2.0, 1.5, 0.5});
  test_util::CoutCapture cap;
  K->Print();
  // The inverse flag is 0 because it is computed on demand and nothing has asked for it, whereas K
  // itself is factorised as soon as distances and hyperparameters are set.
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{"_hpar = 2, 1.5, 0.5", "_K_ok = 1", "_iK_ok = 0", "NoOfScans() = 3"}));
}

TEST(SqrExpKMatrixOutput, WriteGivesFiveMatricesInOrder)
{
  const std::vector<std::string> suffixes = {".dist_mat.txt", ".K.txt", ".cK.txt", ".iK.txt", ".pv.txt"};
  auto K = ready(3, 2.0, {2.0, 1.5, 0.5});
  // Write fetches the weights through the const form, which cannot compute anything, so the
  // inverse has to be there before the call.
  K->CalculateInvK();
  test_util::ScratchDir dir("sqexpwrite");
  K->Write(dir.file("k"));
  const arma::mat dist = as_arma(ORVIK::read_ascii_matrix(dir.file("k.dist_mat.txt")));
  // Scans 0 and 2 are two steps of 2.0 apart. The Armadillo matrix counts from 0, unlike the
  // NEWMAT ones.
  EXPECT_NEAR(dist(0, 2), 4.0, 1e-12);
  EXPECT_NEAR(as_arma(ORVIK::read_ascii_matrix(dir.file("k.K.txt")))(1, 1), 4.25, 1e-12);
  const arma::mat pv = as_arma(ORVIK::read_ascii_matrix(dir.file("k.pv.txt")));
  ASSERT_EQ(pv.n_rows, 3u);
  ASSERT_EQ(pv.n_cols, 3u);
  // Row i of the last file holds the weights for scan i with that scan included. Element (1, 0) is
  // thus the first weight of scan 1, which NEWMAT addresses as 1.
  EXPECT_NEAR(pv(1, 0), K->PredVec(1, false)(1), 1e-9);
  // A name that cannot be written (a directory is in its way) stops the writing there:
  // the files before it exist, those after it do not.
  for (size_t blocked = 0; blocked < suffixes.size(); blocked++) {
    test_util::ScratchDir d("sqexpwrite");
    // A directory with the file's name makes opening it for writing fail without touching
    // permissions, so the test also works for a user who may write anywhere.
    std::filesystem::create_directory(d.file("k" + suffixes[blocked]));
    {
      test_util::CoutCapture quiet;
      EXPECT_THROW(K->Write(d.file("k")), DravelException) << suffixes[blocked];
    }
    for (size_t f = 0; f < suffixes.size(); f++) {
      if (f == blocked) continue;
      // The blocked name is skipped above because the directory itself would count as existing.
      // For the others, existence must match their place in the list: with the third blocked, the
      // first two exist and the last two do not.
      EXPECT_EQ(std::filesystem::exists(d.file("k" + suffixes[f])), f < blocked) << suffixes[blocked] << " " << suffixes[f];
    }
  }
  // The weights need the inverse; the four files before them are written.
  auto L = ready(3, 2.0, {2.0, 1.5, 0.5});
  test_util::ScratchDir d("sqexpwrite");
  EXPECT_EQ(FirstLine([&] { L->Write(d.file("k")); }),
            "DRAVEL::SqrExpKMatrix::PredVec:const: Cannot use lazy evaluation for const object");
  EXPECT_TRUE(std::filesystem::exists(d.file("k.iK.txt")));
  EXPECT_FALSE(std::filesystem::exists(d.file("k.pv.txt")));
}

// ---- threads ------------------------------------------------------------------------

TEST(SqrExpKMatrixThreads, ConcurrentWeightsMatchSerial)
{
  const unsigned int n = 24;
  // The reference weights come from a separate object used by one thread only, so the concurrent
  // runs cannot affect them.
  auto serial = ready(n, 0.8, {2.0, 3.0, 0.5});
  std::vector<arma::mat> want_ex(n), want_in(n);
  for (unsigned int i = 0; i < n; i++) {
    want_ex[i] = as_arma(serial->PredVec(i, true));
    want_in[i] = as_arma(serial->PredVec(i, false));
  }
  for (int round = 0; round < 5; round++) {
    // A new object per round starts with empty caches, so the threads compete to fill them again.
    // Reusing one would leave the later rounds only reading.
    auto K = ready(n, 0.8, {2.0, 3.0, 0.5});
    const unsigned int nthr = 8;
    // Each worker counts in its own element, which needs no lock, and the checks run after the
    // workers are done. The elements are int and not bool because vector<bool> packs its flags
    // into shared words.
    std::vector<int> bad(nthr, 0);
    Utilities::run_workers(nthr, 0, [&](unsigned int t) {
      // Every thread walks all scans from its own start: flags of neighbouring scans,
      // which share a word, are set by different threads at the same time.
      for (unsigned int k = 0; k < n; k++) {
        // Thread t starts 3t scans further on and wraps around, so thread 7 begins at 21 and
        // continues with 0 after 23. Over the loop every thread visits all 24 scans once.
        const unsigned int i = (k + 3 * t) % n;
        // The difference must be exactly 0: the inputs are the same as in the serial run, so any
        // deviation points to a half-written or mixed-up cache entry and not to rounding.
        if (arma::abs(as_arma(K->PredVec(i, true)) - want_ex[i]).max() != 0.0) bad[t]++;
        if (arma::abs(as_arma(K->PredVec(i, false)) - want_in[i]).max() != 0.0) bad[t]++;
      }
    });
    for (unsigned int t = 0; t < nthr; t++) EXPECT_EQ(bad[t], 0) << "round " << round << " thread " << t;
  }
}
