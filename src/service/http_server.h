#pragma once
#include <httplib.h>

#include <exception>
#include <memory>
#include <string>

namespace vantrel::service {

struct Application;

// The HTTP application on 127.0.0.1:6001: every request on a thread of its
// own, the request guard in front of every route, the access log, and the
// routes of all route groups.
std::unique_ptr<httplib::Server> make_http_server(Application& app);

// Socket settings of the API server: TCP_NODELAY, a port shared with no
// other socket (SO_REUSEADDR only, never SO_REUSEPORT), long keep-alive.
void configure_sockets(httplib::Server& server);

// The text logged for an exception that escaped a route. Never quotes the
// request body (a JSON parse error's own message does).
std::string route_error_text(std::exception_ptr error);

inline constexpr int kApiPort = 6001;
inline constexpr int kWebSocketPort = 6002;

}  // namespace vantrel::service
