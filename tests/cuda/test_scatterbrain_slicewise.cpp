// Scatter-brain predictions of a series whose slice groups moved each on their own: a
// small tensor phantom (one fibre direction turning across the grid), every slice
// acquired where its group's movement put it and with its b-vector turned by that
// movement. The predictions must follow the noise-free signal of each scan, and the
// b-vectors the samples carry must be the slices' own or, with volume-wise rotation,
// one per scan.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DravelCommandLineOptions.h"
#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "cuda/DravelGpuUtils.h"
#include "cuda/DravelInternalGpuUtils.h"
#include "hipcpu_test_fixture.h"
#include "pelvar/imageio.h"
#include "scan_manager_test_util.h"
#include "test_util.h"

namespace {

using namespace DRAVEL;
using Vol = PELVAR::volume<float>;

constexpr int64_t NX = 16, NY = 16, NZ = 12, NDWI = 30;
constexpr unsigned int MB = 3, NGROUP = NZ / MB;

bool IsB0(int64_t t) { return t == 0 || t == 16; }

double S0(double x, double y, double z)
{
  const double px = (x - 7.5) / 6.0, py = (y - 7.5) / 6.0, pz = (z - 5.5) / 5.0;
  // A texture along z, so that a sample taken at the wrong z shows.
  return (200.0 + 600.0 * std::exp(-(px * px + py * py + pz * pz))) * (1.0 + 0.25 * std::sin(1.3 * z + 0.2 * x));
}

// The signal at b = 1000 along unit vector g: one fibre whose direction turns with x
// and y, so that the directional part differs from voxel to voxel.
double Signal(double x, double y, double z, const NEWMAT::ColumnVector& g)
{
  const double phi = 0.2 * x + 0.12 * y, theta = 1.2 + 0.05 * z;
  const double f[3] = {std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta), std::cos(theta)};
  const double c = f[0] * g(1) + f[1] * g(2) + f[2] * g(3);
  const double l_par = 1.6e-3, l_perp = 0.35e-3;
  const double gdg = l_perp * (g(1) * g(1) + g(2) * g(2) + g(3) * g(3)) + (l_par - l_perp) * c * c;
  return S0(x, y, z) * std::exp(-1000.0 * gdg);
}

// Movement of group g of diffusion-weighted scan s: up to a millimetre and about 1.5
// degrees, different for each group.
NEWMAT::Matrix Trace(unsigned int s)
{
  NEWMAT::Matrix mt(static_cast<int>(NGROUP), 6);
  for (unsigned int g = 0; g < NGROUP; g++) {
    const double a = 0.9 * s + 1.3 * g;
    mt(static_cast<int>(g) + 1, 1) = 0.8 * std::sin(a);
    mt(static_cast<int>(g) + 1, 2) = 0.6 * std::cos(1.1 * a);
    mt(static_cast<int>(g) + 1, 3) = 0.3 * std::sin(0.7 * a + 0.4);
    mt(static_cast<int>(g) + 1, 4) = 0.025 * std::sin(0.5 * a + 1.0);
    mt(static_cast<int>(g) + 1, 5) = 0.02 * std::cos(0.8 * a);
    mt(static_cast<int>(g) + 1, 6) = 0.015 * std::sin(1.7 * a);
  }
  return mt;
}

void Move(ECScanManager& sm)
{
  for (unsigned int s = 0; s < sm.NScans(ScanType::DWI); s++) {
    ECScan& sc = sm.Scan(s, ScanType::DWI);
    sc.SetMovementModelOrder(NGROUP - 1);  // fits the group movements exactly
    sc.SetS2VMovement(Trace(s));
  }
}

sm_test_util::Series SeriesSpec()
{
  sm_test_util::Series s;
  s.nx = NX;
  s.ny = NY;
  s.nz = NZ;
  for (int64_t t = 0; t < NDWI + 2; t++) s.bvals.push_back(IsB0(t) ? 0.0 : 1000.0);
  s.voxel = [](int64_t x, int64_t y, int64_t z, int64_t) { return static_cast<float>(S0(x, y, z)); };
  s.mask = [](int64_t x, int64_t y, int64_t z) {
    const double px = (x - 7.5) / 6.0, py = (y - 7.5) / 6.0, pz = (z - 5.5) / 4.6;
    return px * px + py * py + pz * pz < 1.0 ? 1.0f : 0.0f;
  };
  return s;
}

class ScatterBrainSliceWise : public test_util::StandInTest
{
protected:
  static void SetUpTestSuite()
  {
    files = new sm_test_util::SeriesFiles(SeriesSpec());
    sm_test_util::Options o;
    o.mb = MB;
    std::unique_ptr<ECScanManager> sm0;
    {
      test_util::CoutCapture quiet;
      sm0 = sm_test_util::make_manager(*files, o);
    }
    Move(*sm0);
    // Each slice as acquired: the model signal at the slice's own turned b-vector, moved
    // into scan space by its group's movement.
    const Vol& grid = sm0->Scan(0, ScanType::Any).GetIma();
    Vol all(NX, NY, NZ, NDWI + 2);
    PELVAR::copybasicproperties(grid, all);
    for (unsigned int s = 0; s < sm0->NScans(ScanType::DWI); s++) {
      const ECScan& sc = sm0->Scan(s, ScanType::DWI);
      const int64_t t = sm0->GetDwi2GlobalIndexMapping(s);
      for (int64_t sl = 0; sl < NZ; sl++) {
        const NEWMAT::ColumnVector g = sc.GetDiffPara(static_cast<unsigned int>(sl), true).bVec();
        Vol model = grid;
        for (int64_t z = 0; z < NZ; z++)
          for (int64_t y = 0; y < NY; y++)
            for (int64_t x = 0; x < NX; x++) model(x, y, z) = static_cast<float>(Signal(x, y, z, g));
        const Vol ima = DravelUtils::TransformModelToScanSpace(model, sc, nullptr);
        for (int64_t y = 0; y < NY; y++)
          for (int64_t x = 0; x < NX; x++) all(x, y, sl, t) = ima(x, y, sl);
      }
    }
    for (int64_t t = 0; t < NDWI + 2; t++)
      if (IsB0(t))
        for (int64_t z = 0; z < NZ; z++)
          for (int64_t y = 0; y < NY; y++)
            for (int64_t x = 0; x < NX; x++) all(x, y, z, t) = static_cast<float>(S0(x, y, z));
    PELVAR::write_volume(all, files->file("moved.nii.gz"));
  }
  static void TearDownTestSuite()
  {
    delete files;
    files = nullptr;
  }
  void SetUp() override
  {
    test_util::StandInTest::SetUp();
    sm_test_util::Options o;
    o.mb = MB;
    o.ima = files->file("moved.nii.gz");
    test_util::CoutCapture quiet;
    sm = sm_test_util::make_manager(*files, o);
    Move(*sm);
  }
  static sm_test_util::SeriesFiles* files;
  std::unique_ptr<ECScanManager> sm;
};

sm_test_util::SeriesFiles* ScatterBrainSliceWise::files = nullptr;

using test_util::Argv;

// Pearson correlation of prediction and noise-free truth, and of their directional
// parts (each voxel's mean over the scans taken out of both), in the mask.
TEST_F(ScatterBrainSliceWise, PredictionsFollowTheNoiseFreeSignal)
{
  std::string idx;
  for (int64_t t = 0; t < NDWI + 2; t++) idx += "1 ";
  files->write("index.txt", idx + "\n");
  Argv a({"dravel", "diffusion", "--imain=" + files->file("moved.nii.gz"), "--mask=" + files->mask(),
          "--acqp=" + files->acqp(), "--index=" + files->file("index.txt"), "--bvecs=" + files->bvecs(),
          "--bvals=" + files->bvals(), "--out=" + files->file("res"), "--mb=3"});
  std::unique_ptr<DravelCommandLineOptions> clo;
  {
    test_util::CoutCapture quiet;
    clo = std::make_unique<DravelCommandLineOptions>(a.argc(), a.argv());
  }
  const double f = sm->ScaleFactor();
  // Signal variance of the directional part, angular range, noise variance.
  const std::vector<double> hypar = {std::log(f * f * 900.0), std::log(1.2), std::log(f * f * 4.0)};
  Vol pred(NX, NY, NZ, NDWI + 2);
  pred = 0.0f;
  {
    test_util::CoutCapture quiet;
    DravelGpuUtils::MakeScatterBrainPredictions(*clo, *sm, hypar, pred, false);
  }
  Vol mask;
  PELVAR::read_volume(mask, files->mask());
  double sxy = 0.0, sxx = 0.0, syy = 0.0, full_xy = 0.0, full_xx = 0.0, full_yy = 0.0;
  double px_mean = 0.0, tx_mean = 0.0, err = 0.0;
  int64_t nvox = 0;
  for (int64_t z = 0; z < NZ; z++)
    for (int64_t y = 0; y < NY; y++)
      for (int64_t x = 0; x < NX; x++) {
        if (mask(x, y, z) == 0.0f) continue;
        std::vector<double> p, t;
        for (unsigned int s = 0; s < sm->NScans(ScanType::DWI); s++) {
          p.push_back(pred(x, y, z, sm->GetDwi2GlobalIndexMapping(s)));
          t.push_back(f * Signal(x, y, z, sm->Scan(s, ScanType::DWI).GetDiffPara(true).bVec()));
        }
        double pm = 0.0, tm = 0.0;
        for (size_t s = 0; s < p.size(); s++) {
          pm += p[s] / p.size();
          tm += t[s] / t.size();
        }
        for (size_t s = 0; s < p.size(); s++) {
          sxy += (p[s] - pm) * (t[s] - tm);
          sxx += (p[s] - pm) * (p[s] - pm);
          syy += (t[s] - tm) * (t[s] - tm);
          err += (p[s] - t[s]) * (p[s] - t[s]);
          full_xy += p[s] * t[s];
          full_xx += p[s] * p[s];
          full_yy += t[s] * t[s];
          px_mean += p[s];
          tx_mean += t[s];
        }
        nvox++;
      }
  ASSERT_GT(nvox, 500);
  const double nn = static_cast<double>(nvox * NDWI);
  px_mean /= nn;
  tx_mean /= nn;
  const double full = (full_xy - nn * px_mean * tx_mean) /
                      std::sqrt((full_xx - nn * px_mean * px_mean) * (full_yy - nn * tx_mean * tx_mean));
  const double directional = sxy / std::sqrt(sxx * syy);
  EXPECT_GE(full, 0.95);
  EXPECT_GE(directional, 0.95);
  // The error against the directional spread: samples taken where the slices were not
  // (the movement along z left out) give 0.092 here, the placed ones 0.071.
  EXPECT_LE(std::sqrt(err / syy), 0.085);
}

// Without volume-wise rotation a slice carries the b-vector turned by its own group's
// movement; with it, every slice of a scan carries the scan's volume-wise one.
TEST_F(ScatterBrainSliceWise, SlicesCarryTheirGroupsOrTheScansBVector)
{
  const auto own = DravelInternalGpuUtils::scatter_brain_bvecs(*sm, false);
  const auto vw = DravelInternalGpuUtils::scatter_brain_bvecs(*sm, true);
  ASSERT_EQ(own.size(), static_cast<size_t>(NDWI));
  ASSERT_EQ(vw.size(), static_cast<size_t>(NDWI));
  double spread = 0.0;
  for (unsigned int s = 0; s < NDWI; s++) {
    const ECScan& sc = sm->Scan(s, ScanType::DWI);
    ASSERT_EQ(own[s].size(), static_cast<size_t>(NZ));
    ASSERT_EQ(vw[s].size(), static_cast<size_t>(NZ));
    const NEWMAT::ColumnVector scan_vec = sc.GetDiffPara(true).bVec();
    for (unsigned int sl = 0; sl < NZ; sl++) {
      const NEWMAT::ColumnVector slice_vec = sc.GetDiffPara(sl, true).bVec();
      for (int e = 1; e <= 3; e++) {
        EXPECT_EQ(vw[s][sl](e), scan_vec(e)) << s << " " << sl;
        EXPECT_EQ(own[s][sl](e), slice_vec(e)) << s << " " << sl;
        spread = std::max(spread, std::fabs(own[s][sl](e) - own[s][0](e)));
      }
    }
  }
  // The groups' rotations differ by a degree or more: so do their b-vectors.
  EXPECT_GT(spread, 0.01);
}

} // namespace
