// The device movement-and-EC update of one scan: its normal equations (rank-k update
// and masked inner products against the CPU sums), its Levenberg bookkeeping, its
// convergence to known parameters, bad masks and voxels, its debug dumps, its device
// failures, and independence of the number of pool threads.
#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "cuda/CudaVolume.h"
#include "cuda/DravelGpuUtils.h"
#include "cuda/DravelInternalGpuUtils.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "cudavolume_test_util.h"
#include "hipcpu_test_fixture.h"
#include "test_util.h"
#include "../update_test_util.h"

using namespace DRAVEL;
using namespace update_test_util;

namespace {

class GpuParamUpdate : public test_util::StandInTest {};

const double kDeg = M_PI / 180.0;

double update_of(const Vol& pred, const Susc& susc, const Vol& pmask, ECScan& s, bool vv = false,
                 unsigned int indx = 0, unsigned int iter = 0, unsigned int level = 0, float fwhm = 0.0f)
{
  return DravelGpuUtils::MovAndECParamUpdate(pred, susc, Susc(), pmask, fwhm, vv, indx, iter, level, s);
}

// The cost of a scan at its current parameters, as the update computes it on entry.
double cost_of(const Vol& pred, const Susc& susc, const Vol& pmask, const ECScan& s)
{
  CudaVolume dpred(pred), dmask(pmask), dsusc;
  dmask.SetInterp(PELVAR::trilinear);
  if (susc) dsusc = *susc;
  return DravelInternalGpuUtils::calculate_new_mss(dpred, dmask, dsusc, 0.0f, s) + s.GetReg(ParametersType::All);
}

// A scan at zero parameters whose image is pred resampled by the device itself: its
// difference to the prediction is exactly 0, so every step leaves the cost equal.
ECScan scan_equal_to(const Vol& pred)
{
  const ECScan z = make_scan(pred, ECModelType::Linear);
  return make_scan(DravelGpuUtils::TransformModelToScanSpace(z, pred, Susc(), true), ECModelType::Linear);
}

// A scan whose image is pred moved into its space at truth by the device's own
// model-to-scan transform; its parameters then start from zero.
ECScan gpu_scan_of(const Vol& pred, const ECScan& proto, const std::vector<double>& truth, const Susc& susc)
{
  ECScan t = proto;
  set_params(t, truth);
  ECScan out(DravelGpuUtils::TransformModelToScanSpace(t, pred, susc, true), proto.GetAcqPara(),
             proto.GetDiffPara(false), ScanMovementModel(proto.GetMovementModelOrder()), proto.GetMBG(),
             ec_model(proto.Model()), 0, nullptr, proto.GetRegLambda());
  set_params(out, std::vector<double>(truth.size(), 0.0));
  return out;
}

// A prediction mask clear of the faces, as a brain mask is: next to the voxels where
// the inverted field finds no bracket (the faces along the phase-encode axis, and where
// a moved susceptibility field leaves the grid) the derivative images lose accuracy.
Vol interior_mask(const Vol& pred, int64_t margin = 3)
{
  Vol m = ones_like(pred);
  for (int64_t k = 0; k < m.zsize(); k++)
    for (int64_t j = 0; j < m.ysize(); j++)
      for (int64_t i = 0; i < m.xsize(); i++)
        if (i < margin || j < margin || k < margin || i >= m.xsize() - margin || j >= m.ysize() - margin ||
            k >= m.zsize() - margin)
          m(i, j, k) = 0.0f;
  return m;
}

std::string num(double v)
{
  std::ostringstream o;
  o << v;
  return o.str();
}

// Runs the working directory in a scratch directory while it lives.
class InScratchDir
{
public:
  explicit InScratchDir(const std::string& stem) : _dir(stem), _old(std::filesystem::current_path())
  {
    std::filesystem::current_path(_dir.path());
  }
  ~InScratchDir() { std::filesystem::current_path(_old); }
  std::set<std::string> files() const
  {
    std::set<std::string> f;
    for (const auto& e : std::filesystem::directory_iterator(_dir.path())) f.insert(e.path().filename().string());
    return f;
  }
  void clear() const
  {
    for (const auto& e : std::filesystem::directory_iterator(_dir.path())) std::filesystem::remove_all(e.path());
  }

private:
  test_util::ScratchDir _dir;
  std::filesystem::path _old;
};

} // namespace

// ---- normal equations -----------------------------------------------------------------------

TEST_F(GpuParamUpdate, NormalEquationsEqualTheCpuSums)
{
  const int64_t nx = 9, ny = 7, nz = 5, n = 7;
  const Vol X = cudavolume_test::random_volume(nx, ny, nz, 11, -2.0f, 2.0f, n);
  const Vol y = cudavolume_test::random_volume(nx, ny, nz, 12, -3.0f, 3.0f);
  Vol mask = cudavolume_test::random_volume(nx, ny, nz, 13, 0.0f, 1.0f);
  for (float* p = mask.nsfbegin(); p != mask.nsfbegin() + mask.nvoxels(); p++) *p = *p > 0.3f ? 1.0f : 0.0f;
  Vol ones = mask;
  ones = 1.0f;
  const CudaVolume4D dX(X);
  const CudaVolume dy(y), dmask(mask), dones(ones);
  const NEWMAT::Matrix syrk = DravelInternalGpuUtils::make_XtX_cuBLAS(dX);
  const NEWMAT::Matrix unmasked = DravelInternalGpuUtils::make_XtX(dX, dones);
  const NEWMAT::Matrix masked = DravelInternalGpuUtils::make_XtX(dX, dmask);
  const NEWMAT::Matrix cpu_unmasked = DravelUtils::make_XtX(X, ones);
  const NEWMAT::Matrix cpu_masked = DravelUtils::make_XtX(X, mask);
  const NEWMAT::ColumnVector Xty = DravelInternalGpuUtils::make_Xty(dX, dy, dmask);
  const NEWMAT::ColumnVector cpu_Xty = DravelUtils::make_Xty(X, y, mask);
  ASSERT_EQ(syrk.Nrows(), n);
  for (int r = 1; r <= n; r++) {
    for (int c = 1; c <= n; c++) {
      const double scale = std::sqrt(cpu_unmasked(r, r) * cpu_unmasked(c, c));
      EXPECT_NEAR(syrk(r, c), unmasked(r, c), 1e-5 * scale) << r << "," << c;
      EXPECT_NEAR(unmasked(r, c), cpu_unmasked(r, c), 1e-5 * scale) << r << "," << c;
      EXPECT_NEAR(masked(r, c), cpu_masked(r, c), 1e-5 * scale) << r << "," << c;
      EXPECT_EQ(syrk(r, c), syrk(c, r));
      EXPECT_EQ(masked(r, c), masked(c, r));
    }
    EXPECT_NEAR(Xty(r), cpu_Xty(r), 1e-5 * std::sqrt(cpu_masked(r, r) * static_cast<double>(y.sumsquares())));
  }
}

TEST_F(GpuParamUpdate, RankKUpdateReportsDeviceFailures)
{
  const CudaVolume4D X(cudavolume_test::random_volume(6, 5, 4, 3, -1.0f, 1.0f, 3));
  struct Case {
    const char* name;
    void (*arm)();
    std::string prefix;
  };
  const Case cases[] = {
    {"allocation", [] { hipcpu::testing::FailNextMalloc(hipErrorOutOfMemory); },
     "DRAVEL::DravelInternalGpuUtils::make_XtX_cuBLAS: Unable to allocate device memory: hipMalloc returned an error: hipError_t = "},
    {"rank-k update", [] { hipcpu::testing::FailNextBlasSsyrk(HIPBLAS_STATUS_EXECUTION_FAILED); },
     "DRAVEL::DravelInternalGpuUtils::make_XtX_cuBLAS: hipblasSsyrk error: hipblasStatus_t = 5, cublasErrorName = HIPBLAS_STATUS_EXECUTION_FAILED"},
    {"copy back", [] { hipcpu::testing::FailNextMemcpy(hipErrorInvalidValue); },
     "DRAVEL::DravelInternalGpuUtils::make_XtX_cuBLAS: Unable to copy from device memory: hipMemcpy returned an error: hipError_t = "},
    {"release", [] { hipcpu::testing::FailNextFree(hipErrorInvalidValue); },
     "DRAVEL::DravelInternalGpuUtils::make_XtX_cuBLAS: Unable to free device memory: hipFree returned  an error: hipError_t = "},
  };
  for (const Case& c : cases) {
    DravelInternalGpuUtils::make_XtX_cuBLAS(X);  // the handle exists before the failure is armed
    const size_t in_use = hipcpu::testing::DeviceMemoryInUse();
    c.arm();
    const cudavolume_test::Refusal r =
      cudavolume_test::refusal_of([&] { DravelInternalGpuUtils::make_XtX_cuBLAS(X); });
    EXPECT_EQ(r.first_line.rfind(c.prefix, 0), 0u) << c.name << ": " << r.first_line;
    EXPECT_EQ(r.thrown.rfind("DRAVEL::DravelInternalGpuUtils.cpp:::  ", 0), 0u) << c.name << ": " << r.thrown;
    // A failed release leaves the buffer where the device put it.
    if (std::string(c.name) != "release") {
      EXPECT_EQ(hipcpu::testing::DeviceMemoryInUse(), in_use) << c.name << ": the buffer is freed";
    }
  }
}

// ---- convergence ------------------------------------------------------------------------------

TEST_F(GpuParamUpdate, RepeatedCallsRecoverKnownParameters)
{
  const Vol pred = smooth_prediction();
  struct Case {
    const char* name;
    unsigned int order;
    bool susc;
    std::vector<double> truth;
  };
  const std::vector<double> lin = {0.03, 0.12, -0.05};
  std::vector<double> vol = {0.8, -0.6, 0.4, 1.0 * kDeg, -0.7 * kDeg, 0.6 * kDeg};
  vol.insert(vol.end(), lin.begin(), lin.end());
  // Order 1: a constant and a drift coefficient per rigid-body parameter.
  std::vector<double> s2v = {0.7, 0.2, -0.5, -0.15, 0.3, 0.1, 0.8 * kDeg, 0.2 * kDeg, -0.6 * kDeg, 0.15 * kDeg,
                             0.5 * kDeg, -0.2 * kDeg};
  s2v.insert(s2v.end(), lin.begin(), lin.end());
  const Case cases[] = {
    {"volume-wise, linear EC", 0, false, vol},
    {"volume-wise, linear EC, susceptibility field", 0, true, vol},
    {"slice-to-volume order 1, linear EC", 1, false, s2v},
  };
  for (const Case& c : cases) {
    const Susc susc = c.susc ? std::make_shared<const Vol>(smooth_field(pred, 10.0f)) : Susc();
    const Vol pmask = c.susc ? interior_mask(pred) : ones_like(pred);
    ECScan s = gpu_scan_of(pred, make_scan(pred, ECModelType::Linear, c.order, 1, 0.0, 4), c.truth, susc);
    ASSERT_EQ(s.NDerivs(ParametersType::All), c.truth.size()) << c.name;
    const unsigned int m = c.order + 1;
    double previous = std::numeric_limits<double>::infinity();
    for (int it = 0; it < 10; it++) {
      const double before = cost_of(pred, susc, pmask, s);
      const double ret = update_of(pred, susc, pmask, s);
      EXPECT_EQ(ret, before) << c.name << ", call " << it << " returns the cost before its step";
      EXPECT_LE(ret, previous) << c.name;
      previous = ret;
    }
    const std::vector<double> p = get_params(s);
    for (unsigned int i = 0; i < c.truth.size(); i++) {
      if (i < 3 * m) EXPECT_NEAR(p[i], c.truth[i], 0.01) << c.name << ", translation coefficient " << i;
      else if (i < 6 * m) EXPECT_NEAR(p[i], c.truth[i], 0.01 * kDeg) << c.name << ", rotation coefficient " << i;
      else EXPECT_NEAR(p[i], c.truth[i], 0.01 * std::fabs(c.truth[i])) << c.name << ", EC term " << i - 6 * m;
    }
  }
}

// ---- Levenberg bookkeeping ------------------------------------------------------------------

TEST_F(GpuParamUpdate, LevenbergBookkeeping)
{
  const Vol pred = smooth_prediction();
  const Vol pmask = ones_like(pred);
  const double tiny = std::numeric_limits<double>::min();
  const std::vector<double> small_offset = {0.5, -0.3, 0.2, 0.005, -0.004, 0.003, 0.02, 0.05, -0.03};
  const std::vector<double> zeros(9, 0.0);
  struct Case {
    const char* name;
    std::vector<double> truth;  // the scan is pred moved at truth, updated from zero
    double lambda_in;           // 0: leave the scan's own
    bool plain;
    unsigned int indx;
    int rejections;
    bool final_attempt;
    double lambda_out;          // 0: 1e-6 after retries
  };
  const Case cases[] = {
    {"first try accepted", small_offset, 0.0, false, 7, 0, false, 1e-7},
    {"first try accepted at the smallest normal lambda", small_offset, tiny, false, 7, 0, false, tiny},
    {"scan equal to its prediction", zeros, 0.0, false, 7, 12, true, 0.0},
    {"scan equal to its prediction, plain form", zeros, 0.0, true, 7, 12, true, 0.0},
    {"scan equal to its prediction from lambda 1e-8", zeros, 1e-8, false, 3, 14, true, 0.0},
  };
  for (const Case& c : cases) {
    ECScan s = c.truth == zeros ? scan_equal_to(pred) : scan_of(pred, make_scan(pred, ECModelType::Linear), c.truth, Susc());
    if (c.lambda_in != 0.0) s.SetLevenbergLambda(c.lambda_in);
    const double lambda0 = s.GetLevenbergLambda();
    const std::vector<double> entry = get_params(s);
    const double before = cost_of(pred, Susc(), pmask, s);
    double ret;
    std::vector<std::string> lines;
    {
      test_util::CoutCapture cap;
      ret = c.plain ? DravelGpuUtils::MovAndECParamUpdate(pred, Susc(), Susc(), pmask, 0.0f, true, c.indx, s)
                    : update_of(pred, Susc(), pmask, s, true, c.indx);
      lines = cap.Lines();
    }
    // The device banner of the first initialisation may lead the lines.
    while (!lines.empty() && lines.front().rfind("DravelInternalGpuUtils::", 0) != 0) lines.erase(lines.begin());
    EXPECT_EQ(ret, before) << c.name;
    const double after = cost_of(pred, Susc(), pmask, s);
    const std::string vol = "#" + std::to_string(c.indx);
    const int nrej = static_cast<int>(lines.size() / 2) - (c.final_attempt ? 1 : 0);
    ASSERT_EQ(lines.size() % 2, 0u) << c.name;
    EXPECT_EQ(nrej, c.rejections) << c.name;
    double lam = lambda0;
    for (int k = 0; k < nrej && 2 * k + 1 < static_cast<int>(lines.size()); k++, lam *= 10.0) {
      EXPECT_EQ(lines[2 * k], "DravelInternalGpuUtils::param_update: updates rejected for volume " + vol) << c.name;
      EXPECT_EQ(lines[2 * k + 1], "DravelInternalGpuUtils::param_update: Levenberg-lambda = " + num(lam) +
                                    ", original mss = " + num(before) + ", after update mss = " + num(before))
        << c.name << " " << k;
    }
    if (c.final_attempt) {
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[lines.size() - 2],
                "DravelInternalGpuUtils::param_update: Final attempt, updates rejected for volume " + vol);
      EXPECT_EQ(lines.back().rfind("DravelInternalGpuUtils::param_update: Levenberg-lambda = " + num(lam), 0), 0u)
        << lines.back();
      EXPECT_EQ(get_params(s), entry) << c.name << ": parameters back at entry, bit for bit";
      EXPECT_EQ(after, before) << c.name;
    }
    else {
      EXPECT_NE(get_params(s), entry) << c.name;
      EXPECT_LT(after, before) << c.name;
    }
    EXPECT_EQ(s.GetLevenbergLambda(), c.lambda_out == 0.0 ? 1e-6 : c.lambda_out) << c.name;
  }
}

// The step kept: the accepted one, or zeros after a final rejection.
TEST_F(GpuParamUpdate, KeptStepIsReturnedThroughRupdate)
{
  const Vol pred = smooth_prediction();
  const Vol pmask = ones_like(pred);
  const std::vector<double> offset = {0.5, -0.3, 0.2, 0.005, -0.004, 0.003, 0.02, 0.05, -0.03};
  for (bool moved : {true, false}) {
    ECScan s = moved ? scan_of(pred, make_scan(pred, ECModelType::Linear), offset, Susc()) : scan_equal_to(pred);
    const std::vector<double> entry = get_params(s);
    NEWMAT::ColumnVector u;
    DravelInternalGpuUtils::param_update(pred, Susc(), Susc(), pmask, ParametersType::All, 0.0f, false, 0, 0, 0, s, &u);
    ASSERT_EQ(u.Nrows(), 9);
    const std::vector<double> p = get_params(s);
    for (int i = 0; i < 9; i++) {
      if (moved) EXPECT_EQ(p[static_cast<size_t>(i)], entry[static_cast<size_t>(i)] + u(i + 1)) << i;
      else EXPECT_EQ(u(i + 1), 0.0) << i;
    }
  }
}

// A device failure at any synchronisation of an update, in the derivatives, at the
// first trial step or in the retries, ends the update with the scan's parameters and
// Levenberg lambda as they came in: the failures are tried one synchronisation after
// the other until an update runs through.
TEST_F(GpuParamUpdate, DeviceFailureAtAnySynchronisationLeavesTheScanAsItCame)
{
  hipcpu::testing::SetPoolThreads(1);  // hundreds of small updates
  const Vol pred = smooth_prediction(12, 10, 8);
  const Vol pmask = ones_like(pred);
  const std::vector<double> offset = {0.5, -0.3, 0.2, 0.005, -0.004, 0.003, 0.02, 0.05, -0.03};
  for (bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "first step accepted" : "every step rejected");
    ECScan proto = moved ? scan_of(pred, make_scan(pred, ECModelType::Linear), offset, Susc()) : scan_equal_to(pred);
    // Rejected: one retry at 1e6, then the final attempt.
    const double lambda = moved ? 1e-4 : 1e5;
    proto.SetLevenbergLambda(lambda);
    const std::vector<double> entry = get_params(proto);
    unsigned long failures = 0;
    for (unsigned long k = 0;; k++) {
      ECScan s = proto;
      hipcpu::testing::FailDeviceSynchronizeAfter(k, hipErrorLaunchFailure);
      bool threw = false;
      {
        test_util::CoutCapture quiet;  // each failure prints its wrapped trace
        try {
          update_of(pred, Susc(), pmask, s);
        }
        catch (const std::exception&) {
          threw = true;
        }
      }
      if (!threw) {
        hipcpu::testing::FailDeviceSynchronizeAfter(0, hipSuccess);
        EXPECT_EQ(get_params(s) != entry, moved);
        break;
      }
      failures++;
      ASSERT_EQ(get_params(s), entry) << "failure at synchronisation " << k;
      ASSERT_EQ(s.GetLevenbergLambda(), lambda) << "failure at synchronisation " << k;
    }
    EXPECT_GT(failures, 10u);
  }
}

// ---- bad voxels and masks ---------------------------------------------------------------------

TEST_F(GpuParamUpdate, NaNVoxelsAndEmptyMasks)
{
  const Vol pred = smooth_prediction();
  const std::vector<double> offset = {0.5, -0.3, 0.2, 0.005, -0.004, 0.003, 0.02, 0.05, -0.03};
  const ECScan good = scan_of(pred, make_scan(pred, ECModelType::Linear), offset, Susc());
  const Vol pmask = ones_like(pred);
  {
    // A NaN inside the mask makes the cost and the step NaN: every trial is rejected
    // and the parameters return to their entry values, not to NaN.
    Vol ima = good.GetIma();
    ima(10, 12, 8) = std::numeric_limits<float>::quiet_NaN();
    ECScan s = make_scan(ima, ECModelType::Linear);
    set_params(s, get_params(good));
    const std::vector<double> entry = get_params(s);
    std::vector<std::string> lines;
    double ret;
    {
      test_util::CoutCapture cap;
      ret = update_of(pred, Susc(), pmask, s, true, 4);
      lines = cap.Lines();
    }
    EXPECT_TRUE(std::isnan(ret));
    EXPECT_EQ(get_params(s), entry);
    EXPECT_EQ(s.GetLevenbergLambda(), 1e-6);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "DravelInternalGpuUtils::param_update: Final attempt, updates rejected for volume #4");
  }
  {
    Vol empty = pmask;
    empty = 0.0f;
    ECScan s = good;
    const std::vector<double> entry = get_params(s);
    const cudavolume_test::Refusal r = cudavolume_test::refusal_of([&] { update_of(pred, Susc(), empty, s, false, 3); });
    EXPECT_EQ(r.first_line, "DRAVEL::DravelInternalGpuUtils::param_update: No valid voxels in mask for volume #3");
    EXPECT_EQ(get_params(s), entry);
  }
}

// The mean squared difference of a trial: the scan's image against the prediction moved
// into its space (Jacobian-modulated), over the voxels where the field, the resampling
// of the prediction mask and the binarised resampled mask are all valid; the bits of two
// whole model-to-scan transforms (prediction, then mask). Moved by 3 mm, some points
// leave the grid: a mask that is 1 beyond its faces still counts them out.
TEST_F(GpuParamUpdate, NewMssIsTheMaskedMeanOfTwoWholeTransforms)
{
  const Vol pred = smooth_prediction();
  const Susc field = std::make_shared<const Vol>(smooth_field(pred, 10.0f));
  struct Case
  {
    const char* name;
    unsigned int order;
    PELVAR::extrapolation mask_rule;
    bool susc;
    float mask_vox_scale = 1.0f;  // a mask grid a hair off the prediction's has points of its own
    bool mask_valid_beyond_x = false;  // the mask's validity rule, not the prediction's, counts
  };
  const Case cases[] = {
    {"volume, mask by its edge slices", 0, PELVAR::extraslice, false},
    {"volume, mask mirrored, susceptibility field", 0, PELVAR::mirror, true},
    {"slice-to-volume, mask periodic", 1, PELVAR::periodic, false},
    {"volume, mask voxels a hair larger", 0, PELVAR::extraslice, true, 1.0f + 4e-6f},
    {"slice-to-volume, mask voxels a hair smaller", 1, PELVAR::mirror, false, 1.0f - 4e-6f},
    {"volume, mask valid beyond its x faces", 0, PELVAR::extraslice, false, 1.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vol pmask = ones_like(pred);
    pmask.setextrapolationmethod(c.mask_rule);
    pmask.setdims(pmask.xdim() * c.mask_vox_scale, pmask.ydim() * c.mask_vox_scale, pmask.zdim() * c.mask_vox_scale);
    pmask.setextrapolationvalidity(c.mask_valid_beyond_x, false, false);
    std::vector<double> truth(c.order ? 15 : 9, 0.0);
    truth[0] = 3.0;
    truth[c.order ? 6 : 3] = 0.02;
    std::vector<double> start = truth;
    start[0] = 2.8;
    const ECScan s = scan_of(pred, make_scan(pred, ECModelType::Linear, c.order, 1, 0.0, 4), truth,
                             c.susc ? field : Susc(), start);
    CudaVolume dpred(pred), dmask(pmask), dsusc;
    dmask.SetInterp(PELVAR::trilinear);
    if (c.susc) dsusc = *field;
    CudaVolume pios(dpred, false), mios(dmask, false), mask(dpred, false), jac(dpred, false), skrutt(dpred, false);
    CudaVolume4D nograd;
    DravelInternalGpuUtils::transform_model_to_scan_space(dpred, s, dsusc, true, pios, skrutt, jac, nograd);
    DravelInternalGpuUtils::transform_model_to_scan_space(dmask, s, dsusc, false, mios, mask, jac, nograd);
    mios.Binarise(0.99f);
    mask *= mios;
    const CudaVolume dima = pios - CudaVolume(s.GetIma());
    const double want = dima.SumOfSquares(mask) / mask.Sum();
    EXPECT_LT(mask.Sum(), static_cast<double>(pred.nvoxels()));  // some voxels do drop out
    for (unsigned int pool : {1u, 8u}) {
      hipcpu::testing::SetPoolThreads(pool);
      const double got = DravelInternalGpuUtils::calculate_new_mss(dpred, dmask, dsusc, 0.0f, s);
      EXPECT_EQ(std::memcmp(&got, &want, sizeof(double)), 0) << "pool " << pool << ": " << got << " against " << want;
    }
  }
}

// ---- threads ----------------------------------------------------------------------------------

TEST_F(GpuParamUpdate, SameBitsOnOneAndEightPoolThreads)
{
  const Vol pred = smooth_prediction();
  const Vol pmask = ones_like(pred);
  const Susc susc = std::make_shared<const Vol>(smooth_field(pred, 10.0f));
  std::vector<double> t2(15, 0.0);
  t2[0] = 0.4; t2[2] = -0.3; t2[6] = 0.01; t2[12] = 0.02; t2[13] = 0.05;
  const unsigned int pools[2] = {1, 8};
  std::vector<double> params[2][2];
  double ret[2][2];
  for (int t = 0; t < 2; t++) {
    hipcpu::testing::SetPoolThreads(pools[t]);
    for (unsigned int order : {0u, 1u}) {
      const std::vector<double> truth = order ? t2 : std::vector<double>{0.4, -0.3, 0.2, 0.01, 0.005, -0.004, 0.02, 0.05, -0.03};
      ECScan s = scan_of(pred, make_scan(pred, ECModelType::Linear, order, 1, 0.0, 4), truth, susc);
      ret[t][order] = update_of(pred, susc, pmask, s, false, 0, 0, 0, 2.0f);
      params[t][order] = get_params(s);
    }
  }
  for (unsigned int order : {0u, 1u}) {
    EXPECT_EQ(ret[0][order], ret[1][order]) << order;
    EXPECT_EQ(params[0][order], params[1][order]) << order;
  }
}

// ---- debug dumps ------------------------------------------------------------------------------

TEST_F(GpuParamUpdate, DebugFilesByLevelAndPrefix)
{
  InScratchDir wd("dravel_gpu_update_dumps");
  const Vol pred = smooth_prediction(10, 10, 6);
  const Vol pmask = ones_like(pred);
  const std::vector<std::vector<std::string>> by_level = {
    {"masked_dima"},
    {"mask", "pios", "pred", "dima", "jac", "orig"},
    {"mios", "pmask", "derivs", "txt:XtX", "txt:Xty", "txt:update"}};
  struct Case { const char* prefix; unsigned int order; };
  for (const Case c : {Case{"DRAVEL_DEBUG_GPU", 0}, Case{"DRAVEL_DEBUG_S2V_GPU", 1}}) {
    for (unsigned int level = 0; level <= 3; level++) {
      wd.clear();
      ECScan s = scan_of(pred, make_scan(pred, ECModelType::Linear, c.order), {}, Susc(),
                         std::vector<double>(c.order ? 15 : 9, 0.01));
      update_of(pred, Susc(), pmask, s, false, 5, 2, level);
      std::set<std::string> expected;
      for (unsigned int l = 0; l < level; l++)
        for (const std::string& k : by_level[l]) {
          const bool text = k.rfind("txt:", 0) == 0;
          expected.insert(std::string(c.prefix) + "_" + (text ? k.substr(4) : k) + "_02_0005" + (text ? ".txt" : ".nii.gz"));
        }
      EXPECT_EQ(wd.files(), expected) << c.prefix << " level " << level;
    }
    // The short form never writes.
    wd.clear();
    ECScan s = scan_of(pred, make_scan(pred, ECModelType::Linear, c.order), {}, Susc(),
                       std::vector<double>(c.order ? 15 : 9, 0.01));
    DravelGpuUtils::MovAndECParamUpdate(pred, Susc(), Susc(), pmask, 0.0f, false, 5, s);
    EXPECT_TRUE(wd.files().empty()) << c.prefix;
  }
}
