/*
 * Tells whether a local port is in use and which processes forward a port or socket, and writes
 * the file that puts the local port sequence above the cached ports. On Linux the process checks
 * read each cmdline under `proc`, split it into arguments and pass them to a matcher; macOS asks
 * ps, Windows netstat. Whatever cannot be read counts as no match. Nothing is kept between calls,
 * so an answer may be outdated once it is used.
 */
#include "launcher/local_ports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include "comms/jobs_cache.h"
#include "logs/log_system.h"
#include "platform/files.h"
#include "platform/port_owners.h"
#include "platform/text.h"

namespace vantrel::launcher {
namespace {

using platform::Json;

// A cached local port: a number, or text holding one; nothing for "" and
// anything else.
std::optional<int> port_of(const Json& value) {
  if (value.is_number_integer()) return value.get<int>();
  if (!value.is_string()) return std::nullopt;
  const std::string text = platform::trim(value.get<std::string>());
  int port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be the number: "5901x" gives nothing, and so does a number too large for
  // int.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return port;
}

// Starts from kBasePort, so an empty or malformed cache yields that value and smaller cached ports
// never lower it.
int largest_cached_port(const Json& cache) {
  int largest = kBasePort;
  if (!cache.is_object()) return largest;
  for (const auto& [system, jobs] : cache.items()) {
    if (!jobs.is_object()) continue;
    for (const auto& [job_id, record] : jobs.items()) {
      if (!record.is_object() || !record.contains("apps") || !record["apps"].is_array()) continue;
      for (const Json& app : record["apps"]) {
        if (!app.is_object() || !app.contains("local_port")) continue;
        if (auto port = port_of(app["local_port"])) largest = std::max(largest, *port);
      }
    }
  }
  return largest;
}

// Each NUL ends one argument, so empty arguments keep their place: "ssh\0\0-N\0" gives "ssh", "",
// "-N". A last word without its NUL is kept too, and empty text gives an empty list, which
// matchers must accept.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c != '\0') {
      word += c;
      continue;
    }
    words.push_back(word);
    word.clear();
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// The processes whose arguments `match` says yes to, read from /proc
// (Linux); only the first with `first_only`.
std::vector<int> processes_whose_arguments(const std::filesystem::path& proc,
                                           const std::function<bool(const std::vector<std::string>&)>& match,
                                           bool first_only) {
  std::vector<int> pids;
  DIR* dir = opendir(proc.c_str());
  if (!dir) return pids;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Only numeric names are processes. Nine digits at most keep std::stoi below within int:
    // 999999999 fits, a longer number might throw.
    if (name.empty() || name.size() > 9 ||
        !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    // Processes end while we look; a file that is gone is just skipped.
    auto cmdline = platform::read_file(proc / name / "cmdline");
    if (!cmdline || !match(split_nul(*cmdline))) continue;
    pids.push_back(std::stoi(name));
    // Leaves the loop rather than the function, so that closedir still runs.
    if (first_only) break;
  }
  closedir(dir);
  return pids;
}

// macOS has no /proc: ps lists every process's arguments, joined by blanks.
bool ps_lists_forward(int local_port, platform::CommandRunner& runner) {
  // "ww" keeps ps from cutting long command lines, and "command=" drops the header line.
  platform::CommandRequest request{{"/bin/ps", "-axww", "-o", "command="}, std::nullopt, 10.0, ""};
  auto result = runner.run(request);
  if (result.rc != 0) return false;
  for (const auto& line : platform::split(result.out, '\n')) {
    std::vector<std::string> words;
    for (auto& word : platform::split(line, ' '))
      if (!word.empty()) words.push_back(word);
    // An argument that itself contains blanks arrives here as several words, unlike on the /proc
    // path.
    if (arguments_forward_port(words, local_port)) return true;
  }
  return false;
}

bool netstat_shows_port(int local_port, platform::CommandRunner& runner) {
  platform::CommandRequest request{{"netstat", "-an"}, std::nullopt, 30.0, ""};
  auto result = runner.run(request);
  if (result.rc != 0) {
    logs::file_logger("utils").error("exception processing  netstat -n", {{"rc", result.rc}, {"stderr", result.err}},
                                     logs::kWithStack);
    return false;
  }
  return netstat_lists_port(result.out, local_port);
}

}  // namespace

void create_local_port_file(const std::filesystem::path& jobs_cache_file, const std::filesystem::path& port_file) {
  // With cached ports 9001 and 9007, and kBasePort below them, the file receives 9008.
  const int next = largest_cached_port(comms::retrieve_jobs_cache_file(jobs_cache_file)) + 1;
  platform::write_file_or_throw(port_file, std::to_string(next));
}

bool proc_has_forward(int local_port, const std::filesystem::path& proc) {
  return !processes_whose_arguments(proc, [local_port](const std::vector<std::string>& arguments) {
            return arguments_forward_port(arguments, local_port);
          }, true).empty();
}

std::vector<int> processes_forwarding_socket(const std::filesystem::path& socket, const std::filesystem::path& proc) {
  return processes_whose_arguments(proc, [&socket](const std::vector<std::string>& arguments) {
    return arguments_forward_socket(arguments, socket.string());
  }, false);
}

std::vector<int> processes_with_arguments(const std::function<bool(const std::vector<std::string>&)>& match,
                                          const std::filesystem::path& proc) {
  return processes_whose_arguments(proc, match, false);
}

// Reads the arguments afresh, so a pid reused since an earlier scan is judged by the process that
// has it now; one that has ended gives false.
bool process_arguments_match(int pid, const std::function<bool(const std::vector<std::string>&)>& match,
                             const std::filesystem::path& proc) {
  auto cmdline = platform::read_file(proc / std::to_string(pid) / "cmdline");
  return cmdline && match(split_nul(*cmdline));
}

bool process_forwards_socket(int pid, const std::filesystem::path& socket, const std::filesystem::path& proc) {
  auto cmdline = platform::read_file(proc / std::to_string(pid) / "cmdline");
  return cmdline && arguments_forward_socket(split_nul(*cmdline), socket.string());
}

bool process_forwards_port(int pid, int local_port, const std::filesystem::path& proc) {
  auto cmdline = platform::read_file(proc / std::to_string(pid) / "cmdline");
  return cmdline && arguments_forward_port(split_nul(*cmdline), local_port);
}

bool loopback_port_taken(int local_port) {
  // Port 0 would let the system pick a free port, and the cast below would wrap 65616 to 80.
  if (local_port <= 0 || local_port > 65535) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(local_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // errno is read before close, which could overwrite it.
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

// True means the port is in use or a process claims to forward it, not that the tunnel works:
// another program on the port gives true as well.
bool is_tunnel_running(int local_port, platform::Platform platform, platform::CommandRunner& runner) {
  switch (platform) {
    case platform::Platform::Windows:
      return netstat_shows_port(local_port, runner);
    case platform::Platform::Darwin:
      return ps_lists_forward(local_port, runner) || loopback_port_taken(local_port);
    case platform::Platform::Linux:
      break;
  }
  // The argument scan comes first and can find a forward that has not bound its port yet; the
  // later checks run only when it finds none.
  return proc_has_forward(local_port) || loopback_port_taken(local_port) ||
         platform::port_listener(local_port, 0) != platform::PortListener::None;
}

}  // namespace vantrel::launcher
