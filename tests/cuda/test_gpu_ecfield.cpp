// EC fields in Hz on the device: the polynomial of each model on the centred mm grid,
// the mixing with the previous scan's field by acquisition time point, and the
// agreement with the scan's own host field.
#include <gtest/gtest.h>

#include <armadillo>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ECScanClasses.h"
#include "cuda/CudaVolume.h"
#include "cuda/DravelInternalGpuUtils.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "cudavolume_test_util.h"
#include "gpu_scan_test_util.h"
#include "hipcpu_test_fixture.h"

using namespace DRAVEL;
using namespace gpu_scan_test;

namespace {

using GpuECField = test_util::StandInTest;

std::vector<float> gpu_field(const ECScan& s)
{
  CudaVolume f;
  DravelInternalGpuUtils::get_ec_field(s, f);
  return voxels(f.GetVolume());
}

// Voxel (i, j, k) of an xs x ys grid.
size_t at(int64_t i, int64_t j, int64_t k, int64_t xs, int64_t ys) { return size_t((k * ys + j) * xs + i); }

TEST_F(GpuECField, PolynomialsOnTheCentredGrid)
{
  struct Case {
    const char* name;
    ECModelType model;
    std::vector<double> ep;
    int64_t xs;
    float vx;
    std::vector<float> along_x;  // expected field along x at j = k = 0 (grid 1 x 1 in y, z)
  };
  const float c = 7.25f, a = 0.5f;
  const std::vector<Case> cases = {
      {"no EC gives exact zeros", ECModelType::NoEC, {}, 4, 2.0f, {0, 0, 0, 0}},
      {"a constant only", ECModelType::Linear, {0, 0, 0, c}, 4, 2.0f, {c, c, c, c}},
      {"x on 4 voxels of 2 mm: -3, -1, 1, 3 mm", ECModelType::Linear, {a, 0, 0, 0}, 4, 2.0f,
       {-3 * a, -1 * a, 1 * a, 3 * a}},
      {"odd axis: x = 0 at the middle", ECModelType::Quadratic, {1, 0, 0, 1}, 5, 1.5f,
       {-3 + 9, -1.5f + 2.25f, 0, 1.5f + 2.25f, 3 + 9}},
      {"cubic x^3 term", ECModelType::Cubic, {0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 3, 1.0f, {-2, 0, 2}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const PELVAR::volume<float> ima = image(cs.xs, 1, 1, cs.vx, 1.0f, 1.0f);
    WeightedScan s = scan(ima, cs.model, MultiBandGroups(1, 1, 0));
    set_ec(s, cs.ep);
    const std::vector<float> f = gpu_field(s);
    ASSERT_EQ(f.size(), cs.along_x.size());
    for (size_t i = 0; i < f.size(); i++) EXPECT_EQ(f[i], cs.along_x[i]) << i;
  }
  // An even axis has no voxel at 0: the linear field is never 0 there.
  WeightedScan s = scan(image(6, 1, 1, 1.0f, 1.0f, 1.0f), ECModelType::Linear, MultiBandGroups(1, 1, 0));
  set_ec(s, {1, 0, 0, 0});
  for (float v : gpu_field(s)) EXPECT_NE(v, 0.0f);
}

// Every model, with its previous scan of another model and non-trivial weights on a
// grouping whose acquisition order (2, 0, 1) differs from the list order: the host
// field of the scan is the reference, on 1 and 8 pool threads alike.
TEST_F(GpuECField, MatchesTheScansOwnFieldWithWeightsByTimePoint)
{
  const PELVAR::volume<float> ima = image(7, 6, 6, 2.0f, 2.5f, 3.0f);
  MultiBandGroups mbg(6, 2, 0);  // three groups of two slices
  mbg.SetTemporalOrder({2, 0, 1});
  const std::vector<double> p20 = {0.3, -0.2, 0.15, 0.01, -0.02, 0.015, 0.004, -0.006, 0.008, 1e-4,
                                   -2e-4, 3e-4,  1e-4, -1e-4, 2e-4,  -3e-4, 1e-4,   2e-4,   -1e-4, 4.5};
  const ECModelType models[] = {ECModelType::Linear, ECModelType::Quadratic, ECModelType::Cubic};
  for (ECModelType pm : {ECModelType::NoEC, ECModelType::Linear, ECModelType::Cubic}) {
    WeightedScan prev = scan(ima, pm, mbg);
    set_ec(prev, {-0.1, 0.25, 0.05, 0.02, 0.01, -0.01, 0.003, 0.002, -0.004, 2e-4, 1e-4, -3e-4, -2.0});
    for (ECModelType m : models) {
      for (bool weighted : {false, true}) {
        SCOPED_TRACE(testing::Message() << "prev " << int(pm) << ", model " << int(m) << ", weighted " << weighted);
        WeightedScan s = scan(ima, m, mbg, &prev);
        set_ec(s, p20);
        if (weighted) {
          s.set_current(arma::colvec({0.9, 0.6, 1.0}));
          s.set_previous(arma::colvec({0.1, 0.0, 0.35}));
        }
        const std::vector<float> want = voxels(s.ECField());
        hipcpu::testing::SetPoolThreads(1);
        const std::vector<float> one = gpu_field(s);
        hipcpu::testing::SetPoolThreads(8);
        const std::vector<float> eight = gpu_field(s);
        EXPECT_EQ(one, eight);
        ASSERT_EQ(one.size(), want.size());
        const double tol = 2e-6 * max_abs(want);
        for (size_t v = 0; v < want.size(); v++) ASSERT_NEAR(one[v], want[v], tol) << v;
      }
    }
  }
}

TEST_F(GpuECField, WeightsOfAFirstScanAndOfANoECPreviousScan)
{
  const int64_t xs = 3, ys = 2, zs = 4;
  const PELVAR::volume<float> ima = image(xs, ys, zs, 2.0f, 2.0f, 2.0f);
  const MultiBandGroups mbg(4, 1, 0);
  const arma::colvec wc = {0.5, 1.0, 0.25, 2.0};
  WeightedScan own = scan(ima, ECModelType::Quadratic, mbg);
  set_ec(own, {0.3, -0.2, 0.1, 0.01, 0.02, -0.01, 0.003, 0.002, 0.001, 1.5});
  const std::vector<float> f0 = gpu_field(own);

  // First scan of a session: previous weights do nothing, the current ones scale.
  WeightedScan first = own;
  first.set_previous(arma::colvec({0.7, 0.7, 0.7, 0.7}));
  first.set_current(wc);
  // A NoEC scan before a quadratic one contributes a previous field of 0.
  WeightedScan noec = scan(ima, ECModelType::NoEC, mbg);
  WeightedScan after_noec = scan(ima, ECModelType::Quadratic, mbg, &noec);
  set_ec(after_noec, {0.3, -0.2, 0.1, 0.01, 0.02, -0.01, 0.003, 0.002, 0.001, 1.5});
  after_noec.set_previous(arma::colvec({0.7, 0.7, 0.7, 0.7}));
  after_noec.set_current(wc);
  for (const ECScan* s : {static_cast<const ECScan*>(&first), static_cast<const ECScan*>(&after_noec)}) {
    const std::vector<float> f = gpu_field(*s);
    for (int64_t k = 0; k < zs; k++)
      for (int64_t j = 0; j < ys; j++)
        for (int64_t i = 0; i < xs; i++) {
          const size_t v = at(i, j, k, xs, ys);
          EXPECT_EQ(f[v], static_cast<float>(wc(arma::uword(k))) * f0[v]) << i << "," << j << "," << k;
        }
  }
}

// The mixing pass is one launch and its synchronisation: trivial weights add none.
TEST_F(GpuECField, OnlyNonTrivialWeightsRunTheMixingPass)
{
  const PELVAR::volume<float> ima = image(4, 3, 2, 2.0f, 2.0f, 2.0f);
  const MultiBandGroups mbg(2, 1, 0);
  WeightedScan prev = scan(ima, ECModelType::NoEC, mbg);
  auto calls_of = [](const ECScan& s) {
    CudaVolume f;
    const unsigned long before = hipcpu::testing::RuntimeCalls();
    DravelInternalGpuUtils::get_ec_field(s, f);
    return hipcpu::testing::RuntimeCalls() - before;
  };
  WeightedScan plain = scan(ima, ECModelType::Linear, mbg);
  const unsigned long own = calls_of(plain);
  EXPECT_GT(own, 0u);
  struct Case {
    const char* name;
    bool with_prev;
    arma::colvec wc, wp;
    bool mixes;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"defaults with a previous scan", true, {1, 1}, {0, 0}, false},
      {"previous weights ignored without a previous scan", false, {1, 1}, {0.5, 0}, false},
      {"a previous weight not exactly 0", true, {1, 1}, {0, 1e-30}, true},
      {"a current weight not exactly 1", false, {1, 1 - 1e-15}, {0, 0}, true},
      {"a NaN current weight", false, {nan, 1}, {0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WeightedScan s = scan(ima, ECModelType::Linear, mbg, c.with_prev ? &prev : nullptr);
    s.set_current(c.wc);
    s.set_previous(c.wp);
    EXPECT_EQ(calls_of(s), c.mixes ? own + 2 : own);
  }
}

TEST_F(GpuECField, RefusesASliceGroupingOfAnotherSliceCount)
{
  const PELVAR::volume<float> ima = image(4, 3, 4, 2.0f, 2.0f, 2.0f);
  WeightedScan s = scan(ima, ECModelType::Linear, MultiBandGroups(3, 1, 0));
  // Trivial weights never read the grouping.
  EXPECT_EQ(gpu_field(s).size(), 48u);
  s.set_current(arma::colvec({1.0, 0.5, 1.0}));
  CudaVolume f;
  const unsigned long before = hipcpu::testing::RuntimeCalls();
  const cudavolume_test::Refusal r = cudavolume_test::refusal_of([&] { DravelInternalGpuUtils::get_ec_field(s, f); });
  EXPECT_EQ(r.first_line, "DRAVEL::DravelInternalGpuUtils::get_ec_field: slice grouping does not match the image");
  EXPECT_EQ(r.thrown, "DRAVEL::DravelInternalGpuUtils.cpp:::  static void DRAVEL::DravelInternalGpuUtils::get_ec_field("
                      "const DRAVEL::ECScan &, DRAVEL::CudaVolume &):  Exception thrown");
  EXPECT_EQ(hipcpu::testing::RuntimeCalls(), before);
}

} // namespace
