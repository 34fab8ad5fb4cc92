// Scatter-brain predictions through the GPU entry on a small series of two b0 and 24
// diffusion-weighted volumes that all show the same object: with the scans where they
// were acquired, every sample is its shell's mean, so the prediction is the object
// itself wherever it is predicted; the b0 volumes keep what the caller put there, the
// rotation of the b-vectors does not matter without movement, and the pool size never
// matters.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DravelCommandLineOptions.h"
#include "ECScanClasses.h"
#include "cuda/DravelGpuUtils.h"
#include "hipcpu_test_fixture.h"
#include "scan_manager_test_util.h"
#include "test_util.h"

namespace {

using Vol = PELVAR::volume<float>;

float Object(int64_t x, int64_t y, int64_t z) { return static_cast<float>(80.0 + 5.0 * std::sin(0.6 * x + 0.4 * y) + 3.0 * z); }

sm_test_util::Series Twentysix()
{
  std::vector<double> b(26, 1000.0);
  b[0] = 0.0;
  b[13] = 0.0;
  sm_test_util::Series s = sm_test_util::series_of(b);
  s.nz = 6;
  s.voxel = [](int64_t x, int64_t y, int64_t z, int64_t t) { return t == 0 || t == 13 ? 200.0f : Object(x, y, z); };
  s.mask = [](int64_t, int64_t, int64_t) { return 1.0f; };
  return s;
}

using test_util::Argv;

class GpuScatterBrainPredictions : public test_util::StandInTest
{
protected:
  GpuScatterBrainPredictions() : f(Twentysix())
  {
    std::string idx;
    for (size_t i = 0; i < f.series().N(); i++) idx += "1 ";
    f.write("index.txt", idx + "\n");
    clo = Options({});
    sm = sm_test_util::make_manager(f);
  }
  std::unique_ptr<DRAVEL::DravelCommandLineOptions> Options(const std::vector<std::string>& extra)
  {
    std::vector<std::string> words = {"dravel", "diffusion", "--imain=" + f.ima(), "--mask=" + f.mask(),
                                      "--acqp=" + f.acqp(), "--index=" + f.file("index.txt"),
                                      "--bvecs=" + f.bvecs(), "--bvals=" + f.bvals(), "--out=" + f.file("res")};
    words.insert(words.end(), extra.begin(), extra.end());
    Argv a(words);
    test_util::CoutCapture quiet;
    return std::make_unique<DRAVEL::DravelCommandLineOptions>(a.argc(), a.argv());
  }
  Vol Predict(bool vwbvrot, std::string* out = nullptr)
  {
    Vol pred(8, 8, 6, 26);
    pred = -5.0f;
    test_util::CoutCapture cap;
    // sigma^2, angular range, noise variance (one shell)
    DRAVEL::DravelGpuUtils::MakeScatterBrainPredictions(*clo, *sm, {std::log(4.0), std::log(1.0), std::log(1.0)},
                                                        pred, vwbvrot);
    if (out) *out = cap.buf.str();
    return pred;
  }
  sm_test_util::SeriesFiles f;
  std::unique_ptr<DRAVEL::DravelCommandLineOptions> clo;
  std::unique_ptr<DRAVEL::ECScanManager> sm;
};

TEST_F(GpuScatterBrainPredictions, SamplesAtTheirShellMeanPredictTheObject)
{
  const Vol pred = Predict(false);
  const Vol object = sm->Scan(1).GetIma();  // on the manager's intensity scale
  int64_t checked = 0;
  for (int64_t t = 0; t < 26; t++)
    for (int64_t z = 0; z < 6; z++)
      for (int64_t y = 0; y < 8; y++)
        for (int64_t x = 0; x < 8; x++) {
          if (t == 0 || t == 13) {
            ASSERT_EQ(pred(x, y, z, t), -5.0f) << "b0 volume " << t;
            continue;
          }
          // Every voxel is predicted: on the end planes along z the samples drop out of the
          // fit, and the few left give the shell mean, which is the object there too.
          ASSERT_NEAR(pred(x, y, z, t), object(x, y, z), 1e-4 * object(x, y, z)) << x << " " << y << " " << z << " " << t;
          checked++;
        }
  EXPECT_EQ(checked, 24 * 6 * 8 * 8);
}

TEST_F(GpuScatterBrainPredictions, VolumeWiseRotationAndPoolSizeChangeNothingHere)
{
  hipcpu::testing::SetPoolThreads(1);
  const Vol one = Predict(false);
  hipcpu::testing::SetPoolThreads(8);
  const Vol eight = Predict(false);
  const Vol vw = Predict(true);
  for (int64_t i = 0; i < one.totalElements(); i++) {
    ASSERT_EQ(one.fbegin()[i], eight.fbegin()[i]) << i;
    ASSERT_EQ(one.fbegin()[i], vw.fbegin()[i]) << i;
  }
}

// Very verbose: the routine's name, one star per row of the grid (8 here), a line end;
// nothing otherwise.
TEST_F(GpuScatterBrainPredictions, VeryVerbosePrintsOneStarPerRow)
{
  std::string out;
  Predict(false, &out);
  EXPECT_EQ(out, "");
  clo = Options({"--very_verbose"});
  Predict(false, &out);
  EXPECT_EQ(out, "DravelInternalGpuUtils::make_scatter_brain_predictions: * * * * * * * * \n");
}

} // namespace
