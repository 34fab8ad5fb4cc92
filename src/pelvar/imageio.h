// Reading and writing image volumes as NIfTI files (.nii, .nii.gz).
#ifndef pelvar_imageio_h
#define pelvar_imageio_h

#include <cstdint>
#include <iostream>
#include <string>
#include <utility>

#include "hexlo/NiftiHeader.h"
#include "pelvar/volume.h"

namespace PELVAR {

// ---- the image library's reader and writer (imageio.cpp) --------------------------

// Fills target with the region (x0..x1, y0..y1, ...) of the file, -1 as an end
// standing for the last index, converted to float (scaling applied). With
// swap2radiological the voxels are held in radiological order: x is reversed when
// the file's orientation (sform, else qform) has a positive determinant, and the
// volume is marked reversed on read. The held sform and qform are the file's times
// the map from held to file voxels, so they describe the held voxels. With readAs4D
// dimensions 5 to 7 are folded into t. dtype receives the stored type code.
int readGeneralVolume(volume<float>& target, const std::string& filename, short& dtype, bool swap2radiological,
                      int64_t x0, int64_t y0, int64_t z0, int64_t t0, int64_t d50, int64_t d60, int64_t d70,
                      int64_t x1, int64_t y1, int64_t z1, int64_t t1, int64_t d51, int64_t d61, int64_t d71,
                      bool readAs4D);
// Writes source as float32 NIfTI. filetype -1: the name's own extension when it is
// .nii or .nii.gz, else ".nii.gz" is appended. A volume marked reversed on read is
// reversed back along x, its matrices with it (unless noSwapping); any other volume is
// written as held. Either way every voxel keeps its world position.
int save_basic_volume(const volume<float>& source, const std::string& filename, int filetype, bool noSwapping);
// The name of an existing image file for filename (as given, or with .nii.gz or
// .nii appended); throws std::runtime_error when there is none.
std::string return_validimagefilename(const std::string& filename, bool quiet = false, bool strict = false);
// Voxel sizes, orientation, codes and the other header properties from a header,
// for voxels in the file's order (not radiological, not reversed).
void set_volume_properties(const NiftiIO::NiftiHeader& header, volume<float>& target);
// The file name save_basic_volume writes for filename.
std::string output_image_filename(const std::string& filename);
// The number of threads that deflate a .nii.gz file being written (1 until set).
void set_write_threads(unsigned int n);

// ---- the program's reading and writing functions ---------------------------------

template <class T>
int read_volumeROI(volume<T>& target, const std::string& filename, short& dtype, int64_t x0, int64_t y0, int64_t z0,
                   int64_t t0, int64_t x1, int64_t y1, int64_t z1, int64_t t1, bool swap2radiological,
                   bool readAs4D = false)
{
  return readGeneralVolume(target, filename, dtype, swap2radiological, x0, y0, z0, t0, -1, -1, -1, x1, y1, z1, t1,
                           -1, -1, -1, readAs4D);
}

template <class T>
int read_volumeROI(volume<T>& target, const std::string& filename, int64_t x0, int64_t y0, int64_t z0, int64_t t0,
                   int64_t x1, int64_t y1, int64_t z1, int64_t t1)
{
  short dtype;
  return read_volumeROI(target, filename, dtype, x0, y0, z0, t0, x1, y1, z1, t1, true, false);
}

template <class T>
int read_volume(volume<T>& target, const std::string& filename, const bool& legacyRead = true)
{
  short dtype;
  read_volumeROI(target, filename, dtype, 0, 0, 0, 0, -1, -1, -1, -1, true, false);
  if (legacyRead && target.tsize() > 1) {
    std::cerr << "Warning: An input intended to be a single 3D volume has "
              << "multiple timepoints. Input will be truncated to first volume, but "
              << "this functionality is deprecated and will be removed in a future release." << std::endl;
    volume<T> first(target[0]);
    target = std::move(first);
  }
  return 0;
}

template <class T>
int read_volume4D(volume<T>& target, const std::string& filename)
{
  return read_volume(target, filename, false);
}

// Sizes and properties of the file without its voxels. The volume reports the
// file's sizes (each at least 1) but holds no voxel storage: any voxel access or
// copy of it fails with an error.
template <class T>
int read_volume_hdr_only(volume<T>& target, const std::string& filename)
{
  const int64_t nthr = target.nthreads();
  target.destroy();
  NiftiIO::NiftiHeader header;
  try {
    header = NiftiIO::loadHeader(return_validimagefilename(filename, false, false));
  } catch (const std::exception& e) {
    imthrow("Failed to read volume " + filename + "\nError : " + e.what(), 22);
  }
  for (int i = 1; i <= 7; ++i)
    if (header.dim[i] < 1) header.dim[i] = 1;
  int64_t total = 1;
  for (int i = 0; i < 7; ++i) {
    target._size[i] = header.dim[i + 1];
    total *= header.dim[i + 1];
  }
  target._nvoxels = target._size[0] * target._size[1] * target._size[2];
  target._totalElements = total;
  target._nthreads = nthr;
  target._hdronly = true;
  set_volume_properties(header, target);
  if (!target.isRadiological()) target.makeradiological(true);
  return 0;
}

template <class T>
int save_volume(const volume<T>& source, const std::string& filename, int filetype)
{
  return save_basic_volume(source, filename, filetype, false);
}

template <class T>
int write_volume(const volume<T>& source, const std::string& filename)
{
  return save_volume(source, filename, -1);
}

template <class T>
int write_volume4D(const volume<T>& source, const std::string& filename)
{
  return save_volume(source, filename, -1);
}

} // namespace PELVAR

#endif
