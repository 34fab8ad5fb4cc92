// The shell-alignment cost: minus the mean of the forward and backward soft mutual
// information of a reference and a rigidly moved image. Checked against the same
// quantity assembled from the full affine resampling, for six parameters and for one
// translation along x or y; its refusals; and its forward-difference gradient.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "PostDravelCF.h"
#include "common/shell_pair.h"
#include "common/test_util.h"
#include "plimo/warpfns.h"
#include "sarnet/movpar.h"

using DRAVEL::MutualInfoHelper;
using DRAVEL::PostDravelCF;
using Vol = PELVAR::volume<float>;

namespace {

const int64_t NX = 20, NY = 22, NZ = 14;
const float VX = 4.0f;

using Pair = analytic_head::ShellPair;

Pair MakePair() { return analytic_head::shell_pair(NX, NY, NZ, VX); }

// The cost assembled from full resamplings: image and mask moved by A, the mask times
// the resampling's validity; then the reference and mask moved by A^-1.
double ReferenceCost(const Pair& p, const NEWMAT::ColumnVector& mp6, unsigned int nbins)
{
  const MutualInfoHelper fwd(nbins, p.ref.robustmin(), p.ref.robustmax(), p.ima.robustmin(), p.ima.robustmax());
  const MutualInfoHelper bwd(nbins, p.ima.robustmin(), p.ima.robustmax(), p.ref.robustmin(), p.ref.robustmax());
  const NEWMAT::Matrix A = SARNET::MovePar2Matrix(mp6, p.ima);
  auto side = [&](const Vol& f, const NEWMAT::Matrix& M, Vol& moved, Vol& wmask) {
    moved = p.ima;
    moved = 0.0f;
    wmask = p.ima;
    wmask = 0.0f;
    PELVAR::volume<char> valid(NX, NY, NZ);
    valid = 1;
    PELVAR::affine_transform<float>(f, M, moved, valid, Utilities::NoOfThreads(1));
    PELVAR::affine_transform<float>(p.mask, M, wmask, Utilities::NoOfThreads(1));
    wmask *= DRAVEL::DravelUtils::ConvertMaskToFloat(valid);
  };
  Vol moved, wmask;
  side(p.ima, A, moved, wmask);
  const double f = fwd.SoftMI(p.ref, moved, wmask);
  side(p.ref, NEWMAT::Matrix(A.i()), moved, wmask);
  const double b = bwd.SoftMI(p.ima, moved, wmask);
  return (-f - b) / 2.0;
}

NEWMAT::ColumnVector Vec(std::initializer_list<double> v)
{
  NEWMAT::ColumnVector c(static_cast<int>(v.size()));
  int i = 1;
  for (double x : v) c(i++) = x;
  return c;
}

} // namespace

TEST(PostDravelCFValue, EqualsSymmetricMutualInformationOfFullResampling)
{
  const Pair p = MakePair();
  const PostDravelCF cf6(p.ref, p.ima, p.mask, 64);
  struct Case { NEWMAT::ColumnVector p; const char* what; };
  const std::vector<Case> cases = {
    {Vec({0, 0, 0, 0, 0, 0}), "no movement"},
    {Vec({1.3, -0.7, 2.1, 0.03, -0.02, 0.05}), "translation and rotation"},
    {Vec({-9.0, 4.0, 0.5, 0.0, 0.2, 0.0}), "large enough to leave the grid"},
  };
  for (const Case& c : cases) EXPECT_EQ(cf6.cf(c.p), ReferenceCost(p, c.p, 64)) << c.what;
  // One translation along x or y is the same as the six-vector holding it there.
  const PostDravelCF cfx(p.ref, p.ima, p.mask, 64, 0), cfy(p.ref, p.ima, p.mask, 64, 1);
  EXPECT_EQ(cfx.cf(Vec({1.7})), ReferenceCost(p, Vec({1.7, 0, 0, 0, 0, 0}), 64));
  EXPECT_EQ(cfy.cf(Vec({-2.2})), ReferenceCost(p, Vec({0, -2.2, 0, 0, 0, 0}), 64));
  EXPECT_NE(cfx.cf(Vec({1.7})), cfy.cf(Vec({1.7})));
}

// The cost skips interpolating the mask where a whole neighbourhood holds one value;
// the value must stay that of the full resampling for every kind of mask.
TEST(PostDravelCFValue, SameForMasksOfEveryKind)
{
  Pair base = MakePair();
  struct Case { const char* what; std::function<float(int64_t, int64_t, int64_t, float)> mask; };
  const std::vector<Case> cases = {
    {"one everywhere (the stage's)", [](int64_t, int64_t, int64_t, float) { return 1.0f; }},
    {"one value that is not 1", [](int64_t, int64_t, int64_t, float) { return 0.3f; }},
    {"brain mask with a soft plane", [](int64_t, int64_t, int64_t, float m) { return m; }},
    {"brain mask touching the grid edges", [](int64_t i, int64_t, int64_t k, float m) {
       return i == 0 || i == NX - 1 || k == NZ - 1 ? 1.0f : m; }},
    {"single voxels", [](int64_t i, int64_t j, int64_t k, float) { return (i * 7 + j * 3 + k) % 11 == 0 ? 1.0f : 0.0f; }},
  };
  const NEWMAT::ColumnVector mp = Vec({1.3, -0.7, 2.1, 0.03, -0.02, 0.05});
  for (const Case& c : cases) {
    Pair p{base.ref, base.ima, base.mask};
    for (int64_t k = 0; k < NZ; k++)
      for (int64_t j = 0; j < NY; j++)
        for (int64_t i = 0; i < NX; i++) p.mask(i, j, k) = c.mask(i, j, k, base.mask(i, j, k));
    const PostDravelCF cf6(p.ref, p.ima, p.mask, 64);
    EXPECT_EQ(cf6.cf(mp), ReferenceCost(p, mp, 64)) << c.what;
    EXPECT_EQ(cf6.cf(Vec({0, 0, 0, 0, 0, 0})), ReferenceCost(p, Vec({0, 0, 0, 0, 0, 0}), 64)) << c.what;
  }
  // The stage's masks extrapolate by mirroring; one padded with zeros gives its own value.
  Pair p{base.ref, base.ima, base.mask};
  p.mask.setextrapolationmethod(PELVAR::zeropad);
  const PostDravelCF cf6(p.ref, p.ima, p.mask, 64);
  EXPECT_EQ(cf6.cf(mp), ReferenceCost(p, mp, 64));
}

// Images with an empty background (whole blocks of zeros) under masks that are not
// empty there: the blocks the cost skips are those of the mask, never the image's.
TEST(PostDravelCFValue, SameWhenTheImagesHaveEmptyBlocksTheMaskHasNot)
{
  const Pair base = MakePair();
  const NEWMAT::ColumnVector mp = Vec({1.3, -0.7, 2.1, 0.03, -0.02, 0.05});
  for (const bool ones : {true, false}) {
    Pair p{base.ref, base.ima, base.mask};
    for (int64_t k = 0; k < 6; k++)
      for (int64_t j = 0; j < NY; j++)
        for (int64_t i = 0; i < NX; i++) {
          p.ima(i, j, k) = 0.0f;
          p.ref(i, j, k) = 0.0f;
          if (ones || p.mask(i, j, k) == 0.0f) p.mask(i, j, k) = 1.0f;
        }
    if (ones) p.mask = 1.0f;
    const PostDravelCF cf6(p.ref, p.ima, p.mask, 64);
    EXPECT_EQ(cf6.cf(mp), ReferenceCost(p, mp, 64)) << (ones ? "mask of ones" : "mask of ones below the brain");
  }
}

TEST(PostDravelCFValue, SameOnAnyNumberOfThreads)
{
  const Pair p = MakePair();
  PostDravelCF cf6(p.ref, p.ima, p.mask, 64), cfy(p.ref, p.ima, p.mask, 64, 1);
  const NEWMAT::ColumnVector mp = Vec({1.3, -0.7, 2.1, 0.03, -0.02, 0.05});
  const double one6 = cf6.cf(mp), oney = cfy.cf(Vec({-2.2}));
  for (unsigned int n : {2u, 3u, 8u, 16u}) {
    cf6.SetNumberOfThreads(n);
    cfy.SetNumberOfThreads(n);
    EXPECT_EQ(cf6.cf(mp), one6) << n;
    EXPECT_EQ(cfy.cf(Vec({-2.2})), oney) << n;
  }
  EXPECT_EQ(one6, ReferenceCost(p, mp, 64));
}

// Points evaluated together (the optimiser's trial vertices) run side by side, each
// with histograms of its own; every value must be the one cf gives alone, whatever
// the number of points and threads.
TEST(PostDravelCFValue, PointsEvaluatedTogetherGiveTheValuesOfOneAtATime)
{
  const Pair p = MakePair();
  const std::vector<NEWMAT::ColumnVector> six = {
    Vec({1.3, -0.7, 2.1, 0.03, -0.02, 0.05}), Vec({0, 0, 0, 0, 0, 0}), Vec({-9.0, 4.0, 0.5, 0.0, 0.2, 0.0}),
    Vec({0.4, 0.4, -1.0, -0.01, 0.0, 0.02}), Vec({2.0, 1.0, 0.0, 0.0, 0.0, -0.04}), Vec({0, 0.3, 0, 0.05, 0, 0}),
    Vec({-1.1, 0, 0.2, 0, -0.03, 0})};
  const std::vector<NEWMAT::ColumnVector> one = {Vec({-2.2}), Vec({0.0}), Vec({1.7}), Vec({3.1})};
  struct Case { const char* what; unsigned int pe; const std::vector<NEWMAT::ColumnVector>* pts; };
  const Case cases[] = {{"six parameters", 2, &six}, {"along y", 1, &one}};
  for (const Case& c : cases) {
    auto make = [&]() {
      return c.pe > 1 ? std::make_unique<PostDravelCF>(p.ref, p.ima, p.mask, 64)
                      : std::make_unique<PostDravelCF>(p.ref, p.ima, p.mask, 64, c.pe);
    };
    const std::unique_ptr<PostDravelCF> alone = make();
    std::vector<double> want;
    for (const NEWMAT::ColumnVector& x : *c.pts) want.push_back(alone->cf(x));
    for (unsigned int n : {1u, 2u, 3u, 8u}) {
      for (size_t k : {size_t(1), size_t(2), c.pts->size()}) {
        const std::unique_ptr<PostDravelCF> cfp = make();
        PostDravelCF& cf = *cfp;
        cf.SetNumberOfThreads(n);
        const std::vector<NEWMAT::ColumnVector> pts(c.pts->begin(), c.pts->begin() + static_cast<long>(k));
        std::vector<double> got;
        cf.cf_many(pts, got);
        ASSERT_EQ(got.size(), k);
        for (size_t i = 0; i < k; i++) EXPECT_EQ(got[i], want[i]) << c.what << ", " << n << " threads, point " << i;
        // The histograms handed to the first worker are left usable for cf.
        EXPECT_EQ(cf.cf((*c.pts)[0]), want[0]) << c.what;
      }
    }
  }
}

TEST(PostDravelCFValue, AtZeroIsMinusMeanOfBothMutualInformations)
{
  const Pair p = MakePair();
  const PostDravelCF cf6(p.ref, p.ima, p.mask, 256);
  const PostDravelCF cfx(p.ref, p.ima, p.mask, 256, 0), cfy(p.ref, p.ima, p.mask, 256, 1);
  const MutualInfoHelper fwd(256, p.ref.robustmin(), p.ref.robustmax(), p.ima.robustmin(), p.ima.robustmax());
  const MutualInfoHelper bwd(256, p.ima.robustmin(), p.ima.robustmax(), p.ref.robustmin(), p.ref.robustmax());
  const double expect = -(fwd.SoftMI(p.ref, p.ima, p.mask) + bwd.SoftMI(p.ima, p.ref, p.mask)) / 2.0;
  const double c0 = cf6.cf(Vec({0, 0, 0, 0, 0, 0}));
  // Resampling at the voxels themselves reproduces the images to float rounding.
  EXPECT_NEAR(c0, expect, 1e-6 * std::fabs(expect));
  EXPECT_LT(c0, -0.1);
  EXPECT_EQ(cfx.cf(Vec({0})), c0);
  EXPECT_EQ(cfy.cf(Vec({0})), c0);
  // The cost grows away from the true alignment.
  EXPECT_GT(cf6.cf(Vec({2, 0, 0, 0, 0, 0})), c0);
  EXPECT_GT(cf6.cf(Vec({0, 0, 0, 0, 0.05, 0})), c0);
}

TEST(PostDravelCFValue, MovedImageIsTheFullAffineResampling)
{
  const Pair p = MakePair();
  const PostDravelCF cf6(p.ref, p.ima, p.mask, 64), cfy(p.ref, p.ima, p.mask, 64, 1);
  const NEWMAT::ColumnVector mp = Vec({1.3, -0.7, 2.1, 0.03, -0.02, 0.05});
  Vol expect(p.ima);
  expect = 0.0f;
  PELVAR::affine_transform<float>(p.ima, SARNET::MovePar2Matrix(mp, p.ima), expect, Utilities::NoOfThreads(1));
  const Vol got = cf6.GetTransformedIma(mp);
  for (int64_t i = 0; i < got.nvoxels(); i++) ASSERT_EQ(got.fbegin()[i], expect.fbegin()[i]) << i;
  Vol ey(p.ima);
  ey = 0.0f;
  PELVAR::affine_transform<float>(p.ima, SARNET::MovePar2Matrix(Vec({0, 3.0, 0, 0, 0, 0}), p.ima), ey,
                                  Utilities::NoOfThreads(1));
  const Vol gy = cfy.GetTransformedIma(Vec({3.0}));
  for (int64_t i = 0; i < gy.nvoxels(); i++) ASSERT_EQ(gy.fbegin()[i], ey.fbegin()[i]) << i;
}

TEST(PostDravelCFErrors, RefusesBadAxisAndParameterCounts)
{
  const Pair p = MakePair();
  const PostDravelCF cf6(p.ref, p.ima, p.mask, 16);
  struct Case { std::string inner, outer; std::function<void()> call; };
  const std::vector<Case> cases = {
    {"DRAVEL::PostDravelCF::PostDravelCF: pe_dir must be 0 or 1",
     "PostDravelCF.cpp:::  DRAVEL::PostDravelCF::PostDravelCF(const PELVAR::volume<float> &, const PELVAR::volume<float> &, "
     "const PELVAR::volume<float> &, unsigned int, unsigned int)",
     [&] { PostDravelCF bad(p.ref, p.ima, p.mask, 16, 2); }},
    {"DRAVEL::PostDravelCFImpl::cf: size of p must be 1 or 6", "virtual double DRAVEL::PostDravelCF::cf",
     [&] { cf6.cf(NEWMAT::ColumnVector(7)); }},
    {"DRAVEL::PostDravelCFImpl::cf: invalid pe_dir value", "virtual double DRAVEL::PostDravelCF::cf",
     [&] { cf6.cf(NEWMAT::ColumnVector(1)); }},
    {"DRAVEL::PostDravelCFImpl::GetTransformedIma: size of p must be 1 or 6", "DRAVEL::PostDravelCF::GetTransformedIma",
     [&] { cf6.GetTransformedIma(NEWMAT::ColumnVector(2)); }},
    {"DRAVEL::PostDravelCFImpl::GetTransformedIma: invalid pe_dir value", "DRAVEL::PostDravelCF::GetTransformedIma",
     [&] { cf6.GetTransformedIma(NEWMAT::ColumnVector(1)); }},
    {"DRAVEL::PostDravelCFImpl::cf: size of p must be 1 or 6", "DRAVEL::PostDravelCF::grad",
     [&] { cf6.grad(NEWMAT::ColumnVector(7)); }},
  };
  for (const Case& c : cases) {
    test_util::CoutCapture printed;
    const std::string outer = test_util::message_of(c.call);
    EXPECT_NE(printed.buf.str().find(c.inner + "\n"), std::string::npos) << printed.buf.str();
    EXPECT_NE(outer.find(c.outer), std::string::npos) << outer;
  }
}

TEST(PostDravelCFGradient, ForwardDifferencesWithFixedSteps)
{
  const Pair p = MakePair();
  const PostDravelCF cf6(p.ref, p.ima, p.mask, 64), cfx(p.ref, p.ima, p.mask, 64, 0);
  const NEWMAT::ColumnVector at = Vec({0.4, -0.3, 0.2, 0.01, 0.02, -0.01});
  const double steps[6] = {0.01, 0.01, 0.01, 1e-5, 1e-5, 1e-5};
  const NEWMAT::ColumnVector g = cf6.grad(at);
  ASSERT_EQ(g.Nrows(), 6);
  const double base = cf6.cf(at);
  for (int i = 1; i <= 6; i++) {
    NEWMAT::ColumnVector q = at;
    q(i) += steps[i - 1];
    // The work vector is stepped back after each element, which may leave the last bit
    // of earlier elements changed.
    const double want = (cf6.cf(q) - base) / steps[i - 1];
    EXPECT_NEAR(g(i), want, 1e-6 * std::fabs(want) + 1e-9) << "parameter " << i;
    EXPECT_NE(g(i), 0.0) << "parameter " << i;
  }
  const NEWMAT::ColumnVector g1 = cfx.grad(Vec({0.5}));
  ASSERT_EQ(g1.Nrows(), 1);
  EXPECT_EQ(g1(1), (cfx.cf(Vec({0.51})) - cfx.cf(Vec({0.5}))) / 0.01);
}
