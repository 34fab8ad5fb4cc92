// The scan manager's operations on the parameters and fields of all scans: parameter
// input, movement settings, per-scan susceptibility fields, unwarped scans, and the two
// models across volumes (second-level EC model, field offset against movement).
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <armadillo>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "orvik/asciimatrix.h"
#include "orvik/pinv.h"

// The handler of a function try block sits outside the body, so the function's locals are already
// destroyed when it runs. Control must not run off its end in a function that returns a value, so
// RethrowWrapped has to throw. Exceptions not derived from std::exception pass through unwrapped.
#define SM_CATCH(signature) \
  catch (const std::exception& sm_caught_) { ::DRAVEL::RethrowWrapped(sm_caught_, "ECScanClasses.cpp", signature); }

namespace DRAVEL {

// ---- parameter input and movement settings -------------------------------------------------

void ECScanManager::SetParameters(const std::string& fname, ScanType st) try
{
  // An error raised in the matrix overload passes through both handlers, so it is wrapped once for
  // each signature.
  const NEWMAT::Matrix pM = ORVIK::read_ascii_matrix(fname);
  SetParameters(pM, st);
} SM_CATCH("void DRAVEL::ECScanManager::SetParameters(const std::string &, DRAVEL::ScanType)")

void ECScanManager::SetParameters(const NEWMAT::Matrix& pM, ScanType st) try
{
  // Row i + 1 of the matrix belongs to scan i counted within type st, so rows must follow the
  // order of the scans of that type.
  const unsigned int n = NScans(st);
  if (pM.Nrows() != static_cast<int>(n))
    throw DravelException("ECScanManager::SetParameters: Mismatch between parameter matrix and # of scans");
  // A short row would be read past its end after the scans before it had changed.
  for (unsigned int i = 0; i < n; i++) {
    // The count is asked of each scan in turn, so scans need not agree on it. Rows wider than
    // needed are accepted.
    const unsigned int np = Scan(i, st).NParam(ParametersType::All);
    if (pM.Ncols() < static_cast<int>(np)) {
      std::ostringstream os;
      os << "ECScanManager::SetParameters: Row " << i + 1 << " holds " << pM.Ncols() << " values, scan needs " << np;
      throw DravelException(os.str());
    }
  }
  // Nothing is written until each row has passed the width check, so a matrix refused there leaves
  // all scans as they were.
  for (unsigned int i = 0; i < n; i++) {
    ECScan& sc = Scan(i, st);
    const int np = static_cast<int>(sc.NParam(ParametersType::All));
    NEWMAT::ColumnVector p(np);
    // Scans count from 0 and matrix elements from 1. Just the first np columns are used; with np =
    // 16 and a matrix of 20 columns, columns 17 to 20 are ignored.
    for (int k = 1; k <= np; k++) p(k) = pM(static_cast<int>(i) + 1, k);
    sc.SetParams(p, ParametersType::All);
  }
} SM_CATCH("void DRAVEL::ECScanManager::SetParameters(const NEWMAT::Matrix &, DRAVEL::ScanType)")

void ECScanManager::SetS2VMovement(const std::string& fname, ScanType st) try
{
  const NEWMAT::Matrix s2v_pM = ORVIK::read_ascii_matrix(fname);
  SetS2VMovement(s2v_pM, st);
} SM_CATCH("void DRAVEL::ECScanManager::SetS2VMovement(const std::string &, DRAVEL::ScanType)")

void ECScanManager::SetS2VMovement(const NEWMAT::Matrix& s2v_pM, ScanType st) try
{
  if (!IsSliceToVol())
    throw DravelException("ECScanManager::SetS2VMovement: Attempt to set S2V movement for non-S2V model");
  // Each scan owns G consecutive rows, one per multi-band group, so the matrix needs G times the
  // number of scans.
  const int G = static_cast<int>(MultiBand().NGroups());
  const unsigned int n = NScans(st);
  if (s2v_pM.Nrows() != G * static_cast<int>(n))
    throw DravelException("ECScanManager::SetS2VMovement: Mismatch between parameter matrix and # of scans");
  for (unsigned int i = 0; i < n; i++) {
    // With G = 4, scan 2 gets rows 9 to 12. The width of the block is not checked here; all
    // columns go on to the scan.
    const int first = G * static_cast<int>(i) + 1;
    const NEWMAT::Matrix block = s2v_pM.SubMatrix(first, first + G - 1, 1, s2v_pM.Ncols());
    Scan(i, st).SetS2VMovement(block);
  }
} SM_CATCH("void DRAVEL::ECScanManager::SetS2VMovement(const NEWMAT::Matrix &, DRAVEL::ScanType)")

void ECScanManager::SetMovementModelOrder(unsigned int order) try
{
  // The order decides how many movement coefficients a scan stores and where they sit, so it is
  // set on scans of both types alike. AddRotation reads it back per scan.
  for (unsigned int i = 0; i < NScans(ScanType::Any); i++) Scan(i, ScanType::Any).SetMovementModelOrder(order);
} SM_CATCH("void DRAVEL::ECScanManager::SetMovementModelOrder(unsigned int)")

void ECScanManager::Set_S2V_Lambda(double lambda) try
{
  for (unsigned int i = 0; i < NScans(ScanType::Any); i++) Scan(i, ScanType::Any).SetRegLambda(lambda);
} SM_CATCH("void DRAVEL::ECScanManager::Set_S2V_Lambda(double)")

void ECScanManager::RecycleOutliers() try
{
  for (unsigned int i = 0; i < NScans(ScanType::Any); i++) Scan(i, ScanType::Any).RecycleOutliers();
} SM_CATCH("void DRAVEL::ECScanManager::RecycleOutliers()")

// ---- susceptibility fields ------------------------------------------------------------------

void ECScanManager::SetDerivSuscField(unsigned int pi, const PELVAR::volume<float>& dfield) try
{
  // The slots already exist, one per movement parameter, and this call only fills them. The index
  // is unsigned, so the upper bound is the only one to test.
  if (pi >= _susc_d1.size()) throw DravelException("ECScanManager::SetDerivSuscField: pi out of range");
  // A volume already present is overwritten in place, so anyone else holding the same pointer sees
  // the new values.
  if (_susc_d1[pi]) *_susc_d1[pi] = dfield;
  else _susc_d1[pi] = std::make_shared<PELVAR::volume<float>>(dfield);
} SM_CATCH("void DRAVEL::ECScanManager::SetDerivSuscField(unsigned int, const PELVAR::volume<float> &)")

void ECScanManager::Set2ndDerivSuscField(unsigned int pi, unsigned int pj, const PELVAR::volume<float>& dfield) try
{
  if (pi >= _susc_d2.size()) throw DravelException("ECScanManager::Set2ndDerivSuscField: pi out of range");
  // Only the lower triangle is kept, since the order of the two parameters does not matter for a
  // second derivative. The field for parameters 2 and 5 is therefore set with pi = 5 and pj = 2.
  if (pj > pi) throw DravelException("ECScanManager::Set2ndDerivSuscField: pj out of range");
  if (_susc_d2[pi][pj]) *_susc_d2[pi][pj] = dfield;
  else _susc_d2[pi][pj] = std::make_shared<PELVAR::volume<float>>(dfield);
} SM_CATCH("void DRAVEL::ECScanManager::Set2ndDerivSuscField(unsigned int, unsigned int, const PELVAR::volume<float> &)")

bool ECScanManager::has_move_by_susc_fields() const try
{
  // An empty pointer marks a derivative that was never set. One filled slot, of first or second
  // order, is enough to make the susceptibility field depend on movement.
  for (const auto& d : _susc_d1) if (d) return true;
  for (const auto& row : _susc_d2)
    for (const auto& d : row) if (d) return true;
  return false;
} SM_CATCH("bool DRAVEL::ECScanManager::has_move_by_susc_fields() const")

namespace {

// F += w D voxel by voxel (the product rounded to single precision, then added), without
// a temporary volume.
void add_weighted(PELVAR::volume<float>& F, float w, const PELVAR::volume<float>& D)
{
  // The loop below walks both volumes through raw pointers with a single index and no bounds
  // check, so a smaller D would be read past its end.
  if (!PELVAR::samesize(F, D, 3))
    throw DravelException("ECScanManager::GetSuscHzOffResField: derivative field and susceptibility field differ in size");
  float* f = F.nsfbegin();
  const float* d = D.fbegin();
  const int64_t n = F.nvoxels();
  for (int64_t v = 0; v < n; v++) f[v] += w * d[v];
}

} // namespace

// Builds S + sum of m_i D_i + sum over j <= i of m_i m_j D_ij, where m holds the scan's zero-order
// movement parameters, S is the static field and the D are the derivative fields that have been
// set. The result belongs to the movement at the time of the call and is not updated when the
// parameters change later.
std::shared_ptr<const PELVAR::volume<float>> ECScanManager::GetSuscHzOffResField(unsigned int indx, ScanType st) const try
{
  // Without derivative fields all scans share the manager's own field, with no copy made. The
  // pointer is empty when no field has been set, so callers must allow for that.
  if (!has_move_by_susc_fields()) return _susc_field;
  const NEWMAT::ColumnVector m = Scan(indx, st).GetParams(ParametersType::ZeroOrderMovement);
  // The loops below use one index for m and for both sets of fields, so all three must have the
  // same length.
  if (m.Nrows() != static_cast<int>(_susc_d1.size()) || m.Nrows() != static_cast<int>(_susc_d2.size()))
    throw DravelException("ECScanManager::GetSuscHzOffResField: mismatch between no. of movement parameters and no. of susc derivative fields");
  std::shared_ptr<PELVAR::volume<float>> F;
  // The sum is built in a copy because add_weighted writes in place; otherwise one scan's movement
  // would leak into the field used for the others.
  if (_susc_field) F = std::make_shared<PELVAR::volume<float>>(*_susc_field);
  else {
    // With derivatives but no static field, the grid and basic properties come from the first scan
    // of any type, whatever scan was asked for.
    const PELVAR::volume<float>& g = Scan(0, ScanType::Any).GetIma();
    F = std::make_shared<PELVAR::volume<float>>(g.xsize(), g.ysize(), g.zsize());
    PELVAR::copybasicproperties(g, *F);
    DravelUtils::SetSplineInterp(*F);
  }
  for (size_t i = 0; i < _susc_d1.size(); i++)
    if (_susc_d1[i]) add_weighted(*F, static_cast<float>(m(static_cast<int>(i) + 1)), *_susc_d1[i]);
  for (size_t i = 0; i < _susc_d2.size(); i++)
    for (size_t j = 0; j <= i; j++)
      if (_susc_d2[i][j]) {
        // Each pair is visited once with the bare product as weight. With m_1 = 2 and m_2 = 0.5
        // the field for the pair gets weight 1, and the field for m_1 with itself gets weight 4.
        // The product is formed in double and rounded to float once.
        const double w = m(static_cast<int>(i) + 1) * m(static_cast<int>(j) + 1);
        add_weighted(*F, static_cast<float>(w), *_susc_d2[i][j]);
      }
  return F;
} SM_CATCH("std::shared_ptr<const PELVAR::volume<float>> DRAVEL::ECScanManager::GetSuscHzOffResField(unsigned int, DRAVEL::ScanType) const")

PELVAR::volume<float> ECScanManager::GetUnwarpedScan(unsigned int indx, PELVAR::volume<float>& omask, ScanType st) const try
{
  // The index counts within type st, and it is tested before the field is built, which can mean
  // copying a whole volume.
  if (!index_kosher(indx, st)) throw DravelException("ECScanManager::GetUnwarpedScan: index out of range");
  // The susceptibility field follows the scan's current movement parameters, so an unwarped image
  // is out of date once those change.
  return Scan(indx, st).GetUnwarpedIma(GetSuscHzOffResField(indx, st), omask);
} SM_CATCH("PELVAR::volume<float> DRAVEL::ECScanManager::GetUnwarpedScan(unsigned int, PELVAR::volume<float> &, DRAVEL::ScanType) const")

PELVAR::volume<float> ECScanManager::GetUnwarpedScan(unsigned int indx, const PELVAR::volume<float>& pred,
                                                     PELVAR::volume<float>& omask, ScanType st) const try
{
  if (!index_kosher(indx, st)) throw DravelException("ECScanManager::GetUnwarpedScan: index out of range");
  return Scan(indx, st).GetUnwarpedIma(GetSuscHzOffResField(indx, st), pred, omask);
} SM_CATCH("PELVAR::volume<float> DRAVEL::ECScanManager::GetUnwarpedScan(unsigned int, const PELVAR::volume<float> &, PELVAR::volume<float> &, DRAVEL::ScanType) const")

PELVAR::volume<float> ECScanManager::GetUnwarpedOrigScan(unsigned int indx, PELVAR::volume<float>& omask,
                                                         ScanType st) const try
{
  if (!index_kosher(indx, st)) throw DravelException("ECScanManager::GetUnwarpedOrigScan: index out of range");
  // Uses the same movement-dependent field as GetUnwarpedScan; just the image that the scan
  // unwarps is different.
  return Scan(indx, st).GetUnwarpedOriginalIma(GetSuscHzOffResField(indx, st), omask);
} SM_CATCH("PELVAR::volume<float> DRAVEL::ECScanManager::GetUnwarpedOrigScan(unsigned int, PELVAR::volume<float> &, DRAVEL::ScanType) const")

PELVAR::volume<float> ECScanManager::GetUnwarpedOrigScan(unsigned int indx, const PELVAR::volume<float>& pred,
                                                         PELVAR::volume<float>& omask, ScanType st) const try
{
  if (!index_kosher(indx, st)) throw DravelException("ECScanManager::GetUnwarpedOrigScan: index out of range");
  return Scan(indx, st).GetUnwarpedOriginalIma(GetSuscHzOffResField(indx, st), pred, omask);
} SM_CATCH("PELVAR::volume<float> DRAVEL::ECScanManager::GetUnwarpedOrigScan(unsigned int, const PELVAR::volume<float> &, PELVAR::volume<float> &, DRAVEL::ScanType) const")

PELVAR::volume<float> ECScanManager::GetScanHzECOffResField(unsigned int indx, ScanType st) const try
{
  return Scan(indx, st).ECField();
} SM_CATCH("PELVAR::volume<float> DRAVEL::ECScanManager::GetScanHzECOffResField(unsigned int, DRAVEL::ScanType) const")

std::vector<unsigned int> ECScanManager::IntraCerebralSlices(unsigned int nvox) const try
{
  // Returns zero-based slice numbers in ascending order. A slice must hold strictly more than nvox
  // non-zero mask voxels: with nvox = 25, a slice with 25 is left out and one with 26 is kept.
  std::vector<unsigned int> slices;
  const float* m = _mask.fbegin();
  const int64_t nxy = _mask.xsize() * _mask.ysize();
  for (int64_t k = 0; k < _mask.zsize(); k++) {
    uint64_t n = 0;
    // Counting stops at nvox + 1, since further voxels cannot alter the outcome.
    for (int64_t v = 0; v < nxy && n <= nvox; v++)
      if (!(m[k * nxy + v] == 0.0f)) n++;  // a NaN counts as not 0
    if (n > nvox) slices.push_back(static_cast<unsigned int>(k));
  }
  return slices;
} SM_CATCH("std::vector<unsigned int> DRAVEL::ECScanManager::IntraCerebralSlices(unsigned int) const")

// With a movement model of order N the coefficients are stored parameter after
// parameter, N + 1 each, so the zero-order rotations sit at 3(N+1), 4(N+1), 5(N+1).
void ECScanManager::AddRotation(const std::vector<float>& rot) try
{
  for (unsigned int i = 0; i < NScans(ScanType::Any); i++) {
    ECScan& sc = Scan(i, ScanType::Any);
    // Read per scan, as the stride between parameters depends on that scan's own model order.
    const int n1 = static_cast<int>(sc.GetMovementModelOrder()) + 1;
    NEWMAT::ColumnVector mp = sc.GetParams(ParametersType::Movement);
    // Angles come in degrees and are stored in radians, so 90 adds about 1.5708. With order 2, n1
    // is 3 and the rotations sit at elements 10, 13 and 16, counting from 1. A vector shorter than
    // 3 leaves the remaining rotations alone. The angles are added to the current ones, so a
    // second call rotates again.
    for (int r = 0; r < 3 && r < static_cast<int>(rot.size()); r++)
      mp((3 + r) * n1 + 1) += static_cast<double>(3.1415927f * rot[static_cast<size_t>(r)]) / 180.0;
    sc.SetParams(mp, ParametersType::Movement);
  }
} SM_CATCH("void DRAVEL::ECScanManager::AddRotation(const std::vector<float> &)")

// ---- second-level EC model -------------------------------------------------------------------

namespace {

// (b / 1000) g of a scan's unrotated diffusion parameters.
arma::rowvec scaled_gradient(const ECScan& sc)
{
  const DiffPara dp = sc.GetDiffPara(false);
  const NEWMAT::ColumnVector g = dp.bVec();
  // For b = 1500 along y the row is (0, 1.5, 0). The division keeps the regressors near 1, which
  // helps the conditioning of X'X, above all once squares are added.
  const double s = dp.bVal() / 1000.0;
  return arma::rowvec{s * g(1), s * g(2), s * g(3)};
}

// X with the mean over each shell subtracted from its rows, shells grouped by b-value as
// the predictor groups them.
arma::mat within_shell_design(const ECScanManager& sm, ScanType st, const arma::mat& X)
{
  std::vector<DiffPara> dp(sm.NScans(st));
  for (unsigned int i = 0; i < dp.size(); i++) dp[i] = sm.Scan(i, st).GetDiffPara(false);
  std::vector<std::vector<unsigned int>> grps;
  std::vector<double> grpb;
  // The groups hold indices into dp, which was filled in scan order, so they serve directly as row
  // numbers of X.
  DravelUtils::GetGroups(dp, grps, grpb);
  arma::mat Xw = X;
  for (const std::vector<unsigned int>& g : grps) {
    // Means are taken from X and subtracted in Xw, so no mean is affected by rows already changed.
    // Rows with x = 1 and 3 in one shell become -1 and 1; a shell of a single volume becomes a row
    // of zeros and has no say in the slopes.
    arma::rowvec m(X.n_cols, arma::fill::zeros);
    for (unsigned int i : g) m += X.row(i);
    m /= static_cast<double>(g.size());
    for (unsigned int i : g) Xw.row(i) -= m;
  }
  return Xw;
}

// x*x, y*y, z*z, x*y, x*z, y*z of every row.
arma::mat quadratic_of(const arma::mat& L)
{
  arma::mat Q(L.n_rows, 6);
  for (arma::uword i = 0; i < L.n_rows; i++) {
    const double x = L(i, 0), y = L(i, 1), z = L(i, 2);
    // The inputs are already scaled by b / 1000, so these terms grow with its square: b = 2000
    // along x gives 4 in the first column.
    Q(i, 0) = x * x; Q(i, 1) = y * y; Q(i, 2) = z * z;
    Q(i, 3) = x * y; Q(i, 4) = x * z; Q(i, 5) = y * z;
  }
  return Q;
}

} // namespace

arma::mat ECScanManager::linear_design_matrix(ScanType st) const try
{
  // Row i is scan i of type st. The fits below rely on this to line the rows up with the
  // parameters they read and write back.
  const unsigned int n = NScans(st);
  arma::mat X(n, 3);
  for (unsigned int i = 0; i < n; i++) X.row(i) = scaled_gradient(Scan(i, st));
  return X;
} SM_CATCH("arma::mat DRAVEL::ECScanManager::linear_design_matrix(DRAVEL::ScanType) const")

arma::mat ECScanManager::quadratic_design_matrix(ScanType st) const try
{
  return quadratic_of(linear_design_matrix(st));
} SM_CATCH("arma::mat DRAVEL::ECScanManager::quadratic_design_matrix(DRAVEL::ScanType) const")

// Each volume of the type, in acquisition order, fills the next row with the scaled
// gradient of the volume acquired just before it when that is diffusion-weighted and of
// the same session, else zeros. For b0 scans this gives one row per b0 scan, in line with
// the scans (rather than one per diffusion-weighted volume).
arma::mat ECScanManager::linear_one_lag_design_matrix(ScanType st) const try
{
  const unsigned int n = NScans(st);
  arma::mat X(n, 3, arma::fill::zeros);
  unsigned int row = 0;
  // k runs over all scans in acquisition order while row counts only those of type st. For the
  // sequence b0, D1, D2, b0, D3 the DWI rows are zeros, D1, zeros, and the b0 rows are zeros, D2.
  for (unsigned int k = 0; k < NScans(ScanType::Any) && row < n; k++) {
    const bool of_type = (st == ScanType::DWI) ? IsDWI(k) : (st == ScanType::b0 ? IsB0(k) : true);
    if (!of_type) continue;
    // The test on k comes first because k - 1 would wrap round for the first scan.
    if (k > 0 && IsDWI(k - 1) && Scan(k, ScanType::Any).Session() == Scan(k - 1, ScanType::Any).Session())
      X.row(row) = scaled_gradient(Scan(k - 1, ScanType::Any));
    row++;
  }
  return X;
} SM_CATCH("arma::mat DRAVEL::ECScanManager::linear_one_lag_design_matrix(DRAVEL::ScanType) const")

arma::mat ECScanManager::quadratic_one_lag_design_matrix(ScanType st) const try
{
  return quadratic_of(linear_one_lag_design_matrix(st));
} SM_CATCH("arma::mat DRAVEL::ECScanManager::quadratic_one_lag_design_matrix(DRAVEL::ScanType) const")

arma::mat ECScanManager::design_matrix(ScanType st, OffsetModelType m) const try
{
  // The models have 3, 6, 9, 12 and 18 columns in the order of the cases. X'X can be inverted only
  // with at least as many scans as columns, and one more once the columns have been demeaned.
  switch (m) {
  case OffsetModelType::Linear: return linear_design_matrix(st);
  case OffsetModelType::LinearPlusLag: return arma::join_rows(linear_design_matrix(st), linear_one_lag_design_matrix(st));
  case OffsetModelType::Quadratic: return arma::join_rows(linear_design_matrix(st), quadratic_design_matrix(st));
  case OffsetModelType::QuadraticPlusLinearLag:
    return arma::join_rows(arma::join_rows(linear_design_matrix(st), linear_one_lag_design_matrix(st)),
                           quadratic_design_matrix(st));
  case OffsetModelType::QuadraticPlusLag:
    return arma::join_rows(arma::join_rows(linear_design_matrix(st), linear_one_lag_design_matrix(st)),
                           arma::join_rows(quadratic_design_matrix(st), quadratic_one_lag_design_matrix(st)));
  default: throw DravelException("ECScanManager::design_matrix: Invalid offset model.");
  }
} SM_CATCH("arma::mat DRAVEL::ECScanManager::design_matrix(DRAVEL::ScanType, DRAVEL::OffsetModelType) const")

NEWMAT::Matrix ECScanManager::demean_matrix(const NEWMAT::Matrix& X) const try
{
  NEWMAT::Matrix D = X;
  for (int c = 1; c <= X.Ncols(); c++) {
    // A column 1, 2, 6 has mean 3 and becomes -2, -1, 3. A constant column becomes zeros, which
    // makes X'X singular in a later fit.
    double mean = 0.0;
    for (int r = 1; r <= X.Nrows(); r++) mean += X(r, c);
    mean /= static_cast<double>(X.Nrows());
    for (int r = 1; r <= X.Nrows(); r++) D(r, c) = X(r, c) - mean;
  }
  return D;
} SM_CATCH("NEWMAT::Matrix DRAVEL::ECScanManager::demean_matrix(const NEWMAT::Matrix &) const")

// o_i + (h_i . t_i) / (h_i . h_i): the field offset plus the translation expressed in Hz
// along the phase-encode direction.
NEWMAT::ColumnVector ECScanManager::hz_vector_with_everything(ScanType st) const try
{
  const unsigned int n = NScans(st);
  NEWMAT::ColumnVector hz(static_cast<int>(n));
  for (unsigned int i = 0; i < n; i++) {
    const ECScan& sc = Scan(i, st);
    const NEWMAT::ColumnVector h = sc.GetHz2mmVector();
    const NEWMAT::ColumnVector mp = sc.GetParams(ParametersType::ZeroOrderMovement);
    const NEWMAT::ColumnVector t = mp.Rows(1, 3);
    // The pseudoinverse of the column h is the row h' / (h'h), so the product with t is 1 by 1.
    // With h = (0, 0.05, 0), t = (1, 2, 0) and an offset of 10 Hz, the translation counts as 40 Hz
    // and the result is 50. The 1 mm along x has no effect.
    const NEWMAT::Matrix ph = ORVIK::pinv(h);
    const NEWMAT::Matrix pt = ph * t;
    hz(static_cast<int>(i) + 1) = sc.GetFieldOffset() + pt(1, 1);
  }
  return hz;
} SM_CATCH("NEWMAT::ColumnVector DRAVEL::ECScanManager::hz_vector_with_everything(DRAVEL::ScanType) const")

NEWMAT::Matrix ECScanManager::get_b0_movement_vector(ScanType) const try
{
  throw DravelException("ECScanManager::get_b0_movement_vector: Not yet implemented");
} SM_CATCH("NEWMAT::Matrix DRAVEL::ECScanManager::get_b0_movement_vector(DRAVEL::ScanType) const")

void ECScanManager::SetPredictedECParam(ScanType st, SecondLevelECModelType slm) try
{
  // The first scan's model stands for all scans of the type, as does its number of EC parameters
  // further down.
  if (Scan(0, st).Model() == ECModelType::NoEC) return;
  arma::mat X = linear_design_matrix(st);
  arma::mat H;
  if (slm == SecondLevelECModelType::Quadratic) {
    X = arma::join_rows(X, quadratic_design_matrix(st));
    // Inverted on its own, before any parameter is written: a singular X'X is refused
    // with the matrix library's "inv(): matrix is singular".
    const arma::mat iXtX = arma::inv(X.t() * X);
    // H is n by n and maps the values of one EC parameter over all scans to their least-squares
    // fit, so one matrix serves all parameters.
    H = X * iXtX * X.t();
  }
  else {
    // Registration to a prediction from the scan's own shell cannot see the part of
    // the EC field that the whole shell shares (the shell mean carries it too), so
    // the slopes come from the variation within each shell, and the fitted field
    // b g B then holds the shared part as well. Fitted through the origin instead,
    // a shell whose gradients do not average to zero pulls the slopes towards
    // that unseen part, and the run recovers it only a fraction per iteration.
    const arma::mat Xw = within_shell_design(*this, st, X);
    const arma::mat iXtX = arma::inv(Xw.t() * Xw);
    // Slopes come from the centred rows but are applied to the uncentred ones. Take one regressor
    // with x = 1 and 3 in a shell and parameters 5 and 9, that is 2x + 3: the slope is (9 - 5) / 2
    // = 2 and the fit is 2 and 6. The constant 3 drops out.
    H = X * iXtX * Xw.t();
  }
  const unsigned int n = NScans(st);
  const arma::uword M = Scan(0, st).NParam(ParametersType::EC);
  // The parameters of all scans are gathered before any is written back, as each fitted value
  // depends on the whole column.
  arma::mat P(n, M);
  for (unsigned int i = 0; i < n; i++) {
    const NEWMAT::ColumnVector p = Scan(i, st).GetParams(ParametersType::EC);
    for (arma::uword j = 0; j < M; j++) P(i, j) = p(static_cast<int>(j) + 1);
  }
  arma::mat Q = P;
  // The last EC parameter is left out of the fit and each scan keeps its own value, copied in from
  // P. Writing the test as j + 1 < M avoids the wrap that M - 1 would give for M = 0.
  for (arma::uword j = 0; j + 1 < M; j++) Q.col(j) = H * P.col(j);
  for (unsigned int i = 0; i < n; i++) {
    NEWMAT::ColumnVector q(static_cast<int>(M));
    for (arma::uword j = 0; j < M; j++) q(static_cast<int>(j) + 1) = Q(i, j);
    Scan(i, st).SetParams(q, ParametersType::EC);
  }
} SM_CATCH("void DRAVEL::ECScanManager::SetPredictedECParam(DRAVEL::ScanType, DRAVEL::SecondLevelECModelType)")

void ECScanManager::SeparateFieldOffsetFromMovement(ScanType st, OffsetModelType m) try
{
  if (st == ScanType::Any)
    throw DravelException("ECScanManager::SeparateFieldOffsetFromMovement: Does not make sense to model b0 and DWI together.");
  if (!HasFieldOffset(st)) return;
  // Offset and translation along the phase-encode direction are pooled in Hz here, before either
  // is changed, and shared out again below.
  const NEWMAT::ColumnVector hz = hz_vector_with_everything(st);
  // With demeaned regressors the fitted offsets average to zero over the scans, so the mean of hz
  // ends up in the translations and not in the field offset.
  const NEWMAT::Matrix Xd = demean_matrix(NEWMAT::Matrix(design_matrix(st, m)));
  const arma::mat& X = Xd;
  const arma::vec& y = hz;
  // A singular X'X throws here, before any scan has been changed.
  const arma::mat iXtX = arma::inv(X.t() * X);
  const arma::vec f = X * iXtX * X.t() * y;
  const unsigned int n = NScans(st);
  for (unsigned int i = 0; i < n; i++) Scan(i, st).SetFieldOffset(f(i));
  for (unsigned int i = 0; i < n; i++) {
    ECScan& sc = Scan(i, st);
    const NEWMAT::ColumnVector h = sc.GetHz2mmVector();
    NEWMAT::ColumnVector mp = sc.GetParams(ParametersType::ZeroOrderMovement);
    // What the model does not explain becomes translation: with hz = 50, f = 12 and h = 0.05 along
    // y, y is set to 38 * 0.05 = 1.9 mm. Axes where h is 0 keep their translation, as they add
    // nothing to hz. Offset plus translation in Hz thus still gives the same total for each scan.
    for (int j = 1; j <= 3; j++)
      if (!(h(j) == 0.0)) mp(j) = (hz(static_cast<int>(i) + 1) - f(i)) * h(j);
    sc.SetParams(mp, ParametersType::Movement);
  }
  // The references are applied last because the loop above has just rewritten the translations
  // they work on; the one for the type comes before the general one.
  if (st == ScanType::b0) ApplyB0LocationReference();
  else ApplyDWILocationReference();
  ApplyLocationReference();
} SM_CATCH("void DRAVEL::ECScanManager::SeparateFieldOffsetFromMovement(DRAVEL::ScanType, DRAVEL::OffsetModelType)")

} // namespace DRAVEL
