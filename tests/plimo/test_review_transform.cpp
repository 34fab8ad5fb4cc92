#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "plimo/warpfns.h"

using PELVAR::volume;

namespace {

volume<float> smooth(int64_t nx, int64_t ny, int64_t nz, int64_t nt, double scale)
{
  volume<float> v(nx, ny, nz, nt);
  for (int64_t t = 0; t < nt; t++)
    for (int64_t k = 0; k < nz; k++)
      for (int64_t j = 0; j < ny; j++)
        for (int64_t i = 0; i < nx; i++)
          v(i, j, k, t) = static_cast<float>(scale * (std::sin(0.9 * i + 0.5 * t) + 0.3 * j * j - 0.2 * k * i));
  return v;
}

} // namespace

// The engine samples a field on another grid with its own extrapolation settings
// (the edge value repeated, as the input is not periodic): the field's own method
// must not change the result, with spline as with trilinear fields.
TEST(TransformFieldSampling, FieldOnAnotherGridIgnoresTheFieldsOwnMethod)
{
  const volume<float> f = smooth(8, 7, 5, 1, 1.0);
  f.setinterpolationmethod(PELVAR::trilinear);
  f.setextrapolationmethod(PELVAR::mirror);
  NEWMAT::Matrix A = NEWMAT::IdentityMatrix(4);
  A(1, 4) = 0.4;
  for (auto im : {PELVAR::trilinear, PELVAR::spline}) {
    // A coarser field that does not cover the whole output, so that edges are sampled.
    auto field = [im](PELVAR::extrapolation own) {
      volume<float> d = smooth(5, 4, 3, 3, 0.2);
      d.setdims(1.5f, 1.5f, 1.5f);
      d.setinterpolationmethod(im);
      d.setextrapolationmethod(own);
      return d;
    };
    volume<float> ref(8, 7, 5), deriv(8, 7, 5, 3);
    volume<char> refmask(8, 7, 5);
    PELVAR::general_transform_3partial(f, A, field(PELVAR::extraslice), ref, deriv, refmask, Utilities::NoOfThreads(2));
    const volume<float> refderiv(deriv);
    for (auto own : {PELVAR::zeropad, PELVAR::mirror, PELVAR::periodic}) {
      volume<float> out(8, 7, 5), dv(8, 7, 5, 3);
      volume<char> mask(8, 7, 5);
      PELVAR::general_transform_3partial(f, A, field(own), out, dv, mask, Utilities::NoOfThreads(2));
      for (int64_t i = 0; i < out.totalElements(); i++) {
        ASSERT_FLOAT_EQ(out.fbegin()[i], ref.fbegin()[i]) << "interp " << im << " own " << own << " voxel " << i;
        ASSERT_EQ(mask.fbegin()[i], refmask.fbegin()[i]) << i;
      }
      for (int64_t i = 0; i < dv.totalElements(); i++) ASSERT_FLOAT_EQ(dv.fbegin()[i], refderiv.fbegin()[i]) << i;
    }
  }
}
