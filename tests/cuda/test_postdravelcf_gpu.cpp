// The device shell-alignment cost: its value against the same quantity assembled from
// the host affine resampling and mutual information, its refusals, the one-parameter
// axis, equal bits on any pool size, and a registration that recovers a known movement.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "PostDravelAlignShellsFunctions.h"
#include "PostDravelCF.h"
#include "analytic_head.h"
#include "cuda/CudaVolume.h"
#include "cuda/DravelInternalGpuUtils.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "test_util.h"
#include "hipcpu_test_fixture.h"
#include "plimo/warpfns.h"
#include "sarnet/movpar.h"

using DRAVEL::MutualInfoHelper;
using DRAVEL::PostDravelCF;
using Vol = PELVAR::volume<float>;

namespace {

// The three extents differ, so swapped axes cannot go unnoticed. With VX = 4 the grid spans 80 by
// 88 by 56.
const int64_t NX = 20, NY = 22, NZ = 14;
const float VX = 4.0f;

// One registration problem. The tests rely on all three volumes having the same matrix size, and
// the mask is moved together with whichever image is being resampled.
struct Pair {
  Vol ref, ima, mask;
};

// The device sampling clamps at the edge; the host resampling is given the same.
void Prepare(Pair& p)
{
  for (Vol* v : {&p.ref, &p.ima, &p.mask}) v->setextrapolationmethod(PELVAR::extraslice);
  DRAVEL::DravelUtils::SetSplineInterp(p.ima);
  // The reference needs spline interpolation as well, because the backward half of the cost
  // resamples it with the inverse matrix.
  DRAVEL::DravelUtils::SetSplineInterp(p.ref);
  // Trilinear weights keep the moved mask between the smallest and largest values it is sampled
  // from. A spline could overshoot and give weights below 0 or above 1.
  DRAVEL::DravelUtils::SetTrilinearInterp(p.mask);
}

// A b0-like reference, a diffusion-like image and a brain mask with a soft plane.
Pair MakePair()
{
  Pair p{analytic_head::make(NX, NY, NZ, VX, false), analytic_head::make(NX, NY, NZ, VX, true),
         analytic_head::brain_mask(NX, NY, NZ, VX)};
  // Voxels inside the brain at j = 3 get weight 0.4, so a cost that treated the mask as simply on
  // or off would give a different value.
  for (int64_t k = 0; k < NZ; k++)
    for (int64_t i = 0; i < NX; i++) if (p.mask(i, 3, k) != 0.0f) p.mask(i, 3, k) = 0.4f;
  Prepare(p);
  return p;
}

// Image and mask moved by A on the host, the mask times the resampling's validity;
// then the reference and the mask moved by A^-1.
double HostCost(const Pair& p, const NEWMAT::ColumnVector& mp6, unsigned int nbins)
{
  // The first pair of limits belongs to the fixed image and the second to the moved one, matching
  // the argument order of SoftMI below. They come from the unmoved volumes, so the limits stay the
  // same whatever the movement. The backward helper swaps the pairs.
  const MutualInfoHelper fwd(nbins, p.ref.robustmin(), p.ref.robustmax(), p.ima.robustmin(), p.ima.robustmax());
  const MutualInfoHelper bwd(nbins, p.ima.robustmin(), p.ima.robustmax(), p.ref.robustmin(), p.ref.robustmax());
  const NEWMAT::Matrix A = SARNET::MovePar2Matrix(mp6, p.ima);
  auto side = [&](const Vol& f, const NEWMAT::Matrix& M, Vol& moved, Vol& wmask) {
    // Copying the image and then filling with zero gives an empty volume on the image's grid. This
    // also clears what the previous direction left in the shared buffers.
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
  // This value has to be taken before the second call to side, which overwrites both moved and
  // wmask.
  const double f = fwd.SoftMI(p.ref, moved, wmask);
  side(p.ref, NEWMAT::Matrix(A.i()), moved, wmask);
  const double b = bwd.SoftMI(p.ima, moved, wmask);
  // Mutual information rises with better alignment, so its mean over both directions is negated to
  // give a cost to minimise: 0.8 and 0.6 give -0.7.
  return (-f - b) / 2.0;
}

NEWMAT::ColumnVector Vec(std::initializer_list<double> v)
{
  // NEWMAT counts elements from 1. The length of the list decides which form of the cost is
  // called: one value for a single axis, six for a rigid movement.
  NEWMAT::ColumnVector c(static_cast<int>(v.size()));
  int i = 1;
  for (double x : v) c(i++) = x;
  return c;
}

class PostDravelCFGpu : public test_util::StandInTest {};

// The cost through four full device resamplings: the image and the mask moved by A
// (the mask times the image's validity), then the reference and the mask by A^-1.
double FullDeviceCost(const Pair& p, const NEWMAT::ColumnVector& mp6, unsigned int nbins)
{
  using DRAVEL::CudaVolume;
  const MutualInfoHelper fwd(nbins, p.ref.robustmin(), p.ref.robustmax(), p.ima.robustmin(), p.ima.robustmax());
  const MutualInfoHelper bwd(nbins, p.ima.robustmin(), p.ima.robustmax(), p.ref.robustmin(), p.ref.robustmax());
  const CudaVolume ref(p.ref), ima(p.ima), mask(p.mask);
  const NEWMAT::Matrix A = SARNET::MovePar2Matrix(mp6, p.ima);
  auto side = [&](const CudaVolume& f, const NEWMAT::Matrix& M, const Vol& fixed, const MutualInfoHelper& mih) {
    CudaVolume moved(ima, false), valid(ima, false), wmask(ima, false);
    DRAVEL::CudaVolume4D no_deriv;
    CudaVolume no_mask;
    valid = 1.0f;
    DRAVEL::DravelInternalGpuUtils::affine_transform(f, M, moved, no_deriv, valid);
    // The mask's own validity is not requested: only the validity of the resampled image enters
    // the weight, as on the host.
    DRAVEL::DravelInternalGpuUtils::affine_transform(mask, M, wmask, no_deriv, no_mask);
    wmask *= valid;
    return mih.SoftMI(fixed, moved.GetVolume(), wmask.GetVolume());
  };
  const double f = side(ima, A, p.ref, fwd);
  const double b = side(ref, NEWMAT::Matrix(A.i()), p.ima, bwd);
  // The caller compares this with exact equality, so rearranging the arithmetic, even into
  // something equal on paper, could make the test fail.
  return ((-f) + (-b)) / 2.0;
}

} // namespace

// The cost samples the moved image only where the moved mask counts, which is all the
// mutual information reads: it equals the cost of the full resamplings bit for bit,
// also with a mask whose voxel sizes differ from the image's within the grid tolerance
// (no positions shared between them then).
TEST_F(PostDravelCFGpu, CostEqualsTheFullDeviceResamplingBitForBit)
{
  Pair own = MakePair();
  // The x voxel size becomes about 4.00008 instead of 4. This must come before the loop, whose
  // list takes a copy of the pair.
  own.mask.setdims(VX * (1.0f + 2e-5f), VX, VX);
  for (const Pair& p : {MakePair(), own}) {
    const PostDravelCF cf6(p.ref, p.ima, p.mask, 64), cfy(p.ref, p.ima, p.mask, 64, 1);
    // p is what the cost under test receives, and p6 is the same movement written out in six
    // parameters for the reference calculation.
    struct Case { const PostDravelCF* cf; NEWMAT::ColumnVector p, p6; };
    const std::vector<Case> cases = {
      {&cf6, Vec({0, 0, 0, 0, 0, 0}), Vec({0, 0, 0, 0, 0, 0})},
      {&cf6, Vec({1.3, -0.7, 2.1, 0.03, -0.02, 0.05}), Vec({1.3, -0.7, 2.1, 0.03, -0.02, 0.05})},
      {&cf6, Vec({-9.0, 4.0, 0.5, 0.0, 0.2, 0.0}), Vec({-9.0, 4.0, 0.5, 0.0, 0.2, 0.0})},
      {&cfy, Vec({-2.2}), Vec({0, -2.2, 0, 0, 0, 0})},
    };
    for (unsigned int pool : {1u, 8u}) {
      // The cost objects already exist here, so the same object is evaluated under both pool
      // sizes.
      hipcpu::testing::SetPoolThreads(pool);
      for (size_t c = 0; c < cases.size(); c++)
        EXPECT_EQ(cases[c].cf->cf(cases[c].p), FullDeviceCost(p, cases[c].p6, 64)) << "case " << c << ", pool " << pool;
    }
  }
}

TEST_F(PostDravelCFGpu, CostMatchesHostResamplingAndMutualInformation)
{
  const Pair p = MakePair();
  const PostDravelCF cf6(p.ref, p.ima, p.mask, 64);
  const PostDravelCF cfx(p.ref, p.ima, p.mask, 64, 0), cfy(p.ref, p.ima, p.mask, 64, 1);
  struct Case { const PostDravelCF* cf; NEWMAT::ColumnVector p, p6; const char* what; };
  // The third movement shifts x by -9, which is 2.25 voxels, and turns by 0.2 radians, about 11
  // degrees, so part of the grid samples outside the image and the validity weights matter.
  const std::vector<Case> cases = {
    {&cf6, Vec({0, 0, 0, 0, 0, 0}), Vec({0, 0, 0, 0, 0, 0}), "no movement"},
    {&cf6, Vec({1.3, -0.7, 2.1, 0.03, -0.02, 0.05}), Vec({1.3, -0.7, 2.1, 0.03, -0.02, 0.05}), "rigid"},
    {&cf6, Vec({-9.0, 4.0, 0.5, 0.0, 0.2, 0.0}), Vec({-9.0, 4.0, 0.5, 0.0, 0.2, 0.0}), "leaving the grid"},
    {&cfx, Vec({1.7}), Vec({1.7, 0, 0, 0, 0, 0}), "along x"},
    {&cfy, Vec({-2.2}), Vec({0, -2.2, 0, 0, 0, 0}), "along y"},
  };
  for (const Case& c : cases) {
    const double want = HostCost(p, c.p6, 64);
    // Host and device resampling agree only to rounding, so the tolerance is relative: a cost of
    // -0.5 may differ by 5e-6.
    EXPECT_NEAR(c.cf->cf(c.p), want, 1e-5 * std::fabs(want)) << c.what;
  }
  EXPECT_NE(cfx.cf(Vec({1.7})), cfy.cf(Vec({1.7})));
}

TEST_F(PostDravelCFGpu, OneParameterMovesAlongItsAxisOnly)
{
  const Pair p = MakePair();
  const PostDravelCF cf6(p.ref, p.ima, p.mask, 64);
  for (int dir : {0, 1}) {
    const PostDravelCF cf1(p.ref, p.ima, p.mask, 64, static_cast<unsigned int>(dir));
    NEWMAT::ColumnVector p6(6);
    // A NEWMAT vector is not cleared when it is created, so the other five parameters must be set
    // to zero.
    p6 = 0.0;
    // A shift of 3 is 0.75 voxel, so the comparison covers interpolated values and not just copied
    // ones.
    p6(dir + 1) = 3.0;
    const Vol got = cf1.GetTransformedIma(Vec({3.0}));
    const Vol want = cf6.GetTransformedIma(p6);
    ASSERT_EQ(got.nvoxels(), want.nvoxels());
    for (int64_t i = 0; i < got.nvoxels(); i++) ASSERT_EQ(got.fbegin()[i], want.fbegin()[i]) << dir << " " << i;
    // A translation by a whole voxel along the axis: voxels inside equal their neighbour.
    const Vol one = cf1.GetTransformedIma(Vec({static_cast<double>(VX)}));
    // For axis 0 the moved voxel (i, j, k) must equal the image at (i - 1, j, k). The loops leave
    // out the border in x and y, where clamping would interfere, but cover all of z, which does
    // not move.
    const int64_t di = dir == 0 ? 1 : 0, dj = dir == 1 ? 1 : 0;
    for (int64_t k = 0; k < NZ; k++)
      for (int64_t j = 1; j < NY - 1; j++)
        for (int64_t i = 1; i < NX - 1; i++)
          ASSERT_NEAR(one(i, j, k), p.ima(i - di, j - dj, k), 1e-3f * (1.0f + std::fabs(p.ima(i, j, k))))
            << "axis " << dir << " at " << i << "," << j << "," << k;
  }
}

TEST_F(PostDravelCFGpu, RefusesBadAxisAndParameterCounts)
{
  const Pair p = MakePair();
  const PostDravelCF cf6(p.ref, p.ima, p.mask, 16);
  // inner is the first line printed by the refused call, and outer is text that must occur in the
  // message of the exception reaching the caller.
  struct Case { std::string inner, outer; std::function<void()> call; };
  std::vector<Case> cases = {
    {"DRAVEL::PostDravelCFImpl::cf: invalid pe_dir value", "virtual double DRAVEL::PostDravelCF::cf",
     [&] { cf6.cf(NEWMAT::ColumnVector(1)); }},
    {"DRAVEL::PostDravelCFImpl::GetTransformedIma: invalid pe_dir value", "DRAVEL::PostDravelCF::GetTransformedIma",
     [&] { cf6.GetTransformedIma(NEWMAT::ColumnVector(1)); }},
  };
  // Lengths 1 and 6 are left out because they are accepted sizes. Length 1 is refused above for
  // another reason: cf6 was built without an axis.
  for (int n : {2, 3, 4, 5, 7}) {
    // n is captured by value because the call runs after this loop has ended.
    cases.push_back({"DRAVEL::PostDravelCFImpl::cf: size of p must be 1 or 6", "virtual double DRAVEL::PostDravelCF::cf",
                     [&cf6, n] { NEWMAT::ColumnVector q(n); q = 0.0; cf6.cf(q); }});
    cases.push_back({"DRAVEL::PostDravelCFImpl::GetTransformedIma: size of p must be 1 or 6",
                     "DRAVEL::PostDravelCF::GetTransformedIma",
                     [&cf6, n] { NEWMAT::ColumnVector q(n); q = 0.0; cf6.GetTransformedIma(q); }});
  }
  for (const Case& c : cases) {
    test_util::CoutCapture printed;
    const std::string outer = test_util::message_of(c.call);
    const std::vector<std::string> lines = printed.Lines();
    // Stops here when nothing was printed, since front() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty()) << c.inner;
    EXPECT_EQ(lines.front(), c.inner);
    EXPECT_NE(outer.find(c.outer), std::string::npos) << outer;
  }
}

TEST_F(PostDravelCFGpu, SameBitsOnOneAndEightPoolThreads)
{
  const Pair p = MakePair();
  const NEWMAT::ColumnVector mp = Vec({1.3, -0.7, 2.1, 0.03, -0.02, 0.05});
  std::vector<double> costs;
  std::vector<Vol> moved;
  for (unsigned int pool : {1u, 8u}) {
    hipcpu::testing::SetPoolThreads(pool);
    // Built after the pool size is set, so construction also runs on that pool, not just the
    // evaluation.
    const PostDravelCF cf6(p.ref, p.ima, p.mask, 64);
    costs.push_back(cf6.cf(mp));
    moved.push_back(cf6.GetTransformedIma(mp));
  }
  EXPECT_EQ(costs[0], costs[1]);
  for (int64_t i = 0; i < moved[0].nvoxels(); i++) ASSERT_EQ(moved[0].fbegin()[i], moved[1].fbegin()[i]) << i;
}

TEST_F(PostDravelCFGpu, RegistrationRecoversRigidMovementBetweenContrasts)
{
  const int64_t n = 56, nz = 42;
  // The x extent stays 80, as in the small grid, but with voxels of about 1.43 instead of 4.
  const float vx = 80.0f / 56.0f;
  const double kPi = 3.141592653589793;
  const NEWMAT::ColumnVector truth = analytic_head::movement(1.2, -0.8, 0.5, 1.0, -0.5, 0.7);
  // Only the image is given the movement. The reference and the mask stay at rest, so the estimate
  // can be compared with truth directly.
  Pair p{analytic_head::make(n, n, nz, vx, false), analytic_head::make(n, n, nz, vx, true, &truth),
         analytic_head::brain_mask(n, n, nz, vx)};
  Prepare(p);
  Vol rima;
  const NEWMAT::ColumnVector est = DRAVEL::BonvoUtils::register_volumes(p.ref, p.ima, p.mask, rima);
  ASSERT_EQ(est.Nrows(), 6);
  // A tolerance of 0.05 is about 1/29 of a voxel.
  for (int i = 1; i <= 3; i++) EXPECT_NEAR(est(i), truth(i), 0.05) << "translation " << i;
  // Both sides are converted from radians so that 0.05 means degrees. Left in radians, the same
  // number would accept errors of almost 3 degrees.
  for (int i = 4; i <= 6; i++) EXPECT_NEAR(est(i) * 180.0 / kPi, truth(i) * 180.0 / kPi, 0.05) << "rotation " << i;
}
