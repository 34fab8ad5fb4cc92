// The device derivative images of a scan's prediction: the layout of movement and EC
// derivatives, the slice-weighted copies of slice-to-volume movement, the mixed method
// against plain differences and the CPU's derivatives, smoothing, refusals, and
// independence of the number of pool threads.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "cuda/CudaVolume.h"
#include "cuda/DerivativeCalculator.h"
#include "cuda/DravelGpuUtils.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "cudavolume_test_util.h"
#include "hipcpu_test_fixture.h"
#include "test_util.h"
#include "../update_test_util.h"

using namespace DRAVEL;
using namespace update_test_util;
using cudavolume_test::voxels;

namespace {

class DerivativeCalculatorTest : public test_util::StandInTest {};

const double kDeg = M_PI / 180.0;

// A scan of pred moved at a set of movement and linear-EC parameters, set as its own.
struct ScanCase {
  unsigned int order;  // movement order: 0 volumetric, else slice-to-volume
  int pe_axis;
  bool susc;
};

std::vector<double> params_for(unsigned int order)
{
  std::vector<double> p;
  const double base[6] = {0.4, -0.3, 0.2, 0.8 * kDeg, -0.5 * kDeg, 0.6 * kDeg};
  for (double b : base)
    for (unsigned int c = 0; c <= order; c++) p.push_back(c == 0 ? b : 0.1 * b);
  const double ec[3] = {0.02, 0.05, -0.03};
  p.insert(p.end(), ec, ec + 3);
  return p;
}

ECScan scan_for(const Vol& pred, const ScanCase& c, const Susc& susc)
{
  const std::vector<double> truth = params_for(c.order);
  ECScan s = scan_of(pred, make_scan(pred, ECModelType::Linear, c.order, c.pe_axis, 0.0, c.order ? 4 : 1), truth, susc);
  set_params(s, truth);
  return s;
}

// A prediction mask that keeps clear of the faces, as a brain mask does: where the
// inverse field has no bracket (at the faces along the phase-encode axis, and where
// the moved susceptibility field leaves the grid) the mixed inversion leaves 0, not a
// filled value, and the spline Jacobian next to it differs between the methods.
Vol interior_mask(const Vol& pred, int64_t margin = 5)
{
  Vol m = ones_like(pred);
  for (int64_t k = 0; k < m.zsize(); k++)
    for (int64_t j = 0; j < m.ysize(); j++)
      for (int64_t i = 0; i < m.xsize(); i++)
        if (i < margin || j < margin || k < margin || i >= m.xsize() - margin || j >= m.ysize() - margin ||
            k >= m.zsize() - margin)
          m(i, j, k) = 0.0f;
  return m;
}

double l2_in_mask(const std::vector<float>& a, const std::vector<float>& b, const std::vector<float>& m, size_t off)
{
  double s = 0.0;
  for (size_t v = 0; v < m.size(); v++)
    if (m[v] != 0.0f) {
      const double d = static_cast<double>(a[off + v]) - (b.empty() ? 0.0 : static_cast<double>(b[off + v]));
      s += d * d;
    }
  return std::sqrt(s);
}

} // namespace

// Movement first, then EC for All; Movement alone gives the same movement volumes and
// EC alone the same EC volumes from volume 0. With movement order o every rigid-body
// parameter has o secondaries: its derivative weighted slice by slice, 0 outside the
// mask. Every volume is 0 outside the mask, and the scan ends as it started.
TEST_F(DerivativeCalculatorTest, LayoutOfMovementAndECDerivatives)
{
  const Vol pred = wave_prediction();
  const Vol pmask = ones_like(pred);
  const ScanCase cases[] = {{0, 1, false}, {1, 1, false}, {2, 0, true}};
  for (const ScanCase& c : cases) {
    const Susc susc = c.susc ? std::make_shared<const Vol>(smooth_field(pred, 10.0f)) : Susc();
    ECScan scan = scan_for(pred, c, susc);
    const std::vector<double> entry = get_params(scan);
    CudaVolume dpred(pred), dmask(pmask), dsusc;
    if (susc) dsusc = *susc;
    const DerivativeCalculator all(dpred, dmask, scan, dsusc, ParametersType::All, 0.0f, DerivType::Mixed);
    const DerivativeCalculator mov(dpred, dmask, scan, dsusc, ParametersType::Movement, 0.0f, DerivType::Mixed);
    const DerivativeCalculator ec(dpred, dmask, scan, dsusc, ParametersType::EC, 0.0f, DerivType::Mixed);
    EXPECT_EQ(get_params(scan), entry) << "order " << c.order << ": every perturbation put back";
    const unsigned int nm = scan.NDerivs(ParametersType::Movement), ne = scan.NDerivs(ParametersType::EC);
    ASSERT_EQ(nm, 6 * (c.order + 1));
    ASSERT_EQ(all.Derivatives().Size(3), nm + ne);
    ASSERT_EQ(mov.Derivatives().Size(3), nm);
    ASSERT_EQ(ec.Derivatives().Size(3), ne);
    const std::vector<float> a = voxels(all.Derivatives()), m = voxels(mov.Derivatives()),
                             e = voxels(ec.Derivatives()), mask = voxels(all.MaskInScanSpace());
    const size_t nv = mask.size();
    EXPECT_EQ(std::vector<float>(a.begin(), a.begin() + nm * nv), m) << "order " << c.order;
    EXPECT_EQ(std::vector<float>(a.begin() + nm * nv, a.end()), e) << "order " << c.order;
    size_t outside = 0;
    for (size_t i = 0; i < a.size(); i++)
      if (mask[i % nv] == 0.0f && a[i] != 0.0f) outside++;
    EXPECT_EQ(outside, 0u) << "order " << c.order;
    for (unsigned int ci = 0; ci < scan.NCompoundDerivs(ParametersType::Movement); ci++) {
      const DerivativeInstructions di = scan.GetCompoundDerivInstructions(ci, ParametersType::Movement);
      ASSERT_EQ(di.NSecondary(), c.order);
      const size_t p = di.GetPrimaryIndex();
      EXPECT_GT(l2_in_mask(a, {}, mask, p * nv), 0.0) << "primary " << p;
      for (unsigned int j = 0; j < di.NSecondary(); j++) {
        const std::vector<float> w = di.GetSliceModulator(j).GetMod();
        const size_t s = di.GetSecondaryIndex(j);
        size_t wrong = 0;
        for (size_t v = 0; v < nv; v++) {
          const size_t k = v / static_cast<size_t>(pred.xsize() * pred.ysize());
          const float want = mask[v] != 0.0f ? w[k] * a[p * nv + v] : 0.0f;
          if (a[s * nv + v] != want) wrong++;
        }
        EXPECT_EQ(wrong, 0u) << "order " << c.order << ", secondary " << s << " of " << p;
      }
    }
  }
}

// The mixed derivatives (through the inverted field) against plain differences of the
// model-to-scan resampling and, without a susceptibility field (where the CPU's
// gradient-based images drop no term), against the CPU's derivatives: L2 within the
// mask.
TEST_F(DerivativeCalculatorTest, MixedAgreesWithDirectAndCpuDerivatives)
{
  const Vol pred = wave_prediction();
  const Vol pmask = interior_mask(pred);
  const ScanCase cases[] = {{0, 1, false}, {0, 0, false}, {0, 0, true}, {0, 1, true}, {1, 1, false}};
  for (const ScanCase& c : cases) {
    const Susc susc = c.susc ? std::make_shared<const Vol>(smooth_field(pred, 10.0f)) : Susc();
    ECScan scan = scan_for(pred, c, susc);
    CudaVolume dpred(pred), dmask(pmask), dsusc;
    if (susc) dsusc = *susc;
    const DerivativeCalculator mixed(dpred, dmask, scan, dsusc, ParametersType::All, 0.0f, DerivType::Mixed);
    const DerivativeCalculator old(dpred, dmask, scan, dsusc, ParametersType::All, 0.0f, DerivType::Old);
    const std::vector<float> mx = voxels(mixed.Derivatives()), od = voxels(old.Derivatives());
    const std::vector<float> cpu = voxels(DravelUtils::get_partial_derivatives_in_scan_space(pred, scan, susc,
                                                                                               ParametersType::All));
    const std::vector<float> mask = voxels(mixed.MaskInScanSpace());
    ASSERT_EQ(mx.size(), cpu.size());
    const size_t nv = mask.size();
    const std::string name = "order " + std::to_string(c.order) + ", pe " + std::to_string(c.pe_axis) +
                             (c.susc ? ", field" : "");
    // A secondary (a higher cosine term of slice-to-volume movement) by plain
    // differences moves each slice by its weight times a rotation step of 1e-5: too
    // little for float resolution, so it is compared with the CPU's weighted copies only.
    std::vector<bool> secondary(scan.NDerivs(ParametersType::All), false);
    for (unsigned int ci = 0; ci < scan.NCompoundDerivs(ParametersType::Movement); ci++) {
      const DerivativeInstructions di = scan.GetCompoundDerivInstructions(ci, ParametersType::Movement);
      for (unsigned int j = 0; j < di.NSecondary(); j++) secondary[di.GetSecondaryIndex(j)] = true;
    }
    for (size_t i = 0; i < scan.NDerivs(ParametersType::All); i++) {
      const double norm = l2_in_mask(od, {}, mask, i * nv);
      ASSERT_GT(norm, 0.0) << i;
      if (!secondary[i]) {
        EXPECT_LE(l2_in_mask(mx, od, mask, i * nv), 0.02 * norm) << name << ", derivative " << i << " vs direct";
      }
      if (!c.susc) {
        EXPECT_LE(l2_in_mask(mx, cpu, mask, i * nv), 0.02 * l2_in_mask(cpu, {}, mask, i * nv))
          << name << ", derivative " << i << " vs CPU";
      }
    }
  }
}

// fwhm exactly 0 leaves the derivatives as formed; any other value smooths each
// within the mask.
TEST_F(DerivativeCalculatorTest, SmoothingWithinTheMask)
{
  const Vol pred = wave_prediction();
  const Vol pmask = ones_like(pred);
  ECScan scan = scan_for(pred, {0, 1, false}, Susc());
  CudaVolume dpred(pred), dmask(pmask), nosusc;
  const DerivativeCalculator raw(dpred, dmask, scan, nosusc, ParametersType::All, 0.0f, DerivType::Mixed);
  const DerivativeCalculator smoothed(dpred, dmask, scan, nosusc, ParametersType::All, 4.0f, DerivType::Mixed);
  CudaVolume4D expected(raw.Derivatives());
  expected.Smooth(4.0f, raw.MaskInScanSpace());
  EXPECT_EQ(voxels(smoothed.Derivatives()), voxels(expected));
  EXPECT_NE(voxels(smoothed.Derivatives()), voxels(raw.Derivatives()));
}

TEST_F(DerivativeCalculatorTest, RefusalsNameTheProblem)
{
  const Vol pred = wave_prediction();
  const Vol pmask = ones_like(pred);
  const Vol small = wave_prediction(NX - 2, NY, NZ);
  struct Case {
    const char* name;
    int pe_axis;
    bool small_pred;
    bool small_susc;
    DerivType dt;
    std::string text;
  };
  const Case cases[] = {
    {"long-EC type in the first constructor", 1, false, false, DerivType::LongEC,
     "DRAVEL::DerivativeCalculator::DerivativeCalculator: Unknown derivative type"},
    {"phase encoding along z", 2, false, false, DerivType::Mixed,
     "DRAVEL::DerivativeCaclulator::invert_field_1: Invalid phase encode vector"},
    {"prediction of another size, mixed", 1, true, false, DerivType::Mixed,
     "DRAVEL::DerivativeCalculator::calculate_mixed_derivatives: pred-scan size mismatch"},
    {"field of another size, mixed", 1, false, true, DerivType::Mixed,
     "DRAVEL::DerivativeCalculator::calculate_mixed_derivatives: susc-scan size mismatch"},
    {"prediction of another size, direct", 1, true, false, DerivType::Old,
     "DRAVEL::DerivativeCalculator::calculate_direct_derivatives: pred-scan size mismatch"},
    {"field of another size, direct", 1, false, true, DerivType::Old,
     "DRAVEL::DerivativeCalculator::calculate_direct_derivatives: susc-scan size mismatch"},
  };
  for (const Case& c : cases) {
    ECScan scan = make_scan(pred, ECModelType::Linear, 0, c.pe_axis);
    set_params(scan, params_for(0));
    const std::vector<double> entry = get_params(scan);
    CudaVolume dpred(c.small_pred ? small : pred), dmask(c.small_pred ? ones_like(small) : pmask), dsusc;
    if (c.small_susc) dsusc = smooth_field(small, 5.0f);
    const cudavolume_test::Refusal r = cudavolume_test::refusal_of([&] {
      DerivativeCalculator dc(dpred, dmask, scan, dsusc, ParametersType::All, 0.0f, c.dt);
    });
    EXPECT_EQ(r.first_line, c.text) << c.name;
    EXPECT_EQ(r.thrown.rfind("DRAVEL::DerivativeCalculator.cpp:::  ", 0), 0u) << c.name << ": " << r.thrown;
    EXPECT_EQ(get_params(scan), entry) << c.name;
  }
}

TEST_F(DerivativeCalculatorTest, SameBitsOnOneAndEightPoolThreads)
{
  const Vol pred = wave_prediction();
  const Vol pmask = ones_like(pred);
  const Susc susc = std::make_shared<const Vol>(smooth_field(pred, 10.0f));
  ECScan scan = scan_for(pred, {1, 1, true}, susc);
  std::vector<float> d[2], p[2];
  const unsigned pools[2] = {1, 8};
  for (int t = 0; t < 2; t++) {
    hipcpu::testing::SetPoolThreads(pools[t]);
    CudaVolume dpred(pred), dmask(pmask), dsusc(*susc);
    const DerivativeCalculator dc(dpred, dmask, scan, dsusc, ParametersType::All, 3.0f, DerivType::Mixed);
    d[t] = voxels(dc.Derivatives());
    p[t] = voxels(dc.PredInScanSpace());
  }
  EXPECT_EQ(d[0], d[1]);
  EXPECT_EQ(p[0], p[1]);
}

// The facade's two derivative entries: one volume per parameter of the scan, the
// gradient method close to plain differences.
TEST_F(DerivativeCalculatorTest, FacadeEntriesGradientAndDirect)
{
  const Vol pred = wave_prediction();
  ECScan scan = scan_for(pred, {0, 1, false}, Susc());
  const Vol grad = DravelGpuUtils::DerivativesForModelToScanSpaceTransform(scan, pred, Susc());
  const Vol direct = DravelGpuUtils::DirectDerivativesForModelToScanSpaceTransform(scan, pred, Susc());
  ASSERT_EQ(grad.tsize(), static_cast<int64_t>(scan.NDerivs(ParametersType::All)));
  ASSERT_EQ(direct.tsize(), grad.tsize());
  // Away from the edges, where both resamplings see the image.
  std::vector<float> inner(static_cast<size_t>(pred.nvoxels()), 0.0f);
  for (int64_t k = 2; k < NZ - 2; k++)
    for (int64_t j = 3; j < NY - 3; j++)
      for (int64_t i = 3; i < NX - 3; i++) inner[static_cast<size_t>((k * NY + j) * NX + i)] = 1.0f;
  const std::vector<float> g = voxels(grad), dd = voxels(direct);
  for (size_t i = 0; i < static_cast<size_t>(grad.tsize()); i++) {
    const double norm = l2_in_mask(dd, {}, inner, i * inner.size());
    EXPECT_LE(l2_in_mask(g, dd, inner, i * inner.size()), 0.02 * norm) << "derivative " << i;
  }
}
