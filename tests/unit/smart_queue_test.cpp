// The ranking over the fixture feature table, queue report, usage report,
// jobs cache and statistics files; the download against a local server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "logs/log_system.h"
#include "smartq/queue_stats.h"
#include "smartq/smart_queue.h"
#include "smartq_fixture.h"
#include "test_support.h"

namespace vantrel::smartq {
namespace {

namespace fs = std::filesystem;

// A queue statistics service on a free loopback port, serving `body`.
class StatsServer {
 public:
  StatsServer() {
    // The handler reads `body` and `status` afresh for each request, so a test can change the
    // service's answer after it has started. Both are plain members read on the server's threads,
    // so they are set only while no request is running.
    server_.Get("/api/v2/queue-stats", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      res.set_content(body, "text/csv");
      // A request without version=1 gets 404, so a client that leaves the parameter out sees a
      // failed download.
      res.status = req.get_param_value("version") == "1" ? status : 404;
    });
    // Bound before the thread starts, so the port is known to url() as soon as the constructor
    // returns. The listening call blocks, hence the thread of its own, and the loop after it waits
    // until requests can be served.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StatsServer() {
    // stop() makes the listening call return; without it join() would wait forever, and without
    // the join the thread's destructor would end the program.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::string body;
  int status = 200;
  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Each system has traps for the ranking. Debug has alpha's lowest wait, 0.1, but is not to be
// offered; beta has two rows per queue; and its row without a queue name would win with 0.01 if it
// counted.
const char* kStats =
    "System,Queue,Avg,Median\n"
    "alpha,standard,3.0,1\n"
    "alpha,HIE,1.5,1\n"
    "alpha,debug,0.1,1\n"
    "beta,standard,2.0,1\n"
    "beta,standard,4.0,1\n"
    "beta,HIE,2.5,1\n"
    "beta,HIE,0.5,1\n"
    "beta,,0.01,1\n";

class SmartQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::log_system().configure_base_logging(dir.path() / "logs", "DEFAULT", "combined.log", false);
    files.queue_stats_file = dir.path() / "queue_stats.csv";
    files.show_queues_file = dir.path() / "show_queues.json";
    files.show_usage_file = dir.path() / "show_usage.json";
    files.jobs_cache_file = dir.path() / "jobs_cache.json";
    files.analytics_url = server.url();
    // Set before any queue is made, because making a SmartQueue already downloads the statistics.
    server.body = kStats;
    write_queues(Json::object());
    // A2 and A3 tie on purpose, so that the choice between equal accounts is tested.
    write_usage({{"alpha", {{{"Subproject", "A1"}, {"Hours Remaining", "1000"}},
                            {{"Subproject", "A2"}, {"Hours Remaining", "5000"}},
                            {{"Subproject", "A3"}, {"Hours Remaining", "5000"}}}},
                 {"beta", {{{"Subproject", "B1"}, {"Hours Remaining", "2400"}}}}});
    vantrel::testing::write_text(files.jobs_cache_file, R"({"alpha": {}, "beta": {}})");
    filter = std::make_unique<SmartFilter>(smartq::fixture::fixture_rows(), files.show_usage_file, log());
  }
  logs::Logger& log() { return logs::log_system().add_file_logger("smartq"); }
  void write_queues(const Json& value) { vantrel::testing::write_text(files.show_queues_file, value.dump()); }
  void write_usage(const Json& value) { vantrel::testing::write_text(files.show_usage_file, value.dump()); }
  std::unique_ptr<SmartQueue> make_queue() { return std::make_unique<SmartQueue>(files, *filter, log()); }
  // The name is in lower case here and in upper case in the statistics and the jobs cache, so
  // matching must ignore case. The figures are texts, as a report may hold "--" in place of a
  // number.
  static Json hie_row(const char* max_jobs, const char* pend, const char* run) {
    return Json{{"queue name", "hie"}, {"max jobs", max_jobs}, {"jobs pend", pend}, {"jobs run", run}};
  }
  static Json requested() { return Json{{"alpha", {"CPU_48", "GPU_4"}}, {"beta", {"CPU_48", "GPU_2"}}}; }
  static std::vector<std::string> systems_and_queues(const Json& answer) {
    std::vector<std::string> list;
    for (const Json& r : answer) list.push_back(r["system"].get<std::string>() + ":" + r["queue"].get<std::string>());
    return list;
  }

  vantrel::testing::TempDir dir;
  StatsServer server;
  SmartQueueFiles files;
  std::unique_ptr<SmartFilter> filter;
};

TEST_F(SmartQueueTest, RanksTheBestAvailableQueuePerSystemWithItsCost) {
  auto queue = make_queue();
  Json answer = queue->best_queues_sorted(requested());
  // beta's HIE rows: 2.5 and 0.5, the lower counts; alpha's debug never does.
  ASSERT_EQ(systems_and_queues(answer), (std::vector<std::string>{"beta:HIE", "alpha:HIE"}));
  // The cost is a percentage of the remaining hours: 24 h x 48 cores = 1152 core hours, and 1152 /
  // 5000 = 23.04 %. The node type is alpha's mapped name for CPU_48.
  EXPECT_EQ(answer[1], (Json{{"system", "alpha"}, {"queue", "HIE"}, {"node_type", "cpu"}, {"avg_wait_time", 1.5},
                             {"subproject", "A2"}, {"cost", 23.04}}));
  // beta has no node map: its label is its name; 24 h x 24 cores / 2400 h.
  EXPECT_EQ(answer[0]["node_type"], "CPU_48");
  EXPECT_EQ(answer[0]["cost"], 24.0);
}

TEST_F(SmartQueueTest, UnavailableQueuesAndNodeTypesAreSkipped) {
  struct Case {
    const char* what;
    Json report;
    Json jobs_cache;
    std::vector<std::string> expected;
  };
  const Json idle_hie = Json{{"queue", {hie_row("2", "0", "3")}}};
  // Losing HIE changes the order as well as the queue: beta falls from 0.5 to 2.0 for standard,
  // behind alpha's 1.5. HIE is passed over with one job pending, with 10 running, or when the
  // user's own jobs reach the limit, here 2 of 2. With "--" as the limit that last test cannot
  // fail. In the last case both "0" and "n/a" count as nothing free, so beta has no node type
  // left.
  const Case cases[] = {
      {"an idle HIE stays", {{"beta", idle_hie}}, {{"beta", Json::object()}}, {"beta:HIE", "alpha:HIE"}},
      {"a job pending in HIE: the next best queue", {{"beta", {{"queue", {hie_row("2", "1", "3")}}}}},
       {{"beta", Json::object()}}, {"alpha:HIE", "beta:standard"}},
      {"10 running in HIE", {{"beta", {{"queue", {hie_row("--", "0", "10")}}}}}, {{"beta", Json::object()}},
       {"alpha:HIE", "beta:standard"}},
      {"the user holds max jobs in HIE", {{"beta", idle_hie}},
       {{"beta", {{"1", {{"queue", "HIE"}}}, {"2", {{"queue", "HIE"}}}}}}, {"alpha:HIE", "beta:standard"}},
      {"max jobs not a number: that test passes", {{"beta", {{"queue", {hie_row("--", "0", "1")}}}}},
       {{"beta", {{"1", {{"queue", "HIE"}}}, {"2", {{"queue", "HIE"}}}}}}, {"beta:HIE", "alpha:HIE"}},
      {"a node type without free cores is removed, the next one used",
       {{"alpha", {{"node", {{{"node type", "standard"}, {"cores free", "0"}}}}}}}, Json::object(),
       {"beta:HIE", "alpha:HIE"}},
      {"the only node type of a system full: the system drops out",
       {{"beta", {{"node", {{{"node type", "CPU_48"}, {"free", "0"}}, {{"node type", "GPU_2"}, {"free", "n/a"}}}}}}},
       Json::object(), {"alpha:HIE"}},
  };
  for (const Case& c : cases) {
    write_queues(c.report);
    vantrel::testing::write_text(files.jobs_cache_file, c.jobs_cache.dump());
    // Made after the files of the case are written, so that each case starts from its own report
    // and cache.
    auto queue = make_queue();
    EXPECT_EQ(systems_and_queues(queue->best_queues_sorted(requested())), c.expected) << c.what;
  }
  write_queues({{"alpha", {{"node", {{{"node type", "standard"}, {"cores free", "0"}}}}}}});
  // The list of names cannot show which node type was used, so it is checked here: with alpha's
  // CPU nodes full, entry 1, alpha, moves on to GPU_4, named "gpu".
  EXPECT_EQ(make_queue()->best_queues_sorted(requested())[1]["node_type"], "gpu");
}

TEST_F(SmartQueueTest, AllocationCostFollowsTheRemainingHours) {
  auto queue = make_queue();
  EXPECT_EQ(queue->percent_allocation_cost("alpha", 24, "CPU_48").subproject, "A2");  // first of the tie
  // 1152 core hours against the 1000 of A1 give 115.2: a job larger than the allocation is
  // reported as such, not capped at 100.
  EXPECT_EQ(queue->percent_allocation_cost("alpha", 24, "CPU_48", {"A1"}).cost, 115.2);
  // An account that the system does not have leaves the name and the cost empty, but is not the
  // same as hours used up.
  AllocationCost none = queue->percent_allocation_cost("alpha", 24, "CPU_48", {"ZZ"});
  EXPECT_EQ(none.subproject, "");
  EXPECT_EQ(none.cost, std::nullopt);
  EXPECT_EQ(queue->percent_allocation_cost("alpha", 24, "NO_CORES").cost, std::nullopt);
  // The queue made above sees these new figures, so the usage report is read again for a cost and
  // not kept. Zero and negative hours both count as used up, which avoids a division by zero or a
  // negative cost.
  write_usage({{"alpha", {{{"Subproject", "A1"}, {"Hours Remaining", "0"}}, {{"Subproject", "A2"}, {"Hours Remaining", "-5"}}}},
               {"beta", {{{"Subproject", "B1"}, {"Hours Remaining", "2400"}}}}});
  AllocationCost used_up = queue->percent_allocation_cost("alpha", 24, "CPU_48");
  EXPECT_TRUE(used_up.hours_used_up);
  EXPECT_EQ(used_up.cost, std::nullopt);
  EXPECT_FALSE(none.hours_used_up);
  // A system whose accounts have all run out is left out of the ranking, even though its queues
  // are free.
  EXPECT_EQ(systems_and_queues(queue->best_queues_sorted(requested())), (std::vector<std::string>{"beta:HIE"}));
}

TEST_F(SmartQueueTest, WithoutStatisticsEverySystemGetsTheDefault) {
  // Set before the queue is made, so no statistics file is ever stored.
  server.status = 503;
  auto queue = make_queue();
  Json answer = queue->best_queues_sorted(Json{{"beta", {"GPU_2"}}, {"alpha", {"GPU_4", "CPU_48"}}});
  // Without waits to rank by, the systems stay in the order of the request, and each takes the
  // first node type asked for: GPU_4 for alpha, shown as "gpu". The unknown figures are the text
  // "?", so a reader of the answer cannot count on numbers.
  EXPECT_EQ(answer, (Json::array({{{"system", "beta"}, {"queue", "default"}, {"node_type", "GPU_2"},
                                   {"avg_wait_time", "?"}, {"subproject", "?"}, {"cost", "?"}},
                                  {{"system", "alpha"}, {"queue", "default"}, {"node_type", "gpu"},
                                   {"avg_wait_time", "?"}, {"subproject", "?"}, {"cost", "?"}}})));
}

TEST_F(SmartQueueTest, AFailedDownloadKeepsThePreviousFile) {
  auto queue = make_queue();
  EXPECT_EQ(vantrel::testing::read_text(files.queue_stats_file), kStats);
  for (int status : {500, 404}) {
    server.status = status;
    server.body = "broken";
    // The result is false for a failed download, and also, as the next test shows, when the stored
    // file is still fresh.
    EXPECT_FALSE(queue->download_queues(true));
    EXPECT_EQ(vantrel::testing::read_text(files.queue_stats_file), kStats);
  }
  files.analytics_url = "http://127.0.0.1:1";  // nothing listens there
  auto unreachable = make_queue();
  EXPECT_EQ(vantrel::testing::read_text(files.queue_stats_file), kStats);
  // A queue that cannot reach the service at all still ranks both systems from the file kept
  // earlier.
  EXPECT_EQ(systems_and_queues(unreachable->best_queues_sorted(requested())).size(), 2u);
}

TEST_F(SmartQueueTest, StatisticsAreDownloadedAgainWhenAnHourOld) {
  auto queue = make_queue();
  // Making the queue has already caused requests, so later ones are counted from here.
  const int after_start = server.requests;
  auto age = [&](std::chrono::minutes minutes) {
    // Sets the file's modification time back instead of waiting, since that time is what decides
    // whether the file is old.
    fs::last_write_time(files.queue_stats_file, fs::file_time_type::clock::now() - minutes);
  };
  age(std::chrono::minutes(59));
  EXPECT_FALSE(queue->download_queues());
  EXPECT_EQ(server.requests, after_start);
  // The limit is inclusive: 59 minutes is still fresh, 60 is not.
  age(std::chrono::minutes(60));
  EXPECT_TRUE(queue->download_queues());
  EXPECT_EQ(server.requests, after_start + 1);
  // The file has only just been written, so it is not old; being empty is enough to have it
  // downloaded again.
  vantrel::testing::write_text(files.queue_stats_file, "");
  EXPECT_TRUE(queue->download_queues());
}

TEST(QueueStatsTest, RowsAreReadByColumnName) {
  // The text starts with a byte order mark, has its columns in another order, mixes quoted fields
  // with CRLF line ends and stops without a final line break. Of its four rows, the one with "x"
  // as Avg and the one with two fields are dropped, which leaves two.
  QueueStatsParse parsed = parse_queue_stats(
      "\xEF\xBB\xBFJobs,Avg,Queue,System\r\n3,1.25,standard,alpha\r\n1,x,HIE,alpha\r\n1,2\r\n\"9\",\"0.5\",\"a,b\",beta");
  ASSERT_FALSE(parsed.error);
  ASSERT_EQ(parsed.rows.size(), 2u);
  EXPECT_EQ(parsed.rows[0].system, "alpha");
  EXPECT_EQ(parsed.rows[0].avg, 1.25);
  EXPECT_EQ(parsed.rows[1].queue, "a,b");
  // A bad row costs only itself, but a missing Avg column, a quote that is never closed or an
  // empty text fails the whole table.
  EXPECT_TRUE(parse_queue_stats("System,Queue\nalpha,standard\n").error);
  EXPECT_TRUE(parse_queue_stats("System,Queue,Avg\n\"alpha,standard,1\n").error);
  EXPECT_TRUE(parse_queue_stats("").error);
}

}  // namespace
}  // namespace vantrel::smartq
