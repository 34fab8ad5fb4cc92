/*
 * Checks that copied NIfTI extensions own their bytes, that move assignment carries header fields
 * over, and that a header survives a trip through a file. The last test builds an image with the
 * nifti2_io C library, writes it to a scratch directory and reads it back with loadHeader. It then
 * edits a copy of the result to see how the orientation answer follows the sform values and the
 * two form codes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include <nifti2_io.h>

#include "hexlo/NiftiHeader.h"
#include "../common/test_util.h"

TEST(NiftiExtension, CopiesAreIndependent)
{
  NiftiIO::NiftiExtension a;
  a.esize = 24;
  a.ecode = 6;
  a.edata = {'a', 'b', 'c'};
  NiftiIO::NiftiExtension b(a);
  NiftiIO::NiftiExtension c;
  c = a;
  // Written only after both copies exist, so storage shared with b or c would show up as 'z' in
  // them.
  a.edata[0] = 'z';
  for (const auto* e : {&b, &c}) {
    EXPECT_EQ(e->esize, 24);
    EXPECT_EQ(e->ecode, 6);
    EXPECT_EQ(e->edata, std::vector<char>({'a', 'b', 'c'}));
  }
}

TEST(NiftiHeader, MoveAssignmentTakesTextAndCopiesTheRest)
{
  NiftiIO::NiftiHeader h;
  h.description = "descr";
  h.fileName = "f.nii";
  h.dim = {3, 4, 5, 6, 1, 1, 1, 1};
  h.sformCode = 2;
  NiftiIO::NiftiHeader g;
  g = std::move(h);
  EXPECT_EQ(g.description, "descr");
  EXPECT_EQ(g.fileName, "f.nii");
  EXPECT_EQ(g.dim[3], 6);
  EXPECT_EQ(g.sformCode, 2);
}

TEST(NiftiHeader, LoadsHeaderFieldsAndOrientation)
{
  const test_util::ScratchDir scratch("dravel_hexlo_");
  const std::string& dir = scratch.path();
  // Element 0 is the number of dimensions in use, 4 here, and the sizes 3, 2, 2, 5 follow it.
  const int64_t dims[8] = {4, 3, 2, 2, 5, 1, 1, 1};
  nifti_image* nim = nifti_make_new_nim(dims, DT_INT16, 1);
  ASSERT_NE(nim, nullptr);
  // The image struct holds the x spacing twice, so both places get the same value.
  nim->pixdim[1] = nim->dx = 1.5;
  nim->sform_code = 1;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) nim->sto_xyz.m[r][c] = (r == c) ? 1.0 : 0.0;
  nim->sto_xyz.m[0][0] = 1.5;   // positive determinant: neurological
  nim->scl_slope = 2.0;
  std::snprintf(nim->descrip, sizeof(nim->descrip), "%s", "hello");
  const std::string name = dir + "/h.nii.gz";
  nifti_set_filenames(nim, name.c_str(), 0, 1);
  nifti_image_write(nim);
  nifti_image_free(nim);

  const NiftiIO::NiftiHeader h = NiftiIO::loadHeader(name);
  EXPECT_EQ(h.dim[0], 4);
  EXPECT_EQ(h.dim[1], 3);
  EXPECT_EQ(h.dim[4], 5);
  EXPECT_DOUBLE_EQ(h.pixdim[1], 1.5);
  EXPECT_EQ(h.datatype, DT_INT16);
  EXPECT_DOUBLE_EQ(h.sclSlope, 2.0);
  EXPECT_EQ(h.description, "hello");
  EXPECT_EQ(h.sformCode, 1);
  EXPECT_TRUE(h.isNeurological());
  NiftiIO::NiftiHeader r = h;
  // The matrix is now diag(-1.5, 1, 1), whose determinant is -1.5, so the sign test turns over.
  r.sform[0] = -1.5;
  EXPECT_FALSE(r.isNeurological());
  // With both codes zero, orientation() returns null, so callers must test the pointer before
  // reading a matrix through it.
  r.sformCode = 0;
  r.qformCode = 0;
  EXPECT_FALSE(r.isNeurological());   // no orientation: nothing to flip
  EXPECT_EQ(r.orientation(), nullptr);

  EXPECT_THROW(NiftiIO::loadHeader(dir + "/missing.nii"), std::runtime_error);
}
