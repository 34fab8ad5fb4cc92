// The parametric models of one acquired volume: rigid movement as a DCT series over
// slice groups, polynomial EC fields, and the recipes for compound numerical
// derivatives of their parameters.
#ifndef ECModels_h
#define ECModels_h

#include <memory>
#include <string>
#include <vector>

#include "DravelException.h"
#include "DravelHelperClasses.h"
#include "lintaro/lintaro.h"
#include "pelvar/pelvar.h"

namespace DRAVEL {

// Holds the parameters that describe how a volume moved and how its EC field looks, and tells a
// caller how to obtain the derivatives with respect to them at low cost. A model hands out
// DerivativeInstructions objects, each naming one primary parameter and a step for a numerical
// derivative, plus secondaries that need only a slice-wise or spatial scaling of that result.
// Instructions are built first with a fixed number of secondaries and then filled one by one, and
// AllSet tells when they are complete. The EC models share a base class that owns the parameter
// vector, while the polynomial classes add a count of the parameters that have derivatives.
enum class ModulationType : int { SliceWise, Spatial };

// One weight per slice (z index); a derivative image of a secondary parameter is the
// primary's with every slice scaled by its weight.
class SliceDerivModulator
{
public:
  SliceDerivModulator() {}
  // Giving the weights at construction marks every slice as set, so a weight of 0 counts as a real
  // value and not as a gap.
  SliceDerivModulator(const std::vector<float>& mod) : _mod(mod), _set(mod.size(), true) {}
  bool AllSet() const
  {
    // Stops at the first slice without a weight. A default-constructed modulator has no slices, so
    // the loop body never runs and the answer is true.
    for (bool s : _set) if (!s) return false;
    return true;
  }
  const std::vector<float>& GetMod() const;
private:
  std::vector<float> _mod;
  // Runs parallel to _mod, one flag per slice, and the two must keep the same length.
  std::vector<bool> _set;
};

// Exponents (a, b, c) of the monomial x^a y^b z^c that turns the primary's term into
// the secondary's.
class SpatialDerivModulator
{
public:
  SpatialDerivModulator() : _mod(3, 1) {}
  // Expects three exponents in the order x, y, z. A primary term x with a secondary term xz takes
  // (0, 0, 1). The exponents are unsigned, so the primary's term has to divide the secondary's: x
  // can lead to xz, but xz cannot lead back to x.
  SpatialDerivModulator(const std::vector<unsigned int>& mod) : _mod(mod) {}
  const std::vector<unsigned int>& GetMod() const { return _mod; }
private:
  std::vector<unsigned int> _mod;
};

// A primary parameter whose derivative is computed numerically with a given step, and
// secondaries whose derivatives follow from it by modulation.
class DerivativeInstructions
{
public:
  // The number of secondaries is fixed here, and _scnd and _set get that same length. With nscnd
  // equal to 3, the valid secondary numbers are 0 to 2. With nscnd equal to 0 there is nothing to
  // fill and AllSet is true at once.
  DerivativeInstructions(unsigned int primi, float prims, ModulationType mt, unsigned int nscnd)
    : _prim(primi, prims), _mt(mt), _scnd(nscnd), _set(nscnd, false) {}

  unsigned int GetPrimaryIndex() const { return _prim._index; }
  float GetPrimaryScale() const { return _prim._scale; }
  unsigned int NSecondary() const { return static_cast<unsigned int>(_scnd.size()); }
  // Reports on the secondaries only, since the primary is complete from construction.
  bool AllSet() const
  {
    for (bool s : _set) if (!s) return false;
    return true;
  }
  bool IsSliceMod() const { return _mt == ModulationType::SliceWise; }
  // Defined as the negation of IsSliceMod, so exactly one of the two holds. A third ModulationType
  // would be reported as spatial until this is changed.
  bool IsSpatiallyMod() const { return !IsSliceMod(); }
  unsigned int GetSecondaryIndex(unsigned int i) const;
  SliceDerivModulator GetSliceModulator(unsigned int i) const;
  // The argument i is the secondary's place within these instructions, whereas index is the number
  // of the model parameter it stands for. The type of the modulator picks the overload, and it has
  // to agree with the modulation type given to the constructor.
  void SetSecondary(unsigned int i, unsigned int index, const SliceDerivModulator& sdm);
  void SetSecondary(unsigned int i, unsigned int index, const SpatialDerivModulator& sdm);
  void AddIndexOffset(unsigned int offs);

private:
  struct Primary
  {
    Primary(unsigned int index, float scale) : _index(index), _scale(scale) {}
    unsigned int _index;
    float _scale;
  };
  // Carries room for both kinds of modulator, and _mt of the enclosing object tells which one has
  // meaning. The other keeps its default value.
  struct Secondary
  {
    Secondary() : _index(0) {}
    unsigned int _index;
    SliceDerivModulator _slmod;
    SpatialDerivModulator _spmod;
  };

  Primary _prim;
  ModulationType _mt;
  std::vector<Secondary> _scnd;
  // Needed because an unfilled secondary has index 0, which is also a valid parameter number, so
  // the index alone cannot show whether it was filled.
  std::vector<bool> _set;

  void check_index(unsigned int i, const std::string& caller) const;
};

// Rigid movement of one volume: x, y, z translation (mm) and x, y, z rotation
// (radians), each a DCT series of order N over the slice groups in acquisition
// order. Coefficient j of parameter p sits at 0-based position p(N+1)+j.
class ScanMovementModel
{
public:
  ScanMovementModel(unsigned int order);

  unsigned int Order() const { return _order; }
  // Six movement parameters with N+1 coefficients each: order 0 gives 6 and order 2 gives 18.
  unsigned int NParam() const { return 6 * (_order + 1); }
  NEWMAT::ColumnVector GetParams() const;
  // Coefficient 0 is the constant term of each series. At order 2 the six of them sit at 0-based
  // positions 0, 3, 6, 9, 12 and 15.
  NEWMAT::ColumnVector GetZeroOrderParams() const;
  double GetParam(unsigned int indx) const;
  void SetParam(unsigned int indx, double val);
  void SetParams(const NEWMAT::ColumnVector& p);
  void SetOrder(unsigned int order);
  // The model stores the order but not the number of groups, so the caller has to pass ngrp. At
  // order 0 the series is just its constant term, and every group has the same movement.
  NEWMAT::ColumnVector GetGroupWiseParams(unsigned int grp, unsigned int ngrp) const;
  // gwmp: 6 rows (the parameters), one column per group in acquisition order.
  void SetGroupWiseParameters(const NEWMAT::Matrix& gwmp);

  unsigned int NDerivs() const { return NParam(); }
  // Stays at 6 whatever the order, while NDerivs grows with it: at order 4 there are 30 parameters
  // with derivatives against 6 compound ones.
  unsigned int NCompoundDerivs() const { return 6; }
  double GetDerivScale(unsigned int dindx) const;
  // The series runs over slice groups but a slice modulator has one weight per slice, so mbg is
  // needed to tell which slices belong to which group.
  DerivativeInstructions GetCompoundDerivInstructions(unsigned int indx, const MultiBandGroups& mbg) const;
  // Hessian of the smoothness penalty on the slice-group traces.
  NEWMAT::Matrix GetHessian(unsigned int ngrp) const;

  NEWMAT::Matrix ForwardMovementMatrix(const PELVAR::volume<float>& scan) const;
  NEWMAT::Matrix ForwardMovementMatrix(const PELVAR::volume<float>& scan, unsigned int grp, unsigned int ngrp) const;
  // rindx lists the parameters (0-5) left out of the movement.
  NEWMAT::Matrix RestrictedForwardMovementMatrix(const PELVAR::volume<float>& scan,
                                                 const std::vector<unsigned int>& rindx) const;
  NEWMAT::Matrix RestrictedForwardMovementMatrix(const PELVAR::volume<float>& scan, unsigned int grp, unsigned int ngrp,
                                                 const std::vector<unsigned int>& rindx) const;
  NEWMAT::Matrix InverseMovementMatrix(const PELVAR::volume<float>& scan) const;
  NEWMAT::Matrix InverseMovementMatrix(const PELVAR::volume<float>& scan, unsigned int grp, unsigned int ngrp) const;
  NEWMAT::Matrix RestrictedInverseMovementMatrix(const PELVAR::volume<float>& scan,
                                                 const std::vector<unsigned int>& rindx) const;

private:
  unsigned int _order;
  // Must hold 6(_order+1) values, because NParam is worked out from _order and not from this
  // vector. Whatever changes one has to change the other. NEWMAT counts elements from 1, so at
  // order 2 coefficient 1 of parameter 3 has 0-based position 3*3+1 = 10 and is element 11 here.
  NEWMAT::ColumnVector _mp;

  NEWMAT::ColumnVector get_zero_order_mp() const;
  void set_zero_order_mp(const NEWMAT::ColumnVector& mp);
  NEWMAT::ColumnVector get_gmp(unsigned int grp, unsigned int ngrp) const;
  NEWMAT::Matrix get_design(unsigned int ngrp) const;
  NEWMAT::Matrix get_design_derivative(unsigned int ngrp, unsigned int dorder) const;
  static double sqr(double x) { return x * x; }
};

// The EC field in Hz as a polynomial in x, y, z (mm from the centre of the voxel
// grid) plus a constant offset, which is always the last parameter.
class ScanECModel
{
public:
  ScanECModel() {}
  // Copies the parameters only. A derived class with fields of its own has to copy them in its own
  // copy constructor.
  ScanECModel(const ScanECModel& src) : _ep(src._ep) {}
  virtual ~ScanECModel() {}
  virtual ECModelType WhichModel() const = 0;
  virtual bool HasFieldOffset() const = 0;
  virtual double GetFieldOffset() const = 0;
  virtual void SetFieldOffset(double ofst) = 0;
  virtual unsigned int NDerivs() const = 0;
  virtual unsigned int NCompoundDerivs() const = 0;
  virtual DerivativeInstructions GetCompoundDerivInstructions(unsigned int indx,
                                                              const std::vector<unsigned int>& pev) const = 0;
  // Default arguments are taken from the static type of the call, not from the object, so the
  // overrides must repeat the same default for allow_field_offset. Otherwise a call through a base
  // pointer would behave differently from a direct one.
  virtual double GetDerivParam(unsigned int dindx, bool allow_field_offset = false) const = 0;
  virtual void SetDerivParam(unsigned int dindx, double p, bool allow_field_offset = false) = 0;
  virtual double GetDerivScale(unsigned int dindx, bool allow_field_offset = false) const = 0;
  // Lets a caller that knows only the base class copy a model with its real type intact.
  virtual std::shared_ptr<ScanECModel> Clone() const = 0;
  virtual PELVAR::volume<float> ECField(const PELVAR::volume<float>& scan) const = 0;

  // Taken from the length of the parameter vector, whereas NDerivs is a separate count in the
  // derived classes, so the two are not interchangeable as loop limits.
  unsigned int NParam() const { return static_cast<unsigned int>(_ep.Nrows()); }
  NEWMAT::ColumnVector GetParams() const { return _ep; }
  void SetParams(const NEWMAT::ColumnVector& ep);

protected:
  NEWMAT::ColumnVector _ep;
};

class PolynomialScanECModel : public ScanECModel
{
public:
  // The argument is ignored at this level and _nepd starts at 0. The constructor of the concrete
  // class has to set _nepd, since HasFieldOffset and NDerivs both depend on it.
  PolynomialScanECModel(bool field) : ScanECModel(), _nepd(0) { (void)field; }
  PolynomialScanECModel(const PolynomialScanECModel& src) : ScanECModel(src), _nepd(src._nepd) {}
  virtual ~PolynomialScanECModel() {}
  double GetFieldOffset() const override;
  void SetFieldOffset(double ofst) override;
  unsigned int NDerivs() const override { return _nepd; }
  double GetDerivParam(unsigned int dindx, bool allow_field_offset = false) const override;
  void SetDerivParam(unsigned int dindx, double p, bool allow_field_offset = false) override;
  virtual NEWMAT::RowVector GetLinearParameters() const;

protected:
  // Number of parameters with derivatives. It also serves as the record of whether the offset is
  // among them, as the concrete classes compare it with their full number of terms.
  unsigned int _nepd;
};

class LinearScanECModel : public PolynomialScanECModel
{
public:
  LinearScanECModel(bool field = false);
  LinearScanECModel(const LinearScanECModel& src) : PolynomialScanECModel(src) {}
  virtual ~LinearScanECModel() {}
  ECModelType WhichModel() const override { return ECModelType::Linear; }
  // Three terms, x, y and z, plus the offset make 4. A count of 3 means that the offset has no
  // derivative.
  bool HasFieldOffset() const override { return _nepd == 4; }
  unsigned int NCompoundDerivs() const override { return 2; }
  DerivativeInstructions GetCompoundDerivInstructions(unsigned int indx,
                                                      const std::vector<unsigned int>& pev) const override;
  double GetDerivScale(unsigned int dindx, bool allow_field_offset = false) const override;
  std::shared_ptr<ScanECModel> Clone() const override;
  PELVAR::volume<float> ECField(const PELVAR::volume<float>& scan) const override;
};

class QuadraticScanECModel : public PolynomialScanECModel
{
public:
  QuadraticScanECModel(bool field = false);
  QuadraticScanECModel(const QuadraticScanECModel& src) : PolynomialScanECModel(src) {}
  virtual ~QuadraticScanECModel() {}
  ECModelType WhichModel() const override { return ECModelType::Quadratic; }
  // The 3 linear and 6 quadratic terms make 9, and the offset makes 10.
  bool HasFieldOffset() const override { return _nepd == 10; }
  // Does not depend on whether the offset is included, unlike NDerivs.
  unsigned int NCompoundDerivs() const override { return 3; }
  DerivativeInstructions GetCompoundDerivInstructions(unsigned int indx,
                                                      const std::vector<unsigned int>& pev) const override;
  double GetDerivScale(unsigned int dindx, bool allow_field_offset = false) const override;
  std::shared_ptr<ScanECModel> Clone() const override;
  PELVAR::volume<float> ECField(const PELVAR::volume<float>& scan) const override;
};

class CubicScanECModel : public PolynomialScanECModel
{
public:
  CubicScanECModel(bool field = false);
  CubicScanECModel(const CubicScanECModel& src) : PolynomialScanECModel(src) {}
  virtual ~CubicScanECModel() {}
  ECModelType WhichModel() const override { return ECModelType::Cubic; }
  // The 3 linear, 6 quadratic and 10 cubic terms make 19, and the offset makes 20. A change to the
  // set of terms has to be matched here.
  bool HasFieldOffset() const override { return _nepd == 20; }
  unsigned int NCompoundDerivs() const override { return 4; }
  DerivativeInstructions GetCompoundDerivInstructions(unsigned int indx,
                                                      const std::vector<unsigned int>& pev) const override;
  double GetDerivScale(unsigned int dindx, bool allow_field_offset = false) const override;
  std::shared_ptr<ScanECModel> Clone() const override;
  PELVAR::volume<float> ECField(const PELVAR::volume<float>& scan) const override;
};

// The model of volumes without EC correction: no parameters and a zero field.
class NoECScanECModel : public ScanECModel
{
public:
  NoECScanECModel() : ScanECModel() {}
  NoECScanECModel(const NoECScanECModel& src) : ScanECModel(src) {}
  virtual ~NoECScanECModel() {}
  ECModelType WhichModel() const override { return ECModelType::NoEC; }
  bool HasFieldOffset() const override { return false; }
  double GetFieldOffset() const override { return 0.0; }
  // Accepts and drops the value without an error, so the offset still reads 0 afterwards. Code
  // that treats all models alike can call it freely, unlike the parameter methods below, which
  // throw.
  void SetFieldOffset(double ofst) override { (void)ofst; }
  // With a count of 0, a loop over the derivatives never starts and so never reaches the methods
  // that throw.
  unsigned int NDerivs() const override { return 0; }
  unsigned int NCompoundDerivs() const override { return 0; }
  DerivativeInstructions GetCompoundDerivInstructions(unsigned int indx,
                                                      const std::vector<unsigned int>& pev) const override
  {
    (void)indx; (void)pev;
    // No index is valid for a model without parameters, and there are no meaningful instructions
    // to return, so any call ends in an exception.
    throw DravelException("NoECScanECModel::GetCompoundDerivInstructions: Model has no EC parameters");
  }
  double GetDerivParam(unsigned int dindx, bool allow_field_offset = false) const override
  {
    (void)dindx; (void)allow_field_offset;
    throw DravelException("NoECScanECModel::GetDerivParam: Model has no EC parameters");
  }
  void SetDerivParam(unsigned int dindx, double p, bool allow_field_offset = false) override
  {
    (void)dindx; (void)p; (void)allow_field_offset;
    throw DravelException("NoECScanECModel::SetDerivParam: Model has no EC parameters");
  }
  double GetDerivScale(unsigned int dindx, bool allow_field_offset = false) const override
  {
    (void)dindx; (void)allow_field_offset;
    throw DravelException("NoECScanECModel::GetDerivScale: Model has no EC parameters");
  }
  std::shared_ptr<ScanECModel> Clone() const override { return std::make_shared<NoECScanECModel>(*this); }
  PELVAR::volume<float> ECField(const PELVAR::volume<float>& scan) const override;
};

} // namespace DRAVEL

#endif
