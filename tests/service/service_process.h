#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../unit/test_support.h"

extern char** environ;

namespace vantrel::testing {

// The real vantrel program, started with its own HOME, no desktop and a
// BROWSER script that records the URL it is asked to open (an empty value
// in `extra_env` clears a variable). Killed when the test ends. `name`
// keeps the output of several starts in one HOME apart.
class ServiceProcess {
 public:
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
    std::vector<std::string> env_text;
    for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string program = VANTREL_BINARY;
    char* argv[] = {program.data(), nullptr};
    posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
  }

  ~ServiceProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once the process ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

  // The URL handed to the browser, once it has been.
  std::string opened_url(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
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
