// The shared stages of dravel_gpu load their predictors on the device: the b0
// predictions for resampling, whose predictor itself never touches the device, come
// from scans unwarped there and equal those of the device loader.
#include <memory>

#include <gtest/gtest.h>

#include "cuda/DravelGpuUtils.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "dravel_stages.h"
#include "hipcpu_test_fixture.h"
#include "registration_test_util.h"

using namespace DRAVEL;

TEST(GpuStageLoading, PredictionsForResamplingComeFromTheDeviceLoader)
{
  hipcpu::testing::Reset();
  reg_test_util::SeriesSpec spec;
  spec.bvals = reg_test_util::standard_bvals(4);
  reg_test_util::Series series(spec);
  auto clo = reg_test_util::options(series.args({"--hpcf=CC"}));
  auto sm = reg_test_util::manager(*clo);
  NEWMAT::ColumnVector p = sm->Scan(1, ScanType::b0).GetParams(ParametersType::Movement);
  p(1) = 1.5;
  sm->Scan(1, ScanType::b0).SetParams(p, ParametersType::Movement);
  PELVAR::volume<float> pred, mask;
  std::shared_ptr<DWIPredictionMaker> pmp;
  unsigned long calls = 0;
  {
    test_util::CoutCapture quiet;
    pmp = DravelGpuUtils::LoadPredictionMaker(*clo, ScanType::b0, *sm, 0, 0.0f, mask);
    const unsigned long before = hipcpu::testing::RuntimeCalls();
    GetPredictionsForResampling(*clo, ScanType::b0, *sm, pred);
    calls = hipcpu::testing::RuntimeCalls() - before;
  }
  EXPECT_GT(calls, 0u);
  ASSERT_EQ(pred.tsize(), 2);
  for (unsigned int s = 0; s < 2; s++)
    EXPECT_TRUE(reg_test_util::same_voxels(pred[static_cast<int64_t>(s)], pmp->Predict(s, true))) << s;
  hipcpu::testing::Reset();
}
