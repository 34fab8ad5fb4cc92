// Masked convolution of the first 3D volume of an image, optionally renormalised by
// the kernel weight that falls inside the mask, and its separable form.
#ifndef pelvar_convolve_h
#define pelvar_convolve_h

#include "lintaro/lintaro.h"
#include "pelvar/volume.h"

namespace PELVAR {

volume<float> convolve(const volume<float>& source, const volume<double>& kernel, const volume<float>& mask,
                       bool ignoremask, bool renormalise);

// Kernels along x, then y, then z.
volume<float> convolve_separable(const volume<float>& source, const NEWMAT::ColumnVector& kernelx,
                                 const NEWMAT::ColumnVector& kernely, const NEWMAT::ColumnVector& kernelz,
                                 const volume<float>& mask, bool ignoremask, bool renormalise);

} // namespace PELVAR

#endif
