#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"

using namespace DRAVEL;

namespace {

NEWMAT::ColumnVector Vec(const std::vector<double>& v)
{
  NEWMAT::ColumnVector cv(static_cast<int>(v.size()));
  for (size_t i = 0; i < v.size(); i++) cv(static_cast<int>(i) + 1) = v[i];
  return cv;
}

ECScan UnmovedScan(const PELVAR::volume<float>& ima, const AcqPara& acq)
{
  return ECScan(ima, acq, DiffPara(Vec({1, 0, 0}), 1000.0), ScanMovementModel(0),
                MultiBandGroups(static_cast<unsigned int>(ima.zsize()), 1, 0),
                std::make_shared<LinearScanECModel>(false), 0, nullptr, 1.0);
}

struct HzCase
{
  std::vector<double> pe;
  double readout;
  float vx;
};

void PrintTo(const HzCase& c, std::ostream* os)
{
  *os << "pe (" << c.pe[0] << ", " << c.pe[1] << ", " << c.pe[2] << "), readout " << c.readout << " s, voxel " << c.vx
      << " mm";
}

class ScanToModelConversion : public ::testing::TestWithParam<HzCase> {};

} // namespace

// The scan-to-model field turns Hz into voxels exactly as the field utilities do: the
// factor pe * readout time is rounded to float once and multiplies the float field,
// so both directions of resampling (and the GPU build) see the same displacements.
TEST_P(ScanToModelConversion, MatchesTheFieldUtilitiesBitForBit)
{
  const HzCase c = GetParam();
  PELVAR::volume<float> ima(5, 4, 3);
  ima.setdims(c.vx, c.vx, c.vx);
  ima = 1.0f;
  // With a zero EC field the total field is the susceptibility field itself.
  auto susc = std::make_shared<PELVAR::volume<float>>(ima);
  for (int64_t v = 0; v < susc->nvoxels(); v++) susc->nsfbegin()[v] = 3.7f + 1.13f * static_cast<float>(v);
  const AcqPara acq(Vec(c.pe), c.readout);
  const ECScan s = UnmovedScan(ima, acq);
  const PELVAR::volume<float> got = s.FieldForScanToModelTransform(susc);
  const PELVAR::volume<float> want =
    FieldUtils::Voxel2MMDisplacements(FieldUtils::Hz2VoxelDisplacements(*susc, acq));
  ASSERT_EQ(got.tsize(), 3);
  for (int64_t t = 0; t < 3; t++)
    for (int64_t k = 0; k < 3; k++)
      for (int64_t j = 0; j < 4; j++)
        for (int64_t i = 0; i < 5; i++)
          EXPECT_EQ(got(i, j, k, t), want(i, j, k, t)) << i << "," << j << "," << k << "," << t;
}

INSTANTIATE_TEST_SUITE_P(ReviewScan, ScanToModelConversion,
                         ::testing::Values(HzCase{{0, 1, 0}, 0.07, 1.0f}, HzCase{{-1, 0, 0}, 0.0913, 1.0f},
                                           HzCase{{0, -1, 0}, 0.0517, 2.5f}));
