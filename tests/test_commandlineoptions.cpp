/*
 * Checks how settings reach the program, from small parsing classes up to whole runs of the
 * executable. The first tests build S2VParam and DebugIndexClass directly and compare values,
 * errors and printed text. The later ones go through run_program, which starts the executable in a
 * fresh directory of copied inputs and returns its exit status, output and written files. One
 * table of options drives three of them: usage listing, values file and accepted value types are
 * each compared with its rows. A run's directory stays until remove_dir is called, so results are
 * read before that.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DravelCommandLineOptions.h"
#include "settings_test_util.h"

using DRAVEL::DebugIndexClass;
using DRAVEL::DravelException;
using DRAVEL::S2VParam;

namespace {

using settings_test_util::CaptureOut;
using settings_test_util::lines_of;
using settings_test_util::slurp;

// End of the what() text of a DravelException in these tests. The readable message is printed to
// the output instead, so the tests compare the two separately.
const std::string kWrapTail = ":  Exception thrown";

} // namespace

// ---------------------------------------------------------------- slice-to-volume schedule

namespace {

// Arguments of one S2VParam. order, lambda and niter run in parallel, one entry per movement
// order; fwhm holds either one value for everything or one per iteration, counted over all orders.
struct Schedule {
  std::vector<int> order;
  std::vector<float> lambda;
  std::vector<float> fwhm;
  std::vector<int> niter;
};

} // namespace

// Some rows break two rules at once to fix which one is reported. The order is lambda count, niter
// count, fwhm count, total iterations, fwhm range: one fwhm of 25 with 101 iterations gives the
// iteration error, while two fwhm values with 50 + 51 iterations give the fwhm count error.
TEST(S2VParamTest, ConstructionChecksInOrder)
{
  // norder is what NOrder() must return. A lone order 0 means no slice-to-volume stage and counts
  // as 0, but {0, 0} counts as 2. With niter {2, 3} the fwhm list needs 1 or 5 entries, so 2 and 4
  // are refused. Both limits are inclusive: 50 + 50 iterations and a fwhm of 20 are accepted.
  const struct { Schedule s; const char* error; unsigned int norder; } cases[] = {
    {{{0}, {1.0f}, {0.0f}, {5}}, "", 0},                       // the option defaults
    {{{4}, {1.0f}, {0.0f}, {5}}, "", 1},
    {{{0, 0}, {1.0f, 1.0f}, {0.0f}, {1, 1}}, "", 2},
    {{{4, 8}, {1.0f}, {0.0f}, {5}}, "Size of --s2v_lambda must match size of --mporder", 0},
    {{{4, 8}, {1.0f, 2.0f}, {0.0f}, {5}}, "Size of --s2v_niter must match size of --mporder", 0},
    {{{0, 6}, {1.0f, 1.0f}, {10, 5, 4, 2, 0}, {2, 3}}, "", 2},
    {{{0, 6}, {1.0f, 1.0f}, {10, 5}, {2, 3}}, "--s2v_fwhm value must be given once or once per iteration", 0},
    {{{0, 6}, {1.0f, 1.0f}, {10, 5, 4, 2}, {2, 3}}, "--s2v_fwhm value must be given once or once per iteration", 0},
    {{{0, 6}, {1.0f, 1.0f}, {5}, {2, 3}}, "", 2},
    {{{4, 4}, {1.0f, 1.0f}, {0.0f}, {50, 51}}, "You have asked for more than 100 slice-to-volume iterations. Seriously?", 0},
    {{{4, 4}, {1.0f, 1.0f}, {0.0f}, {50, 50}}, "", 2},
    {{{4, 4}, {1.0f, 1.0f}, {1, 2}, {50, 51}}, "--s2v_fwhm value must be given once or once per iteration", 0},
    {{{4}, {1.0f}, {25.0f}, {101}}, "You have asked for more than 100 slice-to-volume iterations. Seriously?", 0},
    {{{4}, {1.0f}, {20.0f}, {5}}, "", 1},
    {{{4}, {1.0f}, {20.5f}, {5}}, "--s2v_fwhm value outside valid range 0-20mm", 0},
    {{{4}, {1.0f}, {-0.1f}, {5}}, "--s2v_fwhm value outside valid range 0-20mm", 0},
    {{{4, 2}, {1.0f, 1.0f}, {3, 4, -1}, {1, 2}}, "--s2v_fwhm value outside valid range 0-20mm", 0},
    {{{}, {}, {}, {}}, "", 0},  // an empty schedule has no entries
  };
  // what() carries the source file and the full constructor signature, so a change to the
  // parameter types of the constructor changes this text too.
  const std::string sig = "DRAVEL::DravelCommandLineOptions.cpp:::  DRAVEL::S2VParam::S2VParam(const std::vector<int> &, "
                          "const std::vector<float> &, const std::vector<float> &, const std::vector<int> &)" + kWrapTail;
  for (const auto& c : cases) {
    // A new capture for each row, so the buffer holds the output of that row alone.
    CaptureOut cap;
    const std::string err = c.error;
    try {
      S2VParam p(c.s.order, c.s.lambda, c.s.fwhm, c.s.niter);
      // Reached only if the constructor did not throw. The opposite slip, a throw in a row without
      // an error, fails in the handler, where the printed text would have to be just the prefix
      // and a newline.
      EXPECT_TRUE(err.empty()) << "accepted, expected: " << err;
      EXPECT_EQ(p.NOrder(), c.norder) << cap.buf.str();
    } catch (const DravelException& e) {
      EXPECT_EQ(cap.buf.str(), "DRAVEL::" + err + "\n");
      EXPECT_EQ(std::string(e.what()), sig);
    }
  }
  // A default-constructed object has no orders, yet index 0 is still answered with zeros and not
  // with a range error.
  S2VParam def;
  EXPECT_EQ(def.NOrder(), 0u);
  EXPECT_EQ(def.Order(0), 0u);
  EXPECT_EQ(def.NIter(0), 0u);
  EXPECT_EQ(def.Lambda(0), 0.0);
}

// Each row makes one lookup on one of three schedules. want is compared as a list of doubles so
// that single values and per-iteration lists share the same check; iter matters only for FwhmAt.
TEST(S2VParamTest, LookupsAndRangeErrors)
{
  enum Query { FwhmAt, FwhmOf, NIterOf, OrderOf, LambdaOf };
  // The fwhm list is flat over all iterations: 10 and 5 belong to the first order, 4, 2 and 0 to
  // the second. Order 1, iteration 2 is therefore entry 2 + 2 = 4, which is 0.
  const Schedule per_iter{{0, 6}, {1.0f, 0.1f}, {10, 5, 4, 2, 0}, {2, 3}};
  // One fwhm value is repeated for each iteration, so order 1 with its 3 iterations yields 5, 5,
  // 5.
  const Schedule shared{{0, 6}, {1.0f, 1.0f}, {5}, {2, 3}};
  // A lone order 0 leaves no slice-to-volume orders, so even index 0 is out of range for FWHM.
  const Schedule vol{{0}, {1.0f}, {0.0f}, {5}};
  const struct { const Schedule* s; Query q; unsigned int oi, iter; std::vector<double> want; const char* error; } cases[] = {
    {&per_iter, FwhmAt, 0, 0, {10}, ""},
    {&per_iter, FwhmAt, 0, 1, {5}, ""},
    {&per_iter, FwhmAt, 1, 0, {4}, ""},
    {&per_iter, FwhmAt, 1, 2, {0}, ""},
    {&per_iter, FwhmOf, 0, 0, {10, 5}, ""},
    {&per_iter, FwhmOf, 1, 0, {4, 2, 0}, ""},
    {&per_iter, FwhmAt, 1, 3, {}, "S2VParam::FWHM: iter out of range"},
    {&per_iter, FwhmAt, 2, 0, {}, "S2VParam::FWHM: oi out of range"},
    {&per_iter, FwhmOf, 2, 0, {}, "S2VParam::FWHM: oi out of range"},
    {&per_iter, NIterOf, 1, 0, {3}, ""},
    {&per_iter, NIterOf, 2, 0, {}, "S2VParam::NIter: oi out of range"},
    {&per_iter, OrderOf, 1, 0, {6}, ""},
    {&per_iter, OrderOf, 2, 0, {}, "S2VParam::Order: oi out of range"},
    {&per_iter, LambdaOf, 1, 0, {static_cast<double>(0.1f)}, ""},
    {&per_iter, LambdaOf, 2, 0, {}, "S2VParam::Lambda: oi out of range"},
    {&shared, FwhmAt, 1, 2, {5}, ""},
    {&shared, FwhmOf, 1, 0, {5, 5, 5}, ""},
    {&shared, FwhmOf, 0, 0, {5, 5}, ""},
    {&vol, FwhmOf, 0, 0, {}, "S2VParam::FWHM: oi out of range"},
    {&vol, FwhmAt, 0, 0, {}, "S2VParam::FWHM: oi out of range"},
  };
  for (const auto& c : cases) {
    CaptureOut cap;
    const std::string err = c.error;
    // Built outside the try block, so an error in the constructor ends the test and cannot be
    // taken for the lookup error a row expects.
    S2VParam p(c.s->order, c.s->lambda, c.s->fwhm, c.s->niter);
    try {
      std::vector<double> got;
      switch (c.q) {
      case FwhmAt: got.push_back(p.FWHM(c.oi, c.iter)); break;
      case FwhmOf: for (float f : p.FWHM(c.oi)) got.push_back(f); break;
      case NIterOf: got.push_back(p.NIter(c.oi)); break;
      case OrderOf: got.push_back(p.Order(c.oi)); break;
      case LambdaOf: got.push_back(p.Lambda(c.oi)); break;
      }
      // A row that expects an error lands here only if the lookup returned.
      EXPECT_TRUE(err.empty()) << "no error, expected " << err;
      EXPECT_EQ(got, c.want) << "query " << c.q << " oi " << c.oi << " iter " << c.iter;
    } catch (const DravelException& e) {
      EXPECT_EQ(cap.buf.str(), "DRAVEL::" + err + "\n");
      const std::string w = e.what();
      // Only the start and the end of what() are compared, because the signature in the middle
      // differs from lookup to lookup. The 36 is the length of the quoted prefix.
      EXPECT_EQ(w.compare(0, 36, "DRAVEL::DravelCommandLineOptions.cpp"), 0) << w;
      EXPECT_EQ(w.substr(w.size() - kWrapTail.size()), kWrapTail);
    }
  }
  S2VParam p(per_iter.order, per_iter.lambda, per_iter.fwhm, per_iter.niter);
  EXPECT_EQ(p.Order(), (std::vector<unsigned int>{0, 6}));
  // The weight is stored as double but given as float, so the second entry is 0.1f widened, which
  // is not equal to the double 0.1.
  EXPECT_EQ(p.Lambda(), (std::vector<double>{1.0, static_cast<double>(0.1f)}));
  // The copy must carry the per-iteration list along with the orders, as the lookup for order 1
  // needs both.
  S2VParam copy(p);
  EXPECT_EQ(copy.FWHM(1), (std::vector<float>{4, 2, 0}));
}

// ---------------------------------------------------------------- debug indices

TEST(DebugIndexClassTest, ParsesCommaSeparatedText)
{
  // Order and duplicates are kept, and max is the largest value, not the last. A piece without a
  // leading number counts as 0, so "3,,4" gives 3, 0, 4, "5," gives 5, 0 and even empty text gives
  // one index 0. Reading stops at the first character that does not fit, so "7-9" is 7 and no
  // range. -1 wraps to the largest unsigned value, and a number too large ends at 2147483647.
  const struct { const char* text; std::vector<unsigned int> want; unsigned int max; } cases[] = {
    {"0,5,17", {0, 5, 17}, 17},
    {"3,,4", {3, 0, 4}, 4},
    {"7-9", {7}, 7},
    {"12,3", {12, 3}, 12},
    {" 8", {8}, 8},
    {"2,2", {2, 2}, 2},
    {"", {0}, 0},
    {"abc", {0}, 0},
    {"5,", {5, 0}, 5},
    {"-1", {4294967295u}, 4294967295u},
    {"99999999999", {2147483647u}, 2147483647u},
  };
  for (const auto& c : cases) {
    DebugIndexClass d(c.text);
    EXPECT_EQ(d.GetIndicies(), c.want) << c.text;
    EXPECT_EQ(d.Max(), c.max) << c.text;
    for (unsigned int i : c.want) EXPECT_TRUE(d.IsAmongIndicies(i)) << c.text;
  }
  DebugIndexClass d("12,3");
  // Neither 0 nor 4 was given. 4 lies between the two indices, so this also shows that a list is
  // not treated as a range.
  EXPECT_FALSE(d.IsAmongIndicies(0));
  EXPECT_FALSE(d.IsAmongIndicies(4));
}

TEST(DebugIndexClassTest, RangeAndEmptyList)
{
  // Both ends belong to the range, so 0 to 9 gives ten indices.
  DebugIndexClass r(0, 9);
  EXPECT_EQ(r.GetIndicies(), (std::vector<unsigned int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(r.Max(), 9u);
  EXPECT_FALSE(r.IsAmongIndicies(10));
  EXPECT_TRUE(r.IsAmongIndicies(9));
  DebugIndexClass one(4, 4);
  EXPECT_EQ(one.GetIndicies(), std::vector<unsigned int>{4});
  // A first index above the last gives an empty list, not an error.
  DebugIndexClass none(5, 4);
  EXPECT_TRUE(none.GetIndicies().empty());
  // The range ends at the largest unsigned value. A loop that runs while i <= last would never
  // stop here, because i wraps to 0 after the final index.
  DebugIndexClass top(4294967294u, 4294967295u);
  EXPECT_EQ(top.GetIndicies(), (std::vector<unsigned int>{4294967294u, 4294967295u}));
  DebugIndexClass empty;
  // Max() is 0 both for an empty list and for a list holding only 0. IsAmongIndicies tells them
  // apart.
  EXPECT_EQ(empty.Max(), 0u);
  EXPECT_FALSE(empty.IsAmongIndicies(0));
}

// ---------------------------------------------------------------- the program's command line

namespace {

// The value types an option can have. They differ in which words the program accepts after the
// key, which is how the last test tells them apart.
enum class T { text, integer, real, flag, intlist, floatlist };

// One row per option in listing order: key, group (C common, D diffusion, F fMRI),
// mode in which it is registered (B both, D diffusion, F fMRI), kind (O always
// listed, Q listed with KELVOINQORIN, H never listed), value type, default as the
// values file writes it, compulsory, argument flag, help text.
struct Row {
  const char* key;
  // The group is only counted, while reg decides whether a row is expected in a run. They can
  // differ: --rbvde is in group D but registered in both modes.
  char group;
  char reg;
  char kind;
  T type;
  // The values file shows this default only if the run does not set the option, so for the
  // compulsory rows the value from kCompulsory replaces it.
  const char* def;
  bool comp;
  // 0 means the key stands alone, 1 that it needs a value, and 2 that the value may be left out,
  // as with --initrand.
  int arg;
  // Compared character for character with the values file, leading tabs included.
  const char* help;
};

// Row order matters, as both the usage listing and the values file are compared in this order.
// --session, --rep_time and --covfunc have two rows each, one per mode, with different defaults or
// help; a key is unique only after filtering by mode.
const Row kTable[] = {
    {"--imain", 'C', 'B', 'O', T::text, "", true, 1, "\tFile containing all the images to estimate distortions for"},
    {"--mask", 'C', 'B', 'O', T::text, "", true, 1, "\tMask to indicate brain"},
    {"--acqp", 'C', 'B', 'O', T::text, "", true, 1, "\tFile containing acquisition parameters"},
    {"--index", 'C', 'B', 'O', T::text, "", true, 1, "\tFile containing indices for all volumes in --imain into --acqp and --sarnet"},
    {"--out", 'C', 'B', 'O', T::text, "", true, 1, "\tBasename for output"},
    {"--bvecs", 'D', 'D', 'O', T::text, "", true, 1, "\tFile containing the b-vectors for all volumes in --imain"},
    {"--bvals", 'D', 'D', 'O', T::text, "", true, 1, "\tFile containing the b-values for all volumes in --imain"},
    {"--bdeltas", 'D', 'D', 'Q', T::text, "", false, 1, "File containing the b-delta values for all volumes in --imain"},
    {"--data_is_shelled", 'D', 'D', 'O', T::flag, "0", false, 0, "Assume, don't check, that data is shelled (default false)"},
    {"--session", 'F', 'F', 'O', T::text, "", true, 1, "File containing session indices for all volumes in --imain"},
    {"--rep_time", 'F', 'F', 'O', T::real, "3", true, 1, "Repetition time (seconds)"},
    {"--echo_time", 'F', 'F', 'O', T::real, "40", false, 1, "Echo time (milliseconds)"},
    {"--sarnet", 'C', 'B', 'O', T::text, "", false, 1, "\tBase name for output files from sarnet"},
    {"--field", 'C', 'B', 'O', T::text, "", false, 1, "\tName of file with susceptibility field (in Hz)"},
    {"--field_mat", 'C', 'B', 'O', T::text, "", false, 1, "Name of rigid body transform for susceptibility field"},
    {"--niter", 'C', 'B', 'O', T::integer, "5", false, 1, "\tNumber of iterations (default 5)"},
    {"--fwhm", 'C', 'B', 'O', T::floatlist, "0", false, 1, "\tFWHM for conditioning filter when estimating the parameters (default 0)"},
    {"--ref_scan_no", 'C', 'B', 'Q', T::integer, "0", false, 1, "Zero-offset # of ref (for location) volume (default 0)"},
    {"--interp", 'C', 'B', 'O', T::text, "spline", false, 1, "Interpolation model for estimation step (spline/trilinear, default spline)"},
    {"--extrap", 'C', 'B', 'Q', T::text, "periodic", false, 1, "Extrapolation model for estimation step (periodic/mirror, default periodic)"},
    {"--epvalid", 'C', 'B', 'Q', T::flag, "0", false, 0, "Indicates that extrapolation is valid in EP direction (default false)"},
    {"--resamp", 'D', 'D', 'O', T::text, "jac", false, 1, "Final resampling method (jac/lsr, default jac)"},
    {"--lsr_lambda", 'D', 'D', 'Q', T::real, "0.01", false, 1, "Regularisation weight for LSR-resampling."},
    {"--b_range", 'D', 'D', 'O', T::real, "100", false, 1, "Range of b-values considered to be the same shell (default 100)"},
    {"--flm", 'D', 'D', 'O', T::text, "quadratic", false, 1, "\tFirst level EC model (movement/linear/quadratic/cubic, default quadratic)"},
    {"--slm", 'D', 'D', 'O', T::text, "none", false, 1, "\tSecond level EC model (none/linear/quadratic, default none)"},
    {"--b0_flm", 'D', 'D', 'Q', T::text, "movement", false, 1, "First level EC model for b0 scans (movement/linear/quadratic, default movement)"},
    {"--b0_slm", 'D', 'D', 'Q', T::text, "none", false, 1, "Second level EC model for b0 scans (none/linear/quadratic, default none)"},
    {"--rep_time", 'D', 'D', 'Q', T::real, "5", false, 1, "Repetition time (seconds)"},
    {"--lecm", 'D', 'D', 'Q', T::text, "none", false, 1, "Model for long (time-varying) EC (none/weights/tc/jointweights/jointtc default none)"},
    {"--lecm_dont_reest", 'D', 'D', 'H', T::flag, "0", false, 0, "Don't reestimate EC when estimating long EC (default false)"},
    {"--lecm_sep_offs_move", 'D', 'D', 'H', T::flag, "0", false, 0, "Attempt to separate field offset from subject movement when estimating long EC (default false)"},
    {"--repol", 'C', 'B', 'O', T::flag, "0", false, 0, "\tDetect and replace outlier slices (default false))"},
    {"--rep_noise", 'D', 'D', 'O', T::flag, "0", false, 0, "Add noise to replaced outliers (default false)"},
    {"--ol_nstd", 'C', 'B', 'O', T::real, "4", false, 1, "Number of std off to qualify as outlier (default 4)"},
    {"--ol_nvox", 'C', 'B', 'O', T::integer, "250", false, 1, "Min # of voxels in a slice for inclusion in outlier detection (default 250)"},
    {"--ol_ec", 'C', 'B', 'Q', T::integer, "1", false, 1, "\tError type (1 or 2) to keep constant for outlier detection (default 1)"},
    {"--ol_type", 'C', 'B', 'O', T::text, "sw", false, 1, "Type of outliers, slicewise (sw), groupwise (gw) or both (both). (default sw)"},
    {"--ol_jacut", 'C', 'B', 'Q', T::real, "3", false, 1, "Upper threshold for Jacobian outlier detection mask (default 3)"},
    {"--ol_ss", 'D', 'D', 'Q', T::text, "sw", false, 1, "Summary statistics for OL, shell-wise (sw) or pooled (pooled). (default sw)"},
    {"--ol_pos", 'D', 'D', 'O', T::flag, "0", false, 0, "Consider both positive and negative outliers if set (default false)"},
    {"--ol_sqr", 'D', 'D', 'O', T::flag, "0", false, 0, "Consider outliers among sums-of-squared differences if set (default false)"},
    {"--mb", 'C', 'B', 'O', T::integer, "1", false, 1, "\tMulti-band factor"},
    {"--slspec", 'C', 'B', 'O', T::text, "", false, 1, "Name of text file completely specifying slice/group acuistion. N.B. --slspec and --json are mutually exclusive."},
    {"--json", 'C', 'B', 'O', T::text, "", false, 1, "\tName of .json text file with information about slice timing. N.B. --json and --slspec are mutually exclusive."},
    {"--mporder", 'C', 'B', 'O', T::intlist, "0", false, 1, "Order of slice-to-vol movement model (default 0, i.e. vol-to-vol"},
    {"--s2v_lambda", 'C', 'B', 'O', T::floatlist, "1", false, 1, "Regularisation weight for slice-to-vol movement. (default 1, reasonable range 1--10"},
    {"--s2v_niter", 'C', 'B', 'O', T::intlist, "5", false, 1, "Number of iterations for slice-to-vol (default 5)"},
    {"--s2v_fwhm", 'C', 'B', 'Q', T::floatlist, "0", false, 1, "FWHM for conditioning filter when estimating slice-to-vol parameters (default 0)"},
    {"--s2v_interp", 'C', 'B', 'O', T::text, "trilinear", false, 1, "Slice-to-vol interpolation model for estimation step (spline/trilinear, default trilinear)"},
    {"--shape_ref_scan_nos", 'C', 'B', 'O', T::intlist, "", false, 1, "Zero-offset #s of refs (for shape) volumes"},
    {"--estimate_move_by_susceptibility", 'C', 'B', 'O', T::flag, "0", false, 0, "Estimate how susceptibility field changes with subject movement (default false)"},
    {"--mbs_niter", 'C', 'B', 'O', T::integer, "10", false, 1, "Number of iterations for MBS estimation (default 10)"},
    {"--mbs_lambda", 'C', 'B', 'O', T::real, "10", false, 1, "Weighting of regularisation for MBS estimation (default 10)"},
    {"--mbs_ksp", 'C', 'B', 'O', T::real, "10", false, 1, "Knot-spacing for MBS field estimation (default 10mm)"},
    {"--tolv_map", 'F', 'F', 'Q', T::text, "", false, 1, "TOLV pve map for CSF"},
    {"--covfunc", 'D', 'D', 'Q', T::text, "spheri", false, 1, "Covariance function for GP (spheri/expo/old, default spheri)"},
    {"--covfunc", 'F', 'F', 'Q', T::text, "sqexp", false, 1, "Covariance function for GP (sqexp, default sqexp)"},
    {"--hpcf", 'C', 'B', 'Q', T::text, "CV", false, 1, "\tCost-function for GP hyperparameters (MML/CV/GPP/CC, default CV)"},
    {"--nvoxhp", 'C', 'B', 'O', T::integer, "1000", false, 1, "# of voxels used to estimate the hyperparameters (default 1000)"},
    {"--initrand", 'C', 'B', 'O', T::integer, "0", false, 2, "Seeds rand for when selecting voxels (default 0=no seeding)"},
    {"--ff", 'C', 'B', 'O', T::real, "10", false, 1, "\tFudge factor for hyperparameter error variance (default 10.0)"},
    {"--hypar", 'C', 'B', 'Q', T::floatlist, "", false, 1, "\tUser specified values for GP hyperparameters"},
    {"--fep", 'C', 'B', 'O', T::flag, "0", false, 0, "\tFill empty planes in x- or y-directions (default false)"},
    {"--dont_mask_output", 'C', 'B', 'Q', T::flag, "0", false, 0, "Do not mask output to include only voxels present for all volumes (default false)"},
    {"--rbvde", 'D', 'B', 'Q', T::flag, "0", false, 0, "\tRotate b-vecs during estimation (default false)"},
    {"--init", 'C', 'B', 'Q', T::text, "", false, 1, "\tText file with parameters for initialisation"},
    {"--init_s2v", 'C', 'B', 'Q', T::text, "", false, 1, "Text file with parameters for initialisation of slice-to-vol movement"},
    {"--init_mbs", 'C', 'B', 'Q', T::text, "", false, 1, "4D image file for initialisation of movement-by-susceptibility"},
    {"--dont_sep_offs_move", 'D', 'D', 'O', T::flag, "0", false, 0, "Do NOT attempt to separate field offset from subject movement (default false)"},
    {"--offset_model", 'D', 'D', 'Q', T::text, "linear_lag", false, 1, "Second level model for field offset (default linear_lag)"},
    {"--dont_bonvo", 'D', 'D', 'O', T::flag, "0", false, 0, "Do NOT perform a post-dravel alignment of shells (default false)"},
    {"--b0_bonvo", 'D', 'D', 'Q', T::flag, "0", false, 0, "Use interspersed b0s to perform post-dravel alignment of shells (default false)"},
    {"--session", 'D', 'D', 'O', T::text, "", false, 1, "File containing session indices for all volumes in --imain"},
    {"--fields", 'D', 'D', 'Q', T::flag, "0", false, 0, "Write EC fields as images (default false)"},
    {"--cnr_maps", 'D', 'D', 'O', T::flag, "0", false, 0, "Write shell-wise cnr-maps (default false)"},
    {"--range_cnr_maps", 'D', 'D', 'Q', T::flag, "0", false, 0, "Write shell-wise range-cnr-maps (default false)"},
    {"--write_scatter_brain_predictions", 'D', 'D', 'Q', T::flag, "0", false, 0, "Write predictions obtained with a scattered data approach (in addition to corrected, default false)"},
    {"--snr_maps", 'F', 'F', 'O', T::flag, "0", false, 0, "Write session-wise SNR maps (default false)"},
    {"--dfields", 'C', 'B', 'Q', T::flag, "0", false, 0, "Write total displacement fields (default false)"},
    {"--residuals", 'C', 'B', 'O', T::flag, "0", false, 0, "Write residuals (between GP and observations), (default false)"},
    {"--with_outliers", 'C', 'B', 'Q', T::flag, "0", false, 0, "Write corrected data (additionally) with outliers retained (default false)"},
    {"--history", 'C', 'B', 'Q', T::flag, "0", false, 0, "Write history of mss and parameter estimates (default false)"},
    {"--wss", 'C', 'B', 'Q', T::flag, "0", false, 0, "\tWrite slice-wise stats for each iteration (default false)"},
    {"--write_predictions", 'C', 'B', 'Q', T::flag, "0", false, 0, "Write predicted data (in addition to corrected, default false)"},
    {"--no_textout", 'C', 'B', 'O', T::flag, "0", false, 0, "Supress writing of separate text output files (default false)"},
    {"--dwi_only", 'D', 'D', 'Q', T::flag, "0", false, 0, "Only register the dwi images (default false)"},
    {"--b0_only", 'D', 'D', 'Q', T::flag, "0", false, 0, "Only register the b0 images (default false)"},
    {"--test_rot", 'D', 'D', 'H', T::floatlist, "", false, 1, "Do a large rotation to test b-vecs"},
    {"--pmiv", 'D', 'D', 'H', T::flag, "0", false, 0, "Write text file of MI values between shells (default false)"},
    {"--pmip", 'D', 'D', 'H', T::flag, "0", false, 0, "Write text file of (2D) MI values between shells (default false)"},
    {"--debug", 'C', 'B', 'Q', T::integer, "0", false, 1, "\tLevel of debug print-outs (default 0)"},
    {"--dbgindx", 'C', 'B', 'Q', T::text, "", false, 1, "Indicies (zero offset) of volumes for debug print-outs"},
    {"--log_timings", 'C', 'B', 'H', T::flag, "0", false, 0, "Write timing information (defaut false)"},
    {"--nthr", 'C', 'B', 'O', T::integer, "1", false, 1, "# of threads used when running dravel (default 1)"},
    {"-v,--verbose", 'C', 'B', 'O', T::flag, "0", false, 0, "switch on diagnostic messages"},
    {"--very_verbose", 'C', 'B', 'Q', T::flag, "0", false, 0, "Switch on detailed diagnostic messages (default false)"},
    {"-h,--help", 'C', 'B', 'O', T::flag, "0", false, 0, "display this message"},
    {"--sep_offs_move", 'D', 'D', 'H', T::flag, "1", false, 0, "Attempt to separate field offset from subject movement (DEPRECATED!)"},
    {"--bonvo", 'D', 'D', 'H', T::flag, "1", false, 0, "Perform a post-dravel alignment of shells (DEPRECATED!)"},
    {"--rms", 'D', 'D', 'H', T::flag, "1", false, 0, "Write movement induced RMS (DEPRECATED!)"},
    {"--mb_offs", 'D', 'D', 'H', T::integer, "0", false, 1, "Multi-band offset (-1 if bottom slice removed, 1 if top slice removed) (DEPRECATED!)"},
    {"--slorder", 'D', 'D', 'H', T::text, "", false, 1, "Name of text file defining slice/group order (DEPRECATED!)"},
};

// Turns "-v,--verbose" into "--verbose" and leaves a key without a comma as it is. The values file
// uses the long form, the usage listing the full key.
std::string long_form(const std::string& key)
{
  const std::string::size_type comma = key.find(',');
  return comma == std::string::npos ? key : key.substr(comma + 1);
}

bool in_diffusion(const Row& r) { return r.reg == 'B' || r.reg == 'D'; }

// True for directories as well as files, which the checks on a run's directory rely on.
bool exists(const std::string& name)
{
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

// The compulsory inputs as valid files under the names kCompulsory gives them (the
// images found through their .nii.gz extension), made once and copied into every
// run's directory: the parameter files are written only for accepted settings.
const std::string& input_template()
{
  // Owns the template directory. The static object below is destroyed at normal program exit, and
  // the directory goes with it.
  struct Dir {
    std::string path;
    ~Dir() { settings_test_util::remove_temp_dir(path); }
  };
  // Initialising a local static happens once even with several threads, which matters because the
  // last test calls run_program from eight threads.
  static const Dir dir{[] {
    const std::string d = settings_test_util::make_temp_dir("dravel_clo_inputs_");
    auto text = [&d](const char* name, const char* content) {
      std::ofstream f(d + "/" + name);
      f << content;
    };
    // Three volumes, matched by three entries in idx, three columns in bvec and three values in
    // bval. Changing the number of volumes means changing those files too.
    PELVAR::volume<float> ima(4, 4, 2, 3), msk(4, 4, 2, 1);
    ima.setdims(2.0f, 2.0f, 2.0f);
    msk.setdims(2.0f, 2.0f, 2.0f);
    ima = 1.0f;
    msk = 1.0f;
    // Written with the full extension, while the options name just "ima" and "msk".
    PELVAR::write_volume(ima, d + "/ima.nii.gz");
    PELVAR::write_volume(msk, d + "/msk.nii.gz");
    // One acquisition row, to which all three entries of idx point.
    text("acq", "0 1 0 0.05\n");
    text("idx", "1 1 1\n");
    text("bvec", "1 0 0\n0 1 0\n0 0 1\n");
    text("bval", "0 1000 1000\n");
    return d;
  }()};
  return dir.path;
}

std::string make_dir()
{
  const std::string dir = settings_test_util::make_temp_dir("dravel_clo_");
  // The list has to name each file that input_template() writes, or a run would lack that input.
  for (const char* f : {"ima.nii.gz", "msk.nii.gz", "acq", "idx", "bvec", "bval"}) {
    std::ifstream in(input_template() + "/" + f, std::ios::binary);
    std::ofstream out(dir + "/" + f, std::ios::binary);
    out << in.rdbuf();
  }
  return dir;
}

// Result of one run. The file names start with "res" because kCompulsory passes --out=res; with
// another --out the three methods look in the wrong place.
struct ProgramRun {
  // Stays -1 if the fork failed or a signal ended the program. 127 means that the child could not
  // set up its files or start the program.
  int status = -1;
  std::string out, err, dir;
  bool wrote_command() const { return exists(dir + "/res.dravel_command_txt"); }
  bool wrote_values() const { return exists(dir + "/res.dravel_values_of_all_input_parameters"); }
  std::string values() const { return slurp(dir + "/res.dravel_values_of_all_input_parameters"); }
};

// C linkage makes this the C library's variable even though the declaration sits in an unnamed
// namespace.
extern "C" char** environ;

// Runs the program in a new directory of its own with the given arguments, with
// KELVOINQORIN defined (empty) or not, and OpenBLAS on one thread.
ProgramRun run_program(const std::vector<std::string>& args, bool qorin = false)
{
  ProgramRun r;
  r.dir = make_dir();
  // Environment and arguments are built completely before the fork. Allocating memory in the child
  // could deadlock if another thread held the allocator's lock at that moment.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    const std::string v(*e);
    // Inherited values of both variables are dropped, so the caller's environment cannot change
    // the usage listing and no name appears twice. The lengths 13 and 21 include the equals sign,
    // which keeps longer names with the same start.
    if (v.compare(0, 13, "KELVOINQORIN=") != 0 && v.compare(0, 21, "OPENBLAS_NUM_THREADS=") != 0) env.push_back(v);
  }
  env.push_back("OPENBLAS_NUM_THREADS=1");
  // The variable only has to exist; the tests give it an empty value.
  if (qorin) env.push_back("KELVOINQORIN=");
  std::vector<std::string> argv_s{DRAVEL_CPU_EXE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> envp, argv;
  // The pointers refer to the strings in env and argv_s, so neither vector may change from here
  // until the program has started.
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  for (std::string& a : argv_s) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // Output goes to files and not to pipes, so the child cannot block on a full pipe while the
  // parent waits for it.
  const std::string out_name = r.dir + "/stdout.txt", err_name = r.dir + "/stderr.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Leaves with _exit, not exit: exit would run the destructors of static objects in the child
    // and so delete the template directory that the parent still uses. The directory is changed
    // only after the opens, and the program path is resolved after the change.
    if (in < 0 || out < 0 || err < 0 || ::chdir(r.dir.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0); ::dup2(out, 1); ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int st = 0;
  // Only a normal end sets the status, so a crash cannot look like an ordinary failure code.
  if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  // Read after the wait, when the child has finished writing.
  r.out = slurp(out_name);
  r.err = slurp(err_name);
  return r;
}

void remove_dir(const ProgramRun& r)
{
  test_util::remove_scratch_dir(r.dir);
  // A non-fatal failure, so leftovers are reported while the calling test goes on with its other
  // cases.
  if (exists(r.dir)) ADD_FAILURE() << "could not remove " << r.dir;
}

// The seven options that are compulsory in diffusion mode. Paths are relative because the program
// runs inside its own directory. The order counts where a test expects these words back one by one
// as unknown input.
const std::vector<std::string> kCompulsory = {"--imain=ima", "--mask=msk", "--acqp=acq", "--index=idx",
                                              "--out=res", "--bvecs=bvec", "--bvals=bval"};

// The extra words come last. A later --out therefore replaces the one from kCompulsory, which the
// tests with an own value for a compulsory option depend on. An empty first word adds nothing.
std::vector<std::string> with_compulsory(std::vector<std::string> extra, const std::string& first = "")
{
  std::vector<std::string> a;
  if (!first.empty()) a.push_back(first);
  a.insert(a.end(), kCompulsory.begin(), kCompulsory.end());
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

const std::string kWarn1 = "Warning: In a future release the first argument will have to be \"diffusion\" when using dravel on diffusion data, i.e.";
const std::string kWarn2 = "dravel diffusion --imain='my_ima' --acqp='my_acqp' ...";
const std::string kFmriHint = "If you want to see the help screen for dravel for fmri, just type \"dravel fmri\"";
// The warning opens the output, so the tests compare it with the start of the text. The hint about
// fMRI follows only when there are no arguments at all.
const std::string kWarning = "\n" + kWarn1 + "\n" + kWarn2 + "\n\n";
const std::string kWarningWithHint = kWarning + kFmriHint + "\n\n";

// The keys of the option entries of a usage listing, in order.
std::vector<std::string> usage_keys(const std::string& out)
{
  std::vector<std::string> keys;
  for (const std::string& l : lines_of(out)) {
    // An entry starts with two spaces and a dash, and its key ends at the first "=", "[" or space.
    // In "  --niter=<value>" the "=" is at position 9, so 9 - 2 = 7 characters are taken. If none
    // is found, the length becomes huge and substr takes the rest of the line, as for "
    // -v,--verbose".
    if (l.compare(0, 3, "  -") == 0) keys.push_back(l.substr(2, l.find_first_of("=[ ", 2) - 2));
  }
  return keys;
}

bool shows_usage(const std::string& out) { return out.find("Usage: dravel --monsoon") != std::string::npos; }

} // namespace

// With no arguments the run prints the warning, the hint and the usage, in that order, and writes
// no files.
TEST(ProgramStart, NoArgumentsWarnsAndShowsUsage)
{
  const ProgramRun r = run_program({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.compare(0, kWarningWithHint.size(), kWarningWithHint), 0) << r.out;
  EXPECT_TRUE(shows_usage(r.out));
  // The number of diffusion rows that are listed without KELVOINQORIN, the same as the count in
  // the OptionTable test.
  EXPECT_EQ(usage_keys(r.out).size(), 50u);
  EXPECT_FALSE(r.wrote_command());
  remove_dir(r);
}

TEST(ProgramStart, FmriModeIsRefused)
{
  // All compulsory options are given, so nothing but the mode word can cause the refusal. The
  // whole output is compared, which also shows that neither warning nor usage is printed.
  const ProgramRun r = run_program(with_compulsory({}, "fmri"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "DravelInputError:  fMRI functionality is currently disabled awaiting more testing\nTerminating program\n");
  EXPECT_FALSE(r.wrote_command());
  remove_dir(r);
}

TEST(ProgramStart, FirstWordDecidesWarningAndIsRemoved)
{
  // The warning depends on the exact word "diffusion", but removal of the first word ignores case.
  // "FMRI" therefore passes the refusal of "fmri" and runs as diffusion, with the warning.
  const struct { const char* first; bool warning; bool accepted; } cases[] = {
    {"diffusion", false, true},
    {"Diffusion", true, true},   // removed although the mode test is case-sensitive
    {"FMRI", true, true},        // diffusion mode, word removed
    {"--niter=3", true, true},   // an option first: nothing removed
    {"foo", true, false},
  };
  for (const auto& c : cases) {
    const ProgramRun r = run_program(with_compulsory({}, c.first));
    // The status is 1 for accepted settings as well, so acceptance is judged by the values file.
    EXPECT_EQ(r.status, 1) << c.first;
    EXPECT_EQ(r.out.compare(0, kWarning.size(), kWarning) == 0, c.warning) << c.first << "\n" << r.out;
    EXPECT_EQ(r.out.find(kFmriHint), std::string::npos) << c.first;
    EXPECT_EQ(r.wrote_values(), c.accepted) << c.first << "\n" << r.err;
    if (!c.accepted) {
      // "foo" is neither a mode nor an option, so parsing stops there and each word after it,
      // valid or not, is reported as unknown in the order typed.
      std::string want = std::string("Unknown input: ") + c.first + "\n";
      for (const std::string& a : kCompulsory) want += "Unknown input: " + a + "\n";
      EXPECT_EQ(r.err, want);
    }
    remove_dir(r);
  }
}

TEST(ProgramStart, CommandRecordKeepsEveryWordAsTyped)
{
  // Mixes a list value, a short option and an option without its value, since each could be
  // altered if the record were built from parsed settings.
  const std::vector<std::string> args = with_compulsory({"--niter=2", "--fwhm=4,2", "-v", "--initrand"}, "diffusion");
  const ProgramRun r = run_program(args);
  EXPECT_EQ(r.status, 1);
  // The record starts with the program path and keeps "diffusion", although that word is removed
  // before the options are parsed.
  std::string want = DRAVEL_CPU_EXE;
  for (const std::string& a : args) want += " " + a;
  EXPECT_EQ(slurp(r.dir + "/res.dravel_command_txt"), want + "\n");
  remove_dir(r);
}

TEST(ProgramStart, UnknownWordsEndTheRun)
{
  // The extra words follow the compulsory ones, which are parsed first and so do not show up in
  // the error. After the first unknown word the rest is listed too, even a valid --niter=3 or -v.
  const struct { std::vector<std::string> extra; std::string err; } cases[] = {
    {{"stray", "--niter=3"}, "Unknown input: stray\nUnknown input: --niter=3\n"},
    {{"--echo_time=50"}, "Unknown input: --echo_time=50\n"},  // fMRI options are not taken in diffusion mode
    {{"--snr_maps"}, "Unknown input: --snr_maps\n"},
    {{"--tolv_map=csf"}, "Unknown input: --tolv_map=csf\n"},
    {{"--nosuch=1", "-v"}, "Unknown input: --nosuch=1\nUnknown input: -v\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun r = run_program(with_compulsory(c.extra, "diffusion"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(r.wrote_command()) << c.err;
    remove_dir(r);
  }
}

TEST(ProgramStart, HelpOrMissingCompulsoryOptionShowsUsage)
{
  std::vector<std::vector<std::string>> cases = {with_compulsory({"--help"}), with_compulsory({"-h"})};
  // Leaves out one compulsory option at a time, so with the two help cases there are nine runs.
  // Each missing option has to be enough by itself.
  for (size_t skip = 0; skip < kCompulsory.size(); skip++) {
    std::vector<std::string> a;
    for (size_t i = 0; i < kCompulsory.size(); i++) if (i != skip) a.push_back(kCompulsory[i]);
    cases.push_back(a);
  }
  for (const auto& args : cases) {
    const ProgramRun r = run_program(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(shows_usage(r.out)) << r.out;
    EXPECT_FALSE(r.wrote_command());
    remove_dir(r);
  }
}

TEST(ProgramStart, MalformedValueShowsUsageThenError)
{
  // The key is known but "abc" is no integer, which takes another path than an unknown word: usage
  // on the standard output and an error on the error stream.
  const ProgramRun r = run_program(with_compulsory({"--niter=abc"}, "diffusion"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(shows_usage(r.out));
  const std::string tail = ": unknown error!\n";
  // Stops the test on a short text, because the size subtraction below would otherwise wrap
  // around.
  ASSERT_GT(r.err.size(), tail.size() + 1);
  EXPECT_EQ(r.err[0], '\n');
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  // The wording between the first newline and the tail is left open, except that the option must
  // be named.
  EXPECT_NE(r.err.find("--niter"), std::string::npos) << r.err;
  EXPECT_FALSE(r.wrote_command());
  remove_dir(r);
}

TEST(ProgramStart, UnwritableOutputIsAFailure)
{
  // Accepted settings (the files are written only then), without the text-file notice.
  std::vector<std::string> args = with_compulsory({"--out=missing/res", "--no_textout"}, "diffusion");
  // The directory "missing" does not exist under the run's directory, so opening the first output
  // file fails. The second --out overrides the one from kCompulsory.
  const ProgramRun r = run_program(args);
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = lines_of(r.out);
  // Fatal, because the four lines are indexed below. An extra line, such as a notice or a second
  // failed file, also stops the test here.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  const std::string lead = "Writing file missing/res.dravel_command_txt failed with message ";
  EXPECT_EQ(lines[0].compare(0, lead.size(), lead), 0) << lines[0];
  // The reason after the fixed lead may differ between systems, so it only has to be there.
  EXPECT_GT(lines[0].size(), lead.size());
  EXPECT_EQ(lines[1], "DRAVEL::DravelCommandLineOptions::do_initial_parsing: Writing file failed. Likely misspecification of --out");
  EXPECT_EQ(lines[2], "DRAVEL::DravelCommandLineOptions.cpp:::  void DRAVEL::DravelCommandLineOptions::write_parameter_records()" + kWrapTail);
  EXPECT_EQ(lines[3], "DRAVEL::: Dravel failed with message DRAVEL::DravelCommandLineOptions.cpp:::  "
                      "DRAVEL::DravelCommandLineOptions::DravelCommandLineOptions(int, char **)" + kWrapTail);
  // The program must not create the missing directory by itself.
  EXPECT_FALSE(exists(r.dir + "/missing"));
  remove_dir(r);
}

TEST(OptionTable, UsageListsAlwaysListedRowsOrWithQorinAlsoTheirs)
{
  // The table's rows by group (common, diffusion, fMRI) and, per mode, by kind
  // (always listed, listed with KELVOINQORIN, never listed); the listings below
  // must show the diffusion rows of the first two kinds.
  int groups[3] = {0, 0, 0};
  // Rows registered in both modes are counted in both arrays, so the sums, 97 and 64, add up to
  // more than the 103 rows of the table.
  int diff_kind[3] = {0, 0, 0}, fmri_kind[3] = {0, 0, 0};
  for (const Row& r : kTable) {
    groups[r.group == 'C' ? 0 : r.group == 'D' ? 1 : 2]++;
    const int k = r.kind == 'O' ? 0 : r.kind == 'Q' ? 1 : 2;
    if (in_diffusion(r)) diff_kind[k]++;
    if (r.reg == 'B' || r.reg == 'F') fmri_kind[k]++;
  }
  // These counts guard the table itself. If a row is added, moved to another kind or dropped, the
  // numbers here and the 50, 86 and 97 used elsewhere have to follow.
  EXPECT_EQ(groups[0], 57);
  EXPECT_EQ(groups[1], 40);
  EXPECT_EQ(groups[2], 6);
  EXPECT_EQ(diff_kind[0], 50);
  EXPECT_EQ(diff_kind[1], 36);
  EXPECT_EQ(diff_kind[2], 11);
  EXPECT_EQ(fmri_kind[0], 40);
  EXPECT_EQ(fmri_kind[1], 23);
  EXPECT_EQ(fmri_kind[2], 1);
  for (bool qorin : {false, true}) {
    // Help is asked for without the compulsory options; it is shown all the same.
    const ProgramRun r = run_program({"diffusion", "--help"}, qorin);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> want;
    for (const Row& row : kTable) {
      if (in_diffusion(row) && (row.kind == 'O' || (qorin && row.kind == 'Q'))) want.push_back(row.key);
    }
    // 50 rows are always listed, and KELVOINQORIN adds the 36 of kind Q.
    EXPECT_EQ(want.size(), qorin ? 86u : 50u);
    EXPECT_EQ(usage_keys(r.out), want) << r.out;
    for (const Row& row : kTable) {
      // Skips the rows that are not listed in this run, so the check below covers the same rows as
      // the list above.
      if (!in_diffusion(row) || row.kind == 'H' || (row.kind == 'Q' && !qorin)) continue;
      // Rebuilds the entry line from the row: --imain gives "  --imain=<value>  [required]" and
      // --initrand gives "  --initrand[=<value>]".
      std::string entry = std::string("  ") + row.key;
      if (row.arg == 1) entry += "=<value>";
      if (row.arg == 2) entry += "[=<value>]";
      if (row.comp) entry += "  [required]";
      // The newline belongs to the search, so an entry with something extra behind it, such as an
      // unexpected [required], is not found.
      EXPECT_NE(r.out.find(entry + "\n"), std::string::npos) << entry;
    }
    remove_dir(r);
  }
}

TEST(OptionTable, ValuesFileHoldsEveryRegisteredOptionWithHelpAndDefault)
{
  // Run with KELVOINQORIN, although the file must hold the rows of kind H too, which no usage
  // listing shows.
  const ProgramRun r = run_program(with_compulsory({}, "diffusion"), true);
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(r.wrote_values()) << r.out << r.err;
  const std::vector<std::string> lines = lines_of(r.values());
  const std::string text = r.values();
  EXPECT_EQ(text.substr(text.size() - 1), "\n");
  std::vector<const Row*> rows;
  for (const Row& row : kTable) if (in_diffusion(row)) rows.push_back(&row);
  ASSERT_EQ(rows.size(), 97u);  // every kind, the never-listed ones included
  // One heading line plus a help line and a value line per row, 1 + 2 * 97 = 195. Fatal, as the
  // loop indexes by this layout: row i has its help at 1 + 2i and its value at 2 + 2i.
  ASSERT_EQ(lines.size(), 1 + 2 * rows.size());
  EXPECT_EQ(lines[0], "This file contains values (including defaults) for all input parameters to dravel.");
  for (size_t i = 0; i < rows.size(); i++) {
    const Row& row = *rows[i];
    std::string value = row.def;
    for (const std::string& a : kCompulsory) {
      // The equals sign is part of the comparison, so only the complete key matches. For the
      // --mask row, "--mask=msk" matches and the expected value becomes "msk".
      if (a.compare(0, long_form(row.key).size() + 1, long_form(row.key) + "=") == 0) value = a.substr(a.find('=') + 1);
    }
    EXPECT_EQ(lines[1 + 2 * i], std::string("# ") + row.help) << row.key;
    EXPECT_EQ(lines[2 + 2 * i], long_form(row.key) + "=" + value) << row.key;
  }
  remove_dir(r);
}

TEST(OptionTable, ValueTypeAndArgumentFlagOfEveryRegisteredOption)
{
  // Which words each type takes: "--key" alone, "=3", "=2.5", "=1,2" and "=x";
  // these five tell the six types apart (and an optional value from a required one).
  struct Probe { const char* suffix; const char* listed; };
  // listed is how the values file must show the accepted value. For the key alone that is "1", a
  // flag switched on.
  const Probe probes[] = {{"", "1"}, {"=3", "3"}, {"=2.5", "2.5"}, {"=1,2", "1,2"}, {"=x", "x"}};
  // Which probe each type has to accept. An integer refuses 2.5 and a list, a real number refuses
  // a list, an integer list refuses 2.5, and a text takes anything after the equals sign. A key
  // alone is for flags and for an integer whose value is optional.
  auto accepts = [](const Row& r, int p) {
    switch (r.type) {
    case T::flag: return p == 0;
    case T::integer: return p == 1 || (p == 0 && r.arg == 2);
    case T::real: return p == 1 || p == 2;
    case T::intlist: return p == 1 || p == 3;
    case T::floatlist: return p >= 1 && p <= 3;
    case T::text: return p >= 1;
    }
    return false;
  };
  // One run of the program. The first two fields are set up beforehand, and the rest is filled in
  // by the thread that takes the job.
  struct Job { const Row* row; int probe; bool accepted; bool listing; std::string listed; };
  std::vector<Job> jobs;
  for (const Row& row : kTable) {
    if (!in_diffusion(row)) continue;
    // "--key" alone, plus the words that set the row's type apart from every other type.
    std::vector<int> use{0};
    // Only telling probes are used, to keep the number of runs down. 2.5 and 1,2 separate a real
    // number (only the first) from an integer list (only the second); a float list takes both but
    // refuses x, which a text accepts.
    switch (row.type) {
    case T::flag: use.push_back(1); break;
    case T::integer: use.insert(use.end(), {1, 2, 3}); break;
    case T::real: case T::intlist: use.insert(use.end(), {2, 3}); break;
    case T::floatlist: use.insert(use.end(), {2, 3, 4}); break;
    case T::text: use.push_back(4); break;
    }
    for (int p : use) jobs.push_back(Job{&row, p, false, false, std::string("(not listed)")});
  }
  // Hands each job index to exactly one thread. Since jobs is not resized once the threads run and
  // each thread writes only to its own job, no lock is needed.
  std::atomic<size_t> next{0};
  auto work = [&]() {
    for (size_t j; (j = next++) < jobs.size();) {
      Job& job = jobs[j];
      // The probe comes after the compulsory options, so for one of those, such as --mask=3, the
      // later value is the one that counts. Each run has its own directory, so parallel runs do
      // not meet.
      const ProgramRun r = run_program(with_compulsory({std::string(long_form(job.row->key)) + probes[job.probe].suffix}, "diffusion"));
      // Accepted: neither an option error nor an unknown word (--help and --out
      // change what is written, not whether the word is taken).
      job.accepted = r.err.empty() && (r.status == 0 || r.status == 1);  // 0: the run went through
      // False for words that are accepted but redirect or prevent the file, such as --out=3 or
      // --help. Such a job is still checked for acceptance but not for its value.
      job.listing = r.wrote_values();
      if (job.listing) {
        const std::string key = long_form(job.row->key) + "=";
        // If the key is not in the file, listed keeps its "(not listed)" text, which equals no
        // expected value and so fails below.
        for (const std::string& l : lines_of(r.values())) if (l.compare(0, key.size(), key) == 0) job.listed = l.substr(key.size());
      }
      remove_dir(r);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; t++) pool.emplace_back(work);
  // The results may be read only after all threads have finished.
  for (std::thread& t : pool) t.join();
  // Checked in job order on the main thread, so failures are reported in table order however the
  // runs were spread.
  for (const Job& job : jobs) {
    const bool want = accepts(*job.row, job.probe);
    EXPECT_EQ(job.accepted, want) << job.row->key << probes[job.probe].suffix;
    if (job.accepted && want && job.listing) {
      // An optional value that was left out is listed as the default, so --initrand alone shows 0.
      // For a flag the key alone shows 1, also where the default is already 1.
      const std::string listed = (job.row->arg == 2 && job.probe == 0) ? job.row->def : probes[job.probe].listed;
      EXPECT_EQ(job.listed, listed) << job.row->key << probes[job.probe].suffix;
    }
  }
}
