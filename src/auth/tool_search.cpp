/*
 * Keeps two ordered folder lists, one for ssh and one for the Kerberos programs, which callers may
 * extend at the front, shorten or replace while the program runs. The constructor fills both from
 * the base and home folders; after that each method takes the one mutex for its single step. The
 * getters return copies, so a caller walks its own snapshot while others change the list. A
 * sequence of calls, such as reading a list, replacing it and putting it back, is not atomic as a
 * whole.
 */
#include "auth/tool_search.h"

namespace vantrel::auth {

ToolSearch::ToolSearch(const std::filesystem::path& base_path, const std::filesystem::path& home_path) {
  const std::string base = base_path.string();
  const std::string home = home_path.string();
  // Some entries end in a slash and others do not, so code that appends a program name must handle
  // both forms.
  ssh_options_ = {
      home + "/Desktop/Vantrel/bin/", base + "/krb5/bin", base, base + "/../build/krb5/bin",
      base + "/../build/", base + "/bin", base + "/../build/KAVRO Kerberos/",
      "C:/Program Files (x86)/KAVRO Kerberos/", "C:/Program Files/KAVRO Kerberos/",
      "/mnt/c/Program Files (x86)/KAVRO Kerberos/", "/mnt/c/Program Files/KAVRO Kerberos/",
      home + "/KAVRO Kerberos/", home + "/Desktop/KAVRO Kerberos/", home + "/ossh/bin/",
      "/usr/local/ossh/bin/", "/usr/bin"};
  kerberos_options_ = {
      home + "/Desktop/Vantrel/bin/", base, base + "/krb5/bin", base + "/bin",
      base + "/../build/krb5/bin", base + "/../build/KAVRO Kerberos/",
      "C:/Program Files (x86)/KAVRO Kerberos/", "C:/Program Files/KAVRO Kerberos/",
      "/mnt/c/Program Files (x86)/KAVRO Kerberos/", "/mnt/c/Program Files/KAVRO Kerberos/",
      home + "/KAVRO Kerberos/", home + "/Desktop/KAVRO Kerberos/", home + "/krb5/bin/",
      // Last: the system's own kit, which the installed package depends on
      // (krb5-user), as ssh's list ends with the system's ssh.
      "/usr/local/krb5/bin/", "/usr/bin"};
}

void ToolSearch::prepend_ssh_dir(const std::string& dir) {
  std::lock_guard lock(mutex_);
  ssh_options_.push_front(dir);
}

void ToolSearch::prepend_kerberos_dir(const std::string& dir) {
  std::lock_guard lock(mutex_);
  kerberos_options_.push_front(dir);
}

void ToolSearch::remove_first_ssh_dir() {
  std::lock_guard lock(mutex_);
  if (!ssh_options_.empty()) ssh_options_.pop_front();
}

void ToolSearch::remove_first_kerberos_dir() {
  std::lock_guard lock(mutex_);
  if (!kerberos_options_.empty()) kerberos_options_.pop_front();
}

void ToolSearch::set_ssh_options(std::deque<std::string> folders) {
  // `folders` is already the method's own object, so only a move happens under the lock.
  std::lock_guard lock(mutex_);
  ssh_options_ = std::move(folders);
}

void ToolSearch::set_kerberos_options(std::deque<std::string> folders) {
  std::lock_guard lock(mutex_);
  kerberos_options_ = std::move(folders);
}

std::deque<std::string> ToolSearch::ssh_options() const {
  std::lock_guard lock(mutex_);
  return ssh_options_;
}

std::deque<std::string> ToolSearch::kerberos_options() const {
  std::lock_guard lock(mutex_);
  return kerberos_options_;
}

}  // namespace vantrel::auth
