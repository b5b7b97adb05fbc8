#pragma once
// The real program started for tests that talk to it over raw sockets.
#include <fcntl.h>

#include <memory>
#include <thread>

#include "raw_http.h"
#include "service_process.h"

namespace vantrel::testing {

inline std::string api_request(const std::string& method, const std::string& target, const std::string& token,
                               const std::string& body = "", const std::string& extra_headers = "") {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost:6001\r\nConnection: close\r\n";
  if (!token.empty()) request += "X-Vantrel-Token: " + token + "\r\n";
  request += extra_headers;
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + body;
}

// Starts vantrel in `home` with a long idle threshold (tests close their
// websockets; the process must outlive them) and waits until it answers.
inline std::unique_ptr<ServiceProcess> start_service(const fs::path& home) {
  write_text(home / ".Vantrel" / "user" / "user.json", R"({"threshold": 600})");
  auto service = std::make_unique<ServiceProcess>(home);
  for (int i = 0; i < 500; ++i) {
    std::string token = service->token();
    if (!token.empty() && status_of(raw_exchange(6001, api_request("GET", "/platform", token))) == 200) {
      if (!wait_for_port(6002)) ADD_FAILURE() << "the websocket port never listened: " << service->output();
      return service;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "vantrel did not answer: " << service->output();
  return service;
}

}  // namespace vantrel::testing
