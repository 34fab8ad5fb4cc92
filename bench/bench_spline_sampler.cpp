// The cubic spline sampler on the points a model-to-scan resampling of a 96x96x60
// prediction asks for: the voxel grid rotated by a few hundredths of a radian, shifted
// by a fraction of a voxel and displaced smoothly along y (the susceptibility field),
// row by row as the resampler hands them over; values alone and with the three
// partials, zero padding outside the grid (mirrored coefficients at the edges).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "pelvar/interpolation.h"
#include "pelvar/pelvar.h"
#include "bench_util.h"

namespace {

constexpr int64_t NX = 96, NY = 96, NZ = 60;

PELVAR::volume<float> make_prediction()
{
  PELVAR::volume<float> v(NX, NY, NZ);
  v.setdims(2.0f, 2.0f, 2.5f);
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> u(0.0f, 100.0f);
  float* p = v.nsfbegin();
  for (int64_t i = 0; i < v.nvoxels(); i++) p[i] = u(gen);
  v.setinterpolationmethod(PELVAR::spline);
  v.setextrapolationmethod(PELVAR::zeropad);
  return v;
}

// The sampling positions in voxels, x fastest: a small rotation about the centre, a
// sub-voxel shift and up to 1.5 voxels of smooth displacement along y.
struct Points
{
  std::vector<float> x, y, z;
  Points() : x(NX * NY * NZ), y(x.size()), z(x.size())
  {
    const double rx = 0.02, ry = -0.015, rz = 0.03;
    const double c[3] = {(NX - 1) / 2.0, (NY - 1) / 2.0, (NZ - 1) / 2.0};
    const double cx = std::cos(rx), sx = std::sin(rx), cy = std::cos(ry), sy = std::sin(ry);
    const double cz = std::cos(rz), sz = std::sin(rz);
    // R = Rz Ry Rx
    const double R[3][3] = {{cz * cy, cz * sy * sx - sz * cx, cz * sy * cx + sz * sx},
                            {sz * cy, sz * sy * sx + cz * cx, sz * sy * cx - cz * sx},
                            {-sy, cy * sx, cy * cx}};
    const double t[3] = {0.35, -0.2, 0.12};
    int64_t o = 0;
    for (int64_t k = 0; k < NZ; k++)
      for (int64_t j = 0; j < NY; j++)
        for (int64_t i = 0; i < NX; i++, o++) {
          const double p[3] = {i - c[0], j - c[1], k - c[2]};
          double q[3];
          for (int a = 0; a < 3; a++) q[a] = R[a][0] * p[0] + R[a][1] * p[1] + R[a][2] * p[2] + c[a] + t[a];
          q[1] += 1.5 * std::sin(0.05 * i + 0.04 * j) * std::cos(0.06 * k);
          x[o] = static_cast<float>(q[0]);
          y[o] = static_cast<float>(q[1]);
          z[o] = static_cast<float>(q[2]);
        }
  }
};

void BM_SplineValues(benchmark::State& state)
{
  const PELVAR::volume<float> f = make_prediction();
  const Points P;
  const PELVAR::volume<float>::extrapparams ep;
  const PELVAR::SplineSampler<float> s(f, ep);
  std::vector<float> out(P.x.size());
  for (auto _ : state) {
    for (int64_t r = 0; r < NY * NZ; r++)
      s.values(P.x.data() + r * NX, P.y.data() + r * NX, P.z.data() + r * NX, NX, out.data() + r * NX);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}

void BM_SplineValues3(benchmark::State& state)
{
  const PELVAR::volume<float> f = make_prediction();
  const Points P;
  const PELVAR::volume<float>::extrapparams ep;
  const PELVAR::SplineSampler<float> s(f, ep);
  std::vector<float> out(P.x.size()), dx(out.size()), dy(out.size()), dz(out.size());
  for (auto _ : state) {
    for (int64_t r = 0; r < NY * NZ; r++) {
      const int64_t o = r * NX;
      s.values3(P.x.data() + o, P.y.data() + o, P.z.data() + o, NX, out.data() + o, dx.data() + o, dy.data() + o,
                dz.data() + o);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(dz.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}

// The prefilter of the whole volume, done once per changed volume.
void BM_SplineDeconvolution(benchmark::State& state)
{
  const PELVAR::volume<float> f = make_prediction();
  std::vector<float> c(f.fbegin(), f.fbegin() + f.nvoxels());
  for (auto _ : state) {
    std::copy(f.fbegin(), f.fbegin() + f.nvoxels(), c.begin());
    PELVAR::cubic_spline_deconvolution(c.data(), NX, NY, NZ, PELVAR::mirror);
    benchmark::DoNotOptimize(c.data());
  }
  state.SetItemsProcessed(state.iterations() * f.nvoxels());
}

} // namespace

BENCHMARK(BM_SplineValues)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplineValues3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplineDeconvolution)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
