/*
 * Turns the facts of one HTTP request into an access-log line and a matching live-stream record,
 * and hands both to the logging system. AccessLog::record first asks the throttle about a refused
 * request, then builds the masked and escaped request field once and uses it in both forms. A
 * single clock reading serves both as well, so their times agree.
 */
#include "logs/access_log.h"

#include <fmt/format.h>

#include <ctime>

#include "logs/log_system.h"
#include "logs/safe_text.h"
#include "logs/stream_record.h"
#include "platform/text.h"

namespace vantrel::logs {
namespace {

constexpr int kRefused = 403;

// Splits at the first '=' only, so "a=b=c" becomes "a=***" and no part of the value survives.
std::string masked_item(std::string_view item) {
  auto eq = item.find('=');
  if (eq == std::string_view::npos) return "***";
  return std::string(item.substr(0, eq)) + "=***";
}

// Inside the quoted request field a quote would end the field early.
std::string quoted_field_safe(std::string_view text) {
  return platform::replace_all(escape_control_characters(text), "\"", "\\\"");
}

std::string time_text(const std::tm& time, const char* format) {
  char text[64];
  // strftime gives 0 when the text does not fit, which makes this an empty string.
  return std::string(text, std::strftime(text, sizeof text, format, &time));
}

std::tm local_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's struct; localtime's shared one could be overwritten by another
  // thread.
  localtime_r(&now, &local);
  return local;
}

// The live stream shows requests from this machine only, in its own
// record form, made here from the request's fields rather than read back
// out of the formatted line.
Json stream_form(const AccessFacts& facts, const std::string& request, const std::tm& time) {
  if (facts.client != "127.0.0.1") return Json();
  Json stream = Json::object();
  stream["event"] = fmt::format("{} {}", request, facts.status);
  stream["level"] = facts.status == 200 ? "info" : "error";
  stream["timestamp"] = time_text(time, LOG_DATETIME_FORMAT_STR);
  stream["logger"] = "run";
  return stream;
}

}  // namespace

std::string request_field(const AccessFacts& facts) {
  // Masking works on the target as sent, before the escaping, so the separators it finds are the
  // client's own.
  return fmt::format("{} {} {}", quoted_field_safe(facts.method), quoted_field_safe(mask_query_values(facts.target)),
                     quoted_field_safe(facts.version));
}

// Empty items keep their '&': "/?a=1&&b" becomes "/?a=***&&***".
std::string mask_query_values(std::string_view target) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string masked(target.substr(0, question + 1));
  std::string_view query = target.substr(question + 1);
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    if (!first) masked += '&';
    if (!item.empty()) masked += masked_item(item);
    first = false;
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last item forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return masked;
}

std::string access_line(const AccessFacts& facts, const std::string& local_time) {
  return fmt::format("{} - - [{}] \"{}\" {} -", escape_control_characters(facts.client), local_time,
                     request_field(facts), facts.status);
}

RefusalThrottle::RefusalThrottle(Clock::duration interval) : interval_(interval) {}

// With an interval of 1 s, refusals at 0, 0.3, 0.6 and 1.2 s give 0, nothing, nothing and 2. A
// held-back refusal leaves last_logged_ alone, so a steady flood still gets its line each
// interval.
std::optional<size_t> RefusalThrottle::admit(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (last_logged_ && now - *last_logged_ < interval_) {
    ++held_back_;
    return std::nullopt;
  }
  last_logged_ = now;
  return std::exchange(held_back_, 0);
}

void AccessLog::record(const AccessFacts& facts) {
  std::optional<size_t> held_back;
  // Only a 403 reaches the throttle. An admitted count of 0 is still a value, so the first refusal
  // is logged.
  if (facts.status == kRefused && !(held_back = refusals_.admit())) return;
  const std::tm now = local_now();
  const std::string request = request_field(facts);
  std::string line = fmt::format("{} - - [{}] \"{}\" {} -", escape_control_characters(facts.client),
                                 time_text(now, "%d/%b/%Y %H:%M:%S"), request, facts.status);
  if (held_back.value_or(0))
    line += fmt::format(" ({} more refused request(s) not logged since the last one)", *held_back);
  logs_.foreign("http", facts.status < 400 ? Level::Info : Level::Warning, line, stream_form(facts, request, now));
}

}  // namespace vantrel::logs
