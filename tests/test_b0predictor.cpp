// The mean predictor of b0 volumes: slot states, refusals, mean and variance,
// predictions, input data, written images and concurrent use.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "b0Predictor.h"
#include "common/test_util.h"
#include "pelvar/imageio.h"
#include "scan_test_util.h"
#include "utils/threads.h"

using DRAVEL::b0Predictor;
using DRAVEL::DiffPara;
using PELVAR::volume;
using scan_test_util::FirstLine;

namespace {

// Checks what callers can observe of b0Predictor: how its slots fill, which calls are refused and
// with which message, and what it returns and writes. Volumes come from filled or coded, enter the
// slots through SetNoOfScans and SetScan (or both at once through loaded), and are compared voxel
// by voxel after EvaluateModel. The calls depend on that order: EvaluateModel needs every slot
// filled, and single predictions need an earlier EvaluateModel. Refusals are matched by exact
// message text through FirstLine, so rewording a message breaks these tests.
volume<float> filled(float val, int64_t nx = 3, int64_t ny = 2, int64_t nz = 2)
{
  volume<float> v(nx, ny, nz);
  v = val;
  return v;
}

// The offset is added to each voxel's own code, so the mean of several coded volumes is again a
// coded volume whose offset is the mean of theirs.
volume<float> coded(float offset) { return test_util::coded_volume<volume<float>>(3, 2, 2, 1, offset); }

// Exact comparison without tolerance: expected values must be computed in float the same way as
// the tested ones. The size test comes first because the loop takes its bound from a alone.
bool same_voxels(const volume<float>& a, const volume<float>& b)
{
  if (!PELVAR::samesize(a, b)) return false;
  for (int64_t i = 0; i < a.totalElements(); i++)
    if (a.fbegin()[i] != b.fbegin()[i]) return false;
  return true;
}

// A predictor with n slots filled from scans(i).
std::shared_ptr<b0Predictor> loaded(unsigned int n, const std::function<volume<float>(unsigned int)>& scans)
{
  auto p = std::make_shared<b0Predictor>();
  // The count must be set before the first store, since SetScan refuses an index at or beyond it.
  p->SetNoOfScans(n);
  // Slot 0 is filled first, so each later scan has its size compared with that one.
  for (unsigned int i = 0; i < n; i++) p->SetScan(scans(i), DiffPara(0.0), i);
  return p;
}

} // namespace

TEST(B0PredictorStates, SlotCountsDecidePopulatedAndValid)
{
  b0Predictor fresh;
  // With zero slots none is empty, so the predictor counts as populated, yet it is not valid and
  // EvaluateModel still refuses to run.
  EXPECT_TRUE(fresh.IsPopulated());
  EXPECT_FALSE(fresh.IsValid());
  EXPECT_EQ(fresh.NoOfHyperPar(), 0u);
  EXPECT_TRUE(fresh.GetHyperPar().empty());
  EXPECT_EQ(FirstLine([&] { fresh.EvaluateModel(filled(1.0f), false); }),
            "DRAVEL::b0Predictor::EvaluateModel: Not ready to evaluate model");

  // Filled in any order; populated only once the last empty slot is filled.
  b0Predictor p;
  p.SetNoOfScans(3);
  EXPECT_FALSE(p.IsPopulated());
  p.SetScan(filled(1.0f), DiffPara(0.0), 2);
  p.SetScan(filled(2.0f), DiffPara(0.0), 0);
  EXPECT_FALSE(p.IsPopulated());
  EXPECT_EQ(FirstLine([&] { p.InputData(0); }), "DRAVEL::b0Predictor::InputData: Not yet fully populated");
  EXPECT_EQ(FirstLine([&] { p.EvaluateModel(filled(1.0f), false); }),
            "DRAVEL::b0Predictor::EvaluateModel: Not ready to evaluate model");
  p.SetScan(filled(3.0f), DiffPara(0.0), 1);
  EXPECT_TRUE(p.IsPopulated());
  // Filling the last slot does not evaluate the model; validity comes only with the explicit call
  // below.
  EXPECT_FALSE(p.IsValid());
  p.EvaluateModel(filled(1.0f), false);
  EXPECT_TRUE(p.IsValid());
  p.SetNoOfScans(3);  // the current count changes nothing
  EXPECT_TRUE(p.IsValid());
  EXPECT_TRUE(p.IsPopulated());

  // Four filled slots shrunk to two: populated, not valid; grown to three: not populated.
  auto q = loaded(4, [](unsigned int i) { return filled(static_cast<float>(i)); });
  // Evaluated first, so that the resize has a valid state to lose. The scans hold 0, 1, 2 and 3
  // with mean 1.5, while the two that remain average 0.5, so the old mean would no longer fit.
  q->EvaluateModel(filled(1.0f), false);
  q->SetNoOfScans(2);
  EXPECT_TRUE(q->IsPopulated());
  EXPECT_FALSE(q->IsValid());
  q->SetNoOfScans(3);
  EXPECT_FALSE(q->IsPopulated());
  EXPECT_FALSE(q->IsValid());

  // Shrinking a list with an empty slot beyond the new end leaves it populated.
  b0Predictor r;
  r.SetNoOfScans(3);
  r.SetScan(filled(1.0f), DiffPara(0.0), 0);
  r.SetScan(filled(1.0f), DiffPara(0.0), 1);
  // Slot 2 was the only empty one and is dropped here, so the populated state has to be worked out
  // from the remaining slots.
  r.SetNoOfScans(2);
  EXPECT_TRUE(r.IsPopulated());
}

TEST(B0PredictorSetScan, RefusesBadIndexAndSize)
{
  struct Case { const char* what; unsigned int nslots; unsigned int indx; volume<float> scan; const char* msg; };
  const Case cases[] = {
    {"no slots", 0, 0, filled(1.0f), "DRAVEL::b0Predictor::SetScan: Invalid image index"},
    {"index equal to N", 2, 2, filled(1.0f), "DRAVEL::b0Predictor::SetScan: Invalid image index"},
    {"one slice more than slot 0", 2, 1, filled(1.0f, 3, 2, 3), "DRAVEL::b0Predictor::SetScan: Wrong image dimension"},
    {"other x size than slot 0", 2, 1, filled(1.0f, 2, 2, 2), "DRAVEL::b0Predictor::SetScan: Wrong image dimension"},
    {"two volumes where slot 0 has one", 2, 1, volume<float>(3, 2, 2, 2),
     "DRAVEL::b0Predictor::SetScan: Wrong image dimension"},
  };
  for (const Case& c : cases) {
    b0Predictor p;
    p.SetNoOfScans(c.nslots);
    // Slot 0 holds the 3 x 2 x 2 reference that the size cases are compared with. Without slots
    // this store would itself throw, so it is skipped.
    if (c.nslots > 0) p.SetScan(filled(5.0f), DiffPara(0.0), 0);
    EXPECT_EQ(FirstLine([&] { p.SetScan(c.scan, DiffPara(0.0), c.indx); }), c.msg) << c.what;
    // Only meaningful with two slots, where slot 1 is still empty; a predictor without slots
    // reports itself populated.
    if (c.nslots > 1) {
      EXPECT_FALSE(p.IsPopulated()) << c.what << ": the refused slot stays empty";
    }
  }

  // A refused store leaves the slot as it was; a valid one replaces it.
  auto p = loaded(2, [](unsigned int i) { return filled(static_cast<float>(i + 1)); });
  // The message is not needed here; FirstLine just absorbs the exception so that the slot can be
  // inspected afterwards.
  FirstLine([&] { p->SetScan(filled(9.0f, 3, 2, 3), DiffPara(0.0), 1); });
  EXPECT_TRUE(same_voxels(p->InputData(1), filled(2.0f)));
  p->SetScan(filled(7.0f), DiffPara(1000.0), 1);
  EXPECT_TRUE(same_voxels(p->InputData(1), filled(7.0f)));
}

TEST(B0PredictorEvaluate, RefusesASlotOfOtherSizeStoredBeforeSlotZero)
{
  b0Predictor p;
  p.SetNoOfScans(2);
  p.SetScan(filled(1.0f, 2, 2, 2), DiffPara(0.0), 1);  // not compared: slot 0 is empty
  p.SetScan(filled(1.0f, 3, 2, 2), DiffPara(0.0), 0);
  // Makes sure the refusal below comes from the size check in EvaluateModel and not from an empty
  // slot.
  ASSERT_TRUE(p.IsPopulated());
  EXPECT_EQ(FirstLine([&] { p.EvaluateModel(filled(1.0f), false); }),
            "DRAVEL::b0Predictor::EvaluateModel: Wrong image dimension");
  EXPECT_FALSE(p.IsValid());
}

TEST(B0PredictorEvaluate, MeanAndSampleVariance)
{
  test_util::ScratchDir dir("b0pred");
  struct Case { const char* what; std::vector<volume<float>> scans; volume<float> mean; volume<float> var; };
  volume<float> mixed_a = coded(0.0f), mixed_b = coded(0.0f), mixed_c = coded(0.0f);
  mixed_b *= 3.0f;
  mixed_c = 0.25f;
  // Per voxel v: values v, 3v and 0.25; mean (4v + 0.25) / 3, variance by (N - 1) = 2.
  volume<float> mixed_mean(coded(0.0f)), mixed_var(coded(0.0f));
  for (int64_t i = 0; i < mixed_mean.totalElements(); i++) {
    const float a = mixed_a.fbegin()[i], b = mixed_b.fbegin()[i], c = mixed_c.fbegin()[i];
    // Summed in float from zero in slot order, because the result is compared exactly and another
    // order could round differently.
    const float m = ((0.0f + a) + b + c) / 3.0f;
    mixed_mean.nsfbegin()[i] = m;
    // For v = 1 the values are 1, 3 and 0.25: the mean is about 1.4167, the squared deviations add
    // up to about 4.0417, and half of that is about 2.0208.
    mixed_var.nsfbegin()[i] = ((a - m) * (a - m) + (b - m) * (b - m) + (c - m) * (c - m)) / 2.0f;
  }
  // Scans 2 and 4 give mean 3 and variance (1 + 1) / 1 = 2. For a single scan N - 1 is zero, and
  // the expected variance is 0 rather than the result of a division by zero.
  const Case cases[] = {
    {"scans 2 and 4", {filled(2.0f), filled(4.0f)}, filled(3.0f), filled(2.0f)},
    {"one scan", {coded(1.5f)}, coded(1.5f), filled(0.0f)},
    {"three scans", {mixed_a, mixed_b, mixed_c}, mixed_mean, mixed_var},
  };
  for (const Case& c : cases) {
    auto p = loaded(static_cast<unsigned int>(c.scans.size()), [&c](unsigned int i) { return c.scans[i]; });
    p->EvaluateModel(filled(1.0f), false);
    EXPECT_TRUE(same_voxels(p->Predict(0, false), c.mean)) << c.what;
    const std::string base = dir.file("x");
    // The base name is the same for every case, so the files must be rewritten before they are
    // read back. The variance map is checked only through its file.
    p->WriteImageData(base);
    volume<float> mean, var;
    PELVAR::read_volume(mean, base + "_mean");
    PELVAR::read_volume(var, base + "_var");
    EXPECT_TRUE(same_voxels(mean, c.mean)) << c.what;
    EXPECT_TRUE(same_voxels(var, c.var)) << c.what;
  }
}

TEST(B0PredictorPredict, EveryFormGivesTheMeanOnceEvaluated)
{
  auto p = loaded(3, [](unsigned int i) { return coded(static_cast<float>(3 * i)); });
  // The cast selects the const overload of Predict, which has to refuse just as the non-const one
  // does in the next check.
  EXPECT_EQ(FirstLine([&] { static_cast<const b0Predictor&>(*p).Predict(0, false); }),
            "DRAVEL::b0Predictor::Predict: Not ready to make predictions");
  EXPECT_EQ(FirstLine([&] { p->Predict(0, true); }), "DRAVEL::b0Predictor::Predict: Not ready to make predictions");
  EXPECT_EQ(FirstLine([&] { p->PredictCPU(0, false); }),
            "DRAVEL::b0Predictor::Predict: Not ready to make predictions");
  EXPECT_EQ(FirstLine([&] { p->Predict(std::vector<unsigned int>{0}, false); }),
            "DRAVEL::b0Predictor::Predict: Not ready to make predictions");
  EXPECT_TRUE(p->Predict(std::vector<unsigned int>(), false).empty()) << "no validity test for an empty list";

  p->EvaluateModel(filled(1.0f), false);
  const volume<float> mean = coded(3.0f);  // (0 + 3 + 6) / 3 added to each voxel code
  const b0Predictor& cp = *p;
  EXPECT_TRUE(same_voxels(cp.Predict(1, false), mean));
  EXPECT_TRUE(same_voxels(p->Predict(0, true), mean));
  EXPECT_TRUE(same_voxels(p->PredictCPU(2, true), mean));
  EXPECT_TRUE(same_voxels(p->Predict(7, false), mean)) << "an index beyond the slots";
  // The list form returns one volume per entry, so the repeated index 2 yields two volumes and the
  // size is 3.
  const auto list = p->Predict(std::vector<unsigned int>{2, 0, 2}, true);
  ASSERT_EQ(list.size(), 3u);
  for (const auto& v : list) EXPECT_TRUE(same_voxels(v, mean));
}

TEST(B0PredictorEvaluate, SecondEvaluationChangesNothing)
{
  // Voxel value 1 in the mask's first half, 5 in the second.
  auto half = [](float a, float b) {
    volume<float> v(2, 1, 1);
    v.value(0, 0, 0) = a;
    v.value(1, 0, 0) = b;
    return v;
  };
  // Four equal scans make the mean volume 1 and 5, and make sqrt(N) equal to 2.
  auto p = loaded(4, [&](unsigned int) { return half(1.0f, 5.0f); });
  EXPECT_EQ(p->ErrorVariance(0), 0.0) << "before any evaluation";
  EXPECT_EQ(p->PredictionVariance(0, false), 0.0) << "before any evaluation";
  // The mask selects only the first voxel, so the masked mean is 1 and the prediction variance 1 /
  // 2 = 0.5. A mask over both voxels would give 3 and 1.5.
  p->EvaluateModel(half(1.0f, 0.0f), false);
  EXPECT_EQ(p->ErrorVariance(3), 1.0);
  EXPECT_EQ(p->PredictionVariance(1, true), 0.5) << "masked mean over sqrt(N)";
  // Accepted after evaluation without dropping the result. A recomputed mean would be (9 + 1 + 1 +
  // 1) / 4 = 3 in the first voxel and 6 in the second, so the checks below would notice it.
  p->SetScan(half(9.0f, 9.0f), DiffPara(0.0), 0);
  // This overload, with its extra numeric argument, also returns without effect on a valid model.
  // If the new mask were taken over, the error variance would no longer be 1.
  p->EvaluateModel(half(0.0f, 1.0f), 2.0f, true);
  EXPECT_EQ(p->ErrorVariance(0), 1.0) << "the first mask stays";
  EXPECT_TRUE(same_voxels(p->Predict(0, false), half(1.0f, 5.0f))) << "the first mean stays";
}

TEST(B0PredictorInputData, ReturnsTheLoadedScans)
{
  auto p = loaded(3, [](unsigned int i) { return coded(10.0f * i); });
  EXPECT_TRUE(same_voxels(p->InputData(2), coded(20.0f))) << "before evaluation";
  p->EvaluateModel(filled(1.0f), false);
  EXPECT_TRUE(same_voxels(p->InputData(1), coded(10.0f)));
  // Results follow the order of the requested indices, not the order of the slots.
  const auto l = p->InputData(std::vector<unsigned int>{2, 0});
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(same_voxels(l[0], coded(20.0f)));
  EXPECT_TRUE(same_voxels(l[1], coded(0.0f)));
  EXPECT_EQ(FirstLine([&] { p->InputData(3); }), "DRAVEL::b0Predictor::InputData: indx out of range");
  // One bad index in the middle refuses the whole list, even though valid ones surround it.
  EXPECT_EQ(FirstLine([&] { p->InputData(std::vector<unsigned int>{0, 3, 1}); }),
            "DRAVEL::b0Predictor::InputData: indx out of range");
}

TEST(B0PredictorWrite, NamesScansMeanVarianceAndMask)
{
  test_util::ScratchDir dir("b0write");
  const std::string base = dir.file("x");
  b0Predictor partial;
  partial.SetNoOfScans(2);
  partial.SetScan(filled(1.0f), DiffPara(0.0), 0);
  EXPECT_EQ(FirstLine([&] { partial.WriteImageData(base); }),
            "DRAVEL::b0Predictor::WriteImageData: Not yet fully populated");
  // Write reports the refusal under the name of WriteImageData, so it goes through that method's
  // populated check.
  EXPECT_EQ(FirstLine([&] { partial.Write(base); }), "DRAVEL::b0Predictor::WriteImageData: Not yet fully populated");
  // Both refusals must come before any output, leaving no partial set of files behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  auto p = loaded(2, [](unsigned int i) { return coded(static_cast<float>(i)); });
  p->EvaluateModel(filled(1.0f), false);
  p->Write(base);
  for (const char* n : {"x_000", "x_001", "x_mean", "x_var", "x_mask"})
    EXPECT_TRUE(std::filesystem::exists(dir.file(std::string(n) + ".nii.gz"))) << n;
  EXPECT_FALSE(std::filesystem::exists(dir.file("x_002.nii.gz")));
  volume<float> back;
  PELVAR::read_volume(back, base + "_001");
  EXPECT_TRUE(same_voxels(back, coded(1.0f)));
  // The mask on disk is the one given to EvaluateModel.
  PELVAR::read_volume(back, base + "_mask");
  EXPECT_TRUE(same_voxels(back, filled(1.0f)));
}

TEST(B0PredictorWrite, IndexTakesFourDigitsFromOneThousand)
{
  test_util::ScratchDir dir("b0many");
  // 1001 scans make 1000 the last index, the first that needs a fourth digit. Three digits are a
  // minimum width, so 999 gets no leading zero.
  auto p = loaded(1001, [](unsigned int) { return filled(1.0f, 1, 1, 1); });
  p->WriteImageData(dir.file("x"));
  EXPECT_TRUE(std::filesystem::exists(dir.file("x_999.nii.gz")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("x_1000.nii.gz")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("x_0999.nii.gz")));
}

TEST(B0PredictorWrap, WrapperNamesTheDefiningFile)
{
  b0Predictor p;
  // The one slot stays empty, so every case below is refused: there is no model to predict from or
  // evaluate, and index 4 is out of range.
  p.SetNoOfScans(1);
  struct Case { const char* what; std::function<void()> f; std::string text; };
  // The expected text holds the defining file and the full signature, so moving a method between
  // header and source or changing its parameters alters it. SetScan is called with four arguments
  // but named with three, which shows that the longer form forwards to the shorter.
  const Case cases[] = {
    {"index form of Predict", [&] { p.Predict(0, false); },
     "DRAVEL::./b0Predictor.h:::  virtual PELVAR::volume<float> DRAVEL::b0Predictor::Predict(unsigned int, bool):  "
     "Exception thrown"},
    {"list form of Predict", [&] { p.Predict(std::vector<unsigned int>{0}, false); },
     "DRAVEL::b0Predictor.cpp:::  virtual std::vector<PELVAR::volume<float>> DRAVEL::b0Predictor::Predict(const "
     "std::vector<unsigned int> &, bool):  Exception thrown"},
    {"SetScan", [&] { p.SetScan(filled(1.0f), DiffPara(0.0), 4, 0); },
     "DRAVEL::b0Predictor.cpp:::  virtual void DRAVEL::b0Predictor::SetScan(const PELVAR::volume<float> &, const "
     "DRAVEL::DiffPara &, unsigned int):  Exception thrown"},
    {"forwarding EvaluateModel", [&] { p.EvaluateModel(filled(1.0f), false); },
     "DRAVEL::./b0Predictor.h:::  virtual void DRAVEL::b0Predictor::EvaluateModel(const PELVAR::volume<float> &, "
     "bool):  Exception thrown"},
  };
  for (const Case& c : cases) {
    test_util::CoutCapture cap;
    EXPECT_EQ(test_util::message_of(c.f), c.text) << c.what;
  }
}

TEST(B0PredictorThreads, ConcurrentStoresAndPredictions)
{
  const unsigned int n = 64;
  b0Predictor p;
  p.SetNoOfScans(n);
  std::vector<unsigned int> idx(n);
  for (unsigned int i = 0; i < n; i++) idx[i] = i;
  // Stores go to distinct slots, but they share the populated state and the size comparison with
  // slot 0, which may be filled at any point. All scans have one size, so no order of threads
  // leads to a refusal.
  Utilities::parfor(8, [&p](unsigned int i) { p.SetScan(coded(static_cast<float>(i)), DiffPara(0.0), i); },
                    idx.begin(), idx.end());
  ASSERT_TRUE(p.IsPopulated());
  for (unsigned int i = 0; i < n; i++) EXPECT_TRUE(same_voxels(p.InputData(i), coded(static_cast<float>(i))));
  p.EvaluateModel(filled(1.0f), false);

  const b0Predictor& cp = p;
  const volume<float> one = cp.Predict(0, false);
  // Sized in advance so that each task assigns only its own element and the vector never
  // reallocates while threads write to it.
  std::vector<volume<float>> out(n);
  Utilities::parfor(8, [&cp, &out](unsigned int i) { out[i] = cp.Predict(i, false); }, idx.begin(), idx.end());
  for (unsigned int i = 0; i < n; i++) EXPECT_TRUE(same_voxels(out[i], one)) << i;
}
