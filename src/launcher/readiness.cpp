// Around a started tunnel: the node key the tunnel signs in with, the
// probes that tell when the application answers, and the node's
// environment health log turned into warnings the user sees.
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "comms/jobs_cache.h"
#include "launcher/env_health.h"
#include "launcher/json_fields.h"
#include "launcher/pause.h"
#include "launcher/site_tool_commands.h"
#include "launcher/readiness.h"
#include "logs/logger.h"
#include "platform/files.h"
#include "platform/shell_words.h"

namespace vantrel::launcher {
namespace {

namespace fs = std::filesystem;
using Curl = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Only a JSON true counts as stopped. The null that app_at gives for a missing application
// therefore reads as not stopped.
bool is_stopped(const Json& app) {
  if (!app.is_object() || !app.contains("stopped")) return false;
  return app["stopped"] == true;
}

// libcurl takes a smaller count than it offered as a write error, which would make an answered
// probe look failed. Without a callback it would print the body to standard output.
size_t discard_probe_body(char*, size_t size, size_t count, void*) { return size * count; }

// The key arrives in a folder only its owner can enter, so it is never
// readable by others, not even while scp writes it, and appears at its
// final path whole and already read-only. `copy` writes the key to the
// local path it is given. Returns the error, or nothing.
std::optional<std::string> install_key(const fs::path& key_file, bool windows,
                                       const std::function<void(const fs::path&)>& copy) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  // The staging folder lies beside the final path, so the rename stays within one folder and needs
  // no copying. The random suffix keeps two launches that fetch the same key from sharing a
  // folder.
  const fs::path staging =
      key_file.parent_path() / fmt::format(".{}.partial-{:x}", key_file.filename().string(), generator());
  if (auto error = platform::make_private_folder(staging)) return "Could not prepare the private key's folder: " + *error;
  const fs::path staged = staging / "key";
  copy(staged);
  std::error_code ec;
  // Whether the copy worked is judged only by the file being there.
  if (fs::exists(staged, ec)) {
    if (!windows) fs::permissions(staged, fs::perms::owner_read, ec);
    fs::rename(staged, key_file, ec);
  }
  // Also reached when the copy brought nothing, so no staging folder is meant to stay. Only a
  // failed folder set-up is returned as an error; the caller has to look for key_file itself.
  fs::remove_all(staging, ec);
  return std::nullopt;
}

// Gives the path only; the key need not exist yet. For a system named "alpha" it is
// ~/.Vantrel/.alpha-key with cloud set and ~/.ssh/.alpha-hpc-key otherwise. Failing to create
// ~/.ssh is logged and the path returned all the same, so the trouble shows when the key is
// installed.
fs::path node_key_file(const fs::path& home, const std::string& system, bool cloud, logs::Logger& log) {
  if (cloud) return home / ".Vantrel" / ("." + system + "-key");
  std::error_code ec;
  if (!fs::exists(home / ".ssh", ec))
    if (auto error = platform::make_private_folder(home / ".ssh"))
      log.error("Could not create ~/.ssh: " + *error, Json{{"folder", (home / ".ssh").string()}, {"reason", *error}});
  return home / ".ssh" / ("." + system + "-hpc-key");
}

// Gives null for a record without an "apps" array or an index past its end, so callers need no
// checks of their own.
Json app_at(const Json& record, size_t app_index) {
  if (!record.is_object() || !record.contains("apps") || !record["apps"].is_array()) return Json();
  const Json& apps = record["apps"];
  return app_index < apps.size() ? apps[app_index] : Json();
}

// One GET of `url` within `limit_s`: CURLE_OK and the status code when
// anything answered over HTTP.
std::pair<CURLcode, long> probe_url(const std::string& url, double limit_s) {
  // A function-local static is initialised once even when several threads probe first at the same
  // time, so libcurl's global set-up is not repeated.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  Curl curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return {CURLE_FAILED_INIT, 0};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Limits the whole request, not just the connecting: 2.5 becomes 2500 ms. The limit must be at
  // least 0.001, since libcurl reads 0 as no time limit.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit_s * 1000));
  // Keeps libcurl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // The tunnel ends on this machine: a proxy from the environment would
  // answer in its place.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  // Applications on the nodes serve self-signed certificates.
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard_probe_body);
  const CURLcode code = curl_easy_perform(curl.get());
  long status = 0;
  if (code == CURLE_OK) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return {code, status};
}

std::string probe_address(int port, bool ssl) { return fmt::format("{}://127.0.0.1:{}", ssl ? "https" : "http", port); }

}  // namespace

// Fetches the key once and reuses it: a file already at the path is returned without contacting
// the login host. The result is text for a command line, not always a bare path.
std::optional<std::string> Readiness::get_remote_private_key(const std::string& job_id) {
  const bool windows = context_.channel->platform == platform::Platform::Windows;
  const bool cloud = channel_.hpc_data().value("auth_type", "") == "DravoGateway";
  const fs::path key_file = node_key_file(context_.channel->home, channel_.system_name(), cloud, channel_.log());
  const std::string path = key_file.generic_string();
  // Only the returned text carries the quotes. The checks and the copying use key_file, because a
  // quoted path would name no existing file.
  const std::string shown = windows && path.find(' ') != std::string::npos ? "\"" + path + "\"" : path;
  std::error_code ec;
  if (fs::exists(key_file, ec)) return shown;

  const Json cray = channel_.hpc_data().value("cray", Json(0));
  // A missing or non-numeric "cray" counts as zero and selects the Vantrel key.
  const std::string remote_key = cray.is_number() && cray.get<double>() > 0 ? "~/.ssh/id_rsa" : "~/.ssh/Vantrel";
  auto error = install_key(key_file, windows, [&](const fs::path& local) {
    channel_.exec_scp_cmd(account_.user(), account_.active_login_host(), platform::shell_quote(local.generic_string()),
                 remote_key, false, job_id, channel_.hpc_data());
  });
  if (error) channel_.log().error(*error, {{"path", path}});
  // The file itself decides, not the error above: a copy that brought nothing reports no error,
  // and a key that another launch installed meanwhile is just as usable.
  if (!fs::exists(key_file, ec)) {
    channel_.log().error("Private key file does NOT exist.", {{"path", path}});
    return std::nullopt;
  }
  return shown;
}


bool Readiness::is_remote_server_running(int port, bool ssl, int attempt) {
  const std::string url = probe_address(port, ssl);
  const auto [code, status] = probe_url(url, context_.timing.probe_time_limit_s);
  // Any HTTP answer counts, a 404 or 500 included, since it shows that something is serving behind
  // the port. Who that is must be settled by the caller, as wait_for_remote_service does.
  if (code == CURLE_OK) {
    channel_.log().info(fmt::format("Remote server at '{}' responded with a '{}' status code.", url, status), Json{{"local_port", port}, {"status", status}});
    return true;
  }
  const std::string message = fmt::format("Attempt #{} Tunnel not yet established: {}", attempt, curl_easy_strerror(code));
  channel_.log().debug(message);
  // Attempts 1, 5, 10, 15 and so on are also logged as warnings, so a long wait stays visible
  // without a warning for each probe.
  if (attempt == 1 || attempt % 5 == 0) channel_.log().warning(message);
  return false;
}

// The same probe as is_remote_server_running, but with the caller's time limit and no logging;
// nothing returned means that something answered.
std::optional<std::string> Readiness::probe_error(int port, bool ssl, double limit_s) {
  const auto [code, status] = probe_url(probe_address(port, ssl), limit_s);
  (void)status;
  if (code == CURLE_OK) return std::nullopt;
  return std::string(curl_easy_strerror(code));
}

// Probes until the application answers through its own tunnel, and gives up with false when the
// port belongs to another program, the job is deleted or failed, the user stopped the application,
// the attempts run out or the process is ending.
bool Readiness::wait_for_remote_service(int port, const std::string& job_id, size_t app_index, bool ssl,
                                             int max_attempt) {
  channel_.log().info(fmt::format("Waiting for remote server on port {}..", port), Json{{"job_id", job_id}, {"local_port", port}});
  for (int attempt = 1;; ++attempt) {
    // Only the application's own tunnel makes an answer the application's:
    // after a drop, any local user may listen on the port.
    const PortHolder holder = holders_.local_port_holder(job_id, app_index, port);
    if (holder == PortHolder::Other) {
      channel_.log().warning(fmt::format("Port {} is held by another program, not by the tunnel of job {}; it is not used.",
                                port, job_id), Json{{"job_id", job_id}, {"local_port", port}});
      return false;
    }
    // The probe runs whoever the holder is, but an answer counts only with the tunnel as holder.
    // With a holder that is neither Tunnel nor Other, the loop goes on even after an answer.
    if (is_remote_server_running(port, ssl, attempt) && holder == PortHolder::Tunnel) break;
    if (channel_.job_status().is_ignored(job_id)) {
      channel_.log().info("Job was deleted so we'll stop trying to launch.", Json{{"job_id", job_id}});
      return false;
    }
    // has_job is asked first, so the status is read only for a job that is still known.
    if (!channel_.job_status().has_job(job_id) || channel_.job_status().value(job_id, "apps_launched") == "failed") {
      channel_.log().warning("Job failed so we'll stop checking remote server", Json{{"job_id", job_id}});
      return false;
    }
    // Tested after the probe, so a max_attempt of 1 still makes one probe, and no pause follows
    // the last one.
    if (attempt >= max_attempt) {
      channel_.log().info("Max attempts reached for checking remote server.", Json{{"job_id", job_id}});
      return false;
    }
    // This reads the jobs cache, so it is done only on attempts 10, 20 and so on; a stop by the
    // user may go unnoticed for several rounds.
    if (attempt % 10 == 0 && is_app_stopped(job_id, app_index)) return false;
    if (!pause_for(context_.timing.probe_pause_s)) return false;
  }
  channel_.log().info("Remote server running!", Json{{"job_id", job_id}, {"local_port", port}});
  // Asked again after success, because the loop looks only at every tenth attempt and the user may
  // have stopped the application since.
  if (is_app_stopped(job_id, app_index)) {
    channel_.log().warning("This app's remote server is up, but the user has stopped the app!", Json{{"job_id", job_id}});
    return false;
  }
  return true;
}

bool Readiness::is_app_stopped(const std::string& job_id, size_t app_index) {
  Json jobs;
  try {
    jobs = channel_.jobs_cache_part();
  } catch (const std::exception& e) {
    channel_.log().error(fmt::format("Could not read the jobs cache to see whether job {} was stopped: {}", job_id, e.what()), Json{{"job_id", job_id}, {"error", e.what()}});
    // A cache that cannot be read is no proof of a stop, so the launch goes on.
    return false;
  }
  const std::string id = comms::short_job_id(job_id);
  const bool cached = jobs.contains(id);
  // A job no longer in the cache counts as stopped. A cached job whose record lacks this
  // application does not, because app_at then gives null.
  if (cached && !is_stopped(app_at(jobs[id], app_index))) return false;
  channel_.log().info("This application's plugin was stopped by user so we'll stop trying to launch.", Json{{"job_id", job_id}});
  return true;
}

// Runs the health check on the login host and hands its findings to the job's book. Standard
// exceptions end in the log here, so a failed check does not stop the launch that asked for it.
void Readiness::get_and_parse_remote_env_log(const std::string& job_id, size_t app_index) {
  try {
    const Json record = channel_.retrieve_job_info_from_cache_file(job_id);
    const std::string log_file = string_at(record.value("remote_env", Json::object()), "log");
    if (log_file.empty()) {
      channel_.log().error("Remote env log file has no value in jobs_cache for job " + job_id, Json{{"job_id", job_id}});
      return;
    }
    const std::string line = "python " + site_tool(channel_.hpc_data(), "remote-env-health-check.py") + " --log_file " +
                             remote_word(log_file) + " --decode --max-wait-time 15";
    auto result = channel_.exec_ssh_cmd(account_.user(), account_.active_login_host(), ssh_args_for(line), job_id, channel_.hpc_data(),
                               comms::RemoteCall{.retry = false});
    platform::ParsedJson parsed = platform::parse_json(result.out);
    // Output that is not JSON ends the check before any warning is recorded.
    if (!parsed.ok()) {
      channel_.log().error(fmt::format("Failed to read log data from {}: {}", log_file, parsed.error), Json{{"job_id", job_id}, {"log_file", log_file}});
      return;
    }
    Json found = Json::array();
    const std::string projects_home = string_at(channel_.hpc_data(), "projects_home");
    for (const EnvIssue& issue : environment_issues(parsed.value, projects_home, app_at(record, app_index))) {
      channel_.log().warning(fmt::format("Remote env issue detected {}: {}", issue.category, issue.description), Json{{"job_id", job_id}, {"category", issue.category}});
      // Each finding starts out unacknowledged.
      found.push_back({{"category", issue.category}, {"description", issue.description}, {"acknowledge", false}});
    }
    // The book is told only when there is at least one finding.
    if (found.empty()) return;
    channel_.book().env_warnings_found(job_id, found);
  } catch (const std::exception& e) {
    channel_.log().error(fmt::format("Could not read the remote environment log of job {}: {}", job_id, e.what()), Json{{"job_id", job_id}, {"error", e.what()}});
  }
}

}  // namespace vantrel::launcher
