#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantrel::platform {

// Every answer and file keeps its keys in insertion order.
using Json = nlohmann::ordered_json;

// Deeper than any document the product reads or answers. Copying, dumping
// and comparing a value recurse once per level, so text from outside that
// nests deeper would exhaust a thread's stack.
inline constexpr size_t kMaxJsonDepth = 256;

// A file that is missing, unreadable or not valid JSON.
class JsonFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// JSON text parsed with the nesting limit.
struct ParsedJson {
  Json value;          // discarded when `error` is set
  std::string error;   // why the text was refused; "" on success
  bool ok() const { return error.empty(); }
};

// Whether arrays and objects in `text` nest deeper than `max_depth`
// (brackets inside strings do not count). Linear, no recursion.
bool nests_deeper_than(std::string_view text, size_t max_depth = kMaxJsonDepth);

// The message of a refusal for nesting: "JSON nested deeper than N levels".
std::string too_deep_message(size_t max_depth = kMaxJsonDepth);

// Parses JSON from outside; never throws.
ParsedJson parse_json(std::string_view text, size_t max_depth = kMaxJsonDepth);

// A value as the text it stands for: a string as it is, null as "", any
// other value as its JSON text (a port number 8888 reads "8888").
std::string text_of(const Json& value);

// Parses a JSON file; throws JsonFileError naming the file and the fault.
Json read_json_file(const std::filesystem::path& path);

// Writes the value whole, one blank of indent per level, atomically;
// throws JsonFileError when it cannot. `ascii_only` escapes non-ASCII text.
void write_json_file(const std::filesystem::path& path, const Json& value, bool ascii_only = false);

}  // namespace vantrel::platform
