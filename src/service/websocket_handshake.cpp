/*
 * Parses the raw head of a websocket request and picks out what the request guard judges.
 * parse_handshake must succeed first; handshake_facts then copies the values, so the facts do not
 * depend on the request's lifetime.
 */
#include "service/websocket_handshake.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

namespace vantrel::service {
namespace {

namespace http = boost::beast::http;

std::optional<std::string> handshake_header(const Handshake& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

std::optional<std::string> handshake_header(const Handshake& req, const char* name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

}  // namespace

std::optional<Handshake> parse_handshake(const std::string& head) {
  http::request_parser<http::empty_body> parser;
  // Beast's default limit would refuse a long head, so the limit is the head's own size, up to
  // 1048576 bytes.
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(head.size(), 1u << 20)));
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  if (ec || !parser.is_done()) return std::nullopt;
  return parser.release();
}

RequestFacts handshake_facts(const Handshake& req) {
  RequestFacts facts;
  facts.method = std::string(req.method_string());
  std::string target(req.target());
  // "/connect?x=1" gives "/connect"; without a "?" find returns npos and substr keeps the whole
  // target.
  facts.path = target.substr(0, target.find('?'));
  facts.host = handshake_header(req, http::field::host).value_or("");
  facts.origin = handshake_header(req, http::field::origin);
  facts.sec_fetch_site = handshake_header(req, "Sec-Fetch-Site");
  facts.token_header = handshake_header(req, kTokenHeader);
  // The subprotocol list counts only when the token header is absent; a header that is present but
  // empty is kept.
  if (!facts.token_header)
    facts.token_header = token_of_protocols(handshake_header(req, http::field::sec_websocket_protocol).value_or(""));
  return facts;
}

}  // namespace vantrel::service
