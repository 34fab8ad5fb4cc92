// One acquired volume with its movement and EC-field models, and the operations that
// bring it from scan space into model space.
#ifndef ECScanClasses_h
#define ECScanClasses_h

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <armadillo>

#include "DravelException.h"
#include "DravelHelperClasses.h"
#include "ECModels.h"
#include "ImageCoordinates.h"
#include "lintaro/lintaro.h"
#include "pelvar/pelvar.h"

namespace DRAVEL {

class LongECModel;
class IndividualWeightsModel;
class JointWeightsModel;
class IndividualTimeConstantsModel;
class JointTimeConstantModel;

class ECScan
{
public:
  // Diffusion-weighted and b0 volumes.
  ECScan(const PELVAR::volume<float>& ima, const AcqPara& acqp, const DiffPara& diffp, const ScanMovementModel& mp,
         const MultiBandGroups& mbg, std::shared_ptr<ScanECModel> ecp, int si, const ECScan* prev, double mrl);
  // fMRI volumes: no EC model, no previous volume.
  ECScan(const PELVAR::volume<float>& ima, const AcqPara& acqp, const ScanMovementModel& mp, const MultiBandGroups& mbg,
         int si, double mrl);
  ECScan(const ECScan& inp);
  ECScan& operator=(const ECScan& rhs);
  virtual ~ECScan();

  // ---- record -----------------------------------------------------------------
  int Session() const { return _si; }
  const ECScan* PreviousPointer() const { return _prev; }
  ScanMovementModel& GetMovementModel() { return _mp; }
  AcqPara GetAcqPara() const;
  PolationPara GetPolation() const { return _pp; }
  double GetRegLambda() const { return _mrl; }
  double GetLevenbergLambda() const { return _lml; }
  void SetLevenbergLambda(double lml) { _lml = lml; }
  void ResetLevenbergLambda() { _lml = 1e-6; }
  const MultiBandGroups& GetMBG() const { return _mbg; }

  // ---- parameters ---------------------------------------------------------------
  unsigned int NParam(ParametersType whichp) const;
  NEWMAT::ColumnVector GetParams(ParametersType whichp) const;
  unsigned int NDerivs(ParametersType whichp) const;
  unsigned int NCompoundDerivs(ParametersType whichp) const;
  double GetDerivParam(unsigned int indx, ParametersType whichp, bool allow_field_offset = false) const;
  double GetDerivScale(unsigned int indx, ParametersType whichp, bool allow_field_offset = false) const;
  void SetDerivParam(unsigned int indx, double p, ParametersType whichp, bool allow_field_offset = false);
  DerivativeInstructions GetCompoundDerivInstructions(unsigned int indx, ParametersType whichp) const;
  void SetParams(const NEWMAT::ColumnVector& mpep, ParametersType whichp);
  // mt: one row per slice group, six columns (the movement parameters).
  void SetS2VMovement(const NEWMAT::Matrix& mt);
  ECModelType Model() const { return _ecp->WhichModel(); }
  bool HasFieldOffset() const { return _ecp->HasFieldOffset(); }
  double GetFieldOffset() const { return _ecp->GetFieldOffset(); }
  void SetFieldOffset(double ofst);

  // Slice-to-volume regulariser lambda m'Hm, its gradient and Hessian.
  double GetReg(ParametersType whichp) const;
  NEWMAT::ColumnVector GetRegGrad(ParametersType whichp) const;
  NEWMAT::Matrix GetRegHess(ParametersType whichp) const;
  void SetRegLambda(double lambda) { _mrl = lambda; }
  void SetMovementModelOrder(unsigned int order);
  unsigned int GetMovementModelOrder() const { return _mp.Order(); }
  bool IsSliceToVol() const;
  // Sample standard deviation of movement parameter mi over the listed slice groups
  // (all groups when the list is empty).
  double GetMovementStd(unsigned int mi, std::vector<unsigned int> icsl) const;

  // ---- movement matrices ----------------------------------------------------------
  NEWMAT::Matrix ForwardMovementMatrix() const;
  NEWMAT::Matrix ForwardMovementMatrix(unsigned int grp) const;
  NEWMAT::Matrix InverseMovementMatrix() const;
  NEWMAT::Matrix InverseMovementMatrix(unsigned int grp) const;
  NEWMAT::Matrix RestrictedInverseMovementMatrix(const std::vector<unsigned int>& rindx) const;

  // ---- images -------------------------------------------------------------------
  const PELVAR::volume<float>& GetIma() const { return _ima; }
  bool HasOutliers() const
  {
    for (const float* p : _ols) if (p) return true;
    return false;
  }
  PELVAR::volume<float> GetOriginalIma() const;
  PELVAR::volume<float> GetUnwarpedIma(std::shared_ptr<const PELVAR::volume<float>> susc,
                                       const PELVAR::volume<float> pred, PELVAR::volume<float>& omask) const;
  PELVAR::volume<float> GetUnwarpedIma(std::shared_ptr<const PELVAR::volume<float>> susc,
                                       PELVAR::volume<float>& omask) const;
  PELVAR::volume<float> GetUnwarpedIma(std::shared_ptr<const PELVAR::volume<float>> susc) const;
  PELVAR::volume<float> GetUnwarpedOriginalIma(std::shared_ptr<const PELVAR::volume<float>> susc,
                                               const PELVAR::volume<float>& pred, PELVAR::volume<float>& omask) const;
  PELVAR::volume<float> GetUnwarpedOriginalIma(std::shared_ptr<const PELVAR::volume<float>> susc,
                                               PELVAR::volume<float>& omask) const;
  PELVAR::volume<float> GetUnwarpedOriginalIma(std::shared_ptr<const PELVAR::volume<float>> susc) const;
  PELVAR::volume<float> GetVolumetricUnwarpedIma(std::shared_ptr<const PELVAR::volume<float>> susc,
                                                 PELVAR::volume<float>& deriv) const;
  // EC field in Hz on the grid of the image, mixed with the previous volume's field
  // where the long time-constant weights ask for it.
  PELVAR::volume<float> ECField() const;
  const arma::colvec& GetWeightsForPrevious() const { return _wp; }
  const arma::colvec& GetWeightsForCurrent() const { return _wc; }
  // Millimetres of displacement per Hz of off-resonance along x, y and z.
  NEWMAT::ColumnVector GetHz2mmVector() const;
  ImageCoordinates SamplingPoints() const;
  DiffPara GetDiffPara(bool rot) const;
  DiffPara GetDiffPara(unsigned int sl, bool rot) const;

  // ---- fields between scan and model space ------------------------------------------
  // Displacement field (mm, three volumes) that resamples the scan into model space;
  // omask gets its validity and jac its Jacobian.
  PELVAR::volume<float> FieldForScanToModelTransform(std::shared_ptr<const PELVAR::volume<float>> susc,
                                                     PELVAR::volume<float>& omask, PELVAR::volume<float>& jac) const;
  PELVAR::volume<float> FieldForScanToModelTransform(std::shared_ptr<const PELVAR::volume<float>> susc) const;
  // Displacement field (mm) that resamples a model-space volume into the scan's space:
  // the inverse along the phase-encode axis of the EC field plus the moved
  // susceptibility field. omask gets 1 where that inverse is defined.
  PELVAR::volume<float> FieldForModelToScanTransform(std::shared_ptr<const PELVAR::volume<float>> susc,
                                                     PELVAR::volume<float>& omask, PELVAR::volume<float>& jac) const;
  PELVAR::volume<float> FieldForModelToScanTransform(std::shared_ptr<const PELVAR::volume<float>> susc,
                                                     PELVAR::volume<float>& omask) const;
  PELVAR::volume<float> FieldForModelToScanTransformWithJac(std::shared_ptr<const PELVAR::volume<float>> susc,
                                                            PELVAR::volume<float>& jac) const;
  PELVAR::volume<float> FieldForModelToScanTransform(std::shared_ptr<const PELVAR::volume<float>> susc) const;
  // Displacement (mm) from each model-space voxel to the scan position it is resampled
  // from: movement and field, movement alone, or movement without phase-encode translations.
  PELVAR::volume<float> TotalDisplacementToModelSpace(std::shared_ptr<const PELVAR::volume<float>> susc) const;
  PELVAR::volume<float> MovementDisplacementToModelSpace(std::shared_ptr<const PELVAR::volume<float>> susc) const;
  PELVAR::volume<float> RestrictedMovementDisplacementToModelSpace(std::shared_ptr<const PELVAR::volume<float>> susc) const;

  // ---- outlier slices -------------------------------------------------------------
  // Replaces the listed slices by the prediction rep (model space, moved into the scan
  // here, within inmask); slices no longer listed get their acquired data back.
  void SetAsOutliers(const PELVAR::volume<float>& rep, std::shared_ptr<const PELVAR::volume<float>> susc,
                     const PELVAR::volume<float>& inmask, const std::vector<unsigned int>& ol);
  // The same with rep and mask already in scan space; a voxel is replaced where mask is not 0.
  void SetAsOutliers(const PELVAR::volume<float>& rep, const PELVAR::volume<float>& mask,
                     const std::vector<unsigned int>& ol);
  void RecycleOutliers();
  // The saved acquired data of the replaced slices, 0 elsewhere.
  PELVAR::volume<float> GetOutliers() const;

  // ---- housekeeping -------------------------------------------------------------
  // Codes of all-zero edge planes: 0, 1 first and last x plane, 2, 3 first and last y plane.
  bool HasEmptyPlane(std::vector<unsigned int>& pi) const;
  void FillEmptyPlane(const std::vector<unsigned int>& pi);
  void SetPolation(const PolationPara& pp);

protected:
  // Written only by the long time-constant EC models.
  void set_previous(const arma::colvec& wgts);
  void set_current(const arma::colvec& wgts);

private:
  friend class LongECModel;
  friend class IndividualWeightsModel;
  friend class JointWeightsModel;
  friend class IndividualTimeConstantsModel;
  friend class JointTimeConstantModel;

  PELVAR::volume<float> _ima;
  std::vector<float*> _ols;  // per slice: owned copy of the acquired data of a replaced slice, or null
  AcqPara _acqp;
  DiffPara _diffp;
  ScanMovementModel _mp;
  MultiBandGroups _mbg;
  std::shared_ptr<ScanECModel> _ecp;
  double _lml;
  PolationPara _pp;
  double _mrl;
  int _si;
  const ECScan* _prev;
  arma::colvec _wp;
  arma::colvec _wc;

  void copy_ols_from(const ECScan& inp);
  void release_ols();
  bool in_list(unsigned int s, const std::vector<unsigned int>& l) const;
  std::pair<bool, unsigned int> deriv_slot(const char* op, unsigned int indx, ParametersType whichp,
                                           bool allow_field_offset) const;

  PELVAR::volume<float> transform_to_model_space(const PELVAR::volume<float>& ima,
                                                 std::shared_ptr<const PELVAR::volume<float>> susc,
                                                 PELVAR::volume<float>& omask, bool jacmod) const;
  PELVAR::volume<float> transform_volumetric_to_model_space(const PELVAR::volume<float>& ima,
                                                            std::shared_ptr<const PELVAR::volume<float>> susc,
                                                            PELVAR::volume<float>& omask, PELVAR::volume<float>& deriv,
                                                            bool jacmod) const;
  PELVAR::volume<float> transform_slice_to_vol_to_model_space(const PELVAR::volume<float>& ima,
                                                              std::shared_ptr<const PELVAR::volume<float>> susc,
                                                              const PELVAR::volume<float>* pred,
                                                              PELVAR::volume<float>& omask, bool jacmod) const;
  void get_slice_stack_and_zcoords(const PELVAR::volume<float>& inp, std::shared_ptr<const PELVAR::volume<float>> susc,
                                   PELVAR::volume<float>& slice_stack, PELVAR::volume<float>& z_coord,
                                   PELVAR::volume<float>& stack_mask, bool jac_mod) const;
  PELVAR::volume<float> field_for_scan_to_model_transform(std::shared_ptr<const PELVAR::volume<float>> susc,
                                                          PELVAR::volume<float>* omask,
                                                          PELVAR::volume<float>* jac) const;
  PELVAR::volume<float> field_for_model_to_scan_transform(std::shared_ptr<const PELVAR::volume<float>> susc,
                                                          PELVAR::volume<float>* omask,
                                                          PELVAR::volume<float>* jac) const;
  PELVAR::volume<float> total_displacement_to_model_space(const PELVAR::volume<float>& inima,
                                                          std::shared_ptr<const PELVAR::volume<float>> susc,
                                                          bool movement_only, bool exclude_PE_tr) const;
  void resample_and_combine_ec_and_susc_for_s2v(std::shared_ptr<const PELVAR::volume<float>> susc,
                                                PELVAR::volume<float>& tot, PELVAR::volume<float>* omask) const;
  // Volume-wise scans only: inima moved into model space by the movement alone.
  PELVAR::volume<float> motion_correct(const PELVAR::volume<float>& inima, PELVAR::volume<float>* omask) const;
  // Puts the saved data of slice sl back into the image and frees it.
  void restore_slice(unsigned int sl);
};

inline unsigned int ECScan::NParam(ParametersType whichp) const try
{
  if (whichp == ParametersType::ZeroOrderMovement) return 6;
  if (whichp == ParametersType::Movement) return _mp.NParam();
  if (whichp == ParametersType::EC) return _ecp->NParam();
  return _mp.NParam() + _ecp->NParam();
} DRAVEL_CATCH("unsigned int DRAVEL::ECScan::NParam(DRAVEL::ParametersType) const")

inline NEWMAT::ColumnVector ECScan::GetParams(ParametersType whichp) const try
{
  if (whichp == ParametersType::ZeroOrderMovement) return _mp.GetZeroOrderParams();
  if (whichp == ParametersType::Movement) return _mp.GetParams();
  if (whichp == ParametersType::EC) return _ecp->GetParams();
  NEWMAT::ColumnVector all = _mp.GetParams();
  const NEWMAT::ColumnVector ec = _ecp->GetParams();
  if (ec.Nrows() > 0) all &= ec;
  return all;
} DRAVEL_CATCH("NEWMAT::ColumnVector DRAVEL::ECScan::GetParams(DRAVEL::ParametersType) const")

inline void ECScan::SetMovementModelOrder(unsigned int order) try
{
  if (static_cast<int64_t>(order) > _ima.zsize()) throw DravelException("ECScan::SetMovementModelOrder: order too high");
  _mp.SetOrder(order);
} DRAVEL_CATCH("void DRAVEL::ECScan::SetMovementModelOrder(unsigned int)")

inline bool ECScan::IsSliceToVol() const try
{
  return GetMovementModelOrder() != 0;
} DRAVEL_CATCH("bool DRAVEL::ECScan::IsSliceToVol() const")

inline void ECScan::set_previous(const arma::colvec& wgts) try
{
  if (wgts.n_rows != _mbg.NGroups()) throw DravelException("ECScan::set_previous: size mismatch of wgts vector.");
  _wp = wgts;
} DRAVEL_CATCH("void DRAVEL::ECScan::set_previous(const arma::colvec &)")

inline void ECScan::set_current(const arma::colvec& wgts) try
{
  if (wgts.n_rows != _mbg.NGroups()) throw DravelException("ECScan::set_current: size mismatch of wgts vector.");
  _wc = wgts;
} DRAVEL_CATCH("void DRAVEL::ECScan::set_current(const arma::colvec &)")

} // namespace DRAVEL

#endif
