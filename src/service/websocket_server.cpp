#include "service/websocket_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/text.h"
#include "service/connection_count.h"
#include "service/connection_gate.h"
#include "service/request_guard.h"
#include "service/websocket_handshake.h"

namespace vantrel::service {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A tab that stays silent this long, and does not answer the ping sent
// halfway, is taken as gone.
constexpr auto kSocketTimeout = std::chrono::seconds(1500);
// The answer to a handshake that has already arrived whole.
constexpr auto kAcceptTimeout = std::chrono::seconds(10);

constexpr const char* kForbiddenAnswer =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nForbidden";

// A page sends its token as a second subprotocol; the browser drops the
// connection unless the answer names one of those it offered.
bool offers_own_protocol(const Handshake& req) {
  auto offered = req.find(http::field::sec_websocket_protocol);
  if (offered == req.end()) return false;
  for (const auto& part : platform::split(std::string(offered->value()), ','))
    if (platform::trim(part) == kWebSocketProtocol) return true;
  return false;
}

// One open "/connect" websocket; lives as long as its pending operation.
class Tab : public std::enable_shared_from_this<Tab> {
 public:
  Tab(tcp::socket socket, ConnectionCount& connections, std::shared_ptr<ServingSlot> slot)
      : ws_(std::move(socket)), connections_(connections), slot_(std::move(slot)) {}

  ~Tab() {
    // A close, a reset or the time-out: the tab is gone either way.
    if (counted_) connections_.closed();
  }

  void start(const Handshake& req) {
    websocket::stream_base::timeout limits;
    limits.handshake_timeout = kAcceptTimeout;
    limits.idle_timeout = kSocketTimeout / 2;
    limits.keep_alive_pings = true;
    ws_.set_option(limits);
    if (offers_own_protocol(req))
      ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(http::field::sec_websocket_protocol, kWebSocketProtocol);
      }));
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->connections_.opened();
      self->counted_ = true;
      self->read_next();
    });
  }

 private:
  void read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->ws_.text(self->ws_.got_text());
      self->ws_.async_write(self->buffer_.data(), [self](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->buffer_.consume(self->buffer_.size());
        self->read_next();
      });
    });
  }

  websocket::stream<tcp::socket> ws_;
  ConnectionCount& connections_;
  std::shared_ptr<ServingSlot> slot_;
  beast::flat_buffer buffer_;
  bool counted_ = false;
};

void refuse_handshake(int fd) {
  [[maybe_unused]] ssize_t ignored =
      send(fd, kForbiddenAnswer, std::strlen(kForbiddenAnswer), MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
}

// On the websocket thread: check the handshake, then open the tab.
void open_tab(asio::io_context& io, int fd, const std::string& head, const ApiToken& token,
              ConnectionCount& connections, std::shared_ptr<ServingSlot> slot) {
  std::optional<Handshake> req = parse_handshake(head);
  if (!req) return (void)close(fd);
  RequestFacts facts = handshake_facts(*req);
  if (!request_allowed(facts, token, Port::WebSocket)) return refuse_handshake(fd);
  if (facts.path != "/connect" || !websocket::is_upgrade(*req)) return (void)close(fd);
  beast::error_code ec;
  tcp::socket socket(io);
  socket.assign(tcp::v4(), fd, ec);
  if (ec) return (void)close(fd);
  std::make_shared<Tab>(std::move(socket), connections, std::move(slot))->start(*req);
}

}  // namespace

void run_websocket_server(const std::vector<int>& listen_fds, const ApiToken& token, ConnectionCount& connections,
                          logs::Logger& log) {
  asio::io_context io(1);
  auto keep_running = asio::make_work_guard(io);
  GateLimits limits;
  limits.max_serving = kWebSocketConnections;
  ConnectionGate gate(
      listen_fds, "6002", limits,
      [&io, &token, &connections](int fd, std::string head, std::shared_ptr<ServingSlot> slot) {
        open_tab(io, fd, head, token, connections, std::move(slot));
      },
      [&io](const std::function<void()>& work) {
        asio::post(io, work);
        return true;
      },
      &log);
  std::thread tabs([&io] {
    while (true) {
      try {
        io.run();
        return;
      } catch (const std::exception&) {
        // A failed handler ends its own tab; the others go on.
      }
    }
  });
  gate.run();
  io.stop();
  tabs.join();
}

}  // namespace vantrel::service
