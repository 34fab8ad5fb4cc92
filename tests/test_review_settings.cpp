// Faults found when the settings were gone over again: values at the edges of
// their types that slipped past the checks. Fixtures are a 4x4x2x6 image, its mask
// and a few small text files; each command line is tried in a child process,
// since a refusal ends the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DravelCommandLineOptions.h"
#include "pelvar/pelvar.h"
#include "settings_test_util.h"

using DRAVEL::DravelException;
using DRAVEL::S2VParam;

namespace {

using settings_test_util::make_temp_dir;
using settings_test_util::remove_temp_dir;
using settings_test_util::slurp;

using settings_test_util::fixture::F;
using settings_test_util::fixture::dir;
using settings_test_util::fixture::write_image;
using settings_test_util::fixture::write_text;

class Fixtures : public ::testing::Environment
{
public:
  void SetUp() override
  {
    dir = make_temp_dir("dravel_review_settings_");
    write_image("ima.nii.gz", 4, 4, 2, 6);
    write_image("msk.nii.gz", 4, 4, 2, 1);
    write_text("acqp.txt", "0 1 0 0.05\n0 -1 0 0.05\n");
    write_text("idx.txt", "1 1 1 2 2 1\n");
    write_text("bvecs.txt", "1 0 1 0 0 1\n0 1 0 1 0 0\n0 0 0 0 1 0\n");
    write_text("bvals.txt", "0 1000 1000 2000 2000 0\n");
  }
  void TearDown() override { remove_temp_dir(dir); }
};

const ::testing::Environment* const kFixtures = ::testing::AddGlobalTestEnvironment(new Fixtures);

std::vector<std::string> with(const std::vector<std::string>& extra)
{
  std::vector<std::string> a{"dravel", "diffusion", "--imain=" + F("ima.nii.gz"), "--mask=" + F("msk.nii.gz"),
                             "--acqp=" + F("acqp.txt"), "--index=" + F("idx.txt"), "--bvecs=" + F("bvecs.txt"),
                             "--bvals=" + F("bvals.txt"), "--out=" + F("res"), "--no_textout"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}


struct Outcome {
  int status = -1;  // 0 accepted, 1 ended by the settings, 2 an exception left them
  std::string out;
};

// Builds the settings in a child whose address space is capped, so that a value
// that slips through and asks for an absurd amount of memory fails quickly.
Outcome construct_in_child(std::vector<std::string> words)
{
  std::vector<char*> ptrs;
  for (std::string& w : words) ptrs.push_back(&w[0]);
  ptrs.push_back(nullptr);
  const std::string out_name = F("child_stdout.txt");
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit cap{2UL << 30, 2UL << 30};
    ::setrlimit(RLIMIT_AS, &cap);
    const int out = ::open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int nul = ::open("/dev/null", O_WRONLY);
    if (out < 0 || nul < 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(nul, 2);
    try {
      DRAVEL::DravelCommandLineOptions clo(static_cast<int>(words.size()), ptrs.data());
      std::cout << "ACCEPTED" << std::endl;
      ::_exit(0);
    } catch (const std::exception& e) {
      std::cout << "LEFT: " << e.what() << std::endl;
      ::_exit(2);
    }
  }
  Outcome o;
  int st = 0;
  if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) o.status = WEXITSTATUS(st);
  o.out = slurp(out_name);
  return o;
}

// The run is refused with exactly this input error, and nothing else was refused first.
void expect_refused(const std::vector<std::string>& extra, const std::string& message)
{
  std::string what;
  for (const std::string& e : extra) what += e + " ";
  const Outcome o = construct_in_child(with(extra));
  EXPECT_EQ(o.status, 1) << what << "\n" << o.out;
  EXPECT_EQ(o.out, "DravelInputError:  " + message + "\nTerminating program\n") << what;
}

} // namespace

// The iteration counts of a schedule are added up to test them against 100; a sum
// kept in 32 bits wraps round, and counts near the top of int then add up to a
// small total that passes (and a run that never ends).
TEST(ReviewSettings, ScheduleIterationTotalCannotWrapRound)
{
  const int big = INT_MAX;
  const struct { std::vector<int> niter; std::vector<float> fwhm; const char* error; } cases[] = {
    {{big, big, 2}, {0.0f}, "You have asked for more than 100 slice-to-volume iterations. Seriously?"},
    {{big, big, 2}, {}, "--s2v_fwhm value must be given once or once per iteration"},
    {{-1, 5}, {0.0f}, "You have asked for more than 100 slice-to-volume iterations. Seriously?"},
  };
  for (const auto& c : cases) {
    const std::vector<int> order(c.niter.size(), 0);
    const std::vector<float> lambda(c.niter.size(), 1.0f);
    std::stringstream printed;
    std::streambuf* old = std::cout.rdbuf(printed.rdbuf());
    bool thrown = false;
    try {
      S2VParam p(order, lambda, c.fwhm, c.niter);
    } catch (const DravelException&) {
      thrown = true;
    }
    std::cout.rdbuf(old);
    EXPECT_TRUE(thrown) << c.error;
    EXPECT_EQ(printed.str(), std::string("DRAVEL::") + c.error + "\n");
  }
  // From the command line the same schedule is an input error.
  expect_refused({"--mporder=0,0,0", "--s2v_lambda=1,1,1", "--s2v_niter=2147483647,2147483647,2"},
                 "You have asked for more than 100 slice-to-volume iterations. Seriously?");
  // The ordinary upper end still passes.
  const Outcome o = construct_in_child(with({"--mporder=0,0", "--s2v_lambda=1,1", "--s2v_niter=50,50"}));
  EXPECT_EQ(o.status, 0) << o.out;
}

// The multiband offset must be -1, 0 or 1; the most negative int has no absolute
// value, and taking one let it through to the slice-group constructor.
TEST(ReviewSettings, MultibandOffsetAtTheBottomOfIntIsRefused)
{
  const std::string lowest = "--mb_offs=" + std::to_string(INT_MIN);
  const std::string warning = "Warning: --mb_offs parameter is deprecated and will crash a future version\n\n";
  const struct { std::vector<std::string> extra; } cases[] = {
    {{lowest}},
    {{"--mb=2", lowest}},
    {{"--ol_type=gw", "--mb=2", lowest}},
  };
  for (const auto& c : cases) {
    const Outcome o = construct_in_child(with(c.extra));
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_EQ(o.out, warning + "DravelInputError:  --mb_offs must be -1, 0 or 1\nTerminating program\n") << c.extra.back();
  }
  const Outcome o = construct_in_child(with({"--mb=2", "--mb_offs=-1"}));
  EXPECT_EQ(o.status, 1) << o.out;  // 2 slices do not split into pairs with one removed
  EXPECT_EQ(o.out.find("--mb_offs must be"), std::string::npos) << o.out;
}
