// Reading and writing a 96 x 96 x 60 x 100 float series as .nii.gz: whole-series
// read, header check then read, volume-by-volume read, and write (also with the deflate on 1 and 8 threads).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pelvar/pelvar.h"

namespace {

const std::string& series_file()
{
  static const std::string name = [] {
    const std::string dir = std::filesystem::temp_directory_path().string() + "/dravel_bench_imageio";
    std::filesystem::create_directories(dir);
    const std::string f = dir + "/series.nii.gz";
    if (!std::filesystem::exists(f)) {
      PELVAR::volume<float> v(96, 96, 60, 100);
      v.setdims(2.0f, 2.0f, 2.0f);
      float* p = v.nsfbegin();
      for (int64_t t = 0; t < 100; ++t)
        for (int64_t z = 0; z < 60; ++z)
          for (int64_t y = 0; y < 96; ++y)
            for (int64_t x = 0; x < 96; ++x)
              *p++ = std::round(1000.0f + 300.0f * std::sin(0.1f * x + 0.05f * t) * std::cos(0.13f * y - 0.07f * z));
      PELVAR::write_volume(v, f);
    }
    return f;
  }();
  return name;
}

void BM_ReadSeries(benchmark::State& state)
{
  const std::string f = series_file();
  for (auto _ : state) {
    PELVAR::volume<float> v;
    PELVAR::read_volume4D(v, f);
    benchmark::DoNotOptimize(v.fbegin());
  }
}

// As the program reads its input: the header checked first (at start-up), then the
// voxels. The file is older than two seconds, so the check keeps what it inflates.
void BM_CheckThenReadSeries(benchmark::State& state)
{
  const std::string f = series_file();
  const auto then = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  int n = 0;
  for (auto _ : state) {
    // Another time each round: a file not seen before, as at a program's start.
    state.PauseTiming();
    std::filesystem::last_write_time(f, then + std::chrono::seconds(++n));
    state.ResumeTiming();
    PELVAR::volume<float> h, v;
    PELVAR::read_volume_hdr_only(h, f);
    PELVAR::read_volume4D(v, f);
    benchmark::DoNotOptimize(v.fbegin());
  }
}

void BM_ReadSeriesVolumeByVolume(benchmark::State& state)
{
  const std::string f = series_file();
  for (auto _ : state) {
    PELVAR::volume<float> v;
    for (int64_t t = 0; t < 100; ++t) {
      PELVAR::read_volumeROI(v, f, 0, 0, 0, t, -1, -1, -1, t);
      benchmark::DoNotOptimize(v.fbegin());
    }
  }
}

void BM_WriteSeries(benchmark::State& state)
{
  const std::string f = series_file();
  PELVAR::volume<float> v;
  PELVAR::read_volume4D(v, f);
  const std::string out = std::filesystem::path(f).parent_path().string() + "/copy.nii.gz";
  for (auto _ : state) PELVAR::write_volume(v, out);
}

// The write with the deflate by blocks on 1 and 8 threads.
void BM_WriteSeriesOnThreads(benchmark::State& state)
{
  const std::string f = series_file();
  PELVAR::volume<float> v;
  PELVAR::read_volume4D(v, f);
  const std::string out = std::filesystem::path(f).parent_path().string() + "/copy.nii.gz";
  PELVAR::set_write_threads(static_cast<unsigned int>(state.range(0)));
  for (auto _ : state) PELVAR::write_volume(v, out);
  PELVAR::set_write_threads(1);
}

} // namespace

BENCHMARK(BM_WriteSeriesOnThreads)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ReadSeries)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CheckThenReadSeries)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadSeriesVolumeByVolume)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WriteSeries)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
