/*
 * Turns a second start into a new tab on the instance that is already running. It reads that
 * instance's token file, posts the token over loopback and gets a sign-in link back, trying again
 * until a link comes or the time limit passes. The link then goes to the browser, or to the
 * terminal when none was opened.
 */
#include "service/second_start.h"

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "host/browser.h"
#include "platform/json_file.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/api_token.h"
#include "service/http_server.h"
#include "service/tab_sign_in.h"

namespace vantrel::service {
namespace {

// The running instance may itself be starting (it takes the lock first
// and writes its token file last), so it is given a while to answer.
constexpr auto kAnswerLimit = std::chrono::seconds(20);
constexpr auto kRetryPause = std::chrono::milliseconds(200);

struct LinkAnswer {
  std::optional<std::string> link;
  std::string problem;
};

// The token file is read anew on each try, since the running instance may write it between two
// tries. A failure comes back as a short problem text without a link, and the last such text ends
// up in the error message.
LinkAnswer ask_for_link(const host::DataPaths& paths) {
  auto token = platform::read_file(paths.API_TOKEN_FILE);
  if (!token) return {std::nullopt, "no token file yet"};
  httplib::Client client("127.0.0.1", kApiPort);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(10, 0);
  auto answer = client.Post("/sign-in-link", {{kTokenHeader, platform::trim(*token)}}, "", "text/plain");
  if (!answer) return {std::nullopt, httplib::to_string(answer.error())};
  if (answer->status != 200) return {std::nullopt, fmt::format("answer {}", answer->status)};
  try {
    platform::Json body = platform::Json::parse(answer->body);
    if (body.contains("results") && body["results"].is_string()) return {body["results"].get<std::string>(), ""};
  } catch (const std::exception&) {
  }
  return {std::nullopt, "an answer without a link"};
}

std::string who(std::optional<long> pid) {
  return pid ? fmt::format("Vantrel is already running for this user (pid {})", *pid)
             : std::string("Vantrel is already running for this user");
}

}  // namespace

int open_tab_on_running_instance(const host::DataPaths& paths, std::optional<long> holder_pid,
                                 platform::Platform platform) {
  LinkAnswer answer;
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  // The limit is checked only after a failed try, so at least one try is made, and one begun close
  // to the 20 seconds still runs through its own connection and read timeouts.
  while (!(answer = ask_for_link(paths)).link && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kRetryPause);
  if (!answer.link) {
    fmt::print(stderr, "{} but it does not answer on http://127.0.0.1:{} ({}).\n", who(holder_pid), kApiPort,
               answer.problem);
    return 1;
  }
  // This value stands when open_browser throws, which leads the switch below to print the link.
  host::BrowserOutcome outcome = host::BrowserOutcome::NoBrowser;
  try {
    outcome = host::open_browser(*answer.link, paths.USER_FILE, platform, /*may_write_settings=*/false);
  } catch (const std::exception&) {
    // An unreadable settings file is the running instance's business; the
    // link is printed instead.
  }
  switch (outcome) {
    case host::BrowserOutcome::Opened:
      fmt::print("{}: opened a new tab on it.\n", who(holder_pid));
      break;
    case host::BrowserOutcome::SkippedInBatchJob:
    case host::BrowserOutcome::NoBrowser:
      fmt::print("{}. {}\n", who(holder_pid), open_link_advice(*answer.link));
      break;
  }
  return 0;
}

}  // namespace vantrel::service
