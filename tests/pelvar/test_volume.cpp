/*
 * Checks the volume class against values worked out by hand: storage order, header fields,
 * extrapolation, copying, arithmetic, statistics, time-point views and the flag that marks spline
 * coefficients as valid. Many tests fill a volume through coded(), whose voxel values spell out
 * their own coordinates, so a wrong index shows up as a readable wrong number. Expected failures
 * go through code_of() and message_of(), which turn a thrown exception into something to compare.
 * Where a test must only read, it uses a const reference, because the writable accessors clear the
 * spline flag.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "pelvar/pelvar.h"
#include "../common/test_util.h"

using PELVAR::volume;
using test_util::message_of;

// Every member must compile for the three voxel types the program uses.
template class PELVAR::volume<float>;
// Explicit instantiation compiles the members that no test calls; ordinary use would compile only
// those that are called.
template class PELVAR::volume<double>;
template class PELVAR::volume<char>;

namespace {

// A volume whose voxel (x, y, z, t) holds 1000 t + 100 z + 10 y + x.
volume<float> coded(int64_t nx, int64_t ny, int64_t nz, int64_t nt = 1)
{
  return test_util::coded_volume<volume<float>>(nx, ny, nz, nt, 0.0f);
}

// Returns -1 when the callable does not throw, which cannot be mistaken for the positive codes
// expected here. An exception of another type is not caught and fails the calling test.
template <class E>
int code_of(E&& f)
{
  try {
    f();
  } catch (const PELVAR::PelvarException& e) {
    return e.code();
  }
  return -1;
}

} // namespace

TEST(VolumeStorage, LayoutIsXFastestThenYZT)
{
  const volume<float> v = coded(4, 3, 2, 2);
  EXPECT_EQ(v.nvoxels(), 24);
  EXPECT_EQ(v.totalElements(), 48);
  // ((t*zsize + z)*ysize + y)*xsize + x
  EXPECT_EQ(v.fbegin()[((1 * 2 + 1) * 3 + 2) * 4 + 3], 1123.0f);
  // fbegin(t) is the first element of time point t and fend(t) is one past its last, so time point
  // 1 covers elements 24 to 47.
  EXPECT_EQ(v.fbegin(1) - v.fbegin(), 24);
  EXPECT_EQ(v.fend(1) - v.fbegin(), 48);
  EXPECT_EQ(*v.basicptr(3, 2, 1), 123.0f);
  EXPECT_EQ(v(2, 1, 1, 1), 1112.0f);
  EXPECT_EQ(v.maxx(), 3);
  EXPECT_EQ(v.maxz(), 1);
}

TEST(VolumeStorage, FourDReinitializeWithoutDataGivesFreshOwnedStorage)
{
  // A 3D volume with voxels and a header becomes an empty 4D series of other sizes.
  volume<float> v = coded(2, 2, 2);
  v.setdims(1.5f, 2.0f, 2.5f);
  const float* old = v.fbegin();
  // The null buffer asks the volume to allocate its own zeroed storage. The voxel sizes set above
  // must survive the change from 8 to 120 elements.
  v.reinitialize(4, 3, 2, 5, nullptr, true, Utilities::NoOfThreads(0));
  EXPECT_EQ(v.xsize(), 4);
  EXPECT_EQ(v.ysize(), 3);
  EXPECT_EQ(v.zsize(), 2);
  EXPECT_EQ(v.tsize(), 5);
  EXPECT_EQ(v.size5(), 1);
  EXPECT_EQ(v.nvoxels(), 24);
  ASSERT_EQ(v.totalElements(), 120);
  EXPECT_NE(v.fbegin(), old);
  EXPECT_EQ(v.xdim(), 1.5f);
  EXPECT_EQ(v.zdim(), 2.5f);
  for (int64_t k = 0; k < v.totalElements(); k++) ASSERT_EQ(v.fbegin()[k], 0.0f) << k;
  // Element k of the storage is voxel (x, y, z, t) in the order x, y, z, t.
  float* p = v.nsfbegin();
  for (int64_t k = 0; k < v.totalElements(); k++) p[k] = static_cast<float>(k);
  // The expected index is 119, the last element. In the next check the view of time point 4 starts
  // at element 96, z = 1 adds 12 and x = 1 adds 1, giving 109.
  EXPECT_EQ(v(3, 2, 1, 4), static_cast<float>(((4 * 2 + 1) * 3 + 2) * 4 + 3));
  EXPECT_EQ(v[4](1, 0, 1), static_cast<float>(4 * 24 + 12 + 1));
}

TEST(VolumeStorage, FourDReinitializeTakesAnOwnedBuffer)
{
  volume<float> v;
  float* buf = new float[6]{0, 1, 2, 3, 4, 5};
  // The volume adopts the buffer and does not copy it: fbegin() returns the same address, and the
  // test does not delete buf, since ownership passes with it. The buffer must hold 1 * 1 * 2 * 3 =
  // 6 elements to match the sizes.
  v.reinitialize(1, 1, 2, 3, buf, true, Utilities::NoOfThreads(0));
  EXPECT_EQ(v.tsize(), 3);
  EXPECT_EQ(v.fbegin(), buf);
  EXPECT_EQ(v(0, 0, 1, 2), 5.0f);
}

TEST(VolumeStorage, NewVolumeIsZeroAndExtrapolatesWithZeroPadding)
{
  volume<float> v(2, 2, 2);
  EXPECT_EQ(v.sum(), 0.0);
  EXPECT_EQ(v.getextrapolationmethod(), PELVAR::zeropad);
  EXPECT_EQ(v.getinterpolationmethod(), PELVAR::trilinear);
  EXPECT_EQ(v.getextrapolationvalidity(), std::vector<bool>({false, false, false}));
}

TEST(VolumeStorage, SetDimStoresAbsoluteValue)
{
  volume<float> v(1, 1, 1);
  v.setxdim(-1.5f);
  v.setydim(2.0f);
  v.setzdim(-0.25f);
  EXPECT_EQ(v.xdim(), 1.5f);
  EXPECT_EQ(v.ydim(), 2.0f);
  EXPECT_EQ(v.zdim(), 0.25f);
}

TEST(VolumeStorage, SamplingMatrixIsDiagonalOfVoxelSizes)
{
  volume<float> v(2, 3, 4);
  v.setdims(1.5f, 2.0f, 2.5f);
  NEWMAT::Matrix m = v.sampling_mat();
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c) {
      // NEWMAT indexes from 1, so rows 1 to 3 of the diagonal are the x, y and z voxel sizes and
      // row 4 is the homogeneous 1.
      const double want = r != c ? 0.0 : (r == 1 ? 1.5 : r == 2 ? 2.0 : r == 3 ? 2.5 : 1.0);
      EXPECT_EQ(m(r, c), want) << r << "," << c;
    }
}

// The want field is the value for the 3D volume coded(3, 2, 2); the test derives the 4D
// expectation from it.
struct ExtrapCase
{
  PELVAR::extrapolation method;
  int64_t x, y, z;
  float want;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as ExtrapCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ExtrapCase& c, std::ostream* os)
{
  *os << "method " << static_cast<int>(c.method) << " at (" << c.x << "," << c.y << "," << c.z << ")";
}

class Extrapolation : public ::testing::TestWithParam<ExtrapCase> {};

TEST_P(Extrapolation, ValueOutsideTheGrid)
{
  const ExtrapCase c = GetParam();
  volume<float> v = coded(3, 2, 2);
  v.setextrapolationmethod(c.method);
  // The pad value is set for every method, so the zeropad case, which wants 0 and not -7, also
  // shows that zero padding ignores it.
  v.setpadvalue(-7.0f);
  const volume<float>& cv = v;
  EXPECT_EQ(cv(c.x, c.y, c.z), c.want);
  // The 4D form applies the same rule to the chosen time point.
  volume<float> v4 = coded(3, 2, 2, 2);
  v4.setextrapolationmethod(c.method);
  v4.setpadvalue(-7.0f);
  const volume<float>& cv4 = v4;
  // Padding does not come from a voxel, so it is the same at each time point. The other methods
  // read a voxel of time point 1, which is 1000 higher: 10 becomes 1010.
  const float want4 = (c.method == PELVAR::zeropad || c.method == PELVAR::constpad) ? c.want : c.want + 1000.0f;
  EXPECT_EQ(cv4(c.x, c.y, c.z, 1), want4);
}

// extraslice clamps each axis, so (7, -2, 9) becomes (2, 0, 1) and gives 102. Mirroring three
// voxels repeats every six, so x = 8 lands on 2. periodic takes the non-negative remainder on each
// axis: x = -7 becomes 2, and (3, 3, 2) becomes (0, 1, 0), which gives 10.
INSTANTIATE_TEST_SUITE_P(AllMethods, Extrapolation, ::testing::Values(
  ExtrapCase{PELVAR::zeropad, -1, 0, 0, 0.0f},
  ExtrapCase{PELVAR::constpad, 3, 1, 1, -7.0f},
  ExtrapCase{PELVAR::extraslice, -5, 1, 0, 10.0f},
  ExtrapCase{PELVAR::extraslice, 7, -2, 9, 102.0f},
  // Mirror about the outer edge of the boundary voxel: -1 -> 0, -2 -> 1, 3 -> 2, 4 -> 1.
  ExtrapCase{PELVAR::mirror, -1, 0, 0, 0.0f},
  ExtrapCase{PELVAR::mirror, -2, 0, 0, 1.0f},
  ExtrapCase{PELVAR::mirror, 3, 2, 0, 12.0f},
  ExtrapCase{PELVAR::mirror, 4, 0, -1, 1.0f},
  ExtrapCase{PELVAR::mirror, 8, 0, 0, 2.0f},
  ExtrapCase{PELVAR::periodic, -1, 0, 0, 2.0f},
  ExtrapCase{PELVAR::periodic, 3, 3, 2, 10.0f},
  ExtrapCase{PELVAR::periodic, -7, 0, 0, 2.0f}));

TEST(Extrapolation, RecordOverridesVolumeMethod)
{
  volume<float> v = coded(3, 2, 2);
  v.setextrapolationmethod(PELVAR::zeropad);
  const volume<float>& cv = v;
  const volume<float>::extrapparams ep(PELVAR::extraslice, false, false, false);
  EXPECT_EQ(cv(-1, 0, 0, ep), 0.0f);
  EXPECT_EQ(cv(5, 1, 0, ep), 12.0f);
  EXPECT_EQ(cv(5, 1, 0), 0.0f);
  // The record applies only to the call it is passed to, as the 0 from the plain read above shows.
  // A default-constructed record has no method of its own and reports the volume's.
  EXPECT_EQ(ep.method(v), PELVAR::extraslice);
  EXPECT_EQ(volume<float>::extrapparams().method(v), PELVAR::zeropad);
}

TEST(VoxelAccess, TimeIndexOutOfRangeIsCodeFive)
{
  volume<float> v = coded(2, 2, 2, 3);
  const volume<float>& cv = v;
  // These are the nearest invalid indices on either side of 0..2. Unlike x, y and z, the time
  // index is not extrapolated, so reads and writes must both throw.
  for (int64_t t : {int64_t(-1), int64_t(3)}) {
    EXPECT_EQ(code_of([&] { (void)cv(0, 0, 0, t); }), 5) << t;
    EXPECT_EQ(code_of([&] { v(0, 0, 0, t) = 1.0f; }), 5) << t;
    EXPECT_EQ(message_of([&] { (void)cv(0, 0, 0, t); }), "Out of Bounds (time index)");
  }
  // A valid t with x outside gives the extrapolation of that time point.
  v.setextrapolationmethod(PELVAR::extraslice);
  EXPECT_EQ(cv(-1, 1, 1, 2), 2110.0f);
}

TEST(VoxelAccess, WriteOutsideGridDoesNotTouchVoxels)
{
  volume<float> v = coded(2, 2, 2);
  const double before = v.sum();
  // As plain storage offsets these two writes would hit element -1 and element 10 of an 8-element
  // volume. The writable accessor must direct them away from the voxels.
  v(-1, 0, 0) = 99.0f;
  v(0, 5, 0) = 99.0f;
  EXPECT_EQ(v.sum(), before);
  v(1, 1, 1) = 5.0f;
  EXPECT_EQ(v.value(1, 1, 1), 5.0f);
}

TEST(Valid, ToleranceAndValidityFlags)
{
  volume<float> v(3, 3, 3);
  // The tolerance widens the range at both ends and the ends count as inside: with size 3 and
  // tolerance 0.5, coordinates from -0.5 to 2.5 are valid.
  EXPECT_TRUE(v.valid(-0.5f, 0.0f, 0.0f, 0.5));
  EXPECT_FALSE(v.valid(-0.6f, 0.0f, 0.0f, 0.5));
  EXPECT_TRUE(v.valid(2.5f, 2.0f, 2.0f, 0.5));
  EXPECT_FALSE(v.valid(2.0f, 2.0f, 2.6f, 0.5));
  v.setextrapolationvalidity(true, false, false);
  EXPECT_TRUE(v.valid(-0.5f, 0.0f, 0.0f, 0.5));
  // A set validity flag makes every position along that axis acceptable, so the -0.6 rejected
  // above now passes, while y keeps its limits.
  EXPECT_TRUE(v.valid(-0.6f, 0.0f, 0.0f, 0.5));
  EXPECT_FALSE(v.valid(0.0f, -0.6f, 0.0f, 0.5));
  // A record with its own flags wins over the volume's.
  const volume<float>::extrapparams ep(PELVAR::zeropad, false, true, false);
  EXPECT_FALSE(v.valid(-0.6f, 0.0f, 0.0f, 0.5, ep));
  EXPECT_TRUE(v.valid(0.0f, -9.0f, 0.0f, 0.5, ep));
}

TEST(Valid, DefaultRecordTakesVolumeFlags)
{
  volume<float> v(3, 3, 3);
  v.setextrapolationvalidity(false, true, false);
  const volume<float>::extrapparams ep;
  EXPECT_FALSE(ep.xvalid(v));
  EXPECT_TRUE(ep.yvalid(v));
  EXPECT_FALSE(ep.zvalid(v));
}

TEST(SameSize, DimensionsAndVoxelSizeTolerance)
{
  volume<float> a(2, 3, 4), b(2, 3, 4, 2);
  EXPECT_FALSE(PELVAR::samesize(a, b));
  // The third argument limits how many leading dimensions are compared. By default the time axis
  // counts too, so a and b differ; the first three of their dimensions agree.
  EXPECT_TRUE(PELVAR::samesize(a, b, 3));
  volume<char> c(2, 3, 5);
  EXPECT_FALSE(PELVAR::samesize(a, c, 3));
  EXPECT_TRUE(PELVAR::samesize(a, c, 2));

  // For a voxel size of 2, a difference of 0.0001 is still the same and 0.0002 is not. The fourth
  // argument of samesize adds this voxel-size check to the comparison of sizes.
  struct { float a, b; bool same; } cases[] = {
    {2.0f, 2.0001f, true}, {2.0f, 2.0002f, false}, {2.0f, 2.001f, false}, {1.0f, 1.0f, true}};
  for (const auto& k : cases) {
    volume<float> u(1, 1, 1), w(1, 1, 1);
    u.setdims(1, 1, k.a);
    w.setdims(1, 1, k.b);
    EXPECT_EQ(PELVAR::samedim(u, w, 3), k.same) << k.a << " " << k.b;
    EXPECT_EQ(PELVAR::samesize(u, w, 3, true), k.same);
    EXPECT_TRUE(PELVAR::samedim(u, w, 2));   // z not compared
  }
  // Sizes that differ give false whatever the voxel sizes.
  EXPECT_FALSE(PELVAR::samesize(a, c, 3, true));
}

TEST(CopyBasicProperties, PaddingConvertsBetweenVoxelTypes)
{
  volume<char> m(1, 1, 1);
  // The expectations in this test take char to be a signed byte with the range -128 to 127.
  m.setpadvalue(static_cast<char>(-3));
  volume<float> f(1, 1, 1);
  PELVAR::copybasicproperties(m, f);
  EXPECT_EQ(f.getpadvalue(), -3.0f);

  volume<float> g(1, 1, 1);
  g.setpadvalue(2.7f);
  volume<char> c(1, 1, 1);
  PELVAR::copybasicproperties(g, c);
  EXPECT_EQ(c.getpadvalue(), 2);
  // Values a byte cannot hold end at its limits instead of undefined conversions.
  struct { float pad; char want; } cases[] = {{-2.7f, -2}, {300.0f, 127}, {-1e9f, -128},
                                               {std::numeric_limits<float>::quiet_NaN(), 0}};
  // Fractions are cut towards zero, so -2.7 gives -2 and not -3. Values out of range stop at the
  // nearer limit, and NaN becomes 0.
  for (const auto& k : cases) {
    g.setpadvalue(k.pad);
    PELVAR::copybasicproperties(g, c);
    EXPECT_EQ(c.getpadvalue(), k.want) << k.pad;
  }
}

TEST(CopyBasicProperties, CopiesHeaderAndSettingsButNotSizesOrData)
{
  volume<float> src = coded(2, 2, 2);
  src.setdims(1.5f, 2.5f, 3.5f);
  NEWMAT::Matrix s(4, 4);
  // A new NEWMAT matrix has undefined elements, so it is filled with zeros before the five entries
  // are set.
  s = 0.0;
  s(1, 1) = -1.5; s(2, 2) = 2.5; s(3, 3) = 3.5; s(4, 4) = 1.0; s(1, 4) = 10.0;
  src.set_sform(2, s);
  src.set_qform(1, s);
  src.setinterpolationmethod(PELVAR::spline);
  src.setsplineorder(2);
  src.setextrapolationmethod(PELVAR::periodic);
  src.setextrapolationvalidity(false, true, true);
  src.setAuxFile("aux");
  // The target differs from the source in size and thread count, so the checks below can tell that
  // both were left alone along with the zero voxels.
  volume<float> dst(3, 1, 1, Utilities::NoOfThreads(4));
  PELVAR::copybasicproperties(src, dst);
  EXPECT_EQ(dst.xsize(), 3);
  EXPECT_EQ(dst.sum(), 0.0);
  EXPECT_EQ(dst.nthreads(), 4);
  EXPECT_EQ(dst.ydim(), 2.5f);
  EXPECT_EQ(dst.sform_code(), 2);
  EXPECT_EQ(dst.qform_code(), 1);
  EXPECT_EQ(dst.sform_mat()(1, 4), 10.0);
  EXPECT_EQ(dst.getinterpolationmethod(), PELVAR::spline);
  EXPECT_EQ(dst.getsplineorder(), 2);
  EXPECT_EQ(dst.getextrapolationmethod(), PELVAR::periodic);
  EXPECT_EQ(dst.getextrapolationvalidity(), std::vector<bool>({false, true, true}));
  EXPECT_EQ(dst.getAuxFile(), "aux");
}

TEST(CopyConvert, WithoutDataKeepsSizesWhenElementCountMatches)
{
  volume<float> src = coded(2, 3, 1);
  src.setdims(4.0f, 4.0f, 4.0f);
  // Both shapes have six elements, so the target keeps its 3 x 2 layout. With the data flag false
  // its voxels stay at 5, hence the sum of 30, and only the header changes.
  volume<float> dst(3, 2, 1);
  dst = 5.0f;
  PELVAR::copyconvert(src, dst, false);
  EXPECT_EQ(dst.xsize(), 3);
  EXPECT_EQ(dst.ysize(), 2);
  EXPECT_EQ(dst.sum(), 30.0);
  EXPECT_EQ(dst.xdim(), 4.0f);
  // Another element count: the source's sizes, and data when asked.
  volume<float> other(1, 1, 1);
  PELVAR::copyconvert(src, other, true);
  EXPECT_TRUE(PELVAR::samesize(src, other));
  EXPECT_EQ(other.value(1, 2, 0), 21.0f);
}

TEST(ConvertBuffer, SlopeAndInterceptInFloat)
{
  const float in[3] = {1.0f, 2.0f, -4.0f};
  float out[3];
  // Each output is input * slope + intercept: 1 * 2 + 0.5 = 2.5 and -4 * 2 + 0.5 = -7.5.
  PELVAR::convertbuffer(in, out, 3, 2.0f, 0.5f);
  EXPECT_EQ(out[0], 2.5f);
  EXPECT_EQ(out[2], -7.5f);
  // A NaN slope counts as scaling.
  PELVAR::convertbuffer(in, out, 3, std::numeric_limits<float>::quiet_NaN(), 0.0f);
  EXPECT_TRUE(std::isnan(out[1]));
  // Slope 1 with intercept 0 leaves the values unchanged, and the result has to replace the NaN
  // left in out by the previous call.
  PELVAR::convertbuffer(in, out, 3, 1.0f, 0.0f);
  EXPECT_EQ(out[1], 2.0f);
}

TEST(MinMax, VoxelWiseWithTiesAndNaNFromSecond)
{
  volume<float> a(3, 1, 1), b(3, 1, 1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  float* pa = a.nsfbegin();
  float* pb = b.nsfbegin();
  pa[0] = 1.0f; pa[1] = nan; pa[2] = 5.0f;
  pb[0] = 2.0f; pb[1] = 3.0f; pb[2] = nan;
  // The results match a < b ? a : b for min and a > b ? a : b for max. A comparison with NaN is
  // false and picks the second operand, so a NaN in a is dropped and one in b is kept. Swapping
  // the arguments therefore changes the result.
  const volume<float> mn = PELVAR::min(a, b), mx = PELVAR::max(a, b);
  EXPECT_EQ(mn.value(0, 0, 0), 1.0f);
  EXPECT_EQ(mn.value(1, 0, 0), 3.0f);
  EXPECT_TRUE(std::isnan(mn.value(2, 0, 0)));
  EXPECT_EQ(mx.value(0, 0, 0), 2.0f);
  EXPECT_EQ(mx.value(1, 0, 0), 3.0f);
  EXPECT_TRUE(std::isnan(mx.value(2, 0, 0)));

  volume<float> c(3, 1, 1, 2);
  EXPECT_EQ(code_of([&] { PELVAR::min(a, c); }), 3);
  EXPECT_EQ(message_of([&] { PELVAR::min(a, c); }), "Must use volumes of same size in min(v1,v2)");
  EXPECT_EQ(message_of([&] { PELVAR::max(a, c); }), "Must use volumes of same size in max(v1,v2)");
}

TEST(OrvikMinMax, TieAndNaNRule)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // template argument list.
  EXPECT_EQ((ORVIK::Min<int, int>(3, 2)), 2);
  EXPECT_EQ((ORVIK::Min<float, float>(1.0f, 2.0f)), 1.0f);
  EXPECT_EQ((ORVIK::Max<float, float>(1.0f, 2.0f)), 2.0f);
  EXPECT_EQ((ORVIK::Min<float, float>(nan, 2.0f)), 2.0f);
  EXPECT_TRUE(std::isnan(ORVIK::Max<float, float>(2.0f, nan)));
}

TEST(AuxFile, CutToTwentyFourCharacters)
{
  volume<float> v(1, 1, 1);
  v.setAuxFile("abcdefghijklmnopqrstuvwxyz0123");
  EXPECT_EQ(v.getAuxFile(), "abcdefghijklmnopqrstuvwx");
  // Setting a shorter name after a long one shows that no characters of the old name remain.
  v.setAuxFile("short");
  EXPECT_EQ(v.getAuxFile(), "short");
}

TEST(Arithmetic, VoxelWiseAndScalar)
{
  volume<float> a = coded(2, 2, 1);
  volume<float> b(2, 2, 1);
  b = 2.0f;
  const volume<float> p = a * b;
  EXPECT_EQ(p.value(1, 1, 0), 22.0f);
  const volume<float> d = a - b;
  EXPECT_EQ(d.value(0, 0, 0), -2.0f);
  const volume<float> s = 3.0f * a;
  EXPECT_EQ(s.value(1, 0, 0), 3.0f);
  volume<float> q = a / 2.0f;
  EXPECT_EQ(q.value(1, 1, 0), 5.5f);
  // Each voxel of q is half of a, so voxel (1, 1, 0) becomes 5.5 + 11 = 16.5.
  q += a;
  EXPECT_EQ(q.value(1, 1, 0), 16.5f);
  volume<float> bad(3, 2, 1);
  EXPECT_EQ(code_of([&] { a *= bad; }), 3);
}

TEST(Arithmetic, ThreeDRightOperandAppliesToEveryVolume)
{
  volume<float> series = coded(2, 1, 1, 3);
  volume<float> w(2, 1, 1);
  w.nsfbegin()[0] = 2.0f;
  w.nsfbegin()[1] = 0.0f;
  // The two voxels of w are applied again at each of the three time points, so the volumes need
  // not have equal element counts when the right operand is 3D.
  series *= w;
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(series(0, 0, 0, t), 2000.0f * t);
    EXPECT_EQ(series(1, 0, 0, t), 0.0f);
  }
}

TEST(Arithmetic, EveryVoxelOfBlocksAndTailsAlsoWithItselfAsOperand)
{
  // Voxel counts below, at and past a block of eight, with an odd tail: each result
  // voxel is the operation of its own two voxels, whichever pass it falls in.
  const struct { int64_t nx, ny, nz; } sizes[] = {{7, 1, 1}, {8, 1, 1}, {4, 4, 1}, {3, 5, 2}};
  for (const auto& sz : sizes) {
    SCOPED_TRACE(sz.nx * sz.ny * sz.nz);
    const volume<float> a = coded(sz.nx, sz.ny, sz.nz);
    volume<float> b(sz.nx, sz.ny, sz.nz);
    // The values run from 0.5 to 1.5 and are never zero, so the quotients stay finite. Their cycle
    // of five does not line up with blocks of eight, so an operand read from the wrong block would
    // show.
    for (int64_t v = 0; v < b.nvoxels(); v++) b.nsfbegin()[v] = 0.5f + 0.25f * static_cast<float>(v % 5);
    volume<float> sum = a, dif = a, pro = a, quo = a, sq = a, zero = a;
    sum += b;
    dif -= b;
    pro *= b;
    quo /= b;
    sq *= sq;
    zero -= zero;
    for (int64_t v = 0; v < a.nvoxels(); v++) {
      const float x = a.fbegin()[v], y = b.fbegin()[v];
      EXPECT_EQ(sum.fbegin()[v], x + y) << v;
      EXPECT_EQ(dif.fbegin()[v], x - y) << v;
      EXPECT_EQ(pro.fbegin()[v], x * y) << v;
      EXPECT_EQ(quo.fbegin()[v], x / y) << v;
      EXPECT_EQ(sq.fbegin()[v], x * x) << v;
      EXPECT_EQ(zero.fbegin()[v], 0.0f) << v;
    }
  }
}

TEST(Statistics, MaskedSumMeanAndBinarise)
{
  volume<float> v = coded(2, 2, 1, 2);
  volume<float> mask(2, 2, 1);
  mask.nsfbegin()[1] = 1.0f;
  mask.nsfbegin()[3] = std::numeric_limits<float>::quiet_NaN();   // NaN counts as in the mask
  // voxels 1 and 3 of each volume: 1 + 11 + 1001 + 1011
  EXPECT_EQ(v.sum(mask), 2024.0);
  // The mean divides by the selected voxels of all time points: 2 mask voxels * 2 time points = 4,
  // and 2024 / 4 = 506.
  EXPECT_EQ(v.mean(mask), 506.0);
  EXPECT_EQ(v.sum(), 4044.0);
  volume<float> empty(2, 2, 1);
  // An empty mask selects nothing, and the mean is then defined as 0 instead of 0 / 0.
  EXPECT_EQ(v.mean(empty), 0.0);
  EXPECT_EQ(v.min(), 0.0f);
  EXPECT_EQ(v.max(), 1011.0f);

  volume<float> b = coded(4, 1, 1);
  b.binarise(1.0f, 2.0f);
  EXPECT_EQ(b.value(0, 0, 0), 0.0f);
  EXPECT_EQ(b.value(1, 0, 0), 1.0f);
  EXPECT_EQ(b.value(2, 0, 0), 1.0f);
  EXPECT_EQ(b.value(3, 0, 0), 0.0f);
  volume<float> e = coded(4, 1, 1);
  // The last argument inverts the result: 0, 1 and 3 become 1 and 2 becomes 0, which gives the sum
  // of 3.
  e.binarise(1.0f, 3.0f, PELVAR::exclusive, true);
  EXPECT_EQ(e.sum(), 3.0);   // only 2 lies inside the open range (1, 3)
}

TEST(ShadowVolume, TimePointViewIsWritable)
{
  volume<float> v = coded(2, 2, 1, 3);
  volume<float> plane(2, 2, 1);
  plane = 7.0f;
  // The indexing result refers to the storage of v, so assigning to it changes time point 1 in
  // place and leaves the others as they were.
  v[1] = plane;
  EXPECT_EQ(v(1, 1, 0, 1), 7.0f);
  EXPECT_EQ(v(1, 1, 0, 2), 2011.0f);
  v[2] += plane;
  EXPECT_EQ(v(0, 0, 0, 2), 2007.0f);
  const volume<float> copy(v[0]);
  EXPECT_EQ(copy.tsize(), 1);
  EXPECT_EQ(copy.value(1, 1, 0), 11.0f);
  // A copy is independent of the view it came from.
  v[0] = plane;
  EXPECT_EQ(copy.value(1, 1, 0), 11.0f);
  volume<float> wrong(3, 2, 1);
  EXPECT_EQ(code_of([&] { v[0] = wrong; }), 3);
  EXPECT_EQ(code_of([&] { v[3]; }), 5);
  const volume<float>& cv = v;
  EXPECT_EQ(cv[2].value(1, 0, 0), 2008.0f);
  EXPECT_EQ(cv[2].xsize(), 2);
}

TEST(ShadowVolume, AssignmentBetweenViewsCopiesVoxels)
{
  volume<float> v = coded(2, 1, 1, 2);
  // Both sides have the same type, so this runs that type's copy assignment. It must write the
  // voxels into v and not merely redirect the left view.
  v[0] = v[1];
  EXPECT_EQ(v(1, 0, 0, 0), 1001.0f);
}

TEST(Splines, WritableAccessClearsTheValidFlag)
{
  volume<float> v = coded(2, 2, 2, 2);
  v.setinterpolationmethod(PELVAR::spline);
  const volume<float>& cv = v;
  // Sets the flag, confirms it, runs one writer and expects the flag to be cleared. Setting it
  // afresh each time keeps one writer from hiding a failure of the next.
  auto check = [&](const char* what, auto&& writer) {
    cv.set_splines_valid();
    ASSERT_TRUE(cv.splines_valid());
    writer();
    EXPECT_FALSE(cv.splines_valid()) << what;
  };
  // Handing out a writable pointer must already clear the flag, because the volume cannot see
  // later writes made through it.
  check("nsfbegin", [&] { v.nsfbegin(); });
  check("basicptr", [&] { v.basicptr(0, 0, 0); });
  check("operator()", [&] { v(0, 0, 0) = 1.0f; });
  check("4D operator()", [&] { v(0, 0, 0, 1) = 1.0f; });
  check("view", [&] { v[1] = 3.0f; });
  check("fill", [&] { v = 2.0f; });
  // Reads keep it.
  cv.set_splines_valid();
  (void)cv(0, 0, 0);
  (void)cv.fbegin();
  // The reads go through cv to pick the const overloads; the same calls on v would pick the
  // writable ones.
  EXPECT_TRUE(cv.splines_valid());
}

TEST(Splines, ConcurrentWritesAreSafe)
{
  volume<float> v(8, 8, 8);
  v.setinterpolationmethod(PELVAR::spline);
  const volume<float>& cv = v;
  (void)cv[0];   // a cached view that every write must drop
  std::vector<std::thread> ths;
  // Thread k writes only rows 2k and 2k + 1, so no two threads share a voxel. What they do share
  // is the spline flag and the cached view. The index k is captured by value because the loop goes
  // on changing it.
  for (int k = 0; k < 4; ++k)
    ths.emplace_back([&v, k] { for (int z = 0; z < 8; ++z) for (int y = 2 * k; y < 2 * k + 2; ++y) for (int x = 0; x < 8; ++x) v(x, y, z) = 1.0f; });
  for (auto& t : ths) t.join();
  EXPECT_EQ(v.sum(), 512.0);
  EXPECT_FALSE(cv.splines_valid());
}

TEST(Copy, FullCopyAndAssignment)
{
  volume<float> a = coded(3, 2, 1, 2);
  a.setdims(2.0f, 3.0f, 4.0f);
  a.setextrapolationmethod(PELVAR::mirror);
  const volume<float> b(a, PELVAR::fullcopy);
  EXPECT_TRUE(PELVAR::samesize(a, b, 7, true));
  EXPECT_EQ(b(2, 1, 0, 1), 1012.0f);
  EXPECT_EQ(b.getextrapolationmethod(), PELVAR::mirror);
  volume<float> c(1, 1, 1);
  c = a;
  EXPECT_EQ(c(2, 1, 0, 1), 1012.0f);
  EXPECT_EQ(c.zdim(), 4.0f);
  // Overwriting the source afterwards shows that the assignment made its own copy of the voxels.
  a = 0.0f;
  EXPECT_EQ(c(2, 1, 0, 1), 1012.0f);
}

TEST(SwapDimensions, ExchangeAndRestore)
{
  volume<float> v = coded(4, 3, 2, 2);
  v.setdims(1.0f, 2.0f, 3.0f);
  volume<float> w(v);
  // Argument n names the old axis that becomes new axis n. Sizes 4 x 3 x 2 become 3 x 4 x 2, voxel
  // sizes move along with them, and applying the same exchange twice restores the original.
  w.swapdimensions(2, 1, 3);
  EXPECT_EQ(w.xsize(), 3);
  EXPECT_EQ(w.ysize(), 4);
  EXPECT_EQ(w.xdim(), 2.0f);
  EXPECT_EQ(w(2, 3, 1, 1), v(3, 2, 1, 1));
  w.swapdimensions(2, 1, 3);
  EXPECT_TRUE(PELVAR::samesize(v, w, 7, true));
  EXPECT_EQ((w - v).sumsquares(), 0.0);
  volume<float> u(v);
  u.swapdimensions(3, 2, 1);
  EXPECT_EQ(u.xsize(), 2);
  EXPECT_EQ(u.zsize(), 4);
  EXPECT_EQ(u(1, 2, 3, 0), v(3, 2, 1, 0));
  // Axis 1 is named twice and axis 3 not at all, so this is not a permutation and must throw.
  EXPECT_EQ(code_of([&] { u.swapdimensions(1, 1, 2); }), 8);
}

TEST(VoxelIterator, DereferenceAndDistance)
{
  // Offset 13 in a 4 x 3 x 2 grid is 1 * 12 + 0 * 4 + 1, hence (1, 0, 1). Ten steps further, 23 is
  // the last voxel, (3, 2, 1).
  PELVAR::voxelIterator it(4, 3, 2, 13);
  EXPECT_EQ(*it, std::make_tuple(1L, 0L, 1L));
  PELVAR::voxelIterator it2 = it + 10;
  EXPECT_EQ(*it2, std::make_tuple(3L, 2L, 1L));
  const volume<float> v(4, 3, 2);
  EXPECT_EQ(v.vend() - v.vbegin(), 24);
}

TEST(Kernel, AssignmentSharesStorageAndLeavesRegistry)
{
  ORVIK::kernel a, b;
  // The count is taken after both kernels exist, so it isolates the assignment, which must neither
  // add nor remove a registry entry.
  const size_t before = ORVIK::kernel::existingkernels.size();
  b = a;
  EXPECT_EQ(b.storage(), a.storage());
  EXPECT_EQ(ORVIK::kernel::existingkernels.size(), before);
}

TEST(GaussianKernel, OddLengthNormalisedSymmetric)
{
  for (int n : {3, 5, 7}) {
    const NEWMAT::ColumnVector k = PELVAR::gaussian_kernel1D(1.2f, n);
    ASSERT_EQ(k.Nrows(), n);
    double s = 0.0;
    for (int i = 1; i <= n; ++i) s += k(i);
    EXPECT_NEAR(s, 1.0, 1e-12);
    EXPECT_EQ(k(1), k(n));
    EXPECT_GT(k((n + 1) / 2), k(1));
  }
  // A width of zero must give the unit impulse 0, 1, 0 and not a division by zero.
  const NEWMAT::ColumnVector d = PELVAR::gaussian_kernel1D(0.0f, 3);
  EXPECT_EQ(d(2), 1.0);
  EXPECT_EQ(d(1), 0.0);
}

TEST(ShadowVolume, CachedViewsFollowSettingsAndStorage)
{
  volume<float> v = coded(2, 2, 1, 2);
  const volume<float>& cv = v;
  // This first access lets a view be cached with the old settings, so the checks after the setters
  // would catch a stale one.
  EXPECT_EQ(cv[1].getextrapolationmethod(), PELVAR::zeropad);
  v.setextrapolationmethod(PELVAR::periodic);
  v.setxdim(3.0f);
  EXPECT_EQ(cv[1].getextrapolationmethod(), PELVAR::periodic);
  EXPECT_EQ(cv[1].xdim(), 3.0f);
  EXPECT_EQ(cv[1](-1, 0, 0), 1001.0f);
  // New storage: a view made before must not be handed out again.
  v = coded(2, 2, 1, 3);
  EXPECT_EQ(cv[2].value(1, 1, 0), 2011.0f);
  // The assignment also replaced the header, so the voxel size of 3 set earlier must be gone from
  // the view.
  EXPECT_EQ(cv[1].xdim(), 1.0f);
}
