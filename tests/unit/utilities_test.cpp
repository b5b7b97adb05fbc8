/*
 * Exercises helpers for settings, keys, commands, files and browsers against real folders, child
 * processes and environment variables. Small scripts written by the tests stand in for a Kerberos
 * tool and a browser, and report back through their output or a file. Environment variables and
 * the umask belong to the whole process, so tests that change them restore them on the way out.
 * Several helpers return an optional error text, where an empty result means success.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "host/browser.h"
#include "host/utilities.h"
#include "logs/log_system.h"
#include "platform/files.h"
#include "platform/os_facts.h"
#include "platform/process.h"
#include "platform/text.h"
#include "test_support.h"

namespace vantrel {
namespace {

using platform::Json;
using platform::Platform;

TEST(Utilities, MacosVersionTest) {
  // 10.15 itself gives false; the first version to give true is 10.16. A version without a minor
  // part, such as "12", is still compared, and an empty one gives false.
  const std::pair<const char*, bool> cases[] = {
      {"10.15", false}, {"10.15.7", false}, {"10.16", true}, {"11.2", true}, {"12", true}, {"", false}};
  for (auto [version, expected] : cases) EXPECT_EQ(platform::macos_catalina_or_newer(version), expected) << version;
}

TEST(Utilities, VersionIsThePartBeforeTheFirstDash) {
  testing::TempDir dir;
  logs::LogSystem logging;
  testing::write_text(dir.path() / "Vantrel.version", "2.3.1-rc2\n");
  EXPECT_EQ(host::version(dir.path(), logging.root()), "2.3.1");
  testing::write_text(dir.path() / "Vantrel.version", "2.3.1");
  EXPECT_EQ(host::version(dir.path(), logging.root()), "2.3.1");
  // A missing version file gives an empty string, not a failure.
  EXPECT_EQ(host::version(dir.path() / "nowhere", logging.root()), "");
}

TEST(Utilities, PlaceholderSubstitution) {
  using R = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(host::placeholder_substitution("cd $HOME", R{{"$HOME", "/home/u"}}), "cd /home/u");
  // A backslash keeps $HOME from being replaced, whereas the next check shows that $PROJECTS_HOME
  // is replaced all the same and its backslash dropped.
  EXPECT_EQ(host::placeholder_substitution("echo \\$HOME", R{{"$HOME", "/home/u"}}), "echo \\$HOME");
  EXPECT_EQ(host::placeholder_substitution("\\$PROJECTS_HOME/x", R{{"$PROJECTS_HOME", "/p/projects"}}),
            "/p/projects/x");
  // Plain text replacement: a key that prefixes a longer name replaces that prefix.
  EXPECT_EQ(host::placeholder_substitution("$RANDOM16", R{{"$RANDOM", "7"}, {"$RANDOM16", "x"}}), "716");
}

TEST(Utilities, PurgePrivateKeysBySystem) {
  testing::TempDir home;
  auto ssh = home.path() / ".ssh";
  for (const char* name : {".SystemA-hpc-key", ".SystemB-hpc-key", "id_rsa", ".SystemA-other"})
    testing::write_text(ssh / name, "k");
  // A folder whose name fits the key pattern must survive, since only files are to be removed.
  std::filesystem::create_directories(ssh / ".SystemA-dir-hpc-key");
  logs::LogSystem logging;
  host::purge_private_keys(home.path(), logging.root(), std::string("SystemA"));
  EXPECT_FALSE(std::filesystem::exists(ssh / ".SystemA-hpc-key"));
  EXPECT_TRUE(std::filesystem::exists(ssh / ".SystemB-hpc-key"));
  // Without a system name the keys of every system go, while files that lack the "-hpc-key" ending
  // stay.
  host::purge_private_keys(home.path(), logging.root());
  EXPECT_FALSE(std::filesystem::exists(ssh / ".SystemB-hpc-key"));
  EXPECT_TRUE(std::filesystem::exists(ssh / "id_rsa"));
  EXPECT_TRUE(std::filesystem::exists(ssh / ".SystemA-other"));
  EXPECT_TRUE(std::filesystem::is_directory(ssh / ".SystemA-dir-hpc-key"));
}

TEST(Utilities, ExecCmdRunsAProgramWhosePathHasBlanksAndParentheses) {
  testing::TempDir dir;
  auto program = dir.path() / "Program Files (x86)" / "tool";
  // The script writes to both outputs and exits with 3, so one run shows the argument, the merged
  // error output and the exit code. The final newline is missing from the result.
  testing::write_text(program, "#!/bin/sh\necho \"out:$1\"; echo err >&2; exit 3\n");
  chmod(program.c_str(), 0755);
  logs::LogSystem logging;
  // The log file must be set up before the command runs, or its "Ran cmd: " line would not be
  // there to find.
  logging.configure_base_logging(dir.path() / "logs", "DEFAULT", "combined.log", false);
  auto result = host::exec_cmd(program.string(), {"arg"}, dir.path(), logging.root(), Platform::Linux, std::nullopt,
                               /*merge_error_output=*/true);
  EXPECT_EQ(result.out, "out:arg\nerr");
  EXPECT_EQ(result.rc, 3);
  EXPECT_NE(testing::read_text(dir.path() / "logs" / "combined.log").find("Ran cmd: "), std::string::npos);
}

// The ticket cache default goes to the Kerberos tool's own environment;
// the service's environment is left as it started.
TEST(Utilities, ExecCmdGivesAKerberosToolTheTicketCacheInItsOwnEnvironment) {
  testing::TempDir dir;
  auto program = dir.path() / "bin" / "klist";
  // The bar separates the two values, so an unset one still shows as an empty side.
  testing::write_text(program, "#!/bin/sh\necho \"$KRB5CCNAME|$ONLY\"\n");
  chmod(program.c_str(), 0755);
  // A null value unsets the variable; a ticket cache of the machine running the test would
  // otherwise decide the outcome.
  testing::ScopedEnv no_cache("KRB5CCNAME", nullptr);
  logs::Logger quiet("utils", logs::Level::Critical, nullptr);
  const std::string cache = "DIR:" + (dir.path() / "home").string() + "/.tickets";
  auto run = [&](Platform platform, std::optional<std::map<std::string, std::string>> env) {
    return host::exec_cmd(program.string(), {}, dir.path() / "home", quiet, platform, env).out;
  };
  EXPECT_EQ(run(Platform::Linux, std::nullopt), cache + "|");
  EXPECT_EQ(run(Platform::Linux, std::map<std::string, std::string>{{"ONLY", "this"}}), cache + "|this");
  // A cache that the caller has chosen wins over the default.
  EXPECT_EQ(run(Platform::Linux, std::map<std::string, std::string>{{"KRB5CCNAME", "FILE:/k"}}), "FILE:/k|");
  EXPECT_EQ(std::getenv("KRB5CCNAME"), nullptr);
}

TEST(Utilities, FireAndForgetGivesTheChildItsEnvironmentAndTicketCache) {
  testing::TempDir dir;
  auto out = dir.path() / "env.txt";
  testing::ScopedEnv no_cache("KRB5CCNAME", nullptr);
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"ONLY", "this"}};
  // The command is split into words as a shell would do it. The word after the script becomes its
  // $0, here the file that receives the child's environment.
  EXPECT_EQ(host::fire_and_forget("sh -c 'env > \"$0\"' " + out.string(), env, "/home/u", Platform::Linux),
            std::nullopt);
  // The map is changed in place: the caller sees the ticket cache that was added for the child.
  EXPECT_EQ(env["KRB5CCNAME"], "DIR:/home/u/.tickets");
  // The child is not waited for, so its file is polled for up to 100 times 20 ms, or 2 s.
  for (int i = 0; i < 100 && testing::read_text(out).find("ONLY") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string seen = testing::read_text(out);
  EXPECT_NE(seen.find("ONLY=this"), std::string::npos);
  EXPECT_NE(seen.find("KRB5CCNAME=DIR:/home/u/.tickets"), std::string::npos);
  // The child gets the given map in place of the parent's environment, not on top of it.
  EXPECT_EQ(seen.find("HOME="), std::string::npos);
  EXPECT_TRUE(host::fire_and_forget("/no/such/program", env, "/home/u", Platform::Linux));
  EXPECT_EQ(host::fire_and_forget("'unterminated", env, "/home/u", Platform::Linux),
            "Cannot run the command: 'unterminated");
}

TEST(Utilities, TerminalFromTheEnvironmentComesFirst) {
  testing::ScopedEnv terminal("TERMINAL", "sh");
  EXPECT_EQ(host::find_terminal_linux(), "sh");
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  platform::ProcessOptions options;
  options.time_limit_s = 0.3;
  // The background sleep inherits the output pipe. If only the shell were killed, that pipe would
  // stay open and reading it could last the full 30 s.
  auto result = platform::run_process({"/bin/sh", "-c", "sleep 30 & sleep 30; echo never"}, options);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.rc, platform::kTimedOutCode);
  EXPECT_EQ(result.out, "");
}

TEST(Process, StdinReachesTheChildAndMissingProgramsFail) {
  platform::ProcessOptions options;
  options.stdin_text = "line one\nline two\n";
  // wc prints its count only at the end of its input, so this also needs the child's stdin to be
  // closed after the text.
  auto result = platform::run_process({"wc", "-l"}, options);
  // Some versions of wc pad the count with blanks.
  EXPECT_EQ(platform::trim(result.out), "2");
  EXPECT_EQ(platform::run_process({"/no/such/program"}, {}).rc, 127);
  // A program that cannot be started is reported to the caller even though the child is detached.
  EXPECT_TRUE(platform::spawn_detached({"/no/such/program"}, {}).has_value());
  EXPECT_FALSE(platform::spawn_detached({"true"}, platform::current_environment()).has_value());
}

TEST(Files, AtomicWritesKeepTheRequestedModeUnderAnyUmask) {
  testing::TempDir dir;
  // With a umask of 0 the system removes no permission bits, so 0600 has to come from the writer
  // itself.
  mode_t old = umask(0);
  EXPECT_FALSE(platform::write_file_atomically(dir.path() / "secret", "s", 0600));
  umask(old);
  struct stat st {};
  stat((dir.path() / "secret").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A missing parent folder is an error; it is not created.
  EXPECT_TRUE(platform::write_file_atomically(dir.path() / "no" / "folder", "x"));
}

TEST(Files, PlainFileNames) {
  for (const char* good : {"a.log", "user_upload.log", "x..y"}) EXPECT_TRUE(platform::is_plain_file_name(good)) << good;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", ".hidden"})
    EXPECT_FALSE(platform::is_plain_file_name(bad)) << bad;
  // The second argument allows a leading dot.
  EXPECT_TRUE(platform::is_plain_file_name(".tessary-jwt", true));
}

TEST(Browser, ChoiceFollowsTheSettingsAndThePlatform) {
  EXPECT_EQ(host::chosen_browser(Json{{"web_browser", "Firefox"}}), "firefox");
  EXPECT_EQ(host::chosen_browser(Json{{"web_browser", "netscape"}}), std::nullopt);
  EXPECT_EQ(host::chosen_browser(Json{{"web_browser", ""}}), std::nullopt);
  EXPECT_EQ(host::platform_default_browser(Platform::Linux), "chrome");
  EXPECT_EQ(host::platform_default_browser(Platform::Darwin), "safari");
  EXPECT_EQ(host::platform_default_browser(Platform::Windows), "windows-default");
  EXPECT_EQ(*host::browser_command("chrome", Platform::Darwin, "http://u"),
            (std::vector<std::string>{"open", "-a", "/Applications/Google Chrome.app", "http://u"}));
  EXPECT_EQ(host::browser_command("firefox", Platform::Windows, "http://u")->front(),
            "C://Program Files//Mozilla Firefox//firefox.exe");
  // On Linux a browser that is not installed yields no command.
  EXPECT_FALSE(host::browser_command("no-such-browser-here", Platform::Linux, "http://u"));
}

TEST(Browser, BrowserVariableEntries) {
  // Entries are separated by colons. One without %s is kept whole as the program, blanks included,
  // and the address is added as its argument; one with %s is split into words and the address put
  // in its place.
  auto commands = host::browser_variable_commands("my-browser --new:echo 'open %s' now:", "http://u");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], (std::vector<std::string>{"my-browser --new", "http://u"}));
  EXPECT_EQ(commands[1], (std::vector<std::string>{"echo", "open http://u", "now"}));
}

TEST(Browser, OpensThroughBrowserAndRecordsTheDefaultName) {
  testing::TempDir dir;
  auto seen = dir.path() / "seen";
  auto script = dir.path() / "record-url";
  testing::write_text(script, "#!/bin/sh\necho \"$1\" > '" + seen.string() + "'\n");
  chmod(script.c_str(), 0755);
  auto user_file = dir.path() / "user.json";
  testing::write_text(user_file, R"({"threshold": 2})");
  testing::ScopedEnv browser("BROWSER", script.c_str());
  testing::ScopedEnv path("PATH", "/usr/bin:/bin");  // no program called "chrome"
  {
    testing::ScopedEnv job("PBS_JOBID", "123.pbs");
    // Inside a batch job, as PBS_JOBID signals, no browser is started and the settings file stays
    // as it was.
    host::open_browser("http://localhost:6001/ui/index.html", user_file, Platform::Linux);
    EXPECT_FALSE(std::filesystem::exists(seen));
    EXPECT_EQ(testing::read_text(user_file), R"({"threshold": 2})");
  }
  // Unset explicitly, in case the tests themselves run inside a batch job.
  testing::ScopedEnv no_job("PBS_JOBID", nullptr);
  host::open_browser("http://localhost:6001/ui/index.html", user_file, Platform::Linux);
  // The file is read without polling, so open_browser must not return before the script has
  // finished.
  EXPECT_EQ(testing::read_text(seen), "http://localhost:6001/ui/index.html\n");
  // The recorded name is the platform's default, not the script that BROWSER named.
  EXPECT_EQ(Json::parse(testing::read_text(user_file))["web_browser"], "chrome");

  // The program "false" starts but exits with an error, and that counts as no browser.
  testing::ScopedEnv failing("BROWSER", "false");
  EXPECT_EQ(host::open_browser("http://x", user_file, Platform::Linux), host::BrowserOutcome::NoBrowser);
}

}  // namespace
}  // namespace vantrel
