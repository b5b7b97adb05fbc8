// The pieces behind one instance per user and the one-time sign-in of a
// tab: the instance lock, the codes, the redirect pages, owner-only files
// and folders, and browser opening without a desktop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "host/browser.h"
#include "host/redirect_file.h"
#include "platform/files.h"
#include "service/instance_lock.h"
#include "service/gateway_hand_back.h"
#include "service/one_time_codes.h"
#include "file_modes.h"
#include "test_support.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

using testing::mode_of;
using testing::ScopedUmask;

TEST(InstanceLock, OneHolderPerDataFolderAndChildrenNeverKeepIt) {
  TempDir home;
  host::DataPaths paths(home.path());
  // With a umask of 0 nothing is masked off, so the 0700 and 0600 below come from the modes the
  // code itself asks for.
  ScopedUmask open_umask(0);
  // Held by pointer so that the lock can be given up in the middle of the test with reset().
  auto first = std::make_unique<service::InstanceLock>(service::InstanceLock::acquire(paths));
  ASSERT_EQ(first->state(), service::InstanceLock::State::Held) << first->error();
  EXPECT_FALSE(first->data_dir_existed());
  EXPECT_EQ(mode_of(paths.DATA_DIR), 0700u);
  EXPECT_EQ(mode_of(paths.INSTANCE_LOCK_FILE), 0600u);

  // Both attempts come from this process, so the lock must also conflict within one process, and
  // the holder it reports is the test's own pid.
  auto second = service::InstanceLock::acquire(paths);
  EXPECT_EQ(second.state(), service::InstanceLock::State::HeldByAnother);
  EXPECT_EQ(second.holder_pid(), getpid());

  // A child started while the lock is held (an ssh master, a browser) must
  // not hold it once the holder is gone.
  ASSERT_EQ(std::system("sleep 3 >/dev/null 2>&1 &"), 0);
  // The background sleep outlives this release. Had it inherited the lock's descriptor, the next
  // acquire would still report HeldByAnother.
  first.reset();
  auto third = service::InstanceLock::acquire(paths);
  EXPECT_EQ(third.state(), service::InstanceLock::State::Held);
  EXPECT_TRUE(third.data_dir_existed());
}

TEST(InstanceLock, NarrowsAnOldOpenDataFolder) {
  TempDir home;
  host::DataPaths paths(home.path());
  fs::create_directories(paths.DATA_DIR);
  // Set in a second step because create_directories is subject to the umask, while permissions()
  // gives exactly 0777.
  fs::permissions(paths.DATA_DIR, fs::perms(0777));
  auto lock = service::InstanceLock::acquire(paths);
  ASSERT_EQ(lock.state(), service::InstanceLock::State::Held);
  EXPECT_EQ(mode_of(paths.DATA_DIR), 0700u);
}

TEST(OneTimeCodes, EachCodeWorksOnceWithinItsLifetime) {
  // The lambda reads `now` by reference, so adding to it moves the clock without any waiting.
  auto now = std::chrono::steady_clock::time_point{};
  service::OneTimeCodes codes(60s, [&now] { return now; });
  std::string code = codes.issue();
  EXPECT_EQ(code.size(), 32u);
  EXPECT_NE(codes.issue(), code);
  // None of these misses (empty, one character short, one too long) uses up the real code, which
  // still redeems at 59 s.
  EXPECT_FALSE(codes.redeem(""));
  EXPECT_FALSE(codes.redeem(code.substr(0, 31)));
  EXPECT_FALSE(codes.redeem(code + "0"));
  now += 59s;
  EXPECT_TRUE(codes.redeem(code));
  EXPECT_FALSE(codes.redeem(code));

  std::string late = codes.issue();
  // The end of the lifetime is exclusive: this code was issued at 59 s and is tried at 119 s,
  // exactly 60 s old, and is refused.
  now += 60s;
  EXPECT_FALSE(codes.redeem(late));
}

TEST(OneTimeCodes, ACodeGivesBackWhatItStandsFor) {
  service::OneTimeCodes codes;
  // Taken in reverse order below, to show that each code finds its own text and that taking one
  // leaves the other valid.
  std::string first = codes.issue("first"), second = codes.issue("second");
  EXPECT_EQ(codes.take(second), "second");
  EXPECT_EQ(codes.take(second), std::nullopt);
  EXPECT_EQ(codes.take(first), "first");
}

TEST(GatewayHandBack, OnceForEachSignInStartedWithinTenMinutes) {
  auto now = std::chrono::steady_clock::time_point{};
  service::GatewayHandBack hand_back(std::chrono::minutes(10), [&now] { return now; });
  EXPECT_FALSE(hand_back.take()) << "nothing was started";
  // One expect() allows one take(); the second take() fails although the ten minutes have not
  // passed.
  hand_back.expect();
  now += std::chrono::minutes(9);
  EXPECT_TRUE(hand_back.take());
  EXPECT_FALSE(hand_back.take()) << "a second hand-back of one sign-in";
  hand_back.expect();
  // Started at minute 9 and taken at minute 19: an age of exactly ten minutes is already too old.
  now += std::chrono::minutes(10);
  EXPECT_FALSE(hand_back.take()) << "a sign-in started over ten minutes ago";
}

TEST(RedirectFile, OwnerOnlyPageLeadingToTheTarget) {
  TempDir dir;
  // The space and the percent sign force file_url to encode the path: they become %20 and %25.
  fs::path folder = dir.path() / "a b%";
  fs::create_directories(folder);
  ScopedUmask open_umask(0);
  // Holds the characters that matter inside an HTML attribute: the ampersand, the double quote and
  // both angle brackets must each come out as an entity, or the quote would end the attribute
  // early.
  const std::string target = "http://localhost:6001/ui/index.html?session=7&code=ab\"<x>";
  auto page = host::write_redirect_file(folder, target);
  auto other = host::write_redirect_file(folder, target);
  // The same folder and target still give two names, so a second page does not overwrite the
  // first.
  EXPECT_NE(page, other);
  EXPECT_EQ(mode_of(page), 0600u);
  std::string html = testing::read_text(page);
  EXPECT_NE(html.find("content=\"0;url=http://localhost:6001/ui/index.html?session=7&amp;code=ab&quot;&lt;x&gt;\""),
            std::string::npos) << html;
  EXPECT_EQ(html.find("<x>"), std::string::npos);

  EXPECT_EQ(host::file_url(page), "file://" + dir.path().string() + "/a%20b%25/" + page.filename().string());
  testing::write_text(folder / "keep.html", "x");
  // keep.html survives, so the removal has to pick out redirect pages by more than their folder or
  // an .html ending.
  host::remove_redirect_files(folder);
  EXPECT_FALSE(fs::exists(page));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(folder / "keep.html"));
}

TEST(Files, PrivateFoldersAndFilesWhateverTheUmask) {
  TempDir dir;
  ScopedUmask open_umask(0);
  // A false result means success here; the call on a plain file further down gives a true one, the
  // error.
  EXPECT_FALSE(platform::make_private_folder(dir.path() / "a" / "b"));
  // The parent made on the way is private too, not just the last folder.
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
  fs::create_directories(dir.path() / "old");
  fs::permissions(dir.path() / "old", fs::perms(0755));
  EXPECT_FALSE(platform::make_private_folder(dir.path() / "old"));
  EXPECT_EQ(mode_of(dir.path() / "old"), 0700u);
  testing::write_text(dir.path() / "file", "x");
  EXPECT_TRUE(platform::make_private_folder(dir.path() / "file"));

  EXPECT_FALSE(platform::write_file_atomically(dir.path() / "state.json", "{}"));
  EXPECT_EQ(mode_of(dir.path() / "state.json"), 0600u);
  std::FILE* log = platform::create_private_stream(dir.path() / "x.log");
  ASSERT_NE(log, nullptr);
  std::fclose(log);
  EXPECT_EQ(mode_of(dir.path() / "x.log"), 0600u);
}

// A browser that records the address it was asked to open.
struct RecordingBrowser {
  explicit RecordingBrowser(const fs::path& dir, const std::string& name) : seen(dir / (name + ".seen")) {
    fs::path program = dir / name;
    // The script writes its first argument to the .seen file, so a missing file shows that this
    // program was never run.
    testing::write_text(program, "#!/bin/sh\necho \"$1\" > '" + seen.string() + "'\n");
    fs::permissions(program, fs::perms(0755));
  }
  fs::path seen;
};

TEST(Browser, WithoutADesktopOnlyBrowserIsTriedAndNothingElseRuns) {
  TempDir dir;
  RecordingBrowser chrome(dir.path(), "chrome"), opener(dir.path(), "xdg-open"), variable(dir.path(), "mine");
  auto user_file = dir.path() / "user.json";
  testing::write_text(user_file, R"({"threshold": 2})");
  // The temporary folder comes first on PATH, so chrome and xdg-open resolve to the recording
  // scripts before any installed program.
  testing::ScopedEnv path("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str());
  // Cleared along with WAYLAND_DISPLAY, so that running the tests inside a batch job or a desktop
  // session does not change the outcome.
  testing::ScopedEnv job("PBS_JOBID", nullptr);
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  {
    testing::ScopedEnv display("DISPLAY", nullptr);
    testing::ScopedEnv browser("BROWSER", nullptr);
    EXPECT_EQ(host::open_browser("file:///x.html", user_file, platform::Platform::Linux, false),
              host::BrowserOutcome::NoBrowser);
    EXPECT_FALSE(fs::exists(chrome.seen));
    EXPECT_FALSE(fs::exists(opener.seen));
    // The user's file must come through unchanged when no browser is found.
    EXPECT_EQ(testing::read_text(user_file), R"({"threshold": 2})");
  }
  {
    testing::ScopedEnv display("DISPLAY", nullptr);
    // Given as a full path to a program with no known browser name, and still tried without a
    // display.
    testing::ScopedEnv browser("BROWSER", (dir.path() / "mine").c_str());
    EXPECT_EQ(host::open_browser("file:///y.html", user_file, platform::Platform::Linux, false),
              host::BrowserOutcome::Opened);
    EXPECT_EQ(testing::read_text(variable.seen), "file:///y.html\n");
    EXPECT_FALSE(fs::exists(chrome.seen));
  }
  testing::ScopedEnv display("DISPLAY", ":0");
  testing::ScopedEnv browser("BROWSER", nullptr);
  // With a display set and BROWSER empty of any choice, the chrome found on PATH gets the address.
  EXPECT_EQ(host::open_browser("file:///z.html", user_file, platform::Platform::Linux),
            host::BrowserOutcome::Opened);
  EXPECT_EQ(testing::read_text(chrome.seen), "file:///z.html\n");
}

}  // namespace
}  // namespace vantrel
