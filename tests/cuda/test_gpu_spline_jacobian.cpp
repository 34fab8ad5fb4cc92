// The device Jacobian of a displacement field in its separable form: the bits of the
// host Jacobian along every phase-encode axis, on grids short enough that the face
// rows of an axis overlap or vanish; redone in some z slices, the bits of the whole
// field there and nothing else written; the slices that read a changed slice, as the
// host names them. Every case on 1 and 8 pool threads, and thread by thread.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DravelUtils.h"
#include "cuda/CudaVolume.h"
#include "cuda/DravelInternalGpuUtils.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "cudavolume_test_util.h"
#include "gpu_scan_test_util.h"
#include "hipcpu_test_fixture.h"

using namespace DRAVEL;

namespace {

using SplineJacobianDevice = test_util::StandInTest;
using cudavolume_test::random_volume;
using cudavolume_test::voxels;

struct Grid
{
  int nx, ny, nz;
};

// Bitwise equality, counting the voxels that differ.
int64_t differing(const std::vector<float>& a, const std::vector<float>& b)
{
  if (a.size() != b.size()) return -1;
  int64_t n = 0;
  for (size_t v = 0; v < a.size(); v++) n += std::memcmp(&a[v], &b[v], sizeof(float)) != 0;
  return n;
}

// The stand-in's ways of running the kernels: pools of 1 and 8 threads, with the
// kernels' block forms and thread by thread.
struct StandInRun
{
  const char* name;
  unsigned int pool;
  bool block_forms;
  void set() const
  {
    hipcpu::testing::SetPoolThreads(pool);
    hipcpu::testing::SetBlockForms(block_forms);
  }
};
const StandInRun runs[] = {{"pool 1", 1, true}, {"pool 8", 8, true}, {"pool 8, thread by thread", 8, false}};

std::vector<float> device_whole(const PELVAR::volume<float>& comp, unsigned int dir)
{
  const CudaVolume d(comp);
  CudaVolume jac(comp, false);
  SplineJacobianGpu sj(int(comp.xsize()), int(comp.ysize()), int(comp.zsize()), dir);
  sj.Whole(d.GetPtr(), jac.GetPtr());
  return voxels(jac);
}

TEST_F(SplineJacobianDevice, WholeFieldHasTheBitsOfTheHostJacobian)
{
  // 30 slices leave interior rows along z; 3 and 2 samples have only face rows; a
  // single sample has no spline along its axis.
  const Grid grids[] = {{20, 18, 30}, {7, 5, 3}, {2, 9, 16}, {1, 6, 4}, {9, 1, 16}, {5, 4, 1}};
  for (const Grid& g : grids) {
    const PELVAR::volume<float> f = random_volume(g.nx, g.ny, g.nz, 11, -3.0f, 3.0f, 3);
    for (unsigned int dir = 0; dir < 3; dir++) {
      SCOPED_TRACE(testing::Message() << g.nx << "x" << g.ny << "x" << g.nz << ", axis " << dir);
      NEWMAT::ColumnVector pe(3);
      pe = 0.0;
      pe(int(dir) + 1) = dir == 1 ? -1.0 : 1.0;
      const AcqPara acqp(pe, 0.05);
      const std::vector<float> want = voxels(FieldUtils::GetJacobian(f, acqp));
      PELVAR::volume<float> comp;
      CudaVolume4D(f).GetVolume(dir, comp);
      EXPECT_EQ(differing(voxels(FieldUtils::GetJacobianFrom1DField(comp, dir)), want), 0);
      for (const StandInRun& run : runs) {
        run.set();
        CudaVolume jac;
        FieldGpuUtils::GetJacobian(CudaVolume4D(f), acqp, jac);
        EXPECT_EQ(differing(voxels(jac), want), 0) << run.name;
        EXPECT_EQ(differing(device_whole(comp, dir), want), 0) << run.name;
      }
    }
  }
}

TEST_F(SplineJacobianDevice, InSlicesHasTheWholeFieldsBitsThereAndWritesNothingElse)
{
  struct Case
  {
    const char* name;
    Grid g;
    std::vector<int> changed;
  };
  const Case cases[] = {
    {"first slice", {12, 10, 30}, {0}},
    {"slices near the start", {12, 10, 30}, {3, 4}},
    {"middle slices", {12, 10, 30}, {14, 15, 16}},
    {"last slice", {12, 10, 30}, {29}},
    {"slices apart", {12, 10, 30}, {2, 20, 28}},
    {"short z, every row a face row", {6, 5, 4}, {1}},
    {"nothing changed", {12, 10, 30}, {}},
  };
  for (const Case& c : cases) {
    for (unsigned int dir : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << c.name << ", axis " << dir);
      const Grid& g = c.g;
      const PELVAR::volume<float> f0 = random_volume(g.nx, g.ny, g.nz, 3, -2.0f, 2.0f);
      PELVAR::volume<float> f = f0;
      const PELVAR::volume<float> other = random_volume(g.nx, g.ny, g.nz, 4, -2.0f, 2.0f);
      for (int z : c.changed)
        for (int y = 0; y < g.ny; y++)
          for (int x = 0; x < g.nx; x++) f(x, y, z) = other(x, y, z);
      const std::vector<float> base = device_whole(f0, dir), want = device_whole(f, dir);
      for (const StandInRun& run : runs) {
        run.set();
        SplineJacobianGpu sj(g.nx, g.ny, g.nz, dir);
        const std::vector<int> zr = sj.SlicesReading(c.changed);
        const CudaVolume df(f);
        // From the base's Jacobian: the whole field's everywhere.
        PELVAR::volume<float> b = f0;
        std::copy(base.begin(), base.end(), b.nsfbegin());
        CudaVolume jac(b);
        sj.InSlices(df.GetPtr(), zr, jac.GetPtr());
        EXPECT_EQ(differing(voxels(jac), want), 0) << run.name;
        // From a marker: the slices zr only.
        PELVAR::volume<float> m = f0;
        m = -7.5f;
        CudaVolume marked(m);
        sj.InSlices(df.GetPtr(), zr, marked.GetPtr());
        const std::vector<float> got = voxels(marked);
        std::vector<char> in_zr(size_t(g.nz), 0);
        for (int z : zr) in_zr[size_t(z)] = 1;
        int64_t wrong = 0;
        const size_t nxy = size_t(g.nx) * size_t(g.ny);
        for (size_t v = 0; v < got.size(); v++) {
          const float expect = in_zr[v / nxy] ? want[v] : -7.5f;
          wrong += std::memcmp(&got[v], &expect, sizeof(float)) != 0;
        }
        EXPECT_EQ(wrong, 0) << run.name;
      }
    }
  }
}

TEST_F(SplineJacobianDevice, SlicesReadingAreThoseTheHostNames)
{
  for (int nz : {1, 2, 5, 30}) {
    SplineJacobianGpu sj(4, 3, nz, 1);
    std::vector<std::vector<int>> sets;
    for (int z = 0; z < nz; z++) sets.push_back({z});
    if (nz > 3) sets.push_back({1, nz - 2});
    for (const std::vector<int>& zl : sets) {
      SCOPED_TRACE(testing::Message() << nz << " slices, first changed " << zl[0]);
      std::vector<char> flags(size_t(nz), 0);
      for (int z : zl) flags[size_t(z)] = 1;
      const std::vector<char> host = FieldUtils::JacobianSlicesReading(nz, flags);
      std::vector<int> want;
      for (int z = 0; z < nz; z++)
        if (host[size_t(z)]) want.push_back(z);
      EXPECT_EQ(sj.SlicesReading(zl), want);
    }
  }
  // Along 30 slices only the end rows are face rows (the clamped neighbour against the
  // mirrored line), and each reaches the whole line: an interior slice is read by
  // itself and the two ends, an end slice by itself alone.
  SplineJacobianGpu sj(4, 3, 30, 0);
  EXPECT_EQ(sj.SlicesReading({15}), (std::vector<int>{0, 15, 29}));
  EXPECT_EQ(sj.SlicesReading({0}), std::vector<int>{0});
  EXPECT_EQ(sj.SlicesReading({7, 8}), (std::vector<int>{0, 7, 8, 29}));
  EXPECT_TRUE(sj.SlicesReading({}).empty());
}

TEST_F(SplineJacobianDevice, InSlicesRefusesLinesAlongZAndSlicesOutsideTheGrid)
{
  const PELVAR::volume<float> f = random_volume(4, 3, 5, 1);
  const CudaVolume df(f);
  CudaVolume jac(f, false);
  SplineJacobianGpu along_z(4, 3, 5, 2), along_y(4, 3, 5, 1);
  struct Case
  {
    std::function<void()> call;
    std::string text;
  };
  const Case cases[] = {
    {[&] { along_z.InSlices(df.GetPtr(), {1}, jac.GetPtr()); },
     "SplineJacobianGpu::InSlices: lines along z do not lie within slices"},
    {[&] { along_y.InSlices(df.GetPtr(), {2, 5}, jac.GetPtr()); },
     "SplineJacobianGpu::InSlices: slice 5 is outside the grid"},
    {[&] { along_y.InSlices(df.GetPtr(), {-1}, jac.GetPtr()); },
     "SplineJacobianGpu::InSlices: slice -1 is outside the grid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const unsigned long before = hipcpu::testing::RuntimeCalls();
    const cudavolume_test::Refusal r = cudavolume_test::refusal_of(c.call);
    EXPECT_EQ(r.first_line, "DRAVEL::" + c.text);
    EXPECT_EQ(r.thrown, "DRAVEL::DravelInternalGpuUtils.cpp:::  void DRAVEL::SplineJacobianGpu::InSlices(const float *, "
                        "const std::vector<int> &, float *):  Exception thrown");
    EXPECT_EQ(hipcpu::testing::RuntimeCalls(), before);
  }
}

} // namespace
