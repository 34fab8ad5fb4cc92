// Scan sets and data vectors shared by the tests and benchmarks of the covariance
// matrices and the hyperparameter estimation.
#ifndef DRAVEL_TESTS_GP_TEST_UTIL_H
#define DRAVEL_TESTS_GP_TEST_UTIL_H

#include <cmath>
#include <random>
#include <vector>

#include <armadillo>

#include "DravelHelperClasses.h"
#include "KMatrix.h"
#include "lintaro/lintaro.h"

namespace gp_test_util {

inline DRAVEL::DiffPara Dp(double x, double y, double z, double b)
{
  NEWMAT::ColumnVector g(3);
  g(1) = x;
  g(2) = y;
  g(3) = z;
  return DRAVEL::DiffPara(g, b);
}

// 14 scans in 3 shells (b about 1000, 2000, 3000), interleaved, with an antiparallel
// pair and directions repeated within and across shells. Repeated and opposite
// directions lie on the axes, so their angles are exactly 0.
inline std::vector<DRAVEL::DiffPara> Fixture14()
{
  return {Dp(1, 0, 0, 1000),       Dp(0, 1, 0, 2000),     Dp(0.6, 0.8, 0, 990),   Dp(0, 0, 1, 3000),
          Dp(0, 0, -1, 1010),      Dp(0.3, -0.5, 0.8, 2010), Dp(1, 0, 0, 1000),   Dp(0.2, 0.9, -0.4, 2990),
          Dp(0, 0, 1, 1000),       Dp(-0.7, 0.1, 0.7, 1990), Dp(1, 0, 0, 3010),   Dp(0.5, 0.5, 0.7, 1000),
          Dp(0.9, -0.3, 0.3, 2000), Dp(-0.4, 0.8, 0.45, 3000)};
}

// nper scans with random directions in each shell of bvals, shells interleaved.
inline std::vector<DRAVEL::DiffPara> RandomShells(unsigned int nper, const std::vector<double>& bvals, unsigned int seed)
{
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<DRAVEL::DiffPara> dp;
  for (unsigned int i = 0; i < nper; i++) {
    for (double b : bvals) {
      const double x = nd(gen), y = nd(gen), z = nd(gen);
      dp.push_back(Dp(x, y, z, b));
    }
  }
  return dp;
}

// nvox data vectors drawn from N(0, K) with K the covariance matrix of K (noise
// included), from a seeded generator.
inline std::vector<NEWMAT::ColumnVector> SampleGP(const DRAVEL::KMatrix& K, unsigned int nvox, unsigned int seed)
{
  const NEWMAT::SymmetricMatrix Km = K.AsNewmat();
  const arma::mat L = arma::chol(static_cast<const arma::mat&>(Km), "lower");
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<NEWMAT::ColumnVector> data;
  for (unsigned int v = 0; v < nvox; v++) {
    arma::vec z(L.n_rows);
    for (arma::uword i = 0; i < z.n_elem; i++) z(i) = nd(gen);
    const arma::vec y = L * z;
    NEWMAT::ColumnVector c(static_cast<int>(y.n_elem));
    for (arma::uword i = 0; i < y.n_elem; i++) c(static_cast<int>(i) + 1) = y(i);
    data.push_back(c);
  }
  return data;
}

inline std::vector<double> Logs(const std::vector<double>& v)
{
  std::vector<double> l;
  for (double x : v) l.push_back(std::log(x));
  return l;
}

} // namespace gp_test_util

#endif
