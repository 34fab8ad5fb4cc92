// Device unwarping of scans into model space and device transforms from model space
// into a scan's space: agreement with the host resampling of the shared code, the
// edge cases of optional inputs and outputs, the one Jacobian rule, the refusals, and
// the same bits on 1 and 8 pool threads.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DravelException.h"
#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "FieldUtils.h"
#include "cuda/CudaVolume.h"
#include "cuda/DravelGpuUtils.h"
#include "cuda/DravelInternalGpuUtils.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "gpu_unwarp_test_util.h"
#include "hipcpu_test_fixture.h"
#include "../common/test_util.h"

using namespace DRAVEL;
using namespace gpu_unwarp_test;

namespace {

using GU = DravelGpuUtils;
using IU = DravelInternalGpuUtils;

// Spline settings shared by the tests that need something other than the ScanSpec default. The
// fourth argument is the slice-to-volume interpolation, the one that SliceToVolSpec varies.
const PolationPara kSpline(PELVAR::spline, PELVAR::periodic, true, PELVAR::spline, 0.005);

std::vector<double> QuadraticEc() { return {0.8, -1.2, 0.5, 0.02, -0.015, 0.01, 0.012, -0.008, 0.006, 4.0}; }
// Six movement parameters, in the order in which GetZeroOrderParams returns them.
std::vector<double> Movement() { return {1.2, -0.8, 0.5, 0.03, -0.02, 0.025}; }

// One row of the comparison table. SpecOf turns the row into a scan description, and the tests
// themselves act on susc, because the susceptibility field is passed beside the scan and is not
// part of it.
struct CompareCase
{
  const char* name;
  bool movement;
  bool quadratic;
  bool susc;
  bool spline;
  // Phase-encode direction in the plane: (0, 1) is y, (0, -1) is -y and (1, 0) is x.
  double pex, pey;
};

// Every case moves the scan (with a rotation), so that no sample lies exactly on a
// face of the grid, where the device's validity test is strict and the host's is not.
const CompareCase kCompareCases[] = {
    {"movement", true, false, false, false, 0, 1},
    {"movement, quadratic EC", true, true, false, false, 0, 1},
    {"movement, susceptibility", true, false, true, false, 0, 1},
    {"all, PE -y", true, true, true, false, 0, -1},
    {"all, PE x", true, true, true, false, 1, 0},
    {"all, spline", true, true, true, true, 0, 1},
};

// Sets only what the row asks for, so a row with a flag off keeps the ScanSpec default for that
// part. The susc flag is not used here.
ScanSpec SpecOf(const CompareCase& c)
{
  ScanSpec s;
  if (c.movement) s.mov = Movement();
  if (c.quadratic) {
    s.ec = ECModelType::Quadratic;
    s.ecp = QuadraticEc();
  }
  s.pex = c.pex;
  s.pey = c.pey;
  if (c.spline) s.pp = kSpline;
  return s;
}

// The first line a refused wrapped call printed: the refusal's own text.
std::string first_line(const std::function<void()>& f)
{
  // The capture has to exist before f runs, or the printed line would be missed. message_of takes
  // in the exception, so the caller gets on with the printed text alone.
  test_util::CoutCapture cap;
  test_util::message_of(f);
  const std::vector<std::string> l = cap.Lines();
  // Nothing printed gives an empty string, which then fails the caller's comparison instead of
  // reading past the end of the list.
  return l.empty() ? std::string() : l[0];
}

// The voxel tolerance is relative to the largest reference value: with a maximum of 100, a
// difference of 0.01 still passes. The masks are judged separately, by the fraction of voxels on
// which they agree.
void ExpectClose(const MaskedDiff& d, const char* what, double mask_agreement = 0.99)
{
  SCOPED_TRACE(what);
  // Without this check two masks that share no voxel would leave nothing to compare, and the
  // difference test would pass emptily.
  EXPECT_GT(d.inside, 0);
  EXPECT_LE(d.max_abs_diff, 1e-4 * d.max_ref);
  EXPECT_GE(d.mask_agreement, mask_agreement);
}

} // namespace

class GpuUnwarp : public test_util::StandInTest {};

// The unwarped scan, volumetric or not, against the host resampling of the scan.
TEST_F(GpuUnwarp, MatchesHostUnwarping)
{
  // Runs each table row through the per-scan and the volumetric entry, both against the host's
  // result for the same scan and field.
  for (const CompareCase& c : kCompareCases) {
    SCOPED_TRACE(c.name);
    const ECScan scan = MakeScan(SpecOf(c));
    // An empty pointer stands for no susceptibility field, for the host and for the device entry
    // alike.
    const Field susc = c.susc ? Susc() : Field();
    Vol hmask = Filled(scan, 1.0f);
    const Vol host = scan.GetUnwarpedIma(susc, hmask);
    // Starts at zero while the host's mask starts at one, so a device entry that left its mask
    // untouched would fail the agreement check.
    Vol gmask = Filled(scan, 0.0f);
    const Vol dev = GU::GetUnwarpedScan(scan, susc, nullptr, false, &gmask);
    ExpectClose(Compare(dev, host, gmask, hmask), "GetUnwarpedScan");

    Vol hderiv;
    const Vol hvol = scan.GetVolumetricUnwarpedIma(susc, hderiv);
    Vol vmask = Filled(scan, 0.0f);
    const Vol vol = GU::GetVolumetricUnwarpedScan(scan, susc, nullptr, false, &vmask, nullptr);
    // The host's volumetric call is asked for a derivative and gives no mask here, so the mask
    // from the first host call serves as reference for both comparisons.
    ExpectClose(Compare(vol, hvol, vmask, hmask), "GetVolumetricUnwarpedScan");
  }
}

// Describes a scan whose slices move within the volume: the rows of s2v hold six movement
// parameters each and differ from one another. The argument sets only the interpolation between
// slices, and the in-plane interpolation stays spline.
ScanSpec SliceToVolSpec(PELVAR::interpolation s2v_ip)
{
  ScanSpec s;
  s.order = 1;
  s.mb = 2;
  s.s2v = {{0.5, 0, 0, 0, 0, 0.02}, {-0.3, 0.4, 0, 0.01, 0, 0}, {0.2, -0.6, 0.3, 0, 0.02, 0}, {0, 0.1, -0.4, 0, 0, 0}};
  s.ec = ECModelType::Quadratic;
  s.ecp = QuadraticEc();
  s.pp = PolationPara(PELVAR::spline, PELVAR::periodic, true, s2v_ip, 0.005);
  return s;
}

// Slices moved one by one: the column resampling of the stack, with and without a
// prediction, against the host.
TEST_F(GpuUnwarp, SliceToVolumeMatchesHostUnwarping)
{
  struct Case {
    const char* name;
    PELVAR::interpolation s2v_ip;
    bool pred;
  };
  const Case cases[] = {
      {"trilinear columns", PELVAR::trilinear, false},
      {"spline columns", PELVAR::spline, false},
      {"spline columns with prediction", PELVAR::spline, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ECScan scan = MakeScan(SliceToVolSpec(c.s2v_ip));
    // Guards the purpose of the test. If the spec gave a volumetric scan, the comparison below
    // could pass without touching the slice-to-volume path.
    ASSERT_TRUE(scan.IsSliceToVol());
    const Field susc = Susc();
    // Copying the scan's image gives the prediction its size and sampling settings. The block
    // below then replaces the voxel values with the object itself.
    Vol pred = scan.GetIma();
    {
      const Vol obj = Image(kXs, kYs, kZs, kVx, Object);
      std::copy(obj.fbegin(), obj.fend(), pred.nsfbegin());
    }
    Vol hmask = Filled(scan, 1.0f);
    // Host and device take the prediction at different places in their argument lists: after the
    // field on the host, after the bias on the device.
    const Vol host = c.pred ? scan.GetUnwarpedIma(susc, pred, hmask) : scan.GetUnwarpedIma(susc, hmask);
    Vol gmask = Filled(scan, 0.0f);
    const Vol dev = c.pred ? GU::GetUnwarpedScan(scan, susc, nullptr, pred, false, &gmask)
                           : GU::GetUnwarpedScan(scan, susc, nullptr, false, &gmask);
    // The trilinear column mask of the device marks a voxel by the in-plane validity
    // at the sample's nearest plane, the host's by the samples around the voxel: on
    // this small stack 20 of 1344 voxels at the x faces differ.
    ExpectClose(Compare(dev, host, gmask, hmask), "GetUnwarpedScan", c.s2v_ip == PELVAR::trilinear ? 0.98 : 0.99);
  }
  // The field of a slice-to-volume scan knows no validity: its mask stays all ones.
  const ECScan scan = MakeScan(SliceToVolSpec(PELVAR::trilinear));
  const CudaVolume dsusc(*Susc());
  CudaVolume4D dfield;
  // The Jacobian is passed empty and the mask with the scan's size, so this call asks for the
  // field and the mask.
  CudaVolume omask(scan.GetIma(), false), jac;
  IU::field_for_scan_to_model_transform(scan, dsusc, dfield, omask, jac);
  const Vol m = omask.GetVolume();
  for (int64_t v = 0; v < m.nvoxels(); v++) ASSERT_EQ(m.fbegin()[v], 1.0f);
}

// general_slice_to_vol_transform without a displacement field resamples by movement
// alone when jacmod is off (and refuses jacmod, see the refusals).
TEST_F(GpuUnwarp, SliceToVolumeWithoutFieldResamplesByMovementAlone)
{
  const ECScan scan = MakeScan(SliceToVolSpec(PELVAR::trilinear));
  const CudaVolume ima(scan.GetIma());
  // One inverse movement matrix per slice. The routine refuses a list of another length.
  const std::vector<NEWMAT::Matrix> iR = DravelUtils::GetSliceWiseInverseMovementMatrices(scan);
  // Two ways to say that there is no displacement: a field that is empty, and a field of the right
  // size that holds zeros.
  CudaVolume4D none, zero(ima, 3, false);
  zero = 0.0f;
  const CudaVolume jac;
  CudaVolume a, am(ima, false), b, bm(ima, false);
  // The first call takes the branch for a missing field and the second adds displacements of zero.
  // Everything else is the same, so a difference in the results can come only from how the field
  // is handled.
  IU::general_slice_to_vol_transform(ima, iR, none, jac, CudaVolume(), false, scan.GetPolation(), a, am);
  IU::general_slice_to_vol_transform(ima, iR, zero, jac, CudaVolume(), false, scan.GetPolation(), b, bm);
  // Compared without a tolerance: adding a zero displacement must not change a single value.
  EXPECT_EQ(Voxels(a.GetVolume()), Voxels(b.GetVolume()));
  EXPECT_EQ(Voxels(am.GetVolume()), Voxels(bm.GetVolume()));
}

// Checks two things for each row, with and without Jacobian modulation: the internal routine
// agrees with the host within tolerance, and the public entry gives exactly what the internal
// routine gives.
TEST_F(GpuUnwarp, ModelToScanMatchesHostTransform)
{
  for (const CompareCase& c : kCompareCases) {
    SCOPED_TRACE(c.name);
    const ECScan scan = MakeScan(SpecOf(c));
    const Field susc = c.susc ? Susc() : Field();
    Vol pred = Image(kXs, kYs, kZs, kVx, Object);
    pred = scan.GetIma();  // the scan's sampling settings
    {
      // The object is sampled with its axes exchanged, so the prediction differs from the plain
      // object.
      const Vol obj = Image(kXs, kYs, kZs, kVx, [](double x, double y, double z) { return Object(y, z, x); });
      std::copy(obj.fbegin(), obj.fend(), pred.nsfbegin());
    }
    for (bool jacmod : {false, true}) {
      SCOPED_TRACE(jacmod ? "jacmod" : "no jacmod");
      Vol hmask = Filled(scan, 1.0f), hjac;
      // The host gets the same prediction, field and jacmod flag. The last argument is null
      // because no gradient is wanted.
      const Vol host = DravelUtils::transform_model_to_scan_space(pred, scan, susc, jacmod, hmask, &hjac, nullptr);
      const CudaVolume dpred(pred);
      const CudaVolume dsusc = susc ? CudaVolume(*susc) : CudaVolume();
      // The Jacobian is given a size even when jacmod is false. With jacmod on, an empty one would
      // be refused, as the refusal table below shows.
      CudaVolume oima, omask(pred, false), jac(pred, false);
      // Left empty, which means that no gradient is computed.
      CudaVolume4D grad;
      IU::transform_model_to_scan_space(dpred, scan, dsusc, jacmod, oima, omask, jac, grad);
      ExpectClose(Compare(oima.GetVolume(), host, omask.GetVolume(), hmask), "transform_model_to_scan_space");
      // The entry takes host volumes and does its own transfer, so equality here also shows that
      // it passes its arguments on unchanged.
      const Vol entry = GU::TransformModelToScanSpace(scan, pred, susc, jacmod);
      EXPECT_EQ(Voxels(entry), Voxels(oima.GetVolume()));
    }
  }
}

// One Jacobian rule for both directions: the model-to-scan Jacobian is the spline
// Jacobian of the inverse field, ends mirrored, as the host computes it.
TEST_F(GpuUnwarp, ModelToScanJacobianIsTheHostSplineJacobianOfTheInverse)
{
  for (const CompareCase& c : kCompareCases) {
    SCOPED_TRACE(c.name);
    const ECScan scan = MakeScan(SpecOf(c));
    const Field susc = c.susc ? Susc() : Field();
    const CudaVolume dsusc = susc ? CudaVolume(*susc) : CudaVolume();
    CudaVolume4D idfield;
    CudaVolume omask(scan.GetIma(), false), jac(scan.GetIma(), false);
    // Fills both the inverse field and its Jacobian in one call. The field is then used to work
    // out the reference for that same Jacobian.
    IU::field_for_model_to_scan_transform(scan, dsusc, idfield, omask, jac);
    Vol vox = idfield.GetVolume();
    for (int64_t t = 0; t < 3; t++) {
      // Each component of the displacement is divided by the voxel size along its own axis,
      // because GetJacobian is given displacements in voxels. With voxels of 4 mm, a shift of 2 mm
      // becomes 0.5.
      const float vx = t == 0 ? vox.xdim() : (t == 1 ? vox.ydim() : vox.zdim());
      for (int64_t k = 0; k < vox.zsize(); k++)
        for (int64_t j = 0; j < vox.ysize(); j++)
          for (int64_t i = 0; i < vox.xsize(); i++) vox(i, j, k, t) /= vx;
    }
    // The host derives the Jacobian from the device's own field, so errors in the field do not
    // show up here. Only the step from field to Jacobian is under test.
    const Vol ref = FieldUtils::GetJacobian(vox, scan.GetAcqPara());
    const Vol got = jac.GetVolume();
    double worst = 0.0;
    for (int64_t k = 0; k < ref.zsize(); k++)
      for (int64_t j = 0; j < ref.ysize(); j++)
        for (int64_t i = 0; i < ref.xsize(); i++)
          worst = std::max(worst, static_cast<double>(std::fabs(got(i, j, k) - ref(i, j, k))));
    // An absolute bound, fitting for values that are 1 where nothing is stretched.
    EXPECT_LE(worst, 1e-5);
  }
}

// ---- edge cases ------------------------------------------------------------------------------

TEST_F(GpuUnwarp, UnmovedScanWithoutFieldsComesBackUnchanged)
{
  // Run with the default interpolation and with splines, since spline resampling passes through a
  // coefficient step and must still return the original values at the grid points.
  for (const PolationPara& pp : {ScanSpec().pp, kSpline}) {
    ScanSpec spec;
    spec.pp = pp;
    const ECScan scan = MakeScan(spec);
    Vol mask = Filled(scan, 0.0f);
    const Vol u = GU::GetUnwarpedScan(scan, nullptr, nullptr, false, &mask);
    const CudaVolume dempty;
    CudaVolume4D dfield;
    CudaVolume fmask(scan.GetIma(), false), jac(scan.GetIma(), false);
    IU::field_for_scan_to_model_transform(scan, dempty, dfield, fmask, jac);
    const Vol j = jac.GetVolume();
    for (int64_t k = 0; k < kZs; k++)
      for (int64_t y = 0; y < kYs; y++)
        for (int64_t x = 0; x < kXs; x++) {
          // The bound is 0.0014. It is not zero, because the values still pass through
          // interpolation.
          ASSERT_NEAR(u(x, y, k), scan.GetIma()(x, y, k), 1e-5 * 140.0) << x << "," << y << "," << k;
          // Inside the grid along x and z (y, the phase-encode axis, extrapolates validly);
          // a sample exactly on a face does not count as inside.
          const bool inside = x > 0 && x < kXs - 1 && k > 0 && k < kZs - 1;
          ASSERT_EQ(mask(x, y, k), inside ? 1.0f : 0.0f) << x << "," << y << "," << k;
          // Exact, because a field without displacement has no gradient to add to 1.
          ASSERT_EQ(j(x, y, k), 1.0f);
        }
    // Holds for the spline scan too: the returned mask is marked for trilinear interpolation
    // whatever the scan uses.
    EXPECT_EQ(mask.getinterpolationmethod(), PELVAR::trilinear);

    // Back again: the model-to-scan transform of the same scan gives pred unchanged.
    const Vol back = GU::TransformModelToScanSpace(scan, scan.GetIma(), nullptr, true);
    for (int64_t v = 0; v < back.totalElements(); v++)
      ASSERT_NEAR(back.fbegin()[v], scan.GetIma().fbegin()[v], 1e-5 * 140.0);
  }
}

// Replaced outlier slices: use_orig resamples the acquired data, otherwise the
// replacements.
TEST_F(GpuUnwarp, UseOrigResamplesTheAcquiredSlices)
{
  ECScan scan = MakeScan(ScanSpec());
  // Taken before the replacement below, so that it still holds the acquired values of slice 3.
  const Vol acquired = scan.GetIma();
  const Vol rep = Filled(scan, 7.0f), inmask = Filled(scan, 1.0f);
  // Replaces slice 3 with the constant 7, a value easy to recognise in the result.
  scan.SetAsOutliers(rep, inmask, {3});
  ASSERT_TRUE(scan.HasOutliers());
  const Vol cur = GU::GetUnwarpedScan(scan, nullptr, nullptr, false);
  const Vol orig = GU::GetUnwarpedScan(scan, nullptr, nullptr, true);
  for (int64_t j = 0; j < kYs; j++)
    for (int64_t i = 0; i < kXs; i++) {
      // The scan is not moved, so slice 3 of the result comes from slice 3 of the input: 7 from
      // the current data, the acquired values from the original data.
      EXPECT_NEAR(cur(i, j, 3), 7.0f, 1e-4);
      EXPECT_NEAR(orig(i, j, 3), acquired(i, j, 3), 1e-3);
      // Slice 2 was not replaced, so the choice of data must make no difference there.
      EXPECT_NEAR(cur(i, j, 2), orig(i, j, 2), 1e-5);
    }
}

// A null mask pointer computes no mask; null field pointers mean no field, the same
// as fields of zeros.
TEST_F(GpuUnwarp, NullFieldsAndMaskMeanNotGiven)
{
  ScanSpec spec;
  spec.mov = Movement();
  spec.ec = ECModelType::Quadratic;
  spec.ecp = QuadraticEc();
  const ECScan scan = MakeScan(spec);
  const Field zero = std::make_shared<const Vol>(Filled(scan, 0.0f));
  // A bias of one divides out to nothing, just as a susceptibility field of zero displaces
  // nothing.
  const Field one = std::make_shared<const Vol>(Filled(scan, 1.0f));
  const Vol a = GU::GetUnwarpedScan(scan, nullptr, nullptr, false, nullptr);
  // Takes the branches for fields that are given, where the call above skips them. The results are
  // compared with a small tolerance because the two paths do different arithmetic.
  const Vol b = GU::GetUnwarpedScan(scan, zero, one, false, nullptr);
  ASSERT_EQ(a.totalElements(), b.totalElements());
  for (int64_t v = 0; v < a.totalElements(); v++) ASSERT_NEAR(a.fbegin()[v], b.fbegin()[v], 1e-4);

  // Without a mask no validity kernel runs.
  hipcpu::testing::Reset();
  GU::GetUnwarpedScan(scan, nullptr, nullptr, false, nullptr);
  // The counters were reset just before, so this counts the launches of that one call.
  EXPECT_EQ(hipcpu::testing::Launches("DravelKernels::valid_voxels"), 0u);
  Vol m = Filled(scan, 0.0f);
  GU::GetUnwarpedScan(scan, nullptr, nullptr, false, &m);
  // The counterpart to the zero above: it shows that the kernel name is spelled as the counter
  // knows it. With a wrong name the first check would pass for no good reason.
  EXPECT_GT(hipcpu::testing::Launches("DravelKernels::valid_voxels"), 0u);

  const Vol va = GU::GetVolumetricUnwarpedScan(scan, nullptr, nullptr, false, nullptr, nullptr);
  const Vol vb = GU::GetVolumetricUnwarpedScan(scan, zero, one, false, nullptr, nullptr);
  for (int64_t v = 0; v < va.totalElements(); v++) ASSERT_NEAR(va.fbegin()[v], vb.fbegin()[v], 1e-4);
}

// The bias field is divided out only where its displaced copy is valid.
TEST_F(GpuUnwarp, BiasDividedOutOnlyWhereValid)
{
  // Phase encoding along y, so extrapolation is valid along y only: a shift along x
  // by a 10 Hz EC offset with PE x pushes one x edge plane of the bias outside.
  ScanSpec spec;
  spec.ec = ECModelType::Linear;
  spec.ecp = {0, 0, 0, 40.0};  // 40 Hz * 0.05 s = 2 voxels along x
  spec.pex = 1;
  spec.pey = 0;
  spec.pp = PolationPara(PELVAR::trilinear, PELVAR::periodic, false, PELVAR::trilinear, 0.005);
  const ECScan scan = MakeScan(spec);
  const Field two = std::make_shared<const Vol>(Filled(scan, 2.0f));
  // The same scan without a bias is the reference. The displacement is the same in both runs, so
  // the ratio between them shows the effect of the bias alone.
  const Vol plain = GU::GetUnwarpedScan(scan, nullptr, nullptr, false);
  const Vol biased = GU::GetUnwarpedScan(scan, nullptr, two, false);
  // Where the bias could be displaced the result is halved; elsewhere the scan's
  // value stays as it was, so the ratio is either 1/2 or 1 and both occur.
  int64_t halved = 0, kept = 0;
  for (int64_t v = 0; v < plain.totalElements(); v++) {
    const double p = plain.fbegin()[v], q = biased.fbegin()[v];
    // Close to zero, half a value and the whole value cannot be told apart, so such voxels are
    // left out.
    if (std::fabs(p) < 1e-3) continue;
    // For a plain value of 80, a result of 40 counts as halved and 80 as kept, both within 0.008.
    // A result of 60 would mean a partly applied bias and fails the test.
    if (std::fabs(q - 0.5 * p) <= 1e-4 * std::fabs(p)) halved++;
    else if (std::fabs(q - p) <= 1e-4 * std::fabs(p)) kept++;
    else ADD_FAILURE() << "voxel " << v << ": " << q << " from " << p;
  }
  // Both counts must be above zero. If the shift pushed nothing outside, or everything, the test
  // would not have tried both cases.
  EXPECT_GT(halved, 0);
  EXPECT_GT(kept, 0);
}

// The volumetric unwarping of a slice-to-volume scan uses the volume movement only.
TEST_F(GpuUnwarp, VolumetricUnwarpingUsesTheVolumeMovement)
{
  ScanSpec s2v;
  s2v.order = 1;
  s2v.mb = 2;
  s2v.s2v = {{0.5, 0, 0, 0, 0, 0.02}, {-0.3, 0.4, 0, 0.01, 0, 0}, {0.2, -0.6, 0, 0, 0.02, 0}, {0, 0.1, 0.3, 0, 0, 0}};
  const ECScan scan = MakeScan(s2v);
  ASSERT_TRUE(scan.IsSliceToVol());
  ScanSpec vol;
  vol.mov.resize(6);
  // The volume part of the slice movement, taken from the scan's own movement model and not worked
  // out again here.
  const NEWMAT::ColumnVector zo = MakeScan(s2v).GetMovementModel().GetZeroOrderParams();
  // NEWMAT vectors count from 1, hence the offset.
  for (int i = 0; i < 6; i++) vol.mov[static_cast<size_t>(i)] = zo(i + 1);
  const ECScan vscan = MakeScan(vol);
  // The derivative output is sized by the caller: one volume for each of the three directions,
  // with the scan's voxel size.
  Vol d(kXs, kYs, kZs, 3);
  d.setdims(kVx, kVx, kVx);
  const Vol a = GU::GetVolumetricUnwarpedScan(scan, nullptr, nullptr, false, nullptr, &d);
  const Vol b = GU::GetVolumetricUnwarpedScan(vscan, nullptr, nullptr, false, nullptr, nullptr);
  // The per-slice result serves as a control. It has to differ clearly from the volumetric one, or
  // the agreement checked below would also hold if the slice movement were small enough to ignore.
  const Vol perslice = GU::GetUnwarpedScan(scan, nullptr, nullptr, false, nullptr);
  double same = 0.0, other = 0.0;
  for (int64_t v = 0; v < a.nvoxels(); v++) {
    same = std::max(same, static_cast<double>(std::fabs(a.fbegin()[v] - b.fbegin()[v])));
    other = std::max(other, static_cast<double>(std::fabs(a.fbegin()[v] - perslice.fbegin()[v])));
  }
  EXPECT_LE(same, 1e-4);
  // In image units, far above the 1e-4 allowed between the two volumetric results.
  EXPECT_GT(other, 1.0);
  EXPECT_EQ(d.tsize(), 3);
}

// Per-slice matrix lists must have exactly one matrix per slice.
TEST_F(GpuUnwarp, PerSliceListsOfTheWrongLengthAreRefused)
{
  const ECScan scan = MakeScan(ScanSpec());
  const CudaVolume ima(scan.GetIma());
  CudaVolume4D dfield(ima, 3, false);
  dfield = 0.0f;
  const CudaVolume jac(ima, false);
  const NEWMAT::Matrix I = NEWMAT::IdentityMatrix(4);
  // One matrix too few and one too many, so that a check for a minimum length alone would not
  // pass.
  for (size_t n : {size_t(kZs - 1), size_t(kZs + 1)}) {
    SCOPED_TRACE(n);
    // L has the wrong length and ok the right one. Each call below gets L in one place only, so
    // the refusal can be traced to that argument.
    const std::vector<NEWMAT::Matrix> L(n, I), ok(kZs, I);
    CudaVolume oima, omask;
    CudaVolume4D deriv;
    // The two calls to general_transform put the wrong list first as A and then as M. Both give
    // the same text, so the message does not say which list was wrong.
    EXPECT_EQ(first_line([&] { IU::general_transform(ima, L, dfield, ok, oima, deriv, omask); }),
              "DRAVEL::DravelInternalGpuUtils::general_transform: mismatched A or M vector");
    EXPECT_EQ(first_line([&] { IU::general_transform(ima, ok, dfield, L, oima, deriv, omask); }),
              "DRAVEL::DravelInternalGpuUtils::general_transform: mismatched A or M vector");
    EXPECT_EQ(first_line([&] { IU::affine_transform(ima, L, oima, deriv, omask); }),
              "DRAVEL::DravelInternalGpuUtils::affine_transform: mismatched R vector");
    EXPECT_EQ(first_line([&] {
                // The field has the right size and jacmod is off, so the length of the list is the
                // only thing left to refuse.
                IU::general_slice_to_vol_transform(ima, L, dfield, jac, CudaVolume(), false, kSpline, oima, omask);
              }),
              "DRAVEL::DravelInternalGpuUtils::general_slice_to_vol_transform: mismatched A vector");
    CudaVolume hw, zc;
    EXPECT_EQ(first_line([&] {
                IU::half_way_slice_to_vol_transform(ima, L, dfield, jac, hw, zc, oima, omask);
              }),
              "DRAVEL::DravelInternalGpuUtils::half_way_slice_to_vol_transform: mismatched A vector");
  }
}

// ---- refusals -------------------------------------------------------------------------------

TEST_F(GpuUnwarp, RefusalsNameTheRoutineBeforeAnyLaunch)
{
  const ECScan scan = MakeScan(ScanSpec());
  const CudaVolume ima(scan.GetIma());
  // Two voxels narrower along x and otherwise equal, the smallest kind of mismatch that the size
  // checks must still notice.
  const Vol small_h = Image(kXs - 2, kYs, kZs, kVx, Object);
  const CudaVolume small(small_h);
  const CudaVolume none;
  // nof is empty, small4 has three components of the wrong size and good4 three of the right size.
  // An empty output is accepted by these routines, so small4 is what provokes the size refusals.
  CudaVolume4D nof, small4(small, 3, true), good4(ima, 3, true);
  const NEWMAT::Matrix I = NEWMAT::IdentityMatrix(4);
  const std::vector<NEWMAT::Matrix> II(kZs, I);
  // Start of the text that the wrapping exception carries: source file, then the signature of the
  // routine. A change to either in the library shows up here.
  const std::string iu = "DravelInternalGpuUtils.cpp:::  static void DRAVEL::DravelInternalGpuUtils::";
  struct Case {
    // What the routine prints, without the class prefix that the loop adds.
    std::string text;
    std::string wrapper;  // start of the thrown text
    std::function<void()> call;
  };
  // The printed text and the wrapper usually name the same routine. The volumetric field routine
  // is the exception: it prints the text of field_for_scan_to_model_transform, and only the
  // wrapper tells the two apart. An empty field is refused by half_way_slice_to_vol_transform in
  // any case, but by general_slice_to_vol_transform only together with jacmod.
  const std::vector<Case> cases = {
      {"get_unwarped_scan: scan<->oima mismatch", iu + "get_unwarped_scan(",
       [&] { CudaVolume o(small), m; IU::get_unwarped_scan(scan, none, none, none, true, false, o, m); }},
      {"get_unwarped_scan: scan<->susc mismatch", iu + "get_unwarped_scan(",
       [&] { CudaVolume o, m; IU::get_unwarped_scan(scan, small, none, none, true, false, o, m); }},
      {"get_unwarped_scan: scan<->bias mismatch", iu + "get_unwarped_scan(",
       [&] { CudaVolume o, m; IU::get_unwarped_scan(scan, none, small, none, true, false, o, m); }},
      {"get_unwarped_scan: scan<->omask mismatch", iu + "get_unwarped_scan(",
       [&] { CudaVolume o, m(small); IU::get_unwarped_scan(scan, none, none, none, true, false, o, m); }},
      {"get_unwarped_scan: pred for volumetric does not make sense", iu + "get_unwarped_scan(",
       [&] { CudaVolume o, m; IU::get_unwarped_scan(scan, none, none, ima, true, false, o, m); }},
      {"get_volumetric_unwarped_scan: scan<->oima mismatch", iu + "get_volumetric_unwarped_scan(",
       [&] { CudaVolume o(small), m; CudaVolume4D d; IU::get_volumetric_unwarped_scan(scan, none, none, true, false, o, m, d); }},
      {"get_volumetric_unwarped_scan: scan<->susc mismatch", iu + "get_volumetric_unwarped_scan(",
       [&] { CudaVolume o, m; CudaVolume4D d; IU::get_volumetric_unwarped_scan(scan, small, none, true, false, o, m, d); }},
      {"get_volumetric_unwarped_scan: scan<->bias mismatch", iu + "get_volumetric_unwarped_scan(",
       [&] { CudaVolume o, m; CudaVolume4D d; IU::get_volumetric_unwarped_scan(scan, none, small, true, false, o, m, d); }},
      {"get_volumetric_unwarped_scan: scan<->omask mismatch", iu + "get_volumetric_unwarped_scan(",
       [&] { CudaVolume o, m(small); CudaVolume4D d; IU::get_volumetric_unwarped_scan(scan, none, none, true, false, o, m, d); }},
      {"get_volumetric_unwarped_scan: scan<->deriv mismatch", iu + "get_volumetric_unwarped_scan(",
       [&] { CudaVolume o, m; IU::get_volumetric_unwarped_scan(scan, none, none, true, false, o, m, small4); }},
      {"field_for_scan_to_model_transform: scan<->susc mismatch", iu + "field_for_scan_to_model_transform(",
       [&] { CudaVolume m, j; CudaVolume4D d; IU::field_for_scan_to_model_transform(scan, small, d, m, j); }},
      {"field_for_scan_to_model_transform: scan<->dfield mismatch", iu + "field_for_scan_to_model_transform(",
       [&] { CudaVolume m, j; IU::field_for_scan_to_model_transform(scan, none, small4, m, j); }},
      {"field_for_scan_to_model_transform: scan<->omask mismatch", iu + "field_for_scan_to_model_transform(",
       [&] { CudaVolume m(small), j; CudaVolume4D d; IU::field_for_scan_to_model_transform(scan, none, d, m, j); }},
      {"field_for_scan_to_model_transform: scan<->jac mismatch", iu + "field_for_scan_to_model_transform(",
       [&] { CudaVolume m, j(small); CudaVolume4D d; IU::field_for_scan_to_model_transform(scan, none, d, m, j); }},
      {"field_for_scan_to_model_transform: scan<->jac mismatch", iu + "field_for_scan_to_model_volumetric_transform(",
       [&] { CudaVolume m, j(small); CudaVolume4D d; IU::field_for_scan_to_model_volumetric_transform(scan, none, d, m, j); }},
      {"general_transform: ima<->field mismatch", iu + "general_transform(",
       [&] { CudaVolume o, m; CudaVolume4D d; IU::general_transform(ima, I, small4, I, o, d, m); }},
      {"general_transform: wrong size omask", iu + "general_transform(",
       [&] { CudaVolume o, m(small); CudaVolume4D d; IU::general_transform(ima, I, good4, I, o, d, m); }},
      {"general_transform: wrong size deriv", iu + "general_transform(",
       [&] { CudaVolume o, m; IU::general_transform(ima, I, good4, I, o, small4, m); }},
      {"affine_transform: inima<->omask mismatch", iu + "affine_transform(",
       [&] { CudaVolume o, m(small); CudaVolume4D d; IU::affine_transform(ima, I, o, d, m); }},
      {"affine_transform: inima<->deriv mismatch", iu + "affine_transform(",
       [&] { CudaVolume o, m; IU::affine_transform(ima, I, o, small4, m); }},
      {"general_slice_to_vol_transform: wrong size omask", iu + "general_slice_to_vol_transform(",
       [&] { CudaVolume o, m(small); IU::general_slice_to_vol_transform(ima, II, good4, ima, none, true, kSpline, o, m); }},
      {"general_slice_to_vol_transform: ima<->field mismatch", iu + "general_slice_to_vol_transform(",
       [&] { CudaVolume o, m; IU::general_slice_to_vol_transform(ima, II, small4, ima, none, true, kSpline, o, m); }},
      {"general_slice_to_vol_transform: ima<->jac mismatch", iu + "general_slice_to_vol_transform(",
       [&] { CudaVolume o, m; IU::general_slice_to_vol_transform(ima, II, good4, small, none, true, kSpline, o, m); }},
      {"general_slice_to_vol_transform: Invalid combination of jacmod and affine transform",
       iu + "general_slice_to_vol_transform(",
       [&] { CudaVolume o, m; IU::general_slice_to_vol_transform(ima, II, nof, ima, none, true, kSpline, o, m); }},
      {"half_way_slice_to_vol_transform: wrong size oima", iu + "half_way_slice_to_vol_transform(",
       [&] { CudaVolume h, z, o(small), m; IU::half_way_slice_to_vol_transform(ima, II, good4, ima, h, z, o, m); }},
      {"half_way_slice_to_vol_transform: wrong size omask", iu + "half_way_slice_to_vol_transform(",
       [&] { CudaVolume h, z, o, m(small); IU::half_way_slice_to_vol_transform(ima, II, good4, ima, h, z, o, m); }},
      {"half_way_slice_to_vol_transform: ima<->field mismatch", iu + "half_way_slice_to_vol_transform(",
       [&] { CudaVolume h, z, o, m; IU::half_way_slice_to_vol_transform(ima, II, nof, ima, h, z, o, m); }},
      {"half_way_slice_to_vol_transform: ima<->jac mismatch", iu + "half_way_slice_to_vol_transform(",
       [&] { CudaVolume h, z, o, m; IU::half_way_slice_to_vol_transform(ima, II, good4, none, h, z, o, m); }},
      {"field_for_model_to_scan_transform: susc size mismatch", iu + "field_for_model_to_scan_transform(",
       [&] { CudaVolume m, j; CudaVolume4D d; IU::field_for_model_to_scan_transform(scan, small, d, m, j); }},
      {"field_for_model_to_scan_transform: jac size mismatch", iu + "field_for_model_to_scan_transform(",
       [&] { CudaVolume m, j(small); CudaVolume4D d; IU::field_for_model_to_scan_transform(scan, none, d, m, j); }},
      {"transform_model_to_scan_space: jac size mismatch", iu + "transform_model_to_scan_space(",
       [&] { CudaVolume o, m, j(small); CudaVolume4D g; IU::transform_model_to_scan_space(ima, scan, none, false, o, m, j, g); }},
      {"transform_model_to_scan_space: grad size mismatch", iu + "transform_model_to_scan_space(",
       [&] { CudaVolume o, m, j; IU::transform_model_to_scan_space(ima, scan, none, false, o, m, j, small4); }},
      {"transform_model_to_scan_space: jacmod can only be used with valid jac", iu + "transform_model_to_scan_space(",
       [&] { CudaVolume o, m, j; CudaVolume4D g; IU::transform_model_to_scan_space(ima, scan, none, true, o, m, j, g); }},
      {"transform_coordinates_from_model_to_scan_space: pred<->scan mismatch",
       "DravelInternalGpuUtils.cpp:::  static DRAVEL::CudaImageCoordinates DRAVEL::DravelInternalGpuUtils::"
       "transform_coordinates_from_model_to_scan_space(",
       [&] { CudaImageCoordinates c(kXs - 2, kYs, kZs, false); CudaVolume m, j;
             // The coordinates are sized to match the small prediction, so the disagreement with
             // the scan is what gets reported.
             IU::transform_coordinates_from_model_to_scan_space(small, scan, none, c, m, j); }},
      {"transform_coordinates_from_model_to_scan_space: pred<->susc mismatch",
       "DravelInternalGpuUtils.cpp:::  static DRAVEL::CudaImageCoordinates",
       [&] { CudaImageCoordinates c(kXs, kYs, kZs, false); CudaVolume m, j;
             // From here on prediction and coordinates have the scan's size, which gets the call
             // past the first check and on to the later ones.
             IU::transform_coordinates_from_model_to_scan_space(ima, scan, small, c, m, j); }},
      {"transform_coordinates_from_model_to_scan_space: pred<->omask mismatch",
       "DravelInternalGpuUtils.cpp:::  static DRAVEL::CudaImageCoordinates",
       [&] { CudaImageCoordinates c(kXs, kYs, kZs, false); CudaVolume m(small), j;
             IU::transform_coordinates_from_model_to_scan_space(ima, scan, none, c, m, j); }},
      {"transform_coordinates_from_model_to_scan_space: pred<->jac mismatch",
       "DravelInternalGpuUtils.cpp:::  static DRAVEL::CudaImageCoordinates",
       [&] { CudaImageCoordinates c(kXs, kYs, kZs, false); CudaVolume m, j(small);
             IU::transform_coordinates_from_model_to_scan_space(ima, scan, none, c, m, j); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test_util::CoutCapture cap;
    // Read right around the call. The copies of small made inside the lambdas fall within this
    // span, so they must not reach the runtime either. The volumes built above the table were made
    // before it.
    const unsigned long calls = hipcpu::testing::RuntimeCalls();
    const std::string thrown = test_util::message_of(c.call);
    const unsigned long after = hipcpu::testing::RuntimeCalls();
    const std::vector<std::string> lines = cap.Lines();
    // Stops here when nothing was printed, because the next line reads the first entry.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "DRAVEL::DravelInternalGpuUtils::" + c.text);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // thrown text begins with the wrapper. The rest of the signature is left open.
    EXPECT_EQ(thrown.rfind("DRAVEL::" + c.wrapper, 0), 0u) << thrown;
    EXPECT_EQ(after, calls);
  }
}

// The entry with a prediction warns on a volumetric scan, then refuses a trilinear
// slice-to-volume interpolation before any device work.
TEST_F(GpuUnwarp, PredictionEntryWarnsAndRefuses)
{
  const ECScan scan = MakeScan(ScanSpec());
  test_util::CoutCapture cap;
  // Counted after the scan has been made, so that only the entry's own work is measured.
  const unsigned long calls = hipcpu::testing::RuntimeCalls();
  const std::string thrown =
      test_util::message_of([&] { GU::GetUnwarpedScan(scan, nullptr, nullptr, scan.GetIma(), false, nullptr); });
  const std::vector<std::string> lines = cap.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "DravelGpuUtils::GetUnwarpedScan: Warning, it does not make sense to supply pred for volumetric "
                      "resampling");
  EXPECT_EQ(lines[1],
            "DRAVEL::DravelGpuUtils::GetUnwarpedScan: use of prediction cannot be combined with trilinear interpolation");
  // The full signature is compared because GetUnwarpedScan is overloaded, and the argument list
  // shows that the overload with the prediction was called.
  EXPECT_EQ(thrown.rfind("DRAVEL::DravelGpuUtils.cpp:::  static PELVAR::volume<float> DRAVEL::DravelGpuUtils::"
                         "GetUnwarpedScan(const DRAVEL::ECScan &, std::shared_ptr<const PELVAR::volume<float>>, "
                         "std::shared_ptr<const PELVAR::volume<float>>, const PELVAR::volume<float> &, bool, "
                         "PELVAR::volume<float> *)",
                         0),
            0u)
      << thrown;
  EXPECT_EQ(hipcpu::testing::RuntimeCalls(), calls);

  // With spline interpolation the warning is followed by the device routine's refusal.
  ScanSpec spec;
  // kSpline has spline as its slice-to-volume interpolation, so the refusal for trilinear does not
  // apply and the call reaches get_unwarped_scan.
  spec.pp = kSpline;
  const ECScan sscan = MakeScan(spec);
  // A second capture for the second call. The lines of the first were already copied out and stay
  // available for the comparison below.
  test_util::CoutCapture cap2;
  test_util::message_of([&] { GU::GetUnwarpedScan(sscan, nullptr, nullptr, sscan.GetIma(), false, nullptr); });
  const std::vector<std::string> l2 = cap2.Lines();
  ASSERT_GE(l2.size(), 2u);
  EXPECT_EQ(l2[0], lines[0]);
  EXPECT_EQ(l2[1], "DRAVEL::DravelInternalGpuUtils::get_unwarped_scan: pred for volumetric does not make sense");
}

// ---- threads ---------------------------------------------------------------------------------

TEST_F(GpuUnwarp, SameBitsOnOneAndEightPoolThreads)
{
  ScanSpec spec;
  spec.mov = Movement();
  spec.ec = ECModelType::Quadratic;
  spec.ecp = QuadraticEc();
  spec.pp = kSpline;
  const ECScan scan = MakeScan(spec);
  const Field susc = Susc();
  std::vector<std::vector<float>> runs;
  for (unsigned int pool : {1u, 8u}) {
    // Has to come before the entries, so that their launches use the new pool size.
    hipcpu::testing::SetPoolThreads(pool);
    std::vector<float> all;
    Vol m = Filled(scan, 0.0f);
    const Vol u = GU::GetUnwarpedScan(scan, susc, nullptr, false, &m);
    Vol d(kXs, kYs, kZs, 3);
    d.setdims(kVx, kVx, kVx);
    const Vol v = GU::GetVolumetricUnwarpedScan(scan, susc, nullptr, false, nullptr, &d);
    const Vol t = GU::TransformModelToScanSpace(scan, scan.GetIma(), susc, true);
    // Image, mask, volumetric image, derivative and model-to-scan result are strung together in a
    // fixed order. Going through pointers avoids copying the volumes.
    for (const Vol* x : std::vector<const Vol*>{&u, &m, &v, &d, &t}) all.insert(all.end(), x->fbegin(), x->fend());
    runs.push_back(all);
  }
  // No tolerance: a sum or a write that depended on the order of the threads could show up as a
  // difference here.
  EXPECT_EQ(runs[0], runs[1]);
}

// ---- no device start-up ------------------------------------------------------------------------

namespace {

// Set by the test at the end of the file and read by child_ran. Both use this one constant, so the
// two sides cannot drift apart.
const char* const kChildVariable = "DRAVEL_GPU_UNWARP_CHILD";

// In a child run the entries run before any test, as the first GPU calls of the
// process, and the process ends with them.
[[maybe_unused]] const bool child_ran = [] {
  // In a normal run the variable is not set, and the initialiser ends here without touching the
  // GPU code.
  if (std::getenv(kChildVariable) == nullptr) return false;
  try {
    // This runs while the program's globals are being initialised, before main. It may use globals
    // defined earlier in this file, but must not count on those that other source files initialise
    // at run time.
    ScanSpec spec;
    spec.mov = Movement();
    const ECScan scan = MakeScan(spec);
    Vol m = Filled(scan, 0.0f);
    GU::GetUnwarpedScan(scan, nullptr, nullptr, false, &m);
    GU::GetVolumetricUnwarpedScan(scan, nullptr, nullptr, false, &m, nullptr);
    GU::TransformModelToScanSpace(scan, scan.GetIma(), nullptr, true);
    // Printed only when all three entries have returned, so the parent can tell a complete run
    // from one that stopped halfway.
    std::cout << "done" << std::endl;
  }
  catch (const std::exception& e) {
    // An exception must not leave the initialiser, which would terminate the process. Printed
    // instead, its text ends up in the parent's failure message.
    std::cout << "uncaught: " << e.what() << std::endl;
  }
  // _Exit writes out no buffers, so both kinds of output are flushed by hand first. Otherwise the
  // text could be lost.
  std::cout.flush();
  std::fflush(stdout);
  // Ends the process before main, so gtest never starts and its own output cannot mix with that of
  // the entries.
  std::_Exit(0);
}();

} // namespace

// Starts this same program again as a child with its standard output sent to a file. A new program
// image is needed because a fork alone would inherit whatever earlier tests have already started
// up in this process.
TEST(GpuUnwarpStartUp, EntriesPrintNoDeviceBanner)
{
  // A writable array and not a pointer to a literal, because mkstemp replaces the X characters
  // with the name it has chosen.
  char path[] = "/tmp/dravel_gpu_unwarp_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::setenv(kChildVariable, "1", 1);
    ::execl("/proc/self/exe", "/proc/self/exe", static_cast<char*>(nullptr));
    // Reached only if execl failed. The child must not return into the test, or there would be two
    // processes running the remaining tests.
    std::_Exit(127);
  }
  ::close(fd);
  int status = -1;
  ::waitpid(pid, &status, 0);
  const std::string out = test_util::read_file(path);
  ::unlink(path);
  // True for any ordinary exit, with whatever code, and false when a signal ended the child. A
  // failed execl is caught by the next line, since the file is then empty.
  EXPECT_TRUE(WIFEXITED(status));
  // The whole output is compared, so a single extra line on standard output, such as a device
  // banner, fails the test. Standard error is not redirected and is not checked.
  EXPECT_EQ(out, "done\n");
}
