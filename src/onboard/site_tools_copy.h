#pragma once
// Vantrel's own site tools, copied into the user's home on a cluster that
// has none: ~/.vantrel/site-tools/<version>/datools/utils, beside a profile
// (datools/etc/profile.sh) that batch scripts and launch files source, and
// a checksum list that the cluster checks after the copy. A version folder
// whose checksums already match is left as it is; other versions go.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "comms/remote_communicator.h"

namespace vantrel::onboard {

// One file of the copy: its path below the version folder, its bytes and
// whether it is executable; a link has `link_target` instead of bytes.
struct ToolFile {
  std::string path;
  std::string bytes;
  bool executable = false;
  std::string link_target;
};

// The files of the local tools folder (…/datools/utils) and the profile,
// in name order. Empty with `error` set when the folder cannot be read.
struct ToolSet {
  std::vector<ToolFile> files;
  std::string error;
};
ToolSet tool_set(const std::filesystem::path& local_utils, const std::string& projects_home);

// "<sha256>  <path>" lines of the files (links excluded), as sha256sum -c reads them.
std::string checksum_list(const std::vector<ToolFile>& files);

// The remote shell commands of the copy, in order: prepare the incoming
// folder, write each file (in pieces of at most `piece_bytes` of base64),
// then check and move into place. Pure, for the tests.
std::vector<std::string> copy_commands(const ToolSet& tools, const std::string& tools_root,
                                       const std::string& version, size_t piece_bytes = 60000);

// Copies the tools over `channel` as `user` on `host` (the system record
// `hpc`'s options) unless the cluster has this version already. The error
// is the user's message; nothing on the cluster outside
// ~/.vantrel/site-tools is touched.
std::optional<std::string> install_site_tools(comms::RemoteCommunicator& channel, const std::string& user,
                                              const std::string& host, const comms::Json& hpc,
                                              const std::filesystem::path& local_utils,
                                              const std::string& remote_home, const std::string& version);

}  // namespace vantrel::onboard
