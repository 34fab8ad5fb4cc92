// The program entry run as a child process on a small series: the stage cases of a
// run (what runs, what is written, the console lines) and its failures (exit 1, the
// failure line, nothing under the corrected series' name).
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "registration_test_util.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Each test forks the real executable through run(), which hands back the exit status and the
// merged console text, and then checks that text and the files left in the series' directory. The
// fixture builds one synthetic input series for the whole suite, while SetUp clears earlier output
// from its directory; the table-driven tests call SetUp again before each row. Command lines come
// from with(), which puts the fast settings after the series' own arguments and the row's options
// after both, so that order decides which value of a repeated option holds.
struct ChildRun
{
  // The child's exit code, or 128 plus the signal number if a signal ended it; -1 until run()
  // fills it in.
  int status = -1;
  std::string out;
};

// dravel_cpu with args; fsize > 0 caps the size of every file it writes (bytes).
ChildRun run(const std::vector<std::string>& args, long fsize = 0)
{
  // The parent's pid keeps test processes that run at the same time from sharing a log. Runs
  // within one process follow one another, so they can reuse the name.
  const std::string log = fs::temp_directory_path() / ("dravel_run_" + std::to_string(::getpid()) + ".log");
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Both output streams are pointed at this one open file, so they share a file offset and
    // neither overwrites the other's text.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (fsize > 0) {
      std::signal(SIGXFSZ, SIG_IGN);  // a write past the cap fails instead of killing
      struct rlimit rl;
      // The limit and the ignored signal both survive execv. The limit also applies to the
      // redirected log, so a cap must leave room for the console text the test looks for.
      rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(fsize);
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    std::vector<std::string> words{DRAVEL_CPU_EXE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only once words is complete, since a later insertion could move the
    // strings and leave them dangling.
    for (std::string& w : words) argv.push_back(&w[0]);
    // execv needs a null pointer at the end. It returns only on failure, and the child then leaves
    // by _exit with 127 instead of carrying on as a second copy of the test program.
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ChildRun r;
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child killed by signal 11 gives 139, so a crash cannot pass for the exit status 1 that the
  // failure cases expect.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // Read after waitpid, when the child has finished writing.
  r.out = test_util::read_file(log);
  std::remove(log.c_str());
  return r;
}

reg_test_util::SeriesSpec small_series()
{
  reg_test_util::SeriesSpec s;
  s.bvals = reg_test_util::standard_bvals(10);
  s.noise = 1.0f;
  s.aniso = 0.1e-3;
  return s;
}

// Settings for a short run. A row can still override them: its --niter=0 comes after the --niter=1
// here and wins.
const std::vector<std::string> kFast = {"--nvoxhp=200", "--initrand", "--flm=linear", "--nthr=2", "--niter=1"};

// The first vector is taken by value, so the caller's copy stays as it was.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& extra)
{
  a.insert(a.end(), kFast.begin(), kFast.end());
  a.insert(a.end(), extra.begin(), extra.end());  // the last occurrence of an option wins
  return a;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The tests share one Series, made before the first of them and deleted after the last, so a test
// may add files to its directory but must leave the input images unchanged.
class RunDriverTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { series = new reg_test_util::Series(small_series()); }
  static void TearDownTestSuite() { delete series; }
  static reg_test_util::Series* series;
  std::string out_image() const { return series->file("out.nii.gz"); }
  void SetUp() override
  {
    // rfind from position 0 matches only at the start of a name, so out.nii.gz and the other files
    // starting with "out" go, while trunc.nii stays.
    for (const auto& e : fs::directory_iterator(series->dir()))
      if (e.path().filename().string().rfind("out", 0) == 0) fs::remove_all(e.path());
  }
};
reg_test_util::Series* RunDriverTest::series = nullptr;

TEST_F(RunDriverTest, StageCases)
{
  struct Case
  {
    const char* what;
    std::vector<std::string> opts;
    std::vector<std::string> lines;    // -v lines that must be printed
    std::vector<std::string> absent;   // text that must not be printed
    std::vector<std::string> files;    // suffixes of --out that must exist
    std::vector<std::string> nofiles;  // and must not
  };
  // The shell alignment rows check both directions, and absent rules out the counterpart of a
  // stage that ran. With --dont_bonvo alone the PE direction is aligned and the other is only
  // checked; with no options it is the other way round.
  const std::vector<Case> cases = {
    {"no iterations", {"--niter=0"},
     {"Performing final outlier check", "Running sm.WriteRegisteredImages"},
     {"Running Register", "shell alignment", "Aligning shells"},
     {".nii.gz", ".dravel_outlier_map", ".dravel_parameters", ".dravel.json"}, {}},
    {"only b0 volumes", {"--b0_only"},
     {"Running sm.WriteParameterFile"},
     {"Performing final outlier check", "PostDravelAlignShells"},
     {".nii.gz", ".dravel.json"}, {".dravel_outlier_map", ".dravel_outlier_report"}},
    {"no separation, no alignment", {"--dont_sep_offs_move", "--dont_bonvo"},
     {"Checking shell alignment along PE-direction (running PostDravelAlignShellsAlongPE)",
      "Checking shell alignment (running PostDravelAlignShells)"},
     {"Aligning shells"}, {".nii.gz"}, {}},
    {"separation, no alignment", {"--dont_bonvo"},
     {"Aligning shells along PE-direction (running PostDravelAlignShellsAlongPE)",
      "Checking shell alignment (running PostDravelAlignShells)"},
     {"Checking shell alignment along PE"}, {".nii.gz"}, {}},
    {"alignment", {},
     {"Checking shell alignment along PE-direction (running PostDravelAlignShellsAlongPE)",
      "Aligning shells (running PostDravelAlignShells)"},
     {"Aligning shells along PE"}, {".nii.gz"}, {}},
    {"histories", {"--history"}, {}, {},
     {".dravel_dwi_mss_history", ".dravel_dwi_parameter_history", ".dravel_b0_mss_history",
      ".dravel_b0_parameter_history"}, {".dravel_slice_to_vol_dwi_mss_history"}},
    {"predictions", {"--write_predictions"}, {"Running DRAVEL::GetPredictionsForResampling"}, {"WriteCNRMaps"},
     {".dravel_predictions.nii.gz", ".dravel_predictions_in_scan_space.nii.gz"}, {".dravel_cnr_maps.nii.gz"}},
    // the names of both CNR files are set in every diffusion run
    {"residuals only", {"--residuals"}, {"Running DRAVEL::WriteCNRMaps"}, {},
     {".dravel_cnr_maps.nii.gz", ".dravel_range_cnr_maps.nii.gz", ".dravel_residuals.nii.gz", ".dravel.json"},
     {".dravel_predictions.nii.gz"}},
    {"cnr maps", {"--cnr_maps"}, {"Running DRAVEL::WriteCNRMaps"}, {},
     {".dravel_cnr_maps.nii.gz", ".dravel_range_cnr_maps.nii.gz"}, {".dravel_residuals.nii.gz"}},
    {"range cnr maps", {"--range_cnr_maps"}, {"Running DRAVEL::WriteCNRMaps"}, {},
     {".dravel_cnr_maps.nii.gz", ".dravel_range_cnr_maps.nii.gz"}, {".dravel_residuals.nii.gz"}},
  };
  for (const Case& c : cases) {
    // The framework calls SetUp once per test, not once per row. Without this call the residuals
    // file of "residuals only" would still be there and fail the nofiles check of "cnr maps".
    SetUp();
    std::vector<std::string> opts = c.opts;
    opts.push_back("-v");
    const ChildRun r = run(with(series->args({}), opts));
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
    // The added newline ties each entry to the end of its printed line. The absent entries match
    // anywhere, so "Aligning shells" rules out both alignment messages.
    for (const auto& l : c.lines) EXPECT_TRUE(has(r.out, l + "\n")) << c.what << ": " << l;
    for (const auto& l : c.absent) EXPECT_FALSE(has(r.out, l)) << c.what << ": " << l;
    for (const auto& f : c.files) EXPECT_TRUE(fs::exists(series->file("out" + f))) << c.what << ": " << f;
    for (const auto& f : c.nofiles) EXPECT_FALSE(fs::exists(series->file("out" + f))) << c.what << ": " << f;
    if (std::string(c.what) == "only b0 volumes") {
      const nlohmann::json j = nlohmann::json::parse(test_util::read_file(series->file("out.dravel.json")));
      EXPECT_TRUE(j["Outlier report"].is_null());
      EXPECT_TRUE(j["Outlier maps"].is_array() && j["Outlier maps"].empty());
    }
  }
}

TEST_F(RunDriverTest, RunReportHasEightKeysAndTheSeriesKeepsTheInputAffine)
{
  const ChildRun r = run(with(series->args({}), {"--niter=0"}));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string text = test_util::read_file(series->file("out.dravel.json"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const nlohmann::json j = nlohmann::json::parse(text);
  // Counted before the lookups below, because operator[] on a non-const json inserts a missing key
  // as null and would raise the size.
  EXPECT_EQ(j.size(), 8u);
  EXPECT_FALSE(j["Parameters"].is_null());
  EXPECT_FALSE(j["Outlier report"].is_null());
  EXPECT_EQ(j["Outlier maps"].size(), 3u);
  EXPECT_TRUE(j["Movement over time"].is_null());
  EXPECT_TRUE(j["Long time-constant EC parameters"].is_null());
  const std::string py = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  // The script's exit code carries the verdict: 0 only if the shapes are equal and the affines
  // agree within the tolerance of allclose. A Python that cannot import nibabel or numpy also
  // fails the check.
  const std::string cmd = py + " -c \"import sys, nibabel as n, numpy as np; a = n.load(sys.argv[1]); b = n.load(sys.argv[2]);"
                               " sys.exit(0 if np.allclose(a.affine, b.affine) and a.shape == b.shape else 1)\" " +
                          series->ima() + " " + out_image();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(RunDriverTest, FailuresEndWithTheFailureLineAndNoCorrectedSeries)
{
  // an --imain cut short after its header
  const std::string trunc = series->file("trunc.nii");
  {
    // gzread inflates a compressed file and passes a plain one through, so buf receives raw image
    // bytes in both cases.
    gzFile in = gzopen(series->ima().c_str(), "rb");
    ASSERT_TRUE(in);
    // A single-file NIfTI-1 image normally starts its voxel data at byte 352, so these 1352 bytes
    // hold a whole header and only 1000 bytes of data.
    std::vector<char> buf(352 + 1000);
    const int n = gzread(in, buf.data(), static_cast<unsigned int>(buf.size()));
    gzclose(in);
    ASSERT_EQ(n, static_cast<int>(buf.size()));
    FILE* f = std::fopen(trunc.c_str(), "wb");
    std::fwrite(buf.data(), 1, buf.size(), f);
    std::fclose(f);
  }
  std::vector<std::string> truncated = series->args({});
  // Replaced by position, which relies on args() putting --imain at index 1.
  truncated[1] = "--imain=" + trunc;
  struct Case
  {
    const char* what;
    std::vector<std::string> args;
    // Passed to run() as its file size cap in bytes; 0 sets no cap.
    long fsize;
    std::string printed;  // the line that names the failure
    bool before_reading;  // refused before any image is read
  };
  const std::string failed = "DRAVEL::: Dravel failed with message DRAVEL::";
  const std::vector<Case> cases = {
    // the settings read the image's header and data size first and stop with their own line
    {"truncated image", with(truncated, {"-v"}), 0, "Error when attempting to read --imain file " + trunc, false},
    {"write cut short", with(series->args({}), {"--niter=0", "-v"}), 30000,
     failed + "ECScanClasses.cpp:::  void DRAVEL::ECScanManager::WriteRegisteredImages(", false},
    {"least squares on unpaired data", with(series->args({}), {"--resamp=lsr", "-v"}), 0,
     failed + "These data do not support least-squares resampling", false},
    {"--resamp=jac_nn", with(series->args({}), {"--resamp=jac_nn", "-v"}), 0,
     failed + "main: --resamp=jac_nn is not supported", true},
    // this build cannot make them: refused before the run rather than at its end
    {"--write_scatter_brain_predictions",
     with(series->args({}), {"--write_scatter_brain_predictions", "--write_predictions", "--mporder=1", "-v"}), 0,
     failed + "GetScatterBrainPredictions: Only implemented for GPU", true},
  };
  for (const Case& c : cases) {
    SetUp();
    const ChildRun r = run(c.args, c.fsize);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
    EXPECT_TRUE(has(r.out, c.printed))
      << c.what << "\n" << r.out;
    // This covers the capped write too: a failure partway through must not leave a partial image
    // under the final name.
    EXPECT_FALSE(fs::exists(out_image())) << c.what;
    if (c.before_reading) {
      EXPECT_FALSE(has(r.out, "Reading images")) << c.what;
    }
    // This refusal may come after the images are read, but it must come before registration
    // starts.
    if (std::string(c.what).find("least squares") != std::string::npos) {
      EXPECT_FALSE(has(r.out, "Running Register")) << r.out;
    }
  }
}

} // namespace
