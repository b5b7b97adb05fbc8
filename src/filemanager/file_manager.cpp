/*
 * Copies files and folders between the workstation and a remote system with scp, or between two
 * remote systems with the site's rsync script. A transfer method first checks the source on the
 * calling thread; that check also records whether it is a folder, which later picks a recursive
 * scp or rsync's trailing slash. An accepted request goes to a background thread that runs the
 * copy under a CopyWatch, and the calling thread writes to the stream file only before that thread
 * starts. Launchers, timing and logger reach the thread as raw pointers, so they must live until
 * the copy ends.
 */
#include "filemanager/file_manager.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "filemanager/copy_watch.h"
#include "filemanager/remote_path_check.h"
#include "filemanager/remote_path_resolution.h"
#include "filemanager/stream_files.h"
#include "filemanager/transfer_estimate.h"
#include "launcher/system_launcher.h"
#include "logs/logger.h"
#include "platform/shell_words.h"
#include "platform/thread_owner.h"
#include "smartq/transfer_timing.h"

namespace vantrel::filemanager {

namespace fs = std::filesystem;

namespace {

bool is_variable_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// $NAME or ${NAME} replaced by the workstation's value; an unset variable
// stays as written, as a shell user would see it.
std::string expand_variables(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '$') { out += path[i]; continue; }
    const bool braced = i + 1 < path.size() && path[i + 1] == '{';
    // For "${DATA}/x" start is 2 and end stops at 6, on the brace; for "$DATA/x" they are 1 and 5.
    // A "$" at the very end gives start == end, which fails the test below before path[start] is
    // read.
    size_t start = i + (braced ? 2 : 1), end = start;
    while (end < path.size() && is_variable_char(path[end])) ++end;
    const bool valid = end > start && !std::isdigit(static_cast<unsigned char>(path[start])) &&
                       (!braced || (end < path.size() && path[end] == '}'));
    const char* value = valid ? std::getenv(path.substr(start, end - start).c_str()) : nullptr;
    // Only the "$" is copied here; the next rounds copy the rest of the reference character by
    // character.
    if (!value) { out += path[i]; continue; }
    out += value;
    // Leaves i on the reference's last character, since the loop's ++i still follows: 6 for
    // "${DATA}", 4 for "$DATA".
    i = braced ? end : end - 1;
  }
  return out;
}

// The path as the remote existence and folder tests see it.
std::string remote_test_word(const std::string& path) {
  return remote_expandable_word(path);
}

// Any non-zero rc reads as false, so a test that could not be run looks the same as a path that is
// not there. The path is one word inside the remote command, and the whole command is then quoted
// again as a single argument.
bool run_remote_test(launcher::SystemLauncher& system, const std::string& program, const std::string& path) {
  const std::string remote = program + " " + remote_test_word(path);
  return system
             .exec_ssh_cmd(system.user(), system.active_login_host(), platform::shell_quote(remote), "",
                           system.hpc_data(), comms::RemoteCall{.check_output = false, .retry = false, .posix_shell = true})
             .rc == 0;
}

// Bytes in a file or in the whole tree. A link to a file counts with its target's size, while
// links to folders inside the tree are not entered, the iterator's default.
double tree_size(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return static_cast<double>(fs::file_size(path, ec));
  double total = 0;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) total += static_cast<double>(it->file_size(ec));
  return total;
}

// A relative local path with a ":" would pass for "host:path" with rsync.
std::string local_operand(const std::string& path) {
  // A leading "~" or "$" must stay first: behind "./" the tilde would lose its meaning and a
  // variable holding an absolute path would turn relative. "run:1/out" becomes "./run:1/out".
  if (path.starts_with('/') || path.starts_with('~') || path.starts_with('$')) return path;
  return "./" + path;
}

// A missing, non-string or empty setting falls back to the unexpanded variable, which
// rsync_command leaves to the system that runs the script.
std::string projects_home_of(const launcher::SystemLauncher& system) {
  const auto& hpc = system.hpc_data();
  auto it = hpc.find("projects_home");
  if (it != hpc.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  return "$PROJECTS_HOME";
}

}  // namespace

// "--" ends stat's options, so a path that begins with "-" is taken as a name. stat does not
// follow a link, so a link to nothing still counts as existing.
bool remote_path_exists(const std::string& path, launcher::SystemLauncher& system) {
  return run_remote_test(system, "stat --", path);
}

bool remote_dir_check(launcher::SystemLauncher& system, const std::string& path) {
  return run_remote_test(system, "test -d", path);
}

std::string rsync_command(const std::string& projects_home, const std::string& src, const std::string& dest,
                          bool src_is_here, const std::string& key_file) {
  // The path on the running system is expanded there; the other side's
  // "<user>@<host>:<path>" (already expanded) is one literal word that rsync
  // hands over through its own protocol, never to the far shell, whatever
  // the rsync version.
  std::string remote = "env RSYNC_PROTECT_ARGS=1 " +
                       remote_expandable_word(projects_home + "/datools/utils/rsync_util.sh") + " ";
  remote += src_is_here ? remote_expandable_word(local_operand(src)) + " " + platform::shell_quote(dest)
                        : platform::shell_quote(src) + " " + remote_expandable_word(local_operand(dest));
  // Expanded on the running system, because copy_cloud_key_to_hpc returns the path with its "~".
  if (!key_file.empty()) remote += " " + remote_expandable_word(key_file);
  return remote;
}

FileManager::FileManager(fs::path stream_file, fs::path home, smartq::TransferTiming* timing, logs::Logger& log)
    : home_(std::move(home)),
      timing_(timing),
      log_(log),
      out_file_(std::move(stream_file)),
      stall_limit_(kCopyStallLimit) {}

fs::path FileManager::local_path(const std::string& path) const {
  std::string expanded = path;
  // "~/a" becomes home_ plus "/a"; "~name/a" is left alone and ends up as a relative name under
  // the current folder.
  if (expanded == "~" || expanded.starts_with("~/")) expanded = home_.string() + expanded.substr(1);
  expanded = expand_variables(expanded);
  return fs::absolute(fs::path(expanded));
}

bool FileManager::path_must_exist(const std::string& path, launcher::SystemLauncher* sys_obj) {
  bool dir = false;
  if (!sys_obj) {
    std::error_code ec;
    const fs::path local = local_path(path);
    // Looks at the link itself, so a link to nothing passes, as with the remote stat; is_directory
    // below follows links, as test -d does.
    if (!fs::exists(fs::symlink_status(local, ec))) return false;
    dir = fs::is_directory(local, ec);
  } else {
    if (!remote_path_exists(path, *sys_obj)) return false;
    dir = remote_dir_check(*sys_obj, path);
  }
  (dir ? is_dir_ : is_file_) = true;
  return true;
}

// Must run before the copy thread starts, since it appends to the same stream file. Without an
// estimate the stream stays untouched and the copy still goes ahead.
void FileManager::write_estimate(const fs::path& local, double upload_bps) {
  struct stat info {};
  if (::stat(local.c_str(), &info) != 0) {
    log_.warning(fmt::format("File {} does not exist locally so we cannot estimate transfer time.", local.string()),
                 platform::Json{{"file", local.string()}, {"stream", out_file_.filename().string()}});
    return;
  }
  const std::string text = upload_estimate_text(static_cast<double>(info.st_size), upload_bps);
  if (text.empty()) {
    log_.warning("Upload bytes per second has not been determined therefore we cannot calculate upload estimate",
                 platform::Json{{"file", local.string()}, {"stream", out_file_.filename().string()}});
    return;
  }
  std::ofstream(out_file_, std::ios::app | std::ios::binary) << text << std::flush;
}

std::string FileManager::refuse(const std::string& reason) {
  log_.error(reason, platform::Json{{"stream", out_file_.filename().string()}});
  std::ofstream(out_file_, std::ios::app | std::ios::binary) << reason << "\n" << kErrorMarker << std::flush;
  return reason;
}

// An empty result says that the copy was started, not that it worked; the outcome shows only in
// the stream file.
std::optional<std::string> FileManager::transfer_local_and_remote(launcher::SystemLauncher& system_obj, const std::string& path_src,
                                            const std::string& path_dest, bool is_local_to_remote,
                                            double upload_bps) {
  const std::string host = system_obj.active_login_host();
  const std::string user = system_obj.user();
  const platform::Json fields{{"system", system_obj.system_name()},
                              {"user", user},
                              {"host", host},
                              {"source", path_src},
                              {"destination", path_dest},
                              {"stream", out_file_.filename().string()}};
  if (is_local_to_remote)
    log_.info(fmt::format("Local transfer -- local:{} -> {}@{}:{}", path_src, user, host, path_dest), fields);
  else log_.info(fmt::format("Local transfer -- {}@{}:{} -> local:{}", user, host, path_src, path_dest), fields);
  const bool found = is_local_to_remote ? path_must_exist(path_src) : path_must_exist(path_src, &system_obj);
  if (!found) return refuse("File does not exist at source destination");
  // The workstation side is the source of an upload but the destination of a download, so
  // start_scp takes its pair as local and remote.
  const fs::path local = local_path(is_local_to_remote ? path_src : path_dest);
  if (is_local_to_remote) write_estimate(local, upload_bps);
  else
    log_.warning(fmt::format("File {} does not exist locally so we cannot estimate transfer time.", path_src), fields);
  start_scp(system_obj, local.string(), is_local_to_remote ? path_dest : path_src, is_local_to_remote, is_dir_);
  return std::nullopt;
}

void FileManager::start_scp(launcher::SystemLauncher& system_obj, std::string local, std::string remote, bool upload,
                            bool recursive) {
  // Locals, so that the lambda captures values and not `this`, which may be gone before the copy
  // ends. The stall limit is fixed here too; a later set_stall_limit does not reach a running
  // copy.
  launcher::SystemLauncher* system = &system_obj;
  smartq::TransferTiming* timing = timing_;
  const fs::path out = out_file_;
  const auto stall_limit = stall_limit_;
  platform::process_threads().start(
      [system, timing, out, local = std::move(local), remote = std::move(remote), upload, recursive, stall_limit] {
        try {
          const auto started = std::chrono::steady_clock::now();
          {
            // The inner block bounds the watch: it is built on the thread whose programs it may
            // have to end, and is gone before the stream's ending is read below. stopped_by_caller
            // refers to it and must not be called after the block.
            CopyWatch watch(out, stall_limit);
            // Each path is one word of the argument text; scp gets it unchanged.
            system->exec_scp_cmd(system->user(), system->active_login_host(), platform::shell_quote(local),
                                 platform::shell_quote(remote), upload, "", system->hpc_data(),
                                 comms::RemoteCall{.recursive = recursive, .out_file = out,
                                                   .stopped_by_caller = [&watch] { return watch.stalled(); }});
            if (watch.stalled())
              system->log().error("copy stopped: no progress",
                                  platform::Json{{"source", local}, {"stream", out.filename().string()}});
          }
          const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
          // Only an upload whose stream ends in success is recorded, so a stopped or failed copy
          // cannot distort the throughput. The tree is measured after the clock was read, so the
          // walk does not count as transfer time.
          if (upload && timing && ends_with_success(out) && took.count() > 0)
            timing->record_transfer(system->system_name(), tree_size(local), took.count());
        } catch (const std::exception& e) {
          system->log().error("copy failed", platform::Json{{"stream", out.filename().string()}, {"error", e.what()}});
          std::ofstream(out, std::ios::app | std::ios::binary) << kErrorMarker << std::flush;
        }
      });
}

// Runs on the calling thread, so the key is sent before the copy that needs it starts. For a cloud
// system named "north", ".Vantrel/.north-key" under home_ goes to "~/.ssh/.north-key".
std::string FileManager::copy_cloud_key_to_hpc(launcher::SystemLauncher& hpc_obj, launcher::SystemLauncher& cloud_obj) {
  const fs::path key = home_ / ".Vantrel" / ("." + cloud_obj.system_name() + "-key");
  const std::string key_name = key.filename().string();
  // scp's own protocol resolves "~" to the home folder on the far side.
  hpc_obj.exec_scp_cmd(hpc_obj.user(), hpc_obj.active_login_host(), platform::shell_quote(key.string()),
                       platform::shell_quote("~/.ssh/" + key_name), true, "", hpc_obj.hpc_data());
  // ssh refuses a private key that other users can read, hence 0600. Here a shell has to expand
  // the "~", which plain quoting would keep as a literal character.
  hpc_obj.exec_ssh_cmd(hpc_obj.user(), hpc_obj.active_login_host(),
                       platform::shell_quote("chmod 0600 " + remote_expandable_word("~/.ssh/" + key_name)), "",
                       hpc_obj.hpc_data(), comms::RemoteCall{.check_output = false, .retry = false, .posix_shell = true});
  return "~/.ssh/" + key_name;
}

std::optional<std::string> FileManager::transfer_remote_to_remote(launcher::SystemLauncher& src, const std::string& path_src,
                                            launcher::SystemLauncher& dest, const std::string& path_dest) {
  if (!path_must_exist(path_src, &src)) return refuse("File does not exist at source destination");
  const bool src_gateway = src.hpc_data().value("auth_type", "") == "DravoGateway";
  const bool dest_gateway = dest.hpc_data().value("auth_type", "") == "DravoGateway";
  std::string key_file;
  // A key is needed only when exactly one side is behind the gateway; it goes to the other side,
  // which is also the runner chosen below. With a gateway on both sides or on neither, the source
  // runs the copy without a key file.
  if (src_gateway != dest_gateway) {
    key_file = src_gateway ? copy_cloud_key_to_hpc(dest, src) : copy_cloud_key_to_hpc(src, dest);
    if (key_file.empty()) return refuse("Could not upload cloud private key to HPC.");
  }
  launcher::SystemLauncher* runner = src_gateway && !dest_gateway ? &dest : &src;
  launcher::SystemLauncher* there = runner == &src ? &dest : &src;
  log_.info(fmt::format("Rsync Paths: From- {}@{}:{} To- {}@{}:{}", src.user(), src.active_login_host(), path_src,
                        dest.user(), dest.active_login_host(), path_dest),
            platform::Json{{"source_system", src.system_name()},
                           {"source", path_src},
                           {"destination_system", dest.system_name()},
                           {"destination", path_dest},
                           {"stream", out_file_.filename().string()}});
  const RsyncPlan plan{projects_home_of(*runner), path_src, path_dest, runner == &src, is_dir_, key_file};
  const fs::path out = out_file_;
  logs::Logger* log = &log_;
  const auto stall_limit = stall_limit_;
  platform::process_threads().start([runner, there, plan, out, log, stall_limit] {
    try {
      CopyWatch watch(out, stall_limit);
      run_rsync(*runner, *there, plan, out, *log);
      if (watch.stalled())
        log->error("copy stopped: no progress",
                   platform::Json{{"destination", plan.dest_path}, {"stream", out.filename().string()}});
    } catch (const std::exception& e) {
      runner->log().error("copy failed", platform::Json{{"stream", out.filename().string()}, {"error", e.what()}});
      std::ofstream(out, std::ios::app | std::ios::binary) << kErrorMarker << std::flush;
    }
  });
  return std::nullopt;
}

void run_rsync(launcher::SystemLauncher& runner, launcher::SystemLauncher& there, const RsyncPlan& plan,
               const fs::path& out_file, logs::Logger& log) {
  // The far side's path reaches rsync there literally: expand it first.
  const std::string& there_path = plan.src_is_here ? plan.dest_path : plan.src_path;
  const ResolvedRemotePath resolved = resolve_remote_path(there, there_path);
  if (!resolved.error.empty()) {
    log.error("remote path not resolved", platform::Json{{"system", there.system_name()},
                                                         {"path", there_path},
                                                         {"reason", resolved.error},
                                                         {"stream", out_file.filename().string()}});
    // The copy script has not been started at this point, so the stream's end has to be written
    // here.
    std::ofstream(out_file, std::ios::app | std::ios::binary) << resolved.error << "\n" << kErrorMarker << std::flush;
    return;
  }
  // rsync puts a folder named without a trailing "/" inside the destination;
  // the user asked for the folder at the destination path, as scp -r does.
  const auto as_source = [&](std::string path) {
    // "/a/run" becomes "/a/run/", so its contents land in the destination itself. A file gets no
    // slash, as that would name it as a folder.
    if (plan.src_is_dir && !path.ends_with('/')) path += '/';
    return path;
  };
  // The source can be on either side, so the slash is added here when the far path is the source
  // and in the command below when the near one is.
  const std::string far = fmt::format("{}@{}:{}", there.user(), there.active_login_host(),
                                      plan.src_is_here ? resolved.path : as_source(resolved.path));
  const std::string command =
      plan.src_is_here ? rsync_command(plan.projects_home, as_source(plan.src_path), far, true, plan.key_file)
                       : rsync_command(plan.projects_home, far, plan.dest_path, false, plan.key_file);
  log.info("rsync cmd: " + command,
           platform::Json{{"system", runner.system_name()}, {"stream", out_file.filename().string()}});
  // The command already consists of quoted words; quoting it as a whole keeps it one argument
  // until the runner's shell takes it apart.
  runner.exec_ssh_cmd(runner.user(), runner.active_login_host(), platform::shell_quote(command), "", runner.hpc_data(),
                      comms::RemoteCall{.check_output = false, .retry = false, .posix_shell = true, .out_file = out_file});
}

}  // namespace vantrel::filemanager
