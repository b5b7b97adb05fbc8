// The API server's connections as a stranger and the user meet them: a
// request without the token gets a short while for its head and body, one
// with it may take as long as it makes progress, a refused request ends
// its connection, and an idle kept-alive connection is closed. Every
// head, not only the first, is held to its size, and a body without a
// length to its route's limit.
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
  // These limits belong together with the pauses in the tests: the 600 ms gap in the slow body
  // test must outlast what a stranger gets and stay within what the trusted request gets, and the
  // idle close must come in under 2 s.
  ApiConnectionTest() : server_(HttpTimeLimits{300ms, 2s, 1s}) {
    // httplib calls this once the head is parsed and before it reads the body, so the trust and
    // the body count set here already apply while the body arrives.
    server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("X-Test") == "trusted") trust_current_request();
      // As the real guard does (refuse_oversized_body).
      const bool chunked = req.get_header_value("Transfer-Encoding") == "chunked";
      // A body with a declared length can be judged from its head. One without has to be counted
      // as it comes, whether it is chunked or runs until the client closes.
      if (chunked || !req.has_header("Content-Length")) count_current_body(req.method, req.path, chunked);
      // Unhandled lets the request go on to its route; Handled, below, sends the 403 without
      // consulting the routes.
      if (req.path != "/refuse") return httplib::Server::HandlerResponse::Unhandled;
      close_current_connection_after_answer();
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    });
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    // Sends the body back, so that a test can tell whether all of it arrived.
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "text/plain");
    });
    // Writes a line every 20 ms for as long as the client is there.
    server_.Get("/follow", [this](const httplib::Request&, httplib::Response& res) {
      // httplib calls the provider again and again until it returns false. The first failed write
      // sets the flag, on the serving thread, which is why the flag is atomic.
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
    // The gate accepts the connection and reads the first head under its own 300 ms limit, then
    // hands over the socket together with the bytes it has read, which the server needs in order
    // to parse that request.
    gate_ = std::make_unique<ConnectionGate>(std::vector<int>{listener_.fd()}, "test", limits,
                                             [this](int fd, std::string head, std::shared_ptr<ServingSlot>) {
                                               server_.serve_connection(fd, std::move(head));
                                             });
    // Started last, when the server, its handlers and the gate are all in place.
    thread_ = std::thread([this] { gate_->run(); });
  }
  // run() must have returned before the members go, since the gate's thread uses the listener and
  // the server.
  ~ApiConnectionTest() override {
    gate_->stop();
    thread_.join();
  }

  // Counts status lines in the raw text. This works because no body used in these tests contains
  // "HTTP/1.1 ".
  static int count_answers(const std::string& text) {
    int n = 0;
    for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1)) ++n;
    return n;
  }

  // Port 0 lets the system pick a free one. The listener is declared first because the gate uses
  // its descriptor, and so it is also destroyed last.
  LoopbackListener listener_ = LoopbackListener::open(0);
  ApiServer server_;
  std::unique_ptr<ConnectionGate> gate_;
  std::thread thread_;
  std::atomic<bool> follow_ended_{false};
};

// A complete request without the token. Sent behind another one, it shows by its answer whether
// the connection went on.
const std::string kHello = "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n";

TEST_F(ApiConnectionTest, KeptAliveConnectionAnswersEachRequestThenClosesWhenIdle) {
  LoopbackClient client(listener_.port());
  // Both requests go out in one write, so the second may already have been read along with the
  // first and must not be lost.
  client.send_text(kHello + kHello);
  auto started = std::chrono::steady_clock::now();
  std::string answers = client.read_until_closed(3s);
  EXPECT_EQ(count_answers(answers), 2) << answers;
  EXPECT_TRUE(client.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(ApiConnectionTest, ARefusedRequestEndsItsConnection) {
  LoopbackClient client(listener_.port());
  // The second request is already on its way when the first is refused, and must get no answer.
  client.send_text("GET /refuse HTTP/1.1\r\nHost: h\r\n\r\n" + kHello);
  std::string answers = client.read_until_closed(3s);
  EXPECT_EQ(answers.rfind("HTTP/1.1 403 ", 0), 0u) << answers;
  EXPECT_EQ(count_answers(answers), 1) << answers;
  EXPECT_TRUE(client.closed());
}

TEST_F(ApiConnectionTest, ANextHeadSentTooSlowlyIsNotWaitedFor) {
  LoopbackClient client(listener_.port());
  client.send_text(kHello);
  // The head is 32 bytes, so at 40 ms each it takes about 1.3 s. Every byte is progress, yet the
  // head as a whole has a limit. Sending stops early once the server has closed.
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
    // Half of the ten announced bytes have been sent; this pause is longer than a stranger is
    // given for the rest.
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
    // std::count returns a signed number, so an answer with fewer than five newlines gives a
    // negative value and fails, where an unsigned one would wrap round and pass.
    EXPECT_GE(std::count(seen.begin(), seen.end(), '\n') - 5, 3) << seen;  // past the head's lines
    EXPECT_FALSE(follow_ended_);
  }
  // The client's socket went with the block above. The provider tries a write about every 20 ms,
  // so a second is ample for it to notice.
  auto end = std::chrono::steady_clock::now() + 1s;
  while (!follow_ended_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(follow_ended_) << "the stream went on writing for nobody";
}

// The accept loop caps only the first head; the library keeps every header
// line of a later one in memory, and reads a line without end for ever.
TEST_F(ApiConnectionTest, EveryHeadOfAKeptAliveConnectionIsHeldToTheCap) {
  // Adds whole filler lines until the size is reached, so the result is somewhat larger than
  // asked: 30 * 1024 (30720) gives 31487 bytes. No single line is long; only their sum can break
  // the cap.
  auto head_with = [](std::size_t header_bytes) {
    std::string head = "GET /hello HTTP/1.1\r\nHost: h\r\n";
    for (std::size_t i = 0; head.size() < header_bytes; ++i) head += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
    return head + "\r\n";
  };
  struct Case {
    const char* what;
    std::string later;
    const char* last_status;
    int answers;
  };
  // Every case follows a plain kHello, whose answer is counted too: 1 + 3 for the accepted heads,
  // 1 + 1 for a refused one. The three heads together far exceed the cap, so the count must start
  // again with each head. The last two never end their line, so the refusal cannot wait for a
  // newline.
  const Case cases[] = {
      {"three heads just under the cap", head_with(30 * 1024) + head_with(30 * 1024) + head_with(30 * 1024), "200", 4},
      {"many header lines", head_with(40 * 1024), "431", 2},
      {"one line without end", "GET /hello HTTP/1.1\r\nX-Long: " + std::string(64 * 1024, 'a'), "431", 2},
      {"a request line without end", "GET /" + std::string(64 * 1024, 'a'), "431", 2},
  };
  for (const Case& c : cases) {
    LoopbackClient client(listener_.port());
    client.send_text(kHello + c.later);
    std::string answers = client.read_until_closed(3s);
    EXPECT_EQ(count_answers(answers), c.answers) << c.what << ": " << answers;
    EXPECT_NE(answers.rfind("HTTP/1.1 " + std::string(c.last_status)), std::string::npos) << c.what << ": " << answers;
    EXPECT_TRUE(client.closed()) << c.what;
  }
}

// The chunks are appended as given: the caller adds the closing "0" chunk, or leaves it out. The
// token keeps the short time limits out of these cases.
std::string chunked_post(const std::string& chunks) {
  return "POST /echo HTTP/1.1\r\nHost: h\r\nX-Test: trusted\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

// Chunk sizes are written in hexadecimal: 8 * 1024 becomes "2000".
std::string chunk_of(std::size_t size) {
  char head[32];
  std::snprintf(head, sizeof head, "%zx\r\n", size);
  return head + std::string(size, 'b') + "\r\n";
}

// POST /echo takes 64 KiB (body_limits.cpp): a chunked body, or one read
// until the client closes, is held to it as it arrives.
TEST_F(ApiConnectionTest, ABodyWithoutALengthIsHeldToTheRouteLimit) {
  std::string exactly, over;
  // 8 * 8192 is 65536 bytes, exactly 64 KiB. The size lines are not part of the body and must not
  // count towards the limit.
  for (int i = 0; i < 8; ++i) exactly += chunk_of(8 * 1024);
  over = exactly + chunk_of(1);
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  };
  // The announced chunk is 0x40000000 bytes, 1 GiB, of which only 1000 are sent: the refusal has
  // to come from the size line, without waiting for the data. In the malformed case the "0x"
  // prefix is not allowed in a chunk size.
  const Case cases[] = {
      {"chunked, exactly the limit", chunked_post(exactly + "0\r\n\r\n") + kHello, "200"},
      {"chunked, a byte over", chunked_post(over + "0\r\n\r\n") + kHello, "413"},
      {"a chunk announced past the limit", chunked_post("40000000\r\n") + std::string(1000, 'b'), "413"},
      {"chunked, malformed", chunked_post("0x10\r\n0123456789abcdef\r\n0\r\n\r\n") + kHello, "400"},
      {"until closed, over", "POST /echo HTTP/1.1\r\nHost: h\r\nX-Test: trusted\r\n\r\n" + std::string(65 * 1024, 'b'), "413"},
  };
  for (const Case& c : cases) {
    LoopbackClient client(listener_.port());
    client.send_text(c.request);
    // Only the last case has no Transfer-Encoding. Closing just the sending side marks the end of
    // its body and leaves the socket open for the answer.
    if (c.request.find("Transfer-Encoding") == std::string::npos) shutdown(client.fd(), SHUT_WR);
    std::string answers = client.read_until_closed(3s);
    EXPECT_EQ(answers.rfind("HTTP/1.1 " + std::string(c.status), 0), 0u) << c.what << ": " << answers.substr(0, 300);
    if (std::string(c.status) == "200") {
      EXPECT_NE(answers.find("Content-Length: 65536\r\n"), std::string::npos) << c.what;
      // The second answer is kHello's: the accepted body was read to its exact end, so the next
      // request was found.
      EXPECT_EQ(count_answers(answers), 2) << c.what;
    } else {
      // After a refusal the rest of the body is still in the stream; going on would read body
      // bytes as the next request.
      EXPECT_EQ(count_answers(answers), 1) << c.what << ": the connection went on";
      EXPECT_TRUE(client.closed()) << c.what;
    }
    if (std::string(c.status) == "413") {
      EXPECT_NE(answers.find("\"The request body is larger than the 64 KiB that POST /echo takes.\""), std::string::npos)
          << answers;
    }
  }
}

}  // namespace
}  // namespace vantrel::service
