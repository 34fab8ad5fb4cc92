// dravel_cpu cut short by a file-size limit or a signal, at start-up and while it
// writes its outputs: the exit status tells how it ended, and every file under a
// final name is complete, byte for byte the file of the same run left to finish.
// Only temporary files (".tmp" names) may stay behind, and none when the program
// itself saw the failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "registration_test_util.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

bool is_temporary(const std::string& name) { return name.rfind(".tmp", 0) == 0; }

// What a run left in its directory: file name -> contents.
std::map<std::string, std::string> files_in(const std::string& dir)
{
  std::map<std::string, std::string> f;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) f[e.path().filename().string()] = test_util::read_file(e.path().string());
  return f;
}

enum class When { Never, Start, Writing };

struct Fault {
  const char* what;
  long fsize;            // > 0: the file-size limit in bytes (set from the finished run)
  bool ignore_xfsz;      // SIGXFSZ ignored: a write past the limit fails instead
  When when;             // when sig is sent
  int sig;
  const char* writing;   // When::Writing: the end of the temporary name being written
};

struct Outcome {
  bool exited = false;
  int code = -1;         // exit status, or the signal that ended the run
  bool caught = true;    // When::Writing: the signal came while the file was being written
  std::string out;
  std::map<std::string, std::string> files;
};

// The name of a temporary file ending in `writing` in dir, or "".
std::string temporary_for(const std::string& dir, const std::string& writing)
{
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (is_temporary(n) && n.size() > writing.size() && n.compare(n.size() - writing.size(), writing.size(), writing) == 0)
      return n;
  }
  return "";
}

// Runs dravel_cpu with args in the fresh directory dir (the outputs' names are
// relative to it) and applies the fault.
Outcome run_with(const std::string& dir, const std::vector<std::string>& args, const Fault& f)
{
  fs::create_directories(dir);
  std::vector<std::string> words{DRAVEL_CPU_EXE};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  int out[2], started[2];
  if (::pipe(out) != 0 || ::pipe2(started, O_CLOEXEC) != 0) return Outcome();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. Standard output goes to a
    // pipe, which no file-size limit cuts.
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::close(started[0]);
    if (f.ignore_xfsz) ::signal(SIGXFSZ, SIG_IGN);
    if (f.fsize > 0) {
      const rlimit rl{static_cast<rlim_t>(f.fsize), static_cast<rlim_t>(f.fsize)};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(started[1]);
  Outcome o;
  std::thread reader([&]() {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof(buf))) > 0;) o.out.append(buf, static_cast<size_t>(n));
  });
  // The end of the second pipe: the program has been started (exec closed it).
  char c;
  while (::read(started[0], &c, 1) > 0) {}
  ::close(started[0]);
  if (f.when == When::Start) ::kill(pid, f.sig);
  int st = 0;
  bool reaped = false;
  if (f.when == When::Writing) {
    // Stopped while the temporary file exists, the program is inside that write.
    o.caught = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!reaped && !o.caught && std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        reaped = true;
      } else if (!temporary_for(dir, f.writing).empty()) {
        ::kill(pid, SIGSTOP);
        if (::waitpid(pid, &st, WUNTRACED) == pid && !WIFSTOPPED(st)) {
          reaped = true;
        } else {
          o.caught = !temporary_for(dir, f.writing).empty();
          if (o.caught) ::kill(pid, f.sig);
          ::kill(pid, SIGCONT);
        }
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  }
  if (!reaped) ::waitpid(pid, &st, 0);
  reader.join();
  ::close(out[0]);
  o.exited = WIFEXITED(st);
  o.code = o.exited ? WEXITSTATUS(st) : WTERMSIG(st);
  o.files = files_in(dir);
  return o;
}

class ProgramInterruptions : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    reg_test_util::SeriesSpec s;
    s.bvals = reg_test_util::standard_bvals(8);
    s.noise = 1.0f;
    s.aniso = 0.1e-3;
    series = new reg_test_util::Series(s);
    args = series->args({"--nvoxhp=200", "--initrand", "--flm=linear", "--nthr=2", "--niter=1", "--out=res"});
    finished = new Outcome(run_with(series->file("finished"), args, Fault{"none", 0, false, When::Never, 0, ""}));
  }
  static void TearDownTestSuite()
  {
    delete finished;
    delete series;
  }
  static reg_test_util::Series* series;
  static std::vector<std::string> args;
  static Outcome* finished;
};
reg_test_util::Series* ProgramInterruptions::series = nullptr;
std::vector<std::string> ProgramInterruptions::args;
Outcome* ProgramInterruptions::finished = nullptr;

TEST_F(ProgramInterruptions, EveryFileUnderAFinalNameIsComplete)
{
  ASSERT_TRUE(finished->exited && finished->code == 0) << finished->out;
  const std::map<std::string, std::string>& whole = finished->files;
  for (const auto& f : whole) EXPECT_FALSE(is_temporary(f.first)) << f.first;
  const std::string first = "res.dravel_command_txt", params = "res.dravel_values_of_all_input_parameters",
                    series_name = "res.nii.gz";
  for (const std::string& n : {first, params, series_name, std::string("res.dravel.json")})
    ASSERT_EQ(whole.count(n), 1u) << n;
  // The limits cut the first file written, the second, and the corrected series.
  const long half_first = static_cast<long>(whole.at(first).size() / 2);
  const long half_params = static_cast<long>(whole.at(first).size() + whole.at(params).size()) / 2;
  const long half_series = static_cast<long>(whole.at(series_name).size() / 2);
  ASSERT_GT(whole.at(params).size(), whole.at(first).size());
  ASSERT_LT(static_cast<size_t>(half_params), whole.at(params).size());

  const std::vector<Fault> faults = {
    {"limit inside the command record", half_first, false, When::Never, SIGXFSZ, ""},
    {"limit inside the parameter values", half_params, false, When::Never, SIGXFSZ, ""},
    {"limit at half the corrected series", half_series, false, When::Never, SIGXFSZ, ""},
    {"limit inside the parameter values, SIGXFSZ ignored", half_params, true, When::Never, 0, ""},
    {"limit at half the corrected series, SIGXFSZ ignored", half_series, true, When::Never, 0, ""},
    {"SIGTERM at start", 0, false, When::Start, SIGTERM, ""},
    {"SIGKILL at start", 0, false, When::Start, SIGKILL, ""},
    {"SIGTERM writing the corrected series", 0, false, When::Writing, SIGTERM, ".res.nii.gz"},
    {"SIGINT writing the corrected series", 0, false, When::Writing, SIGINT, ".res.nii.gz"},
    {"SIGKILL writing the corrected series", 0, false, When::Writing, SIGKILL, ".res.nii.gz"},
  };
  std::vector<Outcome> outcomes(faults.size());
  std::atomic<size_t> next{0};
  auto work = [&]() {
    for (size_t i; (i = next++) < faults.size();) {
      // A write can end between two looks at the directory: then the run is tried again.
      for (int attempt = 0; attempt < 3; attempt++) {
        outcomes[i] = run_with(series->file("run" + std::to_string(i) + "_" + std::to_string(attempt)), args, faults[i]);
        if (outcomes[i].caught) break;
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; t++) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();

  for (size_t i = 0; i < faults.size(); i++) {
    const Fault& f = faults[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE(f.what);
    EXPECT_TRUE(o.caught) << "the run ended before the file was written";
    if (f.ignore_xfsz) {
      // The program sees the failed write: its failure line, exit status 1.
      EXPECT_TRUE(o.exited && o.code == 1) << o.out;
      EXPECT_NE(o.out.find("DRAVEL::: Dravel failed with message"), std::string::npos) << o.out;
    } else {
      // Ended by the signal itself: no handler of the program catches these.
      EXPECT_FALSE(o.exited) << "exit status " << o.code << "\n" << o.out;
      EXPECT_EQ(o.code, f.sig) << o.out;
    }
    size_t temporaries = 0, complete = 0;
    for (const auto& file : o.files) {
      if (is_temporary(file.first)) {
        temporaries++;
        continue;
      }
      const auto it = whole.find(file.first);
      if (it == whole.end()) {
        ADD_FAILURE() << "a file the finished run does not write: " << file.first;
      } else {
        EXPECT_TRUE(file.second == it->second) << "cut or changed: " << file.first << " (" << file.second.size()
                                               << " bytes of " << it->second.size() << ")";
        complete++;
      }
    }
    EXPECT_LT(complete, whole.size()) << "the run was not cut short";
    if (f.ignore_xfsz) {
      EXPECT_EQ(temporaries, 0u) << "the failed write left its temporary file";
    }
    if (f.when == When::Writing && f.sig == SIGKILL) {
      // One write's temporaries: the compressed image and, while its header is made, the
      // header-only file beside it.
      EXPECT_GE(temporaries, 1u) << "killed inside one write";
      EXPECT_LE(temporaries, 2u) << "killed inside one write";
    }
  }
}

} // namespace
