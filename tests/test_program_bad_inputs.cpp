// dravel_cpu given malformed, hostile or meaningless inputs: each run must end at
// start-up with exit status 1 and the input error naming the option (and file),
// leave no file under --out, and stay within 20 s and 500 MB. Every case runs in a
// forked child with those limits; a few accepted runs show that the crafted files
// are refused for their one fault alone.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/nifti_bytes.h"
#include "common/test_util.h"
#include "pelvar/pelvar.h"

using nifti_bytes::Header;

namespace {

// Under AddressSanitizer the program reserves terabytes of shadow address space, so
// the address-space cap is left to the normal build there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces the sanitizer through __has_feature, GCC through the macro tested first. The
// test is nested because a compiler without __has_feature could not parse the call in the same
// condition.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Set by the environment's SetUp and released by its TearDown. F dereferences it, so F can be
// called in a test body but not in the initialiser of a namespace-scope constant.
std::unique_ptr<test_util::ScratchDir> scratch;
std::string F(const std::string& name) { return scratch->file(name); }

// The image all other inputs fit: 4 x 4 x 2 voxels of 2 mm, three volumes.
Header image_header(int version = 1)
{
  Header h;
  h.version = version;
  h.dims = {4, 4, 2, 3};
  h.pixdim = {2.0, 2.0, 2.0, 1.0};
  return h;
}

// The data argument is the number of voxel bytes that follow the header, whatever the header
// claims. A negative value means the full amount at four bytes per element, 4 * 4 * 2 * 3 * 4 =
// 384 for the standard header; 0 leaves the header alone, and a smaller number gives a truncated
// file.
void write_crafted(const std::string& name, const Header& h, int64_t data = -1, bool gz = false)
{
  std::string b = nifti_bytes::image_bytes(h, data < 0 ? nifti_bytes::elements(h) * 4 : data);
  nifti_bytes::write_file(F(name), gz ? nifti_bytes::gzip(b) : b);
}

// A field-estimation result: spline coefficients on a 5 x 5 x 5 grid whose knots lie
// ksp mm apart on a grid of 2 mm voxels, and a movement file.
void write_estimate(const std::string& base, double ksp, float bad = 0.0f)
{
  // The voxel sizes of the header carry the knot spacing, while the diagonal of the sform carries
  // the 2 mm voxels of the field itself. The two have to be set separately for the file to
  // describe a spline field.
  Header h;
  h.dims = {5, 5, 5};
  h.pixdim = {ksp, ksp, ksp};
  h.sform_code = 2;
  h.srow = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0};
  std::vector<float> c(125, 0.0f);
  // Element 62 is the centre of the 5 x 5 x 5 grid: 2 + 2 * 5 + 2 * 25. With the default of 0 the
  // coefficients are all zero; passing a NaN spoils exactly one of them.
  c[62] = bad;
  nifti_bytes::write_file(F(base + "_fieldcoef.nii.gz"), nifti_bytes::gzip(nifti_bytes::image_bytes(h, c)));
  scratch->write(base + "_movpar.txt", "0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0 0 0 0\n");
}

// A field-estimation result whose coefficients (dims, knot spacing pix mm, the field
// grid of 2 mm voxels) describe a field of (dims - 3) * pix / 2 + 1 voxels per axis.
void write_estimate_on_grid(const std::string& base, const std::vector<int64_t>& dims, const std::vector<double>& pix)
{
  // For example, 4 x 4 x 4 coefficients with spacings 6, 6 and 2 mm give (4 - 3) * 6 / 2 + 1 = 4
  // voxels along x and y and (4 - 3) * 2 / 2 + 1 = 2 along z, which fits the base image. Spacings
  // of 4 mm on a 5 x 5 x 5 grid give 5 voxels per axis, which does not.
  Header h;
  h.dims = dims;
  h.pixdim = pix;
  h.sform_code = 2;
  h.srow = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0};
  const std::vector<float> c(static_cast<size_t>(nifti_bytes::elements(h)), 0.0f);
  nifti_bytes::write_file(F(base + "_fieldcoef.nii.gz"), nifti_bytes::gzip(nifti_bytes::image_bytes(h, c)));
  scratch->write(base + "_movpar.txt", "0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0 0 0 0\n");
}

// The crafted image with one header field (at byte offset `at`) set to v.
template <class T>
void write_with_field(const std::string& name, const Header& h, size_t at, T v)
{
  // The file is built complete and then patched, so the changed field is its one difference from a
  // good image. T must have the width of the field in that format: a float for a NIfTI-1 scaling
  // field, a double for a NIfTI-2 one. Otherwise the copy would leave half a field or run into the
  // next.
  std::string b = nifti_bytes::image_bytes(h, nifti_bytes::elements(h) * 4);
  std::memcpy(&b[at], &v, sizeof(T));
  nifti_bytes::write_file(F(name), b);
}

// Writes the shared input files once, before the first test, so that the tests can run the program
// on them by name. A test that needs a new malformed input either adds it here or writes it to the
// scratch directory itself.
class Fixtures : public ::testing::Environment
{
public:
  void SetUp() override
  {
    scratch.reset(new test_util::ScratchDir("dravel_badin_"));
    PELVAR::volume<float> ima(4, 4, 2, 3), msk(4, 4, 2, 1), field(4, 4, 2, 1);
    for (PELVAR::volume<float>* v : {&ima, &msk, &field}) {
      v->setdims(2.0f, 2.0f, 2.0f);
      *v = 1.0f;
    }
    PELVAR::write_volume(ima, F("ima.nii.gz"));
    PELVAR::write_volume(msk, F("msk.nii.gz"));
    PELVAR::write_volume(field, F("field_ok.nii.gz"));
    // A single voxel becomes NaN after the good field has been written, so the two files differ in
    // that voxel alone.
    field.value(1, 2, 1) = std::numeric_limits<float>::quiet_NaN();
    PELVAR::write_volume(field, F("field_nan.nii.gz"));
    const auto t = [](const std::string& n, const std::string& c) { scratch->write(n, c); };
    // The base text inputs agree with each other: two acquisition rows, an index that assigns the
    // three volumes to rows 1, 1 and 2, and one b-vector column and one b-value per volume. The
    // first volume has b = 0, which leaves two weighted ones, the smallest number the program
    // accepts if there are any.
    t("acqp.txt", "0 1 0 0.05\n0 -1 0 0.05\n");
    t("idx.txt", "1 1 2\n");
    t("bvecs.txt", "1 1 0\n0 0 1\n0 0 0\n");
    t("bvals.txt", "0 1000 1000\n");

    // Images: one fault each.
    Header h = image_header(2);
    // NIfTI allows 1 to 7 dimensions. Setting ndim overrides the count that goes into the header
    // while the sizes stay ordinary, so a reader that used this count to walk the size array would
    // leave its bounds.
    h.ndim = -5;
    write_crafted("n2_dim0_neg.nii", h);
    h.ndim = 1000;
    write_crafted("n2_dim0_big.nii", h);
    nifti_bytes::write_file(F("sar_dim0_fieldcoef.nii.gz"), nifti_bytes::gzip(nifti_bytes::image_bytes(h, 400)));
    t("sar_dim0_movpar.txt", "0 0 0 0 0 0\n");
    h = image_header(2);
    // The product of the sizes overflows: 2^62 * 4 is 2^64, which is 0 in 64 bits, and stays 0
    // after the remaining factors. A check made on the finished product would take this for an
    // empty image.
    h.dims = {int64_t(1) << 62, 4, 2, 3};
    write_crafted("n2_overflow.nii", h, 0);
    // About 3.5 * 10^13 elements, although each size alone fits the 16-bit fields of NIfTI-1.
    h.dims = {32767, 32767, 32767};
    write_crafted("n2_32767.nii", h, 0);
    // 2^31 is one more than the largest int, so a volume count narrowed to int would turn
    // negative.
    h.dims = {4, 4, 2, int64_t(1) << 31};
    write_crafted("n2_volumes_beyond_int.nii", h, 0);
    h = image_header();
    // 1024 * 1024 * 256 is 268435456 elements, below the element limit of 2147483647. The size
    // check therefore lets it through, and the comparison of the claimed 1 GiB with the bytes in
    // the file has to stop it before memory is taken.
    h.dims = {1024, 1024, 256};
    write_crafted("n1_claims_1gb.nii", h, 0);
    h = image_header();
    write_crafted("header_only.nii", h, 0);
    // One float short: 380 bytes of data where the header asks for 384.
    write_crafted("truncated.nii", h, nifti_bytes::elements(h) * 4 - 4);
    {
      // Voxels that do not compress away, so the cut falls well after the header.
      std::vector<float> v(static_cast<size_t>(nifti_bytes::elements(h)));
      for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<float>(std::sin(0.7 * i) * 1000.0);
      const std::string gz = nifti_bytes::gzip(nifti_bytes::image_bytes(h, v));
      nifti_bytes::write_file(F("cut.nii.gz"), gz.substr(0, gz.size() * 3 / 5));
    }
    h.vox_offset = 1.0e6;
    write_crafted("offset_past_end.nii", h);
    // The 4096 data bytes are more than enough for 96 elements even at 16 bytes each (1536), so
    // the element type is the only reason to refuse these files.
    for (const auto& dt : {std::make_pair("complex.nii", 32), std::make_pair("rgb.nii", 128), std::make_pair("float128.nii", 1536)}) {
      h = image_header();
      h.datatype = dt.second;
      write_crafted(dt.first, h, 4096);
    }
    h = image_header();
    h.dims = {4, 4, 2, 3, 2};
    h.pixdim = {2.0, 2.0, 2.0, 1.0, 1.0};
    write_crafted("five_d.nii", h);
    for (const auto& p : {std::make_pair("pix_zero.nii", 0.0), std::make_pair("pix_neg.nii", -2.0),
                          std::make_pair("pix_nan.nii", std::nan(""))}) {
      // The header is made anew for each value, and only the voxel size along y is spoilt. The
      // three values need separate runs because a NaN compares false with everything and could
      // slip past a test that catches zero and negatives.
      h = image_header();
      h.pixdim[1] = p.second;
      write_crafted(p.first, h);
    }
    write_crafted("n1_ok.nii", image_header());
    write_crafted("n2_ok.nii", image_header(2));
    write_crafted("n1_ok.nii.gz", image_header(), -1, true);
    write_estimate_on_grid("sar_ok", {4, 4, 4}, {6.0, 6.0, 2.0});  // a field of 4 x 4 x 2 voxels, as --imain
    write_estimate("sar_nan", 4.0, std::numeric_limits<float>::quiet_NaN());
    write_estimate("sar_grid", 1.0e5);  // 200001 knots per axis

    // Text inputs.
    t("idx_nan.txt", "1 nan 1\n");
    t("bvals_inf.txt", "0 inf 1000\n");
    t("acqp_hex.txt", "0x0 1 0 0.05\n");
    t("acqp_len.txt", "0 2 0 0.05\n");
    t("acqp_rt0.txt", "0 1 0 0\n");
    t("acqp_rtneg.txt", "0 1 0 -0.05\n");
    t("bvals_neg.txt", "0 -1000 1000\n");
    t("bvecs_zero.txt", "1 0 1\n0 0 0\n0 0 0\n");
    t("sess_frac.txt", "1 1.5 2\n");
    t("fm_id.txt", "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n");
    // A bottom row other than 0 0 0 1 makes the matrix something else than an affine transform,
    // though every number in it is finite.
    t("fm_bottom.txt", "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 1 1\n");
    t("fm_nan.txt", "1 0 0 nan\n0 1 0 0\n0 0 1 0\n0 0 0 1\n");
    t("init_ok.txt", "0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0 0 0 0\n");
    // The base series has three volumes with six movement parameters each. This file lacks a row
    // and the next one a column.
    t("init_short.txt", "0 0 0 0 0 0\n0 0 0 0 0 0\n");
    t("init_narrow.txt", "0 0 0 0 0\n0 0 0 0 0\n0 0 0 0 0\n");
    t("init_inf.txt", "0 0 0 0 0 0\n0 0 inf 0 0 0\n0 0 0 0 0 0\n");
    t("json_ok.json", "{\"SliceTiming\": [0.0, 0.0], \"MultibandAccelerationFactor\": 2}\n");
    t("json_true.json", "{\"SliceTiming\": [0.0, 0.5], \"MultibandAccelerationFactor\": true}\n");
    // 4294967298 is 2^32 + 2. Cut down to 32 bits it would become 2, the very factor of the
    // accepted sidecar, so the value has to be checked before it is narrowed.
    t("json_wraps.json", "{\"SliceTiming\": [0.0, 0.0], \"MultibandAccelerationFactor\": 4294967298}\n");
    // The numbers are the good b-values; the 2^20 blanks after them push the line over the limit,
    // so its length is the one thing to object to.
    t("longline.txt", "0 1000 1000" + std::string(1 << 20, ' ') + "\n");
    // Opening a FIFO for reading blocks until something opens it for writing, and here nothing
    // does. The program has to look at the file type before it opens the path, or the run hits the
    // time limit.
    for (const char* fifo : {"fifo.nii", "fifo.txt", "fifo.json"}) ASSERT_EQ(::mkfifo(F(fifo).c_str(), 0600), 0);
    t("huge.txt", "");
    std::filesystem::resize_file(F("huge.txt"), (std::uintmax_t(64) << 20) + 1);  // sparse: costs no disk

    // Classes refused at start-up since: header fields, streams, slice orders, vectors.
    {
      const float fnan = std::numeric_limits<float>::quiet_NaN(), finf = std::numeric_limits<float>::infinity();
      const double dnan = std::numeric_limits<double>::quiet_NaN(), dinf = std::numeric_limits<double>::infinity();
      // In a NIfTI-1 header scl_slope is a float at byte 112 and scl_inter a float at byte 116; in
      // NIfTI-2 scl_slope is a double at byte 176.
      write_with_field("n1_nan_slope.nii", image_header(), 112, fnan);
      write_with_field("n1_inf_inter.nii", image_header(), 116, -finf);
      write_with_field("n2_nan_slope.nii", image_header(2), 176, dnan);
      Header q = image_header();
      // The quaternion needs two fields changed, the code and the element, so the bytes are
      // patched here directly instead of through write_with_field.
      std::string qb = nifti_bytes::image_bytes(q, nifti_bytes::elements(q) * 4);
      const int16_t one = 1;
      std::memcpy(&qb[252], &one, 2);  // qform_code
      std::memcpy(&qb[260], &fnan, 4);  // quatern_c
      nifti_bytes::write_file(F("n1_nan_quatern.nii"), qb);
      Header sf = image_header(2);
      sf.sform_code = 1;
      // The twelve numbers are the three rows of the sform one after the other. The last is
      // therefore srow_z[3]; in the next header the sixth, index 5, is srow_y[1]. The expected
      // messages name the fields by these positions.
      sf.srow = {-2, 0, 0, 3, 0, 2, 0, -4, 0, 0, 2, dinf};
      write_crafted("n2_inf_srow.nii", sf);
      sf = image_header();
      sf.sform_code = 1;
      sf.srow = {-2, 0, 0, 3, 0, dnan, 0, -4, 0, 0, 2, 1};
      write_crafted("n1_nan_srow.nii", sf);
      Header xd = image_header(2);
      // The fourth size is 2^32 + 6 but dim[0] says three dimensions. A reader may overlook sizes
      // beyond dim[0], and narrowed to 32 bits this one would pass for 6; the program must insist
      // that it is 1.
      xd.dims = {4, 4, 2, (int64_t(1) << 32) + 6};
      xd.ndim = 3;
      write_crafted("n2_extra_dim.nii", xd);
      PELVAR::volume<float> v(4, 4, 2, 3);
      v.setdims(2.0f, 2.0f, 2.0f);
      for (int64_t i = 0; i < v.totalElements(); i++) v.nsfbegin()[i] = static_cast<float>(1 + i % 7);
      PELVAR::write_volume(v, F("ima_whole.nii.gz"));
      const std::string z = test_util::read_file(F("ima_whole.nii.gz"));
      // A gzip stream ends with a checksum and the uncompressed length, eight bytes in all.
      // Dropping the last byte leaves the compressed voxels complete and damages just this
      // trailer, so a reader that stops once it has its voxels would not notice. The whole file is
      // kept as the accepted counterpart.
      nifti_bytes::write_file(F("ima_no_last_byte.nii.gz"), z.substr(0, z.size() - 1));
      PELVAR::volume<float> one_vol(4, 4, 2, 1), f333(3, 3, 3, 1);
      for (PELVAR::volume<float>* w : {&one_vol, &f333}) {
        w->setdims(2.0f, 2.0f, 2.0f);
        *w = 1.0f;
      }
      PELVAR::write_volume(one_vol, F("ima_one_volume.nii.gz"));
      PELVAR::volume<float> two_vol(4, 4, 2, 2);
      two_vol.setdims(2.0f, 2.0f, 2.0f);
      two_vol = 1.0f;
      PELVAR::write_volume(two_vol, F("ima_two_volumes.nii.gz"));
      // Index, b-vectors and b-values cut down to two volumes, to go with the two-volume image.
      // Their counts agree, so the run gets as far as the check on the number of weighted volumes.
      t("idx_two.txt", "1 1\n");
      t("bvecs_two.txt", "1 1\n0 0\n0 0\n");
      t("bvals_two.txt", "0 1000\n");
      PELVAR::write_volume(f333, F("field_333.nii.gz"));
      write_estimate_on_grid("sar_555", {5, 5, 5}, {4.0, 4.0, 4.0});
      t("idx_one.txt", "1\n");
      t("bvecs_one.txt", "1\n0\n0\n");
      t("bvals_one.txt", "0\n");
      // Three values for three volumes, so the count is right, but just one of them is diffusion
      // weighted.
      t("bvals_one_dwi.txt", "0 0 1000\n");
      // The two slice groups are complete before the blank lines start. Blank lines at the end are
      // accepted, unlike the one between groups in the next file.
      t("slspec_trailing.txt", "0\n1\n" + std::string(100000, '\n'));
      t("slspec_inner_blank.txt", "0\n\n1\n");
      t("slspec_text.txt", "0 first\n1\n");
      // Three groups, one slice each, for an image with two slices.
      t("slspec_groups.txt", "0\n1\n2\n");
      t("bvecs_len2.txt", "1 2 0\n0 0 1\n0 0 0\n");
      // 2 % short of unit length, just outside the tolerance of 1 %.
      t("bvecs_short.txt", "1 0.98 0\n0 0 1\n0 0 0\n");
      // Rounding to three decimals gives a length of sqrt(3 * 0.577^2) = 0.9994, which is 0.06 %
      // short. This must stay inside the tolerance, since vectors written this way are ordinary
      // input.
      t("bvecs_3dec.txt", "1 0.577 0\n0 0.577 1\n0 0.577 0\n");
      t("idx_almost.txt", "1 1.0000001 2\n");
      // The determinant is 1, as for a rotation, but the first two columns are not at right
      // angles. A test of the determinant alone would accept it.
      t("fm_shear.txt", "1 0.5 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n");
      // A quarter turn about z with a shift of 1 and 2 mm, the accepted counterpart of the shear.
      t("fm_rot.txt", "0 -1 0 1\n1 0 0 2\n0 0 1 0\n0 0 0 1\n");
    }
  }
  void TearDown() override { scratch.reset(); }
};

// Initialised before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the object; it must not be deleted here.
const ::testing::Environment* const kFixtures = ::testing::AddGlobalTestEnvironment(new Fixtures);

// The defaults describe a run that did not end by itself: they stay in place if the fork fails or
// the child is killed at the time limit, and the tests look at finished before they trust status.
struct Run {
  bool finished = false;   // exited within the time limit
  int status = -1;         // exit status, or -signal
  double seconds = 0.0;
  std::string out, err;
  std::vector<std::string> left;  // files in the run's directory and under --out
};

std::vector<std::string> files_under(const std::string& dir)
{
  std::vector<std::string> names;
  std::error_code ec;
  // The overload with an error code yields an empty listing instead of an exception when the
  // directory cannot be opened.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (!e.is_directory()) names.push_back(e.path().string());
  return names;
}

// Runs dravel_cpu with the base inputs and extra in a fresh working directory whose
// "out/res" is the --out (unless extra gives another), capped at 500 MB of address
// space and 20 s. Base options named in omit are left out; merged sends standard
// error into the standard output file, so that the order of the two shows.
Run run_capped(const std::string& tag, const std::vector<std::string>& extra,
               const std::vector<std::string>& omit = {}, bool merged = false)
{
  // The tag must be new for each run, because create_directories keeps what an existing directory
  // holds, and old files would be counted as left behind. The captured output goes to a separate
  // directory for the same reason: it must not appear among the files of the run.
  const std::string work = F("run_" + tag), cap = F("cap_" + tag);
  std::filesystem::create_directories(work + "/out");
  std::filesystem::create_directories(cap);
  // The extra options are appended after these. A test that replaces an input simply gives the
  // option again, and the expectations rely on the later value being the one used.
  std::vector<std::string> words{DRAVEL_CPU_EXE, "diffusion", "--imain=" + F("ima.nii.gz"), "--mask=" + F("msk.nii.gz"),
                                 "--acqp=" + F("acqp.txt"), "--index=" + F("idx.txt"), "--bvecs=" + F("bvecs.txt"),
                                 "--bvals=" + F("bvals.txt"), "--out=" + work + "/out/res"};
  for (const std::string& o : omit)
    words.erase(std::remove_if(words.begin(), words.end(), [&o](const std::string& w) { return w.rfind(o + "=", 0) == 0; }),
                words.end());
  words.insert(words.end(), extra.begin(), extra.end());
  // The argument array points into the strings of words, so words must not change from here on. It
  // is built before the fork because memory allocation is not permitted in the child.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  const std::string out_name = cap + "/stdout", err_name = cap + "/stderr";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const rlimit as{500UL << 20, 500UL << 20}, cpu{20, 20};
    // The address-space limit makes an oversized allocation fail in the child instead of burdening
    // the machine. The processor limit counts time spent computing, so a child that sleeps or
    // blocks is left to the parent's clock below.
    if (!kAddressSanitizer) ::setrlimit(RLIMIT_AS, &as);
    ::setrlimit(RLIMIT_CPU, &cpu);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 127 marks a child that could not be set up or started. It differs from the status 1 of a
    // refused input, so a missing program cannot pass for a refusal.
    if (in < 0 || out < 0 || err < 0 || ::chdir(work.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0); ::dup2(out, 1); ::dup2(merged ? out : err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Run r;
  int st = 0;
  // The parent polls instead of waiting, so that it can enforce the time limit itself. If the fork
  // failed, pid is negative, the loop is skipped and the run counts as not finished.
  while (pid > 0) {
    const pid_t w = ::waitpid(pid, &st, WNOHANG);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (w == pid) {
      r.finished = true;
      // A signal is stored as a negative number: a segmentation fault gives -11 on Linux and
      // cannot be confused with an exit status.
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      break;
    }
    // The child is killed and then waited for, so that no zombie remains and its output files are
    // no longer written when they are read below. The flag finished stays false.
    if (r.seconds > 20.0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.out = test_util::read_file(out_name);
  r.err = test_util::read_file(err_name);
  r.left = files_under(work);
  return r;
}

struct Case {
  std::string what;
  std::vector<std::string> extra;
  std::string message;  // the input error's text; empty: the settings accept the run
  std::string printed;  // further text the run must print (the reader's reason), or empty
};

// A newline ends a line and does not start another, so "a\nb\n" gives two entries, while blank
// lines in between are kept. The checks on the last lines of the output depend on there being no
// empty entry at the end.
std::vector<std::string> lines(const std::string& text)
{
  std::vector<std::string> l;
  std::string::size_type s = 0;
  while (s < text.size()) {
    const std::string::size_type e = text.find('\n', s);
    l.push_back(text.substr(s, e == std::string::npos ? std::string::npos : e - s));
    if (e == std::string::npos) break;
    s = e + 1;
  }
  return l;
}

// Runs all cases first and judges them afterwards in the calling thread, in the order given, so
// messages stay in order although the programs ran side by side. A case with an empty message must
// be accepted; any other must end with exactly that message and leave nothing behind.
void check_cases(const std::vector<Case>& cases)
{
  // Static, so that the numbers go on from one call to the next and no two calls share a run
  // directory.
  static std::atomic<int> serial{0};  // a fresh directory for every run of the binary
  std::vector<Run> runs(cases.size());
  std::atomic<size_t> next{0};
  auto work = [&]() {
    // The shared counter hands each index to one thread, and each thread writes to its own element
    // of runs, so no lock is needed. The directory number is drawn separately and need not equal
    // the index of the case.
    for (size_t i; (i = next++) < cases.size();) runs[i] = run_capped(std::to_string(serial++), cases[i].extra);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; t++) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();

  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    const Run& r = runs[i];
    SCOPED_TRACE(c.what);
    // A fatal check: it leaves the function, so the cases after a run that timed out are not
    // judged.
    ASSERT_TRUE(r.finished) << "still running after 20 s";
    EXPECT_LT(r.seconds, 20.0);
    // The library's own complaints never reach the terminal.
    EXPECT_EQ(r.out.find("** ERROR"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("** ERROR"), std::string::npos) << r.err;
    if (!c.printed.empty()) {
      EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
    }
    // For an accepted case the exit status is not looked at, just that no input error was printed
    // and that files were written. These tests are about what is let through at start-up, not
    // about how well such a tiny series can be processed.
    if (c.message.empty()) {
      EXPECT_EQ(r.out.find("DravelInputError"), std::string::npos) << r.out;
      EXPECT_GE(r.left.size(), 2u) << "the two parameter files, written once accepted, then the run's own";
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::vector<std::string> l = lines(r.out);
    ASSERT_GE(l.size(), 2u) << r.out << r.err;
    // The message is compared in full, against the last line but one. Text that the reader prints
    // earlier belongs in the printed field and is searched for anywhere in the output.
    EXPECT_EQ(l[l.size() - 2], "DravelInputError:  " + c.message) << r.out;
    EXPECT_EQ(l.back(), "Terminating program");
    for (const std::string& f : r.left) ADD_FAILURE() << "left behind: " << f;
  }
}

std::string read_error(const std::string& option, const std::string& file)
{
  return "Error when attempting to read " + option + " file " + file;
}

// Bad slice-timing inputs share this outer message, so the cases tell them apart by the printed
// reason. The text contains the signature of the function that throws, and a change to that
// signature or its file name changes the expectation.
const std::string kSliceGroupError =
    "Failed to decode valid multi-band structure. Exception thrown with message: DRAVEL::DravelCommandLineOptions.cpp:::  "
    "DRAVEL::MultiBandGroups DRAVEL::DravelCommandLineOptions::read_slice_groups() const:  Exception thrown";

} // namespace

TEST(ProgramBadInputs, AcceptedControlsWriteTheirParameterFiles)
{
  check_cases({
    {"the base inputs", {}, "", ""},
    {"crafted NIfTI-1", {"--imain=" + F("n1_ok.nii")}, "", ""},
    {"crafted NIfTI-2", {"--imain=" + F("n2_ok.nii")}, "", ""},
    {"crafted and compressed", {"--imain=" + F("n1_ok.nii.gz")}, "", ""},
    {"field map", {"--field=" + F("field_ok.nii.gz"), "--field_mat=" + F("fm_id.txt")}, "", ""},
    {"field estimate", {"--sarnet=" + F("sar_ok")}, "", ""},
    {"sidecar", {"--json=" + F("json_ok.json")}, "", ""},
    {"initialisation", {"--init=" + F("init_ok.txt")}, "", ""},
  });
}

// Different options are used for the same bad header because each image option has to pass through
// the same checks. --sarnet takes a base name from which two file names are made, and its message
// therefore names both files.
TEST(ProgramBadInputs, ImageHeadersThatWouldCorruptMemoryOrExhaustIt)
{
  check_cases({
    {"dim[0] -5 as --imain", {"--imain=" + F("n2_dim0_neg.nii")}, read_error("--imain", F("n2_dim0_neg.nii")), "dim[0] = -5 is outside 1..7"},
    {"dim[0] 1000 as --mask", {"--mask=" + F("n2_dim0_big.nii")}, read_error("--mask", F("n2_dim0_big.nii")), "dim[0] = 1000"},
    {"dim[0] 1000 as --field", {"--field=" + F("n2_dim0_big.nii")}, read_error("--field", F("n2_dim0_big.nii")), "dim[0] = 1000"},
    {"dim[0] 1000 as --init_mbs", {"--init_mbs=" + F("n2_dim0_big.nii")}, read_error("--init_mbs", F("n2_dim0_big.nii")), "dim[0] = 1000"},
    {"dim[0] 1000 as --sarnet", {"--sarnet=" + F("sar_dim0")},
     "Error when attempting to read --sarnet files " + F("sar_dim0") + "_fieldcoef.nii.gz and " + F("sar_dim0") + "_movpar.txt", "dim[0] = 1000"},
    {"element count wrapping to 0", {"--imain=" + F("n2_overflow.nii")}, read_error("--imain", F("n2_overflow.nii")), "more than 2147483647 elements"},
    {"32767 cubed", {"--imain=" + F("n2_32767.nii")}, read_error("--imain", F("n2_32767.nii")), "more than 2147483647 elements"},
    {"volume count beyond int", {"--imain=" + F("n2_volumes_beyond_int.nii")}, read_error("--imain", F("n2_volumes_beyond_int.nii")), "more than"},
    {"1 GB claimed by 352 bytes", {"--imain=" + F("n1_claims_1gb.nii")}, read_error("--imain", F("n1_claims_1gb.nii")), "holds fewer bytes than its header claims"},
    {"FIFO as --imain", {"--imain=" + F("fifo.nii")}, read_error("--imain", F("fifo.nii")), ""},
  });
}

// Most of these fail while the image is being read, and the reason is looked for in the output.
// The image with five dimensions is well formed and can be read; it is refused afterwards with a
// message of its own, so no reader's reason is expected.
TEST(ProgramBadInputs, InvalidImages)
{
  check_cases({
    {"header only", {"--mask=" + F("header_only.nii")}, read_error("--mask", F("header_only.nii")), "holds fewer bytes"},
    {"truncated", {"--imain=" + F("truncated.nii")}, read_error("--imain", F("truncated.nii")), "holds fewer bytes"},
    {"gzip stream cut short", {"--imain=" + F("cut.nii.gz")}, read_error("--imain", F("cut.nii.gz")), "damaged gzip stream"},
    {"data offset past the end", {"--imain=" + F("offset_past_end.nii")}, read_error("--imain", F("offset_past_end.nii")), "holds fewer bytes"},
    {"complex voxels", {"--imain=" + F("complex.nii")}, read_error("--imain", F("complex.nii")), "element type 32 cannot be read"},
    {"RGB voxels", {"--imain=" + F("rgb.nii")}, read_error("--imain", F("rgb.nii")), "element type 128 cannot be read"},
    {"float128 voxels", {"--imain=" + F("float128.nii")}, read_error("--imain", F("float128.nii")), "element type 1536 cannot be read"},
    {"fifth dimension", {"--imain=" + F("five_d.nii")}, "--imain file " + F("five_d.nii") + " has more than four dimensions", ""},
    {"zero voxel size", {"--imain=" + F("pix_zero.nii")}, read_error("--imain", F("pix_zero.nii")), "is not a positive number"},
    {"negative voxel size", {"--imain=" + F("pix_neg.nii")}, read_error("--imain", F("pix_neg.nii")), "is not a positive number"},
    {"NaN voxel size", {"--imain=" + F("pix_nan.nii")}, read_error("--imain", F("pix_nan.nii")), "is not a positive number"},
    {"non-finite field map", {"--field=" + F("field_nan.nii.gz")}, read_error("--field", F("field_nan.nii.gz")), "holds values that are not finite"},
    {"non-finite field coefficients", {"--sarnet=" + F("sar_nan")},
     "Error when attempting to read --sarnet files " + F("sar_nan") + "_fieldcoef.nii.gz and " + F("sar_nan") + "_movpar.txt", "coefficients that are not finite"},
    {"absurd coefficient grid", {"--sarnet=" + F("sar_grid")},
     "Error when attempting to read --sarnet files " + F("sar_grid") + "_fieldcoef.nii.gz and " + F("sar_grid") + "_movpar.txt", "invalid knot spacing"},
  });
}

// Several values would be acceptable if written differently. 0x0 is zero to strtod, which would
// make the acquisition row a good one, so the refusal is about the notation. The file given to
// --init_s2v is the one accepted for --init, which shows that one row per volume is not enough
// there.
TEST(ProgramBadInputs, InvalidTextInputs)
{
  check_cases({
    {"nan in --index", {"--index=" + F("idx_nan.txt")}, read_error("--index", F("idx_nan.txt")), "\"nan\" is not a finite decimal number"},
    {"inf in --bvals", {"--bvals=" + F("bvals_inf.txt")}, read_error("--bvals", F("bvals_inf.txt")), "\"inf\" is not a finite decimal number"},
    {"hex float in --acqp", {"--acqp=" + F("acqp_hex.txt")}, read_error("--acqp", F("acqp_hex.txt")), "\"0x0\" is not a finite decimal number"},
    {"phase-encode vector of length 2", {"--acqp=" + F("acqp_len.txt")}, read_error("--acqp", F("acqp_len.txt")), "unity length"},
    {"readout time 0", {"--acqp=" + F("acqp_rt0.txt")}, read_error("--acqp", F("acqp_rt0.txt")), "readout times must be positive"},
    {"negative readout time", {"--acqp=" + F("acqp_rtneg.txt")}, read_error("--acqp", F("acqp_rtneg.txt")), "readout times must be positive"},
    {"negative b-value", {"--bvals=" + F("bvals_neg.txt")}, "Negative b-value in --bvals file " + F("bvals_neg.txt"), ""},
    {"zero b-vector of a weighted volume", {"--bvecs=" + F("bvecs_zero.txt")}, "Zero b-vector of a diffusion-weighted volume in --bvecs file " + F("bvecs_zero.txt"), ""},
    {"fractional session", {"--session=" + F("sess_frac.txt")}, "Values in --session file seems dodgy", ""},
    {"field matrix not affine", {"--field=" + F("field_ok.nii.gz"), "--field_mat=" + F("fm_bottom.txt")}, "Error when attempting to read --field_mat file" + F("fm_bottom.txt"), ""},
    {"field matrix with nan", {"--field=" + F("field_ok.nii.gz"), "--field_mat=" + F("fm_nan.txt")}, "Error when attempting to read --field_mat file" + F("fm_nan.txt"), "not a finite decimal"},
    {"field matrix without a field", {"--field_mat=" + F("fm_id.txt")}, "--field_mat makes no sense without --field or --sarnet", ""},
    {"--init with too few rows", {"--init=" + F("init_short.txt")}, read_error("--init", F("init_short.txt")), ""},
    {"--init with too few columns", {"--init=" + F("init_narrow.txt")}, read_error("--init", F("init_narrow.txt")), ""},
    {"--init with inf", {"--init=" + F("init_inf.txt")}, read_error("--init", F("init_inf.txt")), "not a finite decimal"},
    {"--init_s2v with one row per volume", {"--init=" + F("init_ok.txt"), "--init_s2v=" + F("init_ok.txt"), "--niter=0"}, read_error("--init_s2v", F("init_ok.txt")), ""},
    {"multiband factor true", {"--json=" + F("json_true.json")}, kSliceGroupError, "\"MultibandAccelerationFactor\" is not an integer"},
    {"multiband factor beyond int", {"--json=" + F("json_wraps.json")}, kSliceGroupError, "\"MultibandAccelerationFactor\" is not an integer"},
    {"missing sidecar", {"--json=" + F("nosuch.json")}, kSliceGroupError, "cannot open file " + F("nosuch.json")},
    {"FIFO as --acqp", {"--acqp=" + F("fifo.txt")}, read_error("--acqp", F("fifo.txt")), "is not a regular file"},
    {"FIFO as --json", {"--json=" + F("fifo.json")}, kSliceGroupError, "is not a regular file"},
    {"FIFO as --slspec", {"--slspec=" + F("fifo.txt")}, kSliceGroupError, ""},
    {"/dev/zero as --index", {"--index=/dev/zero"}, read_error("--index", "/dev/zero"), "is not a regular file"},
    {"file over 64 MiB", {"--bvecs=" + F("huge.txt")}, read_error("--bvecs", F("huge.txt")), "is larger than 64 MiB"},
    {"line over 1 MiB", {"--bvals=" + F("longline.txt")}, read_error("--bvals", F("longline.txt")), "is longer than 1 MiB"},
  });
}

// Refusals are mixed with accepted neighbours that lie just on the other side of the rule: the
// intact gzip stream, trailing blank lines, rounded b-vectors and a true rotation. Volumes in the
// b-vector messages count from 0, so volume 1 is the second column of the file.
TEST(ProgramBadInputs, ClassesOnceAcceptedAreRefusedAtStartUp)
{
  const std::string gzip_cut = F("ima_no_last_byte.nii.gz");
  check_cases({
    {"NaN scl_slope", {"--imain=" + F("n1_nan_slope.nii")}, read_error("--imain", F("n1_nan_slope.nii")), "header field scl_slope = nan is not a finite number"},
    {"-inf scl_inter", {"--mask=" + F("n1_inf_inter.nii")}, read_error("--mask", F("n1_inf_inter.nii")), "header field scl_inter = -inf"},
    {"NaN scl_slope in NIfTI-2", {"--imain=" + F("n2_nan_slope.nii")}, read_error("--imain", F("n2_nan_slope.nii")), "scl_slope = nan"},
    {"NaN quaternion", {"--imain=" + F("n1_nan_quatern.nii")}, read_error("--imain", F("n1_nan_quatern.nii")), "header field quatern_c = nan"},
    {"inf sform offset", {"--imain=" + F("n2_inf_srow.nii")}, read_error("--imain", F("n2_inf_srow.nii")), "header field srow_z[3] = inf"},
    {"NaN sform element as --field", {"--field=" + F("n1_nan_srow.nii")}, read_error("--field", F("n1_nan_srow.nii")), "header field srow_y[1] = nan"},
    {"NIfTI-2 size beyond dim[0]", {"--imain=" + F("n2_extra_dim.nii")}, read_error("--imain", F("n2_extra_dim.nii")), "dim[4] = 4294967302 beyond dim[0] = 3 is not 1"},
    {"gzip stream without its last byte", {"--imain=" + gzip_cut}, read_error("--imain", gzip_cut), "damaged gzip stream"},
    {"intact stream of the same image", {"--imain=" + F("ima_whole.nii.gz")}, "", ""},
    {"10^5 trailing blank lines in --slspec", {"--slspec=" + F("slspec_trailing.txt")}, "", ""},
    {"blank line between slice groups", {"--slspec=" + F("slspec_inner_blank.txt")}, kSliceGroupError,
     "Empty line 2 between slice groups in file " + F("slspec_inner_blank.txt")},
    {"text after the slice numbers", {"--slspec=" + F("slspec_text.txt")}, kSliceGroupError,
     "Text that is not a slice number on line 1 of file " + F("slspec_text.txt")},
    {"more slice groups than slices", {"--slspec=" + F("slspec_groups.txt")}, "Mismatch between no of slices in multi-band structure and in image file.", ""},
    {"b-vector of length 2 at b = 1000", {"--bvecs=" + F("bvecs_len2.txt")},
     "b-vector of volume 1 in --bvecs file " + F("bvecs_len2.txt") + " does not have unit length (within 1 %)", ""},
    {"b-vector 2 % short", {"--bvecs=" + F("bvecs_short.txt")},
     "b-vector of volume 1 in --bvecs file " + F("bvecs_short.txt") + " does not have unit length (within 1 %)", ""},
    {"b-vectors written with 3 decimals", {"--bvecs=" + F("bvecs_3dec.txt")}, "", ""},
    {"--index 1.0000001", {"--index=" + F("idx_almost.txt")}, "Mismatch between --index and --acqp", ""},
    {"--field_mat shear of determinant 1", {"--field=" + F("field_ok.nii.gz"), "--field_mat=" + F("fm_shear.txt")},
     "Error when attempting to read --field_mat file" + F("fm_shear.txt"), "is not a rotation"},
    {"--field_mat rotation and shift", {"--field=" + F("field_ok.nii.gz"), "--field_mat=" + F("fm_rot.txt")}, "", ""},
    {"--field on a 3x3x3 grid", {"--field=" + F("field_333.nii.gz")},
     "--field file " + F("field_333.nii.gz") + " holds a field of 3x3x3 voxels, but the --imain volumes have 4x4x2", ""},
    {"--sarnet field on a 5x5x5 grid", {"--sarnet=" + F("sar_555")},
     "--sarnet " + F("sar_555") + " holds a field of 5x5x5 voxels, but the --imain volumes have 4x4x2", ""},
    {"--out=/dev/null", {"--out=/dev/null"}, "--out /dev/null names an existing file that is not a regular file", ""},
    {"--out under /dev", {"--out=/dev/shm_dravel_res"}, "--out /dev/shm_dravel_res lies under /dev", ""},
    {"--out under /proc", {"--out=/proc/self/res"}, "--out /proc/self/res lies under /proc", ""},
    {"--out naming a directory", {"--out=" + scratch->path()}, "--out " + scratch->path() + " names an existing file that is not a regular file", ""},
    {"series of one volume", {"--imain=" + F("ima_one_volume.nii.gz"), "--index=" + F("idx_one.txt"), "--bvecs=" + F("bvecs_one.txt"),
                              "--bvals=" + F("bvals_one.txt")},
     "--imain holds a single volume, but each volume is predicted from the others: at least two are needed", ""},
    {"b0 and one weighted volume, b-vectors as 3 x 2", {"--imain=" + F("ima_two_volumes.nii.gz"), "--index=" + F("idx_two.txt"),
                                                       "--bvecs=" + F("bvecs_two.txt"), "--bvals=" + F("bvals_two.txt")},
     "--bvals gives a single diffusion-weighted volume, which cannot be predicted from the others: at least two are needed", ""},
    {"one diffusion-weighted volume", {"--bvals=" + F("bvals_one_dwi.txt")},
     "--bvals gives a single diffusion-weighted volume, which cannot be predicted from the others: at least two are needed", ""},
  });
}

// A value the option parser cannot take ends with its usage listing and the parser's
// complaint naming the option, before any file is read or written.
TEST(ProgramBadInputs, NumericOptionsTakeDecimalNumbersOnly)
{
  // Numbers the run directories. The prefix used below keeps them apart from the plain numbers
  // that check_cases gives to its own.
  static int serial = 0;
  // 0x1p4 and 0x5 are hexadecimal for 16 and 5, which strtod would accept, so a parser built on it
  // needs a check of its own. The second value hides the bad number in the middle of a list, where
  // testing just the first entry would miss it.
  for (const std::string v : {"--fwhm=0x1p4", "--fwhm=10,0x5,0", "--ol_nstd=inf", "--niter=0x5", "--ff=nan"}) {
    SCOPED_TRACE(v);
    // The global qualifier is needed: inside a test body plain Run finds the member function of
    // testing::Test, which hides the struct.
    const ::Run r = run_capped("decimal" + std::to_string(serial++), {v});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status, 1);
    const std::string option = v.substr(0, v.find('='));
    EXPECT_NE(r.err.find(option), std::string::npos) << r.err;
    for (const std::string& f : r.left) ADD_FAILURE() << "left behind: " << f;
  }
}

// The limit on --niter is inclusive, and the accepted case sits exactly on it. The refused values
// are far above it and must be turned down before anything is sized by them, since the address
// space is capped.
TEST(ProgramBadInputs, InvalidOptionValues)
{
  check_cases({
    {"--niter sizing 1.9 GB", {"--niter=500000000"}, "--niter must not exceed 1000", ""},
    {"--niter at the top of int", {"--niter=2147483647"}, "--niter must not exceed 1000", ""},
    {"--niter at the bound", {"--niter=1000", "--fwhm=0"}, "", ""},
    {"--dbgindx not a number", {"--dbgindx=abc"}, "--dbgindx must be a comma-separated list of volume numbers", ""},
    {"--dbgindx with an empty entry", {"--dbgindx=1,,2"}, "--dbgindx must be a comma-separated list of volume numbers", ""},
    {"--dbgindx negative", {"--dbgindx=-1"}, "--dbgindx must be a comma-separated list of volume numbers", ""},
    {"--ol_jacut 0", {"--ol_jacut=0"}, "--ol_jacut must be a positive number", ""},
    {"--rep_time 0", {"--rep_time=0"}, "--rep_time must be positive", ""},
    {"--rep_time negative", {"--rep_time=-2"}, "--rep_time must be positive", ""},
    // Without a name the parameter files would land in the working directory.
    {"empty --out", {"--out="}, "--out must be a non-empty string", ""},
  });
}

// Messages that give the numbers behind a refusal: the reason comes on a line of its
// own before the refusal's own words.
TEST(ProgramBadInputs, ReasonsGiveTheCountsAndSizes)
{
  // The base image has three volumes of 4 x 4 x 2 voxels of 2 mm.
  scratch->write("bvals_two.txt", "0 1000\n");
  scratch->write("bvals_four_col.txt", "0\n1000\n1000\n1000\n");
  scratch->write("bvals_two_rows.txt", "0 1000 1000\n0 1000 1000\n");
  // Replaces the file of the same name from the shared inputs with two other unit vectors. The
  // test that uses it for the two-volume series needs no more than two vectors of unit length, so
  // the order of the tests does not matter.
  scratch->write("bvecs_two.txt", "1 0\n0 1\n0 0\n");
  // Four rows of three numbers can be read as four vectors lying in rows, so the reason speaks of
  // vectors. The next file has no side of length three, and its reason gives the shape of the
  // matrix instead.
  scratch->write("bvecs_four_rows.txt", "1 1 0\n0 0 1\n0 0 0\n0 0 0\n");
  scratch->write("bvecs_two_by_two.txt", "1 1\n0 1\n");
  // One mask differs from the base image in the number of slices alone, the other in the voxel
  // size alone. Both get the same refusal, so the line with the sizes is what tells the user which
  // it was.
  PELVAR::volume<float> thick(4, 4, 3, 1), wide(4, 4, 2, 1);
  thick.setdims(2.0f, 2.0f, 2.0f);
  wide.setdims(2.5f, 2.0f, 2.0f);
  thick = 1.0f;
  wide = 1.0f;
  PELVAR::write_volume(thick, F("msk_three_slices.nii.gz"));
  PELVAR::write_volume(wide, F("msk_wide_voxels.nii.gz"));
  const std::string same_dims = "--imain and --mask images must have the same dimensions";
  const std::string base_grid = "--imain file " + F("ima.nii.gz") + " has 4 x 4 x 2 voxels of 2 x 2 x 2 mm; --mask file ";
  // The expected reasons end with a newline, which makes the check fail if anything follows them
  // on the same line.
  check_cases({
    {"two b-values for three volumes", {"--bvals=" + F("bvals_two.txt")}, read_error("--bvals", F("bvals_two.txt")),
     "--bvals file " + F("bvals_two.txt") + " holds 2 values; --imain has 3 volumes\n"},
    {"four b-values in a column", {"--bvals=" + F("bvals_four_col.txt")}, read_error("--bvals", F("bvals_four_col.txt")),
     "--bvals file " + F("bvals_four_col.txt") + " holds 4 values; --imain has 3 volumes\n"},
    {"b-values in two rows", {"--bvals=" + F("bvals_two_rows.txt")}, read_error("--bvals", F("bvals_two_rows.txt")),
     "--bvals file " + F("bvals_two_rows.txt") + " holds a 2 x 3 matrix, not one row; --imain has 3 volumes\n"},
    {"two b-vectors for three volumes", {"--bvecs=" + F("bvecs_two.txt")}, read_error("--bvecs", F("bvecs_two.txt")),
     "--bvecs file " + F("bvecs_two.txt") + " holds 2 vectors; --imain has 3 volumes\n"},
    {"b-vectors as four rows of three", {"--bvecs=" + F("bvecs_four_rows.txt")}, read_error("--bvecs", F("bvecs_four_rows.txt")),
     "--bvecs file " + F("bvecs_four_rows.txt") + " holds 4 vectors; --imain has 3 volumes\n"},
    {"b-vectors of two components", {"--bvecs=" + F("bvecs_two_by_two.txt")}, read_error("--bvecs", F("bvecs_two_by_two.txt")),
     "--bvecs file " + F("bvecs_two_by_two.txt") + " holds a 2 x 2 matrix, not three rows; --imain has 3 volumes\n"},
    {"the b-values read for the shape references", {"--bvals=" + F("bvals_two.txt"), "--shape_ref_scan_nos=0"},
     read_error("--bvals", F("bvals_two.txt")), "--bvals file " + F("bvals_two.txt") + " holds 2 values; --imain has 3 volumes\n"},
    {"a mask of another slice count", {"--mask=" + F("msk_three_slices.nii.gz")}, same_dims,
     base_grid + F("msk_three_slices.nii.gz") + " has 4 x 4 x 3 voxels of 2 x 2 x 2 mm\n"},
    {"a mask of another voxel size", {"--mask=" + F("msk_wide_voxels.nii.gz")}, same_dims,
     base_grid + F("msk_wide_voxels.nii.gz") + " has 4 x 4 x 2 voxels of 2.5 x 2 x 2 mm\n"},
  });
}

// Without a compulsory option the program prints its usage text and then, last on
// the screen, one line per missing option in the order of the usage text.
TEST(ProgramBadInputs, MissingCompulsoryOptionsComeAfterTheUsage)
{
  struct Missing {
    std::vector<std::string> omit;
    std::vector<std::string> last_lines;
  };
  // The omitted options are listed in another order than the expected lines, so the output has to
  // follow the usage text. The working directory is searched for stray files as well, which
  // matters when --out itself is missing.
  const std::vector<Missing> cases{
    {{"--mask"}, {"Compulsory option not given: --mask"}},
    {{"--bvals", "--imain"}, {"Compulsory option not given: --imain", "Compulsory option not given: --bvals"}},
    {{"--out", "--acqp", "--index"},
     {"Compulsory option not given: --acqp", "Compulsory option not given: --index", "Compulsory option not given: --out"}},
  };
  for (size_t c = 0; c < cases.size(); c++) {
    const Missing& m = cases[c];
    SCOPED_TRACE(m.omit.front());
    // Standard error is merged into the output file here. With two separate files it could not be
    // shown that the complaints come after the usage text.
    const auto r = run_capped("missing_" + std::to_string(c), {}, m.omit, true);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status, 1) << r.out;
    const std::vector<std::string> l = lines(r.out);
    const size_t n = m.last_lines.size();
    ASSERT_GT(l.size(), n + 2) << r.out;
    // Compares exactly the last n lines, so anything printed after the complaints, or one
    // complaint too few, makes the test fail.
    EXPECT_EQ(std::vector<std::string>(l.end() - static_cast<std::ptrdiff_t>(n), l.end()), m.last_lines) << r.out;
    // The part before the first complaint must already hold the heading of the usage text and a
    // compulsory option's entry, which fixes the order of the two.
    const std::string before = r.out.substr(0, r.out.find("Compulsory option not given"));
    EXPECT_NE(before.find("Options ([required] marks a compulsory one):"), std::string::npos) << r.out;
    EXPECT_NE(before.find("  --bvals=<value>  [required]"), std::string::npos) << r.out;
    for (const std::string& f : r.left) ADD_FAILURE() << "left behind: " << f;
  }
}
