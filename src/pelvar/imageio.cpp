#include "pelvar/imageio.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

#include <nifti2_io.h>
#include <zlib.h>

#include "hexlo/NiftiFileCheck.h"
#include "pelvar/gzip_blocks.h"

#include "utils/atomic_file.h"
#include "utils/threads.h"

namespace NiftiIO {
// Defined beside loadHeader; declared here because its argument is the reference
// library's record, which the header-record interface does not expose.
NiftiHeader headerOfImage(const nifti_image* nim, const std::string& filename);
} // namespace NiftiIO

namespace PELVAR {

namespace {

struct NimDeleter { void operator()(nifti_image* p) const { if (p) nifti_image_free(p); } };
typedef std::unique_ptr<nifti_image, NimDeleter> NimPtr;

bool file_exists(const std::string& name)
{
  struct stat st;
  return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ends_with(const std::string& s, const std::string& suf)
{
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

bool quiet_library()
{
  nifti_set_debug_level(0);
  return true;
}

// Element i of a stored block of type dt, as double.
template <class S>
void to_float(const void* raw, int64_t n, float* out, double slope, double inter)
{
  const S* s = static_cast<const S*>(raw);
  if (slope != 0.0 && (slope != 1.0 || inter != 0.0)) {
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(static_cast<double>(s[i]) * slope + inter);
  } else {
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(s[i]);
  }
}

void convert_block(int datatype, const void* raw, int64_t n, float* out, double slope, double inter,
                   const std::string& name)
{
  switch (datatype) {
  case DT_UINT8: to_float<uint8_t>(raw, n, out, slope, inter); break;
  case DT_INT8: to_float<int8_t>(raw, n, out, slope, inter); break;
  case DT_INT16: to_float<int16_t>(raw, n, out, slope, inter); break;
  case DT_UINT16: to_float<uint16_t>(raw, n, out, slope, inter); break;
  case DT_INT32: to_float<int32_t>(raw, n, out, slope, inter); break;
  case DT_UINT32: to_float<uint32_t>(raw, n, out, slope, inter); break;
  case DT_INT64: to_float<int64_t>(raw, n, out, slope, inter); break;
  case DT_UINT64: to_float<uint64_t>(raw, n, out, slope, inter); break;
  case DT_FLOAT32: to_float<float>(raw, n, out, slope, inter); break;
  case DT_FLOAT64: to_float<double>(raw, n, out, slope, inter); break;
  default:
    imthrow("Failed to read volume " + name + "\nError : unsupported data type " + std::to_string(datatype), 22);
  }
}

NEWMAT::Matrix to_matrix(const std::array<double, 16>& a)
{
  NEWMAT::Matrix m(4, 4);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m(r + 1, c + 1) = a[static_cast<size_t>(r * 4 + c)];
  return m;
}

nifti_dmat44 to_dmat44(const NEWMAT::Matrix& m)
{
  nifti_dmat44 d;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) d.m[r][c] = m(r + 1, c + 1);
  return d;
}

// Map from held voxels of a region to the file's voxels: x from the region's first
// file voxel x0 forward, or (reversed) from x0 backward; y and z from y0 and z0.
NEWMAT::Matrix held_to_file(bool reversed, int64_t x0, int64_t y0, int64_t z0)
{
  NEWMAT::Matrix g(4, 4);
  g = 0.0;
  g(1, 1) = reversed ? -1.0 : 1.0;
  g(2, 2) = 1.0;
  g(3, 3) = 1.0;
  g(4, 4) = 1.0;
  g(1, 4) = static_cast<double>(x0);
  g(2, 4) = static_cast<double>(y0);
  g(3, 4) = static_cast<double>(z0);
  return g;
}

void copy_text(char* dst, size_t n, const std::string& s)
{
  std::memset(dst, 0, n);
  std::memcpy(dst, s.data(), std::min(s.size(), n - 1));
}

// Reverses x in every line of a block of lines of length nx.
void flip_x(float* d, int64_t nx, int64_t total)
{
  for (int64_t b = 0; b + nx <= total; b += nx) std::reverse(d + b, d + b + nx);
}

// out = in with x reversed in every line of length nx, the lines shared out over nthr
// threads in runs of whole lines.
void reversed_copy_x(const float* in, float* out, int64_t nx, int64_t total, unsigned int nthr)
{
  const int64_t lines = total / nx, per = 4096;
  const unsigned int runs = static_cast<unsigned int>((lines + per - 1) / per);
  Utilities::run_on_queue(runs, nthr, [&](unsigned int r) {
    const int64_t l1 = std::min(lines, (static_cast<int64_t>(r) + 1) * per);
    for (int64_t l = static_cast<int64_t>(r) * per; l < l1; ++l) std::reverse_copy(in + l * nx, in + (l + 1) * nx, out + l * nx);
  });
}

// Reads byte ranges of a file's voxel data through a handle kept open between calls,
// so a series read one time point after another decompresses a .gz file once
// instead of once per time point (seeking forward in a gz stream is cheap, seeking
// back means starting again).
//
// zlib reads plain files as they are. A read that reaches the end of the voxel data
// (last) goes on to the end of the stream, so that a damaged or cut .gz file fails
// its check sum here instead of giving garbage voxels.
class SequentialReader
{
public:
  ~SequentialReader() { close(); }
  bool read(const std::string& name, int64_t offset, int64_t nbytes, void* buf, bool last)
  {
    std::lock_guard<std::mutex> lock(_mutex);
    struct stat st;
    if (stat(name.c_str(), &st) != 0) return false;
    const bool same = _fp && name == _name && st.st_ino == _ino && st.st_size == _size &&
                      st.st_mtim.tv_sec == _mtime.tv_sec && st.st_mtim.tv_nsec == _mtime.tv_nsec;
    if (!same || offset < _pos) {
      close();
      _fp = gzopen(name.c_str(), "rb");
      if (!_fp) return false;
      _name = name; _ino = st.st_ino; _size = st.st_size; _mtime = st.st_mtim; _pos = 0;
    }
    if (gzseek(_fp, static_cast<z_off_t>(offset), SEEK_SET) < 0) { close(); return false; }
    char* out = static_cast<char*>(buf);
    for (int64_t left = nbytes; left > 0;) {
      const unsigned chunk = static_cast<unsigned>(std::min<int64_t>(left, 1 << 30));
      const int got = gzread(_fp, out, chunk);
      if (got <= 0) { close(); return false; }
      out += got;
      left -= got;
    }
    _pos = offset + nbytes;
    if (last) {
      char rest[4096];
      int got;
      while ((got = gzread(_fp, rest, sizeof(rest))) > 0) {}
      int err = Z_OK;
      gzerror(_fp, &err);  // a cut stream ends with Z_BUF_ERROR, a wrong check sum with Z_DATA_ERROR
      const bool intact = got == 0 && err == Z_OK;
      close();
      return intact;
    }
    return true;
  }

private:
  void close()
  {
    if (_fp) gzclose(_fp);
    _fp = nullptr;
    _name.clear();
  }
  std::mutex _mutex;
  gzFile _fp = nullptr;
  std::string _name;
  ino_t _ino = 0;
  off_t _size = 0;
  struct timespec _mtime = {0, 0};
  int64_t _pos = 0;
};

SequentialReader& sequential_reader()
{
  static SequentialReader reader;
  return reader;
}

} // namespace

std::string return_validimagefilename(const std::string& filename, bool /*quiet*/, bool /*strict*/)
{
  const bool hasext = ends_with(filename, ".nii") || ends_with(filename, ".nii.gz");
  if (hasext && file_exists(filename)) return filename;
  const std::string base = ends_with(filename, ".nii.gz") ? filename.substr(0, filename.size() - 7)
                           : ends_with(filename, ".nii")  ? filename.substr(0, filename.size() - 4)
                                                          : filename;
  for (const char* ext : {".nii.gz", ".nii"})
    if (file_exists(base + ext)) return base + ext;
  if (file_exists(filename)) return filename;
  throw std::runtime_error("No image files match: " + filename);
}

std::string output_image_filename(const std::string& filename)
{
  if (ends_with(filename, ".nii") || ends_with(filename, ".nii.gz")) return filename;
  return filename + ".nii.gz";
}

void set_volume_properties(const NiftiIO::NiftiHeader& h, volume<float>& target)
{
  target.setxdim(static_cast<float>(h.pixdim[1]));
  target.setydim(static_cast<float>(h.pixdim[2]));
  target.setzdim(static_cast<float>(h.pixdim[3]));
  target.settdim(static_cast<float>(h.pixdim[4]));
  for (int i = 5; i <= 7; ++i) target._dim[i - 1] = static_cast<float>(std::fabs(h.pixdim[i]));
  target.set_sform(h.sformCode, to_matrix(h.sform));
  target.set_qform(h.qformCode, to_matrix(h.qform));
  // The matrices above are the file's: they describe voxels in the file's order.
  target._radiological = false;
  target._xreversed = false;
  target._intlist = {h.freqDim, h.phaseDim, h.sliceDim, h.sliceCode, h.sliceStart, h.sliceEnd};
  target._intent_code = h.intentCode;
  target._intent_p1 = static_cast<float>(h.intentP1);
  target._intent_p2 = static_cast<float>(h.intentP2);
  target._intent_p3 = static_cast<float>(h.intentP3);
  target._units_code = h.xyzUnits | h.timeUnits;
  target._cal_min = static_cast<float>(h.calMin);
  target._cal_max = static_cast<float>(h.calMax);
  target.setAuxFile(h.auxillaryFile);
  target._slice_duration = static_cast<float>(h.sliceDuration);
  target._toffset = static_cast<float>(h.toffset);
  target._descrip = h.description;
  target._intent_name = h.intentName;
  target._extensions = h.extensions;
}

int readGeneralVolume(volume<float>& target, const std::string& filename, short& dtype, bool swap2radiological,
                      int64_t x0, int64_t y0, int64_t z0, int64_t t0, int64_t d50, int64_t d60, int64_t d70,
                      int64_t x1, int64_t y1, int64_t z1, int64_t t1, int64_t d51, int64_t d61, int64_t d71,
                      bool readAs4D)
{
  static const bool quiet = quiet_library();
  (void)quiet;
  std::string name;
  try {
    name = return_validimagefilename(filename);
  } catch (const std::exception& e) {
    imthrow("Failed to read volume " + filename + "\nError : " + e.what(), 22);
  }
  try {
    NiftiIO::checkImageFile(name);
  } catch (const std::exception& e) {
    imthrow("Failed to read volume " + filename + "\nError : " + e.what(), 22);
  }
  NimPtr nim(nifti_image_read(name.c_str(), 0));
  if (!nim) imthrow("Failed to read volume " + filename + "\nError : not a readable NIfTI file", 22);
  dtype = static_cast<short>(nim->datatype);
  const NiftiIO::NiftiHeader header = NiftiIO::headerOfImage(nim.get(), name);

  int64_t dims[7];
  for (int i = 0; i < 7; ++i) dims[i] = nim->dim[i + 1] < 1 ? 1 : nim->dim[i + 1];
  for (int i = nim->dim[0] < 0 ? 0 : static_cast<int>(nim->dim[0]); i < 7; ++i) dims[i] = 1;
  int64_t lo[7] = {x0, y0, z0, t0, d50, d60, d70};
  int64_t hi[7] = {x1, y1, z1, t1, d51, d61, d71};
  for (int i = 0; i < 7; ++i) {
    if (lo[i] < 0) lo[i] = 0;
    if (hi[i] < 0) hi[i] = dims[i] - 1;
    if (lo[i] > hi[i] || hi[i] >= dims[i])
      imthrow("Failed to read volume " + filename + "\nError : requested region lies outside the image", 22);
  }
  const bool flip = swap2radiological && header.isNeurological();
  if (flip) {
    const int64_t a = dims[0] - 1 - hi[0], b = dims[0] - 1 - lo[0];
    lo[0] = a; hi[0] = b;
  }
  int64_t rsz[7], total = 1;
  for (int i = 0; i < 7; ++i) {
    rsz[i] = hi[i] - lo[i] + 1;
    total *= rsz[i];
  }

  std::unique_ptr<float[]> buf(new float[static_cast<size_t>(total)]);
  const double slope = nim->scl_slope, inter = nim->scl_inter;
  // The stored bytes are read here rather than through the library's loaders: those
  // replace NaN and infinities by 0, which would change the data silently (and only
  // on some paths). The stretch from the region's first to its last element is one
  // contiguous read; a whole file or a range of whole time points needs no gather.
  const int64_t nb = nim->nbyper;
  int64_t stride[7];
  stride[0] = 1;
  for (int i = 1; i < 7; ++i) stride[i] = stride[i - 1] * dims[i - 1];
  int64_t first = 0, last = 0;
  for (int i = 0; i < 7; ++i) { first += lo[i] * stride[i]; last += hi[i] * stride[i]; }
  const int64_t span = last - first + 1;
  const bool last_of_file = last == static_cast<int64_t>(nim->nvox) - 1;
  const int64_t byte0 = static_cast<int64_t>(nim->iname_offset) + first * nb, nbytes = span * nb;
  // A .gz file the check has just inflated is not inflated again: its content is taken
  // over by the read that reaches the end of the voxels, copied by any other.
  std::vector<char> raw;
  NiftiIO::KeptBytes kept;
  if (nim->iname && last_of_file) kept = NiftiIO::takeKeptContent(nim->iname, byte0 + nbytes);
  char* data = kept ? reinterpret_cast<char*>(kept.get()) + byte0 : nullptr;
  if (!data) {
    raw.resize(static_cast<size_t>(nbytes));
    if (!nim->iname || !(NiftiIO::copyKeptContent(nim->iname, byte0, nbytes, raw.data()) ||
                         sequential_reader().read(nim->iname, byte0, nbytes, raw.data(), last_of_file)))
      imthrow("Failed to read volume " + filename + "\nError : could not read the voxel data", 22);
    data = raw.data();
  }
  if (nim->swapsize > 1 && nim->byteorder != nifti_short_order())
    nifti_swap_Nbytes(static_cast<size_t>(span), nim->swapsize, data);
  if (span != total) {
    // Gather the region's lines of x out of the stretch, in region order.
    std::vector<char> region(static_cast<size_t>(total * nb));
    const size_t linebytes = static_cast<size_t>(rsz[0] * nb);
    int64_t idx[7] = {0, 0, 0, 0, 0, 0, 0};
    for (int64_t line = 0; line < total / rsz[0]; ++line) {
      int64_t off = 0;
      for (int i = 1; i < 7; ++i) off += idx[i] * stride[i];
      std::memcpy(region.data() + static_cast<size_t>(line) * linebytes, data + off * nb, linebytes);
      for (int i = 1; i < 7; ++i) {
        if (++idx[i] < rsz[i]) break;
        idx[i] = 0;
      }
    }
    raw.swap(region);
    data = raw.data();
  }
  convert_block(nim->datatype, data, total, buf.get(), slope, inter, filename);
  kept.reset();
  std::vector<char>().swap(raw);
  if (flip) flip_x(buf.get(), rsz[0], total);

  int64_t ts = rsz[3];
  int64_t s5 = rsz[4], s6 = rsz[5], s7 = rsz[6];
  if (readAs4D) { ts *= s5 * s6 * s7; s5 = s6 = s7 = 1; }
  target.reinitialize(rsz[0], rsz[1], rsz[2], ts, s5, s6, s7, buf.release(), true,
                      Utilities::NoOfThreads(static_cast<int>(target.nthreads())));
  set_volume_properties(header, target);
  // The voxels are held reversed already: the matrices follow them here.
  const NEWMAT::Matrix G = held_to_file(flip, flip ? hi[0] : lo[0], lo[1], lo[2]);
  target._sform = target._sform * G;
  target._qform = target._qform * G;
  target._radiological = swap2radiological;
  target._xreversed = flip;
  return 0;
}

namespace {

std::atomic<unsigned int> write_threads{1};

// The bytes the library puts before the voxels (header, extensions, padding up to
// the voxel offset), taken from a header-only write to an uncompressed file beside
// path, so that the compressed file holds exactly what the library would write.
std::vector<unsigned char> nifti_head_bytes(nifti_image* nim, const std::string& path, const std::string& name)
{
  const std::string hdr = Utilities::TemporaryNameFor(path) + ".nii";
  struct Remove { std::string f; ~Remove() { std::remove(f.c_str()); } } remove_hdr{hdr};
  if (nifti_set_filenames(nim, hdr.c_str(), 0, 1) != 0)
    imthrow("Failed to write volume " + name + "\nError : invalid file name", 22);
  znzFile wf = nifti_image_write_hdr_img2(nim, 0, "wb", nullptr, nullptr);
  if (wf) znzclose(wf);
  std::vector<unsigned char> head;
  std::FILE* f = std::fopen(hdr.c_str(), "rb");
  if (f) {
    unsigned char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof(buf), f)) > 0) head.insert(head.end(), buf, buf + got);
    std::fclose(f);
  }
  // The library sets the voxel offset while writing the header.
  const int64_t offset = nim->iname_offset;
  if (!f || head.empty() || offset < static_cast<int64_t>(head.size()))
    imthrow("Failed to write volume " + name + "\nError : the file could not be written", 22);
  head.resize(static_cast<size_t>(offset), 0);
  if (nifti_set_filenames(nim, path.c_str(), 0, 1) != 0)
    imthrow("Failed to write volume " + name + "\nError : invalid file name", 22);
  return head;
}

// Fast compression (level 1): the series are large and writing them must stay
// I/O-bound. The voxels are deflated by blocks on the writer threads into one member.
void write_nifti_gz(nifti_image* nim, const std::string& path, const std::string& name)
{
  const std::vector<unsigned char> head = nifti_head_bytes(nim, path, name);
  const size_t nbytes = static_cast<size_t>(nim->nvox) * static_cast<size_t>(nim->nbyper);
  const std::vector<ByteSpan> parts = {ByteSpan(head.data(), head.size()),
                                       ByteSpan(static_cast<const unsigned char*>(nim->data), nbytes)};
  try {
    write_gzip_blocks(path, parts, 1, write_threads.load());
  }
  catch (const std::exception&) {
    imthrow("Failed to write volume " + name + "\nError : the file could not be written", 22);
  }
}

} // namespace

void set_write_threads(unsigned int n) { write_threads.store(n < 1 ? 1u : n); }

// Writes nim to the file path and checks that all of it came out; errors name the
// final file name.
static void write_nifti_checked(nifti_image* nim, const std::string& path, const std::string& name)
{
  if (nifti_set_filenames(nim, path.c_str(), 0, 1) != 0)
    imthrow("Failed to write volume " + name + "\nError : invalid file name", 22);
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) imthrow("Failed to write volume " + name + "\nError : cannot open the file for writing", 22);
    std::fclose(f);
  }
  const bool gz = ends_with(path, ".gz");
  if (gz) write_nifti_gz(nim, path, name);
  else {
    znzFile wf = nifti_image_write_hdr_img2(nim, 1, "wb", nullptr, nullptr);
    if (wf) znzclose(wf);
  }
  // The library reports no status: check that a readable header of the right size
  // came out, followed by all the voxels.
  NimPtr check(nifti_image_read(path.c_str(), 0));
  if (!check || check->nvox != nim->nvox)
    imthrow("Failed to write volume " + name + "\nError : the file could not be written", 22);
  const int64_t expected = check->iname_offset + static_cast<int64_t>(check->nvox) * static_cast<int64_t>(sizeof(float));
  struct stat st;
  if (stat(path.c_str(), &st) != 0) imthrow("Failed to write volume " + name + "\nError : the file could not be written", 22);
  if (!gz) {
    if (static_cast<int64_t>(st.st_size) < expected)
      imthrow("Failed to write volume " + name + "\nError : the file could not be written", 22);
  }
  else {
    // A complete gzip stream ends with the length of its content modulo 2^32; a
    // stream cut short ends with compressed bytes instead.
    unsigned char tail[4] = {0, 0, 0, 0};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    bool ok = f && st.st_size >= 18 && std::fseek(f, -4, SEEK_END) == 0 && std::fread(tail, 1, 4, f) == 4;
    if (f) std::fclose(f);
    const uint32_t isize = static_cast<uint32_t>(tail[0]) | (static_cast<uint32_t>(tail[1]) << 8) |
                           (static_cast<uint32_t>(tail[2]) << 16) | (static_cast<uint32_t>(tail[3]) << 24);
    if (!ok || isize != static_cast<uint32_t>(static_cast<uint64_t>(expected) & 0xffffffffu))
      imthrow("Failed to write volume " + name + "\nError : the file could not be written", 22);
  }
}

int save_basic_volume(const volume<float>& source, const std::string& filename, int /*filetype*/, bool noSwapping)
{
  static const bool quiet = quiet_library();
  (void)quiet;
  const std::string name = output_image_filename(filename);
  const float* src = source.fbegin();
  int64_t sizes[7] = {source.xsize(), source.ysize(), source.zsize(), source.tsize(),
                      source.size5(), source.size6(), source.size7()};
  int64_t ndim = 1;
  bool big = false;
  for (int i = 0; i < 7; ++i) {
    if (sizes[i] < 1) sizes[i] = 1;
    if (sizes[i] > 1) ndim = i + 1;
    if (sizes[i] > 32767) big = true;
  }
  if (ndim < 3) ndim = 3;
  int64_t dims[8] = {ndim, sizes[0], sizes[1], sizes[2], sizes[3], sizes[4], sizes[5], sizes[6]};
  // The record gets no voxel buffer of its own: the library only reads the voxels it
  // writes, so they are the source's own, or its reversed copy.
  NimPtr nim(nifti_make_new_nim(dims, DT_FLOAT32, 0));
  if (!nim) imthrow("Failed to write volume " + name + "\nError : could not allocate the image", 22);
  struct Unlend { nifti_image* n; ~Unlend() { n->data = nullptr; } } unlend{nim.get()};

  nim->nifti_type = big ? NIFTI_FTYPE_NIFTI2_1 : NIFTI_FTYPE_NIFTI1_1;
  const float d[7] = {source.xdim(), source.ydim(), source.zdim(), source.tdim(),
                      source.pixdim5(), source.pixdim6(), source.pixdim7()};
  for (int i = 0; i < 7; ++i) nim->pixdim[i + 1] = d[i];
  nim->dx = d[0]; nim->dy = d[1]; nim->dz = d[2]; nim->dt = d[3]; nim->du = d[4]; nim->dv = d[5]; nim->dw = d[6];
  nim->scl_slope = 1.0;
  nim->scl_inter = 0.0;

  // A volume reversed on reading is written in the file's own order again; any other
  // is written as held. The matrices follow the voxels, so both are geometrically right.
  const bool reverse = !noSwapping && source.isReversedOnRead();
  NEWMAT::Matrix sform = source.sform_mat(), qform = source.qform_mat();
  if (reverse) {
    const NEWMAT::Matrix F = x_reversal(sizes[0]);
    sform = sform * F;
    qform = qform * F;
  }
  // A matrix that is not finite describes no place: no file is written with one.
  for (const NEWMAT::Matrix* m : {&sform, &qform})
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 4; ++c)
        if (!std::isfinite((*m)(r, c)))
          imthrow("Failed to write volume " + name + "\nError : its " + (m == &sform ? "sform" : "qform") +
                  " matrix holds values that are not finite", 22);
  nim->sform_code = source.sform_code();
  nim->qform_code = source.qform_code();
  nim->sto_xyz = to_dmat44(sform);
  nim->sto_ijk = nifti_dmat44_inverse(nim->sto_xyz);
  nim->qto_xyz = to_dmat44(qform);
  if (nim->qform_code > 0) {
    double dx, dy, dz;
    nifti_dmat44_to_quatern(nim->qto_xyz, &nim->quatern_b, &nim->quatern_c, &nim->quatern_d, &nim->qoffset_x,
                            &nim->qoffset_y, &nim->qoffset_z, &dx, &dy, &dz, &nim->qfac);
    nim->pixdim[0] = nim->qfac;
  } else {
    nim->quatern_b = nim->quatern_c = nim->quatern_d = 0.0;
    nim->qoffset_x = nim->qoffset_y = nim->qoffset_z = 0.0;
    nim->qfac = 1.0;
    nim->pixdim[0] = 1.0;
  }
  nim->qto_ijk = nifti_dmat44_inverse(nim->qto_xyz);

  const std::vector<int64_t>& il = source._intlist;
  auto item = [&il](size_t i) { return i < il.size() ? il[i] : 0; };
  nim->freq_dim = static_cast<int>(item(0));
  nim->phase_dim = static_cast<int>(item(1));
  nim->slice_dim = static_cast<int>(item(2));
  nim->slice_code = static_cast<int>(item(3));
  nim->slice_start = item(4);
  nim->slice_end = item(5);
  nim->slice_duration = source._slice_duration;
  nim->toffset = source._toffset;
  nim->xyz_units = source._units_code & 0x07;
  nim->time_units = source._units_code & 0x38;
  nim->intent_code = source._intent_code;
  nim->intent_p1 = source._intent_p1; nim->intent_p2 = source._intent_p2; nim->intent_p3 = source._intent_p3;
  nim->cal_min = source._cal_min; nim->cal_max = source._cal_max;
  copy_text(nim->descrip, sizeof(nim->descrip), source._descrip);
  copy_text(nim->intent_name, sizeof(nim->intent_name), source._intent_name);
  std::memset(nim->aux_file, 0, sizeof(nim->aux_file));
  const std::string aux = source.getAuxFile();
  std::memcpy(nim->aux_file, aux.data(), std::min(aux.size(), sizeof(nim->aux_file) - 1));
  for (const NiftiIO::NiftiExtension& e : source.extensions())
    nifti_add_extension(nim.get(), e.edata.data(), static_cast<int>(e.edata.size()), e.ecode);

  const int64_t total = source.totalElements();
  std::unique_ptr<float[]> own;
  if (!src || total != static_cast<int64_t>(nim->nvox)) {
    // An empty volume is written as one voxel of 0.
    own.reset(new float[static_cast<size_t>(nim->nvox)]());
    if (src) std::copy(src, src + std::min<int64_t>(total, static_cast<int64_t>(nim->nvox)), own.get());
    nim->data = own.get();
  } else if (reverse) {
    own.reset(new float[static_cast<size_t>(total)]);
    reversed_copy_x(src, own.get(), sizes[0], total, write_threads.load());
    nim->data = own.get();
  } else {
    nim->data = const_cast<float*>(src);
  }

  // Written under a temporary name in the same directory and renamed when complete,
  // so a failed write never leaves a partial image under the final name.
  try {
    Utilities::WriteFileAtomically(name, [&](const std::string& tmp) { write_nifti_checked(nim.get(), tmp, name); });
  }
  catch (const PelvarException&) {
    throw;
  }
  catch (const std::exception& e) {
    imthrow("Failed to write volume " + name + "\nError : " + e.what(), 22);
  }
  return 0;
}

} // namespace PELVAR
