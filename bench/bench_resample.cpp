// Resampling a 96x96x60 float volume through a small rigid affine: trilinear and
// cubic spline, with and without the three partial derivatives, on 1 and 8 threads;
// and spline resampling through the affine and a displacement field.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "plimo/warpfns.h"
#include "bench_util.h"

namespace {

PELVAR::volume<float> make_input(PELVAR::interpolation im)
{
  PELVAR::volume<float> v(96, 96, 60);
  v.setdims(2.0f, 2.0f, 2.5f);
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> u(0.0f, 100.0f);
  float* p = v.nsfbegin();
  for (int64_t i = 0; i < v.nvoxels(); i++) p[i] = u(gen);
  v.setinterpolationmethod(im);
  v.setextrapolationmethod(PELVAR::mirror);
  return v;
}

// Rotations of a few hundredths of a radian about the grid centre and a sub-voxel translation.
NEWMAT::Matrix small_rigid()
{
  const double rx = 0.02, ry = -0.015, rz = 0.03;
  NEWMAT::Matrix Rx(4, 4), Ry(4, 4), Rz(4, 4), T(4, 4), C(4, 4), iC(4, 4);
  for (NEWMAT::Matrix* m : {&Rx, &Ry, &Rz, &T, &C, &iC}) {
    *m = 0.0;
    for (int i = 1; i <= 4; i++) (*m)(i, i) = 1.0;
  }
  Rx(2, 2) = std::cos(rx); Rx(2, 3) = -std::sin(rx); Rx(3, 2) = std::sin(rx); Rx(3, 3) = std::cos(rx);
  Ry(1, 1) = std::cos(ry); Ry(1, 3) = std::sin(ry); Ry(3, 1) = -std::sin(ry); Ry(3, 3) = std::cos(ry);
  Rz(1, 1) = std::cos(rz); Rz(1, 2) = -std::sin(rz); Rz(2, 1) = std::sin(rz); Rz(2, 2) = std::cos(rz);
  T(1, 4) = 0.7; T(2, 4) = -0.4; T(3, 4) = 0.3;
  const double c[3] = {95.0, 95.0, 73.75};  // (size - 1) / 2 * voxel size
  for (int i = 0; i < 3; i++) { C(i + 1, 4) = c[i]; iC(i + 1, 4) = -c[i]; }
  return T * C * Rz * Ry * Rx * iC;
}

void BM_Resample(benchmark::State& state)
{
  const PELVAR::interpolation im = state.range(0) == 0 ? PELVAR::trilinear : PELVAR::spline;
  const bool derivs = state.range(1) != 0;
  const int nthr = static_cast<int>(state.range(2));
  const PELVAR::volume<float> f = make_input(im);
  const NEWMAT::Matrix A = small_rigid();
  PELVAR::volume<float> out(96, 96, 60), nofield;
  out.setdims(2.0f, 2.0f, 2.5f);
  PELVAR::volume<float> deriv;
  if (derivs) {
    deriv.reinitialize(96, 96, 60, 3);
    deriv.setdims(2.0f, 2.0f, 2.5f);
  }
  PELVAR::volume<char> mask(96, 96, 60);
  const std::vector<int> dd = derivs ? std::vector<int>{0, 1, 2} : std::vector<int>();
  for (auto _ : state) {
    PELVAR::raw_general_transform(f, A, nofield, std::vector<int>(), dd, out, deriv, mask, Utilities::NoOfThreads(nthr));
    benchmark::DoNotOptimize(out.fbegin());
  }
  state.SetItemsProcessed(state.iterations() * out.nvoxels());
  state.SetLabel(std::string(im == PELVAR::trilinear ? "trilinear" : "spline") + (derivs ? "+3partial" : "") +
                 " threads=" + std::to_string(nthr));
}

// The same input through the rigid affine and a smooth displacement field along y (in
// mm), spline, with and without the three partials: the model-to-scan resampling of a
// prediction.
void BM_ResampleThroughField(benchmark::State& state)
{
  const bool derivs = state.range(0) != 0;
  const PELVAR::volume<float> f = make_input(PELVAR::spline);
  const NEWMAT::Matrix A = small_rigid();
  PELVAR::volume<float> d(96, 96, 60, 3);
  d.setdims(2.0f, 2.0f, 2.5f);
  d = 0.0f;
  for (int64_t k = 0; k < 60; k++)
    for (int64_t j = 0; j < 96; j++)
      for (int64_t i = 0; i < 96; i++) d(i, j, k, 1) = 3.0f * std::sin(0.05f * i + 0.04f * j) * std::cos(0.06f * k);
  PELVAR::volume<float> out(96, 96, 60), deriv;
  out.setdims(2.0f, 2.0f, 2.5f);
  if (derivs) {
    deriv.reinitialize(96, 96, 60, 3);
    deriv.setdims(2.0f, 2.0f, 2.5f);
  }
  PELVAR::volume<char> mask(96, 96, 60);
  const std::vector<int> dd = derivs ? std::vector<int>{0, 1, 2} : std::vector<int>();
  const NEWMAT::Matrix I = NEWMAT::IdentityMatrix(4);
  for (auto _ : state) {
    PELVAR::raw_general_transform(f, I, d, {0, 1, 2}, dd, std::vector<unsigned int>(), nullptr, &A, out, deriv, &mask,
                                  Utilities::NoOfThreads(1), PELVAR::volume<float>::extrapparams(),
                                  PELVAR::volume<float>::extrapparams());
    benchmark::DoNotOptimize(out.fbegin());
  }
  state.SetItemsProcessed(state.iterations() * out.nvoxels());
  state.SetLabel(derivs ? "spline+3partial, field" : "spline, field");
}

} // namespace

BENCHMARK(BM_ResampleThroughField)->ArgNames({"derivs"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Resample)
  ->ArgNames({"spline", "derivs", "threads"})
  ->ArgsProduct({{0, 1}, {0, 1}, {1, 8}})
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime();

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
