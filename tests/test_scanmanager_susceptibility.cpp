// Per-scan susceptibility fields of the scan manager (static field plus movement-weighted
// derivative fields), unwarped scans, slices holding brain and the test rotation.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ECScanClasses.h"
#include "common/scan_manager_test_util.h"
#include "scan_test_util.h"

using namespace DRAVEL;
using scan_test_util::FirstLine;
using scan_test_util::Vec;
using sm_test_util::Options;
using sm_test_util::Series;
using sm_test_util::SeriesFiles;

namespace {

// Volumes 0 and 4 are b0 and the others have b = 1000, so with the default six volumes the DWI
// list is volumes 1, 2, 3, 5 and the b0 list is 0, 4. Tests that index by scan type rely on this:
// DWI 2 is volume 3 and b0 1 is volume 4.
Series field_series(size_t n = 6)
{
  std::vector<double> b(n, 1000.0);
  b[0] = 0.0;
  if (n > 4) b[4] = 0.0;
  Series s = sm_test_util::series_of(b);
  s.nx = 6;
  s.ny = 8;
  s.nz = 4;
  return s;
}

// A derivative field that varies over the grid.
PELVAR::volume<float> deriv_field(const Series& s, float a)
{
  // The factor changes along each axis and takes both signs, so a swapped axis or a lost sign
  // shows up. It is 1 at (0,0,0), 3.5 at (5,0,0) and -0.75 at (0,7,0); k acts only through k * j,
  // so the row j = 0 is alike in all slices.
  PELVAR::volume<float> d(s.nx, s.ny, s.nz);
  d.setdims(s.vox, s.vox, s.vox);
  for (int64_t k = 0; k < s.nz; k++)
    for (int64_t j = 0; j < s.ny; j++)
      for (int64_t i = 0; i < s.nx; i++) d(i, j, k) = a * (1.0f + 0.5f * i - 0.25f * j + 0.125f * k * j);
  return d;
}

// Compares bit-for-bit equal values with no tolerance, so both sides must come from the same
// sequence of float operations. A NaN voxel fails even against another NaN. A failed ASSERT leaves
// this helper but not the calling test.
void expect_same(const PELVAR::volume<float>& a, const PELVAR::volume<float>& b)
{
  // Checked first, because the loop takes its length from a and would read past the end of a
  // smaller b.
  ASSERT_TRUE(PELVAR::samesize(a, b, 3));
  for (int64_t v = 0; v < a.nvoxels(); v++) ASSERT_EQ(a.fbegin()[v], b.fbegin()[v]) << v;
}

} // namespace

TEST(ScanManagerSusceptibility, WithoutAnyFieldThereIsNone)
{
  const SeriesFiles f(field_series());
  const auto sm = sm_test_util::make_manager(f);
  // The movement is non-zero so that both unwarping paths have to resample the image instead of
  // possibly returning it as it was.
  sm->Scan(2, ScanType::Any).SetParams(Vec({0.5, -0.3, 0.2, 0.01, 0.02, -0.01}), ParametersType::Movement);
  EXPECT_EQ(sm->GetSuscHzOffResField(2, ScanType::Any), nullptr);
  PELVAR::volume<float> m1, m2;
  // The manager must behave like the scan called directly with no field. Each call also fills the
  // volume passed to it, which is why m1 and m2 are compared afterwards.
  expect_same(sm->GetUnwarpedScan(2, m1, ScanType::Any), sm->Scan(2, ScanType::Any).GetUnwarpedIma(nullptr, m2));
  expect_same(m1, m2);
}

// Without derivative fields every scan shares the static field itself; with them each call
// builds F0 + sum m_i D_i + sum m_i m_j D_ij for the scan's own movement.
TEST(ScanManagerSusceptibility, ScanFieldFromStaticAndDerivativeFields)
{
  const Series s = field_series();
  const SeriesFiles f(s);
  Options o;
  o.field = f.write_field_map(3.0f);
  const auto sm = sm_test_util::make_manager(f, o);
  const auto F0 = sm->GetSuscHzOffResField();
  ASSERT_NE(F0, nullptr);
  // Comparing the raw pointers proves that the field is shared; an equal copy would fail. The b0
  // index 1 on the next line is volume 4 of the series.
  EXPECT_EQ(sm->GetSuscHzOffResField(3, ScanType::Any).get(), F0.get());
  EXPECT_EQ(sm->GetSuscHzOffResField(1, ScanType::b0).get(), F0.get());

  const PELVAR::volume<float> D3 = deriv_field(s, 40.0f), D43 = deriv_field(s, -300.0f);
  // Derivative fields are indexed from 0 in the order of the movement parameters, so 3 is the
  // first rotation, element 3 of the parameter list set below.
  sm->SetDerivSuscField(3, D3);
  EXPECT_TRUE(sm->HasSuscHzOffResDerivField());
  ECScan& sc = sm->Scan(3, ScanType::Any);
  // Zero movement: exactly the static field, in a volume of its own.
  {
    const auto F = sm->GetSuscHzOffResField(3, ScanType::Any);
    // Once a derivative field exists the result is a separate volume even when its weight is zero,
    // so the pointers differ although the values agree.
    EXPECT_NE(F.get(), F0.get());
    expect_same(*F, *F0);
  }
  // The 0.7 and 0.02 belong to parameters that have no first-order field here, so they must leave
  // no trace. Only the 0.01 at index 3 has one, and a wrong index would show at once.
  sc.SetParams(Vec({0.7, 0.0, 0.0, 0.01, 0.02, 0.0}), ParametersType::Movement);
  {
    const auto F = sm->GetSuscHzOffResField(3, ScanType::Any);
    // Exact equality holds because the weight is rounded to float before it multiplies the field.
    // Where the static field is 3, voxel (0,0,0) gives 3 + 0.01 * 40 = 3.4.
    for (int64_t v = 0; v < F->nvoxels(); v++) ASSERT_EQ(F->fbegin()[v], F0->fbegin()[v] + 0.01f * D3.fbegin()[v]) << v;
  }
  // A second-order pair (4, 3), weighted by m_5 m_4 formed in double.
  sm->Set2ndDerivSuscField(4, 3, D43);
  {
    const auto F = sm->GetSuscHzOffResField(3, ScanType::Any);
    // The product is formed in double and rounded to float once; multiplying two floats could
    // differ in the last bit and break the exact comparison. The weight is 0.0002, which adds
    // 0.0002 * -300 = -0.06 at voxel (0,0,0).
    const float w = static_cast<float>(0.02 * 0.01);
    for (int64_t v = 0; v < F->nvoxels(); v++)
      ASSERT_EQ(F->fbegin()[v], (F0->fbegin()[v] + 0.01f * D3.fbegin()[v]) + w * D43.fbegin()[v]) << v;
  }
  // Setting a field again replaces its values.
  sm->SetDerivSuscField(3, deriv_field(s, 80.0f));
  {
    // With 80 in place of 40, voxel (0,0,0) becomes 3 + 0.8 - 0.06 = 3.74 where the static field
    // is 3. Had the new field been added to the old one it would be 4.14.
    const auto F = sm->GetSuscHzOffResField(3, ScanType::Any);
    const float w = static_cast<float>(0.02 * 0.01);
    const PELVAR::volume<float> D3b = deriv_field(s, 80.0f);
    for (int64_t v = 0; v < F->nvoxels(); v++)
      ASSERT_EQ(F->fbegin()[v], (F0->fbegin()[v] + 0.01f * D3b.fbegin()[v]) + w * D43.fbegin()[v]) << v;
  }
  // The static field itself is not changed.
  EXPECT_EQ(F0->fbegin()[5], 3.0f);
}

TEST(ScanManagerSusceptibility, DerivativeFieldsWithoutStaticFieldOnTheGridOfScanZero)
{
  const Series s = field_series();
  const SeriesFiles f(s);
  const auto sm = sm_test_util::make_manager(f);
  sm->SetDerivSuscField(0, deriv_field(s, 2.0f));
  // Only the first translation is non-zero, matching the field set for index 0. The weight 1.5
  // times the amplitude 2 gives 3 at voxel (0,0,0).
  sm->Scan(1, ScanType::Any).SetParams(Vec({1.5, 0, 0, 0, 0, 0}), ParametersType::Movement);
  const auto F = sm->GetSuscHzOffResField(1, ScanType::Any);
  // A derivative field alone is enough to get a field back. The static part then counts as zero,
  // which is the 0.0f written out in the comparison below.
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(F->xsize(), 6);
  EXPECT_EQ(F->ysize(), 8);
  EXPECT_EQ(F->xdim(), s.vox);
  const PELVAR::volume<float> D = deriv_field(s, 2.0f);
  for (int64_t v = 0; v < F->nvoxels(); v++) ASSERT_EQ(F->fbegin()[v], 0.0f + 1.5f * D.fbegin()[v]);
}

TEST(ScanManagerSusceptibility, SetterAndGetterIndexChecks)
{
  const Series s = field_series();
  const SeriesFiles f(s);
  const auto sm = sm_test_util::make_manager(f);
  const PELVAR::volume<float> D = deriv_field(s, 1.0f);
  PELVAR::volume<float> m;
  // The call is stored rather than run, so that an exception is raised inside FirstLine, where its
  // message can be read. The lambdas hold references to sm, D and m, which must outlive the table.
  struct Case { const char* name; std::function<void()> call; std::string first_line; };
  // First-order indices run from 0 to 5, and a second-order pair needs pj no larger than pi, so
  // (2, 3) fails on pj. For (6, 7) both are wrong and pi is reported. The series has four DWI and
  // two b0 scans, so DWI 4, b0 2 and overall 6 are each one past the end of their list.
  const std::vector<Case> cases = {
    {"first order 6", [&] { sm->SetDerivSuscField(6, D); }, "DRAVEL::ECScanManager::SetDerivSuscField: pi out of range"},
    {"second order (2, 3)", [&] { sm->Set2ndDerivSuscField(2, 3, D); }, "DRAVEL::ECScanManager::Set2ndDerivSuscField: pj out of range"},
    {"second order (6, 7): pi first", [&] { sm->Set2ndDerivSuscField(6, 7, D); },
     "DRAVEL::ECScanManager::Set2ndDerivSuscField: pi out of range"},
    {"unwarped DWI past the list", [&] { sm->GetUnwarpedScan(sm->NScans(ScanType::DWI), m, ScanType::DWI); },
     "DRAVEL::ECScanManager::GetUnwarpedScan: index out of range"},
    {"unwarped b0 past the list", [&] { sm->GetUnwarpedScan(2, D, m, ScanType::b0); },
     "DRAVEL::ECScanManager::GetUnwarpedScan: index out of range"},
    {"original past the series", [&] { sm->GetUnwarpedOrigScan(6, m, ScanType::Any); },
     "DRAVEL::ECScanManager::GetUnwarpedOrigScan: index out of range"},
    {"original with prediction", [&] { sm->GetUnwarpedOrigScan(4, D, m, ScanType::DWI); },
     "DRAVEL::ECScanManager::GetUnwarpedOrigScan: index out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FirstLine(c.call), c.first_line);
  }
  // The largest pair and a diagonal one, so it must be accepted. A second-order field on its own
  // also makes the manager report that derivative fields exist.
  sm->Set2ndDerivSuscField(5, 5, D);
  EXPECT_TRUE(sm->HasSuscHzOffResDerivField());
}

// The four getters hand the scan its own field.
TEST(ScanManagerSusceptibility, UnwarpedScansUseTheScanField)
{
  const Series s = field_series();
  const SeriesFiles f(s);
  Options o;
  o.field = f.write_field_map(2.0f);
  const auto sm = sm_test_util::make_manager(f, o);
  sm->SetDerivSuscField(4, deriv_field(s, 50.0f));
  // DWI 2 is volume 3 of the series, as volume 0 is a b0 scan. A getter that mixed up the two
  // numberings would use another scan's movement and image.
  ECScan& sc = sm->Scan(2, ScanType::DWI);
  // Six movement values followed by four EC values. The 0.03 at index 4 weights the derivative
  // field set above, adding 0.03 * 50 = 1.5 at voxel (0,0,0).
  sc.SetParams(Vec({0.4, -0.2, 0.1, 0.0, 0.03, 0.01, 0.5, 0.2, -0.1, 1.0}), ParametersType::All);
  PELVAR::volume<float> rep(sc.GetIma()), mask(sc.GetIma());
  rep = 5.0f;
  mask = 1.0f;
  // Slice 2 gets a constant replacement, so that the current and the original image can differ and
  // the two families of getters below can be told apart.
  sc.SetAsOutliers(rep, mask, std::vector<unsigned int>{2});
  // Must come after SetParams, because the field is built from the movement the scan has at the
  // time of the call.
  const auto F = sm->GetSuscHzOffResField(2, ScanType::DWI);
  const PELVAR::volume<float> pred = deriv_field(s, 1.0f);
  PELVAR::volume<float> m1, m2;
  expect_same(sm->GetUnwarpedScan(2, m1, ScanType::DWI), sc.GetUnwarpedIma(F, m2));
  expect_same(m1, m2);
  expect_same(sm->GetUnwarpedScan(2, pred, m1, ScanType::DWI), sc.GetUnwarpedIma(F, pred, m2));
  expect_same(sm->GetUnwarpedOrigScan(2, m1, ScanType::DWI), sc.GetUnwarpedOriginalIma(F, m2));
  expect_same(m1, m2);
  expect_same(sm->GetUnwarpedOrigScan(2, pred, m1, ScanType::DWI), sc.GetUnwarpedOriginalIma(F, pred, m2));
  // The field matters: without it the scan comes out differently.
  PELVAR::volume<float> m3;
  const PELVAR::volume<float> plain = sc.GetUnwarpedIma(nullptr, m3);
  const PELVAR::volume<float> u = sm->GetUnwarpedScan(2, m1, ScanType::DWI);
  double diff = 0.0;
  for (int64_t v = 0; v < u.nvoxels(); v++) diff += std::fabs(u.fbegin()[v] - plain.fbegin()[v]);
  // Guards against the comparisons above passing with a field that has no effect. The absolute
  // differences are summed over all 6 * 8 * 4 = 192 voxels.
  EXPECT_GT(diff, 1.0);
  expect_same(sm->GetScanHzECOffResField(2, ScanType::DWI), sc.ECField());
}

// Workers each take their own scans; the images are those of a serial loop.
TEST(ScanManagerSusceptibility, ThreadsGiveTheSerialImages)
{
  const Series s = field_series(16);
  const SeriesFiles f(s);
  Options o;
  o.field = f.write_field_map(2.0f);
  const auto sm = sm_test_util::make_manager(f, o);
  sm->SetDerivSuscField(3, deriv_field(s, 60.0f));
  // The pair (3, 3) weights its field by the square of the first rotation. For scan 10 that
  // rotation is 0.04, so voxel (0,0,0) gets 0.04 * 60 - 0.0016 * 500 = 1.6 on top of the static
  // field.
  sm->Set2ndDerivSuscField(3, 3, deriv_field(s, -500.0f));
  for (unsigned int g = 0; g < 16; g++)
    sm->Scan(g, ScanType::Any).SetParams(Vec({0.1 * g, 0.05, -0.02 * g, 0.004 * g, 0.01, -0.003 * g}), ParametersType::Movement);
  std::vector<PELVAR::volume<float>> serial(16), fields(16);
  for (unsigned int g = 0; g < 16; g++) {
    PELVAR::volume<float> m;
    serial[g] = sm->GetUnwarpedScan(g, m, ScanType::Any);
    fields[g] = *sm->GetSuscHzOffResField(g, ScanType::Any);
  }
  // Sized before the threads start, so each worker writes to elements of its own and no lock is
  // needed for the results.
  std::vector<PELVAR::volume<float>> par(16), pfields(16);
  // Through a const reference the workers can call only const members, so a getter that lost its
  // const would stop this test from compiling.
  const ECScanManager& csm = *sm;
  std::vector<std::thread> workers;
  for (unsigned int t = 0; t < 8; t++) {
    // t is captured by value because the loop goes on changing it while the worker runs. Worker t
    // takes scans 2t and 2t + 1, so worker 3 has 6 and 7, and the eight workers cover all 16
    // without overlap.
    workers.emplace_back([&, t] {
      for (unsigned int g = 2 * t; g < 2 * t + 2; g++) {
        PELVAR::volume<float> m;
        pfields[g] = *csm.GetSuscHzOffResField(g, ScanType::Any);
        par[g] = csm.GetUnwarpedScan(g, m, ScanType::Any);
      }
    });
  }
  // All workers must finish before their results are read, and destroying a std::thread that is
  // still joinable would end the program.
  for (std::thread& w : workers) w.join();
  for (unsigned int g = 0; g < 16; g++) {
    SCOPED_TRACE(g);
    expect_same(par[g], serial[g]);
    expect_same(pfields[g], fields[g]);
  }
}

TEST(ScanManagerSusceptibility, IntraCerebralSlicesCountMaskVoxels)
{
  Series s = field_series();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Slice k holds 10 + k mask voxels (slice 3 through NaNs, which count).
  s.mask = [nan](int64_t x, int64_t y, int64_t z) {
    // Position within the slice, counted along x first in rows of six. Slice 0 fills positions 0
    // to 9, and slices 0 to 3 hold 10, 11, 12 and 13 voxels.
    const int64_t idx = y * 6 + x;
    if (idx >= 10 + z) return 0.0f;
    return z == 3 ? nan : 1.0f;
  };
  s.voxel = [](int64_t x, int64_t y, int64_t z, int64_t t) { return sm_test_util::default_voxel(x, y, z, t); };
  const SeriesFiles f(s);
  const auto sm = sm_test_util::make_manager(f);
  // A slice needs more voxels than the threshold: slice 1 holds exactly 11 and is left out here.
  // In the same way 13 leaves no slice, and 9 keeps all four.
  EXPECT_EQ(sm->IntraCerebralSlices(11), (std::vector<unsigned int>{2, 3}));
  EXPECT_EQ(sm->IntraCerebralSlices(12), (std::vector<unsigned int>{3}));
  EXPECT_EQ(sm->IntraCerebralSlices(9), (std::vector<unsigned int>{0, 1, 2, 3}));
  EXPECT_EQ(sm->IntraCerebralSlices(13), (std::vector<unsigned int>{}));
}

TEST(ScanManagerSusceptibility, AddRotationAddsToTheZeroOrderRotations)
{
  const SeriesFiles f(field_series());
  const auto sm = sm_test_util::make_manager(f);
  const std::vector<double> p = {0.5, -0.5, 0.25, 0.01, 0.02, 0.03};
  for (unsigned int g = 0; g < 6; g++) sm->Scan(g, ScanType::Any).SetParams(Vec(p), ParametersType::Movement);
  sm->AddRotation({90.0f, 0.0f, 0.0f});
  // Written with the float value of pi and a float product, divided in double, because the results
  // are compared exactly. A double pi would give a slightly different angle.
  const double add = static_cast<double>(3.1415927f * 90.0f) / 180.0;
  for (unsigned int g = 0; g < 6; g++) {
    const NEWMAT::ColumnVector q = sm->Scan(g, ScanType::Any).GetParams(ParametersType::Movement);
    // NEWMAT counts from 1, so q(4) is p[3], the first rotation. The translations and the other
    // two rotations must come back unchanged.
    for (int k = 1; k <= 6; k++) EXPECT_EQ(q(k), k == 4 ? p[3] + add : p[static_cast<size_t>(k) - 1]) << g << " " << k;
  }
  // Order 2: the zero-order coefficient of each rotation sits at 3(N+1), 4(N+1), 5(N+1).
  sm->SetMovementModelOrder(2);
  sm->AddRotation({0.0f, 10.0f, -20.0f});
  const NEWMAT::ColumnVector q = sm->Scan(1, ScanType::Any).GetParams(ParametersType::Movement);
  ASSERT_EQ(q.Nrows(), 18);
  // The earlier 90 degrees must survive the change of order, and the second call adds 0 to this
  // rotation.
  EXPECT_EQ(q(10), p[3] + add);
  EXPECT_EQ(q(13), p[4] + static_cast<double>(3.1415927f * 10.0f) / 180.0);
  EXPECT_EQ(q(16), p[5] + static_cast<double>(3.1415927f * -20.0f) / 180.0);
  // These are the higher-order coefficients, which a constant rotation must not touch. The
  // zero-order translations at 1, 4 and 7 are not checked here.
  for (int k : {2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) EXPECT_EQ(q(k), 0.0) << k;
}
