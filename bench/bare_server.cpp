// The smallest useful cpp-httplib server: one route, the same answer that
// Vantrel gives on GET /platform. bench/startup compares Vantrel's start-up
// against it to show what Vantrel's own start-up work costs.
//
// Usage: bare_server <port>
#include <httplib.h>

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bare_server <port>\n";
    return 2;
  }
  httplib::Server server;
  server.Get("/platform", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"results":"Linux"})", "application/json");
  });
  if (!server.listen("127.0.0.1", std::atoi(argv[1]))) {
    std::cerr << "bare_server: cannot listen on 127.0.0.1:" << argv[1] << "\n";
    return 1;
  }
  return 0;
}
