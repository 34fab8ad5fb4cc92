// Estimator of a smooth intensity bias field fixed on the grid of a reference scan, from
// scans whose voxels sampled that grid at other positions: the normal equations of
// A b = y, A = diag(p m) (A*(scan) - A*(ref)), y = (o - p) m, A* the trilinear weights of
// the field at each sampled point, summed over the added scans and solved with a
// bending-energy penalty per voxel or over spline coefficients.
#ifndef BiasFieldEstimatorImpl_h
#define BiasFieldEstimatorImpl_h

#include <memory>
#include <string>
#include <vector>

#include "ImageCoordinates.h"
#include "lintaro/lintaro.h"
#include "orvik/SpMat.h"
#include "pelvar/pelvar.h"

namespace DRAVEL {

class BiasFieldEstimatorImpl
{
public:
  BiasFieldEstimatorImpl() : _nima(0) {}
  void SetRefScan(const PELVAR::volume<float>& mask, const ImageCoordinates& coords);
  void AddScan(const PELVAR::volume<float>& predicted, const PELVAR::volume<float>& observed,
               const PELVAR::volume<float>& mask, const ImageCoordinates& coords);
  PELVAR::volume<float> GetField(double lambda) const;
  PELVAR::volume<float> GetField(double ksp, double lambda) const;
  ORVIK::SpMat<float> GetAtMatrix(const ImageCoordinates& coords, const PELVAR::volume<float>& predicted,
                                  const PELVAR::volume<float>& mask) const;
  ORVIK::SpMat<float> GetAtStarMatrix(const ImageCoordinates& coords, const PELVAR::volume<float>& mask) const;
  PELVAR::volume<float> GetATimesField(const ImageCoordinates& coords, const PELVAR::volume<float>& predicted,
                                       const PELVAR::volume<float>& mask, const PELVAR::volume<float>& field) const;
  void Write(const std::string& basename) const;

  struct PointersForSpMat
  {
    explicit PointersForSpMat(unsigned int N)
      : nz(0), irp(new unsigned int[8u * N]), jcp(new unsigned int[N + 1u]), sp(new double[8u * N]) {}
    unsigned int nz;
    std::unique_ptr<unsigned int[]> irp;
    std::unique_ptr<unsigned int[]> jcp;
    std::unique_ptr<double[]> sp;
  };
  PointersForSpMat make_At_star_CSC(const ImageCoordinates& coords, const PELVAR::volume<float>& mask) const;
  void multiply_At_star_CSC_by_image(const PELVAR::volume<float>& ima, const PELVAR::volume<float>& mask,
                                     const unsigned int* jcp, double* sp) const;
  void get_wgts(const double& dx, const double& dy, const double& dz, double& w000, double& w100, double& w010,
                double& w110, double& w001, double& w101, double& w011, double& w111) const;
  unsigned int ijk2indx(unsigned int i, unsigned int j, unsigned int k, const ImageCoordinates& coords) const
  {
    return i + coords.NX() * j + coords.NX() * coords.NY() * k;
  }
  unsigned int nvox() const { return _isz[0] * _isz[1] * _isz[2]; }

private:
  unsigned int _nima;
  std::vector<unsigned int> _isz;
  std::vector<double> _vxs;
  ORVIK::SpMat<float> _rAt;
  ORVIK::SpMat<float> _AtA;
  NEWMAT::ColumnVector _Aty;

  ORVIK::SpMat<float> matrix_of(const PointersForSpMat& p, unsigned int N) const;
  PELVAR::volume<float> empty_field() const;
};

// The public face: every operation forwards to the implementation.
class BiasFieldEstimator
{
public:
  BiasFieldEstimator();
  ~BiasFieldEstimator();
  BiasFieldEstimator(const BiasFieldEstimator&) = delete;
  BiasFieldEstimator& operator=(const BiasFieldEstimator&) = delete;
  void SetRefScan(const PELVAR::volume<float>& mask, const ImageCoordinates& coords);
  void AddScan(const PELVAR::volume<float>& predicted, const PELVAR::volume<float>& observed,
               const PELVAR::volume<float>& mask, const ImageCoordinates& coords);
  PELVAR::volume<float> GetField(double lambda) const;
  PELVAR::volume<float> GetField(double ksp, double lambda) const;
  ORVIK::SpMat<float> GetAtMatrix(const ImageCoordinates& coords, const PELVAR::volume<float>& predicted,
                                  const PELVAR::volume<float>& mask) const;
  ORVIK::SpMat<float> GetAtStarMatrix(const ImageCoordinates& coords, const PELVAR::volume<float>& mask) const;
  PELVAR::volume<float> GetATimesField(const ImageCoordinates& coords, const PELVAR::volume<float>& predicted,
                                       const PELVAR::volume<float>& mask, const PELVAR::volume<float>& field);
  void Write(const std::string& basename) const;

private:
  BiasFieldEstimatorImpl* _pimpl;
};

} // namespace DRAVEL

#endif
