// The fMRI predictor: storing scans per session and the session bookkeeping, the
// refusals of every form before population and evaluation, the training data of the
// hyperparameters, predictions against an independent numpy recomputation, repeated
// evaluations, the zero-voxel rule, the diagnostic file names, and loading and
// predicting on several threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HyParEstimator.h"
#include "KMatrix.h"
#include "common/test_util.h"
#include "fmriPredictor.h"
#include "pelvar/pelvar.h"
#include "scan_test_util.h"
#include "utils/threads.h"

using scan_test_util::FirstLine;

namespace DRAVEL {

// Reaches the private bookkeeping of the predictor.
struct fmriPredictorProbe
{
  // The lists come back as mutable references so that a test can plant an inconsistent entry and
  // see whether the check finds it.
  static std::vector<fmriPredictor::sess_index>& glist(fmriPredictor& p) { return p._glist; }
  static std::vector<fmriPredictor::ptr_index_list>& slist(fmriPredictor& p) { return p._slist; }
  // This reads the stored verdict only, whereas kosher() below runs the check, which may also sort
  // the lists and set that verdict.
  static bool lak(const fmriPredictor& p) { return p._lak; }
  static bool kosher(fmriPredictor& p) { return p.lists_are_kosher(); }
  static unsigned int no_of_scans(const fmriPredictor& p) { return p.no_of_scans(); }
  static int session(const fmriPredictor& p, int g) { return p.session(g); }
  static int index_in_session(const fmriPredictor& p, int g) { return p.index_in_session(g); }
  static unsigned int in_same_session(const fmriPredictor& p, int g) { return p.no_of_scans_in_same_session(g); }
  static std::shared_ptr<const PELVAR::volume<float>> first(const fmriPredictor& p) { return p.first_imptr(); }
  static std::shared_ptr<const PELVAR::volume<float>> imptr(const fmriPredictor& p, int g, int i)
  { return p.imptr_from_same_session(g, i); }
  static std::shared_ptr<const PELVAR::volume<float>> meanptr(const fmriPredictor& p, int g)
  { return p.meanptr_from_same_session(g); }
  static bool all_in_same_session(const fmriPredictor& p, const std::vector<unsigned int>& i)
  { return p.all_in_same_session(i); }
  static bool same_sizes(const fmriPredictor& p) { return p.same_no_of_scans_in_all_sessions(); }
  static bool duplicates(const fmriPredictor& p) { return p.glist_has_duplicates(); }
  static arma::rowvec pred_vec(const fmriPredictor& p, unsigned int g, bool excl) { return p.pred_vec(g, excl); }
  // The reference points into the predictor, which must outlive it. A session number out of range
  // throws through at().
  static const KMatrix& K(const fmriPredictor& p, size_t s) { return *p._Kmats.at(s); }
};

} // namespace DRAVEL

using namespace DRAVEL;
using Probe = fmriPredictorProbe;

namespace {

using Volume = PELVAR::volume<float>;

NEWMAT::ColumnVector col(const std::vector<double>& v)
{
  NEWMAT::ColumnVector c(static_cast<int>(v.size()));
  for (size_t i = 0; i < v.size(); i++) c(static_cast<int>(i) + 1) = v[i];
  return c;
}

// Voxels uniform in [lo, hi): no voxel is 0 and none equals its session mean.
Volume random_volume(int64_t nx, int64_t ny, int64_t nz, unsigned int seed, float lo = 80.0f, float hi = 120.0f)
{
  // The seed and the size alone determine the voxels, so a test can build the same volume again.
  // The values are written in storage order.
  Volume v(nx, ny, nz);
  v.setdims(2.0f, 2.0f, 2.0f);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  float* p = v.nsfbegin();
  for (int64_t i = 0; i < v.nvoxels(); i++) p[i] = u(gen);
  return v;
}

// Scan i is seeded with seed + 31 * i, for example 5, 36, 67 and 98 for four scans from seed 5, so
// the scans of a series differ from one another.
std::vector<Volume> random_series(unsigned int n, int64_t nx, int64_t ny, int64_t nz, unsigned int seed)
{
  std::vector<Volume> s;
  for (unsigned int i = 0; i < n; i++) s.push_back(random_volume(nx, ny, nz, seed + 31 * i));
  return s;
}

Volume ones_like(const Volume& v)
{
  Volume m(v);
  m = 1.0f;
  return m;
}

// The last value acts as the noise standard deviation: the tests below expect an error variance of
// 2 * 2 = 4. Being fixed, these values keep predictions independent of any estimation.
const std::vector<double> kHpar = {10.0, 5.0, 2.0};

// Without an estimator the predictor gets one that hands back kHpar.
std::shared_ptr<fmriPredictor> make_predictor(std::shared_ptr<const HyParEstimator> hpe = nullptr)
{
  if (!hpe) hpe = std::make_shared<FixedValueHyParEstimator>(col(kHpar));
  return std::make_shared<fmriPredictor>(std::make_shared<SqrExpKMatrix>(), hpe);
}

// Stores scans[g] in session sess[g] (all 0 when sess is empty), in the given order.
void load(fmriPredictor& p, const std::vector<Volume>& scans, const std::vector<unsigned int>& sess,
          const std::vector<unsigned int>& order = {}, double tr = 2.0)
{
  // The number of scans has to be set first, because SetScan refuses an index beyond it.
  p.SetNoOfScans(static_cast<unsigned int>(scans.size()));
  for (size_t k = 0; k < scans.size(); k++) {
    // Entry k of order is the global index stored in call k, so {3, 1, 2, 0} stores scan 3 first.
    // The session is looked up by global index and not by call, so changing the order leaves every
    // scan in its session.
    const unsigned int g = order.empty() ? static_cast<unsigned int>(k) : order[k];
    p.SetScan(scans[g], DiffPara(0.0, tr), g, sess.empty() ? 0u : sess[g]);
  }
}

// Only the size of like matters, since the mask made from it is 1 everywhere. The capture keeps
// what the evaluation prints out of the test log.
void evaluate(fmriPredictor& p, const Volume& like)
{
  test_util::CoutCapture quiet;
  p.EvaluateModel(ones_like(like), false);
}

// Values are compared, not bytes, so 0 and -0 count as equal. A NaN equals nothing, itself
// included, which makes any NaN in a prediction fail the comparison.
bool same_voxels(const Volume& a, const Volume& b)
{
  if (!PELVAR::samesize(a, b)) return false;
  for (int64_t i = 0; i < a.nvoxels(); i++)
    if (!(a.fbegin()[i] == b.fbegin()[i])) return false;
  return true;
}

// Records what the predictor hands the estimator; fixed hyperparameters come out.
struct Record
{
  // A length of -1 means that no data, or an empty set, was handed over.
  size_t nvectors = 0;
  int length = -1;
  unsigned int kscans = 0;
};

class RecordingEstimator : public HyParEstimator
{
public:
  RecordingEstimator(unsigned int nvox, int seed, std::shared_ptr<Record> rec) : _nvox(nvox), _seed(seed), _rec(rec) {}
  // The copy shares the Record pointer, so what a clone receives is visible to the test as well,
  // whether the predictor works on the original or on a clone.
  std::shared_ptr<HyParEstimator> Clone() const override { return std::make_shared<RecordingEstimator>(*this); }
  unsigned int GetNVox() const override { return _nvox; }
  int RndInit() const override { return _seed; }
  void SetData(const std::vector<NEWMAT::ColumnVector>& data) override
  {
    // Only the first vector is measured; it stands for the scan count of the session or sessions
    // that supplied the data.
    _rec->nvectors = data.size();
    _rec->length = data.empty() ? -1 : data[0].Nrows();
  }
  void Estimate(std::shared_ptr<const KMatrix> K, bool) override
  {
    // The scan count of the matrix is recorded next to the data length, so that a test can check
    // that both belong to the same session.
    _rec->kscans = K->NoOfScans();
    set_hpar(stl_2_newmat(kHpar));
  }

private:
  unsigned int _nvox;
  int _seed;
  std::shared_ptr<Record> _rec;
};

// Returns what the script printed, with stderr merged in by 2>&1. On failure the text begins with
// the exit status instead, and callers show it in their assertion message.
std::string run_python(const std::string& script, const std::string& file)
{
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string cmd = python + " " + DRAVEL_SOURCE_DIR + "/tests/scripts/" + script + " " + file + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "cannot start python";
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  const int status = pclose(p);
  return status == 0 ? out : "exit status " + std::to_string(status) + ": " + out;
}

// The voxels become one flat array in storage order. Widening float to double is exact, so the
// script receives the very values the predictor used.
nlohmann::json voxels(const Volume& v)
{
  nlohmann::json j = nlohmann::json::array();
  for (int64_t i = 0; i < v.nvoxels(); i++) j.push_back(static_cast<double>(v.fbegin()[i]));
  return j;
}

} // namespace

// ---- session bookkeeping ------------------------------------------------------------

TEST(fmriPredictorSessions, FreshPredictorIsPopulatedAndEmpty)
{
  // With no scans expected, none is missing, so the predictor counts as populated. It is still not
  // valid, which takes a successful evaluation.
  auto p = make_predictor();
  EXPECT_TRUE(p->IsPopulated());
  EXPECT_EQ(Probe::no_of_scans(*p), 0u);
  EXPECT_FALSE(Probe::duplicates(*p));
  EXPECT_FALSE(p->IsValid());
}

TEST(fmriPredictorSessions, QueriesRefuseBeforeEveryScanIsStored)
{
  auto p = make_predictor();
  p->SetNoOfScans(4);
  const Volume v = random_volume(3, 3, 2, 1);
  // The second round stores scan 1, the very scan the queries ask about. They must still refuse,
  // because three of the four scans are absent.
  for (bool one_stored : {false, true}) {
    if (one_stored) p->SetScan(v, DiffPara(0.0, 2.0), 1);
    EXPECT_FALSE(p->IsPopulated());
    const struct { std::function<void()> q; const char* want; } cases[] = {
      {[&] { Probe::no_of_scans(*p); }, "DRAVEL::fmriPredictor::no_of_scans: Predictor not yet populated"},
      {[&] { Probe::in_same_session(*p, 1); }, "DRAVEL::fmriPredictor::no_of_scans_in_same_session: Predictor not yet populated"},
      {[&] { Probe::first(*p); }, "DRAVEL::fmriPredictor::first_imptr: Predictor not yet populated"},
      {[&] { Probe::index_in_session(*p, 1); }, "DRAVEL::fmriPredictor::index_in_session: Predictor not yet populated"},
      {[&] { Probe::imptr(*p, 1, 0); }, "DRAVEL::fmriPredictor::gindx_and_imptr_from_same_session: Predictor not yet populated"},
    };
    for (const auto& c : cases) EXPECT_EQ(FirstLine(c.q), c.want) << one_stored;
    // These calls are only held to the exception type, not to a message. The capture lives inside
    // the statement so that it ends when the exception leaves it.
    EXPECT_THROW({ test_util::CoutCapture q; Probe::session(*p, 1); }, DravelException);
    EXPECT_THROW({ test_util::CoutCapture q; Probe::meanptr(*p, 1); }, DravelException);
    EXPECT_THROW({ test_util::CoutCapture q; Probe::all_in_same_session(*p, {1}); }, DravelException);
  }
}

TEST(fmriPredictorSessions, ListsAreSortedByGlobalIndexAndPositionsRewritten)
{
  auto p = make_predictor();
  const std::vector<Volume> s = random_series(4, 3, 3, 2, 5);
  load(*p, s, {}, {3, 1, 2, 0});
  // Stored in arrival order until the check.
  EXPECT_EQ(Probe::slist(*p)[0].Gndx(0), 3);
  // Scan 3 was stored first, so it sits at position 0 until the check sorts the list.
  EXPECT_EQ(Probe::index_in_session(*p, 3), 0);
  // The check does more than answer: it sorts each session's list by global index and rewrites the
  // positions to match, which the loop below verifies.
  ASSERT_TRUE(Probe::kosher(*p));
  for (int k = 0; k < 4; k++) {
    EXPECT_EQ(Probe::slist(*p)[0].Gndx(static_cast<unsigned int>(k)), k);
    EXPECT_EQ(Probe::index_in_session(*p, k), k);
    // The images moved with their indices.
    EXPECT_TRUE(same_voxels(*Probe::imptr(*p, 0, k), s[static_cast<size_t>(k)])) << k;
  }
  // Valid positions are 0 to 3, so 4 is the first one out of bounds.
  EXPECT_EQ(FirstLine([&] { Probe::slist(*p)[0].Gndx(4); }), "DRAVEL::fmriPredictor::Gndx: Index out of bounds");
  EXPECT_EQ(FirstLine([&] { Probe::slist(*p)[0].SPtr(4); }), "DRAVEL::fmriPredictor::Sptr: Index out of bounds");
}

TEST(fmriPredictorSessions, SessionSizesAndMembership)
{
  // The sessions hold 3 and 5 scans, then 4 and 4 interleaved, then a single session, which
  // trivially has equal sizes.
  const struct { std::vector<unsigned int> sess; bool same; } cases[] = {
    {{0, 0, 0, 1, 1, 1, 1, 1}, false},
    {{0, 1, 0, 1, 0, 1, 0, 1}, true},
    {{0, 0, 0, 0, 0}, true},
  };
  for (const auto& c : cases) {
    auto p = make_predictor();
    load(*p, random_series(static_cast<unsigned int>(c.sess.size()), 3, 3, 2, 9), c.sess);
    ASSERT_TRUE(Probe::kosher(*p));
    EXPECT_EQ(Probe::same_sizes(*p), c.same) << c.sess.size();
    EXPECT_FALSE(Probe::duplicates(*p));
  }
  // Scans 0-3 in session 0, 4-7 in session 1.
  auto p = make_predictor();
  load(*p, random_series(8, 3, 3, 2, 9), {0, 0, 0, 0, 1, 1, 1, 1});
  ASSERT_TRUE(Probe::kosher(*p));
  EXPECT_TRUE(Probe::all_in_same_session(*p, {2, 3}));
  EXPECT_FALSE(Probe::all_in_same_session(*p, {2, 7}));
  // An empty list names no scan outside a session, so the answer is true.
  EXPECT_TRUE(Probe::all_in_same_session(*p, {}));
  EXPECT_EQ(Probe::session(*p, 7), 1);
  // Session 1 starts at scan 4, so scan 7 has position 7 - 4 = 3.
  EXPECT_EQ(Probe::index_in_session(*p, 7), 3);
  EXPECT_EQ(Probe::in_same_session(*p, 7), 4u);
  // The two bad positions in imptr are caught at different depths: 4 fails the test against the
  // session size, whereas -1 gets past it and is refused by the list's own bounds check, hence the
  // other message.
  const struct { std::function<void()> q; const char* want; } errors[] = {
    {[&] { Probe::index_in_session(*p, -1); }, "DRAVEL::fmriPredictor::index_in_session: Index out of bounds"},
    {[&] { Probe::index_in_session(*p, 8); }, "DRAVEL::fmriPredictor::index_in_session: Index out of bounds"},
    {[&] { Probe::in_same_session(*p, 8); }, "DRAVEL::fmriPredictor::no_of_scans_in_same_session: Index out of bounds"},
    {[&] { Probe::imptr(*p, 8, 0); }, "DRAVEL::fmriPredictor::gindx_and_imptr_from_same_session: gindx out of bounds"},
    {[&] { Probe::imptr(*p, 2, -1); }, "DRAVEL::fmriPredictor::Sptr: Index out of bounds"},
    {[&] { Probe::imptr(*p, 2, 4); }, "DRAVEL::fmriPredictor::gindx_and_imptr_from_same_session: i out of bounds"},
  };
  for (const auto& e : errors) EXPECT_EQ(FirstLine(e.q), e.want);
  EXPECT_THROW({ test_util::CoutCapture q; Probe::session(*p, -1); }, DravelException);
  // One valid index does not help: an index out of range must throw and may not just yield false.
  EXPECT_THROW({ test_util::CoutCapture q; Probe::all_in_same_session(*p, {2, 8}); }, DravelException);
  // No means before the first evaluation.
  EXPECT_THROW({ test_util::CoutCapture q; Probe::meanptr(*p, 2); }, DravelException);
}

TEST(fmriPredictorSessions, ConsistencyCheckFindsMisplacedScansAndIsNotRepeatedOnceSet)
{
  auto p = make_predictor();
  load(*p, random_series(6, 3, 3, 2, 3), {0, 0, 0, 1, 1, 1});
  // Scan 1's entry names session 1, but session 0's list holds it.
  Probe::glist(*p)[1]._sess = 1;
  // A failed check must not be remembered as a pass, so after the entry is repaired the next call
  // looks again and succeeds.
  EXPECT_FALSE(Probe::kosher(*p));
  Probe::glist(*p)[1]._sess = 0;
  ASSERT_TRUE(Probe::kosher(*p));
  EXPECT_TRUE(Probe::lak(*p));
  // Once set the answer comes at once, without looking again ...
  Probe::glist(*p)[1]._sess = 1;
  EXPECT_TRUE(Probe::kosher(*p));
  // ... until a scan is stored.
  p->SetScan(random_volume(3, 3, 2, 77), DiffPara(0.0, 2.0), 4, 1);
  // Storing a scan clears the verdict, so the next call really inspects the lists and finds the
  // entry that is still wrong.
  EXPECT_FALSE(Probe::lak(*p));
  EXPECT_FALSE(Probe::kosher(*p));
  // A pair of scans sharing one position is found too.
  Probe::glist(*p)[1] = Probe::glist(*p)[0];
  // Entries 0 and 1 now both name session 0, position 0, and no two scans may share a place.
  EXPECT_TRUE(Probe::duplicates(*p));
}

// ---- storing scans ------------------------------------------------------------------

TEST(fmriPredictorLoading, RepetitionTimesMustAgreeWithinOneMicrosecond)
{
  // The limit is inclusive: a difference of exactly 1e-6 passes and 1.5e-6 does not. The pairs
  // around 3.0 apply the same absolute limit to a nonzero time, where 2.9999 is off by 1e-4.
  const struct { double first, second; bool refused; } cases[] = {
    {0.0, 1e-6, false},
    {0.0, 1.5e-6, true},
    {3.0, 3.0 + 0.5e-6, false},
    {3.0, 2.9999, true},
  };
  const Volume v = random_volume(3, 3, 2, 1);
  for (const auto& c : cases) {
    auto p = make_predictor();
    p->SetNoOfScans(2);
    p->SetScan(v, DiffPara(0.0, c.first), 0);
    const std::string got = FirstLine([&] { p->SetScan(v, DiffPara(0.0, c.second), 1); });
    EXPECT_EQ(got, c.refused ? "DRAVEL::fmriPredictor::SetScan: You cannot mix scans with different repetition times"
                             : "<no exception>")
      << c.first << " " << c.second;
    // A refused scan is not stored, so the second place stays empty and the predictor stays
    // unpopulated.
    EXPECT_EQ(p->IsPopulated(), !c.refused);
  }
}

TEST(fmriPredictorLoading, NumberOfScansGrowsOnly)
{
  auto p = make_predictor();
  p->SetNoOfScans(10);
  const std::vector<Volume> s = random_series(10, 3, 3, 2, 2);
  // Sessions alternate, so scan g belongs to session g % 2 at position g / 2; scan 7, for
  // instance, is at position 3 of session 1. The loop after the growth checks those places.
  for (unsigned int g = 0; g < 10; g++) p->SetScan(s[g], DiffPara(0.0, 2.0), g, g % 2);
  ASSERT_TRUE(Probe::kosher(*p));
  p->SetNoOfScans(10);  // no change
  EXPECT_TRUE(Probe::lak(*p));
  // Asking for fewer scans is refused without dropping anything, and all ten entries remain.
  EXPECT_EQ(FirstLine([&] { p->SetNoOfScans(8); }), "DRAVEL::fmriPredictor::SetNoOfScans: Decreasing size not allowed");
  EXPECT_EQ(Probe::glist(*p).size(), 10u);
  // Growing keeps the existing entries but clears the verdict, since two places are now unfilled.
  p->SetNoOfScans(12);
  EXPECT_FALSE(Probe::lak(*p));
  ASSERT_EQ(Probe::glist(*p).size(), 12u);
  for (unsigned int g = 0; g < 10; g++) {
    EXPECT_EQ(Probe::glist(*p)[g]._sess, static_cast<int>(g % 2)) << g;
    EXPECT_EQ(Probe::glist(*p)[g]._sindx, static_cast<int>(g / 2)) << g;
  }
  // A session and position of -1 mark a place whose scan has not been stored.
  for (unsigned int g = 10; g < 12; g++) {
    EXPECT_EQ(Probe::glist(*p)[g]._sess, -1);
    EXPECT_EQ(Probe::glist(*p)[g]._sindx, -1);
  }
  EXPECT_FALSE(p->IsPopulated());
}

TEST(fmriPredictorLoading, StoringAScanAgainReplacesItInPlace)
{
  auto p = make_predictor();
  const std::vector<Volume> s = random_series(5, 3, 3, 2, 4);
  load(*p, s, {});
  const Volume other = random_volume(3, 3, 2, 99);
  p->SetScan(other, DiffPara(0.0, 2.0), 3, 0);
  EXPECT_EQ(Probe::glist(*p)[3]._sess, 0);
  EXPECT_EQ(Probe::glist(*p)[3]._sindx, 3);
  // Still 5 and not 6: the new image took the old one's place and was not appended.
  EXPECT_EQ(Probe::slist(*p)[0].Size(), 5u);
  EXPECT_TRUE(same_voxels(p->InputData(3), other));
  // Each call has one fault: another session for a stored scan, index 5 where the last is 4, and 3
  // slices where the other scans have 2.
  const struct { std::function<void()> call; const char* want; } refusals[] = {
    {[&] { p->SetScan(other, DiffPara(0.0, 2.0), 3, 1); }, "DRAVEL::fmriPredictor::SetScan: You cannot change session of a scan"},
    {[&] { p->SetScan(other, DiffPara(0.0, 2.0), 5, 0); }, "DRAVEL::fmriPredictor::SetScan: Invalid image index"},
    {[&] { p->SetScan(random_volume(3, 3, 3, 1), DiffPara(0.0, 2.0), 2, 0); }, "DRAVEL::fmriPredictor::SetScan: Wrong image dimension"},
  };
  for (const auto& r : refusals) EXPECT_EQ(FirstLine(r.call), r.want);
  EXPECT_TRUE(same_voxels(p->InputData(3), other));  // a refused SetScan changes nothing
  EXPECT_TRUE(same_voxels(p->InputData(2), s[2]));
  // The refused move to session 1 must not leave an empty second session behind, because
  // evaluation rejects a session without scans.
  EXPECT_EQ(Probe::slist(*p).size(), 1u);
}

TEST(fmriPredictorLoading, EveryFormRefusesBeforePopulationAndBeforeEvaluation)
{
  const std::vector<Volume> s = random_series(4, 3, 3, 2, 6);
  // needs_eval separates the forms that require an evaluated model from InputData, which only
  // needs all the scans. PredictCPU is expected to report under the same name as the non-const
  // Predict.
  const struct { const char* form; std::function<void(fmriPredictor&)> call; const char* prefix; bool needs_eval; } forms[] = {
    {"Predict const", [](fmriPredictor& p) { static_cast<const fmriPredictor&>(p).Predict(1, true); }, "fmriPredictor::Predict:const", true},
    {"Predict", [](fmriPredictor& p) { p.Predict(1, true); }, "fmriPredictor::Predict:non-const", true},
    {"PredictCPU", [](fmriPredictor& p) { p.PredictCPU(1, false); }, "fmriPredictor::Predict:non-const", true},
    {"Predict list", [](fmriPredictor& p) { p.Predict(std::vector<unsigned int>{0, 1}, true); }, "fmriPredictor::Predict", true},
    {"PredictionVariance", [](fmriPredictor& p) { p.PredictionVariance(1, true); }, "fmriPredictor::PredictionVariance:const", true},
    {"ErrorVariance", [](fmriPredictor& p) { p.ErrorVariance(1); }, "fmriPredictor::ErrorVariance:const", true},
    {"InputData", [](fmriPredictor& p) { p.InputData(1); }, "fmriPredictor::InputData", false},
    {"InputData list", [](fmriPredictor& p) { p.InputData(std::vector<unsigned int>{1}); }, "fmriPredictor::InputData", false},
  };
  for (const auto& f : forms) {
    auto p = make_predictor();
    p->SetNoOfScans(4);
    // Three of the four scans are stored, and scan 1, which most of the calls ask for, is among
    // them. The refusal is therefore about the missing scan 3.
    for (unsigned int g = 0; g < 3; g++) p->SetScan(s[g], DiffPara(0.0, 2.0), g);
    EXPECT_EQ(FirstLine([&] { f.call(*p); }), std::string("DRAVEL::") + f.prefix + ": Not yet fully populated") << f.form;
    p->SetScan(s[3], DiffPara(0.0, 2.0), 3);
    EXPECT_EQ(FirstLine([&] { f.call(*p); }),
              f.needs_eval ? std::string("DRAVEL::") + f.prefix + ": Not yet ready for predictions" : "<no exception>")
      << f.form;
    // With the model evaluated, every form must go through, which also shows that the earlier
    // refusals left the predictor usable.
    evaluate(*p, s[0]);
    EXPECT_EQ(FirstLine([&] { f.call(*p); }), "<no exception>") << f.form;
  }
  auto p = make_predictor();
  load(*p, s, {});
  EXPECT_EQ(FirstLine([&] { p->InputData(4); }), "DRAVEL::fmriPredictor::InputData: indx out of range");
  // One bad index refuses the whole list, even though index 0 is valid.
  EXPECT_EQ(FirstLine([&] { p->InputData(std::vector<unsigned int>{0, 4}); }), "DRAVEL::fmriPredictor::InputData: indx out of range");
}

// ---- evaluation ---------------------------------------------------------------------

TEST(fmriPredictorEvaluation, RefusesInconsistentOrEmptyPredictors)
{
  auto unpopulated = make_predictor();
  unpopulated->SetNoOfScans(3);
  unpopulated->SetScan(random_volume(3, 3, 2, 1), DiffPara(0.0, 2.0), 0);
  const Volume mask = ones_like(random_volume(3, 3, 2, 1));
  EXPECT_EQ(FirstLine([&] { unpopulated->EvaluateModel(mask, false); }),
            "DRAVEL::fmriPredictor::lists_are_kosher: Lists are inconsistent");
  // An empty predictor counts as populated, so the consistency check does not stop it and
  // evaluation needs a separate test for having no scans.
  auto empty = make_predictor();
  EXPECT_EQ(FirstLine([&] { empty->EvaluateModel(mask, false); }), "DRAVEL::fmriPredictor::EvaluateModel: Predictor holds no scans");
  EXPECT_FALSE(empty->IsValid());
  // Session 1 is named, session 0 never is.
  auto gap = make_predictor();
  // Naming session 1 makes two sessions, and the first has an empty list.
  load(*gap, random_series(3, 3, 3, 2, 1), {1, 1, 1});
  EXPECT_EQ(FirstLine([&] { gap->EvaluateModel(mask, false); }), "DRAVEL::fmriPredictor::EvaluateModel: A session without scans");
  EXPECT_FALSE(gap->IsValid());
}

TEST(fmriPredictorEvaluation, TrainingVoxelsComeFromEverySessionOrFromOneAtRandom)
{
  // Equal sessions: nvox / S + 1 voxels from each, concatenated.
  {
    auto rec = std::make_shared<Record>();
    // Integer division gives 1000 / 3 + 1 = 334 voxels from each session, 1002 in all, slightly
    // more than requested. A volume has 8 * 8 * 6 = 384 voxels, so there are enough.
    auto p = make_predictor(std::make_shared<RecordingEstimator>(1000, 5, rec));
    const std::vector<Volume> s = random_series(12, 8, 8, 6, 1);
    load(*p, s, {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2});
    evaluate(*p, s[0]);
    EXPECT_EQ(rec->nvectors, 3u * 334u);
    // Each session has 4 scans, so a training vector has 4 elements: sessions add vectors and do
    // not lengthen them.
    EXPECT_EQ(rec->length, 4);
    EXPECT_EQ(rec->kscans, 4u);
    EXPECT_TRUE(p->IsValid());
    // One estimate serves all sessions, so every session's matrix must have received it.
    for (size_t k = 0; k < 3; k++) EXPECT_EQ(Probe::K(*p, k).GetHyperPar(), kHpar) << k;
  }
  // Unequal sessions (4 and 6 scans): all voxels from one session, which the seed picks.
  std::set<int> lengths;
  // Twelve seeds are tried so that both sessions get picked. Session 0 holds scans 0, 2, 4 and 6,
  // and session 1 the other six, so the vector length tells which one was used.
  for (int seed = 1; seed <= 12; seed++) {
    auto rec = std::make_shared<Record>();
    auto p = make_predictor(std::make_shared<RecordingEstimator>(300, seed, rec));
    const std::vector<Volume> s = random_series(10, 8, 8, 6, 2);
    load(*p, s, {0, 1, 0, 1, 0, 1, 0, 1, 1, 1});
    evaluate(*p, s[0]);
    EXPECT_EQ(rec->nvectors, 300u) << seed;
    EXPECT_EQ(static_cast<unsigned int>(rec->length), rec->kscans) << seed;  // data and matrix of one session
    lengths.insert(rec->length);
    for (size_t k = 0; k < 2; k++) EXPECT_EQ(Probe::K(*p, k).GetHyperPar(), kHpar) << k;
  }
  EXPECT_EQ(lengths, (std::set<int>{4, 6}));
}

TEST(fmriPredictorEvaluation, EstimatorsOfTheLoaderWorkOnTheSessionMatrix)
{
  // One session of 6 scans on 18 voxels, all of them training data (17 / 1 + 1): the quick
  // estimate is the guess (mean sample standard deviation, 6, the same) with five
  // times the noise variance.
  const std::vector<Volume> s = random_series(6, 3, 3, 2, 19);
  // The expected guess is worked out independently: the standard deviation of each voxel over the
  // 6 scans, with divisor 5, averaged over the voxels.
  double sd = 0.0;
  for (int64_t v = 0; v < s[0].nvoxels(); v++) {
    double m = 0.0, ss = 0.0;
    for (const Volume& x : s) m += x.fbegin()[v];
    m /= 6.0;
    for (const Volume& x : s) ss += (x.fbegin()[v] - m) * (x.fbegin()[v] - m);
    sd += std::sqrt(ss / 5.0);
  }
  sd /= static_cast<double>(s[0].nvoxels());
  // Asking for 17 voxels yields 17 / 1 + 1 = 18, the whole 3 x 3 x 2 volume. The random choice
  // then leaves nothing out, and the expected values do not depend on the seed.
  auto cc = make_predictor(std::make_shared<CheapAndCheerfulHyParEstimator>(17, 3));
  load(*cc, s, {});
  evaluate(*cc, s[0]);
  ASSERT_TRUE(cc->IsValid());
  const std::vector<double> hp = cc->GetHyperPar();
  ASSERT_EQ(hp.size(), 3u);
  EXPECT_NEAR(hp[0], sd, 1e-5 * sd);
  EXPECT_EQ(hp[1], 6.0);
  // Five times the variance is sqrt(5) times the standard deviation, and hyperparameters are
  // standard deviations here.
  EXPECT_NEAR(hp[2], sd * std::sqrt(5.0), 1e-5 * sd);
  // The full estimate minimises the marginal likelihood cost from that guess.
  auto mml = make_predictor(std::make_shared<FullMontyHyParEstimator>(std::make_shared<MMLHyParCF>(), 1.0, 17, 3, false));
  load(*mml, s, {});
  evaluate(*mml, s[0]);
  ASSERT_TRUE(mml->IsValid());
  for (double v : mml->GetHyperPar()) EXPECT_TRUE(std::isfinite(v) && v > 0.0) << v;
  // The cost is rebuilt outside the predictor from the same data, every voxel with its mean over
  // the scans removed, so that both sets of hyperparameters can be scored alike.
  MMLHyParCF cf;
  std::vector<NEWMAT::ColumnVector> data;
  for (int64_t v = 0; v < s[0].nvoxels(); v++) {
    NEWMAT::ColumnVector y(6);
    double m = 0.0;
    for (const Volume& x : s) m += x.fbegin()[v];
    for (int k = 0; k < 6; k++) y(k + 1) = s[static_cast<size_t>(k)].fbegin()[v] - m / 6.0;
    data.push_back(y);
  }
  cf.SetData(data);
  auto K = std::make_shared<SqrExpKMatrix>();
  // All six scans get identical parameters, with the repetition time of 2.0 that load uses by
  // default.
  K->SetDiffusionPar(std::vector<DiffPara>(6, DiffPara(-100.0, 2.0)));
  cf.SetKMatrix(K);
  // The guess is the starting point, so a strictly lower cost shows that the minimisation moved
  // and improved on it.
  EXPECT_LT(cf.cf(col(mml->GetHyperPar())), cf.cf(col(hp)));
  const Volume pred = mml->Predict(2, true);
  for (int64_t v = 0; v < pred.nvoxels(); v++) EXPECT_TRUE(std::isfinite(pred.fbegin()[v]));
}

TEST(fmriPredictorEvaluation, TwoSessionPredictionsAgreeWithNumpy)
{
  // Sessions of 5 and 7 scans, stored out of order.
  const std::vector<unsigned int> sess = {0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1};
  const std::vector<unsigned int> order = {11, 0, 5, 3, 8, 1, 10, 2, 9, 4, 7, 6};
  const std::vector<Volume> s = random_series(12, 4, 3, 2, 21);
  auto p = make_predictor();
  load(*p, s, sess, order, 2.0);
  evaluate(*p, s[0]);
  ASSERT_TRUE(p->IsValid());
  nlohmann::json pr;
  pr["hpar"] = kHpar;
  pr["tr"] = 2.0;
  pr["sessions"] = sess;
  for (unsigned int g = 0; g < 12; g++) {
    pr["scans"].push_back(voxels(s[g]));
    // Both kinds of prediction are exported, with the scan itself left out and with it used, since
    // they take different weights.
    pr["pred_excl"].push_back(voxels(p->Predict(g, true)));
    pr["pred_incl"].push_back(voxels(p->Predict(g, false)));
  }
  nlohmann::json res;
  res["predictions"] = pr;
  test_util::ScratchDir dir("fmricheck");
  const std::string out = run_python("fmri_gp_check.py", dir.write("results.json", res.dump()));
  // The leading space matters: without it, "10 mismatches" would also count as success.
  EXPECT_NE(out.find(" 0 mismatches"), std::string::npos) << out;
  // The other forms give the same images.
  const std::vector<Volume> many = p->Predict(std::vector<unsigned int>{3, 0, 8}, true);
  ASSERT_EQ(many.size(), 3u);
  EXPECT_TRUE(same_voxels(many[0], p->Predict(3, true)));
  EXPECT_TRUE(same_voxels(many[1], p->Predict(0, true)));
  // The cast selects the const overload, which is separate from the one used in the two lines
  // above.
  EXPECT_TRUE(same_voxels(many[2], static_cast<const fmriPredictor&>(*p).Predict(8, true)));
  EXPECT_TRUE(same_voxels(p->PredictCPU(8, false), p->Predict(8, false)));
  // Variances come from the scan's own session and position.
  const KMatrix& K1 = Probe::K(*p, 1);
  // Session 1 holds scans 1, 3, 4, 6, 8, 9 and 11, so scan 8 is at position 4. The cast is needed
  // because the probe returns a const matrix and PredVar cannot be called on one.
  EXPECT_EQ(p->PredictionVariance(8, true), const_cast<KMatrix&>(K1).PredVar(4, true));
  // This is the square of the last value in kHpar, 2 * 2.
  EXPECT_EQ(p->ErrorVariance(8), 4.0);
}

TEST(fmriPredictorEvaluation, WeightsCoverTheOtherScansOfTheSessionWhenExcluding)
{
  auto p = make_predictor();
  const std::vector<Volume> s = random_series(20, 3, 3, 2, 8);
  load(*p, s, {});
  evaluate(*p, s[0]);
  // The first, an inner and the last scan are tried, since leaving one out shifts positions
  // differently in each case.
  for (unsigned int g : {0u, 7u, 19u}) {
    EXPECT_EQ(Probe::pred_vec(*p, g, true).n_elem, 19u) << g;
    EXPECT_EQ(Probe::pred_vec(*p, g, false).n_elem, 20u) << g;
  }
  // Left out, scan 7's own image takes no part: moving 5 from scan 7 to scan 8 keeps
  // the session mean and changes the prediction by scan 8's weight times 5 only.
  std::vector<Volume> s2 = s;
  // The two changes cancel in the session mean, so the mean that is added back to a prediction is
  // the same in p and q.
  s2[7] += 5.0f;
  s2[8] -= 5.0f;
  auto q = make_predictor();
  load(*q, s2, {});
  evaluate(*q, s[0]);
  const Volume a = p->Predict(7, true), b = q->Predict(7, true);
  // Weights count from 0 over the 19 remaining scans: scans 0 to 6 keep their positions and scan 8
  // moves down from 8 to 7.
  const double w8 = Probe::pred_vec(*p, 7, true)(7);  // scan 8 sits at position 7 without scan 7
  for (int64_t i = 0; i < a.nvoxels(); i++)
    EXPECT_NEAR(static_cast<double>(b.fbegin()[i] - a.fbegin()[i]), -5.0 * w8, 1e-3) << i;
}

TEST(fmriPredictorEvaluation, ZeroVoxelsPredictZeroAndVoxelsAtTheirMeanPredictTheMean)
{
  const std::vector<Volume> base = random_series(6, 3, 3, 2, 12);
  // A zero in a scan that takes part in the prediction makes the voxel 0. Only the last case
  // escapes, because the one scan with the zero is the one left out.
  const struct { const char* what; unsigned int zero_scan; unsigned int predicted; bool exclude; bool zero; } cases[] = {
    {"another scan is 0", 2, 4, true, true},
    {"another scan is 0, all used", 2, 4, false, true},
    {"own scan is 0, all used", 4, 4, false, true},
    {"own scan is 0, left out", 4, 4, true, false},
  };
  for (const auto& c : cases) {
    std::vector<Volume> s = base;
    s[c.zero_scan](1, 1, 0) = 0.0f;
    auto p = make_predictor();
    load(*p, s, {});
    evaluate(*p, s[0]);
    // Both prediction paths must apply the same rule, so each case runs through Predict and
    // PredictCPU.
    for (const Volume& pred : {p->Predict(c.predicted, c.exclude), p->PredictCPU(c.predicted, c.exclude)}) {
      if (c.zero) EXPECT_EQ(pred(1, 1, 0), 0.0f) << c.what;
      else EXPECT_NE(pred(1, 1, 0), 0.0f) << c.what;
      EXPECT_NE(pred(0, 1, 0), 0.0f) << c.what;  // other voxels are predicted as usual
    }
  }
  // A voxel with one value in all scans is 0 after mean correction: it is predicted
  // as that value, not as a voxel without data.
  std::vector<Volume> s = base;
  // The value 7.5 is not 0, so the rule for missing data must not apply, although the
  // mean-corrected series is 0 in every scan.
  for (Volume& v : s) v(2, 0, 1) = 7.5f;
  auto p = make_predictor();
  load(*p, s, {});
  evaluate(*p, s[0]);
  // With all deviations 0 the weights contribute nothing, and adding the mean back gives 7.5.
  for (bool excl : {true, false}) EXPECT_FLOAT_EQ(p->Predict(3, excl)(2, 0, 1), 7.5f) << excl;
}

TEST(fmriPredictorEvaluation, RepeatedEvaluationsStartFromTheScansAsGiven)
{
  const std::vector<Volume> s = random_series(7, 4, 3, 2, 14);
  const std::vector<unsigned int> sess = {0, 0, 1, 0, 1, 1, 0};
  auto p = make_predictor();
  load(*p, s, sess);
  evaluate(*p, s[0]);
  std::vector<Volume> first;
  for (unsigned int g = 0; g < 7; g++) first.push_back(p->Predict(g, true));
  // The second evaluation must start from the original intensities. If it took scans that had
  // already lost their mean, the new means would be near 0 and so would the predictions.
  evaluate(*p, s[0]);
  for (unsigned int g = 0; g < 7; g++) {
    // Evaluation works on mean-corrected data, yet InputData must return exactly what was stored.
    EXPECT_TRUE(same_voxels(p->InputData(g), s[g])) << g;
    EXPECT_TRUE(same_voxels(p->Predict(g, true), first[g])) << g;
  }
  // The result follows the order of the request, scan 6 before scan 2.
  const std::vector<Volume> all = p->InputData(std::vector<unsigned int>{6, 2});
  EXPECT_TRUE(same_voxels(all[0], s[6]));
  EXPECT_TRUE(same_voxels(all[1], s[2]));
  // A replaced scan, evaluated again, is as good as one stored from the start.
  std::vector<Volume> s2 = s;
  s2[4] = random_volume(4, 3, 2, 1234);
  p->SetScan(s2[4], DiffPara(0.0, 2.0), 4, 1);
  // A new image makes the means out of date, so the predictor must not count as valid until it is
  // evaluated again.
  EXPECT_FALSE(p->IsValid());
  evaluate(*p, s[0]);
  auto fresh = make_predictor();
  load(*fresh, s2, sess);
  evaluate(*fresh, s[0]);
  for (unsigned int g = 0; g < 7; g++) {
    EXPECT_TRUE(same_voxels(p->InputData(g), s2[g])) << g;
    EXPECT_TRUE(same_voxels(p->Predict(g, true), fresh->Predict(g, true))) << g;
    // Scan 4 belongs to session 1, so that session's mean has to change with it. Comparing the
    // means directly would also expose a stale one.
    EXPECT_TRUE(same_voxels(*Probe::meanptr(*p, static_cast<int>(g)), *Probe::meanptr(*fresh, static_cast<int>(g)))) << g;
  }
}

// ---- diagnostic files ---------------------------------------------------------------

TEST(fmriPredictorOutput, FileNamesCarryIndexSessionAndPosition)
{
  auto p = make_predictor();
  const std::vector<Volume> s = random_series(8, 3, 3, 2, 15);
  load(*p, s, {0, 0, 0, 0, 0, 0, 1, 1});
  test_util::ScratchDir dir("fmriwrite");
  const std::string base = dir.file("p");
  // All eight scans are stored at this point, yet both writers refuse with this message until the
  // model has been evaluated.
  EXPECT_EQ(FirstLine([&] { p->WriteImageData(base); }), "DRAVEL::fmriPredictor::WriteImageData: Not yet fully populated");
  EXPECT_EQ(FirstLine([&] { p->WriteMetaData(base); }), "DRAVEL::fmriPredictor::WriteMetaData: Not yet fully populated");
  evaluate(*p, s[0]);
  p->Write(base);
  std::set<std::string> stems;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    std::string n = e.path().filename().string();
    // The extensions are stripped so that the test holds for compressed and uncompressed images.
    // Text files keep theirs, which is why .txt appears in the names below.
    for (const char* ext : {".nii.gz", ".nii"})
      if (n.size() > std::strlen(ext) && n.compare(n.size() - std::strlen(ext), std::strlen(ext), ext) == 0)
        n.erase(n.size() - std::strlen(ext));
    stems.insert(n);
  }
  // An image name carries the global index, the session and the position: scan 6 is the first of
  // session 1, hence p_006_01_000. Means and text files carry the session only.
  for (const char* want : {"p_005_00_005", "p_006_01_000", "p_007_01_001", "p_mean_00", "p_mean_01", "p_00.K.txt",
                           "p_01.pv.txt", "p_00.dist_mat.txt"})
    EXPECT_EQ(stems.count(want), 1u) << want;
  // Eight scans, two means and five text files for each of the two sessions make 20 names, so an
  // extra file would be noticed as well as an absent one.
  EXPECT_EQ(stems.size(), 8u + 2u + 2u * 5u);
}

// ---- threads ------------------------------------------------------------------------

TEST(fmriPredictorThreads, LoadingAndPredictingOnSeveralThreadsGiveTheSameImages)
{
  const unsigned int n = 16;
  const std::vector<Volume> s = random_series(n, 5, 4, 3, 17);
  // Session 0 holds 7 scans and session 1 holds 9, so loading and prediction are tested on
  // sessions of unequal size.
  const std::vector<unsigned int> sess = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 1, 1};
  std::vector<std::vector<Volume>> preds;
  for (unsigned int nthr : {1u, 2u, 4u}) {
    auto p = make_predictor();
    p->SetNoOfScans(n);
    Utilities::run_workers(nthr, 0, [&](unsigned int t) {
      // Worker t takes scans t, t + nthr, t + 2 * nthr and so on, so each scan is stored by
      // exactly one worker. The arrival order varies between runs, and the sort during evaluation
      // has to remove its effect.
      for (unsigned int g = t; g < n; g += nthr) p->SetScan(s[g], DiffPara(0.0, 2.0), g, sess[g]);
    });
    evaluate(*p, s[0]);
    std::vector<Volume> pr;
    // Predictions run on one thread here, so a difference between the thread counts can only come
    // from loading.
    for (unsigned int g = 0; g < n; g++) pr.push_back(p->Predict(g, true));
    preds.push_back(pr);
  }
  for (size_t k = 1; k < preds.size(); k++)
    for (unsigned int g = 0; g < n; g++) EXPECT_TRUE(same_voxels(preds[k][g], preds[0][g])) << k << " " << g;

  // Eight threads predicting at once fill the caches of the session matrices together.
  auto serial = make_predictor();
  // This predictor supplies the reference with the scan itself included; preds[0] already holds
  // the one with it left out.
  load(*serial, s, sess);
  evaluate(*serial, s[0]);
  std::vector<Volume> want_in;
  for (unsigned int g = 0; g < n; g++) want_in.push_back(serial->Predict(g, false));
  auto p = make_predictor();
  load(*p, s, sess);
  evaluate(*p, s[0]);
  const unsigned int nthr = 8;
  // The result table has its full size before the workers start, and each writes to its own row,
  // so they need no lock and nothing is reallocated under them.
  std::vector<std::vector<Volume>> got(nthr, std::vector<Volume>(n));
  Utilities::run_workers(nthr, 0, [&](unsigned int t) {
    for (unsigned int k = 0; k < n; k++) {
      // The starting points are spread out: workers 0 to 3 begin at scans 0, 5, 10 and 15, so
      // different cache entries are requested at the same time. As k runs over all 16 values,
      // every worker still predicts each scan once.
      const unsigned int g = (k + 5 * t) % n;
      // Even workers leave the scan out and odd ones use it, so both kinds of weights are
      // requested concurrently from the same matrices.
      got[t][g] = p->Predict(g, (t % 2) == 0);
    }
  });
  // The results are checked after the workers have finished, against the serial predictions for
  // the same choice of leaving out or using the scan.
  for (unsigned int t = 0; t < nthr; t++)
    for (unsigned int g = 0; g < n; g++)
      EXPECT_TRUE(same_voxels(got[t][g], (t % 2) == 0 ? preds[0][g] : want_in[g])) << t << " " << g;
}
