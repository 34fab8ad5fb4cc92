// Reference scans of the scan manager: location references make one scan's movement the
// identity and keep every relative movement; shape references do the same per slice group.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ECScanClasses.h"
#include "common/scan_manager_test_util.h"
#include "scan_test_util.h"

using namespace DRAVEL;
using scan_test_util::FirstLine;
using sm_test_util::Options;
using sm_test_util::Series;
using sm_test_util::SeriesFiles;

namespace {

// b0 at 1 and 4 (the first b0 is not global 0), shells of b = 1000 and 2000.
Series reference_series()
{
  Series s = sm_test_util::series_of({1000, 0, 2000, 1000, 0, 2000, 1000, 2000});
  s.nx = 6;
  s.ny = 5;
  s.nz = 4;
  return s;
}

// A different, clearly non-zero movement for every scan.
void move_all(ECScanManager& sm)
{
  for (unsigned int g = 0; g < sm.NScans(ScanType::Any); g++) {
    const double a = static_cast<double>(g) + 1.0;
    sm.Scan(g, ScanType::Any)
      .SetParams(scan_test_util::Vec({0.3 * a, -0.2 * a + 0.5, 0.1 * a * a, 0.01 * a, -0.015 * a, 0.02 - 0.005 * a}),
                 ParametersType::Movement);
  }
}

std::vector<NEWMAT::Matrix> matrices(const ECScanManager& sm)
{
  std::vector<NEWMAT::Matrix> m;
  for (unsigned int g = 0; g < sm.NScans(ScanType::Any); g++) m.push_back(sm.Scan(g, ScanType::Any).ForwardMovementMatrix());
  return m;
}

void expect_matrix_near(const NEWMAT::Matrix& a, const NEWMAT::Matrix& b, double tol, const std::string& what)
{
  for (int r = 1; r <= 4; r++)
    for (int c = 1; c <= 4; c++) EXPECT_NEAR(a(r, c), b(r, c), tol) << what << " (" << r << "," << c << ")";
}

void expect_zero_movement(const ECScan& sc, double tol)
{
  const NEWMAT::ColumnVector p = sc.GetParams(ParametersType::ZeroOrderMovement);
  for (int k = 1; k <= 6; k++) EXPECT_NEAR(p(k), 0.0, tol) << k;
}

} // namespace

// After the reference r has been applied to the scans of a type, r does not move and
// every scan i of the type has M_i R^-1 (R the former movement of r); the others keep theirs.
TEST(ScanManagerReferences, LocationReferencesExpressMovementRelativeToTheReference)
{
  struct Case {
    const char* name;
    std::function<void(ECScanManager&)> apply;
    unsigned int ref;                 // global index of the reference
    std::vector<unsigned int> moved;  // global indices of the scans of the type
  };
  const std::vector<Case> cases = {
    {"overall, scan 5", [](ECScanManager& sm) { sm.SetLocationReference(5); sm.ApplyLocationReference(); }, 5,
     {0, 1, 2, 3, 4, 5, 6, 7}},
    {"overall, default scan 0", [](ECScanManager& sm) { sm.ApplyLocationReference(); }, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
    {"b0: first b0, global 1", [](ECScanManager& sm) { sm.ApplyB0LocationReference(); }, 1, {1, 4}},
    {"DWI: first of the first shell, global 0", [](ECScanManager& sm) { sm.ApplyDWILocationReference(); }, 0,
     {0, 2, 3, 5, 6, 7}},
  };
  const SeriesFiles f(reference_series());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sm = sm_test_util::make_manager(f);
    move_all(*sm);
    const std::vector<NEWMAT::Matrix> before = matrices(*sm);
    c.apply(*sm);
    const NEWMAT::Matrix iR = before[c.ref].i();
    expect_zero_movement(sm->Scan(c.ref, ScanType::Any), 1e-9);
    for (unsigned int g = 0; g < 8; g++) {
      const bool moved = std::find(c.moved.begin(), c.moved.end(), g) != c.moved.end();
      const NEWMAT::Matrix expect = moved ? NEWMAT::Matrix(before[g] * iR) : before[g];
      expect_matrix_near(sm->Scan(g, ScanType::Any).ForwardMovementMatrix(), expect, 1e-9, "scan " + std::to_string(g));
    }
    // A second application changes nothing.
    const std::vector<NEWMAT::Matrix> once = matrices(*sm);
    c.apply(*sm);
    for (unsigned int g = 0; g < 8; g++) expect_matrix_near(matrices(*sm)[g], once[g], 1e-9, "again " + std::to_string(g));
  }
}

// With volume-wise movement the shape reference of a type gives every scan of it what the
// location reference with the same scan gives. The b0 shape reference is a global index;
// a shell shape reference covers its shell only.
TEST(ScanManagerReferences, ShapeReferenceOfOrderZeroEqualsLocationReference)
{
  struct Case {
    const char* name;
    std::function<void(ECScanManager&)> shape;
    std::function<void(ECScanManager&)> location;
    std::vector<unsigned int> covered;  // the scans the shape reference covers
  };
  const std::vector<Case> cases = {
    {"b0 (global 1 is b0 index 0)",
     [](ECScanManager& sm) { sm.SetB0ShapeReference(1); sm.ApplyB0ShapeReference(); },
     [](ECScanManager& sm) { sm.ApplyB0LocationReference(); }, {1, 4}},
    {"first shell (global 0)",
     [](ECScanManager& sm) { sm.SetShellShapeReference(0, 0); sm.ApplyShellShapeReference(0); },
     [](ECScanManager& sm) { sm.ApplyDWILocationReference(); }, {0, 3, 6}},
  };
  const SeriesFiles f(reference_series());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = sm_test_util::make_manager(f);
    const auto b = sm_test_util::make_manager(f);
    move_all(*a);
    move_all(*b);
    c.shape(*a);
    c.location(*b);
    for (unsigned int g : c.covered) {
      const NEWMAT::ColumnVector pa = a->Scan(g, ScanType::Any).GetParams(ParametersType::Movement);
      const NEWMAT::ColumnVector pb = b->Scan(g, ScanType::Any).GetParams(ParametersType::Movement);
      for (int k = 1; k <= 6; k++) EXPECT_NEAR(pa(k), pb(k), 1e-9) << g << " " << k;
    }
  }
}

// Second-order DCT movement over 4 slice groups: after the shape reference the reference
// scan holds still at every group, and every other scan's group-wise movement is its own
// relative to the reference at the same group.
TEST(ScanManagerReferences, ShapeReferenceFlattensTheReferenceScan)
{
  const SeriesFiles f(reference_series());
  const auto sm = sm_test_util::make_manager(f);
  ASSERT_EQ(sm->MultiBand().NGroups(), 4u);
  for (unsigned int g = 0; g < 8; g++) {
    ECScan& sc = sm->Scan(g, ScanType::Any);
    sc.SetMovementModelOrder(2);
    NEWMAT::ColumnVector p(18);
    for (int k = 1; k <= 18; k++) p(k) = 0.01 * std::sin(1.3 * k + 0.7 * g) * (k % 3 == 1 ? 20.0 : 1.0);
    sc.SetParams(p, ParametersType::Movement);
  }
  const unsigned int ref = 4;  // the second b0
  std::vector<std::vector<NEWMAT::Matrix>> before(8);
  for (unsigned int g = 0; g < 8; g++)
    for (unsigned int t = 0; t < 4; t++) before[g].push_back(sm->Scan(g, ScanType::Any).ForwardMovementMatrix(t));
  sm->SetB0ShapeReference(ref);
  sm->ApplyB0ShapeReference();
  for (unsigned int t = 0; t < 4; t++) {
    const NEWMAT::ColumnVector gp = sm->Scan(ref, ScanType::Any).GetMovementModel().GetGroupWiseParams(t, 4);
    for (int k = 1; k <= 6; k++) EXPECT_NEAR(gp(k), 0.0, 1e-9) << "group " << t;
  }
  // Scans of other types are not touched.
  for (unsigned int t = 0; t < 4; t++)
    expect_matrix_near(sm->Scan(0, ScanType::Any).ForwardMovementMatrix(t), before[0][t], 0.0, "DWI scan 0");
  // The other b0 scan: its relative group-wise movement fitted by the DCT model; with
  // three terms for four groups the fit is close but not exact, so compare loosely.
  for (unsigned int t = 0; t < 4; t++)
    expect_matrix_near(sm->Scan(1, ScanType::Any).ForwardMovementMatrix(t), before[1][t] * before[ref][t].i(), 2e-3,
                       "b0 scan 1 group " + std::to_string(t));
}

TEST(ScanManagerReferences, Refusals)
{
  const SeriesFiles f(reference_series());
  const auto sm = sm_test_util::make_manager(f);
  struct Case { const char* name; std::function<void()> call; std::string first_line; };
  const std::vector<Case> cases = {
    {"overall reference past the last scan", [&] { sm->SetLocationReference(8); sm->ApplyLocationReference(); },
     "DRAVEL::ECScanManager::set_reference: ref index out of bounds"},
    {"fMRI location reference of diffusion data", [&] { sm->ApplyfMRILocationReference(); },
     "DRAVEL::ReferenceScans::GetfMRILocationReference: Invalid object"},
    {"fMRI shape reference of diffusion data", [&] { sm->ApplyfMRIShapeReference(); },
     "DRAVEL::ReferenceScans::GetfMRIShapeReference: Invalid object"},
    {"shape reference from another shell", [&] { sm->SetShellShapeReference(0, 2); sm->ApplyShellShapeReference(0); },
     "DRAVEL::ECScanManager::set_slice_to_vol_reference: ref index out of bounds"},
    {"b0 shape reference that is no b0", [&] { sm->SetB0ShapeReference(0); sm->ApplyB0ShapeReference(); },
     "DRAVEL::ECScanManager::set_slice_to_vol_reference: ref index out of bounds"},
    {"shell index past the shells", [&] { sm->ApplyShellShapeReference(2); },
     "DRAVEL::ReferenceScans::GetShellShapeReference: Shell index out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FirstLine(c.call), c.first_line);
  }
}

TEST(ScanManagerReferences, FmriReferences)
{
  const SeriesFiles f(sm_test_util::series_of({0, 0, 0, 0}));
  const auto sm = sm_test_util::make_fmri_manager(f);
  move_all(*sm);
  const std::vector<NEWMAT::Matrix> before = matrices(*sm);
  sm->SetLocationReference(2);  // also the fMRI location reference
  sm->ApplyfMRILocationReference();
  expect_zero_movement(sm->Scan(2, ScanType::fMRI), 1e-9);
  expect_matrix_near(sm->Scan(0, ScanType::fMRI).ForwardMovementMatrix(), before[0] * before[2].i(), 1e-9, "scan 0");
  EXPECT_EQ(FirstLine([&] { sm->ApplyB0LocationReference(); }), "DRAVEL::ReferenceScans::GetB0LocationReference: Invalid object");
  EXPECT_EQ(FirstLine([&] { sm->ApplyShellShapeReference(0); }), "DRAVEL::ReferenceScans::GetShellShapeReference: Invalid object");
  move_all(*sm);
  sm->SetfMRIShapeReference(3);
  sm->ApplyfMRIShapeReference();
  expect_zero_movement(sm->Scan(3, ScanType::fMRI), 1e-9);
}
