// The host part of the scatter-brain predictions: each voxel column's samples, taken
// where the scans' movement put their slices, fitted by a Gaussian process over
// diffusion direction and shell after their shell's mean is taken out.
#define DRAVEL_WRAP_FILE "DravelInternalGpuUtils.cpp"
#include "cuda/DravelHip.h"

#include <cmath>
#include <iostream>
#include <vector>

#include "DravelException.h"
#include "DravelHelperClasses.h"

#include "cuda/DravelInternalGpuUtils.h"

namespace DRAVEL {

void DravelInternalGpuUtils::scatter_brain_fit(const std::vector<std::vector<NEWMAT::ColumnVector>>& bvecs,
                                               const std::vector<NEWMAT::ColumnVector>& pvecs,
                                               const std::vector<unsigned int>& grpi,
                                               const std::vector<double>& grpb,
                                               const std::vector<unsigned int>& dwi2global,
                                               const std::vector<double>& hypar, bool very_verbose,
                                               PELVAR::volume<float>& stacks, PELVAR::volume<float>& masks,
                                               const PELVAR::volume<float>& zcoords,
                                               PELVAR::volume<float>& shellmeans,
                                               const PELVAR::volume<float>& shellcount,
                                               PELVAR::volume<float>& pred) try
{
  const int64_t xs = stacks.xsize(), ys = stacks.ysize(), zs = stacks.zsize(), n = stacks.tsize();
  const int64_t nshell = shellmeans.tsize();
  // Shell means where anything was counted.
  for (int64_t g = 0; g < nshell; g++)
    for (int64_t k = 0; k < zs; k++)
      for (int64_t j = 0; j < ys; j++)
        for (int64_t i = 0; i < xs; i++) {
          const float c = shellcount(i, j, k, g);
          shellmeans(i, j, k, g) = c > 0.0f ? shellmeans(i, j, k, g) / c : 0.0f;
        }
  // Every sample loses its shell's mean at its own z; a sample without a mean on both
  // neighbouring planes, or at or beyond the end planes, drops out.
  for (int64_t k = 0; k < zs; k++)
    for (int64_t j = 0; j < ys; j++)
      for (int64_t i = 0; i < xs; i++)
        for (int64_t s = 0; s < n; s++) {
          const float z = zcoords(i, j, k, s);
          bool keep = false;
          if (z > 0.0f && z < static_cast<float>(zs - 1) && masks(i, j, k, s) != 0.0f) {
            const int64_t g = static_cast<int64_t>(grpi[static_cast<size_t>(s)]);
            const double fz = std::floor(static_cast<double>(z));
            const double m1 = shellmeans(i, j, static_cast<int64_t>(fz), g);
            const double m2 = shellmeans(i, j, static_cast<int64_t>(std::ceil(static_cast<double>(z))), g);
            if (m1 != 0.0 && m2 != 0.0) {
              const double f = static_cast<double>(z) - fz;
              stacks(i, j, k, s) -= static_cast<float>(m1 * (1.0 - f) + m2 * f);
              keep = true;
            }
          }
          if (!keep) {
            stacks(i, j, k, s) = 0.0f;
            masks(i, j, k, s) = 0.0f;
          }
        }

  Stacks2YVecsAndWgts s2y(static_cast<unsigned int>(zs), static_cast<unsigned int>(n));
  if (very_verbose) std::cout << "DravelInternalGpuUtils::make_scatter_brain_predictions: " << std::flush;
  for (int64_t j = 0; j < ys; j++) {
    if (very_verbose) std::cout << "* " << std::flush;
    for (int64_t i = 0; i < xs; i++) {
      s2y.MakeVectors(stacks, masks, zcoords, static_cast<unsigned int>(i), static_cast<unsigned int>(j));
      for (unsigned int k = 0; k < s2y.NVox(); k++) {
        const unsigned int nval = s2y.NVal(k);
        if (nval <= 20) {
          // Too few samples for a fit: the shell mean alone, added below.
          for (int64_t s = 0; s < n; s++) pred(i, j, k, dwi2global[static_cast<size_t>(s)]) = 0.0f;
          continue;
        }
        const Indicies2KMatrix K(bvecs, grpi, grpb, s2y.Indx(k), s2y.StdSqrtWgt(k), nval, hypar);
        const NEWMAT::ColumnVector y = s2y.SqrtWgtYVec(k);
        // K is a covariance: solve K w = y by its Cholesky factor; a matrix that is not
        // positive definite goes through the general inverse, which fails if singular.
        arma::mat R;
        arma::colvec w;
        const arma::mat& Km = K.GetKMatrix();
        if (arma::chol(R, Km)) {
          const arma::colvec v = arma::solve(arma::trimatl(R.t()), static_cast<const arma::colvec&>(y));
          w = arma::solve(arma::trimatu(R), v);
        }
        else {
          w = static_cast<const arma::colvec&>(NEWMAT::ColumnVector(K.GetKMatrix().i() * y));
        }
        for (int64_t s = 0; s < n; s++) {
          const size_t ss = static_cast<size_t>(s);
          const NEWMAT::RowVector kv = K.GetkVector(pvecs[ss], grpi[ss]);
          pred(i, j, k, dwi2global[ss]) = static_cast<float>(arma::dot(static_cast<const arma::rowvec&>(kv), w));
        }
      }
    }
  }
  if (very_verbose) std::cout << std::endl;
  for (int64_t s = 0; s < n; s++) {
    const size_t ss = static_cast<size_t>(s);
    const int64_t g = static_cast<int64_t>(grpi[ss]), t = static_cast<int64_t>(dwi2global[ss]);
    for (int64_t k = 0; k < zs; k++)
      for (int64_t j = 0; j < ys; j++)
        for (int64_t i = 0; i < xs; i++) pred(i, j, k, t) += shellmeans(i, j, k, g);
  }
} DRAVEL_CATCH("static void DRAVEL::DravelInternalGpuUtils::scatter_brain_fit(const std::vector<std::vector<NEWMAT::ColumnVector>> &, const std::vector<NEWMAT::ColumnVector> &, const std::vector<unsigned int> &, const std::vector<double> &, const std::vector<unsigned int> &, const std::vector<double> &, bool, PELVAR::volume<float> &, PELVAR::volume<float> &, const PELVAR::volume<float> &, PELVAR::volume<float> &, const PELVAR::volume<float> &, PELVAR::volume<float> &)")

} // namespace DRAVEL
