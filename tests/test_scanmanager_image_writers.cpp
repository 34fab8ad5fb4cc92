// The image outputs of the scan manager: the corrected series by Jacobian-modulated
// resampling and by least squares, its mask, EC and displacement fields, outlier-free
// data and outliers; read back by nibabel against the input's geometry.
#include <cmath>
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

namespace {

using DRAVEL::FinalResamplingType;
using DRAVEL::ParametersType;
using DRAVEL::ScanType;
using PELVAR::volume;
using nlohmann::json;
using scan_test_util::FirstLine;
using namespace sm_test_util;

std::string py() { return imageio_test_util::python(); }
bool exists(const std::string& f) { return std::filesystem::exists(f); }

// Runs the helper script's compare command on the two images and parses what it prints as JSON, so
// anything else in that output makes the parse throw and fails the test. The paths sit in single
// quotes, so one that itself holds a single quote would break the command.
json nib_compare(const std::string& in, const std::string& out)
{
  return json::parse(imageio_test_util::run(py() + " " + imageio_test_util::script() + " compare '" + in + "' '" + out + "'"));
}

// A series written by nibabel with a given affine (x flipped or not) and a mask of ones.
struct OrientedSeries
{
  SeriesFiles files;
  Options opts;
  // The inputs that SeriesFiles makes stay as they are. This constructor adds a second image and
  // mask with the chosen affine and points opts at them, so a manager built from files and opts
  // reads these instead.
  OrientedSeries(const Series& s, bool neurological) : files(s)
  {
    const double v = s.vox;
    // Only the x row depends on the flag. With voxel size v, voxel x = 0 lies at +7 and x = 1 at 7
    // - v when radiological, and at -7 and -7 + v when neurological. The y and z rows are the same
    // in both, so a difference between the two runs comes from the x direction.
    const json affine = {{neurological ? v : -v, 0, 0, neurological ? -7.0 : 7.0}, {0, v, 0, -5.0}, {0, 0, v, 3.0}, {0, 0, 0, 1}};
    std::vector<double> data, mask;
    for (int64_t t = 0; t < static_cast<int64_t>(s.N()); t++)
      for (int64_t z = 0; z < s.nz; z++)
        for (int64_t y = 0; y < s.ny; y++)
          for (int64_t x = 0; x < s.nx; x++) {
            data.push_back(s.voxel(x, y, z, t));
            // The mask is 3D, so it gets one value per voxel of the first volume only. Pushing for
            // each t would give more values than the shape passed with it holds.
            if (t == 0) mask.push_back(1.0);
          }
    write(files.file("in.nii.gz"), {s.nx, s.ny, s.nz, static_cast<int64_t>(s.N())}, data, affine);
    write(files.file("inmask.nii.gz"), {s.nx, s.ny, s.nz}, mask, affine);
    opts.ima = files.file("in.nii.gz");
    opts.mask = files.file("inmask.nii.gz");
  }
  void write(const std::string& f, const std::vector<int64_t>& shape, const std::vector<double>& data, const json& affine)
  {
    // The zooms list has as many entries as the shape, so a 4D series gets the voxel size as its
    // fourth zoom too. That entry is a filler, not a repetition time.
    const json spec = {{"shape", shape}, {"data", data}, {"affine", affine}, {"sform_code", 2}, {"qform_code", 1},
                       {"zooms", std::vector<double>(shape.size(), files.series().vox)}};
    // The stream is a temporary, destroyed at the end of this statement, so the JSON is flushed
    // and closed before the script opens it on the next line.
    std::ofstream(f + ".json") << spec.dump();
    imageio_test_util::run(py() + " " + imageio_test_util::script() + " write '" + f + "' '" + f + ".json'");
  }
};

// Four volumes, with b = 0 at scans 0 and 3 and b = 1000 at scans 1 and 2. The tests that use it
// rely on this count and on the 8 x 8 x 4 grid.
Series small_series() { return series_of({0, 1000, 1000, 0}); }

// The parameter is handed to OrientedSeries as its neurological flag.
class ScanManagerCorrectedSeries : public ::testing::TestWithParam<bool> {};

// No parameters are set on any scan, so resampling should change nothing and the input itself
// serves as the expected output. Each writer is checked for geometry as well as values, because a
// flipped x axis could otherwise go unnoticed.
TEST_P(ScanManagerCorrectedSeries, UnmovedSeriesComesBackAsTheInputWithItsGeometry)
{
  OrientedSeries os(small_series(), GetParam());
  auto sm = make_manager(os.files, os.opts);
  const std::string out = os.files.file("out.nii.gz"), mask = os.files.file("out_mask.nii.gz");
  // The masked pass has to come first. It passes no mask file name, and the last check of the loop
  // expects the file to be absent; after the unmasked pass it would still be lying there.
  for (bool masked : {true, false}) {
    sm->WriteRegisteredImages(out, masked ? "" : mask, FinalResamplingType::Jac, 0.01, masked, 1, ScanType::Any);
    const json c = nib_compare(os.opts.ima, out);
    EXPECT_EQ(c["wrong"], 0) << c.dump();
    // The count is 256, the voxels of one volume, and not 1024 for the four volumes together.
    EXPECT_EQ(c["checked"], 8 * 8 * 4);
    EXPECT_EQ(c["qform"]["wrong"], 0);
    EXPECT_EQ(c["axcodes_in"], c["axcodes_out"]);
    const json din = imageio_test_util::describe(os.opts.ima), dout = imageio_test_util::describe(out);
    for (const char* k : {"shape", "sform_code", "qform_code", "sform", "qform"}) EXPECT_EQ(din[k], dout[k]) << k;
    // Only the three spatial zooms are compared; the fourth was a filler in the input.
    for (int d = 0; d < 3; d++) EXPECT_EQ(din["zooms"][d], dout["zooms"][d]) << d;
    EXPECT_EQ(exists(mask), !masked);
  }
  const json dm = imageio_test_util::describe(mask);
  // The mask file is 4D, with one mask for each of the four volumes rather than a single common
  // one.
  EXPECT_EQ(dm["shape"], json({8, 8, 4, 4}));
  // The data and field outputs keep the input's geometry too.
  sm->WriteOutlierFreeData(os.files.file("free.nii.gz"), ScanType::Any);
  const json cf = nib_compare(os.opts.ima, os.files.file("free.nii.gz"));
  EXPECT_EQ(cf["wrong"], 0) << cf.dump();
  EXPECT_EQ(cf["checked"], 8 * 8 * 4);
  sm->WriteECFields(os.files.file("ec.nii.gz"), ScanType::Any);
  sm->WriteDisplacementFields(os.files.file("disp"), ScanType::Any);
  const json din = imageio_test_util::describe(os.opts.ima);
  for (const std::string& f : {os.files.file("ec.nii.gz"), os.files.file("disp.001.nii.gz")}) {
    const json d = imageio_test_util::describe(f);
    // Shape is left out of the keys because a displacement file holds three volumes while the
    // input has four.
    for (const char* k : {"sform_code", "qform_code", "sform", "qform"}) EXPECT_EQ(din[k], d[k]) << f << " " << k;
    const json c = nib_compare(os.opts.ima, f);
    EXPECT_EQ(c["axcodes_in"], c["axcodes_out"]) << f;
  }
}

// The prefix registers the suite as Orientation/ScanManagerCorrectedSeries. That keeps it apart
// from the plain TESTs below, which use the same suite name with a different fixture class;
// googletest does not allow two fixtures in one suite.
INSTANTIATE_TEST_SUITE_P(Orientation, ScanManagerCorrectedSeries, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Neurological" : "Radiological"; });

TEST(ScanManagerCorrectedSeriesMask, MaskedSeriesIsZeroWhereAnyVolumeIsInvalidAndMaskFileHoldsEachVolumesMask)
{
  SeriesFiles f(small_series());
  auto sm = make_manager(f);
  // Only scan 2 moves, so only its mask can lose voxels and the common mask must equal it.
  sm->Scan(2).SetParams(scan_test_util::Vec({3.1, 0, 0, 0, 0, 0}), ParametersType::Movement);
  const std::string masked = f.file("m.nii.gz"), unmasked = f.file("u.nii.gz"), mfile = f.file("mask.nii.gz");
  // The same series is written twice with equal settings apart from masking, so the masked file
  // can be predicted from the unmasked one and the mask file.
  sm->WriteRegisteredImages(masked, "", FinalResamplingType::Jac, 0.01, true, 2, ScanType::Any);
  sm->WriteRegisteredImages(unmasked, mfile, FinalResamplingType::Jac, 0.01, false, 2, ScanType::Any);
  volume<float> m, u, mk;
  PELVAR::read_volume4D(m, masked);
  PELVAR::read_volume4D(u, unmasked);
  PELVAR::read_volume4D(mk, mfile);
  ASSERT_EQ(mk.tsize(), 4);
  int64_t invalid = 0;
  for (int64_t z = 0; z < 4; z++)
    for (int64_t y = 0; y < 8; y++)
      for (int64_t x = 0; x < 8; x++) {
        float common = 1.0f;
        // The product is 1 only where each volume is valid. Masks of 1, 1, 0, 1 give 0, and the
        // voxel must then be zero in all four masked volumes, not just in volume 2.
        for (int64_t t = 0; t < 4; t++) common *= mk(x, y, z, t);
        invalid += common == 0.0f;
        for (int64_t t = 0; t < 4; t++) {
          EXPECT_EQ(m(x, y, z, t), common * u(x, y, z, t));
          if (t != 2) {
            EXPECT_EQ(mk(x, y, z, t), 1.0f);
          }
        }
      }
  // Without a lost voxel the comparisons above would hold even if masking did nothing.
  EXPECT_GT(invalid, 0);
  // Each volume's own mask, as the resampling of that scan gives it.
  volume<float> own;
  sm->GetUnwarpedScan(2, own, ScanType::Any);
  for (int64_t i = 0; i < own.nvoxels(); i++) EXPECT_EQ(mk[2].fbegin()[i], own.fbegin()[i]);
}

TEST(ScanManagerCorrectedSeries, ThreadCountsGiveByteIdenticalFiles)
{
  // Ten scans do not divide evenly among 3 or 8 threads, so uneven shares are covered as well.
  SeriesFiles f(series_of({0, 1000, 1000, 0, 1000, 1000, 1000, 0, 1000, 1000}));
  auto sm = make_manager(f);
  for (unsigned int i = 0; i < 10; i++)
    sm->Scan(i).SetParams(scan_test_util::Vec({0.3 * i, -0.2, 0.1, 0.01 * i, 0.0, 0.02}), ParametersType::Movement);
  std::string first;
  for (unsigned int n : {1u, 2u, 3u, 8u}) {
    const std::string o = f.file("o" + std::to_string(n) + ".nii.gz"), mk = f.file("k" + std::to_string(n) + ".nii.gz");
    sm->WriteRegisteredImages(o, mk, FinalResamplingType::Jac, 0.01, false, n, ScanType::Any);
    // Both files go into one string, so a difference in either the images or the masks shows. The
    // compressed bytes are compared, header included.
    const std::string bytes = test_util::read_file(o) + test_util::read_file(mk);
    // The single-thread run comes first and becomes the reference for the others.
    if (first.empty()) first = bytes;
    else EXPECT_TRUE(bytes == first) << n << " threads";
  }
}

// Slice-wise movement: each volume's mask is its own resampling's, whichever thread
// took it and whatever that thread resampled before, so the files do not depend on
// the thread count.
TEST(ScanManagerCorrectedSeries, SliceToVolumeThreadCountsGiveTheSameImagesAndMasks)
{
  SeriesFiles f(series_of({0, 1000, 1000, 0, 1000, 1000}));
  auto sm = make_manager(f);
  // The order must be set before the parameters are read below: whole-volume movement has six
  // parameters, while the code below writes to element 17.
  sm->SetMovementModelOrder(2);
  const unsigned int ns = sm->NScans(ScanType::Any);
  for (unsigned int i = 0; i < ns; i++) {
    NEWMAT::ColumnVector p = sm->Scan(i).GetParams(ParametersType::Movement);
    // In NEWMAT, assigning a number fills the whole vector and keeps its length, so the result
    // still fits the scan. Indices in round brackets start at 1.
    p = 0.0;
    // For scans 0 to 5 this gives 0, 2.9, -0.8, 2.9, -1.6, 2.9. Scan 0 has zeros in all its
    // parameters, which makes its mask a good contrast to that of scan 1.
    p(1) = i % 2 ? 2.9 : -0.4 * i;  // the odd scans move out of the grid along x
    p(2) = 0.6 * i;                 // a slice-dependent x shift
    p(17) = 0.01 * i;
    sm->Scan(i).SetParams(p, ParametersType::Movement);
  }
  // The overload that takes predictions throws for volume-to-volume registration, so the test
  // makes sure of the slice-to-volume state first.
  ASSERT_TRUE(sm->IsSliceToVol());
  // The prediction needs one volume per scan; any other count is refused as a size mismatch.
  volume<float> pred(8, 8, 4, static_cast<int64_t>(ns));
  for (int64_t t = 0; t < pred.tsize(); t++)
    for (int64_t z = 0; z < 4; z++)
      for (int64_t y = 0; y < 8; y++)
        for (int64_t x = 0; x < 8; x++) pred(x, y, z, t) = default_voxel(x, y, z, t);
  // trilinear: the prediction is not used; spline: the prediction fills the gaps
  for (PELVAR::interpolation s2v : {PELVAR::trilinear, PELVAR::spline}) {
    sm->SetPolation(DRAVEL::PolationPara(PELVAR::spline, PELVAR::periodic, true, s2v, 0.005));
    // The references live inside the interpolation loop, so thread counts are compared within one
    // method and never between trilinear and spline.
    volume<float> img1, mask1, masked1;
    // One thread must come first, because that pass fills the references and skips the comparison.
    // With 3 threads for six scans, at least one thread takes more than one scan, which is where
    // leftovers from an earlier scan could show.
    for (unsigned int n : {1u, 3u}) {
      const std::string o = f.file("o" + std::to_string(n) + ".nii.gz"), mk = f.file("k" + std::to_string(n) + ".nii.gz");
      const std::string om = f.file("m" + std::to_string(n) + ".nii.gz");
      sm->WriteRegisteredImages(o, mk, FinalResamplingType::Jac, 0.01, false, pred, n, ScanType::Any);
      sm->WriteRegisteredImages(om, "", FinalResamplingType::Jac, 0.01, true, pred, n, ScanType::Any);
      volume<float> img, mask, masked;
      PELVAR::read_volume4D(img, o);
      PELVAR::read_volume4D(mask, mk);
      PELVAR::read_volume4D(masked, om);
      if (n == 1) {
        img1 = img;
        mask1 = mask;
        masked1 = masked;
        // Each volume's mask is its own scan's: scan 0 keeps voxels that scan 1 loses.
        int64_t own = 0;
        // Counts the voxels that are valid in scan 0 and invalid in scan 1. If all volumes shared
        // one mask, the count would be 0.
        for (int64_t i = 0; i < mask[0].nvoxels(); i++) own += mask[0].fbegin()[i] > mask[1].fbegin()[i];
        EXPECT_GT(own, 0);
        // The masked series is zero wherever any volume is invalid.
        for (int64_t i = 0; i < mask[0].nvoxels(); i++) {
          float common = 1.0f;
          for (int64_t t = 0; t < mask.tsize(); t++) common *= mask[t].fbegin()[i];
          for (int64_t t = 0; t < mask.tsize(); t++) ASSERT_EQ(masked[t].fbegin()[i], common * img[t].fbegin()[i]) << t << " " << i;
        }
        continue;
      }
      for (int64_t t = 0; t < img.tsize(); t++)
        for (int64_t i = 0; i < img[0].nvoxels(); i++) {
          ASSERT_EQ(mask[t].fbegin()[i], mask1[t].fbegin()[i]) << "volume " << t << " voxel " << i << ", " << n << " threads";
          ASSERT_EQ(img[t].fbegin()[i], img1[t].fbegin()[i]) << "volume " << t << " voxel " << i << ", " << n << " threads";
          ASSERT_EQ(masked[t].fbegin()[i], masked1[t].fbegin()[i]) << "volume " << t << " voxel " << i << ", " << n << " threads";
        }
    }
  }
}

// Each refused call must throw, print its own message, write no file and leave the interpolation
// settings as they were. One manager serves all cases, so a setting left changed by one would be
// seen in its check.
TEST(ScanManagerCorrectedSeries, RefusalsInOrderAndSettingsRestored)
{
  SeriesFiles f(small_series());
  auto sm = make_manager(f);
  DRAVEL::PolationPara pp(PELVAR::trilinear, PELVAR::mirror, false, PELVAR::trilinear, 0.1);
  sm->SetPolation(pp);
  // The series has four scans, so pred3 has the wrong size and pred4 the right one.
  const volume<float> pred3(8, 8, 4, 3), pred4(8, 8, 4, 4);
  const std::string o = f.file("o.nii.gz");
  struct Case { std::function<void()> call; const char* first; };
  // Some calls break two rules, and the expected message tells which is tested first. The second
  // case has both an unmasked LSR and a prediction of the wrong size, and must report the masking.
  // The lambdas capture by reference, so the manager, file name and predictions must outlive this
  // list.
  const std::vector<Case> cases = {
    {[&] { sm->WriteRegisteredImages(o, "", FinalResamplingType::LSR, 0.01, false, 1, ScanType::Any); },
     "DRAVEL::ECScanManager::WriteRegisteredImages: Must mask images when resampling method is LSR"},
    {[&] { sm->WriteRegisteredImages(o, "", FinalResamplingType::LSR, 0.01, false, pred3, 1, ScanType::Any); },
     "DRAVEL::ECScanManager::WriteRegisteredImages: Must mask images when resampling method is LSR"},
    {[&] { sm->WriteRegisteredImages(o, "", FinalResamplingType::Jac, 0.01, true, pred3, 1, ScanType::Any); },
     "DRAVEL::ECScanManager::WriteRegisteredImages: Size mismatch between pred and NScans"},
    {[&] { sm->WriteRegisteredImages(o, "", FinalResamplingType::Jac_NN, 0.01, true, 1, ScanType::Any); },
     "DRAVEL::ECScanManager::WriteRegisteredImages: Unknown resampling method"},
    {[&] { sm->WriteRegisteredImages(o, "", FinalResamplingType::Jac_NN, 0.01, true, pred4, 1, ScanType::Any); },
     "DRAVEL::ECScanManager::WriteRegisteredImages: Unknown resampling method"},
    {[&] { sm->WriteRegisteredImages(o, "", FinalResamplingType::Jac, 0.01, true, pred4, 1, ScanType::Any); },
     "DRAVEL::ECScanManager::write_jac_registered_images: Predictions have been supplied for a volume-to-volume registration. Something is wrong."},
    {[&] { sm->WriteRegisteredImages(o, "", FinalResamplingType::LSR, 0.01, true, 1, ScanType::Any); },
     "DRAVEL::ECScanManager::NLSRPairs: Data not suited for LS-recon"}};
  for (const Case& c : cases) {
    // The message is looked for in standard output, not in the exception, so the capture has to be
    // in place before the call.
    test_util::CoutCapture cap;
    EXPECT_THROW(c.call(), DRAVEL::DravelException);
    EXPECT_NE(cap.buf.str().find(c.first), std::string::npos) << c.first << "\n" << cap.buf.str();
    EXPECT_FALSE(exists(o));
    const DRAVEL::PolationPara now = sm->GetPolation();
    EXPECT_EQ(now.GetInterp(), PELVAR::trilinear);
    EXPECT_EQ(now.GetExtrap(), PELVAR::mirror);
  }
  // After all the refusals the same manager must still complete a valid write and again give back
  // its settings, both its own and those held by a scan.
  sm->WriteRegisteredImages(o, "", FinalResamplingType::Jac, 0.01, true, 1, ScanType::Any);
  EXPECT_EQ(sm->GetPolation().GetInterp(), PELVAR::trilinear);
  EXPECT_EQ(sm->Scan(1).GetPolation().GetInterp(), PELVAR::trilinear);
}

// 2N volumes, the second half phase-encoded opposite to the first.
Series lsr_series(unsigned int npairs)
{
  std::vector<double> b;
  for (unsigned int i = 0; i < npairs; i++) b.push_back(i == 0 ? 0.0 : 1000.0);
  Series s = series_of(b);
  // series_of was given only the first half, so the b-values are repeated for the second. With
  // three pairs they become 0, 1000, 1000, 0, 1000, 1000.
  for (unsigned int i = 0; i < npairs; i++) s.bvals.push_back(b[i]);
  // With three pairs the index reads 1 1 1 2 2 2, so scan i is paired with scan i + npairs.
  s.index.assign(npairs, 1);
  s.index.insert(s.index.end(), npairs, 2);
  // The modulo gives both scans of a pair the same direction: with three pairs, i = 1 and i = 4
  // both use direction(1).
  for (unsigned int i = 0; i < 2 * npairs; i++) s.bvecs.push_back(direction(i % npairs));
  return s;
}

TEST(ScanManagerLeastSquaresSeries, HalfTheVolumesAlwaysMaskedNoMaskFileAndSameForAnyThreadCount)
{
  SeriesFiles f(lsr_series(3));
  auto sm = make_manager(f);
  // Moves one scan of pair 1 and leaves its partner, scan 4, in place.
  sm->Scan(1).SetParams(scan_test_util::Vec({2.5, 0, 0, 0, 0, 0}), ParametersType::Movement);
  std::string first;
  for (unsigned int n : {1u, 2u, 3u, 8u}) {
    const std::string o = f.file("l" + std::to_string(n) + ".nii.gz");
    // A mask file name is passed on purpose: least squares resampling accepts it but writes no
    // such file, which is checked after the loop.
    sm->WriteRegisteredImages(o, f.file("never.nii.gz"), FinalResamplingType::LSR, 0.01, true, n, ScanType::Any);
    if (first.empty()) first = test_util::read_file(o);
    else EXPECT_TRUE(test_util::read_file(o) == first) << n;
  }
  EXPECT_FALSE(exists(f.file("never.nii.gz")));
  volume<float> o;
  PELVAR::read_volume4D(o, f.file("l1.nii.gz"));
  // Six scans combine pairwise into three volumes.
  ASSERT_EQ(o.tsize(), 3);
  // Pair 1 lost the lines next to its moved edge, and with them every volume.
  int64_t zero_cols = 0;
  for (int64_t z = 0; z < 4; z++)
    for (int64_t x = 0; x < 8; x++) {
      // A line along y counts as lost only if it is zero over its whole length in all three
      // volumes, not merely in the pair that moved.
      bool all_zero = true;
      for (int64_t t = 0; t < 3; t++)
        for (int64_t y = 0; y < 8; y++) all_zero = all_zero && o(x, y, z, t) == 0.0f;
      zero_cols += all_zero;
    }
  EXPECT_GT(zero_cols, 0);
  // Some of the 32 lines must survive; an image of nothing but zeros would pass the check above.
  EXPECT_LT(zero_cols, 8 * 4);
}

TEST(ScanManagerLeastSquaresSeries, FailureOnAWorkerThreadReachesTheCallerAndNothingIsWritten)
{
  SeriesFiles f(lsr_series(4));
  auto sm = make_manager(f);
  // Pair 1 (scans 1 and 5) cannot be moved by its movement alone once scan 5 moves
  // slice by slice; with 3 threads that pair is on a started worker, not the caller.
  sm->Scan(5).SetMovementModelOrder(1);
  const std::string o = f.file("l.nii.gz");
  test_util::CoutCapture cap;
  EXPECT_THROW(sm->WriteRegisteredImages(o, "", FinalResamplingType::LSR, 0.01, true, 3, ScanType::Any),
               DRAVEL::DravelException);
  EXPECT_NE(cap.buf.str().find("DRAVEL::ECScan::motion_correct: Slice to vol not implemented"), std::string::npos);
  EXPECT_FALSE(exists(o));
  // An empty name gives the directory itself, and a default-constructed iterator marks its end, so
  // this counts the entries. A partial or temporary output file would raise the count above five.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.file("")), std::filesystem::directory_iterator()), 5);
}

TEST(ScanManagerFieldImages, EcFieldsDisplacementFieldsOutlierFreeDataAndOutliers)
{
  SeriesFiles f(small_series());
  auto sm = make_manager(f);
  for (unsigned int i = 0; i < 4; i++) {
    // The parameters differ from scan to scan, so a field written to the wrong volume or file
    // would not match.
    sm->Scan(i).SetParams(scan_test_util::Vec({0.2 * i, 0, 0.1, 0, 0.01, 0}), ParametersType::Movement);
    sm->Scan(i).SetParams(scan_test_util::Vec({0.01 * i, -0.02, 0.03, 1.0 + i}), ParametersType::EC);
  }
  sm->WriteECFields(f.file("ec.nii.gz"), ScanType::Any);
  volume<float> ec;
  PELVAR::read_volume4D(ec, f.file("ec.nii.gz"));
  ASSERT_EQ(ec.tsize(), 4);
  for (unsigned int i = 0; i < 4; i++) {
    const volume<float> want = sm->GetScanHzECOffResField(i, ScanType::Any);
    for (int64_t v = 0; v < want.nvoxels(); v++) ASSERT_EQ(ec[i].fbegin()[v], want.fbegin()[v]);
  }
  const std::string base = f.file("disp");
  sm->WriteDisplacementFields(base, ScanType::Any);
  for (unsigned int i = 0; i < 4; i++) {
    volume<float> d;
    // File numbers start at 1 while scans start at 0, so scan 0 is in disp.001.nii.gz. The fixed
    // two zeros here work only for numbers up to 9.
    PELVAR::read_volume4D(d, base + ".00" + std::to_string(i + 1) + ".nii.gz");
    const volume<float> want = sm->Scan(i).TotalDisplacementToModelSpace(sm->GetSuscHzOffResField(i, ScanType::Any));
    ASSERT_EQ(d.tsize(), 3);
    for (int64_t v = 0; v < want.totalElements(); v++) ASSERT_EQ(d.fbegin()[v], want.fbegin()[v]);
  }
  EXPECT_FALSE(exists(base + ".005.nii.gz"));
  // Slice 1 of scan 2 replaced by a constant.
  volume<float> rep = sm->Scan(2).GetIma(), rmask = sm->Scan(2).GetIma();
  rep = 7.0f;
  rmask = 1.0f;
  // This copy must be taken before SetAsOutliers, which replaces the slice; the original values
  // are needed for both outputs.
  const volume<float> before = sm->Scan(2).GetIma();
  sm->Scan(2).SetAsOutliers(rep, rmask, {1});
  sm->WriteOutlierFreeData(f.file("free.nii.gz"), ScanType::Any);
  sm->WriteOutliers(f.file("ol.nii.gz"), ScanType::Any);
  volume<float> fr, ol;
  PELVAR::read_volume4D(fr, f.file("free.nii.gz"));
  PELVAR::read_volume4D(ol, f.file("ol.nii.gz"));
  // The scans hold scaled data, and the outlier-free output is divided by this factor again. That
  // is why scan 0 comes back as default_voxel, in the units of the input.
  const float sf = static_cast<float>(sm->ScaleFactor());
  for (int64_t z = 0; z < 4; z++)
    for (int64_t y = 0; y < 8; y++)
      for (int64_t x = 0; x < 8; x++) {
        EXPECT_FLOAT_EQ(fr(x, y, z, 2), (z == 1 ? 7.0f : before(x, y, z)) / sf);
        EXPECT_FLOAT_EQ(fr(x, y, z, 0), sm->Scan(0).GetIma()(x, y, z) / sf);
        EXPECT_FLOAT_EQ(fr(x, y, z, 0), default_voxel(x, y, z, 0));
        // The outlier file holds the replaced slice in the scan's own scaled units, without the
        // division that the outlier-free data gets, and zero everywhere else.
        EXPECT_EQ(ol(x, y, z, 2), z == 1 ? before(x, y, z) : 0.0f);
        EXPECT_EQ(ol(x, y, z, 1), 0.0f);
      }
  // On several threads each scan still lands in its own volume, with the same bits.
  sm->WriteOutlierFreeData(f.file("free3.nii.gz"), ScanType::Any, 3);
  volume<float> fr3;
  PELVAR::read_volume4D(fr3, f.file("free3.nii.gz"));
  ASSERT_EQ(fr3.totalElements(), fr.totalElements());
  for (int64_t v = 0; v < fr.totalElements(); v++) ASSERT_EQ(fr3.fbegin()[v], fr.fbegin()[v]) << v;
}

TEST(ScanManagerFieldImages, DisplacementFileNumbersGrowToFourDigits)
{
  // 1001 scans cross the step from 999 to 1000. The grid is cut to 2 x 2 x 2 to keep that many
  // files small.
  Series s = series_of(std::vector<double>(1001, 0.0));
  s.nx = 2; s.ny = 2; s.nz = 2;
  s.mask = [](int64_t, int64_t, int64_t) { return 1.0f; };
  SeriesFiles f(s);
  auto sm = make_fmri_manager(f);
  const std::string base = f.file("d");
  sm->WriteDisplacementFields(base, ScanType::fMRI);
  EXPECT_TRUE(exists(base + ".001.nii.gz"));
  EXPECT_TRUE(exists(base + ".999.nii.gz"));
  // Three digits is a minimum width, not a limit: the number is neither cut nor wrapped, and the
  // earlier names do not gain a fourth digit.
  EXPECT_TRUE(exists(base + ".1000.nii.gz"));
  EXPECT_TRUE(exists(base + ".1001.nii.gz"));
  // A name the file system refuses is a write error.
  EXPECT_THROW(sm->WriteDisplacementFields(f.file(std::string(300, 'n')), ScanType::fMRI), DRAVEL::DravelException);
}

} // namespace
