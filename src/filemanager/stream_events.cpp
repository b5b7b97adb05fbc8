/*
 * Cuts a growing stream of bytes into events and ends it at a marker. feed adds the bytes to
 * pending_, take_lines removes the complete lines, and only the unended rest is then compared with
 * the markers. Once finish has set the outcome, feed ignores further bytes.
 */
#include "filemanager/stream_events.h"

#include <fmt/format.h>

#include "filemanager/stream_files.h"

namespace vantrel::filemanager {
namespace {

std::string event_of(std::string_view line) { return fmt::format("data: {}\n\n", line); }

}  // namespace

std::string StreamEvents::feed(std::string_view bytes) {
  if (outcome_ != Outcome::Running) return "";
  pending_.append(bytes);
  std::string events = take_lines();
  // A marker that arrives in two pieces is still found, because its first part waits in pending_.
  if (pending_.ends_with(kEndMarker)) return events + finish(kEndMarker, "Complete");
  if (pending_.ends_with(kErrorMarker)) return events + finish(kErrorMarker, "Error");
  return events;
}

std::string StreamEvents::take_lines() {
  std::string events;
  size_t start = 0;
  for (size_t end; (end = pending_.find_first_of("\r\n", start)) != std::string::npos;) {
    size_t next = end + 1;
    if (pending_[end] == '\r') {
      // The "\n" of a "\r\n" may not have been written yet.
      if (next == pending_.size()) break;
      if (pending_[next] == '\n') ++next;
    }
    events += event_of(std::string_view(pending_).substr(start, end - start));
    start = next;
  }
  // Erased once, after the loop: "a\r\nb" gives one event for "a" and leaves "b" waiting.
  pending_.erase(0, start);
  return events;
}

std::string StreamEvents::finish(std::string_view marker, const char* outcome) {
  outcome_ = marker == kEndMarker ? Outcome::Complete : Outcome::Error;
  std::string events;
  // What stands before the marker on its line.
  const std::string_view before = std::string_view(pending_).substr(0, pending_.size() - marker.size());
  // Text such as "abc" directly before the marker is sent as its own event first.
  if (!before.empty()) events += event_of(before);
  pending_.clear();
  return events + event_of(fmt::format("===== File Transfer {} =====", outcome));
}

}  // namespace vantrel::filemanager
