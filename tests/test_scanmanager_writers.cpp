// The outputs of a run written by the scan manager: parameter, movement, RMS and
// b-vector reports, the shell index file, the corrected series (Jacobian and
// least-squares), EC and displacement fields, outlier-free data and outliers. Images
// are read back by nibabel, text by numpy and JSON by python.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ECScanClasses.h"
#include "imageio_test_util.h"
#include "scan_manager_test_util.h"
#include "scan_test_util.h"
#include "sarnet/movpar.h"

namespace {

using DRAVEL::ECModelType;
using DRAVEL::FinalResamplingType;
using DRAVEL::ParametersType;
using DRAVEL::ScanType;
using PELVAR::volume;
using nlohmann::json;
using scan_test_util::FirstLine;
using namespace sm_test_util;

std::string py() { return imageio_test_util::python(); }

// numpy's reading of a text matrix as JSON: shape and values.
json loadtxt(const std::string& f)
{
  // ndmin=2 keeps a file with a single row or column as a matrix, so 'shape' has two entries for
  // the callers to compare. 'data' is indexed by row and then by column of the file.
  return json::parse(imageio_test_util::run(
    py() + " -c \"import json,sys,numpy as np; a=np.loadtxt(sys.argv[1], ndmin=2); "
           "json.dump({'shape': list(a.shape), 'data': a.tolist()}, sys.stdout)\" '" + f + "'"));
}

bool exists(const std::string& f) { return std::filesystem::exists(f); }

void set_movement(DRAVEL::ECScan& s, const std::vector<double>& p)
{
  s.SetParams(scan_test_util::Vec(p), ParametersType::Movement);
}

// Distinct parameter values per scan: movement, then EC parameters.
void set_all_params(DRAVEL::ECScanManager& sm)
{
  for (unsigned int i = 0; i < sm.NScans(ScanType::Any); i++) {
    DRAVEL::ECScan& s = sm.Scan(i, ScanType::Any);
    set_movement(s, {0.1 * i, -0.2, 0.3, 0.01 * i, 0.0, -0.02});
    // The number of EC parameters is asked of each scan because b0 and diffusion scans may have
    // different models. With NoEC it is zero and the setter is skipped. Volume 3 gets 0.032 as its
    // second EC value: 0.001 * 2 + 0.01 * 3.
    std::vector<double> ec(s.NParam(ParametersType::EC));
    for (size_t k = 0; k < ec.size(); k++) ec[k] = 0.001 * (k + 1) + 0.01 * i;
    if (!ec.empty()) s.SetParams(scan_test_util::Vec(ec), ParametersType::EC);
  }
}

// ---- parameter file -------------------------------------------------------------------------

struct ParamCase
{
  const char* name;
  ECModelType dwi, b0;
  ScanType st;
  // Six movement values plus the EC count: 4 for linear, 10 for quadratic and 20 for cubic give
  // 10, 16 and 26. When both scan types are written, the larger of the two models decides.
  int ncols;           // numbers per row
  const char* model;   // "" for none
};

class ScanManagerParameterFile : public ::testing::TestWithParam<ParamCase> {};

TEST_P(ScanManagerParameterFile, RowsPerVolumeColumnsByModelAndZeroPaddedB0Rows)
{
  const ParamCase& c = GetParam();
  // Volumes 0 and 3 are b0, so the report has five rows for Any, three for DWI and two for b0.
  SeriesFiles f(series_of({0, 1000, 1000, 0, 1000}));
  Options o;
  o.ec = c.dwi;
  o.b0_ec = c.b0;
  auto sm = make_manager(f, o);
  set_all_params(*sm);
  const std::string out = f.file("par.txt");
  const json jo = sm->WriteParameterFile(out, c.st, true);
  const json txt = loadtxt(out);
  const unsigned int n = sm->NScans(c.st);
  ASSERT_EQ(txt["shape"], json({n, c.ncols}));
  ASSERT_EQ(jo["Parameters"].size(), n);
  for (unsigned int i = 0; i < n; i++) {
    const DRAVEL::ECScan& s = sm->Scan(i, c.st);
    // The expected row is built from the scan itself. The &= of NEWMAT appends the EC values below
    // the six movement values.
    NEWMAT::ColumnVector want = s.GetParams(ParametersType::ZeroOrderMovement);
    if (s.NParam(ParametersType::EC) > 0) want &= s.GetParams(ParametersType::EC);
    ASSERT_EQ(jo["Parameters"][i].size(), static_cast<size_t>(c.ncols));
    for (int k = 0; k < c.ncols; k++) {
      // A scan with fewer parameters than the matrix has columns is padded with zeros at the end.
      // In AnyQuadraticOverLinearB0 a b0 row has 10 values of its own and then six zeros.
      const double w = k < want.Nrows() ? want(k + 1) : 0.0;
      // The text file holds rounded numbers and so gets a tolerance that grows with the value,
      // while the returned object must hold the exact doubles.
      EXPECT_NEAR(txt["data"][i][k].get<double>(), w, 1e-6 * (1 + std::fabs(w))) << i << " " << k;
      EXPECT_EQ(jo["Parameters"][i][k].get<double>(), w) << i << " " << k;
    }
  }
  if (*c.model) {
    EXPECT_EQ(jo["Model"], c.model);
  }
  // Without the text file the object is the same and no file appears.
  EXPECT_EQ(sm->WriteParameterFile(f.file("none.txt"), c.st, false), jo);
  EXPECT_FALSE(exists(f.file("none.txt")));
}

// The cases cover either model being the longer one as well as a single scan type. B0OwnModel
// pairs a cubic diffusion model with a quadratic b0 model and expects 16 columns, not 26, since
// only b0 scans are written.
INSTANTIATE_TEST_SUITE_P(
  Models, ScanManagerParameterFile,
  ::testing::Values(ParamCase{"DwiOnlyLinear", ECModelType::Linear, ECModelType::Linear, ScanType::DWI, 10, "Linear EC model"},
                    ParamCase{"AnyQuadraticOverLinearB0", ECModelType::Quadratic, ECModelType::Linear, ScanType::Any, 16, "Quadratic EC model"},
                    ParamCase{"AnyCubic", ECModelType::Cubic, ECModelType::Linear, ScanType::Any, 26, "Cubic EC model"},
                    // b0 rows longer than the diffusion ones: the matrix takes the larger count.
                    ParamCase{"AnyNoECUnderLinearB0", ECModelType::NoEC, ECModelType::Linear, ScanType::Any, 10, "No EC model"},
                    ParamCase{"AnyLinearUnderQuadraticB0", ECModelType::Linear, ECModelType::Quadratic, ScanType::Any, 16, "Linear EC model"},
                    // The b0 report names the b0 model, not that of the first volume.
                    ParamCase{"B0OwnModel", ECModelType::Cubic, ECModelType::Quadratic, ScanType::b0, 16, "Quadratic EC model"}),
  [](const ::testing::TestParamInfo<ParamCase>& i) { return std::string(i.param.name); });

// Common opening for models with EC parameters; the test appends the sentence on the order of the
// EC terms. The strings are compared whole, so line breaks and separators count too.
const std::string kHead =
  "Movement and dravel current (EC) parameters:\nOne list of parameters per volume. The six first parameters are movement, followed by EC parameters.\nThe order of the movement parameters are:\nx-trans, y-trans, z-trans, x-rot, y-rot, z-rot with units mm and radians respectively.\n";
const std::string kMovement =
  "Movement parameters:\nOne list of movement parameters per volume. The order of the parameters are:\nx-trans, y-trans, z-trans, x-rot, y-rot, z-rot with units mm and radians respectively.";

TEST(ScanManagerParameterFile, FormatTextPerModel)
{
  const std::vector<std::pair<ECModelType, std::string>> cases = {
    {ECModelType::NoEC, kMovement},
    {ECModelType::Linear, kHead + "The order of the EC parameters are x-linear, y-linear, z-linear in Hz/mm, followed by constant in Hz."},
    {ECModelType::Quadratic, kHead + "The order of the EC parameters are x-linear, y-linear, z-linear in Hz/mm\nfollowed by x^2, y^2, z^2, xy, xz, yz in Hz/mm^2, followed by constant in Hz."},
    {ECModelType::Cubic, kHead + "The order of the EC parameters are x-linear, y-linear, z-linear in Hz/mm\nfollowed by x^2, y^2, z^2, xy, xz, yz in Hz/mm^2,\nfollowed by x^3, y^3, z^3, x^2y, x^2z, xyz, xy^2 y^2z xz^2 yz^2 in Hz/mm^3,\nfollowed by constant in Hz."}};
  SeriesFiles f(series_of({0, 1000, 0}));
  for (const auto& c : cases) {
    // The model is an option fixed when the manager is made, so each case needs a manager of its
    // own on the same files.
    Options o;
    o.ec = c.first;
    EXPECT_EQ(make_manager(f, o)->WriteParameterFile("", ScanType::DWI, false)["Format"], c.second);
  }
  // fMRI data get the text for movement alone, the same as NoEC, but without a 'Model' entry,
  // whereas the diffusion reports name their model even when it is NoEC.
  const json fm = make_fmri_manager(f)->WriteParameterFile("", ScanType::fMRI, false);
  EXPECT_EQ(fm["Format"], kMovement);
  EXPECT_FALSE(fm.contains("Model"));
}

// ---- movement over time and RMS -------------------------------------------------------------------

TEST(ScanManagerMovementOverTime, OneRowPerGroupAndVolume)
{
  Series s = series_of(std::vector<double>(10, 0.0));
  // Volumes 3 and 7 become diffusion-weighted, so the report for Any has to follow the order of
  // acquisition across both scan types.
  s.bvals[3] = s.bvals[7] = 1000;
  s.nz = 6;
  SeriesFiles f(s);
  Options o;
  o.mb = 2;  // 6 slices, multiband 2: three groups per volume
  auto sm = make_manager(f, o);
  for (unsigned int i = 0; i < 10; i++) set_movement(sm->Scan(i), {0.5 * i, -0.25, 1.0, 0.0, 0.02 * i, 0.0});
  const std::string out = f.file("mot.txt");
  const json jo = sm->WriteMovementOverTimeFile(out, ScanType::Any, true);
  const json txt = loadtxt(out);
  // Ten volumes with three groups each give 30 time-points, one row per time-point and one column
  // per movement parameter.
  ASSERT_EQ(txt["shape"], json({30, 6}));
  EXPECT_EQ(jo["Time-points per volume"], 3);
  EXPECT_EQ(jo["Order"], 0);
  ASSERT_EQ(jo["MOT"].size(), 6u);
  for (int tp = 0; tp < 30; tp++) {
    // Integer division maps a time-point to its volume: row 7 belongs to volume 2. With a movement
    // model of order 0 the three rows of a volume are equal.
    const NEWMAT::ColumnVector p = sm->Scan(static_cast<unsigned int>(tp / 3)).GetParams(ParametersType::ZeroOrderMovement);
    for (int k = 0; k < 6; k++) {
      EXPECT_NEAR(txt["data"][tp][k].get<double>(), p(k + 1), 1e-6);
      // The object is laid out the other way round from the text file: first the parameter, then
      // the time-point. It keeps more digits, hence the tighter tolerance.
      EXPECT_NEAR(jo["MOT"][k][tp].get<double>(), p(k + 1), 1e-9);
    }
  }
  EXPECT_EQ(jo["Format"], "Movement over time: \nOne list per movement parameter in the order x-trans, y-trans, z-trans, x-rot, y-rot, z-rot\nThe unites are mm for the translations and radians for the rotations.\nThe number of time-points is # of volumes multiplied by # of slices/MB-groups per volume.");
  // Switching the file off must change nothing in the returned object, and no file may be left
  // behind.
  EXPECT_EQ(sm->WriteMovementOverTimeFile(f.file("none"), ScanType::Any, false), jo);
  EXPECT_FALSE(exists(f.file("none")));
}

const std::string kRmsFormat =
  "Root-mean(across voxels)-square voxel displacements in mm.\nThe first list gives the displacements relative to the reference (first) volume.\nThe second list gives the delta-displacements relative to the previous volume.";
const std::string kRestrictedFormat =
  "\"Restricted\" Root-mean(across voxels)-square voxel displacements in mm.\nBecause of the conflation of dravel currents and translations along the\nphase-encode (PE) direction the RMS can be overestimated by the movement parameters.\nThe \"Restricted\" parameters are calculated without the translations along the PE-direction.\nIt is likely that the \"regular\" RMS overestimates the movement, and that the\n\"restricted\" underestimates it, with the \"truth\" somewhere in between.\nThe first list gives the displacements relative to the reference (first) volume.\nThe second list gives the delta-displacements relative to the previous volume.";

// An independent reference value: the mask, voxel sizes and movement matrix go to a python script
// by way of a JSON file in dir, and the number it prints is read back.
double numpy_rms(const DRAVEL::ECScanManager& sm, const NEWMAT::Matrix& M, const test_util::ScratchDir& dir)
{
  const volume<float>& m = sm.Mask();
  std::vector<double> mask(m.fbegin(), m.fend());
  // Copies the matrix by hand because NEWMAT counts rows and columns from 1, while the nested
  // lists python reads count from 0.
  std::vector<std::vector<double>> mat(4, std::vector<double>(4));
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++) mat[r][c] = M(r + 1, c + 1);
  const json spec = {{"shape", {m.xsize(), m.ysize(), m.zsize()}}, {"zooms", {m.xdim(), m.ydim(), m.zdim()}},
                     {"mask", mask}, {"matrix", mat}};
  // The stream is a temporary that is closed at the end of this statement, so the file is complete
  // on disk before python opens it.
  std::ofstream(dir.file("rms.json")) << spec.dump();
  return json::parse(imageio_test_util::run(py() + " " + DRAVEL_SOURCE_DIR + "/tests/scripts/rms_check.py " +
                                            dir.file("rms.json"))).get<double>();
}

TEST(ScanManagerMovementRMS, TranslationsGiveTheirLengthAndARotationMatchesNumpy)
{
  SeriesFiles f(series_of({0, 1000, 1000, 1000, 1000}));
  auto sm = make_manager(f);
  // Phase encoding along y (first acquisition row) for every volume.
  set_movement(sm->Scan(1), {1.0, 2.0, 2.0, 0, 0, 0});
  // The same movement as scan 1, so its displacement from the reference is 3 again but the one
  // from the previous scan is 0. Scans 3 and 4 repeat this with a rotation.
  set_movement(sm->Scan(2), {1.0, 2.0, 2.0, 0, 0, 0});
  set_movement(sm->Scan(3), {0, 0, 0, 0.03, -0.02, 0.05});
  set_movement(sm->Scan(4), {0, 0, 0, 0.03, -0.02, 0.05});
  const std::string out = f.file("rms.txt");
  const json jo = sm->WriteMovementRMS(out, ScanType::Any, true);
  test_util::ScratchDir dir("dravel_rms_");
  const double rot = numpy_rms(*sm, sm->Scan(3).ForwardMovementMatrix(), dir);
  // A pure translation moves all voxels equally, so the RMS is its length: sqrt(1 + 4 + 4) = 3,
  // whatever the mask. For a rotation it depends on where the voxels lie, hence the value from
  // numpy.
  const std::vector<double> abs_want = {0.0, 3.0, 3.0, rot, rot};
  const std::vector<double> rel_want = {0.0, 3.0, 0.0, -1.0, 0.0};  // -1: not checked
  const json txt = loadtxt(out);
  ASSERT_EQ(txt["shape"], json({5, 2}));
  for (size_t s = 0; s < 5; s++) {
    // In the object the first index picks the list, 0 for absolute and 1 for relative, and the
    // second the scan. The text file has one row per scan and the two lists as columns.
    EXPECT_NEAR(jo["RMS"][0][s].get<double>(), abs_want[s], 1e-4 * (1 + abs_want[s])) << s;
    if (rel_want[s] >= 0) {
      EXPECT_NEAR(jo["RMS"][1][s].get<double>(), rel_want[s], 1e-4) << s;
    }
    EXPECT_NEAR(txt["data"][s][0].get<double>(), jo["RMS"][0][s].get<double>(), 1e-5);
    EXPECT_NEAR(txt["data"][s][1].get<double>(), jo["RMS"][1][s].get<double>(), 1e-5);
  }
  // The first scan has no predecessor, so its relative displacement must be exactly zero, not
  // merely within the tolerance.
  EXPECT_EQ(jo["RMS"][1][0].get<double>(), 0.0);
  // Makes sure the rotation moves the voxels far more than the tolerance, as otherwise a result of
  // zero could pass.
  EXPECT_GT(rot, 0.1);
  EXPECT_EQ(jo["Format"], kRmsFormat);
  // The restricted report leaves out the translation along the phase-encode axis (y).
  const json rj = sm->WriteRestrictedMovementRMS(f.file("rrms.txt"), ScanType::Any, false);
  // Without the 2 mm along y the translation (1, 2, 2) leaves sqrt(1 + 4), about 2.236 mm.
  EXPECT_NEAR(rj["RMS"][0][1].get<double>(), std::sqrt(5.0), 1e-4);
  EXPECT_EQ(rj["Format"], kRestrictedFormat);
  EXPECT_FALSE(exists(f.file("rrms.txt")));
  EXPECT_EQ(sm->WriteMovementRMS(f.file("none"), ScanType::Any, false), jo);
  EXPECT_FALSE(exists(f.file("none")));
}

TEST(ScanManagerMovementRMS, EveryThreadCountGivesTheSameRowsAndDifferences)
{
  // Seven scans of distinct movements: groups of 3 leave a difference across every
  // group boundary, 8 threads take all scans in one group.
  SeriesFiles f(series_of({0, 1000, 1000, 1000, 1000, 1000, 1000}));
  auto sm = make_manager(f);
  // Scan 0 keeps its zero movement and acts as the reference. The others move a little further
  // each time, so neighbours always differ.
  for (unsigned int s = 1; s < 7; s++)
    set_movement(sm->Scan(s), {0.3 * s, -0.2 * s, 0.1, 0.01 * s, -0.005 * s, 0.02});
  // The last argument is the number of threads. The single-threaded reports are the reference, and
  // the comparisons below are exact, so dividing the scans differently must not change one digit.
  const json one = sm->WriteMovementRMS(f.file("a"), ScanType::Any, false, 1);
  const json rone = sm->WriteRestrictedMovementRMS(f.file("b"), ScanType::Any, false, 1);
  for (unsigned int n : {2u, 3u, 8u}) {
    EXPECT_EQ(sm->WriteMovementRMS(f.file("a"), ScanType::Any, false, n), one) << n;
    EXPECT_EQ(sm->WriteRestrictedMovementRMS(f.file("b"), ScanType::Any, false, n), rone) << n;
  }
  // If all differences were zero, losing one at a group boundary would go unnoticed, so each step
  // after the first must be positive.
  for (size_t s = 1; s < 7; s++) EXPECT_GT(one["RMS"][1][s].get<double>(), 0.0) << s;
}

TEST(ScanManagerMovementRMS, RestrictedReportRefusesFMRI)
{
  SeriesFiles f(series_of({0, 0, 0}));
  auto sm = make_fmri_manager(f);
  // The file is asked for here so that the check below can show that the refusal comes before
  // anything is created.
  EXPECT_EQ(FirstLine([&] { sm->WriteRestrictedMovementRMS(f.file("r.txt"), ScanType::fMRI, true); }),
            "DRAVEL::ECScanManager::WriteRestrictedMovementRMS: called for fMRI data");
  EXPECT_FALSE(exists(f.file("r.txt")));
  // The ordinary report has no such restriction and gives one value for each of the three volumes.
  EXPECT_EQ(sm->WriteMovementRMS("", ScanType::fMRI, false)["RMS"][0].size(), 3u);
}

// ---- b-vectors and shells -----------------------------------------------------------------------

// 2N volumes, the second half phase-encoded opposite to the first.
Series lsr_series(unsigned int npairs)
{
  // For three pairs the b-values are 0, 1000, 1000 twice over and the acquisition indices 1, 1, 1,
  // 2, 2, 2. Volumes i and i + npairs share b-value and gradient direction and differ in phase
  // encoding, which is what pairs them.
  std::vector<double> b;
  for (unsigned int i = 0; i < npairs; i++) b.push_back(i == 0 ? 0.0 : 1000.0);
  Series s = series_of(b);
  for (unsigned int i = 0; i < npairs; i++) s.bvals.push_back(b[i]);
  s.index.assign(npairs, 1);
  s.index.insert(s.index.end(), npairs, 2);
  for (unsigned int i = 0; i < 2 * npairs; i++) s.bvecs.push_back(direction(i % npairs));
  return s;
}

TEST(ScanManagerBVecs, RotatedColumnsPerVolumeAndPairMeansUnnormalised)
{
  SeriesFiles f(lsr_series(3));
  auto sm = make_manager(f);
  // Only this volume is rotated, by 0.3 rad about z, so its column alone may differ from the input
  // direction.
  set_movement(sm->Scan(2), {0, 0, 0, 0.0, 0.0, 0.3});
  sm->WriteRotatedBVecs(f.file("rot"), ScanType::Any);
  const json rot = loadtxt(f.file("rot"));
  ASSERT_EQ(rot["shape"], json({3, 6}));
  for (int i = 0; i < 6; i++) {
    // With false the direction comes back without the scan's rotation, so it serves as the value
    // before the movement was applied.
    const NEWMAT::ColumnVector u = sm->Scan(static_cast<unsigned int>(i)).GetDiffPara(false).bVec();
    double nr = 0, dd = 0;
    for (int r = 0; r < 3; r++) {
      const double v = rot["data"][r][i].get<double>();
      nr += v * v;
      dd += std::fabs(v - u(r + 1));
    }
    // A volume whose direction is the zero vector has no unit length to keep, so the norm is
    // checked only for the others. Rotation must leave that length at 1.
    if (u.NormFrobenius() > 0) {
      EXPECT_NEAR(nr, 1.0, 1e-5) << i;
    }
    if (i == 2) {
      EXPECT_GT(dd, 0.1);
    } else {
      EXPECT_LT(dd, 1e-5) << i;
    }
  }
  // Volume 2 is rotated and its partner 5 is not: their rotated mean is shorter than 1.
  for (bool r : {false, true}) {
    sm->WriteBVecsForLSR(f.file("lsr"), r, ScanType::Any);
    const json lsr = loadtxt(f.file("lsr"));
    // Six volumes give three columns, one for each pair, with volume i combined with volume i + 3.
    ASSERT_EQ(lsr["shape"], json({3, 3}));
    for (int i = 0; i < 3; i++) {
      double nr = 0;
      for (int c = 0; c < 3; c++) {
        const double a = sm->Scan(static_cast<unsigned int>(i)).GetDiffPara(r).bVec()(c + 1);
        const double b = sm->Scan(static_cast<unsigned int>(i + 3)).GetDiffPara(r).bVec()(c + 1);
        const double v = lsr["data"][c][i].get<double>();
        // The mean is taken for each component and not scaled back to unit length, so a shortened
        // vector shows how far the two directions lie apart.
        EXPECT_NEAR(v, (a + b) / 2, 1e-6);
        nr += v * v;
      }
      // Two unit vectors at an angle of 0.3 rad have a mean of length cos(0.15), about 0.989, and
      // 0.978 when squared. That is the case of a direction at right angles to z; directions
      // nearer to z turn less and shorten less.
      if (r && i == 2) {
        EXPECT_LT(nr, 0.99);
      }
    }
  }
}

TEST(ScanManagerBVecs, OddSeriesIsRefusedForLeastSquaresBVecs)
{
  Series s = lsr_series(3);
  // A seventh volume has no partner, so the series cannot be divided into pairs.
  s.bvals.push_back(1000);
  s.index.push_back(2);
  s.bvecs.push_back(direction(1));
  SeriesFiles f(s);
  auto sm = make_manager(f);
  // The reason for the refusal goes to standard output, so it has to be captured in addition to
  // checking the exception type.
  test_util::CoutCapture cap;
  EXPECT_THROW(sm->WriteBVecsForLSR(f.file("lsr"), true, ScanType::Any), DRAVEL::DravelException);
  EXPECT_NE(cap.buf.str().find("DRAVEL::ECScanManager::NLSRPairs: Data not suited for LS-recon"), std::string::npos);
  EXPECT_FALSE(exists(f.file("lsr")));
}

TEST(ScanManagerShellIndicies, FileIsThePrettyPrintedObjectWithAnIntegerB0)
{
  // The 1000 and 1005 must fall into one shell although they are not equal, giving three shells of
  // two volumes each.
  SeriesFiles f(series_of({0, 1000, 2000, 0, 1005, 2000}));
  auto sm = make_manager(f);
  const std::string out = f.file("shells.json");
  const json top = sm->WriteShellIndicies(out);
  // The file must be the returned object indented by four spaces and ended by a newline, compared
  // character by character.
  EXPECT_EQ(test_util::read_file(out), top.dump(4) + "\n");
  // Prints the python type of each b-value, since 0 and 0.0 compare equal as numbers and only the
  // type shows whether the file says 0 or 0.0.
  const std::string types = imageio_test_util::run(
    py() + " -c \"import json,sys; d=json.load(open(sys.argv[1]))['Shells']; "
           "print(' '.join(type(s['b-value']).__name__ + ':' + ','.join(map(str, s['Index'])) for s in d))\" '" + out + "'");
  EXPECT_EQ(types, "int:0,3 float:1,4 float:2,5\n");
  test_util::CoutCapture cap;
  // The directory 'no' does not exist, so the file cannot be opened. The error must name the full
  // path in the output and also reach the caller as an exception.
  EXPECT_NE(test_util::message_of([&] { sm->WriteShellIndicies(f.file("no/dir.json")); }).find("Exception thrown"), std::string::npos);
  EXPECT_NE(cap.buf.str().find("ECScanManager::WriteShellIndicies: Error when attempting to write shell index file " + f.file("no/dir.json")), std::string::npos);
}

// The rigid-body matrix reader is private and no stage calls it: reached through a
// member pointer taken in an explicit instantiation (where access is not checked).
struct ReadRbTag
{
  typedef NEWMAT::Matrix (DRAVEL::ECScanManager::*type)(const std::string&) const;
  // Only declared here; the body comes from Expose. As a friend it is found by argument-dependent
  // lookup, which is why callers pass a ReadRbTag object.
  friend type member(ReadRbTag);
};
// M is the member pointer itself, passed as a template argument. Instantiating the struct defines
// the friend function that returns it.
template <class Tag, typename Tag::type M>
struct Expose
{
  friend typename Tag::type member(Tag) { return M; }
};
// This line has to be an explicit instantiation: naming the private member in ordinary code would
// not compile, and without it member(ReadRbTag) would have no definition to link to.
template struct Expose<ReadRbTag, &DRAVEL::ECScanManager::read_rb_matrix>;

TEST(ScanManagerRigidBodyMatrix, RefusalsInOrder)
{
  SeriesFiles f(series_of({0, 1000}));
  auto sm = make_manager(f);
  // The outer parentheses are needed because a function call binds more tightly than the .*
  // operator. The path is completed here, so the tests pass bare file names.
  auto read = [&](const std::string& name) { return ((*sm).*member(ReadRbTag()))(f.file(name)); };
  // A quarter turn about x with a translation of (2, 3, 4). It is not symmetric, so reading rows
  // as columns would put +1 where the check expects -1.
  f.write("rb.txt", "1 0 0 2\n0 0 -1 3\n0 1 0 4\n0 0 0 1\n");
  f.write("3x4.txt", "1 0 0 2\n0 1 0 3\n0 0 1 4\n");
  // The first axis is stretched by 1.1, so the shape is right but the upper 3x3 part is no
  // rotation. This reaches the last of the three refusals.
  f.write("scaled.txt", "1.1 0 0 2\n0 1 0 3\n0 0 1 4\n0 0 0 1\n");
  const NEWMAT::Matrix M = read("rb.txt");
  EXPECT_EQ(M(2, 3), -1.0);
  EXPECT_EQ(M(3, 4), 4.0);
  {
    // The reader's own reason is printed first, then the refusal.
    test_util::CoutCapture cap;
    EXPECT_THROW(read("missing.txt"), DRAVEL::DravelException);
    EXPECT_NE(cap.buf.str().find("missing.txt\nDRAVEL::ECScanManager::read_rb_matrix: cannot read file\n"), std::string::npos);
  }
  EXPECT_EQ(FirstLine([&] { read("3x4.txt"); }), "DRAVEL::ECScanManager::read_rb_matrix: matrix must be 4x4");
  EXPECT_EQ(FirstLine([&] { read("scaled.txt"); }),
            "DRAVEL::ECScanManager::read_rb_matrix: matrix must be a rigid body transformation");
}

} // namespace
