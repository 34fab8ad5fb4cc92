// The checks the settings make of a command line, in their order, and what the
// settings answer once a command line has been accepted. Fixtures are a 4x4x2x6
// image, its mask and a handful of small text files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DravelCommandLineOptions.h"
#include "DravelUtils.h"
#include "pelvar/pelvar.h"
#include "settings_test_util.h"

using DRAVEL::DravelCommandLineOptions;
using DRAVEL::DravelException;

namespace {

using settings_test_util::CaptureOut;
using settings_test_util::lines_of;
using settings_test_util::make_temp_dir;
using settings_test_util::remove_temp_dir;
using settings_test_util::slurp;

using settings_test_util::fixture::F;
using settings_test_util::fixture::dir;
using settings_test_util::fixture::write_image;
using settings_test_util::fixture::write_text;

// GoogleTest runs SetUp once before the first test and TearDown once after the last, so every test
// shares this one set of files. Each file differs from an accepted one in as few respects as
// possible, so that a refused command line has one cause. The files belong together: changing the
// image's six volumes or two slices means changing the tables, the group files and the expected
// answers further down.
class Fixtures : public ::testing::Environment
{
public:
  void SetUp() override
  {
    // The directory comes first because the fixture files go into it. The name is shared state:
    // construct_in_child changes into this directory and TearDown deletes it.
    dir = make_temp_dir("dravel_settings_");
    // The last two sizes drive most of the expectations: two slices bound the slice groups and
    // movement orders, and six volumes fix the length of the index, b-value, b-vector and session
    // tables.
    write_image("ima.nii.gz", 4, 4, 2, 6);
    write_image("msk.nii.gz", 4, 4, 2, 1);
    write_image("msk3.nii.gz", 4, 4, 3, 1);
    // The matrix size equals that of msk.nii.gz and only the last argument differs, yet the
    // settings are expected to answer with the "same dimensions" message. The comparison therefore
    // has to look at more than the number of voxels along each axis.
    write_image("msk_vox.nii.gz", 4, 4, 2, 1, 2.5f);
    // The 4x4x2 part matches the image, so this mask gets past the size comparison and is refused
    // only for its second volume.
    write_image("msk4d.nii.gz", 4, 4, 2, 2);
    // Two volumes is the count --init_mbs accepts; the six volumes of ima.nii.gz are used to
    // provoke the wrong-number message.
    write_image("mbs2.nii.gz", 4, 4, 2, 2);
    // Two rows, so the entries of an index file may be 1 or 2. The next file drops the fourth
    // column and must fail as unreadable.
    write_text("acqp.txt", "0 1 0 0.05\n0 -1 0 0.05\n");
    write_text("acqp3.txt", "0 1 0\n0 -1 0\n");
    // The reference table for the index tests. The same six numbers as a column must give the same
    // answer, while five numbers are one short for the six volumes.
    write_text("idx.txt", "1 1 1 2 2 1\n");
    write_text("idx_col.txt", "1\n1\n1\n2\n2\n1\n");
    write_text("idx5.txt", "1 1 1 2 2\n");
    // From here each index file spoils one entry of the valid table: 3 points past the two --acqp
    // rows, 1.5 is not whole, and -1 and 0 lie below the first row, which has number 1.
    write_text("idx_3.txt", "1 1 1 3 2 1\n");
    write_text("idx_frac.txt", "1 1.5 1 2 2 1\n");
    write_text("idx_neg.txt", "1 -1 1 2 2 1\n");
    write_text("idx_0.txt", "1 0 1 2 2 1\n");
    // Stored as three rows with one column per volume, so the second volume reads (0, 1, 0). The
    // transposed copy, bvecs_rows.txt, describes the same six directions.
    write_text("bvecs.txt", "1 0 1 0 0 1\n0 1 0 1 0 0\n0 0 0 0 1 0\n");
    // Counting from 0, volumes 0 and 5 are b0, 1 and 2 belong to the 1000 shell, and 3 and 4 to
    // the 2000 shell. The shape reference tests depend on this layout: 0,1,3 names one volume of
    // each shell.
    write_text("bvals.txt", "0 1000 1000 2000 2000 0\n");
    write_text("bvals_noshell.txt", "0 1000 1000 1000 1000 3000\n");  // one lone b3000 volume
    write_text("bvals_nob0.txt", "1000 1000 2000 2000 3000 3000\n");
    write_text("fm_id.txt", "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n");
    // A 4x4 matrix that scales the first axis by one percent, so it is no longer a rigid
    // transform. The 3x3 file that follows is an identity of the wrong size.
    write_text("fm_scaled.txt", "1.01 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n");
    write_text("fm_3x3.txt", "1 0 0\n0 1 0\n0 0 1\n");
    // One line is one slice group. These two lines give two groups of one slice, "0 1" gives one
    // group of two, and the three-line file names a slice the two-slice image does not have.
    write_text("slspec.txt", "0\n1\n");
    write_text("slspec_mb2.txt", "0 1\n");
    write_text("slspec3.txt", "0\n1\n2\n");
    // Both slices have time 0.0, so they form a single group, in agreement with the factor of 2.
    // The expected result is the same as for --mb=2.
    write_text("sidecar.json", "{ \"SliceTiming\": [0.0, 0.0], \"MultibandAccelerationFactor\": 2 }\n");
    std::string init, init_s2v;
    for (int v = 0; v < 6; v++) init += "0 0 0 0 0 0\n";
    for (int r = 0; r < 12; r++) init_s2v += "0 0 0 0 0 0\n";  // two slice groups per volume
    write_text("init.txt", init);
    write_text("init_s2v.txt", init_s2v);
    write_text("empty.txt", "");
    // Two sessions of three volumes each. The variants break one property at a time: the count
    // (five entries), the balance (one volume against five), the numbering (1 and 3 without 2),
    // and the lower bound (0 and -1).
    write_text("sess.txt", "1 1 1 2 2 2\n");
    write_text("sess5.txt", "1 1 1 2 2\n");
    write_text("sess_unbal.txt", "1 2 2 2 2 2\n");
    write_text("sess_gap.txt", "1 1 1 3 3 3\n");
    write_text("sess_0.txt", "0 1 1 1 2 2\n");
    write_text("sess_neg.txt", "-1 1 1 1 2 2\n");
    // The third value lies 0.00005 away from -0.5 and must still be accepted. The next file has
    // 0.5, which lies between the accepted 0 and 1 and must be refused, so a plain range check
    // would not satisfy both.
    write_text("bdeltas.txt", "1 1 -0.49995 0 1 1\n");
    write_text("bdeltas_bad.txt", "1 1 0.5 0 1 1\n");
    write_text("bdeltas5.txt", "1 1 1 1 1\n");
    write_text("bvecs_rows.txt", "1 0 0\n0 1 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0\n");   // one row per volume
    // In the second of these files the row of volume 1 is all zeros. That volume has b = 1000, so
    // it lacks a direction it needs. bvecs_zero.txt has the same gap in column form: its second
    // column reads 0, 0, 0.
    write_text("bvecs_rows_zero.txt", "1 0 0\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0\n");
    write_text("bvecs_zero.txt", "1 0 1 0 0 1\n0 0 0 1 0 0\n0 0 0 0 1 0\n");
    write_text("bvecs_b0_zero.txt", "0 0 1 0 0 0\n0 1 0 1 0 0\n0 0 0 0 1 0\n");  // the two b0 volumes
    write_text("bvals_neg.txt", "0 -1000 1000 2000 2000 0\n");
    // Gives volume 1 the value 40, the volume whose direction is zero in bvecs_zero.txt. Whether
    // that pair is accepted depends on --b_range alone.
    write_text("bvals_low.txt", "0 40 1000 2000 2000 0\n");
  }
  void TearDown() override { remove_temp_dir(dir); }
};

// The initialiser runs before main, which registers the environment in time for the test run
// without a main of its own here. GoogleTest takes ownership of the object, so nothing in this
// code may delete it.
const ::testing::Environment* const kFixtures = ::testing::AddGlobalTestEnvironment(new Fixtures);

// This command line is accepted as it stands, which the first case of the first test confirms. Any
// refusal in a test can thus be put down to the extra words. The program name is not included;
// Argv puts it in front.
std::vector<std::string> base_args()
{
  return {"diffusion", "--imain=" + F("ima.nii.gz"), "--mask=" + F("msk.nii.gz"), "--acqp=" + F("acqp.txt"),
          "--index=" + F("idx.txt"), "--bvecs=" + F("bvecs.txt"), "--bvals=" + F("bvals.txt"), "--out=" + F("res")};
}

// Extra words go after the base ones; a repeated option takes its last value.
std::vector<std::string> with(const std::vector<std::string>& extra)
{
  std::vector<std::string> a = base_args();
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Turns a list of strings into the argc and argv that main would receive. The pointers lead into
// the strings of this very object, so the words must not be changed after construction, and the
// object has to outlive the constructor call that reads them.
struct Argv {
  std::vector<std::string> words;
  std::vector<char*> ptrs;
  explicit Argv(const std::vector<std::string>& args) : words{"dravel"}
  {
    // The words must be complete before the first pointer is taken. Growing the vector afterwards
    // could move the strings and leave the stored pointers dangling.
    words.insert(words.end(), args.begin(), args.end());
    for (std::string& w : words) ptrs.push_back(&w[0]);
    // The C++ standard promises that argv[argc] is null, so code that walks argv to its end
    // expects this entry. It is not counted: argc comes from words, which is one shorter than
    // ptrs.
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** argv() { return ptrs.data(); }
};

// The value -1 survives when the fork or the wait fails or when a signal kills the child, and 127
// means the child could not set itself up. The tests expect 0 or 1, so both show up as failures
// and are not mistaken for a refusal.
struct Outcome {
  int status = -1;  // 0 accepted, 1 ended by the settings, 2 an exception left them
  std::string out;
};

// Builds the settings in a child process (a refusal ends the process) and
// returns how that went and what it printed on standard output. With a capped
// address space, a value that slips through and asks for an absurd amount of
// memory fails quickly.
Outcome construct_in_child(const std::vector<std::string>& args, bool capped = false)
{
  Argv a(args);
  // One fixed name serves every child. That works because the parent waits for a child and reads
  // its text before it starts another, and because the file is truncated on opening.
  const std::string out_name = F("child_stdout.txt");
  // The child inherits a copy of whatever is still buffered. Without these two flushes, pending
  // test output could be written a second time by the child and end up in the captured text, which
  // some tests compare as a whole.
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (capped) {
      // 2UL << 30 is 2147483648 bytes, or 2 GiB. Soft and hard limit are equal, so an ordinary
      // process cannot raise the limit again. An oversized allocation then fails with an exception
      // derived from std::exception, which gives status 2 where the test wants 0 or 1.
      const rlimit cap{2UL << 30, 2UL << 30};
      ::setrlimit(RLIMIT_AS, &cap);
    }
    // Both descriptors are opened before the directory change and before standard output is
    // redirected, so a failure can still be detected here.
    const int out = ::open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int nul = ::open("/dev/null", O_WRONLY);
    // Working inside the temporary directory means that files written under relative names
    // disappear in TearDown. The code 127 stands apart from 0, 1 and 2. _exit is used so that the
    // child does not run the exit handlers it inherited from the test program.
    if (out < 0 || nul < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(nul, 2);
    // There are three ways out. A refusal ends the process inside the constructor, so neither
    // output line below is reached; a constructed object leads to status 0; and an exception that
    // gets out of the constructor leads to status 2.
    try {
      DravelCommandLineOptions clo(a.argc(), a.argv());
      // std::endl matters here because _exit does not flush stream buffers; with a bare newline
      // character the word could be lost.
      std::cout << "ACCEPTED" << std::endl;
      ::_exit(0);
    } catch (const std::exception& e) {
      // No test expects this line. It puts the exception's text into the captured output, which
      // the failing expectation then prints.
      std::cout << "LEFT: " << e.what() << std::endl;
      ::_exit(2);
    }
  }
  Outcome o;
  int st = 0;
  // The exit status is taken only from a child that was really started, was waited for and ended
  // by exiting. WEXITSTATUS has no meaning for a child killed by a signal, so that case keeps -1.
  if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) o.status = WEXITSTATUS(st);
  // Read after the wait, when the child has finished writing.
  o.out = slurp(out_name);
  return o;
}

// The settings built in this process from an accepted command line.
std::unique_ptr<DravelCommandLineOptions> build(const std::vector<std::string>& extra, std::string* printed = nullptr)
{
  // Use this only with words known to be accepted: a refusal ends the process, which here is the
  // test program itself. The words are gone once build returns, so the tests query settings whose
  // argv no longer exists.
  Argv a(with(extra));
  // Keeps the warnings of the constructor out of the test log. The capture must be in place before
  // the object is built, and its text has to be copied out before the capture goes out of scope.
  CaptureOut cap;
  std::unique_ptr<DravelCommandLineOptions> p(new DravelCommandLineOptions(a.argc(), a.argv()));
  if (printed) *printed = cap.buf.str();
  return p;
}

// A marker that check_cases compares with the message of a case. A named constant lets the tables
// show at a glance which command lines must pass.
const std::string kAccepted = "";

struct Case {
  std::vector<std::string> extra;
  std::string message;  // the input error's message, kAccepted for none
};

// Runs each case in its own child, since a refusal would otherwise end the test program. A refusal
// is judged by the last two lines only, because warnings and the complaints of file readers may
// come before them. Messages are compared letter for letter, so a changed wording in the settings
// has to be changed in the tables too.
void check_cases(const std::vector<Case>& cases)
{
  for (const Case& c : cases) {
    std::string what;
    // Collects the extra words so that a failure shows which row of the table it belongs to.
    for (const std::string& e : c.extra) what += e + " ";
    const Outcome o = construct_in_child(with(c.extra));
    const std::vector<std::string> l = lines_of(o.out);
    if (c.message == kAccepted) {
      EXPECT_EQ(o.status, 0) << what << "\n" << o.out;
      // Status 0 alone would not notice an input error that was printed without ending the run.
      EXPECT_EQ(o.out.find("DravelInputError"), std::string::npos) << what;
      continue;
    }
    EXPECT_EQ(o.status, 1) << what << "\n" << o.out;
    // Guards the next two checks: with fewer than two lines, size() - 2 would wrap round to a huge
    // unsigned index, and back() on an empty vector is undefined. A failing ASSERT returns from
    // this function, so the remaining rows of the table are then skipped.
    ASSERT_GE(l.size(), 2u) << what << "\n" << o.out;
    EXPECT_EQ(l[l.size() - 2], "DravelInputError:  " + c.message) << what;
    EXPECT_EQ(l.back(), "Terminating program") << what;
    // The first and the last occurrence coincide only if the word appears once, so the first
    // refusal must be the one that ends the run, with no second one printed.
    EXPECT_EQ(o.out.find("DravelInputError"), o.out.rfind("DravelInputError")) << what;
  }
}

} // namespace

// ---------------------------------------------------------------- the ordered checks

TEST(SettingsValidation, ImagesTablesAndFieldInputs)
{
  // Some rows also pin the order of steps. Neither file in the --sarnet with --field row is a
  // fixture, yet the conflict is reported, so it has to be noticed before either is read. Five
  // index entries count as a read error, while six entries with a bad value count as a mismatch
  // with --acqp.
  check_cases({
    {{}, kAccepted},
    {{"--slorder=" + F("slspec.txt")}, "--slorder has been deprecated"},
    {{"--imain=" + F("nosuch.nii.gz")}, "Error when attempting to read --imain file " + F("nosuch.nii.gz")},
    {{"--mask=" + F("nosuch.nii.gz")}, "Error when attempting to read --mask file " + F("nosuch.nii.gz")},
    {{"--mask=" + F("msk3.nii.gz")}, "--imain and --mask images must have the same dimensions"},
    {{"--mask=" + F("msk_vox.nii.gz")}, "--imain and --mask images must have the same dimensions"},
    {{"--mask=" + F("msk4d.nii.gz")}, "--mask image must be 3D volume"},
    {{"--acqp=" + F("acqp3.txt")}, "Error when attempting to read --acqp file " + F("acqp3.txt")},
    {{"--acqp=" + F("nosuch.txt")}, "Error when attempting to read --acqp file " + F("nosuch.txt")},
    {{"--index=" + F("idx5.txt")}, "Error when attempting to read --index file " + F("idx5.txt")},
    {{"--index=" + F("idx_col.txt")}, kAccepted},
    {{"--index=" + F("idx_3.txt")}, "Mismatch between --index and --acqp"},
    {{"--index=" + F("idx_frac.txt")}, "Mismatch between --index and --acqp"},
    {{"--index=" + F("idx_neg.txt")}, "Mismatch between --index and --acqp"},
    {{"--index=" + F("idx_0.txt")}, "Mismatch between --index and --acqp"},
    {{"--sarnet=" + F("a"), "--field=" + F("b")}, "One cannot specify both --field and --sarnet file"},
    {{"--sarnet=" + F("nosuch")}, "Error when attempting to read --sarnet files " + F("nosuch") + "_fieldcoef.nii.gz and " + F("nosuch") + "_movpar.txt"},
    {{"--field=" + F("nosuch.nii.gz")}, "Error when attempting to read --field file " + F("nosuch.nii.gz")},
    {{"--field=" + F("msk.nii.gz")}, kAccepted},
    {{"--field=" + F("msk.nii.gz"), "--field_mat=" + F("fm_id.txt")}, kAccepted},
    {{"--field=" + F("msk.nii.gz"), "--field_mat=" + F("fm_scaled.txt")}, "Error when attempting to read --field_mat file" + F("fm_scaled.txt")},
    {{"--field=" + F("msk.nii.gz"), "--field_mat=" + F("fm_3x3.txt")}, "Error when attempting to read --field_mat file" + F("fm_3x3.txt")},
    {{"--field=" + F("msk.nii.gz"), "--field_mat=" + F("nosuch.txt")}, "Error when attempting to read --field_mat file" + F("nosuch.txt")},
  });
}

TEST(SettingsValidation, FieldReaderComplaintIsPrintedBeforeTheInputError)
{
  const Outcome o = construct_in_child(with({"--field=" + F("nosuch.nii.gz")}));
  // The leading newline requires the input error to start a line of its own, and the tail includes
  // everything up to the end of the output.
  const std::string tail = "\nDravelInputError:  Error when attempting to read --field file " + F("nosuch.nii.gz") + "\nTerminating program\n";
  // Strictly greater, because the reader's complaint must come in front of the tail. It also stops
  // the test before the subtractions below could wrap round.
  ASSERT_GT(o.out.size(), tail.size());
  EXPECT_EQ(o.out.substr(o.out.size() - tail.size()), tail) << o.out;
  // Searched with a newline in front, so the complaint has to begin a line. If it is missing, find
  // returns npos and both of the following expectations fail.
  const std::string::size_type reader = o.out.find("\nSarnetFileIO::");
  EXPECT_NE(reader, std::string::npos) << o.out;
  EXPECT_LT(reader, o.out.size() - tail.size()) << o.out;
}

// Volume numbers count from 0, so 5 is the last of six and 6 is out of range. Shape references
// need one volume per shell, not merely the right number: 0,5,1 has three entries, but 0 and 5 are
// both b0 and the 2000 shell has none. With --data_is_shelled the lone b3000 volume counts as a
// shell, so 0,1,5 passes.
TEST(SettingsValidation, IterationsSmoothingAndReferences)
{
  check_cases({
    {{"--niter=-1"}, "--niter must not be negative"},
    {{"--niter=3", "--fwhm=10,5"}, "--fwhm must be one value or one per iteration"},
    {{"--niter=3", "--fwhm=10,5,0"}, kAccepted},
    {{"--niter=2", "--fwhm=0,25"}, "--fwhm value outside valid range 0-20mm"},
    {{"--fwhm=-1"}, "--fwhm value outside valid range 0-20mm"},
    {{"--ref_scan_no=5"}, kAccepted},
    {{"--ref_scan_no=6"}, "--ref_scan_no out of range"},
    {{"--ref_scan_no=-1"}, "--ref_scan_no out of range"},
    {{"--shape_ref_scan_nos=0,1,3"}, kAccepted},
    {{"--shape_ref_scan_nos=0,1,6"}, "--shape_ref_scan_nos out of range"},
    {{"--shape_ref_scan_nos=-1,1,3"}, "--shape_ref_scan_nos out of range"},
    {{"--shape_ref_scan_nos=0,1,3", "--bvals=" + F("nosuch.txt")}, "Error when attempting to read --bvals file " + F("nosuch.txt")},
    {{"--shape_ref_scan_nos=0,1,3", "--bvals=" + F("bvals_noshell.txt")}, "Data not shelled"},
    {{"--shape_ref_scan_nos=0,1,5", "--bvals=" + F("bvals_noshell.txt"), "--data_is_shelled"}, kAccepted},
    {{"--shape_ref_scan_nos=0,1"}, "There must be one index per shell in --shape_ref_scan_nos"},
    {{"--shape_ref_scan_nos=0,5,1"}, "There must be one index per shell in --shape_ref_scan_nos"},
  });
}

// The limits themselves are allowed: 1.96 and 250 pass while 1.95 and 249 fail. The outlier types
// "gw" and "both" need slice groups from the command line, and either --mb or --slspec will do.
TEST(SettingsValidation, InterpolationAndOutliers)
{
  check_cases({
    {{"--interp=cubic"}, "Invalid --interp parameter"},
    {{"--extrap=zeropad"}, "Invalid --extrap parameter"},
    {{"--extrap=mirror", "--epvalid"}, "--extrap=mirror cannot be combined with --epvalid"},
    {{"--extrap=mirror"}, kAccepted},
    {{"--ol_nstd=1.95"}, "--ol_nstd value too low (below 1.96)"},
    {{"--ol_nstd=1.96", "--ol_nvox=250"}, kAccepted},
    {{"--ol_nvox=249"}, "--ol_nvox value below 250"},
    {{"--ol_ec=3"}, "--ol_ec value must be 1 or 2"},
    {{"--ol_type=slice"}, "--ol_type must be \"sw\", \"gw\" or \"both\""},
    {{"--ol_type=gw"}, "--ol_type indicating mb-groups without providing mb structure"},
    {{"--ol_type=both", "--mb=2"}, kAccepted},
    {{"--ol_type=gw", "--slspec=" + F("slspec_mb2.txt")}, kAccepted},
    {{"--ol_jacut=-0.5"}, "--ol_jacut must be a positive number"},
    // The mask keeps Jacobians strictly between 0 and the bound: 0 keeps nothing.
    {{"--ol_jacut=0"}, "--ol_jacut must be a positive number"},
  });
}

// Two slices cannot be split into groups of three, so --mb=3 fails while the groups are built, and
// the exception's text is passed on inside the input error. That text names the source file and
// the signature of read_slice_groups, so renaming either changes the expected message. The row
// 1,-1 shows that testing the largest order alone is not enough.
TEST(SettingsValidation, SliceGroupsAndSliceToVolume)
{
  check_cases({
    {{"--mb=2", "--slspec=" + F("slspec_mb2.txt")}, "--mb, --slspec and --json mutually exclusive"},
    {{"--json=" + F("sidecar.json"), "--slspec=" + F("slspec_mb2.txt")}, "--mb, --slspec and --json mutually exclusive"},
    {{"--mb=11"}, "--mb value outside valid range 1-10"},
    {{"--mb=0"}, "--mb value outside valid range 1-10"},
    {{"--mb=1"}, kAccepted},
    {{"--mb=2", "--mb_offs=2"}, "--mb_offs must be -1, 0 or 1"},
    {{"--mb_offs=1"}, "--mb_offs makes no sense without --mb"},
    {{"--mb=3"}, "Failed to decode valid multi-band structure. Exception thrown with message: "
                 "DRAVEL::DravelCommandLineOptions.cpp:::  DRAVEL::MultiBandGroups DRAVEL::DravelCommandLineOptions::read_slice_groups() const:  Exception thrown"},
    {{"--slspec=" + F("slspec3.txt")}, "Mismatch between no of slices in multi-band structure and in image file."},
    {{"--json=" + F("sidecar.json")}, kAccepted},
    {{"--mporder=1"}, kAccepted},
    // Two slice groups take orders 0 and 1 only; one group takes none above 0.
    {{"--mporder=2"}, "--mporder can not be greater than number of slices/mb-groups"},
    {{"--mporder=1", "--mb=2"}, "--mporder can not be greater than number of slices/mb-groups"},
    {{"--mporder=-1"}, "--mporder can not be greater than number of slices/mb-groups"},
    {{"--mporder=1,-1", "--s2v_lambda=1,1", "--s2v_niter=5,5"}, "--mporder can not be greater than number of slices/mb-groups"},
    {{"--s2v_interp=cubic"}, "Invalid --s2v_interp parameter"},
    {{"--mporder=1", "--s2v_niter=-1"}, "--s2v_niter values must not be negative"},
    {{"--mporder=1", "--s2v_lambda=-1"}, "--s2v_lambda values must not be negative"},
  });
}

// Judging a group outlier type requires the slice groups, and those are made from --mb, --mb_offs
// or --slspec. These values must therefore be checked before they are used, ahead of their usual
// place. The last row has no group type, so --ol_jacut is still reported before --mb.
TEST(SettingsValidation, MultibandValuesAreCheckedBeforeGroupOutliersReadTheGroups)
{
  check_cases({
    {{"--ol_type=gw", "--mb=0"}, "--mb value outside valid range 1-10"},
    {{"--ol_type=both", "--mb=-2"}, "--mb value outside valid range 1-10"},
    {{"--ol_type=gw", "--mb=2", "--mb_offs=-3"}, "--mb_offs must be -1, 0 or 1"},
    {{"--ol_type=gw", "--slspec=" + F("slspec3.txt")}, "Mismatch between no of slices in multi-band structure and in image file."},
    // Without group outliers the table's order holds: the earlier check speaks first.
    {{"--ol_jacut=-1", "--mb=0"}, "--ol_jacut must be a positive number"},
  });
}

// The lists of a schedule belong together: one lambda and one iteration count per movement order.
// --s2v_fwhm is counted over all orders, so orders 1,0 with 2 and 1 iterations need either one
// value or 2 + 1 = 3, as in the accepted row.
TEST(SettingsValidation, ScheduleProblemsAreInputErrors)
{
  check_cases({
    {{"--mporder=1,1"}, "Size of --s2v_lambda must match size of --mporder"},
    {{"--mporder=1,1", "--s2v_lambda=1,1"}, "Size of --s2v_niter must match size of --mporder"},
    {{"--mporder=1", "--s2v_niter=3", "--s2v_fwhm=4,2"}, "--s2v_fwhm value must be given once or once per iteration"},
    {{"--mporder=1", "--s2v_niter=101"}, "You have asked for more than 100 slice-to-volume iterations. Seriously?"},
    {{"--mporder=1", "--s2v_fwhm=21"}, "--s2v_fwhm value outside valid range 0-20mm"},
    {{"--mporder=1,0", "--s2v_lambda=1,1", "--s2v_niter=2,1", "--s2v_fwhm=4,2,0"}, kAccepted},
  });
}

// Zero iterations are accepted only when --init_mbs supplies a starting field. That option also
// changes the range quoted in the message, from 1-50 to 0-50, so the two rows with 51 expect
// different texts.
TEST(SettingsValidation, MovementBySusceptibilityAndHyperparameters)
{
  check_cases({
    {{"--mbs_niter=0"}, "--mbs_niter value outside valid range 1-50"},
    {{"--mbs_niter=51"}, "--mbs_niter value outside valid range 1-50"},
    {{"--init_mbs=" + F("mbs2.nii.gz"), "--mbs_niter=0"}, kAccepted},
    {{"--init_mbs=" + F("mbs2.nii.gz"), "--mbs_niter=51"}, "--mbs_niter value outside valid range 0-50"},
    {{"--mbs_lambda=0.5"}, "--mbs_lambda value outside valid range 1.0-10000.0"},
    {{"--mbs_ksp=1.5"}, "--mbs_ksp value outside valid range 2.0-30.0"},
    {{"--hpcf=ML"}, "Invalid --hpcf parameter"},
    {{"--nvoxhp=99"}, "--nvoxhp value outside valid range 100-50000"},
    {{"--nvoxhp=50001"}, "--nvoxhp value outside valid range 100-50000"},
    {{"--ff=0.5"}, "--ff value outside valid range 1.0-10.0"},
  });
}

// Several rows fix an order. An empty --init_s2v file is reported as unreadable although --niter
// is not 0 either, so reading comes before that test. msk3.nii.gz has one volume and three slices
// and gets the dimension message, so the size is compared before the volumes are counted. Debug
// indices count from 0, which makes 5 the last valid one.
TEST(SettingsValidation, InitialisationDebugAndSessions)
{
  check_cases({
    {{"--init=" + F("init.txt")}, kAccepted},
    {{"--init=" + F("empty.txt")}, "Error when attempting to read --init file " + F("empty.txt")},
    {{"--init=" + F("nosuch.txt")}, "Error when attempting to read --init file " + F("nosuch.txt")},
    {{"--init_s2v=" + F("init.txt")}, "--init_s2v can not be used without --init"},
    {{"--init=" + F("init.txt"), "--init_s2v=" + F("empty.txt")}, "Error when attempting to read --init_s2v file " + F("empty.txt")},
    {{"--init=" + F("init.txt"), "--init_s2v=" + F("init_s2v.txt")}, "--init_s2v does not make sense unless --niter=0"},
    {{"--init=" + F("init.txt"), "--init_s2v=" + F("init_s2v.txt"), "--niter=0"}, kAccepted},
    {{"--init_mbs=" + F("nosuch.nii.gz")}, "Error when attempting to read --init_mbs file " + F("nosuch.nii.gz")},
    {{"--init_mbs=" + F("msk3.nii.gz")}, "--imain and --init_mbs images must have the same dimensions"},
    {{"--init_mbs=" + F("ima.nii.gz")}, "--init_mbs has wrong number of volumes"},
    {{"--with_outliers"}, "--with_outliers does not make sense without also specifying --repol"},
    {{"--with_outliers", "--repol"}, kAccepted},
    {{"--debug=5"}, "--debug must be a value between 0 and 4"},
    {{"--debug=-1"}, "--debug must be a value between 0 and 4"},
    {{"--debug=1", "--dbgindx=2,5"}, kAccepted},
    {{"--debug=1", "--dbgindx=2,6"}, "--dbg_indx out of range"},
    {{"--session=" + F("sess.txt")}, kAccepted},
    {{"--session=" + F("nosuch.txt")}, "Error when attempting to read --session file " + F("nosuch.txt")},
    {{"--session=" + F("sess5.txt")}, "Error when attempting to read --session file " + F("sess5.txt")},
    {{"--session=" + F("sess_unbal.txt")}, "Values in --session file seems dodgy"},
    {{"--session=" + F("sess_gap.txt")}, "Values in --session file seems dodgy"},
    {{"--session=" + F("sess_0.txt")}, "Values in --session file seems dodgy"},
    {{"--session=" + F("sess_neg.txt")}, "Values in --session file seems dodgy"},
  });
}

// A zero direction is acceptable for a b0 volume and an error for a weighted one, so the verdict
// needs both tables. bvecs_zero.txt lacks the direction of volume 1: with b = 40 it passes under
// the default range, and with --b_range=30 the volume counts as weighted and is refused.
TEST(SettingsValidation, EveryWeightedVolumeHasADirectionAndNoBValueIsNegative)
{
  check_cases({
    {{"--bvecs=" + F("bvecs_rows.txt")}, kAccepted},
    {{"--bvecs=" + F("bvecs_b0_zero.txt")}, kAccepted},
    {{"--bvecs=" + F("bvecs_zero.txt")}, "Zero b-vector of a diffusion-weighted volume in --bvecs file " + F("bvecs_zero.txt")},
    {{"--bvecs=" + F("bvecs_rows_zero.txt")}, "Zero b-vector of a diffusion-weighted volume in --bvecs file " + F("bvecs_rows_zero.txt")},
    // b = 40 lies within the b-range of b0 volumes unless the range is narrowed.
    {{"--bvecs=" + F("bvecs_zero.txt"), "--bvals=" + F("bvals_low.txt")}, kAccepted},
    {{"--bvecs=" + F("bvecs_zero.txt"), "--bvals=" + F("bvals_low.txt"), "--b_range=30"},
     "Zero b-vector of a diffusion-weighted volume in --bvecs file " + F("bvecs_zero.txt")},
    {{"--bvals=" + F("bvals_neg.txt")}, "Negative b-value in --bvals file " + F("bvals_neg.txt")},
  });
}

// The first two rows swap the b-value and b-vector files, so each reader meets a table of the
// wrong shape. Options that depend on another one are tried both without and with it:
// --lecm=weights fails alone and passes with --mb=2, and the scatter brain predictions need
// --mporder above 0 as well as --write_predictions.
TEST(SettingsValidation, DiffusionSettings)
{
  check_cases({
    {{"--bvecs=" + F("bvals.txt")}, "Error when attempting to read --bvecs file " + F("bvals.txt")},
    {{"--bvals=" + F("bvecs.txt")}, "Error when attempting to read --bvals file " + F("bvecs.txt")},
    {{"--bdeltas=" + F("bdeltas.txt")}, kAccepted},
    {{"--bdeltas=" + F("bdeltas_bad.txt")}, "Error when attempting to read --bdeltas file " + F("bdeltas_bad.txt")},
    {{"--bdeltas=" + F("bdeltas5.txt")}, "Error when attempting to read --bdeltas file " + F("bdeltas5.txt")},
    {{"--b_range=201"}, "Invalid --brange parameter"},
    {{"--resamp=nearest"}, "Invalid --resamp parameter"},
    {{"--resamp=lsr", "--dont_mask_output"}, "You cannot combine --resamp=lsr with --dont_mask_output"},
    {{"--lsr_lambda=1.5"}, "--lsr_lambda value outside valid range"},
    {{"--flm=none"}, "Invalid --flm parameter"},
    {{"--slm=cubic"}, "Invalid --slm parameter"},
    {{"--b0_flm=cubic"}, "Invalid --b0_flm parameter"},
    {{"--b0_slm=cubic"}, "Invalid --b0_slm parameter"},
    {{"--lecm=long"}, "Invalid --lecm parameter"},
    {{"--lecm=weights"}, "--lecm can only be used for multi-band data"},
    {{"--lecm=weights", "--mb=2"}, kAccepted},
    {{"--lecm_dont_reest"}, "--lecm_dont_reest only makes sense together with --lecm"},
    {{"--lecm_sep_offs_move"}, "--lecm_sep_offs_move only makes sense together with --lecm"},
    {{"--ol_ss=mean"}, "--ol_ss must be \"sw\" (shell-wise) or \"pooled\""},
    {{"--covfunc=sqexp"}, "Invalid --covfunc parameter"},
    {{"--offset_model=lag"}, "Invalid --offset_model parameter"},
    {{"--dont_bonvo", "--b0_bonvo"}, "--dont_bonvo and --b0_bonvo cannot both be set"},
    {{"--write_scatter_brain_predictions", "--write_predictions"}, "--write_scatter_brain_predictions does not make sense without also specifying --mporder > 0"},
    {{"--write_scatter_brain_predictions", "--mporder=1"}, "--write_scatter_brain_predictions can only be used together with --write_predictions"},
    {{"--write_scatter_brain_predictions", "--mporder=1", "--write_predictions"}, kAccepted},
    {{"--dwi_only", "--b0_only"}, "--dwi_only and --b0_only cannot both be set"},
    {{"--test_rot=1,2,3,4"}, "--test_rot must be one, two or three angles"},
    {{"--test_rot=1"}, kAccepted},
  });
}

// Every row breaks at least two rules and names the one that must be reported. Moving a check in
// the settings can therefore fail here even if the check itself is unchanged. The --ff row shows
// only that --ff comes before the other two, not how those two are ordered.
TEST(SettingsValidation, FirstFailingCheckInTheOrderSpeaks)
{
  check_cases({
    {{"--ol_nvox=100", "--mb=11"}, "--ol_nvox value below 250"},
    {{"--mask=" + F("msk3.nii.gz"), "--acqp=" + F("acqp3.txt")}, "--imain and --mask images must have the same dimensions"},
    {{"--ff=0.5", "--debug=9", "--resamp=x"}, "--ff value outside valid range 1.0-10.0"},
    {{"--flm=x", "--slm=x"}, "Invalid --flm parameter"},
  });
}

TEST(SettingsValidation, WarningsArePrintedWithAnEmptyLineAndDoNotStopTheRun)
{
  // Printed after any deprecation warning and left out with --no_textout. The second newline makes
  // the empty line that the test name speaks of.
  const std::string notice = "Warning: Writing of individual text files will be discontinued in favour of a single .json file in future versions\n\n";
  const struct { std::vector<std::string> extra; std::string warning; bool notice; } cases[] = {
    {{}, "", true},
    {{"--no_textout"}, "", false},
    {{"--sep_offs_move"}, "Warning: --sep_offs_move parameter is deprecated and will crash a future version\n\n", true},
    {{"--bonvo"}, "Warning: --bonvo parameter is deprecated and will crash a future version\n\n", true},
    {{"--rms", "--no_textout"}, "Warning: --rms parameter is deprecated and will crash a future version\n\n", false},
    {{"--mb=2", "--mb_offs=0"}, "Warning: --mb_offs parameter is deprecated and will crash a future version\n\n", true},
  };
  for (const auto& c : cases) {
    const Outcome o = construct_in_child(with(c.extra));
    EXPECT_EQ(o.status, 0) << o.out;
    // The whole output is compared, so an unexpected extra warning fails as surely as a missing
    // one.
    EXPECT_EQ(o.out, c.warning + (c.notice ? notice : std::string()) + "ACCEPTED\n");
  }
  // The deprecation warning comes before the refusal it leads to.
  const Outcome o = construct_in_child(with({"--mb_offs=1"}));
  EXPECT_EQ(o.out, "Warning: --mb_offs parameter is deprecated and will crash a future version\n\n" + notice +
                   "DravelInputError:  --mb_offs makes no sense without --mb\nTerminating program\n");
}

// ---------------------------------------------------------------- derived settings

TEST(SettingsDerived, ThreadCountIsClampedToOneAndTheHardware)
{
  // hardware_concurrency may return 0 when the number is unknown. No upper limit can be applied
  // then, and the requested 100000 is expected to stand.
  const unsigned int hw = std::thread::hardware_concurrency();
  const struct { const char* nthr; unsigned int want; } cases[] = {
    {"--nthr=0", 1}, {"--nthr=-3", 1}, {"--nthr=1", 1}, {"--nthr=100000", hw == 0 ? 100000u : hw},
  };
  for (const auto& c : cases) EXPECT_EQ(build({c.nthr})->NumberOfThreads(), c.want) << c.nthr;
}

TEST(SettingsDerived, FwhmPerIteration)
{
  // Without options there are five iterations without smoothing. A single value is spread over all
  // iterations, so 5 with three iterations gives 5, 5, 5, and with none it gives an empty list.
  const struct { std::vector<std::string> extra; std::vector<float> want; } cases[] = {
    {{}, {0, 0, 0, 0, 0}},
    {{"--fwhm=5", "--niter=3"}, {5, 5, 5}},
    {{"--fwhm=4,2,0", "--niter=3"}, {4, 2, 0}},
    {{"--fwhm=5", "--niter=0"}, {}},
  };
  for (const auto& c : cases) {
    const auto clo = build(c.extra);
    EXPECT_EQ(clo->FWHM(), c.want);
    EXPECT_EQ(clo->NIter(), c.want.size());
  }
  // One stored value answers every iteration; otherwise only those stored.
  std::unique_ptr<DravelCommandLineOptions> clo = build({"--fwhm=6", "--niter=1"});
  // The iteration number is not checked when a single value is stored: 1000 is far beyond the one
  // iteration asked for and still gets 6.
  EXPECT_EQ(clo->FWHM(1000), 6.0f);
  clo = build({"--fwhm=8,6,4,2", "--niter=4"});
  EXPECT_EQ(clo->FWHM(3), 2.0f);
  CaptureOut cap;
  // Four stored values answer iterations 0 to 3, so 4 is the first one refused. The capture holds
  // the text printed along with the exception, and the next line looks for the reason there.
  EXPECT_THROW(clo->FWHM(4), DravelException);
  EXPECT_EQ(lines_of(cap.buf.str()).at(0), "DRAVEL::DravelCommandLineOptions::FWHM: iter out of range");
}

TEST(SettingsDerived, IndicesAndSessions)
{
  // The answers keep the numbering of the files, which starts at 1. Without a --session file each
  // of the six volumes belongs to session 1.
  const std::vector<unsigned int> idx{1, 1, 1, 2, 2, 1};
  EXPECT_EQ(build({})->Indicies(), idx);
  EXPECT_EQ(build({"--index=" + F("idx_col.txt")})->Indicies(), idx);
  EXPECT_EQ(build({})->SessionIndicies(), std::vector<unsigned int>(6, 1));
  EXPECT_EQ(build({"--session=" + F("sess.txt")})->SessionIndicies(), (std::vector<unsigned int>{1, 1, 1, 2, 2, 2}));
}

TEST(SettingsDerived, ShapeReferencesAreStoredByAscendingShell)
{
  std::unique_ptr<DravelCommandLineOptions> clo = build({});
  EXPECT_FALSE(clo->ShapeReferencesSet());
  // -1 cannot be a volume number, so it can stand for "no reference" without clashing with volume
  // 0.
  EXPECT_EQ(clo->B0ShapeReference(), -1);

  // Grouping the shells uses --b_range and leaves the process-wide range as it was.
  const double brange = DRAVEL::DravelUtils::GetbRange();
  // The references are given out of order: volumes 3, 0 and 1 have b = 2000, 0 and 1000. The
  // settings find the shell of each, so 0 becomes the b0 reference, shell 0 answers volume 1 at
  // 1000 and shell 1 answers volume 3 at 2000.
  clo = build({"--shape_ref_scan_nos=3,0,1", "--b_range=50"});
  EXPECT_EQ(DRAVEL::DravelUtils::GetbRange(), brange);
  EXPECT_TRUE(clo->ShapeReferencesSet());
  EXPECT_EQ(clo->B0ShapeReference(), 0);
  EXPECT_EQ(clo->ShellShapeReference(0), std::make_pair(1, 1000.0));
  EXPECT_EQ(clo->ShellShapeReference(1), std::make_pair(3, 2000.0));
  {
    CaptureOut cap;
    // The b0 shell is not counted by this index, so with two diffusion shells the valid values are
    // 0 and 1.
    EXPECT_THROW(clo->ShellShapeReference(2), DravelException);
    EXPECT_EQ(lines_of(cap.buf.str()).at(0), "DRAVEL::DravelCommandLineOptions::ShellShapeReference: Index out of bounds");
  }

  // Without a b0 shell every reference belongs to a diffusion shell and the b0
  // reference keeps its "none" value.
  clo = build({"--shape_ref_scan_nos=4,0,2", "--bvals=" + F("bvals_nob0.txt")});
  EXPECT_TRUE(clo->ShapeReferencesSet());
  EXPECT_EQ(clo->B0ShapeReference(), -1);
  EXPECT_EQ(clo->ShellShapeReference(0), std::make_pair(0, 1000.0));
  EXPECT_EQ(clo->ShellShapeReference(2), std::make_pair(4, 3000.0));
}

TEST(SettingsDerived, SliceGroupsAreDerivedOnceAndKept)
{
  // In each row the factor times the number of groups gives the two slices of the image: 1 x 2
  // without options, 2 x 1 with --mb=2. The group file and the sidecar have to arrive at the same
  // kind of answer by their own routes.
  const struct { std::vector<std::string> extra; unsigned int mb, ngroups; } cases[] = {
    {{}, 1, 2},
    {{"--mb=2"}, 2, 1},
    {{"--slspec=" + F("slspec.txt")}, 1, 2},
    {{"--json=" + F("sidecar.json")}, 2, 1},
  };
  for (const auto& c : cases) {
    const DRAVEL::MultiBandGroups g = build(c.extra)->MultiBand();
    EXPECT_EQ(g.MBFactor(), c.mb);
    EXPECT_EQ(g.NGroups(), c.ngroups);
    EXPECT_EQ(g.NSlices(), 2u);
  }
  // Later changes to the files do not reach a constructed settings object (nor its copies).
  write_text("slspec_tmp.txt", "1\n0\n");
  const auto clo = build({"--slspec=" + F("slspec_tmp.txt")});
  // The file is removed before the first query, so an object that read it again on demand could
  // not answer. ASSERT is used because the rest proves nothing if the file is still there.
  ASSERT_EQ(std::remove(F("slspec_tmp.txt").c_str()), 0);
  const DravelCommandLineOptions copy(*clo);
  // The cast gives both list elements the same type. clo.get() returns a pointer to non-const and
  // &copy a pointer to const, and a braced list with mixed types cannot be deduced.
  for (const DravelCommandLineOptions* p : {static_cast<const DravelCommandLineOptions*>(clo.get()), &copy}) {
    const DRAVEL::MultiBandGroups g = p->MultiBand();
    ASSERT_EQ(g.NGroups(), 2u);
    EXPECT_EQ(g.SlicesAtTimePoint(0), std::vector<unsigned int>{1});
  }
}

TEST(SettingsDerived, FlagsAndSwitchesDerivedFromOptions)
{
  // Each row pairs some options with a predicate on the finished settings, which lets a single
  // table test answers of different types. The last member names the row in a failure message,
  // since a failed predicate cannot show which part was false.
  const struct {
    std::vector<std::string> extra;
    std::function<bool(const DravelCommandLineOptions&)> holds;
    const char* what;
  } cases[] = {
    {{}, [](const DravelCommandLineOptions& c) { return c.InitRand() == 0 && !c.Verbose() && c.DebugIndicies().GetIndicies().empty(); }, "defaults"},
    {{"--initrand=0"}, [](const DravelCommandLineOptions& c) { return c.InitRand() == 1; }, "--initrand=0"},
    {{"--initrand"}, [](const DravelCommandLineOptions& c) { return c.InitRand() == 1; }, "--initrand"},
    {{"--debug=2"}, [](const DravelCommandLineOptions& c) {
       // A debug level without --dbgindx selects all six volumes, 0 to 5. It also switches
       // InitRand to 1, as giving --initrand does, even with the value 0.
       return c.InitRand() == 1 && c.DebugLevel() == 2 && c.DebugIndicies().GetIndicies() == std::vector<unsigned int>{0, 1, 2, 3, 4, 5}; }, "--debug=2"},
    {{"--very_verbose"}, [](const DravelCommandLineOptions& c) { return c.Verbose() && c.VeryVerbose(); }, "--very_verbose"},
    {{}, [](const DravelCommandLineOptions& c) { return c.RegisterDWI() && c.Registerb0(); }, "register both"},
    {{"--dwi_only"}, [](const DravelCommandLineOptions& c) { return c.RegisterDWI() && !c.Registerb0(); }, "--dwi_only"},
    {{"--b0_only"}, [](const DravelCommandLineOptions& c) { return !c.RegisterDWI() && c.Registerb0(); }, "--b0_only"},
    {{"--hypar=0.5,2"}, [](const DravelCommandLineOptions& c) {
       // NEWMAT counts elements from 1, so (2) is the second and last value given.
       return c.HyperParFixed() && c.HyperParValues().Nrows() == 2 && c.HyperParValues()(2) == 2.0; }, "--hypar"},
    {{"--ff=2.5", "--nvoxhp=300"}, [](const DravelCommandLineOptions& c) { return c.HyParFudgeFactor() == 2.5 && c.NVoxHp() == 300; }, "--ff --nvoxhp"},
    {{"--ol_nstd=3", "--ol_nvox=300", "--ol_pos"}, [](const DravelCommandLineOptions& c) {
       return c.OLDef().NStdDev() == 3.0 && c.OLDef().MinVoxels() == 300 && c.OLDef().ConsiderPosOL() && !c.OLDef().ConsiderSqrOL(); }, "outlier definition"},
    {{"--slm=linear", "--b0_slm=quadratic"}, [](const DravelCommandLineOptions& c) {
       return c.SecondLevelModel() == DRAVEL::SecondLevelECModelType::Linear && c.b0_SecondLevelModel() == DRAVEL::SecondLevelECModelType::Quadratic; }, "second level"},
    {{"--rbvde", "--dont_sep_offs_move"}, [](const DravelCommandLineOptions& c) { return c.RotateBVecsDuringEstimation() && !c.SeparateOffsetFromMovement(); }, "rbvde"},
    {{}, [](const DravelCommandLineOptions& c) { return !c.RotateBVecsDuringEstimation() && c.SeparateOffsetFromMovement() && c.AlignShellsPostDravel(); }, "defaults 2"},
    {{"--resamp=lsr"}, [](const DravelCommandLineOptions& c) { return c.FillEmptyPlanes(); }, "lsr fills planes"},
    {{}, [](const DravelCommandLineOptions& c) { return !c.FillEmptyPlanes() && c.TestRotAngles() == std::vector<float>{0, 0, 0} && !c.DoTestRot(); }, "no test_rot"},
    {{"--test_rot=0.5"}, [](const DravelCommandLineOptions& c) { return c.DoTestRot() && c.TestRotAngles() == std::vector<float>{0.5f, 0, 0}; }, "--test_rot"},
    {{"--mporder=1", "--s2v_niter=3", "--s2v_lambda=2", "--s2v_fwhm=4,2,0"}, [](const DravelCommandLineOptions& c) {
       return c.IsSliceToVol() && c.NumOfNonZeroMovementModelOrder() == 1 && c.MovementModelOrder(0) == 1 && c.S2V_NIter(0) == 3 &&
              c.S2V_Lambda(0) == 2.0 && c.S2V_FWHM(0) == std::vector<float>{4, 2, 0}; }, "slice-to-volume"},
    {{}, [](const DravelCommandLineOptions& c) { return !c.IsSliceToVol(); }, "volume-to-volume"},
  };
  // The object returned by build is a temporary that lives until the end of the full expression,
  // which is long enough for the predicate to use the reference.
  for (const auto& c : cases) EXPECT_TRUE(c.holds(*build(c.extra))) << c.what;
}

TEST(SettingsAccessors, TranslationsOfOptionTexts)
{
  using namespace DRAVEL;
  // The first row pins the defaults. The others change one or a few options and check the value
  // each text is translated to. Rows with --lecm or a group outlier type add --mb=2, because
  // without slice groups the settings would refuse them and end the test program.
  const struct { std::vector<std::string> extra; std::function<bool(const DravelCommandLineOptions&)> holds; const char* what; } cases[] = {
    {{}, [](const DravelCommandLineOptions& c) {
       return c.ResamplingMethod() == FinalResamplingType::Jac && c.CovarianceFunction() == CovarianceFunctionType::NewSpherical &&
              c.HyParCostFunction() == HyParCostFunctionType::CV && c.FirstLevelModel() == ECModelType::Quadratic &&
              c.b0_FirstLevelModel() == ECModelType::NoEC && c.OffsetModel() == OffsetModelType::LinearPlusLag &&
              c.OLSummaryStatistics() == OLSumStats::ShellWise && c.OLType() == DRAVEL::OLType::SliceWise &&
              c.InterpolationMethod() == PELVAR::spline && c.ExtrapolationMethod() == PELVAR::periodic &&
              c.S2VInterpolationMethod() == PELVAR::trilinear && c.LongECModel() == LongECModelType::None &&
              c.LongECModelString() == "No modelling of long EC"; }, "defaults"},
    {{"--resamp=jac_nn"}, [](const DravelCommandLineOptions& c) { return c.ResamplingMethod() == FinalResamplingType::Jac_NN; }, "jac_nn"},
    {{"--resamp=lsr"}, [](const DravelCommandLineOptions& c) { return c.ResamplingMethod() == FinalResamplingType::LSR; }, "lsr"},
    {{"--covfunc=expo"}, [](const DravelCommandLineOptions& c) { return c.CovarianceFunction() == CovarianceFunctionType::Exponential; }, "expo"},
    {{"--covfunc=old"}, [](const DravelCommandLineOptions& c) { return c.CovarianceFunction() == CovarianceFunctionType::Spherical; }, "old"},
    {{"--hpcf=MML"}, [](const DravelCommandLineOptions& c) { return c.HyParCostFunction() == HyParCostFunctionType::MML; }, "MML"},
    {{"--hpcf=GPP"}, [](const DravelCommandLineOptions& c) { return c.HyParCostFunction() == HyParCostFunctionType::GPP; }, "GPP"},
    {{"--hpcf=CC"}, [](const DravelCommandLineOptions& c) { return c.HyParCostFunction() == HyParCostFunctionType::CC; }, "CC"},
    {{"--flm=movement", "--b0_flm=linear"}, [](const DravelCommandLineOptions& c) {
       return c.FirstLevelModel() == ECModelType::NoEC && c.b0_FirstLevelModel() == ECModelType::Linear; }, "movement/linear"},
    {{"--flm=linear", "--b0_flm=quadratic"}, [](const DravelCommandLineOptions& c) {
       return c.FirstLevelModel() == ECModelType::Linear && c.b0_FirstLevelModel() == ECModelType::Quadratic; }, "linear/quadratic"},
    {{"--flm=cubic"}, [](const DravelCommandLineOptions& c) { return c.FirstLevelModel() == ECModelType::Cubic; }, "cubic"},
    {{"--offset_model=linear"}, [](const DravelCommandLineOptions& c) { return c.OffsetModel() == OffsetModelType::Linear; }, "linear"},
    {{"--offset_model=quadratic"}, [](const DravelCommandLineOptions& c) { return c.OffsetModel() == OffsetModelType::Quadratic; }, "quadratic"},
    {{"--offset_model=linear_lag_quadratic"}, [](const DravelCommandLineOptions& c) { return c.OffsetModel() == OffsetModelType::QuadraticPlusLinearLag; }, "llq"},
    {{"--offset_model=linear_lag_quadratic_lag"}, [](const DravelCommandLineOptions& c) { return c.OffsetModel() == OffsetModelType::QuadraticPlusLag; }, "llql"},
    {{"--ol_ss=pooled"}, [](const DravelCommandLineOptions& c) { return c.OLSummaryStatistics() == OLSumStats::Pooled; }, "pooled"},
    {{"--ol_type=both", "--mb=2"}, [](const DravelCommandLineOptions& c) { return c.OLType() == DRAVEL::OLType::Both; }, "both"},
    {{"--ol_type=gw", "--mb=2"}, [](const DravelCommandLineOptions& c) { return c.OLType() == DRAVEL::OLType::GroupWise; }, "gw"},
    {{"--interp=trilinear", "--extrap=mirror", "--s2v_interp=spline"}, [](const DravelCommandLineOptions& c) {
       // Gathers several options into one object. Interpolation within the volume and
       // slice-to-volume are set to different methods here, so mixing them up would be noticed. No
       // option in this row sets the spline value 0.005.
       const PolationPara pp = c.PolationParameters();
       return pp.GetInterp() == PELVAR::trilinear && pp.GetExtrap() == PELVAR::mirror && !pp.GetExtrapValidity() &&
              pp.GetS2VInterp() == PELVAR::spline && pp.GetSplineInterpLambda() == 0.005; }, "polation"},
    {{"--epvalid"}, [](const DravelCommandLineOptions& c) { return c.PolationParameters().GetExtrapValidity(); }, "epvalid"},
    {{"--lecm=weights", "--mb=2"}, [](const DravelCommandLineOptions& c) {
       return c.LongECModel() == LongECModelType::Individual && c.EstimateLongEC() &&
              c.LongECModelString() == "Modelling weight for each MB-group of each volume separately."; }, "weights"},
    {{"--lecm=jointweights", "--mb=2"}, [](const DravelCommandLineOptions& c) {
       return c.LongECModel() == LongECModelType::Joint && c.LongECModelString() == "Modelling weight for each MB-group pooled across all volumes."; }, "jointweights"},
    {{"--lecm=tc", "--mb=2"}, [](const DravelCommandLineOptions& c) {
       return c.LongECModel() == LongECModelType::IndividualTimeConstant && c.LongECModelString() == "Modelling a separate time constant for each volume."; }, "tc"},
    {{"--lecm=jointtc", "--mb=2"}, [](const DravelCommandLineOptions& c) {
       return c.LongECModel() == LongECModelType::JointTimeConstant && c.LongECModelString() == "Modelling a single time constant across all volumes."; }, "jointtc"},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.holds(*build(c.extra))) << c.what;
}

TEST(SettingsAccessors, OutputNamesAreOutFollowedByTheirSuffix)
{
  using Name = std::string (DravelCommandLineOptions::*)() const;
  // The table can hold only functions without arguments. Those that take a flag are checked one by
  // one at the end of the test.
  const struct { Name name; const char* suffix; } names[] = {
    {&DravelCommandLineOptions::IOutFname, ""},
    {&DravelCommandLineOptions::ParOutFname, ".dravel_parameters"},
    {&DravelCommandLineOptions::MovementOverTimeOutFname, ".dravel_movement_over_time"},
    {&DravelCommandLineOptions::RMSOutFname, ".dravel_movement_rms"},
    {&DravelCommandLineOptions::RestrictedRMSOutFname, ".dravel_restricted_movement_rms"},
    {&DravelCommandLineOptions::LongECOutFname, ".dravel_long_ec_parameters"},
    {&DravelCommandLineOptions::ECFOutFname, ".dravel_fields"},
    {&DravelCommandLineOptions::RotatedBVecsOutFname, ".dravel_rotated_bvecs"},
    {&DravelCommandLineOptions::BVecsLSROutFname, ".dravel_bvecs_for_SLR"},
    {&DravelCommandLineOptions::RotatedBVecsLSROutFname, ".dravel_rotated_bvecs_for_SLR"},
    {&DravelCommandLineOptions::DFieldOutFname, ".dravel_displacement_fields"},
    {&DravelCommandLineOptions::OLReportFname, ".dravel_outlier_report"},
    {&DravelCommandLineOptions::OLFreeDataFname, ".dravel_outlier_free_data"},
    {&DravelCommandLineOptions::AdditionalWithOutliersOutFname, ".dravel_results_with_outliers_retained"},
    {&DravelCommandLineOptions::PredictionsOutFname, ".dravel_predictions"},
    {&DravelCommandLineOptions::PredictionsInScanSpaceOutFname, ".dravel_predictions_in_scan_space"},
    {&DravelCommandLineOptions::ScatterBrainPredictionsOutFname, ".dravel_scatter_brain_predictions"},
    {&DravelCommandLineOptions::VolumeScatterBrainPredictionsOutFname, ".dravel_volume_scatter_brain_predictions"},
    {&DravelCommandLineOptions::CNROutFname, ".dravel_cnr_maps"},
    {&DravelCommandLineOptions::RangeCNROutFname, ".dravel_range_cnr_maps"},
    {&DravelCommandLineOptions::JsonOutFname, ".dravel.json"},
    {&DravelCommandLineOptions::ShellIndexOutFname, ".dravel_shell_indicies.json"},
    {&DravelCommandLineOptions::LoggerFname, ".dravel_timing_log"},
    {&DravelCommandLineOptions::MoveBySuscFirstOrderFname, ".dravel_mbs_first_order_fields"},
    {&DravelCommandLineOptions::MoveBySuscSecondOrderFname, ".dravel_mbs_second_order_fields"},
    {&DravelCommandLineOptions::MIPrintFname, ".dravel_BONVO_MI_values"},
    {&DravelCommandLineOptions::BonvoReportFname, ".dravel_post_dravel_shell_alignment_parameters"},
    {&DravelCommandLineOptions::BonvoAlongPEReportFname, ".dravel_post_dravel_shell_PE_translation_parameters"},
    {&DravelCommandLineOptions::DwiMssHistoryFname, ".dravel_dwi_mss_history"},
    {&DravelCommandLineOptions::DwiParHistoryFname, ".dravel_dwi_parameter_history"},
    {&DravelCommandLineOptions::B0MssHistoryFname, ".dravel_b0_mss_history"},
    {&DravelCommandLineOptions::B0ParHistoryFname, ".dravel_b0_parameter_history"},
    {&DravelCommandLineOptions::DwiMssS2VHistoryFname, ".dravel_slice_to_vol_dwi_mss_history"},
    {&DravelCommandLineOptions::DwiParS2VHistoryFname, ".dravel_slice_to_vol_dwi_parameter_history"},
    {&DravelCommandLineOptions::B0MssS2VHistoryFname, ".dravel_slice_to_vol_b0_mss_history"},
    {&DravelCommandLineOptions::B0ParS2VHistoryFname, ".dravel_slice_to_vol_b0_parameter_history"},
  };
  // An image extension in --out stays: the suffix goes after it.
  const std::string out = F("run1.nii.gz");
  const auto clo = build({"--out=" + out});
  // std::unique_ptr has no ->* operator, so the raw pointer is needed to call through a pointer to
  // member.
  for (const auto& n : names) EXPECT_EQ((clo.get()->*n.name)(), out + n.suffix) << n.suffix;
  // The fMRI histories are empty in a diffusion run.
  EXPECT_EQ(clo->fMRIMssHistoryFname(), "");
  EXPECT_EQ(clo->fMRIParHistoryFname(), "");
  EXPECT_EQ(clo->fMRIMssS2VHistoryFname(), "");
  EXPECT_EQ(clo->fMRIParS2VHistoryFname(), "");

  // Added after the normal suffix when the argument is true. The three kinds of outlier map are
  // tested with both values, so that the two versions never share a name.
  const std::string problem = "_written_when_all_volumes_in_a_shell_has_outliers";
  EXPECT_EQ(clo->OLMapReportFname(false), out + ".dravel_outlier_map");
  EXPECT_EQ(clo->OLMapReportFname(true), out + ".dravel_outlier_map" + problem);
  EXPECT_EQ(clo->OLNStDevMapReportFname(false), out + ".dravel_outlier_n_stdev_map");
  EXPECT_EQ(clo->OLNStDevMapReportFname(true), out + ".dravel_outlier_n_stdev_map" + problem);
  EXPECT_EQ(clo->OLNSqrStDevMapReportFname(false), out + ".dravel_outlier_n_sqr_stdev_map");
  EXPECT_EQ(clo->OLNSqrStDevMapReportFname(true), out + ".dravel_outlier_n_sqr_stdev_map" + problem);
}

TEST(SettingsAccessors, InputNamesAndConditionalOutputs)
{
  auto clo = build({});
  EXPECT_EQ(clo->ImaFname(), F("ima.nii.gz"));
  EXPECT_EQ(clo->MaskFname(), F("msk.nii.gz"));
  EXPECT_EQ(clo->AcqpFname(), F("acqp.txt"));
  EXPECT_EQ(clo->BVecsFname(), F("bvecs.txt"));
  EXPECT_EQ(clo->BValsFname(), F("bvals.txt"));
  // An option that was not given answers with an empty name. The last two are outputs: the mask
  // name appears only with --dont_mask_output and the residuals name only with --residuals, as the
  // second half of the test shows.
  for (const std::string& n : {clo->SarnetFname(), clo->FieldFname(), clo->FieldMatFname(), clo->BDeltasFname(),
                               clo->InitFname(), clo->InitS2VFname(), clo->InitMBSFname(), clo->OutMaskFname(), clo->ResidualsOutFname()})
    EXPECT_EQ(n, "");
  EXPECT_TRUE(clo->MaskOutput());
  EXPECT_FALSE(clo->WriteResiduals());
  EXPECT_TRUE(clo->WriteRotatedBVecs());
  // True here without --rms and again below with it, so the option does not decide the answer.
  EXPECT_TRUE(clo->WriteMovementRMS());

  clo = build({"--dont_mask_output", "--residuals", "--field=" + F("msk.nii.gz"), "--field_mat=" + F("fm_id.txt"),
               "--init=" + F("init.txt"), "--bdeltas=" + F("bdeltas.txt"), "--init_mbs=" + F("mbs2.nii.gz"), "--rms"});
  EXPECT_FALSE(clo->MaskOutput());
  EXPECT_EQ(clo->OutMaskFname(), F("res") + ".dravel_output_mask");
  EXPECT_EQ(clo->ResidualsOutFname(), F("res") + ".dravel_residuals");
  EXPECT_TRUE(clo->WriteResiduals());
  EXPECT_TRUE(clo->WriteMovementRMS());
  EXPECT_EQ(clo->FieldFname(), F("msk.nii.gz"));
  EXPECT_EQ(clo->FieldMatFname(), F("fm_id.txt"));
  EXPECT_EQ(clo->InitFname(), F("init.txt"));
  EXPECT_EQ(clo->BDeltasFname(), F("bdeltas.txt"));
  EXPECT_EQ(clo->InitMBSFname(), F("mbs2.nii.gz"));
}

TEST(SettingsAccessors, OutputSwitchesFollowTheirOptions)
{
  using Switch = bool (DravelCommandLineOptions::*)() const;
  // Every option in this table must be accepted on its own, as build adds nothing but that word.
  // Switches that need a companion option, or that are on by default, are handled after the loop.
  const struct { const char* option; Switch sw; } cases[] = {
    {"--write_predictions", &DravelCommandLineOptions::WritePredictions},
    {"--repol", &DravelCommandLineOptions::WriteOutlierFreeData},
    {"--fields", &DravelCommandLineOptions::WriteFields},
    {"--cnr_maps", &DravelCommandLineOptions::WriteCNRMaps},
    {"--range_cnr_maps", &DravelCommandLineOptions::WriteRangeCNRMaps},
    {"--residuals", &DravelCommandLineOptions::WriteResiduals},
    {"--dfields", &DravelCommandLineOptions::WriteDisplacementFields},
    {"--wss", &DravelCommandLineOptions::WriteSliceStats},
    {"--history", &DravelCommandLineOptions::History},
    {"--no_textout", &DravelCommandLineOptions::SupressOldStyleTextFiles},
    {"--log_timings", &DravelCommandLineOptions::LogTimings},
    {"--b0_bonvo", &DravelCommandLineOptions::UseB0sToAlignShellsPostDravel},
    {"--pmiv", &DravelCommandLineOptions::PrintMIValues},
    {"--pmip", &DravelCommandLineOptions::PrintMIPlanes},
    {"--rep_noise", &DravelCommandLineOptions::AddNoiseToReplacements},
    {"--data_is_shelled", &DravelCommandLineOptions::DontCheckShelling},
    {"--estimate_move_by_susceptibility", &DravelCommandLineOptions::EstimateMoveBySusc},
    {"--fep", &DravelCommandLineOptions::FillEmptyPlanes},
  };
  const auto plain = build({});
  for (const auto& c : cases) {
    // Testing both states matters: a function that returned a constant would pass one of these two
    // lines and fail the other.
    EXPECT_FALSE((plain.get()->*c.sw)()) << c.option;
    EXPECT_TRUE((build({c.option}).get()->*c.sw)()) << c.option;
  }
  const auto sb = build({"--write_scatter_brain_predictions", "--write_predictions", "--mporder=1"});
  EXPECT_TRUE(sb->WriteScatterBrainPredictions());
  EXPECT_TRUE(sb->WriteVolumeScatterBrainPredictions());
  EXPECT_FALSE(plain->WriteScatterBrainPredictions());
  EXPECT_FALSE(plain->WriteVolumeScatterBrainPredictions());
  const auto wo = build({"--with_outliers", "--repol"});
  EXPECT_TRUE(wo->WriteAdditionalResultsWithOutliersRetained());
  EXPECT_FALSE(plain->WriteAdditionalResultsWithOutliersRetained());
  EXPECT_TRUE(plain->AlignShellsPostDravel());
  // These options work the other way round, turning off something that is on without them.
  EXPECT_FALSE(build({"--dont_bonvo"})->AlignShellsPostDravel());
  EXPECT_TRUE(plain->ReestimateECWhenEstimatingLongEC());
  EXPECT_FALSE(build({"--lecm=tc", "--mb=2", "--lecm_dont_reest"})->ReestimateECWhenEstimatingLongEC());
  EXPECT_TRUE(build({"--lecm=tc", "--mb=2", "--lecm_sep_offs_move"})->SeparateOffsetFromMovementWhenEstimatingLongEC());
}

TEST(SettingsAccessors, NumericSettingsReadTheirOptions)
{
  const auto clo = build({"--ref_scan_no=4", "--ol_ec=2", "--ol_jacut=2.5", "--mbs_niter=7", "--mbs_lambda=20",
                          "--mbs_ksp=5", "--b_range=50", "--lsr_lambda=0.25", "--rep_time=2.5"});
  EXPECT_EQ(clo->RefScanNumber(), 4u);
  EXPECT_EQ(clo->OLErrorType(), 2u);
  EXPECT_EQ(clo->OLUpperThresholdJacobianMask(), 2.5);
  EXPECT_EQ(clo->MoveBySuscNiter(), 7u);
  EXPECT_EQ(clo->MoveBySuscLambda(), 20.0);
  EXPECT_EQ(clo->MoveBySuscKsp(), 5.0);
  EXPECT_EQ(clo->BValueRange(), 50.0);
  // The option passes through a float on its way to a double. 0.25 is exact in both types, and the
  // cast states the route explicitly.
  EXPECT_EQ(clo->LSResamplingLambda(), static_cast<double>(0.25f));
  EXPECT_EQ(clo->RepetitionTime(), 2.5f);
  // No option above sets the values from here on, so these are the answers of a diffusion run that
  // leaves them alone.
  EXPECT_EQ(clo->EchoTime(), 0.0f);
  EXPECT_EQ(clo->fMRIShapeReference(), -1);
  EXPECT_EQ(clo->LongECNIter(), 5u);
  EXPECT_EQ(clo->MoveBySuscParam(), (std::vector<unsigned int>{3, 4}));
}

TEST(SettingsSetters, ChangesAreSeenByTheNextQueryAndStayInTheirCopy)
{
  const auto orig = build({});
  // Every setter below works on the copy. The checks on the original at the end would fail if the
  // two shared any of this state.
  DravelCommandLineOptions copy(*orig);
  copy.SetSeparateOffsetFromMovement(false);
  copy.SetRotateBVecsDuringEstimation(true);
  copy.SetSecondLevelModel(DRAVEL::SecondLevelECModelType::Linear);
  copy.Set_b0_SecondLevelModel(DRAVEL::SecondLevelECModelType::Quadratic);
  copy.SetHyParFudgeFactor(1.0);
  copy.SetNVoxHp(10000);
  EXPECT_FALSE(copy.SeparateOffsetFromMovement());
  EXPECT_TRUE(copy.RotateBVecsDuringEstimation());
  EXPECT_EQ(copy.SecondLevelModel(), DRAVEL::SecondLevelECModelType::Linear);
  EXPECT_EQ(copy.b0_SecondLevelModel(), DRAVEL::SecondLevelECModelType::Quadratic);
  EXPECT_EQ(copy.HyParFudgeFactor(), 1.0);
  EXPECT_EQ(copy.NVoxHp(), 10000u);
  EXPECT_TRUE(orig->SeparateOffsetFromMovement());
  EXPECT_FALSE(orig->RotateBVecsDuringEstimation());
  EXPECT_EQ(orig->SecondLevelModel(), DRAVEL::SecondLevelECModelType::None);
  // The defaults are 10 and 1000, unlike the 1 and 10000 set in the copy, so a change leaking into
  // the original would be visible.
  EXPECT_EQ(orig->HyParFudgeFactor(), 10.0);
  EXPECT_EQ(orig->NVoxHp(), 1000u);
  copy.SetSeparateOffsetFromMovement(true);
  EXPECT_TRUE(copy.SeparateOffsetFromMovement());
  EXPECT_FALSE(build({"--dont_sep_offs_move"})->SeparateOffsetFromMovement());

  // Hyperparameters pass through single precision; an empty vector still fixes them.
  NEWMAT::ColumnVector v(2);
  v(1) = 0.1;
  v(2) = 3.0;
  copy.SetHyperParValues(v);
  EXPECT_TRUE(copy.HyperParFixed());
  // 0.1 has no exact binary form, and the nearest float widens to about 0.1000000015. Comparing
  // with the double 0.1 would fail, so the expected value takes the same detour.
  EXPECT_EQ(copy.HyperParValues()(1), static_cast<double>(0.1f));
  EXPECT_FALSE(orig->HyperParFixed());
  DravelCommandLineOptions other(*orig);
  other.SetHyperParValues(NEWMAT::ColumnVector(0));
  EXPECT_TRUE(other.HyperParFixed());
  EXPECT_EQ(other.HyperParValues().Nrows(), 0);
}

TEST(SettingsSetters, IterationScheduleSetters)
{
  const auto orig = build({});
  DravelCommandLineOptions copy(*orig);
  // A single width is spread over all iterations, as on the command line. With more than one width
  // the count must equal the number of iterations.
  copy.SetNIterAndFWHM(3, {2.0f});
  EXPECT_EQ(copy.NIter(), 3u);
  EXPECT_EQ(copy.FWHM(), (std::vector<float>{2, 2, 2}));
  copy.SetNIterAndFWHM(2, {4.0f, 1.0f});
  EXPECT_EQ(copy.FWHM(), (std::vector<float>{4, 1}));
  {
    CaptureOut cap;
    EXPECT_THROW(copy.SetNIterAndFWHM(3, {4.0f, 1.0f}), DravelException);
    EXPECT_EQ(lines_of(cap.buf.str()).at(0), "DRAVEL::DravelCommandLineOptions::SetNIterAndFWHM: mismatch between niter and fwhm");
  }
  // The refused call asked for 3 iterations. Still finding 2 shows that the sizes are compared
  // before anything is stored.
  EXPECT_EQ(copy.NIter(), 2u);
  // The arguments are order, lambda, width and iteration count. The single width comes back once
  // for each of the four iterations.
  copy.SetS2VParam(2, 5.0f, 1.5f, 4);
  EXPECT_EQ(copy.NumOfNonZeroMovementModelOrder(), 1u);
  EXPECT_EQ(copy.MovementModelOrder(0), 2u);
  EXPECT_EQ(copy.S2V_Lambda(0), 5.0);
  EXPECT_EQ(copy.S2V_FWHM(0), (std::vector<float>(4, 1.5f)));
  EXPECT_EQ(orig->NIter(), 5u);
  EXPECT_FALSE(orig->IsSliceToVol());
}

// ---------------------------------------------------------------- values at the edges of their types
// Tried in a child with a capped address space (see construct_in_child).

namespace {

Outcome construct_capped(const std::vector<std::string>& extra)
{
  std::vector<std::string> a = with(extra);
  // Leaves out the notice about text files, so that a caller can compare the complete output with
  // a short expected text.
  a.push_back("--no_textout");
  return construct_in_child(a, true);
}

// The run is refused with exactly this input error, and nothing else was refused first.
void expect_refused(const std::vector<std::string>& extra, const std::string& message)
{
  std::string what;
  for (const std::string& e : extra) what += e + " ";
  // Stricter than check_cases, which looks at the last two lines: here nothing may be printed
  // before the refusal. A command line that also causes a deprecation warning cannot be tested
  // with this helper.
  const Outcome o = construct_capped(extra);
  EXPECT_EQ(o.status, 1) << what << "\n" << o.out;
  EXPECT_EQ(o.out, "DravelInputError:  " + message + "\nTerminating program\n") << what;
}

} // namespace

// The iteration counts of a schedule are added up to test them against 100; a sum
// kept in 32 bits wraps round, and counts near the top of int then add up to a
// small total that passes (and a run that never ends).
TEST(SettingsTypeLimits, ScheduleIterationTotalCannotWrapRound)
{
  // In 32 bits, 2147483647 + 2147483647 + 2 is 4294967296, which wraps round to exactly 0 and
  // would pass a test against 100.
  const int big = INT_MAX;
  // The second row has no widths and expects the width message although its total is far too
  // large, so the length is checked before the total. In the third row -1 + 5 is only 4, yet it is
  // refused: a negative count must not be allowed to lower the sum.
  const struct { std::vector<int> niter; std::vector<float> fwhm; const char* error; } cases[] = {
    {{big, big, 2}, {0.0f}, "You have asked for more than 100 slice-to-volume iterations. Seriously?"},
    {{big, big, 2}, {}, "--s2v_fwhm value must be given once or once per iteration"},
    {{-1, 5}, {0.0f}, "You have asked for more than 100 slice-to-volume iterations. Seriously?"},
  };
  for (const auto& c : cases) {
    // Orders and lambdas get the same length as the iteration counts, so the size checks pass and
    // the rows reach the checks they are meant for.
    const std::vector<int> order(c.niter.size(), 0);
    const std::vector<float> lambda(c.niter.size(), 1.0f);
    std::string printed;
    bool thrown = false;
    {
      // The capture has its own block, so it has ended by the time the expectations below report
      // anything. The text is copied out before that.
      CaptureOut cap;
      try {
        DRAVEL::S2VParam p(order, lambda, c.fwhm, c.niter);
      } catch (const DravelException&) {
        thrown = true;
      }
      printed = cap.buf.str();
    }
    EXPECT_TRUE(thrown) << c.error;
    EXPECT_EQ(printed, std::string("DRAVEL::") + c.error + "\n");
  }
  // From the command line the same schedule is an input error.
  expect_refused({"--mporder=0,0,0", "--s2v_lambda=1,1,1", "--s2v_niter=2147483647,2147483647,2"},
                 "You have asked for more than 100 slice-to-volume iterations. Seriously?");
  // The ordinary upper end still passes.
  const Outcome o = construct_capped({"--mporder=0,0", "--s2v_lambda=1,1", "--s2v_niter=50,50"});
  // 50 + 50 is exactly 100. Only totals above 100 are refused, so this schedule has to pass.
  EXPECT_EQ(o.status, 0) << o.out;
}

// The multiband offset must be -1, 0 or 1; the most negative int has no absolute
// value, and taking one let it through to the slice-group constructor.
TEST(SettingsTypeLimits, MultibandOffsetAtTheBottomOfIntIsRefused)
{
  const std::string lowest = "--mb_offs=" + std::to_string(INT_MIN);
  const std::string warning = "Warning: --mb_offs parameter is deprecated and will crash a future version\n\n";
  // The first row has no --mb, yet the value itself is reported and not the missing --mb, so the
  // range is checked first. The third row takes the path on which group outliers need the slice
  // groups early.
  const struct { std::vector<std::string> extra; } cases[] = {
    {{lowest}},
    {{"--mb=2", lowest}},
    {{"--ol_type=gw", "--mb=2", lowest}},
  };
  for (const auto& c : cases) {
    const Outcome o = construct_capped(c.extra);
    EXPECT_EQ(o.status, 1) << o.out;
    // The full output is spelled out here because the deprecation warning comes before the
    // refusal.
    EXPECT_EQ(o.out, warning + "DravelInputError:  --mb_offs must be -1, 0 or 1\nTerminating program\n") << c.extra.back();
  }
  const Outcome o = construct_capped({"--mb=2", "--mb_offs=-1"});
  EXPECT_EQ(o.status, 1) << o.out;  // 2 slices do not split into pairs with one removed
  // The refusal has to come from building the groups, because -1 is itself an allowed offset. This
  // keeps the range check from becoming too strict at its lower end.
  EXPECT_EQ(o.out.find("--mb_offs must be"), std::string::npos) << o.out;
}
