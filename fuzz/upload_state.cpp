// A login host's answer about how much of an upload it already holds.
// Properties: the answer is read from the input's last line with something
// on it (login banners come before), a size only from a line of digits
// alone that fits, and the grouped form of a size never passes for a size.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "filemanager/upload_resume_plan.h"
#include "fuzz_support.h"

namespace {

using vantrel::filemanager::RemoteUploadState;

// The last line once the blanks and carriage returns that end lines are
// taken off; "" when every line is blank.
std::string last_line_of(const std::string& text) {
  std::string found;
  for (std::string line : vantrel::fuzz::split_on(text, '\n')) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) found = line;
  }
  return found;
}

// The size a line of digits alone stands for, if it fits in 64 bits.
bool digits_size(const std::string& line, std::uint64_t* size) {
  if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) return false;
  std::string digits = line.substr(std::min(line.find_first_not_of('0'), line.size() - 1));
  const std::string largest = "18446744073709551615";
  if (digits.size() > largest.size() || (digits.size() == largest.size() && digits > largest)) return false;
  *size = 0;
  for (char c : digits) *size = *size * 10 + static_cast<std::uint64_t>(c - '0');
  return true;
}

RemoteUploadState expected_state(const std::string& text) {
  using Kind = RemoteUploadState::Kind;
  const std::string line = last_line_of(text);
  if (line == "VANTREL-NO-RSYNC") return {Kind::NoRsync, 0};
  if (line == "VANTREL-ABSENT") return {Kind::Absent, 0};
  if (line == "VANTREL-FOLDER") return {Kind::Folder, 0};
  std::uint64_t size = 0;
  if (digits_size(line, &size)) return {Kind::Size, size};
  return {Kind::Unreadable, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  const std::string text = fuzz::as_text(data, size);
  const RemoteUploadState state = filemanager::parse_remote_upload_state(text);
  const RemoteUploadState expected = expected_state(text);
  if (state.kind != expected.kind) fuzz::property_broken("not the state the last line says");
  if (state.size != expected.size) fuzz::property_broken("not the size the last line says");
  if (state.kind == RemoteUploadState::Kind::Size && state.size >= 1000 &&
      filemanager::parse_remote_upload_state(filemanager::grouped_bytes(state.size)).kind ==
          RemoteUploadState::Kind::Size)
    fuzz::property_broken("a grouped figure read as a size");
  return 0;
}
