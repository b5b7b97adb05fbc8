/*
 * Builds launchers over a temporary folder with a jobs cache on disk, and checks what they read at
 * construction, what they report to the analytics service and what they write back. The fixture
 * prepares one channel and context for a test, so two launchers made in it under the same name
 * work on the same cached jobs. A small HTTP server in a thread holds back its reply, and its two
 * promises fix the order of events: request received, other change made, reply sent. That lets an
 * overlap of two writers be replayed without sleeps.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "openssh_channel.h"
#include "comms/jobs_cache.h"
#include "fake_command_runner.h"
#include "launcher/system_launcher.h"
#include "logs/log_system.h"
#include "test_support.h"

namespace vantrel::launcher {
namespace {

// An analytics service that holds its one answer until told: the post of a
// job event can take as long as its time limit.
class SlowHttpServer {
 public:
  // The zeroed port lets the kernel choose one, and getsockname reads it back for url(). The
  // socket listens before the thread starts, so a client can connect as soon as the constructor
  // returns, even if accept has not been reached.
  SlowHttpServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    listen(listener_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  // The reply is released first, because join would otherwise wait forever on a thread still held
  // in serve(). A test has to send one request, as accept has no time limit.
  ~SlowHttpServer() {
    answer();
    thread_.join();
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A promise hands out its future only once, so this may be called once per server.
  void wait_for_request() { received_.get_future().wait(); }
  // Setting a promise twice throws. The flag lets a test answer early and the destructor call this
  // again.
  void answer() {
    if (!answered_) release_.set_value();
    answered_ = true;
  }

 private:
  void serve() {
    int client = accept(listener_, nullptr, nullptr);
    char buffer[4096];
    // One read is enough to know that the request has arrived; its content does not matter.
    ssize_t n = read(client, buffer, sizeof buffer);
    (void)n;
    received_.set_value();
    release_.get_future().wait();
    // The zero length and the closed connection tell the client that the reply is complete, so it
    // does not wait for a body.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    n = write(client, reply.data(), reply.size());
    close(client);
  }
  int listener_ = -1;
  int port_ = 0;
  std::promise<void> received_, release_;
  bool answered_ = false;
  std::thread thread_;
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::log_system().configure_base_logging(dir.path() / "logs", "DEFAULT", "combined.log", false);
    testing::use_openssh(channel, dir.path());
    channel.jobs_cache_file = dir.path() / "jobs_cache.json";
    channel.runner = &runner;
    // Each system takes a different path to its user: Cloud through cloud_users, Pki through its
    // credentials, Broken through an entry without a username, and Krb appears in neither.
    channel.user_data = Json{{"cloud_users", {{"Cloud", "cuser"}}},
                             {"pki_creds", {{"Pki", {{"username", "puser"}, {"private_key", "/k"}}}, {"Broken", Json::object()}}}};
    context.channel = &channel;
    context.log_dir = dir.path() / "logs";
    comms::_create_jobs_cache_file(channel.jobs_cache_file, {"Cloud", "Pki", "Broken", "Krb"});
    // Replaces the file just created, giving Krb two jobs: 101 with a field of its own and the
    // empty 102.
    testing::write_text(channel.jobs_cache_file,
                        R"({"Cloud": {}, "Pki": {}, "Broken": {}, "Krb": {"101": {"queue": "q"}, "102": {}}})");
  }
  std::unique_ptr<SystemLauncher> make(const std::string& name, const std::string& auth, const std::string& scheduler) {
    Json record = {{"name", name}, {"auth_type", auth}, {"scheduler", scheduler}, {"dns", {"h"}}};
    return std::make_unique<SystemLauncher>(name, record, context);
  }
  std::string logged() { return testing::read_text(dir.path() / "logs" / "combined.log"); }

  testing::TempDir dir;
  testing::RecordingCommandRunner runner;
  comms::ChannelContext channel;
  LauncherContext context;
};

// A missing user name is logged and leaves the user empty, and an unsupported scheduler gives a
// null pointer and a log line. Neither stops the construction.
TEST_F(LauncherTest, UserAdapterAndStatusRecordsAtConstruction) {
  EXPECT_EQ(make("Cloud", "DravoGateway", "PBS")->user(), "cuser");
  EXPECT_EQ(make("Pki", "PKI", "Slurm")->user(), "puser");
  EXPECT_EQ(make("Broken", "PKI", "LSF")->user(), "");
  EXPECT_NE(logged().find("Could not set user: 'username'"), std::string::npos);

  auto krb = make("Krb", "KAVROKerberos", "SGE");
  EXPECT_EQ(krb->user(), "");
  EXPECT_EQ(krb->scheduler(), nullptr);
  EXPECT_NE(logged().find("No scheduler defined in systems.json file!"), std::string::npos);
  Json status = krb->job_status().snapshot();
  // The status starts from the default record for each cached job; the cached "queue" of 101 is
  // not carried into it.
  EXPECT_EQ(status["101"], SystemLauncher::_job_status_dict());
  EXPECT_EQ(status["102"]["tunnel_out"], Json::object());
  EXPECT_NE(make("Pki", "PKI", "Slurm")->scheduler(), nullptr);
}

TEST(LauncherRecords, AppStringForTheAnalyticsService) {
  EXPECT_EQ(SystemLauncher::create_app_string(Json::array()), "");
  // Only what follows the script under utils/ is kept: "run x/utils/a.sh 3 4" becomes "A 3 4",
  // while "b" has no such script and leaves the bare name. In the next list the bare app comes
  // first, and the space after its name stays before the comma.
  Json apps = Json::array({{{"name", "A"}, {"command", "run x/utils/a.sh 3 4"}}, {{"name", "B"}, {"command", "b"}}});
  EXPECT_EQ(SystemLauncher::create_app_string(apps), "A 3 4, B");
  Json first_bare = Json::array({{{"name", "A"}, {"command", "a"}}, {{"name", "B"}, {"command", "p/utils/b 1"}}});
  EXPECT_EQ(SystemLauncher::create_app_string(first_bare), "A , B 1");
  EXPECT_EQ(SystemLauncher::app_status_structure().size(), 9u);
}

TEST_F(LauncherTest, NoAnalyticsUrlSendsNothing) {
  auto krb = make("Krb", "KAVROKerberos", "Slurm");
  krb->log_to_remote_server("101", "fail");
  EXPECT_NE(logged().find("No analytics service is configured"), std::string::npos);
  // A report that was not sent must not mark the job as logged.
  EXPECT_EQ(krb->retrieve_job_info_from_cache_file("101").value("logged_status", false), false);
}

// The report reads the record, posts for a long while, then marks the job
// logged; a stop that lands meanwhile is not undone by an old copy.
TEST_F(LauncherTest, ASlowAnalyticsPostKeepsWhatAStopWroteMeanwhile) {
  SlowHttpServer analytics;
  context.analytics_url = analytics.url();
  auto reporter = make("Krb", "KAVROKerberos", "Slurm");
  // A second launcher of the same system shares nothing with the first but the context and the
  // cache file, so the stop can only reach the reporter's job through the file.
  auto stopper = make("Krb", "KAVROKerberos", "Slurm");
  Json record = SystemLauncher::job_cache_structure();
  record["apps"] = Json::array({{{"name", "jupyter"}, {"stopped", false}}});
  record["plugins"] = Json::array({"jupyter"});
  reporter->update_jobs_cache_file("101", record);

  std::thread report([&] { reporter->log_to_remote_server("101", "success"); });
  // Once the request has arrived, the reporter has read the record and is waiting for the reply.
  // The patch below therefore lands exactly between its read and its write.
  analytics.wait_for_request();
  stopper->patch_job("101", Json{{"apps", Json::array({{{"name", "jupyter"}, {"stopped", true}}})},
                                 {"plugins", Json::array()}});
  // Must come before join, since the reporter thread is still waiting for this reply.
  analytics.answer();
  report.join();

  // Reads the file itself, not a launcher's copy. Both writers' changes must be in it: the stopped
  // app and empty plugins from one, logged_status from the other.
  Json stored = platform::read_json_file(channel.jobs_cache_file)["Krb"]["101"];
  EXPECT_EQ(stored["apps"][0]["stopped"], true);
  EXPECT_EQ(stored["plugins"], Json::array());
  EXPECT_EQ(stored["logged_status"], true);
}

}  // namespace
}  // namespace vantrel::launcher
