// Device coordinate sets: construction, affine and per-slice transforms, differences
// and host copies.
#define DRAVEL_WRAP_FILE "CudaVolume.cpp"
#include "cuda/CudaVolume_coordinates.h"

#include <thrust/copy.h>
#include <thrust/functional.h>
#include <thrust/host_vector.h>
#include <thrust/transform.h>

#include "DravelException.h"
#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/DravelKernels_coords.h"
#include "orvik/asciimatrix.h"

namespace DRAVEL {

namespace {

// Flattens the top three rows in row order, so element (r, c), counted from 1 as NEWMAT does,
// lands in out[4 * (r - 1) + c - 1]; the y translation (2, 4), for example, goes to out[7]. A
// needs at least 3 rows and 4 columns, and out must have room for 12 floats.
void top_rows(const NEWMAT::Matrix& A, float* out)
{
  for (int r = 1; r <= 3; r++)
    for (int c = 1; c <= 4; c++) *out++ = static_cast<float>(A(r, c));
}

} // namespace

// The storage is allocated in full and zero-filled even when init is false, so the transforms can
// write their results through the raw pointers without resizing. Casting to size_t before
// multiplying keeps the element count from being computed in 32 bits.
CudaImageCoordinates::CudaImageCoordinates(unsigned int xn, unsigned int yn, unsigned int zn, bool init) try
  : _xn(xn), _yn(yn), _zn(zn), _x(size_t(xn) * yn * zn, 0.0f), _y(size_t(xn) * yn * zn, 0.0f),
    _z(size_t(xn) * yn * zn, 0.0f), _init(false)
{
  if (init) init_coord();
} DRAVEL_CATCH("DRAVEL::CudaImageCoordinates::CudaImageCoordinates(unsigned int, unsigned int, unsigned int, bool)")

unsigned int CudaImageCoordinates::Size(unsigned int indx) const try
{
  if (indx > 2) throw DravelException("CudaImageCoordinates::Size: Index out of range.");
  return indx == 0 ? _xn : (indx == 1 ? _yn : _zn);
} DRAVEL_CATCH("unsigned int DRAVEL::CudaImageCoordinates::Size(unsigned int) const")

void CudaImageCoordinates::init_coord() try
{
  // An empty grid would give a launch of zero blocks, so the launch is skipped.
  if (Size() > 0) {
    // nblocks() rounds up: 300 points give 3 blocks of 128, or 384 threads. Size() goes along as
    // the last argument so that the kernel can tell the surplus threads from real points.
    hipLaunchKernelGGL(DravelKernels::make_coordinates, dim3(nblocks()), dim3(threads_per_block), 0, 0, int(_xn),
                       int(_yn), int(_zn), XPtr(), YPtr(), ZPtr(), int(Size()));
    DravelCudaHelperFunctions::CudaSync("DravelKernels::make_coordinates");
  }
  _init = true;
} DRAVEL_CATCH("void DRAVEL::CudaImageCoordinates::init_coord()")

void CudaImageCoordinates::Transform(const NEWMAT::Matrix& A) try
{
  float a[12];
  top_rows(A, a);
  if (Size() > 0) {
    // _init still describes the state before this call and tells the kernel whether its input is
    // the grid or the storage. It must therefore not be set until after the launch.
    hipLaunchKernelGGL(DravelKernels::affine_transform_coordinates, dim3(nblocks()), dim3(threads_per_block), 0, 0,
                       int(_xn), int(_yn), int(_zn), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                       a[10], a[11], XPtr(), YPtr(), ZPtr(), _init, int(Size()));
    DravelCudaHelperFunctions::CudaSync("DravelKernels::affine_transform_coordinates");
  }
  _init = true;
} DRAVEL_CATCH("void DRAVEL::CudaImageCoordinates::Transform(const NEWMAT::Matrix &)")

void CudaImageCoordinates::Transform(const std::vector<NEWMAT::Matrix>& A) try
{
  // The kernel looks up a matrix for each slice without knowing how many were packed, so a shorter
  // list would be read past its end.
  if (A.size() != _zn) throw DravelException("CudaImageCoordinates::Transform: Mismatched vector of matrices A");
  // A named local keeps the device buffer alive until the synchronisation below has finished with
  // the kernel that reads it.
  const thrust::device_vector<float> dA = repack_vector_of_matrices(A);
  if (Size() > 0) {
    hipLaunchKernelGGL(DravelKernels::slice_wise_affine_transform_coordinates, dim3(nblocks()),
                       dim3(threads_per_block), 0, 0, int(_xn), int(_yn), int(_zn),
                       thrust::raw_pointer_cast(dA.data()), XPtr(), YPtr(), ZPtr(), _init, int(Size()));
    DravelCudaHelperFunctions::CudaSync("DravelKernels::slice_wise_affine_transform_coordinates");
  }
  _init = true;
} DRAVEL_CATCH("void DRAVEL::CudaImageCoordinates::Transform(const std::vector<NEWMAT::Matrix> &)")

CudaImageCoordinates& CudaImageCoordinates::operator-=(const CudaImageCoordinates& rhs) try
{
  if (Size() != rhs.Size()) throw DravelException("CudaImageCoordinates::operator-=: Size mismatch.");
  // The subtraction works in place on the storage, so an implicit set first has to have its grid
  // points written there.
  if (!_init) init_coord();
  // A stored rhs is subtracted element by element. An implicit one has no points in its storage,
  // so the kernel works them out from the voxel index and rhs can stay const.
  if (rhs._init) {
    DravelCudaHelperFunctions::ThrustCall(
        [&] {
          thrust::transform(_x.begin(), _x.end(), rhs._x.begin(), _x.begin(), thrust::minus<float>());
          thrust::transform(_y.begin(), _y.end(), rhs._y.begin(), _y.begin(), thrust::minus<float>());
          thrust::transform(_z.begin(), _z.end(), rhs._z.begin(), _z.begin(), thrust::minus<float>());
        },
        "thrust::system_error thrown in CudaImageCoordinates::::operator-= with message: ");
  }
  else if (Size() > 0) {
    // Not synchronised here: the next checked runtime call reports a failure.
    hipLaunchKernelGGL(DravelKernels::implicit_coord_sub, dim3(nblocks()), dim3(threads_per_block), 0, 0, _xn, _yn,
                       _zn, XPtr(), YPtr(), ZPtr(), int(Size()));
  }
  return *this;
} DRAVEL_CATCH("DRAVEL::CudaImageCoordinates &DRAVEL::CudaImageCoordinates::operator-=(const DRAVEL::CudaImageCoordinates &)")

NEWMAT::Matrix CudaImageCoordinates::AsMatrix() const try
{
  // Three bulk copies to the host, because reading a device_vector element by element would cost
  // one transfer for each value.
  const thrust::host_vector<float> x = _x, y = _y, z = _z;
  NEWMAT::Matrix M(int(Size()), 3);
  for (unsigned int r = 0; r < Size(); r++) {
    M(int(r) + 1, 1) = x[r];
    M(int(r) + 1, 2) = y[r];
    M(int(r) + 1, 3) = z[r];
  }
  return M;
} DRAVEL_CATCH("NEWMAT::Matrix DRAVEL::CudaImageCoordinates::AsMatrix() const")

void CudaImageCoordinates::Write(const std::string& fname, unsigned int n) const try
{
  const NEWMAT::Matrix M = AsMatrix();
  if (n > 0 && n < Size()) ORVIK::write_ascii_matrix(fname, NEWMAT::Matrix(M.Rows(1, int(n))));
  else ORVIK::write_ascii_matrix(fname, M);
} DRAVEL_CATCH("void DRAVEL::CudaImageCoordinates::Write(const std::string &, unsigned int) const")

thrust::device_vector<float> CudaImageCoordinates::repack_matrix(const NEWMAT::Matrix& A) try
{
  thrust::host_vector<float> h(12);
  top_rows(A, h.data());
  return thrust::device_vector<float>(h);
} DRAVEL_CATCH("thrust::device_vector<float> DRAVEL::CudaImageCoordinates::repack_matrix(const NEWMAT::Matrix &)")

thrust::device_vector<float> CudaImageCoordinates::repack_vector_of_matrices(const std::vector<NEWMAT::Matrix>& A) try
{
  thrust::host_vector<float> h(12 * A.size());
  // Matrix m starts at offset 12 * m, so the x translation of slice 2 is at 24 + 3 = 27.
  for (size_t m = 0; m < A.size(); m++) top_rows(A[m], h.data() + 12 * m);
  return thrust::device_vector<float>(h);
} DRAVEL_CATCH("thrust::device_vector<float> DRAVEL::CudaImageCoordinates::repack_vector_of_matrices(const std::vector<NEWMAT::Matrix> &)")

} // namespace DRAVEL
