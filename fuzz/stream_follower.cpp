// A transfer's stream file followed by the browser, read in pieces of any
// size: properties, every event is one "data:" line with no line break
// inside (a carriage return would start a field of its own in the
// browser), no byte of the file is lost or invented, the pieces it was
// read in do not change the events, and nothing follows the end.
//
// Input: the file's bytes; the first byte picks the sizes of the pieces.
#include <string_view>

#include "filemanager/stream_events.h"
#include "filemanager/stream_files.h"
#include "fuzz_support.h"

namespace {

using vantrel::filemanager::StreamEvents;

// The events of `text` read in pieces of the sizes `seed` gives.
std::string follow(std::string_view text, unsigned seed, StreamEvents& events) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t piece = seed == 0 ? text.size() : 1 + (seed * 7 + at) % (seed % 61 + 1);
    out += events.feed(text.substr(at, piece));
    at += piece;
  }
  out += events.feed("");  // the follower also looks when nothing new came
  return out;
}

// The data of each event, after checking its form.
std::string data_of(const std::string& events) {
  std::string data;
  for (const auto& event : vantrel::fuzz::split_on(events, '\n')) {
    if (event.empty()) continue;
    if (event.rfind("data: ", 0) != 0) vantrel::fuzz::property_broken("a line that is not a data field");
    if (event.find('\r') != std::string::npos) vantrel::fuzz::property_broken("a carriage return inside an event");
    data += event.substr(6);
  }
  if (!events.empty() && !events.ends_with("\n\n")) vantrel::fuzz::property_broken("an event left open");
  return data;
}

std::string without_line_ends(std::string_view text) {
  std::string kept;
  for (char c : text)
    if (c != '\r' && c != '\n') kept += c;
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  if (size == 0) return 0;
  const std::string text = fuzz::as_text(data + 1, size - 1);
  StreamEvents whole, pieces;
  const std::string at_once = follow(text, 0, whole);
  const std::string piece_by_piece = follow(text, data[0], pieces);
  const std::string got = data_of(at_once);
  data_of(piece_by_piece);

  // Where a marker stands only at the very end, as the copy writes it,
  // the pieces change nothing and every byte before the marker arrives.
  size_t marker_at = std::string::npos;
  const char* outcome = nullptr;
  for (auto [marker, name] : {std::pair{filemanager::kEndMarker, "Complete"}, {filemanager::kErrorMarker, "Error"}})
    if (size_t at = text.find(marker); at != std::string::npos && at < marker_at) {
      marker_at = at;
      outcome = text.size() == at + std::string_view(marker).size() ? name : nullptr;
    }
  if (marker_at != std::string::npos && !outcome) return 0;  // a marker mid-file: never written so
  if (at_once != piece_by_piece) fuzz::property_broken("the pieces changed the events");
  if (outcome) {
    const std::string expected =
        without_line_ends(text.substr(0, marker_at)) + "===== File Transfer " + outcome + " =====";
    if (got != expected) fuzz::property_broken("the events of an ended stream lost or invented bytes");
    if (whole.outcome() == StreamEvents::Outcome::Running) fuzz::property_broken("an end marker did not end it");
    if (!whole.feed("more\n").empty()) fuzz::property_broken("an event after the end");
  } else {
    if (whole.outcome() != StreamEvents::Outcome::Running) fuzz::property_broken("ended without a marker");
    if (without_line_ends(text).rfind(got, 0) != 0) fuzz::property_broken("the events are not the file's lines");
  }
  return 0;
}
