// The NEWMAT-style matrix layer over Armadillo: dense and structured matrices,
// vectors, views, lazy arithmetic and reductions, all 1-based.
#ifndef LINTARO_LINTARO_H
#define LINTARO_LINTARO_H

#include "lintaro/exception.h"
#include "lintaro/logandsign.h"
#include "lintaro/function_decs.h"
#include "lintaro/functions_base.h"
#include "lintaro/base.h"
#include "lintaro/subview.h"
#include "lintaro/expr.h"
#include "lintaro/matrix.h"
#include "lintaro/vector.h"
#include "lintaro/structured.h"
#include "lintaro/print.h"

namespace NEWMAT {

// Gives the double-precision types and the free functions of the layer their NEWMAT names, so that
// client code needs this header alone.
typedef lintaro::LTMatrix<double> Matrix;
typedef lintaro::LTColVector<double> ColumnVector;
typedef lintaro::LTRowVector<double> RowVector;
// An alias, not a separate type: overloads that differ only in Matrix and ReturnMatrix would
// collide.
typedef Matrix ReturnMatrix;
// Not a base of the structured kinds: binding a SymmetricMatrix to const GeneralMatrix& builds a
// temporary dense copy.
typedef Matrix GeneralMatrix;
typedef lintaro::LTSymmetricMatrix<double> SymmetricMatrix;
typedef lintaro::LTLowerTriangularMatrix<double> LowerTriangularMatrix;
typedef lintaro::LTDiagonalMatrix<double> DiagonalMatrix;
typedef lintaro::LTIdentityMatrix<double> IdentityMatrix;

using lintaro::SP;
using lintaro::KP;
using lintaro::DotProduct;
using lintaro::Cholesky;
using lintaro::LTException;

} // namespace NEWMAT

#endif
