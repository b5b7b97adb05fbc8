/*
 * Drives the log system from a logger call to its two outputs, the JSON lines in files and the
 * records in the live stream. The fixture sets up logging in a fresh folder; its helpers read a
 * log file back as parsed lines and take the next record from a stream handler's queue. The
 * StreamRecord tests call the conversion functions directly, without files or queues. The last
 * tests fill a handler's queue from a file or by hand and follow it through an event stream, whose
 * life depends on a shared selector.
 */
#include <gtest/gtest.h>

#include <thread>

#include "logs/log_system.h"
#include "logs/stream_record.h"
#include "test_support.h"

namespace vantrel {
namespace {

using logs::Json;

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { logging.configure_base_logging(dir.path() / "logs", "DEFAULT", "combined.log", false); }
  // A line that is not valid JSON makes parse throw, so every test that reads a file this way also
  // checks its format.
  std::vector<Json> lines_of(const std::string& file) {
    std::vector<Json> lines;
    std::istringstream in(testing::read_text(dir.path() / "logs" / file));
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }
  // Waits up to 100 ms. A null result means that nothing was streamed, and a test can assert that.
  Json next_stream_record(logs::WebStreamHandler& handler) {
    auto text = handler.queue()->pop(std::chrono::milliseconds(100));
    return text ? Json::parse(*text) : Json();
  }
  testing::TempDir dir;
  logs::LogSystem logging;
};

TEST_F(LoggingTest, RecordsGoToTheirFileAndCombinedWithSortedKeys) {
  // The file name is in lower case, run.log, while the logger field keeps Run as given.
  logs::Logger& run = logging.add_file_logger("Run");
  run.info("hello", Json{{"zeta", 1}, {"alpha", true}});
  std::string line = testing::read_text(dir.path() / "logs" / "run.log");
  // Position 0 means the line starts with this text. It stops where the time begins, since that
  // value changes with each run; zeta sorts after it.
  EXPECT_EQ(line.find("{\"alpha\":true,\"event\":\"hello\",\"level\":\"info\",\"logger\":\"Run\",\"timestamp\":\""), 0u) << line;
  EXPECT_EQ(lines_of("combined.log").at(0)["event"], "hello");
  // A second call leaves the logger and its file alone.
  EXPECT_EQ(&logging.add_file_logger("Run"), &run);
  EXPECT_EQ(lines_of("run.log").size(), 1u);
}

TEST_F(LoggingTest, LevelsFilterAndBadNamesAreRefused) {
  logs::Logger& utils = logging.add_file_logger("utils");
  // The logger utils already exists here, so the new level has to reach existing loggers as well
  // as later ones.
  EXPECT_TRUE(logging.set_log_level("WARNING"));
  utils.info("hidden");
  utils.warning("shown");
  // A refused name leaves WARNING in force and is itself logged, which makes the second of the two
  // combined lines.
  EXPECT_FALSE(logging.set_log_level("LOUD"));
  auto combined = lines_of("combined.log");
  ASSERT_EQ(combined.size(), 2u);
  EXPECT_EQ(combined[0]["event"], "shown");
  EXPECT_EQ(combined[1]["event"],
            "Attempted to set bad logging level - LOUD - must be one of: CRITICAL,ERROR,WARNING,INFO,DEBUG");
  // Loggers made later start at the new default.
  EXPECT_EQ(logging.add_file_logger("later").level(), logs::Level::Warning);
}

TEST_F(LoggingTest, StackAndExceptionFieldsAndInvalidUtf8) {
  logs::Logger& run = logging.add_file_logger("run");
  run.error("with stack", Json::object(), logs::kWithStack);
  run.exception("failed", "boom");
  // The byte ff can never occur in UTF-8. It comes back as ef bf bd, the replacement character
  // U+FFFD, so the line stays valid JSON.
  run.info(std::string("bad \xff byte"));
  auto lines = lines_of("run.log");
  EXPECT_TRUE(lines[0].contains("stack"));
  EXPECT_EQ(lines[1]["exception"], "boom");
  EXPECT_EQ(lines[1]["level"], "error");
  EXPECT_EQ(lines[2]["event"], "bad \xef\xbf\xbd byte");
}

TEST(StreamRecord, FoldsExtraFieldsAndTunnelLines) {
  Json extra = {{"a", 1}, {"event", "started"}, {"level", "info"}, {"logger", "run"},
                {"timestamp", "2026-12-14T17:27:50.123456Z"}};
  auto stream = logs::parse_log(extra);
  ASSERT_TRUE(stream);
  // The extra field moves into the event text and disappears as a key of its own.
  EXPECT_EQ((*stream)["event"], "started: ['a: 1']");
  EXPECT_FALSE(stream->contains("a"));
  // The time shrinks from 27 characters to 19, the length of a date and time down to the second.
  EXPECT_EQ((*stream)["timestamp"].get<std::string>().size(), 19u);

  Json tunnel = {{"tunnel", true}, {"event", {"x", "y"}}, {"level", "info"}, {"logger", "sys"},
                 {"timestamp", "2026-12-14T17:27:50.123456Z"}};
  // A list as event is joined with blanks, and the tunnel flag turns into the prefix instead of
  // being listed among the extras.
  EXPECT_EQ((*logs::parse_log(tunnel))["event"], "TUNNEL: x y");
  tunnel["event"] = "Tunnel exited with status 0";
  EXPECT_EQ((*logs::parse_log(tunnel))["event"], "TUNNEL: Tunnel exited with status 0");

  Json multiline = {{"event", "e"}, {"note", "two\nlines"}, {"level", "info"}, {"logger", "run"},
                    {"timestamp", "2026-12-14T17:27:50.123456Z"}};
  // The line break in the value becomes a visible backslash and n, so the event stays on one line.
  EXPECT_EQ((*logs::parse_log(multiline))["event"], "e: ['note: two\\nlines']");
}

TEST(StreamRecord, AccessLines) {
  struct Case {
    const char* line;
    const char* level;  // nullptr: not streamed
  };
  // A 304 is streamed as an error although it is no failure in HTTP. The third line is well formed
  // but comes from another address, and the fourth has the right address but no request; neither
  // gives a record.
  const Case cases[] = {
      {"127.0.0.1 - - [15/Dec/2026 12:00:00] \"GET /platform HTTP/1.1\" 200 -", "info"},
      {"127.0.0.1 - - [15/Dec/2026 12:00:00] \"GET /ui/x.js HTTP/1.1\" 304 -", "error"},
      {"10.0.0.9 - - [15/Dec/2026 12:00:00] \"GET / HTTP/1.1\" 200 -", nullptr},
      {"127.0.0.1 says hello", nullptr},
  };
  for (const auto& c : cases) {
    auto stream = logs::parse_access_line(c.line);
    if (!c.level) {
      EXPECT_FALSE(stream) << c.line;
      continue;
    }
    ASSERT_TRUE(stream) << c.line;
    EXPECT_EQ((*stream)["level"], c.level);
    EXPECT_EQ((*stream)["logger"], "run");
  }
  // Colour codes inside the quoted request are stripped before the event is built.
  auto coloured = logs::parse_access_line("127.0.0.1 - - [15/Dec/2026 12:00:00] \"\x1b[33mGET /a HTTP/1.1\x1b[0m\" 200 -");
  EXPECT_EQ((*coloured)["event"], "GET /a HTTP/1.1 200");
}

TEST_F(LoggingTest, ForeignRecordsReachTheCombinedStreamOnlyWhenTheyAreAccessLines) {
  logging.foreign("http", logs::Level::Info, "127.0.0.1 - - [15/Dec/2026 12:00:00] \"GET /x HTTP/1.1\" 200 -");
  logging.foreign("http", logs::Level::Info, "some other text");
  auto handler = logging.root().web_stream_handler();
  EXPECT_EQ(next_stream_record(*handler)["event"], "GET /x HTTP/1.1 200");
  EXPECT_TRUE(next_stream_record(*handler).is_null());
  // Both texts are in the file; the filter applies to the stream alone.
  EXPECT_EQ(lines_of("combined.log").size(), 2u);
}

TEST_F(LoggingTest, ReloadQueueReadsAFileAndCountsBadLines) {
  auto file = dir.path() / "upload.log";
  testing::write_text(file,
                      "{\"event\":\"one\",\"level\":\"info\",\"logger\":\"run\",\"timestamp\":\"2026-12-14T17:27:50.1Z\"}\n"
                      "not json\n"
                      "{\"event\":\"two\",\"level\":\"error\",\"logger\":\"run\",\"timestamp\":\"2026-12-14T17:27:51.1Z\"}\n");
  logs::WebStreamHandler handler;
  size_t skipped = 0;
  ::testing::internal::CaptureStdout();
  // An empty result means success. The bad line is left out, counted in skipped and reported on
  // standard output, and the lines around it keep their order.
  EXPECT_FALSE(handler.reload_queue(file, &skipped));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Could not parse 1 line(s)"), std::string::npos);
  EXPECT_EQ(skipped, 1u);
  EXPECT_EQ(next_stream_record(handler)["event"], "one");
  EXPECT_EQ(next_stream_record(handler)["event"], "two");
  EXPECT_EQ(*handler.reload_queue(dir.path() / "gone.log"),
            "Cannot reload log queue because " + (dir.path() / "gone.log").string() + " does not exist!");
}

TEST_F(LoggingTest, EventStreamEndsWhenTheSelectorMovesOn) {
  auto handler = std::make_shared<logs::WebStreamHandler>();
  logs::StreamSelector selector;
  selector.set("run");
  logs::EventStream stream(handler, "run", selector, std::chrono::milliseconds(10));
  handler->queue()->push("{\"event\":\"a\"}");
  // An empty string and an empty optional mean different things: the first says there is nothing
  // to send yet, the second that the stream is over. A record is first held as pending and sent by
  // the following call, as a server-sent event closed by a blank line.
  EXPECT_EQ(stream.next(), "");  // takes the record as pending
  EXPECT_EQ(stream.next(), "data: {\"event\":\"a\"}\n\n");
  EXPECT_EQ(stream.next(), "");
  // With no log selected, the stream made for run ends at its next call.
  selector.set(std::nullopt);
  EXPECT_FALSE(stream.next());
}

}  // namespace
}  // namespace vantrel
