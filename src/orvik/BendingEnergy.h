// Bending energy of a field with one value per voxel, by finite differences.
#ifndef orvik_BendingEnergy_h
#define orvik_BendingEnergy_h

#include <vector>

#include "orvik/SpMat.h"
#include "orvik/nonlin.h"

namespace ORVIK {

// The nvox x nvox Hessian (voxels x fastest) of
//   E(f) = voxel volume * sum over voxels of f_xx^2 + f_yy^2 + f_zz^2 + 2 (f_xy^2 + f_xz^2 + f_yz^2),
// the derivatives taken as central differences in mm (isz voxels, vxs mm per voxel).
// Only PERIODIC boundaries are available: the grid wraps around on every axis.
SpMat<float> Sparse3DBendingEnergyHessian(const std::vector<unsigned int>& isz, const std::vector<double>& vxs,
                                          BoundaryCondition bc);

} // namespace ORVIK

#endif
