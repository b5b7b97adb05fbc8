// What the logs keep of outside text: no query values, no bodies, no
// control characters, a bounded stream queue, refusals throttled.
#include <gtest/gtest.h>

#include <algorithm>

#include "logs/access_log.h"
#include "logs/handlers.h"
#include "logs/log_system.h"
#include "logs/safe_text.h"
#include "service/http_server.h"
#include "test_support.h"

namespace vantrel {
namespace {

using logs::Json;
using namespace std::chrono_literals;

TEST(SafeText, ControlCharactersBecomeVisibleEscapes) {
  // A hex escape takes in every hex digit that follows, so "\x9b" and "31m" are separate literals;
  // joined, the 3 and the 1 would become part of the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"/\x1b]0;pwned\x07\n[critical] FAKE", "/\\x1b]0;pwned\\x07\\n[critical] FAKE"},
      {"tab\tcr\rdel\x7f", "tab\\tcr\\rdel\\x7f"},
      {"c1 csi \xc2\x9b" "31m", "c1 csi \\u009b31m"},
      {"not utf-8 \xff\xc3", "not utf-8 \\xff\\xc3"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"kept: caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xc2\xa0", "kept: caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xc2\xa0"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(logs::escape_control_characters(raw), shown) << shown;

  // JSON demands an escape for ESC but not for 7f or U+009B, which a plain dump may leave raw.
  // Parsing the line must give back the same bytes, so the escapes change how the line looks and
  // not what it says.
  std::string line = logs::to_sorted_json_line(Json{{"event", "a\x7f\xc2\x9b" "b\x1b"}});
  EXPECT_EQ(line, R"({"event":"a\u007f\u009bb\u001b"})");
  EXPECT_EQ(Json::parse(line)["event"], "a\x7f\xc2\x9b" "b\x1b");
}

TEST(AccessLine, QueryValuesMaskedAndRequestFieldEscaped) {
  // The parts between ampersands are masked one by one: username=bob keeps its name, the empty
  // part inside && stays empty, and flag, which has no equals sign, is masked whole.
  const std::pair<std::string, std::string> targets[] = {
      {"/?jwt=abc.def", "/?jwt=***"},
      {"/get-ticket?username=bob&password=secret&&flag", "/get-ticket?username=***&password=***&&***"},
      {"/ui/index.html", "/ui/index.html"},
      {"/?", "/?"},
  };
  for (const auto& [target, masked] : targets) EXPECT_EQ(logs::mask_query_values(target), masked);

  // The quote in the path is escaped, so it cannot end the quoted request early. The 07 after x=
  // never shows, because the mask replaces the whole value.
  logs::AccessFacts facts{"127.0.0.1", "GET", "/a\"b\x1b[2J?x=\x07", "HTTP/1.1", 403};
  EXPECT_EQ(logs::access_line(facts, "15/Dec/2026 18:30:00"),
            R"(127.0.0.1 - - [15/Dec/2026 18:30:00] "GET /a\"b\x1b[2J?x=*** HTTP/1.1" 403 -)");
}

// Times are passed in, so nothing sleeps. The refusals at 10 ms and 999 ms are held back and
// reported as 2 at 1 s. The one at 1500 ms comes only 500 ms after that line, so it is held and
// reported as 1 at 5 s. By 7 s nothing is waiting and the count is 0.
TEST(RefusalThrottle, OnePerIntervalWithTheCountHeldBack) {
  logs::RefusalThrottle throttle(1s);
  const auto t0 = logs::RefusalThrottle::Clock::time_point{} + 100s;
  EXPECT_EQ(throttle.admit(t0), 0u);
  EXPECT_FALSE(throttle.admit(t0 + 10ms));
  EXPECT_FALSE(throttle.admit(t0 + 999ms));
  EXPECT_EQ(throttle.admit(t0 + 1s), 2u);
  EXPECT_FALSE(throttle.admit(t0 + 1500ms));
  EXPECT_EQ(throttle.admit(t0 + 5s), 1u);
  EXPECT_EQ(throttle.admit(t0 + 7s), 0u);
}

class LogHygieneTest : public ::testing::Test {
 protected:
  void SetUp() override { logging.configure_base_logging(dir.path() / "logs", "DEFAULT", "combined.log", false); }
  std::string combined() { return testing::read_text(dir.path() / "logs" / "combined.log"); }
  // Members are destroyed in reverse order, so logging goes before the folder that its files are
  // in.
  testing::TempDir dir;
  logs::LogSystem logging;
};

TEST_F(LogHygieneTest, RefusedBurstLogsOneLineButOtherAnswersAllReachTheLog) {
  logs::AccessLog access(logging);
  // All 500 calls must fall within one throttle interval, or a second 403 line would be due.
  for (int i = 0; i < 500; ++i) access.record({"127.0.0.1", "GET", "/platform", "HTTP/1.1", 403});
  for (int i = 0; i < 3; ++i) access.record({"127.0.0.1", "GET", "/get-version", "HTTP/1.1", 200});
  access.record({"127.0.0.1", "POST", "/get-ticket", "HTTP/1.1", 400});
  std::string log = combined();
  size_t refused = 0, served = 0;
  // The access line is stored inside a JSON string, so its closing quote appears in the file as
  // backslash and quote. Searching on from at + 1 keeps the loop from finding the same hit again.
  for (size_t at = log.find("\\\" 403"); at != std::string::npos; at = log.find("\\\" 403", at + 1)) ++refused;
  for (size_t at = log.find("\\\" 200"); at != std::string::npos; at = log.find("\\\" 200", at + 1)) ++served;
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(served, 3u);
  EXPECT_NE(log.find("POST /get-ticket HTTP/1.1\\\" 400"), std::string::npos);
  // The access lines still reach the live stream.
  auto stream = logging.root().web_stream_handler()->queue()->pop(10ms);
  ASSERT_TRUE(stream);
  EXPECT_EQ(Json::parse(*stream)["event"], "GET /platform HTTP/1.1 403");
}

// The console's own colour codes (SGR: ESC [ digits m) taken out of a line,
// so that whatever is left must be inert text.
std::string without_console_colours(const std::string& line) {
  // Only a complete sequence ending in m is dropped. Something like ESC [2J is copied through, so
  // the search for control bytes in the caller still finds it.
  std::string text;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      size_t end = line.find_first_not_of("0123456789;", i + 2);
      if (end != std::string::npos && line[end] == 'm') {
        // The loop's own ++i then steps over the m: in ESC [31mred, end is 4 and copying goes on
        // at 5, the r.
        i = end;
        continue;
      }
    }
    text += line[i];
  }
  return text;
}

// With colours (a terminal) and without (a pipe, a file), whatever standard
// output the tests run with: outside text reaches the console only escaped.
TEST_F(LogHygieneTest, ConsoleLineIsOneInertLine) {
  for (const bool colour : {false, true}) {
    SCOPED_TRACE(colour ? "colour" : "plain");
    // Each round has its own log system and folder, so the handler of the first round does not
    // print in the second.
    logs::LogSystem console_logging;
    console_logging.configure_base_logging(dir.path() / (colour ? "colour" : "plain"), "DEFAULT", "combined.log", false);
    console_logging.root().add_handler(std::make_shared<logs::ConsoleHandler>(colour));
    ::testing::internal::CaptureStdout();
    console_logging.add_file_logger("sys").warning("remote said \x1b]0;title\x07\n[critical] FAKE\x1b[2J",
                                                   Json{{"out\x1b[31m", "x\ny\r"}, {"list", {"a\x1b", "b"}}});
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // The message and the field name both carry ESC [ from outside, so in the plain round a single
    // unescaped one would make this fail.
    EXPECT_EQ(printed.find("\x1b[") != std::string::npos, colour) << printed;
    const std::string text = without_console_colours(printed);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // The search stops before the last character, the one newline a line may have. Taking the byte
    // as unsigned matters: as a signed char, the bytes of UTF-8 text would be negative and count
    // as below 0x20.
    const auto control = std::find_if(text.begin(), text.end() - 1, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    EXPECT_EQ(control, text.end() - 1) << "control byte at " << (control - text.begin()) << ": " << text;
    EXPECT_NE(text.find("remote said \\x1b]0;title\\x07\\n[critical] FAKE\\x1b[2J"), std::string::npos) << text;
    EXPECT_NE(text.find("out\\x1b[31m=x\\ny\\r"), std::string::npos) << text;
    EXPECT_NE(text.find("a\\u001b"), std::string::npos) << text;
  }
}

TEST(LogQueue, FullQueueDropsTheOldestAndTheStreamSaysHowMany) {
  auto handler = std::make_shared<logs::WebStreamHandler>();
  logs::LogQueue small(3);
  // Pushing 0 to 4 into three places drops 0 and 1, so the first pop gives 2. Reading the dropped
  // count also resets it.
  for (int i = 0; i < 5; ++i) small.push(std::to_string(i));
  EXPECT_EQ(small.size(), 3u);
  EXPECT_EQ(small.pop(1ms), "2");
  EXPECT_EQ(small.take_dropped(), 2u);
  EXPECT_EQ(small.take_dropped(), 0u);

  // Nobody follows the log: a long run of records keeps memory bounded.
  logs::Record record{Json{{"event", "x"}, {"level", "info"}, {"logger", "run"}, {"timestamp", logs::utc_timestamp_now()}}};
  // This leaves 25 dropped records on the handler's queue. Nothing may call take_dropped on it
  // before the stream below does, or the notice would lose its number.
  for (size_t i = 0; i < logs::LogQueue::kDefaultCapacity + 25; ++i) handler->handle(record);
  EXPECT_EQ(handler->queue()->size(), logs::LogQueue::kDefaultCapacity);

  // Long records (a scheduler's answers) are bounded by their bytes too;
  // the newest stays whatever its length.
  logs::LogQueue by_bytes(100, 10);
  // Here the limit is 10 bytes: the third text would make 12, so aaaa goes and 8 remain. The 25
  // bytes pushed next exceed the limit alone, yet they stay and push the other two out.
  for (const char* text : {"aaaa", "bbbb", "cccc"}) by_bytes.push(text);
  EXPECT_EQ(by_bytes.size(), 2u);
  EXPECT_EQ(by_bytes.take_dropped(), 1u);
  by_bytes.push(std::string(25, 'd'));
  EXPECT_EQ(by_bytes.size(), 1u);
  EXPECT_EQ(by_bytes.pop(1ms), std::string(25, 'd'));
  // These make 1 + 4 + 4 = 9 bytes, so all three fit only if the 25 popped bytes are no longer
  // counted.
  for (const char* text : {"e", "ffff", "gggg"}) by_bytes.push(text);  // the popped text's bytes are free again
  EXPECT_EQ(by_bytes.size(), 3u);

  logs::StreamSelector selector;
  selector.set("run");
  logs::EventStream stream(handler, "run", selector, 1ms);
  // The dropped records were the oldest: the notice comes before the rest.
  std::string events = *stream.next();
  events += *stream.next();
  EXPECT_NE(events.find("25 older log record(s) were dropped"), std::string::npos) << events;
  EXPECT_LT(events.find("25 older"), events.find("\"event\":\"x\"")) << events;
}

TEST(LogQueue, ReloadKeepsAWholeFileLargerThanTheLiveLimit) {
  testing::TempDir dir;
  const size_t lines = logs::LogQueue::kDefaultCapacity + 50;
  std::string text;
  for (size_t i = 0; i < lines; ++i)
    text += R"({"event":"line )" + std::to_string(i) + R"(","level":"info","logger":"run","timestamp":"2026-12-14T17:27:50.1Z"})" "\n";
  testing::write_text(dir.path() / "big.log", text);
  logs::WebStreamHandler handler;
  EXPECT_FALSE(handler.reload_queue(dir.path() / "big.log"));
  EXPECT_EQ(handler.queue()->size(), lines);
  EXPECT_NE(handler.queue()->pop(1ms)->find("line 0\""), std::string::npos);
}

TEST(RouteErrors, AParseErrorNeverQuotesTheBody) {
  std::exception_ptr error;
  try {
    // The text ends inside the password string, so the parser fails while holding the very word
    // that its own message might quote.
    Json never = Json::parse(R"({"user": "bob", "password": "PWCANARY)");
  } catch (...) {
    // The exception_ptr keeps the exception alive after the catch block ends.
    error = std::current_exception();
  }
  std::string text = service::route_error_text(error);
  EXPECT_EQ(text.find("PWCANARY"), std::string::npos) << text;
  EXPECT_NE(text.find("not valid JSON"), std::string::npos) << text;
  // Other exceptions pass their own text through unchanged.
  EXPECT_EQ(service::route_error_text(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
}

}  // namespace
}  // namespace vantrel
