// Faults found when the sparse layer and the optimiser were checked operation by
// operation; each test failed before its fix.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "orvik/SparseBFMatrix.h"
#include "orvik/nonlin.h"

using namespace ORVIK;
using Utilities::NoOfThreads;

namespace {

// Selects which BFMatrix type hess() hands back, so the optimiser meets the same curvature in
// sparse double, sparse float and dense form.
enum class HessKind { SparseDouble, SparseFloat, Dense };

// 1 - cos(p): from p = 2 the curvature cos(p) is negative, so the damped diagonal
// d + lambda |d| is exactly 0 when lambda reaches 1.
class NegativeCurvatureCF : public NonlinCF
{
public:
  explicit NegativeCurvatureCF(HessKind k) : _k(k) {}
  double cf(const NEWMAT::ColumnVector& p) const { last = p; return 1.0 - std::cos(p(1)); }
  NEWMAT::ReturnMatrix grad(const NEWMAT::ColumnVector& p) const
  {
    last = p;
    NEWMAT::ColumnVector g(1);
    g(1) = std::sin(p(1));
    g.Release();
    return g;
  }
  // The matrix offered for reuse is ignored; a new 1 x 1 matrix is allocated on each call.
  std::shared_ptr<BFMatrix> hess(const NEWMAT::ColumnVector& p, std::shared_ptr<BFMatrix>) const
  {
    last = p;
    // At the start, p = 2, this is about -0.416, so lambda = 1 gives -0.416 + 0.416 = 0, a 1 x 1
    // system with no solution.
    const double h = std::cos(p(1));
    if (_k == HessKind::Dense) {
      NEWMAT::Matrix H(1, 1);
      H(1, 1) = h;
      return std::shared_ptr<BFMatrix>(new FullBFMatrix(H));
    }
    if (_k == HessKind::SparseFloat) {
      SpMat<float> H(1, 1, NoOfThreads(0));
      H.Set(1, 1, static_cast<float>(h));
      return std::shared_ptr<BFMatrix>(new SparseBFMatrix<float>(H));
    }
    SpMat<double> H(1, 1, NoOfThreads(0));
    H.Set(1, 1, h);
    return std::shared_ptr<BFMatrix>(new SparseBFMatrix<double>(H));
  }
  // Point of the latest cf, grad or hess call. It is mutable because those callbacks are const.
  mutable NEWMAT::ColumnVector last;

private:
  HessKind _k;
};

} // namespace

TEST(ReviewLevenbergMarquardt, UnsolvableDampedSystemIsARejectedStep)
{
  struct Case { HessKind kind; LMType type; };
  const Case cases[] = {
    {HessKind::SparseDouble, LM_LM}, {HessKind::SparseDouble, LM_GN},
    {HessKind::SparseFloat, LM_GN}, {HessKind::Dense, LM_LM},
  };
  for (const Case& c : cases) {
    NegativeCurvatureCF f(c.kind);
    NEWMAT::ColumnVector start(1);
    start(1) = 2.0;
    NonlinParam np(1, NL_LM, start);
    np.SetGaussNewtonType(c.type);
    NonlinOut st = NL_UNDEFINED;
    ASSERT_NO_THROW(st = nonlin(np, f)) << "kind " << static_cast<int>(c.kind) << ", type " << c.type;
    EXPECT_NE(st, NL_MAXITER);
    // The slope sin(2) is positive, so going downhill from 2 leads to the minimum at p = 0.
    EXPECT_LT(std::fabs(np.Par()(1)), 1e-4) << "kind " << static_cast<int>(c.kind);
    ASSERT_EQ(f.last.Nrows(), 1);
    // The last evaluation has to be at the returned parameters, so a cost function that caches
    // state is not left at a rejected trial point.
    EXPECT_EQ(f.last(1), np.Par()(1));
  }
}
