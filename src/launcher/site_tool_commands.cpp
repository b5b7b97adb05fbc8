/*
 * Builds command lines for the site tools by passing each outside value through remote_word, then
 * quoting the whole line again wherever a further shell will read it.
 */
#include "launcher/site_tool_commands.h"

#include <algorithm>
#include <cctype>

#include "platform/shell_words.h"

namespace vantrel::launcher {
namespace {

bool is_plain_word_char(unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '/'; }

std::string cray_of(const platform::Json& hpc) {
  auto it = hpc.find("cray");
  // A string is taken raw because dump() would add JSON quotes; other values use their JSON text,
  // so 1 gives "1" and true gives "true".
  if (it == hpc.end() || it->is_null()) return "0";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

std::string remote_word(std::string_view word) {
  // all_of is true for an empty word, which unquoted would vanish from the command and shift the
  // later arguments.
  if (!word.empty() && std::all_of(word.begin(), word.end(), is_plain_word_char)) return std::string(word);
  return platform::shell_quote(word);
}

std::string site_tool(const platform::Json& hpc, const std::string& tool) {
  auto it = hpc.find("projects_home");
  const std::string projects_home = it != hpc.end() && it->is_string() ? it->get<std::string>() : "";
  return remote_word(projects_home + "/datools/utils/" + tool);
}

std::string ssh_args_for(const std::string& remote_line) { return platform::shell_quote(remote_line); }

std::string port_script_through_login(const platform::Json& hpc, const std::string& node, const std::string& port) {
  // Words are quoted here for the inner bash; the outer quoting below is removed by the shell that
  // starts it.
  const std::string inner = "IS_CRAY=" + remote_word(cray_of(hpc)) + " " + site_tool(hpc, "get-free-port.sh") + " " +
                            remote_word(node) + " " + remote_word(port);
  return "bash -c " + platform::shell_quote(inner);
}

std::string port_script_on_localhost(const platform::Json& hpc, const std::string& port) {
  return site_tool(hpc, "get-free-port.sh") + " localhost " + remote_word(port);
}

}  // namespace vantrel::launcher
