// The fMRI predictor: storing scans per session, the session bookkeeping, evaluation
// (mean correction, voxel sample, hyperparameters, inverses) and the voxel work of
// predictions.
#include "fmriPredictor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <random>

#include "pelvar/imageio.h"

namespace DRAVEL {

namespace {

// Builds a file name from a printf pattern that takes the base name and up to three integers. A
// pattern may use fewer: printf evaluates surplus arguments and ignores them, which is why b and c
// can default to 0.
std::string formatted(const char* fmt, const std::string& base, int a, int b = 0, int c = 0)
{
  // Room for the base name plus 64 characters. Three ints need at most 11 characters each, so 33,
  // and the remaining 31 hold the fixed text and the terminating zero. A pattern with longer fixed
  // text would be cut short by snprintf.
  std::vector<char> buf(base.size() + 64);
  std::snprintf(buf.data(), buf.size(), fmt, base.c_str(), a, b, c);
  return std::string(buf.data());
}

} // namespace

// ---- session lists -----------------------------------------------------------------

void fmriPredictor::ptr_index_list::PushBack(const PELVAR::volume<float>& scan, unsigned int indx) try
{
  const auto v = std::make_shared<PELVAR::volume<float>>(scan);
  // Both image entries start out pointing to one and the same volume. They part only when
  // mean_correct puts a new, corrected volume into _imptrs. The three vectors must grow together,
  // because position i has to mean the same scan in each.
  _imptrs.push_back(v);
  _gndxs.push_back(static_cast<int>(indx));
  _given.push_back(v);
} DRAVEL_CATCH("void DRAVEL::fmriPredictor::ptr_index_list::PushBack(const PELVAR::volume<float> &, unsigned int)")

std::shared_ptr<PELVAR::volume<float>> fmriPredictor::ptr_index_list::SPtr(unsigned int i) const try
{
  if (i >= Size()) throw DravelException("fmriPredictor::Sptr: Index out of bounds");
  return _imptrs[i];
} DRAVEL_CATCH("std::shared_ptr<PELVAR::volume<float>> DRAVEL::fmriPredictor::ptr_index_list::SPtr(unsigned int) const")

std::shared_ptr<PELVAR::volume<float>>& fmriPredictor::ptr_index_list::SPtr(unsigned int i) try
{
  // Returns a reference to the stored pointer, not a copy of it, so that mean_correct can assign a
  // new image to the position.
  if (i >= Size()) throw DravelException("fmriPredictor::Sptr: Index out of bounds");
  return _imptrs[i];
} DRAVEL_CATCH("std::shared_ptr<PELVAR::volume<float>> &DRAVEL::fmriPredictor::ptr_index_list::SPtr(unsigned int)")

int fmriPredictor::ptr_index_list::Gndx(unsigned int i) const try
{
  if (i >= Size()) throw DravelException("fmriPredictor::Gndx: Index out of bounds");
  return _gndxs[i];
} DRAVEL_CATCH("int DRAVEL::fmriPredictor::ptr_index_list::Gndx(unsigned int) const")

std::shared_ptr<const PELVAR::volume<float>> fmriPredictor::ptr_index_list::GivenSPtr(unsigned int i) const try
{
  if (i >= Size()) throw DravelException("fmriPredictor::Sptr: Index out of bounds");
  return _given[i];
} DRAVEL_CATCH("std::shared_ptr<const PELVAR::volume<float>> DRAVEL::fmriPredictor::ptr_index_list::GivenSPtr(unsigned int) const")

void fmriPredictor::ptr_index_list::Replace(unsigned int i, const PELVAR::volume<float>& scan) try
{
  if (i >= Size()) throw DravelException("fmriPredictor::Sptr: Index out of bounds");
  const auto v = std::make_shared<PELVAR::volume<float>>(scan);
  // The global index of the position stays as it is, so _glist needs no update. Until the next
  // evaluation the session image is the uncorrected scan again.
  _imptrs[i] = v;
  _given[i] = v;
} DRAVEL_CATCH("void DRAVEL::fmriPredictor::ptr_index_list::Replace(unsigned int, const PELVAR::volume<float> &)")

// Only pointers move; the images are not copied.
void fmriPredictor::ptr_index_list::SortByGndx() try
{
  // Sorts positions rather than the three vectors themselves, so that one order can be applied to
  // all of them. With global indices 5, 2, 9 perm becomes 1, 0, 2 and the list then reads 2, 5, 9.
  std::vector<unsigned int> perm(Size());
  std::iota(perm.begin(), perm.end(), 0u);
  std::sort(perm.begin(), perm.end(), [this](unsigned int a, unsigned int b) { return _gndxs[a] < _gndxs[b]; });
  std::vector<std::shared_ptr<PELVAR::volume<float>>> imptrs(perm.size());
  std::vector<int> gndxs(perm.size());
  std::vector<std::shared_ptr<const PELVAR::volume<float>>> given(perm.size());
  for (size_t i = 0; i < perm.size(); i++) {
    imptrs[i] = _imptrs[perm[i]];
    gndxs[i] = _gndxs[perm[i]];
    given[i] = _given[perm[i]];
  }
  // The members change only here, after every allocation has succeeded, so running out of memory
  // earlier leaves the list as it was.
  _imptrs.swap(imptrs);
  _gndxs.swap(gndxs);
  _given.swap(given);
} DRAVEL_CATCH("void DRAVEL::fmriPredictor::ptr_index_list::SortByGndx()")

// ---- construction and loading --------------------------------------------------------

fmriPredictor::fmriPredictor(const std::shared_ptr<const KMatrix>& Kmat, const std::shared_ptr<const HyParEstimator>& hpe) try
  : _Kmats(1, Kmat->Clone()), _hpe(hpe->Clone()), _tr(-1.0), _lak(false)
{
} DRAVEL_CATCH("DRAVEL::fmriPredictor::fmriPredictor(const std::shared_ptr<const DRAVEL::KMatrix> &, const std::shared_ptr<const DRAVEL::HyParEstimator> &)")

void fmriPredictor::SetNoOfScans(unsigned int n) try
{
  if (n == _glist.size()) return;
  // Shrinking would drop entries of _glist while the session lists still hold scans with those
  // global indices.
  if (n < _glist.size()) throw DravelException("fmriPredictor::SetNoOfScans: Decreasing size not allowed");
  std::lock_guard<std::mutex> lock(_set_mut);
  _glist.resize(n);
  // The new entries have no session yet, so the bookkeeping has to be checked again, and IsValid
  // answers false until an evaluation has succeeded.
  _lak = false;
  // The matrices were set up for the old number of scans. A pointer can be null when an earlier
  // evaluation failed between enlarging _Kmats and filling it with clones.
  for (auto& K : _Kmats)
    if (K) K->Reset();
} DRAVEL_CATCH("virtual void DRAVEL::fmriPredictor::SetNoOfScans(unsigned int)")

void fmriPredictor::SetScan(const PELVAR::volume<float>& scan, const DiffPara& dp, unsigned int indx) try
{
  // Takes no lock itself: the overload it calls locks _set_mut, and a std::mutex must not be
  // locked twice by the same thread.
  SetScan(scan, dp, indx, 0);
} DRAVEL_CATCH("virtual void DRAVEL::fmriPredictor::SetScan(const PELVAR::volume<float> &, const DRAVEL::DiffPara &, unsigned int)")

void fmriPredictor::SetScan(const PELVAR::volume<float>& scan, const DiffPara& dp, unsigned int indx,
                            unsigned int sess) try
{
  // Held to the end, since a single scan changes _tr, _glist, _slist and _lak, and threads loading
  // scans side by side must not interleave these steps.
  std::lock_guard<std::mutex> lock(_set_mut);
  // SetNoOfScans has to come first; before it _glist is empty and every index is refused.
  if (indx >= _glist.size()) throw DravelException("fmriPredictor::SetScan: Invalid image index");
  // A negative _tr means that no scan has been seen. The first scan sets the value, and later ones
  // must agree with it to within 1e-6, because one repetition time is used for the matrices of all
  // sessions.
  if (_tr < 0.0) _tr = dp.TR();
  else if (std::abs(_tr - dp.TR()) > 1e-6)
    throw DravelException("fmriPredictor::SetScan: You cannot mix scans with different repetition times");
  if (_glist[0]._sess >= 0 && !PELVAR::samesize(*_slist[static_cast<size_t>(_glist[0]._sess)].GivenSPtr(0), scan))
    throw DravelException("fmriPredictor::SetScan: Wrong image dimension");
  sess_index& e = _glist[indx];
  if (e._sess >= 0) {
    // A scan that is already stored may be replaced, but only within its own session. Moving it
    // would leave a hole in the old list and shift the positions after it.
    if (e._sess != static_cast<int>(sess)) throw DravelException("fmriPredictor::SetScan: You cannot change session of a scan");
    // Before anything is overwritten, the stored position must lead back to the same global index.
    // This also holds after a sort, because lists_are_kosher rewrites the positions.
    ptr_index_list& l = _slist[static_cast<size_t>(e._sess)];
    if (e._sindx < 0 || static_cast<unsigned int>(e._sindx) >= l.Size() ||
        l.Gndx(static_cast<unsigned int>(e._sindx)) != static_cast<int>(indx))
      throw DravelException("fmriPredictor::SetScan: Lists are inconsistent");
    l.Replace(static_cast<unsigned int>(e._sindx), scan);
  }
  else {
    // A session's list comes into being with its first scan.
    if (_slist.size() < static_cast<size_t>(sess) + 1) _slist.resize(static_cast<size_t>(sess) + 1);
    e._sess = static_cast<int32_t>(sess);
    // Read before PushBack, so the current size is the position the new scan is about to get: 0
    // for the first one, 1 for the next.
    e._sindx = static_cast<int32_t>(_slist[sess].Size());
    _slist[sess].PushBack(scan, indx);
  }
  // Replacing a scan also counts as a change: the mean, the corrected images and the
  // hyperparameters all stem from the old data, so predictions are refused until the next
  // evaluation.
  _lak = false;
} DRAVEL_CATCH("virtual void DRAVEL::fmriPredictor::SetScan(const PELVAR::volume<float> &, const DRAVEL::DiffPara &, unsigned int, unsigned int)")

// ---- evaluation --------------------------------------------------------------------

void fmriPredictor::EvaluateModel(const PELVAR::volume<float>& mask, bool verbose) try
{
  EvaluateModel(mask, 0.0f, verbose);
} DRAVEL_CATCH("virtual void DRAVEL::fmriPredictor::EvaluateModel(const PELVAR::volume<float> &, bool)")

void fmriPredictor::EvaluateModel(const PELVAR::volume<float>& mask, float fwhm, bool verbose) try
{
  // Must run first, because it sorts the lists and fixes the positions that the matrices, the
  // corrected images and the prediction weights rely on. It also refuses a predictor in which some
  // scan has not been set.
  if (!lists_are_kosher()) throw DravelException("fmriPredictor::lists_are_kosher: Lists are inconsistent");
  // A failure from here on leaves the predictor not valid.
  try {
    // A predictor with no scans passes the consistency check, since there is nothing in it to
    // disagree, so this case needs a test of its own.
    if (_slist.empty()) throw DravelException("fmriPredictor::EvaluateModel: Predictor holds no scans");
    for (const auto& l : _slist)
      if (l.Size() == 0) throw DravelException("fmriPredictor::EvaluateModel: A session without scans");
    const size_t S = _slist.size();
    _Kmats.resize(S);
    // The clones are made anew at each evaluation from matrix 0, so the other sessions keep
    // nothing from an earlier one.
    for (size_t s = 1; s < S; s++) _Kmats[s] = _Kmats[0]->Clone();
    // One entry per scan, so each matrix gets the size of its own session. All entries of a
    // session are equal and carry the common repetition time.
    for (size_t s = 0; s < S; s++)
      _Kmats[s]->SetDiffusionPar(std::vector<DiffPara>(_slist[s].Size(), DiffPara(-100.0, _tr)));
    // Has to precede the voxel samples below, which are drawn from SPtr_list and should therefore
    // see corrected images.
    mean_correct();

    const unsigned int nvox = _hpe->GetNVox();
    const int seed = _hpe->RndInit();
    if (same_no_of_scans_in_all_sessions()) {
      // The sample is shared out evenly and rounded up so that it does not fall short of nvox. For
      // 1000 voxels and 3 sessions each gives 1000 / 3 + 1 = 334, together 1002.
      const unsigned int per = nvox / static_cast<unsigned int>(S) + 1;
      DataSelector vd(_slist[0].SPtr_list(), mask, per, FourthDimension(0), fwhm, seed);
      for (size_t s = 1; s < S; s++) {
        // The session number goes in as the fourth dimension, which tells the samples of different
        // sessions apart once they are joined.
        const DataSelector ds(_slist[s].SPtr_list(), mask, per, FourthDimension(static_cast<unsigned int>(s)), fwhm, seed);
        vd.ConcatToMe(ds);
      }
      _hpe->SetData(vd.GetData());
      // Matrix 0 can stand for all sessions in this branch, because equal numbers of scans give
      // voxel series of equal length.
      _hpe->Estimate(_Kmats[0], verbose);
    }
    else {
      // One session, drawn at random, trains the hyperparameters of all.
      std::mt19937 gen(seed ? static_cast<std::mt19937::result_type>(seed)
                            : static_cast<std::mt19937::result_type>(std::time(nullptr)));
      // Both ends are included. Subtracting 1 cannot wrap below zero, because the tests above
      // guarantee at least one scan.
      std::uniform_int_distribution<unsigned int> draw(0, no_of_scans() - 1);
      const unsigned int r = draw(gen);
      size_t s = 0;
      for (unsigned int total = 0; s < S; s++) {
        total += _slist[s].Size();
        if (total >= r) break;
      }
      const DataSelector vd(_slist[s].SPtr_list(), mask, nvox, FourthDimension(static_cast<unsigned int>(s)), fwhm, seed);
      _hpe->SetData(vd.GetData());
      // The matrix must be that of the session the sample came from, since its size has to match
      // the length of the voxel series. In this branch the sessions differ in length.
      _hpe->Estimate(_Kmats[s], verbose);
    }
    // The estimator worked on one matrix only. Its result is now given to every session, and the
    // inverse is calculated after that, because it depends on the hyperparameters.
    const std::vector<double> hpar = _hpe->GetHyperParameters();
    for (size_t s = 0; s < S; s++) {
      _Kmats[s]->SetHyperPar(hpar);
      _Kmats[s]->CalculateInvK();
    }
  }
  catch (...) {
    // The flag was set by lists_are_kosher before the work was done. Clearing it keeps IsValid
    // false, so half-updated means or matrices cannot be used for predictions.
    _lak = false;
    throw;
  }
} DRAVEL_CATCH("virtual void DRAVEL::fmriPredictor::EvaluateModel(const PELVAR::volume<float> &, float, bool)")

// Each session's mean is the single-precision sum of its scans as given, in list
// order, divided by their number. The corrected images are new ones each time, so an
// evaluation never corrects a scan twice.
void fmriPredictor::mean_correct() try
{
  _mptrs.resize(_slist.size());
  for (size_t s = 0; s < _slist.size(); s++) {
    ptr_index_list& l = _slist[s];
    // Copying the first scan gives the mean the right dimensions. Its values are then cleared, so
    // that the loop can add every scan, the first one included.
    auto m = std::make_shared<PELVAR::volume<float>>(*l.GivenSPtr(0));
    *m = 0.0f;
    for (unsigned int k = 0; k < l.Size(); k++) *m += *l.GivenSPtr(k);
    *m /= static_cast<float>(l.Size());
    for (unsigned int k = 0; k < l.Size(); k++) {
      // A fresh volume is needed because after PushBack or Replace the list's two entries are the
      // same object; subtracting in place would alter the scan as given. With values 2, 4 and 9
      // the mean is 5 and the corrected values are -3, -1 and 4.
      auto c = std::make_shared<PELVAR::volume<float>>(*l.GivenSPtr(k));
      *c -= *m;
      // Since l is not const, this picks the SPtr that returns a reference, and the assignment
      // changes the list. Pointers handed out earlier keep their old image alive.
      l.SPtr(k) = c;
    }
    _mptrs[s] = m;
  }
} DRAVEL_CATCH("void DRAVEL::fmriPredictor::mean_correct()")

// ---- predictions: the CPU bodies of the Predict forms are in cpu/fmriPredictor.cpp ----

arma::rowvec fmriPredictor::pred_vec(unsigned int indx, bool exclude) const try
{
  // The matrix knows only its own session, so the global index is translated into a session and a
  // position there. The weights come back in list order, the order in which get_y fills its
  // values.
  const NEWMAT::RowVector pv = _Kmats[static_cast<size_t>(session(static_cast<int>(indx)))]->PredVec(
    static_cast<unsigned int>(index_in_session(static_cast<int>(indx))), exclude);
  return arma::rowvec(static_cast<const arma::mat&>(pv));
} DRAVEL_CATCH("arma::rowvec DRAVEL::fmriPredictor::pred_vec(unsigned int, bool) const")

PELVAR::volume<float> fmriPredictor::PredictCPU(unsigned int indx, bool exclude) try
{
  if (!IsPopulated()) throw DravelException("fmriPredictor::Predict:non-const: Not yet fully populated");
  if (!IsValid()) throw DravelException("fmriPredictor::Predict:non-const: Not yet ready for predictions");
  // The same exclude has to go to the weights and to the voxel work; otherwise their lengths
  // differ by one and predict_image_cpu throws.
  const arma::rowvec pv = pred_vec(indx, exclude);
  PELVAR::volume<float> pi = *_slist[0].SPtr(0);
  pi = 0.0f;
  predict_image_cpu(indx, exclude, pv, pi);
  return pi;
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::fmriPredictor::PredictCPU(unsigned int, bool)")

// Values of voxel (i, j, k) over the session of scan indx in list order, without scan
// indx itself when excluding. The zero test (0 marks a voxel without data) reads the
// scans as given: after mean correction a voxel equal to its mean is 0 as well.
bool fmriPredictor::get_y(unsigned int i, unsigned int j, unsigned int k, unsigned int indx, bool exclude,
                          arma::colvec& y) const try
{
  // Reads _glist directly instead of calling session(), which would walk the whole list to test
  // for a populated predictor, here once per voxel. The caller must have checked indx and given y
  // one element per used scan.
  const sess_index& e = _glist[indx];
  const ptr_index_list& l = _slist[static_cast<size_t>(e._sess)];
  const PELVAR::volume<float>& first = *l.SPtr_list()[0];
  // Offset with x running fastest, in 64 bits from the first product on. In a 64 x 64 x 30 volume
  // voxel (1, 2, 3) is at (3 * 64 + 2) * 64 + 1 = 12417.
  const int64_t lin = (static_cast<int64_t>(k) * first.ysize() + j) * first.xsize() + i;
  bool nonzero = true;
  for (unsigned int q = 0, c = 0; q < l.Size(); q++) {
    // Skipping comes before the zero test, so a zero in the excluded scan itself does not blank
    // the prediction. As c stays put, y has no gap: excluding position 1 of four scans gives
    // positions 0, 2, 3.
    if (exclude && static_cast<int>(q) == e._sindx) continue;
    if (l.GivenSPtr(q)->fbegin()[lin] == 0.0f) nonzero = false;
    y(c++) = static_cast<double>(l.SPtr_list()[q]->fbegin()[lin]);
  }
  return nonzero;
} DRAVEL_CATCH("bool DRAVEL::fmriPredictor::get_y(unsigned int, unsigned int, unsigned int, unsigned int, bool, arma::colvec &) const")

// pi = session mean + (float)(pv . y) voxel by voxel, z outermost; 0 where a used
// scan holds 0.
void fmriPredictor::predict_image_cpu(unsigned int indx, bool exclude, const arma::rowvec& pv,
                                      PELVAR::volume<float>& pi) const try
{
  const int s = session(static_cast<int>(indx));
  // The number of values get_y will write, and so the size y must have. The weights are held to
  // the same length before any voxel is touched.
  const unsigned int n = _slist[static_cast<size_t>(s)].Size() - (exclude ? 1u : 0u);
  if (pv.n_elem != n) throw DravelException("fmriPredictor::predict_image_cpu: Wrong length of prediction vector");
  // The mean is already in place as the starting value, so the loop only has to add the weighted
  // sum. The output pointer is fetched after this assignment so that it refers to the voxels just
  // assigned.
  pi = *meanptr_from_same_session(static_cast<int>(indx));
  float* out = pi.nsfbegin();
  arma::colvec y(n);
  // v counts through the voxels in step with the three loops and thus equals the offset that get_y
  // works out from i, j and k.
  for (int64_t k = 0, v = 0; k < pi.zsize(); k++) {
    for (int64_t j = 0; j < pi.ysize(); j++) {
      for (int64_t i = 0; i < pi.xsize(); i++, v++) {
        const bool ok = get_y(static_cast<unsigned int>(i), static_cast<unsigned int>(j), static_cast<unsigned int>(k),
                              indx, exclude, y);
        // The sum is formed in double precision and rounded to float once. With mean 100, weights
        // 0.5 and 0.5 and corrected values 4 and -2, the voxel becomes 100 + 1 = 101.
        out[v] = ok ? out[v] + static_cast<float>(arma::dot(pv, y)) : 0.0f;
      }
    }
  }
} DRAVEL_CATCH("void DRAVEL::fmriPredictor::predict_image_cpu(unsigned int, bool, const arma::rowvec &, PELVAR::volume<float> &) const")

void fmriPredictor::predict_images_cpu(const std::vector<unsigned int>& indicies, bool exclude,
                                       const std::vector<arma::rowvec>& pvecs,
                                       std::vector<PELVAR::volume<float>>& pi) const try
{
  if (pvecs.size() != indicies.size() || pi.size() != indicies.size())
    throw DravelException("fmriPredictor::predict_images_cpu: mismatch among indicies, pvecs and pi");
  // Each scan is handled with its own session's mean and images, so the indices may come from
  // different sessions.
  for (size_t i = 0; i < indicies.size(); i++) predict_image_cpu(indicies[i], exclude, pvecs[i], pi[i]);
} DRAVEL_CATCH("void DRAVEL::fmriPredictor::predict_images_cpu(const std::vector<unsigned int> &, bool, const std::vector<arma::rowvec> &, std::vector<PELVAR::volume<float>> &) const")

// ---- queries -----------------------------------------------------------------------

PELVAR::volume<float> fmriPredictor::InputData(unsigned int indx) const try
{
  // Needs only that all scans are set, not an evaluation, so the input can be read back before the
  // model is fitted.
  if (!is_populated()) throw DravelException("fmriPredictor::InputData: Not yet fully populated");
  if (indx >= _glist.size()) throw DravelException("fmriPredictor::InputData: indx out of range");
  const sess_index& e = _glist[indx];
  return *_slist[static_cast<size_t>(e._sess)].GivenSPtr(static_cast<unsigned int>(e._sindx));
} DRAVEL_CATCH("virtual PELVAR::volume<float> DRAVEL::fmriPredictor::InputData(unsigned int) const")

std::vector<PELVAR::volume<float>> fmriPredictor::InputData(const std::vector<unsigned int>& indx) const try
{
  if (!is_populated()) throw DravelException("fmriPredictor::InputData: Not yet fully populated");
  // All indices are tested before the first volume is copied, so a bad one costs no work. The
  // result follows the order of indx, and an index given twice yields two volumes.
  for (unsigned int i : indx)
    if (i >= _glist.size()) throw DravelException("fmriPredictor::InputData: indx out of range");
  std::vector<PELVAR::volume<float>> rval;
  rval.reserve(indx.size());
  for (unsigned int i : indx) rval.push_back(InputData(i));
  return rval;
} DRAVEL_CATCH("virtual std::vector<PELVAR::volume<float>> DRAVEL::fmriPredictor::InputData(const std::vector<unsigned int> &) const")

double fmriPredictor::PredictionVariance(unsigned int indx, bool exclude) try
{
  if (!IsPopulated()) throw DravelException("fmriPredictor::PredictionVariance:const: Not yet fully populated");
  if (!IsValid()) throw DravelException("fmriPredictor::PredictionVariance:const: Not yet ready for predictions");
  // One number for the whole scan: it comes from the session's matrix and the position alone, and
  // no voxel values enter.
  return _Kmats[static_cast<size_t>(session(static_cast<int>(indx)))]->PredVar(
    static_cast<unsigned int>(index_in_session(static_cast<int>(indx))), exclude);
} DRAVEL_CATCH("virtual double DRAVEL::fmriPredictor::PredictionVariance(unsigned int, bool)")

double fmriPredictor::ErrorVariance(unsigned int indx) const try
{
  if (!IsPopulated()) throw DravelException("fmriPredictor::ErrorVariance:const: Not yet fully populated");
  if (!IsValid()) throw DravelException("fmriPredictor::ErrorVariance:const: Not yet ready for predictions");
  return _Kmats[static_cast<size_t>(session(static_cast<int>(indx)))]->ErrVar(
    static_cast<unsigned int>(index_in_session(static_cast<int>(indx))));
} DRAVEL_CATCH("virtual double DRAVEL::fmriPredictor::ErrorVariance(unsigned int) const")

// ---- diagnostic files --------------------------------------------------------------

void fmriPredictor::WriteImageData(const std::string& fname) const try
{
  // The flag matters as well as the scans, because before an evaluation the images are not
  // mean-corrected and the means do not exist.
  if (!is_populated() || !_lak) throw DravelException("fmriPredictor::WriteImageData: Not yet fully populated");
  for (size_t i = 0; i < _glist.size(); i++) {
    const sess_index& e = _glist[i];
    // With base name "run", scan 12 stored in session 1 at position 3 is written as
    // "run_012_01_003". The position is the one after sorting by global index.
    PELVAR::write_volume(*_slist[static_cast<size_t>(e._sess)].SPtr(static_cast<unsigned int>(e._sindx)),
                         formatted("%s_%03d_%02d_%03d", fname, static_cast<int>(i), e._sess, e._sindx));
  }
  for (size_t m = 0; m < _mptrs.size(); m++)
    PELVAR::write_volume(*_mptrs[m], formatted("%s_mean_%02d", fname, static_cast<int>(m)));
} DRAVEL_CATCH("virtual void DRAVEL::fmriPredictor::WriteImageData(const std::string &) const")

void fmriPredictor::WriteMetaData(const std::string& fname) const try
{
  if (!is_populated() || !_lak) throw DravelException("fmriPredictor::WriteMetaData: Not yet fully populated");
  for (size_t s = 0; s < _slist.size(); s++) _Kmats[s]->Write(formatted("%s_%02d", fname, static_cast<int>(s)));
} DRAVEL_CATCH("virtual void DRAVEL::fmriPredictor::WriteMetaData(const std::string &) const")

void fmriPredictor::Write(const std::string& fname) const try
{
  // Both calls make the same test, so a predictor that is not ready throws here before any file is
  // written.
  WriteImageData(fname);
  WriteMetaData(fname);
} DRAVEL_CATCH("virtual void DRAVEL::fmriPredictor::Write(const std::string &) const")

// ---- session bookkeeping -------------------------------------------------------------

bool fmriPredictor::is_populated() const
{
  // With no scans at all the answer is true. Callers that need at least one scan must test for
  // that themselves, as first_imptr and EvaluateModel do.
  for (const sess_index& e : _glist)
    if (e._sess < 0) return false;
  return true;
}

unsigned int fmriPredictor::no_of_scans() const try
{
  if (!is_populated()) throw DravelException("fmriPredictor::no_of_scans: Predictor not yet populated");
  return static_cast<unsigned int>(_glist.size());
} DRAVEL_CATCH("unsigned int DRAVEL::fmriPredictor::no_of_scans() const")

int fmriPredictor::session(int gindx) const try
{
  if (!is_populated()) throw DravelException("fmriPredictor::session: Predictor not yet populated");
  if (gindx < 0 || static_cast<size_t>(gindx) >= _glist.size())
    throw DravelException("fmriPredictor::session: Index out of bounds");
  return _glist[static_cast<size_t>(gindx)]._sess;
} DRAVEL_CATCH("int DRAVEL::fmriPredictor::session(int) const")

int fmriPredictor::index_in_session(int gindx) const try
{
  if (!is_populated()) throw DravelException("fmriPredictor::index_in_session: Predictor not yet populated");
  if (gindx < 0 || static_cast<size_t>(gindx) >= _glist.size())
    throw DravelException("fmriPredictor::index_in_session: Index out of bounds");
  // The position holds only until the lists are next sorted: scans set out of order move when
  // lists_are_kosher runs.
  return _glist[static_cast<size_t>(gindx)]._sindx;
} DRAVEL_CATCH("int DRAVEL::fmriPredictor::index_in_session(int) const")

unsigned int fmriPredictor::no_of_scans_in_same_session(int gindx) const try
{
  if (!is_populated()) throw DravelException("fmriPredictor::no_of_scans_in_same_session: Predictor not yet populated");
  if (gindx < 0 || static_cast<size_t>(gindx) >= _glist.size())
    throw DravelException("fmriPredictor::no_of_scans_in_same_session: Index out of bounds");
  return _slist[static_cast<size_t>(_glist[static_cast<size_t>(gindx)]._sess)].Size();
} DRAVEL_CATCH("unsigned int DRAVEL::fmriPredictor::no_of_scans_in_same_session(int) const")

std::shared_ptr<const PELVAR::volume<float>> fmriPredictor::first_imptr() const try
{
  if (!is_populated()) throw DravelException("fmriPredictor::first_imptr: Predictor not yet populated");
  if (_slist.empty()) throw DravelException("fmriPredictor::first_imptr: No sessions");
  // SPtr still throws if session 0 is empty, which can happen when scans were set only in later
  // sessions.
  return _slist[0].SPtr(0);
} DRAVEL_CATCH("std::shared_ptr<const PELVAR::volume<float>> DRAVEL::fmriPredictor::first_imptr() const")

// i is compared as a signed value: a negative one is refused by SPtr.
std::shared_ptr<const PELVAR::volume<float>> fmriPredictor::imptr_from_same_session(int gindx, int i) const try
{
  if (!is_populated())
    throw DravelException("fmriPredictor::gindx_and_imptr_from_same_session: Predictor not yet populated");
  if (gindx < 0 || static_cast<size_t>(gindx) >= _glist.size())
    throw DravelException("fmriPredictor::gindx_and_imptr_from_same_session: gindx out of bounds");
  const ptr_index_list& l = _slist[static_cast<size_t>(_glist[static_cast<size_t>(gindx)]._sess)];
  if (i >= static_cast<int>(l.Size()))
    throw DravelException("fmriPredictor::gindx_and_imptr_from_same_session: i out of bounds");
  return l.SPtr(static_cast<unsigned int>(i));
} DRAVEL_CATCH("std::shared_ptr<const PELVAR::volume<float>> DRAVEL::fmriPredictor::imptr_from_same_session(int, int) const")

std::shared_ptr<const PELVAR::volume<float>> fmriPredictor::meanptr_from_same_session(int gindx) const try
{
  const int s = session(gindx);
  // The means are missing before the first evaluation and for a session added since. After a scan
  // is replaced the old mean is still returned here, so it is the IsValid test in the Predict
  // methods that keeps it out of predictions.
  if (static_cast<size_t>(s) >= _mptrs.size() || !_mptrs[static_cast<size_t>(s)])
    throw DravelException("fmriPredictor::meanptr_from_same_session: Session means not yet calculated");
  return _mptrs[static_cast<size_t>(s)];
} DRAVEL_CATCH("std::shared_ptr<const PELVAR::volume<float>> DRAVEL::fmriPredictor::meanptr_from_same_session(int) const")

bool fmriPredictor::all_in_same_session(const std::vector<unsigned int>& indicies) const try
{
  // An empty list is accepted even when the predictor is not populated. Otherwise session() checks
  // each index it is given, but the loop stops at the first difference, so later indices may go
  // unchecked.
  if (indicies.empty()) return true;
  const int s0 = session(static_cast<int>(indicies[0]));
  for (size_t i = 1; i < indicies.size(); i++)
    if (session(static_cast<int>(indicies[i])) != s0) return false;
  return true;
} DRAVEL_CATCH("bool DRAVEL::fmriPredictor::all_in_same_session(const std::vector<unsigned int> &) const")

bool fmriPredictor::same_no_of_scans_in_all_sessions() const try
{
  // True also for no session or a single one, so a lone session takes the pooled branch of
  // EvaluateModel.
  for (size_t s = 1; s < _slist.size(); s++)
    if (_slist[s].Size() != _slist[0].Size()) return false;
  return true;
} DRAVEL_CATCH("bool DRAVEL::fmriPredictor::same_no_of_scans_in_all_sessions() const")

bool fmriPredictor::glist_has_duplicates() const try
{
  // Compares every pair, 4950 comparisons for 100 scans. Two scans not yet set would count as
  // duplicates, both being -1, -1, so lists_are_kosher rules those out beforehand.
  for (size_t i = 0; i < _glist.size(); i++)
    for (size_t j = i + 1; j < _glist.size(); j++)
      if (_glist[i]._sess == _glist[j]._sess && _glist[i]._sindx == _glist[j]._sindx) return true;
  return false;
} DRAVEL_CATCH("bool DRAVEL::fmriPredictor::glist_has_duplicates() const")

bool fmriPredictor::lists_are_kosher() try
{
  // This shortcut is right only as long as everything that changes the lists clears _lak, as
  // SetScan and SetNoOfScans do.
  if (_lak) return true;
  for (auto& l : _slist) l.SortByGndx();
  for (size_t s = 0; s < _slist.size(); s++) {
    for (unsigned int p = 0; p < _slist[s].Size(); p++) {
      // The lists decide on positions and _glist on sessions: the session must already agree,
      // while the position is overwritten. If scans 3 and 1 were set in that order, they held
      // positions 0 and 1 and now get 1 and 0.
      const int g = _slist[s].Gndx(p);
      if (g < 0 || static_cast<size_t>(g) >= _glist.size()) return false;
      if (_glist[static_cast<size_t>(g)]._sess != static_cast<int>(s)) return false;
      _glist[static_cast<size_t>(g)]._sindx = static_cast<int32_t>(p);
    }
  }
  // Catches what the walk over the lists cannot see: a global index that no list holds, such as a
  // scan never set, whose session is still -1.
  for (const sess_index& e : _glist) {
    if (e._sess < 0 || static_cast<size_t>(e._sess) >= _slist.size()) return false;
    if (e._sindx < 0 || static_cast<unsigned int>(e._sindx) >= _slist[static_cast<size_t>(e._sess)].Size()) return false;
  }
  if (glist_has_duplicates()) return false;
  // Set only when every check has passed. A false return leaves the flag down, so the next call
  // sorts and checks from the start.
  _lak = true;
  return true;
} DRAVEL_CATCH("bool DRAVEL::fmriPredictor::lists_are_kosher()")

} // namespace DRAVEL
