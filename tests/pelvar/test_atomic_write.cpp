// Image and text-matrix writers: a write that cannot be opened or is cut short is an
// error naming the file, and leaves the final name as it was (absent, or the older
// complete file), with no temporary file left behind.
#include <csignal>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvik/asciimatrix.h"
#include "pelvar/pelvar.h"
#include "../common/test_util.h"

namespace {

using PELVAR::volume;

// Runs write in a forked child whose files may not grow beyond limit bytes. The
// child's exit status: 0 when write threw a message that names `name`, 1 when it
// returned, 2 when it threw without naming the file.
int write_in_limited_child(rlim_t limit, const std::string& name, const std::function<void()>& write)
{
  // The size limit belongs to a process, and a lowered hard limit cannot normally be raised again,
  // so it is set in a child. The file system is shared with the parent, which can inspect
  // afterwards what the write left behind.
  const pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails with EFBIG instead
    struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    int code = 1;
    try { write(); }
    catch (const std::exception& e) { code = std::string(e.what()).find(name) != std::string::npos ? 0 : 2; }
    // _exit skips the exit handlers and stream flushing inherited from the parent, so the test
    // runner's buffered output is not printed twice.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives 100 plus its number, such as 111 for signal 11, which cannot
  // be confused with the codes 0 to 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

size_t entries_in(const std::string& dir)
{
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) { (void)e; n++; }
  return n;
}

// The 8000 values take at least two characters apiece with their separators, so the text runs to
// about 16000 bytes or more, well beyond the 8192-byte limit used with it.
NEWMAT::Matrix big_matrix(double v)
{
  NEWMAT::Matrix m(400, 20);
  for (int r = 1; r <= 400; r++)
    for (int c = 1; c <= 20; c++) m(r, c) = v + 0.123456789 * r + c;
  return m;
}

struct CutShortCase { const char* name; bool image; };

class AtomicWriteCutShort : public ::testing::TestWithParam<CutShortCase> {};

TEST_P(AtomicWriteCutShort, OlderFileSurvivesAndNothingElseIsLeft)
{
  test_util::ScratchDir dir("dravel_atomic_");
  const std::string f = dir.file(GetParam().name);
  const volume<float> small = test_util::coded_volume<volume<float>>(2, 2, 2, 1, 0.0f);
  // 32 * 32 * 16 floats are 65536 bytes, eight times the limit below. Noise compresses poorly, so
  // the .nii.gz form is cut short as well; a constant image could fit.
  const volume<float> large = test_util::noise_volume<volume<float>>(32, 32, 16, 1, 3);
  NEWMAT::Matrix one(1, 1);
  one(1, 1) = 7.0;
  // A complete older result under the final name.
  if (GetParam().image) PELVAR::write_volume(small, f);
  else ORVIK::write_ascii_matrix(f, one);
  const std::string before = test_util::read_file(f);
  // An empty older file would let the later comparison pass without showing that any content
  // survived.
  ASSERT_FALSE(before.empty());

  const int code = write_in_limited_child(8192, f, [&]() {
    if (GetParam().image) PELVAR::write_volume(large, f);
    else ORVIK::write_ascii_matrix(f, big_matrix(1.0));
  });
  EXPECT_EQ(code, 0) << "1: the cut-short write reported success; 2: its error did not name the file";
  EXPECT_EQ(test_util::read_file(f), before);
  // The one entry is the older file; a temporary left by the failed write would make it two.
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

INSTANTIATE_TEST_SUITE_P(Writers, AtomicWriteCutShort,
                         ::testing::Values(CutShortCase{"img.nii", true}, CutShortCase{"img.nii.gz", true},
                                           CutShortCase{"mat.txt", false}),
                         [](const ::testing::TestParamInfo<CutShortCase>& i) {
                           // Test names may hold only letters, digits and underscores, so
                           // img.nii.gz becomes img_nii_gz.
                           std::string n = i.param.name;
                           for (char& c : n) if (c == '.') c = '_';
                           return n;
                         });

TEST(AtomicWrite, UnopenableFileIsAnErrorNamingIt)
{
  test_util::ScratchDir dir("dravel_atomic_");
  const std::string img = dir.file("no_such_dir/out.nii.gz");
  const std::string txt = dir.file("no_such_dir/out.txt");
  const volume<float> v = test_util::coded_volume<volume<float>>(2, 2, 2, 1, 0.0f);
  EXPECT_NE(test_util::message_of([&] { PELVAR::write_volume(v, img); }).find(img), std::string::npos);
  EXPECT_NE(test_util::message_of([&] { ORVIK::write_ascii_matrix(txt, big_matrix(0.0)); }).find(txt), std::string::npos);
  // Zero entries also show that the writers do not create the missing directory.
  EXPECT_EQ(entries_in(dir.path()), 0u);
}

TEST(AtomicWrite, CompleteWriteReplacesTheOlderFileAndLeavesNoTemporary)
{
  test_util::ScratchDir dir("dravel_atomic_");
  const std::string f = dir.file("img.nii.gz");
  PELVAR::write_volume(test_util::coded_volume<volume<float>>(2, 2, 2, 1, 0.0f), f);
  // The second image has 24 elements against 8 and other values, so data surviving from the first
  // write would show.
  const volume<float> v2 = test_util::coded_volume<volume<float>>(3, 2, 2, 2, 5.0f);
  PELVAR::write_volume(v2, f);
  volume<float> back;
  PELVAR::read_volume4D(back, f);
  ASSERT_EQ(back.totalElements(), v2.totalElements());
  for (int64_t i = 0; i < v2.totalElements(); i++) EXPECT_EQ(back.fbegin()[i], v2.fbegin()[i]);
  const std::string t = dir.file("m.txt");
  ORVIK::write_ascii_matrix(t, big_matrix(2.0));
  EXPECT_EQ(ORVIK::read_ascii_matrix(t).Nrows(), 400);
  EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST(AtomicWrite, OrientationThatIsNotFiniteIsNeverWritten)
{
  test_util::ScratchDir dir("dravel_atomic_");
  const std::string f = dir.file("img.nii.gz");
  PELVAR::write_volume(test_util::coded_volume<volume<float>>(2, 2, 2, 1, 0.0f), f);
  const std::string before = test_util::read_file(f);
  for (const char* which : {"sform", "qform"}) {
    SCOPED_TRACE(which);
    volume<float> v = test_util::coded_volume<volume<float>>(2, 2, 2, 1, 1.0f);
    NEWMAT::Matrix m(4, 4);
    m = 0.0;
    for (int i = 1; i <= 4; i++) m(i, i) = 2.0;
    m(2, 4) = std::numeric_limits<double>::quiet_NaN();
    if (std::string(which) == "sform") v.set_sform(1, m);
    else v.set_qform(1, m);
    // The setters run outside message_of, so they must accept the NaN and the refusal has to come
    // from the write. One matrix is spoiled per pass, so the message has to name the right one.
    const std::string msg = test_util::message_of([&] { PELVAR::write_volume(v, f); });
    EXPECT_NE(msg.find(f), std::string::npos) << msg;
    EXPECT_NE(msg.find(std::string(which) + " matrix holds values that are not finite"), std::string::npos) << msg;
    EXPECT_EQ(test_util::read_file(f), before);
    EXPECT_EQ(entries_in(dir.path()), 1u);
  }
}

} // namespace
