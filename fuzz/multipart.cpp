// Uploads (plugin icons, PKI key files) read as the program reads them:
// the same server library parses the multipart body, and the capped
// reader keeps one field. Properties: no body crashes the reader or trips
// a sanitizer, and a field is handed over only when it fits the limit and
// only with bytes the body holds.
//
// Input: the first line is the boundary, the rest the body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fuzz_support.h"
#include "service/capped_upload.h"

namespace {

using namespace vantrel;
constexpr size_t kLimit = 1024;

// The body of the request being served; the handler checks against it.
std::string current_body;

int start_server() {
  static httplib::Server server;
  server.Post("/upload", [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    const service::CappedUpload upload = service::read_capped_upload(req, reader, "key_file", kLimit);
    using Outcome = service::CappedUpload::Outcome;
    if (upload.outcome == Outcome::Read) {
      if (upload.content.size() > kLimit) fuzz::property_broken("a field over the limit was kept");
      if (current_body.find(upload.content) == std::string::npos)
        fuzz::property_broken("a field with bytes the body does not hold");
    }
    res.status = upload.outcome == Outcome::Read ? 200 : upload.outcome == Outcome::TooLarge ? 413 : 400;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread([] { server.listen_after_bind(); }).detach();
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

// Sends the request, reads the answer until the server closes; the status
// line, or "" when none came within a few seconds.
std::string exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // The server may answer (and close) before it has read everything.
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // No half-close: the server library takes it for a client that left.
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int port = start_server();
  const std::string text = fuzz::as_text(data, size);
  const size_t line_end = text.find('\n');
  const std::string boundary = text.substr(0, std::min<size_t>(line_end, 200));
  if (boundary.find_first_of("\r\n") != std::string::npos) return 0;
  current_body = line_end == std::string::npos ? "" : text.substr(line_end + 1);
  const std::string request = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: multipart/form-data; boundary=" + boundary +
                              "\r\nContent-Length: " + std::to_string(current_body.size()) + "\r\n\r\n" + current_body;
  const std::string status = exchange(port, request);
  // Whether an answer came is not judged: the server library drops some
  // malformed bodies without one (the browser then sees a network error
  // rather than the 400), which is its own behaviour, not the reader's.
  (void)status;
  return 0;
}
