/*
 * Checks masked and edge-aware convolution of small images against values worked out by hand, and
 * the parallel loop that spreads voxels over threads. Helpers lay number lists along x or fill an
 * image and mask from a fixed sequence, so a case can be repeated with another thread count. The
 * separable convolution must equal three single-axis passes exactly, and then itself on more
 * threads. The loop tests record which thread handled which position and how an exception travels
 * back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pelvar/pelvar.h"
#include "utils/threads.h"

using PELVAR::volume;

namespace {

volume<double> kernel_x(const std::vector<double>& k)
{
  volume<double> v(static_cast<int64_t>(k.size()), 1, 1);
  for (size_t i = 0; i < k.size(); ++i) v.value(static_cast<int64_t>(i), 0, 0) = k[i];
  return v;
}

volume<float> line(const std::vector<float>& vals, int nthr = 1)
{
  volume<float> v(static_cast<int64_t>(vals.size()), 1, 1, Utilities::NoOfThreads(nthr));
  for (size_t i = 0; i < vals.size(); ++i) v.value(static_cast<int64_t>(i), 0, 0) = vals[i];
  return v;
}

// A reproducible, irregular image and mask.
void fixture(volume<float>& ima, volume<float>& mask, int nthr)
{
  ima = volume<float>(7, 6, 5, Utilities::NoOfThreads(nthr));
  mask = volume<float>(7, 6, 5);
  uint32_t s = 12345u;
  float* p = ima.nsfbegin();
  float* m = mask.nsfbegin();
  for (int64_t i = 0; i < ima.totalElements(); ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on each call whatever
    // nthr is. s >> 8 is below 2^24 and thus exact as a float, giving image values from 0 to just
    // under 256; about one voxel in five is masked.
    s = s * 1664525u + 1013904223u;
    p[i] = static_cast<float>(s >> 8) / 65536.0f;
    m[i] = ((s >> 4) % 5u) == 0 ? 0.0f : 1.0f;
  }
}

} // namespace

TEST(Convolve, EdgeUsesOnlyTapsInsideWithAndWithoutRenormalisation)
{
  const volume<float> src = line({4.0f, 8.0f, 2.0f, 6.0f});
  const volume<double> k = kernel_x({0.25, 0.5, 0.25});
  const volume<float> nomask;
  const volume<float> r = PELVAR::convolve(src, k, nomask, true, true);
  // The tap left of the image is dropped: 2 + 2 = 4, divided by the remaining weight 0.75, gives
  // 5.333. Without renormalisation the same voxel stays at 4.
  EXPECT_FLOAT_EQ(r.value(0, 0, 0), (0.5f * 4.0f + 0.25f * 8.0f) / 0.75f);
  EXPECT_FLOAT_EQ(r.value(1, 0, 0), 0.25f * 4.0f + 0.5f * 8.0f + 0.25f * 2.0f);
  EXPECT_FLOAT_EQ(r.value(3, 0, 0), (0.25f * 2.0f + 0.5f * 6.0f) / 0.75f);
  const volume<float> u = PELVAR::convolve(src, k, nomask, true, false);
  EXPECT_FLOAT_EQ(u.value(0, 0, 0), 0.5f * 4.0f + 0.25f * 8.0f);
  EXPECT_FLOAT_EQ(u.value(3, 0, 0), 0.25f * 2.0f + 0.5f * 6.0f);
}

TEST(Convolve, MaskedVoxelKeepsSourceAndMaskedNeighbourIsLeftOut)
{
  const volume<float> src = line({4.0f, 8.0f, 2.0f, 6.0f});
  const volume<float> mask = line({1.0f, 1.0f, 0.0f, 1.0f});
  const volume<double> k = kernel_x({0.25, 0.5, 0.25});
  const volume<float> r = PELVAR::convolve(src, k, mask, false, true);
  EXPECT_EQ(r.value(2, 0, 0), 2.0f);
  EXPECT_FLOAT_EQ(r.value(1, 0, 0), (0.25f * 4.0f + 0.5f * 8.0f) / 0.75f);
  EXPECT_FLOAT_EQ(r.value(3, 0, 0), 6.0f);   // only itself: renormalised to its own value
  const volume<float> u = PELVAR::convolve(src, k, mask, false, false);
  EXPECT_FLOAT_EQ(u.value(3, 0, 0), 3.0f);
}

TEST(Convolve, MaskOfOtherSizeIsCodeTen)
{
  const volume<float> src = line({1.0f, 2.0f, 3.0f});
  const volume<float> mask = line({1.0f, 1.0f});
  try {
    PELVAR::convolve(src, kernel_x({1.0}), mask, false, false);
    FAIL() << "no exception";
  } catch (const PELVAR::PelvarException& e) {
    EXPECT_EQ(e.code(), 10);
    EXPECT_STREQ(e.what(), "convolve: mask and source are not the same size");
  }
  // Ignored masks are not checked.
  EXPECT_NO_THROW(PELVAR::convolve(src, kernel_x({1.0}), mask, true, false));
}

TEST(Convolve, EvenKernelWarnsAndCentresLow)
{
  const volume<float> src = line({1.0f, 2.0f, 4.0f, 8.0f, 16.0f});
  testing::internal::CaptureStderr();
  // Four taps give the centre (4 - 1) / 2 = 1 in whole numbers. A centre at 2 would shift the line
  // by one voxel.
  const volume<float> r = PELVAR::convolve(src, kernel_x({0.0, 1.0, 0.0, 0.0}), volume<float>(), true, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING:: Off-centre convolution being performed as kernel has even dimensions\n");
  // Centre at index 1: a unit tap there reproduces the source.
  for (int x = 0; x < 5; ++x) EXPECT_EQ(r.value(x, 0, 0), src.value(x, 0, 0));
  testing::internal::CaptureStderr();
  PELVAR::convolve(src, kernel_x({0.0, 1.0, 0.0}), volume<float>(), true, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Convolve, OnlyFirstVolumeOfSeriesIsConvolved)
{
  volume<float> src(3, 1, 1, 2);
  float* p = src.nsfbegin();
  const float vals[6] = {1, 5, 9, 10, 20, 30};
  std::copy(vals, vals + 6, p);
  const volume<float> r = PELVAR::convolve(src, kernel_x({1.0, 1.0, 1.0}), volume<float>(), true, false);
  // Memory runs along x first, so the volumes are 1, 5, 9 and 10, 20, 30. The middle of the first
  // becomes 1 + 5 + 9 = 15, while the second is copied; convolved, its middle would be 60.
  EXPECT_EQ(r(1, 0, 0, 0), 15.0f);
  EXPECT_EQ(r(0, 0, 0, 1), 10.0f);
  EXPECT_EQ(r(1, 0, 0, 1), 20.0f);
}

TEST(ConvolveSeparable, AxesInTurnAndSameResultForAnyThreadCount)
{
  NEWMAT::ColumnVector kx(3), ky(5), kz(3);
  // ky and kz are asymmetric, so a kernel applied back to front in one of the two routes would
  // show. ky sums to 1.5, which renormalisation divides out.
  kx(1) = 0.2; kx(2) = 0.6; kx(3) = 0.2;
  for (int i = 1; i <= 5; ++i) ky(i) = 0.1 * i;
  kz(1) = 0.3; kz(2) = 0.3; kz(3) = 0.4;
  volume<float> ima, mask;
  fixture(ima, mask, 1);
  const volume<float> ref = PELVAR::convolve_separable(ima, kx, ky, kz, mask, false, true);
  // The same as the three single-axis passes.
  volume<double> vx(3, 1, 1), vy(1, 5, 1), vz(1, 1, 3);
  for (int i = 0; i < 3; ++i) { vx.value(i, 0, 0) = kx(i + 1); vz.value(0, 0, i) = kz(i + 1); }
  for (int i = 0; i < 5; ++i) vy.value(0, i, 0) = ky(i + 1);
  volume<float> step = PELVAR::convolve(ima, vx, mask, false, true);
  step = PELVAR::convolve(step, vy, mask, false, true);
  step = PELVAR::convolve(step, vz, mask, false, true);
  EXPECT_EQ((step - ref).sumsquares(), 0.0);
  for (int n : {2, 3, 8}) {
    volume<float> im2, m2;
    fixture(im2, m2, n);
    const volume<float> r = PELVAR::convolve_separable(im2, kx, ky, kz, m2, false, true);
    const float* a = ref.fbegin();
    const float* b = r.fbegin();
    for (int64_t i = 0; i < ref.totalElements(); ++i) ASSERT_EQ(a[i], b[i]) << "threads " << n << " voxel " << i;
  }
}

TEST(ParFor, ContiguousBlocksOnePerThreadFirstOnCaller)
{
  struct Case { int count; int n; std::vector<int> blockOf; };
  // Block length is n divided by count, rounded up: 10 over 4 gives 3, 3, 3, 1 and 7 over 3 gives
  // 3, 3, 1. With 2 positions for 4 threads, two blocks suffice.
  const std::vector<Case> cases = {
    {4, 10, {0, 0, 0, 1, 1, 1, 2, 2, 2, 3}},
    {4, 2, {0, 1}},
    {1, 5, {0, 0, 0, 0, 0}},
    {3, 7, {0, 0, 0, 1, 1, 1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<std::thread::id> who(static_cast<size_t>(c.n));
    std::vector<int> calls(static_cast<size_t>(c.n), 0);
    PELVAR::voxelIterator first(static_cast<size_t>(c.n), 1, 1, 0);
    PELVAR::voxelIterator last = first + c.n;
    Utilities::parfor(c.count, [&](const std::tuple<long, long, long>& v) {
      const size_t x = static_cast<size_t>(std::get<0>(v));
      // Each position writes its own element, so the threads need no lock; parfor must have
      // finished with its workers before the vectors are read.
      who[x] = std::this_thread::get_id();
      ++calls[x];
    }, first, last);
    for (int i = 0; i < c.n; ++i) EXPECT_EQ(calls[static_cast<size_t>(i)], 1);
    for (int i = 0; i < c.n; ++i)
      for (int j = 0; j < c.n; ++j)
        EXPECT_EQ(who[static_cast<size_t>(i)] == who[static_cast<size_t>(j)],
                  c.blockOf[static_cast<size_t>(i)] == c.blockOf[static_cast<size_t>(j)])
          << "count " << c.count << " positions " << i << "," << j;
    EXPECT_EQ(who[0], std::this_thread::get_id());
  }
}

TEST(ParFor, WorkerExceptionReachesCaller)
{
  PELVAR::voxelIterator first(8, 1, 1, 0);
  // Blocks are 0-1, 2-3, 4-5 and 6-7. Position 6 is counted before it throws and 7 is not reached,
  // which leaves 8 - 1 = 7. The counter is atomic because workers may raise it at the same time.
  std::atomic<int> done{0};
  EXPECT_THROW(Utilities::parfor(4, [&](const std::tuple<long, long, long>& v) {
    ++done;
    if (std::get<0>(v) == 6) throw std::runtime_error("bad voxel");
  }, first, first + 8), std::runtime_error);
  // Every other block finishes; the failing block stops at the failing position.
  EXPECT_EQ(done.load(), 7);
}

TEST(NoOfThreads, ZeroMeansOne)
{
  // A negative count turned into unsigned would be huge, so it is raised to 1 just as zero is.
  EXPECT_EQ(Utilities::NoOfThreads(0)._n, 1u);
  EXPECT_EQ(Utilities::NoOfThreads(-3)._n, 1u);
  EXPECT_EQ(Utilities::NoOfThreads(5)._n, 5u);
}
