/*
 * Holds the stream form of log records until a browser takes them, and hands them out as
 * server-sent events. WebStreamHandler::handle() pushes into the current LogQueue, and
 * EventStream::next() pops from it while StreamSelector names its log. A reload swaps the queue,
 * so both ends ask queue() for it each time instead of keeping it. Queue, handler and selector
 * each have their own mutex; EventStream has none, so one caller at a time may use it.
 */
#include "logs/web_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "logs/stream_record.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"

namespace vantrel::logs {
namespace {

// What the stream shows in place of the records a full queue let go.
std::string dropped_notice(size_t dropped) {
  Json notice = Json::object();
  notice["event"] = fmt::format("{} older log record(s) were dropped while nobody followed this log; "
                                "the log file has them all.", dropped);
  notice["level"] = "warning";
  notice["timestamp"] = platform::local_time_now(LOG_DATETIME_FORMAT_STR);
  notice["logger"] = "run";
  return to_json_text(notice);
}

}  // namespace

// A capacity of 0 is raised to 1, so the newest text has a place.
LogQueue::LogQueue(size_t capacity, size_t byte_capacity)
    : capacity_(capacity > 0 ? capacity : 1), byte_capacity_(byte_capacity) {}

void LogQueue::push(std::string text) {
  {
    std::lock_guard lock(mutex_);
    // Drops from the front until the new text fits both limits. With 10 bytes allowed and texts of
    // 4 and 5 held, a push of 3 drops the first (5 + 3 = 8). An empty queue ends the loop, so an
    // oversized text is still stored.
    while (!items_.empty() && (items_.size() >= capacity_ || bytes_ + text.size() > byte_capacity_)) {
      bytes_ -= items_.front().size();
      items_.pop_front();
      ++dropped_;
    }
    // Counted before the move, after which the size of the text can't be relied on.
    bytes_ += text.size();
    items_.push_back(std::move(text));
  }
  ready_.notify_one();
}

std::optional<std::string> LogQueue::pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate returns at once when a text is already queued and sees through spurious
  // wake-ups.
  if (!ready_.wait_for(lock, timeout, [this] { return !items_.empty(); })) return std::nullopt;
  std::string text = std::move(items_.front());
  items_.pop_front();
  bytes_ -= text.size();
  return text;
}

size_t LogQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

size_t LogQueue::take_dropped() {
  std::lock_guard lock(mutex_);
  return std::exchange(dropped_, 0);
}

WebStreamHandler::WebStreamHandler() : queue_(std::make_shared<LogQueue>()) {}

void WebStreamHandler::handle(const Record& record) {
  std::optional<Json> stream;
  // A ready-made form wins over parsing, and a null one means the stream shows nothing.
  if (record.stream) {
    if (record.stream->is_null()) return;
    stream = record.stream;
  }
  else if (record.foreign)
    stream = parse_access_line(record.fields.value("event", ""));
  else
    stream = parse_log(record.fields);
  if (stream) queue()->push(to_json_text(*stream));
}

std::shared_ptr<LogQueue> WebStreamHandler::queue() const {
  std::lock_guard lock(mutex_);
  return queue_;
}

std::optional<std::string> WebStreamHandler::reload_queue(const std::filesystem::path& log_path,
                                                          size_t* skipped) {
  // Both error returns come before the swap, so a failed reload leaves the current queue in use
  // and `skipped` untouched.
  if (!std::filesystem::exists(log_path))
    return fmt::format("Cannot reload log queue because {} does not exist!", log_path.string());
  auto content = platform::read_file(log_path);
  if (!content) return fmt::format("Could not read file: {}", log_path.string());
  // The whole file must fit, however its lines are reshaped, and live
  // records still have their usual room.
  auto fresh = std::make_shared<LogQueue>(LogQueue::kDefaultCapacity +
                                              std::count(content->begin(), content->end(), '\n') + 1,
                                          LogQueue::kDefaultByteCapacity + 2 * content->size());
  {
    // Swapped before the lines are parsed: live records go to the new queue from here on and may
    // land among those of the file.
    std::lock_guard lock(mutex_);
    queue_ = fresh;
  }
  size_t bad_lines = 0;
  std::istringstream lines(platform::trim(*content));
  std::string line;
  while (std::getline(lines, line)) {
    LogLine parsed = parse_log_line(line);
    if (parsed.unreadable) ++bad_lines;
    else if (parsed.stream) fresh->push(to_json_text(*parsed.stream));
  }
  if (bad_lines)
    fmt::print("Could not parse {} line(s) from {}.\n", bad_lines, log_path.string());
  if (skipped) *skipped = bad_lines;
  return std::nullopt;
}

void StreamSelector::set(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  current_ = std::move(name);
}

bool StreamSelector::is(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return current_ && *current_ == name;
}

EventStream::EventStream(std::shared_ptr<WebStreamHandler> handler, std::string log_name,
                         const StreamSelector& selector, std::chrono::milliseconds wait)
    : handler_(std::move(handler)), log_name_(std::move(log_name)), selector_(selector), wait_(wait) {}

std::optional<std::string> EventStream::next() {
  // Checked once per turn, before the wait, so a deselected stream ends at its next call.
  if (!selector_.is(log_name_)) return std::nullopt;
  std::string event;
  // Sends what the previous turn popped: the first turn pops A, the second returns A and pops B.
  // One "data:" line is enough because JSON text holds no raw line breaks, and the blank line ends
  // the event.
  if (!pending_.empty()) event = "data: " + pending_ + "\n\n";
  auto queue = handler_->queue();
  if (size_t dropped = queue->take_dropped()) event += "data: " + dropped_notice(dropped) + "\n\n";
  // A timeout leaves this empty, and the next turn then has no record to send.
  pending_ = queue->pop(wait_).value_or("");
  return event;
}

}  // namespace vantrel::logs
