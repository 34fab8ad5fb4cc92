// The cached B-spline coefficients of a device volume under each operation: linear
// operations apply themselves to valid coefficients, any other change of the voxels
// drops them. The coefficients are set by hand here (only sampling computes them),
// so each row checks the bookkeeping, not the spline.
#include "cudavolume_test_util.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using DRAVEL::CudaVolume;
using DRAVEL::CudaVolume4D;
using DRAVEL::CudaVolumeTestAccess;
using PELVAR::volume;
using namespace cudavolume_test;

namespace {

typedef std::vector<float> Coefs;

// The stored numbers are still there. This says nothing about the flag: several rows expect kept
// numbers with a flag that is no longer valid, meaning stale values left in storage. The second
// operand is ignored, but the signature has to fit coefs_after.
Coefs kept(const Coefs& mine, const Coefs&) { return mine; }
// The storage itself is released, so reading it back gives an empty vector.
Coefs cleared(const Coefs&, const Coefs&) { return {}; }

// Applies f voxel by voxel to both coefficient sets, which is what a linear operation should do to
// them. b must be at least as long as a.
Coefs combined(const Coefs& a, const Coefs& b, const std::function<float(float, float)>& f)
{
  Coefs r(a.size());
  for (size_t i = 0; i < a.size(); i++) r[i] = f(a[i], b[i]);
  return r;
}

// One row of the table: the starting flags, the operation, and what must hold afterwards. Flag and
// storage are expected separately, since an operation may drop the flag and still leave the
// numbers in place.
struct CacheCase {
  const char* name;
  bool mine_valid;   // this volume's coefficients are valid at the start (they always have storage)
  bool other_valid;  // those of the second operand
  std::function<void(CudaVolume& v, const CudaVolume& other)> op;
  bool valid_after;
  // Receives the coefficients as they were set before op ran, so a row states its result as a
  // function of the starting values.
  std::function<Coefs(const Coefs& mine, const Coefs& other)> coefs_after;
};

TEST(CudaVolumeSplineCache, EachOperationKeepsCombinesOrDropsTheCoefficients)
{
  // Voxels between 0.5 and 2 keep the second image away from 0, as it also serves as divisor and
  // mask in some rows.
  const volume<float> h = random_volume(4, 3, 2, 31, 0.5f, 2.0f);
  const volume<float> ho = random_volume(4, 3, 2, 32, 0.5f, 2.0f);
  // Drawn independently of the images, so these are not the true coefficients of h. Recomputing
  // them from the voxels instead of updating them would therefore give other numbers and fail.
  const Coefs mine = voxels(random_volume(4, 3, 2, 33));
  const Coefs theirs = voxels(random_volume(4, 3, 2, 34));
  const float a = 0.75f;
  // For sums and scalings the flag survives only if the coefficients of every operand were valid;
  // otherwise the result would mix a current set with a stale one. Results are compared exactly,
  // so the expected arithmetic has to round like the device's: MultiplyAndAddToMe is predicted
  // with fma, which rounds once, and dividing by 4 equals multiplying by 0.25 exactly.
  const CacheCase cases[] = {
    {"empty volume assigned", true, true, [](CudaVolume& v, const CudaVolume&) { v = CudaVolume(); }, false, cleared},
    {"copy without voxels assigned", true, true, [](CudaVolume& v, const CudaVolume&) { v = CudaVolume(v, false); },
     false, cleared},
    {"copy with voxels assigned", true, true, [](CudaVolume& v, const CudaVolume&) { v = CudaVolume(v, true); }, true,
     kept},
    {"assignment from a device volume", true, false, [](CudaVolume& v, const CudaVolume& o) { v = o; }, false,
     [](const Coefs&, const Coefs& o) { return o; }},
    {"assignment from a host volume", true, true, [&](CudaVolume& v, const CudaVolume&) { v = h; }, false, cleared},
    {"header from a device volume", true, true, [](CudaVolume& v, const CudaVolume& o) { v.SetHdr(o); }, false,
     cleared},
    {"header from a 4D volume", true, true, [](CudaVolume& v, const CudaVolume& o) { v.SetHdr(CudaVolume4D(o, 2, false)); },
     false, cleared},
    {"header from a host volume", true, true, [&](CudaVolume& v, const CudaVolume&) { v.SetHdr(h); }, false, cleared},
    {"+= both valid", true, true, [](CudaVolume& v, const CudaVolume& o) { v += o; }, true,
     [](const Coefs& m, const Coefs& o) { return combined(m, o, [](float x, float y) { return x + y; }); }},
    {"+= other invalid", true, false, [](CudaVolume& v, const CudaVolume& o) { v += o; }, false, kept},
    {"+= mine invalid", false, true, [](CudaVolume& v, const CudaVolume& o) { v += o; }, false, kept},
    {"-= both valid", true, true, [](CudaVolume& v, const CudaVolume& o) { v -= o; }, true,
     [](const Coefs& m, const Coefs& o) { return combined(m, o, [](float x, float y) { return x - y; }); }},
    {"-= other invalid", true, false, [](CudaVolume& v, const CudaVolume& o) { v -= o; }, false, kept},
    {"MultiplyAndAddToMe both valid", true, true, [&](CudaVolume& v, const CudaVolume& o) { v.MultiplyAndAddToMe(o, a); },
     true, [&](const Coefs& m, const Coefs& o) { return combined(m, o, [&](float x, float y) { return std::fma(a, y, x); }); }},
    {"MultiplyAndAddToMe other invalid", true, false,
     [&](CudaVolume& v, const CudaVolume& o) { v.MultiplyAndAddToMe(o, a); }, false, cleared},
    {"MultiplyAndAddToMe mine invalid", false, true,
     [&](CudaVolume& v, const CudaVolume& o) { v.MultiplyAndAddToMe(o, a); }, false, kept},
    {"/= valid", true, true, [](CudaVolume& v, const CudaVolume&) { v /= 4.0f; }, true,
     [](const Coefs& m, const Coefs&) { return combined(m, m, [](float x, float) { return x * 0.25f; }); }},
    {"/= invalid", false, true, [](CudaVolume& v, const CudaVolume&) { v /= 4.0f; }, false, kept},
    // A constant image is its own set of coefficients.
    {"= value with storage", false, true, [](CudaVolume& v, const CudaVolume&) { v = 3.5f; }, true,
     [](const Coefs& m, const Coefs&) { return Coefs(m.size(), 3.5f); }},
    {"*=", true, true, [](CudaVolume& v, const CudaVolume& o) { v *= o; }, false, kept},
    {"Binarise", true, true, [](CudaVolume& v, const CudaVolume&) { v.Binarise(1.0f); }, false, cleared},
    {"Binarise between", true, true, [](CudaVolume& v, const CudaVolume&) { v.Binarise(0.0f, 1.0f); }, false, cleared},
    {"MakeNormRand", true, true, [](CudaVolume& v, const CudaVolume&) { v.MakeNormRand(0.0f, 1.0f); }, false, cleared},
    {"Smooth", true, true, [](CudaVolume& v, const CudaVolume&) { v.Smooth(2.0f); }, false, cleared},
    // Its first step, the product with the mask, already drops the flag.
    {"Smooth in a mask", true, true, [](CudaVolume& v, const CudaVolume& o) { v.Smooth(2.0f, o); }, false, kept},
    {"DivideWithinMask", true, true, [](CudaVolume& v, const CudaVolume& o) { v.DivideWithinMask(o, o); }, false, cleared},
    {"SubtractMultiplyAndAddToMe", true, true,
     [](CudaVolume& v, const CudaVolume& o) { v.SubtractMultiplyAndAddToMe(o, o, 2.0f); }, false, cleared},
    {"SubtractSquareAndAddToMe", true, true,
     [](CudaVolume& v, const CudaVolume& o) { v.SubtractSquareAndAddToMe(o, o); }, false, cleared},
    // Writable access may change the voxels.
    {"writable pointer", true, true, [](CudaVolume& v, const CudaVolume&) { v.GetPtr(); }, false, kept},
    {"writable begin", true, true, [](CudaVolume& v, const CudaVolume&) { v.Begin(); }, false, kept},
    {"writable end", true, true, [](CudaVolume& v, const CudaVolume&) { v.End(); }, false, kept},
    {"read-only access", true, true,
     [](CudaVolume& v, const CudaVolume&) {
       // Overload resolution picks the read-only GetPtr, Begin and End through this const
       // reference. Called on v directly they would be the writable ones, which drop the flag.
       const CudaVolume& c = v;
       c.GetPtr();
       c.Begin();
       c.End();
       c.Sum();
       c.GetVolume();
     },
     true, kept},
  };
  for (const CacheCase& c : cases) {
    // New volumes for each row, so no row sees the voxels or the flag left by the one before.
    CudaVolume v(h), o(ho);
    // Must come after construction and before op: it plants the storage and the flag that the
    // operation then has to deal with.
    CudaVolumeTestAccess::set_coefs(v, mine, c.mine_valid);
    CudaVolumeTestAccess::set_coefs(o, theirs, c.other_valid);
    c.op(v, o);
    EXPECT_EQ(CudaVolumeTestAccess::valid(v), c.valid_after) << c.name;
    // Checked even when the flag is down, to tell storage that was released from storage that was
    // merely marked stale.
    EXPECT_EQ(CudaVolumeTestAccess::coefs(v), c.coefs_after(mine, theirs)) << c.name;
  }
}

TEST(CudaVolumeSplineCache, ConstantFillWithoutStorageAndWritableAccessOfAnEmptyVolume)
{
  CudaVolume v(random_volume(3, 2, 2, 1));
  // A fill reuses existing coefficient storage but does not create any. This volume was never
  // given some, so the flag stays down, unlike in the table's row with storage.
  v = 2.0f;
  EXPECT_FALSE(CudaVolumeTestAccess::valid(v));
  EXPECT_TRUE(CudaVolumeTestAccess::coefs(v).empty());
  CudaVolume e;
  // Forces a flag that is up with nothing behind it, so the check below can see it go down.
  CudaVolumeTestAccess::set_coefs(e, {}, true);
  // e is not const, so this is the writable form. It returns null for an empty volume and still
  // has to drop the flag, so an early return for the empty case must not skip that step.
  EXPECT_EQ(e.GetPtr(), nullptr);
  EXPECT_FALSE(CudaVolumeTestAccess::valid(e));
}

} // namespace
