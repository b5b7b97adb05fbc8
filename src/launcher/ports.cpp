// Local tunnel ports from the port sequence file, and the remote ports and
// sockets the site tools report on the nodes.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <stdexcept>

#include "launcher/local_ports.h"
#include "launcher/site_tool_commands.h"
#include "launcher/ports.h"
#include "logs/logger.h"
#include "platform/files.h"
#include "platform/text.h"

namespace vantrel::launcher {
namespace {

constexpr int kRemoteStartLow = 40000;
constexpr int kRemoteStartHigh = 50000;
constexpr int kHighestPort = 65535;

// Reads the whole text as one decimal integer, or gives nothing. "13333x" is refused because
// parsing stops before the end, and a number too large for int is refused through the error code;
// neither throws.
std::optional<int> integer_in(std::string_view text) {
  const std::string trimmed = platform::trim(text);
  int value = 0;
  auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
  return value;
}

// A port in a site tool's answer: an integer, or text holding one.
std::optional<int> port_in(const Json& value) {
  if (value.is_number_integer()) return value.get<int>();
  if (value.is_string()) return integer_in(value.get<std::string>());
  return std::nullopt;
}

int random_start_port() {
  // One generator per thread, so concurrent launches draw numbers without sharing unguarded state.
  // Both ends of the range can come up.
  static thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<int>(kRemoteStartLow, kRemoteStartHigh)(generator);
}

bool holds_marker(const std::string& node, const std::string& marker) {
  // An empty marker is found in every string, so without the first test an unset marker would turn
  // every node into a directly reached one.
  return !marker.empty() && node.find(marker) != std::string::npos;
}

bool refused(const comms::CommandOutcome& result) {
  // Both signs are needed: a command that succeeded may still have printed these words.
  return result.rc != 0 && result.err.find("Connection refused") != std::string::npos;
}

void check_port_range(int port, const std::string& where) {
  if (port < 1 || port > kHighestPort)
    throw platform::JsonFileError(fmt::format("{}: {} is not a port number", where, port));
}


}  // namespace

// Walks up from the stored number to the first port no tunnel holds, then stores the one after it.
// With 13333 in the file and 13333 taken but 13334 free, it returns 13334 and leaves 13335 behind.
int Ports::get_port_from_file() {
  const auto& file = context_.port_file;
  std::optional<std::string> text = platform::read_file(file);
  if (!text) throw platform::JsonFileError(fmt::format("{}: cannot be read", file.string()));
  std::optional<int> stored = integer_in(*text);
  if (!stored) throw platform::JsonFileError(fmt::format("{}: holds no port number: '{}'", file.string(), *text));
  int port = *stored;
  check_port_range(port, file.string());
  while (is_tunnel_running(port, context_.channel->platform)) {
    channel_.log().info(fmt::format("tunnel already exists ({}) -- kill it if you don't need it", port), Json{{"local_port", port}});
    // The port is raised before it is checked, so the loop never asks about a number above 65535;
    // running out of ports ends in the exception.
    check_port_range(++port, file.string());
  }
  // Written before the port is handed out: if the sequence cannot advance, the caller gets an
  // exception and no port.
  if (auto error = platform::write_file_atomically(file, std::to_string(port + 1)))
    throw platform::JsonFileError(fmt::format("{}: cannot be written: {}", file.string(), *error));
  return port;
}

int Ports::get_next_free_local_port(int start_port) {
  // Held until the return, because reading highest_port_used_, testing ports and storing the
  // result must be one step. Otherwise two launches could choose the same port; the atomic alone
  // does not prevent that.
  std::lock_guard guard(port_check_lock());
  if (start_port == 0) start_port = get_port_from_file();
  // With 13340 as the highest port used, a start_port of 13335 begins the search at 13341, while
  // 13400 begins at 13400.
  int port = std::max(highest_port_used_.load() + 1, start_port);
  while (is_tunnel_running(port, context_.channel->platform)) {
    channel_.log().info(fmt::format("tunnel already exists ({}) -- kill it if you don't need it", port), Json{{"local_port", port}});
    ++port;
  }
  // Thrown before the store below, so a failed search leaves highest_port_used_ as it was.
  if (port > kHighestPort) throw std::runtime_error(fmt::format("No free local port at or above {}.", start_port));
  highest_port_used_.store(port);
  return port;
}

// Ends in one of three ways: a final error, an error marked unreachable that may be retried, or a
// port. The port is the tool's answer or, failing that, the random start port, which nothing has
// then confirmed as free.
FreeRemotePort Ports::get_free_remote_port(const std::string& node, bool login_job) {
  channel_.log().info(fmt::format("Finding free remote port on node '{}' for system '{}'.", node,
                         channel_.hpc_data().value("name", channel_.system_name())), Json{{"node", node}, {"system", channel_.system_name()}});
  // The name becomes part of a remote command line, so it is checked before any command is built.
  if (!comms::is_safe_remote_name(node))
    return {.error = fmt::format("Refusing node name '{}': not a plain host name.", node)};
  const int start = random_start_port();
  const std::string port = std::to_string(start);
  // This chooses only the form of the script line. The command goes to the active login host in
  // both cases, unlike in is_remote_port_free, which can connect to the node itself.
  const bool on_node = login_job || holds_marker(node, context_.direct_node_domain_marker);
  const std::string line = on_node ? port_script_on_localhost(channel_.hpc_data(), port)
                                   : port_script_through_login(channel_.hpc_data(), node, port);
  auto result = channel_.exec_ssh_cmd(account_.user(), account_.active_login_host(), ssh_args_for(line), "", channel_.hpc_data());
  // Must come before the parsing: a refused connection would otherwise end in the default start
  // port and hide that the node is not up yet.
  if (refused(result)) return {.error = result.err, .unreachable = true};

  Json answer = channel_.parse_json(result.out);
  if (!answer.is_object() || !answer.contains("port")) {
    channel_.log().warning(fmt::format("get-free-port.sh failed: defaulting to start_port ({})...{}", start, result.out), Json{{"node", node}, {"remote_port", start}});
    return {.port = start};
  }
  if (auto free_port = port_in(answer["port"])) return {.port = *free_port};
  channel_.log().error("could not parse output from get_free_port ... " + result.out, Json{{"node", node}});
  channel_.log().error(fmt::format("'{}' is not a port number", answer["port"].dump()), Json{{"node", node}});
  channel_.log().error(fmt::format("get-free-port.sh failed: defaulting to start_port ({})...{}", start, result.out), Json{{"node", node}, {"remote_port", start}});
  return {.port = start};
}

// Offers `port` to the same site tool that looks for free ports and concludes from the answer: the
// same port back means nothing holds it, another one means it is taken.
RemotePortCheck Ports::is_remote_port_free(const std::string& node, const std::string& port, const std::string& job_id) {
  // "HN" anywhere in the job ID marks a login job, for which the question is put to `node`
  // directly.
  const bool login_job = job_id.find("HN") != std::string::npos;
  channel_.log().info(fmt::format("Checking if remote port '{}' on '{}' is in use.", port, node), Json{{"job_id", job_id}, {"node", node}, {"remote_port", port}});
  if (!comms::is_safe_remote_name(node)) {
    channel_.log().error(fmt::format("Refusing node name '{}': not a plain host name.", node), Json{{"job_id", job_id}, {"node", node}});
    return {};
  }
  comms::CommandOutcome result;
  if (login_job || holds_marker(node, context_.direct_node_domain_marker)) {
    // force_node goes with passing `node` as the host; the script then asks about localhost, so it
    // has to run on the node itself.
    result = channel_.exec_ssh_cmd(account_.user(), node, ssh_args_for(port_script_on_localhost(channel_.hpc_data(), port)), job_id, channel_.hpc_data(),
                          comms::RemoteCall{.force_node = true});
  } else {
    result = channel_.exec_ssh_cmd(account_.user(), account_.active_login_host(),
                          ssh_args_for(port_script_through_login(channel_.hpc_data(), node, port)), job_id, channel_.hpc_data());
  }
  if (refused(result)) return {.unreachable = result.err};

  Json answer = channel_.parse_json(result.out);
  if (!answer.is_object() || !answer.contains("port")) {
    channel_.log().info(fmt::format("get-free-port.sh failed: Assuming port '{}' is in use", port), Json{{"job_id", job_id}, {"node", node}, {"remote_port", port}});
    return {};
  }
  // The tool may answer with a number or with text, and `port` is text, so both are turned into
  // integers before they are compared.
  std::optional<int> answered = port_in(answer["port"]);
  std::optional<int> asked = integer_in(port);
  if (!answered || !asked) {
    channel_.log().error("could not parse output from get_free_port ... " + result.out, Json{{"job_id", job_id}, {"node", node}}, logs::kWithStack);
    return {};
  }
  // Asked about 41000, an answer of 41003 means held and an answer of 41000 means not held.
  return {.held = *answered != *asked};
}

bool Ports::is_unix_socket_in_use(const std::string& job_id, const std::string& socket,
                                           const std::string& node) {
  channel_.log().info(fmt::format("Checking if Unix socket '{}' on '{}' is in use.", socket, node), Json{{"job_id", job_id}, {"node", node}, {"socket", socket}});
  if (!comms::is_safe_remote_name(node)) {
    channel_.log().error(fmt::format("Refusing node name '{}': not a plain host name.", node), Json{{"job_id", job_id}, {"node", node}});
    return false;
  }
  // Decides three things that must agree: the host word in the command, the host connected to and
  // force_node. "localhost" is right only when the command runs on the node.
  const bool on_node = holds_marker(node, context_.direct_node_domain_marker);
  const std::string line =
      site_tool(channel_.hpc_data(), "is-socket-in-use.sh") + " " + (on_node ? "localhost" : remote_word(node)) + " " +
      remote_word(socket);
  const std::string host = on_node ? node : account_.active_login_host();
  auto result =
      channel_.exec_ssh_cmd(account_.user(), host, ssh_args_for(line), job_id, channel_.hpc_data(), comms::RemoteCall{.force_node = on_node});
  Json answer = channel_.parse_json(result.out);
  if (!answer.is_object()) {
    channel_.log().error("Got exception parsing return from command.", {{"output", result.out}, {"command", line}});
    return false;
  }
  // A missing "socket" becomes null, which equals neither 1 nor 0 and so reaches the error at the
  // end. Text such as "1" ends there too, since JSON text never equals a number.
  const Json in_use = answer.value("socket", Json());
  if (in_use == 1) {
    channel_.log().info(fmt::format("Socket file '{}' is in use.", socket), Json{{"job_id", job_id}, {"node", node}, {"socket", socket}});
    return true;
  }
  if (in_use == 0) {
    channel_.log().info(fmt::format("Socket file '{}' is not in use.", socket), Json{{"job_id", job_id}, {"node", node}, {"socket", socket}});
    return false;
  }
  channel_.log().error(fmt::format("Return '{}' was not a 0 or 1 from command: {}.", answer.dump(), line), Json{{"job_id", job_id}, {"node", node}});
  return false;
}

void Ports::delete_app_launch_file(const std::string& job_id) {
  const std::string file = "launch-" + job_id + ".sh";
  // Checked before the name goes into an rm command on the login host; for a refused job ID
  // nothing is run.
  if (!platform::is_plain_file_name(file)) {
    channel_.log().error(fmt::format("Refusing to delete the launch file of job '{}': not a plain job ID.", job_id), Json{{"job_id", job_id}});
    return;
  }
  // The folder stays outside remote_word so that the remote shell can expand the tilde. With -f, a
  // file that is already gone is no error, and the outcome of the command is not looked at.
  const std::string line = "rm -f ~/.Vantrel/launch/" + remote_word(file);
  channel_.exec_ssh_cmd(account_.user(), account_.active_login_host(), ssh_args_for(line), job_id, channel_.hpc_data());
}

}  // namespace vantrel::launcher
