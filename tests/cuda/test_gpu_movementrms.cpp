// Movement RMS on the device (the scan manager's two reports in dravel_gpu) and
// motion-corrected scans: hand values, the host displacement fields of the scans, and
// the host motion correction.
#include <gtest/gtest.h>

#include <armadillo>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "ECScanClasses.h"
#include "cuda/CudaVolume.h"
#include "cuda/DravelGpuUtils.h"
#include "cuda/DravelInternalGpuUtils.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "../common/scan_manager_test_util.h"
#include "cudavolume_test_util.h"
#include "gpu_scan_test_util.h"
#include "hipcpu_test_fixture.h"

using namespace DRAVEL;
using namespace gpu_scan_test;
using cudavolume_test::refusal_of;
using sm_test_util::SeriesFiles;

namespace {

using GpuMovementRMS = test_util::StandInTest;
using GpuMotionCorrectedScan = test_util::StandInTest;

// Making the mask 1 everywhere lets the mean run over the whole volume, so a uniform translation
// has an RMS equal to its own length and can be checked by hand.
sm_test_util::Series ones_mask_series(const std::vector<double>& bvals)
{
  sm_test_util::Series s = sm_test_util::series_of(bvals);
  s.mask = [](int64_t, int64_t, int64_t) { return 1.0f; };
  return s;
}

// What the host writer measures: the scan's own movement field, squared length
// averaged over the mask, and the same for the change from the previous scan.
arma::mat host_rms(const ECScanManager& sm, ScanType st, bool restricted)
{
  const unsigned int n = sm.NScans(st);
  // Zero filling matters for row 0: its second column is not assigned below, because the first
  // scan has no predecessor. With no scans of the type the result is a 0 by 2 matrix.
  arma::mat rms(n, 2, arma::fill::zeros);
  PELVAR::volume<float> prev;
  for (unsigned int s = 0; s < n; s++) {
    const ECScan& sc = sm.Scan(s, st);
    PELVAR::volume<float> d =
        restricted ? sc.RestrictedMovementDisplacementToModelSpace(nullptr) : sc.MovementDisplacementToModelSpace(nullptr);
    // The field is squared component by component, and sumvol then adds the components, giving the
    // squared length at a voxel before the mean over the mask and the root are taken.
    PELVAR::volume<float> sq = d;
    sq *= d;
    rms(s, 0) = std::sqrt(PELVAR::sumvol(sq).mean(sm.Mask()));
    if (s > 0) {
      // The difference is taken between the fields themselves, before squaring. Subtracting two
      // RMS values instead would give 0 for two scans moved equally far in opposite directions.
      PELVAR::volume<float> dd = d - prev;
      dd *= dd;
      rms(s, 1) = std::sqrt(PELVAR::sumvol(dd).mean(sm.Mask()));
    }
    // The unsquared field has to be kept here, which is why the squaring above works on the copy
    // sq and not on d.
    prev = d;
  }
  return rms;
}

TEST_F(GpuMovementRMS, TranslationsGiveTheirLengthRestrictedByPhaseEncoding)
{
  // Acquisition rows: 1 phase encoding along y, 3 along x.
  struct Case {
    const char* name;
    unsigned int acq_row;
    std::vector<double> mov;
    bool restricted;
    double want;
  };
  // The expected value is the length of the translation, for example sqrt(1 + 4 + 4) = 3 for the
  // oblique one. In the restricted cases the component along the phase encoding is left out first,
  // so 1.5 mm along that axis becomes 0 and 1.5 mm across it stays 1.5.
  const std::vector<Case> cases = {
      {"x translation", 1, {1.5, 0, 0}, false, 1.5},
      {"oblique translation", 1, {1.0, 2.0, -2.0}, false, 3.0},
      {"restricted, PE along x, x translation", 3, {1.5, 0, 0}, true, 0.0},
      {"restricted, PE along y, x translation", 1, {1.5, 0, 0}, true, 1.5},
      {"restricted, PE along y, y translation", 1, {0, 1.5, 0}, true, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sm_test_util::Series s = ones_mask_series({0, 1000, 1000, 1000});
    s.index = {c.acq_row, c.acq_row, c.acq_row, c.acq_row};
    SeriesFiles f(s);
    auto sm = sm_test_util::make_manager(f);
    // Scans 1 and 2 get the same movement while 0 and 3 stay at zero, so the change column should
    // read 0, want, 0, want.
    set_movement(sm->Scan(1), c.mov);
    set_movement(sm->Scan(2), c.mov);
    // The armed failure acts as a probe: if GetMovementRMS queried the device it would use the
    // failure up, and the hipGetDevice call after it would not return hipErrorNoDevice. That call
    // also clears the failure before the next case.
    hipcpu::testing::FailNextGetDevice(hipErrorNoDevice);
    const arma::mat rms = DravelGpuUtils::GetMovementRMS(*sm, ScanType::Any, c.restricted);
    int dev = -1;
    EXPECT_EQ(hipGetDevice(&dev), hipErrorNoDevice);
    ASSERT_EQ(rms.n_rows, 4u);
    ASSERT_EQ(rms.n_cols, 2u);
    EXPECT_EQ(rms(0, 0), 0.0);
    EXPECT_EQ(rms(0, 1), 0.0);
    EXPECT_NEAR(rms(1, 0), c.want, 1e-4);
    EXPECT_NEAR(rms(1, 1), c.want, 1e-4);
    EXPECT_NEAR(rms(2, 0), c.want, 1e-4);
    EXPECT_NEAR(rms(2, 1), 0.0, 1e-5);  // the same movement as the scan before
    // Scan 3 has not moved, so going back from c.mov to zero is a change of the same length.
    EXPECT_NEAR(rms(3, 1), c.want, 1e-4);
  }
}

TEST_F(GpuMovementRMS, NoScansOfTheTypeGiveAnEmptyMatrix)
{
  // An fMRI series has no diffusion-weighted scans.
  SeriesFiles f(ones_mask_series({0, 0}));
  auto sm = sm_test_util::make_fmri_manager(f);
  // Guards the premise of the test. The result must still have its two columns when there are no
  // rows.
  ASSERT_EQ(sm->NScans(ScanType::DWI), 0u);
  const arma::mat none = DravelGpuUtils::GetMovementRMS(*sm, ScanType::DWI, false);
  EXPECT_EQ(none.n_rows, 0u);
  EXPECT_EQ(none.n_cols, 2u);
}

// Rotations and translations, the default mask (one plane out), both variants: the
// host fields within 1e-4 mm, the same bits on 1 and 8 pool threads.
TEST_F(GpuMovementRMS, MatchesTheHostMovementFields)
{
  sm_test_util::Series s = sm_test_util::series_of({0, 1000, 1000, 1000, 1000, 1000});
  // Mixing acquisition rows makes the restricted variant drop different components in different
  // scans, so a phase encoding taken from the wrong scan would show.
  s.index = {1, 1, 3, 3, 2, 1};
  SeriesFiles f(s);
  auto sm = sm_test_util::make_manager(f);
  // Scan 0 is left unmoved as the reference. The movement grows with i, so consecutive scans
  // differ and the change column is not trivially zero.
  for (unsigned int i = 1; i < 6; i++)
    set_movement(sm->Scan(i), {0.3 * i, -0.2 * i, 0.1, 0.01 * i, -0.005 * i, 0.02});
  for (bool restricted : {false, true}) {
    SCOPED_TRACE(restricted ? "restricted" : "full");
    const arma::mat want = host_rms(*sm, ScanType::Any, restricted);
    hipcpu::testing::SetPoolThreads(1);
    const arma::mat one = DravelGpuUtils::GetMovementRMS(*sm, ScanType::Any, restricted);
    hipcpu::testing::SetPoolThreads(8);
    const arma::mat eight = DravelGpuUtils::GetMovementRMS(*sm, ScanType::Any, restricted);
    EXPECT_TRUE(arma::all(arma::vectorise(one == eight)));
    for (arma::uword r = 0; r < want.n_rows; r++)
      for (arma::uword c = 0; c < 2; c++) EXPECT_NEAR(one(r, c), want(r, c), 1e-4) << r << "," << c;
    // Keeps the comparison meaningful: the movement must be large against the 1e-4 tolerance. Scan
    // 3 is translated by (0.9, -0.6, 0.1), and with x dropped in the restricted pass about 0.61 mm
    // is left before the rotations add their part.
    EXPECT_GT(want(3, 0), 0.5);
  }
}

TEST_F(GpuMovementRMS, SliceToVolumeScansAreMeasuredByTheirVolumeMovement)
{
  SeriesFiles f(ones_mask_series({0, 1000}));
  auto sm = sm_test_util::make_manager(f);
  ECScan& s = sm->Scan(1);
  // Order 1 gives two coefficients for each of the six movement parameters, hence the 12 elements
  // below. The order is set before SetParams so that a vector of that length fits.
  s.SetMovementModelOrder(1);
  // Parameter p of order o at p * (order + 1) + o: x translation 1 mm, varying over slices.
  NEWMAT::ColumnVector p(12);
  p = 0.0;
  // NEWMAT counts from 1, so p(1) is the order 0 term of x translation and p(2) its order 1 term.
  // The expected RMS of 1.0 comes from p(1) alone; the 0.8 must not contribute.
  p(1) = 1.0;
  p(2) = 0.8;
  s.SetParams(p, ParametersType::Movement);
  ASSERT_TRUE(s.IsSliceToVol());
  const arma::mat rms = DravelGpuUtils::GetMovementRMS(*sm, ScanType::Any, false);
  EXPECT_NEAR(rms(1, 0), 1.0, 1e-4);
}

TEST_F(GpuMovementRMS, WritersReportTheDeviceMatrix)
{
  SeriesFiles f(ones_mask_series({0, 1000, 1000}));
  auto sm = sm_test_util::make_manager(f);
  set_movement(sm->Scan(1), {0, 2.0, 0});
  set_movement(sm->Scan(2), {1.0, 2.0, 0});
  const nlohmann::json jo = sm->WriteMovementRMS(f.file("rms.txt"), ScanType::Any, true);
  const arma::mat rms = DravelGpuUtils::GetMovementRMS(*sm, ScanType::Any, false);
  for (arma::uword r = 0; r < 3; r++) {
    // The JSON is indexed by list and then scan, the transpose of the matrix. Equality is exact
    // because both sides should come from the same device computation.
    EXPECT_EQ(jo["RMS"][0][r].get<double>(), rms(r, 0));
    EXPECT_EQ(jo["RMS"][1][r].get<double>(), rms(r, 1));
  }
  EXPECT_EQ(jo["Format"],
            "Root-mean(across voxels)-square voxel displacements in mm.\n"
            "The first list gives the displacements relative to the reference (first) volume.\n"
            "The second list gives the delta-displacements relative to the previous volume.");
  std::ifstream txt(f.file("rms.txt"));
  double a = -1, b = -1;
  // The file holds one pair per scan, so the second pair read overwrites that of scan 0 and leaves
  // scan 1: moved 2 mm, and changed by 2 mm from the unmoved scan 0.
  txt >> a >> b >> a >> b;
  EXPECT_NEAR(a, 2.0, 1e-4);
  EXPECT_NEAR(b, 2.0, 1e-4);
  // Phase encoding along y: the restricted report keeps only the x translation.
  const nlohmann::json rj = sm->WriteRestrictedMovementRMS(f.file("rrms.txt"), ScanType::Any, false);
  EXPECT_NEAR(rj["RMS"][0][1].get<double>(), 0.0, 1e-5);
  EXPECT_NEAR(rj["RMS"][0][2].get<double>(), 1.0, 1e-4);
  // rfind with position 0 can match only at the start of the string, so this tests the prefix.
  EXPECT_EQ(rj["Format"].get<std::string>().rfind("\"Restricted\" Root-mean(across voxels)-square", 0), 0u);
  EXPECT_FALSE(std::ifstream(f.file("rrms.txt")).good());

  auto fm = sm_test_util::make_fmri_manager(f);
  EXPECT_EQ(refusal_of([&] { fm->WriteRestrictedMovementRMS(f.file("x"), ScanType::fMRI, false); }).first_line,
            "DRAVEL::ECScanManager::WriteRestrictedMovementRMS: called for fMRI data");
}

const PolationPara kTrilinearPeriodic(PELVAR::trilinear, PELVAR::periodic, true, PELVAR::trilinear, 0.005);

TEST_F(GpuMotionCorrectedScan, MatchesTheHostMotionCorrection)
{
  const PELVAR::volume<float> ima = image(9, 8, 6, 2.0f, 2.0f, 2.5f, 3);
  for (const PolationPara& pp : {kTrilinearPeriodic, PolationPara()}) {
    WeightedScan s = scan(ima, ECModelType::NoEC, MultiBandGroups(6, 1, 0), nullptr, acq(0, 1, 0));
    s.SetPolation(pp);
    set_movement(s, {0.7, -0.4, 0.3, 0.03, -0.02, 0.04});
    PELVAR::volume<float> hmask;
    const std::vector<float> want = voxels(s.GetMotionCorrectedIma(hmask));
    PELVAR::volume<float> ovol, omask;
    hipcpu::testing::SetPoolThreads(1);
    DravelGpuUtils::GetMotionCorrectedScan(s, false, ovol, &omask);
    PELVAR::volume<float> ovol8, omask8;
    hipcpu::testing::SetPoolThreads(8);
    DravelGpuUtils::GetMotionCorrectedScan(s, false, ovol8, &omask8);
    EXPECT_EQ(voxels(ovol), voxels(ovol8));
    EXPECT_EQ(voxels(omask), voxels(omask8));
    const std::vector<float> got = voxels(ovol), gm = voxels(omask), wm = voxels(hmask);
    ASSERT_EQ(got.size(), want.size());
    // The tolerance scales with the largest host intensity, so it does not depend on the range of
    // the test image.
    const double tol = 1e-5 * max_abs(want);
    size_t equal_mask = 0;
    for (size_t v = 0; v < want.size(); v++) {
      equal_mask += gm[v] == wm[v];
      // Intensities are compared where both masks are exactly 1. Near the edge of the field of
      // view the two may differ slightly, which the count below limits: of 9 * 8 * 6 = 432 voxels
      // at least 427 must agree.
      if (gm[v] == 1.0f && wm[v] == 1.0f) {
        ASSERT_NEAR(got[v], want[v], tol) << v;
      }
    }
    EXPECT_GE(equal_mask, size_t(0.99 * double(want.size())));
    EXPECT_EQ(omask.getinterpolationmethod(), PELVAR::trilinear);
  }
}

TEST_F(GpuMotionCorrectedScan, ZeroMovementOriginalImageAndRefusals)
{
  const PELVAR::volume<float> ima = image(5, 4, 3, 2.0f, 2.0f, 2.0f, 5);
  WeightedScan s = scan(ima, ECModelType::NoEC, MultiBandGroups(3, 1, 0));
  s.SetPolation(kTrilinearPeriodic);
  PELVAR::volume<float> ovol, omask;
  // Neither entry initialises the device (no banner): an armed device query stays armed.
  hipcpu::testing::FailNextGetDevice(hipErrorNoDevice);
  DravelGpuUtils::GetMotionCorrectedScan(s, false, ovol, &omask);
  int dev = -1;
  EXPECT_EQ(hipGetDevice(&dev), hipErrorNoDevice);
  const std::vector<float> in = voxels(ima), out = voxels(ovol);
  for (size_t v = 0; v < in.size(); v++) EXPECT_NEAR(out[v], in[v], 1e-4) << v;
  // Just the interior voxels are checked, six of them in this 5 by 4 by 3 image; the mask on the
  // border is left open.
  for (int64_t k = 1; k < 2; k++)
    for (int64_t j = 1; j < 3; j++)
      for (int64_t i = 1; i < 4; i++) EXPECT_EQ(omask(i, j, k), 1.0f);
  // Without a mask pointer no mask is made; the image is the same.
  PELVAR::volume<float> nomask;
  DravelGpuUtils::GetMotionCorrectedScan(s, false, nomask, nullptr);
  EXPECT_EQ(voxels(nomask), out);

  // With slice 1 replaced, use_orig resamples the acquired data.
  PELVAR::volume<float> rep = ima, repmask = ima;
  rep = 7.0f;
  repmask = 1.0f;
  s.SetAsOutliers(rep, repmask, {1});
  PELVAR::volume<float> cur, orig;
  DravelGpuUtils::GetMotionCorrectedScan(s, false, cur, nullptr);
  DravelGpuUtils::GetMotionCorrectedScan(s, true, orig, nullptr);
  EXPECT_NEAR(cur(2, 2, 1), 7.0f, 1e-4);
  const std::vector<float> o = voxels(orig);
  for (size_t v = 0; v < in.size(); v++) EXPECT_NEAR(o[v], in[v], 1e-4) << v;

  CudaVolume wrong(image(5, 4, 2, 2.0f, 2.0f, 2.0f)), good, none;
  // This text is compared verbatim, so renaming the function or changing its parameter list means
  // updating it here.
  const std::string sig = "DRAVEL::DravelInternalGpuUtils.cpp:::  static void DRAVEL::DravelInternalGpuUtils::"
                          "get_motion_corrected_scan(const DRAVEL::ECScan &, bool, DRAVEL::CudaVolume &, "
                          "DRAVEL::CudaVolume &):  Exception thrown";
  const cudavolume_test::Refusal r1 =
      refusal_of([&] { DravelInternalGpuUtils::get_motion_corrected_scan(s, false, wrong, none); });
  EXPECT_EQ(r1.first_line, "DRAVEL::DravelInternalGpuUtils::get_motion_corrected_scan: scan<->oima mismatch");
  EXPECT_EQ(r1.thrown, sig);
  // The empty volume good must pass the image check for the mask mismatch to be the one reported,
  // so this also shows that an empty output is accepted.
  const cudavolume_test::Refusal r2 =
      refusal_of([&] { DravelInternalGpuUtils::get_motion_corrected_scan(s, false, good, wrong); });
  EXPECT_EQ(r2.first_line, "DRAVEL::DravelInternalGpuUtils::get_motion_corrected_scan: scan<->omask mismatch");
  EXPECT_EQ(r2.thrown, sig);
}

} // namespace
