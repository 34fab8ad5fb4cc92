// Parameter input and movement settings of the scan manager: --init and --init_s2v
// matrices, the movement order and regulariser of every scan, restored outlier slices.
#include <gtest/gtest.h>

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

// b0 at 0 and 3 with no EC model, five diffusion-weighted volumes with a linear model;
// 6 slices in 3 multiband groups.
Series parameter_series()
{
  Series s = sm_test_util::series_of({0, 1000, 1000, 0, 1000, 1000, 1000});
  s.nx = 4;
  s.ny = 4;
  s.nz = 6;
  return s;
}

// With two slices per group, the 6 slices of the series give 3 groups. NoEC leaves a b0 scan its 6
// movement parameters only, while a diffusion-weighted scan has 4 EC parameters on top, so the two
// types need rows of different length.
Options parameter_options()
{
  Options o;
  o.b0_ec = ECModelType::NoEC;
  o.mb = 2;
  return o;
}

// Row r, column c of a test matrix: distinct and small.
double entry(int r, int c) { return 0.01 * r + 0.001 * c + (c > 6 ? 0.5 : 0.0); }

// NEWMAT counts rows and columns from 1, so the first element is entry(1, 1) = 0.011, and entry(2,
// 7) = 0.02 + 0.007 + 0.5 = 0.527.
NEWMAT::Matrix matrix(int rows, int cols)
{
  NEWMAT::Matrix m(rows, cols);
  for (int r = 1; r <= rows; r++)
    for (int c = 1; c <= cols; c++) m(r, c) = entry(r, c);
  return m;
}

// Snapshot in global scan order, b0 scans included, so that a comparison also notices a write to a
// scan of another type.
std::vector<NEWMAT::ColumnVector> all_params(const ECScanManager& sm)
{
  std::vector<NEWMAT::ColumnVector> p;
  for (unsigned int g = 0; g < sm.NScans(ScanType::Any); g++) p.push_back(sm.Scan(g, ScanType::Any).GetParams(ParametersType::All));
  return p;
}

} // namespace

TEST(ScanManagerParameters, ParameterMatrixRowsGoToTheScansOfTheType)
{
  struct Case {
    const char* name;
    ScanType st;
    int rows, cols;
    std::string first_line;  // empty: accepted
  };
  const Case cases[] = {
    {"all scans: b0 read 6 values, diffusion-weighted 10", ScanType::Any, 7, 10, ""},
    {"extra columns are ignored", ScanType::Any, 7, 13, ""},
    {"diffusion-weighted only", ScanType::DWI, 5, 10, ""},
    {"b0 only", ScanType::b0, 2, 6, ""},
    {"a row too few", ScanType::Any, 6, 10, "DRAVEL::ECScanManager::SetParameters: Mismatch between parameter matrix and # of scans"},
    {"a row too many", ScanType::DWI, 6, 10, "DRAVEL::ECScanManager::SetParameters: Mismatch between parameter matrix and # of scans"},
    {"rows too short for the diffusion-weighted scans", ScanType::Any, 7, 8,
     "DRAVEL::ECScanManager::SetParameters: Row 2 holds 8 values, scan needs 10"},
  };
  const SeriesFiles f(parameter_series());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager for each case, so parameters set by an accepted case cannot reach the next
    // one.
    const auto sm = sm_test_util::make_manager(f, parameter_options());
    const std::vector<NEWMAT::ColumnVector> before = all_params(*sm);
    const NEWMAT::Matrix pM = matrix(c.rows, c.cols);
    if (!c.first_line.empty()) {
      EXPECT_EQ(FirstLine([&] { sm->SetParameters(pM, c.st); }), c.first_line);
      // A refused matrix must leave every scan as it was. In the 8-column case row 1 is long
      // enough for the b0 scan at global 0 and only row 2 is too short, so writing row by row
      // while checking would show up here.
      const std::vector<NEWMAT::ColumnVector> after = all_params(*sm);
      for (size_t g = 0; g < before.size(); g++)
        for (int k = 1; k <= before[g].Nrows(); k++) EXPECT_EQ(after[g](k), before[g](k)) << g;
      continue;
    }
    sm->SetParameters(pM, c.st);
    // i counts within the type, and so do the matrix rows. For DWI, i = 2 is global scan 4 (b0 at
    // 0 and 3) and takes row 3.
    for (unsigned int i = 0; i < sm->NScans(c.st); i++) {
      const NEWMAT::ColumnVector p = sm->Scan(i, c.st).GetParams(ParametersType::All);
      // Stops before the loop below if the length is wrong: 6 movement values, plus 4 EC values
      // under the linear model.
      ASSERT_EQ(p.Nrows(), sm->Scan(i, c.st).Model() == ECModelType::NoEC ? 6 : 10);
      for (int k = 1; k <= p.Nrows(); k++) EXPECT_EQ(p(k), entry(static_cast<int>(i) + 1, k)) << i << " " << k;
    }
  }
}

TEST(ScanManagerParameters, ParameterFileIsReadAsTheMatrix)
{
  const SeriesFiles f(parameter_series());
  const auto sm = sm_test_util::make_manager(f, parameter_options());
  std::ostringstream os;
  // 17 significant digits bring a double back unchanged from text, which the exact comparison
  // below relies on.
  os.precision(17);
  for (int r = 1; r <= 5; r++) {
    for (int c = 1; c <= 10; c++) os << entry(r, c) << (c < 10 ? " " : "\n");
  }
  sm->SetParameters(f.write("init.txt", os.str()), ScanType::DWI);
  // The last row and the first EC column: 0.05 + 0.007 + 0.5 = 0.557.
  EXPECT_EQ(sm->Scan(4, ScanType::DWI).GetParams(ParametersType::All)(7), entry(5, 7));
  // Only the file name is looked for in the message, so its wording may change.
  EXPECT_EQ(FirstLine([&] { sm->SetParameters(f.file("no_such_init.txt"), ScanType::DWI); }).find("no_such_init.txt") !=
              std::string::npos, true);
}

// 3 groups and 5 diffusion-weighted scans: 15 rows of 6 values, scan i taking rows 3i+1..3i+3.
TEST(ScanManagerParameters, SliceToVolumeMovement)
{
  const SeriesFiles f(parameter_series());
  const auto sm = sm_test_util::make_manager(f, parameter_options());
  ASSERT_EQ(sm->MultiBand().NGroups(), 3u);
  const NEWMAT::Matrix good = matrix(15, 6);
  EXPECT_EQ(FirstLine([&] { sm->SetS2VMovement(good, ScanType::DWI); }),
            "DRAVEL::ECScanManager::SetS2VMovement: Attempt to set S2V movement for non-S2V model");
  // Order 2 gives each of the 6 movement parameters three coefficients. The same call on the
  // order-zero model was refused above.
  sm->SetMovementModelOrder(2);
  EXPECT_TRUE(sm->IsSliceToVol());
  EXPECT_EQ(FirstLine([&] { sm->SetS2VMovement(matrix(14, 6), ScanType::DWI); }),
            "DRAVEL::ECScanManager::SetS2VMovement: Mismatch between parameter matrix and # of scans");
  // 15 rows pass the manager's count, so this refusal comes from the scan, which wants 6 columns.
  EXPECT_EQ(FirstLine([&] { sm->SetS2VMovement(matrix(15, 7), ScanType::DWI); }),
            "DRAVEL::ECScan::SetS2VMovement: Invalid size movement trace matrix");
  sm->SetS2VMovement(good, ScanType::DWI);
  // Three DCT terms fit three groups exactly.
  for (unsigned int i = 0; i < 5; i++) {
    ECScan& sc = sm->Scan(i, ScanType::DWI);
    for (unsigned int g = 0; g < 3; g++) {
      const NEWMAT::ColumnVector gp = sc.GetMovementModel().GetGroupWiseParams(g, 3);
      // Scan 2, group 1 comes from row 3 * 2 + 1 + 1 = 8. The values pass through a fit to the DCT
      // terms and back, hence a tolerance.
      for (int k = 1; k <= 6; k++) EXPECT_NEAR(gp(k), entry(3 * static_cast<int>(i) + static_cast<int>(g) + 1, k), 1e-12);
    }
  }
  // The movement was set for DWI only, so a b0 scan still has all its coefficients at zero.
  const NEWMAT::ColumnVector b0 = sm->Scan(0, ScanType::b0).GetParams(ParametersType::Movement);
  for (int k = 1; k <= b0.Nrows(); k++) EXPECT_EQ(b0(k), 0.0);
}

TEST(ScanManagerParameters, RaisedOrderKeepsTheLowerCoefficients)
{
  const SeriesFiles f(parameter_series());
  const auto sm = sm_test_util::make_manager(f, parameter_options());
  // Set while the movement is still of order zero, so each scan has one value per movement
  // parameter to carry over.
  sm->SetParameters(matrix(7, 10), ScanType::Any);
  sm->SetMovementModelOrder(2);
  for (unsigned int g = 0; g < 7; g++) {
    const ECScan& sc = sm->Scan(g, ScanType::Any);
    EXPECT_EQ(sc.GetMovementModelOrder(), 2u);
    const NEWMAT::ColumnVector mp = sc.GetParams(ParametersType::Movement);
    ASSERT_EQ(mp.Nrows(), 18);
    // Coefficients are stored in blocks of three per movement parameter, constant term first.
    // Parameter p = 1 fills elements 4 to 6: element 4 keeps the old value from column 2, and 5
    // and 6 start at zero.
    for (int p = 0; p < 6; p++) {
      EXPECT_EQ(mp(3 * p + 1), entry(static_cast<int>(g) + 1, p + 1));
      EXPECT_EQ(mp(3 * p + 2), 0.0);
      EXPECT_EQ(mp(3 * p + 3), 0.0);
    }
    // The EC parameters are not touched.
    EXPECT_EQ(sc.GetParams(ParametersType::EC).Nrows(), sc.Model() == ECModelType::NoEC ? 0 : 4);
  }
  EXPECT_EQ(FirstLine([&] { sm->SetMovementModelOrder(7); }), "DRAVEL::ECScan::SetMovementModelOrder: order too high");
  sm->Set_S2V_Lambda(2.5);
  for (unsigned int g = 0; g < 7; g++) EXPECT_EQ(sm->Scan(g, ScanType::Any).GetRegLambda(), 2.5);
}

TEST(ScanManagerParameters, RecycleOutliersRestoresReplacedSlicesOnce)
{
  const SeriesFiles f(parameter_series());
  const auto sm = sm_test_util::make_manager(f, parameter_options());
  ECScan& sc = sm->Scan(2, ScanType::Any);
  // Taken before SetAsOutliers, because GetIma gives the replacement values afterwards.
  const PELVAR::volume<float> acquired = sc.GetIma();
  PELVAR::volume<float> rep(acquired), mask(acquired);
  rep = -7.0f;
  mask = 1.0f;
  sc.SetAsOutliers(rep, mask, std::vector<unsigned int>{1, 4});
  // Makes sure slice 1 really was replaced; otherwise the restoration checks would pass without
  // testing anything.
  ASSERT_EQ(sc.GetIma()(2, 2, 1), -7.0f);
  sm->RecycleOutliers();
  // ASSERT_EQ returns from the enclosing function, which must be void; in this lambda a mismatch
  // ends the comparison, not the whole test.
  auto expect_acquired = [&]() {
    for (int64_t k = 0; k < 6; k++)
      for (int64_t j = 0; j < 4; j++)
        for (int64_t i = 0; i < 4; i++) ASSERT_EQ(sc.GetIma()(i, j, k), acquired(i, j, k));
  };
  expect_acquired();
  EXPECT_FALSE(sc.HasOutliers());
  // No outliers are left by now, so a second call must not alter the restored image.
  sm->RecycleOutliers();
  expect_acquired();
}
