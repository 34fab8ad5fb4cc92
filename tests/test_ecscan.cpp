/*
 * Exercises ECScan from construction to unwarping, on small synthetic volumes whose right answer
 * can be computed by hand. Helpers sample a function of millimetre position into a volume and wrap
 * it in a scan with workable defaults; a test then sets interpolation and movement or EC
 * parameters, and afterwards asks the scan for derived quantities. The unwarping tests distort a
 * smooth analytic object by a known amount and check that the scan recovers it. Refusals are
 * checked by comparing the first line of the error text, often followed by a check that the scan's
 * state did not change.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "orvik/bexlor.h"
#include "scan_test_util.h"

using namespace DRAVEL;

namespace {

using scan_test_util::FirstLine;
using scan_test_util::Vec;

using MmFunction = std::function<double(double, double, double)>;

// A volume whose voxel (i, j, k) holds f at its millimetre position (i xdim, j ydim, k zdim).
PELVAR::volume<float> Image(int64_t xs, int64_t ys, int64_t zs, float vx, const MmFunction& f)
{
  // A single voxel size serves the three axes, so tests convert between voxels and millimetres
  // with one factor. The function is evaluated in double and narrowed once, on storing.
  PELVAR::volume<float> v(xs, ys, zs);
  v.setdims(vx, vx, vx);
  for (int64_t k = 0; k < zs; k++)
    for (int64_t j = 0; j < ys; j++)
      for (int64_t i = 0; i < xs; i++) v(i, j, k) = static_cast<float>(f(i * vx, j * vx, k * vx));
  return v;
}

PELVAR::volume<float> Constant(int64_t xs, int64_t ys, int64_t zs, float vx, float val)
{
  return Image(xs, ys, zs, vx, [val](double, double, double) { return val; });
}

// The vector is the phase-encode direction and rot the readout time in seconds. With the default
// 0.05, a 10 Hz field displaces the image by 10 * 0.05 = 0.5 voxel along that direction.
AcqPara Acq(double x, double y, double z, double rot = 0.05) { return AcqPara(Vec({x, y, z}), rot); }

// Builds a fresh model with zero parameters, so a test can keep one as a reference for expected
// counts and recipes while the scan works on another. The field flag has no effect for NoEC.
std::shared_ptr<ScanECModel> Model(ECModelType t, bool field)
{
  switch (t) {
    case ECModelType::Linear: return std::make_shared<LinearScanECModel>(field);
    case ECModelType::Quadratic: return std::make_shared<QuadraticScanECModel>(field);
    case ECModelType::Cubic: return std::make_shared<CubicScanECModel>(field);
    default: return std::make_shared<NoECScanECModel>();
  }
}

// The default EC model is created anew for each call, because default arguments are evaluated at
// the call. The band groups take their slice count from the image, so the two cannot disagree. A
// scan given as prev is kept by address and has to outlive the result.
ECScan Scan(const PELVAR::volume<float>& ima, const AcqPara& acq, unsigned int order = 0,
            std::shared_ptr<ScanECModel> ec = std::make_shared<LinearScanECModel>(false), unsigned int mb = 1,
            const ECScan* prev = nullptr, DiffPara dp = DiffPara(Vec({1, 0, 0}), 1000.0))
{
  return ECScan(ima, acq, dp, ScanMovementModel(order), MultiBandGroups(static_cast<unsigned int>(ima.zsize()), mb, 0),
                ec, 0, prev, 1.0);
}

// Opens the weights that only the long time-constant EC models write.
class WeightedScan : public ECScan
{
public:
  // Copies a finished scan, so the test can build it by the ordinary route first. The address of
  // the previous scan is copied too, which keeps the weighted field pointing at the same
  // neighbour.
  explicit WeightedScan(const ECScan& s) : ECScan(s) {}
  using ECScan::set_current;
  using ECScan::set_previous;
};

// The third argument makes extrapolated samples count as valid along the phase-encode axis.
// Trilinear interpolation reproduces the samples at grid nodes, which keeps the error bounds of
// the unwarping tests easy to reason about.
const PolationPara kTrilinear(PELVAR::trilinear, PELVAR::periodic, true, PELVAR::trilinear, 0.005);

} // namespace

// ---- record ----------------------------------------------------------------------------

TEST(ECScan, ConstructionCopiesAndAccessors)
{
  // Six slices with a multi-band factor of 3 form 6 / 3 = 2 groups. The weight vectors are
  // therefore expected to have two entries, one per group and not one per slice.
  const PELVAR::volume<float> ima = Constant(4, 4, 6, 2.0f, 1.0f);
  auto ec = std::make_shared<LinearScanECModel>(false);
  const ECScan first = Scan(ima, Acq(0, 1, 0));
  const ECScan s(ima, Acq(0, 1, 0), DiffPara(Vec({0, 1, 0}), 1000.0), ScanMovementModel(0), MultiBandGroups(6, 3, 0), ec,
                 2, &first, 1.0);
  ec->SetParams(Vec({1, 2, 3, 4}));  // the scan holds its own clone
  EXPECT_EQ(s.GetParams(ParametersType::EC)(1), 0.0);
  EXPECT_FALSE(s.HasOutliers());
  ASSERT_EQ(s.GetWeightsForPrevious().n_rows, 2u);
  // Until weights are set, the previous scan counts for 0 and the current one for 1, so a scan
  // that has a predecessor still yields its own EC field.
  EXPECT_EQ(s.GetWeightsForPrevious()(0), 0.0);
  EXPECT_EQ(s.GetWeightsForCurrent()(1), 1.0);
  EXPECT_EQ(s.Session(), 2);
  EXPECT_EQ(s.PreviousPointer(), &first);
  EXPECT_EQ(s.GetRegLambda(), 1.0);
  EXPECT_EQ(s.GetLevenbergLambda(), 1e-6);
  EXPECT_EQ(s.GetPolation().GetInterp(), PELVAR::spline);

  // A copy shares the address of the previous scan but owns its EC model: writing 5 to 8 into the
  // copy has to leave the source at zero.
  ECScan c(s);
  EXPECT_EQ(c.PreviousPointer(), &first);
  c.SetParams(Vec({5, 6, 7, 8}), ParametersType::EC);
  EXPECT_EQ(s.GetParams(ParametersType::EC)(1), 0.0);
  c.SetLevenbergLambda(0.5);
  EXPECT_EQ(c.GetLevenbergLambda(), 0.5);
  c.ResetLevenbergLambda();
  EXPECT_EQ(c.GetLevenbergLambda(), 1e-6);
  // Assignment must replace the parameters written above, not just the scalar settings, so the 5
  // goes back to 0.
  c = s;
  EXPECT_EQ(c.GetParams(ParametersType::EC)(1), 0.0);

  // The constructor without diffusion and EC arguments falls back to a NoEC model, no previous
  // scan and a b-value of -100, which cannot be mistaken for a measured one.
  const ECScan f(ima, Acq(0, 1, 0), ScanMovementModel(0), MultiBandGroups(6, 1, 0), 0, 1.0);
  EXPECT_EQ(f.Model(), ECModelType::NoEC);
  EXPECT_EQ(f.PreviousPointer(), nullptr);
  EXPECT_EQ(f.GetDiffPara(false).bVal(), -100.0);
  EXPECT_EQ(f.GetOriginalIma()(1, 2, 3), 1.0f);
}

// ---- parameter access ------------------------------------------------------------------------

namespace {

struct ParamCase
{
  // Each of the six rigid-body movements has order + 1 coefficients over time, so order 2 means 18
  // movement parameters.
  unsigned int order;
  ECModelType ec;
  bool field;
};

} // namespace

class ScanParams : public ::testing::TestWithParam<ParamCase> {};

TEST_P(ScanParams, CountsViewsAndDerivativeIndices)
{
  const ParamCase c = GetParam();
  ECScan s = Scan(Constant(4, 4, 8, 2.0f, 1.0f), Acq(0, 1, 0), c.order, Model(c.ec, c.field));
  const std::shared_ptr<ScanECModel> ref = Model(c.ec, c.field);
  // E counts the stored EC parameters and D those that get a derivative. For a linear model
  // without field offset E is 4 and D is 3: the constant term is stored but not estimated. With
  // order 0 the combined list then has 10 parameters and 9 derivatives.
  const unsigned int M = 6 * (c.order + 1), E = ref->NParam(), D = ref->NDerivs(), C = ref->NCompoundDerivs();

  EXPECT_EQ(s.NParam(ParametersType::ZeroOrderMovement), 6u);
  EXPECT_EQ(s.NParam(ParametersType::Movement), M);
  EXPECT_EQ(s.NParam(ParametersType::EC), E);
  // LongEC selects the same ranges as All in these three counts.
  for (ParametersType t : {ParametersType::All, ParametersType::LongEC}) {
    EXPECT_EQ(s.NParam(t), M + E);
    EXPECT_EQ(s.NDerivs(t), M + D);
    EXPECT_EQ(s.NCompoundDerivs(t), 6 + C);
  }
  // ZeroOrderMovement narrows the parameter count to 6 but not the derivative count, which still
  // spans the full movement and EC set. Code that sizes a gradient must not assume the two agree.
  EXPECT_EQ(s.NDerivs(ParametersType::ZeroOrderMovement), M + D);
  EXPECT_EQ(s.NDerivs(ParametersType::Movement), M);
  EXPECT_EQ(s.NDerivs(ParametersType::EC), D);
  EXPECT_EQ(s.NCompoundDerivs(ParametersType::Movement), 6u);
  EXPECT_EQ(s.NCompoundDerivs(ParametersType::EC), C);

  // Every parameter gets a distinct value through the combined list.
  NEWMAT::ColumnVector all(static_cast<int>(M + E));
  // Multiples of 0.5 are exact in binary, so the round trip can be compared with strict equality.
  for (int i = 1; i <= all.Nrows(); i++) all(i) = 0.5 * i;
  s.SetParams(all, ParametersType::All);
  const NEWMAT::ColumnVector back = s.GetParams(ParametersType::All);
  ASSERT_EQ(back.Nrows(), all.Nrows());
  for (int i = 1; i <= all.Nrows(); i++) EXPECT_EQ(back(i), all(i));
  const NEWMAT::ColumnVector zo = s.GetParams(ParametersType::ZeroOrderMovement);
  // Coefficients are stored movement by movement, with the orders running fastest. For order 2 the
  // constant terms sit at 1, 4, 7, 10, 13 and 16 in the one-based list.
  for (int p = 0; p < 6; p++) EXPECT_EQ(zo(p + 1), all(p * static_cast<int>(c.order + 1) + 1));
  EXPECT_EQ(FirstLine([&] { s.SetParams(NEWMAT::ColumnVector(static_cast<int>(M + E) - 1), ParametersType::All); }),
            "DRAVEL::ECScan::SetParams: mismatched mpep");

  // The loop stops at M + D because a constant term that is not estimated comes last in the stored
  // list and is out of reach without the extra flag. Below that limit derivative index i and
  // stored entry i + 1 are the same parameter.
  for (unsigned int i = 0; i < M + D; i++) {
    EXPECT_EQ(s.GetDerivParam(i, ParametersType::All), all(static_cast<int>(i) + 1)) << i;
    // The finite-difference step is 0.01 for translations and 1e-5 for rotations, whose effect
    // grows with distance from the centre. With order 1, indices 0 to 5 are translation terms and
    // 6 to 11 rotation terms; after them the EC model's own scales apply.
    const double scale = i < M ? (i < 3 * (c.order + 1) ? 0.01 : 1e-5) : ref->GetDerivScale(i - M);
    EXPECT_EQ(s.GetDerivScale(i, ParametersType::All), scale) << i;
  }
  // With the flag set, the index may reach the last stored EC parameter even when it is not
  // estimated. It is entry M + E - 1 of the combined list and entry E - 1 of the EC view. When E
  // is 0 the write lands on the last movement parameter instead, hence the guard on the next
  // check.
  s.SetDerivParam(M + E - 1, -9.0, ParametersType::All, true);
  if (E > 0) { EXPECT_EQ(s.GetDerivParam(E - 1, ParametersType::EC, true), -9.0); }

  // The three accessors share their range rules and differ only in the name at the head of the
  // message, so one table drives the same checks for them.
  const std::vector<std::pair<std::string, std::function<void(unsigned int, ParametersType, bool)>>> ops = {
    {"GetDerivParam", [&](unsigned int i, ParametersType t, bool a) { s.GetDerivParam(i, t, a); }},
    {"GetDerivScale", [&](unsigned int i, ParametersType t, bool a) { s.GetDerivScale(i, t, a); }},
    {"SetDerivParam", [&](unsigned int i, ParametersType t, bool a) { s.SetDerivParam(i, 1.0, t, a); }},
  };
  for (const auto& op : ops) {
    const std::string pre = "DRAVEL::ECScan::" + op.first;
    // Each index used here equals the count of its view, which makes it the first invalid one; an
    // off-by-one in the limit would let it through. The movement view has no field offset, so its
    // message does not mention the flag.
    EXPECT_EQ(FirstLine([&] { op.second(M, ParametersType::Movement, false); }), pre + ": indx out of range");
    EXPECT_EQ(FirstLine([&] { op.second(D, ParametersType::EC, false); }),
              pre + "(allow_field_offset=false): indx out of range");
    EXPECT_EQ(FirstLine([&] { op.second(E, ParametersType::EC, true); }),
              pre + "(allow_field_offset=true): indx out of range");
    EXPECT_EQ(FirstLine([&] { op.second(M + D, ParametersType::All, false); }),
              pre + "(allow_field_offset=false): indx out of range");
    // ZeroOrderMovement is bounded by the combined list, not by 6, in line with its derivative
    // count above.
    EXPECT_EQ(FirstLine([&] { op.second(M + E, ParametersType::ZeroOrderMovement, true); }),
              pre + "(allow_field_offset=true): indx out of range");
  }
  EXPECT_EQ(s.GetParams(ParametersType::All)(1), all(1));  // refusals changed nothing

  // Recipes: movement first, then EC recipes shifted by the movement derivative count.
  EXPECT_EQ(s.GetCompoundDerivInstructions(1, ParametersType::All).GetPrimaryIndex(), c.order + 1);
  if (C > 0) {
    // The reference model is asked with the same phase-encode direction as the scan, since the
    // recipe takes it as input.
    const DerivativeInstructions own = ref->GetCompoundDerivInstructions(0, {0, 1, 0});
    const DerivativeInstructions di = s.GetCompoundDerivInstructions(6, ParametersType::All);
    EXPECT_EQ(di.GetPrimaryIndex(), own.GetPrimaryIndex() + M);
    for (unsigned int i = 0; i < di.NSecondary(); i++) EXPECT_EQ(di.GetSecondaryIndex(i), own.GetSecondaryIndex(i) + M);
    // In the EC view the indices are relative to the EC parameters, so no shift by M is applied.
    EXPECT_EQ(s.GetCompoundDerivInstructions(0, ParametersType::EC).GetPrimaryIndex(), own.GetPrimaryIndex());
  }
  const std::string rmsg = "DRAVEL::ECScan::GetCompoundDerivInstructions: indx out of range";
  EXPECT_EQ(FirstLine([&] { s.GetCompoundDerivInstructions(6 + C, ParametersType::All); }), rmsg);
  EXPECT_EQ(FirstLine([&] { s.GetCompoundDerivInstructions(6, ParametersType::Movement); }), rmsg);
  EXPECT_EQ(FirstLine([&] { s.GetCompoundDerivInstructions(C, ParametersType::EC); }), rmsg);
}

// The NoEC entries cover a combined list that consists of movement alone, and the true/false pairs
// cover models with and without an estimated constant term.
INSTANTIATE_TEST_SUITE_P(Combinations, ScanParams,
                         ::testing::Values(ParamCase{0, ECModelType::NoEC, false}, ParamCase{0, ECModelType::Linear, false},
                                           ParamCase{0, ECModelType::Linear, true}, ParamCase{1, ECModelType::Quadratic, true},
                                           ParamCase{2, ECModelType::Cubic, false}, ParamCase{3, ECModelType::Cubic, true},
                                           ParamCase{2, ECModelType::NoEC, false}));

TEST(ECScan, MovementViewAndGroupTrace)
{
  ECScan s = Scan(Constant(4, 4, 4, 2.0f, 1.0f), Acq(0, 1, 0), 2);
  NEWMAT::ColumnVector all(18);
  for (int i = 1; i <= 18; i++) all(i) = i;
  s.SetParams(all, ParametersType::Movement);
  // A vector of six under the Movement view replaces the constant terms and leaves the higher
  // orders as they were, unlike the full vector of 18 above, which sets everything.
  s.SetParams(Vec({-1, -2, -3, -4, -5, -6}), ParametersType::Movement);
  const NEWMAT::ColumnVector m = s.GetParams(ParametersType::Movement);
  // The integer division picks the movement: for i = 4 the expected value is -(1 + 3 / 3) = -2,
  // while i = 5 and i = 6 keep 5 and 6.
  for (int i = 1; i <= 18; i++) EXPECT_EQ(m(i), (i - 1) % 3 == 0 ? -(1.0 + (i - 1) / 3) : static_cast<double>(i));

  // Four single-band slices make four groups, so the trace needs four rows, one per group, and six
  // columns, one per movement.
  EXPECT_NO_THROW(s.SetS2VMovement(NEWMAT::Matrix(4, 6)));
  const std::string msg = "DRAVEL::ECScan::SetS2VMovement: Invalid size movement trace matrix";
  EXPECT_EQ(FirstLine([&] { s.SetS2VMovement(NEWMAT::Matrix(6, 4)); }), msg);
  EXPECT_EQ(FirstLine([&] { s.SetS2VMovement(NEWMAT::Matrix(4, 5)); }), msg);
  // Groups are numbered from zero, so 4 is the first invalid one for four groups.
  EXPECT_EQ(FirstLine([&] { s.ForwardMovementMatrix(4); }),
            "DRAVEL::ScanMovementModel::ForwardMovementMatrix: grp has to be smaller than ngrp");
}

TEST(ECScan, FieldOffsetAndOrder)
{
  ECScan lin = Scan(Constant(4, 4, 5, 2.0f, 1.0f), Acq(0, 1, 0), 0, Model(ECModelType::Linear, false));
  EXPECT_EQ(FirstLine([&] { lin.SetFieldOffset(3.5); }),
            "DRAVEL::PolynomialScanECModel::SetFieldOffset: Attempting to set offset for model without offset");
  ECScan b0 = Scan(Constant(4, 4, 5, 2.0f, 1.0f), Acq(0, 1, 0), 0, Model(ECModelType::NoEC, false));
  // A NoEC model ignores the offset silently and goes on reporting 0, whereas a polynomial model
  // built without an offset refuses it with an error. Callers that loop over mixed scans have to
  // allow for both.
  b0.SetFieldOffset(3.5);
  EXPECT_EQ(b0.GetFieldOffset(), 0.0);
  ECScan off = Scan(Constant(4, 4, 5, 2.0f, 1.0f), Acq(0, 1, 0), 0, Model(ECModelType::Linear, true));
  off.SetFieldOffset(3.5);
  EXPECT_EQ(off.GetFieldOffset(), 3.5);
  EXPECT_TRUE(off.HasFieldOffset());

  EXPECT_FALSE(lin.IsSliceToVol());
  // The volume has five single-slice groups, and 5 is the highest order accepted for it. Any order
  // above 0 makes the movement slice-to-volume.
  lin.SetMovementModelOrder(5);
  EXPECT_EQ(lin.GetMovementModelOrder(), 5u);
  EXPECT_TRUE(lin.IsSliceToVol());
  EXPECT_EQ(FirstLine([&] { lin.SetMovementModelOrder(6); }), "DRAVEL::ECScan::SetMovementModelOrder: order too high");
  // This is the largest 32-bit unsigned value. A limit check that added one to the order would
  // wrap to 0 and accept it.
  EXPECT_EQ(FirstLine([&] { lin.SetMovementModelOrder(4294967295u); }),
            "DRAVEL::ECScan::SetMovementModelOrder: order too high");
  EXPECT_EQ(lin.GetMovementModelOrder(), 5u);
}

TEST(ECScan, SliceToVolumeRegulariser)
{
  // Order 1 gives 12 movement parameters and the linear model without offset adds 3 derivatives,
  // so gradients and Hessians over the combined set have size 15.
  ECScan s = Scan(Constant(4, 4, 4, 2.0f, 1.0f), Acq(0, 1, 0), 1, Model(ECModelType::Linear, false));
  NEWMAT::ColumnVector m(12);
  for (int i = 1; i <= 12; i++) m(i) = 0.1 * i;
  s.SetParams(m, ParametersType::Movement);
  s.SetRegLambda(2.0);
  // The reference Hessian comes from a separate movement model with the same order and the same
  // four groups, so the scan's result is checked from outside the scan.
  const NEWMAT::Matrix H = ScanMovementModel(1).GetHessian(4);
  const NEWMAT::ColumnVector Hm = H * m;
  // The penalty is the quadratic form lambda * m' H m over the movement coefficients. The EC
  // parameters carry no penalty, which is why the EC view gives 0.
  EXPECT_NEAR(s.GetReg(ParametersType::All), 2.0 * NEWMAT::DotProduct(m, Hm), 1e-12);
  EXPECT_GT(s.GetReg(ParametersType::All), 0.0);
  EXPECT_EQ(s.GetReg(ParametersType::EC), 0.0);
  for (ParametersType t : {ParametersType::All, ParametersType::ZeroOrderMovement}) {
    const NEWMAT::ColumnVector g = s.GetRegGrad(t);
    ASSERT_EQ(g.Nrows(), 15);
    for (int i = 1; i <= 12; i++) EXPECT_NEAR(g(i), 2.0 * Hm(i), 1e-12);  // lambda H m, not 2 lambda H m
    for (int i = 13; i <= 15; i++) EXPECT_EQ(g(i), 0.0);
    const NEWMAT::Matrix h = s.GetRegHess(t);
    ASSERT_EQ(h.Nrows(), 15);
    for (int r = 1; r <= 15; r++)
      for (int c = 1; c <= 15; c++) EXPECT_EQ(h(r, c), (r <= 12 && c <= 12) ? 2.0 * H(r, c) : 0.0);
  }
  const NEWMAT::ColumnVector ge = s.GetRegGrad(ParametersType::EC);
  ASSERT_EQ(ge.Nrows(), 3);
  EXPECT_EQ(ge.SumSquare(), 0.0);
  // A weight of zero switches the penalty off, but the gradient must still be a vector that can be
  // summed.
  s.SetRegLambda(0.0);
  EXPECT_EQ(s.GetReg(ParametersType::All), 0.0);
  EXPECT_EQ(s.GetRegGrad(ParametersType::All).SumSquare(), 0.0);

  // With order 0 the movement is constant over the volume, so there is no change over time to
  // penalise even though the parameters are not zero.
  ECScan v = Scan(Constant(4, 4, 4, 2.0f, 1.0f), Acq(0, 1, 0), 0);
  v.SetParams(Vec({1, 2, 3, 0.1, 0.2, 0.3}), ParametersType::Movement);
  EXPECT_EQ(v.GetReg(ParametersType::All), 0.0);
  EXPECT_EQ(v.GetRegHess(ParametersType::All).SumSquare(), 0.0);
}

TEST(ECScan, MovementSpreadOverGroups)
{
  ECScan s = Scan(Constant(4, 4, 4, 2.0f, 1.0f), Acq(0, 1, 0), 1);
  s.SetDerivParam(1, 1.0, ParametersType::Movement);  // order-1 term of x translation
  // An empty slice list means every group. The order-1 cosine takes the values 0.924, 0.383,
  // -0.383 and -0.924 over four groups; their squares sum to 2, and the sample formula divides by
  // 4 - 1 = 3.
  EXPECT_NEAR(s.GetMovementStd(0, {}), std::sqrt(2.0 / 3.0), 1e-12);
  // Groups 0 and 3 hold plus and minus cos(pi/8). The mean is 0 and the divisor 2 - 1 = 1, which
  // gives sqrt(2) * 0.924 = 1.307.
  EXPECT_NEAR(s.GetMovementStd(0, {0, 3}), std::sqrt(2.0) * std::cos(3.141592653589793 / 8), 1e-12);
  EXPECT_EQ(s.GetMovementStd(1, {}), 0.0);
  // One group has no spread (the sample formula would divide 0 by 0).
  EXPECT_EQ(s.GetMovementStd(0, {2}), 0.0);
  EXPECT_EQ(FirstLine([&] { s.GetMovementStd(6, {}); }), "DRAVEL::ECScan::GetMovementStd: mi out of range");
  EXPECT_EQ(FirstLine([&] { s.GetMovementStd(0, {1, 4}); }), "DRAVEL::ECScan::GetMovementStd: icsl out of range");

  const ECScan v = Scan(Constant(4, 4, 4, 2.0f, 1.0f), Acq(0, 1, 0), 0);
  // Volumetric movement has no spread, and the answer 0 comes without a range check on the slices:
  // 9 lies outside this four-slice volume and is still accepted.
  EXPECT_EQ(v.GetMovementStd(0, {0, 9}), 0.0);
  const ECScan mb = Scan(Constant(4, 4, 4, 2.0f, 1.0f), Acq(0, 1, 0), 0, Model(ECModelType::Linear, false), 2);
  // The refusal for multi-band data applies even at order 0, so it takes precedence over the
  // volumetric answer. An empty list remains valid, as the last check shows.
  EXPECT_EQ(FirstLine([&] { mb.GetMovementStd(0, {0}); }),
            "DRAVEL::ECScan::GetMovementStd: non-zero icsl can only be used for single-band data");
  EXPECT_EQ(mb.GetMovementStd(0, {}), 0.0);
}

// ---- EC field and small derived quantities -------------------------------------------------

TEST(ECScan, WeightedECField)
{
  const PELVAR::volume<float> ima = Constant(3, 2, 4, 1.0f, 1.0f);
  auto pm = std::make_shared<LinearScanECModel>(false);
  // The first coefficient is a gradient along x in Hz per mm. Giving the previous scan 1 and the
  // current scan 2 makes the two fields easy to tell apart in the mixture.
  pm->SetParams(Vec({1.0, 0.0, 0.0, 0.0}));
  auto cm = std::make_shared<LinearScanECModel>(false);
  cm->SetParams(Vec({2.0, 0.0, 0.0, 0.0}));
  const ECScan prev = Scan(ima, Acq(0, 1, 0), 0, pm);
  // Slices acquired in the order 3, 1, 0, 2.
  NEWMAT::Matrix order(4, 1);
  // Row t names the slice acquired at time point t, and the weights are indexed by t. Time point 1
  // acquires slice 1, so the weights changed below touch that slice alone.
  order(1, 1) = 3; order(2, 1) = 1; order(3, 1) = 0; order(4, 1) = 2;
  WeightedScan s(ECScan(ima, Acq(0, 1, 0), DiffPara(Vec({1, 0, 0}), 1000.0), ScanMovementModel(0),
                        MultiBandGroups(order), cm, 0, &prev, 1.0));
  const PELVAR::volume<float> own = cm->ECField(ima);
  const PELVAR::volume<float> pf = pm->ECField(ima);
  const PELVAR::volume<float> f0 = s.ECField();
  // With the initial weights of 0 and 1 the result has to equal the scan's own field, although a
  // previous scan is attached.
  for (int64_t k = 0; k < 4; k++) EXPECT_EQ(f0(0, 1, k), own(0, 1, k));

  arma::colvec wp(4, arma::fill::zeros), wc(4, arma::fill::ones);
  wp(1) = 0.2;
  wc(1) = 0.8;
  s.set_previous(wp);
  s.set_current(wc);
  const PELVAR::volume<float> f1 = s.ECField();
  for (int64_t k = 0; k < 4; k++)
    for (int64_t i = 0; i < 3; i++) {
      // One millimetre from the centre along x the fields are 1 and 2 Hz, so the mixture is 0.2 *
      // 1 + 0.8 * 2 = 1.8 Hz. The sum is formed in double and narrowed once because the comparison
      // is exact.
      const float expect = (k == 1) ? static_cast<float>(0.2 * pf(i, 0, k) + 0.8 * own(i, 0, k)) : own(i, 0, k);
      EXPECT_EQ(f1(i, 0, k), expect) << i << "," << k;
    }

  EXPECT_EQ(FirstLine([&] { s.set_current(arma::colvec(5, arma::fill::zeros)); }),
            "DRAVEL::ECScan::set_current: size mismatch of wgts vector.");
  EXPECT_EQ(FirstLine([&] { s.set_previous(arma::colvec(3, arma::fill::zeros)); }),
            "DRAVEL::ECScan::set_previous: size mismatch of wgts vector.");
  // A refused vector must not overwrite the weights set earlier.
  EXPECT_EQ(s.GetWeightsForCurrent()(1), 0.8);

  // First volume of a session: previous weights do nothing, current weights scale.
  WeightedScan alone(Scan(ima, Acq(0, 1, 0), 0, cm));
  arma::colvec half(4, arma::fill::ones);
  half(2) = 0.5;
  alone.set_previous(wp);
  EXPECT_EQ(alone.ECField()(0, 0, 0), own(0, 0, 0));
  alone.set_current(half);
  EXPECT_EQ(alone.ECField()(0, 0, 2), 0.5f * own(0, 0, 2));  // default order: slice t at time point t
  EXPECT_EQ(alone.ECField()(0, 0, 1), own(0, 0, 1));
  // A NaN weight counts as different from 1.
  arma::colvec nanw(4, arma::fill::ones);
  nanw(0) = std::numeric_limits<double>::quiet_NaN();
  alone.set_current(nanw);
  EXPECT_TRUE(std::isnan(alone.ECField()(0, 0, 0)));
}

TEST(ECScan, Hz2mmAndDiffusionParameters)
{
  const ECScan s = Scan(Constant(4, 4, 4, 2.0f, 1.0f), Acq(0, -1, 0, 0.05));
  const NEWMAT::ColumnVector h = s.GetHz2mmVector();
  EXPECT_EQ(h(1), 0.0);
  // The conversion is direction times readout time times voxel size: -1 * 0.05 s * 2 mm = -0.1 mm
  // per Hz. The sign of the phase encoding is carried through.
  EXPECT_NEAR(h(2), -0.1, 1e-15);
  EXPECT_EQ(h(3), 0.0);

  ECScan r = Scan(Constant(4, 4, 4, 2.0f, 1.0f), Acq(0, 1, 0), 0, Model(ECModelType::Linear, false), 1, nullptr,
                  DiffPara(Vec({0, 1, 1}), 1000.0, -0.5, 2.0));
  EXPECT_EQ(r.GetDiffPara(false).bDelta(), DDEType::Planar);
  EXPECT_EQ(r.GetDiffPara(false).TR(), 2.0);
  // The argument true asks for the diffusion parameters rotated by the scan's movement. That form
  // carries the direction over, but shape and TR come back as Linear and 3.0 and not as the Planar
  // and 2.0 given above; read those two from the unrotated form.
  DiffPara unmoved = r.GetDiffPara(true);
  EXPECT_EQ(unmoved.bDelta(), DDEType::Linear);
  EXPECT_EQ(unmoved.TR(), 3.0);
  // The direction (0, 1, 1) is stored with unit length, so its y component is 1 / sqrt(2).
  EXPECT_NEAR(unmoved.bVec()(2), std::sqrt(0.5), 1e-12);
  r.SetParams(Vec({0, 0, 0, 0, 0, 0.3}), ParametersType::Movement);
  const NEWMAT::Matrix iM = r.InverseMovementMatrix();
  const NEWMAT::ColumnVector b = r.GetDiffPara(true).bVec();
  const NEWMAT::ColumnVector b0 = r.GetDiffPara(false).bVec();
  for (int i = 1; i <= 3; i++) {
    double e = 0.0;
    // Just the 3 by 3 rotation part of the inverse movement is applied; a direction has no
    // position, so translations must not affect it.
    for (int j = 1; j <= 3; j++) e += iM(i, j) * b0(j);
    EXPECT_NEAR(b(i), e, 1e-12);
  }
  // Guards the loop above against passing with no rotation at all: 0.3 rad about z moves about
  // 0.707 * sin(0.3) = 0.21 into the x component.
  EXPECT_GT(std::fabs(b(1)), 0.1);
  // This overload finds the group of a given slice first. Slices run from 0 to 3, so 4 is refused
  // by the group lookup.
  EXPECT_EQ(r.GetDiffPara(2, true).bVal(), 1000.0);
  EXPECT_EQ(FirstLine([&] { r.GetDiffPara(4, true); }),
            "DRAVEL::MultiBandGroups::WhichGroupIsSliceIn: Slice index out of range");
}

TEST(ECScan, SamplingPointsFollowTheMovement)
{
  ECScan s = Scan(Constant(5, 4, 3, 2.0f, 1.0f), Acq(0, 1, 0));
  s.SetParams(Vec({2.0, -1.0, 0.0, 0.0, 0.0, 0.0}), ParametersType::Movement);
  const ImageCoordinates c = s.SamplingPoints();
  const NEWMAT::Matrix F = s.ForwardMovementMatrix();
  // Voxel (1, 2, 1): millimetres (2, 4, 2).
  const unsigned int v = (1 * 4 + 2) * 5 + 1;
  // The forward matrix works in millimetres while sampling points are in voxels, hence the
  // division by the 2 mm voxel size.
  EXPECT_NEAR(c.x(v), (F(1, 1) * 2 + F(1, 2) * 4 + F(1, 3) * 2 + F(1, 4)) / 2.0, 1e-5);
  EXPECT_NEAR(c.y(v), (F(2, 1) * 2 + F(2, 2) * 4 + F(2, 3) * 2 + F(2, 4)) / 2.0, 1e-5);
  // A translation of 2 mm is one voxel. The absolute value checks the size of the shift without
  // fixing its sign, so a scan that ignored the movement would fail here.
  EXPECT_NEAR(std::fabs(c.x(v) - 1.0f), 1.0, 1e-5);
}

TEST(DravelUtils, AreMatchingPairOfScans)
{
  const PELVAR::volume<float> ima = Constant(4, 4, 4, 2.0f, 1.0f);
  const DiffPara dx(Vec({1, 0, 0}), 1000.0);
  const ECScan up = Scan(ima, Acq(0, 1, 0), 0, Model(ECModelType::Linear, false), 1, nullptr, dx);
  const ECScan down = Scan(ima, Acq(0, -1, 0), 0, Model(ECModelType::Linear, false), 1, nullptr, dx);
  const ECScan b0a = Scan(ima, Acq(0, 1, 0), 0, Model(ECModelType::NoEC, false), 1, nullptr, DiffPara(Vec({1, 0, 0}), 0.0));
  const ECScan b0b = Scan(ima, Acq(0, -1, 0), 0, Model(ECModelType::NoEC, false), 1, nullptr, DiffPara(Vec({0, 0, 1}), 0.0));
  const ECScan other = Scan(ima, Acq(0, -1, 0), 0, Model(ECModelType::Linear, false), 1, nullptr,
                            DiffPara(Vec({0, 1, 0}), 1000.0));
  // A pair needs opposite phase encoding and the same diffusion weighting. At b = 0 the gradient
  // direction has no meaning, so b0a and b0b match in spite of different vectors; at b = 1000 the
  // direction counts.
  EXPECT_TRUE(DravelUtils::AreMatchingPair(up, down));
  EXPECT_FALSE(DravelUtils::AreMatchingPair(up, up));
  EXPECT_TRUE(DravelUtils::AreMatchingPair(b0a, b0b));
  EXPECT_FALSE(DravelUtils::AreMatchingPair(up, other));
  EXPECT_FALSE(DravelUtils::AreMatchingPair(up, b0b));
}

// ---- housekeeping --------------------------------------------------------------------------

namespace {

struct PlaneCase
{
  std::string name;
  std::vector<std::pair<int, int>> empty;  // (axis 0 x / 1 y, 0 first / 1 last)
  bool nan_in_first_x;
  // Expected plane codes, numbered 2 * axis + end: 0 is the first x plane, 1 the last x, 2 the
  // first y and 3 the last y.
  std::vector<unsigned int> codes;
};

PELVAR::volume<float> WithEmptyPlanes(const PlaneCase& c)
{
  // The function is at least 1 over the grid, so zeros come from the cleared planes alone.
  PELVAR::volume<float> v = Image(5, 4, 3, 1.0f, [](double x, double y, double z) { return 1 + x + 10 * y + 100 * z; });
  for (const auto& e : c.empty)
    for (int64_t k = 0; k < 3; k++) {
      if (e.first == 0)
        for (int64_t j = 0; j < 4; j++) v(e.second ? 4 : 0, j, k) = 0.0f;
      else
        for (int64_t i = 0; i < 5; i++) v(i, e.second ? 3 : 0, k) = 0.0f;
    }
  // Written after the clearing, so the plane is zero but for one NaN. Such a plane must not be
  // reported as empty.
  if (c.nan_in_first_x) v(0, 2, 1) = std::numeric_limits<float>::quiet_NaN();
  return v;
}

} // namespace

class EmptyPlanes : public ::testing::TestWithParam<PlaneCase> {};

TEST_P(EmptyPlanes, Detection)
{
  const PlaneCase c = GetParam();
  const ECScan s = Scan(WithEmptyPlanes(c), Acq(0, 1, 0));
  // The vector starts with a stale entry to show that the call replaces its contents, also when no
  // plane is found.
  std::vector<unsigned int> pi = {9};
  EXPECT_EQ(s.HasEmptyPlane(pi), !c.codes.empty());
  // Codes are expected in ascending order, whatever order the planes were cleared in; the case
  // with every plane cleared lists them mixed up on purpose.
  EXPECT_EQ(pi, c.codes);
}

INSTANTIATE_TEST_SUITE_P(
  Cases, EmptyPlanes,
  ::testing::Values(PlaneCase{"none", {}, false, {}}, PlaneCase{"firstx", {{0, 0}}, false, {0}},
                    PlaneCase{"firstx_nan", {{0, 0}}, true, {}},
                    PlaneCase{"x_both_last_y", {{0, 0}, {0, 1}, {1, 1}}, false, {0, 1, 3}},
                    PlaneCase{"all", {{1, 0}, {0, 1}, {1, 1}, {0, 0}}, false, {0, 1, 2, 3}}),
  [](const ::testing::TestParamInfo<PlaneCase>& i) { return i.param.name; });

TEST(ECScan, FillEmptyPlanes)
{
  const MmFunction f = [](double x, double y, double z) { return 1 + x + 10 * y + 100 * z; };
  {  // phase encoding along y: y planes take the mean with the opposite edge, x planes copy
    // This copy keeps the unfilled values, so the expectations below are computed from the input
    // and not from the scan's own result.
    PELVAR::volume<float> v = Image(5, 4, 3, 1.0f, f);
    for (int64_t k = 0; k < 3; k++) {
      for (int64_t i = 0; i < 5; i++) { v(i, 0, k) = 0.0f; v(i, 3, k) = 0.0f; }
      for (int64_t j = 0; j < 4; j++) v(0, j, k) = 0.0f;
    }
    ECScan s = Scan(v, Acq(0, 1, 0));
    // The order of the list matters, since each plane sees those filled before it: the last y
    // plane uses the new first one, and the x plane copies rows that are already complete.
    s.FillEmptyPlane({2, 3, 0});
    const PELVAR::volume<float>& r = s.GetIma();
    for (int64_t k = 0; k < 3; k++) {
      for (int64_t i = 1; i < 5; i++) {
        // At i = 1, k = 0 the neighbour is 12 and the opposite edge 0, so the first plane gets 6.
        // The last plane then takes 0.5 * 22 + 0.5 * 6 = 14.
        const float p0 = 0.5f * v(i, 1, k) + 0.5f * 0.0f;  // the last plane is still empty
        EXPECT_EQ(r(i, 0, k), p0);
        EXPECT_EQ(r(i, 3, k), 0.5f * v(i, 2, k) + 0.5f * p0);
      }
      for (int64_t j = 0; j < 4; j++) EXPECT_EQ(r(0, j, k), r(1, j, k));
    }
  }
  {  // an invalid code stops the list after the planes before it
    PELVAR::volume<float> v = Image(5, 4, 3, 1.0f, f);
    for (int64_t k = 0; k < 3; k++)
      for (int64_t j = 0; j < 4; j++) v(0, j, k) = 0.0f;
    // With phase encoding along x, the x plane is the one averaged with the opposite edge.
    ECScan s = Scan(v, Acq(1, 0, 0));
    EXPECT_EQ(FirstLine([&] { s.FillEmptyPlane({0, 7}); }), "DRAVEL::ECScan::FillEmptyPlane: Invalid plane index");
    // The plane filled before the bad code stays filled: 0.5 * 122 + 0.5 * 125 = 123.5.
    EXPECT_EQ(s.GetIma()(0, 2, 1), 0.5f * v(1, 2, 1) + 0.5f * v(4, 2, 1));
  }
}

TEST(ECScan, SetPolation)
{
  ECScan y = Scan(Constant(4, 4, 4, 2.0f, 1.0f), Acq(0, 1, 0));
  // Settings are passed on to the scan's image. Extrapolation is marked valid along the
  // phase-encode axis alone, and the sign of that direction plays no part, as the scan with -1
  // along x shows.
  y.SetPolation(PolationPara());
  EXPECT_EQ(y.GetIma().getinterpolationmethod(), PELVAR::spline);
  EXPECT_EQ(y.GetIma().getsplineorder(), 3);
  EXPECT_EQ(y.GetIma().getextrapolationmethod(), PELVAR::periodic);
  EXPECT_EQ(y.GetIma().getextrapolationvalidity(), (std::vector<bool>{false, true, false}));
  ECScan x = Scan(Constant(4, 4, 4, 2.0f, 1.0f), Acq(-1, 0, 0));
  x.SetPolation(PolationPara());
  EXPECT_EQ(x.GetIma().getextrapolationvalidity(), (std::vector<bool>{true, false, false}));
  x.SetPolation(PolationPara(PELVAR::trilinear, PELVAR::mirror, false, PELVAR::spline, 0.01));
  EXPECT_EQ(x.GetIma().getinterpolationmethod(), PELVAR::trilinear);
  EXPECT_EQ(x.GetIma().getextrapolationmethod(), PELVAR::mirror);
  // With the validity flag off, no axis accepts extrapolated samples, not even the phase-encode
  // one.
  EXPECT_EQ(x.GetIma().getextrapolationvalidity(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(x.GetPolation().GetS2VInterp(), PELVAR::spline);
}

// ---- unwarping into model space ------------------------------------------------------------

namespace {

const int64_t kXs = 20, kYs = 18, kZs = 12;
const float kVx = 2.0f;

// A smooth object, in millimetres.
double Object(double x, double y, double z)
{
  // The shortest wavelength is 2 * pi / 0.09, about 70 mm or 35 voxels, so interpolation error
  // stays small next to the distortions under test. Values lie between 60 and 140.
  return 100.0 + 30.0 * std::sin(0.08 * x + 0.3) * std::cos(0.07 * y - 0.2) + 10.0 * std::cos(0.09 * z);
}

} // namespace

TEST(Unwarp, UnmovedScanWithoutFieldsIsUnchanged)
{
  for (const PolationPara& pp : {kTrilinear, PolationPara()}) {
    ECScan s = Scan(Image(kXs, kYs, kZs, kVx, Object), Acq(0, 1, 0));
    s.SetPolation(pp);
    // The mask goes in with the wrong size, voxel size and content, to show that the call reshapes
    // and overwrites it.
    PELVAR::volume<float> mask = Constant(2, 2, 2, 1.0f, 5.0f);
    const PELVAR::volume<float> u = s.GetUnwarpedIma(nullptr, mask);
    ASSERT_EQ(u.xsize(), kXs);
    ASSERT_EQ(mask.xsize(), kXs);
    EXPECT_EQ(mask.getinterpolationmethod(), PELVAR::trilinear);
    double maxdiff = 0.0;
    for (int64_t k = 0; k < kZs; k++)
      for (int64_t j = 0; j < kYs; j++)
        for (int64_t i = 0; i < kXs; i++) {
          maxdiff = std::max(maxdiff, static_cast<double>(std::fabs(u(i, j, k) - s.GetIma()(i, j, k))));
          // Edge voxels are sampled exactly on the border of the grid and have to count as inside.
          EXPECT_EQ(mask(i, j, k), 1.0f);
        }
    EXPECT_LT(maxdiff, 1e-3);
  }
}

TEST(Unwarp, RigidMovementIsUndone)
{
  // The acquired volume is the object moved by R: scan(s) = object(R^-1 s).
  const PELVAR::volume<float> grid = Constant(kXs, kYs, kZs, kVx, 0.0f);
  // Three translations in millimetres followed by three rotations in radians.
  const NEWMAT::ColumnVector p = Vec({1.5, -1.0, 0.7, 0.02, -0.015, 0.04});
  ScanMovementModel mm(0);
  mm.SetParams(p);
  const NEWMAT::Matrix iR = mm.InverseMovementMatrix(grid);
  const PELVAR::volume<float> acquired = Image(kXs, kYs, kZs, kVx, [&](double x, double y, double z) {
    return Object(iR(1, 1) * x + iR(1, 2) * y + iR(1, 3) * z + iR(1, 4), iR(2, 1) * x + iR(2, 2) * y + iR(2, 3) * z + iR(2, 4),
                  iR(3, 1) * x + iR(3, 2) * y + iR(3, 3) * z + iR(3, 4));
  });
  ECScan s = Scan(acquired, Acq(0, 1, 0));
  s.SetPolation(kTrilinear);
  s.SetParams(p, ParametersType::Movement);
  PELVAR::volume<float> mask;
  const PELVAR::volume<float> u = s.GetUnwarpedIma(nullptr, mask);
  // The error is measured before and after unwarping. The lower bound on the first proves that the
  // movement was large enough to matter, so the second cannot pass on an almost undistorted image.
  double before = 0.0, after = 0.0;
  int64_t n = 0;
  // Two voxels are left out on each side because the movement carries samples near the border out
  // of the acquired volume.
  for (int64_t k = 2; k < kZs - 2; k++)
    for (int64_t j = 2; j < kYs - 2; j++)
      for (int64_t i = 2; i < kXs - 2; i++) {
        const double truth = Object(i * kVx, j * kVx, k * kVx);
        ASSERT_EQ(mask(i, j, k), 1.0f);
        before = std::max(before, std::fabs(acquired(i, j, k) - truth));
        after = std::max(after, std::fabs(u(i, j, k) - truth));
        n++;
      }
  EXPECT_GT(n, 0);
  EXPECT_GT(before, 2.0);
  EXPECT_LT(after, 0.3);
}

TEST(Unwarp, OffResonanceShiftAlongPhaseEncoding)
{
  // 10 Hz with readout 0.05 s along +y is half a voxel: 1 mm. The EC offset and a
  // susceptibility field of the same size must give the same image.
  const PELVAR::volume<float> acquired =
    Image(kXs, kYs, kZs, kVx, [](double x, double y, double z) { return Object(x, y - 1.0, z); });
  ECScan ec = Scan(acquired, Acq(0, 1, 0, 0.05));
  ec.SetPolation(kTrilinear);
  // The fourth coefficient of the linear model is the constant term. It contributes to the field
  // even though this model does not estimate it.
  ec.SetParams(Vec({0, 0, 0, 10.0}), ParametersType::EC);
  ECScan su = Scan(acquired, Acq(0, 1, 0, 0.05));
  su.SetPolation(kTrilinear);
  auto susc = std::make_shared<const PELVAR::volume<float>>(Constant(kXs, kYs, kZs, kVx, 10.0f));

  PELVAR::volume<float> m1, m2, jac;
  // The three volumes hold the displacement in millimetres along x, y and z: 10 Hz * 0.05 s * 2 mm
  // = 1 mm along y and nothing along x. A constant shift neither stretches nor compresses, so the
  // Jacobian is 1.
  const PELVAR::volume<float> df = ec.FieldForScanToModelTransform(nullptr, m1, jac);
  ASSERT_EQ(df.tsize(), 3);
  EXPECT_NEAR(df(5, 5, 5, 1), 1.0f, 1e-6);
  EXPECT_EQ(df(5, 5, 5, 0), 0.0f);
  EXPECT_NEAR(jac(5, 5, 5), 1.0f, 1e-5);
  const PELVAR::volume<float> u1 = ec.GetUnwarpedIma(nullptr, m1);
  const PELVAR::volume<float> u2 = su.GetUnwarpedIma(susc, m2);
  // The upper y limit is tighter since samples are taken half a voxel towards +y. In the last row
  // that reaches past the end, where periodic extrapolation mixes in the opposite edge.
  for (int64_t k = 1; k < kZs - 1; k++)
    for (int64_t j = 1; j < kYs - 2; j++)
      for (int64_t i = 1; i < kXs - 1; i++) {
        EXPECT_NEAR(u1(i, j, k), Object(i * kVx, j * kVx, k * kVx), 0.15);  // half-voxel trilinear error
        EXPECT_NEAR(u2(i, j, k), u1(i, j, k), 1e-4);
      }
}

TEST(Unwarp, JacobianOfAFieldGradient)
{
  // Field 2 Hz/mm along y: displacement 0.2 y mm (y from the centre), Jacobian 1.2.
  // An object compressed accordingly, with its intensity divided by 1.2, unwarps
  // back to the object.
  const double cy = (kYs - 1) / 2.0 * kVx;
  // The centre of the axis is 8.5 * 2 = 17 mm. A point 10 mm from it has a field of 20 Hz, moves
  // by 20 * 0.05 * 2 = 2 mm and appears at 12 mm; reading back, 12 / 1.2 = 10.
  const PELVAR::volume<float> acquired = Image(kXs, kYs, kZs, kVx, [cy](double x, double y, double z) {
    return Object(x, (y - cy) / 1.2 + cy, z) / 1.2;
  });
  ECScan s = Scan(acquired, Acq(0, 1, 0, 0.05));
  s.SetPolation(kTrilinear);
  s.SetParams(Vec({0, 2.0, 0, 0}), ParametersType::EC);
  PELVAR::volume<float> mask, jac;
  s.FieldForScanToModelTransform(nullptr, mask, jac);
  // The mirrored ends bend the spline through the ramp a little near the edges.
  for (int64_t j = 3; j < kYs - 3; j++) EXPECT_NEAR(jac(4, j, 4), 1.2f, 5e-3) << j;
  for (int64_t j = 6; j < kYs - 6; j++) EXPECT_NEAR(jac(4, j, 4), 1.2f, 1e-4) << j;
  const PELVAR::volume<float> u = s.GetUnwarpedIma(nullptr, mask);
  // At the ends of y the displacement is 0.2 * 17 = 3.4 mm, or 1.7 voxels, which takes samples
  // outside the volume. The five-row margin also avoids the rows where the Jacobian wavers.
  for (int64_t k = 1; k < kZs - 1; k++)
    for (int64_t j = 5; j < kYs - 5; j++)
      for (int64_t i = 1; i < kXs - 1; i++) EXPECT_NEAR(u(i, j, k), Object(i * kVx, j * kVx, k * kVx), 0.2);
}

TEST(Unwarp, MaskMarksSamplesOutsideTheFieldOfView)
{
  // Translated by 3 mm (1.5 voxels) along x and along y. Extrapolation counts as valid
  // along the phase-encode axis y only, so only the x edge loses voxels.
  ECScan s = Scan(Image(kXs, kYs, kZs, kVx, Object), Acq(0, 1, 0));
  s.SetPolation(kTrilinear);
  s.SetParams(Vec({3.0, 3.0, 0, 0, 0, 0}), ParametersType::Movement);
  const NEWMAT::Matrix F = s.ForwardMovementMatrix();
  PELVAR::volume<float> mask;
  const PELVAR::volume<float> u = s.GetUnwarpedIma(nullptr, mask);
  int64_t zeros = 0;
  for (int64_t k = 0; k < kZs; k++)
    for (int64_t j = 0; j < kYs; j++)
      for (int64_t i = 0; i < kXs; i++) {
        // Without rotation the sampled x position depends on i alone, so the expected mask can be
        // computed from one row of the matrix.
        const double xs = (F(1, 1) * i * kVx + F(1, 4)) / kVx;
        const float expect = (xs >= 0.0 && xs <= kXs - 1) ? 1.0f : 0.0f;
        EXPECT_EQ(mask(i, j, k), expect) << i << "," << j << "," << k;
        if (expect == 0.0f) zeros++;
      }
  // A shift of 1.5 voxels puts two x columns outside the range 0 to 19: 2 * 18 * 12 = 432 voxels.
  // Were y treated like x, the count would be higher.
  EXPECT_EQ(zeros, 2 * kYs * kZs);
  EXPECT_EQ(mask.getextrapolationmethod(), PELVAR::mirror);
}

TEST(Unwarp, OriginalAndVolumetricForms)
{
  ECScan s = Scan(Image(kXs, kYs, kZs, kVx, Object), Acq(0, 1, 0));
  s.SetPolation(kTrilinear);
  s.SetParams(Vec({1.0, 0.5, 0, 0, 0, 0.03}), ParametersType::Movement);
  s.SetParams(Vec({0.1, 0.2, 0.0, 5.0}), ParametersType::EC);
  PELVAR::volume<float> mask;
  const PELVAR::volume<float> u = s.GetUnwarpedIma(nullptr, mask);
  const PELVAR::volume<float> o = s.GetUnwarpedOriginalIma(nullptr);
  // Passed with the wrong shape, to show that the call resizes it to the scan's grid with three
  // volumes, one derivative per axis.
  PELVAR::volume<float> deriv(3, 3, 3);
  const PELVAR::volume<float> v = s.GetVolumetricUnwarpedIma(nullptr, deriv);
  ASSERT_EQ(deriv.tsize(), 3);
  ASSERT_EQ(deriv.xsize(), kXs);
  for (int64_t k = 0; k < kZs; k++)
    for (int64_t j = 0; j < kYs; j++)
      for (int64_t i = 0; i < kXs; i++) {
        // Nothing has altered the working image since construction, so unwarping the original
        // gives identical values. The volumetric form is allowed a small rounding difference.
        EXPECT_EQ(o(i, j, k), u(i, j, k));
        EXPECT_NEAR(v(i, j, k), u(i, j, k), 1e-4);
      }
  // The derivative along x of the resampled object is not zero inside.
  EXPECT_GT(std::fabs(deriv(10, 9, 6, 0)), 0.01);

}

TEST(Unwarp, JacobianMatchesTheThreeDimensionalSpline)
{
  // A field that is not a polynomial of low degree along y, and ends that matter.
  const PELVAR::volume<float> ima = Constant(7, 9, 5, 2.0f, 1.0f);
  auto ec = std::make_shared<CubicScanECModel>(false);
  NEWMAT::ColumnVector p(20);
  // Coefficients shrink with the square of their index and every third one changes sign, so the
  // field has a mix of terms without any simple symmetry. The twentieth is the constant term and
  // stays zero, having no effect on a derivative.
  for (int i = 1; i <= 19; i++) p(i) = 0.3 / (i * i) * ((i % 3) ? 1.0 : -1.0);
  p(11) = 0.05;  // y^3
  // The parameters must be in place before the scan is built, as the scan clones the model.
  ec->SetParams(p);
  const ECScan s = Scan(ima, Acq(0, -1, 0, 0.07), 0, ec);
  PELVAR::volume<float> mask, jac;
  s.FieldForScanToModelTransform(nullptr, mask, jac);
  const PELVAR::volume<float> f = ec->ECField(ima);
  std::vector<float> vy(static_cast<size_t>(f.nvoxels()));
  // Hz times the signed readout time is a displacement in voxels along y, which is the unit the
  // spline derivative below needs.
  for (int64_t v = 0; v < f.nvoxels(); v++) vy[static_cast<size_t>(v)] = static_cast<float>(-0.07 * f.fbegin()[v]);
  const BEXLOR::Bexlor<float> spl(vy.data(), {7, 9, 5}, std::vector<BEXLOR::ExtrapolationType>(3, BEXLOR::Mirror), 3,
                                  false, Utilities::NoOfThreads(0), 1e-8, false);
  // The scan's Jacobian is that of the voxel displacement field by the one Jacobian
  // both directions use, on the faces of the grid as well.
  PELVAR::volume<float> dvox(7, 9, 5, 3);
  // The volumes of a displacement field lie one after the other, so the offset of one volume
  // length addresses the y component.
  for (int64_t v = 0; v < f.nvoxels(); v++) dvox.nsfbegin()[f.nvoxels() + v] = vy[static_cast<size_t>(v)];
  PELVAR::copybasicproperties(ima, dvox);
  const PELVAR::volume<float> ref = FieldUtils::GetJacobian(dvox, Acq(0, -1, 0, 0.07));
  for (unsigned int k = 0; k < 5; k++)
    for (unsigned int j = 0; j < 9; j++)
      for (unsigned int i = 0; i < 7; i++) {
        EXPECT_NEAR(jac(i, j, k), ref(i, j, k), 1e-6) << i << "," << j << "," << k;
        // The direct comparison leaves out the x and z faces but keeps both ends of y, the axis
        // along which the derivative is taken.
        if (i == 0 || i == 6 || k == 0 || k == 4) continue;
        // The Jacobian of a displacement along one axis is 1 plus the slope of that displacement
        // along the same axis.
        EXPECT_NEAR(jac(i, j, k), 1.0 + spl.DerivXYZ(i, j, k, 1), 1e-5) << i << "," << j << "," << k;
      }
  EXPECT_EQ(FirstLine([&] {
              // A second component of 1e-7 is enough for a refusal, so the test for zero has no
              // tolerance.
              const ECScan two = Scan(ima, AcqPara(Vec({0, 1, 1e-7}), 0.05), 0, ec);
              PELVAR::volume<float> m, jj;
              two.FieldForScanToModelTransform(nullptr, m, jj);
            }),
            "DRAVEL::FieldUtils::GetJacobian: Phase encode vector must have exactly one non-zero component");
}

// A field linear along the phase-encode axis: the first and last rows of the axis keep a
// slope, not the slope 0 of a line mirrored about its end samples.
TEST(Unwarp, JacobianOfARampKeepsItsSlopeInTheEndRows)
{
  const PELVAR::volume<float> ima = Constant(6, 8, 4, 1.0f, 1.0f);
  auto ec = std::make_shared<LinearScanECModel>(false);
  // Set before the scan clones the model. With 1 mm voxels, Hz per millimetre and Hz per voxel are
  // the same number.
  ec->SetParams(Vec({0.0, 2.0, 0.0, 0.0}));  // 2 Hz per mm along y
  const ECScan s = Scan(ima, Acq(0, 1, 0, 0.05), 0, ec);
  PELVAR::volume<float> mask, jac;
  s.FieldForScanToModelTransform(nullptr, mask, jac);
  // 1 + 2 Hz/voxel * 0.05 s = 1.1 on average; the spline of the mirrored ramp wavers
  // about it but keeps a clear slope in the end rows.
  for (int64_t k = 0; k < 4; k++)
    for (int64_t i = 0; i < 6; i++) {
      // A slope of 0 in an end row would give a Jacobian of 1.0 and the full slope gives 1.1; the
      // limit sits halfway between.
      EXPECT_GT(jac(i, 0, k), 1.05f) << i << "," << k;
      EXPECT_GT(jac(i, 7, k), 1.05f) << i << "," << k;
      for (int64_t j = 0; j < 8; j++) EXPECT_NEAR(jac(i, j, k), 1.1f, 0.03f);
    }
}
