// Plausibility limits of a proposed movement/EC update, and the direct resampling of a
// scan into model space through its EC field and movement.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "common/test_util.h"
#include "update_test_util.h"

using namespace DRAVEL;
using namespace update_test_util;

TEST(UpdatePlausibility, LimitsByElement)
{
  const Vol ima = smooth_prediction(8, 8, 4);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    int pe;              // phase-encode axis
    ECModelType model;
    unsigned int order;
    int element;         // 0-based element of the update set to value, all others 0
    double value;
    bool sensible;
  };
  // m = order + 1 coefficients per movement parameter: x, y, z translation, x, y, z
  // rotation, then the first-order and second-order EC terms.
  const Case cases[] = {
    {"x translation 7 mm along the phase encoding", 0, ECModelType::Linear, 0, 0, 7.0, true},
    {"x translation 7 mm across the phase encoding", 1, ECModelType::Linear, 0, 0, 7.0, false},
    {"x translation 7 mm, phase encoding along z", 2, ECModelType::Linear, 0, 0, 7.0, false},
    {"y translation 7 mm, phase encoding along x", 0, ECModelType::Linear, 0, 1, 7.0, false},
    {"y translation 7 mm along the phase encoding", 1, ECModelType::Linear, 0, 1, 7.0, true},
    {"y translation 7 mm, phase encoding along z", 2, ECModelType::Linear, 0, 1, 7.0, false},
    {"z translation 7 mm, phase encoding along y", 1, ECModelType::Linear, 0, 2, 7.0, false},
    {"z translation 7 mm along the phase encoding", 2, ECModelType::Linear, 0, 2, 7.0, true},
    {"z translation 10.5 mm along the phase encoding", 2, ECModelType::Linear, 0, 2, 10.5, false},
    {"y translation -10 mm along the phase encoding", 1, ECModelType::Linear, 0, 1, -10.0, true},
    {"y translation -5 mm, phase encoding along x", 0, ECModelType::Linear, 0, 1, -5.0, true},
    {"y translation -5.01 mm, phase encoding along x", 0, ECModelType::Linear, 0, 1, -5.01, false},
    {"x rotation at the limit", 1, ECModelType::Linear, 0, 3, 0.08726666666666667, true},
    {"x rotation just above the limit", 1, ECModelType::Linear, 0, 3, 0.0873, false},
    {"z rotation of minus the limit", 1, ECModelType::Linear, 0, 5, -0.08726666666666667, true},
    {"slice-wise drift coefficient of x translation", 1, ECModelType::Linear, 1, 1, 7.0, false},
    {"slice-wise constant of y translation", 1, ECModelType::Linear, 1, 2, 7.0, true},
    {"slice-wise drift coefficient of z rotation", 1, ECModelType::Linear, 1, 11, 0.09, false},
    {"first-order term without EC model", 1, ECModelType::NoEC, 0, 6, 0.5, true},
    {"first-order term, linear model", 1, ECModelType::Linear, 0, 8, 0.28, false},
    {"first-order term 0.27, linear model", 1, ECModelType::Linear, 0, 8, 0.27, true},
    {"second-order term, linear model", 1, ECModelType::Linear, 0, 9, 0.5, true},
    {"second-order term, quadratic model", 1, ECModelType::Quadratic, 0, 14, 0.011, false},
    {"second-order term, cubic model", 1, ECModelType::Cubic, 0, 9, -0.02, false},
    {"third-order term, cubic model", 1, ECModelType::Cubic, 0, 15, 100.0, true},
    {"first-order term, slice-to-volume quadratic model", 1, ECModelType::Quadratic, 1, 12, 0.3, false},
    {"NaN translation", 1, ECModelType::Linear, 0, 0, nan, false},
  };
  for (const Case& c : cases) {
    const ECScan s = make_scan(ima, c.model, c.order, c.pe);
    NEWMAT::ColumnVector u(static_cast<int>(6 * (c.order + 1)) + 19);
    u = 0.0;
    u(c.element + 1) = c.value;
    EXPECT_EQ(DravelUtils::UpdateMakesSense(s, u), c.sensible) << c.name;
  }
  // An update shorter than the elements it tests fails in the element access.
  const ECScan s = make_scan(ima, ECModelType::Quadratic);
  NEWMAT::ColumnVector short_update(10);
  short_update = 0.0;
  test_util::CoutCapture quiet;
  EXPECT_THROW(DravelUtils::UpdateMakesSense(s, short_update), DravelException);
}

TEST(DirectScanToModel, MovedScanMatchesUnwarpedImage)
{
  const Vol pred = smooth_prediction();
  // Without an EC field both bring the moved scan back through the same inverse
  // movement; they differ only by interpolation.
  ECScan s = scan_of(pred, make_scan(pred, ECModelType::Linear), {0.8, -0.6, 0.4, 0.02, -0.015, 0.01, 0, 0, 0}, Susc(),
                     {0.8, -0.6, 0.4, 0.02, -0.015, 0.01, 0, 0, 0});
  Vol omask = ones_like(pred);
  const Vol direct = DravelUtils::DirectTransformScanToModelSpace(s, Susc(), omask);
  Vol umask = ones_like(pred);
  const Vol unwarped = s.GetUnwarpedIma(Susc(), umask);
  double worst = 0.0;
  int n = 0;
  for (int64_t k = 2; k < NZ - 2; k++)
    for (int64_t j = 2; j < NY - 2; j++)
      for (int64_t i = 2; i < NX - 2; i++) {
        if (umask(i, j, k) == 0.0f) continue;
        worst = std::max(worst, std::fabs(static_cast<double>(direct(i, j, k)) - unwarped(i, j, k)));
        n++;
      }
  ASSERT_GT(n, 1000);
  EXPECT_LT(worst, 0.05);  // values range over about 100
  EXPECT_EQ(direct.xdim(), s.GetIma().xdim());

  // An EC field that varies across the phase encoding (x and z) displaces the scan
  // along it without changing the Jacobian; the direct transform displaces it back, so
  // it lands on the prediction. (A field varying along the phase encoding would also
  // scale the intensities, which this transform leaves alone.)
  const std::vector<double> ec = {0.8, -0.6, 0.4, 0.02, -0.015, 0.01, 0.05, 0.0, -0.1};
  const ECScan se = scan_of(pred, make_scan(pred, ECModelType::Linear), ec, Susc(), ec);
  std::vector<double> noec = ec;
  noec[6] = noec[7] = noec[8] = 0.0;
  ECScan sn = se;
  set_params(sn, noec);
  const Vol back = DravelUtils::DirectTransformScanToModelSpace(se, Susc(), omask);
  const Vol back_without_field = DravelUtils::DirectTransformScanToModelSpace(sn, Susc(), omask);
  double err = 0.0, err_without = 0.0;
  for (int64_t k = 3; k < NZ - 3; k++)
    for (int64_t j = 3; j < NY - 3; j++)
      for (int64_t i = 3; i < NX - 3; i++) {
        err += std::pow(back(i, j, k) - pred(i, j, k), 2);
        err_without += std::pow(back_without_field(i, j, k) - pred(i, j, k), 2);
      }
  EXPECT_LT(err, 0.01 * err_without);
}
