#pragma once
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

namespace vantrel::auth {

// The ordered folders searched for ssh and for the Kerberos programs.
// The user's own folders go in front; the system's /usr/bin comes last in
// both. Safe for concurrent use.
class ToolSearch {
 public:
  ToolSearch(const std::filesystem::path& base, const std::filesystem::path& home);

  void prepend_ssh_dir(const std::string& dir);
  void prepend_kerberos_dir(const std::string& dir);

  // Drops the folder in front (the user's own, when one was put there);
  // an empty list stays empty.
  void remove_first_ssh_dir();
  void remove_first_kerberos_dir();

  // Replace a whole list: a folder is tried alone, then the list is put back.
  void set_ssh_options(std::deque<std::string> folders);
  void set_kerberos_options(std::deque<std::string> folders);

  std::deque<std::string> ssh_options() const;
  std::deque<std::string> kerberos_options() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> ssh_options_;       // Guarded by mutex_
  std::deque<std::string> kerberos_options_;  // Guarded by mutex_
};

}  // namespace vantrel::auth
