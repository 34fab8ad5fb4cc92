// The prediction-loading entry of the GPU facade: chooses and builds the predictor
// from the settings, then has the device load and evaluate it.
#define DRAVEL_WRAP_FILE "DravelGpuUtils.cpp"
#include "cuda/DravelGpuUtils.h"

#include <memory>

#include "DiffusionGP.h"
#include "DravelCommandLineOptions.h"
#include "DravelException.h"
#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "HyParEstimator.h"
#include "KMatrix.h"
#include "b0Predictor.h"
#include "cuda/DravelCudaHelperFunctions.h"
#include "cuda/DravelInternalGpuUtils.h"

namespace DRAVEL {

// Every type but DWI is predicted by the mean of its scans.
std::shared_ptr<DWIPredictionMaker> DravelGpuUtils::LoadPredictionMaker(const DravelCommandLineOptions& clo,
                                                                        ScanType st, const ECScanManager& sm,
                                                                        unsigned int iter, float fwhm,
                                                                        PELVAR::volume<float>& mask,
                                                                        bool use_orig) try
{
  std::shared_ptr<DWIPredictionMaker> pmp;
  // Only DWI reaches the switches below, so for other types the covariance and hyperparameter
  // settings are not looked at, and an unknown value in them raises no error.
  if (st != ScanType::DWI) pmp = std::make_shared<b0Predictor>();
  else {
    std::shared_ptr<KMatrix> K;
    // K is still null here. Each case sets it and the default throws, so DiffusionGP is never
    // built with a null covariance.
    switch (clo.CovarianceFunction()) {
    case CovarianceFunctionType::Spherical: K = std::make_shared<SphericalKMatrix>(clo.DontCheckShelling()); break;
    case CovarianceFunctionType::Exponential: K = std::make_shared<ExponentialKMatrix>(clo.DontCheckShelling()); break;
    case CovarianceFunctionType::NewSpherical: K = std::make_shared<NewSphericalKMatrix>(clo.DontCheckShelling()); break;
    default: throw DravelException("LoadPredictionMaker: Unknown covariance function");
    }
    std::shared_ptr<HyParEstimator> hpe;
    // Fixed values take precedence: the cost-function setting is then not read at all.
    if (clo.HyperParFixed()) hpe = std::make_shared<FixedValueHyParEstimator>(clo.HyperParValues());
    else {
      // hpcf also tells which way hpe gets built. CC sets hpe directly and leaves hpcf null; MML,
      // CV and GPP set only hpcf, which is wrapped in an estimator after the switch. A new case
      // has to set one of the two, or hpe stays null.
      std::shared_ptr<HyParCF> hpcf;
      switch (clo.HyParCostFunction()) {
      case HyParCostFunctionType::CC:
        hpe = std::make_shared<CheapAndCheerfulHyParEstimator>(clo.NVoxHp(), clo.InitRand());
        break;
      case HyParCostFunctionType::MML: hpcf = std::make_shared<MMLHyParCF>(); break;
      case HyParCostFunctionType::CV: hpcf = std::make_shared<CVHyParCF>(); break;
      case HyParCostFunctionType::GPP: hpcf = std::make_shared<GPPHyParCF>(); break;
      default: throw DravelException("LoadPredictionMaker: Unknown hyperparameter cost-function");
      }
      if (hpcf) {
        hpe = std::make_shared<FullMontyHyParEstimator>(hpcf, clo.HyParFudgeFactor(), clo.NVoxHp(), clo.InitRand(),
                                                        clo.VeryVerbose());
      }
    }
    pmp = std::make_shared<DiffusionGP>(K, hpe);
  }
  // The device routine expects a predictor already sized for the scans of this same type.
  pmp->SetNoOfScans(sm.NScans(st));
  // Scan 0, whatever its type, supplies the grid; its intensities are then overwritten with ones.
  // One is the neutral start for the product of the scans' validity masks: a voxel valid in two
  // scans but not in a third ends as 1 x 1 x 0 = 0. Without scans of type st the mask stays all
  // ones.
  mask = sm.Scan(0, ScanType::Any).GetIma();
  DravelUtils::SetTrilinearInterp(mask);
  mask = 1.0f;
  DravelCudaHelperFunctions::InitGpu(true);
  DravelInternalGpuUtils::load_prediction_maker(clo, st, sm, iter, fwhm, use_orig, pmp, mask);
  return pmp;
} DRAVEL_CATCH("static std::shared_ptr<DRAVEL::DWIPredictionMaker> DRAVEL::DravelGpuUtils::LoadPredictionMaker(const DRAVEL::DravelCommandLineOptions &, DRAVEL::ScanType, const DRAVEL::ECScanManager &, unsigned int, float, PELVAR::volume<float> &, bool)")

} // namespace DRAVEL
