// Device volumes of 96 x 96 x 60 float voxels (2 mm) on the CPU stand-in, with the
// kernels' blocks on 1 and 8 pool threads (the argument): the voxel-wise kernel
// SubtractMultiplyAndAddToMe (three volumes read, one written: 9 MB), masked
// smoothing with a FWHM of 10 mm (27 taps, three passes over the image and over the
// mask: 90 M multiply-adds), and an upload with a download. Wall-clock times: the
// work runs on the pool threads.
#include <armadillo>

#include <cmath>

#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "pelvar/volume.h"
#include "cuda/CudaVolume.h"
#include "cuda/hipcpu/hipcpu_testing.h"

namespace {

PELVAR::volume<float> image(float phase)
{
  PELVAR::volume<float> v(96, 96, 60);
  v.setdims(2.0f, 2.0f, 2.0f);
  float* p = v.nsfbegin();
  for (int64_t z = 0; z < 60; ++z)
    for (int64_t y = 0; y < 96; ++y)
      for (int64_t x = 0; x < 96; ++x) *p++ = 1000.0f + 300.0f * std::sin(0.1f * x + phase) * std::cos(0.13f * y - 0.07f * z);
  return v;
}

// A ball of ones in the middle of the grid.
PELVAR::volume<float> ball()
{
  PELVAR::volume<float> m(96, 96, 60);
  m.setdims(2.0f, 2.0f, 2.0f);
  for (int64_t z = 0; z < 60; ++z)
    for (int64_t y = 0; y < 96; ++y)
      for (int64_t x = 0; x < 96; ++x) {
        const double r2 = (x - 47.5) * (x - 47.5) + (y - 47.5) * (y - 47.5) + 2.0 * (z - 29.5) * (z - 29.5);
        m.value(x, y, z) = r2 < 40.0 * 40.0 ? 1.0f : 0.0f;
      }
  return m;
}

void BM_SubtractMultiplyAndAddToMe(benchmark::State& state)
{
  hipcpu::testing::SetPoolThreads(static_cast<unsigned>(state.range(0)));
  DRAVEL::CudaVolume out(image(0.0f)), pv(image(0.3f)), nv(image(0.7f));
  for (auto _ : state) {
    out.SubtractMultiplyAndAddToMe(pv, nv, 0.01f);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * 96 * 96 * 60 * 4);
  hipcpu::testing::Reset();
}
BENCHMARK(BM_SubtractMultiplyAndAddToMe)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MaskedSmooth(benchmark::State& state)
{
  hipcpu::testing::SetPoolThreads(static_cast<unsigned>(state.range(0)));
  const DRAVEL::CudaVolume start(image(0.0f)), mask(ball());
  DRAVEL::CudaVolume v(start);
  for (auto _ : state) {
    state.PauseTiming();
    v = start;
    state.ResumeTiming();
    v.Smooth(10.0f, mask);
    benchmark::ClobberMemory();
  }
  hipcpu::testing::Reset();
}
BENCHMARK(BM_MaskedSmooth)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadAndDownload(benchmark::State& state)
{
  hipcpu::testing::SetPoolThreads(static_cast<unsigned>(state.range(0)));
  const PELVAR::volume<float> h = image(0.0f);
  PELVAR::volume<float> back;
  DRAVEL::CudaVolume d;
  for (auto _ : state) {
    d = h;
    d.GetVolume(back);
    benchmark::DoNotOptimize(back.fbegin());
  }
  hipcpu::testing::Reset();
}
BENCHMARK(BM_UploadAndDownload)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
