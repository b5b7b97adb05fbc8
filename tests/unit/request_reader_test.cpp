// The shared readers of route requests: the value each one gives, and the
// refusal each one answers with, word for word (pages show these texts).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "service/http_helpers.h"
#include "service/request_reader.h"

namespace vantrel::service {
namespace {

// What a reader gave: its value, or "refused: <text>" for a BadRequest.
std::string outcome(const std::function<std::string()>& read) {
  // Only BadRequest is turned into text. Another exception passes through and fails the test, so a
  // reader can't hide an unexpected error behind a refusal.
  try {
    return read();
  } catch (const BadRequest& e) {
    return std::string("refused: ") + e.what();
  }
}

TEST(RequestReader, BodyValuesAndTheirRefusals) {
  // In these braces a list of pairs that each begin with a string becomes an object, and another
  // list becomes an array. So "side" is an object and "list" an array.
  const Json body = {{"text", "a b"},  {"number", 42},          {"none", nullptr},
                     {"list", {1, 2}}, {"side", {{"path", "/x"}}}, {"flat", "not an object"}};
  struct Case {
    const char* what;
    std::function<std::string()> read;
    std::string expected;
  };
  // The readers differ in what they forgive. required_text turns a number into digits but refuses
  // null and lists; optional_text gives "" for missing and null; string_or_empty gives "" for a
  // wrong type as well; string_if_present refuses a wrong type. The nested refusals name the label
  // passed last, not the outer key. The lambdas hold body by reference and are run while it is
  // still alive.
  const Case cases[] = {
      {"required text", [&] { return required_text(body, "text"); }, "a b"},
      {"required number as digits", [&] { return required_text(body, "number"); }, "42"},
      {"required missing", [&] { return required_text(body, "other"); }, "refused: Missing 'other' in the request."},
      {"required null", [&] { return required_text(body, "none"); }, "refused: 'none' must be a text."},
      {"required list", [&] { return required_text(body, "list"); }, "refused: 'list' must be a text."},
      {"required of a non-object", [&] { return required_text(Json::array(), "text"); },
       "refused: Missing 'text' in the request."},
      {"optional missing", [&] { return optional_text(body, "other"); }, ""},
      {"optional null", [&] { return optional_text(body, "none"); }, ""},
      {"optional number", [&] { return optional_text(body, "number"); }, "42"},
      {"string or empty, a number", [&] { return string_or_empty(body, "number"); }, ""},
      {"string or empty, a non-object", [&] { return string_or_empty(Json("text"), "text"); }, ""},
      {"string if present, missing", [&] { return string_if_present(body, "other"); }, ""},
      {"string if present, a number", [&] { return string_if_present(body, "number"); },
       "refused: 'number' must be text."},
      {"nested", [&] { return nested_text(body, "side", "path", "side_data"); }, "/x"},
      {"nested key missing", [&] { return nested_text(body, "side", "system", "side_data"); },
       "refused: Missing 'system' in 'side_data' POST parameter"},
      {"nested outer not an object", [&] { return nested_text(body, "flat", "path", "flat_data"); },
       "refused: Missing 'path' in 'flat_data' POST parameter"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.read), c.expected) << c.what;
}

TEST(RequestReader, BodiesAndQueries) {
  httplib::Request req;
  req.body = R"({"a": 1})";
  EXPECT_EQ(request_object(req, "no").dump(), R"({"a":1})");
  // "[1]" is valid JSON but not an object, and gets the same refusal as broken text. The wording
  // is the one the caller passed in.
  for (const char* refused : {"[1]", "not json", ""}) {
    req.body = refused;
    EXPECT_EQ(outcome([&] { return request_object(req, "Invalid json structure provided").dump(); }),
              "refused: Invalid json structure provided")
        << refused;
  }
  // Well-formed JSON, but 1000 arrays deep. It has to end in a refusal too, and only the start of
  // the text is compared.
  req.body = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_NE(outcome([&] { return request_json(req).dump(); }).find("refused: The request body is"), std::string::npos);

  req.params = {{"system", "S"}, {"empty", ""}};
  EXPECT_EQ(required_query(req, "system"), "S");
  // An empty value counts as missing here, whereas query_values below accepts it.
  EXPECT_EQ(outcome([&] { return required_query(req, "empty"); }), "refused: Missing 'empty' in the request.");
  EXPECT_EQ(outcome([&] { return required_query(req, "job_id"); }), "refused: Missing 'job_id' in the request.");
  EXPECT_EQ(query_values(req, {"system", "empty"}), (std::vector<std::string>{"S", ""}));
  // One absent name makes the whole result empty, so the caller never gets a list with a gap in
  // it.
  EXPECT_FALSE(query_values(req, {"system", "job_id"}).has_value());
}

}  // namespace
}  // namespace vantrel::service
