// A transfer's stream file turned into the browser's events, as the copy
// writes it piece by piece.
#include "filemanager/stream_events.h"
#include "filemanager/stream_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::filemanager {
namespace {

std::string feed_all(StreamEvents& events, const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) out += events.feed(piece);
  return out;
}

TEST(StreamEvents, LinesBecomeEventsWhateverTheirEndAndHoweverTheyArrive) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"5%\n10", "%\n"}, "data: 5%\n\ndata: 10%\n\n"},
      // scp's progress rewrites its line with a carriage return; each
      // state is an event, never a return inside one.
      {{"5%\r10%\r\n"}, "data: 5%\n\ndata: 10%\n\n"},
      // A "\r\n" split between two reads is one line end.
      {{"done\r", "\nnext\n"}, "data: done\n\ndata: next\n\n"},
      {{"a\r", "b\n"}, "data: a\n\ndata: b\n\n"},
      {{"\n\n"}, "data: \n\ndata: \n\n"},
      {{"no end yet"}, ""},
  };
  for (const auto& [pieces, expected] : cases) {
    StreamEvents events;
    EXPECT_EQ(feed_all(events, pieces), expected) << ::testing::PrintToString(pieces);
    EXPECT_EQ(events.outcome(), StreamEvents::Outcome::Running);
  }
}

TEST(StreamEvents, AMarkerEndsTheStreamWithWhatStoodBeforeIt) {
  StreamEvents done;
  EXPECT_EQ(feed_all(done, {"100% 3MB\n", "last words", kEndMarker}),
            "data: 100% 3MB\n\ndata: last words\n\ndata: ===== File Transfer Complete =====\n\n");
  EXPECT_EQ(done.outcome(), StreamEvents::Outcome::Complete);
  EXPECT_EQ(done.feed("more\n"), "");

  StreamEvents failed;
  EXPECT_EQ(failed.feed(std::string("lost connection\r\n") + kErrorMarker),
            "data: lost connection\n\ndata: ===== File Transfer Error =====\n\n");
  EXPECT_EQ(failed.outcome(), StreamEvents::Outcome::Error);

  // A marker that is not at the end of what was written is text.
  StreamEvents running;
  running.feed(std::string(kEndMarker) + "x");
  EXPECT_EQ(running.outcome(), StreamEvents::Outcome::Running);
}

}  // namespace
}  // namespace vantrel::filemanager
