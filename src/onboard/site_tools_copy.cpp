/*
 * Turns a local folder of tools into remote shell commands that carry the files as base64 text,
 * and runs those commands over ssh. install_site_tools drives it: it gathers the files in memory,
 * asks the cluster whether its folder already matches the same checksum list, and otherwise sends
 * the commands in batches. The batches write below an incoming folder, and the last command alone
 * checks the sums and swaps that folder in for the version folder. It must therefore run after all
 * the others have succeeded.
 */
#include "onboard/site_tools_copy.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "onboard/system_record.h"
#include "platform/base64.h"
#include "platform/shell_words.h"

namespace vantrel::onboard {

namespace fs = std::filesystem;
using platform::shell_quote;

namespace {

// Each byte gives two lower-case digits, high half first, as sha256sum prints them: the byte 10
// becomes "0a".
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The folder is quoted and fixed when the text is made, while WORKDIR is worked out when the
// profile is sourced: a value already set there is kept, an unset or empty one becomes the home.
std::string profile_text(const std::string& projects_home) {
  return "# Written by Vantrel beside the site tools it copied here. Batch scripts\n"
         "# and application launches source it; nothing else does.\n"
         "export PROJECTS_HOME=" + shell_quote(projects_home) + "\n"
         "export WORKDIR=\"${WORKDIR:-$HOME}\"\n";
}

// An empty file gives an empty string; nullopt means that the file could not be opened.
std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A command of the copy: one ssh run on the shared connection.
std::optional<std::string> run(comms::RemoteCommunicator& channel, const std::string& user, const std::string& host,
                               const comms::Json& hpc, const std::string& command, comms::CommandOutcome* outcome = nullptr) {
  // The returned text is the error, so nullopt means success. The reason is stderr, else stdout,
  // else the exit status, and so is never empty on failure. `outcome` is filled in either case.
  comms::RemoteCall call;
  call.check_output = false;
  call.retry = false;
  call.log_message = false;
  call.posix_shell = true;
  // Quoted once more as a whole, on top of the quoting inside the command, so that it is handed
  // over as one word.
  comms::CommandOutcome result = channel.exec_ssh_cmd(user, host, shell_quote(command), "", hpc, call);
  if (outcome) *outcome = result;
  if (result.rc == 0) return std::nullopt;
  std::string reason = !result.err.empty() ? result.err : result.out;
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return reason.empty() ? fmt::format("exit status {}", result.rc) : reason;
}

}  // namespace

ToolSet tool_set(const fs::path& local_utils, const std::string& projects_home) {
  ToolSet set;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(local_utils, ec)) entries.push_back(entry.path());
  if (ec || entries.empty()) {
    set.error = fmt::format("Vantrel's site tools are missing here ({}).", local_utils.string());
    return set;
  }
  // A directory is listed in no fixed order. install_site_tools compares checksum lists as text,
  // so without the sort equal files could look like a different copy.
  std::sort(entries.begin(), entries.end());
  for (const auto& path : entries) {
    const std::string name = path.filename().string();
    if (name == "__pycache__") continue;
    ToolFile file{"datools/utils/" + name, "", false, ""};
    // Links are tested first: is_regular_file follows a link, and would have the target's bytes
    // copied in place of the link.
    if (fs::is_symlink(path, ec)) {
      file.link_target = fs::read_symlink(path, ec).string();
    } else if (fs::is_regular_file(path, ec)) {
      auto bytes = read_bytes(path);
      if (!bytes) {
        set.error = fmt::format("Vantrel's site tool {} cannot be read.", path.string());
        set.files.clear();
        return set;
      }
      file.bytes = std::move(*bytes);
      file.executable = (fs::status(path, ec).permissions() & fs::perms::owner_exec) != fs::perms::none;
    } else {
      // Subfolders and other special entries are left out; the copy holds one flat folder of
      // tools.
      continue;
    }
    set.files.push_back(std::move(file));
  }
  // The profile contains projects_home, so its checksum, and with it the whole list, differs
  // between two target folders.
  set.files.push_back({"datools/etc/profile.sh", profile_text(projects_home), false, ""});
  return set;
}

// The paths are relative to the version folder, so the check has to run from inside it.
std::string checksum_list(const std::vector<ToolFile>& files) {
  std::string list;
  for (const auto& file : files)
    if (file.link_target.empty()) list += sha256_hex(file.bytes) + "  " + file.path + "\n";
  return list;
}

std::vector<std::string> copy_commands(const ToolSet& tools, const std::string& tools_root, const std::string& version,
                                       size_t piece_bytes) {
  const std::string incoming = tools_root + "/.incoming-" + version;
  const std::string q_incoming = shell_quote(incoming);
  std::vector<std::string> commands;
  // Leftovers of a copy that broke off are cleared first; ln -s, for one, fails where the link
  // already exists.
  commands.push_back("umask 022 && rm -rf " + q_incoming + " && mkdir -p " + q_incoming + "/datools/utils " +
                     q_incoming + "/datools/etc");
  std::vector<ToolFile> files = tools.files;
  // The list travels as one more file. It is made from tools.files, so it has no line for itself.
  files.push_back({"SHA256SUMS", checksum_list(tools.files), false, ""});
  for (const auto& file : files) {
    const std::string target = shell_quote(incoming + "/" + file.path);
    if (!file.link_target.empty()) {
      commands.push_back("ln -s " + shell_quote(file.link_target) + " " + target);
      continue;
    }
    const std::string encoded = platform::base64_encode(file.bytes);
    const std::string part = shell_quote(incoming + "/" + file.path + ".b64");
    // The first piece creates the .b64 file and later ones append: 150000 characters in pieces of
    // 60000 start at 0, 60000 and 120000. A piece may end anywhere, since decoding waits for the
    // joined text. An empty file still gets one round, which creates an empty .b64 to decode.
    // piece_bytes must be above zero, or `at` would not advance.
    for (size_t at = 0; at < encoded.size() || at == 0; at += piece_bytes) {
      commands.push_back("printf '%s' " + shell_quote(encoded.substr(at, piece_bytes)) + (at == 0 ? " > " : " >> ") + part);
      if (encoded.empty()) break;
    }
    commands.push_back("base64 -d " + part + " > " + target + " && rm -f " + part +
                       (file.executable ? " && chmod 755 " + target : ""));
  }
  // Checked where it landed, then moved into place whole; other versions go.
  const std::string q_final = shell_quote(tools_root + "/" + version);
  // The && chain stops at the first failure, so the old version folder is removed only once the
  // new files have passed their checksums.
  commands.push_back("cd " + q_incoming + " && sha256sum -c --quiet SHA256SUMS && cd .. && rm -rf " + q_final +
                     " && mv " + q_incoming + " " + q_final + " && for d in " + shell_quote(tools_root) +
                     "/*; do [ \"$d\" = " + q_final + " ] || rm -rf \"$d\"; done");
  return commands;
}

std::optional<std::string> install_site_tools(comms::RemoteCommunicator& channel, const std::string& user,
                                              const std::string& host, const comms::Json& hpc,
                                              const fs::path& local_utils, const std::string& remote_home,
                                              const std::string& version) {
  const std::string projects_home = site_tools_folder(remote_home, version);
  const ToolSet tools = tool_set(local_utils, projects_home);
  if (!tools.error.empty()) return tools.error;
  // Cuts off the version: "/home/u/.vantrel/site-tools/1.2" becomes "/home/u/.vantrel/site-tools".
  // This needs a version without a slash.
  const std::string tools_root = projects_home.substr(0, projects_home.rfind('/'));
  // The same version with the same files is there already: nothing to copy.
  comms::CommandOutcome current;
  const std::string check = "cd " + shell_quote(projects_home) + " 2>/dev/null && sha256sum -c --quiet SHA256SUMS >/dev/null 2>&1 && cat SHA256SUMS";
  // Both halves are needed: the remote check shows that the files there match their own list, the
  // comparison that this list is the local one.
  if (!run(channel, user, host, hpc, check, &current) && trimmed(current.out) == trimmed(checksum_list(tools.files)))
    return std::nullopt;
  // The file writes go in batches of about 100 kB of command text, so a
  // copy is a few runs on the shared connection rather than one per file.
  std::vector<std::string> commands = copy_commands(tools, tools_root, version);
  // Kept out of the batches so that it runs last and its failure gets a message of its own.
  const std::string final_check = commands.back();
  commands.pop_back();
  std::string batch;
  for (size_t i = 0; i <= commands.size(); ++i) {
    // The loop goes one index past the end to send what is left. Commands of 60000, 30000 and
    // 20000 characters make two batches: the first two join to 90004 with " && ", and the third
    // would pass 100000. A longer single command goes alone.
    const bool flush = i == commands.size() || (!batch.empty() && batch.size() + commands[i].size() > 100000);
    if (flush && !batch.empty()) {
      if (auto error = run(channel, user, host, hpc, batch))
        return fmt::format("Could not copy Vantrel's site tools to {} on {}: {}", projects_home, host, *error);
      batch.clear();
    }
    if (i < commands.size()) batch += (batch.empty() ? "" : " && ") + commands[i];
  }
  if (auto error = run(channel, user, host, hpc, final_check))
    return fmt::format("Vantrel's site tools arrived damaged in {} on {} and were not used: {}", projects_home, host,
                       *error);
  return std::nullopt;
}

}  // namespace vantrel::onboard
