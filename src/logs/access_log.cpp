#include "logs/access_log.h"

#include <fmt/format.h>

#include "logs/log_system.h"
#include "logs/safe_text.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace vantrel::logs {
namespace {

constexpr int kRefused = 403;

std::string masked_item(std::string_view item) {
  auto eq = item.find('=');
  if (eq == std::string_view::npos) return "***";
  return std::string(item.substr(0, eq)) + "=***";
}

// Inside the quoted request field a quote would end the field early.
std::string quoted_field_safe(std::string_view text) {
  return platform::replace_all(escape_control_characters(text), "\"", "\\\"");
}

}  // namespace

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
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return masked;
}

std::string access_line(const AccessFacts& facts, const std::string& local_time) {
  return fmt::format("{} - - [{}] \"{} {} {}\" {} -", escape_control_characters(facts.client),
                     local_time, quoted_field_safe(facts.method),
                     quoted_field_safe(mask_query_values(facts.target)),
                     quoted_field_safe(facts.version), facts.status);
}

RefusalThrottle::RefusalThrottle(Clock::duration interval) : interval_(interval) {}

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
  if (facts.status == kRefused && !(held_back = refusals_.admit())) return;
  std::string line = access_line(facts, platform::local_time_now("%d/%b/%Y %H:%M:%S"));
  if (held_back.value_or(0))
    line += fmt::format(" ({} more refused request(s) not logged since the last one)", *held_back);
  logs_.foreign("http", facts.status < 400 ? Level::Info : Level::Warning, line);
}

}  // namespace vantrel::logs
