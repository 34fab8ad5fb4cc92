// Cubic B-spline basis fields over a voxel grid with a whole number of voxels between
// knots.
//
// Along an axis of n voxels with knot spacing k, coefficient i (0-based) belongs to the
// knot at voxel position (i - 1) * k; there are (n - 1 + k - 1) / k + 3 of them, so that
// the knots cover the grid with one to spare beyond each end. The field at voxel
// position x is sum_i c_i B(x / k + 1 - i), B the centred cubic B-spline. Coefficients
// are ordered x fastest, then y, then z, as are the voxels (the rows of J).
//
// Derivatives are taken per voxel step (J_d), except the bending energy, whose
// derivatives and volume are in millimetres:
//   E = integral over [0, n-1] per axis of f_xx^2 + f_yy^2 + f_zz^2 + 2 (f_xy^2 + f_xz^2 + f_yz^2).
#ifndef sondel_splinefield_h
#define sondel_splinefield_h

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lintaro/lintaro.h"
#include "orvik/BFMatrix.h"
#include "orvik/SpMat.h"
#include "pelvar/pelvar.h"
#include "utils/threads.h"

namespace SONDEL {

class SondelException : public std::runtime_error
{
public:
  explicit SondelException(const std::string& msg) : std::runtime_error("SONDEL::" + msg) {}
};

enum FieldIndex { FIELD };

// The weights of the four coefficients that reach each voxel of one axis, either of
// the spline itself or of its derivative per voxel step.
template <class T>
class Spline1D
{
public:
  Spline1D(unsigned int n, unsigned int ksp, unsigned int deriv);
  Spline1D(const Spline1D& s);
  Spline1D& operator=(const Spline1D&) = delete;
  ~Spline1D();
  unsigned int NVox() const { return _n; }
  unsigned int KnotSpacing() const { return _ksp; }
  unsigned int NCoef() const { return (_n - 1 + _ksp - 1) / _ksp + 3; }
  // Index of the first of the four coefficients at voxel x, how many of the four exist
  // (the fourth lies beyond the grid when x is the last knot) and their weights.
  unsigned int First(unsigned int x) const { return x / _ksp; }
  unsigned int NW(unsigned int x) const { return std::min(4u, NCoef() - First(x)); }
  const T* Weights(unsigned int x) const { return _w + 4 * static_cast<size_t>(x); }

private:
  unsigned int _n, _ksp;
  T* _w;
};

// The three axis kernels of one basis, and the per-axis geometry.
template <class T>
class Spline3D
{
public:
  Spline3D(const std::vector<unsigned int>& isz, const std::vector<double>& vxs,
           const std::vector<unsigned int>& ksp, unsigned int deriv);
  Spline3D(const Spline3D&) = delete;
  Spline3D& operator=(const Spline3D&) = delete;
  ~Spline3D();
  const Spline1D<T>& Axis(unsigned int d) const { return _sp[d]; }
  T VoxelSize(unsigned int d) const { return _vxs[d]; }
  unsigned int NCoef(unsigned int d) const { return _csz[d]; }

private:
  T* _vxs;
  unsigned int* _csz;
  std::vector<Spline1D<T>> _sp;
};

class sondel
{
public:
  sondel() {}
  virtual ~sondel();
};

class splinefield : public sondel
{
public:
  // image size, voxel size (mm), knot spacing (voxels), spline order (3 only), threads
  splinefield(const std::vector<unsigned int>& psz, const std::vector<double>& pvxs,
              const std::vector<unsigned int>& pksp, int order, Utilities::NoOfThreads nthr);
  splinefield(const std::vector<unsigned int>& psz, const std::vector<double>& pvxs,
              const std::vector<unsigned int>& pksp);
  virtual ~splinefield();
  splinefield(const splinefield&) = delete;
  splinefield& operator=(const splinefield&) = delete;

  unsigned int CoefSz_x() const { return _sp.NCoef(0); }
  unsigned int CoefSz_y() const { return _sp.NCoef(1); }
  unsigned int CoefSz_z() const { return _sp.NCoef(2); }
  unsigned int NCoef() const { return CoefSz_x() * CoefSz_y() * CoefSz_z(); }
  unsigned int NVox() const { return _isz[0] * _isz[1] * _isz[2]; }
  const std::vector<unsigned int>& ImageSize() const { return _isz; }
  unsigned int Nthreads() const { return _nthr; }

  void SetCoef(const NEWMAT::ColumnVector& c);
  NEWMAT::ReturnMatrix GetCoef() const;
  // The field at every voxel of vol, which must have the grid's size.
  void AsVolume(PELVAR::volume<float>& vol, FieldIndex fi = FIELD) const;

  double BendEnergy() const;
  NEWMAT::ReturnMatrix BendEnergyGrad() const;
  std::shared_ptr<ORVIK::BFMatrix> BendEnergyHess(ORVIK::BFMatrixPrecisionType prec) const;
  std::shared_ptr<ORVIK::SpMat<float>> BendEnergyHessAsSpMat() const;

  // J'(a.b) and J_d'(a.b) over the voxels where mask is not 0.
  NEWMAT::ReturnMatrix Jte(const PELVAR::volume<float>& a, const PELVAR::volume<float>& b,
                           const PELVAR::volume<char>& mask) const;
  NEWMAT::ReturnMatrix Jte(const std::vector<unsigned int>& d, const PELVAR::volume<float>& a,
                           const PELVAR::volume<float>& b, const PELVAR::volume<char>& mask) const;
  // J' diag(a.b) J, J_d' diag(a.b) J_d and J_d1' diag(a.b) J_d2.
  std::shared_ptr<ORVIK::BFMatrix> JtJ(const PELVAR::volume<float>& a, const PELVAR::volume<float>& b,
                                       const PELVAR::volume<char>& mask, ORVIK::BFMatrixPrecisionType prec) const;
  std::shared_ptr<ORVIK::BFMatrix> JtJ(const std::vector<unsigned int>& d, const PELVAR::volume<float>& a,
                                       const PELVAR::volume<float>& b, const PELVAR::volume<char>& mask,
                                       ORVIK::BFMatrixPrecisionType prec) const;
  std::shared_ptr<ORVIK::BFMatrix> JtJ(const std::vector<unsigned int>& d1, const PELVAR::volume<float>& a,
                                       const std::vector<unsigned int>& d2, const PELVAR::volume<float>& b,
                                       const PELVAR::volume<char>& mask, ORVIK::BFMatrixPrecisionType prec) const;
  // The basis as a sparse matrix, one row per voxel, one column per coefficient.
  std::shared_ptr<ORVIK::SpMat<float>> J() const;

private:
  std::vector<unsigned int> _isz;
  unsigned int _nthr;
  Spline3D<double> _sp;                                  // the spline
  std::vector<std::shared_ptr<Spline3D<double>>> _dsp;   // [0]: its first derivative
  std::vector<double> _coef;
  // Bending-energy integrals per axis: _bei[d][m] is the banded (7 diagonals) matrix
  // of integrals of products of m-th derivatives, scaled to millimetres.
  std::array<std::array<std::vector<double>, 3>, 3> _bei;

  const Spline1D<double>& kernel(unsigned int d, unsigned int deriv) const
  {
    return deriv ? _dsp[0]->Axis(d) : _sp.Axis(d);
  }
  void check_image(const PELVAR::volume<float>& v, const char* what) const;
  void check_mask(const PELVAR::volume<char>& m) const;
  static std::vector<unsigned int> check_deriv(const std::vector<unsigned int>& d);
  std::vector<double> weighted_image(const PELVAR::volume<float>& a, const PELVAR::volume<float>& b,
                                     const PELVAR::volume<char>& mask) const;
  // The npf x npf banded products, stored [cz][oz][cy][oy][cx][ox] with offsets o = j - i + 3.
  std::vector<double> jtj_bands(const std::vector<unsigned int>& d1, const std::vector<unsigned int>& d2,
                                const std::vector<double>& w) const;
  template <class T> std::shared_ptr<ORVIK::BFMatrix> bands_as_matrix(const std::vector<double>& h) const;
  std::vector<double> bend_energy_bands() const;
  std::vector<double> apply_bend_energy(const std::vector<double>& c) const;
};

} // namespace SONDEL

#endif
