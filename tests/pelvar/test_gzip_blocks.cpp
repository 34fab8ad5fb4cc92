// The block-parallel gzip writer: one member whose content is the parts in order, for
// any thread count and block size, with a CRC and length that the inflater accepts,
// and the .nii.gz writer built on it giving the bytes of the uncompressed file.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

#include "pelvar/gzip_blocks.h"
#include "pelvar/pelvar.h"
#include "../common/test_util.h"
#include "imageio_test_util.h"

namespace {

std::vector<unsigned char> file_bytes(const std::string& name)
{
  std::ifstream f(name.c_str(), std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Inflates the first gzip member of z (checking its CRC and length); *rest receives
// the number of bytes after that member.
bool gunzip_one_member(const std::vector<unsigned char>& z, std::vector<unsigned char>& out, size_t* rest)
{
  z_stream s{};
  if (inflateInit2(&s, 16 + 15) != Z_OK) return false;
  s.next_in = const_cast<Bytef*>(z.data());
  s.avail_in = static_cast<uInt>(z.size());
  out.clear();
  unsigned char buf[1 << 14];
  int rc;
  do {
    s.next_out = buf;
    s.avail_out = sizeof(buf);
    rc = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof(buf) - s.avail_out));
  } while (rc == Z_OK);
  *rest = s.avail_in;
  inflateEnd(&s);
  return rc == Z_STREAM_END;
}

// Bytes that do not repeat in short runs, so the blocks' compressed forms differ.
std::vector<unsigned char> pattern(size_t n, unsigned int seed)
{
  std::vector<unsigned char> v(n);
  uint32_t x = seed * 2654435761u + 1u;
  for (size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    v[i] = static_cast<unsigned char>((x >> 24) % 7 + (i % 13));
  }
  return v;
}

} // namespace

TEST(GzipBlocks, OneMemberHoldingThePartsInOrder)
{
  struct Case { std::vector<size_t> parts; size_t block; unsigned int nthr; };
  const std::vector<Case> cases = {
    {{0}, 64, 1},              // nothing at all is still a finished stream
    {{1}, 64, 4},
    {{352, 0, 5000}, 64, 3},   // an empty part in between
    {{63, 64, 65}, 64, 8},     // parts just under, at and over a block
    {{100000}, 1000, 8},       // more blocks than a group of the threads
    {{100000}, 1000, 1},
    {{5, 70000}, size_t(1) << 20, 2},
  };
  test_util::ScratchDir dir("dravel_gzip_blocks_");
  for (size_t c = 0; c < cases.size(); c++) {
    std::vector<std::vector<unsigned char>> data;
    std::vector<PELVAR::ByteSpan> spans;
    std::vector<unsigned char> expected;
    for (size_t p = 0; p < cases[c].parts.size(); p++) {
      data.push_back(pattern(cases[c].parts[p], static_cast<unsigned int>(10 * c + p)));
      expected.insert(expected.end(), data.back().begin(), data.back().end());
    }
    for (const auto& d : data) spans.emplace_back(d.data(), d.size());
    const std::string name = dir.file("c" + std::to_string(c) + ".gz");
    PELVAR::write_gzip_blocks(name, spans, 1, cases[c].nthr, cases[c].block);
    const std::vector<unsigned char> z = file_bytes(name);
    std::vector<unsigned char> out;
    size_t rest = 1;
    ASSERT_TRUE(gunzip_one_member(z, out, &rest)) << "case " << c;
    EXPECT_EQ(rest, 0u) << "case " << c << ": bytes after the member";
    EXPECT_EQ(out, expected) << "case " << c;
  }
}

TEST(GzipBlocks, SameContentForAnyThreadCountAndZlibReadsIt)
{
  const std::vector<unsigned char> d = pattern(300000, 7);
  test_util::ScratchDir dir("dravel_gzip_blocks_");
  for (unsigned int n : {1u, 3u, 8u}) {
    const std::string name = dir.file("t" + std::to_string(n) + ".gz");
    PELVAR::write_gzip_blocks(name, {PELVAR::ByteSpan(d.data(), d.size())}, 1, n, 4096);
    gzFile f = gzopen(name.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> out(d.size() + 10);
    const int got = gzread(f, out.data(), static_cast<unsigned>(out.size()));
    int err = Z_OK;
    gzerror(f, &err);
    gzclose(f);
    EXPECT_EQ(err, Z_OK) << n << " threads";
    ASSERT_EQ(got, static_cast<int>(d.size())) << n << " threads";
    out.resize(d.size());
    EXPECT_EQ(out, d) << n << " threads";
  }
}

TEST(GzipBlocks, UnopenableFileIsAnErrorNamingIt)
{
  const unsigned char b[1] = {1};
  try {
    PELVAR::write_gzip_blocks("/nonexistent_dir_dravel/x.gz", {PELVAR::ByteSpan(b, 1)}, 1, 2);
    FAIL() << "no error";
  }
  catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent_dir_dravel/x.gz"), std::string::npos) << e.what();
  }
}

TEST(GzipBlocks, CompressedImageHoldsTheBytesOfTheUncompressedOneOnAnyThreadCount)
{
  // Over a megabyte of voxels, so the image is cut into several blocks, and a header
  // extension, so the voxels start past the plain header.
  PELVAR::volume<float> v = test_util::coded_volume<PELVAR::volume<float>>(70, 60, 35, 2, 0.25f);
  v.setdims(2.0f, 2.0f, 2.5f);
  NiftiIO::NiftiExtension e;
  e.ecode = 6;
  e.edata = std::vector<char>{'a', 'b', 'c'};
  v.set_extensions({e});
  test_util::ScratchDir dir("dravel_gzip_image_");
  PELVAR::set_write_threads(1);
  PELVAR::write_volume(v, dir.file("plain.nii"));
  const std::vector<unsigned char> plain = file_bytes(dir.file("plain.nii"));
  for (unsigned int n : {1u, 3u, 8u}) {
    PELVAR::set_write_threads(n);
    const std::string name = dir.file("z" + std::to_string(n) + ".nii.gz");
    PELVAR::write_volume(v, name);
    std::vector<unsigned char> out;
    size_t rest = 1;
    ASSERT_TRUE(gunzip_one_member(file_bytes(name), out, &rest)) << n << " threads";
    EXPECT_EQ(rest, 0u);
    EXPECT_TRUE(out == plain) << n << " threads: the decompressed file differs from the .nii";
    PELVAR::volume<float> back;
    PELVAR::read_volume4D(back, name);
    ASSERT_EQ(back.totalElements(), v.totalElements());
    EXPECT_TRUE(std::equal(v.fbegin(), v.fbegin() + v.totalElements(), back.fbegin())) << n << " threads";
  }
  // An independent reader takes the many-block member too.
  const nlohmann::json d = imageio_test_util::describe(dir.file("z8.nii.gz"));
  EXPECT_EQ(d["shape"].get<std::vector<int64_t>>(), (std::vector<int64_t>{70, 60, 35, 2}));
  const std::vector<double> data = d["data"].get<std::vector<double>>();
  ASSERT_EQ(data.size(), static_cast<size_t>(v.totalElements()));
  EXPECT_EQ(data.back(), static_cast<double>(v(69, 59, 34, 1)));
  PELVAR::set_write_threads(1);
}
