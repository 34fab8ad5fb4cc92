/*
 * Computes each output voxel as a weighted sum of source voxels around it, taking only those
 * inside the image and, unless ignoremask is set, inside the mask. convolve prepares the bounds
 * and a result copied from the source, then runs a per-voxel functor in parallel that reads the
 * source and writes its own element of the result. convolve_separable chains three such passes
 * with one-dimensional kernels, each reading the output of the one before.
 */
#include "pelvar/convolve.h"

#include <iostream>

namespace PELVAR {

namespace {

// What one voxel of the convolution needs; every call gets its own copy.
struct ConvolveStep
{
  // The reference members are bound to convolve's arguments and locals, so a step is usable only
  // while that call is running.
  const bool& ignoremask;
  const volume<float>& mask;
  const int& midx;
  const int& midy;
  const int& midz;
  const volume<double>& kernel;
  const int& ux;
  const int& lx;
  const int& uy;
  const int& ly;
  const int& uz;
  const int& lz;
  const volume<float>& source;
  const bool& renormalise;
  volume<float>& result;
  float* out;          // writable block of the result, taken once on the calling thread

  void operator()(const std::tuple<long, long, long>& v) const
  {
    const int x = static_cast<int>(std::get<0>(v));
    const int y = static_cast<int>(std::get<1>(v));
    const int z = static_cast<int>(std::get<2>(v));
    const float* src = source.fbegin();
    const float* msk = ignoremask ? nullptr : mask.fbegin();
    const double* ker = kernel.fbegin();
    const int64_t sx = source.xsize(), sxy = source.xsize() * source.ysize();
    // A voxel outside the mask is not written and keeps the source value that result was copied
    // with. The negated test also counts a NaN mask value as outside.
    if (!ignoremask && !(msk[z * sxy + y * sx + x] > 0.5f)) return;
    const int kx = static_cast<int>(kernel.xsize()), ky = static_cast<int>(kernel.ysize()),
              kz = static_cast<int>(kernel.zsize());
    // Each addition is done in double and rounded back to float, so changing the loop order or
    // these types can change the last digits.
    float val = 0.0f, norm = 0.0f;
    for (int mz = 0; mz < kz; ++mz) {
      // The kernel is applied without mirroring: index 0 meets the lowest neighbour. With size 3,
      // midz is 1 and z = 5 reads slices 4 to 6; with size 4, midz is still 1 and it reads 4 to 7.
      const int tz = z - midz + mz;
      if (tz < lz || tz > uz) continue;
      for (int my = 0; my < ky; ++my) {
        const int ty = y - midy + my;
        if (ty < ly || ty > uy) continue;
        for (int mx = 0; mx < kx; ++mx) {
          const int tx = x - midx + mx;
          if (tx < lx || tx > ux) continue;
          const int64_t ti = tz * sxy + ty * sx + tx;
          if (!ignoremask && !(msk[ti] > 0.5f)) continue;
          const double kv = ker[(static_cast<int64_t>(mz) * ky + my) * kx + mx];
          val = static_cast<float>(static_cast<double>(val) + static_cast<double>(src[ti]) * kv);
          norm = static_cast<float>(static_cast<double>(norm) + kv);
        }
      }
    }
    float r = val;
    // With weights 0.25, 0.5, 0.25 along x, only 0.75 falls inside at x = 0, so a constant image
    // of 4 sums to 3 and the division restores 4. A weight sum near zero leaves the plain sum.
    if (renormalise && std::fabs(norm) > 1e-12) r = val / norm;
    out[z * sxy + y * sx + x] = r;
  }
};

} // namespace

volume<float> convolve(const volume<float>& source, const volume<double>& kernel, const volume<float>& mask,
                       bool ignoremask, bool renormalise)
{
  if (!ignoremask && !samesize(mask, source))
    imthrow("convolve: mask and source are not the same size", 10);
  if ((kernel.maxz() - kernel.minz()) % 2 == 1 || (kernel.maxy() - kernel.miny()) % 2 == 1 ||
      (kernel.maxx() - kernel.minx()) % 2 == 1)
    std::cerr << "WARNING:: Off-centre convolution being performed as kernel" << " has even dimensions" << std::endl;
  volume<float> result(source);
  const int lx = 0, ly = 0, lz = 0;
  const int ux = static_cast<int>(result.xsize()) - 1, uy = static_cast<int>(result.ysize()) - 1,
            uz = static_cast<int>(result.zsize()) - 1;
  const int midx = static_cast<int>((kernel.xsize() - 1) / 2), midy = static_cast<int>((kernel.ysize() - 1) / 2),
            midz = static_cast<int>((kernel.zsize() - 1) / 2);
  float* out = result.nsfbegin();
  ConvolveStep step{ignoremask, mask, midx, midy, midz, kernel, ux, lx, uy, ly, uz, lz, source, renormalise, result, out};
  Utilities::parfor(static_cast<int>(source.nthreads()), step, result.vbegin(), result.vend());
  return result;
}

volume<float> convolve_separable(const volume<float>& source, const NEWMAT::ColumnVector& kernelx,
                                 const NEWMAT::ColumnVector& kernely, const NEWMAT::ColumnVector& kernelz,
                                 const volume<float>& mask, bool ignoremask, bool renormalise)
{
  volume<float> result(source);
  const int nx = kernelx.Nrows(), ny = kernely.Nrows(), nz = kernelz.Nrows();
  volume<double> kx(nx, 1, 1, Utilities::NoOfThreads(0));
  volume<double> ky(1, ny, 1, Utilities::NoOfThreads(0));
  volume<double> kz(1, 1, nz, Utilities::NoOfThreads(0));
  for (int n = 1; n <= nx; ++n) kx.value(n - 1, 0, 0) = kernelx(n);
  for (int n = 1; n <= ny; ++n) ky.value(0, n - 1, 0) = kernely(n);
  for (int n = 1; n <= nz; ++n) kz.value(0, 0, n - 1) = kernelz(n);
  // Each pass renormalises by the weight found along its own axis, so near an irregular mask edge
  // the result can depend on the axis order and differ from a single pass with the full 3D kernel.
  result = convolve(result, kx, mask, ignoremask, renormalise);
  result = convolve(result, ky, mask, ignoremask, renormalise);
  result = convolve(result, kz, mask, ignoremask, renormalise);
  return result;
}

} // namespace PELVAR
