#pragma once
#include <httplib.h>

#include <memory>

namespace vantrel::service {

struct Application;

// The HTTP application on 127.0.0.1:6001: every request on a thread of its
// own, the request guard in front of every route, the access log, and the
// routes of all route groups.
std::unique_ptr<httplib::Server> make_http_server(Application& app);

inline constexpr int kApiPort = 6001;
inline constexpr int kWebSocketPort = 6002;

}  // namespace vantrel::service
