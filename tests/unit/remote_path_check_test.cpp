// Remote path words: joined as the smart-queue page sends them, and quoted
// so that a POSIX shell expands variables and nothing else.
#include <gtest/gtest.h>

#include "filemanager/remote_path_check.h"
#include "platform/process.h"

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

}  // namespace
}  // namespace vantrel::filemanager
