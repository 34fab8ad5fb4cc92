#include "hexlo/NiftiFileCheck.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

namespace NiftiIO {

namespace {

[[noreturn]] void refuse(const std::string& name, const std::string& why)
{
  throw std::runtime_error(name + ": " + why);
}

bool ends_with(const std::string& s, const char* suf)
{
  const size_t n = std::strlen(suf);
  return s.size() >= n && s.compare(s.size() - n, n, suf) == 0;
}

bool is_regular(const std::string& name, int64_t& size)
{
  struct stat st;
  if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<int64_t>(st.st_size);
  return true;
}

// Opens name only once it is known to be a regular file: the readers below would
// block for ever on a FIFO and read without end from a device.
void require_regular(const std::string& name, int64_t& size)
{
  struct stat st;
  if (stat(name.c_str(), &st) != 0) refuse(name, "cannot be opened");
  if (!S_ISREG(st.st_mode)) refuse(name, "is not a regular file");
  size = static_cast<int64_t>(st.st_size);
}

bool is_gzip(const std::string& name)
{
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return false;
  unsigned char m[2] = {0, 0};
  const size_t got = std::fread(m, 1, 2, f);
  std::fclose(f);
  return got == 2 && m[0] == 0x1f && m[1] == 0x8b;
}

// Up to n bytes from the start of the file, decompressed when it is gzip.
size_t read_start(const std::string& name, unsigned char* buf, size_t n)
{
  gzFile g = gzopen(name.c_str(), "rb");
  if (!g) refuse(name, "cannot be opened");
  size_t got = 0;
  while (got < n) {
    const int r = gzread(g, buf + got, static_cast<unsigned>(n - got));
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  gzclose(g);
  return got;
}

// The largest uncompressed length a gzip file of csize bytes can have that agrees
// with its trailer (the length modulo 2^32), given that deflate expands at most
// 1032-fold; -1 when no length agrees.
int64_t gzip_length_bound(const std::string& name, int64_t csize)
{
  if (csize < 18) return -1;  // smaller than an empty gzip stream
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return -1;
  unsigned char t[4] = {0, 0, 0, 0};
  const bool ok = std::fseek(f, -4, SEEK_END) == 0 && std::fread(t, 1, 4, f) == 4;
  std::fclose(f);
  if (!ok) return -1;
  const int64_t isize = static_cast<int64_t>(t[0]) | static_cast<int64_t>(t[1]) << 8 |
                        static_cast<int64_t>(t[2]) << 16 | static_cast<int64_t>(t[3]) << 24;
  const int64_t most = csize * 1032;
  if (isize > most) return -1;
  const int64_t wrap = int64_t(1) << 32;
  return isize + (most - isize) / wrap * wrap;
}

template <class T>
T get(const unsigned char* p, bool swap)
{
  unsigned char b[sizeof(T)];
  std::memcpy(b, p, sizeof(T));
  if (swap)
    for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
  T v;
  std::memcpy(&v, b, sizeof(T));
  return v;
}

int64_t bytes_of_type(int datatype)
{
  switch (datatype) {
  case 2: case 256: return 1;      // uint8, int8
  case 4: case 512: return 2;      // int16, uint16
  case 8: case 768: case 16: return 4;  // int32, uint32, float32
  case 64: case 1024: case 1280: return 8;  // float64, int64, uint64
  default: return 0;               // complex, RGB, float128 and unknown codes
  }
}

// The file holding the voxels of a header file, or "" when there is none.
std::string image_file_of(const std::string& hdr)
{
  const std::string base = ends_with(hdr, ".hdr.gz") ? hdr.substr(0, hdr.size() - 7)
                           : ends_with(hdr, ".hdr")  ? hdr.substr(0, hdr.size() - 4)
                                                     : hdr;
  int64_t size = 0;
  for (const char* ext : {".img", ".img.gz", ".IMG", ".IMG.GZ"})
    if (is_regular(base + ext, size)) return base + ext;
  return "";
}

// The header of an .img file is its .hdr.
std::string header_file_of(const std::string& name)
{
  int64_t size = 0;
  for (const char* img : {".img", ".img.gz"}) {
    if (!ends_with(name, img)) continue;
    const std::string base = name.substr(0, name.size() - std::strlen(img));
    for (const char* ext : {".hdr", ".hdr.gz"})
      if (is_regular(base + ext, size)) return base + ext;
  }
  return name;
}

} // namespace

CheckedImageFile checkImageFile(const std::string& filename)
{
  const std::string name = header_file_of(filename);
  int64_t fsize = 0;
  require_regular(name, fsize);

  unsigned char h[540];
  std::memset(h, 0, sizeof(h));
  const size_t got = read_start(name, h, sizeof(h));
  if (got < 348) refuse(name, "too short to hold an image header");

  CheckedImageFile c;
  bool swap = false;
  const int32_t sz = get<int32_t>(h, false);
  const int32_t szs = get<int32_t>(h, true);
  if (sz == 348 || szs == 348) {
    swap = sz != 348;
    c.niftiVersion = 1;
  } else if (sz == 540 || szs == 540) {
    swap = sz != 540;
    c.niftiVersion = 2;
    if (got < 540) refuse(name, "too short to hold a NIfTI-2 header");
  } else {
    refuse(name, "not a NIfTI or ANALYZE header (header size " + std::to_string(sz) + ")");
  }

  bool onefile = false;
  int64_t hdrsize = 348;
  double voxoffset = 0.0;
  double pixdim[8];
  if (c.niftiVersion == 1) {
    onefile = std::memcmp(h + 344, "n+1", 4) == 0;
    for (int i = 0; i < 8; ++i) c.dim[i] = get<int16_t>(h + 40 + 2 * i, swap);
    c.datatype = get<int16_t>(h + 70, swap);
    for (int i = 0; i < 8; ++i) pixdim[i] = get<float>(h + 76 + 4 * i, swap);
    voxoffset = get<float>(h + 108, swap);
  } else {
    if (std::memcmp(h + 4, "n+2\0\r\n\032\n", 8) == 0) onefile = true;
    else if (std::memcmp(h + 4, "ni2\0\r\n\032\n", 8) != 0) refuse(name, "NIfTI-2 header with a damaged magic string");
    hdrsize = 540;
    c.datatype = get<int16_t>(h + 12, swap);
    for (int i = 0; i < 8; ++i) c.dim[i] = get<int64_t>(h + 16 + 8 * i, swap);
    for (int i = 0; i < 8; ++i) pixdim[i] = get<double>(h + 104 + 8 * i, swap);
    voxoffset = static_cast<double>(get<int64_t>(h + 168, swap));
  }

  c.ndim = static_cast<int>(c.dim[0] < 0 || c.dim[0] > 7 ? -1 : c.dim[0]);
  if (c.ndim < 1) refuse(name, "dim[0] = " + std::to_string(c.dim[0]) + " is outside 1..7");
  c.elements = 1;
  for (int i = 1; i <= c.ndim; ++i) {
    if (c.dim[i] < 1) refuse(name, "size " + std::to_string(c.dim[i]) + " of dimension " + std::to_string(i) + " is below 1");
    // Tested before multiplying, so the product never exceeds the bound.
    if (c.dim[i] > maxImageElements / c.elements)
      refuse(name, "more than " + std::to_string(maxImageElements) + " elements");
    c.elements *= c.dim[i];
  }
  for (int i = c.ndim + 1; i <= 7; ++i) c.dim[i] = 1;
  for (int i = 1; i <= c.ndim; ++i) {
    if (!std::isfinite(pixdim[i]) || (i <= 3 && !(pixdim[i] > 0.0)))
      refuse(name, "voxel size " + std::to_string(pixdim[i]) + " of dimension " + std::to_string(i) + " is not a positive number");
  }
  c.bytesPerElement = bytes_of_type(c.datatype);
  if (c.bytesPerElement == 0) refuse(name, "element type " + std::to_string(c.datatype) + " cannot be read");

  if (!std::isfinite(voxoffset) || voxoffset < 0.0 || voxoffset > 9.0e18)
    refuse(name, "data offset " + std::to_string(voxoffset) + " is invalid");
  c.dataOffset = static_cast<int64_t>(voxoffset);
  if (onefile) {
    if (c.dataOffset < hdrsize) refuse(name, "data offset " + std::to_string(c.dataOffset) + " lies inside the header");
    c.dataFile = name;
  } else {
    c.dataFile = image_file_of(name);
    if (c.dataFile.empty()) refuse(name, "the image file beside the header cannot be found");
  }

  int64_t dsize = 0;
  require_regular(c.dataFile, dsize);
  if (is_gzip(c.dataFile)) {
    dsize = gzip_length_bound(c.dataFile, dsize);
    if (dsize < 0) refuse(c.dataFile, "damaged gzip stream");
  }
  const int64_t need = c.dataOffset + c.elements * c.bytesPerElement;  // below 2^63: both terms are bounded
  if (need > dsize)
    refuse(c.dataFile, "holds fewer bytes than its header claims (" + std::to_string(need) + " needed)");
  return c;
}

} // namespace NiftiIO
