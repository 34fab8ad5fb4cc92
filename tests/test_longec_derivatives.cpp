// The derivative images of the long time-constant EC update redo a perturbed weight's
// field only in the slices it reaches. They must be the bits of the plain form (one
// whole model-to-scan field and coordinate transform per parameter) for every model,
// phase-encode direction, susceptibility field and movement model; and the group-wise
// mix of the scan's unmixed EC fields must be its EC field.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "LongECModels.h"
#include "DravelUtils_sums.h"
#include "common/scan_manager_test_util.h"
#include "pelvar/imageio.h"
#include "common/registration_test_util.h"
#include "common/test_util.h"
#include "scan_test_util.h"

using namespace DRAVEL;
using scan_test_util::FirstLine;

namespace {

using Vol = PELVAR::volume<float>;
using Susc = std::shared_ptr<const Vol>;

bool same_bits(const Vol& a, const Vol& b)
{
  return a.xsize() == b.xsize() && a.ysize() == b.ysize() && a.zsize() == b.zsize() && a.tsize() == b.tsize() &&
         std::memcmp(a.fbegin(), b.fbegin(), sizeof(float) * static_cast<size_t>(a.totalElements())) == 0;
}

float object(int64_t x, int64_t y, int64_t z)
{
  const double px = x - 4.5, py = y - 5.5, pz = z - 5.5;
  return static_cast<float>(60.0 + 80.0 * std::exp(-(px * px + py * py) / 14.0 - pz * pz / 10.0) +
                            12.0 * std::sin(0.7 * py + 0.3 * px + 0.4 * pz));
}

// Four scans (a b0 first) of 10 x 12 x 12 voxels in 4 groups of 3 slices, all of one
// acquisition-table row: 1 phase encoding along y, 2 along -y, 3 along x, 4 along z.
// Every scan has a linear EC field of its own.
struct Manager
{
  Manager(LongECModelType lec, unsigned int row, bool field = false)
  {
    sm_test_util::Series s;
    s.nx = 10;
    s.ny = 12;
    s.nz = 12;
    s.bvals = {0.0, 1000.0, 1000.0, 1000.0};
    s.index.assign(4, row);
    s.acqp = "0 1 0 0.05\n0 -1 0 0.05\n1 0 0 0.05\n0 0 1 0.05\n";
    s.voxel = [](int64_t x, int64_t y, int64_t z, int64_t) { return object(x, y, z); };
    s.mask = [](int64_t, int64_t, int64_t) { return 1.0f; };
    files = std::make_unique<sm_test_util::SeriesFiles>(s);
    sm_test_util::Options o;
    o.mb = 3;
    o.lec = lec;
    if (field) {
      // A smooth bump of up to 40 Hz on the grid of the series.
      Vol f(s.nx, s.ny, s.nz);
      f.setdims(s.vox, s.vox, s.vox);
      for (int64_t k = 0; k < s.nz; k++)
        for (int64_t j = 0; j < s.ny; j++)
          for (int64_t i = 0; i < s.nx; i++) {
            const double dx = (i - 4.0) / 3.0, dy = (j - 6.0) / 4.0, dz = (k - 5.0) / 4.0;
            f(i, j, k) = static_cast<float>(40.0 * std::exp(-0.5 * (dx * dx + dy * dy + dz * dz)));
          }
      o.field = files->file("fmap.nii.gz");
      PELVAR::write_volume(f, o.field);
    }
    {
      test_util::CoutCapture quiet;
      sm = sm_test_util::make_manager(*files, o);
    }
    for (unsigned int i = 0; i < 4; i++) {
      NEWMAT::ColumnVector ec(4);
      ec(1) = 0.9 - 0.25 * i;
      ec(2) = -0.6 + 0.3 * i;
      ec(3) = 0.4 + 0.1 * i;
      ec(4) = 14.0 - 5.0 * i;
      sm->Scan(i, ScanType::Any).SetParams(ec, ParametersType::EC);
    }
    pred = sm->Scan(0, ScanType::Any).GetIma();
  }
  std::unique_ptr<sm_test_util::SeriesFiles> files;
  std::unique_ptr<ECScanManager> sm;
  Vol pred;
};

// The derivative image as its definition has it: per parameter the whole model-to-scan
// field and coordinate transform of a perturbed copy of the scan.
Vol plain_derivatives(const Vol& pred, const ECScan& scan, unsigned int s, const LongECModel& model, Susc susc)
{
  Vol skrutt(pred.xsize(), pred.ysize(), pred.zsize()), jac0(pred.xsize(), pred.ysize(), pred.zsize()), grad;
  const Vol base = DravelUtils::transform_model_to_scan_space(pred, scan, susc, true, skrutt, &jac0, &grad);
  const ImageCoordinates c0 =
    DravelUtils::transform_coordinates_from_model_to_scan_space(pred, scan, susc, nullptr, nullptr);
  Vol derivs(pred.xsize(), pred.ysize(), pred.zsize(), model.NDerivs());
  PELVAR::copybasicproperties(base, derivs);
  ECScan sc(scan);
  for (unsigned int k = 0; k < static_cast<unsigned int>(model.NDerivs()); k++) {
    const double p = model.GetDerivParam(sc, k, s), h = model.GetDerivScale(k);
    model.SetDerivParam(sc, k, s, p + h);
    Vol jac1;
    const ImageCoordinates c1 = DravelUtils::transform_coordinates_from_model_to_scan_space(pred, sc, susc, nullptr, &jac1);
    derivs[k] = ((c1 - c0) * grad) / static_cast<float>(h);
    derivs[k] += (base * (jac1 - jac0)) / static_cast<float>(h);
    model.SetDerivParam(sc, k, s, p);
  }
  return derivs;
}

Vol bump(const Vol& ref, float amp)
{
  Vol f(ref);
  for (int64_t k = 0; k < f.zsize(); k++)
    for (int64_t j = 0; j < f.ysize(); j++)
      for (int64_t i = 0; i < f.xsize(); i++) {
        const double dx = (i - 4.0) / 3.0, dy = (j - 6.0) / 4.0, dz = (k - 5.0) / 4.0;
        f(i, j, k) = static_cast<float>(amp * std::exp(-0.5 * (dx * dx + dy * dy + dz * dz)));
      }
  return f;
}

// Moves every parameter of the scan's long-EC model away from its start.
void move_weights(const LongECModel& model, ECScan& sc, unsigned int s)
{
  for (unsigned int k = 0; k < static_cast<unsigned int>(model.NDerivs()); k++)
    model.SetDerivParam(sc, k, s, model.GetDerivParam(sc, k, s) + (3000.0 + 700.0 * k) * model.GetDerivScale(k));
}

} // namespace

TEST(LongECDerivatives, SameBitsAsAWholeFieldPerParameter)
{
  struct Case
  {
    const char* name;
    LongECModelType lec;
    unsigned int row;     // acquisition-table row: 1 y, 2 -y, 3 x, 4 z
    bool susc;
    unsigned int order;   // movement model order: 0 volume-wise, else per group
    bool moved;           // weights away from the start (where ECField does not mix)
  };
  const Case cases[] = {
    {"individual weights, y, start weights", LongECModelType::Individual, 1, false, 0, false},
    {"individual weights, y, field", LongECModelType::Individual, 1, true, 0, true},
    {"individual weights, -y, field, slice-wise", LongECModelType::Individual, 2, true, 1, true},
    {"individual weights, x, field", LongECModelType::Individual, 3, true, 0, true},
    {"individual weights, x, slice-wise", LongECModelType::Individual, 3, false, 1, false},
    {"individual weights, z (lines across slices)", LongECModelType::Individual, 4, true, 0, true},
    {"joint weights, y, field", LongECModelType::Joint, 1, true, 0, true},
    {"joint weights, x, start weights", LongECModelType::Joint, 3, false, 0, false},
    {"time constants, y, field", LongECModelType::IndividualTimeConstant, 1, true, 0, true},
    {"time constants, x, slice-wise", LongECModelType::IndividualTimeConstant, 3, false, 1, false},
    {"joint time constant, y, field, slice-wise", LongECModelType::JointTimeConstant, 1, true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m(c.lec, c.row);
    const LongECModel& model = m.sm->LongTimeConstantECModel();
    const Susc susc = c.susc ? std::make_shared<const Vol>(bump(m.pred, 40.0f)) : Susc();
    for (unsigned int s : {0u, 2u}) {
      SCOPED_TRACE(s);
      ECScan sc(m.sm->Scan(s, ScanType::Any));
      if (c.order) {
        sc.SetMovementModelOrder(c.order);
        NEWMAT::ColumnVector mp(sc.NParam(ParametersType::Movement));
        mp = 0.0;
        mp(1) = 0.6;
        mp(c.order + 2) = -0.4;
        mp(3 * (c.order + 1) + 1) = 0.01;
        mp(3 * (c.order + 1) + 2) = 0.02;
        sc.SetParams(mp, ParametersType::Movement);
      }
      if (c.moved) move_weights(model, sc, s);
      const std::vector<double> wp(sc.GetWeightsForPrevious().begin(), sc.GetWeightsForPrevious().end());
      const Vol fast = DravelUtils::get_long_ec_partial_derivatives_in_scan_space(m.pred, sc, s, model, susc);
      const Vol plain = plain_derivatives(m.pred, sc, s, model, susc);
      EXPECT_TRUE(same_bits(fast, plain));
      EXPECT_EQ(fast.xdim(), plain.xdim());
      EXPECT_EQ(std::vector<double>(sc.GetWeightsForPrevious().begin(), sc.GetWeightsForPrevious().end()), wp)
        << "the scan passed in is unchanged";
      if (s != 0) {
        EXPECT_GT(fast.sumsquares(), 0.0) << "the fixture must move the scan";
      }
    }
  }
}

// ECField mixes the scan's own field and the previous scan's with per-group weights; the
// same mix from the two unmixed fields, group by group, must give its bits.
TEST(ECScanLongECMix, GroupMixOfTheUnmixedFieldsIsTheECField)
{
  Manager m(LongECModelType::Individual, 1);
  const LongECModel& model = m.sm->LongTimeConstantECModel();
  struct Case { const char* name; unsigned int s; bool moved; bool mixes; };
  const Case cases[] = {
    {"start weights", 2, false, false},
    {"weights moved", 2, true, true},
    {"first scan (no previous one), weights moved", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ECScan sc(m.sm->Scan(c.s, ScanType::Any));
    if (c.moved) move_weights(model, sc, c.s);
    EXPECT_EQ(sc.MixesECFields(), c.mixes);
    Vol own, prev;
    sc.UnmixedECFields(own, prev);
    Vol tot = own;
    tot = -1.0f;
    for (unsigned int g = 0; g < model.NGroups(); g++) sc.MixECFieldsInGroup(own, prev, g, tot);
    const Vol ec = sc.ECField();
    EXPECT_TRUE(same_bits(tot, ec));
    if (c.s == 0) {
      EXPECT_EQ(prev.sumsquares(), 0.0);
    }
    else if (c.mixes) {
      EXPECT_FALSE(same_bits(ec, own)) << "the fixture must mix in the previous field";
    }
  }
  ECScan sc(m.sm->Scan(1, ScanType::Any));
  Vol own, prev;
  sc.UnmixedECFields(own, prev);
  Vol small(3, 3, 3);
  EXPECT_EQ(FirstLine([&] { sc.MixECFieldsInGroup(own, prev, model.NGroups(), own); }),
            "DRAVEL::ECScan::MixECFieldsInGroup: group out of range");
  EXPECT_EQ(FirstLine([&] { sc.MixECFieldsInGroup(own, small, 0, own); }),
            "DRAVEL::ECScan::MixECFieldsInGroup: fields must have the x, y and z sizes of the scan");
}

namespace {

bool same_bits(const arma::mat& a, const arma::mat& b)
{
  return a.n_rows == b.n_rows && a.n_cols == b.n_cols &&
         std::memcmp(a.memptr(), b.memptr(), sizeof(double) * a.n_elem) == 0;
}

} // namespace

// The normal equations and mss of every scan against the steps as their definition has
// them: the prediction and the brain mask each through the whole model-to-scan
// transform, the plain derivative image, make_XtX and make_Xty.
TEST(LongECMatrices, SameBitsAsThePlainSteps)
{
  struct Case
  {
    const char* name;
    LongECModelType lec;
    unsigned int row;  // acquisition-table row: 1 y, 3 x, 4 z
    bool field;
    unsigned int order;
    bool nan;          // one NaN voxel in the predictions (sums over the whole image)
    bool flat1;        // scan 1 without an EC field: scan 2's previous weights move nothing
  };
  const Case cases[] = {
    {"individual weights, y, field", LongECModelType::Individual, 1, true, 0, false, false},
    {"individual weights, x, slice-wise", LongECModelType::Individual, 3, false, 1, false, false},
    {"individual weights, y, scan 1 without EC", LongECModelType::Individual, 1, false, 0, false, true},
    {"joint weights, z, field", LongECModelType::Joint, 4, true, 0, false, false},
    {"time constants, y, field, slice-wise", LongECModelType::IndividualTimeConstant, 1, true, 1, false, false},
    {"individual weights, y, a NaN in the predictions", LongECModelType::Individual, 1, false, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m(c.lec, c.row, c.field);
    ECScanManager& sm = *m.sm;
    const LongECModel& model = sm.LongTimeConstantECModel();
    const unsigned int n = sm.NScans(ScanType::Any);
    std::vector<Vol> pred;
    for (unsigned int i = 0; i < n; i++) {
      ECScan& sc = sm.Scan(i, ScanType::Any);
      if (c.order) {
        sc.SetMovementModelOrder(c.order);
        NEWMAT::ColumnVector mp(sc.NParam(ParametersType::Movement));
        mp = 0.0;
        mp(1) = 0.3 * i;
        mp(c.order + 2) = -0.2;
        mp(3 * (c.order + 1) + 2) = 0.01 * i;
        sc.SetParams(mp, ParametersType::Movement);
      }
      if (c.flat1 && i == 1) {
        NEWMAT::ColumnVector ec(4);
        ec = 0.0;
        sc.SetParams(ec, ParametersType::EC);
      }
      move_weights(model, sc, i);
      pred.push_back(m.pred);
      pred.back() *= 1.0f + 0.01f * static_cast<float>(i);
      if (c.nan) pred.back()(4, 6, 5) = std::numeric_limits<float>::quiet_NaN();
    }
    // A brain mask that leaves out the first two x planes.
    Vol pmask = m.pred;
    pmask = 1.0f;
    for (int64_t z = 0; z < pmask.zsize(); z++)
      for (int64_t y = 0; y < pmask.ysize(); y++)
        for (int64_t x = 0; x < 2; x++) pmask(x, y, z) = 0.0f;
    DravelUtils::SetTrilinearInterp(pmask);
    std::vector<double> mss(n, 0.0);
    std::vector<arma::mat> XtX(n);
    std::vector<arma::colvec> Xty(n);
    DravelUtils::long_ec_calculate_matrices(0, n, pred, pmask, 0.0f, sm, 0, 0, {}, mss, XtX, Xty);
    for (unsigned int i = 0; i < n; i++) {
      SCOPED_TRACE(i);
      const ECScan& scan = sm.Scan(i, ScanType::Any);
      const Susc susc = sm.GetSuscHzOffResField(i, ScanType::Any);
      EXPECT_EQ(static_cast<bool>(susc), c.field);
      Vol mask(pred[i]), jac(pred[i]), skrutt(pred[i]);
      mask = 0.0f;
      mask.setextrapolationmethod(PELVAR::zeropad);
      jac = 1.0f;
      skrutt = 0.0f;
      const Vol pios = DravelUtils::transform_model_to_scan_space(pred[i], scan, susc, true, mask, &jac, nullptr);
      Vol mios = DravelUtils::transform_model_to_scan_space(pmask, scan, susc, false, skrutt, nullptr, nullptr);
      mios.binarise(0.99f, std::numeric_limits<float>::max(), PELVAR::inclusive, false);
      mask *= mios;
      const Vol derivs = plain_derivatives(pred[i], scan, i, model, susc);
      const arma::mat X = static_cast<const arma::mat&>(DravelUtils::make_XtX(derivs, mask));
      const Vol dima = pios - scan.GetIma();
      const arma::mat y = static_cast<const arma::colvec&>(DravelUtils::make_Xty(derivs, dima, mask));
      const double ms = dravel_utils_sums::masked_sum_of_squares(dima, mask) / mask.sum();
      EXPECT_TRUE(same_bits(XtX[i], X));
      EXPECT_TRUE(same_bits(Xty[i], y));
      EXPECT_EQ(std::memcmp(&mss[i], &ms, sizeof(double)), 0) << mss[i] << " " << ms;
      if (c.nan && i > 0) {
        EXPECT_TRUE(XtX[i].has_nan()) << "the NaN must reach the sums";
      }
      if (!c.nan && i > 0) {
        EXPECT_GT(arma::accu(arma::abs(XtX[i])), 0.0);
      }
    }
    // The derivative image of scan 2 that the debug dump writes: the volumes are reused
    // over a thread's scans, and none may keep values of scan 1.
    test_util::ScratchDir dir("dravel_lec_dbg_");
    {
      reg_test_util::InDirectory in(dir.path());
      DravelUtils::long_ec_calculate_matrices(0, n, pred, pmask, 0.0f, sm, 0, 3, {2}, mss, XtX, Xty);
      PELVAR::write_volume(plain_derivatives(pred[2], sm.Scan(2, ScanType::Any), 2, model,
                                             sm.GetSuscHzOffResField(2, ScanType::Any)),
                           "plain_derivs.nii.gz");
    }
    Vol written, plain;
    PELVAR::read_volume4D(written, dir.file("DRAVEL_DEBUG_LONG_EC_derivs_00_0002.nii.gz"));
    PELVAR::read_volume4D(plain, dir.file("plain_derivs.nii.gz"));
    EXPECT_TRUE(same_bits(written, plain));
  }
}
