// The device volume: transfers and header, grid comparison, voxel-wise arithmetic
// against the same float operations on the host, reductions, binarisation, the
// normal random fill, its refusals and its Thrust error notes.
#include "cudavolume_test_util.h"

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelvar/imageio.h"
#include "cuda/DravelCudaHelperFunctions.h"

using DRAVEL::CudaVolume;
using DRAVEL::CudaVolume4D;
using PELVAR::volume;
using namespace cudavolume_test;

namespace {

const float nan_f = std::numeric_limits<float>::quiet_NaN();
const float inf_f = std::numeric_limits<float>::infinity();

// A host volume with a header that differs from the defaults everywhere.
volume<float> headed_volume()
{
  volume<float> v = random_volume(5, 4, 3, 7);
  // The voxel sizes agree with the scales in the matrix below, and the two orientation codes set
  // from it are different, so that a swap of sform and qform on the way to the device and back
  // shows.
  v.setdims(2.0f, 2.5f, 3.0f);
  NEWMAT::Matrix s(4, 4);
  s = 0.0;
  // The negative x scale tells this matrix from the one made of voxel sizes alone, which has +2
  // there.
  s(1, 1) = -2.0; s(2, 2) = 2.5; s(3, 3) = 3.0; s(4, 4) = 1.0;
  s(1, 4) = 10.0; s(2, 4) = -20.0; s(3, 4) = 5.0;
  v.set_sform(2, s);
  v.set_qform(1, s);
  v.setinterpolationmethod(PELVAR::spline);
  v.setextrapolationmethod(PELVAR::periodic);
  v.setextrapolationvalidity(true, false, true);
  return v;
}

TEST(CudaVolumeTransfer, GetVolumeReturnsTheVoxelsAndHeaderItWasMadeFrom)
{
  const volume<float> h = headed_volume();
  const CudaVolume d(h);
  const volume<float> back = d.GetVolume();
  // The sizes are asserted first: a wrong grid ends the test before its voxels are compared.
  ASSERT_EQ(back.xsize(), 5);
  ASSERT_EQ(back.ysize(), 4);
  ASSERT_EQ(back.zsize(), 3);
  EXPECT_EQ(back.tsize(), 1);
  EXPECT_EQ(voxels(back), voxels(h));
  EXPECT_EQ(back.xdim(), 2.0f);
  EXPECT_EQ(back.ydim(), 2.5f);
  EXPECT_EQ(back.zdim(), 3.0f);
  EXPECT_EQ(back.sform_code(), 2);
  EXPECT_EQ(back.qform_code(), 1);
  EXPECT_EQ(back.sform_mat()(1, 4), 10.0);
  EXPECT_EQ(back.getinterpolationmethod(), PELVAR::spline);
  EXPECT_EQ(back.getextrapolationmethod(), PELVAR::periodic);
  EXPECT_EQ(back.getextrapolationvalidity(), (std::vector<bool>{true, false, true}));
  // The same through the device header accessors.
  EXPECT_EQ(d.Size(), 60u);
  EXPECT_EQ(d.Size(0), 5u);
  EXPECT_EQ(d.Size(2), 3u);
  EXPECT_EQ(d.Vxs(1), 2.5f);
  EXPECT_EQ(d.Interp(), PELVAR::spline);
  EXPECT_EQ(d.Extrap(), PELVAR::periodic);
  EXPECT_EQ(d.ExtrapValid(), (std::vector<bool>{true, false, true}));
  // Voxel (i, j, k) lies at (k ysize + j) xsize + i on the device.
  std::vector<float> raw(d.Size());
  // Reads the device memory directly instead of through GetVolume, so that a reordering done on
  // upload and undone on download cannot hide. The length is in bytes.
  ASSERT_EQ(hipMemcpy(raw.data(), d.GetPtr(), raw.size() * sizeof(float), hipMemcpyDeviceToHost), hipSuccess);
  // (2 * 4 + 1) * 5 + 3 = 48, so x runs fastest and z slowest.
  EXPECT_EQ(raw[(2 * 4 + 1) * 5 + 3], h(3, 1, 2));
}

TEST(CudaVolumeTransfer, AllocationOnlyFormsGiveZerosOnTheGrid)
{
  const volume<float> h = headed_volume();
  const CudaVolume full(h);
  // The false argument takes the grid and header but leaves the voxels behind, both from a host
  // volume and, on the next line, from a device volume.
  const CudaVolume no_upload(h, false);
  const CudaVolume no_copy(full, false);
  CudaVolume hdr_only;
  hdr_only.SetHdr(h);
  for (const CudaVolume* v : std::vector<const CudaVolume*>{&no_upload, &no_copy, &hdr_only}) {
    // This equality looks at the grid alone, so it holds although full has random voxels and these
    // are zero.
    EXPECT_TRUE(*v == full);
    EXPECT_EQ(v->Vxs(2), 3.0f);
    EXPECT_EQ(voxels(*v), std::vector<float>(60, 0.0f));
  }
  // Reshaping keeps what fits and adds zeros.
  CudaVolume grown(random_volume(2, 1, 1, 3));
  const std::vector<float> before = voxels(grown);
  grown.SetHdr(h);
  const std::vector<float> after = voxels(grown);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(after[59], 0.0f);
  // The header is replaced as a whole: the voxel size is now that of h.
  EXPECT_EQ(grown.Vxs(0), 2.0f);
}

TEST(CudaVolumeTransfer, EmptyVolumeHasNoVoxelsAndNullPointers)
{
  CudaVolume e;
  EXPECT_EQ(e.Size(), 0u);
  EXPECT_EQ(e.Size(1), 0u);
  // The const reference makes the next call go through a const object, so that GetPtr is tried on
  // both a const and a non-const volume.
  const CudaVolume& ce = e;
  EXPECT_EQ(ce.GetPtr(), nullptr);
  EXPECT_EQ(e.GetPtr(), nullptr);
  EXPECT_EQ(e.GetVolume().nvoxels(), 0);
}

TEST(CudaVolumeTransfer, WriteGivesAnImageThatReadsBackTheSame)
{
  test_util::ScratchDir dir("cudavolume_write");
  const volume<float> h = headed_volume();
  // The temporary device volume writes its own voxels and header, so the file depends on what was
  // brought back from the device and not on h.
  CudaVolume(h).Write(dir.path() + "/v.nii.gz");
  volume<float> back;
  PELVAR::read_volume(back, dir.path() + "/v.nii.gz");
  EXPECT_EQ(voxels(back), voxels(h));
  EXPECT_EQ(back.ydim(), 2.5f);
}

TEST(CudaVolumeHeader, MatricesAreTheSamplingMatrixAndItsInverse)
{
  const CudaVolume d(headed_volume());
  const NEWMAT::Matrix m = d.Ima2WorldMatrix();
  // Positive although the sform of this volume has -2 here: the matrix comes from the voxel sizes
  // and ignores sform and qform.
  EXPECT_EQ(m(1, 1), 2.0);
  EXPECT_EQ(m(2, 2), 2.5);
  EXPECT_EQ(m(3, 3), 3.0);
  // The inverse is rounded, so the product is the identity up to double precision and not exactly.
  const NEWMAT::Matrix id = m * d.World2ImaMatrix();
  for (int r = 1; r <= 4; r++)
    for (int c = 1; c <= 4; c++) EXPECT_NEAR(id(r, c), r == c ? 1.0 : 0.0, 1e-12);
}

TEST(CudaVolumeHeader, AxisIndexAboveTwoIsRefused)
{
  const CudaVolume d(headed_volume());
  // Axes are 0, 1 and 2, so 3 is the first index refused. The reason is read from the printed
  // text, the place from the exception.
  const Refusal s = refusal_of([&] { d.Size(3); });
  EXPECT_EQ(s.first_line, "DRAVEL::CudaVolume::Size: Index out of range");
  EXPECT_TRUE(wrapped_in_cudavolume_cpp(s.thrown)) << s.thrown;
  EXPECT_EQ(refusal_of([&] { d.Vxs(3); }).first_line, "DRAVEL::CudaVolume::Vxs: Index out of range");
}

// ---- grid comparison ------------------------------------------------------------------

volume<float> grid(int64_t nx, int64_t ny, int64_t nz, float dx, float dy, float dz)
{
  // The voxel values do not matter to the tests that use this, since the comparison operators do
  // not look at them.
  volume<float> v(nx, ny, nz);
  v.setdims(dx, dy, dz);
  return v;
}

TEST(CudaVolumeGrid, SizesExactlyVoxelSizesWithinTolerance)
{
  const volume<float> ref = grid(4, 3, 2, 2.0f, 2.0f, 3.0f);
  // 5e-5 (a + b) is 2e-4 for two voxel sizes near 2 mm.
  struct Case {
    const char* name;
    volume<float> other;
    bool equal;
  };
  // The second and third cases lie on either side of the limit. For 2 and 2.00019 it is 5e-5 *
  // 4.00019, just above 2.00e-4, and the difference is 1.9e-4; for 2.00021 the difference is
  // 2.1e-4. The swapped grid has the same 24 voxels as the reference, so comparing counts would
  // miss it.
  const Case cases[] = {
    {"same", grid(4, 3, 2, 2.0f, 2.0f, 3.0f), true},
    {"voxel size inside the tolerance", grid(4, 3, 2, 2.0f, 2.00019f, 3.0f), true},
    {"voxel size outside the tolerance", grid(4, 3, 2, 2.0f, 2.00021f, 3.0f), false},
    {"z voxel size", grid(4, 3, 2, 2.0f, 2.0f, 3.1f), false},
    {"x size", grid(5, 3, 2, 2.0f, 2.0f, 3.0f), false},
    {"y size", grid(4, 2, 2, 2.0f, 2.0f, 3.0f), false},
    {"z size", grid(4, 3, 3, 2.0f, 2.0f, 3.0f), false},
    {"x and y swapped", grid(3, 4, 2, 2.0f, 2.0f, 3.0f), false},
  };
  const CudaVolume a(ref);
  for (const Case& c : cases) {
    // The same grid is given as a device volume, a host volume and a 4D device volume, because
    // each has comparison operators of its own. Both == and != are tried so that they cannot drift
    // apart.
    const CudaVolume b(c.other);
    const CudaVolume4D b4(c.other);
    EXPECT_EQ(a == b, c.equal) << c.name;
    EXPECT_EQ(a != b, !c.equal) << c.name;
    EXPECT_EQ(a == c.other, c.equal) << c.name;
    EXPECT_EQ(a != c.other, !c.equal) << c.name;
    EXPECT_EQ(a == b4, c.equal) << c.name;
    EXPECT_EQ(a != b4, !c.equal) << c.name;
  }
}

TEST(CudaVolumeGrid, VoxelValuesAndSettingsAreNotCompared)
{
  volume<float> h = random_volume(3, 3, 3, 1);
  CudaVolume a(h);
  h.setinterpolationmethod(PELVAR::spline);
  // The device volume a was made before this, so it keeps the random values and the earlier
  // interpolation setting while h now has neither.
  h = 5.0f;
  EXPECT_TRUE(a == CudaVolume(h));
}

// ---- voxel-wise arithmetic --------------------------------------------------------------

class CudaVolumeArithmetic : public ::testing::Test
{
protected:
  // The three seeds and ranges differ, so an operation that mixes up its operands gives other
  // bits. Google Test builds the fixture anew for each test.
  const volume<float> ha = random_volume(7, 5, 3, 11, -3.0f, 3.0f);
  const volume<float> hb = random_volume(7, 5, 3, 12, 0.5f, 4.0f);
  const volume<float> hc = random_volume(7, 5, 3, 13, -2.0f, 2.0f);
};

// Each device operation gives the bits of the same float operations on the host.
TEST_F(CudaVolumeArithmetic, BitIdenticalToTheSameFloatOperationsOnTheHost)
{
  // Neither this factor nor the reciprocal of div is exact in float, so a change in where rounding
  // happens shows in the last bit.
  const float s = 0.37f;
  const float div = 3.0f;
  struct Case {
    const char* name;
    std::function<void(CudaVolume& a, const CudaVolume& b, const CudaVolume& c)> device;
    std::function<float(float a, float b, float c)> host;
  };
  // Each row pairs the device call with the float expression it must equal. The two MultiplyAndAdd
  // rows use a fused multiply-add, which rounds once, while b - c is rounded before it enters.
  // Writing s * b + a on one side only would round twice and could differ in the last bit.
  const Case cases[] = {
    {"+=", [](CudaVolume& a, const CudaVolume& b, const CudaVolume&) { a += b; },
     [](float a, float b, float) { return a + b; }},
    {"-=", [](CudaVolume& a, const CudaVolume& b, const CudaVolume&) { a -= b; },
     [](float a, float b, float) { return a - b; }},
    {"*=", [](CudaVolume& a, const CudaVolume& b, const CudaVolume&) { a *= b; },
     [](float a, float b, float) { return a * b; }},
    // Division multiplies by the reciprocal rounded to float.
    {"/=", [&](CudaVolume& a, const CudaVolume&, const CudaVolume&) { a /= div; },
     [&](float a, float, float) { return a * static_cast<float>(1.0 / div); }},
    {"-", [](CudaVolume& a, const CudaVolume& b, const CudaVolume&) { a = a - b; },
     [](float a, float b, float) { return a - b; }},
    {"*", [](CudaVolume& a, const CudaVolume& b, const CudaVolume&) { a = a * b; },
     [](float a, float b, float) { return a * b; }},
    {"/", [&](CudaVolume& a, const CudaVolume&, const CudaVolume&) { a = a / div; },
     [&](float a, float, float) { return a * static_cast<float>(1.0 / div); }},
    {"= value", [](CudaVolume& a, const CudaVolume&, const CudaVolume&) { a = -1.25f; },
     [](float, float, float) { return -1.25f; }},
    {"MultiplyAndAddToMe", [&](CudaVolume& a, const CudaVolume& b, const CudaVolume&) { a.MultiplyAndAddToMe(b, s); },
     [&](float a, float b, float) { return std::fma(s, b, a); }},
    {"SubtractMultiplyAndAddToMe",
     [&](CudaVolume& a, const CudaVolume& b, const CudaVolume& c) { a.SubtractMultiplyAndAddToMe(b, c, s); },
     [&](float a, float b, float c) { return std::fma(s, b - c, a); }},
    {"SubtractSquareAndAddToMe",
     [](CudaVolume& a, const CudaVolume& b, const CudaVolume& c) { a.SubtractSquareAndAddToMe(b, c); },
     [](float a, float b, float c) { return a + (b - c) * (b - c); }},
  };
  const CudaVolume b(hb), c(hc);
  for (const Case& k : cases) {
    // A fresh copy for each case, since the operations change a in place and the host expression
    // starts from ha.
    CudaVolume a(ha);
    k.device(a, b, c);
    const std::vector<float> got = voxels(a);
    ASSERT_EQ(got.size(), 105u) << k.name;
    for (size_t i = 0; i < got.size(); i++) {
      // Device voxels come back in the order of the host's linear storage, so one index serves all
      // three operands.
      const float want = k.host(ha.fbegin()[i], hb.fbegin()[i], hc.fbegin()[i]);
      ASSERT_EQ(got[i], want) << k.name << " at " << i;
    }
  }
  // The compound operators match the host volume's own.
  CudaVolume a(ha);
  // Two operations in a row show that the second works on the result of the first.
  a += b;
  a *= c;
  volume<float> h = ha;
  h += hb;
  h *= hc;
  EXPECT_EQ(voxels(a), voxels(h));
}

TEST_F(CudaVolumeArithmetic, RefusalsNameTheOperation)
{
  CudaVolume a(ha);
  // One slice more than a, with equal x and y sizes.
  const CudaVolume other(random_volume(7, 5, 4, 1));
  const CudaVolume b(hb);
  CudaVolume empty;
  const CudaVolume empty2;
  struct Case {
    const char* expected;
    std::function<void()> call;
  };
  // Dividing an empty volume by zero gives the message about zero, so the divisor is checked
  // whether or not there are voxels. The three-operand methods are called twice, with the wrong
  // grid in each argument in turn, to show that both are compared with a.
  const Case cases[] = {
    {"CudaVolume::operator+=: Mismatched volumes", [&] { a += other; }},
    {"CudaVolume::operator-=: Mismatched volumes", [&] { a -= other; }},
    {"CudaVolume::operator*=: Mismatched volumes", [&] { a *= other; }},
    // Two empty volumes share the default grid: emptiness is what is refused.
    {"CudaVolume::operator+=: Empty volume", [&] { empty += empty2; }},
    {"CudaVolume::operator-=: Empty volume", [&] { empty -= empty2; }},
    {"CudaVolume::operator*=: Empty volume", [&] { empty *= empty2; }},
    {"CudaVolume::operator/=: Division by zero", [&] { a /= 0.0f; }},
    {"CudaVolume::operator/=: Division by zero", [&] { empty /= 0.0f; }},
    {"CudaVolume::MultiplyAndAddToMe: Dimension mismatch", [&] { a.MultiplyAndAddToMe(other, 1.0f); }},
    {"CudaVolume::SubtractMultiplyAndAddToMe: Dimension mismatch", [&] { a.SubtractMultiplyAndAddToMe(other, b, 1.0f); }},
    {"CudaVolume::SubtractMultiplyAndAddToMe: Dimension mismatch", [&] { a.SubtractMultiplyAndAddToMe(b, other, 1.0f); }},
    {"CudaVolume::SubtractSquareAndAddToMe: Dimension mismatch", [&] { a.SubtractSquareAndAddToMe(other, b); }},
    {"CudaVolume::SubtractSquareAndAddToMe: Dimension mismatch", [&] { a.SubtractSquareAndAddToMe(b, other); }},
    {"CudaVolume::Sum: Mismatched volumes", [&] { a.Sum(other); }},
    {"CudaVolume::SumOfSquares: Mismatched volumes", [&] { a.SumOfSquares(other); }},
    {"CudaVolume::Max: Mismatched volumes", [&] { a.Max(other); }},
    {"CudaVolume::MaxAbs: Mismatched volumes", [&] { a.MaxAbs(other); }},
    // The difference operator passes on the refusal of the compound one.
    {"CudaVolume::operator-=: Mismatched volumes", [&] { (void)(a - other); }},
  };
  for (const Case& c : cases) {
    const Refusal r = refusal_of(c.call);
    EXPECT_EQ(r.first_line, std::string("DRAVEL::") + c.expected);
    EXPECT_TRUE(wrapped_in_cudavolume_cpp(r.thrown)) << r.thrown;
  }
  // Nothing was changed by a refusal.
  EXPECT_EQ(voxels(a), voxels(ha));
  // Division of an empty volume by anything else is no error.
  EXPECT_NO_THROW(empty /= 2.0f);
}

// ---- reductions ----------------------------------------------------------------------------

TEST(CudaVolumeReduction, MaskedSumsMatchTheHostOverZeroOneMasks)
{
  const volume<float> h = random_volume(9, 7, 5, 21, -10.0f, 10.0f);
  volume<float> m = random_volume(9, 7, 5, 22);
  // Values strictly between the limits become 1 and the rest 0. With such a mask, weighting by the
  // mask and selecting by it give the same sums.
  m.binarise(0.0f, 2.0f);  // about half the voxels
  const CudaVolume d(h), dm(m);
  const double sum = h.sum(m);
  const double ssq = h.sumsquares(m);
  // The tolerances are relative. The plain sum adds up in double and gets 1e-12; for the squares
  // each one is first rounded to float, which costs up to about 6e-8 of its value, so 1e-6 is
  // allowed.
  EXPECT_NEAR(d.Sum(dm), sum, 1e-12 * std::fabs(sum));
  EXPECT_NEAR(d.SumOfSquares(dm), ssq, 1e-6 * ssq);
  // Without a mask, over every voxel.
  EXPECT_NEAR(d.Sum(), h.sum(), 1e-12 * std::fabs(h.sum()));
  // A volume without voxels given as mask stands for no mask, and is not refused as a mismatch.
  EXPECT_NEAR(d.Sum(CudaVolume()), h.sum(), 1e-12 * std::fabs(h.sum()));
  EXPECT_NEAR(d.SumOfSquares(CudaVolume()), h.sumsquares(), 1e-6 * h.sumsquares());
}

TEST(CudaVolumeReduction, UnmaskedSumsAccumulateInDouble)
{
  // 2^24 + 1 + 1 + ... : a float accumulator would lose every added 1.
  volume<float> h(1001, 1, 1);
  h = 1.0f;
  // Above 2^24 floats are 2 apart, so 2^24 + 1 rounds back to 2^24. The large value comes first,
  // so that all 1000 ones are added after it.
  h.value(0, 0, 0) = 16777216.0f;
  const CudaVolume d(h);
  EXPECT_EQ(d.Sum(), 16777216.0 + 1000.0);
  // Each square is taken in float, then added in double.
  EXPECT_EQ(d.SumOfSquares(CudaVolume()), 16777216.0 * 16777216.0 + 1000.0);
}

TEST(CudaVolumeReduction, MaxAndMaxAbsWithAndWithoutMask)
{
  volume<float> h(4, 1, 1);
  // All values are negative, so a maximum that started from 0 would give 0 instead of -2. The
  // largest magnitude lies in the voxel that the mask below sets to zero.
  h.value(0, 0, 0) = -7.0f;
  h.value(1, 0, 0) = -2.0f;
  h.value(2, 0, 0) = -3.0f;
  h.value(3, 0, 0) = -5.0f;
  volume<float> m(4, 1, 1);
  m = 1.0f;
  m.value(0, 0, 0) = 0.0f;
  volume<float> w(4, 1, 1);
  // A mask that is not 0 or 1 shows that it weights the voxels: the products are -3.5, -1, -1.5
  // and -2.5, with maximum -1 and sum -8.5.
  w = 0.5f;
  const CudaVolume d(h), dm(m), dw(w), empty;
  struct Case {
    const char* name;
    double got, expected;
  };
  // With the mask m the products are 0, -2, -3 and -5, hence 0 for Max and 5 for MaxAbs. The empty
  // volume gives the starting value of each reduction: the lowest double for Max and 0 for the
  // others.
  const Case cases[] = {
    {"Max", d.Max(empty), -2.0},
    {"MaxAbs", d.MaxAbs(empty), 7.0},
    // The mask multiplies: a zero in it brings in the value 0.
    {"masked Max with zeros in the mask", d.Max(dm), 0.0},
    {"masked MaxAbs", d.MaxAbs(dm), 5.0},
    {"Max weighted", d.Max(dw), -1.0},
    {"Sum weighted", d.Sum(dw), -8.5},
    {"Max of an empty volume", empty.Max(empty), std::numeric_limits<double>::lowest()},
    {"MaxAbs of an empty volume", empty.MaxAbs(empty), 0.0},
    {"Sum of an empty volume", empty.Sum(), 0.0},
    {"SumOfSquares of an empty volume", empty.SumOfSquares(empty), 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

// ---- binarisation and random fill ---------------------------------------------------------

TEST(CudaVolumeBinarise, StrictLimitsAndNonFiniteVoxels)
{
  // The values sit on and next to the limits: 0 and 1 exactly, a tiny positive one, the largest
  // float, and the non-finite ones.
  const std::vector<float> v{-1.0f, 0.0f, 1e-30f, 0.5f, 1.0f, 2.0f, FLT_MAX, inf_f, nan_f, -inf_f};
  volume<float> h(static_cast<int64_t>(v.size()), 1, 1);
  for (size_t i = 0; i < v.size(); i++) h.value(static_cast<int64_t>(i), 0, 0) = v[i];
  CudaVolume one(h);
  one.Binarise(0.0f);
  // 0 fails the strict lower limit and 1e-30 passes it. With one argument the largest float acts
  // as a strict upper limit, so FLT_MAX itself and infinity give 0. NaN fails every comparison and
  // gives 0 too.
  EXPECT_EQ(voxels(one), (std::vector<float>{0, 0, 1, 1, 1, 1, 0, 0, 0, 0}));
  CudaVolume two(h);
  two.Binarise(0.0f, 1.0f);
  // Now 1 is the upper limit and is left out, so just 1e-30 and 0.5 remain.
  EXPECT_EQ(voxels(two), (std::vector<float>{0, 0, 1, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(CudaVolumeNormRand, RepeatableIndependentOfSizeAndOfTheRightMoments)
{
  CudaVolume a(volume<float>(50, 40, 50));  // 10^5 voxels
  CudaVolume b(volume<float>(50, 40, 50));
  a.MakeNormRand(5.0f, 2.0f);
  // The second volume must get the same values as the first, so the fill cannot depend on a
  // generator state that carries over from one call to the next.
  b.MakeNormRand(5.0f, 2.0f);
  const std::vector<float> va = voxels(a);
  EXPECT_EQ(va, voxels(b));
  // Voxel n depends on n alone, not on the size of the volume.
  CudaVolume small(volume<float>(7, 3, 1));
  small.MakeNormRand(5.0f, 2.0f);
  const std::vector<float> vs = voxels(small);
  // 7 * 3 * 1 = 21 voxels. The match is by linear index and not by position: index 7 is voxel (0,
  // 1, 0) in the small volume and (7, 0, 0) in the large one.
  EXPECT_EQ(vs, std::vector<float>(va.begin(), va.begin() + 21));
  double s = 0.0, ss = 0.0;
  for (float x : va) {
    s += x;
    ss += static_cast<double>(x) * x;
  }
  const double n = static_cast<double>(va.size());
  const double mean = s / n;
  // The sample deviation from the running sums, with n - 1 in the divisor.
  const double sd = std::sqrt((ss - n * mean * mean) / (n - 1.0));
  // For 10^5 independent draws with deviation 2 the standard error is about 0.006 for the mean and
  // 0.0045 for the deviation. The limits are about eight and four times that, and since the fill
  // is repeatable the outcome does not vary from run to run.
  EXPECT_NEAR(mean, 5.0, 0.05);
  EXPECT_NEAR(sd, 2.0, 0.02);
  // Another mean and deviation is another fill.
  a.MakeNormRand(0.0f, 1.0f);
  EXPECT_NE(voxels(a), va);
}

// ---- Thrust error notes ---------------------------------------------------------------------

// Each guarded Thrust call of a routine writes its note on standard error when Thrust
// fails; the routine then fails through its wrapper.
TEST(CudaVolumeThrustNotes, EachRoutineWritesItsNoteAndFails)
{
  const volume<float> h = random_volume(3, 2, 2, 5);
  const CudaVolume b(h);
  // This gives SetHdr a 4D volume, an overload with a note of its own.
  const CudaVolume4D four(b, 2, true);
  struct Case {
    const char* note;
    std::function<void(CudaVolume& a)> call;
  };
  // Sum, SumOfSquares, Max and MaxAbs appear twice, because a mask leads to inner_product and no
  // mask, or an empty one, to reduce. Assigning a host volume and setting the header from one go
  // through the same routine, with a note for each of its two steps. The notes are matched to the
  // last character, including the space at the end.
  const Case cases[] = {
    {"thrust::system_error thrown in CudaVolume::common_assignment_from_pelvar_vol after transfer with message: ",
     [&](CudaVolume& a) { a = h; }},
    {"thrust::system_error thrown in CudaVolume::common_assignment_from_pelvar_vol after resize() with message: ",
     [&](CudaVolume& a) { a.SetHdr(h); }},
    {"thrust::system_error thrown in CudaVolume::SetHdr with message: ", [&](CudaVolume& a) { a.SetHdr(four); }},
    {"thrust::system_error thrown in CudaVolume::GetVolume with message: ", [&](CudaVolume& a) { a.GetVolume(); }},
    {"thrust::system_error thrown in CudaVolume::operator+= with message: ", [&](CudaVolume& a) { a += b; }},
    {"thrust::system_error thrown in CudaVolume::operator-= with message: ", [&](CudaVolume& a) { a -= b; }},
    {"thrust::system_error thrown in CudaVolume::operator*= with message: ", [&](CudaVolume& a) { a *= b; }},
    {"thrust::system_error thrown in CudaVolume::operator/= with message: ", [&](CudaVolume& a) { a /= 2.0f; }},
    {"thrust::system_error thrown in CudaVolume::operator= with message: ", [&](CudaVolume& a) { a = 2.0f; }},
    {"thrust::system_error thrown in CudaVolume::MultiplyAndAddToMe: with message: ",
     [&](CudaVolume& a) { a.MultiplyAndAddToMe(b, 2.0f); }},
    {"thrust::system_error thrown in CudaVolume::Binarise_1: with message: ", [&](CudaVolume& a) { a.Binarise(0.0f); }},
    {"thrust::system_error thrown in CudaVolume::Binarise_2: with message: ",
     [&](CudaVolume& a) { a.Binarise(0.0f, 1.0f); }},
    {"thrust::system_error thrown in CudaVolume::MakeRandom: with message: ",
     [&](CudaVolume& a) { a.MakeNormRand(0.0f, 1.0f); }},
    {"thrust::system_error thrown in CudaVolume::Sum in call inner_product: with message: ",
     [&](CudaVolume& a) { a.Sum(b); }},
    {"thrust::system_error thrown in CudaVolume::Sum in call reduce: with message: ", [&](CudaVolume& a) { a.Sum(); }},
    {"thrust::system_error thrown in CudaVolume::SumOfSquares in call inner_product: with message: ",
     [&](CudaVolume& a) { a.SumOfSquares(b); }},
    {"thrust::system_error thrown in CudaVolume::SumOfSquares in call reduce: with message: ",
     [&](CudaVolume& a) { a.SumOfSquares(CudaVolume()); }},
    {"thrust::system_error thrown in CudaVolume::Max in call inner_product: with message: ",
     [&](CudaVolume& a) { a.Max(b); }},
    {"thrust::system_error thrown in CudaVolume::Max in call reduce: with message: ",
     [&](CudaVolume& a) { a.Max(CudaVolume()); }},
    {"thrust::system_error thrown in CudaVolume::MaxAbs in call inner_product: with message: ",
     [&](CudaVolume& a) { a.MaxAbs(b); }},
    {"thrust::system_error thrown in CudaVolume::MaxAbs in call reduce: with message: ",
     [&](CudaVolume& a) { a.MaxAbs(CudaVolume()); }},
    {"thrust::system_error thrown in cuda_volume_utils::divide_within_mask: with message: ",
     [&](CudaVolume& a) { a.DivideWithinMask(b, b); }},
  };
  for (const Case& c : cases) {
    // The volume is built before the failure is armed; its own transfer would otherwise use up the
    // failure, and the constructor would throw outside message_of.
    CudaVolume a(h);
    test_util::CoutCapture quiet;
    testing::internal::CaptureStderr();
    // Arms a failure for the next guarded Thrust call, so nothing that makes such a call may come
    // between this line and the case. The rows that build an empty CudaVolume inside the lambda
    // rely on its constructor making none.
    DRAVEL::DravelCudaHelperFunctions::FailNextThrustCall();
    // message_of catches the exception, so the captured standard error is collected on the next
    // line even when the routine throws.
    const std::string thrown = test_util::message_of([&] { c.call(a); });
    const std::string err = testing::internal::GetCapturedStderr();
    // The note must open the output; what follows it is the message from Thrust, which is not
    // compared.
    EXPECT_EQ(err.rfind(c.note, 0), 0u) << c.note << "\n got: " << err;
    EXPECT_TRUE(wrapped_in_cudavolume_cpp(thrown)) << thrown;
  }
}

} // namespace
