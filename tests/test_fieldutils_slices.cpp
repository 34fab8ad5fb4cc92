// The phase-encode inversion and its Jacobian redone in some z slices only: for a field
// changed in those slices they must give the whole-field forms' bits everywhere, the
// Jacobian also in the end slices whose spline rows read the changed ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "scan_test_util.h"

using namespace DRAVEL;
using scan_test_util::FirstLine;

namespace {

using Vol = PELVAR::volume<float>;

// The element counts are compared first, so memcmp never reads past the shorter buffer. Comparing
// bytes is stricter than comparing values: 0.0f and -0.0f differ here, and equal NaN patterns
// match. The count says nothing of the shape, so callers pass volumes of one geometry.
bool same_bits(const Vol& a, const Vol& b)
{
  return a.totalElements() == b.totalElements() &&
         std::memcmp(a.fbegin(), b.fbegin(), sizeof(float) * static_cast<size_t>(a.totalElements())) == 0;
}

// The axis counts from 0 while NEWMAT elements count from 1, so axis 1 sets pe(2), the y
// direction.
AcqPara acq_along(int axis)
{
  NEWMAT::ColumnVector pe(3);
  pe = 0.0;
  pe(axis + 1) = 1.0;
  return AcqPara(pe, 0.05);
}

// A smooth displacement (voxels) along the phase-encode axis, plus bump in the listed
// slices.
Vol field(const std::vector<unsigned int>& bumped)
{
  Vol f(9, 10, 14);
  for (int64_t k = 0; k < f.zsize(); k++)
    for (int64_t j = 0; j < f.ysize(); j++)
      for (int64_t i = 0; i < f.xsize(); i++) {
        // Along x the slope is at most 0.8 * 0.5 = 0.4, and a bump adds at most 0.4 * 0.7 = 0.28.
        // Along y the bounds are 0.29 and 0.16. The sum stays below 1, so position plus
        // displacement keeps increasing along a line and can be inverted.
        double v = 0.8 * std::sin(0.5 * i + 0.3 * j + 0.2 * k) + 0.05 * j;
        // An unlisted slice goes through exactly the same arithmetic as in field({}), so its bits
        // match the unbumped field. The slice-wise comparison rests on that.
        for (unsigned int b : bumped)
          if (static_cast<int64_t>(b) == k) v += 0.4 * std::cos(0.7 * i - 0.4 * j);
        f(i, j, k) = static_cast<float>(v);
      }
  return f;
}

} // namespace

TEST(FieldUtilsInSlices, ChangedSlicesRedoneGiveTheWholeFieldBits)
{
  // With slices 0 to 13 these cover an inner slice, each end, the neighbour of an end, two
  // separate inner slices and both ends at once.
  const std::vector<std::vector<unsigned int>> changes = {{6}, {0}, {1}, {13}, {2, 9}, {0, 13}};
  for (int axis : {0, 1}) {
    const AcqPara acqp = acq_along(axis);
    const Vol f0 = field({});
    Vol inmask = f0;
    inmask = 1.0f;
    // One hole lies inside slice 6, which the first change set redoes, and one at the start of a
    // line in slice 0, so the mask output is tested in changed and in untouched slices.
    inmask(3, 4, 6) = 0.0f;
    inmask(0, 0, 0) = 0.0f;
    Vol om0 = f0;
    const Vol id0 = FieldUtils::Invert1DDisplacementField(f0, acqp, inmask, om0);
    const Vol jac0 = FieldUtils::GetJacobianFrom1DField(id0, static_cast<unsigned int>(axis));
    for (const std::vector<unsigned int>& ch : changes) {
      SCOPED_TRACE(std::to_string(axis) + ": " + std::to_string(ch[0]) + " ...");
      const Vol f1 = field(ch);
      Vol om1 = f1;
      const Vol id1 = FieldUtils::Invert1DDisplacementField(f1, acqp, inmask, om1);
      const Vol jac1 = FieldUtils::GetJacobianFrom1DField(id1, static_cast<unsigned int>(axis));
      std::vector<char> zsel(14, 0);
      for (unsigned int z : ch) zsel[z] = 1;
      // The slice forms begin with the results of the unchanged field. Slices they do not redo
      // must already hold the right bits, and writing wrong values into one of them would show up
      // below.
      Vol id = id0, om = om0, jac = jac0;
      FieldUtils::Invert1DDisplacementFieldInSlices(f1, acqp, inmask, om, zsel, id);
      EXPECT_TRUE(same_bits(id, id1));
      EXPECT_TRUE(same_bits(om, om1));
      // This overload takes no masks, yet it must reach the same inverse: the zeros in inmask may
      // affect om but not the displacements.
      Vol unmasked = id0;
      FieldUtils::Invert1DDisplacementFieldInSlices(f1, acqp, zsel, unmasked);
      EXPECT_TRUE(same_bits(unmasked, id1)) << "the inverse without its mask";
      const std::vector<char> reads = FieldUtils::JacobianSlicesReading(14, zsel);
      for (size_t z = 0; z < reads.size(); z++) {
        if (zsel[z]) {
          EXPECT_EQ(reads[z], 1) << z;
        }
      }
      // No change set contains slice 4, so the expected flag is 0 every time, even when slice 2 or
      // slice 6 has changed.
      EXPECT_EQ(reads[4], zsel[4]) << "an inner slice reads only itself";
      // The input is the whole-field inverse id1, so a failure here comes from the Jacobian step
      // and not from the inversion.
      FieldUtils::GetJacobianFrom1DFieldInSlices(id1, static_cast<unsigned int>(axis), reads, jac);
      EXPECT_TRUE(same_bits(jac, jac1));
      // Without this the comparison above could pass on a stale Jacobian that never needed
      // redoing.
      EXPECT_FALSE(same_bits(jac, jac0)) << "the fixture must change the Jacobian";
    }
  }
}

TEST(FieldUtilsInSlices, Refusals)
{
  const Vol f = field({});
  Vol id = f, om = f, jac = f;
  // The field has 14 slices, so short_flags is exactly one flag short.
  const std::vector<char> ok(14, 1), short_flags(13, 1);
  Vol small(3, 3, 3);
  struct Case { const char* name; std::function<void()> call; std::string first; };
  // Each case spoils one argument and keeps the others valid, so the expected message can only
  // come from the check it names. The lambdas capture by reference and run in the loop below.
  const Case cases[] = {
    {"inversion along z", [&] { FieldUtils::Invert1DDisplacementFieldInSlices(f, acq_along(2), f, om, ok, id); },
     "DRAVEL::FieldUtils::Invert1DDisplacementFieldInSlices: lines along z do not lie within slices"},
    {"inversion, flags", [&] { FieldUtils::Invert1DDisplacementFieldInSlices(f, acq_along(1), f, om, short_flags, id); },
     "DRAVEL::FieldUtils::Invert1DDisplacementFieldInSlices: one flag per z slice is needed"},
    {"inversion, result", [&] { FieldUtils::Invert1DDisplacementFieldInSlices(f, acq_along(1), f, om, ok, small); },
     "DRAVEL::FieldUtils::Invert1DDisplacementFieldInSlices: the result must have the x, y and z sizes of the field"},
    {"unmasked inversion along z", [&] { FieldUtils::Invert1DDisplacementFieldInSlices(f, acq_along(2), ok, id); },
     "DRAVEL::FieldUtils::Invert1DDisplacementFieldInSlices: lines along z do not lie within slices"},
    {"unmasked inversion, flags", [&] { FieldUtils::Invert1DDisplacementFieldInSlices(f, acq_along(1), short_flags, id); },
     "DRAVEL::FieldUtils::Invert1DDisplacementFieldInSlices: one flag per z slice is needed"},
    {"unmasked inversion, result", [&] { FieldUtils::Invert1DDisplacementFieldInSlices(f, acq_along(1), ok, small); },
     "DRAVEL::FieldUtils::Invert1DDisplacementFieldInSlices: the result must have the x, y and z sizes of the field"},
    {"Jacobian along z", [&] { FieldUtils::GetJacobianFrom1DFieldInSlices(f, 2, ok, jac); },
     "DRAVEL::FieldUtils::GetJacobianFrom1DFieldInSlices: dir must be 0 or 1"},
    {"Jacobian, flags", [&] { FieldUtils::GetJacobianFrom1DFieldInSlices(f, 1, short_flags, jac); },
     "DRAVEL::FieldUtils::GetJacobianFrom1DFieldInSlices: one flag per z slice is needed"},
    {"slices read, flags", [&] { FieldUtils::JacobianSlicesReading(14, short_flags); },
     "DRAVEL::FieldUtils::JacobianSlicesReading: one flag per z slice is needed"},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstLine(c.call), c.first) << c.name;
}
