#pragma once
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::logs {

class LogSystem;

// What the access log keeps of one request. Never a body and never a
// query value: a form-encoded sign-in body or a `?jwt=` hand-back holds
// secrets.
struct AccessFacts {
  std::string client;   // peer address
  std::string method;
  std::string target;   // the request target as sent, query included
  std::string version;  // "HTTP/1.1"
  int status = 0;
};

// The target with every query value replaced by "***" ("/?jwt=***&a=***");
// a query item without "=" is replaced whole.
std::string mask_query_values(std::string_view target);

// One access line in the common web-server form, with the query values
// masked and every control character escaped:
//   127.0.0.1 - - [15/Dec/2026 18:30:00] "GET /?jwt=*** HTTP/1.1" 302 -
std::string access_line(const AccessFacts& facts, const std::string& local_time);

// The quoted request field of that line, without its quotes:
// method, masked target and version, each made safe.
std::string request_field(const AccessFacts& facts);

// Lets one refused request per interval through to the log and counts the
// ones it holds back, so that a flood of refused requests costs neither the
// log nor the console anything. Safe for concurrent use.
class RefusalThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalThrottle(Clock::duration interval = std::chrono::seconds(1));

  // A value when this refusal is to be logged: how many were held back
  // since the last one logged. Nothing when it is to be held back.
  std::optional<size_t> admit(Clock::time_point now = Clock::now());

 private:
  const Clock::duration interval_;  // Constant after construction
  std::mutex mutex_;
  std::optional<Clock::time_point> last_logged_;  // Guarded by mutex_
  size_t held_back_ = 0;                          // Guarded by mutex_
};

// The HTTP server's access log: one foreign record per request through the
// process's logging (console, combined.log, the live stream), refused (403)
// requests throttled to one a second. The live stream gets the request's
// fields directly; it shows requests from 127.0.0.1 only.
class AccessLog {
 public:
  explicit AccessLog(LogSystem& logs) : logs_(logs) {}
  void record(const AccessFacts& facts);

 private:
  LogSystem& logs_;
  RefusalThrottle refusals_;
};

}  // namespace vantrel::logs
