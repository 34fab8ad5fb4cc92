/*
 * Computes the pseudo-inverse with Armadillo and turns its failure flag into an exception.
 */
#include "orvik/pinv.h"

#include <stdexcept>

#include <armadillo>

NEWMAT::ReturnMatrix ORVIK::pinv(const NEWMAT::Matrix& mat)
{
  arma::mat out;
  const arma::mat& in = mat;
  if (!arma::pinv(out, in)) throw std::runtime_error("ORVIK::pinv: singular value decomposition failed");
  return NEWMAT::Matrix(out);
}
