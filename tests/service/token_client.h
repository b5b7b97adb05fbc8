#pragma once
#include <httplib.h>

#include <chrono>
#include <thread>

#include "service_process.h"

namespace vantrel::testing {

// A client of the running program that sends its API token.
inline httplib::Client token_client(const ServiceProcess& service, time_t read_timeout_s = 10) {
  httplib::Client client("127.0.0.1", 6001);
  client.set_default_headers({{"X-Vantrel-Token", service.token()}});
  client.set_read_timeout(read_timeout_s, 0);
  return client;
}

// Waits (at most 5 s) until the program answers GET /platform with its token.
inline bool wait_until_serving(const ServiceProcess& service) {
  for (int i = 0; i < 250; ++i) {
    if (!service.token().empty())
      if (auto res = token_client(service).Get("/platform"); res && res->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace vantrel::testing
