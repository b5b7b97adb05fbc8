// Children started from a threaded service: descriptors closed exactly
// once, nothing inherited, exec failures reported by the parent, and no
// wait on a child without a limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/pty_session.h"
#include "test_support.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The shell's own open descriptors below 256, listed with built-ins only
// (reading the folder, or a redirection, would open descriptors itself).
const std::string kListDescriptors =
    "n=0; while [ $n -lt 256 ]; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; n=$((n+1)); done; true";

std::string sorted_words(const std::string& text) {
  std::vector<int> numbers;
  std::istringstream words(text);
  for (int n; words >> n;) numbers.push_back(n);
  std::sort(numbers.begin(), numbers.end());
  std::string joined;
  for (int n : numbers) joined += (joined.empty() ? "" : " ") + std::to_string(n);
  return joined;
}

bool wait_for_file(const std::filesystem::path& path) {
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms))
    if (std::filesystem::exists(path)) return true;
  return false;
}

// A descriptor of the service that is not close-on-exec (a library may
// open one that way): no child may get it.
class LeakedDescriptor {
 public:
  LeakedDescriptor() : fd_(open("/dev/null", O_RDONLY)) {}
  ~LeakedDescriptor() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(Process, ChildrenInheritOnlyTheStandardDescriptors) {
  LeakedDescriptor leaked;
  ASSERT_GT(leaked.fd(), 2);
  const std::vector<std::string> list = {"/bin/sh", "-c", kListDescriptors};

  EXPECT_EQ(sorted_words(platform::run_process(list, {}).out), "0 1 2");

  std::string streamed;
  auto keep = [&](const std::string& line) -> std::optional<std::string> {
    streamed += line;
    return std::nullopt;
  };
  EXPECT_EQ(platform::stream_process(list, std::nullopt, keep), 0);
  EXPECT_EQ(sorted_words(streamed), "0 1 2");

  platform::PtySession session(list);
  std::string shown = session.read_to_end(10);
  EXPECT_EQ(sorted_words(shown), "0 1 2") << shown;
  EXPECT_EQ(session.wait_exit(10), 0);

  // The two that run on their own write what they see to a file.
  testing::TempDir dir;
  const auto detached = dir.path() / "detached", watched = dir.path() / "watched";
  auto to_file = [](const std::filesystem::path& file) {
    return std::vector<std::string>{"/bin/sh", "-c", "exec > " + file.string() + ".part; " + kListDescriptors +
                                                         "; mv " + file.string() + ".part " + file.string()};
  };
  EXPECT_EQ(platform::spawn_detached(to_file(detached), platform::current_environment()), std::nullopt);
  ASSERT_TRUE(wait_for_file(detached));
  EXPECT_EQ(sorted_words(testing::read_text(detached)), "0 1 2");
  EXPECT_EQ(platform::start_and_watch(to_file(watched), 10), platform::StartOutcome::Succeeded);
  EXPECT_EQ(sorted_words(testing::read_text(watched)), "0 1 2");
}

// A child that closes one output early and then outlives its time limit:
// the descriptor the service closed at that point is soon reused by
// another thread's open, and the time-out must not close it again.
TEST(Process, ATimedOutRunClosesNoDescriptorOfAnotherThread) {
  std::atomic<bool> running{true};
  std::vector<int> opened;
  std::thread opener([&] {
    while (running && opened.size() < 400) {
      opened.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
      std::this_thread::sleep_for(1ms);
    }
  });
  platform::ProcessOptions options;
  options.time_limit_s = 0.3;
  for (int i = 0; i < 3; ++i) {
    auto result = platform::run_process({"/bin/sh", "-c", "exec 2>&-; sleep 30"}, options);
    EXPECT_TRUE(result.timed_out);
  }
  running = false;
  opener.join();
  int closed_by_someone_else = 0;
  for (int fd : opened) {
    if (fcntl(fd, F_GETFD) < 0) ++closed_by_someone_else;
    close(fd);
  }
  EXPECT_EQ(closed_by_someone_else, 0);
}

// Outputs closed, program still running: the wait for its end keeps the
// time limit instead of waiting as long as the program likes.
TEST(Process, TheWaitForTheEndKeepsTheTimeLimit) {
  platform::ProcessOptions options;
  options.time_limit_s = 0.5;
  const auto started = Clock::now();
  auto result = platform::run_process({"/bin/sh", "-c", "exec >&- 2>&-; sleep 30"}, options);
  EXPECT_LT(Clock::now() - started, 15s);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.rc, platform::kTimedOutCode);
}

// What a failed start says is built by the parent (the child may not
// allocate), and says the same as the program's own error would have.
TEST(Process, AProgramThatCannotRunIsReportedByEveryStarter) {
  testing::TempDir dir;
  const auto not_executable = dir.path() / "plain";
  testing::write_text(not_executable, "echo hi\n");
  chmod(not_executable.c_str(), 0644);
  const struct {
    std::string program;
    std::string error;
  } cases[] = {{"/no/such/program", "No such file or directory"},
               {"no-such-program-on-any-path", "No such file or directory"},
               {not_executable.string(), "Permission denied"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto run = platform::run_process({c.program}, {});
    EXPECT_EQ(run.rc, 127);
    EXPECT_EQ(run.err, c.error);
    platform::ProcessOptions merged;
    merged.merge_error_output = true;
    EXPECT_EQ(platform::run_process({c.program}, merged).out, c.error);

    std::vector<std::string> lines;
    auto keep = [&](const std::string& line) -> std::optional<std::string> {
      lines.push_back(line);
      return std::nullopt;
    };
    EXPECT_EQ(platform::stream_process({c.program}, std::nullopt, keep), 127);
    EXPECT_EQ(lines, std::vector<std::string>{c.error});

    platform::PtySession session({c.program});
    EXPECT_EQ(session.read_to_end(10), c.program + ": " + c.error + "\r\n");
    EXPECT_EQ(session.wait_exit(10), 127);

    EXPECT_EQ(platform::spawn_detached({c.program}, {}), c.error + ": " + c.program);
    EXPECT_EQ(platform::start_and_watch({c.program}, 5), platform::StartOutcome::NotStarted);
  }
}

// Found on PATH as execvp finds it; a script without a "#!" line runs
// under /bin/sh.
TEST(Process, ProgramsAreFoundOnThePathAndScriptsWithoutMagicRunUnderSh) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "bin" / "greet", "echo \"hello $1\"\n");
  chmod((dir.path() / "bin" / "greet").c_str(), 0755);
  testing::ScopedEnv path("PATH", (dir.path().string() + "/none:" + (dir.path() / "bin").string() + ":/usr/bin:/bin").c_str());
  auto run = platform::run_process({"greet", "you"}, {});
  EXPECT_EQ(run.rc, 0) << run.err;
  EXPECT_EQ(run.out, "hello you\n");
}

// Everything the terminal's child gets is prepared before the fork, a
// large environment included.
// A streamed child started by a process that then dies by SIGKILL: a copy
// (ends_with_service) ends with it, a tunnel carries on.
TEST(Process, AStreamedChildEndsWithAKilledServiceOnlyWhenAskedTo) {
  for (const bool ends : {true, false}) {
    int pids[2];
    ASSERT_EQ(pipe(pids), 0);
    const pid_t service = fork();
    if (service == 0) {
      close(pids[0]);
      platform::stream_process({"sleep", "30"}, std::nullopt, [](const std::string&) { return std::nullopt; }, "",
                               [&](int pid) { (void)!write(pids[1], &pid, sizeof pid); }, ends);
      _exit(0);
    }
    close(pids[1]);
    int child = 0;
    ASSERT_EQ(read(pids[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(pids[0]);
    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      // The orphan is reparented; once ended it is no longer a running sleep.
      const std::string stat = testing::read_text("/proc/" + std::to_string(child) + "/stat");
      gone = stat.empty() || stat.find(") Z") != std::string::npos;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(gone, ends) << "ends_with_service " << ends;
    kill(child, SIGKILL);
  }
}

TEST(PtySession, TheChildGetsALargeEnvironmentWhole) {
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
  for (int i = 0; i < 2000; ++i) env["VANTREL_TEST_" + std::to_string(i)] = std::string(100, 'a' + i % 26);
  platform::PtySession session({"/bin/sh", "-c", "echo \"[$VANTREL_TEST_1999]\"; env | grep -c '^VANTREL_TEST_'"}, env);
  std::string shown = session.read_to_end(20);
  EXPECT_NE(shown.find("[" + std::string(100, 'a' + 1999 % 26) + "]"), std::string::npos) << shown;
  EXPECT_NE(shown.find("2000"), std::string::npos) << shown;
  EXPECT_EQ(session.wait_exit(10), 0);
}

}  // namespace
}  // namespace vantrel
