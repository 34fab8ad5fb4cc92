// The scan manager: loading a series into scans, indexing, shells, least-squares pairs,
// the spread of the b0 volumes and the reference scans.
#include <cmath>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "DravelUtils.h"
#include "ECScanClasses.h"
#include "LongECModels.h"
#include "orvik/asciimatrix.h"
#include "pelvar/interpolation.h"
#include "sarnet/movpar.h"
#include "sarnet/sarnet_file_io.h"

// The manager's operations are part of the scan classes: their wrapped messages name the
// component's implementation file.
#define SM_CATCH(signature) \
  catch (const std::exception& sm_caught_) { ::DRAVEL::RethrowWrapped(sm_caught_, "ECScanClasses.cpp", signature); }

namespace DRAVEL {

namespace {

// The susceptibility field of a run and the reader it came from (kept for the movement
// of a field-estimation result).
struct LoadedField
{
  // The constructors ask this reader for one set of movement parameters per volume inside their
  // loading loops, so it has to outlive the call that produced the field. It stays null when no
  // field file was named.
  std::unique_ptr<SARNET::SarnetFileReader> reader;
  // Null means the run has no susceptibility field; the constructors test this pointer to set
  // _has_susc_field, and then share the volume with _susc_field.
  std::shared_ptr<PELVAR::volume<float>> field;
};

// Returns an empty LoadedField when neither name is given, which is a valid run without a field.
// Giving both names is an error, because just one file can supply the field. Either kind of name
// is opened with the same reader class, and the optional matrix file is handed to the reader while
// it produces the field volume.
LoadedField load_field(const std::string& sarnetfname, const std::string& fieldfname,
                       const std::string& field_mat_fname)
{
  if (!sarnetfname.empty() && !fieldfname.empty())
    throw DravelException("ECScanManager::ECScanManager: Cannot specify both sarnetfname and fieldfname");
  LoadedField lf;
  // After the check above at most one name is non-empty, so this picks the one that was given, or
  // an empty string if there is none.
  const std::string fname = !sarnetfname.empty() ? sarnetfname : fieldfname;
  if (fname.empty()) return lf;
  lf.reader = std::make_unique<SARNET::SarnetFileReader>(fname);
  if (!field_mat_fname.empty()) {
    const NEWMAT::Matrix fmat = ORVIK::read_ascii_matrix(field_mat_fname);
    lf.field = std::make_shared<PELVAR::volume<float>>(lf.reader->FieldAsVolume(fmat));
  }
  else {
    lf.field = std::make_shared<PELVAR::volume<float>>(lf.reader->FieldAsVolume());
  }
  // The interpolation method is set before the coefficients are requested, so that the
  // coefficients computed next belong to the spline the field will be sampled with.
  DravelUtils::SetSplineInterp(*lf.field);
  // Computed now, on the main thread, so that workers only ever read the coefficients.
  PELVAR::cubic_spline_coefficients(*lf.field);
  return lf;
}

// Volumes run along the columns: a matrix of 3 rows is used as it is, one of 3 columns
// (and not 3 rows) is transposed.
NEWMAT::Matrix read_bvecs(const std::string& fname)
{
  NEWMAT::Matrix m = ORVIK::read_ascii_matrix(fname);
  // A 3 by 3 matrix is ambiguous and is taken as already having one volume per column. A 60 by 3
  // matrix becomes 3 by 60. Other shapes pass through unchanged, and it is the later count check
  // that compares the number of columns with the number of volumes.
  if (m.Nrows() != 3 && m.Ncols() == 3) m = NEWMAT::Matrix(m.t());
  return m;
}

// A column becomes a row.
NEWMAT::Matrix read_row(const std::string& fname)
{
  NEWMAT::Matrix m = ORVIK::read_ascii_matrix(fname);
  // A 60 by 1 column becomes 1 by 60, so callers can read entry c as m(1, c). A matrix with at
  // least as many columns as rows is left alone.
  if (m.Ncols() < m.Nrows()) m = NEWMAT::Matrix(m.t());
  return m;
}

void check_count(const std::string& name, size_t k, int64_t n)
{
  // Compared as signed 64-bit numbers, the type of the series length. The constructors run these
  // checks before they index any per-volume list, since a short list would otherwise be read past
  // its end.
  if (static_cast<int64_t>(k) != n) {
    std::ostringstream os;
    os << "ECScanManager::ECScanManager: " << name << " has " << k << " entries for " << n << " volumes";
    throw DravelException(os.str());
  }
}

// Every voxel of the series times the scale factor (in single precision), in place so that
// each scan copies its volume once. One NaN or infinite voxel would make the cost of every
// registration step and the outlier statistics of a whole shell NaN: such voxels become
// 0, with one warning giving their number.
void scale_and_zero_non_finite_voxels(PELVAR::volume<float>& vols, float sf, const std::string& fname)
{
  int64_t n = 0;
  float* p = vols.nsfbegin();
  const int64_t ne = vols.totalElements();
  // One flat pass over the elements of all volumes together, which is why the warning gives a
  // total for the whole file and not a count per volume.
  for (int64_t i = 0; i < ne; i++) {
    if (std::isfinite(p[i])) p[i] *= sf;
    else {
      p[i] = 0.0f;
      n++;
    }
  }
  if (n > 0)
    std::cout << "Warning: ECScanManager::ECScanManager: " << n << " non-finite voxels of " << fname << " set to 0"
              << std::endl;
}

// The masked mean that sets the intensity scale; a zero or non-finite mean would give
// every image an infinite or NaN scale.
double checked_mean(double mean, const std::string& who)
{
  // The value is handed back unchanged, so a call can stand directly in the division that derives
  // the scale factor. The zero test is exact: a tiny non-zero mean passes and gives a large scale.
  if (mean == 0.0) throw DravelException(who + ": Zero mean");
  if (!std::isfinite(mean)) throw DravelException(who + ": Non-finite mean");
  return mean;
}

// The initial movement of a scan from a field-estimation result: the result gives the
// movement of the volume relative to the field, the scan needs its inverse.
NEWMAT::ColumnVector inverse_movement(const NEWMAT::ColumnVector& mp, const PELVAR::volume<float>& vol)
{
  // The parameters are turned into a matrix, inverted there and turned back, because the inverse
  // of a movement with both rotation and translation is not found by negating its six parameters.
  // The volume is passed to both conversions so that they work on the same image geometry.
  const NEWMAT::Matrix M = SARNET::MovePar2Matrix(mp, vol);
  const NEWMAT::Matrix iM = M.i();
  const NEWMAT::Matrix p = SARNET::Matrix2MovePar(iM, vol);
  // The conversion returns a general matrix, while the movement model is given a column vector, so
  // the six values are copied over with 1-based indices.
  NEWMAT::ColumnVector cp(6);
  for (int i = 1; i <= 6; i++) cp(i) = p(i);
  return cp;
}

} // namespace

// ---- construction ----------------------------------------------------------------------

ECScanManager::ECScanManager(const std::string& imafname, const std::string& maskfname, const std::string& acqpfname,
                             const std::string& sarnetfname, const std::string& fieldfname,
                             const std::string& field_mat_fname, const std::string& bvecsfname,
                             const std::string& bvalsfname, const std::string& bdeltasfname, double repetition_time,
                             double echo_time, ECModelType ecmodel, ECModelType b0_ecmodel,
                             LongECModelType long_ec_model, const std::vector<unsigned int>& indicies,
                             const std::vector<unsigned int>& session_indicies, const PolationPara& pp,
                             MultiBandGroups mbg, bool fsh) try
  : _has_susc_field(false), _susc_field(), _susc_d1(), _susc_d2(), _bias_field(), _mask(), _sf(1.0), _fi(),
    _scans(), _b0scans(), _fmriscans(), _refs(), _pp(pp), _tr(repetition_time), _te(echo_time), _fsh(fsh),
    _use_b0_4_dwi(true), _is_diff(true), _lecm()
{
  const SARNET::SarnetDatafileReader acqp(acqpfname);
  LoadedField lf = load_field(sarnetfname, fieldfname, field_mat_fname);
  if (lf.field) {
    _susc_field = lf.field;
    // This flag is passed to the eddy-current models built in the loop below, so it must be
    // settled before the first scan is made.
    _has_susc_field = true;
  }
  // The derivative fields start out as null pointers, and HasSuscHzOffResDerivField reports true
  // once one of them is set. There are six first-order slots. The second-order slots form a lower
  // triangle where row i holds i + 1 entries, 21 in all, so a pair of indices must be used with
  // the larger one first.
  _susc_d1.assign(6, nullptr);
  _susc_d2.resize(6);
  for (size_t i = 0; i < 6; i++) _susc_d2[i].assign(i + 1, nullptr);

  const NEWMAT::Matrix bvecs = read_bvecs(bvecsfname);
  const NEWMAT::Matrix bvals = read_row(bvalsfname);
  // Without a file each volume gets the value 1.0. The row is sized from the columns of bvecs, so
  // in that case its count check below passes or fails together with that of bvecs.
  NEWMAT::Matrix bdeltas(1, bvecs.Ncols());
  bdeltas = 1.0;
  if (!bdeltasfname.empty()) bdeltas = read_row(bdeltasfname);

  PELVAR::read_volume(_mask, maskfname, true);
  DravelUtils::SetTrilinearInterp(_mask);
  PELVAR::volume<float> vols;
  PELVAR::read_volume4D(vols, imafname);
  // The number of volumes in the image file is the reference that all the per-volume lists are
  // checked against. The checks come before mean_of_first_b0 and the loops, which read column s +
  // 1 for every volume s.
  const int64_t N = vols.tsize();
  check_count("indicies", indicies.size(), N);
  check_count("session_indicies", session_indicies.size(), N);
  check_count("bvecs", static_cast<size_t>(bvecs.Ncols()), N);
  check_count("bvals", static_cast<size_t>(bvals.Ncols()), N);
  check_count("bdeltas", static_cast<size_t>(bdeltas.Ncols()), N);

  // The scale brings the masked mean of the first b0 volume to 100: a mean of 250 gives a factor
  // of 0.4. It has to be taken from the unscaled data, so this line must stay ahead of the
  // scaling. The same factor is used for all volumes, which keeps the signal ratios between them.
  _sf = 100.0 / mean_of_first_b0(vols, _mask, bvecs, bvals);
  scale_and_zero_non_finite_voxels(vols, static_cast<float>(_sf), imafname);

  _fi.resize(static_cast<size_t>(N));
  // A first pass over the volumes builds the diffusion parameters and counts the weighted volumes,
  // so that both scan lists can be reserved at their exact final size before the first scan is
  // stored.
  std::vector<DiffPara> dps;
  dps.reserve(static_cast<size_t>(N));
  size_t ndwi = 0;
  for (int64_t s = 0; s < N; s++) {
    const int c = static_cast<int>(s) + 1;
    dps.emplace_back(bvecs.Column(c), bvals(1, c), bdeltas(1, c));
    if (DravelUtils::IsDiffusionWeighted(dps.back())) ndwi++;
  }
  // The exact reservation is a requirement here and not just a saving. Scans are given pointers to
  // earlier scans inside these two vectors, and a reallocation during the loop would leave those
  // pointers dangling. Adding scans later would break the same rule.
  _scans.reserve(ndwi);
  _b0scans.reserve(static_cast<size_t>(N) - ndwi);
  const PELVAR::volume<float>& cvols = vols;

  // Points to the scan of the preceding volume in acquisition order, whichever of the two lists it
  // was put in. A diffusion-weighted scan can therefore be linked to a b0 scan and the other way
  // round.
  const ECScan* prev = nullptr;
  for (int64_t s = 0; s < N; s++) {
    const size_t ss = static_cast<size_t>(s);
    const NEWMAT::ColumnVector pe = acqp.PhaseEncodeVector(indicies[ss]);
    const AcqPara ap(pe, acqp.ReadOutTime(indicies[ss]));
    const DiffPara& dp = dps[ss];
    const bool dwi = DravelUtils::IsDiffusionWeighted(dp);
    // Each scan starts with a movement model of order 0. Its parameters are replaced below if the
    // field came with movement estimates.
    ScanMovementModel mp(0);
    const ECModelType emt = dwi ? ecmodel : b0_ecmodel;
    std::shared_ptr<ScanECModel> ecp;
    // Each scan gets a model object of its own, so that its parameters are not shared with other
    // scans. Cubic is accepted for diffusion-weighted volumes only: a cubic b0_ecmodel falls
    // through to the b0 error, but just when the series does contain a b0 volume, as the choice is
    // made per volume.
    if (emt == ECModelType::NoEC) ecp = std::make_shared<NoECScanECModel>();
    else if (emt == ECModelType::Linear) ecp = std::make_shared<LinearScanECModel>(_has_susc_field);
    else if (emt == ECModelType::Quadratic) ecp = std::make_shared<QuadraticScanECModel>(_has_susc_field);
    else if (emt == ECModelType::Cubic && dwi) ecp = std::make_shared<CubicScanECModel>(_has_susc_field);
    else if (dwi) throw DravelException("ECScanManager::ECScanManager: Invalid EC model");
    else throw DravelException("ECScanManager::ECScanManager: Invalid b0 EC model");

    const PELVAR::volume<float>& ima = cvols[s];
    // Movement is taken from the reader only if the field was given through sarnetfname. With
    // fieldfname the scans keep their initial movement, even though a reader exists. The
    // parameters are looked up with the volume's entry in indicies, the same one that selects its
    // phase encoding and readout time.
    if (_has_susc_field && !sarnetfname.empty()) mp.SetParams(inverse_movement(lf.reader->MovePar(indicies[ss]), ima));
    const int si = static_cast<int>(session_indicies[ss]);
    // The link is cut at a session boundary, so the first scan of a session has no predecessor.
    // With sessions 1, 1, 2 the links are null, volume 0 and null.
    const ECScan* link = (prev && prev->Session() == si) ? prev : nullptr;
    std::vector<ECScan>& list = dwi ? _scans : _b0scans;
    list.emplace_back(ima, ap, dp, mp, mbg, ecp, si, link, 1.0);
    list.back().SetPolation(pp);
    // _fi maps a global volume number to a list (0 diffusion-weighted, 1 b0, 2 fMRI) and a
    // position in it. For a series b0, dwi, dwi, b0 it becomes (1,0), (0,0), (0,1), (1,1). The
    // other index functions of the manager are built on this table.
    _fi[ss] = std::make_pair(dwi ? 0 : 1, static_cast<int>(list.size()) - 1);
    prev = &list.back();
  }
  // The series is released as soon as the scans hold their own images, before the references and
  // the long eddy-current model are set up, to lower peak memory use.
  vols.destroy();

  std::vector<double> b;
  // This needs the finished scan lists and _fi, because both index functions go through Scan.
  // GetShellIndicies throws for data that is not shelled unless _fsh is set, so construction
  // itself fails for such data.
  _refs = ReferenceScans(GetB0Indicies(), GetShellIndicies(b));

  // Built last because the models other than NoLongECModel receive this manager in their
  // constructors, and so must find the scans, index table and references in place.
  switch (long_ec_model) {
  case LongECModelType::None: _lecm = std::shared_ptr<LongECModel>(new NoLongECModel()); break;
  case LongECModelType::Individual: _lecm = std::shared_ptr<LongECModel>(new IndividualWeightsModel(*this)); break;
  case LongECModelType::Joint: _lecm = std::shared_ptr<LongECModel>(new JointWeightsModel(*this)); break;
  case LongECModelType::IndividualTimeConstant:
    _lecm = std::shared_ptr<LongECModel>(new IndividualTimeConstantsModel(*this));
    break;
  case LongECModelType::JointTimeConstant:
    _lecm = std::shared_ptr<LongECModel>(new JointTimeConstantModel(*this));
    break;
  default: throw DravelException("ECScanManager::ECScanManager: unknown long time-constant EC model");
  }
} SM_CATCH("DRAVEL::ECScanManager::ECScanManager(const std::string &, const std::string &, const std::string &, const std::string &, const std::string &, const std::string &, const std::string &, const std::string &, const std::string &, double, double, DRAVEL::ECModelType, DRAVEL::ECModelType, DRAVEL::LongECModelType, const std::vector<unsigned int> &, const std::vector<unsigned int> &, const DRAVEL::PolationPara &, DRAVEL::MultiBandGroups, bool)")

ECScanManager::ECScanManager(const std::string& imafname, const std::string& maskfname, const std::string& acqpfname,
                             const std::string& sarnetfname, const std::string& fieldfname,
                             const std::string& field_mat_fname, double repetition_time, double echo_time,
                             const std::vector<unsigned int>& indicies,
                             const std::vector<unsigned int>& session_indicies, const PolationPara& pp,
                             MultiBandGroups mbg) try
  : _has_susc_field(false), _susc_field(), _susc_d1(), _susc_d2(), _bias_field(), _mask(), _sf(1.0), _fi(),
    _scans(), _b0scans(), _fmriscans(), _refs(), _pp(pp), _tr(repetition_time), _te(echo_time), _fsh(false),
    _use_b0_4_dwi(false), _is_diff(false), _lecm()
{
  const SARNET::SarnetDatafileReader acqp(acqpfname);
  LoadedField lf = load_field(sarnetfname, fieldfname, field_mat_fname);
  if (lf.field) {
    _susc_field = lf.field;
    _has_susc_field = true;
  }
  _susc_d1.assign(6, nullptr);
  _susc_d2.resize(6);
  for (size_t i = 0; i < 6; i++) _susc_d2[i].assign(i + 1, nullptr);

  PELVAR::read_volume(_mask, maskfname, true);
  DravelUtils::SetTrilinearInterp(_mask);
  PELVAR::volume<float> vols;
  PELVAR::read_volume4D(vols, imafname);
  const int64_t N = vols.tsize();
  check_count("indicies", indicies.size(), N);
  check_count("session_indicies", session_indicies.size(), N);

  // With no b0 to look for, the first volume sets the scale: its masked mean is mapped to 100, and
  // the same factor is applied to the whole series.
  _sf = 100.0 / checked_mean(vols[0].mean(_mask), "ECScanManager::ECScanManager");
  scale_and_zero_non_finite_voxels(vols, static_cast<float>(_sf), imafname);

  _fi.resize(static_cast<size_t>(N));
  // No scan links to another here; reserving only spares the reallocation copies.
  _fmriscans.reserve(static_cast<size_t>(N));
  const PELVAR::volume<float>& cvols = vols;
  for (int64_t s = 0; s < N; s++) {
    const size_t ss = static_cast<size_t>(s);
    const NEWMAT::ColumnVector pe = acqp.PhaseEncodeVector(indicies[ss]);
    const AcqPara ap(pe, acqp.ReadOutTime(indicies[ss]));
    ScanMovementModel mp(0);
    const PELVAR::volume<float>& ima = cvols[s];
    // As for diffusion data, a starting movement is available only when the field was given
    // through sarnetfname.
    if (_has_susc_field && !sarnetfname.empty()) mp.SetParams(inverse_movement(lf.reader->MovePar(indicies[ss]), ima));
    _fmriscans.emplace_back(ima, ap, mp, mbg, static_cast<int>(session_indicies[ss]), 1.0);
    _fmriscans.back().SetPolation(pp);
    // All volumes go into one list in series order, so the position in the list equals the global
    // index. GetfMRIIndicies and ApplyfMRILocationReference rely on this.
    _fi[ss] = std::make_pair(2, static_cast<int>(_fmriscans.size()) - 1);
  }
  vols.destroy();

  // An fMRI series has no diffusion shells, so the references are made with a shell count of zero,
  // and the long eddy-current model is always the empty one.
  _refs = ReferenceScans(0);
  _lecm = std::shared_ptr<LongECModel>(new NoLongECModel());
} SM_CATCH("DRAVEL::ECScanManager::ECScanManager(const std::string &, const std::string &, const std::string &, const std::string &, const std::string &, const std::string &, double, double, const std::vector<unsigned int> &, const std::vector<unsigned int> &, const DRAVEL::PolationPara &, DRAVEL::MultiBandGroups)")

// The long-EC model goes first, the susceptibility field last (reverse declaration order).
ECScanManager::~ECScanManager() {}

// Works from the raw gradient tables because it runs before any scan exists. It stops at the first
// volume that Isb0 accepts, so later b0 volumes have no influence on the scale.
double ECScanManager::mean_of_first_b0(const PELVAR::volume<float>& vols, const PELVAR::volume<float>& mask,
                                       const NEWMAT::Matrix& bvecs, const NEWMAT::Matrix& bvals) const try
{
  // The value stays at zero if the series has no b0 volume, and checked_mean then turns that into
  // the "Zero mean" exception. A diffusion series without a b0 volume can therefore not be loaded.
  double mean = 0.0;
  for (int64_t s = 0; s < vols.tsize(); s++) {
    const int c = static_cast<int>(s) + 1;
    const DiffPara dp(bvecs.Column(c), bvals(1, c));
    if (DravelUtils::Isb0(dp)) {
      mean = vols[s].mean(mask);
      break;
    }
  }
  return checked_mean(mean, "ECScanManager::mean_of_first_b0");
} SM_CATCH("double DRAVEL::ECScanManager::mean_of_first_b0(const PELVAR::volume<float> &, const PELVAR::volume<float> &, const NEWMAT::Matrix &, const NEWMAT::Matrix &) const")

// ---- simple queries -----------------------------------------------------------------------

bool ECScanManager::HasSuscHzOffResDerivField() const try
{
  for (const auto& d : _susc_d1) if (d) return true;
  for (const auto& row : _susc_d2)
    for (const auto& d : row) if (d) return true;
  return false;
} SM_CATCH("bool DRAVEL::ECScanManager::HasSuscHzOffResDerivField() const")

std::shared_ptr<const PELVAR::volume<float>> ECScanManager::GetBiasField() const try
{
  return _bias_field.GetField();
} SM_CATCH("std::shared_ptr<const PELVAR::volume<float>> DRAVEL::ECScanManager::GetBiasField() const")

void ECScanManager::SetPolation(const PolationPara& pp) try
{
  _pp = pp;
  set_polation(pp);
} SM_CATCH("void DRAVEL::ECScanManager::SetPolation(const DRAVEL::PolationPara &)")

void ECScanManager::set_polation(const PolationPara& pp) try
{
  for (ECScan& s : _scans) s.SetPolation(pp);
  for (ECScan& s : _b0scans) s.SetPolation(pp);
} SM_CATCH("void DRAVEL::ECScanManager::set_polation(const DRAVEL::PolationPara &)")

const MultiBandGroups& ECScanManager::MultiBand() const try
{
  // The first volume answers for the whole series, which holds because the constructors give the
  // same grouping to all scans. The two queries that follow also ask the first volume alone.
  return Scan(0, ScanType::Any).GetMBG();
} SM_CATCH("const DRAVEL::MultiBandGroups &DRAVEL::ECScanManager::MultiBand() const")

unsigned int ECScanManager::GetMovementModelOrder() const try
{
  return Scan(0, ScanType::Any).GetMovementModelOrder();
} SM_CATCH("unsigned int DRAVEL::ECScanManager::GetMovementModelOrder() const")

bool ECScanManager::IsSliceToVol() const try
{
  return Scan(0, ScanType::Any).IsSliceToVol();
} SM_CATCH("bool DRAVEL::ECScanManager::IsSliceToVol() const")

bool ECScanManager::HasFieldOffset(ScanType st) const try
{
  // For one of these two types the answer comes from the first scan of that list, and the range
  // check in Scan applies if the list is empty.
  if (st == ScanType::DWI || st == ScanType::b0) return Scan(0, st).HasFieldOffset();
  // A series without b0 (or without diffusion-weighted) scans asks the list it has.
  if (!_b0scans.empty() && _b0scans[0].HasFieldOffset()) return true;
  // Reached also when there are b0 scans but the first one has no offset, so for a diffusion
  // series the result is true if either list's first scan has one.
  if (!_scans.empty()) return _scans[0].HasFieldOffset();
  if (!_fmriscans.empty()) return _fmriscans[0].HasFieldOffset();
  return false;
} SM_CATCH("bool DRAVEL::ECScanManager::HasFieldOffset(DRAVEL::ScanType) const")

// ---- scans and index maps -----------------------------------------------------------------

unsigned int ECScanManager::NScans(ScanType st) const
{
  if (st == ScanType::DWI) return static_cast<unsigned int>(_scans.size());
  if (st == ScanType::b0) return static_cast<unsigned int>(_b0scans.size());
  if (st == ScanType::fMRI) return static_cast<unsigned int>(_fmriscans.size());
  // Each volume is put in exactly one list, so this sum equals the length of the series and the
  // size of _fi.
  return static_cast<unsigned int>(_scans.size() + _b0scans.size() + _fmriscans.size());
}

// For DWI and b0 the index is a position within that list, while for the remaining types it is a
// global volume number looked up in _fi. In the series b0, dwi, dwi, b0, index 1 is volume 1 for
// Any, volume 2 for DWI and volume 3 for b0. Passing an index of the wrong kind often still gives
// a valid scan, just not the intended one.
const ECScan& ECScanManager::Scan(unsigned int indx, ScanType st) const try
{
  if (!index_kosher(indx, st)) throw DravelException("ECScanManager::Scan: index out of range");
  if (st == ScanType::DWI) return _scans[indx];
  if (st == ScanType::b0) return _b0scans[indx];
  // fMRI requests come this way too, which works because their list position and global index are
  // the same.
  const std::pair<int, int>& f = _fi[indx];
  const size_t p = static_cast<size_t>(f.second);
  if (f.first == 0) return _scans[p];
  if (f.first == 1) return _b0scans[p];
  return _fmriscans[p];
} SM_CATCH("const DRAVEL::ECScan &DRAVEL::ECScanManager::Scan(unsigned int, DRAVEL::ScanType) const")

ECScan& ECScanManager::Scan(unsigned int indx, ScanType st) try
{
  // The lookup is written once, in the const version. Casting the result back is allowed because
  // this overload can only be called on a non-const manager.
  return const_cast<ECScan&>(static_cast<const ECScanManager&>(*this).Scan(indx, st));
} SM_CATCH("DRAVEL::ECScan &DRAVEL::ECScanManager::Scan(unsigned int, DRAVEL::ScanType)")

unsigned int ECScanManager::GetGlobalIndex(unsigned int indx, ScanType st) const
{
  if (st == ScanType::DWI) return GetDwi2GlobalIndexMapping(indx);
  if (st == ScanType::b0) return Getb02GlobalIndexMapping(indx);
  // For Any and fMRI the index already is a global one and is returned as it stands, without a
  // range check.
  return indx;
}

bool ECScanManager::IsDWI(unsigned int gindx) const try
{
  // The index is global here. The check is needed because operator[] on a vector does not test its
  // range.
  if (gindx >= _fi.size()) throw DravelException("ECScanManager::IsDWI: index out of range");
  return _fi[gindx].first == 0;
} SM_CATCH("bool DRAVEL::ECScanManager::IsDWI(unsigned int) const")

bool ECScanManager::IsB0(unsigned int gindx) const try
{
  return !IsDWI(gindx);
} SM_CATCH("bool DRAVEL::ECScanManager::IsB0(unsigned int) const")

std::vector<DiffPara> ECScanManager::GetDiffParas(ScanType st) const try
{
  std::vector<DiffPara> dps;
  const unsigned int n = NScans(st);
  dps.reserve(n);
  // The parameters come out in the index order of the requested type. Groupings computed from them
  // therefore hold global indices for Any and list positions for DWI.
  for (unsigned int i = 0; i < n; i++) dps.push_back(Scan(i, st).GetDiffPara(false));
  return dps;
} SM_CATCH("std::vector<DRAVEL::DiffPara> DRAVEL::ECScanManager::GetDiffParas(DRAVEL::ScanType) const")

std::vector<unsigned int> ECScanManager::GetDwi2GlobalIndexMapping() const try
{
  // Inverts _fi for the diffusion-weighted volumes. The lists were filled in series order, so the
  // result is strictly ascending: b0, dwi, dwi, b0 gives 1, 2.
  std::vector<unsigned int> m(_scans.size(), 0);
  for (size_t g = 0; g < _fi.size(); g++)
    if (_fi[g].first == 0) m[static_cast<size_t>(_fi[g].second)] = static_cast<unsigned int>(g);
  return m;
} SM_CATCH("std::vector<unsigned int> DRAVEL::ECScanManager::GetDwi2GlobalIndexMapping() const")

unsigned int ECScanManager::GetDwi2GlobalIndexMapping(unsigned int dwindx) const try
{
  if (dwindx >= _scans.size()) throw DravelException("ECScanManager::GetDwi2GlobalIndexMapping: Invalid dwindx");
  // A linear search through the series on each call. Code that needs the mapping for many scans
  // does better with the version that returns the whole vector.
  for (size_t g = 0; g < _fi.size(); g++)
    if (_fi[g].first == 0 && _fi[g].second == static_cast<int>(dwindx)) return static_cast<unsigned int>(g);
  // Reached only if _fi and _scans disagree, as every stored scan gets an entry in _fi when it is
  // loaded.
  throw DravelException("ECScanManager::GetDwi2GlobalIndexMapping: Global mapping not found");
} SM_CATCH("unsigned int DRAVEL::ECScanManager::GetDwi2GlobalIndexMapping(unsigned int) const")

std::vector<unsigned int> ECScanManager::Getb02GlobalIndexMapping() const try
{
  // Ascending like its diffusion-weighted counterpart. bracket, indicies_clustered and
  // B0sAreInterspersed depend on that order when they use neighbouring, first or last entries.
  std::vector<unsigned int> m(_b0scans.size(), 0);
  for (size_t g = 0; g < _fi.size(); g++)
    if (_fi[g].first == 1) m[static_cast<size_t>(_fi[g].second)] = static_cast<unsigned int>(g);
  return m;
} SM_CATCH("std::vector<unsigned int> DRAVEL::ECScanManager::Getb02GlobalIndexMapping() const")

unsigned int ECScanManager::Getb02GlobalIndexMapping(unsigned int b0indx) const try
{
  if (b0indx >= _b0scans.size()) throw DravelException("ECScanManager::Getb02GlobalIndexMapping: Invalid b0indx");
  for (size_t g = 0; g < _fi.size(); g++)
    if (_fi[g].first == 1 && _fi[g].second == static_cast<int>(b0indx)) return static_cast<unsigned int>(g);
  throw DravelException("ECScanManager::Getb02GlobalIndexMapping: Global mapping not found");
} SM_CATCH("unsigned int DRAVEL::ECScanManager::Getb02GlobalIndexMapping(unsigned int) const")

unsigned int ECScanManager::GetGlobal2DWIIndexMapping(unsigned int gindx) const try
{
  // A global index past the series is no diffusion-weighted volume either.
  if (gindx >= _fi.size() || _fi[gindx].first != 0)
    throw DravelException("ECScanManager::GetGlobal2DWIIndexMapping: Global index not dwi");
  return static_cast<unsigned int>(_fi[gindx].second);
} SM_CATCH("unsigned int DRAVEL::ECScanManager::GetGlobal2DWIIndexMapping(unsigned int) const")

unsigned int ECScanManager::GetGlobal2b0IndexMapping(unsigned int gindx) const try
{
  // The range test must come first, since it protects the access to _fi that follows it. An index
  // outside the series and a volume of another type end in the same exception.
  if (gindx < _fi.size() && _fi[gindx].first == 1) return static_cast<unsigned int>(_fi[gindx].second);
  throw DravelException("ECScanManager::GetGlobal2b0IndexMapping: Global index not b0");
} SM_CATCH("unsigned int DRAVEL::ECScanManager::GetGlobal2b0IndexMapping(unsigned int) const")

std::vector<unsigned int> ECScanManager::GetB0Indicies() const try
{
  if (!_is_diff) throw DravelException("ECScanManager::GetB0Indicies: Data not diffusion");
  // Returns global indices, found by testing the diffusion parameters of each scan and not by
  // reading the type stored in _fi.
  std::vector<unsigned int> b0;
  for (unsigned int g = 0; g < NScans(ScanType::Any); g++)
    if (DravelUtils::Isb0(Scan(g, ScanType::Any).GetDiffPara(false))) b0.push_back(g);
  return b0;
} SM_CATCH("std::vector<unsigned int> DRAVEL::ECScanManager::GetB0Indicies() const")

std::vector<unsigned int> ECScanManager::GetfMRIIndicies() const try
{
  if (_is_diff) throw DravelException("ECScanManager::GetfMRIIndicies: Data not fMRI");
  std::vector<unsigned int> f(_fmriscans.size());
  for (size_t i = 0; i < f.size(); i++) f[i] = static_cast<unsigned int>(i);
  return f;
} SM_CATCH("std::vector<unsigned int> DRAVEL::ECScanManager::GetfMRIIndicies() const")

// ---- shells -------------------------------------------------------------------------------

bool ECScanManager::IsShelled() const try
{
  if (!_is_diff) return false;
  // With _fsh set the data counts as shelled without being tested. In the functions below the same
  // flag suppresses the "Data not shelled" error, and the groups found are used as they are.
  if (_fsh) return true;
  return DravelUtils::IsShelled(GetDiffParas(ScanType::DWI));
} SM_CATCH("bool DRAVEL::ECScanManager::IsShelled() const")

unsigned int ECScanManager::NoOfShells(ScanType st) const try
{
  if (!_is_diff) {
    if (st == ScanType::DWI || st == ScanType::b0) throw DravelException("ECScanManager::NoOfShells: Data is not diffusion");
    // An fMRI series is treated as a single shell, so code that loops over shells can also run on
    // it.
    return 1;
  }
  // All b0 volumes together count as one shell. With b0 volumes and two b-value groups the result
  // is 1 for b0, 2 for DWI and 3 for Any.
  const unsigned int nb0 = _b0scans.empty() ? 0 : 1;
  if (st == ScanType::b0) return nb0;
  std::vector<std::vector<unsigned int>> grps;
  std::vector<double> grpb;
  const bool shelled = DravelUtils::GetGroups(GetDiffParas(ScanType::DWI), grps, grpb);
  if (!shelled && !_fsh) throw DravelException("ECScanManager::NoOfShells: Data not shelled");
  const unsigned int n = static_cast<unsigned int>(grps.size());
  return st == ScanType::Any ? n + nb0 : n;
} SM_CATCH("unsigned int DRAVEL::ECScanManager::NoOfShells(DRAVEL::ScanType) const")

std::vector<std::vector<unsigned int>> ECScanManager::GetShellIndicies(std::vector<double>& bvals) const try
{
  if (!_is_diff) throw DravelException("ECScanManager::GetShellIndicies: Data not diffusion");
  std::vector<std::vector<unsigned int>> grps;
  // Grouping over the whole series makes the returned indices global ones. This is the difference
  // from GetDWIShellIndicies, whose indices are positions in the diffusion-weighted list, so the
  // two results must not be mixed.
  const bool shelled = DravelUtils::GetGroups(GetDiffParas(ScanType::Any), grps, bvals);
  if (!shelled && !_fsh) throw DravelException("ECScanManager::GetShellIndicies: Data not shelled");
  // If the first group is the b0 group it is dropped, so shell number 0 is the first
  // diffusion-weighted shell. The emptiness tests protect the access to the group's first member.
  if (!grps.empty() && !grps[0].empty() && DravelUtils::Isb0(Scan(grps[0][0], ScanType::Any).GetDiffPara(false))) {
    grps.erase(grps.begin());
    // Removed together with the group, so that bvals[k] remains the b-value of shell k.
    bvals.erase(bvals.begin());
  }
  return grps;
} SM_CATCH("std::vector<std::vector<unsigned int>> DRAVEL::ECScanManager::GetShellIndicies(std::vector<double> &) const")

std::vector<std::vector<unsigned int>> ECScanManager::GetDWIShellIndicies(std::vector<double>& bvals) const try
{
  if (!_is_diff) throw DravelException("ECScanManager::GetDWIShellIndicies: Data not diffusion");
  std::vector<std::vector<unsigned int>> grps;
  // Only the diffusion-weighted scans are grouped, so there is no b0 group to remove. For b0, dwi,
  // dwi, b0 with a single shell this returns positions 0 and 1, where GetShellIndicies returns
  // volumes 1 and 2.
  const bool shelled = DravelUtils::GetGroups(GetDiffParas(ScanType::DWI), grps, bvals);
  if (!shelled && !_fsh) throw DravelException("ECScanManager::GetDWIShellIndicies: Data not shelled");
  return grps;
} SM_CATCH("std::vector<std::vector<unsigned int>> DRAVEL::ECScanManager::GetDWIShellIndicies(std::vector<double> &) const")

// ---- phase encoding and least-squares pairs ------------------------------------------------

bool ECScanManager::has_pe_in_direction(unsigned int dir, ScanType st) const try
{
  // Direction 1 is x and direction 2 is y, matching the 1-based elements of the phase-encode
  // vector. A z component cannot be asked for.
  if (dir != 1 && dir != 2) throw DravelException("ECScanManager::has_pe_in_direction: index out of range");
  for (unsigned int i = 0; i < NScans(st); i++) {
    const NEWMAT::ColumnVector pe = Scan(i, st).GetAcqPara().PhaseEncodeVector();
    // Any non-zero component counts, of either sign, and a single such scan is enough. An oblique
    // vector can therefore count for both directions.
    if (!(pe(static_cast<int>(dir)) == 0.0)) return true;
  }
  return false;
} SM_CATCH("bool DRAVEL::ECScanManager::has_pe_in_direction(unsigned int, DRAVEL::ScanType) const")

bool ECScanManager::HasPEinX() const try
{
  return has_pe_in_direction(1, ScanType::Any);
} SM_CATCH("bool DRAVEL::ECScanManager::HasPEinX() const")

bool ECScanManager::HasPEinY() const try
{
  return has_pe_in_direction(2, ScanType::Any);
} SM_CATCH("bool DRAVEL::ECScanManager::HasPEinY() const")

bool ECScanManager::HasPEinXandY() const try
{
  return HasPEinX() && HasPEinY();
} SM_CATCH("bool DRAVEL::ECScanManager::HasPEinXandY() const")

bool ECScanManager::CanDoLSRResampling() const try
{
  // The series qualifies if it splits into two equal halves, where the first half shares one
  // phase-encode vector and scan i matches scan i + N/2. When a test fails, the reason is printed
  // and false is returned.
  const unsigned int N = NScans(ScanType::Any);
  // Pairing the halves of an odd series would leave its last volume out of the
  // corrected series.
  if (N % 2 != 0) {
    std::cout << "NScans(ScanType::Any) = " << N << " is odd" << std::endl;
    return false;
  }
  const NEWMAT::ColumnVector p0 = Scan(0, ScanType::Any).GetAcqPara().PhaseEncodeVector();
  // N stands for "no change found yet", and the loop condition stops at the first scan whose
  // vector differs from that of scan 0. If all vectors are equal the value stays N, which fails
  // the half-way test below.
  unsigned int n_dir1 = N;
  for (unsigned int i = 1; i < N && n_dir1 == N; i++) {
    const NEWMAT::ColumnVector p = Scan(i, ScanType::Any).GetAcqPara().PhaseEncodeVector();
    for (int k = 1; k <= 3; k++) {
      // An exact comparison, so two vectors that differ merely by rounding already mark the start
      // of the second half.
      if (p(k) != p0(k)) {
        n_dir1 = i;
        break;
      }
    }
  }
  // For six scans the change must come at index 3. Alternating directions give 1 and are refused,
  // although each volume might have a partner somewhere in the series.
  if (n_dir1 != N / 2) {
    std::cout << "n_dir1 = " << n_dir1 << ", NScans(ScanType::Any)/2 = " << N / 2 << std::endl;
    return false;
  }
  // The loop above stopped at the first change, so the later scans of the second half are examined
  // only here, each against its partner in the first half.
  for (unsigned int i = 0; i < n_dir1; i++) {
    if (!DravelUtils::AreMatchingPair(Scan(i, ScanType::Any), Scan(i + n_dir1, ScanType::Any))) {
      std::cout << "Scans " << i << " and " << i + n_dir1 << " not a match" << std::endl;
      return false;
    }
  }
  return true;
} SM_CATCH("bool DRAVEL::ECScanManager::CanDoLSRResampling() const")

unsigned int ECScanManager::NLSRPairs(ScanType st) const try
{
  if (!CanDoLSRResampling()) throw DravelException("ECScanManager::NLSRPairs: Data not suited for LS-recon");
  // The full pairing test covers the whole series whatever st is, and only the count is taken per
  // type.
  return NScans(st) / 2;
} SM_CATCH("unsigned int DRAVEL::ECScanManager::NLSRPairs(DRAVEL::ScanType) const")

std::pair<unsigned int, unsigned int> ECScanManager::GetLSRPair(unsigned int i, ScanType st) const try
{
  // NLSRPairs repeats the same test, so one call examines the whole series twice. This matters
  // when the function is called in a loop over all pairs.
  if (!CanDoLSRResampling()) throw DravelException("ECScanManager::GetLSRPair: Data not suited for LS-recon");
  const unsigned int n = NLSRPairs(st);
  if (i >= n) throw DravelException("ECScanManager::GetLSRPair: Index out of range");
  // Both numbers are in the index space of st. With 12 scans of type Any there are 6 pairs, and
  // pair 2 is scans 2 and 8.
  return std::make_pair(i, i + n);
} SM_CATCH("std::pair<unsigned int, unsigned int> DRAVEL::ECScanManager::GetLSRPair(unsigned int, DRAVEL::ScanType) const")

// ---- spread of the b0 volumes -----------------------------------------------------------------

bool ECScanManager::B0sAreInterspersed() const try
{
  const std::vector<unsigned int> b = Getb02GlobalIndexMapping();
  const double nall = static_cast<double>(NScans(ScanType::Any));
  // This must come before the next line, which reads the first and last entry and would have
  // nothing to read in an empty list.
  if (b.size() < 3) return false;
  // Both limits are strict. In a series of 100 volumes the first b0 must have an index of at most
  // 24 and the last one an index of at least 76.
  return static_cast<double>(b[0]) < 0.25 * nall && static_cast<double>(b.back()) > 0.75 * nall;
} SM_CATCH("bool DRAVEL::ECScanManager::B0sAreInterspersed() const")

bool ECScanManager::B0sAreUsefulForBonvo() const try
{
  const std::vector<unsigned int> b = Getb02GlobalIndexMapping();
  const unsigned int nall = NScans(ScanType::Any);
  if (b.size() < 4) return false;
  // The share must exceed 5 percent, so of 100 volumes at least 6 must be b0. The earlier size
  // test also ensures that indicies_clustered does not divide by zero.
  return static_cast<double>(b.size()) / static_cast<double>(nall) > 0.05 && !indicies_clustered(b, nall);
} SM_CATCH("bool DRAVEL::ECScanManager::B0sAreUsefulForBonvo() const")

bool ECScanManager::indicies_clustered(const std::vector<unsigned int>& indicies, unsigned int N) const
{
  // The spacing the b0 volumes would have if spread evenly, rounded to the nearest whole number:
  // 100 volumes with 8 of them b0 gives 12.5, rounded to 13.
  const unsigned int even =
    static_cast<unsigned int>(static_cast<double>(N) / static_cast<double>(indicies.size()) + 0.5);
  for (size_t i = 1; i < indicies.size(); i++) {
    // One gap longer than 1.5 times the even spacing is enough. At a spacing of 10 a gap of 15 is
    // accepted and one of 16 is not. The subtraction is unsigned, so the indices must be
    // ascending. Stretches before the first and after the last b0 are not looked at.
    if (static_cast<double>(indicies[i] - indicies[i - 1]) / static_cast<double>(even) > 1.5) return true;
  }
  return false;
}

// Gives every diffusion-weighted scan a movement interpolated from the b0 scans around it in the
// series, replacing what it had. The b0 scans are only read and the others only written, so the
// order of the loop does not affect the result.
void ECScanManager::PolateB0MovPar() try
{
  // Both lists hold global indices, which makes their distances reflect positions in the acquired
  // series and lets Scan be called with type Any.
  const std::vector<unsigned int> ii = Getb02GlobalIndexMapping();
  const std::vector<unsigned int> d = GetDwi2GlobalIndexMapping();
  for (unsigned int g : d) {
    const NEWMAT::ColumnVector p = interp_movpar(g, bracket(g, ii));
    Scan(g, ScanType::Any).SetParams(p, ParametersType::Movement);
  }
} SM_CATCH("void DRAVEL::ECScanManager::PolateB0MovPar()")

std::pair<int, int> ECScanManager::bracket(unsigned int i, const std::vector<unsigned int>& ii) const try
{
  // Without b0 volumes there is nothing to interpolate from.
  if (ii.empty()) throw DravelException("ECScanManager::bracket: No b0 volumes");
  // Finds the first b0 index greater than i in an ascending list, with -1 standing for a missing
  // side. For b0 volumes 10 and 20, volume 15 gives (10, 20), volume 5 gives (-1, 10) and volume
  // 25 gives (20, -1). An index that itself is in the list becomes the left end.
  size_t j = 0;
  while (j < ii.size() && !(ii[j] > i)) j++;
  if (j == 0) return std::make_pair(-1, static_cast<int>(ii[0]));
  if (j == ii.size()) return std::make_pair(static_cast<int>(ii.back()), -1);
  return std::make_pair(static_cast<int>(ii[j - 1]), static_cast<int>(ii[j]));
} SM_CATCH("std::pair<int, int> DRAVEL::ECScanManager::bracket(unsigned int, const std::vector<unsigned int> &) const")

NEWMAT::ColumnVector ECScanManager::interp_movpar(unsigned int i, const std::pair<int, int>& br) const try
{
  const int f = br.first, s = br.second;
  // Outside the range covered by b0 volumes the nearest one is used unchanged, so nothing is
  // extrapolated.
  if (f < 0) return Scan(static_cast<unsigned int>(s), ScanType::Any).GetParams(ParametersType::ZeroOrderMovement);
  if (s < 0) return Scan(static_cast<unsigned int>(f), ScanType::Any).GetParams(ParametersType::ZeroOrderMovement);
  // The weight of the later b0: volume 12 between 10 and 20 gives a = 0.2, so its parameters are
  // 0.8 times those of volume 10 plus 0.2 times those of volume 20. bracket returns two different,
  // ascending indices when both are present, so the divisor is positive.
  const double a = (static_cast<double>(i) - static_cast<double>(f)) / (static_cast<double>(s) - static_cast<double>(f));
  const NEWMAT::ColumnVector pf = Scan(static_cast<unsigned int>(f), ScanType::Any).GetParams(ParametersType::ZeroOrderMovement);
  const NEWMAT::ColumnVector ps = Scan(static_cast<unsigned int>(s), ScanType::Any).GetParams(ParametersType::ZeroOrderMovement);
  NEWMAT::ColumnVector p(pf.Nrows());
  for (int k = 1; k <= p.Nrows(); k++) p(k) = (1.0 - a) * pf(k) + a * ps(k);
  return p;
} SM_CATCH("NEWMAT::ColumnVector DRAVEL::ECScanManager::interp_movpar(unsigned int, const std::pair<int, int> &) const")

void ECScanManager::FillEmptyPlanes() try
{
  for (ECScan& s : _scans) {
    // A fresh list for each scan. HasEmptyPlane receives it first, and FillEmptyPlane is then
    // given the same list.
    std::vector<unsigned int> pi;
    if (s.HasEmptyPlane(pi)) s.FillEmptyPlane(pi);
  }
  for (ECScan& s : _b0scans) {
    std::vector<unsigned int> pi;
    if (s.HasEmptyPlane(pi)) s.FillEmptyPlane(pi);
  }
} SM_CATCH("void DRAVEL::ECScanManager::FillEmptyPlanes()")

// ---- references ---------------------------------------------------------------------------------

void ECScanManager::SetLocationReference(unsigned int ref) try
{
  // This and the three setters after it just record the choice in _refs. No scan changes until the
  // corresponding Apply function is called.
  _refs.SetLocationReference(ref);
} SM_CATCH("void DRAVEL::ECScanManager::SetLocationReference(unsigned int)")

void ECScanManager::SetB0ShapeReference(unsigned int ref) try
{
  _refs.SetB0ShapeReference(ref);
} SM_CATCH("void DRAVEL::ECScanManager::SetB0ShapeReference(unsigned int)")

void ECScanManager::SetShellShapeReference(unsigned int si, unsigned int ref) try
{
  _refs.SetShellShapeReference(si, ref);
} SM_CATCH("void DRAVEL::ECScanManager::SetShellShapeReference(unsigned int, unsigned int)")

void ECScanManager::SetfMRIShapeReference(unsigned int ref) try
{
  _refs.SetfMRIShapeReference(ref);
} SM_CATCH("void DRAVEL::ECScanManager::SetfMRIShapeReference(unsigned int)")

void ECScanManager::ApplyLocationReference() try
{
  set_reference(_refs.GetLocationReference(), ScanType::Any);
} SM_CATCH("void DRAVEL::ECScanManager::ApplyLocationReference()")

void ECScanManager::ApplyB0LocationReference() try
{
  // The stored reference is a global index, while set_reference counts within the b0 list, hence
  // the mapping. In b0, dwi, dwi, b0 the global index 3 becomes 1. If the stored volume is not a
  // b0, the mapping throws and no scan is changed.
  set_reference(GetGlobal2b0IndexMapping(_refs.GetB0LocationReference()), ScanType::b0);
} SM_CATCH("void DRAVEL::ECScanManager::ApplyB0LocationReference()")

void ECScanManager::ApplyDWILocationReference() try
{
  set_reference(GetGlobal2DWIIndexMapping(_refs.GetDWILocationReference()), ScanType::DWI);
} SM_CATCH("void DRAVEL::ECScanManager::ApplyDWILocationReference()")

void ECScanManager::ApplyfMRILocationReference() try
{
  // No mapping is needed, since positions in the fMRI list are also global indices.
  set_reference(_refs.GetfMRILocationReference(), ScanType::fMRI);
} SM_CATCH("void DRAVEL::ECScanManager::ApplyfMRILocationReference()")

void ECScanManager::ApplyB0ShapeReference() try
{
  // Unlike the location references, the shape references are passed on as global indices, because
  // set_slice_to_vol_reference looks scans up with type Any. The -1 fills the shell argument,
  // which is read for DWI only.
  set_slice_to_vol_reference(_refs.GetB0ShapeReference(), ScanType::b0, -1);
} SM_CATCH("void DRAVEL::ECScanManager::ApplyB0ShapeReference()")

void ECScanManager::ApplyShellShapeReference(unsigned int si) try
{
  set_slice_to_vol_reference(_refs.GetShellShapeReference(si), ScanType::DWI, static_cast<int>(si));
} SM_CATCH("void DRAVEL::ECScanManager::ApplyShellShapeReference(unsigned int)")

void ECScanManager::ApplyfMRIShapeReference() try
{
  set_slice_to_vol_reference(_refs.GetfMRIShapeReference(), ScanType::fMRI, -1);
} SM_CATCH("void DRAVEL::ECScanManager::ApplyfMRIShapeReference()")

// Every scan's movement M_i becomes M_i R^-1, R the reference's movement: the reference
// ends at the identity and the movement between any two scans is kept.
void ECScanManager::set_reference(unsigned int ref, ScanType st) try
{
  // Any is accepted for both kinds of data. Asking for a type that the series cannot contain is an
  // error here and not a loop over nothing.
  if ((_is_diff && st == ScanType::fMRI) || (!_is_diff && (st == ScanType::b0 || st == ScanType::DWI)))
    throw DravelException("ECScanManager::set_reference: Type mismatch");
  if (ref >= NScans(st)) throw DravelException("ECScanManager::set_reference: ref index out of bounds");
  // The inverse is computed once before the loop. The loop also rewrites the reference scan, so an
  // inverse taken afterwards would be the identity and the remaining scans would not be moved.
  const NEWMAT::Matrix iR = Scan(ref, st).ForwardMovementMatrix().i();
  for (unsigned int i = 0; i < NScans(st); i++) {
    ECScan& sc = Scan(i, st);
    // For the reference itself this is R times R^-1, the identity. Multiplying on the right
    // cancels between scans: (M_i R^-1)(M_j R^-1)^-1 equals M_i M_j^-1.
    const NEWMAT::Matrix M = sc.ForwardMovementMatrix() * iR;
    const NEWMAT::Matrix p = SARNET::Matrix2MovePar(M, sc.GetIma());
    NEWMAT::ColumnVector cp(6);
    for (int k = 1; k <= 6; k++) cp(k) = p(k);
    sc.SetParams(cp, ParametersType::Movement);
  }
} SM_CATCH("void DRAVEL::ECScanManager::set_reference(unsigned int, DRAVEL::ScanType)")

// The same per slice group: every scan's movement at group g becomes M_k,g R_g^-1, and
// the scan's DCT movement model is fitted to the new group-wise values.
void ECScanManager::set_slice_to_vol_reference(unsigned int ref, ScanType st, int si) try
{
  if (st == ScanType::Any)
    throw DravelException("ECScanManager::set_slice_to_vol_reference: cannot set shape reference for type ANY");
  // All three branches fill this with global indices, which is what ref is compared with and what
  // Scan with type Any expects.
  std::vector<unsigned int> indx;
  if (st == ScanType::b0) indx = GetB0Indicies();
  else if (st == ScanType::fMRI) indx = GetfMRIIndicies();
  else {
    std::vector<double> b;
    const std::vector<std::vector<unsigned int>> shells = GetShellIndicies(b);
    // si counts the shells as GetShellIndicies returns them, so the b0 group is not among them.
    // The sign is tested first, since a negative value cast to size_t would become a very large
    // one.
    if (si < 0 || static_cast<size_t>(si) >= shells.size())
      throw DravelException("ECScanManager::set_slice_to_vol_reference: shell index out of bounds");
    indx = shells[static_cast<size_t>(si)];
  }
  bool found = false;
  // The reference must belong to the set being changed. A volume from another shell would leave
  // this set without a member at the identity.
  for (unsigned int k : indx) if (k == ref) found = true;
  if (!found) throw DravelException("ECScanManager::set_slice_to_vol_reference: ref index out of bounds");
  // The group count is taken from the first scan and used for all, in line with the single
  // grouping the constructors hand to every scan.
  const unsigned int G = MultiBand().NGroups();
  std::vector<NEWMAT::Matrix> iR(G);
  // All inverses are collected before any scan is changed, because the reference is among the
  // scans rewritten below and its matrices would no longer be the original ones.
  for (unsigned int g = 0; g < G; g++) iR[g] = Scan(ref, ScanType::Any).ForwardMovementMatrix(g).i();
  for (unsigned int k : indx) {
    ECScan& sc = Scan(k, ScanType::Any);
    // One column of six movement parameters per slice group. Groups are numbered from 0 and matrix
    // columns from 1, hence the g + 1 below.
    NEWMAT::Matrix gwmp(6, static_cast<int>(G));
    for (unsigned int g = 0; g < G; g++) {
      const NEWMAT::Matrix M = sc.ForwardMovementMatrix(g) * iR[g];
      const NEWMAT::Matrix p = SARNET::Matrix2MovePar(M, sc.GetIma());
      for (int r = 1; r <= 6; r++) gwmp(r, static_cast<int>(g) + 1) = p(r);
    }
    // Set once per scan, after all its columns are filled. Writing inside the group loop would
    // change the model that ForwardMovementMatrix(g) is still being read from for the later
    // groups.
    sc.GetMovementModel().SetGroupWiseParameters(gwmp);
  }
} SM_CATCH("void DRAVEL::ECScanManager::set_slice_to_vol_reference(unsigned int, DRAVEL::ScanType, int)")

} // namespace DRAVEL
