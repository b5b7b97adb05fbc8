// The file-manager routes of the running program: the refusals a browser
// meets (missing keys, unknown systems, stream names that leave the folder,
// a source that is not there) and a stream followed live to its end.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "service_process.h"
#include "token_client.h"

namespace vantrel {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

class FileManagerRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start-up's queue-statistics download is refused at once here
    // instead of waiting on an address this machine cannot reach.
    Json deployment = Json::parse(testing::read_text(fs::path(VANTREL_RESOURCES) / "deployment.json"));
    deployment["VANTREL_ANALYTICS_URL"] = "http://127.0.0.1:1";
    testing::write_text(home.path() / "deployment.json", deployment.dump());
    service = std::make_unique<testing::ServiceProcess>(
        home.path(), std::map<std::string, std::string>{
                         {"VANTREL_DEPLOYMENT_FILE", (home.path() / "deployment.json").string()},
                         {"VANTREL_DONT_SPEEDTEST", "true"}});
    ASSERT_TRUE(testing::wait_until_serving(*service)) << service->output();
    folder = home.path() / ".Vantrel" / "file_manager";
  }
  httplib::Client client() { return testing::token_client(*service, 30); }
  std::pair<int, Json> transfer(const Json& body) {
    auto res = client().Post("/file-manager/transfer", body.dump(), "application/json");
    if (!res) return {0, nullptr};
    return {res->status, Json::parse(res->body, nullptr, false)};
  }
  Json active() {
    auto res = client().Get("/file-manager/active-transfers");
    return res ? Json::parse(res->body, nullptr, false)["results"] : Json();
  }

  testing::TempDir home;
  std::unique_ptr<testing::ServiceProcess> service;
  fs::path folder;
};

TEST_F(FileManagerRoutesTest, MalformedTransfersAreRefusedWithTheirReasons) {
  const Json good = {{"system", "local"}, {"path", "/tmp/x"}};
  const std::pair<Json, std::string> cases[] = {
      {{{"dest", good}}, "Missing 'system' in 'source_data' POST parameter"},
      {{{"source", {{"system", "local"}}}, {"dest", good}}, "Missing 'path' in 'source_data' POST parameter"},
      {{{"source", {{"path", "/a"}, {"system", 7}}}, {"dest", good}},
       "Missing 'system' in 'source_data' POST parameter"},
      {{{"source", good}}, "Missing 'system' in 'dest_data' POST parameter"},
      {{{"source", good}, {"dest", {{"system", "Kestrel"}}}}, "Missing 'path' in 'dest_data' POST parameter"},
      {{{"source", {{"system", "Nowhere"}, {"path", "/a"}}}, {"dest", {{"system", "Elsewhere"}, {"path", "/b"}}}},
       "'Nowhere' was not found in app.HPC_OBJECTS"},
      {{{"source", good}, {"dest", {{"system", "Elsewhere"}, {"path", "/b"}}}},
       "'Elsewhere' was not found in app.HPC_OBJECTS"},
  };
  for (const auto& [body, message] : cases) {
    EXPECT_EQ(transfer(body), (std::pair<int, Json>{400, message})) << body.dump();
  }
  auto [status, both_local] = transfer({{"source", good}, {"dest", good}});
  EXPECT_EQ(status, 400);
  EXPECT_TRUE(both_local.is_string()) << both_local.dump();
  EXPECT_EQ(active(), Json::array());  // none of these made a stream file
}

// Only a file's upload from the workstation can be resumed; anything else
// is refused before a stream file or a copy is made, and a folder or a
// missing file is refused with its stream ended.
TEST_F(FileManagerRoutesTest, ResumesThatCannotBeAreRefusedWithTheirReasons) {
  const auto resume = [this](const Json& body) -> std::pair<int, Json> {
    auto res = client().Post("/file-manager/resume", body.dump(), "application/json");
    if (!res) return {0, nullptr};
    return {res->status, Json::parse(res->body, nullptr, false)};
  };
  const Json here = {{"system", "local"}, {"path", home.path().string()}};
  const Json there = {{"system", "Kestrel"}, {"path", "~/in"}};
  const std::string not_upload = "Only an upload from this workstation to a system can be resumed.";
  const std::pair<Json, std::pair<int, Json>> cases[] = {
      {{{"dest", there}}, {400, "Missing 'system' in 'source_data' POST parameter"}},
      {{{"source", here}, {"dest", {{"system", "Kestrel"}}}}, {400, "Missing 'path' in 'dest_data' POST parameter"}},
      {{{"source", there}, {"dest", here}}, {400, not_upload}},
      {{{"source", here}, {"dest", here}}, {400, not_upload}},
      {{{"source", there}, {"dest", there}}, {400, not_upload}},
      {{{"source", here}, {"dest", {{"system", "Elsewhere"}, {"path", "/b"}}}},
       {400, "'Elsewhere' was not found in app.HPC_OBJECTS"}},
  };
  for (const auto& [body, answer] : cases) EXPECT_EQ(resume(body), answer) << body.dump();
  EXPECT_EQ(active(), Json::array());

  EXPECT_EQ(resume({{"source", here}, {"dest", there}}),
            (std::pair<int, Json>{400, "Only a file's upload can be resumed; copy the folder anew instead."}));
  EXPECT_EQ(resume({{"source", {{"system", "local"}, {"path", (home.path() / "gone.bin").string()}}}, {"dest", there}}),
            (std::pair<int, Json>{400, "File does not exist at source destination"}));
  Json made = active();
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (Json{"stream_1.txt", "stream_2.txt"}));
  EXPECT_TRUE(testing::read_text(folder / "stream_2.txt").ends_with("<===== Non 0 Return =====>"));
}

// The workstation's folders through the route (a system's need the
// sandbox: tests/e2e), and the refusals of requests no folder answers.
TEST_F(FileManagerRoutesTest, FoldersAreListedAndBadRequestsGetTheirOwnStatus) {
  const fs::path browsed = home.path() / "browsed";
  fs::create_directories(browsed / "a folder");
  const std::string hostile = "-x it's \"q\" $(touch c)\n\xc3\xa9";
  testing::write_text(browsed / hostile, "12345");
  auto list = [&](const std::string& query) {
    auto res = client().Get("/file-manager/list?" + query);
    return res ? std::pair<int, Json>{res->status, Json::parse(res->body, nullptr, false)} : std::pair<int, Json>{0, nullptr};
  };
  const std::string path = httplib::detail::encode_query_param(browsed.string());
  auto [status, answer] = list("system=local&path=" + path);
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["system"], "local");
  EXPECT_EQ(answer["path"], fs::canonical(browsed).string());
  EXPECT_EQ(answer["parent"], fs::canonical(home.path()).string());
  ASSERT_EQ(answer["entries"].size(), 2u);
  EXPECT_EQ(answer["entries"][0]["name"], "a folder");
  EXPECT_EQ(answer["entries"][0]["kind"], "folder");
  EXPECT_EQ(answer["entries"][1]["name"], hostile);
  EXPECT_EQ(answer["entries"][1]["size"], 5);
  EXPECT_TRUE(answer["entries"][1]["mtime"].is_number_integer());

  const std::tuple<std::string, int, std::string> refusals[] = {
      {"path=/", 400, "Missing 'system' in the query"},
      {"system=local&path=" + path + "%2Fabsent", 404, "There is no folder"},
      {"system=local&path=" + path + "%2F" + httplib::detail::encode_query_param(hostile), 400, "is not a folder."},
      {"system=local&path=relative", 400, "give an absolute path"},
      {"system=Kestrel&path=relative", 400, "or a $VARIABLE"},
      {"system=Kestrel&path=%7Euser", 400, "is not a folder path"},
      {"system=Nowhere&path=%2F", 400, "'Nowhere' was not found in app.HPC_OBJECTS"},
  };
  for (const auto& [query, expected_status, words] : refusals) {
    auto [refused_status, message] = list(query);
    EXPECT_EQ(refused_status, expected_status) << query;
    ASSERT_TRUE(message.is_string()) << query << message.dump();
    EXPECT_NE(message.get<std::string>().find(words), std::string::npos) << query << message.dump();
  }
  // Without the start's token the guard refuses, as on every route.
  httplib::Client anonymous("127.0.0.1", 6001);
  EXPECT_EQ(anonymous.Get("/file-manager/list?system=local&path=%2F")->status, 403);
}

TEST_F(FileManagerRoutesTest, AMissingSourceStartsNothingAndEndsItsStreamWithTheReason) {
  const Json body = {{"source", {{"system", "local"}, {"path", (home.path() / "not here.bin").string()}}},
                     {"dest", {{"system", "Kestrel"}, {"path", "~/in"}}}};
  EXPECT_EQ(transfer(body), (std::pair<int, Json>{400, "File does not exist at source destination"}));
  ASSERT_EQ(active(), (Json{"stream_1.txt"}));
  // The stream ends with the reason, so a follower is not left waiting.
  EXPECT_EQ(testing::read_text(folder / "stream_1.txt"),
            "File does not exist at source destination\n<===== Non 0 Return =====>");
  // No copy was started: the log shows the refusal and no copy program.
  std::string log;
  for (int i = 0; i < 50 && log.find("File does not exist") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = testing::read_text(home.path() / ".Vantrel" / "logs" / "combined.log");
  }
  EXPECT_NE(log.find("File does not exist at source destination"), std::string::npos);
  EXPECT_EQ(log.find("/usr/bin/script"), std::string::npos);
  EXPECT_EQ(log.find("rsync"), std::string::npos);

  EXPECT_EQ(client().Delete("/file-manager/delete-stream-file?file=stream_1.txt")->status, 200);
  EXPECT_EQ(active(), Json::array());
}

TEST_F(FileManagerRoutesTest, StreamNamesThatLeaveTheFolderAreRefusedUnread) {
  const fs::path user_file = home.path() / ".Vantrel" / "user" / "user.json";
  ASSERT_TRUE(fs::exists(user_file));
  for (const char* name : {"../user/user.json", "..", "/etc/passwd", "a%2Fb", "stream_9.txt"}) {
    auto res = client().Get(std::string("/file-manager/stream?outFile=") + name);
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 400) << name;
    EXPECT_EQ(res->body.find("{"), std::string::npos) << "content was read: " << res->body;
  }
  auto res = client().Get("/file-manager/stream?outFile=../user/user.json");
  EXPECT_EQ(Json::parse(res->body), "Out file '../user/user.json' does NOT exist!");
  EXPECT_EQ(client().Delete("/file-manager/delete-stream-file?file=../user/user.json")->status, 200);
  EXPECT_EQ(client().Delete("/file-manager/delete-stream-file?file=gone.txt")->status, 200);
  EXPECT_TRUE(fs::exists(user_file));
}

// A stream is delivered as it grows: the first line arrives before the rest
// is written, and the marker (without a line break, after output without
// one) ends the response.
TEST_F(FileManagerRoutesTest, AStreamIsFollowedLiveToItsEnd) {
  const fs::path stream = folder / "stream_3.txt";
  testing::write_text(stream, "upload-est-0:00:10 (HH:MM:SS)-upload-est  5%\n");
  std::mutex mutex;
  std::condition_variable grew;
  std::string received;
  std::thread reader([&] {
    client().Get("/file-manager/stream?outFile=stream_3.txt", [&](const char* data, size_t size) {
      std::lock_guard lock(mutex);
      received.append(data, size);
      grew.notify_all();
      return true;
    });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(grew.wait_for(lock, std::chrono::seconds(10),
                              [&] { return received.find("5%") != std::string::npos; }))
        << received;
    EXPECT_EQ(received.find("Complete"), std::string::npos);
  }
  std::ofstream(stream, std::ios::app) << " 60%\n100% done" << std::flush;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::ofstream(stream, std::ios::app) << "<===== EOF =====>" << std::flush;
  reader.join();
  // Quiet turns send a comment (":"), which browsers skip.
  for (size_t at = received.find(":\n\n"); at != std::string::npos; at = received.find(":\n\n"))
    received.erase(at, 3);
  EXPECT_EQ(received,
            "data: upload-est-0:00:10 (HH:MM:SS)-upload-est  5%\n\n"
            "data:  60%\n\n"
            "data: 100% done\n\n"
            "data: ===== File Transfer Complete =====\n\n");

  testing::write_text(folder / "stream_4.txt", "lost connection\n<===== Non 0 Return =====>");
  auto res = client().Get("/file-manager/stream?outFile=stream_4.txt");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(res->body, "data: lost connection\n\ndata: ===== File Transfer Error =====\n\n");
}

// A client that closes a followed stream ends the thread that serves it
// within a second, for a transfer's stream and for the live log alike.
TEST_F(FileManagerRoutesTest, AFollowedStreamEndsWhenItsClientLeaves) {
  testing::write_text(folder / "stream_5.txt", "upload-est-0:00:10 (HH:MM:SS)-upload-est  5%\n");
  const fs::path log = home.path() / ".Vantrel" / "logs" / "combined.log";
  const std::pair<std::string, std::string> streams[] = {
      {"/file-manager/stream?outFile=stream_5.txt", "Stopped following stream_5.txt: the client left."},
      {"/logstream?name=combined", "Stopped streaming the log 'combined': the client left."},
  };
  for (const auto& [path, stopped] : streams) {
    // The client reads the first bytes, then closes the connection.
    auto res = client().Get(path, [](const char*, size_t) { return false; });
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_FALSE(res) << path;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < closed + std::chrono::seconds(1)) {
      ended = testing::read_text(log).find(stopped) != std::string::npos;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ended) << path << " still served a second after its client left";
  }
  // Still being written, the stream file is untouched by the follower's end.
  EXPECT_TRUE(fs::exists(folder / "stream_5.txt"));
}

}  // namespace
}  // namespace vantrel
