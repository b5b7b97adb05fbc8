#include "service/body_limits.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vantrel::service {
namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

// A few fields of JSON: names, paths, a system and a queue.
constexpr size_t kSmallJson = 64 * kKiB;
// A whole form: a job's fields and script, a plugin with its icon, the
// settings, a cache entry.
constexpr size_t kForm = 1 * kMiB;

struct RouteLimit {
  const char* path;
  size_t limit;
};

// Routes whose bodies are not small JSON; every other route takes kSmallJson.
constexpr std::array kRouteLimits = {
    RouteLimit{"/logstream/upload", kMaxRequestBody},
    // Checked by read_capped_upload as the body arrives, which answers the
    // browser with the reason instead of cutting the connection.
    RouteLimit{"/plugins/editor/upload-and-convert-image", kMaxRequestBody},
    RouteLimit{"/auth/pki/upload-private-key-file", kMaxRequestBody},
    RouteLimit{"/submit-job", kForm},
    RouteLimit{"/plugins/editor/save-plugin", kForm},
    RouteLimit{"/save-user-settings", kForm},
    RouteLimit{"/save-system-settings", kForm},
    RouteLimit{"/update-cache", kForm},
    RouteLimit{"/edit-cache", kForm},
    RouteLimit{"/add-plugin-to-existing-job", kForm},
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string size_text(size_t bytes) {
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} KiB", bytes / kKiB);
}

}  // namespace

size_t body_limit_of(const std::string& path) {
  for (const RouteLimit& route : kRouteLimits)
    if (path == route.path) return route.limit;
  return kSmallJson;
}

std::optional<std::string> body_too_large(const std::string& method, const std::string& path,
                                          std::optional<uint64_t> content_length) {
  if (!content_length) return std::nullopt;
  const size_t limit = body_limit_of(path);
  if (*content_length <= limit) return std::nullopt;
  return fmt::format("The request body ({} bytes) is larger than the {} that {} {} takes.", *content_length,
                     size_text(limit), method, path);
}

std::string body_over_limit(const std::string& method, const std::string& path) {
  return fmt::format("The request body is larger than the {} that {} {} takes.", size_text(body_limit_of(path)),
                     method, path);
}

BodyMeter::State BodyMeter::take(std::string_view bytes) {
  if (state_ != State::Reading) return state_;
  if (framing_ == BodyFraming::UntilClose) {
    content_ += bytes.size();
    if (content_ > limit_) state_ = State::TooLarge;
    return state_;
  }
  while (!bytes.empty() && state_ == State::Reading) bytes.remove_prefix(take_chunked(bytes));
  return state_;
}

// Takes one byte of framing, or as much of a chunk's data as there is;
// how many bytes it took.
std::size_t BodyMeter::take_chunked(std::string_view bytes) {
  if (step_ == Step::Data) {
    const std::size_t n = std::min(chunk_, bytes.size());
    chunk_ -= n;
    if (chunk_ == 0) step_ = Step::DataCr;
    return n;
  }
  const char c = bytes.front();
  const bool in_size_line = step_ == Step::SizeFirst || step_ == Step::SizeDigits || step_ == Step::SizeRest;
  if (in_size_line && ++line_ > kMaxChunkLine) {
    state_ = State::Malformed;
    return 1;
  }
  const int digit = hex_value(c);
  switch (step_) {
    case Step::SizeFirst:
      if (digit < 0) state_ = State::Malformed;
      else size_digit(digit);
      break;
    case Step::SizeDigits:
      if (digit >= 0) size_digit(digit);
      else if (c == '\n') size_line_ended();
      // Right after the digits: a parser that reads "0x10" as 16 must
      // never meet a body this one read as the last chunk.
      else if (c == ';' || c == ' ' || c == '\t' || c == '\r') step_ = Step::SizeRest;
      else state_ = State::Malformed;
      break;
    case Step::SizeRest:
      if (c == '\n') size_line_ended();
      break;
    case Step::DataCr: expect(c, '\r', Step::DataLf); break;
    case Step::DataLf: expect(c, '\n', Step::SizeFirst); break;
    case Step::LastCr: expect(c, '\r', Step::LastLf); break;
    case Step::LastLf:
      expect(c, '\n', Step::LastLf);
      if (state_ == State::Reading) state_ = State::Ended;
      break;
    case Step::Data: break;
  }
  return 1;
}

void BodyMeter::size_digit(int digit) {
  chunk_ = chunk_ * 16 + static_cast<std::size_t>(digit);
  step_ = Step::SizeDigits;
  // Checked at every digit, so the size never grows past the limit and
  // cannot overflow.
  if (chunk_ > limit_ - content_) state_ = State::TooLarge;
}

void BodyMeter::size_line_ended() {
  line_ = 0;
  content_ += chunk_;
  step_ = chunk_ == 0 ? Step::LastCr : Step::Data;
}

void BodyMeter::expect(char seen, char wanted, Step next) {
  if (seen != wanted) state_ = State::Malformed;
  else step_ = next;
}

}  // namespace vantrel::service
