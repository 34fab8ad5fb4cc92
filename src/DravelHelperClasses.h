// Shared enumerations and value types that describe the volumes of a run.
#ifndef DravelHelperClasses_h
#define DravelHelperClasses_h

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "DravelException.h"
#include "lintaro/lintaro.h"
#include "pelvar/pelvar.h"

namespace DRAVEL {

// The process-wide b-range of the shell and b0 tests (kept by DravelUtils).
double CurrentbRange();

enum class CovarianceFunctionType : int { Spherical, Exponential, NewSpherical, SquaredExponential, Unknown };
enum class HyParCostFunctionType : int { MML, CV, GPP, CC, Unknown };
enum class ParametersType : int { ZeroOrderMovement, Movement, EC, All, LongEC };
enum class ECModelType : int { NoEC, Linear, Quadratic, Cubic, Unknown };
enum class SecondLevelECModelType : int { None, Linear, Quadratic, Unknown };
enum class OffsetModelType : int { Linear, LinearPlusLag, Quadratic, QuadraticPlusLinearLag, QuadraticPlusLag, Unknown };
enum class OLType : int { SliceWise, GroupWise, Both };
enum class OLSumStats : int { ShellWise, Pooled, Unknown };
enum class ScanType : int { DWI, b0, fMRI, Any };
enum class FinalResamplingType : int { Jac, Jac_NN, LSR, Unknown };
enum class LongECModelType : int { None, Individual, Joint, IndividualTimeConstant, JointTimeConstant };

enum class DDEType : int { Linear, Planar, Spherical };

// Diffusion parameters of one volume: gradient direction, b-value, b-tensor shape and
// repetition time. The direction is normalised whenever the b-value is not zero.
class DiffPara
{
public:
  // The shape of the b-tensor, named by its b-delta value (1 linear, -0.5 planar, 0 spherical).
  class b_delta
  {
  public:
    b_delta(double val);
    b_delta(const DDEType& type) : _type(type) {}
    DDEType Type() const { return _type; }
  private:
    DDEType _type;
  };

  DiffPara();
  DiffPara(double bval);
  DiffPara(double bval, double tr);
  DiffPara(const NEWMAT::ColumnVector& bvec, double bval);
  DiffPara(const NEWMAT::ColumnVector& bvec, double bval, double bdelta);
  DiffPara(const NEWMAT::ColumnVector& bvec, double bval, double bdelta, double tr);

  // Same shell and same (not opposite) direction; shape and TR take no part.
  bool operator==(const DiffPara& rhs) const;
  bool operator!=(const DiffPara& rhs) const;

  NEWMAT::ColumnVector bVec() const;
  double bVal() const { return _bval; }
  DDEType bDelta() const { return _b_delta.Type(); }
  double TR() const { return _tr; }

private:
  NEWMAT::ColumnVector _bvec;
  double _bval;
  b_delta _b_delta;
  double _tr;
};

inline DiffPara::b_delta::b_delta(double val) try : _type(DDEType::Linear)
{
  if (std::fabs(val - 1.0) < 1e-4) _type = DDEType::Linear;
  else if (std::fabs(val + 0.5) < 1e-4) _type = DDEType::Planar;
  else if (std::fabs(val) < 1e-4) _type = DDEType::Spherical;
  else throw DravelException("DiffPara::b_delta::b_delta: Invalid b_delta");
} DRAVEL_CATCH("DRAVEL::DiffPara::b_delta::b_delta(double)")

inline DiffPara::DiffPara() try : DiffPara(0.0) {} DRAVEL_CATCH("DRAVEL::DiffPara::DiffPara()")

inline DiffPara::DiffPara(double bval) try : _bvec(3), _bval(bval), _b_delta(DDEType::Linear), _tr(3.0)
{
  _bvec(1) = 1.0; _bvec(2) = 0.0; _bvec(3) = 0.0;
} DRAVEL_CATCH("DRAVEL::DiffPara::DiffPara(double)")

inline DiffPara::DiffPara(double bval, double tr) try : _bvec(3), _bval(bval), _b_delta(DDEType::Linear), _tr(tr)
{
  _bvec(1) = 1.0; _bvec(2) = 0.0; _bvec(3) = 0.0;
} DRAVEL_CATCH("DRAVEL::DiffPara::DiffPara(double, double)")

inline DiffPara::DiffPara(const NEWMAT::ColumnVector& bvec, double bval) try : DiffPara(bvec, bval, 1.0) {}
DRAVEL_CATCH("DRAVEL::DiffPara::DiffPara(const NEWMAT::ColumnVector &, double)")

inline DiffPara::DiffPara(const NEWMAT::ColumnVector& bvec, double bval, double bdelta) try
  : DiffPara(bvec, bval, bdelta, 3.0) {}
DRAVEL_CATCH("DRAVEL::DiffPara::DiffPara(const NEWMAT::ColumnVector &, double, double)")

inline DiffPara::DiffPara(const NEWMAT::ColumnVector& bvec, double bval, double bdelta, double tr) try
  : _bvec(bvec), _bval(bval), _b_delta(bdelta), _tr(tr)
{
  if (_bvec.Nrows() != 3) throw DravelException("DiffPara::DiffPara: b-vector must be three elements long");
  if (_bval != 0.0) {
    const double norm = _bvec.NormFrobenius();
    // A diffusion-weighted volume needs a direction; dividing by a zero norm would
    // hand NaN directions to every later stage. A b0 volume stored with a small b and
    // no direction (common in real data) keeps its zero vector.
    if (norm == 0.0) {
      if (_bval > CurrentbRange()) throw DravelException("DiffPara::DiffPara: b-vector of zero length with non-zero b-value");
    }
    else { _bvec(1) /= norm; _bvec(2) /= norm; _bvec(3) /= norm; }
  }
} DRAVEL_CATCH("DRAVEL::DiffPara::DiffPara(const NEWMAT::ColumnVector &, double, double, double)")

inline NEWMAT::ColumnVector DiffPara::bVec() const try { return _bvec; }
DRAVEL_CATCH("NEWMAT::ColumnVector DRAVEL::DiffPara::bVec() const")

// Acquisition parameters of one volume: phase-encode vector (along one axis, stored
// as given) and total readout time in seconds.
class AcqPara
{
public:
  AcqPara(const NEWMAT::ColumnVector& pevec, double rotime);
  bool operator==(const AcqPara& rh) const;
  NEWMAT::ColumnVector PhaseEncodeVector() const;
  std::vector<unsigned int> BinarisedPhaseEncodeVector() const;
  double ReadOutTime() const { return _rotime; }
private:
  NEWMAT::ColumnVector _pevec;
  double _rotime;
};

inline AcqPara::AcqPara(const NEWMAT::ColumnVector& pevec, double rotime) try : _pevec(pevec), _rotime(rotime)
{
  if (pevec.Nrows() != 3) throw DravelException("AcqPara::AcqPara: Wrong dimension pe-vector");
  // Written so that a NaN readout time is refused as well.
  if (!(rotime >= 0.01 && rotime <= 0.2)) throw DravelException("AcqPara::AcqPara: Unrealistic read-out time");
  int cnt = 0;
  for (int i = 1; i <= 3; i++) if (std::fabs(pevec(i)) > 1e-6) cnt++;
  if (cnt == 0) throw DravelException("AcqPara::AcqPara: Zero Phase-encode vector");
  if (cnt > 1) throw DravelException("AcqPara::AcqPara: Oblique pe-vectors not yet implemented");
} DRAVEL_CATCH("DRAVEL::AcqPara::AcqPara(const NEWMAT::ColumnVector &, double)")

inline bool AcqPara::operator==(const AcqPara& rh) const try
{
  if (std::fabs(this->_rotime - rh._rotime) > 1e-6) return false;
  for (int i = 1; i <= 3; i++) if (std::fabs(this->_pevec(i) - rh._pevec(i)) > 1e-6) return false;
  return true;
} DRAVEL_CATCH("bool DRAVEL::AcqPara::operator==(const DRAVEL::AcqPara &) const")

inline NEWMAT::ColumnVector AcqPara::PhaseEncodeVector() const try { return _pevec; }
DRAVEL_CATCH("NEWMAT::ColumnVector DRAVEL::AcqPara::PhaseEncodeVector() const")

inline std::vector<unsigned int> AcqPara::BinarisedPhaseEncodeVector() const try
{
  std::vector<unsigned int> rval(3, 0);
  for (unsigned int i = 0; i < 3; i++) rval[i] = (_pevec(static_cast<int>(i) + 1) == 0.0) ? 0 : 1;
  return rval;
} DRAVEL_CATCH("std::vector<unsigned int> DRAVEL::AcqPara::BinarisedPhaseEncodeVector() const")

// Interpolation and extrapolation settings for resampling scans. Extrapolated values
// may count as valid only with periodic extrapolation.
class PolationPara
{
public:
  PolationPara() : _int(PELVAR::spline), _ext(PELVAR::periodic), _evip(true), _s2v_int(PELVAR::trilinear), _sp_lambda(0.005) {}
  PolationPara(PELVAR::interpolation ip, PELVAR::extrapolation ep, bool evip, PELVAR::interpolation s2v_ip, double sp_lambda);
  PELVAR::interpolation GetInterp() const { return _int; }
  PELVAR::extrapolation GetExtrap() const { return _ext; }
  bool GetExtrapValidity() const { return _evip; }
  PELVAR::interpolation GetS2VInterp() const { return _s2v_int; }
  double GetSplineInterpLambda() const { return _sp_lambda; }
  void SetInterp(PELVAR::interpolation ip);
  void SetS2VInterp(PELVAR::interpolation ip);
  void SetExtrap(PELVAR::extrapolation ep);
  void SetExtrapValidity(bool evip);
private:
  PELVAR::interpolation _int;
  PELVAR::extrapolation _ext;
  bool _evip;
  PELVAR::interpolation _s2v_int;
  double _sp_lambda;
};

inline PolationPara::PolationPara(PELVAR::interpolation ip, PELVAR::extrapolation ep, bool evip,
                                  PELVAR::interpolation s2v_ip, double sp_lambda) try
  : _int(PELVAR::spline), _ext(PELVAR::periodic), _evip(false), _s2v_int(PELVAR::trilinear), _sp_lambda(sp_lambda)
{
  SetInterp(ip);
  SetExtrap(ep);
  SetExtrapValidity(evip);
  SetS2VInterp(s2v_ip);
} DRAVEL_CATCH("DRAVEL::PolationPara::PolationPara(PELVAR::interpolation, PELVAR::extrapolation, bool, PELVAR::interpolation, double)")

inline void PolationPara::SetInterp(PELVAR::interpolation ip) try
{
  if (ip != PELVAR::trilinear && ip != PELVAR::spline) throw DravelException("PolationPara::SetInterp: Invalid interpolation");
  _int = ip;
} DRAVEL_CATCH("void DRAVEL::PolationPara::SetInterp(PELVAR::interpolation)")

inline void PolationPara::SetS2VInterp(PELVAR::interpolation ip) try
{
  if (ip != PELVAR::trilinear && ip != PELVAR::spline) throw DravelException("PolationPara::SetS2VInterp: Invalid interpolation");
  _s2v_int = ip;
} DRAVEL_CATCH("void DRAVEL::PolationPara::SetS2VInterp(PELVAR::interpolation)")

inline void PolationPara::SetExtrap(PELVAR::extrapolation ep) try
{
  if (ep != PELVAR::mirror && ep != PELVAR::periodic) throw DravelException("PolationPara::SetExtrap: Invalid extrapolation");
  if (ep != PELVAR::periodic && _evip) throw DravelException("PolationPara::SetExtrap: Invalid extrapolation and validity combo");
  _ext = ep;
} DRAVEL_CATCH("void DRAVEL::PolationPara::SetExtrap(PELVAR::extrapolation)")

inline void PolationPara::SetExtrapValidity(bool evip) try
{
  if (evip && _ext != PELVAR::periodic) throw DravelException("PolationPara::SetExtrapValidity: Invalid extrapolation and validity combo");
  _evip = evip;
} DRAVEL_CATCH("void DRAVEL::PolationPara::SetExtrapValidity(bool)")

// Which scans serve as location and shape references, for diffusion or fMRI data.
// Every accessor refuses an invalid object and one of the other data kind.
class ReferenceScans
{
public:
  ReferenceScans() : _valid(false), _is_diff(false), _loc_ref(0), _b0_loc_ref(0), _b0_shape_ref(0),
                     _dwi_loc_ref(0), _fmri_loc_ref(0), _fmri_shape_ref(0) {}
  ReferenceScans(unsigned int indx) : _valid(true), _is_diff(false), _loc_ref(indx), _b0_loc_ref(0), _b0_shape_ref(0),
                                      _dwi_loc_ref(0), _fmri_loc_ref(indx), _fmri_shape_ref(indx) {}
  ReferenceScans(std::vector<unsigned int> b0indx, std::vector<std::vector<unsigned int>> shindx);

  unsigned int GetLocationReference() const
  { if (!_valid) throw DravelException("ReferenceScans::GetLocationReference: Invalid object"); return _loc_ref; }
  unsigned int GetB0LocationReference() const
  { if (!_valid || !_is_diff) throw DravelException("ReferenceScans::GetB0LocationReference: Invalid object"); return _b0_loc_ref; }
  unsigned int GetB0ShapeReference() const
  { if (!_valid || !_is_diff) throw DravelException("ReferenceScans::GetB0ShapeReference: Invalid object"); return _b0_shape_ref; }
  unsigned int GetDWILocationReference() const
  { if (!_valid || !_is_diff) throw DravelException("ReferenceScans::GetDWILocationReference: Invalid object"); return _dwi_loc_ref; }
  unsigned int GetfMRILocationReference() const
  { if (!_valid || _is_diff) throw DravelException("ReferenceScans::GetfMRILocationReference: Invalid object"); return _fmri_loc_ref; }
  unsigned int GetfMRIShapeReference() const
  { if (!_valid || _is_diff) throw DravelException("ReferenceScans::GetfMRIShapeReference: Invalid object"); return _fmri_shape_ref; }
  unsigned int GetShellShapeReference(unsigned int si) const;

  void SetLocationReference(unsigned int indx);
  void SetB0ShapeReference(unsigned int indx)
  { if (!_valid || !_is_diff) throw DravelException("ReferenceScans::SetB0ShapeReference: Invalid object"); _b0_shape_ref = indx; }
  void SetfMRIShapeReference(unsigned int indx)
  { if (!_valid || _is_diff) throw DravelException("ReferenceScans::SetfMRIShapeReference: Invalid object"); _fmri_shape_ref = indx; }
  void SetShellShapeReference(unsigned int si, unsigned int indx);

private:
  bool _valid;
  bool _is_diff;
  unsigned int _loc_ref;
  unsigned int _b0_loc_ref;
  unsigned int _b0_shape_ref;
  unsigned int _dwi_loc_ref;
  unsigned int _fmri_loc_ref;
  unsigned int _fmri_shape_ref;
  std::vector<unsigned int> _shell_loc_ref;
  std::vector<unsigned int> _shell_shape_ref;
};

inline ReferenceScans::ReferenceScans(std::vector<unsigned int> b0indx, std::vector<std::vector<unsigned int>> shindx) try
  : _valid(true), _is_diff(true), _loc_ref(0), _b0_loc_ref(0), _b0_shape_ref(0), _dwi_loc_ref(0),
    _fmri_loc_ref(0), _fmri_shape_ref(0), _shell_loc_ref(shindx.size(), 0), _shell_shape_ref(shindx.size(), 0)
{
  if (!b0indx.empty()) { _b0_loc_ref = b0indx[0]; _b0_shape_ref = b0indx[0]; }
  if (!shindx.empty() && !shindx[0].empty()) _dwi_loc_ref = shindx[0][0];
  // A shell without scans keeps reference 0 rather than reading past an empty list.
  for (size_t i = 0; i < shindx.size(); i++) {
    if (!shindx[i].empty()) { _shell_loc_ref[i] = shindx[i][0]; _shell_shape_ref[i] = shindx[i][0]; }
  }
} DRAVEL_CATCH("DRAVEL::ReferenceScans::ReferenceScans(std::vector<unsigned int>, std::vector<std::vector<unsigned int>>)")

inline unsigned int ReferenceScans::GetShellShapeReference(unsigned int si) const try
{
  if (!_valid || !_is_diff) throw DravelException("ReferenceScans::GetShellShapeReference: Invalid object");
  if (si >= _shell_shape_ref.size()) throw DravelException("ReferenceScans::GetShellShapeReference: Shell index out of range");
  return _shell_shape_ref[si];
} DRAVEL_CATCH("unsigned int DRAVEL::ReferenceScans::GetShellShapeReference(unsigned int) const")

inline void ReferenceScans::SetLocationReference(unsigned int indx) try
{
  if (!_valid) throw DravelException("ReferenceScans::SetLocationReference: Invalid object");
  _loc_ref = indx;
  if (!_is_diff) _fmri_loc_ref = indx;
} DRAVEL_CATCH("void DRAVEL::ReferenceScans::SetLocationReference(unsigned int)")

inline void ReferenceScans::SetShellShapeReference(unsigned int si, unsigned int indx) try
{
  if (!_valid || !_is_diff) throw DravelException("ReferenceScans::SetShellShapeReference: Invalid object");
  if (si >= _shell_shape_ref.size()) throw DravelException("ReferenceScans::SetShellShapeReference: Shell index out of range");
  _shell_shape_ref[si] = indx;
} DRAVEL_CATCH("void DRAVEL::ReferenceScans::SetShellShapeReference(unsigned int, unsigned int)")

// The criterion by which slices are declared outliers.
class OutlierDefinition
{
public:
  OutlierDefinition() : _nstdev(4.0), _minn(250), _pos(false), _sqr(false) {}
  OutlierDefinition(double nstdev, unsigned int minn, bool pos, bool sqr) : _nstdev(nstdev), _minn(minn), _pos(pos), _sqr(sqr) {}
  double NStdDev() const { return _nstdev; }
  unsigned int MinVoxels() const { return _minn; }
  bool ConsiderPosOL() const { return _pos; }
  bool ConsiderSqrOL() const { return _sqr; }
private:
  double _nstdev;
  unsigned int _minn;
  bool _pos;
  bool _sqr;
};

// Which slices were excited together (groups) and in which order the groups were
// acquired (temporal order).
class MultiBandGroups
{
public:
  MultiBandGroups(unsigned int nsl, unsigned int mb, int offs);
  MultiBandGroups(const std::string& fname);
  MultiBandGroups(const NEWMAT::Matrix& slices);
  void SetTemporalOrder(const std::vector<unsigned int>& to);
  unsigned int NSlices() const { return _nsl; }
  unsigned int MBFactor() const { return _mb; }
  unsigned int NGroups() const { return static_cast<unsigned int>(_grps.size()); }
  const std::vector<unsigned int>& SlicesInGroup(unsigned int grp_i) const;
  const std::vector<unsigned int>& SlicesAtTimePoint(unsigned int time_i) const;
  unsigned int WhichGroupIsSliceIn(unsigned int sl) const;
private:
  unsigned int _nsl;
  unsigned int _mb;
  int _offs;
  std::vector<std::vector<unsigned int>> _grps;
  std::vector<unsigned int> _to;

  void assert_grps();
};

// ---- MutualInfoHelper --------------------------------------------------------------
// Mutual information (in nats) between the intensities of two images over the voxels
// of a weighting mask, from histograms with fixed intensity limits per image. The
// histograms are allocated once and overwritten by every evaluation, so the const
// evaluations write them: one object serves one thread at a time.
class MutualInfoHelper
{
public:
  // nbins >= 1; each pair of limits finite with max > min (a zero-width range would
  // divide by zero in the binning).
  MutualInfoHelper(unsigned int nbins, float min1, float max1, float min2, float max2);
  virtual ~MutualInfoHelper();
  MutualInfoHelper(const MutualInfoHelper&) = delete;
  MutualInfoHelper& operator=(const MutualInfoHelper&) = delete;

  // Partial-volume binning: each intensity is shared linearly between the two bins whose
  // centres enclose it, each voxel weighted by its mask value.
  double SoftMI(const PELVAR::volume<float>& ima1, const PELVAR::volume<float>& ima2,
                const PELVAR::volume<float>& mask) const;
  // The soft bins (lower bin and fraction to the next) of every voxel of a first image
  // that many SoftMI calls share, made once with this helper's first limits.
  struct SoftBins
  {
    std::vector<unsigned int> bin;
    std::vector<float> rem;
    int64_t nx = 0, ny = 0, nz = 0;
  };
  SoftBins SoftBinsOfFirst(const PELVAR::volume<float>& ima1) const;
  // SoftMI(ima1, ima2, mask) from bins1 = SoftBinsOfFirst(ima1), the same value bit for
  // bit; ima2 and the mask must have ima1's three sizes.
  double SoftMI(const SoftBins& bins1, const PELVAR::volume<float>& ima2, const PELVAR::volume<float>& mask) const;
  // The same value with the second image and the mask handed over one z plane at a
  // time: plane(k, &v2, &w) points v2 and w at plane k's nx * ny values (x fastest),
  // valid until the next call. No whole moved volume need be held.
  double SoftMIByPlanes(const SoftBins& bins1,
                        const std::function<void(int64_t, const float**, const float**)>& plane) const;
  // The same in steps, for planes that are ready at different times: SoftMIStart, then
  // SoftMIAddPlane for k = 0, 1, .. nz-1 in that order, then SoftMIEnd.
  void SoftMIStart(double& total) const;
  void SoftMIAddPlane(const SoftBins& bins1, int64_t k, const float* v2, const float* w, double& total) const;
  double SoftMIEnd(double total) const { return entropies(total); }
  // Hard binning: the limits are the centres of the first and last bin; each voxel with
  // a non-zero mask value counts once.
  double MI(const PELVAR::volume<float>& ima1, const PELVAR::volume<float>& ima2,
            const PELVAR::volume<float>& mask) const;

private:
  friend struct MutualInfoHelperProbe;  // lets tests read the histograms and bins

  unsigned int _nbins;
  float _min1, _max1;
  float _min2, _max2;
  bool _lset;
  double* _mhist1;
  double* _mhist2;
  double* _jhist;

  double plogp(double p) const { return p == 0.0 ? 0.0 : -p * std::log(p); }
  unsigned int val_to_indx(float val, float min, float max, unsigned int nbins) const;
  unsigned int val_to_floor_indx(float val, float min, float max, unsigned int nbins, float* rem) const;
  void zero_histograms() const;
  double entropies(double total) const;
  // Adds one voxel of weight w, first-image bin b1 with fraction r1 and second-image
  // value v2 to the three histograms and total.
  inline void add_soft(float w, unsigned int b1, float r1, float v2, float min2, float max2, double& total) const;
  // The same with the second image's bin b2 and fraction r2 already made.
  inline void add_binned(float w, unsigned int b1, float r1, unsigned int b2, float r2, double& total) const;
  // val_to_floor_indx(v[i], min, max, _nbins, &rem[i]) into bin[i] for i < n; eight
  // values at a time where the processor has the lanes, each lane taking the same
  // single-precision steps as one value.
  void floor_indx_row(const float* v, int64_t n, float min, float max, unsigned int* bin, float* rem) const;
};

inline MutualInfoHelper::MutualInfoHelper(unsigned int nbins, float min1, float max1, float min2, float max2) try
  : _nbins(nbins), _min1(min1), _max1(max1), _min2(min2), _max2(max2), _lset(true),
    _mhist1(nullptr), _mhist2(nullptr), _jhist(nullptr)
{
  if (nbins == 0) throw DravelException("MutualInfoHelper::MutualInfoHelper: nbins must be at least 1");
  // Written so that NaN limits are refused too.
  if (!(std::isfinite(min1) && std::isfinite(max1) && max1 > min1))
    throw DravelException("MutualInfoHelper::MutualInfoHelper: limits of the first image must be finite with max > min");
  if (!(std::isfinite(min2) && std::isfinite(max2) && max2 > min2))
    throw DravelException("MutualInfoHelper::MutualInfoHelper: limits of the second image must be finite with max > min");
  std::unique_ptr<double[]> h1(new double[nbins]), h2(new double[nbins]);
  std::unique_ptr<double[]> jh(new double[static_cast<size_t>(nbins) * nbins]);
  _mhist1 = h1.release();
  _mhist2 = h2.release();
  _jhist = jh.release();
} DRAVEL_CATCH("DRAVEL::MutualInfoHelper::MutualInfoHelper(unsigned int, float, float, float, float)")

inline MutualInfoHelper::~MutualInfoHelper()
{
  delete[] _mhist1;
  delete[] _mhist2;
  delete[] _jhist;
}
// ---- end of MutualInfoHelper -------------------------------------------------------

// Reads the JSON sidecar of an image: slice timing (as a slice-group matrix), phase
// encoding and timing parameters.
class JsonReader
{
public:
  JsonReader(const std::string& fname);
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;
  NEWMAT::Matrix SliceOrdering() const;
  NEWMAT::ColumnVector PEVector() const;
  double TotalReadoutTime() const;
  double EchoTime() const;
  double RepetitionTime() const;
private:
  std::string _fname;
  nlohmann::json* _content;

  void common_read();
};

inline JsonReader::JsonReader(const std::string& fname) try : _fname(fname), _content(nullptr)
{
  common_read();
} DRAVEL_CATCH("DRAVEL::JsonReader::JsonReader(const std::string &)")

// ---- outlier statistics --------------------------------------------------------------

// Per-slice statistics of one volume's difference image (observed minus predicted):
// mean and mean square of the difference over the counted voxels of each slice, and
// their number. A slice without counted voxels has both means 0.
class DiffStats
{
public:
  DiffStats() {}
  // A voxel counts where mask compares unequal to 0 (so a NaN mask value counts).
  DiffStats(const PELVAR::volume<float>& diff, const PELVAR::volume<float>& mask);
  double MeanDifference(int sl) const;
  double MeanSqrDiff(int sl) const;
  unsigned int NVox(int sl) const;
  NEWMAT::RowVector MeanDifferenceVector() const;
  NEWMAT::RowVector MeanSqrDiffVector() const;
  NEWMAT::RowVector NVoxVector() const;
  unsigned int NSlice() const { return static_cast<unsigned int>(_n.size()); }
private:
  std::vector<double> _md;
  std::vector<double> _msd;
  std::vector<unsigned int> _n;

  bool index_ok(int sl) const;
  template <class T> NEWMAT::RowVector get_vector(const std::vector<T>& vec) const;
};

// One DiffStats per scan of one scan type, indexed like the scan manager's list.
class DiffStatsVector
{
public:
  explicit DiffStatsVector(unsigned int n) : _n(n), _ds(n) {}
  DiffStats& operator[](unsigned int i);
  const DiffStats& operator[](unsigned int i) const;
  unsigned int NScan() const { return _n; }
  // That of scan 0; 0 when there are no scans.
  unsigned int NSlice() const { return _n ? _ds[0].NSlice() : 0u; }
  double MeanDiff(unsigned int scan, unsigned int sl) const;
  double MeanSqrDiff(unsigned int scan, unsigned int sl) const;
  unsigned int NVox(unsigned int scan, unsigned int sl) const;
  // bfname + ".MeanDifference", ".MeanSquaredDifference" and ".NoOfVoxels": one line
  // of slice values per scan (fixed notation, a blank after each), then an empty line.
  void Write(const std::string& bfname) const;
private:
  unsigned int _n;
  std::vector<DiffStats> _ds;

  void throw_if_oor(unsigned int i) const;
};

// Decides which slices (or slice groups) of the scans of one type are outliers. For
// every cell (slice or group of one scan) it keeps the statistics of the latest
// detection and how many standard deviations the cell lies from its shell, pooling
// only within a shell. Error type 1 takes the error of a voxel as constant (the error
// of a cell mean shrinks as 1/sqrt(voxels)), type 2 the error of a cell mean.
class ReplacementManager
{
public:
  // All scans pooled in one pseudo-shell (b-value -999).
  ReplacementManager(unsigned int nscan, unsigned int nsl, const OutlierDefinition& old, unsigned int etc, OLType olt,
                     const MultiBandGroups& mbg);
  // The given shells of scan indices; bvs (one per shell, or empty) only labels the debug report.
  ReplacementManager(const std::vector<std::vector<unsigned int>>& shi, const std::vector<double>& bvs, unsigned int nsl,
                     const OutlierDefinition& old, unsigned int etc, OLType olt, const MultiBandGroups& mbg);

  unsigned int NSlice() const { return static_cast<unsigned int>(_swo._ovv.size()); }
  unsigned int NScan() const { return _swo._ovv.empty() ? 0u : static_cast<unsigned int>(_swo._ovv[0].size()); }
  unsigned int NGroup() const { return _mbg.NGroups(); }
  // Statistics, deviations and flags from new slice statistics. Cells flagged by the
  // previous update stay out of the shell statistics; cells with too few voxels keep
  // their earlier deviations and flags.
  void Update(const DiffStatsVector& dsv);
  std::vector<unsigned int> OutliersInScan(unsigned int scan) const;
  bool ScanHasOutliers(unsigned int scan) const;

  // i2i maps every scan of the manager to its index in the whole series (nscan volumes);
  // the maps have one row per volume of the series, 0 or false for those not held.
  nlohmann::json WriteReport(const std::vector<unsigned int>& i2i, const std::string& fname,
                             bool write_old_style_file) const;
  std::vector<nlohmann::json> WriteMatrixReport(const std::vector<unsigned int>& i2i, unsigned int nscan,
                                                const std::string& om_fname, const std::string& nstdev_fname,
                                                const std::string& n_sqr_stdev_fname, bool write_old_style_file) const;
  void WriteDebugInfo(const std::string& fname, const std::vector<unsigned int>& i2i, unsigned int nscan) const;
  void DumpOutlierMaps(const std::string& bfname) const;

private:
  // Tables indexed [slice or group][scan].
  class StatsInfo
  {
  public:
    StatsInfo() {}
    StatsInfo(unsigned int nrow, unsigned int nscan)
      : _nvox(nrow, std::vector<unsigned int>(nscan, 0)), _mdiff(nrow, std::vector<double>(nscan, 0.0)),
        _msqrd(nrow, std::vector<double>(nscan, 0.0)) {}
    std::vector<std::vector<unsigned int>> _nvox;
    std::vector<std::vector<double>> _mdiff;
    std::vector<std::vector<double>> _msqrd;
  };
  class OutlierInfo
  {
  public:
    OutlierInfo() {}
    OutlierInfo(unsigned int nrow, unsigned int nscan)
      : _ovv(nrow, std::vector<bool>(nscan, false)), _nsv(nrow, std::vector<double>(nscan, 0.0)),
        _nsq(nrow, std::vector<double>(nscan, 0.0)) {}
    std::vector<std::vector<bool>> _ovv;
    std::vector<std::vector<double>> _nsv;
    std::vector<std::vector<double>> _nsq;
  };
  class SummaryStats
  {
  public:
    double _diff_mean = 0.0;
    double _diff_std = 0.0;
    double _sqr_mean = 0.0;
    double _sqr_std = 0.0;
  };

  OutlierDefinition _old;
  unsigned int _etc;
  OLType _olt;
  MultiBandGroups _mbg;
  std::vector<std::vector<unsigned int>> _shi;
  std::vector<double> _bvs;
  StatsInfo _sws;
  StatsInfo _gws;
  OutlierInfo _swo;
  OutlierInfo _gwo;
  std::vector<SummaryStats> _sss;
  std::vector<SummaryStats> _gss;

  void init(unsigned int nsl);
  void throw_if_oor(unsigned int scan) const;
  std::vector<SummaryStats> mean_and_std(const StatsInfo& stats, const std::vector<std::vector<unsigned int>>& shi,
                                         unsigned int minvox, unsigned int etc,
                                         const std::vector<std::vector<bool>>& ovv) const;
  double scale(unsigned int nvox) const { return _etc == 1 ? 1.0 / std::sqrt(static_cast<double>(nvox)) : 1.0; }
  bool is_outlier(double nsv, double nsq, double thr) const;
  template <class T>
  std::vector<std::vector<T>> unpack(const std::vector<std::vector<T>>& table, unsigned int nscan,
                                     const std::vector<unsigned int>& i2i) const;
  static double sqr(double a) { return a * a; }
};
// ---- end of outlier statistics -------------------------------------------------------

// ---- slice-stack vectors and covariance indices --------------------------------------
// Gathers, for one voxel column of a series of slice stacks, every valid sample within
// one voxel of each regular z position, with the linear (tent) weight of its distance
// from the position, and which (volume, slice) it came from.
class Stacks2YVecsAndWgts
{
public:
  // zsize positions, each with room for 3*tsize samples to start with.
  Stacks2YVecsAndWgts(unsigned int zsize, unsigned int tsize);
  // The samples of column (i, j) of the 4D stacks, masks and model-space z coordinates
  // (voxel units), in order of volume, then slice. A position that is offered more
  // samples than its room holds grows its room.
  void MakeVectors(const PELVAR::volume<float>& stacks, const PELVAR::volume<float>& masks,
                   const PELVAR::volume<float>& zcoord, unsigned int i, unsigned int j);
  unsigned int NVox() const { return static_cast<unsigned int>(_n.size()); }
  unsigned int NVal(unsigned int indx) const { return _n[indx]; }
  // The whole room of the position; entries from NVal(indx) on are left over.
  const std::vector<std::pair<int, int>>& Indx(unsigned int indx) const { return _bvi[indx]; }
  std::vector<double> StdSqrtWgt(unsigned int indx) const;
  NEWMAT::ColumnVector SqrtWgtYVec(unsigned int indx) const;

private:
  std::vector<std::vector<double>> _y;
  std::vector<std::vector<double>> _wgt;
  std::vector<std::vector<double>> _sqrtwgt;
  std::vector<std::vector<std::pair<int, int>>> _bvi;
  std::vector<uint32_t> _n;

  void enter(unsigned int p, double y, double w, int t, int k);
  NEWMAT::ColumnVector return_vec(const std::vector<double>& vec, unsigned int n) const;
};

// The Gaussian-process covariance of the samples gathered at one position, over
// diffusion direction (spherical function of the angle, b and -b alike) and shell
// (squared exponential of the log b-value difference), and their covariance with a
// prediction point. hpar are logarithms: sigma^2, angular range a, then for one shell
// the noise variance, for more the length scale and one noise variance per shell.
class Indicies2KMatrix
{
public:
  Indicies2KMatrix(const std::vector<std::vector<NEWMAT::ColumnVector>>& bvecs, const std::vector<unsigned int>& grpi,
                   const std::vector<double>& grpb, const std::vector<std::pair<int, int>>& indx,
                   const std::vector<double>& wgt, unsigned int nval, const std::vector<double>& hpar);
  const NEWMAT::Matrix& GetKMatrix() const { return _K; }
  NEWMAT::RowVector GetkVector(const NEWMAT::ColumnVector& bvec, unsigned int grp) const;

private:
  std::vector<NEWMAT::ColumnVector> _bvecs;
  std::vector<double> _grpb;
  std::vector<double> _log_grpb;
  std::vector<unsigned int> _grpi;
  std::vector<double> _hpar;
  std::vector<double> _thpar;
  std::vector<double> _wgt;
  NEWMAT::Matrix _K;

  void common_construction(const std::vector<std::vector<NEWMAT::ColumnVector>>& bvecs,
                           const std::vector<unsigned int>& grpi, const std::vector<double>& grpb,
                           const std::vector<std::pair<int, int>>& indx, unsigned int nval,
                           const std::vector<double>& hpar, const std::vector<double>* wgt);
  static double spherical(double theta, double sigma2, double a);
};

inline Indicies2KMatrix::Indicies2KMatrix(const std::vector<std::vector<NEWMAT::ColumnVector>>& bvecs,
                                          const std::vector<unsigned int>& grpi, const std::vector<double>& grpb,
                                          const std::vector<std::pair<int, int>>& indx,
                                          const std::vector<double>& wgt, unsigned int nval,
                                          const std::vector<double>& hpar) try
{
  common_construction(bvecs, grpi, grpb, indx, nval, hpar, &wgt);
} DRAVEL_CATCH("DRAVEL::Indicies2KMatrix::Indicies2KMatrix(const std::vector<std::vector<NEWMAT::ColumnVector>> &, "
               "const std::vector<unsigned int> &, const std::vector<double> &, "
               "const std::vector<std::pair<int, int>> &, const std::vector<double> &, unsigned int, "
               "const std::vector<double> &)")
// ---- end of slice-stack vectors and covariance indices -------------------------------

} // namespace DRAVEL

#endif
