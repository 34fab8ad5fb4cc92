// Coordinate kernels: affine and per-slice transforms of voxel positions, with
// displacement fields read at the voxel itself, and the slice-to-volume positions.
#include "cuda/DravelKernels_coords.h"

namespace DravelKernels {

namespace {

// Each transform reads a voxel's whole input into a Point before store writes any component, which
// lets the coordinate arrays serve as input and output at once.
struct Point {
  float x, y, z;
};

__device__ inline Point input_point(int id, int xsz, int ysz, const float* xc, const float* yc, const float* zc,
                                    bool tec)
{
  // With tec false the three arrays are never read, so a caller that wants the grid point can pass
  // null pointers.
  if (tec) return Point{xc[id], yc[id], zc[id]};
  // The integer divisions come before the conversion to float. With xsz 4 and ysz 3, id 17 gives x
  // = 17 % 4 = 1, y = 4 % 3 = 1 and z = 17 / 12 = 1.
  return Point{float(id % xsz), float((id / xsz) % ysz), float(id / (xsz * ysz))};
}

// A (12 floats, row order) times (p, 1), plain multiplies and adds left to right.
__device__ inline Point affine(const float* A, const Point& p)
{
  // The fourth row is taken as 0 0 0 1 and not stored. Thread and block forms both come through
  // this one expression, so a voxel gets the same operations in either.
  return Point{A[0] * p.x + A[1] * p.y + A[2] * p.z + A[3], A[4] * p.x + A[5] * p.y + A[6] * p.z + A[7],
               A[8] * p.x + A[9] * p.y + A[10] * p.z + A[11]};
}

__device__ inline float field_at(const float* f, int id) { return f ? f[id] : 0.0f; }

__device__ inline void store(const Point& p, int id, float* xc, float* yc, float* zc)
{
  xc[id] = p.x;
  yc[id] = p.y;
  zc[id] = p.z;
}

// The z, in R's input space, at which (xx, yy, z) moved by R and displaced by zf
// lands on the plane zz: the acquired slice plane is fixed, the volume is not.
__device__ inline float volume_z(const float* R, float xx, float yy, float zz, float zf)
{
  // Solves R[8] xx + R[9] yy + R[10] z + R[11] + zf = zz for z, so R[10] must not be zero. With
  // R[8] = R[9] = 0, R[10] = 1, R[11] = 2, zf = 0.5 and zz = 10 the result is 7.5.
  return (zz - R[8] * xx - R[9] * yy - R[11] - zf) / R[10];
}

// Slice k's voxel at p (grid or stored position) to its in-plane model position, the
// slice index as z, and in zvolume the model z it lands on.
__device__ inline void slice_to_vol_xyz_at(int id, int k, const Point& p, const float* xfield, const float* yfield,
                                           const float* zfield, const float* M1, const float* R, const float* M2,
                                           float* xcoord, float* ycoord, float* zcoord, float* zvolume)
{
  // Each slice has its own 12 floats in R, so slice 2 starts at R[24]; M1 and M2 are shared by all
  // slices.
  const float* Rk = R + 12 * k;
  const float xf = field_at(xfield, id), yf = field_at(yfield, id), zf = field_at(zfield, id);
  // Only the diagonal and the translation of M1 enter. Off-diagonal elements are ignored, so M1
  // has to be a pure scale and shift for this to equal the full product; the same holds for M2
  // below.
  const float xx = M1[0] * p.x + M1[3];
  const float yy = M1[5] * p.y + M1[7];
  const float zz = M1[10] * p.z + M1[11];
  // zv has to be known before x and y, because the rows of Rk below mix it into both. With zz in
  // its place they would belong to a point that Rk and the field need not bring onto the slice
  // plane.
  const float zv = volume_z(Rk, xx, yy, zz, zf);
  const float xxx = Rk[0] * xx + Rk[1] * yy + Rk[2] * zv + Rk[3] + xf;
  const float yyy = Rk[4] * xx + Rk[5] * yy + Rk[6] * zv + Rk[7] + yf;
  xcoord[id] = M2[0] * xxx + M2[3];
  ycoord[id] = M2[5] * yyy + M2[7];
  // z leaves as the slice index and not as a position, so a later transform with tec true would
  // take k as its z. The position is kept in zvolume alone.
  zcoord[id] = float(k);
  zvolume[id] = M2[10] * zv + M2[11];
}

// The same with only z moved: x and y keep p.
__device__ inline void slice_to_vol_z_at(int id, int k, const Point& p, const float* zfield, const float* M1,
                                         const float* R, const float* M2, float* xcoord, float* ycoord,
                                         float* zcoord)
{
  // xx and yy serve only to solve for z here; they are not written back.
  const float xx = M1[0] * p.x + M1[3];
  const float yy = M1[5] * p.y + M1[7];
  const float zz = M1[10] * p.z + M1[11];
  const float zv = volume_z(R + 12 * k, xx, yy, zz, field_at(zfield, id));
  xcoord[id] = p.x;
  ycoord[id] = p.y;
  zcoord[id] = M2[10] * zv + M2[11];
}

} // namespace

__global__ void make_coordinates(int xsz, int ysz, int zsz, float* xcoord, float* ycoord, float* zcoord, int max_id)
{
  (void)zsz;
  // Blocks are launched whole, so the last one can reach past the voxels: with blocks of 64 and
  // max_id 130, block 2 keeps threads 0 and 1 and drops the other 62.
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  store(input_point(id, xsz, ysz, nullptr, nullptr, nullptr, false), id, xcoord, ycoord, zcoord);
}

// Transforms the coordinate arrays in place. With tec false their contents are replaced from the
// grid; with tec true the call continues from what is stored, so successive calls compose, the
// later matrix acting last.
__global__ void affine_transform_coordinates(int xsz, int ysz, int zsz, float A11, float A12, float A13, float A14,
                                             float A21, float A22, float A23, float A24, float A31, float A32,
                                             float A33, float A34, float* xcoord, float* ycoord, float* zcoord,
                                             bool tec, int max_id)
{
  (void)zsz;
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  const float A[12] = {A11, A12, A13, A14, A21, A22, A23, A24, A31, A32, A33, A34};
  store(affine(A, input_point(id, xsz, ysz, xcoord, ycoord, zcoord, tec)), id, xcoord, ycoord, zcoord);
}

__global__ void slice_wise_affine_transform_coordinates(int xsz, int ysz, int zsz, const float* A, float* xcoord,
                                                        float* ycoord, float* zcoord, bool tec, int max_id)
{
  (void)zsz;
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  // The slice comes from the voxel index and not from the stored z, so a voxel keeps its slice's
  // matrix even after earlier transforms have moved its z.
  const int k = id / (xsz * ysz);
  store(affine(A + 12 * k, input_point(id, xsz, ysz, xcoord, ycoord, zcoord, tec)), id, xcoord, ycoord, zcoord);
}

// Applies A, then the displacement, then M; the order matters because the field is added in the
// space A maps into. With A the identity, an x displacement of 0.5 and M doubling x, a voxel at x
// = 3 ends at 7, not 6.5.
__global__ void general_transform_coordinates(int xsz, int ysz, int zsz, const float* xfield, const float* yfield,
                                              const float* zfield, float A11, float A12, float A13, float A14,
                                              float A21, float A22, float A23, float A24, float A31, float A32,
                                              float A33, float A34, float M11, float M12, float M13, float M14,
                                              float M21, float M22, float M23, float M24, float M31, float M32,
                                              float M33, float M34, float* xcoord, float* ycoord, float* zcoord,
                                              bool tec, int max_id)
{
  (void)zsz;
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  const float A[12] = {A11, A12, A13, A14, A21, A22, A23, A24, A31, A32, A33, A34};
  const float M[12] = {M11, M12, M13, M14, M21, M22, M23, M24, M31, M32, M33, M34};
  Point p = affine(A, input_point(id, xsz, ysz, xcoord, ycoord, zcoord, tec));
  p = Point{p.x + field_at(xfield, id), p.y + field_at(yfield, id), p.z + field_at(zfield, id)};
  store(affine(M, p), id, xcoord, ycoord, zcoord);
}

__global__ void slice_wise_general_transform_coordinates(int xsz, int ysz, int zsz, const float* xfield,
                                                         const float* yfield, const float* zfield, const float* A,
                                                         const float* M, float* xcoord, float* ycoord,
                                                         float* zcoord, bool tec, int max_id)
{
  (void)zsz;
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  // One k selects from both A and M, so the two arrays must hold their slices in the same order.
  const int k = id / (xsz * ysz);
  Point p = affine(A + 12 * k, input_point(id, xsz, ysz, xcoord, ycoord, zcoord, tec));
  p = Point{p.x + field_at(xfield, id), p.y + field_at(yfield, id), p.z + field_at(zfield, id)};
  store(affine(M + 12 * k, p), id, xcoord, ycoord, zcoord);
}

__global__ void general_transform_coordinates_at(const int* ids, int xsz, int ysz, const float* xfield,
                                                 const float* yfield, const float* zfield, const float* A,
                                                 const float* M, int per_slice, float* xcoord, float* ycoord,
                                                 float* zcoord, int max_id)
{
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= max_id) return;
  const int id = ids[t];
  // With per_slice 0 every entry uses the first 12 floats. Otherwise, for slices of 100 voxels, id
  // 250 lies in slice 2 and reads both matrices from offset 24.
  const int m = per_slice ? 12 * (id / (xsz * ysz)) : 0;
  // The input is the grid point and never the stored coordinates, so the result does not depend on
  // what the arrays held, and an id listed twice gets the same values twice.
  Point p = affine(A + m, input_point(id, xsz, ysz, nullptr, nullptr, nullptr, false));
  p = Point{p.x + field_at(xfield, id), p.y + field_at(yfield, id), p.z + field_at(zfield, id)};
  store(affine(M + m, p), id, xcoord, ycoord, zcoord);
}

__global__ void slice_to_vol_xyz_coordinates(int xsz, int ysz, int zsz, const float* xfield, const float* yfield,
                                             const float* zfield, const float* M1, const float* R, const float* M2,
                                             float* xcoord, float* ycoord, float* zcoord, float* zvolume, bool tec,
                                             int max_id)
{
  (void)zsz;
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  slice_to_vol_xyz_at(id, id / (xsz * ysz), input_point(id, xsz, ysz, xcoord, ycoord, zcoord, tec), xfield, yfield,
                      zfield, M1, R, M2, xcoord, ycoord, zcoord, zvolume);
}

// Takes the same fields as the xyz form, but only zfield acts: in-plane displacements change
// neither x and y nor the solved z.
__global__ void slice_to_vol_z_coordinates(int xsz, int ysz, int zsz, const float* xfield, const float* yfield,
                                           const float* zfield, const float* M1, const float* R, const float* M2,
                                           float* xcoord, float* ycoord, float* zcoord, bool tec, int max_id)
{
  (void)zsz;
  (void)xfield;
  (void)yfield;
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  slice_to_vol_z_at(id, id / (xsz * ysz), input_point(id, xsz, ysz, xcoord, ycoord, zcoord, tec), zfield, M1, R, M2,
                    xcoord, ycoord, zcoord);
}

__global__ void implicit_coord_sub(unsigned int xs, unsigned int ys, unsigned int zs, float* x, float* y, float* z,
                                   int max_id)
{
  (void)zs;
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= max_id) return;
  // Turns absolute positions into displacements from the grid: with xs 4 and ys 3, a stored x of
  // 1.25 at id 17 becomes 0.25. A second call would subtract the grid again.
  const unsigned int uid = unsigned(id);
  x[id] -= float(uid % xs);
  y[id] -= float((uid / xs) % ys);
  z[id] -= float(uid / (xs * ys));
}

} // namespace DravelKernels

#ifndef __HIPCC__
namespace DravelKernels {

namespace {

// The voxel (i, j, k) of each id of the current block below max_id, in order: one
// division for the first id, then a step along x with carries.
template <class F>
void for_block_voxels(int xsz, int ysz, int max_id, F f)
{
  const int first = int(blockIdx.x * blockDim.x);
  // Clipping at max_id replaces the per-thread test, and a block that starts at or past max_id
  // does nothing.
  const int end = first + int(blockDim.x) < max_id ? first + int(blockDim.x) : max_id;
  if (first >= end) return;
  int i = first % xsz, j = (first / xsz) % ysz, k = first / (xsz * ysz);
  for (int id = first; id < end; id++) {
    // The floats are converted from the integer indices each time, as in input_point, so both
    // forms start from equal values.
    f(id, Point{float(i), float(j), float(k)});
    // With xsz 4 and ysz 3, id 11 is (3, 2, 0); both carries happen and id 12 becomes (0, 0, 1).
    if (++i == xsz) {
      i = 0;
      if (++j == ysz) {
        j = 0;
        k++;
      }
    }
  }
}

} // namespace

// Stands in for the thread form voxel by voxel, so a change to the arithmetic of either belongs in
// both; only the source of the grid indices differs.
void affine_transform_coordinates_block(int xsz, int ysz, int zsz, float A11, float A12, float A13, float A14,
                                        float A21, float A22, float A23, float A24, float A31, float A32, float A33,
                                        float A34, float* xcoord, float* ycoord, float* zcoord, bool tec, int max_id)
{
  (void)zsz;
  const float A[12] = {A11, A12, A13, A14, A21, A22, A23, A24, A31, A32, A33, A34};
  for_block_voxels(xsz, ysz, max_id, [&](int id, const Point& ijk) {
    store(affine(A, tec ? Point{xcoord[id], ycoord[id], zcoord[id]} : ijk), id, xcoord, ycoord, zcoord);
  });
}

void general_transform_coordinates_block(int xsz, int ysz, int zsz, const float* xfield, const float* yfield,
                                         const float* zfield, float A11, float A12, float A13, float A14, float A21,
                                         float A22, float A23, float A24, float A31, float A32, float A33, float A34,
                                         float M11, float M12, float M13, float M14, float M21, float M22, float M23,
                                         float M24, float M31, float M32, float M33, float M34, float* xcoord,
                                         float* ycoord, float* zcoord, bool tec, int max_id)
{
  (void)zsz;
  const float A[12] = {A11, A12, A13, A14, A21, A22, A23, A24, A31, A32, A33, A34};
  const float M[12] = {M11, M12, M13, M14, M21, M22, M23, M24, M31, M32, M33, M34};
  for_block_voxels(xsz, ysz, max_id, [&](int id, const Point& ijk) {
    Point p = affine(A, tec ? Point{xcoord[id], ycoord[id], zcoord[id]} : ijk);
    p = Point{p.x + field_at(xfield, id), p.y + field_at(yfield, id), p.z + field_at(zfield, id)};
    store(affine(M, p), id, xcoord, ycoord, zcoord);
  });
}

void slice_to_vol_xyz_coordinates_block(int xsz, int ysz, int zsz, const float* xfield, const float* yfield,
                                        const float* zfield, const float* M1, const float* R, const float* M2,
                                        float* xcoord, float* ycoord, float* zcoord, float* zvolume, bool tec,
                                        int max_id)
{
  (void)zsz;
  for_block_voxels(xsz, ysz, max_id, [&](int id, const Point& ijk) {
    // ijk.z is the stepped slice number turned back to int, which is exact up to 2^24. It picks
    // the slice's matrix even when tec takes the point itself from the arrays.
    slice_to_vol_xyz_at(id, int(ijk.z), tec ? Point{xcoord[id], ycoord[id], zcoord[id]} : ijk, xfield, yfield, zfield,
                        M1, R, M2, xcoord, ycoord, zcoord, zvolume);
  });
}

void slice_to_vol_z_coordinates_block(int xsz, int ysz, int zsz, const float* xfield, const float* yfield,
                                      const float* zfield, const float* M1, const float* R, const float* M2,
                                      float* xcoord, float* ycoord, float* zcoord, bool tec, int max_id)
{
  (void)zsz;
  (void)xfield;
  (void)yfield;
  for_block_voxels(xsz, ysz, max_id, [&](int id, const Point& ijk) {
    slice_to_vol_z_at(id, int(ijk.z), tec ? Point{xcoord[id], ycoord[id], zcoord[id]} : ijk, zfield, M1, R, M2, xcoord,
                      ycoord, zcoord);
  });
}

} // namespace DravelKernels

#include "cuda/hipcpu/hipcpu_blocks.h"
// These five kernels have no block function above; the other four are tied to theirs by BlockForm
// in the header. The header names the same five with HIPCPU_SAME_FILE_BLOCKS, so the two lists
// have to change together.
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::make_coordinates)
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::slice_wise_affine_transform_coordinates)
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::slice_wise_general_transform_coordinates)
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::implicit_coord_sub)
HIPCPU_SAME_FILE_BLOCKS_HERE(DravelKernels::general_transform_coordinates_at)
#endif
