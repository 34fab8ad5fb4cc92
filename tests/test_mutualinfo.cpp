// Mutual information from soft (partial-volume) and hard histograms: where single
// values land in the bins, how mask values weight voxels, the limiting cases (equal,
// constant, empty, NaN) and agreement with an independent numpy computation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DravelHelperClasses.h"
#include "common/test_util.h"

namespace DRAVEL {
// Reads the histograms an evaluation left behind.
struct MutualInfoHelperProbe
{
  static std::vector<double> Hist1(const MutualInfoHelper& m) { return {m._mhist1, m._mhist1 + m._nbins}; }
  static std::vector<double> Hist2(const MutualInfoHelper& m) { return {m._mhist2, m._mhist2 + m._nbins}; }
  static std::vector<double> Joint(const MutualInfoHelper& m)
  {
    return {m._jhist, m._jhist + static_cast<size_t>(m._nbins) * m._nbins};
  }
  static unsigned int FloorIndx(const MutualInfoHelper& m, float v, float min, float max, float* rem)
  {
    return m.val_to_floor_indx(v, min, max, m._nbins, rem);
  }
  static void FloorIndxRow(const MutualInfoHelper& m, const float* v, int64_t n, float min, float max,
                           unsigned int* bin, float* rem)
  {
    m.floor_indx_row(v, n, min, max, bin, rem);
  }
};
} // namespace DRAVEL

using DRAVEL::MutualInfoHelper;
using DRAVEL::MutualInfoHelperProbe;
using Vol = PELVAR::volume<float>;

namespace {

Vol Line(const std::vector<float>& v)
{
  Vol r(static_cast<int64_t>(v.size()), 1, 1);
  for (size_t i = 0; i < v.size(); i++) r(static_cast<int64_t>(i), 0, 0) = v[i];
  return r;
}

Vol Ones(int64_t n) { Vol r(n, 1, 1); r = 1.0f; return r; }

// -sum p ln p of counts.
double Entropy(const std::vector<double>& counts)
{
  double t = 0.0, h = 0.0;
  for (double c : counts) t += c;
  for (double c : counts) if (c > 0) h -= c / t * std::log(c / t);
  return h;
}

std::string Python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

std::string RunCommand(const std::string& cmd)
{
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + cmd);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) throw std::runtime_error("command failed: " + cmd);
  return out;
}

void WriteRaw(const std::string& f, const Vol& v)
{
  std::ofstream o(f.c_str(), std::ios::binary);
  o.write(reinterpret_cast<const char*>(v.fbegin()), static_cast<std::streamsize>(v.nvoxels() * sizeof(float)));
}

} // namespace

// Limits (0, 10), 10 bins: bin b has its centre at b + 0.5.
TEST(MutualInfoSoftBinning, SingleValueLandsInItsBins)
{
  struct Case { float value; std::map<unsigned int, double> bins; };
  const std::vector<Case> cases = {
    {5.5f, {{5, 1.0}}},              // on the centre of bin 5
    {5.0f, {{4, 0.5}, {5, 0.5}}},    // half-way between the centres of 4 and 5
    {2.75f, {{2, 0.75}, {3, 0.25}}}, // a quarter of the way from centre 2 to 3
    {0.4f, {{0, 1.0}}},              // below the first centre
    {-3.0f, {{0, 1.0}}},             // below the range
    {9.6f, {{9, 1.0}}},              // above the last centre
    {42.0f, {{9, 1.0}}},             // above the range
  };
  for (const Case& c : cases) {
    const MutualInfoHelper mih(10, 0.0f, 10.0f, 0.0f, 10.0f);
    // The second image holds 5.5 (bin 5 alone), so the joint row of bin 5 mirrors the first.
    mih.SoftMI(Line({c.value}), Line({5.5f}), Ones(1));
    const std::vector<double> h = MutualInfoHelperProbe::Hist1(mih);
    const std::vector<double> j = MutualInfoHelperProbe::Joint(mih);
    for (unsigned int b = 0; b < 10; b++) {
      const double want = c.bins.count(b) ? c.bins.at(b) : 0.0;
      EXPECT_DOUBLE_EQ(h[b], want) << "value " << c.value << " bin " << b;
      EXPECT_DOUBLE_EQ(j[5 * 10 + b], want) << "value " << c.value << " joint bin " << b;
    }
    EXPECT_DOUBLE_EQ(MutualInfoHelperProbe::Hist2(mih)[5], 1.0);
  }
}

// Limits (0, 10), 11 bins: the limits are the centres of bins 0 and 10.
TEST(MutualInfoHardBinning, SingleValueLandsInOneBin)
{
  const std::vector<std::pair<float, unsigned int>> cases = {
    {0.0f, 0}, {10.0f, 10}, {0.5f, 1}, {0.49f, 0}, {-1.0f, 0}, {11.0f, 10}, {4.6f, 5}};
  for (const auto& c : cases) {
    const MutualInfoHelper mih(11, 0.0f, 10.0f, 0.0f, 10.0f);
    mih.MI(Line({c.first}), Line({0.0f}), Ones(1));
    const std::vector<double> h = MutualInfoHelperProbe::Hist1(mih);
    for (unsigned int b = 0; b < 11; b++)
      EXPECT_EQ(h[b], b == c.second ? 1.0 : 0.0) << "value " << c.first << " bin " << b;
  }
}

// A voxel of mask value 0.5 counts as half a voxel of value 1; one of value 0 is
// ignored whatever it holds.
TEST(MutualInfoWeights, MaskValueScalesTheVoxel)
{
  const std::vector<float> a = {1.0f, 3.2f, 7.7f, 5.1f, 2.2f};
  const std::vector<float> b = {2.0f, 8.1f, 3.3f, 6.6f, 9.0f};
  const MutualInfoHelper mih(8, 0.0f, 10.0f, 0.0f, 10.0f);
  // Voxel 4 (0.5) once against voxels 0..3 (1) twice; voxel 5 (0) holds NaN.
  const double weighted = mih.SoftMI(Line({a[0], a[1], a[2], a[3], a[4], NAN}), Line({b[0], b[1], b[2], b[3], b[4], NAN}),
                                     Line({1, 1, 1, 1, 0.5f, 0}));
  std::vector<float> a2, b2;
  for (int r = 0; r < 2; r++) for (int i = 0; i < 4; i++) { a2.push_back(a[i]); b2.push_back(b[i]); }
  a2.push_back(a[4]);
  b2.push_back(b[4]);
  const double repeated = mih.SoftMI(Line(a2), Line(b2), Ones(9));
  EXPECT_NEAR(weighted, repeated, 1e-12);
  EXPECT_GT(weighted, 0.1);
  // The hard measure counts every non-zero mask value once.
  const double hard = mih.MI(Line({a[0], a[1], a[2], a[3], a[4], NAN}), Line({b[0], b[1], b[2], b[3], b[4], NAN}),
                             Line({1, 1, 1, 1, 0.5f, 0}));
  EXPECT_NEAR(hard, mih.MI(Line(a), Line(b), Ones(5)), 1e-12);
}

TEST(MutualInfoLimits, IdenticalImagesGiveTheEntropyUnderHardBinning)
{
  // Counts per bin (5 bins over 0..4): 3, 1, 2, 0, 4.
  const std::vector<float> v = {0, 0, 0, 1, 2, 2, 4, 4, 4, 4};
  const MutualInfoHelper mih(5, 0.0f, 4.0f, 0.0f, 4.0f);
  EXPECT_NEAR(mih.MI(Line(v), Line(v), Ones(10)), Entropy({3, 1, 2, 0, 4}), 1e-12);
  // Soft binning with every value on a bin centre (limits -0.5..4.5) gives the same.
  const MutualInfoHelper soft(5, -0.5f, 4.5f, -0.5f, 4.5f);
  EXPECT_NEAR(soft.SoftMI(Line(v), Line(v), Ones(10)), Entropy({3, 1, 2, 0, 4}), 1e-12);
}

TEST(MutualInfoLimits, ConstantImageGivesZero)
{
  const std::vector<float> v = {0.3f, 7.1f, 2.6f, 9.9f, 4.4f, 5.0f};
  const std::vector<float> c(6, 3.7f);
  const MutualInfoHelper mih(10, 0.0f, 10.0f, 0.0f, 10.0f);
  // The product of the two fractions is formed in single precision, so the soft
  // measure is zero only to float rounding.
  EXPECT_NEAR(mih.SoftMI(Line(c), Line(v), Ones(6)), 0.0, 1e-7);
  EXPECT_NEAR(mih.SoftMI(Line(v), Line(c), Ones(6)), 0.0, 1e-7);
  EXPECT_NEAR(mih.MI(Line(c), Line(v), Ones(6)), 0.0, 1e-12);
}

TEST(MutualInfoLimits, EmptyMaskOrNaNIntensityGivesNaN)
{
  const Vol a = Line({1.0f, 2.0f, 3.0f}), b = Line({3.0f, 1.0f, 2.0f});
  for (unsigned int nb : {1u, 10u}) {
    const MutualInfoHelper mih(nb, 0.0f, 4.0f, 0.0f, 4.0f);
    EXPECT_TRUE(std::isnan(mih.SoftMI(a, b, Line({0, 0, 0})))) << nb << " bins";
    EXPECT_TRUE(std::isnan(mih.MI(a, b, Line({0, 0, 0})))) << nb << " bins";
    for (int img = 0; img < 2; img++) {
      const Vol n = Line({1.0f, NAN, 3.0f});
      const Vol& i1 = img == 0 ? n : a;
      const Vol& i2 = img == 0 ? b : n;
      EXPECT_TRUE(std::isnan(mih.SoftMI(i1, i2, Ones(3)))) << nb << " bins, NaN in image " << img + 1;
      EXPECT_TRUE(std::isnan(mih.MI(i1, i2, Ones(3)))) << nb << " bins, NaN in image " << img + 1;
      // The NaN stays in bin 0 of its histogram.
      const std::vector<double> h = img == 0 ? MutualInfoHelperProbe::Hist1(mih) : MutualInfoHelperProbe::Hist2(mih);
      EXPECT_EQ(h.size(), nb);
    }
  }
}

// A first image binned once and reused over many calls must give exactly the value
// and histograms of binning it in each call: values on and between bin centres,
// beyond both limits, NaN, and weights of 0, between 0 and 1, and above 1.
TEST(MutualInfoSoftBinning, FirstImageBinnedOnceGivesTheSameValueAndHistograms)
{
  Vol a(5, 4, 3), b(5, 4, 3), m(5, 4, 3);
  for (int64_t i = 0; i < a.nvoxels(); i++) {
    a.nsfbegin()[i] = static_cast<float>((i * 37) % 23) * 0.55f - 1.5f;
    b.nsfbegin()[i] = static_cast<float>((i * 11) % 17) * 0.7f;
    m.nsfbegin()[i] = i % 7 == 0 ? 0.0f : (i % 5 == 0 ? 0.35f : (i % 11 == 0 ? 2.0f : 1.0f));
  }
  a.nsfbegin()[8] = NAN;  // under a non-zero weight: the value is NaN both ways
  for (unsigned int nb : {1u, 6u, 16u}) {
    const MutualInfoHelper mih(nb, 0.0f, 10.0f, 0.5f, 9.5f);
    const MutualInfoHelper::SoftBins bins = mih.SoftBinsOfFirst(a);
    for (bool nan_voxel : {false, true}) {
      Vol mm = m;
      if (!nan_voxel) mm.nsfbegin()[8] = 0.0f;
      const double direct = mih.SoftMI(a, b, mm);
      const std::vector<double> h1 = MutualInfoHelperProbe::Hist1(mih), h2 = MutualInfoHelperProbe::Hist2(mih),
                                jh = MutualInfoHelperProbe::Joint(mih);
      const double binned = mih.SoftMI(bins, b, mm);
      EXPECT_EQ(std::isnan(direct), nan_voxel) << nb;
      EXPECT_EQ(std::isnan(binned), nan_voxel) << nb;
      if (!nan_voxel) {
        EXPECT_EQ(binned, direct) << nb;
        EXPECT_EQ(MutualInfoHelperProbe::Hist1(mih), h1) << nb;
        EXPECT_EQ(MutualInfoHelperProbe::Hist2(mih), h2) << nb;
        EXPECT_EQ(MutualInfoHelperProbe::Joint(mih), jh) << nb;
      }
      // The second image and weights handed over plane by plane, each plane from a
      // buffer of its own that the next plane overwrites.
      std::vector<float> pb(20), pm(20);
      const double by_planes = mih.SoftMIByPlanes(bins, [&](int64_t k, const float** v2, const float** w) {
        std::copy(b.fbegin() + k * 20, b.fbegin() + (k + 1) * 20, pb.begin());
        std::copy(mm.fbegin() + k * 20, mm.fbegin() + (k + 1) * 20, pm.begin());
        *v2 = pb.data();
        *w = pm.data();
      });
      EXPECT_EQ(std::isnan(by_planes), nan_voxel) << nb;
      if (!nan_voxel) {
        EXPECT_EQ(by_planes, direct) << nb;
        EXPECT_EQ(MutualInfoHelperProbe::Joint(mih), jh) << nb;
      }
    }
  }
  // The other images must lie on the binned image's grid.
  const MutualInfoHelper mih(8, 0.0f, 10.0f, 0.0f, 10.0f);
  const MutualInfoHelper::SoftBins bins = mih.SoftBinsOfFirst(a);
  EXPECT_THROW(mih.SoftMI(bins, Vol(5, 4, 2), m), DRAVEL::DravelException);
  EXPECT_THROW(mih.SoftMI(bins, b, Vol(4, 4, 3)), DRAVEL::DravelException);
}

// The bins of a row of second-image values, made in lanes, are those of one value at a
// time to the bit (the fraction's NaN included): signed zeros, NaN, infinities, far
// values, values on, next to and between the bin centres, and the limits themselves, in
// rows of every length up to past two lane widths and from every start.
TEST(MutualInfoSoftBinning, RowOfBinsEqualsOneValueAtATime)
{
  struct Case { unsigned int nb; float min, max; };
  const std::vector<Case> cases = {{256, 0.0f, 1000.0f}, {7, -3.5f, 2.25f}, {2, 0.0f, 1.0f}, {1, 10.0f, 20.0f}};
  for (const Case& c : cases) {
    const MutualInfoHelper mih(c.nb, 0.0f, 1.0f, c.min, c.max);
    const float step = (c.max - c.min) / static_cast<float>(c.nb);
    std::vector<float> v = {-0.0f, 0.0f, NAN, -NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 1e-40f, c.min, c.max,
                            std::nextafter(c.max, 1e30f), std::nextafter(c.min, -1e30f)};
    for (unsigned int b = 0; b <= std::min(c.nb, 40u); b++) {
      const float centre = c.min + (static_cast<float>(b) + 0.5f) * step;
      v.insert(v.end(), {centre, std::nextafter(centre, 1e30f), std::nextafter(centre, -1e30f),
                         c.min + static_cast<float>(b) * step, centre + 0.3f * step});
    }
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> in(c.min - step, c.max + step);
    for (int i = 0; i < 50; i++) v.push_back(in(gen));
    std::shuffle(v.begin() + 13, v.end(), gen);
    for (int64_t start = 0; start < 9; start++)
      for (int64_t n = 0; start + n <= static_cast<int64_t>(v.size()) && n <= 19; n++) {
        std::vector<unsigned int> bin(static_cast<size_t>(n) + 1, 12345u);
        std::vector<float> rem(bin.size(), -7.0f);
        MutualInfoHelperProbe::FloorIndxRow(mih, v.data() + start, n, c.min, c.max, bin.data(), rem.data());
        for (int64_t i = 0; i < n; i++) {
          float r1;
          const unsigned int b1 = MutualInfoHelperProbe::FloorIndx(mih, v[static_cast<size_t>(start + i)], c.min, c.max, &r1);
          ASSERT_EQ(bin[static_cast<size_t>(i)], b1) << c.nb << " value " << v[static_cast<size_t>(start + i)];
          ASSERT_EQ(std::memcmp(&rem[static_cast<size_t>(i)], &r1, sizeof(float)), 0)
            << c.nb << " value " << v[static_cast<size_t>(start + i)] << ": " << rem[static_cast<size_t>(i)] << " vs " << r1;
        }
        // Nothing is written past the row.
        EXPECT_EQ(bin[static_cast<size_t>(n)], 12345u);
        EXPECT_EQ(rem[static_cast<size_t>(n)], -7.0f);
      }
    // One long row: every lane block and the tail.
    std::vector<unsigned int> bin(v.size());
    std::vector<float> rem(v.size());
    MutualInfoHelperProbe::FloorIndxRow(mih, v.data(), static_cast<int64_t>(v.size()), c.min, c.max, bin.data(), rem.data());
    for (size_t i = 0; i < v.size(); i++) {
      float r1;
      EXPECT_EQ(bin[i], MutualInfoHelperProbe::FloorIndx(mih, v[i], c.min, c.max, &r1)) << c.nb << " " << v[i];
      EXPECT_EQ(std::memcmp(&rem[i], &r1, sizeof(float)), 0) << c.nb << " " << v[i];
    }
  }
}

TEST(MutualInfoConstruction, RefusesUnusableBinsAndLimits)
{
  struct Case { unsigned int nb; float a, b, c, d; const char* what; };
  const std::vector<Case> cases = {
    {0, 0, 1, 0, 1, "nbins must be at least 1"},
    {4, 1, 1, 0, 1, "limits of the first image"},
    {4, 2, 1, 0, 1, "limits of the first image"},
    {4, NAN, 1, 0, 1, "limits of the first image"},
    {4, 0, INFINITY, 0, 1, "limits of the first image"},
    {4, 0, 1, 5, 5, "limits of the second image"},
    {4, 0, 1, 0, NAN, "limits of the second image"},
  };
  for (const Case& c : cases) {
    test_util::CoutCapture quiet;
    const std::string msg = test_util::message_of([&] { MutualInfoHelper m(c.nb, c.a, c.b, c.c, c.d); });
    EXPECT_NE(msg.find("MutualInfoHelper"), std::string::npos) << msg;
    const std::string inner = quiet.buf.str();
    EXPECT_NE(inner.find(c.what), std::string::npos) << inner;
  }
}

TEST(MutualInfoReference, BothMeasuresMatchNumpyOnRandomVolumes)
{
  test_util::ScratchDir dir("dravel_mi");
  std::mt19937 gen(5);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::uniform_real_distribution<float> ud(0.0f, 1.0f);
  for (unsigned int nb : {1u, 7u, 256u}) {
    Vol a(9, 7, 5), b(9, 7, 5), m(9, 7, 5);
    for (int64_t i = 0; i < a.nvoxels(); i++) {
      const float s = 100.0f + 30.0f * nd(gen);
      a.nsfbegin()[i] = s;
      b.nsfbegin()[i] = 0.5f * s * s / 100.0f + 10.0f * nd(gen);  // related, non-linearly
      const float u = ud(gen);
      m.nsfbegin()[i] = u < 0.2f ? 0.0f : (u < 0.6f ? 1.0f : u);
    }
    const float lim[4] = {a.robustmin(), a.robustmax(), b.robustmin(), b.robustmax()};
    const MutualInfoHelper mih(nb, lim[0], lim[1], lim[2], lim[3]);
    WriteRaw(dir.file("a.raw"), a);
    WriteRaw(dir.file("b.raw"), b);
    WriteRaw(dir.file("m.raw"), m);
    nlohmann::json c;
    c["nbins"] = nb;
    c["limits"] = {lim[0], lim[1], lim[2], lim[3]};
    c["ima1"] = dir.file("a.raw");
    c["ima2"] = dir.file("b.raw");
    c["mask"] = dir.file("m.raw");
    const std::string f = dir.write("case.json", c.dump());
    const nlohmann::json ref =
      nlohmann::json::parse(RunCommand(Python() + " " + DRAVEL_SOURCE_DIR + "/tests/scripts/mi_check.py '" + f + "'"));
    const double soft = mih.SoftMI(a, b, m), hard = mih.MI(a, b, m);
    const double rsoft = ref["soft"].get<double>(), rhard = ref["hard"].get<double>();
    if (nb == 1) {
      EXPECT_NEAR(soft, 0.0, 1e-12);
      EXPECT_NEAR(hard, 0.0, 1e-12);
      EXPECT_NEAR(rsoft, 0.0, 1e-12);
      continue;
    }
    EXPECT_GT(soft, 0.05) << nb;
    EXPECT_NEAR(soft, rsoft, 1e-12 * std::fabs(rsoft)) << nb << " bins";
    EXPECT_NEAR(hard, rhard, 1e-12 * std::fabs(rhard)) << nb << " bins";
  }
}
