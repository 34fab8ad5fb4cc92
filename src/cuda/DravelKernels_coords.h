// Kernels of device coordinate sets: one thread per voxel, i = id mod xsz,
// j = (id / xsz) mod ysz, k = id / (xsz*ysz). Matrices come as their top three rows
// in row order (12 floats), per-slice matrices as 12 floats per slice chosen by k.
// tec says whether the input points are stored (else the point is (i, j, k)). A null
// field pointer means no displacement.
#ifndef DravelKernels_coords_h
#define DravelKernels_coords_h

#include "cuda/DravelHip.h"

namespace DravelKernels {

__global__ void make_coordinates(int xsz, int ysz, int zsz, float* xcoord, float* ycoord, float* zcoord,
                                 int max_id);
__global__ void affine_transform_coordinates(int xsz, int ysz, int zsz, float A11, float A12, float A13, float A14,
                                             float A21, float A22, float A23, float A24, float A31, float A32,
                                             float A33, float A34, float* xcoord, float* ycoord, float* zcoord,
                                             bool tec, int max_id);
__global__ void slice_wise_affine_transform_coordinates(int xsz, int ysz, int zsz, const float* A, float* xcoord,
                                                        float* ycoord, float* zcoord, bool tec, int max_id);
__global__ void general_transform_coordinates(int xsz, int ysz, int zsz, const float* xfield, const float* yfield,
                                              const float* zfield, float A11, float A12, float A13, float A14,
                                              float A21, float A22, float A23, float A24, float A31, float A32,
                                              float A33, float A34, float M11, float M12, float M13, float M14,
                                              float M21, float M22, float M23, float M24, float M31, float M32,
                                              float M33, float M34, float* xcoord, float* ycoord, float* zcoord,
                                              bool tec, int max_id);
__global__ void slice_wise_general_transform_coordinates(int xsz, int ysz, int zsz, const float* xfield,
                                                         const float* yfield, const float* zfield, const float* A,
                                                         const float* M, float* xcoord, float* ycoord,
                                                         float* zcoord, bool tec, int max_id);
__global__ void slice_to_vol_xyz_coordinates(int xsz, int ysz, int zsz, const float* xfield, const float* yfield,
                                             const float* zfield, const float* M1, const float* R, const float* M2,
                                             float* xcoord, float* ycoord, float* zcoord, float* zvolume, bool tec,
                                             int max_id);
__global__ void slice_to_vol_z_coordinates(int xsz, int ysz, int zsz, const float* xfield, const float* yfield,
                                           const float* zfield, const float* M1, const float* R, const float* M2,
                                           float* xcoord, float* ycoord, float* zcoord, bool tec, int max_id);
// general_transform_coordinates (per_slice 0) or its slice-wise form (per_slice 1,
// A and M 12 floats a slice) at the grid points ids[t] only, t < max_id.
__global__ void general_transform_coordinates_at(const int* ids, int xsz, int ysz, const float* xfield,
                                                 const float* yfield, const float* zfield, const float* A,
                                                 const float* M, int per_slice, float* xcoord, float* ycoord,
                                                 float* zcoord, int max_id);
__global__ void implicit_coord_sub(unsigned int xs, unsigned int ys, unsigned int zs, float* x, float* y, float* z,
                                   int max_id);

} // namespace DravelKernels


#ifndef __HIPCC__
// The stand-in's block forms of the whole-volume and slice-to-volume transforms step
// the voxel indices along the block instead of dividing for each voxel.
namespace DravelKernels {
void affine_transform_coordinates_block(int xsz, int ysz, int zsz, float A11, float A12, float A13, float A14,
                                        float A21, float A22, float A23, float A24, float A31, float A32, float A33,
                                        float A34, float* xcoord, float* ycoord, float* zcoord, bool tec, int max_id);
void general_transform_coordinates_block(int xsz, int ysz, int zsz, const float* xfield, const float* yfield,
                                         const float* zfield, float A11, float A12, float A13, float A14, float A21,
                                         float A22, float A23, float A24, float A31, float A32, float A33, float A34,
                                         float M11, float M12, float M13, float M14, float M21, float M22, float M23,
                                         float M24, float M31, float M32, float M33, float M34, float* xcoord,
                                         float* ycoord, float* zcoord, bool tec, int max_id);
void slice_to_vol_xyz_coordinates_block(int xsz, int ysz, int zsz, const float* xfield, const float* yfield,
                                        const float* zfield, const float* M1, const float* R, const float* M2,
                                        float* xcoord, float* ycoord, float* zcoord, float* zvolume, bool tec,
                                        int max_id);
void slice_to_vol_z_coordinates_block(int xsz, int ysz, int zsz, const float* xfield, const float* yfield,
                                      const float* zfield, const float* M1, const float* R, const float* M2,
                                      float* xcoord, float* ycoord, float* zcoord, bool tec, int max_id);
} // namespace DravelKernels
template <>
struct hipcpu::BlockForm<DravelKernels::affine_transform_coordinates> : std::true_type {
  static constexpr auto run = DravelKernels::affine_transform_coordinates_block;
};
template <>
struct hipcpu::BlockForm<DravelKernels::general_transform_coordinates> : std::true_type {
  static constexpr auto run = DravelKernels::general_transform_coordinates_block;
};
template <>
struct hipcpu::BlockForm<DravelKernels::slice_to_vol_xyz_coordinates> : std::true_type {
  static constexpr auto run = DravelKernels::slice_to_vol_xyz_coordinates_block;
};
template <>
struct hipcpu::BlockForm<DravelKernels::slice_to_vol_z_coordinates> : std::true_type {
  static constexpr auto run = DravelKernels::slice_to_vol_z_coordinates_block;
};
// The stand-in runs the blocks of these kernels from their own file (hip_runtime.h).
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::make_coordinates)
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::slice_wise_affine_transform_coordinates)
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::slice_wise_general_transform_coordinates)
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::implicit_coord_sub)
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::general_transform_coordinates_at)
#endif

#endif // DravelKernels_coords_h
