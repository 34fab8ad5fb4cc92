// Spline-field products of the movement-by-susceptibility Hessian on a 96 x 96 x 60 grid
// of 2.5 mm voxels with 10 mm knots (4 voxels: 27 x 27 x 18 = 13 122 coefficients per
// field), on one thread: one J' diag(a b) J, one with the phase-encode derivative on both
// sides, the bending-energy Hessian, and the products of one first-order Hessian of two
// fields and one phase-encode axis (three blocks of three products each, regularised and
// joined into the 2 x 2 block matrix).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "bench_util.h"
#include "orvik/SparseBFMatrix.h"
#include "sondel/splinefield.h"

namespace {

const std::vector<unsigned int> kSize{96, 96, 60};

PELVAR::volume<float> image(float phase)
{
  PELVAR::volume<float> v(96, 96, 60);
  v.setdims(2.5f, 2.5f, 2.5f);
  for (int64_t k = 0; k < 60; k++)
    for (int64_t j = 0; j < 96; j++)
      for (int64_t i = 0; i < 96; i++) v(i, j, k) = 1.0f + 0.5f * std::sin(0.1f * i + phase) * std::cos(0.13f * j - 0.07f * k);
  return v;
}

PELVAR::volume<char> mask()
{
  PELVAR::volume<char> m(96, 96, 60);
  for (int64_t k = 0; k < 60; k++)
    for (int64_t j = 0; j < 96; j++)
      for (int64_t i = 0; i < 96; i++) {
        const double x = (i - 47.5) / 40.0, y = (j - 47.5) / 44.0, z = (k - 29.5) / 26.0;
        m(i, j, k) = x * x + y * y + z * z < 1.0 ? 1 : 0;
      }
  return m;
}

SONDEL::splinefield field() { return SONDEL::splinefield(kSize, {2.5, 2.5, 2.5}, {4, 4, 4}, 3, Utilities::NoOfThreads(1)); }

void BM_JtJ(benchmark::State& st)
{
  const SONDEL::splinefield f = field();
  const PELVAR::volume<float> a = image(0.0f), ones = image(100.0f) * 0.0f + 1.0f;
  const PELVAR::volume<char> m = mask();
  for (auto _ : st) benchmark::DoNotOptimize(f.JtJ(a, ones, m, ORVIK::BFMatrixDoublePrecision));
  st.counters["npf"] = f.NCoef();
}
BENCHMARK(BM_JtJ)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JtJ_PhaseEncodeDerivative(benchmark::State& st)
{
  const SONDEL::splinefield f = field();
  const PELVAR::volume<float> a = image(0.0f), ones = image(100.0f) * 0.0f + 1.0f;
  const PELVAR::volume<char> m = mask();
  for (auto _ : st) benchmark::DoNotOptimize(f.JtJ({0, 1, 0}, a, ones, m, ORVIK::BFMatrixDoublePrecision));
}
BENCHMARK(BM_JtJ_PhaseEncodeDerivative)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BendEnergyHess(benchmark::State& st)
{
  const SONDEL::splinefield f = field();
  for (auto _ : st) benchmark::DoNotOptimize(f.BendEnergyHess(ORVIK::BFMatrixDoublePrecision));
}
BENCHMARK(BM_BendEnergyHess)->Unit(benchmark::kMillisecond)->UseRealTime();

// The spline-field work of one Hessian of two first-order fields: per block (0,0), (1,0),
// (1,1) the three products, M + M' for the mixed one, the regularisation of the diagonal
// blocks and the join.
void BM_FirstOrderHessianProducts(benchmark::State& st)
{
  const SONDEL::splinefield f = field();
  const PELVAR::volume<float> dd = image(0.0f), ff = image(1.0f), fd = image(2.0f), ones = image(100.0f) * 0.0f + 1.0f;
  const PELVAR::volume<char> m = mask();
  const std::vector<unsigned int> pe{0, 1, 0}, nd{0, 0, 0};
  for (auto _ : st) {
    std::vector<std::shared_ptr<ORVIK::BFMatrix>> b(3);
    for (int k = 0; k < 3; k++) {
      b[k] = f.JtJ(dd, ones, m, ORVIK::BFMatrixDoublePrecision);
      b[k]->AddToMe(*f.JtJ(pe, ff, ones, m, ORVIK::BFMatrixDoublePrecision), 1.0);
      std::shared_ptr<ORVIK::BFMatrix> M = f.JtJ(pe, fd, nd, ones, m, ORVIK::BFMatrixDoublePrecision);
      M->AddToMe(*M->Transpose(), 1.0);
      b[k]->AddToMe(*M, 1.0);
    }
    const std::shared_ptr<ORVIK::BFMatrix> reg = f.BendEnergyHess(ORVIK::BFMatrixDoublePrecision);
    b[0]->AddToMe(*reg, 1e-3);
    b[2]->AddToMe(*reg, 1e-3);
    auto top = std::make_shared<ORVIK::SparseBFMatrix<double>>(dynamic_cast<const ORVIK::SparseBFMatrix<double>&>(*b[0]));
    top->HorConcat2MyRight(*b[1]->Transpose());
    auto bottom = std::make_shared<ORVIK::SparseBFMatrix<double>>(dynamic_cast<const ORVIK::SparseBFMatrix<double>&>(*b[1]));
    bottom->HorConcat2MyRight(*b[2]);
    top->VertConcatBelowMe(*bottom);
    st.counters["nz"] = top->NZ();
    benchmark::DoNotOptimize(top);
  }
}
BENCHMARK(BM_FirstOrderHessianProducts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char** argv) { return bench_util::run_single_threaded_blas(argc, argv); }
