// Predictor chunks: batches of consecutive scans sized by a trial allocation of the
// device memory they would take, the walk over them and its sentinel, and the
// refusals when the device cannot be asked or holds too little.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cuda/GpuPredictorChunk.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "hipcpu_test_fixture.h"
#include "registration_test_util.h"

using DRAVEL::GpuPredictorChunk;
using DRAVEL::ScanType;

namespace {

// 20 x 20 x 6 voxels: one image takes F bytes on the device by the chunk's count.
constexpr size_t F = 20 * 20 * 6 * 4 + 960;

// 12 volumes: b0 at global indices 0 and 6, ten diffusion-weighted ones.
class GpuPredictorChunkTest : public test_util::StandInTest
{
protected:
  reg_test_util::Series series{spec()};
  std::unique_ptr<DRAVEL::DravelCommandLineOptions> clo = reg_test_util::options(series.args({}));
  std::unique_ptr<DRAVEL::ECScanManager> sm = reg_test_util::manager(*clo);

  static reg_test_util::SeriesSpec spec()
  {
    reg_test_util::SeriesSpec s;
    s.bvals = reg_test_util::standard_bvals(10);
    return s;
  }
};

// Every batch of a walk as the callers take them.
std::vector<std::vector<unsigned int>> walk(GpuPredictorChunk pc, unsigned int n)
{
  std::vector<std::vector<unsigned int>> b;
  while (pc < n) {
    b.push_back(pc.Indicies());
    pc++;
  }
  return b;
}

void occupy(size_t bytes, void** p) { ASSERT_EQ(hipMalloc(p, bytes), hipSuccess); }

} // namespace

TEST_F(GpuPredictorChunkTest, BatchesFollowTheMemoryTheDeviceCanGive)
{
  using B = std::vector<std::vector<unsigned int>>;
  // Device size, bytes taken before the chunk is made, and the batches expected.
  const struct
  {
    const char* what;
    size_t device, taken;
    B batches;
  } cases[] = {
    // Everything fits at once: the full-size trial succeeds and is not reduced.
    {"all fit", size_t(1) << 30, 0, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}},
    // Half of 10 F, less a tenth: room for 4 images per batch.
    {"half the device", 10 * F, 0, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}},
    // 69300 bytes free: trials of 10 F and then 0.9 times less each fail until 69283
    // bytes, a tenth off that leaves room for 5.
    {"failed trials", 30 * F, 30 * F - 69300, {{0, 1, 2, 3, 4}, {5, 6, 7, 8, 9}}},
  };
  for (const auto& c : cases) {
    hipcpu::testing::Reset();
    hipcpu::testing::SetDeviceMemorySize(c.device);
    void* block = nullptr;
    if (c.taken) occupy(c.taken, &block);
    const GpuPredictorChunk pc(*sm, ScanType::DWI);
    EXPECT_EQ(walk(pc, 10), c.batches) << c.what;
    // The trial block has gone back.
    EXPECT_EQ(hipcpu::testing::DeviceMemoryInUse(), c.taken) << c.what;
    static_cast<void>(hipFree(block));
  }
}

TEST_F(GpuPredictorChunkTest, WalkEndsOnTheSentinelAndStaysThere)
{
  hipcpu::testing::SetDeviceMemorySize(10 * F);
  GpuPredictorChunk pc(*sm, ScanType::DWI);
  std::ostringstream first;
  first << pc;
  EXPECT_EQ(first.str(), "1 2 3 4 ");  // global indices: the b0 volume 0 is skipped
  const GpuPredictorChunk before = pc++;
  EXPECT_EQ(before.Indicies(), (std::vector<unsigned int>{0, 1, 2, 3}));
  std::ostringstream second;
  second << pc;
  EXPECT_EQ(second.str(), "5 7 8 9 ");  // and volume 6
  ++pc;
  EXPECT_TRUE(pc < 10);
  EXPECT_EQ(pc.Indicies(), (std::vector<unsigned int>{8, 9}));
  ++pc;
  EXPECT_FALSE(pc < 10);
  EXPECT_EQ(pc.Indicies(), std::vector<unsigned int>{10});
  ++pc;
  pc++;
  EXPECT_EQ(pc.Indicies(), std::vector<unsigned int>{10});
  std::ostringstream sentinel;
  sentinel << pc;
  EXPECT_EQ(sentinel.str(), "");
}

TEST_F(GpuPredictorChunkTest, OneScanNeedsNoTrialAndNoScansNoDevice)
{
  const auto runtime_calls_of = [&](ScanType st, std::vector<std::vector<unsigned int>>& batches) {
    const unsigned long before = hipcpu::testing::RuntimeCalls();
    const GpuPredictorChunk pc(*sm, st);
    const unsigned long calls = hipcpu::testing::RuntimeCalls() - before;
    batches = walk(pc, sm->NScans(st));
    return calls;
  };
  std::vector<std::vector<unsigned int>> batches;
  // A single b0 series: only the device and its properties are asked for.
  {
    reg_test_util::SeriesSpec s;
    s.bvals = {0.0, 1000.0, 1000.0, 1000.0, 1000.0, 1000.0, 1000.0};
    reg_test_util::Series one(s);
    auto oclo = reg_test_util::options(one.args({}));
    auto osm = reg_test_util::manager(*oclo);
    const unsigned long before = hipcpu::testing::RuntimeCalls();
    const GpuPredictorChunk pc(*osm, ScanType::b0);
    EXPECT_EQ(hipcpu::testing::RuntimeCalls() - before, 2u);
    EXPECT_EQ(walk(pc, 1), (std::vector<std::vector<unsigned int>>{{0}}));
  }
  // A type without scans is on its sentinel at once, without a look at the device.
  EXPECT_EQ(runtime_calls_of(ScanType::fMRI, batches), 0u);
  EXPECT_TRUE(batches.empty());
  GpuPredictorChunk none(*sm, ScanType::fMRI);
  EXPECT_EQ(none.Indicies(), std::vector<unsigned int>{0});
  ++none;
  EXPECT_EQ(none.Indicies(), std::vector<unsigned int>{0});
  // Two scans make a trial.
  EXPECT_EQ(runtime_calls_of(ScanType::b0, batches), 4u);
  EXPECT_EQ(batches, (std::vector<std::vector<unsigned int>>{{0, 1}}));
}

TEST_F(GpuPredictorChunkTest, RefusesWithoutDeviceOrRoomForOneImage)
{
  const std::string wrapped = "DRAVEL::GpuPredictorChunk.cpp:::  DRAVEL::GpuPredictorChunk::GpuPredictorChunk("
                              "const DRAVEL::ECScanManager &, DRAVEL::ScanType):  Exception thrown";
  const struct
  {
    void (*arm)();
    std::string text;
  } cases[] = {
    {[] { hipcpu::testing::FailNextGetDevice(hipErrorNoDevice); },
     "DRAVEL::GpuPredictorChunk::GpuPredictorChunk: Unable to get device: hipGetDevice returned an error: "
     "hipError_t = 100, cudaErrorName = hipErrorNoDevice"},
    {[] { hipcpu::testing::FailNextGetDeviceProperties(hipErrorInvalidDevice); },
     "DRAVEL::GpuPredictorChunk::GpuPredictorChunk: Unable to get device properties: hipGetDeviceProperties reurned "
     "an error: hipError_t = 101, cudaErrorName = hipErrorInvalidDevice"},
    // Half of 1.5 images is less than one.
    {[] { hipcpu::testing::SetDeviceMemorySize(F + F / 2); },
     "DRAVEL::GpuPredictorChunk::GpuPredictorChunk: Not enough memory on device"},
    // Room for one image at the first trial, but not after the tenth kept free.
    {[] { hipcpu::testing::SetDeviceMemorySize(2 * F + 100); },
     "DRAVEL::GpuPredictorChunk::GpuPredictorChunk: Not enough memory on device"},
  };
  for (const auto& c : cases) {
    hipcpu::testing::Reset();
    c.arm();
    test_util::CoutCapture cap;
    EXPECT_EQ(test_util::message_of([&] { GpuPredictorChunk pc(*sm, ScanType::DWI); }), wrapped) << c.text;
    ASSERT_FALSE(cap.Lines().empty()) << c.text;
    EXPECT_EQ(cap.Lines()[0].substr(0, c.text.size()), c.text);
    EXPECT_EQ(hipcpu::testing::DeviceMemoryInUse(), 0u) << c.text;
  }
}
