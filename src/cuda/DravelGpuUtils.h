// The facade through which dravel_gpu's shared code reaches the device. Every entry
// takes host objects and returns host objects; device memory lives only while an
// entry runs. A null field pointer reaches the routine behind an entry as an empty
// device volume.
#ifndef DravelGpuUtils_h
#define DravelGpuUtils_h

#include <memory>
#include <vector>

#include <armadillo>

#include "DravelHelperClasses.h"
#include "pelvar/volume.h"

namespace DRAVEL {

// Declares the static entries that let host code use the device without including any device
// header. Scans, scan managers and prediction makers appear only as references or shared pointers,
// so forward declarations are enough here. Control runs from loading a predictor, through outlier
// detection, which fills in a replacement manager, to replacement, which reads that manager.
// Entries noted as initialising the device can be called first; the movement RMS, motion
// correction and smoothing entries count on an earlier stage having started it.
class ECScan;
class ECScanManager;
class DravelCommandLineOptions;
class DWIPredictionMaker;

// Holds no state of its own: what one entry passes to the next travels in the arguments and return
// values, and an argument that an entry may change is a non-const reference or a pointer.
class DravelGpuUtils
{
public:
  // Deleted because there is nothing to instantiate; callers use the class name alone.
  DravelGpuUtils() = delete;

  using Field = std::shared_ptr<const PELVAR::volume<float>>;

  // Prediction loading (initialises the device).
  static std::shared_ptr<DWIPredictionMaker> LoadPredictionMaker(const DravelCommandLineOptions& clo, ScanType st,
                                                                 const ECScanManager& sm, unsigned int iter,
                                                                 float fwhm, PELVAR::volume<float>& mask,
                                                                 bool use_orig = false);

  // Scatter-brain predictions.
  static void MakeScatterBrainPredictions(const DravelCommandLineOptions& clo, const ECScanManager& sm,
                                          const std::vector<double>& hypar, PELVAR::volume<float>& pred,
                                          bool vwbvrot = false);

  // Unwarping into model space.
  static PELVAR::volume<float> GetUnwarpedScan(const ECScan& scan, Field susc, Field bias, bool use_orig,
                                               PELVAR::volume<float>* omask = nullptr);
  // Same as the form above with a prediction added, which is passed by reference and so must
  // exist, whereas susc and bias may be null.
  static PELVAR::volume<float> GetUnwarpedScan(const ECScan& scan, Field susc, Field bias,
                                               const PELVAR::volume<float>& pred, bool use_orig,
                                               PELVAR::volume<float>* omask = nullptr);
  // The mask and the derivative are optional outputs, both null by default. To ask for deriv
  // alone, a null omask has to be passed explicitly, since it comes first.
  static PELVAR::volume<float> GetVolumetricUnwarpedScan(const ECScan& scan, Field susc, Field bias, bool use_orig,
                                                         PELVAR::volume<float>* omask = nullptr,
                                                         PELVAR::volume<float>* deriv = nullptr);

  // Movement RMS and motion-corrected scans.
  static arma::mat GetMovementRMS(const ECScanManager& sm, ScanType st, bool restricted);
  // The result goes to ovol instead of being returned. With an omask, a device mask of ones on the
  // scan's grid is handed to the resampling routine and copied out with trilinear interpolation
  // set; with null, the routine gets an empty device volume.
  static void GetMotionCorrectedScan(const ECScan& scan, bool use_orig, PELVAR::volume<float>& ovol,
                                     PELVAR::volume<float>* omask = nullptr);

  // Model-to-scan transforms and their derivatives.
  static PELVAR::volume<float> TransformModelToScanSpace(const ECScan& scan, const PELVAR::volume<float>& mima,
                                                         Field susc, bool jacmod = true);
  // Takes the arguments of TransformModelToScanSpace without jacmod, so the caller has no Jacobian
  // switch here.
  static PELVAR::volume<float> DerivativesForModelToScanSpaceTransform(const ECScan& scan,
                                                                       const PELVAR::volume<float>& mima,
                                                                       Field susc);
  // Its signature matches the entry above exactly, so the compiler cannot catch a mix-up of the
  // two; only the name tells them apart.
  static PELVAR::volume<float> DirectDerivativesForModelToScanSpaceTransform(const ECScan& scan,
                                                                             const PELVAR::volume<float>& mima,
                                                                             Field susc);

  // Leaves ima as it is and returns a smoothed copy. The device is not started here.
  static PELVAR::volume<float> Smooth(const PELVAR::volume<float>& ima, float fwhm);

  // Outlier detection and replacement (initialise the device).
  static DiffStatsVector DetectOutliers(const DravelCommandLineOptions& clo, ScanType st,
                                        std::shared_ptr<const DWIPredictionMaker> pmp,
                                        const PELVAR::volume<float>& mask, const ECScanManager& sm,
                                        ReplacementManager& rm);
  // The form with iter and level passes them on to the detection routine; the shorter form passes
  // 0 for both. Either way the returned statistics are created for the number of scans of type st.
  static DiffStatsVector DetectOutliers(const DravelCommandLineOptions& clo, ScanType st,
                                        std::shared_ptr<const DWIPredictionMaker> pmp,
                                        const PELVAR::volume<float>& mask, const ECScanManager& sm,
                                        unsigned int iter, unsigned int level, ReplacementManager& rm);
  // Run this after DetectOutliers: rm is const here, so the routine relies on what detection has
  // put there. The scan manager comes last because it is the object to be changed.
  static void ReplaceOutliers(const DravelCommandLineOptions& clo, ScanType st,
                              std::shared_ptr<DWIPredictionMaker> pmp, const PELVAR::volume<float>& mask,
                              const ReplacementManager& rm, bool add_noise, ECScanManager& sm);

  // Movement and EC parameter update of one scan (initialises the device).
  static double MovAndECParamUpdate(const PELVAR::volume<float>& pred, Field susc, Field bias,
                                    const PELVAR::volume<float>& pmask, float fwhm, bool very_verbose,
                                    unsigned int scindex, ECScan& scan);
  // Iteration and level sit between scindex and scan. All three are unsigned int, so swapped
  // values compile silently.
  static double MovAndECParamUpdate(const PELVAR::volume<float>& pred, Field susc, Field bias,
                                    const PELVAR::volume<float>& pmask, float fwhm, bool very_verbose,
                                    unsigned int scindex, unsigned int iter, unsigned int level, ECScan& scan);

  // Long time-constant EC update of every scan (initialises the device).
  static std::vector<double> LongECParamUpdate(const std::vector<PELVAR::volume<float>>& pred,
                                               const PELVAR::volume<float>& pmask, float fwhm, bool very_verbose,
                                               ECScanManager& sm);
  // The shorter form is this one with iter 0, level 0 and an empty debug_index. The corrections go
  // into sm, the only non-const argument, and the vector is returned besides.
  static std::vector<double> LongECParamUpdate(const std::vector<PELVAR::volume<float>>& pred,
                                               const PELVAR::volume<float>& pmask, float fwhm, bool very_verbose,
                                               unsigned int iter, unsigned int level,
                                               const std::vector<unsigned int>& debug_index, ECScanManager& sm);
};

} // namespace DRAVEL

#endif // DravelGpuUtils_h
