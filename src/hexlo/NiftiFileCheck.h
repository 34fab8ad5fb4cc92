// The sanity check every image file passes before the NIfTI library sees it: the
// library trusts its header (dimension count, sizes, data offset) and a crafted one
// corrupts its memory or makes the reader allocate far more than the file holds.
#ifndef hexlo_NiftiFileCheck_h
#define hexlo_NiftiFileCheck_h

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace NiftiIO {

// Largest number of elements (all dimensions together) an image may claim.
constexpr int64_t maxImageElements = 2147483647;  // 2^31 - 1: every count fits an int

// What the check learnt of a file that passed it.
struct CheckedImageFile {
  int niftiVersion = 1;       // 1 (also ANALYZE 7.5) or 2
  int ndim = 0;               // dim[0]
  int64_t dim[8] = {0, 1, 1, 1, 1, 1, 1, 1};
  int datatype = 0;
  int64_t bytesPerElement = 0;
  int64_t elements = 0;       // product of dim[1..ndim]
  int64_t dataOffset = 0;     // vox_offset
  std::string dataFile;       // the file the voxels are stored in
};

// Reads the first bytes of the header of filename (.nii, .nii.gz, .hdr/.img, plain or
// gzip-compressed, NIfTI-1 either byte order or NIfTI-2) and refuses, with a
// std::runtime_error naming the file and the fault: a file that is not a regular
// file, a header of the wrong size or magic, dim[0] outside 1..7, a used size below
// 1, more than maxImageElements elements, a NIfTI-2 size beyond dim[0] other than 1,
// a non-finite scl_slope or scl_inter, a non-finite quaternion or offset with
// qform_code set or sform row with sform_code set, a voxel size of the first three
// used axes that is not finite and positive, another used pixdim that is not finite, an
// element type the image layer does not read, a data offset inside the header, and
// voxel data that would reach past the end of the (uncompressed) data file.
//
// To test a .gz data file the check inflates all of it (once per file: the length is
// remembered). The content up to the end of the voxels is kept for the read that follows,
// so that the file is inflated once and not twice; it is kept only for a file changed more
// than two seconds ago, and used only while the file is unchanged.
CheckedImageFile checkImageFile(const std::string& filename);

struct FreeBytes { void operator()(unsigned char* p) const { std::free(p); } };
typedef std::unique_ptr<unsigned char, FreeBytes> KeptBytes;

// Copies the bytes [offset, offset + n) of the content kept for the gzip file filename
// into out and returns true, when some is kept, the file is unchanged since and the
// content reaches that far; else false, and the caller reads the file itself.
bool copyKeptContent(const std::string& filename, int64_t offset, int64_t n, void* out);
// The content kept for filename handed over (and no longer kept) when it holds at least
// the first n bytes of the file as it is now; null otherwise.
KeptBytes takeKeptContent(const std::string& filename, int64_t n);

} // namespace NiftiIO

#endif
