// dravel_gpu's two per-scan services of the movement-by-susceptibility cost (the
// predictor loaded on the device, each scan unwarped there with its derivatives),
// through the cost and its gradient on two small rotated series, against dravel_cpu's
// twins run on the same series in a process of its own; and the pool size never
// changing a bit.
#include <algorithm>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "hipcpu_test_fixture.h"
#include "imageio_test_util.h"
#include "mbs_reference_fixture.h"
#include "orvik/asciimatrix.h"
#include "test_util.h"

namespace {

const std::string& CpuReferenceDir()
{
  static test_util::ScratchDir dir("dravel_rest_cpu_");
  static const bool made = [] {
    imageio_test_util::run(std::string(DRAVEL_REST_CPU_REFERENCE) + " " + dir.path());
    return true;
  }();
  (void)made;
  return dir.path();
}

class GpuMoveBySuscServices : public test_util::StandInTest, public ::testing::WithParamInterface<mbs_reference::Case> {};
using GpuMoveBySuscCost = test_util::StandInTest;

// The cost at the zero column and at a column of field coefficients, and the gradient
// there, as the CPU build computes them (float images either way), on the series whose
// predictor is the same in both builds.
TEST_F(GpuMoveBySuscCost, CostAndGradientAsTheCpuBuild)
{
  const mbs_reference::Case c = mbs_reference::B0Series();
  const NEWMAT::Matrix want = ORVIK::read_ascii_matrix(mbs_reference::File(CpuReferenceDir(), c));
  const NEWMAT::ColumnVector got = mbs_reference::Evaluate(c);
  ASSERT_EQ(got.Nrows(), want.Nrows());
  ASSERT_GT(got.Nrows(), 3);
  EXPECT_NEAR(got(1), want(1, 1), 1e-4 * std::fabs(want(1, 1)));
  EXPECT_NEAR(got(2), want(2, 1), 1e-3 * std::fabs(want(2, 1)));
  EXPECT_GT(want(2, 1), 1.5 * want(1, 1));  // the column changes the cost
  double gmax = 0.0;
  for (int i = 3; i <= want.Nrows(); i++) gmax = std::max(gmax, std::fabs(want(i, 1)));
  ASSERT_GT(gmax, 0.0);
  for (int i = 3; i <= want.Nrows(); i++) EXPECT_NEAR(got(i), want(i, 1), 1e-2 * gmax) << "element " << i - 2;
}

TEST_P(GpuMoveBySuscServices, OneAndEightPoolThreadsGiveTheSameBits)
{
  hipcpu::testing::SetPoolThreads(1);
  const NEWMAT::ColumnVector one = mbs_reference::Evaluate(GetParam());
  hipcpu::testing::SetPoolThreads(8);
  const NEWMAT::ColumnVector eight = mbs_reference::Evaluate(GetParam());
  ASSERT_EQ(one.Nrows(), eight.Nrows());
  for (int i = 1; i <= one.Nrows(); i++) EXPECT_EQ(one(i), eight(i)) << i;
}

INSTANTIATE_TEST_SUITE_P(Series, GpuMoveBySuscServices, ::testing::ValuesIn(mbs_reference::Cases()),
                         [](const ::testing::TestParamInfo<mbs_reference::Case>& i) { return std::string(i.param.name); });

} // namespace
