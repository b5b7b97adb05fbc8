/*
 * Builds the command that asks a host about an upload's destination, reads the answer, and words
 * the start line and rsync's arguments. The functions only turn values into text and back; they
 * run nothing. The command and its parser must agree on the answer words, so both take them from
 * the constants below.
 */
#include "filemanager/upload_resume_plan.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/shell_words.h"

namespace vantrel::filemanager {

namespace {

constexpr std::string_view kNoRsyncWord = "VANTREL-NO-RSYNC";
constexpr std::string_view kAbsentWord = "VANTREL-ABSENT";
constexpr std::string_view kFolderWord = "VANTREL-FOLDER";

// The last line with something on it; login banners come before.
std::string_view last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  const size_t start = text.find_last_of('\n');
  return start == std::string_view::npos ? text : text.substr(start + 1);
}

}  // namespace

std::string remote_upload_state_command(const std::string& path) {
  const std::string quoted = platform::shell_quote(path);
  // Without rsync the command stops at once, so that its word is the last line. The folder test
  // comes before -e, which a folder would pass as well.
  return fmt::format(
      "command -v rsync >/dev/null 2>&1 || {{ echo {}; exit 0; }}; "
      "if [ -d {} ]; then echo {}; elif [ -e {} ]; then stat -c %s -- {}; else echo {}; fi",
      kNoRsyncWord, quoted, kFolderWord, quoted, quoted, kAbsentWord);
}

RemoteUploadState parse_remote_upload_state(std::string_view output) {
  using Kind = RemoteUploadState::Kind;
  const std::string_view line = last_line(output);
  if (line == kNoRsyncWord) return {Kind::NoRsync, 0};
  if (line == kAbsentWord) return {Kind::Absent, 0};
  if (line == kFolderWord) return {Kind::Folder, 0};
  std::uint64_t size = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), size);
  // The whole line must be a number: "12 MB", "-5" and a value too large for 64 bits are all
  // Unreadable.
  if (line.empty() || error != std::errc() || end != line.data() + line.size()) return {Kind::Unreadable, 0};
  return {Kind::Size, size};
}

std::string grouped_bytes(std::uint64_t bytes) {
  std::string digits = std::to_string(bytes);
  // Works from the right, so positions still to come stay valid: "1234567" gets a comma at 4, then
  // at 1, and becomes "1,234,567".
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<size_t>(at), ",");
  return digits;
}

std::string resume_start_line(std::uint64_t have, std::uint64_t whole) {
  // Keeps the unsigned subtraction from wrapping round when `have` is larger than `whole`.
  const std::uint64_t left = whole > have ? whole - have : 0;
  return fmt::format("Resuming at {} of {} bytes: {} bytes left to send.", grouped_bytes(have), grouped_bytes(whole),
                     grouped_bytes(left));
}

std::string resume_rsync_arguments(const std::string& ssh_transport, const std::string& local,
                                   const std::string& remote, bool append) {
  // --timeout: a connection that moves nothing for a minute ends this try
  // (the caller tries again) instead of hanging on a dead link.
  return fmt::format("--partial {} --progress --protect-args --timeout=60 -e {} -- {} {}",
                     append ? "--append-verify" : "--inplace --ignore-times", platform::shell_quote(ssh_transport),
                     platform::shell_quote(local), platform::shell_quote(remote));
}

}  // namespace vantrel::filemanager
