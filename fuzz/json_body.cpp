// Request bodies and other JSON from outside: the nesting limit holds for
// any text, and whatever parses survives the copies and dumps the routes do.
#include "fuzz_support.h"
#include "platform/json_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  const std::string text = fuzz::as_text(data, size);
  platform::ParsedJson parsed = platform::parse_json(text, 64);
  if (!parsed.ok()) return 0;
  platform::Json copy = parsed.value;
  const std::string dumped = copy.dump(1, ' ', true, platform::Json::error_handler_t::replace);
  if (platform::nests_deeper_than(dumped, 64)) fuzz::property_broken("a parsed value dumps deeper than the limit");
  if (!platform::parse_json(dumped, 64).ok()) fuzz::property_broken("a dumped value does not parse again");
  return 0;
}
