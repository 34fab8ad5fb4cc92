// Static helpers shared by the stages of a run: b-range tests, shell grouping,
// pair matching and related utilities.
#ifndef DravelUtils_h
#define DravelUtils_h

#include <memory>
#include <string>
#include <vector>

#include <armadillo>

#include "DravelException.h"
#include "DravelHelperClasses.h"
#include "ImageCoordinates.h"
#include "lintaro/lintaro.h"
#include "pelvar/pelvar.h"

namespace DRAVEL {

class ECScan;
class ECScanManager;
class DravelCommandLineOptions;
class LongECModel;

class DravelUtils
{
public:
  // ---- b-range and the tests built on it ----------------------------------------
  static void SetbRange(double br) { b_range = br; }
  static double GetbRange() { return b_range; }
  // Strict comparison: a NaN b-value is never diffusion-weighted.
  static bool IsDiffusionWeighted(const DiffPara& dp) { return dp.bVal() > b_range; }
  static bool Isb0(const DiffPara& dp) { return !IsDiffusionWeighted(dp); }
  static bool AreInSameShell(const DiffPara& dp1, const DiffPara& dp2);
  // No absolute value: opposite directions are different directions.
  static bool HaveSameDirection(const DiffPara& dp1, const DiffPara& dp2);

  // ---- shell grouping ------------------------------------------------------------
  static bool IsShelled(const std::vector<DiffPara>& dpv);
  static bool IsMultiShell(const std::vector<DiffPara>& dpv);
  static bool GetGroups(const std::vector<DiffPara>& dpv, std::vector<unsigned int>& grpi, std::vector<double>& grpb);
  static bool GetGroups(const std::vector<DiffPara>& dpv, std::vector<std::vector<unsigned int>>& grps, std::vector<double>& grpb);
  static bool GetGroups(const std::vector<DiffPara>& dpv, std::vector<std::vector<unsigned int>>& grps,
                        std::vector<unsigned int>& grpi, std::vector<double>& grpb);
  static std::vector<unsigned int> GetIndiciesOfDWIs(const std::vector<DiffPara>& dpars);
  static std::vector<DiffPara> GetDWIDiffParas(const std::vector<DiffPara>& dpars);
  static std::string ModelString(ECModelType mt);

  // Two scans form a pair for least-squares resampling when their phase encodings are
  // exactly opposite and they lie in one shell (and, when diffusion-weighted, along one
  // direction). The scan form reads the scans' acquisition and unrotated diffusion
  // parameters and hands them to the parameter form.
  static bool AreMatchingPair(const ECScan& s1, const ECScan& s2);
  static bool AreMatchingPair(const AcqPara& ap1, const DiffPara& dp1, const AcqPara& ap2, const DiffPara& dp2);

  // ---- image and thread helpers -----------------------------------------------------
  // Reads only the diffusion-weighted volumes of a 4D file, in ascending order.
  static int read_DWI_volume4D(PELVAR::volume<float>& dwivols, const std::string& fname, const std::vector<DiffPara>& dpars);
  static PELVAR::volume<float> ConvertMaskToFloat(const PELVAR::volume<char>& charmask);
  // Gaussian smoothing (fwhm in mm) within a mask that extrapolates with zero padding;
  // voxels outside the mask end at 0.
  static PELVAR::volume<float> Smooth(const PELVAR::volume<float>& ima, float fwhm, const PELVAR::volume<float>& mask);
  static std::vector<arma::colvec> Negate(const std::vector<arma::colvec>& vec);
  // Gaussian noise with mean mu and standard deviation stdev on the grid of ima.
  // Safe to call from several threads at once.
  static PELVAR::volume<float> MakeNoiseIma(const PELVAR::volume<float>& ima, float mu, float stdev);
  // nthreads + 1 non-decreasing boundaries; thread k takes scans [b[k], b[k+1]).
  static std::vector<unsigned int> ScansPerThread(unsigned int nscans, unsigned int nthreads);
  // V is PELVAR::volume<float> or const PELVAR::volume<float>; each setting is only
  // written when it differs.
  template <class V> static void SetTrilinearInterp(V& vol);
  template <class V> static void SetSplineInterp(V& vol);

  // ---- slice-wise statistics of a scan against its prediction ----------------------
  // Per slice, observed minus predicted in the scan's own space (the acquired data, with
  // replaced outlier slices put back, against the Jacobian-modulated prediction moved into
  // the scan). Only voxels valid under the transform, almost fully inside the brain
  // (resampled pmask x brain mask >= 0.99) and with a Jacobian in [0, --ol_jacut] count.
  // With dl > 2 the masked difference of a debug volume is written as an image.
  static DiffStats GetSliceWiseStats(const DravelCommandLineOptions& clo, ScanType st, const PELVAR::volume<float>& pred,
                                     std::shared_ptr<const PELVAR::volume<float>> susc,
                                     const PELVAR::volume<float>& pmask, const ECScanManager& sm, unsigned int s,
                                     unsigned int iter, unsigned int dl);
  // ---- end of slice-wise statistics ------------------------------------------------

  // ---- transforms from model space into a scan's space ----------------------------
  // A scan voxel v samples the model at S_pred^-1 R^-1 (S v + d(v)), with R the scan's
  // forward movement (per slice group for a slice-to-volume scan) and d the inverted
  // off-resonance displacement in mm. omask must have pred's size; it ends 1 exactly
  // where the field inversion and the sample are both valid.
  static PELVAR::volume<float> TransformModelToScanSpace(const PELVAR::volume<float>& pred, const ECScan& scan,
                                                         std::shared_ptr<const PELVAR::volume<float>> susc);
  static PELVAR::volume<float> transform_model_to_scan_space(const PELVAR::volume<float>& pred, const ECScan& scan,
                                                             std::shared_ptr<const PELVAR::volume<float>> susc,
                                                             bool jacmod, PELVAR::volume<float>& omask,
                                                             PELVAR::volume<float>* jac, PELVAR::volume<float>* grad);
  // The resampling half of transform_model_to_scan_space, for a displacement field d (mm)
  // already made: omask (holding the field's validity) is multiplied by the validity of
  // the samples, and the result by jac when one is given.
  static PELVAR::volume<float> warp_into_scan_space(const PELVAR::volume<float>& pred, const ECScan& scan,
                                                    const PELVAR::volume<float>& d, PELVAR::volume<float>& omask,
                                                    const PELVAR::volume<float>* jac, PELVAR::volume<float>* grad);
  // For every scan voxel, the prediction-voxel coordinates it samples.
  static ImageCoordinates transform_coordinates_from_model_to_scan_space(const PELVAR::volume<float>& pred,
                                                                         const ECScan& scan,
                                                                         std::shared_ptr<const PELVAR::volume<float>> susc,
                                                                         PELVAR::volume<float>* omask,
                                                                         PELVAR::volume<float>* jac);
  static void transform_coordinates(const PELVAR::volume<float>& pred, const PELVAR::volume<float>& field,
                                    const NEWMAT::Matrix& M, std::vector<unsigned int> slices,
                                    ImageCoordinates& coords, PELVAR::volume<float>* omask);
  // One matrix per slice: that of the group acquired at the slice's time point.
  static std::vector<NEWMAT::Matrix> GetSliceWiseForwardMovementMatrices(const ECScan& scan);
  static std::vector<NEWMAT::Matrix> GetSliceWiseInverseMovementMatrices(const ECScan& scan);
  // ---- end of the transforms from model space into a scan's space -----------------

  // ---- registration update of one scan's movement and EC parameters ----------------
  // Derivatives of the scan-space prediction of pred with respect to the derivative
  // parameters of kind whichp (Movement, EC or All), one volume per parameter, on pred's
  // grid. The prediction is resampled once: a parameter step only moves the sampling
  // points and changes the Jacobian, so each image is the shift of the points dotted
  // with the spatial gradient plus the prediction times the change of the Jacobian,
  // both divided by the step. Higher movement coefficients of a slice-to-volume scan are
  // the constant coefficient's image weighted slice by slice.
  static PELVAR::volume<float> get_partial_derivatives_in_scan_space(const PELVAR::volume<float>& pred,
                                                                     const ECScan& scan,
                                                                     std::shared_ptr<const PELVAR::volume<float>> susc,
                                                                     ParametersType whichp);
  // The same by brute force: the whole prediction resampled once per parameter.
  static PELVAR::volume<float> get_direct_partial_derivatives_in_scan_space(const PELVAR::volume<float>& pred,
                                                                            const ECScan& scan,
                                                                            std::shared_ptr<const PELVAR::volume<float>> susc,
                                                                            ParametersType whichp);
  // X'X and X'y of the volumes of a series within a mask (voxels whose mask value is not
  // 0, NaN included): float products summed in double, voxel by voxel.
  static NEWMAT::Matrix make_XtX(const PELVAR::volume<float>& vols, const PELVAR::volume<float>& mask);
  static NEWMAT::ColumnVector make_Xty(const PELVAR::volume<float>& Xvols, const PELVAR::volume<float>& Yvol,
                                       const PELVAR::volume<float>& mask);
  // Both in one walk over the voxels, each element the same bits as make_XtX and make_Xty.
  static void make_XtX_and_Xty(const PELVAR::volume<float>& Xvols, const PELVAR::volume<float>& Yvol,
                               const PELVAR::volume<float>& mask, NEWMAT::Matrix& XtX, NEWMAT::ColumnVector& Xty);
  // One Levenberg-damped Gauss-Newton step of all movement and EC parameters of scan
  // towards its prediction pred. Returns the cost at entry: the masked mean squared
  // difference plus the scan's regularisation. The plain form names the scan 0 and
  // writes no debug files.
  static double MovAndECParamUpdate(const PELVAR::volume<float>& pred, std::shared_ptr<const PELVAR::volume<float>> susc,
                                    std::shared_ptr<const PELVAR::volume<float>> bias, const PELVAR::volume<float>& pmask,
                                    float fwhm, bool very_verbose, unsigned int scindx, unsigned int iter,
                                    unsigned int level, ECScan& scan);
  static double MovAndECParamUpdate(const PELVAR::volume<float>& pred, std::shared_ptr<const PELVAR::volume<float>> susc,
                                    std::shared_ptr<const PELVAR::volume<float>> bias, const PELVAR::volume<float>& pmask,
                                    float fwhm, bool very_verbose, ECScan& scan);
  // The step itself, for the parameters of kind whichp; the debug dump of its first step.
  static double param_update(const PELVAR::volume<float>& pred, std::shared_ptr<const PELVAR::volume<float>> susc,
                             std::shared_ptr<const PELVAR::volume<float>> bias, const PELVAR::volume<float>& pmask,
                             ParametersType whichp, float fwhm, bool very_verbose, unsigned int scindx,
                             unsigned int iter, unsigned int level, ECScan& scan);
  static void write_debug_info_for_param_update(const ECScan& scan, unsigned int scindx, unsigned int iter,
                                                unsigned int level, float fwhm, const PELVAR::volume<float>& derivs,
                                                const PELVAR::volume<float>& mask, const PELVAR::volume<float>& mios,
                                                const PELVAR::volume<float>& pios, const PELVAR::volume<float>& jac,
                                                std::shared_ptr<const PELVAR::volume<float>> susc,
                                                std::shared_ptr<const PELVAR::volume<float>> bias,
                                                const PELVAR::volume<float>& pred, const PELVAR::volume<float>& dima,
                                                const PELVAR::volume<float>& sims, const PELVAR::volume<float>& pmask,
                                                const NEWMAT::Matrix& XtX, const NEWMAT::ColumnVector& Xty,
                                                const NEWMAT::ColumnVector& update);
  // The masked mean squared difference at the scan's current parameters, without
  // regularisation.
  static double calculate_new_mss(const PELVAR::volume<float>& pred, std::shared_ptr<const PELVAR::volume<float>> susc,
                                  const PELVAR::volume<float>& pmask, const ECScan& scan, float fwhm,
                                  ParametersType whichp, unsigned int scindx, unsigned int iter, unsigned int level,
                                  const std::vector<unsigned int>& debug_indx);
  // Debug images of one evaluation of the cost (level 2 and above, listed scans only).
  static void write_debug_info_updated_mss(const ECScan& scan, unsigned int scindx, ParametersType whichp,
                                           const std::vector<unsigned int>& debug_indx, unsigned int iter,
                                           unsigned int level, const PELVAR::volume<float>& pred,
                                           const PELVAR::volume<float>& mask, const PELVAR::volume<float>& dima,
                                           const PELVAR::volume<float>& pios,
                                           std::shared_ptr<const PELVAR::volume<float>> susc);
  // Debug images and matrices of the long time-constant EC normal equations of one scan.
  static void write_debug_info_long_ec_calculate_matrices(const ECScan& scan, unsigned int scindx,
                                                          const std::vector<unsigned int>& debug_indx,
                                                          unsigned int iter, unsigned int level,
                                                          const PELVAR::volume<float>& derivs,
                                                          const PELVAR::volume<float>& mask,
                                                          const PELVAR::volume<float>& mios,
                                                          const PELVAR::volume<float>& pios,
                                                          const PELVAR::volume<float>& pred,
                                                          const PELVAR::volume<float>& dima,
                                                          const PELVAR::volume<float>& sims,
                                                          const PELVAR::volume<float>& pmask, const arma::mat& XtX,
                                                          const arma::colvec& Xty);
  // The scan's image in model space through its EC field and inverse movement alone (no
  // field inversion); susc and omask are not used.
  static PELVAR::volume<float> DirectTransformScanToModelSpace(const ECScan& scan,
                                                               std::shared_ptr<const PELVAR::volume<float>> susc,
                                                               PELVAR::volume<float> omask);
  // False when an element of a proposed update exceeds its fixed limit: 10 mm for
  // translations along the phase-encode axis, 5 mm across it, 0.0872667 rad for
  // rotations, 0.27 and 0.01 for the first- and second-order EC terms.
  static bool UpdateMakesSense(const ECScan& scan, const NEWMAT::ColumnVector& update);
  // ---- end of the registration update -----------------------------------------------

  // ---- long time-constant EC update of all scans --------------------------------------
  // One Levenberg-damped Gauss-Newton step of the long-EC model's parameters from every
  // scan's model-space prediction (global order): per scan (individual models) or one
  // for all scans (joint models), kept only where it lowers the mss. Returns every
  // scan's mss before the step. Ranges of scans are [first, last).
  static std::vector<double> long_ec_update(const std::vector<PELVAR::volume<float>>& pred,
                                            const PELVAR::volume<float>& pmask, float fwhm, unsigned int nthr,
                                            bool very_verbose, unsigned int iter, unsigned int level,
                                            const std::vector<unsigned int>& debug_indx, ECScanManager& sm);
  // Per scan the normal equations of its long-EC parameters (plain sums over the mask)
  // and its mss.
  static void long_ec_calculate_matrices(unsigned int first, unsigned int last,
                                         const std::vector<PELVAR::volume<float>>& pred,
                                         const PELVAR::volume<float>& pmask, float fwhm, const ECScanManager& sm,
                                         unsigned int iter, unsigned int level,
                                         const std::vector<unsigned int>& debug_indx, std::vector<double>& mss,
                                         std::vector<arma::mat>& XtX, std::vector<arma::colvec>& Xty);
  // The damped step of each scan of an individual model; updates[i] ends as the step
  // kept, zero when every trial was rejected.
  static void long_ec_levenberg_updates(unsigned int first, unsigned int last,
                                        const std::vector<PELVAR::volume<float>>& pred,
                                        const PELVAR::volume<float>& pmask, float fwhm,
                                        const std::vector<arma::mat>& XtX, const std::vector<arma::colvec>& Xty,
                                        const std::vector<double>& mss, bool very_verbose, unsigned int iter,
                                        unsigned int level, const std::vector<unsigned int>& debug_indx,
                                        ECScanManager& sm, std::vector<arma::colvec>& updates);
  // Sum over all scans, in index order, of the mss at the present parameters.
  static double calculate_long_ec_total_new_mss(const std::vector<PELVAR::volume<float>>& pred,
                                                const PELVAR::volume<float>& pmask, float fwhm,
                                                const ECScanManager& sm, unsigned int nthr, unsigned int iter,
                                                unsigned int level, const std::vector<unsigned int>& debug_indx);
  static void long_ec_total_mss_helper(unsigned int first, unsigned int last,
                                       const std::vector<PELVAR::volume<float>>& pred,
                                       const PELVAR::volume<float>& pmask, float fwhm, const ECScanManager& sm,
                                       unsigned int iter, unsigned int level,
                                       const std::vector<unsigned int>& debug_indx, std::vector<double>& mss);
  // One volume per long-EC parameter: the change of the Jacobian-modulated scan-space
  // prediction per unit of the parameter, by a finite step of the model on a copy of scan.
  static PELVAR::volume<float> get_long_ec_partial_derivatives_in_scan_space(const PELVAR::volume<float>& pred,
                                                                             const ECScan& scan, unsigned int scindx,
                                                                             const LongECModel& model,
                                                                             std::shared_ptr<const PELVAR::volume<float>> susc);
  // The entries of dravel_cpu to long_ec_update; the short form writes no debug files.
  static std::vector<double> LongECParamUpdate(const std::vector<PELVAR::volume<float>>& pred,
                                               const PELVAR::volume<float>& pmask, float fwhm, unsigned int nthr,
                                               bool very_verbose, ECScanManager& sm);
  static std::vector<double> LongECParamUpdate(const std::vector<PELVAR::volume<float>>& pred,
                                               const PELVAR::volume<float>& pmask, float fwhm, unsigned int nthr,
                                               bool very_verbose, unsigned int iter, unsigned int level,
                                               const std::vector<unsigned int>& debug_index, ECScanManager& sm);
  // ---- end of the long time-constant EC update ----------------------------------------

private:
  static bool get_groups(const std::vector<DiffPara>& dpv, std::vector<std::vector<unsigned int>>& grps,
                         std::vector<unsigned int>& grpi, std::vector<double>& grpb);

  // Process-wide: two b-values closer than this are one shell, a b-value not above it is a b0.
  static inline double b_range = 100.0;
};

inline bool DravelUtils::AreInSameShell(const DiffPara& dp1, const DiffPara& dp2) try
{
  return std::fabs(dp1.bVal() - dp2.bVal()) < b_range;
} DRAVEL_CATCH("static bool DRAVEL::DravelUtils::AreInSameShell(const DRAVEL::DiffPara &, const DRAVEL::DiffPara &)")

inline bool DravelUtils::HaveSameDirection(const DiffPara& dp1, const DiffPara& dp2) try
{
  return NEWMAT::DotProduct(dp1.bVec(), dp2.bVec()) > 0.999;
} DRAVEL_CATCH("static bool DRAVEL::DravelUtils::HaveSameDirection(const DRAVEL::DiffPara &, const DRAVEL::DiffPara &)")

namespace dravelutils_detail {
template <class V> struct InterpSetterSig;
template <> struct InterpSetterSig<PELVAR::volume<float>> {
  static const char* Trilinear() { return "static void DRAVEL::DravelUtils::SetTrilinearInterp(V &) [V = PELVAR::volume<float>]"; }
  static const char* Spline() { return "static void DRAVEL::DravelUtils::SetSplineInterp(V &) [V = PELVAR::volume<float>]"; }
};
template <> struct InterpSetterSig<const PELVAR::volume<float>> {
  static const char* Trilinear() { return "static void DRAVEL::DravelUtils::SetTrilinearInterp(V &) [V = const PELVAR::volume<float>]"; }
  static const char* Spline() { return "static void DRAVEL::DravelUtils::SetSplineInterp(V &) [V = const PELVAR::volume<float>]"; }
};
} // namespace dravelutils_detail

template <class V> void DravelUtils::SetTrilinearInterp(V& vol) try
{
  if (vol.getinterpolationmethod() != PELVAR::trilinear) vol.setinterpolationmethod(PELVAR::trilinear);
  if (vol.getextrapolationmethod() != PELVAR::mirror) vol.setextrapolationmethod(PELVAR::mirror);
} DRAVEL_CATCH(dravelutils_detail::InterpSetterSig<V>::Trilinear())

template <class V> void DravelUtils::SetSplineInterp(V& vol) try
{
  if (vol.getinterpolationmethod() != PELVAR::spline) vol.setinterpolationmethod(PELVAR::spline);
  if (vol.getsplineorder() != 3) vol.setsplineorder(3);
  if (vol.getextrapolationmethod() != PELVAR::mirror) vol.setextrapolationmethod(PELVAR::mirror);
} DRAVEL_CATCH(dravelutils_detail::InterpSetterSig<V>::Spline())

// ---- displacement fields along the phase-encode axis -------------------------------
// Fields in Hz, displacement fields of three volumes (x, y, z) in voxels or mm. The
// out-of-line members are defined in FieldUtils.cpp.
class FieldUtils
{
public:
  static PELVAR::volume<float> Hz2VoxelDisplacements(const PELVAR::volume<float>& hzfield, const AcqPara& acqp);
  static PELVAR::volume<float> Hz2MMDisplacements(const PELVAR::volume<float>& hzfield, const AcqPara& acqp);
  static PELVAR::volume<float> Voxel2MMDisplacements(const PELVAR::volume<float>& voxdisp);
  // Inverse of the phase-encode component, line by line; omask gets 1 where the inverse
  // lies between two samples of which the first is inside inmask. Line ends without an
  // inverse repeat the nearest defined value.
  static PELVAR::volume<float> Invert3DDisplacementField(const PELVAR::volume<float>& dfield, const AcqPara& acqp,
                                                         const PELVAR::volume<float>& inmask,
                                                         PELVAR::volume<float>& omask);
  static PELVAR::volume<float> Invert1DDisplacementField(const PELVAR::volume<float>& dfield, const AcqPara& acqp,
                                                         const PELVAR::volume<float>& inmask,
                                                         PELVAR::volume<float>& omask);
  // 1 + d(displacement)/d(position) along the phase-encode axis, both in voxels.
  static PELVAR::volume<float> GetJacobian(const PELVAR::volume<float>& dfield, const AcqPara& acqp);
  static PELVAR::volume<float> GetJacobianFrom1DField(const PELVAR::volume<float>& dfield, unsigned int dir);
  // The two above redone in the z slices flagged in zsel only (phase encoding along x or
  // y), into an idfield or jac that holds them for the rest of the field; every redone
  // voxel is the bits the whole-field form gives. A Jacobian slice reads more than its
  // own slice near the ends of z: JacobianSlicesReading flags the slices whose
  // Jacobian reads any of the flagged field slices.
  static void Invert1DDisplacementFieldInSlices(const PELVAR::volume<float>& dfield, const AcqPara& acqp,
                                                const PELVAR::volume<float>& inmask, PELVAR::volume<float>& omask,
                                                const std::vector<char>& zsel, PELVAR::volume<float>& idfield);
  // The same inverse without its mask, for callers that never read it.
  static void Invert1DDisplacementFieldInSlices(const PELVAR::volume<float>& dfield, const AcqPara& acqp,
                                                const std::vector<char>& zsel, PELVAR::volume<float>& idfield);
  static std::vector<char> JacobianSlicesReading(int64_t nz, const std::vector<char>& zsel);
  static void GetJacobianFrom1DFieldInSlices(const PELVAR::volume<float>& dfield, unsigned int dir,
                                             const std::vector<char>& zsel, PELVAR::volume<float>& jac);
};

inline PELVAR::volume<float> FieldUtils::Voxel2MMDisplacements(const PELVAR::volume<float>& voxdisp) try
{
  PELVAR::volume<float> mmd = voxdisp;
  const float dims[3] = {mmd.xdim(), mmd.ydim(), mmd.zdim()};
  const int64_t nv = mmd.nvoxels();
  float* p = mmd.nsfbegin();
  for (int64_t c = 0; c < 3 && c < mmd.tsize(); c++)
    for (int64_t v = 0; v < nv; v++) p[c * nv + v] *= dims[c];
  return mmd;
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::FieldUtils::Voxel2MMDisplacements(const PELVAR::volume<float> &)")

inline PELVAR::volume<float> DravelUtils::TransformModelToScanSpace(const PELVAR::volume<float>& pred, const ECScan& scan,
                                                                   std::shared_ptr<const PELVAR::volume<float>> susc) try
{
  PELVAR::volume<float> mask(pred.xsize(), pred.ysize(), pred.zsize());
  PELVAR::volume<float> jac(pred.xsize(), pred.ysize(), pred.zsize());
  return transform_model_to_scan_space(pred, scan, susc, true, mask, &jac, nullptr);
} DRAVEL_CATCH("static PELVAR::volume<float> DRAVEL::DravelUtils::TransformModelToScanSpace(const PELVAR::volume<float> &, const DRAVEL::ECScan &, std::shared_ptr<const PELVAR::volume<float>>)")
// ---- end of displacement fields ------------------------------------------------------

// ---- still volumes ------------------------------------------------------------------
// How much each volume moved within itself under slice-to-volume movement: per volume
// (column = global index + 1) the standard deviation over its slice groups of the three
// translations (mm, _tr) and rotations (degrees, _rot). The out-of-line members are in
// DravelUtils_stillvolumes.cpp.
class s2vQuant
{
public:
  s2vQuant(const ECScanManager& sm, double trth, double rotth);
  ~s2vQuant() {}
  // Indices within type st of the volumes whose deviations of every listed movement
  // parameter (0-2 translations, 3-5 rotations) stay within the thresholds.
  std::vector<unsigned int> FindStillVolumes(ScanType st, const std::vector<unsigned int>& mbsp) const;

private:
  const ECScanManager& _sm;
  NEWMAT::Matrix _tr;
  NEWMAT::Matrix _rot;
  double _trth;
  double _rotth;
  void common_construction();
};

inline s2vQuant::s2vQuant(const ECScanManager& sm, double trth, double rotth) try
  : _sm(sm), _trth(trth), _rotth(rotth)
{
  common_construction();
} DRAVEL_CATCH("DRAVEL::s2vQuant::s2vQuant(const DRAVEL::ECScanManager &, double, double)")

} // namespace DRAVEL

#endif
