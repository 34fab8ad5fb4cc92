// The field kernels restricted to listed z slices (inversion along x or y, the in-slice
// passes of the spline prefilter and the scaling) against
// the whole-field kernels: the listed slices get the whole kernel's bits, every other
// slice keeps what it held. The grid is not square in x and y, so that a slip of the
// two axes shows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "cuda/DravelKernels_fields.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "hipcpu_test_fixture.h"

namespace {

class FieldKernelsInSlices : public test_util::StandInTest {};

const int nx = 7, ny = 9, nz = 6, nxy = nx * ny, nv = nxy * nz;
const std::vector<int> listed = {0, 2, 5};

bool is_listed(int v)
{
  for (int z : listed)
    if (v / nxy == z) return true;
  return false;
}

template <class T> bool same_bits(T a, T b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }

// Listed slices as want, the others as held.
template <class T>
void expect_listed(const std::vector<T>& got, const std::vector<T>& want, T held, const char* what)
{
  int wrong = 0, touched = 0;
  for (int v = 0; v < nv; v++) {
    if (is_listed(v)) wrong += !same_bits(got[v], want[v]);
    else touched += !same_bits(got[v], held);
  }
  EXPECT_EQ(wrong, 0) << what << ": listed slices differ from the whole field";
  EXPECT_EQ(touched, 0) << what << ": slices not listed were written";
}

unsigned int blocks(int n) { return unsigned((n + 127) / 128); }

} // namespace

TEST_F(FieldKernelsInSlices, ListedSlicesEqualTheWholeFieldAndTheOthersAreLeft)
{
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::vector<float> d(nv), m(nv);
  for (int v = 0; v < nv; v++) {
    d[v] = u(rng) * (v % 5 == 0 ? 1.0f : 0.3f);
    m[v] = v % 13 == 4 ? 0.0f : 1.0f;
  }
  const std::vector<int> zl = listed;
  const int nzl = static_cast<int>(zl.size());
  for (unsigned int pool : {1u, 8u}) {
    hipcpu::testing::SetPoolThreads(pool);
    for (unsigned int dir : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << "pool " << pool << ", lines along " << (dir ? "y" : "x"));
      const int per_slice = dir == 0 ? ny : nx;
      std::vector<float> whole(nv, 0.0f), wmask(nv, 0.0f);
      hipLaunchKernelGGL(DravelKernels::invert_displacement_field, dim3(blocks(per_slice * nz)), dim3(128), 0, 0,
                         static_cast<const float*>(d.data()), static_cast<const float*>(m.data()), unsigned(nx),
                         unsigned(ny), unsigned(nz), dir, whole.data(), wmask.data(), per_slice * nz);
      const float held = -7.0f;
      std::vector<float> part(nv, held), pmask(nv, held);
      hipLaunchKernelGGL(DravelKernels::invert_displacement_field_in_slices, dim3(blocks(per_slice * nzl)), dim3(128),
                         0, 0, static_cast<const float*>(d.data()), static_cast<const float*>(m.data()), unsigned(nx),
                         unsigned(ny), dir, static_cast<const int*>(zl.data()), part.data(), pmask.data(),
                         per_slice * nzl);
      ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
      expect_listed(part, whole, held, "inverse");
      expect_listed(pmask, wmask, held, "inverse mask");

      // The prefilter's pass along dir over every line, against the listed lines only.
      std::vector<double> cw(d.begin(), d.end()), cp(nv, 99.0);
      for (int v = 0; v < nv; v++)
        if (is_listed(v)) cp[v] = d[v];
      hipLaunchKernelGGL(DravelKernels::spline_prefilter_lines, dim3(blocks(per_slice * nz)), dim3(128), 0, 0,
                         cw.data(), nx, ny, nz, dir, per_slice * nz);
      hipLaunchKernelGGL(DravelKernels::spline_prefilter_lines_in_slices, dim3(blocks(per_slice * nzl)), dim3(128), 0,
                         0, cp.data(), nx, ny, dir, static_cast<const int*>(zl.data()), per_slice * nzl);
      ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
      expect_listed(cp, cw, 99.0, "prefilter");
    }
  }
  std::vector<float> scaled(nv, 5.0f);
  hipLaunchKernelGGL(DravelKernels::scale_in_slices, dim3(blocks(nxy * nzl)), dim3(128), 0, 0,
                     static_cast<const float*>(d.data()), 2.5f, nxy, static_cast<const int*>(zl.data()),
                     scaled.data(), nxy * nzl);
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  std::vector<float> want_scaled(nv);
  for (int v = 0; v < nv; v++) want_scaled[v] = d[v] * 2.5f;
  expect_listed(scaled, want_scaled, 5.0f, "scaled");
}

// The voxel displacements of a listed slice: the slice group's weights mix the scan's
// and the previous scan's field (or the scan's own alone), the susceptibility field is
// added, then the scale, in that order.
TEST_F(FieldKernelsInSlices, VoxelFieldMixesByTheSlicesGroupAddsTheFieldAndScales)
{
  std::vector<float> own(nv), prev(nv), susc(nv);
  for (int v = 0; v < nv; v++) {
    own[v] = 3.0f + 0.01f * static_cast<float>(v);
    prev[v] = -2.0f + 0.02f * static_cast<float>(v % 17);
    susc[v] = 0.5f * std::sin(0.1f * static_cast<float>(v));
  }
  std::vector<int> groups(nz);
  for (int z = 0; z < nz; z++) groups[z] = z % 3;
  const std::vector<float> cw = {0.9f, 1.1f, 0.7f}, pw = {0.2f, -0.1f, 0.4f};
  const std::vector<int> zl = listed;
  const int nzl = static_cast<int>(zl.size());
  const float scale = -0.05f;
  for (int mix : {0, 1}) {
    for (bool with_susc : {false, true}) {
      SCOPED_TRACE(testing::Message() << "mix " << mix << ", susceptibility " << with_susc);
      std::vector<float> got(nv, 8.0f), want(nv);
      hipLaunchKernelGGL(DravelKernels::voxel_field_in_slices, dim3(blocks(nxy * nzl)), dim3(128), 0, 0,
                         static_cast<const float*>(own.data()), static_cast<const float*>(prev.data()),
                         with_susc ? static_cast<const float*>(susc.data()) : static_cast<const float*>(nullptr), nxy,
                         static_cast<const int*>(zl.data()), static_cast<const int*>(groups.data()),
                         static_cast<const float*>(cw.data()), static_cast<const float*>(pw.data()), mix, scale,
                         got.data(), nxy * nzl);
      ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
      for (int v = 0; v < nv; v++) {
        const int g = groups[v / nxy];
        float t = mix ? cw[g] * own[v] + pw[g] * prev[v] : own[v];
        if (with_susc) t = t + susc[v];
        want[v] = t * scale;
      }
      expect_listed(got, want, 8.0f, "voxel field");
    }
  }
}

