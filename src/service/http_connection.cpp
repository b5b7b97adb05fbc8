#include "service/http_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "service/connection_gate.h"
#include "service/http_server.h"

namespace vantrel::service {
namespace {

// The library reads request lines a byte at a time; socket reads are
// gathered in pieces of this size.
constexpr std::size_t kReadPiece = 4096;

thread_local HttpConnection* current_connection = nullptr;

constexpr const char kHeadEnd[] = "\n\r\n";  // the library ends a head only at a line that is exactly CRLF
constexpr const char* kHeadTooLongAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr const char* kMalformedBodyAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string too_large_answer(const std::string& refusal) {
  const std::string body = nlohmann::json(refusal).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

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
  head_bytes_ = 0;
  head_end_matched_ = 0;
  head_done_ = false;
  body_.reset();
  return !answered_ && is_readable();
}

void HttpConnection::count_body(BodyMeter meter, std::string refusal) {
  body_.emplace(meter);
  body_refusal_ = std::move(refusal);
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
  if (answered_) return -1;
  ssize_t n = fill(ptr, size);
  if (n > 0 && !hand_out(ptr, static_cast<size_t>(n))) return -1;
  return n;
}

// The next bytes for the library: what is left of the last piece read,
// else a new piece (or a large read straight into `ptr`).
ssize_t HttpConnection::fill(char* ptr, size_t size) {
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

bool HttpConnection::hand_out(const char* ptr, size_t size) {
  size_t head_part = 0;
  if (!head_within_limit(ptr, size, head_part)) {
    answer_and_end(431, kHeadTooLongAnswer);
    return false;
  }
  return body_within_limit(ptr + head_part, size - head_part);
}

// The library keeps every header line of a head in memory, and reads
// them a byte at a time: each request's head is counted here, the first
// (which the accept loop capped already) and every later one alike.
bool HttpConnection::head_within_limit(const char* ptr, size_t size, size_t& head_part) {
  while (!head_done_ && head_part < size) {
    const char c = ptr[head_part++];
    if (++head_bytes_ > kMaxRequestHead) return false;
    head_end_matched_ = c == kHeadEnd[head_end_matched_] ? head_end_matched_ + 1 : (c == '\n' ? 1 : 0);
    head_done_ = head_end_matched_ == 3;
  }
  return true;
}

bool HttpConnection::body_within_limit(const char* ptr, size_t size) {
  if (!body_ || size == 0) return true;
  switch (body_->take(std::string_view(ptr, size))) {
    case BodyMeter::State::TooLarge: answer_and_end(413, too_large_answer(body_refusal_)); return false;
    case BodyMeter::State::Malformed: answer_and_end(400, kMalformedBodyAnswer); return false;
    default: return true;
  }
}

// Answers in place of the library, which would say 400 for any read that
// failed, and ends the connection: the rest of what the client sends is
// never read.
void HttpConnection::answer_and_end(int status, const std::string& answer) {
  closing_ = true;
  answered_status_ = status;
  for (std::size_t sent = 0; sent < answer.size();) {
    ssize_t n = write(answer.data() + sent, answer.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  answered_ = true;
}

ssize_t HttpConnection::write(const char* ptr, size_t size) {
  if (answered_) return -1;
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

int current_connection_answered_status() {
  return current_connection ? current_connection->answered_status() : 0;
}

void count_current_body(const std::string& method, const std::string& path, bool chunked) {
  if (!current_connection) return;
  current_connection->count_body(BodyMeter(chunked ? BodyFraming::Chunked : BodyFraming::UntilClose,
                                           body_limit_of(path)),
                                 body_over_limit(method, path));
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
