#include "auth/klist.h"

#include <re2/re2.h>

#include <ctime>
#include <sstream>

namespace vantrel::auth {

LocalTime LocalTime::now() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour, local.tm_min, local.tm_sec};
}

std::string utc_iso_of(const LocalTime& local) {
  std::tm tm{};
  tm.tm_year = local.year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  tm.tm_isdst = -1;  // the zone's own rule for that day
  const std::time_t moment = std::mktime(&tm);
  if (moment == static_cast<std::time_t>(-1)) return "";
  std::tm utc{};
  gmtime_r(&moment, &utc);
  char text[32];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

namespace {

// The text that, of all klist lines, only the realm's own ticket-granting
// ticket "krbtgt/A.B.C@A.B.C" holds: "C@A". Nothing for an empty realm.
std::string ticket_line_marker(std::string_view realm) {
  if (realm.empty()) return "";
  std::string_view first = realm.substr(0, realm.find('.'));
  std::string_view last = realm.substr(realm.rfind('.') + 1);
  return std::string(last) + "@" + std::string(first);
}

// "Default principal: alice@REALM" -> "alice@REALM".
std::optional<std::string> default_principal(const std::string& line) {
  if (line.find("Default principal") == std::string::npos) return std::nullopt;
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  if (words.size() != 3) return std::nullopt;
  return words[2];
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool is_real_time(const LocalTime& t) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.month < 1 || t.month > 12 || t.day < 1) return false;
  int days = kDays[t.month - 1] + (t.month == 2 && is_leap(t.year) ? 1 : 0);
  return t.day <= days && t.hour <= 23 && t.minute <= 59 && t.second <= 60;
}

struct Date { int month, day, year; };
struct Clock { int hour, minute, second; };

std::vector<Date> dates_in(const std::string& line) {
  // Four-digit years (en_US and the Windows kit) and two-digit ones (LANG=C).
  static const RE2 kDate(R"(\b(\d{1,2})/(\d{1,2})/(\d{4}|\d{2})\b)");
  std::vector<Date> dates;
  re2::StringPiece input(line);
  Date d{};
  std::string year;
  while (RE2::FindAndConsume(&input, kDate, &d.month, &d.day, &year)) {
    d.year = std::stoi(year) + (year.size() == 2 ? 2000 : 0);
    dates.push_back(d);
  }
  return dates;
}

std::vector<Clock> times_in(const std::string& line) {
  static const RE2 kTime(R"(\b(\d{1,2}):(\d{1,2}):(\d{1,2})\b)");
  std::vector<Clock> times;
  re2::StringPiece input(line);
  Clock c{};
  while (RE2::FindAndConsume(&input, kTime, &c.hour, &c.minute, &c.second)) times.push_back(c);
  return times;
}

// The 12-hour marker that the Windows kit prints right before the
// service principal, after the expiry time.
std::optional<std::string> am_pm_marker(const std::string& line, std::string_view realm) {
  const std::string principal = "krbtgt/" + std::string(realm) + "@" + std::string(realm);
  const RE2 marker(R"(\b(AM|PM)\s+)" + RE2::QuoteMeta(principal));
  std::string found;
  if (RE2::PartialMatch(line, marker, &found)) return found;
  return std::nullopt;
}

// The expiry (second date, second time) of a ticket line; nothing when the
// line does not hold exactly two dates and two times that make a real time.
std::optional<LocalTime> ticket_expiry(const std::string& line, std::string_view realm) {
  auto dates = dates_in(line);
  auto times = times_in(line);
  if (dates.size() != 2 || times.size() != 2) return std::nullopt;
  LocalTime t{dates[1].year, dates[1].month, dates[1].day,
              times[1].hour, times[1].minute, times[1].second};
  if (auto marker = am_pm_marker(line, realm)) {
    if (t.hour < 1 || t.hour > 12) return std::nullopt;
    t.hour = t.hour % 12 + (*marker == "PM" ? 12 : 0);
  }
  if (!is_real_time(t)) return std::nullopt;
  return t;
}

void judge_ticket_line(const std::string& line, std::string_view realm, const LocalTime& now,
                       KlistReading& reading) {
  auto expiry = ticket_expiry(line, realm);
  if (!expiry) {
    reading.events.push_back({logs::Level::Error,
                              "Could not parse date and time from '" + line +
                                  "'. Unable to verify if ticket is expired! Assuming ticket is valid."});
    reading.valid = true;
    return;
  }
  reading.expires = *expiry;
  if (now >= *expiry) {
    reading.events.push_back({logs::Level::Warning, "Expired Ticket Found"});
    reading.valid = false;
  } else {
    reading.valid = true;
  }
}

}  // namespace

KlistReading read_klist(std::string_view output, std::string_view realm, const LocalTime& now) {
  KlistReading reading;
  if (output.find("No credentials cache found") != std::string_view::npos) return reading;
  const std::string marker = ticket_line_marker(realm);
  std::istringstream lines{std::string(output)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto principal = default_principal(line)) {
      reading.principal = *principal;
      reading.username = principal->substr(0, principal->find('@'));
    }
    if (!marker.empty() && line.find(marker) != std::string::npos) {
      judge_ticket_line(line, realm, now, reading);
      return reading;
    }
  }
  reading.events.push_back({logs::Level::Critical, "Failed to parse klist. Could not check ticket status!"});
  return reading;
}

}  // namespace vantrel::auth
