// The stage functions of the run driver.
#ifndef dravel_h
#define dravel_h

#include <memory>
#include <string>
#include <vector>

#include "DWIPredictionMaker.h"
#include "DravelCommandLineOptions.h"
#include "DravelHelperClasses.h"
#include "ECScanClasses.h"
#include "lintaro/lintaro.h"
#include "pelvar/pelvar.h"

namespace DRAVEL {

// ---- first-level registration loop, predictor loading, outlier drivers, diagnostics ----

// The replacement manager a registration starts with when it is given none: shell-wise
// statistics group the diffusion-weighted shells, whatever type is registered.
std::shared_ptr<ReplacementManager> MakeReplacementManager(const DravelCommandLineOptions& clo, ScanType st,
                                                           const ECScanManager& sm);

// niter iterations over the scans of type st: each loads a predictor from all of them
// (smoothing its training data by fwhm[iter]), with dol detects outlier slices and from
// iteration 1 on replaces them by predictions and reloads, then moves every scan one
// damped Gauss-Newton step towards its prediction, records the histories (one row per
// iteration) and applies the across-volume models. rm is the outlier manager of an
// earlier stage, or null to have one made; the one in use is returned.
std::shared_ptr<ReplacementManager> Register(const DravelCommandLineOptions& clo, ScanType st, unsigned int niter,
                                             const std::vector<float>& fwhm, SecondLevelECModelType slm, bool dol,
                                             ECScanManager& sm, std::shared_ptr<ReplacementManager> rm,
                                             NEWMAT::Matrix& msshist, NEWMAT::Matrix& phist);

// The update step for the scans at positions [first_vol, last_vol) of type st; the
// cost of scan s goes to mss[s]. The list form takes the listed positions in turn, their
// predictions made two at a time.
void MovAndECParamUpdateWrapper(const std::vector<unsigned int>& scans, const DravelCommandLineOptions& clo,
                                std::shared_ptr<const DWIPredictionMaker> pmp, const PELVAR::volume<float>& mask,
                                ScanType st, float fwhm, unsigned int iter, ECScanManager& sm, double* mss);
void MovAndECParamUpdateWrapper(unsigned int first_vol, unsigned int last_vol, const DravelCommandLineOptions& clo,
                                std::shared_ptr<const DWIPredictionMaker> pmp, const PELVAR::volume<float>& mask,
                                ScanType st, float fwhm, unsigned int iter, ECScanManager& sm, double* mss);

// A predictor of the type (estimator and covariance chosen from the settings; the mean
// of the scans for b0) loaded with every scan in model space and evaluated within the
// brain mask times mask, which receives the product of the scans' valid-voxel masks.
std::shared_ptr<DWIPredictionMaker> LoadPredictionMaker(const DravelCommandLineOptions& clo, ScanType st,
                                                        const ECScanManager& sm, unsigned int iter, float fwhm,
                                                        PELVAR::volume<float>& mask, bool use_orig = false);
// The loader of this build, called by the shared stages: the one above in dravel_cpu,
// the device loader in dravel_gpu.
std::shared_ptr<DWIPredictionMaker> BuildLoadPredictionMaker(const DravelCommandLineOptions& clo, ScanType st,
                                                             const ECScanManager& sm, unsigned int iter, float fwhm,
                                                             PELVAR::volume<float>& mask, bool use_orig = false);

// The unwarped scans of one predictor load (as given to the predictor) and the
// product of their valid-voxel masks, kept for a reload after outlier replacement.
struct UnwarpedScans
{
  std::vector<std::shared_ptr<const PELVAR::volume<float>>> scans;
  PELVAR::volume<float> mask;
};

// LoadPredictionMaker (of the registered, not the original, scans) that also keeps
// a copy of every unwarped scan and the mask product in keep.
std::shared_ptr<DWIPredictionMaker> LoadPredictionMaker(const DravelCommandLineOptions& clo, ScanType st,
                                                        const ECScanManager& sm, unsigned int iter, float fwhm,
                                                        PELVAR::volume<float>& mask, UnwarpedScans& keep);

// The same predictor as LoadPredictionMaker after the data of the scans in changed
// (and only those) have changed since kept was filled with the same parameters:
// only those scans are unwarped again, the others are taken from kept (which is
// emptied on the way).
std::shared_ptr<DWIPredictionMaker> ReloadPredictionMaker(const DravelCommandLineOptions& clo, ScanType st,
                                                          const ECScanManager& sm, unsigned int iter, float fwhm,
                                                          PELVAR::volume<float>& mask, UnwarpedScans& kept,
                                                          const std::vector<unsigned int>& changed);

void SetUnwarpedScanWrapper(unsigned int first_vol, unsigned int last_vol, const DravelCommandLineOptions& clo,
                            const ECScanManager& sm, ScanType st, bool use_orig, std::shared_ptr<DWIPredictionMaker> pmp,
                            PELVAR::volume<float>& mask);

// Slice statistics of every scan of the type against its prediction; rm is updated
// with them. The second form names the iteration and debug level of its debug files.
DiffStatsVector DetectOutliers(const DravelCommandLineOptions& clo, ScanType st,
                               std::shared_ptr<const DWIPredictionMaker> pmp, const PELVAR::volume<float>& mask,
                               const ECScanManager& sm, ReplacementManager& rm);
DiffStatsVector DetectOutliers(const DravelCommandLineOptions& clo, ScanType st,
                               std::shared_ptr<const DWIPredictionMaker> pmp, const PELVAR::volume<float>& mask,
                               const ECScanManager& sm, unsigned int iter, unsigned int dl, ReplacementManager& rm);
DiffStatsVector detect_outliers(const DravelCommandLineOptions& clo, ScanType st,
                                std::shared_ptr<const DWIPredictionMaker> pmp, const PELVAR::volume<float>& mask,
                                const ECScanManager& sm, unsigned int iter, unsigned int dl, ReplacementManager& rm);
void GetSliceWiseStatsWrapper(unsigned int first_vol, unsigned int last_vol, const DravelCommandLineOptions& clo,
                              const ECScanManager& sm, ScanType st, std::shared_ptr<const DWIPredictionMaker> pmp,
                              const PELVAR::volume<float>& mask, unsigned int iter, unsigned int dl,
                              DiffStatsVector* stats);

// Writes into the flagged slices of every scan its prediction from the other scans,
// with add_noise plus Gaussian noise of standard deviation sqrt(vp + ve) - sqrt(vp)
// (vp the prediction's, ve the model's error variance), so that the replaced slices
// carry the noise of an observation rather than the smoother noise of a prediction.
void ReplaceOutliers(const DravelCommandLineOptions& clo, ScanType st, std::shared_ptr<DWIPredictionMaker> pmp,
                     const PELVAR::volume<float>& mask, const ReplacementManager& rm, bool add_noise,
                     ECScanManager& sm);
void SetAsOutliersWrapper(unsigned int first_vol, unsigned int last_vol, std::shared_ptr<DWIPredictionMaker> pmp,
                          const PELVAR::volume<float>& mask, const ReplacementManager& rm, ScanType st,
                          bool very_verbose, bool add_noise, ECScanManager& sm);

// The outlier detection and replacement of this build, called by the shared stages:
// the host drivers above in dravel_cpu, the device ones in dravel_gpu. Same arguments.
DiffStatsVector BuildDetectOutliers(const DravelCommandLineOptions& clo, ScanType st,
                                    std::shared_ptr<const DWIPredictionMaker> pmp, const PELVAR::volume<float>& mask,
                                    const ECScanManager& sm, ReplacementManager& rm);
DiffStatsVector BuildDetectOutliers(const DravelCommandLineOptions& clo, ScanType st,
                                    std::shared_ptr<const DWIPredictionMaker> pmp, const PELVAR::volume<float>& mask,
                                    const ECScanManager& sm, unsigned int iter, unsigned int dl,
                                    ReplacementManager& rm);
void BuildReplaceOutliers(const DravelCommandLineOptions& clo, ScanType st, std::shared_ptr<DWIPredictionMaker> pmp,
                          const PELVAR::volume<float>& mask, const ReplacementManager& rm, bool add_noise,
                          ECScanManager& sm);

// End-of-iteration bookkeeping: the average mss line, row iter + 1 of both histories
// (parameters before the across-volume models), and with --wss the slice statistics
// and outlier maps of the iteration.
void Diagnostics(const DravelCommandLineOptions& clo, unsigned int iter, ScanType st, const ECScanManager& sm,
                 const double* mss_tmp, const DiffStatsVector& stats, const ReplacementManager& rm,
                 NEWMAT::Matrix& mss, NEWMAT::Matrix& phist);
// After an iteration's updates: the second-level EC model (unless slm is None) and, when
// asked, the field offset separated from the movement.
void ApplyAcrossVolumeModels(const DravelCommandLineOptions& clo, ScanType st, SecondLevelECModelType slm,
                             ECScanManager& sm);
// The end of a long-EC pass: one unsmoothed registration of the b0 scans and one of the
// diffusion-weighted scans, which carries rm on.
std::shared_ptr<ReplacementManager> RegisterEachTypeOnce(const DravelCommandLineOptions& clo, ECScanManager& sm,
                                                         std::shared_ptr<ReplacementManager> rm);
// The predictor's metadata (--debug 3) and image data (--debug 4) under debug names.
void WritePMDebugInfo(std::shared_ptr<const DWIPredictionMaker> pmp, const DravelCommandLineOptions& clo,
                      ScanType st, unsigned int iter, const std::string& arch, const std::string& when);
// Not called: a fixed 1.
float EstimatedBiasFieldOffset(const DravelCommandLineOptions& clo, const ECScanManager& sm);
// Not called: adds rp (radians about x, y, z) to the constant coefficient of each
// rotation of every scan.
void AddRotation(ECScanManager& sm, const NEWMAT::ColumnVector& rp);

// The long time-constant EC stage (not built yet: refuses).
std::shared_ptr<ReplacementManager> EstimateLongEC(const DravelCommandLineOptions& clo, ECScanManager& sm,
                                                   std::shared_ptr<ReplacementManager> rm);

// ---- end of the registration loop --------------------------------------------------------

// ---- mutual-information value grids -------------------------------------------------

// The alignment cost between the mean b0 and every shell mean along each of the six
// movement parameters (100 points over -2.5..2.5) and, with write_planes, over the 15
// planes of two parameters (20 x 20 points over -1..1); one set of files per grid,
// named fname + "_" + the parameter names (xt, yt, zt, xr, yr, zr).
void PrintMIValues(const DravelCommandLineOptions& clo, const ECScanManager& sm, const std::string& fname,
                   bool write_planes);

} // namespace DRAVEL

#endif
