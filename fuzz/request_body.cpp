// A request body without a declared length (chunked, or read until the
// client closes), counted as the server reads it. Properties: content past
// the limit is always refused (a chunked body before it is taken), and
// the outcome is the same however the bytes are split between reads.
#include "fuzz_support.h"
#include "service/body_limits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  using service::BodyMeter;
  if (size < 2) return 0;
  const std::size_t limit = data[0] * 4;
  const std::size_t piece = data[1] % 16 + 1;
  const std::string body = fuzz::as_text(data + 2, size - 2);
  for (service::BodyFraming framing : {service::BodyFraming::Chunked, service::BodyFraming::UntilClose}) {
    BodyMeter whole(framing, limit), pieces(framing, limit);
    const BodyMeter::State state = whole.take(body);
    for (std::size_t at = 0; at < body.size(); at += piece) pieces.take(std::string_view(body).substr(at, piece));
    if (pieces.state() != state) fuzz::property_broken("the split of the reads changed the outcome");
    // A chunk counts before its data is read, so a chunked body is refused
    // before any byte past the limit is taken.
    const bool past = whole.content() > limit;
    if (past && (framing == service::BodyFraming::Chunked || state != BodyMeter::State::TooLarge))
      fuzz::property_broken("content counted past the limit without a refusal");
  }
  return 0;
}
