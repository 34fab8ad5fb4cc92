// The stand-in's block forms of the spline sampling, the Jacobian's prefilter and
// derivative, and the coordinate transforms against the same launches run thread by
// thread: the same bits for every point (inside, outside, on the edges, NaN and huge
// coordinates), under each boundary rule, on grids whose voxel counts leave partial
// blocks and partial lane groups, and on 1 and 8 pool threads; the weighted sampling:
// 0 where the weight is 0, the plain sample elsewhere; and the slice-stack column
// kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "DravelHelperClasses.h"
#include "cuda/CudaVolume.h"
#include "cuda/CudaVolume_coordinates.h"
#include "cuda/DravelInternalGpuUtils.h"
#include "cuda/DravelKernels_fields.h"
#include "cuda/DravelKernels_stack.h"
#include "cuda/DravelMatrixKernels.h"
#include "cuda/hipcpu/hipcpu_testing.h"
#include "hipcpu_test_fixture.h"
#include "sampling_test_images.h"
#include "pelvar/pelvar.h"

using DRAVEL::CudaImageCoordinates;
using DRAVEL::CudaVolume;
using DRAVEL::CudaVolume4D;

namespace {

using sampling_test::Grid;
using sampling_test::identity4;
using sampling_test::image;

class KernelBlockForms : public test_util::StandInTest {};

// One point per voxel, some of them NaN, infinite or beyond 1e9.
CudaImageCoordinates points(const Grid& g, unsigned int seed) { return sampling_test::random_points(g, seed, true); }

std::vector<float> host(const CudaVolume& v)
{
  const PELVAR::volume<float> h = v.GetVolume();
  return std::vector<float>(h.fbegin(), h.fend());
}

std::vector<float> host(const CudaVolume4D& v, unsigned int q)
{
  PELVAR::volume<float> h;
  v.GetVolume(q, h);
  return std::vector<float>(h.fbegin(), h.fend());
}

// Bitwise, NaNs included; the first differing voxel is named.
void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b, const char* what)
{
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); i++) {
    uint32_t x, y;
    std::memcpy(&x, &a[i], 4);
    std::memcpy(&y, &b[i], 4);
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    ASSERT_EQ(x, y) << what << " at voxel " << i << ": " << a[i] << " against " << b[i];
  }
}

// The outputs of f with the block forms on and off.
std::vector<std::vector<float>> both_ways(const std::function<std::vector<std::vector<float>>()>& f, bool on)
{
  hipcpu::testing::SetBlockForms(on);
  std::vector<std::vector<float>> r = f();
  hipcpu::testing::SetBlockForms(true);
  return r;
}

void expect_same(const std::function<std::vector<std::vector<float>>()>& f)
{
  const std::vector<std::vector<float>> thread_by_thread = both_ways(f, false);
  for (unsigned int pool : {1u, 8u}) {
    SCOPED_TRACE(testing::Message() << "pool " << pool);
    hipcpu::testing::SetPoolThreads(pool);
    const std::vector<std::vector<float>> block = both_ways(f, true);
    ASSERT_EQ(block.size(), thread_by_thread.size());
    for (size_t q = 0; q < block.size(); q++) expect_same_bits(block[q], thread_by_thread[q], "output");
  }
}

const PELVAR::extrapolation rules[] = {PELVAR::extraslice, PELVAR::periodic, PELVAR::mirror};
// 4080 voxels (a partial last block), an odd count (a partial lane group), single-voxel
// and two-voxel axes.
const Grid grids[] = {{16, 15, 17}, {7, 5, 3}, {7, 1, 3}, {1, 6, 9}, {2, 3, 4}};

} // namespace

TEST_F(KernelBlockForms, SplineValuesAndPartialsEqualTheThreadByThreadRun)
{
  for (const Grid& g : grids) {
    for (PELVAR::extrapolation ex : rules) {
      SCOPED_TRACE(testing::Message() << g.nx << "x" << g.ny << "x" << g.nz << " rule " << int(ex));
      const CudaVolume vol(image(g, PELVAR::spline, ex));
      const CudaImageCoordinates c = points(g, 7u + unsigned(g.nx));
      expect_same([&] {
        CudaVolume val(vol, false), plain(vol, false);
        CudaVolume4D d(val, 3, false);
        vol.Sample(c, val, d);
        vol.Sample(c, plain);
        return std::vector<std::vector<float>>{host(val), host(d, 0), host(d, 1), host(d, 2), host(plain)};
      });
    }
  }
}

TEST_F(KernelBlockForms, WeightedSamplingIsZeroWhereTheWeightIsZeroAndTheSampleElsewhere)
{
  const Grid g{16, 15, 17};
  for (PELVAR::interpolation im : {PELVAR::spline, PELVAR::trilinear}) {
    SCOPED_TRACE(im == PELVAR::spline ? "spline" : "trilinear");
    PELVAR::volume<float> hv = image(g, im, PELVAR::mirror);
    hv.setdims(2.0f, 2.0f, 2.5f);
    const CudaVolume vol(hv);
    const CudaImageCoordinates c = points(g, 11);
    // Runs of zero and non-zero weights, -0, fractions and a NaN weight (sampled).
    PELVAR::volume<float> hw = hv;
    float* w = hw.nsfbegin();
    for (int64_t i = 0; i < hw.nvoxels(); i++)
      w[i] = (i / 9) % 3 == 0 ? 0.0f : (i % 17 == 0 ? -0.0f : (i % 29 == 0 ? std::nanf("") : 0.25f * float(i % 5)));
    const CudaVolume wd(hw);
    CudaVolume full(vol, false);
    vol.Sample(c, full);
    const std::vector<float> want = host(full);
    expect_same([&] {
      CudaVolume out(vol, false);
      out = 7.0f;
      vol.SampleWhere(c, wd, out);
      return std::vector<std::vector<float>>{host(out)};
    });
    CudaVolume out(vol, false);
    out = 7.0f;
    vol.SampleWhere(c, wd, out);
    const std::vector<float> got = host(out);
    int zeros = 0;
    for (size_t i = 0; i < got.size(); i++) {
      if (w[i] == 0.0f) {
        ASSERT_EQ(got[i], 0.0f) << i;
        zeros++;
      }
      else if (std::isnan(want[i])) ASSERT_TRUE(std::isnan(got[i])) << i;
      else ASSERT_EQ(got[i], want[i]) << i;
    }
    EXPECT_GT(zeros, 1000);
  }
}

TEST_F(KernelBlockForms, WeightedSamplingRefusesAWeightOnAnotherGrid)
{
  const CudaVolume vol(image({6, 5, 4}, PELVAR::spline, PELVAR::mirror));
  const CudaVolume w(image({6, 5, 3}, PELVAR::spline, PELVAR::mirror));
  const CudaImageCoordinates c(6, 5, 4, false);
  CudaVolume out(vol, false);
  try {
    vol.SampleWhere(c, w, out);
    FAIL() << "no refusal";
  }
  catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("CudaVolume::SampleWhere"), std::string::npos) << e.what();
  }
}

// The Jacobian filters its field along x, y and z, then takes the spline derivative at
// every voxel, for each phase-encode axis; the widths 20 and 7 make the lines of one
// block along y cross from one plane into the next, and the blocks of voxels cross rows
// and planes, so that runs inside the grid along x start and end mid-block.
TEST_F(KernelBlockForms, JacobianPrefilterAndDerivativeEqualTheThreadByThreadRun)
{
  for (const Grid& g : {Grid{20, 18, 9}, Grid{7, 30, 11}, Grid{16, 1, 5}}) {
    SCOPED_TRACE(testing::Message() << g.nx << "x" << g.ny << "x" << g.nz);
    PELVAR::volume<float> f(g.nx, g.ny, g.nz, 3);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (int64_t i = 0; i < f.totalElements(); i++) f.nsfbegin()[i] = u(rng);
    const CudaVolume4D d(f);
    for (int axis = 0; axis < 3; axis++) {
      NEWMAT::ColumnVector pe(3);
      pe = 0.0;
      pe(axis + 1) = axis ? -1.0 : 1.0;
      const DRAVEL::AcqPara acqp(pe, 0.05);
      expect_same([&] {
        CudaVolume jac;
        DRAVEL::FieldGpuUtils::GetJacobian(d, acqp, jac);
        return std::vector<std::vector<float>>{host(jac)};
      });
    }
  }
}

// Batches of K'K in both storage orders, with and without the regulariser, on blocks
// smaller and larger than the result, dense or with two non-zero entries a row (as the
// resampler's K), with -0 among the entries and a NaN in the last matrix.
TEST_F(KernelBlockForms, KtKEqualsTheThreadByThreadRun)
{
  struct Case {
    unsigned int m, n;
    dim3 block;
    bool sts, sparse;
  };
  const Case cases[] = {{192, 96, dim3(16, 16), true, true}, {192, 96, dim3(16, 16), true, false},
                        {7, 5, dim3(16, 16), false, false}, {40, 9, dim3(2, 3), true, true},
                        {5, 33, dim3(1, 16), true, false}};
  const unsigned int nmat = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << ", block " << c.block.x << "x" << c.block.y);
    std::mt19937 rng(c.m * 31 + c.n);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> K(size_t(nmat) * c.m * c.n), sts(size_t(c.n) * c.n);
    for (float& x : K) x = u(rng);
    for (float& x : sts) x = u(rng);
    if (c.sparse)
      for (size_t i = 0; i < K.size(); i++) {
        const size_t col = i % c.n, row = (i / c.n) % c.m;
        if (col != row % c.n && col != (row + 1) % c.n) K[i] = i % 7 == 0 ? -0.0f : 0.0f;
        // The middle matrix as a still line's: entries 1 and 0.5, no mantissa bits.
        else if (i / (size_t(c.m) * c.n) == 1) K[i] = row % 3 == 0 ? 1.0f : 0.5f;
      }
    K[3] = -0.0f;
    K[K.size() - 2] = std::numeric_limits<float>::quiet_NaN();  // in the last matrix only
    // Times the zeros beside it an infinity makes NaNs, which skipping zeros would lose.
    K[5] = std::numeric_limits<float>::infinity();  // in the first matrix only
    for (bool rf : {true, false}) {
      SCOPED_TRACE(rf ? "column first" : "row first");
      expect_same([&] {
        std::vector<float> out(size_t(nmat) * c.n * c.n, -1.0f);
        hipLaunchKernelGGL(DravelMatrixKernels::KtK, dim3(nmat), c.block, 0, 0, K.data(), c.m, c.n, nmat,
                           c.sts ? sts.data() : nullptr, 1.0f, rf, out.data());
        EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
        return std::vector<std::vector<float>>{out};
      });
    }
  }
}

// QR's block form against its threads run as fibers: banded matrices as the least-
// squares resampler's, a dense one, a wide one and one with a NaN (the serial
// fallback).
TEST_F(KernelBlockForms, QREqualsTheThreadByThreadRun)
{
  struct Case {
    unsigned int m, n, nmat;
    bool banded;
  };
  const Case cases[] = {{96, 96, 9, true}, {12, 12, 5, false}, {6, 9, 3, false}, {20, 20, 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << (c.banded ? ", banded" : ""));
    std::mt19937 rng(c.m * 13 + c.n);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> K(size_t(c.nmat) * c.m * c.n);
    for (size_t i = 0; i < K.size(); i++) {
      const long row = long(i % c.m), col = long((i / c.m) % c.n);
      K[i] = c.banded && std::labs(row - col) > 2 ? 0.0f : u(rng) + (row == col ? 5.0f : 0.0f);
    }
    K[K.size() - 1] = std::numeric_limits<float>::quiet_NaN();  // the last matrix only
    expect_same([&] {
      std::vector<float> Qt(size_t(c.nmat) * c.m * c.m, -1.0f), R(size_t(c.nmat) * c.m * c.n, -1.0f);
      hipLaunchKernelGGL(DravelMatrixKernels::QR, dim3(c.nmat), dim3(128), (c.m + std::max(c.m, c.n)) * sizeof(float),
                         0, K.data(), c.m, c.n, c.nmat, Qt.data(), R.data());
      EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
      return std::vector<std::vector<float>>{Qt, R};
    });
  }
}

// The solves of a batch larger than a block (a partial second block), of tall factors
// (only the leading rows of Qt y count) and blocks narrower than the batch, and K'y
// of row-first K with more and fewer columns than threads; a NaN and an infinity in
// the inputs travel as in the thread-by-thread run.
TEST_F(KernelBlockForms, SolveAndKtyEqualTheThreadByThreadRun)
{
  struct Case {
    unsigned int m, n, nmat, threads;
    bool sparse;  // K with two non-zeros a row, as the least-squares resampler's
  };
  const Case cases[] = {{96, 96, 150, 128, false}, {9, 5, 7, 3, false}, {5, 5, 1, 128, false},
                        {40, 160, 4, 64, false},   {192, 96, 5, 128, true}, {21, 11, 4, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << ", " << c.nmat << " matrices, " << c.threads
                                    << " threads" << (c.sparse ? ", sparse K" : ""));
    std::mt19937 rng(c.m * 7 + c.nmat);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> Qt(size_t(c.nmat) * c.m * c.m), R(size_t(c.nmat) * c.m * c.n), y(size_t(c.nmat) * c.m);
    std::vector<float> K(size_t(c.nmat) * c.m * c.n);
    for (float& x : Qt) x = u(rng);
    for (float& x : R) x = u(rng);
    for (float& x : y) x = u(rng);
    for (float& x : K) x = u(rng);
    // Diagonals away from zero, so that the solves stay finite but for the planted values.
    for (size_t k = 0; k < c.nmat; k++)
      for (unsigned int i = 0; i < std::min(c.m, c.n); i++) R[k * c.m * c.n + i + size_t(i) * c.m] += 4.0f;
    if (c.sparse) {
      for (size_t i = 0; i < K.size(); i++) {
        const size_t col = i % c.n, row = (i / c.n) % c.m;
        if (col != row % c.n && col != (row + 1) % c.n) K[i] = i % 5 == 0 ? -0.0f : 0.0f;
        // Matrix 2 as a still line's: entries 1 and 0.5, no mantissa bits.
        else if (i / (size_t(c.m) * c.n) == 2) K[i] = row % 3 == 0 ? 1.0f : 0.5f;
      }
      // Zero and tiny intensities: products of -0 and ones that underflow.
      y[c.m + 2] = 0.0f;
      y[c.m + 3] = -0.0f;
      y[c.m + 4] = -1e-30f;
      K[c.m * c.n + 4 * c.n + 4] = 1e-30f;
    }
    // The first matrix's y and the last matrix's K are not finite: the sparse path
    // would lose the NaNs that their products with zeros make.
    y[1] = std::numeric_limits<float>::quiet_NaN();
    K[K.size() - 3] = std::numeric_limits<float>::infinity();
    {
      SCOPED_TRACE("Kty");
      expect_same([&] {
        std::vector<float> out(size_t(c.nmat) * c.n, -1.0f);
        hipLaunchKernelGGL(DravelMatrixKernels::Kty, dim3(c.nmat), dim3(c.threads), 0, 0, K.data(), y.data(), c.m,
                           c.n, c.nmat, out.data());
        EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
        return std::vector<std::vector<float>>{out};
      });
    }
    if (c.m >= c.n) {
      SCOPED_TRACE("Solve");
      expect_same([&] {
        std::vector<float> out(size_t(c.nmat) * c.n, -1.0f);
        // As the callers launch it: a block per matrix, most of them idle.
        hipLaunchKernelGGL(DravelMatrixKernels::Solve, dim3(c.nmat), dim3(c.threads), 0, 0, Qt.data(), R.data(),
                           y.data(), c.m, c.n, c.nmat, out.data());
        EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
        return std::vector<std::vector<float>>{out};
      });
    }
  }
}

// Whole-volume transforms of implicit (voxel grid) and of stored positions, on grids
// whose blocks start inside a row and cross rows and planes.
TEST_F(KernelBlockForms, CoordinateTransformsEqualTheThreadByThreadRun)
{
  NEWMAT::Matrix A = identity4(), M = identity4();
  A(1, 1) = 0.98; A(1, 2) = -0.17; A(1, 4) = 1.25; A(2, 1) = 0.17; A(2, 2) = 0.98; A(2, 4) = -0.5; A(3, 4) = 0.3;
  M(1, 1) = 1.1; M(2, 4) = 0.75; M(3, 3) = 0.9;
  for (const Grid& g : {Grid{16, 15, 17}, Grid{7, 5, 3}, Grid{130, 2, 3}}) {
    SCOPED_TRACE(testing::Message() << g.nx << "x" << g.ny << "x" << g.nz);
    PELVAR::volume<float> f(g.nx, g.ny, g.nz, 3);
    for (int64_t i = 0; i < f.totalElements(); i++) f.nsfbegin()[i] = 0.01f * float(i % 97) - 0.3f;
    const CudaVolume4D field(f);
    expect_same([&] {
      CudaImageCoordinates affine(g.nx, g.ny, g.nz, false), general(g.nx, g.ny, g.nz, false);
      affine.Transform(A);
      general.Transform(A, field, M);
      const NEWMAT::Matrix once = affine.AsMatrix(), gen = general.AsMatrix();
      affine.Transform(M);  // now from stored positions
      general.Transform(M, field, A);
      const NEWMAT::Matrix twice = affine.AsMatrix(), gen2 = general.AsMatrix();
      std::vector<std::vector<float>> out;
      for (const NEWMAT::Matrix* m : {&once, &gen, &twice, &gen2}) {
        std::vector<float> v;
        for (int r = 1; r <= m->Nrows(); r++)
          for (int c = 1; c <= 3; c++) v.push_back(float((*m)(r, c)));
        out.push_back(v);
      }
      return out;
    });
    // Slice-to-volume positions: a matrix per slice, from the grid and from stored
    // positions, with and without the in-plane field.
    std::vector<NEWMAT::Matrix> R;
    for (int64_t k = 0; k < g.nz; k++) {
      NEWMAT::Matrix r = A;
      r(3, 3) = 1.02 + 0.01 * double(k);
      r(3, 1) = 0.013 * double(k);
      r(1, 4) = 0.1 * double(k);
      R.push_back(r);
    }
    NEWMAT::Matrix M1 = identity4(), M2 = identity4();
    M1(1, 1) = 2.5; M1(2, 2) = 2.5; M1(3, 3) = 3.1; M1(1, 4) = -0.7; M1(3, 4) = 0.2;
    M2(1, 1) = 0.4; M2(2, 2) = 0.4; M2(3, 3) = 1.0 / 3.1; M2(2, 4) = 0.35;
    expect_same([&] {
      std::vector<std::vector<float>> out;
      for (bool stored : {false, true})
        for (bool with_field : {false, true}) {
          CudaImageCoordinates xyz(g.nx, g.ny, g.nz, false), z(g.nx, g.ny, g.nz, false);
          if (stored) {
            xyz.Transform(M);
            z.Transform(M);
          }
          CudaVolume zv(PELVAR::volume<float>(g.nx, g.ny, g.nz));
          const CudaVolume4D fld = with_field ? field : CudaVolume4D();
          xyz.GetSliceToVolXYZCoord(M1, R, fld, M2, zv);
          z.GetSliceToVolZCoord(M1, R, fld, M2);
          for (const NEWMAT::Matrix& m : {xyz.AsMatrix(), z.AsMatrix()}) {
            std::vector<float> v;
            for (int r = 1; r <= m.Nrows(); r++)
              for (int c = 1; c <= 3; c++) v.push_back(float(m(r, c)));
            out.push_back(v);
          }
          out.push_back(host(zv));
        }
      return out;
    });
  }
}

// The slice-stack resampler's column copies both ways and its mask from the stack
// positions (some NaN, huge, negative or past the top plane), on grids whose column
// counts leave a partial last block, in the callers' blocks of 128 and in small ones.
TEST_F(KernelBlockForms, StackColumnCopiesAndMaskEqualTheThreadByThreadRun)
{
  for (const Grid& g : {Grid{16, 15, 7}, Grid{7, 5, 3}, Grid{130, 1, 2}}) {
    for (unsigned int block : {128u, 9u}) {
      SCOPED_TRACE(testing::Message() << g.nx << "x" << g.ny << "x" << g.nz << ", block " << block);
      const unsigned int xs = unsigned(g.nx), ys = unsigned(g.ny), zs = unsigned(g.nz), ncol = xs * ys;
      const size_t n = size_t(ncol) * zs;
      std::mt19937 rng(ncol + block);
      std::uniform_real_distribution<float> u(-1.5f, float(zs) + 0.5f);
      std::vector<float> vol(n), z(n), inmask(n);
      for (size_t i = 0; i < n; i++) {
        vol[i] = u(rng);
        const unsigned int kind = rng() % 12;
        z[i] = kind == 0 ? std::nanf("") : (kind == 1 ? 3e9f : (kind == 2 ? -0.5f : u(rng)));
        inmask[i] = rng() % 3 ? 1.0f : 0.0f;
      }
      const dim3 grid((ncol + block - 1) / block);
      expect_same([&] {
        std::vector<float> cols(n, -1.0f), back(n, -1.0f), mask(n, 0.0f);
        hipLaunchKernelGGL(DravelKernels::TransferVolumeToVectors, grid, dim3(block), 0, 0,
                           static_cast<const float*>(vol.data()), xs, ys, zs, cols.data());
        hipLaunchKernelGGL(DravelKernels::TransferColumnsToVolume, grid, dim3(block), 0, 0,
                           static_cast<const float*>(cols.data()), xs, ys, zs, back.data());
        hipLaunchKernelGGL(DravelKernels::make_mask_from_stack, grid, dim3(block), 0, 0,
                           static_cast<const float*>(inmask.data()), static_cast<const float*>(z.data()), xs, ys, zs,
                           mask.data());
        EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
        EXPECT_EQ(back, vol);
        return std::vector<std::vector<float>>{cols, back, mask};
      });
    }
  }
}

namespace {

// The inverse along y at target t of one line (the kernels' rules), with the walk to
// the first sample u where u + d(u) is not below t always starting at 0.
void invert_from_zero(const std::vector<float>& d, const std::vector<float>& m, int L, int t, float prev, bool first,
                      float& idf, float& om)
{
  const auto bracket = [&](int ub) {
    const float num = float(t - (ub - 1)) - d[ub - 1];
    const double den = double(d[ub] - d[ub - 1]) + 1.0;
    return float(double(ub - 1 - t) + double(num) / den);
  };
  int ub = 0;
  if (first) {
    while (ub < L && d[ub] + float(ub) < float(t)) ub++;
    const bool in = ub > 0 && ub < L && m[ub] != 0.0f && m[ub - 1] != 0.0f;
    idf = in ? bracket(ub) : 0.0f;
    om = in ? 1.0f : 0.0f;
    return;
  }
  bool walk = prev == 0.0f;
  const float start = prev + float(t) + 1.0f;
  if (!walk) walk = !(start > -2147483648.0f && start < 2147483648.0f);
  if (walk) while (ub < L && d[ub] + float(ub) < float(t)) ub++;
  else ub = int(start);
  idf = prev;
  if (ub < 1 || ub > L - 1) return;
  const float ft = float(t), fub = float(ub), p = d[ub] + fub, pm1 = (d[ub - 1] + fub) - 1.0f;
  if (p > ft && pm1 < ft) { idf = bracket(ub); return; }
  const bool below = ub > 1 && pm1 > ft && (d[ub - 2] + fub) - 2.0f < ft;
  const bool above = ub < L - 1 && (d[ub + 1] + fub) + 1.0f > ft && p < ft;
  if ((below || above) && p > pm1) idf = bracket(ub);
}

class FieldInversionKernels : public test_util::StandInTest {};

} // namespace

// The inversions along y carry each line's walk from target to target: the same
// inverse as walking from the line's start for every target, on lines that fold back
// (u + d(u) not increasing), with holes in the mask, and from a start inverse that is
// 0 (a walk), ordinary, NaN or huge.
TEST_F(FieldInversionKernels, AlongYEqualTheWalkFromTheStartOfTheLine)
{
  const int nx = 5, ny = 40, nz = 3, n = nx * ny * nz;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-6.0f, 6.0f);
  std::vector<float> d(n), m(n), ini(n);
  for (int v = 0; v < n; v++) {
    d[v] = u(rng) * (v % 7 == 0 ? 1.0f : 0.2f);
    m[v] = v % 11 == 3 ? 0.0f : 1.0f;
    const unsigned int kind = rng() % 6;
    ini[v] = kind < 3 ? 0.0f : (kind == 3 ? std::nanf("") : (kind == 4 ? 3e9f : u(rng)));
  }
  std::vector<float> first(n, -1.0f), fmask(n, -1.0f), second(n, -1.0f);
  hipLaunchKernelGGL(static_cast<void (*)(const float*, const float*, unsigned int, unsigned int, float*, float*, int)>(
                         DravelKernels::invert_displacement_field_y),
                     dim3(1), dim3(128), 0, 0, static_cast<const float*>(d.data()), static_cast<const float*>(m.data()),
                     unsigned(nx), unsigned(ny), first.data(), fmask.data(), nx * nz);
  hipLaunchKernelGGL(static_cast<void (*)(const float*, const float*, const float*, unsigned int, unsigned int, float*,
                                          int)>(DravelKernels::invert_displacement_field_y),
                     dim3(1), dim3(128), 0, 0, static_cast<const float*>(d.data()), static_cast<const float*>(m.data()),
                     static_cast<const float*>(ini.data()), unsigned(nx), unsigned(ny), second.data(), nx * nz);
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
  for (int k = 0; k < nz; k++)
    for (int i = 0; i < nx; i++) {
      std::vector<float> dl(ny), ml(ny);
      for (int j = 0; j < ny; j++) {
        dl[j] = d[(k * ny + j) * nx + i];
        ml[j] = m[(k * ny + j) * nx + i];
      }
      for (int j = 0; j < ny; j++) {
        const int o = (k * ny + j) * nx + i;
        float idf, om, idf2, unused;
        invert_from_zero(dl, ml, ny, j, 0.0f, true, idf, om);
        invert_from_zero(dl, ml, ny, j, ini[o], false, idf2, unused);
        if (m[o] == 0.0f) idf2 = 0.0f;
        ASSERT_EQ(first[o], idf) << "first, line " << i << "," << k << " target " << j;
        ASSERT_EQ(fmask[o], om) << "mask, line " << i << "," << k << " target " << j;
        if (std::isnan(idf2)) ASSERT_TRUE(std::isnan(second[o]));
        else ASSERT_EQ(second[o], idf2) << "second, line " << i << "," << k << " target " << j;
      }
    }
}
