#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logs/level.h"

namespace vantrel::auth {

// A wall-clock date and time as the workstation shows it; klist prints
// ticket times this way, so they are compared in this form.
struct LocalTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;

  auto operator<=>(const LocalTime&) const = default;

  static LocalTime now();
};

// The workstation's local time as ISO-8601 UTC text ("" for a time the
// calendar does not have).
std::string utc_iso_of(const LocalTime& local);

// A log line that a pure reader asks its caller to write.
struct LogEvent {
  logs::Level level;
  std::string message;

  bool operator==(const LogEvent&) const = default;
};

struct KlistReading {
  bool valid = false;
  // The user of the "Default principal" line, without the realm; nothing
  // when klist printed no such line.
  std::optional<std::string> username;
  // The whole "Default principal" (user@REALM), and the expiry of the
  // realm's ticket-granting ticket when its line could be read.
  std::optional<std::string> principal;
  std::optional<LocalTime> expires;
  std::vector<LogEvent> events;
};

// Reads the output of `klist` (standard error joined): whether it holds a
// ticket-granting ticket of `realm` that has not expired at `now`, and who
// the default principal is. Ticket lines may carry two- or four-digit years
// (MIT klist follows the locale) and 12-hour times with an AM/PM marker
// before the service principal (the Windows kit). A ticket line whose dates
// cannot be read is taken as valid, with an error event.
KlistReading read_klist(std::string_view output, std::string_view realm, const LocalTime& now);

}  // namespace vantrel::auth
