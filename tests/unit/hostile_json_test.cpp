// JSON from outside (request bodies, uploaded and reloaded logs, settings
// files) is parsed with a nesting limit, and log lines whose fields have
// the wrong types are skipped and counted instead of failing the reload.
#include <gtest/gtest.h>

#include "comms/output_filters.h"
#include "platform/json_file.h"
#include "schedulers/lsf_parse.h"
#include "logs/stream_record.h"
#include "logs/web_stream.h"
#include "test_support.h"

namespace vantrel {
namespace {

using platform::Json;

std::string nested(size_t depth, const std::string& open = "[", const std::string& close = "]") {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonDepth, RefusesDeepNestingAndCountsOnlyRealBrackets) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(platform::kMaxJsonDepth), true},
      {nested(platform::kMaxJsonDepth + 1), false},
      {nested(300000), false},
      {nested(300000, "{\"a\":", "}"), false},
      {std::string(300000, '['), false},                        // never closed
      {"[\"" + std::string(1000, '[') + "\"]", true},           // brackets inside a string
      {"[\"\\\"" + std::string(1000, '[') + "\"]", true},       // after an escaped quote
      {"{\"a\": [1, {\"b\": null}]}", true},
      {"{not json", false},
  };
  for (const auto& test : cases) {
    auto parsed = platform::parse_json(test.text);
    EXPECT_EQ(parsed.ok(), test.ok) << test.text.substr(0, 40);
  }
  EXPECT_EQ(platform::parse_json(nested(300000)).error, "JSON nested deeper than 256 levels");
}

TEST(JsonDepth, DeepSettingsFileIsRefusedNamingTheFile) {
  testing::TempDir dir;
  auto file = dir.path() / "user.json";
  testing::write_text(file, nested(300000, "{\"a\":", "}"));
  try {
    platform::read_json_file(file);
    FAIL() << "expected an error";
  } catch (const platform::JsonFileError& e) {
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("nested deeper"), std::string::npos);
  }
}

// Remote output is outside text too: bjobs records and the JSON that site
// tools print between markers (both overflowed the stack once, found by the
// fuzz targets).
TEST(JsonDepth, DeepRemoteOutputIsNotJson) {
  std::string deep;  // valid JSON, only too deep
  for (int i = 0; i < 300000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(300000, '}');
  auto bjobs = schedulers::lsf::decode_bjobs("{\"RECORDS\": [" + nested(300000) + "]}");
  EXPECT_FALSE(bjobs.decoded);
  EXPECT_EQ(bjobs.decode_error, "not JSON");
  std::string problem;
  EXPECT_EQ(comms::extract_marked_json(comms::kJsonToken + deep + comms::kJsonToken, comms::kJsonToken, &problem),
            Json::object());
  EXPECT_EQ(problem.rfind("Invalid JSON string: ", 0), 0u);
}

// A reloaded or uploaded log: lines that are not JSON, nest too deep or
// hold a field of the wrong type are skipped and counted; the rest streams.
TEST(LogReload, SkipsAndCountsLinesItCannotShow) {
  const std::string good = R"({"event": "ok", "level": "info", "logger": "run", "timestamp": "2026-12-14T17:27:50.123456Z"})";
  const std::string lines[] = {
      good,
      R"({"event": "t", "level": "info", "logger": "x", "tunnel": "yes", "timestamp": "2026-12-14T17:27:50Z"})",
      R"({"event": "t", "level": "info", "logger": "x", "timestamp": 5})",
      R"({"event": "t", "level": 3, "logger": "x", "timestamp": "2026-12-14T17:27:50Z"})",
      R"({"event": "t", "level": "info", "logger": ["x"], "timestamp": "2026-12-14T17:27:50Z"})",
      "{\"event\": " + nested(300000) + ", \"timestamp\": \"2026-12-14T17:27:50Z\"}",
      "not json",
      R"({"event": [1, {"a": [2]}], "level": "info", "logger": "x", "tunnel": true, "timestamp": "2026-12-14T17:27:50Z"})",
  };
  testing::TempDir dir;
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  testing::write_text(dir.path() / "user_upload.log", text);

  logs::WebStreamHandler handler;
  size_t skipped = 0;
  EXPECT_FALSE(handler.reload_queue(dir.path() / "user_upload.log", &skipped));
  EXPECT_EQ(skipped, 6u);
  EXPECT_EQ(handler.queue()->size(), 2u);
  EXPECT_NE(handler.queue()->pop(std::chrono::milliseconds(0))->find("\"event\":\"ok\""), std::string::npos);
  EXPECT_NE(handler.queue()->pop(std::chrono::milliseconds(0))->find("TUNNEL: 1 {"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
