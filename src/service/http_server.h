#pragma once
#include <httplib.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "service/http_connection.h"

namespace vantrel::logs {
class Logger;
}

namespace vantrel::service {

struct Application;

// The HTTP library's server, fed with connections by our own accept loop
// (see run_api_server) instead of the library's.
class ApiServer : public httplib::Server {
 public:
  explicit ApiServer(HttpTimeLimits limits = {}) : limits_(limits) {}

  // Answers requests on `fd` until the client leaves, a time limit of
  // HttpConnection passes or the guard refuses a request; then closes it.
  // `head`: the bytes of the first request read already. Never throws.
  void serve_connection(int fd, std::string head);

  // The library ends every streamed answer once its own listening socket
  // is unset (its sign of a stopped server); ours stands in for it.
  void serving_on(int listen_fd) { svr_sock_ = listen_fd; }

 private:
  const HttpTimeLimits limits_;
};

// The HTTP application: the request guard in front of every route, the
// access log, and the routes of all route groups.
std::unique_ptr<ApiServer> make_http_server(Application& app);

// Serves `server` on the listening sockets `listen_fds` (127.0.0.1:6001
// and [::1]:6001) until the process ends: each connection on a thread of
// its own (stream routes and launches hold theirs for minutes, so a fixed
// pool would starve), at most kApiConnections at once.
void run_api_server(ApiServer& server, const std::vector<int>& listen_fds, logs::Logger& log);

// The text logged for an exception that escaped a route. Never quotes the
// request body (a JSON parse error's own message does).
std::string route_error_text(std::exception_ptr error);

inline constexpr int kApiPort = 6001;
inline constexpr int kWebSocketPort = 6002;
// A browser keeps about six connections per server; scripts and streams
// add a few. The cap keeps a flood within the process's descriptors.
inline constexpr std::size_t kApiConnections = 256;

}  // namespace vantrel::service
