// Displacement-field utilities on the device: Hz to voxel displacements, the two
// Jacobians, voxels to mm, and the inversions along a line (the volume kernel and the
// two x/y line kernels), against hand values and the host field utilities.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "cuda/CudaVolume.h"
#include "cuda/DravelInternalGpuUtils.h"
#include "cuda/DravelKernels_fields.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "cudavolume_test_util.h"
#include "gpu_scan_test_util.h"
#include "hipcpu_test_fixture.h"

using namespace DRAVEL;
using namespace gpu_scan_test;
using cudavolume_test::refusal_of;

namespace {

using GpuFieldUtils = test_util::StandInTest;

// The largest finite float. The volume inversion leaves it at every target of a line on which no
// target could be bracketed.
const float kMarker = 3.4028235e38f;

// Builds a host volume from values stored with x fastest, then y, then z. The copy writes v.size()
// elements, so v must hold exactly xs * ys * zs of them. The three default voxel sizes differ, so
// a mix-up of axes changes the result.
PELVAR::volume<float> host(int64_t xs, int64_t ys, int64_t zs, const std::vector<float>& v, float vx = 2.0f,
                           float vy = 2.5f, float vz = 3.0f)
{
  PELVAR::volume<float> h(xs, ys, zs);
  h.setdims(vx, vy, vz);
  h.setextrapolationmethod(PELVAR::mirror);
  std::copy(v.begin(), v.end(), h.nsfbegin());
  return h;
}

// A smooth field in Hz that stays well below one voxel per voxel of slope.
PELVAR::volume<float> smooth_field(int64_t xs, int64_t ys, int64_t zs, float amp)
{
  std::vector<float> v(size_t(xs * ys * zs));
  for (int64_t k = 0; k < zs; k++)
    for (int64_t j = 0; j < ys; j++)
      for (int64_t i = 0; i < xs; i++)
        v[size_t((k * ys + j) * xs + i)] =
            amp * static_cast<float>(std::sin(0.7 * i + 0.3 * j) + 0.6 * std::cos(0.5 * j - 0.4 * k) + 0.2 * i);
  return host(xs, ys, zs, v);
}

// Copies one component of a device displacement field back to the host as a flat vector; c = 0, 1,
// 2 selects the displacement along x, y, z.
std::vector<float> component(const CudaVolume4D& d, unsigned int c)
{
  PELVAR::volume<float> h;
  d.GetVolume(c, h);
  return voxels(h);
}

// The field of one line of displacements along x (1 x 1 in y and z).
CudaVolume4D line_field(const std::vector<float>& d)
{
  CudaVolume4D out;
  out.SetHdr(host(int64_t(d.size()), 1, 1, d), 3);
  // Clears all three components, so it has to come before the copy that fills component 0; the
  // other order would wipe the line.
  out = 0.0f;
  thrust::copy(d.begin(), d.end(), out.Begin(0));
  return out;
}

TEST_F(GpuFieldUtils, HzToVoxelsScalesThePhaseEncodeComponentOnly)
{
  const PELVAR::volume<float> hz = smooth_field(5, 4, 3, 40.0f);
  const std::vector<float> hv = voxels(hz);
  // comp is the index of the one non-zero element of pe, and so the only component expected to
  // hold displacements.
  struct Case {
    std::vector<double> pe;
    unsigned int comp;
  };
  for (const Case& c : std::vector<Case>{{{0, 1, 0}, 1}, {{0, -1, 0}, 1}, {{1, 0, 0}, 0}, {{-1, 0, 0}, 0}, {{0, 0, 1}, 2}}) {
    SCOPED_TRACE(testing::Message() << c.pe[0] << " " << c.pe[1] << " " << c.pe[2]);
    const AcqPara a = acq(c.pe[0], c.pe[1], c.pe[2], 0.08);
    CudaVolume4D d;
    FieldGpuUtils::Hz2VoxelDisplacements(CudaVolume(hz), a, d);
    ASSERT_EQ(d.Size(3), 3u);
    // The product is formed in double and narrowed once, because the comparison below is exact.
    // For pe = -1 the scale is -0.08, so 10 Hz becomes -0.8 voxel.
    const float scale = static_cast<float>(c.pe[c.comp] * 0.08);
    for (unsigned int k = 0; k < 3; k++) {
      const std::vector<float> v = component(d, k);
      for (size_t i = 0; i < v.size(); i++) EXPECT_EQ(v[i], k == c.comp ? hv[i] * scale : 0.0f) << k << " " << i;
    }
  }
  // A negative element flips the sign.
  CudaVolume4D pos, neg;
  // Both calls use the same default fourth argument of acq, so the sign of the phase-encode
  // element is all that differs. Negating a float is exact, hence no tolerance.
  FieldGpuUtils::Hz2VoxelDisplacements(CudaVolume(hz), acq(0, 1, 0), pos);
  FieldGpuUtils::Hz2VoxelDisplacements(CudaVolume(hz), acq(0, -1, 0), neg);
  const std::vector<float> p = component(pos, 1), n = component(neg, 1);
  for (size_t i = 0; i < p.size(); i++) EXPECT_EQ(n[i], -p[i]);
}

TEST_F(GpuFieldUtils, VoxelsToMillimetresByAxis)
{
  CudaVolume4D d;
  d.SetHdr(host(3, 2, 2, std::vector<float>(12, 0.0f)), 3);
  d = 1.5f;
  FieldGpuUtils::Voxel2MMDisplacements(d);
  // The default voxel sizes of host(). The products 3, 3.75 and 4.5 are exact in binary, so they
  // can be compared without a tolerance.
  const float vxs[3] = {2.0f, 2.5f, 3.0f};
  for (unsigned int c = 0; c < 3; c++)
    for (float v : component(d, c)) EXPECT_EQ(v, 1.5f * vxs[c]);
  // A field with two volumes instead of three has no z component to scale, and must be refused
  // with a message naming the size.
  CudaVolume4D two;
  two.SetHdr(host(3, 2, 2, std::vector<float>(12, 0.0f)), 2);
  EXPECT_EQ(refusal_of([&] { FieldGpuUtils::Voxel2MMDisplacements(two); }).first_line,
            "DRAVEL::FieldGpuUtils::Voxel2MMDisplacements: dfield.Size(3) must be 3");
}

TEST_F(GpuFieldUtils, ZeroFieldGivesZeroDisplacementsUnitJacobiansAndZeroInverse)
{
  const CudaVolume hz(host(6, 5, 3, std::vector<float>(90, 0.0f)));
  // One axis of each kind the inversion accepts, x and y, once with a positive and once with a
  // negative sign.
  for (const AcqPara& a : {acq(1, 0, 0), acq(0, -1, 0)}) {
    CudaVolume4D d;
    FieldGpuUtils::Hz2VoxelDisplacements(hz, a, d);
    for (unsigned int c = 0; c < 3; c++)
      for (float v : component(d, c)) EXPECT_EQ(v, 0.0f);
    CudaVolume jac, djac;
    FieldGpuUtils::GetJacobian(d, a, jac);
    FieldGpuUtils::GetDiscreteJacobian(d, a, djac);
    for (float v : voxels(jac.GetVolume())) EXPECT_EQ(v, 1.0f);
    for (float v : voxels(djac.GetVolume())) EXPECT_EQ(v, 1.0f);
    // Copying hz gives the mask the field's geometry, which the inversion checks; the values are
    // then replaced by ones.
    CudaVolume mask(hz);
    mask = 1.0f;
    CudaVolume4D inv;
    CudaVolume omask;
    FieldGpuUtils::InvertDisplacementField(d, a, mask, inv, omask);
    // Only the inverse is checked. The output mask is not all ones even for a zero field: target 0
    // has no sample below it, so its mask is 0 and its inverse is filled from position 1.
    for (unsigned int c = 0; c < 3; c++)
      for (float v : component(inv, c)) EXPECT_EQ(v, 0.0f);
  }
}

// One line along x through the volume kernel: hand values at its edge cases.
TEST_F(GpuFieldUtils, LineInversionEdgeCases)
{
  struct Case {
    const char* name;
    // omask at a target is the input mask at the lower of its two bracket samples, and 0 where
    // there is no bracket. In the third case the hole at sample 2 therefore shows at target 3,
    // which lies between samples 2 and 3.
    std::vector<float> d, inmask, inverse, omask;
  };
  // Sample u lies at p(u) = u + d[u]. For target t the walk takes the first u with p(u) >= t and
  // interpolates between u - 1 and u; the inverse is the position found minus t. With d = 0.5,
  // target 1 lies between p(0) = 0.5 and p(1) = 1.5, so the position is 0.5 and the inverse -0.5.
  // With d = 10, p(0) is already above every target, so no lower sample exists.
  const std::vector<Case> cases = {
      {"target 0 not bracketed: marked, then filled from position 1",
       {0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, {1, 1, 1, 1, 1},
       {-0.5f, -0.5f, -0.5f, -0.5f, -0.5f}, {0, 1, 1, 1, 1}},
      {"no target bracketed: the marker everywhere, mask 0",
       {10, 10, 10, 10}, {1, 1, 1, 1}, {kMarker, kMarker, kMarker, kMarker}, {0, 0, 0, 0}},
      {"mask from the lower bracket sample only",
       {0, 0, 0, 0, 0}, {1, 1, 0, 1, 1}, {0, 0, 0, 0, 0}, {0, 1, 1, 0, 1}},
      {"end beyond the line: filled from the last bracket",
       {0, 0, 0, -1, -1}, {1, 1, 1, 1, 1}, {0, 0, 0, 1, 1}, {0, 1, 1, 1, 0}},
      // p = (0, 2, 1.5, 3, 4): folding at u = 2. Target 2 stops at u = 1 (p = 2 is not
      // below 2); target 3 walks on from u = 0 past the fold to u = 3.
      {"folding: the walk stops at the first sample not below the target",
       {0, 1, -0.5f, 0, 0}, {1, 1, 1, 1, 1}, {-0.5f, -0.5f, -1, 0, 0}, {0, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CudaVolume4D d = line_field(c.d);
    const CudaVolume inmask(host(int64_t(c.d.size()), 1, 1, c.inmask));
    CudaVolume4D inv;
    CudaVolume omask;
    FieldGpuUtils::InvertDisplacementField(d, acq(1, 0, 0), inmask, inv, omask);
    // Exact comparison works because the hand values are halves, whole numbers or the marker
    // itself.
    EXPECT_EQ(component(inv, 0), c.inverse);
    EXPECT_EQ(voxels(omask.GetVolume()), c.omask);
    // The components across the phase-encode axis are zero even in the case where the component
    // along it holds the marker throughout.
    for (unsigned int k : {1u, 2u})
      for (float v : component(inv, k)) EXPECT_EQ(v, 0.0f);
    // The host inversion walks the same way.
    PELVAR::volume<float> hom = host(int64_t(c.d.size()), 1, 1, c.inmask);
    // The host function takes the single displacement component as a 3D volume, where the device
    // function takes the full three-component field. It returns the inverse and writes its mask
    // into hom.
    const PELVAR::volume<float> hinv =
        FieldUtils::Invert1DDisplacementField(host(int64_t(c.d.size()), 1, 1, c.d), acq(1, 0, 0),
                                              host(int64_t(c.d.size()), 1, 1, c.inmask), hom);
    EXPECT_EQ(voxels(hom), c.omask);
    // The tolerance grows with the expected value: 1.5e-6 for -0.5, but about 3.4e32 for the
    // marker, where an absolute 1e-6 would be far below the float spacing.
    for (size_t i = 0; i < c.d.size(); i++) EXPECT_NEAR(hinv.fbegin()[i], c.inverse[i], 1e-6 * (1 + std::fabs(c.inverse[i])));
  }
}

TEST_F(GpuFieldUtils, RefusalsBeforeAnyLaunch)
{
  const CudaVolume hz(host(4, 3, 2, std::vector<float>(24, 1.0f)));
  CudaVolume4D d;
  // A valid field is made first, so that each call below is refused for the one argument it gets
  // wrong and not for its field.
  FieldGpuUtils::Hz2VoxelDisplacements(hz, acq(1, 0, 0), d);
  const CudaVolume mask(hz);
  // One voxel shorter in x than the field, which is enough for the size check of the inversion to
  // fail.
  const CudaVolume small(host(3, 3, 2, std::vector<float>(18, 1.0f)));
  // Below the acquisition table's threshold, still not exactly 0.
  const AcqPara oblique = acq(1, 1e-7, 0);
  CudaVolume4D inv;
  CudaVolume om, jac;
  const std::string one = "Phase encode vector must have exactly one non-zero component";
  struct Case {
    // The expected reason and the full function signature as it appears in the thrown text. A
    // change to a parameter type of these functions has to be repeated in the strings here.
    std::function<void()> call;
    std::string text, signature;
  };
  const std::string inv_sig = "static void DRAVEL::FieldGpuUtils::InvertDisplacementField(const DRAVEL::CudaVolume4D &, "
                              "const DRAVEL::AcqPara &, const DRAVEL::CudaVolume &, DRAVEL::CudaVolume4D &, DRAVEL::CudaVolume &)";
  // The z direction is refused by the inversion only. Both Jacobians accept it, as the tests
  // further down rely on, so they are tried here with the oblique vector alone.
  const std::vector<Case> cases = {
      {[&] { FieldGpuUtils::InvertDisplacementField(d, acq(1, 0, 0), small, inv, om); },
       "FieldGpuUtils::InvertDisplacementField: dfield<->inmask mismatch", inv_sig},
      {[&] { FieldGpuUtils::InvertDisplacementField(d, oblique, mask, inv, om); },
       "FieldGpuUtils::InvertDisplacementField: " + one, inv_sig},
      {[&] { FieldGpuUtils::InvertDisplacementField(d, acq(0, 0, 1), mask, inv, om); },
       "FieldGpuUtils::InvertDisplacementField: Phase encode in z not allowed.", inv_sig},
      {[&] { FieldGpuUtils::GetJacobian(d, oblique, jac); }, "FieldGpuUtils::GetJacobian: " + one,
       "static void DRAVEL::FieldGpuUtils::GetJacobian(const DRAVEL::CudaVolume4D &, const DRAVEL::AcqPara &, DRAVEL::CudaVolume &)"},
      {[&] { FieldGpuUtils::GetDiscreteJacobian(d, oblique, jac); }, "FieldGpuUtils::GetDiscreteJacobian: " + one,
       "static void DRAVEL::FieldGpuUtils::GetDiscreteJacobian(const DRAVEL::CudaVolume4D &, const DRAVEL::AcqPara &, DRAVEL::CudaVolume &)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Read after all the set-up, because building the volumes and the field uses the runtime too.
    // An unchanged count after the refusal shows that the arguments were checked before any
    // runtime call.
    const unsigned long before = hipcpu::testing::RuntimeCalls();
    const cudavolume_test::Refusal r = refusal_of(c.call);
    EXPECT_EQ(r.first_line, "DRAVEL::" + c.text);
    EXPECT_EQ(r.thrown, "DRAVEL::DravelInternalGpuUtils.cpp:::  " + c.signature + ":  Exception thrown");
    EXPECT_EQ(hipcpu::testing::RuntimeCalls(), before);
  }
}

// A smooth field along x, y (inversion and both Jacobians) and z (Jacobians only)
// against the host utilities, on 1 and 8 pool threads.
TEST_F(GpuFieldUtils, MatchesTheHostInversionAndJacobian)
{
  const PELVAR::volume<float> hz = smooth_field(9, 8, 5, 30.0f);
  std::vector<float> mv(voxels(hz).size(), 1.0f);
  // Zeroes voxels 0, 7, 14, 21 and so on. As 7 does not divide the row length of 9, the holes fall
  // at different x from row to row: x = 0 and 7 in row 0, x = 5 in row 1, x = 3 in row 2.
  for (size_t i = 0; i < mv.size(); i += 7) mv[i] = 0.0f;
  const PELVAR::volume<float> hmask = host(9, 8, 5, mv);
  struct Case {
    const char* name;
    std::vector<double> pe;
    unsigned int comp;
    // False for z, where InvertDisplacementField throws; that case compares the Jacobian alone.
    bool invert;
  };
  for (const Case& c : std::vector<Case>{{"x", {1, 0, 0}, 0, true}, {"-y", {0, -1, 0}, 1, true}, {"z", {0, 0, 1}, 2, false}}) {
    SCOPED_TRACE(c.name);
    const AcqPara a = acq(c.pe[0], c.pe[1], c.pe[2], 0.06);
    const PELVAR::volume<float> hd = FieldUtils::Hz2VoxelDisplacements(hz, a);
    const std::vector<float> want_jac = voxels(FieldUtils::GetJacobian(hd, a));
    PELVAR::volume<float> hcomp;
    // The host inversion needs just the phase-encode component, so it is taken out of the
    // three-component host field by way of a device volume.
    CudaVolume4D(hd).GetVolume(c.comp, hcomp);
    std::vector<std::vector<float>> jac, inv, om;
    for (unsigned int pool : {1u, 8u}) {
      // Set before the device work of this pass, so that the field, the Jacobian and the inversion
      // all run with this number of threads.
      hipcpu::testing::SetPoolThreads(pool);
      CudaVolume4D d;
      FieldGpuUtils::Hz2VoxelDisplacements(CudaVolume(hz), a, d);
      CudaVolume j;
      FieldGpuUtils::GetJacobian(d, a, j);
      jac.push_back(voxels(j.GetVolume()));
      if (c.invert) {
        CudaVolume4D i;
        CudaVolume o;
        FieldGpuUtils::InvertDisplacementField(d, a, CudaVolume(hmask), i, o);
        inv.push_back(component(i, c.comp));
        om.push_back(voxels(o.GetVolume()));
      }
    }
    // Results must be bit-identical for both pool sizes, since the split of the work may not
    // affect a voxel. Only the comparison with the host has a tolerance.
    EXPECT_EQ(jac[0], jac[1]);
    ASSERT_EQ(jac[0].size(), want_jac.size());
    for (size_t v = 0; v < want_jac.size(); v++) EXPECT_NEAR(jac[0][v], want_jac[v], 1e-5) << v;
    if (c.invert) {
      EXPECT_EQ(inv[0], inv[1]);
      EXPECT_EQ(om[0], om[1]);
      // Starts as a copy of the input mask and is overwritten with the host's output mask, which
      // the device must match exactly.
      PELVAR::volume<float> hom = hmask;
      const std::vector<float> want = voxels(FieldUtils::Invert1DDisplacementField(hcomp, a, hmask, hom));
      EXPECT_EQ(om[0], voxels(hom));
      for (size_t v = 0; v < want.size(); v++) ASSERT_NEAR(inv[0][v], want[v], 1e-5) << v;
    }
  }
}

TEST_F(GpuFieldUtils, DiscreteJacobianIsOnePlusCentralDifferences)
{
  // d = u^2 / 10 along the phase-encode axis u (y, then z): central differences
  // 2 u / 10 inside, one-sided halves at the end planes of a mirrored field.
  const int64_t xs = 3, ys = 6, zs = 5;
  for (unsigned int axis : {1u, 2u}) {
    SCOPED_TRACE(axis == 1 ? "y" : "z");
    const int64_t n = axis == 1 ? ys : zs;
    std::vector<float> v(size_t(xs * ys * zs));
    for (int64_t k = 0; k < zs; k++)
      for (int64_t j = 0; j < ys; j++)
        for (int64_t i = 0; i < xs; i++) {
          const int64_t u = axis == 1 ? j : k;
          v[size_t((k * ys + j) * xs + i)] = float(u * u) / 10.0f;
        }
    CudaVolume4D d;
    d.SetHdr(host(xs, ys, zs, v), 3);
    // Clears all components before the ramp goes into the one along the tested axis; the other two
    // stay zero and add nothing to the Jacobian.
    d = 0.0f;
    thrust::copy(v.begin(), v.end(), d.Begin(axis));
    CudaVolume jac;
    FieldGpuUtils::GetDiscreteJacobian(d, axis == 1 ? acq(0, 1, 0) : acq(0, 0, 1), jac);
    const std::vector<float> j = voxels(jac.GetVolume());
    ASSERT_EQ(j.size(), v.size());
    // Distance in the flat array between neighbours along the tested axis: 3 for y (one row), 18
    // for z (one slice).
    const int64_t step = axis == 1 ? xs : xs * ys;
    for (int64_t u = 0; u < n; u++) {
      // At u = 2 the neighbours are 0.1 and 0.9, giving 1 + 0.8 / 2 = 1.4. At u = 0 the missing
      // neighbour takes the value of the end sample itself, giving 1 + 0.1 / 2 = 1.05; at u = 5
      // along y it is 1 + (2.5 - 1.6) / 2 = 1.45.
      const float f = float(u * u) / 10.0f;
      const float fm = u > 0 ? float((u - 1) * (u - 1)) / 10.0f : f;
      const float fp = u < n - 1 ? float((u + 1) * (u + 1)) / 10.0f : f;
      // Follows the single line at x = 1 through the first row or slice; the field is the same on
      // every parallel line.
      EXPECT_NEAR(j[size_t(u * step + 1)], 1.0f + (fp - fm) / 2.0f, 1e-6) << u;
    }
  }
}

// The two line kernels of the derivative images, launched as a thread per (x, slice)
// and as a block per slice: equal results either way.
TEST_F(GpuFieldUtils, LineKernelsWalkFromZeroAndNeedBothBracketSamples)
{
  const unsigned int xs = 5, ys = 4, zs = 2, n = xs * ys * zs;
  // Displacements along x of each row: 0.25 (rows j even) or a fold (rows j odd).
  std::vector<float> d(n), m(n, 1.0f);
  // Odd rows carry -1.5 at sample 2, which moves it to 0.5, behind sample 1 at position 1.
  for (unsigned int k = 0; k < zs; k++)
    for (unsigned int j = 0; j < ys; j++)
      for (unsigned int i = 0; i < xs; i++) d[(k * ys + j) * xs + i] = j % 2 ? (i == 2 ? -1.5f : 0.0f) : 0.25f;
  m[2] = 0.0f;  // row 0 of slice 0, sample 2
  const thrust::device_vector<float> dd(d), dm(m);
  // The outputs of the first launch start at -9, a value no case expects, so an element the kernel
  // fails to write shows up in the comparisons. The second pair starts at zero.
  thrust::device_vector<float> idf(n, -9.0f), om(n, -9.0f), idf2(n), om2(n);
  auto run = [&](dim3 grid, dim3 block, thrust::device_vector<float>& i, thrust::device_vector<float>& o) {
    // The kernel name is overloaded, so the cast picks the version without a previous inverse.
    hipLaunchKernelGGL(static_cast<void (*)(const float*, const float*, unsigned int, unsigned int, float*, float*, int)>(
                           DravelKernels::invert_displacement_field_x),
                       grid, block, 0, 0, thrust::raw_pointer_cast(dd.data()), thrust::raw_pointer_cast(dm.data()), xs,
                       ys, thrust::raw_pointer_cast(i.data()), thrust::raw_pointer_cast(o.data()), int(xs * zs));
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  };
  // The 10 pairs of x and slice are rounded up to whole blocks of 128: (10 + 127) / 128 = 1. The
  // last kernel argument stays 10, the number of threads that have an output column to fill.
  run(dim3((xs * zs + 127) / 128), dim3(128), idf, om);
  // The same 10 threads as two blocks of five, one block for each slice.
  run(dim3(zs), dim3(xs), idf2, om2);
  const std::vector<float> i1(idf.begin(), idf.end()), o1(om.begin(), om.end());
  EXPECT_EQ(i1, std::vector<float>(idf2.begin(), idf2.end()));
  EXPECT_EQ(o1, std::vector<float>(om2.begin(), om2.end()));
  // Row 0 of slice 0: p = u + 0.25, target 0 unbracketed; targets 2 and 3 touch sample 2.
  EXPECT_EQ(std::vector<float>(i1.begin(), i1.begin() + 5), (std::vector<float>{0, -0.25f, 0, 0, -0.25f}));
  // Unlike the volume kernel, this one needs both bracket samples inside the mask. Target 2 lies
  // between samples 1 and 2, target 3 between 2 and 3, so the hole at sample 2 clears both.
  // Unbracketed target 0 stays 0 and is not filled from its neighbour.
  EXPECT_EQ(std::vector<float>(o1.begin(), o1.begin() + 5), (std::vector<float>{0, 1, 0, 0, 1}));
  // Row 1 (folded at 2: p = 0, 1, 0.5, 3, 4): target 2 walks from 0 past the fold to u = 3.
  EXPECT_EQ(std::vector<float>(i1.begin() + 5, i1.begin() + 10), (std::vector<float>{0, 0, static_cast<float>(0.6), 0, 0}));
  // Target 2 lies between p(2) = 0.5 and p(3) = 3, at 2 + 1.5 / 2.5 = 2.6, so its inverse is 0.6.
  EXPECT_EQ(std::vector<float>(o1.begin() + 5, o1.begin() + 10), (std::vector<float>{0, 1, 1, 1, 1}));
}

// The second overload keeps a previous inverse unless its start interval (or the next
// one) brackets the target; a NaN or huge previous value walks from 0.
TEST_F(GpuFieldUtils, LineKernelsFromAPreviousInverse)
{
  const unsigned int xs = 6, ys = 1, n = xs;
  const std::vector<float> d(n, 0.5f), m(n, 1.0f);  // p = u + 0.5: inverse -0.5 from target 1 on
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float prev;
    std::vector<float> want;
  };
  // Target 0 lies below p(0) = 0.5, so nothing brackets it and every case expects its previous
  // value there, even NaN or 3e38. Targets 1 to 5 come out as -0.5, except from 40, where the
  // start lies beyond the line and the previous value stays.
  const std::vector<Case> cases = {
      {"0: walk from 0", 0.0f, {0, -0.5f, -0.5f, -0.5f, -0.5f, -0.5f}},
      {"exact previous inverse: the same", -0.5f, {-0.5f, -0.5f, -0.5f, -0.5f, -0.5f, -0.5f}},
      {"NaN: walk from 0", nan, {nan, -0.5f, -0.5f, -0.5f, -0.5f, -0.5f}},
      {"huge: walk from 0", 3e38f, {3e38f, -0.5f, -0.5f, -0.5f, -0.5f, -0.5f}},
      {"far outside the line: kept", 40.0f, {40, 40, 40, 40, 40, 40}},
  };
  for (bool along_y : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (along_y ? " (y)" : " (x)"));
      const thrust::device_vector<float> dd(d), dm(m), dp(n, c.prev);
      thrust::device_vector<float> out(n, -9.0f);
      using K = void (*)(const float*, const float*, const float*, unsigned int, unsigned int, float*, int);
      const float* pd = thrust::raw_pointer_cast(dd.data());
      const float* pm = thrust::raw_pointer_cast(dm.data());
      const float* pp = thrust::raw_pointer_cast(dp.data());
      float* po = thrust::raw_pointer_cast(out.data());
      // Along y the line is the one column of a 1 x 6 image.
      if (along_y)
        hipLaunchKernelGGL(static_cast<K>(DravelKernels::invert_displacement_field_y), dim3(1), dim3(128), 0, 0, pd,
                           pm, pp, 1u, n, po, 1);
      else
        hipLaunchKernelGGL(static_cast<K>(DravelKernels::invert_displacement_field_x), dim3(1), dim3(128), 0, 0, pd,
                           pm, pp, xs, ys, po, int(xs));
      ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
      const std::vector<float> got(out.begin(), out.end());
      for (size_t i = 0; i < n; i++) {
        // NaN compares unequal to itself, so an expected NaN needs its own check.
        if (std::isnan(c.want[i])) EXPECT_TRUE(std::isnan(got[i])) << i;
        else EXPECT_EQ(got[i], c.want[i]) << i;
      }
    }
  }
  // Outside the mask the output is 0 whatever the previous value.
  const thrust::device_vector<float> dd(d), dm(n, 0.0f), dp(n, -0.5f);
  thrust::device_vector<float> out(n, -9.0f);
  using K = void (*)(const float*, const float*, const float*, unsigned int, unsigned int, float*, int);
  hipLaunchKernelGGL(static_cast<K>(DravelKernels::invert_displacement_field_x), dim3(1), dim3(128), 0, 0,
                     thrust::raw_pointer_cast(dd.data()), thrust::raw_pointer_cast(dm.data()),
                     thrust::raw_pointer_cast(dp.data()), xs, ys, thrust::raw_pointer_cast(out.data()), int(xs));
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  for (float v : std::vector<float>(out.begin(), out.end())) EXPECT_EQ(v, 0.0f);
}

} // namespace

namespace {

// A failed kernel is reported under the launch's own step name.
TEST_F(GpuFieldUtils, SynchronisationNamesTheLaunch)
{
  const CudaVolume hz(host(4, 3, 2, std::vector<float>(24, 1.0f)));
  struct Case {
    AcqPara acq;
    std::function<void(const AcqPara&)> call;
    std::string step;
  };
  const std::vector<Case> cases = {
      {acq(1, 0, 0), [&](const AcqPara& a) {
         CudaVolume4D d, inv;
         CudaVolume om;
         FieldGpuUtils::Hz2VoxelDisplacements(hz, a, d);
         // Armed after the displacements are computed, because it hits the next synchronisation.
         // Set any earlier, it would make Hz2VoxelDisplacements fail instead of the inversion.
         hipcpu::testing::FailNextDeviceSynchronize(hipErrorIllegalAddress);
         FieldGpuUtils::InvertDisplacementField(d, a, hz, inv, om);
       }, "DravelKernels::invert_displacement_field x"},
      {acq(0, -1, 0), [&](const AcqPara& a) {
         CudaVolume4D d, inv;
         CudaVolume om;
         FieldGpuUtils::Hz2VoxelDisplacements(hz, a, d);
         hipcpu::testing::FailNextDeviceSynchronize(hipErrorIllegalAddress);
         FieldGpuUtils::InvertDisplacementField(d, a, hz, inv, om);
       }, "DravelKernels::invert_displacement_field y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string line = refusal_of([&] { c.call(c.acq); }).first_line;
    // Finding the text at position 0 makes this a prefix test; the description of the error after
    // the comma is left open.
    EXPECT_EQ(line.rfind("DRAVEL::DravelKernels::CudaSync: CUDA error after call to " + c.step + ", ", 0), 0u) << line;
  }
}

} // namespace
