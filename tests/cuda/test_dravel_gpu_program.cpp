// dravel_gpu as a user meets it: it validates the settings like dravel_cpu, refuses
// more than one CPU thread and the options whose stages it does not have yet, and
// otherwise goes on to register.
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "../common/test_util.h"
#include "pelvar/pelvar.h"

namespace {

struct ProgramRun {
  int status;
  std::string out;
};

bool ends_with(const std::string& s, const std::string& tail)
{
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

ProgramRun run(const std::string& args)
{
  const std::string cmd = std::string(DRAVEL_GPU_EXE) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "cannot run " + cmd};
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  const int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

class DravelGpuProgram : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    dir.reset(new test_util::ScratchDir("dravel_gpu_prog_"));
    PELVAR::volume<float> ima(4, 4, 2, 3), msk(4, 4, 2, 1);
    for (PELVAR::volume<float>* v : {&ima, &msk}) {
      v->setdims(2.0f, 2.0f, 2.0f);
      *v = 1.0f;
    }
    PELVAR::write_volume(ima, dir->file("ima.nii.gz"));
    PELVAR::write_volume(msk, dir->file("msk.nii.gz"));
    dir->write("acqp.txt", "0 1 0 0.05\n");
    dir->write("idx.txt", "1 1 1\n");
    dir->write("bvecs.txt", "1 0 0\n0 1 0\n0 0 1\n");
    dir->write("bvals.txt", "0 1000 1000\n");
  }
  static void TearDownTestSuite() { dir.reset(); }
  static std::string args(const std::string& extra)
  {
    const auto F = [](const char* n) { return dir->file(n); };
    return "diffusion --imain=" + F("ima.nii.gz") + " --mask=" + F("msk.nii.gz") + " --acqp=" + F("acqp.txt") +
           " --index=" + F("idx.txt") + " --bvecs=" + F("bvecs.txt") + " --bvals=" + F("bvals.txt") +
           " --out=" + F("out") + " " + extra;
  }
  static std::unique_ptr<test_util::ScratchDir> dir;
};

std::unique_ptr<test_util::ScratchDir> DravelGpuProgram::dir;

TEST_F(DravelGpuProgram, RefusesMoreThanOneCpuThreadAndOtherwiseGoesOnToRegister)
{
  const ProgramRun two = run(args("--nthr=2"));
  EXPECT_EQ(two.status, 1);
  EXPECT_TRUE(ends_with(two.out, "DravelInputError:  The version compiled for GPU can only use 1 CPU thread (i.e. "
                                 "--nthr=1)\nTerminating program\n"))
    << two.out;
  for (const char* ok : {"--nthr=1", ""}) {
    SCOPED_TRACE(ok);
    // Four constant voxels cannot be registered: the run gets as far as the device
    // registration and fails there, with no stop before it.
    const ProgramRun one = run(args(ok));
    EXPECT_EQ(one.status, 1);
    EXPECT_NE(one.out.find("DRAVEL::Register("), std::string::npos) << one.out;
    EXPECT_EQ(one.out.find("not implemented yet"), std::string::npos) << one.out;
    EXPECT_EQ(one.out.find("DravelInputError"), std::string::npos) << one.out;
  }
  // The settings are still validated first.
  const ProgramRun bad = run(args("--niter=-1"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("DravelInputError:  "), std::string::npos) << bad.out;
  EXPECT_EQ(bad.out.find("DRAVEL::Register("), std::string::npos) << bad.out;
}

} // namespace

namespace {

// The options of the stages that came last to this build are no longer refused up
// front: the run reads the images and goes on, as without them, to the device
// registration (where the four constant voxels stop it) or, for least-squares
// resampling, to the check of the acquisitions, which this series cannot pass.
TEST_F(DravelGpuProgram, RunsTheLongECLeastSquaresScatterBrainAndSusceptibilityOptions)
{
  struct Case {
    const char* opts;
    const char* reached;
  };
  const Case cases[] = {
    {"--lecm=weights --mb=2", "DRAVEL::Register("},
    {"--resamp=lsr", "These data do not support least-squares resampling"},
    {"--write_scatter_brain_predictions --write_predictions --mporder=1", "DRAVEL::Register("},
    {"--estimate_move_by_susceptibility", "DRAVEL::Register("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opts);
    const ProgramRun r = run(args(c.opts));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("not implemented yet"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.reached), std::string::npos) << r.out;
  }
}

} // namespace
