#include "hexlo/NiftiFileCheck.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <vector>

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
  bool damaged = false;
  while (got < n) {
    const int r = gzread(g, buf + got, static_cast<unsigned>(n - got));
    damaged = r < 0;  // a small file is inflated to its end, check sum included, here
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  gzclose(g);
  if (damaged) refuse(name, "damaged gzip stream (cut short, or failing its check sum)");
  return got;
}

// A growing buffer of inflated bytes. Its first size is bounded by what the compressed
// file can plausibly hold, not by what a header claims; beyond that it doubles (realloc
// moves large blocks by remapping, without copying).
class Growing
{
public:
  explicit Growing(int64_t limit, int64_t first) : _limit(limit), _cap(std::min(limit, first)) {}
  // Room after used bytes, at least one byte unless the limit is reached; null when
  // no memory is left.
  unsigned char* room(int64_t used, int64_t& n)
  {
    if (used >= _limit) return n = 0, nullptr;
    if (used >= _cap || !_p) {
      const int64_t cap = used >= _cap ? std::min(_limit, std::max<int64_t>(2 * _cap, 1 << 16)) : _cap;
      unsigned char* q = static_cast<unsigned char*>(std::realloc(_p.get(), static_cast<size_t>(cap)));
      if (!q) return n = 0, nullptr;
      _p.release();
      _p.reset(q);
      _cap = cap;
    }
    n = _cap - used;
    return _p.get() + used;
  }
  KeptBytes take() { return std::move(_p); }
private:
  int64_t _limit, _cap;
  KeptBytes _p;
};

// The uncompressed length of a gzip file, every member inflated to its end so that
// its check sum and length are tested; -1 when the stream is damaged or cut short.
// (zlib's gzread takes a file cut inside its eight-byte trailer for a whole one.)
// Bytes after a member that do not start another are ignored, as the reader does.
// With keep > 0 the first keep bytes of the content (fewer when it is shorter) are
// inflated into kept instead of a scratch buffer.
int64_t gzip_content_length_uncached(const std::string& name, int64_t keep = 0, KeptBytes* kept = nullptr)
{
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return -1;
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  if (inflateInit2(&z, 15 + 16) != Z_OK) {
    std::fclose(f);
    return -1;
  }
  struct stat st;
  const int64_t fsize = fstat(fileno(f), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  Growing into(kept ? keep : 0, 4 * fsize + (1 << 16));
  std::vector<unsigned char> in(1 << 16), out(1 << 18);
  bool eof = false;
  // At least want bytes of input are ready unless the file ends first.
  auto ready = [&](size_t want) {
    while (z.avail_in < want && !eof) {
      std::memmove(in.data(), z.next_in ? z.next_in : in.data(), z.avail_in);
      const size_t got = std::fread(in.data() + z.avail_in, 1, in.size() - z.avail_in, f);
      if (got == 0) eof = true;
      z.next_in = in.data();
      z.avail_in += static_cast<uInt>(got);
    }
    return z.avail_in >= want;
  };
  int64_t length = -1, total = 0;
  bool kept_all = true;
  while (ready(1)) {
    int64_t n = 0;
    unsigned char* dst = kept_all ? into.room(total, n) : nullptr;
    if (!dst) {
      kept_all = kept_all && total >= keep;
      dst = out.data();
      n = static_cast<int64_t>(out.size());
    }
    const uInt avail = static_cast<uInt>(std::min<int64_t>(n, 1 << 30));
    z.next_out = dst;
    z.avail_out = avail;
    const int r = inflate(&z, Z_NO_FLUSH);
    total += static_cast<int64_t>(avail - z.avail_out);
    if (r == Z_STREAM_END) {
      if (ready(2) && z.next_in[0] == 0x1f && z.next_in[1] == 0x8b) {
        if (inflateReset(&z) != Z_OK) break;
        continue;
      }
      length = total;
      break;
    }
    if (r != Z_OK && r != Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  std::fclose(f);
  if (kept && length >= 0 && kept_all) *kept = into.take();
  return length;
}

// What identifies a file's state: device, inode, size, modification time and the last
// eight bytes (a gzip file's check sum and length).
typedef std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t, uint64_t> FileState;

// The state of name; false when it cannot be had or the file changed in the last two
// seconds: a change within one tick of the file-system clock may keep its size, time and
// trailer, so such a file is not remembered.
bool settled_state(const std::string& name, FileState& key)
{
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return false;
  if (static_cast<int64_t>(st.st_mtim.tv_sec) + 2 > static_cast<int64_t>(std::time(nullptr))) return false;
  unsigned char t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (std::FILE* f = std::fopen(name.c_str(), "rb")) {
    if (!(st.st_size >= 8 && std::fseek(f, -8, SEEK_END) == 0 && std::fread(t, 1, 8, f) == 8)) std::memset(t, 0, 8);
    std::fclose(f);
  }
  uint64_t trailer = 0;
  std::memcpy(&trailer, t, 8);
  key = std::make_tuple(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                        static_cast<int64_t>(st.st_mtim.tv_nsec), trailer);
  return true;
}

// Content kept for the read that follows a check, a few files at most (the oldest
// goes first); each is dropped when its read takes it.
struct Kept
{
  FileState key;
  int64_t length;
  KeptBytes bytes;
};
constexpr size_t maxKeptFiles = 8;
std::mutex kept_mutex;
std::vector<Kept> kept_files;

void keep_content(const FileState& key, int64_t length, KeptBytes bytes)
{
  std::lock_guard<std::mutex> lock(kept_mutex);
  // An older state of the same file is of no use any more.
  for (size_t i = 0; i < kept_files.size();) {
    const Kept& k = kept_files[i];
    if (std::get<0>(k.key) == std::get<0>(key) && std::get<1>(k.key) == std::get<1>(key))
      kept_files.erase(kept_files.begin() + static_cast<std::ptrdiff_t>(i));
    else
      i++;
  }
  if (kept_files.size() >= maxKeptFiles) kept_files.erase(kept_files.begin());
  kept_files.push_back(Kept{key, length, std::move(bytes)});
}

// The uncompressed length of a gzip file, remembered per file: every read of an image
// checks its file again. keep > 0 asks for the first keep bytes of the content to be
// kept when the file is inflated here.
int64_t gzip_content_length(const std::string& name, int64_t keep)
{
  FileState key;
  if (!settled_state(name, key)) return gzip_content_length_uncached(name);
  static std::mutex m;
  static std::map<FileState, int64_t> known;
  {
    std::lock_guard<std::mutex> lock(m);
    const auto it = known.find(key);
    if (it != known.end()) return it->second;
  }
  KeptBytes bytes;
  const int64_t length = gzip_content_length_uncached(name, keep, keep > 0 ? &bytes : nullptr);
  // Only a content that reaches as far as asked is any use to the read.
  if (bytes && length >= keep) keep_content(key, keep, std::move(bytes));
  std::lock_guard<std::mutex> lock(m);
  known[key] = length;
  return length;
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

// The header's scaling and orientation fields are finite wherever they are used: the
// slope always, the intercept with a slope other than 0, the quaternion and its offsets when qform_code is set, the sform
// rows when sform_code is set; an ANALYZE header (not nifti) holds text there. (The
// NIfTI library turns a non-finite scaling into "no scaling" without a word.)
void check_finite_fields(const std::string& name, const unsigned char* h, int version, bool swap, bool nifti)
{
  // Name, offset in a NIfTI-1 and in a NIfTI-2 header, used only with a qform.
  struct Field { const char* what; int at1, at2; bool q; };
  static const Field fields[] = {
    {"scl_slope", 112, 176, false}, {"scl_inter", 116, 184, false},
    {"quatern_b", 256, 352, true},  {"quatern_c", 260, 360, true},
    {"quatern_d", 264, 368, true},  {"qoffset_x", 268, 376, true},
    {"qoffset_y", 272, 384, true},  {"qoffset_z", 276, 392, true},
  };
  const int qcode = !nifti ? 0 : version == 1 ? get<int16_t>(h + 252, swap) : get<int32_t>(h + 344, swap);
  const int scode = !nifti ? 0 : version == 1 ? get<int16_t>(h + 254, swap) : get<int32_t>(h + 348, swap);
  auto value = [&](int at1, int at2) {
    return version == 1 ? static_cast<double>(get<float>(h + at1, swap)) : get<double>(h + at2, swap);
  };
  auto require = [&](const std::string& what, double v) {
    if (!std::isfinite(v)) refuse(name, "header field " + what + " = " + std::to_string(v) + " is not a finite number");
  };
  // The intercept counts only with a slope other than 0 (0 means no scaling).
  const bool scaled = value(112, 176) != 0.0;
  for (const Field& f : fields)
    if ((!f.q || qcode > 0) && (std::strcmp(f.what, "scl_inter") != 0 || scaled)) require(f.what, value(f.at1, f.at2));
  if (scode > 0) {
    const char* rows[3] = {"srow_x", "srow_y", "srow_z"};
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k)
        require(std::string(rows[r]) + "[" + std::to_string(k) + "]", value(280 + 16 * r + 4 * k, 400 + 32 * r + 8 * k));
  }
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
  // Readers disagree on sizes beyond dim[0] (some take them, some cut them to 32 bits),
  // so a NIfTI-2 file must leave them at 1.
  if (c.niftiVersion == 2)
    for (int i = c.ndim + 1; i <= 7; ++i)
      if (c.dim[i] != 1)
        refuse(name, "dim[" + std::to_string(i) + "] = " + std::to_string(c.dim[i]) + " beyond dim[0] = " +
                         std::to_string(c.ndim) + " is not 1");
  check_finite_fields(name, h, c.niftiVersion, swap,
                      c.niftiVersion == 2 || std::memcmp(h + 344, "n+1", 4) == 0 || std::memcmp(h + 344, "ni1", 4) == 0);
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
  const int64_t need = c.dataOffset + c.elements * c.bytesPerElement;  // below 2^63: both terms are bounded
  if (is_gzip(c.dataFile)) {
    dsize = gzip_content_length(c.dataFile, need);
    if (dsize < 0) refuse(c.dataFile, "damaged gzip stream (cut short, or failing its check sum)");
  }
  if (need > dsize)
    refuse(c.dataFile, "holds fewer bytes than its header claims (" + std::to_string(need) + " needed)");
  return c;
}

bool copyKeptContent(const std::string& filename, int64_t offset, int64_t n, void* out)
{
  FileState key;
  if (offset < 0 || n < 0 || !settled_state(filename, key)) return false;
  std::lock_guard<std::mutex> lock(kept_mutex);
  for (const Kept& k : kept_files)
    if (k.key == key && offset + n <= k.length) {
      if (n > 0) std::memcpy(out, k.bytes.get() + offset, static_cast<size_t>(n));
      return true;
    }
  return false;
}

KeptBytes takeKeptContent(const std::string& filename, int64_t n)
{
  FileState key;
  if (!settled_state(filename, key)) return nullptr;
  std::lock_guard<std::mutex> lock(kept_mutex);
  for (auto it = kept_files.begin(); it != kept_files.end(); ++it)
    if (it->key == key && n <= it->length) {
      KeptBytes b = std::move(it->bytes);
      kept_files.erase(it);
      return b;
    }
  return nullptr;
}

} // namespace NiftiIO
