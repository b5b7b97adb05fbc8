#pragma once
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vantrel::launcher {

// The generated passwords of running applications, kept so that an
// application opened after Vantrel restarted needs nothing typed. One
// owner-only file (0600, in a 0700 folder) under ~/.Vantrel, rewritten
// whole and atomically on every change. It is the only place a password
// is kept: never the jobs cache the API returns, a log, a command line or
// an environment.
//
// Entries are keyed by system, job and application index; the
// application's name is kept beside its password, so that an index that
// now names another application never hands out a stale one.
//
// Safe for concurrent use: every store of the process shares one lock.
// A store with an empty file path keeps nothing.
class AppSecretStore {
 public:
  explicit AppSecretStore(std::filesystem::path file) : file_(std::move(file)) {}

  // The stored password, or "" when there is none for that application
  // (or the file cannot be read).
  std::string password(const std::string& system, const std::string& job_id, size_t app_index,
                       const std::string& name) const;

  // Stores the password of an application that was just started; it
  // replaces the one of an earlier start. Returns the error text when the
  // file cannot be written.
  std::optional<std::string> remember(const std::string& system, const std::string& job_id, size_t app_index,
                                      const std::string& name, const std::string& password);

  // An application that was stopped.
  std::optional<std::string> forget_application(const std::string& system, const std::string& job_id,
                                                size_t app_index);
  // Jobs that left the jobs cache.
  std::optional<std::string> forget_jobs(const std::string& system, const std::vector<std::string>& job_ids);
  // Drops every job of `system` that is not in `job_ids` (the jobs cache
  // as it is at start-up).
  std::optional<std::string> keep_only_jobs(const std::string& system, const std::set<std::string>& job_ids);

  const std::filesystem::path& file() const { return file_; }

 private:
  const std::filesystem::path file_;  // Constant after construction
};

}  // namespace vantrel::launcher
