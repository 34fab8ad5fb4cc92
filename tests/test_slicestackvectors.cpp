// Gathering the scattered samples of a voxel column of slice stacks onto the regular
// z positions (tent weights, volume and slice of origin), and the Gaussian-process
// covariance of those samples over direction and shell, with its weighting.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "DravelHelperClasses.h"
#include "common/test_util.h"

using DRAVEL::Indicies2KMatrix;
using DRAVEL::Stacks2YVecsAndWgts;

namespace {

// Stands for a missing z coordinate or mask value in the cases below.
const float nan_f = std::numeric_limits<float>::quiet_NaN();

// One column (1 x 1 x nz x nt) of stacks, masks and z coordinates, slice k of volume
// t at [t][k].
struct Column {
  // Declared in this order because m and z are built from y to get its size, so y has to exist
  // first. Their values are then overwritten.
  PELVAR::volume<float> y, m, z;
  // The outer list runs over volumes and the inner one over slices. The first volume sets the
  // number of slices, which the others must share.
  Column(const std::vector<std::vector<float>>& yv, const std::vector<std::vector<float>>& mv,
         const std::vector<std::vector<float>>& zv)
    : y(1, 1, int64_t(yv[0].size()), int64_t(yv.size())), m(y), z(y)
  {
    for (size_t t = 0; t < yv.size(); t++)
      for (size_t k = 0; k < yv[t].size(); k++) {
        y(0, 0, int64_t(k), int64_t(t)) = yv[t][k];
        m(0, 0, int64_t(k), int64_t(t)) = mv[t][k];
        z(0, 0, int64_t(k), int64_t(t)) = zv[t][k];
      }
  }
};

// An expected contribution: the z position that a sample reaches and its tent weight there, before
// the square root.
struct Entry {
  unsigned int pos;
  double wgt;
};

TEST(SliceStackVectors, SamplesEnterTheirPositionsWithTentWeights)
{
  // zsz 5, one volume; slice 0 carries the sample, the other slices are masked out.
  struct Case {
    float z, mask;
    std::vector<Entry> entries;
  };
  // The weight is one minus the distance to the position. At z = 2.25 position 2 gets 0.75 and
  // position 3 gets 0.25; at -0.5 half goes to position 0 and the other half falls off the grid. A
  // distance of exactly one gives no entry, so z = -1 and z = 5 leave nothing, and z = 2 reaches
  // position 2 alone.
  const std::vector<Case> cases = {
      {2.25f, 1.f, {{2, 0.75}, {3, 0.25}}},
      {-0.5f, 1.f, {{0, 0.5}}},
      {4.5f, 1.f, {{4, 0.5}}},
      {-1.f, 1.f, {}},
      {5.f, 1.f, {}},
      {2.f, 1.f, {{2, 1.0}}},
      {0.f, 1.f, {{0, 1.0}}},
      {4.f, 1.f, {{4, 1.0}}},
      {-0.75f, 1.f, {{0, 0.25}}},
      {4.75f, 1.f, {{4, 0.25}}},
      {2.f, 0.f, {}},
      {nan_f, 1.f, {}},
      {2.f, nan_f, {{2, 1.0}}},  // a NaN mask is not 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "z = " << c.z << ", mask = " << c.mask);
    // The unmasked sample has the value 7 and the others 1, so a masked slice that slipped in
    // would alter the count and could alter the value.
    const Column col({{7.f, 1.f, 1.f, 1.f, 1.f}}, {{c.mask, 0.f, 0.f, 0.f, 0.f}}, {{c.z, 1.f, 2.f, 3.f, 4.f}});
    Stacks2YVecsAndWgts s(5, 1);
    s.MakeVectors(col.y, col.m, col.z, 0, 0);
    ASSERT_EQ(s.NVox(), 5u);
    std::vector<unsigned int> expected_n(5, 0);
    for (const Entry& e : c.entries) {
      expected_n[e.pos]++;
      ASSERT_EQ(s.NVal(e.pos), 1u) << "position " << e.pos;
      // Weights are kept as square roots and the data come multiplied by them: a weight of 0.75
      // gives 0.866 and 7 becomes 6.06.
      EXPECT_DOUBLE_EQ(s.StdSqrtWgt(e.pos)[0], std::sqrt(e.wgt)) << "position " << e.pos;
      const NEWMAT::ColumnVector swy = s.SqrtWgtYVec(e.pos);
      ASSERT_EQ(swy.Nrows(), 1);
      EXPECT_DOUBLE_EQ(swy(1), std::sqrt(e.wgt) * 7.0) << "position " << e.pos;
      EXPECT_EQ(s.Indx(e.pos)[0], std::make_pair(0, 0));
    }
    // Catches samples at positions that the case does not list, where the count must be zero.
    for (unsigned int p = 0; p < 5; p++) EXPECT_EQ(s.NVal(p), expected_n[p]) << "position " << p;
  }
}

TEST(SliceStackVectors, ColumnsInOrderOfVolumeThenSliceAndCountsResetPerColumn)
{
  // Two volumes of 3 slices on a 2 x 1 grid; column 0 puts slices 0 and 1 of both
  // volumes at position 1, column 1 only slice 2 of volume 1.
  PELVAR::volume<float> y(2, 1, 3, 2), m(2, 1, 3, 2), z(2, 1, 3, 2);
  y = 5.0f;
  m = 0.0f;
  z = 1.0f;
  for (int64_t t = 0; t < 2; t++)
    for (int64_t k = 0; k < 2; k++) m(0, 0, k, t) = 1.0f;
  m(1, 0, 2, 1) = 1.0f;
  z(1, 0, 2, 1) = 2.0f;
  Stacks2YVecsAndWgts s(3, 2);
  s.MakeVectors(y, m, z, 0, 0);
  ASSERT_EQ(s.NVal(1), 4u);
  const std::vector<std::pair<int, int>> order = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  // The pairs are (volume, slice), with the slice running fastest.
  for (size_t n = 0; n < 4; n++) EXPECT_EQ(s.Indx(1)[n], order[n]);
  // The same object is used for the next column, so the counts of the first must not carry over.
  s.MakeVectors(y, m, z, 1, 0);
  EXPECT_EQ(s.NVal(0), 0u);
  EXPECT_EQ(s.NVal(1), 0u);
  EXPECT_EQ(s.NVal(2), 1u);
  EXPECT_EQ(s.Indx(2)[0], std::make_pair(1, 2));
  // The room keeps what earlier columns or the construction left there.
  ASSERT_EQ(s.Indx(1).size(), 6u);
  // The room is three slots per volume, here 6. Slot 0 still holds the pair from column 0, and
  // slot 5 was never filled, as that column used four. Entries at or beyond NVal therefore carry
  // no meaning for the current column.
  EXPECT_EQ(s.Indx(1)[0], std::make_pair(0, 0));
  EXPECT_EQ(s.Indx(1)[5], std::make_pair(-1, -1));
  // An empty position: no weights, a 0 x 0 vector and a 0 x 0 covariance.
  EXPECT_TRUE(s.StdSqrtWgt(0).empty());
  EXPECT_EQ(s.SqrtWgtYVec(0).Nrows(), 0);
  const std::vector<std::vector<NEWMAT::ColumnVector>> bvecs(2, std::vector<NEWMAT::ColumnVector>(3));
  // With no samples there is no covariance to evaluate, so the unset b-vectors do no harm.
  const Indicies2KMatrix K(bvecs, {0, 0}, {1000.0}, s.Indx(0), s.StdSqrtWgt(0), s.NVal(0), {0.0, 0.0, 0.0});
  EXPECT_EQ(K.GetKMatrix().Nrows(), 0);
  EXPECT_EQ(K.GetKMatrix().Ncols(), 0);
}

TEST(SliceStackVectors, PositionOfferedMoreThanItsRoomKeepsEverySample)
{
  // One volume, four of its slices within a voxel of position 2: more than 3 * tsize.
  const Column col({{1.f, 2.f, 3.f, 4.f, 5.f}}, {{1.f, 1.f, 1.f, 1.f, 0.f}}, {{2.f, 2.5f, 1.5f, 2.f, 0.f}});
  // The room starts at 3 slots for one volume, and the fourth sample must make it grow instead of
  // being dropped.
  Stacks2YVecsAndWgts s(5, 1);
  s.MakeVectors(col.y, col.m, col.z, 0, 0);
  ASSERT_EQ(s.NVal(2), 4u);
  for (int k = 0; k < 4; k++) EXPECT_EQ(s.Indx(2)[k], std::make_pair(0, k));
  const std::vector<double> sw = s.StdSqrtWgt(2);
  // The distances to position 2 are 0, 0.5, 0.5 and 0, which gives weights of 1, 0.5, 0.5 and 1.
  const std::vector<double> expected = {1.0, std::sqrt(0.5), std::sqrt(0.5), 1.0};
  for (int k = 0; k < 4; k++) EXPECT_DOUBLE_EQ(sw[k], expected[k]);
  const NEWMAT::ColumnVector swy = s.SqrtWgtYVec(2);
  ASSERT_EQ(swy.Nrows(), 4);
  for (int k = 0; k < 4; k++) EXPECT_DOUBLE_EQ(swy(k + 1), expected[k] * double(k + 1));
  // The slice at z = 1.5 gives its other half to position 1, and the slice at 2.5 gives its other
  // half to position 3.
  EXPECT_EQ(s.NVal(1), 1u);
  EXPECT_EQ(s.NVal(3), 1u);
}

TEST(SliceStackVectors, AccessorsPastThePositionsAreRefused)
{
  const Stacks2YVecsAndWgts s(5, 2);
  // The positions are 0 to 4, so 5 is the first index past the end.
  EXPECT_EQ(test_util::message_of([&] { s.StdSqrtWgt(5); }), "DRAVEL::Stacks2YVecsAndWgts::StdSqrtWgt: indx out of range");
  EXPECT_EQ(test_util::message_of([&] { s.SqrtWgtYVec(5); }), "DRAVEL::Stacks2YVecsAndWgts::SqrtWgtYVec: indx out of range");
}

NEWMAT::ColumnVector bvec(double x, double y, double z)
{
  NEWMAT::ColumnVector b(3);
  b(1) = x;
  b(2) = y;
  b(3) = z;
  return b;
}

TEST(SliceStackCovariance, DirectionShellAndWeightTerms)
{
  // Two samples: volume 0 and volume 1, slice 0 each. sigma^2 = 2, noise per shell.
  const double s2 = 2.0, ln2 = std::log(2.0);
  // The parameters in thpar are in natural units: signal variance, angular range, then a length
  // over b-values if there are two shells, and last one noise variance per shell. That makes three
  // values for one shell and five for two.
  struct Case {
    const char* what;
    NEWMAT::ColumnVector b0, b1;
    std::vector<unsigned int> grpi;
    std::vector<double> grpb, thpar, wgt;
    double k01, k00, k11;  // K(0,1), K(0,0), K(1,1)
  };
  // The spherical term is 1 - 1.5 r + 0.5 r^3 with r = theta / a. For r = 0.5 this is 1 - 0.75 +
  // 0.0625 = 5/16, so the covariance is 0.625.
  const double sph_half = s2 * 5.0 / 16.0;  // a = 1, theta = 0.5
  // Opposite vectors count as the same direction. Orthogonal ones are pi/2 apart, beyond the range
  // of 1, and give zero. Distance between shells is measured in log b: 1000 and 2000 differ by ln
  // 2, which gives 2 * exp(-0.24) = 1.57. Weights 2 and 3 turn 0.625 into 3.75, and the diagonal
  // becomes 8.1 and 18.1, with the noise of 0.1 unscaled.
  const std::vector<Case> cases = {
      {"b and -b", bvec(0, 0, 1), bvec(0, 0, -1), {0, 0}, {1000}, {s2, 1.0, 0.1}, {1, 1}, s2, s2 + 0.1, s2 + 0.1},
      {"orthogonal beyond a", bvec(1, 0, 0), bvec(0, 1, 0), {0, 0}, {1000}, {s2, 1.0, 0.1}, {1, 1}, 0.0, s2 + 0.1,
       s2 + 0.1},
      {"a = 1, theta = 0.5", bvec(1, 0, 0), bvec(std::cos(0.5), std::sin(0.5), 0), {0, 0}, {1000}, {s2, 1.0, 0.1},
       {1, 1}, sph_half, s2 + 0.1, s2 + 0.1},
      {"shells 1000 and 2000, l = 1", bvec(0, 1, 0), bvec(0, 1, 0), {0, 1}, {1000, 2000}, {s2, 1.0, 1.0, 0.1, 0.3},
       {1, 1}, s2 * std::exp(-ln2 * ln2 / 2.0), s2 + 0.1, s2 + 0.3},
      {"same shell of two", bvec(0, 1, 0), bvec(0, 1, 0), {1, 1}, {1000, 2000}, {s2, 1.0, 1.0, 0.1, 0.3}, {1, 1}, s2,
       s2 + 0.3, s2 + 0.3},
      {"weights scale the signal, not the noise", bvec(1, 0, 0), bvec(std::cos(0.5), std::sin(0.5), 0), {0, 0},
       {1000}, {s2, 1.0, 0.1}, {2, 3}, 6.0 * sph_half, 4.0 * s2 + 0.1, 9.0 * s2 + 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> hpar;
    // The covariance takes its hyperparameters as logarithms.
    for (double t : c.thpar) hpar.push_back(std::log(t));
    const std::vector<std::vector<NEWMAT::ColumnVector>> bvecs = {{c.b0}, {c.b1}};
    const std::vector<std::pair<int, int>> indx = {{0, 0}, {1, 0}};
    const Indicies2KMatrix K(bvecs, c.grpi, c.grpb, indx, c.wgt, 2, hpar);
    const NEWMAT::Matrix& k = K.GetKMatrix();
    ASSERT_EQ(k.Nrows(), 2);
    EXPECT_NEAR(k(1, 2), c.k01, 1e-12);
    // Symmetry is expected to the bit, not within a tolerance.
    EXPECT_EQ(k(2, 1), k(1, 2));
    EXPECT_NEAR(k(1, 1), c.k00, 1e-12);
    EXPECT_NEAR(k(2, 2), c.k11, 1e-12);
    // The prediction point carries no weight: the vector to sample 0's own direction
    // and shell is sigma^2 times sample 0's weight; to sample 1's, the k01 term over w0.
    const NEWMAT::RowVector kv0 = K.GetkVector(c.b0, c.grpi[0]);
    const NEWMAT::RowVector kv1 = K.GetkVector(c.b1, c.grpi[1]);
    ASSERT_EQ(kv0.Ncols(), 2);
    EXPECT_NEAR(kv0(1), s2 * c.wgt[0], 1e-12);
    // With weights 2 and 3, k01 is 3.75. Dividing by the prediction point's weight of 3 leaves
    // 1.25, which is 0.625 times the weight of sample 0.
    EXPECT_NEAR(kv1(1), c.k01 / c.wgt[1], 1e-12);
    EXPECT_NEAR(kv0(2), c.k01 / c.wgt[0], 1e-12);
  }
}

TEST(SliceStackCovariance, AngleAtTheRangeGivesZero)
{
  // Going through cos and acos gives the angle as recomputed from a dot product, rounding
  // included, so the range matches it closely. At r = 1 the term is 1 - 1.5 + 0.5 = 0.
  const double theta = std::acos(std::cos(0.7));
  const std::vector<std::vector<NEWMAT::ColumnVector>> bvecs = {{bvec(1, 0, 0)}, {bvec(std::cos(0.7), std::sin(0.7), 0)}};
  const Indicies2KMatrix K(bvecs, {0, 0}, {1000}, {{0, 0}, {1, 0}}, {1, 1}, 2, {0.0, std::log(theta), 0.0});
  EXPECT_NEAR(K.GetKMatrix()(1, 2), 0.0, 1e-12);
}

TEST(SliceStackCovariance, SamplesThatDoNotFitTheListsAreRefused)
{
  // Volume 0 has two slices and volume 1 has one, so the pair (0, 1) is valid while (1, 1) is past
  // the end.
  const std::vector<std::vector<NEWMAT::ColumnVector>> bvecs = {{bvec(1, 0, 0), bvec(0, 1, 0)}, {bvec(0, 0, 1)}};
  // Being logarithms, zeros mean that each parameter is 1. Three values suit one shell and five
  // suit two.
  const std::vector<double> hp1 = {0.0, 0.0, 0.0}, hp2 = {0.0, 0.0, 0.0, 0.0, 0.0};
  struct Case {
    const char* what;
    std::vector<unsigned int> grpi;
    std::vector<double> grpb;
    std::vector<std::pair<int, int>> indx;
    std::vector<double> wgt, hpar;
    unsigned int nval;
  };
  // Each case breaks a single condition and keeps the other lists consistent, so the refusal can
  // be put down to that condition.
  const std::vector<Case> cases = {
      {"volume past the b-vectors", {0, 0, 0}, {1000}, {{0, 0}, {2, 0}}, {1, 1}, hp1, 2},
      {"slice past the b-vectors", {0, 0}, {1000}, {{0, 0}, {1, 1}}, {1, 1}, hp1, 2},
      {"volume past the shells list", {0}, {1000}, {{0, 0}, {1, 0}}, {1, 1}, hp1, 2},
      {"shell without a b-value", {0, 2}, {1000, 2000}, {{0, 0}, {1, 0}}, {1, 1}, hp2, 2},
      {"unfilled slot", {0, 0}, {1000}, {{0, 0}, {-1, -1}}, {1, 1}, hp1, 2},
      {"fewer pairs than samples", {0, 0}, {1000}, {{0, 0}}, {1, 1}, hp1, 2},
      {"fewer weights than samples", {0, 0}, {1000}, {{0, 0}, {1, 0}}, {1}, hp1, 2},
      {"two shells, one-shell hyperparameters", {0, 1}, {1000, 2000}, {{0, 0}, {1, 0}}, {1, 1}, hp1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_util::CoutCapture cap;
    const std::string thrown =
        test_util::message_of([&] { Indicies2KMatrix(bvecs, c.grpi, c.grpb, c.indx, c.wgt, c.nval, c.hpar); });
    const std::vector<std::string> lines = cap.Lines();
    ASSERT_FALSE(lines.empty()) << thrown;
    // The printed line states the reason, while the exception names the constructor.
    EXPECT_EQ(lines[0], "DRAVEL::Indicies2KMatrix::common_construction: sizes do not match the samples");
    EXPECT_NE(thrown.find("DRAVEL::Indicies2KMatrix::Indicies2KMatrix("), std::string::npos) << thrown;
  }
  // The same lists fit a sample set that stays inside them.
  EXPECT_NO_THROW(Indicies2KMatrix(bvecs, {0, 0}, {1000}, {{0, 1}, {1, 0}}, {1, 1}, 2, hp1));
}

TEST(SliceStackCovariance, PredictionShellOutsideTheMatrixIsRefused)
{
  const std::vector<std::vector<NEWMAT::ColumnVector>> bvecs = {{bvec(1, 0, 0)}, {bvec(0, 1, 0)}};
  const Indicies2KMatrix K(bvecs, {0, 1}, {1000, 2000}, {{0, 0}, {1, 0}}, {1, 1}, 2, {0.0, 0.0, 0.0, 0.0, 0.0});
  // With two shells, index 1 is the last valid one, and 2 is refused below.
  EXPECT_NO_THROW(K.GetkVector(bvec(0, 0, 1), 1));
  test_util::CoutCapture cap;
  const std::string thrown = test_util::message_of([&] { K.GetkVector(bvec(0, 0, 1), 2); });
  const std::vector<std::string> lines = cap.Lines();
  ASSERT_FALSE(lines.empty()) << thrown;
  EXPECT_EQ(lines[0], "DRAVEL::Indicies2KMatrix::GetkVector: shell index out of range");
}

} // namespace
