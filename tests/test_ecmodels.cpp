/*
 * These tests pin down how derivative recipes, a movement model built on a cosine basis, and
 * polynomial EC models of degree one to three behave, including the exact error texts. A recipe
 * names one primary parameter, its finite-difference step and a set of secondary parameters with
 * modulators, and both kinds of model hand out such recipes through GetCompoundDerivInstructions.
 * The movement tests go from coefficients to group values to matrices, while the EC tests go from
 * a parameter vector to a field in millimetre coordinates centred on the grid. Expected values are
 * computed by hand or by a plain formula inside the test, often compared without tolerance, so the
 * order of summing and rounding is part of what is checked. Parameter indices count from zero, but
 * elements of NEWMAT vectors and matrices count from one, which is why many lines add one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ECModels.h"
#include "sarnet/movpar.h"
#include "scan_test_util.h"

using namespace DRAVEL;

namespace {

const double kPi = 3.141592653589793;

using scan_test_util::FirstLine;
using scan_test_util::Vec;

// Voxel counts come first and voxel sizes in mm second. The sizes matter as much as the counts,
// since the EC fields are polynomials in mm positions.
PELVAR::volume<float> Grid(int64_t xs, int64_t ys, int64_t zs, float xd, float yd, float zd)
{
  PELVAR::volume<float> v(xs, ys, zs);
  v.setdims(xd, yd, zd);
  v = 7.0f;  // the field must not depend on the voxel values
  return v;
}

// A tolerance of 0.0 demands equal elements. The ASSERT lines stop only this helper when the
// shapes differ, which prevents reads past the smaller matrix but lets the calling test carry on.
void ExpectMatrixNear(const NEWMAT::Matrix& a, const NEWMAT::Matrix& b, double tol)
{
  ASSERT_EQ(a.Nrows(), b.Nrows());
  ASSERT_EQ(a.Ncols(), b.Ncols());
  for (int r = 1; r <= a.Nrows(); r++)
    for (int c = 1; c <= a.Ncols(); c++) EXPECT_NEAR(a(r, c), b(r, c), tol) << "element " << r << "," << c;
}

} // namespace

// ---- derivative recipes ---------------------------------------------------------------

TEST(DerivativeInstructions, EmptyRecipeIsCompleteAndRefusesEverySlot)
{
  // The last argument is the number of secondary slots. With none to fill, the recipe counts as
  // complete from the start and even slot 0 is out of range.
  DerivativeInstructions di(3, 0.5f, ModulationType::SliceWise, 0);
  EXPECT_TRUE(di.AllSet());
  EXPECT_EQ(FirstLine([&] { di.SetSecondary(0, 1, SliceDerivModulator()); }),
            "DRAVEL::DerivativeInstructions::SetSecondary: Index out of range");
  // The offset shifts the primary index from 3 to 15 and must leave the step alone.
  di.AddIndexOffset(12);
  EXPECT_EQ(di.GetPrimaryIndex(), 15u);
  EXPECT_FLOAT_EQ(di.GetPrimaryScale(), 0.5f);
}

TEST(DerivativeInstructions, CompletenessAndRefill)
{
  DerivativeInstructions di(3, 1.0f, ModulationType::SliceWise, 2);
  // Slot 1 is filled first and slot 0 left open, so completeness has to be tracked for each slot
  // and cannot be judged from the last one written.
  di.SetSecondary(1, 1, SliceDerivModulator(std::vector<float>{1.0f, 2.0f}));
  EXPECT_FALSE(di.AllSet());
  EXPECT_EQ(FirstLine([&] { di.GetSecondaryIndex(0); }),
            "DRAVEL::DerivativeInstructions::GetSecondaryIndex: Invalid object");
  EXPECT_EQ(FirstLine([&] { di.GetSliceModulator(0); }),
            "DRAVEL::DerivativeInstructions::GetSliceModulator: Invalid object");
  // The slot test comes before the completeness test.
  EXPECT_EQ(FirstLine([&] { di.GetSecondaryIndex(2); }),
            "DRAVEL::DerivativeInstructions::GetSecondaryIndex: Index out of range");
  // The refusal has to come before any index is changed: the primary is still 3 afterwards, so a
  // caller can fill the missing slot and apply the offset once.
  EXPECT_EQ(FirstLine([&] { di.AddIndexOffset(1); }), "DRAVEL::DerivativeInstructions::AddIndexOffset: Invalid object");
  EXPECT_EQ(di.GetPrimaryIndex(), 3u);
  di.SetSecondary(0, 2, SliceDerivModulator(std::vector<float>{3.0f}));
  EXPECT_TRUE(di.AllSet());
  // Writing to a filled slot replaces both the index and the weights, and the new weight vector
  // may have another length, here three values in place of two.
  di.SetSecondary(1, 5, SliceDerivModulator(std::vector<float>{4.0f, 5.0f, 6.0f}));
  EXPECT_TRUE(di.AllSet());
  EXPECT_EQ(di.GetSecondaryIndex(1), 5u);
  EXPECT_EQ(di.GetSliceModulator(1).GetMod(), (std::vector<float>{4.0f, 5.0f, 6.0f}));
  // One offset moves the primary and the secondaries together: 3 to 9, 2 to 8 and 5 to 11. This
  // lets a recipe written for one model's own numbering be shifted as a whole.
  di.AddIndexOffset(6);
  EXPECT_EQ(di.GetPrimaryIndex(), 9u);
  EXPECT_EQ(di.GetSecondaryIndex(0), 8u);
  EXPECT_EQ(di.GetSecondaryIndex(1), 11u);
}

TEST(DerivativeInstructions, ModulatorKindMustMatchAndSlotMessageWins)
{
  DerivativeInstructions sl(0, 1.0f, ModulationType::SliceWise, 1);
  DerivativeInstructions sp(0, 1.0f, ModulationType::Spatial, 1);
  EXPECT_TRUE(sl.IsSliceMod());
  EXPECT_TRUE(sp.IsSpatiallyMod());
  // The message names the kind of modulator that was passed in, not the kind the recipe holds, so
  // a slice recipe given a spatial modulator reports a spatial object.
  EXPECT_EQ(FirstLine([&] { sl.SetSecondary(0, 1, SpatialDerivModulator()); }),
            "DRAVEL::DerivativeInstructions::SetSecondary: Wrong modulator for spatial object");
  EXPECT_EQ(FirstLine([&] { sp.SetSecondary(0, 1, SliceDerivModulator()); }),
            "DRAVEL::DerivativeInstructions::SetSecondary: Wrong modulator for slice object");
  // Slot and kind are both wrong here, and the slot is the one reported.
  EXPECT_EQ(FirstLine([&] { sp.SetSecondary(1, 1, SliceDerivModulator()); }),
            "DRAVEL::DerivativeInstructions::SetSecondary: Index out of range");
  // A refused call must not mark the slot as filled.
  EXPECT_FALSE(sl.AllSet());
  EXPECT_FALSE(sp.AllSet());
}

TEST(SliceDerivModulator, WeightsAndCopies)
{
  std::vector<float> w(40);
  for (size_t i = 0; i < w.size(); i++) w[i] = 0.25f * static_cast<float>(i);
  SliceDerivModulator m(w);
  EXPECT_TRUE(m.AllSet());
  EXPECT_EQ(m.GetMod(), w);
  SliceDerivModulator c(m);
  // Overwriting the copy must leave the source's 40 weights as they were, so the two may not share
  // storage.
  c = SliceDerivModulator(std::vector<float>{1.0f});
  EXPECT_EQ(m.GetMod(), w);
  // A slice modulator without weights still counts as set, so completeness says nothing about how
  // many slices are covered.
  EXPECT_TRUE(SliceDerivModulator().AllSet());
  EXPECT_TRUE(SliceDerivModulator().GetMod().empty());
  EXPECT_EQ(SpatialDerivModulator().GetMod(), (std::vector<unsigned int>{1, 1, 1}));
}

// ---- movement model -------------------------------------------------------------------


class MovementOrder : public ::testing::TestWithParam<unsigned int> {};

TEST_P(MovementOrder, CountsScalesAndIndexLimits)
{
  const unsigned int N = GetParam();
  ScanMovementModel m(N);
  // Each of the six movement parameters has one constant and N higher coefficients, stored side by
  // side. Order 2 thus gives 18 values, with parameter p starting at index 3p.
  const unsigned int n = 6 * (N + 1);
  EXPECT_EQ(m.Order(), N);
  EXPECT_EQ(m.NParam(), n);
  EXPECT_EQ(m.NDerivs(), n);
  EXPECT_EQ(m.NCompoundDerivs(), 6u);
  for (unsigned int i = 0; i < n; i++) {
    EXPECT_EQ(m.GetParam(i), 0.0);
    // The step depends on the movement parameter and not on the coefficient's order: the first
    // three parameters use 0.01, the last three 1e-5.
    EXPECT_EQ(m.GetDerivScale(i), i < 3 * (N + 1) ? 0.01 : 1e-5) << i;
  }
  EXPECT_EQ(FirstLine([&] { m.GetDerivScale(n); }), "DRAVEL::ScanMovementModel::GetDerivScale: dindx out of range");
  EXPECT_EQ(FirstLine([&] { m.GetParam(n); }), "DRAVEL::ScanMovementModel::GetParam: indx out of range");
  EXPECT_EQ(FirstLine([&] { m.SetParam(n, 1.0); }), "DRAVEL::ScanMovementModel::SetParam: indx out of range");
  m.SetParam(n - 1, 2.5);
  EXPECT_EQ(m.GetParam(n - 1), 2.5);

  // Six values write the zero-order coefficients only.
  NEWMAT::ColumnVector all(static_cast<int>(n));
  // Every coefficient gets its own value, equal to 100 plus its index, so one written to the wrong
  // place shows up.
  for (unsigned int i = 0; i < n; i++) all(static_cast<int>(i) + 1) = 100.0 + i;
  m.SetParams(all);
  m.SetParams(Vec({1, 2, 3, 4, 5, 6}));
  for (unsigned int p = 0; p < 6; p++) {
    for (unsigned int j = 0; j <= N; j++) {
      // For order 2 and p = 1 the coefficients sit at indices 3, 4 and 5. The short vector turns
      // index 3 into 2, while 4 and 5 keep 104 and 105.
      const double expect = (j == 0) ? 1.0 + p : 100.0 + p * (N + 1) + j;
      EXPECT_EQ(m.GetParam(p * (N + 1) + j), expect);
    }
    EXPECT_EQ(m.GetZeroOrderParams()(static_cast<int>(p) + 1), 1.0 + p);
  }
  // Seven is neither 6 nor the full count for an order tested here (6, 12, 18 or 24), so it fits
  // no accepted length.
  EXPECT_EQ(FirstLine([&] { m.SetParams(NEWMAT::ColumnVector(7)); }), "DRAVEL::ScanMovementModel::SetParams: mismatched p");

  // Recipe 5 is the last of the six. Its primary is the constant coefficient of parameter 5 and
  // its secondaries are that parameter's N higher terms, so order 0 has no secondaries.
  DerivativeInstructions di = m.GetCompoundDerivInstructions(5, MultiBandGroups(4, 1, 0));
  EXPECT_EQ(di.NSecondary(), N);
  EXPECT_EQ(di.GetPrimaryIndex(), 5 * (N + 1));
  EXPECT_EQ(FirstLine([&] { m.GetCompoundDerivInstructions(6, MultiBandGroups(4, 1, 0)); }),
            "DRAVEL::ScanMovementModel::GetCompoundDerivInstructions: indx out of range");
}

INSTANTIATE_TEST_SUITE_P(Orders, MovementOrder, ::testing::Values(0u, 1u, 2u, 3u));

TEST(ScanMovementModel, SetOrderKeepsLowCoefficients)
{
  ScanMovementModel m(1);
  NEWMAT::ColumnVector p(12);
  // With two coefficients per parameter, parameter q holds 2q+1 and 2q+2. The checks below use
  // these values to recognise coefficients after they move.
  for (int i = 1; i <= 12; i++) p(i) = i;
  m.SetParams(p);
  // Setting the order the model already has must change nothing.
  m.SetOrder(1);
  for (unsigned int i = 0; i < 12; i++) EXPECT_EQ(m.GetParam(i), i + 1.0);
  // Raising the order widens the spacing from two to four, so coefficients have to be moved and
  // not just appended to. For q = 1 the values 3 and 4 go from indices 2 and 3 to 4 and 5, and the
  // new orders start at zero.
  m.SetOrder(3);
  ASSERT_EQ(m.NParam(), 24u);
  for (unsigned int q = 0; q < 6; q++) {
    EXPECT_EQ(m.GetParam(4 * q), 2.0 * q + 1);
    EXPECT_EQ(m.GetParam(4 * q + 1), 2.0 * q + 2);
    EXPECT_EQ(m.GetParam(4 * q + 2), 0.0);
    EXPECT_EQ(m.GetParam(4 * q + 3), 0.0);
  }
  // Lowering the order drops the higher terms for good and closes the gaps, leaving the six
  // constants 1, 3, 5, 7, 9 and 11.
  m.SetOrder(0);
  ASSERT_EQ(m.NParam(), 6u);
  for (unsigned int q = 0; q < 6; q++) EXPECT_EQ(m.GetParam(q), 2.0 * q + 1);
}

TEST(ScanMovementModel, GroupValuesUseTheDctBasis)
{
  ScanMovementModel m(2);
  NEWMAT::ColumnVector p(18);
  // Parameter 0: orders 1 and 2 only; parameter 4: (0.5, 1, 0).
  p(2) = 1.0; p(3) = 1.0;
  // There are three coefficients per parameter, so element 13 is the constant of parameter 4 and
  // element 14 its first-order term. Elements left unset are taken to be zero.
  p(13) = 0.5; p(14) = 1.0;
  m.SetParams(p);
  const NEWMAT::ColumnVector g0 = m.GetGroupWiseParams(0, 4);
  const NEWMAT::ColumnVector g3 = m.GetGroupWiseParams(3, 4);
  // The basis of order s at group g of n is cos(pi s (2g+1) / (2n)). Group 0 of 4 gives angles
  // pi/8 and pi/4 for orders 1 and 2, and group 3 gives seven times those. The constant term has
  // basis value 1, which is why 0.5 enters unscaled below.
  EXPECT_NEAR(g0(1), std::cos(kPi / 8) + std::cos(kPi / 4), 1e-15);
  EXPECT_NEAR(g3(1), std::cos(7 * kPi / 8) + std::cos(7 * kPi / 4), 1e-15);
  EXPECT_NEAR(g0(5), 0.5 + std::cos(kPi / 8), 1e-15);
  EXPECT_EQ(g0(2), 0.0);
}

TEST(ScanMovementModel, GroupWiseFitRoundTrip)
{
  const unsigned int ngrp = 5;
  ScanMovementModel src(2);
  NEWMAT::ColumnVector p(18);
  // Alternating signs and growing sizes (0.1, -0.2, 0.3 and so on) keep the coefficients distinct,
  // so swapped orders or parameters cannot cancel out.
  for (int i = 1; i <= 18; i++) p(i) = 0.1 * i * ((i % 2) ? 1 : -1);
  src.SetParams(p);
  NEWMAT::Matrix trace(6, ngrp);
  for (unsigned int g = 0; g < ngrp; g++) {
    const NEWMAT::ColumnVector v = src.GetGroupWiseParams(g, ngrp);
    for (int q = 1; q <= 6; q++) trace(q, static_cast<int>(g) + 1) = v(q);
  }
  ScanMovementModel fit(2);
  // Each row of five group values determines three coefficients. As the trace was produced by a
  // model of the same order, the fit should give back the source coefficients up to rounding.
  fit.SetGroupWiseParameters(trace);
  for (unsigned int i = 0; i < 18; i++) EXPECT_NEAR(fit.GetParam(i), p(static_cast<int>(i) + 1), 1e-12) << i;
  for (unsigned int g = 0; g < ngrp; g++) {
    const NEWMAT::ColumnVector v = fit.GetGroupWiseParams(g, ngrp);
    for (int q = 1; q <= 6; q++) EXPECT_NEAR(v(q), trace(q, static_cast<int>(g) + 1), 1e-12);
  }

  // Constant rows give constant zero-order terms and no higher terms.
  NEWMAT::Matrix flat(6, ngrp);
  // Row q holds q times 1.5 in each group, so a value landing in the wrong parameter would be
  // visible.
  for (int q = 1; q <= 6; q++)
    for (int g = 1; g <= static_cast<int>(ngrp); g++) flat(q, g) = q * 1.5;
  ScanMovementModel c(1);
  c.SetGroupWiseParameters(flat);
  for (unsigned int q = 0; q < 6; q++) {
    EXPECT_NEAR(c.GetParam(2 * q), (q + 1) * 1.5, 1e-12);
    EXPECT_NEAR(c.GetParam(2 * q + 1), 0.0, 1e-12);
  }
  EXPECT_EQ(FirstLine([&] { c.SetGroupWiseParameters(NEWMAT::Matrix(5, ngrp)); }),
            "DRAVEL::ScanMovementModel::SetGroupWiseParameters: gwmp must have 6 rows");
  // Fewer groups than coefficients per parameter: refused, coefficients unchanged.
  ScanMovementModel s(3);
  // The marker shows whether a refused fit has touched the coefficients. Order 3 needs four values
  // per parameter, and two groups cannot determine them.
  s.SetParam(0, 4.0);
  EXPECT_EQ(FirstLine([&] { s.SetGroupWiseParameters(NEWMAT::Matrix(6, 2)); }),
            "DRAVEL::ScanMovementModel::SetGroupWiseParameters: Fewer groups than DCT terms");
  EXPECT_EQ(s.GetParam(0), 4.0);
}

TEST(ScanMovementModel, HessianOfTheSmoothnessPenalty)
{
  ScanMovementModel m0(0);
  // At order 0 a parameter is constant over the groups, so its second derivative and with it the
  // whole penalty vanish. The matrix must still come back at full size, not empty.
  const NEWMAT::Matrix H0 = m0.GetHessian(7);
  ASSERT_EQ(H0.Nrows(), 6);
  for (int r = 1; r <= 6; r++)
    for (int c = 1; c <= 6; c++) EXPECT_EQ(H0(r, c), 0.0);

  // Order 1 over 4 groups: the second derivative of cos(pi (2g+1)/8) is
  // -(pi/4)^2 cos(...), so the block element is (pi/4)^4 * sum cos^2 = 2 (pi/4)^4.
  ScanMovementModel m1(1);
  const NEWMAT::Matrix H = m1.GetHessian(4);
  ASSERT_EQ(H.Nrows(), 12);
  ASSERT_EQ(H.Ncols(), 12);
  // The four angles are pi/8, 3pi/8, 5pi/8 and 7pi/8, whose squared cosines add up to 2. This
  // makes b about 0.761.
  const double b = 2.0 * std::pow(kPi / 4, 4);
  for (int q = 0; q < 6; q++) {
    // The last three movement parameters are penalised 100 times as strongly as the first three.
    // The tolerance below grows with the same weight to stay relative.
    const double w = q < 3 ? 1.0 : 100.0;
    EXPECT_EQ(H(2 * q + 1, 2 * q + 1), 0.0);
    EXPECT_EQ(H(2 * q + 1, 2 * q + 2), 0.0);
    EXPECT_NEAR(H(2 * q + 2, 2 * q + 2), w * b, 1e-12 * w);
  }
  for (int r = 1; r <= 12; r++)
    for (int c = 1; c <= 12; c++) {
      EXPECT_EQ(H(r, c), H(c, r));
      // Integer division turns a row or column into its movement parameter number, so this asks
      // for zeros wherever two different parameters meet.
      if ((r - 1) / 2 != (c - 1) / 2) { EXPECT_EQ(H(r, c), 0.0); }
    }
  // Rows 1 to 6 hold the first three parameters and rows 7 to 12 the last three, so the lower
  // right quarter has to be 100 times the upper left one.
  for (int r = 1; r <= 6; r++)
    for (int c = 1; c <= 6; c++) EXPECT_NEAR(H(r + 6, c + 6), 100.0 * H(r, c), 1e-12);
}

TEST(ScanMovementModel, SliceModulatedRecipe)
{
  ScanMovementModel m(2);
  // Six slices in three groups, acquired in the order 2, 0, 1.
  NEWMAT::Matrix groups(3, 2);
  // Each row lists the slices acquired together, counted from zero, and the rows are in order of
  // acquisition. Slices 4 and 5 come first on purpose, so that weights stored by time instead of
  // by slice would fail.
  groups(1, 1) = 4; groups(1, 2) = 5;
  groups(2, 1) = 0; groups(2, 2) = 1;
  groups(3, 1) = 2; groups(3, 2) = 3;
  const MultiBandGroups mbg(groups);
  // Parameter 2 at order 2 starts at index 6, which becomes the primary, and indices 7 and 8 are
  // its first and second order terms.
  const DerivativeInstructions z = m.GetCompoundDerivInstructions(2, mbg);
  EXPECT_EQ(z.GetPrimaryIndex(), 6u);
  EXPECT_FLOAT_EQ(z.GetPrimaryScale(), 0.01f);
  EXPECT_TRUE(z.IsSliceMod());
  ASSERT_EQ(z.NSecondary(), 2u);
  EXPECT_EQ(z.GetSecondaryIndex(0), 7u);
  EXPECT_EQ(z.GetSecondaryIndex(1), 8u);
  for (unsigned int s = 0; s < 2; s++) {
    const std::vector<float> w = z.GetSliceModulator(s).GetMod();
    ASSERT_EQ(w.size(), 6u);
    for (unsigned int t = 0; t < 3; t++) {
      // The weight is the cosine basis of order s+1 at time point t of three. For s = 0 and t = 0
      // it is cos(pi/6), about 0.866, and for s = 1 and t = 1 it is cos(pi), or -1. It is looked
      // up by slice number.
      const float expect = static_cast<float>(std::cos(kPi * (s + 1) * (2 * t + 1) / 6.0));
      for (unsigned int sl : mbg.SlicesAtTimePoint(t)) EXPECT_NEAR(w[sl], expect, 1e-7) << "slice " << sl;
    }
  }
  // Parameter 3 is the first one with the small step, so the step changes between recipes 2 and 3.
  const DerivativeInstructions r = m.GetCompoundDerivInstructions(3, mbg);
  EXPECT_EQ(r.GetPrimaryIndex(), 9u);
  EXPECT_FLOAT_EQ(r.GetPrimaryScale(), 1e-5f);
}

TEST(ScanMovementModel, MovementMatrices)
{
  PELVAR::volume<float> scan = Grid(8, 10, 6, 2.0f, 2.0f, 3.0f);
  ScanMovementModel m0(0);
  const NEWMAT::ColumnVector p = Vec({1.0, -2.0, 0.5, 0.02, -0.03, 0.04});
  m0.SetParams(p);
  const NEWMAT::Matrix F = m0.ForwardMovementMatrix(scan);
  ExpectMatrixNear(F, SARNET::MovePar2Matrix(p, scan), 0.0);
  // Order 0 has no variation between groups, so each group's matrix has to match the volume's.
  for (unsigned int g = 0; g < 3; g++) ExpectMatrixNear(m0.ForwardMovementMatrix(scan, g, 3), F, 1e-15);
  NEWMAT::Matrix I(4, 4);
  for (int i = 1; i <= 4; i++) I(i, i) = 1.0;
  ExpectMatrixNear(m0.InverseMovementMatrix(scan) * F, I, 1e-12);

  ExpectMatrixNear(m0.RestrictedForwardMovementMatrix(scan, {}), F, 0.0);
  // These are the parameters with zero-based entries 1 and 5 set to zero. The list {5, 1, 5} below
  // shows that neither order nor repetition matters.
  const NEWMAT::ColumnVector q = Vec({1.0, 0.0, 0.5, 0.02, -0.03, 0.0});
  ExpectMatrixNear(m0.RestrictedForwardMovementMatrix(scan, {5, 1, 5}), SARNET::MovePar2Matrix(q, scan), 0.0);
  ExpectMatrixNear(m0.RestrictedInverseMovementMatrix(scan, {}), m0.InverseMovementMatrix(scan), 0.0);
  // The inverse call reports a bad index under the forward function's name, so the text here must
  // follow that function.
  EXPECT_EQ(FirstLine([&] { m0.RestrictedInverseMovementMatrix(scan, {3, 6}); }),
            "DRAVEL::ScanMovementModel::RestrictedForwardMovementMatrix: rindx has to be less than 6");
  EXPECT_EQ(FirstLine([&] { m0.ForwardMovementMatrix(scan, 3, 3); }),
            "DRAVEL::ScanMovementModel::ForwardMovementMatrix: grp has to be smaller than ngrp");
  EXPECT_EQ(FirstLine([&] { m0.InverseMovementMatrix(scan, 3, 3); }),
            "DRAVEL::ScanMovementModel::InverseMovementMatrix: grp has to be smaller than ngrp");
  // Both the group and the index 7 are out of range, and the group is reported first.
  EXPECT_EQ(FirstLine([&] { m0.RestrictedForwardMovementMatrix(scan, 3, 3, {7}); }),
            "DRAVEL::ScanMovementModel::RestrictedForwardMovementMatrix: grp has to be smaller than ngrp");

  // Higher orders: the volume matrix uses the zero-order terms, the group matrix
  // the group's values.
  ScanMovementModel m1(1);
  NEWMAT::ColumnVector c(12);
  // With two coefficients per parameter, elements 1 and 2 belong to parameter 0 and elements 11
  // and 12 to parameter 5. Both get a first-order part, so the group matrices differ from the
  // volume matrix.
  c(1) = 1.0; c(2) = 0.4; c(11) = 0.01; c(12) = 0.02;
  m1.SetParams(c);
  ExpectMatrixNear(m1.ForwardMovementMatrix(scan), SARNET::MovePar2Matrix(m1.GetZeroOrderParams(), scan), 0.0);
  ExpectMatrixNear(m1.ForwardMovementMatrix(scan, 1, 4), SARNET::MovePar2Matrix(m1.GetGroupWiseParams(1, 4), scan), 0.0);
  NEWMAT::ColumnVector g1 = m1.GetGroupWiseParams(1, 4);
  // Restricting a parameter removes its whole value for the group, not just the constant term. For
  // group 1 of 4 that value is 1 + 0.4 cos(3pi/8), about 1.153.
  g1(1) = 0.0;
  ExpectMatrixNear(m1.RestrictedForwardMovementMatrix(scan, 1, 4, {0}), SARNET::MovePar2Matrix(g1, scan), 0.0);
}

// ---- EC models --------------------------------------------------------------------------

namespace {

// Types other than the three polynomial ones give the model without parameters, and the offset
// flag then has no effect.
std::shared_ptr<ScanECModel> MakeModel(ECModelType t, bool field)
{
  switch (t) {
    case ECModelType::Linear: return std::make_shared<LinearScanECModel>(field);
    case ECModelType::Quadratic: return std::make_shared<QuadraticScanECModel>(field);
    case ECModelType::Cubic: return std::make_shared<CubicScanECModel>(field);
    default: return std::make_shared<NoECScanECModel>();
  }
}

// Supplies the class name that appears in expected error messages. Types other than linear and
// quadratic get the cubic name, so it is meant for the polynomial models only.
const char* ModelName(ECModelType t)
{
  switch (t) {
    case ECModelType::Linear: return "LinearScanECModel";
    case ECModelType::Quadratic: return "QuadraticScanECModel";
    default: return "CubicScanECModel";
  }
}

struct ECCountCase
{
  ECModelType type;
  bool field;
  // nparam includes the offset in every case, while nderivs includes it only if the model was
  // built with one. A linear model therefore has 4 parameters but 3 or 4 derivatives.
  unsigned int nparam, nderivs, ncompound;
  std::vector<double> steps;  // finite-difference step of each parameter, offset last
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the same namespace as ECCountCase.
void PrintTo(const ECCountCase& c, std::ostream* os) { *os << ModelName(c.type) << (c.field ? " with offset" : ""); }

const std::vector<double> kLinearSteps = {1e-3, 1e-3, 1e-3, 1e-2};
// Steps shrink with the degree of the term, 1e-3, 1e-5 and then 1e-7, because higher powers of a
// position in mm are larger. The offset comes last with 1e-2.
const std::vector<double> kQuadraticSteps = {1e-3, 1e-3, 1e-3, 1e-5, 1e-5, 1e-5, 1e-5, 1e-5, 1e-5, 1e-2};
const std::vector<double> kCubicSteps = {1e-3, 1e-3, 1e-3, 1e-5, 1e-5, 1e-5, 1e-5, 1e-5, 1e-5, 1e-7,
                                         1e-7, 1e-7, 1e-7, 1e-7, 1e-7, 1e-7, 1e-7, 1e-7, 1e-7, 1e-2};

} // namespace

class ECCounts : public ::testing::TestWithParam<ECCountCase> {};

TEST_P(ECCounts, ParametersDerivativesAndCompounds)
{
  const ECCountCase c = GetParam();
  std::shared_ptr<ScanECModel> m = MakeModel(c.type, c.field);
  EXPECT_EQ(m->WhichModel(), c.type);
  EXPECT_EQ(m->NParam(), c.nparam);
  EXPECT_EQ(m->NDerivs(), c.nderivs);
  EXPECT_EQ(m->NCompoundDerivs(), c.ncompound);
  EXPECT_EQ(m->HasFieldOffset(), c.field);
}

TEST_P(ECCounts, DerivativeStepOfEveryParameter)
{
  const ECCountCase c = GetParam();
  std::shared_ptr<ScanECModel> m = MakeModel(c.type, c.field);
  // The loop below indexes steps by parameter, so a table of the wrong length has to end the test
  // here.
  ASSERT_EQ(c.steps.size(), c.nparam);
  for (unsigned int i = 0; i < c.nparam; i++) {
    EXPECT_EQ(m->GetDerivScale(i, true), c.steps[i]) << i;
    // Within the first nderivs parameters the flag must make no difference to the step.
    if (i < c.nderivs) { EXPECT_EQ(m->GetDerivScale(i, false), c.steps[i]) << i; }
  }
}

TEST_P(ECCounts, IndicesPastTheEndAreErrors)
{
  const ECCountCase c = GetParam();
  std::shared_ptr<ScanECModel> m = MakeModel(c.type, c.field);
  const std::string name = ModelName(c.type);
  // The upper limit depends on the flag: nderivs without it and nparam with it. For a linear model
  // without offset, index 3 is an error here but valid when the flag is true.
  EXPECT_EQ(FirstLine([&] { m->GetDerivScale(c.nderivs, false); }),
            "DRAVEL::" + name + "::GetDerivScale(allow_field_offset=false): dindx out of range");
  EXPECT_EQ(FirstLine([&] { m->GetDerivScale(c.nparam, true); }),
            "DRAVEL::" + name + "::GetDerivScale(allow_field_offset=true): dindx out of range");
  EXPECT_EQ(FirstLine([&] { m->GetDerivScale(c.nparam, false); }),
            "DRAVEL::" + name + "::GetDerivScale(allow_field_offset=false): dindx out of range");
  // Reading and writing values is reported under the common base class, whereas steps and recipes
  // are reported under the concrete class. Expected texts have to keep this difference.
  EXPECT_EQ(FirstLine([&] { m->GetDerivParam(c.nderivs, false); }),
            "DRAVEL::PolynomialScanECModel::GetDerivParam(allow_field_offset=false): dindx out of range");
  EXPECT_EQ(FirstLine([&] { m->GetDerivParam(c.nparam, true); }),
            "DRAVEL::PolynomialScanECModel::GetDerivParam(allow_field_offset=true): dindx out of range");
  EXPECT_EQ(FirstLine([&] { m->SetDerivParam(c.nderivs, 1.0, false); }),
            "DRAVEL::PolynomialScanECModel::SetDerivParam(allow_field_offset=false): dindx out of range");
  EXPECT_EQ(FirstLine([&] { m->SetDerivParam(c.nparam, 1.0, true); }),
            "DRAVEL::PolynomialScanECModel::SetDerivParam(allow_field_offset=true): dindx out of range");
  EXPECT_EQ(FirstLine([&] { m->GetCompoundDerivInstructions(c.ncompound, {0, 1, 0}); }),
            "DRAVEL::" + name + "::GetCompoundDerivInstructions: indx out of range");
}

TEST_P(ECCounts, OffsetIsReachableThroughTheFlag)
{
  const ECCountCase c = GetParam();
  std::shared_ptr<ScanECModel> m = MakeModel(c.type, c.field);
  // The offset is always reachable with the flag.
  m->SetDerivParam(c.nparam - 1, 5.0, true);
  EXPECT_EQ(m->GetDerivParam(c.nparam - 1, true), 5.0);
  EXPECT_EQ(m->GetParams()(static_cast<int>(c.nparam)), 5.0);
  // A model built without an offset still stores the last parameter but reports an offset of zero.
  // GetParams and GetFieldOffset may therefore disagree, as with 5 and 0 here.
  EXPECT_EQ(m->GetFieldOffset(), c.field ? 5.0 : 0.0);
  if (c.field) {
    m->SetFieldOffset(2.5);
    EXPECT_EQ(m->GetParams()(static_cast<int>(c.nparam)), 2.5);
  } else {
    // SetFieldOffset has no flag to override the refusal, and the 5.0 stored earlier through
    // SetDerivParam has to survive it.
    EXPECT_EQ(FirstLine([&] { m->SetFieldOffset(2.5); }),
              "DRAVEL::PolynomialScanECModel::SetFieldOffset: Attempting to set offset for model without offset");
    EXPECT_EQ(m->GetParams()(static_cast<int>(c.nparam)), 5.0);
  }
  // One element too many is refused as a whole, leaving the stored parameters as they were.
  EXPECT_EQ(FirstLine([&] { m->SetParams(NEWMAT::ColumnVector(static_cast<int>(c.nparam) + 1)); }),
            "DRAVEL::ScanECModel::SetParams: Wrong number of parameters");
  EXPECT_EQ(m->GetParams()(static_cast<int>(c.nparam)), c.field ? 2.5 : 5.0);
}

TEST_P(ECCounts, CloneIsIndependentAndOfTheSameKind)
{
  const ECCountCase c = GetParam();
  std::shared_ptr<ScanECModel> m = MakeModel(c.type, c.field);
  std::shared_ptr<ScanECModel> cl = m->Clone();
  EXPECT_EQ(cl->WhichModel(), c.type);
  // The number of derivatives depends on the offset flag, so this also shows that the clone has
  // taken over that flag.
  EXPECT_EQ(cl->NDerivs(), c.nderivs);
  cl->SetDerivParam(0, -1.0);
  EXPECT_EQ(m->GetDerivParam(0), 0.0);
  EXPECT_EQ(cl->GetDerivParam(0), -1.0);
}

// Each degree appears with and without an offset. Within a pair only the flag and the derivative
// count differ, as the number of recipes does not depend on the offset.
INSTANTIATE_TEST_SUITE_P(
  Models, ECCounts,
  ::testing::Values(ECCountCase{ECModelType::Linear, false, 4, 3, 2, kLinearSteps}, ECCountCase{ECModelType::Linear, true, 4, 4, 2, kLinearSteps},
                    ECCountCase{ECModelType::Quadratic, false, 10, 9, 3, kQuadraticSteps},
                    ECCountCase{ECModelType::Quadratic, true, 10, 10, 3, kQuadraticSteps},
                    ECCountCase{ECModelType::Cubic, false, 20, 19, 4, kCubicSteps}, ECCountCase{ECModelType::Cubic, true, 20, 20, 4, kCubicSteps}));

TEST(PolynomialScanECModel, LinearParametersAreTheGradients)
{
  CubicScanECModel m(false);
  NEWMAT::ColumnVector p(20);
  for (int i = 1; i <= 20; i++) p(i) = i;
  m.SetParams(p);
  // The gradients are the first three parameters in x, y, z order, returned as a row even though
  // the parameters are set as a column.
  const NEWMAT::RowVector lp = m.GetLinearParameters();
  ASSERT_EQ(lp.Ncols(), 3);
  EXPECT_EQ(lp(1), 1.0);
  EXPECT_EQ(lp(3), 3.0);
}

TEST(NoECScanECModel, NoParametersAndZeroField)
{
  NoECScanECModel m;
  EXPECT_EQ(m.WhichModel(), ECModelType::NoEC);
  EXPECT_EQ(m.NParam(), 0u);
  EXPECT_EQ(m.NDerivs(), 0u);
  EXPECT_EQ(m.NCompoundDerivs(), 0u);
  EXPECT_FALSE(m.HasFieldOffset());
  // Unlike a polynomial model without offset, this one accepts the call without an error and
  // ignores the value.
  m.SetFieldOffset(3.0);
  EXPECT_EQ(m.GetFieldOffset(), 0.0);
  // Each name is paired with its call because the name is also used to build the expected message.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
    {"GetCompoundDerivInstructions", [&] { m.GetCompoundDerivInstructions(0, {0, 1, 0}); }},
    {"GetDerivParam", [&] { m.GetDerivParam(0, true); }},
    {"SetDerivParam", [&] { m.SetDerivParam(0, 1.0, true); }},
    {"GetDerivScale", [&] { m.GetDerivScale(0, true); }},
  };
  for (const auto& c : calls) {
    // The full message is compared here, not just its first line. An exception of another type is
    // not caught and fails the test by itself.
    try {
      c.second();
      ADD_FAILURE() << c.first << " did not throw";
    } catch (const DravelException& e) {
      EXPECT_EQ(std::string(e.what()), "DRAVEL::NoECScanECModel::" + c.first + ": Model has no EC parameters");
    }
  }
  PELVAR::volume<float> scan = Grid(6, 5, 4, 2.0f, 2.5f, 3.0f);
  const PELVAR::volume<float> f = m.Clone()->ECField(scan);
  ASSERT_EQ(f.xsize(), 6); ASSERT_EQ(f.ysize(), 5); ASSERT_EQ(f.zsize(), 4);
  EXPECT_EQ(f.ydim(), 2.5f);
  for (const float* p = f.fbegin(); p != f.fend(); ++p) EXPECT_EQ(*p, 0.0f);
}

// ---- EC fields -----------------------------------------------------------------------------

namespace {

// Exponents of the terms in parameter order.
const unsigned int kTermExp[19][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 0, 0}, {0, 2, 0}, {0, 0, 2}, {1, 1, 0},
                                      {1, 0, 1}, {0, 1, 1}, {3, 0, 0}, {0, 3, 0}, {0, 0, 3}, {2, 1, 0}, {2, 0, 1},
                                      {1, 1, 1}, {1, 2, 0}, {0, 2, 1}, {1, 0, 2}, {0, 1, 2}};

} // namespace

TEST(ECField, HandComputedProfiles)
{
  {  // x coefficient 1 Hz/mm, xdim 2, xsize 4, offset 0.5
    // The centre of four voxels lies at index 1.5, so the positions are -3, -1, 1 and 3 mm. Adding
    // 0.5 gives the expected values, which are exact in float and can be compared with ==.
    LinearScanECModel m(true);
    m.SetParams(Vec({1.0, 0.0, 0.0, 0.5}));
    const PELVAR::volume<float> f = m.ECField(Grid(4, 1, 1, 2.0f, 1.0f, 1.0f));
    const float expect[4] = {-2.5f, -0.5f, 1.5f, 3.5f};
    for (int i = 0; i < 4; i++) EXPECT_EQ(f(i, 0, 0), expect[i]);
  }
  {  // x^2 coefficient 1, xdim 1, xsize 3
    QuadraticScanECModel m(false);
    NEWMAT::ColumnVector p(10);
    // Element 4 is the first term after the three gradients, x squared. At -1, 0 and 1 mm it gives
    // 1, 0 and 1, the same for each row and slice.
    p(4) = 1.0;
    m.SetParams(p);
    const PELVAR::volume<float> f = m.ECField(Grid(3, 2, 2, 1.0f, 1.0f, 1.0f));
    for (int k = 0; k < 2; k++)
      for (int j = 0; j < 2; j++) {
        EXPECT_EQ(f(0, j, k), 1.0f);
        EXPECT_EQ(f(1, j, k), 0.0f);
        EXPECT_EQ(f(2, j, k), 1.0f);
      }
  }
  {  // one voxel holds the offset alone
    CubicScanECModel m(false);
    NEWMAT::ColumnVector p(20);
    for (int i = 1; i <= 20; i++) p(i) = 3.0 * i;
    m.SetParams(p);
    const PELVAR::volume<float> f = m.ECField(Grid(1, 1, 1, 2.0f, 2.0f, 2.0f));
    // A single voxel sits at the origin, where each of the 19 terms is zero. The last parameter, 3
    // times 20, is added to the field even though the model was built without an offset.
    EXPECT_EQ(f(0, 0, 0), 60.0f);
  }
  {  // y and z are centred as well: ysize 4, ydim 2 gives -3, -1, 1, 3
    LinearScanECModel m(false);
    // The two z positions are -0.25 and 0.25 mm, which the coefficient of 10 turns into -2.5 and
    // 2.5.
    m.SetParams(Vec({0.0, 1.0, 10.0, 0.0}));
    const PELVAR::volume<float> f = m.ECField(Grid(1, 4, 2, 1.0f, 2.0f, 0.5f));
    EXPECT_EQ(f(0, 0, 0), -3.0f - 2.5f);
    EXPECT_EQ(f(0, 3, 1), 3.0f + 2.5f);
  }
}

TEST(ECField, EveryTermAtKnownPoints)
{
  // Grid with x in {-1, 0, 1}, y in {-2, 0, 2}, z in {-3, 0, 3} mm.
  const PELVAR::volume<float> g = Grid(3, 3, 3, 1.0f, 2.0f, 3.0f);
  // The corners are mirror images with no zero coordinate. Terms of odd degree change sign between
  // them and terms of even degree do not, and the differing sizes 1, 2 and 3 help tell the axes
  // apart.
  const double corner[2][3] = {{1.0, 2.0, 3.0}, {-1.0, -2.0, -3.0}};
  const int idx[2] = {2, 0};
  for (int t = 0; t < 19; t++) {
    // The models share one numbering of terms, so term t is tried in each model that has it:
    // linear up to 3 terms, quadratic up to 9 and cubic up to 19.
    for (int which = 0; which < 3; which++) {
      std::shared_ptr<ScanECModel> m;
      if (which == 0 && t < 3) m = std::make_shared<LinearScanECModel>(false);
      else if (which == 1 && t < 9) m = std::make_shared<QuadraticScanECModel>(false);
      else if (which == 2) m = std::make_shared<CubicScanECModel>(false);
      else continue;
      NEWMAT::ColumnVector p(static_cast<int>(m->NParam()));
      // A single term is switched on at a time. For t = 12, x squared times y, the two corners
      // must give 0.5 * 1 * 2 = 1 and -1.
      p(t + 1) = 0.5;
      m->SetParams(p);
      const PELVAR::volume<float> f = m->ECField(g);
      for (int c = 0; c < 2; c++) {
        const double mono = std::pow(corner[c][0], kTermExp[t][0]) * std::pow(corner[c][1], kTermExp[t][1]) *
                            std::pow(corner[c][2], kTermExp[t][2]);
        EXPECT_EQ(f(idx[c], idx[c], idx[c]), static_cast<float>(0.5 * mono)) << "term " << t << " model " << which;
      }
      EXPECT_EQ(f(1, 1, 1), 0.0f);
    }
  }
}

TEST(ECField, RoundingOrder)
{
  // At x = y = 1 mm: a first-degree part of 1 + 2^-25 and a further 2^-24. Summed in
  // double this rounds up to 1 + 2^-23; rounding the partial sum to float first
  // lands on a tie that goes to 1.
  const double a = 1.0 + std::ldexp(1.0, -25);
  const double b = std::ldexp(1.0, -24);
  const PELVAR::volume<float> g = Grid(3, 3, 1, 1.0f, 1.0f, 1.0f);
  // This is the next float above 1, so the two possible results differ by a single unit in the
  // last place.
  const float up = 1.0f + std::ldexp(1.0f, -23);
  {  // linear: the y term is rounded to float before it is added
    LinearScanECModel m(false);
    // At voxel (2, 2, 0) both x and y are 1 mm. The y term alone rounds to 1, and adding 2^-24
    // then lands halfway and goes to the even value, 1.
    m.SetParams(Vec({b, a, 0.0, 0.0}));
    EXPECT_EQ(m.ECField(g)(2, 2, 0), 1.0f);
  }
  {  // quadratic: one sum in double
    QuadraticScanECModel m(false);
    NEWMAT::ColumnVector p(10);
    // At voxel (2, 1, 0) y is zero, so just the x and x squared terms contribute. Rounding once at
    // the end keeps the extra 2^-25 that tips the sum upwards.
    p(1) = a; p(4) = b;
    m.SetParams(p);
    EXPECT_EQ(m.ECField(g)(2, 1, 0), up);
  }
  {  // cubic: the second-degree sum is stored before the third-degree terms are added
    CubicScanECModel m(false);
    NEWMAT::ColumnVector p(20);
    // Element 10 is the x cubed term, the first one of third degree. The partial sum up to second
    // degree is already rounded to 1 when it is added.
    p(1) = a; p(10) = b;
    m.SetParams(p);
    EXPECT_EQ(m.ECField(g)(2, 1, 0), 1.0f);
  }
}

TEST(ECField, ZeroParametersKeepTheGeometry)
{
  PELVAR::volume<float> scan = Grid(5, 4, 3, 1.5f, 2.0f, 2.5f);
  // A distinct orientation matrix and code make it visible whether the field takes its header from
  // the scan.
  NEWMAT::Matrix sf(4, 4);
  for (int i = 1; i <= 4; i++) sf(i, i) = 2.0;
  scan.set_sform(2, sf);
  QuadraticScanECModel m(true);
  const PELVAR::volume<float> f = m.ECField(scan);
  EXPECT_EQ(f.xsize(), 5); EXPECT_EQ(f.ysize(), 4); EXPECT_EQ(f.zsize(), 3);
  EXPECT_EQ(f.zdim(), 2.5f);
  EXPECT_EQ(f.sform_code(), 2);
  for (const float* p = f.fbegin(); p != f.fend(); ++p) EXPECT_EQ(*p, 0.0f);
}

// ---- EC recipes ------------------------------------------------------------------------------

namespace {

// One expected recipe. The secondaries are compared slot by slot, so their order counts.
struct RecipeCase
{
  ECModelType type;
  std::vector<unsigned int> pev;
  unsigned int indx;
  unsigned int primary;
  float step;
  std::vector<unsigned int> secondaries;
};

} // namespace

class ECRecipes : public ::testing::TestWithParam<RecipeCase> {};

TEST_P(ECRecipes, PrimaryStepAndSecondaries)
{
  const RecipeCase c = GetParam();
  // The recipe has to be the same with and without an offset. For a linear model recipe 0 has
  // primary 3 in both cases, although the model without offset counts only three derivatives.
  for (bool field : {false, true}) {
    const DerivativeInstructions di = MakeModel(c.type, field)->GetCompoundDerivInstructions(c.indx, c.pev);
    EXPECT_TRUE(di.IsSpatiallyMod());
    EXPECT_TRUE(di.AllSet());
    EXPECT_EQ(di.GetPrimaryIndex(), c.primary);
    EXPECT_EQ(di.GetPrimaryScale(), c.step);
    // A wrong number of slots has to stop the test before the loop indexes the expected list.
    ASSERT_EQ(di.NSecondary(), c.secondaries.size());
    for (unsigned int i = 0; i < di.NSecondary(); i++) EXPECT_EQ(di.GetSecondaryIndex(i), c.secondaries[i]) << i;
  }
}

// The phase-encoding direction is a three-element vector with a one on its axis.
const std::vector<unsigned int> kPeX = {1, 0, 0};
const std::vector<unsigned int> kPeY = {0, 1, 0};

// Recipe r gathers the terms holding the phase-encoding coordinate to the power r, and its primary
// is that power alone, with the offset serving as power zero. Each secondary is then the primary
// times a factor in the other two coordinates. For the quadratic model along x, recipe 0 is the
// offset with z, z squared, y, y squared and yz (2, 5, 1, 4, 8), and recipe 1 is x with xy and xz
// (6, 7).
INSTANTIATE_TEST_SUITE_P(
  Tables, ECRecipes,
  ::testing::Values(RecipeCase{ECModelType::Linear, kPeX, 0, 3, 0.01f, {2, 1}},
                    RecipeCase{ECModelType::Linear, kPeY, 0, 3, 0.01f, {2, 0}},
                    RecipeCase{ECModelType::Linear, kPeX, 1, 0, 1e-3f, {}},
                    RecipeCase{ECModelType::Linear, kPeY, 1, 1, 1e-3f, {}},
                    RecipeCase{ECModelType::Quadratic, kPeX, 0, 9, 0.01f, {2, 5, 1, 4, 8}},
                    RecipeCase{ECModelType::Quadratic, kPeY, 0, 9, 0.01f, {2, 5, 0, 3, 7}},
                    RecipeCase{ECModelType::Quadratic, kPeX, 1, 0, 1e-3f, {6, 7}},
                    RecipeCase{ECModelType::Quadratic, kPeY, 1, 1, 1e-3f, {6, 8}},
                    RecipeCase{ECModelType::Quadratic, kPeY, 2, 4, 1e-5f, {}},
                    RecipeCase{ECModelType::Cubic, kPeX, 0, 19, 0.01f, {2, 5, 11, 1, 4, 10, 8, 16, 18}},
                    RecipeCase{ECModelType::Cubic, kPeY, 0, 19, 0.01f, {2, 5, 11, 0, 3, 9, 7, 13, 17}},
                    RecipeCase{ECModelType::Cubic, kPeX, 1, 0, 1e-3f, {6, 7, 15, 14, 17}},
                    RecipeCase{ECModelType::Cubic, kPeY, 1, 1, 1e-3f, {6, 8, 12, 14, 18}},
                    RecipeCase{ECModelType::Cubic, kPeX, 2, 3, 1e-5f, {12, 13}},
                    RecipeCase{ECModelType::Cubic, kPeY, 2, 4, 1e-5f, {15, 16}},
                    RecipeCase{ECModelType::Cubic, kPeX, 3, 9, 1e-7f, {}},
                    RecipeCase{ECModelType::Cubic, kPeY, 3, 10, 1e-7f, {}}));

TEST(ECRecipes, EveryParameterCoveredOnce)
{
  for (ECModelType t : {ECModelType::Linear, ECModelType::Quadratic, ECModelType::Cubic}) {
    for (const auto& pev : {kPeX, kPeY}) {
      std::shared_ptr<ScanECModel> m = MakeModel(t, false);
      // A multiset keeps repeats, so a parameter handed out by two recipes is noticed.
      std::multiset<unsigned int> seen;
      for (unsigned int r = 0; r < m->NCompoundDerivs(); r++) {
        const DerivativeInstructions di = m->GetCompoundDerivInstructions(r, pev);
        seen.insert(di.GetPrimaryIndex());
        for (unsigned int i = 0; i < di.NSecondary(); i++) seen.insert(di.GetSecondaryIndex(i));
      }
      // The total includes the offset although these models are built without one. For the cubic
      // model the recipes hold 10, 6, 3 and 1 parameters, which makes 20.
      ASSERT_EQ(seen.size(), m->NParam());
      for (unsigned int i = 0; i < m->NParam(); i++) EXPECT_EQ(seen.count(i), 1u) << "model " << static_cast<int>(t);
    }
  }
}

TEST(ECRecipes, PhaseEncodingAlongZLeavesAxisSlotsUnset)
{
  // With the axis along z a recipe can come back incomplete. No exception is thrown when it is
  // built, so a caller has to ask AllSet before reading the secondaries.
  const std::vector<unsigned int> pez = {0, 0, 1};
  const DerivativeInstructions l0 = LinearScanECModel(false).GetCompoundDerivInstructions(0, pez);
  EXPECT_FALSE(l0.AllSet());
  EXPECT_EQ(l0.NSecondary(), 2u);
  const DerivativeInstructions l1 = LinearScanECModel(false).GetCompoundDerivInstructions(1, pez);
  // This recipe has no secondary slots, so it is complete whatever the axis. Its primary is 1, the
  // same as for encoding along y.
  EXPECT_TRUE(l1.AllSet());
  EXPECT_EQ(l1.GetPrimaryIndex(), 1u);
  const DerivativeInstructions q1 = QuadraticScanECModel(false).GetCompoundDerivInstructions(1, pez);
  EXPECT_FALSE(q1.AllSet());
  EXPECT_EQ(q1.GetPrimaryIndex(), 1u);
  EXPECT_FALSE(CubicScanECModel(true).GetCompoundDerivInstructions(0, pez).AllSet());
}

// The quadratic field, evaluated a row at a time, equals its nine terms summed in
// parameter order in double for each voxel alone and added to the offset, bit for bit:
// rows of odd and even length, voxel sizes that are not exact in binary, and
// coefficients of mixed signs and sizes, where a different order of the sum would show.
TEST(ECField, QuadraticRowsEqualTheSumOfEachVoxel)
{
  // The field is formed several voxels of a row at a time; every voxel must hold the
  // bits of the one-voxel form. Rows of many lengths leave tails of every size; the
  // awkward parameters give signed zeros, cancellation, overflow, NaN and subnormals.
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // The coefficients are in parameter order, nine terms followed by the offset.
  struct Case { const char* name; double c[10]; };
  const Case cases[] = {
    {"typical", {0.731, -1.3e-3, 2.2, 1e-5, -3.7e-6, 4.1e-4, 1.9e-6, -7.3e-7, 5.5e-5, 0.3}},
    {"cancelling", {1.0, 1.0, 1.0, -1.0, 1e-17, -1e-17, 1.0, -1.0, 3.0, 0.1}},
    {"signed zeros", {-0.0, 0.0, -0.0, -0.0, -0.0, 0.0, -0.0, -0.0, -0.0, -0.0}},
    {"overflow to float infinity", {1e300, -1e300, 1e38, 1e36, 0.0, 0.0, 0.0, 0.0, 0.0, 3e38}},
    {"non-finite terms", {inf, 0.0, 0.0, nan, 0.0, 0.0, 0.0, 0.0, -inf, 1.0}},
    {"subnormal results", {1e-310, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1e-40}},
  };
  struct Size { int64_t nx, ny, nz; };
  // Row lengths 1 to 5, 7 to 9 and 13 cover rows shorter than a group of voxels as well as groups
  // with leftovers.
  const Size sizes[] = {{7, 3, 2}, {8, 2, 3}, {1, 2, 2}, {2, 3, 2}, {3, 3, 2}, {4, 3, 2}, {5, 3, 2}, {9, 3, 2}, {13, 3, 2}};
  for (const Case& cs : cases) {
    const double* c = cs.c;
    for (const Size& s : sizes) {
      QuadraticScanECModel m(true);
      NEWMAT::ColumnVector p(10);
      for (int i = 0; i < 10; i++) p(i + 1) = c[i];
      m.SetParams(p);
      const PELVAR::volume<float> g = Grid(s.nx, s.ny, s.nz, 1.7f, 2.3f, 0.9f);
      const PELVAR::volume<float> f = m.ECField(g);
      // Gives the position in mm relative to the centre of the axis. The voxel size is widened
      // from float before multiplying, and the order of operations has to stay as written because
      // the result is compared bit for bit.
      auto mm = [](int64_t i, int64_t n, float d) {
        return static_cast<double>(d) * (static_cast<double>(i) - static_cast<double>(n - 1) / 2.0);
      };
      for (int64_t k = 0; k < s.nz; k++)
        for (int64_t j = 0; j < s.ny; j++)
          for (int64_t i = 0; i < s.nx; i++) {
            const double x = mm(i, s.nx, 1.7f), y = mm(j, s.ny, 2.3f), z = mm(k, s.nz, 0.9f);
            // Products of coordinates are formed before the coefficient is applied. Multiplying in
            // another order could round differently.
            const double t[9] = {x, y, z, x * x, y * y, z * z, x * y, x * z, y * z};
            // The sum starts from the first term and not from 0.0, since adding negative zero to
            // positive zero gives positive zero and would lose the sign that the signed zeros case
            // looks for.
            double sum = c[0] * t[0];
            for (int q = 1; q < 9; q++) sum = sum + c[q] * t[q];
            // The offset is rounded to float first and then added in double, with one final
            // rounding. An offset such as 0.3 has different values in float and double, so
            // skipping the first step could change the last bit.
            const float want = static_cast<float>(static_cast<double>(static_cast<float>(c[9])) + sum);
            const float got = f(i, j, k);
            // Which NaN an operation with two NaN operands returns depends on the order
            // the compiler puts them in, so NaNs are compared as NaNs.
            if (std::isnan(want)) {
              ASSERT_TRUE(std::isnan(got)) << cs.name << ", size " << s.nx << " at " << i << "," << j << "," << k;
              continue;
            }
            // Comparing bytes tells 0.0 from -0.0, which == would treat as equal.
            ASSERT_EQ(std::memcmp(&got, &want, sizeof(float)), 0) << cs.name << ", size " << s.nx << " at " << i
                                                                   << "," << j << "," << k << ": " << got << " vs " << want;
          }
    }
  }
}
