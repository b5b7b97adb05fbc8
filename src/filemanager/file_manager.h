#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::launcher { class SystemLauncher; }
namespace vantrel::logs { class Logger; }
namespace vantrel::smartq { class TransferTiming; }

namespace vantrel::filemanager {

// One transfer request: makes the stream file, checks the source and starts
// the copy on a thread of its own, which outlives this object and is the
// only writer of the stream file. Paths reach the copy programs as single
// words: "~" and variable references are expanded (on the side where the
// path lies), nothing in a name can run anything.
class FileManager {
 public:
  // The transfer that `stream_file` (made by create_stream_file) follows.
  // `timing` (may be null) learns the throughput of finished uploads.
  FileManager(std::filesystem::path stream_file, std::filesystem::path home, smartq::TransferTiming* timing,
              logs::Logger& log);

  // Starts the copy, or refuses it before any copy starts: the reason,
  // which the user is shown ("File does not exist at source destination",
  // "Could not upload cloud private key to HPC."). A refusal also ends the
  // stream file with the reason and the failure marker, so that whoever
  // follows it sees the outcome instead of a file that never grows.
  std::optional<std::string> transfer_local_and_remote(launcher::SystemLauncher& system_obj,
                                                       const std::string& path_src, const std::string& path_dest,
                                                       bool is_local_to_remote, double upload_bps = 0.0);
  std::optional<std::string> transfer_remote_to_remote(launcher::SystemLauncher& sys_src_obj,
                                                       const std::string& path_src,
                                                       launcher::SystemLauncher& sys_dest_obj,
                                                       const std::string& path_dest);

  // Sends what the system's copy of an upload lacks (a copy cut midway
  // leaves the first part at the destination), keeping the bytes already
  // there and checking the whole file at the end; tried up to
  // kResumeAttempts times, moving on to the next login host after a
  // failure. The stream's first line says where the upload carries on
  // from. Refused before anything starts, with the reason the user is
  // shown, when the local file is missing or is a folder.
  std::optional<std::string> resume_upload(launcher::SystemLauncher& system_obj, const std::string& path_src,
                                           const std::string& path_dest);

  // The gateway's key copied to the HPC system; its path there ("~/.ssh/<name>").
  std::string copy_cloud_key_to_hpc(launcher::SystemLauncher& hpc_obj, launcher::SystemLauncher& cloud_obj);

  // Sets is_dir or is_file when the path exists (on the workstation when
  // `sys_obj` is null).
  bool path_must_exist(const std::string& path, launcher::SystemLauncher* sys_obj = nullptr);

  // How long a copy may show no progress before it is stopped (CopyWatch);
  // kCopyStallLimit unless set.
  void set_stall_limit(std::chrono::milliseconds limit) { stall_limit_ = limit; }

  bool is_file() const { return is_file_; }
  bool is_dir() const { return is_dir_; }
  const std::filesystem::path& out_file() const { return out_file_; }

  // "~" and $NAME / ${NAME} expanded on the workstation, made absolute so
  // that no name can pass for an option or a remote "host:path".
  std::filesystem::path local_path(const std::string& path) const;

 private:
  void start_scp(launcher::SystemLauncher& system_obj, std::string local, std::string remote, bool upload,
                 bool recursive);
  void write_estimate(const std::filesystem::path& local, double upload_bps);
  // Ends the stream file with `reason` and the failure marker; returns it.
  std::string refuse(const std::string& reason);

  const std::filesystem::path home_;
  smartq::TransferTiming* const timing_;
  logs::Logger& log_;
  bool is_file_ = false;
  bool is_dir_ = false;
  std::filesystem::path out_file_;
  std::chrono::milliseconds stall_limit_;
};

// Exit code 0 of `stat` on the path on the system's active login host.
bool remote_path_exists(const std::string& path, launcher::SystemLauncher& system);
// Exit code 0 of `test -d` there.
bool remote_dir_check(launcher::SystemLauncher& system, const std::string& path);

// A remote-to-remote copy as decided on the request thread.
struct RsyncPlan {
  std::string projects_home;  // of the system that runs the copy
  std::string src_path;
  std::string dest_path;
  bool src_is_here = true;    // the copy runs on the source system
  bool src_is_dir = false;    // copied over the destination, not into it
  std::string key_file;       // empty without a gateway
};

// The copy thread's work: resolves the far side's path on that system, then
// runs the site's copy script on `runner`, streaming into `out_file`; a path
// that cannot be resolved ends the stream with its reason and the failure
// marker.
void run_rsync(launcher::SystemLauncher& runner, launcher::SystemLauncher& there, const RsyncPlan& plan,
               const std::filesystem::path& out_file, logs::Logger& log);

// The remote command that runs the site's copy script on the system that
// holds `here_path`, copying to or from `there` ("<user>@<host>:<path>").
std::string rsync_command(const std::string& projects_home, const std::string& src, const std::string& dest,
                          bool src_is_here, const std::string& key_file);

}  // namespace vantrel::filemanager
