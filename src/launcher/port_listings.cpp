/*
 * Matches a port number or socket path against text the caller has already fetched, so nothing
 * here runs a process or keeps state. The forward checks walk an argument list for "-L" and
 * compare only the listening end of each spec. The netstat check cuts the listing into lines and
 * blank-separated fields and compares the end of the second.
 */
#include "launcher/port_listings.h"

#include <cctype>

#include "platform/text.h"

namespace vantrel::launcher {
namespace {

bool spec_starts_with_port(std::string_view spec, const std::string& port) {
  const auto fields = platform::split(spec, ':');
  if (fields.size() >= 2 && fields[0] == port) return true;  // port:host:hostport
  return fields.size() >= 4 && fields[1] == port;             // bind_address:port:host:hostport
}

std::vector<std::string_view> blank_separated(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

bool arguments_forward_port(const std::vector<std::string>& arguments, int local_port) {
  const std::string port = std::to_string(local_port);
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string_view word = arguments[i];
    if (word == "-L" && i + 1 < arguments.size() && spec_starts_with_port(arguments[i + 1], port)) return true;
    if (word.size() > 2 && word.substr(0, 2) == "-L" && spec_starts_with_port(word.substr(2), port)) return true;
  }
  return false;
}

bool arguments_forward_socket(const std::vector<std::string>& arguments, std::string_view socket) {
  // An empty path would otherwise match any spec that begins with a colon.
  if (socket.empty()) return false;
  auto listens_on_socket = [socket](std::string_view spec) {
    // The colon right after the path makes the match exact: "/run/a.sock" does not match a spec
    // for "/run/a.sock2:host:22".
    return spec.size() > socket.size() && spec.substr(0, socket.size()) == socket && spec[socket.size()] == ':';
  };
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string_view word = arguments[i];
    if (word == "-L" && i + 1 < arguments.size() && listens_on_socket(arguments[i + 1])) return true;
    if (word.size() > 2 && word.substr(0, 2) == "-L" && listens_on_socket(word.substr(2))) return true;
  }
  return false;
}

bool netstat_lists_port(std::string_view netstat_output, int local_port) {
  const std::string suffix = ":" + std::to_string(local_port);
  for (const auto& line : platform::split(netstat_output, '\n')) {
    const auto fields = blank_separated(line);
    if (fields.size() >= 2 && ends_with(fields[1], suffix)) return true;
  }
  return false;
}

}  // namespace vantrel::launcher
