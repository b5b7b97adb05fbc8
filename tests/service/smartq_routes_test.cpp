// The smart-queue routes of the running program over the packaged feature
// tables and timing table, with queue statistics from a local stand-in of
// the analytics service.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "service_process.h"
#include "token_client.h"

namespace vantrel {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test runs against its own program in its own home folder. The clients connect to the fixed
// port 6001, so two of these tests cannot run at the same time on one machine.
class SmartqRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rows are chosen for the ranking test: the debug queue has the shortest wait of all and
    // would come first if it counted, and 2.004 shows whether averages are rounded.
    stats_.Get("/api/v2/queue-stats", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("System,Queue,Avg,Jobs\nkestrel,standard,5.0,10\nkestrel,gpu,2.004,3\nosprey,gpu,1.0,7\n"
                      "osprey,debug,0.1,1\nlanner,standard,0.5,2\n",
                      "text/csv");
    });
    // Binding comes before the thread starts because the port picked here has to be written into
    // the deployment file that the program reads.
    int port = stats_.bind_to_any_port("127.0.0.1");
    stats_thread_ = std::thread([this] { stats_.listen_after_bind(); });
    // Only the analytics address is replaced, so every other setting is the packaged one.
    Json deployment = Json::parse(testing::read_text(fs::path(VANTREL_RESOURCES) / "deployment.json"));
    deployment["VANTREL_ANALYTICS_URL"] = "http://127.0.0.1:" + std::to_string(port);
    testing::write_text(home.path() / "deployment.json", deployment.dump());
    service = std::make_unique<testing::ServiceProcess>(
        home.path(), std::map<std::string, std::string>{
                         {"VANTREL_DEPLOYMENT_FILE", (home.path() / "deployment.json").string()},
                         {"VANTREL_DONT_SPEEDTEST", "true"}});
    // A failure here skips the test's body, but TearDown still runs and joins the thread.
    ASSERT_TRUE(testing::wait_until_serving(*service)) << service->output();
  }
  void TearDown() override {
    service.reset();
    stats_.stop();
    stats_thread_.join();
  }
  httplib::Client client() { return testing::token_client(*service, 30); }
  // Status and parsed body of a POST.
  std::pair<int, Json> post(const std::string& path, const Json& body) {
    auto res = client().Post(path, body.dump(), "application/json");
    if (!res) return {0, nullptr};
    // Status 0 means no answer came at all. An empty body becomes null, and a body that is not
    // JSON becomes a discarded value instead of an exception.
    return {res->status, res->body.empty() ? Json() : Json::parse(res->body, nullptr, false)};
  }
  std::pair<int, Json> get(const std::string& path) {
    auto res = client().Get(path);
    if (!res) return {0, nullptr};
    return {res->status, res->body.empty() ? Json() : Json::parse(res->body, nullptr, false)};
  }
  // Builds a complete filter request in which no criterion is set, so that a test names only what
  // it changes.
  static Json criteria(Json overrides) {
    Json c = {{"ram", {{"value", nullptr}, {"operator", ">="}}}, {"cpu", {{"value", nullptr}, {"operator", ">="}}},
              {"gpu", {{"value", nullptr}, {"operator", ">="}}}, {"gpu_ram", {{"value", nullptr}, {"operator", ">="}}},
              {"arch", {{"value", "All"}}}, {"cudaVersion", {{"value", nullptr}, {"operator", ">="}}},
              {"systems", {{"value", Json::array()}}}, {"accounts", {{"value", Json::array()}}}};
    // An override replaces the whole entry and is not merged into it: one for "gpu" must bring its
    // own "operator" along with its "value".
    for (auto& [key, value] : overrides.items()) c[key] = value;
    return c;
  }

  // Declared before the program's handle and so destroyed after it: the folder outlives the
  // process that writes there.
  testing::TempDir home;
  httplib::Server stats_;
  std::thread stats_thread_;
  std::unique_ptr<testing::ServiceProcess> service;
};

TEST_F(SmartqRoutesTest, OptionsAndRankedRecommendations) {
  auto [status, options] = get("/smartq/options");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(options["results"]["arch"], (Json{"All", "aarch64", "ppc64le", "x86_64"}));
  EXPECT_EQ(options["results"]["cudaVersion"], (Json{nullptr, "10.2", "11.0", "11.4", "11.8", "12.2", "12.4"}));
  EXPECT_TRUE(fs::exists(home.path() / ".Vantrel" / "user" / "queue_stats.csv"));  // downloaded at start

  // Four GPUs on three systems: Merlin has no statistics and is left out;
  // Osprey's debug queue never counts.
  auto [code, ranked] = post("/smartq/filter", criteria({{"gpu", {{"value", 4}, {"operator", ">="}}},
                                                          {"systems", {{"value", {"Kestrel", "Osprey", "Merlin"}}}}}));
  ASSERT_EQ(code, 200) << ranked.dump();
  // The shorter wait comes first, although the request named Kestrel before Osprey, and Kestrel's
  // 2.004 is reported as 2.0. An ordered_json compares its members in sequence, so the order of
  // the keys is checked too.
  EXPECT_EQ(ranked["results"],
            (Json{{{"system", "Osprey"}, {"queue", "gpu"}, {"node_type", "gpu"}, {"avg_wait_time", 1.0},
                   {"subproject", ""}, {"cost", nullptr}},
                  {{"system", "Kestrel"}, {"queue", "gpu"}, {"node_type", "gpu"}, {"avg_wait_time", 2.0},
                   {"subproject", ""}, {"cost", nullptr}}}));
  // If there were no result, indexing this temporary would yield null, and the comparison would
  // fail instead of reading past the end.
  EXPECT_EQ(post("/smartq/filter", criteria({{"arch", {{"value", "aarch64"}}}})).second["results"][0]["queue"],
            "standard");
  // A version that is not a number is an error, not a criterion to be ignored.
  EXPECT_EQ(post("/smartq/filter", criteria({{"cudaVersion", {{"value", "eleven"}, {"operator", ">="}}}})).first, 500);
}

TEST_F(SmartqRoutesTest, SourceSystemAndQueueAvailability) {
  // Osprey comes first in the limits and Harrier is still chosen, so the order of the list does
  // not decide.
  EXPECT_EQ(get("/smartq/smart-source-system?dest=Kestrel&limits=Osprey,Harrier").second, (Json{{"results", "Harrier"}}));
  // Empty limits do not restrict the choice, while limits that leave SandPBS out give null on the
  // next line. An unknown destination also gives null, but a parameter missing altogether is a
  // 500.
  EXPECT_EQ(get("/smartq/smart-source-system?dest=SandSlurm&limits=").second, (Json{{"results", "SandPBS"}}));
  EXPECT_EQ(get("/smartq/smart-source-system?dest=SandSlurm&limits=Kestrel,Osprey").second, (Json{{"results", nullptr}}));
  EXPECT_EQ(get("/smartq/smart-source-system?dest=Nowhere&limits=Kestrel").second, (Json{{"results", nullptr}}));
  EXPECT_EQ(get("/smartq/smart-source-system?limits=Kestrel").first, 500);
  EXPECT_EQ(get("/smartq/smart-source-system?dest=Kestrel").first, 500);

  EXPECT_EQ(post("/is-queue-available", {{"system", "Kestrel"}, {"queue", "HIE"}}),
            (std::pair<int, Json>{200, {{"available", true}}}));
  EXPECT_EQ(post("/is-queue-available", {{"system", "Nowhere"}, {"queue", "HIE"}}).first, 500);
  EXPECT_EQ(post("/is-queue-available", {{"system", "Kestrel"}}).first, 500);
}

TEST_F(SmartqRoutesTest, RemoteFileCheckSkipsUnknownSystems) {
  // With no files to check, a known system is answered "Yes"; the unknown one is absent from the
  // results instead of being reported as failing.
  auto [status, body] = post("/smartq/remote-reqs/files",
                             {{"files", Json::array()}, {"currentResults", {"Nowhere", "Kestrel"}}});
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body, (Json{{"results", {{"Kestrel", "Yes"}}}}));
  EXPECT_EQ(post("/smartq/remote-reqs/files", {{"currentResults", {"Kestrel"}}}).first, 500);
}

// Each system is checked once for each distinct path, however often the
// request names them; more distinct paths than a form holds are refused.
TEST_F(SmartqRoutesTest, RemoteFileCheckAsksEachSystemOnceAndIsCapped) {
  Json files = Json::array();
  // The 300 entries alternate between two spellings of one path. They pass the limit of 100
  // because it counts distinct paths after "./" is dropped.
  for (int i = 0; i < 300; ++i) files.push_back({{"envVar", "$WORKDIR"}, {"path", i % 2 ? "in.csv" : "./in.csv"}});
  Json systems = Json::array();
  for (int i = 0; i < 40; ++i) systems.push_back("Kestrel");
  auto [status, body] = post("/smartq/remote-reqs/files", {{"files", files}, {"currentResults", systems}});
  ASSERT_EQ(status, 200) << body.dump();
  ASSERT_EQ(body["results"].size(), 1u) << body.dump();
  // The check of the one system names the one path once.
  const fs::path log = home.path() / ".Vantrel" / "logs" / "combined.log";
  std::string text;
  // The log is polled because the line may reach the file later than the answer reaches the
  // client. The text starts empty, so the file is read at least once.
  for (auto end = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < end && text.find("Checking remote path reqs") == std::string::npos;
       std::this_thread::sleep_for(50ms))
    text = testing::read_text(log);
  const size_t first = text.find("Checking remote path reqs");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("Checking remote path reqs", first + 1), std::string::npos) << text;
  // Cuts out the one log line. If its newline is not written yet, npos minus `first` is still
  // large enough to take the rest of the text.
  const std::string line = text.substr(first, text.find('\n', first) - first);
  EXPECT_NE(line.find("$WORKDIR/in.csv"), std::string::npos) << line;
  // The first and the last occurrence being the same means that the path appears once.
  EXPECT_EQ(line.find("in.csv"), line.rfind("in.csv")) << line;

  Json many = Json::array();
  // One distinct path more than the limit allows.
  for (int i = 0; i < 101; ++i) many.push_back({{"envVar", "$WORKDIR"}, {"path", "in" + std::to_string(i) + ".csv"}});
  EXPECT_EQ(post("/smartq/remote-reqs/files", {{"files", many}, {"currentResults", {"Kestrel"}}}),
            (std::pair<int, Json>{400, "At most 100 different input files can be checked at once."}));
}

// A route that reads a few fields refuses a large body unread, with the
// reason; a form route takes more.
TEST_F(SmartqRoutesTest, BodiesLargerThanTheRouteTakesAreRefused) {
  // 100 * 1024 spaces and the two braces make the 102402 bytes named in the message. Spaces are
  // valid inside a JSON object, so only the size can be the reason for refusal.
  const std::string padding(100 * 1024, ' ');
  auto res = client().Post("/smartq/filter", "{" + padding + "}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(Json::parse(res->body),
            "The request body (102402 bytes) is larger than the 64 KiB that POST /smartq/filter takes.");
  // The same body is read by a form route (and refused for what it says).
  res = client().Post("/submit-job", "{" + padding + "}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_NE(res->status, 413);
  // Beyond every route's limit, the server reads nothing at all.
  res = client().Post("/logstream/upload", std::string(33 * 1024 * 1024, 'x'), "text/plain");
  // The server may close the connection while the client is still sending, in which case the
  // client sees no answer; that counts as a refusal too.
  EXPECT_TRUE(!res || res->status == 413);
  // The program must still be serving after it has turned the large body away.
  EXPECT_EQ(client().Get("/platform")->status, 200);
}

}  // namespace
}  // namespace vantrel
