// One Vantrel per user, and the one-time sign-in of its tabs: a second
// start opens a tab on the running one and changes none of its files; no
// secret is ever on a command line; everything under ~/.Vantrel is its
// owner's alone, whatever the umask.
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "service_process.h"
#include "token_client.h"

namespace vantrel {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path data_dir(const testing::TempDir& home) { return home.path() / ".Vantrel"; }

std::string wait_token(testing::ServiceProcess& service) {
  for (int i = 0; i < 250 && service.token().empty(); ++i) std::this_thread::sleep_for(20ms);
  return service.token();
}

using testing::wait_ready;
using testing::sign_in_with_link;
using testing::status_with_token;

// Every process's command line and environment, as one text per process.
std::vector<std::string> all_command_lines() {
  std::vector<std::string> lines;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    lines.push_back(name + ": " + testing::read_text(entry.path() / "cmdline") + " " +
                    testing::read_text(entry.path() / "environ"));
  }
  return lines;
}

// The first file:// link in a text.
std::string link_in(const std::string& text) {
  std::smatch match;
  return std::regex_search(text, match, std::regex("file://\\S+")) ? match.str() : "";
}

struct FileState {
  std::string content;
  long long mtime_ns;
};

std::map<std::string, FileState> files_under(const fs::path& root) {
  std::map<std::string, FileState> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    struct stat st {};
    stat(entry.path().c_str(), &st);
    files[fs::relative(entry.path(), root).string()] = {
        testing::read_text(entry.path()), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return files;
}

TEST(OneInstance, NoSecretOnAnyCommandLineAndTheCodeWorksOnce) {
  testing::TempDir home;
  // The browser command looks at every command line while it runs, in the
  // middle of the start-up.
  fs::path seen = home.path() / "command-lines";
  fs::path browser = home.path() / "snapshot-browser";
  testing::write_text(browser, "#!/bin/sh\nfor f in /proc/[0-9]*/cmdline /proc/[0-9]*/environ; do tr '\\0' ' ' < \"$f\"; echo; done > '" +
                                   seen.string() + "' 2>/dev/null\necho \"$1\" >> '" +
                                   (home.path() / "opened-url").string() + "'\n");
  fs::permissions(browser, fs::perms(0755));
  testing::ServiceProcess service(home.path(), {{"BROWSER", browser.string()}});
  std::string token = wait_token(service);
  ASSERT_TRUE(wait_ready(token)) << service.output();
  // The snapshot forks a program per process file: tens of seconds on a
  // busy machine.
  std::string link = service.opened_url(60s);
  ASSERT_EQ(link.rfind("file://", 0), 0u) << link;
  std::string target = testing::redirect_target(link);
  std::smatch code;
  ASSERT_TRUE(std::regex_search(target, code, std::regex("^http://127\\.0\\.0\\.1:6001/ui/index\\.html\\?session=\\d+&code=([0-9a-f]{32})$")))
      << target;

  std::string during = testing::read_text(seen);
  EXPECT_NE(during.find(link), std::string::npos) << "the browser's own command line was not seen";
  for (const auto& line : all_command_lines()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(code.str(1)), std::string::npos) << line;
  }
  EXPECT_EQ(during.find(token), std::string::npos);
  EXPECT_EQ(during.find(code.str(1)), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(testing::file_of(link).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(sign_in_with_link(link), token);
  EXPECT_EQ(status_with_token(token), 200);
  EXPECT_EQ(sign_in_with_link(link), "") << "a code worked twice";
  // The token itself is no way in through an address, nor as a cookie.
  httplib::Client again("127.0.0.1", 6001);
  EXPECT_EQ(again.Get("/platform?token=" + token)->status, 403);
  EXPECT_EQ(again.Get("/platform", {{"Cookie", "vantrel_token=" + token}})->status, 403);
  EXPECT_EQ(again.Get("/ui/index.html?token=" + token)->has_header("Set-Cookie"), false);
}

TEST(OneInstance, SecondStartOpensATabOnTheRunningOneAndChangesNothing) {
  testing::TempDir home;
  testing::ServiceProcess first(home.path());
  std::string token = wait_token(first);
  ASSERT_TRUE(wait_ready(token)) << first.output();
  ASSERT_FALSE(first.opened_url().empty());
  auto before = files_under(data_dir(home));

  testing::ServiceProcess second(home.path(), {}, "second");
  auto status = second.wait_exit(20s);
  ASSERT_TRUE(status) << second.output();
  EXPECT_EQ(*status, 0) << second.output();
  std::string said = second.output();
  EXPECT_EQ(said, "Vantrel is already running for this user (pid " + std::to_string(first.pid()) +
                      "): opened a new tab on it.\n");
  std::string links;
  for (int i = 0; i < 100 && links.find('\n', links.find('\n') + 1) == std::string::npos; ++i) {
    links = testing::read_text(home.path() / "opened-url");
    std::this_thread::sleep_for(20ms);
  }
  std::string second_link = links.substr(links.find('\n') + 1);
  second_link = second_link.substr(0, second_link.find('\n'));
  ASSERT_NE(second_link, first.opened_url());
  EXPECT_EQ(status_with_token(sign_in_with_link(second_link)), 200) << second_link;

  auto after = files_under(data_dir(home));
  for (const auto& [name, state] : before) {
    ASSERT_TRUE(after.count(name)) << name << " is gone";
    if (name.rfind("logs/", 0) == 0) {
      // The running instance goes on logging, but nothing was emptied.
      EXPECT_EQ(after[name].content.rfind(state.content, 0), 0u) << name;
      continue;
    }
    if (name.rfind("user/open-", 0) == 0) continue;  // the first tab's page, spent now or not
    EXPECT_EQ(after[name].content, state.content) << name;
    EXPECT_EQ(after[name].mtime_ns, state.mtime_ns) << name;
  }
  EXPECT_FALSE(first.wait_exit(100ms)) << "the running instance stopped";

  // Without a browser to run, the second start prints a link that works.
  testing::ServiceProcess headless(home.path(), {{"BROWSER", ""}}, "headless");
  const auto headless_status = headless.wait_exit(20s);
  ASSERT_TRUE(headless_status) << headless.output();
  EXPECT_EQ(*headless_status, 0) << headless.output();
  std::string line = headless.output();
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_NE(line.find("Vantrel is already running for this user"), std::string::npos) << line;
  EXPECT_EQ(status_with_token(sign_in_with_link(link_in(line))), 200) << line;
}

TEST(OneInstance, HeadlessStartPrintsALinkAndKeepsServing) {
  testing::TempDir home;
  testing::ServiceProcess service(home.path(), {{"BROWSER", ""}});
  std::string token = wait_token(service);
  ASSERT_TRUE(wait_ready(token)) << service.output();
  std::string link;
  for (int i = 0; i < 250 && link.empty(); ++i) {
    link = link_in(service.output());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(link.empty()) << service.output();
  EXPECT_NE(service.output().find("Vantrel is serving on http://127.0.0.1:6001. Open this link in a browser"),
            std::string::npos);
  EXPECT_EQ(status_with_token(sign_in_with_link(link)), 200);
  EXPECT_FALSE(service.wait_exit(6s)) << "no tab ever connected, so it keeps serving:\n" << service.output();
}

TEST(OneInstance, DataTreeIsOwnerOnlyUnderUmaskZero) {
  testing::TempDir home;
  mode_t old = umask(0);
  auto service = std::make_unique<testing::ServiceProcess>(home.path());
  umask(old);
  std::string token = wait_token(*service);
  ASSERT_TRUE(wait_ready(token)) << service->output();
  httplib::Client client("127.0.0.1", 6001);
  client.Get("/?jwt=abc");  // the cloud sign-in's hand-back writes a file too
  client.Post("/sign-in-link", {{"X-Vantrel-Token", token}}, "", "text/plain");
  ASSERT_FALSE(service->opened_url().empty());
  // A second start under the same umask leaves the tree as it was.
  umask(0);
  testing::ServiceProcess second(home.path(), {}, "second");
  umask(old);
  const auto second_status = second.wait_exit(20s);
  ASSERT_TRUE(second_status) << second.output();
  EXPECT_EQ(*second_status, 0) << second.output();

  int folders = 0, files = 0;
  struct stat st {};
  ASSERT_EQ(stat(data_dir(home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const auto& entry : fs::recursive_directory_iterator(data_dir(home))) {
    ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      ++folders;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << entry.path();
    } else {
      ++files;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
    }
  }
  EXPECT_GE(folders, 5);
  EXPECT_GE(files, 10);
}

}  // namespace
}  // namespace vantrel
