/*
 * Turns the NIfTI library's image record into a self-contained header record. Loading from a file
 * name runs the file check first, then has the library parse the header, then copies the fields
 * across; code that already holds a library record can start at the copying step. The copy owns
 * its text, matrices and extension bytes, so it stays valid once the library's record is freed.
 * The orientation queries work on the copied matrices and their codes alone.
 */
#include "hexlo/NiftiHeader.h"

#include "hexlo/NiftiFileCheck.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include <nifti2_io.h>

namespace NiftiIO {

// Both form codes start at 0, so a default-built header has no orientation and orientation() gives
// null.
NiftiHeader::NiftiHeader()
  : datatype(0), bitsPerVoxel(0), sclSlope(0.0), sclInter(0.0), calMin(0.0), calMax(0.0),
    qformCode(0), sformCode(0), quaternB(0.0), quaternC(0.0), quaternD(0.0),
    qoffsetX(0.0), qoffsetY(0.0), qoffsetZ(0.0), qfac(1.0), freqDim(0), phaseDim(0), sliceDim(0),
    sliceCode(0), sliceStart(0), sliceEnd(0), sliceDuration(0.0), toffset(0.0), xyzUnits(0),
    timeUnits(0), intentCode(0), intentP1(0.0), intentP2(0.0), intentP3(0.0), niftiVersion(1)
{
  dim.fill(0);
  pixdim.fill(0.0);
  qform.fill(0.0);
  sform.fill(0.0);
}

// The members are written out by hand: a field added to the class must be added here too, or
// assigning from a temporary leaves its old value in place.
NiftiHeader& NiftiHeader::operator=(NiftiHeader&& h) noexcept
{
  description = std::move(h.description);
  intentName = std::move(h.intentName);
  auxillaryFile = std::move(h.auxillaryFile);
  fileName = std::move(h.fileName);
  dim = h.dim; pixdim = h.pixdim; datatype = h.datatype; bitsPerVoxel = h.bitsPerVoxel;
  sclSlope = h.sclSlope; sclInter = h.sclInter; calMin = h.calMin; calMax = h.calMax;
  qformCode = h.qformCode; sformCode = h.sformCode; qform = h.qform; sform = h.sform;
  quaternB = h.quaternB; quaternC = h.quaternC; quaternD = h.quaternD;
  qoffsetX = h.qoffsetX; qoffsetY = h.qoffsetY; qoffsetZ = h.qoffsetZ; qfac = h.qfac;
  freqDim = h.freqDim; phaseDim = h.phaseDim; sliceDim = h.sliceDim; sliceCode = h.sliceCode;
  sliceStart = h.sliceStart; sliceEnd = h.sliceEnd; sliceDuration = h.sliceDuration;
  toffset = h.toffset; xyzUnits = h.xyzUnits; timeUnits = h.timeUnits; intentCode = h.intentCode;
  intentP1 = h.intentP1; intentP2 = h.intentP2; intentP3 = h.intentP3;
  niftiVersion = h.niftiVersion;
  extensions = h.extensions;
  return *this;
}

NiftiHeader::~NiftiHeader()
{
  description.clear(); intentName.clear(); auxillaryFile.clear(); fileName.clear();
}

// The pointer refers to a member of this header, so it must not be used after the header is gone.
const std::array<double, 16>* NiftiHeader::orientation() const
{
  if (sformCode > 0) return &sform;
  if (qformCode > 0) return &qform;
  return nullptr;
}

bool NiftiHeader::isNeurological() const
{
  const std::array<double, 16>* m = orientation();
  if (!m) return false;
  const auto& a = *m;
  // Determinant of the upper-left 3x3 part, expanded along the first row; the translation at
  // indices 3, 7 and 11 plays no part. A diagonal of -2, 2, 2 gives -8 and so false, while 2, 2, 2
  // gives 8 and true. A singular matrix gives false.
  const double det = a[0] * (a[5] * a[10] - a[6] * a[9]) - a[1] * (a[4] * a[10] - a[6] * a[8]) +
                     a[2] * (a[4] * a[9] - a[5] * a[8]);
  return det > 0.0;
}

namespace {

struct NimDeleter { void operator()(nifti_image* p) const { if (p) nifti_image_free(p); } };

// Text that fills its whole field may have no terminating zero, so the scan is bounded by n.
std::string fixedText(const char* s, size_t n)
{
  size_t len = 0;
  while (len < n && s[len] != '\0') ++len;
  return std::string(s, len);
}

} // namespace

// The header record of an image the library has already read. Kept apart from
// loadHeader so the image reader, which holds the library's record anyway, fills
// the same record without opening the file a second time.
NiftiHeader headerOfImage(const nifti_image* nim, const std::string& filename)
{
  NiftiHeader h;
  for (int i = 0; i < 8; ++i) { h.dim[i] = nim->dim[i]; h.pixdim[i] = nim->pixdim[i]; }
  h.datatype = nim->datatype;
  h.bitsPerVoxel = nim->nbyper * 8;
  h.sclSlope = nim->scl_slope; h.sclInter = nim->scl_inter;
  h.calMin = nim->cal_min; h.calMax = nim->cal_max;
  h.qformCode = nim->qform_code; h.sformCode = nim->sform_code;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      // Row-major layout: row 1, column 3 lands at index 7.
      h.qform[r * 4 + c] = nim->qto_xyz.m[r][c];
      h.sform[r * 4 + c] = nim->sto_xyz.m[r][c];
    }
  h.quaternB = nim->quatern_b; h.quaternC = nim->quatern_c; h.quaternD = nim->quatern_d;
  h.qoffsetX = nim->qoffset_x; h.qoffsetY = nim->qoffset_y; h.qoffsetZ = nim->qoffset_z;
  h.qfac = nim->qfac;
  h.freqDim = nim->freq_dim; h.phaseDim = nim->phase_dim; h.sliceDim = nim->slice_dim;
  h.sliceCode = nim->slice_code; h.sliceStart = nim->slice_start; h.sliceEnd = nim->slice_end;
  h.sliceDuration = nim->slice_duration; h.toffset = nim->toffset;
  h.xyzUnits = nim->xyz_units; h.timeUnits = nim->time_units;
  h.intentCode = nim->intent_code;
  h.intentP1 = nim->intent_p1; h.intentP2 = nim->intent_p2; h.intentP3 = nim->intent_p3;
  // NIfTI-2 has a single-file and a paired-file type; every other type, ANALYZE included, is
  // reported as 1.
  h.niftiVersion = (nim->nifti_type == NIFTI_FTYPE_NIFTI2_1 || nim->nifti_type == NIFTI_FTYPE_NIFTI2_2) ? 2 : 1;
  h.description = fixedText(nim->descrip, sizeof(nim->descrip));
  h.intentName = fixedText(nim->intent_name, sizeof(nim->intent_name));
  h.auxillaryFile = fixedText(nim->aux_file, sizeof(nim->aux_file));
  h.fileName = nim->fname ? nim->fname : filename;
  for (int e = 0; e < nim->num_ext; ++e) {
    NiftiExtension ext;
    ext.esize = nim->ext_list[e].esize;
    ext.ecode = nim->ext_list[e].ecode;
    // esize counts the 8 bytes of the size and code fields as well, so an esize of 32 means 24
    // data bytes. At 8 or below edata stays empty.
    const int n = ext.esize > 8 ? ext.esize - 8 : 0;
    if (nim->ext_list[e].edata && n > 0) ext.edata.assign(nim->ext_list[e].edata, nim->ext_list[e].edata + n);
    h.extensions.push_back(ext);
  }
  return h;
}

NiftiHeader loadHeader(const std::string& filename)
{
  // Failures are reported through the exception, not by the library on stderr.
  nifti_set_debug_level(0);
  // Must come before the library opens the file: it throws on a bad header, so the read below is
  // not reached.
  checkImageFile(filename);
  // The 0 asks for the header without voxel data. The smart pointer frees the record even if the
  // copying throws.
  std::unique_ptr<nifti_image, NimDeleter> nim(nifti_image_read(filename.c_str(), 0));
  if (!nim) throw std::runtime_error("Could not read a NIfTI header from " + filename);
  return headerOfImage(nim.get(), filename);
}

} // namespace NiftiIO
