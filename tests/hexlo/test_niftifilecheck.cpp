// The check every image file passes before the NIfTI library reads its header.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

#include "../common/nifti_bytes.h"
#include "../common/test_util.h"
#include "hexlo/NiftiFileCheck.h"

using nifti_bytes::Header;

namespace {

// The full data size of a float32 header.
int64_t data_bytes(const Header& h) { return nifti_bytes::elements(h) * 4; }

// The check reports a refusal by throwing, so its message is what the tests compare. A file that
// passes gives the text "no exception", which the tests below also compare against.
std::string complaint(const std::string& file)
{
  return test_util::message_of([&] { NiftiIO::checkImageFile(file); });
}

// Stored without compression: a file's size depends on its length only.
std::string gzip_stored(const std::string& bytes)
{
  // The empty braces zero the allocator fields, which makes zlib use its own allocation functions.
  // Level 0 stores the bytes as they are, and adding 16 to the window bits of 15 asks for a gzip
  // wrapper instead of a zlib one.
  z_stream z{};
  if (deflateInit2(&z, 0, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // deflateBound gives the largest size the output can take, so a single deflate call with
  // Z_FINISH has room to reach the end of the stream. Any other result than Z_STREAM_END is
  // therefore an error.
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  // The buffer was sized for the worst case; cut to the bytes really written, or padding would
  // follow the gzip trailer.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Reads n kept bytes from offset without using them up, so it can be called repeatedly before
// takeKeptContent. A refusal comes back as the text "not kept", which lets one string comparison
// cover both the bytes and the outcome.
std::string kept_bytes(const std::string& file, int64_t offset, int64_t n)
{
  std::string b(static_cast<size_t>(n), '\0');
  return NiftiIO::copyKeptContent(file, offset, n, &b[0]) ? b : "not kept";
}

} // namespace

// Writes one file per accepted variant and compares what the check returns with the header the
// file was made from, so that sizes, data offset and version are known to come from the right
// fields of each format and byte order.
TEST(NiftiFileCheck, WellFormedFilesPassWithTheirSizes)
{
  const test_util::ScratchDir dir("dravel_niftichk_");
  struct Case { const char* name; Header h; bool gz; };
  Header n2;
  n2.version = 2;
  Header swapped;
  swapped.swapped = true;
  Header t5;  // a 5D file passes the layer's check; the program refuses it later
  t5.dims = {4, 4, 2, 3, 2};
  Header pixt0;  // a time step of 0 is common and harmless
  pixt0.dims = {4, 4, 2, 3};
  pixt0.pixdim = {2.0, 2.0, 2.0, 0.0};
  const Case cases[] = {{"n1.nii", Header(), false}, {"n2.nii", n2, false}, {"be.nii", swapped, false},
                        {"gz.nii.gz", Header(), true}, {"t5.nii", t5, false}, {"t0.nii", pixt0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Big-endian data are as many zero bytes: only the size matters here.
    std::string bytes = nifti_bytes::image_bytes(c.h, data_bytes(c.h));
    if (c.gz) bytes = nifti_bytes::gzip(bytes);
    nifti_bytes::write_file(dir.file(c.name), bytes);
    const NiftiIO::CheckedImageFile f = NiftiIO::checkImageFile(dir.file(c.name));
    EXPECT_EQ(f.niftiVersion, c.h.version);
    EXPECT_EQ(f.elements, nifti_bytes::elements(c.h));
    // The variants share 4 voxels along the first dimension and 2 along the third, so fixed
    // numbers do here. What t5 adds shows in the element count instead: 4 * 4 * 2 * 3 * 2 = 192.
    EXPECT_EQ(f.dim[1], 4);
    EXPECT_EQ(f.dim[3], 2);
    EXPECT_EQ(f.dataOffset, nifti_bytes::header_size(c.h));
    EXPECT_EQ(f.bytesPerElement, 4);
  }
}

// Builds the pair up in one directory, and the order matters: first the header alone, then an
// image one byte short, then the full image. Each step gets past the complaint of the step before.
TEST(NiftiFileCheck, HeaderAndImagePairFindsTheImageFile)
{
  const test_util::ScratchDir dir("dravel_niftichk_");
  Header h;
  h.separate = true;
  const std::string hdr = nifti_bytes::header_bytes(h);
  // A NIfTI-1 header proper is 348 bytes; what may follow it in a single file does not belong in a
  // .hdr file.
  nifti_bytes::write_file(dir.file("p.hdr"), hdr.substr(0, 348));
  EXPECT_NE(complaint(dir.file("p.hdr")).find("the image file beside the header cannot be found"), std::string::npos);
  nifti_bytes::write_file(dir.file("p.img"), std::string(static_cast<size_t>(data_bytes(h)) - 1, '\0'));
  EXPECT_NE(complaint(dir.file("p.hdr")).find("p.img: holds fewer bytes than its header claims"), std::string::npos);
  nifti_bytes::write_file(dir.file("p.img"), std::string(static_cast<size_t>(data_bytes(h)), '\0'));
  // Either name of the pair may be given, and both must lead to the .img file as the one that
  // holds the data.
  for (const char* name : {"p.hdr", "p.img"}) EXPECT_EQ(NiftiIO::checkImageFile(dir.file(name)).dataFile, dir.file("p.img"));
}

// Collects the cases first and runs them in one loop at the end. Each header departs from a valid
// one in one respect, so the expected text can only come from the rule under test.
TEST(NiftiFileCheck, MalformedHeadersAreRefusedWithTheirFault)
{
  const test_util::ScratchDir dir("dravel_niftichk_");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case { const char* what; Header h; int64_t data; const char* fault; };
  const auto full = [](const Header& h) { return data_bytes(h); };
  std::vector<Case> cases;
  // The header is taken by value, so h can be reused for the next case. A data size of -1 stands
  // for all the bytes the header claims; 0 or more is used as given, and full(h) is then not
  // evaluated.
  auto add = [&](const char* what, Header h, const char* fault, int64_t data = -1) {
    cases.push_back({what, h, data < 0 ? full(h) : data, fault});
  };
  // The same faults are tried in both formats, since their fields differ in offset and width.
  for (int version : {1, 2}) {
    Header b;
    b.version = version;
    Header h = b;
    h.ndim = -5;
    add("dim0 -5", h, "dim[0] = -5 is outside 1..7");
    h = b; h.ndim = 1000;
    add("dim0 1000", h, "dim[0] = 1000 is outside 1..7");
    h = b; h.ndim = 8;
    add("dim0 8", h, "dim[0] = 8 is outside 1..7");
    h = b; h.ndim = 0;
    add("dim0 0", h, "dim[0] = 0 is outside 1..7");
    // With a size of 0 or below, the product of the sizes is no usable byte count: a single -2
    // makes it negative. These two cases therefore ask for 0 data bytes explicitly.
    h = b; h.dims = {4, 0, 2};
    add("zero size", h, "size 0 of dimension 2 is below 1", 0);
    h = b; h.dims = {4, 4, -2};
    add("negative size", h, "size -2 of dimension 3 is below 1", 0);
    h = b; h.pixdim = {2.0, 0.0, 2.0};
    add("zero voxel", h, "of dimension 2 is not a positive number");
    h = b; h.pixdim = {-2.0, 2.0, 2.0};
    add("negative voxel", h, "of dimension 1 is not a positive number");
    h = b; h.pixdim = {2.0, 2.0, nan};
    add("NaN voxel", h, "of dimension 3 is not a positive number");
    // A time step of 0 passes in the test of well-formed files, but NaN does not: the fourth
    // dimension is treated more leniently than the spatial ones, not left unchecked.
    h = b; h.dims = {4, 4, 2, 3}; h.pixdim = {2.0, 2.0, 2.0, nan};
    add("NaN time step", h, "of dimension 4 is not a positive number");
    for (int dt : {0, 1, 32, 128, 1536, 1792, 2048, 2304, 99})
      { h = b; h.datatype = dt; add("type", h, "cannot be read", 64); }
    h = b;
    add("header only", h, "holds fewer bytes than its header claims", 0);
    // One byte less than the claim is the tightest case; the well-formed files hold exactly the
    // claimed size and pass.
    add("one byte short", h, "holds fewer bytes than its header claims", full(h) - 1);
    // All the data are there, but counted from byte 1000000 the file has nothing left, so the
    // offset has to enter the size comparison.
    h = b; h.vox_offset = 1.0e6;
    add("offset past the end", h, "holds fewer bytes than its header claims");
    // Byte 100 is inside the header in both formats, whose headers take 348 and 540 bytes.
    h = b; h.vox_offset = 100;
    add("offset in the header", h, "data offset 100 lies inside the header");
    // 1024 * 1024 * 256 is 2^28 elements, still below the limit of 2147483647, so it is the byte
    // count of 2^30 that must be compared with the file.
    h = b; h.dims = {1024, 1024, 256};
    add("1 GB claimed by a small file", h, "holds fewer bytes than its header claims", 0);
  }
  Header h;
  // NIfTI-2 keeps its sizes in 64 bits; the 16-bit sizes of NIfTI-1 could not hold 2^62 or 2^31.
  h.version = 2;
  h.dims = {int64_t(1) << 62, 4, 1};  // 2^64 elements: wraps to 0 in 64 bits
  add("overflowing count", h, "more than 2147483647 elements", 0);
  // About 3.5e13 elements: this product fits in 64 bits, so here it is the limit itself that
  // refuses the file, not an overflow.
  h.dims = {32767, 32767, 32767};
  add("32767 cubed", h, "more than 2147483647 elements", 0);
  h.dims = {1, 1, 1, int64_t(1) << 31};  // one volume more than an int counts
  add("2^31 volumes", h, "more than 2147483647 elements", 0);
  Header v1;
  v1.vox_offset = std::numeric_limits<double>::infinity();
  add("infinite offset", v1, "is invalid");

  int i = 0;
  for (const Case& c : cases) {
    // A file name of its own for each case, so that nothing found for one case can answer for
    // another.
    const std::string name = dir.file("c" + std::to_string(i++) + ".nii");
    nifti_bytes::write_file(name, nifti_bytes::image_bytes(c.h, c.data));
    const std::string m = complaint(name);
    EXPECT_NE(m.find(c.fault), std::string::npos) << "NIfTI-" << c.h.version << " " << c.what << ": " << m;
  }
}

TEST(NiftiFileCheck, FilesThatAreNoImageAreRefused)
{
  const test_util::ScratchDir dir("dravel_niftichk_");
  const std::string fifo = dir.file("fifo.nii");
  // Without the pipe its case would meet a missing file and fail with a misleading message, so the
  // test stops here instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The two text files differ in length on purpose: 200 bytes are fewer than the smallest header,
  // while 600 are enough for either format, so that one has to be refused by its content.
  const struct { std::string file; const char* fault; } cases[] = {
    {dir.file("missing.nii"), "cannot be opened"},
    {fifo, "is not a regular file"},  // opening it would block for ever
    {dir.path(), "is not a regular file"},
    {dir.write("short.nii", std::string(200, 'x')), "too short to hold an image header"},
    {dir.write("text.nii", std::string(600, 'x')), "not a NIfTI or ANALYZE header"},
  };
  for (const auto& c : cases) EXPECT_NE(complaint(c.file).find(c.fault), std::string::npos) << c.file << ": " << complaint(c.file);
}

// The size on disk says little about a compressed file: these zero voxels shrink to a small part
// of their length. The check has to inflate the stream to compare it with the header's claim, in
// both directions.
TEST(NiftiFileCheck, CompressedLengthIsTheInflatedLength)
{
  const test_util::ScratchDir dir("dravel_niftichk_");
  Header h;
  h.dims = {16, 16, 16};
  const std::string whole = nifti_bytes::gzip(nifti_bytes::image_bytes(h, data_bytes(h)));
  nifti_bytes::write_file(dir.file("ok.nii.gz"), whole);
  EXPECT_EQ(NiftiIO::checkImageFile(dir.file("ok.nii.gz")).elements, 4096);
  // A whole stream of the header alone, and one whose header claims 1 GB.
  nifti_bytes::write_file(dir.file("hdr.nii.gz"), nifti_bytes::gzip(nifti_bytes::header_bytes(h)));
  EXPECT_NE(complaint(dir.file("hdr.nii.gz")).find("holds fewer bytes than its header claims"), std::string::npos);
  Header big = h;
  big.dims = {1024, 1024, 256};
  // The stream inflates to 2^20 data bytes where the header claims 2^30, so it is intact as gzip
  // and refused for its length alone.
  nifti_bytes::write_file(dir.file("big.nii.gz"), nifti_bytes::gzip(nifti_bytes::image_bytes(big, 1 << 20)));
  EXPECT_NE(complaint(dir.file("big.nii.gz")).find("holds fewer bytes than its header claims"), std::string::npos);
}

// Damages one valid stream in different places. The header inside stays readable in many of these
// cases, so they pass unless the stream is followed to its end and its trailer compared.
TEST(NiftiFileCheck, GzipStreamIsVerifiedToItsEnd)
{
  const test_util::ScratchDir dir("dravel_niftichk_");
  Header h;
  h.dims = {8, 8, 4};
  std::vector<float> v(256);
  // Varied values keep the compressed data long enough for the middle of the file to lie within
  // them, which the cut and the flip at n / 2 rely on.
  for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<float>(std::sin(0.3 * static_cast<double>(i)) * 100.0);
  const std::string raw = nifti_bytes::image_bytes(h, v), whole = nifti_bytes::gzip(raw);
  const size_t n = whole.size();
  // Changes the lowest bit of one byte. At n - 1, the top byte of the little-endian length, this
  // alters the stored length by 2^24.
  auto flipped = [&](size_t at) { std::string b = whole; b[at] = static_cast<char>(b[at] ^ 0x01); return b; };
  // The trailer is the CRC-32 of the content (8 bytes from the end), then its length.
  const struct { const char* name; std::string bytes; bool ok; } cases[] = {
    {"whole", whole, true},
    {"last byte missing", whole.substr(0, n - 1), false},
    {"length missing", whole.substr(0, n - 4), false},
    {"trailer missing", whole.substr(0, n - 8), false},
    {"cut in the data", whole.substr(0, n / 2), false},
    {"check sum flipped", flipped(n - 8), false},
    {"length flipped", flipped(n - 1), false},
    {"data flipped", flipped(n / 2), false},
    {"second member", whole + nifti_bytes::gzip("tail"), true},
    {"second member cut", whole + nifti_bytes::gzip("tail").substr(0, 10), false},
    {"bytes after the stream", whole + std::string(16, '\0'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name each: the check remembers what it found per file.
    std::string base(c.name);
    for (char& ch : base) if (ch == ' ') ch = '_';
    const std::string f = dir.file(base + ".nii.gz");
    nifti_bytes::write_file(f, c.bytes);
    if (c.ok) {
      // Members are read as one continuous content, so "tail" merely follows the voxels; the
      // element count still comes from the header.
      EXPECT_EQ(NiftiIO::checkImageFile(f).elements, 256);
    } else {
      EXPECT_NE(complaint(f).find("damaged gzip stream"), std::string::npos) << complaint(f);
    }
  }
}

// Patches single fields into otherwise valid image bytes. The scaling fields are checked whatever
// the codes say, the quaternion and offsets only with a qform code above 0, and the srow values
// only with an sform code above 0.
TEST(NiftiFileCheck, ScalingAndOrientationFieldsAreFiniteWhereTheyAreUsed)
{
  const test_util::ScratchDir dir("dravel_niftichk_");
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // A field (by its offsets in a NIfTI-1 and a NIfTI-2 header) set to a value, with
  // the qform and sform codes; fault empty: the file passes.
  struct Case { const char* what; int version; int at1, at2; double v; int qcode, scode; const char* fault; };
  // Array entries follow from the start of their row: srow_y[2] is two values in, which is 8 bytes
  // in NIfTI-1 and 16 in NIfTI-2.
  const Case cases[] = {
    {"NaN slope", 1, 112, 176, nan, 0, 0, "header field scl_slope = nan is not a finite number"},
    {"NaN slope", 2, 112, 176, nan, 0, 0, "header field scl_slope = nan is not a finite number"},
    {"inf intercept", 1, 116, 184, inf, 0, 0, "header field scl_inter = inf"},
    {"-inf intercept", 2, 116, 184, -inf, 0, 0, "header field scl_inter = -inf"},
    {"NaN quatern_b with a qform", 1, 256, 352, nan, 1, 0, "header field quatern_b = nan"},
    {"inf quatern_d with a qform", 2, 264, 368, inf, 1, 0, "header field quatern_d = inf"},
    {"NaN qoffset_x with a qform", 1, 268, 376, nan, 2, 0, "header field qoffset_x = nan"},
    {"inf qoffset_z with a qform", 2, 276, 392, inf, 1, 0, "header field qoffset_z = inf"},
    {"NaN quaternion without a qform", 1, 256, 352, nan, 0, 1, ""},
    {"NaN srow_x[0] with an sform", 1, 280, 400, nan, 0, 1, "header field srow_x[0] = nan"},
    {"inf srow_y[2] with an sform", 2, 304, 448, inf, 0, 2, "header field srow_y[2] = inf"},
    {"NaN srow_z[3] with an sform", 1, 324, 488, nan, 1, 1, "header field srow_z[3] = nan"},
    {"NaN srow without an sform", 2, 300, 440, nan, 1, 0, ""},
    {"finite values", 1, 112, 176, 2.5, 1, 1, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " in NIfTI-" + std::to_string(c.version));
    Header h;
    h.version = c.version;
    std::string b = nifti_bytes::image_bytes(h, data_bytes(h));
    // NIfTI-1 stores these fields as 4-byte floats and its codes as 16-bit integers; NIfTI-2 uses
    // 8-byte doubles and 32-bit integers. The value must be converted before the copy, as memcpy
    // does not convert. NaN and infinity survive the narrowing to float.
    if (c.version == 1) {
      const float v = static_cast<float>(c.v);
      const int16_t q = static_cast<int16_t>(c.qcode), s = static_cast<int16_t>(c.scode);
      std::memcpy(&b[static_cast<size_t>(c.at1)], &v, 4);
      std::memcpy(&b[252], &q, 2);
      std::memcpy(&b[254], &s, 2);
    } else {
      const int32_t q = c.qcode, s = c.scode;
      std::memcpy(&b[static_cast<size_t>(c.at2)], &c.v, 8);
      std::memcpy(&b[344], &q, 4);
      std::memcpy(&b[348], &s, 4);
    }
    const std::string name = dir.file("f" + std::to_string(i++) + ".nii");
    nifti_bytes::write_file(name, b);
    const std::string m = complaint(name);
    if (c.fault[0] == '\0') EXPECT_EQ(m, "no exception");
    else EXPECT_NE(m.find(c.fault), std::string::npos) << m;
  }
  // An ANALYZE header holds text where NIfTI keeps its orientation: not checked there.
  Header a;
  a.separate = true;
  std::string b = nifti_bytes::image_bytes(a, data_bytes(a));
  // Bytes 344 to 347 hold the magic text of a NIfTI-1 header. With it cleared the header counts as
  // ANALYZE.
  std::memcpy(&b[344], "\0\0\0\0", 4);
  // Both codes are set so that, read as NIfTI, the NaN patterns below would be refused. Passing
  // thus shows that the fields were left alone.
  const int16_t code = 1;
  std::memcpy(&b[252], &code, 2);
  std::memcpy(&b[254], &code, 2);
  // Bytes 256 to 327 span the range from quatern_b to the last value of srow_z.
  std::memset(&b[256], 0xff, 72);  // NaN bit patterns throughout
  nifti_bytes::write_file(dir.file("analyze.hdr"), b.substr(0, 348));
  // The string holds a single-file image, with voxels starting at byte 352; the .img file gets the
  // voxels alone.
  nifti_bytes::write_file(dir.file("analyze.img"), b.substr(352));
  EXPECT_EQ(complaint(dir.file("analyze.hdr")), "no exception");
}

TEST(NiftiFileCheck, Nifti2SizesBeyondDim0MustBeOne)
{
  const test_util::ScratchDir dir("dravel_niftichk_");
  // 2^32 + 6 would read as 6 if cut to 32 bits. The message must show the full 4294967302, so the
  // value has to stay 64 bits wide all the way.
  const struct { int64_t extra; bool ok; } cases[] = {
    {1, true}, {0, false}, {2, false}, {(int64_t(1) << 32) + 6, false}, {-1, false}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    Header h;
    h.version = 2;
    h.dims = {4, 4, 2, 1, 1, c.extra};  // dim[6], above dim[0] = 3
    // Setting ndim to 3 leaves the entries of dims from the fourth on beyond the dimensions the
    // header claims.
    h.ndim = 3;
    const std::string name = dir.file("d" + std::to_string(i++) + ".nii");
    nifti_bytes::write_file(name, nifti_bytes::image_bytes(h, data_bytes(h)));
    const std::string m = complaint(name);
    if (c.ok) EXPECT_EQ(m, "no exception");
    else EXPECT_NE(m.find("dim[6] = " + std::to_string(c.extra) + " beyond dim[0] = 3 is not 1"), std::string::npos) << m;
  }
  // A NIfTI-1 file keeps what its writers commonly leave there.
  Header h;
  h.dims = {4, 4, 2, 0, 7};
  h.ndim = 3;
  nifti_bytes::write_file(dir.file("n1.nii"), nifti_bytes::image_bytes(h, data_bytes(h)));
  EXPECT_EQ(complaint(dir.file("n1.nii")), "no exception");
}

// The check inflates the whole stream anyway, and keeps the result so that the later read need not
// do it again. This test follows that content from the check, through copies, to its single
// hand-over.
TEST(NiftiFileCheck, ContentOfASettledCompressedFileIsKeptForItsRead)
{
  const test_util::ScratchDir dir("dravel_niftichk_");
  Header h;
  h.dims = {64, 32, 8};
  // Varied voxels, and a ramp that deflates to far less than it holds, so that the
  // kept buffer grows many times over its first size.
  std::vector<float> v(64 * 32 * 8);
  for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)) * 1000.0);
  std::vector<float> ramp(v.size());
  for (size_t i = 0; i < ramp.size(); i++) ramp[i] = static_cast<float>(i % 7);
  const std::string raw = nifti_bytes::image_bytes(h, v), flat = nifti_bytes::image_bytes(h, ramp);
  // Header and voxels together: the content that is kept, whatever follows it in the stream.
  const int64_t need = static_cast<int64_t>(raw.size());
  // Bytes after the voxels are tested by the check but never read, so not kept.
  const struct { const char* name; std::string gz; std::string content; } cases[] = {
    {"one_member", nifti_bytes::gzip(raw), raw},
    {"two_members", nifti_bytes::gzip(raw.substr(0, 5000)) + nifti_bytes::gzip(raw.substr(5000)), raw},
    {"trailing_bytes", nifti_bytes::gzip(raw + "tail"), raw},
    {"ramp", nifti_bytes::gzip(flat), flat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = dir.file(std::string(c.name) + ".nii.gz");
    nifti_bytes::write_file(f, c.gz);
    // Content is kept only for a file that was not modified just now, as the next test shows with
    // a fresh one, so the file time is set before the check.
    test_util::set_file_time(f);
    EXPECT_EQ(NiftiIO::checkImageFile(f).elements, 64 * 32 * 8);
    EXPECT_EQ(kept_bytes(f, 0, need), c.content);
    EXPECT_EQ(kept_bytes(f, need - 8, 8), c.content.substr(static_cast<size_t>(need) - 8));
    // Nine bytes from need - 8 reach one past the end. The request is refused as a whole, not
    // shortened, even where "tail" follows the voxels in the stream.
    EXPECT_EQ(kept_bytes(f, need - 8, 9), "not kept");
    EXPECT_EQ(kept_bytes(f, -1, 1), "not kept");
    // Asking for more than is kept fails without using the content up: the next call still gets
    // it.
    EXPECT_FALSE(NiftiIO::takeKeptContent(f, need + 1));
    const NiftiIO::KeptBytes taken = NiftiIO::takeKeptContent(f, need);
    ASSERT_TRUE(taken);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(taken.get()), static_cast<size_t>(need)), c.content);
    // Handed over once; a second check finds the length it remembers and keeps nothing.
    EXPECT_FALSE(NiftiIO::takeKeptContent(f, need));
    NiftiIO::checkImageFile(f);
    EXPECT_EQ(kept_bytes(f, 0, 1), "not kept");
  }
}

TEST(NiftiFileCheck, ContentIsNotKeptForAFileThatChangedOrFailed)
{
  const test_util::ScratchDir dir("dravel_niftichk_");
  Header h;
  h.dims = {16, 16, 4};
  std::vector<float> v(1024), w(1024);
  for (size_t i = 0; i < v.size(); i++) {
    v[i] = static_cast<float>(i);
    w[i] = static_cast<float>(i) + 0.5f;
  }
  // Storing instead of compressing makes the two files equally long although their voxels differ,
  // which the rewrite below needs.
  const std::string a = gzip_stored(nifti_bytes::image_bytes(h, v));
  const std::string b = gzip_stored(nifti_bytes::image_bytes(h, w));
  // 16 * 16 * 4 = 1024 voxels of 4 bytes follow the header.
  const int64_t need = nifti_bytes::header_size(h) + 4096;
  ASSERT_EQ(a.size(), b.size());  // the same size: only the content and its trailer tell them apart

  // The time is left at the moment of writing here, and that alone must prevent keeping.
  const std::string recent = dir.file("recent.nii.gz");
  nifti_bytes::write_file(recent, a);
  NiftiIO::checkImageFile(recent);
  EXPECT_EQ(kept_bytes(recent, 0, 1), "not kept");

  // Rewritten in place after the check with the same size and times.
  const std::string same = dir.file("same.nii.gz");
  const time_t when = std::time(nullptr) - 60;
  nifti_bytes::write_file(same, a);
  test_util::set_file_time(same, when);
  NiftiIO::checkImageFile(same);
  // The content has to be kept at this point, or the refusals after the rewrite would prove
  // nothing.
  ASSERT_NE(kept_bytes(same, 0, 1), "not kept");
  nifti_bytes::write_file(same, b);
  test_util::set_file_time(same, when);
  EXPECT_EQ(kept_bytes(same, 0, need), "not kept");
  EXPECT_FALSE(NiftiIO::takeKeptContent(same, need));

  // Cut short, or claiming more than it holds: refused, and nothing kept.
  const std::string cut = dir.file("cut.nii.gz"), short_data = dir.file("short.nii.gz");
  // The gzip trailer is 8 bytes long, so removing 6 leaves the compressed data complete and cuts
  // only the trailer.
  nifti_bytes::write_file(cut, a.substr(0, a.size() - 6));
  Header more = h;
  // One slice more than v holds: 1280 elements claimed against 1024 written, 1024 bytes short in
  // an intact stream.
  more.dims = {16, 16, 5};
  nifti_bytes::write_file(short_data, nifti_bytes::gzip(nifti_bytes::image_bytes(more, v)));
  for (const std::string& f : {cut, short_data}) {
    // With the time set as for a settled file, freshness cannot be the reason that nothing is
    // kept; the refusal must be.
    test_util::set_file_time(f);
    EXPECT_NE(complaint(f), "no exception") << f;
    EXPECT_EQ(kept_bytes(f, 0, 1), "not kept") << f;
  }
}
