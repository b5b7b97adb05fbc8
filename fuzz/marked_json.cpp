// The JSON that remote site tools print between markers.
#include "comms/output_filters.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  const std::string text = fuzz::as_text(data, size);
  std::string problem;
  platform::Json found = comms::extract_marked_json(text, comms::kJsonToken, &problem);
  // With its default handler dump() throws on invalid UTF-8, so a string with such bytes in the
  // extracted value would end the run here.
  found.dump();
  comms::extract_marked_text(text, "Vantrel-path-token");
  comms::remove_banners(text);
  comms::is_noise(text);
  comms::clean_stream_line(text);
  return 0;
}
