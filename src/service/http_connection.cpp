#include "service/http_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "service/http_server.h"

namespace vantrel::service {
namespace {

// The library reads request lines a byte at a time; socket reads are
// gathered in pieces of this size.
constexpr std::size_t kReadPiece = 4096;

thread_local HttpConnection* current_connection = nullptr;

std::string address_text(const sockaddr_storage& address, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
  }
  return text;
}

}  // namespace

HttpConnection::HttpConnection(int fd, std::string already_read, HttpTimeLimits limits)
    : fd_(fd), limits_(limits), buffer_(std::move(already_read)) {}

HttpConnection::~HttpConnection() {
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
}

bool HttpConnection::next_request() {
  Clock::time_point now = Clock::now();
  trusted_ = false;
  head_deadline_ = now + limits_.head;
  answer_deadline_ = now + limits_.answer;
  return is_readable();
}

HttpConnection::Clock::time_point HttpConnection::read_limit() const {
  Clock::time_point limit = Clock::now() + limits_.each_wait;
  return trusted_ ? limit : std::min(limit, head_deadline_);
}

HttpConnection::Clock::time_point HttpConnection::write_limit() const {
  Clock::time_point limit = Clock::now() + limits_.each_wait;
  return trusted_ ? limit : std::min(limit, answer_deadline_);
}

bool HttpConnection::wait_for(short events, Clock::time_point limit) const {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    if (left < 0) return false;
    pollfd p{fd_, events, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0 && left < 60'000) return false;
  }
}

bool HttpConnection::is_readable() const {
  return taken_ < buffer_.size() || wait_for(POLLIN, read_limit());
}

bool HttpConnection::is_writable() const {
  if (!wait_for(POLLOUT, write_limit())) return false;
  char byte;
  ssize_t n = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

ssize_t HttpConnection::receive(char* ptr, size_t size) {
  while (wait_for(POLLIN, read_limit())) {
    ssize_t n = recv(fd_, ptr, size, MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
  }
  return -1;
}

ssize_t HttpConnection::read(char* ptr, size_t size) {
  if (taken_ == buffer_.size()) {
    buffer_.clear();
    taken_ = 0;
    if (size >= kReadPiece) return receive(ptr, size);
    buffer_.resize(kReadPiece);
    ssize_t n = receive(buffer_.data(), kReadPiece);
    buffer_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n <= 0) return n;
  }
  std::size_t n = std::min(size, buffer_.size() - taken_);
  std::memcpy(ptr, buffer_.data() + taken_, n);
  taken_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t HttpConnection::write(const char* ptr, size_t size) {
  while (wait_for(POLLOUT, write_limit())) {
    ssize_t n = send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
  }
  return -1;
}

void HttpConnection::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) ip = address_text(address, port);
}

void HttpConnection::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) ip = address_text(address, port);
}

void trust_current_request() {
  if (current_connection) current_connection->trust();
}

void close_current_connection_after_answer() {
  if (current_connection) current_connection->close_after_answer();
}

// The library's own keep-alive loop, on our stream: one request after the
// other until the client leaves, a limit passes or the guard refused one.
void ApiServer::serve_connection(int fd, std::string head) {
  HttpConnection connection(fd, std::move(head), limits_);
  current_connection = &connection;
  try {
    for (std::size_t left = keep_alive_max_count_; left > 0 && connection.next_request(); --left) {
      bool client_closes = false;
      if (!process_request(connection, left == 1, client_closes, nullptr)) break;
      if (client_closes || connection.closing()) break;
    }
  } catch (...) {
    // Routes answer their own errors; what is left (out of memory while
    // parsing) ends this connection, never the service.
  }
  current_connection = nullptr;
}

}  // namespace vantrel::service
