// The API server's connections as a stranger and the user meet them: a
// request without the token gets a short while for its head and body, one
// with it may take as long as it makes progress, a refused request ends
// its connection, and an idle kept-alive connection is closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "loopback_client.h"
#include "service/connection_gate.h"
#include "service/http_server.h"
#include "service/loopback_listener.h"

namespace vantrel::service {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClient;

// The real connection handling with a stand-in guard: "X-Test: trusted"
// plays the token, "/refuse" a refused request.
class ApiConnectionTest : public ::testing::Test {
 protected:
  ApiConnectionTest() : server_(HttpTimeLimits{300ms, 2s, 1s}) {
    server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("X-Test") == "trusted") trust_current_request();
      if (req.path != "/refuse") return httplib::Server::HandlerResponse::Unhandled;
      close_current_connection_after_answer();
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    });
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "text/plain");
    });
    // Writes a line every 20 ms for as long as the client is there.
    server_.Get("/follow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(20ms);
        if (sink.is_writable() && sink.write("line\n", 5)) return true;
        follow_ended_ = true;
        return false;
      });
    });
    server_.serving_on(listener_.fd());
    GateLimits limits;
    limits.head_limit = 300ms;
    gate_ = std::make_unique<ConnectionGate>(listener_.fd(), "test", limits,
                                             [this](int fd, std::string head, std::shared_ptr<ServingSlot>) {
                                               server_.serve_connection(fd, std::move(head));
                                             });
    thread_ = std::thread([this] { gate_->run(); });
  }
  ~ApiConnectionTest() override {
    gate_->stop();
    thread_.join();
  }

  static int count_answers(const std::string& text) {
    int n = 0;
    for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1)) ++n;
    return n;
  }

  LoopbackListener listener_ = LoopbackListener::open(0);
  ApiServer server_;
  std::unique_ptr<ConnectionGate> gate_;
  std::thread thread_;
  std::atomic<bool> follow_ended_{false};
};

const std::string kHello = "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n";

TEST_F(ApiConnectionTest, KeptAliveConnectionAnswersEachRequestThenClosesWhenIdle) {
  LoopbackClient client(listener_.port());
  client.send_text(kHello + kHello);
  auto started = std::chrono::steady_clock::now();
  std::string answers = client.read_until_closed(3s);
  EXPECT_EQ(count_answers(answers), 2) << answers;
  EXPECT_TRUE(client.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(ApiConnectionTest, ARefusedRequestEndsItsConnection) {
  LoopbackClient client(listener_.port());
  client.send_text("GET /refuse HTTP/1.1\r\nHost: h\r\n\r\n" + kHello);
  std::string answers = client.read_until_closed(3s);
  EXPECT_EQ(answers.rfind("HTTP/1.1 403 ", 0), 0u) << answers;
  EXPECT_EQ(count_answers(answers), 1) << answers;
  EXPECT_TRUE(client.closed());
}

TEST_F(ApiConnectionTest, ANextHeadSentTooSlowlyIsNotWaitedFor) {
  LoopbackClient client(listener_.port());
  client.send_text(kHello);
  for (char c : kHello) {
    if (!client.send_text(std::string(1, c))) break;
    std::this_thread::sleep_for(40ms);
  }
  std::string answers = client.read_until_closed(3s);
  EXPECT_EQ(count_answers(answers), 1) << answers;
  EXPECT_TRUE(client.closed());
}

TEST_F(ApiConnectionTest, OnlyARequestWithTheTokenMaySendItsBodySlowly) {
  struct Case {
    const char* who;
    std::string header;
    const char* status;
  };
  for (const Case& c : {Case{"stranger", "", "400"}, Case{"user", "X-Test: trusted\r\n", "200"}}) {
    LoopbackClient client(listener_.port());
    client.send_text("POST /echo HTTP/1.1\r\nHost: h\r\n" + c.header + "Content-Length: 10\r\n\r\n12345");
    std::this_thread::sleep_for(600ms);
    client.send_text("67890");
    std::string answer = client.read_until_closed(1500ms);
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.who << ": " << answer;
    if (std::string(c.status) == "200") EXPECT_NE(answer.find("1234567890"), std::string::npos) << answer;
  }
}

TEST_F(ApiConnectionTest, AStreamedAnswerFlowsAndEndsSoonAfterTheClientLeaves) {
  {
    LoopbackClient client(listener_.port());
    client.send_text("GET /follow HTTP/1.1\r\nHost: h\r\nX-Test: trusted\r\n\r\n");
    std::string seen = client.read_until_closed(300ms);
    EXPECT_GE(std::count(seen.begin(), seen.end(), '\n') - 5, 3) << seen;  // past the head's lines
    EXPECT_FALSE(follow_ended_);
  }
  auto end = std::chrono::steady_clock::now() + 1s;
  while (!follow_ended_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(follow_ended_) << "the stream went on writing for nobody";
}

}  // namespace
}  // namespace vantrel::service
