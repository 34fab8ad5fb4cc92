#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "pelvar/interpolation.h"
#include "pelvar/pelvar.h"

using PELVAR::volume;

namespace {

volume<float> ramp_volume(PELVAR::interpolation im, PELVAR::extrapolation own)
{
  volume<float> v(6, 5, 4);
  for (int64_t k = 0; k < 4; k++)
    for (int64_t j = 0; j < 5; j++)
      for (int64_t i = 0; i < 6; i++)
        v(i, j, k) = static_cast<float>(0.7 * i * i - 0.4 * j + 0.25 * k * j + std::sin(1.3 * i + k));
  v.setinterpolationmethod(im);
  v.setextrapolationmethod(own);
  return v;
}

} // namespace

// A per-call extrapolation record decides the boundary rule of the sample, whatever
// the volume's own method: sampling through the record must give what a volume set
// to that method gives, for values and derivatives, inside and outside the grid.
TEST(InterpolationSettings, RecordMethodOverridesTheVolumeMethod)
{
  struct Case { PELVAR::extrapolation own, rec; };
  const Case cases[] = {
    {PELVAR::zeropad, PELVAR::extraslice}, {PELVAR::mirror, PELVAR::extraslice}, {PELVAR::mirror, PELVAR::periodic},
    {PELVAR::periodic, PELVAR::mirror},    {PELVAR::extraslice, PELVAR::mirror}, {PELVAR::periodic, PELVAR::zeropad},
  };
  const float pts[][3] = {{-1.5f, 2.2f, 1.0f}, {0.3f, -0.7f, 2.5f}, {5.6f, 4.4f, 3.9f}, {2.5f, 2.0f, 1.5f},
                          {7.2f, 1.0f, -1.2f}};
  for (auto im : {PELVAR::trilinear, PELVAR::spline}) {
    for (const Case& c : cases) {
      const volume<float> v = ramp_volume(im, c.own);
      const volume<float> ref = ramp_volume(im, c.rec);
      const volume<float>::extrapparams ep(c.rec, false, false, false);
      for (const auto& p : pts) {
        float d[3], r[3];
        const float val = v.interp3partial(p[0], p[1], p[2], &d[0], &d[1], &d[2], ep);
        const float want = ref.interp3partial(p[0], p[1], p[2], &r[0], &r[1], &r[2]);
        EXPECT_FLOAT_EQ(val, want) << "im " << im << " own " << c.own << " rec " << c.rec << " x " << p[0];
        for (int a = 0; a < 3; a++) EXPECT_FLOAT_EQ(d[a], r[a]) << "axis " << a << " im " << im << " rec " << c.rec;
        EXPECT_FLOAT_EQ(v.interpolate(p[0], p[1], p[2], ep), want);
      }
    }
  }
}

// Threads sampling one volume through records of different methods at once get
// the same numbers as a single thread does.
TEST(InterpolationSettings, ConcurrentSamplingWithDifferentRecords)
{
  const volume<float> v = ramp_volume(PELVAR::spline, PELVAR::mirror);
  const PELVAR::extrapolation methods[] = {PELVAR::mirror, PELVAR::periodic, PELVAR::extraslice};
  std::vector<float> want(3 * 40);
  for (int m = 0; m < 3; m++) {
    const volume<float> ref = ramp_volume(PELVAR::spline, methods[m]);
    for (int s = 0; s < 40; s++) want[m * 40 + s] = ref.interpolate(-2.0f + 0.25f * s, 1.1f, 2.3f);
  }
  for (int rep = 0; rep < 20; rep++) {
    volume<float> w(v);  // fresh coefficients every round
    std::vector<float> got(want.size());
    std::vector<std::thread> th;
    for (int m = 0; m < 3; m++) {
      th.emplace_back([&, m]() {
        const volume<float>::extrapparams ep(methods[m], false, false, false);
        for (int s = 0; s < 40; s++) got[m * 40 + s] = w.interpolate(-2.0f + 0.25f * s, 1.1f, 2.3f, ep);
      });
    }
    for (auto& t : th) t.join();
    for (size_t i = 0; i < want.size(); i++) ASSERT_FLOAT_EQ(got[i], want[i]) << "round " << rep << " sample " << i;
  }
}

// A time-point view set to spline interpolation on its own (the settings are
// mutable on a const view) must not keep coefficients of voxels written since
// through its parent, whatever the parent's own interpolation method.
TEST(InterpolationSettings, ViewCoefficientsFollowWritesToTheParent)
{
  for (auto parent_im : {PELVAR::trilinear, PELVAR::spline}) {
    volume<float> v(5, 4, 3, 2);
    v.setinterpolationmethod(parent_im);
    const volume<float>& cv = v;
    const volume<float>& t1 = cv[1];
    t1.setinterpolationmethod(PELVAR::spline);
    EXPECT_FLOAT_EQ(cv[1].interpolate(2.0f, 1.0f, 1.0f), 0.0f);
    v(2, 1, 1, 1) = 3.0f;
    EXPECT_NEAR(cv[1].interpolate(2.0f, 1.0f, 1.0f), 3.0f, 1e-5) << "parent interpolation " << parent_im;
    float* p = v.nsfbegin();
    p[v.nvoxels() + 7] = -2.0f;  // voxel (2, 1, 0) of time point 1
    EXPECT_NEAR(cv[1].interpolate(2.0f, 1.0f, 0.0f), -2.0f, 1e-5) << "parent interpolation " << parent_im;
  }
}
