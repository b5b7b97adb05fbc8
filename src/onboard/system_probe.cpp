/*
 * Tries out a system over ssh and, if it suits, prepares it and builds its entry. probe_system
 * goes straight through: it checks the key file, runs the probe script in a login shell, reads the
 * report, detects the scheduler, copies the site tools and composes the record. Each step needs
 * the result of the one before, and a failure ends the run with a status and a message. The same
 * channel and draft record serve both the probe and the copy.
 */
#include "onboard/system_probe.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "comms/remote_communicator.h"
#include "comms/user_key_systems.h"
#include "logs/logger.h"
#include "onboard/probe.h"
#include "onboard/site_tools_copy.h"
#include "onboard/ssh_failure.h"
#include "platform/shell_words.h"

namespace vantrel::onboard {

namespace fs = std::filesystem;
using platform::shell_quote;

namespace {

// `detected` and `entry` keep their defaults here, so a caller has to look at `status` before
// using them.
ProbeOutcome refused(int status, std::string error) {
  ProbeOutcome outcome;
  outcome.status = status;
  outcome.error = std::move(error);
  return outcome;
}

std::optional<std::string> key_file_error(const std::string& key_file) {
  // No key file is a valid request: draft_record then leaves the field out.
  if (key_file.empty()) return std::nullopt;
  std::error_code ec;
  // With `ec` given, a path that cannot be examined counts as missing instead of throwing.
  if (!fs::is_regular_file(key_file, ec)) return fmt::format("The key file {} does not exist.", key_file);
  if (::access(key_file.c_str(), R_OK) != 0) return fmt::format("The key file {} cannot be read.", key_file);
  return std::nullopt;
}

std::string sign_in_error(const comms::CommandOutcome& result, const AddRequest& request) {
  const std::string& said = result.err.empty() ? result.out : result.err;
  // Looked for ahead of explain_ssh_failure, because ssh usually goes on to print "Permission
  // denied", which would be explained as a key the host does not accept.
  if (said.find("UNPROTECTED PRIVATE KEY FILE") != std::string::npos)
    return fmt::format("ssh refuses the key file {}: other users can read it. Make it yours alone "
                       "(chmod 600) and add the system again.",
                       request.key_file);
  return explain_ssh_failure(result.rc, said, request.user, request.host).message;
}

}  // namespace

comms::Json draft_record(const AddRequest& request) {
  comms::Json record = {{"name", request.name},
                        {"auth_type", comms::kUserKeyAuthType},
                        {"dns", comms::Json::array({request.host})},
                        {"user", request.user}};
  if (!request.key_file.empty()) record["key_file"] = request.key_file;
  return record;
}

ProbeOutcome probe_system(const AddRequest& request, const ProbeSettings& settings) {
  const auto started = std::chrono::steady_clock::now();
  if (auto error = key_file_error(request.key_file)) return refused(400, *error);
  const comms::Json draft = draft_record(request);
  comms::RemoteCommunicator channel(request.name, draft, settings.log, settings.channel);
  comms::RemoteCall call;
  call.check_output = false;
  call.retry = false;
  call.posix_shell = true;
  // The inner quoting makes the script one argument of bash -c, the outer one makes the whole
  // command one word. The -l reads the login start-up files, so the script runs in the environment
  // the user gets at sign-in.
  const std::string command = shell_quote("/bin/bash -l -c " + shell_quote(probe_script()));
  const comms::CommandOutcome result = channel.exec_ssh_cmd(request.user, request.host, command, "", draft, call);
  const ProbeReport report = read_probe_output(result.out);
  const comms::Json fields = {{"system", request.name}, {"host", request.host}, {"rc", result.rc}};
  // The report decides, not the exit status: with neither a home nor a complete answer the sign-in
  // is taken to have failed, and what ssh printed gives the reason.
  if (report.home.empty() && !report.complete) {
    settings.log.warning("system probe: no sign-in", fields);
    return refused(422, sign_in_error(result, request));
  }
  // The home must be an absolute path, since the folder that the copy creates and replaces is
  // built from it.
  if (!report.complete || report.home.empty() || report.home.front() != '/') {
    settings.log.warning("system probe: answer cut short", fields);
    return refused(422, fmt::format("The probe of {} stopped before it finished (exit status {}).", request.host,
                                    result.rc));
  }
  ProbeOutcome outcome;
  outcome.detected = detect_system(report, request.host);
  // An empty scheduler is the sign that detection failed. Returning here, before the copy, leaves
  // no tools on a cluster that cannot be used.
  if (outcome.detected.scheduler.empty()) return refused(422, outcome.detected.error);
  if (auto error = install_site_tools(channel, request.user, request.host, draft, settings.local_tools, report.home,
                                      settings.version))
    return refused(422, *error);
  // install_site_tools gets its folder from the same function and arguments, so the record points
  // to the folder just checked or filled.
  const std::string projects_home = site_tools_folder(report.home, settings.version);
  outcome.entry = system_entry(request, outcome.detected, projects_home, settings.version);
  // Taken after the copy, so the time covers both the probe and the tools.
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  settings.log.info("system probed",
                    {{"system", request.name}, {"host", request.host}, {"scheduler", outcome.detected.scheduler},
                     {"queues", outcome.detected.queues.size()}, {"seconds", outcome.seconds}});
  return outcome;
}

}  // namespace vantrel::onboard
