// The GPU least-squares resampler: pairs along rows and columns, moved so that some
// lines and a whole end slice cannot be rebuilt, against dravel_cpu's resampler run
// on the same pairs in a process of its own; the mask rule, the pool-size independence
// and the refusal of a mismatched pair before any device work.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ECScanClasses.h"
#include "LSResampler.h"
#include "hipcpu_test_fixture.h"
#include "imageio_test_util.h"
#include "lsr_pair_fixture.h"
#include "pelvar/imageio.h"
#include "test_util.h"

namespace {

using lsr_pair::Case;
using Vol = PELVAR::volume<float>;

// The CPU results, made once per test process.
const std::string& CpuReferenceDir()
{
  static test_util::ScratchDir dir("dravel_lsr_cpu_");
  static const bool made = [] {
    imageio_test_util::run(std::string(DRAVEL_LSR_CPU_REFERENCE) + " " + dir.path());
    return true;
  }();
  (void)made;
  return dir.path();
}

Vol ReadVol(const std::string& f)
{
  Vol v;
  PELVAR::read_volume(v, f);
  return v;
}

class GpuLSResamplerPairs : public test_util::StandInTest, public ::testing::WithParamInterface<Case> {};
using GpuLSResamplerNoLines = test_util::StandInTest;

TEST_P(GpuLSResamplerPairs, MatchesTheCpuResamplerAndItsMask)
{
  const Case& c = GetParam();
  const Vol want = ReadVol(lsr_pair::VolumeFile(CpuReferenceDir(), c));
  const Vol want_mask = ReadVol(lsr_pair::MaskFile(CpuReferenceDir(), c));
  test_util::CoutCapture quiet;
  const DRAVEL::LSResampler lsr(lsr_pair::First(c), lsr_pair::Second(c), lsr_pair::SuscAlong(c.pex),
                                lsr_pair::kLambda);
  const Vol& got = lsr.GetResampledVolume();
  const Vol& mask = lsr.GetMask();
  ASSERT_TRUE(PELVAR::samesize(got, want));
  ASSERT_TRUE(PELVAR::samesize(mask, want_mask));
  EXPECT_EQ(got.xdim(), want.xdim());
  EXPECT_EQ(got.zdim(), want.zdim());
  double peak = 0.0;
  for (int64_t i = 0; i < want.nvoxels(); i++) peak = std::max(peak, std::fabs(double(want.fbegin()[i])));
  ASSERT_GT(peak, 50.0);
  for (int64_t i = 0; i < want.nvoxels(); i++) {
    ASSERT_EQ(mask.fbegin()[i], want_mask.fbegin()[i]) << "voxel " << i;
    ASSERT_NEAR(got.fbegin()[i], want.fbegin()[i], 1e-4 * peak) << "voxel " << i;
  }
}

// The mask is 1 on every voxel of a solved line and 0 on every voxel of the others,
// where the volume is 0 too; each case has both kinds of line and an end slice
// without any.
TEST_P(GpuLSResamplerPairs, MaskMarksWholeSolvedLinesAndTheOthersAreZero)
{
  const Case& c = GetParam();
  test_util::CoutCapture quiet;
  const DRAVEL::LSResampler lsr(lsr_pair::First(c), lsr_pair::Second(c), lsr_pair::SuscAlong(c.pex),
                                lsr_pair::kLambda);
  const Vol& r = lsr.GetResampledVolume();
  const Vol& m = lsr.GetMask();
  const int64_t n = lsr_pair::LineLength(c.pex), nj = c.pex ? r.ysize() : r.xsize();
  int64_t solved = 0, dropped = 0, empty_slices = 0;
  for (int64_t k = 0; k < r.zsize(); k++) {
    int64_t solved_here = 0;
    for (int64_t j = 0; j < nj; j++) {
      const float first = c.pex ? m(0, j, k) : m(j, 0, k);
      ASSERT_TRUE(first == 0.0f || first == 1.0f);
      bool nonzero = false;
      for (int64_t u = 0; u < n; u++) {
        const int64_t x = c.pex ? u : j, y = c.pex ? j : u;
        ASSERT_EQ(m(x, y, k), first) << x << " " << y << " " << k;
        if (first == 0.0f) {
          ASSERT_EQ(r(x, y, k), 0.0f) << x << " " << y << " " << k;
        }
        nonzero = nonzero || r(x, y, k) != 0.0f;
      }
      if (first == 1.0f) {
        EXPECT_TRUE(nonzero);
        solved_here++;
      }
      else {
        dropped++;
      }
    }
    solved += solved_here;
    if (solved_here == 0) empty_slices++;
  }
  EXPECT_GT(solved, 0);
  EXPECT_GT(dropped, 0);
  EXPECT_GT(empty_slices, 0);
  // The slices of so small a pair are one group: all its lines in one launch per step.
  for (const char* k : {"ReplaceEntries", "KtK", "Kty", "QR", "Solve"})
    EXPECT_EQ(hipcpu::testing::Launches(k), 1ul) << k;
}

TEST_P(GpuLSResamplerPairs, OneAndEightPoolThreadsGiveTheSameBits)
{
  const Case& c = GetParam();
  const DRAVEL::ECScan s1 = lsr_pair::First(c), s2 = lsr_pair::Second(c);
  const auto susc = lsr_pair::SuscAlong(c.pex);
  hipcpu::testing::SetPoolThreads(1);
  const DRAVEL::LSResampler one(s1, s2, susc, lsr_pair::kLambda);
  hipcpu::testing::SetPoolThreads(8);
  const DRAVEL::LSResampler eight(s1, s2, susc, lsr_pair::kLambda);
  for (int64_t i = 0; i < one.GetResampledVolume().nvoxels(); i++) {
    ASSERT_EQ(one.GetResampledVolume().fbegin()[i], eight.GetResampledVolume().fbegin()[i]) << i;
    ASSERT_EQ(one.GetMask().fbegin()[i], eight.GetMask().fbegin()[i]) << i;
  }
}

// On a small device the slices are solved a few at a time, each group's matrices
// written over the previous group's: the same bits as all slices at once. The field
// grows along z, so that the lines' matrices differ from group to group.
TEST_P(GpuLSResamplerPairs, SlicesInSeveralGroupsGiveTheSameBits)
{
  const Case& c = GetParam();
  const DRAVEL::ECScan s1 = lsr_pair::First(c), s2 = lsr_pair::Second(c);
  const double n = static_cast<double>(lsr_pair::LineLength(c.pex));
  const auto susc = std::make_shared<const Vol>(scan_geometry::MakeVol(
    [&](double i, double j, double k) { return (0.5 + 0.15 * k) * lsr_pair::Field(c.pex ? i : j, n); }));
  test_util::CoutCapture quiet;
  const DRAVEL::LSResampler whole(s1, s2, susc, lsr_pair::kLambda);
  hipcpu::testing::Reset();
  // An eighth of it is about two slices' matrices.
  hipcpu::testing::SetDeviceMemorySize(size_t(3) << 20);
  const DRAVEL::LSResampler groups(s1, s2, susc, lsr_pair::kLambda);
  EXPECT_GE(hipcpu::testing::Launches("ReplaceEntries"), 4ul);
  EXPECT_EQ(hipcpu::testing::Launches("Solve"), hipcpu::testing::Launches("ReplaceEntries"));
  for (int64_t i = 0; i < whole.GetResampledVolume().nvoxels(); i++) {
    ASSERT_EQ(whole.GetResampledVolume().fbegin()[i], groups.GetResampledVolume().fbegin()[i]) << i;
    ASSERT_EQ(whole.GetMask().fbegin()[i], groups.GetMask().fbegin()[i]) << i;
  }
}

// Both scans moved out of the volume along z, in opposite directions: no line is
// left, so the volume and mask are 0 and no kernel runs.
TEST_F(GpuLSResamplerNoLines, PairWithoutLinesIsZeroAndLaunchesNothing)
{
  for (const bool pex : {true, false}) {
    const Case c{"NoLines", pex, 0.3, -0.3, 60.0, -60.0};
    test_util::CoutCapture quiet;
    const DRAVEL::LSResampler lsr(lsr_pair::First(c), lsr_pair::Second(c), lsr_pair::SuscAlong(c.pex),
                                  lsr_pair::kLambda);
    for (int64_t i = 0; i < lsr.GetMask().nvoxels(); i++) {
      ASSERT_EQ(lsr.GetMask().fbegin()[i], 0.0f) << i;
      ASSERT_EQ(lsr.GetResampledVolume().fbegin()[i], 0.0f) << i;
    }
    for (const char* k : {"ReplaceEntries", "KtK", "Kty", "QR", "Solve"})
      EXPECT_EQ(hipcpu::testing::Launches(k), 0ul) << k << (pex ? " rows" : " columns");
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, GpuLSResamplerPairs, ::testing::ValuesIn(lsr_pair::Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

using GpuLSResamplerRefusal = test_util::StandInTest;

// Same direction twice, and x against y: refused with the resampler's own text before
// the device is started or touched.
TEST_F(GpuLSResamplerRefusal, MismatchedPairFailsBeforeAnyDeviceWork)
{
  const Case along_y = lsr_pair::Cases()[1];
  const DRAVEL::ECScan s1 = lsr_pair::First(along_y);
  const DRAVEL::ECScan same = lsr_pair::First(along_y);
  Case along_x = along_y;
  along_x.pex = true;
  const DRAVEL::ECScan other_axis = lsr_pair::Second(along_x);
  for (const DRAVEL::ECScan* other : {&same, &other_axis}) {
    const unsigned long calls = hipcpu::testing::RuntimeCalls();
    test_util::CoutCapture cap;
    std::string what;
    try {
      DRAVEL::LSResampler lsr(s1, *other, lsr_pair::SuscAlong(false), lsr_pair::kLambda);
    }
    catch (const DRAVEL::DravelException& e) {
      what = e.what();
    }
    std::string first;
    std::getline(cap.buf, first);
    EXPECT_EQ(first, "DRAVEL::LSResampler::LSResampler:: Mismatched pair");
    EXPECT_NE(what.find("DRAVEL::LSResampler::LSResampler(const DRAVEL::ECScan &"),
              std::string::npos)
      << what;
    EXPECT_EQ(cap.buf.str().find("Allocated GPU"), std::string::npos);
    EXPECT_EQ(hipcpu::testing::RuntimeCalls(), calls);
  }
}

using GpuLSResamplerSeries = test_util::StandInTest;

// The least-squares series: one volume per pair, scaled and masked as dravel_cpu's, and
// lines lost by the moved scan's pair are 0 in every volume.
TEST_F(GpuLSResamplerSeries, WriterMatchesTheCpuSeries)
{
  Vol want;
  PELVAR::read_volume4D(want, lsr_pair::SeriesFile(CpuReferenceDir()));
  const sm_test_util::SeriesFiles f(lsr_pair::SeriesOfPairs());
  auto sm = lsr_pair::ManagerOfPairs(f);
  const std::string o = f.file("gpu.nii.gz");
  {
    test_util::CoutCapture quiet;
    sm->WriteRegisteredImages(o, "", DRAVEL::FinalResamplingType::LSR, lsr_pair::kLambda, true, 4,
                              DRAVEL::ScanType::Any);
  }
  Vol got;
  PELVAR::read_volume4D(got, o);
  ASSERT_EQ(got.tsize(), 3);
  ASSERT_TRUE(PELVAR::samesize(got, want));
  double peak = 0.0;
  int64_t zeros = 0;
  for (int64_t i = 0; i < want.totalElements(); i++) {
    peak = std::max(peak, std::fabs(double(want.fbegin()[i])));
    zeros += want.fbegin()[i] == 0.0f;
  }
  ASSERT_GT(zeros, 0);
  ASSERT_LT(zeros, want.totalElements());
  for (int64_t i = 0; i < want.totalElements(); i++) {
    ASSERT_EQ(got.fbegin()[i] == 0.0f, want.fbegin()[i] == 0.0f) << i;
    ASSERT_NEAR(got.fbegin()[i], want.fbegin()[i], 1e-4 * peak) << i;
  }
}

} // namespace
