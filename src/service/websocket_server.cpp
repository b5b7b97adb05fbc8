#include "service/websocket_server.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "service/connection_count.h"
#include "service/request_guard.h"

namespace vantrel::service {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// A tab that stays silent this long is taken as gone.
constexpr int kSocketTimeoutSeconds = 1500;

std::optional<std::string> header(const http::request<http::string_body>& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

RequestFacts facts_of(const http::request<http::string_body>& req) {
  RequestFacts facts;
  facts.method = std::string(req.method_string());
  std::string target(req.target());
  facts.path = target.substr(0, target.find('?'));
  facts.host = header(req, http::field::host).value_or("");
  facts.origin = header(req, http::field::origin);
  auto site = req.find("Sec-Fetch-Site");
  if (site != req.end()) facts.sec_fetch_site = std::string(site->value());
  facts.cookie_header = header(req, http::field::cookie).value_or("");
  auto token = req.find(kTokenHeader);
  if (token != req.end()) facts.token_header = std::string(token->value());
  return facts;
}

void set_receive_timeout(tcp::socket& socket) {
  timeval tv{kSocketTimeoutSeconds, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void refuse(tcp::socket& socket, const http::request<http::string_body>& req) {
  http::response<http::string_body> res{http::status::forbidden, req.version()};
  res.set(http::field::content_type, "text/plain");
  res.body() = "Forbidden";
  res.prepare_payload();
  beast::error_code ec;
  http::write(socket, res, ec);
}

void echo_until_closed(websocket::stream<tcp::socket>& ws) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  while (true) {
    ws.read(buffer, ec);
    // A close, a reset or the socket time-out: the tab is gone either way.
    if (ec) return;
    ws.text(ws.got_text());
    ws.write(buffer.data(), ec);
    if (ec) return;
    buffer.consume(buffer.size());
  }
}

void serve_connection(tcp::socket socket, const ApiToken& token, ConnectionCount& connections) {
  set_receive_timeout(socket);
  // Echoes are small writes; without it each waits for a delayed ACK.
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  beast::error_code ec;
  http::read(socket, buffer, req, ec);
  if (ec) return;
  RequestFacts facts = facts_of(req);
  if (!request_allowed(facts, token, Port::WebSocket)) return refuse(socket, req);
  if (facts.path != "/connect" || !websocket::is_upgrade(req)) return;
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.accept(req, ec);
  if (ec) return;
  connections.opened();
  echo_until_closed(ws);
  connections.closed();
}

// SO_REUSEADDR (a restart binds at once) but never SO_REUSEPORT: no other
// socket may share the port and take a share of the connections.
tcp::acceptor listen_exclusively(boost::asio::io_context& io, int port) {
  tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor;
}

}  // namespace

void run_websocket_server(int port, const ApiToken& token, ConnectionCount& connections) {
  boost::asio::io_context io;
  tcp::acceptor acceptor = listen_exclusively(io, port);
  while (true) {
    tcp::socket socket(io);
    beast::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(serve_connection, std::move(socket), std::cref(token), std::ref(connections)).detach();
  }
}

}  // namespace vantrel::service
