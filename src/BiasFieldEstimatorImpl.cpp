/*
 * Estimates a smooth field from the differences between observed and predicted scans taken at
 * different positions. Each scan gives a sparse matrix of trilinear weights, from which the matrix
 * of the reference position is subtracted before its columns are scaled by the prediction. The
 * products of these matrices are summed over scans into _AtA and _Aty, and the estimates solve
 * that system with a bending-energy penalty, either per voxel or for spline coefficients. A
 * reference must be set before a scan is added, and a scan added before a field is asked for. The
 * public class at the end forwards to the implementation.
 */
#include "BiasFieldEstimatorImpl.h"

#include <cmath>

#include "DravelException.h"
#include "orvik/BendingEnergy.h"
#include "orvik/asciimatrix.h"
#include "sondel/splinefield.h"

namespace DRAVEL {

// ---------------------------------------------------------------- building A*'

void BiasFieldEstimatorImpl::get_wgts(const double& dx, const double& dy, const double& dz, double& w000, double& w100,
                                      double& w010, double& w110, double& w001, double& w101, double& w011,
                                      double& w111) const
{
  // The digits of each name give the x, y and z corner, 1 being the upper one, and the eight
  // weights sum to 1. With dx = 0.25, dy = 0.5 and dz = 0, w000 and w010 are 0.375, w100 and w110
  // are 0.125, and the other four are 0.
  w000 = w100 = w010 = w110 = 1.0 - dz;
  w001 = w101 = w011 = w111 = dz;
  w000 *= 1.0 - dy; w100 *= 1.0 - dy; w001 *= 1.0 - dy; w101 *= 1.0 - dy;
  w010 *= dy; w110 *= dy; w011 *= dy; w111 *= dy;
  w000 *= 1.0 - dx; w010 *= 1.0 - dx; w001 *= 1.0 - dx; w011 *= 1.0 - dx;
  w100 *= dx; w110 *= dx; w101 *= dx; w111 *= dx;
}

// Builds the transposed interpolation matrix in compressed-column form: column i belongs to scan
// voxel i, and its rows are the grid voxels that its coordinate falls between. Storing the
// transpose lets one pass over the voxels fill the columns in order.
BiasFieldEstimatorImpl::PointersForSpMat BiasFieldEstimatorImpl::make_At_star_CSC(const ImageCoordinates& coords,
                                                                                   const PELVAR::volume<float>& mask) const try
{
  const unsigned int N = coords.N();
  PointersForSpMat p(N);
  const NEWMAT::ColumnVector m = mask.vec();
  for (unsigned int i = 0; i < N; i++) {
    // Recorded before the test below, so a voxel that is masked out or out of bounds still gets a
    // column, one with no entries.
    p.jcp[i] = p.nz;
    if (!(m(static_cast<int>(i) + 1) > 0.0) || !coords.IsInBounds(i)) continue;
    const unsigned int xi = static_cast<unsigned int>(std::floor(coords.x(i)));
    const unsigned int yi = static_cast<unsigned int>(std::floor(coords.y(i)));
    const unsigned int zi = static_cast<unsigned int>(std::floor(coords.z(i)));
    const double dx = static_cast<double>(coords.x(i) - static_cast<float>(xi));
    const double dy = static_cast<double>(coords.y(i) - static_cast<float>(yi));
    const double dz = static_cast<double>(coords.z(i) - static_cast<float>(zi));
    // A coordinate on a grid point needs a single unit weight, and the eight-corner path is
    // skipped.
    if (dx < 1e-6 && dy < 1e-6 && dz < 1e-6) {
      p.irp[p.nz] = ijk2indx(xi, yi, zi, coords);
      p.sp[p.nz++] = 1.0;
      continue;
    }
    double w[8];
    get_wgts(dx, dy, dz, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    for (unsigned int n = 0; n < 8; n++) {
      // Besides saving entries, this keeps corners of no weight from being indexed. On the last
      // plane, where dz is 0, corners 4 to 7 would lie outside the volume.
      if (!(w[n] > 1e-6)) continue;
      // The bits of n select the corner, x in the lowest, which must match the order in which
      // get_wgts fills w. For n = 5 the corner is x + 1, y, z + 1 and its weight is w101.
      p.irp[p.nz] = ijk2indx(xi + (n & 1), yi + ((n >> 1) & 1), zi + ((n >> 2) & 1), coords);
      p.sp[p.nz++] = w[n];
    }
  }
  // Closes the last column: the entries of column i run from jcp[i] up to, not including, jcp[i +
  // 1].
  p.jcp[N] = p.nz;
  return p;
} DRAVEL_CATCH("DRAVEL::BiasFieldEstimatorImpl::PointersForSpMat DRAVEL::BiasFieldEstimatorImpl::make_At_star_CSC(const DRAVEL::ImageCoordinates &, const PELVAR::volume<float> &) const")

void BiasFieldEstimatorImpl::multiply_At_star_CSC_by_image(const PELVAR::volume<float>& ima,
                                                           const PELVAR::volume<float>& mask, const unsigned int* jcp,
                                                           double* sp) const try
{
  // Columns are counted with x running fastest, so the coordinates used to build the matrix must
  // be in that order as well.
  unsigned int col = 0;
  for (int64_t k = 0; k < ima.zsize(); k++)
    for (int64_t j = 0; j < ima.ysize(); j++)
      for (int64_t i = 0; i < ima.xsize(); i++, col++) {
        // The mask is only tested here, not multiplied in. Voxels with a zero mask have empty
        // columns anyway when the matrix was built with the same mask.
        if (mask(i, j, k) != 0.0f) {
          const double v = static_cast<double>(ima(i, j, k));
          for (unsigned int e = jcp[col]; e < jcp[col + 1]; e++) sp[e] *= v;
        }
      }
} DRAVEL_CATCH("void DRAVEL::BiasFieldEstimatorImpl::multiply_At_star_CSC_by_image(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const unsigned int *, double *) const")

ORVIK::SpMat<float> BiasFieldEstimatorImpl::matrix_of(const PointersForSpMat& p, unsigned int N) const
{
  // The matrix is square because the scan and the field are on grids with the same number of
  // voxels.
  return ORVIK::SpMat<float>(N, N, p.irp.get(), p.jcp.get(), p.sp.get(), Utilities::NoOfThreads(0));
}

// ---------------------------------------------------------------- accumulation

void BiasFieldEstimatorImpl::SetRefScan(const PELVAR::volume<float>& mask, const ImageCoordinates& coords) try
{
  // An empty _rAt means that no reference has been set. The first call fixes the image and voxel
  // sizes; a later one may replace the reference but must keep the image size. Scans already
  // summed keep the reference they were added with.
  if (_rAt.Nrows() == 0) {
    _isz = {static_cast<unsigned int>(mask.xsize()), static_cast<unsigned int>(mask.ysize()),
            static_cast<unsigned int>(mask.zsize())};
    _vxs = {static_cast<double>(mask.xdim()), static_cast<double>(mask.ydim()), static_cast<double>(mask.zdim())};
  } else if (static_cast<unsigned int>(mask.xsize()) != _isz[0] || static_cast<unsigned int>(mask.ysize()) != _isz[1] ||
             static_cast<unsigned int>(mask.zsize()) != _isz[2]) {
    throw DravelException("BiasFieldEstimatorImpl::SetRefScan: Size mismatch between new and previously set ref image");
  }
  _rAt = matrix_of(make_At_star_CSC(coords, mask), coords.N());
} DRAVEL_CATCH("void DRAVEL::BiasFieldEstimatorImpl::SetRefScan(const PELVAR::volume<float> &, const DRAVEL::ImageCoordinates &)")

void BiasFieldEstimatorImpl::AddScan(const PELVAR::volume<float>& predicted, const PELVAR::volume<float>& observed,
                                     const PELVAR::volume<float>& mask, const ImageCoordinates& coords) try
{
  if (predicted.xsize() != observed.xsize() || predicted.ysize() != observed.ysize() || predicted.zsize() != observed.zsize())
    throw DravelException("BiasFieldEstimatorImpl::AddScan: Size mismatch between predicted and observed image");
  // The reference matrix is subtracted below, and _isz, used in the next check, is only filled in
  // by SetRefScan.
  if (_rAt.Nrows() == 0) throw DravelException("BiasFieldEstimatorImpl::AddScan: Attempting to add scan before ref scan has been set");
  if (static_cast<unsigned int>(predicted.xsize()) != _isz[0] || static_cast<unsigned int>(predicted.ysize()) != _isz[1] ||
      static_cast<unsigned int>(predicted.zsize()) != _isz[2])
    throw DravelException("BiasFieldEstimatorImpl::AddScan: Size mismatch between predicted and previously set ref image");
  const NEWMAT::ColumnVector p = predicted.vec(), o = observed.vec(), m = mask.vec();
  _nima++;
  ORVIK::SpMat<float> At = matrix_of(make_At_star_CSC(coords, mask), coords.N());
  // Leaves the change in weights from the reference position to that of the scan. If the reference
  // is on the grid and the scan lies 0.25 voxel further along x, the column holds 0.75 - 1 = -0.25
  // at the voxel and 0.25 at its neighbour. A scan at the reference position adds nothing, and a
  // constant field has next to no effect, since such a column sums to about zero.
  At -= _rAt;
  NEWMAT::ColumnVector pm(p.Nrows()), y(p.Nrows());
  // The mask is needed again although the matrix was built with it: a voxel outside the mask can
  // still have entries that came from the reference, and a zero in pm clears them. With p = 200, o
  // = 210 and m = 1, y is 10 and the column above becomes -50 and 50.
  for (int i = 1; i <= p.Nrows(); i++) {
    pm(i) = p(i) * m(i);
    y(i) = (o(i) - p(i)) * m(i);
  }
  At.MultiplyColumns(pm);
  // At already holds the transpose, so At * y is the right-hand side and At * At.t() the matrix of
  // the normal equations.
  const NEWMAT::ColumnVector Aty = At * y;
  // The sums have no size until the first scan, so that one is assigned and later ones are added.
  if (_Aty.Nrows() == 0) _Aty = Aty;
  else _Aty += Aty;
  if (_AtA.Nrows() == 0) _AtA = At * At.t();
  else _AtA += At * At.t();
} DRAVEL_CATCH("void DRAVEL::BiasFieldEstimatorImpl::AddScan(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const DRAVEL::ImageCoordinates &)")

// ---------------------------------------------------------------- estimates

PELVAR::volume<float> BiasFieldEstimatorImpl::empty_field() const
{
  PELVAR::volume<float> f(_isz[0], _isz[1], _isz[2], Utilities::NoOfThreads(0));
  f.setxdim(static_cast<float>(_vxs[0]));
  f.setydim(static_cast<float>(_vxs[1]));
  f.setzdim(static_cast<float>(_vxs[2]));
  return f;
}

// Solves for one field value per voxel. The penalty is what ties together voxels that the data
// leave poorly determined.
PELVAR::volume<float> BiasFieldEstimatorImpl::GetField(double lambda) const try
{
  if (_nima == 0)
    throw DravelException("BiasFieldEstimatorImpl::GetField(double): The field cannot be estimated until images have been loaded");
  const ORVIK::SpMat<float> StS = ORVIK::Sparse3DBendingEnergyHessian(_isz, _vxs, ORVIK::PERIODIC);
  // The penalty goes into a copy, so _AtA stays a pure sum over scans. The field can then be
  // estimated again with another lambda, or after more scans have been added.
  ORVIK::SpMat<float> M = _AtA;
  // Lambda is divided by the number of voxels, 552960 for a 96 x 96 x 60 grid.
  M += (lambda / static_cast<double>(nvox())) * StS;
  const NEWMAT::ColumnVector x = M.SolveForx(_Aty, ORVIK::SYM_POSDEF, 1e-6, 1000, std::shared_ptr<ORVIK::Preconditioner<float>>());
  PELVAR::volume<float> f = empty_field();
  float* pf = f.nsfbegin();
  for (int i = 0; i < x.Nrows(); i++) pf[i] = static_cast<float>(x(i + 1));
  return f;
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::BiasFieldEstimatorImpl::GetField(double) const")

PELVAR::volume<float> BiasFieldEstimatorImpl::GetField(double ksp, double lambda) const try
{
  if (_nima == 0)
    throw DravelException("BiasFieldEstimatorImpl::GetField(double, double): The field cannot be estimated until images have been loaded");
  std::vector<unsigned int> iksp(3);
  // The knot spacing, in the unit of the voxel size, is rounded to whole voxels along each axis:
  // 10 with voxels of 2.5 gives 4, and with voxels of 3 gives 3. A spacing below half a voxel
  // would round to 0.
  for (unsigned int d = 0; d < 3; d++) iksp[d] = static_cast<unsigned int>(ksp / _vxs[d] + 0.5);
  SONDEL::splinefield spf(_isz, _vxs, iksp);
  // As a side effect, each call writes both sums to fixed file names in the current directory. The
  // voxel-wise estimate writes no files.
  _AtA.Save("sum_AtA.txt", 8);
  ORVIK::write_ascii_matrix("sum_Aty.txt", _Aty, -1);
  const std::shared_ptr<ORVIK::SpMat<float>> B = spf.J();
  // Writing the field as B times the coefficients b turns the normal equations into (B' AtA B) b =
  // B' Aty. There is then one unknown per spline coefficient instead of one per voxel, which makes
  // for a smaller system when the knots are several voxels apart.
  ORVIK::SpMat<float> BtAtAB = (B->t() * _AtA) * (*B);
  BtAtAB += (lambda / static_cast<double>(nvox())) * (*spf.BendEnergyHessAsSpMat());
  const NEWMAT::ColumnVector BtAtf = B->t() * _Aty;
  const NEWMAT::ColumnVector b = BtAtAB.SolveForx(BtAtf, ORVIK::SYM_POSDEF, 1e-6, 200, std::shared_ptr<ORVIK::Preconditioner<float>>());
  // The solution holds coefficients, not voxel values, so the spline is evaluated on the voxel
  // grid to give the returned field.
  spf.SetCoef(b);
  PELVAR::volume<float> f = empty_field();
  spf.AsVolume(f, SONDEL::FIELD);
  return f;
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::BiasFieldEstimatorImpl::GetField(double, double) const")

ORVIK::SpMat<float> BiasFieldEstimatorImpl::GetAtStarMatrix(const ImageCoordinates& coords,
                                                            const PELVAR::volume<float>& mask) const try
{
  // Plain interpolation weights, with neither the reference subtracted nor the prediction applied.
  return matrix_of(make_At_star_CSC(coords, mask), coords.N());
} DRAVEL_CATCH("ORVIK::SpMat<float> DRAVEL::BiasFieldEstimatorImpl::GetAtStarMatrix(const DRAVEL::ImageCoordinates &, const PELVAR::volume<float> &) const")

ORVIK::SpMat<float> BiasFieldEstimatorImpl::GetAtMatrix(const ImageCoordinates& coords, const PELVAR::volume<float>& predicted,
                                                        const PELVAR::volume<float>& mask) const try
{
  PointersForSpMat p = make_At_star_CSC(coords, mask);
  // Scales the weights in place before the sparse matrix is made. The reference is not subtracted,
  // so this is not the matrix that AddScan accumulates.
  multiply_At_star_CSC_by_image(predicted, mask, p.jcp.get(), p.sp.get());
  return matrix_of(p, coords.N());
} DRAVEL_CATCH("ORVIK::SpMat<float> DRAVEL::BiasFieldEstimatorImpl::GetAtMatrix(const DRAVEL::ImageCoordinates &, const PELVAR::volume<float> &, const PELVAR::volume<float> &) const")

PELVAR::volume<float> BiasFieldEstimatorImpl::GetATimesField(const ImageCoordinates& coords,
                                                             const PELVAR::volume<float>& predicted,
                                                             const PELVAR::volume<float>& mask,
                                                             const PELVAR::volume<float>& field) const try
{
  if (_rAt.Nrows() == 0) throw DravelException("BiasFieldEstimatorImpl::GetATimesField: No ref scan set yet");
  // Rebuilds the matrix as AddScan does, with the reference subtracted and the columns scaled by
  // the masked prediction. The two must stay in step for the result to be comparable with the
  // differences being fitted.
  ORVIK::SpMat<float> At = matrix_of(make_At_star_CSC(coords, mask), coords.N());
  At -= _rAt;
  const NEWMAT::ColumnVector p = predicted.vec(), m = mask.vec();
  NEWMAT::ColumnVector pm(p.Nrows());
  for (int i = 1; i <= p.Nrows(); i++) pm(i) = p(i) * m(i);
  At.MultiplyColumns(pm);
  // The transpose takes the field back to scan voxels and gives the intensity change it predicts.
  // With entries of -50 and 50 and field values of 0.1 and 0.3, the change is 10.
  const NEWMAT::ColumnVector Ab = At.t() * field.vec();
  PELVAR::volume<float> out(predicted, PELVAR::constructionMode(0));
  float* po = out.nsfbegin();
  for (int i = 0; i < Ab.Nrows(); i++) po[i] = static_cast<float>(Ab(i + 1));
  return out;
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::BiasFieldEstimatorImpl::GetATimesField(const DRAVEL::ImageCoordinates &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &) const")

void BiasFieldEstimatorImpl::Write(const std::string& basename) const try
{
  ORVIK::write_ascii_matrix("BiasFieldEstimatorImpl_" + basename + "_Aty.txt", _Aty, -1);
  _AtA.Print("BiasFieldEstimatorImpl_" + basename + "_AtA.txt", 8);
} DRAVEL_CATCH("void DRAVEL::BiasFieldEstimatorImpl::Write(const std::string &) const")

// ---------------------------------------------------------------- public face

BiasFieldEstimator::BiasFieldEstimator() : _pimpl(new BiasFieldEstimatorImpl()) {}
// The implementation object is made in the constructor and belongs to this one, so it is freed
// here.
BiasFieldEstimator::~BiasFieldEstimator() { delete _pimpl; }

// This and the members below pass their arguments on unchanged, so the checks and the required
// order of calls are those of the implementation.
void BiasFieldEstimator::SetRefScan(const PELVAR::volume<float>& mask, const ImageCoordinates& coords) try
{
  _pimpl->SetRefScan(mask, coords);
} DRAVEL_CATCH("void DRAVEL::BiasFieldEstimator::SetRefScan(const PELVAR::volume<float> &, const DRAVEL::ImageCoordinates &)")

void BiasFieldEstimator::AddScan(const PELVAR::volume<float>& predicted, const PELVAR::volume<float>& observed,
                                 const PELVAR::volume<float>& mask, const ImageCoordinates& coords) try
{
  _pimpl->AddScan(predicted, observed, mask, coords);
} DRAVEL_CATCH("void DRAVEL::BiasFieldEstimator::AddScan(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const DRAVEL::ImageCoordinates &)")

PELVAR::volume<float> BiasFieldEstimator::GetField(double lambda) const try
{
  return _pimpl->GetField(lambda);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::BiasFieldEstimator::GetField(double) const")

PELVAR::volume<float> BiasFieldEstimator::GetField(double ksp, double lambda) const try
{
  return _pimpl->GetField(ksp, lambda);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::BiasFieldEstimator::GetField(double, double) const")

ORVIK::SpMat<float> BiasFieldEstimator::GetAtMatrix(const ImageCoordinates& coords, const PELVAR::volume<float>& predicted,
                                                    const PELVAR::volume<float>& mask) const try
{
  return _pimpl->GetAtMatrix(coords, predicted, mask);
} DRAVEL_CATCH("ORVIK::SpMat<float> DRAVEL::BiasFieldEstimator::GetAtMatrix(const DRAVEL::ImageCoordinates &, const PELVAR::volume<float> &, const PELVAR::volume<float> &) const")

ORVIK::SpMat<float> BiasFieldEstimator::GetAtStarMatrix(const ImageCoordinates& coords, const PELVAR::volume<float>& mask) const try
{
  return _pimpl->GetAtStarMatrix(coords, mask);
} DRAVEL_CATCH("ORVIK::SpMat<float> DRAVEL::BiasFieldEstimator::GetAtStarMatrix(const DRAVEL::ImageCoordinates &, const PELVAR::volume<float> &) const")

PELVAR::volume<float> BiasFieldEstimator::GetATimesField(const ImageCoordinates& coords, const PELVAR::volume<float>& predicted,
                                                         const PELVAR::volume<float>& mask, const PELVAR::volume<float>& field) try
{
  return _pimpl->GetATimesField(coords, predicted, mask, field);
} DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::BiasFieldEstimator::GetATimesField(const DRAVEL::ImageCoordinates &, const PELVAR::volume<float> &, const PELVAR::volume<float> &, const PELVAR::volume<float> &)")

void BiasFieldEstimator::Write(const std::string& basename) const try
{
  _pimpl->Write(basename);
} DRAVEL_CATCH("void DRAVEL::BiasFieldEstimator::Write(const std::string &) const")

} // namespace DRAVEL
