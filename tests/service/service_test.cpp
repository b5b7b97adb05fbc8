// The vantrel program as a browser and scripts meet it: start-up files,
// routes, the request guard, the log stream and the websocket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "service_process.h"
#include "token_client.h"

namespace vantrel {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::api_client;
using testing::wait_ready;

// Runs the program as a separate process in a fresh temporary home and judges it only from
// outside: HTTP on port 6001, the websocket on 6002, its printed output, its exit status and the
// files under `.Vantrel`. All but the last test begin with start(), which waits for a token and
// both ports; the requests that should be let in then carry that token. The last test launches the
// process itself, because there the program must exit instead of serving. The port numbers are
// fixed, so two of these tests cannot run side by side on one machine.
class ServiceTest : public ::testing::Test {
 protected:
  void start() {
    // On a second start in the same home the earlier run's file is still there, and a stale token
    // would end the wait below too soon. Removing a file that does not exist is no error, so the
    // first start passes here too.
    fs::remove(data("user/api-token"));  // a new start writes a new one
    service = std::make_unique<testing::ServiceProcess>(home.path());
    // Waits at most 250 × 20 ms = 5 seconds. Running out is not reported here: the empty token
    // goes on to wait_ready, whose failure prints the program's output.
    for (int i = 0; i < 250 && service->token().empty(); ++i) std::this_thread::sleep_for(20ms);
    // A failed ASSERT leaves only this helper, not the test, which is why callers wrap start() in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(wait_ready(service->token())) << service->output();
    ASSERT_TRUE(testing::wait_for_port(6002)) << service->output();
  }
  fs::path data(const std::string& relative) const { return home.path() / ".Vantrel" / relative; }

  // Declared before `service` so that it is destroyed after it: the process object goes first,
  // then the folder it works in.
  testing::TempDir home;
  std::unique_ptr<testing::ServiceProcess> service;
};

// Two starts share one home. The first must create the defaults; the second must keep the forms
// and the running job, empty the usage file and issue another token.
TEST_F(ServiceTest, FirstAndSecondStartPrepareTheDataDirectory) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const char* folder : {"logs", "plugins", "systems", "user", "file_manager"})
    EXPECT_TRUE(fs::is_directory(data(folder))) << folder;
  EXPECT_EQ(Json::parse(testing::read_text(data("user/user.json")))["threshold"], 2);
  EXPECT_EQ(testing::read_text(data("user/show_usage.json")), "{}");
  EXPECT_EQ(testing::read_text(data("user/forms.json")), "{}");
  EXPECT_EQ(testing::read_text(data("user/local_port.txt")), "13333");
  EXPECT_TRUE(fs::exists(data("systems/systems.json")));
  Json jobs = Json::parse(testing::read_text(data("user/jobs_cache.json")));
  Json catalogue = Json::parse(testing::read_text(data("systems/systems.json")))["systems"];
  // Equal sizes rule out extra systems in the job cache. The loop below rules out absent ones,
  // since a name that is not there reads as null, which differs from an empty object.
  EXPECT_EQ(jobs.size(), catalogue.size());
  for (auto& [name, record] : catalogue.items()) EXPECT_EQ(jobs[name], Json::object()) << name;
  struct stat st {};
  // `st` starts zeroed, so if stat fails the mode reads 0 and the check below fails instead of
  // passing by luck.
  stat(data("user/api-token").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testing::redirect_target(service->opened_url()).find("/ui/index.html?session="), std::string::npos);
  std::string first_token = service->token();
  service.reset();

  testing::write_text(data("user/forms.json"), R"({"saved": {"a": 1}})");
  testing::write_text(data("user/show_usage.json"), R"({"old": 1})");
  jobs = Json::parse(testing::read_text(data("user/jobs_cache.json")));
  // Gives the first system a running job that holds local port 13340, so the next start must
  // record 13340 + 1 = 13341 instead of the 13333 seen with no jobs.
  jobs.begin().value()["123"] = Json{{"state", "Running"}, {"apps", Json::array({{{"local_port", 13340}}})}};
  testing::write_text(data("user/jobs_cache.json"), jobs.dump());
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(Json::parse(testing::read_text(data("user/forms.json")))["saved"]["a"], 1);
  EXPECT_EQ(testing::read_text(data("user/show_usage.json")), "{}");
  EXPECT_EQ(Json::parse(testing::read_text(data("user/jobs_cache.json"))).begin().value()["123"]["state"], "Running");
  EXPECT_EQ(testing::read_text(data("user/local_port.txt")), "13341");  // above the running job's tunnel
  EXPECT_NE(service->token(), first_token);
}

TEST_F(ServiceTest, StaticRoutesGuardAndSignInByCode) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Sends no token by itself, so each request below shows exactly what it was let in or refused
  // with.
  httplib::Client anonymous("127.0.0.1", 6001);
  EXPECT_EQ(anonymous.Get("/platform")->status, 403);
  for (const char* page : {"/ui/settings", "/ui/jobs"})
    EXPECT_EQ(anonymous.Get(page)->body, testing::read_text(VANTREL_RESOURCES "/ui/index.html")) << page;
  EXPECT_EQ(anonymous.Get("/ui/no-such-page")->status, 404);
  EXPECT_EQ(anonymous.Get("/ui/../CMakeLists.txt")->status, 404);
  // The token is right and only the Host is foreign, so this 403 shows that a valid token does not
  // make up for a wrong Host.
  EXPECT_EQ(anonymous.Get("/platform", {{"Host", "evil.example:6001"}, {"X-Vantrel-Token", service->token()}})->status, 403);

  // The opened link's one-time code is traded by the page for the token,
  // which is never a cookie; a code works only from our own origin.
  const std::string target = testing::redirect_target(service->opened_url());
  // Skips the five characters of `code=` and takes the rest of the address, so the code has to be
  // its last parameter.
  const std::string code = target.substr(target.find("code=") + 5);
  const std::string body = Json{{"code", code}}.dump();
  EXPECT_EQ(anonymous.Post("/sign-in", body, "application/json")->status, 403) << "no Origin";
  // Neither this refusal nor the one before may use up the code: the same body has to succeed on
  // the next request.
  EXPECT_EQ(anonymous.Post("/sign-in", {{"Origin", "http://evil.example"}}, body, "application/json")->status, 403);
  auto traded = anonymous.Post("/sign-in", {{"Origin", "http://127.0.0.1:6001"}}, body, "application/json");
  ASSERT_EQ(traded->status, 200) << traded->body;
  EXPECT_FALSE(traded->has_header("Set-Cookie"));
  EXPECT_EQ(Json::parse(traded->body)["token"], service->token());
  auto spent = anonymous.Post("/sign-in", {{"Origin", "http://127.0.0.1:6001"}}, body, "application/json");
  EXPECT_EQ(spent->status, 403);
  EXPECT_NE(spent->body.find("used already"), std::string::npos) << spent->body;
  // The refusal explains itself without handing out the token a second time.
  EXPECT_EQ(spent->body.find(service->token()), std::string::npos);
  auto with_header = anonymous.Get("/platform", {{"X-Vantrel-Token", service->token()}});
  EXPECT_EQ(with_header->body, R"({"results":"Linux"})");
  // The cookie an older start set opens nothing, and the UI page drops it.
  const std::string old_cookie = "vantrel_token=" + service->token();
  EXPECT_EQ(anonymous.Get("/platform", {{"Cookie", old_cookie}})->status, 403);
  auto page = anonymous.Get("/ui/index.html", {{"Cookie", old_cookie}});
  // Max-Age=0 makes the browser delete the cookie at once. A browser matches cookies by name and
  // path, so Path has to be the one the cookie was set with.
  EXPECT_EQ(page->get_header_value("Set-Cookie"), "vantrel_token=; Max-Age=0; HttpOnly; SameSite=Strict; Path=/");
  // The token never reaches the logs.
  EXPECT_EQ(testing::read_text(data("logs/combined.log")).find(service->token()), std::string::npos);

  // The gateway's hand-back writes only for a sign-in the page started,
  // once; a page elsewhere that makes the same request writes nothing.
  EXPECT_EQ(anonymous.Get("/?jwt=forged")->status, 400);
  EXPECT_FALSE(std::filesystem::exists(data(".tessary-jwt")));
  EXPECT_EQ(anonymous.Post("/gateway-sign-in", "", "application/json")->status, 403);
  // Allows one hand-back, and needs the token to do so, as the anonymous 403 before it shows. The
  // next `/?jwt=` request uses it up, so the one after that is a 400 again.
  EXPECT_EQ(api_client(service->token()).Post("/gateway-sign-in", "", "application/json")->status, 200);
  auto hand_back = anonymous.Get("/?jwt=abc");
  EXPECT_EQ(hand_back->status, 302);
  EXPECT_EQ(anonymous.Get("/?jwt=again")->status, 400);
  EXPECT_EQ(hand_back->get_header_value("Location"), "/ui/index.html");
  // Still the first value, so the refused `again` did not overwrite it.
  EXPECT_EQ(testing::read_text(data(".tessary-jwt")), "abc");
  struct stat st {};
  stat(data(".tessary-jwt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServiceTest, InformationAndStatusRoutes) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto client = api_client(service->token());
  Json status = Json::parse(client.Get("/get-system-status")->body)["results"];
  // An empty answer would pass this loop unnoticed; the size check further down closes that gap.
  for (auto& [name, value] : status.items()) EXPECT_EQ(value, -1) << name;
  Json systems = Json::parse(testing::read_text(data("systems/systems.json")))["systems"];
  size_t expected = 0;
  // Only active systems with this one sign-in type are expected to have a status, so the count
  // comes from the catalogue the program itself wrote.
  for (auto& [name, record] : systems.items())
    if (record["auth_type"] == "KAVROKerberos" && record["active"] == true) ++expected;
  EXPECT_EQ(status.size(), expected);
  auto refresh = client.Get("/refresh-system-status");
  EXPECT_EQ(refresh->status, 200);
  EXPECT_EQ(refresh->body, "");
  EXPECT_EQ(Json::parse(client.Get("/get-version")->body)["results"], "1.0.0");
  EXPECT_EQ(Json::parse(client.Get("/get-user-info")->body)["results"]["platform"], "Linux");
}

// Reads server-sent events until one holds `needle` or time runs out.
bool stream_shows(httplib::Client& client, const std::string& path, const std::string& needle,
                  std::function<void()> while_open = {}) {
  bool found = false;
  std::string seen;
  auto started = std::chrono::steady_clock::now();
  std::thread poke;
  // The Get below blocks this thread until the stream ends, so the request that should show up in
  // it needs a thread of its own. The 800 ms give the stream time to open first.
  if (while_open) poke = std::thread([&] { std::this_thread::sleep_for(800ms); while_open(); });
  client.Get(path.c_str(), [&](const char* data, size_t size) {
    // The needle may be split over two chunks, so the search runs over everything received so far.
    seen.append(data, size);
    found = seen.find(needle) != std::string::npos;
    // Returning false makes the client drop the connection, which is how an endless stream is
    // left. The time limit is looked at only when a chunk arrives.
    return !found && std::chrono::steady_clock::now() - started < 8s;
  });
  // The thread uses this function's locals by reference, and destroying a thread that was not
  // joined ends the whole test program.
  if (poke.joinable()) poke.join();
  return found;
}

TEST_F(ServiceTest, LogStreamUploadAndNames) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto client = api_client(service->token());
  // Requests made while the stream is open appear in it.
  EXPECT_TRUE(stream_shows(client, "/logstream?name=combined", "GET /get-version HTTP/1.1 200", [&] {
    // Uses a client of its own because `client` is busy with the open stream.
    api_client(service->token()).Get("/get-version");
  }));

  auto missing_field = client.Post("/logstream/upload", "{}", "application/json");
  EXPECT_EQ(missing_field->status, 400);
  EXPECT_TRUE(Json::parse(missing_field->body).is_string());

  httplib::MultipartFormDataItems form = {
      {"logfile", "{\"event\":\"uploaded line\",\"level\":\"info\",\"logger\":\"run\",\"timestamp\":\"2026-12-14T17:27:50.1Z\"}\n",
       "old.log", "text/plain"}};
  auto upload = client.Post("/logstream/upload", form);
  EXPECT_EQ(upload->body, R"({"logName":"user_upload"})");
  // The uploaded log is a 500 when asked for plainly; the same name with reload=true streams the
  // line.
  EXPECT_EQ(client.Get("/logstream?name=user_upload")->status, 500);
  EXPECT_TRUE(stream_shows(client, "/logstream?name=user_upload&reload=true", "uploaded line"));
  // Decodes to `../user/user`, a name that would lead out of the logs folder.
  EXPECT_EQ(client.Get("/logstream?name=..%2Fuser%2Fuser")->status, 400);
  // Takes the upload away again, so the list below must hold `combined` but no longer
  // `user_upload`.
  EXPECT_EQ(client.Delete("/logstream")->status, 200);

  Json names = Json::parse(client.Get("/logstream/log-names")->body)["lognames"];
  EXPECT_NE(std::find(names.begin(), names.end(), "combined"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "user_upload"), names.end());
}

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

// Opens a websocket on `path` with the given Origin, the token offered as a
// page offers it (a subprotocol); throws when refused, and when the answer
// does not name the subprotocol that a browser requires back.
std::unique_ptr<beast::websocket::stream<tcp::socket>> open_socket(boost::asio::io_context& io, const std::string& path,
                                                                   const std::string& token,
                                                                   const std::string& origin = "http://localhost:6001") {
  auto ws = std::make_unique<beast::websocket::stream<tcp::socket>>(io);
  tcp::resolver resolver(io);
  boost::asio::connect(ws->next_layer(), resolver.resolve("127.0.0.1", "6002"));
  // Has to be set before the handshake, because it edits the upgrade request that the handshake
  // sends.
  ws->set_option(beast::websocket::stream_base::decorator([&](beast::websocket::request_type& req) {
    req.set(beast::http::field::origin, origin);
    // A page cannot add headers to a websocket request, so the token travels as a second
    // subprotocol. The server must pick plain `vantrel`, the only answer accepted below.
    req.set(beast::http::field::sec_websocket_protocol, "vantrel, vantrel-token-" + token);
  }));
  beast::websocket::response_type answer;
  ws->handshake(answer, "localhost:6002", path);
  if (answer[beast::http::field::sec_websocket_protocol] != "vantrel") throw std::runtime_error("no subprotocol named");
  return ws;
}

TEST_F(ServiceTest, WebsocketEchoesAndTheLastTabClosingEndsTheProcess) {
  ASSERT_NO_FATAL_FAILURE(start());
  boost::asio::io_context io;
  // Each of these three attempts has one thing wrong, in turn the token, the origin and the path,
  // so each check is seen to refuse alone.
  EXPECT_ANY_THROW(open_socket(io, "/connect", "wrong"));
  EXPECT_ANY_THROW(open_socket(io, "/connect", service->token(), "http://evil.example"));
  EXPECT_ANY_THROW(open_socket(io, "/elsewhere", service->token()));

  auto ws = open_socket(io, "/connect", service->token());
  ws->write(boost::asio::buffer(std::string("ping ünïcode")));
  beast::flat_buffer buffer;
  ws->read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "ping ünïcode");
  // Six seconds is well past the 2 second countdown checked below, so a process still alive here
  // is being kept up by the open socket.
  EXPECT_FALSE(service->wait_exit(6s));  // a tab is attached
  ws->close(beast::websocket::close_code::normal);
  auto status = service->wait_exit(15s);
  ASSERT_TRUE(status) << service->output();
  // This ordinary shutdown also ends with status 1, so the status alone does not tell it from a
  // failed start.
  EXPECT_EQ(*status, 1);
  std::string printed = service->output();
  EXPECT_NE(printed.find("No connections detected. Shutting down in 2.000000 seconds."), std::string::npos);
  EXPECT_NE(printed.find("No new connections have been made. Shutting down services!"), std::string::npos);
}

TEST_F(ServiceTest, UnparsableSettingsOrCatalogueStopTheStart) {
  for (const char* file : {"user/user.json", "systems/systems.json"}) {
    testing::TempDir other;
    // Both files are first written as valid JSON and then one is overwritten, so each round has a
    // single broken file, in a home of its own.
    testing::write_text(other.path() / ".Vantrel" / "user" / "user.json", R"({"threshold": 2})");
    testing::write_text(other.path() / ".Vantrel" / "systems" / "systems.json", R"({"version": 99999, "systems": {}})");
    testing::write_text(other.path() / ".Vantrel" / file, "{ broken");
    testing::ServiceProcess broken(other.path());
    auto status = broken.wait_exit(10s);
    // Must be an ASSERT: the status is empty if the program is still running, and the next line
    // dereferences it.
    ASSERT_TRUE(status) << file;
    EXPECT_EQ(*status, 1);
    EXPECT_NE(broken.output().find((other.path() / ".Vantrel" / file).string()), std::string::npos) << broken.output();
  }
}

}  // namespace
}  // namespace vantrel
