// Loading a series into the scan manager: scaled images, lists and links, fields,
// b-vector orientation, non-finite voxels and the refusals of bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "LongECModels.h"
#include "common/scan_manager_test_util.h"
#include "sarnet/movpar.h"
#include "scan_test_util.h"

using namespace DRAVEL;
using sm_test_util::Options;
using sm_test_util::Series;
using sm_test_util::SeriesFiles;
using scan_test_util::FirstLine;

namespace {

// b0 volumes at 0 and 5, two shells of four.
Series two_shell_series()
{
  // Volumes 1, 2, 6, 7 have b = 1000 and 3, 4, 8, 9 have b = 2000. The session changes at volumes
  // 2, 4 and 7, so session 0 is left and entered again, which the test of the previous links
  // relies on.
  Series s;
  s.bvals = {0, 1000, 1000, 2000, 2000, 0, 1000, 1000, 2000, 2000};
  s.sessions = {0, 0, 1, 1, 0, 0, 0, 1, 1, 1};
  return s;
}

// Works out the reference mean from the generating functions of the Series, not from the files, so
// it does not depend on the loading under test. The mask must contain at least one voxel, or the
// result is 0 / 0.
double masked_mean_of_volume(const Series& s, int64_t t)
{
  double sum = 0.0;
  int n = 0;
  for (int64_t z = 0; z < s.nz; z++)
    for (int64_t y = 0; y < s.ny; y++)
      for (int64_t x = 0; x < s.nx; x++)
        if (s.mask(x, y, z) != 0.0f) {
          sum += s.voxel(x, y, z, t);
          n++;
        }
  return sum / n;
}

// Checks that the manager scaled the whole series by one factor, the one that brings the masked
// mean of volume first_b0 to 100. The function returns void because the ASSERT macros need it; a
// failed ASSERT leaves this helper but not the test that called it.
void expect_scaled_images(const ECScanManager& sm, const Series& s, int64_t first_b0)
{
  // The factor is narrowed to float before the multiplication, because the voxels are compared
  // exactly below. A product formed in double could differ in the last bit.
  const float sf = static_cast<float>(100.0 / masked_mean_of_volume(s, first_b0));
  EXPECT_DOUBLE_EQ(sm.ScaleFactor(), 100.0 / masked_mean_of_volume(s, first_b0));
  for (unsigned int g = 0; g < sm.NScans(ScanType::Any); g++) {
    const PELVAR::volume<float>& ima = sm.Scan(g, ScanType::Any).GetIma();
    ASSERT_EQ(ima.xsize(), s.nx);
    ASSERT_EQ(ima.zsize(), s.nz);
    // Each scan holds one volume of the series, not the whole fourth dimension.
    ASSERT_EQ(ima.tsize(), 1);
    for (int64_t z = 0; z < s.nz; z++)
      for (int64_t y = 0; y < s.ny; y++)
        for (int64_t x = 0; x < s.nx; x++)
          ASSERT_EQ(ima(x, y, z), s.voxel(x, y, z, g) * sf) << g << " " << x << "," << y << "," << z;
  }
}

} // namespace

TEST(ScanManagerLoading, ImagesAreScaledByTheMaskedMeanOfTheFirstB0)
{
  const SeriesFiles f(two_shell_series());
  const auto sm = sm_test_util::make_manager(f);
  // Ten volumes split into eight diffusion-weighted and two b0 volumes, and the two lists together
  // account for the whole series.
  ASSERT_EQ(sm->NScans(ScanType::Any), 10u);
  EXPECT_EQ(sm->NScans(ScanType::DWI), 8u);
  EXPECT_EQ(sm->NScans(ScanType::b0), 2u);
  EXPECT_EQ(sm->NScans(ScanType::fMRI), 0u);
  expect_scaled_images(*sm, f.series(), 0);
}

TEST(ScanManagerLoading, FirstB0FoundAfterDiffusionWeightedVolumes)
{
  Series s = two_shell_series();
  // The first b0 is now volume 2. A manager that took volume 0 as its reference would give another
  // factor and fail the voxel comparison.
  s.bvals = {1000, 2000, 0, 1000, 2000, 0, 1000, 2000, 1000, 2000};
  const SeriesFiles f(s);
  const auto sm = sm_test_util::make_manager(f);
  expect_scaled_images(*sm, s, 2);
}

TEST(ScanManagerLoading, ListsIndexMapsAndPreviousLinks)
{
  const SeriesFiles f(two_shell_series());
  const auto sm = sm_test_util::make_manager(f);
  const std::vector<bool> dwi = {false, true, true, true, true, false, true, true, true, true};
  // Running positions in the diffusion-weighted and b0 lists. They advance as the global index
  // passes a volume of their kind, which works because both lists keep the global order.
  unsigned int nd = 0, nb = 0;
  for (unsigned int g = 0; g < 10; g++) {
    EXPECT_EQ(sm->IsDWI(g), dwi[g]) << g;
    if (dwi[g]) {
      EXPECT_EQ(&sm->Scan(g, ScanType::Any), &sm->Scan(nd, ScanType::DWI));
      EXPECT_EQ(sm->GetGlobal2DWIIndexMapping(g), nd);
      // The increment belongs in the last lookup of the branch, since the two checks before it
      // still need the current position.
      EXPECT_EQ(sm->GetGlobalIndex(nd++, ScanType::DWI), g);
    }
    else {
      EXPECT_EQ(&sm->Scan(g, ScanType::Any), &sm->Scan(nb, ScanType::b0));
      EXPECT_EQ(sm->GetGlobal2b0IndexMapping(g), nb);
      EXPECT_EQ(sm->GetGlobalIndex(nb++, ScanType::b0), g);
    }
    EXPECT_EQ(sm->Scan(g, ScanType::Any).Session(), static_cast<int>(f.series().sessions[g]));
  }
  // Sessions 0,0,1,1,0,0,0,1,1,1: only the volume just before, in the same session, is a
  // link, whatever list it is in.
  const int prev[10] = {-1, 0, -1, 2, -1, 4, 5, -1, 7, 8};
  // Volume 5 is a b0 and links to the diffusion-weighted volume 4. Volume 4 has no link, because
  // volume 3 is in session 1, although volumes 0 and 1 share its session.
  for (unsigned int g = 0; g < 10; g++) {
    const ECScan* p = sm->Scan(g, ScanType::Any).PreviousPointer();
    // An entry of -1 stands for no link and must not reach the cast to unsigned in the other
    // branch.
    if (prev[g] < 0) EXPECT_EQ(p, nullptr) << g;
    else EXPECT_EQ(p, &sm->Scan(static_cast<unsigned int>(prev[g]), ScanType::Any)) << g;
  }
}

TEST(ScanManagerLoading, StartsVolumeWiseWithoutFieldsAndWithTheNoOpLongECModel)
{
  const SeriesFiles f(two_shell_series());
  const auto sm = sm_test_util::make_manager(f);
  EXPECT_TRUE(sm->IsDiffusion());
  EXPECT_FALSE(sm->IsfMRI());
  EXPECT_FALSE(sm->IsSliceToVol());
  EXPECT_EQ(sm->GetMovementModelOrder(), 0u);
  EXPECT_FALSE(sm->HasBiasField());
  // Without a field the getters return a null pointer instead of failing, so callers have to test
  // the pointer or ask the matching Has method first.
  EXPECT_EQ(sm->GetBiasField(), nullptr);
  EXPECT_FALSE(sm->HasSuscHzOffResField());
  EXPECT_EQ(sm->GetSuscHzOffResField(), nullptr);
  EXPECT_FALSE(sm->HasSuscHzOffResDerivField());
  EXPECT_FALSE(sm->HasFieldOffset(ScanType::DWI));
  EXPECT_TRUE(sm->UseB0sToInformDWIRegistration());
  EXPECT_DOUBLE_EQ(sm->RepetitionTime(), 3.0);
  EXPECT_EQ(sm->MultiBand().NGroups(), 4u);
  EXPECT_EQ(sm->LongTimeConstantECModel().Model(), LongECModelType::None);
  for (unsigned int g = 0; g < 10; g++) {
    const ECScan& sc = sm->Scan(g, ScanType::Any);
    EXPECT_EQ(sc.NDerivs(ParametersType::EC), 3u);  // no field offset
    EXPECT_EQ(sc.GetParams(ParametersType::Movement).Sum(), 0.0);
    // With no long time-constant model the previous volume contributes nothing and the current one
    // counts in full.
    EXPECT_TRUE(arma::all(sc.GetWeightsForPrevious() == 0.0));
    EXPECT_TRUE(arma::all(sc.GetWeightsForCurrent() == 1.0));
  }
}

TEST(ScanManagerLoading, EcModelsFollowTheVolumeKind)
{
  const SeriesFiles f(two_shell_series());
  Options o;
  o.ec = ECModelType::Cubic;
  o.b0_ec = ECModelType::NoEC;
  const auto sm = sm_test_util::make_manager(f, o);
  // Position 0 means a different volume in each list: global volume 0 among the b0 volumes and
  // global volume 1 among the diffusion-weighted ones.
  EXPECT_EQ(sm->Scan(0, ScanType::b0).Model(), ECModelType::NoEC);
  EXPECT_EQ(sm->Scan(0, ScanType::DWI).Model(), ECModelType::Cubic);
  // A cubic polynomial in x, y and z has 3 linear, 6 quadratic and 10 cubic terms, which makes 19.
  // The constant term would be the field offset, and that is not estimated without a field.
  EXPECT_EQ(sm->Scan(0, ScanType::DWI).NDerivs(ParametersType::EC), 19u);
}

// Both kinds of field make the polynomial models estimate a field offset; only a
// field-estimation result gives the scans a starting movement: the inverse of the
// movement of the entry their acquisition index names.
TEST(ScanManagerLoading, FieldMapAndFieldEstimationResult)
{
  Series s = two_shell_series();
  // The indices mix both table entries, so a manager that used one row for all volumes, or went by
  // volume number, would give some scans the wrong movement.
  s.index = {1, 2, 1, 2, 2, 1, 1, 2, 1, 2};
  const SeriesFiles f(s);
  const std::vector<std::array<double, 6>> movpar = {{{0.5, -1.0, 0.25, 0.02, -0.01, 0.03}},
                                                    {{-0.3, 0.8, 1.1, -0.04, 0.015, 0.0}}};
  struct Case { const char* name; bool estimate; };
  for (const Case c : {Case{"field map", false}, Case{"field estimate", true}}) {
    SCOPED_TRACE(c.name);
    Options o;
    // The two inputs are alternatives, as construction refuses to take both, so each case sets one
    // of them.
    if (c.estimate) o.sarnet = f.write_field_estimate(7.5f, movpar);
    else o.field = f.write_field_map(7.5f);
    const auto sm = sm_test_util::make_manager(f, o);
    // These assertions stop the test before the pointer is dereferenced below.
    ASSERT_TRUE(sm->HasSuscHzOffResField());
    const auto field = sm->GetSuscHzOffResField();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->getinterpolationmethod(), PELVAR::spline);
    EXPECT_NEAR((*field)(3, 4, 2), 7.5f, 1e-4);
    EXPECT_TRUE(sm->HasFieldOffset(ScanType::DWI));
    EXPECT_TRUE(sm->HasFieldOffset(ScanType::b0));
    for (unsigned int g = 0; g < 10; g++) {
      const ECScan& sc = sm->Scan(g, ScanType::Any);
      // One parameter more than the 3 found without a field: the added one is the field offset.
      EXPECT_EQ(sc.NDerivs(ParametersType::EC), 4u);
      const NEWMAT::ColumnVector mp = sc.GetParams(ParametersType::Movement);
      if (!c.estimate) {
        // A field map carries no movement, so the scans start at zero and the comparison with the
        // inverse is skipped.
        for (int k = 1; k <= 6; k++) EXPECT_EQ(mp(k), 0.0);
        continue;
      }
      // Acquisition indices count from 1 and the rows of movpar from 0.
      const std::array<double, 6>& row = movpar[s.index[g] - 1];
      const NEWMAT::ColumnVector p = scan_test_util::Vec(std::vector<double>(row.begin(), row.end()));
      // The inverse is taken on the matrix and then turned back into six parameters. Flipping the
      // signs of the row would not do, because the rotation also acts on the translation. The
      // image of the scan is passed both ways so that both conversions use the same geometry.
      const NEWMAT::Matrix expect = SARNET::Matrix2MovePar(SARNET::MovePar2Matrix(p, sc.GetIma()).i(), sc.GetIma());
      for (int k = 1; k <= 6; k++) EXPECT_NEAR(mp(k), expect(k), 1e-12) << g << " " << k;
      // The inverse, not the row itself.
      EXPECT_GT(std::fabs(mp(1) - row[0]), 0.1);
    }
  }
}

// b-vectors and b-values in their different layouts; the volume's direction must follow.
TEST(ScanManagerLoading, BVectorAndBValueOrientation)
{
  struct Case { const char* name; std::vector<double> bvals; bool bvecs_rows_are_volumes; bool bvals_as_column; };
  // The dimension equal to 3 tells which way the b-vectors are laid out: 3 x 2 has volumes as
  // columns, 2 x 3 has them as rows. A 3 x 3 table fits both readings, and there the columns are
  // taken as the volumes.
  const Case cases[] = {
    {"N x 3 b-vectors", {0, 1000, 1000, 1000, 1000}, true, false},
    {"3 x N b-vectors", {0, 1000, 1000, 1000, 1000}, false, false},
    {"3 x 3 b-vectors used as columns", {0, 1000, 1000}, false, false},
    {"two volumes, 3 x 2", {0, 1000}, false, false},
    {"two volumes, 2 x 3", {0, 1000}, true, false},
    {"N x 1 b-values", {0, 1000, 1000, 1000, 1000}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Series s = sm_test_util::series_of(c.bvals);
    const SeriesFiles f(s);
    std::ostringstream bv, bl;
    // Seventeen significant digits bring a double back unchanged. The default of six would exceed
    // the tolerance of 1e-9 used below.
    bv.precision(17);
    const size_t n = c.bvals.size();
    if (c.bvecs_rows_are_volumes) {
      for (size_t i = 0; i < n; i++) {
        const auto d = sm_test_util::direction(i);
        bv << d[0] << " " << d[1] << " " << d[2] << "\n";
      }
    }
    else {
      for (size_t r = 0; r < 3; r++) {
        for (size_t i = 0; i < n; i++) bv << (i ? " " : "") << sm_test_util::direction(i)[r];
        bv << "\n";
      }
    }
    // A newline after each value gives an N x 1 table, a space gives a single row.
    for (size_t i = 0; i < n; i++) bl << c.bvals[i] << (c.bvals_as_column ? "\n" : " ");
    Options o;
    // Only the two text files are replaced; the images still come from f, so the volume count
    // stays the same in both layouts.
    o.bvecs = f.write("bvecs_case", bv.str());
    o.bvals = f.write("bvals_case", bl.str());
    const auto sm = sm_test_util::make_manager(f, o);
    ASSERT_EQ(sm->NScans(ScanType::Any), n);
    for (unsigned int i = 0; i < n; i++) {
      const DiffPara dp = sm->Scan(i, ScanType::Any).GetDiffPara(false);
      EXPECT_EQ(dp.bVal(), c.bvals[i]);
      const auto d = sm_test_util::direction(i);
      // The NEWMAT vector counts from 1 and the expected direction from 0.
      for (int k = 0; k < 3; k++) EXPECT_NEAR(dp.bVec()(k + 1), d[static_cast<size_t>(k)], 1e-9) << i;
    }
  }
}

TEST(ScanManagerLoading, BDeltasDefaultToLinearAndAreReadWhenGiven)
{
  const SeriesFiles f(sm_test_util::series_of({0, 1000, 1000, 1000}));
  {
    // No b-delta file is named here, so this manager shows the default.
    const auto sm = sm_test_util::make_manager(f);
    for (unsigned int i = 0; i < 4; i++) EXPECT_EQ(sm->Scan(i, ScanType::Any).GetDiffPara(false).bDelta(), DDEType::Linear);
  }
  Options o;
  // One value per volume, the b0 included: 1 is linear, -0.5 planar and 0 spherical. Volume 3
  // returns to linear, so a type must not carry over from the volumes before it.
  o.bdeltas = f.write("bdeltas", "1\n-0.5\n0\n1\n");
  const auto sm = sm_test_util::make_manager(f, o);
  EXPECT_EQ(sm->Scan(1, ScanType::Any).GetDiffPara(false).bDelta(), DDEType::Planar);
  EXPECT_EQ(sm->Scan(2, ScanType::Any).GetDiffPara(false).bDelta(), DDEType::Spherical);
  EXPECT_EQ(sm->Scan(3, ScanType::Any).GetDiffPara(false).bDelta(), DDEType::Linear);
}

// A NaN or infinite voxel would make the scale, the cost of every step and the outlier
// statistics of its shell NaN: each becomes 0, with one warning giving their number.
TEST(ScanManagerLoading, NonFiniteVoxelsBecomeZeroWithOneWarning)
{
  Series s = two_shell_series();
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // The three voxels lie in different volumes and cover NaN and both infinities. The one in volume
  // 0 has to stay outside the mask: a non-finite voxel inside it makes construction fail instead
  // of warn.
  s.voxel = [nan, inf](int64_t x, int64_t y, int64_t z, int64_t t) {
    if (t == 0 && x == 0 && y == 1 && z == 0) return nan;  // outside the mask of the first b0
    if (t == 3 && x == 2 && y == 2 && z == 1) return inf;
    if (t == 7 && x == 5 && y == 0 && z == 3) return -inf;
    return sm_test_util::default_voxel(x, y, z, t);
  };
  const SeriesFiles f(s);
  // The warning is printed during construction, so the capture has to start before the manager is
  // made.
  test_util::CoutCapture out;
  const auto sm = sm_test_util::make_manager(f);
  const std::vector<std::string> lines = out.Lines();
  // The count is summed over the series: three voxels in three volumes give one line, not three.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Warning: ECScanManager::ECScanManager: 3 non-finite voxels of " + f.ima() + " set to 0");
  // Zero stays exactly zero under the scaling, so no tolerance is needed.
  EXPECT_EQ(sm->Scan(0, ScanType::Any).GetIma()(0, 1, 0), 0.0f);
  EXPECT_EQ(sm->Scan(3, ScanType::Any).GetIma()(2, 2, 1), 0.0f);
  EXPECT_EQ(sm->Scan(7, ScanType::Any).GetIma()(5, 0, 3), 0.0f);
  EXPECT_TRUE(std::isfinite(sm->ScaleFactor()));
  const float sf = static_cast<float>(sm->ScaleFactor());
  // The neighbour of a replaced voxel in the same volume keeps its scaled value, so the
  // replacement is limited to the bad voxel.
  EXPECT_EQ(sm->Scan(3, ScanType::Any).GetIma()(2, 2, 2), sm_test_util::default_voxel(2, 2, 2, 3) * sf);
}

TEST(ScanManagerLoading, FiniteSeriesPrintsNothing)
{
  const SeriesFiles f(two_shell_series());
  test_util::CoutCapture out;
  const auto sm = sm_test_util::make_manager(f);
  // The counterpart of the test above: with no voxel to replace, not even a warning with a count
  // of 0 may appear.
  EXPECT_EQ(out.buf.str(), "");
}

TEST(ScanManagerLoading, SetPolationReachesDiffusionAndB0ScansOnly)
{
  const SeriesFiles f(two_shell_series());
  const auto sm = sm_test_util::make_manager(f);
  const PolationPara tri(PELVAR::trilinear, PELVAR::mirror, false, PELVAR::spline, 0.01);
  sm->SetPolation(tri);
  EXPECT_EQ(sm->GetPolation().GetInterp(), PELVAR::trilinear);
  // The setting must arrive in three places: the manager, each scan, and the image a scan holds. A
  // scan whose image kept its old method would still be interpolated the old way. The ten volumes
  // cover both lists.
  for (unsigned int g = 0; g < 10; g++) {
    EXPECT_EQ(sm->Scan(g, ScanType::Any).GetPolation().GetExtrap(), PELVAR::mirror) << g;
    EXPECT_EQ(sm->Scan(g, ScanType::Any).GetIma().getinterpolationmethod(), PELVAR::trilinear) << g;
  }
}

// ---- refusals ----------------------------------------------------------------------------

TEST(ScanManagerLoading, RefusesBadInputWithItsMessage)
{
  // The series are written once and shared by the cases through pointers, so they must live until
  // the loop has ended.
  const SeriesFiles f(two_shell_series());
  const SeriesFiles unshelled(sm_test_util::series_of({0, 300, 700, 1100, 1500, 1900, 2300, 2700, 3100}));
  const SeriesFiles no_b0(sm_test_util::series_of({1000, 1000, 2000, 2000}));
  Series nan_in_mask = two_shell_series();
  // Unlike the voxels that merely cause a warning, this NaN lies inside the mask of the first b0,
  // so the reference mean cannot be formed.
  nan_in_mask.voxel = [](int64_t x, int64_t y, int64_t z, int64_t t) {
    return (t == 0 && x == 3 && y == 3 && z == 1) ? std::numeric_limits<float>::quiet_NaN()
                                                  : sm_test_util::default_voxel(x, y, z, t);
  };
  const SeriesFiles nanf(nan_in_mask);
  Series zero_mask = two_shell_series();
  zero_mask.mask = [](int64_t, int64_t, int64_t) { return 0.0f; };
  const SeriesFiles zmf(zero_mask);

  // set changes a fresh Options in the loop, so a case differs from the defaults in nothing but
  // what it sets itself.
  struct Case { const char* name; const SeriesFiles* files; std::function<void(Options&)> set; std::string first_line; };
  // The first case also names a mask that does not exist: getting the message about the fields
  // shows that this check comes before the mask is read. A series without b0 and an all-zero mask
  // end in the same message, as neither leaves a voxel to average. The count cases miss the ten
  // volumes by one, below or above.
  const std::vector<Case> cases = {
    {"both field inputs, before the mask is read", &f,
     [&](Options& o) { o.sarnet = f.file("est"); o.field = f.file("fmap.nii.gz"); o.mask = f.file("no_such_mask.nii.gz"); },
     "DRAVEL::ECScanManager::ECScanManager: Cannot specify both sarnetfname and fieldfname"},
    {"invalid EC model", &f, [](Options& o) { o.ec = ECModelType::Unknown; }, "DRAVEL::ECScanManager::ECScanManager: Invalid EC model"},
    {"cubic b0 model", &f, [](Options& o) { o.b0_ec = ECModelType::Cubic; }, "DRAVEL::ECScanManager::ECScanManager: Invalid b0 EC model"},
    {"long-EC type 5", &f, [](Options& o) { o.lec = static_cast<LongECModelType>(5); },
     "DRAVEL::ECScanManager::ECScanManager: unknown long time-constant EC model"},
    {"no b0 volume", &no_b0, [](Options&) {}, "DRAVEL::ECScanManager::mean_of_first_b0: Zero mean"},
    {"all-zero mask", &zmf, [](Options&) {}, "DRAVEL::ECScanManager::mean_of_first_b0: Zero mean"},
    {"NaN voxel in the mask of the first b0", &nanf, [](Options&) {}, "DRAVEL::ECScanManager::mean_of_first_b0: Non-finite mean"},
    {"unshelled b-values", &unshelled, [](Options&) {}, "DRAVEL::ECScanManager::GetShellIndicies: Data not shelled"},
    {"indicies too short", &f, [](Options& o) { o.index = std::vector<unsigned int>(9, 1); },
     "DRAVEL::ECScanManager::ECScanManager: indicies has 9 entries for 10 volumes"},
    {"session_indicies too long", &f, [](Options& o) { o.sessions = std::vector<unsigned int>(11, 0); },
     "DRAVEL::ECScanManager::ECScanManager: session_indicies has 11 entries for 10 volumes"},
    {"b-values too few", &f, [&](Options& o) { o.bvals = f.write("bv9", "0 1000 1000 2000 2000 0 1000 1000 2000\n"); },
     "DRAVEL::ECScanManager::ECScanManager: bvals has 9 entries for 10 volumes"},
    {"b-deltas too many", &f, [&](Options& o) { o.bdeltas = f.write("bd11", "1 1 1 1 1 1 1 1 1 1 1\n"); },
     "DRAVEL::ECScanManager::ECScanManager: bdeltas has 11 entries for 10 volumes"},
    {"index beyond the acquisition table", &f, [](Options& o) { o.index = std::vector<unsigned int>(10, 4); },
     "SarnetFileIO::SarnetDatafileReader::PhaseEncodeVector: Invalid index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    c.set(o);
    EXPECT_EQ(FirstLine([&] { sm_test_util::make_manager(*c.files, o); }), c.first_line);
  }
  // b-vectors of another count (3 x 9 for 10 volumes).
  std::ostringstream bv;
  // Three rows of nine columns, read as nine vectors. The count is refused, whatever the values.
  for (int r = 0; r < 3; r++) bv << "1 0 0 1 0 0 1 0 0\n";
  Options o;
  o.bvecs = f.write("bvecs9", bv.str());
  EXPECT_EQ(FirstLine([&] { sm_test_util::make_manager(f, o); }),
            "DRAVEL::ECScanManager::ECScanManager: bvecs has 9 entries for 10 volumes");
}

TEST(ScanManagerLoading, ForcedShellingAcceptsUnshelledValues)
{
  // The same b-values are refused in the test above when shelling is not forced.
  const SeriesFiles f(sm_test_util::series_of({0, 300, 700, 1100, 1500, 1900, 2300, 2700, 3100}));
  Options o;
  o.fsh = true;
  const auto sm = sm_test_util::make_manager(f, o);
  EXPECT_TRUE(sm->IsShelled());
  std::vector<double> b;
  // Each of the eight non-zero values becomes a shell of its own; the b0 volume is not among them.
  EXPECT_EQ(sm->GetShellIndicies(b).size(), 8u);
  EXPECT_EQ(sm->NoOfShells(ScanType::DWI), 8u);
}

TEST(ScanManagerLoading, WrappedFailureNamesTheConstructor)
{
  const SeriesFiles f(two_shell_series());
  Options o;
  o.b0_ec = ECModelType::Cubic;
  // Takes up what the failing constructor prints, since this test looks at the message of the
  // exception and not at the output.
  test_util::CoutCapture out;
  const std::string what = test_util::message_of([&] { sm_test_util::make_manager(f, o); });
  // Searching backwards from position 0 can match nowhere but at the start, so this is a test for
  // a prefix. The constructor's parameter list after it is left open.
  EXPECT_EQ(what.rfind("DRAVEL::ECScanClasses.cpp:::  DRAVEL::ECScanManager::ECScanManager(const std::string &", 0), 0u) << what;
}

// ---- fMRI series ---------------------------------------------------------------------------

TEST(ScanManagerLoading, FmriSeries)
{
  Series s = sm_test_util::series_of({0, 0, 0, 0});
  const SeriesFiles f(s);
  const auto sm = sm_test_util::make_fmri_manager(f);
  EXPECT_TRUE(sm->IsfMRI());
  EXPECT_FALSE(sm->UseB0sToInformDWIRegistration());
  ASSERT_EQ(sm->NScans(ScanType::fMRI), 4u);
  EXPECT_EQ(sm->NScans(ScanType::Any), 4u);
  EXPECT_EQ(sm->NScans(ScanType::DWI), 0u);
  // There is no b0 to look for in an fMRI series, so the first volume supplies the reference mean.
  expect_scaled_images(*sm, s, 0);
  for (unsigned int i = 0; i < 4; i++) {
    EXPECT_EQ(&sm->Scan(i, ScanType::Any), &sm->Scan(i, ScanType::fMRI));
    EXPECT_EQ(sm->Scan(i, ScanType::Any).PreviousPointer(), nullptr);
    EXPECT_EQ(sm->Scan(i, ScanType::Any).Model(), ECModelType::NoEC);
  }
  // The whole series counts as one shell, whether asked for as Any or as fMRI. Asking for the
  // diffusion kinds is refused further down instead of giving 0.
  EXPECT_EQ(sm->NoOfShells(ScanType::Any), 1u);
  EXPECT_EQ(sm->NoOfShells(ScanType::fMRI), 1u);
  EXPECT_EQ(sm->GetfMRIIndicies(), (std::vector<unsigned int>{0, 1, 2, 3}));
  // Asking whether the data are shelled gives false for fMRI, whereas asking for the shells
  // themselves throws.
  EXPECT_FALSE(sm->IsShelled());
  EXPECT_EQ(sm->LongTimeConstantECModel().Model(), LongECModelType::None);
  EXPECT_EQ(FirstLine([&] { sm->GetB0Indicies(); }), "DRAVEL::ECScanManager::GetB0Indicies: Data not diffusion");
  EXPECT_EQ(FirstLine([&] { sm->NoOfShells(ScanType::DWI); }), "DRAVEL::ECScanManager::NoOfShells: Data is not diffusion");
  EXPECT_EQ(FirstLine([&] { sm->NoOfShells(ScanType::b0); }), "DRAVEL::ECScanManager::NoOfShells: Data is not diffusion");
  std::vector<double> b;
  EXPECT_EQ(FirstLine([&] { sm->GetShellIndicies(b); }), "DRAVEL::ECScanManager::GetShellIndicies: Data not diffusion");
  // fMRI scans keep the settings they were built with.
  const PELVAR::interpolation before = sm->Scan(0, ScanType::Any).GetIma().getinterpolationmethod();
  // Diffusion and b0 scans take over this same setting. The method is read before the call so that
  // the comparison does not depend on what the default is.
  sm->SetPolation(PolationPara(PELVAR::trilinear, PELVAR::mirror, false, PELVAR::spline, 0.01));
  EXPECT_EQ(sm->Scan(0, ScanType::Any).GetIma().getinterpolationmethod(), before);
  // Still periodic, not the mirror extrapolation passed in.
  EXPECT_EQ(sm->Scan(0, ScanType::Any).GetPolation().GetExtrap(), PELVAR::periodic);
}

TEST(ScanManagerLoading, FmriSeriesRefusesZeroAndNonFiniteMean)
{
  Series zero = sm_test_util::series_of({0, 0, 0});
  zero.mask = [](int64_t, int64_t, int64_t) { return 0.0f; };
  Series nan = sm_test_util::series_of({0, 0, 0});
  // The infinite voxels fill the whole plane x = 4 of the first volume, which supplies the mean,
  // so some of them fall inside the mask.
  nan.voxel = [](int64_t x, int64_t y, int64_t z, int64_t t) {
    return (t == 0 && x == 4) ? std::numeric_limits<float>::infinity() : sm_test_util::default_voxel(x, y, z, t);
  };
  const SeriesFiles zf(zero), nf(nan);
  // The same two conditions as for diffusion data, but reported under the constructor's name and
  // not under mean_of_first_b0.
  EXPECT_EQ(FirstLine([&] { sm_test_util::make_fmri_manager(zf); }), "DRAVEL::ECScanManager::ECScanManager: Zero mean");
  EXPECT_EQ(FirstLine([&] { sm_test_util::make_fmri_manager(nf); }), "DRAVEL::ECScanManager::ECScanManager: Non-finite mean");
}
