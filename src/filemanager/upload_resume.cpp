/*
 * Carries on a cut upload with rsync on a thread of its own and reports through a stream file.
 * resume_upload checks the local side and refuses at once if that fails; from then on the result
 * shows only in the stream. Each try asks the login host how much it holds, then starts rsync for
 * the rest, and a failed try moves on to another login host. The stream ends with kEndMarker or
 * kErrorMarker, written after the last try.
 */
#include "filemanager/upload_resume.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "filemanager/copy_watch.h"
#include "filemanager/file_manager.h"
#include "filemanager/remote_path_resolution.h"
#include "filemanager/stream_files.h"
#include "filemanager/upload_resume_plan.h"
#include "launcher/system_launcher.h"
#include "logs/logger.h"
#include "platform/shell_words.h"
#include "platform/thread_owner.h"

namespace vantrel::filemanager {

namespace fs = std::filesystem;

namespace {

// rsync as the workstation's PATH finds it; empty when there is none.
std::string local_rsync_program() {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const fs::path candidate = fs::path(folders.substr(start, end - start)) / "rsync";
    // An empty entry, as in "/a::/b", is skipped rather than read as the current folder. The first
    // folder with a match wins.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

void append_to_stream(const fs::path& out, const std::string& text) {
  // Opened in append mode for each text and closed at the end of the statement, so the text lands
  // behind what the rsync run has put into the same file meanwhile.
  std::ofstream(out, std::ios::app | std::ios::binary) << text << std::flush;
}

// One try's outcome: carry on with the next try, or stop with `rc`.
struct ResumeTry {
  bool again = false;
  int rc = 1;
};

// Everything one resumed upload needs on its thread.
struct ResumeJob {
  // Not owned: the launcher must outlive the thread that runs the job. The other members are
  // copies.
  launcher::SystemLauncher* system;
  std::string rsync;
  std::string local;
  std::string dest;
  std::uint64_t whole = 0;
  fs::path out;
};

// Ends the whole resume, not just this try: `again` is false, so run_resume leaves its loop and
// writes kErrorMarker.
ResumeTry fail_for_good(const ResumeJob& job, const std::string& reason) {
  append_to_stream(job.out, reason + "\n");
  job.system->log().error("upload not resumed", platform::Json{{"reason", reason},
                                                               {"stream", job.out.filename().string()}});
  return {false, 1};
}

// Asks for the state of the destination anew on each try, because a failed try may have sent part
// of the rest. With 100 bytes in all and 40 there, the first try appends from 40; if 70 are there
// when it breaks, the next one appends from 70.
ResumeTry try_resume(const ResumeJob& job, bool first) {
  launcher::SystemLauncher& system = *job.system;
  const std::string host = system.active_login_host();
  const ResolvedRemotePath resolved = resolve_remote_path(system, job.dest);
  if (!resolved.error.empty()) {
    append_to_stream(job.out, resolved.error + "\n");
    return {true, 1};
  }
  // The answer is judged by its output alone; the return code only appears in the message for an
  // unreadable one.
  const comms::CommandOutcome asked =
      system.exec_ssh_cmd(system.user(), host, platform::shell_quote(remote_upload_state_command(resolved.path)), "",
                          system.hpc_data(), comms::RemoteCall{.check_output = false, .retry = false, .posix_shell = true});
  const RemoteUploadState state = parse_remote_upload_state(asked.out);
  using Kind = RemoteUploadState::Kind;
  switch (state.kind) {
    case Kind::NoRsync:
      return fail_for_good(job, fmt::format("{} has no rsync to receive the rest of the file; copy it anew instead.",
                                            host));
    case Kind::Folder:
      return fail_for_good(job, fmt::format("'{}' on {} is a folder: there is no upload to resume.", job.dest,
                                            system.system_name()));
    case Kind::Unreadable:
      append_to_stream(job.out, fmt::format("{} did not say how much of the file it holds (return code {}).\n", host,
                                            asked.rc));
      return {true, 1};
    default:
      break;
  }
  // An absent file arrives here with size 0, so all of it is sent. Equal sizes pass too and are
  // left to rsync's comparison below.
  if (state.size > job.whole)
    return fail_for_good(job, fmt::format("The file on {} ({} bytes) is longer than the local file ({} bytes): it is "
                                          "not this upload, so it is left as it is. Copy the file anew instead.",
                                          system.system_name(), grouped_bytes(state.size), grouped_bytes(job.whole)));
  const std::string line = resume_start_line(state.size, job.whole);
  append_to_stream(job.out, (first ? line : line + " Through " + host + ".") + "\n");
  const auto transport = system.ssh_transport(system.user(), system.hpc_data());
  if (!transport) return fail_for_good(job, "No OpenSSH client is configured for this system; rsync cannot reach it.");
  const std::string remote = fmt::format("{}@{}:{}", system.user(), system.resolve(host), resolved.path);
  // A destination as long as the source may still differ (a copy that
  // wrote garbage): compare it block by block instead of skipping it.
  const std::string arguments = resume_rsync_arguments(*transport, job.local, remote, state.size < job.whole);
  const int rc = system.exec_streaming_cmd(job.rsync, arguments, job.out).rc;
  return {rc != 0, rc};
}

void run_resume(const ResumeJob& job, std::chrono::milliseconds stall_limit) {
  launcher::SystemLauncher& system = *job.system;
  int rc = 1;
  {
    // One watch covers all tries and the pauses between them. It is destroyed at the end of this
    // block, before the closing marker is appended.
    CopyWatch watch(job.out, stall_limit);
    for (int attempt = 1; attempt <= kResumeAttempts; ++attempt) {
      const ResumeTry tried = try_resume(job, attempt == 1);
      rc = tried.rc;
      if (!tried.again || watch.stalled()) break;
      const std::string host = system.active_login_host();
      // Done before the message is written, so that the message names the host of the next try.
      system._increment_dns(host, system.hpc_data());
      if (attempt == kResumeAttempts) break;
      append_to_stream(job.out, fmt::format("Try {} of {} ended with code {}; trying again in {} s through {}.\n",
                                            attempt, kResumeAttempts, rc, kResumePause.count(),
                                            system.active_login_host()));
      std::this_thread::sleep_for(kResumePause);
    }
    // A copy stopped for want of progress failed, whatever it returned.
    if (watch.stalled()) rc = 1;
  }
  // Stays behind all output of the tries. Only a last code of 0 without a stall gives kEndMarker.
  append_to_stream(job.out, rc == 0 ? kEndMarker : kErrorMarker);
}

}  // namespace

// Returns a refusal when nothing was started, or nullopt once the upload has been handed to its
// thread. nullopt does not mean that the upload worked.
std::optional<std::string> FileManager::resume_upload(launcher::SystemLauncher& system_obj, const std::string& path_src,
                                                      const std::string& path_dest) {
  log_.info(fmt::format("Resuming upload -- local:{} -> {}@{}:{}", path_src, system_obj.user(),
                        system_obj.active_login_host(), path_dest),
            platform::Json{{"system", system_obj.system_name()},
                           {"source", path_src},
                           {"destination", path_dest},
                           {"stream", out_file_.filename().string()}});
  if (!path_must_exist(path_src)) return refuse("File does not exist at source destination");
  if (is_dir_) return refuse("Only a file's upload can be resumed; copy the folder anew instead.");
  ResumeJob job{&system_obj, local_rsync_program(), local_path(path_src).string(), path_dest, 0, out_file_};
  if (job.rsync.empty()) return refuse("rsync is not installed on this workstation; copy the file anew instead.");
  std::error_code ec;
  // This overload reports failure through `ec` instead of throwing, so it can become a refusal.
  // The length is taken once, and each try compares the remote size with it.
  job.whole = fs::file_size(job.local, ec);
  if (ec) return refuse(fmt::format("The file {} cannot be read: {}.", job.local, ec.message()));
  const auto stall_limit = stall_limit_;
  // The job and the limit are captured by value and `this` is not, so the thread does not touch
  // this FileManager's members.
  platform::process_threads().start([job, stall_limit] {
    // An exception skips the marker at the end of run_resume, so the handler writes kErrorMarker
    // in its place.
    try {
      run_resume(job, stall_limit);
    } catch (const std::exception& e) {
      job.system->log().error("resume failed", platform::Json{{"stream", job.out.filename().string()},
                                                              {"error", e.what()}});
      append_to_stream(job.out, kErrorMarker);
    }
  });
  return std::nullopt;
}

}  // namespace vantrel::filemanager
