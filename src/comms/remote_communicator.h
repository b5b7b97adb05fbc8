#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comms/channel_context.h"
#include "platform/user_names.h"
#include "comms/job_book.h"
#include "comms/job_status.h"
#include "comms/jobs_cache_store.h"
#include "platform/process.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::comms {

// Output, error text and return code of one command; 225 is a time-out.
struct CommandOutcome {
  std::string out;
  std::string err;
  int rc = 0;
  bool operator==(const CommandOutcome&) const = default;
};

// How one ssh or scp command of the channel runs. The defaults suit an
// ordinary command; each field says what changes when it is set otherwise.
struct RemoteCall {
  // Log the command line and its outcome (off for commands that are
  // polled, or whose text the log would only repeat).
  bool log_message = true;
  // A failed command is a fault of the login host: its message becomes
  // the system's "warn_msg" and the log's error, the next try goes to the
  // system's next login host, and a stale shared connection is removed.
  // Off for commands whose failure is an answer (a test, a probe, a
  // listing that may be empty).
  bool check_output = true;
  // Keep addressing `host` after a failure instead of moving on to the
  // next login host (a node, or the login host of a login-node job).
  bool force_node = false;
  // Try again, up to the system's number of attempts, after a failure.
  // Off for commands that must not run twice (a submission, a kill).
  bool retry = true;
  // ssh only: the command text is run by a fixed `/bin/sh -s`, which reads
  // it from its input, instead of by the user's login shell. Sites give
  // csh and tcsh too, which read quoting, redirections and line breaks
  // differently; only "/bin/sh -s" is on ssh's command line then. The text
  // is split and joined as ssh would, so it keeps its meaning.
  bool posix_shell = false;
  // scp only: copy folders with what they hold (-r).
  bool recursive = false;
  // Stream the output into this file as it comes, with a line per retry
  // and the end marker for the final code; nothing when its folder is
  // missing.
  std::optional<std::filesystem::path> out_file;
  // scp only: true once the caller has ended the copy (it made no
  // progress). The copy then failed whatever its program returned (a
  // killed script(1) may still exit 0), and it is not tried again.
  std::function<bool()> stopped_by_caller;
};

// The remote command channel of one system: runs ssh, scp and local
// commands with time limits, retries across the system's login hosts,
// removes banners and noise, logs, and reports failures into the job
// status map. Failed commands are results, never exceptions. Every method
// is safe to call from several threads at once.
class RemoteCommunicator {
 public:
  RemoteCommunicator(std::string system_name, Json hpc_data, logs::Logger& log,
                     const ChannelContext& context);
  virtual ~RemoteCommunicator() = default;

  CommandOutcome exec_cmd(const std::string& prog_path, const std::string& args,
                          const std::string& job_id, bool log_message = true,
                          const std::optional<std::map<std::string, std::string>>& env = std::nullopt,
                          const std::optional<std::filesystem::path>& out_file = std::nullopt);

  // Runs `args` (text for the remote shell, quoted by the caller) as
  // `user` on `host` with the system record `hpc`'s ssh options, as
  // `call` says. A user or host that is not a plain name is refused
  // without running anything (rc 1). A failure is written to the job's
  // (`job_id`, "" for none) or the system's status, never thrown.
  CommandOutcome exec_ssh_cmd(const std::string& user, std::string host, const std::string& args,
                              const std::string& job_id, const Json& hpc, const RemoteCall& call = {});

  // Copies `local_loc` to `remote_loc` on `host` (`to_remote`), or back.
  // Both are single words for the argument text (the caller quotes them).
  // Tries each login host in turn, up to the system's attempts, a second
  // apart; the last failure becomes the job's "stderr" and, for a job with
  // a status record, its launch fails. `call.check_output`,
  // `call.force_node` and `call.retry` do not apply: a copy always moves
  // on to the next login host.
  void exec_scp_cmd(const std::string& user, std::string host, const std::string& local_loc,
                    const std::string& remote_loc, bool to_remote, const std::string& job_id, const Json& hpc,
                    const RemoteCall& call = {});

  // The ssh program and options, without a destination, with which another
  // copy program (rsync's -e) reaches the system as the ssh commands do:
  // through the same shared master connection, with the same identity.
  // Nothing when no OpenSSH client is configured (none, or PuTTY's plink).
  std::optional<std::string> ssh_transport(const std::string& user, const Json& hpc) const;

  // Runs a local copy program (`args` is its argument text) with the ssh
  // tools' environment, streaming its output into `out_file` without the
  // end marker: for a caller that tries more than once and ends the stream
  // itself.
  CommandOutcome exec_streaming_cmd(const std::string& prog_path, const std::string& args,
                                    const std::filesystem::path& out_file);

  // The login host after `dns` in the record's list (wrapping); it becomes
  // the one callers address next.
  std::string _increment_dns(const std::string& dns, const Json& hpc);

  void update_job_status(const std::string& job_id, const std::string& key, const Json& msg);

  // The object printed between the last two markers; empty on any failure.
  Json parse_json(const std::string& text, const std::string& token = "Vantrel-json-token");

  // --- the jobs cache: this system's part of the shared file ---
  // The owner of this system's job records and status records: every
  // change to a job is one of its named operations.
  JobBook& book() { return book_; }
  static Json job_cache_structure();
  // Stores a whole record (stamped "last_update"): the job book's
  // `submitted`.
  void update_jobs_cache_file(const std::string& job_id, const Json& job_info);
  // Sets `keys` (an object) in the job's record as the user edited them.
  // False when the job is ignored or not cached (no record is made).
  bool patch_job(const std::string& job_id, const Json& keys);
  void remove_application_from_job_in_jobs_cache_file(const std::string& job_id, size_t app_index);
  void remove_job_from_jobs_cache_file(const std::string& job_id);
  // Several jobs leave in one transaction (the purge after a listing).
  void remove_jobs_from_jobs_cache_file(const std::vector<std::string>& job_ids);
  Json retrieve_job_info_from_cache_file(const std::string& job_id);
  // A copy of this system's part of the file, as it is now.
  Json jobs_cache_part();

  // --- the remote environment ---
  bool run_user_checks_set_hpc_vars(const std::string& user, double s_recheck = 3600);
  void kill_all_processes_for_remote_applications(const std::string& user, const Json& hpc,
                                                  const std::string& job_id);

  // The whole environment of an ssh, scp or script(1) child: the service's
  // own without the kit's library path, with the default ticket cache, and
  // with SHELL=/bin/sh, which runs a ProxyCommand and script's command:
  // every word Vantrel quotes for them is quoted for a POSIX shell.
  std::map<std::string, std::string> ssh_tool_environment() const;

  // A host's address from the deployment's host table, else the name.
  std::string resolve(const std::string& host) const;
  std::optional<std::string> resolve_jump_host(const Json& hpc) const;

  const std::string& system_name() const { return system_name_; }
  const Json& hpc_data() const { return hpc_data_; }
  logs::Logger& log() const { return log_; }
  int dns_index() const { return dns_index_.load(); }
  std::string ssh_i_opt() const;
  // The identity option ("-i <quoted key path>", or "") of every later ssh
  // and scp; a PKI sign-in replaces it without a restart.
  void set_ssh_i_opt(std::string option);
  // A proving channel: each command signs in afresh with the identity
  // option alone (no shared master connection, no agent or default keys,
  // never a prompt), so that success shows the key itself works.
  void prove_identity_alone() { proving_identity_ = true; }
  bool use_GSSAPI() const { return use_GSSAPI_.load(); }
  void set_use_GSSAPI(bool value) { use_GSSAPI_.store(value); }
  JobStatusMap& job_status() { return book_.status(); }
  Json hpc_variables() const;
  void set_hpc_variables(Json variables);
  void set_hpc_variable(const std::string& key, const Json& value);
  Json jobs_cache_info() const;

 protected:
  const ChannelContext& context_;
  // Told after jobs left the jobs cache (deleted, or no longer listed by
  // the scheduler), outside the cache's lock; what a subclass keeps about
  // them goes with them.
  virtual void jobs_left_cache(const std::vector<std::string>& job_ids) { (void)job_ids; }

 private:
  std::string make_ssh_i_opt() const;
  std::string ssh_options(const std::string& user, const Json& hpc, const std::string& ssh_program) const;
  int attempts_for(const Json& hpc) const;
  std::string control_master_options() const;
  void remove_control_sockets(const std::string& resolved_host);
  static bool is_kerberos_aware(const std::string& prog_path);
  // exec_cmd without the end marker: the retrying callers write it once.
  CommandOutcome run_command(const std::string& prog_path, const std::string& args, const std::string& job_id,
                             bool log_message, const std::optional<std::map<std::string, std::string>>& env,
                             const std::optional<std::filesystem::path>& out_file, const std::string& input = "");
  // True when output goes to `out_file` (given, and its folder exists).
  static bool streams_to(const std::optional<std::filesystem::path>& out_file);
  // Appends `message` (as a line, when given) and the marker for `rc`.
  static void end_stream(const std::optional<std::filesystem::path>& out_file, int rc, const std::string& message = "");
  static void note_in_stream(const std::optional<std::filesystem::path>& out_file, const std::string& message);
  CommandOutcome run_streaming(const std::vector<std::string>& argv,
                               const std::optional<std::map<std::string, std::string>>& env,
                               const std::filesystem::path& out_file, const std::string& input);
  CommandOutcome filter_and_log(CommandOutcome result, const std::string& command_line,
                                const std::string& job_id);
  std::string scp_command(const std::string& scp_path, const std::string& argument_text,
                          bool streaming, int attempt, bool* variant_a) const;
  // One try of a copy: the program and its argument text.
  struct ScpLine {
    std::string program;
    std::string arguments;
    bool variant_a = false;
  };
  ScpLine scp_line(const std::string& user, const std::string& operands_text, const std::optional<std::string>& jump,
                   const std::string& scp_path, const std::string& ssh_path, const RemoteCall& call, int attempt) const;
  void scp_succeeded(const std::string& job_id, const std::optional<std::filesystem::path>& out_file, bool variant_a);

  const std::string system_name_;  // Constant after construction
  const Json hpc_data_;            // Constant after construction
  logs::Logger& log_;
  std::string ssh_i_opt_;          // Guarded by state_mutex_
  bool proving_identity_ = false;  // Set before the first command
  std::atomic<int> dns_index_{0};
  std::atomic<bool> use_GSSAPI_{false};

  mutable std::mutex state_mutex_;
  Json hpc_variables_ = Json::object();   // Guarded by state_mutex_
  std::optional<std::chrono::steady_clock::time_point> last_user_check_;  // Guarded by state_mutex_
  JobBook book_;
};

// A user or host name that cannot be mistaken for an option or split.
using platform::is_safe_remote_name;

}  // namespace vantrel::comms
