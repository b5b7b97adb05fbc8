/*
 * Reads what bjobs and bsub print and turns it into rows, minutes, host names and job IDs. For a
 * listing, decode_bjobs first extracts the record objects, then parse_bjobs_records makes a row of
 * each one with a valid job ID, using the two time readers. Problems in single records become
 * notes for the caller to log, so one bad record does not cost the others.
 */
#include "schedulers/lsf_parse.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/text.h"

namespace vantrel::schedulers::lsf {

namespace {

// Gives one text form for mixed JSON types: the number 123 and the string "123" both read as 123,
// while a missing key and null both read as empty.
std::string text_of(const Json& record, const char* key) {
  if (!record.contains(key)) return "";
  const Json& value = record[key];
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

// Without a blank, find returns npos and substr keeps the whole text.
std::string before_blank(const std::string& text) { return text.substr(0, text.find(' ')); }

}  // namespace

BjobsOutput decode_bjobs(const std::string& output) {
  BjobsOutput result;
  // Bounded nesting: the copies below recurse once per level.
  platform::ParsedJson parsed = platform::parse_json(output);
  const Json& document = parsed.value;
  // The object check must come before value() below, which throws on other JSON types.
  if (!parsed.ok() || !document.is_object()) {
    result.decode_error = !parsed.ok() ? "not JSON" : "not a JSON object";
    return result;
  }
  result.decoded = true;
  // RECORDS that is missing or not an array still counts as decoded, just with no records. Entries
  // that are not objects are dropped, so later code can look up keys freely.
  const Json records = document.value("RECORDS", Json::array());
  if (records.is_array())
    for (const Json& record : records)
      if (record.is_object()) result.records.push_back(record);
  return result;
}

std::optional<long> time_left_minutes(const std::string& value) {
  std::vector<std::string> parts = platform::split(before_blank(platform::trim(value)), ':');
  if (parts.size() != 2) return std::nullopt;
  auto hours = whole_number(parts[0]);
  auto minutes = whole_number(parts[1]);
  if (!hours || !minutes) return std::nullopt;
  // A figure no clock reaches is no time left at all, not an overflow.
  long total = 0;
  if (__builtin_mul_overflow(*hours, 60L, &total) || __builtin_add_overflow(total, *minutes, &total))
    return std::nullopt;
  return total;
}

std::optional<long> run_time_minutes(const std::string& value) {
  auto seconds = whole_number(before_blank(platform::trim(value)));
  if (!seconds) return std::nullopt;
  long minutes = *seconds / 60, rest = *seconds % 60;
  // 525 s is 8 min with 45 left over, so 9. At exactly half, 90 s (1 min, odd) goes up to 2, while
  // 150 s (2 min, even) stays at 2.
  if (rest > 30 || (rest == 30 && minutes % 2 == 1)) ++minutes;
  return minutes;
}

BjobsListing parse_bjobs_records(const std::vector<Json>& records) {
  BjobsListing listing;
  for (const Json& record : records) {
    if (!record.contains("JOBID")) {
      listing.notes.push_back({logs::Level::Error, "No job ID associates with job: " + record.dump()});
      continue;
    }
    // Both times start as "--". A time that is absent leaves that without a note; one that cannot
    // be read leaves it with a note, and the row is kept either way.
    BjobsRow row{text_of(record, "JOBID"), text_of(record, "STAT"), text_of(record, "QUEUE"), "--", "--"};
    // Catches a JOBID that is present but null, empty or otherwise no job ID.
    if (!is_job_id(row.job_id)) {
      listing.notes.push_back({logs::Level::Error, "No job ID associates with job: " + record.dump()});
      continue;
    }
    if (std::string left = text_of(record, "TIME_LEFT"); !left.empty()) {
      if (auto minutes = time_left_minutes(left)) row.minutes_left = *minutes;
      else
        listing.notes.push_back({logs::Level::Error,
                                 fmt::format("Could not parse hours and minutes from time_left string '{}': not h:m!",
                                             left)});
    }
    if (std::string run = text_of(record, "RUN_TIME"); !run.empty()) {
      if (auto minutes = run_time_minutes(run)) row.minutes_running = *minutes;
      else
        listing.notes.push_back({logs::Level::Error,
                                 fmt::format("Could not parse seconds from run_time string '{}': not a number!", run)});
    }
    listing.rows.push_back(std::move(row));
  }
  return listing;
}

std::vector<std::string> exec_hosts(const std::string& exec_host, Notes& notes) {
  // The full part has to match: a count, an asterisk, then a name of letters, digits and
  // underscores.
  static const RE2 kPart(R"(\d+\*(\w+))");
  std::vector<std::string> hosts;
  if (exec_host.empty()) return hosts;
  for (const std::string& part : platform::split(exec_host, ':')) {
    std::string host;
    if (RE2::FullMatch(part, kPart, &host)) hosts.push_back(host);
    else notes.push_back({logs::Level::Error, fmt::format("Could not parse node name from string '{}'", part)});
  }
  return hosts;
}

std::optional<std::string> bsub_job_id(const std::string& output) {
  // RE2's ^ matches only at the start of the text here, so a "Job <5>" on a later line is not
  // taken for the answer.
  static const RE2 kJob(R"(^Job <(\d+)>)");
  std::string id;
  if (RE2::PartialMatch(output, kJob, &id) && is_job_id(id)) return id;
  return std::nullopt;
}

std::optional<std::string> bsub_queue(const std::string& output) {
  // Accepts both "submitted to queue <q>" and "submitted to default queue <q>"; the second is how
  // LSF names a queue it chose itself.
  static const RE2 kQueue(R"(is submitted to (?:default )?queue <([^>]*)>)");
  std::string queue;
  if (RE2::PartialMatch(output, kQueue, &queue)) return queue;
  return std::nullopt;
}

}  // namespace vantrel::schedulers::lsf
