// Bias-field estimator: the trilinear model matrix at the edge cases of its points, the
// order of its refusals, and both estimates on a smooth synthetic field.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <sys/stat.h>

#include "BiasFieldEstimatorImpl.h"
#include "DravelException.h"
#include "registration_test_util.h"
#include "test_util.h"

using namespace DRAVEL;

namespace {

PELVAR::volume<float> grid(int64_t nx, int64_t ny, int64_t nz, float v)
{
  PELVAR::volume<float> g(nx, ny, nz);
  g.setdims(2.0f, 2.0f, 2.0f);
  g = v;
  return g;
}

TEST(BiasFieldModelMatrix, ColumnsAtTheEdgeCasesOfTheirPoints)
{
  BiasFieldEstimatorImpl e;
  ImageCoordinates c(5, 4, 3);
  PELVAR::volume<float> m = grid(5, 4, 3, 1.0f);
  // point 0 on a node, 1 at the last x with a fractional y, 2 outside, 3..5 masked out
  // (0, negative, NaN), 6 with one weight at 1e-6 or less, 7 anywhere inside
  c.x(0) = 2.0f; c.y(0) = 1.0f + 1e-7f; c.z(0) = 1.0f;
  c.x(1) = 4.0f; c.y(1) = 1.5f; c.z(1) = 1.25f;
  c.x(2) = -0.5f;
  m.nsfbegin()[3] = 0.0f;
  m.nsfbegin()[4] = -1.0f;
  m.nsfbegin()[5] = std::numeric_limits<float>::quiet_NaN();
  c.x(6) = 1.0f; c.y(6) = 1.0f; c.z(6) = 1.0f + 5e-7f;
  c.x(6) = 1.5f;
  c.x(7) = 0.3f; c.y(7) = 2.6f; c.z(7) = 0.8f;
  const ORVIK::SpMat<float> A = e.GetAtStarMatrix(c, m);
  const NEWMAT::Matrix M = A.AsNEWMAT();
  ASSERT_EQ(M.Nrows(), 60);
  ASSERT_EQ(M.Ncols(), 60);
  auto nz = [&M](int col, double& sum, int& maxrow) {
    int n = 0;
    sum = 0.0;
    maxrow = 0;
    for (int r = 1; r <= 60; r++)
      if (M(r, col + 1) != 0.0) { n++; sum += M(r, col + 1); maxrow = r; }
    return n;
  };
  double s;
  int mr;
  EXPECT_EQ(nz(0, s, mr), 1);
  EXPECT_EQ(M(2 + 5 * 1 + 20 * 1 + 1, 1), 1.0);
  EXPECT_LE(nz(1, s, mr), 4);
  EXPECT_NEAR(s, 1.0, 1e-6);
  EXPECT_LE(mr, 60);
  for (int col : {2, 3, 4, 5}) EXPECT_EQ(nz(col, s, mr), 0) << col;
  EXPECT_EQ(nz(6, s, mr), 2);  // the z + 1 neighbours weigh 5e-7 and are left out
  EXPECT_LT(s, 1.0);
  EXPECT_EQ(nz(7, s, mr), 8);
  EXPECT_NEAR(s, 1.0, 1e-6);
  // every column of the identity grid is its own node
  const NEWMAT::Matrix I = e.GetAtStarMatrix(ImageCoordinates(5, 4, 3), grid(5, 4, 3, 1.0f)).AsNEWMAT();
  for (int r = 1; r <= 60; r++)
    for (int k = 1; k <= 60; k++) ASSERT_EQ(I(r, k), r == k ? 1.0 : 0.0);
}

TEST(BiasFieldEstimatorRefusals, InTheOrderOfTheirChecks)
{
  const ImageCoordinates c(10, 10, 5);
  const struct { const char* what; PELVAR::volume<float> pred, obs; bool ref; const char* msg; } cases[] = {
    {"sizes of predicted and observed", grid(10, 10, 5, 1), grid(10, 10, 6, 1), false,
     "BiasFieldEstimatorImpl::AddScan: Size mismatch between predicted and observed image"},
    {"no reference", grid(10, 10, 5, 1), grid(10, 10, 5, 1), false,
     "BiasFieldEstimatorImpl::AddScan: Attempting to add scan before ref scan has been set"},
    {"not the reference's grid", grid(10, 10, 4, 1), grid(10, 10, 4, 1), true,
     "BiasFieldEstimatorImpl::AddScan: Size mismatch between predicted and previously set ref image"},
  };
  for (const auto& cs : cases) {
    BiasFieldEstimator e;
    if (cs.ref) e.SetRefScan(grid(10, 10, 5, 1), c);
    test_util::CoutCapture out;
    EXPECT_THROW(e.AddScan(cs.pred, cs.obs, cs.pred, ImageCoordinates(10, 10, cs.pred.zsize())), DravelException) << cs.what;
    EXPECT_NE(out.buf.str().find(cs.msg), std::string::npos) << cs.what;
  }
  BiasFieldEstimator e;
  test_util::CoutCapture out;
  EXPECT_THROW(e.GetField(1.0), DravelException);
  EXPECT_NE(out.buf.str().find("GetField(double): The field cannot be estimated until images have been loaded"), std::string::npos);
  EXPECT_THROW(e.GetField(10.0, 1.0), DravelException);
  EXPECT_NE(out.buf.str().find("GetField(double, double): The field cannot be estimated until images have been loaded"), std::string::npos);
  EXPECT_THROW(e.GetATimesField(c, grid(10, 10, 5, 1), grid(10, 10, 5, 1), grid(10, 10, 5, 0)), DravelException);
  EXPECT_NE(out.buf.str().find("BiasFieldEstimatorImpl::GetATimesField: No ref scan set yet"), std::string::npos);
  e.SetRefScan(grid(10, 10, 5, 1), c);
  EXPECT_THROW(e.SetRefScan(grid(10, 10, 6, 1), ImageCoordinates(10, 10, 6)), DravelException);
  EXPECT_NE(out.buf.str().find("Size mismatch between new and previously set ref image"), std::string::npos);
  // the first reference stays: a scan of its grid is accepted
  e.AddScan(grid(10, 10, 5, 1), grid(10, 10, 5, 1), grid(10, 10, 5, 1), c);
}

// Scans that sampled a smooth field b at shifted points: o = p (1 + b(scan point) - b(ref point)).
// Form 2 is the true field on the grid, which the model reproduces up to its trilinear weights.
TEST(BiasFieldEstimate, BothEstimatesExplainTheSignal)
{
  const int nx = 14, ny = 12, nz = 8;
  auto b = [](double x, double y, double z) { return 0.05 * std::sin(0.35 * x + 0.2) * std::cos(0.3 * y) + 0.02 * z; };
  BiasFieldEstimator e;
  const PELVAR::volume<float> mask = grid(nx, ny, nz, 1.0f);
  const ImageCoordinates ref(nx, ny, nz);
  e.SetRefScan(mask, ref);
  struct Scan { PELVAR::volume<float> p, o, m; ImageCoordinates c; };
  std::vector<Scan> scans;
  for (int s = 0; s < 5; s++) {
    ImageCoordinates c(nx, ny, nz);
    PELVAR::volume<float> p = grid(nx, ny, nz, 0.0f), o = p, m = mask;
    int i = 0;
    for (int k = 0; k < nz; k++)
      for (int j = 0; j < ny; j++)
        for (int x = 0; x < nx; x++, i++) {
          c.x(i) = x + 0.4f * std::sin(1.0f + s);
          c.y(i) = j + 0.3f * std::cos(2.0f * s);
          c.z(i) = k + 0.2f * (s - 2) / 2.0f;
          const float pv = 100.0f + 20.0f * std::sin(0.5f * x + 0.3f * j);
          p(x, j, k) = pv;
          if (!c.IsInBounds(static_cast<unsigned int>(i))) m(x, j, k) = 0.0f;  // sampled off the grid
          o(x, j, k) = static_cast<float>(pv * (1.0 + b(c.x(i), c.y(i), c.z(i)) - b(x, j, k)));
        }
    e.AddScan(p, o, m, c);
    scans.push_back({p, o, m, c});
  }
  test_util::ScratchDir dir("dravel_bias_");
  reg_test_util::InDirectory in(dir.path());
  PELVAR::volume<float> truth = grid(nx, ny, nz, 0.0f);
  for (int k = 0; k < nz; k++)
    for (int j = 0; j < ny; j++)
      for (int x = 0; x < nx; x++) truth(x, j, k) = static_cast<float>(b(x, j, k));
  for (int form = 0; form < 3; form++) {
    const PELVAR::volume<float> f = form == 2 ? truth : form ? e.GetField(4.0, 1e-3) : e.GetField(1e-3);
    ASSERT_EQ(f.xsize(), nx);
    ASSERT_EQ(f.xdim(), 2.0f);
    double res = 0.0, tot = 0.0;
    for (auto& sc : scans) {
      const PELVAR::volume<float> Ab = e.GetATimesField(sc.c, sc.p, sc.m, f);
      for (int64_t v = 0; v < Ab.nvoxels(); v++) {
        const double y = (sc.o.fbegin()[v] - sc.p.fbegin()[v]) * sc.m.fbegin()[v];
        res += (y - Ab.fbegin()[v]) * (y - Ab.fbegin()[v]);
        tot += y * y;
      }
    }
    EXPECT_LE(res, (form == 2 ? 0.05 : 0.2) * tot) << form;
  }
  EXPECT_TRUE(test_util::read_file(dir.file("sum_AtA.txt")).size() > 0);
  EXPECT_TRUE(test_util::read_file(dir.file("sum_Aty.txt")).size() > 0);
}

// An estimator on 2 mm voxels with three scans that sampled a smooth field at shifted points.
void fill(BiasFieldEstimator& e)
{
  const int nx = 12, ny = 10, nz = 8;
  const PELVAR::volume<float> mask = grid(nx, ny, nz, 1.0f);
  e.SetRefScan(mask, ImageCoordinates(nx, ny, nz));
  for (int s = 0; s < 3; s++) {
    ImageCoordinates c(nx, ny, nz);
    PELVAR::volume<float> p = grid(nx, ny, nz, 0.0f), o = p, m = mask;
    int i = 0;
    for (int k = 0; k < nz; k++)
      for (int j = 0; j < ny; j++)
        for (int x = 0; x < nx; x++, i++) {
          c.x(i) = x + 0.4f * std::sin(1.0f + s);
          c.y(i) = j + 0.3f * std::cos(2.0f * s);
          c.z(i) = static_cast<float>(k);
          p(x, j, k) = 100.0f + 20.0f * std::sin(0.5f * x + 0.3f * j);
          if (!c.IsInBounds(static_cast<unsigned int>(i))) m(x, j, k) = 0.0f;
          o(x, j, k) = p(x, j, k) * (1.0f + 0.03f * std::sin(0.4f * c.x(i)) - 0.03f * std::sin(0.4f * x));
        }
    e.AddScan(p, o, m, c);
  }
}

// Knot spacings in voxels are the nearest whole number of ksp / voxel size: spacings that
// round alike give the same field, others another.
TEST(BiasFieldEstimate, KnotSpacingRoundsToWholeVoxels)
{
  BiasFieldEstimator e;
  fill(e);
  test_util::ScratchDir dir("dravel_bias_");
  reg_test_util::InDirectory in(dir.path());
  const struct { double a, b; bool same; } cases[] = {
    {5.0, 6.0, true},   // 2.5 + 0.5 and 3.0 + 0.5: 3 voxels
    {4.9, 4.0, true},   // 2.45 + 0.5 and 2.0 + 0.5: 2 voxels
    {5.0, 4.9, false},  // 3 against 2
  };
  for (const auto& c : cases) {
    const PELVAR::volume<float> fa = e.GetField(c.a, 1e-3), fb = e.GetField(c.b, 1e-3);
    bool same = true;
    for (int64_t v = 0; v < fa.nvoxels() && same; v++) same = fa.fbegin()[v] == fb.fbegin()[v];
    EXPECT_EQ(same, c.same) << c.a << " and " << c.b;
  }
}

// Write names both files after the basename, which may hold a directory part.
TEST(BiasFieldEstimate, WriteNamesTheFilesAfterTheBasename)
{
  BiasFieldEstimator e;
  fill(e);
  test_util::ScratchDir dir("dravel_bias_");
  reg_test_util::InDirectory in(dir.path());
  e.Write("x");
  ASSERT_EQ(::mkdir("BiasFieldEstimatorImpl_out", 0755), 0);
  e.Write("out/x");
  for (const char* f : {"BiasFieldEstimatorImpl_x_Aty.txt", "BiasFieldEstimatorImpl_x_AtA.txt",
                        "BiasFieldEstimatorImpl_out/x_Aty.txt", "BiasFieldEstimatorImpl_out/x_AtA.txt"})
    EXPECT_FALSE(test_util::read_file(dir.file(f)).empty()) << f;
  // A directory that is not there is an error, not a silent success.
  test_util::CoutCapture out;
  EXPECT_THROW(e.Write("none/x"), std::exception);
}

} // namespace
