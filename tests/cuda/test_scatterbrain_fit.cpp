// The host fit of the scatter-brain predictions on a 12 x 10 x 8 grid of 30 scans in
// two shells: against a double-precision reference of the whole fit written here from
// the maths (tent weights over z, spherical covariance over direction times a squared
// exponential over log b, weights on the signal part only, noise on the diagonal), and
// the rules at its edges: too few samples, samples at the end planes or beside a zero
// shell mean, samples on a plane, volumes that are not diffusion-weighted.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <armadillo>
#include <gtest/gtest.h>

#include "DravelException.h"
#include "DravelHelperClasses.h"
#include "cuda/DravelInternalGpuUtils.h"
#include "pelvar/pelvar.h"
#include "test_util.h"

namespace {

using DRAVEL::DravelInternalGpuUtils;
using Vol = PELVAR::volume<float>;

constexpr int64_t XS = 12, YS = 10, ZS = 8, NS = 30, NSHELL = 2;
// Columns with their own story: few samples, a zero shell mean, samples on planes.
constexpr int64_t FEW_I = 0, FEW_J = 0, ZERO_I = 1, ZERO_J = 1, ZERO_K = 4, PLANE_I = 2, PLANE_J = 2;

struct Problem
{
  std::vector<std::vector<NEWMAT::ColumnVector>> bvecs;
  std::vector<NEWMAT::ColumnVector> pvecs;
  std::vector<unsigned int> grpi;
  std::vector<double> grpb{1000.0, 2000.0};
  std::vector<unsigned int> dwi2global;
  std::vector<double> hypar;
  Vol stacks, masks, zcoords, shellsum, shellcount;
  int64_t nglobal = NS + 3;  // three b0 volumes among the diffusion-weighted ones
};

NEWMAT::ColumnVector Unit(double a, double b)
{
  NEWMAT::ColumnVector v(3);
  v(1) = std::cos(a) * std::sin(b);
  v(2) = std::sin(a) * std::sin(b);
  v(3) = std::cos(b);
  return v;
}

Vol Vol4(int64_t t)
{
  Vol v(XS, YS, ZS, t);
  v.setdims(2.0f, 2.0f, 2.5f);
  v = 0.0f;
  return v;
}

Problem MakeProblem()
{
  Problem p;
  p.hypar = {std::log(150.0), std::log(1.2), std::log(0.8), std::log(6.0), std::log(9.0)};
  for (int64_t s = 0; s < NS; s++) {
    p.grpi.push_back(static_cast<unsigned int>(s % 2));
    p.pvecs.push_back(Unit(0.7 * s + 0.1, 0.45 * s + 0.3));
    std::vector<NEWMAT::ColumnVector> per_slice;
    // Each slice's direction is turned a little by its own movement.
    for (int64_t k = 0; k < ZS; k++) per_slice.push_back(Unit(0.7 * s + 0.1 + 0.02 * k, 0.45 * s + 0.3 - 0.01 * k));
    p.bvecs.push_back(per_slice);
    p.dwi2global.push_back(static_cast<unsigned int>(s + 1 + s / 10));  // b0 at 0, 11, 22
  }
  p.stacks = Vol4(NS);
  p.masks = Vol4(NS);
  p.zcoords = Vol4(NS);
  p.shellsum = Vol4(NSHELL);
  p.shellcount = Vol4(NSHELL);
  for (int64_t s = 0; s < NS; s++) {
    const NEWMAT::ColumnVector& b = p.pvecs[static_cast<size_t>(s)];
    const double shell = p.grpi[static_cast<size_t>(s)];
    for (int64_t k = 0; k < ZS; k++)
      for (int64_t j = 0; j < YS; j++)
        for (int64_t i = 0; i < XS; i++) {
          double z = k + 0.35 * std::sin(0.9 * s + 0.3 * i - 0.2 * j);
          if (i == PLANE_I && j == PLANE_J) z = k;  // on the planes exactly
          p.zcoords(i, j, k, s) = static_cast<float>(z);
          const double dir = b(1) * b(1) - 0.5 * b(3) * b(3) + 0.3 * b(1) * b(2);
          p.stacks(i, j, k, s) =
            static_cast<float>(100.0 - 20.0 * shell + 15.0 * dir + 2.0 * std::sin(0.4 * z + 0.2 * i + 0.1 * j) +
                               0.5 * std::sin(12.3 * s + 3.1 * i + 1.7 * j + 0.9 * k));
          const bool few = i == FEW_I && j == FEW_J && s >= 9;
          p.masks(i, j, k, s) = (few || (s + i + 2 * j + 3 * k) % 17 == 0) ? 0.0f : 1.0f;
        }
  }
  // Shell sums of 15 resampled scans each, with a hole of zero mean in one column.
  for (int64_t g = 0; g < NSHELL; g++)
    for (int64_t k = 0; k < ZS; k++)
      for (int64_t j = 0; j < YS; j++)
        for (int64_t i = 0; i < XS; i++) {
          const bool hole = g == 0 && i == ZERO_I && j == ZERO_J && k == ZERO_K;
          p.shellcount(i, j, k, g) = hole ? 0.0f : 15.0f;
          p.shellsum(i, j, k, g) = hole ? 0.0f : static_cast<float>(15.0 * (100.0 - 20.0 * g + 2.0 * std::sin(0.4 * k + 0.2 * i + 0.1 * j)));
        }
  return p;
}

struct Fit
{
  Vol stacks, masks, shellmeans, pred;
  std::string out;
};

Fit RunFit(const Problem& p, bool very_verbose = false)
{
  Fit f{p.stacks, p.masks, p.shellsum, Vol(XS, YS, ZS, p.nglobal), ""};
  f.pred = -7.0f;
  test_util::CoutCapture cap;
  DravelInternalGpuUtils::scatter_brain_fit(p.bvecs, p.pvecs, p.grpi, p.grpb, p.dwi2global, p.hypar, very_verbose,
                                            f.stacks, f.masks, p.zcoords, f.shellmeans, p.shellcount, f.pred);
  f.out = cap.buf.str();
  return f;
}

// The whole fit in double precision, from the inputs as given.
std::vector<double> Reference(const Problem& p, int64_t i, int64_t j)
{
  const double s2 = std::exp(p.hypar[0]), a = std::exp(p.hypar[1]), l = std::exp(p.hypar[2]);
  auto mean = [&](int64_t k, int64_t g) {
    const double c = p.shellcount(i, j, k, g);
    return c > 0.0 ? double(p.shellsum(i, j, k, g)) / c : 0.0;
  };
  struct Sample { double y, w; int64_t s, k; };
  std::vector<std::vector<Sample>> at(ZS);
  for (int64_t s = 0; s < NS; s++) {
    const int64_t g = p.grpi[static_cast<size_t>(s)];
    for (int64_t k = 0; k < ZS; k++) {
      const double z = p.zcoords(i, j, k, s);
      if (!(z > 0.0 && z < ZS - 1) || p.masks(i, j, k, s) == 0.0f) continue;
      const double m1 = mean(int64_t(std::floor(z)), g), m2 = mean(int64_t(std::ceil(z)), g);
      if (m1 == 0.0 || m2 == 0.0) continue;
      const double f = z - std::floor(z);
      const double y = double(p.stacks(i, j, k, s)) - (m1 * (1.0 - f) + m2 * f);
      if (z == std::floor(z)) {
        at[static_cast<size_t>(z)].push_back({y, 1.0, s, k});
      }
      else {
        at[static_cast<size_t>(std::floor(z))].push_back({y, std::floor(z) + 1.0 - z, s, k});
        at[static_cast<size_t>(std::ceil(z))].push_back({y, 1.0 - (std::ceil(z) - z), s, k});
      }
    }
  }
  auto cov = [&](const NEWMAT::ColumnVector& b1, int64_t g1, const NEWMAT::ColumnVector& b2, int64_t g2) {
    const double dot = std::fabs(b1(1) * b2(1) + b1(2) * b2(2) + b1(3) * b2(3));
    const double th = std::acos(std::min(1.0, dot));
    if (th >= a) return 0.0;
    const double d = std::log(p.grpb[size_t(g1)]) - std::log(p.grpb[size_t(g2)]);
    return s2 * (1.0 - 1.5 * th / a + 0.5 * th * th * th / (a * a * a)) * std::exp(-d * d / (2.0 * l * l));
  };
  std::vector<double> out(static_cast<size_t>(ZS * NS));
  for (int64_t k = 0; k < ZS; k++) {
    const std::vector<Sample>& v = at[static_cast<size_t>(k)];
    const arma::uword n = v.size();
    arma::mat K(n, n);
    arma::vec y(n);
    for (arma::uword r = 0; r < n; r++) {
      const Sample& a1 = v[r];
      const int64_t g1 = p.grpi[size_t(a1.s)];
      y(r) = std::sqrt(a1.w) * a1.y;
      for (arma::uword c = 0; c < n; c++) {
        const Sample& a2 = v[c];
        const int64_t g2 = p.grpi[size_t(a2.s)];
        K(r, c) = std::sqrt(a1.w) * std::sqrt(a2.w) *
                  cov(p.bvecs[size_t(a1.s)][size_t(a1.k)], g1, p.bvecs[size_t(a2.s)][size_t(a2.k)], g2);
      }
      K(r, r) += std::exp(p.hypar[3 + size_t(g1)]);
    }
    const arma::vec w = n > 20 ? arma::vec(arma::inv(K) * y) : arma::vec();
    for (int64_t s = 0; s < NS; s++) {
      const int64_t g = p.grpi[size_t(s)];
      double pr = 0.0;
      for (arma::uword r = 0; n > 20 && r < n; r++)
        pr += std::sqrt(v[r].w) * cov(p.pvecs[size_t(s)], g, p.bvecs[size_t(v[r].s)][size_t(v[r].k)], p.grpi[size_t(v[r].s)]) * w(r);
      out[static_cast<size_t>(k * NS + s)] = pr + mean(k, g);
    }
  }
  return out;
}

TEST(ScatterBrainFit, EveryColumnEqualsTheDoubleReference)
{
  const Problem p = MakeProblem();
  const Fit f = RunFit(p);
  double peak = 0.0, worst = 0.0;
  for (int64_t j = 0; j < YS; j++)
    for (int64_t i = 0; i < XS; i++) {
      const std::vector<double> ref = Reference(p, i, j);
      for (int64_t k = 0; k < ZS; k++)
        for (int64_t s = 0; s < NS; s++) {
          const double want = ref[static_cast<size_t>(k * NS + s)];
          const double got = f.pred(i, j, k, p.dwi2global[size_t(s)]);
          peak = std::max(peak, std::fabs(want));
          worst = std::max(worst, std::fabs(got - want));
        }
    }
  EXPECT_GT(peak, 50.0);
  EXPECT_LT(worst, 1e-5 * peak);
}

// The prediction is not just the shell mean where a fit was made: the direction-
// dependent signal of the samples comes through.
TEST(ScatterBrainFit, FittedPositionsCarryTheDirectionalSignal)
{
  const Problem p = MakeProblem();
  const Fit f = RunFit(p);
  double spread = 0.0;
  for (int64_t s = 0; s < NS; s += 2) {
    const float m = f.shellmeans(5, 5, 3, 0);
    spread = std::max(spread, std::fabs(double(f.pred(5, 5, 3, p.dwi2global[size_t(s)]) - m)));
  }
  EXPECT_GT(spread, 3.0);
}

TEST(ScatterBrainFit, TwentySamplesOrFewerGiveTheShellMeanExactly)
{
  const Problem p = MakeProblem();
  const Fit f = RunFit(p);
  for (int64_t k = 0; k < ZS; k++)
    for (int64_t s = 0; s < NS; s++) {
      const int64_t g = p.grpi[size_t(s)];
      ASSERT_EQ(f.pred(FEW_I, FEW_J, k, p.dwi2global[size_t(s)]), f.shellmeans(FEW_I, FEW_J, k, g)) << k << " " << s;
    }
}

TEST(ScatterBrainFit, VolumesOfOtherScansAreLeftAsTheyWere)
{
  const Problem p = MakeProblem();
  const Fit f = RunFit(p);
  for (int64_t t : {0, 11, 22})
    for (int64_t k = 0; k < ZS; k++)
      for (int64_t j = 0; j < YS; j++)
        for (int64_t i = 0; i < XS; i++) ASSERT_EQ(f.pred(i, j, k, t), -7.0f) << t;
}

// Which samples take part, seen in the masks the fit leaves, and what is taken from a
// sample on a plane.
TEST(ScatterBrainFit, SamplesDropOutAtTheEndPlanesAndBesideAZeroShellMean)
{
  const Problem p = MakeProblem();
  const Fit f = RunFit(p);
  int64_t ends = 0, beside_hole = 0, on_plane = 0;
  for (int64_t s = 0; s < NS; s++)
    for (int64_t k = 0; k < ZS; k++)
      for (int64_t j = 0; j < YS; j++)
        for (int64_t i = 0; i < XS; i++) {
          const float z = p.zcoords(i, j, k, s);
          if (p.masks(i, j, k, s) == 0.0f) {
            ASSERT_EQ(f.masks(i, j, k, s), 0.0f);
            continue;
          }
          const bool at_end = z <= 0.0f || z >= float(ZS - 1);
          const bool hole = i == ZERO_I && j == ZERO_J && p.grpi[size_t(s)] == 0 && z > ZERO_K - 1 && z < ZERO_K + 1;
          if (at_end || hole) {
            ASSERT_EQ(f.masks(i, j, k, s), 0.0f) << i << " " << j << " " << k << " " << s;
            ASSERT_EQ(f.stacks(i, j, k, s), 0.0f);
            (at_end ? ends : beside_hole)++;
          }
          else {
            ASSERT_EQ(f.masks(i, j, k, s), 1.0f) << i << " " << j << " " << k << " " << s;
          }
          if (i == PLANE_I && j == PLANE_J && !at_end) {
            const int64_t g = p.grpi[size_t(s)];
            ASSERT_EQ(f.stacks(i, j, k, s), p.stacks(i, j, k, s) - f.shellmeans(i, j, k, g));
            on_plane++;
          }
        }
  EXPECT_GT(ends, 0);
  EXPECT_GT(beside_hole, 0);
  EXPECT_GT(on_plane, 0);
}

TEST(ScatterBrainFit, VeryVerboseMarksEachRow)
{
  const Problem p = MakeProblem();
  std::string rows;
  for (int64_t j = 0; j < YS; j++) rows += "* ";
  EXPECT_EQ(RunFit(p, true).out, "DravelInternalGpuUtils::make_scatter_brain_predictions: " + rows + "\n");
  EXPECT_EQ(RunFit(p, false).out, "");
}

// The fit carries covariances over from one column to the next where the same samples
// recur; every position must still come out as its own matrix built afresh would give,
// bit for bit (the columns here see different sample sets, so reuse and new entries mix).
TEST(ScatterBrainFit, EveryPositionEqualsItsOwnMatrixBuiltAfreshBitForBit)
{
  const Problem p = MakeProblem();
  const Fit f = RunFit(p);
  DRAVEL::Stacks2YVecsAndWgts s2y(ZS, NS);
  int64_t fitted = 0;
  for (int64_t j = 0; j < YS; j++)
    for (int64_t i = 0; i < XS; i++) {
      s2y.MakeVectors(f.stacks, f.masks, p.zcoords, static_cast<unsigned int>(i), static_cast<unsigned int>(j));
      for (unsigned int k = 0; k < s2y.NVox(); k++) {
        const unsigned int nval = s2y.NVal(k);
        if (nval <= 20) continue;
        const DRAVEL::Indicies2KMatrix K(p.bvecs, p.grpi, p.grpb, s2y.Indx(k), s2y.StdSqrtWgt(k), nval, p.hypar);
        const NEWMAT::ColumnVector y = s2y.SqrtWgtYVec(k);
        arma::mat R;
        ASSERT_TRUE(arma::chol(R, static_cast<const arma::mat&>(K.GetKMatrix())));
        const arma::colvec v = arma::solve(arma::trimatl(R.t()), static_cast<const arma::colvec&>(y));
        const arma::colvec w = arma::solve(arma::trimatu(R), v);
        for (int64_t s = 0; s < NS; s++) {
          const size_t ss = size_t(s);
          const NEWMAT::RowVector kv = K.GetkVector(p.pvecs[ss], p.grpi[ss]);
          float want = static_cast<float>(arma::dot(static_cast<const arma::rowvec&>(kv), w));
          want += f.shellmeans(i, j, k, p.grpi[ss]);
          ASSERT_EQ(f.pred(i, j, k, p.dwi2global[ss]), want) << i << " " << j << " " << k << " " << s;
        }
        fitted++;
      }
    }
  EXPECT_GT(fitted, XS * YS * 3);
}

// Inputs that do not fit the covariance model's sizes are refused as the covariance
// construction refuses them, wherever a position is fitted.
TEST(ScatterBrainFit, SizesThatDoNotFitTheSamplesAreRefused)
{
  struct Case { const char* what; void (*spoil)(Problem&); };
  const Case cases[] = {
    {"one hyperparameter short", [](Problem& p) { p.hypar.pop_back(); }},
    {"a slice without its b-vector", [](Problem& p) { p.bvecs[4].pop_back(); }},
    {"a two-element b-vector", [](Problem& p) { p.bvecs[5][3] = NEWMAT::ColumnVector(2); }},
  };
  for (const Case& c : cases) {
    Problem p = MakeProblem();
    c.spoil(p);
    Fit f{p.stacks, p.masks, p.shellsum, Vol(XS, YS, ZS, p.nglobal), ""};
    test_util::CoutCapture cap;
    EXPECT_THROW(DravelInternalGpuUtils::scatter_brain_fit(p.bvecs, p.pvecs, p.grpi, p.grpb, p.dwi2global, p.hypar,
                                                           false, f.stacks, f.masks, p.zcoords, f.shellmeans,
                                                           p.shellcount, f.pred),
                 DRAVEL::DravelException)
      << c.what;
    const std::string out = cap.buf.str();
    EXPECT_EQ(out.substr(0, out.find('\n')), "DRAVEL::Indicies2KMatrix::common_construction: sizes do not match the samples")
      << c.what;
  }
}

} // namespace
