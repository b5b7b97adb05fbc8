#pragma once
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>

#include "service/request_guard.h"

namespace vantrel::service {

// The request that opens a websocket: a GET without a body.
using Handshake = boost::beast::http::request<boost::beast::http::empty_body>;

// The request head as the accept loop read it (and anything after it);
// nothing when it is not a complete request without a body.
std::optional<Handshake> parse_handshake(const std::string& head);

// What the request guard looks at in a handshake.
RequestFacts handshake_facts(const Handshake& request);

}  // namespace vantrel::service
