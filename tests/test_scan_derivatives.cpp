// Scan-space derivatives of a prediction and the normal-equation products built from them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "common/test_util.h"
#include "scan_test_util.h"
#include "update_test_util.h"

using namespace DRAVEL;
using namespace update_test_util;

namespace {

bool same_bits(const Vol& a, const Vol& b)
{
  return a.totalElements() == b.totalElements() &&
         std::memcmp(a.fbegin(), b.fbegin(), sizeof(float) * static_cast<size_t>(a.totalElements())) == 0;
}

// Relative L2 difference of volume t of a and b within mask.
double rel_l2(const Vol& a, const Vol& b, int64_t t, const Vol& mask)
{
  double num = 0.0, den = 0.0;
  for (int64_t k = 0; k < mask.zsize(); k++)
    for (int64_t j = 0; j < mask.ysize(); j++)
      for (int64_t i = 0; i < mask.xsize(); i++) {
        if (mask(i, j, k) == 0.0f) continue;
        const double d = a(i, j, k, t) - b(i, j, k, t);
        num += d * d;
        den += static_cast<double>(b(i, j, k, t)) * b(i, j, k, t);
      }
  return std::sqrt(num / den);
}

// The derivative series computed step by step with the public transforms: the
// reference against which the shared-work implementation must agree bit for bit. The
// product rule on P(q) J: J (dq . grad P) + P dJ.
Vol reference_derivatives(const Vol& pred, const ECScan& scan, Susc susc, ParametersType whichp)
{
  Vol skrutt(pred.xsize(), pred.ysize(), pred.zsize());
  Vol basejac(pred.xsize(), pred.ysize(), pred.zsize()), grad;
  const Vol raw = DravelUtils::transform_model_to_scan_space(pred, scan, susc, false, skrutt, &basejac, &grad);
  const ImageCoordinates basecoord =
    DravelUtils::transform_coordinates_from_model_to_scan_space(pred, scan, susc, nullptr, nullptr);
  Vol derivs(pred.xsize(), pred.ysize(), pred.zsize(), scan.NDerivs(whichp));
  ECScan sc(scan);
  auto one = [&](unsigned int k, ParametersType pt, int64_t vol, double h, float hf) {
    const double p = sc.GetDerivParam(k, pt);
    sc.SetDerivParam(k, p + h, pt);
    Vol jac;
    const ImageCoordinates c = DravelUtils::transform_coordinates_from_model_to_scan_space(pred, sc, susc, nullptr, &jac);
    derivs[vol] = basejac * (((c - basecoord) * grad) / hf);
    derivs[vol] += (raw * (jac - basejac)) / hf;
    sc.SetDerivParam(k, p, pt);
  };
  if (whichp != ParametersType::EC) {
    for (unsigned int i = 0; i < 6; i++) {
      const DerivativeInstructions di = sc.GetCompoundDerivInstructions(i, ParametersType::Movement);
      const unsigned int k = di.GetPrimaryIndex();
      one(k, ParametersType::Movement, k, static_cast<double>(di.GetPrimaryScale()), di.GetPrimaryScale());
      for (unsigned int j = 0; j < di.NSecondary(); j++) {
        const std::vector<float> w = di.GetSliceModulator(j).GetMod();
        for (int64_t z = 0; z < pred.zsize(); z++)
          for (int64_t y = 0; y < pred.ysize(); y++)
            for (int64_t x = 0; x < pred.xsize(); x++)
              derivs(x, y, z, di.GetSecondaryIndex(j)) = w[z] * derivs(x, y, z, k);
      }
    }
  }
  if (whichp != ParametersType::Movement) {
    const int64_t off = whichp == ParametersType::All ? sc.NDerivs(ParametersType::Movement) : 0;
    for (unsigned int i = 0; i < sc.NDerivs(ParametersType::EC); i++) {
      const double h = sc.GetDerivScale(i, ParametersType::EC);
      one(i, ParametersType::EC, off + i, h, static_cast<float>(h));
    }
  }
  return derivs;
}

} // namespace

TEST(ScanDerivatives, SharedWorkEqualsStepByStepTransformsBitForBit)
{
  // Rows of 24 and of 23 voxels: the row loops take voxels eight and then four at a time
  // and the rest one by one.
  // Phase encoding along x and z as well as y: the perturbed fields of x and y are
  // inverted slice by slice into buffers kept across the derivatives, those of z whole.
  struct Case { const char* name; unsigned int order; ParametersType whichp; bool susc; int64_t nx; int pe = 1; };
  const Case cases[] = {
    {"volume-wise, all, with field", 0, ParametersType::All, true, NX},
    {"volume-wise, movement, no field", 0, ParametersType::Movement, false, NX},
    {"volume-wise, EC, with field", 0, ParametersType::EC, true, NX},
    {"slice-to-volume order 2, all, with field", 2, ParametersType::All, true, NX},
    {"volume-wise, all, with field, odd rows", 0, ParametersType::All, true, NX - 1},
    {"slice-to-volume order 1, all, no field, odd rows", 1, ParametersType::All, false, NX - 1},
    {"volume-wise, all, with field, phase encoding along x", 0, ParametersType::All, true, NX - 1, 0},
    {"volume-wise, all, with field, phase encoding along z", 0, ParametersType::All, true, NX, 2},
    {"slice-to-volume order 1, movement, with field, phase encoding along x", 1, ParametersType::Movement, true, NX, 0},
  };
  for (const Case& c : cases) {
    const Vol pred = smooth_prediction(c.nx);
    const Vol sf = smooth_field(pred, 30.0f);
    ECScan s = make_scan(pred, ECModelType::Quadratic, c.order, c.pe, 0.0, 4);
    std::vector<double> p(s.NDerivs(ParametersType::All), 0.0);
    p[0] = 0.6; p[c.order + 1] = -0.4; p[3 * (c.order + 1)] = 0.01; p[5 * (c.order + 1)] = -0.02;
    if (c.order) p[1] = 0.3;
    p[6 * (c.order + 1)] = 0.05; p[6 * (c.order + 1) + 1] = 0.2; p[6 * (c.order + 1) + 3] = 1e-3;
    set_params(s, p);
    const Susc susc = c.susc ? std::make_shared<const Vol>(sf) : Susc();
    const Vol d = DravelUtils::get_partial_derivatives_in_scan_space(pred, s, susc, c.whichp);
    const Vol r = reference_derivatives(pred, s, susc, c.whichp);
    ASSERT_EQ(d.tsize(), static_cast<int64_t>(s.NDerivs(c.whichp))) << c.name;
    EXPECT_TRUE(same_bits(d, r)) << c.name;
    EXPECT_EQ(d.xdim(), s.GetIma().xdim());
    EXPECT_EQ(get_params(s), p) << c.name << ": the scan passed in is unchanged";
  }
}

TEST(ScanDerivatives, AgreeWithBruteForceWithoutFields)
{
  // Without fields a movement step moves only the sampling points, so the one-resampling
  // series must match the difference of two whole resamplings; EC steps also change
  // the Jacobian, which the series takes in only to first order.
  const Vol pred = wave_prediction();
  ECScan s = make_scan(pred, ECModelType::Linear);
  set_params(s, {0.4, -0.3, 0.2, 0.01, -0.008, 0.012, 0, 0, 0});
  const Vol d = DravelUtils::get_partial_derivatives_in_scan_space(pred, s, Susc(), ParametersType::All);
  const Vol b = DravelUtils::get_direct_partial_derivatives_in_scan_space(pred, s, Susc(), ParametersType::All);
  ASSERT_EQ(b.tsize(), 9);
  Vol mask = ones_like(pred), jac;
  DravelUtils::transform_model_to_scan_space(pred, s, Susc(), true, mask, &jac, nullptr);
  for (int64_t t = 0; t < 6; t++) EXPECT_LT(rel_l2(d, b, t, mask), 0.01) << "movement parameter " << t;
  for (int64_t t = 6; t < 9; t++) EXPECT_LT(rel_l2(d, b, t, mask), 0.05) << "EC parameter " << t - 6;
  const Vol bm = DravelUtils::get_direct_partial_derivatives_in_scan_space(pred, s, Susc(), ParametersType::Movement);
  ASSERT_EQ(bm.tsize(), 6);
  for (int64_t t = 0; t < 6; t++) EXPECT_EQ(rel_l2(bm, b, t, mask), 0.0);
}

TEST(ScanDerivatives, AgreeWithBruteForceWhereTheFieldsStretchTheScan)
{
  // A linear EC term along the phase-encode axis and a susceptibility bump make the
  // Jacobian differ from 1 (by up to about 25 %) and vary over the scan: the modulated
  // prediction P(q) J then changes by J times the shift along the gradient plus P times
  // the change of J, and a series that misses either factor is off by J - 1.
  const Vol pred = wave_prediction();
  const Susc susc = std::make_shared<const Vol>(smooth_field(pred, 30.0f));
  ECScan s = make_scan(pred, ECModelType::Linear);
  set_params(s, {0.4, -0.3, 0.2, 0.01, -0.008, 0.012, 0.1, 1.2, 0.05});
  Vol mask = ones_like(pred), jac;
  DravelUtils::transform_model_to_scan_space(pred, s, susc, true, mask, &jac, nullptr);
  mask.binarise(0.5f, 2.0f, PELVAR::inclusive, false);
  ASSERT_LT(jac.min(), 0.85f) << "the fixture must stretch the scan";
  ASSERT_GT(jac.max() - jac.min(), 0.1f) << "and by different amounts";
  const Vol d = DravelUtils::get_partial_derivatives_in_scan_space(pred, s, susc, ParametersType::All);
  const Vol b = DravelUtils::get_direct_partial_derivatives_in_scan_space(pred, s, susc, ParametersType::All);
  for (int64_t t = 0; t < 6; t++) EXPECT_LT(rel_l2(d, b, t, mask), 0.02) << "movement parameter " << t;
  for (int64_t t = 6; t < 9; t++) EXPECT_LT(rel_l2(d, b, t, mask), 0.02) << "EC parameter " << t - 6;
}

TEST(ScanDerivatives, SecondariesAreSliceWeightedPrimaries)
{
  const Vol pred = smooth_prediction();
  ECScan s = make_scan(pred, ECModelType::NoEC, 2, 1, 0.0, 2);
  const Vol d = DravelUtils::get_partial_derivatives_in_scan_space(pred, s, Susc(), ParametersType::All);
  ASSERT_EQ(d.tsize(), 18);
  for (unsigned int i = 0; i < 6; i++) {
    const DerivativeInstructions di = s.GetCompoundDerivInstructions(i, ParametersType::Movement);
    ASSERT_EQ(di.NSecondary(), 2u);
    const unsigned int k = di.GetPrimaryIndex();
    EXPECT_EQ(k, 3 * i);
    for (unsigned int j = 0; j < 2; j++) {
      const std::vector<float> w = di.GetSliceModulator(j).GetMod();
      const unsigned int sk = di.GetSecondaryIndex(j);
      EXPECT_EQ(sk, k + j + 1);
      bool nonzero = false;
      for (int64_t z = 0; z < NZ; z++)
        for (int64_t y = 0; y < NY; y++)
          for (int64_t x = 0; x < NX; x++) {
            ASSERT_EQ(d(x, y, z, sk), w[z] * d(x, y, z, k)) << i << " " << j << " " << x << "," << y << "," << z;
            nonzero = nonzero || d(x, y, z, sk) != 0.0f;
          }
      EXPECT_TRUE(nonzero);
    }
  }
}

TEST(ScanDerivatives, RefusesParameterKindsWithoutDerivatives)
{
  const Vol pred = smooth_prediction(8, 8, 4);
  const ECScan s = make_scan(pred, ECModelType::Linear);
  for (ParametersType pt : {ParametersType::ZeroOrderMovement, ParametersType::LongEC})
    EXPECT_EQ(scan_test_util::FirstLine([&] { DravelUtils::get_partial_derivatives_in_scan_space(pred, s, Susc(), pt); }),
              "DRAVEL::DravelUtils::get_partial_derivatives_in_scan_space: Derivatives only of Movement, EC or All parameters");
}

// ---- normal equations ----------------------------------------------------------------

namespace {

// One walk over the voxels per element: the plain form the one-pass product must equal.
NEWMAT::Matrix per_element_XtX(const Vol& vols, const Vol& mask)
{
  const int n = static_cast<int>(vols.tsize());
  NEWMAT::Matrix m(n, n);
  for (int r = 0; r < n; r++)
    for (int c = r; c < n; c++) {
      double s = 0.0;
      for (int64_t v = 0; v < mask.nvoxels(); v++)
        if (mask.fbegin()[v] != 0.0f) s += static_cast<double>(vols.fbegin(r)[v] * vols.fbegin(c)[v]);
      m(r + 1, c + 1) = s;
      m(c + 1, r + 1) = s;
    }
  return m;
}

} // namespace

TEST(NormalEquations, ProductsWithinMask)
{
  const Vol x = test_util::noise_volume<Vol>(7, 5, 3, 6, 11) * 1000.0f;
  const Vol y = test_util::noise_volume<Vol>(7, 5, 3, 1, 12) * 10.0f;
  Vol mask = test_util::noise_volume<Vol>(7, 5, 3, 1, 13);
  mask.binarise(0.0f, 1.0f);
  mask(1, 1, 1) = std::numeric_limits<float>::quiet_NaN();  // counts as inside
  mask(2, 1, 1) = 0.0f;
  mask(3, 1, 1) = -2.0f;  // any value but 0 counts
  const NEWMAT::Matrix XtX = DravelUtils::make_XtX(x, mask);
  const NEWMAT::Matrix ref = per_element_XtX(x, mask);
  ASSERT_EQ(XtX.Nrows(), 6);
  for (int r = 1; r <= 6; r++)
    for (int c = 1; c <= 6; c++) {
      EXPECT_EQ(XtX(r, c), ref(r, c)) << r << "," << c;  // bit for bit
      EXPECT_EQ(XtX(r, c), XtX(c, r));
    }
  // The voxels are summed in blocks, the columns four at a time: counts of columns
  // around a multiple of four and several blocks of masked voxels.
  for (int nc : {1, 4, 5, 9}) {
    const Vol xl = test_util::noise_volume<Vol>(23, 17, 3, nc, 20 + nc) * 1000.0f;
    Vol ml = test_util::noise_volume<Vol>(23, 17, 3, 1, 30 + nc);
    ml.binarise(0.2f, 1.0f);
    const NEWMAT::Matrix got = DravelUtils::make_XtX(xl, ml), want = per_element_XtX(xl, ml);
    for (int r = 1; r <= nc; r++)
      for (int c = 1; c <= nc; c++) EXPECT_EQ(got(r, c), want(r, c)) << nc << " columns, " << r << "," << c;
  }
  const NEWMAT::ColumnVector Xty = DravelUtils::make_Xty(x, y, mask);
  ASSERT_EQ(Xty.Nrows(), 6);
  for (int r = 0; r < 6; r++) {
    double s = 0.0;
    for (int64_t v = 0; v < mask.nvoxels(); v++)
      if (mask.fbegin()[v] != 0.0f) s += static_cast<double>(x.fbegin(r)[v] * y.fbegin()[v]);
    EXPECT_EQ(Xty(r + 1), s);
  }
  // Voxel (1,1,1) took part: dropping it changes the products.
  Vol m2 = mask;
  m2(1, 1, 1) = 0.0f;
  EXPECT_NE(DravelUtils::make_XtX(x, m2)(1, 1), XtX(1, 1));
  EXPECT_NE(DravelUtils::make_Xty(x, y, m2)(1), Xty(1));
  // An empty mask gives zero products.
  Vol empty = mask;
  empty = 0.0f;
  EXPECT_EQ(DravelUtils::make_XtX(x, empty).SumAbsoluteValue(), 0.0);
  EXPECT_EQ(DravelUtils::make_Xty(x, y, empty).SumAbsoluteValue(), 0.0);
}

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

} // namespace

TEST(NormalEquations, OneWalkEqualsTheSeparateProductsBitForBit)
{
  // Column counts around the lanes of eight (y rides as one more column), masks leaving
  // several blocks of voxels with a partial last one, or none; awkward values in the
  // images: NaN, infinities, -0, products that overflow, subnormals.
  struct Case { int nc; float keep_above; bool awkward; };
  const Case cases[] = {{1, 0.2f, false}, {6, 0.2f, true}, {7, 0.5f, true}, {8, 0.2f, false},
                        {15, 0.2f, true}, {16, 0.9f, true}, {17, -2.0f, true}, {5, 2.0f, false}};
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case& c : cases) {
    Vol x = test_util::noise_volume<Vol>(23, 17, 3, c.nc, 40 + c.nc) * 1000.0f;
    Vol y = test_util::noise_volume<Vol>(23, 17, 3, 1, 60 + c.nc) * 10.0f;
    Vol mask = test_util::noise_volume<Vol>(23, 17, 3, 1, 80 + c.nc);
    mask.binarise(c.keep_above, 1.0f);
    if (c.awkward) {
      const int last = c.nc - 1, mid = c.nc / 2;
      x(0, 1, 1, 0) = nan;
      x(1, 1, 1, last) = inf;
      y(2, 1, 1) = -inf;
      x(3, 1, 1, mid) = -0.0f;
      y(3, 1, 1) = -0.0f;
      x(4, 1, 1, mid) = std::numeric_limits<float>::max();
      y(4, 1, 1) = -std::numeric_limits<float>::max();
      x(5, 1, 1, 0) = 1e-40f;
      y(5, 1, 1) = 1e-3f;
      for (int i = 0; i < 6; i++) mask(i, 1, 1) = 1.0f;
      mask(6, 1, 1) = nan;  // inside
    }
    NEWMAT::Matrix XtX;
    NEWMAT::ColumnVector Xty;
    DravelUtils::make_XtX_and_Xty(x, y, mask, XtX, Xty);
    const NEWMAT::Matrix wantXtX = DravelUtils::make_XtX(x, mask);
    const NEWMAT::ColumnVector wantXty = DravelUtils::make_Xty(x, y, mask);
    ASSERT_EQ(XtX.Nrows(), c.nc);
    ASSERT_EQ(XtX.Ncols(), c.nc);
    ASSERT_EQ(Xty.Nrows(), c.nc);
    for (int r = 1; r <= c.nc; r++) {
      EXPECT_TRUE(same_bits(Xty(r), wantXty(r))) << c.nc << " columns, row " << r << ": " << Xty(r) << " vs " << wantXty(r);
      for (int k = 1; k <= c.nc; k++)
        EXPECT_TRUE(same_bits(XtX(r, k), wantXtX(r, k)))
          << c.nc << " columns, " << r << "," << k << ": " << XtX(r, k) << " vs " << wantXtX(r, k);
    }
  }
}

TEST(NormalEquations, RefuseImagesOfAnotherGrid)
{
  const Vol x = test_util::noise_volume<Vol>(4, 4, 3, 2, 1);
  const Vol small = test_util::noise_volume<Vol>(4, 4, 2, 1, 2);
  const Vol y = test_util::noise_volume<Vol>(4, 4, 3, 1, 3);
  EXPECT_EQ(scan_test_util::FirstLine([&] { DravelUtils::make_XtX(x, small); }),
            "DRAVEL::DravelUtils::make_XtX: vols and mask must have the same size");
  EXPECT_EQ(scan_test_util::FirstLine([&] { DravelUtils::make_Xty(x, small, y); }),
            "DRAVEL::DravelUtils::make_Xty: Xvols, Yvol and mask must have the same size");
  EXPECT_EQ(scan_test_util::FirstLine([&] { DravelUtils::make_Xty(x, y, small); }),
            "DRAVEL::DravelUtils::make_Xty: Xvols, Yvol and mask must have the same size");
  NEWMAT::Matrix XtX;
  NEWMAT::ColumnVector Xty;
  for (int bad = 0; bad < 2; bad++)
    EXPECT_EQ(scan_test_util::FirstLine([&] {
                DravelUtils::make_XtX_and_Xty(x, bad ? small : y, bad ? y : small, XtX, Xty);
              }),
              "DRAVEL::DravelUtils::make_XtX_and_Xty: Xvols, Yvol and mask must have the same size");
}
