// Remote path words: joined as the smart-queue page sends them, and quoted
// so that a POSIX shell expands variables and nothing else.
#include <gtest/gtest.h>

#include <filesystem>

#include "comms/output_filters.h"
#include "filemanager/file_manager.h"
#include "filemanager/remote_path_check.h"
#include "filemanager/remote_path_resolution.h"
#include "platform/process.h"
#include "test_support.h"

namespace vantrel::filemanager {
namespace {

TEST(RemotePathTest, JoinsAndNormalises) {
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"$WORKDIR", "data/in.csv"}, "$WORKDIR/data/in.csv"},
      {{"$WORKDIR/", "//data///in.csv/"}, "$WORKDIR/data/in.csv"},
      {{"", "/abs/./x"}, "/abs/x"},
      {{"~", "a/../b"}, "~/a/../b"},
      {{"", ""}, "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(join_remote_path(in.first, in.second), out) << in.second;
}

TEST(RemotePathTest, AShellExpandsVariablesAndTakesEverythingElseLiterally) {
  const std::pair<const char*, const char*> cases[] = {
      {"$HOME/data", "/home/u/data"},
      {"${HOME}x", "/home/ux"},
      {"~/a b", "/home/u/a b"},
      {"a~b", "a~b"},
      {"$(touch canary)", "$(touch canary)"},
      {"`id`;rm -rf x", "`id`;rm -rf x"},
      {"q'\"\\$", "q'\"\\$"},
      {"${HOME:-$(id)}", "${HOME:-$(id)}"},
      {"$1 $@ $?", "$1 $@ $?"},
      {"-lead \xc3\xa9\nnew", "-lead \xc3\xa9\nnew"},
  };
  for (const auto& [path, expected] : cases) {
    platform::ProcessOptions options;
    options.env = std::map<std::string, std::string>{{"HOME", "/home/u"}, {"PATH", "/usr/bin:/bin"}};
    options.time_limit_s = 10;
    auto run = platform::run_process({"/bin/sh", "-c", "printf '%s|' " + remote_expandable_word(path)}, options);
    EXPECT_EQ(run.out, std::string(expected) + "|") << path;
  }
  EXPECT_EQ(remote_stat_command({"a b", "$HOME"}), "'stat -- \"a b\" \"$HOME\"'");
}

platform::ProcessResult run_sh(const std::string& command) {
  platform::ProcessOptions options;
  options.env = std::map<std::string, std::string>{{"HOME", "/home/u"}, {"PATH", "/usr/bin:/bin"}};
  options.time_limit_s = 10;
  return platform::run_process({"/bin/sh", "-c", command}, options);
}

// A far side's path is expanded by its own login shell and comes back byte
// for byte, trailing blanks and line breaks included, banners around it.
TEST(RemotePathTest, ThePrintedPathIsTheExpandedPathExactly) {
  const std::pair<const char*, const char*> cases[] = {
      {"~/d/-x it's \"q\" $ $(touch c) `touch c`; \xc3\xa9\nz ",
       "/home/u/d/-x it's \"q\" $ $(touch c) `touch c`; \xc3\xa9\nz "},
      {"$HOME/a\n", "/home/u/a\n"},
      {"~", "/home/u"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_TRUE(is_expanded_remotely(path)) << path;
    auto run = run_sh("echo banner; " + remote_print_path_command(path) + "; echo bye");
    EXPECT_EQ(comms::extract_marked_text(run.out, "Vantrel-path-token").value_or("(none)"), expected) << run.out;
  }
  for (const char* literal : {"/abs/x", "rel/~x", "a$", "$1", "~user/x"}) EXPECT_FALSE(is_expanded_remotely(literal));
  EXPECT_EQ(comms::extract_marked_text("TT", "T").value_or("(none)"), "");
  EXPECT_FALSE(comms::extract_marked_text("xTx", "T").has_value());
  EXPECT_FALSE(comms::extract_marked_text("aaa", "aa").has_value());
}

// The copy script gets three words whatever the names hold: the local path
// expanded on the running system, the far "<user>@<host>:<path>" literal,
// and argument protection on, so the far shell never sees the name.
TEST(RemotePathTest, TheCopyScriptGetsEachPathAsOneWord) {
  testing::TempDir projects;
  std::filesystem::create_directories(projects.path() / "datools" / "utils");
  const auto script = projects.path() / "datools" / "utils" / "rsync_util.sh";
  testing::write_text(script, "#!/bin/sh\nprintf '%s|' \"$RSYNC_PROTECT_ARGS\" \"$@\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string hostile = "-x it's $(touch c) `id`;\n";
  auto pushed = run_sh(rsync_command(projects.path().string(), "~/" + hostile, "u@h:/far/" + hostile, true, "~/.ssh/k"));
  EXPECT_EQ(pushed.out, "1|/home/u/-x it's $(touch c) `id`;\n|u@h:/far/" + hostile + "|/home/u/.ssh/k|");
  auto pulled = run_sh(rsync_command(projects.path().string(), "u@h:/far/x", "a:b", false, ""));
  EXPECT_EQ(pulled.out, "1|u@h:/far/x|./a:b|");  // a local "a:b" is no host
}

}  // namespace
}  // namespace vantrel::filemanager
