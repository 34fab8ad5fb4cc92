// dravel_gpu's Jacobian-modulated writer of the corrected series and its shell means:
// the files and means against the per-scan host unwarping that dravel_cpu's writer
// and means are made of, the mask file and the masking, and the writer's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "DravelCommandLineOptions.h"
#include "ECScanClasses.h"
#include "PostDravelAlignShellsFunctions.h"
#include "scan_manager_test_util.h"
#include "test_util.h"
#include "gpu_unwarp_test_util.h"
#include "hipcpu_test_fixture.h"
#include "pelvar/pelvar.h"

using namespace DRAVEL;
using gpu_unwarp_test::Compare;
using gpu_unwarp_test::MaskedDiff;
using Vol = PELVAR::volume<float>;

namespace {

// The interpolation the writer installs for its duration.
const PolationPara kWriteSettings(PELVAR::spline, PELVAR::periodic, true, PELVAR::spline, 0.005);

// The volumes have 12 x 10 x 6 voxels with values from about 160 to 280, so no true voxel value is
// near the zero that masking writes. The 0.1 * t phase makes each volume differ, which exposes
// volumes written in the wrong order. The mask is one everywhere, so it excludes no voxel itself.
sm_test_util::Series SmoothSeries()
{
  sm_test_util::Series s = sm_test_util::series_of({0, 1000, 1000, 0});
  s.nx = 12;
  s.ny = 10;
  s.nz = 6;
  s.voxel = [](int64_t x, int64_t y, int64_t z, int64_t t) {
    return static_cast<float>(200.0 + 40.0 * std::sin(0.5 * x + 0.1 * t) * std::cos(0.4 * y) + 8.0 * z);
  };
  s.mask = [](int64_t, int64_t, int64_t) { return 1.0f; };
  return s;
}

// Gives each scan its own ten parameters, so that no two scans are resampled alike: the first is 0
// for scan 0 and 1.2 for scan 3, the last 3.0 and 6.0. They are stored in the manager, so this
// must run before either the host reference or the code under test reads the scans.
void MoveAndWarp(ECScanManager& sm)
{
  for (unsigned int i = 0; i < sm.NScans(ScanType::Any); i++) {
    NEWMAT::ColumnVector p(10);
    const double v[10] = {0.4 * i, -0.3, 0.2 * i, 0.01 * i, -0.01, 0.015, 0.3, -0.5, 0.2, 3.0 + i};
    // NEWMAT vectors count from 1, hence k + 1.
    for (int k = 0; k < 10; k++) p(k + 1) = v[k];
    sm.Scan(i).SetParams(p, ParametersType::All);
  }
}

// Volume t of a 4D volume.
Vol VolumeOf(const Vol& v4, int64_t t)
{
  // Only the size is taken over, which is enough for voxel-by-voxel comparison.
  Vol out(v4.xsize(), v4.ysize(), v4.zsize());
  for (int64_t k = 0; k < v4.zsize(); k++)
    for (int64_t j = 0; j < v4.ysize(); j++)
      for (int64_t i = 0; i < v4.xsize(); i++) out(i, j, k) = v4(i, j, k, t);
  return out;
}

} // namespace

class GpuJacWriter : public test_util::StandInTest {};

TEST_F(GpuJacWriter, SeriesAndMaskFilesMatchHostUnwarping)
{
  sm_test_util::SeriesFiles files(SmoothSeries());
  sm_test_util::Options o;
  o.field = files.write_field_map(4.0f);
  auto sm = sm_test_util::make_manager(files, o);
  ASSERT_TRUE(sm->HasSuscHzOffResField());
  MoveAndWarp(*sm);
  const unsigned int ns = sm->NScans(ScanType::Any);

  // The host reference under the writer's settings.
  const PolationPara old = sm->GetPolation();
  // The reference has to be interpolated as the writer does it, or the difference between two
  // interpolation methods would swamp the 1e-4 tolerance.
  sm->SetPolation(kWriteSettings);
  std::vector<Vol> ref, refmask;
  for (unsigned int s = 0; s < ns; s++) {
    // The copy supplies the geometry; its values are replaced by ones before the call. It is
    // stored as the reference mask only after GetUnwarpedScan has had it.
    Vol m = sm->Scan(0).GetIma();
    m = 1.0f;
    // The written file is compared with the scale factor divided out, unlike the shell mean
    // further down, which is compared undivided.
    ref.push_back(sm->GetUnwarpedScan(s, m) / static_cast<float>(sm->ScaleFactor()));
    refmask.push_back(m);
  }
  // Put back before the writer runs; otherwise the check after the write could not tell a restored
  // setting from one left installed.
  sm->SetPolation(old);

  const std::string fname = files.file("out.nii.gz"), mname = files.file("out_mask.nii.gz");
  // The false is the masking switch: this series keeps its values in partly invalid voxels and
  // serves as input to the masked comparison below.
  sm->WriteRegisteredImages(fname, mname, FinalResamplingType::Jac, 0.0, false, 1, ScanType::Any);
  EXPECT_EQ(sm->GetPolation().GetInterp(), old.GetInterp());
  Vol series, masks;
  PELVAR::read_volume4D(series, fname);
  PELVAR::read_volume4D(masks, mname);
  // The loops below index both files up to ns, so a wrong volume count must stop the test here.
  ASSERT_EQ(series.tsize(), static_cast<int64_t>(ns));
  ASSERT_EQ(masks.tsize(), static_cast<int64_t>(ns));
  int64_t partial = 0;
  for (unsigned int s = 0; s < ns; s++) {
    SCOPED_TRACE(s);
    const Vol got = VolumeOf(series, s), gmask = VolumeOf(masks, s);
    const MaskedDiff d = Compare(got, ref[s], gmask, refmask[s]);
    // Without any voxel inside, the difference check would pass with nothing compared.
    EXPECT_GT(d.inside, 0);
    EXPECT_LE(d.max_abs_diff, 1e-4 * d.max_ref);
    EXPECT_GE(d.mask_agreement, 0.99);
    for (int64_t v = 0; v < gmask.nvoxels(); v++) partial += gmask.fbegin()[v] == 0.0f;
  }
  EXPECT_GT(partial, 0);  // the movement pushes some voxels out, so masking matters below

  // Masked output: no mask file, and the series is zero wherever any volume was invalid.
  const std::string mfname = files.file("outm.nii.gz");
  sm->WriteRegisteredImages(mfname, "", FinalResamplingType::Jac, 0.0, true, 1, ScanType::Any);
  Vol masked;
  PELVAR::read_volume4D(masked, mfname);
  for (int64_t k = 0; k < masked.zsize(); k++)
    for (int64_t j = 0; j < masked.ysize(); j++)
      for (int64_t i = 0; i < masked.xsize(); i++) {
        // The product is the intersection over volumes: masks of 1, 1, 0, 1 give 0, and the voxel
        // must then be zero in all four volumes, not just the third. Equality is exact because
        // both files come from the same manager with unchanged parameters.
        float all = 1.0f;
        for (unsigned int s = 0; s < ns; s++) all *= masks(i, j, k, s);
        for (unsigned int s = 0; s < ns; s++) ASSERT_EQ(masked(i, j, k, s), series(i, j, k, s) * all);
      }
}

TEST_F(GpuJacWriter, PredictionsAreRefusedForAVolumeToVolumeSeries)
{
  sm_test_util::SeriesFiles files(SmoothSeries());
  auto sm = sm_test_util::make_manager(files);
  const std::string fname = files.file("out.nii.gz");
  // Has the size of the series, so a mismatch in dimensions cannot be the cause of the refusal.
  Vol pred(12, 10, 6, 4);
  pred.setdims(2.0f, 2.0f, 2.0f);
  test_util::CoutCapture cap;
  // The returned message is dropped, as the reason is looked for in the captured output.
  test_util::message_of([&] {
    sm->WriteRegisteredImages(fname, "", FinalResamplingType::Jac, 0.0, true, pred, 1, ScanType::Any);
  });
  const std::vector<std::string> lines = cap.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "DRAVEL::ECScanManager::write_jac_registered_images: Predictions have been supplied for a "
                      "volume-to-volume registration. Something is wrong.");
  // The refusal must come before any output file is created.
  EXPECT_FALSE(std::filesystem::exists(fname));
}

class GpuShellMean : public test_util::StandInTest {};

TEST_F(GpuShellMean, MeanAndMaskMatchHostUnwarping)
{
  sm_test_util::SeriesFiles files(SmoothSeries());
  auto sm = sm_test_util::make_manager(files);
  MoveAndWarp(*sm);
  // Scan 0 is left out and b-values are mixed, so the mean has to follow the index list and not
  // the shells.
  const std::vector<unsigned int> indx = {1, 2, 3};
  Vol refmean = sm->Scan(0).GetIma(), refmask = sm->Scan(0).GetIma();
  refmean = 0.0f;
  refmask = 1.0f;
  for (unsigned int g : indx) {
    Vol m = sm->Scan(0).GetIma();
    m = 1.0f;
    refmean += sm->GetUnwarpedScan(g, m);
    // A voxel missed by one scan drops out of the mask even if the other two cover it.
    refmask *= m;
  }
  // The divisor is the length of indx and must change with it.
  refmean /= 3.0f;

  test_util::ScratchDir dir("dravel_gpu_mean_");
  std::vector<std::string> args = {"dravel", "diffusion", "--imain=" + files.ima(), "--mask=" + files.mask(),
                                   "--acqp=" + files.acqp(), "--index=" + dir.write("index.txt", "1 1 1 1\n"),
                                   "--bvecs=" + files.bvecs(), "--bvals=" + files.bvals(),
                                   "--out=" + dir.file("res"), "--very_verbose"};
  // The pointers refer to the strings in args, which must neither be resized nor destroyed while
  // argv is used. The closing null is not counted: argc is 10 and argv holds 11 entries.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // Declared outside the block so that the options outlive the first capture, whose output would
  // otherwise come ahead of the lines checked at the end.
  std::unique_ptr<DravelCommandLineOptions> clo;
  {
    test_util::CoutCapture quiet;
    clo = std::make_unique<DravelCommandLineOptions>(static_cast<int>(args.size()), argv.data());
  }
  Vol mask;
  test_util::CoutCapture cap;
  const Vol mean = BonvoUtils::get_mean_scan(*clo, *sm, indx, mask);
  EXPECT_EQ(mask.getinterpolationmethod(), PELVAR::trilinear);
  const MaskedDiff d = Compare(mean, refmean, mask, refmask);
  EXPECT_GT(d.inside, 0);
  EXPECT_LE(d.max_abs_diff, 1e-4 * d.max_ref);
  EXPECT_GE(d.mask_agreement, 0.99);
  const std::vector<std::string> lines = cap.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Calculating shell means");
  EXPECT_EQ(lines[1], "Scan: ");
}
