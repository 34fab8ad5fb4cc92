// Header record of one NIfTI image file and its extensions, read through the
// NIfTI reference library.
#ifndef hexlo_NiftiHeader_h
#define hexlo_NiftiHeader_h

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace NiftiIO {

class NiftiExtension
{
public:
  NiftiExtension() : esize(0), ecode(0) {}
  NiftiExtension(const NiftiExtension& e) : esize(e.esize), ecode(e.ecode), edata(e.edata) {}
  NiftiExtension& operator=(const NiftiExtension& e)
  {
    esize = e.esize; ecode = e.ecode; edata = e.edata;
    return *this;
  }
  ~NiftiExtension() { edata.clear(); edata.shrink_to_fit(); }

  int32_t esize;
  int32_t ecode;
  std::vector<char> edata;
};

class NiftiHeader
{
public:
  NiftiHeader();
  NiftiHeader(const NiftiHeader&) = default;
  NiftiHeader& operator=(const NiftiHeader&) = default;
  NiftiHeader& operator=(NiftiHeader&& h) noexcept;
  ~NiftiHeader();

  // Orientation used for the voxel order: the sform when its code is set, else the
  // qform when its code is set; null when neither is.
  const std::array<double, 16>* orientation() const;
  // True when the orientation above has a positive determinant (neurological
  // voxel order in the file).
  bool isNeurological() const;

  // The four text members.
  std::string description;
  std::string intentName;
  std::string auxillaryFile;
  std::string fileName;

  std::array<int64_t, 8> dim;      // dim[0] = number of dimensions, dim[1..7] sizes
  std::array<double, 8> pixdim;    // pixdim[0] = qfac
  int datatype;
  int bitsPerVoxel;
  double sclSlope, sclInter;
  double calMin, calMax;
  int qformCode, sformCode;
  std::array<double, 16> qform;    // row-major 4x4 voxel-to-world
  std::array<double, 16> sform;
  double quaternB, quaternC, quaternD, qoffsetX, qoffsetY, qoffsetZ, qfac;
  int freqDim, phaseDim, sliceDim;
  int sliceCode;
  int64_t sliceStart, sliceEnd;
  double sliceDuration;
  double toffset;
  int xyzUnits, timeUnits;
  int intentCode;
  double intentP1, intentP2, intentP3;
  int niftiVersion;                 // 1 or 2
  std::vector<NiftiExtension> extensions;
};

// Reads the header (and extensions) of an image file; throws std::runtime_error when
// the file cannot be opened or is not a NIfTI file.
NiftiHeader loadHeader(const std::string& filename);

} // namespace NiftiIO

#endif
