// The background log writer: order kept, a full queue drops and says so
// without ever holding up the thread that logs, a flush waits for what was
// logged before it.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "logs/access_log.h"
#include "logs/background_writer.h"
#include "logs/log_system.h"
#include "logs/logger.h"
#include "recording_log.h"
#include "test_support.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using logs::Json;

// Keeps the records it receives and the threads that gave them; until
// open() it holds the writer's thread inside the first record it gets.
class GatedHandler : public testing::RecordingLog {
 public:
  void handle(const logs::Record& record) override {
    entered_.set_value_once();
    gate_.wait();
    {
      std::lock_guard lock(mutex_);
      threads_.push_back(std::this_thread::get_id());
    }
    RecordingLog::handle(record);
  }
  void wait_until_entered() { entered_future_.wait(); }
  void open() { opened_.set_value(); }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  struct OncePromise {
    std::promise<void> promise;
    std::once_flag once;
    void set_value_once() {
      std::call_once(once, [this] { promise.set_value(); });
    }
  } entered_;
  std::future<void> entered_future_ = entered_.promise.get_future();
  std::promise<void> opened_;
  std::shared_future<void> gate_ = opened_.get_future().share();
  std::mutex mutex_;
  std::vector<std::thread::id> threads_;  // Guarded by mutex_
};

TEST(BackgroundWriter, AFullQueueDropsWithoutWaitingAndSaysHowMany) {
  logs::Logger root("root", logs::Level::Debug, nullptr);
  auto handler = std::make_shared<GatedHandler>();
  root.add_handler(handler);
  logs::BackgroundWriter writer(root, 3);
  root.write_through(&writer);

  root.info("first");
  handler->wait_until_entered();  // the writer's thread now holds "first"
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) root.info("queued " + std::to_string(i));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);  // nobody waited for the writer
  EXPECT_FALSE(writer.flush(50ms));
  EXPECT_EQ(writer.dropped_total(), 7u);

  handler->open();
  ASSERT_TRUE(writer.flush(5s));
  EXPECT_EQ(handler->events(),
            (std::vector<std::string>{"first", "queued 0", "queued 1", "queued 2",
                                      "7 log record(s) were dropped: records came faster than the log files "
                                      "and console took them"}));
  for (auto id : handler->threads()) EXPECT_NE(id, std::this_thread::get_id());

  // Later records flow again, in order.
  root.warning("after");
  root.error("last");
  ASSERT_TRUE(writer.flush(5s));
  auto events = handler->events();
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()), (std::vector<std::string>{"after", "last"}));
  root.write_through(nullptr);
}

// The program writes its logs in the background: the files, the console and
// the live stream get every record once it is flushed, the access records'
// stream form made straight from the request's fields.
TEST(BackgroundWriter, LogSystemWritesFilesAndStreamAfterAFlush) {
  testing::TempDir dir;
  logs::LogSystem logging;
  logging.configure_base_logging(dir.path() / "logs", "DEFAULT", "combined.log", false);
  logging.write_in_background();
  logs::Logger& run = logging.add_file_logger("Run");
  logs::AccessLog access(logging);
  for (int i = 0; i < 200; ++i) run.info("record " + std::to_string(i));
  access.record({"127.0.0.1", "GET", "/?jwt=secret\x1b[31m", "HTTP/1.1", 200});
  access.record({"10.1.2.3", "GET", "/127.0.0.1", "HTTP/1.1", 404});
  ASSERT_TRUE(logging.flush(5s));

  std::string combined = testing::read_text(dir.path() / "logs" / "combined.log");
  EXPECT_EQ(std::count(combined.begin(), combined.end(), '\n'), 202);
  std::string own = testing::read_text(dir.path() / "logs" / "run.log");
  EXPECT_EQ(std::count(own.begin(), own.end(), '\n'), 200);
  EXPECT_EQ(combined.find("secret"), std::string::npos);

  auto queue = logging.root().web_stream_handler()->queue();
  EXPECT_EQ(queue->size(), 201u);  // the records and the loopback request; not the other
  std::string last;
  while (auto text = queue->pop(0ms)) last = *text;
  Json shown = Json::parse(last);
  EXPECT_EQ(shown["event"], "GET /?jwt=*** HTTP/1.1 200");
  EXPECT_EQ(shown["level"], "info");
  EXPECT_EQ(shown["logger"], "run");
  EXPECT_EQ(shown["timestamp"].get<std::string>().size(), 19u);
}

}  // namespace
}  // namespace vantrel
