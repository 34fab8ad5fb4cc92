// Kernels of the EC fields and of the displacement-field inversions. One thread per
// work item; threads with id >= max_id do nothing.
#ifndef DravelKernels_fields_h
#define DravelKernels_fields_h

#include "cuda/DravelHip.h"

namespace DravelKernels {

// The EC polynomial of one voxel, in Hz, at mm positions from the centre of the grid
// along the voxel axes. ep holds the coefficients, constant last; npar is its length
// (each kernel reads its model's fixed count).
__global__ void linear_ec_field(float* ec_field, int xsz, int ysz, int zsz, float xvxs, float yvxs, float zvxs,
                                const float* ep, int npar, int max_id);
__global__ void quadratic_ec_field(float* ec_field, int xsz, int ysz, int zsz, float xvxs, float yvxs, float zvxs,
                                   const float* ep, int npar, int max_id);
__global__ void cubic_ec_field(float* ec_field, int xsz, int ysz, int zsz, float xvxs, float yvxs, float zvxs,
                               const float* ep, int npar, int max_id);
// cur = cur_wgt[g] cur + prev_wgt[g] prev, g the slice group of the voxel's slice.
__global__ void weighted_mean_ec_field(float* cur_field, float* prev_field, int xsz, int ysz, int zsz,
                                       int* mb_groups, float* cur_wgt, float* prev_wgt, int max_id);

// One thread per image line along dir (0 x, 1 y, 2 z): the inverse of the line, with
// the no-solution marker 3.4028235e38 filled from the nearest bracketed target.
__global__ void invert_displacement_field(const float* dfield, const float* inmask, unsigned int xsize,
                                          unsigned int ysize, unsigned int zsize, unsigned int dir, float* idfield,
                                          float* omask, int max_id);
// Thread id: slice id / xsz, position id mod xsz; every output of that position in the
// slice (rows for _x, the column for _y). The first overload walks from 0 for every
// target and needs both bracket samples in the mask; the second starts from a previous
// inverse inidfield and keeps it where no bracket is found near it.
__global__ void invert_displacement_field_x(const float* dfield, const float* inmask, unsigned int xsz,
                                            unsigned int ysz, float* idfield, float* omask, int max_id);
__global__ void invert_displacement_field_x(const float* dfield, const float* inmask, const float* inidfield,
                                            unsigned int xsz, unsigned int ysz, float* idfield, int max_id);
__global__ void invert_displacement_field_y(const float* dfield, const float* inmask, unsigned int xsz,
                                            unsigned int ysz, float* idfield, float* omask, int max_id);
__global__ void invert_displacement_field_y(const float* dfield, const float* inmask, const float* inidfield,
                                            unsigned int xsz, unsigned int ysz, float* idfield, int max_id);

// The same kernels for the z slices listed in zlist only (phase encoding along x or y,
// where every line lies within a slice): thread id takes line id mod (lines a slice)
// of slice zlist[id / (lines a slice)], as the whole-field kernel takes that line.
__global__ void invert_displacement_field_in_slices(const float* dfield, const float* inmask, unsigned int xsize,
                                                    unsigned int ysize, unsigned int dir, const int* zlist,
                                                    float* idfield, float* omask, int max_id);
__global__ void spline_prefilter_lines_in_slices(double* c, int xsz, int ysz, unsigned int dir, const int* zlist,
                                                 int max_id);
// In the listed slices (thread id: voxel id mod nxy of slice zlist[id / nxy]): the
// voxel displacement scale * (the EC field, mixed by the slice's group weights when
// mix is set, plus susc when given), the steps of weighted_mean_ec_field, the sum and
// the scaling in their order.
__global__ void voxel_field_in_slices(const float* own, const float* prev, const float* susc, int nxy,
                                      const int* zlist, const int* mb_groups, const float* cur_wgt,
                                      const float* prev_wgt, int mix, float scale, float* dfield, int max_id);
// out = in * scale in the listed slices.
__global__ void scale_in_slices(const float* in, float scale, int nxy, const int* zlist, float* out, int max_id);

// Cubic B-spline prefilter, in double and in place, of the lines along dir (0 x, 1 y,
// 2 z) of c, one thread per line; the ends of a line are mirrored about its end samples.
__global__ void spline_prefilter_lines(double* c, int xsz, int ysz, int zsz, unsigned int dir, int max_id);
// The two steps of the Jacobian's separable form (FieldGpuUtils::GetJacobian) around
// the prefilter along dir. Thread id takes voxel id, or with zlist voxel id mod nxy of
// slice zlist[id / nxy]. Axis b is x for dir y or z, else y; axis c is y for dir z,
// else z. The rows of each axis's face operator (start: n + 1 offsets into k and w;
// an empty row is the identity) weight the field across the two other axes:
// g = double(f) where both rows are the identity, else the sum from 0 over the c terms,
// then the b terms, of (wb wc) f in double.
__global__ void spline_face_rows(const float* f, int xsz, int ysz, int zsz, unsigned int dir, const int* bstart,
                                 const int* bk, const double* bw, const int* cstart, const int* ck, const double* cw,
                                 const int* zlist, double* g, int max_id);
// jac = 1 + (0.5 g[i + 1] - 0.5 g[i - 1]) along dir, the neighbours clamped to the line,
// the difference rounded to float before the 1 is added.
__global__ void spline_line_derivative(const double* g, int xsz, int ysz, int zsz, unsigned int dir,
                                       const int* zlist, float* jac, int max_id);

// deriv = (f(k+1) - f(k-1)) / 2 (+ 1 with add_one) along z, one thread per voxel;
// at the end planes the missing neighbour is the opposite plane with periodic (ep 1),
// else the voxel itself, the divisor staying 2.
__global__ void sample_derivs_along_z(unsigned int xsz, unsigned int ysz, unsigned int zsz, const float* ima,
                                      bool add_one, int ep, float* deriv, int max_id);

} // namespace DravelKernels

#ifndef __HIPCC__
// The stand-in filters the lines of a block along y or z side by side: neighbouring
// lines lie next to each other in memory there, so each step of the recursion is one
// vectorised pass over the block's lines (DravelKernels_fields.cpp).
namespace DravelKernels {
void spline_prefilter_lines_block(double* c, int xsz, int ysz, int zsz, unsigned int dir, int max_id);
// The Jacobian's two steps in runs along x of one row, the voxels of a run with one list
// of terms side by side.
void spline_face_rows_block(const float* f, int xsz, int ysz, int zsz, unsigned int dir, const int* bstart,
                            const int* bk, const double* bw, const int* cstart, const int* ck, const double* cw,
                            const int* zlist, double* g, int max_id);
void spline_line_derivative_block(const double* g, int xsz, int ysz, int zsz, unsigned int dir, const int* zlist,
                                  float* jac, int max_id);
// The in-slice kernels over the block's runs of consecutive voxels (or lines along y)
// within one listed slice, each element with the thread form's operations.
void voxel_field_in_slices_block(const float* own, const float* prev, const float* susc, int nxy, const int* zlist,
                                 const int* mb_groups, const float* cur_wgt, const float* prev_wgt, int mix,
                                 float scale, float* dfield, int max_id);
void scale_in_slices_block(const float* in, float scale, int nxy, const int* zlist, float* out, int max_id);
void spline_prefilter_lines_in_slices_block(double* c, int xsz, int ysz, unsigned int dir, const int* zlist,
                                            int max_id);
} // namespace DravelKernels

namespace hipcpu {
template <>
struct BlockForm<DravelKernels::spline_prefilter_lines> : std::true_type {
  static constexpr auto run = DravelKernels::spline_prefilter_lines_block;
};
template <>
struct BlockForm<DravelKernels::spline_face_rows> : std::true_type {
  static constexpr auto run = DravelKernels::spline_face_rows_block;
};
template <>
struct BlockForm<DravelKernels::spline_line_derivative> : std::true_type {
  static constexpr auto run = DravelKernels::spline_line_derivative_block;
};
template <>
struct BlockForm<DravelKernels::voxel_field_in_slices> : std::true_type {
  static constexpr auto run = DravelKernels::voxel_field_in_slices_block;
};
template <>
struct BlockForm<DravelKernels::scale_in_slices> : std::true_type {
  static constexpr auto run = DravelKernels::scale_in_slices_block;
};
template <>
struct BlockForm<DravelKernels::spline_prefilter_lines_in_slices> : std::true_type {
  static constexpr auto run = DravelKernels::spline_prefilter_lines_in_slices_block;
};
} // namespace hipcpu
#endif


#ifndef __HIPCC__
// The stand-in runs the blocks of these kernels from their own file (hip_runtime.h).
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::linear_ec_field)
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::quadratic_ec_field)
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::cubic_ec_field)
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::weighted_mean_ec_field)
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::sample_derivs_along_z)
HIPCPU_SAME_FILE_BLOCKS(DravelKernels::invert_displacement_field_in_slices)
#endif

#endif // DravelKernels_fields_h
