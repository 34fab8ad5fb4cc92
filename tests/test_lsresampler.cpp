// Least-squares resampling of a pair with opposite phase encoding: a phantom seen
// through opposite known distortions is rebuilt, every line equals an independent
// (numpy) solution of the same regularised problem, lines outside the valid mask are
// masked out, and the thread count does not change the result.
#include <cmath>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ECScanClasses.h"
#include "LSResampler.h"
#include "imageio_test_util.h"
#include "scan_test_util.h"
#include "../scan_geometry_fixture.h"

namespace {

using namespace scan_geometry;

constexpr double kLambda = 0.01;

// Along the phase-encode coordinate u (voxels) a bump on a floor, varying slowly
// across the line.
double Phantom(double u, double v, double k, double n)
{
  const double c = (n - 1.0) / 2.0;
  return (10.0 + 100.0 * std::exp(-(u - c) * (u - c) / 24.0)) * (1.0 + 0.02 * v + 0.03 * k);
}
// Susceptibility field (Hz) along u: up to 12 Hz (0.6 voxels of shift) inside the
// line, none at its ends, so no signal is pushed out of the line.
double Field(double u, double n) { return 12.0 * std::sin(M_PI * u / (n - 1.0)); }

struct Geometry
{
  bool pex;
  int64_t n() const { return pex ? NX : NY; }
};

// What a scan phase-encoded with sign sigma along the axis records: the undistorted
// line f pushed to p = q + s(q), s = sigma * field * readout (voxels), its intensity
// divided by the stretch 1 + s'(q) so the signal is kept.
Vol Observed(const Geometry& g, double sigma)
{
  const double n = static_cast<double>(g.n());
  return MakeVol([&](double i, double j, double k) {
    const double p = g.pex ? i : j, v = g.pex ? j : i;
    auto s = [&](double q) { return sigma * Field(q, n) * T_RO; };
    auto ds = [&](double q) { return sigma * (12.0 * M_PI / (n - 1.0)) * std::cos(M_PI * q / (n - 1.0)) * T_RO; };
    double q = p;
    for (int it = 0; it < 50; it++) q -= (q + s(q) - p) / (1.0 + ds(q));
    return Phantom(q, v, k, n) / (1.0 + ds(q));
  });
}

std::shared_ptr<const Vol> SuscAlong(const Geometry& g)
{
  const double n = static_cast<double>(g.n());
  return std::make_shared<const Vol>(MakeVol([&](double i, double j, double) { return Field(g.pex ? i : j, n); }));
}

DRAVEL::AcqPara AcqAlong(const Geometry& g, double sigma) { return g.pex ? Acq(sigma, 0, 0) : Acq(0, sigma, 0); }

class LSResamplerPhantom : public ::testing::TestWithParam<bool> {};

TEST_P(LSResamplerPhantom, RebuildsThePhantomFromOppositeDistortions)
{
  const Geometry g{GetParam()};
  const DRAVEL::ECScan s1 = BareScan(Observed(g, 1.0), AcqAlong(g, 1.0), 0);
  const DRAVEL::ECScan s2 = BareScan(Observed(g, -1.0), AcqAlong(g, -1.0), 0);
  const DRAVEL::LSResampler lsr(s1, s2, SuscAlong(g), kLambda);
  const Vol& r = lsr.GetResampledVolume();
  const Vol& m = lsr.GetMask();
  ASSERT_EQ(r.xsize(), NX);
  ASSERT_EQ(r.zsize(), NZ);
  EXPECT_EQ(r.ydim(), static_cast<float>(VY));
  double worst = 0.0, peak = 0.0;
  int64_t inside = 0;
  for (int64_t k = 0; k < NZ; k++)
    for (int64_t j = 0; j < NY; j++)
      for (int64_t i = 0; i < NX; i++) {
        if (m(i, j, k) == 0.0f) continue;
        inside++;
        const double want = g.pex ? Phantom(i, j, k, NX) : Phantom(j, i, k, NY);
        peak = std::max(peak, want);
        worst = std::max(worst, std::fabs(r(i, j, k) - want));
      }
  EXPECT_EQ(inside, NX * NY * NZ);
  EXPECT_LT(worst, 0.01 * peak);
  // Taking either scan as it stands is far off: the fit undoes a real distortion.
  double raw = 0.0;
  for (int64_t j = 0; j < NY; j++)
    for (int64_t i = 0; i < NX; i++)
      raw = std::max(raw, std::fabs(s1.GetIma()(i, j, 3) - (g.pex ? Phantom(i, j, 3, NX) : Phantom(j, i, 3, NY))));
  EXPECT_GT(raw, 0.05 * peak);
}

INSTANTIATE_TEST_SUITE_P(PhaseEncode, LSResamplerPhantom, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "AlongX" : "AlongY"; });

// A translation t (mm) across the lines and tz along z: lines next to the moved edges
// lose voxels, the others stay whole.
Move Across(bool pex, double t, double tz) { return pex ? Move{{0.0, t, tz, 0.0, 0.0, 0.0}} : Move{{t, 0.0, tz, 0.0, 0.0, 0.0}}; }

// A moved pair with EC fields of its own: displacements differ between the scans and
// the moved masks leave lines that cannot be rebuilt.
struct MovedPair
{
  Geometry g;
  DRAVEL::ECScan s1, s2;
  std::shared_ptr<const Vol> susc;
  explicit MovedPair(bool pex)
    : g{pex},
      s1(VolumeScan(Observed(g, 1.0), AcqAlong(g, 1.0), Across(pex, 2.7, 0.4), EC{{0.05, -0.03, 0.02, 3.0}})),
      s2(VolumeScan(Observed(g, -1.0), AcqAlong(g, -1.0), Across(pex, -1.1, 0.0), EC{{-0.02, 0.04, 0.0, -2.0}})),
      susc(SuscAlong(g))
  {}
};

class LSResamplerLines : public ::testing::TestWithParam<bool> {};

TEST_P(LSResamplerLines, EveryLineSolvesTheRegularisedLeastSquaresProblem)
{
  const MovedPair p(GetParam());
  const DRAVEL::LSResampler lsr(p.s1, p.s2, p.susc, kLambda);
  Vol m1, m2;
  const Vol y1 = p.s1.GetMotionCorrectedIma(m1), y2 = p.s2.GetMotionCorrectedIma(m2);
  const int comp = p.g.pex ? 0 : 1;
  const Vol d1(p.s1.FieldForScanToModelTransform(p.susc)[comp]);
  const Vol d2(p.s2.FieldForScanToModelTransform(p.susc)[comp]);
  auto line = [&](const Vol& v, int64_t j, int64_t k) { return p.g.pex ? v.ExtractRow(j, k) : v.ExtractColumn(j, k); };
  auto list = [](const NEWMAT::ColumnVector& c) {
    std::vector<double> l;
    for (int r = 1; r <= c.Nrows(); r++) l.push_back(c(r));
    return l;
  };
  const double vox = p.g.pex ? VX : VY;
  nlohmann::json spec = {{"sf1", 1.0 / vox}, {"sf2", 1.0 / vox}, {"lambda", kLambda}, {"lines", nlohmann::json::array()}};
  std::vector<std::pair<int64_t, int64_t>> at;
  const Vol& om = lsr.GetMask();
  const int64_t nj = p.g.pex ? NY : NX;
  for (int64_t k = 1; k < NZ; k += 4)
    for (int64_t j = 0; j < nj; j += 3) {
      if ((p.g.pex ? om(0, j, k) : om(j, 0, k)) == 0.0f) continue;
      spec["lines"].push_back({{"d1", list(line(d1, j, k))}, {"d2", list(line(d2, j, k))},
                               {"y1", list(line(y1, j, k))}, {"y2", list(line(y2, j, k))}});
      at.emplace_back(j, k);
    }
  ASSERT_GE(at.size(), 6u);
  test_util::ScratchDir dir("dravel_lsr_");
  std::ofstream(dir.file("lines.json")) << spec.dump();
  const nlohmann::json ref = nlohmann::json::parse(imageio_test_util::run(
    imageio_test_util::python() + " " + DRAVEL_SOURCE_DIR + "/tests/scripts/lsr_line_check.py " + dir.file("lines.json")));
  for (size_t l = 0; l < at.size(); l++) {
    const NEWMAT::ColumnVector got = line(lsr.GetResampledVolume(), at[l].first, at[l].second);
    double big = 0.0;
    for (double x : ref[l]) big = std::max(big, std::fabs(x));
    for (int r = 1; r <= got.Nrows(); r++)
      EXPECT_NEAR(got(r), ref[l][static_cast<size_t>(r - 1)].get<double>(), 1e-6 * big) << "line " << l << " voxel " << r;
  }
}

TEST_P(LSResamplerLines, LinesOutsideTheCommonMaskAreMaskedAndZero)
{
  const MovedPair p(GetParam());
  const DRAVEL::LSResampler lsr(p.s1, p.s2, p.susc, kLambda);
  Vol m1, m2;
  p.s1.GetMotionCorrectedIma(m1);
  p.s2.GetMotionCorrectedIma(m2);
  const Vol& om = lsr.GetMask();
  const Vol& r = lsr.GetResampledVolume();
  const int64_t n = p.g.n(), nj = p.g.pex ? NY : NX;
  int64_t masked = 0, kept = 0;
  for (int64_t k = 0; k < NZ; k++)
    for (int64_t j = 0; j < nj; j++) {
      bool whole = true;
      for (int64_t u = 0; u < n; u++) {
        const int64_t x = p.g.pex ? u : j, y = p.g.pex ? j : u;
        whole = whole && m1(x, y, k) * m2(x, y, k) != 0.0f;
      }
      (whole ? kept : masked)++;
      for (int64_t u = 0; u < n; u++) {
        const int64_t x = p.g.pex ? u : j, y = p.g.pex ? j : u;
        ASSERT_EQ(om(x, y, k), whole ? 1.0f : 0.0f) << x << " " << y << " " << k;
        if (!whole) ASSERT_EQ(r(x, y, k), 0.0f);
      }
    }
  EXPECT_GT(masked, 0);
  EXPECT_GT(kept, 0);
}

TEST_P(LSResamplerLines, ThreeThreadsGiveTheResultOfOne)
{
  const MovedPair p(GetParam());
  const DRAVEL::LSResampler one(p.s1, p.s2, p.susc, kLambda, Utilities::NoOfThreads(1));
  const DRAVEL::LSResampler three(p.s1, p.s2, p.susc, kLambda, Utilities::NoOfThreads(3));
  for (int64_t i = 0; i < one.GetResampledVolume().nvoxels(); i++) {
    ASSERT_EQ(one.GetResampledVolume().fbegin()[i], three.GetResampledVolume().fbegin()[i]) << i;
    ASSERT_EQ(one.GetMask().fbegin()[i], three.GetMask().fbegin()[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(PhaseEncode, LSResamplerLines, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "AlongX" : "AlongY"; });

TEST(LSResamplerPair, PairWithoutOppositePhaseEncodingIsRefusedThroughTheFacade)
{
  const Geometry g{false};
  const DRAVEL::ECScan s1 = BareScan(Observed(g, 1.0), AcqAlong(g, 1.0), 0);
  const DRAVEL::ECScan x1 = BareScan(Observed(g, 1.0), Acq(1, 0, 0), 0);
  for (const DRAVEL::ECScan* other : {&s1, &x1}) {
    test_util::CoutCapture cap;
    std::string what;
    try { DRAVEL::LSResampler lsr(s1, *other, SuscAlong(g), kLambda); }
    catch (const DRAVEL::DravelException& e) { what = e.what(); }
    std::string first;
    std::getline(cap.buf, first);
    EXPECT_EQ(first, "DRAVEL::LSResampler::LSResampler:: Mismatched pair");
    EXPECT_NE(what.find("DRAVEL::LSResampler::LSResampler(const DRAVEL::ECScan &"), std::string::npos) << what;
  }
}

} // namespace
