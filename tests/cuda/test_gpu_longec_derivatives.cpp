// The device derivatives of a scan's prediction with respect to its long time-constant
// EC parameters redo the field in the slices whose group weights a parameter changes
// and resample only the voxels whose field or Jacobian it moves; the result, and the
// normal equations formed from it (and the scan's own prediction, mask and Jacobian in
// scan space), must be the bits of resampling the whole volume for
// every parameter, for every model, with and without a susceptibility field, for
// volume and slice-to-volume movement, for phase encoding along y and x, and on any
// pool size.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ECScanClasses.h"
#include "LongECModels.h"
#include "long_ec_test_util.h"
#include "cuda/CudaVolume.h"
#include "cuda/DerivativeCalculator.h"
#include "cuda/DravelInternalGpuUtils.h"
#include "cuda/DravelKernels_deriv.h"
#include "hipcpu_test_fixture.h"

namespace {

using namespace DRAVEL;
using Vol = PELVAR::volume<float>;

// Two bands, individual weights that mix every scan.
lec_test_util::Spec mixing_individual_spec()
{
  lec_test_util::Spec spec;
  spec.mb = 2;
  spec.lec = LongECModelType::Individual;
  spec.prev.assign(spec.nscans, arma::colvec{0.1, 0.2, 0.05});
  spec.curr.assign(spec.nscans, arma::colvec{0.95, 1.02, 0.9});
  return spec;
}

// The derivatives as the whole-volume transform of each perturbed scan gives them:
// mask-weighted difference to the unperturbed prediction in scan space over the step;
// the unperturbed prediction, mask and Jacobian in scan space into base.
CudaVolume4D whole_volume_derivatives(const CudaVolume& pred, const CudaVolume& pmask, const ECScan& scan,
                                      unsigned int s, const CudaVolume& susc, const LongECModel& model,
                                      std::vector<Vol>& base)
{
  CudaVolume pios(pred, false), mask(pred, false), jac(pred, false), mios(pred, false), skrutt(pred, false);
  CudaVolume4D nograd;
  DravelInternalGpuUtils::transform_model_to_scan_space(pred, scan, susc, true, pios, mask, jac, nograd);
  DravelInternalGpuUtils::transform_model_to_scan_space(pmask, scan, susc, false, mios, skrutt, skrutt, nograd);
  mios.Binarise(0.99f);
  mios *= mask;
  base = {pios.GetVolume(), mios.GetVolume(), jac.GetVolume()};
  CudaVolume4D derivs(pred, static_cast<unsigned int>(model.NDerivs()), false);
  ECScan sc(scan);
  CudaVolume perturbed(pred, false);
  for (int i = 0; i < model.NDerivs(); i++) {
    const unsigned int ui = static_cast<unsigned int>(i);
    const double p = model.GetDerivParam(sc, ui, s);
    const double h = model.GetDerivScale(ui);
    model.SetDerivParam(sc, ui, s, p + h);
    DravelInternalGpuUtils::transform_model_to_scan_space(pred, sc, susc, true, perturbed, mask, jac, nograd);
    CudaVolume d = perturbed - pios;
    d *= mios;
    d /= static_cast<float>(h);
    derivs[ui] = d;
    model.SetDerivParam(sc, ui, s, p);
  }
  return derivs;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// A smooth off-resonance field (Hz) of a few voxels' displacement at 0.05 s read-out.
Vol susceptibility_like(const Vol& ref)
{
  Vol f(ref);
  for (int64_t z = 0; z < f.zsize(); z++)
    for (int64_t y = 0; y < f.ysize(); y++)
      for (int64_t x = 0; x < f.xsize(); x++)
        f(x, y, z) = static_cast<float>(20.0 * std::sin(0.4 * x) * std::cos(0.3 * y + 0.5 * z) + 8.0);
  return f;
}

struct Case
{
  const char* name;
  LongECModelType model;
  bool susc;
  bool slice_to_vol;
  unsigned int acq_row = 1;  // 1: phase encoding along y, 3: along x
};

using GpuLongECDerivatives = test_util::StandInTest;

TEST_F(GpuLongECDerivatives, SameBitsAsResamplingTheWholeVolume)
{
  const Case cases[] = {
    {"individual weights", LongECModelType::Individual, false, false},
    {"individual weights, susceptibility field", LongECModelType::Individual, true, false},
    {"individual weights, slice-to-volume", LongECModelType::Individual, true, true},
    {"joint weights", LongECModelType::Joint, false, false},
    {"individual time constants", LongECModelType::IndividualTimeConstant, true, false},
    {"joint time constant", LongECModelType::JointTimeConstant, false, true},
    {"individual weights, phase encoding along x", LongECModelType::Individual, true, false, 3},
    {"joint weights, phase encoding along x, slice-to-volume", LongECModelType::Joint, false, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lec_test_util::Spec spec;
    spec.mb = 2;
    spec.lec = c.model;
    spec.acq_row = c.acq_row;
    // Weights that mix every scan but the first, which starts from the unmixed 0 and 1:
    // its first perturbation switches the mixing on.
    spec.prev.assign(spec.nscans, arma::colvec{0.1, 0.2, 0.05});
    spec.curr.assign(spec.nscans, arma::colvec{0.95, 1.02, 0.9});
    spec.prev[0] = arma::colvec{0.0, 0.0, 0.0};
    spec.curr[0] = arma::colvec{1.0, 1.0, 1.0};
    lec_test_util::Synthetic syn(spec);
    const LongECModel& model = syn.sm().LongTimeConstantECModel();
    const CudaVolume pred(syn.model());
    const CudaVolume pmask(syn.pmask());
    const CudaVolume susc = c.susc ? CudaVolume(susceptibility_like(syn.model())) : CudaVolume();
    int64_t nonzero = 0;
    for (unsigned int s : {0u, 3u}) {
      SCOPED_TRACE(s);
      // Moved, so that the sampling points go through the movement matrices too.
      ECScan scan(syn.sm().Scan(s, ScanType::Any));
      if (c.slice_to_vol) scan.SetMovementModelOrder(1);
      for (unsigned int k = 0; k < scan.NDerivs(ParametersType::Movement); k++)
        scan.SetDerivParam(k, 0.01 * (k % 5 + 1) * (k % 2 ? -1.0 : 1.0), ParametersType::Movement, false);
      std::vector<Vol> want_base;
      const CudaVolume4D want_gpu = whole_volume_derivatives(pred, pmask, scan, s, susc, model, want_base);
      const Vol want = want_gpu.GetVolume();
      // The normal equations the update forms from them, against a residual with
      // structure of its own.
      CudaVolume resid(pred, false);
      {
        Vol r = syn.model();
        for (int64_t v = 0; v < r.nvoxels(); v++) r.nsfbegin()[v] = static_cast<float>(std::sin(0.37 * v));
        resid = CudaVolume(r);
      }
      const NEWMAT::Matrix want_xtx = DravelInternalGpuUtils::make_XtX_cuBLAS(want_gpu);
      const NEWMAT::ColumnVector want_xty = DravelInternalGpuUtils::make_Xty(want_gpu, resid, pmask);
      for (unsigned int pool : {1u, 8u}) {
        hipcpu::testing::SetPoolThreads(pool);
        const DerivativeCalculator dc(pred, pmask, scan, s, susc, model, 0.0f);
        const NEWMAT::Matrix xtx = DravelInternalGpuUtils::make_XtX_cuBLAS(dc.Derivatives());
        const NEWMAT::ColumnVector xty = DravelInternalGpuUtils::make_Xty(dc.Derivatives(), resid, pmask);
        ASSERT_EQ(xtx.Nrows(), want_xtx.Nrows());
        ASSERT_EQ(xty.Nrows(), want_xty.Nrows());
        int64_t differ_xtx = 0, differ_xty = 0;
        for (int r = 1; r <= xtx.Nrows(); r++) {
          differ_xty += !same_bits(xty(r), want_xty(r));
          for (int q = 1; q <= xtx.Ncols(); q++) differ_xtx += !same_bits(xtx(r, q), want_xtx(r, q));
        }
        EXPECT_EQ(differ_xtx, 0) << "pool " << pool;
        EXPECT_EQ(differ_xty, 0) << "pool " << pool;
        const Vol got = dc.Derivatives().GetVolume();
        ASSERT_EQ(got.nvoxels() * got.tsize(), want.nvoxels() * want.tsize());
        int64_t differ = 0;
        for (int t = 0; t < want.tsize(); t++)
          for (int64_t v = 0; v < want.nvoxels(); v++) {
            const float a = got.fbegin(t)[v], b = want.fbegin(t)[v];
            if (std::memcmp(&a, &b, sizeof(float)) != 0) differ++;
            if (b != 0.0f) nonzero++;
          }
        EXPECT_EQ(differ, 0) << "pool " << pool;
        // The scan's own prediction, mask and Jacobian, which the update's difference,
        // mask sum and debug files take.
        const Vol got_base[] = {dc.PredInScanSpace().GetVolume(), dc.MaskInScanSpace().GetVolume(),
                                dc.JacInScanSpace().GetVolume()};
        for (int q = 0; q < 3; q++) {
          int64_t differ_base = 0;
          for (int64_t v = 0; v < want_base[q].nvoxels(); v++) {
            const float a = got_base[q].fbegin()[v], b = want_base[q].fbegin()[v];
            differ_base += std::memcmp(&a, &b, sizeof(float)) != 0;
          }
          EXPECT_EQ(differ_base, 0) << "pool " << pool << ", " << (q == 0 ? "prediction" : q == 1 ? "mask" : "Jacobian");
        }
      }
    }
    EXPECT_GT(nonzero, 0);  // the parameters do move the image
  }
}

// The voxels a perturbation moves: in the listed slices only, those where any component
// of the field differs in bits (a sign of zero too, a NaN of the same bits not), each
// listed once by its voxel index and -1 for the others.
TEST_F(GpuLongECDerivatives, MovedVoxelsAreThoseOfListedSlicesWhoseFieldBitsDiffer)
{
  const int nx = 4, ny = 3, nz = 5, nxy = nx * ny, nv = nxy * nz;
  const std::vector<int> zl = {1, 4};
  const float nan = std::nanf("");
  struct Change
  {
    const char* what;
    int comp, v;
    float from, to;
    bool moved;
  };
  const Change changes[] = {
    {"x in a listed slice", 0, 1 * nxy + 5, 1.0f, 1.0000001f, true},
    {"y at the last voxel", 1, nv - 1, 2.0f, -2.0f, true},
    {"z, zero to minus zero", 2, 4 * nxy, 0.0f, -0.0f, true},
    {"the same NaN", 0, 1 * nxy + 2, nan, nan, false},
    {"a slice not listed", 1, 2 * nxy + 3, 1.0f, 5.0f, false},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<float>> f0(3), f(3);
    for (int q = 0; q < 3; q++) {
      f0[q].resize(nv);
      for (int v = 0; v < nv; v++) f0[q][v] = 0.25f * static_cast<float>(v % 7) - static_cast<float>(q);
    }
    f0[c.comp][c.v] = c.from;
    f = f0;
    f[c.comp][c.v] = c.to;
    for (unsigned int pool : {1u, 8u}) {
      hipcpu::testing::SetPoolThreads(pool);
      const int n = static_cast<int>(zl.size()) * nxy;
      std::vector<int> cand(n, 77);
      hipLaunchKernelGGL(DravelKernels::field_moved_in_slices, dim3((n + 9) / 10), dim3(10), 0, 0,
                         static_cast<const float*>(f0[0].data()), static_cast<const float*>(f0[1].data()),
                         static_cast<const float*>(f0[2].data()), static_cast<const float*>(f[0].data()),
                         static_cast<const float*>(f[1].data()), static_cast<const float*>(f[2].data()), nxy,
                         static_cast<const int*>(zl.data()), cand.data(), n);
      ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
      for (int t = 0; t < n; t++) {
        const int v = zl[static_cast<size_t>(t / nxy)] * nxy + t % nxy;
        EXPECT_EQ(cand[t], c.moved && v == c.v ? v : -1) << "pool " << pool << ", thread " << t;
      }
    }
  }
}

// The update lends each scan the derivative buffer of the worker's previous scan; its
// stale values must never reach a result. Storage filled with NaN (of the right size,
// of another size, or empty) gives the bits of a calculator that allocates its own, for
// spline and trilinear predictions, with a smoothing pass over the derivatives too; the
// buffer comes back with the images in it.
TEST_F(GpuLongECDerivatives, LentStorageGivesTheBitsOfFreshImages)
{
  struct StorageCase
  {
    const char* name;
    PELVAR::interpolation interp;
    float fwhm;
    int extra_volumes;  // storage volumes beyond the derivatives; < -40: empty storage
    // Lent temporaries: 0 none, 1 planted garbage, 2 coordinates of another grid size,
    // 3 those an earlier scan (of another movement) left.
    int temporaries;
  };
  const StorageCase cases[] = {
    {"spline, storage of the same size", PELVAR::spline, 0.0f, 0, 1},
    {"spline, smoothed, larger storage", PELVAR::spline, 2.0f, 3, 1},
    {"spline, smaller storage", PELVAR::spline, 0.0f, -2, 2},
    {"spline, empty storage", PELVAR::spline, 0.0f, -100, 0},
    {"spline, lent by an earlier scan", PELVAR::spline, 0.0f, 0, 3},
    {"trilinear, storage of the same size", PELVAR::trilinear, 0.0f, 0, 1},
    {"trilinear, lent by an earlier scan", PELVAR::trilinear, 0.0f, 0, 3},
  };
  lec_test_util::Synthetic syn(mixing_individual_spec());
  const LongECModel& model = syn.sm().LongTimeConstantECModel();
  const CudaVolume pmask(syn.pmask());
  const CudaVolume susc(susceptibility_like(syn.model()));
  ECScan scan(syn.sm().Scan(2, ScanType::Any));
  scan.SetMovementModelOrder(1);
  for (unsigned int k = 0; k < scan.NDerivs(ParametersType::Movement); k++)
    scan.SetDerivParam(k, 0.01 * (k % 5 + 1) * (k % 2 ? -1.0 : 1.0), ParametersType::Movement, false);
  const unsigned int nd = static_cast<unsigned int>(model.NDerivs());
  for (const StorageCase& c : cases) {
    SCOPED_TRACE(c.name);
    CudaVolume pred(syn.model());
    pred.SetInterp(c.interp);
    const DerivativeCalculator fresh(pred, pmask, scan, 2, susc, model, c.fwhm);
    const Vol want = fresh.Derivatives().GetVolume();
    const Vol want_base[] = {fresh.PredInScanSpace().GetVolume(), fresh.MaskInScanSpace().GetVolume(),
                             fresh.JacInScanSpace().GetVolume()};
    for (unsigned int pool : {1u, 8u}) {
      hipcpu::testing::SetPoolThreads(pool);
      LongECBuffers storage;
      if (c.temporaries == 3) {
        ECScan other(syn.sm().Scan(1, ScanType::Any));
        other.SetDerivParam(2, -0.04, ParametersType::Movement, false);
        DerivativeCalculator(pred, pmask, other, 1, susc, model, c.fwhm, &storage).ReleaseDerivatives(storage);
      }
      else if (c.temporaries) {
        // Garbage where a buffer read before being written would show: NaN images, a
        // voxel index in every slot, coordinates that hold points (so a transform
        // from what they hold would move them).
        const float nan = std::nanf("");
        for (CudaVolume* v : {&storage.raw, &storage.valid, &storage.perturbed, &storage.jac, &storage.unchanged}) {
          v->SetHdr(pred);
          *v = nan;
        }
        storage.ids.assign(pred.Size(), 17);
        storage.cand.assign(pred.Size() + 5, 17);
        const unsigned int zs = c.temporaries == 2 ? pred.Size(2) + 1 : pred.Size(2);
        storage.coord = std::make_unique<CudaImageCoordinates>(pred.Size(0), pred.Size(1), zs, false);
        NEWMAT::Matrix A = NEWMAT::IdentityMatrix(4);
        A(1, 4) = 0.75;
        A(3, 4) = -1.5;
        storage.coord->Transform(A);
      }
      if (c.extra_volumes > -40) {
        storage.derivs.SetHdr(pred, static_cast<unsigned int>(static_cast<int>(nd) + c.extra_volumes));
        storage.derivs = std::nanf("");
      }
      DerivativeCalculator dc(pred, pmask, scan, 2, susc, model, c.fwhm, &storage);
      const Vol got = dc.Derivatives().GetVolume();
      ASSERT_EQ(got.tsize(), want.tsize());
      ASSERT_EQ(got.nvoxels(), want.nvoxels());
      int64_t differ = 0, nonzero = 0;
      for (int t = 0; t < want.tsize(); t++)
        for (int64_t v = 0; v < want.nvoxels(); v++) {
          const float a = got.fbegin(t)[v], b = want.fbegin(t)[v];
          differ += std::memcmp(&a, &b, sizeof(float)) != 0;
          nonzero += b != 0.0f;
        }
      EXPECT_EQ(differ, 0) << "pool " << pool;
      EXPECT_GT(nonzero, 0);
      // The scan's own prediction, mask and Jacobian come through lent buffers too.
      const Vol base[] = {dc.PredInScanSpace().GetVolume(), dc.MaskInScanSpace().GetVolume(),
                          dc.JacInScanSpace().GetVolume()};
      for (int k = 0; k < 3; k++) {
        int64_t bdiffer = 0;
        for (int64_t v = 0; v < want_base[k].nvoxels(); v++)
          bdiffer += std::memcmp(base[k].fbegin(0) + v, want_base[k].fbegin(0) + v, sizeof(float)) != 0;
        EXPECT_EQ(bdiffer, 0) << "pool " << pool << ", base image " << k;
      }
      dc.ReleaseDerivatives(storage);
      EXPECT_EQ(storage.derivs.Size(3), nd);
      EXPECT_EQ(dc.Derivatives().Size(3), 0u);
    }
  }
}

// Where a sample is not finite (a NaN or infinite voxel of a trilinear prediction spoils
// its neighbours only), the derivative that the parameter leaves unchanged there is NaN,
// not the zero it is elsewhere: every image keeps the whole-volume transform's NaN in
// place and its bits everywhere else.
TEST_F(GpuLongECDerivatives, NonFiniteSamplesKeepTheirPlaceInEveryDerivative)
{
  struct BadVoxel
  {
    const char* name;
    float value;
  };
  const BadVoxel cases[] = {
    {"a NaN voxel", std::nanf("")},
    {"an infinite voxel", std::numeric_limits<float>::infinity()},
  };
  lec_test_util::Synthetic syn(mixing_individual_spec());
  const LongECModel& model = syn.sm().LongTimeConstantECModel();
  const CudaVolume pmask(syn.pmask());
  const ECScan scan(syn.sm().Scan(2, ScanType::Any));
  for (const BadVoxel& c : cases) {
    SCOPED_TRACE(c.name);
    Vol p = syn.model();
    p(5, 6, 1) = c.value;
    CudaVolume pred(p);
    pred.SetInterp(PELVAR::trilinear);
    std::vector<Vol> base;
    const Vol want = whole_volume_derivatives(pred, pmask, scan, 2, CudaVolume(), model, base).GetVolume();
    for (unsigned int pool : {1u, 8u}) {
      hipcpu::testing::SetPoolThreads(pool);
      const Vol got = DerivativeCalculator(pred, pmask, scan, 2, CudaVolume(), model, 0.0f).Derivatives().GetVolume();
      ASSERT_EQ(got.tsize(), want.tsize());
      int64_t differ = 0, nans = 0;
      for (int t = 0; t < want.tsize(); t++)
        for (int64_t v = 0; v < want.nvoxels(); v++) {
          const float a = got.fbegin(t)[v], b = want.fbegin(t)[v];
          nans += std::isnan(b);
          differ += std::isnan(a) || std::isnan(b) ? std::isnan(a) != std::isnan(b)
                                                   : std::memcmp(&a, &b, sizeof(float)) != 0;
        }
      EXPECT_EQ(differ, 0) << "pool " << pool;
      // Some in every image, in a few voxels of each.
      EXPECT_GE(nans, want.tsize());
      EXPECT_LT(nans, want.tsize() * want.nvoxels() / 10);
    }
  }
}

// The prediction and its mask share one set of sampling points only when their voxel-
// to-mm matrices are the very same: a mask whose voxel size is a hair off (the grids
// still compare equal) is sampled at its own points, and the scan's mask in scan space
// is then the bits of transforming the mask by itself.
TEST_F(GpuLongECDerivatives, MaskSharesThePredictionsPointsOnlyOnTheVerySameGridMatrices)
{
  lec_test_util::Spec spec;
  spec.mb = 2;
  spec.lec = LongECModelType::Individual;
  lec_test_util::Synthetic syn(spec);
  const LongECModel& model = syn.sm().LongTimeConstantECModel();
  const CudaVolume pred(syn.model());
  struct GridCase
  {
    const char* name;
    float scale;  // of the mask's voxel sizes
    bool shared;
  };
  const GridCase cases[] = {
    {"the prediction's own grid", 1.0f, true},
    {"voxel sizes a hair larger", 1.0f + 4e-6f, false},
    {"voxel sizes a hair smaller", 1.0f - 4e-6f, false},
  };
  ECScan scan(syn.sm().Scan(1, ScanType::Any));
  for (unsigned int k = 0; k < scan.NDerivs(ParametersType::Movement); k++)
    scan.SetDerivParam(k, 0.02 * (k % 3 + 1) * (k % 2 ? -1.0 : 1.0), ParametersType::Movement, false);
  for (const GridCase& c : cases) {
    SCOPED_TRACE(c.name);
    Vol m = syn.pmask();
    m.setdims(m.xdim() * c.scale, m.ydim() * c.scale, m.zdim() * c.scale);
    const CudaVolume pmask(m);
    ASSERT_TRUE(pmask == pred);
    EXPECT_EQ(same_grid_matrices(pred, pmask), c.shared);
    EXPECT_EQ(same_grid_matrices(pmask, pred), c.shared);
    // Each through its own whole transform, into an image of its own grid.
    CudaVolume pios(pred, false), mask(pred, false), jac(pred, false), mios(pmask, false), skrutt(pred, false);
    CudaVolume4D nograd;
    DravelInternalGpuUtils::transform_model_to_scan_space(pred, scan, CudaVolume(), true, pios, mask, jac, nograd);
    DravelInternalGpuUtils::transform_model_to_scan_space(pmask, scan, CudaVolume(), false, mios, skrutt, skrutt,
                                                          nograd);
    mios.Binarise(0.99f);
    mios *= mask;
    const Vol want = mios.GetVolume();
    const Vol got = DerivativeCalculator(pred, pmask, scan, 1, CudaVolume(), model, 0.0f).MaskInScanSpace().GetVolume();
    int64_t differ = 0;
    for (int64_t v = 0; v < got.nvoxels(); v++) {
      const float a = got.fbegin()[v], b = want.fbegin()[v];
      differ += std::memcmp(&a, &b, sizeof(float)) != 0;
    }
    EXPECT_EQ(differ, 0);
  }
  Vol other(syn.pmask().xsize() + 1, syn.pmask().ysize(), syn.pmask().zsize());
  other.setdims(syn.pmask().xdim(), syn.pmask().ydim(), syn.pmask().zdim());
  EXPECT_FALSE(same_grid_matrices(pred, CudaVolume(other)));
}

} // namespace
