// Any local user can send a websocket handshake to 6002: reading it never
// fails hard, and the guard never lets one through without the token.
#include "fuzz_support.h"
#include "service/websocket_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  static const service::ApiToken token(std::string(64, 'c'));
  const std::string head = fuzz::as_text(data, size);
  std::optional<service::Handshake> request = service::parse_handshake(head);
  if (!request) return 0;
  service::RequestFacts facts = service::handshake_facts(*request);
  if (service::request_allowed(facts, token, service::Port::WebSocket) && head.find(token.hex()) == std::string::npos)
    fuzz::property_broken("a handshake without the token was allowed");
  return 0;
}
