// Gaussian smoothing of device volumes (three 1D passes that leave out the taps
// outside the image and renormalise the rest), with and without a mask, and division
// within a mask, against a double-precision reference of the same rule.
#include "cudavolume_test_util.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/hipcpu/hipcpu_testing.h"

using DRAVEL::CudaVolume;
using DRAVEL::CudaVolume4D;
using DRAVEL::cuda_volume_utils;
using PELVAR::volume;
using namespace cudavolume_test;

namespace {

// The Gaussian of a FWHM in voxels, to about six standard deviations, in double.
std::vector<double> reference_kernel(double fwhm)
{
  // Converts FWHM to standard deviation; the divisor is about 2.355, so a FWHM of 2 voxels gives s
  // = 0.849.
  const double s = fwhm / std::sqrt(8.0 * std::log(2.0));
  // Half length, rounded to the nearest integer. For a FWHM of 2, 6 * 0.849 + 0.5 = 5.6 gives h =
  // 5 and 2 * 5 + 1 = 11 taps, the count the kernel test expects.
  const int h = static_cast<int>(std::floor(6.0 * s + 0.5));
  std::vector<double> k(static_cast<size_t>(2 * h + 1));
  double sum = 0.0;
  for (int i = -h; i <= h; i++) sum += k[static_cast<size_t>(i + h)] = std::exp(-i * i / (2.0 * s * s));
  // Makes the taps sum to 1. The passes divide by the weight they used anyway, but the comparison
  // of single taps and the spike test depend on this scale.
  for (double& v : k) v /= sum;
  return k;
}

// One pass along axis dir: the weighted mean of the neighbours inside the image.
std::vector<double> reference_pass(const std::vector<double>& in, const int sz[3], int dir, const std::vector<double>& k)
{
  // Written to a separate buffer, because a pass must read unsmoothed neighbours; working in place
  // would feed finished voxels into later ones.
  std::vector<double> out(in.size());
  const int h = static_cast<int>(k.size() / 2);
  for (int z = 0; z < sz[2]; z++)
    for (int y = 0; y < sz[1]; y++)
      for (int x = 0; x < sz[0]; x++) {
        int p[3] = {x, y, z};
        // Keeps the centre, since p[dir] is overwritten for each tap while the other two
        // components stay put.
        const int c = p[dir];
        double v = 0.0, w = 0.0;
        for (int t = -h; t <= h; t++) {
          p[dir] = c + t;
          // Leaves the tap out of both sums, so it counts neither as zero nor as a repeated edge
          // voxel.
          if (p[dir] < 0 || p[dir] >= sz[dir]) continue;
          v += k[static_cast<size_t>(t + h)] * in[static_cast<size_t>((p[2] * sz[1] + p[1]) * sz[0] + p[0])];
          w += k[static_cast<size_t>(t + h)];
        }
        // Dividing by the weight that was used keeps a constant image constant at the edges. w
        // cannot be 0, because the centre tap t = 0 is inside the image. On an axis of one voxel
        // it is the sole tap, so the value comes back up to rounding.
        out[static_cast<size_t>((z * sz[1] + y) * sz[0] + x)] = v / w;
      }
  return out;
}

std::vector<double> reference_smooth(const volume<float>& v, double fwhm_mm)
{
  const int sz[3] = {static_cast<int>(v.xsize()), static_cast<int>(v.ysize()), static_cast<int>(v.zsize())};
  const double vxs[3] = {v.xdim(), v.ydim(), v.zdim()};
  std::vector<double> r(v.fbegin(), v.fend());
  // The width is given in mm and the kernel in voxels, so each axis has its own: 6 mm on voxels of
  // 2, 2.5 and 3 mm makes 3, 2.4 and 2 voxels. The output of one pass is the input of the next.
  for (int d = 0; d < 3; d++) r = reference_pass(r, sz, d, reference_kernel(fwhm_mm / vxs[d]));
  return r;
}

double max_relative_error(const std::vector<float>& got, const std::vector<double>& want)
{
  double e = 0.0;
  // Divides by the reference, which must therefore stay away from 0. The callers use images drawn
  // between 1 and 2, and a weighted mean of those stays in that range.
  for (size_t i = 0; i < got.size(); i++) e = std::max(e, std::fabs(got[i] - want[i]) / std::fabs(want[i]));
  return e;
}

volume<float> with_dims(volume<float> v, float dx, float dy, float dz)
{
  v.setdims(dx, dy, dz);
  return v;
}

TEST(CudaSmoothingKernel, LengthAndShapeOfTheGaussian)
{
  struct Case {
    float fwhm;
    size_t taps;
  };
  const Case cases[] = {{1.0f, 7}, {2.0f, 11}, {4.0f, 21}, {10.0f, 51}, {2.5f, 13}};
  for (const Case& c : cases) {
    const thrust::host_vector<float> k = cuda_volume_utils::gaussian_1D_kernel(c.fwhm);
    // Stops here on a wrong length, because the loop below uses the index of k for ref as well.
    ASSERT_EQ(k.size(), c.taps) << c.fwhm;
    const std::vector<double> ref = reference_kernel(c.fwhm);
    ASSERT_EQ(ref.size(), c.taps) << c.fwhm;
    double sum = 0.0;
    for (size_t i = 0; i < k.size(); i++) {
      EXPECT_NEAR(k[i], ref[i], 1e-7) << c.fwhm << " tap " << i;
      // Symmetry is required exactly, not within a tolerance: mirrored taps must be the same
      // float.
      EXPECT_EQ(k[i], k[k.size() - 1 - i]) << c.fwhm << " tap " << i;
      sum += k[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-6) << c.fwhm;
  }
}

// Grids with anisotropic voxels and with axes of a single voxel (those stay as they are).
TEST(CudaSmoothing, WithinFiveMillionthsOfTheDoubleReference)
{
  struct Case {
    const char* name;
    volume<float> image;
    float fwhm;
  };
  // In the wide case a FWHM of 10 voxels reaches 25 taps to either side on axes of at most 8
  // voxels, so the kernel overhangs both ends at every voxel and renormalisation acts everywhere.
  const Case cases[] = {
    {"anisotropic voxels", with_dims(random_volume(11, 9, 7, 41, 1.0f, 2.0f), 2.0f, 2.5f, 3.0f), 6.0f},
    {"wide kernel", with_dims(random_volume(8, 7, 6, 42, 1.0f, 2.0f), 1.0f, 1.0f, 1.0f), 10.0f},
    {"y of one voxel", with_dims(random_volume(8, 1, 6, 43, 1.0f, 2.0f), 1.0f, 1.0f, 1.0f), 3.0f},
    {"only z", with_dims(random_volume(1, 1, 9, 44, 1.0f, 2.0f), 2.0f, 2.0f, 2.0f), 4.0f},
  };
  for (const Case& c : cases) {
    CudaVolume d(c.image);
    // Smooths in place; the reference starts again from c.image, which the device volume does not
    // alter.
    d.Smooth(c.fwhm);
    EXPECT_LT(max_relative_error(voxels(d), reference_smooth(c.image, c.fwhm)), 5e-6) << c.name;
  }
}

TEST(CudaSmoothing, MaskedSmoothingIsANormalisedConvolutionInsideTheMask)
{
  const volume<float> h = with_dims(random_volume(10, 8, 6, 51, 1.0f, 2.0f), 2.0f, 2.0f, 2.5f);
  volume<float> m = with_dims(random_volume(10, 8, 6, 52), 2.0f, 2.0f, 2.5f);
  // Leaves a mask of ones and zeros, so h * m below keeps the voxels inside and blanks the others.
  m.binarise(-0.5f, 2.0f);
  CudaVolume d(h);
  d.Smooth(5.0f, CudaVolume(m));
  // Both smoothed images carry the same edge renormalisation at a given voxel, so it cancels in
  // num / den. What remains is the weighted mean over the neighbours inside both image and mask.
  const std::vector<double> num = reference_smooth(h * m, 5.0f);
  const std::vector<double> den = reference_smooth(m, 5.0f);
  const std::vector<float> got = voxels(d);
  for (size_t i = 0; i < got.size(); i++) {
    if (m.fbegin()[i] == 0.0f) {
      ASSERT_EQ(got[i], 0.0f) << i;
    }
    else {
      // den is above 0 here, since a voxel inside the mask contributes its own centre tap.
      const double want = num[i] / den[i];
      ASSERT_NEAR(got[i], want, 5e-6 * want) << i;
    }
  }
}

TEST(CudaSmoothing, ConstantStaysConstantUpToTheEdgesAndTheMaskBorder)
{
  volume<float> c(9, 7, 5);
  c = 4.0f;
  c.setdims(1.5f, 1.5f, 2.0f);
  CudaVolume d(c);
  d.Smooth(4.0f);
  // Any weighted mean of 4s is 4. Without renormalisation the corner voxels would fall clearly
  // below it.
  for (float v : voxels(d)) ASSERT_NEAR(v, 4.0f, 4e-6f);
  // A box of ones inside: the voxels next to its border keep the constant too.
  volume<float> m = with_dims(volume<float>(9, 7, 5), 1.5f, 1.5f, 2.0f);
  // The box covers x 1 to 6, y 2 to 5 and z 1 to 3, so its border lies inside the image on every
  // side and is tested apart from the image edge.
  for (int64_t z = 1; z < 4; z++)
    for (int64_t y = 2; y < 6; y++)
      for (int64_t x = 1; x < 7; x++) m.value(x, y, z) = 1.0f;
  CudaVolume dm(c);
  dm.Smooth(4.0f, CudaVolume(m));
  const std::vector<float> got = voxels(dm);
  for (size_t i = 0; i < got.size(); i++) {
    if (m.fbegin()[i] == 0.0f) ASSERT_EQ(got[i], 0.0f) << i;
    else ASSERT_NEAR(got[i], 4.0f, 4e-6f) << i;
  }
}

TEST(CudaSmoothing, SpikeSpreadsIntoTheKernelOfEachAxis)
{
  // FWHM 2 mm on voxels of 1, 2 and 0.5 mm: 2, 1 and 4 voxels, kernels of 11, 7 and 21.
  volume<float> h = with_dims(volume<float>(15, 9, 25), 1.0f, 2.0f, 0.5f);
  // The centre voxel, so the half lengths 5, 3 and 10 all fit between the spike and the image
  // ends.
  h.value(7, 4, 12) = 1.0f;
  CudaVolume d(h);
  d.Smooth(2.0f);
  const volume<float> got = d.GetVolume();
  const std::vector<double> kx = reference_kernel(2.0), ky = reference_kernel(1.0), kz = reference_kernel(4.0);
  for (int64_t z = 0; z < 25; z++)
    for (int64_t y = 0; y < 9; y++)
      for (int64_t x = 0; x < 15; x++) {
        // Turns the offset from the spike into a tap index by adding the half length: x = 7 gives
        // tap 5, the middle of 11.
        const int64_t dx = x - 7 + 5, dy = y - 4 + 3, dz = z - 12 + 10;
        const bool in = dx >= 0 && dx < 11 && dy >= 0 && dy < 7 && dz >= 0 && dz < 21;
        // Near the ends a voxel's own kernel is cut and renormalised, which this plain product
        // ignores. The spike's share there is so small that the difference stays below 1e-7.
        const double want = in ? kx[static_cast<size_t>(dx)] * ky[static_cast<size_t>(dy)] * kz[static_cast<size_t>(dz)] : 0.0;
        ASSERT_NEAR(got(x, y, z), want, 1e-7) << x << " " << y << " " << z;
      }
}

TEST(CudaDivideWithinMask, DividesWhereTheMaskIsNotZero)
{
  const float nan_f = std::numeric_limits<float>::quiet_NaN();
  const volume<float> a = random_volume(6, 1, 1, 61, 1.0f, 2.0f);
  volume<float> d(6, 1, 1), m(6, 1, 1);
  const float dv[6] = {2.0f, 0.0f, 3.0f, -1.0f, 0.0f, 7.0f};
  // Voxel 2 shows that any nonzero mask value selects, not just 1. Voxels 1 and 4 pair a zero
  // divisor with a zero mask, so dividing there by mistake would give infinity.
  const float mv[6] = {1.0f, 0.0f, 0.5f, 0.0f, 0.0f, nan_f};
  for (int i = 0; i < 6; i++) {
    d.value(i, 0, 0) = dv[i];
    m.value(i, 0, 0) = mv[i];
  }
  CudaVolume g(a);
  g.DivideWithinMask(CudaVolume(d), CudaVolume(m));
  const std::vector<float> got = voxels(g);
  for (int i = 0; i < 6; i++) {
    // A NaN in the mask is not 0.
    const float want = mv[i] != 0.0f ? a(i, 0, 0) / dv[i] : a(i, 0, 0);
    EXPECT_EQ(got[static_cast<size_t>(i)], want) << i;
  }
}

TEST(CudaSmoothing, RefusalsLeaveTheVolumeUnchanged)
{
  const float nan_f = std::numeric_limits<float>::quiet_NaN();
  const volume<float> h = random_volume(5, 4, 3, 71, 1.0f, 2.0f);
  const CudaVolume mask(random_volume(5, 4, 3, 72, 0.0f, 1.0f));
  // One slice more than the other volumes, which is enough to count as a mismatch.
  const CudaVolume other(random_volume(5, 4, 4, 73));
  // A FWHM of 0 would smooth to NaN and a negative one give a kernel of negative length.
  for (float fwhm : {0.0f, -2.0f, nan_f, std::numeric_limits<float>::infinity()}) {
    CudaVolume d(h);
    // Two copies of h with their voxels, so an unchanged d4 sums to h * 2 along the fourth
    // dimension.
    CudaVolume4D d4(d, 2, true);
    const std::string msg = "DRAVEL::cuda_volume_utils::smooth: fwhm must be positive";
    EXPECT_EQ(refusal_of([&] { d.Smooth(fwhm); }).first_line, msg) << fwhm;
    EXPECT_EQ(refusal_of([&] { d.Smooth(fwhm, mask); }).first_line, msg) << fwhm;
    EXPECT_EQ(refusal_of([&] { d4.Smooth(fwhm, mask); }).first_line, msg) << fwhm;
    EXPECT_EQ(voxels(d), voxels(h)) << fwhm;
    EXPECT_EQ(voxels(d4.SumAlongFourthDim()), voxels(h * 2.0f)) << fwhm;
  }
  // Shared by the three refused calls below and compared with h once at the end, so a change made
  // by any of them would show. The Smooth row reports operator*= because the product with the mask
  // comes first and is where the grids are compared.
  CudaVolume d(h);
  struct Case {
    const char* expected;
    std::function<void()> call;
  };
  const Case cases[] = {
    {"DRAVEL::CudaVolume::DivideWithinMask: Dimension mismatch", [&] { d.DivideWithinMask(other, mask); }},
    {"DRAVEL::CudaVolume::DivideWithinMask: Dimension mismatch", [&] { d.DivideWithinMask(mask, other); }},
    {"DRAVEL::CudaVolume::operator*=: Mismatched volumes", [&] { d.Smooth(2.0f, other); }},
  };
  for (const Case& c : cases) {
    const Refusal r = refusal_of(c.call);
    EXPECT_EQ(r.first_line, c.expected);
    EXPECT_TRUE(wrapped_in_cudavolume_cpp(r.thrown)) << r.thrown;
  }
  EXPECT_EQ(voxels(d), voxels(h));
}

TEST(CudaSmoothing, FailedFinalCopyIsReportedWithTheRuntimeError)
{
  // Built before the failure is armed; otherwise a copy made during construction could use it up.
  CudaVolume d(random_volume(4, 4, 4, 81));
  hipcpu::testing::FailNextMemcpy(hipErrorIllegalAddress);
  const Refusal r = refusal_of([&] { d.Smooth(2.0f); });
  // Clears the injected state before the checks, so a failure that was not used up cannot reach a
  // later test.
  hipcpu::testing::Reset();
  EXPECT_EQ(r.first_line, "DRAVEL::cuda_volume_utils::smooth: Device->device copy failed: hipMemcpy returned an error: " +
                              DRAVEL::DravelCudaHelperFunctions::cudaError2String(hipErrorIllegalAddress));
  EXPECT_TRUE(wrapped_in_cudavolume_cpp(r.thrown)) << r.thrown;
}

} // namespace
