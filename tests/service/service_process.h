#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../unit/test_support.h"

extern char** environ;

namespace vantrel::testing {

// The first lines of what AddressSanitizer, UndefinedBehaviorSanitizer,
// ThreadSanitizer and LeakSanitizer print on a fault.
inline constexpr std::array<const char*, 4> kSanitizerReports = {
    "ERROR: AddressSanitizer", ": runtime error: ", "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer"};

// The sanitizer report in a program's output, from its first line on (at
// most `limit` bytes); "" when the output holds none.
inline std::string sanitizer_report(const std::string& output, size_t limit = 12000) {
  size_t first = std::string::npos;
  for (const char* marker : kSanitizerReports) first = std::min(first, output.find(marker));
  if (first == std::string::npos) return "";
  const size_t line = output.rfind('\n', first);
  return output.substr(line == std::string::npos ? 0 : line + 1, limit);
}

// The program these tests start: the one built beside them, or the one
// VANTREL_TEST_BINARY names (an installed /usr/bin/vantrel, say).
inline std::string program_under_test() {
  const char* other = std::getenv("VANTREL_TEST_BINARY");
  return other && *other ? other : VANTREL_BINARY;
}

// The real vantrel program, started with its own HOME, no desktop and a
// BROWSER script that records the URL it is asked to open (an empty value
// in `extra_env` clears a variable). `name` keeps the output of several
// starts in one HOME apart.
//
// When the test is done with it, the program is asked to end as a user's
// session ends it (SIGTERM) and must do so, cleanly, within a deadline; a
// sanitizer report anywhere in its output then fails the test, with the
// report in the failure (the output file goes with the test's HOME). It
// dies with the test thread that started it (PR_SET_PDEATHSIG), so a
// crashed or killed test leaves nobody on 6001.
class ServiceProcess {
 public:
  static constexpr std::chrono::seconds kEndLimit{30};

  explicit ServiceProcess(const fs::path& home, std::map<std::string, std::string> extra_env = {},
                          const std::string& name = "vantrel")
      : home_(home), url_file_(home / "opened-url"), output_(home / (name + ".out")) {
    fs::path browser = home / "record-url";
    write_text(browser, "#!/bin/sh\necho \"$1\" >> '" + url_file_.string() + "'\n");
    fs::permissions(browser, fs::perms(0755));
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["HOME"] = home.string();
    env["BROWSER"] = browser.string();
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    for (auto& [k, v] : extra_env) env[k] = v;
    spawn(env);
  }

  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  ~ServiceProcess() {
    if (pid_ > 0 && !status_) end();
    if (const std::string report = sanitizer_report(output()); !report.empty())
      ADD_FAILURE() << "the program under test printed a sanitizer report:\n" << report;
  }

  // Ends the program as a crash would: SIGKILL, nothing saved on the way
  // out. Its output is still checked for sanitizer reports.
  void crash() {
    if (pid_ <= 0 || status_) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = decode(status);
  }

  // The exit status once the process ended within `limit` (128 + the
  // signal when a signal ended it).
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = decode(status);
      else if (std::chrono::steady_clock::now() >= end) break;
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

  // The URL handed to the browser, once it has been (a deadline for a
  // loaded machine: the start-up and the BROWSER script both take turns).
  std::string opened_url(std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::string text = read_text(url_file_);
      if (!text.empty()) return text.substr(0, text.find('\n'));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

  pid_t pid() const { return pid_; }

  std::string token() const {
    std::string text = read_text(home_ / ".Vantrel" / "user" / "api-token");
    return text.substr(0, text.find('\n'));
  }

  std::string output() const { return read_text(output_); }

 private:
  static int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

  // Everything execve needs is built before the fork: between fork and
  // exec the child of a threaded test may only make system calls.
  void spawn(const std::map<std::string, std::string>& env) {
    std::vector<std::string> env_text;
    for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = program_under_test();
    char* argv[] = {program.data(), nullptr};
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the test ended before the prctl
    const int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) _exit(127);
    dup2(out, 1);
    dup2(out, 2);
    close_range(3, ~0U, 0);
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }

  // SIGTERM, then SIGKILL once the deadline passed; either way the test
  // hears how the program ended when it did not end cleanly.
  void end() {
    kill(pid_, SIGTERM);
    if (auto status = wait_exit(kEndLimit)) {
      // Killed before it printed a word: it had not got as far as taking
      // the signal itself, which is no fault of the program.
      const bool not_started = *status == 128 + SIGTERM && output().empty();
      if (*status != 0 && !not_started)
        ADD_FAILURE() << "the program ended with status " << *status << " when asked to stop (SIGTERM):\n"
                      << tail(output());
      return;
    }
    crash();
    ADD_FAILURE() << "the program did not end within " << kEndLimit.count() << " s of SIGTERM:\n"
                  << tail(output());
  }

  static std::string tail(const std::string& text) {
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
  }

  fs::path home_, url_file_, output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Whether something accepts connections on 127.0.0.1:`port`. The websocket
// server binds on a thread of its own, later than the API answers (much
// later under ThreadSanitizer), so a test that uses it waits for it too.
inline bool port_accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return accepted;
}

inline bool wait_for_port(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!port_accepts(port)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The address a redirect page written by Vantrel sends the browser to,
// from the page's file:// URL.
inline fs::path file_of(const std::string& file_url) {
  std::string path = file_url.substr(std::string("file://").size());
  for (size_t at; (at = path.find('%')) != std::string::npos;)
    path.replace(at, 3, std::string(1, static_cast<char>(std::stoi(path.substr(at + 1, 2), nullptr, 16))));
  return path;
}

inline std::string redirect_target(const std::string& file_url) {
  std::string page = read_text(file_of(file_url));
  auto start = page.find("url=");
  if (start == std::string::npos) return "";
  std::string target = page.substr(start + 4, page.find('"', start) - start - 4);
  for (size_t at; (at = target.find("&amp;")) != std::string::npos;) target.replace(at, 5, "&");
  return target;
}

// The path and query of an absolute http URL.
inline std::string path_of(const std::string& url) {
  auto scheme = url.find("://");
  return url.substr(url.find('/', scheme == std::string::npos ? 0 : scheme + 3));
}

}  // namespace vantrel::testing
