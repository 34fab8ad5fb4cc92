// One acquired volume with its movement and EC-field models, and the operations that
// bring it from scan space into model space.
#ifndef ECScanClasses_h
#define ECScanClasses_h

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <armadillo>
#include <nlohmann/json.hpp>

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
  // The current image moved into model space by the inverse of its movement alone
  // (EC and susceptibility distortions still in it); omask gets the voxels it filled.
  PELVAR::volume<float> GetMotionCorrectedIma(PELVAR::volume<float>& omask) const
  {
    try { return motion_correct(GetIma(), &omask); }
    DRAVEL_CATCH("PELVAR::volume<float> DRAVEL::ECScan::GetMotionCorrectedIma(PELVAR::volume<float> &) const")
  }
  // EC field in Hz on the grid of the image, mixed with the previous volume's field
  // where the long time-constant weights ask for it.
  PELVAR::volume<float> ECField() const;
  const arma::colvec& GetWeightsForPrevious() const { return _wp; }
  const arma::colvec& GetWeightsForCurrent() const { return _wc; }
  // The two fields ECField mixes, unweighted: the scan's own EC field and the previous
  // scan's (0 without one). MixesECFields: whether the weights ask for a mix at all (else
  // ECField is the own field). MixECFieldsInGroup writes ECField's values in the slices
  // of one group into tot from those two fields, without evaluating the EC models.
  void UnmixedECFields(PELVAR::volume<float>& own, PELVAR::volume<float>& prev) const;
  bool MixesECFields() const;
  void MixECFieldsInGroup(const PELVAR::volume<float>& own, const PELVAR::volume<float>& prev, unsigned int group,
                          PELVAR::volume<float>& tot) const;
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

// Every volume of one run as scans of three kinds (diffusion-weighted, b0, fMRI), with
// the map from a volume's global index (its position in the 4D input, from 0) to its
// list and position, the susceptibility field, the brain mask, the reference scans and
// the long time-constant EC model. Scans link to the scan acquired just before them in
// the same session by address inside these lists, so a manager is never copied and its
// lists never grow after construction.
//
// Index rules: for DWI and b0 an index counts within that list, for fMRI and Any it is
// the global index.
class ECScanManager
{
public:
  // Intensity bias field; nothing in the program sets one.
  class BiasField
  {
  public:
    BiasField() : _offset(0.0f), _scale(1.0f) {}
    bool IsValid() const { return static_cast<bool>(_field); }
    std::shared_ptr<const PELVAR::volume<float>> GetField() const { return _field; }
  private:
    std::shared_ptr<PELVAR::volume<float>> _rawfield;
    std::shared_ptr<PELVAR::volume<float>> _field;
    float _offset;
    float _scale;
  };

  // A diffusion series. Empty names mean "not given"; sarnetfname is the base name of a
  // field-estimation result, fieldfname a field map in Hz, field_mat_fname a rigid-body
  // matrix applied to either. indicies are rows (from 1) of the acquisition table.
  ECScanManager(const std::string& imafname, const std::string& maskfname, const std::string& acqpfname,
                const std::string& sarnetfname, const std::string& fieldfname, const std::string& field_mat_fname,
                const std::string& bvecsfname, const std::string& bvalsfname, const std::string& bdeltasfname,
                double repetition_time, double echo_time, ECModelType ecmodel, ECModelType b0_ecmodel,
                LongECModelType long_ec_model, const std::vector<unsigned int>& indicies,
                const std::vector<unsigned int>& session_indicies, const PolationPara& pp, MultiBandGroups mbg,
                bool fsh);
  // An fMRI series: no EC models, no previous-volume links.
  ECScanManager(const std::string& imafname, const std::string& maskfname, const std::string& acqpfname,
                const std::string& sarnetfname, const std::string& fieldfname, const std::string& field_mat_fname,
                double repetition_time, double echo_time, const std::vector<unsigned int>& indicies,
                const std::vector<unsigned int>& session_indicies, const PolationPara& pp, MultiBandGroups mbg);
  ECScanManager(const ECScanManager&) = delete;
  ECScanManager& operator=(const ECScanManager&) = delete;
  // A moved vector keeps its elements where they are, so the previous-scan links survive.
  ECScanManager(ECScanManager&&) = default;
  ~ECScanManager();

  // ---- simple queries ------------------------------------------------------------
  double ScaleFactor() const { return _sf; }
  const PELVAR::volume<float>& Mask() const { return _mask; }
  double RepetitionTime() const { return _tr; }
  bool IsDiffusion() const { return _is_diff; }
  bool IsfMRI() const { return !IsDiffusion(); }
  bool HasSuscHzOffResField() const { return _has_susc_field; }
  std::shared_ptr<const PELVAR::volume<float>> GetSuscHzOffResField() const { return _susc_field; }
  bool HasSuscHzOffResDerivField() const;
  bool HasBiasField() const { return _bias_field.IsValid(); }
  std::shared_ptr<const PELVAR::volume<float>> GetBiasField() const;
  LongECModel& LongTimeConstantECModel() { return *_lecm; }
  const LongECModel& LongTimeConstantECModel() const { return *_lecm; }
  bool UseB0sToInformDWIRegistration() const { return _use_b0_4_dwi; }
  void SetUseB0sToInformDWIRegistration(bool use_b0_4_dwi) { _use_b0_4_dwi = use_b0_4_dwi; }
  PolationPara GetPolation() const { return _pp; }
  // Applies to the diffusion-weighted and b0 scans; fMRI scans keep their settings.
  void SetPolation(const PolationPara& pp);
  const MultiBandGroups& MultiBand() const;
  unsigned int GetMovementModelOrder() const;
  bool IsSliceToVol() const;
  // DWI, b0: of scan 0 of that list; fMRI, Any: of b0 scan 0, else of DWI scan 0.
  bool HasFieldOffset(ScanType st) const;

  // ---- scans and index maps ----------------------------------------------------------
  unsigned int NScans(ScanType st = ScanType::Any) const;
  ECScan& Scan(unsigned int indx, ScanType st = ScanType::Any);
  const ECScan& Scan(unsigned int indx, ScanType st = ScanType::Any) const;
  unsigned int GetGlobalIndex(unsigned int indx, ScanType st) const;
  bool IsDWI(unsigned int gindx) const;
  bool IsB0(unsigned int gindx) const;
  // Unrotated diffusion parameters of every scan of the type, in list order.
  std::vector<DiffPara> GetDiffParas(ScanType st) const;
  std::vector<unsigned int> GetDwi2GlobalIndexMapping() const;
  unsigned int GetDwi2GlobalIndexMapping(unsigned int dwindx) const;
  std::vector<unsigned int> Getb02GlobalIndexMapping() const;
  unsigned int Getb02GlobalIndexMapping(unsigned int b0indx) const;
  unsigned int GetGlobal2DWIIndexMapping(unsigned int gindx) const;
  unsigned int GetGlobal2b0IndexMapping(unsigned int gindx) const;
  std::vector<unsigned int> GetB0Indicies() const;
  std::vector<unsigned int> GetfMRIIndicies() const;

  // ---- shells ------------------------------------------------------------------------
  bool IsShelled() const;
  unsigned int NoOfShells(ScanType st) const;
  // Per diffusion-weighted shell (ascending b), the global indices of its volumes;
  // bvals receives the shells' mean b-values.
  std::vector<std::vector<unsigned int>> GetShellIndicies(std::vector<double>& bvals) const;
  // The same with diffusion-weighted indices.
  std::vector<std::vector<unsigned int>> GetDWIShellIndicies(std::vector<double>& bvals) const;

  // ---- phase encoding and least-squares pairs -----------------------------------------
  bool HasPEinX() const;
  bool HasPEinY() const;
  bool HasPEinXandY() const;
  // The first half of the series with one phase encoding, the second half with the
  // opposite one, volume i of the first half matching volume i of the second.
  bool CanDoLSRResampling() const;
  unsigned int NLSRPairs(ScanType st = ScanType::Any) const;
  std::pair<unsigned int, unsigned int> GetLSRPair(unsigned int i, ScanType st) const;

  // ---- outputs of a run ------------------------------------------------------------------
  // Reports of the scans of one type in list order. The text file is written only
  // when write_old_style_file; the JSON object is returned either way.
  nlohmann::json WriteParameterFile(const std::string& fname, ScanType st, bool write_old_style_file) const;
  nlohmann::json WriteMovementOverTimeFile(const std::string& fname, ScanType st, bool write_old_style_file) const;
  // nthr threads compute the scans' displacement fields (the values do not depend on it).
  nlohmann::json WriteMovementRMS(const std::string& fname, ScanType st, bool write_old_style_file,
                                  unsigned int nthr = 1) const;
  nlohmann::json WriteRestrictedMovementRMS(const std::string& fname, ScanType st, bool write_old_style_file,
                                            unsigned int nthr = 1) const;
  void WriteRotatedBVecs(const std::string& fname, ScanType st) const;
  void WriteBVecsForLSR(const std::string& fname, bool rot, ScanType st) const;
  nlohmann::json WriteShellIndicies(const std::string& fname) const;
  // The corrected series in model space, by Jacobian-modulated resampling of every
  // scan or by least-squares combination of opposite phase-encode pairs; pred holds a
  // prediction per scan for slice-to-volume resampling. The interpolation settings
  // are those from before when it returns.
  void WriteRegisteredImages(const std::string& fname, const std::string& maskfname, FinalResamplingType resmethod,
                             double LSR_lambda, bool mask_output, const PELVAR::volume<float>& pred,
                             unsigned int nthreads, ScanType st);
  void WriteRegisteredImages(const std::string& fname, const std::string& maskfname, FinalResamplingType resmethod,
                             double LSR_lambda, bool mask_output, unsigned int nthreads, ScanType st);
  void WriteECFields(const std::string& fname, ScanType st) const;
  // One file per scan: basefname, a point and the 1-based number in at least three digits.
  void WriteDisplacementFields(const std::string& basefname, ScanType st) const;
  // The scans on nthreads threads, each into its own volume of the series.
  void WriteOutlierFreeData(const std::string& fname, ScanType st, unsigned int nthreads = 1) const;
  void WriteOutliers(const std::string& fname, ScanType st) const;

  // ---- spread of the b0 volumes ---------------------------------------------------------
  bool B0sAreInterspersed() const;
  bool B0sAreUsefulForBonvo() const;
  // Each diffusion-weighted scan takes the movement interpolated linearly (in global
  // index) between the b0 scans around it, or that of the nearest b0 at the ends.
  void PolateB0MovPar();
  void FillEmptyPlanes();

  // ---- references -------------------------------------------------------------------------
  // The setters only record global indices; the appliers move the scans.
  void SetLocationReference(unsigned int ref);
  void SetB0ShapeReference(unsigned int ref);
  void SetShellShapeReference(unsigned int si, unsigned int ref);
  void SetfMRIShapeReference(unsigned int ref);
  void ApplyLocationReference();
  void ApplyB0LocationReference();
  void ApplyDWILocationReference();
  void ApplyfMRILocationReference();
  void ApplyB0ShapeReference();
  void ApplyShellShapeReference(unsigned int si);
  void ApplyfMRIShapeReference();

  // ---- parameter input and movement settings -------------------------------------------
  // One row per scan of the type, in list order: movement, then EC parameters; further
  // columns are ignored. Every row is checked before any scan changes.
  void SetParameters(const std::string& fname, ScanType st = ScanType::Any);
  void SetParameters(const NEWMAT::Matrix& pM, ScanType st = ScanType::Any);
  // NGroups rows per scan of the type (one per slice group), six columns.
  void SetS2VMovement(const std::string& fname, ScanType st = ScanType::Any);
  void SetS2VMovement(const NEWMAT::Matrix& s2v_pM, ScanType st = ScanType::Any);
  void SetMovementModelOrder(unsigned int order);
  void Set_S2V_Lambda(double lambda);
  // Puts back the acquired data of every slice replaced as an outlier.
  void RecycleOutliers();

  // ---- susceptibility fields and unwarped scans ---------------------------------------------
  // Fields of how the susceptibility field changes with movement parameter pi (Hz per
  // unit) and with the pair (pi, pj), pj <= pi.
  void SetDerivSuscField(unsigned int pi, const PELVAR::volume<float>& dfield);
  void Set2ndDerivSuscField(unsigned int pi, unsigned int pj, const PELVAR::volume<float>& dfield);
  // F0 + sum_i m_i D_i + sum_{j<=i} m_i m_j D_ij for the zero-order movement m of the
  // scan; the static field itself (shared, possibly null) when no derivative field is set.
  std::shared_ptr<const PELVAR::volume<float>> GetSuscHzOffResField(unsigned int indx, ScanType st = ScanType::Any) const;
  // The scan in model space with movement, EC field and its own susceptibility field
  // undone; omask receives the valid-voxel mask. The Orig forms start from the data as
  // acquired (replaced slices restored); pred helps slice-to-volume resampling.
  PELVAR::volume<float> GetUnwarpedScan(unsigned int indx, PELVAR::volume<float>& omask, ScanType st = ScanType::Any) const;
  PELVAR::volume<float> GetUnwarpedScan(unsigned int indx, const PELVAR::volume<float>& pred, PELVAR::volume<float>& omask,
                                        ScanType st = ScanType::Any) const;
  PELVAR::volume<float> GetUnwarpedOrigScan(unsigned int indx, PELVAR::volume<float>& omask,
                                            ScanType st = ScanType::Any) const;
  PELVAR::volume<float> GetUnwarpedOrigScan(unsigned int indx, const PELVAR::volume<float>& pred,
                                            PELVAR::volume<float>& omask, ScanType st = ScanType::Any) const;
  PELVAR::volume<float> GetScanHzECOffResField(unsigned int indx, ScanType st = ScanType::Any) const;
  // Slices with more than nvox mask voxels, ascending.
  std::vector<unsigned int> IntraCerebralSlices(unsigned int nvox) const;
  // Adds rot (degrees about x, y, z) to the zero-order rotations of every scan.
  void AddRotation(const std::vector<float>& rot);

  // ---- across-volume models ---------------------------------------------------------------
  // Each EC parameter but the field offset becomes its least-squares fit, over the scans
  // of the type, to a linear (Quadratic: plus quadratic) function of the scaled gradient.
  void SetPredictedECParam(ScanType st, SecondLevelECModelType slm);
  // The part of each scan's phase-encode displacement (offset plus translation, in Hz)
  // that the design of the offset model explains stays in the field offset; the rest
  // goes into the phase-encode translation. Then the location references are applied.
  void SeparateFieldOffsetFromMovement(ScanType st, OffsetModelType m);

private:
  bool _has_susc_field;
  std::shared_ptr<PELVAR::volume<float>> _susc_field;
  std::vector<std::shared_ptr<PELVAR::volume<float>>> _susc_d1;
  std::vector<std::vector<std::shared_ptr<PELVAR::volume<float>>>> _susc_d2;
  BiasField _bias_field;
  PELVAR::volume<float> _mask;
  double _sf;
  std::vector<std::pair<int, int>> _fi;  // per global index: (0 DWI, 1 b0, 2 fMRI; position in that list)
  std::vector<ECScan> _scans;
  std::vector<ECScan> _b0scans;
  std::vector<ECScan> _fmriscans;
  ReferenceScans _refs;
  PolationPara _pp;
  double _tr;
  double _te;
  bool _fsh;
  bool _use_b0_4_dwi;
  bool _is_diff;
  std::shared_ptr<LongECModel> _lecm;

  // ---- writers of the corrected series (bodies per build) and their thread workers ----
  void write_jac_registered_images(const std::string& fname, const std::string& maskfname, bool mask_output,
                                   unsigned int nthreads, ScanType st) const;
  void write_jac_registered_images(const std::string& fname, const std::string& maskfname, bool mask_output,
                                   const PELVAR::volume<float>& pred, unsigned int nthreads, ScanType st) const;
  void write_lsr_registered_images(const std::string& fname, double lambda, ScanType st, unsigned int nthreads) const;
  void get_unwarped_scan_wrapper(unsigned int first_vol, unsigned int last_vol, ScanType st,
                                 PELVAR::volume<float>& ovol, PELVAR::volume<float>& omask,
                                 PELVAR::volume<float>& mask_4D) const;
  void get_unwarped_scan_s2v_wrapper(unsigned int first_vol, unsigned int last_vol, ScanType st,
                                     const PELVAR::volume<float>& pred, PELVAR::volume<float>& ovol,
                                     PELVAR::volume<float>& omask, PELVAR::volume<float>& mask_4D) const;
  void get_unwarped_scan_lsr_wrapper(unsigned int first_pair, unsigned int last_pair, ScanType st, double lambda,
                                     PELVAR::volume<float>& ovol, PELVAR::volume<float>& omask) const;
  // An empty series shaped and described like the image of Scan(0, geom_st), nvol volumes.
  PELVAR::volume<float> output_series(ScanType geom_st, unsigned int nvol) const;
  NEWMAT::Matrix read_rb_matrix(const std::string& fname) const;

  double mean_of_first_b0(const PELVAR::volume<float>& vols, const PELVAR::volume<float>& mask,
                          const NEWMAT::Matrix& bvecs, const NEWMAT::Matrix& bvals) const;
  void set_polation(const PolationPara& pp);
  bool index_kosher(unsigned int indx, ScanType st) const
  {
    if (st == ScanType::DWI) return indx < _scans.size();
    if (st == ScanType::b0) return indx < _b0scans.size();
    return indx < _fi.size();
  }
  bool has_pe_in_direction(unsigned int dir, ScanType st) const;
  bool indicies_clustered(const std::vector<unsigned int>& indicies, unsigned int N) const;
  std::pair<int, int> bracket(unsigned int i, const std::vector<unsigned int>& ii) const;
  NEWMAT::ColumnVector interp_movpar(unsigned int i, const std::pair<int, int>& br) const;
  void set_reference(unsigned int ref, ScanType st);
  void set_slice_to_vol_reference(unsigned int ref, ScanType st, int si);

  bool has_move_by_susc_fields() const;
  // Designs with one row per scan of the type, in list order, and no constant column.
  arma::mat linear_design_matrix(ScanType st) const;
  arma::mat quadratic_design_matrix(ScanType st) const;
  arma::mat linear_one_lag_design_matrix(ScanType st) const;
  arma::mat quadratic_one_lag_design_matrix(ScanType st) const;
  arma::mat design_matrix(ScanType st, OffsetModelType m) const;
  NEWMAT::Matrix demean_matrix(const NEWMAT::Matrix& X) const;
  NEWMAT::ColumnVector hz_vector_with_everything(ScanType st) const;
  NEWMAT::Matrix get_b0_movement_vector(ScanType st) const;
};

} // namespace DRAVEL

#endif
