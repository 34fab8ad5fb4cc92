// The device 4D volume: shapes and headers, per-volume access, grid comparison,
// arithmetic over the series, the sum over volumes, masked smoothing and division of
// every volume, transfers to the host, and their refusals.
#include "cudavolume_test_util.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelvar/imageio.h"
#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/hipcpu/hipcpu_testing.h"

using DRAVEL::CudaVolume;
using DRAVEL::CudaVolume4D;
using PELVAR::volume;
using namespace cudavolume_test;

namespace {

// The volume comes in by value, so setdims changes a copy and the caller's volume keeps its own
// voxel sizes. Returning it lets const fixture members and temporaries be built in one expression.
volume<float> with_dims(volume<float> v, float dx, float dy, float dz)
{
  v.setdims(dx, dy, dz);
  return v;
}

// A series of three volumes on a 4 x 3 x 2 grid of 2 x 2 x 3 mm voxels.
class CudaVolume4DTest : public ::testing::Test
{
protected:
  // Three volumes of 24 voxels each, 72 values in all. The members below are initialised in the
  // order they are declared, so h4 and h3 must stay above d4 and d3, which are built from them.
  const volume<float> h4 = with_dims(random_volume(4, 3, 2, 91, -1.0f, 1.0f, 3), 2.0f, 2.0f, 3.0f);
  // Values run from 0.5 to 1.5, so a product with h3 does not vanish, and a threshold between
  // those limits splits the grid into voxels inside and outside a mask.
  const volume<float> h3 = with_dims(random_volume(4, 3, 2, 92, 0.5f, 1.5f), 2.0f, 2.0f, 3.0f);
  // This member is not const because many tests call the non-const overloads on it. GoogleTest
  // builds a new fixture for each test, so a change made in one test does not reach the next.
  CudaVolume4D d4{h4};
  const CudaVolume d3{h3};

  // Gives the voxels of volume t alone, in storage order, to compare with one 24-voxel stretch of
  // a downloaded series.
  std::vector<float> host_volume(const volume<float>& v, int64_t t) const
  {
    return std::vector<float>(v.fbegin(t), v.fend(t));
  }
};

TEST_F(CudaVolume4DTest, ShapeHeaderAndStorageOrderFromTheHost)
{
  // Size() without an index counts the voxels of one volume, 4 x 3 x 2 = 24, and leaves the series
  // length out. The length is Size(3).
  EXPECT_EQ(d4.Size(), 24u);
  EXPECT_EQ(d4.Size(0), 4u);
  EXPECT_EQ(d4.Size(2), 2u);
  EXPECT_EQ(d4.Size(3), 3u);
  EXPECT_EQ(d4.Vxs(2), 3.0f);
  // Matrix indices start at 1, so (3, 3) is the z voxel size of 3 mm. The inverse has 1 / 2 mm =
  // 0.5 at (1, 1).
  EXPECT_EQ(d4.Ima2WorldMatrix()(3, 3), 3.0);
  EXPECT_EQ(d4.World2ImaMatrix()(1, 1), 0.5);
  // Volume t starts t Size() voxels into the series, in the host's storage order.
  std::vector<float> raw(72);
  // The raw device pointer is read without the class's own download, so the layout is checked
  // independently of GetVolume. ASSERT stops the test here, since raw has nothing to compare if
  // the copy failed.
  ASSERT_EQ(hipMemcpy(raw.data(), d4.GetPtr(), 72 * sizeof(float), hipMemcpyDeviceToHost), hipSuccess);
  EXPECT_EQ(raw, voxels(h4));
  // Pointer and iterator differences count floats, not bytes: volume 2 starts at 2 x 24 = 48.
  EXPECT_EQ(d4.GetPtr(2) - d4.GetPtr(), 48);
  const CudaVolume4D& c4 = d4;
  EXPECT_EQ(c4.GetPtr(1) - c4.GetPtr(), 24);
  // End(t) is one past the last voxel of volume t, so a range may span several volumes: End(2) -
  // Begin(0) covers all 72 voxels, and End(2) - Begin(1) the last 48.
  EXPECT_EQ(d4.End(2) - d4.Begin(0), 72);
  EXPECT_EQ(c4.End(2) - c4.Begin(1), 48);
  EXPECT_EQ(d4.End(0) - d4.Begin(0), 24);
  // Download, whole and one volume, with the header.
  const volume<float> back = d4.GetVolume();
  EXPECT_EQ(back.tsize(), 3);
  EXPECT_EQ(back.zdim(), 3.0f);
  EXPECT_EQ(voxels(back), voxels(h4));
  volume<float> one;
  // The output starts empty and takes its shape and voxel sizes from the series, with a length of
  // one volume.
  d4.GetVolume(1, one);
  EXPECT_EQ(one.tsize(), 1);
  EXPECT_EQ(one.ydim(), 2.0f);
  EXPECT_EQ(voxels(one), host_volume(h4, 1));
}

TEST_F(CudaVolume4DTest, ConstructionAndHeaderForms)
{
  // Copies with and without voxels.
  EXPECT_EQ(voxels(CudaVolume4D(d4)), voxels(h4));
  // With false only the shape is taken over; the new voxels are zero and not left undefined.
  const CudaVolume4D zeros(d4, false);
  EXPECT_EQ(zeros.Size(3), 3u);
  EXPECT_EQ(voxels(zeros), std::vector<float>(72, 0.0f));
  // nv copies of a 3D volume.
  const CudaVolume4D rep(d3, 2, true);
  EXPECT_EQ(rep.Size(3), 2u);
  EXPECT_EQ(rep.Vxs(2), 3.0f);
  std::vector<float> twice = voxels(h3);
  twice.insert(twice.end(), twice.begin(), twice.end());
  EXPECT_EQ(voxels(rep), twice);
  // The same constructor with false ignores the values of d3 and gives 2 x 24 zeros.
  EXPECT_EQ(voxels(CudaVolume4D(d3, 2, false)), std::vector<float>(48, 0.0f));
  // SetHdr from a 3D volume on an empty series: the grid with nv zero volumes.
  CudaVolume4D e;
  EXPECT_EQ(e.Size(3), 0u);
  // The series had no storage, so all 72 voxels are new and come out as zero. The values of d3 are
  // not copied, only its grid.
  e.SetHdr(d3, 3);
  EXPECT_EQ(e.Size(0), 4u);
  EXPECT_EQ(e.Size(3), 3u);
  EXPECT_EQ(voxels(e), std::vector<float>(72, 0.0f));
  // From a host volume: its own number of volumes, or the one asked for.
  CudaVolume4D f;
  // A count of 0 stands for the host volume's own length, here 3. Any other count replaces it, as
  // the 5 below does on the same grid.
  f.SetHdr(h4, 0);
  EXPECT_EQ(f.Size(3), 3u);
  f.SetHdr(h4, 5);
  EXPECT_EQ(f.Size(3), 5u);
  EXPECT_EQ(f.Vxs(0), 2.0f);
  // Assignment copies everything; a series assigned to itself stays as it is.
  CudaVolume4D g;
  g = d4;
  EXPECT_EQ(voxels(g), voxels(h4));
  g = g;
  EXPECT_EQ(voxels(g), voxels(h4));
  // Source and target are the same object here, so the header must not be cleared before it is
  // read.
  g.SetHdr(g);
  EXPECT_EQ(voxels(g), voxels(h4));
  // SetHdr from another series takes its shape and keeps what fits.
  CudaVolume4D s(d3, 1, true);
  // The series grows from 24 to 72 voxels. Its first 24 keep the values of h3; the test makes no
  // claim about the voxels added after them.
  s.SetHdr(d4);
  EXPECT_EQ(s.Size(3), 3u);
  const std::vector<float> sv = voxels(s);
  EXPECT_EQ(std::vector<float>(sv.begin(), sv.begin() + 24), voxels(h3));
}

TEST_F(CudaVolume4DTest, FillAndPerVolumeAssignment)
{
  CudaVolume4D empty;
  // Filling a series without voxels is allowed and does nothing, unlike the in-place arithmetic,
  // which refuses an empty series.
  EXPECT_NO_THROW(empty = 2.0f);
  EXPECT_EQ(empty.Size(3), 0u);
  CudaVolume4D f(d4);
  f = 1.5f;
  EXPECT_EQ(voxels(f), std::vector<float>(72, 1.5f));
  // Only volume 1 changes, through the proxy and through SetVolume.
  f[1] = d3;
  f.SetVolume(2, d3);
  // The download is cut into three stretches of 24. The first must still hold 1.5, which shows
  // that neither assignment wrote outside its own volume.
  const std::vector<float> got = voxels(f);
  EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 24), std::vector<float>(24, 1.5f));
  EXPECT_EQ(std::vector<float>(got.begin() + 24, got.begin() + 48), voxels(h3));
  EXPECT_EQ(std::vector<float>(got.begin() + 48, got.end()), voxels(h3));
}

// Swap hands grids, voxel sizes and values across, with the same device memory; a
// SetHdr of the size a buffer already has keeps its values (they are not set again).
TEST_F(CudaVolume4DTest, SwapExchangesSeriesWithoutCopyingAndSetHdrKeepsStaleValues)
{
  CudaVolume4D a(d4);
  // Grid, voxel sizes and length all differ from d4 (3 x 2 x 5 x 2 = 60 voxels against 72), so a
  // property that Swap left behind would show up in the checks.
  const volume<float> other = with_dims(random_volume(3, 2, 5, 93, -1.0f, 1.0f, 2), 1.0f, 1.5f, 2.5f);
  CudaVolume4D b(other);
  // The addresses are taken before the swap. Finding them exchanged afterwards shows that the
  // buffers changed owner and no voxels were copied.
  const float* pa = a.GetPtr();
  const float* pb = b.GetPtr();
  a.Swap(b);
  EXPECT_EQ(a.GetPtr(), pb);
  EXPECT_EQ(b.GetPtr(), pa);
  EXPECT_EQ(voxels(a), voxels(other));
  EXPECT_EQ(voxels(b), voxels(h4));
  const std::vector<unsigned int> want_a{3, 2, 5, 2}, want_b{4, 3, 2, 3};
  for (unsigned int i = 0; i < 4; i++) {
    EXPECT_EQ(a.Size(i), want_a[i]) << i;
    EXPECT_EQ(b.Size(i), want_b[i]) << i;
  }
  EXPECT_FLOAT_EQ(a.Vxs(1), 1.5f);
  EXPECT_FLOAT_EQ(b.Vxs(2), 3.0f);
  EXPECT_TRUE(a == other);
  EXPECT_TRUE(b == h4);
  // Into an empty series and back: the storage moves, the empty one stays empty.
  CudaVolume4D empty;
  // The buffer at pa began in a, went to b in the first swap and now belongs to the series that
  // was empty.
  empty.Swap(b);
  EXPECT_EQ(b.Size(3), 0u);
  EXPECT_EQ(empty.GetPtr(), pa);
  // Stale values survive a SetHdr of the same number of voxels.
  empty.SetHdr(d3, 3);
  // 3 volumes of 24 voxels need the 72 floats already there, so the buffer stays in place and
  // still holds h4. A caller who needs zeros after SetHdr has to fill the series.
  EXPECT_EQ(empty.GetPtr(), pa);
  EXPECT_EQ(voxels(empty), voxels(h4));
}

TEST_F(CudaVolume4DTest, GridComparisonIgnoresTheNumberOfVolumes)
{
  // These two differ only in length, 3 volumes against 1, and must still compare equal. Code that
  // walks a whole series must therefore compare Size(3) as well.
  const CudaVolume4D field(d3, 3, false), single(d3, 1, false);
  EXPECT_TRUE(field == single);
  EXPECT_TRUE(field == d3);
  EXPECT_TRUE(single == d3);
  EXPECT_TRUE(d3 == field);
  EXPECT_TRUE(field == h3);
  EXPECT_FALSE(field != h4);
  // Voxel sizes within 5e-5 of their sum still match; other sizes do not.
  EXPECT_TRUE(field == CudaVolume(with_dims(h3, 2.0f, 2.00019f, 3.0f)));
  // The limit here is 5e-5 x (2 + 2.0003), about 0.00020002. A difference of 0.0003 exceeds it,
  // while the 0.00019 in the line above stays below its own limit of about 0.00020001.
  EXPECT_TRUE(field != CudaVolume(with_dims(h3, 2.0f, 2.0003f, 3.0f)));
  EXPECT_TRUE(field != CudaVolume4D(random_volume(4, 3, 3, 1)));
  EXPECT_TRUE(field != random_volume(3, 3, 2, 1));
}

TEST_F(CudaVolume4DTest, ArithmeticOverTheSeriesMatchesTheHost)
{
  const volume<float> hb = with_dims(random_volume(4, 3, 2, 93, 0.5f, 2.0f, 3), 2.0f, 2.0f, 3.0f);
  const CudaVolume4D b(hb);
  // Each case gives the same operation twice, once on the device series and once on the host
  // volume that serves as reference.
  struct Case {
    const char* name;
    std::function<void(CudaVolume4D&)> device;
    std::function<void(volume<float>&)> host;
  };
  const Case cases[] = {
    {"+=", [&](CudaVolume4D& a) { a += b; }, [&](volume<float>& a) { a += hb; }},
    {"-=", [&](CudaVolume4D& a) { a -= b; }, [&](volume<float>& a) { a -= hb; }},
    {"*=", [&](CudaVolume4D& a) { a *= b; }, [&](volume<float>& a) { a *= hb; }},
    {"-", [&](CudaVolume4D& a) { a = a - b; }, [&](volume<float>& a) { a = a - hb; }},
    {"*", [&](CudaVolume4D& a) { a = a * b; }, [&](volume<float>& a) { a = a * hb; }},
    // A 3D right operand applies to every volume.
    {"*= 3D", [&](CudaVolume4D& a) { a *= d3; }, [&](volume<float>& a) { a *= h3; }},
  };
  // Both operands are copied afresh for each case, so no case works on the result of an earlier
  // one. The comparison is exact, so device and host must round each voxel alike.
  for (const Case& c : cases) {
    CudaVolume4D a(d4);
    volume<float> h = h4;
    c.device(a);
    c.host(h);
    EXPECT_EQ(voxels(a), voxels(h)) << c.name;
  }
  // The sum over volumes, in index order.
  const std::vector<float> s = voxels(d4.SumAlongFourthDim());
  for (size_t i = 0; i < 24; i++) {
    // The brackets matter: float addition is not associative, and exact equality holds only if the
    // device also adds volume 0 to volume 1 first and then volume 2.
    const float want = (h4.fbegin()[i] + h4.fbegin()[24 + i]) + h4.fbegin()[48 + i];
    ASSERT_EQ(s[i], want) << i;
  }
  // With a single volume there is nothing to add, so the sum must be that volume unchanged, with
  // its voxel sizes.
  const CudaVolume one = CudaVolume4D(d3, 1, true).SumAlongFourthDim();
  EXPECT_EQ(voxels(one), voxels(h3));
  EXPECT_EQ(one.Vxs(2), 3.0f);
}

TEST_F(CudaVolume4DTest, SmoothingAndDivisionActOnEveryVolumeAsOnA3DVolume)
{
  volume<float> m = h3;
  // Voxels of h3 from 0.8 up to 2 become 1 and the rest 0: a value of 0.7 falls outside the mask
  // and 1.2 inside. Both kinds are needed to see the mask at work.
  m.binarise(0.8f, 2.0f);
  const CudaVolume mask(m);
  // Adding 1 puts the divisor between 1.5 and 2.5, so no division by zero can blur the comparison.
  const CudaVolume divisor(h3 + 1.0f);
  CudaVolume4D smoothed(d4), divided(d4);
  smoothed.Smooth(5.0f, mask);
  divided.DivideWithinMask(divisor, mask);
  const std::vector<float> vs = voxels(smoothed), vd = voxels(divided);
  // The reference is the 3D class's own Smooth and DivideWithinMask, run on each volume by itself.
  // This shows that the volumes are treated separately and alike; it does not check the smoothed
  // values themselves.
  for (unsigned int t = 0; t < 3; t++) {
    volume<float> one;
    d4.GetVolume(t, one);
    CudaVolume s(one), d(one);
    s.Smooth(5.0f, mask);
    d.DivideWithinMask(divisor, mask);
    EXPECT_EQ(std::vector<float>(vs.begin() + 24 * t, vs.begin() + 24 * (t + 1)), voxels(s)) << t;
    EXPECT_EQ(std::vector<float>(vd.begin() + 24 * t, vd.begin() + 24 * (t + 1)), voxels(d)) << t;
  }
}

TEST_F(CudaVolume4DTest, WriteGivesAFourDImage)
{
  test_util::ScratchDir dir("cudavolume4d_write");
  // The file lives in the scratch directory, so dir must stay in scope until the image has been
  // read back.
  d4.Write(dir.path() + "/s.nii.gz");
  volume<float> back;
  PELVAR::read_volume4D(back, dir.path() + "/s.nii.gz");
  EXPECT_EQ(back.tsize(), 3);
  EXPECT_EQ(voxels(back), voxels(h4));
}

TEST_F(CudaVolume4DTest, RefusalsNameTheOperationAndChangeNothing)
{
  const CudaVolume4D other_grid(random_volume(4, 3, 3, 94, 0.0f, 1.0f, 3));
  const CudaVolume4D two_volumes(d3, 2, true);
  const CudaVolume other3(random_volume(4, 3, 3, 95));
  // Same matrix size as d3 but a y voxel size of 2.5 mm instead of 2, so only a check that
  // includes voxel sizes refuses it.
  const CudaVolume other_vxs(with_dims(h3, 2.0f, 2.5f, 3.0f));
  CudaVolume4D empty;
  const CudaVolume4D empty2;
  // It has a grid but no volumes. Summing it fails when the first volume is asked for, which is
  // why the expected message comes from the const volbegin.
  const CudaVolume4D no_volumes(d3, 0, false);
  volume<float> untouched = random_volume(2, 2, 2, 96);
  // The expected text leaves out the leading DRAVEL::, which the loop adds.
  struct Case {
    const char* expected;
    std::function<void()> call;
  };
  // Index 3 is the first volume out of range in a series of three. Some messages name an inner
  // routine: binary minus reports operator-=, and Smooth with a mask on another grid reports the
  // product with a 3D volume, because the refusal arises there.
  const Case cases[] = {
    {"CudaVolume4D::Size: Index out of range", [&] { d4.Size(4); }},
    {"CudaVolume4D::Vxs: Index out of range", [&] { d4.Vxs(3); }},
    {"CudaVolume4D::GetPtr: index out of range", [&] { d4.GetPtr(3); }},
    {"CudaVolume4D::GetPtr: index out of range", [&] { static_cast<const CudaVolume4D&>(d4).GetPtr(3); }},
    {"CudaVolume4D::volbegin: index out of range", [&] { d4.Begin(3); }},
    {"CudaVolume4D::volend: index out of range", [&] { d4.End(3); }},
    {"CudaVolume4D::volbegin:const: index out of range", [&] { static_cast<const CudaVolume4D&>(d4).Begin(3); }},
    {"CudaVolume4D::End:const: index out of range", [&] { static_cast<const CudaVolume4D&>(d4).End(3); }},
    {"CudaVolume4D::operator[]: indx out of range", [&] { d4[3] = d3; }},
    {"CudaVolume4D::operator=(CudaVolume): Mismatched 3D volume", [&] { d4[0] = other3; }},
    {"CudaVolume4D::operator=(CudaVolume): Mismatched 3D volume", [&] { d4[0] = other_vxs; }},
    {"CudaVolume4D::SetVolume: indx out of range", [&] { d4.SetVolume(3, d3); }},
    {"CudaVolume4D::SetVolume: Mismatched volumes", [&] { d4.SetVolume(0, other3); }},
    {"CudaVolume4D::SetVolume: Mismatched volumes", [&] { d4.SetVolume(0, other_vxs); }},
    {"CudaVolume4D::operator+=: Mismatched volumes", [&] { d4 += other_grid; }},
    {"CudaVolume4D::operator-=: Mismatched volumes", [&] { d4 -= other_grid; }},
    {"CudaVolume4D::operator*=(const CudaVolume4D&): Mismatched volumes", [&] { d4 *= other_grid; }},
    // Another number of volumes on the same grid: the series would be read past its end.
    {"CudaVolume4D::operator+=: Mismatched volumes", [&] { d4 += two_volumes; }},
    {"CudaVolume4D::operator-=: Mismatched volumes", [&] { d4 -= two_volumes; }},
    {"CudaVolume4D::operator*=(const CudaVolume4D&): Mismatched volumes", [&] { d4 *= two_volumes; }},
    {"CudaVolume4D::operator-=: Mismatched volumes", [&] { (void)(d4 - two_volumes); }},
    // The grid is tested before emptiness.
    {"CudaVolume4D::operator+=: Mismatched volumes", [&] { empty += other_grid; }},
    {"CudaVolume4D::operator+=: Empty volume", [&] { empty += empty2; }},
    {"CudaVolume4D::operator-=: Empty volume", [&] { empty -= empty2; }},
    {"CudaVolume4D::operator*=(const CudaVolume4D&): Empty volume", [&] { empty *= empty2; }},
    {"CudaVolume4D::operator*=(const CudaVolume&): Mismatched volumes", [&] { d4 *= other3; }},
    {"CudaVolume4D::operator*=(const CudaVolume&): Empty volume", [&] { empty *= CudaVolume(); }},
    {"CudaVolume::DivideWithinMask: Dimension mismatch", [&] { d4.DivideWithinMask(other3, d3); }},
    {"CudaVolume::DivideWithinMask: Dimension mismatch", [&] { d4.DivideWithinMask(d3, other3); }},
    {"CudaVolume4D::DivideWithinMask: Empty volume", [&] { empty.DivideWithinMask(CudaVolume(), CudaVolume()); }},
    {"CudaVolume4D::operator*=(const CudaVolume&): Mismatched volumes", [&] { d4.Smooth(2.0f, other3); }},
    {"CudaVolume4D::volbegin:const: index out of range", [&] { no_volumes.SumAlongFourthDim(); }},
    {"CudaVolume4D::GetVolume(indx,ovol): indx out of range", [&] { d4.GetVolume(3, untouched); }},
  };
  // The cases share d4, empty and untouched, so the checks after the loop cover all of them: a
  // refused call that had altered d4 or untouched would show there.
  for (const Case& c : cases) {
    const Refusal r = refusal_of(c.call);
    EXPECT_EQ(r.first_line, std::string("DRAVEL::") + c.expected);
    EXPECT_TRUE(wrapped_in_cudavolume_cpp(r.thrown)) << c.expected << ": " << r.thrown;
  }
  EXPECT_EQ(voxels(d4), voxels(h4));
  EXPECT_EQ(d4.Size(3), 3u);
  EXPECT_EQ(untouched.xsize(), 2);
  // random_volume gives the same voxels for the same arguments, so a second call rebuilds the
  // expected contents.
  EXPECT_EQ(voxels(untouched), voxels(random_volume(2, 2, 2, 96)));
}

TEST_F(CudaVolume4DTest, FailedDownloadOfOneVolumeIsReportedWithTheRuntimeError)
{
  volume<float> one;
  // The failure is armed directly before the download. d4 was uploaded by the fixture earlier, so
  // the copy that fails is the one inside GetVolume.
  hipcpu::testing::FailNextMemcpy(hipErrorInvalidValue);
  const Refusal r = refusal_of([&] { d4.GetVolume(1, one); });
  hipcpu::testing::Reset();
  EXPECT_EQ(r.first_line,
            "DRAVEL::CudaVolume4D::GetVolume(indx,ovol): Failed to copy memory from device: hipMemcpy returned an error: " +
                DRAVEL::DravelCudaHelperFunctions::cudaError2String(hipErrorInvalidValue));
  EXPECT_TRUE(wrapped_in_cudavolume_cpp(r.thrown)) << r.thrown;
}

TEST_F(CudaVolume4DTest, EachRoutineWritesItsThrustNoteAndFails)
{
  // The note is the fixed start of what the routine writes to stderr. The text of the Thrust error
  // follows it and is not compared.
  struct Case {
    const char* note;
    std::function<void(CudaVolume4D& a)> call;
  };
  // The product with a 3D volume works through the series one volume at a time and notes the
  // index, which is 0 here because the first call already fails.
  const Case cases[] = {
    {"thrust::system_error thrown in CudaVolume4D::common_assignment_from_pelvar_vol after memory allocation with message: ",
     [&](CudaVolume4D& a) { a.SetHdr(h4, 0); }},
    {"thrust::system_error thrown in CudaVolume4D::operator+= with message: ", [&](CudaVolume4D& a) { a += d4; }},
    {"thrust::system_error thrown in CudaVolume4D::operator-= with message: ", [&](CudaVolume4D& a) { a -= d4; }},
    {"thrust::system_error thrown in CudaVolume4D::operator*=(const CudaVolume4D&) with message: ",
     [&](CudaVolume4D& a) { a *= d4; }},
    {"thrust::system_error thrown in CudaVolume4D::operator*= with index: 0, and message: ",
     [&](CudaVolume4D& a) { a *= d3; }},
    {"thrust::system_error thrown in CudaVolume4D::GetVolume_1: with message: ", [&](CudaVolume4D& a) { a.GetVolume(); }},
  };
  for (const Case& c : cases) {
    // The copy is made before the failure is armed, so that the failing Thrust call is the one in
    // the routine under test and not one in the copy.
    CudaVolume4D a(d4);
    test_util::CoutCapture quiet;
    // Capturing must begin before the call and end with GetCapturedStderr, which also restores
    // stderr for the next case.
    testing::internal::CaptureStderr();
    DRAVEL::DravelCudaHelperFunctions::FailNextThrustCall();
    const std::string thrown = test_util::message_of([&] { c.call(a); });
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with a start position of 0 can match only at the beginning, so this tests that the
    // output starts with the note.
    EXPECT_EQ(err.rfind(c.note, 0), 0u) << c.note << "\n got: " << err;
    EXPECT_TRUE(wrapped_in_cudavolume_cpp(thrown)) << thrown;
  }
}

} // namespace
