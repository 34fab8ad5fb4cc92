// NIfTI-1 and NIfTI-2 files built byte by byte, so that a test can set any header
// field to a value no writer would produce (dim[0] = 1000, a NaN voxel size, a data
// offset past the end of the file).
#ifndef DRAVEL_TESTS_COMMON_NIFTI_BYTES_H
#define DRAVEL_TESTS_COMMON_NIFTI_BYTES_H

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace nifti_bytes {

constexpr int64_t kAuto = INT64_MIN;

struct Header {
  int version = 1;                          // 1 or 2
  std::vector<int64_t> dims{4, 4, 2};       // dim[1], dim[2], ...
  int64_t ndim = kAuto;                     // dim[0]; kAuto: the number of dims
  int datatype = 16;                        // float32
  std::vector<double> pixdim{2.0, 2.0, 2.0};  // pixdim[1], ...; the others 1
  double vox_offset = -1.0;                 // -1: right after the header and extension flag
  int sform_code = 0;
  std::array<double, 12> srow{};            // the sform's first three rows
  bool separate = false;                    // "ni1"/"ni2": voxels in a separate .img file
  bool swapped = false;                     // NIfTI-1 in the other byte order
};

namespace detail {

template <class T>
void put(std::string& b, size_t at, T v, bool swap = false)
{
  unsigned char c[sizeof(T)];
  std::memcpy(c, &v, sizeof(T));
  if (swap)
    for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(c[i], c[sizeof(T) - 1 - i]);
  std::memcpy(&b[at], c, sizeof(T));
}

} // namespace detail

inline int64_t header_size(const Header& h) { return h.version == 1 ? 352 : 544; }

// The header followed by the four-byte extension flag.
inline std::string header_bytes(const Header& h)
{
  using detail::put;
  const int64_t nd = h.ndim != kAuto ? h.ndim : static_cast<int64_t>(h.dims.size());
  int64_t dim[8] = {nd, 1, 1, 1, 1, 1, 1, 1};
  double pix[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  for (size_t i = 0; i < h.dims.size() && i < 7; ++i) dim[i + 1] = h.dims[i];
  for (size_t i = 0; i < h.pixdim.size() && i < 7; ++i) pix[i + 1] = h.pixdim[i];
  const double off = h.vox_offset >= 0.0 ? h.vox_offset : (h.separate ? 0.0 : static_cast<double>(header_size(h)));
  int bitpix = 32;
  switch (h.datatype) {
  case 2: case 256: bitpix = 8; break;
  case 4: case 512: bitpix = 16; break;
  case 64: case 1024: case 1280: case 32: bitpix = 64; break;
  case 1536: case 1792: bitpix = 128; break;
  case 128: bitpix = 24; break;
  }
  std::string b;
  if (h.version == 1) {
    const bool s = h.swapped;
    b.assign(352, '\0');
    put<int32_t>(b, 0, 348, s);
    for (int i = 0; i < 8; ++i) put<int16_t>(b, 40 + 2 * i, static_cast<int16_t>(dim[i]), s);
    put<int16_t>(b, 70, static_cast<int16_t>(h.datatype), s);
    put<int16_t>(b, 72, static_cast<int16_t>(bitpix), s);
    for (int i = 0; i < 8; ++i) put<float>(b, 76 + 4 * i, static_cast<float>(pix[i]), s);
    put<float>(b, 108, static_cast<float>(off), s);
    put<float>(b, 112, 1.0f, s);  // scl_slope
    put<int16_t>(b, 254, static_cast<int16_t>(h.sform_code), s);
    for (int i = 0; i < 12; ++i) put<float>(b, 280 + 4 * i, static_cast<float>(h.srow[static_cast<size_t>(i)]), s);
    std::memcpy(&b[344], h.separate ? "ni1" : "n+1", 4);
  } else {
    b.assign(544, '\0');
    put<int32_t>(b, 0, 540);
    std::memcpy(&b[4], h.separate ? "ni2\0\r\n\032\n" : "n+2\0\r\n\032\n", 8);
    put<int16_t>(b, 12, static_cast<int16_t>(h.datatype));
    put<int16_t>(b, 14, static_cast<int16_t>(bitpix));
    for (int i = 0; i < 8; ++i) put<int64_t>(b, 16 + 8 * i, dim[i]);
    for (int i = 0; i < 8; ++i) put<double>(b, 104 + 8 * i, pix[i]);
    put<int64_t>(b, 168, static_cast<int64_t>(off));
    put<double>(b, 176, 1.0);  // scl_slope
    put<int32_t>(b, 348, h.sform_code);
    for (int i = 0; i < 12; ++i) put<double>(b, 400 + 8 * i, h.srow[static_cast<size_t>(i)]);
  }
  return b;
}

// The elements a header claims (its dimensions beyond dim[0] count as 1).
inline int64_t elements(const Header& h)
{
  int64_t n = 1;
  const int64_t nd = h.ndim != kAuto ? h.ndim : static_cast<int64_t>(h.dims.size());
  for (int64_t i = 0; i < nd && i < static_cast<int64_t>(h.dims.size()); ++i) n *= h.dims[static_cast<size_t>(i)];
  return n;
}

// Header and float32 voxels (native byte order, which the tests' header declares).
inline std::string image_bytes(const Header& h, const std::vector<float>& voxels)
{
  std::string b = header_bytes(h);
  b.append(reinterpret_cast<const char*>(voxels.data()), voxels.size() * sizeof(float));
  return b;
}

// Header and nbytes zero bytes of voxel data.
inline std::string image_bytes(const Header& h, int64_t nbytes)
{
  return header_bytes(h) + std::string(static_cast<size_t>(nbytes), '\0');
}

// A gzip stream of bytes (compression level 6).
inline std::string gzip(const std::string& bytes)
{
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

inline void write_file(const std::string& name, const std::string& bytes)
{
  std::ofstream f(name, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + name);
}

} // namespace nifti_bytes

#endif
