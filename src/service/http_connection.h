#pragma once
#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>

#include "service/body_limits.h"

namespace vantrel::service {

// Time limits of one API connection. Any local user can connect, so a
// request that has not shown the token gets only a short while; one that
// has is the user's own and may take as long as it makes progress.
struct HttpTimeLimits {
  // From the start of the wait for a request: its head must have arrived,
  // and, without the token, its body too. Idle kept-alive connections end
  // here.
  std::chrono::milliseconds head{5000};
  // From the same start: a request without the token is answered in full.
  std::chrono::milliseconds answer{30000};
  // Any single wait for reading or writing.
  std::chrono::milliseconds each_wait{5000};
};

// One client connection of the API server, as the HTTP library's stream:
// every read and write waits at most to a time limit, and a request is
// held to the short limits until the request guard has seen its token.
// Every request's head is held to kMaxRequestHead (answered 431), and a
// body without a length to its route's limit once counted (answered 413);
// either ends the connection. Owns the socket and closes it. Used by one
// thread at a time.
class HttpConnection final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  // `already_read`: bytes taken from the socket before (the first head).
  HttpConnection(int fd, std::string already_read, HttpTimeLimits limits = {});
  ~HttpConnection() override;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Starts the limits of the next request and waits for its first byte;
  // false when none came in time or the client left.
  bool next_request();
  // The request being handled carries the token: the short limits end.
  void trust() { trusted_ = true; }
  // No further request is read on this connection after this answer.
  void close_after_answer() { closing_ = true; }
  bool closing() const { return closing_; }
  // The request being handled has a body whose head gives no length: it
  // is counted as the library reads it; past the route's limit it is
  // answered 413 with `refusal` (a malformed chunked body: 400).
  void count_body(BodyMeter meter, std::string refusal);
  // The status this connection answered itself (431, 413, 400) in place
  // of the library's; 0 when it has not.
  int answered_status() const { return answered_status_; }

  bool is_readable() const override;
  // False as well once the client has closed its side: a streamed answer
  // stops instead of writing for nobody.
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  bool wait_for(short events, Clock::time_point limit) const;
  Clock::time_point read_limit() const;
  Clock::time_point write_limit() const;
  ssize_t receive(char* ptr, size_t size);
  ssize_t fill(char* ptr, size_t size);
  // Accounts for bytes about to be handed to the library; false when they
  // broke a limit (the connection has then answered and ends).
  bool hand_out(const char* ptr, size_t size);
  bool head_within_limit(const char* ptr, size_t size, size_t& head_part);
  bool body_within_limit(const char* ptr, size_t size);
  void answer_and_end(int status, const std::string& answer);

  const int fd_;
  const HttpTimeLimits limits_;
  std::string buffer_;    // bytes read and not yet handed out
  std::size_t taken_ = 0;  // how much of buffer_ was handed out
  bool trusted_ = false;
  bool closing_ = false;
  bool answered_ = false;  // the connection answered a broken limit itself
  int answered_status_ = 0;
  Clock::time_point head_deadline_;
  Clock::time_point answer_deadline_;
  // The request being read: its head so far, and how much of "\n\r\n"
  // (the empty line that ends it) its last bytes were.
  std::size_t head_bytes_ = 0;
  int head_end_matched_ = 0;
  bool head_done_ = false;
  std::optional<BodyMeter> body_;
  std::string body_refusal_;
};

// For the request guard, on the thread that handles a request: act on
// that request's connection (nothing when the thread serves none).
void trust_current_request();
void close_current_connection_after_answer();
// The request being handled has a body without Content-Length (`chunked`:
// Transfer-Encoding: chunked; otherwise read until the client closes): it
// is held to the limit of `method` `path` (body_limits.h) as it is read.
void count_current_body(const std::string& method, const std::string& path, bool chunked);
// For the access log: the status the current connection answered itself
// (the library then logs its own, never sent); 0 when it has not.
int current_connection_answered_status();

}  // namespace vantrel::service
